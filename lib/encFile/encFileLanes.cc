/*
 * MAC and CBC encryption of many independent blocks side by side. A single SHA-1 or a
 * single CBC-encryption chain waits on its own previous step most of the time; running
 * several blocks' chains interleaved fills those waits, which is where the encrypted
 * files spend their time.
 */
#include <string.h>

#include <atomic>

#include "cryptoAESInt.h"
#include "encFileInt.h"
#include "safeAlloc.h"
#include "sha1.h"
#include "sha1LanesInt.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ENCFILE_X86 1
#endif

namespace {

std::atomic<bool> forcePortable{false};

#ifdef ENCFILE_X86
// The CPUID answer is cached per feature set: -1 means not asked yet, and two threads asking at
// once store the same value, so relaxed order is enough. forcePortable is read outside the cache,
// so switching it takes effect at the next call.
bool
CpuHas(bool wantSha)
{
   static std::atomic<int> have[2] = { -1, -1 };
   std::atomic<int> &h = have[wantSha ? 1 : 0];
   if (h.load(std::memory_order_relaxed) < 0) {
      unsigned a, b, c, d;
      // Leaf 1 ECX bits 9 and 19 are SSSE3 and SSE4.1, needed by both paths; bit 25 below is AES,
      // and leaf 7 EBX bit 29 is SHA.
      bool ok = __get_cpuid(1, &a, &b, &c, &d) && ((c >> 9) & 1) && ((c >> 19) & 1);
      if (ok && !wantSha) {
         ok = (c >> 25) & 1;
      }
      if (ok && wantSha) {
         ok = __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1);
      }
      h.store(ok ? 1 : 0, std::memory_order_relaxed);
   }
   return h.load(std::memory_order_relaxed) == 1 && !forcePortable.load(std::memory_order_relaxed);
}
#endif

void
PutBE32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24);
   p[1] = (uint8)(v >> 16);
   p[2] = (uint8)(v >> 8);
   p[3] = (uint8)v;
}

void
PutBE64(uint8 *p, uint64 v)
{
   PutBE32(p, (uint32)(v >> 32));
   PutBE32(p + 4, (uint32)v);
}

/* One lane through the library's SHA-1: a context at a block boundary is a bare state. */
void
Sha1BlocksLibrary(uint32 state[5], const uint8 *data, size_t blocks)
{
   Sha1Context ctx;
   memcpy(ctx.state, state, sizeof ctx.state);
   // A zero count means no bytes are buffered, so whole blocks go straight into the state. The
   // true message length isn't lost: the caller writes it into the padding itself and Sha1_Final
   // is never used.
   ctx.count[0] = 0;
   ctx.count[1] = 0;
   Sha1_Update(&ctx, data, blocks * 64);
   memcpy(state, ctx.state, sizeof ctx.state);
   Util_Zero(&ctx, sizeof ctx);
}

const int kShaLanes = 4;

/* Up to kShaLanes states, each over its own run of blocks. */
void
Sha1BlocksMany(int n, uint32 (*state)[5], const uint8 *const *data, size_t blocks)
{
   // MacLanes passes 0 here when the message has just one whole block.
   if (blocks == 0) {
      return;
   }
#ifdef ENCFILE_X86
   if (CpuHas(true)) {
      switch (n) {
      case 1: sha1lanes::Blocks<1>(state, data, blocks); return;
      case 2: sha1lanes::Blocks<2>(state, data, blocks); return;
      case 3: sha1lanes::Blocks<3>(state, data, blocks); return;
      case 4: sha1lanes::Blocks<4>(state, data, blocks); return;
      default: break;
      }
   }
#endif
   for (int l = 0; l < n; l++) {
      Sha1BlocksLibrary(state[l], data[l], blocks);
   }
}

/*
 * The MACs of up to kShaLanes messages LE64(index) || body, all of one length. The
 * first 64-byte block and the padded tail are assembled per lane; the blocks between
 * are hashed where they lie.
 */
void
MacLanes(const EncFileMacKey *mk, int n, const uint64 *index, const uint8 *const *body,
         size_t bodyLength, uint8 (*out)[16])
{
   // A body of 4080 bytes gives a message of 4088: 63 whole blocks and a rest of 56. Padding needs
   // 9 more bytes (0x80 and the 64-bit length), and 56 + 9 exceeds 64, so the tail takes two
   // blocks.
   const size_t msgLength = 8 + bodyLength;
   const size_t whole = msgLength / 64;
   const size_t rest = msgLength % 64;
   const size_t tailBlocks = rest + 9 <= 64 ? 1 : 2;
   uint32 state[kShaLanes][5];
   uint8 head[kShaLanes][64];
   uint8 tail[kShaLanes][128];
   const uint8 *ptr[kShaLanes];

   for (int l = 0; l < n; l++) {
      memcpy(state[l], mk->inner, sizeof state[l]);
      uint8 idx[8];
      for (int i = 0; i < 8; i++) {
         idx[i] = (uint8)(index[l] >> (8 * i));
      }
      memset(tail[l], 0, sizeof tail[l]);
      if (whole == 0) {
         memcpy(tail[l], idx, 8);
         if (bodyLength > 0) {
            memcpy(tail[l] + 8, body[l], bodyLength);
         }
      } else {
         memcpy(head[l], idx, 8);
         // The index fills the first 8 bytes, so 56 body bytes complete the block; whole >= 1
         // guarantees that the body has them. From here on, body offsets lag message offsets by 8.
         memcpy(head[l] + 8, body[l], 56);
         if (rest > 0) {
            memcpy(tail[l], body[l] + whole * 64 - 8, rest);
         }
      }
      tail[l][rest] = 0x80;
      // The length is in bits and includes the 64-byte inner pad already absorbed in mk->inner:
      // for a 4088-byte message, (64 + 4088) * 8 = 33216.
      PutBE64(tail[l] + tailBlocks * 64 - 8, (uint64)(64 + msgLength) * 8);
   }
   if (whole >= 1) {
      for (int l = 0; l < n; l++) {
         ptr[l] = head[l];
      }
      Sha1BlocksMany(n, state, ptr, 1);
      for (int l = 0; l < n; l++) {
         ptr[l] = body[l] + 56;
      }
      // Continues from the state left by the head block, so the order of these calls matters. With
      // 63 whole blocks, 62 are read from body + 56 and end at 4024, where the tail's copy began.
      Sha1BlocksMany(n, state, ptr, whole - 1);
   }
   for (int l = 0; l < n; l++) {
      ptr[l] = tail[l];
   }
   Sha1BlocksMany(n, state, ptr, tailBlocks);

   /* The outer hash: the pad's state, then one block holding the inner digest. */
   for (int l = 0; l < n; l++) {
      // The inner hash is finished, so head can be reused for the outer block.
      memset(head[l], 0, 64);
      for (int i = 0; i < 5; i++) {
         PutBE32(head[l] + 4 * i, state[l][i]);
      }
      head[l][20] = 0x80;
      PutBE64(head[l] + 56, (64 + 20) * 8);
      memcpy(state[l], mk->outer, sizeof state[l]);
      ptr[l] = head[l];
   }
   Sha1BlocksMany(n, state, ptr, 1);
   for (int l = 0; l < n; l++) {
      // Only four of the five state words are written, which cuts the MAC to 128 bits.
      for (int i = 0; i < 4; i++) {
         PutBE32(out[l] + 4 * i, state[l][i]);
      }
   }
   Util_Zero(state, sizeof state);
   Util_Zero(head, sizeof head);
   Util_Zero(tail, sizeof tail);
}

#ifdef ENCFILE_X86

// Enables the instructions for single functions, not the whole file, so a function marked with it
// may run only after CpuHas(false) returned true.
#define AES_TARGET __attribute__((target("aes,sse4.1,ssse3")))

/*
 * The crypto library's schedule already holds each round key in the byte order the
 * instructions load; only its encryption half is needed here.
 */
void
AesExpand(const uint8 *key, int nk, EncFileAesKey *ak)
{
   // nk counts 32-bit key words: 4, 6 or 8 give 10, 12 or 14 rounds. The largest case needs 15
   // round keys, which exactly fills rk.
   int nr = nk + 6;
   uint8 state[CRYPTO_AES_STATE_SIZE];
   CryptoAESExpandKey(key, nk, state);
   memcpy(ak->rk, state, 16 * (size_t)(nr + 1));
   ak->rounds = nr;
   Util_Zero(state, sizeof state);
}

/* N chains at once; each chain is serial, the chains are not. */
template <int N>
AES_TARGET void
CBCEncryptLanes(const EncFileAesKey *ak, const uint8 *const *iv, const uint8 *const *src,
                uint8 *const *dst, size_t blocks)
{
   const int nr = ak->rounds;
   __m128i k[15];
   for (int r = 0; r <= nr; r++) {
      k[r] = _mm_loadu_si128((const __m128i *)ak->rk + r);
   }
   __m128i c[N];
   for (int l = 0; l < N; l++) {
      c[l] = _mm_loadu_si128((const __m128i *)iv[l]);
   }
   for (size_t b = 0; b < blocks; b++) {
      __m128i s[N];
      for (int l = 0; l < N; l++) {
         // Joins the CBC chaining XOR with the cipher's initial round key. c holds the IV at
         // first, then the previous ciphertext block.
         s[l] = _mm_xor_si128(_mm_loadu_si128((const __m128i *)(src[l] + 16 * b)),
                              _mm_xor_si128(c[l], k[0]));
      }
      for (int r = 1; r < nr; r++) {
         // Lanes are the inner loop so that neighbouring instructions don't depend on each other;
         // swapping the loops would bring back the waits.
         for (int l = 0; l < N; l++) {
            s[l] = _mm_aesenc_si128(s[l], k[r]);
         }
      }
      for (int l = 0; l < N; l++) {
         c[l] = _mm_aesenclast_si128(s[l], k[nr]);
         _mm_storeu_si128((__m128i *)(dst[l] + 16 * b), c[l]);
      }
   }
}

#endif /* ENCFILE_X86 */

// The switch in EncFileCBCEncryptMany must have a case for each remainder below this number.
const int kAesLanes = 8;

} // namespace

extern "C" void
EncFileForcePortable(Bool portable)
{
   // Round keys made earlier stay filled but go unused while this is set, because
   // EncFileCBCEncryptMany asks CpuHas again.
   forcePortable.store(portable != FALSE, std::memory_order_relaxed);
}

extern "C" void
EncFileMacKeyInit(EncFileMacKey *mk, const uint8 *key, size_t keyLength)
{
   uint8 k0[64] = { 0 };
   // As HMAC requires, a key longer than one block is replaced by its 20-byte digest; in both
   // cases zeros fill the remainder of k0.
   if (keyLength > 64) {
      Sha1Context ctx;
      Sha1_Init(&ctx);
      Sha1_Update(&ctx, key, keyLength);
      Sha1_Final(k0, &ctx);
   } else {
      memcpy(k0, key, keyLength);
   }
   uint8 pad[64];
   for (int i = 0; i < 64; i++) {
      pad[i] = k0[i] ^ 0x36;
   }
   Sha1Context ctx;
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, pad, 64);
   // After exactly one block nothing is buffered, so the state alone captures the pad. Each MAC
   // then starts from it and saves hashing both pads again.
   memcpy(mk->inner, ctx.state, sizeof mk->inner);
   for (int i = 0; i < 64; i++) {
      pad[i] = k0[i] ^ 0x5c;
   }
   Sha1_Init(&ctx);
   Sha1_Update(&ctx, pad, 64);
   memcpy(mk->outer, ctx.state, sizeof mk->outer);
   Util_Zero(&ctx, sizeof ctx);
   Util_Zero(pad, sizeof pad);
   Util_Zero(k0, sizeof k0);
}

extern "C" void
EncFileMacMany(const EncFileMacKey *mk, size_t count, const uint64 *index,
               const uint8 *const *body, size_t bodyLength, uint8 (*out)[16])
{
   // Ten messages go as groups of 4, 4 and 2.
   for (size_t i = 0; i < count; i += kShaLanes) {
      int n = count - i < (size_t)kShaLanes ? (int)(count - i) : kShaLanes;
      MacLanes(mk, n, index + i, body + i, bodyLength, out + i);
   }
}

extern "C" void
EncFileAesKeyInit(EncFileAesKey *ak, const CryptoKey *key)
{
   // Leaves rounds at 0, so each way out that doesn't reach AesExpand marks the keys as not
   // usable.
   Util_Zero(ak, sizeof *ak);
#ifdef ENCFILE_X86
   if (!CpuHas(false)) {
      return;
   }
   const char *name = CryptoCipher_ToString(CryptoKey_GetCipher(key));
   const uint8 *material;
   size_t length;
   CryptoKey_GetKeyData(key, &material, &length);
   int nk = 0;
   if (strcmp(name, "AES-128") == 0 && length == 16) {
      nk = 4;
   } else if (strcmp(name, "AES-192") == 0 && length == 24) {
      nk = 6;
   } else if (strcmp(name, "AES-256") == 0 && length == 32) {
      nk = 8;
   }
   if (nk != 0) {
      AesExpand(material, nk, ak);
   }
#else
   (void)key;
#endif
}

extern "C" CryptoError
EncFileCBCEncryptMany(const EncFileAesKey *ak, const CryptoKey *key, size_t count,
                      const uint8 *const *iv, const uint8 *const *src, uint8 *const *dst,
                      size_t length)
{
#ifdef ENCFILE_X86
   // A length that isn't a multiple of 16 goes to the key's cipher, which decides the result.
   if (ak->rounds != 0 && length % 16 == 0 && CpuHas(false)) {
      size_t blocks = length / 16;
      size_t i = 0;
      for (; i + kAesLanes <= count; i += kAesLanes) {
         CBCEncryptLanes<kAesLanes>(ak, iv + i, src + i, dst + i, blocks);
      }
      // Finishes the remainder: 19 texts run as 8, 8 and then case 3.
      switch (count - i) {
      case 7: CBCEncryptLanes<7>(ak, iv + i, src + i, dst + i, blocks); break;
      case 6: CBCEncryptLanes<6>(ak, iv + i, src + i, dst + i, blocks); break;
      case 5: CBCEncryptLanes<5>(ak, iv + i, src + i, dst + i, blocks); break;
      case 4: CBCEncryptLanes<4>(ak, iv + i, src + i, dst + i, blocks); break;
      case 3: CBCEncryptLanes<3>(ak, iv + i, src + i, dst + i, blocks); break;
      case 2: CBCEncryptLanes<2>(ak, iv + i, src + i, dst + i, blocks); break;
      case 1: CBCEncryptLanes<1>(ak, iv + i, src + i, dst + i, blocks); break;
      default: break;
      }
      return CRYPTO_ERROR_SUCCESS;
   }
#else
   (void)ak;
#endif
   for (size_t i = 0; i < count; i++) {
      uint8 ivCopy[64];
      size_t ivSize = (size_t)CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key));
      // The cipher works on a copy, so the caller's IV, which is stored with the block, can't be
      // changed by the call.
      memcpy(ivCopy, iv[i], ivSize);
      CryptoError err = CryptoKey_CBCEncrypt(key, ivCopy, ivSize, src[i], dst[i], length);
      if (err != CRYPTO_ERROR_SUCCESS) {
         // Stops at the first failure: earlier texts are already in dst, later ones are not
         // attempted.
         return err;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}
