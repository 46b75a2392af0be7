// One download is one Job: connect (GIO's socket client, TLS with certificate checks for
// https), send the request, read into the response parser, then write the body beside
// the target and rename it. The Job deletes itself after calling its one slot.
#include "cuiHttpDownload.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "cuiHttpResponse.h"
#include "httpUtil.h"

namespace cui {
namespace http {

namespace {

// Fetches a URL into a file through a chain of GIO callbacks that pass one heap object along.
// Download builds the request and starts connecting, OnConnected sends it, OnWritten begins
// reading, and OnRead feeds the parser and asks for more until the response is whole, when Store
// writes the file. Only one operation is outstanding at a time, so a single read buffer is enough.
// The chain finishes in End, which frees the object, so a callback must return without touching it
// after that call.
struct Job {
   utf::string url;
   utf::string path;
   AbortSlot onAbort;
   EmptySlot onDone;
   ResponseParser parser;
   GSocketClient *client = nullptr;
   GSocketConnection *cnx = nullptr;
   std::string request;
   char buf[64 * 1024];

   Job(uint64_t maxBytes) : parser(maxBytes) {}
   ~Job()
   {
      // Still null when the address was refused or the connection failed.
      if (cnx != nullptr) {
         g_io_stream_close(G_IO_STREAM(cnx), nullptr, nullptr);
         g_object_unref(cnx);
      }
      if (client != nullptr) {
         g_object_unref(client);
      }
   }
};

void
End(Job *job, const utf::string &error)
{
   // Takes ownership, so the job is freed on every way out, but only after the slot has run.
   std::unique_ptr<Job> owned(job);
   if (error.empty()) {
      if (job->onDone) {
         job->onDone();
      }
   } else if (job->onAbort) {
      job->onAbort(false, Error(error));
   }
}

void
FailPost(Job *job, const utf::string &error)
{
   // Never inside the call that started the download.
   PostToMainLoop([job, error]() { End(job, error); });
}

// The body into "<target>.XXXXXX" beside the target, then over it.
utf::string
Store(const utf::string &path, const std::string &body)
{
   std::string tmp = path + ".XXXXXX";
   // The chosen name is written into tmp, hence the mutable data(). Staying in the target's folder
   // keeps both names on one file system, which rename needs.
   int fd = g_mkstemp_full(tmp.data(), O_WRONLY | O_CLOEXEC, 0644);
   if (fd < 0) {
      return "cannot create " + tmp + ": " + strerror(errno);
   }
   size_t done = 0;
   while (done < body.size()) {
      // write may take only part of the data, so done advances by what it reports.
      ssize_t n = write(fd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         // Saved first, because close and unlink can overwrite errno.
         int err = errno;
         close(fd);
         g_unlink(tmp.c_str());
         return "cannot write " + tmp + ": " + strerror(err);
      }
      done += n;
   }
   // close can report a late write error, so rename is tried only once it succeeds; otherwise the
   // old file stays.
   if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      g_unlink(tmp.c_str());
      return "cannot replace " + path + ": " + strerror(err);
   }
   return "";
}

void OnRead(GObject *src, GAsyncResult *res, gpointer data);

void
ReadMore(Job *job)
{
   GInputStream *in = g_io_stream_get_input_stream(G_IO_STREAM(job->cnx));
   g_input_stream_read_async(in, job->buf, sizeof job->buf, G_PRIORITY_DEFAULT, nullptr,
                             OnRead, job);
}

void
OnRead(GObject *src, GAsyncResult *res, gpointer data)
{
   Job *job = static_cast<Job *>(data);
   GError *err = nullptr;
   gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &err);
   if (n < 0) {
      utf::string why = err->message;
      g_error_free(err);
      End(job, why);
      return;
   }
   // Zero bytes mean the peer closed the connection; Finish decides whether the response may end
   // there.
   if (n == 0) {
      if (!job->parser.Finish()) {
         End(job, job->parser.Error());
         return;
      }
   } else if (!job->parser.Feed(job->buf, n)) {
      End(job, job->parser.Error());
      return;
   } else if (!job->parser.Done()) {
      // The parser has copied what it needs, so the next read may overwrite buf.
      ReadMore(job);
      return;
   }
   // Reached as soon as the parser is done, even if the peer keeps the connection open, or once
   // Finish accepts the close. The empty text Store returns on success is what End takes as
   // success.
   End(job, Store(job->path, job->parser.Body()));
}

void
OnWritten(GObject *src, GAsyncResult *res, gpointer data)
{
   Job *job = static_cast<Job *>(data);
   GError *err = nullptr;
   if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &err)) {
      utf::string why = err->message;
      g_error_free(err);
      End(job, why);
      return;
   }
   ReadMore(job);
}

void
OnConnected(GObject *src, GAsyncResult *res, gpointer data)
{
   Job *job = static_cast<Job *>(data);
   GError *err = nullptr;
   job->cnx = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(src), res, &err);
   if (job->cnx == nullptr) {
      utf::string why = err->message;
      g_error_free(err);
      End(job, why);
      return;
   }
   GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(job->cnx));
   // The write reads the request in place while it runs, which is why the string lives in the job.
   g_output_stream_write_all_async(out, job->request.data(), job->request.size(),
                                   G_PRIORITY_DEFAULT, nullptr, OnWritten, job);
}

} // namespace

void
Download(const utf::string &url, const utf::string &path, uint64_t maxBytes,
         const AbortSlot &onAbort, const EmptySlot &onDone)
{
   auto *job = new Job(maxBytes);
   job->url = url;
   job->path = path;
   job->onAbort = onAbort;
   job->onDone = onDone;

   // Null from the start, so the frees below are valid even when a missing "://" skips the
   // parsing.
   char *scheme = nullptr, *host = nullptr, *urlPath = nullptr;
   uint16 port = 0;
   Bool secure = FALSE;
   // Only absolute http(s) addresses: the scheme must be written out.
   if (url.find("://") == std::string::npos ||
       !Http_ParseUrl(url.c_str(), &scheme, &host, &port, &urlPath, &secure) ||
       host[0] == '\0') {
      free(scheme);
      free(host);
      free(urlPath);
      FailPost(job, "not an http or https address: " + url);
      return;
   }
   // An IPv6 address needs brackets to keep its colons apart from the port: ::1 on port 8080
   // becomes [::1]:8080. A default port is left out.
   bool ipv6 = strchr(host, ':') != nullptr;
   std::string hostHeader = ipv6 ? std::string("[") + host + "]" : std::string(host);
   if (port != (secure ? 443 : 80)) {
      hostHeader += ":" + std::to_string(port);
   }
   // The parser does not decompress, so an unencoded body is asked for; the connection serves this
   // one request.
   job->request = std::string("GET ") + urlPath + " HTTP/1.1\r\nHost: " + hostHeader +
                  "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
   job->client = g_socket_client_new();
   g_socket_client_set_tls(job->client, secure);
   // Seconds a socket operation may stall, not a limit on the whole download.
   g_socket_client_set_timeout(job->client, 60);
   // GLib makes its own address object from host, so the strings can be freed right after.
   g_socket_client_connect_to_host_async(job->client, host, port, nullptr, OnConnected, job);
   free(scheme);
   free(host);
   free(urlPath);
}

} // namespace http
} // namespace cui
