/*
 * A libvncclient program as a standard VNC client of the stand-in: vncclient-peer PORT
 * ENCODINGS BYTES-PER-PIXEL connects to 127.0.0.1:PORT (security None), asks for the
 * encodings (libvncclient's names, e.g. "zrle") in its own pixel format (4 bytes: 8 bits
 * a channel, red lowest; 2 bytes: 5 bits a channel, red lowest), takes the first full
 * update and writes a header line "W H BPP RSHIFT GSHIFT BSHIFT" and its frame buffer to
 * standard output. Exit 0 on success, 1 on any failure; gives up after 20 seconds.
 */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int gDone;

static void Finished(rfbClient *cl)
{
   (void)cl;
   gDone = 1;
}

int main(int argc, char **argv)
{
   if (argc != 4) {
      fprintf(stderr, "usage: %s port encodings bytes-per-pixel\n", argv[0]);
      return 1;
   }
   int bytes = atoi(argv[3]);
   rfbClient *cl = bytes == 2 ? rfbGetClient(5, 3, 2) : rfbGetClient(8, 3, 4);
   cl->appData.encodingsString = argv[2];
   cl->appData.compressLevel = 6;
   cl->serverHost = strdup("127.0.0.1");
   cl->serverPort = atoi(argv[1]);
   cl->FinishedFrameBufferUpdate = Finished;
   if (!rfbInitClient(cl, NULL, NULL)) {
      return 1;
   }
   time_t end = time(NULL) + 20;
   while (!gDone && time(NULL) < end) {
      int n = WaitForMessage(cl, 100000);
      if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl))) {
         rfbClientCleanup(cl);
         return 1;
      }
   }
   if (!gDone) {
      rfbClientCleanup(cl);
      return 1;
   }
   printf("%d %d %d %d %d %d\n", cl->width, cl->height, cl->format.bitsPerPixel, cl->format.redShift,
          cl->format.greenShift, cl->format.blueShift);
   fwrite(cl->frameBuffer, 1, (size_t)cl->width * cl->height * cl->format.bitsPerPixel / 8, stdout);
   fflush(stdout);
   rfbClientCleanup(cl);
   return 0;
}
