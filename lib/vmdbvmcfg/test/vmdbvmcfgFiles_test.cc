// Configuration files and dictionaries against a subtree: sealed files read and written
// without their keys, writes that are refused or that fail on the disk, roots of every
// kind, the names a read skips, and subtrees copied out and back in.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary.h"
#include "fileLock.h"
#include "keySafe.h"
#include "logCapture.h"
#include "vmdbDecl.h"
#include "vmdbInt.h"
#include "vmdbvmcfg.h"
#include "vmdbvmcfgTestUtil.h"

namespace {

#define CSRC "vmdbvmcfgFiles_test"

bool
HasLine(const std::string &text, const std::string &line)
{
   for (const std::string &l : Lines(text)) {
      if (l == line) {
         return true;
      }
   }
   return false;
}

// Whether another process can take the file's lock at once: nobody holds it.
bool
LockIsFree(const std::string &file)
{
   pid_t pid = fork();
   if (pid == 0) {
      int err = 0;
      FileLockToken *t = FileLock_Lock(file.c_str(), FALSE, 0, &err);
      _exit(t != nullptr ? 0 : 1);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

KeySafeUserRing *
Phrase(const char *pass)
{
   KeySafeUserRing *r = nullptr;
   KeySafeUserRing_Create(&r);
   KeySafeUserRing_AddPassphrase(r, pass);
   return r;
}

class VmCfgFiles : public VmCfgFixture {
protected:
   VmCfgFiles() : VmCfgFixture("vmdbvmcfgFiles", true) {}
   // What the context reads at path: its value, or its default when unset.
   std::string Get(const char *path)
   {
      char buf[256];
      VmdbError err = Vmdb_Get(ctx, path, buf, sizeof buf);
      return err >= 0 ? buf : "<" + std::to_string(err) + ">";
   }
   // The subtree as a dictionary's text.
   std::string Text(const char *root)
   {
      Dictionary *d = Dictionary_Create();
      EXPECT_EQ(0, VmdbVmCfgUtil_WriteDict(ctx, d, root, nullptr));
      char *buf = nullptr;
      size_t size = 0;
      EXPECT_TRUE(Dictionary_WriteToBuffer(d, FALSE, &buf, &size));
      std::string text(buf != nullptr ? buf : "");
      free(buf);
      Dictionary_Free(d);
      return text;
   }
   // A sealed configuration as its owner writes it: two entries anyone may read, the
   // rest only with the pass phrase.
   void WriteSealed(KeySafeUserRing *ring)
   {
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      Dict_SetStringPlain(d, "Sealed VM", "displayName");
      Dict_SetStringPlain(d, "1", "ethernet.0.present");
      Dict_SetString(d, "56 4d 00 11", "uuid");
      Dict_SetString(d, "2048", "memsize");
      Dict_SetString(d, "00:50:56:0a:0b:0c", "ethernet.0.address");
      ASSERT_TRUE(Dictionary_Write(d, file.c_str()));
      Dictionary_Free(d);
      ASSERT_TRUE(Dictionary_IsFileEncrypted(file.c_str()));
   }
};

// Without the key (none, or a ring of another phrase) a sealed file reads as -54, yet
// what anyone may read of it arrives, and only that; with the key all of it does. The
// result is the unlock's alone: a plain file whose last value is refused reads as 0.
TEST_F(VmCfgFiles, ASealedFileReadWithoutItsKeyBringsItsClearEntries)
{
   KeySafeUserRing *owner = Phrase("the owner's phrase");
   WriteSealed(owner);
   KeySafeUserRing *stranger = Phrase("someone else's phrase");
   for (KeySafeUserRing *ring : {(KeySafeUserRing *)nullptr, stranger}) {
      ASSERT_EQ(0, Vmdb_Set(ctx, "/r/uuid", "stale"));
      EXPECT_EQ(VMDB_E_NEED_KEY,
                VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, ring, TRUE));
      EXPECT_EQ("Sealed VM", Get("/r/displayName"));
      EXPECT_EQ("1", Get("/r/ethernet/#0/present"));
      // The secret part stays out, and unset-first still cleared what was there.
      EXPECT_EQ("", Get("/r/uuid"));
      EXPECT_EQ("256", Get("/r/memsize"));
      EXPECT_EQ("", Get("/r/ethernet/#0/address"));
   }
   KeySafeUserRing *again = Phrase("the owner's phrase");
   EXPECT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", file.c_str(), nullptr, again, TRUE));
   EXPECT_EQ("Sealed VM", Get("/r/displayName"));
   EXPECT_EQ("56 4d 00 11", Get("/r/uuid"));
   EXPECT_EQ("2048", Get("/r/memsize"));
   EXPECT_EQ("00:50:56:0a:0b:0c", Get("/r/ethernet/#0/address"));
   KeySafeUserRing_Destroy(again);
   KeySafeUserRing_Destroy(stranger);
   KeySafeUserRing_Destroy(owner);

   std::string plain = dir + "/plain.kyrn";
   std::ofstream(plain) << "displayName = \"Plain\"\nmemsize = \"lots\"\n";
   EXPECT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/q/", plain.c_str(), nullptr, nullptr, TRUE));
   EXPECT_EQ("Plain", Get("/q/displayName"));
}

// A write that cannot unlock the file (no key, another phrase) gives -54 and leaves the
// file byte for byte as it was, its lock free; with the key the file is rewritten sealed.
TEST_F(VmCfgFiles, AWriteThatCannotUnlockLeavesTheFileAlone)
{
   KeySafeUserRing *owner = Phrase("the owner's phrase");
   WriteSealed(owner);
   std::string before = ReadAll(file);
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/displayName", "Changed"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/uuid", "not the sealed one"));
   KeySafeUserRing *stranger = Phrase("someone else's phrase");
   for (KeySafeUserRing *ring : {(KeySafeUserRing *)nullptr, stranger}) {
      for (Bool lock : {FALSE, TRUE}) {
         EXPECT_EQ(VMDB_E_NEED_KEY,
                   VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, ring, lock,
                                           nullptr));
         EXPECT_EQ(before, ReadAll(file));
         EXPECT_TRUE(LockIsFree(file));
      }
   }
   KeySafeUserRing *again = Phrase("the owner's phrase");
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, again, TRUE,
                                        nullptr));
   EXPECT_TRUE(Dictionary_IsFileEncrypted(file.c_str()));
   EXPECT_EQ(std::string::npos, ReadAll(file).find("not the sealed one"));
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(d, file.c_str(), nullptr, owner, DICT_LEVEL_FILE));
   char *uuid = Dict_GetString(d, nullptr, "uuid");
   EXPECT_STREQ("not the sealed one", uuid);
   free(uuid);
   Dictionary_Free(d);
   KeySafeUserRing_Destroy(again);
   KeySafeUserRing_Destroy(stranger);
   KeySafeUserRing_Destroy(owner);
}

// Missing arguments give -6 before anything is touched, even where the current path would
// make an empty root mean something; a file name is all the write asks of the name.
TEST_F(VmCfgFiles, AWriteWithoutRootOrFileNameIsRefused)
{
   std::ofstream(file) << "displayName = \"On disk\"\n";
   std::string before = ReadAll(file);
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/displayName", "In the subtree"));
   ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/r/"));
   const struct {
      const char *root;
      const char *name;
   } cases[] = {{nullptr, file.c_str()}, {"", file.c_str()}, {"/r/", nullptr}};
   for (const auto &c : cases) {
      for (Bool mustExist : {FALSE, TRUE}) {
         EXPECT_EQ(VMDB_E_INVALID_ARG,
                   VmdbVmCfgUtil_WriteFile(ctx, c.root, c.name, mustExist, nullptr, nullptr,
                                           TRUE, nullptr))
            << (c.root ? c.root : "(null)") << " " << (c.name ? c.name : "(null)");
         EXPECT_EQ(before, ReadAll(file));
         EXPECT_TRUE(LockIsFree(file));
      }
   }
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ("/r/", cur);
}

// A disk that takes no more bytes (the process's file size limit): the write gives -1 and
// logs the file and what the dictionary layer said; the old file stays whole, the lock is
// released, and once the disk takes bytes again the same write goes through.
TEST_F(VmCfgFiles, AWriteTheDiskRefusesFailsWithTheLogLine)
{
   std::ofstream(file) << "displayName = \"Old\"\nunknown.key = \"kept\"\n";
   std::string before = ReadAll(file);
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/displayName", std::string(2000, 'n').c_str()));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/uuid", "56 4d 12 34"));
   struct rlimit old;
   ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
   void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
   VmdbError err;
   std::vector<std::string> logs;
   {
      LogCapture log;
      struct rlimit small = old;
      small.rlim_cur = 1024;
      ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
      err = VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr, TRUE,
                                    nullptr);
      setrlimit(RLIMIT_FSIZE, &old);
      logs = LogCapture::Logs();
   }
   signal(SIGXFSZ, oldHandler);
   EXPECT_EQ(VMDB_E_FAIL, err);
   std::string prefix = "VmdbCfgUtil_WriteFile: Could not write to dictionary file " + file + ": ";
   int found = 0;
   for (const std::string &l : logs) {
      if (l.rfind(prefix, 0) == 0) {
         found++;
         EXPECT_NE(std::string::npos, l.find(strerror(EFBIG))) << l;
         EXPECT_EQ('\n', l.back()) << l;
      }
   }
   EXPECT_EQ(1, found) << testing::PrintToString(logs);
   EXPECT_EQ(before, ReadAll(file));
   EXPECT_TRUE(LockIsFree(file));

   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr, TRUE,
                                        nullptr));
   std::string after = ReadAll(file);
   EXPECT_TRUE(HasLine(after, "uuid = \"56 4d 12 34\"")) << after;
   EXPECT_TRUE(HasLine(after, "unknown.key = \"kept\"")) << after;
}

// A root the schema lacks is the read's result, and no entry is even tried; the context's
// current path is the caller's again afterwards.
TEST_F(VmCfgFiles, AReadUnderAnUndeclaredRootTriesNoEntry)
{
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "displayName = \"x\"\nnothing.here = \"y\"\n",
                                         DICT_LEVEL_FILE, FALSE));
   ASSERT_EQ(0, Vmdb_SetCurrentPath(ctx, "/r/"));
   for (const char *root : {"/absent/", "/r/nothing/", "nothing/", "/r/ethernet/#0/bogus/"}) {
      for (Bool unsetFirst : {FALSE, TRUE}) {
         LogCapture log;
         EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbVmCfgUtil_ReadDict(ctx, d, root, unsetFirst)) << root;
         EXPECT_FALSE(log.Has("No schema for")) << root << "\n" << log.text();
         char cur[VMDB_PATH_SIZE];
         Vmdb_GetCurrentPath(ctx, cur);
         EXPECT_STREQ("/r/", cur) << root;
      }
   }
   EXPECT_EQ("", Get("/r/displayName"));
   Dictionary_Free(d);
}

// At a root that is an array element, every name's first component is an element; at a
// root that is a choice, the first component selects the branch the rest is read into.
TEST_F(VmCfgFiles, ElementAndChoiceRootsReadTheirFirstComponent)
{
   const struct {
      const char *root;
      const char *text;
      VmdbError result;
      std::vector<std::pair<const char *, const char *>> want;   // path, value
      const char *skipped;   // a name the read must log as having no schema
   } cases[] = {
      {"/r/grid/#1/", "2.v = \"one-two\"\n10.v = \"one-ten\"\n", 0,
       {{"/r/grid/#1/#2/v", "one-two"}, {"/r/grid/#1/#10/v", "one-ten"}}, nullptr},
      // The element's own children are no elements: they have no schema below this root.
      {"/r/ethernet/#0/", "present = \"1\"\n", 0, {{"/r/ethernet/#0/present", "0"}},
       "present"},
      {"/r/net/", "nat.name = \"lanx5\"\n", 0,
       {{"/r/net", "nat"}, {"/r/net/nat/name", "lanx5"}}, nullptr},
      // Only the last name's branch stays selected, one with no value below it too.
      {"/q/net/", "nat.name = \"lanx6\"\nbridged = \"x\"\n", 0, {{"/q/net", "bridged"}},
       nullptr},
      {"/q/net/", "bridged.adapter = \"eth7\"\n", 0,
       {{"/q/net", "bridged"}, {"/q/net/bridged/adapter", "eth7"}}, nullptr},
      // A branch the choice does not have is refused as a value.
      {"/q/net/", "wireless.ssid = \"x\"\n", VMDB_E_TYPE_MISMATCH, {{"/q/net", ""}}, nullptr},
   };
   for (const auto &c : cases) {
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, c.text, DICT_LEVEL_FILE, FALSE));
      LogCapture log;
      EXPECT_EQ(c.result, VmdbVmCfgUtil_ReadDict(ctx, d, c.root, TRUE))
         << c.root << " " << c.text << log.text();
      Dictionary_Free(d);
      for (const auto &[path, value] : c.want) {
         EXPECT_EQ(value, Get(path)) << c.root << " " << c.text;
      }
      EXPECT_EQ(c.skipped != nullptr ? 1 : 0, log.Count("No schema for")) << log.text();
      if (c.skipped != nullptr) {
         EXPECT_TRUE(log.Has(std::string("VmdbVmCfgUtilReadFileCb: No schema for \"") +
                             c.skipped + "\". Skipped.\n"))
            << log.text();
      }
   }
}

// Each name alone: what it sets, the read's result, and whether it is logged as having no
// schema (exactly that line, with the whole name), from a subtree that holds a value at
// each place the names could reach.
TEST_F(VmCfgFiles, NamesWithoutSchemaAreLoggedAndSkipped)
{
   const struct {
      const char *line;
      VmdbError result;
      const char *path;   // what the entry must leave as it was, or set
      const char *value;
      bool logged;
   } cases[] = {
      {"displayName = \"Set\"", 0, "/r/displayName", "Set", false},
      {"unknown.key = \"x\"", 0, "/r/displayName", "Before", true},
      {"Displayname = \"Other case\"", 0, "/r/displayName", "Before", true},
      {"displayName.more = \"below a value\"", 0, "/r/displayName", "Before", true},
      {"ethernet.0.bogus = \"x\"", 0, "/r/ethernet/#0/address", "a0", true},
      {"ethernet = \"a node\"", 0, "/r/ethernet/#0/address", "a0", false},
      {"memsize = \"lots\"", VMDB_E_TYPE_MISMATCH, "/r/memsize", "512", false},
      // A branch the choice does not have: its selection is refused, and ends the entry.
      {"net.wifi.ssid = \"x\"", VMDB_E_TYPE_MISMATCH, "/r/net", "nat", false},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(0, Vmdb_Set(ctx, "/r/displayName", "Before"));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/r/ethernet/#0/address", "a0"));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/r/memsize", "512"));
      ASSERT_EQ(0, Vmdb_Set(ctx, "/r/net", "nat"));
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(d, (std::string(c.line) + "\n").c_str(),
                                            DICT_LEVEL_FILE, FALSE));
      LogCapture log;
      EXPECT_EQ(c.result, VmdbVmCfgUtil_ReadDict(ctx, d, "/r/", FALSE)) << c.line;
      Dictionary_Free(d);
      EXPECT_EQ(c.value, Get(c.path)) << c.line;
      std::string name(c.line, strchr(c.line, ' '));
      std::string want = "VmdbVmCfgUtilReadFileCb: No schema for \"" + name + "\". Skipped.\n";
      EXPECT_EQ(c.logged ? 1 : 0, log.Count("No schema for")) << c.line << "\n" << log.text();
      EXPECT_EQ(c.logged, log.Has(want)) << c.line << "\n" << log.text();
   }
   // Among others, a skipped name costs only itself.
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d,
                                         "uuid = \"u1\"\nunknown.key = \"x\"\n"
                                         "displayName = \"After\"\nother.key = \"y\"\n",
                                         DICT_LEVEL_FILE, FALSE));
   LogCapture log;
   EXPECT_EQ(0, VmdbVmCfgUtil_ReadDict(ctx, d, "/r/", FALSE));
   Dictionary_Free(d);
   EXPECT_EQ("u1", Get("/r/uuid"));
   EXPECT_EQ("After", Get("/r/displayName"));
   EXPECT_EQ("VmdbVmCfgUtilReadFileCb: No schema for \"unknown.key\". Skipped.\n"
             "VmdbVmCfgUtilReadFileCb: No schema for \"other.key\". Skipped.\n",
             log.text());
}

// A name whose path below the root would pass 253 bytes fails with -16, alone or right
// after an element of the same array (whose path a next element's is made from).
TEST_F(VmCfgFiles, ANameWhosePathIsTooLongFails)
{
   // ethernet/#<index>/present: 18 bytes besides the index.
   std::string over(254 - 18, '7');
   const std::vector<std::string> cases[] = {
      {"ethernet." + over + ".present"},
      {"ethernet.1.present", "ethernet." + over + ".present"},
      {"ethernet.1.present", "ethernet." + std::string(300, '8') + ".present"},
      {"ethernet.1.present", "ethernet.1" + std::string(260, '9') + ".present"},
      // Far past every buffer a path is made in.
      {"ethernet." + std::string(990, '6') + ".present"},
      {"ethernet.1.present", "ethernet." + std::string(990, '6') + ".present"},
      {"ethernet.1.address", "ethernet.1.present", "ethernet." + std::string(990, '6') +
                                                      ".present"},
   };
   for (const auto &names : cases) {
      ASSERT_GE(Vmdb_Unset(ctx, "/r/"), 0);
      Dictionary *d = Dictionary_Create();
      for (const std::string &n : names) {
         Dict_SetString(d, "1", "%s", n.c_str());
      }
      LogCapture log;
      EXPECT_EQ(VMDB_E_BAD_PATH, VmdbVmCfgUtil_ReadDict(ctx, d, "/r/", FALSE)) << names.back();
      Dictionary_Free(d);
      EXPECT_FALSE(log.Has("No schema for")) << log.text();
      EXPECT_EQ(names.size() > 1 ? "1" : "0", Get("/r/ethernet/#1/present"));
   }
}

// An unset value with a schema default is written as that default, whichever way the
// subtree is walked (one holding a choice, or none; with or without excluded prefixes;
// into a file, a dictionary or a digest); one without a default is written as nothing.
TEST_F(VmCfgFiles, AnUnsetValueIsWrittenAsItsDefault)
{
   VmdbSchemaDeclState st;
   VmdbSchemaDeclState *s = &st;
   VmdbDeclState_Init(s, db, "/", VMDB_ACCESS_READ | VMDB_ACCESS_SET | VMDB_ACCESS_UNSET);
   VmdbDeclState_Node(s, CSRC, __LINE__, "s", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, CSRC, __LINE__);
   VmdbDeclState_Node(s, CSRC, __LINE__, "uuid", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Node(s, CSRC, __LINE__, "memsize", VMDB_TYPE_INT, "256");
   VmdbDeclState_Node(s, CSRC, __LINE__, "ethernet", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, CSRC, __LINE__);
   VmdbDeclState_Node(s, CSRC, __LINE__, "#", VMDB_TYPE_NODE, nullptr);
   VmdbDeclState_Descend(s, CSRC, __LINE__);
   VmdbDeclState_Node(s, CSRC, __LINE__, "present", VMDB_TYPE_BOOL, "0");
   VmdbDeclState_Node(s, CSRC, __LINE__, "address", VMDB_TYPE_STR, nullptr);
   VmdbDeclState_Ascend(s, CSRC, __LINE__);
   VmdbDeclState_Ascend(s, CSRC, __LINE__);
   VmdbDeclState_Ascend(s, CSRC, __LINE__);
   ASSERT_EQ(0, VmdbDeclState_Finish(s, CSRC, __LINE__));

   std::ofstream(file) << "uuid = \"u\"\nmemsize = \"512\"\nethernet.0.present = \"1\"\n"
                          "ethernet.0.address = \"a0\"\n";
   static const char *const none[] = {"nothing/", nullptr};
   for (std::string root : {"/r/", "/s/"}) {
      ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, root.c_str(), file.c_str(), nullptr, nullptr,
                                          TRUE));
      ASSERT_EQ("512", Get((root + "memsize").c_str()));
      for (const char *unset : {"memsize", "ethernet/#0/present", "uuid"}) {
         ASSERT_EQ(0, Vmdb_Unset(ctx, (root + unset).c_str())) << unset;
      }
      ASSERT_EQ("256", Get((root + "memsize").c_str()));
      for (const char *const *skip : {(const char *const *)nullptr, none}) {
         std::string where = root + (skip ? " with a skip list" : "");
         std::string fresh = dir + "/fresh.kyrn";
         unlink(fresh.c_str());
         ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, root.c_str(), fresh.c_str(), FALSE, nullptr,
                                              nullptr, FALSE, skip));
         std::string text = ReadAll(fresh);
         for (const char *line : {"memsize = \"256\"", "ethernet.0.present = \"0\"",
                                  "ethernet.0.address = \"a0\""}) {
            EXPECT_TRUE(HasLine(text, line)) << where << ": " << line << "\n" << text;
         }
         EXPECT_EQ(std::string::npos, text.find("uuid")) << where << "\n" << text;

         Dictionary *d = Dictionary_Create();
         ASSERT_EQ(0, VmdbVmCfgUtil_WriteDict(ctx, d, root.c_str(), skip));
         char *v = Dict_GetString(d, nullptr, "memsize");
         EXPECT_STREQ("256", v) << where;
         free(v);
         v = Dict_GetString(d, nullptr, "ethernet.0.present");
         EXPECT_STREQ("0", v) << where;
         free(v);
         EXPECT_FALSE(Dictionary_IsDefined(d, "uuid")) << where;
         Dictionary_Free(d);

         // The digest is that of the same text, as sha1sum reads the file.
         uint8 *digest = nullptr;
         ASSERT_EQ(0, VmdbVmCfgUtil_ComputeHash(ctx, root.c_str(), skip, &digest));
         std::string hex;
         for (int i = 0; digest != nullptr && i < 20; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", digest[i]);
            hex += b;
         }
         free(digest);
         EXPECT_EQ(Sha1sumOf(fresh), hex) << where;
      }
   }

   // Written back over the file it came from: the lines follow the defaults too.
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/r/", file.c_str(), TRUE, nullptr, nullptr,
                                        FALSE, nullptr));
   std::string text = ReadAll(file);
   EXPECT_TRUE(HasLine(text, "memsize = \"256\"")) << text;
   EXPECT_TRUE(HasLine(text, "ethernet.0.present = \"0\"")) << text;
   EXPECT_EQ(std::string::npos, text.find("uuid")) << text;
}

// A subtree copied into a dictionary and read back into another root (unset first, over
// values of its own) holds the same values, elements and the selected branch included.
TEST_F(VmCfgFiles, ASubtreeCopiedOutAndBackInIsTheSame)
{
   const std::vector<std::pair<const char *, const char *>> sets = {
      {"uuid", "56 4d 99"},
      {"displayName", "a \"quoted\" name, caf\xc3\xa9 # not a comment"},
      {"memsize", "4096"},
      {"ethernet/#0/present", "1"},
      {"ethernet/#0/address", "00:50:56:00:00:00"},
      {"ethernet/#7/address", "00:50:56:00:00:07"},
      {"ethernet/#12/present", "1"},
      {"grid/#1/#2/v", "1-2"},
      {"grid/#3/#0/v", "3-0"},
      {"net", "bridged"},
      {"net/bridged/adapter", "eth3"},
   };
   for (const auto &[rel, value] : sets) {
      ASSERT_EQ(0, Vmdb_Set(ctx, (std::string("/r/") + rel).c_str(), value)) << rel;
   }
   // What the other root holds already, and must not keep.
   ASSERT_EQ(0, Vmdb_Set(ctx, "/q/displayName", "old"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/q/ethernet/#9/present", "1"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/q/net", "nat"));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/q/net/nat/name", "lanx1"));

   Dictionary *d = Dictionary_Create();
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteDict(ctx, d, "/r/", nullptr));
   char *buf = nullptr;
   size_t size = 0;
   ASSERT_TRUE(Dictionary_WriteToBuffer(d, FALSE, &buf, &size));
   std::string text(buf, size - 1);
   free(buf);
   EXPECT_TRUE(HasLine(text, "grid.1.2.v = \"1-2\"")) << text;
   EXPECT_TRUE(HasLine(text, "ethernet.7.address = \"00:50:56:00:00:07\"")) << text;
   EXPECT_TRUE(HasLine(text, "net.bridged.adapter = \"eth3\"")) << text;

   {
      LogCapture log;
      EXPECT_EQ(0, VmdbVmCfgUtil_ReadDict(ctx, d, "/q/", TRUE));
      EXPECT_EQ("", log.text());
   }
   Dictionary_Free(d);
   for (const auto &[rel, value] : sets) {
      EXPECT_EQ(Get((std::string("/r/") + rel).c_str()), Get((std::string("/q/") + rel).c_str()))
         << rel;
   }
   EXPECT_EQ("", Get("/q/ethernet/#9/address"));
   EXPECT_NE(0, Vmdb_IsUnset(ctx, "/q/ethernet/#9/present"));
   EXPECT_EQ(Digest("/r/"), Digest("/q/")) << Text("/r/") << Text("/q/");

   // And once more through a file of its own.
   std::string fresh = dir + "/copy.kyrn";
   ASSERT_EQ(0, VmdbVmCfgUtil_WriteFile(ctx, "/q/", fresh.c_str(), FALSE, nullptr, nullptr,
                                        TRUE, nullptr));
   ASSERT_EQ(0, Vmdb_Set(ctx, "/r/memsize", "1"));
   ASSERT_EQ(0, VmdbVmCfgUtil_ReadFile(ctx, "/r/", fresh.c_str(), nullptr, nullptr, TRUE));
   EXPECT_EQ(Digest("/q/"), Digest("/r/"));
   EXPECT_EQ("4096", Get("/r/memsize"));
}

} // namespace
