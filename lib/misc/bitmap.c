/*
 * Sparse bitmap: a three-level radix tree over 32-bit bit indices.
 *
 * An index splits into a root slot (bits 23-31), a middle slot (bits 14-22), a leaf
 * word (bits 5-13) and a bit (bits 0-4). Root and middle entries are BM_CLEAR (the
 * subtree is all 0), BM_FULL (all 1) or a child's address; leaf entries are words of
 * bits. Every node counts how many of its 512 entries are all 0 and all 1, so that a
 * node that becomes uniform is folded back into one entry of its parent.
 *
 * Interior entries are pointer-sized so that child addresses fit on 64-bit hosts.
 */
#include <stdlib.h>

#include "bitmap.h"
#include "vm_assert.h"

#define BM_ENTRIES 512
#define BM_CLEAR ((uintptr_t)0)
#define BM_FULL (~(uintptr_t)0)

typedef struct BitmapNode {
   uint16 count[2];  /* [0]: entries all clear, [1]: entries all set */
   uintptr_t entry[BM_ENTRIES];
} BitmapNode;

typedef struct BitmapLeaf {
   uint16 count[2];
   uint32 word[BM_ENTRIES];
} BitmapLeaf;

struct Bitmap {
   BitmapNode root;
};

static inline Bool
BitmapUniform(uintptr_t e)
{
   return e == BM_CLEAR || e == BM_FULL;
}

static inline uint32
RootSlot(uint32 i)
{
   return i >> 23;
}

static inline uint32
MidSlot(uint32 i)
{
   return (i >> 14) & (BM_ENTRIES - 1);
}

static inline uint32
LeafWord(uint32 i)
{
   return (i >> 5) & (BM_ENTRIES - 1);
}

Bitmap *
Bitmap_Create(void)
{
   Bitmap *bm = calloc(1, sizeof *bm);

   ASSERT_MEM_ALLOC(bm);
   bm->root.count[0] = BM_ENTRIES;
   return bm;
}

void
Bitmap_Destroy(Bitmap **bitmap)
{
   Bitmap *bm = *bitmap;
   uint32 r, m;

   if (bm == NULL) {
      return;
   }
   for (r = 0; r < BM_ENTRIES; r++) {
      BitmapNode *mid;

      if (BitmapUniform(bm->root.entry[r])) {
         continue;
      }
      mid = (BitmapNode *)bm->root.entry[r];
      for (m = 0; m < BM_ENTRIES; m++) {
         if (!BitmapUniform(mid->entry[m])) {
            free((BitmapLeaf *)mid->entry[m]);
         }
      }
      free(mid);
   }
   free(bm);
   *bitmap = NULL;
}

/* The 32-bit word holding bit index i; uniform entries stand for every word beneath. */
static uint32
BitmapWord(const Bitmap *bm, uint32 i)
{
   uintptr_t e = bm->root.entry[RootSlot(i)];
   const BitmapNode *mid;

   if (BitmapUniform(e)) {
      return (uint32)e;
   }
   mid = (const BitmapNode *)e;
   e = mid->entry[MidSlot(i)];
   if (BitmapUniform(e)) {
      return (uint32)e;
   }
   return ((const BitmapLeaf *)e)->word[LeafWord(i)];
}

Bool
Bitmap_Test(const Bitmap *bitmap, uint32 index)
{
   return (BitmapWord(bitmap, index) >> (index & 31)) & 1;
}

static BitmapNode *
BitmapNewNode(uintptr_t fill)
{
   BitmapNode *n = malloc(sizeof *n);
   uint32 i;

   ASSERT_MEM_ALLOC(n);
   for (i = 0; i < BM_ENTRIES; i++) {
      n->entry[i] = fill;
   }
   n->count[0] = fill == BM_CLEAR ? BM_ENTRIES : 0;
   n->count[1] = fill == BM_FULL ? BM_ENTRIES : 0;
   return n;
}

static BitmapLeaf *
BitmapNewLeaf(uint32 fill)
{
   BitmapLeaf *l = malloc(sizeof *l);
   uint32 i;

   ASSERT_MEM_ALLOC(l);
   for (i = 0; i < BM_ENTRIES; i++) {
      l->word[i] = fill;
   }
   l->count[0] = fill == 0 ? BM_ENTRIES : 0;
   l->count[1] = fill == 0xFFFFFFFFu ? BM_ENTRIES : 0;
   return l;
}

Bool
Bitmap_Set(Bitmap *bitmap, uint32 index, Bool value)
{
   BitmapNode *root = &bitmap->root;
   uint32 r = RootSlot(index);
   uint32 m = MidSlot(index);
   uint32 w = LeafWord(index);
   uint32 bit = 1u << (index & 31);
   uintptr_t e;
   BitmapNode *mid;
   BitmapLeaf *leaf;
   uint32 word;
   Bool old;
   int kind;

   value = value ? 1 : 0;

   e = root->entry[r];
   if (BitmapUniform(e)) {
      kind = e == BM_FULL;
      if (kind == value) {
         return value;
      }
      root->entry[r] = (uintptr_t)BitmapNewNode(e);
      root->count[kind]--;
   }
   mid = (BitmapNode *)root->entry[r];

   e = mid->entry[m];
   if (BitmapUniform(e)) {
      kind = e == BM_FULL;
      if (kind == value) {
         return value;
      }
      mid->entry[m] = (uintptr_t)BitmapNewLeaf((uint32)e);
      mid->count[kind]--;
   }
   leaf = (BitmapLeaf *)mid->entry[m];

   word = leaf->word[w];
   old = (word & bit) != 0;
   if (old == value) {
      return old;
   }
   if (word == 0 || word == 0xFFFFFFFFu) {
      leaf->count[word != 0]--;
   }
   word ^= bit;
   leaf->word[w] = word;
   if (word != 0 && word != 0xFFFFFFFFu) {
      return old;
   }

   /* The word became uniform: fold uniform nodes into their parents, bottom up. */
   kind = word != 0;
   if (++leaf->count[kind] < BM_ENTRIES) {
      return old;
   }
   free(leaf);
   mid->entry[m] = kind ? BM_FULL : BM_CLEAR;
   if (++mid->count[kind] < BM_ENTRIES) {
      return old;
   }
   free(mid);
   root->entry[r] = kind ? BM_FULL : BM_CLEAR;
   /* A wholly uniform root is a valid (for example empty again) bitmap; beyond is not. */
   ASSERT(root->count[kind] < BM_ENTRIES);
   root->count[kind]++;
   return old;
}

uint32
Bitmap_NextBit(const Bitmap *bitmap, uint32 index, Bool value)
{
   uintptr_t nothing = value ? BM_CLEAR : BM_FULL;
   uint32 pos;

   if (index == MAX_UINT32) {
      return index;
   }
   pos = index + 1;
   for (;;) {
      uintptr_t e = bitmap->root.entry[RootSlot(pos)];
      uint32 word;
      uint64 next;

      if (e == nothing) {
         /* Skip the whole root slot. */
         next = ((uint64)RootSlot(pos) + 1) << 23;
      } else if (BitmapUniform(e)) {
         return pos;  /* the whole slot holds the value */
      } else {
         uintptr_t me = ((const BitmapNode *)e)->entry[MidSlot(pos)];

         if (me == nothing) {
            next = ((uint64)(pos >> 14) + 1) << 14;
         } else if (BitmapUniform(me)) {
            return pos;
         } else {
            word = ((const BitmapLeaf *)me)->word[LeafWord(pos)];
            if (!value) {
               word = ~word;
            }
            word &= ~0u << (pos & 31);
            if (word != 0) {
               return (pos & ~31u) + (uint32)__builtin_ctz(word);
            }
            next = ((uint64)(pos >> 5) + 1) << 5;
         }
      }
      if (next > MAX_UINT32) {
         return index;
      }
      pos = (uint32)next;
   }
}

size_t
Bitmap_GetMemorySize(const Bitmap *bitmap)
{
   size_t total = sizeof(BitmapNode);
   uint32 r, m;

   for (r = 0; r < BM_ENTRIES; r++) {
      const BitmapNode *mid;

      if (BitmapUniform(bitmap->root.entry[r])) {
         continue;
      }
      total += sizeof(BitmapNode);
      mid = (const BitmapNode *)bitmap->root.entry[r];
      for (m = 0; m < BM_ENTRIES; m++) {
         if (!BitmapUniform(mid->entry[m])) {
            total += sizeof(BitmapLeaf);
         }
      }
   }
   return total;
}
