/*
 * The GL manager: runs a guest's 3D command stream on the host's OpenGL. One manager
 * belongs to the GL primary backend, which creates it over its host GL context when 3D
 * starts and destroys it when 3D stops; the backend forwards its 33 slots to the
 * operation table here.
 *
 * Every operation takes the manager, a pointer to the command's 32-bit words and the
 * number of words the caller holds (the device-capability slot takes its in-out record
 * instead). Command words come from the guest: ids, counts and sizes are checked
 * against the word count and the manager's limits before use, and a bad command does
 * nothing but log a Warning. Context and surface ids stop at GLMANAGER_MAX_ID.
 *
 * Records exist only for the ids the guest defined, and what the guest's context, shader
 * and surface records make the manager hold is bounded by GLMANAGER_MAX_GUEST_BYTES: a
 * definition past it is refused as one that failed, and the process goes on.
 *
 * Everything runs on the remote console's main thread, without locks.
 */
#ifndef GLMANAGER_H
#define GLMANAGER_H

#include "glBackend.h"
#include "svga3d_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLMANAGER_MAX_ID (1u << 16)
#define GLMANAGER_MAX_GUEST_BYTES (256ull << 20)

/* Installs this manager behind the GL primary's seam (GLManager_Create/Destroy) unless
 * another is installed already. The front end calls it before it makes a GL primary. */
void GLManager_Install(void);

GLManager *GLManagerCreate(const MKSHostOpsBackingStore *fb, GLHostContext *host);
void GLManagerDestroy(GLManager *m);
const GLManagerOps *GLManager_Ops(GLManager *m);

/* useContext FALSE: the host context; else the named 3D context. */
void GLManager_MakeCurrent(GLManager *m, uint32 contextId, Bool useContext);
/* The 3D context id now current, or -1 (host context current) when none is defined. */
int64 GLManager_EnsureCurrent(GLManager *m);

/* Introspection for the host side (and its tests). */
Bool GLManager_ContextDefined(GLManager *m, uint32 id);
/* The kind mask of a defined surface (0x01 texture, 0x02 buffer object, 0x04 stencil
 * and 0x08 depth renderbuffers, 0x10 system memory), 0 when undefined; *flags gets the
 * effective surface flags. */
uint32 GLManager_SurfaceKind(GLManager *m, uint32 id, uint32 *flags);
uint32 GLManager_NullTexture(GLManager *m);
/* The bytes the guest's context, shader and surface records hold now. */
uint64 GLManager_GuestBytes(GLManager *m);

/* The query result record of slots 28 and 29, as the guest lays it out. */
#define GLMANAGER_QUERY_RECORD_BYTES 28

#ifdef __cplusplus
}
#endif

#endif /* GLMANAGER_H */
