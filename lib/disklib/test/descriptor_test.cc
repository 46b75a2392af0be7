// The text descriptor: reading, the errors of malformed texts, writing it back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "descriptor.h"
#include "diskLink.h"
#include "diskLib.h"
#include "devTestUtil.h"

namespace {

// Each test gets its own directory with a 64-sector data.bin in it. Tests either write a text
// there and open it by path, or feed the text to the parser from memory, which opens no extent
// files.
class DescriptorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/zvdescXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      // Exactly the size that "RW 64 FLAT" lines name; an extent of 65 sectors is one too many for
      // it.
      WriteFile("data.bin", std::string(64 * 512, '\0'));
   }
   void TearDown() override
   {
      // The library is shut down before its files are removed.
      DiskLib_Exit();
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   std::string WriteFile(const std::string &name, const std::string &text)
   {
      std::string p = dir + "/" + name;
      // The temporary stream closes at the end of the statement, so the text is in the file when
      // the path is returned. Binary mode keeps CR LF line ends as given.
      std::ofstream(p, std::ios::binary) << text;
      return p;
   }
   std::string ReadFile(const std::string &p)
   {
      std::ifstream f(p, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
   }
   DiskLibError Open(const std::string &text, Descriptor **d, DiskLinkExtentEntry **e,
                     uint32 flags = 0)
   {
      // Each call overwrites the same disk.vmdk, so a test can try many texts in turn but has to
      // close one disk before opening the next. The caller owns both d and e after success.
      std::string p = WriteFile("disk.vmdk", text);
      return DescriptorOpen(p.c_str(), d, flags, nullptr, nullptr, e, nullptr);
   }
   std::string dir;
};

// The write-back test depends on this order: adapterType comes before Mixed.Case here and must
// come after it in the output. The last line has no blanks around '=', so both spellings are read.
const char kGood[] =
   "# Disk DescriptorFile\n"
   "version=1\n"
   "CID=fffffffe\n"
   "parentCID=ffffffff\n"
   "createType=\"monolithicFlat\"\n"
   "\n"
   "# Extent description\n"
   "RW 64 FLAT \"data.bin\" 0\n"
   "\n"
   "ddb.adapterType = \"lsilogic\"\n"
   "ddb.geometry.cylinders = \"1\"\n"
   "ddb.Mixed.Case=\"kept\"\n";

TEST_F(DescriptorTest, ReadsTheFieldsAndOpensTheExtent)
{
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(kGood, &d, &e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->kind, (uint32)DESCRIPTOR_TEXT);
   EXPECT_EQ(d->version, 1);
   EXPECT_EQ(d->cid, 0xfffffffeu);
   EXPECT_EQ(d->parentCID, 0xffffffffu);
   EXPECT_EQ(d->createType, (uint32)CREATETYPE_MONOLITHIC_FLAT);
   ASSERT_EQ(d->numExtents, 1u);
   EXPECT_EQ(d->extents[0].length, 64u);
   // The extent keeps everything after the type word as it stands, quotes and offset included.
   EXPECT_STREQ(d->extents[0].text, "\"data.bin\" 0");
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->length, 64u);
   EXPECT_EQ(e->access, (uint32)EXTENT_ACCESS_RW);
   // The database key loses its "ddb." prefix but keeps its capitals. The returned value belongs
   // to the caller.
   char *v = DDB_Get(d->ddb, "Mixed.Case");
   EXPECT_STREQ(v, "kept");
   free(v);
   // The extents and the descriptor are released separately, and the extents go first throughout
   // these tests.
   DiskLinkCloseExtents(e);
   DescriptorFree(d);
}

// Each malformed text fails with its error and leaves nothing open: the flat file can be
// removed right away and no lock directory is left behind.
TEST_F(DescriptorTest, MalformedTextsOpenNothing)
{
   // This head and extent line are sound together, so each case fails for the one thing it changes
   // or adds.
   const std::string head = "version=1\ncreateType=\"monolithicFlat\"\n";
   const std::string ext = "RW 64 FLAT \"data.bin\" 0\n";
   struct Case {
      const char *what;
      std::string text;
      // Some failures come from two spellings of one setting: createType with ddb.createType, and
      // parentFileNameHint with ddb.parentFileName. A CID of nine hex digits is refused, as it
      // would not fit 32 bits. Extents of 65 sectors fail against the 64-sector file, and paths
      // that leave the directory give a permission error, not a missing file.
      uint32 cls;
   } cases[] = {
      {"two versions", head + "version=1\n" + ext, DISKLIBERR_INVALIDDISK},
      {"version too new", "version=4\n" + ext, DISKLIBERR_UNSUPPORTEDDISKVERSION},
      {"version not a number", "version=x\n" + ext, DISKLIBERR_INVALIDDISK},
      {"two CIDs", head + "CID=1\nCID=2\n" + ext, DISKLIBERR_INVALIDDISK},
      {"CID too long", head + "CID=123456789\n" + ext, DISKLIBERR_INVALIDDISK},
      {"two create types", head + "ddb.createType=\"monolithicFlat\"\n" + ext,
       DISKLIBERR_INVALIDDISK},
      {"unknown create type", "version=1\ncreateType=\"bogus\"\n" + ext,
       DISKLIBERR_INVALIDDISK},
      {"two parents", head + "parentFileNameHint=\"a\"\nddb.parentFileName=\"b\"\n" + ext,
       DISKLIBERR_INVALIDDISK},
      {"no extents", head, DISKLIBERR_INVALIDDISK},
      {"unbalanced quote", head + ext + "ddb.comment = \"open\n", DISKLIBERR_INVALIDDISK},
      {"ddb value broken over lines", head + ext + "ddb.comment = \"a\nb\"\n",
       DISKLIBERR_INVALIDDISK},
      {"ddb value with a quote", head + ext + "ddb.comment = \"a\"b\"\n",
       DISKLIBERR_INVALIDDISK},
      {"no '='", head + ext + "RW 64 BOGUS \"x\"\n", DISKLIBERR_INVALIDDISK},
      {"bad encoding", head + "encoding=\"no-such-charset\"\n" + ext, DISKLIBERR_ENCODING},
      {"negative length", head + "RW -5 FLAT \"data.bin\" 0\n", DISKLIBERR_INVALIDDISK},
      {"extent larger than its file", head + "RW 65 FLAT \"data.bin\" 0\n",
       DISKLIBERR_INVALIDDISK},
      {"missing extent file", head + "RW 64 FLAT \"gone.bin\" 0\n", DISKLIBERR_FILENOTFOUND},
      {"extent outside the directory", head + "RW 64 FLAT \"../data.bin\" 0\n",
       DISKLIBERR_PERMISSIONS},
      {"absolute extent", head + "RW 64 FLAT \"/etc/passwd\" 0\n", DISKLIBERR_PERMISSIONS},
      {"foreign image extent", head + "RW 64 V2I \"x\"\n", DISKLIBERR_NOTSUPPORTED},
      {"cluster extent", head + "RW 64 GRELTRDM \"x\"\n", DISKLIBERR_NOTSUPPORTED},
      {"sealed keys without a key", head + "keyID=1\nencryptionKeys=\"sealed\"\n" + ext,
       DISKLIBERR_NEEDKEY},
   };
   for (const Case &c : cases) {
      Descriptor *d = nullptr;
      DiskLinkExtentEntry *e = nullptr;
      // The error class is compared, not the whole code, since the code may carry more detail than
      // the class.
      DiskLibError err = Open(c.text, &d, &e);
      EXPECT_EQ(DISKLIB_ERROR_CLASS(err), c.cls) << c.what << ": " << DiskLib_Err2String(err);
      // A failed open must leave d null, so there is nothing for the caller to free.
      EXPECT_EQ(d, nullptr) << c.what;
      EXPECT_EQ(access((dir + "/disk.vmdk.lck").c_str(), F_OK), -1) << c.what;
   }
}

TEST_F(DescriptorTest, AcceptedVariants)
{
   const std::string ext = "RW 64 FLAT \"data.bin\" 0\n";
   struct Case {
      const char *what;
      // The BOGUS line passes here because it contains '=' and is taken as an unknown key; the
      // same keyword without '=' is an error in the test above. Later code picks cases[0] and
      // cases[5] by position, so new entries belong at the end.
      std::string text;
   } cases[] = {
      {"no version line", "createType=\"monolithicFlat\"\n" + ext},
      {"version 0", "version=0\n" + ext},
      {"keys in capitals", "VERSION=1\nCREATETYPE=\"MonolithicFlat\"\nPARENTCID=ffffffff\n" + ext},
      {"unrecognised key", "version=1\nfoo=bar\n" + ext},
      {"unknown keyword with '='", "version=1\n" + ext + "RW 64 BOGUS x=y\n"},
      {"CR LF line ends", "version=1\r\ncreateType=\"monolithicFlat\"\r\n"
                          "RW 64 FLAT \"data.bin\" 0\r\n"},
   };
   for (const Case &c : cases) {
      Descriptor *d = DescriptorNew((dir + "/disk.vmdk").c_str());
      // The state is a current and an end pointer into c.text, which must stay unchanged while the
      // parser reads.
      DescriptorBufferLineState st = {c.text.data(), c.text.data() + c.text.size()};
      DiskLibError err = DescriptorParseText(DescriptorReadBufferLine, &st, d);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << c.what << ": " << DiskLib_Err2String(err);
      // A count of one also shows that the odd extra lines were not taken for extents.
      EXPECT_EQ(d->numExtents, 1u) << c.what;
      DescriptorFree(d);
   }
   // Opening by path, the first meaningful line must be the version line.
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   // The parser took this text without its version line, but opening by path doesn't.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(Open(cases[0].text, &d, &e)), (uint32)DISKLIBERR_INVALIDDISK);
   // Comments and blank lines may come before the version line, even in a text whose other lines
   // end in CR LF.
   ASSERT_EQ(Open("# comment\n\n" + cases[5].text, &d, &e), DISKLIBERR_SUCCESS);
   DiskLinkCloseExtents(e);
   DescriptorFree(d);
}

TEST_F(DescriptorTest, QuotingRules)
{
   // The splitter takes char * and may cut the line in place, so the inputs are writable arrays.
   // The two results are not freed here.
   char l1[] = "  key =  \"value with blanks  \"  ";
   char l2[] = "key=\"value\"";
   char l3[] = "key = \"has \" inside\"";
   char l4[] = "key = 'single'";
   char *k, *v;
   ASSERT_TRUE(DescriptorSplitKeyValue(l1, &k, &v));
   EXPECT_STREQ(k, "key");
   // Blanks just inside the closing quote are dropped along with the quotes.
   EXPECT_STREQ(v, "value with blanks");
   ASSERT_TRUE(DescriptorSplitKeyValue(l2, &k, &v));
   EXPECT_STREQ(v, "value");
   ASSERT_TRUE(DescriptorSplitKeyValue(l3, &k, &v));
   // Just the outer pair of quotes is removed; the one inside stays in the value. Refusing such
   // values for the database is done elsewhere, as the malformed texts show.
   EXPECT_STREQ(v, "has \" inside");
   ASSERT_TRUE(DescriptorSplitKeyValue(l4, &k, &v));
   EXPECT_STREQ(v, "single");
   char l5[] = "no equals";
   EXPECT_FALSE(DescriptorSplitKeyValue(l5, &k, &v));
}

TEST_F(DescriptorTest, AnOverlongLineEndsTheText)
{
   // A line of 9000 '#' would be a plain comment if it fitted. Being too long it stops the reading
   // without an error, so the second extent is not seen and the count is 1, not 2.
   std::string text = "version=1\ncreateType=\"monolithicFlat\"\nRW 64 FLAT \"data.bin\" 0\n" +
                      std::string(9000, '#') + "\nRW 64 FLAT \"data.bin\" 0\n";
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(text, &d, &e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->numExtents, 1u);
   DiskLinkCloseExtents(e);
   DescriptorFree(d);
}

TEST_F(DescriptorTest, WritingBackKeepsEverythingAndReversesTheDatabase)
{
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(std::string(kGood) + "genFilePath=\"a\"\ngenFilePath=\"g.gen\"\n", &d, &e,
                  DISKLIB_OPEN_NOIO),
             DISKLIBERR_SUCCESS);
   // With two genFilePath lines the later one wins, and they may follow the database lines.
   EXPECT_STREQ(d->genFilePath, "g.gen");
   // Nothing was changed, so the flag is set by hand to mark the descriptor for writing; a
   // successful write clears it.
   d->dirty = TRUE;
   ASSERT_EQ(DescriptorWrite(d, e), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(d->dirty);
   std::string out = ReadFile(dir + "/disk.vmdk");
   EXPECT_NE(out.find("# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n# Extent description\n"
                      "RW 64 FLAT \"data.bin\" 0\n"),
             std::string::npos)
      << out;
   EXPECT_NE(out.find("\n# Generation File\ngenFilePath=\"g.gen\"\n"), std::string::npos);
   // The database lists its newest entry first. Mixed.Case was read after adapterType and so is
   // written before it, and the encoding entry comes ahead of both.
   size_t enc = out.find("ddb.encoding = \"UTF-8\"");
   size_t mixed = out.find("ddb.Mixed.Case = \"kept\"");
   size_t adapter = out.find("ddb.adapterType = \"lsilogic\"");
   ASSERT_NE(enc, std::string::npos) << out;
   ASSERT_NE(adapter, std::string::npos);
   EXPECT_LT(enc, mixed);
   EXPECT_LT(mixed, adapter);
   DiskLinkCloseExtents(e);
   DescriptorFree(d);

   // What was written reads back to the same fields.
   Descriptor *d2 = nullptr;
   // The pointers refer to out, so that string must live and stay as it is until the parse ends.
   DescriptorBufferLineState st = {out.data(), out.data() + out.size()};
   d2 = DescriptorNew((dir + "/disk.vmdk").c_str());
   ASSERT_EQ(DescriptorParseText(DescriptorReadBufferLine, &st, d2), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d2->cid, 0xfffffffeu);
   EXPECT_STREQ(d2->genFilePath, "g.gen");
   DescriptorFree(d2);
}

TEST_F(DescriptorTest, ValuesWithLineBreaksAreNotWritten)
{
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(kGood, &d, &e, DISKLIB_OPEN_NOIO), DISKLIBERR_SUCCESS);
   std::string before = ReadFile(dir + "/disk.vmdk");
   // Written as it stands, this value would close its quotes after x and begin a second version
   // line.
   d->parentFileNameHint = strdup("x\"\nversion=9");
   d->dirty = TRUE;
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DescriptorWrite(d, e)), (uint32)DISKLIBERR_INVAL);
   // The file is unchanged byte for byte, so the refusal comes before the old descriptor is
   // touched.
   EXPECT_EQ(ReadFile(dir + "/disk.vmdk"), before);
   DiskLinkCloseExtents(e);
   DescriptorFree(d);
}

TEST_F(DescriptorTest, MissingCreateTypeDefaultsAndIsWrittenBack)
{
   Descriptor *d = DescriptorNew((dir + "/x.vmdk").c_str());
   std::string t = "RW 64 FLAT \"data.bin\" 0\n";
   DescriptorBufferLineState st = {t.data(), t.data() + t.size()};
   ASSERT_EQ(DescriptorParseText(DescriptorReadBufferLine, &st, d), DISKLIBERR_SUCCESS);
   // The default doesn't look at the extent: a FLAT line still gives the sparse type. The dirty
   // flag makes sure the chosen type gets saved.
   EXPECT_EQ(d->createType, (uint32)CREATETYPE_TWOGBMAX_SPARSE);
   EXPECT_TRUE(d->dirty);
   DescriptorFree(d);

   // Embedded text: a monolithic sparse disk whose only extent is the file itself.
   d = DescriptorNew((dir + "/mono.vmdk").c_str());
   // These two fields mark the text as embedded and must be set before parsing. They change the
   // default type to monolithic sparse and make the parser put the descriptor's own file name in
   // place of "other-name.vmdk", so a renamed disk still finds itself.
   d->embeddedOffset = 512;
   d->embeddedSize = 10240;
   t = "RW 64 SPARSE \"other-name.vmdk\"\n";
   // Assigning t may move its characters, so the old pointers can't be used again.
   st = {t.data(), t.data() + t.size()};
   ASSERT_EQ(DescriptorParseText(DescriptorReadBufferLine, &st, d), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->createType, (uint32)CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_STREQ(d->extents[0].text, "\"mono.vmdk\"");
   DescriptorFree(d);
}

TEST_F(DescriptorTest, EmbeddedRegionIsWrittenWholeAndZeroPadded)
{
   // One sector in front and a region of 20 sectors, all filled with 'x' so that any byte left
   // unwritten shows.
   std::string p = WriteFile("emb.bin", std::string(20 * 512 + 512, 'x'));
   const char text[] = "version=1\n";
   ASSERT_EQ(DescriptorWriteText(p.c_str(), 512, 20 * 512, text, strlen(text)),
             DISKLIBERR_SUCCESS);
   std::string out = ReadFile(p);
   ASSERT_EQ(out.size(), 21u * 512);
   EXPECT_EQ(out.substr(0, 512), std::string(512, 'x'));
   EXPECT_EQ(out.substr(512, strlen(text)), text);
   // The text is 10 bytes, so 10230 zeros must follow. Without them the tail of a longer, older
   // text would remain behind the new one.
   EXPECT_EQ(out.substr(512 + strlen(text)), std::string(10240 - strlen(text), '\0'));
   // One byte more than the region holds; the write is refused and the file stays as it was.
   std::string big(10241, 'a');
   EXPECT_EQ(DISKLIB_ERROR_CLASS(DescriptorWriteText(p.c_str(), 512, 10240, big.data(),
                                                     big.size())),
             (uint32)DISKLIBERR_INVAL);
   EXPECT_EQ(ReadFile(p), out);
}

TEST_F(DescriptorTest, LegacyDeviceDescriptorFillsTheGaps)
{
   WriteFile("dev.img", std::string(400 * 512, '\0'));
   disktest::FakeDevices devices;   // the image stands in for a SCSI disk
   disktest::FakeDevice dev;
   dev.scsi = true;
   dev.geoErr = 0;
   // 1 * 16 * 25 is 400 sectors, the size of the image.
   dev.geo[0] = 1, dev.geo[1] = 16, dev.geo[2] = 25;
   devices.Add(dir + "/dev.img", dev);
   // In this form both numbers are sectors and the last one is included: 0 to 99 is 100 sectors.
   std::string text = "DEVICE " + dir + "/dev.img\nACCESS 0 99\nRDONLY 200 299\n";
   // This option is shared by the whole process, so it is set here rather than taken as an earlier
   // test left it.
   diskLibMiscOptions.allowOutsideExtents = 0;
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(text, &d, &e, DISKLIB_OPEN_RDONLY), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->kind, (uint32)DESCRIPTOR_LEGACY);
   EXPECT_EQ(d->createType, (uint32)CREATETYPE_LEGACY_SAFE_RAW);
   // Two named ranges become four extents: the gap from 100 to 199 and the tail from 300 to 399
   // are filled with no-access extents, so the lengths add up to the device's 400 sectors.
   ASSERT_EQ(d->numExtents, 4u);
   struct {
      uint32 access;
      SectorType length;
   } want[] = {{EXTENT_ACCESS_RW, 100}, {EXTENT_ACCESS_NOACCESS, 100},
               {EXTENT_ACCESS_RDONLY, 100}, {EXTENT_ACCESS_NOACCESS, 100}};
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(d->extents[i].access, want[i].access) << i;
      EXPECT_EQ(d->extents[i].length, want[i].length) << i;
   }
   DiskLinkCloseExtents(e);
   DescriptorFree(d);
}

TEST_F(DescriptorTest, LegacyPlainDescriptor)
{
   WriteFile("p1.dat", std::string(10 * 512, '\0'));
   WriteFile("p2.dat", std::string(20 * 512, '\0'));
   // Here the numbers are a start and a length, unlike in the device form: 0 10 ends at sector 9,
   // and 10 20 follows directly. File names may be quoted or bare.
   std::string text = "#vm|VERSION 3\nDRIVETYPE scsi\nCYLINDERS 1\nACCESS \"p1.dat\" 0 10\n"
                      "RDONLY p2.dat 10 20\n";
   Descriptor *d = nullptr;
   DiskLinkExtentEntry *e = nullptr;
   ASSERT_EQ(Open(text, &d, &e), DISKLIBERR_SUCCESS);
   EXPECT_EQ(d->createType, (uint32)CREATETYPE_LEGACY_PLAIN);
   ASSERT_EQ(d->numExtents, 2u);
   char *a = DDB_Get(d->ddb, "adapterType");
   // DRIVETYPE scsi names no particular adapter, so buslogic is filled in.
   EXPECT_STREQ(a, "buslogic");
   free(a);
   DiskLinkCloseExtents(e);
   DescriptorFree(d);

   // A gap in a plain descriptor, or no drive type, is refused.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(Open("DRIVETYPE ide\nACCESS \"p1.dat\" 5 10\n", &d, &e)),
             (uint32)DISKLIBERR_INVALIDDISK);
   // A DEVICE line next to a drive type gives this text no usable extents, and it is refused too.
   EXPECT_EQ(DISKLIB_ERROR_CLASS(Open("DRIVETYPE ide\nDEVICE x\n", &d, &e)),
             (uint32)DISKLIBERR_INVALIDDISK);
}

} // namespace
