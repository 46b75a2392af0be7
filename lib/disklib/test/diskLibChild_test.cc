// Child disks on open parents: qemu-img reads the new child as a delta over its parent,
// writes through the chain land in the child only, the parent hint and content IDs link
// the two, and refused requests make no file.
#include "chain.h"
#include "cloneTestUtil.h"
#include "diskLibInt.h"

namespace {

using clonetest::DiskFixture;
using clonetest::HaveQemu;

// Makes parent disks with qemu-img in the fixture's directory, opens them through the library and
// passes the handle to DiskLib_CreateChild. The outcome is then judged from the files: descriptor
// text, directory listing, checksums and what qemu-img reads. The parent handle is closed before a
// new child is opened by its path, so the child has to be tied to its parent by what was stored on
// disk. The tests skip when qemu-img is missing.
class ChildTest : public DiskFixture {};

std::string
ReadDescriptorKey(const std::string &text, const std::string &key)
{
   // The newline in front keeps "CID" from matching inside "parentCID"; it also means a key on the
   // very first line of the text is not found.
   size_t at = text.find("\n" + key + "=");
   if (at == std::string::npos) {
      return "";
   }
   // Skips the newline, the key and the equals sign: for "parentCID" (9 characters) the value
   // starts at `at` + 11.
   size_t start = at + key.size() + 2;
   size_t end = text.find('\n', start);
   // On a last line without a newline `end` is npos, and substr cuts the oversized count down to
   // the rest of the text.
   std::string v = text.substr(start, end - start);
   // Quoted and bare values come back alike; the length test keeps a lone quote from being
   // stripped as a pair.
   if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
   }
   return v;
}

TEST_F(ChildTest, ChildIsADeltaOverItsParent)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   struct Case {
      DiskLibCreateType type;
      std::vector<std::string> files;
   } cases[] = {
      {CREATETYPE_MONOLITHIC_SPARSE, {"base.vmdk", "child.vmdk", "ref.raw"}},
      {CREATETYPE_TWOGBMAX_SPARSE, {"base.vmdk", "child-s001.vmdk", "child.vmdk", "ref.raw"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.type);
      std::string base = P("base.vmdk"), childPath = P("child.vmdk"), ref = P("ref.raw");
      Qemu("create -f vmdk '" + base + "' 4M");
      QemuWrite(base, "vmdk", 0, 2 << 20, 0x61);
      std::string baseBefore = Sh("md5sum < '" + base + "'");

      DiskHandle parent = Open(base, DISKLIB_OPEN_RDONLY);
      ASSERT_NE(parent, nullptr);
      // The size passed is 0, yet 8192 sectors (4 MiB / 512) are expected below: a child takes its
      // capacity from the parent.
      DiskLibCreateParams p = Params(c.type, "child.vmdk", 0);
      p.changeTracking = DISKLIB_CTK_NONE;
      ASSERT_EQ(DiskLib_CreateChild(parent, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLibInfo *pinfo = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(parent, &pinfo), DISKLIBERR_SUCCESS);
      uint32 parentCID = pinfo->cid;
      DiskLib_FreeInfo(pinfo);
      DiskLib_Close(parent);

      // Open the whole chain: the new child is unchanged since its creation.
      DiskHandle h = Open(childPath, DISKLIB_OPEN_FOLLOW_PARENT);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
      EXPECT_EQ(info->numLinks, 2u);
      EXPECT_EQ(info->capacity, 8192u);
      EXPECT_TRUE(info->unchangedSinceCreation);
      EXPECT_EQ(info->cid, parentCID);
      DiskLib_FreeInfo(info);
      // 65536 bytes are the 128 sectors written at sector 1024, inside the parent's first 2 MiB,
      // so the child's 0x72 has to hide the parent's 0x61.
      std::vector<uint8_t> buf(65536, 0x72);
      EXPECT_EQ(DiskLib_Write(h, 1024, 128, buf.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      DiskLib_Close(h);

      // A single-file sparse disk embeds its descriptor among binary data, so strings digs it out;
      // the split layout keeps it as a text file.
      std::string desc = Sh(c.type == CREATETYPE_MONOLITHIC_SPARSE
                               ? "strings '" + childPath + "' | head -40"
                               : "cat '" + childPath + "'");
      EXPECT_EQ(ReadDescriptorKey(desc, "parentFileNameHint"), "base.vmdk") << desc;
      char cidText[16];
      snprintf(cidText, sizeof cidText, "%08x", parentCID);
      EXPECT_EQ(ReadDescriptorKey(desc, "parentCID"), cidText) << desc;

      // The parent is untouched; the chain reads the parent's data with the new write on top.
      EXPECT_EQ(Sh("md5sum < '" + base + "'"), baseBefore);
      std::string out = Qemu("check '" + childPath + "'");
      EXPECT_EQ(rc, 0) << out;
      // The reference is made from the parent alone and patched by Python at byte 1024 * 512, so
      // no library write takes part in it.
      Qemu("convert -O raw '" + base + "' '" + ref + "'");
      Sh("python3 -c \"f=open('" + ref + "','r+b');f.seek(1024*512);"
         "f.write(bytes([0x72])*65536)\"");
      ExpectSameData(ref, childPath);
      EXPECT_EQ(Files(), c.files);
      // Both cases use the same names, and the exact listing above would fail on leftovers.
      Sh("rm -f '" + dir + "'/*");
   }
}

TEST_F(ChildTest, ParentHintIsAFullPathOutsideTheChildsDirectory)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   Sh("mkdir '" + P("sub") + "'");
   std::string base = P("base.vmdk");
   Qemu("create -f vmdk '" + base + "' 1M");
   DiskHandle parent = Open(base, DISKLIB_OPEN_RDONLY);
   ASSERT_NE(parent, nullptr);
   // qemu-img looks up a bare hint beside the child, so "base.vmdk" would be sought in sub/ and
   // missed.
   DiskLibCreateParams p = Params(CREATETYPE_TWOGBMAX_SPARSE, "sub/child.vmdk", 0);
   p.changeTracking = DISKLIB_CTK_NONE;
   ASSERT_EQ(DiskLib_CreateChild(parent, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(parent);
   std::string desc = Sh("cat '" + P("sub/child.vmdk") + "'");
   EXPECT_EQ(ReadDescriptorKey(desc, "parentFileNameHint"), base) << desc;
   std::string out = Qemu("info '" + P("sub/child.vmdk") + "'");
   EXPECT_EQ(rc, 0) << out;
   EXPECT_NE(out.find("backing file: " + base), std::string::npos) << out;
}

TEST_F(ChildTest, RefusedRequestsMakeNoFile)
{
   if (!HaveQemu()) {
      GTEST_SKIP() << "qemu-img not installed";
   }
   std::string base = P("base.vmdk"), mid = P("mid.vmdk");
   Qemu("create -f vmdk '" + base + "' 1M");
   Qemu("create -f vmdk -b base.vmdk -F vmdk '" + mid + "'");
   // The same file is opened twice: with its parent as a full chain, and by itself as a partial
   // one.
   DiskHandle whole = Open(mid, DISKLIB_OPEN_FOLLOW_PARENT | DISKLIB_OPEN_RDONLY);
   DiskHandle alone = Open(mid, DISKLIB_OPEN_RDONLY);
   ASSERT_NE(whole, nullptr);
   ASSERT_NE(alone, nullptr);
   struct Case {
      const char *what;
      DiskHandle parent;
      DiskLibCreateType type;
      Bool genLink;
      uint32 ctk;
      uint32 expected;
   } cases[] = {
      {"flat child", whole, CREATETYPE_MONOLITHIC_FLAT, FALSE, 1, DISKLIBERR_INVAL},
      {"legacy child of a current parent", whole, CREATETYPE_LEGACY_SPARSE, FALSE, 1,
       DISKLIBERR_INVAL},
      {"unknown tracking request", whole, CREATETYPE_MONOLITHIC_SPARSE, FALSE, 4,
       DISKLIBERR_INVAL},
      {"generation link on a partial chain", alone, CREATETYPE_MONOLITHIC_SPARSE, TRUE, 1,
       DISKLIBERR_INVGENCREATEOPENCHAIN},
      {"generation link without a generation file", whole, CREATETYPE_MONOLITHIC_SPARSE, TRUE,
       1, DISKLIBERR_INVGENCREATE},
      {"no handle", nullptr, CREATETYPE_MONOLITHIC_SPARSE, FALSE, 1, DISKLIBERR_INVAL},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      DiskLibCreateParams p = Params(c.type, "child.vmdk", 0);
      p.genLink = c.genLink;
      p.changeTracking = c.ctk;
      EXPECT_EQ(DISKLIB_ERROR_CLASS(DiskLib_CreateChild(c.parent, &p, nullptr, nullptr)),
                c.expected);
      // Checked after each request, so a stray file is blamed on the row that made it.
      EXPECT_EQ(Files(), (std::vector<std::string>{"base.vmdk", "mid.vmdk"}));
   }
   DiskLib_Close(whole);
   DiskLib_Close(alone);
}

}  // namespace
