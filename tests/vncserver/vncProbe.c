/*
 * vnc-probe: a libvncclient viewer the server tests drive.
 *
 *   vnc-probe PORT ENCODINGS BPP PASSWORD OUT [ACTION...]
 *
 * Connects to 127.0.0.1:PORT (PASSWORD "-" for none), asks for ENCODINGS (libvncclient's
 * names) in its own pixel format of BPP bytes, takes the first full update and writes a
 * header line "W H BPP" and the frame buffer to the file OUT. Then it runs the actions
 * in order and closes:
 *   key:SYM        KeyEvent down and up for the keysym (hex or decimal)
 *   down:SYM       KeyEvent down only (the key stays held)
 *   ptr:X,Y,MASK   PointerEvent
 *   cut:N          ClientCutText of N bytes of 'a'
 *   wait           one more framebuffer update (a full request), then writes OUT again
 * Exit 0 on success, 2 when authentication failed, 1 on any other failure; gives up
 * after 20 seconds.
 */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *gPassword;
static int gUpdated;

static void
Quiet(const char *format, ...)
{
   (void)format;
}

static char *
GetPassword(rfbClient *cl)
{
   (void)cl;
   return strdup(gPassword);
}

static void
GotUpdate(rfbClient *cl, int x, int y, int w, int h)
{
   (void)cl; (void)x; (void)y; (void)w; (void)h;
}

static void
Finished(rfbClient *cl)
{
   (void)cl;
   gUpdated = 1;
}

static int
WaitUpdate(rfbClient *cl, time_t deadline)
{
   gUpdated = 0;
   while (!gUpdated) {
      if (time(NULL) > deadline) {
         return 0;
      }
      int n = WaitForMessage(cl, 100000);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl))) {
         return 0;
      }
   }
   return 1;
}

static int
WriteFrame(rfbClient *cl, const char *path, int bytes)
{
   FILE *f = fopen(path, "wb");
   if (f == NULL) {
      return 0;
   }
   fprintf(f, "%d %d %d\n", cl->width, cl->height, bytes);
   fwrite(cl->frameBuffer, (size_t)cl->width * cl->height * bytes, 1, f);
   return fclose(f) == 0;
}

int
main(int argc, char **argv)
{
   if (argc < 6) {
      fprintf(stderr, "usage: %s port encodings bpp password out [action...]\n", argv[0]);
      return 1;
   }
   int bytes = atoi(argv[3]);
   gPassword = argv[4];
   rfbClient *cl = bytes == 2 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
   /* The server's own layout (red highest), so the frame reads as the guest's pixels. */
   if (bytes == 4) {
      cl->format.redShift = 16;
      cl->format.blueShift = 0;
   }
   rfbClientLog = Quiet;
   rfbClientErr = Quiet;
   cl->appData.encodingsString = argv[2];
   cl->appData.useRemoteCursor = FALSE;
   cl->serverHost = strdup("127.0.0.1");
   cl->serverPort = atoi(argv[1]);
   cl->GetPassword = GetPassword;
   cl->GotFrameBufferUpdate = GotUpdate;
   cl->FinishedFrameBufferUpdate = Finished;
   if (!rfbInitClient(cl, NULL, NULL)) {
      /* rfbInitClient frees the client on failure. */
      return strcmp(gPassword, "-") != 0 ? 2 : 1;
   }
   time_t deadline = time(NULL) + 20;
   if (!WaitUpdate(cl, deadline) || !WriteFrame(cl, argv[5], bytes)) {
      rfbClientCleanup(cl);
      return 1;
   }
   for (int i = 6; i < argc; i++) {
      const char *a = argv[i];
      if (strncmp(a, "key:", 4) == 0) {
         uint32_t sym = (uint32_t)strtoul(a + 4, NULL, 0);
         SendKeyEvent(cl, sym, TRUE);
         SendKeyEvent(cl, sym, FALSE);
      } else if (strncmp(a, "down:", 5) == 0) {
         SendKeyEvent(cl, (uint32_t)strtoul(a + 5, NULL, 0), TRUE);
      } else if (strncmp(a, "ptr:", 4) == 0) {
         int x = 0, y = 0, mask = 0;
         sscanf(a + 4, "%d,%d,%d", &x, &y, &mask);
         SendPointerEvent(cl, x, y, mask);
      } else if (strncmp(a, "cut:", 4) == 0) {
         int n = atoi(a + 4);
         char *text = malloc((size_t)n + 1);
         memset(text, 'a', (size_t)n);
         text[n] = '\0';
         SendClientCutText(cl, text, n);
         free(text);
      } else if (strcmp(a, "wait") == 0) {
         SendFramebufferUpdateRequest(cl, 0, 0, cl->width, cl->height, FALSE);
         if (!WaitUpdate(cl, deadline) || !WriteFrame(cl, argv[5], bytes)) {
            rfbClientCleanup(cl);
            return 1;
         }
      }
   }
   rfbClientCleanup(cl);
   return 0;
}
