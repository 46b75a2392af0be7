/*
 * Dense bit vector in one heap block: bit i is bit (i mod 32) of word i / 32. The bit
 * count is the requested count rounded up to a multiple of 32.
 *
 * BitVector_Alloc's result belongs to the caller (BitVector_Free); exhausted memory
 * there ends the process. Nothing here locks.
 */
#ifndef BITVECTOR_H
#define BITVECTOR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BitVector {
   uint32 numBits;   /* a multiple of 32 */
   uint32 numWords;
   uint32 words[];
} BitVector;

BitVector *BitVector_Alloc(uint32 bits);
void BitVector_Free(BitVector *bv);
/* Keeps the old vector intact and answers FALSE when memory runs out. */
Bool BitVector_Resize(BitVector **bv, uint32 bits);
void BitVector_Set(BitVector *bv, uint32 i);
void BitVector_Clear(BitVector *bv, uint32 i);
Bool BitVector_Test(const BitVector *bv, uint32 i);
/* ORs src into dst over the shorter of the two; answers how many bits became set. */
uint32 BitVector_Union(const BitVector *src, BitVector *dst);
Bool BitVector_NextBit(const BitVector *bv, uint32 start, Bool value, uint32 *index);
Bool BitVector_NextExtent(const BitVector *bv, uint32 start, Bool value, uint32 *first,
                          uint32 *length);

#ifdef __cplusplus
}
#endif

#endif /* BITVECTOR_H */
