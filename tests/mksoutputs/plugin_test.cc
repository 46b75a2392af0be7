// Display plug-ins: the manager's loading rules with testplug and its variants, and the
// plug-in backend on the real front end (testplug's PPM against the store).
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

#include "mksHostOpsInt.h"
#include "mksPluginMgr.h"
#include "outputs.h"
#include "preference.h"

namespace {

// Counts the keys that reach the input sink. SetUp zeroes it, so a test sees only its own
// plug-ins' keys.
int gKeys;
void
SendKey(uint16, Bool)
{
   gKeys++;
}
// Only the second slot is filled, so keys are the one kind of input counted here. The manager is
// handed this object's address, which is why it has static storage rather than living in a test.
const MKSPluginInputSink kSink = {nullptr, SendKey};

std::string
Slurp(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Gives each test its own plug-in directory and log file. The fixture shares its name with the
// global plug-in type, so the tests must write ::MKSPlugin when they mean the loaded instance.
class MKSPlugin : public Powered {
public:
   void SetUp() override
   {
      Powered::SetUp();
      ASSERT_FALSE(dir.dir.empty());
      plugins = dir.Path("lib/mksPlugins");
      ASSERT_EQ(0, mkdir(dir.Path("lib").c_str(), 0755));
      ASSERT_EQ(0, mkdir(plugins.c_str(), 0755));
      for (const char *p : {"testplug", "testplug44", "testplugnoprops", "testplugv2",
                            "testplugnoconstruct"}) {
         Install(p, p, 0644);
      }
      // Plug-in names resolve to <libdir>/mksPlugins/<name>.so, so this has to be set before a
      // test loads anything by name.
      ASSERT_TRUE(Preference_SetFromString(("libdir=" + dir.Path("lib")).c_str(), TRUE));
      log = dir.Path("plug.log");
      setenv("ZV_TESTPLUG_LOG", log.c_str(), 1);
      gKeys = 0;
      MKSPluginMgr_SetInputSink(&kSink);
   }
   void TearDown() override
   {
      // Undone in the reverse of SetUp's order: the sink goes before the base fixture shuts down.
      // Clearing the variable keeps this test's log path from leaking into the next.
      MKSPluginMgr_SetInputSink(nullptr);
      Powered::TearDown();
      unsetenv("ZV_TESTPLUG_LOG");
   }
   void Install(const char *from, const char *as, mode_t mode)
   {
      std::string out;
      std::string to = plugins + "/" + as + ".so";
      ASSERT_TRUE(oracle::Run({"cp", std::string(TESTPLUG_DIR) + "/" + from + ".so", to},
                              &out));
      // The mode is set outright because cp's result depends on the source file and the umask,
      // while the loading rules turn on it: 0644 loads and 0666 is refused.
      ASSERT_EQ(0, chmod(to.c_str(), mode));
   }
   outputs::Scratch dir;
   std::string plugins, log;
};

TEST_F(MKSPlugin, InstancesShareALibraryAndExitRunsOnce)
{
   ::MKSPlugin *a = MKSPluginMgr_Load("testplug,foo");
   ::MKSPlugin *b = MKSPluginMgr_Load("testplug,bar");
   ASSERT_NE(nullptr, a);
   ASSERT_NE(nullptr, b);
   EXPECT_EQ(a->library, b->library);
   EXPECT_EQ(1, MKSPluginMgr_NumLibraries());
   EXPECT_STREQ("testplug", a->name);
   // A duplicate means the whole spec matches, arguments included: "testplug,bar" loaded beside
   // "testplug,foo", but a second "testplug,foo" gives null.
   EXPECT_EQ(nullptr, MKSPluginMgr_Load("testplug,foo"));
   EXPECT_TRUE(harness::Logged("MKSPLUGIN: already loaded: " + plugins +
                               "/testplug.so, with args: testplug,foo\n"));
   // The library outlives its first instance and goes with the last one, so the count stays at 1
   // here and drops to 0 after b.
   MKSPluginMgr_Unload(a);
   EXPECT_EQ(1, MKSPluginMgr_NumLibraries());
   MKSPluginMgr_Unload(b);
   EXPECT_EQ(0, MKSPluginMgr_NumLibraries());
   // One init and one exit frame two host lines, one for each instance that loaded. The refused
   // duplicate adds no line.
   EXPECT_EQ("init\nhost version 1 size " + std::to_string(sizeof(MKSPluginHostInterface)) +
                "\nhost version 1 size " + std::to_string(sizeof(MKSPluginHostInterface)) +
                "\nexit\n",
             Slurp(log));
}

TEST_F(MKSPlugin, RefusalsAndVersionsFollowTheLoadingRules)
{
   // The same library as testplug under another name, writable by group and others, so the mode is
   // what gets it refused.
   Install("testplug", "unsafe", 0666);
   std::string abs = plugins + "/testplug";
   // One row per rule; fromHost picks the loader and message may be just a fragment of the logged
   // line. Characters are judged only up to the first comma: "a b,c" is reported as 'a b'.
   struct Case {
      std::string spec;
      bool fromHost;
      bool loads;
      std::string message;
   } cases[] = {
      {"../x", false, false, "MKSPLUGIN: non-alpha-numeric caracters in: '../x', are not allowed.\n"},
      {"a b,c", false, false, "MKSPLUGIN: non-alpha-numeric caracters in: 'a b', are not allowed.\n"},
      {"nosuch", false, false, "MKSPLUGIN: unable to determine canonical path for: " + plugins +
                                  "/nosuch.so, file not found?\n"},
      {"testplugnoconstruct", false, false, "MKSPLUGIN: failed to open: " + plugins +
                                               "/testplugnoconstruct.so\n"},
      {"testplugv2", false, false, "MKSPLUGIN: failed to load, plugin sent version: 2 is newer "
                                   "than requested version: 1.\n"},
      {"testplug,fail=1", false, false, "MKSPLUGIN " + plugins + "/testplug.so: failed in construct.\n"},
      {"unsafe", false, false, "MKSPLUGIN: refusing " + plugins + "/unsafe.so"},
      // An absolute path names code to load: only host-wide settings may give one.
      {abs + ",x", false, false, "only taken from host settings"},
      {abs + ",x", true, true, "MKSPLUGIN: load: " + plugins + "/testplug.so, with args: " + abs + ",x\n"},
      {"testplug,ver=7", false, true, "MKSPLUGIN: plugin requested version: 7, clamping to "
                                      "release version: 1.\n"},
      {"testplug,ver=0", false, true, "MKSPLUGIN: plugin requested version: 0, clamping to "
                                      "release version: 1.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.spec);
      // Without this, a line logged for an earlier row could satisfy the check for this one.
      harness::ClearLines();
      ::MKSPlugin *p = c.fromHost ? MKSPluginMgr_LoadFromHost(c.spec.c_str())
                                  : MKSPluginMgr_Load(c.spec.c_str());
      EXPECT_EQ(c.loads, p != nullptr);
      EXPECT_TRUE(harness::Logged(c.message)) << c.message;
      if (p != nullptr) {
         // Holds for both out-of-range requests: 7 and 0 each end up as 1.
         EXPECT_EQ(1u, p->host.version);
         MKSPluginMgr_Unload(p);
      }
      // Checked for refused rows too, so a plug-in that fails in construct must not leave its
      // library counted.
      EXPECT_EQ(0, MKSPluginMgr_NumLibraries());
   }
   // The lines were last cleared at the start of the final row, so this looks only at the load of
   // "testplug,ver=0".
   EXPECT_TRUE(harness::Logged("MKSPLUGIN: load: "));
}

// Returns the backend once the front end has accepted it, or null. If AddOutput refuses it, it
// still belongs to this function, which destroys its contents and then frees the struct.
MKSHostOpsBackend *
AddPlugin(const std::string &spec)
{
   MKSHostOpsBackend *b = PluginBackendConstruct(spec.c_str());
   if (b != nullptr && MKSHostOps_AddOutput(b, MKSHOSTOPS_KIND_PLUGIN) == nullptr) {
      b->destroy(b);
      free(b);
      return nullptr;
   }
   return b;
}

// The store's visible pixels as a PPM.
std::string
StorePPM(const MKSModeInfo &m)
{
   MKSHostOpsBackingStore s;
   MKSHostOps_GetServerInfo(&s);
   std::string ppm = "P6\n" + std::to_string(m.width) + " " + std::to_string(m.height) +
                     "\n255\n";
   for (uint32 y = 0; y < m.height; y++) {
      // Rows are stepped by bytesPerLine, not by width, so padding at the end of a row stays out
      // of the picture.
      const uint8 *row = s.base + m.fbOffset + y * m.bytesPerLine;
      for (uint32 x = 0; x < m.width; x++) {
         // Swaps blue and red: a pixel 0x00A0B0C0 lies in the store as C0 B0 A0 00 and goes out as
         // A0 B0 C0. This holds for 32-bit modes only.
         ppm += (char)row[4 * x + 2];
         ppm += (char)row[4 * x + 1];
         ppm += (char)row[4 * x];
      }
   }
   return ppm;
}

TEST_F(MKSPlugin, BackendsShowTheScreenAndTimersSendKeys)
{
   std::string full = dir.Path("full.ppm"), shortT = dir.Path("short.ppm");
   MKSModeInfo m = harness::Mode(64, 48, 32);
   MKSHostOps_SetMode(&m);
   // Three runs with a press and a release each should give 6 keys, plus one from a thread the
   // manager does not know.
   MKSHostOpsBackend *a = AddPlugin("testplug,out=" + full + ",keys=3,thread=1");
   MKSHostOpsBackend *b = AddPlugin("testplug44,out=" + shortT);
   MKSHostOpsBackend *c = AddPlugin("testplugnoprops");
   ASSERT_NE(nullptr, a);
   ASSERT_NE(nullptr, b);
   ASSERT_NE(nullptr, c);
   EXPECT_EQ(nullptr, PluginBackendConstruct("../x"));
   EXPECT_TRUE(harness::Logged("MKSPLUGINBE failed to load: ../x.\n"));

   // Slots by table size; properties from the plug-in or all five flags.
   EXPECT_NE(nullptr, a->fillRect);
   EXPECT_NE(nullptr, b->hideCursor);
   EXPECT_EQ(nullptr, b->fillRect);
   EXPECT_EQ(nullptr, b->copyRect);
   EXPECT_EQ(nullptr, b->videoFlush);
   EXPECT_EQ(nullptr, b->extendedOp);
   EXPECT_EQ(1u | 2u | 8u, a->u.leaf.flags);
   EXPECT_EQ(31u, c->u.leaf.flags);

   outputs::PaintStore(m, 3);
   EXPECT_EQ(StorePPM(m), Slurp(full));
   EXPECT_EQ(StorePPM(m), Slurp(shortT));
   // A fill: the full table draws it itself, the short one gets it as an update.
   EXPECT_TRUE(MKSHostOps_FillRect(FALSE, m.fbOffset, m.bytesPerLine, 0x00A0B0C0, 3, 5, 6,
                                   20, 10));
   // Both files are compared right after this, so the fill must have been pushed to the plug-ins
   // first.
   MKSHostOps_FlushUpdates();
   EXPECT_EQ(StorePPM(m), Slurp(full));
   EXPECT_EQ(StorePPM(m), Slurp(shortT));

   // Three timer runs at delay 0, each sending a press and a release; the stray
   // thread's key is dropped; -1 ends the timer.
   ASSERT_TRUE(harness::RunUntil([] {
      // Waits for both events, since the timer and the stray thread may finish in either order.
      // Using >= ends the wait even if too many keys came; the exact count is checked below.
      return gKeys >= 6 && harness::Logged("MKSPLUGIN: dropping key event from unknown "
                                           "thread.\n");
   }));
   for (int i = 0; i < 10; i++) {
      harness::Pass(0);
   }
   // The ten extra passes give a timer that did not stop the chance to send a seventh key.
   EXPECT_EQ(6, gKeys);
   EXPECT_TRUE(MKSHostOps_RemoveBackend(a));
   EXPECT_TRUE(MKSHostOps_RemoveBackend(b));
   EXPECT_TRUE(MKSHostOps_RemoveBackend(c));
   MKSHostOps_HandleVMGLPanic();   // the periodic step destroys them
   EXPECT_EQ(0, MKSPluginMgr_NumLibraries());
}

}  // namespace
