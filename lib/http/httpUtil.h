/*
 * HTTP utilities for a client that fetches byte ranges of a file from an HTTP or HTTPS
 * server, directly or through a proxy: URL splitting and escaping, the choice of where to
 * connect (the proxy named by "http_proxy" / "https_proxy" unless the preference
 * "http.useProxy" is FALSE), request texts, reading a few response headers, and the texts
 * of the error codes. Nothing here keeps state.
 *
 * Every string output is a new heap string the caller frees (free()); outputs passed as
 * NULL are not produced. The error texts are constants. URLs, hosts and paths that hold a
 * CR or LF are refused, so that no caller can be made to send extra request lines.
 */
#ifndef HTTP_UTIL_H
#define HTTP_UTIL_H

#include <stddef.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int HttpError;

enum {
   HTTP_SUCCESS = 0,
   HTTP_ERROR_NOT_INITIALIZED = 1,
   HTTP_ERROR_CONNECT = 2,
   HTTP_ERROR_FILE_NOT_FOUND = 3,
   HTTP_ERROR_INVALID_PARAMETERS = 4,
   HTTP_ERROR_IO = 5,
   HTTP_ERROR_ASOCK = 6,
   HTTP_ERROR_CORRUPT_DATA = 7,
   HTTP_ERROR_ERROR_RESPONSE = 8,
   HTTP_ERROR_IO_TIMEOUT = 9,
   HTTP_ERROR_DISCONNECTED = 10,
   HTTP_ERROR_GENERIC = 11,
};

/* Version codes of Http_BuildRequest. */
enum {
   HTTP_VERSION_1_0_KEEPALIVE = 0, /* "1.0" with Connection (and Proxy-Connection) lines */
   HTTP_VERSION_1_1 = 1,           /* "1.1", no extra lines */
};

/* The localisable message literal of a code; unknown codes warn and give a generic text. */
const char *Http_Err2MsgString(HttpError code);
/* The same text without its message id. */
const char *Http_Err2String(HttpError code);

/* TRUE for 200 and 206. */
Bool Http_IsSuccessStatus(int status);

/*
 * Splits "scheme://host[:port][/path]" (no "://": the scheme is "http"). Without a port
 * "http" gives 80 and "https" 443 (any other scheme fails); the path defaults to "/".
 */
Bool Http_ParseUrl(const char *url, char **scheme, char **host, uint16 *port, char **path,
                   Bool *secure);

/* Escapes control bytes, space, "<>\^`{|}, DEL and every byte from 0x80 as "%xx". */
char *Http_EscapeUrl(const char *text);

/*
 * Where to connect for a URL: the proxy's host and port when one applies, else the URL's.
 * urlHost is always the URL's host.
 */
Bool Http_GetConnectTarget(const char *url, char **connectHost, char **urlHost,
                           uint16 *port, Bool *secure, Bool *throughProxy);

/* Http_GetConnectTarget, then "GET <url> HTTP/1.0\r\n\r\n" in *request. */
Bool Http_GetUrlRequest(const char *url, char **connectHost, uint16 *port, Bool *secure,
                        char **request);

/*
 * A HEAD request, or a GET of count bytes from firstByte (a Range header); the text ends
 * with one empty line. FALSE (and no request) when the path or host holds CR or LF.
 */
Bool Http_BuildRequest(const char *path, const char *host, int version, uint64 firstByte,
                       uint64 count, Bool head, Bool throughProxy, char **request,
                       size_t *length);

/*
 * Finds the header "name:" at the start of a line of the first length bytes (names
 * compare without case). The value, when asked for, depends on the header:
 * "Content-Length" writes a uint64 (0 when the header is missing); "Transfer-Encoding",
 * "Connection" and "Proxy-Connection" write a const char * pointing at the value inside
 * the response, ended by CR LF (NULL when missing); other names leave *value alone.
 */
Bool Http_GetHeaderValue(const char *response, size_t length, const char *name,
                         void *value);

/* Reads "name: bytes <first>-<last>" (a "/total" after it is ignored). */
Bool Http_ParseRangeHeader(const char *response, size_t length, const char *name,
                           uint64 *first, uint64 *last);

#ifdef __cplusplus
}
#endif

#endif /* HTTP_UTIL_H */
