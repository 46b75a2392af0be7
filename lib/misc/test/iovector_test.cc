// I/O vectors: splitting keeps every byte exactly once and in order, copies between
// vectors move exactly the shared sector range, and the zero test looks at every byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "iovector.h"

// The default Panic writes to standard output; death tests read standard error.
#define EXPECT_PANIC(stmt, re) EXPECT_DEATH({ dup2(2, 1); stmt; }, re)

namespace {

// Bytes a vector describes, in order, up to numBytes.
std::string
Gather(const IOVector *v)
{
   std::string out(v->numBytes, '\0');
   size_t n = IOV_CopyEntriesToBuf(v->entries, v->numEntries, out.data(), out.size());
   out.resize(n);
   return out;
}

// A write vector over 'buf' cut into entries of the given lengths.
IOVector *
MakeVector(std::vector<char> &buf, const std::vector<size_t> &lens, uint64 start)
{
   IOVector *v = IOV_Allocate((uint32)lens.size());
   size_t off = 0;
   for (size_t i = 0; i < lens.size(); i++) {
      v->entries[i].iov_base = buf.data() + off;
      v->entries[i].iov_len = lens[i];
      off += lens[i];
   }
   v->read = FALSE;
   v->startSector = start;
   v->numBytes = off;
   v->numSectors = off / 512;
   return v;
}

} // namespace

TEST(IOVector, SplitOneEntryInsideIt)
{
   std::vector<char> buf(8192);
   IOVector *v = MakeVector(buf, {8192}, 100);
   IOVector *head = IOV_Split(v, 5, 512);

   EXPECT_EQ(head->startSector, 100u);
   EXPECT_EQ(head->numSectors, 5u);
   ASSERT_EQ(head->numEntries, 1u);
   EXPECT_EQ(head->entries[0].iov_base, buf.data());
   EXPECT_EQ(head->entries[0].iov_len, 2560u);
   EXPECT_EQ(head->numBytes, 2560u);
   EXPECT_EQ(head->ownedEntries, nullptr);

   EXPECT_EQ(v->startSector, 105u);
   EXPECT_EQ(v->numSectors, 11u);
   ASSERT_EQ(v->numEntries, 1u);
   EXPECT_EQ(v->entries[0].iov_base, buf.data() + 2560);
   EXPECT_EQ(v->entries[0].iov_len, 5632u);
   EXPECT_EQ(v->numBytes, 5632u);
   IOV_Free(head);
   IOV_Free(v);
}

TEST(IOVector, SplitAtBoundaryAndSplitAll)
{
   std::vector<char> buf(4096);
   IOVector *v = MakeVector(buf, {1024, 1024, 2048}, 0);

   IOVector *a = IOV_Split(v, 2, 512);  // exactly the end of the first entry
   EXPECT_EQ(a->numEntries, 1u);
   EXPECT_EQ(a->entries[0].iov_len, 1024u);
   EXPECT_EQ(v->numEntries, 2u);
   EXPECT_EQ(v->entries[0].iov_base, buf.data() + 1024);
   EXPECT_EQ(v->entries[0].iov_len, 1024u);

   IOVector *b = IOV_Split(v, 6, 512);  // everything that is left
   EXPECT_EQ(b->numEntries, 2u);
   EXPECT_EQ(b->numBytes, 3072u);
   EXPECT_EQ(v->numEntries, 0u);
   EXPECT_EQ(v->numBytes, 0u);
   EXPECT_EQ(v->numSectors, 0u);
   EXPECT_EQ(v->startSector, 8u);
   IOV_Free(a);
   IOV_Free(b);
   IOV_Free(v);
}

// Random shapes: whatever the cut, head + rest give back the original bytes.
TEST(IOVector, SplitKeepsEveryByteOnce)
{
   std::mt19937 rng(7);
   for (int round = 0; round < 200; round++) {
      int sectors = 1 + (int)(rng() % 32);
      std::vector<char> buf((size_t)sectors * 512);
      for (char &c : buf) {
         c = (char)rng();
      }
      std::vector<size_t> lens;
      size_t left = buf.size();
      while (left > 0) {
         size_t n = std::min(left, (size_t)(1 + rng() % 1500));
         lens.push_back(n);
         left -= n;
      }
      IOVector *v = MakeVector(buf, lens, 40);
      std::string whole = Gather(v);
      int cut = (int)(rng() % (unsigned)(sectors + 1));
      IOVector *head = IOV_Split(v, (SectorType)cut, 512);
      EXPECT_EQ(head->numBytes, (uint64)cut * 512);
      EXPECT_EQ(v->startSector, 40u + (uint64)cut);
      EXPECT_EQ(Gather(head) + Gather(v), whole) << "round " << round << " cut " << cut;
      IOV_Free(head);
      IOV_Free(v);
   }
}

TEST(IOVector, NoDataVectorSplitsIntoTwoNoDataVectors)
{
   IOVector *v = IOV_Allocate(1);
   v->entries[0].iov_base = IOV_NODATA_BASE;
   v->entries[0].iov_len = 0;
   v->startSector = 10;
   v->numSectors = 8;
   v->numBytes = 8 * 512;

   IOVector *head = IOV_Split(v, 3, 512);
   EXPECT_TRUE(IOV_IsNoData(head));
   EXPECT_TRUE(IOV_IsNoData(v));
   EXPECT_EQ(head->numBytes, 3u * 512);
   EXPECT_EQ(v->numBytes, 5u * 512);
   EXPECT_EQ(v->startSector, 13u);
   IOV_Free(head);
   IOV_Free(v);
}

TEST(IOVector, CopyIovToIovCopiesTheSharedSectorsOnly)
{
   std::vector<char> src(8 * 512), dst(8 * 512, 'x');
   for (size_t i = 0; i < src.size(); i++) {
      src[i] = (char)(i * 7 + 1);
   }
   // Odd entry shapes on both sides so the copy has to cross entries.
   IOVector *s = MakeVector(src, {700, 1300, 2000, 96}, 0);  // sectors 0-7
   IOVector *d = MakeVector(dst, {3, 509, 3584}, 4);         // sectors 4-11
   EXPECT_EQ(IOV_CopyIovToIov(s, d, 9), 2048u);
   EXPECT_EQ(memcmp(dst.data(), src.data() + 2048, 2048), 0);
   EXPECT_EQ(std::string(dst.data() + 2048, 2048), std::string(2048, 'x'));

   IOVector *far = MakeVector(dst, {2048}, 8);  // sectors 8-11 against 0-3
   s->numBytes = 4 * 512;
   s->numSectors = 4;
   EXPECT_EQ(IOV_CopyIovToIov(s, far, 9), 0u);
   IOV_Free(s);
   IOV_Free(d);
   IOV_Free(far);
}

TEST(IOVector, IsZeroLooksAtEveryByteOfOddLengths)
{
   // 7 bytes: one word, one half-word and one byte; a set byte anywhere must count.
   for (size_t len : {1u, 2u, 3u, 7u, 64u, 65u, 4099u}) {
      for (size_t pos = 0; pos < len; pos++) {
         std::vector<char> buf(len, 0);
         IOVector *v = MakeVector(buf, {len}, 0);
         EXPECT_TRUE(IOV_IsZero(v));
         buf[pos] = 1;
         EXPECT_FALSE(IOV_IsZero(v)) << "len " << len << " pos " << pos;
         IOV_Free(v);
      }
   }
   IOVector *empty = IOV_Allocate(0);
   EXPECT_TRUE(IOV_IsZero(empty));
   IOV_Free(empty);
}

TEST(IOVector, ZeroClearsNumBytesAndPanicsWhenEntriesAreShort)
{
   std::vector<char> buf(3000, 'a');
   IOVector *v = MakeVector(buf, {1000, 1000, 1000}, 0);
   v->numBytes = 2500;
   IOV_Zero(v);
   EXPECT_EQ(std::string(buf.data(), 2500), std::string(2500, '\0'));
   EXPECT_EQ(std::string(buf.data() + 2500, 500), std::string(500, 'a'));

   v->numBytes = 3001;
   EXPECT_PANIC(IOV_Zero(v), "NOT_IMPLEMENTED lib/misc/iovector");
   IOV_Free(v);
}

TEST(IOVector, DuplicatesOwnTheirEntries)
{
   std::vector<char> buf(2048);
   IOVector *v = MakeVector(buf, {512, 512, 1024}, 3);
   IOVector *d = IOV_Duplicate(v);
   v->entries[0].iov_len = 1;  // the copy must not see this
   EXPECT_EQ(d->entries[0].iov_len, 512u);
   EXPECT_EQ(d->numEntries, 3u);
   EXPECT_EQ(d->ownedEntries, nullptr);

   struct iovec small[2], big[4];
   IOVector into;
   IOV_DuplicateInto(d, 2, small, &into);  // does not fit: allocated
   EXPECT_NE(into.ownedEntries, nullptr);
   EXPECT_EQ(into.entries, into.ownedEntries);
   EXPECT_EQ(Gather(&into), Gather(d));
   free(into.ownedEntries);

   IOV_DuplicateInto(d, 4, big, &into);  // fits the caller's array
   EXPECT_EQ(into.entries, big);
   EXPECT_EQ(into.ownedEntries, nullptr);
   IOV_Free(d);
   IOV_Free(v);
}

TEST(IOVector, CopyOperationsRefuseANullBuffer)
{
   struct iovec e = {nullptr, 0};
   EXPECT_PANIC(IOV_CopyEntriesToBuf(&e, 1, nullptr, 10), "ASSERT lib/misc/iovector:[0-9]+ bugNr=29009");
   char b[4] = {};
   struct iovec bad = {nullptr, 4};
   EXPECT_PANIC(IOV_CopyBufToEntries(b, 4, &bad, 1), "bugNr=33859");
}
