// The VM creation dialog and the new VM's settings.
#include "vmCreateDlg.h"

#include <gtkmm/alignment.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/table.h>
#include <glibmm/miscutils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cuiSlots.h"
#include "cuiText.h"
#include "log.h"
#include "luiFrame.h"
#include "msg.h"
#include "vm_assert.h"

namespace lumet {

namespace {

// The configuration version of new VMs; the guest list is the one it knows.
const char kCfgVersion[] = "8";
const int kHardwareVersion = 7;

utf::string
L(const char *literal)
{
   return cui::GetLocalString(literal);
}

} // namespace

VMCreateDlg::VMCreateDlg(cui::Host *host)
   : lui::DlgChoice(L(MSGID(lumet.linux.createNewVirtualMachine) "Create New Virtual Machine")),
     location_(host, this, L(MSGID(lumet.linux.chooseALocationFor)
                             "Choose A Location For The Virtual Machine"),
               Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER),
     size_(0.0, 0),
     gos_(host, atoi(kCfgVersion)),
     host_(host)
{
   Gtk::Dialog &d = GetDialog();
   d.set_default_size(500, -1);

   auto *box = Gtk::manage(new Gtk::VBox(false, 10));
   SetContent(*box, 10);

   auto *frame = Gtk::manage(new lui::Frame(Glib::ustring(L(MSGID(lumet.linux.configuration)
                                                            "Configuration"))));
   box->pack_start(*frame, false, true, 0);
   auto *table = Gtk::manage(new Gtk::Table(4, 2, false));
   table->set_row_spacings(10);
   table->set_col_spacings(10);
   frame->SetContent(*table);

   auto row = [table](int r, const char *literal, Gtk::Widget &field, Gtk::Widget &mnemonic) {
      auto *label = Gtk::manage(new Gtk::Label(Glib::ustring(L(literal)), true));
      label->set_alignment(1.0, 0.5);
      label->set_mnemonic_widget(mnemonic);
      table->attach(*label, 0, 1, r, r + 1, Gtk::FILL, Gtk::FILL);
      table->attach(field, 1, 2, r, r + 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
   };
   name_.set_text(Glib::ustring(L(MSGID(lumet.linux.newVirtualMachine) "New Virtual Machine")));
   name_.set_activates_default(true);
   row(0, MSGID(lumet.linux.nameColon.accel) "_Name:", name_, name_);

   location_.SetFile(host->GetSettings().GetDefaultVmPath());
   location_.SetFilters({cui::DlgFileBrowser::AllDirectories}, 0);
   row(1, MSGID(lumet.linux.locationColon.accel) "_Location:", location_,
       location_.GetEntry());

   auto *align = Gtk::manage(new Gtk::Alignment(0.0, 0.5, 0.0, 1.0));
   align->add(size_);
   row(2, MSGID(lumet.linux.diskSizegbColon.accel) "_Disk Size (GB):", *align, size_);
   size_.configure(*size_.get_adjustment(), 1.0, 1);
   size_.set_increments(1.0, 16.0);
   size_.set_range(0.1, 950.0);
   size_.set_value(8.0);
   size_.set_activates_default(true);

   box->pack_start(gos_, true, true, 0);
   box->show_all();

   SetButtons({"Cancel", "OK"}, 0, 1);
   name_.grab_focus();
   replied.connect(sigc::mem_fun(*this, &VMCreateDlg::OnReplied));
}

VMCreateDlg::~VMCreateDlg()
{
   // Error dialogs go while the window they are transient for is still there.
   DeleteAllDlgs();
}

utf::string
VMCreateDlg::GetPath() const
{
   return editable_ ? editable_->GetFilename() : utf::string();
}

int64_t
VMCreateDlg::DiskBytes(double sizeGB)
{
   return static_cast<int64_t>(sizeGB * 1024.0) * INT64_C(1048576);
}

void
VMCreateDlg::PopulateConfig(cui::VMEditable &e, const utf::string &name,
                            const utf::string &location, double sizeGB,
                            const cui::GuestOSInfo &gos)
{
   namespace dev = cui::vmdevice;
   e.SetDisplayName(name);
   e.SetFilename(Glib::build_filename(std::string(location), std::string(name),
                                      std::string(name) + ".kyrn"));
   e.SetConfigVersion(atoi(kCfgVersion));
   e.SetHardwareVersion(kHardwareVersion);
   for (int state : {0, 1, 2, 4, 3}) {
      e.SetPowerOption(static_cast<cui::power::State>(state), cui::power::OPTION_ORDINARY);
   }
   e.SetGuestOS(gos);

   auto *floppy = static_cast<dev::Floppy *>(e.GetFloppyList().Add());
   cui::Host *host = e.GetHost();
   floppy->SetStartConnected(host != nullptr && !host->GetDevices(cui::DEVICE_FLOPPY).empty());
   floppy->SetUsePhysicalBackend(true);
   floppy->SetAutoDetect(true);

   e.GetUSBCtlrList().Add();
   static_cast<dev::Memory *>(e.GetMemoryList().Add())->SetSizeMB(gos.memSizeMB);
   static_cast<dev::SVGA *>(e.GetSVGAList().Add())->SetColorDepth(gos.colorDepth);
   auto *scsi = static_cast<dev::SCSICtlr *>(e.GetSCSICtlrList().Add());
   scsi->SetType(gos.scsiType);
   auto *ide0 = static_cast<dev::IDECtlr *>(e.GetIDECtlrList().Add());

   dev::Controller *diskCtlr = gos.scsiDisk ? static_cast<dev::Controller *>(scsi) : ide0;
   auto *disk = new dev::HardDisk(*diskCtlr);
   disk->SetFileName(std::string(name) + ".vmdk");
   disk->SetUsePhysicalDisk(false);
   disk->SetSplit(false);
   disk->SetPreAllocated(false);
   disk->SetSize(DiskBytes(sizeGB));
   diskCtlr->Add(disk);

   auto *ide1 = static_cast<dev::IDECtlr *>(e.GetIDECtlrList().Add());
   auto *cdrom = new dev::CDROM(*ide1);
   ide1->Add(cdrom);
   cdrom->SetUsePhysicalBackend(true);
   cdrom->SetAutoDetect(true);

   if (gos.sound) {
      e.GetAudioList().Add()->SetAutoDetect(true);
   }
   if (gos.optionalDevice) {
      e.GetSerialList().Add();
   }
   auto *nic = static_cast<dev::NIC *>(e.GetNICList().Add());
   nic->SetHostIF(dev::NIC::HOSTIF_NAT);
   bool model = gos.adapterModel || gos.id == "darwin" || gos.id == "winvista" ||
                gos.id == "longhorn";
   nic->SetEmulatedDevice(model ? dev::NIC::EMULATED_E1000 : dev::NIC::EMULATED_PCNET);
}

cui::Dlg::RepliedAction
VMCreateDlg::OnReplied()
{
   switch (GetChoice()) {
   case 0: {
      cancelled_ = true;
      // With nobody to tell, the dialog stays (the default answer is 0).
      sigc::signal<cui::Dlg::RepliedAction> owners = publicReplied;
      return owners.emit();
   }
   case 1:
      StartSave();
      return REPLIED_DISABLE;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

void
VMCreateDlg::StartSave()
{
   // Every attempt starts from the fields as they are now.
   editable_ = std::make_unique<cui::VMEditableCreate>(host_);
   editable_->Init();
   cui::GuestOSInfo gos = gos_.GetGuestOSInfo();
   size_.update();
   double size = size_.get_value();
   utf::string location = location_.GetFile();
   utf::string name(name_.get_text());
   PopulateConfig(*editable_, name, location, size, gos);
   utf::string refusal = Refusal(location);
   if (!refusal.empty()) {
      // Nothing is written: the refusal arrives as the save's failure would.
      cui::PostToMainLoop(sigc::bind(sigc::mem_fun(*this, &VMCreateDlg::OnSaveAbort), false,
                                     cui::Error(refusal)));
      return;
   }
   // What the roll-back of a failed disk may take away: the folder only when this attempt
   // makes it.
   madeDir_ = !g_file_test(Glib::path_get_dirname(editable_->GetFilename()).c_str(),
                           G_FILE_TEST_EXISTS);
   editable_->Save(sigc::mem_fun(*this, &VMCreateDlg::OnSaveAbort),
                   sigc::mem_fun(*this, &VMCreateDlg::OnSaveDone));
}

std::string
VMCreateDlg::DiskPath() const
{
   std::string disk = editable_->GetFilename();
   if (disk.size() > 5 && disk.compare(disk.size() - 5, 5, ".kyrn") == 0) {
      disk.replace(disk.size() - 5, 5, ".vmdk");
   }
   return disk;
}

utf::string
VMCreateDlg::Refusal(const utf::string &location) const
{
   // A relative folder would be lumetui's own working directory, which the user never
   // chose.
   if (location.empty() || !Glib::path_is_absolute(std::string(location))) {
      return L(MSGID(lumet.linux.locationNotAbsolute)
               "The location must be the full path of a folder");
   }
   // Whatever already has the disk's name is the user's: it is neither overwritten nor
   // taken away by a roll-back.
   struct stat st;
   std::string disk = DiskPath();
   if (lstat(disk.c_str(), &st) == 0) {
      return cui::Format(L(MSGID(lumet.linux.diskExists) "The file %s already exists"), disk);
   }
   return utf::string();
}

void
VMCreateDlg::HandlePublicReply()
{
   if (publicReplied.empty()) {
      Reenable();
      return;
   }
   sigc::signal<cui::Dlg::RepliedAction> owners = publicReplied;
   switch (owners.emit()) {
   case REPLIED_KEEP:
      Reenable();
      break;
   case REPLIED_DISABLE:
      break;
   case REPLIED_END:
      DeleteDlg();
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

void
VMCreateDlg::OnSaveAbort(bool cancelled, const cui::Error &error)
{
   if (cancelled) {
      cancelled_ = true;
      HandlePublicReply();
      return;
   }
   NewError(cui::Format(L(MSGID(lumet.linux.errorCreatingVirtualPeriod)
                          "Error creating virtual machine: %s."),
                        std::string(error.what())),
            "");
   Reenable();
}

void
VMCreateDlg::OnSaveDone()
{
   std::string disk = DiskPath();
   const cui::GuestOSInfo &gos = editable_->GetGuestOS();
   size_.update();
   editable_->GetHost()->CreateVirtualDisk(
      disk, nullptr, gos.scsiDisk ? 1 : 0, gos.scsiType, DiskBytes(size_.get_value()), false,
      true, static_cast<int>(editable_->GetHardwareVersion()), this,
      sigc::mem_fun(*this, &VMCreateDlg::HandlePublicReply),
      sigc::mem_fun(*this, &VMCreateDlg::OnDiskAbort), nullptr);
}

void
VMCreateDlg::OnDiskAbort(bool cancelled, const cui::Error &error)
{
   // The configuration without its disk is no VM: it goes first, whatever the deletion
   // then reports, and the disk's error is what the user hears. The disk library leaves
   // no half-made disk, and a file that was at the disk's path is none of this attempt's.
   utf::string text(error.what());
   if (!madeDir_) {
      // The folder was there before, and the files in it are the user's: only the
      // configuration this attempt wrote goes.
      RemoveOwnFiles();
      OnSaveAbort(cancelled, cui::Error(text));
      return;
   }
   host_->DeleteVM(editable_->GetFilename(), this, true,
                   sigc::bind(sigc::mem_fun(*this, &VMCreateDlg::OnDeleteAborted), cancelled,
                              text),
                   sigc::bind(sigc::mem_fun(*this, &VMCreateDlg::OnDeleteDone), cancelled, text));
}

void
VMCreateDlg::OnDeleteAborted(bool, const cui::Error &why, bool cancelled, utf::string text)
{
   // A file system without room may refuse the deletion its lock: what this attempt
   // wrote goes all the same.
   Log("lumet::VMCreateDlg: %s\n", why.what());
   RemoveOwnFiles();
   OnSaveAbort(cancelled, cui::Error(text));
}

void
VMCreateDlg::RemoveOwnFiles()
{
   std::string cfg = editable_->GetFilename();
   if (unlink(cfg.c_str()) != 0 && errno != ENOENT) {
      Log("lumet::VMCreateDlg: cannot remove %s: %s\n", cfg.c_str(), strerror(errno));
   }
   if (madeDir_) {
      // Only once empty: nothing but this attempt's files was in it.
      rmdir(Glib::path_get_dirname(cfg).c_str());
   }
}

void
VMCreateDlg::OnDeleteDone(bool cancelled, utf::string text)
{
   OnSaveAbort(cancelled, cui::Error(text));
}

namespace {

cui::Dlg::RepliedAction
OnCreateReplied(cui::DlgFileBrowser *dlg, sigc::slot<void, const utf::string &> open)
{
   if (dlg->GetCancelled()) {
      return cui::Dlg::REPLIED_END;
   }
   open(dlg->GetPath());
   dlg->Hide();
   return cui::Dlg::REPLIED_DISABLE;
}

} // namespace

void
ShowVMCreateDlg(cui::DlgMgr *dlgMgr, const sigc::slot<void, const utf::string &> &open)
{
   Log("Showing the VM-creation dialog\n");
   auto *dlg = new VMCreateDlg(cui::GetClientHost());
   dlg->publicReplied.connect(
      sigc::bind(sigc::ptr_fun(&OnCreateReplied), static_cast<cui::DlgFileBrowser *>(dlg), open));
   if (dlgMgr != nullptr) {
      dlgMgr->AddManagedDlg(dlg);
   } else {
      dlg->Show();
   }
}

} // namespace lumet
