// zorvik-remotemks end to end under mks-parent: the stand-in VM's screen in the UI's X
// window on a private Xvfb, judged by outside tools (ImageMagick's import and compare,
// ffprobe, pngcheck) against the picture the VM served last.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>
#include "oracle.h"

namespace {

class RemoteConsoleX : public testing::Test {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/xconsoleXXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir_ = tmpl;
   }
   void TearDown() override
   {
      if (!dir_.empty() && system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
         ADD_FAILURE() << "could not remove " << dir_;
      }
   }
   // mks-parent's X road with these options; its exit status, its output in out_.
   int Run(const std::string &options)
   {
      std::string cmd = std::string("timeout 150 ") + MKS_PARENT + " " + REMOTEMKS + " " +
                        KYRN_STANDIN + " " + dir_ + " xconsole " + options + " 2>&1";
      out_ = oracle::Shell(cmd + "; echo \"exit $?\"");
      size_t at = out_.rfind("exit ");
      return at == std::string::npos ? -1 : atoi(out_.c_str() + at + 5);
   }
   std::string AE(const std::string &a, const std::string &b)
   {
      return oracle::Shell("compare -metric AE " + dir_ + "/" + a + " " + dir_ + "/" + b +
                     " null: 2>&1");
   }
   std::string dir_, out_;
};

struct Variant {
   const char *name;
   const char *options;
};

class RemoteConsoleXShows : public RemoteConsoleX,
                            public testing::WithParamInterface<Variant> {};

// The console's window shows the VM's last picture pixel for pixel, at the server's
// depth (through the VM's palette when colour-mapped), through shared memory or plain
// puts, locally or over TCP; the tree says where it is; the console ends on its own when
// the VM closes.
TEST_P(RemoteConsoleXShows, TheVMsPictureInTheWindow)
{
   ASSERT_EQ(0, Run(GetParam().options)) << out_;
   EXPECT_EQ("0", AE("expected.ppm", "window.png")) << out_;
   EXPECT_NE(std::string::npos, out_.find("present = 1"));
   EXPECT_NE(std::string::npos, out_.find("virtualScreen/width = 320"));
   EXPECT_NE(std::string::npos, out_.find("windowSize/height = 200"));
   EXPECT_NE(std::string::npos, out_.find("cleared (yes)")) << out_;
}

INSTANTIATE_TEST_SUITE_P(
   RemoteConsoleX, RemoteConsoleXShows,
   testing::Values(Variant{"depth24", ""}, Variant{"depth16", "--depth 16"},
                   // A colour-mapped guest on the server's 8-bit PseudoColor visual.
                   Variant{"depth8", "--depth 8"},
                   Variant{"noSHM", "--set mks.noSHM=TRUE"},
                   Variant{"serverNoSHM", "--xvfb -extension --xvfb MIT-SHM"},
                   Variant{"tcp", "--tcp"},
                   // A second UI window: the console's child and its entry move there.
                   Variant{"newView", "--move"},
                   // The VM's screen in a shared segment: updates name no pixels; and
                   // keys typed into the grabbed console reach the VM over VNC.
                   Variant{"vmSharedSegmentAndKeys", "--shm --keys"}),
   [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// Over the typed message protocol the console shows the VM's painting (raw, run-length,
// hextile, fill and copy) pixel for pixel, and keys typed while it holds the grab reach
// the VM as scan codes, down and up, in order.
TEST_F(RemoteConsoleX, TheTypedSessionShowsTheVMsPictureAndTakesItsKeys)
{
   ASSERT_EQ(0, Run("--typed --keys")) << out_;
   EXPECT_EQ("0", AE("expected.ppm", "window.png")) << out_;
   EXPECT_NE(std::string::npos, out_.find("virtualScreen/width = 320")) << out_;
   EXPECT_NE(std::string::npos,
             out_.find("the grabbed console: key 30 1|key 30 0|key 48 1|key 48 0"))
      << out_;
}

struct Recording {
   const char *quality;
   const char *rate;
};

class RemoteConsoleXRecords : public RemoteConsoleX,
                              public testing::WithParamInterface<Recording> {};

// beginRecording and endRecording through the UI's commands make a movie outside
// readers take: the console's codec, the quality's frame rate, the guest's width;
// getScreenshot's out/data is a PNG of the VM's picture.
TEST_P(RemoteConsoleXRecords, MovieAndScreenshotFromTheCommands)
{
   ASSERT_EQ(0, Run(std::string("--screenshot --record ") + GetParam().quality)) << out_;
   std::string streams =
      oracle::Shell("ffprobe -v error -show_streams -select_streams v " + dir_ + "/movie.avi");
   EXPECT_NE(std::string::npos, streams.find("codec_tag_string=ZRnc")) << streams;
   EXPECT_NE(std::string::npos, streams.find(std::string("r_frame_rate=") + GetParam().rate))
      << streams;
   EXPECT_NE(std::string::npos, streams.find("width=320")) << streams;
   std::string packets = oracle::Shell("ffprobe -v error -select_streams v -show_entries "
                                 "packet=flags -of csv=p=0 " + dir_ + "/movie.avi");
   EXPECT_EQ('K', packets.empty() ? ' ' : packets[0]) << packets;
   EXPECT_NE(std::string::npos, out_.find("its recordings entry: status recording"));
   EXPECT_NE(std::string::npos, out_.find("the recordings entry is <unset>"));
   EXPECT_EQ(0, WEXITSTATUS(system(("pngcheck -q " + dir_ + "/screenshot.png").c_str())));
   EXPECT_EQ("0", AE("vm.ppm", "screenshot.png"));
}

INSTANTIATE_TEST_SUITE_P(RemoteConsoleX, RemoteConsoleXRecords,
                         testing::Values(Recording{"low", "5/1"}, Recording{"medium", "10/1"},
                                         Recording{"high", "25/1"}),
                         [](const testing::TestParamInfo<Recording> &i) {
                            return std::string(i.param.quality);
                         });

}  // namespace
