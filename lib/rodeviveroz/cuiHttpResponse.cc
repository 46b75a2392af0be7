// The response side of cui::http::Download: the status line decides, the headers choose
// how the body ends, and every count from the peer is checked against the bound before
// anything is kept.
#include "cuiHttpResponse.h"

#include <cstring>
#include <string_view>

#include "httpUtil.h"

namespace cui {
namespace http {

namespace {

// A chunk size line: hex digits, optional extensions after ";", optional blanks.
bool
ParseChunkSize(std::string_view line, uint64_t *size)
{
   // Extensions are dropped unread: "1a;x=y" gives 26.
   size_t semi = line.find(';');
   if (semi != std::string_view::npos) {
      line = line.substr(0, semi);
   }
   while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
   }
   // Fifteen hex digits fill at most 60 bits, so the sum below cannot overflow 64.
   if (line.empty() || line.size() > 15) {
      return false;
   }
   uint64_t v = 0;
   for (char c : line) {
      int d;
      if (c >= '0' && c <= '9') {
         d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
         d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
         d = c - 'A' + 10;
      } else {
         return false;
      }
      v = v * 16 + d;
   }
   *size = v;
   return true;
}

// Compares without regard to case at each position. The bound keeps every comparison inside the
// view, which has no terminating NUL.
bool
HasToken(std::string_view value, std::string_view token)
{
   for (size_t i = 0; i + token.size() <= value.size(); i++) {
      if (strncasecmp(value.data() + i, token.data(), token.size()) == 0) {
         return true;
      }
   }
   return false;
}

} // namespace

// Returns false so that callers can fail and return in one statement. FAILED is final, and the
// partial body is dropped so that it cannot be taken for a result.
bool
ResponseParser::Fail(const std::string &why)
{
   state_ = FAILED;
   error_ = why;
   body_.clear();
   return false;
}

bool
ResponseParser::AppendBody(const char *data, size_t len)
{
   // body_ never exceeds maxBody_, so the subtraction cannot wrap, whereas adding len to the size
   // could.
   if (len > maxBody_ - body_.size()) {
      return Fail("the response is larger than allowed");
   }
   body_.append(data, len);
   return true;
}

// Collects bytes into line_ up to CR LF; true with the line once it is whole.
bool
ResponseParser::TakeLine(const char *&p, const char *end, std::string *line)
{
   // A partial line stays in line_ between calls, so a line may be split over several reads. False
   // means either that more bytes are needed or that the line was too long; in the second case
   // state_ is already FAILED. A bare LF also ends a line.
   while (p < end) {
      char c = *p++;
      if (c == '\n') {
         if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
         }
         *line = std::move(line_);
         line_.clear();
         return true;
      }
      if (line_.size() >= 1024) {
         Fail("a chunk line is too long");
         return false;
      }
      line_.push_back(c);
   }
   return false;
}

// Runs once head_ ends with the empty line, and picks the state that reads the body: chunked
// coding first, then Content-Length, else everything up to the close.
bool
ResponseParser::ParseHead()
{
   // "HTTP/1.x NNN reason"
   std::string_view head(head_);
   // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11; the digit at 7 is not
   // checked.
   if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') {
      return Fail("the reply is not an HTTP response");
   }
   int status = 0;
   for (size_t i = 9; i < 12; i++) {
      if (head[i] < '0' || head[i] > '9') {
         return Fail("the reply has no status code");
      }
      status = status * 10 + (head[i] - '0');
   }
   if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') {
      return Fail("the reply has no status code");
   }
   status_ = status;
   // Redirects are not followed: a 301 fails here like a 404.
   if (status != 200) {
      return Fail("the server answered " + std::to_string(status));
   }
   // Always found, since head_ ends with CR LF CR LF.
   size_t eol = head.find("\r\n");
   const char *headers = head_.c_str() + eol + 2;
   size_t hlen = head_.size() - eol - 2;

   const char *te = nullptr;
   if (Http_GetHeaderValue(headers, hlen, "Transfer-Encoding", &te) && te != nullptr) {
      // The value points into the header block and is not terminated, so it is cut at its CR.
      const char *teEnd = static_cast<const char *>(memchr(te, '\r', headers + hlen - te));
      std::string_view v(te, teEnd != nullptr ? teEnd - te : headers + hlen - te);
      if (!HasToken(v, "chunked")) {
         return Fail("the response uses an unknown transfer coding");
      }
      state_ = CHUNK_SIZE;
      return true;
   }
   uint64_t length = 0;
   bool haveLength = Http_GetHeaderValue(headers, hlen, "Content-Length", &length);
   // Asks only whether the header exists. One that is there but gave no number is an error;
   // otherwise the body would be read up to the close.
   if (!haveLength && Http_GetHeaderValue(headers, hlen, "Content-Length", nullptr)) {
      return Fail("the response has a malformed Content-Length");
   }
   if (haveLength) {
      if (length > maxBody_) {
         return Fail("the response is larger than allowed");
      }
      remaining_ = length;
      // An empty body must be DONE at once, as no later byte would come to finish BODY_LENGTH.
      state_ = length == 0 ? DONE : BODY_LENGTH;
      return true;
   }
   state_ = BODY_CLOSE;
   return true;
}

// Runs a state machine over whatever bytes arrive, keeping all progress in members so that input
// may be cut anywhere. The chunked body "5", "hello", "0" and an empty line passes through
// CHUNK_SIZE, CHUNK_DATA, CHUNK_END, CHUNK_SIZE and TRAILER to DONE. Bytes after DONE are ignored.
bool
ResponseParser::Feed(const char *data, size_t len)
{
   const char *p = data;
   const char *end = data + len;
   while (p < end) {
      switch (state_) {
      case DONE:
         return true;
      case FAILED:
         return false;
      case HEAD: {
         // Byte by byte up to the empty line, so that no body byte is taken as header.
         while (p < end) {
            head_.push_back(*p++);
            size_t n = head_.size();
            if (n >= 4 && head_.compare(n - 4, 4, "\r\n\r\n") == 0) {
               if (!ParseHead()) {
                  return false;
               }
               // Leaves only the inner loop; p is now at the first body byte, which the outer loop
               // handles in its new state.
               break;
            }
            if (n >= kMaxHeaderBytes) {
               return Fail("the response headers are too long");
            }
         }
         break;
      }
      case BODY_LENGTH: {
         // Takes no more than the body still lacks, so surplus bytes are never stored.
         size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
         if (!AppendBody(p, take)) {
            return false;
         }
         p += take;
         remaining_ -= take;
         if (remaining_ == 0) {
            state_ = DONE;
         }
         break;
      }
      case BODY_CLOSE:
         if (!AppendBody(p, end - p)) {
            return false;
         }
         p = end;
         break;
      case CHUNK_SIZE: {
         std::string line;
         // Either the input is used up or TakeLine failed; the outer loop and the final return
         // tell the two apart by state_.
         if (!TakeLine(p, end, &line)) {
            break;
         }
         uint64_t size;
         if (!ParseChunkSize(line, &size)) {
            return Fail("the response has a malformed chunk");
         }
         // Refuses an oversized chunk on its announced size, before any of its data is read.
         if (size > maxBody_ - body_.size()) {
            return Fail("the response is larger than allowed");
         }
         remaining_ = size;
         // A chunk of size zero ends the data, but trailer lines may still follow.
         state_ = size == 0 ? TRAILER : CHUNK_DATA;
         break;
      }
      case CHUNK_DATA: {
         size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, end - p));
         if (!AppendBody(p, take)) {
            return false;
         }
         p += take;
         remaining_ -= take;
         if (remaining_ == 0) {
            state_ = CHUNK_END;
         }
         break;
      }
      case CHUNK_END: {
         std::string line;
         if (!TakeLine(p, end, &line)) {
            break;
         }
         // The data must be followed directly by a line end; other bytes here mean the announced
         // size was wrong.
         if (!line.empty()) {
            return Fail("the response has a malformed chunk");
         }
         state_ = CHUNK_SIZE;
         break;
      }
      case TRAILER: {
         std::string line;
         if (!TakeLine(p, end, &line)) {
            break;
         }
         // Trailer lines are read and dropped until the empty one.
         if (line.empty()) {
            state_ = DONE;
         }
         break;
      }
      }
   }
   return state_ != FAILED;
}

// To be called when the peer has closed. Only BODY_CLOSE turns that into success; a response that
// was already DONE stays so.
bool
ResponseParser::Finish()
{
   switch (state_) {
   case DONE:
      return true;
   case BODY_CLOSE:
      state_ = DONE;
      return true;
   case FAILED:
      return false;
   case HEAD:
      return Fail("the connection closed before a response");
   default:
      // Covers the length and chunk states, and also a trailer whose final empty line never came.
      return Fail("the connection closed before the whole body arrived");
   }
}

} // namespace http
} // namespace cui
