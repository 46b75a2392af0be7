// The SSL wrapper: where it finds OpenSSL (system copies with the version test, the
// library directory, nothing at all), the guarded entry points and their panics, the
// names mapped onto OpenSSL 3 successors, and the default context (TLS 1.2 or later,
// checked against real `openssl s_server` peers on loopback).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cryptoHash.h"
#include "sslWrapper.h"
#include "sslTestUtil.h"
#include "../../crypto/test/cryptoTestUtil.h"

using namespace cryptotest;

namespace {

template <typename F>
F
Entry(const char *name)
{
   void *p = SSLGetEntryPoint(name);
   EXPECT_NE(p, nullptr) << name;
   return reinterpret_cast<F>(p);
}

void
InitDefault()
{
   SSL_Init(nullptr, "/usr/lib/zorvik", "libdir");
}

// Death tests that need a process in which SSL_Init never ran re-execute the program.
class SSLFresh : public testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST(SSLWrapper, InitFindsTheSystemLibraryAndResolvesTheTable)
{
   InitDefault();
   InitDefault();   // the second call does nothing
   ASSERT_TRUE(SSLIsInitialized());
   EXPECT_GE(SSLGetLibraryVersion(), 0x30000000UL);
   EXPECT_TRUE(SSLIsModernLibrary());
   ASSERT_NE(SSLGetDefaultContext(), nullptr);

   // An entry point reaches the library: OpenSSL's SHA-1 agrees with ours.
   auto sha1 = Entry<unsigned char *(*)(const unsigned char *, size_t, unsigned char *)>("SHA1");
   unsigned char a[20], b[20];
   sha1(reinterpret_cast<const unsigned char *>("abc"), 3, a);
   CryptoHash_Compute(CryptoHash_SHA_1, "abc", 3, b, 20);
   EXPECT_EQ(Hex(a, 20), Hex(b, 20));
   EXPECT_EQ(SSLGetEntryPoint("no_such_function"), nullptr);
}

TEST(SSLWrapper, DroppedNamesReachTheirSuccessors)
{
   InitDefault();
   // Each of these is gone from OpenSSL 3 under its old name.
   EXPECT_EQ(Entry<int (*)(void)>("SSL_library_init")(), 1);
   Entry<void (*)(void)>("SSL_load_error_strings")();
   Entry<void (*)(void)>("OpenSSL_add_all_ciphers")();
   Entry<void (*)(void)>("ERR_load_crypto_strings")();
   EXPECT_EQ(Entry<int (*)(void)>("CRYPTO_num_locks")(), 1);
   EXPECT_NE(Entry<const SSL_METHOD *(*)(void)>("SSLv23_method")(), nullptr);
   EXPECT_EQ(Entry<int (*)(void)>("FIPS_mode")(), 0);

   auto sha256 = Entry<const EVP_MD *(*)(void)>("EVP_sha256");
   EXPECT_EQ(Entry<int (*)(const EVP_MD *)>("EVP_MD_size")(sha256()), 32);
   auto ivLen = Entry<int (*)(const EVP_CIPHER *)>("EVP_CIPHER_iv_length");
   EXPECT_EQ(ivLen(Entry<const EVP_CIPHER *(*)(void)>("EVP_aes_128_cbc")()), 16);

   char buf[4];
   EXPECT_EQ(Entry<size_t (*)(char *, const char *, size_t)>("BUF_strlcpy")(buf, "abcdef", 4),
             6u);
   EXPECT_STREQ(buf, "abc");

   int idx = Entry<int (*)(long, void *, CRYPTO_EX_new *, CRYPTO_EX_dup *, CRYPTO_EX_free *)>(
      "SSL_get_ex_new_index")(0, nullptr, nullptr, nullptr, nullptr);
   EXPECT_GE(idx, 0);
   EXPECT_GE(SSLGetExDataIndex(), 0);
}

TEST(SSLWrapper, DefaultContextAllowsTLS12AndLaterOnly)
{
   InitDefault();
   auto ctrl = Entry<long (*)(SSL_CTX *, int, long, void *)>("SSL_CTX_ctrl");
   SSL_CTX *ctx = SSLGetDefaultContext();
   const int SSL_CTRL_GET_MIN_PROTO_VERSION = 130;
   EXPECT_EQ(ctrl(ctx, SSL_CTRL_GET_MIN_PROTO_VERSION, 0, nullptr), 0x0303);
   // Options through the old control number: setting nothing reports what is set.
   long opts = ctrl(ctx, 32, 0, nullptr);
   EXPECT_EQ(opts & 0x80000850L, 0x80000850L);
   EXPECT_EQ(ctrl(ctx, 33, 0, nullptr) & 4, 4);   // auto-retry mode
   EXPECT_EQ(SSL_SetCipherList("AES256-SHA:AES128-SHA"), 1);
   EXPECT_EQ(SSL_SetCipherList("NO-SUCH-CIPHER"), 0);
   // The default context is the process's: the handshakes after this case need its list.
   EXPECT_EQ(SSL_SetCipherList("DEFAULT:AES256-SHA:AES128-SHA"), 1);
}

namespace {

// An `openssl s_server` on a loopback port, stopped when the test ends.
class Server : public ssltest::OpensslServer {
public:
   Server(const std::string &cert, const std::string &key, const std::string &extra)
      : OpensslServer("", cert, key, extra)
   {
   }
};

// Handshake as a client on the default context; the negotiated cipher, or "" on failure.
std::string
Handshake(int fd)
{
   auto sslNew = Entry<SSL *(*)(SSL_CTX *)>("SSL_new");
   auto setFd = Entry<int (*)(SSL *, int)>("SSL_set_fd");
   auto connectFn = Entry<int (*)(SSL *)>("SSL_connect");
   auto current = Entry<const SSL_CIPHER *(*)(const SSL *)>("SSL_get_current_cipher");
   auto name = Entry<const char *(*)(const SSL_CIPHER *)>("SSL_CIPHER_get_name");
   auto sslFree = Entry<void (*)(SSL *)>("SSL_free");
   auto clear = Entry<void (*)(void)>("ERR_clear_error");

   SSL *ssl = sslNew(SSLGetDefaultContext());
   EXPECT_NE(ssl, nullptr);
   setFd(ssl, fd);
   std::string result;
   if (connectFn(ssl) == 1) {
      result = name(current(ssl));
   }
   clear();
   sslFree(ssl);
   close(fd);
   return result;
}

} // namespace

TEST(SSLWrapper, HandshakesWithModernPeersOnly)
{
   TempDir dir;
   int st;
   Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test -days 1 -keyout " +
         dir.File("k.pem") + " -out " + dir.File("c.pem") + " 2>/dev/null", &st);
   ASSERT_EQ(st, 0);
   InitDefault();
   {
      Server tls12(dir.File("c.pem"), dir.File("k.pem"), "-tls1_2");
      int fd = tls12.Connect();
      ASSERT_GE(fd, 0);
      EXPECT_NE(Handshake(fd), "");
   }
   {
      // A peer that speaks only TLS 1.1 is refused.
      Server tls11(dir.File("c.pem"), dir.File("k.pem"),
                   "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
      int fd = tls11.Connect();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Handshake(fd), "");
   }
   {
      // A peer that offers only one of the two old suites still gets through.
      Server old(dir.File("c.pem"), dir.File("k.pem"), "-tls1_2 -cipher AES128-SHA");
      int fd = old.Connect();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Handshake(fd), "AES128-SHA");
   }
}

TEST(SSLWrapper, PathsAndSettings)
{
   InitDefault();
   EXPECT_STREQ(SSLGetServerCertPath(), "/etc/zorvik/ssl/rui.crt");
   EXPECT_STREQ(SSLGetServerKeyPath(), "/etc/zorvik/ssl/rui.key");
   SSL_SetServerCertPaths("/tmp/other.crt", nullptr);
   EXPECT_STREQ(SSLGetServerCertPath(), "/tmp/other.crt");
   EXPECT_STREQ(SSLGetServerKeyPath(), "/etc/zorvik/ssl/rui.key");
   SSL_SetServerCertPaths(nullptr, "/tmp/other.key");
   EXPECT_STREQ(SSLGetServerCertPath(), "/tmp/other.crt");
   EXPECT_STREQ(SSLGetServerKeyPath(), "/tmp/other.key");

   EXPECT_EQ(SSL_GetCertificateCheck(), 0);
   SSL_SetCertificateCheck(-1);
   EXPECT_EQ(SSL_GetCertificateCheck(), -1);
   EXPECT_TRUE(SSLGetRequireServerCert());
   SSL_SetRequireServerCert(FALSE);
   EXPECT_FALSE(SSLGetRequireServerCert());
   SSL_SetRequireServerCert(TRUE);
}

TEST(SSLWrapper, ExitKeepsContextFreeFunctionsWorking)
{
   InitDefault();
   SSL_Exit();
   EXPECT_FALSE(SSLIsInitialized());
   SSL_Exit();   // nothing to undo
   auto sha1 = Entry<unsigned char *(*)(const unsigned char *, size_t, unsigned char *)>("SHA1");
   unsigned char out[20];
   EXPECT_NE(sha1(reinterpret_cast<const unsigned char *>("x"), 1, out), nullptr);
   InitDefault();
   EXPECT_TRUE(SSLIsInitialized());
}

TEST_F(SSLFresh, CallBeforeInitPanicsNamingTheFunction)
{
   EXPECT_EXIT({
      dup2(2, 1);
      Entry<void (*)(BIO *, int)>("BIO_clear_flags")(nullptr, 0);
   }, testing::ExitedWithCode(255), "SSL wrapper: invoked uninitialized function BIO_clear_flags!");
}

TEST_F(SSLFresh, NameWithoutSuccessorStaysUnresolved)
{
   // SHA-0 is gone from current libraries with nothing in its place.
   EXPECT_EXIT({
      dup2(2, 1);
      InitDefault();
      Entry<const EVP_MD *(*)(void)>("EVP_sha")();
   }, testing::ExitedWithCode(255), "SSL wrapper: invoked uninitialized function EVP_sha!");
}

namespace {
// A death-test child started afresh runs the test body again and makes its own temporary
// directory, which its stack never unwinds to remove: it removes it when it exits.
std::string gChildDir;
void RemoveChildDir() { (void)!system(("rm -rf '" + gChildDir + "'").c_str()); }
void RemoveOnExit(const std::string &path)
{
   gChildDir = path;
   atexit(RemoveChildDir);
}
} // namespace

TEST_F(SSLFresh, NoLibraryAnywhereEndsTheProcessWithAClearMessage)
{
   TempDir empty;
   std::string dir = empty.path;
   EXPECT_EXIT({
      RemoveOnExit(dir);
      dup2(2, 1);
      SSL_InitEx(nullptr, dir.c_str(), "libdir", FALSE, TRUE);
   }, testing::ExitedWithCode(255),
      "SSLLoadSharedLibrary: Failed to load library libcrypto.so.0.9.8:");
}

namespace {
std::string gLibDir;
char *
LibDirFromSettings(const char *defaultDir, const char *prefName)
{
   EXPECT_STREQ(defaultDir, "/nonexistent");
   EXPECT_STREQ(prefName, "libdir");
   return strdup(gLibDir.c_str());
}
} // namespace

TEST_F(SSLFresh, LibraryDirectoryCopiesAreUsedWhenSystemOnesAreNot)
{
   // The library directory (from the settings callback) holds the libraries under their
   // old names, in the "lib/<name>/<name>" layout.
   TempDir dir;
   std::string sys = Trim(Shell("dirname $(readlink -f $(ldconfig -p | awk '/libcrypto.so.3 / "
                                "{print $NF; exit}'))"));
   ASSERT_FALSE(sys.empty());
   for (const char *n : { "libcrypto.so.0.9.8", "libssl.so.0.9.8" }) {
      std::string sub = dir.File("lib/" + std::string(n));
      Shell("mkdir -p " + sub);
      std::string target = sys + (n[3] == 'c' ? "/libcrypto.so.3" : "/libssl.so.3");
      ASSERT_EQ(symlink(target.c_str(), (sub + "/" + n).c_str()), 0);
   }
   gLibDir = dir.path;
   EXPECT_EXIT({
      RemoveOnExit(dir.path);
      SSL_InitEx(LibDirFromSettings, "/nonexistent", "libdir", FALSE, TRUE);
      exit(SSLIsInitialized() && SSLGetLibraryVersion() >= 0x30000000UL ? 0 : 2);
   }, testing::ExitedWithCode(0), "");
}

TEST_F(SSLFresh, OldSystemLibcryptoIsClosedAndANewerOneTaken)
{
   const char *path = getenv("LD_LIBRARY_PATH");
   if (path == nullptr || strstr(path, "zv_fake_old_crypto") == nullptr) {
      GTEST_SKIP() << "run through ctest: needs the stand-in old libcrypto on the search path";
   }
   EXPECT_EXIT({
      InitDefault();
      bool triedOld = getenv("ZV_FAKE_OLD_CRYPTO_OPENED") != nullptr;
      exit(triedOld && SSLGetLibraryVersion() >= 0x30000000UL ? 0 : 2);
   }, testing::ExitedWithCode(0), "");
}
