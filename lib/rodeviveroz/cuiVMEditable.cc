// Editable configurations: their entries, and the new VM's file.
#include "cuiVMEditable.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glibmm/miscutils.h>

#include <string>

#include "cuiHost.h"
#include "cuiText.h"
#include "vmdb.h"
#include "dictionary.h"
#include "msg.h"

namespace cui {

void
VMEditable::Init()
{
   displayName_.clear();
   filename_.clear();
   cfgVersion_ = hwVersion_ = 0;
   guestOS_ = GuestOSInfo();
   powerOptions_.clear();
   for (vmdevice::DeviceListBase *l :
        std::initializer_list<vmdevice::DeviceListBase *>{&audio_, &floppy_, &ide_, &memory_,
                                                          &nic_, &scsi_, &svga_, &usb_,
                                                          &serial_}) {
      l->Clear();
   }
   folders_.clear();
}

void
VMEditable::SetPowerOption(power::State state, power::Option option)
{
   powerOptions_[static_cast<int>(state)] = static_cast<int>(option);
}

int
VMEditable::GetPowerOption(power::State state) const
{
   auto it = powerOptions_.find(static_cast<int>(state));
   return it == powerOptions_.end() ? -1 : it->second;
}

namespace {

// The configuration's word for each power operation (state 3 is the resume).
const char *
PowerWord(int state)
{
   switch (state) {
   case 0: return "powerOn";
   case 1: return "powerOff";
   case 2: return "suspend";
   case 3: return "resume";
   case 4: return "reset";
   default: return nullptr;
   }
}

} // namespace

void
VMEditable::WriteTo(Dictionary *dict) const
{
   Dict_SetString(dict, std::to_string(cfgVersion_).c_str(), "config.version");
   Dict_SetString(dict, std::to_string(hwVersion_).c_str(), "virtualHW.version");
   Dict_SetString(dict, displayName_.c_str(), "displayName");
   if (!guestOS_.id.empty()) {
      Dict_SetString(dict, guestOS_.id.c_str(), "guestOS");
   }
   for (const auto &[state, option] : powerOptions_) {
      if (const char *w = PowerWord(state)) {
         Dict_SetString(dict, option == power::OPTION_HARD ? "hard" : "soft", "powerType.%s", w);
      }
   }
   for (const vmdevice::DeviceListBase *l :
        std::initializer_list<const vmdevice::DeviceListBase *>{&floppy_, &usb_, &memory_, &svga_,
                                                                &scsi_, &ide_, &audio_,
                                                                &serial_, &nic_}) {
      for (const auto &d : l->GetAll()) {
         d->Write(dict);
      }
   }
   Dictionary_UnsetPrefix(dict, "sharedFolder");
   if (!folders_.empty()) {
      Dict_SetString(dict, std::to_string(folders_.size()).c_str(), "sharedFolder.maxNum");
   }
   for (size_t i = 0; i < folders_.size(); i++) {
      const SharedFolder &f = folders_[i];
      Dict_SetString(dict, "TRUE", "sharedFolder%zu.present", i);
      Dict_SetString(dict, f.enabled ? "TRUE" : "FALSE", "sharedFolder%zu.enabled", i);
      Dict_SetString(dict, f.hostPath.c_str(), "sharedFolder%zu.hostPath", i);
      Dict_SetString(dict, f.name.c_str(), "sharedFolder%zu.guestName", i);
      Dict_SetString(dict, "TRUE", "sharedFolder%zu.readAccess", i);
      Dict_SetString(dict, f.writable ? "TRUE" : "FALSE", "sharedFolder%zu.writeAccess", i);
   }
}

void
VMEditable::ReadFrom(Dictionary *dict)
{
   Init();
   auto text = [dict](const std::string &name) {
      char *t = Dict_GetString(dict, nullptr, "%s", name.c_str());
      std::string s = t != nullptr ? t : "";
      free(t);
      return s;
   };
   auto isTrue = [&text](const std::string &name) {
      std::string v = text(name);
      return strcasecmp(v.c_str(), "true") == 0 || v == "1";
   };
   displayName_ = text("displayName");
   cfgVersion_ = atoi(text("config.version").c_str());
   hwVersion_ = atoi(text("virtualHW.version").c_str());
   std::string gos = text("guestOS");
   guestOS_.id = gos;
   for (const GuestOSInfo &g : GetGuestOSList(8)) {
      if (g.id == gos) {
         guestOS_ = g;
      }
   }
   std::string mem = text("memsize");
   if (!mem.empty()) {
      static_cast<vmdevice::Memory *>(memory_.Add())->SetSizeMB(strtoul(mem.c_str(), nullptr, 10));
   }
   // Adapters keep their numbers: ethernet2 stays ethernet2 when ethernet1 is absent.
   for (int i = 0; i < 10; i++) {
      std::string key = "ethernet" + std::to_string(i);
      if (!isTrue(key + ".present")) {
         nic_.SkipIndex();
         continue;
      }
      static_cast<vmdevice::NIC *>(nic_.Add())->Read(dict);
   }
   int maxNum = atoi(text("sharedFolder.maxNum").c_str());
   for (int i = 0; i < maxNum && i < 1024; i++) {
      std::string key = "sharedFolder" + std::to_string(i);
      if (!isTrue(key + ".present")) {
         continue;
      }
      SharedFolder f;
      f.name = text(key + ".guestName");
      f.hostPath = text(key + ".hostPath");
      f.enabled = isTrue(key + ".enabled");
      f.writable = isTrue(key + ".writeAccess");
      folders_.push_back(f);
   }
}

utf::string
VMEditableCreate::SaveNow() const
{
   std::string path = GetFilename();
   std::string dir = Glib::path_get_dirname(path);
   std::string base = Glib::path_get_basename(path);
   std::string stem = base.size() > 5 && base.substr(base.size() - 5) == ".kyrn"
                         ? base.substr(0, base.size() - 5) : std::string();
   // A new VM gets a folder of its own, named after it, directly inside its location.
   if (stem.empty()) {
      return GetLocalString(MSGID(cui.editable.noName) "The virtual machine has no name");
   }
   if (Glib::path_get_basename(dir) != stem || stem == "." || stem == "..") {
      return Format(GetLocalString(MSGID(cui.editable.badName)
                                   "The name \"%s\" cannot be a folder name"),
                    GetDisplayName());
   }
   struct stat st;
   if (lstat(path.c_str(), &st) == 0) {
      return Format(GetLocalString(MSGID(cui.editable.exists) "The file %s exists already"),
                    path);
   }
   bool madeDir = false;
   if (mkdir(dir.c_str(), 0755) == 0) {
      madeDir = true;
   } else if (errno != EEXIST) {
      return Format(GetLocalString(MSGID(cui.editable.mkdir) "Cannot create the folder %s: %s"),
                    dir, std::string(strerror(errno)));
   }
   Dictionary *dict = Dictionary_Create();
   WriteTo(dict);
   Msg_Reset(FALSE);
   bool ok = Dictionary_Write(dict, path.c_str());
   Dictionary_Free(dict);
   if (ok) {
      return utf::string();
   }
   const char *m = Msg_GetMessagesAndReset();
   std::string why = m != nullptr ? m : "";
   while (!why.empty() && (why.back() == '\n' || why.back() == '.')) {
      why.pop_back();
   }
   if (madeDir) {
      rmdir(dir.c_str());
   }
   return Format(GetLocalString(MSGID(cui.editable.write) "Cannot write %s%s%s"), path,
                 std::string(why.empty() ? "" : ": "), why);
}

void
VMEditableCreate::Save(const AbortSlot &aborted, const EmptySlot &done)
{
   utf::string error = SaveNow();
   PostToMainLoop([aborted, done, error]() {
      if (error.empty()) {
         done();
      } else {
         aborted(false, Error(error));
      }
   });
}

VMEditableVM::VMEditableVM(VM *vm)
   : VMEditable(GetClientHost()),
     vm_(vm)
{
}

VMEditableVM::Stamp
VMEditableVM::StampOf(const utf::string &path)
{
   struct stat st;
   Stamp s;
   if (stat(path.c_str(), &st) == 0) {
      s.sec = st.st_mtim.tv_sec;
      s.nsec = st.st_mtim.tv_nsec;
      s.size = st.st_size;
   }
   return s;
}

namespace {

std::string
Lower(std::string s)
{
   for (char &c : s) {
      c = static_cast<char>(g_ascii_tolower(c));
   }
   return s;
}

using Entries = std::map<std::string, std::pair<std::string, std::string>>;

Entries
EntriesOf(Dictionary *dict)
{
   Entries e;
   Dictionary_Iterate(
      dict,
      [](const char *name, const char *text, int, void *data) {
         if (name != nullptr) {
            (*static_cast<Entries *>(data))[Lower(name)] = {name, text != nullptr ? text : ""};
         }
      },
      &e, FALSE);
   return e;
}

} // namespace

void
VMEditableVM::Load()
{
   Init();
   loaded_.clear();
   roamingEnabled_ = roamingBackgroundSync_ = -1;
   if (vm_ == nullptr) {
      return;
   }
   utf::string path = vm_->GetConfigPath();
   stamp_ = StampOf(path);
   powerState_ = static_cast<int>(vm_->GetPowerState());
   Dictionary *dict = Dictionary_Create();
   if (Dictionary_Load(dict, path.c_str(), DICT_LEVEL_FILE)) {
      ReadFrom(dict);
      loaded_ = EntriesOf(dict);
   }
   Msg_Reset(FALSE);
   Dictionary_Free(dict);
   SetFilename(path);
}

bool
VMEditableVM::GetSaveWillFail() const
{
   if (vm_ == nullptr) {
      return false;
   }
   return StampOf(vm_->GetConfigPath()) != stamp_ ||
          static_cast<int>(vm_->GetPowerState()) != powerState_;
}

void
VMEditableVM::Save(const AbortSlot &aborted, const EmptySlot &done)
{
   if (vm_ == nullptr) {
      PostToMainLoop(sigc::bind(aborted, false, Error(GetLocalString(
         MSGID(cui.editable.noVM) "There is no virtual machine to save the settings of"))));
      return;
   }
   // The file's entries as loaded with what this editable edits put over them; every
   // other entry stays as the VM has it.
   Dictionary *dict = Dictionary_Create();
   for (const auto &[lower, entry] : loaded_) {
      Dict_SetString(dict, entry.second.c_str(), "%s", entry.first.c_str());
   }
   auto mems = GetMemoryList().GetDevices();
   if (!mems.empty()) {
      mems[0]->Write(dict);
   }
   // Only the shared folders, of everything WriteTo covers.
   {
      Dictionary *all = Dictionary_Create();
      WriteTo(all);
      Dictionary_UnsetPrefix(dict, "sharedFolder");
      for (const auto &[lower, entry] : EntriesOf(all)) {
         if (lower.rfind("sharedfolder", 0) == 0) {
            Dict_SetString(dict, entry.second.c_str(), "%s", entry.first.c_str());
         }
      }
      Dictionary_Free(all);
   }
   WriteRoaming(dict);
   Entries now = EntriesOf(dict);
   Dictionary_Free(dict);

   vmdbLayout::rpc::Cmd cmd = vm_->GetRpcMgr().NewCmd(vm_->GetVMPath() + "cmd/##",
                                                       "setRawCfgState");
   // The whole configuration goes, as the VM is to hold it from now on.
   int n = 0;
   for (const auto &[lower, entry] : now) {
      n++;
      cmd->SetArg("val/all/#" + std::to_string(n) + "/key", entry.first);
      cmd->SetArg("val/all/#" + std::to_string(n) + "/value", entry.second);
   }
   saving_ = now;
   cmd->completed.connect(sigc::bind(sigc::mem_fun(*this, &VMEditableVM::OnSaved), done));
   cmd->aborted.connect(sigc::bind(sigc::mem_fun(*this, &VMEditableVM::OnSaveFailed), aborted));
   cmd->Invoke();
}

void
VMEditableVM::OnSaved(const vmdbLayout::rpc::Cmd &, EmptySlot done)
{
   // What the VM wrote is the state a later save starts from; the devices stay the
   // ones the pages point at.
   loaded_ = saving_;
   stamp_ = StampOf(vm_->GetConfigPath());
   powerState_ = static_cast<int>(vm_->GetPowerState());
   done();
}

void
VMEditableVM::OnSaveFailed(const vmdb::Error &error, AbortSlot aborted)
{
   aborted(error.RetCode() == VMDB_E_CANCELLED, error);
}

} // namespace cui
