/*
 * Sound conversions and the IMA ADPCM encoder of movie recordings.
 */
#include "audio.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Works on 16-bit PCM in caller-supplied buffers: widens, duplicates or averages samples, adds
// dither, interleaves channels and packs samples into 4-bit IMA ADPCM codes. The encoder walks
// this step table with an index that the second table moves after each code, and hands prediction
// and index back through the caller's state so the next call can continue.
const int16 kStepTable[89] = {
   7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
   25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
   88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
   307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
   3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
   12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

const int8 kIndexTable[16] = {
   -1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8,
};

inline int16
Clamp16(int64 v)
{
   return static_cast<int16>(std::clamp<int64>(v, -32768, 32767));
}

} // namespace

extern "C" {

void
Audio_Convert8To16(int16 *out, const uint8 *in, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      // Maps 0 to -32768, 128 to 0 and 255 to 32512.
      out[i] = static_cast<int16>((static_cast<int>(in[i]) - 128) * 256);
   }
}

void
Audio_MonoToStereo(int16 *out, const int16 *in, size_t inBytes)
{
   for (size_t i = 0; i < inBytes / 2; i++) {
      out[2 * i] = out[2 * i + 1] = in[i];
   }
}

void
Audio_StereoToMono(int16 *out, const int16 *in, size_t inBytes)
{
   for (size_t i = 0; i < inBytes / 4; i++) {
      // The sum is formed in int, so two full-scale samples cannot overflow; -3 / 2 gives -1.
      out[i] = static_cast<int16>((static_cast<int>(in[2 * i]) + in[2 * i + 1]) / 2);
   }
}

void
Audio_Dither(int16 *samples, size_t stride, size_t count)
{
   int64 a = rand();
   int64 b = rand();
   for (size_t i = 0; i < count; i++) {
      int64 r1 = rand();
      int64 r2 = rand();
      int64 noise = (6 * (b - a) + 8 * (r2 - r1)) / 2147483647;
      int16 *s = &samples[i * stride];
      *s = Clamp16(*s + noise);
      // The swap makes the next b - a the negative of this r2 - r1, so successive noise values
      // partly cancel.
      b = r1;
      a = r2;
   }
}

void
Audio_InterleaveChannels(void *out, const void *left, const void *right, size_t bytesEach)
{
   auto *o = static_cast<uint8 *>(out);
   auto *l = static_cast<const uint8 *>(left);
   auto *r = static_cast<const uint8 *>(right);
   // A partial last unit is copied whole: bytesEach of 6 reads 8 bytes from each channel and
   // writes 16.
   for (size_t i = 0; 4 * i < bytesEach; i++) {
      memcpy(o + 8 * i, l + 4 * i, 4);
      memcpy(o + 8 * i + 4, r + 4 * i, 4);
   }
}

/*
 * The prediction advances by ((2 * code + 1) * step) / 8, the reconstruction the IMA
 * ADPCM WAV decoders of common players compute for 4-bit codes, so the encoder's
 * prediction is exactly what a player decodes.
 */
void
Audio_EncodeIMAADPCM(uint8 *out, const int16 *in, size_t stride, size_t count,
                     IMAADPCMState *state)
{
   int32 predicted = state->predicted;
   // An index beyond 88 would read past the step table.
   int index = std::min<int>(state->index, 88);
   int32 step = kStepTable[index];
   memset(out, 0, (count + 1) / 2);
   for (size_t i = 0; i < count; i++) {
      int32 diff = static_cast<int32>(in[i * stride]) - predicted;
      int sign = diff < 0 ? 8 : 0;
      int32 magnitude = diff < 0 ? -diff : diff;
      // With step 7 and a difference of 10, 40 / 7 gives code 5, delta is 11 * 7 / 8 = 9, and the
      // index rises by 4 to step 11.
      int code = static_cast<int>(std::min<int64>(7, (4 * static_cast<int64>(magnitude)) / step));
      int32 delta = ((2 * code + 1) * step) / 8;
      predicted = Clamp16(static_cast<int64>(predicted) + (sign ? -delta : delta));
      int nibble = code + sign;
      index = std::clamp(index + kIndexTable[nibble], 0, 88);
      step = kStepTable[index];
      // The first sample goes in the low nibble. The OR relies on the buffer having been cleared
      // above.
      out[i / 2] |= static_cast<uint8>(i % 2 == 0 ? nibble : nibble << 4);
   }
   state->predicted = static_cast<int16>(predicted);
   state->index = static_cast<uint8>(index);
}

} // extern "C"
