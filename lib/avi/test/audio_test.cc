// Sound conversions and the IMA ADPCM encoder; ffmpeg's IMA ADPCM decoder is the oracle
// that our blocks decode to the encoder's own predictions.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio.h"
#include "oracle.h"

namespace {

// Checks the sample conversions, the dither and the IMA ADPCM encoder. The first three tests feed
// small arrays and compare against fixed results or bounds. The last one passes a sine through
// EncodeBlocks, which returns the block bytes and lists the encoder's own prediction for each
// sample. Those bytes go into a hand-built WAV file that ffmpeg decodes, and its output must equal
// the list exactly.
TEST(Audio, Conversions)
{
   uint8 in8[] = {0, 128, 255};
   int16 out16[3];
   Audio_Convert8To16(out16, in8, 3);
   EXPECT_EQ(out16[0], -32768);
   EXPECT_EQ(out16[1], 0);
   EXPECT_EQ(out16[2], 32512);

   int16 stereo[] = {-3, 0, 32767, 32767, -32768, -32768, 5, -6};
   int16 mono[4];
   Audio_StereoToMono(mono, stereo, sizeof stereo);
   EXPECT_EQ(mono[0], -1);     // rounded toward zero
   EXPECT_EQ(mono[1], 32767);
   EXPECT_EQ(mono[2], -32768);
   EXPECT_EQ(mono[3], 0);

   int16 m[] = {7, -9};
   int16 s[4];
   Audio_MonoToStereo(s, m, sizeof m);
   EXPECT_EQ(s[0], 7); EXPECT_EQ(s[1], 7); EXPECT_EQ(s[2], -9); EXPECT_EQ(s[3], -9);

   uint8 left[8] = {1, 2, 3, 4, 5, 6, 7, 8}, right[8] = {11, 12, 13, 14, 15, 16, 17, 18};
   uint8 both[16];
   Audio_InterleaveChannels(both, left, right, 8);
   uint8 want[16] = {1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 7, 8, 15, 16, 17, 18};
   EXPECT_EQ(memcmp(both, want, 16), 0);
}

TEST(Audio, DitherStaysSmallAndInRange)
{
   srand(12345);
   std::vector<int16> v(4000);
   for (size_t i = 0; i < v.size(); i++) {
      // Stride 2 reaches only the even elements, so the dither sees 32767 and 1000. At 32767 a sum
      // that wrapped to a negative value would break the bound of 14 below.
      v[i] = i % 4 == 0 ? 32767 : i % 4 == 1 ? -32768 : 1000;
   }
   std::vector<int16> before = v;
   Audio_Dither(v.data(), 2, v.size() / 2);  // every other sample only
   int changed = 0;
   for (size_t i = 0; i < v.size(); i++) {
      if (i % 2 == 1) {
         ASSERT_EQ(v[i], before[i]) << "sample outside the stride changed at " << i;
         continue;
      }
      ASSERT_LE(abs(v[i] - before[i]), 14) << i;
      changed += v[i] != before[i];
   }
   EXPECT_GT(changed, 100);
}

TEST(Audio, EncoderWorkedExample)
{
   // At index 0 the step is 7 and sample 0 gives code 0. Sample 100 is out of reach, so it gets
   // the largest code, 7, which adds 15 * 7 / 8 = 13 and raises the index by 8. The step is then
   // 16, and sample 1000 adds 15 * 16 / 8 = 30, which makes 43. Earlier codes take the low half of
   // a byte, hence 0x70.
   int16 in[] = {0, 100, 1000};
   uint8 out[2] = {0xAA, 0xAA};
   IMAADPCMState st = {0, 0};
   Audio_EncodeIMAADPCM(out, in, 1, 3, &st);
   EXPECT_EQ(out[0], 0x70);
   EXPECT_EQ(out[1], 0x07);  // odd count: high half of the last byte stays zero
   EXPECT_EQ(st.predicted, 43);
   EXPECT_EQ(st.index, 16);
}

void
Put16(std::string &s, uint16 v) { s.push_back(v & 0xFF); s.push_back(v >> 8); }
void
Put32(std::string &s, uint32 v) { for (int i = 0; i < 4; i++) s.push_back((v >> (8 * i)) & 0xFF); }

/* Encodes a mono signal into blocks of 2041 samples the way the movie backend does and
 * keeps, sample by sample, what the encoder predicts. */
std::string
EncodeBlocks(const std::vector<int16> &pcm, std::vector<int16> *predicted)
{
   std::string data;
   IMAADPCMState st = {0, 0};
   for (size_t b = 0; b + IMAADPCM_SAMPLES_PER_BLOCK <= pcm.size();
        b += IMAADPCM_SAMPLES_PER_BLOCK) {
      const int16 *in = &pcm[b];
      // The block header stores the first sample uncoded, so the prediction restarts there, while
      // the step index carries over from the block before.
      st.predicted = in[0];
      Put16(data, (uint16)in[0]);
      data.push_back((char)st.index);
      data.push_back(0);
      predicted->push_back(in[0]);
      // 2040 codes of 4 bits make 1020 bytes; with the 4 header bytes a block is 1024.
      uint8 codes[1020];
      // Taken before the call below moves st to the end of the block, so the loop can replay the
      // same codes one sample at a time.
      IMAADPCMState copy = st;
      Audio_EncodeIMAADPCM(codes, in + 1, 1, 2040, &st);
      data.append((const char *)codes, sizeof codes);
      for (int i = 1; i <= 2040; i++) {  // the prediction after each sample
         uint8 one;
         Audio_EncodeIMAADPCM(&one, in + i, 1, 1, &copy);
         predicted->push_back(copy.predicted);
      }
      EXPECT_EQ(copy.predicted, st.predicted);
   }
   return data;
}

TEST(Audio, FfmpegDecodesTheEncodersPredictions)
{
   const int rate = 44100, blocks = 20;
   std::vector<int16> pcm(blocks * IMAADPCM_SAMPLES_PER_BLOCK);
   for (size_t i = 0; i < pcm.size(); i++) {
      pcm[i] = (int16)lrint(12000 * sin(2 * M_PI * 1000 * i / rate));
   }
   std::vector<int16> predicted;
   std::string data = EncodeBlocks(pcm, &predicted);

   std::string wav = "RIFF";
   Put32(wav, 4 + 28 + 8 + 8 + data.size());
   wav += "WAVEfmt ";
   Put32(wav, 20);
   Put16(wav, 0x11); Put16(wav, 1); Put32(wav, rate); Put32(wav, rate * 1024 / 2041);
   Put16(wav, 1024); Put16(wav, 4); Put16(wav, 2); Put16(wav, 2041);
   wav += "data";
   Put32(wav, data.size());
   wav += data;
   char path[] = "/tmp/adpcmXXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(write(fd, wav.data(), wav.size()), (ssize_t)wav.size());
   close(fd);

   std::string raw;
   bool ok = oracle::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-"}, &raw);
   // Removed before the asserts, because a failing ASSERT leaves the test at once.
   unlink(path);
   ASSERT_TRUE(ok) << "ffmpeg could not decode our IMA ADPCM blocks";
   ASSERT_EQ(raw.size(), predicted.size() * 2);
   const int16 *decoded = (const int16 *)raw.data();
   double signal = 0, noise = 0;
   for (size_t i = 0; i < predicted.size(); i++) {
      ASSERT_EQ(decoded[i], predicted[i]) << "sample " << i;
      signal += double(pcm[i]) * pcm[i];
      noise += double(pcm[i] - decoded[i]) * (pcm[i] - decoded[i]);
   }
   double snr = 10 * log10(signal / noise);
   EXPECT_GE(snr, 25.0) << "SNR " << snr << " dB";
}

} // namespace
