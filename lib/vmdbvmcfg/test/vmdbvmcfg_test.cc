// Configuration dictionaries read into a subtree and written back, against files on disk
// and the sha1sum command.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary.h"
#include "fileLock.h"
#include "logCapture.h"
#include "vmdbCallback.h"
#include "vmdbDb.h"
#include "vmdbDecl.h"
#include "vmdbInt.h"
#include "vmdbvmcfg.h"
#include "vmdbvmcfgTestUtil.h"

namespace {

#define CSRC "vmdbvmcfg_test"

const char kFixture[] =
   ".encoding = \"UTF-8\"\n"
   "uuid = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n"
   "displayName = \"Test VM\"\n"
   "memsize = \"512\"\n"
   "ethernet.0.present = \"1\"\n"
   "ethernet.0.address = \"00:50:56:01:02:03\"\n"
   "ethernet.1.present = \"0\"\n"
   "unknown.key = \"kept\"\n"
   "memsize.bogus = \"also kept\"\n"
   "net.nat.name = \"lanx8\"\n";

class VmCfg : public VmCfgFixture {
protected:
   VmCfg() : VmCfgFixture("vmdbvmcfg", false) {}
   void WriteFixture(const std::string &path)
   {
      std::ofstream(path) << kFixture;
   }
   std::string Get(const char *path)
   {
      char buf[256];
      VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
      return err == 0 ? buf : "<" + std::to_string(err) + ">";
   }
   /*
    * Reads lines as one file (after head) into /r/ and each line alone into /q/: the two
    * must read the same at each of rels and give the same digest. mustRead: every read
    * answers 0 (else a refused value may make one answer an error). asSets: each line is
    * "name=value", set in the dictionary rather than loaded (for names no file can hold).
    */
   void ExpectOneFileReadsAsEachLine(const std::vector<const char *> &lines, const char *head,
                                     bool mustRead, const std::vector<const char *> &rels,
                                     bool asSets = false)
   {
      auto fill = [asSets](Dictionary *d, const std::string &text) {
         if (!asSets) {
            return (bool)Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE);
         }
         std::stringstream ss(text);
         std::string line;
         while (std::getline(ss, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) {
               return false;
            }
            Dict_SetString(d, line.c_str() + eq + 1, "%s", line.substr(0, eq).c_str());
         }
         return true;
      };
      std::string text = head;
      for (const char *l : lines) {
         text += std::string(l) + "\n";
      }
      Dictionary *whole = Dictionary_Create();
      ASSERT_TRUE(fill(whole, text));
      VmdbError err = VmdbVmCfgUtil_ReadDict(ctx, whole, "/r/", TRUE);
      Dictionary_Free(whole);
      if (mustRead) {
         ASSERT_EQ(0, err);
      }
      for (const char *l : lines) {
         Dictionary *one = Dictionary_Create();
         ASSERT_TRUE(fill(one, std::string(l) + "\n")) << l;
         err = VmdbVmCfgUtil_ReadDict(ctx, one, "/q/", FALSE);
         if (mustRead) {
            EXPECT_EQ(0, err) << l;
         }
         Dictionary_Free(one);
      }
      for (const char *rel : rels) {
         EXPECT_EQ(Get(("/q/" + std::string(rel)).c_str()),
                   Get(("/r/" + std::string(rel)).c_str()))
            << rel;
      }
      EXPECT_EQ(Digest("/q/"), Digest("/r/"));
   }
};

TEST_F(VmCfg, RoundTripKeepsEveryLine)
{
   WriteFixture(file);
   ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, nullptr, TRUE));
   EXPECT_EQ("Test VM", Get("/r/displayName"));
   EXPECT_EQ("512", Get("/r/memsize"));
   EXPECT_EQ("00:50:56:01:02:03", Get("/r/ethernet/#0/address"));
   Bool present = TRUE;
   EXPECT_GE(Vmdb_GetBool(ctx, "/r/ethernet/#1/present", &present), 0);
   EXPECT_FALSE(present);
   EXPECT_EQ("nat", Get("/r/net"));   // the name selected the branch
   EXPECT_EQ("lanx8", Get("/r/net/nat/name"));

   // Unchanged: written back line for line.
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                        TRUE, nullptr));
   std::vector<std::string> want = Lines(kFixture), got = Lines(ReadAll(file));
   for (auto &l : want) {
      EXPECT_NE(got.end(), std::find(got.begin(), got.end(), l)) << l;
   }
   // A changed value is replaced in place; an unset one goes; the rest stays.
   ASSERT_EQ(0, Vmdb_SetInt(ctx, "/r/memsize", 1024));
   ASSERT_EQ(0, Vmdb_Unset(ctx, "/r/ethernet/#0/address"));
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                        TRUE, nullptr));
   got = Lines(ReadAll(file));
   for (auto &l : want) {
      bool changed = l.rfind("memsize =", 0) == 0 || l.rfind("ethernet.0.address", 0) == 0;
      EXPECT_EQ(!changed, std::find(got.begin(), got.end(), l) != got.end()) << l;
   }
   EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "memsize = \"1024\""));
}

// Excluded prefixes keep secrets out of the file: a write removes every line below one,
// whether the subtree holds the same value, another one, none, or a name the schema
// does not know below it; the other lines stay.
TEST_F(VmCfg, WriteLeavesNoExcludedLine)
{
   WriteFixture(file);
   ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, nullptr, TRUE));
   // Lines the subtree never read, as an older writer or a hand edit leaves them.
   std::ofstream(file, std::ios::app) << "ethernet.1.address = \"admin password\"\n"
                                      << "ethernet.2.address.old = \"join credential\"\n";
   static const char *const skip[] = {"displayName/", "ethernet/#/address/", "memsize/",
                                      nullptr};
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                        TRUE, skip));
   struct Case {
      const char *start;
      bool kept;
   } cases[] = {
      {"displayName ", false},          // the subtree holds the same value
      {"memsize ", false},              // a different value
      {"memsize.bogus ", false},        // unknown below an excluded leaf
      {"ethernet.0.address ", false},   // an array element's excluded member
      {"ethernet.1.address ", false},   // not in the subtree at all
      {"ethernet.2.address.old ", false},
      {"ethernet.0.present ", true},
      {"unknown.key ", true},
      {"net.nat.name ", true},
   };
   std::string text = ReadAll(file);
   for (const Case &c : cases) {
      bool found = false;
      for (const std::string &l : Lines(text)) {
         found = found || l.rfind(c.start, 0) == 0;
      }
      EXPECT_EQ(found, c.kept) << c.start << "\n" << text;
   }
}

TEST_F(VmCfg, DigestIsSha1OfTheDictionaryText)
{
   WriteFixture(file);
   ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, nullptr, TRUE));
   ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/q/", file.c_str(), nullptr, nullptr, TRUE));
   std::string d = Digest("/r/");
   EXPECT_EQ(d, Digest("/q/"));   // same values, same digest

   // The subtree alone, written to a new file, is the text the digest covers.
   std::string fresh = dir + "/fresh.kyrn";
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", fresh.c_str(), FALSE, nullptr, nullptr,
                                        FALSE, nullptr));
   EXPECT_EQ(d, Sha1sumOf(fresh));

   ASSERT_EQ(0, Vmdb_Set(ctx, "/q/displayName", "Other"));
   EXPECT_NE(d, Digest("/q/"));
}

// A security interface that refuses to set one path.
struct RefuseSet {
   VmdbSecurityOps ops;
   std::string path;

   static void Nop(VmdbSecurityOps *) {}
   static void Lock(VmdbSecurityOps *, Bool) {}
   static VmdbError CheckOp(VmdbSecurityOps *o, const char *, const char *path, int kind,
                            const char *, uint64 *, uint32 *)
   {
      return kind == VMDB_OP_SET && ((RefuseSet *)o)->path == path ? VMDB_E_ACCESS_DENIED : 0;
   }
   explicit RefuseSet(const char *p) : path(p) { ops = {Nop, Nop, Lock, CheckOp, nullptr}; }
};

// The read is one commit; when the database refuses that commit for one entry, every
// other entry is still read.
TEST_F(VmCfg, AnEntryTheCommitRefusesCostsOnlyItself)
{
   WriteFixture(file);
   static RefuseSet refuse("/r/displayName/");   // the database keeps it to its end
   ASSERT_EQ(0, VmdbDb_SetSecurityOps(db, &refuse.ops));
   VmdbCtx *user = nullptr;
   ASSERT_EQ(0, Vmdb_AllocCtx_Secure(db, "alice", &user));
   EXPECT_EQ(0, VmdbVmCfgUtil_ReadFile(user, "/r/", file.c_str(), nullptr, nullptr, TRUE));
   Vmdb_FreeCtx(user);
   EXPECT_EQ(1, Vmdb_IsUnset(ctx, "/r/displayName"));
   EXPECT_EQ("512", Get("/r/memsize"));
   EXPECT_EQ("00:50:56:01:02:03", Get("/r/ethernet/#0/address"));
   EXPECT_EQ("lanx8", Get("/r/net/nat/name"));
}

// Names of one file share their leading components (the elements of an array, one after
// another; a branch and then another). Read as one file they end as the same lines read
// one at a time, where no name can begin from the last: the same values, the same digest.
// The cases put a name beside one that only begins with its bytes ("1" and "1x"), a name
// that ends where the last went on, empty components, and branch switches back and forth.
TEST_F(VmCfg, NamesThatBeginAsTheLastReadAsEachAlone)
{
   const char *const lines[] = {
      "ethernet.0.present = \"1\"",
      "ethernet.0.address = \"00:50:56:01:02:03\"",
      "ethernet.1.present = \"1\"",
      "ethernet.1x.present = \"1\"",
      "ethernet.10.address = \"00:50:56:0a:0b:0c\"",
      "ethernet.1 = \"an element is no value\"",
      "ethernet..1.address = \"00:50:56:00:00:01\"",
      "memsize = \"1024\"",
      "memsize.bogus = \"unknown below a value\"",
      "net.nat.name.deeper = \"unknown\"",
      "net.bridged = \"x\"",
      "net.nat.name = \"lanx9\"",
      "displayName = \"last\"",
   };
   ExpectOneFileReadsAsEachLine(
      std::vector<const char *>(std::begin(lines), std::end(lines)), ".encoding = \"UTF-8\"\n",
      true,
      {"ethernet/#0/present", "ethernet/#0/address", "ethernet/#1/present",
       "ethernet/#1x/present", "ethernet/#10/address", "ethernet/#1/address", "memsize", "net",
       "net/nat/name", "displayName"});
   EXPECT_EQ("lanx9", Get("/r/net/nat/name"));
   EXPECT_EQ("nat", Get("/r/net"));
   EXPECT_EQ("00:50:56:00:00:01", Get("/r/ethernet/#1/address"));
}

// Names of one array's elements one after another, each the last one's but for its index,
// are walked from the last one's levels. Read as one file they end as each line read
// alone: the index growing and shrinking, a name whose rest differs, one after a name of
// no node, one after a value the type check refuses, and a branch the read selects.
TEST_F(VmCfg, ElementsOneAfterAnotherReadAsEachAlone)
{
   const char *const lines[] = {
      "ethernet.7.present = \"1\"",
      "ethernet.12.present = \"1\"",
      "ethernet.3.present = \"0\"",
      "ethernet.3.bogus = \"no node\"",
      "ethernet.4.present = \"1\"",
      "ethernet.4.address = \"00:50:56:00:00:04\"",
      "ethernet.50.address = \"00:50:56:00:00:50\"",
      "ethernet.6.present = \"not a bool\"",
      "ethernet.8.present = \"1\"",
      "ethernet.9.present = \"1\"",
      "net.bridged = \"x\"",
      "net.nat.name = \"lanx3\"",
   };
   ExpectOneFileReadsAsEachLine(
      std::vector<const char *>(std::begin(lines), std::end(lines)), "", false,
      {"ethernet/#7/present", "ethernet/#12/present", "ethernet/#3/present",
       "ethernet/#4/present", "ethernet/#4/address", "ethernet/#50/address",
       "ethernet/#6/present", "ethernet/#8/present", "ethernet/#9/present", "net",
       "net/nat/name"});
   EXPECT_EQ("1", Get("/r/ethernet/#12/present"));
   EXPECT_EQ("1", Get("/r/ethernet/#9/present"));
   EXPECT_EQ("lanx3", Get("/r/net/nat/name"));
}

// A name beside an element's is first tried as the same name with another index: names
// that only look so (an index with one or two marks or a slash, no index, a rest longer
// or another by a byte, an index of two components) read as each line alone.
TEST_F(VmCfg, NamesBesideAnElementsReadAsEachAlone)
{
   const char *const lines[] = {
      "ethernet.2.present=1",   "ethernet.#3.present=1", "ethernet.##4.present=1",
      "ethernet.6.present=1",   "ethernet..present=0",   "ethernet.7.present=0",
      "ethernet.7.presenx=1",   "ethernet.8.present=1",  "ethernet.9.present.x=1",
      "ethernet.10.present=1",  "ethernet.1.0.present=0", "ethernet.11.present=1",
      "ethernet.5.present=1",   "ethernet.5/x.present=0",
   };
   ExpectOneFileReadsAsEachLine(
      std::vector<const char *>(std::begin(lines), std::end(lines)), "", true,
      {"ethernet/#2/present", "ethernet/##3/present", "ethernet/###4/present",
       "ethernet/#5/present", "ethernet/#5/x/present", "ethernet/#6/present",
       "ethernet/#7/present", "ethernet/#8/present", "ethernet/#9/present",
       "ethernet/#10/present", "ethernet/#1/present", "ethernet/#11/present"},
      true);
   EXPECT_EQ("1", Get("/r/ethernet/#10/present"));
   EXPECT_EQ("1", Get("/r/ethernet/#11/present"));
}

// Values the line form escapes, and names a dictionary takes for one (they differ only in
// case): the digest still covers exactly what a new file of the subtree holds.
TEST_F(VmCfg, DigestOfEscapedValuesAndNamesEqualButForCase)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, CSRC, __LINE__, "c", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, CSRC, __LINE__);
   VmdbDeclState_Node(s, CSRC, __LINE__, "Name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, CSRC, __LINE__, "name", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, CSRC, __LINE__, "text", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, CSRC, __LINE__);
   ASSERT_EQ(0, VmdbDeclState_Finish(s, CSRC, __LINE__));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/c/Name", "first"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/c/name", "second"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/c/text", "a \"quoted\" | pipe\tand\nline, caf\xc3\xa9 # not a comment"));

   std::string fresh = dir + "/fresh.kyrn";
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/c/", fresh.c_str(), FALSE, nullptr, nullptr,
                                        FALSE, nullptr));
   std::string text = ReadAll(fresh);
   EXPECT_NE(std::string::npos, text.find("Name = \"second\"")) << text;
   EXPECT_EQ(std::string::npos, text.find("name = ")) << text;
   EXPECT_EQ(Digest("/c/"), Sha1sumOf(fresh));
}

// Names that meet only when letters are taken without case, when array marks are left
// out or when an element's index holds a ".", beside names that only look alike, and
// texts of many pages (a name meeting one pages before it, or none): the digest is still
// that of a new file of the subtree, whose dictionary keeps one line for a name set twice.
TEST_F(VmCfg, DigestOfNamesThatMeetOnlyWithoutCaseOrMarks)
{
   const struct {
      const char *root;
      bool both;     // a node holding a plain and an ordered array
      bool dotted;   // an element's declared child named with a "."
      const char *filler;   // indices of 400 elements more, each with a long value
      std::vector<std::pair<const char *, const char *>> sets;
      size_t lines;   // in the file, with its encoding line
   } cases[] = {
      {"d0", false, false, nullptr, {{"arr/#a/y", "1"}, {"arr/#A/y", "2"}}, 2},
      {"d1", true, false, nullptr, {{"both/#1/v", "1"}, {"both/##1/v", "2"}}, 2},
      {"d2", false, false, nullptr, {{"arr/#1/x/y", "p"}, {"arr/#1.x/y", "q"}}, 2},
      {"d3", false, true, nullptr, {{"arr/#1/x/y", "p"}, {"arr/#1/x.y", "q"}}, 2},
      {"d4", false, false, nullptr, {{"arr/#B/y", "1"}, {"arr/#c/y", "2"}}, 3},
      {"d5", true, false, nullptr, {{"both/#1/v", "1"}, {"both/##2/v", "2"}}, 3},
      {"d6", false, false, nullptr, {{"arr/#1/y", "1"}, {"arr/#2/x/y", "2"}, {"arr/#10/y", "3"}},
       4},
      {"d7", false, false, "B%03d", {{"arr/#A0/y", "1"}, {"arr/#a0/y", "2"}}, 402},
      {"d8", false, false, "f%03d", {{"arr/#a0/y", "1"}}, 402},
   };
   for (const auto &c : cases) {
      VmdbSchemaDeclState st;
      VmdbSchemaDeclState *s = &st;
      VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
      VmdbDeclState_Node(s, CSRC, __LINE__, c.root, VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, CSRC, __LINE__);
      VmdbDeclState_Node(s, CSRC, __LINE__, "arr", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, CSRC, __LINE__);
      VmdbDeclState_Node(s, CSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, CSRC, __LINE__);
      VmdbDeclState_Node(s, CSRC, __LINE__, "x", VMDB_TYPE_NODE, nullptr);
      VmdbDeclState_Descend(s, CSRC, __LINE__);
      VmdbDeclState_Node(s, CSRC, __LINE__, "y", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, CSRC, __LINE__);
      if (c.dotted) {
         VmdbDeclState_Node(s, CSRC, __LINE__, "x.y", VMDB_TYPE_STR, nullptr);
      }
      VmdbDeclState_Node(s, CSRC, __LINE__, "y", VMDB_TYPE_STR, nullptr);
      VmdbDeclState_Ascend(s, CSRC, __LINE__);
      VmdbDeclState_Ascend(s, CSRC, __LINE__);
      if (c.both) {
         VmdbDeclState_Node(s, CSRC, __LINE__, "both", VMDB_TYPE_NODE, nullptr);
         VmdbDeclState_Descend(s, CSRC, __LINE__);
         for (const char *array : {"#", "##"}) {
            VmdbDeclState_Node(s, CSRC, __LINE__, array, VMDB_TYPE_NODE, nullptr);
            VmdbDeclState_Descend(s, CSRC, __LINE__);
            VmdbDeclState_Node(s, CSRC, __LINE__, "v", VMDB_TYPE_STR, nullptr);
            VmdbDeclState_Ascend(s, CSRC, __LINE__);
         }
         VmdbDeclState_Ascend(s, CSRC, __LINE__);
      }
      VmdbDeclState_Ascend(s, CSRC, __LINE__);
      ASSERT_EQ(0, VmdbDeclState_Finish(s, CSRC, __LINE__)) << c.root;
      std::string root = std::string("/") + c.root + "/";
      for (const auto &[path, value] : c.sets) {
         ASSERT_EQ(0, Vmdb_Set(ctx, (root + path).c_str(), value)) << root << path;
      }
      for (int i = 0; c.filler != nullptr && i < 400; i++) {
         char index[16];
         snprintf(index, sizeof index, c.filler, i);
         std::string value(40 + i % 7, (char)('a' + i % 26));
         ASSERT_EQ(0, Vmdb_Set(ctx, (root + "arr/#" + index + "/y").c_str(), value.c_str()));
      }

      std::string fresh = dir + "/" + c.root + ".kyrn";
      ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, root.c_str(), fresh.c_str(), FALSE, nullptr,
                                           nullptr, FALSE, nullptr));
      EXPECT_EQ(c.lines, Lines(ReadAll(fresh)).size()) << root << "\n" << ReadAll(fresh);
      EXPECT_EQ(Digest(root.c_str()), Sha1sumOf(fresh)) << root;
   }
}

TEST_F(VmCfg, FailuresLeaveTheFileAlone)
{
   // Must exist, but does not: -55 and nothing created.
   std::string missing = dir + "/missing.kyrn";
   EXPECT_EQ(VMDB_E_FILE_NOT_FOUND,
             VmdbVmCfgUtil_WriteFile(ctx, "/r/", missing.c_str(), TRUE, nullptr, nullptr,
                                     FALSE, nullptr));
   EXPECT_NE(0, access(missing.c_str(), F_OK));
   EXPECT_EQ(VMDB_E_FILE_NOT_FOUND,
             VmdbVmCfgUtil_ReadFile(ctx, "/r/", missing.c_str(), nullptr, nullptr, FALSE));
   EXPECT_EQ(VMDB_E_INVALID_ARG,
             VmdbVmCfgUtil_ReadFile(ctx, "", file.c_str(), nullptr, nullptr, FALSE));

   // A value the schema refuses is skipped on the way in and kept on the way out.
   std::ofstream(file) << "memsize = \"lots\"\ndisplayName = \"A\"\n";
   EXPECT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, nullptr, TRUE));
   EXPECT_EQ("A", Get("/r/displayName"));
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                        FALSE, nullptr));
   std::vector<std::string> got = Lines(ReadAll(file));
   EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "displayName = \"A\""));

   // Another holder of the lock: -44 after the wait, the file untouched.
   std::string before = ReadAll(file);
   pid_t pid = fork();
   if (pid == 0) {
      int err = 0;
      FileLockToken *t = FileLock_Lock(file.c_str(), FALSE, 1000, &err);
      sleep(t != nullptr ? 5 : 0);
      _exit(0);
   }
   ASSERT_GT(pid, 0);
   usleep(300000);
   Vmdb_Set(ctx, "/r/displayName", "B");
   VmdbError err = VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                           TRUE, nullptr);
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
   EXPECT_EQ(VMDB_E_MESSAGE, err);
   EXPECT_EQ(before, ReadAll(file));
}

// A read outside a transaction makes one of its own, which it may build and commit at
// once; a read inside the caller's transaction goes entry by entry. From the same start,
// files read both ways into /r/ and /q/ end the same: values and unset markers with their
// versions, digests, answers and the callbacks' records. The files bring values at their
// defaults and empty ones, a value the check refuses, elements that come and go, a path
// named twice, a branch selected, and nothing at all.
TEST_F(VmCfg, AReadInItsOwnTransactionEndsAsOneInsideAnother)
{
   struct Watch {
      std::vector<std::string> calls;
      static void On(void *data, VmdbGenericFn, VmdbOp *ops)
      {
         std::string line;
         for (VmdbOp *op = ops; op != nullptr; op = op->next) {
            line += std::string(op->kind == VMDB_OP_SET ? " set " : " unset ") + op->path +
                    "=" + (op->value != nullptr ? op->value : "(null)");
         }
         static_cast<Watch *>(data)->calls.push_back(line);
      }
   } watch;
   VmdbCtx *watcher = nullptr;
   ASSERT_EQ(0, Vmdb_AllocCtx(db, &watcher));
   ASSERT_EQ(0, Vmdb_SetCtxParam(watcher, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)Watch::On));
   ASSERT_EQ(0, Vmdb_SetCtxParam(watcher, VMDB_CTX_PARAM_CALLBACK_CTX, (uintptr_t)&watch));
   ASSERT_EQ(0, Vmdb_RegisterCallback(watcher, "/r/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                      (VmdbGenericFn)abort));
   ASSERT_EQ(0, Vmdb_RegisterCallback(watcher, "/q/", VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                      (VmdbGenericFn)abort));
   // Every tuple below root: its path there, value or unset marker, version.
   auto tuples = [&](const char *root) {
      std::vector<std::string> out;
      struct Acc {
         VmdbDb *db;
         size_t skip;
         std::vector<std::string> *out;
      } acc = {db, strlen(root), &out};
      VmdbDb_Enumerate(
         db, root, FALSE,
         [](void *data, const char *, const char *key, const void *entry) -> VmdbError {
            Acc *a = static_cast<Acc *>(data);
            const VmdbTuple *t = static_cast<const VmdbTuple *>(entry);
            const char *v = VmdbStr(a->db, t->value);
            a->out->push_back(std::string(key + a->skip) + " " +
                              (t->hasValue ? std::string("=") + (v != nullptr ? v : "")
                                           : std::string("unset")) +
                              " v" + std::to_string((unsigned long long)t->version));
            return 0;
         },
         &acc);
      return out;
   };
   const char *const files[] = {
      "uuid = \"u1\"\ndisplayName = \"\"\nmemsize = \"256\"\n"
      "ethernet.0.present = \"0\"\nethernet.0.address = \"a0\"\n"
      "ethernet.1.present = \"1\"\nethernet.10.address = \"a10\"\nunknown.key = \"x\"\n",
      "uuid = \"u1\"\ndisplayName = \"\"\nmemsize = \"256\"\n"
      "ethernet.0.present = \"0\"\nethernet.0.address = \"a0\"\n"
      "ethernet.1.present = \"1\"\nethernet.10.address = \"a10\"\nunknown.key = \"x\"\n",
      "uuid = \"u3\"\nmemsize = \"1024\"\nethernet.1.present = \"0\"\n"
      "ethernet.1.address = \"a1\"\nethernet.2.address = \"a2\"\nethernet.12.present = \"1\"\n",
      "displayName = \"back\"\nethernet.12.present = \"1\"\nethernet.2.address = \"a2\"\n",
      "uuid = \"u2\"\nmemsize = \"512\"\nethernet.1.present = \"0\"\n"
      "ethernet.2.address = \"a2\"\nethernet.3.present = \"maybe\"\nethernet.4.present = \"1\"\n",
      "displayName = \"twice\"\nethernet.1.address = \"b1\"\nethernet..1.address = \"c1\"\n"
      "ethernet.2.address = \"b2\"\nethernet..2.address = \"c2\"\n",
      "memsize = \"lots\"\nethernet.5.present = \"1\"\n",
      "ethernet.6.present = \"1\"\nnet.nat.name = \"lanx4\"\nethernet.7.address = \"a7\"\n",
      "",
   };
   for (const char *text : files) {
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, text, DICT_LEVEL_FILE, FALSE)) << text;
      std::string ownLog, insideLog;
      VmdbError own, inside;
      {
         LogCapture log;
         own = VmdbVmCfgUtil_ReadDict(ctx, d, "/r/", TRUE);
         ownLog = log.text();
      }
      {
         LogCapture log;
         ASSERT_EQ(0, Vmdb_BeginTransaction(ctx));
         inside = VmdbVmCfgUtil_ReadDict(ctx, d, "/q/", TRUE);
         EXPECT_EQ(0, Vmdb_EndTransaction(ctx, TRUE)) << text;
         insideLog = log.text();
      }
      Dictionary_Free(d);
      EXPECT_EQ(own, inside) << text;
      // The same lines in the same order; none of a commit the read had to make again.
      for (size_t at; (at = ownLog.find("/r/")) != std::string::npos;) {
         ownLog.replace(at, 3, "/q/");
      }
      EXPECT_EQ(ownLog, insideLog) << text;
      EXPECT_EQ(tuples("/r/"), tuples("/q/")) << text;
      EXPECT_EQ(Digest("/r/"), Digest("/q/")) << text;
      VmdbCtxDeliver(watcher);
      std::vector<std::string> r, q;
      for (std::string line : watch.calls) {
         bool isR = line.find(" /r/") != std::string::npos;
         for (size_t at; (at = line.find(" /r/")) != std::string::npos;) {
            line.replace(at, 4, " /q/");
         }
         (isR ? r : q).push_back(line);
      }
      watch.calls.clear();
      EXPECT_FALSE(r.empty() && text[0] != '\0') << text;
      EXPECT_EQ(r, q) << text;
   }
   Vmdb_FreeCtx(watcher);
}

} // namespace
