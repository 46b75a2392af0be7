/*
 * cui::MKS: the UI's side of a running VM's console (mouse, keyboard and screen). It
 * mirrors what the console publishes in its "mks/" subtree (present, grab state, guest
 * screen size, hot-key prefix, window state) and the VM's device LEDs ("led/dev/#" of
 * the VM's entry), and passes the UI's requests on: grab and release, the hooked keys,
 * whether the keyboard may ungrab, Ctrl+Alt+Del. It works through the MKS interface
 * (lib/mksinterface) on the console's entry, which the console object that starts the
 * console (lui::MKS) binds once the console's tree is mounted; before that, and after
 * the console ended, every read answers "not there" (grab state unknown, size 0 x 0)
 * and requests are kept (hooked keys, keyboard ungrab) or refused (grab).
 *
 * Every signal runs on the main loop. A grab request ends in exactly one of its slots,
 * later, from the main loop: done once the console reports the state asked for, aborted
 * when it is refused, superseded by a newer request (cancelled), the console ends, or
 * the console does not answer within ten seconds.
 */
#ifndef RODEVIVEROZ_CUI_MKS_H
#define RODEVIVEROZ_CUI_MKS_H

#include <sigc++/sigc++.h>

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "cuiSlots.h"
#include "utfString.h"
#include "vmdbCtx.h"

struct MKSInterface;

namespace cui {

class MKS : public sigc::trackable {
public:
   // The console's input grab, as the console publishes it.
   enum GrabState {
      GRAB_UNGRABBED_HARD = 0,   // released: only a click or Ctrl+G grabs again
      GRAB_UNGRABBED_SOFT = 1,   // released: the pointer's entry may grab again
      GRAB_GRABBED = 2,
      GRAB_UNKNOWN = 3,          // no console (yet)
   };

   // One device LED of the VM ("led/dev/#"): its key, type and state ("off", "on",
   // "disconnected").
   struct Led {
      utf::string key, type, state;
   };

   // ctx: the UI's database context with the VM's entry at vmPath (ending "/"); both
   // outlive the object.
   MKS(vmdb::Ctx &ctx, const utf::string &vmPath);
   virtual ~MKS();

   bool IsPresent() const;
   GrabState GetGrabState() const;
   // Asks the console to grab (GRAB_GRABBED) or release (GRAB_UNGRABBED_SOFT or
   // GRAB_UNGRABBED_HARD) the input.
   void SetGrabState(GrabState state, const EmptySlot &done = EmptySlot(),
                     const AbortSlot &aborted = AbortSlot());
   // The guest's screen: width first; 0 x 0 without a console.
   std::pair<int, int> GetGuestResolution() const;
   // The prefix of the console's hot keys ("Ctrl-Alt-"), "" without a console.
   utf::string GetHotKeyPrefix() const;
   bool IsFullScreen() const;
   // The keys the console reports instead of passing them to the guest: scan-code hot
   // keys joined by "; " (empty entries are skipped). Kept for a console started later.
   void SetHookedKeys(const utf::string &keys);
   const utf::string &GetHookedKeys() const { return hookedKeys_; }
   // Whether the keyboard's release sequence may ungrab; kept for a later console.
   void SetAllowKeyboardUngrab(bool allow);
   bool SendCtrlAltDel();
   std::vector<Led> GetLeds() const;

   sigc::signal<void> presentChanged;
   sigc::signal<void> grabStateChanged;
   // The guest's screen size changed.
   sigc::signal<void> screenChanged;
   sigc::signal<void> windowStateChanged;
   // A hooked key was pressed: its scan-code text.
   sigc::signal<void, const utf::string &> hookedKeyPressed;
   sigc::signal<void> ledsChanged;
   // The console posted a message (its type, its text); it has been answered with its
   // default choice already.
   sigc::signal<void, const utf::string &, const utf::string &> messagePosted;

protected:
   // Binds the console's entry (ending "/", with "mks/" below it) in the console's
   // context (which outlives the binding); null unbinds. The kept hooked keys and
   // keyboard setting reach the console.
   void Bind(vmdb::Ctx *consoleCtx, const utf::string &consolePath);
   const utf::string &GetConsolePath() const { return consolePath_; }
   // The context of the VM's entry.
   vmdb::Ctx &GetCtx() { return ctx_; }
   const utf::string &GetVMPath() const { return vmPath_; }

private:
   struct GrabRequest;
   friend struct MKSCallbacks;
   void OnGrabState();
   void CheckGrabRequest();
   // Writes the request into the console's request slot; *busy: the slot still holds the
   // last one; *entry: the request written, for a release.
   bool SendGrab(GrabState state, bool *busy, utf::string *entry);
   void WatchTaken(const utf::string &entry);
   void EndGrabRequest(bool ok, bool cancelled, const utf::string &why);

   vmdb::Ctx &ctx_;
   vmdb::Ctx *console_ = nullptr;
   utf::string vmPath_, consolePath_;
   MKSInterface *mks_ = nullptr;
   utf::string hookedKeys_;
   bool allowKeyboardUngrab_ = true;
   std::unique_ptr<GrabRequest> grab_;
   std::list<sigc::connection> watches_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace cui

#endif
