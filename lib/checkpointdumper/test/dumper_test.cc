// Checkpoint files against an independent reader and writer (tests/support/ckptfile.py):
// what we save it reads, what it makes we restore, and damaged files fail cleanly.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "dumper.h"
#include "fileIO.h"
#include "logCapture.h"
#include "oracle.h"

namespace {

using oracle::ReadFile;
using oracle::WriteFile;

// Saves and restores checkpoints through the dumper's C interface and compares the results with a
// separate Python program, which is run as a child process. In one direction a saved file is
// turned into text lines and parsed into PyFile, PyGroup and PyItem; in the other a JSON
// description becomes a file that the dumper restores. The fixture gives each test a dumper and a
// temporary directory of its own. Within a test the same dumper serves several saves and restores
// in turn, each ended, or refused at its beginning, before the next one starts.
const std::string kCkpt = std::string(ZV_SOURCE_DIR) + "/tests/support/ckptfile.py";

// Makes repeatable text from a linear congruential generator, taking bits 16 to 19 of the state as
// a letter from a to p. With seed 1 the first state is 1103527590, whose upper half is 16838;
// 16838 % 16 is 6, so the text starts with 'g'. The restore test compares this output with data
// the Python program makes from the same length and seed, so both generators have to change
// together. Sixteen letters carry 4 bits per byte, which leaves deflate something to gain.
std::string Pattern(size_t len, uint32 seed)
{
   std::string out(len, '\0');
   uint32 x = seed;
   for (size_t i = 0; i < len; i++) {
      x = x * 1103515245u + 12345u;
      out[i] = (char)((x >> 16) % 16 + 'a');
   }
   return out;
}

// Returns the digest as lower-case hex, the form in which it is compared with the digest column of
// the Python program's output.
std::string Sha256(const std::string &s)
{
   unsigned char md[SHA256_DIGEST_LENGTH];
   SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), md);
   char hex[2 * SHA256_DIGEST_LENGTH + 1];
   for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
      // The size 3 leaves room for two digits and a NUL. Each round overwrites the NUL of the one
      // before, and the last NUL lands in the extra byte at index 64.
      snprintf(hex + 2 * i, 3, "%02x", md[i]);
   }
   return hex;
}

// One item as the Python program reports it. An inline item fills value and leaves stored,
// dataOffset and sha at their defaults; a block item does the reverse. An index of -1 means the
// item has none.
struct PyItem {
   std::string name, kind;
   int i1 = -1, i2 = -1;
   uint64 size = 0, stored = 0, dataOffset = 0, value = 0;
   std::string sha;
};
struct PyGroup {
   std::string name;
   uint64 offset = 0, size = 0;
   std::vector<PyItem> items;
};
// The groups stand in the order of the output lines, and the tests rely on that when they pick
// groups and items by position.
struct PyFile {
   uint64 magic = 0, version = 0;
   std::vector<PyGroup> groups;
};

// Runs the Python reader on the file and parses its lines, whose first word tells the kind. The
// result is appended to f->groups, so f has to be a fresh PyFile. FALSE means that the program
// failed.
bool PyRead(const std::string &path, PyFile *f)
{
   std::string out;
   if (!oracle::Run({"python3", kCkpt, "lines", path}, &out)) {
      return false;
   }
   for (const std::string &line : oracle::Lines(out)) {
      std::istringstream in(line);
      std::string what;
      in >> what;
      if (what == "header") {
         // The count is read into a local and dropped; callers compare the number of group lines
         // instead.
         uint64 n;
         in >> f->magic >> f->version >> n;
      } else if (what == "group") {
         PyGroup g;
         in >> g.name >> g.offset >> g.size;
         f->groups.push_back(g);
      } else if (what == "item") {
         PyItem it;
         in >> it.name >> it.i1 >> it.i2 >> it.kind >> it.size;
         if (it.kind == "inline") {
            in >> it.value;
         } else {
            in >> it.stored >> it.dataOffset >> it.sha;
         }
         // An item line belongs to the latest group line, so the output must name a group before
         // its items.
         f->groups.back().items.push_back(it);
      }
   }
   return true;
}

// Writes the JSON to spec.json in dir, replacing the one of an earlier call, and has the Python
// program build the file out from it.
bool PyMake(const std::string &dir, const std::string &json, const std::string &out)
{
   std::string spec = dir + "/spec.json";
   // The stream is a temporary that is destroyed at the end of this statement, which flushes and
   // closes the file before the child process opens it.
   std::ofstream(spec) << json;
   std::string ignored;
   return oracle::Run({"python3", kCkpt, "make", spec, out}, &ignored);
}

class CheckpointDumper : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/dumper_test.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      path_ = dir_ + "/state.vmsn";
      d_ = Dumper_Create();
   }
   void TearDown() override
   {
      // Freeing the dumper first closes a file that a failed assertion may have left open; after
      // that the directory is removed.
      Dumper_Free(d_);
      oracle::Shell("rm -rf '" + dir_ + "'");
   }
   // Reads a whole block item into a string; "" with ok false when it fails.
   std::string ReadBlock(const char *name, int i1, int i2, bool *ok)
   {
      uint64 size = DUMPER_ANY_SIZE;
      *ok = Dumper_BeginRestoreBlockItem(d_, name, i1, i2, &size);
      if (!*ok) {
         // A block that could not be begun must not be ended, so this path returns before the call
         // to Dumper_EndRestoreBlockItem.
         return "";
      }
      // The begin call has replaced DUMPER_ANY_SIZE with the block's real size. A read count of 0
      // is a failure for a block with data, so an empty block needs its own condition below.
      std::string buf(size, '\0');
      *ok = Dumper_ReadBlockData(d_, buf.data(), size) == size || size == 0;
      EXPECT_TRUE(Dumper_EndRestoreBlockItem(d_));
      return buf;
   }
   std::string dir_, path_;
   Dumper *d_ = nullptr;
};

// Reads a file's little-endian field in the host's byte order, so it suits little-endian hosts.
// The copy avoids an unaligned access.
uint32 Le32(const std::string &s, size_t off)
{
   uint32 v;
   memcpy(&v, s.data() + off, 4);
   return v;
}

// Saves in each form and checks the bytes with the independent reader: the layout of the
// header and table, the choice between stored and deflated, alignment, the sizes.
TEST_F(CheckpointDumper, SavedFilesReadWithIndependentReader)
{
   // The form follows from force64 and level together: level 1 without force64 still gives a
   // 64-bit file, so "deflated level 1" checks that the level alone is enough.
   struct Case {
      const char *what;
      Bool force64;
      int level;
      uint32 mask;
   } cases[] = {
      {"32-bit stored", FALSE, 0, 0},
      {"wide stored", TRUE, 0, 0},
      {"deflated level 1", FALSE, 1, 0},
      {"deflated level 6", TRUE, 6, 0},
      {"aligned 4096, 32-bit", FALSE, 0, 4095},
      {"aligned 4096, deflated", TRUE, 6, 4095},
   };
   // The first two sizes lie on both sides of DUMPER_DEFLATE_MIN: 10000 bytes are stored even at
   // level 6, 10001 are deflated. The third is longer than two buffers of DUMPER_BLOCK_BUFFER
   // (524288 bytes), so it takes several rounds through the buffer.
   const std::string small = Pattern(10000, 1), big = Pattern(10001, 2),
                     huge = Pattern(700000, 3);
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A new file each time: a save over an old one leaves the old tail behind.
      path_ = dir_ + "/save" + std::to_string(n++) + ".vmsn";
      ASSERT_TRUE(Dumper_BeginSave(d_, 2, path_.c_str(), c.force64, c.level, NULL));
      ASSERT_TRUE(Dumper_BeginGroup(d_, "cpu"));
      uint32 v4 = 0xdeadbeef;
      uint64 v8 = 0x0123456789abcdefULL;
      uint8 v1 = 7;
      EXPECT_TRUE(Dumper_WriteItem(d_, "eax", -1, -1, &v4, 4));
      EXPECT_TRUE(Dumper_WriteItem(d_, "msr", 3, -1, &v8, 8));
      // Only -1 stands for a missing index, so -2 has to be written and come back as a real second
      // index.
      EXPECT_TRUE(Dumper_WriteItem(d_, "flag", 1, -2, &v1, 1));
      ASSERT_TRUE(Dumper_EndGroup(d_));
      ASSERT_TRUE(Dumper_BeginGroup(d_, "mem"));
      for (const std::string *b : {&small, &big, &huge}) {
         // The three blocks share a name; the length as first index keeps them distinct.
         ASSERT_TRUE(Dumper_BeginBlockItem(d_, "blk", (int)b->size(), -1, b->size(), c.mask));
         // Fed in uneven pieces: the block must not depend on how the caller splits it.
         size_t off = 0;
         // The pieces grow as 777, 2332, 6997, 20992 and so on, the last one cut to what remains.
         // The 10000-byte block is fed as 777, 2332 and 6891 bytes.
         for (size_t piece = 777; off < b->size(); piece = piece * 3 + 1) {
            size_t n = std::min(piece, b->size() - off);
            ASSERT_EQ(Dumper_WriteBlockData(d_, b->data() + off, n), n);
            off += n;
         }
         EXPECT_TRUE(Dumper_EndBlockItem(d_));
      }
      ASSERT_TRUE(Dumper_EndGroup(d_));
      ASSERT_TRUE(Dumper_EndSave(d_, 2));

      PyFile f;
      ASSERT_TRUE(PyRead(path_, &f));
      // This repeats the rule of Dumper_BeginSave for choosing the form; the magic, the version,
      // the entry size and the chance of deflating all hang on it.
      bool wide = c.force64 || c.level > 0;
      EXPECT_EQ(f.magic, wide ? DUMPER_MAGIC_WIDE : DUMPER_MAGIC_32);
      EXPECT_EQ(f.version, wide ? 8u : 7u);
      ASSERT_EQ(f.groups.size(), 2u);
      // The first group starts right behind the table: at 12 + 160 = 172 in the 64-bit form and at
      // 12 + 144 = 156 in the 32-bit form. The next check shows that the groups follow one another
      // without a gap.
      EXPECT_EQ(f.groups[0].offset, 12u + 2 * (wide ? 80 : 72));
      EXPECT_EQ(f.groups[1].offset, f.groups[0].offset + f.groups[0].size);
      ASSERT_EQ(f.groups[0].items.size(), 3u);
      EXPECT_EQ(f.groups[0].items[0].value, 0xdeadbeefu);
      EXPECT_EQ(f.groups[0].items[1].value, v8);
      EXPECT_EQ(f.groups[0].items[1].i1, 3);
      EXPECT_EQ(f.groups[0].items[2].i2, -2);
      ASSERT_EQ(f.groups[1].items.size(), 3u);
      const std::string *blocks[] = {&small, &big, &huge};
      for (int i = 0; i < 3; i++) {
         const PyItem &it = f.groups[1].items[i];
         EXPECT_EQ(it.size, blocks[i]->size());
         EXPECT_EQ(it.sha, Sha256(*blocks[i]));
         // Of the three blocks, the 10001-byte and the 700000-byte one qualify, and only in the
         // cases with a level above 0.
         bool deflate = wide && c.level > 0 && blocks[i]->size() > 10000;
         EXPECT_EQ(it.kind, deflate ? "deflated" : "stored") << i;
         if (deflate) {
            EXPECT_LT(it.stored, it.size);
         }
         if (c.mask) {
            // The alignment concerns the position of the data in the file, so it holds for
            // deflated data as well as for stored data.
            EXPECT_EQ(it.dataOffset % 4096, 0u);
         }
      }
      // The file ends with the last group's end tag and the terminator.
      std::string bytes = ReadFile(path_);
      // A group's size includes its end tag, so only the 2 bytes of the terminator come after the
      // last group.
      EXPECT_EQ(bytes.size(), f.groups[1].offset + f.groups[1].size + 2);
   }
}

// A save of n groups without items: header, table, n end tags and the terminator.
TEST_F(CheckpointDumper, EmptyGroupsLayout)
{
   const char *names[] = {"a", "b", "c"};
   ASSERT_TRUE(Dumper_BeginSave(d_, 3, path_.c_str(), TRUE, 0, NULL));
   for (const char *n : names) {
      ASSERT_TRUE(Dumper_BeginGroup(d_, n));
      ASSERT_TRUE(Dumper_EndGroup(d_));
   }
   ASSERT_TRUE(Dumper_EndSave(d_, 3));
   std::string bytes = ReadFile(path_);
   // That is 12 + 240 + 6 + 2 = 260 bytes.
   EXPECT_EQ(bytes.size(), 12u + 3 * 80 + 3 * 2 + 2);
   PyFile f;
   ASSERT_TRUE(PyRead(path_, &f));
   ASSERT_EQ(f.groups.size(), 3u);
   for (const PyGroup &g : f.groups) {
      // With no items, the end tag alone makes up the group's size.
      EXPECT_EQ(g.size, 2u);
   }
}

// Files made by the independent writer: any order, read-ahead, both table forms
// (0xbed0bed0 with version 8 still uses 72-byte entries), deflated and aligned blocks.
TEST_F(CheckpointDumper, RestoresIndependentlyMadeFiles)
{
   struct Case {
      const char *what;
      const char *head;
   } cases[] = {
      {"wide", R"("wide": true)"},
      {"32-bit", R"("wide": false)"},
      {"32-bit magic, version 8", R"("wide": false, "version": 8)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Only the wide case asks for a deflated blob; the 32-bit cases carry the same data stored,
      // so the checks below hold for all of them.
      bool wide = strcmp(c.what, "wide") == 0;
      std::string json = std::string("{") + c.head + R"(, "groups": [
         {"name": "first", "items": [{"name": "x", "inline": 5, "size": 4}]},
         {"name": "dev", "items": [
            {"name": "a", "inline": 1, "size": 1},
            {"name": "blob", "i1": 0, "pattern": {"len": 20000, "seed": 9}, "align": 511)" +
                         (wide ? R"(, "deflate": 9)" : "") + R"(},
            {"name": "b", "i1": 1, "i2": 2, "inline": 1234567890123, "size": 8},
            {"name": "c", "inline": 77, "size": 2},
            {"name": "tail", "hex": "68656c6c6f"}]}]})";
      ASSERT_TRUE(PyMake(dir_, json, path_));
      ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
      // The second group of the file is restored before the first: groups are found by name
      // through the table, not by reading on.
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "dev"));
      // Last first: everything before it goes to the read-ahead list.
      bool ok;
      EXPECT_EQ(ReadBlock("tail", -1, -1, &ok), "hello");
      EXPECT_TRUE(ok);
      uint16 cv = 0;
      EXPECT_TRUE(Dumper_ReadItem(d_, "c", -1, -1, &cv, 2));
      EXPECT_EQ(cv, 77);
      // The blob lies before "tail" and was passed over when that was fetched. It still has to
      // come back whole, whether inflated or stored.
      EXPECT_EQ(ReadBlock("blob", 0, -1, &ok), Pattern(20000, 9));
      EXPECT_TRUE(ok);
      uint64 bv = 0;
      EXPECT_TRUE(Dumper_ItemExists(d_, "b", 1, 2));
      // Both indices are part of an item's identity, so asking with the second one missing does
      // not match [1, 2]. The check for existence does not take the item either, as the read after
      // it shows.
      EXPECT_FALSE(Dumper_ItemExists(d_, "b", 1, -1));
      EXPECT_TRUE(Dumper_ReadItem(d_, "b", 1, 2, &bv, 8));
      EXPECT_EQ(bv, 1234567890123ULL);
      uint8 av = 0;
      EXPECT_TRUE(Dumper_ReadItem(d_, "a", -1, -1, &av, 1));
      EXPECT_EQ(av, 1);
      EXPECT_FALSE(Dumper_ReadItem(d_, "a", -1, -1, &av, 1));  // taken once only
      Dumper_EndRestoreGroup(d_, "dev");
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "first"));
      uint32 x = 0;
      EXPECT_TRUE(Dumper_ReadItem(d_, "x", -1, -1, &x, 4));
      EXPECT_EQ(x, 5u);
      Dumper_EndRestoreGroup(d_, "first");
      EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
   }
}

// Items read in written order never go through the read-ahead list; ending the group
// names every item nobody asked for, whether still in the file or read ahead.
TEST_F(CheckpointDumper, UnusedItemsAreLogged)
{
   ASSERT_TRUE(PyMake(dir_, R"({"groups": [{"name": "g", "items": [
      {"name": "one", "inline": 1, "size": 4}, {"name": "two", "inline": 2, "size": 4},
      {"name": "three", "inline": 3, "size": 4}, {"name": "four", "inline": 4, "size": 4}]}]})",
                      path_));
   LogCapture log;
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   uint32 v;
   // Looking for "two" passes "one", which moves to the read-ahead list, while "three" and "four"
   // stay unread in the file. Ending the group therefore has to report from both places.
   EXPECT_TRUE(Dumper_ReadItem(d_, "two", -1, -1, &v, 4));  // "one" read ahead
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(log.Has("DUMPER: item one [-1,-1] in group g not used\n"));
   EXPECT_TRUE(log.Has("DUMPER: item three [-1,-1] in group g not used\n"));
   EXPECT_TRUE(log.Has("DUMPER: item four [-1,-1] in group g not used\n"));
   EXPECT_FALSE(log.Has("item two"));
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
}

// Conversions between stored and asked sizes, and the quiet miss of high indices.
TEST_F(CheckpointDumper, ItemSizeConversionsAndMisses)
{
   ASSERT_TRUE(PyMake(dir_, R"({"groups": [{"name": "g", "items": [
      {"name": "five", "inline": 5, "size": 4},
      {"name": "neg", "inline": 4294967295, "size": 4},
      {"name": "big", "inline": 4294967296, "size": 8},
      {"name": "small8", "inline": 9, "size": 8}]}]})", path_));
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   LogCapture log;
   uint64 v8 = 0;
   // A 4-byte 5 is widened to 8 bytes because its top bit is clear, so signed and unsigned
   // readings agree.
   EXPECT_TRUE(Dumper_ReadItem(d_, "five", -1, -1, &v8, 8));
   EXPECT_EQ(v8, 5u);
   EXPECT_TRUE(log.Has("size mismatch: expecting 8, got 4, upgraded."));
   // The stored 4 bytes are 0xffffffff, which could mean -1 or 4294967295. The widening is
   // ambiguous and the read is refused.
   EXPECT_FALSE(Dumper_ReadItem(d_, "neg", -1, -1, &v8, 8));
   EXPECT_TRUE(log.Has("size mismatch on signed value"));
   uint32 v4 = 0;
   // 4294967296 is 2^32 and needs 33 bits, so narrowing would lose it. The next read narrows an
   // 8-byte 9 to 4 bytes, which loses nothing.
   EXPECT_FALSE(Dumper_ReadItem(d_, "big", -1, -1, &v4, 4));
   EXPECT_TRUE(log.Has("size mismatch on too big value"));
   EXPECT_TRUE(Dumper_ReadItem(d_, "small8", -1, -1, &v4, 4));
   EXPECT_EQ(v4, 9u);
   uint8 blob[16];
   // "five" was taken by the first read, so this is a miss and not a size conversion.
   EXPECT_FALSE(Dumper_ReadItem(d_, "five", -1, -1, blob, 16));  // gone already
   log.Clear();
   // A miss with first index 3 is silent, while the same miss with index 2 is logged. The log is
   // cleared first so that earlier messages cannot decide either check.
   EXPECT_FALSE(Dumper_ReadItem(d_, "nothing", 3, -1, &v4, 4));
   EXPECT_FALSE(log.Has("not found"));
   EXPECT_FALSE(Dumper_ReadItem(d_, "nothing", 2, -1, &v4, 4));
   EXPECT_TRUE(log.Has("DUMPER: Item nothing [2, -1] not found\n"));
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
}

// Block reads: asked sizes, a partly read block (stored and deflated) followed by the
// next item, in-place overwrites of stored blocks only.
TEST_F(CheckpointDumper, BlockRestoreRules)
{
   // At level 6 the 9000 bytes are still stored, being under the deflate limit, while the 300000
   // bytes are deflated and longer than one buffer. One file thus holds both kinds of block, each
   // followed by a small item that shows where reading goes on.
   const std::string stored = Pattern(9000, 4), deflated = Pattern(300000, 5);
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 6, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   ASSERT_TRUE(Dumper_BeginBlockItem(d_, "s", -1, -1, stored.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d_, stored.data(), stored.size()), stored.size());
   ASSERT_TRUE(Dumper_EndBlockItem(d_));
   uint32 mark = 42;
   ASSERT_TRUE(Dumper_WriteItem(d_, "mark1", -1, -1, &mark, 4));
   ASSERT_TRUE(Dumper_BeginBlockItem(d_, "z", -1, -1, deflated.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d_, deflated.data(), deflated.size()), deflated.size());
   ASSERT_TRUE(Dumper_EndBlockItem(d_));
   ASSERT_TRUE(Dumper_WriteItem(d_, "mark2", -1, -1, &mark, 4));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));

   // The deflated block's first size field is the bytes up to the next item.
   PyFile f;
   ASSERT_TRUE(PyRead(path_, &f));
   ASSERT_EQ(f.groups[0].items.size(), 4u);
   EXPECT_EQ(f.groups[0].items[2].kind, "deflated");

   LogCapture log;
   // The file is opened writable because the in-place write below needs it.
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), TRUE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   // Asking for more than the block holds is no failure: the call logs the difference and lowers
   // size to the 9000 bytes that are there.
   uint64 size = 1 << 20;
   ASSERT_TRUE(Dumper_BeginRestoreBlockItem(d_, "s", -1, -1, &size));
   EXPECT_EQ(size, stored.size());
   EXPECT_TRUE(log.Has("DUMPER: requested 1048576 bytes, found 9000 bytes\n"));
   char buf[100];
   ASSERT_EQ(Dumper_ReadBlockData(d_, buf, 100), 100u);
   EXPECT_EQ(std::string(buf, 100), stored.substr(0, 100));
   // The write goes to the current position, just behind the 100 bytes read, so it replaces bytes
   // 100 to 102 and moves on to 103.
   ASSERT_EQ(Dumper_WriteBlockDataInPlace(d_, "XYZ", 3), 3u);
   EXPECT_TRUE(Dumper_SkipBlockData(d_, 10));
   // After the skip of 10 the position is 113, with 8887 bytes left. A skip beyond the block's end
   // is refused, and the block can still be ended normally.
   EXPECT_FALSE(Dumper_SkipBlockData(d_, 1 << 20));
   ASSERT_TRUE(Dumper_EndRestoreBlockItem(d_));
   uint32 got = 0;
   // Ending the half-read block has to move to the item behind it, otherwise the next tag would be
   // taken from the middle of the data.
   EXPECT_TRUE(Dumper_ReadItem(d_, "mark1", -1, -1, &got, 4));
   size = DUMPER_ANY_SIZE;
   ASSERT_TRUE(Dumper_BeginRestoreBlockItem(d_, "z", -1, -1, &size));
   EXPECT_EQ(size, deflated.size());
   std::string part(5000, '\0');
   ASSERT_EQ(Dumper_ReadBlockData(d_, part.data(), part.size()), part.size());
   EXPECT_EQ(part, deflated.substr(0, 5000));
   // A deflated block can be neither overwritten nor skipped in place, since a position in the
   // stream does not match one in the data. Both refusals leave the restore usable, as the read of
   // "mark2" shows.
   EXPECT_EQ(Dumper_WriteBlockDataInPlace(d_, "no", 2), 0u);
   EXPECT_FALSE(Dumper_SkipBlockData(d_, 10));
   ASSERT_TRUE(Dumper_EndRestoreBlockItem(d_));
   got = 0;
   EXPECT_TRUE(Dumper_ReadItem(d_, "mark2", -1, -1, &got, 4));
   EXPECT_EQ(got, 42u);
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));

   std::string bytes = ReadFile(path_);
   std::string expect = stored;
   expect.replace(100, 3, "XYZ");
   // Searching for the whole patched block proves that the three bytes landed at offset 100 and
   // that their neighbours are unchanged.
   EXPECT_NE(bytes.find(expect), std::string::npos);
}

// The header's life: incomplete during a save, finished at its end, invalidated after a
// restore that asks so; the accepted magics and versions.
TEST_F(CheckpointDumper, MagicsVersionsAndInvalidation)
{
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   // The file is read while the save is still open, so the incomplete mark has to be on disk by
   // now and not just in memory.
   EXPECT_EQ(Le32(ReadFile(path_), 0), DUMPER_MAGIC_INCOMPLETE);
   ASSERT_TRUE(Dumper_EndSave(d_, 1));
   const std::string good = ReadFile(path_);
   ASSERT_EQ(Le32(good, 0), DUMPER_MAGIC_WIDE);

   // acceptIncomplete admits one more magic, the incomplete one; an invalidated or unknown magic
   // is refused with it too. Older versions down to 1 restore, while 9 is above
   // DUMPER_VERSION_WIDE.
   struct Case {
      uint32 magic, version;
      Bool acceptIncomplete;
      DumperError expect;
   } cases[] = {
      {DUMPER_MAGIC_WIDE, 8, FALSE, DUMPER_ERROR_SUCCESS},
      {DUMPER_MAGIC_WIDE, 1, FALSE, DUMPER_ERROR_SUCCESS},
      {DUMPER_MAGIC_INCOMPLETE, 8, FALSE, DUMPER_ERROR_BAD_MAGIC},
      {DUMPER_MAGIC_INCOMPLETE, 8, TRUE, DUMPER_ERROR_SUCCESS},
      {DUMPER_MAGIC_INVALID, 8, TRUE, DUMPER_ERROR_BAD_MAGIC},
      {0x12345678, 8, TRUE, DUMPER_ERROR_BAD_MAGIC},
      {DUMPER_MAGIC_WIDE, 9, FALSE, DUMPER_ERROR_NEWER_VERSION},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.magic);
      std::string bytes = good;
      // The magic is at offset 0 and the version at 4; the rest of the good file stays as it is,
      // so the result depends on these two fields.
      memcpy(&bytes[0], &c.magic, 4);
      memcpy(&bytes[4], &c.version, 4);
      WriteFile(path_, bytes);
      LogCapture log;
      EXPECT_EQ(Dumper_BeginRestoreEx(d_, path_.c_str(), FALSE, c.acceptIncomplete, NULL),
                c.expect);
      if (c.expect == DUMPER_ERROR_NEWER_VERSION) {
         EXPECT_TRUE(log.Has("DUMPER: restoring checkpoint version 9\n"));
      }
      if (c.expect == DUMPER_ERROR_SUCCESS) {
         EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
      } else {
         // A refused restore has already closed its file, so Dumper_EndRestore is not called and
         // the next round can begin at once.
         EXPECT_EQ(Dumper_GetFile(d_), nullptr);
      }
   }

   // The loop left a file of version 9 behind, so the good bytes are put back first.
   WriteFile(path_, good);
   chmod(path_.c_str(), 0600);
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   // The end reports failure because it could not change the magic. The file is still valid
   // afterwards, and the writable restore that follows depends on that.
   EXPECT_FALSE(Dumper_EndRestore(d_, TRUE));  // read-only: the header write fails
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), TRUE, NULL), DUMPER_ERROR_SUCCESS);
   EXPECT_TRUE(Dumper_EndRestore(d_, TRUE));
   EXPECT_EQ(Le32(ReadFile(path_), 0), DUMPER_MAGIC_INVALID);
   EXPECT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_BAD_MAGIC);
   EXPECT_EQ(Dumper_BeginRestore(d_, (dir_ + "/none").c_str(), FALSE, NULL),
             DUMPER_ERROR_CANT_OPEN);
   EXPECT_STREQ(Dumper_ErrorString(DUMPER_ERROR_BAD_MAGIC), "Bad magic in the header");
   // NULL is not one of the error constants and gets the fallback text.
   EXPECT_STREQ(Dumper_ErrorString(NULL), "Unknown dumper error.");
}

// A save that fails over an existing checkpoint must not leave the old header describing
// overwritten groups; a group-count mismatch is a failed save.
TEST_F(CheckpointDumper, FailedSaveOverExistingFileDoesNotRestore)
{
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), FALSE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   uint32 v = 1;
   ASSERT_TRUE(Dumper_WriteItem(d_, "v", -1, -1, &v, 4));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_EndRestore(d_, FALSE));

   LogCapture log;
   // The save announces two groups but writes one. The old file is opened without truncation, so
   // its bytes are overwritten in place.
   ASSERT_TRUE(Dumper_BeginSave(d_, 2, path_.c_str(), FALSE, 0, NULL));
   EXPECT_TRUE(log.Has("DUMPER: Modifying checkpoint file"));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "other"));
   ASSERT_TRUE(Dumper_WriteItem(d_, "w", -1, -1, &v, 4));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   // On a count mismatch the header is not finished and keeps the incomplete magic, which is why
   // the restore below reports a bad magic.
   EXPECT_FALSE(Dumper_EndSave(d_, 2));
   EXPECT_TRUE(log.Has("DUMPER: Ending save. #groups expected 2, got 1."));
   EXPECT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_BAD_MAGIC);
}

// Checks the limits on groups, names, item sizes and alignment masks. A refused call must leave
// the save usable: after the refusals both saves still end with success.
TEST_F(CheckpointDumper, GroupAndNameLimits)
{
   LogCapture log;
   ASSERT_TRUE(Dumper_BeginSave(d_, 192, path_.c_str(), TRUE, 0, NULL));
   for (int i = 0; i < 192; i++) {
      std::string name = "g" + std::to_string(i);
      ASSERT_TRUE(Dumper_BeginGroup(d_, name.c_str()));
      ASSERT_TRUE(Dumper_EndGroup(d_));
   }
   // The 193rd group is turned down without spoiling the 192 before it, so the end of the save
   // still succeeds with that count.
   EXPECT_FALSE(Dumper_BeginGroup(d_, "one-too-many"));
   EXPECT_TRUE(log.Has("DUMPER: Too many groups\n"));
   ASSERT_TRUE(Dumper_EndSave(d_, 192));
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   EXPECT_EQ(Dumper_GetGroupCount(d_), 192u);
   EXPECT_TRUE(Dumper_BeginRestoreGroup(d_, "g191"));
   EXPECT_FALSE(Dumper_BeginRestoreGroup(d_, "g192"));
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));

   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   uint32 v = 0;
   // A name field has DUMPER_NAME_LEN bytes, NUL included: 63 characters fit, 64 do not.
   std::string n64(64, 'n'), n63(63, 'n');
   EXPECT_FALSE(Dumper_WriteItem(d_, n64.c_str(), -1, -1, &v, 4));
   EXPECT_FALSE(Dumper_WriteItem(d_, "", -1, -1, &v, 4));
   // The size has to be refused before the value is read, because v has 4 bytes and not 9.
   EXPECT_FALSE(Dumper_WriteItem(d_, "nine", -1, -1, &v, 9));
   EXPECT_TRUE(Dumper_WriteItem(d_, n63.c_str(), -1, -1, &v, 4));
   // A mask has to be one less than a power of two. 3000 + 1 = 3001 is not one, while 4095 + 1 =
   // 4096 would be.
   EXPECT_FALSE(Dumper_BeginBlockItem(d_, "b", -1, -1, 10, 3000));  // not 2^k - 1
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));
}

// A 32-bit file keeps offsets in 32 bits: a save that would pass 4 GiB fails instead of
// writing truncated values (the reserved areas are never written, so nothing big lands).
TEST_F(CheckpointDumper, ThirtyTwoBitSavePast4GiBFails)
{
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), FALSE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "mem"));
   // This reserves 3 GiB and the next call 1 GiB. Together they are exactly 2^32 bytes, so the
   // header, the table and the alignment in front of them push the end past what 32 bits can hold.
   EXPECT_TRUE(Dumper_ReserveBlockItem(d_, "lo", -1, -1, 0xC0000000u, 4095));
   EXPECT_FALSE(Dumper_HasError(d_));
   EXPECT_FALSE(Dumper_ReserveBlockItem(d_, "hi", -1, -1, 0x40000000u, 4095));
   EXPECT_TRUE(Dumper_HasError(d_));
   // The result is ignored since the error flag is already set; what counts is that the end of the
   // save reports the failure.
   Dumper_EndGroup(d_);
   EXPECT_FALSE(Dumper_EndSave(d_, 1));
   struct stat st;
   ASSERT_EQ(stat(path_.c_str(), &st), 0);
   // st_blocks counts allocated space, in 512-byte units on Linux, so the limit is 32 KiB. The
   // file's apparent size would not tell whether far data had been written.
   EXPECT_LT(st.st_blocks, 64);  // nothing was written at the far end

   // The same sizes fit the 64-bit form.
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 0, NULL));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "mem"));
   EXPECT_TRUE(Dumper_ReserveBlockItem(d_, "lo", -1, -1, 0xC0000000u, 4095));
   EXPECT_TRUE(Dumper_ReserveBlockItem(d_, "hi", -1, -1, 0x40000000u, 4095));
   EXPECT_FALSE(Dumper_HasError(d_));
   Dumper_EndGroup(d_);
   EXPECT_TRUE(Dumper_EndSave(d_, 1));
}

// A checkpoint saved with a key is an encrypted data file and restores only with it.
TEST_F(CheckpointDumper, KeyedCheckpoint)
{
   CryptoKey *key = NULL, *other = NULL;
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &key), 0);
   ASSERT_EQ(CryptoKey_Generate(CryptoCipherAES_128, &other), 0);
   const std::string data = Pattern(50000, 11);
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 1, key));
   // With a key the file is not plain, although it is open for writing.
   EXPECT_FALSE(Dumper_IsPlainWritable(d_));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   ASSERT_TRUE(Dumper_BeginBlockItem(d_, "b", -1, -1, data.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d_, data.data(), data.size()), data.size());
   ASSERT_TRUE(Dumper_EndBlockItem(d_));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));

   // A plain 64-bit checkpoint would start with d2bed2be, the little-endian bytes of
   // DUMPER_MAGIC_WIDE. Other bytes here show that the encrypted layer lies beneath the format.
   EXPECT_EQ(oracle::Shell("xxd -p -l4 '" + path_ + "'"), "9edd4389\n");

   // Saved again over itself, stored and aligned: the encrypted file is modified in place.
   LogCapture log;
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 0, key));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   for (int i = 0; i < 3; i++) {
      // Three stored blocks of 50000 bytes need more room than the single deflated one saved
      // before, so this save both overwrites the old file and extends it.
      ASSERT_TRUE(Dumper_BeginBlockItem(d_, "page", i, -1, data.size(), 4095));
      ASSERT_EQ(Dumper_WriteBlockData(d_, data.data(), data.size()), data.size());
      ASSERT_TRUE(Dumper_EndBlockItem(d_));
   }
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1)) << log.text();
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, key), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   bool same;
   // Fetching the last page first makes the dumper pass over the two before it, so the restore
   // also has to find its position in the encrypted file.
   EXPECT_EQ(ReadBlock("page", 2, -1, &same), data);
   EXPECT_TRUE(same);
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
   // The third save goes the other way, writing less data over the larger file, and the result
   // still has to restore below.
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), TRUE, 1, key));
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   ASSERT_TRUE(Dumper_BeginBlockItem(d_, "b", -1, -1, data.size(), 0));
   ASSERT_EQ(Dumper_WriteBlockData(d_, data.data(), data.size()), data.size());
   ASSERT_TRUE(Dumper_EndBlockItem(d_));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));
   struct stat st;
   ASSERT_EQ(stat(path_.c_str(), &st), 0);
   // The mask drops the file type bits and leaves the permissions: reading and writing for the
   // owner alone.
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   // Without a key the failure comes from opening the file, before the magic is looked at. With a
   // wrong key the test asks only for some failure and leaves open which one.
   EXPECT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_CANT_OPEN);
   EXPECT_NE(Dumper_BeginRestore(d_, path_.c_str(), FALSE, other), DUMPER_ERROR_SUCCESS);
   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, key), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   bool ok;
   EXPECT_EQ(ReadBlock("b", -1, -1, &ok), data);
   EXPECT_TRUE(ok);
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));
   // The keys are released after the last restore that used them has ended.
   CryptoKey_Free(key);
   CryptoKey_Free(other);
}

// A caller's own file layer (here stdio) plugs in through the open function, which
// installs the other six; a failing write shows in the save's result.
bool access_ok(const char *path) { return access(path, F_OK) == 0; }

namespace stdio {
// Shared by the functions below. A test that sets it has to clear it again, because it outlives
// the test's dumper.
bool failWrites = false;
int opens = 0;
// The dumper keeps the handle that Open returned, so the cast gives back the same FILE pointer.
FILE *F(Dumper *d) { return static_cast<FILE *>(Dumper_GetFile(d)); }
Bool Close(Dumper *d) { return fclose(F(d)) == 0; }
// The table's contract has no partial reads, so a short fread is reported as -1 like an error.
ssize_t Read(Dumper *d, void *buf, size_t n)
{
   return fread(buf, 1, n, F(d)) == n ? (ssize_t)n : -1;
}
ssize_t Write(Dumper *d, const void *buf, size_t n)
{
   if (failWrites) {
      // The code has to be recorded in the dumper here: the -1 alone does not say what went wrong,
      // and Dumper_GetFileError returns this value later.
      Dumper_SetFileError(d, FILEIO_WRITE_ERROR_NOSPC);
      return -1;
   }
   return (ssize_t)fwrite(buf, 1, n, F(d));
}
void Seek(Dumper *d, uint64 pos) { fseeko(F(d), (off_t)pos, SEEK_SET); }
Bool SetSize(Dumper *d, uint64 size) { return ftruncate(fileno(F(d)), (off_t)size) == 0; }
const char *Error(Dumper *d) { return "stdio failure"; }
// Opens a stdio stream according to the table's rules. For a save, "w+b" would truncate an
// existing file, so it is used only when there is none and "r+b" otherwise. For a restore, the
// access flags choose between "r+b" and "rb", and neither creates a file. The key is ignored.
void *Open(Dumper *d, const char *path, Bool create, int access, CryptoKey *key)
{
   opens++;
   FILE *f = fopen(path, create ? (access_ok(path) ? "r+b" : "w+b")
                                : (access & DUMPER_ACCESS_WRITE ? "r+b" : "rb"));
   if (f != NULL) {
      // The other six functions are installed only with a valid handle, since they all work on it.
      Dumper_SetFileFunctions(d, Close, Read, Write, Seek, SetSize, Error);
      Dumper_SetOpenFlag(d, TRUE);
   }
   return f;
}
}  // namespace stdio

TEST_F(CheckpointDumper, ReplaceableFileFunctions)
{
   // Setting a function returns the previous one, which for a new dumper is the default open.
   EXPECT_EQ(Dumper_SetFileOpen(d_, stdio::Open), Dumper_DefaultFileOpen);
   uint32 v = 9;
   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), FALSE, 0, NULL));
   EXPECT_TRUE(Dumper_GetOpenFlag(d_));
   EXPECT_FALSE(Dumper_IsPlainWritable(d_));  // the default open's business only
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   ASSERT_TRUE(Dumper_WriteItem(d_, "v", -1, -1, &v, 4));
   ASSERT_TRUE(Dumper_EndGroup(d_));
   ASSERT_TRUE(Dumper_EndSave(d_, 1));
   PyFile f;
   ASSERT_TRUE(PyRead(path_, &f));
   ASSERT_EQ(f.groups.size(), 1u);
   EXPECT_EQ(f.groups[0].items[0].value, 9u);

   ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
   ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
   uint32 got = 0;
   EXPECT_TRUE(Dumper_ReadItem(d_, "v", -1, -1, &got, 4));
   EXPECT_EQ(got, 9u);
   Dumper_EndRestoreGroup(d_, "g");
   EXPECT_TRUE(Dumper_EndRestore(d_, FALSE));

   ASSERT_TRUE(Dumper_BeginSave(d_, 1, path_.c_str(), FALSE, 0, NULL));
   // Writes start to fail after the save has begun, when the header with the incomplete magic has
   // already been handed to the stream.
   stdio::failWrites = true;
   ASSERT_TRUE(Dumper_BeginGroup(d_, "g"));
   // The call returns TRUE although nothing was written. A caller can write many items and check
   // once, through the error flag or the result of Dumper_EndSave.
   EXPECT_TRUE(Dumper_WriteItem(d_, "v", -1, -1, &v, 4));  // failures show in the flag
   EXPECT_TRUE(Dumper_HasError(d_));
   EXPECT_STREQ(Dumper_GetFileErrorString(d_), "stdio failure");
   EXPECT_EQ(Dumper_GetFileError(d_), (int)FILEIO_WRITE_ERROR_NOSPC);
   Dumper_EndGroup(d_);
   EXPECT_FALSE(Dumper_EndSave(d_, 1));
   stdio::failWrites = false;
   // One open for each of the two saves and one for the restore between them; the restore attempt
   // below comes after this check.
   EXPECT_EQ(stdio::opens, 3);
   // The save failed after its start: the file no longer restores.
   EXPECT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_BAD_MAGIC);
}

// Damaged files: each is a clear failure without a crash or a read past a buffer.
TEST_F(CheckpointDumper, DamagedFilesFailCleanly)
{
   auto u16 = [](uint16 v) { return std::string(reinterpret_cast<char *>(&v), 2); };
   auto u32 = [](uint32 v) { return std::string(reinterpret_cast<char *>(&v), 4); };
   auto u64 = [](uint64 v) { return std::string(reinterpret_cast<char *>(&v), 8); };
   // A one-group 64-bit file around the given item bytes.
   auto file = [&](const std::string &items, uint32 count = 1) {
      std::string name(64, '\0');
      name[0] = 'g';
      std::string body = items + u16(0);
      return u32(DUMPER_MAGIC_WIDE) + u32(8) + u32(count) + name + u64(92) +
             u64(body.size()) + body + u16(0);
   };
   auto tag = [&](unsigned nameLen, unsigned nIdx, unsigned code) {
      // The name length goes to bits 8 to 15, the index count to bits 6 and 7 and the size code
      // below them. tag(2, 0, 4) is 0x0204 and tag(1, 3, 4) is 0x01c4.
      return u16((uint16)(nameLen << 8 | nIdx << 6 | code));
   };

   // Header and table.
   struct HeadCase {
      const char *what;
      std::string bytes;
      DumperError expect;
   } heads[] = {
      {"truncated header", u32(DUMPER_MAGIC_WIDE) + u32(8), DUMPER_ERROR_BAD_MAGIC},
      {"193 groups", file("", 193), DUMPER_ERROR_IO_ERROR},
      {"2^32-1 groups", file("", 0xffffffffu), DUMPER_ERROR_IO_ERROR},
      {"table cut short", file("", 2).substr(0, 12 + 100), DUMPER_ERROR_IO_ERROR},
   };
   for (const HeadCase &c : heads) {
      SCOPED_TRACE(c.what);
      WriteFile(path_, c.bytes);
      EXPECT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), c.expect);
      EXPECT_EQ(Dumper_GetFile(d_), nullptr);
   }

   // Items: the bad one ends the group's items; an item before it still reads.
   const std::string good = tag(2, 0, 4) + "ok" + u32(3);
   const std::string deflated = [] {
      std::string src = Pattern(50000, 7);
      // compressBound gives the largest size the stream can have. compress2 replaces n with the
      // real one, and the string is cut to it.
      uLongf n = compressBound(src.size());
      std::string out(n, '\0');
      compress2(reinterpret_cast<Bytef *>(out.data()), &n,
                reinterpret_cast<const Bytef *>(src.data()), src.size(), 6);
      out.resize(n);
      return out;
   }();
   // A block body here is the stored size, the full size, a u16 and the data. The cut inline value
   // needs 8 bytes, but "abc", the end tag and the terminator give 7, so the file ends first. The
   // last stream is intact, yet it inflates to 50000 bytes where its header promises 60000.
   struct ItemCase {
      const char *what;
      std::string item;
      bool blockBegins;  // the block header itself is sound; reading its data fails
   } items[] = {
      {"name length 0", tag(0, 0, 4) + u32(1), false},
      {"name length 64", tag(64, 0, 4) + std::string(64, 'x') + u32(1), false},
      {"size code 0", tag(1, 0, 0) + "x", false},
      {"size code 9", tag(1, 0, 9) + "x" + std::string(9, '\1'), false},
      {"size code 61", tag(1, 0, 61) + "x" + std::string(61, '\1'), false},
      {"three indices", tag(1, 3, 4) + "x" + u32(1) + u32(2) + u32(3) + u32(4), false},
      {"cut inline value", tag(1, 0, 8) + "x" + "abc", false},
      {"stored block past the end", tag(1, 0, 63) + "x" + u64(1000) + u64(1000) + u16(0) +
                                        "short", true},
      {"block size past 2^64", tag(1, 0, 63) + "x" + u64(~0ULL) + u64(~0ULL) + u16(0), false},
      {"cut deflate stream", tag(1, 0, 62) + "x" + u64(deflated.size() / 2) + u64(50000) +
                                 u16(0) + deflated.substr(0, deflated.size() / 2), true},
      {"stream shorter than its size", tag(1, 0, 62) + "x" + u64(deflated.size()) +
                                           u64(60000) + u16(0) + deflated, true},
   };
   for (const ItemCase &c : items) {
      SCOPED_TRACE(c.what);
      WriteFile(path_, file(good + c.item));
      ASSERT_EQ(Dumper_BeginRestore(d_, path_.c_str(), FALSE, NULL), DUMPER_ERROR_SUCCESS);
      ASSERT_TRUE(Dumper_BeginRestoreGroup(d_, "g"));
      uint64 size = DUMPER_ANY_SIZE;
      if (c.blockBegins) {
         ASSERT_TRUE(Dumper_BeginRestoreBlockItem(d_, "x", -1, -1, &size));
         // The buffer has the size the damaged header claims, 1000, 50000 or 60000 bytes, so a
         // correct count of 0 cannot come from asking for too little.
         std::string buf(size, '\0');
         // A read that cannot deliver everything returns 0 and not the part it got; in the stored
         // case 9 bytes of file remain where 1000 are asked for.
         EXPECT_EQ(Dumper_ReadBlockData(d_, buf.data(), buf.size()), 0u);
         EXPECT_TRUE(Dumper_HasError(d_));
         Dumper_EndRestoreBlockItem(d_);
      } else {
         EXPECT_FALSE(Dumper_BeginRestoreBlockItem(d_, "x", -1, -1, &size));
         uint32 v = 0;
         // Asking for the bad item passes "ok", which moves to the read-ahead list. It is still
         // there afterwards, so the damage does not cost the items in front of it.
         EXPECT_FALSE(Dumper_ReadItem(d_, "x", -1, -1, &v, 4));
         EXPECT_TRUE(Dumper_ReadItem(d_, "ok", -1, -1, &v, 4));
         EXPECT_EQ(v, 3u);
      }
      Dumper_EndRestoreGroup(d_, "g");
      // The results of the closing calls do not matter after the damage, but the calls are needed
      // so that the next round can begin a restore on the same dumper.
      Dumper_EndRestore(d_, FALSE);
   }
}

}  // namespace
