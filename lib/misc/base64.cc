/*
 * Base-64 encoding and decoding.
 *
 * The tables are built at compile time: encoding maps 12 bits to two characters at once,
 * decoding classifies every byte (a value 0-63, white space to skip, an end of text, or
 * invalid). Whole groups of four characters decode without the bit accumulator, through
 * per-position tables of their values, and where the processor has them, runs of sixteen
 * characters through vector table look-ups.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base64.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BASE64_BLOCKS 1
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : uint8 { CLASS_SKIP = 0x40, CLASS_END = 0x41, CLASS_INVALID = 0x42 };

struct DecodeTable {
   uint8 v[256];
   constexpr DecodeTable() : v()
   {
      for (int i = 0; i < 256; i++) {
         v[i] = CLASS_INVALID;
      }
      for (int i = 0; i < 64; i++) {
         v[static_cast<uint8>(kAlphabet[i])] = static_cast<uint8>(i);
      }
      // White space as the C locale's isspace has it.
      for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
         v[static_cast<uint8>(c)] = CLASS_SKIP;
      }
      v[0] = CLASS_END;
      v[static_cast<uint8>('=')] = CLASS_END;
   }
};
constexpr DecodeTable kDecode;

/*
 * The alphabet's values already in place for each of a group's four characters (the
 * first at bits 18-23, ..., the fourth at 0-5); any other byte sets kNotInGroup, so one
 * test of the four values OR-ed together finds a group that needs the byte-wise path.
 */
constexpr uint32 kNotInGroup = 0x80000000u;
struct GroupTable {
   uint32 v[4][256];
   constexpr GroupTable() : v()
   {
      for (int pos = 0; pos < 4; pos++) {
         for (int i = 0; i < 256; i++) {
            uint8 c = DecodeTable().v[i];
            v[pos][i] = c < 64 ? static_cast<uint32>(c) << (18 - 6 * pos) : kNotInGroup;
         }
      }
   }
};
constexpr GroupTable kGroup;

inline uint32
Group(const uint8 *in)
{
   return kGroup.v[0][in[0]] | kGroup.v[1][in[1]] | kGroup.v[2][in[2]] | kGroup.v[3][in[3]];
}

inline void
Put3(uint8 *out, uint32 w)
{
   out[0] = static_cast<uint8>(w >> 16);
   out[1] = static_cast<uint8>(w >> 8);
   out[2] = static_cast<uint8>(w);
}

#ifdef BASE64_BLOCKS
/*
 * Sixteen characters at a time into twelve bytes, while they are all of the alphabet
 * and the target has room; returns the number of blocks done. Each character's class
 * comes from two nibble tables (a character is of the alphabet when the entries of its
 * low and its high nibble share no bit), its value from a shift chosen by the high
 * nibble ("/" has one of its own); the values are then packed pairwise.
 */
__attribute__((target("ssse3"))) size_t
DecodeBlocks(const uint8 *in, size_t chars, uint8 *out, size_t room)
{
   const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
   const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
   const __m128i lutShift = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                          0, 0);
   const __m128i nibble = _mm_set1_epi8(0x2F);   // a nibble, bit 7 clear; also "/"
   const __m128i zero = _mm_setzero_si128();
   const __m128i pairs = _mm_set1_epi32(0x01400140);
   const __m128i quads = _mm_set1_epi32(0x00011000);
   const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
   size_t done = 0;
   while (chars >= 16 && room >= 12) {
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
      __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(s, 4), nibble);
      __m128i loNibbles = _mm_and_si128(s, nibble);
      __m128i cls = _mm_and_si128(_mm_shuffle_epi8(lutLo, loNibbles),
                                  _mm_shuffle_epi8(lutHi, hiNibbles));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(cls, zero)) != 0xFFFF) {
         break;
      }
      __m128i shift = _mm_shuffle_epi8(lutShift,
                                       _mm_add_epi8(_mm_cmpeq_epi8(s, nibble), hiNibbles));
      __m128i v = _mm_add_epi8(s, shift);
      __m128i w = _mm_madd_epi16(_mm_maddubs_epi16(v, pairs), quads);
      __m128i bytes = _mm_shuffle_epi8(w, order);
      // Twelve bytes exactly: nothing past the decoded bytes is written.
      _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
      uint32 tail = static_cast<uint32>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
      memcpy(out + 8, &tail, 4);
      in += 16;
      out += 12;
      chars -= 16;
      room -= 12;
      done++;
   }
   return done;
}

bool
HaveBlocks()
{
   static const bool have = __builtin_cpu_supports("ssse3");
   return have;
}
#endif

struct PairTable {
   char v[4096][2];
   constexpr PairTable() : v()
   {
      for (int i = 0; i < 4096; i++) {
         v[i][0] = kAlphabet[i >> 6];
         v[i][1] = kAlphabet[i & 63];
      }
   }
};
constexpr PairTable kPairs;

inline size_t
EncodedChars(size_t n)
{
   return n / 3 * 4 + (n % 3 ? 4 : 0);
}

} // namespace

size_t
Base64_EncodedLength(const void *src, size_t srcLength)
{
   (void)src;
   return EncodedChars(srcLength) + 1;
}

Bool
Base64_Encode(const void *data, size_t srcLength, char *target, size_t targetSize,
              size_t *written)
{
   const uint8 *src = static_cast<const uint8 *>(data);
   if (srcLength / 3 >= SIZE_MAX / 4 - 1 || EncodedChars(srcLength) >= targetSize) {
      if (written != nullptr) {
         *written = 0;
      }
      return FALSE;
   }
   char *out = target;
   size_t i = 0;
   for (; i + 3 <= srcLength; i += 3) {
      uint32 w = static_cast<uint32>(src[i]) << 16 | static_cast<uint32>(src[i + 1]) << 8 |
                 src[i + 2];
      memcpy(out, kPairs.v[w >> 12], 2);
      memcpy(out + 2, kPairs.v[w & 0xFFF], 2);
      out += 4;
   }
   size_t rest = srcLength - i;
   if (rest == 1) {
      out[0] = kAlphabet[src[i] >> 2];
      out[1] = kAlphabet[(src[i] & 3) << 4];
      out[2] = '=';
      out[3] = '=';
      out += 4;
   } else if (rest == 2) {
      out[0] = kAlphabet[src[i] >> 2];
      out[1] = kAlphabet[(src[i] & 3) << 4 | src[i + 1] >> 4];
      out[2] = kAlphabet[(src[i + 1] & 0xF) << 2];
      out[3] = '=';
      out += 4;
   }
   *out = '\0';
   if (written != nullptr) {
      *written = static_cast<size_t>(out - target);
   }
   return TRUE;
}

Bool
Base64_EasyEncode(const void *src, size_t srcLength, char **target)
{
   *target = nullptr;
   if (srcLength / 3 >= SIZE_MAX / 4 - 1) {
      return FALSE;
   }
   size_t size = Base64_EncodedLength(src, srcLength);
   char *out = static_cast<char *>(malloc(size));
   if (out == nullptr) {
      return FALSE;
   }
   if (!Base64_Encode(src, srcLength, out, size, nullptr)) {
      free(out);
      return FALSE;
   }
   *target = out;
   return TRUE;
}

size_t
Base64_DecodedLength(const char *src, size_t srcLength)
{
   size_t n = srcLength / 4 * 3;
   if (srcLength >= 1 && src[srcLength - 1] == '=') {
      n--;
   }
   if (srcLength >= 2 && src[srcLength - 2] == '=') {
      n--;
   }
   // Short, oddly padded texts such as "==" would otherwise wrap around.
   return n > srcLength ? 0 : n;
}

Bool
Base64_Decode(const char *src, void *buf, size_t targetSize, size_t *dataLength)
{
   uint8 *target = static_cast<uint8 *>(buf);
   const uint8 *in = reinterpret_cast<const uint8 *>(src);
   size_t produced = 0;
   uint32 acc = 0;
   int bits = 0;

   /*
    * The text ends at the first NUL or "=": the groups below read only bytes before it
    * (where the byte-wise path would have read them all too), several at a time.
    */
   const uint8 *end = reinterpret_cast<const uint8 *>(strchrnul(src, '='));

#ifdef BASE64_BLOCKS
   const bool blocks = HaveBlocks();
#endif
   for (;;) {
#ifdef BASE64_BLOCKS
      if (blocks && bits == 0 && end - in >= 16) {
         size_t n = DecodeBlocks(in, static_cast<size_t>(end - in), target + produced,
                                 targetSize - produced);
         in += 16 * n;
         produced += 12 * n;
      }
#endif
      // Whole groups while nothing is pending and their bytes fit.
      while (bits == 0 && end - in >= 8 && targetSize - produced >= 6) {
         uint32 w1 = Group(in);
         uint32 w2 = Group(in + 4);
         if ((w1 | w2) & kNotInGroup) {
            break;
         }
         // The first group as four bytes (its fourth is the second group's first).
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
         uint32 be = __builtin_bswap32(w1 << 8);
#else
         uint32 be = w1 << 8;
#endif
         memcpy(target + produced, &be, 4);
         Put3(target + produced + 3, w2);
         produced += 6;
         in += 8;
      }
      while (bits == 0 && end - in >= 4 && targetSize - produced >= 3) {
         uint32 w = Group(in);
         if (w & kNotInGroup) {
            break;
         }
         Put3(target + produced, w);
         produced += 3;
         in += 4;
      }

      uint8 v = kDecode.v[*in++];
      if (v == CLASS_SKIP) {
         continue;
      }
      if (v == CLASS_END) {
         if (dataLength != nullptr) {
            *dataLength = produced;
         }
         return TRUE;
      }
      if (v == CLASS_INVALID || produced == targetSize) {
         return FALSE;
      }
      acc = (acc << 6 | v) & 0xFFFFFF;
      bits += 6;
      if (bits >= 8) {
         bits -= 8;
         target[produced++] = static_cast<uint8>(acc >> bits);
      }
   }
}

Bool
Base64_EasyDecode(const char *src, uint8 **target, size_t *targetLength)
{
   size_t size = Base64_DecodedLength(src, strlen(src));
   // At least one byte, so that NULL from malloc always means exhausted memory.
   uint8 *out = static_cast<uint8 *>(malloc(size > 0 ? size : 1));
   size_t len = 0;

   if (out == nullptr || !Base64_Decode(src, out, size, &len)) {
      free(out);
      *target = nullptr;
      *targetLength = 0;
      return FALSE;
   }
   *target = out;
   *targetLength = len;
   return TRUE;
}

Bool
Base64_IsValidEncoding(const char *src, size_t srcLength)
{
   const uint8 *in = reinterpret_cast<const uint8 *>(src);
   for (size_t i = 0; i < srcLength; i++) {
      if (kDecode.v[in[i]] >= 64 && in[i] != '=') {
         return FALSE;
      }
   }
   return TRUE;
}
