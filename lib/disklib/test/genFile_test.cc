#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "diskLib.h"
#include "genFile.h"

#include "diskTestUtil.h"

using namespace disktest;

namespace {

class GenFileTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      dir = MakeTempDir();
      path = dir + "/disk-gen.vmdk";
      ASSERT_EQ(0u, GenFile_Create(path.c_str()));
   }
   void TearDown() override { RemoveTree(dir); }

   uint32 At32(const std::vector<uint8_t> &f, size_t off)
   {
      return f[off] | f[off + 1] << 8 | f[off + 2] << 16 | (uint32)f[off + 3] << 24;
   }

   DiskLibError Set(GenFile *gf, std::vector<std::pair<uint32, uint16>> v)
   {
      std::vector<DiskLinkGenChunk> c;
      for (auto &p : v) {
         DiskLinkGenChunk x;
         x.chunk = p.first;
         x.generation = p.second;
         c.push_back(x);
      }
      DiskLinkGenChunkList l = {(uint32)c.size(), c.data()};
      return GenFile_Access(gf, FALSE, &l);
   }

   uint16 Get(GenFile *gf, uint32 chunk)
   {
      DiskLinkGenChunk x = {chunk, 99};
      DiskLinkGenChunkList l = {1, &x};
      EXPECT_EQ(0u, GenFile_Access(gf, TRUE, &l));
      return x.generation;
   }

   std::string dir, path;
};

TEST_F(GenFileTest, NewFileLayoutAndCreateRefusesExisting)
{
   std::vector<uint8_t> f = ReadFile(path);
   ASSERT_EQ(1052692u, f.size());
   EXPECT_EQ(1u, At32(f, 0));
   EXPECT_EQ(0u, At32(f, 4));
   EXPECT_EQ(0u, At32(f, 8));
   EXPECT_EQ(128u, At32(f, 12));
   EXPECT_EQ(0u, At32(f, 16));
   for (size_t off = 20; off < 20 + 4096; off += 4) {
      ASSERT_EQ(0u, At32(f, off));
   }
   WriteFile(path, "keep", 4);
   EXPECT_EQ((uint32)DISKLIBERR_GENFILE, GenFile_Create(path.c_str()));
   EXPECT_EQ(4u, ReadFile(path).size());
}

TEST_F(GenFileTest, WritingAChunkFillsDirectoryAndTable)
{
   GenFile *gf = NULL;
   ASSERT_EQ(0u, GenFile_Open(path.c_str(), &gf));
   EXPECT_EQ(0, Get(gf, 513));
   ASSERT_EQ(0u, Set(gf, {{513, 7}}));
   ASSERT_EQ(0u, GenFile_SetCounters(gf, 0xAABBCCDD, 5));
   std::vector<uint8_t> f = ReadFile(path);
   EXPECT_EQ(0u, At32(f, 20));
   EXPECT_EQ(5140u, At32(f, 24));
   EXPECT_EQ(7, f[5140 + 2] | f[5140 + 3] << 8);
   EXPECT_EQ(0xAABBCCDDu, At32(f, 4));
   EXPECT_EQ(5u, At32(f, 8));
   EXPECT_EQ(7, Get(gf, 513));
   GenFile_Close(gf);

   ASSERT_EQ(0u, GenFile_Open(path.c_str(), &gf));
   EXPECT_EQ(7, Get(gf, 513));
   uint32 own, parent;
   GenFile_GetIds(gf, &own, &parent);
   EXPECT_EQ(0xAABBCCDDu, own);
   EXPECT_EQ(5u, parent);
   DiskLinkGenChunkList *all = NULL;
   ASSERT_EQ(0u, GenFile_GetChunks(gf, &all));
   ASSERT_EQ(1u, all->count);
   EXPECT_EQ(513u, all->chunks[0].chunk);
   EXPECT_EQ(7, all->chunks[0].generation);
   GenFile_FreeChunks(all);
   GenFile_Close(gf);
}

TEST_F(GenFileTest, ChunksBeyondTheFormatAreRefusedUnwritten)
{
   GenFile *gf = NULL;
   ASSERT_EQ(0u, GenFile_Open(path.c_str(), &gf));
   std::vector<uint8_t> before = ReadFile(path);
   EXPECT_EQ((uint32)DISKLIBERR_GENFILE, Set(gf, {{3, 1}, {524288, 1}}));
   EXPECT_EQ(before, ReadFile(path));
   EXPECT_EQ(0u, Set(gf, {{524287, 2}}));
   EXPECT_EQ(1052692u, ReadFile(path).size());
   GenFile_Close(gf);
}

TEST_F(GenFileTest, BadVersionAndMissingFile)
{
   std::vector<uint8_t> f = ReadFile(path);
   f[0] = 2;
   WriteFile(path, f.data(), f.size());
   GenFile *gf = (GenFile *)1;
   EXPECT_EQ((uint32)DISKLIBERR_GENFILE, GenFile_Open(path.c_str(), &gf));
   EXPECT_EQ(nullptr, gf);
   EXPECT_EQ((uint32)DISKLIBERR_FILENOTFOUND,
             GenFile_Open((dir + "/none").c_str(), &gf));
}

TEST_F(GenFileTest, CompareChildWithParent)
{
   std::string ppath = dir + "/parent-gen.vmdk";
   ASSERT_EQ(0u, GenFile_Create(ppath.c_str()));
   GenFile *child = NULL, *parent = NULL;
   ASSERT_EQ(0u, GenFile_Open(path.c_str(), &child));
   ASSERT_EQ(0u, GenFile_Open(ppath.c_str(), &parent));
   ASSERT_EQ(0u, Set(parent, {{1, 4}, {2, 5}, {600, 9}}));
   ASSERT_EQ(0u, Set(child, {{1, 4}, {2, 0}}));

   Bool collect = FALSE;
   uint64 chunk = 0;
   DiskLinkGenChunkList *list = NULL;
   ASSERT_EQ(0u, GenFile_CompareWithParent(child, parent, &collect, &chunk, &list));
   EXPECT_FALSE(collect);

   ASSERT_EQ(0u, Set(child, {{2, 3}}));
   ASSERT_EQ(0u, GenFile_CompareWithParent(child, parent, &collect, &chunk, &list));
   EXPECT_TRUE(collect);
   EXPECT_EQ(nullptr, list);
   ASSERT_EQ(0u, GenFile_CompareWithParent(child, parent, &collect, &chunk, &list));
   EXPECT_EQ(128u, chunk);
   ASSERT_NE(nullptr, list);
   ASSERT_EQ(1u, list->count);
   EXPECT_EQ(2u, list->chunks[0].chunk);
   EXPECT_EQ(0, list->chunks[0].generation);
   GenFile_FreeChunks(list);

   /* Detection through the link layer's entry also hands back a list to act on. */
   collect = FALSE;
   list = NULL;
   ASSERT_EQ(0u, GenFile_Compare(child, parent, &collect, &chunk, &list));
   EXPECT_TRUE(collect);
   EXPECT_NE(nullptr, list);
   EXPECT_EQ(128u, chunk);
   GenFile_FreeChunks(list);

   /* A child ahead of its parent is reported, not fatal: by number, and by table. */
   ASSERT_EQ(0u, Set(child, {{1, 6}}));
   collect = FALSE;
   EXPECT_EQ((uint32)DISKLIBERR_GENFILE,
             GenFile_CompareWithParent(child, parent, &collect, &chunk, &list));
   ASSERT_EQ(0u, Set(child, {{1, 4}, {2, 5}, {5000, 1}}));
   EXPECT_EQ((uint32)DISKLIBERR_GENFILE,
             GenFile_CompareWithParent(child, parent, &collect, &chunk, &list));
   GenFile_Close(child);
   GenFile_Close(parent);
}

} // namespace
