/*
 * The directory-server layer.
 *
 * Managed-VM code of the first format reached a directory server through this interface:
 * connect and disconnect, a key kept in an entry, user and group entries, and the mapping
 * between slash-separated paths and distinguished names. This build has no directory
 * server support: every operation that would talk to a server returns
 * VMLDAP_RESULT_OTHER (80) and does nothing; only the name mappings do work. Results are
 * directory result codes: 0 success, 68 the entry already exists.
 *
 * Name buffers are VMLDAP_NAME_SIZE bytes: longer names are cut there. Strings handed out
 * are the caller's (free()).
 */
#ifndef VMLDAP_H
#define VMLDAP_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
   VMLDAP_RESULT_SUCCESS = 0,
   VMLDAP_RESULT_ALREADY_EXISTS = 68,
   VMLDAP_RESULT_OTHER = 80,
};

#define VMLDAP_NAME_SIZE 1024

/* What a connection knows of its directory; the mappings take one from their caller. */
typedef struct VMLdapConnection {
   char *rootDN;   // the directory's root entry
   char *baseDN;   // paths are mapped under this entry
} VMLdapConnection;

typedef struct VMLdapStringList {
   char **strings;
   int count;
} VMLdapStringList;

/* The server operations: all give VMLDAP_RESULT_OTHER in this build. */
int VMLdap_Connect(const char *server, const char *user, const char *password, Bool secure,
                   const char *certFile, const char *baseDN, VMLdapConnection **conn);
int VMLdap_Disconnect(VMLdapConnection *conn);
int VMLdap_GetKey(VMLdapConnection *conn, const char *path, char **key);
int VMLdap_SetKey(VMLdapConnection *conn, const char *path, const char *key, size_t length);
/* Mode 1 reads the key into *(char **)buf, mode 0 stores length bytes from buf. */
int VMLdapKeyOperation(VMLdapConnection *conn, const char *path, void *buf, size_t length,
                       int mode);
int VMLdap_AddUser(VMLdapConnection *conn, const char *name);
int VMLdap_AddGroup(VMLdapConnection *conn, const char *name);
int VMLdapObjectOperation(VMLdapConnection *conn, const char *kind, const char *objectClass,
                          const char *name);
int VMLdap_RootEntryOp(VMLdapConnection *conn);
int VMLdapEntryOperation(VMLdapConnection *conn, const char *dn, const char *text);
int VMLdap_RootPathOp(VMLdapConnection *conn);
int VMLdapPathOperation(VMLdapConnection *conn, const char *path);
int VMLdap_DeleteEntry(VMLdapConnection *conn, const char *path);
int VMLdap_AddUserToGroup(VMLdapConnection *conn, const char *user, const char *group);
int VMLdap_RemoveUserFromGroup(VMLdapConnection *conn, const char *user, const char *group);
int VMLdap_ListUsers(VMLdapConnection *conn, VMLdapStringList *users);
int VMLdap_ListGroups(VMLdapConnection *conn, VMLdapStringList *groups);

/* The layer's own state: starting it succeeds (0), and it says it is a stub (1). */
int VMLdap_Init(void);
int VMLdap_IsStub(void);

/*
 * Splits text at the delimiter characters (empty pieces skipped), strips `strip` from
 * the front of each piece, wraps it in prefix and suffix, and joins the pieces in order
 * or reversed; the last suffix is dropped. NULL for no text.
 */
char *VMLdapTransformPath(const char *text, const char *prefix, const char *strip,
                          const char *delimiter, const char *suffix, Bool reverse);

/* "/" is the root DN; /a/b is "cn=b,cn=a," and the base DN. NULL for no path. */
char *VMLdapPathToDN(const VMLdapConnection *conn, const char *path);

/* The base DN as a path under the root DN: "/" and the names, into buf. Gives 0. */
int VMLdap_GetCurrentPath(const VMLdapConnection *conn, char *buf, size_t size);

/* Adds each entry down the path under the base DN; stops at a result other than 0, 68. */
int VMLdapCreatePath(VMLdapConnection *conn, const char *path);

void VMLdapFreeStringList(VMLdapStringList *list);

#ifdef __cplusplus
}
#endif

#endif
