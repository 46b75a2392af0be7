/*
 * cui::http::ResponseParser: reads one HTTP/1.x response to a GET as its bytes arrive,
 * in pieces of any size: the status line, the header block (up to kMaxHeaderBytes) and
 * the body, delimited by Content-Length, by chunked transfer coding or by the end of the
 * connection. The body is kept in memory and bounded by the limit given at construction;
 * a longer body fails the response. Plain C++ without GTK, so the fuzz target takes it.
 */
#ifndef RODEVIVEROZ_CUI_HTTP_RESPONSE_H
#define RODEVIVEROZ_CUI_HTTP_RESPONSE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace cui {
namespace http {

class ResponseParser {
public:
   static constexpr size_t kMaxHeaderBytes = 16 * 1024;

   explicit ResponseParser(uint64_t maxBody) : maxBody_(maxBody) {}

   // Takes the next bytes; false once the response is malformed, over its bound or not a
   // success (status 200): Error() says why. Bytes after a complete response are ignored.
   bool Feed(const char *data, size_t len);
   // The peer closed the connection: true when the response is complete.
   bool Finish();

   bool Done() const { return state_ == DONE; }
   bool Failed() const { return state_ == FAILED; }
   int Status() const { return status_; }
   const std::string &Body() const { return body_; }
   const std::string &Error() const { return error_; }

private:
   enum State { HEAD, BODY_LENGTH, BODY_CLOSE, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER,
                DONE, FAILED };

   bool Fail(const std::string &why);
   bool ParseHead();
   bool AppendBody(const char *data, size_t len);
   bool TakeLine(const char *&p, const char *end, std::string *line);

   uint64_t maxBody_;
   State state_ = HEAD;
   int status_ = 0;
   std::string head_;
   std::string line_;
   std::string body_;
   std::string error_;
   uint64_t remaining_ = 0;
};

} // namespace http
} // namespace cui

#endif
