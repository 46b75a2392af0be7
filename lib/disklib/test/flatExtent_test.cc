// Flat extents: reading extent lines, sizes against their files, creating files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diskLink.h"

namespace {

class FlatTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      char tmpl[] = "/tmp/zvflatXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      DiskLib_Exit();
      ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
   }
   std::string P(const std::string &n) { return dir + "/" + n; }
   void Write(const std::string &n, const std::string &t)
   {
      std::ofstream(P(n), std::ios::binary) << t;
   }
   std::string Read(const std::string &n)
   {
      std::ifstream f(P(n), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   DiskLibError Open(const char *text, SectorType length, DiskExtent **e)
   {
      return flatExtentInterface.open(DISKLIB_OPEN_RDONLY, EXTENT_ACCESS_RW, text, dir.c_str(),
                                      DISKLINK_EXTENT_AREA_SIZE, 0, length, nullptr, e);
   }
   std::string dir;
};

TEST_F(FlatTest, ExtentLines)
{
   Write("f.img", std::string(1048576, 'x'));
   Write("with blank.img", std::string(512, 'x'));
   Write("empty.img", "");
   struct Case {
      std::string text;
      SectorType length;
      uint32 cls;
   } cases[] = {
      {"\"f.img\" 0", 2048, DISKLIBERR_SUCCESS},
      {"\"f.img\" 1", 2048, DISKLIBERR_INVALIDDISK},   // one sector past the file
      {"\"f.img\" 1", 2047, DISKLIBERR_SUCCESS},
      {"\"" + P("f.img") + "\" 0", 10, DISKLIBERR_SUCCESS},
      {"f.img 0", 10, DISKLIBERR_SUCCESS},
      {"with|20blank.img 0", 1, DISKLIBERR_SUCCESS},    // escaped blank
      {"\"empty.img\" 0", 99999, DISKLIBERR_SUCCESS},   // an empty file takes any length
      {"\"f.img\"", 10, DISKLIBERR_INVALIDDISK},        // no offset
      {"\"f.img\" x", 10, DISKLIBERR_INVALIDDISK},
      {"\"f.img\" -1", 10, DISKLIBERR_INVALIDDISK},
      {"\"f.img 0", 10, DISKLIBERR_INVALIDDISK},
      {"\"f.img\" 0 partitionUUID", 10, DISKLIBERR_INVALIDDISK},
      {"\"f.img\" 0 partitionUUID abc", 10, DISKLIBERR_SUCCESS},
      {"", 10, DISKLIBERR_INVALIDDISK},
   };
   for (const Case &c : cases) {
      DiskExtent *e = nullptr;
      DiskLibError err = Open(c.text.c_str(), c.length, &e);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.cls) << c.text;
      if (e != nullptr) {
         DiskLibExtentInfo *info = nullptr;
         ASSERT_EQ(e->ops->getInfo(e, &info), DISKLIBERR_SUCCESS);
         EXPECT_EQ(info->capacity, c.length);
         EXPECT_EQ(info->type, (uint32)EXTENT_FLAT);
         DiskLibExtentInfo_Free(info);
         // Defragment and shrink complete at once with the extent's full size.
         DiskLinkIOToken t = {};
         t.bytesRemaining = c.length * 512;
         EXPECT_EQ(e->ops->shrink(e, &t, nullptr, FALSE, 0), DISKLIBERR_ASYNC);
         EXPECT_EQ(t.bytesRemaining, 0u);
         e->ops->close(e);
      }
   }
}

TEST_F(FlatTest, DescribeWritesBareNamesInsideTheDirectory)
{
   Write("f.img", std::string(4096, 'x'));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open("\"f.img\" 3", 4, &e), DISKLIBERR_SUCCESS);
   char *d = e->ops->describe(e);
   EXPECT_STREQ(d, "\"f.img\" 3");
   free(d);
   char *name = strdup("/elsewhere/g.img");
   ASSERT_EQ(e->ops->setFileName(e, &name), DISKLIBERR_SUCCESS);
   free(name);
   d = e->ops->describe(e);
   EXPECT_STREQ(d, "\"/elsewhere/g.img\" 3");
   free(d);
   e->ops->close(e);

   DiskLibExtentCreateParam p = {};
   std::string lf = P("line\nbreak.img");
   p.backingFile = (char *)lf.c_str();
   p.u.flat.backingFileOffset = 0;
   char *out = nullptr;
   ASSERT_EQ(flatExtentInterface.describeCreate(&p, dir.c_str(), &out), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(out, "FLAT line|0Abreak.img 0\n");
   free(out);
   ASSERT_EQ(greltExtentInterface.describeCreate(&p, dir.c_str(), &out), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(out, "FLAT \"line\nbreak.img\" 0\n");
   free(out);
}

Bool
CancelAfter(void *data, uint64 done, uint64 total)
{
   return done < *(uint64 *)data;
}

TEST_F(FlatTest, CreateAndPreallocation)
{
   std::string f = P("new.img");
   DiskLibExtentCreateParam p = {};
   p.backingFile = (char *)f.c_str();
   p.perm = EXTENT_ACCESS_RW;
   p.type = EXTENT_FLAT;
   p.length = 1000;
   p.u.flat.create = TRUE;
   EXPECT_EQ(flatExtentInterface.validateCreate(&p), DISKLIBERR_SUCCESS);

   // On demand: the file gets its size by one sector written at the end.
   p.u.flat.allocate = FLAT_ON_DEMAND_ALLOCATE;
   ASSERT_EQ(flatExtentInterface.create(&p, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat(f.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 1000 * 512);
   EXPECT_LE(st.st_blocks * 512, 64 * 1024);
   unlink(f.c_str());

   // Preallocated: zeros all the way, and cancellable between pieces.
   p.u.flat.allocate = FLAT_ZERO_PRE_ALLOCATE;
   ASSERT_EQ(flatExtentInterface.create(&p, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Read("new.img"), std::string(1000 * 512, '\0'));
   unlink(f.c_str());
   uint64 stopAt = 300;
   DiskLibProgress *prog = DiskLibProgressNew(CancelAfter, &stopAt, 1000);
   EXPECT_EQ(flatExtentInterface.create(&p, nullptr, 0, prog),
             DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED));
   EXPECT_EQ(access(f.c_str(), F_OK), -1);  // a file it made is removed on failure
   free(prog);

   // Growing an existing file keeps what it holds and zero-fills only past its end.
   Write("old.img", std::string(100 * 512, 'k'));
   std::string old = P("old.img");
   p.backingFile = (char *)old.c_str();
   p.u.flat.create = FALSE;
   ASSERT_EQ(flatExtentInterface.create(&p, nullptr, 0, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Read("old.img"), std::string(100 * 512, 'k') + std::string(900 * 512, '\0'));

   p.u.flat.allocate = FLAT_ZERO_PRE_ALLOCATE;
   p.u.flat.create = FALSE;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(flatExtentInterface.validateCreate(&p)),
             (uint32)DISKLIBERR_INVAL);
   // Cluster types are refused; code 3 is created as a flat file.
   EXPECT_EQ(greltSparseExtentInterface.validateCreate(&p), DISKLIBERR_NOTSUPPORTED);
   EXPECT_EQ(greltRDMExtentInterface.open, greltSparseExtentInterface.open);
   EXPECT_EQ(greltExtentInterface.create, flatExtentInterface.create);
}

TEST_F(FlatTest, ZeroExtent)
{
   DiskExtent *e = nullptr;
   ASSERT_EQ(zeroExtentInterface.open(0, EXTENT_ACCESS_RW, nullptr, nullptr,
                                      DISKLINK_EXTENT_AREA_SIZE, 0, 1 << 20, nullptr, &e),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(*(DiskExtent **)e->linkArea, e);
   std::string buf(4096, 'z');
   IOVector v;
   struct iovec ent;
   IOV_InitSingle(&v, &ent, 5, 8, 512, buf.data(), TRUE);
   DiskLinkIOToken t = {};
   t.bytesRemaining = 4096;
   EXPECT_EQ(e->ops->rwv(e, nullptr, &v, &t), DISKLIBERR_ASYNC);
   EXPECT_EQ(t.bytesRemaining, 0u);
   EXPECT_EQ(buf, std::string(4096, '\0'));
   uint32 frag = 9, alloc = 9;
   EXPECT_EQ(e->ops->fragmentation(e, &frag, &alloc), DISKLIBERR_SUCCESS);
   EXPECT_EQ(frag + alloc, 0u);
   char *line = nullptr;
   e->ops->describeCreate(nullptr, nullptr, &line);
   EXPECT_STREQ(line, "ZERO\n");
   free(line);
   e->ops->close(e);
}

} // namespace
