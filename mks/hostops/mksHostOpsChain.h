/*
 * The backend chain: the one tree of display backends. The primary is the root; leaves
 * hang below it directly when they can show the guest pixels unchanged, or below a
 * convert filter that produces the depth, colour model or scale they need (leaves that
 * need the same conversion share one filter). The chain places a leaf when it is added
 * and again when the guest mode, its scale or its video ability changes, removes
 * filters nobody uses, and destroys removed backends only at the next sweep, never
 * inside a walk. Forwarding nodes walk their children through it; the front end can
 * restrict every walk to one branch or exclude one backend.
 *
 * The chain owns every backend added to it (destroy slot, then free()). Convert filters
 * come from a factory that the convert-filter module installs; without one no filter
 * can be made, and a leaf that needs one is refused (MKSHostOpsChain_AddBackend answers
 * NULL and the caller keeps the backend). Main thread only.
 */
#ifndef MKS_HOSTOPS_CHAIN_H
#define MKS_HOSTOPS_CHAIN_H

#include "mksHostOpsBackend.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MKSHostOpsChainEntry {
   MKSHostOpsChainNode *node;
   struct MKSHostOpsChainEntry *next;
} MKSHostOpsChainEntry;

struct MKSHostOpsChainNode {
   uint32 kind;
   MKSHostOpsBackend *backend;     /* owned */
   uint32 targetDepth;             /* filters: what they produce */
   uint32 targetBpp;
   uint8 targetColorMapped;
   MKSScaleParams scale;           /* filters: the scaling applied */
   MKSHostOpsChainNode *parent;    /* NULL for the root and removed nodes */
   MKSHostOpsChainEntry *children; /* most recently linked first */
};

typedef struct MKSHostOpsChainIterator {
   MKSHostOpsChainEntry *current;
   struct MKSHostOpsChainIterator *next;
} MKSHostOpsChainIterator;

typedef Bool (*MKSHostOpsChainPredicate)(MKSHostOpsChain *chain, void *data,
                                         MKSHostOpsChainNode *node);

typedef struct MKSHostOpsChainFilter {
   void *data;
   MKSHostOpsChainPredicate accept;
   struct MKSHostOpsChainFilter *next;
} MKSHostOpsChainFilter;

struct MKSHostOpsChain {
   uint8 collecting;
   uint8 debug;                    /* "mks.debugChainMgr"; logs placements */
   MKSModeInfo mode;
   MKSHostOpsChainNode *root;
   MKSHostOpsChainEntry *nodes;    /* live, most recent first */
   MKSHostOpsChainEntry *pending;  /* removed, waiting for the sweep */
   MKSHostOpsChainIterator *iterators;
   MKSHostOpsChainFilter *filters;
};

/*
 * The convert-filter maker. create answers a forwarding node producing the target
 * format and scale (NULL when it cannot); setSourceStore tells such a node the store
 * it reads (the child adapter's backingStore goes there).
 */
typedef struct MKSHostOpsFilterFactory {
   MKSHostOpsBackend *(*create)(uint32 depth, uint32 bpp, Bool colorMapped,
                                const MKSScaleParams *scale);
   void (*setSourceStore)(MKSHostOpsBackend *filter, const MKSHostOpsBackingStore *store);
} MKSHostOpsFilterFactory;

/* Installs the maker (NULL: none); the previous one is returned. */
const MKSHostOpsFilterFactory *
MKSHostOpsChain_SetFilterFactory(const MKSHostOpsFilterFactory *factory);
const MKSHostOpsFilterFactory *MKSHostOpsChain_GetFilterFactory(void);

void MKSHostOpsChain_Init(MKSHostOpsChain *chain, MKSHostOpsBackend *primary);
/* NULL when the leaf needs a convert filter that cannot be made: nothing changed. */
MKSHostOpsChainNode *MKSHostOpsChain_AddBackend(MKSHostOpsChain *chain, uint32 kind,
                                                MKSHostOpsBackend *backend);
void MKSHostOpsChain_Remove(MKSHostOpsChain *chain, MKSHostOpsChainNode *node);
Bool MKSHostOpsChain_RemoveBackend(MKSHostOpsChain *chain, MKSHostOpsBackend *backend);
MKSHostOpsChainNode *MKSHostOpsChain_FindNode(MKSHostOpsChain *chain,
                                              MKSHostOpsBackend *backend);
void MKSHostOpsChain_SetMode(MKSHostOpsChain *chain, const MKSModeInfo *mode);
/* TRUE when the leaf moved; a leaf whose new place cannot be made stays. */
Bool MKSHostOpsChain_Rechain(MKSHostOpsChain *chain, MKSHostOpsChainNode *node);
void MKSHostOpsChain_PushBranchFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *backend);
void MKSHostOpsChain_PushExcludeFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *backend);
void MKSHostOpsChain_PopFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *backend);
void MKSHostOpsChain_Sweep(MKSHostOpsChain *chain);
void MKSHostOpsChain_Destroy(MKSHostOpsChain *chain);

/* Iteration over a node's accepted children. */
void MKSHostOpsChainPushNode(MKSHostOpsChain *chain, MKSHostOpsChainIterator *it,
                             MKSHostOpsChainNode *parent);
MKSHostOpsBackend *MKSHostOpsChainPopBackend(MKSHostOpsChain *chain,
                                             MKSHostOpsChainIterator *it);
void MKSHostOpsChainRemoveIterator(MKSHostOpsChain *chain, MKSHostOpsChainIterator *it);

/* Node queries. */
uint32 MKSHostOpsChain_NumChildren(const MKSHostOpsChainNode *node);
Bool MKSHostOpsChain_IsLeafKind(uint32 kind);
/* The forwarding record of a non-leaf node: the root's backend, a filter's wrapped node. */
MKSHostOpsBackend *MKSHostOpsChain_ForwardingRecord(MKSHostOpsChainNode *node);

#ifdef __cplusplus
}
#endif

#endif /* MKS_HOSTOPS_CHAIN_H */
