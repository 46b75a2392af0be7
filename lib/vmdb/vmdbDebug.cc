/*
 * Tree utilities, answer texts, the debug log and the dumps.
 *
 * The debug log is created afresh in the user's private temporary directory, never
 * through a link and readable by the user alone: what connections exchange may hold
 * values nobody else should read.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "vmdbDebug.h"
#include "vmdbArray.h"
#include "vmdbCbInt.h"
#include "vmdbCnxInt.h"
#include "log.h"
#include "util.h"
#include "utilSafeTmp.h"

// Helpers built on the context API and, for the dumps, on the store's own structures. Copying and
// comparing subtrees share one enumeration callback that reads through the source context and
// writes or tests through the destination. The debug log opens on its first message and stays
// open, guarded with its name by one mutex. The dumps write to stdout, a given stream or Warning;
// those that follow the mount, context or callback lists hold the database lock for the whole
// walk.
extern "C" const VmdbChoiceRow choices[5] = {
   {"ok", {"OK", NULL}},
   {"yesNo", {"Yes", "No"}},
   {"okCancel", {"OK", "Cancel"}},
   {"retryCancel", {"Retry", "Cancel"}},
   {"retryAbort", {"Retry", "Abort"}},
};

/* ---- Answers --------------------------------------------------------------------------- */

extern "C" VmdbError
VmdbUtil_GetAnswerText(VmdbCtx *ctx, char **text)
{
   *text = NULL;
   char cur[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, cur);
   if (err != 0) {
      return err;
   }
   int32 choice;
   char type[VMDB_PATH_SIZE];
   err = Vmdb_GetInt(ctx, "input/choice", &choice);
   // Only a negative code ends the lookup; a positive one goes on with the choice as read.
   if (err < 0) {
      return err;
   }
   err = Vmdb_Get(ctx, "choiceType", type, sizeof type);
   if (err < 0) {
      return err;
   }
   // A negative choice stands for no answer: the result is 0 and the text stays NULL. Testing it
   // here also keeps it from being used as an index below.
   if (choice < 0) {
      return 0;
   }
   // Types other than custom come from the choices table, matched without regard to case. An
   // unknown type, or a choice the row has no text for, gives 0 with a NULL text.
   if (strcasecmp(type, "custom") != 0) {
      for (auto &row : choices) {
         if (strcasecmp(row.type, type) == 0) {
            // The limit keeps the index within the two answers of a row: yesNo with choice 1 gives
            // "No", while ok with choice 1 finds NULL and gives no text.
            if (choice <= 1 && row.answer[choice] != NULL) {
               *text = strdup(row.answer[choice]);
               VERIFY(*text != NULL);
            }
            break;
         }
      }
      return 0;
   }
   // The walk starts from the schema element "#" and each sibling found becomes the next starting
   // point, so the elements are tried in sibling order until an id matches.
   char elem[VMDB_PATH_SIZE] = "choiceType/custom/choice/#", next[VMDB_PATH_SIZE];
   while ((err = Vmdb_GetNextSibling(ctx, elem, next)) == 0) {
      strcpy(elem, next);
      std::string e = elem;
      if (e.back() != '/') {
         e += '/';
      }
      int32 id;
      VmdbError r = Vmdb_GetInt(ctx, (e + "id").c_str(), &id);
      if (r < 0) {
         return r;
      }
      if (id == choice) {
         char *t = NULL;
         r = Vmdb_GetAlloc(ctx, NULL, (e + "text").c_str(), &t);
         if (r < 0) {
            return r;
         }
         *text = t;
         return 0;
      }
   }
   *text = strdup("Cancel");
   VERIFY(*text != NULL);
   // The loop ended without a match, so err is not 0 here, be it the end of the list or a failure.
   // The caller gets "Cancel" together with that code and has to free the text in this case too.
   return err;
}

/* ---- Copy and compare ------------------------------------------------------------------- */

namespace {

enum TreeOp { kCopy, kCopyIfChanged, kCompare };

// What one walk carries from RunTree to TreeCb. Both roots are absolute; differ tells a found
// difference from a real failure, since both stop the walk with an error code.
struct TreeState {
   VmdbCtx *dst;
   std::string srcRoot, dstRoot;
   TreeOp op;
   bool differ;
};

// Handles one path of the source subtree. Plain nodes hold no value and are passed over; for the
// others the value is read through the source context and applied to the matching destination
// path.
VmdbError
TreeCb(VmdbCtx *ctx, const char *path, void *data)
{
   TreeState *ts = (TreeState *)data;
   VmdbSchemaNode node;
   VmdbError err = VmdbDb_GetSchemaNode(Vmdb_GetDb(ctx), path, &node);
   if (err != 0) {
      return err;
   }
   // The type is taken out first because the node is a copy that is released on the next line.
   int32 type = node.type;
   VmdbDb_ClearSchemaNodeCopy(Vmdb_GetDb(ctx), &node);
   if (type == VMDB_TYPE_NODE) {
      return 0;
   }
   // Swaps the source root for the destination root: with roots /a/ and /b/, the path /a/x/y
   // becomes /b/x/y. This works only if both roots end in a slash or neither does.
   std::string dstPath = ts->dstRoot + (path + ts->srcRoot.size());
   // A longer destination root can push a valid source path over the limit.
   if (dstPath.size() > VMDB_MAX_PATH_LEN) {
      return VMDB_E_BAD_PATH;
   }
   // Starts as NULL, and a NULL left by the read is handed on to the set or the comparison as it
   // is.
   char *value = NULL;
   err = Vmdb_GetAlloc(ctx, NULL, path, &value);
   if (err < 0) {
      return err;
   }
   switch (ts->op) {
   case kCopy:
      err = Vmdb_Set(ts->dst, dstPath.c_str(), value);
      break;
   case kCopyIfChanged:
      err = Vmdb_SetIfChanged(ts->dst, dstPath.c_str(), value, NULL);
      break;
   case kCompare:
      err = Vmdb_TestEqual(ts->dst, dstPath.c_str(), value);
      if (err == 1) {
         ts->differ = true;
         err = VMDB_E_FAIL;   // stops the walk; the caller tells it from a failure
      }
      break;
   }
   free(value);
   // Positive codes are turned into 0, so that only a failure or a found difference is reported to
   // the walk.
   return err < 0 ? err : 0;
}

// Returns 0, a negative error, or 1 when a comparison found a difference. Only the source is
// enumerated: a copy leaves other destination values in place, and a comparison does not notice
// entries that exist under the destination alone.
VmdbError
RunTree(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath, TreeOp op)
{
   char a[VMDB_PATH_SIZE], b[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(src, srcPath, a);
   if (err == 0) {
      err = Vmdb_GetAbsPath(dst, dstPath, b);
   }
   if (err != 0) {
      return err;
   }
   TreeState ts = {dst, a, b, op, false};
   err = Vmdb_Enumerate(src, a, TreeCb, &ts, FALSE);
   // Must be tested before err, which may hold the code TreeCb used to stop the walk.
   if (ts.differ) {
      return 1;
   }
   return err < 0 ? err : 0;
}

} // namespace

extern "C" VmdbError
Vmdb_CopyTree(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath)
{
   return RunTree(src, dst, srcPath, dstPath, kCopy);
}

extern "C" VmdbError
Vmdb_CopyTreeIfChanged(VmdbCtx *src, VmdbCtx *dst, const char *srcPath, const char *dstPath)
{
   return RunTree(src, dst, srcPath, dstPath, kCopyIfChanged);
}

// The result is 0 for equal, 1 for different and negative for an error, so it can't be used as a
// plain truth value.
extern "C" VmdbError
Vmdb_CompareTree(VmdbCtx *a, VmdbCtx *b, const char *pathA, const char *pathB)
{
   return RunTree(a, b, pathA, pathB, kCompare);
}

// For everything but a cross reference, TRUE means that the path is declared in the schema, not
// that a value has been set.
extern "C" Bool
Vmdb_PathExists(VmdbCtx *ctx, const char *path)
{
   size_t len = path != NULL ? strlen(path) : 0;
   // The empty path is let through and resolves against the context; any other path has to end in
   // a slash.
   if (path == NULL || (len > 0 && path[len - 1] != '/')) {
      return FALSE;
   }
   char abs[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, path, abs) != 0) {
      return FALSE;
   }
   VmdbSchemaNode node;
   if (VmdbDb_GetSchemaNode(Vmdb_GetDb(ctx), abs, &node) != 0) {
      return FALSE;
   }
   int32 type = node.type;
   VmdbDb_ClearSchemaNodeCopy(Vmdb_GetDb(ctx), &node);
   if (type != VMDB_TYPE_XREF) {
      return TRUE;
   }
   // A cross reference counts as existing only when reading it gives exactly 0; a positive code is
   // not enough.
   char buf[VMDB_PATH_SIZE];
   return Vmdb_Get(ctx, abs, buf, sizeof buf) == 0;
}

// Compares the generalized path with schemaPath as exact text. schemaPath is neither resolved nor
// generalized, so it must be given in absolute schema form with its closing slash.
extern "C" Bool
Vmdb_IsInstanceOf(VmdbCtx *ctx, const char *path, const char *schemaPath)
{
   size_t lp = path != NULL ? strlen(path) : 0, ls = schemaPath != NULL ? strlen(schemaPath) : 0;
   if (lp == 0 || ls == 0 || path[lp - 1] != '/' || schemaPath[ls - 1] != '/') {
      return FALSE;
   }
   char abs[VMDB_PATH_SIZE], gen[VMDB_PATH_SIZE];
   const char *p = path;
   // Without a context nothing can be resolved, so the path must then be absolute already.
   if (ctx != NULL) {
      if (Vmdb_GetAbsPath(ctx, path, abs) != 0) {
         return FALSE;
      }
      p = abs;
   }
   return VmdbUtil_GeneralizePath(p, gen) == 0 && strcmp(gen, schemaPath) == 0;
}

/* ---- Debug log --------------------------------------------------------------------------- */

namespace {

// Guards gLog and gLogName. It is not recursive, so nothing that runs under it, the Warning calls
// in OpenLog included, may call VmdbLog or VmdbLogFileName.
std::mutex gLogMutex;
FILE *gLog = NULL;
std::string gLogName;

// The caller holds gLogMutex. The result is never NULL: when no file can be opened, stderr takes
// its place for good and no later call tries again. The file is named after the thread that logs
// first, and all threads then share it.
FILE *
OpenLog()
{
   if (gLog != NULL) {
      return gLog;
   }
   char *dir = Util_GetSafeTmpDir(TRUE);
   if (dir != NULL) {
      gLogName = std::string(dir) + "/vmdb-" + std::to_string(Util_GetThreadId()) + ".log";
      free(dir);
      // O_EXCL makes an existing name fail with EEXIST, which leads to the removal below. The
      // second attempt uses the same flags, so a name that has come back by then is refused, not
      // reused.
      int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
      int fd = open(gLogName.c_str(), flags, 0600);
      if (fd < 0 && errno == EEXIST) {
         /* An old log of an earlier thread with this id, in our own private directory. */
         unlink(gLogName.c_str());
         fd = open(gLogName.c_str(), flags, 0600);
      }
      gLog = fd >= 0 ? fdopen(fd, "w+") : NULL;
      // A failed fdopen leaves the descriptor open, so it has to be closed here.
      if (gLog == NULL && fd >= 0) {
         close(fd);
      }
   }
   if (gLog != NULL) {
      Warning("VMDB Log file: %s\n", gLogName.c_str());
   } else {
      Warning("Failed to open VMDB Log file: %s\n", gLogName.c_str());
      // Cleared after the warning has printed it, so that VmdbLogFileName gives "" while the log
      // goes to stderr.
      gLogName.clear();
      gLog = stderr;
   }
   return gLog;
}

} // namespace

// Opening, writing and flushing happen under one lock, so messages of several threads do not mix,
// and each one has left the stream's buffer when the call returns.
extern "C" void
VmdbLog(const char *fmt, ...)
{
   std::lock_guard<std::mutex> g(gLogMutex);
   FILE *f = OpenLog();
   va_list ap;
   va_start(ap, fmt);
   vfprintf(f, fmt, ap);
   va_end(ap);
   fflush(f);
}

// NULL before the first message. The pointer leads into gLogName and stays valid after the unlock
// because the name no longer changes once the log is open.
extern "C" const char *
VmdbLogFileName(void)
{
   std::lock_guard<std::mutex> g(gLogMutex);
   return gLog == NULL ? NULL : gLogName.c_str();
}

extern "C" void
VmdbLogCnxMessage(VmdbCnx *cnx, Bool outgoing, const char *text)
{
   VmdbLog("%c %s %s \n", outgoing ? '>' : '<', text,
           cnx != NULL && cnx->cnxPath != 0 ? VmdbCnxStr(cnx, cnx->cnxPath) : "");
}

/* ---- Dumps ------------------------------------------------------------------------------- */

namespace {

const char *
TypeLabel(int32 type)
{
   switch (type) {
   case VMDB_TYPE_STR: return "STR";
   case VMDB_TYPE_INT: return "INT";
   case VMDB_TYPE_BOOL: return "BOOL";
   case VMDB_TYPE_ENUM: return "ENUM";
   case VMDB_TYPE_XREF: return "XREF";
   case VMDB_TYPE_ONEOF: return "ONEOF";
   default: return "<Unknown>";
   }
}

// The value must not be NULL. A boolean prints as true unless it is "0" or "false" in any case, so
// even an empty one shows as true.
void
DumpValue(int32 type, const char *v)
{
   if (type == VMDB_TYPE_STR) {
      printf(", \"%s\"", v);
   } else if (type == VMDB_TYPE_BOOL) {
      printf(", %s", strcmp(v, "0") != 0 && strcasecmp(v, "false") != 0 ? "true" : "false");
   } else {
      printf(", %s", v);
   }
}

// Prints one node and then its children by recursion. The path must be absolute and end in a
// slash, because the last character is dropped to find the leaf: /db/info/ becomes /db/info and
// then info, and the root gives an empty leaf.
void
DumpNode(VmdbCtx *ctx, const char *path, bool schemaOnly, int depth, int index)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   std::string leaf = path;
   leaf.pop_back();
   leaf = leaf.substr(leaf.rfind('/') + 1);
   // The empty string padded to depth * 2 makes the indentation, six spaces at depth 3.
   printf("(%02d/%02d)%*s", depth, index, depth * 2, "");
   VmdbSchemaNode node;
   VmdbError err = VmdbDb_GetSchemaNode(db, path, &node);
   if (err != 0) {
      printf("(%s:error=%d[%s])\n", leaf.c_str(), err, Vmdb_GetErrorText(err));
      return;
   }
   char open = node.accessFlags == 1 ? '(' : node.accessFlags == 7 ? '[' : '<';
   char close = node.accessFlags == 1 ? ')' : node.accessFlags == 7 ? ']' : '>';
   if (node.type != VMDB_TYPE_NODE) {
      printf("%c%s, %s", open, leaf.c_str(), TypeLabel(node.type));
      if (schemaOnly) {
         if (node.type == VMDB_TYPE_ENUM) {
            printf(":{");
            for (int32 i = 0; i < node.numChoices; i++) {
               printf("%s%s", i > 0 ? ", " : "", node.choices[i]);
            }
            printf("}");
         } else if (node.type == VMDB_TYPE_XREF && node.xrefTarget != NULL) {
            printf(":%s", node.xrefTarget);
         }
         // An INT default of "0" is left out, while one of "-1" prints as ", -1".
         if (node.defaultValue != NULL &&
             !(node.type == VMDB_TYPE_INT && strcmp(node.defaultValue, "0") == 0)) {
            DumpValue(node.type, node.defaultValue);
         }
      } else {
         char *v = NULL;
         VmdbError r = Vmdb_GetAlloc(ctx, NULL, path, &v);
         if (r < 0) {
            printf(", error=%d[%s]", r, Vmdb_GetErrorText(r));
         } else {
            // The mark tells a value that is merely what reading an unset path gives from one that
            // was set.
            if (Vmdb_IsUnset(ctx, path) == 1) {
               printf("@@");
            }
            if (v != NULL) {
               DumpValue(node.type, v);
            }
         }
         free(v);
      }
      printf("%c", close);
   } else {
      printf("%c%s%c", open, leaf.c_str(), close);
   }
   // Kept because the node copy is released before the children are walked, and their choice
   // depends on the type.
   int32 type = node.type;
   VmdbDb_ClearSchemaNodeCopy(db, &node);

   char child[VMDB_PATH_SIZE];
   if (Vmdb_GetFirstChild(ctx, path, child) != 0) {
      printf(";\n");
      return;
   }
   // The value of a one-of names its chosen child. It stays empty in a schema dump or when nothing
   // is chosen, and then every child is shown.
   std::string selected;
   if (type == VMDB_TYPE_ONEOF && !schemaOnly) {
      char *v = NULL;
      Vmdb_GetAlloc(ctx, NULL, path, &v);
      selected = v != NULL ? v : "";
      free(v);
   }
   printf(" {\n");
   int i = 0;
   do {
      char abs[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(ctx, child, abs) != 0) {
         break;
      }
      std::string a = abs;
      std::string name = a.substr(0, a.size() - 1);
      name = name.substr(name.rfind('/') + 1);
      // The index goes up only for children that are printed, so the numbers have no gaps where
      // one-of branches are left out.
      if (selected.empty() || name == selected || type != VMDB_TYPE_ONEOF) {
         DumpNode(ctx, abs, schemaOnly, depth + 1, i++);
      }
      strcpy(child, abs);
   } while (Vmdb_GetNextSibling(ctx, child, child) == 0);
   printf("(%02d/%02d)%*s}\n", depth, index, depth * 2, "");
}

} // namespace

extern "C" void
Vmdb_DumpTree(VmdbCtx *ctx, const char *path, Bool schemaOnly)
{
   printf(schemaOnly ? "====================VMDB=SCHEMA=BEGIN======================\n"
                     : "=======================VMDB=BEGIN==========================\n");
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, path, abs);
   if (err != 0) {
      printf("error = %d\n", err);
   } else {
      DumpNode(ctx, abs, schemaOnly, 0, 0);
   }
   printf("========================VMDB=END===========================\n");
   fflush(stdout);
}

// The path goes to the store unresolved, so it must be absolute. The walk takes the database and
// not the context, so changes in an open transaction do not show.
extern "C" void
VmdbPrintTuples(FILE *f, VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   // The callback is a plain function pointer, so the lambda can't capture anything and gets the
   // stream and database through this struct.
   struct Walk {
      FILE *f;
      VmdbDb *db;
   } w = {f, db};
   VmdbDb_Enumerate(
      db, path, FALSE,
      [](void *data, const char *, const char *p, const void *entry) -> VmdbError {
         Walk *w = (Walk *)data;
         const VmdbTuple *t = (const VmdbTuple *)entry;
         fprintf(w->f, "%s = %s (%Ld)%s\n", p,
                 t->hasValue ? VmdbStr(w->db, t->value) : "",
                 (long long)t->version, t->hasValue ? "" : " not set");
         return 0;
      },
      &w);
}

// Unlike VmdbPrintTuples, this resolves the path through the context first; a path that can't be
// resolved logs nothing.
extern "C" void
Vmdb_LogTuples(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   char abs[VMDB_PATH_SIZE];
   if (Vmdb_GetAbsPath(ctx, path, abs) != 0) {
      return;
   }
   VmdbDb_Enumerate(
      db, abs, FALSE,
      [](void *data, const char *, const char *p, const void *entry) -> VmdbError {
         VmdbDb *db = (VmdbDb *)data;
         const VmdbTuple *t = (const VmdbTuple *)entry;
         if (t->hasValue) {
            Warning("  SET(%s, %s)\n", p, VmdbStr(db, t->value));
         } else {
            Warning("UNSET(%s, %s)\n", p, "");
         }
         return 0;
      },
      db);
}

// Takes no lock, so the caller must keep the list from changing meanwhile. Operations are linked
// by pool offsets, which VmdbPtr turns into addresses of this process.
extern "C" void
VmdbPrintOpList(FILE *f, VmdbDb *db, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != NULL; op = (VmdbOp *)VmdbPtr(db, op->nextOff)) {
      const char *kind = op->kind == VMDB_OP_GET ? "GET"
                         : op->kind == VMDB_OP_SET ? "SET"
                         : op->local ? "LOCAL_UNSET" : "UNSET";
      const char *v = VmdbStr(db, op->valueOff);
      const char *path = VmdbStr(db, op->pathOff);
      fprintf(f, "%s %s -> %s (%Ld) (%d)\n", kind, path != NULL ? path : "",
              v != NULL ? v : "", (long long)op->version, (int)op->skip);
   }
}

// The table stores connections as offsets, so the address printed is valid in this process alone.
extern "C" void
VmdbPrintMounts(FILE *f, VmdbDb *db)
{
   VmdbDbLock(db);
   for (StrTreeNode *m = PathTree_First(&db->mounts); m != NULL;
        m = PathTree_Next(&db->mounts, m)) {
      VmdbCnx *cnx = (VmdbCnx *)VmdbPtr(db, m->value);
      const char *name = cnx != NULL ? VmdbCnxStr(cnx, cnx->cnxPath) : NULL;
      const char *key = PathTree_Key(&db->mounts, m);
      fprintf(f, "%s -> %p (%s)\n", key != NULL ? key : "", (void *)cnx,
              name != NULL ? name : "");
   }
   VmdbDbUnlock(db);
}

namespace {

// The caller must hold the database lock while the registration list is followed. Numbering starts
// at 0 for each context.
int32
CountState(VmdbDb *db, VmdbCtxState *st, bool print)
{
   int32 n = 0;
   for (uint32 off = st->registrations; off != 0;) {
      VmdbCbRegistration *reg = (VmdbCbRegistration *)VmdbPtr(db, off);
      VmdbCallbackRecord *rec = (VmdbCallbackRecord *)VmdbPtr(db, reg->record);
      if (print) {
         const char *path = VmdbStr(db, reg->path);
         Warning("CB %d : %s (%x) \n", n, path != NULL ? path : "", rec->flags);
      }
      n++;
      off = reg->next;
   }
   return n;
}

// One lock covers the walk over all contexts, so the total belongs to a single state of the
// database.
int32
CountAll(VmdbDb *db, bool print)
{
   int32 total = 0;
   VmdbDbLock(db);
   for (VmdbCtxState *s = (VmdbCtxState *)VmdbPtr(db, db->shared->ctxList); s != NULL;
        s = (VmdbCtxState *)VmdbPtr(db, s->next)) {
      if (print) {
         Warning("On context %p : \n", (void *)s);
      }
      total += CountState(db, s, print);
   }
   VmdbDbUnlock(db);
   return total;
}

} // namespace

extern "C" void
VmdbPrintCallbacks(VmdbDb *db)
{
   Warning("Call back list : \n");
   int32 total = CountAll(db, true);
   Warning("Total number of callbacks = %d\n", total);
}

extern "C" int32
VmdbCountCallbacks(VmdbDb *db)
{
   return CountAll(db, false);
}

// Counts the registrations of this one context, under the lock that CountState expects.
extern "C" int32
VmdbCountCtxCallbacks(VmdbCtx *ctx)
{
   VmdbDb *db = Vmdb_GetDb(ctx);
   VmdbDbLock(db);
   int32 n = CountState(db, ctx->state, false);
   VmdbDbUnlock(db);
   return n;
}
