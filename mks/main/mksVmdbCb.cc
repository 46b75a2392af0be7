/*
 * The MKS mirror's side that listens: the UI's window- and grab-state requests, key and
 * focus events, the ungrab settings, the hot-key configuration and the preferences.
 * Every callback runs on the MKS thread from the poll loop and reads through a fresh
 * publish context; unknown values are logged and ignored.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "mks.h"
#include "mksHostKeyboard.h"
#include "mksGrab.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksKeyboard.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "mksVmdbInt.h"
#include "preference.h"
#include "vmdbUtil.h"

namespace {

MKSVmdbPrefs gPrefs = {TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, 0, 0};
Bool gAllowButtonDownMotionUngrab;
int32 gFullscreenDesktop;

/*
 * The request node of a state request: the changed "new" entry holds a reference to it
 * (relative to the entry). "" when there is none.
 */
std::string
RequestNode(VmdbOp *ops)
{
   if (ops == nullptr || ops->kind != VMDB_OP_SET || ops->path == nullptr ||
       ops->value == nullptr || ops->value[0] == '\0') {
      return "";
   }
   char node[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(ops->path, ops->value, node) < 0) {
      return "";
   }
   std::string r = node;
   if (r.back() != '/') {
      r += '/';
   }
   return r;
}

/* A path relative to a request node, resolved ("../../val" is the state's value). */
std::string
Beside(const std::string &r, const char *rel)
{
   char out[VMDB_PATH_SIZE];
   return VmdbUtil_ResolvePath(r.c_str(), rel, out) < 0 ? std::string() : std::string(out);
}

/* Reads a request's current and wanted values; the warning names the caller. */
bool
ReadRequest(VmdbCtx *c, const std::string &r, char *current, char *wanted, const char *fmt)
{
   VmdbError e = Vmdb_Get(c, Beside(r, "../../val").c_str(), current, 64);
   if (e >= 0) {
      e = Vmdb_Get(c, (r + "val").c_str(), wanted, 64);
   }
   if (e < 0) {
      Log(fmt, MKSVmdbErrorText(e));
      return false;
   }
   return true;
}

void
UnsetNew(VmdbCtx *c, const std::string &r)
{
   Vmdb_Unset(c, Beside(r, "../../new").c_str());
}

/* The pointer's place in the guest, clamped to the screen or not. */
void
PointerPosition(bool clamp, int32 *x, int32 *y)
{
   *x = *y = 0;
   MKSHostOps_GetCursorPosition(x, y);
   if (clamp) {
      MKSModeInfo m;
      MKS_GetGuestMode(&m);
      *x = *x < 0 ? 0 : (m.width > 0 && *x >= (int32)m.width ? (int32)m.width - 1 : *x);
      *y = *y < 0 ? 0 : (m.height > 0 && *y >= (int32)m.height ? (int32)m.height - 1 : *y);
   }
}

/* TRUE/FALSE of a changed entry (a set with a non-zero number or "true"). */
Bool
IsTrue(const char *v)
{
   return v != nullptr && (strcasecmp(v, "true") == 0 || strtol(v, nullptr, 0) != 0);
}

}  // namespace

void
MKSVmdbWindowStateRequest(const char *requestNode)
{
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   std::string r = requestNode;
   char current[64] = "", wanted[64] = "";
   if (ReadRequest(c, r, current, wanted, "MKSVmdbCbWindowState Failed (this is OK): %s\n") &&
       strcmp(current, wanted) != 0) {
      if (strcmp(wanted, "fullScreen") == 0) {
         MKS_RequestFullScreen();
      } else if (strcmp(wanted, "windowed") == 0) {
         MKS_FullScreen(FALSE, FALSE);
      } else {
         Log("MKSVmdbCbWindowState: requesting invalid window state %s\n", wanted);
      }
   }
   UnsetNew(c, r);
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbWindowState(VmdbCtx *, VmdbOp *ops)
{
   std::string r = RequestNode(ops);
   if (!r.empty()) {
      MKSVmdbWindowStateRequest(r.c_str());
   }
}

void
MKSVmdbCbGrabState(VmdbCtx *, VmdbOp *ops)
{
   std::string r = RequestNode(ops);
   VmdbCtx *c = r.empty() ? nullptr : MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   char current[64] = "", wanted[64] = "";
   if (ReadRequest(c, r, current, wanted, "MKSVmdbCbGrabState Failed: %s\n")) {
      if (MKS_GetLocalConsole() == nullptr) {
         Log("MKSVmdbCbGrabState is called when no local console is present.\n");
         // A grab is kept for the local console to come; a release withdraws it.
         MKS_SetGrabPending(strncmp(wanted, "grabbed", 7) == 0);
      } else if (strcmp(current, wanted) != 0) {
         int32 x, y;
         if (strcmp(wanted, "grabbedMotion") == 0) {
            PointerPosition(false, &x, &y);
            MKS_Grab(TRUE, x, y);
         } else if (strncmp(wanted, "grabbed", 7) == 0) {
            PointerPosition(true, &x, &y);
            MKS_Grab(FALSE, x, y);
         } else if (strncmp(wanted, "ungrabbedSoft", 13) == 0) {
            MKS_Ungrab(FALSE);
         } else if (strncmp(wanted, "ungrabbed", 9) == 0) {
            MKS_Ungrab(TRUE);
         } else {
            Log("MKSVmdbCbGrabState: requesting invalid grab state %s\n", wanted);
         }
      }
   }
   UnsetNew(c, r);
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbKeyEvent(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   int32 code = 0, mods = 0;
   VmdbError e = Vmdb_GetInt(c, "mks/keyEvent/scancode", &code);
   if (e >= 0) {
      e = Vmdb_GetInt(c, "mks/keyEvent/modifiers", &mods);
   }
   if (e < 0) {
      Log("MKSVmdbCbKeyEvent failed: %s\n", MKSVmdbErrorText(e));
   } else if (code != 0 || mods != 0) {
      MKS_SendKeySequence((uint16)code, (uint32)mods);
      Vmdb_SetInt(c, "mks/keyEvent/modifiers", 0);
      Vmdb_SetInt(c, "mks/keyEvent/scancode", 0);
   }
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbFocusEvent(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   Bool focus = FALSE;
   VmdbError e = Vmdb_GetBool(c, "mks/focusEvent", &focus);
   if (e < 0) {
      Log("MKSVmdbCbFocusEvent failed: %s\n", MKSVmdbErrorText(e));
   } else if (focus) {
      /* The UI gave the console the focus: the VM hears of it. */
      MKSRole_SetFocus(TRUE);
      Vmdb_SetBool(c, "mks/focusEvent", FALSE);
   }
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbFocusState(VmdbCtx *, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind == VMDB_OP_SET && op->value != nullptr) {
         MKSRole_SetFocus(strtol(op->value, nullptr, 10) != 0 || IsTrue(op->value));
      }
   }
}

void
MKSVmdbCbDnDUngrab(VmdbCtx *, VmdbOp *ops)
{
   if (ops == nullptr || ops->kind != VMDB_OP_SET) {
      return;
   }
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   Bool allow = FALSE;
   VmdbError e = Vmdb_GetBool(c, "mks/allowButtonDownMotionUngrab", &allow);
   if (e < 0) {
      Warning("MKSVmdbCbDnDUngrab failed: %s\n", MKSVmdbErrorText(e));
      allow = FALSE;
   }
   gAllowButtonDownMotionUngrab = allow;
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbKeyboardUngrab(VmdbCtx *, VmdbOp *ops)
{
   if (ops == nullptr || ops->kind != VMDB_OP_SET) {
      return;
   }
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   Bool allow = TRUE;
   VmdbError e = Vmdb_GetBool(c, "mks/allowKeyboardUngrab", &allow);
   if (e < 0) {
      Warning("MKSVmdbCbKeyboardUngrab failed: %s\n", MKSVmdbErrorText(e));
      allow = TRUE;
   }
   MKSHotKeyConfig hk;
   MKSKB_GetHotKeyConfig(&hk);
   hk.allowKeyboardUngrab = allow;
   MKSKB_SetHotKeyConfig(&hk);
   Vmdb_FreeCtx(c);
}

void
MKSVmdbCbFullscreenDesktop(VmdbCtx *, VmdbOp *ops)
{
   /* Kept for the X layer, which does nothing with it. */
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      if (op->kind == VMDB_OP_SET && op->value != nullptr) {
         gFullscreenDesktop = (int32)strtol(op->value, nullptr, 0);
      }
   }
}

void
MKSVmdbCbHotkey(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   static const struct {
      const char *name;
      int slot;
   } mods[] = {
      {"control", MKS_HK_CONTROL},       {"shift", MKS_HK_SHIFT},
      {"alt", MKS_HK_ALT},               {"gui", MKS_HK_GUI},
      {"rightControl", MKS_HK_RCONTROL}, {"leftControl", MKS_HK_LCONTROL},
      {"rightShift", MKS_HK_RSHIFT},     {"leftShift", MKS_HK_LSHIFT},
      {"rightAlt", MKS_HK_RALT},         {"leftAlt", MKS_HK_LALT},
      {"rightGUI", MKS_HK_RGUI},         {"leftGUI", MKS_HK_LGUI},
   };
   MKSHotKeyConfig hk;
   MKSKB_GetHotKeyConfig(&hk);
   VmdbError e = 0;
   for (const auto &m : mods) {
      int32 v = 0;
      e = Vmdb_GetInt(c, (std::string("mks/hotkey/") + m.name).c_str(), &v);
      if (e < 0) {
         break;
      }
      hk.mods[m.slot] = v < 0 ? -1 : (v > 0 ? 1 : 0);
   }
   Bool *flags[] = {&hk.disableHotkeyDelete, &hk.disableHotkeyInsert, &hk.disableHotkeyEscape,
                    &hk.disableExitFullScreenOnHotkeyRelease};
   static const char *const names[] = {"disableHotkeyDelete", "disableHotkeyInsert",
                                       "disableHotkeyEscape",
                                       "disableExitFullScreenOnHotkeyRelease"};
   for (int i = 0; i < 4 && e >= 0; i++) {
      e = Vmdb_GetBool(c, (std::string("mks/hotkey/") + names[i]).c_str(), flags[i]);
   }
   if (e < 0) {
      Log("MKSVmdbCbHotkey failed: ret = %s\n", MKSVmdbErrorText(e));
   }
   /* What was read before a failure holds. */
   MKSKB_SetHotKeyConfig(&hk);
   Vmdb_FreeCtx(c);
   MKSVmdb_SetHotkeyPrefix(MKSHotKeyPrefixText());
}

void
MKSVmdbCbPrefs(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = MKSVmdbPublishCtx();
   if (c == nullptr) {
      return;
   }
   MKSVmdbPrefs p = gPrefs;
   struct {
      const char *name;
      Bool *value;
   } flags[] = {
      {"motionGrab", &p.motionGrab},
      {"motionUngrab", &p.motionUngrab},
      {"ungrabIfObscured", &p.ungrabIfObscured},
      {"grabOnKeyPress", &p.grabOnKeyPress},
      {"grabOnMouseClick", &p.grabOnMouseClick},
      {"hideCursorOnUngrab", &p.hideCursorOnUngrab},
      {"partialGrab", &p.partialGrab},
      {"mapMacShortcutKeys", &p.mapMacShortcutKeys},
      {"mapControlAndGUIClick", &p.mapControlAndGUIClick},
      {"mapISONumpadEnterToAltGr", &p.mapISONumpadEnterToAltGr},
      {"handleFullScreen", &p.handleFullScreen},
   };
   VmdbError e = 0;
   for (const auto &f : flags) {
      e = Vmdb_GetBool(c, (std::string("mks/prefs/") + f.name).c_str(), f.value);
      if (e < 0) {
         break;
      }
   }
   static const char *const fit[] = {"none", "fitHostToGuest", "fitGuestToHost"};
   static const char *const gaming[] = {"automatic", "relativeMouse", "absoluteMouse"};
   struct {
      const char *name;
      const char *const *values;
      int32 *out;
   } enums[] = {{"fullScreenFitMode", fit, &p.fullScreenFitMode},
                {"gamingMouseMode", gaming, &p.gamingMouseMode}};
   for (const auto &en : enums) {
      if (e < 0) {
         break;
      }
      char v[64] = "";
      e = Vmdb_Get(c, (std::string("mks/prefs/") + en.name).c_str(), v, sizeof v);
      if (e < 0) {
         break;
      }
      int k = 0;
      while (k < 3 && strcmp(v, en.values[k]) != 0) {
         k++;
      }
      if (k < 3) {
         *en.out = k;
      } else {
         Log("MKSVmdbCbPrefs: unknown %s %s\n", en.name, v);
      }
   }
   if (e < 0) {
      Log("MKSVmdbCbPrefs failed: ret = %s\n", MKSVmdbErrorText(e));
   }
   gPrefs = p;
   Vmdb_FreeCtx(c);
   MKSGrab_SetPreferences(gPrefs.motionGrab, Preference_GetBool(FALSE, "mks.stayInFullScreen"));
   MKSHostKeyboard_SetGrabOnKeyPress(gPrefs.grabOnKeyPress);
   MKSGrab_SetFullScreenPreferences(gPrefs.handleFullScreen, gPrefs.fullScreenFitMode,
                                    gPrefs.hideCursorOnUngrab);
}

void
MKSVmdb_GetPrefs(MKSVmdbPrefs *prefs)
{
   *prefs = gPrefs;
}

Bool
MKSVmdb_AllowButtonDownMotionUngrab(void)
{
   return gAllowButtonDownMotionUngrab;
}
