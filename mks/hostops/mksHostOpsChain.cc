/*
 * The backend chain: placement, the node lists, walks that survive removal, and the
 * deferred destruction of removed backends.
 */
#include "mksHostOpsChain.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mksHostOpsInt.h"
#include "preference.h"
#include "primaryHostOpsImpl.h"
#include "vm_assert.h"

namespace {

// Shared by all chains. While it is null, FindParent can still answer the root or reuse a live
// filter; only a placement that needs a new filter fails.
const MKSHostOpsFilterFactory *gFactory;

// Entries are bare list cells that do not own their node. A linked child has two at once, one in
// chain->nodes and one in its parent's children, so each list can drop it independently.
MKSHostOpsChainEntry *
NewEntry(MKSHostOpsChainNode *node, MKSHostOpsChainEntry *next)
{
   auto *e = static_cast<MKSHostOpsChainEntry *>(malloc(sizeof(MKSHostOpsChainEntry)));
   ASSERT_MEM_ALLOC(e);
   e->node = node;
   e->next = next;
   return e;
}

/* Unlinks the entry of node from a list; TRUE when it was there. */
Bool
ListRemove(MKSHostOpsChainEntry **list, MKSHostOpsChainNode *node)
{
   // p addresses the link that leads to the entry, so removing the head and removing from the
   // middle are the same store.
   for (MKSHostOpsChainEntry **p = list; *p != nullptr; p = &(*p)->next) {
      if ((*p)->node == node) {
         MKSHostOpsChainEntry *e = *p;
         *p = e->next;
         free(e);
         return TRUE;
      }
   }
   return FALSE;
}

// Filters combine as AND: one refusal hides the node from a walk, and an empty filter stack
// accepts everything.
Bool
Accepted(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   for (MKSHostOpsChainFilter *f = chain->filters; f != nullptr; f = f->next) {
      if (!f->accept(chain, f->data, node)) {
         return FALSE;
      }
   }
   return TRUE;
}

// Starts with e itself, so callers that want to move on pass e->next. NULL means that no accepted
// entry is left.
MKSHostOpsChainEntry *
FirstAccepted(MKSHostOpsChain *chain, MKSHostOpsChainEntry *e)
{
   while (e != nullptr && !Accepted(chain, e->node)) {
      e = e->next;
   }
   return e;
}

Bool
IsAncestorOrSelf(MKSHostOpsChainNode *ancestor, MKSHostOpsChainNode *node)
{
   for (; node != nullptr; node = node->parent) {
      if (node == ancestor) {
         return TRUE;
      }
   }
   return FALSE;
}

// Accepts both directions along the branch: nodes above it, so a walk from the root can get down
// to it, and nodes below it, so the walk can go on. With root > filter > leaf and the leaf as
// branch, the filter passes as an ancestor, while the leaf's siblings are refused.
Bool
BranchAccepts(MKSHostOpsChain *, void *data, MKSHostOpsChainNode *node)
{
   auto *branch = static_cast<MKSHostOpsChainNode *>(data);
   if (branch == nullptr) {
      return FALSE;
   }
   return IsAncestorOrSelf(node, branch) || IsAncestorOrSelf(branch, node);
}

// Compares pointers only, so the excluded backend is not read here.
Bool
ExcludeAccepts(MKSHostOpsChain *, void *data, MKSHostOpsChainNode *node)
{
   return node->backend != data;
}

void
PushFilter(MKSHostOpsChain *chain, MKSHostOpsChainPredicate accept, void *data)
{
   auto *f = static_cast<MKSHostOpsChainFilter *>(malloc(sizeof(MKSHostOpsChainFilter)));
   ASSERT_MEM_ALLOC(f);
   f->data = data;
   f->accept = accept;
   f->next = chain->filters;
   chain->filters = f;
}

/* Takes the node out of its parent's children; iterators standing on it step past. */
void
Unlink(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   MKSHostOpsChainNode *parent = node->parent;
   // The root and nodes already unlinked have no parent, so there is no child entry to drop.
   if (parent == nullptr) {
      return;
   }
   // This must come before ListRemove, which frees the very entry such an iterator points at. With
   // children A, B, C and an iterator standing on B, removing B leaves it on C, or on the next
   // child that the current filters accept.
   for (MKSHostOpsChainIterator *it = chain->iterators; it != nullptr; it = it->next) {
      if (it->current != nullptr && it->current->node == node) {
         it->current = FirstAccepted(chain, it->current->next);
      }
   }
   ListRemove(&parent->children, node);
   node->parent = nullptr;
}

// The node must not be in another children list. Linking at the head means that a walk already
// begun on this parent does not meet the new child.
void
LinkUnder(MKSHostOpsChainNode *node, MKSHostOpsChainNode *parent)
{
   node->parent = parent;
   parent->children = NewEntry(node, parent->children);
}

// A target size is divided by the guest size: target width 960 in a 1920 wide mode gives 0.5. The
// result depends on chain->mode, so the same leaf may need another parent after a mode change.
double
LeafFactor(const MKSHostOpsChain *chain, const MKSHostOpsLeaf *leaf)
{
   switch (leaf->scale.mode) {
   case MKSSCALE_NONE:
      return 1.0;
   case MKSSCALE_FACTOR:
      return leaf->scale.value.factor;
   case MKSSCALE_TARGET_WIDTH:
      return (double)leaf->scale.value.t.target / (double)chain->mode.width;
   case MKSSCALE_TARGET_HEIGHT:
      return (double)leaf->scale.value.t.target / (double)chain->mode.height;
   default:
      NOT_REACHED();
   }
}

// Modes are compared first, so a target width of 800 and a target height of 800 count as
// different. Factors must be exactly equal for leaves to share a filter.
Bool
SameScale(const MKSScaleParams *a, const MKSScaleParams *b)
{
   if (a->mode != b->mode) {
      return FALSE;
   }
   switch (a->mode) {
   case MKSSCALE_NONE:
      return TRUE;
   case MKSSCALE_FACTOR:
      return a->value.factor == b->value.factor;
   case MKSSCALE_TARGET_WIDTH:
   case MKSSCALE_TARGET_HEIGHT:
      return a->value.t.target == b->value.t.target;
   default:
      NOT_REACHED();
   }
}

MKSHostOpsChainNode *
CreateNode(MKSHostOpsChain *chain, MKSHostOpsBackend *backend, MKSHostOpsChainNode *parent,
           uint32 kind)
{
   auto *node = static_cast<MKSHostOpsChainNode *>(calloc(1, sizeof(MKSHostOpsChainNode)));
   ASSERT_MEM_ALLOC(node);
   node->kind = kind;
   node->backend = backend;
   if (parent != nullptr) {
      LinkUnder(node, parent);
   }
   chain->nodes = NewEntry(node, chain->nodes);
   // The node is already linked and listed when attach runs, so the callback can find it in the
   // chain. The replay from the parent's forwarding record follows attach; the primary has no
   // parent and gets none.
   if (backend->attach != nullptr) {
      backend->attach(backend, chain, node);
   }
   if (parent != nullptr) {
      PrimaryHostOpsImplReplay(MKSHostOpsChain_ForwardingRecord(parent), backend);
   }
   return node;
}

/*
 * The parent that fits the leaf now; NULL when it needs a convert filter that cannot
 * be made.
 */
MKSHostOpsChainNode *
FindParent(MKSHostOpsChain *chain, MKSHostOpsChainNode *leafNode)
{
   // Only the backend and the address of leafNode are used here, which is why AddBackend can pass
   // a node that is not in the tree.
   const MKSHostOpsLeaf *leaf = &leafNode->backend->u.leaf;
   const MKSModeInfo *mode = &chain->mode;
   Bool scalesItself = (leaf->flags & MKSHOSTOPS_SCALES_ITSELF) != 0;
   double factor = scalesItself ? 1.0 : LeafFactor(chain, leaf);
   Bool needsScaling = factor != 1.0;   // NaN too
   Bool modeCmap = mode->kind == MKS_MODE_KIND_COLORMAPPED;
   Bool formatOk = (leaf->flags & MKSHOSTOPS_ANY_FORMAT) != 0 ||
                   (Raster_ConversionDepth(leaf->depth, leaf->bpp) ==
                       Raster_ConversionDepth(mode->depth, mode->bpp) &&
                    (leaf->colorMapped != 0) == modeCmap);
   // A colour-mapped mode needs MKSHOSTOPS_COLORMAP_OK even from a leaf that takes any format.
   if (modeCmap && !(leaf->flags & MKSHOSTOPS_COLORMAP_OK)) {
      formatOk = FALSE;
   }
   // needsConversion forces a filter even when format and scale already fit.
   if (!needsScaling && formatOk && !leaf->needsConversion) {
      return chain->root;
   }

   // When the format fits, the filter keeps the mode's depth and only the other needs remain;
   // otherwise it produces the leaf's own format.
   uint32 depth = formatOk ? mode->depth : leaf->depth;
   uint32 bpp = formatOk ? mode->bpp : leaf->bpp;
   uint8 cmapped = formatOk ? 0 : leaf->colorMapped;
   MKSScaleParams scale;
   memset(&scale, 0, sizeof scale);
   if (needsScaling) {
      scale = leaf->scale;
   }

   for (MKSHostOpsChainEntry *e = chain->nodes; e != nullptr; e = e->next) {
      MKSHostOpsChainNode *n = e->node;
      if (n->kind != MKSHOSTOPS_KIND_FILTER || n->targetDepth != depth ||
          n->targetBpp != bpp || n->targetColorMapped != cmapped) {
         continue;
      }
      // Stays FALSE for AddBackend's scratch node, which is in no children list.
      Bool onlyThisLeaf = n->children != nullptr && n->children->next == nullptr &&
                          n->children->node == leafNode;
      // A filter that serves other leaves at a different scale is passed over, since rewriting its
      // scale would affect them too. Childless filters can turn up here during SetMode, which
      // collects only after its walk, so a filter emptied by one leaf can serve the next.
      if (SameScale(&n->scale, &scale) || n->children == nullptr || onlyThisLeaf) {
         n->scale = scale;
         if (chain->debug) {
            Log("HOSTOPS chain: reusing filter %p for %p\n", (void *)n, (void *)leafNode);
         }
         return n;
      }
   }

   if (gFactory == nullptr || gFactory->create == nullptr) {
      return nullptr;
   }
   MKSHostOpsBackend *filter = gFactory->create(depth, bpp, cmapped, &scale);
   if (filter == nullptr) {
      return nullptr;
   }
   PrimaryHostOpsImplChild *adapter = PrimaryHostOpsImplChild_Create(filter);
   if (adapter == nullptr) {
      // No adapter took the filter over, so it is released here in the same order as in
      // DestroyNode: destroy slot, then free().
      if (filter->destroy != nullptr) {
         filter->destroy(filter);
      }
      free(filter);
      return nullptr;
   }
   // Filters hang directly below the root, so a leaf is at most two levels down. The node's
   // backend is the adapter; the filter inside is reached through
   // MKSHostOpsChain_ForwardingRecord.
   MKSHostOpsChainNode *n = CreateNode(chain, &adapter->base, chain->root,
                                       MKSHOSTOPS_KIND_FILTER);
   n->targetDepth = depth;
   n->targetBpp = bpp;
   n->targetColorMapped = cmapped;
   n->scale = scale;
   if (chain->debug) {
      Log("HOSTOPS chain: new filter %p (%u/%u) for %p\n", (void *)n, depth, bpp,
          (void *)leafNode);
   }
   return n;
}

// Declared ahead because Collect and RemoveNode call each other.
void
RemoveNode(MKSHostOpsChain *chain, MKSHostOpsChainNode *node);

void
Collect(MKSHostOpsChain *chain)
{
   // RemoveNode calls Collect again for each filter removed below. The flag makes that inner call
   // return at once, and the outer loop does the repeating.
   if (chain->collecting) {
      return;
   }
   chain->collecting = TRUE;
   Bool removed;
   do {
      removed = FALSE;
      for (MKSHostOpsChainEntry *e = chain->nodes; e != nullptr;) {
         MKSHostOpsChainNode *n = e->node;
         e = e->next;
         // Leaves are childless by nature and the root must outlive its last child, so only empty
         // filters go.
         if (!MKSHostOpsChain_IsLeafKind(n->kind) && n->children == nullptr &&
             n != chain->root) {
            RemoveNode(chain, n);
            removed = TRUE;
            break;   // the list changed under us: walk again
         }
      }
   } while (removed);
   chain->collecting = FALSE;
}

// Takes the node out of the tree and the live list but keeps its memory in pending until a sweep.
// Pass a live node, once: pending is not checked for duplicates. Collect comes last, so a filter
// that just lost its only leaf goes too.
void
RemoveNode(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   Unlink(chain, node);
   ListRemove(&chain->nodes, node);
   chain->pending = NewEntry(node, chain->pending);
   Collect(chain);
}

/* Moves a leaf to the parent that fits it now; FALSE when it stays. */
Bool
Move(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   // Staying put covers both a missing filter and an unchanged parent. After a move the old filter
   // may be left empty; the callers run Collect for that.
   MKSHostOpsChainNode *parent = FindParent(chain, node);
   if (parent == nullptr || parent == node->parent) {
      return FALSE;
   }
   Unlink(chain, node);
   LinkUnder(node, parent);
   return TRUE;
}

void
DestroyNode(MKSHostOpsChainNode *node)
{
   // Frees the list cells only. The child nodes are destroyed through the chain's own lists.
   while (node->children != nullptr) {
      MKSHostOpsChainEntry *e = node->children;
      node->children = e->next;
      free(e);
   }
   MKSHostOpsBackend *b = node->backend;
   if (b != nullptr) {
      if (b->destroy != nullptr) {
         b->destroy(b);
      }
      // The destroy slot releases what the backend holds, and the record itself is freed here, so
      // it must come from malloc and the slot must not free it.
      free(b);
   }
   free(node);
}

}  // namespace

const MKSHostOpsFilterFactory *
MKSHostOpsChain_SetFilterFactory(const MKSHostOpsFilterFactory *factory)
{
   const MKSHostOpsFilterFactory *old = gFactory;
   // Filters already in a chain stay as they are; only later placements use the new maker.
   gFactory = factory;
   return old;
}

const MKSHostOpsFilterFactory *
MKSHostOpsChain_GetFilterFactory(void)
{
   return gFactory;
}

void
MKSHostOpsChain_Init(MKSHostOpsChain *chain, MKSHostOpsBackend *primary)
{
   // Must come first: CreateNode pushes onto chain->nodes. chain->root is still NULL while the
   // primary's attach runs.
   memset(chain, 0, sizeof *chain);
   chain->debug = Preference_GetBool(FALSE, "mks.debugChainMgr");
   chain->root = CreateNode(chain, primary, nullptr, MKSHOSTOPS_KIND_PRIMARY);
}

MKSHostOpsChainNode *
MKSHostOpsChain_AddBackend(MKSHostOpsChain *chain, uint32 kind, MKSHostOpsBackend *backend)
{
   // Placement reads the leaf through a node; a scratch one stands in until it exists.
   MKSHostOpsChainNode probe;
   memset(&probe, 0, sizeof probe);
   probe.kind = kind;
   probe.backend = backend;
   MKSHostOpsChainNode *parent = FindParent(chain, &probe);
   if (parent == nullptr) {
      Log("HOSTOPS chain: no convert filter for a backend of kind %u (%u/%u, scale "
          "mode %u); not added\n", kind, backend->u.leaf.depth, backend->u.leaf.bpp,
          backend->u.leaf.scale.mode);
      return nullptr;
   }
   return CreateNode(chain, backend, parent, kind);
}

void
MKSHostOpsChain_Remove(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   if (node != nullptr) {
      RemoveNode(chain, node);
   }
}

Bool
MKSHostOpsChain_RemoveBackend(MKSHostOpsChain *chain, MKSHostOpsBackend *backend)
{
   MKSHostOpsChainNode *node = MKSHostOpsChain_FindNode(chain, backend);
   if (node == nullptr) {
      return FALSE;
   }
   RemoveNode(chain, node);
   return TRUE;
}

// Searches live nodes only, so a removed backend waiting for the sweep is not found. For a convert
// filter the match is its adapter, not the wrapped backend.
MKSHostOpsChainNode *
MKSHostOpsChain_FindNode(MKSHostOpsChain *chain, MKSHostOpsBackend *backend)
{
   for (MKSHostOpsChainEntry *e = chain->nodes; e != nullptr; e = e->next) {
      if (e->node->backend == backend) {
         return e->node;
      }
   }
   return nullptr;
}

void
MKSHostOpsChain_SetMode(MKSHostOpsChain *chain, const MKSModeInfo *mode)
{
   // Stored before the walk because FindParent and LeafFactor read chain->mode.
   chain->mode = *mode;
   Bool moved = FALSE;
   // Filters made during this walk are put at the head of the list, behind the current entry, so
   // the walk does not visit them.
   for (MKSHostOpsChainEntry *e = chain->nodes; e != nullptr; e = e->next) {
      MKSHostOpsChainNode *n = e->node;
      if (!MKSHostOpsChain_IsLeafKind(n->kind) || n->parent == nullptr ||
          !Move(chain, n)) {
         continue;
      }
      moved = TRUE;
      MKSHostOpsBackingStore store;
      memset(&store, 0, sizeof store);
      MKSHostOpsBackend *fwd = MKSHostOpsChain_ForwardingRecord(n->parent);
      fwd->backingStore(fwd, &store);
      n->backend->backingStore(n->backend, &store);
   }
   if (moved) {
      Collect(chain);
   }
}

Bool
MKSHostOpsChain_Rechain(MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   if (node == nullptr || !MKSHostOpsChain_IsLeafKind(node->kind) ||
       node->parent == nullptr || !Move(chain, node)) {
      return FALSE;
   }
   // The new parent now has this leaf as a child, so collecting cannot remove it before the replay
   // reads it.
   Collect(chain);
   PrimaryHostOpsImplReplay(MKSHostOpsChain_ForwardingRecord(node->parent), node->backend);
   return TRUE;
}

void
MKSHostOpsChain_PushBranchFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *backend)
{
   // The node is looked up once, at push time. A backend that is not in the chain gives NULL, and
   // BranchAccepts then refuses every node.
   PushFilter(chain, BranchAccepts, MKSHostOpsChain_FindNode(chain, backend));
}

void
MKSHostOpsChain_PushExcludeFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *backend)
{
   PushFilter(chain, ExcludeAccepts, backend);
}

// The backend argument is ignored and the newest filter goes, so pushes and pops must nest.
void
MKSHostOpsChain_PopFilter(MKSHostOpsChain *chain, MKSHostOpsBackend *)
{
   MKSHostOpsChainFilter *f = chain->filters;
   ASSERT(f != nullptr);
   chain->filters = f->next;
   free(f);
}

void
MKSHostOpsChain_Sweep(MKSHostOpsChain *chain)
{
   // Never inside a walk: a removed backend may still be on some caller's stack.
   if (chain->iterators != nullptr) {
      return;
   }
   while (chain->pending != nullptr) {
      MKSHostOpsChainEntry *e = chain->pending;
      chain->pending = e->next;
      DestroyNode(e->node);
      free(e);
   }
}

// Unlike the sweep, this does not wait for iterators, so call it outside any walk. Live nodes go
// newest first, which leaves the primary, created first, as the last of them.
void
MKSHostOpsChain_Destroy(MKSHostOpsChain *chain)
{
   while (chain->nodes != nullptr) {
      MKSHostOpsChainEntry *e = chain->nodes;
      chain->nodes = e->next;
      DestroyNode(e->node);
      free(e);
   }
   while (chain->pending != nullptr) {
      MKSHostOpsChainEntry *e = chain->pending;
      chain->pending = e->next;
      DestroyNode(e->node);
      free(e);
   }
   while (chain->filters != nullptr) {
      MKSHostOpsChain_PopFilter(chain, nullptr);
   }
   chain->root = nullptr;
   chain->iterators = nullptr;
}

void
MKSHostOpsChainPushNode(MKSHostOpsChain *chain, MKSHostOpsChainIterator *it,
                        MKSHostOpsChainNode *parent)
{
   // The iterator belongs to the caller and stays linked into the chain until
   // MKSHostOpsChainRemoveIterator, so it must not go out of scope earlier. A NULL parent gives an
   // empty walk but is registered all the same.
   it->current = parent != nullptr ? FirstAccepted(chain, parent->children) : nullptr;
   it->next = chain->iterators;
   chain->iterators = it;
}

MKSHostOpsBackend *
MKSHostOpsChainPopBackend(MKSHostOpsChain *chain, MKSHostOpsChainIterator *it)
{
   MKSHostOpsChainEntry *e = it->current;
   if (e == nullptr) {
      return nullptr;
   }
   // Steps on before the backend is handed out, so the caller may remove that backend. With
   // children A, B, C, popping A leaves the iterator on B; if handling A removes B, Unlink moves
   // it to C.
   it->current = FirstAccepted(chain, e->next);
   return e->node->backend;
}

void
MKSHostOpsChainRemoveIterator(MKSHostOpsChain *chain, MKSHostOpsChainIterator *it)
{
   MKSHostOpsChainIterator *p = chain->iterators;
   while (p != nullptr && p != it) {
      p = p->next;
   }
   if (p == it) {
      // Also drops iterators pushed after this one: with C, B, A registered, newest first,
      // removing B leaves only A. An iterator that is not registered changes nothing.
      chain->iterators = it->next;
   }
}

// Counts all children, including those the walk filters hide.
uint32
MKSHostOpsChain_NumChildren(const MKSHostOpsChainNode *node)
{
   uint32 n = 0;
   for (const MKSHostOpsChainEntry *e = node->children; e != nullptr; e = e->next) {
      n++;
   }
   return n;
}

Bool
MKSHostOpsChain_IsLeafKind(uint32 kind)
{
   // Relies on the leaf kinds being contiguous. A kind placed between these two is re-placed by
   // SetMode and spared by Collect.
   return kind >= MKSHOSTOPS_KIND_LOCAL_CONSOLE && kind <= MKSHOSTOPS_KIND_PLUGIN;
}

MKSHostOpsBackend *
MKSHostOpsChain_ForwardingRecord(MKSHostOpsChainNode *node)
{
   if (node->kind == MKSHOSTOPS_KIND_FILTER) {
      MKSHostOpsBackend *w = PrimaryHostOpsImplChild_Wrapped(node->backend);
      return w != nullptr ? w : node->backend;
   }
   return node->backend;
}

// Both axes get the same factor, which keeps the aspect ratio: target height 540 for a guest
// height of 1080 gives 0.5 for h and v, whatever the width.
void
MKSHostOps_ScaleFactors(const MKSScaleParams *scale, uint32 guestWidth,
                        uint32 guestHeight, double *h, double *v)
{
   double f;
   switch (scale->mode) {
   case MKSSCALE_NONE:
      f = 1.0;
      break;
   case MKSSCALE_FACTOR:
      f = scale->value.factor;
      break;
   case MKSSCALE_TARGET_WIDTH:
      f = (double)scale->value.t.target / (double)guestWidth;
      break;
   case MKSSCALE_TARGET_HEIGHT:
      f = (double)scale->value.t.target / (double)guestHeight;
      break;
   default:
      NOT_REACHED();
   }
   *h = f;
   *v = f;
}
