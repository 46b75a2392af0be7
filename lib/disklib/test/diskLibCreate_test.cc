// Creating, listing and deleting disks: flat disks of each layout checked by qemu-img,
// the naming and splitting of extents, requests refused before any file exists, failed
// creations that clean up, the "deletable" mark, and growing a link by more extents.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskLibDB.h"
#include "diskLibCreateInt.h"
#include "diskTestUtil.h"

namespace {

// Fixture for all the tests below. It builds on the shared library fixture, whose helpers give
// paths in the test directory, default create requests, the list of files present and a way to run
// qemu-img.
class CreateTest : public disktest::LibFixture {
protected:
   // The base teardown has to run first, because the flag is checked only after it. A failed check
   // here fails the test even when its body passed.
   void TearDown() override
   {
      LibFixture::TearDown();
      ASSERT_TRUE(removed);
   }
   // Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, not
   // an error, so a missing descriptor shows up as a failed text search in the caller.
   std::string Read(const std::string &name)
   {
      std::ifstream f(P(name), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   static bool HaveQemu() { return disktest::HaveQemuImg(); }
};

// What Collect gathers: three parallel vectors, in which entry i of each comes from the same
// callback call.
struct Enumerated {
   std::vector<std::string> names;
   std::vector<uint32> counts, indexes;
};

// Enumeration callback; data must point to an Enumerated. The name is copied into a std::string,
// so nothing here depends on how long fileName stays valid.
void
Collect(void *data, const char *fileName, uint32 count, uint32 index)
{
   Enumerated *e = (Enumerated *)data;
   e->names.push_back(fileName);
   e->counts.push_back(count);
   e->indexes.push_back(index);
}

// Progress callback; data must point to a pair of uint64. Each call overwrites the pair, so after
// the operation it holds only the last report, or its starting value if no report came.
Bool
CountProgress(void *data, uint64 done, uint64 total)
{
   auto *last = (std::pair<uint64, uint64> *)data;
   *last = {done, total};
   return TRUE;
}

// Each flat layout opens in qemu-img with the capacity we asked for, its extents carry
// the layout's names and sizes, the listing reports them in order, and unlinking removes
// every file it made.
TEST_F(CreateTest, FlatLayoutsOpenInQemuAndUnlinkCleanly)
{
   // The split size counts sectors. The third case asks for 2048 * 2 + 1 = 4097 sectors, which
   // split into 2048, 2048 and 1, so its last file is just 512 bytes long.
   diskLibMiscOptions.flatSplitSize = 2048;  // a small split size keeps the files small
   // Capacity is in sectors, while the extent sizes are in bytes at 512 per sector. The extents
   // are listed in the order the enumeration must report them.
   struct Case {
      DiskLibCreateType type;
      uint32 allocType;
      SectorType capacity;
      std::vector<std::pair<std::string, uint64>> extents;  // name, size in bytes
   } cases[] = {
      {CREATETYPE_MONOLITHIC_FLAT, FLAT_ZERO_PRE_ALLOCATE, 4096, {{"d-flat.vmdk", 4096 * 512}}},
      {CREATETYPE_MONOLITHIC_FLAT, FLAT_ON_DEMAND_ALLOCATE, 4096, {{"d-flat.vmdk", 4096 * 512}}},
      {CREATETYPE_TWOGBMAX_FLAT, 1, 2048 * 2 + 1,
       {{"d-f001.vmdk", 2048 * 512}, {"d-f002.vmdk", 2048 * 512}, {"d-f003.vmdk", 512}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      DiskLibCreateParams p = Params(c.type, "d.vmdk", c.capacity);
      // The same allocType column serves both layouts: the monolithic one takes it as it is, the
      // split one only as zero or non-zero.
      if (c.type == CREATETYPE_MONOLITHIC_FLAT) {
         p.u.flat.allocType = c.allocType;
      } else {
         p.u.split.allocate = c.allocType != 0;
      }
      // Starting from zero makes a creation that never reports progress fail the check below,
      // since the capacity is not zero. Both numbers of the final report are expected in sectors.
      std::pair<uint64, uint64> last{0, 0};
      ASSERT_EQ(DiskLib_Create(&p, CountProgress, &last), DISKLIBERR_SUCCESS);
      if (c.allocType == FLAT_ZERO_PRE_ALLOCATE) {  // only zero-filling reports progress
         EXPECT_EQ(last.first, c.capacity);
         EXPECT_EQ(last.second, c.capacity);
      }
      for (auto &[name, bytes] : c.extents) {
         // st_size is the length of the file, not the space it occupies, so the on-demand extent
         // must show its full size as well.
         struct stat st;
         ASSERT_EQ(stat(P(name).c_str(), &st), 0) << name;
         EXPECT_EQ((uint64)st.st_size, bytes) << name;
      }
      std::string text = Read("d.vmdk");
      EXPECT_NE(text.find("CID="), std::string::npos) << text;
      EXPECT_NE(text.find("ddb.adapterType = \"lsilogic\""), std::string::npos) << text;
      EXPECT_NE(text.find("ddb.uuid = \"60 00 c2 9"), std::string::npos) << text;
      // Comparing two truth values checks both directions: the thin mark must be present for the
      // on-demand monolithic disk and absent from the other cases.
      EXPECT_EQ(text.find("ddb.thinProvisioned") != std::string::npos,
                c.type == CREATETYPE_MONOLITHIC_FLAT && c.allocType == 1) << text;

      // Only this block needs qemu-img; without the tool the rest of the case still runs. For 4096
      // sectors the text looked for is "(2097152 bytes)".
      if (HaveQemu()) {
         std::string info = Qemu("info '" + P("d.vmdk") + "'");
         EXPECT_EQ(rc, 0) << info;
         EXPECT_NE(info.find("(" + std::to_string(c.capacity * 512) + " bytes)"),
                   std::string::npos) << info;
      }

      Enumerated e;
      ASSERT_EQ(DiskLib_EnumerateFiles(P("d.vmdk").c_str(), nullptr, Collect, &e),
                DISKLIBERR_SUCCESS);
      // The sizes must match exactly, so the listing may hold extent files only and not the
      // descriptor d.vmdk. Each call carries the total count and a zero-based index: 3 with 0, 1
      // and 2 for the split disk.
      ASSERT_EQ(e.names.size(), c.extents.size());
      for (size_t i = 0; i < e.names.size(); i++) {
         EXPECT_EQ(e.names[i], P(c.extents[i].first));
         EXPECT_EQ(e.counts[i], c.extents.size());
         EXPECT_EQ(e.indexes[i], i);
      }

      // The next case creates d.vmdk again, so the directory has to be empty before the loop goes
      // on.
      ASSERT_EQ(DiskLib_Unlink(P("d.vmdk").c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(Files().empty());
   }
}

TEST_F(CreateTest, ExtentNames)
{
   // The index is zero-based but the name counts from one in three digits, so index 1 with tag "f"
   // gives "-f002". A negative index leaves the number out. The "/a.b/disk" row shows that a dot
   // in a directory name is not taken for an extension.
   struct Case {
      const char *disk;
      int index;
      const char *tag;
      const char *want;
   } cases[] = {
      {"/a/disk.vmdk", 0, "s", "/a/disk-s001.vmdk"},
      {"/a/disk", 0, "s", "/a/disk-s001"},
      {"/a.b/disk", 1, "f", "/a.b/disk-f002"},
      {"disk.vmdk", -1, "flat", "disk-flat.vmdk"},
      {"disk.vmdk", -1, "pt", "disk-pt.vmdk"},
   };
   for (const Case &c : cases) {
      // The name comes back in allocated memory that the caller must free.
      char *n = DiskLibExtentName(c.disk, c.index, c.tag);
      EXPECT_STREQ(n, c.want);
      free(n);
   }
   // Legacy names differ: the first extent uses the disk's own name, and later ones get a
   // two-digit number counted from one. With ".dsk.REDO" the number goes before both suffixes.
   struct Legacy {
      const char *disk;
      uint32 index;
      const char *want;
   } legacy[] = {
      {"disk.dsk", 0, "disk.dsk"},
      {"disk.dsk", 1, "disk-02.dsk"},
      {"disk.dsk.REDO", 1, "disk-02.dsk.REDO"},
   };
   for (const Legacy &c : legacy) {
      char *n = DiskLibLegacyExtentName(c.disk, c.index);
      EXPECT_STREQ(n, c.want);
      free(n);
   }
   char *g = DiskLinkGenFileName("/x/disk.vmdk");
   EXPECT_STREQ(g, "/x/disk-gen.vmdk");
   free(g);
}

// Requests that are refused leave the directory as it was.
TEST_F(CreateTest, RefusedRequestsMakeNoFiles)
{
   // The rows cover unknown or uncreatable types, a bad adapter, bad change tracking values and
   // bad capacities. The large one is a sector past 268435456, which is 128 GiB at 512 bytes per
   // sector.
   struct Case {
      DiskLibCreateType type;
      uint32 adapter;
      uint32 ctk;
      SectorType capacity;
      uint32 wantClass;
   } cases[] = {
      {0, ADAPTER_LSILOGIC, 0, 2048, DISKLIBERR_INVAL},
      {24, ADAPTER_LSILOGIC, 0, 2048, DISKLIBERR_INVAL},
      {CREATETYPE_LEGACY_PLAIN, ADAPTER_LSILOGIC, 0, 2048, DISKLIBERR_INVAL},
      {CREATETYPE_MONOLITHIC_FLAT, 5, 0, 2048, DISKLIBERR_INVAL},
      {CREATETYPE_MONOLITHIC_FLAT, ADAPTER_LSILOGIC, 3, 2048, DISKLIBERR_INVAL},
      {CREATETYPE_GRELT_RAW, ADAPTER_LSILOGIC, 2, 2048, DISKLIBERR_INVAL},
      {CREATETYPE_MONOLITHIC_FLAT, ADAPTER_LSILOGIC, 0, 0, DISKLIBERR_INVAL},
      {CREATETYPE_LEGACY_SPARSE, ADAPTER_IDE, 0, 268435456ull + 1, DISKLIBERR_INVAL},
      {CREATETYPE_LEGACY_SPARSE, ADAPTER_LSILOGIC, 0, 1000, DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.type << "/" << c.adapter << "/" << c.capacity);
      DiskLibCreateParams p = Params(c.type, "r.vmdk", c.capacity);
      p.adapterType = c.adapter;
      p.changeTracking = c.ctk;
      // Only the error class is compared, so any further detail carried in the error code does not
      // matter.
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)), c.wantClass);
      EXPECT_TRUE(Files().empty());
   }
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(nullptr, nullptr, nullptr)), DISKLIBERR_INVAL);
}

// An existing extent file stops the creation before anything is written; it keeps its
// contents and no descriptor appears.
TEST_F(CreateTest, ExistingExtentFileIsLeftAlone)
{
   // The temporary stream is destroyed at the end of this statement, so the text is flushed and
   // the file closed before the creation starts.
   std::ofstream(P("e-flat.vmdk")) << "keep";
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_FLAT, "e.vmdk", 2048);
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(err), DISKLIBERR_FILEEXISTS);  // FileIO "exists"
   EXPECT_EQ(Read("e-flat.vmdk"), "keep");
   EXPECT_EQ(Files(), std::vector<std::string>{"e-flat.vmdk"});
}

// A custom disk whose third extent cannot be made leaves none of its files.
TEST_F(CreateTest, FailureAtThirdExtentRemovesTheOthers)
{
   // Nothing makes the directory "missing", so the third file cannot be created. The strings must
   // outlive the create call, because the extent parameters point straight into their buffers.
   std::string names[3] = {P("c1.bin"), P("c2.bin"), P("missing/c3.bin")};
   DiskLibExtentCreateParam ext[3];
   memset(ext, 0, sizeof ext);
   for (int i = 0; i < 3; i++) {
      ext[i].backingFile = const_cast<char *>(names[i].c_str());
      ext[i].perm = EXTENT_ACCESS_RW;
      ext[i].length = 64;
      ext[i].type = EXTENT_FLAT;
      ext[i].u.flat.create = TRUE;
   }
   // A custom request passes the number of extents where other types pass a capacity, and each
   // extent brings its own length; hence the 0 here, replaced on the next line.
   DiskLibCreateParams p = Params(CREATETYPE_CUSTOM, "c.vmdk", 0);
   p.size.numExtents = 3;
   p.u.custom.extents = ext;
   EXPECT_TRUE(DiskLib_IsFailure(DiskLib_Create(&p, nullptr, nullptr)));
   EXPECT_TRUE(Files().empty());
}

TEST_F(CreateTest, NotEnoughSpaceIsRefusedBeforeWriting)
{
   diskLibMiscOptions.freeSpaceReserve = 1ull << 50;  // more than any file system has
   // The disk itself is only 2048 sectors, 1 MiB, so it is the reserve that makes the request
   // fail.
   DiskLibCreateParams p = Params(CREATETYPE_TWOGBMAX_FLAT, "n.vmdk", 2048);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Create(&p, nullptr, nullptr)), DISKLIBERR_NOSPACE);
   EXPECT_TRUE(Files().empty());
}

// Calls the validator directly on a hand-built request, so no disk is created. Each row breaks one
// rule in an otherwise valid pair of extents.
TEST_F(CreateTest, CustomExtentValidation)
{
   std::string a = P("a"), b = P("b");
   DiskLibExtentCreateParam ext[2];
   // Rebuilds both extents from zero, so a change made by one row cannot carry over into the next.
   auto reset = [&]() {
      memset(ext, 0, sizeof ext);
      ext[0].backingFile = const_cast<char *>(a.c_str());
      ext[1].backingFile = const_cast<char *>(b.c_str());
      for (auto &e : ext) {
         e.perm = EXTENT_ACCESS_RW;
         e.length = 10;
         e.type = EXTENT_FLAT;
         e.u.flat.create = TRUE;
      }
   };
   // The request keeps a pointer to ext, so the edits made by reset and by each row reach the
   // validator without touching req again.
   DiskLinkCreateParams req;
   memset(&req, 0, sizeof req);
   std::string d = P("x.vmdk");
   req.descriptorFileName = const_cast<char *>(d.c_str());
   req.numExtents = 2;
   req.extents = ext;
   struct Case {
      const char *what;
      std::function<void()> change;
      uint32 want;
   } cases[] = {
      {"good", [] {}, DISKLIBERR_SUCCESS},
      {"no name", [&] { ext[1].backingFile = nullptr; }, DISKLIBERR_INVAL},
      {"bad access", [&] { ext[0].perm = 4; }, DISKLIBERR_INVAL},
      {"zero length", [&] { ext[1].length = 0; }, DISKLIBERR_INVAL},
      {"legacy after current",
       [&] {
          // The first extent is still a current flat one, so this makes a mixed disk in which a
          // legacy sparse extent follows it.
          ext[1].type = EXTENT_SPARSE;
          ext[1].u.sparse.sparseLegacyType = 2;
       },
       DISKLIBERR_INVAL},
      {"embedded descriptor in a second extent",
       [&] {
          // A descriptor embedded in an extent belongs in the first one; here only the second
          // claims to have it.
          ext[1].type = EXTENT_SPARSE;
          ext[1].u.sparse.sparseLegacyType = 1;
          ext[1].u.sparse.embeddedDescSize = 20;
       },
       DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      reset();
      c.change();
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLinkValidateCustomExtents(&req)), c.want) << c.what;
   }
   req.numExtents = 0;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLinkValidateCustomExtents(&req)), DISKLIBERR_INVAL);
   // Without a descriptor file the first extent must hold one: a flat extent cannot.
   reset();
   req.numExtents = 1;
   req.descriptorFileName = nullptr;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLinkValidateCustomExtents(&req)), DISKLIBERR_INVAL);
}

// "deletable" false (any case) or an unknown value refuses the unlink and removes
// nothing; "true" lets it go.
TEST_F(CreateTest, UnlinkHonoursDeletable)
{
   struct Case {
      const char *value;
      uint32 want;
   } cases[] = {
      {"FALSE", DISKLIBERR_MARKEDASNODELETE},
      {"maybe", DISKLIBERR_INVALIDDISK},
      {"true", DISKLIBERR_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value);
      DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_FLAT, "u.vmdk", 2048);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      // The unlink below gets only a path, so the mark has to be stored with the disk by the time
      // this handle is closed.
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(P("u.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_DBSet(h, "deletable", c.value), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Unlink(P("u.vmdk").c_str(), nullptr)), c.want);
      if (c.want == DISKLIBERR_SUCCESS) {
         EXPECT_TRUE(Files().empty());
      } else {
         // The two files are the descriptor and its flat extent. They are removed directly since
         // the library refuses to, and a leftover extent would stop the next row's creation.
         EXPECT_EQ(Files().size(), 2u);
         unlink(P("u.vmdk").c_str());
         unlink(P("u-flat.vmdk").c_str());
      }
   }
}

// Unlinking never follows a symbolic link: the link goes, its target stays.
TEST_F(CreateTest, UnlinkRemovesSymlinkNotTarget)
{
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_FLAT, "s.vmdk", 2048);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   // The extent's data moves to another name and a link takes its place, so the descriptor still
   // names s-flat.vmdk but now reaches the data through the link.
   ASSERT_EQ(rename(P("s-flat.vmdk").c_str(), P("target.bin").c_str()), 0);
   ASSERT_EQ(symlink(P("target.bin").c_str(), P("s-flat.vmdk").c_str()), 0);
   ASSERT_EQ(DiskLib_Unlink(P("s.vmdk").c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Files(), std::vector<std::string>{"target.bin"});
}

// Growing an open two-extent link by two more extents rewrites its descriptor with four
// extent lines and leaves no temporary descriptor behind.
TEST_F(CreateTest, AddExtentsRewritesDescriptorByRename)
{
   // With 1024 sectors per extent the 2048-sector disk starts as g-f001.vmdk and g-f002.vmdk, and
   // the names added below continue that numbering.
   diskLibMiscOptions.flatSplitSize = 1024;
   DiskLibCreateParams p = Params(CREATETYPE_TWOGBMAX_FLAT, "g.vmdk", 2048);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("g.vmdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h),
             DISKLIBERR_SUCCESS);
   DiskChain *chain = nullptr;
   ASSERT_EQ(DiskLib_GetChain(h, &chain), DISKLIBERR_SUCCESS);
   std::string n3 = P("g-f003.vmdk"), n4 = P("g-f004.vmdk");
   DiskLibExtentCreateParam ext[2];
   memset(ext, 0, sizeof ext);
   ext[0].backingFile = const_cast<char *>(n3.c_str());
   ext[1].backingFile = const_cast<char *>(n4.c_str());
   for (auto &e : ext) {
      e.perm = EXTENT_ACCESS_RW;
      e.length = 1024;
      e.type = EXTENT_FLAT;
      e.u.flat.create = TRUE;
   }
   ASSERT_EQ(chain->ops->addExtents(chain, ext, 2, CREATETYPE_TWOGBMAX_FLAT, FALSE, nullptr,
                                    nullptr), DISKLIBERR_SUCCESS);
   // The descriptor is read only after the handle is closed, so the text checked is what the disk
   // is left with.
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   std::string text = Read("g.vmdk");
   // Counts the extent lines by their common start. Old and new extents are all 1024 sectors long,
   // so the two original lines and the two added ones match the same text.
   size_t lines = 0;
   for (size_t at = text.find("RW 1024 FLAT"); at != std::string::npos;
        at = text.find("RW 1024 FLAT", at + 1)) {
      lines++;
   }
   EXPECT_EQ(lines, 4u) << text;
   EXPECT_NE(text.find("\"g-f004.vmdk\""), std::string::npos) << text;
   for (const std::string &f : Files()) {
      EXPECT_EQ(f.find("tmp"), std::string::npos) << f;
   }
   // The grown disk opens again with the new capacity.
   ASSERT_EQ(DiskLib_Open(P("g.vmdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h),
             DISKLIBERR_SUCCESS);
   // Four extents of 1024 sectors make 4096. The info block belongs to the caller and goes back
   // through DiskLib_FreeInfo.
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->capacity, 4096u);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
}

TEST_F(CreateTest, DatabaseAccessors)
{
   DiskLibCreateParams p = Params(CREATETYPE_MONOLITHIC_FLAT, "b.vmdk", 2048);
   // Differs from the lsilogic adapter that Params sets, so the value read back must come from the
   // stored disk and not from a default.
   p.adapterType = ADAPTER_BUSLOGIC;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("b.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   uint32 adapter = 0;
   EXPECT_EQ(DiskLib_GetAdapterType(h, &adapter), DISKLIBERR_SUCCESS);
   EXPECT_EQ(adapter, (uint32)ADAPTER_BUSLOGIC);
   // Starts as a junk non-null pointer, so the null seen afterwards proves that the lookup wrote
   // it. A key that is absent counts as success with a null value; only a null key is an error.
   char *v = reinterpret_cast<char *>(1);
   EXPECT_EQ(DiskLib_DBGet(h, "noSuchKey", &v), DISKLIBERR_SUCCESS);
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_DBGet(h, nullptr, &v)), DISKLIBERR_INVAL);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_SetIOMode(h, 4)), DISKLIBERR_INVAL);
   // The result is a truth value despite its error type, so it is compared with FALSE and not with
   // a success code.
   EXPECT_EQ(DiskLibIsThinProvisioned(h), (DiskLibError)FALSE);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   // A UUID without the disk-identifier prefix is refused; without text and without
   // replace the old UUID stays.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_SetUUID(
                P("b.vmdk").c_str(), "60 00 c2 89 00 00 00 00-00 00 00 00 00 00 00 00", TRUE)),
             DISKLIBERR_INVAL);
   // Taken after the refused call, so the comparison covers only the next one. The 60 characters
   // span the whole entry: 12 for the key, equals sign and opening quote, 47 for the UUID and one
   // for the closing quote.
   std::string before = Read("b.vmdk");
   EXPECT_EQ(DiskLib_SetUUID(P("b.vmdk").c_str(), nullptr, FALSE), DISKLIBERR_SUCCESS);
   size_t at = before.find("ddb.uuid");
   EXPECT_EQ(Read("b.vmdk").substr(Read("b.vmdk").find("ddb.uuid"), 60),
             before.substr(at, 60));
   // Sixteen bytes as two hex digits each plus 15 separators make 47 characters. The prefix fixes
   // three bytes and the first digit of the fourth; the UUID refused above has 89 there, so it
   // differs at the tenth character.
   char *u = DiskLibGenerateUUID();
   EXPECT_EQ(strlen(u), 47u);
   EXPECT_EQ(std::string(u, 10), "60 00 c2 9");
   free(u);
}

}  // namespace

namespace {

// Sparse layouts open in qemu-img with the asked-for capacity and check clean.
TEST_F(CreateTest, SparseLayoutsCheckCleanInQemu)
{
   // Unlike the flat test, this one is built around qemu-img's verdict, so it is skipped as a
   // whole without the tool.
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   // The 4096 * 2 + 2048 sectors below therefore split into extents of 4096, 4096 and 2048, three
   // files plus the descriptor.
   diskLibMiscOptions.sparseSplitSize = 4096;
   struct Case {
      DiskLibCreateType type;
      SectorType capacity;
      std::vector<std::string> files;
   } cases[] = {
      {CREATETYPE_TWOGBMAX_SPARSE, 4096 * 2 + 2048, {"s-s001.vmdk", "s-s002.vmdk", "s-s003.vmdk",
                                                     "s.vmdk"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      DiskLibCreateParams p = Params(c.type, "s.vmdk", c.capacity);
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<std::string> files = Files();
      // Sorting makes the comparison independent of directory order. The expected list is already
      // sorted: '-' comes before '.', so s.vmdk is last.
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files);
      std::string info = Qemu("info '" + P("s.vmdk") + "'");
      EXPECT_NE(info.find("(" + std::to_string(c.capacity * 512) + " bytes)"),
                std::string::npos) << info;
      std::string check = Qemu("check '" + P("s.vmdk") + "'");
      // rc belongs to the latest qemu-img run, here the check, so it has to be read before another
      // command is started.
      EXPECT_EQ(rc, 0) << check;
      ASSERT_EQ(DiskLib_Unlink(P("s.vmdk").c_str(), nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(Files().empty());
   }
}

}  // namespace
