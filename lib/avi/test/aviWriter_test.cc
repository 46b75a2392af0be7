// The AVI writer against outside readers: ffprobe and ffmpeg read our recordings,
// mediainfo names their format, and a python RIFF walker checks the fixed layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aviWriter.h"
#include "oracle.h"

namespace {

// Records movies through SinkWrite into a temporary file, then examines what was stored.
// AVIWriterTest gives each test its own directory, path and FileSink; Read and Read32 fetch bytes
// through the sink's descriptor, while Walk and Probe run outside programs on the path.
// AVIWriter_Close rewrites the headers and indexes, so the tests close the writer before they read
// anything back. The sink can also refuse calls after a set number, for the failure test, or leave
// zeros as holes, for the large file.
struct FileSink {
   int fd = -1;
   long failAfter = -1;   // calls that succeed before every call fails
   long calls = 0;
   bool skipZeros = false; // leave all-zero data as a hole: a sparse file
};

Bool
SinkWrite(void *clientData, uint64 offset, const void *data, size_t length)
{
   FileSink *s = static_cast<FileSink *>(clientData);
   // The count moves only while a limit is set. With failAfter 2, the calls that find the count at
   // 0 and 1 pass and the third is refused.
   if (s->failAfter >= 0 && s->calls++ >= s->failAfter) {
      return FALSE;
   }
   if (s->skipZeros && length >= 4096) {
      const uint8 *p = static_cast<const uint8 *>(data);
      // Comparing the buffer with itself one byte further on shows that each byte equals the next,
      // so a zero first byte means all are zero.
      bool zero = p[0] == 0 && memcmp(p, p + 1, length - 1) == 0;
      if (zero) {
         struct stat st;
         fstat(s->fd, &st);
         // Only data reaching past the end of the file can become a hole. Zeros written inside the
         // file must replace what is there, so they go on to pwrite.
         if ((uint64)st.st_size < offset + length) {
            return ftruncate(s->fd, offset + length) == 0;
         }
      }
   }
   return pwrite(s->fd, data, length, offset) == (ssize_t)length;
}

class AVIWriterTest : public ::testing::Test {
protected:
   void SetUp() override {
      char dir[] = "/tmp/aviWriterXXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      dir_ = dir;
      path_ = dir_ + "/movie.avi";
      sink_.fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(sink_.fd, 0);
   }
   void TearDown() override {
      if (sink_.fd >= 0) close(sink_.fd);
      // With AVI_KEEP set the movie stays, and rmdir then fails on the non-empty directory, which
      // stays too.
      if (!getenv("AVI_KEEP")) unlink(path_.c_str());
      rmdir(dir_.c_str());
   }

   // One line of the walker's output. The offset is that of the chunk's header, the size leaves
   // out the 8 header bytes, depth 0 is a whole RIFF segment, and for RIFF and LIST the kind is
   // the type that follows the size.
   struct Chunk { uint64 offset; int depth; std::string id; uint32 size; std::string kind; };
   std::vector<Chunk> Walk() {
      std::string out;
      EXPECT_TRUE(oracle::Run({"python3", ZV_TEST_DIR "/test/riffwalk.py", path_}, &out));
      std::vector<Chunk> v;
      // Extraction splits at white space, so each line must carry all five fields, and the type
      // "AVI " arrives without its blank.
      std::istringstream in(out);
      Chunk c;
      while (in >> c.offset >> c.depth >> c.id >> c.size >> c.kind) v.push_back(c);
      return v;
   }
   std::string Read(uint64 off, size_t len) {
      std::string s(len, '\0');
      EXPECT_EQ(pread(sink_.fd, &s[0], len, off), (ssize_t)len);
      return s;
   }
   uint32 Read32(uint64 off) {
      std::string s = Read(off, 4);
      // Each char becomes unsigned first, or a value above 0x7F would spread its sign over the
      // higher bits. The top byte is widened to uint32 so that the shift cannot run into the sign
      // bit of an int.
      return (uint8)s[0] | (uint8)s[1] << 8 | (uint8)s[2] << 16 | (uint32)(uint8)s[3] << 24;
   }
   std::string Probe(const std::vector<std::string> &extra) {
      std::vector<std::string> argv = {"ffprobe", "-v", "error"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.push_back(path_);
      std::string out;
      EXPECT_TRUE(oracle::Run(argv, &out)) << out;
      return out;
   }

   std::string dir_, path_;
   FileSink sink_;
};

// The first character lands in the lowest byte, the order in which the code is stored in the file:
// "ZRLE" gives 0x454C525A.
uint32
FourCC(const char *s)
{
   return (uint8)s[0] | (uint8)s[1] << 8 | (uint8)s[2] << 16 | (uint32)(uint8)s[3] << 24;
}

TEST_F(AVIWriterTest, VideoOnlyLayout)
{
   AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink_, 24, FourCC("ZRLE"), 40000);
   ASSERT_NE(w, nullptr);
   std::string a(1001, 'a'), b(1000, 'b');
   ASSERT_TRUE(AVIWriter_WriteVideo(w, a.data(), a.size(), TRUE));
   ASSERT_TRUE(AVIWriter_WriteVideo(w, b.data(), b.size(), FALSE));
   ASSERT_TRUE(AVIWriter_UpdateFrameSize(w, 200, 100));
   ASSERT_TRUE(AVIWriter_Close(w));

   std::vector<Chunk> c = Walk();
   // Keeps the first chunk of each name. Lists go by their type, since their id is only LIST or
   // RIFF. The pointers lead into c, which must not change while they are used.
   std::map<std::string, const Chunk *> first;
   for (auto &x : c) {
      std::string key = x.id == "LIST" || x.id == "RIFF" ? x.kind : x.id;
      if (!first.count(key)) first[key] = &x;
   }
   ASSERT_TRUE(first.count("movi"));
   // The list header takes 12 bytes, so the first chunk's header is at 18444 and its data at
   // 18452.
   EXPECT_EQ(first["movi"]->offset, 18432u);
   // The hdrl list starts at 12, right after the RIFF header, and ends at 12 + 8 + 17564 = 17584,
   // where the JUNK chunk begins and fills the space up to movi.
   EXPECT_EQ(first["hdrl"]->size, 17564u);
   ASSERT_TRUE(first.count("00dc"));
   EXPECT_EQ(first["00dc"]->offset, 18444u);
   EXPECT_EQ(first["00dc"]->size, 1001u);
   // The first index chunk follows the first chunk's data and its pad byte.
   ASSERT_TRUE(first.count("ix00"));
   EXPECT_EQ(first["ix00"]->offset, 18444u + 8 + 1001 + 1);
   EXPECT_EQ(Read(18444 + 8 + 1001, 1), std::string(1, '\0'));
   // With its 8 header bytes the index chunk takes 16384. Its 24 bytes of fields leave 16352, room
   // for 2044 entries of 8 bytes.
   EXPECT_EQ(first["ix00"]->size, 16376u);
   EXPECT_EQ(first["JUNK"]->offset, 17584u);
   EXPECT_EQ(Read(17584 + 8, 6), "Zorvik");

   uint64 ix = first["ix00"]->offset;
   EXPECT_EQ(Read32(ix + 12), 2u);                    // entries in use
   uint64 base = Read32(ix + 20) | (uint64)Read32(ix + 24) << 32;
   EXPECT_EQ(base, 18444u + 8);
   EXPECT_EQ(Read32(ix + 32), 0u);                    // first entry at the base
   EXPECT_EQ(Read32(ix + 36), 1001u);                 // key frame, odd size kept
   // 0x3E8 is the size, 1000; bit 31 is the flag added to it, so sizes have 31 bits.
   EXPECT_EQ(Read32(ix + 44), 0x800003E8u);           // not a key frame
   // Main header: two frames; 200 x 100 leaves 320 x 240.
   EXPECT_EQ(Read32(32 + 16), 2u);
   EXPECT_EQ(Read32(32 + 32), 320u);
   EXPECT_EQ(Read32(32 + 36), 240u);
   // The count follows 12 bytes of list header and 8 of chunk header.
   EXPECT_EQ(Read32(17316 + 20), 2u);                 // odml total frames
}

TEST_F(AVIWriterTest, FrameSizeRaisesEveryPlace)
{
   AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink_, 32, FourCC("ZRLE"), 40000);
   ASSERT_NE(w, nullptr);
   AVIWriter_UpdateFrameSize(w, 1024, 768);
   ASSERT_TRUE(AVIWriter_WriteEmptyFrame(w));
   ASSERT_TRUE(AVIWriter_Close(w));
   // The size is held in three places: the main header, whose data starts at 32, the stream header
   // at 108 and the bitmap header at 172.
   EXPECT_EQ(Read32(32 + 32), 1024u);
   EXPECT_EQ(Read32(32 + 36), 768u);
   EXPECT_EQ(Read32(108 + 52), 1024u | 768u << 16);    // frame rectangle right, bottom
   EXPECT_EQ(Read32(172 + 4), 1024u);
   EXPECT_EQ(Read32(172 + 8), 768u);
}

TEST_F(AVIWriterTest, RawFramesReadBackByFfmpeg)
{
   // BI_RGB frames of 320 x 240 at 24 bits: ffmpeg decodes them as they were given.
   AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink_, 24, 0, 40000);
   ASSERT_NE(w, nullptr);
   // The writer is never told a size, so the headers keep 320 x 240. A row is 960 bytes, a
   // multiple of 4, so it needs no padding.
   const size_t frameSize = 320 * 240 * 3;
   std::vector<std::string> frames;
   for (int f = 0; f < 5; f++) {
      std::string fr(frameSize, '\0');
      for (size_t i = 0; i < frameSize; i++) fr[i] = (char)(i * 7 + f * 31);
      frames.push_back(fr);
      ASSERT_TRUE(AVIWriter_WriteVideo(w, fr.data(), fr.size(), TRUE));
   }
   ASSERT_TRUE(AVIWriter_Close(w));
   std::string out;
   // BI_RGB rows are stored bottom row first and ffmpeg puts out the top row first; vflip restores
   // the stored order for the comparison.
   ASSERT_TRUE(oracle::Run({"ffmpeg", "-v", "error", "-i", path_, "-f", "rawvideo",
                            "-pix_fmt", "bgr24", "-vf", "vflip", "-"}, &out));
   ASSERT_EQ(out.size(), frames.size() * frameSize);
   for (size_t f = 0; f < frames.size(); f++) {
      EXPECT_TRUE(out.compare(f * frameSize, frameSize, frames[f]) == 0) << "frame " << f;
   }
}

TEST_F(AVIWriterTest, AdpcmRecordingReadByFfprobeAndMediainfo)
{
   // An ADPCM block holds 2041 samples, and 2041 / 44100 s is about 46281 us, so one block lasts
   // as long as one frame.
   AVIWriter *w = AVIWriter_Open(SinkWrite, &sink_, 24, FourCC("ZRLE"), 46281, 44100, TRUE,
                                 TRUE);
   ASSERT_NE(w, nullptr);
   std::string video(300, 'v'), audio(2048, 'a');
   for (int f = 0; f < 2100; f++) {
      video[0] = (char)f;
      ASSERT_TRUE(AVIWriter_WriteFrame(w, video.data(), video.size(), f % 50 == 0,
                                       audio.data(), audio.size(), 1, TRUE)) << f;
   }
   ASSERT_TRUE(AVIWriter_Close(w));

   std::string packets = Probe({"-count_packets", "-show_entries",
                                "stream=codec_type,nb_read_packets",
                                "-of", "csv=p=0"});
   EXPECT_NE(packets.find("video,2100"), std::string::npos) << packets;
   EXPECT_NE(packets.find("audio,2100"), std::string::npos) << packets;

   // The 2045th chunk of each stream opened a second index chunk and super-index entry;
   // the first entry's duration is the frames written before it.
   EXPECT_EQ(Read32(220 + 4), 2u);
   // Super-index entries are 16 bytes each after 24 bytes of fields, with the duration at byte 12
   // of the entry. The second one covers the remaining 56 frames.
   EXPECT_EQ(Read32(220 + 24 + 12), 2044u);
   EXPECT_EQ(Read32(220 + 24 + 16 + 12), 2100u - 2044u);
   EXPECT_EQ(Read32(17400 + 8), 44251u);             // average bytes per second
   EXPECT_EQ(Read32(17400 + 12) & 0xFFFF, 2048u);    // block align
   std::vector<Chunk> c = Walk();
   for (auto &x : c) {
      if (x.kind == "movi") { EXPECT_EQ(x.offset, 34816u); break; }
   }

   std::string info;
   ASSERT_TRUE(oracle::Run({"mediainfo", "--Full", path_}, &info));
   EXPECT_NE(info.find("ADPCM (Intel)"), std::string::npos) << info;  // IMA ADPCM
   EXPECT_NE(info.find("Frame count                              : 2100"), std::string::npos)
      << info;
}

TEST_F(AVIWriterTest, MonoAdpcmAndPcmHeaders)
{
   // The ADPCM averages are 44100 * 1024 / 2041 = 22125 and 44100 * 2048 / 2041 = 44251, both cut
   // to whole bytes. The hdrl list is 2 bytes shorter for PCM, yet movi must stay at 34816.
   struct { bool stereo, adpcm; uint32 align, avg, hdrl; uint64 movi; } rows[] = {
      {false, true, 1024, 22125, 34772, 34816},
      {true, true, 2048, 44251, 34772, 34816},
      {false, false, 2, 88200, 34770, 34816},
      {true, false, 4, 176400, 34770, 34816},
   };
   for (auto &r : rows) {
      // The four recordings share one file, so it is emptied first; otherwise bytes of the
      // previous row could satisfy the checks.
      ASSERT_EQ(ftruncate(sink_.fd, 0), 0);
      AVIWriter *w = AVIWriter_Open(SinkWrite, &sink_, 24, FourCC("ZRLE"), 40000, 44100,
                                    r.stereo, r.adpcm);
      ASSERT_NE(w, nullptr);
      std::string audio(r.align, 'a');
      ASSERT_TRUE(AVIWriter_WriteAudio(w, audio.data(), audio.size(), 1, FALSE));
      ASSERT_TRUE(AVIWriter_Close(w));
      // The hdrl size sits at 16, after the 12-byte RIFF header and the LIST id.
      EXPECT_EQ(Read32(16), r.hdrl);
      EXPECT_EQ(Read32(17400 + 8), r.avg);
      EXPECT_EQ(Read32(17400 + 12) & 0xFFFF, r.align);
      EXPECT_EQ(Read(r.movi + 8, 4), "movi");
      EXPECT_EQ(Read32(32 + 16), 1u);  // the audio write also made a video frame
      std::string s = Probe({"-show_entries", "stream=codec_name", "-of", "csv=p=0"});
      EXPECT_NE(s.find(r.adpcm ? "adpcm_ima_wav" : "pcm_s16le"), std::string::npos) << s;
   }
}

TEST_F(AVIWriterTest, PastOneGibibyteStartsAnExtensionSegment)
{
   sink_.skipZeros = true;
   AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink_, 24, FourCC("ZRLE"), 40000);
   ASSERT_NE(w, nullptr);
   std::string frame(1 << 20, '\0');
   // 1100 frames of 1 MiB pass the 1024 MiB that a segment may hold, but stay well below two
   // segments. Being all zero, they become holes and take little disk space.
   const int frames = 1100;
   for (int f = 0; f < frames; f++) {
      ASSERT_TRUE(AVIWriter_WriteVideo(w, frame.data(), frame.size(), TRUE)) << f;
   }
   ASSERT_TRUE(AVIWriter_Close(w));
   std::vector<Chunk> c = Walk();
   int segments = 0;
   for (auto &x : c) {
      if (x.depth == 0) {
         segments++;
         EXPECT_LE(x.size, 1073741824u) << "segment at " << x.offset;
         EXPECT_EQ(x.kind, segments == 1 ? "AVI" : "AVIX");  // the walker prints "AVI "
      }
   }
   EXPECT_EQ(segments, 2);
   std::string packets = Probe({"-count_packets", "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0"});
   EXPECT_EQ(packets, std::to_string(frames) + "\n");
   EXPECT_EQ(Read32(17316 + 20), (uint32)frames);  // odml frames span the segments
   std::string info;
   ASSERT_TRUE(oracle::Run({"mediainfo", path_}, &info));
   EXPECT_NE(info.find("OpenDML"), std::string::npos) << info;
}

TEST_F(AVIWriterTest, FailedWritesAreReported)
{
   // The comma expression sets the limit and then yields the same sink, so the third write made
   // while opening is refused.
   EXPECT_EQ(AVIWriter_OpenVideoOnly(SinkWrite, &(sink_.failAfter = 2, sink_), 24, 0, 40000),
             nullptr);
   sink_.failAfter = -1;
   sink_.calls = 0;
   AVIWriter *w = AVIWriter_OpenVideoOnly(SinkWrite, &sink_, 24, 0, 40000);
   ASSERT_NE(w, nullptr);
   std::string frame(100, 'x');
   ASSERT_TRUE(AVIWriter_WriteVideo(w, frame.data(), frame.size(), TRUE));
   off_t sizeBefore = lseek(sink_.fd, 0, SEEK_END);
   // Refuses every call from here on. The count restarts at 0, so the 1 expected below is the
   // failed video write alone and shows that the close never called the sink.
   sink_.failAfter = 0;
   sink_.calls = 0;
   EXPECT_FALSE(AVIWriter_WriteVideo(w, frame.data(), frame.size(), TRUE));
   // The close after a failed write stores nothing and says it failed.
   EXPECT_FALSE(AVIWriter_Close(w));
   EXPECT_EQ(sink_.calls, 1);  // only the refused chunk header
   EXPECT_EQ(lseek(sink_.fd, 0, SEEK_END), sizeBefore);
}

} // namespace
