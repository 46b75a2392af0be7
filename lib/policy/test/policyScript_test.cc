// Policy scripts on managed VMs made by the tests: the hooks' answers, the signature checks
// before a script (signature files written by python's hashlib and base64, sealed with the
// package's obfuscation ring), the script path as one shell word, the environment, and the
// authentication script's key against python's PBKDF2.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "logCapture.h"
#include "policyAuth.h"
#include "policyScript.h"
#include "policyTestUtil.h"

namespace {

using namespace policytest;

// Default policy text for Make. It names a master and an instance but no package, which is why
// EnvironmentAndGuestInfo can expect an empty package id. Both crypto levels start as "encrypted";
// a case that wants a clear runtime overrides the property on the loaded state.
const char kPolicy[] = "header.support.version = \"4\"\n"
                       "header.support.mvmtid = \"master-7\"\n"
                       "metadata.instanceid = \"inst-3\"\n"
                       "pkgSettings.pkgCrypto = \"encrypted\"\n"
                       "pkgSettings.runtimeCrypto = \"encrypted\"\n";

// quv.sig text for every file below dir except quv.sig itself, by python.
std::string
SignatureText(const std::string &dir)
{
   std::string out;
   // The directory goes to python on stdin, so its name needs no quoting. Sorting gives every file
   // a stable index: "sub/a.txt" as the first file becomes sig.0.fsPath "sub/a.txt", sig.0.bsPath
   // "sub\a.txt" and sig.0.filehash with the base64 SHA-1. Only quv.sig is left out, so quv.crt
   // does get an entry.
   EXPECT_TRUE(oracle::Python(
      "import base64, hashlib, os, sys\n"
      "root = sys.stdin.read()\n"
      "files = []\n"
      "for d, _, names in os.walk(root):\n"
      "    for n in names:\n"
      "        rel = os.path.relpath(os.path.join(d, n), root)\n"
      "        if rel != 'quv.sig':\n"
      "            files.append(rel)\n"
      "for i, rel in enumerate(sorted(files)):\n"
      "    h = base64.b64encode(hashlib.sha1(open(os.path.join(root, rel), 'rb').read()).digest())\n"
      "    print('sig.%d.fsPath = \"%s\"' % (i, rel))\n"
      "    print('sig.%d.bsPath = \"%s\"' % (i, rel.replace('/', '\\\\')))\n"
      "    print('sig.%d.filehash = \"%s\"' % (i, h.decode()))\n",
      &out, dir));
   return out;
}

// Fixture for one managed VM and one policy state. A test calls Make first, writes its files with
// Script, then calls Sign to hash them and load policy and signatures, and then sets properties
// through Hook or Policy_SetProperties. A file written or changed after Sign no longer matches the
// loaded signatures, which is how the tests stage tampering.
class PolicyScript : public testing::Test {
protected:
   mgmtpeer::TempDir tmp;
   PolicyDb db;
   std::unique_ptr<ManagedVM> vm;
   // Set by Make without freeing an earlier state, so a test calls Make once. TearDown destroys it
   // while the fixture's other members still exist.
   PolicyState *s = nullptr;

   void Make(const std::string &name = "vm", const std::string &policy = kPolicy)
   {
      vm = std::make_unique<ManagedVM>(tmp.Path(), name, policy);
      s = db.State();
   }
   void TearDown() override { Policy_DestroyState(s); }

   std::string Res() const { return vm->dir + "/Quv Resources"; }
   void Script(const std::string &name, const std::string &body, const std::string &dir = "")
   {
      std::string path = (dir.empty() ? Res() : dir) + "/" + name;
      // A failing ASSERT leaves only this helper, not the test that called it. The same holds for
      // Sign and Hook.
      ASSERT_TRUE(oracle::WriteFile(path, "#!/bin/sh\n" + body));
      // The executable bits let a hook with an empty prefix start the file directly.
      chmod(path.c_str(), 0755);
   }
   // Signs the resources as they are now and loads the policy and signatures.
   void Sign(const std::string &remove = "")
   {
      std::string text = SignatureText(Res());
      if (!remove.empty()) {
         // Drop the whole entry of that file: the lines of its index.
         std::string index;
         // A first pass finds the entry's index, because the lines to drop can only be recognised
         // once it is known. For sig.1.fsPath = "hook.sh" the index becomes "sig.1". The remaining
         // entries keep their numbers, so a gap may be left.
         for (const std::string &l : oracle::Lines(text)) {
            if (l.find(".fsPath = \"" + remove + "\"") != std::string::npos) {
               index = l.substr(0, l.find(".fsPath"));
            }
         }
         std::string kept;
         for (const std::string &l : oracle::Lines(text)) {
            // Keeps every line that does not start with the index. The added dot stops "sig.1"
            // from also matching "sig.10.fsPath", and an empty index, when no entry names the
            // file, keeps the whole text.
            if (index.empty() || l.rfind(index + ".", 0) != 0) {
               kept += l + "\n";
            }
         }
         text = kept;
      }
      // The signature file has to be on disk before the policy is read, since that read also
      // brings the signatures into the state.
      ASSERT_TRUE(WriteDict(vm->sig, text, vm->ring));
      ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm->policy.c_str(), nullptr, vm->ring));
   }
   void Hook(const std::string &path, const char *prefix = "", const char *suffix = "",
             const char *checking = "allResources", Bool enabled = TRUE)
   {
      // The property list is variadic and runs until POLICY_PROP_END, so each index must be
      // followed by a value of the type that property takes.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_POWERON_ENABLED, enabled,
                                        POLICY_PROP_PS_POWERON_LINUX_PREFIX, prefix,
                                        POLICY_PROP_PS_POWERON_LINUX_PATH, path.c_str(),
                                        POLICY_PROP_PS_POWERON_LINUX_SUFFIX, suffix,
                                        POLICY_PROP_PS_POWERON_LINUX_TIMEOUT, 10,
                                        POLICY_PROP_PS_SIGNATURE_CHECKING, checking,
                                        POLICY_PROP_END));
   }
   // Presets the answer to 2, which is neither TRUE nor FALSE, so that a hook that gives no answer
   // does not look like a veto. A message that was never set comes back as the text "<null>".
   PolicyError PowerOn(Bool *allow, std::string *message)
   {
      Text m;
      *allow = 2;
      PolicyError e = Policy_RunPowerOnHook(s, allow, &m.p);
      *message = m.str();
      return e;
   }
};

TEST_F(PolicyScript, HookAnswersAndSignatureChecks)
{
   Make();
   const std::string other = Res() + "/other.txt";
   // The rows pair the same damage with different checking levels. A changed other.txt fails under
   // "allResources" but passes under "scripts", where only the hook itself is checked; "none" or a
   // clear runtime lets even an unsigned hook run.
   const struct {
      const char *what;
      const char *body;         // the hook's script
      const char *checking;     // "signatureChecking"
      const char *runtime;      // runtime crypto level
      // An empty name leaves every entry in place.
      const char *unsigned_;    // a file left out of quv.sig
      bool tamper;              // other.txt changed after signing
      PolicyError err;
      int allow;                // 2: not looked at
      const char *message;      // part of the message, or "" for none
   } cases[] = {
      {"true allows", "echo true", "allResources", "encrypted", "", false, 0, TRUE, ""},
      {"False vetoes", "printf False", "allResources", "encrypted", "", false, 0, FALSE, ""},
      {"yes is neither", "echo yes", "allResources", "encrypted", "", false,
       POLICY_ERROR_SCRIPT_OUTPUT, 2, "An internal error was encountered"},
      {"failing script", "exit 2", "allResources", "encrypted", "", false, POLICY_ERROR_SCRIPT,
       2, "An internal error was encountered"},
      {"script unsigned", "echo TRUE", "scripts", "encrypted", "hook.sh", false,
       POLICY_ERROR_SIGNATURE, 2, "The signature for 'hook.sh' could not be verified."},
      {"other file changed", "echo TRUE", "allResources", "encrypted", "", true,
       POLICY_ERROR_SIGNATURE, 2, "/Quv Resources/other.txt' appears to have been tampered"},
      {"scripts only", "echo TRUE", "scripts", "encrypted", "", true, 0, TRUE, ""},
      {"none checks nothing", "echo TRUE", "none", "encrypted", "hook.sh", true, 0, TRUE, ""},
      {"clear runtime checks nothing", "echo TRUE", "allResources", "clear", "hook.sh", true,
       0, TRUE, ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Script("hook.sh", std::string(c.body) + "\n");
      // Puts back the content an earlier row may have changed, before Sign hashes it. All rows
      // share one directory and one state.
      ASSERT_TRUE(oracle::WriteFile(other, "signed"));
      ASSERT_TRUE(oracle::WriteFile(Res() + "/quv.crt", "certificate"));
      Sign(c.unsigned_);
      // The change comes after Sign, so the recorded hash is still that of "signed".
      if (c.tamper) {
         ASSERT_TRUE(oracle::WriteFile(other, "changed"));
      }
      // A changed server certificate never fails a check.
      ASSERT_TRUE(oracle::WriteFile(Res() + "/quv.crt", "a new certificate"));
      Hook("hook.sh", "", "", c.checking);
      // Set in every row because the state is carried over from the row before; Sign has already
      // run with the VM's ring by then.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PKG_RUNTIME_CRYPTO, c.runtime,
                                        POLICY_PROP_END));
      Bool allow;
      std::string message;
      EXPECT_EQ(c.err, PowerOn(&allow, &message));
      // Rows that end in an error expect no answer, so the value is compared only for 0 and 1.
      if (c.allow != 2) {
         EXPECT_EQ(c.allow, allow);
      }
      if (*c.message == '\0') {
         EXPECT_EQ("<null>", message);
      } else {
         EXPECT_NE(std::string::npos, message.find(c.message)) << message;
      }
   }
}

TEST_F(PolicyScript, DisabledMissingAndTimedOutScripts)
{
   Make();
   // The script leaves mark.sh.ran beside itself and answers FALSE. If it ran in spite of being
   // disabled, both the extra file and the veto would show it.
   Script("mark.sh", "touch \"$0.ran\"; echo FALSE\n");
   Sign();
   // Disabled: allowed, and nothing ran.
   Hook("mark.sh", "", "", "allResources", FALSE);
   Bool allow;
   std::string message;
   EXPECT_EQ(0, PowerOn(&allow, &message));
   EXPECT_TRUE(allow);
   struct stat st;
   EXPECT_NE(0, stat((Res() + "/mark.sh.ran").c_str(), &st));

   // Missing script: 17 with the full path.
   Hook("gone.sh");
   // The hook is enabled again here, so the missing file is an error and not a silent approval.
   EXPECT_EQ(POLICY_ERROR_FILE, PowerOn(&allow, &message));
   EXPECT_EQ("The policy script file '" + Res() + "/gone.sh' does not exist.", message);

   // No path at all.
   Hook("");
   EXPECT_EQ(POLICY_ERROR_BAD_STATE, PowerOn(&allow, &message));
   EXPECT_EQ("No policy script has been specified for this platform.", message);

   // The power-off hook times out (a one-second time-out).
   Script("slow.sh", "sleep 5\n");
   // slow.sh is new and has no entry in the earlier signature file, so the resources are signed
   // again. Otherwise a signature failure could hide the time-out.
   Sign();
   // The script sleeps for 5 seconds against a limit of 1, which leaves a wide margin on a slow
   // machine.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_POWEROFF_ENABLED, (Bool)TRUE,
                                     POLICY_PROP_PS_POWEROFF_LINUX_PATH, "slow.sh",
                                     POLICY_PROP_PS_POWEROFF_LINUX_TIMEOUT, 1, POLICY_PROP_END));
   Text off;
   EXPECT_EQ(POLICY_ERROR_TIMEOUT, Policy_RunPowerOffHook(s, &allow, &off.p));
   EXPECT_EQ("Your Quv's policy script timed out.", off.str());
}

// The path is one shell word whatever the VM's directory holds, with or without an
// interpreter in the prefix that quotes it itself.
TEST_F(PolicyScript, ScriptPathIsOneShellWord)
{
   // The VM's name becomes part of the script path. It holds command substitution in both forms, a
   // command separator, spaces and both kinds of quote, and each command in it would create a file
   // whose name starts with "marker".
   Make("$(touch marker) `touch marker2`; touch marker3 'q\"");
   Script("hook.sh", "echo TRUE\n");
   Sign();
   // The last two rows open a quote in the prefix and close it in the suffix, so the path has to
   // remain one word inside quotes that are already open.
   const struct {
      const char *prefix, *suffix;
   } cases[] = {
      {"", ""},
      {"/bin/sh ", " arg"},
      {"/bin/sh '", "'"},
      {"/bin/sh \"", "\""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.prefix) + "|" + c.suffix);
      Hook("hook.sh", c.prefix, c.suffix);
      Bool allow = FALSE;
      std::string message;
      EXPECT_EQ(0, PowerOn(&allow, &message)) << message;
      EXPECT_TRUE(allow);
   }
   // Searches from the temporary root, whose path can be put in single quotes, unlike the VM's own
   // directory. That directory's name contains the word but does not begin with it, so it does not
   // match.
   EXPECT_EQ("", oracle::Shell("find '" + tmp.Path() + "' -name 'marker*'"));
}

TEST_F(PolicyScript, EnvironmentAndGuestInfo)
{
   Make();
   // "${ZORVIK_PACKAGE_ID-unset}" prints "unset" only when the variable does not exist. The empty
   // second field in the expected output therefore proves that it is exported with an empty value.
   Script("info.sh", "printf '%s|%s|%s|%s|%s|%s' \"$ZORVIK_MASTER_ID\" "
                     "\"${ZORVIK_PACKAGE_ID-unset}\" \"$ZORVIK_INSTANCE_ID\" "
                     "\"$ZORVIK_SETTING_UP_AUTHENTICATION\" \"$PWD\" \"$0\"\n");
   Sign();
   Text out, message;
   // Disabled: the caller's output is left alone.
   EXPECT_EQ(0, Policy_RunGuestInfoScript(s, &out.p, &message.p));
   EXPECT_EQ("<null>", out.str());
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_GUESTINFO_ENABLED, (Bool)TRUE,
                                     POLICY_PROP_PS_GUESTINFO_LINUX_PATH, "info.sh",
                                     POLICY_PROP_PS_GUESTINFO_LINUX_PREFIX, "/bin/sh ",
                                     POLICY_PROP_PS_GUESTINFO_LINUX_TIMEOUT, 10,
                                     POLICY_PROP_MD_NEEDS_POLICY_UPDATE, (Bool)TRUE,
                                     POLICY_PROP_END));
   LogCapture log;
   EXPECT_EQ(0, Policy_RunGuestInfoScript(s, &out.p, &message.p)) << message.str() << log.text();
   // The last two fields are the working directory and $0: the script runs inside the resources
   // directory and is started by its full path.
   EXPECT_EQ("master-7||inst-3|TRUE|" + Res() + "|" + Res() + "/info.sh", out.str());

   // The same environment as an array. The caller owns it and hands it back together with its
   // count.
   PolicyScriptEnvVar *env = nullptr;
   int count = 0;
   ASSERT_EQ(0, PolicyScriptBuildEnvironment(s, &env, &count));
   ASSERT_EQ(4, count);
   EXPECT_STREQ("ZORVIK_PACKAGE_ID", env[1].name);
   EXPECT_STREQ("", env[1].value);
   PolicyScriptFreeEnvironment(env, count);
}

// One resource file checked on its own: scripts always under "scripts", other files only
// under "allResources"; an entry without its hash is a database failure.
TEST_F(PolicyScript, CheckingOneFile)
{
   Make();
   ASSERT_TRUE(oracle::WriteFile(Res() + "/skin.txt", "skin"));
   ASSERT_TRUE(oracle::WriteFile(Res() + "/run.sh", "true\n"));
   // run.sh is left out of the signature file, while skin.txt is signed and then changed, so the
   // two fail for different reasons. other.txt in the table has neither a file nor an entry.
   Sign("run.sh");
   ASSERT_TRUE(oracle::WriteFile(Res() + "/skin.txt", "changed skin"));
   const struct {
      const char *checking, *file;
      Bool isScript;
      PolicyError err;
   } cases[] = {
      {"none", "skin.txt", FALSE, 0},
      {"scripts", "skin.txt", FALSE, 0},
      {"scripts", "run.sh", TRUE, POLICY_ERROR_SIGNATURE},
      {"allResources", "skin.txt", FALSE, POLICY_ERROR_SIGNATURE},
      {"allResources", "other.txt", FALSE, POLICY_ERROR_SIGNATURE},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.checking) + " " + c.file);
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_PS_SIGNATURE_CHECKING, c.checking,
                                        POLICY_PROP_END));
      Text message;
      EXPECT_EQ(c.err, Policy_CheckSignature(s, c.file, c.isScript, &message.p));
      // A message is set exactly when the check fails.
      EXPECT_EQ(c.err == 0, message.p == nullptr) << message.str();
   }
   // Signed again, the file passes; an entry with no hash cannot be read.
   Sign();
   Text ok;
   EXPECT_EQ(0, Policy_CheckSignature(s, "skin.txt", FALSE, &ok.p)) << ok.str();
   // Replaces the signature file with an entry that has a path but no hash. The policy must be
   // read again, because the check works on the loaded signatures.
   ASSERT_TRUE(WriteDict(vm->sig, "sig.0.fsPath = \"skin.txt\"\n", vm->ring));
   ASSERT_EQ(0, Policy_ReadPolicyFile(s, vm->policy.c_str(), nullptr, vm->ring));
   LogCapture log;
   Text broken;
   EXPECT_EQ(POLICY_ERROR_VMDB, Policy_CheckSignature(s, "skin.txt", FALSE, &broken.p));
   EXPECT_TRUE(log.Has("PolicyVerifyResources: VMDB failure to get hash."));
   EXPECT_EQ("An error occured while checking this Quv's resources.", broken.str());
}

std::string
KeyHex(CryptoKey *key)
{
   const uint8 *data = nullptr;
   size_t n = 0;
   CryptoKey_GetKeyData(key, &data, &n);
   std::string hex;
   for (size_t i = 0; i < n; i++) {
      // Two hex digits and the terminating NUL; the zero padding turns byte 0x0a into "0a".
      char b[3];
      snprintf(b, sizeof b, "%02x", data[i]);
      hex += b;
   }
   return hex;
}

std::string
PythonKey(const std::string &output)
{
   std::string out;
   // The script's output goes in as raw bytes on stdin, so a trailing newline counts as part of
   // the password. The call uses HMAC-SHA1 with 16 iterations and a 16-byte result, which prints
   // as 32 hex digits.
   EXPECT_TRUE(oracle::Python("import hashlib, sys\n"
                              "d = sys.stdin.buffer.read()\n"
                              "print(hashlib.pbkdf2_hmac('sha1', d, "
                              "bytes.fromhex('7d19e3a04c6f82b5'), 16, 16).hex())\n",
                              &out, output));
   // Cuts the newline that python's print adds.
   return out.substr(0, out.find('\n'));
}

TEST_F(PolicyScript, AuthenticationScriptKeys)
{
   Make();
   Script("auth.sh", "printf 'the secret'\n");
   Script("authnl.sh", "printf 'the secret\\n'\n");
   Sign();
   // Two script paths are in play: the metadata one, used by mode 0, and the policy set's, used by
   // mode 1. The policy set's stays auth.sh, while the metadata path is switched during the test.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_CURRENT_AUTH, "script",
                                     POLICY_PROP_PS_AUTH, "script",
                                     POLICY_PROP_MD_AUTH_SCRIPT_LINUX_TIMEOUT, 10,
                                     POLICY_PROP_PS_AUTH_SCRIPT_LINUX_TIMEOUT, 10,
                                     POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PATH, "auth.sh",
                                     POLICY_PROP_END));
   std::string keys[2];
   const char *scripts[2] = {"auth.sh", "authnl.sh"};
   const char *outputs[2] = {"the secret", "the secret\n"};
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH, scripts[i],
                                        POLICY_PROP_END));
      CryptoKey *key = nullptr;
      Text message;
      ASSERT_EQ(0, PolicyRunAuthenticationScript(s, nullptr, 0, &key, &message.p))
         << message.str();
      keys[i] = KeyHex(key);
      // The caller owns the returned key and frees it after each run.
      CryptoKey_Free(key);
      EXPECT_EQ(PythonKey(outputs[i]), keys[i]);
   }
   // The output is not trimmed: one trailing newline gives a different key.
   EXPECT_NE(keys[0], keys[1]);

   // The script's key opens a configuration sealed for it: script authentication of an
   // encrypted VM, the ring it hands out included.
   {
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH, "auth.sh",
                                        POLICY_PROP_END));
      CryptoKey *sealKey = nullptr;
      Text m;
      ASSERT_EQ(0, PolicyRunAuthenticationScript(s, nullptr, 0, &sealKey, &m.p));
      KeySafeUserRing *sealer = nullptr;
      ASSERT_EQ(0, KeySafeUserRing_Create(&sealer));
      ASSERT_EQ(0, KeySafeUserRing_AddKey(sealer, sealKey));
      // The caller's key can go before the ring is used; the sealing below still works with what
      // AddKey put in the ring.
      CryptoKey_Free(sealKey);
      ASSERT_TRUE(WriteDict(vm->config, "displayName = \"sealed\"\n", sealer));
      KeySafeUserRing_Destroy(sealer);
      KeyLocatorState *locator = nullptr;
      ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &locator));
      // The credentials carry only their type. The secret comes from running the script during
      // authentication.
      PolicyAuthData *creds = PolicyAuthData_New(POLICY_AUTH_SCRIPT);
      KeySafeUserRing *ring = nullptr;
      Text authMessage;
      EXPECT_EQ(0, PolicyAuthenticateMVM(s, vm->config.c_str(), locator, creds, 2, nullptr,
                                         nullptr, &ring, &authMessage.p))
         << authMessage.str();
      EXPECT_EQ("sealed", ReadDict(vm->config, ring).entries["displayName"]);
      KeySafeUserRing_Destroy(ring);
      // Another output, another key: the configuration does not open.
      ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH, "authnl.sh",
                                        POLICY_PROP_END));
      Text failed;
      EXPECT_NE(0, PolicyAuthenticateMVM(s, vm->config.c_str(), locator, creds, 2, nullptr,
                                         nullptr, &ring, &failed.p));
      EXPECT_NE("<null>", failed.str());
      PolicyAuthData_Free(creds);
      KeyLocator_FreeState(locator);
   }

   // Mode 1 runs the policy set's script from the resources directory.
   CryptoKey *key = nullptr;
   Text message;
   EXPECT_EQ(0, PolicyRunAuthenticationScript(s, nullptr, 1, &key, &message.p))
      << message.str();
   // The metadata path still names authnl.sh from the block above, so a match with auth.sh's key
   // shows that mode 1 took the policy set's path. The null test turns a failed run into a plain
   // mismatch instead of a crash.
   EXPECT_EQ(keys[0], key != nullptr ? KeyHex(key) : "");
   CryptoKey_Free(key);

   // Mode 2: the update's script, checked against the update's own signature file.
   std::string upd = vm->dir + "/Quv Resources-update";
   mkdir(upd.c_str(), 0700);
   Script("auth.sh", "printf 'updated'\n", upd);
   // Only the file on disk is written here. The policy is not read again, so mode 2 has to pick up
   // the update's signatures by itself.
   ASSERT_TRUE(WriteDict(upd + "/quv.sig", SignatureText(upd), vm->ring));
   key = nullptr;
   EXPECT_EQ(0, PolicyRunAuthenticationScript(s, nullptr, 2, &key, &message.p))
      << message.str();
   EXPECT_EQ(PythonKey("updated"), key != nullptr ? KeyHex(key) : "");
   CryptoKey_Free(key);
   // Rewritten after signing, so the hash in the sealed signature file belongs to the old script.
   Script("auth.sh", "printf 'tampered'\n", upd);
   key = nullptr;
   Text bad;
   EXPECT_EQ(POLICY_ERROR_SIGNATURE, PolicyRunAuthenticationScript(s, nullptr, 2, &key, &bad.p));
   EXPECT_EQ(nullptr, key);
   EXPECT_NE(std::string::npos, bad.str().find("Quv Resources-update/auth.sh' appears"))
      << bad.str();
   // The changed script vouched for by a signature file of the changer's own: a plain one
   // with the new hash, or none at all (the earlier read's signatures must not count).
   // Neither runs the script.
   const struct {
      // The expected messages tell the two refusals apart: a plain signature file is itself
      // reported as tampered with, while a missing one leaves the script without a signature.
      const char *what;
      bool plain;
      const char *message;
   } unsealed[] = {
      {"plain signature file", true, "Quv Resources-update/quv.sig' appears"},
      {"no signature file", false, "The signature for 'auth.sh' could not be verified"},
   };
   for (const auto &c : unsealed) {
      SCOPED_TRACE(c.what);
      // The script would create "ran" before printing anything, so the file's absence below shows
      // that it was refused before it started, not merely that its output was dropped.
      Script("auth.sh", "touch '" + upd + "/ran'; printf 'tampered'\n", upd);
      // Each row starts without a signature file: the first removes the sealed one, the second the
      // plain one written by the first.
      unlink((upd + "/quv.sig").c_str());
      if (c.plain) {
         // A null ring writes the dictionary unsealed. Its hash does match the new script, so only
         // the missing seal can cause the refusal.
         ASSERT_TRUE(WriteDict(upd + "/quv.sig", SignatureText(upd), nullptr));
      }
      key = nullptr;
      Text refused;
      EXPECT_EQ(POLICY_ERROR_SIGNATURE,
                PolicyRunAuthenticationScript(s, nullptr, 2, &key, &refused.p));
      EXPECT_EQ(nullptr, key);
      EXPECT_NE(std::string::npos, refused.str().find(c.message)) << refused.str();
      EXPECT_NE(0, access((upd + "/ran").c_str(), F_OK));
   }

   // Another authentication type is refused.
   ASSERT_EQ(0, Policy_SetProperties(s, POLICY_PROP_MD_CURRENT_AUTH, "password",
                                     POLICY_PROP_END));
   // The script paths are still set, so the refusal comes from the current authentication type
   // alone.
   EXPECT_EQ(POLICY_ERROR_INVALID_ARGS,
             PolicyRunAuthenticationScript(s, nullptr, 0, &key, &message.p));
}

} // namespace
