#include "cuiIpcWire.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
 * Finding the bytes that matter (the TAB between fields, '%' and the other bytes below
 * 0x20) is the whole cost of the codec, so it looks at sixteen bytes a step, and the tail
 * of a field is read once more from its end rather than byte by byte: fields are short.
 */
constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;

// The high bit of each of the eight bytes that must be escaped; exact up to the lowest.
inline uint64_t
SpecialBits8(const char *p)
{
   uint64_t x;
   memcpy(&x, p, 8);
   uint64_t below = (x - kOnes * 0x20) & ~x & kHigh;
   uint64_t q = x ^ (kOnes * '%');
   return (below | ((q - kOnes) & ~q & kHigh));
}

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at p must be escaped.
inline unsigned
SpecialMask16(const char *p)
{
   __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
   __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
   __m128i pct = _mm_cmpeq_epi8(x, _mm_set1_epi8('%'));
   return unsigned(_mm_movemask_epi8(_mm_or_si128(low, pct)));
}
#endif

// The index of the first byte at or after i (i <= n) that must be escaped, or n.
inline size_t
NextSpecial(const char *p, size_t n, size_t i)
{
#if defined(__SSE2__)
   for (; i + 16 <= n; i += 16) {
      if (unsigned m = SpecialMask16(p + i)) {
         return i + size_t(__builtin_ctz(m));
      }
   }
   if (i == n) {
      return n;
   }
   if (n >= 16) {
      // The last sixteen bytes again, less those already looked at.
      unsigned m = SpecialMask16(p + n - 16) >> (i + 16 - n);
      return m != 0 ? i + size_t(__builtin_ctz(m)) : n;
   }
#else
   for (; i + 8 <= n; i += 8) {
      if (uint64_t m = SpecialBits8(p + i)) {
         return i + size_t(__builtin_ctzll(m) >> 3);
      }
   }
   if (i == n) {
      return n;
   }
#endif
   if (n - i >= 8) {
      if (uint64_t m = SpecialBits8(p + i)) {
         return i + size_t(__builtin_ctzll(m) >> 3);
      }
      uint64_t m = SpecialBits8(p + n - 8);
      return m != 0 ? n - 8 + size_t(__builtin_ctzll(m) >> 3) : n;
   }
   while (i < n && !MustEscape(static_cast<unsigned char>(p[i]))) {
      i++;
   }
   return i;
}

inline size_t
NextSpecial(std::string_view f, size_t i)
{
   return NextSpecial(f.data(), f.size(), i);
}

/*
 * Writes field f at w (its TAB first) and returns the end; room for its plain size is
 * there, and each escape asks for two more bytes through grow.
 */
template <typename Grow>
char *
PutField(char *w, std::string_view f, Grow &&grow)
{
   *w++ = '\t';
   size_t run = 0;
   for (size_t i = NextSpecial(f, 0); i < f.size(); i = NextSpecial(f, i + 1)) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      memcpy(w, f.data() + run, i - run);
      w = grow(w + (i - run));
      w[0] = '%';
      w[1] = kHex[c >> 4];
      w[2] = kHex[c & 15];
      w += 3;
      run = i + 1;
   }
   memcpy(w, f.data() + run, f.size() - run);
   return w + (f.size() - run);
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
   /*
    * One pass: the line is sized for its plain bytes and each escape found on the way
    * widens it by two, so plain texts are copied in runs and never measured first.
    */
   out->resize(plain + 1);
   char *base = out->data(), *w = base;
   auto grow = [&](char *at) {
      size_t off = size_t(at - base), size = out->size();
      out->resize(size + 2);
      base = out->data();
      return base + off;
   };
   memcpy(w, head, headLen);
   w += headLen;
   if (m.kind != Kind::Reply) {
      w = PutField(w, m.word, grow);
   }
   for (const std::string &a : m.args) {
      w = PutField(w, a, grow);
   }
   *w = '\n';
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
   const char *p = line.data();
   size_t n = line.size();
   /* The kind ends at the first TAB; a kind holding any other special byte is bad. */
   size_t tab = NextSpecial(p, n, 0);
   if (tab < n && p[tab] != '\t') {
      tab = line.find('\t');
      tab = tab == std::string_view::npos ? n : tab;
   }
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
   /*
    * The fields, in one pass over the special bytes: a TAB ends a field, an escape adds
    * its byte, and the plain runs between them are copied whole.
    */
   bool wantWord = out->kind != Kind::Reply;
   if (!wantWord) {
      out->word.clear();
   }
   size_t used = 0;   // the strings of a reused message keep their storage
   DecodeError e = DecodeError::None;
   while (tab < n) {
      std::string *value;
      if (wantWord) {
         value = &out->word;
      } else {
         if (used == out->args.size()) {
            out->args.emplace_back();
         }
         value = &out->args[used++];
      }
      size_t run = tab + 1, i = NextSpecial(p, n, run);
      if (i == n || p[i] == '\t') {
         value->assign(p + run, i - run);   // most fields: nothing escaped
      } else {
         value->clear();
         for (;; i = NextSpecial(p, n, i)) {
            if (i == n || p[i] == '\t') {
               break;
            }
            if (p[i] != '%') {
               e = DecodeError::RawControl;
               break;
            }
            int hi = i + 2 < n ? HexValue(p[i + 1]) : -1, lo = hi >= 0 ? HexValue(p[i + 2]) : -1;
            if (lo < 0 || !MustEscape(static_cast<unsigned char>(hi << 4 | lo))) {
               e = DecodeError::BadEscape;
               break;
            }
            value->append(p + run, i - run).push_back(static_cast<char>(hi << 4 | lo));
            i += 3;
            run = i;
         }
         if (e != DecodeError::None) {
            break;
         }
         value->append(p + run, i - run);
      }
      if (wantWord) {
         if (value->empty()) {
            e = DecodeError::NoWord;
            break;
         }
         wantWord = false;
      }
      tab = i;
   }
   out->args.resize(used);
   if (e != DecodeError::None) {
      return e;
   }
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
