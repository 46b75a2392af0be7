// What the checks of the GUI's VM classes share: the sanitizers' defaults for a GTK 2
// program, a bounded wait on the GLib main loop, GTK on a private Xvfb, and a VM opened
// through a manager on the stand-in VM process over a socket pair; the small readers of
// the files and dialogs they check.
#ifndef LUMET_STANDIN_VM_FIXTURE_H
#define LUMET_STANDIN_VM_FIXTURE_H

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>

#include "cuiError.h"
#include "cuiVM.h"
#include "gtkOnXvfb.h"
#include "gtkSanitizerDefaults.h"
#include "kyrnStandin.h"
#include "onPoll.h"
#include "oracle.h"
#include "pollGtk.h"
#include "vmdb.h"
#include "xvfb.h"

namespace standinvm {

// Runs the default GLib main context until pred holds or the seconds pass, then lets
// what is already pending run (bounded); pred's last value. A tick keeps the loop from
// sleeping past the end.
inline bool
LoopUntil(const std::function<bool()> &pred, int seconds = 30)
{
   gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
   guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, TRUE);
   }
   g_source_remove(tick);
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   return pred();
}

using gtkxvfb::StartGtkOnXvfb;

// A shell-safe single-quoted word of s (the checks' paths hold no quote).
inline std::string
Q(const std::string &s)
{
   return "'" + s + "'";
}

// A dictionary file's keys and values, as python reads the file's key = "value" lines.
inline std::map<std::string, std::string>
ReadDict(const std::string &path)
{
   std::string out = oracle::Shell(
      "python3 -c 'import re,sys\n"
      "for k, v in re.findall(r\"^\\s*([^\\s=#]+)\\s*=\\s*\\\"(.*)\\\"\\s*$\", "
      "open(sys.argv[1]).read(), re.M): print(k + \"\\t\" + v)' " + Q(path));
   std::map<std::string, std::string> d;
   for (const std::string &l : oracle::Lines(out)) {
      size_t tab = l.find('\t');
      if (tab != std::string::npos) {
         d[l.substr(0, tab)] = l.substr(tab + 1);
      }
   }
   return d;
}

// The button of the dialog's action area with exactly that label, or null.
inline Gtk::Button *
ButtonOf(Gtk::Dialog *d, const char *label)
{
   for (Gtk::Widget *w : d->get_action_area()->get_children()) {
      auto *b = dynamic_cast<Gtk::Button *>(w);
      if (b != nullptr && b->get_label() == label) {
         return b;
      }
   }
   return nullptr;
}

// A pointer click in the middle of the widget through the X server, once it is mapped
// (false when it is not within 10 s). xdotool returns once the server has the motion,
// press and release (in that order); a round trip then brings them into this client's
// queue, and the loop serves them.
inline bool
Click(Gtk::Widget *w)
{
   if (w == nullptr || !LoopUntil([w] { return w->is_mapped(); }, 10)) {
      return false;
   }
   int ox = 0, oy = 0;
   w->get_window()->get_origin(ox, oy);
   Gtk::Allocation a = w->get_allocation();
   std::string cmd = "timeout 20 xdotool mousemove " +
                     std::to_string(ox + a.get_x() + a.get_width() / 2) + " " +
                     std::to_string(oy + a.get_y() + a.get_height() / 2) + " click 1";
   bool ok = system(cmd.c_str()) == 0;
   gdk_display_sync(gdk_display_get_default());
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   return ok;
}

// The GLib-loop database the managers work on, and the stand-in VM process a VM is
// opened on. A check's fixture holds one and makes its manager on ctx_.
class StandinVM {
protected:
   // false when the database could not be made.
   bool StartLoop()
   {
      Poll_InitGtk();
      poll_ = VmdbPoll_AllocOnGtk();
      if (Vmdb_AllocDb(&db_) != 0) {
         return false;
      }
      ctx_ = std::make_unique<vmdb::Ctx>(db_, poll_);
      return true;
   }

   // Starts the stand-in on cfg, serving the VM tree on its end of a socket pair (its
   // descriptor 3), and opens the VM through mgr on the other end; null with the reason
   // in *why when any step fails.
   cui::VM *OpenOnStandin(cui::VMMgr &mgr, const std::string &cfg, std::string *why)
   {
      int sp[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
         *why = "no socket pair";
         return nullptr;
      }
      standin_ = std::make_unique<KyrnStandin>(cfg, sp[1]);
      close(sp[1]);
      std::string line = standin_->Line();
      if (line != "ready") {
         close(sp[0]);
         *why = "the stand-in started with \"" + line + "\"";
         return nullptr;
      }
      line = standin_->Ask("mks-serve 3");
      if (line != "ok") {
         close(sp[0]);
         *why = "the stand-in answered \"" + line + "\" to mks-serve";
         return nullptr;
      }
      cui::VM *vm = nullptr;
      bool ended = false;
      mgr.OpenVMOnConnection(sp[0], cfg, [&](cui::VM *v, bool) {
         vm = v;
         ended = true;
      }, [&](bool, const cui::Error &e) {
         *why = e.what();
         ended = true;
      });
      if (!LoopUntil([&] { return ended; })) {
         *why = "the open did not end";
      }
      return vm;
   }

   // Ends the stand-in (it must exit cleanly) and the loop; the manager goes first.
   void StopStandinAndLoop()
   {
      ctx_.reset();
      if (standin_) {
         standin_->Ask("quit");
         EXPECT_EQ(standin_->Wait(), 0);
         standin_.reset();
      }
      if (db_ != nullptr) {
         Vmdb_ReleaseDb(db_);
         db_ = nullptr;
      }
      if (poll_ != nullptr) {
         OnPoll_Release(poll_);
         poll_ = nullptr;
      }
      Poll_Exit();
   }

   IVmdbPoll *poll_ = nullptr;
   VmdbDb *db_ = nullptr;
   std::unique_ptr<vmdb::Ctx> ctx_;
   std::unique_ptr<KyrnStandin> standin_;
};

} // namespace standinvm

#endif
