// The UI classes' basic services as the GUI relies on them: weak pointers that clear
// themselves, localised texts from the core library's catalogs, cleaned error texts, the
// VM database's error codes behind a cui::Error, the option group's developer flag, and
// endings of long requests that arrive from the main loop only, hot keys in the console's
// key codes, and which configurations are streamed copies.
#include <gtest/gtest.h>

#include <glib.h>
#include <glibmm/init.h>
#include <glibmm/miscutils.h>
#include <glibmm/optioncontext.h>

#include <memory>

#include "cuiError.h"
#include "cuiSlots.h"
#include "cuiStreamMgr.h"
#include "cuiText.h"
#include "cuiWeakPtr.h"
#include "luiOptionGroup.h"
#include "luiUtils.h"
#include "msg.h"
#include "vmdb.h"

namespace {

struct Dialog : sigc::trackable {
   int answer = 42;
};

TEST(WeakPtr, ClearsItselfAndThrowsWhenEmpty)
{
   cui::WeakPtr<Dialog> w;
   try {
      (void)w->answer;
      FAIL() << "no exception";
   } catch (const cui::NullPointerError &e) {
      EXPECT_STREQ(e.what(), "Null pointer dereference");
   }
   auto d = std::make_unique<Dialog>();
   w = d.get();
   cui::WeakPtr<Dialog> copy = w;
   EXPECT_EQ(w->answer, 42);
   EXPECT_TRUE(copy);
   d.reset();
   EXPECT_FALSE(w);
   EXPECT_FALSE(copy);
   EXPECT_THROW((void)*copy, cui::Error);

   // A pointer that was moved to another object stops watching the first.
   auto a = std::make_unique<Dialog>(), b = std::make_unique<Dialog>();
   w = a.get();
   w = b.get();
   a.reset();
   EXPECT_EQ(w.Get(), b.get());
}

TEST(Texts, LocaliseFromTheCatalogAndFormatTheirArguments)
{
   ASSERT_TRUE(Msg_LoadMessageFile("de", ZV_SOURCE_DIR "/lib/user/test/catalogs/de.vmsg"));
   struct Case {
      utf::string got;
      const char *want;
   } cases[] = {
      { cui::GetLocalString(MSGID(test.plain) "No arguments"), "Keine Argumente" },
      { cui::GetLocalString(MSGID(test.absent) "Only English"), "Only English" },
      { cui::Format(MSGID(test.hello) "Hello %s, you have %d messages.\n", utf::string("Ann"), 3),
        "Hallo Ann, du hast 3 Nachrichten.\n" },
      { cui::Format(MSGID(test.order) "In %s: %d files\n", std::string("/tmp"), 7),
        "7 Dateien in /tmp" },
      // The translation takes other arguments: the English text serves.
      { cui::Format(MSGID(test.wrongType) "%s files", "x"), "x files" },
      { cui::Format("plain %s %d", utf::string("text"), -1), "plain text -1" },
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.got, c.want);
   }
   Msg_Exit();
}

TEST(Texts, SanitizeMessage)
{
   struct Case {
      const char *in;
      bool oneLine;
      const char *want;
   } cases[] = {
      { "@&!*@*@(msg.a.b)Cannot open: @&!*@*@(msg.c)disk locked\n", true,
        "Cannot open: disk locked" },
      { "line one\r\nline two\n\n", true, "line one line two" },
      { "line one\nline two\n", false, "line one\nline two" },
      { "bell\a tab\there \x7f", true, "bell tab here" },
      // Markers that the removal of other bytes or markers puts together go too.
      { "@&\a\a!*@*@(msg.c)disk", true, "disk" },
      { "@&!*@@&!*@*@(msg.a)*@(msg.b)x", true, "x" },
      // A marker without its closing parenthesis is text, not a marker.
      { "@&!*@*@(msg.open", true, "@&!*@*@(msg.open" },
      { "", true, "" },
      // A peer's bytes that are not UTF-8: each bad byte shows as the replacement
      // character, the valid text around it stays.
      { "refused: \xff\xfe disk", true, "refused: \xef\xbf\xbd\xef\xbf\xbd disk" },
      { "caf\xc3\xa9 \xa9\xc3!", true, "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd!" },
      { "\xe2\x82", true, "\xef\xbf\xbd\xef\xbf\xbd" },
   };
   for (const Case &c : cases) {
      EXPECT_EQ(cui::SanitizeMessage(c.in, c.oneLine), c.want) << c.in;
   }
}

TEST(Errors, VmdbErrorKeepsItsCodeBehindACuiError)
{
   std::unique_ptr<cui::Error> e = std::make_unique<vmdb::Error>(-48);
   auto *v = dynamic_cast<vmdb::Error *>(e.get());
   ASSERT_NE(v, nullptr);
   EXPECT_EQ(v->RetCode(), -48);
   EXPECT_STREQ(e->what(), Vmdb_GetErrorText(-48));
   EXPECT_STRNE(e->what(), "");
   std::unique_ptr<cui::Error> plain = std::make_unique<cui::Error>("x");
   EXPECT_EQ(dynamic_cast<vmdb::Error *>(plain.get()), nullptr);
}

TEST(OptionGroup, DeveloperOptionsParseButStayOutOfTheHelp)
{
   Glib::init();
   struct Case {
      std::vector<const char *> argv;
      bool ok;
      bool version, moid, hostGiven;
      const char *host, *user;
      int ipc;
      std::vector<utf::string> files;
   } cases[] = {
      { { "prog", "--version", "a.kyrn" }, true, true, false, false, "", "", -1, { "a.kyrn" } },
      { { "prog", "-M", "-u", "ann", "--ipc=7", "x", "y" }, true, false, true, false, "", "ann", 7,
        { "x", "y" } },
      // "host" takes an optional value: 0x20 reaches GLib, 0x100000 does not.
      { { "prog", "--host" }, true, false, false, true, "", "", -1, {} },
      { { "prog", "--host=srv:902", "-l" }, true, false, false, true, "srv:902", "", -1, {} },
      { { "prog", "--ipc=notanumber" }, false, false, false, false, "", "", -1, {} },
      { { "prog", "--unknown" }, false, false, false, false, "", "", -1, {} },
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.argv[1]);
      bool version = false, moid = false, local = false;
      int ipc = -1;
      utf::string user;
      std::vector<utf::string> files;
      struct Host {
         bool given = false;
         utf::string value;
      } host;
      lui::OptionGroup group("XXX", "XXX");
      group.AddOption("version", 'v', "Display the program version", version);
      group.AddOption("moid", 'M', "DEVEL: Interpret the VM path as a managed object id", moid,
                      lui::OptionGroup::DEVELOPER);
      group.AddOption("ipc", 0, "DEVEL: Embed and control", ipc, "fd",
                      lui::OptionGroup::DEVELOPER);
      group.AddOption("localhost", 'l', "DEVEL: Local Host", local, lui::OptionGroup::DEVELOPER);
      group.AddOption("user", 'u', "DEVEL: Username", user, "username",
                      lui::OptionGroup::DEVELOPER);
      group.AddCallback("host", 'h', "DEVEL: Remote Host",
                        [](const gchar *, const gchar *value, gpointer data, GError **) -> gboolean {
                           auto *h = static_cast<Host *>(data);
                           h->given = true;
                           if (value != nullptr) {
                              h->value = value;
                           }
                           return TRUE;
                        },
                        &host, "host:port", 0x100020);
      group.AddFilenames(files);
      Glib::OptionContext ctx("<Virtual machine config file>");
      ctx.set_main_group(group);
      ctx.set_help_enabled(false);
      int argc = (int)c.argv.size();
      std::vector<char *> argv;
      for (const char *a : c.argv) {
         argv.push_back(const_cast<char *>(a));
      }
      char **p = argv.data();
      bool ok = true;
      try {
         ctx.parse(argc, p);
      } catch (const Glib::Error &) {
         ok = false;
      }
      EXPECT_EQ(ok, c.ok);
      if (!c.ok) {
         EXPECT_FALSE(version || moid || host.given);   // nothing half-filled
         continue;
      }
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(moid, c.moid);
      EXPECT_EQ(host.given, c.hostGiven);
      EXPECT_EQ(host.value, c.host);
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(ipc, c.ipc);
      EXPECT_EQ(files, c.files);

      std::string help = ctx.get_help();
      EXPECT_NE(help.find("--version"), std::string::npos);
      EXPECT_EQ(help.find("--moid"), std::string::npos);
      EXPECT_EQ(help.find("--host"), std::string::npos);
   }
}

TEST(Slots, AnEndingPostedToTheMainLoopRunsLaterAndOnce)
{
   int runs = 0;
   cui::PostToMainLoop([&runs] { runs++; });
   EXPECT_EQ(runs, 0);   // not inside the call
   for (int i = 0; i < 100 && runs == 0; i++) {
      g_main_context_iteration(nullptr, TRUE);
   }
   while (g_main_context_iteration(nullptr, FALSE)) {
   }
   EXPECT_EQ(runs, 1);
}

} // namespace

namespace {

// The console reports a hooked key by its key code (a set-1 scan code, 0x100 added for
// extended keys) and the modifiers as given; a hot key it can never report is empty.
TEST(Hotkeys, VirtualKeysBecomeTheConsolesKeyCodes)
{
   const struct {
      const char *hotkey, *want;
   } rows[] = {
      {"0x4b,0x3", "0x25,0x3"},        // Ctrl+Alt+K
      {"0x70,0xffff", "0x3b,0xffff"},  // the hot-key modifiers and F1
      {"0x51,0xe", "0x10,0xe"},        // Ctrl+Shift+Win+Q
      {"0x0d,0", "0x1c,0"},            // Enter, no modifiers
      {"0x24,0x2", "0x147,0x2"},       // Home is an extended key
      {"75,3", "0x25,0x3"},            // decimal numbers name the same key
      {"0x6b,0x3", "0x4e,0x3"},        // the keypad's plus, not a lower-case k
      {"", ""},
      {"0x4b", ""},                    // no modifiers
      {"0x4b,0x3,1", ""},
      {"K,3", ""},
      {"-1,3", ""},
      {"0x4b,0x10000", ""},
      {"0x100,0x3", ""},
      {"0xff,0x3", ""},                // no key code for it
   };
   for (const auto &r : rows) {
      EXPECT_EQ(lui::Utils::VirtualHotkeyToScanCodeHotkey(r.hotkey), utf::string(r.want))
         << r.hotkey;
   }
}

TEST(Streams, OnlyTheManagersOwnCopiesAreStreamedVMs)
{
   std::string url = "http://127.0.0.1:1/vms/a.kyrn";
   utf::string local = cui::StreamMgr::GetLocalPath(url);
   EXPECT_TRUE(cui::StreamMgr::IsStreamVM(local)) << local;
   EXPECT_FALSE(cui::StreamMgr::GetSaveOffline(local));
   std::string folder = Glib::path_get_dirname(std::string(local));
   for (const std::string &other :
        {std::string(), std::string("a.kyrn"), Glib::get_home_dir() + "/vms/a/a.kyrn",
         Glib::path_get_dirname(folder) + "/notadigest/a.kyrn",
         Glib::path_get_dirname(folder) + "/" + std::string(32, 'A') + "/a.kyrn",
         folder + "/sub/a.kyrn"}) {
      EXPECT_FALSE(cui::StreamMgr::IsStreamVM(other)) << other;
   }
}

} // namespace

