/*
 * The convert filter: a forwarding node of the backend chain that keeps the guest
 * screen in another pixel format or at another size for the leaves below it. It reads
 * the parent's store, brings its own store up to date (copy, conversion or scaling)
 * and passes every operation on in its own terms, refusing what it can't translate so
 * that the parent sends the area instead.
 *
 * ConvertFilter_Register installs the maker in the chain; the chain owns every filter
 * it makes (destroy, then free()). Main thread only.
 */
#ifndef CONVERT_FILTER_H
#define CONVERT_FILTER_H

#include "mksHostOpsChain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NULL when the scaler a scaling filter needs can't be loaded. */
MKSHostOpsBackend *ConvertFilter_Create(uint32 depth, uint32 bpp, Bool colorMapped,
                                        const MKSScaleParams *scale);
/* The source store words the parent hands over; nothing is passed on. */
void ConvertFilter_SetSourceStore(MKSHostOpsBackend *filter,
                                  const MKSHostOpsBackingStore *store);
/* Brings the filter's own pixels of one rectangle up to date from the guest screen. */
void ConvertFilterPrepareUpdateRect(MKSHostOpsBackend *filter, int32 x1, int32 y1,
                                    int32 x2, int32 y2, Bool targetCoordinates);
/* Installs the convert filter as the chain's filter maker; the previous one returned. */
const MKSHostOpsFilterFactory *ConvertFilter_Register(void);

#ifdef __cplusplus
}
#endif

#endif /* CONVERT_FILTER_H */
