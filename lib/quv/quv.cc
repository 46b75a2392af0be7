/*
 * Managed-VM identity: the primed VM of the process, the managed-VM and master tests, the
 * VM's paths and resources, and the few policy values that the GUI and the VM process ask
 * for without a policy state.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "file.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "log.h"
#include "msg.h"
#include "obfuskey.h"
#include "quv.h"
#include "util.h"
#include "vm_assert.h"

namespace {

struct QuvPrimedVM {
   char *configPath;
   char *policyPath;
   char *vmDir;
   char *resourcesBase;
   Bool managed;
};

QuvPrimedVM quvPrimed;

void
QuvClearPrimed(void)
{
   free(quvPrimed.configPath);
   free(quvPrimed.policyPath);
   free(quvPrimed.vmDir);
   free(quvPrimed.resourcesBase);
   memset(&quvPrimed, 0, sizeof quvPrimed);
}

char *
QuvCopy(const char *s, const char *file, int line)
{
   char *c = strdup(s);
   if (c == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
   }
   return c;
}

char *
QuvCompose(const char *file, int line, const char *fmt, ...) PRINTF_DECL(3, 4);

char *
QuvCompose(const char *file, int line, const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
   char *out = NULL;
   int n = vasprintf(&out, fmt, ap);
   va_end(ap);
   if (n < 0) {
      Panic("MEM_ALLOC %s:%d\n", file, line);
   }
   return out;
}

/* The configuration loaded into a new dictionary, or NULL. */
Dictionary *
QuvLoadConfig(const char *path)
{
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      return NULL;
   }
   if (!Dictionary_Load(dict, path, DICT_LEVEL_FILE)) {
      Dictionary_Free(dict);
      return NULL;
   }
   return dict;
}

} // namespace

Bool
QuvIsManagedVMInternal(const char *configPath)
{
   char *canonical = configPath != NULL ? Util_GetCanonicalPath(configPath) : NULL;
   if (canonical == NULL) {
      Log("QuvIsManagedVMInternal: Could not get canonical path of %s\n",
          configPath != NULL ? configPath : "(null)");
      return FALSE;
   }
   Bool managed = FALSE;
   char *policyPath = NULL;
   if (File_Exists(canonical)) {
      policyPath = Util_DeriveFileName(canonical, NULL, "vmpl");
      if (policyPath == NULL) {
         Log("QuvIsManagedVMInternal: Could not get policy path of %s\n", canonical);
      } else if (File_Exists(policyPath)) {
         Dictionary *dict = Dictionary_Create();
         if (dict == NULL) {
            Log("QuvIsManagedVMInternal: Could not create dictionary\n");
         } else if (!Dictionary_Load(dict, canonical, DICT_LEVEL_FILE)) {
            Log("QuvIsManagedVMInternal: Could not load %s\n", canonical);
         } else {
            /*
             * Only "FALSE" in any case turns the test off; a missing key or a value that
             * is none of "UNKNOWN", "TRUE", "FALSE" leaves the VM managed.
             */
            char *value = Dict_GetString(dict, "UNKNOWN", "policy.vm.managedVM");
            managed = value == NULL || strcasecmp(value, "FALSE") != 0;
            free(value);
         }
         if (dict != NULL) {
            Dictionary_Free(dict);
         }
      }
   }
   Msg_Reset(FALSE);
   free(policyPath);
   free(canonical);
   return managed;
}

Bool
Quv_UseVM(const char *configPath)
{
   QuvClearPrimed();
   quvPrimed.configPath = configPath != NULL ? Util_GetCanonicalPath(configPath) : NULL;
   if (quvPrimed.configPath == NULL) {
      QuvClearPrimed();
      return FALSE;
   }
   quvPrimed.policyPath = Util_DeriveFileName(quvPrimed.configPath, NULL, "vmpl");
   quvPrimed.managed = QuvIsManagedVMInternal(configPath);
   if (!quvPrimed.managed) {
      return TRUE;
   }
   const char *slash = quvPrimed.policyPath != NULL ? strrchr(quvPrimed.policyPath, '/') : NULL;
   if (slash == NULL) {
      QuvClearPrimed();
      return FALSE;
   }
   quvPrimed.vmDir = strndup(quvPrimed.policyPath, slash - quvPrimed.policyPath + 1);
   if (quvPrimed.vmDir == NULL) {
      QuvClearPrimed();
      return FALSE;
   }
   return TRUE;
}

Bool
Quv_IsManagedVM(const char *configPath)
{
   if (configPath != NULL) {
      return QuvIsManagedVMInternal(configPath);
   }
   return quvPrimed.policyPath != NULL && quvPrimed.managed;
}

Bool
Quv_GetPrimedPath(int kind, char **path)
{
   *path = NULL;
   const char *field = NULL;
   switch (kind) {
   case QUV_PATH_CONFIG:
      field = quvPrimed.configPath;
      break;
   case QUV_PATH_POLICY:
      field = quvPrimed.policyPath;
      break;
   case QUV_PATH_VM_DIR:
      field = quvPrimed.vmDir;
      break;
   case QUV_PATH_RESOURCES:
   case QUV_PATH_RESOURCE_SIG: {
      const char *base =
         quvPrimed.resourcesBase != NULL ? quvPrimed.resourcesBase : quvPrimed.vmDir;
      if (base == NULL) {
         return FALSE;
      }
      *path = kind == QUV_PATH_RESOURCES
                 ? QuvCompose(__FILE__, __LINE__, "%sQuv Resources", base)
                 : QuvCompose(__FILE__, __LINE__, "%sQuv Resources/quv.sig", base);
      return TRUE;
   }
   default:
      return FALSE;
   }
   if (field == NULL) {
      return FALSE;
   }
   *path = QuvCopy(field, __FILE__, __LINE__);
   return TRUE;
}

const char *
Quv_SetResourcesBaseDir(const char *dir)
{
   free(quvPrimed.resourcesBase);
   quvPrimed.resourcesBase = QuvCompose(__FILE__, __LINE__, "%s%c", dir, '/');
   return quvPrimed.resourcesBase;
}

Bool
Quv_IsQuvMaster(const char *configPath)
{
   Bool master = FALSE;
   char *path = configPath != NULL ? Util_GetCanonicalPath(configPath)
                                   : (quvPrimed.configPath != NULL
                                         ? QuvCopy(quvPrimed.configPath, __FILE__, __LINE__)
                                         : NULL);
   Dictionary *dict = path != NULL ? QuvLoadConfig(path) : NULL;
   if (dict == NULL) {
      if (path != NULL || configPath != NULL) {
         Log("Quv_IsQuvMaster: Could not load %s\n", configPath != NULL ? configPath : "(null)");
      }
   } else {
      master = Dict_GetBool(dict, FALSE, "policy.vm.managedVMTemplate");
      Dictionary_Free(dict);
   }
   free(path);
   Msg_Reset(FALSE);
   return master;
}

Bool
QuvGetPolicyValue(const char *configPath, const char *key, void *value, int kind)
{
   if (kind != QUV_POLICY_BOOL && kind != QUV_POLICY_STRING) {
      return FALSE;
   }
   if (!Quv_IsManagedVM(configPath)) {
      return FALSE;
   }
   char *policyPath = NULL;
   if (configPath != NULL) {
      char *canonical = Util_GetCanonicalPath(configPath);
      if (canonical == NULL) {
         Log("QuvGetPolicyValue: failed to compute canonical path for %s.\n", configPath);
         return FALSE;
      }
      policyPath = Util_DeriveFileName(canonical, NULL, "vmpl");
      free(canonical);
   } else {
      Quv_GetPrimedPath(QUV_PATH_POLICY, &policyPath);
   }
   if (policyPath == NULL) {
      Log("QuvGetPolicyValue: failed to compute policy file path.\n");
      return FALSE;
   }
   Bool ok = FALSE;
   KeySafeUserRing *ring = NULL;
   Dictionary *dict = NULL;
   if (!Obfuskey_CreateObfusRing(policyPath, &ring)) {
      Log("QuvGetPolicyValue: failed to compute obfuscation ring.\n");
   } else if ((dict = Dictionary_Create()) == NULL ||
              !Dictionary_LoadAndUnlock(dict, policyPath, NULL, ring, DICT_LEVEL_FILE)) {
      Log("QuvGetPolicyValue: failed to load policy dictionary.\n");
   } else {
      if (kind == QUV_POLICY_BOOL) {
         *(Bool *)value = Dict_GetBool(dict, FALSE, "%s", key);
      } else {
         *(char **)value = Dict_GetString(dict, NULL, "%s", key);
      }
      ok = TRUE;
   }
   if (dict != NULL) {
      Dictionary_Free(dict);
   }
   if (ring != NULL) {
      KeySafeUserRing_Destroy(ring);
   }
   Msg_Reset(FALSE);
   free(policyPath);
   return ok;
}

namespace {

Bool
QuvPolicyBool(const char *configPath, const char *key)
{
   Bool value = FALSE;
   return QuvGetPolicyValue(configPath, key, &value, QUV_POLICY_BOOL) && value;
}

} // namespace

int
Quv_GetKeyboardFilterAction(const char *configPath)
{
   char *action = NULL;
   int result = QUV_KEYBOARD_FILTER_USER;
   if (QuvGetPolicyValue(configPath, "policySet.runtimePreferences.useKeyboardFilter.action",
                         &action, QUV_POLICY_STRING) &&
       action != NULL) {
      if (strcasecmp(action, "log") == 0) {
         result = QUV_KEYBOARD_FILTER_LOG;
      } else if (strcasecmp(action, "abort") == 0) {
         result = QUV_KEYBOARD_FILTER_ABORT;
      }
   }
   free(action);
   return result;
}

Bool
Quv_UseKeyboardFilter(const char *configPath)
{
   return QuvPolicyBool(configPath, "policySet.runtimePreferences.useKeyboardFilter");
}

Bool
Quv_NeedKeyboardFilter(const char *configPath)
{
   return Quv_UseKeyboardFilter(configPath) ||
          QuvPolicyBool(configPath, "policySet.kioskMode.enabled");
}

Bool
Quv_IsPocketQuv(const char *configPath)
{
   return QuvPolicyBool(configPath, "header.support.pocketQuv");
}

Bool
Quv_GetSkinFile(const char *configPath, char **skinFile, char **resourcesDir)
{
   if (configPath == NULL) {
      return FALSE;
   }
   char *dir = NULL;
   File_GetPathName(configPath, &dir, NULL);
   char *resDir = QuvCompose(__FILE__, __LINE__, "%s/Quv Resources/", dir);
   char *skin = QuvCompose(__FILE__, __LINE__, "%sskin.txt", resDir);
   free(dir);
   Bool found = File_Exists(skin);
   if (found && skinFile != NULL) {
      *skinFile = skin;
      skin = NULL;
   }
   if (found && resourcesDir != NULL) {
      *resourcesDir = resDir;
      resDir = NULL;
   }
   free(skin);
   free(resDir);
   return found;
}

Bool
Quv_KeySafeHasNullLocator(const char *configPath)
{
   char *canonical = configPath != NULL ? Util_GetCanonicalPath(configPath) : NULL;
   Dictionary *dict = canonical != NULL ? QuvLoadConfig(canonical) : NULL;
   free(canonical);
   if (dict == NULL) {
      Msg_Reset(FALSE);
      return FALSE;
   }
   Bool found = FALSE;
   char *text = Dict_GetString(dict, NULL, "encryption.keySafe");
   KeySafe *safe = NULL;
   if (text != NULL && KeySafe_Import(text, strlen(text), &safe) == KEYSAFE_SUCCESS) {
      KeyLocator *list = KeySafe_GetLocators(safe);
      for (KeyLocator *item = list != NULL ? KeyLocator_GetFirstListItem(list) : NULL;
           item != NULL && !found; item = KeyLocator_GetNextListItem(list, item)) {
         if (KeyLocator_GetType(item) != KEYLOCATOR_TYPE_PAIR) {
            continue;
         }
         KeyLocatorPair *pair = KeyLocator_GetPair(item);
         KeyLocator *first = pair != NULL ? pair->locator : NULL;
         if (first != NULL && KeyLocator_GetType(first) == KEYLOCATOR_TYPE_LIST) {
            first = KeyLocator_GetFirstListItem(first);
         }
         found = first != NULL && KeyLocator_GetType(first) == KEYLOCATOR_TYPE_NULL;
      }
      KeySafe_Destroy(safe);
   }
   free(text);
   Dictionary_Free(dict);
   Msg_Reset(FALSE);
   return found;
}

namespace {

/* "lanx<digits>.hostOnlyAddress" or "lanx<digits>.hostOnlyNetmask", in any case. */
Bool
QuvIsHostOnlyKey(const char *name)
{
   if (strncasecmp(name, "lanx", 4) != 0) {
      return FALSE;
   }
   const char *p = name + 4;
   const char *digits = p;
   while (*p >= '0' && *p <= '9') {
      p++;
   }
   return p > digits &&
          (strcasecmp(p, ".hostOnlyAddress") == 0 || strcasecmp(p, ".hostOnlyNetmask") == 0);
}

void
QuvKeepHostEntry(const char *name, const char *text, int index, void *clientData)
{
   if (strcasecmp(name, "libdir") == 0 || QuvIsHostOnlyKey(name)) {
      Dict_SetString((Dictionary *)clientData, text, "%s", name);
   }
}

} // namespace

void
Quv_FilterHostConfig(Dictionary **dict)
{
   if (dict == NULL || *dict == NULL) {
      return;
   }
   Dictionary *kept = Dictionary_Create();
   Dictionary_Iterate(*dict, QuvKeepHostEntry, kept, FALSE);
   Dictionary_Free(*dict);
   *dict = kept;
}
