#include "cuiMKS.h"

#include <glib.h>

#include "cuiText.h"
#include "mksInterface.h"
#include "log.h"
#include "msg.h"
#include "vmdbArray.h"

namespace cui {

namespace {

const char *
StateValue(MKS::GrabState s)
{
   return s == MKS::GRAB_GRABBED ? "grabbed" : s == MKS::GRAB_UNGRABBED_SOFT ? "ungrabbedSoft"
                                                                            : "ungrabbedHard";
}

utf::string
RefusedText()
{
   return GetLocalString(MSGID(cui.mks.refused) "The console refused the input request.");
}

} // namespace

struct MKS::GrabRequest {
   GrabState want;
   EmptySlot done;
   AbortSlot aborted;
   guint timer = 0;
   guint retry = 0;   // the console's one request slot was taken: sent when it is free
   utf::string sent;  // the release written into the slot, until the console takes it
   guint taken = 0;
};

// The interface's C callbacks, each turned into the object's signal.
struct MKSCallbacks {
   static MKS *Self(void *d) { return static_cast<MKS *>(d); }
   static const MKSInterfaceCallbacks *Table()
   {
      static MKSInterfaceCallbacks t = [] {
         MKSInterfaceCallbacks c = {};
         c.presentChanged = [](MKSInterface *, void *d, int8) {
            Self(d)->presentChanged.emit();
            Self(d)->CheckGrabRequest();
         };
         c.grabStateChanged = [](MKSInterface *, void *d, MKSGrabState) {
            Self(d)->OnGrabState();
         };
         c.virtualScreenChanged = [](MKSInterface *, void *d) { Self(d)->screenChanged.emit(); };
         c.windowStateChanged = [](MKSInterface *, void *d, MKSWindowState) {
            Self(d)->windowStateChanged.emit();
         };
         c.messageEvent = [](MKSInterface *, void *d, MKSInterfaceMsg *msg) {
            // The console waits for its messages' answers: without a dialog to ask,
            // each gets its default choice.
            utf::string text = msg->text != nullptr ? msg->text : "";
            Log("cui::MKS: the console says (%s): %s\n", msg->type != nullptr ? msg->type : "",
                text.c_str());
            msg->choice = msg->defaultChoice;
            msg->suppress = 0;
            Self(d)->messagePosted.emit(utf::string(msg->type != nullptr ? msg->type : ""), text);
         };
         c.hookedKeyPressed = [](MKSInterface *, void *d, const char *key) {
            Self(d)->hookedKeyPressed.emit(utf::string(key != nullptr ? key : ""));
         };
         return c;
      }();
      return &t;
   }
};

MKS::MKS(vmdb::Ctx &ctx, const utf::string &vmPath) : ctx_(ctx), vmPath_(vmPath)
{
   try {
      watches_.push_back(ctx_.Watch(vmPath_ + "led/dev/#", [this](const utf::string &,
                                                                   const utf::string &, bool) {
         ledsChanged.emit();
      }));
   } catch (const vmdb::Error &) {
      // An entry without the VM schema has no LEDs to follow.
   }
}

MKS::~MKS()
{
   *alive_ = false;
   for (sigc::connection &c : watches_) {
      c.disconnect();
   }
   if (grab_ && grab_->timer != 0) {
      g_source_remove(grab_->timer);
   }
   if (grab_ && grab_->retry != 0) {
      g_source_remove(grab_->retry);
   }
   MKSInterface_Destroy(mks_);
}

void
MKS::Bind(vmdb::Ctx *consoleCtx, const utf::string &consolePath)
{
   MKSInterface_Destroy(mks_);
   mks_ = nullptr;
   console_ = consoleCtx;
   consolePath_ = consoleCtx != nullptr ? consolePath : utf::string();
   if (console_ != nullptr) {
      mks_ = MKSInterface_CreateFromCtx(console_->Raw(), consolePath.c_str(),
                                        MKSCallbacks::Table(), this);
   }
   if (mks_ != nullptr) {
      if (!hookedKeys_.empty()) {
         MKSInterface_SetHookedKeys(mks_, hookedKeys_.c_str());
      }
      MKSInterface_SetAllowKeyboardUngrab(mks_, allowKeyboardUngrab_);
   } else if (grab_) {
      EndGrabRequest(false, false, GetLocalString(MSGID(cui.mks.gone)
                                                  "The virtual machine's console has ended."));
   }
   presentChanged.emit();
   grabStateChanged.emit();
   screenChanged.emit();
}

bool
MKS::IsPresent() const
{
   return mks_ != nullptr && MKSInterface_IsPresent(mks_);
}

MKS::GrabState
MKS::GetGrabState() const
{
   return mks_ == nullptr ? GRAB_UNKNOWN : GrabState(MKSInterface_GetGrabState(mks_));
}

void
MKS::OnGrabState()
{
   grabStateChanged.emit();
   CheckGrabRequest();
}

void
MKS::SetGrabState(GrabState state, const EmptySlot &done, const AbortSlot &aborted)
{
   if (grab_) {
      EndGrabRequest(false, true, GetLocalString(MSGID(cui.mks.superseded)
                                                 "A newer input request replaced this one."));
   }
   auto req = std::make_unique<GrabRequest>();
   req->want = state;
   req->done = done;
   req->aborted = aborted;
   if (state == GRAB_UNKNOWN || mks_ == nullptr) {
      grab_ = std::move(req);
      EndGrabRequest(false, false, mks_ == nullptr
                                      ? GetLocalString(MSGID(cui.mks.noConsole)
                                                       "The virtual machine has no console.")
                                      : GetLocalString(MSGID(cui.mks.badState)
                                                       "That input state cannot be asked for."));
      return;
   }
   bool busy = false;
   utf::string entry;
   bool sent = GetGrabState() == state || SendGrab(state, &busy, &entry);
   grab_ = std::move(req);
   WatchTaken(entry);
   if (!sent && !busy) {
      EndGrabRequest(false, false, RefusedText());
      return;
   }
   if (!sent) {
      // The console has not yet taken the last request (it answers a grab before it frees
      // the slot): this one goes as soon as the slot is free, within the same time limit.
      grab_->retry = g_timeout_add(20, [](gpointer d) -> gboolean {
         MKS *self = static_cast<MKS *>(d);
         bool stillBusy = false;
         utf::string entry;
         if (self->GetGrabState() == self->grab_->want ||
             self->SendGrab(self->grab_->want, &stillBusy, &entry)) {
            self->grab_->retry = 0;
            self->WatchTaken(entry);
            self->CheckGrabRequest();
            return G_SOURCE_REMOVE;
         }
         if (stillBusy) {
            return G_SOURCE_CONTINUE;
         }
         self->grab_->retry = 0;
         self->EndGrabRequest(false, false, RefusedText());
         return G_SOURCE_REMOVE;
      }, this);
   }
   grab_->timer = g_timeout_add_seconds(10, [](gpointer d) -> gboolean {
      MKS *self = static_cast<MKS *>(d);
      self->grab_->timer = 0;
      self->EndGrabRequest(false, false, GetLocalString(MSGID(cui.mks.noAnswer)
                                                        "The console did not answer in time."));
      return G_SOURCE_REMOVE;
   }, this);
   // Already there: still ended from the main loop, not inside this call.
   std::shared_ptr<bool> alive = alive_;
   PostToMainLoop([this, alive] {
      if (*alive) {
         CheckGrabRequest();
      }
   });
}

bool
MKS::SendGrab(GrabState state, bool *busy, utf::string *entry)
{
   *busy = false;
   std::string base = consolePath_ + "mks/grabState/";
   try {
      if (!console_->Get(base + "new").empty()) {
         *busy = true;
         return false;
      }
   } catch (const vmdb::Error &) {
      return false;
   }
   if (state == GRAB_GRABBED) {
      return MKSInterface_Grab(mks_, 1);
   }
   // The interface grabs only; a release is the same request with another value.
   try {
      utf::string e = console_->NewArrayIndex(base + "req/#");
      console_->BeginTransaction();
      console_->Set(e + "val", StateValue(state));
      console_->Set(base + "new", e);
      console_->EndTransaction(true);
      *entry = e;
   } catch (const vmdb::Error &) {
      if (!Vmdb_NotInTransaction(console_->Raw())) {
         Vmdb_EndTransaction(console_->Raw(), FALSE);
      }
      return false;
   }
   return true;
}

/*
 * A soft release asked for while the input is released hard changes nothing: the console
 * takes the request and writes no new state. Once it has taken it (the slot no longer
 * holds it; the console writes its state before it frees the slot), the state it left is
 * the answer, and a hard release is as released as a soft one. Waiting for a new state
 * ran into the time limit instead.
 */
void
MKS::WatchTaken(const utf::string &entry)
{
   if (entry.empty() || !grab_ || grab_->want != GRAB_UNGRABBED_SOFT) {
      return;
   }
   grab_->sent = entry;
   grab_->taken = g_timeout_add(20, [](gpointer d) -> gboolean {
      MKS *self = static_cast<MKS *>(d);
      utf::string slot;
      try {
         slot = self->console_->Get(self->consolePath_ + "mks/grabState/new");
      } catch (const vmdb::Error &) {
         return G_SOURCE_CONTINUE;   // unreadable for now: the time limit still holds
      }
      if (slot == self->grab_->sent) {
         return G_SOURCE_CONTINUE;
      }
      self->grab_->taken = 0;
      if (self->GetGrabState() == GRAB_UNGRABBED_HARD) {
         self->EndGrabRequest(true, false, "");
      }
      return G_SOURCE_REMOVE;
   }, this);
}

void
MKS::CheckGrabRequest()
{
   if (grab_ && GetGrabState() == grab_->want) {
      EndGrabRequest(true, false, "");
   }
}

void
MKS::EndGrabRequest(bool ok, bool cancelled, const utf::string &why)
{
   std::unique_ptr<GrabRequest> req = std::move(grab_);
   if (req->timer != 0) {
      g_source_remove(req->timer);
   }
   if (req->retry != 0) {
      g_source_remove(req->retry);
   }
   if (req->taken != 0) {
      g_source_remove(req->taken);
   }
   EmptySlot done = req->done;
   AbortSlot aborted = req->aborted;
   PostToMainLoop([ok, cancelled, why, done, aborted] {
      if (ok) {
         if (done) {
            done();
         }
      } else if (aborted) {
         aborted(cancelled, Error(why));
      }
   });
}

std::pair<int, int>
MKS::GetGuestResolution() const
{
   if (mks_ == nullptr) {
      return {0, 0};
   }
   int w = MKSInterface_GetVirtualScreenWidth(mks_);
   int h = MKSInterface_GetVirtualScreenHeight(mks_);
   return w > 0 && h > 0 ? std::make_pair(w, h) : std::make_pair(0, 0);
}

utf::string
MKS::GetHotKeyPrefix() const
{
   if (mks_ == nullptr) {
      return "";
   }
   try {
      return console_->Get(consolePath_ + "mks/hotKeyPrefix");
   } catch (const vmdb::Error &) {
      return "";
   }
}

bool
MKS::IsFullScreen() const
{
   return mks_ != nullptr && MKSInterface_IsFullScreen(mks_);
}

void
MKS::SetHookedKeys(const utf::string &keys)
{
   // Empty entries (a hot key that is not set) carry nothing for the console.
   utf::string list;
   size_t at = 0;
   while (at <= keys.size()) {
      size_t end = keys.find(';', at);
      if (end == std::string::npos) {
         end = keys.size();
      }
      std::string one = keys.substr(at, end - at);
      size_t a = one.find_first_not_of(' '), b = one.find_last_not_of(' ');
      if (a != std::string::npos) {
         list += (list.empty() ? "" : ";") + one.substr(a, b - a + 1);
      }
      at = end + 1;
   }
   hookedKeys_ = list;
   if (mks_ != nullptr) {
      MKSInterface_SetHookedKeys(mks_, hookedKeys_.c_str());
   }
}

void
MKS::SetAllowKeyboardUngrab(bool allow)
{
   allowKeyboardUngrab_ = allow;
   if (mks_ != nullptr) {
      MKSInterface_SetAllowKeyboardUngrab(mks_, allow);
   }
}

bool
MKS::SendCtrlAltDel()
{
   return mks_ != nullptr && MKSInterface_SendCtrlAltDel(mks_);
}

std::vector<MKS::Led>
MKS::GetLeds() const
{
   std::vector<Led> out;
   char cur[VMDB_PATH_SIZE];
   std::string start = vmPath_ + "led/dev/#";
   if (start.size() >= sizeof cur) {
      return out;
   }
   memcpy(cur, start.c_str(), start.size() + 1);
   // The elements follow the array's placeholder as its siblings.
   for (int n = 0; n < 256 && Vmdb_GetNextSibling(ctx_.Raw(), cur, cur) == 0; n++) {
      std::string b = cur;
      if (b.empty() || b.back() != '/') {
         b += '/';
      }
      try {
         out.push_back({ctx_.Get(b + "key"), ctx_.Get(b + "type"), ctx_.Get(b + "state")});
      } catch (const vmdb::Error &) {
      }
   }
   return out;
}

} // namespace cui
