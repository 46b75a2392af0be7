/*
 * Schema declaration steps and the state conventions of declaring code.
 *
 * The depth of a run indexes a fixed stack of access flags. Declaring code that ascends
 * more often than it descended (or nests deeper than the stack) gets the result -1, and
 * the depth is kept inside the stack, so that later access statements, which run
 * whatever the result, never write outside it.
 */
#include <string.h>

#include "log.h"
#include "vmdbDecl.h"

// Declares schema nodes one step at a time: the VmdbDecl_ functions resolve a name against a
// current path and hand the outcome to the database, while the VmdbDeclState_ functions carry
// path, access flags and result from step to step. A run begins with VmdbDeclState_Init, enters
// the node named last with Descend, leaves it with Ascend and closes with Finish. Once the result
// is negative, later steps return at once, except for the access functions, which still run.
extern "C" VmdbError
VmdbDecl_Node(VmdbDb *db, const char *curPath, const char *name, int32 access,
              uintptr_t typeOrChoices, const char *defaultValue)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(curPath, name, path) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbSchemaNode node = {};
   node.accessFlags = access;
   node.defaultValue = (char *)defaultValue;
   // One parameter carries either a type number or an address, told apart by size: 3 is a type,
   // while anything above 65535 is read as an array. The count leaves out the closing NULL, so
   // {"a", "b", NULL} gives numChoices 2.
   if (typeOrChoices > 65535) {
      char **choices = (char **)typeOrChoices;
      int32 n = 0;
      while (choices[n] != NULL) {
         n++;
      }
      node.type = VMDB_TYPE_ENUM;
      node.choices = choices;
      node.numChoices = n;
   } else {
      node.type = (int32)typeOrChoices;
   }
   return VmdbAddSchema(db, path, &node, FALSE);
}

extern "C" VmdbError
VmdbDecl_Xref(VmdbDb *db, const char *curPath, const char *name, int32 access,
              const char *target)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(curPath, name, path) != 0) {
      return VMDB_E_BAD_PATH;
   }
   VmdbSchemaNode node = {};
   node.accessFlags = access;
   node.type = VMDB_TYPE_XREF;
   node.xrefTarget = (char *)target;
   return VmdbAddSchema(db, path, &node, FALSE);
}

// The source is resolved against the new node's own path, not against curPath. That resolving only
// rejects a bad path early; VmdbDb_DeriveSchema receives the source as it was given.
extern "C" VmdbError
VmdbDecl_Derive(VmdbDb *db, const char *curPath, const char *name, const char *source)
{
   char root[VMDB_PATH_SIZE], src[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(curPath, name, root) != 0 ||
       VmdbUtil_ResolvePath(root, source, src) != 0) {
      return VMDB_E_BAD_PATH;
   }
   /* A copy that cannot be declared ends the copy; VmdbAddSchema has logged it. */
   (void)VmdbDb_DeriveSchema(db, root, source);
   // A failed copy still counts as success here, so a run goes on with its next step.
   return 0;
}

extern "C" void
VmdbDecl_SetFlags(VmdbDb *db, const char *curPath, const char *name, int32 access)
{
   char path[VMDB_PATH_SIZE];
   if (VmdbUtil_ResolvePath(curPath, name, path) == 0) {
      VmdbDb_SetSchemaFlags(db, path, access);
   }
}

extern "C" VmdbError
VmdbDecl_PushPath(char *path, const char *name)
{
   return VmdbUtil_ResolvePath(path, name, path) == 0 ? 0 : VMDB_E_BAD_PATH;
}

extern "C" VmdbError
VmdbDecl_PopPath(char *path)
{
   return VmdbUtil_ResolvePath(path, "../", path) == 0 ? 0 : VMDB_E_BAD_PATH;
}

extern "C" VmdbError
VmdbDecl_ChangePath(char *path, const char *rel)
{
   return VmdbUtil_ResolvePath(path, rel, path) == 0 ? 0 : VMDB_E_BAD_PATH;
}

// Only negative codes are logged; positive ones pass through silently, and the code comes back
// unchanged either way.
extern "C" VmdbError
VmdbDecl_CheckResult(const char *source, int line, VmdbError result)
{
   if (result < 0) {
      Warning("%s:%d: Schema declaration error: %d, %s\n", source, line, result,
              Vmdb_GetErrorText(result));
   }
   return result;
}

/* ---- Declaration state ---------------------------------------------------------------- */

static void
Check(VmdbSchemaDeclState *s, const char *src, int line, VmdbError result)
{
   // A positive result is stored too but does not end the run, since the steps test for less than
   // 0.
   s->result = result;
   VmdbDecl_CheckResult(src, line, result);
}

extern "C" void
VmdbDeclState_Init(VmdbSchemaDeclState *s, VmdbDb *db, const char *rootPath,
                   int32 rootAccess)
{
   // Zeroing gives result 0 and depth 0, so the first step runs and takes its flags from slot 0.
   memset(s, 0, sizeof *s);
   s->accessStack[0] = rootAccess;
   strncpy(s->path, rootPath, VMDB_PATH_SIZE - 1);
   s->path[VMDB_PATH_SIZE - 1] = '\0';
   s->db = db;
}

extern "C" void
VmdbDeclState_Node(VmdbSchemaDeclState *s, const char *src, int line, const char *name,
                   VmdbSchemaType type, const char *defaultValue)
{
   if (s->result < 0) {
      return;
   }
   // Only the pointer is kept, so the name must stay valid until a following Descend has used it.
   s->curName = name;
   Check(s, src, line, VmdbDecl_Node(s->db, s->path, name, s->accessStack[s->depth],
                                     (uintptr_t)type, defaultValue));
}

extern "C" void
VmdbDeclState_Enum(VmdbSchemaDeclState *s, const char *src, int line, const char *name,
                   const char *const *choices, const char *defaultValue)
{
   if (s->result < 0) {
      return;
   }
   int32 n = 0;
   // The bound keeps the last slot free for the NULL that VmdbDecl_Node counts up to: three
   // choices fill slots 0 to 2 and the NULL goes into slot 3.
   while (choices[n] != NULL && n < VMDB_DECL_STACK - 1) {
      s->choices[n] = choices[n];
      n++;
   }
   s->choices[n] = NULL;
   s->curName = name;
   Check(s, src, line, VmdbDecl_Node(s->db, s->path, name, s->accessStack[s->depth],
                                     (uintptr_t)s->choices, defaultValue));
}

extern "C" void
VmdbDeclState_Xref(VmdbSchemaDeclState *s, const char *src, int line, const char *name,
                   const char *target)
{
   if (s->result < 0) {
      return;
   }
   s->curName = name;
   Check(s, src, line,
         VmdbDecl_Xref(s->db, s->path, name, s->accessStack[s->depth], target));
}

extern "C" void
VmdbDeclState_Derive(VmdbSchemaDeclState *s, const char *src, int line, const char *name,
                     const char *source, int32 access)
{
   if (s->result < 0) {
      return;
   }
   s->curName = name;
   Check(s, src, line, VmdbDecl_Derive(s->db, s->path, name, source));
   // The flags come from the caller, not from the access stack, and are set after the copy so that
   // they apply to the derived node.
   VmdbDecl_SetFlags(s->db, s->path, name, access);
}

extern "C" void
VmdbDeclState_Descend(VmdbSchemaDeclState *s, const char *src, int line)
{
   if (s->result < 0) {
      return;
   }
   Check(s, src, line, VmdbDecl_PushPath(s->path, s->curName));
   // Depths 0 to 255 are valid: from 254 a descent reaches 255, from 255 it fails and the depth
   // stays.
   if (s->depth + 1 >= VMDB_DECL_STACK) {
      Check(s, src, line, VMDB_E_FAIL);
      return;
   }
   s->depth++;
   // The new level starts with its parent's flags. A later SetAccess changes only this level's
   // slot, so an Ascend finds the parent's flags as they were.
   s->accessStack[s->depth] = s->accessStack[s->depth - 1];
}

extern "C" void
VmdbDeclState_Ascend(VmdbSchemaDeclState *s, const char *src, int line)
{
   if (s->result < 0) {
      return;
   }
   Check(s, src, line, VmdbDecl_PopPath(s->path));
   // No node has been named since the return to this level, so another node step must come before
   // the next Descend.
   s->curName = NULL;
   if (s->depth == 0) {
      Check(s, src, line, VMDB_E_FAIL);
      return;
   }
   s->depth--;
}

extern "C" void
VmdbDeclState_ChangePath(VmdbSchemaDeclState *s, const char *src, int line,
                         const char *rel)
{
   if (s->result < 0) {
      return;
   }
   // Only the path moves; depth and flags stay, so this step needs no matching Ascend.
   Check(s, src, line, VmdbDecl_ChangePath(s->path, rel));
   s->curName = NULL;
}

extern "C" void
VmdbDeclState_SetAccess(VmdbSchemaDeclState *s, int32 access)
{
   if (s->depth >= 0 && s->depth < VMDB_DECL_STACK) {
      s->accessStack[s->depth] = access;
   }
}

extern "C" int32
VmdbDeclState_GetAccess(const VmdbSchemaDeclState *s)
{
   return s->depth >= 0 && s->depth < VMDB_DECL_STACK ? s->accessStack[s->depth] : 0;
}

extern "C" VmdbError
VmdbDeclState_Finish(VmdbSchemaDeclState *s, const char *src, int line)
{
   /* A failed run skipped its ascents: its depth says nothing, its first failure stands. */
   if (s->result >= 0 && s->depth != 0) {
      Check(s, src, line, VMDB_E_FAIL);
   }
   return s->result;
}
