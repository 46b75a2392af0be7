/*
 * Managed-VM identity: which VM this process works on, whether a configuration is a
 * managed VM (a configuration file with its policy file, the same path ending in
 * ".vmpl", beside it) or a managed-VM master, where its files and resources are, and a
 * few run-time preferences of its policy.
 *
 * Quv_UseVM primes the module with one VM for the rest of the process; the state is
 * process-wide, holds no lock and belongs to the process's main thread. Every string
 * handed out is a new copy that the caller frees, except Quv_SetResourcesBaseDir's answer,
 * which the module keeps. Answers are FALSE on a missing file, a path that cannot be
 * computed or a file that does not load; nothing is posted to the user.
 */
#ifndef QUV_H
#define QUV_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dictionary Dictionary;

typedef enum QuvPathKind {
   QUV_PATH_CONFIG = 0,          /* the primed configuration file */
   QUV_PATH_POLICY = 1,          /* its policy file */
   QUV_PATH_VM_DIR = 2,          /* the VM's directory, with a trailing "/" (managed only) */
   QUV_PATH_RESOURCES = 3,       /* the resources base + "Quv Resources" */
   QUV_PATH_RESOURCE_SIG = 4,    /* the resources base + "Quv Resources/quv.sig" */
} QuvPathKind;

/* Kinds of QuvGetPolicyValue. */
enum {
   QUV_POLICY_BOOL = 0,    /* value is a Bool * */
   QUV_POLICY_STRING = 1,  /* value is a char ** (the caller frees it) */
};

/* Actions of the keyboard filter. */
enum {
   QUV_KEYBOARD_FILTER_LOG = 0,
   QUV_KEYBOARD_FILTER_USER = 1,
   QUV_KEYBOARD_FILTER_ABORT = 2,
};

Bool Quv_UseVM(const char *configPath);
/* NULL asks about the primed VM. */
Bool Quv_IsManagedVM(const char *configPath);
Bool QuvIsManagedVMInternal(const char *configPath);
Bool Quv_GetPrimedPath(int kind, char **path);
/* The module's own copy of dir + "/"; lasts until the next Quv_UseVM. */
const char *Quv_SetResourcesBaseDir(const char *dir);
Bool Quv_IsQuvMaster(const char *configPath);
Bool QuvGetPolicyValue(const char *configPath, const char *key, void *value, int kind);

/* Policy answers; NULL asks about the primed VM; an unreadable policy gives the default. */
int Quv_GetKeyboardFilterAction(const char *configPath);
Bool Quv_UseKeyboardFilter(const char *configPath);
Bool Quv_NeedKeyboardFilter(const char *configPath);
Bool Quv_IsPocketQuv(const char *configPath);

/* "<dir>/Quv Resources/skin.txt" beside the configuration, when it exists. */
Bool Quv_GetSkinFile(const char *configPath, char **skinFile, char **resourcesDir);
Bool Quv_KeySafeHasNullLocator(const char *configPath);
/* Replaces *dict by a new dictionary holding libdir and the host-only networks only. */
void Quv_FilterHostConfig(Dictionary **dict);

#ifdef __cplusplus
}
#endif

#endif /* QUV_H */
