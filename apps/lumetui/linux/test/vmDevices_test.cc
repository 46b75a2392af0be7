// The VM controller's device menus against the stand-in VM process on a real GLib main
// loop: the menus built from the VM's device list (checked in the UI manager's XML with
// xmllint), the entries each device state gives, and the changes the entries make in the
// stand-in's configuration file and tree; the USB menu and its two entries; a managed
// VM whose policy refuses devices, the others keeping their places' names.
#include <gtest/gtest.h>

#include <gtkmm/image.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtkmm/filechooserdialog.h>
#include <gtkmm/radioaction.h>
#include <gtkmm/toggleaction.h>
#include <gtkmm/uimanager.h>

#include "cuiError.h"
#include "cuiPrefs.h"
#include "cuiUSBLibGlue.h"
#include "cuiVMDevice.h"
#include "hostDeviceInfo.h"
#include "luiDlg.h"
#include "policyTestUtil.h"
#include "preference.h"
#include "vm.h"
#include "vmMgr.h"
#include "vmdb.h"
#include "standinVMFixture.h"

// GTK 2's file chooser keeps the folder names and icons it looked up.
LUMET_GTK_SANITIZER_DEFAULTS("leak:libgtk-x11-2.0.so\n")

namespace {

bool LoopUntil(const std::function<bool()> &pred)
{
   return standinvm::LoopUntil(pred, 15);
}

std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The configuration file as python's dictionary reader of the file format sees it.
std::map<std::string, std::string> ReadKyrn(const std::string &path)
{
   std::map<std::string, std::string> out;
   std::ifstream in(path);
   std::string line;
   for (int n = 0; n < 10000 && std::getline(in, line); n++) {
      size_t eq = line.find('=');
      if (eq == std::string::npos || line[0] == '#') {
         continue;
      }
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      k.erase(k.find_last_not_of(" \t") + 1);
      k.erase(0, k.find_first_not_of(" \t"));
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r") + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
         v = v.substr(1, v.size() - 2);
      }
      // "|XX" stands for the byte of that value.
      std::string dec;
      for (size_t i = 0; i < v.size(); i++) {
         if (v[i] == '|' && i + 2 < v.size() + 0 && isxdigit((unsigned char)v[i + 1]) &&
             isxdigit((unsigned char)v[i + 2])) {
            dec += (char)strtol(v.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
         } else {
            dec += v[i];
         }
      }
      for (char &c : k) {
         c = (char)tolower((unsigned char)c);
      }
      out[k] = dec;
   }
   return out;
}

// The value the xmllint XPath expression gives for the XML text.
std::string XPath(const std::string &xml, const std::string &expr, const std::string &dir)
{
   std::string file = dir + "/ui.xml";
   std::ofstream(file) << xml;
   std::string cmd = "xmllint --xpath '" + expr + "' '" + file + "' 2>/dev/null";
   FILE *p = popen(cmd.c_str(), "r");
   std::string out;
   char buf[4096];
   size_t n;
   while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   if (p != nullptr) {
      pclose(p);
   }
   while (!out.empty() && out.back() == '\n') {
      out.pop_back();
   }
   return out;
}

const char kBaseUI[] =
   "<ui><menubar name='menubar'><menu name='Devices' action='DeviceMenu'><placeholder name='Removable'/>"
   "<separator/><placeholder name='Usb'/></menu></menubar></ui>";

class TestDlgMgr : public lui::DlgMgr {
public:
   TestDlgMgr() = default;
   ~TestDlgMgr() override { DeleteAllDlgs(); }
   using cui::DlgMgr::GetDlgs;
};

class VMDevices : public testing::Test, protected standinvm::StandinVM {
protected:
   static void SetUpTestSuite() { gtkReady_ = standinvm::StartGtkOnXvfb("800x600x24"); }

   // extra: more configuration lines; policy: the lines of the policy of a managed VM
   // made of that configuration (none: a VM without a policy); wait: whether the menus
   // are awaited with every device of the plain configuration in them.
   void Open(const std::string &extra = "", const std::string &policy = "", bool wait = true)
   {
      if (!policy.empty()) {
         // A managed VM as a package has it: its policy sealed beside its configuration.
         managed_ = std::make_unique<policytest::ManagedVM>(dir_, "managed", policy);
         cfg_ = managed_->config;
      }
      FILE *f = fopen(cfg_.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("config.version = \"8\"\ndisplayName = \"devices\"\n"
            "standin.execState = \"poweredOn\"\n"
            "floppy0.present = \"TRUE\"\nfloppy0.fileType = \"file\"\n"
            "floppy0.fileName = \"@DIR@/images/boot.flp\"\nfloppy0.startConnected = \"FALSE\"\nfloppy0.autodetect = \"TRUE\"\n"
            "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-raw\"\n"
            "ide1:0.fileName = \"auto detect\"\nide1:0.autodetect = \"TRUE\"\n"
            "ide1:0.displayName = \"CD_ROM drive\"\n"
            "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"custom\"\n"
            "ethernet0.vnet = \"lanx5\"\n"
            "ethernet1.present = \"TRUE\"\nethernet1.connectionType = \"monitor_dev\"\n"
            "ethernet1.startConnected = \"FALSE\"\n"
            "standin.usb0.name = \"Mouse\"\nstandin.usb0.id = \"3\"\nstandin.usb0.path = \"1/1\"\n"
            "standin.usb1.name = \"Key_board\"\nstandin.usb1.id = \"7\"\nstandin.usb1.path = \"1/2\"\n"
            "standin.usb1.connected = \"TRUE\"\n",
            f);
      fputs(extra.c_str(), f);
      fclose(f);
      std::string text = ReadFile(cfg_);
      for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) {
         text.replace(at, 5, dir_);
      }
      std::ofstream(cfg_) << text;

      ASSERT_TRUE(StartLoop());
      mgr_ = std::make_unique<lumet::VMMgr>(*ctx_);
      std::string why;
      vm_ = dynamic_cast<lumet::VM *>(OpenOnStandin(*mgr_, cfg_, &why));
      ASSERT_NE(vm_, nullptr) << why;
      vm_->dlgMgr = &dlgs_;
      vm_->showError = [this](const utf::string &t) { errors_.push_back(t); };
      if (wait) {
         ASSERT_TRUE(LoopUntil([&] { return Has("RemAction3") && Has("USBAction1"); }));
      }
   }

   void SetUp() override
   {
      if (!gtkReady_) {
         GTEST_SKIP() << "Xvfb did not start";
      }
      char tmpl[] = "/tmp/lumet_dev.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      cfg_ = dir_ + "/vm.kyrn";
      // The host's drives: a list of our own, named by the user's preferences.
      setenv("HOME", dir_.c_str(), 1);
      ASSERT_EQ(system(("mkdir -p '" + dir_ + "/.zorvik' '" + dir_ + "/images'").c_str()), 0);
      std::ofstream(dir_ + "/hostdevs") << "cdrom /dev/fixture-sr0 CD_A\ncdrom /dev/fixture-sr1 CD B\n"
                                           "floppy /dev/fixture-fd0 Floppy_A\n";
      std::ofstream(dir_ + "/.zorvik/preferences")
         << "hostDeviceInfo.fixture = \"" << dir_ << "/hostdevs\"\n";
      ASSERT_TRUE(Preference_Init());
      prefs_ = std::make_unique<cui::Prefs>(dir_ + "/.zorvik/preferences");
      cui::SetPrefs(prefs_.get());
   }

   void TearDown() override
   {
      mgr_.reset();
      ctx_.reset();
      managed_.reset();
      cui::SetPrefs(nullptr);
      prefs_.reset();
      // The next test reads the preferences of its own home again.
      Preference_Exit();
      StopStandinAndLoop();
      if (!dir_.empty()) {
         EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
      }
   }

   // The window's UI manager with the VM's two device groups merged, as XML.
   std::string UI()
   {
      Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
      Glib::RefPtr<Gtk::ActionGroup> base = Gtk::ActionGroup::create("Base");
      base->add(Gtk::Action::create("DeviceMenu", "_Devices"));
      ui->insert_action_group(base);
      ui->insert_action_group(vm_->GetActionGroups()[0]);
      ui->insert_action_group(vm_->GetActionGroups()[1]);
      ui->add_ui_from_string(kBaseUI);
      vm_->GetUIGroups()[0]->Merge(ui);
      vm_->GetUIGroups()[1]->Merge(ui);
      ui->ensure_update();
      return ui->get_ui();
   }

   bool Has(const std::string &action)
   {
      return vm_->GetActionGroups()[0]->get_action(action) ||
             vm_->GetActionGroups()[1]->get_action(action);
   }

   // The action of that name; a missing one fails the test and stands in as an action
   // of its own (a toggle, so that every use goes on), never as null.
   Glib::RefPtr<Gtk::Action> A(const std::string &name)
   {
      Glib::RefPtr<Gtk::Action> a = vm_->GetActionGroups()[0]->get_action(name);
      if (!a) {
         a = vm_->GetActionGroups()[1]->get_action(name);
      }
      if (!a) {
         ADD_FAILURE() << "no action " << name;
         a = Gtk::ToggleAction::create(name + "Missing");
      }
      return a;
   }

   // Runs the rebuild and waits for its change notice.
   void Refresh()
   {
      int changed = 0;
      sigc::connection c = vm_->GetUIGroups()[0]->changed.connect([&] { changed++; });
      vm_->RemDevRefresh();
      ASSERT_TRUE(LoopUntil([&] { return changed > 0; }));
      c.disconnect();
   }

   std::string Log() { return ReadFile(dir_ + "/device-commands.log"); }
   // Whether the VM process has logged a finished save that set this entry.
   bool Saved(const std::string &entry)
   {
      std::istringstream lines(Log());
      for (std::string line; std::getline(lines, line);) {
         if (line.rfind("setRawCfgState ", 0) == 0 && line.find(" result ") != std::string::npos &&
             (" " + line + " ").find(" " + entry + " ") != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   std::string dir_, cfg_;
   std::unique_ptr<lumet::VMMgr> mgr_;
   std::unique_ptr<cui::Prefs> prefs_;
   std::unique_ptr<policytest::ManagedVM> managed_;
   TestDlgMgr dlgs_;
   std::vector<std::string> errors_;
   lumet::VM *vm_ = nullptr;
   static bool gtkReady_;
};

bool VMDevices::gtkReady_ = false;

TEST_F(VMDevices, MenusFollowTheDeviceList)
{
   Open();
   Refresh();
   vm_->RebuildUSBMenu();
   std::string xml = UI();
   // A VM without a policy: every device, in list order, named by its position.
   const char *rem = "/ui/menubar/menu/placeholder[@name=\"Removable\"]/menu";
   EXPECT_EQ(XPath(xml, std::string("count(") + rem + ")", dir_), "4");
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(XPath(xml, std::string("string(") + rem + "[" + std::to_string(i + 1) + "]/@name)",
                      dir_),
                "RemItem" + std::to_string(i));
   }
   // Popups at the root, named by the key, with the submenu's entries in its order.
   for (const char *key : {"floppy0", "ide1:0", "ethernet0", "ethernet1"}) {
      std::string popup = std::string("/ui/popup[@name=\"Device") + key + "Popup\"]";
      EXPECT_EQ(XPath(xml, "count(" + popup + ")", dir_), "1") << key;
      std::string p = XPath(xml, popup + "/*/@action", dir_);
      EXPECT_FALSE(p.empty()) << key;
   }
   EXPECT_EQ(XPath(xml, std::string(rem) + "[1]/*/@action", dir_),
             XPath(xml, "/ui/popup[@name=\"Devicefloppy0Popup\"]/*/@action", dir_));
   // USB: both devices; a popup named by the device number.
   const char *usb = "/ui/menubar/menu/placeholder[@name=\"Usb\"]/menu";
   EXPECT_EQ(XPath(xml, std::string("count(") + usb + ")", dir_), "2");
   EXPECT_EQ(XPath(xml, std::string("string(") + usb + "[2]/@name)", dir_), "USBItem1");
   EXPECT_EQ(XPath(xml, "count(/ui/popup[@name=\"Device7Popup\"]/menuitem)", dir_), "2");
   EXPECT_EQ(XPath(xml, std::string("string(") + usb + "[2]/menuitem[1]/@name)", dir_),
             "USBItem1connect");
   EXPECT_EQ(XPath(xml, std::string("string(") + usb + "[2]/menuitem[2]/@name)", dir_),
             "USBItem1showIcon");

   // The same list again: the same XML, nothing grows.
   Refresh();
   vm_->RebuildUSBMenu();
   EXPECT_EQ(UI(), xml);
}

TEST_F(VMDevices, TheUSBGlueOncePerProcessLeavesTheUSBMenu)
{
   // As at start-up: the block devices first, then the glue; a second call (another
   // start-up road through the same process) changes nothing.
   HostDeviceInfo_Init(HOST_DEVICE_INFO_BLOCK);
   EXPECT_TRUE(cui::USBLibGlue_Init());
   EXPECT_TRUE(cui::USBLibGlue_IsInitialized());
   const int kinds = HostDeviceInfo_GetKinds();
   EXPECT_EQ(kinds, HOST_DEVICE_INFO_BLOCK | HOST_DEVICE_INFO_USB);
   EXPECT_FALSE(cui::USBLibGlue_Init());
   EXPECT_EQ(HostDeviceInfo_GetKinds(), kinds);

   Open();
   vm_->RebuildUSBMenu();
   std::string xml = UI();
   const char *usb = "/ui/menubar/menu/placeholder[@name=\"Usb\"]/menu";
   EXPECT_EQ(XPath(xml, std::string("count(") + usb + ")", dir_), "2");
   EXPECT_EQ(A("USBAction0")->property_label().get_value(), "Mouse");
   EXPECT_EQ(A("USBAction1")->property_label().get_value(), "Key__board");
}

TEST_F(VMDevices, ThePolicysRefusalsKeepTheOthersPositions)
{
   // The policy refuses the second removable device (the CD/DVD drive) and the first USB
   // device (by its vendor and product): neither is listed, and every other device keeps
   // the name its place in the list gives it.
   Open("standin.usb0.vid = \"0x1234\"\nstandin.usb0.pid = \"0x5678\"\n"
        "standin.usb2.name = \"Pen\"\nstandin.usb2.id = \"9\"\nstandin.usb2.path = \"1/3\"\n",
        "policySet.devices._ide1:0.allow = \"0\"\n"
        "policySet.usbDevices.0.vendorID = \"4660\"\n"
        "policySet.usbDevices.0.productID = \"22136\"\n"
        "policySet.usbDevices.0.family = \"0\"\n"
        "policySet.usbDevices.0.allow = \"0\"\n",
        false);
   ASSERT_TRUE(LoopUntil([&] { return Has("RemAction3") && Has("USBAction2"); }));
   Refresh();
   vm_->RebuildUSBMenu();
   std::string xml = UI();
   const char *rem = "/ui/menubar/menu/placeholder[@name=\"Removable\"]/menu";
   EXPECT_EQ(XPath(xml, std::string("count(") + rem + ")", dir_), "3");
   for (const char *name : {"RemItem0", "RemItem2", "RemItem3"}) {
      EXPECT_EQ(XPath(xml, std::string("count(") + rem + "[@name=\"" + name + "\"])", dir_), "1")
         << name;
   }
   EXPECT_FALSE(Has("RemAction1"));
   EXPECT_EQ(XPath(xml, "count(/ui/popup[@name=\"Deviceide1:0Popup\"])", dir_), "0");
   const char *usb = "/ui/menubar/menu/placeholder[@name=\"Usb\"]/menu";
   EXPECT_EQ(XPath(xml, std::string("count(") + usb + ")", dir_), "2");
   EXPECT_EQ(XPath(xml, std::string("string(") + usb + "[1]/@name)", dir_), "USBItem1");
   EXPECT_EQ(XPath(xml, std::string("string(") + usb + "[2]/@name)", dir_), "USBItem2");
   EXPECT_FALSE(Has("USBAction0") || Has("USBAction0connect"));
   EXPECT_EQ(XPath(xml, "count(/ui/popup[@name=\"Device3Popup\"])", dir_), "0");
   EXPECT_EQ(XPath(xml, "count(/ui/popup[@name=\"Device9Popup\"]/menuitem)", dir_), "2");
}

TEST_F(VMDevices, EveryDeviceRefusedLeavesThePlaceholderEmpty)
{
   // Nothing to list: the placeholder is emptied all the same, and the change is
   // announced, so the window drops what it showed.
   Open("", "policySet.devices._floppy0.allow = \"0\"\npolicySet.devices._ide1:0.allow = \"0\"\n"
            "policySet.devices._ethernet0.allow = \"0\"\npolicySet.devices._ethernet1.allow = \"0\"\n",
        false);
   ASSERT_TRUE(LoopUntil([&] { return Has("USBAction1"); }));
   Refresh();
   EXPECT_TRUE(vm_->GetUIGroups()[0]->GetEntries().empty());
   EXPECT_TRUE(vm_->GetActionGroups()[0]->get_actions().empty());
   EXPECT_EQ(XPath(UI(), "count(/ui/menubar/menu/placeholder[@name=\"Removable\"]/*)", dir_), "0");
}

TEST_F(VMDevices, EntriesByDeviceState)
{
   Open();
   // Labels of the top-level items: underscores shown as written.
   EXPECT_EQ(A("RemAction1")->property_label().get_value(), "CD__ROM drive");
   EXPECT_EQ(A("USBAction1")->property_label().get_value(), "Key__board");
   // Connected and disconnected devices have different icons.
   EXPECT_NE(A("RemAction0")->property_stock_id().get_value().get_string(),
             A("RemAction1")->property_stock_id().get_value().get_string());

   struct Row {
      const char *action;
      const char *label;   // null: no such action
      const char *stock;
      bool sensitive;
   } rows[] = {
      // Disconnected floppy: the host's floppy drives, the image, no plain connect.
      {"RemAction0connect", nullptr, "", true},
      {"RemAction0storage1", "_1. Connect to Floppy__A (Auto detect)", "gtk-connect", true},
      {"RemAction0storage2", nullptr, "", true},
      {"RemAction0chooseImage", "Connect to Disk Image _File (flp)...", "gtk-connect", true},
      // Connected auto-detecting CD/DVD drive: its disconnect item only.
      {"RemAction1connect", "_Disconnect CD__A (Auto detect)", "gtk-disconnect", true},
      {"RemAction1storage1", nullptr, "", true},
      {"RemAction1chooseImage", nullptr, "", true},
      // Connected adapter on a custom network, disconnected one on another kind.
      {"RemAction2connect", "_Disconnect", "gtk-disconnect", true},
      {"RemAction2nicBridged", "_Bridged", "", true},
      {"RemAction2nicCustom", "lanx5", "", true},
      {"RemAction2nicOther", nullptr, "", true},
      {"RemAction3connect", "_Connect", "gtk-connect", true},
      {"RemAction3nicOther", "_Other", "", true},
      {"RemAction3nicCustom", nullptr, "", true},
      // USB: connected keyboard, disconnected mouse.
      {"USBAction1connect", "_Disconnect", "gtk-disconnect", true},
      {"USBAction0connect", "_Connect", "gtk-connect", true},
      {"USBAction0showIcon", "_Show in Status Bar", "", true},
   };
   for (const Row &r : rows) {
      if (r.label == nullptr) {
         EXPECT_FALSE(Has(r.action)) << r.action;
         continue;
      }
      ASSERT_TRUE(Has(r.action)) << r.action;
      Glib::RefPtr<Gtk::Action> a = A(r.action);
      EXPECT_EQ(a->property_label().get_value(), r.label) << r.action;
      if (*r.stock != '\0') {
         EXPECT_EQ(a->property_stock_id().get_value().get_string(), r.stock) << r.action;
      }
      EXPECT_EQ(a->get_sensitive(), r.sensitive) << r.action;
   }
   // The radio group shows the host interface: only the custom network (ethernet0) and
   // Other (ethernet1) are active.
   auto active = [this](const char *name) {
      return Glib::RefPtr<Gtk::RadioAction>::cast_dynamic(A(name))->get_active();
   };
   EXPECT_TRUE(active("RemAction2nicCustom"));
   EXPECT_FALSE(active("RemAction2nicBridged") || active("RemAction2nicNAT") ||
                active("RemAction2nicHostOnly"));
   EXPECT_TRUE(active("RemAction3nicOther"));
   EXPECT_FALSE(active("RemAction3nicBridged") || active("RemAction3nicNAT") ||
                active("RemAction3nicHostOnly"));
   // The image item is followed by its separator, after "separatorFileBE", in both menus.
   std::string xml = UI();
   for (const char *parent : {"/ui/menubar/menu/placeholder/menu[@name=\"RemItem0\"]",
                              "/ui/popup[@name=\"Devicefloppy0Popup\"]"}) {
      EXPECT_EQ(XPath(xml, std::string("string(") + parent + "/separator[1]/@name)", dir_),
                "separatorFileBE")
         << parent;
      EXPECT_EQ(XPath(xml, std::string("string(") + parent + "/*[last()]/@name)", dir_),
                "separatorchooseImage")
         << parent;
   }
   // Building changed nothing: no command reached the VM.
   EXPECT_EQ(Log(), "");
}

TEST_F(VMDevices, OtherDevicesConnectAndDisconnect)
{
   // A sound card and a serial port: a plain connect or disconnect item each, no host
   // device or image, and the item toggles the device in the VM.
   Open("sound.present = \"TRUE\"\n"
        "serial0.present = \"TRUE\"\nserial0.startConnected = \"FALSE\"\n");
   ASSERT_TRUE(LoopUntil([&] { return Has("RemAction5"); }));
   const struct {
      const char *action, *label, *stock;
   } rows[] = {
      {"RemAction4connect", "_Disconnect", "gtk-disconnect"},
      {"RemAction5connect", "_Connect", "gtk-connect"},
   };
   for (const auto &r : rows) {
      ASSERT_TRUE(Has(r.action)) << r.action;
      EXPECT_EQ(A(r.action)->property_label().get_value(), r.label) << r.action;
      EXPECT_EQ(A(r.action)->property_stock_id().get_value().get_string(), r.stock) << r.action;
   }
   EXPECT_FALSE(Has("RemAction4chooseImage") || Has("RemAction4storage1") ||
                Has("RemAction5chooseImage") || Has("RemAction5storage1"));
   A("RemAction5connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connect serial0 result done") != std::string::npos; }))
      << Log();
   A("RemAction4connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("disconnect sound result done") != std::string::npos; }))
      << Log();
   ASSERT_TRUE(LoopUntil([&] {
      return Has("RemAction5connect") &&
             A("RemAction5connect")->property_label().get_value() == "_Disconnect" &&
             A("RemAction4connect")->property_label().get_value() == "_Connect";
   }));
}

TEST_F(VMDevices, NetworkKindChangesReachTheFile)
{
   Open();
   // The custom and Other items do nothing: only the toggle after them reaches the VM.
   std::string before = ReadFile(cfg_);
   A("RemAction2nicCustom")->activate();
   A("RemAction3nicOther")->activate();
   A("RemAction3connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connect ethernet1 result done") != std::string::npos; }));
   EXPECT_EQ(Log(), "connect ethernet1 result done\n");
   EXPECT_EQ(ReadFile(cfg_), before);
   A("RemAction3connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("disconnect ethernet1 result done") != std::string::npos; }));

   // NAT on the connected adapter: saved, still connected.
   A("RemAction2nicNAT")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Saved("ethernet0.connectiontype=nat"); })) << Log();
   EXPECT_EQ(ReadKyrn(cfg_)["ethernet0.connectiontype"], "nat");
   Refresh();
   EXPECT_EQ(A("RemAction2connect")->property_label().get_value(), "_Disconnect");
   EXPECT_TRUE(Glib::RefPtr<Gtk::RadioAction>::cast_dynamic(A("RemAction2nicNAT"))->get_active());
   EXPECT_EQ(Log().find("disconnect ethernet0"), std::string::npos);

   // Bridged after NAT: the item being left asks too, and is not carried out.
   A("RemAction2nicBridged")->activate();
   // The VM process writes the file before it logs the save: wait for the log line that is
   // counted below, not for the file.
   ASSERT_TRUE(LoopUntil([&] { return Saved("ethernet0.connectiontype=bridged"); })) << Log();
   EXPECT_EQ(ReadKyrn(cfg_)["ethernet0.connectiontype"], "bridged");
   Refresh();
   std::string log = Log();
   EXPECT_EQ(log.find("ethernet0.connectiontype=nat", log.find("=bridged")), std::string::npos);
   size_t saves = 0;
   for (size_t at = 0; (at = log.find("setRawCfgState", at)) != std::string::npos; at++) {
      saves++;
   }
   EXPECT_EQ(saves, 2u) << log;
   Refresh();

   // Host-only on the disconnected adapter: saved, then connected.
   size_t mark = Log().size();
   A("RemAction3nicHostOnly")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connect ethernet1 result done", mark) != std::string::npos; }));
   EXPECT_EQ(ReadKyrn(cfg_)["ethernet1.connectiontype"], "hostonly");
   Refresh();
   EXPECT_EQ(A("RemAction3connect")->property_label().get_value(), "_Disconnect");
   EXPECT_FALSE(Has("RemAction3nicOther"));
}

TEST_F(VMDevices, DrivesToHostDevicesAndImages)
{
   Open();
   auto chooser = [this]() -> Gtk::FileChooserDialog * {
      for (cui::Dlg *d : dlgs_.GetDlgs()) {
         if (auto *l = dynamic_cast<lui::Dlg *>(d)) {
            return dynamic_cast<Gtk::FileChooserDialog *>(&l->GetDialog());
         }
      }
      return nullptr;
   };
   // A drive on an image: the chooser opens on that file.
   std::ofstream(dir_ + "/images/boot.flp") << "flp";
   A("RemAction0chooseImage")->activate();
   ASSERT_TRUE(LoopUntil([&] { return chooser() != nullptr; }));
   EXPECT_TRUE(LoopUntil([&] { return chooser()->get_filename() == dir_ + "/images/boot.flp"; }));
   EXPECT_EQ(chooser()->get_filter()->get_name(), "Floppy images (*.flp, *.img)");
   chooser()->response(Gtk::RESPONSE_CANCEL);
   ASSERT_TRUE(LoopUntil([&] { return chooser() == nullptr; }));
   // A host device for the disconnected floppy: device backend, auto-detect cleared,
   // connected after the save.
   A("RemAction0storage1")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connect floppy0 result done") != std::string::npos; }));
   auto cfg = ReadKyrn(cfg_);
   EXPECT_EQ(cfg["floppy0.filetype"], "device");
   EXPECT_EQ(cfg["floppy0.filename"], "/dev/fixture-fd0");
   EXPECT_EQ(cfg["floppy0.autodetect"], "FALSE");
   Refresh();
   EXPECT_EQ(A("RemAction0connect")->property_label().get_value(), "_Disconnect /dev/fixture-fd0");

   // Disconnect the CD/DVD drive, then choose an image for it through the dialog.
   A("RemAction1connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("disconnect ide1:0 result done") != std::string::npos; }));
   Refresh();
   ASSERT_TRUE(Has("RemAction1chooseImage"));
   EXPECT_EQ(A("RemAction1storage1")->property_label().get_value(), "_1. Connect to CD__A (Auto detect)");
   EXPECT_EQ(A("RemAction1storage2")->property_label().get_value(), "_2. Connect to CD B");
   std::string image = dir_ + "/images/a #b \"c\".iso";
   std::ofstream(image) << "iso";

   // Cancelled: nothing changes, no folder is remembered.
   A("RemAction1chooseImage")->activate();
   ASSERT_TRUE(LoopUntil([&] { return chooser() != nullptr; }));
   EXPECT_EQ(chooser()->get_title(), "Choose Image");
   chooser()->response(Gtk::RESPONSE_CANCEL);
   ASSERT_TRUE(LoopUntil([&] { return chooser() == nullptr; }));
   EXPECT_EQ(vm_->GetLastImageFolder(), "");
   EXPECT_EQ(ReadKyrn(cfg_)["ide1:0.devicetype"], "cdrom-raw");

   A("RemAction1chooseImage")->activate();
   ASSERT_TRUE(LoopUntil([&] { return chooser() != nullptr; }));
   ASSERT_TRUE(chooser()->set_filename(image));
   ASSERT_TRUE(LoopUntil([&] { return chooser()->get_filename() == image; }));
   chooser()->response(Gtk::RESPONSE_ACCEPT);
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connect ide1:0 result done", Log().find("disconnect ide1:0")+30) != std::string::npos; }));
   cfg = ReadKyrn(cfg_);
   EXPECT_EQ(cfg["ide1:0.devicetype"], "cdrom-image");
   EXPECT_EQ(cfg["ide1:0.filename"], image);
   EXPECT_EQ(cfg["ide1:0.autodetect"], "TRUE");   // untouched by an image
   EXPECT_EQ(vm_->GetLastImageFolder(), dir_ + "/images");
}

TEST_F(VMDevices, FailedSaveShowsTheErrorAndRebuilds)
{
   Open();
   ASSERT_EQ(standin_->Ask("power fail setRawCfgState -1 The disk is full"), "ok");
   int changed = 0;
   sigc::connection c = vm_->GetUIGroups()[0]->changed.connect([&] { changed++; });
   A("RemAction2nicNAT")->activate();
   ASSERT_TRUE(LoopUntil([&] { return !errors_.empty() && changed > 0; }));
   c.disconnect();
   EXPECT_EQ(errors_.front(), "Error while modifying device: The disk is full.");
   EXPECT_EQ(ReadKyrn(cfg_)["ethernet0.connectiontype"], "custom");
   // The rebuilt menu shows the adapter as it is.
   EXPECT_TRUE(Glib::RefPtr<Gtk::RadioAction>::cast_dynamic(A("RemAction2nicCustom"))->get_active());

   // A device gone since the menu was built: said so, and the menus are rebuilt.
   errors_.clear();
   changed = 0;
   c = vm_->GetUIGroups()[0]->changed.connect([&] { changed++; });
   lumet::VM::DevParams gone;
   gone.devType = cui::DEVICE_FLOPPY;
   gone.key = "floppy1";
   gone.path = "/dev/fixture-fd0";
   vm_->RemDevSetBackend(gone, "");
   ASSERT_TRUE(LoopUntil([&] { return !errors_.empty() && changed > 0; }));
   c.disconnect();
   EXPECT_EQ(errors_.front(),
             "Error while modifying device: The virtual machine has no device \"floppy1\".");
}

TEST_F(VMDevices, UsbConnectAndStatusBarChoice)
{
   Open();
   A("USBAction0connect")->activate();
   ASSERT_TRUE(LoopUntil([&] { return Log().find("connectByPattern path:1/1 result done") != std::string::npos; }));
   ASSERT_TRUE(LoopUntil([&] { return A("USBAction0connect") &&
                                      A("USBAction0connect")->property_label().get_value() == "_Disconnect"; }));
   EXPECT_EQ(ctx_->Get(vm_->GetVMPath() + "kyrn/usbDev/#1/connectState/val"), "connected");

   auto show = Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(A("USBAction1showIcon"));
   ASSERT_TRUE(show);
   EXPECT_FALSE(show->get_active());
   show->activate();
   EXPECT_TRUE(show->get_active());
   EXPECT_NE(ReadFile(dir_ + "/.zorvik/preferences").find("pref.usb.showInStatusbar.7 = \"TRUE\""),
             std::string::npos);
   EXPECT_TRUE(prefs_->GetUSBDeviceShowInStatusbar(7));
   vm_->RebuildUSBMenu();
   EXPECT_TRUE(Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(A("USBAction1showIcon"))->get_active());
}

// The status bar shows the devices the user chose, by their connection, and follows the
// choice and the connection while it lives; a widget the view dropped is not touched.
TEST_F(VMDevices, UsbStatusIconsFollowTheChoiceAndTheConnection)
{
   Open();
   std::unique_ptr<Gtk::Widget> bar(vm_->MakeLedWidget(Glib::RefPtr<Gtk::UIManager>()));
   auto *box = dynamic_cast<Gtk::Box *>(bar.get());
   ASSERT_NE(box, nullptr);
   auto icons = [&] {
      std::vector<std::string> out;
      for (Gtk::Widget *w : box->get_children()) {
         auto *img = dynamic_cast<Gtk::Image *>(w);
         if (img != nullptr) {
            out.push_back(std::string(img->get_accessible()->get_name()) + " " +
                          std::string(img->property_icon_name().get_value()));
         }
      }
      return out;
   };
   EXPECT_TRUE(icons().empty());

   Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(A("USBAction1showIcon"))->activate();
   EXPECT_EQ(icons(), std::vector<std::string>{ "Key_board drive-removable-media-usb" });
   Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(A("USBAction0showIcon"))->activate();
   EXPECT_EQ(icons(), (std::vector<std::string>{ "Mouse drive-removable-media",
                                                 "Key_board drive-removable-media-usb" }));

   // The mouse connected: its icon changes with the rebuild that follows.
   A("USBAction0connect")->activate();
   ASSERT_TRUE(LoopUntil([&] {
      return icons() == std::vector<std::string>{ "Mouse drive-removable-media-usb",
                                                  "Key_board drive-removable-media-usb" };
   })) << testing::PrintToString(icons());

   // Chosen off again: gone from the bar, and the stored choice with it.
   Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(A("USBAction1showIcon"))->activate();
   EXPECT_EQ(icons(), std::vector<std::string>{ "Mouse drive-removable-media-usb" });
   EXPECT_FALSE(prefs_->GetUSBDeviceShowInStatusbar(7));

   bar.reset();
   vm_->RebuildUSBMenu();
   vm_->RefreshUsbStatusIcons();
}

} // namespace
