// The featured appliance through the real fetch: a loopback web site serves the INI file
// and picture, the manager downloads them into a private "~/.zorvik" on a real GLib main
// loop, and the files, the record, the log and the change signals are read back.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "brisalMgr.h"
#include "cuiHttpDownload.h"
#include "featuredWeb.h"
#include "logCapture.h"
#include "pollGtk.h"
#include "preference.h"

namespace {

using featuredtest::Exists;
using featuredtest::ReadFile;
using featuredtest::WriteFile;
using lumet::common::BrisalMgr;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x5a');
const std::string kGoodIni = "name = \"Old One\"\ndescription = old\n"
                             "downloadUrl = http://example.invalid/old\n";

class Featured : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (!web.Start()) {
         GTEST_SKIP() << "the loopback web site did not start (no /usr/bin/python3?)";
      }
      setenv("HOME", web.home.c_str(), 1);
      Poll_InitGtk();
      Preference_Init();
      ini = web.folder + "/featuredvm.ini";
      png = web.folder + "/featuredvm.png";
      bmp = web.folder + "/featuredvm.bmp";
   }

   // Runs the loop until pred holds (bounded: 20 s).
   template <typename P> bool RunUntil(P pred)
   {
      gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
      while (!pred() && g_get_monotonic_time() < end) {
         g_main_context_iteration(nullptr, FALSE);
         if (!pred()) {
            g_usleep(1000);
         }
      }
      return pred();
   }

   // One fetch that is expected to end in contentChanged; the count of emissions.
   int FetchExpectingSignal(BrisalMgr &mgr)
   {
      int signals = 0;
      mgr.contentChanged.connect([&signals]() { signals++; });
      mgr.BeginFetchContent();
      EXPECT_TRUE(RunUntil([&]() { return signals > 0; }));
      Settle();
      return signals;
   }

   // One fetch expected to end silently: a later download from the same (one-at-a-time)
   // server has finished when the first one has been answered in full.
   int FetchExpectingSilence(BrisalMgr &mgr)
   {
      int signals = 0;
      mgr.contentChanged.connect([&signals]() { signals++; });
      mgr.BeginFetchContent();
      Settle();
      return signals;
   }

   void Settle()
   {
      web.Serve("sentinel", "x");
      bool done = false;
      cui::http::Download(web.Url("sentinel"), web.root + "/sentinel.out", 16,
                          [&done](bool, const cui::Error &) { done = true; },
                          [&done]() { done = true; });
      EXPECT_TRUE(RunUntil([&]() { return done; }));
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }

   featuredtest::Web web;
   std::string ini, png, bmp;
};

TEST_F(Featured, NoFileAtStartHasNoContent)
{
   BrisalMgr mgr;
   EXPECT_FALSE(mgr.GetHasContent());
   EXPECT_EQ(mgr.GetFeaturedVM(), nullptr);
}

TEST_F(Featured, ServedFileAndPictureArriveAsServed)
{
   std::string served = "\xEF\xBB\xBFname = \"Tiny Linux\"\nversion = 1.2\n"
                        "description = \"a & b < c > d\"\ndownloadUrl = " +
                        web.Url("get") + "\nimageUrl = " + web.Url("tiny.PNG") + "\n";
   web.Serve("info-290", served);
   web.Serve("tiny.PNG", kPng);
   WriteFile(bmp, "old bmp");
   BrisalMgr mgr;
   EXPECT_EQ(FetchExpectingSignal(mgr), 1);
   ASSERT_TRUE(mgr.GetHasContent());
   EXPECT_EQ(ReadFile(ini), served);
   EXPECT_EQ(ReadFile(png), kPng);
   EXPECT_FALSE(Exists(bmp));
   const BrisalMgr::FeaturedVM *vm = mgr.GetFeaturedVM();
   EXPECT_EQ(vm->name, "Tiny Linux");
   EXPECT_EQ(vm->version, "1.2");
   EXPECT_EQ(vm->author, "");
   EXPECT_EQ(vm->description, "a & b < c > d");
   EXPECT_EQ(vm->imagePath, png);
   EXPECT_NE(web.Requests().find("/info?id=290\n/tiny.PNG\n"), std::string::npos)
      << web.Requests();
}

TEST_F(Featured, FirstFetchMakesTheProductFolder)
{
   web.Serve("info-290", kGoodIni);
   g_unlink((web.folder + "/config").c_str());
   g_rmdir(web.folder.c_str());
   BrisalMgr mgr;
   // The web host was read at start-up; the folder goes with the config.
   EXPECT_EQ(FetchExpectingSignal(mgr), 1);
   EXPECT_EQ(ReadFile(ini), kGoodIni);
}

TEST_F(Featured, ChunkedRepliesAreJoined)
{
   std::string served = "name = Chunky\ndescription = d\ndownloadUrl = " + web.Url("get") +
                        "\nimageUrl = " + web.Url("pic.bmp") + "\n";
   web.Serve("info-290", served);
   web.Mark("info-290", "chunked");
   web.Serve("pic.bmp", kPng);
   web.Mark("pic.bmp", "chunked");
   BrisalMgr mgr;
   EXPECT_EQ(FetchExpectingSignal(mgr), 1);
   EXPECT_EQ(ReadFile(ini), served);
   EXPECT_EQ(ReadFile(bmp), kPng);
}

// Served files whose parse decides: accepted or not, the log line, whether a picture is
// asked for; every one of them ends in exactly one signal.
TEST_F(Featured, ServedFilesTable)
{
   struct Case {
      const char *what;
      std::string ini;
      bool accepted;
      const char *logLine;
      bool pictureAsked;
   };
   std::string dl = "downloadUrl = http://example.invalid/a\n";
   const Case cases[] = {
      {"other capitals", "NAME = x\nDESCRIPTION = d\ndownloadurl = http://e.invalid/\n", true,
       nullptr, false},
      {"no description", "name = x\n" + dl, false,
       "missing mandatory key \"description\".  Skipping.", false},
      {"no name, no downloadUrl", "description = d\n", false,
       "missing mandatory key \"name\".  Skipping.", false},
      {"name twice", "name = a\nname = b\ndescription = d\n" + dl, false,
       "Dictionary_Load failed for file \"", false},
      // The core dictionary refuses the whole file over a line it cannot read.
      {"unquoted two words", "name = two words\ndescription = d\n" + dl, false,
       "Dictionary_Load failed for file \"", false},
      {"quoted blanks and hash", "name = \"two # words\"\ndescription = d\n" + dl, true,
       nullptr, false},
      {"jpg picture", "name = x\ndescription = d\n" + dl + "imageUrl = " +
                         web.Url("p.jpg") + "\n", true, nullptr, false},
      {"png alone", "name = x\ndescription = d\n" + dl + "imageUrl = .png\n", true, nullptr,
       false},
      {"picture not on the web", "name = x\ndescription = d\n" + dl +
                                    "imageUrl = file:///etc/hostname.png\n", true,
       "not http(s)", false},
      {"picture missing on the server", "name = x\ndescription = d\n" + dl + "imageUrl = " +
                                           web.Url("gone.png") + "\n", true, nullptr, true},
      {"no imageUrl", "name = x\ndescription = d\n" + dl, true, nullptr, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(ini, kGoodIni);
      WriteFile(png, "old png");
      WriteFile(bmp, "old bmp");
      WriteFile(web.log, "");
      web.Serve("info-290", c.ini);
      LogCapture logs;
      BrisalMgr mgr;
      ASSERT_TRUE(mgr.GetHasContent());
      EXPECT_EQ(FetchExpectingSignal(mgr), 1);
      EXPECT_EQ(mgr.GetHasContent(), c.accepted);
      EXPECT_EQ(mgr.GetFeaturedVM() != nullptr, c.accepted);
      if (c.logLine != nullptr) {
         EXPECT_EQ(logs.Count(c.logLine), 1) << logs.text();
      }
      EXPECT_EQ(logs.Count("missing mandatory key") + logs.Count("Dictionary_Load failed"),
                c.accepted ? 0 : 1) << logs.text();
      // Old pictures go only when the new file was accepted.
      EXPECT_EQ(Exists(png), !c.accepted);
      EXPECT_EQ(Exists(bmp), !c.accepted);
      std::string req = web.Requests();
      EXPECT_EQ(req.find("/info?id=290\n"), 0u) << req;
      bool picture = req.find("/info?id=290\n/") != std::string::npos &&
                     req.find("/info?id=290\n/sentinel") == std::string::npos;
      EXPECT_EQ(picture, c.pictureAsked) << req;
   }
}

// A download that fails leaves everything as it was: the old file byte for byte, the
// content parsed at construction, no signal, no temporary file left behind.
TEST_F(Featured, FailedDownloadsChangeNothing)
{
   struct Case {
      const char *what;
      const char *mark;
      std::string body;
   };
   const Case cases[] = {
      {"404", "status", "name = new\ndescription = d\ndownloadUrl = http://e.invalid/\n"},
      {"cut body", "cut", "name = new\ndescription = d\ndownloadUrl = http://e.invalid/\n"},
      {"larger than 64 KiB", nullptr,
       "name = new\ndescription = d\ndownloadUrl = http://e.invalid/\n# " +
          std::string(BrisalMgr::kMaxIniBytes, 'x') + "\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WriteFile(ini, kGoodIni);
      WriteFile(png, "old png");
      web.Serve("info-290", c.body);
      g_unlink((web.web + "/info-290.status").c_str());
      g_unlink((web.web + "/info-290.cut").c_str());
      if (c.mark != nullptr) {
         web.Mark("info-290", c.mark, std::string(c.mark) == "status" ? "404" : "1");
      }
      BrisalMgr mgr;
      EXPECT_EQ(FetchExpectingSilence(mgr), 0);
      EXPECT_EQ(ReadFile(ini), kGoodIni);
      EXPECT_EQ(ReadFile(png), "old png");
      ASSERT_TRUE(mgr.GetHasContent());
      EXPECT_EQ(mgr.GetFeaturedVM()->name, "Old One");
      GDir *dir = g_dir_open(web.folder.c_str(), 0, nullptr);
      int entries = 0;
      while (g_dir_read_name(dir) != nullptr) {
         entries++;
      }
      g_dir_close(dir);
      EXPECT_EQ(entries, 3) << "config, featuredvm.ini, featuredvm.png only";
   }
}

TEST_F(Featured, ManagerGoneBeforeTheReplyIsNoFault)
{
   web.Serve("info-290", kGoodIni);
   {
      BrisalMgr mgr;
      mgr.BeginFetchContent();
   }
   Settle();
   EXPECT_EQ(ReadFile(ini), kGoodIni);
}

} // namespace
