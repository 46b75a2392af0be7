/*
 * lumet::VMCreateDlg: "Create New Virtual Machine". The user names the VM, picks the
 * folder it goes into, its disk size and its guest; OK writes the new configuration
 * (LOCATION/NAME/NAME.kyrn) through a fresh editable, has the host make the disk beside
 * it (NAME.vmdk) and then tells the owner through publicReplied, whose handler reads
 * GetCancelled and GetPath. A disk path that is taken, or a location that is no full
 * path, is refused before anything is written; a failed disk takes away again only what
 * the attempt made (the configuration, and the folder when the attempt made it) before
 * the error shows; every failure leaves the dialog usable for another OK.
 *
 * The owner allocates the dialog and adds it to a dialog manager; the dialog ends when
 * a reply answers REPLIED_END. It is the dialog manager of its own error dialogs.
 */
#ifndef LUMET_VM_CREATE_DLG_H
#define LUMET_VM_CREATE_DLG_H

#include <gtkmm/entry.h>
#include <gtkmm/spinbutton.h>

#include <cstdint>
#include <memory>
#include <string>

#include "cuiError.h"
#include "cuiGuestOS.h"
#include "cuiHost.h"
#include "cuiVMEditable.h"
#include "luiDlg.h"
#include "luiFileEntry.h"
#include "luiGosSelector.h"

namespace lumet {

class VMCreateDlg : public lui::DlgChoice, public cui::DlgFileBrowser, public lui::DlgMgr {
public:
   explicit VMCreateDlg(cui::Host *host);
   ~VMCreateDlg() override;

   // The owner's handler; it answers what becomes of the dialog.
   sigc::signal<cui::Dlg::RepliedAction> publicReplied;

   utf::string GetPath() const override;
   bool GetCancelled() const override { return cancelled_; }

   // Writes a new VM's settings into an initialised editable.
   static void PopulateConfig(cui::VMEditable &editable, const utf::string &name,
                              const utf::string &location, double sizeGB,
                              const cui::GuestOSInfo &gos);
   // The disk size of sizeGB: whole MiB, in bytes.
   static int64_t DiskBytes(double sizeGB);

   Gtk::Window *GetParent() override { return &GetDialog(); }

private:
   cui::Dlg::RepliedAction OnReplied();
   void StartSave();
   // LOCATION/NAME/NAME.vmdk of the current editable.
   std::string DiskPath() const;
   // Why the fields cannot make a VM without harm to what is there; empty when they can.
   utf::string Refusal(const utf::string &location) const;
   void HandlePublicReply();
   void OnSaveAbort(bool cancelled, const cui::Error &error);
   void OnSaveDone();
   void OnDiskAbort(bool cancelled, const cui::Error &error);
   void OnDeleteAborted(bool, const cui::Error &, bool cancelled, utf::string text);
   void OnDeleteDone(bool cancelled, utf::string text);
   // Takes away the configuration this attempt wrote, and its folder when it made it.
   void RemoveOwnFiles();

   Gtk::Entry name_;
   lui::FileEntry location_;
   Gtk::SpinButton size_;
   lui::GosSelector gos_;
   cui::Host *host_;
   std::unique_ptr<cui::VMEditable> editable_;
   bool cancelled_ = false;
   // This attempt made the VM's folder, so a roll-back may take it away.
   bool madeDir_ = false;
};

// Shows the creation dialog on the client host in dlgMgr: once the VM exists, open gets
// its configuration path and the dialog hides; Cancel ends it.
void ShowVMCreateDlg(cui::DlgMgr *dlgMgr, const sigc::slot<void, const utf::string &> &open);

} // namespace lumet

#endif
