/*
 * Creating links file by file before anything opens them: the checks on a caller-built
 * extent list, the space a creation needs, the extent files, the first descriptor text,
 * and the growing of an open link by more extents.
 */
#include "linkCreate.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "cryptoSecret.h"
#include "descriptor.h"
#include "diskCrypt.h"
#include "diskLibPending.h"
#include "genFile.h"
#include "keySafe.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "safeAlloc.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"
#include "vm_assert.h"

namespace {

/* The create-the-file flag sits at the same place for flat and the cluster kinds. */
bool
CreatesFile(const DiskLibExtentCreateParam *p)
{
   return p->type == EXTENT_FLAT ? p->u.flat.create : p->u.grelt.create;
}

/*
 * Whether the creation makes this extent's file: zero extents have none, raw cluster
 * extents name a device, and flat-like kinds may point at a file that already exists.
 */
bool
MakesFile(const DiskLibExtentCreateParam *p)
{
   switch (p->type) {
   case EXTENT_ZERO:
   case EXTENT_GRELT_RAW:
      return false;
   case EXTENT_FLAT:
   case EXTENT_GRELT:
   case EXTENT_GRELT_LEGACY:
   case EXTENT_GRELT_SPARSE:
   case EXTENT_GRELT_RDM:
   case EXTENT_GRELT_FLATDELTA:
   case EXTENT_GRELT_LEGACY_SPARSE:
   case EXTENT_GRELT_LEGACY_RDM:
      return CreatesFile(p);
   default:
      // Types without a create flag, such as sparse ones, always count as files the creation
      // makes.
      return true;
   }
}

DiskLibError
ExistsError(const char *name)
{
   Log("DISKLIB-LINK  : File '%s' already exists.\n", name);
   return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
}

// Unlinks the files of the first count extents and carries on after a failed unlink, so that one
// stuck file does not keep the others. It deletes by name alone: callers must have checked that
// these files did not exist before the creation.
void
RemoveCreated(const DiskLinkCreateParams *params, uint32 count)
{
   for (uint32 i = 0; i < count; i++) {
      const DiskLibExtentCreateParam *p = &params->extents[i];
      if (MakesFile(p) && File_Unlink(p->backingFile) != 0) {
         Log("Failed to unlink '%s': (%d)\n", p->backingFile, errno);
      }
   }
}

// The directory part of path, or "." when there is none: "disk.vmdk" gives ".". The result is
// joined with a slash or passed to describeCreate, so it must not be empty.
std::string
DirOf(const char *path)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   std::string d = dir != NULL && dir[0] != '\0' ? dir : ".";
   free(dir);
   return d;
}

int32
SystemEncoding()
{
   static int32 cached = -2;
   if (cached == -2) {
      cached = Unicode_GetCurrentEncoding();
   }
   return cached;
}

const char *
AccessWord(uint32 access)
{
   switch (access) {
   case EXTENT_ACCESS_RDONLY: return "RDONLY";
   case EXTENT_ACCESS_RW: return "RW";
   case EXTENT_ACCESS_NOACCESS: return "NOACCESS";
   default: return "XXX";
   }
}

/* Converts every string for the descriptor; *upgrade set when one needs UTF-8. */
DiskLibError
EncodeAll(std::vector<std::string> &items, const std::vector<const char *> &what,
          int32 encoding, Bool *upgrade)
{
   // The vector what runs parallel to items: what[i] is the format string logged when items[i]
   // cannot be converted, and must take the string and the encoding name, in that order. On
   // failure the items before i are already converted, so a caller that needs the originals has to
   // pass a copy.
   for (size_t i = 0; i < items.size(); i++) {
      char *s = Util_SafeStrdup(items[i].c_str());
      DiskLibError err = DescriptorEncodeString(&s, encoding, upgrade);
      if (DiskLib_IsFailure(err)) {
         Log(what[i], items[i].c_str(), Unicode_EncodingEnumToName(encoding));
         free(s);
         return err;
      }
      items[i] = s;
      free(s);
   }
   return DISKLIBERR_SUCCESS;
}

/* The data key of a new encrypted link, and its key list sealed for the caller's ring. */
struct LinkKeys {
   // Holds a reference that the destructor drops; it stays null when only keyID and sealed are
   // filled in to write a descriptor.
   DiskLibSectorCipher *key = nullptr;
   uint32 keyID = 0;
   std::string sealed;                  /* the encryptionKeys value */

   ~LinkKeys()
   {
      DiskLibSectorCipher_Release(key);
      if (!sealed.empty()) {
         Util_Zero(&sealed[0], sealed.size());
      }
   }
};

// Picks a cipher (the caller's, else the configured one, else AES-128), generates the data key,
// gives it an unused ID and seals the whole list under the user's ring. When the caller passes a
// key list, the new key is added to it and stays there; otherwise a temporary list is built and
// freed again.
DiskLibError
MakeLinkKeys(DiskLibEncryptionParams *enc, LinkKeys *out)
{
   const CryptoCipher *cipher = enc->cipher;
   if (cipher == NULL) {
      CryptoError cerr = CryptoCipher_FromString(
         diskLibMiscOptions.dataCipher != NULL ? diskLibMiscOptions.dataCipher : "AES-128",
         &cipher);
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
      }
   }
   CryptoError cerr = DiskLibSectorCipher_Generate(cipher, &out->key);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("DISKLIB-LINK  : Could not make a data key: %d\n", (int)cerr);
      return DiskLib_MakeError(DISKLIBERR_CRYPTO, cerr);
   }
   bool ownList = enc->encryptionList == NULL;
   DiskLibEncryptionList *list = ownList ? DiskLibAllocEncryptionList() : enc->encryptionList;
   /* A key ID that no key of the chain uses yet; 0 stands for "no key" in descriptors. */
   for (;;) {
      uint8 raw[4];
      if (Crypto_RandomBytes(raw, sizeof raw) != CRYPTO_ERROR_SUCCESS) {
         if (ownList) {
            DiskLibFreeEncryptionList(list);
         }
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, CRYPTO_ERROR_OPERATION_FAILED);
      }
      // Assembled low byte first whatever the host order: bytes 01 02 03 04 give 0x04030201.
      out->keyID = (uint32)raw[0] | (uint32)raw[1] << 8 | (uint32)raw[2] << 16 |
                   (uint32)raw[3] << 24;
      DiskLibSectorCipher *same = DiskLibFindEncryptionKey(list, out->keyID);
      // The lookup hands out a reference, so it is dropped at once; afterwards the pointer is only
      // compared with NULL.
      DiskLibSectorCipher_Release(same);
      if (out->keyID != 0 && same == NULL) {
         break;
      }
   }
   DiskLibAddEncryptionKey(list, out->keyID, out->key);
   char *text = NULL;
   size_t length = 0;
   DiskLibError err = DiskLibSealEncryptionKeys(enc->userRing, list, &text, &length);
   if (ownList) {
      DiskLibFreeEncryptionList(list);
   }
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // Copied into the string before Crypto_Free, which is given the length, releases the original.
   // LinkKeys then wipes this copy in its destructor.
   out->sealed = text;
   Crypto_Free(text, length);
   return DISKLIBERR_SUCCESS;
}

DiskLibError WriteDescriptor(const DiskLinkCreateParams *params, const LinkKeys *keys,
                             const char *genFileName, const char *changeTrackPath);

} // namespace

extern "C" {

// Inserts "-gen" before the extension: "/vm/disk.vmdk" gives "/vm/disk-gen.vmdk". A dot before the
// last slash belongs to a directory, so "/vm.d/disk" gives "/vm.d/disk-gen". The caller frees the
// result.
char *
DiskLinkGenFileName(const char *fileName)
{
   std::string name = fileName;
   size_t slash = name.rfind('/');
   size_t dot = name.rfind('.');
   std::string base = name, ext;
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      base = name.substr(0, dot);
      ext = name.substr(dot);
   }
   return Util_SafeStrdup((base + "-gen" + ext).c_str());
}

// Checks the list extent by extent and stops at the first bad one; nothing is created. Beyond the
// per-extent checks it enforces two rules over the whole list: without a descriptor file the first
// extent must be able to stand for one, and legacy and current extents must not be mixed.
DiskLibError
DiskLinkValidateCustomExtents(void *createParams)
{
   const DiskLinkCreateParams *params = (const DiskLinkCreateParams *)createParams;
   if (params->numExtents == 0) {
      Log("DISKLIB-LINK  : Invalid # of custom extents\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   if (params->extents == NULL) {
      Log("DISKLIB-LINK  : Invalid custom extent descriptor list\n");
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }
   bool sawLegacy = false, sawCurrent = false;
   for (uint32 i = 0; i < params->numExtents; i++) {
      const DiskLibExtentCreateParam *p = &params->extents[i];
      if (p->backingFile == NULL) {
         Log("DISKLIB-LINK  : Invalid backing file for extent %d\n", i);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      if (p->perm < EXTENT_ACCESS_RDONLY || p->perm > EXTENT_ACCESS_NOACCESS) {
         Log("DISKLIB-LINK  : Invalid permission for extent %d (%d)\n", i, p->perm);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      if (p->length == 0) {
         Log("DISKLIB-LINK  : Invalid length for extent %d\n", i);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      if (p->type > EXTENT_PARALLELS_SPARSE) {
         Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n", p->type, 0);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(p->type);
      if (ops->validateCreate != NULL) {
         DiskLibError err = ops->validateCreate(p);
         if (DiskLib_IsFailure(err)) {
            return err;
         }
      }

      // Only sparse extents carry a legacy kind; for others it counts as 0 and u.sparse is not
      // read, since u holds another type's parameters.
      bool sparse = p->type == EXTENT_SPARSE;
      uint32 kind = sparse ? p->u.sparse.sparseLegacyType : 0;
      bool legacy;
      // With no descriptor file, extent 0 decides. A legacy cluster extent passes as current; any
      // other non-sparse type is refused. A sparse one with embeddedDescSize 0 or 1 must be of
      // kind 2 and counts as legacy; with a larger size, such as 20, it is legacy unless its kind
      // is 1.
      if (i == 0 && params->descriptorFileName == NULL) {
         if (p->type == EXTENT_GRELT_LEGACY) {
            legacy = false;
         } else if (!sparse) {
            Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n", p->type,
                kind);
            return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         } else if (p->u.sparse.embeddedDescSize <= 1) {
            if (kind != 2) {
               Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n",
                   p->type, kind);
               return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
            }
            legacy = true;
         } else {
            legacy = kind != 1;
         }
      } else if (sparse) {
         if (p->u.sparse.embeddedDescSize != 0) {
            Log("DISKLIB-LINK  : Invalid/ambiguous descriptor specified (%d)\n", 0);
            return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
         }
         legacy = kind != 1;
      } else {
         legacy = false;
      }
      // At most one of the two flags is ever set. With a descriptor file, a kind 2 sparse extent
      // followed by a flat one fails the second test; a flat one followed by that sparse extent
      // fails the first.
      if (legacy && sawCurrent) {
         Log("DISKLIB-LINK  : Inconsistent legacy usage\n");
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      if (!legacy && sawLegacy) {
         Log("DISKLIB-LINK  : Inconsistent legacy usage (%d, %d)\n", p->type, kind);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
      }
      sawLegacy = sawLegacy || legacy;
      sawCurrent = sawCurrent || !legacy;
   }
   return DISKLIBERR_SUCCESS;
}

// Adds needs to the list and clears *fits if some extent does not fit. It goes on after a misfit,
// so the list covers all extents that report a need; only an error stops it.
DiskLibError
DiskLinkSpaceForCreate(void *createParams, DiskLibSpaceList **list, Bool *fits)
{
   const DiskLinkCreateParams *params = (const DiskLinkCreateParams *)createParams;
   *fits = TRUE;
   if (params->descriptorFileName != NULL) {
      DiskLibAddSpaceNeed(list, params->descriptorFileName, 1);
   }
   for (uint32 i = 0; i < params->numExtents; i++) {
      const DiskLibExtentCreateParam *p = &params->extents[i];
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(p->type);
      if (ops->spaceForCreate == NULL) {
         continue;
      }
      Bool fit = TRUE;
      DiskLibError err = ops->spaceForCreate(p, list, &fit);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      if (!fit) {
         *fits = FALSE;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkWriteDescriptor(const DiskLinkCreateParams *params, DiskLibSectorCipher *keyRecord,
                        const char *genFileName, const char *changeTrackPath)
{
   if (keyRecord != NULL) {
      /* Only a new link's own sealed key list can go into a first descriptor. */
      const DiskLibExtentCreateParam *first = &params->extents[0];
      Log("DISKLIB-LINK  : \"%s\" : encrypted descriptors cannot be written.\n",
          params->descriptorFileName != NULL ? params->descriptorFileName
                                             : first->backingFile);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
   }
   return WriteDescriptor(params, NULL, genFileName, changeTrackPath);
}

} // extern "C"

namespace {

// Builds the descriptor text in memory, converts it to one encoding, and writes it with a single
// call to its own file or into the first sparse extent. Where there is no place for a descriptor
// it returns success without writing. params must hold at least one extent, as the first is read
// straight away.
DiskLibError
WriteDescriptor(const DiskLinkCreateParams *params, const LinkKeys *keys,
                const char *genFileName, const char *changeTrackPath)
{
   const DiskLibExtentCreateParam *first = &params->extents[0];
   const char *logName = params->descriptorFileName != NULL ? params->descriptorFileName
                                                             : first->backingFile;
   if (first->type == EXTENT_GRELT_LEGACY || first->type == EXTENT_GRELT_LEGACY_SPARSE ||
       first->type == EXTENT_GRELT_LEGACY_RDM) {
      Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", logName);
      return DISKLIBERR_SUCCESS;
   }

   const char *path;
   uint64 offset = 0;
   uint64 room = 0;                     /* bytes; 0 = a file of its own */
   int action;
   if (params->descriptorFileName != NULL) {
      path = params->descriptorFileName;
      action = FILEIO_OPEN_CREATE_SAFE;
   } else {
      if (first->type != EXTENT_SPARSE || first->u.sparse.embeddedDescSize == 0) {
         Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", logName);
         return DISKLIBERR_SUCCESS;
      }
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(first->type);
      path = first->backingFile;
      offset = ops->embeddedDescSector != NULL ? ops->embeddedDescSector(first) * 512 : 0;
      // Sizes and positions are in 512-byte sectors: an embeddedDescSize of 20 leaves 10240 bytes
      // for the text. The extent file was made earlier, so it is opened as it is and not created.
      room = first->u.sparse.embeddedDescSize * 512;
      action = FILEIO_OPEN;
   }

   int32 encoding = params->encoding;
   if (!Unicode_IsEncodingValid(encoding)) {
      encoding = SystemEncoding();
      if (!Unicode_IsEncodingValid(encoding)) {
         Log("DISKLIB-LINK  : %s : Invalid system encoding %d", "DiskLinkWriteDescriptor",
             encoding);
         return DISKLIB_MAKE_ERROR(DISKLIBERR_ENCODING);
      }
   }

   std::string dir = DirOf(path);
   std::vector<std::string> items;
   std::vector<const char *> what;
   // Order matters: generation path, change-track path, then extent lines. The index k below
   // consumes the converted strings in the same order.
   if (genFileName != NULL) {
      items.push_back(genFileName);
      what.push_back("DISKLIB-LINK  : Invalid genfile path '%s' for encoding %s.\n");
   }
   if (changeTrackPath != NULL) {
      items.push_back(changeTrackPath);
      what.push_back("DISKLIB-LINK  : Invalid change track path '%s' for encoding %s.\n");
   }
   for (uint32 i = 0; i < params->numExtents; i++) {
      const DiskLibExtentCreateParam *p = &params->extents[i];
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(p->type);
      char *text = NULL;
      if (ops->describeCreate == NULL) {
         return DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      }
      DiskLibError err = ops->describeCreate(p, dir.c_str(), &text);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
      char head[64];
      snprintf(head, sizeof head, "%s %llu ", AccessWord(p->perm),
               (unsigned long long)p->length);
      items.push_back(std::string(head) + text);
      free(text);
      what.push_back("DISKLIB-LINK  : Invalid extent line '%s' for encoding %s.\n");
   }
   std::vector<std::string> encoded = items;
   Bool upgrade = FALSE;
   DiskLibError err = EncodeAll(encoded, what, encoding, &upgrade);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   // One string that needs UTF-8 moves the whole descriptor to UTF-8. The second pass starts again
   // from the untouched items, because encoded already holds strings converted for the first
   // encoding.
   if (upgrade) {
      Log("DISKLIB-LINK  : Upgrading disk encoding to utf-8.\n");
      encoding = STRING_ENCODING_UTF8;
      encoded = items;
      err = EncodeAll(encoded, what, encoding, &upgrade);
      if (DiskLib_IsFailure(err)) {
         return err;
      }
   }

   const char *encName = Unicode_EncodingEnumToName(encoding);
   int version = changeTrackPath != NULL ? 3 : 1;
   std::string text = "# Disk Descriptor file\nversion=" + std::to_string(version) + "\n";
   // The encoding is stated once: here if encodingRecorded is set, otherwise as ddb.encoding at
   // the end. encName is taken after a possible upgrade, so it matches the converted strings.
   if (params->encodingRecorded) {
      text += std::string("encoding=\"") + encName + "\"\n";
   }
   if (keys != NULL) {
      char idLine[32];
      snprintf(idLine, sizeof idLine, "keyID=%08x\n", keys->keyID);
      text += idLine;
      text += "encryptionKeys=\"" + keys->sealed + "\"\n";
   }
   if (params->createType != CREATETYPE_NONE) {
      char *typeName = DiskLib_CreateTypeToString(params->createType);
      if (typeName != NULL) {
         text += std::string("createType=\"") + typeName + "\"\n";
      }
      free(typeName);
   }
   text += "# Extent description\n";
   size_t k = 0;
   std::string genLine, ctkLine;
   if (genFileName != NULL) {
      genLine = "\n#Generation File\ngenFilePath=\"" + encoded[k++] + "\"\n";
   }
   if (changeTrackPath != NULL) {
      ctkLine = "\n# Change Tracking File\nchangeTrackPath=\"" + encoded[k++] + "\"\n";
   }
   // Extent lines are joined with nothing in between, so each describeCreate text has to end its
   // own line. The generation and change-track lines were built first but follow the extents.
   for (; k < encoded.size(); k++) {
      text += encoded[k];
   }
   text += genLine + ctkLine + "\n# The Disk Data Base \n#DDB\n\n";
   if (!params->encodingRecorded) {
      text += std::string("ddb.encoding = \"") + encName + "\"\n";
   }
   // A text larger than the reserved sectors would run into whatever follows them in the extent
   // file. A file of its own has room 0 and no limit.
   if (room != 0 && text.size() > room) {
      Log("DISKLIB-LINK  : \"%s\" : descriptor of %zu bytes does not fit in %llu.\n", logName,
          text.size(), (unsigned long long)room);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_INVAL);
   }

   uint32 access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
   if (diskLibMiscOptions.fileLocking) {
      access |= FILEIO_OPEN_LOCK | FILEIO_OPEN_FS_LOCK_SHARED;
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fr = FileIO_Open(&fd, path, access, (FileIOOpenAction)action);
   if (!FILEIO_IsSuccess(fr)) {
      Log("DISKLIB-LINK  : Failed to open '%s': %s\n", path, FileIO_MsgError(fr));
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fr);
   }
   fr = FileIO_Pwrite(&fd, text.data(), text.size(), offset);
   FileIO_Close(&fd);
   // The text carries the sealed key list, so it is wiped whether or not the write worked.
   if (keys != NULL) {
      Util_Zero(&text[0], text.size());
   }
   if (!FILEIO_IsSuccess(fr)) {
      Log("DISKLIB-LINK  : Failed to write descriptor '%s': %s\n", path, FileIO_MsgError(fr));
      File_Unlink(path);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fr);
   }
   Log("DISKLIB-LINK  : \"%s\" : creation successful.\n", logName);
   return DISKLIBERR_SUCCESS;
}

} // namespace

extern "C" {

// Makes the extent files, then the generation file if one is wanted, and writes the descriptor
// last. On failure the files made so far are removed again. The list must hold at least one extent
// with a type in range, since neither is checked here.
DiskLibError
DiskLinkCreate(void *createParams, DiskLibProgressFunc pf, void *pd)
{
   const DiskLinkCreateParams *params = (const DiskLinkCreateParams *)createParams;
   // All names to be made are tested before anything is created: the cleanup deletes by name, and
   // a file that was there earlier must not fall to it.
   for (uint32 i = 0; i < params->numExtents; i++) {
      const DiskLibExtentCreateParam *p = &params->extents[i];
      if (MakesFile(p) && File_Exists(p->backingFile)) {
         return ExistsError(p->backingFile);
      }
   }
   if (params->descriptorFileName != NULL && File_Exists(params->descriptorFileName)) {
      return ExistsError(params->descriptorFileName);
   }
   LinkKeys keys;
   bool encrypted = params->encParams != NULL && params->encParams->mode != 0;
   if (encrypted) {
      // Done before the first file, so a key failure leaves nothing to remove.
      DiskLibError kerr = MakeLinkKeys(params->encParams, &keys);
      if (DiskLib_IsFailure(kerr)) {
         return kerr;
      }
   }

   SectorType total = 0;
   for (uint32 i = 0; i < params->numExtents; i++) {
      total += params->extents[i].length;
   }
   DiskLibProgress *progress = pf != NULL ? DiskLibProgressNew(pf, pd, total) : NULL;

   DiskLibError err = DISKLIBERR_SUCCESS;
   uint32 made = 0;
   SectorType firstSector = 0;
   for (; made < params->numExtents; made++) {
      const DiskLibExtentCreateParam *p = &params->extents[made];
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(p->type);
      err = ops->create != NULL ? ops->create(p, keys.key, firstSector, progress)
                                : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsSuccess(err) && progress != NULL && progress->cancelled) {
         // A cancelled extent is complete, so it counts as made: cancelling after extent 1 gives
         // made 2 and removes 0 and 1. If the create of extent 1 fails, made stays 1 and only 0 is
         // removed.
         made++;
         err = DISKLIB_MAKE_ERROR(DISKLIBERR_CANCELLED);
      }
      if (DiskLib_IsFailure(err)) {
         break;
      }
      // Each create gets the extent's first sector within the disk: lengths 100 and 200 start at 0
      // and 100.
      firstSector += p->length;
   }
   free(progress);
   if (DiskLib_IsFailure(err)) {
      /* The failed extent's own create removes what it began; remove the earlier ones. */
      RemoveCreated(params, made);
      return err;
   }

   char *genName = NULL;
   char *genBase = NULL;
   if (params->genLink) {
      genName = DiskLinkGenFileName(params->descriptorFileName != NULL
                                       ? params->descriptorFileName
                                       : params->extents[0].backingFile);
      err = GenFile_Create(genName);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LINK  : Cannot create generation file '%s': %s.\n", genName,
             DiskLib_Err2String(err));
         free(genName);
         // With genName null, the cleanup below leaves that path alone.
         genName = NULL;
      } else {
         /* The descriptor names it from its own directory, so the disk can move. */
         File_GetPathName(genName, NULL, &genBase);
      }
   }
   if (DiskLib_IsSuccess(err)) {
      err = WriteDescriptor(params, encrypted ? &keys : NULL, genBase, NULL);
   }
   if (DiskLib_IsFailure(err)) {
      RemoveCreated(params, params->numExtents);
      if (genName != NULL) {
         File_UnlinkIfExists(genName);
      }
   }
   free(genName);
   free(genBase);
   return err;
}

// Creates the new extent files, then writes a descriptor naming old and new extents (with replace,
// only the first of descs) and moves it over the old one. The link object is not updated: its
// descriptor in memory still lists the old extents.
DiskLibError
DiskLinkAddExtents(DiskLink *link, void *descs, uint32 count, DiskLibCreateType type,
                   Bool replace, DiskLibProgressFunc pf, void *pd)
{
   DiskLibExtentCreateParam *adds = (DiskLibExtentCreateParam *)descs;
   DiskLinkInfo *info = NULL;
   DiskLibError err = link->ops->getInfo(link, &info);
   if (DiskLib_IsFailure(err)) {
      return err;
   }
   const Descriptor *d = link->descriptor;
   if ((d->encryptionKeysText != NULL || d->keySafe != NULL) && link->keyRecord == NULL) {
      /* New extents of an encrypted link need its data key, and its keys must survive. */
      link->ops->freeInfo(info);
      return DISKLIB_MAKE_ERROR(DISKLIBERR_NEEDKEY);
   }
   std::vector<DiskLibExtentCreateParam> all;
   std::vector<std::string> names;
   SectorType end = 0;
   if (replace) {
      all.push_back(adds[0]);
      count = 1;
   } else {
      names.reserve(d->numExtents);
      for (uint32 i = 0; i < d->numExtents; i++) {
         char *base = NULL;
         File_GetPathName(info->extentInfo[i]->fileName, NULL, &base);
         names.push_back(base != NULL ? base : "");
         free(base);
      }
      // A second loop, because backingFile points into names: the pointers are taken only once the
      // vector is complete and its strings no longer move. names must live until the full paths
      // take over below.
      for (uint32 i = 0; i < d->numExtents; i++) {
         DiskLibExtentCreateParam p;
         // Only file, access, length and type are known here; the type-specific parameters stay
         // zero, so an existing sparse extent counts as having no embedded descriptor.
         memset(&p, 0, sizeof p);
         p.backingFile = const_cast<char *>(names[i].c_str());
         p.perm = d->extents[i].access;
         p.length = d->extents[i].length;
         p.type = d->extents[i].type;
         // After this loop end is the current disk size, and so the first sector of the first new
         // extent. In a replace it stays 0.
         end += p.length;
         all.push_back(p);
      }
      for (uint32 i = 0; i < count; i++) {
         all.push_back(adds[i]);
      }
   }
   SectorType total = 0;
   if (replace) {
      // Progress covers growth only: going from 1000 to 1500 sectors gives 500. A new length that
      // is not larger gives 0.
      total = adds[0].length > d->extents[0].length ? adds[0].length - d->extents[0].length : 0;
   } else {
      for (uint32 i = 0; i < count; i++) {
         total += adds[i].length;
      }
      // All names are tested before the first create, so the cleanup below cannot delete a file
      // that was there before. A replace makes no such test and, matching that, unlinks nothing
      // when its create fails.
      for (uint32 i = 0; i < count; i++) {
         if (File_Exists(adds[i].backingFile)) {
            Log("DISKLIB-LINK  : '%s' already exists. Aborting the process.\n",
                adds[i].backingFile);
            link->ops->freeInfo(info);
            return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_OPEN_ERROR_EXIST);
         }
      }
   }
   DiskLibProgress *progress = pf != NULL ? DiskLibProgressNew(pf, pd, total) : NULL;
   uint32 made = 0;
   for (; made < count; made++) {
      const DiskLibExtentCreateParam *p = &adds[made];
      const DiskExtentInterface *ops = DiskExtent_InterfaceForType(p->type);
      err = ops->create != NULL ? ops->create(p, link->keyRecord, end, progress)
                                : DISKLIB_MAKE_ERROR(DISKLIBERR_NOTSUPPORTED);
      if (DiskLib_IsFailure(err)) {
         Log("DISKLIB-LINK  : Failed to create '%s'\n.", p->backingFile);
         break;
      }
      end += p->length;
   }
   free(progress);
   if (DiskLib_IsFailure(err) && !replace) {
      for (uint32 i = 0; i < made; i++) {
         if (File_Unlink(adds[i].backingFile) != 0) {
            Log("Failed to unlink '%s': (%d)\n", adds[i].backingFile, errno);
         }
      }
   }

   if (DiskLib_IsSuccess(err)) {
      /*
       * The new text goes to a temporary file renamed over the old descriptor, so that a
       * crash at any moment leaves one complete descriptor under the disk's name.
       */
      std::string tmp = std::string(info->descriptorFileName) +
                        (diskLibMiscOptions.tmpSuffix != NULL ? diskLibMiscOptions.tmpSuffix
                                                              : ".tmp");
      DiskLinkCreateParams np;
      memset(&np, 0, sizeof np);
      np.version = 1;
      // Naming a descriptor file sends WriteDescriptor to a separate file, even if the first
      // extent is sparse. np borrows from tmp and all, which must outlive the write.
      np.descriptorFileName = const_cast<char *>(tmp.c_str());
      np.numExtents = (uint32)all.size();
      np.extents = all.data();
      np.encodingRecorded = info->encodingRecorded;
      np.encoding = info->encoding;
      (void)type;
      /*
       * Existing extents are named relative to the descriptor's directory: describe them
       * from there.
       */
      std::string dir = DirOf(info->descriptorFileName);
      std::vector<std::string> full;
      full.reserve(all.size());
      for (auto &p : all) {
         // With the descriptor in /vm, "disk-s002.vmdk" becomes "/vm/disk-s002.vmdk"; a name that
         // starts with a slash stays as it is.
         full.push_back(p.backingFile[0] == '/' ? std::string(p.backingFile)
                                                : dir + "/" + p.backingFile);
      }
      for (size_t i = 0; i < all.size(); i++) {
         all[i].backingFile = const_cast<char *>(full[i].c_str());
      }
      // A leftover temporary file would make the FILEIO_OPEN_CREATE_SAFE open fail.
      File_Unlink(tmp.c_str());
      const Descriptor *ld = link->descriptor;
      // Three outcomes. A link without a data key takes the else branch and gets a plain
      // descriptor. One with a sealed key list, whose descriptor is not of kind
      // DESCRIPTOR_ENCRYPTED, has the list copied over. Any other link with a data key also
      // reaches the else branch, where DiskLinkWriteDescriptor returns NOTSUPPORTED and the old
      // descriptor stays in place.
      if (link->keyRecord != NULL && ld->kind != DESCRIPTOR_ENCRYPTED &&
          ld->encryptionKeysText != NULL) {
         /* The grown link keeps its sealed key list; its data key does not change. */
         LinkKeys keys;
         keys.keyID = ld->keyID;
         keys.sealed = ld->encryptionKeysText;
         err = WriteDescriptor(&np, &keys, ld->genFilePath, info->changeTrackPath);
      } else {
         err = DiskLinkWriteDescriptor(&np, link->keyRecord, ld->genFilePath,
                                       info->changeTrackPath);
      }
      if (DiskLib_IsSuccess(err)) {
         if (!File_Move(tmp.c_str(), info->descriptorFileName)) {
            Log("DISKLIB-LINK  : Failed to replace '%s'\n", info->descriptorFileName);
            err = DiskLibErrorFromErrno(errno);
            File_Unlink(tmp.c_str());
         }
      } else {
         File_Unlink(tmp.c_str());
      }
   }
   // Kept until now because the paths used above, descriptorFileName and changeTrackPath, are read
   // from info.
   link->ops->freeInfo(info);
   return err;
}

} // extern "C"
