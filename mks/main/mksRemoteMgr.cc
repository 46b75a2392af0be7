/*
 * The remote display manager: the VNC server's configuration and listening socket, the
 * RFB handshake up to ClientInit, connections the authentication daemon hands over, and
 * the console list the MKS core's notifications fan out to.
 */
#include "mksRemoteMgr.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "base64.h"
#include "cnx.h"
#include "config.h"
#include "cryptoRandom.h"
#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksKeyboard.h"
#include "mksRole.h"
#include "mksVmdb.h"
#include "pollInterface.h"
#include "preference.h"
#include "productState.h"
#include "ssl.h"
#include "vm_assert.h"
#include "vncDes.h"

extern "C" {
/*
 * The role's window hooks: a role that tracks host windows defines them; without one
 * nothing is told.
 */
__attribute__((weak)) void MKSRole_TuvexClientAdded(void) {}
// Being weak, this empty body gives way at link time to a role's own definition, so
// MKSRemoteMgr_RemoveTuvexClient can call it without testing for a hook.
__attribute__((weak)) void MKSRole_TuvexClientRemoved(void) {}
// With this default no window change reaches the callback, yet MKSRemoteMgr_TuvexFlush still goes
// on to call the consoles' tuvexFlush slots.
__attribute__((weak)) void
MKSRole_TuvexUpdateWindows(void (*)(const struct TuvexWindowChange *))
{
}
}

// Serves as both the default and the upper bound of "RemoteDisplay.maxConnections" in
// MKSRemoteMgr_PowerOn.
#define MKS_REMOTE_MAX_CONNECTIONS 40
#define MKS_REMOTE_DEFAULT_LIBDIR "/usr/lib/zorvik"

namespace {

struct Manager {
   // Non-null exactly while the server is running. SetConfig, StartServer, StopServer and
   // GetConfig test this pointer; there is no separate running flag.
   AsyncSocket *listener;
   MKSRemoteMgrConfig config;
   // Result of the last start attempt, 0 after a good start or a stop. GetConfig returns it and
   // PublishVNCState shows it.
   int lastError;
   CnxConnection *rivur;
   // Set once the poll callback for the daemon listener is in place, so that PowerOff removes only
   // a callback that was added.
   Bool rivurPolled;
   char displayName[256];
   // Set by the core notifications and cleared by MKSRemoteMgr_PushUpdates, which does nothing
   // when no notification came since its last run.
   Bool notified;
   // Zero until power-on, and with zero both accept paths refuse whatever comes in.
   uint32 limit;
   int tuvexClients;
   int firstRequestClients;
   std::vector<MKSRemoteConsoleOps *> consoles;
   // Map of the running server, null while stopped; MKSRemoteMgr_GetKeyMap then falls back to
   // gDefaultKeyMap.
   VNCKeyMap *keyMap;
   // The three pending fields carry the peer's identity from HandOver to
   // MKSRemoteMgr_AddRemoteConsole. They are borrowed pointers, set only for the length of one
   // MKSHostOps_AddVNCConsole call.
   const char *pendingUser;
   const char *pendingAddress;
   int pendingType;
   /* What a new console is told of the MKS state. */
   char cursorFlag;
   char typematicEnabled;
   int32 typematicDelay, typematicRate;
};

Manager gM;
// Built on the first request without a loaded map and kept across server starts and stops until
// MKSRemoteMgr_Exit frees it.
VNCKeyMap *gDefaultKeyMap;

AsyncSocketPollParams
PollParams()
{
   AsyncSocketPollParams p;
   memset(&p, 0, sizeof p);
   /* The class the remote console's loop runs, with the role's lock. */
   p.classSet = MKS_ROLE_POLL_CLASS;
   p.lock = MKSRole_GetPollLock();
   return p;
}

// Null stays null, which lets a console without a known user or address keep empty fields. The
// copy comes from strdup and must be released with free.
char *
CopyOrDie(const char *s)
{
   if (s == nullptr) {
      return nullptr;
   }
   char *c = strdup(s);
   if (c == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return c;
}

void
SocketLine(AsyncSocket *s)
{
   Log("SOCKET %d (%d) ", AsyncSocket_GetID(s), AsyncSocket_GetFd(s));
}

/* ---- the direct handshake ---- */

/*
 * One connection in the hand-shake. It owns its record until the console takes the
 * socket or the socket is closed; a close runs the pending sends' completions, which
 * may ask to close again, so the first close is the only one.
 */
struct Negotiation {
   // Receives each client message in turn; the largest is the 16-byte challenge response, beside
   // the 12-byte version and the single bytes of security type and ClientInit.
   uint8 buf[16];
   uint8 challenge[16];
   // Kept from the version message because SecurityType needs it later to decide whether a result
   // word is sent.
   uint32 minor;
   AsyncSocket *sock;
   Bool closing;
   // TRUE while the time-out is still registered with the poll loop; EndNegotiation removes the
   // timer only then.
   Bool timed;
};

/*
 * A client that stops in the hand-shake holds a connection slot: it gets this long, and
 * the connections in the hand-shake count against the limit beside the consoles.
 */
constexpr int64 kNegotiationTimeoutUS = 10 * 1000 * 1000;
// Holds the records from Accept until EndNegotiation. Its size is added to the console count when
// a new viewer arrives, and StopServer closes what is left in it.
std::vector<Negotiation *> gNegotiating;

void NegotiationError(int error, AsyncSocket *s, void *data);
void NegotiationTimeout(void *data);

/* The record ends here: its timer and its place in the count go with it. */
void
EndNegotiation(Negotiation *n)
{
   // After the timer has fired or could not be registered there is nothing to remove. A timer left
   // behind would later call NegotiationTimeout with a freed record.
   if (n->timed) {
      MKSRole_PollCallbackRemove(0, NegotiationTimeout, n, POLL_REALTIME);
      n->timed = FALSE;
   }
   gNegotiating.erase(std::remove(gNegotiating.begin(), gNegotiating.end(), n),
                      gNegotiating.end());
   free(n);
}

// The order matters. The closing mark is set first because AsyncSocket_Close can run FailureSent,
// which calls back into here; the error handler loses its pointer to the record next; the record
// is freed last, since those completions still read it.
void
CloseNegotiation(AsyncSocket *s, Negotiation *n)
{
   if (n->closing) {
      return;
   }
   n->closing = TRUE;
   AsyncSocket_SetErrorFn(s, NegotiationError, nullptr);
   AsyncSocket_Close(s);
   EndNegotiation(n);
}

// Null data means the record is already gone or never existed, as after ClientInit or for a daemon
// connection, and then just the socket is closed.
void
NegotiationError(int error, AsyncSocket *s, void *data)
{
   SocketLine(s);
   Warning("error %d during VNC negotiation!\n", error);
   if (data != nullptr) {
      CloseNegotiation(s, static_cast<Negotiation *>(data));
   } else {
      AsyncSocket_Close(s);
   }
}

void
NegotiationTimeout(void *data)
{
   Negotiation *n = static_cast<Negotiation *>(data);
   // Clearing this before the close keeps EndNegotiation from removing a callback that is no
   // longer registered.
   n->timed = FALSE;   // a one-shot timer that has run
   SocketLine(n->sock);
   Warning("VNC negotiation timed out, closing\n");
   CloseNegotiation(n->sock, n);
}

void
FreeSent(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

// Sending is asynchronous, so the bytes are copied to the heap: callers pass stack arrays such as
// the offer in ClientVersion, which are gone when the data leaves. The completion owns the copy
// and must free it. If the send is refused the copy is freed here and the caller gets FALSE and
// closes the connection.
Bool
SendBytes(AsyncSocket *s, const void *bytes, int len, AsyncSocketSendFn done = FreeSent,
          void *data = nullptr)
{
   void *copy = malloc(len);
   if (copy == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   memcpy(copy, bytes, len);
   if (AsyncSocket_Send(s, copy, len, done, data) != ASOCKERR_SUCCESS) {
      free(copy);
      return FALSE;
   }
   return TRUE;
}

Bool
Send32(AsyncSocket *s, uint32 v, AsyncSocketSendFn done = FreeSent, void *data = nullptr)
{
   // RFB integers travel most significant byte first: the value 2 goes out as 00 00 00 02,
   // whatever the host's byte order.
   uint8 b[4] = {(uint8)(v >> 24), (uint8)(v >> 16), (uint8)(v >> 8), (uint8)v};
   return SendBytes(s, b, 4, done, data);
}

void ClientInit(void *buf, int len, AsyncSocket *s, void *data);

void
ExpectClientInit(AsyncSocket *s, Negotiation *n)
{
   if (AsyncSocket_Recv(s, n->buf, 1, (void *)ClientInit, n) != ASOCKERR_SUCCESS) {
      CloseNegotiation(s, n);
   }
}

/* Differences anywhere cost the same time. */
Bool
EqualConstantTime(const uint8 *a, const uint8 *b, size_t n)
{
   // The differences are gathered over the whole length instead of returning at the first one, and
   // volatile keeps the compiler from shortening the loop.
   volatile uint8 diff = 0;
   for (size_t i = 0; i < n; i++) {
      diff = diff | (uint8)(a[i] ^ b[i]);
   }
   return diff == 0;
}

// Completion of the failure word. When it runs from inside AsyncSocket_Close the record is already
// marked closing, so the buffer is freed and the nested CloseNegotiation returns at once.
void
FailureSent(void *buf, int, AsyncSocket *s, void *data)
{
   free(buf);
   Log("sent VNC failure, closing\n");
   CloseNegotiation(s, static_cast<Negotiation *>(data));
}

void
AuthResponse(void *, int, AsyncSocket *s, void *data)
{
   Negotiation *n = static_cast<Negotiation *>(data);
   uint8 expected[16];
   // VNC authentication encrypts the 16-byte challenge as two independent 8-byte DES blocks. No
   // key is passed here: the schedule was loaded by MKSRemoteMgr_StartServer.
   VNCDes_CryptBlock(n->challenge, expected);
   VNCDes_CryptBlock(n->challenge + 8, expected + 8);
   Bool ok = EqualConstantTime(expected, n->buf, 16);
   memset(expected, 0, sizeof expected);
   if (ok) {
      // A zero word is the RFB result for success; the client answers it with ClientInit.
      if (!Send32(s, 0)) {
         CloseNegotiation(s, n);
         return;
      }
      ExpectClientInit(s, n);
      return;
   }
   /*
    * Nothing more is read from a client that failed: what it sends costs nothing, and the
    * connection goes once the failure is out (or the time-out comes).
    */
   if (!Send32(s, 1, FailureSent, n)) {
      CloseNegotiation(s, n);
   }
}

// Reached from ClientVersion for old clients and from SecurityType for newer ones. The challenge
// stays in the record because AuthResponse has to encrypt the same 16 bytes for the comparison.
void
SendChallenge(AsyncSocket *s, Negotiation *n)
{
   if (Crypto_RandomBytes(n->challenge, sizeof n->challenge) != 0) {
      /* A predictable challenge would let a recorded answer in. */
      SocketLine(s);
      Warning("unable to draw a VNC challenge, closing\n");
      CloseNegotiation(s, n);
      return;
   }
   if (!SendBytes(s, n->challenge, 16) ||
       AsyncSocket_Recv(s, n->buf, 16, (void *)AuthResponse, n) != ASOCKERR_SUCCESS) {
      CloseNegotiation(s, n);
   }
}

void
SecurityType(void *, int, AsyncSocket *s, void *data)
{
   Negotiation *n = static_cast<Negotiation *>(data);
   uint8 choice = n->buf[0];
   // Just the type that was offered is accepted: 2 when a key is configured, 1 (no authentication)
   // when not. A client that picks 1 on a server with a key is dropped, so it cannot skip the
   // password.
   if (gM.config.useKey && choice == 2) {
      SendChallenge(s, n);
   } else if (!gM.config.useKey && choice == 1) {
      // Without authentication, protocol 3.8 expects a result word before ClientInit while 3.7
      // does not. A client at 3.7 therefore gets nothing here, and one at 3.8 gets a zero word.
      if (n->minor > 7 && !Send32(s, 0)) {
         CloseNegotiation(s, n);
         return;
      }
      ExpectClientInit(s, n);
   } else {
      SocketLine(s);
      Warning("client requested invalid security type (%d != %s)\n", choice,
              gM.config.useKey ? "VNCAuthVNC" : "VNCAuthNone");
      CloseNegotiation(s, n);
   }
}

void
ClientVersion(void *, int, AsyncSocket *s, void *data)
{
   Negotiation *n = static_cast<Negotiation *>(data);
   uint32 major, minor;
   if (!MKSRemoteMgr_ParseClientVersion(n->buf, &major, &minor)) {
      SocketLine(s);
      Warning("unable to parse client version\n");
      CloseNegotiation(s, n);
      return;
   }
   n->minor = minor;
   uint32 type = gM.config.useKey ? 2 : 1;
   // In the 3.3 form the server decides: it sends the type as a 32-bit word and goes straight on,
   // without waiting for a choice from the client.
   if (MKSRemoteMgr_IsVersion33(major, minor)) {
      if (!Send32(s, type)) {
         CloseNegotiation(s, n);
         return;
      }
      if (gM.config.useKey) {
         SendChallenge(s, n);
      } else {
         ExpectClientInit(s, n);
      }
      return;
   }
   // From 3.7 on the server sends a count and a list of one-byte types. With a key the bytes are
   // 1, 2: one type on offer, VNC authentication.
   uint8 offer[2] = {1, (uint8)type};
   if (!SendBytes(s, offer, 2) ||
       AsyncSocket_Recv(s, n->buf, 1, (void *)SecurityType, n) != ASOCKERR_SUCCESS) {
      CloseNegotiation(s, n);
   }
}

// The console is expected to register through MKSRemoteMgr_AddRemoteConsole before
// MKSHostOps_AddVNCConsole returns, since the identity is cleared right after. One that registered
// later would get null strings and MKS_REMOTE_CNX_NONE. User and address need to live only for
// this call, as registration copies them.
void
HandOver(AsyncSocket *s, const char *user, const char *address, int type)
{
   gM.pendingUser = user;
   gM.pendingAddress = address;
   gM.pendingType = type;
   MKSHostOps_AddVNCConsole(s);
   gM.pendingUser = nullptr;
   gM.pendingAddress = nullptr;
   gM.pendingType = MKS_REMOTE_CNX_NONE;
}

void
ClientInit(void *, int, AsyncSocket *s, void *data)
{
   /* The shared flag does not matter: every client shares the screen. */
   Negotiation *n = static_cast<Negotiation *>(data);
   // The pending receive and the error handler both point at the record, so both are detached
   // before EndNegotiation frees it. Ending it here also stops the time-out, and the connection no
   // longer counts as a hand-shake when the console registers.
   AsyncSocket_CancelRecv(s, nullptr, nullptr, nullptr);
   AsyncSocket_SetErrorFn(s, NegotiationError, nullptr);
   EndNegotiation(n);
   char *ip = nullptr;
   if (AsyncSocket_GetRemoteIPAddress(s, nullptr, &ip) != ASOCKERR_SUCCESS || ip == nullptr) {
      SocketLine(s);
      Warning("unable to determine remote IP address\n");
      free(ip);
      // An unknown address does not refuse the viewer; it is registered under this placeholder,
      // which is allocated so that the free below fits both cases.
      ip = CopyOrDie("0.0.0.0");
   }
   HandOver(s, "VNC User", ip, MKS_REMOTE_CNX_DIRECT);
   free(ip);
}

void
Accept(AsyncSocket *s, void *)
{
   // Viewers still in the hand-shake use up slots too: with a limit of 40, 38 consoles and 2
   // hand-shakes, the next viewer is closed before a record is made for it.
   if ((uint64)gM.consoles.size() + gNegotiating.size() >= gM.limit) {
      SocketLine(s);
      Warning("MKS REMOTE reached maximum remote connections (%d), rejecting new VNC "
              "connection\n", (int)gM.limit);
      AsyncSocket_Close(s);
      return;
   }
   Negotiation *n = static_cast<Negotiation *>(calloc(1, sizeof *n));
   if (n == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   n->sock = s;
   gNegotiating.push_back(n);
   // A zero return means the timer was registered. A connection that cannot be timed is closed
   // below, since it could otherwise hold its slot for as long as the client stays silent.
   n->timed = MKSRole_PollCallbackAdd(0, NegotiationTimeout, n, POLL_REALTIME,
                                      kNegotiationTimeoutUS, MKSRole_GetPollLock()) == 0;
   AsyncSocket_SetErrorFn(s, NegotiationError, n);
   if (!n->timed) {
      SocketLine(s);
      Warning("VNC negotiation cannot be timed, closing\n");
      CloseNegotiation(s, n);
      return;
   }
   // The server speaks first in RFB and offers 3.8; the client's answer has the same 12-byte form
   // and goes to ClientVersion.
   if (!SendBytes(s, "RFB 003.008\n", 12) ||
       AsyncSocket_Recv(s, n->buf, 12, (void *)ClientVersion, n) != ASOCKERR_SUCCESS) {
      CloseNegotiation(s, n);
   }
}

/* ---- connections of the authentication daemon ---- */

void
RivurAccept(void *)
{
   if (gM.rivur == nullptr) {
      return;
   }
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx == nullptr) {
      Warning("MKS REMOTE failed to create new Cnx object\n");
      return;
   }
   if (!Cnx_Continue(gM.rivur, cnx)) {
      Warning("MKS REMOTE failed to complete async op for rivur connection!\n");
      Cnx_FreeConnection(cnx);
      return;
   }
   int fd = Cnx_GetFd(cnx, TRUE);
   // The limit is tested after Cnx_Continue has taken the connection, so a refused peer has its
   // descriptor closed here.
   if ((uint32)gM.consoles.size() >= gM.limit) {
      Warning("MKS REMOTE reached maximum remote connections (%d), rejecting new rivur "
              "connection\n", (int)gM.limit);
      if (fd >= 0) {
         close(fd);
      }
      Cnx_FreeConnection(cnx);
      return;
   }
   SSLSock ssl = fd >= 0 ? SSL_NewSocket(fd, FALSE) : nullptr;
   AsyncSocket *s = nullptr;
   if (ssl == nullptr) {
      Warning("MKS REMOTE failed to create new SSL socket for rivur connection\n");
   } else if (Cnx_GetSSL(cnx) && !(SSL_SocketAccept(ssl) && SSL_CompleteAccept(ssl))) {
      Warning("MKS REMOTE SSL accept failed on SSL socket\n");
   } else {
      AsyncSocketPollParams p = PollParams();
      int err = 0;
      s = AsyncSocket_AttachToSSLSock(ssl, &p, &err);
      if (s == nullptr) {
         Warning("MKS REMOTE MGR AsyncSocket attach failed, error %d: %s\n", err,
                 AsyncSocket_Err2String(err));
      }
   }
   if (s == nullptr) {
      if (ssl != nullptr) {
         SSL_CloseSocket(ssl);
      }
      if (fd >= 0) {
         close(fd);
      }
      Cnx_FreeConnection(cnx);
      return;
   }
   AsyncSocket_SetErrorFn(s, NegotiationError, nullptr);
   // User and address come from cnx, so it is freed only after HandOver, when the console record
   // has its own copies.
   HandOver(s, Cnx_GetPeerUser(cnx), Cnx_GetPeerAddress(cnx), MKS_REMOTE_CNX_DAEMON);
   Cnx_FreeConnection(cnx);
}

/* ---- fan-out ---- */

template <typename F>
void
ForEach(F call)
{
   /* A slot may drop its console: the count is read again after every call. */
   for (size_t i = 0; i < gM.consoles.size(); i++) {
      MKSRemoteConsoleOps *c = gM.consoles[i];
      call(c);
      // Removal moves the last console into the freed slot, so a changed slot is visited again.
      // With A, B, C, if A leaves during its call the list becomes C, B; slot 0 no longer holds A
      // and C is called next. At index 0 the decrement wraps around and the loop's increment
      // brings it back to 0.
      if (i < gM.consoles.size() && gM.consoles[i] != c) {
         i--;
      }
   }
}

/* The listener as the UI sees it under "mks/vnc/". */
void
PublishVNCState()
{
   MKSVmdbVNCState st = {};
   st.enabled = gM.listener != nullptr;
   st.ip = gM.config.listenAddress;
   st.port = gM.config.port;
   // The key schedule is passed only when authentication is on; null tells the database side that
   // there is none.
   st.key = gM.config.useKey ? gM.config.keySchedule : nullptr;
   st.lastError = gM.lastError;
   MKSVmdb_UpdateVNCState(&st);
}

}  // namespace

/* ---- the handshake reader ---- */

Bool
MKSRemoteMgr_ParseClientVersion(const uint8 version[12], uint32 *major, uint32 *minor)
{
   uint32 v[2];
   for (int k = 0; k < 2; k++) {
      // In "RFB 003.008\n" the major digits start at offset 4 and the minor digits at offset 8,
      // giving 3 and 8. Three digits reach 999 at most, so the sum cannot overflow. The outputs
      // are written only after both numbers parsed.
      const uint8 *p = version + (k == 0 ? 4 : 8);
      uint32 n = 0;
      for (int i = 0; i < 3; i++) {
         if (p[i] < '0' || p[i] > '9') {
            return FALSE;
         }
         n = n * 10 + (p[i] - '0');
      }
      v[k] = n;
   }
   *major = v[0];
   *minor = v[1];
   return TRUE;
}

Bool
MKSRemoteMgr_IsVersion33(uint32 major, uint32 minor)
{
   // The security type list came with 3.7, so 3.3 to 3.6 and anything below major 3 take the old
   // form, while 3.7 and 3.8 do not.
   return major < 3 || (major == 3 && minor <= 6);
}

/* ---- registration and queries ---- */

void
MKSRemoteMgr_AddRemoteConsole(MKSRemoteConsoleOps *ops)
{
   // The record is linked, not copied, so it must stay valid until
   // MKSRemoteMgr_RemoveRemoteConsole. The identity is filled in from the pending fields, and the
   // console is then brought up to date with the cursor flag, typematic values and LEDs it missed
   // before joining.
   gM.consoles.push_back(ops);
   ops->userName = CopyOrDie(gM.pendingUser);
   ops->remoteAddress = CopyOrDie(gM.pendingAddress);
   ops->connectionType = gM.pendingType;
   ops->vmdbClient = MKSVmdb_AddConnection(ops->userName, ops->remoteAddress,
                                           ops->connectionType);
   if (ops->cursorFlag != nullptr) {
      ops->cursorFlag(ops, gM.cursorFlag);
   }
   if (ops->typematic != nullptr) {
      ops->typematic(ops, gM.typematicEnabled, gM.typematicDelay, gM.typematicRate);
   }
   if (ops->ledState != nullptr) {
      // The LED bits are asked from the core because MKSRemoteMgr_SetLEDState keeps no copy in gM,
      // unlike the cursor flag and the typematic values.
      ops->ledState(ops, MKS_GetLEDs());
   }
}

void
MKSRemoteMgr_RemoveRemoteConsole(MKSRemoteConsoleOps *ops)
{
   auto it = std::find(gM.consoles.begin(), gM.consoles.end(), ops);
   // Removing a console that is not registered, or removing one twice, ends the process.
   if (it == gM.consoles.end()) {
      Warning("MKSRemoteMgr_RemoveRemoteConsole could not find console %p.\n", ops);
      Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   if (ops->vmdbClient != nullptr) {
      MKSVmdb_RemoveConnection(ops->vmdbClient);   // frees the path
      ops->vmdbClient = nullptr;
   }
   free(ops->userName);
   free(ops->remoteAddress);
   ops->userName = nullptr;
   ops->remoteAddress = nullptr;
   ops->connectionType = MKS_REMOTE_CNX_NONE;
   *it = gM.consoles.back();
   // The gap was filled with the last entry, so removal does not keep the order of the list;
   // ForEach relies on exactly this move.
   gM.consoles.pop_back();
}

int MKSRemoteMgr_GetNumConsoles(void) { return (int)gM.consoles.size(); }
const char *MKSRemoteMgr_GetDisplayName(void) { return gM.displayName; }
uint32 MKSRemoteMgr_GetConnectionLimit(void) { return gM.limit; }

const VNCKeyMap *
MKSRemoteMgr_GetKeyMap(void)
{
   if (gM.keyMap != nullptr) {
      return gM.keyMap;
   }
   /* No server started (a daemon connection with the server off, or after a stop). */
   if (gDefaultKeyMap == nullptr) {
      gDefaultKeyMap = VNCKeyMap_CreateDefault();
   }
   return gDefaultKeyMap;
}

void MKSRemoteMgr_AddClientCount(void) { gM.firstRequestClients++; }
void MKSRemoteMgr_RemoveClientCount(void) { gM.firstRequestClients--; }
int MKSRemoteMgr_GetClientCount(void) { return gM.firstRequestClients; }

void
MKSRemoteMgr_AddTuvexClient(void)
{
   gM.tuvexClients++;
   MKSRole_TuvexClientAdded();
}

void
MKSRemoteMgr_RemoveTuvexClient(void)
{
   gM.tuvexClients--;
   MKSRole_TuvexClientRemoved();
}

int MKSRemoteMgr_GetTuvexClientCount(void) { return gM.tuvexClients; }

void
MKSRemoteMgr_StampInputTime(MKSRemoteConsoleOps *ops)
{
   ops->lastInputTime = Hostinfo_GetUptime();
}

void
MKSRemoteMgr_UpdateInputTimes(void)
{
   for (MKSRemoteConsoleOps *c : gM.consoles) {
      // A console without a database entry has no place to store the time and is passed over.
      if (c->vmdbClient != nullptr) {
         MKSVmdb_SetLastInputTime(c->vmdbClient, (int64)c->lastInputTime);
      }
   }
}

Bool
MKSRemoteMgr_GetConfig(MKSRemoteMgrConfig *config, int *error)
{
   if (config != nullptr) {
      // The whole struct is copied, padding included, which lets MKSRemoteMgr_LoadConfig compare
      // configurations with memcmp.
      memcpy(config, &gM.config, sizeof *config);
   }
   if (error != nullptr) {
      *error = gM.lastError;
   }
   return gM.listener != nullptr;
}

/* ---- server control ---- */

Bool
MKSRemoteMgr_SetConfig(const MKSRemoteMgrConfig *config)
{
   // The listener and the key map were made from the current configuration, so it may change only
   // while the server is stopped.
   if (gM.listener != nullptr) {
      Warning("MKS REMOTE failed to change VNC configuration with running server!\n");
      return FALSE;
   }
   Log("MKS REMOTE VNC Configuration: port %d, ip \"%s\", useKey %d, keymap \"%s\"\n",
       config->port, config->listenAddress, config->useKey, config->keyMapFile);
   memcpy(&gM.config, config, sizeof gM.config);
   return TRUE;
}

Bool
MKSRemoteMgr_LoadConfig(int *error)
{
   Log("MKS REMOTE Loading VNC Configuration from VM config file\n");
   // Failures reported through this return before the running server is touched or after SetConfig
   // refused, and leave gM.lastError as it was.
   auto fail = [&](void) {
      if (error != nullptr) {
         *error = -1;
      }
      return FALSE;
   };
   MKSRemoteMgrConfig *c = static_cast<MKSRemoteMgrConfig *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   // Frees the temporary configuration on whichever return is taken; f2 does the same for the copy
   // of the current one.
   struct Free { MKSRemoteMgrConfig *c; ~Free() { memset(c, 0, sizeof *c); free(c); } } f{c};
   if (!Config_GetBool(FALSE, "RemoteDisplay.vnc.enabled")) {
      MKSRemoteMgr_StopServer();
      return TRUE;
   }
   c->port = Config_GetLong(5900, "RemoteDisplay.vnc.port");
   if (char *ip = Config_GetString(nullptr, "RemoteDisplay.vnc.ip")) {
      size_t n = strlen(ip);
      if (n < sizeof c->listenAddress) {
         memcpy(c->listenAddress, ip, n);
      }
      free(ip);
      if (n >= sizeof c->listenAddress) {
         Warning("MKS REMOTE VNC listen address is too long\n");
         return fail();
      }
   }
   if (char *key = Config_GetString(nullptr, "RemoteDisplay.vnc.key")) {
      uint8 decoded[130];
      size_t got = 0;
      Bool ok = key[0] == '\0' || Base64_Decode(key, decoded, sizeof decoded, &got);
      memset(key, 0, strlen(key));
      free(key);
      // The decoded key must be exactly the 128-byte schedule to switch authentication on. An
      // empty key leaves it off, and any other length or a decoding error rejects the whole
      // configuration rather than starting without a password.
      if (ok && got == sizeof c->keySchedule) {
         memcpy(c->keySchedule, decoded, sizeof c->keySchedule);
         c->useKey = TRUE;
      } else if (!ok || got != 0) {
         memset(decoded, 0, sizeof decoded);
         Warning("MKS REMOTE failed to load VNC authentication key from config file!\n");
         return fail();
      }
      memset(decoded, 0, sizeof decoded);
   }
   std::string path;
   // An explicit file wins over a map name. Without either, the path ends in "/vnckeymap/us" under
   // the library directory.
   if (char *file = Config_GetString(nullptr, "RemoteDisplay.vnc.keyMapFile")) {
      path = file;
      free(file);
   } else {
      char *libdir = Preference_GetString((char *)MKS_REMOTE_DEFAULT_LIBDIR, "libdir");
      char *map = Config_GetString((char *)"us", "RemoteDisplay.vnc.keyMap");
      path = std::string(libdir != nullptr ? libdir : MKS_REMOTE_DEFAULT_LIBDIR) +
             "/vnckeymap/" + (map != nullptr ? map : "us");
      free(libdir);
      free(map);
   }
   if (path.size() >= sizeof c->keyMapFile) {
      Warning("MKS REMOTE VNC key map path is too long\n");
      return fail();
   }
   memcpy(c->keyMapFile, path.data(), path.size());

   MKSRemoteMgrConfig *cur = static_cast<MKSRemoteMgrConfig *>(calloc(1, sizeof *cur));
   if (cur == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   Free f2{cur};
   // GetConfig is TRUE only while listening. An unchanged configuration then keeps the server and
   // its viewers undisturbed, but with the server down the start is tried again even if nothing
   // changed, for instance after a failed start.
   if (MKSRemoteMgr_GetConfig(cur, nullptr)) {
      if (memcmp(cur, c, sizeof *c) == 0) {
         Log("MKS REMOTE VNC Configuration was unchanged\n");
         return TRUE;
      }
      Log("MKS REMOTE VNC Configuration has changed, updating\n");
      // The stop has to come first, because SetConfig refuses to work under a running server. It
      // also disconnects the direct viewers.
      MKSRemoteMgr_StopServer();
   } else {
      Log("MKS REMOTE VNC Configuration has changed, updating\n");
   }
   if (!MKSRemoteMgr_SetConfig(c)) {
      Warning("MKS REMOTE failed to set new VNC configuration\n");
      return fail();
   }
   return MKSRemoteMgr_StartServer(error);
}

// Needs a configuration set beforehand. A call while already listening reports -1 and leaves the
// listener and its key map in place. The outcome goes to gM.lastError, to the caller when asked
// for, and to the published state on success and failure alike.
Bool
MKSRemoteMgr_StartServer(int *error)
{
   int err = 0;
   const char *address = gM.config.listenAddress;
   if (gM.listener != nullptr) {
      Log("MKS REMOTE request to start VNC server with one already active\n");
      err = -1;
   } else {
      gM.keyMap = VNCKeyMap_Load(gM.config.keyMapFile);
      if (gM.keyMap == nullptr) {
         gM.keyMap = VNCKeyMap_CreateDefault();
         Log("VNC keymap table : \"%s\" is invalid or incomplete. us101 map is used "
             "instead.\n", gM.config.keyMapFile);
      }
      if (gM.config.useKey) {
         // Must happen before the first viewer answers a challenge, as AuthResponse encrypts with
         // the loaded schedule.
         VNCDes_LoadKeySchedule(gM.config.keySchedule);
      }
      AsyncSocketPollParams p = PollParams();
      // Only the low 16 bits count: a configured 70000 listens on 4464.
      unsigned port = (uint32)gM.config.port & 0xffff;
      if (address[0] != '\0') {
         gM.listener = AsyncSocket_ListenIP(address, port, Accept, nullptr, &p, &err);
      } else if (!gM.config.useKey) {
         /* Without a password nobody beyond this host may reach the screen. */
         address = "127.0.0.1";
         gM.listener = AsyncSocket_ListenIP(address, port, Accept, nullptr, &p, &err);
      } else {
         address = "0.0.0.0";
         gM.listener = AsyncSocket_Listen(port, Accept, nullptr, &p, &err);
      }
      // A missing listener counts as a failure even when no error code was given, since success is
      // judged by err alone below.
      if (gM.listener == nullptr && err == 0) {
         err = -1;
      }
   }
   Bool ok = err == 0;
   if (ok) {
      Log("MKS REMOTE started VNC server, listening at %s:%d\n", address,
          MKSRemoteMgr_GetListenPort());
   } else {
      Log("MKS REMOTE failed to start VNC server, error %d: %s\n", err,
          AsyncSocket_Err2String(err));
      // The map is dropped only when no listener exists; after a refused second start it still
      // belongs to the running server.
      if (gM.listener == nullptr) {
         VNCKeyMap_Free(gM.keyMap);
         gM.keyMap = nullptr;
      }
   }
   gM.lastError = err;
   if (error != nullptr) {
      *error = err;
   }
   PublishVNCState();
   return ok;
}

int
MKSRemoteMgr_GetListenPort(void)
{
   if (gM.listener == nullptr) {
      return 0;
   }
   // The socket itself is asked, because with port 0 the kernel chose the number. The address
   // structure is the IPv4 one, matching the dotted addresses listened on.
   struct sockaddr_in a;
   socklen_t len = sizeof a;
   if (getsockname(AsyncSocket_GetFd(gM.listener), (struct sockaddr *)&a, &len) != 0) {
      return gM.config.port & 0xffff;
   }
   return ntohs(a.sin_port);
}

void
MKSRemoteMgr_StopServer(void)
{
   if (gM.listener == nullptr) {
      return;
   }
   Log("MKS REMOTE stopping VNC server at %s:%d\n", gM.config.listenAddress,
       gM.config.port);
   AsyncSocket_Close(gM.listener);
   // Cleared before any connection is closed, so that callbacks reached from here already see the
   // server as stopped.
   gM.listener = nullptr;
   gM.lastError = 0;
   // Connections still in the hand-shake go with the server that accepted them.
   std::vector<Negotiation *> pending = gNegotiating;
   // Works on a copy, because CloseNegotiation erases each record from gNegotiating.
   for (Negotiation *n : pending) {
      CloseNegotiation(n->sock, n);
   }
   /*
    * One pass over the direct consoles as they are now: a console whose disconnect
    * keeps it registered must not make this loop spin.
    */
   std::vector<MKSRemoteConsoleOps *> direct;
   for (MKSRemoteConsoleOps *c : gM.consoles) {
      if (c->connectionType == MKS_REMOTE_CNX_DIRECT) {
         direct.push_back(c);
      }
   }
   for (MKSRemoteConsoleOps *c : direct) {
      // An earlier disconnect may have taken this console off the list as well, so membership is
      // checked again before the record is read. Consoles handed over by the daemon are not in
      // this list and stay connected.
      if (std::find(gM.consoles.begin(), gM.consoles.end(), c) != gM.consoles.end() &&
          c->disconnect != nullptr) {
         c->disconnect(c);
      }
   }
   VNCKeyMap_Free(gM.keyMap);
   gM.keyMap = nullptr;
   PublishVNCState();
}

/* ---- life cycle ---- */

Bool
MKSRemoteMgr_Init(void)
{
   gM.listener = nullptr;
   memset(&gM.config, 0, sizeof gM.config);
   gM.lastError = 0;
   gM.rivur = nullptr;
   gM.rivurPolled = FALSE;
   memset(gM.displayName, 0, sizeof gM.displayName);
   gM.notified = FALSE;
   gM.limit = 0;
   gM.tuvexClients = 0;
   gM.firstRequestClients = 0;
   gM.consoles.clear();
   gM.keyMap = nullptr;
   /*
    * A viewer that goes away while its update is being written must end its console,
    * not the process: writes to a closed peer answer EPIPE instead of a signal.
    */
   signal(SIGPIPE, SIG_IGN);
   AsyncSocket_Init();
   Cnx_Init();
   Cnx_CreateSocketDir(0);
   SSL_Init(nullptr, MKS_REMOTE_DEFAULT_LIBDIR, "libdir");
   // The parameters are needed only to set up the listener and are freed on both outcomes. The
   // listening connection passes to gM.rivur on success and is freed here otherwise.
   CnxAuthParams *params = CnxUtil_AllocAuthParams();
   CnxConnection *cnx = params != nullptr ? Cnx_NewConnection() : nullptr;
   Bool ok = FALSE;
   if (cnx != nullptr) {
      CnxUtil_SetLocal(params, "mks", nullptr, nullptr, 1);
      ok = Cnx_Listen(params, cnx);
   }
   if (params != nullptr) {
      CnxUtil_FreeAuthParams(params);
   }
   if (!ok) {
      if (cnx != nullptr) {
         Cnx_FreeConnection(cnx);
      }
      Warning("MKS REMOTE failed to setup rivur cnx.\n");
      MKS_PostMsg(3, "@&!*@*@(msg.mksRemoteMgr.initFailed)Failed to initialize remote "
                     "display subsystem.\n");
      return FALSE;
   }
   gM.rivur = cnx;
   return TRUE;
}

Bool
MKSRemoteMgr_PowerOn(void)
{
   int fd = gM.rivur != nullptr ? Cnx_GetSocket(gM.rivur, FALSE) : -1;
   if (fd < 0 || MKSRole_PollCallbackAdd(POLL_FLAG_PERIODIC | POLL_FLAG_READ, RivurAccept,
                                         nullptr, POLL_DEVICE, fd,
                                         MKSRole_GetPollLock()) != 0) {
      Warning("MKS REMOTE failed to register rivur poll callback.\n");
      MKSRole_PollCallbackRemove(POLL_FLAG_PERIODIC | POLL_FLAG_READ, RivurAccept, nullptr,
                                 POLL_DEVICE);
      gM.rivur = nullptr;
      MKS_PostMsg(3, "@&!*@*@(msg.mksRemoteMgr.powerOnFailed)Failed to initialize remote "
                     "display subsystem.\n");
      return FALSE;
   }
   gM.rivurPolled = TRUE;
   int32 limit = Config_GetLong(MKS_REMOTE_MAX_CONNECTIONS, "RemoteDisplay.maxConnections");
   // Negative values and values above 40 become 40: -1 and 100 both give 40, and 12 stays 12. Zero
   // is kept and refuses all connections.
   gM.limit = limit < 0 || limit > MKS_REMOTE_MAX_CONNECTIONS ? MKS_REMOTE_MAX_CONNECTIONS
                                                               : (uint32)limit;
   // The name comes from the VM's configuration, then the host name, then the product name,
   // whichever is first found non-empty. snprintf cuts it to 255 characters.
   char *name = Config_GetString(nullptr, "displayName");
   if (name != nullptr && name[0] != '\0') {
      snprintf(gM.displayName, sizeof gM.displayName, "%s", name);
   } else {
      const char *host = Hostinfo_NameGet();
      if (host != nullptr && host[0] != '\0') {
         snprintf(gM.displayName, sizeof gM.displayName, "%s", host);
      } else {
         snprintf(gM.displayName, sizeof gM.displayName, "%s", ProductState_GetName());
         Log("MKS REMOTE set default display name: %s\n", gM.displayName);
      }
   }
   free(name);
   // Comes last, with the limit and the display name already in place for the first viewer. The
   // result is ignored: a VNC server that fails to start does not stop the power-on.
   MKSRemoteMgr_LoadConfig(nullptr);
   return TRUE;
}

void
MKSRemoteMgr_PowerOff(void)
{
   if (gM.rivurPolled) {
      MKSRole_PollCallbackRemove(POLL_FLAG_PERIODIC | POLL_FLAG_READ, RivurAccept, nullptr,
                                 POLL_DEVICE);
      gM.rivurPolled = FALSE;
   }
   // Closes hand-shakes and direct consoles. The daemon listener itself stays in gM.rivur until
   // MKSRemoteMgr_Exit.
   MKSRemoteMgr_StopServer();
}

void
MKSRemoteMgr_Exit(void)
{
   if (gM.rivur != nullptr) {
      // The listening connection is released while the Cnx library is still up; Cnx_Exit follows
      // below.
      Cnx_FreeConnection(gM.rivur);
      gM.rivur = nullptr;
   }
   SSL_Exit();
   Cnx_RemoveSocketDir();
   Cnx_Exit();
   gM.consoles.clear();
   gM.consoles.shrink_to_fit();
   VNCKeyMap_Free(gDefaultKeyMap);
   gDefaultKeyMap = nullptr;
}

void
MKSRemoteMgr_SetDisplayName(const char *name)
{
   Log("MKS REMOTE updating display name: %s\n", name != nullptr ? name : "");
   // A null or empty name is logged but leaves the current one, so the desktop name cannot become
   // blank this way.
   if (name != nullptr && name[0] != '\0') {
      snprintf(gM.displayName, sizeof gM.displayName, "%s", name);
   }
}

/* ---- fan-out ---- */

void
MKSRemoteMgr_SetTypematicInfo(char enabled, int32 delay, int32 rate)
{
   // The values are stored before the fan-out so that a console joining later, even during these
   // calls, is told the new ones by MKSRemoteMgr_AddRemoteConsole.
   gM.notified = TRUE;
   gM.typematicEnabled = enabled;
   gM.typematicDelay = delay;
   gM.typematicRate = rate;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->typematic != nullptr) {
         c->typematic(c, enabled, delay, rate);
      }
   });
}

void
MKSRemoteMgr_SetLEDState(int32 bits)
{
   gM.notified = TRUE;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->ledState != nullptr) {
         c->ledState(c, bits);
      }
   });
}

void
MKSRemoteMgr_SetCursorFlag(char flag)
{
   gM.notified = TRUE;
   gM.cursorFlag = flag;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->cursorFlag != nullptr) {
         c->cursorFlag(c, flag);
      }
   });
}

int
MKSRemoteMgr_SetCutText(const char *text, uint32 length)
{
   gM.notified = TRUE;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->cutText != nullptr) {
         c->cutText(c, text, length);
      }
   });
   // Counts the registered consoles after the fan-out, including those with no cutText slot.
   return (int)gM.consoles.size();
}

void
MKSRemoteMgr_WarpCursor(int32 x, int32 y)
{
   gM.notified = TRUE;
   // No slot test here or in SetCursorPosition: a console that left either slot empty would crash
   // on the first cursor event.
   ForEach([&](MKSRemoteConsoleOps *c) { c->warpCursor(c, x, y); });
}

void
MKSRemoteMgr_SetCursorPosition(int32 x, int32 y)
{
   gM.notified = TRUE;
   ForEach([&](MKSRemoteConsoleOps *c) { c->cursorPosition(c, x, y); });
}

void
MKSRemoteMgr_Bell(char enable, int32 a, int32 b)
{
   gM.notified = TRUE;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->bell != nullptr) {
         c->bell(c, enable, a, b);
      }
   });
}

void
MKSRemoteMgr_PushUpdates(void)
{
   if (!gM.notified) {
      return;
   }
   // Cleared before the calls, so a notification raised while a console sends its update is kept
   // for the next push instead of being lost.
   gM.notified = FALSE;
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->pushUpdate != nullptr) {
         c->pushUpdate(c);
      }
   });
}

// Passed as the callback to MKSRole_TuvexUpdateWindows. It does not set gM.notified: window
// changes end with tuvexFlush rather than pushUpdate.
void
MKSRemoteMgrTuvexUpdate(const struct TuvexWindowChange *change)
{
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->tuvexUpdate != nullptr) {
         c->tuvexUpdate(c, change);
      }
   });
}

void
MKSRemoteMgr_TuvexFlush(void)
{
   // Without window clients the role is not even asked for changes. Otherwise the changes are
   // fanned out first, and the flush then marks the end of the batch.
   if (gM.tuvexClients == 0) {
      return;
   }
   MKSRole_TuvexUpdateWindows(MKSRemoteMgrTuvexUpdate);
   ForEach([&](MKSRemoteConsoleOps *c) {
      if (c->tuvexFlush != nullptr) {
         c->tuvexFlush(c);
      }
   });
}
