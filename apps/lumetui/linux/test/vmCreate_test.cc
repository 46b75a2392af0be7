// The new VM's configuration (lumet::VMCreateDlg::PopulateConfig) against the rules of
// the creation dialog: sizes, the disk's controller, the adapter model, the optional
// devices, and the file and disk a save and the host then make, read back by a python
// dictionary reader and by qemu-img.
#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtkmm/button.h>
#include <gtkmm/main.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/entry.h>

#include "cuiHost.h"
#include "cuiVMEditable.h"
#include "oracle.h"
#include "vmCreateDlg.h"
#include "widgetTestUtil.h"
#include "xvfb.h"

// LeakSanitizer looks this hook up by its fixed C name, so it keeps C linkage and stays outside
// the unnamed namespace. A leak whose stack passes through libfontconfig is left out of the
// report; any other still counts.
extern "C" const char *
__lsan_default_suppressions()
{
   return "leak:libfontconfig.so\n";
}

namespace {

using lumet::VMCreateDlg;
namespace dev = cui::vmdevice;

// Matches the id exactly and returns a copy, so a test can change the guest's fields without
// touching the list. An unknown id fails the test but still yields an empty guest, so the caller
// runs on.
cui::GuestOSInfo
Guest(const std::string &id)
{
   for (const cui::GuestOSInfo &g : cui::GetGuestOSList(8)) {
      if (g.id == id) {
         return g;
      }
   }
   ADD_FAILURE() << "no guest " << id;
   return {};
}

// A configuration filled in the way the dialog does it, on the client host. Init() has to come
// before PopulateConfig(), and the devices read from e live no longer than this object.
struct Populated {
   cui::VMEditableCreate e{cui::GetClientHost()};
   Populated(const cui::GuestOSInfo &gos, double size = 8.0, const std::string &name = "Test",
             const std::string &location = "/vms")
   {
      e.Init();
      VMCreateDlg::PopulateConfig(e, name, location, size, gos);
   }
   // Finds the first hard disk, trying the SCSI controllers before the IDE ones; the cast passes
   // over other attached devices such as the CD-ROM drive. The pointer stays owned by its
   // controller, and null means no disk, so tests assert it before use.
   dev::HardDisk *Disk()
   {
      for (auto *c : e.GetSCSICtlrList().GetDevices()) {
         for (auto &d : c->GetAttached()) {
            if (auto *h = dynamic_cast<dev::HardDisk *>(d.get())) return h;
         }
      }
      for (auto *c : e.GetIDECtlrList().GetDevices()) {
         for (auto &d : c->GetAttached()) {
            if (auto *h = dynamic_cast<dev::HardDisk *>(d.get())) return h;
         }
      }
      return nullptr;
   }
};

// Polls without blocking and sleeps 1 ms between rounds, for at most 30 seconds. The predicate is
// asked once more at the end, so it must be repeatable, and a condition met right at the deadline
// still counts.
bool
LoopUntil(const std::function<bool()> &pred)
{
   gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
   while (!pred() && g_get_monotonic_time() < end) {
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
   }
   return pred();
}

std::string
TempDir()
{
   // mkdtemp() overwrites the X characters in place, hence a writable array and not a string
   // literal. The caller removes the directory.
   char tmpl[] = "/tmp/vmCreateXXXXXX";
   return mkdtemp(tmpl);
}

// The keys and values of a configuration file, as a separate reader sees them.
std::map<std::string, std::string>
ReadConfig(const std::string &path)
{
   std::string out;
   // The script splits each line at its first equals sign, lower-cases the key and strips the
   // quotes: displayName = "Test" comes back as displayname, a tab, then Test. A value without
   // both quotes trips the assert, which makes the script fail.
   EXPECT_TRUE(oracle::Python(
      "import sys\n"
      "for line in open(sys.argv[1] if len(sys.argv) > 1 else '" + path + "'):\n"
      "    line = line.strip()\n"
      "    if not line or line.startswith('#'): continue\n"
      "    k, _, v = line.partition('=')\n"
      "    v = v.strip()\n"
      "    assert v.startswith('\"') and v.endswith('\"'), line\n"
      "    print(k.strip().lower() + '\\t' + v[1:-1])\n",
      &out));
   std::map<std::string, std::string> m;
   for (const std::string &l : oracle::Lines(out)) {
      // Splitting at the first tab keeps later tabs in the value. If a key occurs twice, the last
      // one wins.
      m[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
   }
   return m;
}

TEST(PopulateConfig, IdentityPathVersionsAndPower)
{
   Populated p(Guest("winxppro"));
   EXPECT_EQ("Test", p.e.GetDisplayName());
   // The name is used twice: as the folder under the location and as the file's base name. The
   // disk below has a bare file name, without that folder.
   EXPECT_EQ("/vms/Test/Test.kyrn", p.e.GetFilename());
   EXPECT_EQ(8, p.e.GetConfigVersion());
   EXPECT_EQ(7, static_cast<int>(p.e.GetHardwareVersion()));
   for (int s : {0, 1, 2, 3, 4}) {
      EXPECT_EQ(1, p.e.GetPowerOption(static_cast<cui::power::State>(s))) << s;
   }
   ASSERT_NE(nullptr, p.Disk());
   EXPECT_EQ("Test.vmdk", p.Disk()->GetFileName());
   EXPECT_FALSE(p.Disk()->GetUsePhysicalDisk());
   EXPECT_FALSE(p.Disk()->GetSplit());
   EXPECT_FALSE(p.Disk()->GetPreAllocated());
}

TEST(PopulateConfig, DiskSizeIsWholeMiB)
{
   struct Case {
      double gb;
      // Expected sizes are whole multiples of 1048576 bytes. For 0.1 the product 0.1 * 1024 is
      // 102.4, which becomes 102 MiB, or 106954752 bytes; 1.5 is exactly 1536 MiB, or 1610612736
      // bytes.
      int64_t bytes;
   } cases[] = {{0.1, 106954752}, {8.0, 8589934592LL}, {950.0, 1020054732800LL}, {1.5, 1610612736}};
   for (const Case &c : cases) {
      Populated p(Guest("winxppro"), c.gb);
      ASSERT_NE(nullptr, p.Disk());
      EXPECT_EQ(c.bytes, p.Disk()->GetSize()) << c.gb;
      EXPECT_EQ(c.bytes, VMCreateDlg::DiskBytes(c.gb)) << c.gb;
   }
}

TEST(PopulateConfig, DiskBusFollowsTheGuest)
{
   for (bool scsi : {false, true}) {
      cui::GuestOSInfo g = Guest("winxppro");
      // Both fields are forced on the copy, so the outcome depends on them and not on what the
      // list says about this guest.
      g.scsiDisk = scsi;
      g.scsiType = dev::SCSICtlr::TYPE_BUSLOGIC;
      Populated p(g);
      auto scsiCtlrs = p.e.GetSCSICtlrList().GetDevices();
      auto ide = p.e.GetIDECtlrList().GetDevices();
      // Both kinds of controller exist whichever one carries the disk. These counts are asserted
      // because the lines below index into the lists.
      ASSERT_EQ(1u, scsiCtlrs.size());
      ASSERT_EQ(2u, ide.size());
      EXPECT_EQ(dev::SCSICtlr::TYPE_BUSLOGIC, scsiCtlrs[0]->GetType());
      ASSERT_NE(nullptr, p.Disk());
      // The cast gives both arms of the conditional a common pointer type.
      EXPECT_EQ(scsi ? static_cast<dev::Controller *>(scsiCtlrs[0]) : ide[0],
                p.Disk()->GetController()) << scsi;
      EXPECT_EQ(scsi ? "scsi0:0" : "ide0:0", p.Disk()->GetKey());
      // With a SCSI disk the first IDE controller stays empty; the CD-ROM drive sits on the second
      // one in both cases.
      EXPECT_EQ(scsi ? 0u : 1u, ide[0]->GetAttached().size());
      ASSERT_EQ(1u, ide[1]->GetAttached().size());
      auto *cd = dynamic_cast<dev::CDROM *>(ide[1]->GetAttached()[0].get());
      ASSERT_NE(nullptr, cd);
      EXPECT_EQ("ide1:0", cd->GetKey());
      EXPECT_TRUE(cd->GetUsePhysicalBackend());
      EXPECT_TRUE(cd->GetAutoDetect());
   }
}

TEST(PopulateConfig, AdapterModel)
{
   // Either a known id or the guest's own flag gives the E1000 model. The id is compared with
   // case: "winvista" gets E1000 without the flag, while "Winvista" gets it only when the flag is
   // set.
   struct Case {
      std::string id;
      bool flag;
      dev::NIC::EmulatedDevice want;
   } cases[] = {
      {"winvista", false, dev::NIC::EMULATED_E1000}, {"Winvista", false, dev::NIC::EMULATED_PCNET},
      {"Winvista", true, dev::NIC::EMULATED_E1000},  {"longhorn", false, dev::NIC::EMULATED_E1000},
      {"darwin", false, dev::NIC::EMULATED_E1000},   {"winxppro", false, dev::NIC::EMULATED_PCNET},
   };
   for (const Case &c : cases) {
      cui::GuestOSInfo g = Guest("winxppro");
      g.id = c.id;
      g.adapterModel = c.flag;
      Populated p(g);
      auto nics = p.e.GetNICList().GetDevices();
      ASSERT_EQ(1u, nics.size());
      EXPECT_EQ(c.want, nics[0]->GetEmulatedDevice()) << c.id << " " << c.flag;
      EXPECT_EQ(dev::NIC::HOSTIF_NAT, nics[0]->GetHostIF());
   }
}

TEST(PopulateConfig, OptionalDevicesAndTheFloppy)
{
   for (bool on : {false, true}) {
      cui::GuestOSInfo g = Guest("winxppro");
      g.sound = on;
      g.optionalDevice = on;
      g.memSizeMB = 384;
      g.colorDepth = 16;
      Populated p(g);
      // Sound and serial port follow the guest's two flags, whereas the USB controller is there in
      // both rounds.
      EXPECT_EQ(on ? 1u : 0u, p.e.GetAudioList().Size());
      EXPECT_EQ(on ? 1u : 0u, p.e.GetSerialList().Size());
      EXPECT_EQ(1u, p.e.GetUSBCtlrList().Size());
      ASSERT_EQ(1u, p.e.GetMemoryList().Size());
      EXPECT_EQ(384u, p.e.GetMemoryList().GetDevices()[0]->GetSizeMB());
      EXPECT_EQ(16, p.e.GetSVGAList().GetDevices()[0]->GetColorDepth());
      auto fl = p.e.GetFloppyList().GetDevices();
      ASSERT_EQ(1u, fl.size());
      // Connected exactly when the host has a floppy drive.
      EXPECT_EQ(!cui::GetClientHost()->GetDevices(cui::DEVICE_FLOPPY).empty(),
                fl[0]->GetStartConnected());
      EXPECT_TRUE(fl[0]->GetUsePhysicalBackend());
      EXPECT_TRUE(fl[0]->GetAutoDetect());
   }
}

// A host without floppy drives: the drive is there but starts disconnected.
TEST(PopulateConfig, NoHostFloppyStartsDisconnected)
{
   // Reports no devices for any type, not just floppies. It is declared before the configuration
   // that is given its address, so it is destroyed after it.
   class NoFloppyHost : public cui::Host {
      std::vector<DeviceEntry> GetDevices(cui::DeviceType) const override { return {}; }
   } host;
   // Built by hand because Populated is tied to the client host.
   cui::VMEditableCreate e(&host);
   e.Init();
   VMCreateDlg::PopulateConfig(e, "Test", "/vms", 8.0, Guest("winxppro"));
   ASSERT_EQ(1u, e.GetFloppyList().Size());
   EXPECT_FALSE(e.GetFloppyList().GetDevices()[0]->GetStartConnected());
}

// The file a save writes and the disk the host makes, read by outside readers.
TEST(PopulateConfig, SavedFileAndDisk)
{
   std::string dir = TempDir();
   Populated p(Guest("other26xlinux"), 0.1, "Test", dir);
   // SaveNow() returns the error text, empty on success. It has to run before the disk is made,
   // since the disk goes into the folder that the save creates.
   ASSERT_EQ("", p.e.SaveNow());
   auto cfg = ReadConfig(dir + "/Test/Test.kyrn");
   std::map<std::string, std::string> want = {
      {"config.version", "8"},         {"virtualhw.version", "7"},
      {"displayname", "Test"},         {"guestos", "other26xlinux"},
      {"memsize", "256"},              {"scsi0.present", "TRUE"},
      {"scsi0.virtualdev", "lsilogic"}, {"scsi0:0.present", "TRUE"},
      {"scsi0:0.filename", "Test.vmdk"}, {"ide0.present", "TRUE"},
      {"ide1:0.devicetype", "cdrom-raw"}, {"ethernet0.connectiontype", "nat"},
      {"ethernet0.virtualdev", "vlance"}, {"usb.present", "TRUE"},
      {"serial0.present", "TRUE"},     {"sound.present", "TRUE"},
      {"floppy0.present", "TRUE"},     {"powertype.poweron", "soft"},
      {"svga.present", "TRUE"},
   };
   for (const auto &[k, v] : want) {
      // A key absent from the file reads as an empty string here and so fails the comparison. Keys
      // in the file that are not in the table are ignored.
      EXPECT_EQ(v, cfg[k]) << k;
   }
   EXPECT_EQ(0u, cfg.count("ide0:0.present"));
   // A second save never replaces the file.
   EXPECT_NE("", p.e.SaveNow());

   // Either callback ends the wait below, so a reported failure shows at once and does not use up
   // the 30 seconds.
   bool done = false, failed = false;
   cui::GetClientHost()->CreateVirtualDisk(
      dir + "/Test/Test.vmdk", nullptr, 1, dev::SCSICtlr::TYPE_LSILOGIC, p.Disk()->GetSize(),
      false, true, 7, nullptr, [&done]() { done = true; },
      [&failed](bool, const cui::Error &e) {
         failed = true;
         ADD_FAILURE() << e.what();
      },
      nullptr);
   ASSERT_TRUE(LoopUntil([&]() { return done || failed; }));
   ASSERT_TRUE(done);
   std::string out;
   ASSERT_TRUE(oracle::Run({"qemu-img", "info", "--output=json", dir + "/Test/Test.vmdk"}, &out));
   // 106954752 is the 102 MiB that a size of 0.1 comes to, now read from the disk file itself.
   EXPECT_NE(std::string::npos, out.find("\"virtual-size\": 106954752")) << out;
   EXPECT_NE(std::string::npos, out.find("\"format\": \"vmdk\"")) << out;
   EXPECT_TRUE(oracle::Run({"qemu-img", "check", dir + "/Test/Test.vmdk"}, &out)) << out;
   oracle::Shell("rm -rf '" + dir + "'");
}

// Names that cannot be a folder of their own: the save refuses and writes nothing.
TEST(PopulateConfig, BadNamesRefused)
{
   std::string dir = TempDir();
   // All three names share one directory, so the single listing after the loop covers every
   // attempt.
   for (const char *name : {"", "a/b", ".."}) {
      Populated p(Guest("winxppro"), 8.0, name, dir);
      EXPECT_NE("", p.e.SaveNow()) << name;
   }
   EXPECT_EQ("", oracle::Shell("ls -A '" + dir + "'"));
   oracle::Shell("rm -rf '" + dir + "'");
}

// The statics make the server and GTK start once per process, on the first call. DISPLAY must be
// set before Gtk::Main is constructed, because that is when GTK opens the display. On false no GTK
// object may be created, so callers skip.
bool
GtkOnXvfb()
{
   static XvfbServer server;
   static bool started = server.Start("640x480x24");
   if (started) {
      setenv("DISPLAY", server.Display().c_str(), 1);
      static Gtk::Main kit(nullptr, nullptr, false);
   }
   return started;
}

// Compares the whole label and returns null when no button matches. The dialog keeps ownership of
// the button.
Gtk::Button *
ButtonLabelled(VMCreateDlg *dlg, const std::string &label)
{
   for (Gtk::Widget *w : dlg->GetDialog().get_action_area()->get_children()) {
      auto *b = dynamic_cast<Gtk::Button *>(w);
      if (b != nullptr && b->get_label() == label) {
         return b;
      }
   }
   return nullptr;
}

// Cancel with nobody connected: the dialog answers 0 and stays, usable; nothing written.
TEST(VMCreateDlg, CancelWithoutOwnerKeepsTheDialog)
{
   if (!GtkOnXvfb()) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   std::string dir = TempDir();
   bool gone = false;
   auto *dlg = new VMCreateDlg(cui::GetClientHost());
   dlg->destroyed.connect([&gone]() { gone = true; });
   dlg->Show();
   Gtk::Button *cancel = nullptr;
   for (Gtk::Widget *w : dlg->GetDialog().get_action_area()->get_children()) {
      auto *b = dynamic_cast<Gtk::Button *>(w);
      if (b != nullptr && b->get_label() == "Cancel") {
         cancel = b;
      }
   }
   ASSERT_NE(nullptr, cancel);
   cancel->clicked();
   // Runs whatever the click left pending without blocking, at most 1000 rounds, so that a
   // deferred deletion would show before the next check.
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   // An assertion, because every line after it uses the dialog.
   ASSERT_FALSE(gone);
   EXPECT_TRUE(dlg->GetCancelled());
   EXPECT_TRUE(dlg->IsEnabled());
   EXPECT_TRUE(dlg->GetDialog().get_visible());
   EXPECT_EQ("", dlg->GetPath());
   delete dlg;
   // Shows that the signal does fire on deletion, which gives the earlier check that it had not
   // fired its meaning.
   EXPECT_TRUE(gone);
   EXPECT_EQ("", oracle::Shell("ls -A '" + dir + "'"));
   oracle::Shell("rm -rf '" + dir + "'");
}

// A VM made with nobody connected: the VM and its disk are there, and the dialog, told
// nobody, is usable again.
TEST(VMCreateDlg, MadeWithoutOwnerIsUsableAgain)
{
   if (!GtkOnXvfb()) {
      GTEST_SKIP() << "Xvfb did not start";
   }
   std::string dir = TempDir();
   auto *dlg = new VMCreateDlg(cui::GetClientHost());
   dlg->Show();
   // The name and the location fields, top to bottom; the size field is a spin button.
   std::vector<Gtk::Entry *> entries, fields;
   widgettest::Collect(static_cast<Gtk::Widget *>(&dlg->GetDialog()), entries);
   for (Gtk::Entry *e : entries) {
      // Gtk::SpinButton derives from Gtk::Entry, so the size field is collected too and has to be
      // filtered out.
      if (dynamic_cast<Gtk::SpinButton *>(e) == nullptr && e->get_visible()) {
         fields.push_back(e);
      }
   }
   // Lets GTK lay the window out first; the sort below compares vertical positions, which are only
   // meaningful after that.
   for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
   ASSERT_GE(fields.size(), 2u);
   std::sort(fields.begin(), fields.end(), [](Gtk::Entry *a, Gtk::Entry *b) {
      return a->get_allocation().get_y() < b->get_allocation().get_y();
   });
   // Confirms that the topmost field is the name before the two fields are overwritten.
   ASSERT_EQ("New Virtual Machine", fields[0]->get_text());
   fields[0]->set_text("Own");
   fields[1]->set_text(dir);
   Gtk::Button *ok = ButtonLabelled(dlg, "OK");
   ASSERT_NE(nullptr, ok);
   ok->clicked();
   const std::string disk = dir + "/Own/Own.vmdk";
   // The disk file alone is not enough to wait for: the checks below also need the dialog to be
   // enabled again.
   ASSERT_TRUE(LoopUntil([&]() { return access(disk.c_str(), F_OK) == 0 && dlg->IsEnabled(); }))
      << "the disk and the dialog usable again";
   EXPECT_TRUE(dlg->GetDialog().get_visible());
   EXPECT_FALSE(dlg->GetCancelled());
   EXPECT_EQ(dir + "/Own/Own.kyrn", dlg->GetPath());
   std::string out;
   EXPECT_TRUE(oracle::Run({"qemu-img", "check", disk}, &out)) << out;
   EXPECT_EQ("Own", ReadConfig(dir + "/Own/Own.kyrn")["displayname"]);
   // Nobody is connected to take the dialog over, so the test deletes it itself.
   delete dlg;
   oracle::Shell("rm -rf '" + dir + "'");
}

} // namespace
