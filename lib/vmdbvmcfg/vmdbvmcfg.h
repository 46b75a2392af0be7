/*
 * Configuration dictionaries as VM-database subtrees.
 *
 * A dictionary's dotted names map onto paths below a root: "ethernet.3.present" becomes
 * ethernet/#3/present/ where ethernet is an array, and back. Values travel as strings and
 * are checked by the schema when set. Reading copies a file (or a dictionary) into the
 * subtree; writing updates the file's dictionary from the subtree, keeping the entries
 * the schema does not know, under the file's keys when it is encrypted. The digest is
 * SHA-1 over the subtree's dictionary text.
 *
 * All paths are taken relative to the context's current path. Returned digests (21
 * bytes: 20 of SHA-1 and a zero) and strings belong to the caller (free()). Results are
 * VmdbError codes.
 */
#ifndef VMDBVMCFG_H
#define VMDBVMCFG_H

#include "vmdb.h"
#include "dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyLocatorState;
struct KeySafeUserRing;

VmdbError VmdbVmCfgUtil_ReadFile(VmdbCtx *ctx, const char *root, const char *fileName,
                                 struct KeyLocatorState *locator,
                                 struct KeySafeUserRing *ring, Bool unsetFirst);
VmdbError VmdbVmCfgUtil_ReadDict(VmdbCtx *ctx, Dictionary *dict, const char *root,
                                 Bool unsetFirst);
/* skipList: NULL-terminated schema-path prefixes, relative to root, not to write. */
VmdbError VmdbVmCfgUtil_WriteFile(VmdbCtx *ctx, const char *root, const char *fileName,
                                  Bool mustExist, struct KeyLocatorState *locator,
                                  struct KeySafeUserRing *ring, Bool lock,
                                  const char *const *skipList);
VmdbError VmdbVmCfgUtil_WriteDict(VmdbCtx *ctx, Dictionary *dict, const char *root,
                                  const char *const *skipList);
VmdbError VmdbVmCfgUtil_ComputeHash(VmdbCtx *ctx, const char *root,
                                    const char *const *skipList, uint8 **digest);

/* An outside configuration object that values are kept in step with. */
typedef struct VmdbCfgAccessor {
   void *data;
   char *(*GetString)(void *data, const char *defaultValue, const char *name);
   void (*SetString)(void *data, const char *value, const char *name);
   char *(*GetChoice)(void *data, const char *defaultValue, const char **allowed,
                      const char *name);
   int32 (*GetInt)(void *data, int32 defaultValue, const char *name);
   void (*SetInt)(void *data, int32 value, const char *name);
   int64 (*GetInt64)(void *data, int64 defaultValue, const char *name);
   void (*SetInt64)(void *data, int64 value, const char *name);
   Bool (*GetBool)(void *data, Bool defaultValue, const char *name);
   Bool (*GetBoolB)(void *data, Bool defaultValue, const char *name);
   void (*SetBool)(void *data, Bool value, const char *name);
   void (*SetBoolB)(void *data, Bool value, const char *name);
} VmdbCfgAccessor;

VmdbError Vmdb_SetStringIfChanged(VmdbCtx *ctx, const char *path, const char *value);
VmdbError Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, Bool value);
VmdbError Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32 value);
VmdbError Vmdb_SetInt64IfChanged(VmdbCtx *ctx, const char *path, int64 value);

VmdbError VmdbCfg_BoolToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                 const char *name, Bool defaultValue, Bool *changed);
VmdbError VmdbCfg_BoolBToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                  const char *name, Bool defaultValue, Bool *changed);
VmdbError VmdbCfg_IntToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                const char *name, int32 defaultValue, Bool *changed);
VmdbError VmdbCfg_Int64ToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                  const char *name, int64 defaultValue, Bool *changed);
VmdbError VmdbCfg_StringToAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                   const char *name, const char *defaultValue,
                                   Bool *changed);
/* pairs: NULL-terminated (VMDB value, accessor value) pairs. */
VmdbError VmdbCfg_MappedStringToAccessor(VmdbCtx *ctx, const char *path,
                                         VmdbCfgAccessor *acc, const char *name,
                                         const char *defaultValue,
                                         const char *const *pairs, Bool *changed);
VmdbError VmdbCfg_BoolFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                   const char *name, Bool defaultValue);
VmdbError VmdbCfg_BoolBFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                    const char *name, Bool defaultValue);
VmdbError VmdbCfg_IntFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                  const char *name, int32 defaultValue);
VmdbError VmdbCfg_Int64FromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                    const char *name, int64 defaultValue);
VmdbError VmdbCfg_StringFromAccessor(VmdbCtx *ctx, const char *path, VmdbCfgAccessor *acc,
                                     const char *name, const char *defaultValue);
/* pairs: NULL-terminated (accessor value, VMDB value) pairs. */
VmdbError VmdbCfg_MappedStringFromAccessor(VmdbCtx *ctx, const char *path,
                                           VmdbCfgAccessor *acc, const char *name,
                                           const char *defaultValue,
                                           const char *const *pairs);

#ifdef __cplusplus
}
#endif

#endif /* VMDBVMCFG_H */
