// The commit record of a re-encryption as read back beside a VM's configuration: any
// text either gives a record whose every step names what a commit may touch, or is
// refused; nothing is run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dictionary.h"
#include "msg.h"
#include "vmEncryptorInt.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool quiet = [] {
      MsgCallback cb = {};
      cb.post = [](int, const char *, const char *) {};
      Msg_SetCallback(&cb);
      return true;
   }();
   (void)quiet;
   std::string text((const char *)data, size);
   Dictionary *d = Dictionary_Create();
   if (Dictionary_LoadFromBuffer(d, text.c_str(), DICT_LEVEL_FILE, FALSE)) {
      VMEncryptorCommitRecord rec;
      if (VMEncryptorCommitRecordFromDict(d, &rec)) {
         if (rec.target < 0 || rec.target > 3 || rec.current < 0 || rec.current > 3) {
            abort();
         }
         for (const VMEncryptorCommitStep &s : rec.steps) {
            bool copy = s.kind == VMENCRYPTOR_COMMIT_FILE || s.kind == VMENCRYPTOR_COMMIT_DISK;
            if (copy && (s.path.empty() || (!s.tmp.empty() &&
                                            s.tmp.compare(0, s.path.size(), s.path) != 0))) {
               abort();
            }
            if (s.kind == VMENCRYPTOR_COMMIT_SNAPCONFIG && s.uid == 0) {
               abort();
            }
         }
      }
   }
   Dictionary_Free(d);
   return 0;
}
