// The managed VM's information dialog ("Quv Information") opened for a VM with ten
// network adapters, run by the stand-in VM process on a private Xvfb: the dialog made
// (its editable loaded from the VM's configuration, the policy's quarantine, forced
// adapter kinds and cache lease read), shown and drawn, then deleted; against plain
// gtkmm building, showing and deleting the same widgets (a dialog with the two pages,
// the same table of labels and icons, the combo and the buttons) in the same run.
// bench-target: BM_OpenInfoDialog time/BM_PlainWidgets <= 2 -- the information dialog for ten adapters against plain gtkmm building the same widgets
#include <benchmark/benchmark.h>

#include <gdk/gdk.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/dialog.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/frame.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>
#include <gtkmm/stock.h>
#include <gtkmm/table.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "benchRatio.h"
#include "benchStandin.h"
#include "cryptoKey.h"
#include "obfuskey.h"
#include "quvInfoDlg.h"
#include "standinVMFixture.h"
#include "vmMgr.h"

namespace {

const int kNics = 10;

// Until the window is on the screen and everything the show queued has run (bounded).
void
Drawn(Gtk::Window &w)
{
   standinvm::LoopUntil([&] {
      Glib::RefPtr<Gdk::Window> g = w.get_window();
      return g && g->is_viewable();
   }, 10);
   gdk_display_sync(gdk_display_get_default());
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

// A managed VM with a version-based quarantine, ten adapters (two forced to the
// bridge by the zone), a cache lease; opened on the stand-in.
class InfoVM : public standinvm::StandinVM {
public:
   bool Open(std::string *why)
   {
      char tmpl[] = "/tmp/bench_quvInfo.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         *why = "no temporary directory";
         return false;
      }
      dir_ = tmpl;
      cfg_ = dir_ + "/info.kyrn";
      std::ostringstream c;
      c << "config.version = \"8\"\ndisplayName = \"info\"\n"
           "standin.execState = \"poweredOn\"\n";
      static const char *const kKinds[] = {"nat", "bridged", "hostonly", "custom"};
      for (int i = 0; i < kNics; i++) {
         c << "ethernet" << i << ".present = \"TRUE\"\nethernet" << i
           << ".connectionType = \"" << kKinds[i % 4] << "\"\n";
      }
      std::ofstream(cfg_) << c.str();
      CryptoKey *key = nullptr;
      const std::string policy = dir_ + "/info.vmpl";
      if (!Obfuskey_GeneratePackageKey(&key) || !Obfuskey_SavePackageKey(policy.c_str(), key)) {
         *why = "no package key";
         return false;
      }
      CryptoKey_Free(key);
      mkdir((dir_ + "/Quv Resources").c_str(), 0700);
      std::ofstream(dir_ + "/Quv Resources/quv.sig") << "";
      std::ofstream(policy)
         << "header.support.version = \"4\"\n"
            "header.support.mvmtid = \"56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5 b6 c7\"\n"
            "header.support.mvdiQuv = \"1\"\n"
            "metadata.currentAuthentication.auth = \"none\"\n"
            "metadata.needsRuntimeCryptoSetup = \"0\"\n"
            "pkgSettings.runtimeCrypto = \"clear\"\n"
            "pkgSettings.pkgCrypto = \"clear\"\n"
            "policySet.signatureChecking = \"none\"\n"
            "policySet.guestQuarantine.enabled = \"1\"\n"
            "policySet.guestQuarantine.condition = \"version\"\n"
            "policySet.guestQuarantine.forceNATToBridgedInTheseZones.home.descriptionName = "
            "\"Default Zone\"\n"
            "metadata.guestQuarantine.logLevel = \"normal\"\n"
            "policySet.policyCache.lifetime = \"1440\"\n"
            "metadata.cache.expireTime = \""
         << (time(nullptr) + 12 * 3600) << "\"\n";
      if (!StartLoop()) {
         *why = "no database";
         return false;
      }
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      vm_ = OpenOnStandin(*mgr_, cfg_, why);
      return vm_ != nullptr;
   }

   void Close()
   {
      mgr_.reset();
      StopStandinAndLoop();
      (void)!system(("rm -rf '" + dir_ + "'").c_str());
   }

   cui::VM *vm_ = nullptr;

private:
   std::string dir_, cfg_;
   std::unique_ptr<lumet::VMMgr> mgr_;
};

InfoVM *gVM;

bool
Ready(benchmark::State &state)
{
   if (!benchstandin::StandinBuilt(state)) {
      return false;
   }
   static int ready = 0;
   if (ready == 0) {
      ready = -1;
      static std::string why;
      if (!standinvm::StartGtkOnXvfb("1024x768x24")) {
         why = "Xvfb did not start";
      } else {
         gVM = new InfoVM;
         if (gVM->Open(&why)) {
            ready = 1;
         }
      }
      if (ready != 1) {
         fprintf(stderr, "bench_quvInfoDlg: %s\n", why.c_str());
      }
   }
   if (ready != 1) {
      state.SkipWithError("the stand-in VM did not open (see the line above)");
   }
   return ready == 1;
}

void
BM_OpenInfoDialog(benchmark::State &state)
{
   if (!Ready(state)) {
      return;
   }
   size_t widgets = 0;
   for (auto _ : state) {
      auto *dlg = new lumet::quvInfo::Dlg(gVM->vm_);
      dlg->Show();
      Drawn(dlg->GetDialog());
      if (widgets == 0) {
         std::vector<Gtk::Widget *> todo = {&dlg->GetDialog()};
         for (size_t i = 0; i < todo.size() && i < 2000; i++) {
            if (auto *c = dynamic_cast<Gtk::Container *>(todo[i])) {
               for (Gtk::Widget *w : c->get_children()) {
                  todo.push_back(w);
               }
            }
         }
         widgets = todo.size();
      }
      dlg->DeleteDlg();
      for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }
   state.counters["widgets"] = static_cast<double>(widgets);
}
BENCHMARK(BM_OpenInfoDialog)->Unit(benchmark::kMillisecond);

// The same widgets in plain gtkmm: what the dialog shows, with its texts given.
Gtk::Label *
Text(const char *text)
{
   auto *l = Gtk::manage(new Gtk::Label(text, false));
   l->set_alignment(0, 0.5);
   return l;
}

Gtk::Label *
Header(const char *text)
{
   auto *l = Gtk::manage(new Gtk::Label());
   l->set_markup(std::string("<b>") + text + "</b>");
   l->set_alignment(0, 0.5);
   return l;
}

void
BM_PlainWidgets(benchmark::State &state)
{
   if (!Ready(state)) {
      return;
   }
   size_t widgets = 0;
   for (auto _ : state) {
      auto *d = new Gtk::Dialog("Quv Information");
      auto *notebook = Gtk::manage(new Gtk::Notebook());
      d->get_vbox()->pack_start(*notebook, true, true, 10);
      d->add_button("Close", 0);
      d->add_button("Help", 1);

      auto *page = Gtk::manage(new Gtk::VBox(false, 10));
      page->set_border_width(10);
      auto *frame = Gtk::manage(new Gtk::Frame());
      page->pack_start(*frame, true, true, 0);
      auto *bg = Gtk::manage(new Gtk::EventBox());
      bg->set_border_width(10);
      frame->add(*bg);
      auto *table = Gtk::manage(new Gtk::Table(kNics + 5 + 5 + 2, 2, false));
      table->set_col_spacings(10);
      table->set_row_spacings(10);
      bg->add(*table);
      int row = 0;
      auto full = [&](Gtk::Widget *w) {
         table->attach(*w, 0, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
         row++;
      };
      auto pair = [&](Gtk::Widget *a, Gtk::Widget *b) {
         table->attach(*a, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL);
         if (b != nullptr) {
            table->attach(*b, 1, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
         }
         row++;
      };
      full(Header("Network Adapters"));
      for (int i = 0; i < kNics; i++) {
         auto *box = Gtk::manage(new Gtk::HBox(false, 10));
         box->pack_start(*Gtk::manage(new Gtk::Image(Gtk::StockID("network-wired"),
                                                     Gtk::ICON_SIZE_MENU)),
                         false, false, 0);
         box->pack_start(*Text("Network Adapter"), true, true, 0);
         pair(box, Text("Bridged"));
      }
      full(Header("Network Access"));
      pair(Text("Compliance condition:"), Text("Version-based"));
      pair(Text("Current zone:"), Text("Default Zone"));
      pair(Text("Current access level:"), Text("Normal"));
      full(Header("Network Access Version"));
      for (const char *t : {"Current version:", "Minimum required version:",
                            "Latest update version:", "Latest update version date:"}) {
         pair(Text(t), nullptr);
      }
      full(Header("Log"));
      auto *logBox = Gtk::manage(new Gtk::HBox(false, 10));
      logBox->pack_start(*Text("Log file:"), false, false, 0);
      auto *logName = Text("/tmp/bench_quvInfo/zorvik.log");
      logName->set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
      logName->set_tooltip_text("/tmp/bench_quvInfo/zorvik.log");
      logBox->pack_start(*logName, true, true, 0);
      full(logBox);
      auto *levelBox = Gtk::manage(new Gtk::HBox(false, 10));
      page->pack_start(*levelBox, false, false, 0);
      auto *levelLabel = Gtk::manage(new Gtk::Label("Network access _log level:", true));
      levelBox->pack_start(*levelLabel, false, false, 0);
      auto *combo = Gtk::manage(new Gtk::ComboBoxText());
      for (const char *t : {"None", "Terse", "Normal", "Verbose"}) {
         combo->append_text(t);
      }
      combo->set_active(2);
      levelLabel->set_mnemonic_widget(*combo);
      levelBox->pack_start(*combo, false, false, 0);
      notebook->append_page(*page, "_Network Access", true);

      auto *misc = Gtk::manage(new Gtk::Frame());
      misc->set_border_width(10);
      auto *mbg = Gtk::manage(new Gtk::EventBox());
      mbg->set_border_width(10);
      misc->add(*mbg);
      auto *mbox = Gtk::manage(new Gtk::VBox(false, 10));
      mbg->add(*mbox);
      mbox->pack_start(*Header("Policy Cache"), false, false, 0);
      auto *cache = Gtk::manage(new Gtk::Table(2, 2, false));
      cache->set_col_spacings(10);
      cache->set_row_spacings(10);
      mbox->pack_start(*cache, false, false, 0);
      const char *rows[2][2] = {{"Last update:", "2026-12-28 19:00"}, {"Days left:", "1"}};
      for (int r = 0; r < 2; r++) {
         cache->attach(*Text(rows[r][0]), 0, 1, r, r + 1, Gtk::FILL, Gtk::FILL);
         cache->attach(*Text(rows[r][1]), 1, 2, r, r + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
      }
      notebook->append_page(*misc, "_Miscellaneous", true);
      d->set_default_size(350, 450);
      d->show_all();
      d->present();
      Drawn(*d);
      if (widgets == 0) {
         std::vector<Gtk::Widget *> todo = {d};
         for (size_t i = 0; i < todo.size() && i < 2000; i++) {
            if (auto *c = dynamic_cast<Gtk::Container *>(todo[i])) {
               for (Gtk::Widget *w : c->get_children()) {
                  todo.push_back(w);
               }
            }
         }
         widgets = todo.size();
      }
      delete d;
      for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
      }
   }
   state.counters["widgets"] = static_cast<double>(widgets);
}
BENCHMARK(BM_PlainWidgets)->Unit(benchmark::kMillisecond);

} // namespace

int
main(int argc, char **argv)
{
   int rc = benchratio::Main(argc, argv, {{"BM_OpenInfoDialog", "BM_PlainWidgets"}});
   if (gVM != nullptr) {
      gVM->Close();
   }
   return rc;
}
