/*
 * The directory-server layer without directory-server support: the server operations
 * answer "other" at once, so the first-format key look-up fails at its connect; the name
 * mappings are real, since they need no server.
 */
#include "vmldap.h"

#include <string.h>

#include <string>

#include "safeAlloc.h"

namespace {

/* Names live in fixed buffers in the directory's protocol: longer ones are cut. */
std::string
Cut(std::string s)
{
   // The limit is 1023 characters, since the last of the 1024 bytes belongs to the terminator: a
   // 1023-character name passes whole, a 1024-character one loses its last character.
   if (s.size() > VMLDAP_NAME_SIZE - 1) {
      s.resize(VMLDAP_NAME_SIZE - 1);
   }
   return s;
}

}  // namespace

extern "C" {

int
VMLdap_Connect(const char *, const char *, const char *, Bool, const char *, const char *,
               VMLdapConnection **conn)
{
   // Clearing the handle first means a caller that ignores the result finds NULL rather than an
   // old pointer.
   if (conn != NULL) {
      *conn = NULL;
   }
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_Disconnect(VMLdapConnection *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdapKeyOperation(VMLdapConnection *, const char *, void *, size_t, int)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_GetKey(VMLdapConnection *conn, const char *path, char **key)
{
   if (key != NULL) {
      *key = NULL;
   }
   // Both key calls share one operation: here buf carries the address of the caller's pointer and
   // the length is 0, as mode 1 reads.
   return VMLdapKeyOperation(conn, path, key, 0, 1);
}

int
VMLdap_SetKey(VMLdapConnection *conn, const char *path, const char *key, size_t length)
{
   // The cast is needed because the shared buf parameter also serves reads and so is not const;
   // mode 0 takes bytes from it.
   return VMLdapKeyOperation(conn, path, const_cast<char *>(key), length, 0);
}

int
VMLdapObjectOperation(VMLdapConnection *, const char *, const char *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_AddUser(VMLdapConnection *conn, const char *name)
{
   return VMLdapObjectOperation(conn, "user", "person", name);
}

int
VMLdap_AddGroup(VMLdapConnection *conn, const char *name)
{
   return VMLdapObjectOperation(conn, "group", "group", name);
}

int
VMLdapEntryOperation(VMLdapConnection *, const char *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_RootEntryOp(VMLdapConnection *conn)
{
   // The test guards the rootDN access made here, so a NULL connection still reaches the
   // operation.
   return VMLdapEntryOperation(conn, conn != NULL ? conn->rootDN : NULL, "Zorvik");
}

int
VMLdapPathOperation(VMLdapConnection *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_RootPathOp(VMLdapConnection *conn)
{
   return VMLdapPathOperation(conn, "/");
}

int
VMLdap_DeleteEntry(VMLdapConnection *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_AddUserToGroup(VMLdapConnection *, const char *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_RemoveUserFromGroup(VMLdapConnection *, const char *, const char *)
{
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_ListUsers(VMLdapConnection *, VMLdapStringList *users)
{
   // An emptied list can go straight to VMLdapFreeStringList even though the call failed.
   if (users != NULL) {
      users->strings = NULL;
      users->count = 0;
   }
   return VMLDAP_RESULT_OTHER;
}

int
VMLdap_ListGroups(VMLdapConnection *conn, VMLdapStringList *groups)
{
   return VMLdap_ListUsers(conn, groups);
}

int
VMLdap_Init(void)
{
   return 0;
}

int
VMLdap_IsStub(void)
{
   return 1;
}

char *
VMLdapTransformPath(const char *text, const char *prefix, const char *strip,
                    const char *delimiter, const char *suffix, Bool reverse)
{
   if (text == NULL) {
      return NULL;
   }
   std::string delims = delimiter != NULL ? delimiter : "";
   std::string pre = prefix != NULL ? prefix : "";
   std::string suf = suffix != NULL ? suffix : "";
   size_t stripLen = strip != NULL ? strlen(strip) : 0;
   std::string in = text, out;
   size_t pos = 0;
   // The bound is inclusive because a trailing delimiter leaves pos equal to the size, where
   // substr still gives an empty piece; after the last piece pos is size + 1 and the loop ends.
   while (pos <= in.size()) {
      // Each character of delimiter splits on its own; with none, the whole text is one piece.
      size_t end = delims.empty() ? std::string::npos : in.find_first_of(delims, pos);
      if (end == std::string::npos) {
         end = in.size();
      }
      std::string token = in.substr(pos, end - pos);
      pos = end + 1;
      if (token.empty()) {
         continue;
      }
      // A piece shorter than strip compares unequal and stays whole; strip is removed at most once
      // per piece.
      if (stripLen > 0 && token.compare(0, stripLen, strip) == 0) {
         token.erase(0, stripLen);
      }
      std::string piece = pre + token + suf;
      // With prefix "cn=", suffix "," and reverse, "/a/b" grows from "cn=a," to "cn=b,cn=a,", and
      // the cut below leaves "cn=b,cn=a".
      out = reverse ? piece + out : out + piece;
   }
   if (out.size() > suf.size()) {
      out.resize(out.size() - suf.size());
   }
   return Util_SafeStrdup(Cut(out).c_str());
}

char *
VMLdapPathToDN(const VMLdapConnection *conn, const char *path)
{
   if (path == NULL || conn == NULL) {
      return NULL;
   }
   // Only the exact string "/" means the root entry; "" and "//" go on to the base DN.
   if (strcmp(path, "/") == 0) {
      return Util_SafeStrdup(Cut(conn->rootDN != NULL ? conn->rootDN : "").c_str());
   }
   // The result has no trailing comma, so one is added when the base is joined on.
   char *names = VMLdapTransformPath(path, "cn=", NULL, "/", ",", TRUE);
   std::string base = conn->baseDN != NULL ? conn->baseDN : "";
   // A path of slashes only names no entry below the base: it is the base itself, not
   // a DN that starts with an empty piece.
   std::string dn = names[0] != '\0' ? std::string(names) + "," + base : base;
   free(names);
   return Util_SafeStrdup(Cut(dn).c_str());
}

int
VMLdap_GetCurrentPath(const VMLdapConnection *conn, char *buf, size_t size)
{
   if (buf == NULL || size == 0) {
      return 0;
   }
   std::string base = conn != NULL && conn->baseDN != NULL ? conn->baseDN : "";
   std::string root = conn != NULL && conn->rootDN != NULL ? conn->rootDN : "";
   std::string path;
   if (base != root) {
      // An empty root would be found at position 0 and wipe out the whole base, so it counts as
      // not found and the full base is mapped.
      size_t at = root.empty() ? std::string::npos : base.find(root);
      if (at != std::string::npos) {
         base.resize(at);
      }
      // With root "dc=x", base "cn=b,cn=a,dc=x" is cut to "cn=b,cn=a,"; reversing the stripped
      // names gives "a/b", hence "/a/b" in the end.
      char *names = VMLdapTransformPath(base.c_str(), NULL, "cn=", ",", "/", TRUE);
      path = names;
      free(names);
   }
   std::string whole = Cut("/" + path);
   // Size 0 has already returned, so size - 1 cannot wrap; a path too long for buf is shortened
   // and still terminated, with result 0.
   size_t n = whole.size() < size - 1 ? whole.size() : size - 1;
   memcpy(buf, whole.data(), n);
   buf[n] = '\0';
   return 0;
}

int
VMLdapCreatePath(VMLdapConnection *conn, const char *path)
{
   if (path == NULL) {
      return 0;
   }
   std::string dn = conn != NULL && conn->baseDN != NULL ? conn->baseDN : "";
   std::string in = path;
   size_t pos = 0;
   while (pos <= in.size()) {
      size_t end = in.find('/', pos);
      if (end == std::string::npos) {
         end = in.size();
      }
      std::string token = in.substr(pos, end - pos);
      pos = end + 1;
      if (token.empty()) {
         continue;
      }
      // Each name goes in front of its parent's DN, so parents come before children: "/a/b" under
      // "dc=x" gives "cn=a,dc=x", then "cn=b,cn=a,dc=x".
      dn = Cut("cn=" + token + "," + dn);
      int r = VMLdapEntryOperation(conn, dn.c_str(), token.c_str());
      // An existing entry counts as success, so a partly present path can be completed. Here the
      // entry operation answers 80, so the first name ends the walk; a path without names returns
      // 0.
      if (r != VMLDAP_RESULT_SUCCESS && r != VMLDAP_RESULT_ALREADY_EXISTS) {
         return r;
      }
   }
   return 0;
}

void
VMLdapFreeStringList(VMLdapStringList *list)
{
   if (list == NULL) {
      return;
   }
   // The strings go before the array that holds them. Resetting the fields makes a second call
   // harmless; the list structure itself stays the caller's.
   for (int i = 0; i < list->count; i++) {
      free(list->strings[i]);
   }
   free(list->strings);
   list->strings = NULL;
   list->count = 0;
}

}  // extern "C"
