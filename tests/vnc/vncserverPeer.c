/*
 * A libvncserver test server as a standard VNC server in front of our decoder:
 * vncserver-peer PORT WIDTH HEIGHT [8] serves a frame buffer on 127.0.0.1:PORT (RFB 3.8,
 * security None) in true colour (8 bits a channel in 32), or colour-mapped in 8 bits with
 * a 3-3-2 colour map when the fourth argument is 8. Scenes come one a line on standard
 * input, each answered "ok" (or "error ...") on standard output once done:
 *   fill X Y W H RGB      paint a rectangle (RGB hexadecimal; the palette index in 8 bits)
 *   copy X Y W H DX DY    move a rectangle by (DX, DY), sent as CopyRect to clients that take it
 *   cut TEXT              server cut text
 *   bell                  a bell
 *   resize W H            a new frame buffer of that size, its old pixels kept where they fit
 *   dump                  "ok W H BYTES-PER-PIXEL" and then the frame buffer's bytes
 *   quit                  ends the server
 * It prints "ready" once listening; end of input ends it too.
 */
#include <poll.h>
#include <rfb/rfb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <arpa/inet.h>

static rfbScreenInfoPtr gScreen;
static int gBytes = 4;

static void Fill(int x, int y, int w, int h, unsigned long v)
{
   for (int j = y; j < y + h; j++) {
      for (int i = x; i < x + w; i++) {
         unsigned char *p = (unsigned char *)gScreen->frameBuffer + j * gScreen->paddedWidthInBytes + i * gBytes;
         if (gBytes == 1) {
            p[0] = (unsigned char)v;
         } else {
            /* Red in the lowest byte, as the server format says. */
            p[0] = (unsigned char)(v >> 16);
            p[1] = (unsigned char)(v >> 8);
            p[2] = (unsigned char)v;
            p[3] = 0;
         }
      }
   }
   rfbMarkRectAsModified(gScreen, x, y, x + w, y + h);
}

static int Inside(int x, int y, int w, int h)
{
   return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= gScreen->width && y + h <= gScreen->height;
}

static void Command(char *line)
{
   int x, y, w, h, dx, dy;
   unsigned long v;
   char *nl = strchr(line, '\n');
   if (nl) {
      *nl = '\0';
   }
   if (sscanf(line, "fill %d %d %d %d %lx", &x, &y, &w, &h, &v) == 5 && Inside(x, y, w, h)) {
      Fill(x, y, w, h, v);
   } else if (sscanf(line, "copy %d %d %d %d %d %d", &x, &y, &w, &h, &dx, &dy) == 6 &&
              Inside(x, y, w, h) && Inside(x + dx, y + dy, w, h)) {
      rfbDoCopyRect(gScreen, x + dx, y + dy, x + dx + w, y + dy + h, dx, dy);
   } else if (strncmp(line, "cut ", 4) == 0) {
      rfbSendServerCutText(gScreen, line + 4, (int)strlen(line + 4));
   } else if (strcmp(line, "bell") == 0) {
      rfbSendBell(gScreen);
   } else if (sscanf(line, "resize %d %d", &w, &h) == 2 && w > 0 && h > 0 && w <= 2048 && h <= 2048) {
      char *fb = calloc((size_t)w * h, (size_t)gBytes);
      int cw = w < gScreen->width ? w : gScreen->width, ch = h < gScreen->height ? h : gScreen->height;
      for (int j = 0; j < ch; j++) {
         memcpy(fb + (size_t)j * w * gBytes, gScreen->frameBuffer + j * gScreen->paddedWidthInBytes,
                (size_t)cw * gBytes);
      }
      char *old = gScreen->frameBuffer;
      if (gBytes == 1) {
         rfbNewFramebuffer(gScreen, fb, w, h, 8, 1, 1);
      } else {
         rfbNewFramebuffer(gScreen, fb, w, h, 8, 3, 4);
      }
      free(old);
   } else if (strcmp(line, "dump") == 0) {
      printf("ok %d %d %d\n", gScreen->width, gScreen->height, gBytes);
      for (int j = 0; j < gScreen->height; j++) {
         fwrite(gScreen->frameBuffer + j * gScreen->paddedWidthInBytes, 1, (size_t)gScreen->width * gBytes, stdout);
      }
      fflush(stdout);
      return;
   } else {
      printf("error %s\n", line);
      fflush(stdout);
      return;
   }
   printf("ok\n");
   fflush(stdout);
}

int main(int argc, char **argv)
{
   if (argc < 4) {
      fprintf(stderr, "usage: %s port width height [8]\n", argv[0]);
      return 2;
   }
   int w = atoi(argv[2]), h = atoi(argv[3]);
   gBytes = argc > 4 && strcmp(argv[4], "8") == 0 ? 1 : 4;
   int zero = 0;
   gScreen = gBytes == 1 ? rfbGetScreen(&zero, NULL, w, h, 8, 1, 1) : rfbGetScreen(&zero, NULL, w, h, 8, 3, 4);
   if (gScreen == NULL) {
      return 1;
   }
   gScreen->frameBuffer = calloc((size_t)w * h, (size_t)gBytes);
   if (gBytes == 1) {
      gScreen->serverFormat.trueColour = FALSE;
      /* 16-bit channels, as the protocol carries them (a byte map goes out unscaled). */
      gScreen->colourMap.count = 256;
      gScreen->colourMap.is16 = TRUE;
      unsigned short *map = malloc(256 * 3 * sizeof *map);
      for (int i = 0; i < 256; i++) {
         map[i * 3] = (unsigned short)(((i >> 5) & 7) * 255 / 7 * 257);
         map[i * 3 + 1] = (unsigned short)(((i >> 2) & 7) * 255 / 7 * 257);
         map[i * 3 + 2] = (unsigned short)((i & 3) * 255 / 3 * 257);
      }
      gScreen->colourMap.data.shorts = map;
   }
   gScreen->port = atoi(argv[1]);
   gScreen->ipv6port = 0;
   gScreen->listenInterface = htonl(INADDR_LOOPBACK);
   gScreen->listen6Interface = "::1";
   gScreen->deferUpdateTime = 0;
   gScreen->alwaysShared = TRUE;
   gScreen->desktopName = "vncserver-peer";
   /* A cursor with an empty mask: nothing is painted into the pictures sent, so clients
    * see the frame buffer as dumped (the server needs some cursor for CopyRect). */
   gScreen->cursor = rfbMakeXCursor(1, 1, " ", " ");
   rfbLogEnable(0);
   rfbInitServer(gScreen);
   if (!rfbIsActive(gScreen)) {
      return 1;
   }
   printf("ready\n");
   fflush(stdout);
   char line[4096];
   for (;;) {
      rfbProcessEvents(gScreen, 10000);
      struct pollfd p = {0, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
         if (fgets(line, sizeof line, stdin) == NULL || strncmp(line, "quit", 4) == 0) {
            break;
         }
         Command(line);
      }
   }
   rfbShutdownServer(gScreen, TRUE);
   return 0;
}
