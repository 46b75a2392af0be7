/*
 * Dense bit vector.
 */
#include <stdlib.h>
#include <string.h>

#include "bitVector.h"
#include "vm_assert.h"

/* Packs bits into an array of 32-bit words sized by rounding the requested count up, so 33 bits
   take 2 words and give 64 usable bits. Set, Clear and Test address one bit and assert that its
   word exists. NextBit scans word by word, and NextExtent calls it twice to find a run. Resize may
   move the block, so pointers to the old vector must not be used after it succeeds. */
static uint32
BitVectorWords(uint32 bits)
{
   return (uint32)(((uint64)bits + 31) / 32);
}

BitVector *
BitVector_Alloc(uint32 bits)
{
   uint32 words = BitVectorWords(bits);
   BitVector *bv = calloc(1, sizeof *bv + (size_t)words * sizeof bv->words[0]);

   ASSERT_MEM_ALLOC(bv);
   bv->numWords = words;
   bv->numBits = words * 32;  /* wraps to 0 only for the full 2^32 bits */
   return bv;
}

void
BitVector_Free(BitVector *bv)
{
   free(bv);
}

Bool
BitVector_Resize(BitVector **bvp, uint32 bits)
{
   BitVector *bv = *bvp;
   uint32 words = BitVectorWords(bits);
   BitVector *nb;

   /* Counts that round to the same number of words need no work; going from 40 to 60 bits keeps
      both words and their contents. */
   if (words == bv->numWords) {
      return TRUE;
   }
   nb = realloc(bv, sizeof *nb + (size_t)words * sizeof nb->words[0]);
   if (nb == NULL) {
      return FALSE;
   }
   /* realloc leaves the added words undefined, and numWords still holds the old count here, so
      exactly the new tail is cleared. */
   if (words > nb->numWords) {
      memset(&nb->words[nb->numWords], 0,
             (size_t)(words - nb->numWords) * sizeof nb->words[0]);
   }
   nb->numWords = words;
   nb->numBits = words * 32;
   *bvp = nb;
   return TRUE;
}

void
BitVector_Set(BitVector *bv, uint32 i)
{
   ASSERT(i / 32 < bv->numWords);
   bv->words[i / 32] |= 1u << (i % 32);
}

void
BitVector_Clear(BitVector *bv, uint32 i)
{
   ASSERT(i / 32 < bv->numWords);
   bv->words[i / 32] &= ~(1u << (i % 32));
}

Bool
BitVector_Test(const BitVector *bv, uint32 i)
{
   ASSERT(i / 32 < bv->numWords);
   return (bv->words[i / 32] >> (i % 32)) & 1;
}

uint32
BitVector_Union(const BitVector *src, BitVector *dst)
{
   static const uint8 nibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
   uint32 n = src->numWords < dst->numWords ? src->numWords : dst->numWords;
   uint32 newBits = 0;
   uint32 i;

   for (i = 0; i < n; i++) {
      /* Only bits set in src and still clear in dst count; src 0110 over dst 0010 leaves 0100, one
         new bit. */
      uint32 fresh = src->words[i] & ~dst->words[i];

      while (fresh != 0) {
         newBits += nibbleBits[fresh & 0xF];
         fresh >>= 4;
      }
      dst->words[i] |= src->words[i];
   }
   return newBits;
}

Bool
BitVector_NextBit(const BitVector *bv, uint32 start, Bool value, uint32 *index)
{
   uint32 w = start / 32;
   uint32 word;

   if (w >= bv->numWords) {
      return FALSE;
   }
   word = value ? bv->words[w] : ~bv->words[w];
   word &= ~0u << (start % 32);  /* bits below start do not count */
   for (;;) {
      if (word != 0) {
         *index = w * 32 + (uint32)__builtin_ctz(word);
         return TRUE;
      }
      if (++w >= bv->numWords) {
         return FALSE;
      }
      word = value ? bv->words[w] : ~bv->words[w];
   }
}

Bool
BitVector_NextExtent(const BitVector *bv, uint32 start, Bool value, uint32 *first,
                     uint32 *length)
{
   uint32 f;
   uint32 end;

   if (!BitVector_NextBit(bv, start, value, &f)) {
      return FALSE;
   }
   /* A run that reaches the end has no opposite bit after it, so it ends at numBits. */
   if (!BitVector_NextBit(bv, f, !value, &end)) {
      end = bv->numBits;
   }
   *first = f;
   *length = end - f;
   return TRUE;
}
