/*
 * A libvncclient program as a standard VNC client of the stand-in: vncclient-peer PORT
 * ENCODINGS BYTES-PER-PIXEL connects to 127.0.0.1:PORT (security None), asks for the
 * encodings (libvncclient's names, e.g. "zrle") in its own pixel format (4 bytes: 8 bits
 * a channel, red lowest; 2 bytes: 5 bits a channel, red lowest), takes the first full
 * update and writes a header line "W H BPP RSHIFT GSHIFT BSHIFT COPYRECTS" and its frame
 * buffer to standard output. With a fourth argument "next" it first prints "first" after
 * the full update, asks for an incremental one and writes the picture after that one
 * (COPYRECTS counts the CopyRect rectangles it got), after a line "cursor W H HX HY
 * MASK" (MASK one 0 or 1 a pixel, row by row) or "cursor none" for the last cursor
 * shape it was sent. Exit 0 on success, 1 on any failure; gives up after 20 seconds.
 */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int gDone, gCopies;
static GotCopyRectProc gCopy;
static int gCursorW, gCursorH, gHotX, gHotY;
static char gMask[64 * 64 + 1];

static void GotCursor(rfbClient *cl, int xhot, int yhot, int w, int h, int bytesPerPixel)
{
   (void)bytesPerPixel;
   if (w <= 0 || h <= 0 || w * h > 64 * 64 || cl->rcMask == NULL) {
      gCursorW = gCursorH = 0;
      return;
   }
   gCursorW = w;
   gCursorH = h;
   gHotX = xhot;
   gHotY = yhot;
   for (int i = 0; i < w * h; i++) {
      gMask[i] = cl->rcMask[i] ? '1' : '0';
   }
   gMask[w * h] = '\0';
}

static void Finished(rfbClient *cl)
{
   (void)cl;
   gDone++;
}

static void Copied(rfbClient *cl, int sx, int sy, int w, int h, int dx, int dy)
{
   gCopies++;
   gCopy(cl, sx, sy, w, h, dx, dy);
}

/* Handles messages until `updates` updates are complete, at most 20 seconds. */
static int Wait(rfbClient *cl, int updates)
{
   time_t end = time(NULL) + 20;
   while (gDone < updates && time(NULL) < end) {
      int n = WaitForMessage(cl, 100000);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl))) {
         return 0;
      }
   }
   return gDone >= updates;
}

int main(int argc, char **argv)
{
   if (argc != 4 && argc != 5) {
      fprintf(stderr, "usage: %s port encodings bytes-per-pixel [next]\n", argv[0]);
      return 1;
   }
   int bytes = atoi(argv[3]);
   rfbClient *cl = bytes == 2 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
   cl->appData.encodingsString = argv[2];
   cl->appData.compressLevel = 6;
   cl->serverHost = strdup("127.0.0.1");
   cl->serverPort = atoi(argv[1]);
   cl->FinishedFrameBufferUpdate = Finished;
   cl->appData.useRemoteCursor = TRUE;
   cl->GotCursorShape = GotCursor;
   if (!rfbInitClient(cl, NULL, NULL)) {
      return 1;
   }
   gCopy = cl->GotCopyRect;
   cl->GotCopyRect = Copied;
   int ok = Wait(cl, 1);
   if (ok && argc == 5) {
      printf("first\n");
      fflush(stdout);
      ok = SendIncrementalFramebufferUpdateRequest(cl) && Wait(cl, 2);
      if (ok && gCursorW > 0) {
         printf("cursor %d %d %d %d %s\n", gCursorW, gCursorH, gHotX, gHotY, gMask);
      } else if (ok) {
         printf("cursor none\n");
      }
   }
   if (!ok) {
      rfbClientCleanup(cl);
      return 1;
   }
   printf("%d %d %d %d %d %d %d\n", cl->width, cl->height, cl->format.bitsPerPixel, cl->format.redShift,
          cl->format.greenShift, cl->format.blueShift, gCopies);
   fwrite(cl->frameBuffer, 1, (size_t)cl->width * cl->height * cl->format.bitsPerPixel / 8, stdout);
   fflush(stdout);
   rfbClientCleanup(cl);
   return 0;
}
