/*
 * vncserve-demo: the VNC server over the real MKS core, front end and primary, with the
 * guest screen of a VM process's VNC console (the stand-in's "vnc-listen").
 *
 *   vncserve-demo VM-PORT [-p password] [-s name=value]...
 *
 * Connects to 127.0.0.1:VM-PORT as the remote console does (RFB 3.8, security None,
 * then the console's VNC session), powers the remote display manager on with the
 * settings given (RemoteDisplay.vnc.enabled is TRUE unless set; -p makes the
 * RemoteDisplay.vnc.key of a password, as a UI would) once the VM's first
 * picture is in, prints "listening <port>", and serves until its standard input ends. Exit 0 after an orderly end, 1 when any step fails.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../support/readExact.h"
#include "base64.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksRemoteMgr.h"
#include "pollDefault.h"
#include "pollInterface.h"
#include "preference.h"
#include "vncClient.h"
#include "vncDes.h"
#include "vthread.h"

namespace {

Bool gExit;

using testio::ReadExact;

/* The VM process's side of its console: RFB 3.8, security None, shared. */
int
ConnectVM(int port)
{
   int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16_t)port);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   char version[12];
   uint8 count = 0, types[255], result[4], none = 1, shared = 1;
   if (s < 0 || connect(s, (sockaddr *)&a, sizeof a) != 0 || !ReadExact(s, version, 12) ||
       write(s, version, 12) != 12 || !ReadExact(s, &count, 1) || count == 0 ||
       !ReadExact(s, types, count) || write(s, &none, 1) != 1 || !ReadExact(s, result, 4) ||
       result[3] != 0 || write(s, &shared, 1) != 1) {
      if (s >= 0) {
         close(s);
      }
      return -1;
   }
   return s;
}

/* The process log on standard error, for the test that runs it. */
void
ToStderr(const char *fmt, va_list ap)
{
   vfprintf(stderr, fmt, ap);
}

void
StdinReadable(void *)
{
   char b[256];
   if (read(0, b, sizeof b) <= 0) {
      gExit = TRUE;
   }
}

}  // namespace

int
main(int argc, char **argv)
{
   if (argc < 2) {
      fprintf(stderr, "usage: %s vm-port [-p password] [-s name=value]...\n", argv[0]);
      return 1;
   }
   int vmPort = atoi(argv[1]);
   logState.logFunc = ToStderr;
   logState.warningFunc = ToStderr;
   VThread_Init(1, "mks");
   Preference_DisableUserPreferences();
   Preference_IDontWantPoll();
   Preference_Init();
   PollDefault_Install();
   MKS_SetRemote(TRUE);
   Preference_SetFromString("RemoteDisplay.vnc.enabled=TRUE", FALSE);
   for (int i = 2; i + 1 < argc; i += 2) {
      if (strcmp(argv[i], "-p") == 0) {
         uint8 key[8], schedule[VNC_DES_SCHEDULE_SIZE];
         char text[200];
         size_t n = 0;
         VNCDes_PasswordKey(argv[i + 1], key);
         VNCDes_MakeKeySchedule(key, VNC_DES_ENCRYPT);
         VNCDes_CopyKeySchedule(schedule);
         Base64_Encode(schedule, sizeof schedule, text, sizeof text, &n);
         std::string line = "RemoteDisplay.vnc.key=" + std::string(text, n);
         Preference_SetFromString(line.c_str(), TRUE);
      } else if (strcmp(argv[i], "-s") != 0 || !Preference_SetFromString(argv[i + 1], TRUE)) {
         fprintf(stderr, "bad setting %s\n", argv[i + 1]);
         return 1;
      }
   }
   int fd = ConnectVM(vmPort);
   MKSRemoteReconnectParams params = {};
   if (fd < 0 || !MKS_Init() || !VNCClient_Connect(fd, FALSE, &params, FALSE) ||
       !VNCClient_Init()) {
      fprintf(stderr, "the VM's console did not start\n");
      return 1;
   }
   /*
    * Viewers are let in once the VM's first picture is in (its last row holds a lit
    * pixel), so the first one sees the VM's screen and not the empty store.
    */
   bool pictured = false;
   for (int i = 0; i < 2000 && !pictured; i++) {
      Poll_LoopTimeout(FALSE, nullptr, 0, 5000);
      MKSModeInfo m;
      MKSHostOpsBackingStore store;
      MKSHostOps_GetMode(&m);
      MKSHostOps_GetServerInfo(&store);
      if (m.width > 0 && m.height > 0 && store.base != nullptr) {
         const uint8 *row = store.base + m.fbOffset + size_t(m.height - 1) * m.bytesPerLine;
         for (uint32 k = 0; k < m.width * (m.bpp / 8) && !pictured; k++) {
            pictured = row[k] != 0;
         }
      }
   }
   if (!pictured) {
      fprintf(stderr, "no picture from the VM\n");
      return 1;
   }
   if (!MKSRemoteMgr_Init() || !MKSRemoteMgr_PowerOn() || MKSRemoteMgr_GetListenPort() == 0) {
      fprintf(stderr, "the VNC server did not start\n");
      return 1;
   }
   printf("listening %d\n", MKSRemoteMgr_GetListenPort());
   fflush(stdout);
   Poll_CallbackDevice(StdinReadable, nullptr, 0, TRUE);
   Poll_Loop(TRUE, &gExit, 0);
   Poll_CallbackRemoveDevice(StdinReadable, nullptr, TRUE);
   MKSRemoteMgr_PowerOff();
   MKSRemoteMgr_Exit();
   VNCClient_Shutdown();
   MKS_Exit();
   return 0;
}
