// The helper daemon's command handling over a transport that records what it sends:
// argument checks and their warnings, the handle tables, the signals each command
// emits, and the launch queue.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ipcTuvexDaemon.h"
#include "log.h"

using cui::ipc::Strings;
using tuvexHelper::common::VMHandle;
namespace TH = cui::ipc::TuvexHelper;

namespace {

std::string gWarnings;

void
CaptureWarning(const char *fmt, va_list ap)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, ap);
   gWarnings += buf;
}

void
Ignore(const char *, va_list)
{
}

struct Sent {
   int id;
   std::string word;
   std::vector<std::string> args;
};

class RecordingConnection : public lui::ipc::Connection {
public:
   bool Send(int id, const cui::ipc::wire::Message &m) override
   {
      sent.push_back({id, m.word, {m.args.begin(), m.args.end()}});
      return true;
   }
   void DisconnectID(int) override {}
   std::vector<int> GetIDs() const override { return {}; }

   std::vector<Sent> sent;
};

class Daemon : public tuvexHelper::common::IPCTuvexDaemon {
public:
   bool LaunchVM(const utf::string &path) override
   {
      launched.push_back(path);
      return launchWorks;
   }
   std::vector<std::string> launched;
   bool launchWorks = true;
};

class TuvexDispatch : public ::testing::Test {
protected:
   void SetUp() override
   {
      Log_RegisterCallbacks(Ignore, CaptureWarning);
      gWarnings.clear();
      daemon.SetControl(&control);
      daemon.vmAdded.connect([this](VMHandle *h) { events.push_back("added " + h->GetName()); });
      daemon.vmRemoved.connect(
         [this](VMHandle *h) { events.push_back("removed " + h->GetName()); });
      daemon.menuClosed.connect([this]() { events.push_back("menu closed"); });
   }

   void Cmd(int id, const std::string &word, const Strings &args)
   {
      daemon.ExecuteCommand(id, word, args, cui::ipc::ReplySlot());
   }
   void Add(int id, const std::string &name, const std::string &path,
            const std::string &color = "#cc0000")
   {
      Cmd(id, TH::COMMAND_ID_ADD_VM, {name, path, "3rd", "4th", color});
   }
   VMHandle *Handle(int id)
   {
      auto it = daemon.GetVMsByConnection().find(id);
      return it == daemon.GetVMsByConnection().end() ? nullptr : it->second.get();
   }

   RecordingConnection cnx;
   cui::ipc::Control control{cnx};
   Daemon daemon;
   std::vector<std::string> events;
};

} // namespace

TEST_F(TuvexDispatch, WrongCountsAndUnknownWordsChangeNothing)
{
   Cmd(1, TH::COMMAND_ID_ADD_VM, {"a", "b", "c", "d"});
   EXPECT_NE(gWarnings.find("SanityCheckCommand: command 'COMMAND_ID_ADD_VM' should have 5 "
                            "args, but 4 were passed (a, b, c, d).\n"),
             std::string::npos)
      << gWarnings;
   Cmd(1, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/a.kyrn"});
   Cmd(1, TH::COMMAND_ID_REMOVE_VM, {"x"});
   Cmd(1, "COMMAND_ID_FLY", {});
   EXPECT_NE(gWarnings.find("should have 2 args, but 1 were passed (/vms/a.kyrn)."),
             std::string::npos);
   EXPECT_NE(gWarnings.find("should have 0 args, but 1 were passed (x)."), std::string::npos);
   EXPECT_NE(gWarnings.find("Tuvex Helper received an unexpected command: [COMMAND_ID_FLY]\n"),
             std::string::npos);
   EXPECT_TRUE(daemon.GetVMsByConnection().empty());
   EXPECT_TRUE(daemon.GetPendingLaunches().empty());
   EXPECT_TRUE(daemon.launched.empty());
   EXPECT_TRUE(events.empty());

   // Not UTF-8: a GTK label would not take it.
   Add(1, std::string("bad\xff", 4), "/vms/a.kyrn");
   EXPECT_TRUE(daemon.GetVMsByConnection().empty());
}

TEST_F(TuvexDispatch, SettersEmitOnlyOnChange)
{
   Add(1, "one", "/vms/a.kyrn", "#102030");
   VMHandle *h = Handle(1);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->GetColor(), (cui::Color{0x10, 0x20, 0x30}));
   std::vector<std::string> sigs;
   h->nameChanged.connect([&]() { sigs.push_back("name"); });
   h->detailsChanged.connect([&]() { sigs.push_back("details"); });
   h->colorChanged.connect([&]() { sigs.push_back("color"); });
   h->tuvexActiveChanged.connect([&]() { sigs.push_back("active"); });
   h->appsButtonVisibleChanged.connect([&]() { sigs.push_back("button"); });

   Cmd(1, TH::COMMAND_ID_UPDATE_VM_INFO, {"one", "3rd", "4th", "#FFEE00"});
   EXPECT_EQ(sigs, std::vector<std::string>{"color"});
   Cmd(1, TH::COMMAND_ID_UPDATE_VM_INFO, {"two", "3rd", "new", "#ffee00"});
   EXPECT_EQ(sigs, (std::vector<std::string>{"color", "name", "details"}));
   EXPECT_EQ(h->GetName(), "two");

   // A malformed colour is black, with a warning.
   for (const char *bad : {"red", "#12345", "#1234567", "#12345g", "", "ffeedd#"}) {
      gWarnings.clear();
      h->SetColor(cui::Color{1, 2, 3});
      Cmd(1, TH::COMMAND_ID_UPDATE_VM_INFO, {"two", "3rd", "new", bad});
      EXPECT_EQ(h->GetColor(), cui::Color()) << bad;
      EXPECT_NE(gWarnings.find("is not #rrggbb"), std::string::npos) << bad;
   }

   sigs.clear();
   struct {
      const char *arg;
      bool active;
   } actives[] = {{"7", true}, {"0", false}, {" -3", true}, {"x", false}, {"12x", true},
                  {"", false}, {"00", false}, {"99999999999999999999", true}, {"+0", false}};
   for (auto &c : actives) {
      Cmd(1, TH::COMMAND_ID_SET_TUVEX_ACTIVE, {c.arg});
      EXPECT_EQ(h->GetTuvexActive(), c.active) << c.arg;
   }
   Cmd(1, TH::COMMAND_ID_SHOW_APPS_BUTTON, {});
   Cmd(1, TH::COMMAND_ID_SHOW_APPS_BUTTON, {});
   EXPECT_TRUE(h->GetAppsButtonVisible());
   Cmd(1, TH::COMMAND_ID_HIDE_APPS_BUTTON, {});
   EXPECT_FALSE(h->GetAppsButtonVisible());
   // Every value but "00" flips the flag; the button changes twice.
   EXPECT_EQ(std::count(sigs.begin(), sigs.end(), "active"), 8);
   EXPECT_EQ(std::count(sigs.begin(), sigs.end(), "button"), 2);

   // Commands of a connection without a handle do nothing.
   Cmd(9, TH::COMMAND_ID_SHOW_APPS_BUTTON, {});
   Cmd(9, TH::COMMAND_ID_REMOVE_VM, {});
   EXPECT_EQ(daemon.GetVMsByConnection().size(), 1u);
   Cmd(9, TH::COMMAND_ID_MENU_CLOSED, {});
   EXPECT_EQ(events.back(), "menu closed");
}

TEST_F(TuvexDispatch, LaunchesQueueUntilTheGUIAddsItsVM)
{
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/a.kyrn", "/usr/bin/xterm -e top "});
   Cmd(6, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/a.kyrn", "/usr/bin/gedit notes.txt "});
   EXPECT_EQ(daemon.launched, std::vector<std::string>{"/vms/a.kyrn"});
   // The clients, which hold no VM, are told that their launches were taken.
   ASSERT_EQ(cnx.sent.size(), 2u);
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(cnx.sent[i].id, 5 + i);
      EXPECT_EQ(cnx.sent[i].word, tuvexHelper::common::kCommandLaunchTaken);
      EXPECT_TRUE(cnx.sent[i].args.empty());
   }
   cnx.sent.clear();

   Add(2, "a", "/vms/a.kyrn");
   ASSERT_EQ(cnx.sent.size(), 2u);
   EXPECT_EQ(cnx.sent[0].id, 2);
   EXPECT_EQ(cnx.sent[0].word, TH::COMMAND_ID_GHI_LAUNCH);
   EXPECT_EQ(cnx.sent[0].args, std::vector<std::string>{"/usr/bin/xterm -e top "});
   EXPECT_EQ(cnx.sent[1].args, std::vector<std::string>{"/usr/bin/gedit notes.txt "});
   EXPECT_TRUE(daemon.GetPendingLaunches().empty());

   // Held: forwarded at once, nothing started.
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/a.kyrn", "ls "});
   ASSERT_EQ(cnx.sent.size(), 4u);
   EXPECT_EQ(cnx.sent[2].args, std::vector<std::string>{"ls "});
   EXPECT_EQ(cnx.sent[3].word, tuvexHelper::common::kCommandLaunchTaken);
   EXPECT_EQ(daemon.launched.size(), 1u);
   // A GUI's own launch is forwarded without an answer to it.
   Cmd(2, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/a.kyrn", "pwd "});
   ASSERT_EQ(cnx.sent.size(), 5u);
   EXPECT_EQ(cnx.sent[4].word, TH::COMMAND_ID_GHI_LAUNCH);
   cnx.sent.clear();

   // A GUI that cannot start drops the line, and says so; the next request tries again.
   daemon.launchWorks = false;
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/b.kyrn", "x "});
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/b.kyrn", "y "});
   EXPECT_EQ(daemon.launched.size(), 3u);
   EXPECT_TRUE(daemon.GetPendingLaunches().empty());
   ASSERT_EQ(cnx.sent.size(), 2u);
   EXPECT_EQ(cnx.sent[1].word, tuvexHelper::common::kCommandLaunchDropped);
   EXPECT_EQ(cnx.sent[1].args, std::vector<std::string>{"the GUI could not be started"});

   // The GUI started for a VM ends without adding it: its launches go, logged.
   daemon.launchWorks = true;
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/typo.kyrn", "x "});
   Cmd(6, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/typo.kyrn", "y "});
   EXPECT_EQ(daemon.GetPendingLaunches().at("/vms/typo.kyrn").size(), 2u);
   daemon.LaunchEnded("/vms/typo.kyrn");
   EXPECT_TRUE(daemon.GetPendingLaunches().empty());
   Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/typo.kyrn", "z "});
   EXPECT_EQ(daemon.launched.size(), 5u);
   daemon.LaunchEnded("/vms/typo.kyrn");

   // The queues are bounded: per VM and in VMs.
   daemon.launchWorks = true;
   for (size_t i = 0; i < Daemon::kMaxPendingPerVM + 5; i++) {
      Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/c.kyrn", "n "});
   }
   EXPECT_EQ(daemon.GetPendingLaunches().at("/vms/c.kyrn").size(), Daemon::kMaxPendingPerVM);
   for (size_t i = 0; i < Daemon::kMaxPendingVMs + 5; i++) {
      Cmd(5, TH::COMMAND_ID_GHI_LAUNCH, {"/vms/" + std::to_string(i), "n "});
   }
   EXPECT_EQ(daemon.GetPendingLaunches().size(), Daemon::kMaxPendingVMs);
}

TEST_F(TuvexDispatch, RemovalLossAndReplacement)
{
   Add(1, "a", "/vms/a.kyrn");
   Add(2, "b", "/vms/b.kyrn");
   // The same GUI again: the old handle goes first, the path follows the new one.
   Add(1, "a2", "/vms/a2.kyrn");
   EXPECT_EQ(events, (std::vector<std::string>{"added a", "added b", "removed a", "added a2"}));
   EXPECT_EQ(daemon.GetVMsByConnection().size(), 2u);
   EXPECT_EQ(daemon.GetVMsByPath().count("/vms/a.kyrn"), 0u);

   // A second GUI of the same VM takes the path; the first one's going leaves it there.
   Add(3, "b-again", "/vms/b.kyrn");
   Cmd(2, TH::COMMAND_ID_REMOVE_VM, {});
   ASSERT_EQ(daemon.GetVMsByPath().count("/vms/b.kyrn"), 1u);
   EXPECT_EQ(daemon.GetVMsByPath().at("/vms/b.kyrn")->GetConnectionID(), 3);

   // Losing the connection is removing the VM.
   events.clear();
   daemon.HandleConnectionLost(3, 0, "gone");
   daemon.HandleConnectionLost(3, 0, "gone");
   EXPECT_EQ(events, std::vector<std::string>{"removed b-again"});
   EXPECT_EQ(daemon.GetVMsByPath().count("/vms/b.kyrn"), 0u);

   // The menu goes to the VM's own connection, in "%d".
   Handle(1)->ShowAppsMenu(-4, 30, 120, 38);
   ASSERT_FALSE(cnx.sent.empty());
   EXPECT_EQ(cnx.sent.back().id, 1);
   EXPECT_EQ(cnx.sent.back().word, TH::COMMAND_ID_SHOW_APPS_MENU);
   EXPECT_EQ(cnx.sent.back().args, (std::vector<std::string>{"-4", "30", "120", "38"}));
}
