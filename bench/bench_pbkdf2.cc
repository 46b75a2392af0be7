// PBKDF2-HMAC-SHA-1 at 10,000 rounds (16-byte output, 8-byte salt) against OpenSSL's
// PKCS5_PBKDF2_HMAC, which python's hashlib.pbkdf2_hmac calls for the same parameters.
// The ratio printed is our time over OpenSSL's (lower is better).
//
// bench-target: Ours_PBKDF2_10000 time/OpenSSL_PBKDF2_10000 <= 1.2 -- PBKDF2-HMAC-SHA-1 against PKCS5_PBKDF2_HMAC
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "benchRatio.h"
#include "cryptoKey.h"
#include "cryptoPass2Key.h"
#include "cryptoSecret.h"

static const char kPass[] = "correct horse battery staple";
static const unsigned char kSalt[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
static const int kRounds = 10000;

static void
Ours_PBKDF2_10000(benchmark::State &state)
{
   for (auto _ : state) {
      uint8 *salt = const_cast<uint8 *>(kSalt);
      size_t saltLength = sizeof kSalt;
      uint8 *material;
      size_t length;
      CryptoPass2Key_Compute(CryptoPass2Key_PBKDF2_HMAC_SHA_1, CryptoCipherAES_128, kRounds,
                             kPass, sizeof kPass - 1, &salt, &saltLength, &material, &length);
      benchmark::DoNotOptimize(material);
      Crypto_Free(material, length);
   }
}

static void
OpenSSL_PBKDF2_10000(benchmark::State &state)
{
   unsigned char out[16];
   for (auto _ : state) {
      PKCS5_PBKDF2_HMAC(kPass, sizeof kPass - 1, kSalt, sizeof kSalt, kRounds, EVP_sha1(),
                        sizeof out, out);
      benchmark::DoNotOptimize(out);
   }
}

BENCHMARK(Ours_PBKDF2_10000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_PBKDF2_10000)->Unit(benchmark::kMillisecond);

int
main(int argc, char **argv)
{
   return benchratio::Main(argc, argv, { { "Ours_PBKDF2_10000", "OpenSSL_PBKDF2_10000" } });
}
