// The running VM's devices over its tree, and the editable copy that saves their changes.
#include "cuiVMRemDev.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>

#include "cuiHost.h"
#include "cuiRemoteDeviceMgr.h"
#include "cuiText.h"
#include "cuiVM.h"
#include "msg.h"
#include "vmdbCtx.h"
#include "vmdbRpc.h"
#include "vmdbArray.h"

namespace cui {

namespace vmdevice {

namespace {

// Converts byte by byte, so only single-byte letters change. The cast to unsigned char matters
// because tolower is undefined for negative char values.
utf::string
Lower(const utf::string &s)
{
   std::string out = s;
   std::transform(out.begin(), out.end(), out.begin(),
                  [](unsigned char c) { return static_cast<char>(tolower(c)); });
   return out;
}

// CfgEntries is keyed by lower-case names, so key "ide1:0" with name "fileName" is looked up as
// "ide1:0.filename". An absent entry and an empty one look the same to the caller.
utf::string
Entry(const CfgEntries &cfg, const utf::string &key, const char *name)
{
   auto it = cfg.find(Lower(key + "." + name));
   return it == cfg.end() ? utf::string() : it->second;
}

// Accepts "true" in any case, or "1". Everything else, including the empty text of an absent
// entry, counts as false.
bool
IsTrue(const utf::string &v)
{
   return strcasecmp(v.c_str(), "true") == 0 || v == "1";
}

// The name for the user: the device's own entry, else its kind's.
template <typename Base>
class Named : public Base {
public:
   utf::string GetName() const override { return name_.empty() ? Base::GetName() : name_; }

protected:
   utf::string name_;
};

// A drive of the running VM: image file or host device, and what the console's host
// would give it.
template <typename Base>
class Drive : public Named<Base>, public FileBackend, public ClientBackend {
public:
   // The first device listed for this drive's kind wins; empty when the host lists none.
   utf::string GetAutoDetectedDevice() const override
   {
      std::vector<Host::DeviceEntry> devs = GetClientHost()->GetDevices(this->GetDeviceType());
      return devs.empty() ? utf::string() : devs.front().first;
   }

   // The caller decides from the type entry whether fileName is an image or a host device, since
   // the text alone does not tell. The members need "this->" because they come from a base that
   // depends on the template parameter.
   void Read(const utf::string &key, const CfgEntries &cfg, bool image)
   {
      this->key_ = key;
      this->name_ = Entry(cfg, key, "displayName");
      utf::string file = Entry(cfg, key, "fileName");
      this->file_ = image;
      this->physical_ = !image;
      if (image) {
         this->filePath_ = file;
      } else {
         this->physicalPath_ = file;
      }
      this->autoDetect_ = IsTrue(Entry(cfg, key, "autodetect"));
      // On its client backend the drive uses neither of the others; their entries stay.
      this->useClient_ = IsTrue(Entry(cfg, key, "clientDevice"));
      // Both flags off is the state WriteRemovableDevice recognises as "neither". The path read
      // above stays in its member, so only the choice of backend is cleared.
      if (this->useClient_) {
         this->file_ = false;
         this->physical_ = false;
      }
   }
};

class LiveFloppy : public Drive<Floppy> {};

class CDROMDrive : public RemovableDevice {
public:
   utf::string GetName() const override { return "CD/DVD Drive"; }
   DeviceType GetDeviceType() const override { return DEVICE_CDROM; }
};

class LiveCDROM : public Drive<CDROMDrive> {};

class LiveNIC : public Named<NIC> {
public:
   void Read(const utf::string &key, const CfgEntries &cfg)
   {
      key_ = key;
      name_ = Entry(cfg, key, "displayName");
      // The position of a word is cast to HostIF below, so this order has to match the enum's
      // first four values and the same table in WriteRemovableDevice.
      static const char *const kWords[] = {"bridged", "nat", "hostonly", "custom"};
      utf::string word = Lower(Entry(cfg, key, "connectionType"));
      // No entry means bridged. A word outside the table gives HOSTIF_OTHER, which
      // WriteRemovableDevice does not write back, so the unknown word survives a save.
      HostIF h = word.empty() ? HOSTIF_BRIDGED : HOSTIF_OTHER;
      for (int i = 0; i < 4; i++) {
         if (word == kWords[i]) {
            h = static_cast<HostIF>(i);
         }
      }
      SetHostIF(h);
      SetCustom(Entry(cfg, key, "vnet"));
   }
};

// Any other device the VM connects and disconnects (sound, serial ports).
class LiveOther : public RemovableDevice {
public:
   LiveOther(const utf::string &key, DeviceType type, const utf::string &name)
      : type_(type), name_(name)
   {
      key_ = key;
   }
   utf::string GetName() const override { return name_; }
   DeviceType GetDeviceType() const override { return type_; }

private:
   DeviceType type_;
   utf::string name_;
};

} // namespace

// The key's form picks the class, and the entries in cfg fill it in. Null means the key is not a
// device handled here, and callers skip it. The caller owns the result.
std::unique_ptr<RemovableDevice>
MakeRemovableDevice(const utf::string &key, const CfgEntries &cfg, bool connected)
{
   std::unique_ptr<RemovableDevice> dev;
   utf::string lower = Lower(key);
   // rfind with position 0 can match only at the start, so this is a prefix test that does not
   // search the rest of the key.
   if (lower.rfind("floppy", 0) == 0) {
      auto f = std::make_unique<LiveFloppy>();
      // Only the word "device" selects the host drive; a missing fileType makes the floppy an
      // image.
      f->Read(key, cfg, Lower(Entry(cfg, key, "fileType")) != "device");
      dev = std::move(f);
   } else if (lower.rfind("ethernet", 0) == 0) {
      auto n = std::make_unique<LiveNIC>();
      n->Read(key, cfg);
      dev = std::move(n);
   } else if (lower.find(':') != std::string::npos) {
      // A key with a colon, such as "ide1:0", may as well be a hard disk, so the type entry
      // decides and anything but a CD/DVD type is left out.
      utf::string type = Lower(Entry(cfg, key, "deviceType"));
      if (type != "cdrom-image" && type != "cdrom-raw" && type != "atapi-cdrom") {
         return nullptr;
      }
      auto c = std::make_unique<LiveCDROM>();
      c->Read(key, cfg, type == "cdrom-image");
      dev = std::move(c);
   } else if (lower == "sound") {
      utf::string name = Entry(cfg, key, "displayName");
      dev = std::make_unique<LiveOther>(key, DEVICE_SOUND, name.empty() ? "Sound" : name);
   } else if (lower.rfind("serial", 0) == 0) {
      // "serial" is six characters long, so key "serial0" without a displayName becomes "Serial
      // Port 0".
      utf::string name = Entry(cfg, key, "displayName");
      dev = std::make_unique<LiveOther>(key, DEVICE_SERIAL,
                                        name.empty() ? "Serial Port " + key.substr(6) : name);
   } else {
      return nullptr;
   }
   // The connection state is the caller's reading of the tree; the configuration entries are not
   // consulted for it.
   dev->SetCurrentlyConnected(connected);
   return dev;
}

// The reverse of MakeRemovableDevice: puts the entries a device's current settings stand for into
// out, changed or not. VMEditableRunning::Save compares them with what was loaded. An entry not
// put here keeps its loaded value.
void
WriteRemovableDevice(const RemovableDevice &dev, CfgEntries &out)
{
   const utf::string &key = dev.GetKey();
   // Names are lowered to match the keys of the loaded entries; otherwise Save would not find the
   // old value and would add a second entry.
   auto set = [&out, &key](const char *name, const utf::string &value) {
      out[Lower(key + "." + name)] = value;
   };
   if (const NIC *nic = dynamic_cast<const NIC *>(&dev)) {
      static const char *const kWords[] = {"bridged", "nat", "hostonly", "custom"};
      int h = nic->GetHostIF();
      // A connection none of the four words names stays as the file has it.
      if (h >= 0 && h < 4) {
         set("connectionType", kWords[h]);
      }
      return;
   }
   const FileBackend *file = dynamic_cast<const FileBackend *>(&dev);
   // Sound and serial devices have no file backend and so contribute no entries.
   if (file == nullptr) {
      return;
   }
   // A drive on its client backend, or just taken off it, keeps its own backend's
   // entries as they are: they say again what it uses once it is off.
   const ClientBackend *client = dynamic_cast<const ClientBackend *>(&dev);
   if (client != nullptr) {
      // clientDevice becomes TRUE only if the client backend is on and both others are off.
      // Choosing an image or a host drive therefore writes FALSE even while the client flag is
      // still set.
      bool neither = !file->GetUseFileBackend() && !dev.GetUsePhysicalBackend();
      set("clientDevice", client->GetUseClientBackend() && neither ? "TRUE" : "FALSE");
      if (neither) {
         return;
      }
   }
   // If both flags are set, the image wins. A drive with a client backend gets here only with at
   // least one of them set.
   bool image = file->GetUseFileBackend() || !dev.GetUsePhysicalBackend();
   if (dev.GetDeviceType() == DEVICE_FLOPPY) {
      set("fileType", image ? "file" : "device");
   } else {
      set("deviceType", image ? "cdrom-image" : "cdrom-raw");
   }
   set("fileName", image ? file->GetFileBackend() : dev.GetPhysicalBackend());
   set("autodetect", dev.GetAutoDetect() ? "TRUE" : "FALSE");
}

} // namespace vmdevice

namespace {

// The elements of an array of the tree, in order, each ending "/".
std::vector<utf::string>
Elements(vmdb::Ctx &ctx, const utf::string &arrayPath, int max)
{
   // The paths are collected before the caller reads any values. At most max elements are
   // returned, and the rest are silently left out.
   std::vector<utf::string> out;
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s#", arrayPath.c_str());
   // The same buffer is input and output: it starts at "#" and each successful call moves it to
   // the next element. A nonzero result ends the walk.
   for (int n = 0; n < max && Vmdb_GetNextSibling(ctx.Raw(), cur, cur) == 0; n++) {
      utf::string e = cur;
      if (e.back() != '/') {
         e += '/';
      }
      out.push_back(e);
   }
   return out;
}

} // namespace

// Names are lowered on the way in, so lookups ignore case but the original spelling is lost. If
// two names differ only in case, the later element wins.
vmdevice::CfgEntries
ReadCfgEntries(vmdb::Ctx &ctx, const utf::string &vmPath)
{
   vmdevice::CfgEntries cfg;
   for (const utf::string &e : Elements(ctx, vmPath + "kyrn/rawCfgState/val/all/", 100000)) {
      cfg[vmdevice::Lower(ctx.Get(e + "key"))] = ctx.Get(e + "value");
   }
   return cfg;
}

/* ---- cui::VM ------------------------------------------------------------------------ */

void
VM::WatchDevices()
{
   // The path and value are ignored: any change below these two branches leads to the same notice,
   // and listeners fetch the devices anew.
   auto rem = [this](const utf::string &, const utf::string &, bool) { OnDeviceTreeChanged(false); };
   watches_.push_back(ctx_.Watch(vmPath_ + "kyrn/remDev/", rem));
   watches_.push_back(ctx_.Watch(vmPath_ + "kyrn/rawCfgState/val/", rem));
   watches_.push_back(ctx_.Watch(vmPath_ + "kyrn/usbDev/", [this](const utf::string &,
                                                                  const utf::string &, bool) {
      OnDeviceTreeChanged(true);
   }));
}

void
VM::OnDeviceTreeChanged(bool usb)
{
   // One notice for all the values one publication changes.
   bool &pending = usb ? usbNoticePending_ : remDevNoticePending_;
   if (pending) {
      return;
   }
   // Set before posting, so further changes add no second notice until the posted one runs. That
   // one clears the flag before it emits, so a change made by a listener is announced again.
   pending = true;
   std::shared_ptr<bool> alive = alive_;
   PostToMainLoop([this, alive, usb] {
      if (!*alive) {
         return;
      }
      (usb ? usbNoticePending_ : remDevNoticePending_) = false;
      (usb ? usbDevsChanged : remDevsChanged).emit();
   });
}

// The answer comes later, from the main loop, and reflects the tree at that moment rather than at
// the call. If the VM object is gone by then, the slot is not run.
void
VM::GetRemDevs(const sigc::slot<void, const RemDevList &> &result)
{
   std::shared_ptr<bool> alive = alive_;
   sigc::slot<void, const RemDevList &> r = result;
   PostToMainLoop([this, alive, r] {
      if (!*alive) {
         return;
      }
      vmdevice::CfgEntries cfg = ReadCfgEntries(ctx_, vmPath_);
      // This ends the life of the devices handed out by the previous answer, so receivers must not
      // keep those pointers past the next request.
      remDevs_.clear();
      RemDevList list;
      for (const utf::string &e : Elements(ctx_, vmPath_ + "kyrn/remDev/", 256)) {
         auto dev = vmdevice::MakeRemovableDevice(ctx_.Get(e + "key"), cfg,
                                                  ctx_.Get(e + "connectState/val") == "connected");
         if (dev) {
            MarkClient(*dev);
            // The raw pointer is taken before the move; ownership passes to remDevs_ while the
            // object itself stays where it is.
            list.push_back(dev.get());
            remDevs_.emplace_back(std::move(dev));
         }
      }
      r(list);
   });
}

void
VM::MarkClient(vmdevice::RemovableDevice &dev)
{
   // What the drive's client backend serves is known to the console serving it only.
   auto *client = dynamic_cast<vmdevice::ClientBackend *>(&dev);
   // No manager means this console has not served a drive yet, so the check leaves it uncreated.
   if (client == nullptr || !remoteDevices_) {
      return;
   }
   const utf::string &key = dev.GetKey();
   if (remoteDevices_->GetIsConnected(key)) {
      client->SetClient(true, remoteDevices_->GetClientFileBacking(key),
                        remoteDevices_->GetClientDevice(key));
   }
}

// Created on first use. Code that only wants to know whether a drive is served tests
// remoteDevices_ for null instead of calling this.
RemoteDeviceMgr &
VM::GetRemoteDeviceMgr()
{
   if (!remoteDevices_) {
      remoteDevices_ = std::make_unique<RemoteDeviceMgr>(*this);
      // A drive's connection through the manager changes the menus as the tree does.
      remoteDevices_->changed.connect([this] { OnDeviceTreeChanged(false); });
   }
   return *remoteDevices_;
}

// Loads a fresh editable, changes one drive and saves it. The editable is destroyed on return,
// perhaps before the command finishes; that works because the handlers Save connects hold copies
// of the slots and not the editable.
void
VM::RemDevSetUseClientBackend(const utf::string &key, const AbortSlot &aborted,
                              const EmptySlot &done, bool on)
{
   std::unique_ptr<VMEditableRunning> editable(CreateEditable());
   editable->Load();
   auto *dev = editable->LookupDeviceByKey(key);
   // A dynamic_cast of a null pointer gives null, so an unknown key and a device without a client
   // backend both end in the error below.
   auto *client = dynamic_cast<vmdevice::ClientBackend *>(dev);
   if (client == nullptr) {
      Error e(Format(GetLocalString(MSGID(cui.vm.noClientBackend)
                                    "The device '%s' cannot use a device of this computer"),
                     key));
      AbortSlot a = aborted;
      PostToMainLoop([a, e] { RunSlot(a, false, e); });
      return;
   }
   client->SetUseClientBackend(on);
   // Both other backends must go off, or WriteRemovableDevice would write clientDevice as FALSE.
   // Switching off needs no counterpart: a drive loaded on its client backend has both off
   // already, so only clientDevice changes and the kept fileName and type apply again at the next
   // load.
   if (on) {
      dev->SetUsePhysicalBackend(false);
      if (auto *file = dynamic_cast<vmdevice::FileBackend *>(dev)) {
         file->SetUseFileBackend(false);
      }
   }
   editable->Save(aborted, done);
}

// Asks for the opposite of the present connection state. Only failure is reported, through aborted
// and from the main loop; success shows as a change in the tree.
void
VM::ToggleRemDev(const utf::string &key, const AbortSlot &aborted)
{
   // A drive this console serves is disconnected by ending its channel: the VM takes
   // that as the drive's disconnection.
   if (remoteDevices_ && remoteDevices_->GetIsConnected(key)) {
      remoteDevices_->DisconnectDevice(key);
      return;
   }
   utf::string dev;
   for (const utf::string &e : Elements(ctx_, vmPath_ + "kyrn/remDev/", 256)) {
      // This comparison is case sensitive, unlike LookupDeviceByKey, so the key should be passed
      // as the tree spells it.
      if (ctx_.Get(e + "key") == key) {
         dev = e;
      }
   }
   AbortSlot a = aborted;
   auto fail = [a](const utf::string &text) {
      if (a) {
         Error e(text);
         PostToMainLoop([a, e] { a(false, e); });
      }
   };
   if (dev.empty()) {
      fail(Format(GetLocalString(MSGID(cui.vm.noSuchDevice) "The virtual machine has no device '%s'."),
                  key));
      return;
   }
   // Any state other than "connected", an empty one included, leads to a request to connect.
   utf::string want = ctx_.Get(dev + "connectState/val") == "connected" ? "disconnected" : "connected";
   utf::string req;
   try {
      // The request element, its value and the "new" entry pointing at it belong to one
      // transaction, so the request appears as a whole or, on an error, not at all.
      ctx_.BeginTransaction();
      req = ctx_.NewArrayIndex(dev + "connectState/req/#");
      ctx_.Set(req + "val", want);
      ctx_.Set(dev + "connectState/new", req);
      ctx_.EndTransaction(true);
   } catch (const Error &e) {
      ctx_.EndTransaction(false);
      fail(e.what());
      return;
   }
   // The answer arrives in the request's status; the element goes once it is read.
   auto watch = std::make_shared<sigc::connection>();
   // The handler has to disconnect its own watch, but the connection exists only once Watch has
   // returned. The shared holder lets the handler reach it afterwards.
   std::shared_ptr<bool> alive = alive_;
   *watch = ctx_.Watch(req + "status", [this, alive, watch, req, a](const utf::string &,
                                                                    const utf::string &, bool set) {
      if (!*alive || !set) {
         return;
      }
      utf::string status = ctx_.Get(req + "status");
      // Other values are intermediate; the watch stays in place until one of the two final ones
      // arrives.
      if (status != "done" && status != "error") {
         return;
      }
      // The error's text exists only in the error branch of the status.
      utf::string text = status == "error" ? ctx_.Get(req + "status/error/text") : utf::string();
      // The watch ends before the element is removed, so the removal is not reported to this
      // handler. The error text was copied out above because Unset takes it away.
      watch->disconnect();
      try {
         ctx_.Unset(req);
      } catch (const Error &) {
      }
      if (status == "error" && a) {
         Error e(text);
         PostToMainLoop([a, e] { a(false, e); });
      }
   });
}

// The caller owns the returned object and must call Load before looking up devices or saving.
VMEditableRunning *
VM::CreateEditable()
{
   return new VMEditableRunning(*this);
}

std::vector<VM::USBDev>
VM::GetUSBDevs(int *count) const
{
   std::vector<USBDev> out;
   for (const utf::string &e : Elements(ctx_, vmPath_ + "kyrn/usbDev/", 256)) {
      USBDev d;
      d.name = ctx_.Get(e + "name");
      d.devNum = strtoll(ctx_.Get(e + "id").c_str(), nullptr, 10);
      d.physPath = ctx_.Get(e + "physPath");
      // This text doubles as the pattern ToggleUsbDev sends, so the device is identified by its
      // physical path, not by its vendor and product.
      d.id = "path:" + d.physPath;
      // Base 0 lets the text choose its own base: "0x10" gives 16, "16" gives 16 and "010" gives
      // 8. Text that is no number gives 0.
      d.vendorID = static_cast<uint32_t>(strtoul(ctx_.Get(e + "vid").c_str(), nullptr, 0));
      d.productID = static_cast<uint32_t>(strtoul(ctx_.Get(e + "pid").c_str(), nullptr, 0));
      d.family = static_cast<uint32_t>(strtoul(ctx_.Get(e + "family").c_str(), nullptr, 0));
      d.connected = ctx_.Get(e + "connectState/val") == "connected" ? 1 : 0;
      out.push_back(d);
   }
   if (count != nullptr) {
      *count = static_cast<int>(out.size());
   }
   return out;
}

// The direction follows the state listed at the time of the call. An id not in the list counts as
// unconnected, so a connect is sent for it. Completion is not reported, only failure.
void
VM::ToggleUsbDev(const utf::string &id, const AbortSlot &aborted)
{
   bool connected = false;
   for (const USBDev &d : GetUSBDevs()) {
      if (d.id == id) {
         connected = d.connected != 0;
      }
   }
   vmdbLayout::rpc::Cmd cmd =
      rpc_.NewCmd(vmPath_ + "kyrn/usbCmd/##", connected ? "disconnectByPattern" : "connectByPattern");
   cmd->SetArg("pattern", id);
   AbortSlot a = aborted;
   cmd->aborted.connect([a](const vmdb::Error &e) {
      if (a) {
         a(e.RetCode() == VMDB_E_CANCELLED, e);
      }
   });
   cmd->Invoke();
}

/* ---- cui::VMEditableRunning --------------------------------------------------------- */

VMEditableRunning::VMEditableRunning(VM &vm) : VMEditable(GetClientHost()), vm_(vm) {}

// Reads the entries and the device list together. Earlier pointers from LookupDeviceByKey become
// invalid, and unsaved changes are dropped.
void
VMEditableRunning::Load()
{
   // These entries serve twice: the devices are built from them, and Save measures changes against
   // them.
   loaded_ = ReadCfgEntries(vm_.GetCtx(), vm_.GetVMPath());
   devices_.clear();
   vmdb::Ctx &ctx = vm_.GetCtx();
   for (const utf::string &e : Elements(ctx, vm_.GetVMPath() + "kyrn/remDev/", 256)) {
      auto dev = vmdevice::MakeRemovableDevice(ctx.Get(e + "key"), loaded_,
                                               ctx.Get(e + "connectState/val") == "connected");
      if (dev) {
         devices_.push_back(std::move(dev));
      }
   }
}

// Ignores case. The editable keeps ownership, and the pointer holds until the next Load or the
// editable's end.
vmdevice::RemovableDevice *
VMEditableRunning::LookupDeviceByKey(const utf::string &key)
{
   for (const auto &d : devices_) {
      if (strcasecmp(d->GetKey().c_str(), key.c_str()) == 0) {
         return d.get();
      }
   }
   return nullptr;
}

// Compares the devices' entries with the loaded ones and sends the command only if something
// differs. loaded_ is not updated here, so a later Save without a Load still compares with the old
// values.
void
VMEditableRunning::Save(const AbortSlot &aborted, const EmptySlot &done)
{
   vmdevice::CfgEntries now;
   for (const auto &d : devices_) {
      vmdevice::WriteRemovableDevice(*d, now);
   }
   // The command carries the whole configuration ("all"): what was loaded, with the
   // devices' entries as they are now.
   bool anyChange = false;
   std::map<utf::string, utf::string> all(loaded_.begin(), loaded_.end());
   for (const auto &kv : now) {
      auto was = loaded_.find(kv.first);
      // An entry the file lacks is added only if it says something new, because empty and "FALSE"
      // read the same as absent. With no "floppy0.autodetect" loaded, "FALSE" is no change but
      // "TRUE" is. An existing entry counts as changed on any difference in its text.
      if (was == loaded_.end() ? !kv.second.empty() && kv.second != "FALSE" : was->second != kv.second) {
         all[kv.first] = kv.second;
         anyChange = true;
      }
   }
   EmptySlot d = done;
   if (!anyChange) {
      // Even with nothing to write, done runs from the main loop and not inside Save, so callers
      // see one order of events.
      PostToMainLoop([d] {
         if (d) {
            d();
         }
      });
      return;
   }
   vmdbLayout::rpc::Cmd cmd = vm_.GetRpcMgr().NewCmd(vm_.GetVMPath() + "cmd/##", "setRawCfgState");
   size_t i = 0;
   for (const auto &kv : all) {
      // The index is raised before use, so the elements are numbered from #1 without gaps, in the
      // map's sorted order.
      utf::string e = "val/all/#" + std::to_string(++i) + "/";
      cmd->SetArg(e + "key", kv.first);
      cmd->SetArg(e + "value", kv.second);
   }
   AbortSlot a = aborted;
   cmd->completed.connect([d](const vmdbLayout::rpc::Cmd &) {
      if (d) {
         d();
      }
   });
   cmd->aborted.connect([a](const vmdb::Error &e) {
      // The first argument tells a cancelled command from a failed one.
      if (a) {
         a(e.RetCode() == VMDB_E_CANCELLED, e);
      }
   });
   cmd->Invoke();
}

} // namespace cui
