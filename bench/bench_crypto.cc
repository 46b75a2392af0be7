// Crypto throughput against OpenSSL's EVP in the same process: AES-128-CBC encrypt and
// decrypt, SHA-256 and HMAC-SHA-1 of 1 MiB, and the random generator. After the runs each
// figure is printed as a throughput ratio (ours / OpenSSL; above 1 is faster).
//
// bench-target: Ours_AES128CBC_Encrypt time/OpenSSL_AES128CBC_Encrypt <= 1.25 -- AES-128-CBC encryption against EVP
// bench-target: Ours_AES128CBC_Decrypt time/OpenSSL_AES128CBC_Decrypt <= 1.25 -- AES-128-CBC decryption against EVP
// bench-target: Ours_SHA256 time/OpenSSL_SHA256 <= 1.25 -- SHA-256 against EVP
// bench-target: Ours_HMACSHA1 time/OpenSSL_HMACSHA1 <= 1.25 -- HMAC-SHA-1 against EVP
// bench-target: Ours_RandomBytes time/OpenSSL_RandomBytes report -- random bytes against RAND_bytes
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <string>
#include <vector>

#include "cryptoHash.h"
#include "cryptoKey.h"
#include "cryptoRandom.h"

// Runs each operation twice, once through the program's own crypto calls and once through OpenSSL,
// over the same input and key. Each benchmark reports the bytes it processed, from which the
// library derives a rate. RatioReporter stores those rates by benchmark name while the runs are
// printed, and main then joins the Ours_ and OpenSSL_ names of each pair and prints the quotient.
// The function names are therefore part of the logic: main finds a pair only if both names end in
// the same suffix.
static const size_t kMiB = 1 << 20;

static std::vector<unsigned char> &
Buffer()
{
   // Made on first use and then only read, so both sides work on the same memory; results go to
   // separate vectors or arrays.
   static std::vector<unsigned char> b(kMiB, 0x5a);
   return b;
}

static const unsigned char kKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

static void
Ours_AES128CBC_Encrypt(benchmark::State &state)
{
   CryptoKey *key;
   CryptoKey_Create(CryptoCipherAES_128, kKey, 16, &key);
   std::vector<unsigned char> out(kMiB);
   for (auto _ : state) {
      // A new zero IV on each pass keeps the passes identical, whatever the call does with the
      // array.
      unsigned char iv[16] = { 0 };
      CryptoKey_CBCEncrypt(key, iv, 16, Buffer().data(), out.data(), kMiB);
      benchmark::DoNotOptimize(out.data());
   }
   // The total over all passes, not the size of one; the rate that main compares comes from this.
   state.SetBytesProcessed(state.iterations() * kMiB);
   CryptoKey_Free(key);
}

static void
Ours_AES128CBC_Decrypt(benchmark::State &state)
{
   CryptoKey *key;
   CryptoKey_Create(CryptoCipherAES_128, kKey, 16, &key);
   std::vector<unsigned char> out(kMiB);
   for (auto _ : state) {
      unsigned char iv[16] = { 0 };
      // The input is the plain buffer, not real ciphertext. CBC without padding decrypts any whole
      // number of blocks, and 1 MiB is exactly 65536 blocks of 16 bytes.
      CryptoKey_CBCDecrypt(key, iv, 16, Buffer().data(), out.data(), kMiB);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
   CryptoKey_Free(key);
}

static void
OpenSSL_AES128CBC(benchmark::State &state, int enc)
{
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   // One block of slack, since an EVP update may in general write more than it was given when
   // earlier bytes are pending.
   std::vector<unsigned char> out(kMiB + 16);
   unsigned char iv[16] = { 0 };
   for (auto _ : state) {
      int n;
      // The context carries the CBC chain from one update to the next, so each pass starts again
      // from the zero IV. Key set-up is thus inside the timed loop here.
      EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, iv, enc);
      // With padding on, a decrypting update would hold back the last block for a final call, and
      // no final call is made.
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_CipherUpdate(ctx, out.data(), &n, Buffer().data(), (int)kMiB);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
   EVP_CIPHER_CTX_free(ctx);
}

static void
OpenSSL_AES128CBC_Encrypt(benchmark::State &state)
{
   OpenSSL_AES128CBC(state, 1);
}

static void
OpenSSL_AES128CBC_Decrypt(benchmark::State &state)
{
   OpenSSL_AES128CBC(state, 0);
}

static void
Ours_SHA256(benchmark::State &state)
{
   unsigned char out[32];
   for (auto _ : state) {
      CryptoHash_Compute(CryptoHash_SHA_256, Buffer().data(), kMiB, out, 32);
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
}

static void
OpenSSL_SHA256(benchmark::State &state)
{
   unsigned char out[32];
   unsigned int n;
   for (auto _ : state) {
      EVP_Digest(Buffer().data(), kMiB, out, &n, EVP_sha256(), nullptr);
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
}

static void
Ours_HMACSHA1(benchmark::State &state)
{
   unsigned char out[20];
   for (auto _ : state) {
      // Same 16-byte key and 1 MiB message as the OpenSSL side; 20 bytes is the full length of an
      // HMAC-SHA-1 result.
      CryptoKeyedHash_Compute(CryptoKeyedHash_HMAC_SHA_1, kKey, 16, Buffer().data(), kMiB, out,
                              20);
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
}

static void
OpenSSL_HMACSHA1(benchmark::State &state)
{
   unsigned char out[20];
   unsigned int n;
   for (auto _ : state) {
      HMAC(EVP_sha1(), kKey, 16, Buffer().data(), kMiB, out, &n);
      benchmark::DoNotOptimize(out);
   }
   state.SetBytesProcessed(state.iterations() * kMiB);
}

static void
Ours_RandomBytes(benchmark::State &state)
{
   // 64 KiB a pass instead of 1 MiB. The pairs are compared by rate, so only the two random
   // benchmarks need to agree on the size.
   std::vector<unsigned char> out(64 * 1024);
   for (auto _ : state) {
      Crypto_RandomBytes(out.data(), out.size());
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * out.size());
}

static void
OpenSSL_RandomBytes(benchmark::State &state)
{
   std::vector<unsigned char> out(64 * 1024);
   for (auto _ : state) {
      RAND_bytes(out.data(), (int)out.size());
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(state.iterations() * out.size());
}

// These names become the keys in RatioReporter::rates. Renaming one function without its partner
// and the list in main makes that pair's ratio line disappear.
BENCHMARK(Ours_AES128CBC_Encrypt);
BENCHMARK(OpenSSL_AES128CBC_Encrypt);
BENCHMARK(Ours_AES128CBC_Decrypt);
BENCHMARK(OpenSSL_AES128CBC_Decrypt);
BENCHMARK(Ours_SHA256);
BENCHMARK(OpenSSL_SHA256);
BENCHMARK(Ours_HMACSHA1);
BENCHMARK(OpenSSL_HMACSHA1);
BENCHMARK(Ours_RandomBytes);
BENCHMARK(OpenSSL_RandomBytes);

// Keeps each run's bytes per second so that the pairs can be compared afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
   // Prints the runs as usual through the base class, then picks out the rate. Runs without a byte
   // count have no such counter and are skipped.
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &r : runs) {
         auto it = r.counters.find("bytes_per_second");
         if (it != r.counters.end()) {
            // A later run with the same name replaces the earlier figure.
            rates[r.benchmark_name()] = it->second.value;
         }
      }
   }
   std::map<std::string, double> rates;
};

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   RatioReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   const char *pairs[] = { "AES128CBC_Encrypt", "AES128CBC_Decrypt", "SHA256", "HMACSHA1",
                           "RandomBytes" };
   for (const char *p : pairs) {
      // Indexing the map gives 0 for a name that did not run, for example one left out by a
      // benchmark filter. The test below then skips the pair, which also prevents a division by
      // zero.
      double ours = reporter.rates["Ours_" + std::string(p)];
      double base = reporter.rates["OpenSSL_" + std::string(p)];
      if (ours > 0 && base > 0) {
         // Rates of 1.5e9 and 1.2e9 bytes per second print as 1.25x (1500 MB/s vs 1200 MB/s); a
         // megabyte here is 10^6 bytes.
         printf("ratio %-18s %.2fx OpenSSL (%.0f MB/s vs %.0f MB/s)\n", p, ours / base,
                ours / 1e6, base / 1e6);
      }
   }
   return 0;
}
