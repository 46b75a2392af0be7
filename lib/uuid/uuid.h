/*
 * 128-bit identifiers for VMs, disks and other objects: the host identifier (the
 * firmware's system UUID, or one derived from the host), location UUIDs that tie an
 * object to its path on this host, random UUIDs, and their text forms.
 *
 * The configuration text form is sixteen lower-case hexadecimal bytes separated by
 * blanks, with a "-" after the eighth ("56 4d 12 ... 9a-bc de ..."); the dashed form is
 * the usual 8-4-4-4-12 grouping. Every function that returns a string returns a new heap
 * string that the caller frees.
 */
#ifndef UUID_H
#define UUID_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_SIZE 16
/* Length of the configuration text form, without the NUL. */
#define UUID_TEXT_LEN 47
/* Length of the dashed form, without the NUL. */
#define UUID_DASHED_LEN 36

/*
 * Schemes of the host identifier behind location UUIDs: 0 uses the path as given,
 * 1 to 3 canonicalise it first; 2 and 3 replace an unusable host id by one derived from
 * the machine. Random UUIDs always use scheme 3.
 */
#define UUID_SCHEME_MAX 3

char *UUID_Create(const char *path, int scheme);
char *UUID_CreateRandom(void);
char *UUID_CreateRandomOfKind(uint8 kind);
char *UUID_GetHostUUID(void);
Bool UUID_GenerateRandomHash(uint8 *buffer, size_t size);
Bool UUID_ConvertToBin(uint8 bin[UUID_SIZE], const char *text);
char *UUID_ConvertToText(const uint8 bin[UUID_SIZE]);
char *UUID_ConvertToDashedText(const char *text, char *buffer, size_t size);
char *UUID_HexString(uint32 value);

#ifdef __cplusplus
}
#endif

#endif /* UUID_H */
