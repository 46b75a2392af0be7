/*
 * The SSL wrapper: opens libcrypto and libssl by file name at run time, resolves every
 * function the system uses into one table, and gives each a guarded entry point.
 *
 * The names tried are the 0.9.8-era ones ("libcrypto.so.0.9.8", "libcrypto.so.6" ...)
 * and then the current "libcrypto.so.3" / "libssl.so.3". Where a current library no
 * longer exports a name, the table slot is filled with its successor (for example
 * SSLv23_method with TLS_method, EVP_MD_CTX_cleanup with EVP_MD_CTX_reset) or with a small
 * shim around it (the initialisers become OPENSSL_init_ssl / OPENSSL_init_crypto; the
 * locking callbacks become no-ops, since such libraries lock for themselves). A name
 * with no successor stays unresolved and panics when called.
 */
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sslWrapper.h"
#include "cryptoError.h"
#include "log.h"
#include "util.h"
#include "vm_assert.h"

// Loads libcrypto and libssl at run time and sends calls to them through sslFns, a table of
// function pointers. The list in sslFunctions.h is included several times with different meanings
// of SSL_WRAP, which keeps the table, the symbol names, the exported wrappers and the lookup list
// in step. SSL_InitEx drives the work: it loads both libraries, fills the table, installs the lock
// callbacks and builds the default context. sslState holds all that this leaves behind, and the
// small functions at the end read or change it.
#define SSL_SOURCE "lib/ssl/ssl"
// The do/while makes the macro a single statement, so it can stand before a semicolon in an if
// without braces.
#define SSL_MEM_ALLOC(p) \
   do { if ((p) == NULL) { Panic("MEM_ALLOC %s:%d\n", SSL_SOURCE, __LINE__); } } while (0)

/* The oldest system libcrypto taken as it is (0.9.8j). */
#define SSL_MIN_SYSTEM_VERSION 0x9080AFUL

namespace {

// The enumerator names matter: SSL_WRAP pastes SSLLib and its lib argument together, so that
// argument must be SSL or CRYPTO.
enum SSLLib { SSLLibSSL, SSLLibCRYPTO };

/* The function table: one pointer per wrapped function, NULL until resolved. */
struct SSLFunctionTable {
// Each entry becomes a member named after the function with Fn added, typed with that function's
// own signature.
#define SSL_WRAP(lib, ret, name, params, args) ret (*name##Fn) params;
#include "sslFunctions.h"
#undef SSL_WRAP
};

// Static storage starts as zero, and the guards depend on it: before SSL_InitEx every slot is
// NULL.
SSLFunctionTable sslFns;

// Ties a symbol to its library and to the address of its slot. The slot is seen as void ** so that
// one loop can fill pointers of every signature.
struct SSLFunctionName {
   SSLLib lib;
   const char *name;
   void **slot;
};

const SSLFunctionName sslFunctionNames[] = {
#define SSL_WRAP(lib, ret, name, params, args) \
   { SSLLib##lib, #name, reinterpret_cast<void **>(&sslFns.name##Fn) },
#include "sslFunctions.h"
#undef SSL_WRAP
};

/* Successors of names that current libraries dropped. */
struct SSLCompatTable {
   int (*OPENSSL_init_ssl)(uint64 opts, const void *settings);
   int (*OPENSSL_init_crypto)(uint64 opts, const void *settings);
   int (*EVP_MD_CTX_reset)(EVP_MD_CTX *ctx);
   int (*EVP_CIPHER_CTX_reset)(EVP_CIPHER_CTX *ctx);
   // The successor serves several kinds of object and wants a class index first, so it cannot
   // simply be put into the old slot.
   int (*CRYPTO_get_ex_new_index)(int classIndex, long argl, void *argp, CRYPTO_EX_new *n,
                                  CRYPTO_EX_dup *d, CRYPTO_EX_free *f);
   int (*EVP_default_properties_enable_fips)(void *libctx, int enable);
   int (*EVP_default_properties_is_fips_enabled)(void *libctx);
   // These take 64-bit option words and have to be reached through a shim, as the old control call
   // passes a long.
   uint64 (*SSL_CTX_set_options)(SSL_CTX *ctx, uint64 op);
   uint64 (*SSL_CTX_clear_options)(SSL_CTX *ctx, uint64 op);
   uint64 (*SSL_set_options)(SSL *s, uint64 op);
   uint64 (*SSL_clear_options)(SSL *s, uint64 op);
   // Hold the library's own control functions once the shims have taken their slots. The shims
   // pass all other commands on through these.
   long (*SSL_CTX_ctrl)(SSL_CTX *ctx, int cmd, long larg, void *parg);
   long (*SSL_ctrl)(SSL *s, int cmd, long larg, void *parg);
};

SSLCompatTable sslCompat;

/* Same signature, new name. */
struct SSLRename {
   void **slot;
   SSLLib lib;
   const char *successor;
};

// Entries are used only where the old name was not found. The pointer is stored without
// conversion, so a successor with other parameters needs a shim instead of a line here.
const SSLRename sslRenames[] = {
   { reinterpret_cast<void **>(&sslFns.SSL_get_peer_certificateFn), SSLLibSSL,
     "SSL_get1_peer_certificate" },
   { reinterpret_cast<void **>(&sslFns.SSLv23_methodFn), SSLLibSSL, "TLS_method" },
   { reinterpret_cast<void **>(&sslFns.BUF_strlcpyFn), SSLLibCRYPTO, "OPENSSL_strlcpy" },
   { reinterpret_cast<void **>(&sslFns.sk_pop_freeFn), SSLLibCRYPTO, "OPENSSL_sk_pop_free" },
   { reinterpret_cast<void **>(&sslFns.EVP_PKEY_sizeFn), SSLLibCRYPTO, "EVP_PKEY_get_size" },
   { reinterpret_cast<void **>(&sslFns.EVP_MD_sizeFn), SSLLibCRYPTO, "EVP_MD_get_size" },
   { reinterpret_cast<void **>(&sslFns.EVP_MD_CTX_cleanupFn), SSLLibCRYPTO,
     "EVP_MD_CTX_reset" },
   { reinterpret_cast<void **>(&sslFns.EVP_CIPHER_CTX_cleanupFn), SSLLibCRYPTO,
     "EVP_CIPHER_CTX_reset" },
   { reinterpret_cast<void **>(&sslFns.EVP_CIPHER_CTX_block_sizeFn), SSLLibCRYPTO,
     "EVP_CIPHER_CTX_get_block_size" },
   { reinterpret_cast<void **>(&sslFns.EVP_CIPHER_iv_lengthFn), SSLLibCRYPTO,
     "EVP_CIPHER_get_iv_length" },
};

/* Option and constant values of the two library generations. */
const long SSL_OPTIONS_098 = 0x1100fffL;           /* ALL, SINGLE_DH_USE, NO_SSLv2 */
const uint64 SSL_OP_ALL_CURRENT = 0x80000850ULL;   /* the bug workarounds of OP_ALL */
// The control numbers of the older generation for setting and clearing options. The code keeps
// using them with every library, and the control shims translate them where needed.
const int SSL_CTRL_OPTIONS_098 = 32;
const int SSL_CTRL_CLEAR_OPTIONS_098 = 77;
const int SSL_CTRL_MODE = 33;
const int SSL_CTRL_SET_SESS_CACHE_MODE = 44;
const int SSL_CTRL_SET_MIN_PROTO_VERSION = 123;
const long TLS1_2_VERSION = 0x0303;
const long SSL_MODE_AUTO_RETRY = 4;
const uint64 INIT_LOAD_CRYPTO_STRINGS = 0x00000002ULL;
const uint64 INIT_ADD_ALL_CIPHERS = 0x00000004ULL;
const uint64 INIT_ADD_ALL_DIGESTS = 0x00000008ULL;
const uint64 INIT_LOAD_SSL_STRINGS = 0x00200000ULL;

/*
 * The default context's ciphers: OpenSSL's default secure suites first, so that current
 * peers negotiate forward-secret AEAD suites, then the two suites older peers of this
 * system offer.
 */
const char SSL_DEFAULT_CIPHERS[] = "DEFAULT:AES256-SHA:AES128-SHA";

// There is one instance, sslState. The path strings are allocated copies owned by it.
struct SSLWrapperState {
   Bool initialized;
   void *libCrypto;
   void *libSsl;
   unsigned long version;
   // Set by the presence of OPENSSL_init_crypto, not by the version number.
   Bool modern;
   // One mutex for each lock number the library asks for; NULL outside the time between SSL_InitEx
   // and SSL_Exit.
   std::vector<pthread_mutex_t> *locks;
   SSL_CTX *defaultCtx;
   int exDataIndex;
   int certCheckMode;
   Bool requireServerCert;
   Bool serverCertLoaded;
   char *serverCertPath;
   char *serverKeyPath;
   char *dh512Path;
   char *dh1024Path;
   DH *dh512;
   DH *dh1024;
};

// The values follow the field order: -1 is exDataIndex, the 0 after it certCheckMode, and the TRUE
// requireServerCert. A field added in the middle shifts all that come after it.
SSLWrapperState sslState = {
   FALSE, NULL, NULL, 0, FALSE, NULL, NULL, -1, 0, TRUE, FALSE,
   NULL, NULL, NULL, NULL, NULL, NULL,
};

/* Shims that map a dropped name onto its successor. */

int
CompatLibraryInit(void)
{
   return sslCompat.OPENSSL_init_ssl(0, NULL);
}

void
CompatLoadErrorStrings(void)
{
   sslCompat.OPENSSL_init_ssl(INIT_LOAD_SSL_STRINGS | INIT_LOAD_CRYPTO_STRINGS, NULL);
}

void
CompatLoadCryptoStrings(void)
{
   sslCompat.OPENSSL_init_crypto(INIT_LOAD_CRYPTO_STRINGS, NULL);
}

void
CompatAddAllCiphers(void)
{
   sslCompat.OPENSSL_init_crypto(INIT_ADD_ALL_CIPHERS, NULL);
}

void
CompatAddAllAlgorithms(void)
{
   sslCompat.OPENSSL_init_crypto(INIT_ADD_ALL_CIPHERS | INIT_ADD_ALL_DIGESTS, NULL);
}

// SSL_InitEx still creates its mutexes from this number. The single one it gets here stays unused,
// because the callback setters below do nothing.
int
CompatNumLocks(void)
{
   return 1;
}

void
CompatSetLockingCallback(void (*)(int, int, const char *, int))
{
}

void
CompatSetIdCallback(unsigned long (*)(void))
{
}

void
CompatSetAddLockCallback(int (*)(int *, int, int, const char *, int))
{
}

int
CompatFipsModeSet(int on)
{
   // NULL selects the library's default context, so the setting holds for the whole process.
   return sslCompat.EVP_default_properties_enable_fips(NULL, on);
}

int
CompatFipsMode(void)
{
   return sslCompat.EVP_default_properties_is_fips_enabled(NULL);
}

// A reset releases what the context holds before clearing it, so ctx has to be a context made by
// the library and not raw memory.
void
CompatMDCtxInit(EVP_MD_CTX *ctx)
{
   sslCompat.EVP_MD_CTX_reset(ctx);
}

void
CompatCipherCtxInit(EVP_CIPHER_CTX *ctx)
{
   sslCompat.EVP_CIPHER_CTX_reset(ctx);
}

int
CompatGetExNewIndex(long argl, void *argp, CRYPTO_EX_new *n, CRYPTO_EX_dup *d,
                    CRYPTO_EX_free *f)
{
   return sslCompat.CRYPTO_get_ex_new_index(0 /* CRYPTO_EX_INDEX_SSL */, argl, argp, n, d, f);
}

/* Options left the control call for functions of their own (and 64 bits). */
long
CompatCtxCtrl(SSL_CTX *ctx, int cmd, long larg, void *parg)
{
   if (cmd == SSL_CTRL_OPTIONS_098) {
      // SSL_OP_ALL_CURRENT has bit 31 set, so where long has 32 bits it arrives as a negative
      // number. Going through unsigned long keeps the sign from spreading into the upper half of
      // the 64-bit option word.
      return (long)sslCompat.SSL_CTX_set_options(ctx, (unsigned long)larg);
   }
   if (cmd == SSL_CTRL_CLEAR_OPTIONS_098) {
      return (long)sslCompat.SSL_CTX_clear_options(ctx, (unsigned long)larg);
   }
   return sslCompat.SSL_CTX_ctrl(ctx, cmd, larg, parg);
}

// The same split as in CompatCtxCtrl, for a single connection instead of a context.
long
CompatSslCtrl(SSL *s, int cmd, long larg, void *parg)
{
   if (cmd == SSL_CTRL_OPTIONS_098) {
      return (long)sslCompat.SSL_set_options(s, (unsigned long)larg);
   }
   if (cmd == SSL_CTRL_CLEAR_OPTIONS_098) {
      return (long)sslCompat.SSL_clear_options(s, (unsigned long)larg);
   }
   return sslCompat.SSL_ctrl(s, cmd, larg, parg);
}

template <typename T>
void
Resolve(void *handle, const char *name, T *slot)
{
   *slot = reinterpret_cast<T>(dlsym(handle, name));
   // Drops the message of a failed lookup, so a missing optional name does not turn up in a later
   // error report.
   dlerror();
}

// Fills a slot only when it is still empty, so a function the library exports itself wins over the
// shim. ok says that the shim's target was found; without it the slot stays NULL and the guard
// reports the call.
template <typename T, typename S>
void
Fill(T *slot, S shim, bool ok)
{
   if (*slot == NULL && ok) {
      *slot = shim;
   }
}

// Fills the table in steps whose order matters: the names as they are, then renamed functions,
// then shims, and last the control calls. The middle steps touch only empty slots, so each one is
// a fallback for those before it.
void
SSLResolveFunctions(void)
{
   for (const SSLFunctionName &f : sslFunctionNames) {
      void *h = f.lib == SSLLibSSL ? sslState.libSsl : sslState.libCrypto;
      *f.slot = dlsym(h, f.name);
      dlerror();
   }

   void *c = sslState.libCrypto, *s = sslState.libSsl;
   // The initialiser for SSL comes from libssl, while the one for crypto and most helpers come
   // from libcrypto.
   Resolve(s, "OPENSSL_init_ssl", &sslCompat.OPENSSL_init_ssl);
   Resolve(c, "OPENSSL_init_crypto", &sslCompat.OPENSSL_init_crypto);
   Resolve(c, "EVP_MD_CTX_reset", &sslCompat.EVP_MD_CTX_reset);
   Resolve(c, "EVP_CIPHER_CTX_reset", &sslCompat.EVP_CIPHER_CTX_reset);
   Resolve(c, "CRYPTO_get_ex_new_index", &sslCompat.CRYPTO_get_ex_new_index);
   Resolve(c, "EVP_default_properties_enable_fips",
           &sslCompat.EVP_default_properties_enable_fips);
   Resolve(c, "EVP_default_properties_is_fips_enabled",
           &sslCompat.EVP_default_properties_is_fips_enabled);
   Resolve(s, "SSL_CTX_set_options", &sslCompat.SSL_CTX_set_options);
   Resolve(s, "SSL_CTX_clear_options", &sslCompat.SSL_CTX_clear_options);
   Resolve(s, "SSL_set_options", &sslCompat.SSL_set_options);
   Resolve(s, "SSL_clear_options", &sslCompat.SSL_clear_options);

   for (const SSLRename &r : sslRenames) {
      // A library that exports both names keeps the old one.
      if (*r.slot == NULL) {
         *r.slot = dlsym(r.lib == SSLLibSSL ? s : c, r.successor);
         dlerror();
      }
   }

   bool initSsl = sslCompat.OPENSSL_init_ssl != NULL;
   bool initCrypto = sslCompat.OPENSSL_init_crypto != NULL;
   sslState.modern = initCrypto;

   Fill(&sslFns.SSL_library_initFn, CompatLibraryInit, initSsl);
   Fill(&sslFns.SSL_load_error_stringsFn, CompatLoadErrorStrings, initSsl);
   Fill(&sslFns.ERR_load_crypto_stringsFn, CompatLoadCryptoStrings, initCrypto);
   Fill(&sslFns.OpenSSL_add_all_ciphersFn, CompatAddAllCiphers, initCrypto);
   Fill(&sslFns.OPENSSL_add_all_algorithms_noconfFn, CompatAddAllAlgorithms, initCrypto);
   Fill(&sslFns.CRYPTO_num_locksFn, CompatNumLocks, initCrypto);
   Fill(&sslFns.CRYPTO_set_locking_callbackFn, CompatSetLockingCallback, initCrypto);
   Fill(&sslFns.CRYPTO_set_id_callbackFn, CompatSetIdCallback, initCrypto);
   Fill(&sslFns.CRYPTO_set_add_lock_callbackFn, CompatSetAddLockCallback, initCrypto);
   Fill(&sslFns.FIPS_mode_setFn, CompatFipsModeSet,
        sslCompat.EVP_default_properties_enable_fips != NULL);
   Fill(&sslFns.FIPS_modeFn, CompatFipsMode,
        sslCompat.EVP_default_properties_is_fips_enabled != NULL);
   Fill(&sslFns.EVP_MD_CTX_initFn, CompatMDCtxInit, sslCompat.EVP_MD_CTX_reset != NULL);
   Fill(&sslFns.EVP_CIPHER_CTX_initFn, CompatCipherCtxInit,
        sslCompat.EVP_CIPHER_CTX_reset != NULL);
   Fill(&sslFns.SSL_get_ex_new_indexFn, CompatGetExNewIndex,
        sslCompat.CRYPTO_get_ex_new_index != NULL);

   // Unlike Fill, this replaces a slot that is already filled, and only when both option functions
   // exist. The original has to be saved first, because CompatCtxCtrl calls it for every other
   // command.
   if (sslCompat.SSL_CTX_set_options != NULL && sslFns.SSL_CTX_ctrlFn != NULL &&
       sslCompat.SSL_CTX_clear_options != NULL) {
      sslCompat.SSL_CTX_ctrl = sslFns.SSL_CTX_ctrlFn;
      sslFns.SSL_CTX_ctrlFn = CompatCtxCtrl;
   }
   if (sslCompat.SSL_set_options != NULL && sslFns.SSL_ctrlFn != NULL &&
       sslCompat.SSL_clear_options != NULL) {
      sslCompat.SSL_ctrl = sslFns.SSL_ctrlFn;
      sslFns.SSL_ctrlFn = CompatSslCtrl;
   }
}

/* The library's version: SSLeay where it exists, its successor otherwise. */
bool
SSLLibraryVersion(void *handle, unsigned long *version)
{
   // Both functions take nothing and return the version in one unsigned long, so one pointer type
   // serves for either.
   typedef unsigned long (*VersionFn)(void);
   VersionFn fn = reinterpret_cast<VersionFn>(dlsym(handle, "SSLeay"));
   dlerror();
   if (fn == NULL) {
      fn = reinterpret_cast<VersionFn>(dlsym(handle, "OpenSSL_version_num"));
      dlerror();
   }
   if (fn == NULL) {
      // The caller's variable is left untouched here, so the result has to be checked before it is
      // used.
      return false;
   }
   *version = fn();
   return true;
}

void *
SSLOpen(const std::string &path)
{
   // RTLD_GLOBAL offers the symbols to libraries loaded later, which lets libssl find those of
   // libcrypto. RTLD_LAZY puts off binding functions until they are called.
   return Util_Dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
}

/* The directory of the module (shared library or program) that holds the wrapper. */
std::string
SSLGetModuleDir(void)
{
   Dl_info info;
   // Asks the loader which file holds the code of SSL_InitEx. On failure, or for a name without a
   // slash, the result is empty and the search skips this directory.
   if (dladdr(reinterpret_cast<void *>(&SSL_InitEx), &info) == 0 || info.dli_fname == NULL) {
      return std::string();
   }
   std::string path(info.dli_fname);
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

/*
 * The program's directory. The link is read with the effective user id raised to root
 * where that is possible (setuid programs whose /proc entry is not readable otherwise),
 * and set back afterwards to the real user id, or kept root for processes running as root.
 */
std::string
SSLGetProgramDir(void)
{
   char buf[PATH_MAX];
   uid_t savedEuid = geteuid();
   bool raised = savedEuid != 0 && seteuid(0) == 0;
   // readlink does not terminate its result, so one byte is kept back for the zero added below.
   ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
   // Kept at once, since the seteuid call that follows may overwrite errno before the warning
   // prints it.
   int err = errno;
   if (raised) {
      // If the user id cannot be set back, the process stops here instead of going on with the
      // raised one.
      if (seteuid(getuid() == 0 ? 0 : getuid()) != 0) {
         Panic("SSLGetModulePath: cannot restore the effective user id\n");
      }
   }
   if (n < 0) {
      Warning("%s: readlink failed: %s\n", "SSLGetModulePath", strerror(err));
      return std::string();
   }
   buf[n] = '\0';
   std::string path(buf);
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const char *
SSLCurrentName(Bool isLibCrypto)
{
   return isLibCrypto ? "libcrypto.so.3" : "libssl.so.3";
}

} // namespace

/*
 * SSLLoadSharedLibrary: the system's copies first (when allowed; libcrypto must be at
 * least 0.9.8j when the version test is on), then the library directory, the directory
 * of the module holding the wrapper and the program's directory.
 */
extern "C" void *
SSLLoadSharedLibrary(const char *libDir, const char *name, const char *altName,
                     Bool isLibCrypto, Bool *useSystem, Bool checkVersion)
{
   const char *current = SSLCurrentName(isLibCrypto);
   const char *names[] = { name, altName, current };
   void *handle = NULL;

   // useSystem works in both directions. When no system copy is accepted it is set to FALSE, and
   // as SSL_InitEx passes the same variable for libssl, a private libcrypto is not paired with a
   // system libssl.
   if (*useSystem) {
      for (const char *n : names) {
         if (n == NULL || (handle = SSLOpen(n)) == NULL) {
            continue;
         }
         // Only libcrypto is tested for its version; libssl is taken from the system only if
         // libcrypto was.
         if (!isLibCrypto || !checkVersion) {
            break;
         }
         unsigned long version;
         // A library that cannot tell its version is closed, and the next name is tried.
         if (!SSLLibraryVersion(handle, &version)) {
            dlclose(handle);
            handle = NULL;
            continue;
         }
         // The number packs major, minor, fix, patch letter and status: 0x9080AF is 0.9.8 with
         // patch 0x0A, the letter j, and status F for a release. OpenSSL 3.0.0 reports 0x30000000
         // and passes.
         if (version >= SSL_MIN_SYSTEM_VERSION) {
            Log("Using system libcrypto, version %lX\n", version);
            break;
         }
         Log("System %s library is older than our library (%lX < %lX)\n", n, version,
             SSL_MIN_SYSTEM_VERSION);
         dlclose(handle);
         // Has to be cleared along with the close: after the last name, the test below would
         // otherwise return a closed handle.
         handle = NULL;
      }
      if (handle != NULL) {
         return handle;
      }
      *useSystem = FALSE;
   }

   // altName is a name used for system copies only and is not looked for in the directories below.
   const char *dirNames[] = { name, current };
   if (libDir != NULL) {
      std::string d(libDir);
      for (const char *n : dirNames) {
         std::string s(n);
         // For libDir "/x" and the name "libssl.so.3" the first try is
         // "/x/lib/libssl.so.3-i386/libssl.so.3" and the last "/x/libssl.so.3". All four places
         // are tried for one name before the next name has its turn.
         const std::string tries[] = {
            d + "/lib/" + s + "-i386/" + s,
            d + "/lib/" + s + "/" + s,
            d + "/lib/" + s,
            d + "/" + s,
         };
         for (const std::string &t : tries) {
            if ((handle = SSLOpen(t)) != NULL) {
               return handle;
            }
         }
      }
   }

   const std::string dirs[] = { SSLGetModuleDir(), SSLGetProgramDir() };
   for (const std::string &d : dirs) {
      if (d.empty()) {
         // An empty entry means the directory is unknown; joining it would give a path in the root
         // directory.
         continue;
      }
      for (const char *n : dirNames) {
         std::string s(n);
         if ((handle = SSLOpen(d + "/" + s)) != NULL ||
             (handle = SSLOpen(d + "/libdir/lib/" + s + "/" + s)) != NULL) {
            return handle;
         }
      }
   }

   // dlerror clears its message when it is read, so it is called once and the result kept. It
   // speaks of the last failed attempt, not of the first.
   const char *why = dlerror();
   Panic("SSLLoadSharedLibrary: Failed to load library %s:%s\n", name,
         why != NULL ? why : "not found");
}

/* Guarded entry points. */

static void NORETURN
SSLUninitialized(const char *name)
{
   Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
}

// Defines an exported function under the library's own name, so a call such as SSL_library_init()
// below lands here and goes on through the slot. A NULL slot ends in a panic that names the
// function instead of a jump to address zero.
#define SSL_WRAP(lib, ret, name, params, args)          \
   extern "C" ret name params                           \
   {                                                    \
      if (UNLIKELY(sslFns.name##Fn == NULL)) {          \
         SSLUninitialized(#name);                       \
      }                                                 \
      return sslFns.name##Fn args;                      \
   }
#include "sslFunctions.h"
#undef SSL_WRAP

namespace {
struct SSLEntryPoint {
   const char *name;
   void *entry;
};

// Holds the addresses of the wrappers and not of the library functions, so calls made through a
// looked-up pointer pass the guard too.
const SSLEntryPoint sslEntryPoints[] = {
#define SSL_WRAP(lib, ret, name, params, args) { #name, reinterpret_cast<void *>(&name) },
#include "sslFunctions.h"
#undef SSL_WRAP
};
} // namespace

// Searches the list by exact name and returns NULL for one that is not wrapped. A pointer returned
// here does not prove that the library has the function; that shows only when it is called.
extern "C" void *
SSLGetEntryPoint(const char *name)
{
   for (const SSLEntryPoint &e : sslEntryPoints) {
      if (strcmp(e.name, name) == 0) {
         return e.entry;
      }
   }
   return NULL;
}

/* OpenSSL's locking, thread-id and add-lock callbacks (for libraries that ask for them). */

static void
SSLLockingCallback(int mode, int n, const char *file, int line)
{
   // Calls that arrive while SSL_InitEx is still at work return here, because initialized is set
   // after the callbacks are installed. The range test keeps an odd lock number away from the
   // vector.
   if (!sslState.initialized || sslState.locks == NULL || n < 0 ||
       (size_t)n >= sslState.locks->size()) {
      return;
   }
   // The library calls this in the middle of its own work, where a changed errno could hide the
   // result of a system call.
   int saved = errno;
   // Bit 1 asks for the lock and bit 2 releases it; the read and write bits are ignored. Mode 5, a
   // lock for reading, therefore takes the mutex exclusively, just as mode 9 does for writing.
   if (mode & 1) {
      pthread_mutex_lock(&(*sslState.locks)[n]);
   } else if (mode & 2) {
      pthread_mutex_unlock(&(*sslState.locks)[n]);
   }
   errno = saved;
}

static unsigned long
SSLThreadIdCallback(void)
{
   return (unsigned long)Util_GetThreadId();
}

static int
SSLAddLockCallback(int *num, int amount, int type, const char *file, int line)
{
   // The library expects the value after the addition, hence add_fetch and not fetch_add: 3 plus
   // -1 returns 2.
   return __atomic_add_fetch(num, amount, __ATOMIC_SEQ_CST);
}

/* SSLTmpDHCallback: the 1024-bit parameters for every request, loaded on first use. */
static DH *
SSLTmpDHCallback(SSL *s, int isExport, int keyLength)
{
   // The loaded parameters are kept in sslState and used for all later requests. After a failure
   // the field is still NULL, so the next request tries the file again and meanwhile NULL is
   // returned.
   if (sslState.dh1024 == NULL && sslState.dh1024Path != NULL) {
      BIO *bio = BIO_new_file(sslState.dh1024Path, "r");
      if (bio == NULL) {
         Warning("Error opening DH parameter file");
      } else {
         sslState.dh1024 = PEM_read_bio_DHparams(bio, NULL, NULL, NULL);
         if (sslState.dh1024 == NULL) {
            Warning("Error reading DH parameter file");
         }
         BIO_free(bio);
      }
   }
   /* 512-bit groups are broken: such requests get the 1024-bit parameters too. */
   return sslState.dh1024;
}

static void
SSLLogErrors(void)
{
   unsigned long e;
   // ERR_get_error removes the entry it returns, so the loop empties this thread's queue, oldest
   // first, until it gets 0.
   while ((e = ERR_get_error()) != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      Warning("SSL Error: %s\n", buf);
   }
}

// Copies the new value before the old one is freed, so value may even be the string that the slot
// holds now.
static void
SSLSetPath(char **slot, const char *value)
{
   char *copy = strdup(value);
   SSL_MEM_ALLOC(copy);
   free(*slot);
   *slot = copy;
}

extern "C" void
SSL_InitEx(SSLLibFn getLibFn, const char *defaultLib, const char *name, Bool useSystem,
           Bool checkVersion)
{
   // A second call changes nothing and ignores its arguments, until SSL_Exit has run.
   if (sslState.initialized) {
      return;
   }
   // libDir is freed below, so getLibFn has to return memory from malloc; a plain default is
   // copied for the same reason.
   char *libDir = getLibFn != NULL ? getLibFn(defaultLib, name)
                                   : (defaultLib != NULL ? strdup(defaultLib) : NULL);
   // NULL is accepted only when no default directory was given; the search then passes over the
   // library directory.
   if (defaultLib != NULL) {
      SSL_MEM_ALLOC(libDir);
   }
   // In FIPS mode the system copies are left out, whatever the caller allows.
   Bool system = useSystem && !CryptoFips_FipsModeEnabled();

   // libcrypto has to come first: libssl needs its symbols, and its search settles whether system
   // may still be TRUE for the second call.
   sslState.libCrypto = SSLLoadSharedLibrary(libDir, "libcrypto.so.0.9.8", "libcrypto.so.6",
                                             TRUE, &system, checkVersion);
   sslState.libSsl = SSLLoadSharedLibrary(libDir, "libssl.so.0.9.8", "libssl.so.6", FALSE,
                                          &system, checkVersion);
   free(libDir);
   // An unknown version is stored as 0 and does not stop the start.
   if (!SSLLibraryVersion(sslState.libCrypto, &sslState.version)) {
      sslState.version = 0;
   }

   // Must come before the first wrapped call below, which would panic on an empty slot.
   SSLResolveFunctions();

   SSL_library_init();
   SSL_load_error_strings();
   RAND_status();

   int n = CRYPTO_num_locks();
   // The vector gets its full size at once and never grows, as a mutex must not be moved after
   // pthread_mutex_init.
   sslState.locks = new std::vector<pthread_mutex_t>(n > 0 ? n : 0);
   for (pthread_mutex_t &m : *sslState.locks) {
      pthread_mutex_init(&m, NULL);
   }
   CRYPTO_set_locking_callback(SSLLockingCallback);
   CRYPTO_set_id_callback(SSLThreadIdCallback);
   CRYPTO_set_add_lock_callback(SSLAddLockCallback);

   // SSLv23_method is the one that negotiates the protocol version with the peer; in FIPS mode the
   // context is tied to TLS 1.0.
   sslState.defaultCtx = SSL_CTX_new(CryptoFips_FipsModeEnabled() ? TLSv1_method()
                                                                  : SSLv23_method());
   if (sslState.defaultCtx == NULL) {
      SSLLogErrors();
      Panic("Error Starting Up SSL context\n");
   }
   if (sslState.modern) {
      /* Current libraries: their bug workarounds, and nothing older than TLS 1.2. */
      SSL_CTX_ctrl(sslState.defaultCtx, SSL_CTRL_OPTIONS_098, (long)SSL_OP_ALL_CURRENT, NULL);
      SSL_CTX_ctrl(sslState.defaultCtx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, NULL);
   } else {
      SSL_CTX_ctrl(sslState.defaultCtx, SSL_CTRL_OPTIONS_098, SSL_OPTIONS_098, NULL);
   }
   // With auto retry, a read on a blocking connection goes on by itself after a handshake message
   // instead of returning early.
   SSL_CTX_ctrl(sslState.defaultCtx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, NULL);
   // Mode 0 turns the session cache off.
   SSL_CTX_ctrl(sslState.defaultCtx, SSL_CTRL_SET_SESS_CACHE_MODE, 0, NULL);
   // Quiet shutdown closes connections without sending the close alert or waiting for the peer's.
   SSL_CTX_set_quiet_shutdown(sslState.defaultCtx, 1);
   SSL_CTX_set_cipher_list(sslState.defaultCtx, SSL_DEFAULT_CIPHERS);
   SSL_CTX_set_tmp_dh_callback(sslState.defaultCtx, SSLTmpDHCallback);

   sslState.exDataIndex = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
   // Set only now that the mutexes and the context exist; from here on SSLLockingCallback really
   // locks.
   sslState.initialized = TRUE;

   // The defaults replace any paths set earlier, so a caller's own certificate and DH paths have
   // to be given after this call.
   SSLSetPath(&sslState.serverCertPath, "/etc/zorvik/ssl/rui.crt");
   SSLSetPath(&sslState.serverKeyPath, "/etc/zorvik/ssl/rui.key");
   SSLSetPath(&sslState.dh512Path, "/etc/zorvik/ssl/dh512.pem");
   SSLSetPath(&sslState.dh1024Path, "/etc/zorvik/ssl/dh1024.pem");
}

extern "C" void
SSL_Init(SSLLibFn getLibFn, const char *defaultLib, const char *name)
{
   SSL_InitEx(getLibFn, defaultLib, name, TRUE, TRUE);
}

// Takes back the callbacks, context, mutexes and certificate paths and allows a new SSL_InitEx.
// The library handles, the function table and the DH paths and parameters stay as they are.
extern "C" void
SSL_Exit(void)
{
   if (!sslState.initialized) {
      return;
   }
   (void)CRYPTO_num_locks();
   CRYPTO_set_locking_callback(NULL);
   SSL_CTX_free(sslState.defaultCtx);
   sslState.defaultCtx = NULL;
   // The callbacks are removed before the mutexes are destroyed, so that the library does not
   // reach for a lock that is gone.
   CRYPTO_set_add_lock_callback(NULL);
   CRYPTO_set_locking_callback(NULL);
   for (pthread_mutex_t &m : *sslState.locks) {
      pthread_mutex_destroy(&m);
   }
   delete sslState.locks;
   sslState.locks = NULL;
   sslState.initialized = FALSE;
   free(sslState.serverCertPath);
   free(sslState.serverKeyPath);
   // Cleared after the free, because the next SSL_InitEx calls SSLSetPath, which frees the old
   // value of the slot.
   sslState.serverCertPath = NULL;
   sslState.serverKeyPath = NULL;
}

extern "C" void
SSL_SetCertificateCheck(int mode)
{
   sslState.certCheckMode = mode;
}

extern "C" int
SSL_GetCertificateCheck(void)
{
   return sslState.certCheckMode;
}

extern "C" void
SSL_SetRequireServerCert(Bool required)
{
   sslState.requireServerCert = required;
}

// NULL leaves that path as it is, so either one can be changed alone. The strings are copied, and
// the caller keeps its own.
extern "C" void
SSL_SetServerCertPaths(const char *certPath, const char *keyPath)
{
   if (certPath != NULL) {
      SSLSetPath(&sslState.serverCertPath, certPath);
   }
   if (keyPath != NULL) {
      SSLSetPath(&sslState.serverKeyPath, keyPath);
   }
}

// The 1024-bit path counts only until its file has been loaded; after that SSLTmpDHCallback uses
// the parameters it kept.
extern "C" void
SSL_SetDHParamPaths(const char *dh512Path, const char *dh1024Path)
{
   if (dh512Path != NULL) {
      SSLSetPath(&sslState.dh512Path, dh512Path);
   }
   if (dh1024Path != NULL) {
      SSLSetPath(&sslState.dh1024Path, dh1024Path);
   }
}

// Changes the default context, which exists only after SSL_InitEx. The result is the library's
// own: 1 when at least one cipher could be chosen, 0 when none could.
extern "C" int
SSL_SetCipherList(const char *text)
{
   return SSL_CTX_set_cipher_list(sslState.defaultCtx, text);
}

extern "C" Bool
SSLIsInitialized(void)
{
   return sslState.initialized;
}

// The context stays owned by the wrapper and no reference is added, so the caller must not free
// it. It is NULL before SSL_InitEx and after SSL_Exit.
extern "C" SSL_CTX *
SSLGetDefaultContext(void)
{
   return sslState.defaultCtx;
}

// Returns -1 until SSL_InitEx has asked the library for an index.
extern "C" int
SSLGetExDataIndex(void)
{
   return sslState.exDataIndex;
}

extern "C" Bool
SSLGetRequireServerCert(void)
{
   return sslState.requireServerCert;
}

extern "C" Bool
SSLGetServerCertLoaded(void)
{
   return sslState.serverCertLoaded;
}

// Only records what the caller reports; no certificate is loaded here.
extern "C" void
SSLSetServerCertLoaded(Bool loaded)
{
   sslState.serverCertLoaded = loaded;
}

// Returns the stored string itself, which is valid until the path is set again or SSL_Exit frees
// it.
extern "C" const char *
SSLGetServerCertPath(void)
{
   return sslState.serverCertPath;
}

extern "C" const char *
SSLGetServerKeyPath(void)
{
   return sslState.serverKeyPath;
}

extern "C" Bool
SSLIsModernLibrary(void)
{
   return sslState.modern;
}

// Gives 0 before SSL_InitEx and also when the library exports no version function.
extern "C" unsigned long
SSLGetLibraryVersion(void)
{
   return sslState.version;
}
