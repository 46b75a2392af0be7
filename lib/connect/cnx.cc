/*
 * Connection records, parameters and the top-level connect operations: which route
 * reaches the daemon, when the line protocol runs, the ticket redirection, and the
 * wrapping of the finished connection in a fresh SSL session.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "cnxInt.h"
#include "log.h"
#include "str.h"
#include "timedIO.h"
#include "vm_assert.h"

namespace {

// NULL passes through as NULL, so optional strings need no test at the call sites. A failed
// allocation goes to Panic rather than coming back as NULL, which is why callers store the result
// unchecked.
char *
Copy(const char *text)
{
   if (text == NULL) {
      return NULL;
   }
   char *c = strdup(text);
   if (c == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   return c;
}

// The old string is freed before the new one is copied, so text must not point into *slot. A NULL
// text just clears the slot.
void
Replace(char **slot, const char *text)
{
   free(*slot);
   *slot = Copy(text);
}

// With a user name this switches the record to password login. Without one, a non-negative
// authWithoutUser becomes the authType and -1 leaves it as it was; both cases keep any stored name
// and password. The old strings are wiped before the new ones are copied, so the arguments must
// not be the record's own strings.
void
SetCredentials(CnxAuthParams *params, const char *userName, const char *password,
               int authWithoutUser)
{
   if (userName != NULL) {
      CnxWipeFree(params->userName);   /* after a ticket, the ticket itself */
      CnxWipeFree(params->password);
      params->authType = CNX_AUTH_PASSWORD;
      params->userName = Copy(userName);
      // A missing password is stored as an empty string, so under CNX_AUTH_PASSWORD set here both
      // strings are non-NULL.
      params->password = Copy(password != NULL ? password : "");
      params->scramblePassword = TRUE;
   } else if (authWithoutUser >= 0) {
      params->authType = authWithoutUser;
   }
}

} // namespace

// The volatile pointer makes each store an access the compiler has to keep. A plain memset just
// before free() could be dropped as a dead store, leaving the secret in the heap.
extern "C" void
CnxWipe(void *data, size_t length)
{
   volatile char *v = static_cast<volatile char *>(data);
   for (size_t i = 0; i < length; i++) {
      v[i] = 0;
   }
}

// Wipes up to the terminator, so text must be a NUL-terminated heap string. Bytes that lie after
// an earlier terminator in the same block are not cleared.
extern "C" void
CnxWipeFree(char *text)
{
   if (text != NULL) {
      CnxWipe(text, strlen(text));
      free(text);
   }
}

extern "C" Bool
Cnx_Init(void)
{
   return TRUE;
}

// There is no library-wide state to set up or tear down here; both this and Cnx_Init just report
// success.
extern "C" Bool
Cnx_Exit(void)
{
   return TRUE;
}

/* Parameters. */

extern "C" CnxAuthParams *
CnxUtil_AllocAuthParams(void)
{
   return static_cast<CnxAuthParams *>(calloc(1, sizeof(CnxAuthParams)));
}

// A host name selects TCP and its absence selects the local daemon, where port and sslVerify are
// ignored. In the same way configPath selects a VM and its absence the host service. With all
// arguments NULL or 0 the record is therefore local, with authType CNX_AUTH_NONE and service
// "server-vmdb". Returns NULL only if the record itself cannot be allocated.
extern "C" CnxAuthParams *
CnxUtil_NewAuthParamsWithVerify(const char *hostName, int port, SSLVerifyParam *sslVerify,
                                const char *userName, const char *password,
                                const char *configPath, const char *serviceName)
{
   CnxAuthParams *p = CnxUtil_AllocAuthParams();
   if (p == NULL) {
      return NULL;
   }
   if (hostName != NULL) {
      CnxUtil_SetTCP(p, hostName, port == 0 ? CNX_DEFAULT_PORT : port, userName, password);
      // Must follow CnxUtil_SetTCP, which resets sslVerify to NULL. The pointer is borrowed, not
      // copied.
      p->sslVerify = sslVerify;
   } else {
      CnxUtil_SetLocal(p, NULL, userName, password, 1);
   }
   if (serviceName == NULL) {
      serviceName = configPath != NULL ? "kyrn-vmdb" : "server-vmdb";
   }
   if (configPath != NULL) {
      // The VM record asks for the VM to be started (startVM TRUE) and not for debugging (debugVM
      // FALSE).
      CnxUtil_SetVM(p, configPath, serviceName, TRUE, FALSE);
   } else {
      CnxUtil_SetServer(p, serviceName);
   }
   return p;
}

extern "C" CnxAuthParams *
CnxUtil_NewAuthParams(const char *hostName, int port, const char *userName,
                      const char *password, const char *configPath, const char *serviceName)
{
   return CnxUtil_NewAuthParamsWithVerify(hostName, port, NULL, userName, password,
                                          configPath, serviceName);
}

// The direct transport is paired with the SERVERD type because Cnx_Connect refuses it for any
// other connectee type.
extern "C" CnxAuthParams *
CnxUtil_NewDirectServerParams(const char *serviceName)
{
   CnxAuthParams *p = CnxUtil_AllocAuthParams();
   if (p == NULL) {
      return NULL;
   }
   CnxUtil_SetDirect(p);
   CnxUtil_SetServer(p, serviceName);
   return p;
}

// Port 0 becomes CNX_DEFAULT_PORT, 902. Over TCP the empty user name and password first set
// CNX_AUTH_PASSWORD, and locally the missing name sets CNX_AUTH_NONE. CnxUtil_SetProxyService has
// to come last, since it replaces either with CNX_AUTH_NOLOGIN.
extern "C" CnxAuthParams *
CnxUtil_NewProxyParams(const char *hostName, int port, SSLVerifyParam *sslVerify,
                       const char *serviceName)
{
   CnxAuthParams *p = CnxUtil_AllocAuthParams();
   if (p == NULL) {
      return NULL;
   }
   if (hostName != NULL) {
      CnxUtil_SetTCP(p, hostName, port == 0 ? CNX_DEFAULT_PORT : port, "", "");
      p->sslVerify = sslVerify;
   } else {
      CnxUtil_SetLocal(p, NULL, NULL, NULL, 1);
   }
   CnxUtil_SetProxyService(p, serviceName, NULL);
   return p;
}

// Frees only the strings that belong to the current transport, then clears the fields of all
// transports. It must run while params->transport still names the old transport. The transport
// value itself is left alone, so the caller sets a new one or frees the record.
extern "C" void
CnxUtilFreeTransport(CnxAuthParams *params)
{
   switch (params->transport) {
   // Zero is a record straight from calloc, and a direct connection has no strings of its own, so
   // there is nothing to free in either case.
   case 0:
   case CNX_TRANSPORT_DIRECT:
      break;
   case CNX_TRANSPORT_TCP:
      free(params->hostName);
      free(params->proxyHost);
      free(params->proxyBypass);
      break;
   case CNX_TRANSPORT_LOCAL:
      free(params->socketName);
      break;
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   params->hostName = NULL;
   params->proxyHost = NULL;
   params->proxyBypass = NULL;
   params->socketName = NULL;
   params->socketFamily = 0;
   params->port = 0;
   // Only the pointer is dropped: the verification record belongs to the caller. Code that
   // rebuilds the transport and still needs it has to save it first, as CnxConnectRivur does.
   params->sslVerify = NULL;
   params->listenOption = 0;
   params->useProxy = FALSE;
   params->proxyPort = 0;
}

namespace {

void
FreeCredentials(CnxAuthParams *params)
{
   /*
    * A user name or password can also be held under another authType (a proxy record
    * over TCP has both, empty, with authType 3): release whatever is there.
    */
   if (params->authType > 3) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   // CnxWipeFree accepts NULL, so a record without a login needs no special case. Clearing the
   // pointers afterwards lets SetCredentials run on the same record without freeing them twice.
   CnxWipeFree(params->userName);
   CnxWipeFree(params->password);
   params->userName = NULL;
   params->password = NULL;
}

} // namespace

// Accepts NULL. The borrowed sslVerify and cancel records are not freed here; they stay with the
// caller.
extern "C" void
CnxUtil_FreeAuthParams(CnxAuthParams *params)
{
   if (params == NULL) {
      return;
   }
   // Checked before anything is released. Connectee type 0 is let through because a record that
   // was allocated but never filled has it; 3 is rejected because no CONNECTEE_TYPE_ constant uses
   // that value.
   if (params->transport > 3 || params->connecteeType > 8 || params->connecteeType == 3) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
   FreeCredentials(params);
   free(params->sessionId);
   CnxUtilFreeTransport(params);
   for (int i = 0; i < params->argCount; i++) {
      free(params->args[i]);
   }
   free(params->args);
   free(params->configPath);
   free(params->localName);
   free(params->serviceName);
   CnxWipe(params, sizeof *params);
   free(params);
}

// Clears sslVerify, so a caller sets the verification record after this call. A NULL userName
// keeps the present credentials and authType, because -1 is handed to SetCredentials.
extern "C" void
CnxUtil_SetTCP(CnxAuthParams *params, const char *hostName, int port, const char *userName,
               const char *password)
{
   params->transport = CNX_TRANSPORT_TCP;
   Replace(&params->hostName, hostName);
   params->port = port;
   params->sslVerify = NULL;
   SetCredentials(params, userName, password, -1);
}

// Without a user name the authType becomes CNX_AUTH_NONE, unlike CnxUtil_SetTCP, which leaves it
// unchanged. socketFamily records whether a socket name was given: 1 with a name, -1 with NULL.
extern "C" void
CnxUtil_SetLocal(CnxAuthParams *params, const char *socketName, const char *userName,
                 const char *password, int listenOption)
{
   params->transport = CNX_TRANSPORT_LOCAL;
   Replace(&params->socketName, socketName);
   params->socketFamily = socketName != NULL ? 1 : -1;
   params->listenOption = listenOption;
   SetCredentials(params, userName, password, CNX_AUTH_NONE);
}

extern "C" void
CnxUtil_SetDirect(CnxAuthParams *params)
{
   params->transport = CNX_TRANSPORT_DIRECT;
   params->authType = CNX_AUTH_UNSET;
}

// Has an effect only after CnxUtil_SetTCP; on another transport the call is silently ignored.
// CnxUtilFreeTransport frees the proxy strings only for TCP, so storing them elsewhere would leak
// them.
extern "C" void
CnxUtil_SetProxy(CnxAuthParams *params, const char *proxyHost, int proxyPort,
                 const char *bypassList)
{
   if (params->transport != CNX_TRANSPORT_TCP) {
      return;
   }
   params->useProxy = TRUE;
   Replace(&params->proxyHost, proxyHost);
   Replace(&params->proxyBypass, bypassList);
   params->proxyPort = proxyPort;
}

extern "C" void
CnxUtil_SetServer(CnxAuthParams *params, const char *serviceName)
{
   params->connecteeType = CONNECTEE_TYPE_SERVERD;
   Replace(&params->serviceName, serviceName);
}

extern "C" void
CnxUtil_SetVM(CnxAuthParams *params, const char *configPath, const char *serviceName,
              Bool startVM, Bool debugVM)
{
   params->connecteeType = CONNECTEE_TYPE_VM;
   Replace(&params->configPath, configPath);
   Replace(&params->serviceName, serviceName);
   params->startVM = startVM;
   params->debugVM = debugVM;
}

// Replaces the whole list; argv ends with a NULL entry. A NULL or empty argv leaves the record
// without arguments and returns FALSE. For {"a", "b", NULL}, n becomes 2 and two escaped strings
// are stored, without a closing NULL, so readers must go by argCount.
extern "C" Bool
CnxUtil_SetArgs(CnxAuthParams *params, const char *const *argv)
{
   for (int i = 0; i < params->argCount; i++) {
      free(params->args[i]);
   }
   free(params->args);
   // Pointer and count are reset together before the early return below, so that
   // CnxUtil_FreeAuthParams does not free the old entries again.
   params->args = NULL;
   params->argCount = 0;
   int n = 0;
   while (argv != NULL && argv[n] != NULL) {
      n++;
   }
   if (n == 0) {
      return FALSE;
   }
   params->args = static_cast<char **>(calloc(n, sizeof(char *)));
   if (params->args == NULL) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   for (int i = 0; i < n; i++) {
      params->args[i] = CnxEscapeArg(argv[i]);
      if (params->args[i] == NULL) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
   }
   // Set only once the entries are all filled in, because argCount is the bound used when they are
   // freed.
   params->argCount = n;
   return TRUE;
}

extern "C" void
CnxUtil_SetKelpa(CnxAuthParams *params, const char *serviceName)
{
   params->connecteeType = CONNECTEE_TYPE_KELPA;
   Replace(&params->serviceName, serviceName);
}

extern "C" void
CnxUtil_SetProxyService(CnxAuthParams *params, const char *serviceName,
                        const char *sessionId)
{
   params->connecteeType = CONNECTEE_TYPE_PROXY;
   Replace(&params->serviceName, serviceName);
   // A NULL sessionId keeps the one already stored instead of clearing it, unlike serviceName,
   // which is replaced even by NULL.
   if (sessionId != NULL) {
      Replace(&params->sessionId, sessionId);
   }
   // Overrides whatever authType the transport setter chose, so a transport setter called after
   // this one can undo it.
   params->authType = CNX_AUTH_NOLOGIN;
}

extern "C" void
CnxUtil_SetDaemonOnly(CnxAuthParams *params)
{
   params->connecteeType = CONNECTEE_TYPE_DAEMON;
}

extern "C" void
CnxUtil_SetLocalRaw(CnxAuthParams *params, const char *localName)
{
   // The old transport's strings have to go before the transport field changes, since
   // CnxUtilFreeTransport picks what to free by that field. A record that is already local keeps
   // its socketName.
   if (params->transport != CNX_TRANSPORT_LOCAL) {
      CnxUtilFreeTransport(params);
   }
   params->transport = CNX_TRANSPORT_LOCAL;
   params->connecteeType = CONNECTEE_TYPE_LOCAL_RAW;
   Replace(&params->localName, localName);
   params->authType = CNX_AUTH_NOLOGIN;
}

/* Connections. */

extern "C" CnxConnection *
Cnx_NewConnection(void)
{
   CnxConnection *cnx = static_cast<CnxConnection *>(calloc(1, sizeof(CnxConnection)));
   if (cnx != NULL) {
      // calloc leaves 0 in both fields, which is a valid descriptor; -1 marks them as empty so
      // that Cnx_FreeConnection does not close descriptor 0.
      cnx->fd = -1;
      cnx->sock = -1;
   }
   return cnx;
}

namespace {

// The ticket serves as a login, so its text is wiped while the host name is merely freed. Can be
// called when there is no ticket; hasTicket is cleared either way.
void
FreeTicket(CnxConnection *cnx)
{
   if (cnx->ticket != NULL) {
      CnxWipeFree(cnx->ticket->ticket);
      free(cnx->ticket->host);
      free(cnx->ticket);
      cnx->ticket = NULL;
   }
   cnx->hasTicket = FALSE;
}

} // namespace

// Closes whatever the connection still holds. A descriptor taken with Cnx_GetFd or Cnx_GetSocket
// has been replaced by -1 and is left open for its new owner. The SSL wrapper goes before the
// socket it wraps.
extern "C" void
Cnx_FreeConnection(CnxConnection *cnx)
{
   if (cnx == NULL) {
      return;
   }
   if (cnx->sslSocket != NULL) {
      SSL_CloseSocket(cnx->sslSocket);
   }
   free(cnx->errorMessage);
   free(cnx->peerUser);
   free(cnx->peerAddress);
   free(cnx->peerArgs);
   free(cnx->hostName);
   FreeTicket(cnx);
   if (cnx->sock != -1) {
      close(cnx->sock);
   }
   if (cnx->fd != -1) {
      close(cnx->fd);
   }
   free(cnx);
}

// Builds the text in a local buffer of CNX_LINE_SIZE bytes before freeing the old message, so the
// arguments may refer to the current errorMessage. A NULL format or an empty result stores no
// message, but the code is set all the same.
extern "C" void
CnxSetError(CnxConnection *cnx, int code, const char *format, ...)
{
   if (cnx == NULL) {
      return;
   }
   char buf[CNX_LINE_SIZE];
   buf[0] = '\0';
   if (format != NULL) {
      va_list ap;
      va_start(ap, format);
      Str_Vsnprintf(buf, sizeof buf, format, ap);
      va_end(ap);
   }
   free(cnx->errorMessage);
   cnx->errorMessage = buf[0] != '\0' ? Copy(buf) : NULL;
   cnx->errorCode = code;
}

// Ends the SSL wrapper and, unless keepSocket is set, turns the conversation socket into the
// result. With fd 7 and sock 9, descriptor 7 is closed, fd becomes 9 and sock -1, so one
// descriptor is never held in both fields.
extern "C" void
CnxFinishConnection(CnxConnection *cnx, Bool keepSocket)
{
   if (cnx->sslSocket != NULL) {
      SSL_CloseSocket(cnx->sslSocket);
      cnx->sslSocket = NULL;
   }
   if (!keepSocket) {
      // If both fields hold the same number, closing fd would also close the socket that is about
      // to become the result.
      if (cnx->fd != -1 && cnx->fd != cnx->sock) {
         close(cnx->fd);
      }
      cnx->fd = cnx->sock;
      cnx->sock = -1;
   }
}

// Closes the daemon conversation but leaves cnx->fd alone. A NULL message keeps the error already
// recorded, and code is then ignored.
extern "C" void
CnxRivurDisconnect(CnxConnection *cnx, int code, const char *message)
{
   CnxFinishConnection(cnx, TRUE);
   if (cnx->sock != -1) {
      close(cnx->sock);
      cnx->sock = -1;
   }
   if (message != NULL) {
      // The message is passed as an argument, not as the format, so a percent sign in it is copied
      // literally.
      CnxSetError(cnx, code, "%s", message);
   }
}

// The lock guards the two flags and the list together. Cancelling and entering a socket therefore
// cannot slip past each other: either Cnx_Cancel finds the socket in watched, or Cnx_CancelWatch
// finds cancelled set.
struct CnxCancel {
   std::mutex lock;
   bool cancelled = false;
   bool released = false;      // the sockets belong to a connection in use now
   std::vector<int> watched;   // duplicates of the sockets, closed with the record
};

namespace {

// Lets CnxWatchSocket find the record of the running connect without having the parameters passed
// to it. Being per thread, it keeps simultaneous connects on different threads apart.
thread_local CnxCancel *tCancel = NULL;

/* The connect's record for as long as the connect runs on this thread. */
class CurrentCancel {
public:
   // The previous value is saved and put back by the destructor, so a connect nested in another on
   // the same thread restores the outer record on every return path.
   explicit CurrentCancel(CnxCancel *c) : saved_(tCancel) { tCancel = c; }
   ~CurrentCancel() { tCancel = saved_; }

private:
   CnxCancel *saved_;
};

} // namespace

extern "C" CnxCancel *
Cnx_NewCancel(void)
{
   return new (std::nothrow) CnxCancel;
}

// Sets the flag before shutting the sockets down, all under the lock, so sockets entered later are
// refused. Repeating the call only repeats shutdown(). After Cnx_CancelRelease it returns without
// even setting the flag.
extern "C" void
Cnx_Cancel(CnxCancel *cancel)
{
   if (cancel == NULL) {
      return;
   }
   std::lock_guard<std::mutex> g(cancel->lock);
   if (cancel->released) {
      return;
   }
   cancel->cancelled = true;
   for (int fd : cancel->watched) {
      // shutdown() acts on the socket itself and not on one descriptor, so calling it on the
      // duplicate also wakes a thread blocked on the original. close() on the duplicate would not
      // do that.
      shutdown(fd, SHUT_RDWR);
   }
}

extern "C" Bool
Cnx_IsCancelled(CnxCancel *cancel)
{
   if (cancel == NULL) {
      return FALSE;
   }
   std::lock_guard<std::mutex> g(cancel->lock);
   return cancel->cancelled;
}

// A TRUE result lets the connect go on; it is also given when there is no record, for a negative
// fd and after a release. The caller keeps ownership of fd, because the record stores only a
// duplicate.
extern "C" Bool
Cnx_CancelWatch(CnxCancel *cancel, int fd)
{
   if (cancel == NULL || fd < 0) {
      return TRUE;
   }
   std::lock_guard<std::mutex> g(cancel->lock);
   if (cancel->released) {
      return TRUE;
   }
   if (cancel->cancelled) {
      shutdown(fd, SHUT_RDWR);
      return FALSE;
   }
   // The close-on-exec flag is set in the same step as the duplication, so a child started by
   // another thread cannot inherit the copy and hold the socket open.
   int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
   if (dup >= 0) {
      cancel->watched.push_back(dup);
   }
   return TRUE;
}

// The duplicates must be closed here, otherwise the peer would see no end of the connection when
// the caller closes its own descriptor. A cancel that came before the release still shows in
// Cnx_IsCancelled.
extern "C" void
Cnx_CancelRelease(CnxCancel *cancel)
{
   if (cancel == NULL) {
      return;
   }
   std::lock_guard<std::mutex> g(cancel->lock);
   cancel->released = true;
   for (int fd : cancel->watched) {
      close(fd);
   }
   cancel->watched.clear();
}

// Takes no lock, so no other thread may still be using the record, and the connect that borrowed
// it must have returned.
extern "C" void
Cnx_FreeCancel(CnxCancel *cancel)
{
   if (cancel == NULL) {
      return;
   }
   for (int fd : cancel->watched) {
      close(fd);
   }
   delete cancel;
}

extern "C" Bool
CnxWatchSocket(int fd)
{
   return Cnx_CancelWatch(tCancel, fd);
}

extern "C" Bool
Cnx_Connect(CnxAuthParams *params, CnxConnection *cnx)
{
   // Installed before any route is tried, so that sockets passed to CnxWatchSocket on this thread
   // are entered in the record; with params->cancel NULL the watch does nothing.
   CurrentCancel current(params->cancel);
   Bool ok;
   if (params->transport == CNX_TRANSPORT_DIRECT) {
      if (params->connecteeType != CONNECTEE_TYPE_SERVERD) {
         Log("%s: Returning false because (params->connecteeType != "
             "CONNECTEE_TYPE_SERVERD)\n", __FUNCTION__);
         ok = FALSE;
      } else {
         ok = CnxServerdConnectDirect(params, cnx);
         if (!ok) {
            Log("%s: Returning false because CnxServerdConnectDirect failed\n",
                __FUNCTION__);
         }
      }
   } else {
      // Reset for each top-level connect, because CnxConnectRivur calls itself after a ticket and
      // relies on this count to stop at one redirection.
      cnx->ticketsFollowed = 0;
      ok = CnxConnectRivur(params, cnx);
      if (ok && params->transport == CNX_TRANSPORT_TCP) {
         // Copied so that the name outlives the parameters, which may be freed as soon as the
         // connect returns.
         Replace(&cnx->hostName, params->hostName);
      } else if (!ok) {
         Log("%s: Returning false because CnxConnectRivur failed\n", __FUNCTION__);
      }
   }
   if (!ok && cnx->errorMessage != NULL) {
      Log("%s: Error message: %s\n", __FUNCTION__, cnx->errorMessage);
   }
   return ok;
}

// Runs the steps in a fixed order: check the parameters, reach the daemon, log in, then ask for
// the peer. The checks come first so that unsuitable parameters are refused before a socket is
// made. On success the conversation socket has become cnx->fd.
extern "C" Bool
CnxConnectRivur(CnxAuthParams *params, CnxConnection *cnx)
{
   if (!CnxCheckLineSafe(params, cnx) || !CnxCheckVMLineFits(params, cnx)) {
      return FALSE;
   }
   if (!CnxRivurConnect(params, cnx)) {
      Log("%s: Returning false because CnxRivurConnect failed\n", __FUNCTION__);
      return FALSE;
   }
   // For these types the connection itself is the result, so neither the login nor the connect
   // request is sent.
   if (params->connecteeType == CONNECTEE_TYPE_DAEMON ||
       params->connecteeType == CONNECTEE_TYPE_CONFIG ||
       params->connecteeType == CONNECTEE_TYPE_LOCAL_RAW) {
      CnxFinishConnection(cnx, FALSE);
      return TRUE;
   }
   if (!CnxRivurProtoAuthenticate(params, cnx)) {
      Log("%s: Returning false because CnxRivurProtoAuthenticate failed\n", __FUNCTION__);
      return FALSE;
   }
   if (!CnxRivurProtoConnect(params, cnx)) {
      Log("%s: Returning false because CnxRivurProtoConnect failed\n", __FUNCTION__);
      return FALSE;
   }
   if (!cnx->hasTicket) {
      CnxFinishConnection(cnx, FALSE);
      return TRUE;
   }

   /*
    * A ticket names another daemon and a login: it is followed once, and only from a
    * TCP connection. A second ticket, or one from a local daemon, would let the
    * answering daemon send this client (and the ticket as its password) anywhere.
    */
   if (params->transport != CNX_TRANSPORT_TCP || cnx->ticketsFollowed > 0) {
      // The ticket is wiped first, since the refused redirection has no further use for it.
      FreeTicket(cnx);
      CnxRivurDisconnect(cnx, CNXERR_PROTOCOL,
                         params->transport != CNX_TRANSPORT_TCP
                            ? "Ticket redirection refused on a local connection"
                            : "Ticket redirection refused: a ticket was already followed");
      return FALSE;
   }
   Log("Connection has ticket.  Reconnecting\n");
   // The old conversation has to be closed before the next round makes its own socket. Code 0 and
   // no message leave the error fields untouched.
   CnxRivurDisconnect(cnx, 0, NULL);
   // The host already in the parameters wins and the ticket's host is used only if there is none,
   // while the port comes from the ticket. With host "a" and a ticket for "b" port 903, the next
   // round goes to "a" on 903. The copy is needed because CnxUtilFreeTransport frees
   // params->hostName.
   char *host = Copy(params->hostName != NULL ? params->hostName : cnx->ticket->host);
   SSLVerifyParam *verify = params->sslVerify;
   FreeCredentials(params);
   CnxUtilFreeTransport(params);
   // The ticket stands in as both user name and password. It is copied into the parameters here,
   // so FreeTicket may only run afterwards.
   CnxUtil_SetTCP(params, host, cnx->ticket->port, cnx->ticket->ticket, cnx->ticket->ticket);
   params->sslVerify = verify;
   free(host);
   FreeTicket(cnx);
   // Counted before the recursive call, so a ticket in the second round takes the refusal above
   // and the recursion ends there.
   cnx->ticketsFollowed++;
   return CnxConnectRivur(params, cnx);
}

// Makes a full connect just to learn the flag from the connection. *soap is written only on
// success and may be left out with NULL.
extern "C" Bool
Cnx_ProbeServerProtocol(CnxAuthParams *params, CnxConnection *cnx, Bool *soap)
{
   if (!Cnx_Connect(params, cnx)) {
      return FALSE;
   }
   if (soap != NULL) {
      *soap = cnx->soapServer;
   }
   CnxRivurDisconnect(cnx, 0, NULL);
   return TRUE;
}

// Starts through the local daemon only. With wait FALSE the request has been made but its
// completion is still due, and the caller finishes it with Cnx_Continue.
extern "C" Bool
Cnx_StartVM(CnxAuthParams *params, Bool wait, CnxConnection *cnx)
{
   if (params->transport == CNX_TRANSPORT_TCP) {
      CnxSetError(cnx, CNXERR_ACCESS, "Starting a VM on remote machine is not supported");
      return FALSE;
   }
   if (!CnxCheckLineSafe(params, cnx) || !CnxRivurConnect(params, cnx) ||
       !CnxRivurProtoAuthenticate(params, cnx) || !CnxRivurProtoStart(params, wait, cnx)) {
      return FALSE;
   }
   if (!wait) {
      cnx->pending = CnxRivurProtoStartComplete;
   }
   return TRUE;
}

// Runs the step stored in cnx->pending, whatever it is. Returns FALSE when nothing is pending, so
// it can be called on a connection without checking first.
extern "C" Bool
Cnx_Continue(CnxConnection *cnx, CnxConnection *other)
{
   if (cnx == NULL || cnx->pending == NULL) {
      return FALSE;
   }
   return cnx->pending(cnx, other);
}

// NULL and 0 arguments give a local record, and only the socket connection is tried, with no
// login. Both free functions accept NULL, so one cleanup serves the case where an allocation
// failed too.
extern "C" Bool
Cnx_CanConnectLocally(void)
{
   CnxAuthParams *params = CnxUtil_NewAuthParams(NULL, 0, NULL, NULL, NULL, NULL);
   CnxConnection *cnx = Cnx_NewConnection();
   Bool ok = FALSE;
   if (params == NULL || cnx == NULL) {
      Log("%s: Returning false because CnxUtil_NewAuthParams or Cnx_NewConnection "
          "failed\n", __FUNCTION__);
   } else if (CnxRivurConnectUnix(params, cnx)) {
      CnxRivurDisconnect(cnx, 0, NULL);
      ok = TRUE;
   } else {
      Log("%s: Returning false because CnxRivurConnectUnix failed\n", __FUNCTION__);
   }
   CnxUtil_FreeAuthParams(params);
   Cnx_FreeConnection(cnx);
   return ok;
}

extern "C" Bool
Cnx_SocketReadable(CnxConnection *cnx)
{
   /* poll() rather than select(): the socket may be numbered above FD_SETSIZE. */
   return cnx != NULL && cnx->sock >= 0 && TimedIO_WaitReadable(cnx->sock, 0);
}

/* Accessors. */

extern "C" int
Cnx_GetFd(CnxConnection *cnx, Bool take)
{
   int fd = cnx->fd;
   if (take) {
      cnx->fd = -1;
   }
   return fd;
}

extern "C" int
Cnx_GetSocket(CnxConnection *cnx, Bool take)
{
   int fd = cnx->sock;
   if (take) {
      cnx->sock = -1;
   }
   return fd;
}

extern "C" Bool
Cnx_GetSSL(CnxConnection *cnx)
{
   return cnx->useSSL;
}

extern "C" void
Cnx_SetSSL(CnxConnection *cnx, Bool flag)
{
   cnx->useSSL = flag;
}

extern "C" Bool
Cnx_IsProxied(CnxConnection *cnx)
{
   return cnx->proxied;
}

extern "C" int
Cnx_GetDisplayProtocols(CnxConnection *cnx)
{
   return cnx->displayProtocols;
}

extern "C" const char *
Cnx_GetPeerUser(CnxConnection *cnx)
{
   return cnx->peerUser;
}

extern "C" const char *
Cnx_GetPeerAddress(CnxConnection *cnx)
{
   return cnx->peerAddress;
}

extern "C" const char *
Cnx_GetPeerArgs(CnxConnection *cnx)
{
   return cnx->peerArgs;
}

extern "C" const char *
Cnx_GetHostName(CnxConnection *cnx)
{
   return cnx->hostName;
}

extern "C" Bool
Cnx_GetReserved(CnxConnection *cnx)
{
   return cnx->soapServer;
}

// A NULL connection gives CNXERR_NONE here but CNXERR_NOTCONNECTED from Cnx_GetError, so a zero
// code alone does not prove that a connection exists.
extern "C" int
Cnx_GetErrorCode(CnxConnection *cnx)
{
   return cnx == NULL ? CNXERR_NONE : cnx->errorCode;
}

extern "C" const char *
Cnx_GetErrorMessage(CnxConnection *cnx)
{
   return cnx == NULL ? "NULL connection handle" : cnx->errorMessage;
}

// The message is a fresh copy that the caller frees, unlike the borrowed text from
// Cnx_GetErrorMessage. A text stored with code 0 is not reported.
extern "C" int
Cnx_GetError(CnxConnection *cnx, char **message)
{
   if (cnx == NULL) {
      if (message != NULL) {
         *message = Copy("NULL connection handle");
      }
      return CNXERR_NOTCONNECTED;
   }
   if (message != NULL) {
      *message = cnx->errorCode != 0 && cnx->errorMessage != NULL ? Copy(cnx->errorMessage)
                                                                  : NULL;
   }
   return cnx->errorCode;
}

/* Connect-and-wrap. */

extern "C" int
Cnx_ConnectSSL(CnxAuthParams *params, CnxConnection *cnx, SSLVerifyParam *sslVerify,
               SSLSock *sslSocket)
{
   if (!Cnx_Connect(params, cnx)) {
      char *msg = NULL;
      int code = Cnx_GetError(cnx, &msg);
      Warning("Error %d: %s\n", code, msg != NULL ? msg : "");
      free(msg);
      return code;
   }
   // Taking the descriptor leaves -1 in cnx, so Cnx_FreeConnection will not close it as well. From
   // here on the SSL socket owns it, and the failure paths close only that.
   int fd = Cnx_GetFd(cnx, TRUE);
   SSLSock s = SSL_NewSocket(fd, TRUE);
   if (!TimedIO_SetNonBlocking(fd)) {
      SSL_CloseSocket(s);
      return CNXERR_HANDOFF;
   }
   // Without useSSL no handshake takes place, yet the caller still gets the descriptor wrapped in
   // an SSLSock. *sslSocket is set only on success.
   if (cnx->useSSL) {
      Bool ok = sslVerify != NULL ? SSL_ConnectAndVerify(s, sslVerify) : SSL_Connect(s);
      if (!ok) {
         SSL_CloseSocket(s);
         return CNXERR_NETWORK;
      }
   }
   *sslSocket = s;
   return 0;
}

extern "C" int
Cnx_ConnectSSLNoVerify(CnxAuthParams *params, CnxConnection *cnx, SSLSock *sslSocket)
{
   /*
    * "No verify" concerns only the session with the far end; the daemon's own SSL
    * session is still checked as the parameters say.
    */
   return Cnx_ConnectSSL(params, cnx, NULL, sslSocket);
}

namespace {

// Takes ownership of params and frees it on every path, along with its own temporary connection.
// Only the SSL socket survives, which works because Cnx_ConnectSSL has taken the descriptor out of
// the connection.
int
ConnectOwned(CnxAuthParams *params, SSLVerifyParam *finalVerify, SSLSock *sslSocket)
{
   if (sslSocket == NULL) {
      CnxUtil_FreeAuthParams(params);
      return CNXERR_BADPARAMS;
   }
   CnxConnection *cnx = Cnx_NewConnection();
   // The constructors return NULL only when allocation fails, so a NULL params is reported as
   // CNXERR_NOMEM.
   if (params == NULL || cnx == NULL) {
      CnxUtil_FreeAuthParams(params);
      Cnx_FreeConnection(cnx);
      return CNXERR_NOMEM;
   }
   int rc = Cnx_ConnectSSL(params, cnx, finalVerify, sslSocket);
   CnxUtil_FreeAuthParams(params);
   Cnx_FreeConnection(cnx);
   return rc;
}

} // namespace

// The same sslVerify is used twice: through the parameters for the daemon's session, and as the
// final record for the session with the service. It must stay valid until this returns.
extern "C" int
CnxUtil_ConnectToService(const char *hostName, int port, SSLVerifyParam *sslVerify,
                         const char *userName, const char *password, const char *configPath,
                         const char *serviceName, SSLSock *sslSocket)
{
   // Tested before the parameters are built, so a bad call does no allocation or copying of the
   // password.
   if (sslSocket == NULL) {
      return CNXERR_BADPARAMS;
   }
   return ConnectOwned(CnxUtil_NewAuthParamsWithVerify(hostName, port, sslVerify, userName,
                                                       password, configPath, serviceName),
                       sslVerify, sslSocket);
}

extern "C" int
CnxUtil_ConnectToServiceNoVerify(const char *hostName, int port, const char *userName,
                                 const char *password, const char *configPath,
                                 const char *serviceName, SSLSock *sslSocket)
{
   if (sslSocket == NULL) {
      return CNXERR_BADPARAMS;
   }
   return ConnectOwned(CnxUtil_NewAuthParams(hostName, port, userName, password, configPath,
                                             serviceName),
                       NULL, sslSocket);
}

extern "C" int
CnxUtil_ConnectDirect(const char *serviceName, SSLSock *sslSocket)
{
   if (sslSocket == NULL) {
      return CNXERR_BADPARAMS;
   }
   return ConnectOwned(CnxUtil_NewDirectServerParams(serviceName), NULL, sslSocket);
}

extern "C" int
CnxUtil_ConnectProxy(const char *hostName, int port, SSLVerifyParam *sslVerify,
                     const char *serviceName, SSLSock *sslSocket)
{
   if (sslSocket == NULL) {
      return CNXERR_BADPARAMS;
   }
   return ConnectOwned(CnxUtil_NewProxyParams(hostName, port, sslVerify, serviceName), NULL,
                       sslSocket);
}

extern "C" int
CnxUtil_ConnectProxyNoVerify(const char *hostName, int port, const char *serviceName,
                             SSLSock *sslSocket)
{
   if (sslSocket == NULL) {
      return CNXERR_BADPARAMS;
   }
   return ConnectOwned(CnxUtil_NewProxyParams(hostName, port, NULL, serviceName), NULL,
                       sslSocket);
}
