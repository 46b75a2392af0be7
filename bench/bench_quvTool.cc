// zorvik-quvtool: cloneToVM of a clear managed VM against `cp -r` of the same VM
// directory, cloneToVM of an encrypted one against the VM encryptor's decrypting clone
// called directly with the same recovery ring, and a usage run of the tool against a
// program that only loads the core library and exits.
//
// The VM's disk size is a parameter: QUVTOOL_BENCH_MB (default 64) MiB, all of it
// written. The administrator password is typed on a pty by a thread of the benchmark,
// as a user would at the prompt.
//
// bench-target: BM_CloneClearVsCp* time_ratio <= 1.5 -- clear clone against cp -r
// bench-target: BM_CloneEncryptedVsEncryptor* time_ratio <= 1.1 -- encrypted clone against the encryptor
// bench-target: BM_UsageRunVsLoadCore* time_ratio <= 1.5 -- usage run against loading the core library
// bench-target: BM_EncryptorWithKeyImport* time_ratio report -- the encryptor plus the key import the tool must make
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "bench_ratio.h"
#include "cryptoFile.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"
#include "dictionary.h"
#include "diskLib.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "obfuskey.h"
#include "quvTool.h"
#include "vmEncryptor.h"

extern char **environ;

namespace {

const char kAdmin[] = "bench admin";
const char kRecovery[] = "bench recovery";
std::string gRoot;

bool
Sh(const std::string &cmd)
{
   return system(cmd.c_str()) == 0;
}

std::string
Q(const std::string &s)
{
   return "'" + s + "'";
}

int
DiskMB()
{
   const char *v = getenv("QUVTOOL_BENCH_MB");
   int mb = v != nullptr ? atoi(v) : 64;
   return mb > 0 ? mb : 64;
}

std::string
Mangle(const char *password)
{
   char *m = nullptr;
   Crypto_ManglePassphrase(password, strlen(password), &m);
   std::string s = m != nullptr ? m : "";
   Crypto_FreeString(m);
   return s;
}

// The administrator-mode lines of a policy for kAdmin.
std::string
AdminLines()
{
   std::string mangled = Mangle(kAdmin);
   const CryptoCipher *cipher = nullptr;
   const CryptoPass2Key *p2k = nullptr;
   CryptoCipher_FromString("AES-128", &cipher);
   CryptoPass2Key_FromString("PBKDF2-HMAC-SHA-1", &p2k);
   uint8 saltBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   uint8 *salt = saltBytes, *key = nullptr;
   size_t saltLength = sizeof saltBytes, keyLength = 0;
   CryptoPass2Key_Compute(p2k, cipher, 16, mangled.data(), mangled.size(), &salt, &saltLength,
                          &key, &keyLength);
   char *k64 = nullptr, *s64 = nullptr;
   Base64_EasyEncode(key, keyLength, &k64);
   Base64_EasyEncode(saltBytes, sizeof saltBytes, &s64);
   std::string lines = std::string("policySet.adminOverride.enabled = \"1\"\n") +
                       "policySet.adminOverride.key = \"" + k64 + "\"\n" +
                       "policySet.adminOverride.salt = \"" + s64 + "\"\n";
   Crypto_Free(key, keyLength);
   free(k64);
   free(s64);
   return lines;
}

struct Package {
   std::string dir, config, policy, recoveryKey;
   Dictionary *policyDict = nullptr;
};

bool
WriteDict(const std::string &path, const std::string &text, KeySafeUserRing *ring)
{
   Dictionary *d = Dictionary_Create();
   bool ok = Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE) &&
             (ring == nullptr || Dictionary_Rekey(d, ring)) && Dictionary_Write(d, path.c_str());
   Dictionary_Free(d);
   return ok;
}

// A managed VM with one fully written disk; encrypted: its files for a password and the
// recovery key made by openssl.
bool
MakePackage(const std::string &name, bool encrypted, Package *pkg)
{
   pkg->dir = gRoot + "/" + name;
   pkg->config = pkg->dir + "/" + name + ".kyrn";
   pkg->policy = pkg->dir + "/" + name + ".vmpl";
   mkdir(pkg->dir.c_str(), 0700);
   std::string disk = pkg->dir + "/" + name + ".vmdk";
   std::string mb = std::to_string(DiskMB()) + "M";
   std::string cfg = "config.version = \"8\"\ndisplayName = \"bench\"\nscsi0.present = "
                     "\"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" +
                     name + ".vmdk\"\n";
   FILE *f = fopen(pkg->config.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   fputs(cfg.c_str(), f);
   fclose(f);
   if (!Sh("qemu-img create -q -f vmdk " + Q(disk) + " " + mb) ||
       !Sh("qemu-io -f vmdk -c 'write -P 0x5a 0 " + mb + "' " + Q(disk) + " >/dev/null")) {
      return false;
   }
   CryptoKey *pk = nullptr;
   KeySafeUserRing *obfus = nullptr;
   if (!Obfuskey_GeneratePackageKey(&pk) || !Obfuskey_SavePackageKey(pkg->policy.c_str(), pk) ||
       !Obfuskey_CreateObfusRing(pkg->policy.c_str(), &obfus)) {
      return false;
   }
   CryptoKey_Free(pk);
   std::string policy = std::string("header.support.version = \"4\"\n") + AdminLines() +
                        "metadata.needsRuntimeCryptoSetup = \"0\"\npkgSettings.runtimeCrypto = \"" +
                        (encrypted ? "encrypted" : "clear") +
                        "\"\nmetadata.currentAuthentication.recovery.useRecovery = \"TRUE\"\n";
   bool ok = WriteDict(pkg->policy, policy, obfus);
   pkg->policyDict = Dictionary_Create();
   ok = ok && Dictionary_LoadAndUnlock(pkg->policyDict, pkg->policy.c_str(), nullptr, obfus,
                                       DICT_LEVEL_FILE);
   KeySafeUserRing_Destroy(obfus);
   if (!ok || !encrypted) {
      return ok;
   }
   pkg->recoveryKey = gRoot + "/" + name + ".rk.pem";
   std::string mangled = Mangle(kRecovery);
   CryptoKey *rsa = nullptr;
   KeySafeUserRing *ring = nullptr;
   KeyLocator *role = nullptr;
   ok = Sh("openssl genrsa -aes128 -passout pass:" + Q(mangled) + " -out " +
           Q(pkg->recoveryKey) + " 1024 2>/dev/null") &&
        CryptoFile_ImportFromFile(pkg->recoveryKey.c_str(), mangled.c_str(), &rsa) == 0 &&
        KeySafeUserRing_Create(&ring) == 0 && KeySafeUserRing_AddPassphrase(ring, "user") == 0 &&
        KeyLocator_CreateRole(KEYLOCATOR_ROLE_ADMIN_RECOVERY, &role) == 0 &&
        KeySafeUserRing_AddKeyWithLocator(ring, role, rsa) == 0 &&
        VMEncryptor_SetVMCryptoState(pkg->config.c_str(), VMENCRYPTOR_STATE_ENCRYPTED, nullptr,
                                     nullptr, nullptr, ring, nullptr, nullptr) == 0;
   KeyLocator_Destroy(role);
   KeySafeUserRing_Destroy(ring);
   CryptoKey_Free(rsa);
   return ok;
}

// Standard input on a pty whose user types each answer once its prompt has been printed
// and echo is off (the console reader listens only then); standard output goes to a pipe
// that this reads and throws away.
class Typist {
public:
   explicit Typist(std::vector<std::string> answers)
   {
      int out[2];
      if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0 || pipe(out) != 0 ||
          pipe(wake_) != 0) {
         return;
      }
      fflush(stdout);
      savedIn_ = dup(0);
      savedOut_ = dup(1);
      dup2(slave_, 0);
      dup2(out[1], 1);
      close(out[1]);
      outRead_ = out[0];
      thread_ = std::thread([this, answers] { Type(answers); });
   }
   ~Typist()
   {
      fflush(stdout);
      stop_ = true;
      // Ends the typist's wait at once: its time is not the tool's.
      if (wake_[1] >= 0) {
         ssize_t n = write(wake_[1], "", 1);
         (void)n;
      }
      if (thread_.joinable()) {
         thread_.join();
      }
      if (savedIn_ >= 0) {
         dup2(savedIn_, 0);
         dup2(savedOut_, 1);
         close(savedIn_);
         close(savedOut_);
         close(outRead_);
         close(master_);
         close(slave_);
         close(wake_[0]);
         close(wake_[1]);
      }
   }

private:
   void Type(std::vector<std::string> answers)
   {
      std::string seen;
      size_t prompts = 0, typed = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
         struct pollfd p[3] = {{outRead_, POLLIN, 0}, {master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
         char buf[512];
         if (poll(p, 3, 1) > 0) {
            if ((p[0].revents & POLLIN) != 0) {
               ssize_t n = read(outRead_, buf, sizeof buf);
               if (n > 0) {
                  seen.append(buf, (size_t)n);
               }
            }
            if ((p[1].revents & POLLIN) != 0 && read(master_, buf, sizeof buf) < 0) {
               return;
            }
         }
         for (size_t at; (at = seen.find(":\n")) != std::string::npos; seen.erase(0, at + 2)) {
            prompts++;
         }
         if (seen.size() > 4096) {
            seen.erase(0, seen.size() - 2);
         }
         struct termios t;
         if (typed < prompts && typed < answers.size() && tcgetattr(master_, &t) == 0 &&
             (t.c_lflag & ECHO) == 0) {
            std::string line = answers[typed++] + "\n";
            if (write(master_, line.data(), line.size()) < 0) {
               return;
            }
         }
      }
   }

   int master_ = -1, slave_ = -1, savedIn_ = -1, savedOut_ = -1, outRead_ = -1;
   int wake_[2] = {-1, -1};
   std::atomic<bool> stop_{false};
   std::thread thread_;
};

void
Clear(const std::string &dir)
{
   Sh("rm -rf " + Q(dir));
}

void
BM_CloneClearVsCp(benchmark::State &state)
{
   Package pkg;
   if (!MakePackage("clear", false, &pkg)) {
      state.SkipWithError("could not make the package");
      return;
   }
   std::string out = gRoot + "/out", cp = gRoot + "/cp";
   bool failed = false;
   RunPair(
      state,
      [&] {
         Clear(out);
         mkdir(out.c_str(), 0700);
         Typist t({kAdmin});
         failed |= !QuvToolCloneToVM(pkg.policyDict, pkg.config.c_str(),
                                     (out + "/c.kyrn").c_str(), nullptr);
      },
      [&] {
         Clear(cp);
         failed |= !Sh("cp -r " + Q(pkg.dir) + " " + Q(cp));
      },
      DiskMB() * 1048576.0);
   if (failed) {
      state.SkipWithError("a clone failed");
   }
   Dictionary_Free(pkg.policyDict);
}

// The VM encryptor's own decrypting clone of the package's VM into a fresh dir, with a
// ring given ready-made; false when it fails.
bool
EncryptorClone(const Package &pkg, KeySafeUserRing *ring, const std::string &dir)
{
   Clear(dir);
   mkdir(dir.c_str(), 0700);
   char *msg = nullptr;
   bool ok = VMEncryptor_CloneVM(pkg.config.c_str(), nullptr, ring, 0, FALSE,
                                 (dir + "/c.kyrn").c_str(), "bench", VMENCRYPTOR_STATE_NONE,
                                 nullptr, nullptr, [](void *, int) -> Bool { return TRUE; },
                                 nullptr, &msg) == 0;
   free(msg);
   return ok;
}

void
BM_CloneEncryptedVsEncryptor(benchmark::State &state)
{
   Package pkg;
   if (!MakePackage("enc", true, &pkg)) {
      state.SkipWithError("could not make the encrypted package");
      return;
   }
   std::string mangled = Mangle(kRecovery);
   KeySafeUserRing *ring = nullptr;
   if (VMEncryptor_GetRecoveryKey(pkg.recoveryKey.c_str(), mangled.c_str(), nullptr, &ring) != 0) {
      state.SkipWithError("recovery key");
      return;
   }
   std::string out = gRoot + "/eout", direct = gRoot + "/edirect";
   bool failed = false;
   RunPair(
      state,
      [&] {
         Clear(out);
         mkdir(out.c_str(), 0700);
         Typist t({kAdmin, kRecovery});
         failed |= !QuvToolCloneToVM(pkg.policyDict, pkg.config.c_str(),
                                     (out + "/c.kyrn").c_str(), pkg.recoveryKey.c_str());
      },
      [&] { failed |= !EncryptorClone(pkg, ring, direct); },
      DiskMB() * 1048576.0);
   if (failed) {
      state.SkipWithError("a clone failed");
   }
   KeySafeUserRing_Destroy(ring);
   Dictionary_Free(pkg.policyDict);
}

// The floor of the encrypted clone's ratio: the encryptor's clone with the one step the
// tool cannot leave out, importing the recovery key from its file with the typed password
// (the encryptor's run above is given the ring ready-made), against the encryptor alone.
void
BM_EncryptorWithKeyImport(benchmark::State &state)
{
   Package pkg;
   if (!MakePackage("encf", true, &pkg)) {
      state.SkipWithError("could not make the encrypted package");
      return;
   }
   std::string mangled = Mangle(kRecovery);
   KeySafeUserRing *ring = nullptr;
   if (VMEncryptor_GetRecoveryKey(pkg.recoveryKey.c_str(), mangled.c_str(), nullptr, &ring) != 0) {
      state.SkipWithError("recovery key");
      return;
   }
   std::string dir = gRoot + "/fclone";
   bool failed = false;
   auto clone = [&](KeySafeUserRing *with) { failed |= !EncryptorClone(pkg, with, dir); };
   double importSeconds = 0;
   RunPair(
      state,
      [&] {
         auto t0 = std::chrono::steady_clock::now();
         KeySafeUserRing *imported = nullptr;
         failed |= VMEncryptor_GetRecoveryKey(pkg.recoveryKey.c_str(), mangled.c_str(), nullptr,
                                              &imported) != 0;
         importSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
         clone(imported);
         KeySafeUserRing_Destroy(imported);
      },
      [&] { clone(ring); });
   state.counters["import_ms"] = importSeconds * 1e3 / (double)state.iterations();
   if (failed) {
      state.SkipWithError("a clone failed");
   }
   KeySafeUserRing_Destroy(ring);
   Dictionary_Free(pkg.policyDict);
}

// One run of a program with its output in /dev/null; its exit status.
int
Spawn(const std::vector<const char *> &argv)
{
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
   posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
   std::vector<char *> av;
   for (const char *a : argv) {
      av.push_back(const_cast<char *>(a));
   }
   av.push_back(nullptr);
   pid_t pid;
   int st = -1;
   if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ) == 0) {
      waitpid(pid, &st, 0);
   }
   posix_spawn_file_actions_destroy(&fa);
   return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void
BM_UsageRunVsLoadCore(benchmark::State &state)
{
   bool failed = false;
   RunPair(
      state, [&] { failed |= Spawn({QUV_TOOL}) != 255; },
      [&] { failed |= Spawn({QUV_LOAD_CORE}) != 0; });
   if (failed) {
      state.SkipWithError("a run ended with an unexpected status");
   }
}

BENCHMARK(BM_CloneClearVsCp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloneEncryptedVsEncryptor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncryptorWithKeyImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UsageRunVsLoadCore)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int
main(int argc, char **argv)
{
   DiskLib_Init();
   char tmpl[] = "/tmp/bench_quvtool.XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return 1;
   }
   gRoot = tmpl;
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   Clear(gRoot);
   return 0;
}
