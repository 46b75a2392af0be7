// Host keyboard maps against an Xvfb of the test's own: the keycode tables chosen from
// the server's rules name, the per-key preferences and the language tables; and language
// detection of the real layouts of xkeyboard-config, compiled with xkbcomp and laid out
// keycode by keycode as a server holds them (the Xvfb here keeps its built-in map: it
// takes no keymap upload, so setxkbmap cannot load them into it).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#undef Bool
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logCapture.h"
#include "msg.h"
#include "preference.h"
#include "xkeymap.h"
#include "xvfb.h"

namespace {

// Each test runs against an Xvfb and a display connection of its own, because gtest builds a new
// fixture object per test. Preferences, the message state and the keymap module's state belong to
// the process instead and outlive a test, so TearDown has to put back what the tests change.
class MKSKeymapX : public testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // mkdtemp writes the final name into its argument, so the template has to be a writable
      // array and not a string literal.
      char tmpl[] = "/tmp/xkeymaphomeXXXXXX";
      home = mkdtemp(tmpl);
      // HOME has to point at the temporary directory before Preference_Init runs, so that a lookup
      // of the home directory from there on finds the empty one.
      setenv("HOME", home.c_str(), 1);
      Preference_DisableUserPreferences();
      Preference_IDontWantPoll();
      Preference_Init();
      Msg_SetInteractive(FALSE);
      // Static, because Msg_SetCallback is given a pointer and the struct must still exist after
      // this function returns. The hint callback answers 0 without showing anything; PowerOn
      // raises hints in the fallback case below.
      static const MsgCallback quiet = {nullptr, nullptr, nullptr,
                                        [](int, const char *, const char *) { return 0; }};
      Msg_SetCallback(&quiet);
   }
   static void TearDownTestSuite() { system(("rm -rf " + home).c_str()); }
   void SetUp() override
   {
      ASSERT_TRUE(xvfb.Start("640x480x24"));
      dpy = XOpenDisplay(xvfb.Display().c_str());
      ASSERT_NE(dpy, nullptr);
   }
   void TearDown() override
   {
      // gtest calls TearDown even when an ASSERT in SetUp failed, so dpy may still be null here.
      if (dpy != nullptr) {
         XCloseDisplay(dpy);
      }
      // Preference_Init runs once for the suite, so a value set by one test would otherwise be
      // seen by the next. The two calls after the loop replace 511 for the Boolean and for the
      // path, where an empty string counts as unset.
      for (const char *p : {"xkeymap.keycode.36", "xkeymap.keysym.Return",
                            "xkeymap.fileName", "xkeymap.language", "xkeymap.noKeycodeMap"}) {
         Preference_SetFromString((std::string(p) + "=511").c_str(), TRUE);
      }
      Preference_SetFromString("xkeymap.noKeycodeMap=FALSE", TRUE);
      Preference_SetFromString("xkeymap.fileName=", TRUE);
      // A PowerOn that returns FALSE leaves its message pending; dropping it keeps a later
      // Msg_Present check honest.
      Msg_Reset(FALSE);
   }
   // The rules names as setxkbmap records them on the root window.
   void SetRules(const char *rules)
   {
      // The NULs are appended as characters, so the string holds them and v.size() counts them:
      // "evdev" gives 5+1+5+1+2+1+1 = 16 bytes. A C string length would stop after the first name.
      std::string v = std::string(rules) + '\0' + "pc105" + '\0' + "us" + '\0' + '\0';
      Atom a = XInternAtom(dpy, "_XKB_RULES_NAMES", False);
      XChangeProperty(dpy, DefaultRootWindow(dpy), a, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(v.data()), (int)v.size());
      // XSync returns only after the server has handled the property change, so the rules are in
      // place before the code under test asks for them.
      XSync(dpy, False);
   }
   static std::string home;
   XvfbServer xvfb;
   Display *dpy = nullptr;
};
std::string MKSKeymapX::home;

TEST_F(MKSKeymapX, KeycodeTablesFollowTheRulesName)
{
   LogCapture log;
   SetRules("evdev");
   ASSERT_TRUE(XKeymap_PowerOn(TRUE, TRUE, dpy));
   // Starts as the opposite of the expected answer, so the check below passes only if the call
   // really writes it.
   Bool evdev = FALSE;
   EXPECT_TRUE(XKeymap_UsesKeycodeMap(&evdev));
   EXPECT_TRUE(evdev);
   EXPECT_TRUE(log.Has("XKeymap_PowerOn: use evdev keycode mapping."));
   struct {
      uint32 keycode;
      uint16 scan;
   } evdevCases[] = {{36, 0x1C}, {104, 0x11C}, {9, 0x01}, {92, 0}, {109, 0}, {246, 0x157}};
   // Keycode 36 comes from the linear part of the table (36 - 8 = 28 = 0x1C), while 104 and 246
   // are listed singly. 92 and 109 lie in gaps and must give 0, not a neighbour's code.
   for (auto &c : evdevCases) {
      EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, c.keycode), c.scan) << c.keycode;
   }

   // The second power-on must undo the first: it has to go back to the xkb table and also drop the
   // cached evdev answers. Keycode 104 shows both, since it was just cached as 0x11C and must now
   // give 0x150.
   SetRules("base");
   ASSERT_TRUE(XKeymap_PowerOn(TRUE, TRUE, dpy));
   EXPECT_TRUE(XKeymap_UsesKeycodeMap(&evdev));
   EXPECT_FALSE(evdev);
   EXPECT_TRUE(log.Has("XKeymap_PowerOn: use xkb keycode mapping."));
   struct {
      uint32 keycode;
      uint16 scan;
   } xkbCases[] = {{108, 0x11C}, {104, 0x150}, {36, 0x1C}, {110, 0x100}, {118, 0}};
   for (auto &c : xkbCases) {
      EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, c.keycode), c.scan) << c.keycode;
   }

   // A remote XFree86 display takes language tables unless told otherwise.
   std::string table = home + "/remote";
   // The temporary stream is destroyed at the end of the statement, which writes the file out
   // before PowerOn reads it. With a file named, PowerOn needs no language detection.
   std::ofstream(table) << "Return = \"0x1C\"\n";
   ASSERT_TRUE(Preference_SetFromString(("xkeymap.fileName=" + table).c_str(), TRUE));
   ASSERT_TRUE(XKeymap_PowerOn(TRUE, FALSE, dpy));
   EXPECT_FALSE(XKeymap_UsesKeycodeMap(nullptr));
   Preference_SetFromString("xkeymap.useKeycodeMapIfXFree86=TRUE", TRUE);
   ASSERT_TRUE(XKeymap_PowerOn(TRUE, FALSE, dpy));
   EXPECT_TRUE(XKeymap_UsesKeycodeMap(nullptr));
   // TearDown does not cover this preference, so the test sets it back itself.
   Preference_SetFromString("xkeymap.useKeycodeMapIfXFree86=FALSE", TRUE);
}

TEST_F(MKSKeymapX, PreferencesOverrideKeysKeycodeFirst)
{
   SetRules("evdev");
   ASSERT_TRUE(XKeymap_PowerOn(TRUE, TRUE, dpy));
   // Keycode 36 carries Return on this server, so the keysym preference replaces the 0x1C of the
   // evdev table.
   ASSERT_TRUE(Preference_SetFromString("xkeymap.keysym.Return=0x2A", TRUE));
   XKeymap_ResetCache();
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0x2A);
   ASSERT_TRUE(Preference_SetFromString("xkeymap.keycode.36=0x1D", TRUE));
   // The cache answers until it is reset (as a mapping change does).
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0x2A);
   XKeymap_ResetCache();
   // Both preferences are set now; the keysym one is consulted only when there is none for the
   // keycode.
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0x1D);

   // A preference outside the key path's code space is not taken.
   LogCapture log;
   ASSERT_TRUE(Preference_SetFromString("xkeymap.keycode.36=4096", TRUE));
   XKeymap_ResetCache();
   // The bad value gives 0. It falls back neither to the keysym preference (0x2A), which is still
   // set, nor to the table (0x1C).
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0);
   EXPECT_TRUE(log.Has("outside 0-511"));
   // Keycodes past the 256 entries of the tables have no scan code.
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 300), 0);
}

TEST_F(MKSKeymapX, LanguageTablesAndTheFallback)
{
   SetRules("evdev");
   std::string table = home + "/table";
   {
      std::ofstream f(table);
      f << "Return = \"0x1C\"\na = \"0x1E\"\n";
   }
   ASSERT_TRUE(Preference_SetFromString(("xkeymap.fileName=" + table).c_str(), TRUE));
   // With isXFree86 FALSE and no preference asking for keycodes, PowerOn goes to the language
   // tables even though the rules say evdev.
   ASSERT_TRUE(XKeymap_PowerOn(FALSE, TRUE, dpy));
   EXPECT_FALSE(XKeymap_UsesKeycodeMap(nullptr));
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0x1C);
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 38), 0x1E);   // a
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 39), 0);      // s: not in the table
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 250), 0);     // no keysym at all

   // A table that cannot be read falls back to the built-in table; power-on succeeds.
   ASSERT_TRUE(Preference_SetFromString(("xkeymap.fileName=" + home + "/none").c_str(),
                                        TRUE));
   ASSERT_TRUE(XKeymap_PowerOn(FALSE, TRUE, dpy));
   EXPECT_TRUE(XKeymap_UsesKeycodeMap(nullptr));
   // PowerOn moves the load error into a hint and resets the messages, so a successful return
   // leaves none pending.
   EXPECT_FALSE(Msg_Present());
   // Keycode 36 is 0x1C in both built-in tables, so this holds whichever of them was selected
   // last.
   EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, 36), 0x1C);

   // The generated tables of the source tree, by language.
   ASSERT_TRUE(Preference_SetFromString("xkeymap.fileName=", TRUE));
   // PowerOn appends "/xkeymap/" and the language to libdir. The file name had to be emptied
   // first, because it takes precedence over the language.
   ASSERT_TRUE(Preference_SetFromString("libdir=" ZV_SOURCE_DIR "/lib/keyboard", TRUE));
   ASSERT_TRUE(Preference_SetFromString("xkeymap.language=us101", TRUE));
   ASSERT_TRUE(XKeymap_PowerOn(FALSE, TRUE, dpy));
   EXPECT_FALSE(XKeymap_UsesKeycodeMap(nullptr));
   struct {
      uint32 keycode;
      uint16 scan;
   } usCases[] = {{36, 0x1C}, {38, 0x1E}, {104, 0x11C}, {50, 0x2A}, {10, 0x02}};
   for (auto &c : usCases) {
      EXPECT_EQ(XKeymap_KeycodeToScancode(dpy, c.keycode), c.scan) << c.keycode;
   }
   ASSERT_TRUE(Preference_SetFromString("libdir=/usr/lib/zorvik", TRUE));

   ASSERT_TRUE(Preference_SetFromString("xkeymap.language=../us", TRUE));
   // A bad language name is an outright failure, unlike an unreadable table: there is no fallback,
   // and the message stays pending for the caller.
   EXPECT_FALSE(XKeymap_PowerOn(FALSE, TRUE, dpy));
   EXPECT_NE(std::string(Msg_GetMessages()).find("must not contain '/'"),
             std::string::npos);
   Preference_SetFromString("xkeymap.language=", TRUE);
}

// A layout compiled by xkbcomp, as the keysyms of each keycode (two levels of group 1).
std::vector<unsigned long>
CompileLayout(const std::string &symbols, int minKc, int maxKc, const std::string &dir)
{
   std::string src = dir + "/keymap.in", out = dir + "/keymap.xkb";
   {
      std::ofstream f(src);
      f << "xkb_keymap {\n xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
           " xkb_types { include \"complete\" };\n xkb_compat { include \"complete\" };\n"
           " xkb_symbols { include \"pc+" << symbols << "+inet(evdev)\" };\n};\n";
   }
   std::vector<unsigned long> syms;
   // The output is keymap source again, with the includes resolved, so the keycodes and symbols
   // can be read line by line.
   if (system(("xkbcomp -w0 -xkb " + src + " " + out).c_str()) != 0) {
      return syms;
   }
   std::ifstream f(out);
   std::string line, key;
   std::map<std::string, int> codes;
   syms.assign((size_t)(maxKc - minKc + 1) * 2, NoSymbol);
   while (std::getline(f, line)) {
      std::smatch m;
      // The forms read are "<RTRN> = 36;", a key with its list on the same line, and a key whose
      // list follows on a later symbols[Group1] line. For the last, key carries the name from one
      // line to the next.
      static const std::regex code(R"(^\s*<(\w+)>\s*=\s*(\d+);)");
      static const std::regex keyLine(R"(^\s*key <(\w+)>)");
      static const std::regex group(R"(symbols\[Group1\]\s*=\s*\[([^\]]*)\])");
      static const std::regex bare(R"(^\s*key <(\w+)>\s*\{\s*\[([^\]]*)\])");
      if (std::regex_search(line, m, code)) {
         codes[m[1]] = std::stoi(m[2]);
         continue;
      }
      std::string list;
      // The one-line form must be tried first, since such a line also matches keyLine and its
      // symbols would then be skipped.
      if (std::regex_search(line, m, bare)) {
         key = m[1];
         list = m[2];
      } else if (std::regex_search(line, m, keyLine)) {
         key = m[1];
         continue;
      } else if (std::regex_search(line, m, group)) {
         list = m[1];
      } else {
         continue;
      }
      // The keycodes section precedes the symbols, so codes is already filled. Keys without a
      // number or outside the wanted range are dropped, which keeps the index below within syms.
      auto it = codes.find(key);
      if (it == codes.end() || it->second < minKc || it->second > maxKc) {
         continue;
      }
      std::stringstream ls(list);
      std::string sym;
      for (int level = 0; level < 2 && std::getline(ls, sym, ','); level++) {
         // An entry of blanks only becomes empty without harm: both searches return npos, and npos
         // + 1 wraps to 0.
         sym.erase(0, sym.find_first_not_of(" \t"));
         sym.erase(sym.find_last_not_of(" \t") + 1);
         // XStringToKeysym gives NoSymbol for names it does not know, the same value that absent
         // levels already have.
         syms[(size_t)(it->second - minKc) * 2 + level] = XStringToKeysym(sym.c_str());
      }
   }
   return syms;
}

// Portuguese is recognised by its plain tilde and circumflex key, which its default
// variant has as dead keys.
TEST(MKSKeymapLayouts, DetectsEachLayoutUnderItsName)
{
   char tmpl[] = "/tmp/xkeymaplayoutXXXXXX";
   std::string dir = mkdtemp(tmpl);
   struct {
      const char *symbols, *prefix;
   } cases[] = {
      {"be", "be"}, {"ch(fr)", "chfr"}, {"ch(de)", "chde"}, {"de", "de"}, {"dk", "dk"},
      {"es", "es"}, {"fr", "fr"},       {"gb", "gb"},       {"is", "is"}, {"it", "it"},
      {"jp", "jp"}, {"no", "no"},       {"pt(nodeadkeys)", "pt"},       {"se", "se"}, {"us", "us"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.symbols);
      std::vector<unsigned long> syms = CompileLayout(c.symbols, 8, 255, dir);
      ASSERT_FALSE(syms.empty());
      const char *name = XKeymap_DetectLanguage(syms.data(), 2, 8, 255);
      ASSERT_NE(name, nullptr);
      std::string n(name);
      // Cuts the three-digit form from the name, so "chfr104" compares as "chfr" and the test does
      // not depend on which form the layout yields.
      EXPECT_EQ(n.substr(0, n.size() - 3), c.prefix) << n;
   }
   system(("rm -rf " + dir).c_str());
}

// Synthetic mappings: the detectors' order and the 104/101 forms.
TEST(MKSKeymapDetect, OrderAndForms)
{
   using Syms = std::vector<unsigned long>;
   struct {
      const char *what;
      int per;
      Syms syms;
      const char *name;
   } cases[] = {
      {"one keysym per keycode: only German is seen", 1, {XK_ssharp, XK_a}, "de101"},
      {"one keysym per keycode: Japanese", 1, {XK_Muhenkan, XK_a}, "jp106"},
      {"one keysym per keycode: pairs need two", 1, {XK_grave, XK_asciitilde}, nullptr},
      {"US with Muhenkan is US", 2, {XK_grave, XK_asciitilde, XK_Muhenkan, 0}, "us101"},
      {"Japanese 104 form", 2, {XK_Henkan_Mode, 0, XK_Alt_L, 0, XK_Meta_L, 0}, "jp109"},
      {"Belgian with a French pair is Belgian", 2,
       {XK_twosuperior, XK_threesuperior, XK_mu, XK_sterling, XK_asterisk, XK_mu},
       "be101"},
      {"one Belgian pair is not enough: French", 2,
       {XK_twosuperior, XK_threesuperior, XK_asterisk, XK_mu}, "fr101"},
      {"Alt_L and Meta_L as first keysyms: 104", 2,
       {XK_grave, XK_asciitilde, XK_Alt_L, XK_Meta_L, XK_Meta_L, 0}, "us104"},
      {"Meta_L only shifted: 101", 2,
       {XK_grave, XK_asciitilde, XK_Alt_L, XK_Meta_L}, "us101"},
      {"nothing known", 2, {XK_a, XK_A}, nullptr},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      // Turns the flat list into a keycode range: six keysyms at two per keycode are three
      // keycodes, 8 to 10.
      int count = (int)c.syms.size() / c.per;
      const char *name = XKeymap_DetectLanguage(c.syms.data(), c.per, 8, 8 + count - 1);
      if (c.name == nullptr) {
         EXPECT_EQ(name, nullptr);
      } else {
         ASSERT_NE(name, nullptr);
         EXPECT_STREQ(name, c.name);
      }
   }
   EXPECT_EQ(XKeymap_DetectLanguage(nullptr, 2, 8, 9), nullptr);
   // An inverted range is refused before any keysym is read.
   EXPECT_EQ(XKeymap_DetectLanguage(cases[0].syms.data(), 1, 9, 8), nullptr);
}

}  // namespace
