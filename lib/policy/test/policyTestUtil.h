// Fixtures of the policy tests: a VM database with the whole VM tree and the host-policy
// trees declared, a VM entry whose policy subtree a state is made on, and managed VMs on
// disk (configuration, package key "quv.dat", policy file sealed under the package's
// obfuscation ring or plain, and the signature file of the resources).
#ifndef POLICY_TEST_UTIL_H
#define POLICY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "cryptoKey.h"
#include "dictionary.h"
#include "keySafe.h"
#include "mgmtPeer.h"
#include "msg.h"
#include "obfuskey.h"
#include "policyInt.h"
#include "projSchema.h"
#include "quv.h"
#include "vmSchema.h"
#include "vmdb.h"

namespace policytest {

// A word for sh: single-quoted, with quotes inside it escaped.
inline std::string
Q(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
}

/*
 * fn's answer, computed in a child with a private mount namespace and a tmpfs of the
 * given mount options ("size=12m") at dir, so a full disk reaches no other test. FALSE
 * when the machine refuses the namespace or the mount.
 */
inline bool
InSmallTmpfs(const std::string &dir, const char *options, const std::function<std::string()> &fn,
             std::string *answer)
{
   int fds[2];
   if (pipe(fds) != 0) {
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   if (pid == 0) {
      close(fds[0]);
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) {
         _exit(77);
      }
      std::string text = fn();
      _exit(write(fds[1], text.data(), text.size()) == (ssize_t)text.size() ? 0 : 1);
   }
   close(fds[1]);
   answer->clear();
   char buf[512];
   ssize_t r;
   while ((r = read(fds[0], buf, sizeof buf)) > 0) {
      answer->append(buf, (size_t)r);
   }
   close(fds[0]);
   int status = 0;
   waitpid(pid, &status, 0);
   return !(WIFEXITED(status) && WEXITSTATUS(status) == 77);
}

const char kVmRoot[] = "/vm/#1/mvm/policyState/val/";
const char kHostRoot[] = "/hostPolicies/";

// The database of a VM process: the VM tree from "/", the host-policy trees beside it.
struct PolicyDb {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   PolicyDb()
   {
      EXPECT_EQ(0, Vmdb_AllocDb(&db));
      VmdbSchemaDeclState st;
      VmdbSchema_BeginRun(&st, db, "/", 1);
      VmSchema_Declare(&st);
      EXPECT_EQ(0, VmdbSchema_EndRun(&st, __FILE__, __LINE__));
      EXPECT_EQ(0, ProjSchema_DeclareHostPolicies(db, nullptr));
      EXPECT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      EXPECT_EQ(0, Vmdb_Set(ctx, "/vm/#1/cfgPath", "/vms/one/one.kyrn"));
   }
   ~PolicyDb()
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
   PolicyDb(const PolicyDb &) = delete;
   PolicyDb &operator=(const PolicyDb &) = delete;

   PolicyState *State(const char *root = kVmRoot)
   {
      PolicyState *s = nullptr;
      EXPECT_EQ(0, Policy_CreateState(ctx, root, nullptr, &s));
      return s;
   }
   std::string Get(const std::string &path)
   {
      char *v = nullptr;
      VmdbError e = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &v);
      std::string s = e < 0 ? "<" + std::to_string(e) + ">" : v == nullptr ? "<unset>" : v;
      free(v);
      return s;
   }
};

struct StateGuard {
   PolicyState *s;
   explicit StateGuard(PolicyState *st) : s(st) {}
   ~StateGuard() { Policy_DestroyState(s); }
   operator PolicyState *() const { return s; }
};

struct Text {
   char *p = nullptr;
   ~Text() { free(p); }
   char **operator&() { return &p; }
   std::string str() const { return p == nullptr ? "<null>" : p; }
};

// A dictionary file written from "name = value" text, sealed under ring when one is given.
inline bool
WriteDict(const std::string &path, const std::string &text, KeySafeUserRing *ring)
{
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE) &&
             (ring == nullptr || Dictionary_Rekey(d, ring)) && Dictionary_Write(d, path.c_str());
   Dictionary_Free(d);
   return ok;
}

// The entries of a dictionary file, unlocked with ring when one is given (empty map and
// loaded FALSE when it does not load or unlock).
struct DictFile {
   bool loaded = false;
   bool encrypted = false;
   std::map<std::string, std::string> entries;
};

inline DictFile
ReadDict(const std::string &path, KeySafeUserRing *ring)
{
   DictFile out;
   Dictionary *d = Dictionary_Create();
   out.loaded = Dictionary_LoadAndUnlock(d, path.c_str(), nullptr, ring, DICT_LEVEL_FILE);
   if (out.loaded) {
      out.encrypted = Dictionary_IsEncrypted(d);
      Dictionary_Iterate(
         d,
         [](const char *name, const char *text, int, void *data) {
            (*(std::map<std::string, std::string> *)data)[name] = text != nullptr ? text : "";
         },
         &out.entries, FALSE);
   }
   Dictionary_Free(d);
   Msg_Reset(FALSE);
   return out;
}

// A package key "quv.dat" beside path; the ring that seals files for it.
inline KeySafeUserRing *
MakePackageKey(const std::string &path)
{
   CryptoKey *key = nullptr;
   EXPECT_TRUE(Obfuskey_GeneratePackageKey(&key));
   EXPECT_TRUE(Obfuskey_SavePackageKey(path.c_str(), key));
   CryptoKey_Free(key);
   KeySafeUserRing *ring = nullptr;
   EXPECT_TRUE(Obfuskey_CreateObfusRing(path.c_str(), &ring));
   return ring;
}

// A managed VM in dir/name/: configuration, package key, policy file and an empty
// signature file (both sealed unless plain), primed for the process.
struct ManagedVM {
   std::string dir, config, policy, sig;
   KeySafeUserRing *ring = nullptr;

   ManagedVM(const std::string &root, const std::string &name, const std::string &policyText,
             bool plain = false, const std::string &configText = "displayName = \"vm\"\n")
   {
      dir = root + "/" + name;
      mkdir(dir.c_str(), 0700);
      char *real = realpath(dir.c_str(), nullptr);
      dir = real;
      free(real);
      config = dir + "/" + name + ".kyrn";
      policy = dir + "/" + name + ".vmpl";
      EXPECT_TRUE(mgmtpeer::WriteFile(config, configText));
      ring = MakePackageKey(policy);
      EXPECT_TRUE(WriteDict(policy, policyText, plain ? nullptr : ring));
      mkdir((dir + "/Quv Resources").c_str(), 0700);
      sig = dir + "/Quv Resources/quv.sig";
      EXPECT_TRUE(WriteDict(sig, "", plain ? nullptr : ring));
      EXPECT_TRUE(Quv_UseVM(config.c_str()));
   }
   ~ManagedVM() { KeySafeUserRing_Destroy(ring); }
   ManagedVM(const ManagedVM &) = delete;
   ManagedVM &operator=(const ManagedVM &) = delete;
};

} // namespace policytest

#endif /* POLICY_TEST_UTIL_H */
