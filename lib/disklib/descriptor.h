/*
 * Descriptors: the parsed form of a link's text descriptor (its extents, content IDs,
 * create type, parent hint, keys, encoding, generation and change-tracking paths and disk
 * database), and the opener that turns any path a disk may have (text descriptor,
 * embedded descriptor, legacy plain or device descriptor, self-describing images) into a
 * Descriptor plus its open extents.
 *
 * DescriptorOpen makes the Descriptor and DescriptorFree releases it; the link that
 * opened it changes its fields in memory, marks it dirty and calls DescriptorWrite.
 * Strings in it are UTF-8 and owned by it.
 */
#ifndef DISKLIB_DESCRIPTOR_H
#define DISKLIB_DESCRIPTOR_H

#include <stdio.h>

#include "ddb.h"
#include "extent.h"
#include "fileIO.h"
#include "growBuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafe;
struct KeySafeUserRing;
struct DiskLibEncryptionList;
struct DiskLibSectorCipher;

/* What the descriptor's file is. */
enum {
   DESCRIPTOR_TEXT = 0,            /* stand-alone or embedded text */
   DESCRIPTOR_LEGACY = 1,          /* legacy plain or device descriptor */
   DESCRIPTOR_BIGCOW = 2,          /* legacy sparse split disk */
   DESCRIPTOR_GRELT_LEGACY = 3,
   DESCRIPTOR_GRELT_LEGACY_SPARSE = 4,
   DESCRIPTOR_GRELT_LEGACY_RDM = 5,
   DESCRIPTOR_NOT_A_DISK = 6,
   DESCRIPTOR_ENCRYPTED = 7,       /* sealed descriptor */
   DESCRIPTOR_VPC_SPARSE = 8,
   DESCRIPTOR_VPC_FLAT = 9,
   DESCRIPTOR_NBD = 10,
   DESCRIPTOR_BLKLST = 11,
   DESCRIPTOR_PARALLELS2_SPARSE = 12,
   DESCRIPTOR_PARALLELS2_FLAT = 13,
   DESCRIPTOR_PARALLELS3 = 14,
};

#define DESCRIPTOR_MAX_LINE 8192
#define DESCRIPTOR_MAX_VERSION 3

typedef struct DescriptorExtentEntry {
   uint32 type;
   uint32 access;
   SectorType length;
   char *text;                     /* after the type keyword; NULL when none */
} DescriptorExtentEntry;

typedef struct Descriptor {
   char *fileName;
   int32 encoding;                 /* STRING_ENCODING_UNKNOWN until known */
   Bool encodingGiven;
   uint8 *bytes;                   /* descriptor region fetched into memory, or NULL */
   size_t bytesLen;
   char *displayPath;
   uint64 embeddedOffset;          /* bytes */
   uint64 embeddedSize;            /* bytes */
   uint32 kind;
   FileIODescriptor lock;
   Bool dirty;
   int32 version;
   uint32 cid;
   uint32 parentCID;
   uint32 keyID;
   struct KeySafe *keySafe;
   struct KeySafe *sealingKeySafe;
   /*
    * The encryptionKeys value as read. Until key safes can be opened here it is kept
    * verbatim so that a rewrite of the descriptor loses no key.
    */
   char *encryptionKeysText;
   char *parentFileNameHint;
   DiskLibCreateType createType;
   char *genFilePath;
   char *changeTrackPath;
   DDB *ddb;
   uint32 numExtents;
   DescriptorExtentEntry *extents;
} Descriptor;

/* Line source of the parser: 0 error, 1 end, 2 a line in *line (the caller frees it). */
typedef int (*DescriptorLineSource)(void *state, char **line);

typedef struct DescriptorFileLineState {
   FILE *stream;
   const Descriptor *desc;
} DescriptorFileLineState;

typedef struct DescriptorBufferLineState {
   const char *cursor;
   const char *end;
} DescriptorBufferLineState;

Descriptor *DescriptorNew(const char *path);
DiskLibError DescriptorOpen(const char *path, Descriptor **out, uint32 flags,
                            struct KeySafeUserRing *ring, struct DiskLibEncryptionList **list,
                            DiskLinkExtentEntry **firstEntry,
                            struct DiskLibSectorCipher **cipher);
DiskLibError DescriptorParse(DescriptorLineSource source, void *state, Descriptor *desc,
                             uint32 flags, struct KeySafeUserRing *ring,
                             struct DiskLibEncryptionList **list,
                             DiskLinkExtentEntry **firstEntry,
                             struct DiskLibSectorCipher **cipher);
DiskLibError DescriptorParseBuffer(const void *bytes, size_t length, Descriptor *desc,
                                   uint32 flags, struct KeySafeUserRing *ring,
                                   struct DiskLibEncryptionList **list,
                                   DiskLinkExtentEntry **firstEntry,
                                   struct DiskLibSectorCipher **cipher);
/* Reads the text only: no encoding settling beyond the lines, no extents opened. */
DiskLibError DescriptorParseText(DescriptorLineSource source, void *state, Descriptor *desc);
int DescriptorReadFileLine(void *state, char **line);
int DescriptorReadBufferLine(void *state, char **line);
Bool DescriptorSplitKeyValue(char *line, char **key, char **value);
DiskLibError DescriptorReadHandleEncoding(Descriptor *desc);
DiskLibError DescriptorEncodeString(char **str, int32 encoding, Bool *upgrade);
DiskLibError DescriptorOpenExtents(Descriptor *desc, uint32 flags,
                                   struct DiskLibSectorCipher *cipher,
                                   DiskLinkExtentEntry **firstEntry);
DiskLibError DescriptorLock(Descriptor *desc, uint32 flags);
DiskLibError DescriptorCompose(Descriptor *desc, GrowBuf *out);
DiskLibError DescriptorWrite(Descriptor *desc, DiskLinkExtentEntry *firstEntry);
DiskLibError DescriptorWriteText(const char *path, uint64 embeddedOffset,
                                 uint64 embeddedSize, const char *text, size_t length);
DiskLibError DescriptorClone(const Descriptor *desc, Descriptor **out);
void DescriptorFree(Descriptor *desc);
char *DescriptorComposeRemotePath(const char *url, const char *fileName);
FILE *DescriptorFopen(const char *path);

/* Legacy forms. */
enum { DESCRIPTOR_LEGACY_PLAIN = 1, DESCRIPTOR_LEGACY_DEVICE = 2 };
Bool DescriptorIsLegacy(FILE *stream, int *form);
Bool DescriptorParseLegacyLine(const char *line, Bool wantFileName, char **perm,
                               char **fileName, int64 *first, int64 *second);
DiskLibError DescriptorOpenLegacy(Descriptor *desc, uint32 flags,
                                  DiskLinkExtentEntry **firstEntry);
DiskLibError DescriptorWriteParams(Descriptor *desc, DiskLinkExtentEntry *firstEntry);
/* Rewrites the version lines of a legacy descriptor. */
DiskLibError DescriptorWriteLegacy(Descriptor *desc);

/* Appends an extent entry (the text is copied; NULL for none). */
void DescriptorAddExtent(Descriptor *desc, uint32 type, uint32 access, SectorType length,
                         const char *text);

/*
 * Fills the link area of an opened extent and appends it to the list *head .. *tail
 * (both NULL for an empty list; tail NULL to start a list of one); returns the entry.
 */
DiskLinkExtentEntry *DescriptorLinkEntry(DiskExtent *extent, uint32 access, SectorType length,
                                         DiskLinkExtentEntry **head,
                                         DiskLinkExtentEntry **tail);
/* Closes every extent of a list made by DescriptorLinkEntry. */
void DescriptorCloseEntries(DiskLinkExtentEntry *head);

#ifdef __cplusplus
}
#endif

#endif /* DISKLIB_DESCRIPTOR_H */
