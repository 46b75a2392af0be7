/*
 * lumet::quvInfo::Dlg ("Quv Information"): what a managed VM's policy makes of its
 * network (its adapters and the connection forced on them, the guest quarantine's
 * compliance condition, zone and access level, the log file) and of its offline policy
 * cache, and the network-access log level, which the combo writes into the VM's policy
 * as soon as a row is chosen. Everything is read once, when the dialog is made. Close
 * ends it; Help opens the visible page's help and leaves it open.
 *
 * The VM's controller makes it (lumet::VM::OnQuvInfo) and adds it to its dialog manager.
 */
#ifndef LUMET_QUV_INFO_DLG_H
#define LUMET_QUV_INFO_DLG_H

#include <gtkmm/comboboxtext.h>
#include <gtkmm/frame.h>
#include <gtkmm/notebook.h>
#include <gtkmm/table.h>

#include "luiDlg.h"

namespace cui {
class VM;
}

namespace lumet {
namespace quvInfo {

class NQ : public Gtk::VBox {
public:
   explicit NQ(cui::VM *vm);

   void OnLogLevelChanged();
   static void AddHeader(const utf::string &text, Gtk::Table *table, int row);
   static void AddLabel(const utf::string &text, Gtk::Table *table, int row, int column);

private:
   cui::VM *vm_;
   Gtk::ComboBoxText combo_;
};

class Misc : public Gtk::Frame {
public:
   explicit Misc(cui::VM *vm);

private:
   cui::VM *vm_;
};

class Dlg : public lui::DlgChoice, public lui::DlgMgr {
public:
   explicit Dlg(cui::VM *vm);
   ~Dlg() override;
   virtual void SetDefaultSize();
   Gtk::Window *GetParent() override { return &GetDialog(); }

private:
   cui::Dlg::RepliedAction OnReplied();

   Gtk::Notebook notebook_;
   cui::VM *vm_;
};

} // namespace quvInfo
} // namespace lumet

#endif
