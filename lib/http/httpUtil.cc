/*
 * HTTP utilities: URLs, proxy choice, request texts and response headers.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "httpUtil.h"
#include "log.h"
#include "posix.h"
#include "preference.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"

#define HTTP_SOURCE "lib/http/httpUtil"
#define HTTP_MEM_ALLOC(p) \
   do { if ((p) == NULL) { Panic("MEM_ALLOC %s:%d\n", HTTP_SOURCE, __LINE__); } } while (0)

namespace {

const char *const httpMessages[] = {
   "@&!*@*@(msg.http.success)Success",
   "@&!*@*@(msg.http.notinited)Http library not initialized",
   "@&!*@*@(msg.http.connect)Http connection error",
   "@&!*@*@(msg.http.fileNotFound)Http file not found error",
   "@&!*@*@(msg.http.inval)Invalid parameters",
   "@&!*@*@(msg.http.io)Http I/O failure after all retry attempts",
   "@&!*@*@(msg.http.asock)Generic http socket error",
   "@&!*@*@(msg.http.corruptData)Corrupt server response on connection",
   "@&!*@*@(msg.http.errorResponse)Server sent error response",
   "@&!*@*@(msg.http.ioTimeOut)Http I/O timed out",
   "@&!*@*@(msg.http.disconnected)Http connection disconnected",
   "@&!*@*@(msg.http.generic)Generic http error",
};
const char httpUnknown[] = "@&!*@*@(msg.http.unknown)Unknown error";

enum HttpHeaderForm { HTTP_HEADER_NUMBER, HTTP_HEADER_TEXT };

struct HttpHeaderRow {
   const char *name;
   HttpHeaderForm form;
};

const HttpHeaderRow httpHeaders[] = {
   { "Content-Length", HTTP_HEADER_NUMBER },
   { "Transfer-Encoding", HTTP_HEADER_TEXT },
   { "Connection", HTTP_HEADER_TEXT },
   { "Proxy-Connection", HTTP_HEADER_TEXT },
};

char *
HttpDup(std::string_view s)
{
   char *p = static_cast<char *>(malloc(s.size() + 1));
   HTTP_MEM_ALLOC(p);
   memcpy(p, s.data(), s.size());
   p[s.size()] = '\0';
   return p;
}

/* A line break inside a URL, host or path would start a new request line. */
bool
HttpHasLineBreak(std::string_view s)
{
   return s.find_first_of("\r\n") != std::string_view::npos;
}

bool
HttpIsWebScheme(std::string_view scheme)
{
   return (scheme.size() == 4 && strncasecmp(scheme.data(), "http", 4) == 0) ||
          (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0);
}

struct HttpUrlParts {
   std::string_view scheme, host, path;
   uint16 port;
   bool secure;
};

bool
HttpSplitUrl(std::string_view url, HttpUrlParts *parts)
{
   if (HttpHasLineBreak(url)) {
      return false;
   }
   size_t sep = url.find("://");
   std::string_view rest = url;
   if (sep != std::string_view::npos) {
      parts->scheme = url.substr(0, sep);
      rest = url.substr(sep + 3);
   } else {
      parts->scheme = "http";
   }

   size_t hostEnd = rest.find_first_of(":/");
   parts->host = rest.substr(0, hostEnd);
   if (parts->host.empty()) {
      return false;
   }
   rest = hostEnd == std::string_view::npos ? std::string_view() : rest.substr(hostEnd);

   bool secure = parts->scheme.size() == 5 &&
                 strncasecmp(parts->scheme.data(), "https", 5) == 0;
   if (!rest.empty() && rest[0] == ':') {
      size_t portEnd = rest.find('/');
      std::string_view digits = rest.substr(1, portEnd == std::string_view::npos
                                                  ? std::string_view::npos : portEnd - 1);
      if (digits.empty() || digits.size() > 5) {
         return false;
      }
      unsigned long port = 0;
      for (char c : digits) {
         if (!isdigit((unsigned char)c)) {
            return false;
         }
         port = port * 10 + (unsigned long)(c - '0');
      }
      if (port > 65535) {
         return false;
      }
      parts->port = (uint16)port;
      rest = portEnd == std::string_view::npos ? std::string_view() : rest.substr(portEnd);
   } else if (parts->scheme.size() == 4 && strncasecmp(parts->scheme.data(), "http", 4) == 0) {
      parts->port = 80;
   } else if (secure) {
      parts->port = 443;
   } else {
      return false;
   }
   parts->path = !rest.empty() && rest[0] == '/' ? rest : std::string_view("/");
   parts->secure = secure;
   return true;
}

/*
 * The header "name:" at the start of a line within the first length bytes: the offset of
 * its value (after the colon and any blanks) and the offset of the CR LF that ends it.
 */
bool
HttpFindHeader(const char *response, size_t length, const char *name, size_t *valueStart,
               size_t *valueEnd)
{
   if (response == NULL || name == NULL) {
      return false;
   }
   std::string_view text(response, length);
   size_t nameLen = strlen(name);
   if (nameLen == 0) {
      return false;
   }
   size_t lineStart = 0;
   while (lineStart < text.size()) {
      size_t eol = text.find("\r\n", lineStart);
      if (eol == std::string_view::npos) {
         return false;   // a header is only complete with its line end
      }
      std::string_view line = text.substr(lineStart, eol - lineStart);
      if (line.size() > nameLen && strncasecmp(line.data(), name, nameLen) == 0 &&
          line[nameLen] == ':') {
         size_t v = lineStart + nameLen + 1;
         while (v < eol && (text[v] == ' ' || text[v] == '\t')) {
            v++;
         }
         *valueStart = v;
         *valueEnd = eol;
         return true;
      }
      lineStart = eol + 2;
   }
   return false;
}

bool
HttpParseUint64(std::string_view s, uint64 *value)
{
   if (s.empty()) {
      return false;
   }
   uint64 v = 0;
   for (char c : s) {
      if (!isdigit((unsigned char)c)) {
         return false;
      }
      uint64 d = (uint64)(c - '0');
      if (v > (UINT64_MAX - d) / 10) {
         return false;
      }
      v = v * 10 + d;
   }
   *value = v;
   return true;
}

} // namespace

extern "C" const char *
Http_Err2MsgString(HttpError code)
{
   if (code >= 0 && (size_t)code < ARRAYSIZE(httpMessages)) {
      return httpMessages[code];
   }
   Warning("Http_Err2MsgString: unknown error code: %d\n", code);
   return httpUnknown;
}

extern "C" const char *
Http_Err2String(HttpError code)
{
   const char *msg = Http_Err2MsgString(code);
   const char *close = strchr(msg, ')');
   return close != NULL ? close + 1 : msg;
}

extern "C" Bool
Http_IsSuccessStatus(int status)
{
   return status == 200 || status == 206;
}

extern "C" Bool
Http_ParseUrl(const char *url, char **scheme, char **host, uint16 *port, char **path,
              Bool *secure)
{
   HttpUrlParts parts;
   if (url == NULL || !HttpSplitUrl(url, &parts)) {
      return FALSE;
   }
   if (scheme != NULL) {
      *scheme = HttpDup(parts.scheme);
   }
   if (host != NULL) {
      *host = HttpDup(parts.host);
   }
   if (port != NULL) {
      *port = parts.port;
   }
   if (path != NULL) {
      *path = HttpDup(parts.path);
   }
   if (secure != NULL) {
      *secure = parts.secure;
   }
   return TRUE;
}

extern "C" char *
Http_EscapeUrl(const char *text)
{
   static const char hex[] = "0123456789abcdef";
   size_t len = strlen(text);
   char *out = static_cast<char *>(malloc(3 * len + 1));
   HTTP_MEM_ALLOC(out);
   char *o = out;
   for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
      unsigned char c = *p;
      if (c <= 0x20 || c >= 0x7F || strchr("\"<>\\^`{|}", c) != NULL) {
         *o++ = '%';
         *o++ = hex[c >> 4];
         *o++ = hex[c & 15];
      } else {
         *o++ = (char)c;
      }
   }
   *o = '\0';
   return out;
}

extern "C" Bool
Http_GetConnectTarget(const char *url, char **connectHost, char **urlHost, uint16 *port,
                      Bool *secure, Bool *throughProxy)
{
   HttpUrlParts parts;
   if (url == NULL || !HttpSplitUrl(url, &parts) || !HttpIsWebScheme(parts.scheme)) {
      Log("HTTP: Invalid URL '%s'.\n", url != NULL ? url : "");
      return FALSE;
   }

   HttpUrlParts proxy;
   bool useProxy = false;
   if (Preference_GetBool(TRUE, "http.useProxy")) {
      const char *env = Posix_Getenv(parts.secure ? "https_proxy" : "http_proxy");
      if (env != NULL) {
         if (!HttpSplitUrl(env, &proxy) || !HttpIsWebScheme(proxy.scheme) ||
             proxy.path != "/") {
            Log("HTTP: Invalid HTTP proxy URL '%s'.\n", env);
            return FALSE;
         }
         useProxy = true;
      }
   }

   if (connectHost != NULL) {
      *connectHost = HttpDup(useProxy ? proxy.host : parts.host);
   }
   if (urlHost != NULL) {
      *urlHost = HttpDup(parts.host);
   }
   if (port != NULL) {
      *port = useProxy ? proxy.port : parts.port;
   }
   if (secure != NULL) {
      *secure = parts.secure;
   }
   if (throughProxy != NULL) {
      *throughProxy = useProxy;
   }
   return TRUE;
}

extern "C" Bool
Http_GetUrlRequest(const char *url, char **connectHost, uint16 *port, Bool *secure,
                   char **request)
{
   if (!Http_GetConnectTarget(url, connectHost, NULL, port, secure, NULL)) {
      return FALSE;
   }
   if (request != NULL) {
      *request = Str_Asprintf(NULL, "GET %s HTTP/1.0\r\n\r\n", url);
      HTTP_MEM_ALLOC(*request);
   }
   return TRUE;
}

extern "C" Bool
Http_BuildRequest(const char *path, const char *host, int version, uint64 firstByte,
                  uint64 count, Bool head, Bool throughProxy, char **request,
                  size_t *length)
{
   *request = NULL;
   if (length != NULL) {
      *length = 0;
   }
   if (path == NULL || host == NULL || HttpHasLineBreak(path) || HttpHasLineBreak(host)) {
      return FALSE;
   }

   const char *ver = version == HTTP_VERSION_1_1 ? "1.1" : "1.0";
   const char *extra = "";
   if (version == HTTP_VERSION_1_0_KEEPALIVE) {
      extra = throughProxy ? "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
                           : "Connection: Keep-Alive\r\n";
   }

   size_t len;
   if (head) {
      *request = Str_Asprintf(&len, "HEAD %s HTTP/%s\r\nHost: %s\r\n%s\r\n", path, ver, host,
                              extra);
   } else {
      *request = Str_Asprintf(&len, "GET %s HTTP/%s\r\nRange: bytes=%llu-%llu\r\nHost: %s\r\n%s\r\n",
                              path, ver, (unsigned long long)firstByte,
                              (unsigned long long)(firstByte + count - 1), host, extra);
   }
   HTTP_MEM_ALLOC(*request);
   if (length != NULL) {
      *length = len;
   }
   return TRUE;
}

extern "C" Bool
Http_GetHeaderValue(const char *response, size_t length, const char *name, void *value)
{
   size_t start = 0, end = 0;
   bool found = HttpFindHeader(response, length, name, &start, &end);

   const HttpHeaderRow *row = NULL;
   if (value != NULL && name != NULL) {
      for (const HttpHeaderRow &r : httpHeaders) {
         if (strncmp(name, r.name, strlen(r.name)) == 0) {
            row = &r;
            break;
         }
      }
   }
   if (row == NULL) {
      return found;
   }

   if (row->form == HTTP_HEADER_TEXT) {
      *static_cast<const char **>(value) = found ? response + start : NULL;
      return found;
   }

   uint64 *number = static_cast<uint64 *>(value);
   *number = 0;
   if (!found) {
      return FALSE;
   }
   std::string_view v(response + start, end - start);
   size_t nul = v.find('\0');
   if (nul != std::string_view::npos) {
      v = v.substr(0, nul);
   }
   while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
   }
   /* A length that is not a plain number must not be taken for one. */
   return HttpParseUint64(v, number);
}

extern "C" Bool
Http_ParseRangeHeader(const char *response, size_t length, const char *name,
                      uint64 *first, uint64 *last)
{
   size_t start = 0, end = 0;
   if (!HttpFindHeader(response, length, name, &start, &end)) {
      return FALSE;
   }
   std::string_view v(response + start, end - start);
   if (v.substr(0, 5) != "bytes") {
      return FALSE;
   }
   v.remove_prefix(5);
   size_t blanks = v.find_first_not_of(" \t");
   if (blanks == 0 || blanks == std::string_view::npos) {
      return FALSE;
   }
   v.remove_prefix(blanks);
   size_t dash = v.find('-');
   if (dash == std::string_view::npos) {
      return FALSE;
   }
   size_t stop = v.find_first_not_of("0123456789", dash + 1);
   uint64 a, b;
   if (!HttpParseUint64(v.substr(0, dash), &a) ||
       !HttpParseUint64(v.substr(dash + 1, stop == std::string_view::npos
                                              ? std::string_view::npos : stop - dash - 1),
                        &b)) {
      return FALSE;
   }
   *first = a;
   *last = b;
   return TRUE;
}
