// Administrator mode through its password dialog: three wrong passwords and the right
// one, the wait after each miss (a reply during it is not checked), a cancel, leaving the
// mode, a policy without administrator tools, a dialog that ends while it waits.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "vmAdminMode.h"

namespace {

struct Dialog : lumet::AdminPasswordDlg {
   bool cancelled = false;
   utf::string typed;
   bool *gone;
   explicit Dialog(bool *g) : gone(g) {}
   ~Dialog() override { *gone = true; }
   bool IsCancelled() const override { return cancelled; }
   Type GetType() const override { return TYPE_PASSWORD; }
   utf::string GetPassword() const override { return typed; }
   void ClearPassword() override { typed.clear(); }
   void GetADCredentials(utf::string &, utf::string &, utf::string &) const override {}
   void SetUsername(const utf::string &) override {}
   void SetDomain(const utf::string &) override {}
   void SetPassword(const utf::string &p) override { typed = p; }
   void Type(const char *password)
   {
      typed = password;
      Reply();
   }
};

struct Peers : lumet::AdminModePeers {
   bool tools = true, admin = false;
   std::vector<std::string> checked, errors, asked;
   Dialog *dlg = nullptr;
   bool dlgGone = false;

   bool IsAdminToolsEnabled() const override { return tools; }
   bool GetAdminMode() const override { return admin; }
   void SetAdminMode(bool on) override { admin = on; }
   bool ValidateAdminToolsPassword(const utf::string &p) override
   {
      checked.push_back(p);
      return p == "R1ght";
   }
   lumet::AdminPasswordDlg *NewAuthenticate(int type, const utf::string &text,
                                            const utf::string &title) override
   {
      asked.push_back(std::to_string(type) + "|" + std::string(text) + "|" + std::string(title));
      dlgGone = false;
      dlg = new Dialog(&dlgGone);
      return dlg;
   }
   void NewError(const utf::string &text, const utf::string &detail) override
   {
      errors.push_back(std::string(text) + "|" + std::string(detail));
   }
};

// Runs the main loop until pred holds, at most ms milliseconds.
template <typename Pred>
bool LoopUntil(Pred pred, int ms)
{
   gint64 end = g_get_monotonic_time() + ms * 1000;
   guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   return pred();
}

const char kWrong[] = "The password you entered is incorrect.\nPlease try again.|";

TEST(VMAdminMode, WrongThenRight)
{
   Peers p;
   lumet::VMAdminMode m(p);
   m.OnAdminMode();
   ASSERT_NE(p.dlg, nullptr);
   EXPECT_EQ(p.asked, std::vector<std::string>{
                         "0|Please enter the password for administrator mode.|Administrator "
                         "Mode Password"});
   Dialog *d = p.dlg;

   d->Type("wrong1");
   EXPECT_FALSE(d->IsEnabled());
   // A quick further try meets the disabled dialog: not checked, no error.
   d->Type("wrong-quick");
   EXPECT_EQ(p.checked, std::vector<std::string>{"wrong1"});
   EXPECT_TRUE(LoopUntil([d] { return d->IsEnabled(); }, 3000));

   d->Type("");   // an empty password is checked like any other
   EXPECT_FALSE(d->IsEnabled());
   // The second miss waits longer than the first: still disabled after 1.2 s.
   EXPECT_FALSE(LoopUntil([d] { return d->IsEnabled(); }, 1200));
   EXPECT_TRUE(LoopUntil([d] { return d->IsEnabled(); }, 3000));

   d->Type("r1ght");
   EXPECT_TRUE(LoopUntil([d] { return d->IsEnabled(); }, 6000));
   EXPECT_FALSE(p.dlgGone);
   EXPECT_FALSE(p.admin);
   d->Type("R1ght");
   EXPECT_TRUE(p.dlgGone);
   EXPECT_TRUE(p.admin);
   EXPECT_EQ(p.checked, (std::vector<std::string>{"wrong1", "", "r1ght", "R1ght"}));
   EXPECT_EQ(p.errors, (std::vector<std::string>{kWrong, kWrong, kWrong}));

   // Leaving needs no dialog.
   p.dlg = nullptr;
   m.OnAdminMode();
   EXPECT_FALSE(p.admin);
   EXPECT_EQ(p.dlg, nullptr);
}

TEST(VMAdminMode, CancelAndNoTools)
{
   Peers p;
   lumet::VMAdminMode m(p);
   m.OnAdminMode();
   ASSERT_NE(p.dlg, nullptr);
   p.dlg->cancelled = true;
   p.dlg->Reply();
   EXPECT_TRUE(p.dlgGone);
   EXPECT_FALSE(p.admin);
   EXPECT_TRUE(p.errors.empty());

   // A cancel reaches the caller's abort with the cancellation text.
   std::string why;
   bool wasCancel = false;
   m.AdminToolsAuthenticate([&](bool c, const cui::Error &e) { wasCancel = c; why = e.what(); },
                            [] {});
   p.dlg->cancelled = true;
   p.dlg->Reply();
   EXPECT_TRUE(wasCancel);
   EXPECT_EQ(why, "Dialog cancelled.");

   Peers off;
   off.tools = false;
   lumet::VMAdminMode n(off);
   n.OnAdminMode();
   EXPECT_EQ(off.dlg, nullptr);
   EXPECT_FALSE(off.admin);
}

TEST(VMAdminMode, DialogGoneWhileWaiting)
{
   // The dialog ends (its manager went) during the wait: the timer must not touch it.
   Peers p;
   lumet::VMAdminMode m(p);
   m.OnAdminMode();
   p.dlg->Type("nope");
   p.dlg->DeleteDlg();
   EXPECT_TRUE(p.dlgGone);
   EXPECT_FALSE(LoopUntil([] { return false; }, 1300));
}

} // namespace
