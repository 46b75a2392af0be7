/*
 * The thumbnail backend (built from MKSThumbnailParams by ThumbnailBackendConstruct):
 * a leaf keeping a scaled PNG of the guest screen in a file, rewritten at most once per
 * update period while the screen changes, and at once at the first change after a quiet
 * period. Each write goes to an exclusive temporary file beside the target and is then
 * renamed over it, so readers see one whole picture or the other. Main thread only.
 */
#ifndef MKS_THUMBNAIL_HOSTOPS_H
#define MKS_THUMBNAIL_HOSTOPS_H

#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One run of the period timer, as the poll loop gives it. */
void ThumbnailBackend_Tick(MKSHostOpsBackend *backend);

#ifdef __cplusplus
}
#endif

#endif /* MKS_THUMBNAIL_HOSTOPS_H */
