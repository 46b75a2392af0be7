// The VM controller's device menus on the stand-in VM process, on a private Xvfb:
//  - BM_DeviceMenuRebuild/N: with N devices (half removable, half USB) a rebuild of both
//    menus (RemDevRefresh to its change notice, RebuildUSBMenu) merged into the window's
//    UI manager and built (ensure_update), the previous entries removed first; against
//    one add_ui_from_string of the same entries (the merged UI's own XML) with the same
//    actions, built and removed again. time_ratio <= 2 at every N, per_device_us for the
//    linearity, notices_per_rebuild exactly 1 for each of the two menus.
//  - BM_NetworkKindToFile: NAT or Bridged chosen on a connected adapter (its radio
//    action, as the menu item runs it) to the VM's .kyrn holding the new kind, against a
//    direct dictionary write of the same key to a copy of the file; reported.
// bench-target: BM_DeviceMenuRebuild/* time_ratio <= 2 -- rebuild and ensure_update against one add_ui_from_string of the same entries
// bench-target: BM_DeviceMenuRebuild/* per_device_us report -- rebuild time per device (linear in the count)
// bench-target: BM_DeviceMenuRebuild/* notices_per_rebuild report -- change notices of each menu per rebuild (1)
// bench-target: BM_NetworkKindToFile* time_ratio report -- a network-kind change from the menu to the saved .kyrn against a direct dictionary write
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <gtkmm/radioaction.h>
#include <gtkmm/uimanager.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "benchStandin.h"
#include "cuiPrefs.h"
#include "dictionary.h"
#include "preference.h"
#include "standinVMFixture.h"
#include "vm.h"
#include "vmMgr.h"

namespace {

const char kBaseUI[] =
   "<ui><menubar name='menubar'><menu name='Devices' action='DeviceMenu'>"
   "<placeholder name='Removable'/><separator/><placeholder name='Usb'/></menu></menubar></ui>";

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

class Bench : public standinvm::StandinVM {
public:
   // n devices: the first n/2 removable (floppies, CD/DVD drives, adapters, serial ports),
   // the rest USB.
   bool Open(int n, std::string *why)
   {
      char tmpl[] = "/tmp/bench_devmenus.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         *why = "no temporary directory";
         return false;
      }
      dir_ = tmpl;
      cfg_ = dir_ + "/vm.kyrn";
      setenv("HOME", dir_.c_str(), 1);
      (void)!system(("mkdir -p '" + dir_ + "/.zorvik'").c_str());
      std::ofstream(dir_ + "/.zorvik/preferences") << "";
      Preference_Init();
      prefs_ = std::make_unique<cui::Prefs>(dir_ + "/.zorvik/preferences");
      cui::SetPrefs(prefs_.get());

      static const char *const kRemovable[] = {
         "floppy0", "floppy1", "ide0:0", "ide0:1", "ide1:0", "ide1:1", "sata0:0", "sata0:1",
         "sata0:2", "sata0:3", "sata0:4", "sata0:5", "scsi0:0", "scsi0:1", "scsi0:2",
         "scsi0:3", "scsi0:4", "scsi0:5", "scsi0:6", "ethernet0", "ethernet1", "ethernet2",
         "ethernet3", "ethernet4", "ethernet5", "ethernet6", "ethernet7", "ethernet8",
         "ethernet9", "serial0", "serial1", "serial2", "serial3" };
      std::ostringstream c;
      c << "config.version = \"8\"\ndisplayName = \"bench\"\nstandin.execState = \"poweredOn\"\n";
      int removable = n / 2;
      for (int i = 0; i < removable && i < (int)(sizeof kRemovable / sizeof *kRemovable); i++) {
         std::string k = kRemovable[i];
         c << k << ".present = \"TRUE\"\n";
         if (k.rfind("floppy", 0) == 0) {
            c << k << ".fileType = \"file\"\n" << k << ".fileName = \"" << dir_ << "/f.flp\"\n";
         } else if (k.find(':') != std::string::npos) {
            c << k << ".deviceType = \"cdrom-image\"\n" << k << ".fileName = \"" << dir_
              << "/c.iso\"\n";
         } else if (k.rfind("ethernet", 0) == 0) {
            c << k << ".connectionType = \"bridged\"\n";
         }
      }
      for (int i = 0; i < n - removable; i++) {
         c << "standin.usb" << i << ".name = \"USB device " << i << "\"\nstandin.usb" << i
           << ".id = \"" << (100 + i) << "\"\nstandin.usb" << i << ".path = \"1/" << i << "\"\n";
      }
      std::ofstream(cfg_) << c.str();
      if (!StartLoop()) {
         *why = "no database";
         return false;
      }
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      vm_ = dynamic_cast<lumet::VM *>(OpenOnStandin(*mgr_, cfg_, why));
      if (vm_ == nullptr) {
         return false;
      }
      ui_ = Gtk::UIManager::create();
      Glib::RefPtr<Gtk::ActionGroup> base = Gtk::ActionGroup::create("Base");
      base->add(Gtk::Action::create("DeviceMenu", "_Devices"));
      ui_->insert_action_group(base);
      ui_->insert_action_group(vm_->GetActionGroups()[0]);
      ui_->insert_action_group(vm_->GetActionGroups()[1]);
      ui_->add_ui_from_string(kBaseUI);
      ui_->get_widget("/menubar");
      vm_->GetUIGroups()[0]->changed.connect([this] { remNotices_++; });
      vm_->GetUIGroups()[1]->changed.connect([this] { usbNotices_++; });
      return standinvm::LoopUntil([&] {
         return (int)vm_->GetUIGroups()[0]->GetEntries().size() >= removable &&
                (int)vm_->GetUIGroups()[1]->GetEntries().size() >= n - removable;
      });
   }

   void Close()
   {
      ui_.reset();
      mgr_.reset();
      ctx_.reset();
      cui::SetPrefs(nullptr);
      prefs_.reset();
      StopStandinAndLoop();
      (void)!system(("rm -rf '" + dir_ + "'").c_str());
   }

   // One rebuild of both menus, merged and built.
   void Rebuild()
   {
      for (guint id : ids_) {
         ui_->remove_ui(id);
      }
      int rem = remNotices_;
      vm_->RemDevRefresh();
      standinvm::LoopUntil([&] { return remNotices_ > rem; });
      vm_->RebuildUSBMenu();
      ids_ = { vm_->GetUIGroups()[0]->Merge(ui_), vm_->GetUIGroups()[1]->Merge(ui_) };
      ui_->ensure_update();
   }

   lumet::VM *vm_ = nullptr;
   Glib::RefPtr<Gtk::UIManager> ui_;
   std::vector<guint> ids_;
   int remNotices_ = 0, usbNotices_ = 0;
   std::string dir_, cfg_;
   std::unique_ptr<lumet::VMMgr> mgr_;
   std::unique_ptr<cui::Prefs> prefs_;
};

using benchstandin::StandinBuilt;

bool
Ready()
{
   static int state = 0;
   if (state == 0) {
      state = standinvm::StartGtkOnXvfb("800x600x24") ? 1 : -1;
   }
   return state == 1;
}

void
BM_DeviceMenuRebuild(benchmark::State &state)
{
   if (!StandinBuilt(state)) {
      return;
   }
   if (!Ready()) {
      state.SkipWithError("no Xvfb");
      return;
   }
   Bench b;
   std::string why;
   if (!b.Open((int)state.range(0), &why)) {
      state.SkipWithError(("the stand-in VM did not open: " + why).c_str());
      b.Close();
      return;
   }
   b.Rebuild();
   std::string xml = b.ui_->get_ui();
   Glib::RefPtr<Gtk::UIManager> plain = Gtk::UIManager::create();
   Glib::RefPtr<Gtk::ActionGroup> base = Gtk::ActionGroup::create("Base");
   base->add(Gtk::Action::create("DeviceMenu", "_Devices"));
   plain->insert_action_group(base);
   plain->insert_action_group(b.vm_->GetActionGroups()[0]);
   plain->insert_action_group(b.vm_->GetActionGroups()[1]);

   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   int rem0 = b.remNotices_, usb0 = b.usbNotices_;
   for (auto _ : state) {
      auto t0 = Clock::now();
      b.Rebuild();
      auto t1 = Clock::now();
      guint id = plain->add_ui_from_string(xml);
      plain->ensure_update();
      plain->remove_ui(id);
      plain->ensure_update();
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
   }
   double rebuilds = (double)state.iterations();
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["per_device_us"] = tOurs / rebuilds / state.range(0) * 1e6;
   state.counters["notices_per_rebuild"] =
      std::max(b.remNotices_ - rem0, b.usbNotices_ - usb0) / rebuilds;
   b.Close();
}
BENCHMARK(BM_DeviceMenuRebuild)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void
BM_NetworkKindToFile(benchmark::State &state)
{
   if (!StandinBuilt(state)) {
      return;
   }
   if (!Ready()) {
      state.SkipWithError("no Xvfb");
      return;
   }
   Bench b;
   std::string why;
   // Twenty removable devices reach the first adapter, ethernet0.
   if (!b.Open(40, &why)) {
      state.SkipWithError(("the stand-in VM did not open: " + why).c_str());
      b.Close();
      return;
   }
   b.Rebuild();
   Glib::RefPtr<Gtk::Action> nat, bridged;
   for (const Glib::RefPtr<Gtk::Action> &a : b.vm_->GetActionGroups()[0]->get_actions()) {
      std::string name = a->get_name();
      if (name.size() > 6 && name.compare(name.size() - 6, 6, "nicNAT") == 0 && !nat) {
         nat = a;
         bridged = b.vm_->GetActionGroups()[0]->get_action(name.substr(0, name.size() - 6) +
                                                            "nicBridged");
      }
   }
   if (!nat || !bridged) {
      state.SkipWithError("no adapter's network items");
      b.Close();
      return;
   }
   std::string copy = b.dir_ + "/copy.kyrn";
   std::ofstream(copy) << ReadFile(b.cfg_);
   using Clock = std::chrono::steady_clock;
   double tOurs = 0, tBase = 0;
   bool toNat = true;
   for (auto _ : state) {
      const char *want = toNat ? "\"nat\"" : "\"bridged\"";
      // The radio items were rebuilt after the last change: look them up afresh.
      std::string prefix = nat->get_name();
      prefix.resize(prefix.size() - 6);
      Glib::RefPtr<Gtk::Action> a =
         b.vm_->GetActionGroups()[0]->get_action(prefix + (toNat ? "nicNAT" : "nicBridged"));
      auto t0 = Clock::now();
      a->activate();
      standinvm::LoopUntil([&] {
         std::string text = ReadFile(b.cfg_);
         size_t at = text.find("ethernet0.connectionType");
         return at != std::string::npos && text.compare(text.find('=', at) + 2, strlen(want),
                                                        want) == 0;
      });
      auto t1 = Clock::now();
      Dictionary *d = Dictionary_Create();
      Dictionary_Load(d, copy.c_str(), 0);
      Dict_SetString(d, toNat ? "nat" : "bridged", "ethernet0.connectionType");
      Dictionary_Write(d, copy.c_str());
      Dictionary_Free(d);
      auto t2 = Clock::now();
      tOurs += std::chrono::duration<double>(t1 - t0).count();
      tBase += std::chrono::duration<double>(t2 - t1).count();
      // The menus follow the change before the next one.
      b.Rebuild();
      toNat = !toNat;
   }
   state.counters["time_ratio"] = tOurs / tBase;
   state.counters["ours_ms"] = tOurs / state.iterations() * 1e3;
   state.counters["dictionary_ms"] = tBase / state.iterations() * 1e3;
   b.Close();
}
BENCHMARK(BM_NetworkKindToFile)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
