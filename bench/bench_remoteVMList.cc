// The server's VM list through the GUI, timed in one run of the remote check in its
// bench form (apps/lumetui/linux/test/remote_test.py --bench: root, namespaces, the real
// zorvik-rivur on loopback TCP with TLS and PAM, the stand-in as the host agent listing
// 1,000 VMs; the case is skipped with the reason otherwise). Both figures are ratios
// against a baseline measured in the same run:
//  - setconnection_ratio: "Open a Virtual Machine"'s SetConnection with the 1,000 VMs of a
//    real server connection (this program, started in the check's namespace with
//    --set-connection), against filling a plain Gtk::ListStore with the same rows and
//    attaching it to a tree view with the same column; medians of 31 rounds each, their order turned each round
//    (the same plain list placed in a dialog's scrolled window reported beside it).
//  - connect_ratio: Return on "Connect" (xdotool) to the list dialog's table holding the
//    1,000 rows (AT-SPI), against a python client's TLS login and listing on the same
//    daemon and host agent; medians of five GUI runs (after one that warms the session's
//    accessibility services) and five client runs.
//
// bench-target: BM_RemoteVMList* setconnection_ratio <= 1.5 -- SetConnection with 1,000 VMs against a plain ListStore filled and attached
// bench-target: BM_RemoteVMList* connect_ratio <= 2 -- Connect to the filled list against a python client's login and listing
// bench-target: BM_RemoteVMList* plain_list_in_dialog_ms report -- the plain list placed as the dialog holds it
// bench-target: BM_RemoteVMList* connect_gui_ms report -- Connect to the filled list through the GUI
// bench-target: BM_RemoteVMList* connect_python_ms report -- the python client's login and listing
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/dialog.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/liststore.h>
#include <gtkmm/main.h>
#include <gtkmm/treeview.h>

#include "benchGuiScript.h"
#include "cuiCnx.h"
#include "cuiSlots.h"
#include "luiVMListStore.h"
#include "remoteVMDlg.h"

namespace {

using benchgui::Quote;

void
BM_RemoteVMList(benchmark::State &state)
{
   std::string exe = benchgui::SelfExe(), build = benchgui::BuildDir();
   benchgui::RunScript(
      state, "bench_remoteVMList", "the bench run failed",
      [&](const std::string &, const std::string &figures) {
         return "/usr/bin/python3 " +
                Quote(std::string(ZV_SOURCE_DIR) + "/apps/lumetui/linux/test/remote_test.py") +
                " --program " + Quote(build + "/apps/lumetui/linux/lumetui") + " --harness " +
                Quote(std::string(ZV_SOURCE_DIR) + "/tests/gui") + " --bench " +
                Quote(figures) + " --bench-helper " + Quote(exe);
      });
}
// One run each: the script takes the medians of its own repeated rounds.
BENCHMARK(BM_RemoteVMList)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

double
Median(std::vector<double> v)
{
   std::sort(v.begin(), v.end());
   return v.empty() ? 0 : v[v.size() / 2];
}

// The baseline: the same rows in a plain list store, attached with the same column.
void
PlainList(Gtk::TreeView &view, const std::vector<cui::HostVM> &vms)
{
   const lui::VMListStore::Columns &c = lui::VMListStore::GetColumns();
   Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(c);
   unsigned int position = 0;
   for (const cui::HostVM &vm : vms) {
      Gtk::TreeRow row = *store->append();
      row.set_value(c.icon, Glib::ustring(GTK_STOCK_MEDIA_STOP));
      row.set_value(c.name, Glib::ustring(vm.name));
      row.set_value(c.id, Glib::ustring(vm.id));
      row.set_value(c.power, cui::power::STATE_OFF);
      row.set_value(c.position, position++);
   }
   view.set_model(store);
   view.set_headers_visible(false);
   view.set_search_column(c.name);
   auto *column = Gtk::manage(new Gtk::TreeViewColumn());
   auto *icon = Gtk::manage(new Gtk::CellRendererPixbuf());
   column->pack_start(*icon, false);
   column->add_attribute(icon->property_stock_id(), c.icon);
   auto *text = Gtk::manage(new Gtk::CellRendererText());
   column->pack_start(*text, true);
   column->add_attribute(text->property_text(), c.name);
   view.append_column(*column);
   view.get_selection()->count_selected_rows();
}

// In the check's namespace: a real login to host (the password on standard input), then
// the dialog's SetConnection against the plain list, both without drawing; prints
// "setconnection_ratio R" and the two medians in milliseconds.
int
SetConnectionRounds(const std::string &host, const std::string &user)
{
   Gtk::Main kit(nullptr, nullptr, true);
   std::string password;
   std::getline(std::cin, password);
   cui::CnxMgr mgr;
   cui::Cnx *cnx = nullptr;
   std::string error;
   bool done = false;
   mgr.OpenCnx(host, user, password, false,
               [&](cui::Cnx *c) {
                  cnx = c;
                  done = true;
               },
               [&](bool, const cui::Error &e) {
                  error = e.what();
                  done = true;
               });
   std::fill(password.begin(), password.end(), '\0');
   for (int i = 0; i < 600000 && !done; i++) {
      g_main_context_iteration(nullptr, TRUE);
   }
   if (cnx == nullptr) {
      fprintf(stderr, "the login failed: %s\n", error.c_str());
      return 1;
   }
   if (cnx->GetVMs().size() < 1000) {
      fprintf(stderr, "the server listed %zu VMs\n", cnx->GetVMs().size());
      return 1;
   }
   using Clock = std::chrono::steady_clock;
   std::vector<double> ours, base, placed;
   for (int round = 0; round < 31; round++) {
      // Which goes first changes each round.
      for (int k = 0; k < 3; k++) {
         int which = (k + round) % 3;
         if (which == 0) {
            lumet::RemoteVMDlg dlg;
            auto t0 = Clock::now();
            dlg.SetConnection(cnx);
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
         } else if (which == 1) {
            Gtk::TreeView view;
            auto t0 = Clock::now();
            PlainList(view, cnx->GetVMs());
            base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
         } else {
            // The same plain list in a dialog's scrolled window, as the dialog holds it.
            Gtk::Dialog d;
            Gtk::ScrolledWindow scroll;
            Gtk::TreeView view;
            scroll.add(view);
            d.get_vbox()->pack_start(scroll);
            auto t0 = Clock::now();
            PlainList(view, cnx->GetVMs());
            placed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            scroll.remove();
         }
      }
   }
   // Both views are made before and destroyed after their timing.
   printf("setconnection_ratio %.3f\nsetconnection_ms %.3f\nplain_list_ms %.3f\n"
          "plain_list_in_dialog_ms %.3f\n",
          Median(ours) / Median(base), Median(ours), Median(base), Median(placed));
   return 0;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc == 4 && strcmp(argv[1], "--set-connection") == 0) {
      return SetConnectionRounds(argv[2], argv[3]);
   }
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
