/*
 * The process's random generator: FIPS 186-2 (change notice 1) appendix 3.1 with
 * b = 160 and G built on the SHA-1 transform, keyed by XKEY. Host entropy (20 bytes of
 * /dev/urandom) is XORed into XKEY at the first block, every 1000000 blocks after that,
 * and in a child process before its first block after fork: parent and child must never
 * hand out the same bytes.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "cryptoInt.h"
#include "log.h"
#include "posix.h"
#include "vm_assert.h"

#define PRNG_BLOCK 20
#define PRNG_RESEED_BLOCKS 1000000

namespace {

struct PRNGState {
   /*
    * XKEY followed by 44 zero bytes: the block that G transforms. Only the first 20
    * bytes ever change.
    */
   uint8 xkey[64];
   uint8 hostSeed[PRNG_BLOCK];
   uint8 prevHostSeed[PRNG_BLOCK];
   int32 outputs;               /* blocks since the last reseed */
   uint8 current[PRNG_BLOCK];
   uint32 used;                 /* bytes of current already handed out */
   uint8 fresh[PRNG_BLOCK];
   pid_t pid;                   /* the process the state belongs to */
};

pthread_mutex_t prngLock = PTHREAD_MUTEX_INITIALIZER;
PRNGState prng = { {0}, {0}, {0}, PRNG_RESEED_BLOCKS, {0}, PRNG_BLOCK, {0}, 0 };
pthread_once_t prngForkOnce = PTHREAD_ONCE_INIT;

/* A new process must reseed before its first block and drop what the parent had left. */
void
PRNGForgetParent(void)
{
   prng.outputs = PRNG_RESEED_BLOCKS;
   Util_Zero(prng.current, sizeof prng.current);
   prng.used = PRNG_BLOCK;
   prng.pid = getpid();
}

void
PRNGForkPrepare(void)
{
   pthread_mutex_lock(&prngLock);
}

void
PRNGForkParent(void)
{
   pthread_mutex_unlock(&prngLock);
}

void
PRNGForkChild(void)
{
   PRNGForgetParent();
   pthread_mutex_unlock(&prngLock);
}

void
PRNGRegisterFork(void)
{
   pthread_atfork(PRNGForkPrepare, PRNGForkParent, PRNGForkChild);
}

CryptoError
PRNGLock(void)
{
   pthread_once(&prngForkOnce, PRNGRegisterFork);
   if (pthread_mutex_lock(&prngLock) != 0) {
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   /* Children made without the fork handlers (a raw clone) are caught here. */
   if (prng.pid != getpid()) {
      PRNGForgetParent();
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
PRNGUnlock(CryptoError result)
{
   if (pthread_mutex_unlock(&prngLock) != 0) {
      return CRYPTO_ERROR_LOCK_FAILURE;
   }
   return result;
}

/* DefaultGeneratePseudoRandomChunk: one 20-byte block into out. */
CryptoError
PRNGGenerateBlock(uint8 *out)
{
   if (prng.outputs > PRNG_RESEED_BLOCKS - 1) {
      memcpy(prng.prevHostSeed, prng.hostSeed, PRNG_BLOCK);
      if (!RandomBytesHost(prng.hostSeed, PRNG_BLOCK)) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
      if (CryptoFips_FipsModeEnabled() &&
          memcmp(prng.hostSeed, prng.prevHostSeed, PRNG_BLOCK) == 0) {
         Log("DefaultGeneratePseudoRandomChunk: FIPS continuous RNG test failed - "
             "non-approved CRNGT failure\n");
         return CRYPTO_ERROR_FIPS_CRNGT_FAILURE;
      }
      for (int i = 0; i < PRNG_BLOCK; i++) {
         prng.xkey[i] ^= prng.hostSeed[i];
      }
      prng.outputs = 0;
   }
   prng.outputs++;

   /* x = G(XKEY): the SHA-1 transform of XKEY followed by 44 zero bytes. */
   uint32 h[5] = { 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0 };
   CryptoSHA1Transform(h, prng.xkey, 1);

   /* XKEY = (1 + XKEY + x) mod 2^160, as five big-endian words. */
   uint64 carry = 1;
   for (int i = 4; i >= 0; i--) {
      carry += (uint64)CryptoGetBE32(prng.xkey + 4 * i) + h[i];
      CryptoPutBE32(prng.xkey + 4 * i, (uint32)carry);
      carry >>= 32;
      CryptoPutBE32(out + 4 * i, h[i]);
   }
   return CRYPTO_ERROR_SUCCESS;
}

/* DefaultExtractPseudoRandomBytes. */
CryptoError
PRNGExtract(const CryptoPRNG *gen, void *buffer, size_t length)
{
   uint8 *out = static_cast<uint8 *>(buffer);
   CryptoError err = PRNGLock();

   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   while (length > 0) {
      /* Whole blocks go straight to the caller when nothing is left over. */
      if (prng.used == PRNG_BLOCK && length >= PRNG_BLOCK &&
          !CryptoFips_FipsModeEnabled()) {
         err = PRNGGenerateBlock(out);
         if (err != CRYPTO_ERROR_SUCCESS) {
            break;
         }
         out += PRNG_BLOCK;
         length -= PRNG_BLOCK;
         continue;
      }
      if (prng.used == PRNG_BLOCK) {
         err = PRNGGenerateBlock(prng.fresh);
         if (err != CRYPTO_ERROR_SUCCESS) {
            break;
         }
         if (CryptoFips_FipsModeEnabled() &&
             memcmp(prng.fresh, prng.current, PRNG_BLOCK) == 0) {
            Log("DefaultExtractPseudoRandomBytes: FIPS continuous RNG test failed - "
                "approved CRNGT failure\n");
            err = CRYPTO_ERROR_FIPS_CRNGT_FAILURE;
            break;
         }
         memcpy(prng.current, prng.fresh, PRNG_BLOCK);
         prng.used = 0;
      }
      size_t n = MIN(length, (size_t)(PRNG_BLOCK - prng.used));
      memcpy(out, prng.current + prng.used, n);
      prng.used += (uint32)n;
      out += n;
      length -= n;
   }
   Util_Zero(prng.fresh, sizeof prng.fresh);
   return PRNGUnlock(err);
}

CryptoError
PRNGAddEntropy(const CryptoPRNG *gen, const void *data, size_t length)
{
   NOT_REACHED();
}

CryptoError
PRNGSeed(const CryptoPRNG *gen, const void *seed, size_t length)
{
   CryptoError err = PRNGLock();

   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (seed == NULL) {
      prng.outputs = PRNG_RESEED_BLOCKS;
   } else if (length < PRNG_BLOCK) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else {
      memcpy(prng.xkey, seed, PRNG_BLOCK);
      prng.outputs = 1;
      Util_Zero(prng.current, sizeof prng.current);
      prng.used = PRNG_BLOCK;
   }
   return PRNGUnlock(err);
}

size_t
PRNGSeedLength(void)
{
   return PRNG_BLOCK;
}

const CryptoPRNG defaultPRNG = { PRNGExtract, PRNGAddEntropy, PRNGSeed, PRNGSeedLength };

} // namespace

extern "C" {
const CryptoPRNG *const CryptoDefaultPRNG = &defaultPRNG;
}

extern "C" Bool
RandomBytesHost(void *buffer, size_t length)
{
   uint8 *p = static_cast<uint8 *>(buffer);
   int fd = Posix_Open("/dev/urandom", O_RDONLY | O_CLOEXEC);

   if (fd < 0) {
      Log("RandomBytesHost: Failed to open: %d\n", errno);
      return FALSE;
   }
   while (length > 0) {
      ssize_t n = read(fd, p, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         int e = n < 0 ? errno : 0;
         close(fd);
         Log("RandomBytesHost: Read error: %d\n", e);
         return FALSE;
      }
      p += n;
      length -= (size_t)n;
   }
   if (close(fd) < 0) {
      Log("RandomBytesHost: Failed to close: %d\n", errno);
      return FALSE;
   }
   return TRUE;
}

extern "C" CryptoError
Crypto_RandomBytes(void *buffer, size_t length)
{
   CryptoError err = CryptoDefaultPRNG->extract(CryptoDefaultPRNG, buffer, length);
   if (err != CRYPTO_ERROR_SUCCESS && buffer != NULL) {
      memset(buffer, 0, length);
   }
   return err;
}

extern "C" CryptoError
CryptoRandom_Seed(const void *seed, size_t length)
{
   return CryptoDefaultPRNG->seed(CryptoDefaultPRNG, seed, length);
}

extern "C" size_t
CryptoRandom_GetSeedLength(void)
{
   return CryptoDefaultPRNG->seedLength();
}
