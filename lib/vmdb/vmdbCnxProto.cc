/*
 * The sections that two connected databases exchange: writing them from operation
 * lists, tuples and schema, and reading one section at a time.
 *
 * Everything a peer sends is outside input. Record paths are relative to the section's
 * header and must stay below it: an absolute path, a ".." component or a "_" in an
 * array index (which would forge another connection's tag) fails the section before
 * anything is applied, and so does a path that would not keep this connection's tag.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

#include "vmdbCnxInt.h"
#include "vmdbCtxInt.h"
#include "log.h"

namespace {

// Every section is a run of strings closed by this one. A section is a keyword, an optional
// header, a separator, then records that each end in a separator, and one more separator where the
// next record would start. A status of 0 travels as "STATUS", "0", separator, separator. Readers
// find both record and section ends by this token, so a writer that omits or adds one leaves the
// peer reading out of step for the rest of the stream.
const char kSep[] = "\n";

// Accepts NULL because the string may come from RAlloc, which can leave its result NULL.
bool
IsSep(const char *s)
{
   return s != NULL && s[0] == '\n' && s[1] == '\0';
}

int
W(VmdbCnx *cnx, const char *s)
{
   return cnx->pipe->WriteStr(cnx->pipe, s);
}

int
WInt(VmdbCnx *cnx, int v)
{
   // An int needs at most 11 characters, as in -2147483648, so the conversion always fits and
   // leaves room for the terminator.
   char buf[16];
   *std::to_chars(buf, buf + sizeof buf - 1, v).ptr = '\0';
   return W(cnx, buf);
}

int
WSeq(VmdbCnx *cnx, uint64 v)
{
   char buf[32];
   VmdbUtil_FormatIndex(buf, sizeof buf, v);
   return W(cnx, buf);
}

int
R(VmdbCnx *cnx, char *buf, size_t size)
{
   return cnx->pipe->ReadStr(cnx->pipe, buf, size);
}

int
RAlloc(VmdbCnx *cnx, char **out)
{
   *out = NULL;
   return cnx->pipe->AllocReadStr(cnx->pipe, &cnx->pool, out);
}

// Leaves the enclosing function at once, so it may only be used where no lock is held and nothing
// is waiting to be freed. Loops that hold either carry the result in res instead.
#define TRY(x)              \
   do {                     \
      int res_ = (x);       \
      if (res_ < 0) {       \
         return res_;       \
      }                     \
   } while (0)

/*
 * A path a peer sent relative to a base: no absolute path, no climbing, no tags. A tag
 * is a connection's number and "_" right after the hash signs; other names may hold
 * "_" (the console's message events are "#_mks<n>").
 */
bool
RelativePathIsSafe(const char *rel)
{
   // An absolute path would replace the base when it is resolved instead of extending it.
   if (rel[0] == '/') {
      return false;
   }
   const char *p = rel;
   while (*p != '\0') {
      const char *end = strchr(p, '/');
      size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
      // Compares whole components, so "..a" or "a.b" pass while ".." and "." are refused wherever
      // they stand.
      if ((len == 2 && p[0] == '.' && p[1] == '.') || (len == 1 && p[0] == '.')) {
         return false;
      }
      if (p[0] == '#') {
         // For "##12_3" the scan starts at index 2, stops at index 4 on "_" after two digits, and
         // the path is refused. For "#_mks0" it finds no digit after the hash sign, so the name
         // passes.
         size_t i = p[1] == '#' ? 2 : 1, digits = i;
         while (i < len && p[i] >= '0' && p[i] <= '9') {
            i++;
         }
         if (i > digits && i < len && p[i] == '_') {
            return false;   /* "<n>_" is a connection's tag */
         }
      }
      p += len;
      if (*p == '/') {
         p++;
      }
   }
   return true;
}

bool
IsWholeNumber(const char *s)
{
   if (*s == '\0') {
      return false;
   }
   for (; *s != '\0'; s++) {
      if (!isdigit((unsigned char)*s)) {
         return false;
      }
   }
   return true;
}

/* A number of a VERSION record: -1 unless the text is wholly a decimal number. */
int
ParseVersion(const char *s)
{
   // One leading sign is allowed, so "+2" gives 2. More than nine digits give -1 before strtol is
   // reached, which keeps the result within an int.
   const char *p = s[0] == '-' || s[0] == '+' ? s + 1 : s;
   if (!IsWholeNumber(p) || strlen(p) > 9) {
      return -1;
   }
   return (int)strtol(s, NULL, 10);
}

void
FreeStr(VmdbCnx *cnx, char *s)
{
   if (s != NULL) {
      MemPool_Free(&cnx->pool, s);
   }
}

bool
IsPublisher(const VmdbCnx *cnx)
{
   return cnx->mode == 1;
}

} // namespace

/* ---- Paths --------------------------------------------------------------------------- */

bool
VmdbCnxMapPath(VmdbCnx *cnx, const char *path, int direction, char *out)
{
   // An offset of 0 means that no subscription arrays exist yet, so there is nothing to map.
   if (cnx->remotePaths == 0 || path == NULL) {
      return false;
   }
   uint32 *local = VmdbCnxArray(cnx, cnx->localPaths);
   uint32 *remote = VmdbCnxArray(cnx, cnx->remotePaths);
   for (int32 i = 0; i < cnx->subCount; i++) {
      const char *from = VmdbCnxStr(cnx, direction == 1 ? local[i] : remote[i]);
      // Only the exact path of a subscription matches; a path below one gives false. Callers
      // therefore map the header of a section and keep the records relative to it. The out buffer
      // has to hold any stored path, hence VMDB_PATH_SIZE at the callers.
      if (strcmp(from, path) == 0) {
         strcpy(out, VmdbCnxStr(cnx, direction == 1 ? remote[i] : local[i]));
         return true;
      }
   }
   return false;
}

// Turns a path of the publisher's database into the one its peer knows: with the tag "12_",
// "/vm/##12_3" becomes "/vm/##3". Indexes with a single hash sign are copied unchanged. An ordered
// index with another tag belongs to a different connection, and callers skip that entry. On false,
// out holds an unterminated part of the path and must not be read.
bool
VmdbCnxStripTag(VmdbCnx *cnx, const char *path, char *out)
{
   const char *tag = VmdbCnxStr(cnx, cnx->tag);
   size_t tagLen = strlen(tag);
   size_t o = 0;
   const char *p = path;
   while (*p != '\0') {
      // Two hash signs count only at the start of a component, the same test VmdbCnxAddTag makes,
      // so that the two functions undo each other.
      bool ordered = p[0] == '#' && p[1] == '#' && (p == path || p[-1] == '/');
      if (ordered) {
         out[o++] = '#';
         out[o++] = '#';
         p += 2;
         if (strncmp(p, tag, tagLen) != 0) {
            return false;
         }
         p += tagLen;
         continue;
      }
      out[o++] = *p++;
   }
   out[o] = '\0';
   return true;
}

// The inverse of VmdbCnxStripTag, applied to paths received from the peer: with the tag "12_",
// "/vm/##3" becomes "/vm/##12_3". It rewrites the path in place, so the caller's buffer must hold
// VMDB_MAX_PATH_LEN characters and the terminator. When the result would be longer, the path is
// left as it was.
bool
VmdbCnxAddTag(VmdbCnx *cnx, char *path)
{
   const char *tag = VmdbCnxStr(cnx, cnx->tag);
   size_t tagLen = strlen(tag);
   std::string s = path;
   // Written as i + 1 < size, since size - 1 would wrap round for an empty path.
   for (size_t i = 0; i + 1 < s.size(); i++) {
      if (s[i] == '#' && s[i + 1] == '#' && (i == 0 || s[i - 1] == '/')) {
         s.insert(i + 2, tag);
         // Steps over the hash signs and the inserted tag, so that the scan goes on in the part
         // that came from the path.
         i += 2 + tagLen;
      }
   }
   if (s.size() > VMDB_MAX_PATH_LEN) {
      return false;
   }
   strcpy(path, s.c_str());
   return true;
}

// Sends a path as the number of leading bytes it shares with the previous one, then the remainder.
// After "cfg/disk0", the path "cfg/disk1/size" goes out as "8" and "1/size", and prev becomes the
// whole new path. VmdbCnxReadPath keeps the same prev on the other side, so both must start each
// section with an empty prev and update it for every record sent.
int
VmdbCnxWritePath(VmdbCnx *cnx, char *prev, const char *path)
{
   if (prev == NULL) {
      return W(cnx, path);
   }
   size_t n = 0;
   // Stopping at the end of prev also covers a shorter path, whose terminator differs from the
   // byte in prev.
   while (prev[n] != '\0' && prev[n] == path[n]) {
      n++;
   }
   TRY(WInt(cnx, (int)n));
   int res = W(cnx, path + n);
   /* The shared part (n < VMDB_PATH_SIZE: prev holds it) is in place already; the rest
    * is cut where prev ends. */
   size_t rest = strnlen(path + n, VMDB_PATH_SIZE - 1 - n);
   memcpy(prev + n, path + n, rest);
   prev[n + rest] = '\0';
   return res;
}

// Rebuilds a path from its shared length and remainder: with prev "cfg/disk0", the strings "8" and
// "1/size" give "cfg/disk1/size". The count comes from the peer, so it is checked against both the
// output buffer and the length of prev before any byte is copied. A failure leaves prev as it was.
int
VmdbCnxReadPath(VmdbCnx *cnx, char *prev, char *out, size_t size)
{
   if (prev == NULL) {
      return R(cnx, out, size);
   }
   // Room for nine digits, so the value parsed below cannot overflow.
   char count[10];
   TRY(R(cnx, count, sizeof count));
   if (!IsWholeNumber(count)) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   size_t n = strtoul(count, NULL, 10);
   if (n >= size) {
      return VMDB_E_BUFFER_TOO_SMALL;
   }
   if (n > strlen(prev)) {
      return VMDB_E_PIPE_BAD_TOKEN;   // nothing of the previous path is that long
   }
   memcpy(out, prev, n);
   int res = R(cnx, out + n, size - n);
   if (res < 0) {
      return res;
   }
   size_t rest = strlen(out + n);
   if (n + rest > VMDB_MAX_PATH_LEN) {
      return VMDB_E_BUFFER_TOO_SMALL;   // could not be kept as the previous path
   }
   // Copies the terminator too, which cuts off what is left of a longer previous path.
   memcpy(prev + n, out + n, rest + 1);   // the first n bytes are prev's own already
   return res;
}

/* ---- Writers ------------------------------------------------------------------------- */

int
VmdbCnxSendVersion(VmdbCnx *cnx)
{
   // The keyword is followed directly by a separator because this section has no header; the
   // numbers form its single record. RecvVersion on a publisher accepts exactly this pair, so the
   // values here and the comparison there have to change together.
   TRY(W(cnx, "VERSION"));
   TRY(W(cnx, kSep));
   TRY(W(cnx, "1"));
   TRY(W(cnx, "2"));
   TRY(W(cnx, kSep));
   return W(cnx, kSep);
}

int
VmdbCnxSendStatus(VmdbCnx *cnx, int code)
{
   // The code stands in the header position, without a separator after the keyword.
   // VmdbCnxRecvStatus reads it as the header and RecvStatusSection parses it from there.
   TRY(W(cnx, "STATUS"));
   TRY(WInt(cnx, code));
   TRY(W(cnx, kSep));
   return W(cnx, kSep);
}

// Writes a section without a header whose records are one string each. With no records, the
// keyword is followed by two separators: the first stands for the missing header and the second
// ends the section.
int
VmdbCnxWriteSection(VmdbCnx *cnx, const char *keyword, const std::vector<std::string> &records)
{
   TRY(W(cnx, keyword));
   TRY(W(cnx, kSep));
   for (auto &r : records) {
      TRY(W(cnx, r.c_str()));
      TRY(W(cnx, kSep));
   }
   return W(cnx, kSep);
}

namespace {

/* The schema half of the check below, for the records of one section. Records of one
 * array share a schema node, so the last node's answer is kept; it stays right while
 * the caller holds the database lock across the section. */
struct ReadCheckCache {
   char key[VMDB_SCHEMA_KEY_SIZE] = "";
   bool valid = false;
   VmdbError err = 0;
};

VmdbError
SchemaMayRead(VmdbDb *db, const char *path, ReadCheckCache *cache)
{
   // Without a cache the caller makes no promise about the lock, so each path gets a full check of
   // its own.
   if (cache == NULL) {
      return VmdbDb_CheckAccess(db, path, VMDB_ACCESS_READ);
   }
   char buf[VMDB_SCHEMA_KEY_SIZE];
   const char *key = VmdbDbSchemaKey(path, buf);
   if (key == NULL) {
      return VMDB_E_NOT_FOUND;
   }
   // The list being sent often names many fields of the same kind in a row, and only a change of
   // schema key costs another lookup. The error is kept as well, so a node that is missing or
   // unreadable is also looked up once per run.
   if (!cache->valid || strcmp(key, cache->key) != 0) {
      VmdbSchemaRec *rec = VmdbDbFindSchemaExact(db, key);
      cache->err = rec == NULL                                   ? VMDB_E_NOT_FOUND
                   : (rec->accessFlags & VMDB_ACCESS_READ) == 0 ? VMDB_E_ACCESS_DENIED
                                                                : 0;
      snprintf(cache->key, sizeof cache->key, "%s", key);
      cache->valid = true;
   }
   return cache->err;
}

/* Whether the connection's peer may see a value: read bit, and on a publisher the
 * connection context's access policy. */
bool
PeerMayRead(VmdbCnx *cnx, const char *path, const char *value,
            ReadCheckCache *cache = NULL)
{
   if (SchemaMayRead(cnx->db, path, cache) != 0) {
      return false;
   }
   // The policy decides by value as well as by path, so its answer is asked for every record and
   // not cached with the schema's. VmdbCnxSendTuples calls this while it already holds the
   // database lock, so that lock has to nest.
   if (IsPublisher(cnx) && cnx->ctx != NULL) {
      VmdbDbLock(cnx->db);
      VmdbError err = VmdbCtxCheckAccess(cnx->ctx, NULL, path, VMDB_OP_GET, value);
      VmdbDbUnlock(cnx->db);
      if (err < 0) {
         return false;
      }
   }
   return true;
}

/* Record paths travel without their final "/" (the reader puts it back). */
void
TrimFinalSlash(char *rel)
{
   size_t len = strlen(rel);
   if (len > 0 && rel[len - 1] == '/') {
      rel[len - 1] = '\0';
   }
}

int
WriteRecord(VmdbCnx *cnx, int action, char *prev, char *relPath, uint64 seq,
            const char *value)
{
   TrimFinalSlash(relPath);
   if (action == VMDB_OP_UNSET) {
      // VmdbCnxReadPath and RecvTuples read fields by position, so the field itself is still
      // written, as an empty string.
      value = NULL;   // an unset carries no value, whatever the list kept
   }
   // The order of a tuple record: action, shared path length, path remainder, version, value,
   // separator. RecvTuples reads the same order.
   TRY(WInt(cnx, action));
   TRY(VmdbCnxWritePath(cnx, prev, relPath));
   TRY(WSeq(cnx, seq));
   TRY(W(cnx, value != NULL ? value : ""));
   return W(cnx, kSep);
}

struct EnumState {
   VmdbCnx *cnx;
   const char *base;
   char prev[VMDB_PATH_SIZE];
};

// Sends one stored tuple while VmdbDb_Enumerate walks a subscription. An entry without a value
// goes out as an unset with its version. Entries the peer may not see return 0 rather than an
// error, so the walk carries on; only a failed write returns a negative code.
VmdbError
SendAllTuplesEnumCb(void *data, const char *, const char *entryPath, const void *entry)
{
   EnumState *es = (EnumState *)data;
   VmdbCnx *cnx = es->cnx;
   const VmdbTuple *t = (const VmdbTuple *)entry;
   char stripped[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
   const char *path = entryPath;
   if (IsPublisher(cnx)) {
      if (!VmdbCnxStripTag(cnx, entryPath, stripped)) {
         return 0;
      }
      path = stripped;
   }
   const char *value = t->hasValue ? VmdbStr(cnx->db, t->value) : NULL;
   // Access is checked on the path as stored here, tag included, while the peer is sent the
   // stripped one.
   if (!PeerMayRead(cnx, entryPath, value)) {
      return 0;
   }
   if (VmdbUtil_MakeRelativePath(path, es->base, rel) != 0) {
      return 0;
   }
   int res = WriteRecord(cnx, t->hasValue ? VMDB_OP_SET : VMDB_OP_UNSET, es->prev, rel,
                         t->version, value);
   return res < 0 ? res : 0;
}

VmdbError
SendSchemaEnumCb(void *data, const char *, const char *entryPath, const void *entry)
{
   EnumState *es = (EnumState *)data;
   VmdbCnx *cnx = es->cnx;
   VmdbDb *db = cnx->db;
   const VmdbSchemaRec *rec = (const VmdbSchemaRec *)entry;
   char rel[VMDB_PATH_SIZE];
   if (VmdbUtil_MakeRelativePath(entryPath, es->base, rel) != 0) {
      return 0;
   }
   TrimFinalSlash(rel);
   // Every record needs a first string that is not the separator, because the reader takes a
   // separator in this place as the end of the section. RecvSchema does not use the value.
   TRY(W(cnx, "0"));
   TRY(VmdbCnxWritePath(cnx, es->prev, rel));
   TRY(WInt(cnx, rec->accessFlags));
   TRY(WInt(cnx, rec->type));
   // Absent strings go out empty so that the field count stays fixed; only the number of choices
   // varies, and it is sent ahead of them.
   const uint32 strs[] = {rec->defaultValue, rec->derivSrc, rec->derivDst, rec->xrefTarget};
   for (uint32 off : strs) {
      TRY(W(cnx, off != 0 ? VmdbStr(db, off) : ""));
   }
   TRY(WInt(cnx, rec->numChoices));
   const uint32 *choices = (const uint32 *)VmdbPtr(db, rec->choices);
   for (int32 i = 0; i < rec->numChoices; i++) {
      TRY(W(cnx, choices[i] != 0 ? VmdbStr(db, choices[i]) : ""));
   }
   return W(cnx, kSep) < 0 ? VMDB_E_PIPE_BROKEN : 0;
}

} // namespace

// Sends one list of operations as a TUPLES section under base. A subscriber translates base to the
// publisher's path and fails when base is not exactly a mount; a publisher uses it directly and
// strips its tag from each path. Operations that the peer may not see or that lie outside base are
// dropped silently, so the section can go out with no records.
int
VmdbCnxSendTuples(VmdbCnx *cnx, const char *base, VmdbOp *ops, bool linked)
{
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   VmdbDb *db = cnx->db;
   char prev[VMDB_PATH_SIZE] = "";
   char mapped[VMDB_PATH_SIZE];
   const char *header = base;
   if (!IsPublisher(cnx)) {
      if (!VmdbCnxMapPath(cnx, base, 1, mapped)) {
         return VMDB_E_BAD_SUBSCRIPTION;
      }
      header = mapped;
   }
   TRY(W(cnx, "TUPLES"));
   TRY(W(cnx, header));
   TRY(W(cnx, kSep));
   if (!linked) {
      VmdbOpsFillPointers(db, ops);
   }
   /*
    * One hold of the lock for the whole list (records go only to memory here) instead of
    * one per record, which also keeps the schema answers cached below exact.
    */
   VmdbDbLock(db);
   ReadCheckCache cache;
   int res = 0;
   // The result is carried in the loop condition rather than with TRY, which would return with the
   // database still locked.
   for (VmdbOp *op = ops; op != NULL && res >= 0; op = op->next) {
      char stripped[VMDB_PATH_SIZE], rel[VMDB_PATH_SIZE];
      const char *path = op->path;
      if (IsPublisher(cnx)) {
         if (!VmdbCnxStripTag(cnx, op->path, stripped)) {
            continue;
         }
         path = stripped;
      }
      if (op->kind == VMDB_OP_UNSET && VmdbUtil_IsOrderedArrayLeaf(op->path)) {
         continue;
      }
      if (!PeerMayRead(cnx, op->path, op->value, &cache)) {
         continue;
      }
      if (VmdbUtil_MakeRelativePath(path, base, rel) != 0) {
         continue;
      }
      res = WriteRecord(cnx, op->kind, prev, rel, op->version, op->value);
   }
   VmdbDbUnlock(db);
   return res < 0 ? res : W(cnx, kSep);
}

// Sends the full current contents below each path, one section per path, where VmdbCnxSendTuples
// sends only a list of changes. Each section starts with an empty prev, as the reader's does.
int
VmdbCnxSendAllTuples(VmdbCnx *cnx, const VmdbPathSet &paths)
{
   for (auto &kv : paths) {
      const char *p = kv.first.c_str();
      TRY(W(cnx, "TUPLES"));
      TRY(W(cnx, p));
      TRY(W(cnx, kSep));
      EnumState es = {cnx, p, ""};
      VmdbError err = VmdbDb_Enumerate(cnx->db, p, FALSE, SendAllTuplesEnumCb, &es);
      if (err < 0) {
         // The section has begun but its closing separator will not follow, so the peer could not
         // tell where the next one starts; the pipe is given up.
         VmdbCnxDropPipe(cnx, err);
         return err;
      }
      TRY(W(cnx, kSep));
   }
   return 0;
}

int
VmdbCnxSendSchema(VmdbCnx *cnx, const std::vector<std::string> &paths)
{
   for (auto &p : paths) {
      /*
       * A schema path declared below a subscription goes out under the subscription's
       * header (the only paths the peer can map), with the nodes below the new path.
       */
      std::string header = p;
      // The longest matching subscription wins. With "/vm" and "/vm/cfg" subscribed and
      // "/vm/cfg/disk" declared, the lengths 3 and 7 select "/vm/cfg", and the record paths start
      // with "disk". Without a match, and on a subscriber, the path is its own header.
      size_t best = 0;
      uint32 *local = VmdbCnxArray(cnx, cnx->localPaths);
      for (int32 i = 0; IsPublisher(cnx) && i < cnx->subCount; i++) {
         const char *sub = VmdbCnxStr(cnx, local[i]);
         char gsub[VMDB_PATH_SIZE];
         if (VmdbUtil_GeneralizePath(sub, gsub) == 0 && strlen(sub) > best &&
             (VmdbUtil_IsPathPrefix(sub, p.c_str()) ||
              VmdbUtil_IsPathPrefix(gsub, p.c_str()))) {
            header = sub;
            best = strlen(sub);
         }
      }
      char gen[VMDB_PATH_SIZE], root[VMDB_PATH_SIZE];
      if (VmdbUtil_GeneralizePath(header.c_str(), gen) != 0 ||
          VmdbUtil_GeneralizePath(p.c_str(), root) != 0) {
         return VMDB_E_BAD_PATH;
      }
      TRY(W(cnx, "SCHEMA"));
      TRY(W(cnx, header.c_str()));
      TRY(W(cnx, kSep));
      EnumState es = {cnx, gen, ""};
      // The walk starts at the new path, but the records are made relative to the generalized
      // header in es, because the receiver resolves them against its mount of that header.
      VmdbError err = VmdbDb_Enumerate(cnx->db, root, TRUE, SendSchemaEnumCb, &es);
      if (err < 0) {
         VmdbCnxDropPipe(cnx, err);
         return err;
      }
      TRY(W(cnx, kSep));
   }
   return 0;
}

/* ---- Readers ------------------------------------------------------------------------- */

int
VmdbCnxRecvEndOfSection(VmdbCnx *cnx)
{
   char buf[16];
   TRY(R(cnx, buf, sizeof buf));
   return IsSep(buf) ? 0 : VMDB_E_PIPE_BAD_TOKEN;
}

// Drops what remains of the current record, including its separator. Fields that a peer adds after
// the known ones are thus ignored, provided that they are not empty: an empty string here fails
// the read.
int
VmdbCnxSkipToEnd(VmdbCnx *cnx)
{
   for (;;) {
      /* Nearly always the separator comes next: read it without the pool. */
      char small[64];
      int got = R(cnx, small, sizeof small);
      if (got >= 0) {
         if (small[0] == '\0') {
            return VMDB_E_PIPE_BAD_TOKEN;
         }
         if (IsSep(small)) {
            return 0;
         }
         continue;
      }
      // A string that is merely too long for the small buffer is read again through the pool;
      // other errors come from the pipe and end the read.
      if (got != VMDB_E_BUFFER_TOO_SMALL) {
         return got;
      }
      char *s;
      TRY(RAlloc(cnx, &s));
      if (s == NULL) {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      bool sep = IsSep(s);
      FreeStr(cnx, s);
      if (sep) {
         return 0;
      }
   }
}

namespace {

// Releases what RecvSchema collected in a node, complete or not. The strings come from the
// connection's pool and the choices array from calloc, so they are freed differently. Clearing the
// node afterwards keeps a second call harmless.
void
FreeSchemaNode(VmdbCnx *cnx, VmdbSchemaNode *n)
{
   FreeStr(cnx, n->defaultValue);
   FreeStr(cnx, n->derivSrc);
   FreeStr(cnx, n->derivDst);
   FreeStr(cnx, n->xrefTarget);
   for (int32 i = 0; n->choices != NULL && i < n->numChoices; i++) {
      FreeStr(cnx, n->choices[i]);
   }
   free(n->choices);
   *n = VmdbSchemaNode{};
}

/* Reads past one string that nothing keeps (a record no mount takes). */
int
SkipString(VmdbCnx *cnx)
{
   char small[256];
   int res = R(cnx, small, sizeof small);
   if (res != VMDB_E_BUFFER_TOO_SMALL) {
      return res;
   }
   char *s;
   res = RAlloc(cnx, &s);
   FreeStr(cnx, s);
   return res;
}

/* A field of at most 255 bytes; an empty one is absent. */
int
ReadOptional(VmdbCnx *cnx, char **out)
{
   char buf[256];
   TRY(R(cnx, buf, sizeof buf));
   *out = NULL;
   if (buf[0] != '\0') {
      *out = VmdbUtil_PoolStrdup(&cnx->pool, buf);
      if (*out == NULL) {
         return VMDB_E_NO_MEMORY;
      }
   }
   return 0;
}

int
SkipRecords(VmdbCnx *cnx)
{
   for (;;) {
      char start[16];
      TRY(R(cnx, start, sizeof start));
      if (IsSep(start)) {
         return 0;
      }
      TRY(VmdbCnxSkipToEnd(cnx));
   }
}

int
RecvSchema(VmdbCnx *cnx, const char *header)
{
   char local[VMDB_PATH_SIZE], base[VMDB_PATH_SIZE];
   if (IsPublisher(cnx)) {
      /* A publisher mounts nothing, so the section cannot belong anywhere here. */
      return SkipRecords(cnx);
   }
   // A subscriber takes schema only for a header it has mounted. Records are resolved against the
   // generalized local path, since schema is kept per kind of path and not per array entry.
   if (!VmdbCnxMapPath(cnx, header, 0, local) || VmdbUtil_GeneralizePath(local, base) != 0) {
      return VMDB_E_BAD_PATH;
   }
   char prev[VMDB_PATH_SIZE] = "";
   std::string failedAt;
   int res = 0;
   for (;;) {
      char start[16];
      res = R(cnx, start, sizeof start);
      if (res < 0 || IsSep(start)) {
         break;
      }
      VmdbSchemaNode node = {};
      char rel[256], num[64], scratch[VMDB_PATH_SIZE];
      // Each step runs only if the one before succeeded, and every outcome reaches FreeSchemaNode
      // below. Returning early would leak the strings already read into the node.
      res = VmdbCnxReadPath(cnx, prev, rel, sizeof rel);
      if (res >= 0) res = R(cnx, num, sizeof num);
      if (res >= 0) { node.accessFlags = (int32)strtol(num, NULL, 10); res = R(cnx, num, sizeof num); }
      if (res >= 0) { node.type = (int32)strtol(num, NULL, 10); res = RAlloc(cnx, &node.defaultValue); }
      if (res >= 0) res = ReadOptional(cnx, &node.derivSrc);
      if (res >= 0) res = ReadOptional(cnx, &node.derivDst);
      if (res >= 0) res = ReadOptional(cnx, &node.xrefTarget);
      if (res >= 0 && node.derivSrc != NULL && node.derivDst == NULL) {
         /*
          * The root of a derived copy records itself as its destination, the empty
          * relative path, which travels like an absent field. Without it the copied
          * root would read its default instead of its source.
          */
         node.derivDst = VmdbUtil_PoolStrdup(&cnx->pool, "");
         if (node.derivDst == NULL) {
            res = VMDB_E_NO_MEMORY;
         }
      }
      if (res >= 0) res = R(cnx, num, sizeof num);
      if (res >= 0) {
         long count = strtol(num, NULL, 10);
         if (count > 0) {
            // The count comes from the peer and sizes the allocation, so it is bounded first; zero
            // or a negative number means no choices.
            if (count > 4096) {
               res = VMDB_E_PIPE_BAD_TOKEN;
            } else {
               node.choices = (char **)calloc((size_t)count, sizeof(char *));
               VERIFY(node.choices != NULL);
               // Set before the strings are read, so that FreeSchemaNode covers the whole array if
               // one fails. The entries not reached are NULL from calloc and are skipped.
               node.numChoices = (int32)count;
               for (long i = 0; i < count && res >= 0; i++) {
                  res = RAlloc(cnx, &node.choices[i]);
               }
            }
         }
      }
      if (res >= 0) res = VmdbCnxSkipToEnd(cnx);
      const char *path = NULL;
      if (res >= 0) {
         path = RelativePathIsSafe(rel) ? VmdbUtil_ResolvePathPtr(base, rel, scratch) : NULL;
         if (path == NULL) {
            res = VMDB_E_BAD_PATH;
            failedAt = rel;
         }
      }
      if (res >= 0) {
         // A tolerant connection only compares the node with the local schema, and a path unknown
         // here counts as success. Otherwise the node is declared locally. Either way, this
         // happens record by record, before the rest of the section has been read.
         if (cnx->flags & 1) {
            res = VmdbDb_VerifySchemaNode(cnx->db, path, &node);
            if (res == VMDB_E_NOT_FOUND) {
               res = 0;
            }
         } else {
            res = VmdbDb_DeclareSchemaNode(cnx->db, path, &node);
         }
         if (res < 0) {
            failedAt = path;
         }
      }
      FreeSchemaNode(cnx, &node);
      if (res < 0) {
         break;
      }
   }
   if (res < 0) {
      Warning("VmdbCnxRecvSchema failed for '%s': (%d) %s\n", failedAt.c_str(), res,
              Vmdb_GetErrorText(res));
      return res;
   }
   return 0;
}

using OpLists = VmdbOpGroups<3>;

/* Whether a publisher serves the header path (one of its subscriptions, or below one). */
bool
PublisherServes(VmdbCnx *cnx, const char *header)
{
   uint32 *local = VmdbCnxArray(cnx, cnx->localPaths);
   for (int32 i = 0; i < cnx->subCount; i++) {
      if (VmdbUtil_IsPathPrefix(VmdbCnxStr(cnx, local[i]), header)) {
         return true;
      }
   }
   return false;
}

// Reads a whole TUPLES section into a list and hands it to VmdbCnxApplyReceived only after the
// closing separator, so a bad record discards the entire section. Records under a header that is
// not served here are still read and checked for form, because the stream must stand at the next
// section afterwards. A publisher then answers with VMDB_E_BAD_SUBSCRIPTION; a subscriber passes
// on an empty list with mapped false.
int
RecvTuples(VmdbCnx *cnx, const char *header)
{
   VmdbDb *db = cnx->db;
   char local[VMDB_PATH_SIZE];
   bool mapped = true;
   bool refused = false;   // a publisher's answer is a status, not a broken connection
   if (!IsPublisher(cnx)) {
      if (!VmdbCnxMapPath(cnx, header, 0, local)) {
         Log("VmdbCnxRecvTuples got invalid remote path %s\n", header);
         mapped = false;
      }
   } else if (header[0] != '/' || strlen(header) > VMDB_MAX_PATH_LEN ||
              !PublisherServes(cnx, header)) {
      mapped = false;
      refused = true;
   } else {
      strcpy(local, header);
   }
   char prev[VMDB_PATH_SIZE] = "";
   OpLists lists;
   int res = 0;
   for (;;) {
      char action[16];
      res = R(cnx, action, sizeof action);
      if (res < 0 || IsSep(action)) {
         break;
      }
      char rel[256], seq[64], scratch[VMDB_PATH_SIZE];
      char *value = NULL;
      res = VmdbCnxReadPath(cnx, prev, rel, sizeof rel);
      if (res >= 0) res = R(cnx, seq, sizeof seq);
      // The value is taken into the pool only if an operation will keep it; otherwise it is read
      // past.
      if (res >= 0) res = mapped ? RAlloc(cnx, &value) : SkipString(cnx);
      if (res >= 0) res = VmdbCnxSkipToEnd(cnx);
      if (res < 0) {
         FreeStr(cnx, value);
         break;
      }
      char *kindEnd;
      long kind = strtol(action, &kindEnd, 10);
      if (*kindEnd != '\0' || kind < VMDB_OP_GET || kind > VMDB_OP_UNSET) {
         FreeStr(cnx, value);
         res = VMDB_E_PIPE_BAD_TOKEN;
         break;
      }
      if (!mapped) {
         FreeStr(cnx, value);
         continue;
      }
      const char *resolved =
         RelativePathIsSafe(rel) ? VmdbUtil_ResolvePathPtr(local, rel, scratch) : NULL;
      char path[VMDB_PATH_SIZE];
      // Checked again after resolving, so that the result is known to lie at or below the header
      // whatever the resolver did with the relative part.
      if (resolved == NULL || !VmdbUtil_IsPathPrefix(local, resolved)) {
         res = VMDB_E_BAD_PATH;
      } else {
         strcpy(path, resolved);
         // The tag goes on last: the peer's own record path was refused above if it held one, so
         // the one added here is this connection's.
         if (IsPublisher(cnx) && !VmdbCnxAddTag(cnx, path)) {
            res = VMDB_E_BAD_PATH;
         }
      }
      VmdbOp *op = NULL;
      char *poolPath = NULL;
      if (res >= 0) {
         op = (VmdbOp *)MemPool_Calloc(&db->pool, 1, sizeof *op);
         // poolPath is NULL when either allocation fails, so one test covers both; an operation
         // that was allocated alone is freed below.
         poolPath = op != NULL ? VmdbUtil_PoolStrdup(&db->pool, path) : NULL;
         if (poolPath == NULL) {
            res = VMDB_E_NO_MEMORY;
         }
      }
      if (res < 0) {
         if (op != NULL) {
            MemPool_Free(&db->pool, op);
         }
         FreeStr(cnx, value);
         break;
      }
      op->kind = (int32)kind;
      // From here the strings belong to the operation, which refers to them by pool offset; if a
      // later record fails, they are released with the list.
      op->pathOff = VmdbOff(db, poolPath);
      op->valueOff = VmdbOff(db, value);
      op->version = VmdbUtil_ParseIndex(seq);
      // Three groups: 0 for unsets of plain values, 1 for unsets of array entries, 2 for
      // everything else. Join makes one list of them, so the arrival order is not kept across
      // groups.
      int g = 2;
      if (kind == VMDB_OP_UNSET) {
         g = VmdbUtil_IsArrayLeaf(path) ? 1 : 0;
      }
      lists.Add(db, g, op);
   }
   // Joined before the result is checked, so that after a failure the operations already collected
   // can be freed as one list.
   VmdbOp *ops = lists.Join(db);
   if (res < 0) {
      VmdbCnxFreeOps(db, ops);
      Log("VmdbCnxRecvTuples failed: (%d) %s\n", res, Vmdb_GetErrorText(res));
      return res;
   }
   if (refused) {
      return VmdbCnxSendStatus(cnx, VMDB_E_BAD_SUBSCRIPTION);
   }
   return VmdbCnxApplyReceived(cnx, ops, mapped);
}

int
RecvPathList(VmdbCnx *cnx, size_t size, VmdbPathSet *set)
{
   for (;;) {
      char path[256];
      TRY(R(cnx, path, size));
      if (IsSep(path)) {
         return 0;
      }
      // Each path is a record of its own, as VmdbCnxWriteSection writes them, and its separator is
      // consumed here. The set merges duplicates and orders the paths.
      TRY(VmdbCnxSkipToEnd(cnx));
      (*set)[path] = "";
   }
}

// Matches a status to the asynchronous commit waiting for it. If none was waiting, the code itself
// becomes the result, so a negative status makes VmdbCnxRecvStatus fail with the peer's reason, as
// the handshake needs.
int
RecvStatusSection(VmdbCnx *cnx, const char *header)
{
   TRY(VmdbCnxRecvEndOfSection(cnx));
   int code = (int)strtol(header, NULL, 10);
   bool had = false;
   int res = VmdbCnxCompleteAsync(cnx, code, &had);
   if (!had) {
      res = code;
   }
   if (res < 0) {
      Warning("Vmdb error %d sending asynchronous update in VmdbCnxRecvStatus\n", res);
   }
   return res;
}

int
RecvVersion(VmdbCnx *cnx)
{
   char a[16], b[16];
   TRY(R(cnx, a, sizeof a));
   TRY(R(cnx, b, sizeof b));
   // The first call consumes the end of the version record and the second the end of the section;
   // numbers that a peer adds to the record are passed over.
   TRY(VmdbCnxSkipToEnd(cnx));
   TRY(VmdbCnxSkipToEnd(cnx));
   cnx->peerVersion[0] = ParseVersion(a);
   cnx->peerVersion[1] = ParseVersion(b);
   // A publisher judges the version and answers even when it does not match, so that the
   // subscriber learns the reason before the connection fails here. A subscriber only requires two
   // readable numbers, since the verdict reaches it in the STATUS section that follows.
   if (IsPublisher(cnx) || cnx->mode != 0) {
      int status = cnx->peerVersion[0] == 1 && cnx->peerVersion[1] == 2
                      ? 0 : VMDB_E_PIPE_BAD_VERSION;
      TRY(VmdbCnxSendVersion(cnx));
      TRY(VmdbCnxSendStatus(cnx, status));
      TRY(VmdbCnxStartSend(cnx));
      return status;
   }
   return cnx->peerVersion[0] == -1 || cnx->peerVersion[1] == -1 ? VMDB_E_PIPE_BAD_VERSION
                                                                 : 0;
}

} // namespace

// Fills the set with the paths a peer asks for and accepts them only as a whole: each must be
// absolute, concrete and known to the schema. On an error the set may already hold paths, so
// callers should use it only when 0 is returned.
int
VmdbCnxRecvSubscribePaths(VmdbCnx *cnx, VmdbPathSet *set)
{
   TRY(RecvPathList(cnx, 256, set));
   for (auto &kv : *set) {
      const char *p = kv.first.c_str();
      if (p[0] != '/' || !VmdbUtil_IsConcretePath(p)) {
         return VMDB_E_BAD_PATH;
      }
      if (!Vmdb_IsSchemaPath(cnx->db, p)) {
         return VMDB_E_NOT_FOUND;
      }
   }
   return 0;
}

// Reads exactly one section and passes it to its handler. The mask holds the VMDB_SEC bits
// acceptable at this point of the exchange; a known keyword outside it is treated like an unknown
// one and gives VMDB_E_PIPE_BAD_TOKEN. On success, bit tells which section it was, so that a
// caller can wait for a certain one; on failure it is not written.
int
VmdbCnxRecvStatus(VmdbCnx *cnx, int mask, int *bit)
{
   static const struct {
      int bit;
      const char *keyword;
   } kSections[] = {
      {VMDB_SEC_PUBLISH, "PUBLISH"}, {VMDB_SEC_SUBSCRIBE, "SUBSCRIBE"},
      {VMDB_SEC_SCHEMA, "SCHEMA"},   {VMDB_SEC_TUPLES, "TUPLES"},
      {VMDB_SEC_STATUS, "STATUS"},   {VMDB_SEC_END, "END"},
      {VMDB_SEC_VERSION, "VERSION"},
   };
   if (cnx->pipe == NULL) {
      return VMDB_E_PIPE_BROKEN;
   }
   char keyword[64], header[256];
   TRY(R(cnx, keyword, sizeof keyword));
   TRY(R(cnx, header, sizeof header));
   // A separator directly after the keyword means there is no header, and it has then been
   // consumed already. Otherwise the header record's own separator still has to be read, so that
   // each handler starts at the first record.
   if (IsSep(header)) {
      header[0] = '\0';
   } else {
      TRY(VmdbCnxSkipToEnd(cnx));
   }
   int which = 0;
   for (auto &s : kSections) {
      if ((mask & s.bit) != 0 && strcmp(keyword, s.keyword) == 0) {
         which = s.bit;
         break;
      }
   }
   int res;
   switch (which) {
   case VMDB_SEC_PUBLISH:
      // Nothing in this section is used beyond its arrival; it must be empty.
      res = VmdbCnxRecvEndOfSection(cnx);
      break;
   case VMDB_SEC_SUBSCRIBE:
      res = VmdbCnxRecvSubscribe(cnx);
      break;
   case VMDB_SEC_SCHEMA:
      res = RecvSchema(cnx, header);
      break;
   case VMDB_SEC_TUPLES:
      res = RecvTuples(cnx, header);
      break;
   case VMDB_SEC_STATUS:
      res = RecvStatusSection(cnx, header);
      break;
   case VMDB_SEC_END: {
      VmdbPathSet set;
      res = RecvPathList(cnx, VMDB_PATH_SIZE, &set);
      if (res >= 0) {
         res = VmdbCnxRecvEnd(cnx, set);
      }
      break;
   }
   case VMDB_SEC_VERSION:
      res = RecvVersion(cnx);
      break;
   default:
      res = VMDB_E_PIPE_BAD_TOKEN;
      break;
   }
   if (res < 0) {
      Log("VmdbCnxRecvSection failed: %s (%d) %s\n", keyword, res, Vmdb_GetErrorText(res));
      return res;
   }
   if (bit != NULL) {
      *bit = which;
   }
   return res;
}
