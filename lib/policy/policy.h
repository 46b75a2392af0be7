/*
 * Managed-VM policy engine: the policy state, its numbered properties, the policy files
 * and the checks made before and while a managed VM runs.
 *
 * A PolicyState is a handle on the VM-database subtree that holds one managed VM's
 * policies (or the host's): the policies are mirrored from the VM's policy file (or the
 * host policy file) into the subtree, read and changed there through numbered
 * properties, and written back to the file. Policy_GetProperties and
 * Policy_SetProperties take lists of (index, destination or value) pairs ended by
 * POLICY_PROP_END; every property has a fixed type and a path relative to the state's
 * root (a path beginning "../" leaves the policy subtree for the VM's policy-effect,
 * configuration or guest subtrees).
 *
 * Ownership: a state belongs to one thread at a time and borrows the database of the
 * context it was made from, which must outlive it. Strings and records handed out are the
 * caller's (free(); PolicyGuestInfo through Policy_FreeGuestInfo). Results are
 * PolicyError codes; user-visible texts come separately, through message out-arguments
 * that a callee fills only while they are still empty.
 */
#ifndef POLICY_H
#define POLICY_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmdbCtx VmdbCtx;
typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct Dictionary Dictionary;

typedef int PolicyError;

enum {
   POLICY_ERROR_SUCCESS = 0,
   POLICY_ERROR_VMDB = 1,                /* a VM-database operation failed */
   POLICY_ERROR_LDAP = 2,                /* no directory server, or no key from it */
   POLICY_ERROR_SCRIPT = 6,              /* a policy script could not run or failed */
   POLICY_ERROR_SCRIPT_OUTPUT = 7,       /* a script's output was not as expected */
   POLICY_ERROR_SIGNATURE = 8,           /* a resource signature is missing or wrong */
   POLICY_ERROR_CRYPTO = 9,              /* a key, ring, key safe or encryption step */
   POLICY_ERROR_CREATE = 10,             /* an object could not be made */
   POLICY_ERROR_CACHE_EXPIRED = 12,      /* offline cache expired, server unreachable */
   POLICY_ERROR_POLL = 13,               /* no wake-up callback on the poll loop */
   POLICY_ERROR_TIMEOUT = 14,            /* a script timed out, or shutting down */
   POLICY_ERROR_INVALID_ARGS = 15,
   POLICY_ERROR_BAD_STATE = 16,          /* required state or data missing or wrong */
   POLICY_ERROR_FILE = 17,               /* a file is missing or could not be handled */
   POLICY_ERROR_AUTH_FAILED = 18,
   POLICY_ERROR_SERVER = 19,             /* the management server or its client failed */
   POLICY_ERROR_INVALID_SESSION = 20,
   POLICY_ERROR_REVOKED = 21,
   POLICY_ERROR_NOT_ALLOWED = 23,
   POLICY_ERROR_KEY_CACHE_EXPIRED = 24,
   POLICY_ERROR_IMGCUST_FAILED = 25,
   POLICY_ERROR_NEEDS_PW_CHANGE = 26,
   POLICY_ERROR_SERVER_UNREACHABLE = 27,
   POLICY_ERROR_IMGCUST_DONE = 28,
   POLICY_ERROR_LOCKED_OUT = 29,
   POLICY_ERROR_CERTIFICATE = 30,
   POLICY_ERROR_NO_UNLOCK_KEY = 31,
};

typedef struct PolicyState PolicyState;

typedef enum PolicyPropertyType {
   POLICY_PROP_TYPE_STRING = 1,   /* get: char ** (new string, NULL when unset); set: const char * */
   POLICY_PROP_TYPE_INT32 = 2,    /* get: int32 *; set: int32 */
   POLICY_PROP_TYPE_INT64 = 3,    /* get: int64 *; set: int64 */
   POLICY_PROP_TYPE_BOOL = 4,     /* get: Bool * (one byte); set: Bool */
   POLICY_PROP_TYPE_BINARY = 5,   /* get: uint8 **, uint32 *; set: const void *, uint32 */
} PolicyPropertyType;

/*
 * The property indices. Each name is the property's path with the first steps shortened:
 * HDR header/, PKG pkgSettings/, MD metadata/, PS policySet/, EFFECT the VM's
 * policyEffect/, CFG the VM's configuration values, GUEST the guest's information.
 */
enum {
   POLICY_PROP_HDR_MVMTID = 0,
   POLICY_PROP_MD_PACKAGEID = 1,
   POLICY_PROP_MD_INSTANCEID = 2,
   POLICY_PROP_PKG_CRYPTO = 8,
   POLICY_PROP_PKG_RUNTIME_CRYPTO = 9,
   POLICY_PROP_MD_CURRENT_AUTH = 11,
   POLICY_PROP_PS_AUTH = 12,
   POLICY_PROP_HDR_SERVER_HOSTNAME = 13,
   POLICY_PROP_HDR_SERVER_PORT = 14,
   POLICY_PROP_HDR_SERVER_SECURE = 15,
   POLICY_PROP_HDR_USE_SERVER = 16,
   POLICY_PROP_PS_UPDATE_FREQUENCY = 17,
   POLICY_PROP_MD_REVOKED = 18,
   POLICY_PROP_PS_RECOVERY_KEY = 28,
   POLICY_PROP_PS_USE_RECOVERY = 29,
   POLICY_PROP_MD_USE_RECOVERY = 30,
   POLICY_PROP_MD_RECOVERY_KEY = 31,
   POLICY_PROP_MD_SESSION = 32,
   POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PREFIX = 33,
   POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_PREFIX = 34,
   POLICY_PROP_PS_AUTH_SCRIPT_LINUX_PATH = 35,
   POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_PATH = 36,
   POLICY_PROP_PS_AUTH_SCRIPT_LINUX_SUFFIX = 37,
   POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_SUFFIX = 38,
   POLICY_PROP_PS_AUTH_SCRIPT_LINUX_TIMEOUT = 39,
   POLICY_PROP_PS_AUTH_SCRIPT_WINDOWS_TIMEOUT = 40,
   POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PREFIX = 41,
   POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_PREFIX = 42,
   POLICY_PROP_MD_AUTH_SCRIPT_LINUX_PATH = 43,
   POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_PATH = 44,
   POLICY_PROP_MD_AUTH_SCRIPT_LINUX_SUFFIX = 45,
   POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_SUFFIX = 46,
   POLICY_PROP_MD_AUTH_SCRIPT_LINUX_TIMEOUT = 47,
   POLICY_PROP_MD_AUTH_SCRIPT_WINDOWS_TIMEOUT = 48,
   POLICY_PROP_MD_NEEDS_RUNTIME_CRYPTO_SETUP = 50,
   POLICY_PROP_MD_NEEDS_POLICY_UPDATE = 51,
   POLICY_PROP_MD_AUTH_WITH_NO_ENC = 52,
   POLICY_PROP_MD_POCKET_DEPLOY_CHALLENGE = 53,
   POLICY_PROP_MD_POCKET_DEPLOY_SAFE = 54,
   POLICY_PROP_MD_ENC_WITH_NO_AUTH = 55,
   POLICY_PROP_MD_SERVER_CONNECTED = 56,
   POLICY_PROP_MD_CACHE_INSTANCE_DATA = 57,
   POLICY_PROP_MD_CACHE_EXPIRE_TIME = 58,
   POLICY_PROP_PS_CACHE_LIFETIME = 59,
   POLICY_PROP_PS_CACHE_EXPIRE_TEXT = 60,
   POLICY_PROP_PS_CACHE_WARNING_PERIOD = 61,
   POLICY_PROP_PS_CACHE_WARNING_TEXT = 62,
   POLICY_PROP_PS_GUESTINFO_ENABLED = 63,
   POLICY_PROP_PS_GUESTINFO_LINUX_PREFIX = 64,
   POLICY_PROP_PS_GUESTINFO_LINUX_PATH = 65,
   POLICY_PROP_PS_GUESTINFO_LINUX_SUFFIX = 66,
   POLICY_PROP_PS_GUESTINFO_LINUX_TIMEOUT = 67,
   POLICY_PROP_PS_POWERON_ENABLED = 68,
   POLICY_PROP_PS_POWERON_LINUX_PREFIX = 69,
   POLICY_PROP_PS_POWERON_LINUX_PATH = 70,
   POLICY_PROP_PS_POWERON_LINUX_SUFFIX = 71,
   POLICY_PROP_PS_POWERON_LINUX_TIMEOUT = 72,
   POLICY_PROP_PS_POWEROFF_ENABLED = 73,
   POLICY_PROP_PS_POWEROFF_LINUX_PREFIX = 74,
   POLICY_PROP_PS_POWEROFF_LINUX_PATH = 75,
   POLICY_PROP_PS_POWEROFF_LINUX_SUFFIX = 76,
   POLICY_PROP_PS_POWEROFF_LINUX_TIMEOUT = 77,
   POLICY_PROP_MD_REIMAGE_SNAPSHOT_UID = 78,
   POLICY_PROP_MD_LUMET_SNAPSHOT_UID = 79,
   POLICY_PROP_MD_CRYPTO_SNAPSHOT_UID = 80,
   POLICY_PROP_PS_PW_MIN_LENGTH = 81,
   POLICY_PROP_PS_PW_COMPLEXITY = 82,
   POLICY_PROP_PS_PW_REQUIRE_UPPER = 83,
   POLICY_PROP_PS_PW_REQUIRE_LOWER = 84,
   POLICY_PROP_PS_PW_REQUIRE_DIGIT = 85,
   POLICY_PROP_PS_PW_REQUIRE_SYMBOL = 86,
   POLICY_PROP_CFG_MANAGED_UPDATE_CUSTOM = 87,
   POLICY_PROP_PS_SIGNATURE_CHECKING = 88,
   POLICY_PROP_PKG_REVERT_TO_INSTALL = 89,
   POLICY_PROP_MD_PREVIEW_DEPLOYMENT = 90,
   POLICY_PROP_MD_POLICIES_FINALIZED = 91,
   POLICY_PROP_HDR_MVDI = 92,
   POLICY_PROP_HDR_POCKET = 93,
   POLICY_PROP_MD_HAS_POCKET_DEPLOY_PASSWORD = 94,
   POLICY_PROP_PS_GQ_ENABLE_DHCP_DOMAIN = 95,
   POLICY_PROP_PS_HQ_ENABLE_DHCP_DOMAIN = 96,
   POLICY_PROP_MD_HQ_LOG_LEVEL = 97,
   POLICY_PROP_MD_GQ_LOG_LEVEL = 98,
   POLICY_PROP_PS_HQ_ENABLED = 99,
   POLICY_PROP_PS_GQ_ENABLED = 100,
   POLICY_PROP_MD_SPACE_NEEDED_TO_DEPLOY = 101,
   POLICY_PROP_PS_GQ_DISCONNECT_TIME = 102,
   POLICY_PROP_EFFECT_GQ_BLOCKING = 103,
   POLICY_PROP_EFFECT_GQ_ZONE = 104,
   POLICY_PROP_EFFECT_GQ_OUT_OF_COMPLIANCE = 105,
   POLICY_PROP_HDR_VERSION = 106,
   POLICY_PROP_PS_VERSION = 107,
   POLICY_PROP_MD_COMPRESSED = 109,
   POLICY_PROP_PKG_DEPLOYED_DISK_FORMAT = 110,
   POLICY_PROP_HDR_MASTER_NAME = 112,
   POLICY_PROP_EFFECT_FAILED_PASSWORD_AUTH = 113,
   POLICY_PROP_PKG_CUSTOM_EULA_PATH = 114,
   POLICY_PROP_HDR_SERVER_CERT_HASH = 115,
   POLICY_PROP_MD_NEEDS_MAC_SETUP = 116,
   POLICY_PROP_PS_LOCKOUT_ENABLED = 117,
   POLICY_PROP_PS_LOCKOUT_THRESHOLD = 118,
   POLICY_PROP_PS_LOCKOUT_DURATION = 119,
   POLICY_PROP_MD_LOCKOUT_BLOCKED = 120,
   POLICY_PROP_MD_LOCKOUT_WRONG_ATTEMPTS = 121,
   POLICY_PROP_MD_LOCKOUT_TIME = 122,
   POLICY_PROP_PS_POCKET_SESSION_OP = 123,
   POLICY_PROP_PS_SERVER_HOSTNAME = 126,
   POLICY_PROP_PS_SERVER_PORT = 127,
   POLICY_PROP_PS_SERVER_SECURE = 128,
   POLICY_PROP_PS_USE_SERVER = 129,
   POLICY_PROP_PS_SERVER_CERT_HASH = 130,
   POLICY_PROP_MD_LAST_AD_USER = 131,
   POLICY_PROP_MD_LAST_AD_DOMAIN = 132,
   POLICY_PROP_EFFECT_NEEDS_PW_CHANGE = 133,
   POLICY_PROP_MD_NEEDS_UPGRADE = 134,
   POLICY_PROP_EFFECT_NEEDS_FIRST_TIME_PW = 135,
   POLICY_PROP_EFFECT_LEGACY_PASSWORD = 136,
   POLICY_PROP_EFFECT_PASSWORD_RESET = 137,
   POLICY_PROP_MD_RESOLVED_COMPUTER_NAME = 138,
   POLICY_PROP_MD_RESOLVED_MAC_ADDRESS = 139,
   POLICY_PROP_MD_RESOLVED_OWNER_NAME = 140,
   POLICY_PROP_GUEST_IP = 141,
   POLICY_PROP_GUEST_DNS_NAME = 142,
   POLICY_PROP_MD_REPORTED_GUEST_IP = 143,
   POLICY_PROP_MD_REPORTED_MAC = 144,
   POLICY_PROP_MD_REPORTED_NAME = 145,
   POLICY_PROP_PS_CREATOR_ID = 146,
   POLICY_PROP_PS_CLIENT_VERSION = 147,
   POLICY_PROP_PS_REQUIRED_HOST_POLICIES_ID = 150,
   POLICY_PROP_MD_VISTA_GUEST = 151,
   POLICY_PROP_END = 152,
};

typedef enum PolicySnapshotType {
   POLICY_SNAPSHOT_LUMET = 0,
   POLICY_SNAPSHOT_REIMAGE = 1,
   POLICY_SNAPSHOT_CRYPTO = 2,
} PolicySnapshotType;

typedef enum PolicyCryptoLevel {
   POLICY_CRYPTO_CLEAR = 0,
   POLICY_CRYPTO_PARTIAL = 1,
   POLICY_CRYPTO_ENCRYPTED = 2,
} PolicyCryptoLevel;

typedef enum PolicyPocketQuvSessionOp {
   POLICY_POCKET_SESSION_USER = 0,
   POLICY_POCKET_SESSION_COMMIT = 1,
   POLICY_POCKET_SESSION_KEEP = 2,
   POLICY_POCKET_SESSION_DISCARD = 3,
} PolicyPocketQuvSessionOp;

/* Authentication types. */
enum {
   POLICY_AUTH_NONE = 0,
   POLICY_AUTH_SCRIPT = 1,
   POLICY_AUTH_PASSWORD = 2,
   POLICY_AUTH_AD = 3,
};

/* What the guest reports of itself; every string a heap copy or NULL. */
typedef struct PolicyGuestInfo {
   char *macAddress;
   char *dnsName;
   char *failureText;
   int state;          /* 0, 1 report, 2 failure */
   char *ipAddress;
} PolicyGuestInfo;

/* Flags of PolicyValidateUpdate. */
#define POLICY_UPDATE_MUST_BE_ENCRYPTED 0x1
#define POLICY_UPDATE_HOST_VERSION      0x2   /* "policySet.version", else "version" */
#define POLICY_UPDATE_VERSION_AS_TEXT   0x4

/* ---- State and properties -------------------------------------------------------------- */

/* libDir is needed only when the state uses a server and has a stored session. */
PolicyError Policy_CreateState(VmdbCtx *ctx, const char *rootPath, const char *libDir,
                               PolicyState **state);
PolicyError Policy_DestroyState(PolicyState *state);   /* NULL allowed */

/* (index, destination) pairs ended by POLICY_PROP_END: 0, or 15 at a NULL destination. */
PolicyError Policy_GetProperties(PolicyState *state, int index, ...);
/* (index, value) pairs ended by POLICY_PROP_END: 0, or 1 at the first failed set. */
PolicyError Policy_SetProperties(PolicyState *state, int index, ...);

/* Names; the strings returned are constants. */
const char *Policy_SnapshotTypeToString(int type);
int Policy_GetSnapshotTypeFromString(const char *name);
/* NULL for a level outside 0 to 2. */
const char *Policy_CryptoLevelToString(int level);
/* -1 for NULL or an unknown name. */
int Policy_CryptoLevelFromString(const char *name);

/* Whole seconds since the epoch. */
int64 Policy_ComputeCurrentTime(void);

PolicyError Policy_GetUpdateInterval(PolicyState *state, int32 *minutes);
PolicyError Policy_GetNICSwitchDisconnectTime(PolicyState *state, int32 *value);
Bool Policy_NetPrintEnabled(PolicyState *state);
Bool Policy_CheckKeyboardFilter(PolicyState *state);

void Policy_FreeGuestInfo(PolicyGuestInfo *info);

/* ---- Policy files ---------------------------------------------------------------------- */

PolicyError Policy_ReadPolicyFile(PolicyState *state, const char *path,
                                  KeyLocatorState *locator, KeySafeUserRing *ring);
/* Writes into the existing file at path, keeping its plain or encrypted form. */
PolicyError Policy_WritePolicyFile(PolicyState *state, const char *path,
                                   KeySafeUserRing *obfusRing);
PolicyError Policy_SavePolicyFile(PolicyState *state);
PolicyError Policy_SaveMvdiPolicyFile(PolicyState *state, const char *configPath);
PolicyError Policy_WriteMvdiPolicies(PolicyState *state, const char *configPath,
                                     Bool revoked, int32 cacheLifetime, Bool usbAllowed);
PolicyError Policy_SetAllUsbDevicesAccess(PolicyState *state, Bool allowed);
PolicyError Policy_RecordSnapshotUID(PolicyState *state, int type, int32 uid);
/* FALSE when the path has no "."; each out may be NULL. */
Bool Policy_GetUpdateFileNames(const char *policyPath, char **updatePath,
                               char **legacyPath);
PolicyError Policy_GetResourceDirs(PolicyState *state, char **resourcesDir,
                                   char **savedDir, char **updateDir);
char *Policy_GetHostPolicyFilePath(void);
Bool Policy_AllowVMsToRun(void);
Bool Policy_ShowApplianceControls(Bool managedStyle);
Bool Policy_RemovePolicyEntries(const char *configPath);
/* The entries the call above removes, removed from a loaded configuration. */
void Policy_UnsetPolicyEntries(Dictionary *dict);
Bool Policy_NeedToWarnAboutDiskSpace(const char *path, uint64 *bytesNeeded);

/* ---- Checks ---------------------------------------------------------------------------- */

Bool Policy_CheckCacheExpiration(PolicyState *state, char **expireText, char **warningText,
                                 int32 *lifetime, int32 *minutesLeft, int64 *expireTime);
PolicyError Policy_GetMinutesToNextCheck(PolicyState *state, int32 *minutes);
PolicyError Policy_CheckAuthenticationLockout(PolicyState *state, int32 *threshold,
                                              char **remaining, Bool *locked);
PolicyError Policy_CheckHostPolicyRequirement(PolicyState *state, Bool *satisfied);
PolicyError Policy_CheckCreatorID(PolicyState *state, Bool *allowed);
PolicyError Policy_ComputeCreatorID(const char *policyPath, const char *creator,
                                    char **creatorID);
Bool Policy_CompareObfuscatedStrings(const char *a, const char *b, const char *policyPath);
/* FALSE, with the required version handed out when there is one, when too old. */
Bool Policy_CheckClientVersion(PolicyState *state, char **requiredVersion);
PolicyError Policy_CheckUsbDevice(PolicyState *state, uint32 deviceID, Bool ignored,
                                  uint32 family, Bool *allowed);
PolicyError Policy_SetDeviceUse(PolicyState *state, const char *deviceKey, Bool connected,
                                Bool accessed);
PolicyError Policy_GetDeviceUse(PolicyState *state, const char *deviceKey, Bool *connected,
                                Bool *accessed);
PolicyError Policy_GetDeviceAllowed(PolicyState *state, const char *deviceKey,
                                    Bool *allowed);
PolicyError Policy_GetPocketQuvSessionOp(PolicyState *state, PolicyPocketQuvSessionOp *op);
PolicyError Policy_CheckForPolicyFileSpliceAttack(PolicyState *state, const char *configUID,
                                                  Bool *matches);
PolicyError Policy_CheckCustomEULA(PolicyState *state, char **eulaPath);
PolicyError Policy_CheckFinalization(PolicyState *state, Bool *finalized);
Bool Policy_IsAuthTypeUsable(PolicyState *state, int authType);
/*
 * The administrator-mode password of a policy set (its "policySet.adminOverride" entries):
 * SUCCESS when password is the administrator password, AUTH_FAILED when it is not,
 * NOT_ALLOWED when the policy has no administrator mode, BAD_STATE when the policy's
 * verifier is missing or unreadable, CRYPTO when the check itself failed.
 */
PolicyError Policy_CheckAdminPassword(Dictionary *policy, const char *password);

#ifdef __cplusplus
}
#endif

#endif /* POLICY_H */
