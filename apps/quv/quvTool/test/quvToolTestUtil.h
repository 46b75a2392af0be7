// Fixtures of the package tool's tests: managed-VM packages on disk (clear or encrypted,
// with an administrator-mode verifier computed by python's hashlib and a recovery key
// made by the openssl command), runs of the tool with and without a console (pexpect
// on a pty answers its prompts), and a pty that answers prompts of the tool's code
// running in the test's own process.
#ifndef QUV_TOOL_TEST_UTIL_H
#define QUV_TOOL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../../../../lib/policy/test/policyTestUtil.h"
#include "../../../../lib/snapshot/test/vmFixture.h"
#include "cryptoFile.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "keyLocator.h"
#include "policyKeys.h"
#include "vmEncryptor.h"

namespace quvtest {

using vmfix::Q;

inline std::string
Trim(std::string s)
{
   while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
      s.pop_back();
   }
   return s;
}

inline std::string
Mangle(const std::string &password)
{
   char *m = nullptr;
   EXPECT_EQ(0, Crypto_ManglePassphrase(password.data(), password.size(), &m));
   std::string s = m != nullptr ? m : "";
   Crypto_FreeString(m);
   return s;
}

inline std::string
Sha256(const std::string &path)
{
   return oracle::Shell("sha256sum " + Q(path) + " | cut -d' ' -f1");
}

// The policy lines of administrator mode for password: the verifier is PBKDF2-HMAC-SHA-1
// over the mangled password with 16 rounds, as python's hashlib computes it.
inline std::string
AdminLines(const std::string &password, bool enabled = true)
{
   std::string script =
      "import base64,hashlib,sys; salt=bytes(range(11,19)); "
      "print(base64.b64encode(hashlib.pbkdf2_hmac(\"sha1\", sys.argv[1].encode(), salt, 16, "
      "16)).decode()); print(base64.b64encode(salt).decode())";
   auto lines = oracle::Lines(oracle::Shell("python3 -c " + Q(script) + " " +
                                            Q(Mangle(password))));
   EXPECT_EQ(2u, lines.size());
   if (lines.size() != 2) {
      return "";
   }
   return std::string("policySet.adminOverride.enabled = \"") + (enabled ? "1" : "0") +
          "\"\npolicySet.adminOverride.key = \"" + lines[0] +
          "\"\npolicySet.adminOverride.salt = \"" + lines[1] + "\"\n";
}

inline KeySafeUserRing *
PassRing(const std::string &password)
{
   KeySafeUserRing *r = nullptr;
   EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&r));
   EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassphrase(r, password.c_str()));
   return r;
}

// The policy engine's clear-crypto check of password against the stored challenge.
inline PolicyError
ClearCheck(const std::string &challenge, const std::string &password)
{
   KeySafeUserRing *r = PassRing(password);
   PolicyError e = PolicyCheckClearCryptoAuthNoState(challenge.c_str(), r);
   KeySafeUserRing_Destroy(r);
   return e;
}

inline std::string
Challenge(const std::string &password)
{
   KeySafeUserRing *r = PassRing(password);
   char *c = Policy_GetExportedChallengeKeySafeForRing(r);
   KeySafeUserRing_Destroy(r);
   std::string s = c != nullptr ? c : "";
   free(c);
   return s;
}

const char kMasterID[] = "56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7";
const char kAdmin[] = "Adm1n pass";
const char kOld[] = "old secret";
const char kRecovery[] = "rec0very";

// A package: the managed VM's directory, configuration with one disk holding a pattern,
// package key, sealed policy file. Encrypted packages have their files encrypted for the
// ring (user password and recovery key under its role).
struct Package {
   std::string root, dir, config, policy, disk, plainRaw, recoveryKey;
   KeySafeUserRing *obfus = nullptr;
   std::unique_ptr<policytest::ManagedVM> vm;

   Package(const std::string &root_, const std::string &name, bool encrypted,
           const std::string &extraPolicy = "", bool adminOn = true)
      : root(root_)
   {
      std::string policyText = std::string("header.support.version = \"4\"\n") +
                               "header.support.mvmtid = \"" + kMasterID + "\"\n" +
                               AdminLines(kAdmin, adminOn) +
                               "metadata.currentAuthentication.auth = \"password\"\n"
                               "metadata.needsRuntimeCryptoSetup = \"0\"\n"
                               "pkgSettings.runtimeCrypto = \"" +
                               (encrypted ? "encrypted" : "clear") + "\"\n" +
                               (encrypted ? "metadata.currentAuthentication.recovery."
                                            "useRecovery = \"TRUE\"\n"
                                          : "metadata.goofyCryptoSupport.authWithNoEnc = \"" +
                                               Challenge(kOld) + "\"\n") +
                               extraPolicy;
      std::string cfg = "config.version = \"8\"\ndisplayName = \"" + name +
                        " vm\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                        "scsi0:0.fileName = \"" + name + ".vmdk\"\n"
                        "policy.vm.mvmtid = \"" + kMasterID + "\"\n"
                        "policy.vm.managedVMTemplate = \"TRUE\"\n"
                        "deploymentPlatform = \"linux\"\n"
                        "roamingVM.enabled = \"FALSE\"\n";
      vm = std::make_unique<policytest::ManagedVM>(root, name, policyText, false, cfg);
      dir = vm->dir;
      config = vm->config;
      policy = vm->policy;
      obfus = vm->ring;
      disk = dir + "/" + name + ".vmdk";
      plainRaw = root + "/" + name + ".plain.raw";
      EXPECT_EQ(0, vmfix::Sh("qemu-img create -q -f vmdk " + Q(disk) + " 8M"));
      EXPECT_TRUE(vmfix::WritePattern(disk, 0x5a, "1M", "64k"));
      EXPECT_TRUE(vmfix::RawCopy(disk, plainRaw));
      if (encrypted) {
         Encrypt(name);
      }
   }

   void Encrypt(const std::string &name)
   {
      recoveryKey = root + "/" + name + ".rk.pem";
      std::string mangled = Mangle(kRecovery);
      EXPECT_EQ(0, vmfix::Sh("openssl genrsa -aes128 -passout pass:" + Q(mangled) +
                             " -out " + Q(recoveryKey) + " 1024"));
      CryptoKey *rsa = nullptr;
      ASSERT_EQ(0, CryptoFile_ImportFromFile(recoveryKey.c_str(), mangled.c_str(), &rsa));
      KeySafeUserRing *ring = PassRing(kOld);
      KeyLocator *role = nullptr;
      ASSERT_EQ(0, KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role));
      ASSERT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddKeyWithLocator(ring, role, rsa));
      KeyLocator_Destroy(role);
      EXPECT_EQ(0, VMEncryptor_SetVMCryptoState(config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED,
                                                nullptr, nullptr, nullptr, ring, nullptr,
                                                nullptr));
      KeySafeUserRing_Destroy(ring);
      CryptoKey_Free(rsa);
   }

   // The configuration opens with the password's ring.
   bool Opens(const std::string &password) const
   {
      KeySafeUserRing *r = PassRing(password);
      Dictionary *d = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(d, config.c_str(), nullptr, r, DICT_LEVEL_FILE);
      Dictionary_Free(d);
      KeySafeUserRing_Destroy(r);
      Msg_Reset(FALSE);
      return ok;
   }

   void SetPolicyKey(const std::string &key, const std::string &value) const
   {
      Dictionary *d = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadAndUnlock(d, policy.c_str(), nullptr, obfus, DICT_LEVEL_FILE));
      Dict_SetString(d, value.c_str(), "%s", key.c_str());
      EXPECT_TRUE(Dictionary_Write(d, policy.c_str()));
      Dictionary_Free(d);
   }

   std::string PolicyKey(const std::string &key) const
   {
      auto f = policytest::ReadDict(policy, obfus);
      auto it = f.entries.find(key);
      return it == f.entries.end() ? "<none>" : it->second;
   }
};

struct Result {
   std::string out;
   int status = -1;
   std::string prompts;   // "0,1,2": the prompts seen, by index
   std::string core;      // the core file limits at the first prompt ("0 0")
};

// The tool without a console (standard input from /dev/null), standard error dropped.
inline Result
RunTool(const std::vector<std::string> &args)
{
   std::string cmd = Q(QUV_TOOL);
   for (auto &a : args) {
      cmd += " " + Q(a);
   }
   Result r;
   r.out = oracle::Shell(cmd + " </dev/null 2>/dev/null", &r.status);
   return r;
}

// The tool on a console whose user types answers at its prompts, in order.
inline Result
RunPty(const std::string &scratch, const std::vector<std::string> &answers,
       const std::vector<std::string> &args)
{
   std::string file = scratch + "/answers";
   std::string text;
   for (auto &a : answers) {
      text += a + "\n";
   }
   oracle::WriteFile(file, text);
   std::string cmd = "python3 " + Q(QUV_PTY) + " " + Q(file) + " " + Q(QUV_TOOL);
   for (auto &a : args) {
      cmd += " " + Q(a);
   }
   int st = -1;
   std::string all = oracle::Shell(cmd, &st);
   unlink(file.c_str());
   Result r;
   EXPECT_EQ(0, st) << all;
   for (int i = 0; i < 3; i++) {
      size_t nl = all.find('\n');
      if (nl == std::string::npos) {
         return r;
      }
      std::string line = all.substr(0, nl);
      all.erase(0, nl + 1);
      if (line.rfind("status ", 0) == 0) {
         r.status = atoi(line.c_str() + 7);
      } else if (line.rfind("prompts ", 0) == 0) {
         r.prompts = line.substr(8);
      } else if (line.rfind("core ", 0) == 0) {
         r.core = line.substr(5);
      }
   }
   r.out = all;
   return r;
}

// Standard input of this process on a pty whose user types one answer once echo is off
// (that is when the console reader listens), for code of the tool run in the test. One
// answer only: between two prompts echo is back on for too short a time to be seen.
class PtyAnswerer {
public:
   explicit PtyAnswerer(const std::string &answer)
   {
      if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
         return;
      }
      savedStdin_ = dup(0);
      dup2(slave_, 0);
      thread_ = std::thread([this, answer] {
         std::string line = answer + "\n";
         if (WaitEcho(false) &&
             write(master_, line.data(), line.size()) == (ssize_t)line.size()) {
            WaitEcho(true);
         }
      });
   }
   ~PtyAnswerer()
   {
      stop_ = true;
      if (thread_.joinable()) {
         thread_.join();
      }
      if (savedStdin_ >= 0) {
         dup2(savedStdin_, 0);
         close(savedStdin_);
      }
      if (master_ >= 0) {
         close(master_);
         close(slave_);
      }
   }
   bool Ok() const { return master_ >= 0; }

private:
   // Until the console's echo is on (or off); at most 20 s.
   bool WaitEcho(bool on)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
         struct termios t;
         if (tcgetattr(master_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) {
            return true;
         }
         // Drain what the tool writes to the console so that it never blocks.
         struct pollfd p = {master_, POLLIN, 0};
         if (poll(&p, 1, 1) > 0) {
            char buf[256];
            if (read(master_, buf, sizeof buf) < 0) {
               return false;
            }
         }
      }
      return false;
   }

   int master_ = -1, slave_ = -1, savedStdin_ = -1;
   std::atomic<bool> stop_{false};
   std::thread thread_;
};

} // namespace quvtest

#endif /* QUV_TOOL_TEST_UTIL_H */
