// The manager's ready-made messages on a real display (its own Xvfb): an error and a
// warning show their message as the box's text, the second text below it, and no
// message in the title bar.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>

#include <string>
#include <vector>

#include "gtkOnXvfb.h"
#include "luiDlg.h"
#include "productState.h"

// The font system keeps its caches for the life of the process; its libraries have no
// frame pointers, so the full unwinder is needed to see that an allocation is theirs.
extern "C" const char *
__asan_default_options()
{
   return "fast_unwind_on_malloc=0";
}

extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\n"
          "leak:Gtk::Object::disconnect_cpp_wrapper\n";
}

namespace {

class Mgr : public lui::DlgMgr {
public:
   ~Mgr() override { DeleteAllDlgs(); }
   cui::Dlg *Only() const { return GetDlgs().size() == 1 ? GetDlgs().front() : nullptr; }
};

// The texts of the visible labels below w, in tree order: what the box reads.
void
VisibleLabels(Gtk::Widget *w, std::vector<std::string> *out)
{
   if (!w->get_visible()) {
      return;
   }
   if (auto *l = dynamic_cast<Gtk::Label *>(w)) {
      if (!l->get_text().empty()) {
         out->push_back(l->get_text());
      }
   }
   if (auto *c = dynamic_cast<Gtk::Container *>(w)) {
      for (Gtk::Widget *child : c->get_children()) {
         VisibleLabels(child, out);
      }
   }
}

TEST(DlgMessages, TheMessageIsTheBoxsText)
{
   if (!gtkxvfb::StartGtkOnXvfb("800x600x24")) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   struct Case {
      const char *name;
      bool warning;
      const char *message, *secondary;
      Gtk::MessageType type;
   } cases[] = {
      {"warning", true, "The console cannot show this mode.", "", Gtk::MESSAGE_WARNING},
      {"warning with a second text", true, "The disk is nearly full.",
       "Free some space on the host.", Gtk::MESSAGE_WARNING},
      // Markup characters are text, not markup.
      {"warning of markup characters", true, "<b>a</b> & b", "", Gtk::MESSAGE_WARNING},
      {"error", false, "Something went wrong.", "", Gtk::MESSAGE_ERROR},
      {"error with a second text", false, "The file cannot be read.", "It is locked.",
       Gtk::MESSAGE_ERROR},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Mgr mgr;
      if (c.warning) {
         mgr.NewWarning(c.message, c.secondary);
      } else {
         mgr.NewError(c.message, c.secondary);
      }
      ASSERT_EQ(mgr.GetDlgsSize(), 1u);
      auto *dlg = dynamic_cast<lui::Dlg *>(mgr.Only());
      ASSERT_NE(dlg, nullptr);
      auto *box = dynamic_cast<Gtk::MessageDialog *>(&dlg->GetDialog());
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->get_visible());
      EXPECT_EQ(box->property_message_type().get_value(), c.type);

      std::vector<std::string> expected{c.message};
      if (*c.secondary != '\0') {
         expected.push_back(c.secondary);
      }
      expected.push_back("OK");
      std::vector<std::string> seen;
      VisibleLabels(box, &seen);
      // Button labels may carry a mnemonic: compare without it.
      for (std::string &s : seen) {
         if (s == "_OK") {
            s = "OK";
         }
      }
      EXPECT_EQ(seen, expected);
      // A box without a title of its own carries the product's name, as the window list
      // shows it.
      const char *product = ProductState_GetName();
      EXPECT_EQ(box->get_title(), std::string(product != nullptr ? product : ""));
   }
}

} // namespace
