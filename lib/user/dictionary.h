/*
 * Dictionaries: a configuration file held in memory as named, typed entries (names
 * compared without case) plus the file's lines in file order, so that a program can read
 * a file, change some values and write it back with every comment, blank line and
 * untouched line as it was.
 *
 * A Dictionary belongs to its creator (Dictionary_Create / Dictionary_Free) and to one
 * thread at a time. Strings returned by the getters (Dict_GetString...) and by the
 * writers are new heap strings that the caller frees; Dictionary_GetAsString returns text
 * that the dictionary owns.
 */
#ifndef DICTIONARY_H
#define DICTIONARY_H

#include "vm_basic_types.h"
#include "unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dictionary Dictionary;

/* Defined by the key-safe modules; a plain dictionary never touches them. */
typedef struct KeyLocator KeyLocator;
typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;

typedef enum DictionaryType {
   DICT_UNTYPED = 0,   /* text as read; typed on the first typed access */
   DICT_STRING = 1,
   DICT_BOOL = 2,
   DICT_LONG = 3,      /* signed 32-bit */
   DICT_DOUBLE = 4,
   DICT_TRISTATE = 5,  /* 0 false, 1 true, -1 default */
   DICT_INT64 = 6,
} DictionaryType;

/* Or-ed into a type: store without marking modified and mark the entry a header entry. */
#define DICT_FLAG_HEADER 0x1000
/* Or-ed into a type: the entry belongs to the clear part of an encrypted dictionary. */
#define DICT_FLAG_CLEAR  0x2000
#define DICT_TYPE_MASK   0x00FF

/* Entry levels that callers use: file entries, and entries holding a lookup's default. */
#define DICT_LEVEL_FILE    0
#define DICT_LEVEL_DEFAULT 1

/* Lifecycle. */
Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);
void Dictionary_ClearKeepKeys(Dictionary *dict);

/*
 * Typed access: the name is a printf format (formatted into 1024 bytes). A getter of a
 * missing name remembers the default in memory (never written to the file) and returns
 * it. Dict_GetString returns a new copy of the value or of the default (NULL stays NULL).
 */
char *Dict_GetString(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
Bool Dict_GetBool(Dictionary *dict, Bool defaultValue, const char *fmt, ...) PRINTF_DECL(3, 4);
int32 Dict_GetLong(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
double Dict_GetDouble(Dictionary *dict, double defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int64 Dict_GetInt64(Dictionary *dict, int64 defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dict_SetString(Dictionary *dict, const char *value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dict_SetBool(Dictionary *dict, Bool value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetLong(Dictionary *dict, int32 value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetDouble(Dictionary *dict, double value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetInt64(Dictionary *dict, int64 value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetUntyped(Dictionary *dict, const char *text, const char *fmt, ...)
   PRINTF_DECL(3, 4);

/* The same on the clear part of an encrypted dictionary. */
char *Dict_GetStringPlain(Dictionary *dict, const char *defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
Bool Dict_GetBoolPlain(Dictionary *dict, Bool defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int32 Dict_GetLongPlain(Dictionary *dict, int32 defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
int64 Dict_GetInt64Plain(Dictionary *dict, int64 defaultValue, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dict_SetStringPlain(Dictionary *dict, const char *value, const char *fmt, ...)
   PRINTF_DECL(3, 4);
void Dict_SetBoolPlain(Dictionary *dict, Bool value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetLongPlain(Dictionary *dict, int32 value, const char *fmt, ...) PRINTF_DECL(3, 4);
void Dict_SetInt64Plain(Dictionary *dict, int64 value, const char *fmt, ...)
   PRINTF_DECL(3, 4);

/*
 * The value (or the default) when it is one of the NULL-terminated choices (compared
 * with case), else a posted error and a copy of the default (NULL without one).
 */
char *Dict_GetStringEnum(Dictionary *dict, const char *defaultValue, const char **choices,
                         const char *fmt, ...) PRINTF_DECL(4, 5);

/* Names and presence. */
Bool Dictionary_IsDefined(Dictionary *dict, const char *name);
Bool Dictionary_NotSet(Dictionary *dict, const char *name);
void Dictionary_Unset(Dictionary *dict, const char *name);
void Dictionary_UnsetFormat(Dictionary *dict, const char *fmt, ...) PRINTF_DECL(2, 3);
void Dictionary_UnsetPrefix(Dictionary *dict, const char *prefix);
void Dictionary_Touch(Dictionary *dict, const char *name);

/* Views. The text of Dictionary_GetAsString belongs to the dictionary. */
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);
typedef void (*DictionaryIterateCallback)(const char *name, const char *text, int index,
                                          void *clientData);
int Dictionary_Iterate(Dictionary *dict, DictionaryIterateCallback callback,
                       void *clientData, Bool includeDefaults);
int Dictionary_GetNumEntries(const Dictionary *dict);
UnicodeEncoding Dictionary_GetEncoding(const Dictionary *dict);
void Dictionary_SetEncodingField(Dictionary *dict, UnicodeEncoding encoding);
Bool Dictionary_IsModified(const Dictionary *dict);
void Dictionary_Dump(Dictionary *dict);

/* Pairs given as "name=value" text (untyped values). */
Bool Dictionary_SetFromString(Dictionary *dict, const char *text);
Bool Dictionary_AddDefaultFromString(Dictionary *dict, const char *text);

/* Others. */
void Dictionary_Merge(Dictionary *into, Dictionary *from);
char *Dictionary_DeriveFileName(Dictionary *dict, const char *basePath, const char *name,
                                const char *suffix);
void Dictionary_MarshalAll(Dictionary *dict, char **buffer, size_t *size);
void Dictionary_MarshalChanged(Dictionary *dict, char **buffer, size_t *size);
/* value points to a value of the type (a const char * for DICT_STRING and DICT_UNTYPED). */
void Dictionary_SetPrefixValues(Dictionary *dict, const char *prefix, DictionaryType type,
                                const void *value);

/*
 * Files. The loaders return success; a failure leaves its reasons in the pending
 * messages. The path "-" reads standard input. Loading clears the dictionary first
 * (except Dictionary_Append and the append flag), but only once the file could be opened.
 * Only regular files (and standard input) of at most DICTIONARY_MAX_FILE_BYTES are read;
 * the open never waits (a FIFO or a device is refused, not read).
 */
#define DICTIONARY_MAX_FILE_BYTES (4 << 20)
/*
 * Whether the loaders would read path at all (it exists, is a regular file, not too
 * large), found without waiting and without reading it; FALSE with the loaders' message.
 */
Bool Dictionary_CheckFile(const char *path);
/*
 * A load in two halves, for a caller that must not wait on a slow source: the read
 * (stat, checks, open and bounded read, as the loaders do them) touches no shared state
 * and may run on any thread; the checks and the parse, with the loaders' messages, run on
 * the thread that owns the pending messages. The result is the one Dictionary_Load gives.
 */
typedef struct DictionaryFileBytes DictionaryFileBytes;
DictionaryFileBytes *Dictionary_ReadFileBytes(const char *path);
/* The errno of a stat that failed (the file is not there to check), else 0. */
int Dictionary_FileBytesStatError(const DictionaryFileBytes *bytes);
/* What Dictionary_CheckFile says of the file as it was read: FALSE with its message. */
Bool Dictionary_CheckFileBytes(const DictionaryFileBytes *bytes);
Bool Dictionary_LoadFileBytes(Dictionary *dict, const DictionaryFileBytes *bytes, int level);
void Dictionary_FreeFileBytes(DictionaryFileBytes *bytes);
Bool Dictionary_Load(Dictionary *dict, const char *path, int level);
Bool Dictionary_LoadWithEncoding(Dictionary *dict, const char *path, int level,
                                 UnicodeEncoding defaultEncoding);
Bool Dictionary_Append(Dictionary *dict, const char *path, int level);
Bool Dictionary_LoadFromBuffer(Dictionary *dict, const char *text, int level, Bool append);
Bool Dictionary_LoadFromBufferWithEncoding(Dictionary *dict, const char *text, int level,
                                           Bool append, UnicodeEncoding defaultEncoding);

/*
 * The file's text in a new NUL-terminated buffer (size counts the NUL); with encrypt set
 * a keyed dictionary writes its secret entries encrypted.
 */
Bool Dictionary_WriteToBuffer(Dictionary *dict, Bool encrypt, char **buffer, size_t *size);
/*
 * Writes the file so that a failure never leaves a damaged or half-written file: the
 * text goes to a new file beside it, is flushed and synced, then replaces the old file
 * (keeping its permission bits). FALSE, with the old file as it was, on any failure.
 */
Bool Dictionary_Write(Dictionary *dict, const char *path);
Bool Dictionary_WriteFileIO(Dictionary *dict, const char *path);

Bool Dictionary_SetEncoding(Dictionary *dict, const char *encodingName,
                            UnicodeEncoding encoding);
void Dictionary_AddHeaderLines(Dictionary *dict, const char **lines);
Bool Dictionary_AddExecutableHeader(Dictionary *dict, const char *interpreter);
Bool Dictionary_MakeExecutable(const char *path);

/* Encrypted dictionaries. */
Bool Dictionary_IsEncrypted(Dictionary *dict);
Bool Dictionary_IsFileEncrypted(const char *path);
/*
 * Opens the key safe with the ring or through the key-locator state (either may be
 * NULL, not both) and reads the secret part. TRUE for a plain or unlocked dictionary;
 * FALSE, the dictionary still locked, on any failure.
 */
Bool Dictionary_Unlock(Dictionary *dict, KeyLocatorState *state, KeySafeUserRing *ring,
                       int level);
Bool Dictionary_LoadAndUnlock(Dictionary *dict, const char *path, KeyLocatorState *state,
                              KeySafeUserRing *ring, int level);
/*
 * New keys sealed for the ring (none: the dictionary becomes plain). FALSE, nothing
 * changed, on a locked dictionary: its secret part would be lost.
 */
Bool Dictionary_Rekey(Dictionary *dict, KeySafeUserRing *ring);
KeySafe *Dictionary_GetKeySafe(Dictionary *dict);
Bool Dictionary_CopyKeys(Dictionary *to, const Dictionary *from);

#ifdef __cplusplus
}
#endif

#endif /* DICTIONARY_H */
