/*
 * The MKS key path: pressed keys, hot keys, hooked keys, key sequences, key repeat for
 * the guest, and the LED, typematic and bell state from the server.
 */
#include "mksKeyboard.h"
#include "mksRemoteMgr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bitset>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksHostKeyboard.h"
#include "mksInt.h"
#include "msg.h"

namespace {

// Codes follow the numbering in mksKeyboard.h: an 0xE0-prefixed key is 256 plus its plain code, so
// right Ctrl is 256 + 29 = 285. Right Shift has a plain code of its own.
constexpr uint16 kLCtrl = 29, kRCtrl = 285, kLShift = 42, kRShift = 54, kLAlt = 56,
                 kRAlt = 312, kLGui = 347, kRGui = 348;

// key and modifiers keep the numbers from the list for the published text, while scanCode is what
// an incoming host code is compared with.
struct HookedKey {
   uint32 key;
   uint32 modifiers;
   uint16 scanCode;
};

// pressed, lastPressed, repeatKey and lastHotKey hold codes after the Alt/GUI swap, but hooked and
// hookedBits hold host codes. Convert with Swap before comparing one kind with the other.
struct KeyState {
   std::bitset<MKS_KEY_CODES> pressed;
   uint16 lastPressed = 0;
   uint16 repeatKey = 0;
   // FALSE while the key waits for its first repeat (the delay applies), TRUE afterwards (the
   // period applies).
   Bool repeating = FALSE;
   uint64 repeatTime = 0;
   struct {
      int enabled = 0, delay = 0, period = 0;
   } typematic;
   int ledState = 0;
   Bool hotKeyInProgress = FALSE;
   Bool spacePressed = FALSE;
   // A key whose press was kept from the guest, so that its release is swallowed too; 0 means none
   // is pending.
   uint16 lastHotKey = 0;
   std::vector<HookedKey> hooked;   // head of the list first
   std::bitset<MKS_KEY_CODES> hookedBits;
};

KeyState gKeys;
MKSHotKeyConfig gConfig = {
   {1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1}, FALSE, FALSE, FALSE, FALSE, TRUE,
   FALSE, FALSE,
};

void (*gSendHook)(uint16, Bool) = nullptr;

/* ---- the default environment: the MKS core and its neighbours ---- */

int DefState() { return MKS_GetState(); }
Bool DefXConnected() { return MKS_IsWindowSystemAttached(); }
Bool DefGrabbed() { return MKS_IsGrabbed(); }
void DefSend(uint16 code, Bool down)
{
   if (gSendHook != nullptr) {
      gSendHook(code, down);
   }
}
void DefHardUngrab() { MKSHardUngrab(); }
void DefLeaveFullScreen() { MKSLeaveFullScreen(FALSE); }
void DefRequestFullScreen() { MKS_RequestFullScreen(); }
void DefNoArg() {}
void DefPublishHooked(const char *text) { MKSVmdb_PublishHookedKey(text); }
uint64 DefNow() { return (uint64)HostinfoSystemTimerUS(); }
void DefSetHostLEDs(int bits) { MKSHostKeyboard_SetLEDs(bits); }
void DefViewerLEDs(int bits) { MKSRemoteMgr_SetLEDState(bits); }
void DefViewerTypematic(int e, int d, int p) { MKSRemoteMgr_SetTypematicInfo((char)e, d, p); }
void DefViewerBell(int a, int b, int c) { MKSRemoteMgr_Bell((char)a, b, c); }

// Filled by position, so the entries must stay in the order of the MKSKeyEnv slots.
const MKSKeyEnv kDefaultEnv = {
   "mks core", DefState, DefXConnected, DefGrabbed, DefSend, DefHardUngrab,
   DefLeaveFullScreen, DefRequestFullScreen, DefNoArg, DefPublishHooked, DefSetHostLEDs,
   DefNoArg, DefViewerLEDs, DefViewerTypematic, DefViewerBell, DefNow,
};

const MKSKeyEnv *gEnv = &kDefaultEnv;

// The mapping is its own inverse: with swapAlt set, 56 becomes 347 and 347 becomes 56. The same
// call therefore turns a host code into a stored one and back.
uint16
Swap(uint16 code)
{
   if (!gConfig.swapAlt) {
      return code;
   }
   switch (code) {
   case kLAlt: return kLGui;
   case kLGui: return kLAlt;
   case kRAlt: return kRGui;
   case kRGui: return kRAlt;
   default: return code;
   }
}

// The code must be below MKS_KEY_CODES, because bitset::test throws on a larger position.
Bool
Down(uint16 code)
{
   return gKeys.pressed.test(code);
}

/* Down as the host sees it: the pressed bits are stored after the swap. */
Bool
DownSwapped(uint16 code)
{
   return gKeys.pressed.test(Swap(code));
}

struct ModCheck {
   int slot;
   uint16 a, b;   // b == 0: one code
};

// Generic slots list both sides and one-sided slots a single code. The hot-key state and the
// required-modifier test share this table, so they agree on which keys belong to a slot.
const ModCheck kChecks[MKS_HK_COUNT] = {
   {MKS_HK_CONTROL, kLCtrl, kRCtrl}, {MKS_HK_RCONTROL, kRCtrl, 0},
   {MKS_HK_LCONTROL, kLCtrl, 0},     {MKS_HK_SHIFT, kLShift, kRShift},
   {MKS_HK_RSHIFT, kRShift, 0},      {MKS_HK_LSHIFT, kLShift, 0},
   {MKS_HK_ALT, kLAlt, kRAlt},       {MKS_HK_RALT, kRAlt, 0},
   {MKS_HK_LALT, kLAlt, 0},          {MKS_HK_GUI, kLGui, kRGui},
   {MKS_HK_RGUI, kRGui, 0},          {MKS_HK_LGUI, kLGui, 0},
};

Bool
IsRequiredModifier(uint16 code)
{
   for (const ModCheck &c : kChecks) {
      if (gConfig.mods[c.slot] == 1 && (code == c.a || (c.b != 0 && code == c.b))) {
         return TRUE;
      }
   }
   return FALSE;
}

// Either side of a modifier sets its bit, so Ctrl and Alt held together give 2 | 1 = 3.
uint32
CurrentModBits()
{
   uint32 bits = 0;
   if (DownSwapped(kLShift) || DownSwapped(kRShift)) bits |= MKS_KEYMOD_SHIFT;
   if (DownSwapped(kLAlt) || DownSwapped(kRAlt)) bits |= MKS_KEYMOD_ALT;
   if (DownSwapped(kLCtrl) || DownSwapped(kRCtrl)) bits |= MKS_KEYMOD_CTRL;
   if (DownSwapped(kLGui) || DownSwapped(kRGui)) bits |= MKS_KEYMOD_GUI;
   return bits;
}

// Takes the host code, since the list is in host codes. The bit test turns away unlisted keys
// before the list is walked.
Bool
MatchHookedKey(uint16 code)
{
   if (!gKeys.hookedBits.test(code)) {
      return FALSE;
   }
   for (const HookedKey &h : gKeys.hooked) {
      if (h.scanCode != code) {
         continue;
      }
      // Modifiers of 0xFFFF stand for the console's own hot-key combination. Other values must
      // match exactly: the pair "28,3" matches Enter with Ctrl and Alt down, but not with Shift
      // held as well (7), and is published as "0x1c,0x3".
      Bool match = h.modifiers == 0xFFFF
                      ? MKSHotKeyModifiersState() == 2
                      : (h.modifiers & 0xF) == CurrentModBits();
      if (match) {
         char text[64];
         snprintf(text, sizeof text, "%#x,%#x", h.key, h.modifiers);
         gEnv->publishHooked(text);
         return TRUE;
      }
   }
   return FALSE;
}

void
Send(uint16 code, Bool down)
{
   gEnv->send(code, down);
}

void
LeaveOrUngrab()
{
   if (gEnv->state() == MKS_STATE_FULLSCREEN) {
      gEnv->leaveFullScreen();
   } else if (gEnv->state() == MKS_STATE_WINDOWED) {
      gEnv->hardUngrab();
   }
}

/*
 * Ctrl+Alt+Del from a hot key. When the hot key is the sequence's own key (keypad Delete,
 * Delete) its bit is already set, and the sequence would take it for a key held before:
 * it would send a stray release first and never the release after, while the physical
 * release is swallowed as the hot key's, leaving the key down in the guest. The trigger
 * is therefore not counted as held for the sequence.
 */
void
HotKeyCtrlAltDel(uint16 trigger, Bool keypad)
{
   uint16 key = keypad ? 83 : 339;
   Bool wasSet = gKeys.pressed.test(key);
   if (key == trigger) {
      gKeys.pressed.reset(key);
   }
   MKS_SendCtrlAltDel(keypad);
   if (key == trigger && wasSet) {
      gKeys.pressed.set(key);
   }
}

/* A hot key: TRUE when consumed. */
Bool
HotKey(uint16 code)
{
   int state = gEnv->state();
   // Bit 1 of the LED state is Num Lock. While it is lit, keypad Insert and Delete type characters
   // and are not taken as hot keys.
   Bool insDelAllowed = (gKeys.ledState & 2) == 0;
   switch (code) {
   case 1:
      if (gConfig.disableHotkeyEscape || !gConfig.allowKeyboardUngrab) {
         return FALSE;
      }
      LeaveOrUngrab();
      return TRUE;
   // Tab is consumed in full screen as well, where nothing is published.
   case 15:
      if (state != MKS_STATE_FULLSCREEN) {
         gEnv->publishTab();
      }
      return TRUE;
   case 28:
   case 284:
      if (!gConfig.allowKeyboardUngrab) {
         return FALSE;
      }
      if (state == MKS_STATE_FULLSCREEN) {
         gEnv->leaveFullScreen();
      } else if (state == MKS_STATE_WINDOWED) {
         gEnv->requestFullScreen();
      }
      return TRUE;
   // Arms a one-shot pass: the next key pressed goes to the guest without a hooked-key or hot-key
   // check, which lets the user send it a combination the console would otherwise take.
   case 57:
      gKeys.spacePressed = TRUE;
      return TRUE;
   case 82:
      if (gConfig.disableHotkeyInsert || !insDelAllowed) {
         return FALSE;
      }
      HotKeyCtrlAltDel(code, TRUE);
      return TRUE;
   case 83:
      if (gConfig.disableHotkeyDelete || !insDelAllowed) {
         return FALSE;
      }
      HotKeyCtrlAltDel(code, TRUE);
      return TRUE;
   case 338:
      if (gConfig.disableHotkeyInsert) {
         return FALSE;
      }
      HotKeyCtrlAltDel(code, FALSE);
      return TRUE;
   // When the guest already sees Ctrl and Alt down, the plain Delete completes Ctrl+Alt+Del by
   // itself, so it is passed on instead of being injected a second time. Down is used here because
   // the guest's view of the modifiers, after the swap, is what counts.
   case 339:
      if (gConfig.disableHotkeyDelete ||
          ((Down(kLCtrl) || Down(kRCtrl)) && (Down(kLAlt) || Down(kRAlt)))) {
         return FALSE;
      }
      HotKeyCtrlAltDel(code, FALSE);
      return TRUE;
   default:
      return FALSE;   // the remote role accepts no other hot key
   }
}

// Must run before a code from outside reaches the bit tables, whose accessors throw when the
// position is out of range.
Bool
ValidCode(uint32 code, const char *from)
{
   if (code >= MKS_KEY_CODES) {
      Log("MKS KB: refusing scan code %u from %s (outside 0-511)\n", code, from);
      return FALSE;
   }
   return TRUE;
}

// Appends at the current end of buf and cuts the text off at size, keeping the terminator. The
// string from Msg_GetString is owned here and freed.
void
AppendText(char *buf, size_t size, const char *idString)
{
   char *s = Msg_GetString(idString);
   size_t used = strlen(buf);
   if (s != nullptr && used < size) {
      snprintf(buf + used, size - used, "%s", s);
   }
   free(s);
}

void
DropLastDash(char *buf)
{
   size_t n = strlen(buf);
   if (n > 0 && buf[n - 1] == '-') {
      buf[n - 1] = '\0';
   }
}

}  // namespace

/* ---- set-up ---- */

const MKSKeyEnv *
MKSKB_DefaultEnv(void)
{
   return &kDefaultEnv;
}

// The record is kept by pointer, not copied, so it must stay valid for as long as it is installed.
void
MKSKB_SetEnv(const MKSKeyEnv *env)
{
   gEnv = env != nullptr ? env : &kDefaultEnv;
}

void
MKSKB_SetSendHook(void (*fn)(uint16 code, Bool down))
{
   gSendHook = fn;
}

void
MKSKB_SetHotKeyConfig(const MKSHotKeyConfig *config)
{
   gConfig = *config;
   static const int generic[][3] = {
      {MKS_HK_CONTROL, MKS_HK_RCONTROL, MKS_HK_LCONTROL},
      {MKS_HK_SHIFT, MKS_HK_RSHIFT, MKS_HK_LSHIFT},
      {MKS_HK_ALT, MKS_HK_RALT, MKS_HK_LALT},
      {MKS_HK_GUI, MKS_HK_RGUI, MKS_HK_LGUI},
   };
   // Without this, a generic slot could contradict its own sides. With MKS_HK_CONTROL at 1, both
   // sides become -1, so either Ctrl key is enough; at 0, both must be up. A generic -1 leaves the
   // sides as configured.
   for (const auto &g : generic) {
      int v = gConfig.mods[g[0]];
      if (v == 0 || v == 1) {
         gConfig.mods[g[1]] = gConfig.mods[g[2]] = v == 0 ? 0 : -1;
      }
   }
}

void
MKSKB_GetHotKeyConfig(MKSHotKeyConfig *config)
{
   *config = gConfig;
}

void
MKSKB_PowerOn(void)
{
   // The hooked keys are carried across the reset; everything else, including the LED and
   // typematic state, returns to its initial value.
   std::vector<HookedKey> hooked = std::move(gKeys.hooked);
   std::bitset<MKS_KEY_CODES> hookedBits = gKeys.hookedBits;
   gKeys = KeyState();
   gKeys.hooked = std::move(hooked);   // the list lives from attach to detach
   gKeys.hookedBits = hookedBits;
}

Bool
MKSKB_IsKeyDown(uint16 code)
{
   return code < MKS_KEY_CODES && Down(code);
}

/* ---- the key path ---- */

void
MKS_KeyEvent(uint16 code, Bool down)
{
   MKS_ProcessKeyEvent(code, down, TRUE);
}

void
MKS_ProcessKeyEvent(uint16 hostCode, Bool down, Bool hotKeys)
{
   if (gEnv->state() == MKS_STATE_OFF) {
      return;
   }
   if (!ValidCode(hostCode, "a key event")) {
      return;
   }
   // From here on the code is the guest's. Only the hooked-key match below still needs the host's.
   uint16 code = Swap(hostCode);
   if (down) {
      gKeys.pressed.set(code);
      gKeys.lastPressed = code;
      // A further press of the same key, such as the host's own auto-repeat, must not restart the
      // timer. Only the latest key repeats: hold 30, press 48, and 48 takes over; once 48 is
      // released nothing repeats, though 30 is still down.
      if (code != gKeys.repeatKey) {
         gKeys.repeatKey = code;
         gKeys.repeating = FALSE;
         gKeys.repeatTime = gEnv->nowUS();
      }
   } else {
      gKeys.pressed.reset(code);
      if (code == gKeys.repeatKey) {
         gKeys.repeatKey = 0;
      }
   }
   // Without a window system there are no console hot keys to recognise, so the key goes straight
   // to the guest.
   if (!gEnv->xConnected()) {
      Send(code, down);
      return;
   }
   // The guest never saw this key's press. The test comes before the hotKeys check so that the
   // release made by MKSKB_ReleaseAllKeys is swallowed as well.
   if (!down && gKeys.lastHotKey != 0 && code == gKeys.lastHotKey) {
      gKeys.lastHotKey = 0;
      return;
   }
   if (!hotKeys) {
      Send(code, down);
      return;
   }
   if (down) {
      if (gKeys.spacePressed) {
         gKeys.spacePressed = FALSE;
         Send(code, down);
         return;
      }
      // Any ordinary press ends the modifiers-only gesture, so letting go of the modifiers after a
      // hot key or a typed key does not ungrab.
      gKeys.hotKeyInProgress = FALSE;
      if (MatchHookedKey(hostCode)) {
         gKeys.lastHotKey = code;
         return;
      }
      int m = MKSHotKeyModifiersState();
      if (m < 2) {
         Send(code, down);
         return;
      }
      // The guest still gets the modifier. The combination is now complete, and if it is let go
      // with no other key pressed in between, the release branch below ungrabs.
      if (IsRequiredModifier(code)) {
         gKeys.hotKeyInProgress = TRUE;
         Send(code, down);
         return;
      }
      uint16 previous = gKeys.lastHotKey;
      // Set before HotKey runs, because its callbacks may ungrab and release all keys; this key's
      // release must already be known as one to swallow. If the key is not consumed, the earlier
      // value is put back.
      gKeys.lastHotKey = code;
      if (HotKey(code)) {
         return;
      }
      gKeys.lastHotKey = previous;
      Send(code, down);
      return;
   }
   // With Ctrl and Alt required, releasing Alt leaves state 1 and nothing happens; releasing Ctrl
   // then gives 0 and the console ungrabs or leaves full screen. The release itself is still sent
   // below, so the guest does not keep the modifier down.
   if (gKeys.hotKeyInProgress && MKSHotKeyModifiersState() == 0) {
      if (gConfig.allowKeyboardUngrab) {
         int state = gEnv->state();
         if (state == MKS_STATE_WINDOWED) {
            gEnv->hardUngrab();
         } else if (state == MKS_STATE_FULLSCREEN &&
                    !gConfig.disableExitFullScreenOnHotkeyRelease) {
            gEnv->leaveFullScreen();
         }
      }
      gKeys.hotKeyInProgress = FALSE;
   }
   Send(code, down);
}

// Returns 2 when every slot is met, 1 when some required modifier is down and no forbidden one is,
// otherwise 0. With the default of Ctrl and Alt at 1, Ctrl alone gives 1, both give 2, and Shift
// changes nothing because its slots are -1. If all slots are -1 the result is always 2, so every
// key is tried as a hot key.
int
MKSHotKeyModifiersState(void)
{
   if (gConfig.disableHotkeys) {
      return 0;
   }
   Bool allPass = TRUE;
   int violations = 0, satisfied = 0;
   for (const ModCheck &c : kChecks) {
      int v = gConfig.mods[c.slot];
      Bool down = DownSwapped(c.a) || (c.b != 0 && DownSwapped(c.b));
      if (v == 0) {
         if (down) {
            violations++;
            allPass = FALSE;
         }
      } else if (v == 1) {
         if (down) {
            satisfied++;
         } else {
            allPass = FALSE;
         }
      }
   }
   if (allPass) {
      return 2;
   }
   return violations == 0 && satisfied > 0 ? 1 : 0;
}

// Ordinary keys go up first and modifiers last, so the guest does not see a modifier vanish under
// a key still held. Passing FALSE for hotKeys keeps these releases from setting off the ungrab
// gesture.
void
MKSKB_ReleaseAllKeys(void)
{
   static const uint16 kSkip[] = {kLCtrl, kLShift, kRShift, kLAlt, kRCtrl, 298, 310,
                                  kRAlt, kLGui, kRGui};
   static const uint16 kModOrder[] = {kLCtrl, kRCtrl, kLAlt, kRAlt, kLShift, kRShift,
                                      kLGui, kRGui};
   /*
    * The bits hold codes after the Alt/GUI swap, and the key path swaps on entry: hand
    * it the host code so that the bit that is down is the one released.
    */
   for (uint16 code = 1; code <= 510; code++) {
      Bool skip = FALSE;
      for (uint16 s : kSkip) {
         skip = skip || s == code;
      }
      if (!skip && Down(code)) {
         MKS_ProcessKeyEvent(Swap(code), FALSE, FALSE);
      }
   }
   for (uint16 code : kModOrder) {
      if (Down(code)) {
         MKS_ProcessKeyEvent(Swap(code), FALSE, FALSE);
      }
   }
}

// Sends straight to the guest and leaves the pressed table alone, so the table keeps describing
// the physical keys. Modifiers are brought to the wanted state and restored afterwards. For
// Ctrl+Alt+Del with left Shift held, the guest gets Ctrl down, Alt down, Shift up, Delete down and
// up, Ctrl up, Alt up, Shift down.
void
MKS_SendKeySequence(uint16 key, uint32 mods)
{
   if (gEnv->state() == MKS_STATE_OFF || !ValidCode(key, "a key sequence")) {
      return;
   }
   struct Mod {
      uint16 code;
      uint32 bit;
      Bool was;
      Bool changed;
   } seq[] = {
      {kLCtrl, MKS_KEYMOD_CTRL, FALSE, FALSE}, {kLAlt, MKS_KEYMOD_ALT, FALSE, FALSE},
      {kLShift, MKS_KEYMOD_SHIFT, FALSE, FALSE}, {kRShift, MKS_KEYMOD_SHIFT, FALSE, FALSE},
      {kLGui, MKS_KEYMOD_GUI, FALSE, FALSE},
   };
   Bool keyWasDown = Down(key);
   for (Mod &m : seq) {
      m.was = Down(m.code);
   }
   // A key already held is released first so that the guest sees a fresh press. It is then left
   // down, because its physical release is still to come.
   if (keyWasDown) {
      Send(key, FALSE);
   }
   for (Mod &m : seq) {
      Bool want = (mods & m.bit) != 0;
      if (want != m.was) {
         Send(m.code, want);
         m.changed = TRUE;
      }
   }
   Send(key, TRUE);
   if (!keyWasDown) {
      Send(key, FALSE);
   }
   for (Mod &m : seq) {
      if (m.changed) {
         Send(m.code, m.was);
      }
   }
}

void
MKS_SendCtrlAltDel(Bool keypad)
{
   MKS_SendKeySequence(keypad ? 83 : 339, MKS_KEYMOD_CTRL | MKS_KEYMOD_ALT);
}

/* ---- hooked keys ---- */

int
MKSKB_SetHookedKeys(const char *list)
{
   gKeys.hooked.clear();
   gKeys.hookedBits.reset();
   if (list == nullptr) {
      return 0;
   }
   int taken = 0;
   std::string text(list);
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find(';', pos);
      if (end == std::string::npos) {
         end = text.size();
      }
      std::string pair = text.substr(pos, end - pos);
      pos = end + 1;
      if (pair.empty()) {
         continue;
      }
      long long key = 0, mods = 0;
      char tail = 0;
      // The %lli conversions accept decimal, 0x hexadecimal and leading-zero octal. The extra %c
      // catches trailing text: "28,3x" converts three items and is refused.
      if (sscanf(pair.c_str(), "%lli,%lli%c", &key, &mods, &tail) != 2) {
         Log("KHBKL: Unable to parse keystring at: '%s'\n", pair.c_str());
         continue;
      }
      // Clamped before the cast, since 4294967297 would otherwise wrap to 1 and pass the range
      // check.
      if (key < 0 || !ValidCode((uint32)(key > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : key),
                                "the hooked-key list")) {
         continue;
      }
      HookedKey h = {(uint32)key, (uint32)mods, (uint16)key};
      // Inserted at the front, so when several entries match the same press, the one latest in the
      // list wins.
      gKeys.hooked.insert(gKeys.hooked.begin(), h);
      gKeys.hookedBits.set(h.scanCode);
      taken++;
   }
   return taken;
}

/* ---- hot-key texts ---- */

void
MKSGetHotKeyPrefix(char *buf, size_t size)
{
   static const char *const kNames[MKS_HK_COUNT] = {
      MSGID(key.ctrl) "Ctrl",           MSGID(key.rightCtrl) "Right Ctrl",
      MSGID(key.leftCtrl) "Left Ctrl",  MSGID(key.shift) "Shift",
      MSGID(key.rightShift) "Right Shift", MSGID(key.leftShift) "Left Shift",
      MSGID(key.alt) "Alt",             MSGID(key.rightAlt) "Right Alt",
      MSGID(key.leftAlt) "Left Alt",    MSGID(key.win) "Win",
      MSGID(key.rightWin) "Right Win",  MSGID(key.leftWin) "Left Win",
   };
   if (size == 0) {
      return;
   }
   buf[0] = '\0';
   for (int i = 0; i < MKS_HK_COUNT; i++) {
      if (gConfig.mods[i] > 0) {
         AppendText(buf, size, kNames[i]);
         size_t used = strlen(buf);
         if (used + 1 < size) {
            buf[used] = '-';
            buf[used + 1] = '\0';
         }
      }
   }
}

// Gives "Ctrl-Alt" by default. With no required modifier there is nothing to let go of, so Esc is
// named, or the text stays empty if Esc is disabled. The size must be at least 1, as buf[0] is
// read.
void
MKSGetUngrabKeys(char *buf, size_t size)
{
   MKSGetHotKeyPrefix(buf, size);
   if (buf[0] != '\0') {
      DropLastDash(buf);
   } else if (!gConfig.disableHotkeyEscape) {
      AppendText(buf, size, MSGID(key.esc) "Esc");
   }
}

void
MKSGetEnterFullScreenKeys(char *buf, size_t size)
{
   MKSGetHotKeyPrefix(buf, size);
   AppendText(buf, size, MSGID(key.enter) "Enter");
}

void
MKSGetLeaveFullScreenKeys(char *buf, size_t size)
{
   MKSGetHotKeyPrefix(buf, size);
   // Names a key when releasing the modifiers does not leave full screen, for example
   // "Ctrl-Alt-Esc", or "Ctrl-Alt-Enter" if Esc is disabled. Otherwise the modifiers alone are the
   // answer.
   if (gConfig.disableExitFullScreenOnHotkeyRelease || buf[0] == '\0') {
      AppendText(buf, size, gConfig.disableHotkeyEscape ? MSGID(key.enter) "Enter"
                                                        : MSGID(key.esc) "Esc");
   } else {
      DropLastDash(buf);
   }
}

/* ---- LEDs, typematic, bell ---- */

namespace {

void
StoreLEDs(int bits)
{
   if (bits == gKeys.ledState) {
      return;
   }
   gKeys.ledState = bits;
   // The host's lights are changed only during a grab; at other times the state is just stored.
   if (gEnv->xConnected() && gEnv->grabbed()) {
      gEnv->setHostLEDs(bits);
   }
}

}  // namespace

// Unlike MKS_ClientSetLEDs, this also passes the state on to the viewers, even when it has not
// changed.
void
MKS_SetLEDs(int bits)
{
   StoreLEDs(bits);
   gEnv->viewerLEDs(bits);
}

void
MKS_ClientSetLEDs(int bits)
{
   StoreLEDs(bits);
}

int
MKS_GetLEDs(void)
{
   return gKeys.ledState;
}

void
MKS_ClientSetTypematicInfo(int enabled, int delay, int period)
{
   gKeys.typematic.enabled = enabled;
   gKeys.typematic.delay = delay;
   gKeys.typematic.period = period;
}

void
MKS_SetTypematicInfo(int enabled, int delay, int period)
{
   MKS_ClientSetTypematicInfo(enabled, delay, period);
   gEnv->viewerTypematic(enabled, delay, period);
}

void
MKS_Beep(int a, int b, int c)
{
   if (gEnv->state() == MKS_STATE_OFF || MKS_NoBeep()) {
      return;
   }
   // A zero first argument silences only the host bell; the viewers are still told.
   if (gEnv->xConnected() && a != 0) {
      gEnv->hostBell();
   }
   gEnv->viewerBell(a, b, c);
}

/* ---- key repeat for the guest ---- */

namespace {

Bool
RepeatDue()
{
   if (!gKeys.typematic.enabled || gKeys.repeatKey == 0) {
      return FALSE;
   }
   // The wait counts from the press or from the last repeat. With a delay of 500000 and a period
   // of 100000 microseconds, the first repeat is due 0.5 s after the press and the next 0.1 s
   // after that one.
   uint64 wait = (uint64)(uint32)(gKeys.repeating ? gKeys.typematic.period
                                                  : gKeys.typematic.delay);
   return gEnv->nowUS() >= gKeys.repeatTime + wait;
}

}  // namespace

Bool
MKSKB_TypematicEnabled(void)
{
   return gKeys.typematic.enabled != 0;
}

Bool
MKSKeyFirstRepeatDue(void)
{
   return !gKeys.repeating && RepeatDue();
}

void
MKSKeyRepeat(void)
{
   // The tick has synchronised with X before a first repeat (MKSKeyFirstRepeatDue), so
   // a release already on its way has cancelled it by now.
   if (!RepeatDue()) {
      return;
   }
   gKeys.repeating = TRUE;
   // Restarted from the current time, so a late tick yields one repeat and not a burst to catch
   // up. The repeat goes directly to the guest, past the hot-key checks.
   gKeys.repeatTime = gEnv->nowUS();
   Send(gKeys.repeatKey, TRUE);
}

/* The prefix the core publishes as "mks/hotKeyPrefix" at window-system attach. */
const char *
MKSHotKeyPrefixText(void)
{
   // The buffer is shared by all calls and rewritten by each, so the caller must not free it or
   // expect an earlier text to last.
   static char prefix[128];
   MKSGetHotKeyPrefix(prefix, sizeof prefix);
   return prefix;
}
