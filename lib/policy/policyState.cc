/*
 * The policy state, its property table and the typed accessors under it, the names and
 * texts the policy operations share, and the small readings built on properties.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "hostinfo.h"
#include "log.h"
#include "msg.h"
#include "policyInt.h"
#include "productState.h"
#include "quvsclib.h"
#include "safeAlloc.h"
#include "str.h"
#include "vm_assert.h"
#include "vmdbArray.h"

namespace {

/* The product bit of the desktop-manager client. */
const Product kDesktopManagerClient = 32;

constexpr PolicyProperty kRows[] = {
   {0, POLICY_PROP_TYPE_STRING, "header/support/mvmtid"},
   {1, POLICY_PROP_TYPE_STRING, "metadata/packageid"},
   {2, POLICY_PROP_TYPE_STRING, "metadata/instanceid"},
   {8, POLICY_PROP_TYPE_STRING, "pkgSettings/pkgCrypto"},
   {9, POLICY_PROP_TYPE_STRING, "pkgSettings/runtimeCrypto"},
   {11, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth"},
   {12, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth"},
   {13, POLICY_PROP_TYPE_STRING, "header/policyServer/hostname"},
   {14, POLICY_PROP_TYPE_INT32, "header/policyServer/port"},
   {15, POLICY_PROP_TYPE_BOOL, "header/policyServer/secure"},
   {16, POLICY_PROP_TYPE_BOOL, "header/policyServer/useServer"},
   {17, POLICY_PROP_TYPE_INT32, "policySet/updateFrequency"},
   {18, POLICY_PROP_TYPE_BOOL, "metadata/revoked"},
   {28, POLICY_PROP_TYPE_STRING, "policySet/authentication/recovery/recoveryKey"},
   {29, POLICY_PROP_TYPE_BOOL, "policySet/authentication/recovery/useRecovery"},
   {30, POLICY_PROP_TYPE_BOOL, "metadata/currentAuthentication/recovery/useRecovery"},
   {31, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/recovery/recoveryKey"},
   {32, POLICY_PROP_TYPE_STRING, "metadata/session"},
   {33, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/linux/prefix"},
   {34, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/windows/prefix"},
   {35, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/linux/path"},
   {36, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/windows/path"},
   {37, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/linux/suffix"},
   {38, POLICY_PROP_TYPE_STRING, "policySet/authentication/auth/script/windows/suffix"},
   {39, POLICY_PROP_TYPE_INT32, "policySet/authentication/auth/script/linux/timeout"},
   {40, POLICY_PROP_TYPE_INT32, "policySet/authentication/auth/script/windows/timeout"},
   {41, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/linux/prefix"},
   {42, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/windows/prefix"},
   {43, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/linux/path"},
   {44, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/windows/path"},
   {45, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/linux/suffix"},
   {46, POLICY_PROP_TYPE_STRING, "metadata/currentAuthentication/auth/script/windows/suffix"},
   {47, POLICY_PROP_TYPE_INT32, "metadata/currentAuthentication/auth/script/linux/timeout"},
   {48, POLICY_PROP_TYPE_INT32, "metadata/currentAuthentication/auth/script/windows/timeout"},
   {50, POLICY_PROP_TYPE_BOOL, "metadata/needsRuntimeCryptoSetup"},
   {51, POLICY_PROP_TYPE_BOOL, "metadata/needsPolicyUpdate"},
   {52, POLICY_PROP_TYPE_STRING, "metadata/goofyCryptoSupport/authWithNoEnc"},
   {53, POLICY_PROP_TYPE_STRING, "metadata/goofyCryptoSupport/pocketQuvDeployChallenge"},
   {54, POLICY_PROP_TYPE_STRING, "metadata/goofyCryptoSupport/pocketQuvDeploySafe"},
   {55, POLICY_PROP_TYPE_STRING, "metadata/goofyCryptoSupport/encWithNoAuth"},
   {56, POLICY_PROP_TYPE_BOOL, "metadata/serverConnected"},
   {57, POLICY_PROP_TYPE_STRING, "metadata/cache/instanceData"},
   {58, POLICY_PROP_TYPE_INT64, "metadata/cache/expireTime"},
   {59, POLICY_PROP_TYPE_INT32, "policySet/policyCache/lifetime"},
   {60, POLICY_PROP_TYPE_STRING, "policySet/policyCache/expireText"},
   {61, POLICY_PROP_TYPE_INT32, "policySet/policyCache/warningPeriod"},
   {62, POLICY_PROP_TYPE_STRING, "policySet/policyCache/warningText"},
   {63, POLICY_PROP_TYPE_BOOL, "policySet/guestinfoScript/enabled"},
   {64, POLICY_PROP_TYPE_STRING, "policySet/guestinfoScript/linux/prefix"},
   {65, POLICY_PROP_TYPE_STRING, "policySet/guestinfoScript/linux/path"},
   {66, POLICY_PROP_TYPE_STRING, "policySet/guestinfoScript/linux/suffix"},
   {67, POLICY_PROP_TYPE_INT32, "policySet/guestinfoScript/linux/timeout"},
   {68, POLICY_PROP_TYPE_BOOL, "policySet/poweronHook/enabled"},
   {69, POLICY_PROP_TYPE_STRING, "policySet/poweronHook/linux/prefix"},
   {70, POLICY_PROP_TYPE_STRING, "policySet/poweronHook/linux/path"},
   {71, POLICY_PROP_TYPE_STRING, "policySet/poweronHook/linux/suffix"},
   {72, POLICY_PROP_TYPE_INT32, "policySet/poweronHook/linux/timeout"},
   {73, POLICY_PROP_TYPE_BOOL, "policySet/poweroffHook/enabled"},
   {74, POLICY_PROP_TYPE_STRING, "policySet/poweroffHook/linux/prefix"},
   {75, POLICY_PROP_TYPE_STRING, "policySet/poweroffHook/linux/path"},
   {76, POLICY_PROP_TYPE_STRING, "policySet/poweroffHook/linux/suffix"},
   {77, POLICY_PROP_TYPE_INT32, "policySet/poweroffHook/linux/timeout"},
   {78, POLICY_PROP_TYPE_INT32, "metadata/revertToInstalledSnapshotUID"},
   {79, POLICY_PROP_TYPE_INT32, "metadata/lumetSnapshotUID"},
   {80, POLICY_PROP_TYPE_INT32, "metadata/postDiskSetupSnapshotUID"},
   {81, POLICY_PROP_TYPE_INT32, "policySet/authentication/auth/password/passwordPolicy/minLength"},
   {82, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/passwordPolicy/complexity"},
   {83, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/passwordPolicy/requireUpperAZ"},
   {84, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/passwordPolicy/requireLoweraz"},
   {85, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/passwordPolicy/require09"},
   {86, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/passwordPolicy/requireSymbols"},
   {87, POLICY_PROP_TYPE_INT32, "../../../kyrn/cfgState/val/managedUpdate/custom/value"},
   {88, POLICY_PROP_TYPE_STRING, "policySet/signatureChecking"},
   {89, POLICY_PROP_TYPE_BOOL, "pkgSettings/revertToInstall"},
   {90, POLICY_PROP_TYPE_BOOL, "metadata/previewDeployment"},
   {91, POLICY_PROP_TYPE_BOOL, "metadata/policiesFinalized"},
   {92, POLICY_PROP_TYPE_BOOL, "header/support/mvdiQuv"},
   {93, POLICY_PROP_TYPE_BOOL, "header/support/pocketQuv"},
   {94, POLICY_PROP_TYPE_BOOL, "metadata/currentAuthentication/hasPocketQuvDeploymentPassword"},
   {95, POLICY_PROP_TYPE_BOOL, "policySet/guestQuarantine/enableDhcpDomain"},
   {96, POLICY_PROP_TYPE_BOOL, "policySet/hostQuarantine/enableDhcpDomain"},
   {97, POLICY_PROP_TYPE_STRING, "metadata/hostQuarantine/logLevel"},
   {98, POLICY_PROP_TYPE_STRING, "metadata/guestQuarantine/logLevel"},
   {99, POLICY_PROP_TYPE_BOOL, "policySet/hostQuarantine/enabled"},
   {100, POLICY_PROP_TYPE_BOOL, "policySet/guestQuarantine/enabled"},
   {101, POLICY_PROP_TYPE_INT64, "metadata/spaceNeededToDeploy"},
   {102, POLICY_PROP_TYPE_INT32, "policySet/guestQuarantine/disconnectTimeWhenSwitching"},
   {103, POLICY_PROP_TYPE_BOOL, "../../policyEffect/guestQuarantine/blockingTraffic"},
   {104, POLICY_PROP_TYPE_STRING, "../../policyEffect/guestQuarantine/currentZone"},
   {105, POLICY_PROP_TYPE_BOOL, "../../policyEffect/guestQuarantine/outOfCompliance"},
   {106, POLICY_PROP_TYPE_INT32, "header/support/version"},
   {107, POLICY_PROP_TYPE_INT32, "policySet/version"},
   {109, POLICY_PROP_TYPE_BOOL, "metadata/compressed"},
   {110, POLICY_PROP_TYPE_STRING, "pkgSettings/deployedDiskFormat"},
   {112, POLICY_PROP_TYPE_STRING, "header/support/masterName/"},
   {113, POLICY_PROP_TYPE_BOOL, "../../policyEffect/failedPasswordAuth/"},
   {114, POLICY_PROP_TYPE_STRING, "pkgSettings/customEULA/path"},
   {115, POLICY_PROP_TYPE_STRING, "header/policyServer/certHash"},
   {116, POLICY_PROP_TYPE_BOOL, "metadata/needsMACSetup"},
   {117, POLICY_PROP_TYPE_BOOL, "policySet/authentication/auth/password/lockout/enabled"},
   {118, POLICY_PROP_TYPE_INT32, "policySet/authentication/auth/password/lockout/threshold"},
   {119, POLICY_PROP_TYPE_INT32, "policySet/authentication/auth/password/lockout/duration"},
   {120, POLICY_PROP_TYPE_BOOL, "metadata/authLockout/blocked"},
   {121, POLICY_PROP_TYPE_INT32, "metadata/authLockout/wrongAttempts"},
   {122, POLICY_PROP_TYPE_INT64, "metadata/authLockout/lockoutTime"},
   {123, POLICY_PROP_TYPE_STRING, "policySet/runtimePreferences/pocketQuvSessionOp"},
   {126, POLICY_PROP_TYPE_STRING, "policySet/policyServer/hostname"},
   {127, POLICY_PROP_TYPE_INT32, "policySet/policyServer/port"},
   {128, POLICY_PROP_TYPE_BOOL, "policySet/policyServer/secure"},
   {129, POLICY_PROP_TYPE_BOOL, "policySet/policyServer/useServer"},
   {130, POLICY_PROP_TYPE_STRING, "policySet/policyServer/certHash"},
   {131, POLICY_PROP_TYPE_STRING, "metadata/lastADUser"},
   {132, POLICY_PROP_TYPE_STRING, "metadata/lastADDomain"},
   {133, POLICY_PROP_TYPE_BOOL, "../../policyEffect/needsPWChange/"},
   {134, POLICY_PROP_TYPE_BOOL, "metadata/needsUpgrade"},
   {135, POLICY_PROP_TYPE_BOOL, "../../policyEffect/needsFirstTimePW/"},
   {136, POLICY_PROP_TYPE_BOOL, "../../policyEffect/legacyPassword/"},
   {137, POLICY_PROP_TYPE_BOOL, "../../policyEffect/passwordReset/"},
   {138, POLICY_PROP_TYPE_STRING, "metadata/imgCustData/resolvedComputerName"},
   {139, POLICY_PROP_TYPE_STRING, "metadata/imgCustData/resolvedMACAddress"},
   {140, POLICY_PROP_TYPE_STRING, "metadata/imgCustData/resolvedOwnerName"},
   {141, POLICY_PROP_TYPE_STRING, "../../../guest/guestInfo/config/ip/"},
   {142, POLICY_PROP_TYPE_STRING, "../../../guest/guestInfo/config/dnsName/"},
   {143, POLICY_PROP_TYPE_STRING, "metadata/reportedGuestIp"},
   {144, POLICY_PROP_TYPE_STRING, "metadata/reportedMAC"},
   {145, POLICY_PROP_TYPE_STRING, "metadata/reportedName"},
   {146, POLICY_PROP_TYPE_STRING, "policySet/creatorID/"},
   {147, POLICY_PROP_TYPE_STRING, "policySet/clientVersion/lumet/"},
   {150, POLICY_PROP_TYPE_STRING, "policySet/requiredHostPoliciesID/"},
   {151, POLICY_PROP_TYPE_BOOL, "metadata/imgCustData/vistaGuest/"},
};

constexpr std::array<PolicyProperty, POLICY_PROP_END>
BuildTable()
{
   std::array<PolicyProperty, POLICY_PROP_END> t{};
   for (int i = 0; i < POLICY_PROP_END; i++) {
      t[i] = PolicyProperty{i, 0, nullptr};
   }
   for (const PolicyProperty &r : kRows) {
      t[r.index] = r;
   }
   return t;
}

constexpr std::array<PolicyProperty, POLICY_PROP_END> kTable = BuildTable();

static_assert(sizeof kRows / sizeof kRows[0] == 130, "the property table has 130 rows");

char *
DupOrNull(const char *s)
{
   return s != NULL ? Util_SafeStrdup(s) : NULL;
}

} // namespace

extern "C" {

const PolicyProperty *
PolicyGetPropertyRow(int index)
{
   if (index < 0 || index >= POLICY_PROP_END) {
      return NULL;
   }
   return &kTable[index];
}

/* ---- Typed accessors ------------------------------------------------------------------- */

/*
 * "Unset" here means the database gives no value: a node that was never set and whose
 * schema has no default. A schema default is the database's own answer and is taken.
 */
char *
PolicyGetString(PolicyState *state, const char *defaultValue, const char *path)
{
   char *value = NULL;
   if (Vmdb_GetAlloc(state->ctx, NULL, path, &value) < 0 || value == NULL) {
      free(value);
      return DupOrNull(defaultValue);
   }
   return value;
}

int32
PolicyGetInt(PolicyState *state, int32 defaultValue, const char *path)
{
   int32 value = defaultValue;
   if (Vmdb_GetInt(state->ctx, path, &value) < 0) {
      return defaultValue;
   }
   return value;
}

int64
PolicyGetInt64(PolicyState *state, int64 defaultValue, const char *path)
{
   int64 value = defaultValue;
   if (Vmdb_GetInt64(state->ctx, path, &value) < 0) {
      return defaultValue;
   }
   return value;
}

Bool
PolicyGetBool(PolicyState *state, Bool defaultValue, const char *path)
{
   Bool value = defaultValue;
   if (Vmdb_GetBool(state->ctx, path, &value) < 0) {
      return defaultValue;
   }
   return value;
}

uint8 *
PolicyGetBinary(PolicyState *state, uint32 *length, const char *path)
{
   uint32 need = 0;
   *length = 0;
   if (Vmdb_GetBinary(state->ctx, path, NULL, &need) != VMDB_E_BUFFER_TOO_SMALL ||
       need == 0) {
      return NULL;
   }
   uint8 *buf = (uint8 *)Util_SafeMalloc(need);
   uint32 got = need;
   if (Vmdb_GetBinary(state->ctx, path, buf, &got) != 0) {
      *length = 0;
      free(buf);
      return NULL;
   }
   *length = got;
   return buf;
}

PolicyError
PolicySetString(PolicyState *state, const char *value, const char *path)
{
   return Vmdb_Set(state->ctx, path, value) < 0 ? POLICY_ERROR_VMDB : 0;
}

PolicyError
PolicySetInt(PolicyState *state, int32 value, const char *path)
{
   return Vmdb_SetInt(state->ctx, path, value) < 0 ? POLICY_ERROR_VMDB : 0;
}

PolicyError
PolicySetInt64(PolicyState *state, int64 value, const char *path)
{
   return Vmdb_SetInt64(state->ctx, path, value) < 0 ? POLICY_ERROR_VMDB : 0;
}

PolicyError
PolicySetBool(PolicyState *state, Bool value, const char *path)
{
   return Vmdb_SetBool(state->ctx, path, value) < 0 ? POLICY_ERROR_VMDB : 0;
}

PolicyError
PolicySetBinary(PolicyState *state, const void *bytes, uint32 length, const char *path)
{
   return Vmdb_SetBinary(state->ctx, path, bytes, length) < 0 ? POLICY_ERROR_VMDB : 0;
}

/* ---- Pair lists ------------------------------------------------------------------------ */

static const PolicyProperty &
RowOf(int index)
{
   const PolicyProperty &row = kTable[index];
   if (row.type < POLICY_PROP_TYPE_STRING || row.type > POLICY_PROP_TYPE_BINARY) {
      NOT_REACHED();
   }
   return row;
}

PolicyError
Policy_GetProperties(PolicyState *state, int index, ...)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   va_list ap;
   va_start(ap, index);
   PolicyError result = 0;
   for (; index >= 0 && index < POLICY_PROP_END; index = va_arg(ap, int)) {
      const PolicyProperty &row = RowOf(index);
      switch (row.type) {
      case POLICY_PROP_TYPE_STRING: {
         char **dest = va_arg(ap, char **);
         if (dest == NULL) {
            result = POLICY_ERROR_INVALID_ARGS;
            goto out;
         }
         *dest = PolicyGetString(state, NULL, row.path);
         break;
      }
      case POLICY_PROP_TYPE_INT32: {
         int32 *dest = va_arg(ap, int32 *);
         if (dest == NULL) {
            result = POLICY_ERROR_INVALID_ARGS;
            goto out;
         }
         *dest = PolicyGetInt(state, 0, row.path);
         break;
      }
      case POLICY_PROP_TYPE_INT64: {
         int64 *dest = va_arg(ap, int64 *);
         if (dest == NULL) {
            result = POLICY_ERROR_INVALID_ARGS;
            goto out;
         }
         *dest = PolicyGetInt64(state, 0, row.path);
         break;
      }
      case POLICY_PROP_TYPE_BOOL: {
         Bool *dest = va_arg(ap, Bool *);
         if (dest == NULL) {
            result = POLICY_ERROR_INVALID_ARGS;
            goto out;
         }
         *dest = PolicyGetBool(state, FALSE, row.path);
         break;
      }
      case POLICY_PROP_TYPE_BINARY: {
         uint8 **dest = va_arg(ap, uint8 **);
         uint32 *length = va_arg(ap, uint32 *);
         if (dest == NULL || length == NULL) {
            result = POLICY_ERROR_INVALID_ARGS;
            goto out;
         }
         *dest = PolicyGetBinary(state, length, row.path);
         break;
      }
      }
   }
out:
   va_end(ap);
   return result;
}

PolicyError
Policy_SetProperties(PolicyState *state, int index, ...)
{
   if (state == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   va_list ap;
   va_start(ap, index);
   PolicyError result = 0;
   for (; index >= 0 && index < POLICY_PROP_END && result == 0; index = va_arg(ap, int)) {
      const PolicyProperty &row = RowOf(index);
      switch (row.type) {
      case POLICY_PROP_TYPE_STRING:
         result = PolicySetString(state, va_arg(ap, const char *), row.path);
         break;
      case POLICY_PROP_TYPE_INT32:
         result = PolicySetInt(state, va_arg(ap, int32), row.path);
         break;
      case POLICY_PROP_TYPE_INT64:
         result = PolicySetInt64(state, va_arg(ap, int64), row.path);
         break;
      case POLICY_PROP_TYPE_BOOL:
         result = PolicySetBool(state, (Bool)va_arg(ap, int), row.path);
         break;
      case POLICY_PROP_TYPE_BINARY: {
         const void *bytes = va_arg(ap, const void *);
         uint32 length = va_arg(ap, uint32);
         result = PolicySetBinary(state, bytes, length, row.path);
         break;
      }
      }
   }
   va_end(ap);
   return result;
}

/* ---- Lifecycle ------------------------------------------------------------------------- */

PolicyError
Policy_DestroyState(PolicyState *state)
{
   if (state == NULL) {
      return 0;
   }
   if (state->ctx != NULL) {
      Vmdb_FreeCtx(state->ctx);
   }
   if (state->ownedDb != NULL) {
      Vmdb_ReleaseDb(state->ownedDb);
   }
   PolicyFreeNQState(state->quarantine);
   if (state->session != NULL) {
      QuvSC_SessionFree(state->session);
   }
   free(state->rootPath);
   free(state);
   return 0;
}

PolicyError
Policy_CreateState(VmdbCtx *ctx, const char *rootPath, const char *libDir,
                   PolicyState **out)
{
   if (ctx == NULL || rootPath == NULL || out == NULL) {
      Log("Policy_CreateState: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   PolicyState *state = (PolicyState *)Util_SafeCalloc(1, sizeof *state);
   VmdbError verr = Vmdb_CloneCtx(ctx, 0, &state->ctx);
   if (verr < 0) {
      Log("Policy_CreateState: error cloning VMDB context: %d.\n", verr);
      state->ctx = NULL;
      Policy_DestroyState(state);
      return POLICY_ERROR_VMDB;
   }
   state->rootPath = Util_SafeStrdup(rootPath);
   verr = Vmdb_SetCurrentPath(state->ctx, state->rootPath);
   if (verr < 0) {
      Log("Policy_CreateState: error setting initial VMDB path: %d.\n", verr);
      Policy_DestroyState(state);
      return POLICY_ERROR_VMDB;
   }
   char *session = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_HDR_USE_SERVER, &state->useServer,
                                          POLICY_PROP_MD_SESSION, &session, POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_CreateState: error getting server properties: %d.\n", err);
      Policy_DestroyState(state);
      return err;
   }
   if (state->useServer && session != NULL && session[0] != '\0') {
      if (!QuvSC_Init(libDir)) {
         Log("Policy_CreateState could not initialize quvsc lib.\n");
         free(session);
         Policy_DestroyState(state);
         return POLICY_ERROR_SERVER;
      }
      state->session = QuvSC_SessionImport(session);
      if (state->session == NULL) {
         Log("Policy_CreateState: session in unexpected format.\n");
         Policy_SetProperties(state, POLICY_PROP_MD_SESSION, "", POLICY_PROP_END);
      }
   }
   if (session != NULL) {
      Util_Zero(session, strlen(session));
      free(session);
   }
   *out = state;
   return 0;
}

PolicyError
PolicyCloneState(PolicyState *src, PolicyState **out)
{
   if (src == NULL || out == NULL) {
      Log("PolicyCloneState: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   PolicyState *state = (PolicyState *)Util_SafeCalloc(1, sizeof *state);
   if (Vmdb_CloneCtx(src->ctx, 0, &state->ctx) < 0) {
      Log("PolicyCloneState: Could not clone VMDB context.\n");
      state->ctx = NULL;
      Policy_DestroyState(state);
      return POLICY_ERROR_VMDB;
   }
   state->rootPath = Util_SafeStrdup(src->rootPath);
   VmdbError verr = Vmdb_SetCurrentPath(state->ctx, state->rootPath);
   if (verr < 0) {
      Log("PolicyCloneState: error setting initial VMDB path: %d.\n", verr);
      Policy_DestroyState(state);
      return POLICY_ERROR_VMDB;
   }
   state->useServer = src->useServer;
   if (src->session != NULL) {
      state->session = QuvSC_SessionClone(src->session);
   }
   *out = state;
   return 0;
}

/* ---- Names and texts ------------------------------------------------------------------- */

const char *
Policy_SnapshotTypeToString(int type)
{
   switch (type) {
   case POLICY_SNAPSHOT_LUMET:
      return "lumet";
   case POLICY_SNAPSHOT_REIMAGE:
      return "reimage";
   case POLICY_SNAPSHOT_CRYPTO:
      return "crypto";
   }
   Log("Policy_SnapshotTypeToString: Unrecognized type.\n");
   return NULL;
}

int
Policy_GetSnapshotTypeFromString(const char *name)
{
   if (name == NULL || strcasecmp(name, "lumet") == 0) {
      return POLICY_SNAPSHOT_LUMET;
   }
   if (strcasecmp(name, "reimage") == 0) {
      return POLICY_SNAPSHOT_REIMAGE;
   }
   if (strcasecmp(name, "crypto") == 0) {
      return POLICY_SNAPSHOT_CRYPTO;
   }
   Log("Policy_GetSnapshotTypeFromString: unknown snapshot type.\n");
   return POLICY_SNAPSHOT_LUMET;
}

static const char *const kCryptoLevels[] = {"clear", "partial", "encrypted"};

const char *
Policy_CryptoLevelToString(int level)
{
   if (level < POLICY_CRYPTO_CLEAR || level > POLICY_CRYPTO_ENCRYPTED) {
      return NULL;
   }
   return kCryptoLevels[level];
}

/* A missing or unknown name is no level at all: it must never pass for "clear". */
int
Policy_CryptoLevelFromString(const char *name)
{
   if (name == NULL) {
      return -1;
   }
   for (int i = 0; i < 3; i++) {
      if (strcasecmp(name, kCryptoLevels[i]) == 0) {
         return i;
      }
   }
   return -1;
}

char *
PolicyGetAdminName(void)
{
   if (ProductState_IsProduct(kDesktopManagerClient)) {
      return Msg_GetString("@&!*@*@(msg.policy.msgAdminNameRusqDesktop)Rusq");
   }
   return Msg_GetString("@&!*@*@(msg.policy.msgNameQuv)Quv");
}

char *
PolicyGetMVMName(void)
{
   if (ProductState_IsProduct(kDesktopManagerClient)) {
      return Msg_GetString("@&!*@*@(msg.policy.msgNameRusqDesktop)offline desktop");
   }
   return Msg_GetString("@&!*@*@(msg.policy.msgNameQuv)Quv");
}

static char *
CountWithUnit(int64 count, const char *unitLiteral)
{
   char *unit = Msg_GetString(unitLiteral);
   char *s = Str_SafeAsprintf(NULL, "%d %s", (int)count, unit);
   free(unit);
   return s;
}

char *
PolicyFormatMinutes(int32 minutes)
{
   if (minutes <= 0) {
      return NULL;
   }
   if (minutes < 60) {
      return CountWithUnit(minutes, "@&!*@*@(msg.policy.minutes)minute(s)");
   }
   if (minutes < 1440) {
      return CountWithUnit(minutes / 60, "@&!*@*@(msg.policy.hours)hour(s)");
   }
   return CountWithUnit(minutes / 1440, "@&!*@*@(msg.policy.days)day(s)");
}

int64
PolicyCeilMinutes(int64 seconds)
{
   if (seconds > 0) {
      return (seconds + 59) / 60;
   }
   return seconds / 60;
}

char *
PolicyFormatSeconds(int64 seconds)
{
   if (seconds <= 0) {
      return NULL;
   }
   if (seconds < 60) {
      return CountWithUnit(seconds, "@&!*@*@(msg.policy.seconds)second(s)");
   }
   int64 minutes = PolicyCeilMinutes(seconds);
   return PolicyFormatMinutes(minutes > MAX_INT32 ? MAX_INT32 : (int32)minutes);
}

int64
Policy_ComputeCurrentTime(void)
{
   VmTimeType us = 0;
   Hostinfo_WallClockUS(&us);
   return us / 1000000;
}

/* ---- Readings -------------------------------------------------------------------------- */

PolicyError
PolicyGetCurrentCryptoLevels(PolicyState *state, int *runtimeLevel, int *storedLevel)
{
   if (state == NULL) {
      Log("PolicyGetCurrentCryptoLevels: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   Bool needsSetup = FALSE;
   char *pkg = NULL, *runtime = NULL;
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP,
                                          &needsSetup, POLICY_PROP_PKG_CRYPTO, &pkg,
                                          POLICY_PROP_PKG_RUNTIME_CRYPTO, &runtime,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyGetCurrentCryptoLevels: unable to get crypto properties: %d.\n", err);
      free(pkg);
      free(runtime);
      return POLICY_ERROR_BAD_STATE;
   }
   int run = Policy_CryptoLevelFromString(runtime);
   int stored = needsSetup ? Policy_CryptoLevelFromString(pkg) : run;
   free(pkg);
   free(runtime);
   if (run < 0 || stored < 0) {
      Log("PolicyGetCurrentCryptoLevels: crypto level missing or unknown.\n");
      return POLICY_ERROR_BAD_STATE;
   }
   if (runtimeLevel != NULL) {
      *runtimeLevel = run;
   }
   if (storedLevel != NULL) {
      *storedLevel = stored;
   }
   return 0;
}

void
Policy_FreeGuestInfo(PolicyGuestInfo *info)
{
   if (info == NULL) {
      return;
   }
   free(info->macAddress);
   free(info->dnsName);
   free(info->failureText);
   free(info->ipAddress);
   free(info);
}

PolicyError
PolicyGetGuestInfo(PolicyState *state, PolicyGuestInfo **out)
{
   if (state == NULL || out == NULL) {
      Log("PolicyGetGuestInfo: Invalid args.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *out = NULL;
   PolicyGuestInfo *info = (PolicyGuestInfo *)Util_SafeCalloc(1, sizeof *info);
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_GUEST_IP, &info->ipAddress,
                                          POLICY_PROP_GUEST_DNS_NAME, &info->dnsName,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("PolicyGetGuestInfo: Could not get guest IP from VMDB.\n");
      Policy_FreeGuestInfo(info);
      return err;
   }
   VmdbCtx *ctx = state->ctx;
   char nic[VMDB_PATH_SIZE];
   /* Without an address there is nothing to look for: an empty entry must not match. */
   VmdbError verr = info->ipAddress == NULL || info->ipAddress[0] == '\0'
                    ? 1 : Vmdb_GetFirstChild(ctx, "../../../guest/guestInfo/config/nicInfo/", nic);
   /* A bounded walk: every step moves to a later sibling or ends it. */
   while (verr == 0) {
      char nicAbs[VMDB_PATH_SIZE];
      if (Vmdb_GetAbsPath(ctx, nic, nicAbs) != 0) {
         Policy_FreeGuestInfo(info);
         return POLICY_ERROR_VMDB;
      }
      size_t len = strlen(nicAbs);
      if (len + 1 < sizeof nicAbs && nicAbs[len - 1] != '/') {
         nicAbs[len] = '/';
         nicAbs[len + 1] = '\0';
      }
      char list[VMDB_PATH_SIZE], entry[VMDB_PATH_SIZE];
      Str_Sprintf(list, sizeof list, "%sipList/", nicAbs);
      VmdbError lerr = Vmdb_GetFirstChild(ctx, list, entry);
      while (lerr == 0) {
         char entryAbs[VMDB_PATH_SIZE], ipPath[VMDB_PATH_SIZE];
         if (Vmdb_GetAbsPath(ctx, entry, entryAbs) != 0) {
            break;
         }
         size_t el = strlen(entryAbs);
         Str_Sprintf(ipPath, sizeof ipPath, "%s%sipAddress", entryAbs,
                     entryAbs[el - 1] == '/' ? "" : "/");
         if (Vmdb_TestEqual(ctx, ipPath, info->ipAddress) == 0) {
            char macPath[VMDB_PATH_SIZE];
            Str_Sprintf(macPath, sizeof macPath, "%smacAddress", nicAbs);
            if (Vmdb_GetAlloc(ctx, NULL, macPath, &info->macAddress) < 0) {
               Policy_FreeGuestInfo(info);
               return POLICY_ERROR_VMDB;
            }
            *out = info;
            return 0;
         }
         lerr = Vmdb_GetNextSibling(ctx, entry, entry);
      }
      verr = Vmdb_GetNextSibling(ctx, nic, nic);
   }
   *out = info;
   return 0;
}

PolicyError
Policy_GetUpdateInterval(PolicyState *state, int32 *minutes)
{
   if (state == NULL || minutes == NULL) {
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, minutes,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_GetUpdateInterval: error getting update interval property: %d.\n", err);
   }
   return err;
}

PolicyError
Policy_GetNICSwitchDisconnectTime(PolicyState *state, int32 *value)
{
   if (state == NULL) {
      Log("Policy_GetNICSwitchDisconnectTime: invalid arguments to function.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   PolicyError err = Policy_GetProperties(state, POLICY_PROP_PS_GQ_DISCONNECT_TIME, value,
                                          POLICY_PROP_END);
   if (err != 0) {
      Log("Policy_GetNICSwitchDisconnectTime: error getting reconnect time property: %d.\n",
          err);
   }
   return err;
}

Bool
Policy_NetPrintEnabled(PolicyState *state)
{
   return state != NULL && PolicyGetBool(state, FALSE, "policySet/netPrint/enabled");
}

Bool
Policy_CheckKeyboardFilter(PolicyState *state)
{
   if (state == NULL ||
       !PolicyGetBool(state, FALSE, "policySet/runtimePreferences/useKeyboardFilter")) {
      return TRUE;
   }
   return PolicyKeyboardFilterAvailable();
}

} // extern "C"

extern "C" void
PolicySetMessage(char **message, char *text)
{
   if (message != NULL && *message == NULL) {
      *message = text;
   } else {
      free(text);
   }
}
