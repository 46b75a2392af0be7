// The raster library against its baselines in the same run: copies and fills against
// memcpy, memmove, memset and pixman_fill; conversions against pixman's SRC composite
// and a plain per-pixel loop; Over against pixman's OVER and staged against direct;
// RLE and hextile against zlib level 1 and inflate, with the sizes beside zlib's.
//
// bench-target: BM_CopyRect speed_ratio >= 0.95 -- Raster_CopyRect against memcpy
// bench-target: BM_CopyRectWideBeyondCache* speed_ratio >= 1.0 -- wide copy beyond the cache against memcpy
// bench-target: BM_CopyRectSameRowMove speed_ratio >= 0.9 -- same-row move against memmove
// bench-target: BM_FillRectVsMemset speed_ratio >= 0.9 -- fill against memset
// bench-target: BM_FillRectVsPixmanFill speed_ratio >= 1.0 -- fill against pixman_fill
// bench-target: BM_ConvertVsPixman/* speed_ratio >= 1.0 -- conversion against pixman's SRC composite
// bench-target: BM_ConvertVsPerPixelLoop/* speed_ratio report -- conversion against a per-pixel loop
// bench-target: BM_OverVsPixman/to32 speed_ratio >= 0.8 -- 32-bit Over against pixman's OVER
// bench-target: BM_OverVsPixman/to16 speed_ratio report -- Over onto 16 bits against pixman's OVER
// bench-target: BM_OverStagedVsDirect speed_ratio report -- staged Over against direct
// bench-target: BM_Encode/* speed_ratio report -- RLE and hextile encoding against zlib level 1
// bench-target: BM_Decode/* speed_ratio report -- RLE and hextile decoding against inflate
#include "bench_ratio.h"

#include "raster.h"

#include <pixman.h>
#include <zlib.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

// Each benchmark builds its inputs from fixed seeds before the timed loop, then gives RunPair two
// closures, the raster call first and the baseline second, which run one after the other in every
// iteration. RunPair adds up the two times and turns them into the ratio counters, so setup never
// counts. No closure checks its output: a pair compares fairly only while both sides are given
// matching sizes, strides and formats. The one state the benchmarks share is the global
// rasterops_mmx, which the copy benchmarks set and which keeps its value from one benchmark to the
// next. The conversion, blending and compression benchmarks take their cases as arguments from the
// BENCHMARK_CAPTURE lines.
constexpr uint32_t kW = 1920, kH = 1080;

// The standard fixes the output of mt19937, so a given seed yields the same bytes in every run.
// Each byte is the low eight bits of one draw.
std::vector<uint8_t>
Random(size_t n, uint32_t seed)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> v(n);
   for (auto &b : v) {
      b = (uint8_t)rng();
   }
   return v;
}

// ---- copies and fills ----

void
BM_CopyRect(benchmark::State &state)
{
   // Rows are packed without padding: 1920 * 4 = 7680 bytes, or 8,294,400 for the frame. The same
   // pitch serves as the memcpy length below, so that baseline would have to change if padding
   // were added.
   const uint32_t pitch = kW * 4;
   auto src = Random((size_t)pitch * kH, 1);
   std::vector<uint8_t> dst(src.size());
   // Set explicitly because the flag is global, and this benchmark is to measure the path without
   // wide copies whatever ran before it.
   rasterops_mmx = 0;
   RunPair(state,
           [&] { Raster_CopyRect(dst.data(), pitch, src.data(), pitch, 4, 0, 0, 0, 0, kW, kH); },
           [&] {
              for (uint32_t y = 0; y < kH; y++) {
                 memcpy(&dst[(size_t)y * pitch], &src[(size_t)y * pitch], pitch);
              }
           },
           (double)src.size());
}
BENCHMARK(BM_CopyRect)->Unit(benchmark::kMicrosecond);

// Beyond the last-level cache the streaming stores of the wide path pay off.
void
BM_CopyRectWideBeyondCache(benchmark::State &state)
{
   const uint32_t w = 4096, h = 4096, pitch = w * 4;   // 64 MiB each way
   auto src = Random((size_t)pitch * h, 2);
   std::vector<uint8_t> dst(src.size());
   // Turns on the wide path for this benchmark alone; it has to be set before RunPair starts
   // calling Raster_CopyRect.
   rasterops_mmx = 1;
   RunPair(state,
           [&] { Raster_CopyRect(dst.data(), pitch, src.data(), pitch, 4, 0, 0, 0, 0, w, h); },
           [&] {
              for (uint32_t y = 0; y < h; y++) {
                 memcpy(&dst[(size_t)y * pitch], &src[(size_t)y * pitch], pitch);
              }
           },
           (double)src.size());
   // Put back to 0 because the flag outlives this function, and the benchmarks after it would
   // otherwise run with the wide path on.
   rasterops_mmx = 0;
}
// The ratio rests on exactly eight pairs of copies instead of a count the library picks. A fixed
// count is also added to the reported name, which is why the target line for this benchmark ends
// in a star.
BENCHMARK(BM_CopyRectWideBeyondCache)->Unit(benchmark::kMillisecond)->Iterations(8);

// Moves the pixels of each row five to the right within one buffer, so source and destination
// overlap. Both closures work on that same buffer and every call shifts it further; the contents
// change, but the number of bytes moved does not.
void
BM_CopyRectSameRowMove(benchmark::State &state)
{
   // The 16 pixels held back leave room for the shift: the last pixel written is 5 + 1904 - 1 =
   // 1908, still inside the 1920 of the row.
   const uint32_t pitch = kW * 4, w = kW - 16;
   auto buf = Random((size_t)pitch * kH, 3);
      RunPair(state,
           [&] { Raster_CopyRect(buf.data(), pitch, buf.data(), pitch, 4, 0, 0, 5, 0, w, kH); },
           [&] {
              for (uint32_t y = 0; y < kH; y++) {
                 // Five pixels of 4 bytes make the offset of 20. Source bytes 0 to 7615 overlap
                 // destination bytes 20 to 7635, so this has to be memmove; memcpy is undefined
                 // for overlapping ranges.
                 memmove(&buf[(size_t)y * pitch + 20], &buf[(size_t)y * pitch], w * 4);
              }
           },
           (double)w * 4 * kH);
}
BENCHMARK(BM_CopyRectSameRowMove)->Unit(benchmark::kMicrosecond);

void
BM_FillRectVsMemset(benchmark::State &state)
{
   const uint32_t pitch = kW * 4;
   std::vector<uint8_t> dst((size_t)pitch * kH);
   // A pixel whose bytes differ, so that the fill is not memset itself.
   RunPair(state, [&] { Raster_FillRect(dst.data(), pitch, 4, 0x12345678, 0, 0, kW, kH); },
           [&] {
              // The baseline writes as many bytes as the fill, but of a single repeated value,
              // which makes it a bound on plain store speed and not an equal picture.
              for (uint32_t y = 0; y < kH; y++) {
                 memset(&dst[(size_t)y * pitch], 0x7F, pitch);
              }
           },
           (double)dst.size());
}
BENCHMARK(BM_FillRectVsMemset)->Unit(benchmark::kMicrosecond);

void
BM_FillRectVsPixmanFill(benchmark::State &state)
{
   // Raster_FillRect takes its pitch in bytes, 7680, while pixman_fill takes its stride in 32-bit
   // words and so gets kW, 1920. Swapping the units would make one side step through the wrong
   // rows.
   const uint32_t pitch = kW * 4;
   std::vector<uint32_t> dst((size_t)kW * kH);
   RunPair(state,
           [&] { Raster_FillRect((uint8_t *)dst.data(), pitch, 4, 0x123456, 0, 0, kW, kH); },
           [&] { pixman_fill(dst.data(), kW, 32, 0, 0, kW, kH, 0x123456); },
           (double)pitch * kH);
}
BENCHMARK(BM_FillRectVsPixmanFill)->Unit(benchmark::kMicrosecond);

// ---- conversions ----

int
BytesOf(int depth)
{
   // Maps a colour depth to its storage size: 15 and 16 both take two bytes, and 24 means three
   // packed bytes. Any other value falls through to 1, which is what depth 8 relies on.
   return depth == 15 || depth == 16 ? 2 : depth == 24 ? 3 : depth == 32 ? 4 : 1;
}

// Picks the pixman layout that stands for a raster depth. It has to agree with BytesOf on the
// pixel size, since the strides come from there; 24 is therefore the packed three-byte format, and
// the default serves depth 32.
pixman_format_code_t
PixmanFormat(int depth)
{
   switch (depth) {
   case 15: return PIXMAN_x1r5g5b5;
   case 16: return PIXMAN_r5g6b5;
   case 24: return PIXMAN_r8g8b8;
   case 8: return PIXMAN_b2g3r3;
   default: return PIXMAN_x8r8g8b8;
   }
}

// One conversion, given as source and destination depths. With palette set, the source holds
// one-byte indices into a 256-entry table instead of colours.
struct ConvCase {
   int src, dst;
   bool palette;
};

// Against pixman's SRC composite of the same rectangle (a colour-mapped source through
// an indexed image with the same palette).
void
BM_ConvertVsPixman(benchmark::State &state, ConvCase c)
{
   const uint32_t w = 1024, h = 768;
   const int sb = c.palette ? 1 : BytesOf(c.src), db = BytesOf(c.dst);
   // pixman needs strides that are multiples of 4 bytes, so both are rounded up. At this width
   // nothing changes (1024 * 3 = 3072), but a width of 1023 would go from 3069 to 3072.
   const uint32_t sp = (w * sb + 3) & ~3u, dp = (w * db + 3) & ~3u;
   auto src = Random((size_t)sp * h, 4);
   std::vector<uint8_t> dst((size_t)dp * h);
   std::vector<uint32_t> palette(256);
   pixman_indexed_t indexed = {};
   for (int i = 0; i < 256; i++) {
      // Multiplying by the index gives every entry its own colour: entry 2 is 0x02060A. pixman's
      // table gets the same colours with the top byte set to 0xFF.
      palette[i] = (uint32_t)(i * 0x010305);
      indexed.rgba[i] = 0xFF000000 | palette[i];
   }
   // The image only borrows the pixels of src, so the vector must stay alive and keep its size
   // until the image is released. The stride is in bytes here, unlike in pixman_fill.
   pixman_image_t *s = pixman_image_create_bits(
      c.palette ? PIXMAN_c8 : PixmanFormat(c.src), w, h, (uint32_t *)src.data(), sp);
   if (c.palette) {
      // pixman keeps the pointer and does not copy the table, so indexed has to outlive the image.
      pixman_image_set_indexed(s, &indexed);
   }
   pixman_image_t *d = pixman_image_create_bits(PixmanFormat(c.dst), w, h,
                                                (uint32_t *)dst.data(), dp);
   // Both closures write to the same dst. The last argument is w * h = 786,432 pixels, so the two
   // GBps counters show billions of pixels per second here, not bytes.
   RunPair(state,
           [&] {
              Raster_ConvertPixels(dst.data(), dp, c.dst, src.data(), sp, c.src, c.palette,
                                   palette.data(), 0, 0, 0, 0, w, h);
           },
           [&] { pixman_image_composite32(PIXMAN_OP_SRC, s, nullptr, d, 0, 0, 0, 0, 0, 0, w, h); },
           (double)w * h);
   // Frees the image objects only; the pixels belong to the vectors. This has to come after
   // RunPair, whose baseline closure uses both images.
   pixman_image_unref(s);
   pixman_image_unref(d);
}

// Against a plain loop that converts pixel by pixel through the single-value call.
void
BM_ConvertVsPerPixelLoop(benchmark::State &state, ConvCase c)
{
   const uint32_t w = 1024, h = 768;
   const int sb = c.palette ? 1 : BytesOf(c.src), db = BytesOf(c.dst);
   // Rows carry no padding in this benchmark, so the baseline can treat the picture as one run of
   // w * h pixels and find pixel i at i * sb.
   auto src = Random((size_t)w * h * sb, 5);
   std::vector<uint8_t> dst((size_t)w * h * db);
   std::vector<uint32_t> palette(256);
   for (int i = 0; i < 256; i++) {
      palette[i] = (uint32_t)(i * 0x010305);
   }
   RunPair(state,
           [&] {
              Raster_ConvertPixels(dst.data(), w * db, c.dst, src.data(), w * sb, c.src,
                                   c.palette, palette.data(), 0, 0, 0, 0, w, h);
           },
           [&] {
              for (size_t i = 0; i < (size_t)w * h; i++) {
                 // Cleared for every pixel because memcpy fills only sb bytes. On a little-endian
                 // host the two bytes 34 12 become 0x1234 with the upper half zero.
                 uint32_t v = 0;
                 memcpy(&v, &src[i * sb], sb);
                 v = Raster_ConvertOnePixel(v, c.palette ? 8 : c.src, c.dst, c.palette,
                                            palette.data());
                 // Stores the low db bytes of the result, which again relies on little-endian
                 // order.
                 memcpy(&dst[i * db], &v, db);
              }
           },
           (double)w * h);
}

// The captures below pick entries by position and spell their names by hand, so a new case belongs
// at the end; inserting one earlier would put the wrong names on the results.
const ConvCase kConv[] = {
   {32, 16, false}, {16, 32, false}, {15, 16, false}, {8, 32, true}, {32, 24, false},
   {32, 8, false},
};
BENCHMARK_CAPTURE(BM_ConvertVsPixman, 32to16, kConv[0])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPixman, 16to32, kConv[1])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPixman, 15to16, kConv[2])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPixman, cmapTo32, kConv[3])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPixman, 32to24, kConv[4])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPixman, 32to8, kConv[5])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, 32to16, kConv[0])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, 16to32, kConv[1])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, 15to16, kConv[2])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, cmapTo32, kConv[3])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, 32to24, kConv[4])->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConvertVsPerPixelLoop, 32to8, kConv[5])->Unit(benchmark::kMicrosecond);

// ---- blending ----

std::vector<uint8_t>
PremultipliedImage(uint32_t n)
{
   // The seed is fixed, so every blend benchmark that asks for the same n gets the same source
   // picture.
   std::mt19937 rng(7);
   std::vector<uint8_t> v(4 * (size_t)n);
   for (uint32_t i = 0; i < n; i++) {
      // Cycles through opaque, transparent and random alpha: pixels 0, 1 and 2 get 255, 0 and a
      // draw from 0 to 255. Special handling of either extreme thus never meets a long run.
      uint32_t a = i % 3 == 0 ? 255 : i % 3 == 1 ? 0 : rng() % 256;
      for (int c = 0; c < 3; c++) {
         // Premultiplied colour may not exceed its alpha, so the draw is taken modulo a + 1: alpha
         // 100 gives 0 to 100. Larger values could push source plus the remaining background past
         // 255.
         v[4 * i + c] = (uint8_t)(a ? rng() % (a + 1) : 0);
      }
      v[4 * i + 3] = (uint8_t)a;
   }
   return v;
}

// Blends one 32-bit premultiplied source onto a 32-bit or 16-bit destination; bits is the
// destination's storage size per pixel.
void
BM_OverVsPixman(benchmark::State &state, int bits)
{
   const uint32_t w = 512, h = 512, b = bits / 8;
   auto src = PremultipliedImage(w * h);
   auto dst = Random((size_t)w * h * b, 8);
   pixman_image_t *s = pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, (uint32_t *)src.data(),
                                                w * 4);
   pixman_image_t *d = pixman_image_create_bits(bits == 32 ? PIXMAN_x8r8g8b8 : PIXMAN_r5g6b5,
                                                w, h, (uint32_t *)dst.data(), w * b);
   // Both sides blend onto the same dst, so each call finds the previous result as its background.
   // The pixel count stays equal, and the source never changes.
   RunPair(state,
           [&] {
              // Depth and storage size are separate arguments: a 32-bit destination has 24 bits of
              // colour, while a 16-bit one uses all 16.
              Raster_AlphaBlendOver(dst.data(), 0, 0, w * b, src.data(), 0, 0, w * 4, w, h,
                                    bits == 32 ? 24 : 16, bits, FALSE);
           },
           [&] { pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, d, 0, 0, 0, 0, 0, 0, w, h); },
           (double)w * h);
   pixman_image_unref(s);
   pixman_image_unref(d);
}
BENCHMARK_CAPTURE(BM_OverVsPixman, to32, 32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OverVsPixman, to16, 16)->Unit(benchmark::kMicrosecond);

// time_ratio is staged / direct here.
void
BM_OverStagedVsDirect(benchmark::State &state)
{
   const uint32_t w = 1920, h = 256;
   auto src = PremultipliedImage(w * h);
   // Each variant has its own copy of one starting background, so neither blends onto pixels the
   // other has just written.
   auto a = Random((size_t)w * h * 4, 9), b = a;
   RunPair(state,
           [&] {
              Raster_AlphaBlendOver(a.data(), 0, 0, w * 4, src.data(), 0, 0, w * 4, w, h, 24,
                                    32, TRUE);
           },
           [&] {
              Raster_AlphaBlendOver(b.data(), 0, 0, w * 4, src.data(), 0, 0, w * 4, w, h, 24,
                                    32, FALSE);
           },
           (double)w * h);
}
BENCHMARK(BM_OverStagedVsDirect)->Unit(benchmark::kMicrosecond);

// ---- compression ----

enum Frame { kDesktop, kText, kPhoto };

// Builds a frame as 32-bit words, 0x00RRGGBB, then copies them out as bytes in host order. The
// desktop and text pictures follow from the coordinates alone; only the photo draws from the
// generator. The kinds differ in how many neighbouring pixels are equal, which is what drives the
// compressed size.
std::vector<uint8_t>
MakeFrame(Frame kind, uint32_t w, uint32_t h)
{
   std::vector<uint32_t> px((size_t)w * h);
   std::mt19937 rng(10 + kind);
   for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
         uint32_t v;
         if (kind == kDesktop) {
            // A background, a few windows with title bars and some icons.
            v = 0x336699;
            // Tiles of 300 by 200 pixels, with every third diagonal of them a window. Tile (0, 0)
            // is one, tile (1, 0) is not, tile (1, 2) is again; the first 24 rows of each are the
            // title bar.
            if ((x / 300 + y / 200) % 3 == 0) {
               v = y % 200 < 24 ? 0x203040 : 0xEEEEEE;
            }
            if (x % 97 < 32 && y % 89 < 32 && (x / 97 + y / 89) % 5 == 0) {
               // The added 0 to 31 changes only the blue byte, and horizontal neighbours always
               // differ, so icons break up runs. They are drawn after the windows and cover them.
               v = 0xFF8800 + ((x * 7 + y * 3) % 32);
            }
         } else if (kind == kText) {
            // Dark strokes in short runs on white lines of text.
            v = 0xFFFFFF;
            // Each 18 rows hold 12 of text and 6 blank. The multiplication wraps at 32 bits and
            // its top five bits, 0 to 31, choose dark below 6: column 0 gives 0 and is dark,
            // column 1 gives 19 and stays white.
            if (y % 18 < 12 && ((x * 2654435761u ^ (y / 2) * 40503u) >> 27) < 6) {
               v = 0x101010;
            }
         } else {
            // Smooth gradients with noise.
            uint32_t r = (x * 255 / w + rng() % 9) & 255, g = (y * 255 / h + rng() % 9) & 255;
            // The sum can pass 255 for large x + y, so the mask wraps the gradient and keeps blue
            // from spilling into green.
            uint32_t b = ((x + y) / 8 + rng() % 5) & 255;
            v = r << 16 | g << 8 | b;
         }
         px[(size_t)y * w + x] = v;
      }
   }
   std::vector<uint8_t> v(px.size() * 4);
   memcpy(v.data(), px.data(), v.size());
   return v;
}

void
BM_Encode(benchmark::State &state, int type, Frame kind)
{
   const uint32_t w = kW, h = kH;
   auto pix = MakeFrame(kind, w, h);
   // Twice the raw size plus 4096 leaves the encoder room for output larger than its input, as
   // noisy frames may produce.
   std::vector<uint8_t> out(pix.size() * 2 + 4096);
   std::vector<uint8_t> z(compressBound(pix.size()));
   // Declared outside the closures so that the sizes from the last iteration are still there for
   // the counters.
   int32_t n = 0;
   uLongf zlen = 0;
   RunPair(state,
           [&] {
              n = Raster_CmpRect(pix.data(), w * 4, 4, type, 0, 0, w, h, out.data(),
                                 (uint32_t)out.size());
           },
           [&] {
              // compress2 reads zlen as the room in z and overwrites it with the compressed size,
              // so the full capacity has to be set again before each call.
              zlen = z.size();
              compress2(z.data(), &zlen, pix.data(), pix.size(), 1);
           },
           (double)pix.size());
   state.counters["ours_bytes"] = n;
   state.counters["zlib1_bytes"] = (double)zlen;
}

void
BM_Decode(benchmark::State &state, int type, Frame kind)
{
   const uint32_t w = kW, h = kH;
   auto pix = MakeFrame(kind, w, h);
   std::vector<uint8_t> enc(pix.size() * 2 + 4096), back(pix.size()), zback(pix.size());
   // Both compressed forms are made once, ahead of the loop, so only decoding is timed. The
   // returned length n is handed to Raster_UncmpRect as the size of its input.
   int32_t n = Raster_CmpRect(pix.data(), w * 4, 4, type, 0, 0, w, h, enc.data(),
                              (uint32_t)enc.size());
   std::vector<uint8_t> z(compressBound(pix.size()));
   uLongf zlen = z.size();
   compress2(z.data(), &zlen, pix.data(), pix.size(), 1);
   RunPair(state,
           [&] {
              Raster_UncmpRect(back.data(), w * 4, enc.data(), w, h, 4, type, 0, 0, w, h,
                               (uint32_t)n);
           },
           [&] {
              // As with compress2, the length goes in as capacity and comes back as the size
              // written, so each call starts with a fresh copy.
              uLongf len = zback.size();
              uncompress(zback.data(), &len, z.data(), zlen);
           },
           (double)pix.size());
   state.counters["ours_bytes"] = n;
   state.counters["zlib1_bytes"] = (double)zlen;
}

BENCHMARK_CAPTURE(BM_Encode, rle_desktop, RASTER_CMP_RLE, kDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, rle_text, RASTER_CMP_RLE, kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, rle_photo, RASTER_CMP_RLE, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile_desktop, RASTER_CMP_HEXTILE, kDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile_text, RASTER_CMP_HEXTILE, kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile_photo, RASTER_CMP_HEXTILE, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, rle_desktop, RASTER_CMP_RLE, kDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, rle_text, RASTER_CMP_RLE, kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, rle_photo, RASTER_CMP_RLE, kPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hextile_desktop, RASTER_CMP_HEXTILE, kDesktop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hextile_text, RASTER_CMP_HEXTILE, kText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hextile_photo, RASTER_CMP_HEXTILE, kPhoto)->Unit(benchmark::kMillisecond);

} // namespace

// Stands outside the unnamed namespace because it defines main, which must have external linkage.
BENCHMARK_MAIN();
