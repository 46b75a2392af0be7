// The GTK information message and the roaming VM's close question: the session choice
// and, while the VM runs, the power choice as radio groups; OK confirms what is chosen,
// Cancel or closing the window cancels.
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/radiobutton.h>

#include "cuiDlgCloseRoamingVM.h"
#include "cuiText.h"
#include "luiDlg.h"
#include "msg.h"

namespace lui {

namespace {

// The single button, index 0, serves as both the cancel and the default choice.
class DlgInfo : public DlgChoice {
public:
   DlgInfo(const utf::string &title, const utf::string &text)
      : DlgChoice(title, text, {cui::GetLocalString(MSGID(button.ok) "_OK")}, 0, 0,
                  Gtk::MESSAGE_INFO)
   {
   }
};

// Reports through the confirmed and cancelled signals; its OnResponse replaces the base class's
// handling, so listeners read GetSessionOp and GetPowerOp rather than a button index.
class DlgCloseRoamingVM : public DlgChoice, public cui::DlgCloseRoamingVM {
public:
   explicit DlgCloseRoamingVM(bool running)
      : DlgChoice(cui::GetLocalString(MSGID(lui.closeRoamingVM.title) "Close Virtual Machine"),
                  running ? cui::GetLocalString(MSGID(lui.closeRoamingVM.running)
                                                "This virtual machine runs from a copy on this "
                                                "computer. What should become of its session "
                                                "and of the virtual machine?")
                          : cui::GetLocalString(MSGID(lui.closeRoamingVM.poweredOff)
                                                "This virtual machine ran from a copy on this "
                                                "computer. What should become of its session?"),
                  {cui::GetLocalString(MSGID(lui.closeRoamingVM.cancel) "_Cancel"),
                   cui::GetLocalString(MSGID(lui.closeRoamingVM.ok) "_OK")},
                  0, 1, Gtk::MESSAGE_QUESTION),
        commit_(session_, cui::GetLocalString(MSGID(lui.closeRoamingVM.commit)
                                              "Co_mmit the changes to the master copy"),
                true),
        discard_(session_, cui::GetLocalString(MSGID(lui.closeRoamingVM.discard)
                                               "_Discard the changes since the last "
                                               "synchronization"),
                 true),
        keep_(session_, cui::GetLocalString(MSGID(lui.closeRoamingVM.keep)
                                            "_Keep the session on this computer"),
              true),
        off_(power_, cui::GetLocalString(MSGID(lui.closeRoamingVM.powerOff) "Power o_ff"), true),
        suspend_(power_, cui::GetLocalString(MSGID(lui.closeRoamingVM.suspend) "_Suspend"), true)
   {
      Gtk::VBox *area = GetDialog().get_vbox();
      box_.set_border_width(12);
      box_.set_spacing(4);
      for (Gtk::RadioButton *b : {&commit_, &discard_, &keep_}) {
         box_.pack_start(*b, Gtk::PACK_SHRINK);
      }
      // For a powered-off VM the power buttons exist but are not packed, so off_ keeps its active
      // state and the power answer is POWER_OFF.
      if (running) {
         box_.pack_start(separator_, Gtk::PACK_SHRINK);
         box_.pack_start(off_, Gtk::PACK_SHRINK);
         box_.pack_start(suspend_, Gtk::PACK_SHRINK);
      }
      commit_.set_active(true);
      off_.set_active(true);
      area->pack_start(box_, Gtk::PACK_SHRINK);
      box_.show_all();
   }

   SessionOp GetSessionOp() const override { return session; }
   PowerOp GetPowerOp() const override { return power; }

protected:
   void OnResponse(int response) override
   {
      // The buttons are copied into the fields before either signal runs, so a slot can call the
      // getters at once; with discard_ picked, for example, GetSessionOp returns SESSION_DISCARD.
      session = commit_.get_active()    ? SESSION_COMMIT
                : discard_.get_active() ? SESSION_DISCARD
                                        : SESSION_KEEP;
      power = off_.get_active() ? POWER_OFF : POWER_SUSPEND;
      // Ended after the answer, whoever listens: the signals run first.
      std::shared_ptr<bool> alive = alive_;
      // OK has index 1; Cancel is 0 and closing the window gives a negative GTK response, so both
      // take the other branch.
      if (response == 1) {
         confirmed.emit();
      } else {
         cancelled.emit();
      }
      // A slot may already have destroyed this dialog. The local copy of the pointer keeps the
      // flag readable then; the member alive_ must not be touched after the signals.
      if (*alive) {
         DeleteDlg();
      }
   }

public:
   ~DlgCloseRoamingVM() override { *alive_ = false; }

private:
   // Same values as the buttons set active in the constructor, so the getters give the initial
   // selection until a response comes.
   SessionOp session = SESSION_COMMIT;
   PowerOp power = POWER_OFF;
   Gtk::VBox box_;
   Gtk::Label separator_;
   // The groups have to be declared before the buttons: members are built in this order, and each
   // button joins its group while being constructed.
   Gtk::RadioButton::Group session_, power_;
   Gtk::RadioButton commit_, discard_, keep_, off_, suspend_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

void
DlgMgr::NewInfo(const utf::string &text, const utf::string &title)
{
   // Title and text change places between the two parameter lists.
   AddManagedDlg(new DlgInfo(title, text));
}

cui::DlgCloseRoamingVM *
DlgMgr::NewCloseRoamingVM(bool running)
{
   auto *dlg = new DlgCloseRoamingVM(running);
   // The dialog calls DeleteDlg on itself once answered, so the returned pointer should not be
   // used after the confirmed or cancelled slots have run.
   AddManagedDlg(dlg);
   return dlg;
}

} // namespace lui
