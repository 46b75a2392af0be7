/*
 * Forwarding nodes: backend records whose slots pass each operation on to the children
 * the chain hangs below them, keep what a child joining later must be told (mode,
 * palette, cursor, mono bitmap, watermark, store), fall back to their own pixels when a
 * child cannot draw an operation, and keep a software cursor for children that cannot
 * show one. The software primary, the GL primary and convert filters start from these
 * slots and replace some of them.
 *
 * The child adapter is a leaf record wrapping a forwarding node (a convert filter) so it
 * can hang below the primary while having children of its own; it owns the wrapped node.
 * Main thread only.
 */
#ifndef PRIMARY_HOSTOPS_IMPL_H
#define PRIMARY_HOSTOPS_IMPL_H

#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills slots 0 to 26 (hooks and getFrame NULL); always TRUE. */
Bool PrimaryHostOpsImpl_Init(MKSHostOpsBackend *b);
/* Tells a new child of the node what it must know, in the fixed order. */
void PrimaryHostOpsImplReplay(MKSHostOpsBackend *node, MKSHostOpsBackend *child);
/* Releases a store's memory (when it has a base) and empties it. */
void PrimaryHostOpsImpl_FreeStore(MKSHostOpsBackingStore *store);

typedef struct PrimaryHostOpsImplChild {
   MKSHostOpsBackend base;         /* leaf record, flags 18 */
   MKSHostOpsBackend *wrapped;     /* owned */
   MKSModeInfo mode;
} PrimaryHostOpsImplChild;

PrimaryHostOpsImplChild *PrimaryHostOpsImplChild_Create(MKSHostOpsBackend *node);
void PrimaryHostOpsImplChild_Init(PrimaryHostOpsImplChild *adapter,
                                  MKSHostOpsBackend *node);
/* The wrapped node of an adapter made here, else NULL. */
MKSHostOpsBackend *PrimaryHostOpsImplChild_Wrapped(MKSHostOpsBackend *b);

#ifdef __cplusplus
}
#endif

#endif /* PRIMARY_HOSTOPS_IMPL_H */
