/*
 * I/O vectors. Splitting copies entry descriptors, never data; a vector and its inline
 * entries are always one allocation.
 */
#define ZV_SOURCE_FILE "lib/misc/iovector"

#include <stdlib.h>
#include <string.h>

#include "iovector.h"
#include "log.h"
#include "safeAlloc.h"
#include "vm_assert.h"

static inline struct iovec *
IOVInline(IOVector *v)
{
   return (struct iovec *)(void *)(v + 1);
}

static IOVector *
IOVAllocRecord(uint32 numEntries)
{
   IOVector *v = (IOVector *)Util_SafeMalloc(sizeof *v + (size_t)numEntries * sizeof(struct iovec));
   memset(v, 0, sizeof *v);
   return v;
}

IOVector *
IOV_Allocate(uint32 numEntries)
{
   IOVector *v = IOVAllocRecord(numEntries);
   v->entries = IOVInline(v);
   v->numEntries = numEntries;
   v->ownedEntries = NULL;
   return v;
}

void
IOV_Free(IOVector *v)
{
   if (v == NULL) {
      return;
   }
   free(v->ownedEntries);
   free(v);
}

void
IOV_InitSingle(IOVector *v, struct iovec *entry, SectorType startSector,
               SectorType numSectors, uint32 sectorSize, void *buffer, Bool read)
{
   uint64 bytes = numSectors * (uint64)sectorSize;

   entry->iov_base = buffer;
   entry->iov_len = (size_t)bytes;
   v->read = read;
   v->startSector = startSector;
   v->numSectors = numSectors;
   v->numBytes = bytes;
   v->numEntries = 1;
   v->entries = entry;
   v->ownedEntries = NULL;
}

IOVector *
IOV_Duplicate(const IOVector *v)
{
   IOVector *d = IOVAllocRecord(v->numEntries);
   *d = *v;
   d->entries = IOVInline(d);
   d->ownedEntries = NULL;
   memcpy(d->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
   return d;
}

void
IOV_DuplicateInto(const IOVector *v, uint32 capacity, struct iovec *entries, IOVector *dst)
{
   *dst = *v;
   if (v->numEntries <= capacity) {
      dst->entries = entries;
      dst->ownedEntries = NULL;
   } else {
      dst->ownedEntries =
         (struct iovec *)Util_SafeMalloc((size_t)v->numEntries * sizeof(struct iovec));
      dst->entries = dst->ownedEntries;
   }
   memcpy(dst->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
}

IOVector *
IOV_Split(IOVector *v, SectorType numSectors, uint32 sectorSize)
{
   IOVector *n = IOVAllocRecord(v->numEntries);
   uint64 target = numSectors * (uint64)sectorSize;

   *n = *v;
   n->entries = IOVInline(n);
   n->ownedEntries = NULL;
   n->numSectors = numSectors;

   if (IOV_IsNoData(v)) {
      n->entries[0] = v->entries[0];
      n->numEntries = 1;
      n->numBytes = target;
      v->startSector += numSectors;
      v->numSectors -= numSectors;
      v->numBytes -= target;
      return n;
   }

   if (numSectors == v->numSectors) {
      memcpy(n->entries, v->entries, (size_t)v->numEntries * sizeof(struct iovec));
      v->startSector += numSectors;
      v->numSectors = 0;
      v->numEntries = 0;
      v->numBytes = 0;
      return n;
   }

   v->startSector += numSectors;
   v->numSectors -= numSectors;

   uint64 sum = 0;
   uint32 count = 0;
   bool cut = false;
   while (count < v->numEntries) {
      struct iovec *e = &v->entries[count];
      sum += e->iov_len;
      n->entries[count] = *e;
      count++;
      if (sum > target) {
         /* The boundary falls inside this entry: both vectors get a piece of it. */
         size_t excess = (size_t)(sum - target);
         size_t keep = e->iov_len - excess;
         n->entries[count - 1].iov_len = keep;
         e->iov_base = (char *)e->iov_base + keep;
         e->iov_len = excess;
         sum = target;
         cut = true;
         break;
      }
      if (sum == target) {
         break;
      }
   }
   n->numEntries = count;
   n->numBytes = sum;

   uint32 consumed = cut ? count - 1 : count;
   v->entries += consumed;
   v->numEntries -= consumed;
   v->numBytes -= sum;
   return n;
}

void
IOV_Zero(IOVector *v)
{
   uint64 left = v->numBytes;

   for (uint32 i = 0; i < v->numEntries && left > 0; i++) {
      size_t len = v->entries[i].iov_len;
      if (len > left) {
         len = (size_t)left;
      }
      memset(v->entries[i].iov_base, 0, len);
      left -= len;
   }
   if (left > 0) {
      /* The entries hold fewer bytes than the vector claims. */
      NOT_IMPLEMENTED();
   }
}

/*
 * Zero test of one buffer: the whole 32-bit words, then a half-word and a byte for the
 * tail. The words are compared a block at a time against a block of zeros, which lets
 * the C library use the widest compare the processor has; the answer is the same as a
 * word-by-word scan.
 */
static const uint32 iovZeroBlock[1024] = {};

static bool
IOVBufIsZero(const void *base, size_t len)
{
   const unsigned char *p = (const unsigned char *)base;
   size_t wordBytes = len & ~(size_t)3;

   while (wordBytes > 0) {
      size_t n = MIN(wordBytes, sizeof iovZeroBlock);
      if (memcmp(p, iovZeroBlock, n) != 0) {
         return false;
      }
      p += n;
      wordBytes -= n;
   }
   if (len & 2) {
      uint16 h;
      memcpy(&h, p, 2);
      if (h != 0) {
         return false;
      }
      p += 2;
   }
   if ((len & 1) && *p != 0) {
      return false;
   }
   return true;
}

Bool
IOV_IsZero(const IOVector *v)
{
   for (uint32 i = 0; i < v->numEntries; i++) {
      if (!IOVBufIsZero(v->entries[i].iov_base, v->entries[i].iov_len)) {
         return FALSE;
      }
   }
   return TRUE;
}

size_t
IOV_CopyEntriesToBuf(const struct iovec *entries, uint32 numEntries, void *buf, size_t bufSize)
{
   ASSERT_BUG(29009, buf != NULL);
   size_t done = 0;
   for (uint32 i = 0; i < numEntries && done < bufSize; i++) {
      size_t n = MIN(entries[i].iov_len, bufSize - done);
      if (n == 0) {
         continue;
      }
      memcpy((char *)buf + done, entries[i].iov_base, n);
      done += n;
   }
   return done;
}

size_t
IOV_CopyBufToEntries(const void *buf, size_t bufSize, struct iovec *entries, uint32 numEntries)
{
   ASSERT_BUG(29009, buf != NULL);
   size_t done = 0;
   for (uint32 i = 0; i < numEntries && done < bufSize; i++) {
      size_t n = MIN(entries[i].iov_len, bufSize - done);
      if (n == 0) {
         continue;
      }
      ASSERT_BUG(33859, entries[i].iov_base != NULL);
      memcpy(entries[i].iov_base, (const char *)buf + done, n);
      done += n;
   }
   return done;
}

/*
 * The entry holding byte offset 'offset' of the vector, and the offset inside it; the
 * entry count when the offset is beyond the data.
 */
static uint32
IOVFindEntry(const struct iovec *entries, uint32 numEntries, uint64 offset, size_t *inEntry)
{
   uint64 end = 0;
   for (uint32 i = 0; i < numEntries; i++) {
      uint64 start = end;
      end += entries[i].iov_len;
      if (end > offset) {
         *inEntry = (size_t)(offset - start);
         return i;
      }
   }
   Log("IOV: %s:%d i %d (of %d), offsets: entry %zu, iov %zu invalid iov offset\n",
       ZV_SOURCE_FILE, __LINE__, (int)numEntries, (int)numEntries, (size_t)end,
       (size_t)offset);
   return numEntries;
}

/* Scatters a flat buffer into the entries starting at byte offset 'offset' of them. */
static size_t
IOVCopyBufToEntriesAt(const void *buf, size_t len, struct iovec *entries, uint32 numEntries,
                      uint64 offset)
{
   ASSERT_BUG(29009, buf != NULL);
   size_t inEntry = 0;
   uint32 i = IOVFindEntry(entries, numEntries, offset, &inEntry);
   size_t done = 0;

   for (; i < numEntries && done < len; i++, inEntry = 0) {
      size_t room = entries[i].iov_len - inEntry;
      size_t n = MIN(room, len - done);
      if (n == 0) {
         continue;
      }
      ASSERT_BUG(33859, entries[i].iov_base != NULL);
      memcpy((char *)entries[i].iov_base + inEntry, (const char *)buf + done, n);
      done += n;
   }
   return done;
}

size_t
IOV_CopyIovToIov(const IOVector *src, IOVector *dst, uint32 sectorShift)
{
   uint64 srcStart = src->startSector << sectorShift;
   uint64 dstStart = dst->startSector << sectorShift;
   uint64 srcEnd = srcStart + src->numBytes;
   uint64 dstEnd = dstStart + dst->numBytes;
   uint64 from = MAX(srcStart, dstStart);
   uint64 to = MIN(srcEnd, dstEnd);

   if (from >= to) {
      Log("IOV: %s:%d iov [%llu:%llu] and [%llu:%llu] - no overlap!\n", ZV_SOURCE_FILE,
          __LINE__, (unsigned long long)src->startSector,
          (unsigned long long)src->numSectors, (unsigned long long)dst->startSector,
          (unsigned long long)dst->numSectors);
      return 0;
   }

   size_t inEntry = 0;
   uint32 i = IOVFindEntry(src->entries, src->numEntries, from - srcStart, &inEntry);
   uint64 pos = from;
   size_t copied = 0;

   for (; i < src->numEntries && pos < to; i++, inEntry = 0) {
      const struct iovec *e = &src->entries[i];
      if (e->iov_len == 0) {
         continue;
      }
      size_t n = (size_t)MIN((uint64)(e->iov_len - inEntry), to - pos);
      size_t got = IOVCopyBufToEntriesAt((const char *)e->iov_base + inEntry, n, dst->entries,
                                         dst->numEntries, pos - dstStart);
      if (got == 0) {
         break;
      }
      copied += got;
      pos += got;
   }
   return copied;
}

void
IOV_Log(const IOVector *v)
{
   if (v == NULL) {
      Log("###### iov is NULL!! ######\n");
      return;
   }
   Log("###### dumping content of iov ######\n");
   Log("%s\n", v->read ? "READ" : "WRITE");
   Log("startSector = %lld\n", (long long)v->startSector);
   Log("numSectors = %lld\n", (long long)v->numSectors);
   Log("numBytes = %lld\n", (long long)v->numBytes);
   Log("numEntries = %d\n", (int)v->numEntries);
   for (uint32 i = 0; i < v->numEntries; i++) {
      Log("  entries[%d] = %p / %zu\n", (int)i, v->entries[i].iov_base, v->entries[i].iov_len);
   }
}
