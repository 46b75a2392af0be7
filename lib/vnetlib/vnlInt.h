/*
 * Inside the virtual-network library: the log and its call frame, the networking
 * database cache, per-network settings, service control and the configuration
 * writers. Shared by the library's sources and by the public operations built on them.
 */
#ifndef VNL_INT_H
#define VNL_INT_H

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#include "vnetlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* VNL_Load passes this through VNLRootPath, so with the root "/srv/test" the database is
   "/srv/test/etc/zorvik/networking". Opening the bare macro would bypass the private root. */
#define VNL_CONFIG_FILE   "/etc/zorvik/networking"
#define VNL_HOST_CONFIG   "/etc/zorvik/config"
/* VNL_Load opens this below the private root as the first log, before the database can name
   another one. */
#define VNL_LOG_FILE_PATH "/var/log/vnetlib"
#define VNL_MAX_LINE      1024
#define VNL_LOCK_WAIT_MS  2500

/* ---- frame and log ---- */
void VNLLog(uint32 level, const char *func, const char *fmt, ...)
#ifdef __GNUC__
   __attribute__((format(printf, 3, 4)))
#endif
   ;
/* The fixed path below the private root, in a static-lifetime-free new string. */
char *VNLRootPath(const char *fixedPath);
/* Becomes 1 only at the end of a successful first load, so 0 also covers the time when the
   database is already loaded but VNL_Load has not returned. */
uint16 VNLLoadCount(void);
/* Reads the stored answer and not the mask in force. The two differ after VNLSetLogLevel until the
   library is next loaded from a count of 0. */
uint32 VNLGetLogLevel(void);
Bool VNLSetLogLevel(uint32 mask);
/* FALSE covers both a missing answer and a name that does not fit in size bytes with its
   terminator; the name is not truncated. */
Bool VNLGetLogFileName(char *buf, size_t size);
/* The descriptor still belongs to the log stream, so callers must not close it. It can change
   during VNL_Load, when the database names another log, and ends with the last unload. */
int VNLLogFd(void);
/* VNL_Load treats FALSE from this call as fatal and undoes the whole load, so an implementation
   that keeps a record decides whether the library starts. */
Bool VNLFileCreationDBLoad(void);
Bool VNLFileCreationDBUnload(void);
Bool VNLFileCreationDBAddDir(const char *path);
Bool VNLFileCreationDBAddFile(const char *path, const char *inode);
Bool VNLFileCreationDBRemoveDir(const char *path);
Bool VNLFileCreationDBRemoveFile(const char *path);

/* A macro and not a function, so that __func__ and __LINE__ are those of the place of use. It
   works only inside a function body. */
#define VNL_FUNC_ENTER() VNLLog(VNL_LOG_INFO2, __func__, " Entering Function, %s:%d", __func__, __LINE__)
#define VNL_FUNC_EXIT()  VNLLog(VNL_LOG_INFO2, __func__, " Exiting Function, %s:%d", __func__, __LINE__)
/* The do/while (0) makes the three calls one statement, so the macro can stand under an if without
   braces. The empty line goes through "%s" because GCC can warn about an empty format string on
   functions with the format attribute. */
#define VNL_API_ENTER(name)                                                          \
   do {                                                                              \
      VNLLog(VNL_LOG_INFO2, NULL, "%s", "");                                         \
      VNLLog(VNL_LOG_INFO2, NULL, "%s", "----------------------------------");       \
      VNLLog(VNL_LOG_INFO2, NULL, "Entering API Function, %s:%d", name, __LINE__);   \
   } while (0)
/* __LINE__ is the line of this exit, so a function with several exits shows in the log which one
   it took. */
#define VNL_API_EXIT(name)                                                           \
   do {                                                                              \
      VNLLog(VNL_LOG_INFO2, NULL, "%s", "");                                         \
      VNLLog(VNL_LOG_INFO2, NULL, "Exiting API Function, %s:%d", name, __LINE__);    \
      VNLLog(VNL_LOG_INFO2, NULL, "%s", "-----------");                              \
   } while (0)

/* Gate and name checks of the public operations (the number or -1). */
Bool VNLOpsGate(const char *func);
/* The -1 must be tested before the number goes on: many database calls below take the network as
   uint32, where -1 turns into 4294967295. */
int VNLOpsParseName(const char *func, const char *name);
Bool VNLNetCfgCheckVersion(const char *path);


/* ---- utilities ---- */
typedef enum VNLFileType {
   /* The file calls below take the type as a plain uint32, so the compiler does not reject a
      number outside this list. */
   VNL_FILE_VNET_DIR = 0,
   VNL_FILE_DHCP_DIR = 1,
   VNL_FILE_NAT_DIR = 2,
   /* VNLFileExists, VNLCreateFile and VNLRemoveFile have a custom path parameter beside the type;
      VNLGetFileName has none. */
   VNL_FILE_CUSTOM = 3,
   VNL_FILE_DHCP_CONF = 4,
   VNL_FILE_DHCP_CONF_BAK = 5,
   VNL_FILE_DHCP_LEASES = 6,
   VNL_FILE_DHCP_LEASES_OLD = 7,
   VNL_FILE_NAT_CONF = 8,
   VNL_FILE_NAT_CONF_BAK = 9,
   VNL_FILE_HOST_CONFIG = 10,
   VNL_FILE_DEVICE = 11,
} VNLFileType;

#define VNL_LANX_MAJOR 119

Bool VNLValidateNetIDStruct(const VNL_NetId *id);
/* The list comes back through a pointer and has its own release call, VNLFreeHostAdapList; use
   that and not a bare free on the head. */
Bool VNLCreateHostAdapList(uint32 *count, VNL_HostAdapter **list);
void VNLFreeHostAdapList(VNL_HostAdapter *list);
/* Walks a link dump (netlink messages) and appends Ethernet adapters; for the fuzzer. */
int VNLWalkLinkDump(const void *data, size_t len, uint32 seq, uint32 pid,
                    VNL_HostAdapter **head, VNL_HostAdapter **tail,
                    uint32 *count, Bool queryDriver, Bool *done);
Bool VNLIPStr2Int(const char *text, uint32 *out);
Bool VNLIPInt2Str(uint32 ip, char buf[16]);
Bool VNLIsValidIPAddress(const char *text);
Bool VNLIsValidSubnetMask(const char *text);
Bool VNLIPBelongsToSubnet(int vnet, const char *addr);
/* Eighteen bytes fit six two-digit groups with five separators, 17 characters, and the terminator.
   As with any array parameter, the caller must supply that much room. */
Bool VNLMACStandardizeFormat(const char *text, char out[18]);
Bool VNLIsValidMACAddress(const char *text);
Bool VNLGetFileName(int vnet, uint32 type, char *buf, size_t size);
Bool VNLFileExists(int vnet, uint32 type, const char *custom);
Bool VNLCreateFile(int vnet, uint32 type, const char *custom);
/* Source first, destination second, the reverse of memcpy and strcpy. Both are const char *, so
   swapped arguments compile. */
Bool VNLCopyFile(const char *src, const char *dst);
Bool VNLRemoveFile(int vnet, uint32 type, const char *custom);
/* Writes data to path through a temporary file beside it renamed over it (0644). */
Bool VNLWriteFileAtomic(const char *path, const char *data, size_t len);

/* ---- networking database ---- */
typedef struct VNLNetworkConfigurationDB VNLNetworkConfigurationDB;

/* VNL_Load passes NULL for out and then reads answers with a NULL cache: in the calls below, NULL
   stands for the library's own loaded database. */
Bool VNLNetCfgLoad(const char *path, VNLNetworkConfigurationDB **out, Bool import);
/* Loads from memory (no file, no lock); for the fuzzer and the replay of a journal. */
VNLNetworkConfigurationDB *VNLNetCfgLoadFromBuffer(const char *data, size_t len, Bool import);
/* VNL_Load passes FALSE for writeBack when it gives up, and VNL_Unload passes TRUE on the last
   unload. It takes the address of the cache pointer, unlike the answer calls, which take the
   pointer itself. */
Bool VNLNetCfgUnload(VNLNetworkConfigurationDB **cache, Bool writeBack);
/* Replaces the loaded cache (when one is loaded) by the file at path, writing nothing. */
Bool VNLNetCfgReloadLoaded(const char *path);
Bool VNLNetCfgLockConfig(void);
Bool VNLNetCfgUnlockConfig(void);
Bool VNLNetCfgCreateDB(const char *path, Bool backup);
/* The path is given separately from the cache, so the same contents can be written to a file other
   than the one they came from. */
Bool NetCfgWriteDatabaseFile(VNLNetworkConfigurationDB *cache, const char *path, Bool backup);
VNLNetworkConfigurationDB *VNLNetCfgLoaded(void);
/* Drops answers an import does not know (and BINDIR, and address answers that are not
 * dotted quads) and converts a legacy backup's INTERFACE and HOSTONLY_HOSTADDR. */
Bool VNLNetCfgCleanupImport(VNLNetworkConfigurationDB *cache);
void VNLNetCfgVersion(VNLNetworkConfigurationDB *cache, uint32 *major, uint32 *minor);

/* The value is handed out as a pointer and not copied into a caller's buffer. VNLGetLogFileName
   shows the pattern: copy what must last, and do not free the pointer. */
Bool VNLNetCfgGetAnswerString(VNLNetworkConfigurationDB *cache, const char *key, const char **value);
/* VNLSetLogLevel stores its mask as text such as "0x1f" and VNLGetLogLevel reads it back through
   this call, so a change to the number forms accepted here reaches the log level too. */
Bool VNLNetCfgGetAnswerInt32(VNLNetworkConfigurationDB *cache, const char *key, int32 *value);
Bool VNLNetCfgGetAnswerBool(VNLNetworkConfigurationDB *cache, const char *key, Bool *value);
/* VNL_VnetCfgAddAnswer passes its name and value straight to this call after checking only that
   the library is loaded and neither is NULL. */
Bool VNLNetCfgSetAnswerString(VNLNetworkConfigurationDB *cache, const char *key, const char *value);
Bool VNLNetCfgSetAnswerInt32(VNLNetworkConfigurationDB *cache, const char *key, int32 value);
Bool VNLNetCfgSetAnswerBool(VNLNetworkConfigurationDB *cache, const char *key, Bool value);
Bool VNLNetCfgRemoveAnswer(VNLNetworkConfigurationDB *cache, const char *key);
Bool NetCfgUtilAddVnetRecord(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *field,
                             const char *value);

/* vnet is a signed int32 here, while the DHCP and NAT records below take uint32; take care when a
   number passes from one group to the other. */
Bool VNLNetCfgAddHostAdapterMapping(VNLNetworkConfigurationDB *cache, const char *adapter,
                                    int32 vnet, Bool noRollback);
Bool VNLNetCfgRemoveHostAdapterMapping(VNLNetworkConfigurationDB *cache, const char *adapter);
Bool VNLNetCfgLookupVnetForHostAdapter(VNLNetworkConfigurationDB *cache, const char *adapter,
                                       int32 *vnet);
Bool VNLNetCfgLookupHostAdaptersForVnet(VNLNetworkConfigurationDB *cache, int32 vnet,
                                        uint32 *count, VNL_HostAdapter **list,
                                        Bool otherVnets);

/* The MAC comes before the IP, while VNLDHCPSetIPToMAC takes the IP first. Both are strings, so
   swapped arguments compile without a warning. */
Bool VNLNetCfgAddDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *mac,
                             const char *ip, Bool noRollback);
Bool VNLNetCfgRemoveDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *mac);
Bool VNLNetCfgLookupDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, const char *mac,
                                char *ip, size_t ipSize);
/* The caller holds the position in cursor, so the same variable must be passed to each call of one
   walk. */
Bool VNLNetCfgEnumDHCPMACToIP(VNLNetworkConfigurationDB *cache, uint32 vnet, uint32 *cursor,
                              char *mac, size_t macSize, char *ip, size_t ipSize);
Bool VNLNetCfgRemoveAllDHCPMACToIPMapping(VNLNetworkConfigurationDB *cache, uint32 vnet,
                                          Bool journal);

Bool VNLNetCfgAddNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                            uint16 hostPort, const char *vmIp, uint16 vmPort, const char *desc,
                            Bool noRollback);
Bool VNLNetCfgRemoveNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                               uint16 hostPort);
/* descSize is passed by address, unlike vmIpSize, so the caller needs a size_t variable for it and
   cannot pass a sizeof expression directly. */
Bool VNLNetCfgLookupNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                               uint16 hostPort, char *vmIp, size_t vmIpSize, uint16 *vmPort,
                               char *desc, size_t *descSize);
Bool VNLNetCfgEnumNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                             uint32 *cursor, uint16 *hostPort, char *vmIp, size_t vmIpSize,
                             uint16 *vmPort, char *desc, size_t *descSize);
/* Two flags in place of the single tcp choice of the calls above, so one call can name both
   protocols. */
Bool VNLNetCfgRemoveAllNATPortFwd(VNLNetworkConfigurationDB *cache, uint32 vnet, Bool tcp,
                                  Bool udp, Bool journal);

/* ---- per-network settings ---- */
typedef enum VNLNetOption {
   /* These numbers differ from those of VNLService: DHCP is 2 here and 3 there, NAT is 3 here and
      4 there. Both travel as uint32, so passing one for the other compiles and selects the wrong
      thing. */
   VNL_OPTION_BRIDGE = 1,
   VNL_OPTION_DHCP = 2,
   VNL_OPTION_NAT = 3,
   VNL_OPTION_VIRTUAL_ADAPTER = 4,
   VNL_OPTION_HOSTONLY_SUBNET = 5,
} VNLNetOption;

Bool VNLFormatVnetName(int vnet, char *buf, size_t size);
int VNLParseVnetName(const char *name);
/* Returns a pointer, where VNLGetVnetCfgCpy fills a buffer supplied by the caller; prefer the copy
   when the text must outlive later changes to the settings. */
const char *VNLGetVnetCfg(int vnet, const char *field);
Bool VNLGetVnetCfgCpy(int vnet, const char *field, char *buf, size_t *len);
Bool VNLSetVnetCfg(int vnet, const char *field, const char *value);
Bool VNLSetVnetCfgBool(int vnet, const char *field, Bool flag);
Bool VNLGetVnetCfgBool(int vnet, const char *field);
Bool VNLRemoveVnetCfg(int vnet, const char *field);
Bool VNLGetVnetHostOnlySubnet(int vnet, char *buf, size_t len);
Bool VNLGetVnetHostOnlyNetmask(int vnet, char *buf, size_t len);
Bool VNLSetVnetHostOnlySubnet(int vnet, const char *value);
Bool VNLSetVnetHostOnlyNetmask(int vnet, const char *value);
Bool VNLSetVnetVirtAdapterAddr(int vnet, const char *value);
Bool VNLSetVnetVirtAdapterName(int vnet, const char *value);
Bool VNLRemoveVnetVirtAdapterAddr(int vnet);
Bool VNLRemoveVnetHostOnlyNetmask(int vnet);
Bool VNLVnetUsesNAT(int vnet);
Bool VNLVnetUsesDHCP(int vnet);
Bool VNLGetHostOnlySubnet(int vnet, uint32 *addr);
Bool VNLGetVnetVirtAdapterAddr(int vnet, char *buf, size_t len, Bool compute);
Bool VNLGetVnetVirtAdapterName(int vnet, char *buf, size_t len);
Bool VNLGetBcastAddr(const char *addr, const char *mask, char out[16]);
/* flag and dropDetails are adjacent and of the same type, here and in the next two calls, so a
   swapped pair goes unnoticed by the compiler. */
Bool VNLSetVnetUseAdapter(int vnet, Bool flag, Bool dropDetails);
Bool VNLSetVnetUseNAT(int vnet, Bool flag, Bool dropDetails);
Bool VNLSetVnetUseDHCP(int vnet, Bool flag, Bool dropDetails);
/* option takes a VNLNetOption number. A service number must first be turned into an option;
   VNL_SVC_DHCP, 3, would be read as VNL_OPTION_NAT. */
Bool VNLVnetIsOptionConfigured(int vnet, uint32 option);
Bool VNLAssignUnusedSubnetAddressToVNet(int vnet);
Bool VNLRemoveVnetSubnetAddr(int vnet);
Bool VNLRemoveVnetHostOnlyConfig(int vnet);
Bool VNLMarkSubnetCandidate(const char *subnet, Bool taken);
/* Both buffers need 16 bytes, enough for a dotted quad and its terminator. */
Bool VNLSubnetProbe(char subnet[16], char mask[16]);
Bool VNLPingAndCheckSubnet(const char *subnet, Bool broadcast, uint32 timeout, uint32 interval);
/* The candidate list as built (after the shuffle); for tests. */
uint32 VNLSubnetCandidates(uint32 *out, uint32 max);
/* Forgets the process-wide caches drawn from the database (default bridge, candidates). */
void VNLSettingsReset(void);
/* VNL_Load calls this with NULL and ignores the result, while the load count is still 0. An
   implementation must therefore accept a NULL vnet and must not depend on VNLLoadCount. */
Bool VNLGetDefaultBridgeVnet(int32 *vnet);
Bool VNLSetDefaultBridgeVnet(int32 vnet);
Bool VNLSetBridgeMapping(const char *adapter, int32 vnet);
Bool VNLGetBridgeVnetForAdapter(const char *adapter, int32 *vnet);
Bool VNLSetBridgeMappingForMultipleAdapters(int32 vnet, VNL_HostAdapter *list);
Bool VNLGetVnetBridge(int32 vnet, uint32 *count, VNL_HostAdapter **list);
Bool VNLRemoveBridgeMappingsForVnet(int32 vnet);
int VNLAdapterStatus(const char *name);
Bool VNLVirtAdapterEnable(int vnet);
Bool VNLVirtAdapterDisable(int vnet);

/* ---- service control ---- */
typedef enum VNLService {
   /* Zero is kept for no service, so the real services start at 1. */
   VNL_SVC_NONE = 0,
   VNL_SVC_BRIDGE = 1,
   VNL_SVC_NETIFUP = 2,
   VNL_SVC_DHCP = 3,
   VNL_SVC_NAT = 4,
   VNL_SVC_NETDETECT = 5,
} VNLService;

uint32 VNLMapServiceType(uint32 type);
const char *VNLServiceName(uint32 service);
uint32 VNLServiceOption(uint32 service);
Bool VNLGetPidFilename(int vnet, uint32 service, char **path, const char **name);
pid_t VNLExtractPidFromFile(const char *path, Bool *couldNotOpen);
/* service is a VNLService number, passed as uint32 like the options, so the type system does not
   tell the two apart. */
Bool VNLServiceStart(int vnet, uint32 service);
Bool VNLServiceStop(int vnet, uint32 service);
uint32 VNLServiceStatus(int vnet, uint32 service);
Bool VNLRestartService(int vnet, uint32 service, Bool *wasRunning, Bool *started,
                       Bool startIfStopped);
/* Seconds a start waits for the daemon's status before it gives up (default 60). */
void VNLServiceSetStatusTimeout(uint32 seconds);
/* The argument vector a start would execute, NULL-terminated, in new strings (fd = -1). */
char **VNLServiceBuildArgv(int vnet, uint32 service, int fd, uint32 *argc);
/* Takes no count: the NULL that ends the vector marks where the strings stop, so that entry must
   stay in place. */
void VNLServiceFreeArgv(char **argv);

/* ---- DHCP configuration ---- */
#define VNL_DHCP_PARAM_FIRST 9539
/* The numbering has gaps: 9540, 9541, 9544 and 9545 have no name here. A check that an id lies
   between the first and VNL_DHCP_PARAM_NONE therefore also lets unnamed ids through. */
#define VNL_DHCP_PARAM_LEASE_BEGIN_IP 9542
#define VNL_DHCP_PARAM_LEASE_END_IP 9543
#define VNL_DHCP_PARAM_DEFAULT_LEASE_DURATION_SEC 9546
#define VNL_DHCP_PARAM_MAX_LEASE_DURATION_SEC 9547
#define VNL_DHCP_PARAM_BROADCAST_ADDR 9548
#define VNL_DHCP_PARAM_DNS_ADDR 9549
#define VNL_DHCP_PARAM_ROUTERS 9550
#define VNL_DHCP_PARAM_DOMAIN_NAME 9551
/* Separate from the two lease durations above: 9552 and 9553 here, 9546 and 9547 there, so setting
   one pair must not be taken to name the other. */
#define VNL_DHCP_PARAM_SUB_DEFAULT_LEASE_DURATION_SEC 9552
#define VNL_DHCP_PARAM_SUB_MAX_LEASE_DURATION_SEC 9553
/* One past the last named parameter, 9553, so it cannot collide with a real id; a parameter added
   at the end has to move it. */
#define VNL_DHCP_PARAM_NONE 9554

/* The argument is called ext while the calls below take id. Both are uint32, so the compiler
   cannot tell an unmapped number from a mapped one. */
uint32 VNLDHCPMapIntParamID(uint32 ext);
const char *VNLDHCPParamName(uint32 id);
const char *VNLDHCPParamKey(uint32 id);
Bool VNLDHCPGetParameterDefault(int vnet, uint32 id, char *buf, size_t size);
Bool VNLDHCPGetParameter(int vnet, uint32 id, Bool useDefault, char *buf, size_t size);
Bool VNLDHCPSetParameter(int vnet, uint32 id, const char *value);
Bool VNLDHCPRemoveParameter(int vnet, uint32 id);
Bool VNLDHCPRemoveDHCPConfig(int vnet);
/* IP first, then MAC, and the two calls below keep that order; the database calls for the same
   pairs put the MAC first. */
Bool VNLDHCPSetIPToMAC(int vnet, const char *ip, const char *mac);
Bool VNLDHCPGetIPToMAC(int vnet, char *ip, size_t ipSize, const char *mac);
Bool VNLDHCPEnumIPToMAC(int vnet, uint32 *cursor, char *ip, size_t ipSize, char *mac,
                        size_t macSize);
Bool VNLDHCPWriteDHCPCfg(int vnet);
Bool VNLDHCPUpdateFromConfig(int vnet);
char *VNLCalculateHashStrForBlock(FILE *f, int64 start, int64 end);
/* The locator below gives an end just past the end marker, so a block with start 100 and end 250
   is 150 bytes long, with no 1 to add. */
Bool VNLCopyFileData(int64 start, int64 end, const char *src, FILE *dst);
/* Finds the owned block in a file's text: start of the start marker, end after the end marker. */
void VNLLocateLanxDHCPBlockInBuffer(const char *data, size_t len, int64 *start, int64 *end);

/* ---- NAT configuration ---- */
#define VNL_NAT_PARAM_GATEWAY_IP 13859
#define VNL_NAT_PARAM_GATEWAY_NETMASK 13860
/* 13861 has no name here, so the ids are not contiguous and cannot index a table without allowing
   for the gap. */
#define VNL_NAT_PARAM_CONFIG_PORT 13862
#define VNL_NAT_PARAM_ACTIVE_FTP 13863
#define VNL_NAT_PARAM_ALLOW_ANY_OUI 13864
#define VNL_NAT_PARAM_DEVICE 13865
#define VNL_NAT_PARAM_UDP_TIMEOUT 13866
/* One past VNL_NAT_PARAM_UDP_TIMEOUT, 13866, so it is distinct from each named parameter. */
#define VNL_NAT_PARAM_NONE 13867

uint32 VNLNATMapIntParamID(uint32 ext);
const char *VNLNATParamName(uint32 id);
const char *VNLNATParamKey(uint32 id);
Bool VNLNATGetParamDefault(int vnet, uint32 id, char *buf, size_t size);
Bool VNLNATGetParameter(int vnet, uint32 id, Bool useDefault, char *buf, size_t size);
Bool VNLNATSetParameter(int vnet, uint32 id, const char *value);
Bool VNLNATRemoveParam(int vnet, uint32 id);
Bool VNLNATRemoveConfig(int vnet);
Bool VNLNATEnumPortFwd(int vnet, Bool tcp, uint32 *cursor, uint16 *hostPort, char *vmIp,
                       size_t vmIpSize, uint16 *vmPort, char *desc, size_t *descSize);
Bool VNLNATGetPortFwd(int vnet, Bool tcp, uint16 hostPort, char *vmIp, size_t vmIpSize,
                      uint16 *vmPort, char *desc, size_t *descSize);
/* hostPort and vmPort are both uint16 with the address between them: the host's port comes before
   vmIp and the guest's after it. */
Bool VNLNATSetPortFwd(int vnet, Bool tcp, uint16 hostPort, const char *vmIp, uint16 vmPort,
                      const char *desc);
Bool VNLNATUpdateFromConfig(int vnet);

#ifdef __cplusplus
}
#endif

#endif /* VNL_INT_H */
