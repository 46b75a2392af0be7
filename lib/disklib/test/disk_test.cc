// Opening, reading and writing whole disks: flat disks made by qemu-img, chains of links
// over hand-written descriptors, and the request rules of links and handles.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "descriptor.h"
#include "diskLib.h"

namespace {

// Opens whole disks through the public handle calls and compares what they read and write with the
// files underneath. The DiskTest fixture gives each test a scratch directory in which it writes
// text descriptors and flat extent files, or has qemu-img make them, before DiskLib_Open. To
// exercise reads that fall through to a parent, two tests swap the map operation of an open disk's
// top extent for TestMap, which tracks stored sectors in the global set allocated. That set
// outlives a test, so MakeTopSparse empties it, and RestoreFlat puts the flat operations back
// before the handle is closed.
bool
HaveQemu()
{
   // Both tools have to start, since the comparison test makes disks with one and writes into them
   // with the other.
   return system("qemu-img --version >/dev/null 2>&1") == 0 &&
          system("qemu-io --version >/dev/null 2>&1") == 0;
}

// Each test gets its own directory and one Init/Exit pair, so file names and content IDs can
// repeat between tests.
class DiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      char tmpl[] = "/tmp/zvdiskXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
   }
   void TearDown() override
   {
      // Exit comes before the directory is removed, because it closes handles a test left open and
      // those still refer to files in there.
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   std::string P(const std::string &name) { return dir + "/" + name; }
   void Write(const std::string &name, const std::string &text)
   {
      // The temporary stream is closed at the end of this statement, so the text is in the file
      // before the next line of a test opens it.
      std::ofstream(P(name), std::ios::binary) << text;
   }
   std::string Read(const std::string &name)
   {
      // Reads the file afresh each time, so it shows what the library has written by now. A
      // missing file gives an empty string.
      std::ifstream f(P(name), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   int Run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
   void Flat(const std::string &name, size_t sectors, char fill)
   {
      Write(name, std::string(sectors * 512, fill));
   }
   std::string dir;
};

// Builds the text of a descriptor. All disks here without a parent pass 0xffffffff as parentCID.
// The extent lines must end in a newline, because the adapter line is appended straight after
// them, and createType stays monolithicFlat whatever the extents are.
std::string
Descriptor(uint32 cid, uint32 parentCID, const std::string &hint, const std::string &extents)
{
   char head[200];
   snprintf(head, sizeof head, "# Disk DescriptorFile\nversion=1\nCID=%08x\nparentCID=%08x\n"
            "createType=\"monolithicFlat\"\n", cid, parentCID);
   std::string s = head;
   // No hint line at all is written for a disk that names no parent.
   if (!hint.empty()) {
      s += "parentFileNameHint=\"" + hint + "\"\n";
   }
   return s + extents + "ddb.adapterType = \"lsilogic\"\n";
}

// qemu-img makes the disk and qemu-io writes into it; we read that back, write our own
// data across the extent boundary, and qemu-img compares the result with a raw image
// that received the same writes.
TEST_F(DiskTest, FlatDisksMadeByQemu)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img/qemu-io not installed";
   }
   struct Case {
      const char *subformat;
      const char *size;
      uint64 boundary;  // a sector where two extents meet, or just a sector inside
   } cases[] = {
      {"monolithicFlat", "8M", 8192},
      {"twoGbMaxExtentFlat", "2100M", 4194304},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.subformat);
      std::string disk = P(std::string(c.subformat) + ".vmdk");
      std::string raw = P(std::string(c.subformat) + ".raw");
      ASSERT_EQ(Run("qemu-img create -q -f vmdk -o subformat=" + std::string(c.subformat) +
                    " '" + disk + "' " + c.size), 0);
      ASSERT_EQ(Run("qemu-img create -q -f raw '" + raw + "' " + c.size), 0);
      uint64 b = c.boundary * 512;
      // The second write starts 8 sectors before the boundary and is 16 long, so half of it lands
      // on either side.
      std::string qemuWrites = " -c 'write -P 0xab 0 65536' -c 'write -P 0xcd " +
                               std::to_string(b - 4096) + " 8192' ";
      ASSERT_EQ(Run("qemu-io -f vmdk" + qemuWrites + "'" + disk + "'"), 0);
      ASSERT_EQ(Run("qemu-io -f raw" + qemuWrites + "'" + raw + "'"), 0);

      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      uint32 cidBefore = 0;
      ASSERT_EQ(DiskLib_GetCID(h, &cidBefore), DISKLIBERR_SUCCESS);

      std::vector<uint8> buf(16 * 512);
      // A null buffer is refused with INVAL before any data is moved; the handle stays usable for
      // the reads that follow.
      ASSERT_EQ(DiskLib_Read(h, 0, 128, nullptr, nullptr, nullptr),
                DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
      ASSERT_EQ(DiskLib_Read(h, c.boundary - 8, 16, buf.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf, std::vector<uint8>(16 * 512, 0xcd));
      ASSERT_EQ(DiskLib_Read(h, 0, 16, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_EQ(buf, std::vector<uint8>(16 * 512, 0xab));

      // Our writes: one across the boundary, one in the middle of the first extent.
      std::vector<uint8> w(24 * 512, 0x5a);
      // 12 sectors on either side of the boundary, which covers all 16 sectors that held 0xcd.
      ASSERT_EQ(DiskLib_Write(h, c.boundary - 12, 24, w.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Write(h, 1000, 24, w.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      uint32 cidAfter = 0;
      ASSERT_EQ(DiskLib_GetCID(h, &cidAfter), DISKLIBERR_SUCCESS);
      EXPECT_NE(cidAfter, cidBefore);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      // Repeats both of our writes on the raw image in bytes: 24 sectors are 12288, and sector
      // 1000 starts at 512000. The two images can match only if this stays in step with the writes
      // above.
      ASSERT_EQ(Run("qemu-io -f raw -c 'write -P 0x5a " + std::to_string(b - 12 * 512) +
                    " 12288' -c 'write -P 0x5a 512000 12288' '" + raw + "'"), 0);

      // The rewritten descriptor still opens in qemu-img, and the data is the same.
      EXPECT_EQ(Run("qemu-img info '" + disk + "'"), 0);
      // qemu-img compare exits with 0 only when the contents are equal, so this also covers the
      // regions no test read touched.
      EXPECT_EQ(Run("qemu-img compare -f vmdk -F raw '" + disk + "' '" + raw + "'"), 0);
      char cidLine[32];
      snprintf(cidLine, sizeof cidLine, "CID=%08x", cidAfter);
      EXPECT_NE(Read(std::string(c.subformat) + ".vmdk").find(cidLine), std::string::npos);
   }
}

TEST_F(DiskTest, LinkRulesOnRequests)
{
   Flat("a.img", 100, 'a');
   Flat("b.img", 50, 'b');
   // The extents follow one another: sectors 0-99 are a.img, 100-149 the read-only b.img, 150-159
   // no access and 160-179 zeros, for a capacity of 180. The request table below is built on these
   // limits.
   Write("d.vmdk", Descriptor(1, 0xffffffff, "",
                              "RW 100 FLAT \"a.img\" 0\nRDONLY 50 FLAT \"b.img\" 0\n"
                              "NOACCESS 10 ZERO\nRW 20 ZERO\n"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("d.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   std::vector<uint8> buf(180 * 512);

   // A read spanning both flat extents gets each one's share.
   ASSERT_EQ(DiskLib_Read(h, 90, 20, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Sectors 90-99 come from the end of a.img and 100-109 from the start of b.img, in one buffer.
   EXPECT_EQ(std::string((char *)buf.data(), 10 * 512), std::string(10 * 512, 'a'));
   EXPECT_EQ(std::string((char *)buf.data() + 10 * 512, 10 * 512), std::string(10 * 512, 'b'));

   // Reads leave the content ID alone; the first write changes it once.
   uint32 c0, c1, c2;
   DiskLib_GetCID(h, &c0);
   EXPECT_EQ(c0, 1u);
   // The buffer still holds the 'a' bytes read from a.img, so this write changes no data, yet the
   // content ID must change: it follows the fact of writing, not the bytes.
   ASSERT_EQ(DiskLib_Write(h, 0, 1, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_GetCID(h, &c1);
   ASSERT_EQ(DiskLib_Write(h, 1, 1, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_GetCID(h, &c2);
   EXPECT_NE(c1, c0);
   EXPECT_EQ(c2, c1);

   struct Case {
      bool read;
      SectorType start, count;
      // Only the class is compared, so a detail packed above it does not matter.
      uint32 cls;
   } cases[] = {
      {false, 100, 1, DISKLIBERR_PERMISSIONS},   // read-only extent
      {true, 100, 1, DISKLIBERR_SUCCESS},
      {true, 150, 1, DISKLIBERR_PERMISSIONS},    // no-access extent
      {true, 180, 0, DISKLIBERR_SUCCESS},        // nothing to do
      {true, 180, 1, DISKLIBERR_OUTOFRANGE},
      {true, 170, 10, DISKLIBERR_SUCCESS},       // ends exactly at the capacity
      {true, 175, 10, DISKLIBERR_OUTOFRANGE},
      {false, 165, 5, DISKLIBERR_SUCCESS},       // writes to a zero extent are dropped
   };
   for (const Case &c : cases) {
      // Refilled for each row, since a read that succeeds overwrites the pattern.
      memset(buf.data(), 0x77, buf.size());
      DiskLibError err = c.read ? DiskLib_Read(h, c.start, c.count, buf.data(), nullptr, nullptr)
                                : DiskLib_Write(h, c.start, c.count, buf.data(), nullptr,
                                                nullptr);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.cls) << c.start << "+" << c.count;
   }
   // The last row was a write, so the buffer is full of 0x77 and the zeros have to come from this
   // read. It includes sectors 165-169, which that row wrote to.
   ASSERT_EQ(DiskLib_Read(h, 160, 20, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(std::vector<uint8>(buf.begin(), buf.begin() + 20 * 512),
             std::vector<uint8>(20 * 512, 0));
   // The refused write to sector 100 must not have reached the file.
   EXPECT_EQ(Read("b.img"), std::string(50 * 512, 'b'));

   // With completion callbacks every result arrives through the callback.
   struct Got {
      int calls = 0;
      // Starts at a value other than success, so a callback that never ran cannot pass for a good
      // result.
      DiskLibError err = 99;
   } got;
   auto cb = [](void *d, DiskLibError e) {
      ((Got *)d)->calls++;
      ((Got *)d)->err = e;
   };
   // With a callback the call returns ASYNC whatever the outcome. On these flat extents the
   // callback has already run by then, which is why the count is checked without waiting.
   EXPECT_EQ(DiskLib_Read(h, 0, 4, buf.data(), cb, &got), DISKLIBERR_ASYNC);
   EXPECT_EQ(got.calls, 1);
   EXPECT_EQ(got.err, DISKLIBERR_SUCCESS);
   // An empty request still has to complete through the callback, or a caller waiting for it would
   // hang.
   EXPECT_EQ(DiskLib_Read(h, 0, 0, buf.data(), cb, &got), DISKLIBERR_ASYNC);
   EXPECT_EQ(got.calls, 2);
   EXPECT_EQ(DiskLib_Read(h, 0, 4, nullptr, cb, &got), DISKLIBERR_ASYNC);
   EXPECT_EQ(got.err, DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   // 179 + 2 is 181, one sector past the capacity.
   EXPECT_EQ(DiskLib_Write(h, 179, 2, buf.data(), cb, &got), DISKLIBERR_ASYNC);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(got.err), (uint32)DISKLIBERR_OUTOFRANGE);
   // Four requests, four calls: failed and empty requests complete once, just like good ones.
   EXPECT_EQ(got.calls, 4);

   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   DiskLibInfo *info = nullptr;
   // A handle that has been closed is answered with INVAL.
   EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   DiskLib_FreeInfo(nullptr);
}

TEST_F(DiskTest, OpenFlagsAndReadOnlyDisks)
{
   Flat("a.img", 64, 'a');
   Write("d.vmdk", Descriptor(5, 0xffffffff, "", "RW 64 FLAT \"a.img\" 0\n"));
   DiskHandle h = nullptr;
   // The descriptor exists and is valid, so it is the pair of flags that is refused.
   EXPECT_EQ(DiskLib_Open(P("d.vmdk").c_str(), DISKLIB_OPEN_READCACHE | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
             DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Open(P("none.vmdk").c_str(), 0, nullptr, &h)),
             (uint32)DISKLIBERR_FILENOTFOUND);
   // Kept to show that opening read-only, a refused write and closing leave the descriptor
   // unchanged byte for byte, content ID included.
   std::string before = Read("d.vmdk");
   ASSERT_EQ(DiskLib_Open(P("d.vmdk").c_str(), DISKLIB_OPEN_RDONLY, nullptr, &h),
             DISKLIBERR_SUCCESS);
   std::vector<uint8> buf(512, 1);
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Write(h, 0, 1, buf.data(), nullptr, nullptr)),
             (uint32)DISKLIBERR_RDONLY);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Read("d.vmdk"), before);
   EXPECT_EQ(Read("a.img"), std::string(64 * 512, 'a'));

   // Information-only handles do no I/O.
   ASSERT_EQ(DiskLib_Open(P("d.vmdk").c_str(), DISKLIB_OPEN_NOIO, nullptr, &h),
             DISKLIBERR_SUCCESS);
   // The open itself succeeds on such a handle; the refusal comes with the first request.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr)),
             (uint32)DISKLIBERR_NOIO);
   DiskLib_Close(h);
}

// An extent that stores only what was written through it and hands everything else back
// as "not present here", so that the chain has to read it from below, the way grain-based
// extents do. It keeps its data in the flat file underneath.
std::set<SectorType> allocated;
// Global because the extent keeps a pointer to this table for as long as it is swapped in.
DiskExtentInterface testSparseOps;

// Cuts the request into runs of sectors that are all stored or all absent and returns each run to
// the link with its disposition. With 10-17 and 100-103 stored, a read of 0-255 becomes 0-9,
// 10-17, 18-99, 100-103 and 104-255.
DiskLibError
TestMap(DiskExtent *e, DiskLink *link, void *callerData, IOVector *iov, DiskLinkIOToken *token,
        void *hook, uint32 flags)
{
   // The loop ends because IOV_Split takes n sectors off iov each time round; n is at least 1 and
   // at most what is left.
   while (iov->numSectors > 0) {
      bool here = allocated.count(iov->startSector) != 0;
      SectorType n = 1;
      while (n < iov->numSectors && (allocated.count(iov->startSector + n) != 0) == here) {
         n++;
      }
      IOVector *piece = IOV_Split(iov, n, 512);
      // The sectors are marked only after here was worked out, so the first write to an absent run
      // is still returned as not present, and later requests find it stored.
      if (!piece->read) {
         for (SectorType s = 0; s < n; s++) {
            allocated.insert(piece->startSector + s);
         }
      }
      // The piece is handed on with this call and not freed here. The caller data that came with
      // the request is the chain, which the link needs to go on to the parent.
      link->ops->returnIO(link, (DiskChain *)callerData, e, piece, token,
                          here ? DISKLINK_DISPOSITION_HERE : DISKLINK_DISPOSITION_NOT_PRESENT,
                          hook, flags);
   }
   // Only the emptied remainder is released; its sectors have all left as pieces.
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

// Swaps the operations of the first extent of the top link, so it suits disks whose top link has a
// single extent. The disk must be open, and RestoreFlat has to follow before it is closed.
void
MakeTopSparse(DiskHandle h)
{
   DiskChain *chain = nullptr;
   ASSERT_EQ(DiskLib_GetChain(h, &chain), DISKLIBERR_SUCCESS);
   // The whole flat table is copied first, so everything except map still works on the flat file.
   testSparseOps = flatExtentInterface;
   testSparseOps.map = TestMap;
   chain->top->link->extents->extent->ops = &testSparseOps;
   allocated.clear();
}

void
RestoreFlat(DiskHandle h)
{
   DiskChain *chain = nullptr;
   DiskLib_GetChain(h, &chain);
   chain->top->link->extents->extent->ops = &flatExtentInterface;
}

TEST_F(DiskTest, ChildOverBase)
{
   // Parent and child sit in separate directories, so the hint ../base/base.vmdk is found only if
   // it is taken relative to the child's descriptor.
   ASSERT_EQ(mkdir(P("base").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(P("child").c_str(), 0700), 0);
   Flat("base/base.img", 256, 'B');
   Write("base/base.vmdk", Descriptor(0x1234, 0xffffffff, "", "RW 256 FLAT \"base.img\" 0\n"));
   // A filler found in neither the base nor the writes: if 0xee turns up in a read, an unwritten
   // child sector was taken for stored data.
   Flat("child/child.img", 256, '\xee');
   Write("child/child.vmdk",
         Descriptor(0x99, 0x1234, "../base/base.vmdk", "RW 256 FLAT \"child.img\" 0\n"));

   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("child/child.vmdk").c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr,
                          &h),
             DISKLIBERR_SUCCESS);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->numLinks, 2u);
   // For a chain the content ID is that of the top link, but the parent's ID is that of the bottom
   // one, here a base without a parent.
   EXPECT_EQ(info->parentCID, 0xffffffffu);
   EXPECT_EQ(info->cid, 0x99u);
   EXPECT_EQ(info->capacity, 256u);
   DiskLib_FreeInfo(info);

   MakeTopSparse(h);
   std::vector<uint8> buf(256 * 512);
   // Nothing of the child is stored yet: everything comes from the base.
   ASSERT_EQ(DiskLib_Read(h, 0, 256, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_EQ(buf, std::vector<uint8>(256 * 512, 'B'));
   std::vector<uint8> w(8 * 512, 'C');
   ASSERT_EQ(DiskLib_Write(h, 10, 8, w.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Zeros written over an absent region of a child must mask the parent.
   std::vector<uint8> z(4 * 512, 0);
   // Dropping these zeros would let the base's 'B' show through at sectors 100-103.
   ASSERT_EQ(DiskLib_Write(h, 100, 4, z.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Read(h, 0, 256, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   for (SectorType s = 0; s < 256; s++) {
      // Sectors 10-17 hold the data write, 100-103 the zeros, the rest comes from the base. The
      // first byte stands for its sector.
      uint8 want = s >= 10 && s < 18 ? 'C' : s >= 100 && s < 104 ? 0 : 'B';
      ASSERT_EQ(buf[s * 512], want) << s;
   }
   EXPECT_EQ(Read("base/base.img"), std::string(256 * 512, 'B'));
   RestoreFlat(h);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   // Without following parents: one link, a partial chain.
   ASSERT_EQ(DiskLib_Open(P("child/child.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->numLinks, 1u);
   // The child is now the bottom link too, so its own parent ID is reported where the full chain
   // gave 0xffffffff.
   EXPECT_EQ(info->parentCID, 0x1234u);
   DiskLib_FreeInfo(info);
   DiskChain *chain = nullptr;
   DiskLib_GetChain(h, &chain);
   char *v = nullptr;
   // The child has no entry foo, and with the parent not open that is reported as a partial chain,
   // not as a missing value. The key deletable is missing as well but gives success with a null
   // value, while adapterType is found in the child and returned as a copy to free.
   EXPECT_EQ(chain->ops->dbGet(chain, "foo", &v, TRUE), DISKLIB_MAKE_ERROR(DISKLIBERR_PARTIALCHAIN));
   EXPECT_EQ(chain->ops->dbGet(chain, "deletable", &v, TRUE), DISKLIBERR_SUCCESS);
   EXPECT_EQ(v, nullptr);
   EXPECT_EQ(chain->ops->dbGet(chain, "adapterType", &v, TRUE), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(v, "lsilogic");
   free(v);

   // Attaching the base by hand gives the same chain; a base that does not match fails
   // and leaves both handles open.
   DiskHandle base = nullptr;
   ASSERT_EQ(DiskLib_Open(P("base/base.vmdk").c_str(), DISKLIB_OPEN_RDONLY, nullptr, &base),
             DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Attach(base, h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->numLinks, 2u);
   DiskLib_FreeInfo(info);
   // After a successful attach the base belongs to the child's chain: its old handle is no longer
   // valid, and closing h closes both links.
   EXPECT_EQ(DiskLib_Close(base), DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL));
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   Flat("other.img", 256, 'O');
   Write("other.vmdk", Descriptor(0x4321, 0xffffffff, "", "RW 256 FLAT \"other.img\" 0\n"));
   ASSERT_EQ(DiskLib_Open(P("child/child.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Open(P("other.vmdk").c_str(), DISKLIB_OPEN_RDONLY, nullptr, &base),
             DISKLIBERR_SUCCESS);
   // The child expects parent 0x1234 and this disk is 0x4321. As the attach failed, both handles
   // remain the caller's to close.
   EXPECT_EQ(DiskLib_Attach(base, h), DISKLIB_MAKE_ERROR(DISKLIBERR_CID_MISMATCH));
   EXPECT_EQ(DiskLib_Close(base), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(DiskTest, ZeroWritesOverAbsentDataOfABaseDiskWriteNothing)
{
   Flat("base.img", 64, '\xee');
   Write("base.vmdk", Descriptor(7, 0xffffffff, "", "RW 64 FLAT \"base.img\" 0\n"));
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("base.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   MakeTopSparse(h);
   std::vector<uint8> buf(64 * 512, 0);
   // With no parent below there is nothing to mask, so zeros over absent sectors need not be
   // stored; in ChildOverBase the same write had to be.
   ASSERT_EQ(DiskLib_Write(h, 0, 64, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // (The stand-in extent counts any write it saw as stored; a grain-based one would not.)
   allocated.clear();
   // Non-zero filler, so the zeros compared below must come from the read.
   memset(buf.data(), 1, buf.size());
   ASSERT_EQ(DiskLib_Read(h, 0, 64, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   RestoreFlat(h);
   DiskLib_Close(h);
   EXPECT_EQ(buf, std::vector<uint8>(64 * 512, 0));
   // The file still holds its filler, which shows that the zero write never reached it and that
   // the zeros read were supplied for absent sectors.
   EXPECT_EQ(Read("base.img"), std::string(64 * 512, '\xee'));
}

TEST_F(DiskTest, BrokenChainsAreRefusedAndLeaveNothingOpen)
{
   Flat("base.img", 32, 'B');
   Write("base.vmdk", Descriptor(0x1234, 0xffffffff, "", "RW 32 FLAT \"base.img\" 0\n"));
   Flat("c.img", 32, 'C');
   // In the first row the child expects parent 0x5555 while the base is 0x1234. In the last the
   // IDs agree but 16 sectors stand over 32, which is reported as a mismatch too. A parent that
   // cannot be found gives OPENPARENT, so callers can tell it from a missing child.
   struct Case {
      const char *what;
      std::string text;
      uint32 cls;
   } cases[] = {
      {"parent modified", Descriptor(1, 0x5555, "base.vmdk", "RW 32 FLAT \"c.img\" 0\n"),
       DISKLIBERR_CID_MISMATCH},
      {"self parent", Descriptor(1, 0x1234, "c.vmdk", "RW 32 FLAT \"c.img\" 0\n"),
       DISKLIBERR_INVALIDDISK},
      {"missing parent", Descriptor(1, 0x1234, "gone.vmdk", "RW 32 FLAT \"c.img\" 0\n"),
       DISKLIBERR_OPENPARENT},
      {"other capacity", Descriptor(1, 0x1234, "base.vmdk", "RW 16 FLAT \"c.img\" 0\n"),
       DISKLIBERR_CID_MISMATCH},
   };
   for (const Case &c : cases) {
      Write("c.vmdk", c.text);
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(P("c.vmdk").c_str(), DISKLIB_OPEN_FOLLOW_PARENT, nullptr,
                                      &h);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.cls) << c.what;
      EXPECT_EQ(access(P("c.vmdk.lck").c_str(), F_OK), -1) << c.what;
      EXPECT_EQ(access(P("base.vmdk.lck").c_str(), F_OK), -1) << c.what;
   }
   // A base disk on top of a base disk.
   Write("c.vmdk", Descriptor(1, 0xffffffff, "base.vmdk", "RW 32 FLAT \"c.img\" 0\n"));
   DiskHandle h = nullptr, b = nullptr;
   ASSERT_EQ(DiskLib_Open(P("c.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Open(P("base.vmdk").c_str(), 0, nullptr, &b), DISKLIBERR_SUCCESS);
   // The hint names base.vmdk, but a parentCID of 0xffffffff says the disk has no parent, and the
   // ID decides.
   EXPECT_EQ(DiskLib_Attach(b, h), DISKLIB_MAKE_ERROR(DISKLIBERR_CID_MISMATCH));
   DiskLib_Close(b);
   DiskLib_Close(h);
}

TEST_F(DiskTest, SetInfoAndReparentRewriteTheDescriptor)
{
   Flat("a.img", 32, 'a');
   Write("d.vmdk", Descriptor(5, 0xffffffff, "", "RW 32 FLAT \"a.img\" 0\n"));
   // No p.vmdk exists in the directory, so the call succeeds without the new parent being there.
   // The path is given in full but stored as a bare name, since both files share a directory.
   ASSERT_EQ(DiskLib_Reparent(P("d.vmdk").c_str(), P("p.vmdk").c_str(), nullptr),
             DISKLIBERR_SUCCESS);
   EXPECT_NE(Read("d.vmdk").find("parentFileNameHint=\"p.vmdk\""), std::string::npos)
      << Read("d.vmdk");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("d.vmdk").c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   // The structure is fetched, changed and handed back whole, so fields that should stay as they
   // are keep the values just read.
   info->cid = 0xabcdef01;
   info->createType = CREATETYPE_TWOGBMAX_FLAT;
   ASSERT_EQ(DiskLib_SetInfo(h, info), DISKLIBERR_SUCCESS);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   std::string text = Read("d.vmdk");
   EXPECT_NE(text.find("CID=abcdef01"), std::string::npos) << text;
   EXPECT_NE(text.find("createType=\"twoGbMaxExtentFlat\""), std::string::npos);
   // Rewriting the descriptor must carry the extent lines over, or the disk would lose its data.
   EXPECT_NE(text.find("RW 32 FLAT \"a.img\" 0"), std::string::npos);
}

TEST_F(DiskTest, ExitClosesWhatIsStillOpen)
{
   Flat("a.img", 32, 'a');
   Write("d.vmdk", Descriptor(5, 0xffffffff, "", "RW 32 FLAT \"a.img\" 0\n"));
   // The fixture has already called Init once, so the count is 2 here and it takes both Exits
   // below to reach zero.
   ASSERT_TRUE(DiskLib_Init());
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(P("d.vmdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h),
             DISKLIBERR_SUCCESS);
   // The lock exists while the disk is open, so its absence after the Exits shows that the handle
   // really was closed.
   EXPECT_EQ(access(P("d.vmdk.lck").c_str(), F_OK), 0);
   std::vector<uint8> buf(512);
   ASSERT_EQ(DiskLib_Read(h, 0, 1, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Exit();
   DiskLib_Exit();
   EXPECT_EQ(access(P("d.vmdk.lck").c_str(), F_OK), -1);
   // Gives TearDown an Init to balance its Exit. The old handle h was closed by the library and
   // must not be used any more.
   ASSERT_TRUE(DiskLib_Init());
}

} // namespace
