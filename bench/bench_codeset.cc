// Code-set conversion and UTF-8 validation on 1 MiB of mixed text, each figure printed
// as a ratio against ICU's ucnv_convertEx or iconv(3) run on the same bytes in the same
// process (ratio < 1 is faster than the baseline).
//
// bench-target: BM_GenericToGenericIcu time/BM_GenericToGenericIconv report -- ICU path against iconv(3)
// bench-target: BM_Validate* ratio_vs_ucnv_toUChars <= 1.0 -- UTF-8 validation against ucnv_toUChars
#include <benchmark/benchmark.h>

#include <iconv.h>
#include <unicode/ucnv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeset.h"
#include "unicode.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bytes are the same on every run, since the generator always starts from seed 1. The
// percentage counts pieces, not bytes: the ASCII piece is 18 bytes and the others average 4.4, so
// 70 gives text that is roughly 90 percent ASCII pieces by bytes.
std::string MixedText(size_t size, int asciiPercent)
{
   static const char *pieces[] = { "caf\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5\xE6\x9C\xAC",
                                   "\xF0\x9F\x98\x80", "\xD0\x9F\xD1\x80" };
   std::string s;
   unsigned seed = 1;
   while (s.size() < size) {
      // Unsigned arithmetic wraps by definition, so the sequence is well defined. The first step
      // gives 1103527590; shifted right by 16 that is 16838, and modulo 100 it is 38, so at 70
      // percent the first piece is the ASCII one.
      seed = seed * 1103515245 + 12345;
      if ((int)((seed >> 16) % 100) < asciiPercent) {
         s += "plain ascii words ";
      } else {
         s += pieces[(seed >> 8) % 5];
      }
   }
   // The loop above usually overshoots, and a cut at the requested size may fall inside a
   // multi-byte sequence. Stepping back finds the last whole character: a cut after three bytes of
   // the four-byte piece takes three steps. The result can therefore be slightly shorter than
   // asked.
   while (!CodeSet_IsValidUtf8(s.data(), size)) {
      size--;
   }
   s.resize(size);
   return s;
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
   return std::chrono::duration<double>(b - a).count();
}

// ICU directly: open both converters and convert through a pivot, as a caller would.
size_t IcuConvert(const char *from, const char *to, const std::string &in, std::vector<char> &out)
{
   // ICU calls return at once when the error code passed in already holds a failure, so one
   // variable carries through the whole chain.
   UErrorCode err = U_ZERO_ERROR;
   UConverter *src = ucnv_open(from, &err);
   UConverter *dst = ucnv_open(to, &err);
   UChar pivot[1024], *ps = pivot, *pt = pivot;
   const char *s = in.data();
   char *t = out.data();
   // Both pivot pointers start at the same place, meaning an empty pivot. The two TRUE flags reset
   // the converters and flush at the end, so this one call treats the input as a complete text.
   ucnv_convertEx(dst, src, &t, out.data() + out.size(), &s, in.data() + in.size(), pivot, &ps,
                  &pt, pivot + 1024, TRUE, TRUE, &err);
   ucnv_close(src);
   ucnv_close(dst);
   return t - out.data();
}

size_t IconvConvert(const char *from, const char *to, const std::string &in, std::vector<char> &out)
{
   // iconv_open takes the destination first, the reverse of this function's parameter order.
   iconv_t cd = iconv_open(to, from);
   char *s = (char *)in.data();
   size_t sl = in.size();
   char *t = out.data();
   size_t tl = out.size();
   // The call advances t past the bytes it wrote, which is what the returned difference measures.
   iconv(cd, &s, &sl, &t, &tl);
   iconv_close(cd);
   return t - out.data();
}

// Runs both sides back to back in each iteration, so slow drift in machine speed touches both
// sums. The library's own time column covers the two together; the comparison is in the counters.
void RatioBench(benchmark::State &state, const std::string &text, auto ours, auto base,
                const char *label)
{
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      ours();
      auto b = Clock::now();
      base();
      auto c = Clock::now();
      tOurs += Seconds(a, b);
      tBase += Seconds(b, c);
   }
   state.counters[label] = tOurs / tBase;
   // Throughput of our side only, so text must be the input that ours really consumes.
   state.counters["MiB/s"] = text.size() * state.iterations() / tOurs / (1 << 20);
}

const std::string &Text()
{
   static const std::string t = MixedText(1 << 20, 70);
   return t;
}

void BM_GenericToGenericIcu(benchmark::State &state)
{
   CodeSet_Init();
   std::vector<char> out(8 << 20);
   RatioBench(state, Text(), [&] {
      char *o; size_t n;
      // The result is allocated by the call and freed inside the timed lambda, so that cost
      // counts, while the baseline reuses one buffer.
      CodeSet_GenericToGeneric("UTF-8", Text().data(), Text().size(), "UTF-16LE", 0, &o, &n);
      free(o);
   }, [&] { IcuConvert("UTF-8", "UTF-16LE", Text(), out); }, "ratio_vs_ucnv_convertEx");
}
BENCHMARK(BM_GenericToGenericIcu);

void BM_GenericToGenericIconv(benchmark::State &state)
{
   CodeSet_Init();
   CodeSet_ForceLegacyLayer();
   std::vector<char> out(8 << 20);
   RatioBench(state, Text(), [&] {
      char *o; size_t n;
      CodeSet_GenericToGeneric("UTF-8", Text().data(), Text().size(), "UTF-16LE", 0, &o, &n);
      free(o);
   }, [&] { IconvConvert("UTF-8", "UTF-16LE", Text(), out); }, "ratio_vs_iconv");
   // The forced layer outlives this function's locals, so initialisation runs again before another
   // benchmark in the process.
   CodeSet_Init();
}
BENCHMARK(BM_GenericToGenericIconv);

void BM_AllocWithLengthLatin1(benchmark::State &state)
{
   CodeSet_Init();
   static std::string latin1;
   // The library may call this function several times while settling the iteration count; the
   // static string is filled once, before timing.
   if (latin1.empty()) {
      char *o; size_t n;
      CodeSet_GenericToGeneric("UTF-8", Text().data(), Text().size(), "ISO-8859-1", 1, &o, &n);
      latin1.assign(o, n);
      free(o);
   }
   std::vector<char> out(8 << 20);
   RatioBench(state, latin1, [&] {
      Unicode_Free(Unicode_AllocWithLength(latin1.data(), latin1.size(), STRING_ENCODING_ISO_8859_1));
   }, [&] { IcuConvert("ISO-8859-1", "UTF-8", latin1, out); }, "ratio_vs_ucnv_convertEx");
}
BENCHMARK(BM_AllocWithLengthLatin1);

void BM_AllocWithLengthUtf8(benchmark::State &state)
{
   CodeSet_Init();
   std::vector<char> out(8 << 20);
   RatioBench(state, Text(), [&] {
      // The baseline for this call decodes UTF-8 to the UTF-16 pivot and encodes it back.
      Unicode_Free(Unicode_AllocWithLength(Text().data(), Text().size(), STRING_ENCODING_UTF8));
   }, [&] { IcuConvert("UTF-8", "UTF-8", Text(), out); }, "ratio_vs_ucnv_convertEx");
}
BENCHMARK(BM_AllocWithLengthUtf8);

void BM_ValidateAsciiHeavy(benchmark::State &state)
{
   static const std::string ascii = MixedText(1 << 20, 99);
   // UTF-16 never needs more units than UTF-8 has bytes, so this holds the whole result.
   std::vector<UChar> out(4 << 20);
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      // Keeps the compiler from dropping a call whose result is otherwise unused.
      benchmark::DoNotOptimize(CodeSet_Validate(ascii.data(), ascii.size(), "UTF-8"));
      auto b = Clock::now();
      UErrorCode err = U_ZERO_ERROR;
      UConverter *cv = ucnv_open("UTF-8", &err);
      ucnv_toUChars(cv, out.data(), out.size(), ascii.data(), ascii.size(), &err);
      ucnv_close(cv);
      auto c = Clock::now();
      tOurs += Seconds(a, b);
      tBase += Seconds(b, c);
   }
   state.counters["GiB/s"] = ascii.size() * state.iterations() / tOurs / (1 << 30);
   state.counters["ratio_vs_ucnv_toUChars"] = tOurs / tBase;
}
BENCHMARK(BM_ValidateAsciiHeavy);

void BM_ValidateMixed(benchmark::State &state)
{
   std::vector<UChar> out(4 << 20);
   double tOurs = 0, tBase = 0;
   for (auto _ : state) {
      auto a = Clock::now();
      benchmark::DoNotOptimize(CodeSet_Validate(Text().data(), Text().size(), "UTF-8"));
      auto b = Clock::now();
      UErrorCode err = U_ZERO_ERROR;
      UConverter *cv = ucnv_open("UTF-8", &err);
      ucnv_toUChars(cv, out.data(), out.size(), Text().data(), Text().size(), &err);
      ucnv_close(cv);
      auto c = Clock::now();
      tOurs += Seconds(a, b);
      tBase += Seconds(b, c);
   }
   state.counters["GiB/s"] = Text().size() * state.iterations() / tOurs / (1 << 30);
   state.counters["ratio_vs_ucnv_toUChars"] = tOurs / tBase;
}
BENCHMARK(BM_ValidateMixed);

} // namespace

BENCHMARK_MAIN();
