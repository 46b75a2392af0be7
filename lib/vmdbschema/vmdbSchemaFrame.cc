/*
 * The interpreter of the schema step tables.
 *
 * Every step goes to the database through the VmdbDecl_ steps of the VM database and its
 * result through VmdbDecl_CheckResult with the table's description file and the step's
 * line. Two bounds of the state are guarded here rather than trusted to the tables: the
 * access stack (256 levels) and the choice list (255 choices and the terminator). A
 * descend past the stack, an ascend below depth 0 and an over-long choice list fail
 * with -1 and write nothing outside the state; the access statements, which run
 * whatever the result, leave an out-of-range depth alone.
 */
#include <string.h>

#include "vmdbSchemaInt.h"

namespace {

const char *const kFrameSource = "lib/vmdbschema/vmdbSchemaFrame";

inline bool
DepthValid(const VmdbSchemaDeclState *s)
{
   return s->depth >= 0 && s->depth < VMDB_DECL_STACK;
}

inline void
Check(VmdbSchemaDeclState *s, const VmdbSchemaTable *t, const VmdbSchemaStep *st,
      VmdbError result)
{
   s->result = result;
   VmdbDecl_CheckResult(t->source, (int)st->line, result);
}

/*
 * A derived subtree. The copy goes through VmdbDb_DeriveSchema itself rather than
 * VmdbDecl_Derive, which reports success even when a copied node is refused: a refused
 * copy leaves the tree half-copied, so its code becomes the run's result.
 */
VmdbError
Derive(VmdbSchemaDeclState *s, const char *name, const char *source)
{
   char root[VMDB_PATH_SIZE], src[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(s->path, name, root) != 0 ||
       VmdbUtil_ResolvePath(root, source, src) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbError err = VmdbDb_DeriveSchema(s->db, root, source);
   return err < 0 ? err : 0;
}

void
RunStep(VmdbSchemaDeclState *s, const VmdbSchemaTable *t, const VmdbSchemaStep *st)
{
   switch (st->op) {
   case VMDB_SCHEMA_STEP_NODE:
      s->curName = st->name;
      Check(s, t, st, VmdbDecl_Node(s->db, s->path, st->name, s->accessStack[s->depth],
                                    (uintptr_t)st->value, st->text));
      break;
   case VMDB_SCHEMA_STEP_ENUM: {
      int32 n = 0;
      while (st->choices[n] != NULL) {
         if (n == VMDB_DECL_STACK - 1) {
            Check(s, t, st, VMDB_E_FAIL);
            return;
         }
         n++;
      }
      for (int32 i = 0; i < n; i++) {
         s->choices[i] = st->choices[i];
      }
      s->choices[n] = NULL;
      s->curName = st->name;
      Check(s, t, st, VmdbDecl_Node(s->db, s->path, st->name, s->accessStack[s->depth],
                                    (uintptr_t)s->choices, st->text));
      break;
   }
   case VMDB_SCHEMA_STEP_XREF:
      s->curName = st->name;
      Check(s, t, st, VmdbDecl_Xref(s->db, s->path, st->name, s->accessStack[s->depth],
                                    st->text));
      break;
   case VMDB_SCHEMA_STEP_DERIVE:
      s->curName = st->name;
      Check(s, t, st, Derive(s, st->name, st->text));
      VmdbDecl_SetFlags(s->db, s->path, st->name, st->value);
      VmdbDecl_CheckResult(t->source, (int)st->line, s->result);
      break;
   case VMDB_SCHEMA_STEP_DESCEND:
      if (s->depth + 1 >= VMDB_DECL_STACK) {
         Check(s, t, st, VMDB_E_FAIL);
         return;
      }
      Check(s, t, st, VmdbDecl_PushPath(s->path, s->curName));
      s->depth++;
      s->accessStack[s->depth] = s->accessStack[s->depth - 1];
      break;
   case VMDB_SCHEMA_STEP_ASCEND:
      Check(s, t, st, VmdbDecl_PopPath(s->path));
      s->curName = NULL;
      s->depth--;
      if (s->depth < 0) {
         Check(s, t, st, VMDB_E_FAIL);
      }
      break;
   case VMDB_SCHEMA_STEP_CHDIR:
      Check(s, t, st, VmdbDecl_ChangePath(s->path, st->text));
      s->curName = NULL;
      break;
   default:
      break;
   }
}

} // namespace

extern "C" void
VmdbSchema_BeginRun(VmdbSchemaDeclState *s, VmdbDb *db, const char *rootPath,
                    int32 rootAccess)
{
   VmdbDeclState_Init(s, db, rootPath, rootAccess);
}

extern "C" VmdbError
VmdbSchema_EndRun(VmdbSchemaDeclState *s, const char *source, int line)
{
   if (s->depth != 0) {
      s->result = VMDB_E_FAIL;
      VmdbDecl_CheckResult(source != NULL ? source : kFrameSource, line, s->result);
   }
   return s->result;
}

extern "C" void
VmdbSchema_RunTable(VmdbSchemaDeclState *s, const VmdbSchemaTable *t)
{
   if (s->result < 0) {
      return;
   }
   int32 saved[VMDB_SCHEMA_MAX_BLOCKS] = {};
   for (uint32 i = 0; i < t->numSteps; i++) {
      const VmdbSchemaStep *st = &t->steps[i];
      switch (st->op) {
      case VMDB_SCHEMA_STEP_CALL:
         VmdbSchema_RunTable(s, st->callee);
         break;
      case VMDB_SCHEMA_STEP_ACCESS:
         if (DepthValid(s)) {
            s->accessStack[s->depth] = st->value;
         }
         break;
      case VMDB_SCHEMA_STEP_BLOCK_BEGIN:
         if (DepthValid(s) && st->slot < VMDB_SCHEMA_MAX_BLOCKS) {
            saved[st->slot] = s->accessStack[s->depth];
            s->accessStack[s->depth] = st->value;
         }
         break;
      case VMDB_SCHEMA_STEP_BLOCK_END:
         if (DepthValid(s) && st->slot < VMDB_SCHEMA_MAX_BLOCKS) {
            s->accessStack[s->depth] = saved[st->slot];
         }
         break;
      default:
         if (s->result >= 0) {
            RunStep(s, t, st);
         }
         break;
      }
   }
}

extern "C" const VmdbSchemaTable *const *
VmdbSchema_GetTables(void)
{
   return VmdbSchemaTables;
}

extern "C" const VmdbSchemaTable *
VmdbSchema_FindTable(const char *name)
{
   if (name == NULL) {
      return NULL;
   }
   for (const VmdbSchemaTable *const *t = VmdbSchemaTables; *t != NULL; t++) {
      if (strcmp((*t)->name, name) == 0) {
         return *t;
      }
   }
   return NULL;
}
