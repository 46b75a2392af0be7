/*
 * The remote console process: start-up in its fixed order, the module tables, the run
 * loop and the ways it ends.
 */
#include "mksRemote.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ipc.h"
#include "kyrnfer.h"
#include "log.h"
#include "vm_assert.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksKeyboard.h"
#include "mksRemoteKyrnfer.h"
#include "mksRemoteVmdb.h"
#include "mksRole.h"
#include "mksXKeyboard.h"
#include "msg.h"
#include "mutexUL.h"
#include "panic.h"
#include "posix.h"
#include "pollDefault.h"
#include "preference.h"
#include "productState.h"
#include "sig.h"
#include "ssl.h"
#include "vthread.h"
#include "util.h"
#include "workerLib.h"

namespace {

// The single instance gP is static, so members without an initializer, such as vnc, poweredOn and
// panics, start at zero.
struct Process {
   std::string vmdbArgs;
   bool haveVmdbArgs;
   int hostFd = -1;
   int serverFd = -1;
   Bool secure = TRUE;
   long protocol;
   Bool vnc;
   std::string logPath;
   // Allocated by strdup and owned here; MainInit frees it once the message layer has been given
   // the locale, and the E option replaces it.
   char *locale;
   Bool poweredOn;
   Bool loopExit;
   // Counts entries into Panic. MKSRemote_Exit reads it to end with a failure when it is reached
   // from inside one.
   int panics;
   const char *argv0 = "zorvik-remotemks";
   MKSRemoteReconnectParams reconnect;
};

Process gP;

/* The locale of a category from the environment, or none for "C" and "POSIX". */
char *
EnvLocale(int category)
{
   // A category already set to a real locale is answered from that. One still at "C" or "POSIX" is
   // switched to the environment's locale for a moment, read, and put back. The caller frees the
   // result.
   const char *cur = setlocale(category, nullptr);
   if (cur == nullptr) {
      Log("LOCALE cannot get initial locale for category %d.\n", category);
      return nullptr;
   }
   if (strcmp(cur, "C") != 0 && strcmp(cur, "POSIX") != 0) {
      return strdup(cur);
   }
   // A copy, because the next setlocale call may overwrite the string that cur points to.
   std::string saved = cur;
   const char *env = setlocale(category, "");
   char *result = nullptr;
   if (env == nullptr) {
      Log("LOCALE cannot set default locale for category %d.\n", category);
   } else if (strcmp(env, "C") != 0 && strcmp(env, "POSIX") != 0) {
      result = strdup(env);
   }
   setlocale(category, saved.c_str());
   return result;
}

/* No catalog locales ship with this console: the built-in English texts. */
char *
ChooseLocale()
{
   // The environment's choice is looked up for the log line alone; the result is NULL whatever it
   // says.
   char *env = EnvLocale(LC_MESSAGES);
   Log("LOCALE %s -> %s\n", env != nullptr ? env : "NULL", "NULL");
   free(env);
   return nullptr;
}

[[noreturn]] void
Usage()
{
   Msg_PostFormat(MSG_ERROR, MSGID(mksMain.dontRunDirectly)
                  "%s: this executable should not be invoked directly.\n", gP.argv0);
   exit(1);
}

// Accepts what strtol reads in base 0, so "16", "0x10" and "020" all give 16. Empty text, trailing
// characters and values too large for a long are refused, and *out is then left as it was.
bool
ParseNumber(const char *s, long *out)
{
   if (s == nullptr || *s == '\0') {
      return false;
   }
   char *end = nullptr;
   // strtol sets errno on overflow but does not clear it on success, so an old value would make a
   // good number look bad.
   errno = 0;
   long v = strtol(s, &end, 0);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *out = v;
   return true;
}

char *
LibDir(const char *def, const char *name)
{
   return Preference_GetPathName(def, name);
}

Bool
MainInit()
{
   SSL_Init(LibDir, "/usr/lib/zorvik", "libdir");
   Bool ok;
   // A path from the L option wins over the preference. Without a log the process does not go on.
   if (!gP.logPath.empty()) {
      ok = Log_Init(gP.logPath.c_str(), nullptr, "");
   } else {
      char *name = Preference_GetPathName(nullptr, "remotemks.logfile");
      ok = Log_Init(name, "remotemks.logfile", "");
      free(name);
   }
   if (!ok) {
      Msg_PostFormat(MSG_ERROR, MSGID(log.initFailed) "Unable to proceed without a log file.\n");
      return FALSE;
   }
   Preference_Dump();
   Msg_SetLocale(gP.locale, "zorvik-mks");
   free(gP.locale);
   gP.locale = nullptr;
   return TRUE;
}

Bool SigInit() { return Sig_Init(); }
Bool WorkerInit() { return WorkerLib_Init(); }
void WorkerExit() { WorkerLib_Exit(); }

Bool
VmdbInit()
{
   return !gP.haveVmdbArgs || MrVmdbParseVmdbArgs(gP.vmdbArgs.c_str());
}

void VmdbExit() { MrVmdb_Exit(); }
Bool KyrnFerInit() { return KyrnFer_Init(); }
void KyrnFerExit() { KyrnFer_Exit(); }

int
MsgQuestion(char const *const *choices, int, const char *id, const char *text)
{
   return MrVmdb_Question(choices, id, text);
}

int
MsgHint(int hintType, const char *id, const char *text)
{
   return MrVmdb_Hint(hintType != 0, id, text);
}

int
MsgProgress(const char *, const char *, int, Bool)
{
   NOT_IMPLEMENTED();
}

Bool
MsgInit()
{
   // With gui.shellMsg set no hooks are installed, and messages do not go through the MrVmdb
   // functions.
   if (!Preference_GetBool(FALSE, "gui.shellMsg")) {
      static const MsgCallback hooks = {MrVmdb_Post, MsgQuestion, MsgProgress, MsgHint};
      Msg_SetCallback(&hooks);
   }
   return TRUE;
}

// The order matters, since the table is started from the top and undone from the bottom. MKSMain
// opens the log the later modules write to, and Msg comes after MKSVmdb because its hooks call
// into that connection. The row with a null name ends the table.
const MKSRemoteModule kMainTable[] = {
   {"MKSMain", MainInit, nullptr},
   {"Sig", SigInit, nullptr},
   {"WorkerLib", WorkerInit, WorkerExit},
   {"MKSVmdb", VmdbInit, VmdbExit},
   {"KyrnFer", KyrnFerInit, KyrnFerExit},
   {"Msg", MsgInit, nullptr},
   {"MKS", MKS_Init, MKS_Exit},
   {nullptr, nullptr, nullptr},
};

// Kept apart from the main table because it belongs to power-on: MKSRemote_PowerOn walks it in IPC
// mode and MKSRemote_Main in VNC mode.
const MKSRemoteModule kSigTable[] = {
   {"SigMKS", MKSRoleSig_Init, MKSRoleSig_Exit},
   {nullptr, nullptr, nullptr},
};

// The process's own typed messages: word-list adapters of the handler table.
void OnPowerOn(uintptr_t *) { MKSRemote_PowerOn(); }
void OnAccepted(uintptr_t *) {}
void OnDoExit(uintptr_t *) { MKSRemote_Exit(); }
void OnFinalize(uintptr_t *) { MKS_Finalize(); }
void OnFarewell(uintptr_t *) { MKS_Farewell(); }
void OnEnableSVGA(uintptr_t *w) { MKS_EnableSVGA((int32)(intptr_t)w[0]); }
// Each word is wider than the value it carries on a 64-bit system. The cast to int32 keeps the low
// half and its sign, so a word of 0xFFFFFFFF arrives as -1.
void OnSetMouseParams(uintptr_t *w) { MKS_SetMouseParams((int32)w[0], (int32)w[1]); }
void OnClientSetMouseParams(uintptr_t *w) { MKS_ClientSetMouseParams((int32)w[0], (int32)w[1]); }
void OnServerMessage(uintptr_t *) { NOT_REACHED(); }
void OnSetLEDs(uintptr_t *w) { MKS_SetLEDs((int)(int32)w[0]); }
void OnClientSetLEDs(uintptr_t *w) { MKS_ClientSetLEDs((int)(int32)w[0]); }
void OnSetTypematicInfo(uintptr_t *w)
{
   MKS_SetTypematicInfo((int)(int32)w[0], (int)(int32)w[1], (int)(int32)w[2]);
}
void OnClientSetTypematicInfo(uintptr_t *w)
{
   MKS_ClientSetTypematicInfo((int)(int32)w[0], (int)(int32)w[1], (int)(int32)w[2]);
}
void OnBeep(uintptr_t *w) { MKS_Beep((int)(int32)w[0], (int)(int32)w[1], (int)(int32)w[2]); }
void OnNotReached(uintptr_t *) { NOT_REACHED(); }
int32 OnNotReachedReply(uintptr_t *) { NOT_REACHED(); return 0; }
void OnRequestFullScreen(uintptr_t *) { MKS_RequestFullScreen(); }
int32 OnIsGrabbed(uintptr_t *) { return MKS_IsGrabbed() ? 1 : 0; }
void OnReleaseAllKeys(uintptr_t *) { MKSKB_ReleaseAllKeys(); }
void OnRelease(uintptr_t *w) { MKS_Release((int32)w[0] != 0, (int32)w[1] != 0); }
void OnUseAbsoluteMouse(uintptr_t *w) { MKS_UseAbsoluteMouse((int32)w[0] != 0); }
void OnClientUseAbsoluteMouse(uintptr_t *w) { MKS_ClientUseAbsoluteMouse((int32)w[0] != 0); }
void OnClientBackdoorSetPtr(uintptr_t *w) { MKS_ClientBackdoorSetPtr((int32)w[0], (int32)w[1]); }

void
OnChangeDirectory(uintptr_t *w)
{
   // This word is the address of the string, unlike the numbers in the adapters above.
   const char *dir = reinterpret_cast<const char *>(w[0]);
   if (dir == nullptr || Posix_Chdir(dir) != 0) {
      int e = errno;
      Warning("Could not change directory to %s: %s\n", dir != nullptr ? dir : "(null)",
              strerror(e));
   }
}

void
OnTestPost(uintptr_t *)
{
   Msg_PostFormat(MSG_ERROR, MSGID(mks.testlocalpost) "MKS: posting to local UI only.\n");
}

void
RegisterHandlers()
{
   IPC_RegisterHandlers();
   static const struct {
      int number;
      uint32 cls;
      KyrnFerHandler fn;
   } kTable[] = {
      {160, 8, OnPowerOn},        {161, 8, OnAccepted},          {162, 136, OnAccepted},
      {163, 136, OnDoExit},       {164, 136, OnChangeDirectory}, {165, 136, OnFinalize},
      {166, 136, OnFarewell},     {169, 136, OnSetMouseParams},  {171, 136, OnEnableSVGA},
      {179, 136, OnAccepted},     {180, 136, OnTestPost},        {218, 8, OnClientSetMouseParams},
      {167, 136, OnSetLEDs},      {168, 136, OnSetTypematicInfo}, {170, 136, OnBeep},
      {172, 136, OnNotReached},   {174, 136, OnRequestFullScreen}, {176, 136, OnReleaseAllKeys},
      {177, 136, OnRelease},      {178, 136, OnUseAbsoluteMouse},
      {215, 8, OnClientBackdoorSetPtr}, {216, 8, OnClientSetLEDs},
      {217, 8, OnClientSetTypematicInfo}, {219, 8, OnClientUseAbsoluteMouse},
   };
   for (const auto &row : kTable) {
      KyrnFer_RegisterHandler(row.number, row.cls, row.fn);
   }
   // These two return a value to the sender, so they have another signature and cannot be rows of
   // the table above.
   KyrnFer_RegisterIntHandler(173, 136, OnNotReachedReply);
   KyrnFer_RegisterIntHandler(175, 136, OnIsGrabbed);
   // All ten numbers lead to NOT_REACHED: none of these messages is expected to arrive in this
   // process.
   for (int n = 190; n <= 199; n++) {
      KyrnFer_RegisterHandler(n, 136, OnServerMessage);
   }
   MKSClient_RegisterHandlers();
}

}  // namespace

Bool
MKSRemote_WalkModuleTable(const MKSRemoteModule *table, Bool init)
{
   // Starts the modules in table order, or undoes them in reverse. If the third of a table fails,
   // the second and then the first are undone and FALSE is returned; the failed module's own exit
   // is not called, so its init has to clean up after itself.
   int n = 0;
   while (table[n].name != nullptr) {
      n++;
   }
   if (!init) {
      for (int i = n - 1; i >= 0; i--) {
         if (table[i].exit != nullptr) {
            table[i].exit();
         }
      }
      return TRUE;
   }
   for (int i = 0; i < n; i++) {
      // A missing init counts as success, and the module's exit, if it has one, still takes part
      // in the undoing.
      if (table[i].init == nullptr || table[i].init()) {
         continue;
      }
      // A module can fail before the message layer is there, so the post depends on it while the
      // log line does not.
      if (Msg_Present()) {
         Msg_PostFormat(MSG_ERROR, MSGID(slavewalktable.nopost)
                        "Module \"%s\" initialization failed.\n", table[i].name);
      }
      Log("Module \"%s\" initialization failed.\n", table[i].name);
      for (int j = i - 1; j >= 0; j--) {
         if (table[j].exit != nullptr) {
            table[j].exit();
         }
      }
      return FALSE;
   }
   return TRUE;
}

Bool
MKSRemote_ReceiveServerFd(void)
{
   // A descriptor travels as control data beside ordinary data, so one byte is read with it; its
   // value is not looked at.
   char data;
   struct iovec iov = {&data, 1};
   // The union gives the byte buffer the alignment a cmsghdr needs.
   union {
      struct cmsghdr align;
      char buf[CMSG_SPACE(sizeof(int))];
   } control;
   memset(&control, 0, sizeof control);
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   ssize_t r;
   do {
      // The flag sets close-on-exec as the descriptor arrives, leaving no moment in which a
      // program started by another thread could inherit it. A call broken off by a signal is
      // repeated.
      r = recvmsg(gP.hostFd, &msg, MSG_CMSG_CLOEXEC);
   } while (r < 0 && errno == EINTR);
   if (r < 0) {
      int e = errno;
      Log("Couldn't receive socket fd: %d %s\n", e, strerror(e));
      return FALSE;
   }
   struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
   // A result of 0 means the other end has closed the socket. Otherwise the message must carry
   // exactly one descriptor, complete: wrong type, wrong length or truncated control data are all
   // refused.
   if (r == 0 || c == nullptr || msg.msg_controllen < 12 || c->cmsg_level != SOL_SOCKET ||
       c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)) ||
       (msg.msg_flags & MSG_CTRUNC) != 0) {
      // A descriptor that did arrive in a malformed message is not kept.
      if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
         int *fds = (int *)CMSG_DATA(c);
         size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t i = 0; i < count && i < 1; i++) {
            close(fds[i]);
         }
      }
      Log("Couldn't receive socket fd, invalid control message\n");
      return FALSE;
   }
   // Copied bytewise because CMSG_DATA need not be aligned for an int.
   memcpy(&gP.serverFd, CMSG_DATA(c), sizeof(int));
   return TRUE;
}

int MKSRemote_ServerFd(void) { return gP.serverFd; }
Bool MKSRemote_IsVNC(void) { return gP.vnc; }

void
MKSRemote_Exit(void)
{
   // Callers count on this not coming back: MKSRemote_Reconnect has no return after calling it.
   // What power-on started is stopped first, while the modules of the main table are still up.
   if (gP.poweredOn) {
      MKSRemote_WalkModuleTable(kSigTable, FALSE);
      if (gP.vnc) {
         VNCClient_Shutdown();
      } else {
         MKS_PowerOff();
         MKSClient_PowerOff();
         MKSRole_SetClient(nullptr);
      }
      gP.poweredOn = FALSE;
   }
   // The modules are undone as at the end of the run (the message layer among them), so
   // the process leaves nothing of the UI's connection half-open.
   MKSRemote_WalkModuleTable(kMainTable, FALSE);
   Log("Remote MKS exit.\n");
   Poll_Exit();
   if (gP.panics > 0) {
      // Reached from inside a panic (its message's post lost the UI): still a failure.
      _exit(1);
   }
   VThread_ExitThread(TRUE);
}

void
MKSRemote_Disconnected(void)
{
   Log("MKS Remote disconnected from server\n");
   // The UI hears of the loss before a reconnect is tried. If the attempt is accepted the process
   // stays alive, and MKSRemote_Reconnect later brings the new socket; otherwise the process ends
   // here.
   MrVmdb_Connected(FALSE);
   if (MrVmdb_AttemptReconnect()) {
      Log("Deferring exit due to pending reconnect notification.\n");
      return;
   }
   MKSRemote_Exit();
}

void
MKSRemote_Reconnect(Bool sslRequired, const MKSRemoteReconnectParams *params)
{
   Log("MKS Remote attempting to reconnect\n");
   gP.secure = sslRequired;
   // The new socket arrives over the same host descriptor as the first one and replaces
   // gP.serverFd.
   if (!MKSRemote_ReceiveServerFd()) {
      Warning("Failed to retrieve new server socket\n");
      MKSRemote_Exit();
   }
   if (!gP.vnc) {
      NOT_IMPLEMENTED();
   }
   // The last argument marks a reconnect; MKSRemote_Main passes FALSE there for the first
   // connection. The peer to verify comes from the caller's params, not from gP.reconnect.
   if (VNCClient_Connect(gP.serverFd, gP.secure, params, TRUE)) {
      Log("MKS Remote successfully reconnected, updating status\n");
      MrVmdb_Connected(TRUE);
   } else {
      Warning("failed to reconnect VNC client to new serverd fd\n");
      MKSRemote_Exit();
   }
}

void
MKSRemote_PowerOn(void)
{
   // A repeated message does nothing. In VNC mode MKSRemote_Main has already set the flag, so a
   // power-on message ends here too.
   if (gP.poweredOn) {
      return;
   }
   if (!MKSRemote_WalkModuleTable(kSigTable, TRUE) || !MKS_PowerOn()) {
      return;
   }
   if (!gP.vnc) {
      if (!MKSClient_PowerOn()) {
         return;
      }
      // In IPC mode the role client is set after MKSClient_PowerOn has succeeded, so input is not
      // routed to a client that failed to start.
      MKSRole_SetClient(MKSClient_RoleClient());
   }
   gP.poweredOn = TRUE;
}

int
MKSRemote_Main(int argc, char **argv)
{
   VThread_Init(1, "mks");
   VThread_SetIsWatched(1, TRUE);
   MutexUL_Init();
   gP.locale = ChooseLocale();
   Msg_SetLocale(gP.locale, "zorvik-mks");
   Poll_InitDefault();
   IPC_Init(nullptr);
   IPCThreadDesc self = {"MKS", 136, 0x100000, FALSE};
   IPC_DeclareModule(&self);
   MKS_SetRemote(TRUE);
   // Comes before Preference_Init so that it is in force when the preferences are loaded. Values
   // from the s option are applied later, over the loaded ones.
   Preference_DisableUserPreferences();
   Preference_Init();
   RegisterHandlers();

   gP.argv0 = argc > 0 ? argv[0] : "zorvik-remotemks";
   gP.serverFd = -1;
   gP.secure = TRUE;
   int c;
   // getopt prints no text of its own; an unknown option or a missing argument reaches the default
   // case and Usage.
   opterr = 0;
   while ((c = getopt(argc, argv, "s:RL:@:H:IE:P:DC:#:")) != -1) {
      long n = 0;
      switch (c) {
      case '@':
         gP.vmdbArgs = optarg;
         gP.haveVmdbArgs = true;
         break;
      case 'H':
         // The range is checked before the cast to int, and F_GETFL fails for a number that is not
         // an open descriptor, so a mistyped one is caught here and not at the first receive.
         if (!ParseNumber(optarg, &n) || n < 0 || n > INT32_MAX || fcntl((int)n, F_GETFL) < 0) {
            Usage();
         }
         gP.hostFd = (int)n;
         break;
      case 'P':
         if (!ParseNumber(optarg, &n)) {
            Usage();
         }
         gP.protocol = n;
         break;
      case 'I':
         gP.secure = FALSE;
         break;
      case 'L':
         gP.logPath = optarg;
         break;
      case 'E':
         free(gP.locale);
         gP.locale = strdup(optarg);
         break;
      case 's':
         Preference_SetFromString(optarg, TRUE);
         break;
      case '#':
         ProductState_Deserialize(optarg);
         break;
      case 'C':
         // Words other than "on" and "off" leave the certificate setting as it was.
         if (strcasecmp(optarg, "on") == 0) {
            SSL_SetCertificateCheck(1);
         } else if (strcasecmp(optarg, "off") == 0) {
            SSL_SetCertificateCheck(-1);
         }
         break;
      case 'D':
      // Accepted without effect, so a command line that has them does not end in Usage.
      case 'R':
         break;
      default:
         Usage();
      }
   }
   if (!gP.haveVmdbArgs) {
      Usage();
   }
   /*
    * The peer the first secure connection must prove to be, as the UI knows it; a
    * reconnect command brings its own.
    */
   char *host = Preference_GetString("", "remotemks.sslHostname");
   char *thumb = Preference_GetString("", "remotemks.sslThumbprint");
   // snprintf cuts a text longer than the field and still ends it with a zero; a null result
   // becomes an empty string.
   snprintf(gP.reconnect.hostName, sizeof gP.reconnect.hostName, "%s", host ? host : "");
   snprintf(gP.reconnect.thumbprint, sizeof gP.reconnect.thumbprint, "%s", thumb ? thumb : "");
   free(host);
   free(thumb);
   // Must come before MKSClient_Connect, which has no argument for the peer. VNCClient_Connect is
   // handed the same values directly.
   MKSClient_SetVerifyParams(gP.reconnect.hostName, gP.reconnect.thumbprint);
   // Without the H option hostFd is still -1, so the receive fails and the process ends with 1.
   if (!MKSRemote_ReceiveServerFd()) {
      return 1;
   }
   // Paired with the KyrnFer_Hold(FALSE) below: module start and the connection to the server both
   // happen between the two.
   KyrnFer_Hold(TRUE);
   // One bit of the P option decides: 3 selects VNC, while 1, or no option at all, selects IPC.
   gP.vnc = (gP.protocol & 2) != 0;
   if (!MKSRemote_WalkModuleTable(kMainTable, TRUE)) {
      return 1;
   }
   Log("MKS Remote protocol is %s\n", gP.vnc ? "VNC" : "IPC");
   if (gP.vnc) {
      MKSRemoteReconnectParams params = gP.reconnect;
      if (!VNCClient_Connect(gP.serverFd, gP.secure, &params, FALSE)) {
         return 1;
      }
      if (!MKSRemote_WalkModuleTable(kSigTable, TRUE)) {
         return 1;
      }
      if (!VNCClient_Init()) {
         return 1;
      }
      // In VNC mode power-on happens here and not through a message, so the flag is set for
      // MKSRemote_Exit to undo it.
      gP.poweredOn = TRUE;
      if (gP.haveVmdbArgs) {
         MrVmdb_SetCanReconnect(TRUE);
      }
   } else {
      MKSClient_Reset();
      if (!MKSClient_Connect(gP.serverFd, gP.secure)) {
         return 1;
      }
      // MKSRemote_Reconnect handles VNC alone, so an IPC console must not offer to reconnect.
      MrVmdb_SetCanReconnect(FALSE);
   }
   KyrnFer_Hold(FALSE);
   MKS_Finalize();
   MrVmdb_Connected(TRUE);
   gP.loopExit = FALSE;
   Poll_Loop(TRUE, &gP.loopExit, 0);
   if (gP.vnc) {
      // Started above in VNC mode, so stopped here when the loop ends, before the client and the
      // modules of the main table.
      MKSRemote_WalkModuleTable(kSigTable, FALSE);
      VNCClient_Shutdown();
   }
   MKSRemote_WalkModuleTable(kMainTable, FALSE);
   return 0;
}

/* The process's panic hook. */
extern "C" void
Panic(const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   // Text beyond 1023 characters is cut. It goes to standard error by a plain write first, which
   // needs neither the log nor stdio to be in working order.
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   if (write(2, buf, strlen(buf)) < 0) {
      // Nothing more can be done about a standard error that refuses the text.
   }
   // Counted before any step that could itself panic. The first entry does the full report, a
   // second one, from inside that report, still tries the log, and a third skips even the log, as
   // that may be what is failing.
   int entry = ++gP.panics;
   if (entry == 1) {
      Log("%s", buf);
      Util_Backtrace(0);
      Log_SetAlwaysKeep(TRUE);
      // A console that dies holding the keyboard gives the X server back first.
      MKSXKeyboard_EmergencyRestore();
      Panic_LoopOnPanic();
      Panic_PostPanicMsg(buf);
      // Ends the first panic's thread; the code below is for the repeated entries.
      VThread_ExitThread(FALSE);
   }
   if (entry == 2) {
      Log("%s", buf);
      Log("Panic loop\n");
   }
   if (write(2, "Panic loop\n", 11) < 0) {
      // As above.
   }
   _exit(1);
}
