/*
 * AES (FIPS-197) for the AES-128, AES-192 and AES-256 ciphers.
 *
 * The key state is one 512-byte record: the encryption round keys in its first half, the
 * round keys of the equivalent inverse cipher (InvMixColumns applied to the middle ones)
 * in its second half, each round key as 16 bytes in the standard's byte order. Both the
 * table-driven code and the processor's AES instructions work from that one record, so
 * the two paths give identical results; the choice is made once per process from cpuid.
 */
#include <stdlib.h>
#include <string.h>

#include "cryptoInt.h"
#include "cryptoAESInt.h"
#include "log.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Set only on x86 builds. Elsewhere the instruction path is not compiled at all, and every
// operation below goes through the portable tables.
#define CRYPTO_AES_X86 1
#endif

/*
 * Tables, computed at compile time from the field arithmetic of the standard. Words are
 * columns with row 0 in the most significant byte.
 */
namespace {

// Multiplies by 2 in the field of AES. When bit 7 is shifted out, the result is reduced with 0x1b:
// 0x57 gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
constexpr uint8
XTime(uint8 x)
{
   return (uint8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add product in the field, where adding is XOR: a doubles each turn and is added in for
// each set bit of b. GMul(0x57, 3) is 0x57 ^ 0xae = 0xf9.
constexpr uint8
GMul(uint8 a, uint8 b)
{
   uint8 r = 0;
   while (b != 0) {
      if (b & 1) {
         r ^= a;
      }
      a = XTime(a);
      b >>= 1;
   }
   return r;
}

// Rotates right by n bytes, n from 0 to 3. Zero is a case of its own because a shift by 32 is
// undefined, which a constant expression refuses to compile.
constexpr uint32
Ror8(uint32 x, int n)
{
   return n == 0 ? x : (x >> (8 * n)) | (x << (32 - 8 * n));
}

struct SBoxes {
   uint8 s[256];
   uint8 si[256];
};

// Builds both S-boxes from inverses in the field. Powers of 3 run through all 255 non-zero
// elements, so exp and log turn an inversion into a subtraction of exponents.
constexpr SBoxes
MakeSBoxes()
{
   SBoxes t{};
   uint8 exp[256] = {}, log[256] = {};
   uint8 x = 1;
   for (int i = 0; i < 255; i++) {
      exp[i] = x;
      log[x] = (uint8)i;
      x = (uint8)(x ^ XTime(x));   /* multiply by the generator 3 */
   }
   for (int a = 0; a < 256; a++) {
      // Zero has no logarithm and maps to itself. The modulo matters for a = 1: its log is 0, and
      // exp[255] is never filled, so the index has to wrap to exp[0] = 1.
      uint8 inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
      uint8 s = inv;
      // The affine step: the inverse XORed with its own left rotations by 1 to 4 bits, then with
      // 0x63. For a = 1 the XOR gives 0x1f, and the entry becomes 0x7c.
      for (int r = 1; r <= 4; r++) {
         s ^= (uint8)((inv << r) | (inv >> (8 - r)));
      }
      s ^= 0x63;
      t.s[a] = s;
      // The S-box is a permutation, so filling the inverse by value reaches every entry exactly
      // once.
      t.si[s] = (uint8)a;
   }
   return t;
}

constexpr SBoxes sboxes = MakeSBoxes();

struct Tables4 {
   uint32 t[4][256];
};

// Merges SubBytes and MixColumns into one lookup per byte. Table k serves a byte from row k and is
// table 0 rotated down by k bytes. For a = 0, s is 0x63, so t[0][0] is 0xc66363a5 and t[1][0] is
// 0xa5c66363.
constexpr Tables4
MakeFN()
{
   Tables4 r{};
   for (int a = 0; a < 256; a++) {
      uint8 s = sboxes.s[a];
      uint32 w = ((uint32)GMul(s, 2) << 24) | ((uint32)s << 16) | ((uint32)s << 8) | GMul(s, 3);
      for (int k = 0; k < 4; k++) {
         r.t[k][a] = Ror8(w, k);
      }
   }
   return r;
}

// Here the S-box value sits alone in the byte of row k, the other bytes being zero, so four
// lookups combine equally well with OR or XOR. t[0][0] is 0x63000000 and t[3][0] is 0x00000063.
constexpr Tables4
MakeFL()
{
   Tables4 r{};
   for (int a = 0; a < 256; a++) {
      for (int k = 0; k < 4; k++) {
         r.t[k][a] = (uint32)sboxes.s[a] << (24 - 8 * k);
      }
   }
   return r;
}

// The InvMixColumns contribution of a row 0 byte: its products with 14, 9, 13 and 11 from the top
// byte down. An input of 1 gives 0x0e090d0b.
constexpr uint32
InvMixWord(uint8 a)
{
   return ((uint32)GMul(a, 14) << 24) | ((uint32)GMul(a, 9) << 16) |
          ((uint32)GMul(a, 13) << 8) | GMul(a, 11);
}

// Inverse S-box first, then the column multiplication, the order the equivalent inverse cipher
// needs. This is why the middle decryption round keys must have gone through InvMixColumns too.
constexpr Tables4
MakeIN()
{
   Tables4 r{};
   for (int a = 0; a < 256; a++) {
      uint32 w = InvMixWord(sboxes.si[a]);
      for (int k = 0; k < 4; k++) {
         r.t[k][a] = Ror8(w, k);
      }
   }
   return r;
}

constexpr Tables4
MakeIL()
{
   Tables4 r{};
   for (int a = 0; a < 256; a++) {
      for (int k = 0; k < 4; k++) {
         r.t[k][a] = (uint32)sboxes.si[a] << (24 - 8 * k);
      }
   }
   return r;
}

// No S-box here: the index is the raw byte, since round keys are only mixed and not substituted.
constexpr Tables4
MakeIM()
{
   Tables4 r{};
   for (int a = 0; a < 256; a++) {
      uint32 w = InvMixWord((uint8)a);
      for (int k = 0; k < 4; k++) {
         r.t[k][a] = Ror8(w, k);
      }
   }
   return r;
}

constexpr Tables4 tFN = MakeFN(), tFL = MakeFL(), tIN = MakeIN(), tIL = MakeIL(),
                  tIM = MakeIM();

} // namespace

extern "C" {
/* Forward rounds (S-box with MixColumns) and the last round (S-box alone). */
const uint32 (*const CryptoAEStFN)[256] = tFN.t;
const uint32 (*const CryptoAEStFL)[256] = tFL.t;
/* The same for the inverse cipher. */
const uint32 (*const CryptoAEStIN)[256] = tIN.t;
const uint32 (*const CryptoAEStIL)[256] = tIL.t;
/* InvMixColumns of a word, for the decryption schedule. */
const uint32 (*const CryptoAEStIM)[256] = tIM.t;
/* Round constants. */
const uint32 CryptoAEStRC[10] = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36 };
}

// Each byte is substituted in its own position, as table k of tFL puts its result back where byte
// k came from.
static inline uint32
SubWord(uint32 w)
{
   return tFL.t[0][w >> 24] | tFL.t[1][(w >> 16) & 0xff] | tFL.t[2][(w >> 8) & 0xff] |
          tFL.t[3][w & 0xff];
}

// Key sizes of 16, 24 and 32 bytes give 10, 12 and 14 rounds.
static inline int
AESRounds(const CryptoKey *key)
{
   return key->cipher->keySize / 4 + 6;
}

// Fills both halves of the state from 4 * nk key bytes, nk being 4, 6 or 8. Bytes past the last
// round key are left as the caller had them.
extern "C" void
CryptoAESExpandKey(const uint8 *keyBytes, int nk, uint8 state[CRYPTO_AES_STATE_SIZE])
{
   int nr = nk + 6;
   int total = 4 * (nr + 1);
   // Sized for the largest case: AES-256 has 15 round keys of 4 words, which is 240 bytes and fits
   // a 256-byte half.
   uint32 w[60] = {0};

   for (int i = 0; i < nk; i++) {
      w[i] = CryptoGetBE32(keyBytes + 4 * i);
   }
   for (int i = nk; i < total; i++) {
      uint32 t = w[i - 1];
      if (i % nk == 0) {
         // The rotation, S-box and round constant apply once per nk words. The constant goes into
         // the top byte, which is row 0. AES-128 reaches i = 40 and so uses index 9, the last
         // constant.
         t = SubWord((t << 8) | (t >> 24)) ^ (CryptoAEStRC[i / nk - 1] << 24);
      } else if (nk > 6 && i % nk == 4) {
         // Only 256-bit keys take this extra substitution, halfway through each group of eight
         // words.
         t = SubWord(t);
      }
      w[i] = w[i - nk] ^ t;
   }

   uint8 *enc = state;
   uint8 *dec = state + CRYPTO_AES_STATE_SIZE / 2;
   for (int i = 0; i < total; i++) {
      CryptoPutBE32(enc + 4 * i, w[i]);
   }
   /* Equivalent inverse cipher: round keys in reverse, InvMixColumns on the middle ones. */
   for (int r = 0; r <= nr; r++) {
      for (int c = 0; c < 4; c++) {
         // With 10 rounds, r = 0 takes words 40 to 43, r = 1 takes 36 to 39, and r = 10 takes the
         // original key words 0 to 3.
         uint32 v = w[4 * (nr - r) + c];
         if (r != 0 && r != nr) {
            v = tIM.t[0][v >> 24] ^ tIM.t[1][(v >> 16) & 0xff] ^ tIM.t[2][(v >> 8) & 0xff] ^
                tIM.t[3][v & 0xff];
         }
         CryptoPutBE32(dec + 16 * r + 4 * c, v);
      }
   }
   // The words hold the key itself and everything derived from it, so they must not stay on the
   // stack.
   Util_Zero(w, sizeof w);
}

// Encrypts one block with the encryption half of the state. The whole input is read before the
// first output byte is written, so in and out may be the same buffer; the portable CBC code
// depends on that.
extern "C" void
CryptoAESEncryptPortable(const uint8 *rk, int nr, const uint8 *in, uint8 *out)
{
   uint32 s0 = CryptoGetBE32(in) ^ CryptoGetBE32(rk);
   uint32 s1 = CryptoGetBE32(in + 4) ^ CryptoGetBE32(rk + 4);
   uint32 s2 = CryptoGetBE32(in + 8) ^ CryptoGetBE32(rk + 8);
   uint32 s3 = CryptoGetBE32(in + 12) ^ CryptoGetBE32(rk + 12);
   const uint32 (*T)[256] = tFN.t;

   for (int r = 1; r < nr; r++) {
      rk += 16;
      // ShiftRows is done by the choice of words: row 0 comes from this column, and rows 1, 2 and
      // 3 from the next three columns, wrapping around.
      uint32 t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xff] ^ T[2][(s2 >> 8) & 0xff] ^
                  T[3][s3 & 0xff] ^ CryptoGetBE32(rk);
      uint32 t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xff] ^ T[2][(s3 >> 8) & 0xff] ^
                  T[3][s0 & 0xff] ^ CryptoGetBE32(rk + 4);
      uint32 t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xff] ^ T[2][(s0 >> 8) & 0xff] ^
                  T[3][s1 & 0xff] ^ CryptoGetBE32(rk + 8);
      uint32 t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xff] ^ T[2][(s1 >> 8) & 0xff] ^
                  T[3][s2 & 0xff] ^ CryptoGetBE32(rk + 12);
      // The state changes only after all four new columns exist, since each is computed from all
      // four old ones.
      s0 = t0;
      s1 = t1;
      s2 = t2;
      s3 = t3;
   }
   // The last round has no MixColumns, hence the other table set.
   rk += 16;
   const uint32 (*L)[256] = tFL.t;
   CryptoPutBE32(out, L[0][s0 >> 24] ^ L[1][(s1 >> 16) & 0xff] ^ L[2][(s2 >> 8) & 0xff] ^
                      L[3][s3 & 0xff] ^ CryptoGetBE32(rk));
   CryptoPutBE32(out + 4, L[0][s1 >> 24] ^ L[1][(s2 >> 16) & 0xff] ^ L[2][(s3 >> 8) & 0xff] ^
                          L[3][s0 & 0xff] ^ CryptoGetBE32(rk + 4));
   CryptoPutBE32(out + 8, L[0][s2 >> 24] ^ L[1][(s3 >> 16) & 0xff] ^ L[2][(s0 >> 8) & 0xff] ^
                          L[3][s1 & 0xff] ^ CryptoGetBE32(rk + 8));
   CryptoPutBE32(out + 12, L[0][s3 >> 24] ^ L[1][(s0 >> 16) & 0xff] ^ L[2][(s1 >> 8) & 0xff] ^
                           L[3][s2 & 0xff] ^ CryptoGetBE32(rk + 12));
}

// Mirrors the encryption, but rk must point at the decryption half, whose keys are already
// reversed; the loop therefore walks forward here too. Overlap of in and out is fine for the same
// reason.
extern "C" void
CryptoAESDecryptPortable(const uint8 *rk, int nr, const uint8 *in, uint8 *out)
{
   uint32 s0 = CryptoGetBE32(in) ^ CryptoGetBE32(rk);
   uint32 s1 = CryptoGetBE32(in + 4) ^ CryptoGetBE32(rk + 4);
   uint32 s2 = CryptoGetBE32(in + 8) ^ CryptoGetBE32(rk + 8);
   uint32 s3 = CryptoGetBE32(in + 12) ^ CryptoGetBE32(rk + 12);
   const uint32 (*T)[256] = tIN.t;

   for (int r = 1; r < nr; r++) {
      rk += 16;
      // Inverse ShiftRows moves rows the other way, so the words are picked as s0, s3, s2, s1
      // instead of s0, s1, s2, s3.
      uint32 t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xff] ^ T[2][(s2 >> 8) & 0xff] ^
                  T[3][s1 & 0xff] ^ CryptoGetBE32(rk);
      uint32 t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xff] ^ T[2][(s3 >> 8) & 0xff] ^
                  T[3][s2 & 0xff] ^ CryptoGetBE32(rk + 4);
      uint32 t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xff] ^ T[2][(s0 >> 8) & 0xff] ^
                  T[3][s3 & 0xff] ^ CryptoGetBE32(rk + 8);
      uint32 t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xff] ^ T[2][(s1 >> 8) & 0xff] ^
                  T[3][s0 & 0xff] ^ CryptoGetBE32(rk + 12);
      s0 = t0;
      s1 = t1;
      s2 = t2;
      s3 = t3;
   }
   rk += 16;
   const uint32 (*L)[256] = tIL.t;
   CryptoPutBE32(out, L[0][s0 >> 24] ^ L[1][(s3 >> 16) & 0xff] ^ L[2][(s2 >> 8) & 0xff] ^
                      L[3][s1 & 0xff] ^ CryptoGetBE32(rk));
   CryptoPutBE32(out + 4, L[0][s1 >> 24] ^ L[1][(s0 >> 16) & 0xff] ^ L[2][(s3 >> 8) & 0xff] ^
                          L[3][s2 & 0xff] ^ CryptoGetBE32(rk + 4));
   CryptoPutBE32(out + 8, L[0][s2 >> 24] ^ L[1][(s1 >> 16) & 0xff] ^ L[2][(s0 >> 8) & 0xff] ^
                          L[3][s3 & 0xff] ^ CryptoGetBE32(rk + 8));
   CryptoPutBE32(out + 12, L[0][s3 >> 24] ^ L[1][(s2 >> 16) & 0xff] ^ L[2][(s1 >> 8) & 0xff] ^
                           L[3][s0 & 0xff] ^ CryptoGetBE32(rk + 12));
}

#ifdef CRYPTO_AES_X86

// Lets the compiler emit AES instructions in the marked functions alone, without a build flag for
// the file. Call these only after CryptoAESAccelerated() has said yes; a processor lacking the
// instructions would fault.
#define AES_TARGET __attribute__((target("aes,sse2")))

// The round keys are stored in the standard's byte order, which is what the instructions expect,
// so they load without a byte swap. Unaligned loads free the callers from any alignment duty.
AES_TARGET static void
AESNIEncryptBlock(const uint8 *rk, int nr, const uint8 *in, uint8 *out)
{
   const __m128i *k = (const __m128i *)rk;
   __m128i s = _mm_xor_si128(_mm_loadu_si128((const __m128i *)in), _mm_loadu_si128(k));
   for (int r = 1; r < nr; r++) {
      s = _mm_aesenc_si128(s, _mm_loadu_si128(k + r));
   }
   s = _mm_aesenclast_si128(s, _mm_loadu_si128(k + nr));
   _mm_storeu_si128((__m128i *)out, s);
}

// The decrypt instruction implements the equivalent inverse cipher, so it needs the same
// transformed round keys as the table code.
AES_TARGET static void
AESNIDecryptBlock(const uint8 *rk, int nr, const uint8 *in, uint8 *out)
{
   const __m128i *k = (const __m128i *)rk;
   __m128i s = _mm_xor_si128(_mm_loadu_si128((const __m128i *)in), _mm_loadu_si128(k));
   for (int r = 1; r < nr; r++) {
      s = _mm_aesdec_si128(s, _mm_loadu_si128(k + r));
   }
   s = _mm_aesdeclast_si128(s, _mm_loadu_si128(k + nr));
   _mm_storeu_si128((__m128i *)out, s);
}

/* Encryption chains every block on the one before: the rounds run back to back. */
AES_TARGET static void
AESNICBCEncrypt(const uint8 *rk, int nr, const uint8 *src, uint8 *dst, uint8 *iv,
                size_t blocks)
{
   // Up to 14 rounds plus the initial key.
   __m128i k[15];
   for (int r = 0; r <= nr; r++) {
      k[r] = _mm_loadu_si128((const __m128i *)rk + r);
   }
   __m128i c = _mm_loadu_si128((const __m128i *)iv);
   for (size_t b = 0; b < blocks; b++) {
      __m128i s = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(src + 16 * b)), c);
      s = _mm_xor_si128(s, k[0]);
      // Both branches do the same rounds; this one has a fixed count that the compiler can unroll.
      if (nr == 10) {
         for (int r = 1; r < 10; r++) {
            s = _mm_aesenc_si128(s, k[r]);
         }
      } else {
         for (int r = 1; r < nr; r++) {
            s = _mm_aesenc_si128(s, k[r]);
         }
      }
      c = _mm_aesenclast_si128(s, k[nr]);
      _mm_storeu_si128((__m128i *)(dst + 16 * b), c);
   }
   // Hands back the last ciphertext block, so that a later call continues the chain. With no
   // blocks the IV is stored back unchanged.
   _mm_storeu_si128((__m128i *)iv, c);
}

/* Decryption blocks are independent: eight run side by side through the rounds. */
AES_TARGET static void
AESNICBCDecrypt(const uint8 *rk, int nr, const uint8 *src, uint8 *dst, uint8 *iv,
                size_t blocks)
{
   const __m128i *k = (const __m128i *)rk;
   __m128i prev = _mm_loadu_si128((const __m128i *)iv);
   size_t b = 0;

   // With 19 blocks, two batches cover 0 to 15 and the single-block loop below does 16 to 18.
   for (; b + 8 <= blocks; b += 8) {
      const __m128i *in = (const __m128i *)(src + 16 * b);
      __m128i c[8], s[8];
      __m128i k0 = _mm_loadu_si128(k);
      for (int j = 0; j < 8; j++) {
         // All eight ciphertext blocks are kept before anything is stored: each is the chaining
         // value of its successor, and decrypting in place overwrites them.
         c[j] = _mm_loadu_si128(in + j);
         s[j] = _mm_xor_si128(c[j], k0);
      }
      for (int r = 1; r < nr; r++) {
         __m128i kr = _mm_loadu_si128(k + r);
         for (int j = 0; j < 8; j++) {
            s[j] = _mm_aesdec_si128(s[j], kr);
         }
      }
      __m128i kl = _mm_loadu_si128(k + nr);
      __m128i *out = (__m128i *)(dst + 16 * b);
      for (int j = 0; j < 8; j++) {
         s[j] = _mm_aesdeclast_si128(s[j], kl);
      }
      // The first block of a batch chains on the last ciphertext before it, or on the IV at the
      // start; the others chain within the batch.
      _mm_storeu_si128(out, _mm_xor_si128(s[0], prev));
      for (int j = 1; j < 8; j++) {
         _mm_storeu_si128(out + j, _mm_xor_si128(s[j], c[j - 1]));
      }
      prev = c[7];
   }
   for (; b < blocks; b++) {
      __m128i c = _mm_loadu_si128((const __m128i *)(src + 16 * b));
      __m128i s = _mm_xor_si128(c, _mm_loadu_si128(k));
      for (int r = 1; r < nr; r++) {
         s = _mm_aesdec_si128(s, _mm_loadu_si128(k + r));
      }
      s = _mm_aesdeclast_si128(s, _mm_loadu_si128(k + nr));
      _mm_storeu_si128((__m128i *)(dst + 16 * b), _mm_xor_si128(s, prev));
      prev = c;
   }
   _mm_storeu_si128((__m128i *)iv, prev);
}

// Asks cpuid once and caches the answer as 0 or 1; -1 means not asked yet. Leaf 1 reports the AES
// instructions in ECX bit 25 and SSE2 in EDX bit 26.
static int
AESHaveInstructions(void)
{
   static int have = -1;
   if (have < 0) {
      unsigned a, b, c, d;
      have = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25)) && (d & (1u << 26));
   }
   return have;
}

#endif /* CRYPTO_AES_X86 */

// Zero forces the portable code. Any other value, the initial -1 included, leaves the decision to
// cpuid, so no choice can force instructions the processor lacks.
static int aesImplChoice = -1;

// Keys already set up stay usable after a switch, because both paths read the same state record.
extern "C" void
CryptoAESSelectImpl(int choice)
{
   aesImplChoice = choice;
}

extern "C" Bool
CryptoAESAccelerated(void)
{
#ifdef CRYPTO_AES_X86
   return aesImplChoice != 0 && AESHaveInstructions();
#else
   return FALSE;
#endif
}

static inline const uint8 *
EncSchedule(const CryptoKey *key)
{
   return static_cast<const uint8 *>(key->state);
}

static inline const uint8 *
DecSchedule(const CryptoKey *key)
{
   return static_cast<const uint8 *>(key->state) + CRYPTO_AES_STATE_SIZE / 2;
}

static CryptoError
AESSetup(CryptoKey *key)
{
   // Key expansion reads exactly keySize bytes from the material, so a mismatch has to be refused
   // before it. A 24-byte key with AES-128 is logged as 192-bit against 128-bit.
   if (key->materialLength != (size_t)key->cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", (unsigned)(key->materialLength * 8),
          (unsigned)(key->cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   uint8 *state = static_cast<uint8 *>(malloc(CRYPTO_AES_STATE_SIZE));
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   // Shorter keys do not fill their halves: AES-128 uses 176 of each 256 bytes. Zeroing gives the
   // rest a defined value.
   memset(state, 0, CRYPTO_AES_STATE_SIZE);
   CryptoAESExpandKey(key->material, key->cipher->keySize / 4, state);
   // Attached only once complete; the failing paths above leave key->state untouched. The key owns
   // the record until AESDestroy.
   key->state = state;
   key->hasPrivate = FALSE;
   return CRYPTO_ERROR_SUCCESS;
}

// On success the caller owns the new buffer of keySize random bytes. On either failure the outputs
// stay NULL and 0, and nothing is left allocated.
static CryptoError
AESGenerate(const CryptoCipher *cipher, uint8 **material, size_t *length)
{
   size_t n = cipher->keySize;
   uint8 *buf = static_cast<uint8 *>(malloc(n));

   *material = NULL;
   *length = 0;
   if (buf == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Crypto_RandomBytes(buf, n);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_Free(buf, n);
      return err;
   }
   *material = buf;
   *length = n;
   return CRYPTO_ERROR_SUCCESS;
}

// The size given here must match the allocation in AESSetup, so that both schedules are covered.
static void
AESDestroy(CryptoKey *key)
{
   Crypto_Free(key->state, CRYPTO_AES_STATE_SIZE);
   key->state = NULL;
}

// The path is chosen anew on each call, and both paths take the same schedule and round count.
static void
AESEncryptBlock(const CryptoKey *key, const uint8 *in, uint8 *out)
{
#ifdef CRYPTO_AES_X86
   if (CryptoAESAccelerated()) {
      AESNIEncryptBlock(EncSchedule(key), AESRounds(key), in, out);
      return;
   }
#endif
   CryptoAESEncryptPortable(EncSchedule(key), AESRounds(key), in, out);
}

static void
AESDecryptBlock(const CryptoKey *key, const uint8 *in, uint8 *out)
{
#ifdef CRYPTO_AES_X86
   if (CryptoAESAccelerated()) {
      AESNIDecryptBlock(DecSchedule(key), AESRounds(key), in, out);
      return;
   }
#endif
   CryptoAESDecryptPortable(DecSchedule(key), AESRounds(key), in, out);
}

/*
 * Multi-block CBC: the same chain as the generic block-by-block loop of the key
 * operations, kept here so that the instruction path can keep the round keys in
 * registers and decrypt several blocks at once.
 */
static void
AESCBCEncrypt(const CryptoKey *key, const uint8 *src, uint8 *dst, uint8 *iv, size_t blocks)
{
#ifdef CRYPTO_AES_X86
   if (CryptoAESAccelerated()) {
      AESNICBCEncrypt(EncSchedule(key), AESRounds(key), src, dst, iv, blocks);
      return;
   }
#endif
   const uint8 *rk = EncSchedule(key);
   int nr = AESRounds(key);
   for (size_t b = 0; b < blocks; b++) {
      uint8 *out = dst + 16 * b;
      for (int i = 0; i < 16; i++) {
         out[i] = src[16 * b + i] ^ iv[i];
      }
      // Encrypts in place, the XOR with the chaining value having just been written to out. The
      // result then becomes the chaining value for the next block.
      CryptoAESEncryptPortable(rk, nr, out, out);
      memcpy(iv, out, 16);
   }
}

static void
AESCBCDecrypt(const CryptoKey *key, const uint8 *src, uint8 *dst, uint8 *iv, size_t blocks)
{
#ifdef CRYPTO_AES_X86
   if (CryptoAESAccelerated()) {
      AESNICBCDecrypt(DecSchedule(key), AESRounds(key), src, dst, iv, blocks);
      return;
   }
#endif
   const uint8 *rk = DecSchedule(key);
   int nr = AESRounds(key);
   uint8 saved[16], plain[16];
   for (size_t b = 0; b < blocks; b++) {
      // dst may be src, in which case the store below destroys the ciphertext that the next block
      // still needs as its chaining value.
      memcpy(saved, src + 16 * b, 16);
      CryptoAESDecryptPortable(rk, nr, saved, plain);
      for (int i = 0; i < 16; i++) {
         dst[16 * b + i] = plain[i] ^ iv[i];
      }
      memcpy(iv, saved, 16);
   }
   // Only plain held decrypted data; saved is a copy of the ciphertext.
   Util_Zero(plain, sizeof plain);
}

// The initialisers are positional, so their order must follow the fields of CryptoCipher; NULL
// marks the slots AES does not fill.
#define AES_CIPHER(name, keyBytes)                                                   \
   { name, CRYPTO_CIPHER_KIND_SYMMETRIC, 16, keyBytes,                               \
     AESSetup, AESGenerate, NULL, AESDestroy, AESEncryptBlock, AESDecryptBlock,      \
     NULL, NULL, NULL, NULL, NULL, NULL, AESCBCEncrypt, AESCBCDecrypt, NULL }

extern "C" {
// The three ciphers share all their functions and differ only in name and key size, from which the
// word count and the number of rounds are derived.
const CryptoCipher CryptoAES128Cipher = AES_CIPHER("AES-128", 16);
const CryptoCipher CryptoAES192Cipher = AES_CIPHER("AES-192", 24);
const CryptoCipher CryptoAES256Cipher = AES_CIPHER("AES-256", 32);
}
