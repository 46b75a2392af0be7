// HTTP utilities: URL splitting, proxy choice from the environment and the preference,
// request texts byte for byte, header parsing, and refusal of CR/LF injection.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "httpUtil.h"
#include "preference.h"

namespace {

std::string
Take(char *s)
{
   std::string r = s != nullptr ? s : "<null>";
   free(s);
   return r;
}

struct UrlCase {
   const char *url;
   bool ok;
   const char *scheme, *host;
   uint16 port;
   const char *path;
   bool secure;
};

} // namespace

TEST(HttpUrl, ParseTable)
{
   const UrlCase cases[] = {
      { "http://example.com/file", true, "http", "example.com", 80, "/file", false },
      { "example.com/a/b?c=d", true, "http", "example.com", 80, "/a/b?c=d", false },
      { "HTTPS://h", true, "HTTPS", "h", 443, "/", true },
      { "https://h:8443/x", true, "https", "h", 8443, "/x", true },
      { "http://h:0", true, "http", "h", 0, "/", false },
      { "http://h:65535/", true, "http", "h", 65535, "/", false },
      { "http://h:65536/", false },
      { "http://h:/", false },
      { "http://h:8x/", false },
      { "ftp://h/file", false },          // no port and not a web scheme
      { "ftp://h:21/file", true, "ftp", "h", 21, "/file", false },
      { "http:///path", false },          // no host
      { "", false },
      { "http://h/a\r\nHost: evil", false },
      { "http://h\n/x", false },
   };
   for (const UrlCase &c : cases) {
      char *scheme = nullptr, *host = nullptr, *path = nullptr;
      uint16 port = 1;
      Bool secure = 2;
      Bool ok = Http_ParseUrl(c.url, &scheme, &host, &port, &path, &secure);
      EXPECT_EQ(ok, c.ok) << c.url;
      if (ok && c.ok) {
         EXPECT_EQ(Take(scheme), c.scheme) << c.url;
         EXPECT_EQ(Take(host), c.host) << c.url;
         EXPECT_EQ(port, c.port) << c.url;
         EXPECT_EQ(Take(path), c.path) << c.url;
         EXPECT_EQ(!!secure, c.secure) << c.url;
      } else {
         EXPECT_EQ(scheme, nullptr);
         EXPECT_EQ(host, nullptr);
         EXPECT_EQ(path, nullptr);
      }
   }
   // Outputs that are not asked for are not produced.
   EXPECT_TRUE(Http_ParseUrl("http://h/x", nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(HttpUrl, Escape)
{
   EXPECT_EQ(Take(Http_EscapeUrl("a b\"<>\\^`{|}\x7f\x01~%/:?")),
             "a%20b%22%3c%3e%5c%5e%60%7b%7c%7d%7f%01~%/:?");
   EXPECT_EQ(Take(Http_EscapeUrl("\xc3\xa9")), "%c3%a9");
   EXPECT_EQ(Take(Http_EscapeUrl("")), "");
}

struct TargetCase {
   const char *url, *httpProxy, *httpsProxy;
   bool ok;
   const char *connectHost, *urlHost;
   uint16 port;
   bool secure, proxied;
};

class HttpTarget : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Preferences come from a home of our own and the in-memory layer only.
      char tmpl[] = "/tmp/zvhttpXXXXXX";
      home = mkdtemp(tmpl);
      setenv("HOME", home.c_str(), 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
   }
   static void TearDownTestSuite()
   {
      Preference_Exit();
      rmdir(home.c_str());
   }
   void TearDown() override
   {
      unsetenv("http_proxy");
      unsetenv("https_proxy");
      Preference_SetFromString("http.useProxy=TRUE", TRUE);
   }
   static std::string home;
};

std::string HttpTarget::home;

TEST_F(HttpTarget, Table)
{
   const TargetCase cases[] = {
      { "http://srv/f", nullptr, nullptr, true, "srv", "srv", 80, false, false },
      { "https://srv/f", nullptr, nullptr, true, "srv", "srv", 443, true, false },
      { "http://srv/f", "http://proxy:3128", nullptr, true, "proxy", "srv", 3128, false, true },
      { "http://srv/f", "http://proxy:3128/", nullptr, true, "proxy", "srv", 3128, false, true },
      // The secure URL reads only https_proxy.
      { "https://srv:9/f", "http://proxy:3128", nullptr, true, "srv", "srv", 9, true, false },
      { "https://srv/f", nullptr, "https://sp", true, "sp", "srv", 443, true, true },
      { "http://srv/f", "http://proxy:3128/path", nullptr, false },
      { "http://srv/f", "socks://proxy:1080", nullptr, false },
      { "http://srv/f", "http://pro\r\nxy:1", nullptr, false },
      { "ftp://srv:21/f", nullptr, nullptr, false },
      { "http://srv:99999/f", nullptr, nullptr, false },
   };
   for (const TargetCase &c : cases) {
      unsetenv("http_proxy");
      unsetenv("https_proxy");
      if (c.httpProxy) setenv("http_proxy", c.httpProxy, 1);
      if (c.httpsProxy) setenv("https_proxy", c.httpsProxy, 1);
      char *connectHost = nullptr, *urlHost = nullptr;
      uint16 port = 0;
      Bool secure = FALSE, proxied = FALSE;
      Bool ok = Http_GetConnectTarget(c.url, &connectHost, &urlHost, &port, &secure, &proxied);
      ASSERT_EQ(ok, c.ok) << c.url << " " << (c.httpProxy ? c.httpProxy : "");
      if (!ok) {
         EXPECT_EQ(connectHost, nullptr);
         continue;
      }
      EXPECT_EQ(Take(connectHost), c.connectHost) << c.url;
      EXPECT_EQ(Take(urlHost), c.urlHost) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(!!secure, c.secure) << c.url;
      EXPECT_EQ(!!proxied, c.proxied) << c.url;
   }
}

TEST_F(HttpTarget, UseProxyFalseIgnoresTheEnvironment)
{
   setenv("http_proxy", "http://proxy:3128/not-a-root", 1);   // would be refused if read
   ASSERT_TRUE(Preference_SetFromString("http.useProxy=FALSE", TRUE));
   char *connectHost = nullptr;
   Bool proxied = TRUE;
   ASSERT_TRUE(Http_GetConnectTarget("http://srv/f", &connectHost, nullptr, nullptr, nullptr,
                                     &proxied));
   EXPECT_EQ(Take(connectHost), "srv");
   EXPECT_FALSE(proxied);
}

TEST_F(HttpTarget, UrlRequestTargetsTheWholeUrl)
{
   setenv("http_proxy", "http://proxy:8080", 1);
   char *host = nullptr, *request = nullptr;
   uint16 port = 0;
   Bool secure = TRUE;
   ASSERT_TRUE(Http_GetUrlRequest("http://srv/dir/f.iso", &host, &port, &secure, &request));
   EXPECT_EQ(Take(host), "proxy");
   EXPECT_EQ(port, 8080);
   EXPECT_FALSE(secure);
   EXPECT_EQ(Take(request), "GET http://srv/dir/f.iso HTTP/1.0\r\n\r\n");
   EXPECT_FALSE(Http_GetUrlRequest("http://srv/a\nb", &host, &port, &secure, &request));
}

TEST(HttpRequest, BuildTable)
{
   struct Case {
      int version;
      uint64 first, count;
      bool head, proxied;
      const char *expected;
   } cases[] = {
      { 1, 0, 512, false, false,
        "GET /f HTTP/1.1\r\nRange: bytes=0-511\r\nHost: srv\r\n\r\n" },
      { 0, 1000, 1, false, true,
        "GET /f HTTP/1.0\r\nRange: bytes=1000-1000\r\nHost: srv\r\n"
        "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n" },
      { 0, 0, 0, true, false,
        "HEAD /f HTTP/1.0\r\nHost: srv\r\nConnection: Keep-Alive\r\n\r\n" },
      { 7, 0, 0, true, true, "HEAD /f HTTP/1.0\r\nHost: srv\r\n\r\n" },
      { 1, 0x100000000ULL, 0x100000000ULL, false, false,
        "GET /f HTTP/1.1\r\nRange: bytes=4294967296-8589934591\r\nHost: srv\r\n\r\n" },
   };
   for (const Case &c : cases) {
      char *req = nullptr;
      size_t len = 0;
      ASSERT_TRUE(Http_BuildRequest("/f", "srv", c.version, c.first, c.count, c.head,
                                    c.proxied, &req, &len));
      EXPECT_EQ(len, strlen(c.expected));
      EXPECT_EQ(Take(req), c.expected);
   }
}

TEST(HttpRequest, LineBreaksInPathOrHostAreRefused)
{
   const char *bad[][2] = {
      { "/f\r\nX-Evil: 1", "srv" }, { "/f", "srv\r\nX-Evil: 1" }, { "/f\n", "srv" },
      { "/f", "s\rv" },
   };
   for (auto &b : bad) {
      char *req = reinterpret_cast<char *>(1);
      size_t len = 9;
      EXPECT_FALSE(Http_BuildRequest(b[0], b[1], 1, 0, 1, FALSE, FALSE, &req, &len));
      EXPECT_EQ(req, nullptr);
      EXPECT_EQ(len, 0u);
   }
}

TEST(HttpHeaders, ValuesAndLineStarts)
{
   const std::string resp =
      "HTTP/1.1 206 Partial Content\r\n"
      "X-Note: the Connection: close is not here\r\n"
      "content-length: 512\r\n"
      "Connection: keep-alive\r\n"
      "Content-Range: bytes 1024-1535/4096\r\n"
      "Transfer-Encodingx: nope\r\n"
      "\r\n";
   uint64 n = 7;
   EXPECT_TRUE(Http_GetHeaderValue(resp.data(), resp.size(), "Content-Length", &n));
   EXPECT_EQ(n, 512u);

   // Only a line that starts with the name counts, not text inside another header.
   const char *text = nullptr;
   ASSERT_TRUE(Http_GetHeaderValue(resp.data(), resp.size(), "Connection", &text));
   EXPECT_EQ(std::string(text, strcspn(text, "\r")), "keep-alive");

   // A longer name is not the header; a missing header gives NULL.
   text = "x";
   EXPECT_FALSE(Http_GetHeaderValue(resp.data(), resp.size(), "Transfer-Encoding", &text));
   EXPECT_EQ(text, nullptr);

   // A name without a row leaves the value alone but still finds the header.
   int untouched = 5;
   EXPECT_TRUE(Http_GetHeaderValue(resp.data(), resp.size(), "X-Note", &untouched));
   EXPECT_EQ(untouched, 5);
   EXPECT_TRUE(Http_GetHeaderValue(resp.data(), resp.size(), "content-range", nullptr));

   uint64 first = 0, last = 0;
   EXPECT_TRUE(Http_ParseRangeHeader(resp.data(), resp.size(), "Content-Range", &first, &last));
   EXPECT_EQ(first, 1024u);
   EXPECT_EQ(last, 1535u);

   // The length bounds the search: a header cut before its CR LF is not there.
   size_t cut = resp.find("512") + 2;
   EXPECT_FALSE(Http_GetHeaderValue(resp.data(), cut, "Content-Length", &n));
}

TEST(HttpHeaders, MalformedNumbersAreRefused)
{
   const char *bad[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\n",
   };
   for (const char *r : bad) {
      uint64 n = 1;
      EXPECT_FALSE(Http_GetHeaderValue(r, strlen(r), "Content-Length", &n)) << r;
   }
   const char *ranges[] = {
      "Content-Range: bytes -5\r\n", "Content-Range: bytes 5-\r\n",
      "Content-Range: bytes5-6\r\n", "Content-Range: octets 5-6\r\n",
   };
   for (const char *r : ranges) {
      uint64 a, b;
      EXPECT_FALSE(Http_ParseRangeHeader(r, strlen(r), "Content-Range", &a, &b)) << r;
   }
}

TEST(HttpErrors, Texts)
{
   EXPECT_STREQ(Http_Err2MsgString(0), "@&!*@*@(msg.http.success)Success");
   EXPECT_STREQ(Http_Err2String(9), "Http I/O timed out");
   EXPECT_STREQ(Http_Err2MsgString(12), "@&!*@*@(msg.http.unknown)Unknown error");
   EXPECT_STREQ(Http_Err2String(-1), "Unknown error");
   EXPECT_TRUE(Http_IsSuccessStatus(200));
   EXPECT_TRUE(Http_IsSuccessStatus(206));
   EXPECT_FALSE(Http_IsSuccessStatus(204));
}
