/*
 * Management-server client: the libraries opened at run time, the session record and its
 * text forms, the XML-RPC client set-up, the invoker with its certificate pinning, and the
 * texts of the result codes.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>

#include <mutex>
#include <string>

#include "base64.h"
#include "cryptoHash.h"
#include "fileIO.h"
#include "log.h"
#include "quvsclibInt.h"
#include "safeAlloc.h"
#include "unicodeBase.h"
#include "util.h"
#include "vm_assert.h"

QuvSCFunctions quvscFn;

namespace {

Bool quvscLoaded = FALSE;
std::mutex quvscInitLock;

/*
 * The XML-RPC library's global client state (and libcurl's under it) is not thread-safe,
 * and sessions are set up lazily on whatever thread makes their first call: its set-up
 * and teardown are serialised here.
 */
std::mutex quvscGlobalLock;

/* The libraries in the order they are opened, with this system's current soname. */
enum { LIB_CURL, LIB_XMLTOK, LIB_XMLPARSE, LIB_CLIENT, LIB_UTIL, LIB_XMLRPC, LIB_COUNT };

struct QuvSCLibrary {
   const char *name;
   const char *currentSoname;
   const char *failure;
};

const QuvSCLibrary quvscLibraries[LIB_COUNT] = {
   {"libcurl.so.4", "libcurl.so.4", "Could not load curl lib "},
   {"libxmlrpc_xmltok.so.3", "libxmlrpc_xmltok.so.3", "Could not load xmlrpc-c xml tok lib"},
   {"libxmlrpc_xmlparse.so.3", "libxmlrpc_xmlparse.so.3",
    "Could not load xmlrpc-c xml parse lib"},
   {"libxmlrpc_client.so.3", "libxmlrpc_client.so.3", "Could not load xmlrpc-c client lib"},
   {"libxmlrpc_util.so.3", "libxmlrpc_util.so.3", "Could not load xmlrpc-c util lib"},
   {"libxmlrpc.so.3", "libxmlrpc.so.3", "Could not load xmlrpc-c lib"},
};

struct QuvSCSymbol {
   int lib;
   const char *name;
   size_t offset;
};

#define QUVSC_SYM(lib, fn) {lib, "xmlrpc_" #fn, offsetof(QuvSCFunctions, fn)}

const QuvSCSymbol quvscSymbols[] = {
   QUVSC_SYM(LIB_UTIL, env_init),
   QUVSC_SYM(LIB_XMLRPC, decompose_value),
   QUVSC_SYM(LIB_XMLRPC, DECREF),
   QUVSC_SYM(LIB_UTIL, env_clean),
   QUVSC_SYM(LIB_CLIENT, client_create),
   QUVSC_SYM(LIB_CLIENT, client_destroy),
   QUVSC_SYM(LIB_CLIENT, client_setup_global_const),
   QUVSC_SYM(LIB_CLIENT, client_teardown_global_const),
   QUVSC_SYM(LIB_CLIENT, server_info_new),
   QUVSC_SYM(LIB_CLIENT, server_info_free),
   QUVSC_SYM(LIB_CLIENT, client_call2),
   QUVSC_SYM(LIB_XMLRPC, array_size),
   QUVSC_SYM(LIB_XMLRPC, array_read_item),
   QUVSC_SYM(LIB_XMLRPC, read_int),
   QUVSC_SYM(LIB_XMLRPC, read_string),
   QUVSC_SYM(LIB_XMLRPC, struct_read_value),
   QUVSC_SYM(LIB_XMLRPC, struct_set_value),
   QUVSC_SYM(LIB_XMLRPC, array_new),
   QUVSC_SYM(LIB_XMLRPC, string_new),
   QUVSC_SYM(LIB_XMLRPC, array_append_item),
   QUVSC_SYM(LIB_XMLRPC, int_new),
   QUVSC_SYM(LIB_XMLRPC, struct_new),
   QUVSC_SYM(LIB_XMLRPC, base64_new),
   QUVSC_SYM(LIB_XMLRPC, read_base64),
   QUVSC_SYM(LIB_XMLRPC, read_base64_size),
};

static_assert(sizeof quvscSymbols / sizeof quvscSymbols[0] == 25);

char *
QuvSCDup(const char *s)
{
   return s != NULL ? Util_SafeStrdup(s) : NULL;
}

/* Empty tokens of the text form stand for absent strings. */
const char *
QuvSCNonEmpty(const char *s)
{
   return s != NULL && *s != '\0' ? s : NULL;
}

void
QuvSCCloseLibraries(void *handles[LIB_COUNT])
{
   for (int i = LIB_COUNT - 1; i >= 0; i--) {
      if (handles[i] != NULL) {
         dlclose(handles[i]);
         handles[i] = NULL;
      }
   }
}

void *
QuvSCTryOpen(const std::string &path)
{
   void *h = Util_Dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
   if (h == NULL) {
      const char *err = dlerror();
      Log("Error loading %s: %s\n", path.c_str(), err != NULL ? err : "unknown error");
   }
   return h;
}

void *
QuvSCLoadOne(const char *libDir, const char *name)
{
   void *h = QuvSCTryOpen(name);
   if (h == NULL && libDir != NULL) {
      const std::string dir(libDir);
      const std::string n(name);
      for (const std::string &p : {dir + "/lib/" + n + "-i386/" + n, dir + "/lib/" + n + "/" + n,
                                   dir + "/lib/" + n}) {
         if ((h = QuvSCTryOpen(p)) != NULL) {
            break;
         }
      }
   }
   return h;
}

} // namespace

/* Exported (the message literals are shared with the policy engine's translations). */
const char *const errorStrTable[QUVSC_ERR_LAST + 1] = {
   "@&!*@*@(msg.quvsc.error.0)No error.",
   "@&!*@*@(msg.quvsc.error.1)Server did not start.",
   "@&!*@*@(msg.quvsc.error.2)Server internal error.",
   "@&!*@*@(msg.quvsc.error.3)Invalid config file.",
   "@&!*@*@(msg.quvsc.error.4)Unsupported protocol version.",
   "@&!*@*@(msg.quvsc.error.5)Invalid parameter.",
   "@&!*@*@(msg.quvsc.error.6)Invalid session.",
   "@&!*@*@(msg.quvsc.error.7)Session already open.",
   "@&!*@*@(msg.quvsc.error.8)No user directory configured.",
   "@&!*@*@(msg.quvsc.error.9)Insufficient privileges.",
   "@&!*@*@(msg.quvsc.error.10)Authentication failed.",
   "@&!*@*@(msg.quvsc.error.11)User account has been disabled.",
   "@&!*@*@(msg.quvsc.error.12)User account is locked.",
   "@&!*@*@(msg.quvsc.error.13)User account is expired.",
   "@&!*@*@(msg.quvsc.error.14)User must change password.",
   "@&!*@*@(msg.quvsc.error.15)User password is expired.",
   "@&!*@*@(msg.quvsc.error.16)User cannot change password.",
   "@&!*@*@(msg.quvsc.error.17)User password change failed.",
   "@&!*@*@(msg.quvsc.error.18)Quv virtual machine does not exist.",
   "@&!*@*@(msg.quvsc.error.19)Package does not exist.",
   "@&!*@*@(msg.quvsc.error.20)Access object does not exist.",
   "@&!*@*@(msg.quvsc.error.21)Quv instance does not exist.",
   "@&!*@*@(msg.quvsc.error.22)Policy set does not exist.",
   "@&!*@*@(msg.quvsc.error.23)User data does not exist.",
   "@&!*@*@(msg.quvsc.error.24)MAC pool does not exist.",
   "@&!*@*@(msg.quvsc.error.25)Object already exists.",
   NULL,
   NULL,
   "@&!*@*@(msg.quvsc.error.28)Package is disabled.",
   NULL,
   "@&!*@*@(msg.quvsc.error.30)Instance cannot run.",
   NULL,
   "@&!*@*@(msg.quvsc.error.32)Access denied.",
   NULL,
   NULL,
   "@&!*@*@(msg.quvsc.error.35)Quv has valid instances.",
   "@&!*@*@(msg.quvsc.error.36)Invalid MAC pool address format.",
   "@&!*@*@(msg.quvsc.error.37)MAC address pool has been exhausted.",
   "@&!*@*@(msg.quvsc.error.38)Failed to connect to server.",
   "@&!*@*@(msg.quvsc.error.39)Certificate file is invalid.",
   "@&!*@*@(msg.quvsc.error.40)Connection to LDAP server failed.",
   "@&!*@*@(msg.quvsc.error.41)Certificate did not verify.",
   "@&!*@*@(msg.quvsc.error.42)Reply from server was too large.",
   "@&!*@*@(msg.quvsc.error.43)Ldap object was not found.",
   NULL,
   "@&!*@*@(msg.quvsc.error.45)Quv instance is in a valid state.",
   "@&!*@*@(msg.quvsc.error.46)Quv virtual machine has instances.",
};

const char *
QuvSC_Err2MsgString(QuvSCError code)
{
   if (code < 0 || code > QUVSC_ERR_LAST) {
      return NULL;
   }
   return errorStrTable[code];
}

const char *
QuvSC_Err2String(QuvSCError code)
{
   static const char prefix[] = "@&!*@*@(";
   const char *msg = QuvSC_Err2MsgString(code);
   if (msg != NULL && strncmp(msg, prefix, sizeof prefix - 1) == 0) {
      const char *close = strchr(msg, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return msg;
}

void
QuvSCFreeSecret(char *text)
{
   if (text != NULL) {
      Util_Zero(text, strlen(text));
      free(text);
   }
}

void *
QuvSCLoadLibrary(const char *libDir, const char *name)
{
   return QuvSCLoadOne(libDir, name);
}

Bool
QuvSC_Init(const char *libDir)
{
   std::lock_guard<std::mutex> guard(quvscInitLock);
   if (quvscLoaded) {
      return TRUE;
   }
   void *handles[LIB_COUNT] = {};
   for (int i = 0; i < LIB_COUNT; i++) {
      const QuvSCLibrary &lib = quvscLibraries[i];
      handles[i] = QuvSCLoadLibrary(libDir, lib.name);
      if (handles[i] == NULL && strcmp(lib.currentSoname, lib.name) != 0) {
         handles[i] = QuvSCLoadLibrary(libDir, lib.currentSoname);
      }
      if (handles[i] == NULL) {
         printf("%s\n", lib.failure);
         fflush(stdout);
         QuvSCCloseLibraries(handles);
         return FALSE;
      }
   }
   QuvSCFunctions table = {};
   for (const QuvSCSymbol &sym : quvscSymbols) {
      dlerror();
      void *fn = dlsym(handles[sym.lib], sym.name);
      const char *err = dlerror();
      if (err != NULL) {
         printf("DLSYM: Failed to resolve %s: %s\n", sym.name, err);
         fflush(stdout);
      }
      if (fn == NULL) {
         QuvSCCloseLibraries(handles);
         return FALSE;
      }
      memcpy(reinterpret_cast<char *>(&table) + sym.offset, &fn, sizeof fn);
   }
   quvscFn = table;
   quvscLoaded = TRUE;
   return TRUE;
}

QuvSCError
SessionCreateInt(const char *caFile, const uint8 *caFingerprint, int fingerprintLen,
                 const char *sslCert, const char *sslKey, const char *sslKeyPwd,
                 const char *url, QuvSCSession **session)
{
   if (session == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   /* A fingerprint of no bytes pins nothing: it counts as none. */
   if (caFile != NULL && (caFingerprint == NULL || fingerprintLen <= 0)) {
      Log("QUVSCLIB: SessionCreateInt(): CA_INFO provided, but no CA_INFO_FP\n");
      return QUVSC_ERR_INVALID_PARAM;
   }
   if (sslKeyPwd != NULL && sslKey == NULL) {
      Log("QUVSCLIB: SessionCreateInt(): SSL_KEY_PWD provided, but no SSL_KEY\n");
      return QUVSC_ERR_INVALID_PARAM;
   }
   if (url == NULL) {
      Log("QUVSCLIB: SessionCreateInt(): No URL provided\n");
      return QUVSC_ERR_INVALID_PARAM;
   }
   QuvSCSession *s = (QuvSCSession *)Util_SafeCalloc(1, sizeof *s);
   s->caFile = QuvSCDup(caFile);
   if (caFingerprint != NULL && fingerprintLen > 0) {
      s->caFingerprint = (uint8 *)Util_SafeMalloc(fingerprintLen);
      memcpy(s->caFingerprint, caFingerprint, fingerprintLen);
   }
   s->fingerprintLen = fingerprintLen;
   s->sslCert = QuvSCDup(sslCert);
   s->sslKey = QuvSCDup(sslKey);
   s->sslKeyPwd = QuvSCDup(sslKeyPwd);
   s->url = Util_SafeStrdup(url);
   *session = s;
   return QUVSC_SUCCESS;
}

QuvSCError
SessionCreate(const char *caFile, const uint8 *caFingerprint, int fingerprintLen,
              const char *sslCert, const char *sslKey, const char *sslKeyPwd, const char *host,
              int port, Bool secure, QuvSCSession **session)
{
   if (session == NULL) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   /* The caller frees whatever the out session holds, whichever way this ends. */
   *session = NULL;
   if (host == NULL || port <= 0) {
      return QUVSC_ERR_INVALID_PARAM;
   }
   char url[1024];
   snprintf(url, sizeof url, "%s://%s:%d/RPC2", secure ? "https" : "http", host, port);
   QuvSCError err = SessionCreateInt(caFile, caFingerprint, fingerprintLen, sslCert, sslKey,
                                     sslKeyPwd, url, session);
   if (err != QUVSC_SUCCESS) {
      Log("QUVSCLIB: SessionCreate(): Error creating session.\n");
      return err;
   }
   if (QuvSCClientSetup(*session) != 0) {
      Log("QUVSCLIB: SessionCreate(): Failed to initialize XMLRPC for session.\n");
      QuvSC_SessionFree(*session);
      *session = NULL;
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   return QUVSC_SUCCESS;
}

namespace {

/* A path in the current encoding, or NULL (logged) when it has none. */
Bool
QuvSCEncodePath(const char *path, const char *what, char **out)
{
   *out = NULL;
   if (path == NULL) {
      return TRUE;
   }
   *out = Unicode_Encode(path, STRING_ENCODING_DEFAULT);
   if (*out == NULL) {
      Log("QUVSCLIB: Error converting to DEFAULT encoding: %s\n", path);
      Log("QUVSCLIB: Error converting %s from utf8 to current enc: %s\n", what, path);
      return FALSE;
   }
   return TRUE;
}

/*
 * The global client state is counted by the library; each session that set it up tears it
 * down once.
 */
void
QuvSCTeardownGlobal(void)
{
   std::lock_guard<std::mutex> guard(quvscGlobalLock);
   quvscFn.client_teardown_global_const();
}

} // namespace

int
QuvSCClientSetup(QuvSCSession *session)
{
   xmlrpc_env env;
   quvscFn.env_init(&env);
   session->serverInfo = quvscFn.server_info_new(&env, session->url);
   if (env.fault_occurred) {
      Log("QUVSCLIB: Error in xmlrpc xmlrpc_server_info(): %s\n", env.fault_string);
      quvscFn.env_clean(&env);
      session->serverInfo = NULL;
      return QUVSC_ERR_SERVER_INTERNAL;
   }

   char *caFile = NULL, *sslCert = NULL, *sslKey = NULL;
   int rc = QUVSC_ERR_SERVER_INTERNAL;
   if (QuvSCEncodePath(session->caFile, "CA_INFO", &caFile) &&
       QuvSCEncodePath(session->sslCert, "SSL_CERT", &sslCert) &&
       QuvSCEncodePath(session->sslKey, "SSL_KEY", &sslKey)) {
      struct xmlrpc_curl_xportparms curlParms;
      memset(&curlParms, 0, sizeof curlParms);
      curlParms.ssl_cert = sslCert;
      curlParms.sslkey = sslKey;
      curlParms.sslkeypasswd = session->sslKeyPwd;
      curlParms.cainfo = caFile;
      curlParms.sslversion = XMLRPC_SSLVERSION_TLSv1;
      /*
       * The host name is verified against the certificate with a pinned CA file too: the
       * pin covers only the local file, so without this any certificate that CA ever
       * issued would be accepted for this server.
       */
      curlParms.no_ssl_verifyhost = FALSE;
      /*
       * Every call ends within this time, answered or not (a transport fault, 38): a
       * server that accepts and never answers must not hold the worker that called it,
       * nor the exit that joins that worker, for ever.
       */
      curlParms.timeout = QUVSC_CALL_TIMEOUT_MS;

      struct xmlrpc_clientparms clientParms;
      memset(&clientParms, 0, sizeof clientParms);
      clientParms.transport = "curl";
      clientParms.transportparmsP = &curlParms;
      /*
       * The sizes the library's macros compute through a null pointer (undefined, and
       * reported by the sanitizers), taken here with offsetof.
       */
      clientParms.transportparm_size =
         offsetof(struct xmlrpc_curl_xportparms, timeout) + sizeof curlParms.timeout;

      Bool globalUp = FALSE;
      {
         std::lock_guard<std::mutex> guard(quvscGlobalLock);
         quvscFn.client_setup_global_const(&env);
         globalUp = !env.fault_occurred;
      }
      if (!globalUp) {
         Log("QUVSCLIB: Error in xmlrpc_client_setup_global(): %s\n", env.fault_string);
      } else {
         quvscFn.client_create(&env, 0, "QuvScClient Lib", "1.0", &clientParms,
                               offsetof(struct xmlrpc_clientparms, transportparm_size) +
                                  sizeof clientParms.transportparm_size,
                               &session->client);
         if (env.fault_occurred) {
            Log("QUVSCLIB: Error in xmlrpc_client_create(): %s\n", env.fault_string);
            session->client = NULL;
            QuvSCTeardownGlobal();
         } else {
            session->clientReady = TRUE;
            rc = 0;
         }
      }
   }
   free(caFile);
   free(sslCert);
   free(sslKey);
   quvscFn.env_clean(&env);
   if (rc != 0) {
      quvscFn.server_info_free(session->serverInfo);
      session->serverInfo = NULL;
   }
   return rc;
}

void
QuvSC_SessionFree(QuvSCSession *session)
{
   if (session == NULL) {
      return;
   }
   free(session->sessionId);
   free(session->url);
   free(session->caFile);
   free(session->caFingerprint);
   free(session->sslCert);
   free(session->sslKey);
   QuvSCFreeSecret(session->sslKeyPwd);
   free(session->ldapInfo.baseDN);
   if (session->client != NULL) {
      quvscFn.client_destroy(session->client);
      QuvSCTeardownGlobal();
   }
   if (session->serverInfo != NULL) {
      quvscFn.server_info_free(session->serverInfo);
   }
   Util_Zero(session, sizeof *session);
   free(session);
}

QuvSCLdapInfo *
QuvSC_GetLdapInfo(QuvSCSession *session)
{
   return session != NULL ? &session->ldapInfo : NULL;
}

const char *
QuvSC_GetSessionId(const QuvSCSession *session)
{
   return session != NULL ? session->sessionId : NULL;
}

const char *
QuvSC_GetURL(const QuvSCSession *session)
{
   return session != NULL ? session->url : NULL;
}

int
QuvSC_GetServerProtocol(const QuvSCSession *session)
{
   return session != NULL ? session->serverProtocol : 0;
}

Bool
QuvSC_IsClientReady(const QuvSCSession *session)
{
   return session != NULL && session->clientReady;
}

QuvSCError
QuvSCCheckCertFingerprint(const char *caFile, const uint8 *fingerprint, int length)
{
   if (fingerprint == NULL) {
      return QUVSC_ERR_CERT_FILE;
   }
   const CryptoHash *sha1;
   CryptoError cerr = CryptoHash_FromString("SHA-1", &sha1);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("QUVSCLIB: CryptoHash_FromString failed: %s\n", Crypto_Err2String(cerr));
      return QUVSC_ERR_CERT_FILE;
   }
   size_t digestSize = CryptoHash_GetOutputSize(sha1);
   if (length < 0 || (size_t)length != digestSize) {
      Warning("QUVSCLIB: Digest sizes do not match\n");
      return QUVSC_ERR_CERT_FILE;
   }
   CryptoHashState *state = CryptoHash_Start(sha1);
   if (state == NULL) {
      Warning("QUVSCLIB: Failed to create SHA-1 Hash State\n");
      return QUVSC_ERR_CERT_FILE;
   }
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   FileIOResult fr = FileIO_Open(&fd, caFile, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (!FILEIO_IsSuccess(fr)) {
      Warning("QUVSCLIB: Error opening certificate file: %s (%s)\n", caFile,
              FileIO_ErrorEnglish(fr));
      CryptoHash_Finish(state, NULL, 0);
      return QUVSC_ERR_CERT_FILE;
   }
   uint8 buf[1024];
   for (;;) {
      size_t got = 0;
      fr = FileIO_Read(&fd, buf, sizeof buf, &got);
      CryptoHash_Update(state, buf, got);
      if (fr == FILEIO_READ_ERROR_EOF || (FILEIO_IsSuccess(fr) && got < sizeof buf)) {
         break;
      }
      if (!FILEIO_IsSuccess(fr)) {
         Warning("QUVSCLIB: Error reading certificate file: %s (%s)\n", caFile,
                 FileIO_ErrorEnglish(fr));
         CryptoHash_Finish(state, NULL, 0);
         FileIO_Close(&fd);
         return QUVSC_ERR_CERT_FILE;
      }
   }
   FileIO_Close(&fd);
   uint8 digest[64];
   cerr = CryptoHash_Finish(state, digest, digestSize);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Warning("QUVSCLIB: Error getting file digest: %s (%s)\n", caFile,
              Crypto_Err2String(cerr));
      return QUVSC_ERR_CERT_FILE;
   }
   return memcmp(digest, fingerprint, digestSize) == 0 ? QUVSC_SUCCESS : QUVSC_ERR_CERT_FILE;
}

void
QuvSCLogFingerprint(const char *label, const uint8 *fingerprint, int length)
{
   char *text = NULL;
   if (fingerprint != NULL && length > 0 && Base64_EasyEncode(fingerprint, length, &text)) {
      Warning("%s: %s\n", label, text);
      free(text);
   }
}

namespace {

/* curl's texts for a peer certificate that did not verify, or that names another host. */
Bool
QuvSCIsCertFault(const char *text)
{
   static const char *const marks[] = {
      "SSL certificate problem",
      "no alternative certificate subject name",
      "certificate subject name",
   };
   if (text == NULL) {
      return FALSE;
   }
   for (const char *m : marks) {
      if (strstr(text, m) != NULL) {
         return TRUE;
      }
   }
   return FALSE;
}

} // namespace

QuvSCError
QuvSCInvoke(xmlrpc_env *env, QuvSCSession *session, const char *method, xmlrpc_value *params,
            xmlrpc_value **result)
{
   *result = NULL;
   if (session->client == NULL) {
      return QUVSC_ERR_SERVER_INTERNAL;
   }
   char name[1024];
   snprintf(name, sizeof name, "QuvSC.%s", method);
   if (session->caFile != NULL) {
      QuvSCError pin = QuvSCCheckCertFingerprint(session->caFile, session->caFingerprint,
                                                 session->fingerprintLen);
      if (pin != QUVSC_SUCCESS) {
         return pin;
      }
   }
   quvscFn.client_call2(env, session->client, session->serverInfo, name, params, result);
   if (!env->fault_occurred) {
      int status;
      return QuvSCReadIntItem(env, *result, 0, &status) == 0 ? status
                                                              : QUVSC_ERR_SERVER_INTERNAL;
   }
   *result = NULL;
   switch (env->fault_code) {
   case XMLRPC_LIMIT_EXCEEDED_ERROR:
      Warning("QUVSCLIB: %s XML message reply was too large", name);
      return QUVSC_ERR_REPLY_TOO_LARGE;
   case XMLRPC_PARSE_ERROR:
      Warning("QUVSCLIB: %s XML message failed to parse in the server", name);
      return QUVSC_ERR_INVALID_PARAM;
   case XMLRPC_NETWORK_ERROR:
      if (QuvSCIsCertFault(env->fault_string)) {
         Warning("QUVSCLIB: %s failed SSL certificate verfication (%s).", name,
                 env->fault_string);
         return QUVSC_ERR_CERT_VERIFY;
      }
      /* fall through */
   default:
      Warning("QUVSCLIB: %s failed during invocation to server (%s).", name,
              env->fault_string);
      return QUVSC_ERR_CONNECT;
   }
}

char *
QuvSC_SessionExport(const QuvSCSession *session)
{
   if (session == NULL) {
      return NULL;
   }
   char *fp = NULL;
   if (session->caFingerprint != NULL &&
       !Base64_EasyEncode(session->caFingerprint, session->fingerprintLen, &fp)) {
      return NULL;
   }
   std::string num[6] = {
      std::to_string(session->fingerprintLen),
      std::to_string(session->ldapInfo.enabled),
      std::to_string(session->ldapInfo.secure),
      std::to_string(session->ldapInfo.pwdChangeCapable),
      "0",
      std::to_string(session->serverProtocol),
   };
   auto tok = [](const char *s) { return const_cast<char *>(s != NULL ? s : ""); };
   char *tokens[16] = {
      tok("Version 6"),
      tok(session->sessionId),
      tok(session->url),
      tok(session->caFile),
      tok(fp),
      num[0].data(),
      tok(session->sslCert),
      tok(session->sslKey),
      tok(session->sslKeyPwd),
      num[1].data(),
      num[2].data(),
      tok(session->ldapInfo.baseDN),
      num[3].data(),
      num[4].data(),
      num[4].data(),
      num[5].data(),
   };
   char *text = Util_CombineStrings(tokens, 16);
   free(fp);
   return text;
}

namespace {

int
QuvSCParseInt(const char *s)
{
   return s != NULL ? (int)strtol(s, NULL, 10) : 0;
}

QuvSCSession *
QuvSCSessionImportTokens(char **tok, int count, const char *tag, int expected, int protocol)
{
   if (strcmp(tok[0], tag) != 0) {
      Log("Invalid import string has '%s' version tag, expected '%s'\n", tok[0], tag);
      return NULL;
   }
   if (count != expected) {
      Log("Invalid import string has %d tokens, expected %d tokens\n", count, expected);
      return NULL;
   }
   uint8 *fp = NULL;
   size_t fpLen = 0;
   int fingerprintLen;
   if (*tok[4] != '\0') {
      if (!Base64_EasyDecode(tok[4], &fp, &fpLen) || fpLen > INT32_MAX) {
         Log("Error decoding cert fingerpring during import\n");
         free(fp);
         return NULL;
      }
      fingerprintLen = (int)fpLen;
   } else {
      fingerprintLen = QuvSCParseInt(tok[5]);
   }
   QuvSCSession *s = NULL;
   QuvSCError err = SessionCreateInt(QuvSCNonEmpty(tok[3]), fp, fingerprintLen,
                                     QuvSCNonEmpty(tok[6]), QuvSCNonEmpty(tok[7]),
                                     QuvSCNonEmpty(tok[8]), QuvSCNonEmpty(tok[2]), &s);
   free(fp);
   if (err != QUVSC_SUCCESS) {
      return NULL;
   }
   s->sessionId = QuvSCDup(QuvSCNonEmpty(tok[1]));
   s->ldapInfo.enabled = QuvSCParseInt(tok[9]);
   s->ldapInfo.secure = QuvSCParseInt(tok[10]);
   s->ldapInfo.baseDN = QuvSCDup(QuvSCNonEmpty(tok[11]));
   s->ldapInfo.pwdChangeCapable = QuvSCParseInt(tok[12]);
   s->serverProtocol = protocol >= 0 ? protocol : QuvSCParseInt(tok[15]);
   return s;
}

} // namespace

QuvSCSession *
QuvSC_SessionImport(const char *text)
{
   if (text == NULL || *text == '\0') {
      return NULL;
   }
   int count = 0;
   char **tok = Util_SeparateStrings(const_cast<char *>(text), &count);
   QuvSCSession *s = NULL;
   const char *tag = count > 0 ? tok[0] : "";
   if (strcmp(tag, "Version 6") == 0) {
      s = QuvSCSessionImportTokens(tok, count, "Version 6", 16, -1);
   } else if (strcmp(tag, "Version 5") == 0) {
      s = QuvSCSessionImportTokens(tok, count, "Version 5", 15, QUVSC_PROTOCOL_VERSION);
   } else {
      Log("Invalid import string has '%s' version tag\n", tag);
   }
   for (int i = 0; i < count; i++) {
      /* Token 8 is the client key password. */
      if (i == 8) {
         QuvSCFreeSecret(tok[i]);
      } else {
         free(tok[i]);
      }
   }
   free(tok);
   return s;
}

QuvSCSession *
QuvSC_SessionClone(const QuvSCSession *session)
{
   char *text = QuvSC_SessionExport(session);
   if (text == NULL) {
      return NULL;
   }
   QuvSCSession *copy = QuvSC_SessionImport(text);
   QuvSCFreeSecret(text);
   return copy;
}

/* Credentials. */

QuvSCCreds *
QuvSC_NewDirectoryCreds(const char *user, const char *pwd, const char *domain)
{
   if (user == NULL || pwd == NULL) {
      return NULL;
   }
   QuvSCCreds *c = (QuvSCCreds *)Util_SafeCalloc(1, sizeof *c);
   c->type = QUVSC_CREDS_LDAP;
   c->u.ldap.name = Util_SafeStrdup(user);
   c->u.ldap.pwd = Util_SafeStrdup(pwd);
   c->u.ldap.domain = QuvSCDup(domain);
   return c;
}

QuvSCCreds *
QuvSC_NewPasswordCreds(const char *pwd)
{
   if (pwd == NULL) {
      return NULL;
   }
   QuvSCCreds *c = (QuvSCCreds *)Util_SafeCalloc(1, sizeof *c);
   c->type = QUVSC_CREDS_PASSWORD;
   c->u.pwd.pwd = Util_SafeStrdup(pwd);
   return c;
}

QuvSCCreds *
QuvSC_NewTokenCreds(const char *token)
{
   if (token == NULL) {
      return NULL;
   }
   QuvSCCreds *c = (QuvSCCreds *)Util_SafeCalloc(1, sizeof *c);
   c->type = QUVSC_CREDS_TOKEN;
   c->u.token.token = Util_SafeStrdup(token);
   return c;
}

void
QuvSC_FreeCreds(QuvSCCreds *creds)
{
   if (creds == NULL) {
      return;
   }
   switch (creds->type) {
   case QUVSC_CREDS_LDAP:
      free(creds->u.ldap.name);
      QuvSCFreeSecret(creds->u.ldap.pwd);
      free(creds->u.ldap.domain);
      break;
   case QUVSC_CREDS_PASSWORD:
      QuvSCFreeSecret(creds->u.pwd.pwd);
      break;
   case QUVSC_CREDS_TOKEN:
      QuvSCFreeSecret(creds->u.token.token);
      break;
   default:
      printf("Invalid credential type: %d\n", creds->type);
      break;
   }
   Util_Zero(creds, sizeof *creds);
   free(creds);
}

QuvSCError
QuvSCValidateCreds(const QuvSCCreds *creds)
{
   if (creds == NULL) {
      return QUVSC_SUCCESS;
   }
   switch (creds->type) {
   case QUVSC_CREDS_LDAP:
      return creds->u.ldap.name != NULL && creds->u.ldap.pwd != NULL ? QUVSC_SUCCESS
                                                                       : QUVSC_ERR_INVALID_PARAM;
   case QUVSC_CREDS_PASSWORD:
      return creds->u.pwd.pwd != NULL ? QUVSC_SUCCESS : QUVSC_ERR_INVALID_PARAM;
   case QUVSC_CREDS_TOKEN:
      return creds->u.token.token != NULL ? QUVSC_SUCCESS : QUVSC_ERR_INVALID_PARAM;
   default:
      printf("Invalid credential type: %d\n", creds->type);
      return QUVSC_ERR_INVALID_PARAM;
   }
}
