// The dialog reply protocol and a manager's ownership, without a display: what a
// dialog's owner gets back and when a dialog goes.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>

#include "cuiConfirm.h"
#include "cuiDlg.h"

namespace {

// A dialog that records what the protocol does to it.
class Probe : public cui::DlgChoice {
public:
   explicit Probe(int choice, int *shown = nullptr) : choice(choice), shown(shown) {}
   int GetChoice() const override { return choice; }
   void Show() override
   {
      if (shown != nullptr) {
         (*shown)++;
      }
   }
   int choice;
   int *shown;
};

// A manager that hands out probes and counts what it hears.
class Mgr : public cui::DlgMgr {
public:
   ~Mgr() override { DeleteAllDlgs(); }
   cui::DlgProgress *NewProgress(const utf::string &) override { return nullptr; }
   cui::DlgHint *NewHint(const utf::string &, const utf::string &) override { return nullptr; }
   cui::DlgSQuestion *NewSQuestion(const utf::string &, const std::vector<utf::string> &, int,
                                   int, const utf::string &) override
   {
      return nullptr;
   }
   cui::DlgChoice *NewQuestion(const utf::string &, const utf::string &text,
                               const std::vector<utf::string> &choices, int, int) override
   {
      lastText = text;
      lastChoices = choices;
      question = new Probe(nextChoice);
      return question;
   }
   void OnDlgsChanged(int count) override { counts.push_back(count); }

   std::vector<int> counts;
   int nextChoice = 0;
   Probe *question = nullptr;
   utf::string lastText;
   std::vector<utf::string> lastChoices;
};

void
TurnLoop()
{
   for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); i++) {
   }
}

TEST(Dlg, ReplyActions)
{
   Mgr mgr;
   int shown = 0;
   bool gone = false;
   auto *d = new Probe(1, &shown);
   d->destroyed.connect([&gone]() { gone = true; });
   mgr.AddManagedDlg(d);
   EXPECT_EQ(shown, 1);
   EXPECT_EQ(mgr.GetDlgsSize(), 1u);

   cui::Dlg::RepliedAction next = cui::Dlg::REPLIED_KEEP;
   int replies = 0;
   d->replied.connect([&]() {
      replies++;
      EXPECT_EQ(d->GetChoice(), 1);
      return next;
   });
   d->Reply();
   EXPECT_TRUE(d->IsEnabled());
   next = cui::Dlg::REPLIED_DISABLE;
   d->Reply();
   EXPECT_FALSE(d->IsEnabled());
   d->Reenable();
   EXPECT_TRUE(d->IsEnabled());
   next = cui::Dlg::REPLIED_END;
   d->Reply();
   EXPECT_EQ(replies, 3);
   EXPECT_TRUE(gone);
   EXPECT_EQ(mgr.GetDlgsSize(), 0u);
   EXPECT_EQ(mgr.counts, (std::vector<int>{1, 0}));
}

TEST(Dlg, OwnerEndingTheDialogInsideItsReply)
{
   // The owner deletes the dialog from its slot: Reply must not touch it afterwards.
   Mgr mgr;
   auto *d = new Probe(0);
   mgr.AddManagedDlg(d);
   d->replied.connect([d]() {
      d->DeleteDlg();
      return cui::Dlg::REPLIED_END;
   });
   d->Reply();
   EXPECT_EQ(mgr.GetDlgsSize(), 0u);
}

TEST(Dlg, UnownedReplyEndsAndManagerEndsTheRest)
{
   bool gone = false;
   {
      Mgr mgr;
      auto *answered = new Probe(0);
      mgr.AddManagedDlg(answered);
      answered->Reply();   // nobody takes it: it ends
      EXPECT_EQ(mgr.GetDlgsSize(), 0u);
      auto *left = new Probe(0);
      left->destroyed.connect([&gone]() { gone = true; });
      mgr.AddManagedDlg(left);
      // Added twice: still one.
      mgr.AddManagedDlg(left);
      EXPECT_EQ(mgr.GetDlgsSize(), 1u);
   }
   EXPECT_TRUE(gone);
}

TEST(Confirm, SignalsAfterTheAnswer)
{
   struct Row {
      int choice;
      bool confirmed;
   } rows[] = {{0, true}, {1, false}, {-1, false}};
   for (const Row &r : rows) {
      Mgr mgr;
      mgr.nextChoice = r.choice;
      int yes = 0, no = 0;
      auto *c = new cui::Confirm("", &mgr, "Power off?",
                                 cui::Confirm::MakeChoices("_Power Off", "_Cancel"), 0, 0);
      c->confirmed.connect([&yes]() { yes++; });
      c->cancelled.connect([&no]() { no++; });
      c->Invoke();
      ASSERT_NE(mgr.question, nullptr);
      EXPECT_EQ(mgr.lastText, "Power off?");
      EXPECT_EQ(mgr.lastChoices, (std::vector<utf::string>{"_Power Off", "_Cancel"}));
      EXPECT_EQ(mgr.GetDlgsSize(), 1u);
      mgr.question->Reply();
      // The answer ends the question at once; the signal comes from the main loop.
      EXPECT_EQ(mgr.GetDlgsSize(), 0u);
      EXPECT_EQ(yes + no, 0);
      TurnLoop();
      EXPECT_EQ(yes, r.confirmed ? 1 : 0) << r.choice;
      EXPECT_EQ(no, r.confirmed ? 0 : 1) << r.choice;
   }
}

TEST(Confirm, ManagerGoneOrMissingCancels)
{
   int no = 0;
   {
      Mgr mgr;
      auto *c = new cui::Confirm("", &mgr, "Go on?", cui::Confirm::YES_NO(), 0, 0);
      c->cancelled.connect([&no]() { no++; });
      c->Invoke();
   }
   TurnLoop();
   EXPECT_EQ(no, 1);
   auto *c = new cui::Confirm("", nullptr, "Go on?", cui::Confirm::YES_NO(), 0, 0);
   c->cancelled.connect([&no]() { no++; });
   c->Invoke();
   EXPECT_EQ(no, 1);   // never inside the call
   TurnLoop();
   EXPECT_EQ(no, 2);
}

} // namespace
