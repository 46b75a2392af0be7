// Movie recordings on the real front end, driven tick by tick on a clock of the test's
// own, judged by ffprobe, ffmpeg and numpy.
#include <math.h>
#include <string.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "mksHostOpsInt.h"
#include "mksMovieMgr.h"
#include "movieHostOps.h"
#include "outputs.h"
#include "preference.h"

namespace {

uint64 gNow = 1000000;
uint64
FakeNow()
{
   return gNow;
}

class MKSMovie : public Powered {
public:
   void SetUp() override
   {
      Powered::SetUp();
      gNow = 1000000;
      MovieBackend_SetClock(FakeNow);
      ASSERT_FALSE(dir.dir.empty());
   }
   void TearDown() override
   {
      MovieBackend_SetClock(nullptr);
      MovieBackend_SetSoundSource(nullptr);
      MKSMovieMgr_SetEndedHook(nullptr);
      Powered::TearDown();
   }
   MKSMovieParams Params(const char *quality, const std::string &file)
   {
      MKSMovieParams p;
      MKSMovieMgr_GetParams(&p, quality);
      snprintf(p.fileName, sizeof p.fileName, "%s", dir.Path(file).c_str());
      return p;
   }
   // The first frame, then the period that the timing absorbs: frame k is due k
   // periods after the first one has been written.
   void Begin(MKSHostOpsBackend *b, const MKSMovieParams &p)
   {
      MovieBackend_Tick(b);
      ASSERT_EQ(1, MovieBackend_FramesWritten(b));
      Period(b, p);
      ASSERT_EQ(1, MovieBackend_FramesWritten(b));
   }
   // One period later, one tick.
   void Period(MKSHostOpsBackend *b, const MKSMovieParams &p, int periods = 1)
   {
      gNow += (uint64)p.usecPerFrame * periods;
      MovieBackend_Tick(b);
   }
   // The front end's periodic step destroys removed outputs: the writer closes then.
   void Finish() { MKSHostOps_HandleVMGLPanic(); }
   outputs::Scratch dir;
};

std::vector<std::string>
Lines(const std::string &text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   for (std::string l; std::getline(in, l);) {
      if (!l.empty()) {
         out.push_back(l);
      }
   }
   return out;
}

std::string
Probe(const std::vector<std::string> &args)
{
   std::vector<std::string> argv = {"ffprobe", "-v", "error"};
   argv.insert(argv.end(), args.begin(), args.end());
   std::string out;
   EXPECT_TRUE(oracle::Run(argv, &out)) << out;
   return out;
}

std::string
Stream(const std::string &file, const char *select, const char *entries)
{
   return Probe({"-select_streams", select, "-show_entries", std::string("stream=") + entries,
                 "-of", "csv=p=0", file});
}

// pts,flags of every video packet that carries data (readers skip the empty entries,
// which show as gaps in the times).
std::vector<std::string>
VideoPackets(const std::string &file)
{
   return Lines(Probe({"-select_streams", "v", "-show_entries", "packet=pts,flags", "-of",
                       "csv=p=0", file}));
}

TEST_F(MKSMovie, PresetsByExactNameAndSettingsOverrideOneField)
{
   struct Case {
      const char *quality;
      int32 usec, budget, key, rate;
      Bool stereo;
   } cases[] = {
      {"low", 200000, 13107, 800000000, 11025, FALSE},
      {"medium", 100000, 26214, 80000000, 22050, FALSE},
      {"high", 40000, 21845, 20000000, 44100, TRUE},
      {"HIGH", 40000, 21845, 20000000, 44100, TRUE},
      {"Low", 40000, 21845, 20000000, 44100, TRUE},
      {"", 40000, 21845, 20000000, 44100, TRUE},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.quality);
      MKSMovieParams p;
      memset(&p, 0x5A, sizeof p);
      MKSMovieMgr_GetParams(&p, c.quality);
      EXPECT_EQ('\0', p.fileName[0]);
      EXPECT_EQ(c.usec, p.usecPerFrame);
      EXPECT_EQ(c.budget, p.byteBudgetPerFrame);
      EXPECT_EQ(1, p.pixelThresholdWeight);
      EXPECT_EQ(0, p.byteThresholdWeight);
      EXPECT_EQ(c.key, p.keyFrameThreshold);
      EXPECT_TRUE(p.encodeEmptyFrames);
      EXPECT_FALSE(p.useZRC2);
      EXPECT_EQ(32, p.bppDepth);
      EXPECT_FALSE(p.recordSound);
      EXPECT_EQ(c.rate, p.sampleRate);
      EXPECT_EQ(c.stereo, p.stereo);
      EXPECT_TRUE(p.useADPCM);
   }
   MKSMovieParams base, changed;
   MKSMovieMgr_GetParams(&base, "low");
   ASSERT_TRUE(Preference_SetFromString("mks.movie.config.low.usecPerFrame=50000", TRUE));
   MKSMovieMgr_GetParams(&changed, "low");
   ASSERT_TRUE(Preference_SetFromString("mks.movie.config.low.usecPerFrame=200000", TRUE));
   EXPECT_EQ(50000, changed.usecPerFrame);
   changed.usecPerFrame = base.usecPerFrame;
   EXPECT_EQ(0, memcmp(&base, &changed, sizeof base));
}

TEST_F(MKSMovie, StreamsCarryCodecRateSizeAndKeyFrames)
{
   struct Case {
      const char *quality;
      Bool zrc2;
      const char *tag, *rate;
   } cases[] = {
      {"low", FALSE, "ZRnc", "5/1"},
      {"medium", FALSE, "ZRnc", "10/1"},
      {"high", FALSE, "ZRnc", "25/1"},
      {"high", TRUE, "ZRC2", "25/1"},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.quality) + " " + c.tag);
      MKSModeInfo m = harness::Mode(320, 200, 32);
      MKSHostOps_SetMode(&m);
      outputs::PaintStore(m, 1);
      std::string name = "m" + std::to_string(n++) + ".avi";
      MKSMovieParams p = Params(c.quality, name);
      p.useZRC2 = c.zrc2;
      ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
      EXPECT_TRUE(MKSHostOps_IsMovieRecording());
      MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
      ASSERT_NE(nullptr, b);
      Begin(b, p);                          // the first frame: a key frame
      Period(b, p);                         // nothing changed: empty
      MKSHostOps_UpdateRect(10, 10, 20, 20);
      MKSHostOps_FlushUpdates();
      Period(b, p);                         // incremental
      Period(b, p);                         // empty
      MKSModeInfo bigger = harness::Mode(400, 300, 32);
      MKSHostOps_SetMode(&bigger);
      outputs::PaintStore(bigger, 2);
      Period(b, p);                         // after the mode change: a key frame
      EXPECT_EQ(5, MovieBackend_FramesWritten(b));
      ASSERT_TRUE(MKSMovieMgr_Stop("#1"));
      EXPECT_FALSE(MKSMovieMgr_Stop("#1"));
      EXPECT_FALSE(MKSHostOps_IsMovieRecording());
      Finish();

      std::string file = dir.Path(name);
      EXPECT_EQ(std::string(c.tag) + ",400,300," + c.rate + "\n",
                Stream(file, "v", "codec_tag_string,width,height,r_frame_rate"));
      // Five periods: key frame, empty, incremental, empty, key frame after the mode.
      EXPECT_EQ("5\n", Stream(file, "v", "nb_frames"));
      EXPECT_EQ((std::vector<std::string>{"0,K_", "2,__", "4,K_"}), VideoPackets(file));
      // A ZRC2 key frame opens with its version word.
      std::string head = Probe({"-select_streams", "v", "-show_packets", "-show_data",
                                "-read_intervals", "%+#1", file});
      EXPECT_EQ(c.zrc2, head.find("00000000: 0000 0200") != std::string::npos) << head;
   }
}

TEST_F(MKSMovie, RecordingTableRefusesARunningIndexAndUnwritablePaths)
{
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   MKSMovieParams p = Params("high", "a.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *first = MKSMovieMgr_GetBackend("#1");
   MKSMovieParams q = Params("high", "b.avi");
   EXPECT_FALSE(MKSMovieMgr_Start("#1", &q));
   EXPECT_EQ(first, MKSMovieMgr_GetBackend("#1"));
   EXPECT_TRUE(MKSMovieMgr_IsRecording("#1"));
   Begin(first, p);
   Period(first, p);
   EXPECT_EQ(2, MovieBackend_FramesWritten(first));

   // A file in a missing directory fails the start itself and leaves no entry.
   MKSMovieParams bad = Params("high", "missing/c.avi");
   EXPECT_FALSE(MKSMovieMgr_Start("#2", &bad));
   EXPECT_FALSE(MKSMovieMgr_IsRecording("#2"));
   EXPECT_TRUE(MKSHostOps_IsMovieRecording());
   EXPECT_TRUE(MKSMovieMgr_Stop("#1"));
   EXPECT_FALSE(MKSHostOps_IsMovieRecording());
   Finish();
   EXPECT_EQ("2\n", Stream(dir.Path("a.avi"), "v", "nb_frames"));
}

TEST_F(MKSMovie, StallsWriteEmptyFramesUpToOneSecondPerTick)
{
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   MKSMovieParams p = Params("high", "s.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
   Begin(b, p);
   // Three periods late: two empty frames, then the tick's own.
   Period(b, p, 3);
   EXPECT_EQ(4, MovieBackend_FramesWritten(b));
   // Early ticks write nothing.
   gNow += (uint64)p.usecPerFrame / 4;
   MovieBackend_Tick(b);
   EXPECT_EQ(4, MovieBackend_FramesWritten(b));
   // A long stall (an hour): one second of empty frames, the rest skipped, and the
   // next period goes on normally.
   harness::ClearLines();
   gNow -= (uint64)p.usecPerFrame / 4;
   Period(b, p, 3600 * 25);
   EXPECT_EQ(4 + 25 + 1, MovieBackend_FramesWritten(b));
   EXPECT_TRUE(harness::Logged("frame periods late"));
   Period(b, p);
   EXPECT_EQ(4 + 25 + 2, MovieBackend_FramesWritten(b));
   EXPECT_TRUE(MKSMovieMgr_Stop("#1"));
}

std::vector<std::string> gEnded;
void
NoteEnded(const char *index)
{
   gEnded.push_back(index);
}

// While it lives, the file may not grow past `size` bytes: the next write past it fails
// (SIGXFSZ ignored, so the write returns an error instead of ending the check).
class FileSizeLimit {
public:
   explicit FileSizeLimit(off_t size)
   {
      getrlimit(RLIMIT_FSIZE, &old_);
      struct sigaction ign = {};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ign, &prev_);
      struct rlimit lim = old_;
      lim.rlim_cur = (rlim_t)size;
      setrlimit(RLIMIT_FSIZE, &lim);
   }
   ~FileSizeLimit()
   {
      setrlimit(RLIMIT_FSIZE, &old_);
      sigaction(SIGXFSZ, &prev_, nullptr);
   }

private:
   struct rlimit old_;
   struct sigaction prev_;
};

TEST_F(MKSMovie, AFailedWriteEndsTheRecordingAndDropsItsEntry)
{
   MKSModeInfo m = harness::Mode(256, 256, 32);
   MKSHostOps_SetMode(&m);
   gEnded.clear();
   MKSMovieMgr_SetEndedHook(NoteEnded);
   MKSMovieParams p = Params("high", "f.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
   Begin(b, p);
   off_t size = 0;
   {
      struct stat st;
      ASSERT_EQ(0, stat(p.fileName, &st));
      size = st.st_size;
   }
   // The file may not grow past what it has: the next frame's write fails.
   {
      FileSizeLimit limit(size + 64);
      outputs::PaintStore(m, 9);
      Period(b, p);
   }

   EXPECT_FALSE(MKSMovieMgr_IsRecording("#1"));
   EXPECT_FALSE(MKSHostOps_IsMovieRecording());
   EXPECT_EQ(std::vector<std::string>{"#1"}, gEnded);
   // A new recording may reuse the freed address; stopping the old index touches
   // nothing.
   harness::Pass(0);
   MKSMovieParams q = Params("high", "g.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#2", &q));
   EXPECT_FALSE(MKSMovieMgr_Stop("#1"));
   EXPECT_TRUE(MKSMovieMgr_IsRecording("#2"));
   EXPECT_TRUE(MKSMovieMgr_Stop("#2"));
}

// Frames of small changes reach the file within a second of recording, and a write
// that fails then still ends the recording.
TEST_F(MKSMovie, SmallFramesReachTheFileWithinASecondAndALateFailureEnds)
{
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   gEnded.clear();
   MKSMovieMgr_SetEndedHook(NoteEnded);
   MKSMovieParams p = Params("high", "small.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
   Begin(b, p);
   MKSHostOpsBackingStore st;
   MKSHostOps_GetServerInfo(&st);
   uint32 seed = 0;
   auto changeAndTick = [&] {
      seed++;
      for (uint32 y = 0; y < 4; y++) {
         memset(st.base + m.fbOffset + y * m.bytesPerLine, (int)(seed * 37), 16);
      }
      MKSHostOps_UpdateRect(0, 0, 4, 4);
      MKSHostOps_FlushUpdates();
      Period(b, p);
   };
   auto fileSize = [&] {
      struct stat fs;
      return stat(p.fileName, &fs) == 0 ? (off_t)fs.st_size : (off_t)-1;
   };
   off_t begun = fileSize();
   int periodsPerSecond = (int)(1000000 / p.usecPerFrame);
   for (int i = 0; i <= periodsPerSecond + 1; i++) {
      changeAndTick();
   }
   EXPECT_EQ(2 + periodsPerSecond + 1, MovieBackend_FramesWritten(b));
   EXPECT_GT(fileSize(), begun);

   {
      FileSizeLimit limit(fileSize() + 64);
      for (int i = 0; i < 3 * periodsPerSecond && MKSMovieMgr_IsRecording("#1"); i++) {
         changeAndTick();
      }
   }
   EXPECT_FALSE(MKSMovieMgr_IsRecording("#1"));
   EXPECT_EQ(std::vector<std::string>{"#1"}, gEnded);
}

}  // namespace

#include "vncHarness.h"

namespace {

// The video packets, fed in order to the remote console's own VNC decoder, rebuild the
// screen as it was last recorded.
TEST_F(MKSMovie, DecodingThePacketsRebuildsTheLastFrame)
{
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   outputs::PaintStore(m, 1);
   MKSMovieParams p = Params("high", "r.avi");
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
   Begin(b, p);
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   memset(s.base + m.fbOffset + 5 * m.bytesPerLine, 0x77, 40);
   MKSHostOps_UpdateRect(0, 5, 10, 6);
   MKSHostOps_FlushUpdates();
   Period(b, p);
   MKSModeInfo next = harness::Mode(80, 60, 32);
   MKSHostOps_SetMode(&next);
   outputs::PaintStore(next, 7);
   Period(b, p);
   MKSHostOps_FillRect(FALSE, next.fbOffset, next.bytesPerLine, 0x00123456, 3, 3, 4, 20, 9);
   MKSHostOps_CopyRect(FALSE, next.fbOffset, next.bytesPerLine, 0, 0, 3, next.fbOffset,
                       next.bytesPerLine, 40, 30, 16, 16);
   MKSHostOps_FlushUpdates();
   Period(b, p);
   ASSERT_TRUE(MKSMovieMgr_Stop("#1"));
   Finish();

   std::string stream;
   ASSERT_TRUE(oracle::Run({"ffmpeg", "-v", "error", "-i", p.fileName, "-map", "0:v", "-c",
                            "copy", "-f", "data", "-"},
                           &stream));
   ASSERT_FALSE(stream.empty());
   Client client(VNC_DECODE_START_MESSAGE);
   client.Feed(stream);
   ASSERT_EQ(VNC_SUCCESS, client.error);
   ASSERT_EQ(80u, client.mode.width);
   ASSERT_EQ(60u, client.mode.height);
   MKSHostOps_GetServerInfo(&s);
   for (uint32 y = 0; y < 60; y++) {
      ASSERT_EQ(0, memcmp(s.base + next.fbOffset + y * next.bytesPerLine,
                          client.fb.data() + y * client.mode.bytesPerLine, 80 * 4))
         << "row " << y;
   }
}

}  // namespace

namespace {

TEST_F(MKSMovie, RecordedDepthFollowsBppDepth)
{
   struct Case {
      int32 bppDepth;
      uint32 depth, bpp;
   } cases[] = {
      {32, 24, 32}, {24, 24, 32}, {16, 15, 16}, {15, 15, 16}, {8, 8, 8}, {6, 6, 8},
      {3, 3, 8}, {0, 15, 16},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.bppDepth);
      MKSMovieParams p = Params("high", "d" + std::to_string(c.bppDepth) + ".avi");
      p.bppDepth = c.bppDepth;
      MKSHostOpsBackend *b = MovieBackendConstruct(&p);
      ASSERT_NE(nullptr, b);
      EXPECT_EQ(c.depth, b->u.leaf.depth);
      EXPECT_EQ(c.bpp, b->u.leaf.bpp);
      EXPECT_EQ(MKSHOSTOPS_DRAWS_CURSOR | MKSHOSTOPS_COLORMAP_OK, b->u.leaf.flags);
      b->destroy(b);
      free(b);
   }
   // A 16-bit recording of a 32-bit guest goes through a convert filter and still
   // writes its frames.
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   outputs::PaintStore(m, 2);
   MKSMovieParams p = Params("high", "sixteen.avi");
   p.bppDepth = 16;
   ASSERT_TRUE(MKSMovieMgr_Start("#1", &p));
   MKSHostOpsBackend *b = MKSMovieMgr_GetBackend("#1");
   Begin(b, p);
   outputs::PaintStore(m, 3);
   Period(b, p);
   ASSERT_TRUE(MKSMovieMgr_Stop("#1"));
   Finish();
   EXPECT_TRUE(harness::Logged("encoding mode change: (64x48x15depth,16bpp,128bytes/line)"));
   // The whole screen changed: both frames are key frames.
   EXPECT_EQ((std::vector<std::string>{"0,K_", "1,K_"}), VideoPackets(p.fileName));
}

}  // namespace
