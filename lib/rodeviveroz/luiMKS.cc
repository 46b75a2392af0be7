#include "luiMKS.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <glib.h>

#include <atkmm/object.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cnx.h"
#include "config.h"
#include "cuiCnx.h"
#include "cuiText.h"
#include "log.h"
#include "luiVM.h"
#include "msg.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPipe_Streams.h"

namespace lui {

const utf::string MKS::sFullScreenKey = "0x1c,0xffff";

namespace {

/*
 * The window's own keys that carry no modifier: with the pointer over the console the
 * console takes every key, and these would reach the guest instead of the window. The
 * console hooks them and hands them back to the window's accelerators (scan code in the
 * console's form, GDK key).
 */
const struct {
   const char *scanCode;
   guint keyval;
} kWindowKeys[] = {
   {"0x57,0", GDK_F11},   // full screen
   {"0x43,0", GDK_F9},    // the full-screen bar's pin
};

// Every wait of the hand-shake is bounded: a VM that stops answering fails the start.
const int kStepMs = 10000;

bool
ReadFor(int fd, void *buf, size_t n)
{
   auto *p = static_cast<unsigned char *>(buf);
   while (n > 0) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, kStepMs) <= 0) {
         return false;
      }
      ssize_t r = read(fd, p, n);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= (size_t)r;
   }
   return true;
}

bool
WriteAll(int fd, const void *buf, size_t n)
{
   return send(fd, buf, n, MSG_NOSIGNAL) == (ssize_t)n;
}

/*
 * The VM's side of the console connection speaks RFB 3.8 with security "None": the
 * stream is left right before ServerInit, where the console takes it over.
 */
bool
Handshake(int fd, std::string *why)
{
   char version[12];
   unsigned char count = 0, types[255], result[4], none = 1, shared = 1;
   if (!ReadFor(fd, version, 12) || memcmp(version, "RFB 003.008\n", 12) != 0) {
      *why = "the virtual machine's console does not speak RFB 3.8";
      return false;
   }
   if (!WriteAll(fd, version, 12) || !ReadFor(fd, &count, 1) || count == 0 ||
       !ReadFor(fd, types, count)) {
      *why = "the virtual machine's console offered no security type";
      return false;
   }
   if (memchr(types, none, count) == nullptr) {
      *why = "the virtual machine's console wants a security type this console lacks";
      return false;
   }
   if (!WriteAll(fd, &none, 1) || !ReadFor(fd, result, 4) ||
       memcmp(result, "\0\0\0\0", 4) != 0 || !WriteAll(fd, &shared, 1)) {
      *why = "the virtual machine's console refused the connection";
      return false;
   }
   return true;
}

bool
SendFd(int sock, int fd)
{
   char byte = 0;
   struct iovec iov = {&byte, 1};
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } u;
   memset(&u, 0, sizeof u);
   struct msghdr m = {};
   m.msg_iov = &iov;
   m.msg_iovlen = 1;
   m.msg_control = u.buf;
   m.msg_controllen = sizeof u.buf;
   struct cmsghdr *c = CMSG_FIRSTHDR(&m);
   c->cmsg_level = SOL_SOCKET;
   c->cmsg_type = SCM_RIGHTS;
   c->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(c), &fd, sizeof fd);
   return sendmsg(sock, &m, MSG_NOSIGNAL) == 1;
}

// What the worker hands back to the main loop.
struct Connected {
   std::shared_ptr<bool> alive;
   MKS *self;
   int fd;
   std::string error;
};


} // namespace

// The console's drawing area: its X window is the console's parent window, and it is
// exactly the guest's screen (the console's own window covers it): what lies around it
// is the viewport's, painted as the console's background.
class MKS::Area : public Gtk::DrawingArea {
public:
   Area()
   {
      set_double_buffered(false);
      set_app_paintable(true);
      // No button or key events of our own: the console selects them on this window,
      // and X gives a window's button presses to one client only.
      get_accessible()->set_name("console");
   }
};

ScrolledMks::ScrolledMks()
{
   set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
   set_shadow_type(Gtk::SHADOW_NONE);
}

void
ScrolledMks::on_size_allocate(Gtk::Allocation &allocation)
{
   // Scroll bars only when the picture does not fit: GTK's automatic bars, once shown,
   // stay for a window that fits the picture exactly.
   if (!fitLocked_ && get_child() != nullptr) {
      Gtk::Requisition r = get_child()->size_request();
      int border = 2 * static_cast<int>(get_border_width());
      int dx = border, dy = border;
      if (get_shadow_type() != Gtk::SHADOW_NONE) {
         dx += 2 * get_style()->get_xthickness();
         dy += 2 * get_style()->get_ythickness();
      }
      bool fits = r.width <= allocation.get_width() - dx &&
                  r.height <= allocation.get_height() - dy;
      Gtk::PolicyType want = fits ? Gtk::POLICY_NEVER : Gtk::POLICY_AUTOMATIC;
      Gtk::PolicyType h, v;
      get_policy(h, v);
      if (h != want || v != want) {
         set_policy(want, want);
      }
   }
   Gtk::ScrolledWindow::on_size_allocate(allocation);
}

void
ScrolledMks::SetFitLocked(bool locked)
{
   if (locked == fitLocked_) {
      return;
   }
   fitLocked_ = locked;
   // Locked: no bars, so the window around has to take the whole screen.
   set_policy(locked ? Gtk::POLICY_NEVER : Gtk::POLICY_AUTOMATIC,
              locked ? Gtk::POLICY_NEVER : Gtk::POLICY_AUTOMATIC);
   changed.emit();
}

MKS::MKS(const void *, lui::VM *vm)
   : cui::MKS(vm->GetCtx(), vm->GetVMPath()), vm_(vm), scrolled_(new ScrolledMks()),
     area_(new Area())
{
   auto *viewport = Gtk::manage(new Gtk::Viewport(*scrolled_->get_hadjustment(),
                                                  *scrolled_->get_vadjustment()));
   viewport->set_shadow_type(Gtk::SHADOW_NONE);
   // Larger than the guest's screen, the view shows the picture centred on the
   // background; no window of the console's reaches beyond the picture, so nothing left
   // there by a menu or an earlier layout stays painted.
   viewport->modify_bg(Gtk::STATE_NORMAL, Gdk::Color(kBackground));
   viewport->add(*Gtk::manage(area_));
   scrolled_->add(*viewport);
   viewport->show();
   // The viewport gives its child all of its room: the area is put back to the guest's
   // size, in the middle of it.
   conns_.push_back(viewport->signal_size_allocate().connect(
      [this, viewport](Gtk::Allocation &a) { CentreArea(*viewport, a); }, true));
   area_->show();
   conns_.push_back(hookedKeyPressed.connect(sigc::mem_fun(*this, &MKS::OnWindowKey)));
   conns_.push_back(area_->signal_realize().connect(sigc::mem_fun(*this, &MKS::OnAreaRealized)));
   // The area moving into another top-level window (the embedded view's full screen and
   // back) gets a new X window: the console is given that one once it is realized.
   conns_.push_back(area_->signal_unrealize().connect([this]() { windowGiven_ = false; }));
   conns_.push_back(area_->signal_size_allocate().connect(
      [this](Gtk::Allocation &) { GiveWindow(); }));
   conns_.push_back(screenChanged.connect(sigc::mem_fun(*this, &MKS::OnScreenChanged)));

   // The console connection blocks: a worker makes it. A VM of a server is reached with
   // a login of its own, over the VM process's TLS session.
   std::string cfg = vm->GetConfigPath();
   auto *job = new Connected{alive_, this, -1, ""};
   cui::Cnx *server = vm->GetConnection();
   CnxAuthParams *remote = server != nullptr ? server->NewServiceParams(cfg, "mks") : nullptr;
   utf::string host = server != nullptr ? server->GetHost() : utf::string();
   std::thread([job, cfg, remote, host] {
      int fd = -1;
      if (remote != nullptr || !host.empty()) {
         fd = cui::Cnx::ConnectService(remote, host, &job->error);
      } else {
         CnxConnection *cnx = Cnx_NewConnection();
         CnxAuthParams *params = CnxUtil_NewAuthParams(nullptr, 0, nullptr, nullptr,
                                                       cfg.c_str(), "mks");
         bool ok = cnx != nullptr && params != nullptr && Cnx_Connect(params, cnx);
         // A copy of its own: the connection's record may close the one it holds.
         fd = ok ? fcntl(Cnx_GetFd(cnx, FALSE), F_DUPFD_CLOEXEC, 3) : -1;
         if (fd < 0) {
            const char *m = cnx != nullptr ? Cnx_GetErrorMessage(cnx) : nullptr;
            job->error = m != nullptr && *m != '\0' ? m : "The connection failed.";
         }
         if (cnx != nullptr) {
            Cnx_FreeConnection(cnx);
         }
         CnxUtil_FreeAuthParams(params);
      }
      if (fd >= 0 && !Handshake(fd, &job->error)) {
         close(fd);
         fd = -1;
      }
      job->fd = fd;
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer d) -> gboolean {
         auto *j = static_cast<Connected *>(d);
         if (*j->alive) {
            j->self->OnConnected(j->fd, j->error);
            j->fd = -1;
         }
         return G_SOURCE_REMOVE;
      }, job, [](gpointer d) {
         auto *j = static_cast<Connected *>(d);
         if (j->fd >= 0) {
            close(j->fd);
         }
         delete j;
      });
   }).detach();
}

MKS::~MKS()
{
   *alive_ = false;
   for (sigc::connection &c : conns_) {
      c.disconnect();
   }
   StopConsole();
   // The console's window went with the console: the area's own can go now.
   delete scrolled_;
}

const char *const MKS::kBackground = "black";

void
MKS::CentreArea(Gtk::Viewport &viewport, const Gtk::Allocation &a)
{
   if (!area_->is_visible()) {
      return;
   }
   Gtk::Requisition r{};
   gtk_widget_get_child_requisition(GTK_WIDGET(area_->gobj()), &r);
   int border = static_cast<int>(viewport.get_border_width());
   int w = std::max(r.width, a.get_width() - 2 * border);
   int h = std::max(r.height, a.get_height() - 2 * border);
   // In the viewport's inner window, which is at least the picture's size.
   Gtk::Allocation c((w - r.width) / 2, (h - r.height) / 2, std::max(r.width, 1),
                     std::max(r.height, 1));
   Gtk::Allocation now = area_->get_allocation();
   if (now.get_x() != c.get_x() || now.get_y() != c.get_y() ||
       now.get_width() != c.get_width() || now.get_height() != c.get_height()) {
      area_->size_allocate(c);
   }
}

void
MKS::SetHookedKeys(const utf::string &keys)
{
   utf::string all = keys;
   for (const auto &k : kWindowKeys) {
      all = all + "; " + k.scanCode;
   }
   cui::MKS::SetHookedKeys(all);
}

void
MKS::OnWindowKey(const utf::string &key)
{
   for (const auto &k : kWindowKeys) {
      if (key != k.scanCode) {
         continue;
      }
      Gtk::Container *top = area_->get_toplevel();
      if (auto *w = dynamic_cast<Gtk::Window *>(top)) {
         gtk_accel_groups_activate(G_OBJECT(w->gobj()), k.keyval, GdkModifierType(0));
      }
      return;
   }
}

Gtk::Widget *
MKS::GetConsoleArea()
{
   return area_;
}

pid_t
MKS::GetConsolePid() const
{
   return pid_;
}

void
MKS::OnConnected(int fd, const utf::string &error)
{
   if (fd < 0) {
      OnConsoleGone(cui::Format(MSGID(lui.mks.noConnection)
                                "Cannot connect to the virtual machine's console: %s", error));
      return;
   }
   char *libdir = Config_GetPathName("/usr/lib/zorvik", "libdir");
   std::string exe = std::string(libdir != nullptr ? libdir : "/usr/lib/zorvik") +
                     "/bin/zorvik-remotemks";
   free(libdir);
   if (access(exe.c_str(), X_OK) != 0) {
      close(fd);
      OnConsoleGone(cui::Format(MSGID(lui.mks.noProgram)
                                "The console program %s cannot be run: %s", exe,
                                std::string(strerror(errno))));
      return;
   }
   int db[2], host[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, db) != 0) {
      close(fd);
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noPipe)
                                        "Cannot make the console's connections."));
      return;
   }
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host) != 0) {
      close(db[0]);
      close(db[1]);
      close(fd);
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noPipe)
                                        "Cannot make the console's connections."));
      return;
   }
   // Everything the child needs is made before the fork: after it only plain calls.
   std::string display = gdk_display_get_name(gdk_display_get_default());
   std::vector<std::string> args = {exe, "-@", "vm=1;gui=true;vmdbPipeHandle=10", "-H", "11",
                                    "-P", "2", "-I"};
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   std::string displayEnv = "DISPLAY=" + display;
   std::vector<char *> envp;
   for (char **e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "DISPLAY=", 8) != 0) {
         envp.push_back(*e);
      }
   }
   envp.push_back(displayEnv.data());
   envp.push_back(nullptr);
   pid_t pid = fork();
   if (pid == 0) {
      // Above every target first, so that no move overwrites a source.
      int a = fcntl(db[1], F_DUPFD, 20), b = fcntl(host[1], F_DUPFD, 20);
      if (a < 0 || b < 0 || dup2(a, 10) != 10 || dup2(b, 11) != 11) {
         _exit(127);
      }
      close(a);
      close(b);
      signal(SIGPIPE, SIG_DFL);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
   }
   close(db[1]);
   close(host[1]);
   if (pid < 0) {
      close(db[0]);
      close(host[0]);
      close(fd);
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noStart) "Cannot start the console."));
      return;
   }
   pid_ = pid;
   running_ = true;
   hostSock_ = host[0];
   // The console reads its connection blocking, as an accepted socket comes.
   int fl = fcntl(fd, F_GETFL);
   if (fl >= 0) {
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
   }
   bool passed = SendFd(hostSock_, fd);
   close(fd);
   Log("lui::MKS: started %s (pid %d) for %s\n", exe.c_str(), (int)pid,
       vm_->GetConfigPath().c_str());
   std::shared_ptr<bool> alive = alive_;
   struct Watch {
      std::shared_ptr<bool> alive;
      MKS *self;
   };
   childWatch_ = g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, [](GPid, gint status, gpointer d) {
      auto *w = static_cast<Watch *>(d);
      if (!*w->alive) {
         return;
      }
      w->self->childWatch_ = 0;
      w->self->pid_ = -1;
      w->self->running_ = false;
      w->self->OnConsoleGone(WIFEXITED(status) && WEXITSTATUS(status) == 0
                                ? utf::string()
                                : cui::Format(MSGID(lui.mks.died)
                                              "The console ended with status %d.", status));
   }, new Watch{alive, this}, [](gpointer d) { delete static_cast<Watch *>(d); });
   if (!passed) {
      close(db[0]);
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noHandoff)
                                        "Cannot hand the console its connection."));
      return;
   }

   // The console's tree, mirrored here as the VM's is, in a database of its own.
   if (Vmdb_AllocDb(&consoleDb_) < 0) {
      consoleDb_ = nullptr;
      close(db[0]);
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noPipe)
                                        "Cannot make the console's connections."));
      return;
   }
   consoleCtx_ = std::make_unique<vmdb::Ctx>(consoleDb_, GetCtx().GetPoll());
   vmdb::Ctx &ctx = *consoleCtx_;
   char cnx[VMDB_PATH_SIZE];
   // The console's side speaks the stream form of the pipe, on a descriptor of its own.
   fcntl(db[0], F_SETFL, O_NONBLOCK);
   VmdbPipe *pipe = VmdbPipeStreams_New(db[0], FALSE);
   pipe->AddRef(pipe);
   VmdbError err = Vmdb_ConnectOnPipe(ctx.GetDb(), VMDB_CNX_SUBSCRIBER, pipe, ctx.GetPoll(), cnx);
   pipe->Release(pipe);
   if (err < 0) {
      OnConsoleGone(Vmdb_GetErrorText(err));
      return;
   }
   cnxPath_ = cnx;
   if (cnxPath_.back() != '/') {
      cnxPath_ += '/';
   }
   localPath_ = "/console/";
   try {
      std::string type = cnxPath_ + "type/sub/";
      mountReq_ = ctx.NewArrayIndex(type + "mountState/req/#");
      std::string e = mountReq_ + "val/path/#1/";
      conns_.push_back(ctx.Watch(mountReq_ + "status", [this](const utf::string &,
                                                              const utf::string &v, bool set) {
         if (set && (v == "done" || v == "error")) {
            OnMounted(v == "done");
         }
      }));
      conns_.push_back(ctx.Watch(cnxPath_ + "lastError", [this](const utf::string &,
                                                                const utf::string &v, bool set) {
         if (set && atoi(v.c_str()) < 0) {
            OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.lost)
                                              "The connection to the console was lost."));
         }
      }));
      ctx.BeginTransaction();
      ctx.Set(type + "mountState/new", mountReq_);
      ctx.Set(e + "local", localPath_);
      ctx.Set(e + "remote", "/vm/#1/");
      ctx.Set(e + "present", "1");
      ctx.Set(e + "doUnset", "1");
      ctx.EndTransaction(true);
   } catch (const vmdb::Error &x) {
      if (!Vmdb_NotInTransaction(ctx.Raw())) {
         Vmdb_EndTransaction(ctx.Raw(), FALSE);
      }
      OnConsoleGone(x.what());
   }
}

void
MKS::OnMounted(bool ok)
{
   if (ended_ || !GetConsolePath().empty()) {
      return;
   }
   if (!ok) {
      OnConsoleGone(cui::GetLocalString(MSGID(lui.mks.noTree)
                                        "The console's state could not be read."));
      return;
   }
   try {
      // The UI's console preferences, as the console reads them before it has a window.
      static const char *const kPrefs[][2] = {
         {"motionGrab", "1"}, {"motionUngrab", "1"}, {"ungrabIfObscured", "1"},
         {"grabOnKeyPress", "0"}, {"grabOnMouseClick", "1"}, {"hideCursorOnUngrab", "1"},
         {"partialGrab", "1"}, {"mapMacShortcutKeys", "1"}, {"mapControlAndGUIClick", "1"},
         {"mapISONumpadEnterToAltGr", "1"}, {"handleFullScreen", "0"},
         {"fullScreenFitMode", "none"}, {"gamingMouseMode", "automatic"},
      };
      consoleCtx_->BeginTransaction();
      for (const auto &kv : kPrefs) {
         consoleCtx_->Set(localPath_ + "mks/prefs/" + kv[0], kv[1]);
      }
      consoleCtx_->EndTransaction(true);
   } catch (const vmdb::Error &x) {
      if (!Vmdb_NotInTransaction(consoleCtx_->Raw())) {
         Vmdb_EndTransaction(consoleCtx_->Raw(), FALSE);
      }
      OnConsoleGone(x.what());
      return;
   }
   Bind(consoleCtx_.get(), localPath_);
   GiveWindow();
}

void
MKS::OnAreaRealized()
{
   GiveWindow();
}

void
MKS::GiveWindow()
{
   if (windowGiven_ || ended_ || GetConsolePath().empty() || !area_->is_realized()) {
      return;
   }
   // The console takes the window's size when it is given: only once the area has
   // grown to the guest's screen.
   std::pair<int, int> size = GetGuestResolution();
   Gtk::Allocation a = area_->get_allocation();
   if (size.first > 0 && (a.get_width() < size.first || a.get_height() < size.second)) {
      return;
   }
   windowGiven_ = true;
   GdkWindow *w = area_->get_window()->gobj();
   try {
      // The display first, then the window, as the console takes them.
      consoleCtx_->Set(localPath_ + "mks/view/display",
                       gdk_display_get_name(gdk_window_get_display(w)));
      consoleCtx_->Set(localPath_ + "mks/view/val",
                       std::to_string((unsigned long)GDK_WINDOW_XID(w)));
   } catch (const vmdb::Error &x) {
      windowGiven_ = false;
      OnConsoleGone(x.what());
      return;
   }
   started.emit();
}

void
MKS::OnScreenChanged()
{
   std::pair<int, int> size = GetGuestResolution();
   if (size.first > 0 && size.second > 0) {
      area_->set_size_request(size.first, size.second);
   }
   scrolled_->changed.emit();
}

void
MKS::OnConsoleGone(const utf::string &why)
{
   if (ended_) {
      return;
   }
   ended_ = true;
   if (!why.empty()) {
      Log("lui::MKS: %s\n", why.c_str());
   }
   StopConsole();
   ended.emit(why);
}

void
MKS::ReleaseDb()
{
   if (!consoleCtx_ && consoleDb_ == nullptr) {
      return;
   }
   // Later, from the main loop: this may run inside one of the context's own watches.
   struct Held {
      std::unique_ptr<vmdb::Ctx> ctx;
      VmdbDb *db;
   };
   auto *held = new Held{std::move(consoleCtx_), consoleDb_};
   consoleDb_ = nullptr;
   g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                   held, [](gpointer d) {
                      auto *h = static_cast<Held *>(d);
                      h->ctx.reset();
                      if (h->db != nullptr) {
                         Vmdb_ReleaseDb(h->db);
                      }
                      delete h;
                   });
}

void
MKS::StopConsole()
{
   Bind(nullptr, "");
   if (!cnxPath_.empty()) {
      // The console ends once its tree's connection closes.
      Vmdb_Disconnect(consoleDb_, cnxPath_.c_str());
      cnxPath_.clear();
   }
   if (hostSock_ >= 0) {
      close(hostSock_);
      hostSock_ = -1;
   }
   if (childWatch_ != 0) {
      g_source_remove(childWatch_);
      childWatch_ = 0;
   }
   if (pid_ > 0) {
      int status = 0;
      pid_t got = 0;
      // Bounded: 5 s for a clean end, then it is killed.
      for (int i = 0; i < 100 && (got = waitpid(pid_, &status, WNOHANG)) == 0; i++) {
         struct timespec ts = {0, 50 * 1000 * 1000};
         nanosleep(&ts, nullptr);
      }
      if (got == 0) {
         Log("lui::MKS: the console (pid %d) did not end; killing it\n", (int)pid_);
         kill(pid_, SIGKILL);
         waitpid(pid_, &status, 0);
      }
      // -1: GLib's child watch reaped it before its source went.
      bool clean = got < 0 || (got == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0);
      Log("lui::MKS: the console (pid %d) ended%s, status %d\n", (int)pid_,
          got == 0 ? " killed" : "", status);
      pid_ = -1;
      running_ = false;
      if (!ended_) {
         ended_ = true;
         ended.emit(clean ? utf::string()
                          : cui::Format(MSGID(lui.mks.died) "The console ended with status %d.",
                                        status));
      }
   }
   ReleaseDb();
}

} // namespace lui
