// The "Connect to a server" dialog's own rules on a private Xvfb: when Connect may be
// pressed, what its key carries (the password encrypted with its NUL), a key whose record
// does not decrypt, the failure display of a server text that looks like markup, and the
// dialog deleted while it waits for its connection.
#include <gtest/gtest.h>
#include <gtkmm/alignment.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <glibmm/main.h>
#include <gtkmm/main.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/table.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "gtkSanitizerDefaults.h"
#include "serverCnxDlg.h"
#include "viewTestUtil.h"

LUMET_GTK_SANITIZER_DEFAULTS("")

namespace {

class ServerCnxDlgTest : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      std::string why;
      if (viewtest::StartXvfb(&why)) {
         static Gtk::Main kit(nullptr, nullptr, false);
         ready_ = true;
      }
   }
   void SetUp() override
   {
      if (!ready_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
   }
   static bool ready_;
};

bool ServerCnxDlgTest::ready_ = false;

// The dialog's widgets of one kind, in the order the user meets them.
template <typename W>
void Collect(Gtk::Widget *w, std::vector<W *> *out)
{
   if (auto *hit = dynamic_cast<W *>(w)) {
      out->push_back(hit);
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      std::vector<Gtk::Widget *> kids = c->get_children();
      // A table lists its children last-attached first.
      if (dynamic_cast<Gtk::Table *>(c) != nullptr) {
         std::reverse(kids.begin(), kids.end());
      }
      for (Gtk::Widget *k : kids) {
         Collect(k, out);
      }
   }
}

struct Parts {
   std::vector<Gtk::Entry *> entries;   // host, user, password
   Gtk::Button *connect = nullptr;
   Gtk::Label *status = nullptr;
   Gtk::Alignment *progress = nullptr;
};

Parts Find(lumet::ServerCnxDlg &dlg)
{
   Parts p;
   Collect(&dlg.GetDialog(), &p.entries);
   std::vector<Gtk::Button *> buttons;
   Collect(&dlg.GetDialog(), &buttons);
   for (Gtk::Button *b : buttons) {
      if (b->get_label() == "Connect") {
         p.connect = b;
      }
   }
   std::vector<Gtk::Label *> labels;
   Collect(&dlg.GetDialog(), &labels);
   for (Gtk::Label *l : labels) {
      if (l->get_selectable()) {
         p.status = l;
      }
   }
   std::vector<Gtk::Alignment *> aligns;
   Collect(&dlg.GetDialog(), &aligns);
   for (Gtk::Alignment *a : aligns) {
      if (dynamic_cast<Gtk::ProgressBar *>(a->get_child()) != nullptr) {
         p.progress = a;
      }
   }
   return p;
}

// Runs the main loop until pred holds (at most 10 s).
bool LoopUntil(const std::function<bool()> &pred)
{
   gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
   sigc::connection tick = Glib::signal_timeout().connect([] { return true; }, 20);
   while (!pred() && g_get_monotonic_time() < end) {
      Gtk::Main::iteration(true);
   }
   tick.disconnect();
   return pred();
}

TEST_F(ServerCnxDlgTest, ConnectNeedsHostAndUserOnlyAndNothingIsTrimmed)
{
   struct Case {
      const char *host, *user;
      bool sensitive;
   } cases[] = {
      { "srv", "me", true }, { "", "me", false }, { "srv", "", false }, { " ", " ", true },
   };
   for (const Case &c : cases) {
      cui::ServerKey key(c.host, c.user);
      key.SetPassword("");
      lumet::ServerCnxDlg dlg(key);
      Parts p = Find(dlg);
      ASSERT_EQ(p.entries.size(), 3u);
      ASSERT_NE(p.connect, nullptr);
      EXPECT_EQ(p.connect->is_sensitive(), c.sensitive) << c.host << "/" << c.user;
      // The password plays no part.
      p.entries[2]->set_text("typed");
      EXPECT_EQ(p.connect->is_sensitive(), c.sensitive) << c.host << "/" << c.user;
      p.entries[1]->set_text(c.user[0] != '\0' ? "" : "u");
      EXPECT_EQ(p.connect->is_sensitive(), c.user[0] == '\0' && c.host[0] != '\0');
   }
}

TEST_F(ServerCnxDlgTest, TheKeyCarriesTheEntriesAndThePasswordWithItsNul)
{
   cui::ServerKey key("srv:9902", "me");
   key.SetPassword("s3cret pass");
   lumet::ServerCnxDlg dlg(key);
   Parts p = Find(dlg);
   ASSERT_EQ(p.entries.size(), 3u);
   EXPECT_EQ(p.entries[2]->get_text(), "s3cret pass");
   EXPECT_FALSE(p.entries[2]->get_visibility());
   for (const char *typed : { "", "another" }) {
      p.entries[2]->set_text(typed);
      cui::ServerKey out = dlg.GetServerKey();
      EXPECT_EQ(out.host, "srv:9902");
      EXPECT_EQ(out.user, "me");
      size_t n = 0;
      void *plain = Crypto_DecryptPassword(&out.Record(), &n);
      ASSERT_NE(plain, nullptr);
      ASSERT_EQ(n, strlen(typed) + 1);
      EXPECT_EQ(memcmp(plain, typed, n), 0);
      Crypto_Free(plain, n);
   }
}

TEST_F(ServerCnxDlgTest, AKeyThatDoesNotDecryptFillsAnEmptyPassword)
{
   cui::ServerKey key("srv", "me");
   ASSERT_TRUE(key.SetPassword("right"));
   // One byte of the sealed record turned: its check fails.
   key.Record().buffer[key.Record().length / 2] ^= 0x5a;
   lumet::ServerCnxDlg dlg(key);
   Parts p = Find(dlg);
   ASSERT_EQ(p.entries.size(), 3u);
   EXPECT_EQ(p.entries[2]->get_text(), "");
   EXPECT_EQ(p.entries[0]->get_text(), "srv");
   cui::ServerKey none("srv", "me");
   lumet::ServerCnxDlg empty(none);
   EXPECT_EQ(Find(empty).entries[2]->get_text(), "");
}

TEST_F(ServerCnxDlgTest, AFailureShowsTheServersTextLiterallyAndOnlyTheLatest)
{
   cui::ServerKey key("srv", "me");
   key.SetPassword("");
   lumet::ServerCnxDlg dlg(key);
   // As the owner does: the dialog stays, disabled, while the connection is tried.
   int replies = 0;
   dlg.replied.connect([&replies] {
      replies++;
      return cui::Dlg::REPLIED_DISABLE;
   });
   dlg.Show();
   Parts p = Find(dlg);
   ASSERT_NE(p.status, nullptr);
   ASSERT_NE(p.progress, nullptr);
   EXPECT_NE(p.status->get_text().raw().find("any later version"), std::string::npos);
   for (const char *text : { "500 <i>& first", "530 Login incorrect <b>" }) {
      int before = replies;
      // The toolkit's activation ends in the button's click after its press animation.
      dlg.ClickConnect();
      EXPECT_TRUE(LoopUntil([&] { return replies == before + 1; }));
      EXPECT_EQ(dlg.GetChoice(), 1);
      EXPECT_FALSE(dlg.IsEnabled());
      EXPECT_TRUE(p.progress->get_visible());
      EXPECT_FALSE(p.status->get_visible());
      dlg.SetConnectFailed(false, cui::Error(text));
      EXPECT_EQ(p.status->get_text(), text);
      EXPECT_TRUE(p.status->get_visible());
      EXPECT_FALSE(p.progress->get_visible());
      EXPECT_TRUE(dlg.IsEnabled());
   }
}

TEST_F(ServerCnxDlgTest, DeletedWhileConnectingLeavesNoPulse)
{
   // The owner deletes the dialog as soon as its connection has opened, while the bar
   // pulses: nothing may pulse it afterwards.
   cui::ServerKey key("srv", "me");
   key.SetPassword("");
   auto *dlg = new lumet::ServerCnxDlg(key);
   bool replied = false;
   dlg->replied.connect([&replied] {
      replied = true;
      return cui::Dlg::REPLIED_DISABLE;
   });
   dlg->Show();
   Parts p = Find(*dlg);
   ASSERT_NE(p.progress, nullptr);
   dlg->ClickConnect();
   ASSERT_TRUE(LoopUntil([&] { return replied && p.progress->get_visible(); }));
   delete dlg;
   // Several of the bar's periods go by on the loop; a pulse left behind would touch the
   // freed bar.
   int ticks = 0;
   sigc::connection count = Glib::signal_timeout().connect([&ticks] { return ++ticks < 6; }, 100);
   EXPECT_TRUE(LoopUntil([&] { return ticks >= 6; }));
   count.disconnect();
}

} // namespace
