// Base-64 encoding and decoding against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock
// (speed_ratio: target >= 1.0), on 48 bytes, 48 KB and 64 KiB of data.
//
// bench-target: BM_Base64Encode/* speed_ratio >= 1.0 -- encoding against EVP_EncodeBlock
// bench-target: BM_Base64Decode/* speed_ratio >= 1.0 -- decoding against EVP_DecodeBlock
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "base64.h"
#include "bench_ratio.h"

namespace {

// The fixed seed gives the same bytes on every call, so runs stay comparable.
std::vector<unsigned char>
Data(size_t n)
{
   std::vector<unsigned char> v(n);
   std::mt19937 rng(2);
   for (auto &c : v) {
      c = static_cast<unsigned char>(rng());
   }
   return v;
}

} // namespace

static void
BM_Base64Encode(benchmark::State &state)
{
   auto data = Data(state.range(0));
   // Both encoders write here. EVP_EncodeBlock adds a NUL after its text, so 48 bytes of data need
   // 64 + 1 chars.
   std::vector<char> text(Base64_EncodedLength(data.data(), data.size()));
   RunPair(
      state,
      [&] {
         size_t n;
         Base64_Encode(data.data(), data.size(), text.data(), text.size(), &n);
         benchmark::DoNotOptimize(text.data());
      },
      [&] {
         EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), data.data(), data.size());
         benchmark::DoNotOptimize(text.data());
      },
      data.size());
}
// 48 and 49152 are multiples of 3 and encode without padding; 65536 leaves one byte over, so its
// text ends in "==".
BENCHMARK(BM_Base64Encode)->Arg(48)->Arg(49152)->Arg(65536);

static void
BM_Base64Decode(benchmark::State &state)
{
   auto data = Data(state.range(0));
   std::vector<char> text(Base64_EncodedLength(data.data(), data.size()));
   size_t n;
   // Encoded once, outside the timed work; n then tells EVP_DecodeBlock the text's length.
   Base64_Encode(data.data(), data.size(), text.data(), text.size(), &n);
   // EVP_DecodeBlock writes whole groups of three, padding included: 65536 bytes become 87384
   // chars, which decode to 65538 bytes, two more than the data.
   std::vector<unsigned char> out(data.size() + 3);
   RunPair(
      state,
      [&] {
         size_t len;
         Base64_Decode(text.data(), out.data(), out.size(), &len);
         benchmark::DoNotOptimize(out.data());
      },
      [&] {
         EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char *>(text.data()), n);
         benchmark::DoNotOptimize(out.data());
      },
      data.size());
}
BENCHMARK(BM_Base64Decode)->Arg(48)->Arg(49152)->Arg(65536);

BENCHMARK_MAIN();
