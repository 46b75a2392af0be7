/*
 * The VM object and its manager. cui::VMMgr opens a VM: it checks the configuration
 * file, takes a connection to the VM process's tree ("kyrn-vmdb"), mirrors the VM's
 * entry under "/vm/#N/" of the context's database and hands the new cui::VM to the
 * opened slot; every failure reaches the aborted slot instead, and exactly one of the
 * two runs, later, from the main loop. cui::VM reads its power state from
 * "kyrn/execState/val" and changes it with power commands under its "cmd/##" array.
 *
 * The manager owns its VMs: CloseVM disconnects and deletes one (its going-away signal
 * runs first); the manager's destructor closes those still open. Power states: 0 on,
 * 1 off, 2 suspended, 4 reset; options 1 ordinary, 0 hard.
 */
#ifndef RODEVIVEROZ_CUI_VM_H
#define RODEVIVEROZ_CUI_VM_H

#include <sigc++/sigc++.h>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "cuiSlots.h"
#include "utfString.h"
#include "vmdbCtx.h"
#include "vmdbRpc.h"

namespace cui {

namespace power {
enum State { STATE_ON = 0, STATE_OFF = 1, STATE_SUSPENDED = 2, STATE_RESET = 4 };
enum Option { OPTION_HARD = 0, OPTION_ORDINARY = 1 };
} // namespace power

class Cnx;
class DlgMgr;
class ProgressMgr;
class RemoteDeviceMgr;
class VMMgr;
class VMEditableRunning;
namespace vmdevice {
class RemovableDevice;
}
namespace policy {
class PolicyState;
}

class VM : public sigc::trackable {
public:
   virtual ~VM();

   power::State GetPowerState() const;
   // Asks the VM for a power change; done runs once it has happened, aborted (with the
   // cancelled flag) when it failed or was cancelled.
   void SetPowerState(power::State state, power::Option option, const AbortSlot &aborted,
                      const EmptySlot &done = EmptySlot());
   // Asks the VM to cancel the running power change.
   void CancelPowerOp();

   const utf::string &GetConfigPath() const { return cfgPath_; }
   // The VM's entry in the database, ending "/".
   const utf::string &GetVMPath() const { return vmPath_; }
   vmdbLayout::rpc::Mgr &GetRpcMgr() { return rpc_; }
   vmdb::Ctx &GetCtx() { return ctx_; }
   // The server connection the VM was opened through; null for the local host.
   Cnx *GetConnection() const { return cnx_; }
   // The manager that opened the VM (and owns it).
   VMMgr *GetMgr() const { return mgr_; }

   // The VM's devices (cuiVMRemDev.cc). The removable devices the VM can connect, in
   // the VM's order, to result, later, from the main loop; the list belongs to the VM
   // and stays valid until the next call.
   using RemDevList = std::list<vmdevice::RemovableDevice *>;
   void GetRemDevs(const sigc::slot<void, const RemDevList &> &result);
   // Connects a disconnected removable device or disconnects a connected one; aborted
   // gets a failure (a device the VM does not have included).
   void ToggleRemDev(const utf::string &key, const AbortSlot &aborted = AbortSlot());
   // An editable copy of the VM's configuration, the caller's to delete.
   VMEditableRunning *CreateEditable();
   // Switches a drive to (or from) its client backend, the device or file of a console
   // that its remote-device manager serves, as a change of the VM's configuration; done
   // once saved.
   void RemDevSetUseClientBackend(const utf::string &key, const AbortSlot &aborted,
                                  const EmptySlot &done, bool on);
   // The drives this console serves to the VM (cuiRemoteDeviceMgr.h); owned by the VM.
   RemoteDeviceMgr &GetRemoteDeviceMgr();

   // A USB device of the host as the VM sees it (kyrn/usbDev/#): its identifier is the
   // pattern that connects it ("path:" and its physPath).
   struct USBDev {
      utf::string id;
      utf::string name;
      int64_t devNum = 0;
      uint32_t connected = 0;
      utf::string physPath;
      // What the device says it is: its vendor and product ids and its class bits.
      uint32_t vendorID = 0, productID = 0, family = 0;
   };
   std::vector<USBDev> GetUSBDevs(int *count = nullptr) const;
   // Connects the USB device of the identifier, or disconnects it when it is connected.
   void ToggleUsbDev(const utf::string &id, const AbortSlot &aborted = AbortSlot());

   // Once per change of the removable devices (their entries or connections), later.
   sigc::signal<void> remDevsChanged;
   // Once per change of the USB devices, later.
   sigc::signal<void> usbDevsChanged;

   // The VM's managed-VM policy (cuiVMPolicy.cc), owned by the VM; never null.
   policy::PolicyState *GetPolicyState();
   // Whether the VM is a roaming VM, run from a local cache of its master copy.
   bool HasRoamingVMSession() const;

   // The configuration's version as the VM process reports it ("kyrn/cfgVersion"; 1,
   // the configuration's default, when it reports none) and whether the VM is a member
   // of a team ("kyrn/cfgState/val/inVMTeam").
   int GetConfigVersion() const;
   bool GetInTeam() const;

   // Roaming (cuiVMRoaming.cc), read from the master and shadow on disk when asked.
   // Whether the configuration asks for a roaming VM.
   bool IsRoaming() const;
   // Whether the master lists a running session of this host (a shadow with caches).
   bool HasRoamingVMSessionOfThisHost() const;
   // Whether this host's session was left in the middle of a commit, so that the cache
   // must be committed before the VM runs again.
   bool IsRoamingRecoveryNeeded() const;
   // What closing the roaming VM does with its session: 0 commit without asking, 1 ask.
   int GetRoamingVMExitBehavior() const;
   // Where the VM's questions and messages go; none here, a user interface's VM names
   // its own.
   virtual DlgMgr *GetDlgMgr() const { return nullptr; }
   // Answers the messages the VM process posts on its queue ("msg/event/#",
   // cuiVMMsg.cc): each is shown once through GetDlgMgr with its choices, and the
   // choice made goes back as the entry's answer. Without a dialog manager a question
   // gets its cancelling choice (else its default one). Those already waiting are
   // answered too.
   void ManageMessages();

   sigc::signal<void> powerStateChanged;
   // The VM went to powered off without a request of this object (the guest did it).
   sigc::signal<void> poweredOff;
   // The VM's connection went away; running commands were aborted.
   sigc::signal<void> connectionLost;
   sigc::signal<void> goingAway;

protected:
   friend class VMMgr;
   VM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
      const utf::string &cnxPath);

private:
   void WatchDevices();
   void OnDeviceTreeChanged(bool usb);
   void MarkClient(vmdevice::RemovableDevice &dev);

   void OnExecState(const utf::string &path, const utf::string &value, bool set);
   void OnMessage(const utf::string &element);
   std::vector<utf::string> messagesSeen_;
   void OnCnxError(const utf::string &path, const utf::string &value, bool set);

   vmdb::Ctx &ctx_;
   Cnx *cnx_ = nullptr;
   VMMgr *mgr_ = nullptr;
   utf::string vmPath_, cfgPath_, cnxPath_;
   vmdbLayout::rpc::Mgr rpc_;
   vmdbLayout::rpc::Cmd powerCmd_;
   utf::string lastState_;
   bool expectingOff_ = false;
   bool lost_ = false;
   std::list<sigc::connection> watches_;
   std::vector<std::shared_ptr<vmdevice::RemovableDevice>> remDevs_;
   bool remDevNoticePending_ = false, usbNoticePending_ = false;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
   std::shared_ptr<policy::PolicyState> policy_;
   std::unique_ptr<RemoteDeviceMgr> remoteDevices_;

public:
   // How many prompts on screen now need the input the VM's console would take (the
   // kiosk exit prompt raises it once while it is up and lowers it once when it ends);
   // a lower with none raised changes nothing.
   void BumpUngrabLockCount(bool raise)
   {
      if (raise) {
         ungrabLockCount_++;
      } else if (ungrabLockCount_ > 0) {
         ungrabLockCount_--;
      }
   }
   int GetUngrabLockCount() const { return ungrabLockCount_; }

private:
   int ungrabLockCount_ = 0;
};

class VMMgr : public sigc::trackable {
public:
   // The bool tells whether the VM was open already.
   using OpenedSlot = sigc::slot<void, VM *, bool>;

   explicit VMMgr(vmdb::Ctx &ctx);
   virtual ~VMMgr();

   // Opens the VM of a local configuration file through the local client connection.
   void OpenVM(const utf::string &path, const OpenedSlot &opened, const AbortSlot &aborted);
   // Opens the VM of a configuration path on the host of cnx.
   void OpenVMOnCnx(Cnx *cnx, const utf::string &path, const OpenedSlot &opened,
                    const AbortSlot &aborted);
   // The step that opens a VM once a server connection is there: by configuration path
   // (the datacenter names nothing on a host) or by identifier, which a host refuses
   // with an error.
   sigc::slot<void, Cnx *> MakeOpenSlot(const utf::string &datacenter, const utf::string &path,
                                        const OpenedSlot &opened, const AbortSlot &aborted);
   sigc::slot<void, Cnx *> MakeOpenSlot(const utf::string &id, const OpenedSlot &opened,
                                        const AbortSlot &aborted);
   // The step after the connection: fd is joined to the VM process's "kyrn-vmdb" socket
   // and belongs to the manager from here on, whatever the ending.
   void OpenVMOnConnection(int fd, const utf::string &path, const OpenedSlot &opened,
                           const AbortSlot &aborted);
   void CloseVM(VM *vm, const EmptySlot &closed, const AbortSlot &aborted);

   vmdb::Ctx &GetCtx() { return ctx_; }
   // The VMs' entries are mirrored at "/vm/#N/": the database needs the VM schema there.
   // Declared by the first open, or at the main loop's first idle moment after the
   // manager's construction (a GUI's start page needs none of it); a caller that writes
   // below "/vm/" itself calls this first. Throws a vmdb::Error when it cannot be made.
   void EnsureSchema();

   // The open forms a GUI's manager builds on. The flag and the second path mean
   // nothing to a host's open and are passed over; dlgMgr is where the open's questions
   // would go. An opened slot may refuse the VM by throwing a cui::Error: the VM is
   // closed again and aborted gets the refusal's text (cancelled false).
   virtual void OpenVM(const utf::string &path, bool flag, DlgMgr *dlgMgr,
                       const OpenedSlot &opened, const AbortSlot &aborted);
   virtual void OpenVM(const utf::string &path, const utf::string &secondPath, bool flag,
                       DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted);
   virtual void OpenVM(Cnx *cnx, const utf::string &path, const utf::string &secondPath,
                       DlgMgr *dlgMgr, const OpenedSlot &opened, const AbortSlot &aborted);
   virtual void OpenVM(Cnx *cnx, const utf::string &path, DlgMgr *dlgMgr,
                       const OpenedSlot &opened, const AbortSlot &aborted);
   // The open VM of a configuration path (of the local host first), or null.
   virtual VM *GetVMByCfgPath(const utf::string &path) const;
   // Shows the progress of the manager's long commands.
   ProgressMgr &GetProgressMgr();

   // The managed-VM stage of an open (cuiVMManaged.cc): for a VM with a policy, the VM
   // process names the step the user must take next ("manageVM") and OnManageVMDone
   // takes it; a VM without one goes to done at once. done gets the VM's path; aborted
   // the cancelled flag, the error and the path. Exactly one of them runs, later.
   using ManageDoneSlot = sigc::slot<void, const utf::string &>;
   using ManageAbortSlot = sigc::slot<void, bool, const Error &, const utf::string &>;
   void ManageVM(VM *vm, DlgMgr *dlgMgr, const ManageDoneSlot &done,
                 const ManageAbortSlot &aborted);
   // The finished "manageVM" command: no step ("none") is done; any other step ends in
   // aborted with a logged text, unless a derived manager takes it.
   virtual void OnManageVMDone(const vmdbLayout::rpc::Cmd &cmd, DlgMgr *dlgMgr,
                               const ManageDoneSlot &done, const ManageAbortSlot &aborted);

protected:
   // Makes the object of a newly opened VM: a derived manager makes a derived VM.
   virtual VM *NewVM(vmdb::Ctx &ctx, const utf::string &vmPath, const utf::string &cfgPath,
                     const utf::string &cnxPath);
   // While NewVM runs: the connection the new VM was opened through (null for the local
   // host), which the VM object learns only once NewVM has returned.
   Cnx *GetOpeningCnx() const { return openingCnx_; }

private:
   struct Opening;
   void OpenOnFd(int fd, const utf::string &path, Cnx *cnx, const OpenedSlot &opened,
                 const AbortSlot &aborted);
   void OnMountStatus(Opening *o);
   void FinishOpen(Opening *o, int code, const utf::string &text);
   // Hands the VM to opened; a refusal thrown there ends the open through aborted (and
   // closes the VM when this open made it).
   void DeliverOpened(VM *vm, bool wasOpen, const OpenedSlot &opened, const AbortSlot &aborted);

   static int OnIdleSchema(void *data);

   vmdb::Ctx &ctx_;
   int nextIndex_ = 1;
   bool schemaReady_ = false;
   unsigned int schemaIdle_ = 0;
   std::list<std::unique_ptr<VM>> vms_;
   std::list<std::unique_ptr<Opening>> openings_;
   std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
   std::unique_ptr<ProgressMgr> progress_;
   Cnx *openingCnx_ = nullptr;
};

} // namespace cui

#endif
