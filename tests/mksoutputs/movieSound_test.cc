// The movie's sound track from capture sources of the test's own (a steady tone, and
// one that stops), decoded by ffmpeg and measured by numpy.
#include <math.h>
#include <string.h>

#include "mksMovieMgr.h"
#include "movieHostOps.h"
#include "outputs.h"

namespace {

uint64 gNow;
uint64
FakeNow()
{
   return gNow;
}

const double kToneHz = 1000.0;
double gSeconds;   // how much tone the source delivers before it stops

MKSMovieSound *
ToneStart(int32 rate, Bool stereo, int32)
{
   MKSMovieSound *s = new MKSMovieSound;
   MXUser_InitLock(&s->lock, 0x8000);
   GrowBuf_Init(&s->samples);
   int channels = stereo ? 2 : 1;
   size_t frames = (size_t)(gSeconds * rate);
   std::vector<int16> pcm(frames * channels);
   for (size_t i = 0; i < frames; i++) {
      for (int c = 0; c < channels; c++) {
         pcm[i * channels + c] = (int16)(8000 * sin(2 * M_PI * kToneHz * (double)i / rate));
      }
   }
   MXUser_Acquire(&s->lock);
   GrowBuf_Append(&s->samples, pcm.data(), pcm.size() * 2);
   MXUser_Release(&s->lock);
   return s;
}

void
ToneStop(MKSMovieSound *s)
{
   GrowBuf_Destroy(&s->samples);
   MXUser_DestroyLock(&s->lock);
   delete s;
}

const MKSMovieSoundSource kTone = {ToneStart, ToneStop};

// Decodes the audio and answers: the audio format's block alignment (read from its
// stream format chunk, which this ffprobe does not show), sample frames, peak
// frequency, and the largest magnitude in the last quarter second.
const char kMeasure[] = R"(
import subprocess, sys
import numpy as np
f, rate, ch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(f, 'rb').read()
at = data.find(b'strf', data.find(b'auds'))
align = int.from_bytes(data[at + 8 + 12:at + 8 + 14], 'little')
r = subprocess.run(['ffmpeg', '-v', 'error', '-i', f, '-map', '0:a', '-f', 's16le', '-'],
                   capture_output=True)
if r.returncode != 0 or r.stderr:
    print('ffmpeg failed', r.stderr.decode()); sys.exit(1)
a = np.frombuffer(r.stdout, dtype='<i2').reshape(-1, ch)[:, 0].astype(float)
head = a[:rate // 2]
spec = np.abs(np.fft.rfft(head))
peak = np.argmax(spec[1:]) + 1
print(align, len(a), round(peak * rate / len(head)), int(np.max(np.abs(a[-rate // 4:]))))
)";

class MKSMovieSoundTrack : public Powered {
public:
   void SetUp() override
   {
      Powered::SetUp();
      gNow = 5000000;
      MovieBackend_SetClock(FakeNow);
      MovieBackend_SetSoundSource(&kTone);
   }
   void TearDown() override
   {
      MovieBackend_SetClock(nullptr);
      MovieBackend_SetSoundSource(nullptr);
      Powered::TearDown();
   }
   outputs::Scratch dir;
};

TEST_F(MKSMovieSoundTrack, ToneAndStalledCaptureDecodeAsTheyShould)
{
   struct Case {
      const char *quality;
      Bool adpcm;
      double toneSeconds;
      const char *blockAlign;
      bool silentTail;
   } cases[] = {
      {"high", TRUE, 3.0, "2048", false},
      {"medium", TRUE, 3.0, "1024", false},
      {"high", FALSE, 3.0, "4", false},
      {"high", TRUE, 0.6, "2048", true},
   };
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.quality) + (c.adpcm ? " adpcm " : " pcm ") +
                   std::to_string(c.toneSeconds));
      gSeconds = c.toneSeconds;
      MKSMovieParams p;
      MKSMovieMgr_GetParams(&p, c.quality);
      std::string file = dir.Path("s" + std::to_string(n++) + ".avi");
      snprintf(p.fileName, sizeof p.fileName, "%s", file.c_str());
      p.recordSound = TRUE;
      p.useADPCM = c.adpcm;
      ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
      MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
      // Two seconds of frames.
      int periods = 2000000 / p.usecPerFrame;
      MovieBackend_Tick(b);
      for (int i = 0; i <= periods; i++) {
         gNow += (uint64)p.usecPerFrame;
         MovieBackend_Tick(b);
      }
      ASSERT_TRUE(MKSMovieMgr_Stop("#1"));
      MKSHostOps_HandleVMGLPanic();   // the periodic step closes the removed recording

      std::string out;
      int channels = p.stereo ? 2 : 1;
      ASSERT_TRUE(outputs::Python(kMeasure,
                                  {file, std::to_string(p.sampleRate),
                                   std::to_string(channels)},
                                  &out))
         << out;
      long align = 0, frames = 0, peak = 0, tail = 0;
      ASSERT_EQ(4, sscanf(out.c_str(), "%ld %ld %ld %ld", &align, &frames, &peak, &tail))
         << out;
      EXPECT_EQ(atol(c.blockAlign), align);
      EXPECT_EQ((long)kToneHz, peak);
      // About the two seconds recorded, in whole blocks for ADPCM.
      EXPECT_GT(frames, p.sampleRate * 3 / 2);
      EXPECT_LE(frames, p.sampleRate * 5 / 2);
      if (c.adpcm) {
         EXPECT_EQ(0, frames % 2041);
      }
      if (c.silentTail) {
         EXPECT_LT(tail, 64) << "the stalled capture's part should be silence";
      } else {
         EXPECT_GT(tail, 4000);
      }
   }
}

}  // namespace
