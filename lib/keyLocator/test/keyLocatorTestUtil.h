// Helpers shared by the key-locator and key-safe tests: keys, owned pointers, callbacks
// that count their calls, and a child process in which the export-password settings can
// be given other values without touching the machine's own configuration.
#ifndef KEY_LOCATOR_TEST_UTIL_H
#define KEY_LOCATOR_TEST_UTIL_H

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "cryptoKey.h"
#include "cryptoSecret.h"
#include "keyLocator.h"
#include "preference.h"

namespace kltest {

struct KeyDel {
   void operator()(CryptoKey *k) const { CryptoKey_Free(k); }
};
struct LocDel {
   void operator()(KeyLocator *l) const { KeyLocator_Destroy(l); }
};
struct StateDel {
   void operator()(KeyLocatorState *s) const { KeyLocator_FreeState(s); }
};
typedef std::unique_ptr<CryptoKey, KeyDel> KeyPtr;
typedef std::unique_ptr<KeyLocator, LocDel> LocPtr;
typedef std::unique_ptr<KeyLocatorState, StateDel> StatePtr;

inline KeyPtr
NewKey()
{
   CryptoKey *k = nullptr;
   CryptoKey_Generate(CryptoCipherAES_128, &k);
   return KeyPtr(k);
}

inline std::string
Material(const CryptoKey *k)
{
   const uint8 *m;
   size_t n;
   CryptoKey_GetKeyData(k, &m, &n);
   return std::string(reinterpret_cast<const char *>(m), n);
}

inline std::string
ExportString(const KeyLocator *l, int *rc = nullptr)
{
   char *t = nullptr;
   int r = KeyLocator_Export(l, &t);
   if (rc != nullptr) {
      *rc = r;
   }
   std::string s = t != nullptr ? t : "";
   free(t);
   return s;
}

inline LocPtr
ImportString(const std::string &s, int *rc = nullptr)
{
   KeyLocator *l = reinterpret_cast<KeyLocator *>(1);
   int r = KeyLocator_Import(s.c_str(), &l);
   if (rc != nullptr) {
      *rc = r;
   }
   if (r != 0 && l != nullptr) {
      abort();  // a failed import must leave no locator behind
   }
   return LocPtr(l);
}

inline char *
Dup(const std::string &s, size_t *length)
{
   char *b = static_cast<char *>(malloc(s.size() + 1));
   memcpy(b, s.data(), s.size());
   b[s.size()] = '\0';
   *length = s.size();
   return b;
}

/*
 * A callback whose answers come from a std::function; counts its calls. The answer's
 * length is the string's size (so a test can count a NUL in).
 */
struct Answerer {
   std::function<bool(const KeyLocatorIndirect *, std::string *)> answer;
   int calls = 0;

   static Bool Callback(KeyLocatorState *, void *data, const KeyLocatorIndirect *ind,
                        char **buf, size_t *len)
   {
      Answerer *a = static_cast<Answerer *>(data);
      a->calls++;
      std::string s;
      if (!a->answer(ind, &s)) {
         return FALSE;
      }
      *buf = Dup(s, len);
      return TRUE;
   }
};

/*
 * Runs body in a child with a private mount namespace, /etc overlaid (so /etc/zorvik can
 * be made up), HOME in a temporary directory and the preferences initialised; each
 * "name=value" line of settings (no blanks around "=") goes into the in-memory layer.
 * The child's exit status is the result: 0 pass, 77 the machine refused the namespace, other values the number of
 * the failed check.
 */
inline int
WithSettings(const std::string &settings, const std::function<int()> &body)
{
   char tmpl[] = "/tmp/kltestXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      return 100;
   }
   std::string root = tmpl;
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      std::string upper = root + "/upper", work = root + "/work", home = root + "/home";
      mkdir(upper.c_str(), 0755);
      mkdir(work.c_str(), 0755);
      mkdir(home.c_str(), 0755);
      mkdir((root + "/lib").c_str(), 0755);
      std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
      if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
          mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
         _exit(77);
      }
      mkdir("/etc/zorvik", 0755);
      std::ofstream("/etc/zorvik/config") << "libdir = \"" << root << "/lib\"\n";
      setenv("HOME", home.c_str(), 1);
      Preference_IDontWantPoll();
      Preference_Init();
      size_t start = 0;
      while (start < settings.size()) {
         size_t nl = settings.find('\n', start);
         std::string line = settings.substr(start, nl == std::string::npos ? nl : nl - start);
         if (!line.empty() && !Preference_SetFromString(line.c_str(), TRUE)) {
            _exit(99);
         }
         start = nl == std::string::npos ? settings.size() : nl + 1;
      }
      int r = body();
      Preference_Exit();
      _exit(r);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   std::string cmd = "rm -rf '" + root + "'";
   (void)!system(cmd.c_str());
   return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

#define KL_CHECK(n, cond)                                           \
   do {                                                             \
      if (!(cond)) {                                                \
         fprintf(stderr, "check %d failed: %s\n", n, #cond);        \
         return n;                                                  \
      }                                                             \
   } while (0)

#define EXPECT_WITH_SETTINGS(settings, body)                                          \
   do {                                                                               \
      int r_ = kltest::WithSettings(settings, body);                                  \
      if (r_ == 77) {                                                                 \
         GTEST_SKIP() << "private mount namespace with an overlay on /etc refused here"; \
      }                                                                               \
      EXPECT_EQ(r_, 0) << "failed check number " << r_;                               \
   } while (0)

} // namespace kltest

#endif
