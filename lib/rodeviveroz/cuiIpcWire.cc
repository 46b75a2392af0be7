#include "cuiIpcWire.h"

#include <charconv>
#include <cstring>

namespace cui {
namespace ipc {
namespace wire {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

inline bool
MustEscape(unsigned char c)
{
   return c < 0x20 || c == '%';
}

/*
 * The index of the first byte at or after from that must be escaped, or the size: eight
 * bytes a step while none of them is below 0x20 or '%' (texts are mostly plain).
 */
size_t
NextSpecial(std::string_view f, size_t from)
{
   constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
   size_t i = from;
   for (; i + 8 <= f.size(); i += 8) {
      uint64_t x;
      memcpy(&x, f.data() + i, 8);
      uint64_t below = (x - kOnes * 0x20) & ~x & kHigh;
      uint64_t p = x ^ (kOnes * '%');
      uint64_t percent = (p - kOnes) & ~p & kHigh;
      if ((below | percent) != 0) {
         break;
      }
   }
   while (i < f.size() && !MustEscape(static_cast<unsigned char>(f[i]))) {
      i++;
   }
   return i;
}

void
AppendField(std::string *out, std::string_view f)
{
   out->push_back('\t');
   size_t run = 0;
   for (size_t i = NextSpecial(f, 0); i < f.size(); i = NextSpecial(f, i + 1)) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      out->append(f.data() + run, i - run);
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
      run = i + 1;
   }
   out->append(f.data() + run, f.size() - run);
}

size_t
EncodedSize(std::string_view f)
{
   size_t n = f.size() + 1;
   for (size_t i = NextSpecial(f, 0); i < f.size(); i = NextSpecial(f, i + 1)) {
      n += 2;
   }
   return n;
}

int
HexValue(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

DecodeError
DecodeField(std::string_view f, std::string *out)
{
   size_t first = NextSpecial(f, 0);
   if (first == f.size()) {
      out->assign(f.data(), f.size());   // most fields: nothing escaped
      return DecodeError::None;
   }
   out->clear();
   out->reserve(f.size());
   size_t run = 0;
   for (size_t i = first; i < f.size(); i++) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      if (c < 0x20) {
         return DecodeError::RawControl;
      }
      if (c != '%') {
         continue;
      }
      if (i + 2 >= f.size()) {
         return DecodeError::BadEscape;
      }
      int hi = HexValue(f[i + 1]), lo = HexValue(f[i + 2]);
      if (hi < 0 || lo < 0 || !MustEscape(static_cast<unsigned char>(hi << 4 | lo))) {
         return DecodeError::BadEscape;
      }
      out->append(f.data() + run, i - run);
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      run = i + 1;
   }
   out->append(f.data() + run, f.size() - run);
   return DecodeError::None;
}

// A canonical decimal: no sign, no leading zero (but "0"), at most 2^32 - 1.
bool
ParseId(std::string_view s, uint32_t *id)
{
   if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) {
      return false;
   }
   uint64_t v = 0;
   for (char c : s) {
      if (c < '0' || c > '9') {
         return false;
      }
      v = v * 10 + uint64_t(c - '0');
   }
   if (v > UINT32_MAX) {
      return false;
   }
   *id = static_cast<uint32_t>(v);
   return true;
}

} // namespace

const char *
DecodeErrorText(DecodeError e)
{
   switch (e) {
   case DecodeError::None: return "no error";
   case DecodeError::Empty: return "empty message";
   case DecodeError::BadKind: return "unknown message kind";
   case DecodeError::BadId: return "bad message id";
   case DecodeError::BadEscape: return "bad escape";
   case DecodeError::RawControl: return "unescaped control byte";
   case DecodeError::NoWord: return "no command word";
   case DecodeError::TooLong: return "message too long";
   }
   return "unknown error";
}

bool
Encode(const Message &m, std::string *out)
{
   if (m.kind != Kind::Reply && m.word.empty()) {
      return false;
   }
   char head[16];
   size_t headLen = 1;
   head[0] = m.kind == Kind::Command ? 'C' : m.kind == Kind::Request ? 'Q' : 'A';
   if (m.kind != Kind::Command) {
      headLen = size_t(std::to_chars(head + 1, head + sizeof head, m.id).ptr - head);
   }
   /* Escapes triple a byte at most: only a message that might not fit is measured. */
   size_t plain = headLen + (m.kind == Kind::Reply ? 0 : m.word.size() + 1), worst = plain;
   for (const std::string &a : m.args) {
      plain += a.size() + 1;
      worst += 3 * a.size() + 1;
   }
   worst += m.kind == Kind::Reply ? 0 : 2 * m.word.size();
   if (worst > kMaxLine) {
      size_t n = headLen + (m.kind == Kind::Reply ? 0 : EncodedSize(m.word));
      for (const std::string &a : m.args) {
         n += EncodedSize(a);
         if (n > kMaxLine) {
            return false;
         }
      }
      if (n > kMaxLine) {
         return false;
      }
   }
   out->clear();
   out->reserve(plain + 1);
   out->append(head, headLen);
   if (m.kind != Kind::Reply) {
      AppendField(out, m.word);
   }
   for (const std::string &a : m.args) {
      AppendField(out, a);
   }
   out->push_back('\n');
   return true;
}

DecodeError
Decode(std::string_view line, Message *out)
{
   if (line.size() > kMaxLine) {
      return DecodeError::TooLong;
   }
   if (line.empty()) {
      return DecodeError::Empty;
   }
   size_t tab = line.find('\t');
   std::string_view kind = line.substr(0, tab);
   if (kind == "C") {
      out->kind = Kind::Command;
      out->id = 0;
   } else if (!kind.empty() && (kind[0] == 'Q' || kind[0] == 'A')) {
      out->kind = kind[0] == 'Q' ? Kind::Request : Kind::Reply;
      if (!ParseId(kind.substr(1), &out->id)) {
         return DecodeError::BadId;
      }
   } else {
      return DecodeError::BadKind;
   }
   out->word.clear();
   bool wantWord = out->kind != Kind::Reply;
   size_t used = 0;   // the strings of a reused message keep their storage
   while (tab != std::string_view::npos) {
      size_t next = line.find('\t', tab + 1);
      std::string_view f = line.substr(tab + 1, next == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : next - tab - 1);
      std::string *value;
      if (wantWord) {
         value = &out->word;
      } else {
         if (used == out->args.size()) {
            out->args.emplace_back();
         }
         value = &out->args[used++];
      }
      DecodeError e = DecodeField(f, value);
      if (e != DecodeError::None) {
         out->args.resize(used);
         return e;
      }
      if (wantWord) {
         if (value->empty()) {
            out->args.resize(used);
            return DecodeError::NoWord;
         }
         wantWord = false;
      }
      tab = next;
   }
   out->args.resize(used);
   return wantWord ? DecodeError::NoWord : DecodeError::None;
}

void
LineReader::Feed(const char *data, size_t n, const LineFn &line, const OverflowFn &overflow)
{
   while (n > 0) {
      const char *nl = static_cast<const char *>(memchr(data, '\n', n));
      size_t take = nl != nullptr ? size_t(nl - data) : n;
      if (skipping_) {
         if (nl != nullptr) {
            skipping_ = false;
         }
      } else if (partial_.size() + take > kMaxLine) {
         partial_.clear();
         partial_.shrink_to_fit();
         skipping_ = nl == nullptr;
         overflow();
      } else if (nl != nullptr && partial_.empty()) {
         line(std::string_view(data, take));  // the common case: no copy
      } else {
         partial_.append(data, take);
         if (nl != nullptr) {
            std::string done;
            done.swap(partial_);
            line(done);
         }
      }
      if (nl == nullptr) {
         return;
      }
      data += take + 1;
      n -= take + 1;
   }
}

} // namespace wire
} // namespace ipc
} // namespace cui
