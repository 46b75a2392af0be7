// The key path: hot keys, hooked keys, key sequences, releases and key repeat, seen as
// the keys that reach the server and the actions the console takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logCapture.h"
#include "mks.h"
#include "mksHostKeyboard.h"
#include "mksKeyboard.h"

namespace {

struct World {
   int state = MKS_STATE_WINDOWED;
   bool x = true;
   bool grabbed = true;
   uint64 now = 1000000;
   std::string sent;      // "29d 56d 28u ..."
   std::string actions;   // "ungrab fs+ fs- tab hooked:... leds:4 bell"
};
World w;

void Add(std::string &s, const std::string &t) { s += (s.empty() ? "" : " ") + t; }

const MKSKeyEnv kEnv = {
   "test",
   [] { return w.state; },
   [] { return (Bool)w.x; },
   [] { return (Bool)w.grabbed; },
   [](uint16 c, Bool d) { Add(w.sent, std::to_string(c) + (d ? "d" : "u")); },
   [] { Add(w.actions, "ungrab"); },
   [] { Add(w.actions, "fs-"); },
   [] { Add(w.actions, "fs+"); },
   [] { Add(w.actions, "tab"); },
   [](const char *t) { Add(w.actions, std::string("hooked:") + t); },
   [](int b) { Add(w.actions, "leds:" + std::to_string(b)); },
   [] { Add(w.actions, "bell"); },
   [](int) {},
   [](int, int, int) {},
   [](int, int, int) { Add(w.actions, "viewerbell"); },
   [] { return w.now; },
};

MKSHotKeyConfig
Config(int ctrl, int shift, int alt, int gui)
{
   MKSHotKeyConfig c = {};
   for (int &m : c.mods) {
      m = -1;
   }
   c.mods[MKS_HK_CONTROL] = ctrl;
   c.mods[MKS_HK_SHIFT] = shift;
   c.mods[MKS_HK_ALT] = alt;
   c.mods[MKS_HK_GUI] = gui;
   c.allowKeyboardUngrab = TRUE;
   return c;
}

class MKSKeyPath : public testing::Test {
protected:
   void SetUp() override
   {
      w = World();
      MKSKB_SetEnv(&kEnv);
      MKSHotKeyConfig c = Config(1, 0, 1, 0);
      MKSKB_SetHotKeyConfig(&c);
      MKSKB_SetHookedKeys(nullptr);
      MKSKB_PowerOn();
   }
   void TearDown() override { MKSKB_SetEnv(nullptr); }
   // "29d 56d 28d 28u" typed in order, with hot keys.
   static void Type(const std::string &keys)
   {
      size_t pos = 0;
      while (pos < keys.size()) {
         size_t end = keys.find(' ', pos);
         std::string k = keys.substr(pos, end == std::string::npos ? end : end - pos);
         MKS_KeyEvent((uint16)std::stoi(k), k.back() == 'd');
         pos = end == std::string::npos ? keys.size() : end + 1;
      }
   }
};

struct Case {
   const char *what;
   int ctrl, shift, alt;
   int state;
   bool swapAlt;
   const char *hooked;
   const char *typed;
   const char *sent;
   const char *actions;
};

TEST_F(MKSKeyPath, HotKeysAndPassThrough)
{
   const Case cases[] = {
      {"Ctrl+Alt+Enter windowed requests full screen, Enter never reaches the guest",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 28d 28u 56u 29u",
       "29d 56d 56u 29u", "fs+"},
      {"Ctrl+Alt+Enter in full screen leaves it",
       1, 0, 1, MKS_STATE_FULLSCREEN, false, nullptr, "29d 56d 28d 28u 56u 29u",
       "29d 56d 56u 29u", "fs-"},
      {"Ctrl+Alt alone ungrabs hard once both are up, and the guest sees them",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 56u 29u",
       "29d 56d 56u 29u", "ungrab"},
      {"Ctrl+Alt alone in full screen leaves full screen",
       1, 0, 1, MKS_STATE_FULLSCREEN, false, nullptr, "56d 29d 29u 56u",
       "56d 29d 29u 56u", "fs-"},
      {"Ctrl+Alt+Del with the keys held passes to the guest as it is",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 339d 339u 56u 29u",
       "29d 56d 339d 339u 56u 29u", ""},
      {"Ctrl+Alt+Insert sends only Delete: the held modifiers already match",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 338d 338u 56u 29u",
       "29d 56d 339d 339u 56u 29u", ""},
      // The Delete that triggers the sequence is not taken for one held before it.
      {"Ctrl+Shift+Delete as hot key: Alt added, Shift let go around Delete",
       1, 1, 0, MKS_STATE_WINDOWED, false, nullptr, "29d 42d 339d 339u 42u 29u",
       "29d 42d 56d 42u 339d 339u 56u 42d 42u 29u", ""},
      {"Ctrl+Alt+Space, then Enter: the Enter reaches the guest",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 57d 57u 28d 28u 56u 29u",
       "29d 56d 28d 28u 56u 29u", ""},
      {"Tab with the modifiers is published, not sent",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 15d 15u 56u 29u",
       "29d 56d 56u 29u", "tab"},
      {"Tab in full screen is consumed without publishing",
       1, 0, 1, MKS_STATE_FULLSCREEN, false, nullptr, "29d 56d 15d 15u 56u 29u",
       "29d 56d 56u 29u", ""},
      {"a forbidden modifier held turns no key into a hot key",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "42d 29d 56d 28d 28u 56u 29u 42u",
       "42d 29d 56d 28d 28u 56u 29u 42u", ""},
      {"swapAlt: host left Alt goes as left GUI",
       1, 0, 1, MKS_STATE_WINDOWED, true, nullptr, "56d 56u", "347d 347u", ""},
      {"a hooked key 0x1E with 0xFFFF is taken only with the hot-key modifiers",
       1, 0, 1, MKS_STATE_WINDOWED, false, "0x1E,0xFFFF", "30d 30u 29d 56d 30d 30u 56u 29u",
       "30d 30u 29d 56d 56u 29u", "hooked:0x1e,0xffff"},
      {"a hooked key with exact modifiers Ctrl+Shift",
       1, 0, 1, MKS_STATE_WINDOWED, false, "0x20,6", "29d 32d 32u 42d 32d 32u 42u 29u",
       "29d 32d 32u 42d 42u 29u", "hooked:0x20,0x6"},
      {"Esc with the modifiers ungrabs hard",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 1d 1u 56u 29u",
       "29d 56d 56u 29u", "ungrab"},
      {"F1 with the modifiers is an ordinary key",
       1, 0, 1, MKS_STATE_WINDOWED, false, nullptr, "29d 56d 59d 59u 56u 29u",
       "29d 56d 59d 59u 56u 29u", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SetUp();
      MKSHotKeyConfig cfg = Config(c.ctrl, c.shift, c.alt, 0);
      cfg.swapAlt = c.swapAlt;
      MKSKB_SetHotKeyConfig(&cfg);
      MKSKB_SetHookedKeys(c.hooked);
      w.state = c.state;
      Type(c.typed);
      EXPECT_EQ(w.sent, c.sent);
      EXPECT_EQ(w.actions, c.actions);
   }
}

TEST_F(MKSKeyPath, NoDisplayOrOffOrNoHotKeys)
{
   w.x = false;   // without a display every key goes through unchanged
   Type("29d 56d 28d 28u");
   EXPECT_EQ(w.sent, "29d 56d 28d 28u");
   EXPECT_EQ(w.actions, "");

   SetUp();
   w.state = MKS_STATE_OFF;
   Type("30d 30u");
   EXPECT_EQ(w.sent, "");

   SetUp();
   MKS_ProcessKeyEvent(29, TRUE, FALSE);
   MKS_ProcessKeyEvent(56, TRUE, FALSE);
   MKS_ProcessKeyEvent(28, TRUE, FALSE);
   EXPECT_EQ(w.sent, "29d 56d 28d");
   EXPECT_EQ(w.actions, "");

   SetUp();
   MKSHotKeyConfig cfg = Config(1, 0, 1, 0);
   cfg.disableHotkeys = TRUE;
   MKSKB_SetHotKeyConfig(&cfg);
   Type("29d 56d 28d 28u");
   EXPECT_EQ(w.sent, "29d 56d 28d 28u");
   EXPECT_EQ(MKSHotKeyModifiersState(), 0);
}

TEST_F(MKSKeyPath, DisabledHotKeysAndLockedNumPad)
{
   struct {
      const char *what;
      void (*tweak)(MKSHotKeyConfig *);
      int leds;
      const char *typed, *sent;
   } cases[] = {
      {"disableHotkeyDelete", [](MKSHotKeyConfig *c) { c->disableHotkeyDelete = TRUE; }, 0,
       "29d 56d 83d 83u", "29d 56d 83d 83u"},
      {"Num Lock on: keypad Delete is a key", [](MKSHotKeyConfig *) {}, 2,
       "29d 56d 83d 83u", "29d 56d 83d 83u"},
      {"Num Lock off: keypad Delete is Ctrl+Alt+keypad Del", [](MKSHotKeyConfig *) {}, 0,
       "29d 56d 83d 83u", "29d 56d 83d 83u"},
      {"disableHotkeyInsert", [](MKSHotKeyConfig *c) { c->disableHotkeyInsert = TRUE; }, 0,
       "29d 56d 338d 338u", "29d 56d 338d 338u"},
      {"no keyboard ungrab: Enter is a key",
       [](MKSHotKeyConfig *c) { c->allowKeyboardUngrab = FALSE; }, 0, "29d 56d 28d 28u",
       "29d 56d 28d 28u"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      SetUp();
      MKSHotKeyConfig cfg = Config(1, 0, 1, 0);
      c.tweak(&cfg);
      MKSKB_SetHotKeyConfig(&cfg);
      MKS_ClientSetLEDs(c.leds);
      Type(c.typed);
      EXPECT_EQ(w.sent, c.sent);
      EXPECT_EQ(w.actions, c.leds != 0 ? "leds:2" : "");
   }
}

TEST_F(MKSKeyPath, KeySequences)
{
   struct {
      const char *held;
      uint16 key;
      uint32 mods;
      const char *sent;
   } cases[] = {
      {"", 339, 3, "29d 56d 339d 339u 29u 56u"},
      {"", 83, 3, "29d 56d 83d 83u 29u 56u"},
      {"42d 54d", 30, MKS_KEYMOD_GUI, "42u 54u 347d 30d 30u 42d 54d 347u"},
      {"30d", 30, 0, "30u 30d"},   // a key already down is released first, left down
      {"29d 56d", 339, 3, "339d 339u"},
   };
   for (auto &c : cases) {
      SCOPED_TRACE(c.held);
      SetUp();
      for (const char *p = c.held; *p != '\0';) {
         char *end;
         long code = strtol(p, &end, 10);
         MKS_ProcessKeyEvent((uint16)code, *end == 'd', FALSE);
         p = *(end + 1) == ' ' ? end + 2 : end + 1;
      }
      w.sent.clear();
      MKS_SendKeySequence(c.key, c.mods);
      EXPECT_EQ(w.sent, c.sent);
      for (uint16 k : {29, 56, 347, 42, 54}) {
         // The sequence never touches the table of keys that are down.
         EXPECT_EQ(MKSKB_IsKeyDown(k), std::string(c.held).find(std::to_string(k) + "d") !=
                                          std::string::npos) << k;
      }
   }
}

TEST_F(MKSKeyPath, ReleaseAllKeysOrderAndSwap)
{
   Type("312d 30d 29d 42d 285d 300d");
   w.sent.clear();
   MKSKB_ReleaseAllKeys();
   EXPECT_EQ(w.sent, "30u 300u 29u 285u 312u 42u");
   for (uint16 c = 0; c < MKS_KEY_CODES; c++) {
      EXPECT_FALSE(MKSKB_IsKeyDown(c)) << c;
   }

   // With the swap the bit of the host's left Alt is 347: that key is what goes up.
   SetUp();
   MKSHotKeyConfig cfg = Config(1, 0, 1, 0);
   cfg.swapAlt = TRUE;
   MKSKB_SetHotKeyConfig(&cfg);
   Type("56d 348d");
   EXPECT_EQ(w.sent, "347d 312d");
   w.sent.clear();
   MKSKB_ReleaseAllKeys();
   EXPECT_EQ(w.sent, "312u 347u");
   EXPECT_FALSE(MKSKB_IsKeyDown(347));
   EXPECT_FALSE(MKSKB_IsKeyDown(312));
}

TEST_F(MKSKeyPath, CodesOutsideTheTableAreRefused)
{
   LogCapture log;
   MKS_ProcessKeyEvent(512, TRUE, TRUE);
   MKS_ProcessKeyEvent(0xFFFF, TRUE, TRUE);
   MKS_SendKeySequence(4000, 3);
   EXPECT_EQ(w.sent, "");
   EXPECT_EQ(log.Count("outside 0-511"), 3);
   EXPECT_EQ(MKSKB_SetHookedKeys("0x1E,0xFFFF;600,0;-1,0;junk;0x20,2;1,2,3"), 2);
   EXPECT_TRUE(log.Has("KHBKL: Unable to parse keystring at: 'junk'"));
   EXPECT_TRUE(log.Has("KHBKL: Unable to parse keystring at: '1,2,3'"));
}

TEST_F(MKSKeyPath, TypematicRepeat)
{
   MKS_ClientSetTypematicInfo(1, 500000, 33000);
   Type("30d");
   w.sent.clear();
   EXPECT_FALSE(MKSKeyFirstRepeatDue());
   w.now += 499999;
   MKSKeyRepeat();
   EXPECT_EQ(w.sent, "");
   w.now += 1;
   EXPECT_TRUE(MKSKeyFirstRepeatDue());
   MKSKeyRepeat();
   EXPECT_EQ(w.sent, "30d");
   EXPECT_FALSE(MKSKeyFirstRepeatDue());   // repeating now: the period applies
   w.now += 33000;
   MKSKeyRepeat();
   EXPECT_EQ(w.sent, "30d 30d");
   Type("30u");
   w.now += 10000000;
   MKSKeyRepeat();
   EXPECT_EQ(w.sent, "30d 30d 30u");

   MKS_ClientSetTypematicInfo(0, 500000, 33000);
   Type("31d");
   w.now += 10000000;
   MKSKeyRepeat();
   EXPECT_EQ(w.sent, "30d 30d 30u 31d");
}

TEST_F(MKSKeyPath, LEDsAndBell)
{
   MKS_SetLEDs(4);
   MKS_SetLEDs(4);   // unchanged: not set again
   w.grabbed = false;
   MKS_SetLEDs(1);
   EXPECT_EQ(w.actions, "leds:4");
   EXPECT_EQ(MKS_GetLEDs(), 1);
   w.actions.clear();
   MKS_Beep(1, 0, 0);
   MKS_Beep(0, 0, 0);
   EXPECT_EQ(w.actions, "bell viewerbell viewerbell");
}

TEST_F(MKSKeyPath, HotKeyTexts)
{
   struct {
      int ctrl, shift, alt;
      bool noEsc, noRelease;
      const char *prefix, *ungrab, *enter, *leave;
   } cases[] = {
      {1, 0, 1, false, false, "Ctrl-Alt-", "Ctrl-Alt", "Ctrl-Alt-Enter", "Ctrl-Alt"},
      {1, 0, 1, false, true, "Ctrl-Alt-", "Ctrl-Alt", "Ctrl-Alt-Enter", "Ctrl-Alt-Esc"},
      {1, 0, 1, true, true, "Ctrl-Alt-", "Ctrl-Alt", "Ctrl-Alt-Enter", "Ctrl-Alt-Enter"},
      {-1, -1, -1, false, false, "", "Esc", "Enter", "Esc"},
      {-1, -1, -1, true, false, "", "", "Enter", "Enter"},
   };
   for (auto &c : cases) {
      MKSHotKeyConfig cfg = Config(c.ctrl, c.shift, c.alt, 0);
      cfg.disableHotkeyEscape = c.noEsc;
      cfg.disableExitFullScreenOnHotkeyRelease = c.noRelease;
      MKSKB_SetHotKeyConfig(&cfg);
      char buf[256];
      MKSGetHotKeyPrefix(buf, 128);
      EXPECT_STREQ(buf, c.prefix);
      MKSGetUngrabKeys(buf, sizeof buf);
      EXPECT_STREQ(buf, c.ungrab);
      MKSGetEnterFullScreenKeys(buf, sizeof buf);
      EXPECT_STREQ(buf, c.enter);
      MKSGetLeaveFullScreenKeys(buf, sizeof buf);
      EXPECT_STREQ(buf, c.leave);
   }
   // A small buffer is never overrun.
   MKSHotKeyConfig all = Config(1, 1, 1, 1);
   MKSKB_SetHotKeyConfig(&all);
   char small[8];
   MKSGetHotKeyPrefix(small, sizeof small);
   EXPECT_LT(strlen(small), sizeof small);
}

TEST(MKSKeyQueue, DropsThe33rdAndKeepsOrder)
{
   KeyQueue q;
   KeyQueue_Init(&q);
   for (int i = 0; i < 32; i++) {
      EXPECT_TRUE(KeyQueue_Push(&q, (uint16)(100 + i), i % 2 == 0));
   }
   EXPECT_FALSE(KeyQueue_Push(&q, 999, TRUE));
   uint16 code;
   Bool down;
   for (int i = 0; i < 32; i++) {
      ASSERT_TRUE(KeyQueue_Pop(&q, &code, &down));
      EXPECT_EQ(code, 100 + i);
      EXPECT_EQ(down, i % 2 == 0);
   }
   EXPECT_FALSE(KeyQueue_Pop(&q, &code, &down));
   // Wrapping around the ring keeps the order too.
   for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 20; i++) {
         EXPECT_TRUE(KeyQueue_Push(&q, (uint16)i, TRUE));
      }
      for (int i = 0; i < 20; i++) {
         ASSERT_TRUE(KeyQueue_Pop(&q, &code, &down));
         EXPECT_EQ(code, i);
      }
   }
}

}  // namespace
