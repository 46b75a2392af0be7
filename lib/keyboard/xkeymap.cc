/*
 * Host keyboard maps: keycode tables, language detection and language tables.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Bool

#include "xkeymap.h"

#include <array>
#include <string>

#include "dictionary.h"
#include "log.h"
#include "msg.h"
#include "preference.h"
#include "productState.h"
#include "url.h"
#include "vm_assert.h"

// Used twice by XKeymap_PowerOn: as the default of the "libdir" preference and again if that
// lookup returns null.
#define ZV_LIBDIR "/usr/lib/zorvik"

namespace {

using Map = std::array<uint16, 256>;

// Indexed by X keycode. Values of 0x100 and up are extended scan codes, and 0 means the key has
// none.
Map
MakeXkbMap()
{
   // The braces zero the whole array, so a keycode that nothing below sets, such as 118, 119 or
   // 136 and up, reads as 0.
   Map m{};
   // X keycodes here are the scan code plus 8: 9 gives 0x01, 36 gives 0x1C and 96 gives 0x58.
   for (int k = 9; k <= 96; k++) m[k] = (uint16)(k - 8);
   // The same offset again above the listed block: 120 gives 0x70 and 135 gives 0x7F.
   for (int k = 120; k <= 135; k++) m[k] = (uint16)(k - 8);
   static const uint16 rest[][2] = {
      {97, 0x147}, {98, 0x148}, {99, 0x149}, {100, 0x14B}, {101, 0x14C}, {102, 0x14D},
      {103, 0x14F}, {104, 0x150}, {105, 0x151}, {106, 0x152}, {107, 0x153}, {108, 0x11C},
      {109, 0x11D}, {110, 0x100}, {111, 0x137}, {112, 0x135}, {113, 0x138}, {114, 0x100},
      {115, 0x15B}, {116, 0x15C}, {117, 0x15D},
   };
   for (auto &r : rest) m[r[0]] = r[1];
   return m;
}

Map
MakeEvdevMap()
{
   Map m{};
   // The linear run ends five keycodes earlier than in the xkb table, at 91 (0x53). 92 is left at
   // 0, and from 93 on the codes follow no common offset and are listed singly.
   for (int k = 9; k <= 91; k++) m[k] = (uint16)(k - 8);
   static const uint16 rest[][2] = {
      {93, 0x76}, {94, 0x56}, {95, 0x57}, {96, 0x58}, {97, 0x73}, {98, 0x78}, {99, 0x77},
      {100, 0x79}, {101, 0x70}, {102, 0x7B}, {103, 0x5C}, {104, 0x11C}, {105, 0x11D},
      {106, 0x135}, {107, 0x137}, {108, 0x138}, {110, 0x147}, {111, 0x148}, {112, 0x149},
      {113, 0x14B}, {114, 0x14D}, {115, 0x14F}, {116, 0x150}, {117, 0x151}, {118, 0x152},
      {119, 0x153}, {120, 0x16F}, {121, 0x120}, {122, 0x12E}, {123, 0x130}, {124, 0x15E},
      {125, 0x59}, {126, 0x14E}, {127, 0x100}, {129, 0x7E}, {132, 0x7D}, {133, 0x15B},
      {134, 0x15C}, {135, 0x15D}, {136, 0x168}, {146, 0x131}, {148, 0x121}, {150, 0x15F},
      {151, 0x163}, {160, 0x10A}, {163, 0x16C}, {164, 0x166}, {165, 0x16B}, {166, 0x16A},
      {167, 0x169}, {171, 0x119}, {172, 0x122}, {173, 0x110}, {174, 0x124}, {180, 0x132},
      {181, 0x167}, {191, 0x5D}, {192, 0x5E}, {193, 0x5F}, {199, 0x133}, {220, 0x10B},
      {225, 0x165}, {234, 0x16D}, {244, 0x109}, {246, 0x157},
   };
   for (auto &r : rest) m[r[0]] = r[1];
   return m;
}

const Map kXkbMap = MakeXkbMap();
// The address of this table also serves as its identity: comparing keycodeMap with it is how the
// module tells evdev from xkb.
const Map kEvdevMap = MakeEvdevMap();

// One state for the process. useKeycodeMap chooses between the two sources of scan codes,
// keycodeMap by keycode and keysymTable by keysym name. keycodeMap is never null and keeps its
// last choice while a language table is in use. The module owns keysymTable, which is null until
// the first load and again after a failed one.
struct State {
   Bool useKeycodeMap = TRUE;
   const Map *keycodeMap = &kXkbMap;
   Dictionary *keysymTable = nullptr;
} gMap;

/* ---- detection ---- */

struct Mapping {
   // Borrowed from the caller and laid out as XGetKeyboardMapping returns it: per keysyms for each
   // keycode, starting at min. With min 8 and per 2, At(10, 1) reads syms[5]. At checks no bounds,
   // so i must be below per.
   const unsigned long *syms;
   int per, min, max;
   unsigned long At(int keycode, int i) const { return syms[(keycode - min) * per + i]; }
};

// Counts the keycodes whose first two keysyms are a and b in that order; the order matters, as
// section/onehalf is Swedish and onehalf/section Danish.
int
CountPair(const Mapping &m, unsigned long a, unsigned long b)
{
   // With one keysym per keycode, At(k, 1) would read the next keycode's keysym, and past the
   // array for the last one.
   if (m.per < 2) {
      return 0;
   }
   int n = 0;
   for (int k = m.min; k <= m.max; k++) {
      n += m.At(k, 0) == a && m.At(k, 1) == b;
   }
   return n;
}

Bool
Pair(const Mapping &m, unsigned long a, unsigned long b)
{
   return CountPair(m, a, b) > 0;
}

Bool
FirstIs(const Mapping &m, unsigned long sym)
{
   if (m.per < 1) {
      return FALSE;
   }
   for (int k = m.min; k <= m.max; k++) {
      if (m.At(k, 0) == sym) {
         return TRUE;
      }
   }
   return FALSE;
}

// Both must be the first keysym of some keycode. Meta_L as the shifted keysym of the Alt_L key
// does not count, so such a map takes the 101 form.
Bool
Has104Keys(const Mapping &m)
{
   return FirstIs(m, XK_Alt_L) && FirstIs(m, XK_Meta_L);
}

/* Two pairs among the two given, counted over all keycodes. */
Bool
TwoPairs(const Mapping &m, unsigned long a1, unsigned long b1, unsigned long a2,
         unsigned long b2)
{
   if (m.per < 2) {
      return FALSE;
   }
   // The sum may come from one pair alone: the same pair on two keycodes is enough, and one
   // keycode for each pair is too.
   return CountPair(m, a1, b1) + CountPair(m, a2, b2) >= 2;
}

// Named because it is used twice: as the last detector, and negated in the Japanese one, so that a
// US map with a Muhenkan key stays US.
Bool UsPair(const Mapping &m) { return Pair(m, XK_grave, XK_asciitilde); }

// match is a plain function pointer, so the lambdas in the table cannot capture anything. The two
// names are table file names, picked by Has104Keys; for Japanese they end in 109 and 106.
struct Detector {
   Bool (*match)(const Mapping &m);
   const char *name104, *name101;
};

/*
 * In table order, the first match wins. Japanese comes after the pair detectors, just
 * before US: the evdev symbols give every layout the Japanese conversion keys
 * (Muhenkan, Henkan_Mode, Hiragana_Katakana), so ahead of them it would take Norwegian,
 * Portuguese and Swedish keyboards for Japanese ones.
 */
const Detector kDetectors[] = {
   {[](const Mapping &m) -> Bool {
       return TwoPairs(m, XK_twosuperior, XK_threesuperior, XK_mu, XK_sterling);
    }, "be104", "be101"},
   {[](const Mapping &m) -> Bool {
       return TwoPairs(m, XK_section, XK_degree, XK_egrave, XK_udiaeresis);
    }, "chfr104", "chfr101"},
   {[](const Mapping &m) -> Bool {
       return TwoPairs(m, XK_section, XK_degree, XK_udiaeresis, XK_egrave);
    }, "chde104", "chde101"},
   {[](const Mapping &m) -> Bool { return FirstIs(m, XK_ssharp); }, "de104", "de101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_onehalf, XK_section); }, "dk104", "dk101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_exclamdown, XK_questiondown); }, "es104",
    "es101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_asterisk, XK_mu); }, "fr104", "fr101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_grave, XK_notsign); }, "gb104", "gb101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_thorn, XK_THORN); }, "is104", "is101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_ugrave, XK_section); }, "it104", "it101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_bar, XK_section); }, "no104", "no101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_asciitilde, XK_asciicircum); }, "pt104",
    "pt101"},
   {[](const Mapping &m) -> Bool { return Pair(m, XK_section, XK_onehalf); }, "se104", "se101"},
   {[](const Mapping &m) -> Bool {
       return !UsPair(m) && (FirstIs(m, XK_Muhenkan) || FirstIs(m, XK_Henkan_Mode) ||
                             FirstIs(m, XK_Hiragana_Katakana) ||
                             FirstIs(m, XK_Zenkaku_Hankaku));
    }, "jp109", "jp106"},
   {UsPair, "us104", "us101"},
};

/* ---- modes ---- */

void
SetKeycodeMapping(Display *display)
{
   // Set before anything can fail, so each early return leaves the xkb table selected, and a
   // change from evdev back to other rules takes effect.
   gMap.useKeycodeMap = TRUE;
   gMap.keycodeMap = &kXkbMap;
   // With True the atom is only looked up, not created, so None means that no client has ever
   // named this property on the server.
   Atom rules = XInternAtom(display, "_XKB_RULES_NAMES", True);
   if (rules == None) {
      Log("%s: Cannot detect the host keyboard model.\n", "XKeymapSetKeycodeMapping");
      return;
   }
   Atom type;
   int format;
   unsigned long items = 0, after;
   unsigned char *data = nullptr;
   // Success alone does not mean there is a value: for a missing property Xlib also returns
   // Success, with no items. The length of 100 is in 32-bit units, so at most 400 bytes are read.
   if (XGetWindowProperty(display, RootWindow(display, DefaultScreen(display)), rules, 0,
                          100, False, AnyPropertyType, &type, &format, &items, &after,
                          &data) != Success ||
       data == nullptr || items == 0) {
      Log("%s: Cannot get the window property.\n", "XKeymapSetKeycodeMapping");
      // Xlib can return a buffer even for a property of zero length, and it still has to be freed.
      if (data != nullptr) {
         XFree(data);
      }
      return;
   }
   // A sequence of NUL-terminated names; the last one may lack its NUL.
   size_t bytes = items * (size_t)(format / 8);
   // For "evdev", "pc105", "us" and an empty name, pos goes 0, 6, 12, 15 and ends at 16. A match
   // at any position selects evdev, and the length test keeps longer names that merely begin with
   // it from matching.
   for (size_t pos = 0; pos < bytes;) {
      size_t len = strnlen(reinterpret_cast<char *>(data) + pos, bytes - pos);
      if (len == 5 && memcmp(data + pos, "evdev", 5) == 0) {
         gMap.keycodeMap = &kEvdevMap;
      }
      // The 1 steps over the NUL and also guarantees progress on an empty name, where len is 0.
      pos += len + 1;
   }
   XFree(data);
}

// Reuses one dictionary for all loads and clears it first, so that no keysym of an earlier table
// shows through. A failed load leaves the dictionary allocated; XKeymap_PowerOn then tries another
// file or frees it.
Bool
LoadTable(const char *file)
{
   if (gMap.keysymTable == nullptr) {
      gMap.keysymTable = Dictionary_Create();
   }
   Dictionary_Clear(gMap.keysymTable);
   return Dictionary_Load(gMap.keysymTable, file, 0);
}

/* The development tree keeps the tables beside the build, one level up. */
Bool
LoadDevelopmentTable(const char *language)
{
   char exe[PATH_MAX];
   // readlink does not terminate its result, so one byte is kept back for the NUL written below.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   if (n <= 0) {
      return FALSE;
   }
   exe[n] = '\0';
   // Cuts the program's own name to leave its directory: /src/build/prog with us101 gives
   // /src/build/../lib/keyboard/xkeymap/us101.
   char *slash = strrchr(exe, '/');
   if (slash == nullptr) {
      return FALSE;
   }
   *slash = '\0';
   char path[PATH_MAX + 64];
   snprintf(path, sizeof path, "%s/%s/%s", exe, "../lib/keyboard/xkeymap", language);
   return LoadTable(path);
}

}  // namespace

extern "C" {

// Holds the scan code last worked out for each keycode. It must start as XKEYMAP_UNKNOWN and not
// zeroed, because 0 is a valid answer, "no scan code", and would be returned without a lookup.
// Four times R64 makes the 256 entries.
uint16 xkeymapCache[256] = {
#define R8 XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN, \
           XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN, XKEYMAP_UNKNOWN
#define R64 R8, R8, R8, R8, R8, R8, R8, R8
   R64, R64, R64, R64,
#undef R64
#undef R8
};

Bool
XKeymap_IsAvailable(void)
{
   return TRUE;
}

void
XKeymap_PowerOff(void)
{
}

// Needed whenever something a lookup depends on changes: the chosen table, a per-key preference or
// the server's keyboard mapping. Until then XKeymapLookup repeats its earlier answers.
void
XKeymap_ResetCache(void)
{
   for (uint16 &c : xkeymapCache) {
      c = XKEYMAP_UNKNOWN;
   }
}

// Points at 256 entries indexed by keycode, in storage that lasts for the whole run; the caller
// must not free it.
const uint16 *
XKeymap_XkbKeycodeMap(void)
{
   return kXkbMap.data();
}

const uint16 *
XKeymap_EvdevKeycodeMap(void)
{
   return kEvdevMap.data();
}

// evdev may be null. It tells which keycode table was selected last, which decides lookups only
// while the return value is TRUE.
Bool
XKeymap_UsesKeycodeMap(Bool *evdev)
{
   if (evdev != nullptr) {
      *evdev = gMap.keycodeMap == &kEvdevMap;
   }
   return gMap.useKeycodeMap;
}

// Works on the array alone, without a display. The result is a string constant such as "de101",
// not to be freed, or null for bad arguments or an unknown layout.
const char *
XKeymap_DetectLanguage(const unsigned long *keysyms, int perKeycode, int minKeycode,
                       int maxKeycode)
{
   if (keysyms == nullptr || perKeycode <= 0 || maxKeycode < minKeycode) {
      return nullptr;
   }
   Mapping m = {keysyms, perKeycode, minKeycode, maxKeycode};
   Bool is104 = Has104Keys(m);
   for (const Detector &d : kDetectors) {
      if (d.match(m)) {
         return is104 ? d.name104 : d.name101;
      }
   }
   return nullptr;
}

// Chooses where scan codes come from: a built-in keycode table, else the named table file, else
// the table of the configured or detected language. Returns FALSE, with a message pending, only
// for a language name with a slash or a failed detection. A table that cannot be loaded is no
// failure, since a keycode table then steps in.
Bool
XKeymap_PowerOn(Bool isXFree86, Bool isLocal, Display *display)
{
   VERIFY(display != nullptr);
   // xkeymap.useKeycodeMap wins over everything, noKeycodeMap included. Otherwise the server must
   // be XFree86, and a remote one also needs useKeycodeMapIfXFree86.
   Bool wantKeycodes =
      Preference_GetBool(FALSE, "xkeymap.useKeycodeMap") ||
      (!Preference_GetBool(FALSE, "xkeymap.noKeycodeMap") && isXFree86 &&
       (isLocal || Preference_GetBool(FALSE, "xkeymap.useKeycodeMapIfXFree86")));
   if (wantKeycodes) {
      SetKeycodeMapping(display);
      Log("%s: use %s keycode mapping.\n", "XKeymap_PowerOn",
          gMap.keycodeMap == &kEvdevMap ? "evdev" : "xkb");
      XKeymap_ResetCache();
      return TRUE;
   }

   gMap.useKeycodeMap = FALSE;
   char *file = Preference_GetPathName(nullptr, "xkeymap.fileName");
   if (file != nullptr && file[0] == '\0') {
      free(file);
      file = nullptr;
   }
   // Stays null when a file was named. Further down this decides whether the development tree is
   // tried and which error is reported.
   char *language = nullptr;
   std::string path;
   if (file != nullptr) {
      path = file;
   } else {
      language = Preference_GetString(nullptr, "xkeymap.language");
      if (language != nullptr && language[0] == '\0') {
         free(language);
         language = nullptr;
      }
      // The name becomes the last part of a path, so "../us" would lead out of the xkeymap
      // directory.
      if (language != nullptr && strchr(language, '/') != nullptr) {
         Msg_Append(MSGID(xkeymap.badLanguage)
                    "Language name \"%s\" must not contain '/'.\n", language);
         free(language);
         return FALSE;
      }
      if (language == nullptr) {
         int minKc = 0, maxKc = 0;
         XDisplayKeycodes(display, &minKc, &maxKc);
         int per = 0;
         // The third argument is a count, not a last keycode: 8 to 255 asks for 248.
         KeySym *syms = XGetKeyboardMapping(display, (KeyCode)minKc, maxKc - minKc + 1,
                                            &per);
         const char *found = nullptr;
         if (syms == nullptr) {
            Msg_Append(MSGID(xkeymap.xkeymapFailed) "Cannot get X keymap.\n");
         } else {
            found = XKeymap_DetectLanguage(syms, per, minKc, maxKc);
         }
         char *help = URL_Get(10, TRUE);
         if (found == nullptr) {
            Msg_Append(MSGID(xkeymap.detectLanguageFailed)
                       "Failed to determine language-specific keyboard mapping. Please "
                       "see the Web page \"%s\" for more information.\n",
                       help != nullptr ? help : "");
            free(help);
            if (syms != nullptr) {
               XFree(syms);
            }
            return FALSE;
         }
         // A copy, because found points to a constant while language is freed at the end like a
         // value from the preferences.
         language = strdup(found);
         ASSERT_MEM_ALLOC(language);
         Log("XKeymap: detected the keyboard language \"%s\"\n", language);
         Msg_HintFormat(TRUE, HINT_OK_BUTTON, MSGID(xkeymap.notLocal)
                  "A language-specific mapping from X keysyms to machine scancodes will "
                  "be used, based on the detected keyboard type of \"%s\". However, this "
                  "program's language-specific mapping may not be correct for your "
                  "keyboard in all the details, because X keyboard mappings vary.\nYou "
                  "can override specific key mappings in the virtual-machine "
                  "configuration.\nFor more information, please see %s documentation "
                  "available on our Web site at \"%s\".\n",
                  language, ProductState_GetName(), help != nullptr ? help : "");
         free(help);
         XFree(syms);
      }
      char *libdir = Preference_GetPathName(ZV_LIBDIR, "libdir");
      char buf[2048];
      snprintf(buf, sizeof buf, "%s/xkeymap/%s", libdir != nullptr ? libdir : ZV_LIBDIR,
               language);
      free(libdir);
      path = buf;
   }
   Bool loaded = LoadTable(path.c_str());
   // Only for a language; a file named by the user is not replaced by a table from elsewhere.
   if (!loaded && language != nullptr) {
      loaded = LoadDevelopmentTable(language);
   }
   if (!loaded) {
      if (file != nullptr) {
         Msg_Append(MSGID(xkeymap.badTableFile)
                    "Keymap table : \"%s\" is invalid or incomplete.\n", file);
      } else {
         Msg_Append(MSGID(xkeymap.badTableLang)
                    "Keymap table for \"%s\" is invalid or incomplete.\n", language);
      }
      // The pending error becomes the first part of the hint, so the messages may be reset only
      // afterwards. The reset is needed because PowerOn goes on to return TRUE.
      Msg_HintFormat(TRUE, HINT_OK_BUTTON, MSGID(xkeymap.badTableDevel)
               "%sWe'll use the built-in US table.\n", Msg_GetMessages());
      Msg_Reset(FALSE);
      // The failed load may have left entries behind. The pointer is cleared so that the next
      // LoadTable creates a new dictionary.
      Dictionary_Free(gMap.keysymTable);
      gMap.keysymTable = nullptr;
      gMap.useKeycodeMap = TRUE;
   }
   free(file);
   free(language);
   XKeymap_ResetCache();
   return TRUE;
}

// Works out the scan code on a cache miss. The selected table gives a first value, then a
// preference for the keycode, or failing that for the keysym, replaces it. The result is cached, 0
// included.
uint16
XKeymapLookup(Display *display, uint32 keycode)
{
   // The cache and the keycode tables have 256 entries, and the cast to KeyCode below would wrap a
   // larger number onto another key.
   if (keycode > 255) {
      return 0;
   }
   if (xkeymapCache[keycode] != XKEYMAP_UNKNOWN) {
      return xkeymapCache[keycode];
   }
   int per = 0;
   KeySym *syms = XGetKeyboardMapping(display, (KeyCode)keycode, 1, &per);
   KeySym sym = NoSymbol;
   if (syms != nullptr) {
      sym = per > 0 ? syms[0] : NoSymbol;
      // Japanese keyboards have two keys whose first keysym is backslash. The third keysym,
      // kana_RO, marks one of them, and using its name lets a table give the two keys different
      // codes.
      if (sym == XK_backslash && per > 2 && syms[2] == XK_kana_RO) {
         sym = XK_kana_RO;
      }
      XFree(syms);
   }
   const char *name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
   int32 value;
   if (gMap.useKeycodeMap) {
      value = (*gMap.keycodeMap)[keycode];
   } else {
      // A key without a keysym, or one the table does not list, gets 0.
      value = name == nullptr || gMap.keysymTable == nullptr
                 ? 0
                 : Dict_GetLong(gMap.keysymTable, 0, "%s", name);
   }
   char pref[256];
   snprintf(pref, sizeof pref, "xkeymap.keycode.%u", keycode);
   // XKEYMAP_UNKNOWN is the default here and so stands for "not set"; a preference holding that
   // very value has no effect.
   int32 over = Preference_GetLong(XKEYMAP_UNKNOWN, pref);
   if (over == XKEYMAP_UNKNOWN && name != nullptr) {
      snprintf(pref, sizeof pref, "xkeymap.keysym.%s", name);
      over = Preference_GetLong(XKEYMAP_UNKNOWN, pref);
   }
   if (over != XKEYMAP_UNKNOWN) {
      value = over;
   }
   // Tested while the value is still 32 bits wide, since the cast to uint16 would turn 65564 into
   // 28, a valid code. The 0 is cached too, so a bad entry is logged once per cache reset and not
   // at each key press.
   if (value < 0 || value >= 512) {
      // Out of the key path's code space (a bad preference or table entry).
      Log("XKeymap: scan code %d for keycode %u is outside 0-511, ignored\n", value,
          keycode);
      value = 0;
   }
   xkeymapCache[keycode] = (uint16)value;
   return (uint16)value;
}

}  // extern "C"
