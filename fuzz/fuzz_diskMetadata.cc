// Disk metadata read from files a user may be handed: sealed descriptors (packages and
// their key safe), data-key payloads, generation files and change-tracking files. Any
// bytes must be read or refused cleanly.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ctk.h"
#include "descriptorEncrypted.h"
#include "diskCrypt.h"
#include "genFile.h"
#include "keySafe.h"

static std::string
Scratch(const char *tag)
{
   return std::string("/tmp/fuzz_diskMetadata.") + std::to_string(getpid()) + "." + tag;
}

static void
WriteAll(const std::string &path, const uint8_t *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f != nullptr) {
      fwrite(data, 1, size, f);
      fclose(f);
   }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   uint8 header[24];
   KeySafe *safe = nullptr;
   uint8 *sealed = nullptr;
   size_t sealedLength = 0;
   if (DescriptorReadEncDescFromBuf(data, size, header, &safe, &sealed, &sealedLength) == 0) {
      KeySafe_Destroy(safe);
      free(sealed);
   }
   (void)DescriptorIsEncryptedBuffer(data, size);

   DiskLibEncryptionList *list = DiskLibAllocEncryptionList();
   (void)DiskLibImportEncryptionKeys(list, reinterpret_cast<const char *>(data), size);
   DiskLibFreeEncryptionList(list);

   /* The same bytes as the start of a generation file and of a tracking file. */
   std::string gen = Scratch("gen");
   WriteAll(gen, data, size);
   GenFile *gf = nullptr;
   if (GenFile_Open(gen.c_str(), &gf) == 0) {
      DiskLinkGenChunkList *all = nullptr;
      (void)GenFile_GetChunks(gf, &all);
      GenFile_FreeChunks(all);
      GenFile_Close(gf);
   }
   unlink(gen.c_str());

   std::string ctk = Scratch("ctk");
   WriteAll(ctk, data, size);
   ChangeTracker *ct = nullptr;
   if (ChangeTracker_Open(ctk.c_str(), TRUE, 4096, FALSE, &ct) == 0 && ct != nullptr) {
      char uuid[CTK_UUID_TEXT];
      uint32 epoch;
      if (ChangeTracker_GetChangeId(ct, uuid, &epoch) == 0) {
         ChangeTrackerEpoch *r = nullptr;
         if (ChangeTracker_ChangesBetween(ct, uuid, 0, epoch, &r) == 0) {
            ChangeTrackerArea *areas = nullptr;
            uint32 n;
            uint64 covered;
            (void)ChangeTracker_QueryAreas(r, 0, 16, &areas, &n, &covered);
            free(areas);
            ChangeTracker_FreeEpoch(r);
         }
      }
      ChangeTracker_Close(ct);
   }
   unlink(ctk.c_str());
   unlink((ctk + "-tmp").c_str());
   return 0;
}
