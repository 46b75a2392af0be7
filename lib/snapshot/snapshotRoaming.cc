/*
 * Roaming VMs: opening the cache record of a master or shadow configuration, the
 * master's session and discarded-session lists, their classification, and the
 * administrative operations that move no data. The lists are changed only under the
 * master configuration's file lock: the master may be shared by several machines, and
 * the list is the only thing that keeps two of them from running the VM at once.
 */
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config.h"
#include "dictionary.h"
#include "file.h"
#include "fileLock.h"
#include "hostinfo.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "preference.h"
#include "snapshotRoamingInt.h"
#include "str.h"
#include "timeutil.h"
#include "util.h"
#include "uuid.h"
#include "vm_assert.h"

// Declares buf in the calling function and formats its variadic arguments into it. It has to be a
// macro, because va_start works only in the variadic function itself, with fmt as the last named
// parameter. Keys longer than 1023 characters are cut. Callers pass the result on through "%s", so
// a percent sign in a finished key is not interpreted again.
#define FORMAT_KEY(buf, fmt)                   \
   char buf[1024];                             \
   do {                                        \
      va_list ap_;                             \
      va_start(ap_, fmt);                      \
      Str_Vsnprintf(buf, sizeof buf, fmt, ap_); \
      va_end(ap_);                             \
   } while (0)

namespace {

// Holds the master's file lock for the lifetime of a scope. Taking it can fail, so users must test
// Held() before they read or change the master; the destructor then passes a NULL token, which
// RoamingVMUnlockMaster ignores. The path is copied because callers may free theirs while the lock
// is still in scope, as Snapshot_DiscardAllSessions does.
struct MasterLock {
   explicit MasterLock(const char *path) : path_(path != NULL ? path : "")
   {
      token_ = path != NULL ? RoamingVMLockMaster(path) : NULL;
   }
   ~MasterLock() { RoamingVMUnlockMaster(path_.c_str(), token_); }
   bool Held() const { return token_ != NULL; }
   std::string path_;
   FileLockToken *token_;
};

// Frees the strings of one entry, not the entry, which lives in the list's array or on the stack.
void FreeSession(RoamingVMSession *s)
{
   free(s->id);
   free(s->host);
}

/* Stored counts of a master from removable media are not trusted: an index beyond the
 * number of entries in the file cannot name an entry, so loops stop there. */
int32 BoundedCount(Dictionary *dict, const char *key)
{
   int32 n = Dictionary_IsDefined(dict, key) ? Dict_GetLongPlain(dict, 0, "%s", key) : 0;
   if (n < 0) {
      return 0;
   }
   // Each listed session needs at least one entry in the file, so a count of 1000000 in a file of
   // 40 entries is cut to 40. A negative or undefined count has already become 0.
   int32 entries = Dictionary_GetNumEntries(dict);
   return n > entries ? entries : n;
}

char *GetPlainString(Dictionary *dict, const char *fmt, ...) PRINTF_DECL(2, 3);
// Reads a key without decrypting, and gives NULL for one that is not defined, so that callers can
// tell a missing field from a default. The caller frees the result.
char *GetPlainString(Dictionary *dict, const char *fmt, ...)
{
   FORMAT_KEY(name, fmt);
   if (!Dictionary_IsDefined(dict, name)) {
      return NULL;
   }
   return Dict_GetStringPlain(dict, NULL, "%s", name);
}

Bool GetPlainBool(Dictionary *dict, const char *fmt, ...) PRINTF_DECL(2, 3);
// An undefined key reads as FALSE, so a session without a syncing entry counts as not syncing.
Bool GetPlainBool(Dictionary *dict, const char *fmt, ...)
{
   FORMAT_KEY(name, fmt);
   if (!Dictionary_IsDefined(dict, name)) {
      return FALSE;
   }
   return Dict_GetBoolPlain(dict, FALSE, "%s", name);
}

// Frees the strings but neither the record nor its key state, so it also serves the records that
// Snapshot_GetConflicts keeps on the stack.
void FreeCacheStrings(RoamingVMCache *c)
{
   free(c->masterDir);
   free(c->masterConfig);
   free(c->configName);
   free(c->shadowDir);
   free(c->shadowConfig);
   free(c->sessionId);
   free(c->hostName);
   free(c->cacheDir);
   free(c->newCacheId);
}

/* The shadow directory of a master; a new id goes to cache->newCacheId when it has none.
 * MASTERCORRUPT for an id that is not in the UUID text form, CRYPTO when no id could be
 * made. */
SnapshotError ShadowDirOf(Dictionary *master, RoamingVMCache *cache, char **dir)
{
   *dir = NULL;
   if (cache->cacheDir == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   char *id = Dict_GetStringPlain(master, NULL, "roamingVM.cacheId");
   // An empty id is treated like a missing one and gets replaced by a new random id.
   if (id != NULL && *id == '\0') {
      free(id);
      id = NULL;
   }
   if (id == NULL) {
      id = UUID_CreateRandom();
      if (id == NULL) {
         Log("RoamingVM: unable to create a cache id.\n");
         return Err(SNAPSHOT_ERROR_CRYPTO);
      }
      free(cache->newCacheId);
      // The new id is only remembered in the cache record; the master dictionary is not changed
      // here. Until the id is stored in the master, another call makes a different one and so a
      // different directory.
      cache->newCacheId = Dup(id);
   }
   char *name = NULL;
   // The id comes from the master file and is about to become a path component, so it must pass
   // the check before it is joined to the cache directory.
   if (!RoamingVMCacheIdToDirName(id, &name)) {
      Log("RoamingVM: refusing cache id '%s' of the master.\n", id);
      free(id);
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   free(id);
   *dir = Str_SafeAsprintf(NULL, "%s/%s", cache->cacheDir, name);
   free(name);
   return Ok();
}

/* A cache record for the administrative operations: host, cache directory and paths. */
SnapshotError AdminCache(const char *cfgPath, RoamingVMCache *c, Dictionary **master)
{
   *master = NULL;
   // The caller passes a zeroed record and releases both it and *master whatever the result, since
   // a failure further down leaves them partly filled.
   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(cfgPath, &masterPath);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   // GetMasterConfigPath succeeds with a NULL path when a shadow names no parent, so both cases
   // are reported as a missing master.
   if (masterPath == NULL || !File_Exists(masterPath)) {
      free(masterPath);
      return Err(SNAPSHOT_ERROR_MASTERMISSING);
   }
   // From here on the record owns masterPath and FreeCacheStrings releases it.
   c->masterConfig = masterPath;
   const char *host = Hostinfo_NameGet();
   // An unknown host name becomes an empty string, so later comparisons can use strcmp without a
   // NULL test.
   c->hostName = Dup(host != NULL ? host : "");
   c->cacheDir = RoamingVMGetCacheDir();
   File_GetPathName(masterPath, &c->masterDir, &c->configName);
   *master = RoamingVMLoad(masterPath);
   if (*master == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   return Ok();
}

} // namespace

/* ---------------------------------------------------------------------------------- */
/* Keys, targets and paths */

Bool RoamingVMIsSpace(char c)
{
   // isspace is undefined for negative values other than EOF, which a plain char above 127 can be;
   // the cast avoids that.
   return isspace((unsigned char)c) != 0;
}

// Turns "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff" into "0011223344556677-8899aabbccddeeff"
// by dropping the blanks. The caller frees *dirName, which is NULL when the id is refused.
Bool RoamingVMCacheIdToDirName(const char *cacheId, char **dirName)
{
   *dirName = NULL;
   if (cacheId == NULL) {
      return FALSE;
   }
   /* Sixteen hex pairs with one "-" after the eighth, blanks anywhere: nothing else can
    * become a path component, so no id reaches outside the cache directory. */
   std::string s;
   for (const char *p = cacheId; *p != '\0'; p++) {
      if (RoamingVMIsSpace(*p)) {
         continue;
      }
      if (!isxdigit((unsigned char)*p) && *p != '-') {
         return FALSE;
      }
      s += *p;
   }
   // 32 digits and one dash make 33 characters, and eight pairs put the dash at index 16. That
   // find and rfind both give 16 shows there is no second dash. The size is tested first so that
   // s[16] is in range.
   if (s.size() != 33 || s[16] != '-' || s.find('-') != 16 || s.rfind('-') != 16) {
      return FALSE;
   }
   *dirName = Dup(s.c_str());
   return TRUE;
}

// Gives a new dictionary that the caller frees, or NULL when there is no path or the load fails.
// Encrypted content is not unlocked here, which is why the callers that read roaming keys use the
// plain accessors.
Dictionary *RoamingVMLoad(const char *path)
{
   if (path == NULL) {
      return NULL;
   }
   Dictionary *d = Dictionary_Create();
   if (!Dictionary_Load(d, path, ROAMINGVM_DICT_LEVEL)) {
      Dictionary_Free(d);
      return NULL;
   }
   return d;
}

// A dictionary that is not encrypted needs no key and counts as unlocked. An encrypted one needs
// the cache's key locator state and fails without it.
Bool RoamingVMUnlock(RoamingVMCache *cache, Dictionary *dict)
{
   if (!Dictionary_IsEncrypted(dict)) {
      return TRUE;
   }
   if (cache->keyLocatorState == NULL) {
      return FALSE;
   }
   return Dictionary_Unlock(dict, cache->keyLocatorState, NULL, ROAMINGVM_DICT_LEVEL);
}

// The configuration can switch roaming on, but a FALSE there does not switch it off when the
// preference forces it on. Since the plain accessor is used, this also works before a dictionary
// is unlocked.
Bool RoamingVMIsEnabled(Dictionary *dict)
{
   if (Dictionary_IsDefined(dict, "roamingVM.enabled") &&
       Dict_GetBoolPlain(dict, FALSE, "roamingVM.enabled")) {
      return TRUE;
   }
   return Preference_GetBool(FALSE, "roamingVM.forceOn");
}

// Chooses where a setting lives when the caller named neither place: the process configuration for
// a cache opened in process, the dictionary otherwise and for a NULL cache. A place the caller did
// name is kept, and so are the other flag bits.
static uint32 Target(RoamingVMCache *cache, uint32 flags)
{
   if ((flags & (ROAMINGVM_CFG_PROCESS | ROAMINGVM_CFG_DICT)) == 0) {
      flags |= cache != NULL && cache->inProcess ? ROAMINGVM_CFG_PROCESS : ROAMINGVM_CFG_DICT;
   }
   return flags;
}

// When both places are named the process configuration wins and dict is not consulted, unlike the
// setters, which then write to both. Without a dictionary the result is a copy of def, so the
// caller frees it in either case.
char *RoamingVMGetString(RoamingVMCache *cache, Dictionary *dict, uint32 flags,
                         const char *def, const char *fmt, ...)
{
   FORMAT_KEY(name, fmt);
   flags = Target(cache, flags);
   bool plain = (flags & ROAMINGVM_CFG_PLAIN) != 0;
   if (flags & ROAMINGVM_CFG_PROCESS) {
      return plain ? Config_GetStringPlain(def, "%s", name) : Config_GetString(def, "%s", name);
   }
   if (dict == NULL) {
      return Dup(def);
   }
   return plain ? Dict_GetStringPlain(dict, def, "%s", name)
                : Dict_GetString(dict, def, "%s", name);
}

// The two places are tested independently, so a caller that passes both flags updates the running
// configuration and the dictionary with one call. A NULL dictionary is skipped silently. Nothing
// reaches the disk until RoamingVMWriteShadow or another write.
void RoamingVMSetString(RoamingVMCache *cache, Dictionary *dict, uint32 flags,
                        const char *value, const char *fmt, ...)
{
   FORMAT_KEY(name, fmt);
   flags = Target(cache, flags);
   bool plain = (flags & ROAMINGVM_CFG_PLAIN) != 0;
   if (flags & ROAMINGVM_CFG_PROCESS) {
      if (plain) {
         Config_SetStringPlain(value, "%s", name);
      } else {
         Config_SetString(value, "%s", name);
      }
   }
   if ((flags & ROAMINGVM_CFG_DICT) && dict != NULL) {
      if (plain) {
         Dict_SetStringPlain(dict, value, "%s", name);
      } else {
         Dict_SetString(dict, value, "%s", name);
      }
   }
}

// Follows the same choice of places as RoamingVMSetString, for a 32-bit number.
void RoamingVMSetLong(RoamingVMCache *cache, Dictionary *dict, uint32 flags, int32 value,
                      const char *fmt, ...)
{
   FORMAT_KEY(name, fmt);
   flags = Target(cache, flags);
   bool plain = (flags & ROAMINGVM_CFG_PLAIN) != 0;
   if (flags & ROAMINGVM_CFG_PROCESS) {
      if (plain) {
         Config_SetLongPlain(value, "%s", name);
      } else {
         Config_SetLong(value, "%s", name);
      }
   }
   if ((flags & ROAMINGVM_CFG_DICT) && dict != NULL) {
      if (plain) {
         Dict_SetLongPlain(dict, value, "%s", name);
      } else {
         Dict_SetLong(dict, value, "%s", name);
      }
   }
}

Bool RoamingVMWriteShadow(RoamingVMCache *cache, Dictionary *dict)
{
   // In process the settings were put into the process configuration, so that is what has to be
   // written and dict is ignored. Otherwise a missing dictionary is a failure, not an empty write.
   if (cache->inProcess) {
      return Config_Write();
   }
   return dict != NULL && Dictionary_WriteFileIO(dict, cache->shadowConfig);
}

// Makes a file name relative to the shadow directory into a full path: "d.vmdk" with shadowDir
// "/c/x" becomes "/c/x/d.vmdk". In process the name is left as it is. *path must come from malloc,
// as it is freed and replaced; calling this twice would prefix it twice.
void RoamingVMMakeShadowPath(RoamingVMCache *cache, char **path)
{
   if (cache == NULL || cache->inProcess || path == NULL || *path == NULL) {
      return;
   }
   // The new string is built before the old one is freed because it is made from it.
   char *full = Str_SafeAsprintf(NULL, "%s/%s", cache->shadowDir, *path);
   free(*path);
   *path = full;
}

// An empty preference counts as unset and falls back to the default below the home directory. If
// that cannot be expanded, the unexpanded text is returned. The caller frees the result.
char *RoamingVMGetCacheDir(void)
{
   char *dir = Preference_GetString(NULL, "pref.roamingVM.cacheDir");
   if (dir != NULL && *dir != '\0') {
      return dir;
   }
   free(dir);
   char *expanded = Util_ExpandString("~/.zorvik/roamcache");
   return expanded != NULL ? expanded : Dup("~/.zorvik/roamcache");
}

// Drops the reason for a failure and returns NULL instead. As a side effect, cache->newCacheId is
// set when the master has no cache id yet.
char *RoamingVMGetShadowDir(Dictionary *master, RoamingVMCache *cache)
{
   char *dir = NULL;
   ShadowDirOf(master, cache, &dir);
   return dir;
}

// The shadow configuration keeps the master's file name and differs only in directory.
// Snapshot_DeleteDiscardedSessions relies on that to find the shadow inside a discarded cache
// directory.
char *RoamingVMShadowConfigPath(const char *masterPath, const char *shadowDir)
{
   char *base = NULL;
   File_SplitName(masterPath, NULL, NULL, &base);
   char *p = Str_SafeAsprintf(NULL, "%s/%s", shadowDir, base != NULL ? base : "");
   free(base);
   return p;
}

// NULL means either that the file could not be loaded or that it has no session id. The
// classification treats both as having no id of its own.
char *RoamingVMGetSessionID(const char *cfgPath)
{
   Dictionary *d = RoamingVMLoad(cfgPath);
   if (d == NULL) {
      return NULL;
   }
   char *id = GetPlainString(d, "roamingVM.sessionID");
   Dictionary_Free(d);
   return id;
}

// A shadow leads to its parent, and a configuration that is not a shadow is its own master.
// Success does not promise a path: a shadow without a parent entry leaves *masterPath NULL, which
// callers must test. A configuration that is not enabled for roaming is refused with INVAL.
SnapshotError RoamingVMGetMasterConfigPath(const char *cfgPath, char **masterPath)
{
   if (cfgPath == NULL || masterPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *masterPath = NULL;
   Dictionary *d = RoamingVMLoad(cfgPath);
   if (d == NULL) {
      return Err(SNAPSHOT_ERROR_DICTIONARY);
   }
   SnapshotError e = Ok();
   if (!RoamingVMIsEnabled(d)) {
      e = Err(SNAPSHOT_ERROR_INVAL);
   } else if (GetPlainBool(d, "roamingVM.shadow")) {
      *masterPath = GetPlainString(d, "roamingVM.parent");
   } else {
      char *full = File_FullPath(cfgPath);
      *masterPath = full != NULL ? full : Dup(cfgPath);
   }
   Dictionary_Free(d);
   return e;
}

// Waits a limited time for the lock and returns NULL when it was not obtained. The error is logged
// here, so callers only map it to their own error code.
FileLockToken *RoamingVMLockMaster(const char *masterPath)
{
   int err = 0;
   FileLockToken *t = FileLock_Lock(masterPath, FALSE, ROAMINGVM_MASTER_LOCK_WAIT_MS, &err);
   if (t == NULL) {
      Log("RoamingVM: unable to lock master config '%s' (%d).\n", masterPath, err);
   }
   return t;
}

// Accepts the NULL token of a failed lock, so that release code need not check.
void RoamingVMUnlockMaster(const char *masterPath, FileLockToken *token)
{
   if (token != NULL) {
      FileLock_Unlock(masterPath, token);
   }
}

/* ---------------------------------------------------------------------------------- */
/* Progress */

void RoamingVMProgressInit(RoamingVMProgress *p, SnapshotProgressFunc cb, void *clientData)
{
   // The zeroing comes first because it would wipe out an initialised buffer.
   memset(p, 0, sizeof *p);
   p->callback = cb;
   p->clientData = clientData;
   GrowBuf_Init(&p->pending);
}

void RoamingVMProgressDestroy(RoamingVMProgress *p)
{
   // The buffer holds plain records back to back, so its size in bytes divided by the record size
   // gives their number. Each record owns its sizes array, which GrowBuf_Destroy knows nothing
   // about.
   size_t n = GrowBuf_GetSize(&p->pending) / sizeof(RoamingVMPendingEntry);
   RoamingVMPendingEntry *e = static_cast<RoamingVMPendingEntry *>(GrowBuf_Get(&p->pending));
   for (size_t i = 0; i < n; i++) {
      free(e[i].sizes);
   }
   GrowBuf_Destroy(&p->pending);
   // Leaves an empty buffer behind instead of a destroyed one, so that a later destroy finds no
   // entries.
   GrowBuf_Init(&p->pending);
}

// Announces how many bytes the coming part will have; they are added to done only by
// RoamingVMProgressEndPart.
void RoamingVMProgressSetPart(RoamingVMProgress *p, int64 bytes)
{
   if (p != NULL) {
      p->part = bytes;
   }
}

// bytesDone counts within the current part and is added to the finished parts without being
// stored. With total 200, done 50 and bytesDone 50 the callback gets 50. A total of 0 is skipped,
// as it would divide by zero.
void RoamingVMProgressUpdate(RoamingVMProgress *p, uint64 bytesDone)
{
   if (p == NULL || p->total == 0 || p->callback == NULL) {
      return;
   }
   int percent = (int)((double)(p->done + bytesDone) / (double)p->total * 100.0);
   p->callback(p->clientData, percent);
}

// Books the whole announced part, whatever the updates had reported. With total 200, done 50 and a
// part of 100, done becomes 150 and the callback gets 75. The part is then cleared, so ending it
// again adds nothing. Parts of zero or less are not booked.
void RoamingVMProgressEndPart(RoamingVMProgress *p)
{
   if (p == NULL) {
      return;
   }
   if (p->part > 0) {
      p->done += (uint64)p->part;
   }
   if (p->total != 0 && p->callback != NULL) {
      p->callback(p->clientData, (int)((double)p->done / (double)p->total * 100.0));
   }
   p->part = 0;
}

/* ---------------------------------------------------------------------------------- */
/* The session and discarded lists */

static RoamingVMSessionList *SessionListFrom(Dictionary *dict)
{
   // The list takes over dict and RoamingVMFreeSessionList frees it. Keeping the dictionary lets a
   // changed list be written back together with the master's other settings.
   RoamingVMSessionList *l = static_cast<RoamingVMSessionList *>(calloc(1, sizeof *l));
   VERIFY(l != NULL);
   l->dict = dict;
   // storedCount remembers how many indices the file uses, including those dropped below, so that
   // StoreSessions can clear the surplus ones.
   l->storedCount = BoundedCount(dict, "roamingVM.session.count");
   std::vector<RoamingVMSession> kept;
   for (int32 i = 0; i < l->storedCount; i++) {
      RoamingVMSession s = {};
      s.id = GetPlainString(dict, "roamingVM.session.%d.id", i);
      s.host = GetPlainString(dict, "roamingVM.session.%d.host", i);
      s.syncing = GetPlainBool(dict, "roamingVM.session.%d.syncing", i);
      // A session without an id is still kept; the classification then identifies it by its host
      // name.
      if (s.id == NULL) {
         Log("RoamingVM: ID missing from session %d.\n", i);
      }
      // Without a host there is nothing to name the owner by, so the entry is dropped. Later
      // entries move up: if entry 0 of 3 is dropped, stored entry 2 becomes entries[1]. Indices in
      // a list therefore refer to the array and not to the keys in the file.
      if (s.host == NULL) {
         Log("RoamingVM: Dropping invalid session %d: hostname is missing.\n", i);
         FreeSession(&s);
         continue;
      }
      kept.push_back(s);
   }
   l->count = (int32)kept.size();
   // One slot more than needed, since calloc for zero entries may return NULL and would trip the
   // VERIFY on an empty list.
   l->entries = static_cast<RoamingVMSession *>(calloc(kept.size() + 1, sizeof(RoamingVMSession)));
   VERIFY(l->entries != NULL);
   for (size_t i = 0; i < kept.size(); i++) {
      // Copies the structures only; ownership of the strings passes to the array, and kept frees
      // none of them.
      l->entries[i] = kept[i];
   }
   return l;
}

// Takes no lock. A caller that means to change the list must hold the master lock from this read
// until the write, or it would overwrite a session registered in between.
RoamingVMSessionList *RoamingVMReadSessionList(const char *masterPath)
{
   Dictionary *d = RoamingVMLoad(masterPath);
   return d != NULL ? SessionListFrom(d) : NULL;
}

// Builds the same list from configuration text already in memory. NULL stands for missing or
// unparsable text, whereas text without sessions gives an empty list.
RoamingVMSessionList *RoamingVMParseSessionList(const char *text)
{
   Dictionary *d = Dictionary_Create();
   if (text == NULL || !Dictionary_LoadFromBuffer(d, text, ROAMINGVM_DICT_LEVEL, FALSE)) {
      Dictionary_Free(d);
      return NULL;
   }
   return SessionListFrom(d);
}

// Renumbers the sessions from 0 in the dictionary. With three stored and two left, indices 0 and 1
// are rewritten, the keys of index 2 are unset and storedCount becomes 2. This changes memory
// only.
static void StoreSessions(RoamingVMSessionList *list)
{
   Dictionary *d = list->dict;
   Dict_SetLongPlain(d, list->count, "roamingVM.session.count");
   for (int32 i = 0; i < list->count; i++) {
      RoamingVMSession *s = &list->entries[i];
      Dict_SetStringPlain(d, s->host, "roamingVM.session.%d.host", i);
      if (s->id != NULL) {
         Dict_SetStringPlain(d, s->id, "roamingVM.session.%d.id", i);
      } else {
         // The index may have belonged to another session before a removal, whose id would
         // otherwise be attributed to this one.
         Dictionary_UnsetFormat(d, "roamingVM.session.%d.id", i);
      }
      Dict_SetBoolPlain(d, s->syncing, "roamingVM.session.%d.syncing", i);
   }
   for (int32 i = list->count; i < list->storedCount; i++) {
      Dictionary_UnsetFormat(d, "roamingVM.session.%d.host", i);
      Dictionary_UnsetFormat(d, "roamingVM.session.%d.id", i);
      Dictionary_UnsetFormat(d, "roamingVM.session.%d.syncing", i);
   }
   list->storedCount = list->count;
}

// Writes the complete dictionary loaded with the list, not just the session keys. The caller must
// therefore have read the list under the master lock that it still holds.
Bool RoamingVMWriteSessionList(RoamingVMSessionList *list, RoamingVMCache *cache)
{
   if (list == NULL || cache == NULL || cache->masterConfig == NULL) {
      return FALSE;
   }
   StoreSessions(list);
   return Dictionary_WriteFileIO(list->dict, cache->masterConfig);
}

void RoamingVMFreeSessionList(RoamingVMSessionList *list)
{
   if (list == NULL) {
      return;
   }
   for (int32 i = 0; i < list->count; i++) {
      FreeSession(&list->entries[i]);
   }
   free(list->entries);
   if (list->dict != NULL) {
      Dictionary_Free(list->dict);
   }
   free(list);
}

// Changes the entry in memory; it takes effect for other machines once the list is written.
// Without a valid session index nothing happens.
void RoamingVMSetSessionSyncing(RoamingVMSessionList *list, RoamingVMCache *cache,
                                Bool syncing)
{
   if (cache->sessionIndex >= 0 && cache->sessionIndex < list->count) {
      list->entries[cache->sessionIndex].syncing = syncing;
   }
}

void RoamingVMRemoveSession(RoamingVMSessionList *list, RoamingVMCache *cache)
{
   int32 i = cache->sessionIndex;
   if (i >= 0 && i < list->count) {
      FreeSession(&list->entries[i]);
      // Closes the gap so that the array stays dense: removing entry 1 of 4 moves 4 - 1 - 1 = 2
      // entries down. Removing the last entry moves none.
      memmove(&list->entries[i], &list->entries[i + 1],
              (size_t)(list->count - i - 1) * sizeof list->entries[0]);
      list->count--;
   }
   // Cleared even when there was nothing to remove, so the cache no longer claims a session.
   cache->sessionIndex = -1;
}

// Works like SessionListFrom but requires both fields: the cache id names the directory to delete
// and the session id proves whose it is. An entry that lacks either is freed and dropped. The list
// owns dict from here on.
static RoamingVMDiscardedList *DiscardedListFrom(Dictionary *dict)
{
   RoamingVMDiscardedList *l = static_cast<RoamingVMDiscardedList *>(calloc(1, sizeof *l));
   VERIFY(l != NULL);
   l->dict = dict;
   l->storedCount = BoundedCount(dict, "roamingVM.discardedSession.count");
   std::vector<RoamingVMDiscardedSession> kept;
   for (int32 i = 0; i < l->storedCount; i++) {
      RoamingVMDiscardedSession s = {};
      s.id = GetPlainString(dict, "roamingVM.discardedSession.%d.id", i);
      s.cid = GetPlainString(dict, "roamingVM.discardedSession.%d.cid", i);
      if (s.id == NULL) {
         Log("RoamingVM: Dropping invalid discarded session %d: ID is missing.\n", i);
      } else if (s.cid == NULL) {
         Log("RoamingVM: Dropping invalid discarded session %d: cache ID is missing.\n", i);
      } else {
         kept.push_back(s);
         continue;
      }
      // One of the two may be NULL here, which free accepts.
      free(s.id);
      free(s.cid);
   }
   l->count = (int32)kept.size();
   l->entries = static_cast<RoamingVMDiscardedSession *>(
      calloc(kept.size() + 1, sizeof(RoamingVMDiscardedSession)));
   VERIFY(l->entries != NULL);
   for (size_t i = 0; i < kept.size(); i++) {
      l->entries[i] = kept[i];
   }
   return l;
}

RoamingVMDiscardedList *RoamingVMReadDiscardedList(const char *masterPath)
{
   Dictionary *d = RoamingVMLoad(masterPath);
   return d != NULL ? DiscardedListFrom(d) : NULL;
}

RoamingVMDiscardedList *RoamingVMParseDiscardedList(const char *text)
{
   Dictionary *d = Dictionary_Create();
   if (text == NULL || !Dictionary_LoadFromBuffer(d, text, ROAMINGVM_DICT_LEVEL, FALSE)) {
      Dictionary_Free(d);
      return NULL;
   }
   return DiscardedListFrom(d);
}

// Adds copies of both strings, so the caller keeps its own. The array grows to the new entry plus
// one spare slot, as when it was first allocated: with 3 entries there is room for 5 and 4 are
// used.
static void AppendDiscarded(RoamingVMDiscardedList *l, const char *id, const char *cid)
{
   RoamingVMDiscardedSession *n = static_cast<RoamingVMDiscardedSession *>(
      realloc(l->entries, (size_t)(l->count + 2) * sizeof *n));
   VERIFY(n != NULL);
   l->entries = n;
   l->entries[l->count].id = Dup(id);
   l->entries[l->count].cid = Dup(cid);
   l->count++;
}

// Stores the entries from index 0, unsets the indices that are no longer used and writes the whole
// dictionary. Other changes made to list->dict beforehand go out in the same write, which
// Snapshot_DiscardAllSessions uses to clear the session list along with it. The caller holds the
// master lock.
Bool RoamingVMWriteDiscardedList(RoamingVMDiscardedList *list, const char *masterPath)
{
   Dictionary *d = list->dict;
   Dict_SetLongPlain(d, list->count, "roamingVM.discardedSession.count");
   for (int32 i = 0; i < list->count; i++) {
      Dict_SetStringPlain(d, list->entries[i].id, "roamingVM.discardedSession.%d.id", i);
      Dict_SetStringPlain(d, list->entries[i].cid, "roamingVM.discardedSession.%d.cid", i);
   }
   for (int32 i = list->count; i < list->storedCount; i++) {
      Dictionary_UnsetFormat(d, "roamingVM.discardedSession.%d.id", i);
      Dictionary_UnsetFormat(d, "roamingVM.discardedSession.%d.cid", i);
   }
   list->storedCount = list->count;
   return Dictionary_WriteFileIO(d, masterPath);
}

void RoamingVMFreeDiscardedList(RoamingVMDiscardedList *list)
{
   if (list == NULL) {
      return;
   }
   for (int32 i = 0; i < list->count; i++) {
      free(list->entries[i].id);
      free(list->entries[i].cid);
   }
   free(list->entries);
   if (list->dict != NULL) {
      Dictionary_Free(list->dict);
   }
   free(list);
}

/* ---------------------------------------------------------------------------------- */
/* Classification and registration */

SnapshotError RoamingVMClassifyList(RoamingVMCache *cache, const RoamingVMSessionList *list,
                                    int32 *index, int32 *klass, Bool *ownSyncing)
{
   // *klass is set to 1 for another session, to 2 when one of the others is syncing, and left
   // alone when there is none, so callers start it at 0. Likewise *ownSyncing is written only if
   // an own session is found.
   bool other = false, otherSyncing = false;
   *index = -1;
   for (int32 i = 0; i < list->count; i++) {
      const RoamingVMSession *s = &list->entries[i];
      bool own;
      // A session with an id is ours only if the shadow has the same id; the host name does not
      // count, so a second cache on this host is still another session. The host decides only when
      // neither side has an id.
      if (s->id != NULL) {
         own = cache->sessionId != NULL && strcmp(cache->sessionId, s->id) == 0;
      } else {
         own = cache->sessionId == NULL && cache->hostName != NULL &&
               strcmp(s->host, cache->hostName) == 0;
      }
      if (own) {
         *index = i;
         if (ownSyncing != NULL) {
            *ownSyncing = s->syncing;
         }
      } else {
         other = true;
         otherSyncing = otherSyncing || s->syncing;
      }
   }
   // Syncing outranks a plain conflict: with one idle and one syncing foreign session the class is
   // 2, whatever their order.
   if (otherSyncing) {
      *klass = 2;
   } else if (other) {
      *klass = 1;
   }
   return Ok();
}

// Classifies what the master holds at this moment, without a lock. The answer may be out of date
// by the time it is used, so RoamingVMRegisterSession classifies again under the lock.
SnapshotError RoamingVMClassifySessions(RoamingVMCache *cache, int32 *index, int32 *klass,
                                        Bool *ownSyncing)
{
   if (!File_Exists(cache->masterConfig)) {
      return Err(SNAPSHOT_ERROR_MASTERMISSING);
   }
   RoamingVMSessionList *list = RoamingVMReadSessionList(cache->masterConfig);
   if (list == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   SnapshotError e = RoamingVMClassifyList(cache, list, index, klass, ownSyncing);
   RoamingVMFreeSessionList(list);
   return e;
}

// Class 0 yields an error record with the SUCCESS code, so the result can be returned directly.
static SnapshotError ClassToError(int32 klass)
{
   if (klass == 2) {
      return Err(SNAPSHOT_ERROR_SYNCINPROGRESS);
   }
   return Err(klass == 1 ? SNAPSHOT_ERROR_SESSCONFLICT : SNAPSHOT_ERROR_SUCCESS);
}

SnapshotError RoamingVMRegisterSession(RoamingVMCache *cache, Bool add)
{
   // Declared before the list is read and released only on return, so reading, checking and
   // writing the master form one step for the other machines.
   MasterLock lock(cache->masterConfig);
   if (!lock.Held()) {
      // When adding, a lock that cannot be had is reported as a conflict, because someone else may
      // be registering; when removing, it is a failed write.
      return Err(add ? SNAPSHOT_ERROR_SESSCONFLICT : SNAPSHOT_ERROR_MASTERWRITE);
   }
   RoamingVMSessionList *list = RoamingVMReadSessionList(cache->masterConfig);
   if (list == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   if (add) {
      /* Another machine may have registered since this one opened the master. */
      int32 index = -1, klass = 0;
      RoamingVMClassifyList(cache, list, &index, &klass, NULL);
      if (klass != 0) {
         Log("RoamingVM: another session was registered meanwhile.\n");
         RoamingVMFreeSessionList(list);
         return ClassToError(klass);
      }
      RoamingVMSession *n = static_cast<RoamingVMSession *>(
         realloc(list->entries, (size_t)(list->count + 2) * sizeof *n));
      VERIFY(n != NULL);
      list->entries = n;
      // The entry carries the shadow's session id, by which later classifications recognise it as
      // our own.
      list->entries[list->count].id = Dup(cache->sessionId);
      list->entries[list->count].host = Dup(cache->hostName != NULL ? cache->hostName : "");
      list->entries[list->count].syncing = FALSE;
      // The new entry goes at the end, so its index is the count before it is raised.
      cache->sessionIndex = list->count;
      list->count++;
   } else {
      RoamingVMRemoveSession(list, cache);
   }
   Bool ok = RoamingVMWriteSessionList(list, cache);
   RoamingVMFreeSessionList(list);
   return ok ? Ok() : Err(SNAPSHOT_ERROR_MASTERWRITE);
}

/* ---------------------------------------------------------------------------------- */
/* Opening */

Bool Snapshot_IsRoamingVM(const char *cfgPath)
{
   if (cfgPath == NULL) {
      return FALSE;
   }
   // Any failure, from an unresolvable path to an unreadable file, answers FALSE, so the caller
   // cannot tell it from a VM that is not roaming.
   char *full = File_FullPath(cfgPath);
   if (full == NULL) {
      Log("%s: File_FullPath failed on %s\n", "Snapshot_IsRoamingVM", cfgPath);
      return FALSE;
   }
   Dictionary *d = RoamingVMLoad(full);
   free(full);
   if (d == NULL) {
      return FALSE;
   }
   Bool r = RoamingVMIsEnabled(d);
   Dictionary_Free(d);
   return r;
}

// The same question for a file whose bytes the caller already has, answered without reading from
// disk.
Bool Snapshot_IsRoamingVMBytes(const DictionaryFileBytes *bytes)
{
   if (bytes == NULL) {
      return FALSE;
   }
   Dictionary *d = Dictionary_Create();
   if (!Dictionary_LoadFileBytes(d, bytes, ROAMINGVM_DICT_LEVEL)) {
      Dictionary_Free(d);
      return FALSE;
   }
   Bool r = RoamingVMIsEnabled(d);
   Dictionary_Free(d);
   return r;
}

// Releases a record in any state of completion, which Snapshot_InitRoamingVMCache needs when
// InitCache stops halfway. It does not unregister the session in the master.
void Snapshot_FreeRoamingVMCache(RoamingVMCache *cache)
{
   if (cache == NULL) {
      return;
   }
   FreeCacheStrings(cache);
   if (cache->keyLocatorState != NULL) {
      KeyLocator_FreeState(cache->keyLocatorState);
   }
   if (cache->userRing != NULL) {
      KeySafeUserRing_Destroy(cache->userRing);
   }
   free(cache);
}

// Decides whether this shadow may be used given the sessions in the master. Foreign sessions
// refuse it at any level. Below level 3 no registered session is needed; from level 3 on the
// shadow must find its own. So level 4 with no session of its own gives CACHECONFLICT, while level
// 2 passes.
static SnapshotError BindShadow(RoamingVMCache *c)
{
   int32 klass = 0;
   Bool ownSyncing = FALSE;
   SnapshotError e = RoamingVMClassifySessions(c, &c->sessionIndex, &klass, &ownSyncing);
   if (!Snapshot_IsSuccess(e)) {
      Log("RoamingVMBindShadow: error classifying sessions: %s\n", Snapshot_Err2String(e));
      return e;
   }
   c->syncing = c->sessionIndex >= 0 && ownSyncing;
   if (klass == 1) {
      Log("This VM cannot be used because it has an existing session.\n");
      return Err(SNAPSHOT_ERROR_SESSCONFLICT);
   }
   if (klass == 2) {
      Warning("This VM has an existing session on another host which has partially "
              "synchronized.  To avoid corruption of this VM, you must return to that host "
              "and finish the synchronization there.");
      return Err(SNAPSHOT_ERROR_SYNCINPROGRESS);
   }
   if (c->shadowLevel < 3) {
      // A session still marked as syncing while the shadow is below level 3 means that sync had
      // finished, so the flag is cleared in the record. The master is not changed here.
      if (c->syncing) {
         Log("RoamingVMBindShadow: previous syncing session is fully complete.\n");
         c->syncing = FALSE;
      }
   } else if (c->sessionIndex == -1) {
      Log("RoamingVMBindShadow: existing shadow not mapped.\n");
      return Err(SNAPSHOT_ERROR_CACHECONFLICT);
   }
   return Ok();
}

// Fills a zeroed record that already has masterConfig. It frees nothing on failure: the caller
// releases the record with whatever was set by then.
static SnapshotError InitCache(const char *full, RoamingVMCache *c)
{
   if (!KeyLocator_AllocState(NULL, NULL, &c->keyLocatorState)) {
      // Makes sure that freeing the record does not touch a state that was never allocated.
      c->keyLocatorState = NULL;
      return Err(SNAPSHOT_ERROR_MEM);
   }
   KeyLocator_EnableKeyCache(c->keyLocatorState);
   const char *host = Hostinfo_NameGet();
   if (host == NULL) {
      Log("SnapshotInitRoamingVMCache: Unable to get host name.\n");
   }
   c->hostName = Dup(host != NULL ? host : "");
   c->cacheDir = RoamingVMGetCacheDir();

   Dictionary *master = RoamingVMLoad(c->masterConfig);
   if (master == NULL) {
      Log("Snapshot_InitRoamingVMCache: could not load master config file.\n");
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   // May put a fresh id into c->newCacheId if the master has none; the shadow directory is then a
   // new one.
   SnapshotError e = ShadowDirOf(master, c, &c->shadowDir);
   Dictionary_Free(master);
   if (!Snapshot_IsSuccess(e)) {
      Log("Snapshot_InitRoamingVMCache: could not compute shadow directory.\n");
      return e;
   }
   c->shadowConfig = RoamingVMShadowConfigPath(c->masterConfig, c->shadowDir);
   File_GetPathName(c->masterConfig, &c->masterDir, &c->configName);

   // A shadow that cannot be loaded is not an error: the level stays 0, as for a VM that has not
   // been cached yet.
   Dictionary *shadow = RoamingVMLoad(c->shadowConfig);
   c->shadowLevel = 0;
   if (shadow != NULL) {
      int32 level = Dictionary_IsDefined(shadow, "roamingVM.shadowLevel")
                       ? Dict_GetLongPlain(shadow, 0, "roamingVM.shadowLevel")
                       : 0;
      Dictionary_Free(shadow);
      // Levels 0 to 4 are accepted. 5 is refused like a value out of range, and a negative one
      // must be caught before the cast to unsigned.
      if (level == 5 || level < 0 || level > 5) {
         Log("Snapshot_InitRoamingVMCache: invalid shadow.\n");
         return Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
      }
      c->shadowLevel = (uint32)level;
   }
   // Has to be set before BindShadow, because the classification compares it with the ids in the
   // master.
   c->sessionId = RoamingVMGetSessionID(c->shadowConfig);
   c->sessionIndex = -1;

   e = BindShadow(c);
   if (!Snapshot_IsSuccess(e)) {
      Log("Snapshot_InitRoamingVMCache: error binding to shadow: %s.\n", Snapshot_Err2String(e));
      return e;
   }
   // The path opened must be either the master or the shadow computed from the master's cache id.
   // If "/tmp/x/vm.cfg" names the parent "/m/vm.cfg", whose id leads to "/c/x/vm.cfg", it matches
   // neither and is refused. This catches a copied shadow, or one left over after the master got a
   // new cache id.
   if (strcmp(full, c->masterConfig) != 0 && strcmp(full, c->shadowConfig) != 0) {
      Log("Snapshot_InitRoamingVMCache: invalid config path. Called on shadow config file "
          "with a parent that did not point back to this shadow.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   Log("Roaming VM init: master '%s'\n", c->masterConfig);
   Log("Roaming VM init: shadow '%s'\n", c->shadowConfig);
   return Ok();
}

// Success does not imply a record: *cache stays NULL when the configuration cannot be loaded or is
// not roaming, and the caller then goes on as with an ordinary VM. A record that is returned
// belongs to the caller, who releases it with Snapshot_FreeRoamingVMCache.
SnapshotError Snapshot_InitRoamingVMCache(const char *cfgPath, Bool inProcess,
                                          RoamingVMCache **cache)
{
   if (cfgPath == NULL || cache == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *cache = NULL;
   char *full = File_FullPath(cfgPath);
   if (full == NULL) {
      Log("%s: File_FullPath failed on %s\n", "Snapshot_InitRoamingVMCache", cfgPath);
      return SnapshotError_Make(SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR);
   }
   Dictionary *d = RoamingVMLoad(full);
   if (d == NULL || !RoamingVMIsEnabled(d)) {
      if (d != NULL) {
         Dictionary_Free(d);
      }
      free(full);
      return Ok();
   }
   Dictionary_Free(d);

   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(full, &masterPath);
   if (!Snapshot_IsSuccess(e)) {
      Log("Snapshot_InitRoamingVMCache: unable to compute master config path.\n");
      free(full);
      return e;
   }
   RoamingVMCache *c = static_cast<RoamingVMCache *>(calloc(1, sizeof *c));
   VERIFY(c != NULL);
   c->inProcess = inProcess;
   // calloc leaves 0, which would be a valid index, so "no session" has to be set explicitly.
   c->sessionIndex = -1;
   // The record takes over masterPath, so it is not freed separately, not even on failure.
   c->masterConfig = masterPath;
   if (masterPath == NULL) {
      Log("Snapshot_InitRoamingVMCache: could not load master config file.\n");
      e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   } else {
      e = InitCache(full, c);
   }
   free(full);
   if (!Snapshot_IsSuccess(e)) {
      Snapshot_FreeRoamingVMCache(c);
      return e;
   }
   *cache = c;
   return e;
}

// Until mountChecked is set, a level above 1 is reported as 1: a record at level 4 answers 1
// before and 4 after. Code that needs the stored level regardless uses Snapshot_GetRawShadowLevel.
uint32 Snapshot_GetShadowLevel(const RoamingVMCache *cache)
{
   if (cache == NULL) {
      return 0;
   }
   if (cache->mountChecked || cache->shadowLevel <= 1) {
      return cache->shadowLevel;
   }
   return 1;
}

// The level as read from the shadow, without the restriction applied by Snapshot_GetShadowLevel.
// No record counts as level 0.
uint32 Snapshot_GetRawShadowLevel(const RoamingVMCache *cache)
{
   return cache != NULL ? cache->shadowLevel : 0;
}

Bool Snapshot_IsSessionSyncing(const RoamingVMCache *cache)
{
   return cache != NULL && cache->syncing;
}

// Returns a copy that the caller frees and that outlives the record; NULL stands for no record or
// no path.
char *Snapshot_GetMasterConfigFile(const RoamingVMCache *cache)
{
   return cache != NULL && cache->masterConfig != NULL && *cache->masterConfig != '\0'
             ? Dup(cache->masterConfig)
             : NULL;
}

char *Snapshot_GetShadowConfigFile(const RoamingVMCache *cache)
{
   return cache != NULL && cache->shadowConfig != NULL && *cache->shadowConfig != '\0'
             ? Dup(cache->shadowConfig)
             : NULL;
}

/* ---------------------------------------------------------------------------------- */
/* Inspecting and administering */

SnapshotError Snapshot_GetConflicts(const char *cfgPath, RoamingVMConflict **conflicts)
{
   if (cfgPath == NULL || conflicts == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   *conflicts = NULL;
   // Zeroed so that FreeCacheStrings can run at the end however far AdminCache got.
   RoamingVMCache c = {};
   Dictionary *master = NULL;
   SnapshotError e = AdminCache(cfgPath, &c, &master);
   if (Snapshot_IsSuccess(e)) {
      char *dir = NULL;
      e = ShadowDirOf(master, &c, &dir);
      if (Snapshot_IsSuccess(e)) {
         c.shadowConfig = RoamingVMShadowConfigPath(c.masterConfig, dir);
         // If the master has no cache id, the directory comes from a fresh random one and holds no
         // shadow, so the session id is NULL and every session that has an id is listed as a
         // conflict.
         c.sessionId = RoamingVMGetSessionID(c.shadowConfig);
      }
      free(dir);
   }
   if (Snapshot_IsSuccess(e)) {
      RoamingVMSessionList *list = RoamingVMReadSessionList(c.masterConfig);
      if (list == NULL) {
         e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      } else {
         for (int32 i = 0; i < list->count; i++) {
            const RoamingVMSession *s = &list->entries[i];
            // Sessions with an id are compared by id, the others by host name alone. Unlike
            // RoamingVMClassifyList, a session without an id on this host is not reported even if
            // the shadow has an id.
            bool conflict = s->id != NULL
                               ? c.sessionId == NULL || strcmp(c.sessionId, s->id) != 0
                               : strcmp(s->host, c.hostName) != 0;
            if (conflict) {
               RoamingVMConflict *n = static_cast<RoamingVMConflict *>(calloc(1, sizeof *n));
               VERIFY(n != NULL);
               n->hostName = Dup(s->host);
               // Each entry is put in front, so the result is in reverse order of the master's
               // list. Success with a NULL list means that there are no conflicts.
               n->next = *conflicts;
               *conflicts = n;
            }
         }
         RoamingVMFreeSessionList(list);
      }
   }
   if (master != NULL) {
      Dictionary_Free(master);
   }
   FreeCacheStrings(&c);
   return e;
}

void Snapshot_FreeConflicts(RoamingVMConflict *conflicts)
{
   while (conflicts != NULL) {
      // Read before the node is freed, as it cannot be read afterwards.
      RoamingVMConflict *next = conflicts->next;
      free(conflicts->hostName);
      free(conflicts);
      conflicts = next;
   }
}

// Either output may be NULL if the caller does not want it. A master that cannot be loaded or has
// no time recorded is no error: the time is 0 and the text NULL. The caller frees the text.
SnapshotError Snapshot_GetLastFullSynchTime(const char *cfgPath, int64 *seconds, char **text)
{
   if (cfgPath == NULL) {
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(cfgPath, &masterPath);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   long long secs = 0;
   Dictionary *d = RoamingVMLoad(masterPath);
   if (d != NULL) {
      char *v = GetPlainString(d, "roamingVM.lastFullSynchTime");
      // The value is stored as decimal text and read as a 64-bit number; text that does not start
      // with a number counts as 0.
      if (v == NULL || sscanf(v, "%lld", &secs) != 1) {
         secs = 0;
      }
      free(v);
      Dictionary_Free(d);
   }
   free(masterPath);
   if (seconds != NULL) {
      *seconds = secs;
   }
   if (text != NULL) {
      *text = secs != 0 ? TimeUtil_FormatCTime(secs) : NULL;
   }
   return Ok();
}

// Checks that the session bound when the record was opened is still the one in the master. Below
// level 3 no session is required, so there is nothing to check.
SnapshotError Snapshot_ValidateRoamingVMSessions(RoamingVMCache *cache)
{
   if (cache == NULL) {
      Log("Snapshot_ValidateRoamingVMSessions: invalid input to function.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   if (cache->shadowLevel < 3) {
      return Ok();
   }
   if (cache->sessionIndex == -1) {
      Log("Snapshot_ValidateRoamingVMSessions: invalid cache, no session index.\n");
      return Err(SNAPSHOT_ERROR_INVAL);
   }
   int32 index = -1, klass = 0;
   SnapshotError e = RoamingVMClassifySessions(cache, &index, &klass, NULL);
   if (!Snapshot_IsSuccess(e)) {
      Log("Snapshot_ValidateRoamingVMSessions: error classifying sessions: %s\n",
          Snapshot_Err2String(e));
      return e;
   }
   // The position must match too, not just the id. If our session was entry 1 and entry 0 has been
   // removed since, it is found at 0 and reported as lost, because the record's index no longer
   // points to it.
   if (index != cache->sessionIndex || klass != 0) {
      Log("Snapshot_ValidateRoamingVMSessions: failed validation of current roaming VM "
          "session.\n");
      return Err(SNAPSHOT_ERROR_SESSIONLOST);
   }
   return Ok();
}

SnapshotError Snapshot_DiscardAllSessions(const char *cfgPath)
{
   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(cfgPath, &masterPath);
   if (!Snapshot_IsSuccess(e)) {
      return e;
   }
   if (masterPath == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   MasterLock lock(masterPath);
   // Each step depends on the one before, so a failed lock leaves all three pointers NULL. The
   // error is then chosen in the same order, with the lock first.
   RoamingVMSessionList *sessions = lock.Held() ? RoamingVMReadSessionList(masterPath) : NULL;
   RoamingVMDiscardedList *discarded = sessions != NULL ? RoamingVMReadDiscardedList(masterPath)
                                                        : NULL;
   // Every session is discarded under the master's present cache id, which tells
   // Snapshot_DeleteDiscardedSessions later which directory to look in.
   char *cid = discarded != NULL ? GetPlainString(discarded->dict, "roamingVM.cacheId") : NULL;
   if (!lock.Held()) {
      e = Err(SNAPSHOT_ERROR_MASTERWRITE);
   } else if (sessions == NULL || discarded == NULL || cid == NULL) {
      e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   } else {
      for (int32 i = 0; i < sessions->count; i++) {
         const char *id = sessions->entries[i].id;
         AppendDiscarded(discarded, id != NULL ? id : "", cid);
      }
      // The session keys are unset in the discarded list's dictionary, since that is the one
      // written; the copy loaded with sessions is thrown away. Sessions thus leave one list and
      // enter the other in a single write, and no reader finds them in neither.
      Dictionary_Unset(discarded->dict, "roamingVM.session.count");
      // Runs to storedCount and not to count, so that the keys of entries dropped while reading
      // are cleared as well.
      for (int32 i = 0; i < sessions->storedCount; i++) {
         Dictionary_UnsetFormat(discarded->dict, "roamingVM.session.%d.host", i);
         Dictionary_UnsetFormat(discarded->dict, "roamingVM.session.%d.id", i);
         Dictionary_UnsetFormat(discarded->dict, "roamingVM.session.%d.syncing", i);
      }
      if (!RoamingVMWriteDiscardedList(discarded, masterPath)) {
         e = Err(SNAPSHOT_ERROR_MASTERWRITE);
      }
   }
   free(cid);
   RoamingVMFreeDiscardedList(discarded);
   RoamingVMFreeSessionList(sessions);
   // The lock is still held here and is released on return, using its own copy of the path.
   free(masterPath);
   return e;
}

// Deletes the cache directories on this machine that belong to discarded sessions and takes those
// sessions off the master's list. Entries whose shadow is not found here stay, as they may belong
// to another machine's cache.
SnapshotError Snapshot_DeleteDiscardedSessions(const char *cfgPath)
{
   char *cacheDir = RoamingVMGetCacheDir();
   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(cfgPath, &masterPath);
   if (!Snapshot_IsSuccess(e)) {
      free(cacheDir);
      return e;
   }
   if (masterPath == NULL || !File_Exists(masterPath)) {
      free(cacheDir);
      free(masterPath);
      return Err(SNAPSHOT_ERROR_MASTERMISSING);
   }
   char *configName = NULL;
   File_GetPathName(masterPath, NULL, &configName);
   MasterLock lock(masterPath);
   RoamingVMDiscardedList *list = lock.Held() ? RoamingVMReadDiscardedList(masterPath) : NULL;
   if (!lock.Held()) {
      e = Err(SNAPSHOT_ERROR_MASTERWRITE);
   } else if (list == NULL) {
      e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   } else {
      // The index advances only when an entry stays; after a removal the next entry has moved into
      // the same position.
      for (int32 i = 0; i < list->count && Snapshot_IsSuccess(e);) {
         RoamingVMDiscardedSession *s = &list->entries[i];
         char *name = NULL;
         if (!RoamingVMCacheIdToDirName(s->cid, &name)) {
            /* The id names the directory that is deleted: refuse anything but an id. */
            Log("RoamingVM: refusing discarded cache id '%s' of the master.\n", s->cid);
            e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
            break;
         }
         std::string dir = std::string(cacheDir) + "/" + name;
         free(name);
         std::string shadow = dir + "/" + (configName != NULL ? configName : "");
         char *sid = RoamingVMGetSessionID(shadow.c_str());
         // The directory goes only if the shadow in it still has the discarded session's id. A
         // cache id can be shared by a newer session, whose shadow then has another id and must
         // survive.
         bool mine = sid != NULL && strcmp(sid, s->id) == 0;
         free(sid);
         if (mine) {
            // An entry leaves the list only after its directory is gone. A failed deletion keeps
            // it, so that a later call can try again.
            if (File_DeleteDirectoryTree(dir.c_str())) {
               free(s->id);
               free(s->cid);
               memmove(&list->entries[i], &list->entries[i + 1],
                       (size_t)(list->count - i - 1) * sizeof list->entries[0]);
               list->count--;
               continue;
            }
            Log("Snapshot_DeleteDiscardedSessions: unable to delete the discarded cache "
                "directory '%s'.\n", dir.c_str());
         }
         i++;
      }
      // The master is left unwritten when nothing was removed.
      if (Snapshot_IsSuccess(e) && list->count != list->storedCount &&
          !RoamingVMWriteDiscardedList(list, masterPath)) {
         e = Err(SNAPSHOT_ERROR_MASTERWRITE);
      }
   }
   RoamingVMFreeDiscardedList(list);
   free(configName);
   free(masterPath);
   free(cacheDir);
   return e;
}

// Gives the master a new cache id, so the shadow directory computed from it changes for every
// machine. The old directory is neither moved nor deleted. The id is made first, so that a failure
// there leaves the master untouched.
SnapshotError Snapshot_ChangeShadowDirectory(const char *cfgPath)
{
   char *id = UUID_CreateRandom();
   if (id == NULL) {
      Log("RoamingVM: unable to create a cache id.\n");
      return Err(SNAPSHOT_ERROR_CRYPTO);
   }
   char *masterPath = NULL;
   SnapshotError e = RoamingVMGetMasterConfigPath(cfgPath, &masterPath);
   if (Snapshot_IsSuccess(e) && (masterPath == NULL || !File_Exists(masterPath))) {
      e = Err(SNAPSHOT_ERROR_MASTERMISSING);
   }
   if (Snapshot_IsSuccess(e)) {
      // Loading, changing and writing happen under one lock, because the write puts back the whole
      // file, sessions included.
      MasterLock lock(masterPath);
      Dictionary *d = lock.Held() ? RoamingVMLoad(masterPath) : NULL;
      if (!lock.Held()) {
         e = Err(SNAPSHOT_ERROR_MASTERWRITE);
      } else if (d == NULL) {
         e = Err(SNAPSHOT_ERROR_MASTERCORRUPT);
      } else {
         Dict_SetStringPlain(d, id, "roamingVM.cacheId");
         if (!Dictionary_WriteFileIO(d, masterPath)) {
            e = Err(SNAPSHOT_ERROR_MASTERWRITE);
         }
      }
      if (d != NULL) {
         Dictionary_Free(d);
      }
   }
   free(masterPath);
   free(id);
   return e;
}

// Sets the roaming switch in the parent that the given configuration names, not in the
// configuration itself. There is no return value: each failure, including a missing parent entry,
// is logged and leaves the parent as it was.
void Snapshot_SetRoamingVMInParent(const char *cfgPath, Bool enabled)
{
   char *full = cfgPath != NULL ? File_FullPath(cfgPath) : NULL;
   if (full == NULL) {
      Log("%s: File_FullPath failed on %s.\n", "Snapshot_SetRoamingVMInParent",
          cfgPath != NULL ? cfgPath : "");
      return;
   }
   Dictionary *d = RoamingVMLoad(full);
   free(full);
   if (d == NULL) {
      Log("RoamingVM: Unable to load config file while setting Roaming VM toggle.\n");
      return;
   }
   char *parent = GetPlainString(d, "roamingVM.parent");
   Dictionary_Free(d);
   if (parent == NULL) {
      Log("RoamingVM: Unable to get parent config file paht while setting Roaming VM "
          "toggle.\n");
      return;
   }
   char *parentFull = File_FullPath(parent);
   if (parentFull == NULL) {
      Log("%s: File_FullPath failed on %s.\n", "Snapshot_SetRoamingVMInParent", parent);
      free(parent);
      return;
   }
   free(parent);
   MasterLock lock(parentFull);
   // Loaded only once the lock is held, since the whole parent file is written back. Failing to
   // lock and failing to load end in the same message.
   Dictionary *p = lock.Held() ? RoamingVMLoad(parentFull) : NULL;
   if (p == NULL) {
      Log("RoamingVM: Unable to load parent config file while setting Roaming VM toggle.\n");
   } else {
      Dict_SetBoolPlain(p, enabled, "roamingVM.enabled");
      if (!Dictionary_WriteFileIO(p, parentFull)) {
         Log("RoamingVM: Unable to update parent config file while setting Roaming VM "
             "toggle.\n");
      }
      Dictionary_Free(p);
   }
   free(parentFull);
}

namespace {

// Carries the destination dictionary through the iterator's untyped client data pointer.
struct CopyState {
   Dictionary *to;
};

void CopyNonRoaming(const char *name, const char *text, int, void *clientData)
{
   // The prefix is ten characters with its dot and compared without regard to case, so
   // "roamingvm.shadow" is left out while "roamingVMx" is copied.
   if (strncasecmp(name, "roamingVM.", 10) == 0) {
      return;
   }
   Dict_SetString(static_cast<CopyState *>(clientData)->to, text, "%s", name);
}

} // namespace

Bool Snapshot_RemoveRoamingVMEntries(const char *cfgPath)
{
   return Snapshot_RemoveRoamingVMEntriesAnd(cfgPath, NULL);
}

// Rebuilds the configuration without its roaming entries and overwrites the file. The caller's
// edit, if given, sees the new dictionary after the removal and before the write, so both changes
// reach the disk together. Returns FALSE with the file unchanged if it cannot be loaded, is
// encrypted, or its snapshot information cannot be read.
Bool Snapshot_RemoveRoamingVMEntriesAnd(const char *cfgPath, void (*edit)(Dictionary *dict))
{
   Dictionary *d = RoamingVMLoad(cfgPath);
   if (d == NULL || Dictionary_IsEncrypted(d)) {
      if (d != NULL) {
         Dictionary_Free(d);
      }
      return FALSE;
   }
   /*
    * Only the current disks' device names are needed: the disks themselves are not opened.
    * No lock either: the configuration is rewritten below without one, and the snapshot
    * file read here is only ever replaced whole, so a read sees one version or the other.
    */
   SnapshotConfigInfo *info = NULL;
   SnapshotError e =
      SnapshotConfigInfoRead(cfgPath, NULL, NULL, isKYRN, SNAPSHOT_LOCK_NONE, &info);
   if (!Snapshot_IsSuccess(e)) {
      Dictionary_Free(d);
      return FALSE;
   }
   // The per-disk roaming keys start with the device name, not with "roamingVM.", so the copy
   // filter would let them through. They are unset here first: for a device "scsi0:0" that
   // includes "scsi0:0.rcFileName".
   SnapshotTreeNode *cs = info->currentState;
   for (int i = 0; cs != NULL && i < cs->numDisks; i++) {
      const char *dev = cs->disks[i].node;
      Dictionary_UnsetFormat(d, "%s.rcFileName", dev);
      Dictionary_UnsetFormat(d, "%s.wcFileName", dev);
      Dictionary_UnsetFormat(d, "%s.masterFileName", dev);
   }
   SnapshotConfigInfoFree(info);
   Dictionary *out = Dictionary_Create();
   CopyState st = {out};
   // Copies into a second dictionary instead of unsetting keys in d while d is being iterated.
   Dictionary_Iterate(d, CopyNonRoaming, &st, FALSE);
   if (edit != NULL) {
      edit(out);
   }
   Bool ok = Dictionary_Write(out, cfgPath);
   Dictionary_Free(out);
   Dictionary_Free(d);
   return ok;
}
