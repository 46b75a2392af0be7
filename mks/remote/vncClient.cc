/*
 * The VNC client session: socket, decoder callbacks, client messages, the send queue.
 */
#include "vncClient.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "asyncsocket.h"
#include "log.h"
#include "mks.h"
#include "mksGrab.h"
#include "mksHostOps.h"
#include "mksKeyboard.h"
#include "mksMouse.h"
#include "mksRemote.h"
#include "mksRole.h"
#include "msg.h"
#include "pollInterface.h"
#include "preference.h"
#include "raster.h"
#include "sig.h"
#include "sslSocket.h"
#include "vncDecode.h"

namespace {

// A message waiting for a socket. The queue owns buf, a heap block, until Send takes it over again
// or the queue is emptied and the block freed.
struct Queued {
   uint8 *buf;
   uint32 length;
};

// The single session of the process. VNCClient_Shutdown resets it with memset, so every member
// must be valid as all zero bytes; that is why the send queue is held by pointer and not by value.
struct Session {
   VNCDecoder *decoder;
   AsyncSocket *asock;
   Bool connected;
   // Goes out as the incremental byte of the next update request. Clearing it makes that request
   // ask for the whole screen.
   Bool updateRequested;
   MKSModeInfo mode;
   MKSHostOpsBackingStore fb;
   int32 cursorX, cursorY;
   Bool cursorVisible;
   // Set when the server sends cursor state bit 4 and cleared by a grab. It is handed to
   // MKSMouse_SetPosition with each position the server reports.
   Bool serverPositionsPointer;
   MKSHostOpsColor palette[256];
   Bool noBatching;
   // Bounding box of the rectangles since the last completed update, right and bottom exclusive.
   // It counts as empty when right <= left or bottom <= top.
   int32 batchL, batchT, batchR, batchB;
   Bool noSharedFB, noServerPush, noYUV, noZYUV, noTuvex, softwareCursor, useZRLE, nodelay;
   int32 mouseMergeCount, mouseDownMergeCount;
   uint32 lastFlags, mergeCounter;
   Bool flagsSent;
   // Where the decoder wants its next bytes; null means that no read is pending. readFilled counts
   // the bytes already delivered out of readLen.
   uint8 *readBuf;
   uint32 readLen, readFilled;
   std::deque<Queued> *queue;
   // Sum of the lengths in the queue. It has to change together with the queue, since the byte
   // limit in Send relies on it.
   uint32 queuedBytes;
   Bool sharedFBActive;
   void *shmAddr;
   MKSVideoOverlay *streams;   // VNC_CLIENT_VIDEO_STREAMS, or none without overlays
   VNCDecodeCallbacks table;
};

Session gS;

void ShutdownWithExit();

// Reports a failure on the client side to the log and the user, then ends the session. The socket
// is closed when this returns, so callers give up their own work right after it.
void
ClientError(VNCError code)
{
   const char *text = VNC_ErrorString(code);
   Log("VNC CLIENT error: %s\n", text);
   Msg_PostFormat(MSG_ERROR, MSGID(mks.vncClientError)
                  "The client has generated an error (error: %s).  Disconnecting.\n", text);
   ShutdownWithExit();
}

// Runs when the socket has finished with a buffer. Until then the block must stay allocated, so
// Send does not free it after a successful hand-over.
void
SendDone(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

/* Takes the heap buffer. */
Bool
Send(uint8 *buf, uint32 length)
{
   // With a socket, TRUE means that the message was taken over, not that it was delivered: a
   // refused send frees the buffer and still returns TRUE.
   if (gS.asock != nullptr) {
      if (AsyncSocket_Send(gS.asock, buf, (int)length, SendDone, nullptr) != ASOCKERR_SUCCESS) {
         free(buf);
      }
      return TRUE;
   }
   if (gS.queue == nullptr) {
      gS.queue = new std::deque<Queued>();
   }
   // The sum is formed in 64 bits because it could wrap in 32: 0xFFFFFFF0 queued plus 0x20 new
   // bytes would give 0x10 and pass the limit.
   if (gS.queue->size() < VNC_CLIENT_QUEUE_MAX_MESSAGES &&
       (uint64)gS.queuedBytes + length <= VNC_CLIENT_QUEUE_MAX_BYTES) {
      gS.queue->push_back({buf, length});
      gS.queuedBytes += length;
      return TRUE;
   }
   // Over the limit the new message and everything queued are dropped together, and the session
   // ends. A server that missed some of the messages could not be continued with.
   free(buf);
   for (Queued &q : *gS.queue) {
      free(q.buf);
   }
   gS.queue->clear();
   gS.queuedBytes = 0;
   ClientError(VNC_RECONNECT_FAILED);
   return FALSE;
}

// The block is zeroed, and the message builders rely on it: they leave out padding and zero
// fields. On null the error has been reported and the session ended, so a caller only has to
// return.
uint8 *
Alloc(uint32 length, const char *what)
{
   uint8 *buf = (uint8 *)calloc(1, length);
   if (buf == nullptr) {
      Log("VNC CLIENT: failed to allocate memory for %s\n", what);
      ClientError(VNC_OUT_OF_MEMORY);
   }
   return buf;
}

// Big-endian, as the protocol wants it, and only the low 16 bits: a wheel value of -1 is written
// as FF FF.
void
Put16(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 8);
   p[1] = (uint8)v;
}

void
Put32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24);
   p[1] = (uint8)(v >> 16);
   p[2] = (uint8)(v >> 8);
   p[3] = (uint8)v;
}

// Asks for the whole mode area; x and y stay zero from Alloc. For 800x600 with an earlier request
// outstanding or answered, the bytes are 03 01 00 00 00 00 03 20 02 58.
void
SendUpdateRequest()
{
   uint8 *m = Alloc(10, "update request");
   if (m == nullptr) {
      return;
   }
   m[0] = 3;
   m[1] = gS.updateRequested ? 1 : 0;
   Put16(m + 6, gS.mode.width);
   Put16(m + 8, gS.mode.height);
   gS.updateRequested = TRUE;
   Send(m, 10);
}

// Tells whether a preference, or an earlier refusal of the shared frame buffer, keeps an encoding
// out of the list. Encodings without a case here are offered.
bool
Excluded(int32 e)
{
   switch (e) {
   case VNC_ENC_SHARED_FB:
   case VNC_ENC_SHARED_FB_INFO:
      return gS.noSharedFB;
   case VNC_ENC_SERVER_PUSH:
      return gS.noServerPush;
   case VNC_ENC_YUV_OVERLAY:
      return gS.noYUV;
   case VNC_ENC_ZYUV_OVERLAY:
      return gS.noZYUV;
   case VNC_ENC_TUVEX_WINDOW_RECT:
   case VNC_ENC_TUVEX_WINDOW_REGION:
   case VNC_ENC_TUVEX_WINDOW_TITLE:
   case VNC_ENC_TUVEX_ZORDER:
   case VNC_ENC_TUVEX_WINDOW_STATE:
      return gS.noTuvex;
   case VNC_ENC_DEFINE_CURSOR:
      return gS.softwareCursor;
   case VNC_ENC_ZRLE:
   case VNC_ENC_SEEKABLE_ZRLE:
      // The sense is reversed compared with the other cases: ZRLE is offered only when the
      // preference turns it on.
      return !gS.useZRLE;
   default:
      return false;
   }
}

// Takes the decoder's list, drops what Excluded names and sends the rest as one message: 4 header
// bytes and 4 per encoding, so 3 encodings make 16 bytes. It is sent again on reconnect and after
// a refused shared frame buffer, since the new list replaces the old one.
Bool
SendEncodings()
{
   std::vector<int32> list(VNC_MAX_ENCODINGS);
   uint32 count = VNC_MAX_ENCODINGS;
   VNCError e = VNCDecode_GetEncodings(gS.decoder, list.data(), &count);
   // count goes in as the capacity and comes back as the number of entries. A larger number must
   // become an error here, before the loop below would read past the vector.
   if (e == VNC_SUCCESS && count > VNC_MAX_ENCODINGS) {
      e = VNC_TOO_MANY_ENCODINGS;
   }
   if (e != VNC_SUCCESS) {
      Msg_Append(MSGID(mks.vncClientGetEncodingsFailed)
                 "Failed to get VNC encoding list (error: %s).", VNC_ErrorString(e));
      ClientError(e);
      return FALSE;
   }
   std::vector<int32> kept;
   for (uint32 i = 0; i < count; i++) {
      if (!Excluded(list[i])) {
         kept.push_back(list[i]);
      }
   }
   uint32 len = 4 + 4 * (uint32)kept.size();
   uint8 *m = Alloc(len, "encodings");
   if (m == nullptr) {
      return FALSE;
   }
   m[0] = 2;
   Put16(m + 2, (uint32)kept.size());
   for (size_t i = 0; i < kept.size(); i++) {
      Put32(m + 4 + 4 * i, (uint32)kept[i]);
   }
   return Send(m, len);
}

// Common layout for pointer, grab and ungrab messages: type 127, subtype 1, its own length of 24,
// then position, movement, wheel and flags.
void
SendPointerLayout(int32 x, int32 y, int32 dx, int32 dy, int32 wheel, uint32 flags)
{
   uint8 *m = Alloc(24, "pointer event");
   if (m == nullptr) {
      return;
   }
   m[0] = 127;
   m[1] = 1;
   Put16(m + 2, 24);
   Put32(m + 4, (uint32)x);
   Put32(m + 8, (uint32)y);
   Put32(m + 12, (uint32)dx);
   // The vertical movement changes sign on the wire: a dy of 5 is sent as FF FF FF FB.
   Put32(m + 16, (uint32)-dy);
   Put16(m + 20, (uint32)wheel);
   Put16(m + 22, flags);
   Send(m, 24);
}

/* ---- decoder callbacks ---- */

void WatchSocket(AsyncSocket *as);

// Only records the request; VNCClient_Receive fills the buffer later. As the decoder calls this
// from inside VNCDecode_DataReady, reading here would nest one read in another.
void
CbRead(void *, uint8 *buffer, uint32 count)
{
   gS.readBuf = buffer;
   gS.readLen = count;
   gS.readFilled = 0;
   // OnReadable may have stopped watching while nothing was asked for. Before a connection exists
   // there is nothing to watch, and VNCClient_Connect does it then.
   if (gS.asock != nullptr) {
      WatchSocket(gS.asock);
   }
}

void
CbError(void *, VNCError code)
{
   const char *text = VNC_ErrorString(code);
   Log("VNC CLIENT protocol error: %s\n", text);
   Msg_PostFormat(MSG_ERROR, MSGID(mks.vncClientProtocolError)
                  "The client has generated an error parsing the server VNC data stream "
                  "(error: %s).  Disconnecting.\n", text);
   ShutdownWithExit();
}

// Says which server pixel formats are taken. Depth and bits per pixel must fit together: depth 24
// in 32 bits passes, depth 16 in 32 bits does not.
Bool
AcceptFormat(const VNCPixelFormat *pf)
{
   if (pf->depth <= 8 && pf->bitsPerPixel == 8) {
      if (!pf->trueColor) {
         return TRUE;
      }
      // For 8-bit true colour just two channel layouts are accepted, told apart by their shifts;
      // an 8-bit palette format passes without a look at the shifts.
      return (pf->redShift == 0 && pf->greenShift == 3 && pf->blueShift == 6) ||
             (pf->redShift == 4 && pf->greenShift == 2 && pf->blueShift == 0);
   }
   if (!pf->trueColor) {
      return FALSE;
   }
   return ((pf->depth == 15 || pf->depth == 16) && pf->bitsPerPixel == 16) ||
          (pf->depth == 24 && (pf->bitsPerPixel == 24 || pf->bitsPerPixel == 32)) ||
          (pf->depth == 32 && pf->bitsPerPixel == 32);
}

// Checks a new mode, offers it to the decoder and only then makes it current. A refusal ends the
// session with gS.mode and the host display unchanged.
void
CbModeChange(void *, uint32 width, uint32 height, const VNCPixelFormat *pf,
             uint32 bytesPerLine)
{
   MKSModeInfo mode = {};
   if (!AcceptFormat(pf) || !VNC_PixelFormatToMode(pf, &mode)) {
      Warning("SOCKET %d (%d) ", gS.asock ? AsyncSocket_GetID(gS.asock) : -1,
              gS.asock ? AsyncSocket_GetFd(gS.asock) : -1);
      Warning("VNCClientRecvServerHeader received unsupported/invalid mode!\n");
      ClientError(VNC_INVALID_PIXEL_FORMAT);
      return;
   }
   mode.width = width;
   mode.height = height;
   mode.bytesPerLine = bytesPerLine;
   // A pitch of 0 means that the server stated none, so it is not marked as given.
   MKS_FillInMode(&mode, MKS_MODE_DEPTH_GIVEN | MKS_MODE_BPP_GIVEN |
                  (bytesPerLine != 0 ? MKS_MODE_PITCH_GIVEN : 0));
   VNCError e = VNCDecode_SetMode(gS.decoder, &mode);
   if (e != VNC_SUCCESS) {
      // The frame buffer the decoder draws into is too small for the mode.
      ClientError(e);
      return;
   }
   gS.mode = mode;
   MKSHostOps_SetMode(&mode);
   // The old picture is no base for differences in the new mode, so the next request must be a
   // full one.
   gS.updateRequested = FALSE;
}

// Sets the first mode, without a stated pitch, and starts the update cycle: this request is
// followed by one from CbUpdateComplete after each finished update.
void
CbServerInit(void *user, uint32 width, uint32 height, const VNCPixelFormat *pf, const char *,
             uint32)
{
   CbModeChange(user, width, height, pf, 0);
   if (gS.decoder != nullptr) {
      gS.updateRequested = FALSE;
      SendUpdateRequest();
   }
}

void
CbColormap(void *, const uint16 *entries, uint32 first, uint32 end)
{
   // end is exclusive, so 256 is allowed. Together with first <= end this keeps the loop inside
   // the palette; first == end changes no entry.
   if (end > 256 || first > end) {
      Warning("VNCClientRecvColorMap: last colormap entry: %d (max: %d).\n", (int)end, 256);
      ClientError(VNC_INVALID_COLORMAP);
      return;
   }
   for (uint32 i = first; i < end; i++) {
      // The source starts at the first changed colour, not at colour 0: for first 16 and end 18,
      // palette entries 16 and 17 come from entries[0] to entries[5].
      const uint16 *e = entries + 3 * (i - first);
      gS.palette[i] = {e[0], e[1], e[2]};
   }
   if (gS.mode.kind == MKS_MODE_KIND_COLORMAPPED) {
      MKSHostOps_SetColormap(gS.palette, 256,
                             gS.mode.kind == MKS_MODE_KIND_COLORMAPPED ? 7 : 6);
   } else {
      Warning("Received color map from the server in a non-pseudocolor mode.Ignoring.\n");
   }
}

// The converted position is kept even while the cursor is hidden, so that CbCursorState can show
// it in the right place later.
void
CbCursorPosition(void *, uint32 x, uint32 y)
{
   MKS_WindowToGuest((int32)x, (int32)y, &gS.cursorX, &gS.cursorY);
   if (gS.cursorVisible) {
      MKSHostOps_ShowCursor(gS.cursorX, gS.cursorY);
   }
   MKSMouse_SetPosition(gS.cursorX, gS.cursorY, gS.serverPositionsPointer);
}

void CbDefineCursor(void *, const SVGACursorData *cursor) { MKSHostOps_DefineCursor(cursor); }

// Bit 1 shows the cursor, bit 2 selects absolute pointer mode, bit 4 hands pointer positioning to
// the server. With flags 5 the cursor is shown, the mode is relative and the server positions the
// pointer.
void
CbCursorState(void *, uint32 flags)
{
   MKS_UseAbsoluteMouse((flags & 2) != 0);
   /* The core tells the pointer only with a display; the send path needs the mode anyway. */
   MKSMouse_SetAbsolute((flags & 2) != 0);
   gS.cursorVisible = (flags & 1) != 0;
   if (gS.cursorVisible) {
      MKSHostOps_ShowCursor(gS.cursorX, gS.cursorY);
   } else {
      MKSHostOps_HideCursor();
   }
   // This bit only switches positioning on. Its absence leaves the setting alone;
   // VNCClient_SendGrab is what takes it back.
   if (flags & 4) {
      gS.serverPositionsPointer = TRUE;
      MKSMouse_SetPosition(gS.cursorX, gS.cursorY, TRUE);
   }
}

void
CbTypematic(void *, uint32 enabled, uint32 delay, uint32 rate)
{
   MKS_SetTypematicInfo((int)(enabled & 1), (int)delay, (int)rate);
}

void
CbCutText(void *, const char *text, uint32 length)
{
   if (MKS_SelectionBegin(length)) {
      MKS_SelectionAppend(text, length);
   } else {
      Warning("MKS set host selection: host GUI not available?!\n");
   }
}

void
CbLeds(void *, uint32 state)
{
   Log("VNC CLIENT LED state %#x\n", state);
   MKS_SetLEDs((int)state);   // the host's lock indicators follow the guest's while grabbed
}

void
CbVmState(void *, uint32 state)
{
   // Both low bits must be set. A state of 1 or 2 alone posts nothing.
   if ((state & 3) == 3) {
      Msg_PostFormat(MSG_INFO, MSGID(mks.vncClientFullScreen)
                     "Console display updates disabled. The server console for this virtual "
                     "machine has gone into full screen mode, and the server console uses "
                     "direct VGA. Your console display will not be updated during this "
                     "period. The display will refresh naturally after the server console "
                     "exits full screen mode\n");
   }
}

// Collects changed areas for CbUpdateComplete, for ordinary and shared frame buffer rectangles
// alike. Areas (0,0)-(10,10) and (50,50)-(60,60) become one box (0,0)-(60,60), which may cover
// unchanged pixels too.
void
CbRect(void *, uint32 x, uint32 y, uint32 width, uint32 height)
{
   int32 l = (int32)x, t = (int32)y, r = (int32)(x + width), b = (int32)(y + height);
   if (gS.noBatching) {
      MKSHostOps_UpdateRect(l, t, r, b);
      return;
   }
   // An empty box is replaced and not merged: its zeros would otherwise stretch the result to the
   // top left corner.
   if (gS.batchR <= gS.batchL || gS.batchB <= gS.batchT) {
      gS.batchL = l;
      gS.batchT = t;
      gS.batchR = r;
      gS.batchB = b;
   } else {
      gS.batchL = MIN(gS.batchL, l);
      gS.batchT = MIN(gS.batchT, t);
      gS.batchR = MAX(gS.batchR, r);
      gS.batchB = MAX(gS.batchB, b);
   }
}

// Tries to use the server's System V shared memory segment as the frame buffer. The 4-byte handle
// is the segment id in host byte order. When any step fails, the client withdraws the encoding and
// goes on without it.
void
CbSharedFBInfo(void *, uint32 size, uint32 kind, uint32 handleLength, const uint8 *handle)
{
   int32 id = -1;
   if (handleLength == 4) {
      memcpy(&id, handle, 4);
   }
   Bool attached = FALSE;
   if (!gS.noSharedFB && kind == 2 && handleLength == 4 && id != -1) {
      // Only a segment that really holds the announced size and the whole mode is used.
      struct shmid_ds ds;
      // Widened before multiplying: a pitch of 65536 and a height of 65536 would give 0 in 32 bits
      // and let any segment pass.
      uint64 need = (uint64)gS.mode.bytesPerLine * gS.mode.height;
      if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz >= size && size >= need) {
         void *addr = shmat(id, nullptr, SHM_RDONLY);
         // shmat reports failure as (void *)-1 and not as null.
         if (addr != (void *)-1) {
            MKSHostOpsBackingStore store = {(uint8 *)addr, size, nullptr, id, 0};
            // The mapping is registered before the host side gets its address, and unregistered
            // before shmdt if the host side declines it.
            Sig_TrackMappedRegion(TRUE, TRUE, addr, size);
            if (MKSHostOps_SetSharedFB(&store)) {
               gS.shmAddr = addr;
               gS.sharedFBActive = TRUE;
               attached = TRUE;
            } else {
               Sig_TrackMappedRegion(FALSE, TRUE, addr, size);
               shmdt(addr);
            }
         }
      }
   }
   if (!attached) {
      Log("VNC CLIENT shared frame buffer refused\n");
      // Excluded now holds back both shared frame buffer encodings, so the list sent below no
      // longer offers them. Clearing updateRequested makes the next request a full one.
      gS.noSharedFB = TRUE;
      if (gS.sharedFBActive) {
         MKSHostOps_ResizeSharedFB();
         gS.sharedFBActive = FALSE;
      }
      gS.updateRequested = FALSE;
      SendEncodings();
   }
}

/*
 * A frame of a video stream, or its end (no data): the stream's record follows it and
 * goes to the host side, which shows it (an overlay of its own or drawn in software).
 * The frame comes from the VM: its size must hold what the conversion reads.
 */
void
CbVideoFrame(void *, uint32 id, uint32 colorKey, const uint8 *data, uint32 length,
             uint32 format, uint32 frameWidth, uint32 frameHeight, uint32 x, uint32 y,
             uint32 width, uint32 height)
{
   if (id >= VNC_CLIENT_VIDEO_STREAMS) {
      Log("VNC CLIENT video stream id %d invalid\n", (int)id);
      return;
   }
   if (gS.streams == nullptr) {
      return;
   }
   MKSVideoOverlay &o = gS.streams[id];
   // Only enabled is cleared at the end of a stream; the other fields of the record keep their
   // last values. The host side is told through a frame without data.
   if (length == 0 || data == nullptr) {
      o.enabled = 0;
      MKSVideoFrame f = {id, nullptr, &o};
      MKSHostOps_VideoFlush(&f);
      return;
   }
   // Just the low 16 bits count, which also keeps the pitch arithmetic below far from overflowing.
   uint32 w = frameWidth & 0xFFFF, h = frameHeight & 0xFFFF;
   uint32 fourcc;
   switch (format) {
   case 2:
      fourcc = RASTER_VIDEO_YV12;
      // Each row is rounded up to a multiple of 4 bytes. A width of 322 gives 324 for the luma
      // plane and, from 161, 164 for the two chroma planes.
      o.pitch[0] = (w + 3) & ~3u;
      o.pitch[1] = o.pitch[2] = (w / 2 + 3) & ~3u;
      break;
   case 1:
   case 3:
      fourcc = format == 1 ? RASTER_VIDEO_YUY2 : RASTER_VIDEO_UYVY;
      // These formats are packed with two bytes per pixel, so there is one plane and the other two
      // pitches are 0.
      o.pitch[0] = 2 * w;
      o.pitch[1] = o.pitch[2] = 0;
      break;
   default:
      Log("VNC CLIENT video unknown format %d\n", (int)format);
      return;
   }
   uint32 need = 0;
   if (!RasterComputeVideoAttributes(fourcc, w, h, &need, nullptr, nullptr) || length < need) {
      Log("VNC CLIENT video frame of %u bytes too short for %ux%u\n", length, w, h);
      return;
   }
   o.enabled = 1;
   // A key of all ones stands for no colour key. Bit 0 of flags says whether colorKey is in force,
   // so the stale value may stay.
   if ((int32)colorKey == -1) {
      o.flags &= ~1u;
   } else {
      o.flags |= 1u;
      o.colorKey = (int32)colorKey;
   }
   o.format = fourcc;
   o.dataOffset = 0;
   o.dataSize = length;
   o.width = w;
   o.height = h;
   o.srcX = o.srcY = 0;
   o.srcWidth = w;
   o.srcHeight = h;
   o.dstX = (int32)(x & 0xFFFF);
   o.dstY = (int32)(y & 0xFFFF);
   o.dstWidth = width & 0xFFFF;
   o.dstHeight = height & 0xFFFF;
   MKSVideoFrame f = {id, data, &o};
   MKSHostOps_VideoFlush(&f);
}

// Lives outside the session, so VNCClient_Shutdown does not reset it; it counts over the life of
// the process.
uint32 gUpdatesApplied;

/*
 * The frame counter an operator can ask for with "remotemks.statsFile": the file is
 * replaced (written beside it, then renamed, so a reader never sees half of it) at the
 * first frame and then at most every 100 ms while frames come, and once more 100 ms
 * after a frame it did not show, with the frames shown so far and the system's monotonic
 * clock, in milliseconds, at the first and at the last of them. Frames per second are
 * the difference of two readings; a reading 100 ms after the last frame is exact.
 */
struct FrameStats {
   std::string path;
   // writtenMs starts far in the past so that the 100 ms test cannot hold before the first write,
   // even shortly after boot.
   double firstMs = 0, lastMs = 0, writtenMs = -1e9;
   bool trailing = false;   // the write after the last frames is due
};
FrameStats gStats;

void WriteFrameStats(bool force);

void
TrailingFrameStats(void *)
{
   // Cleared before writing: the timer has fired, and a later frame must be able to register a new
   // one.
   gStats.trailing = false;
   WriteFrameStats(true);
}

double
MonotonicMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void
WriteFrameStats(bool force)
{
   if (gStats.path.empty()) {
      return;
   }
   // Time is measured between frames. After a write for the frame at 1000 ms, a frame at 1040 ms
   // is not written but registers the late write; one at 1060 ms finds it registered and adds
   // nothing.
   if (!force && gStats.lastMs - gStats.writtenMs < 100) {
      if (!gStats.trailing &&
          MKSRole_PollCallbackAdd(0, TrailingFrameStats, nullptr, POLL_REALTIME, 100000,
                                  nullptr) == 0) {
         gStats.trailing = true;
      }
      return;
   }
   // Set before the file is opened, so a path that cannot be written is tried again only after the
   // interval and not at each frame.
   gStats.writtenMs = gStats.lastMs;
   std::string tmp = gStats.path + ".new";
   FILE *f = fopen(tmp.c_str(), "w");
   if (f == nullptr) {
      return;
   }
   fprintf(f, "frames %u\nfirstFrameMs %.3f\nlastFrameMs %.3f\n", gUpdatesApplied,
           gStats.firstMs, gStats.lastMs);
   // The result of fclose matters because buffered output may fail only there; a short file must
   // not replace the good one.
   if (fclose(f) != 0 || rename(tmp.c_str(), gStats.path.c_str()) != 0) {
      unlink(tmp.c_str());
   }
}

// Ends one update: the collected box goes to the host side, the display is flushed, and only then
// is the next update asked for. The server is thus paced by how fast the client shows frames.
void
CbUpdateComplete(VNCDecoder *, void *)
{
   gUpdatesApplied++;
   if (!gS.noBatching && gS.batchR > gS.batchL && gS.batchB > gS.batchT) {
      MKSHostOps_UpdateRect(gS.batchL, gS.batchT, gS.batchR, gS.batchB);
   }
   // Leaves an empty box, so the next update starts its own.
   gS.batchL = gS.batchT = gS.batchR = gS.batchB = 0;
   MKSHostOps_FlushUpdates();
   MKSHostOps_UpdateComplete();
   SendUpdateRequest();
   if (!gStats.path.empty()) {
      gStats.lastMs = MonotonicMs();
      if (gUpdatesApplied == 1) {
         gStats.firstMs = gStats.lastMs;
      }
      WriteFrameStats(gUpdatesApplied == 1);
   }
}

/*
 * Besides the MKS tick's read (every 10 ms), the socket is read as soon as it becomes
 * readable: a frame then waits for no tick on its way to the window, and the next
 * update request goes out at once. The tick still reads what a secure socket holds
 * decrypted but not yet taken.
 */
int gReadFd = -1;

void UnwatchSocket();

void
OnReadable(void *)
{
   if (gS.readBuf == nullptr) {
      // Nothing asked for: bytes left waiting would wake the loop at once, again and
      // again. The decoder's next read request watches the socket again.
      UnwatchSocket();
      return;
   }
   VNCClient_Receive();
}

// Does nothing while a descriptor is watched, so CbRead can call it for each request. If
// registering fails, gReadFd stays -1 and the next request tries again; the tick reads meanwhile.
void
WatchSocket(AsyncSocket *as)
{
   int fd = AsyncSocket_GetFd(as);
   if (gReadFd < 0 && fd >= 0 && MKSRole_PollCallbackAdd(POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnReadable,
                                          nullptr, POLL_DEVICE, fd, nullptr) == 0) {
      gReadFd = fd;
   }
}

// The removal has to name the same flags, function, data and type as the registration in
// WatchSocket. It is called before the socket is closed, so that the poll loop does not hold a
// closed descriptor.
void
UnwatchSocket()
{
   if (gReadFd >= 0) {
      MKSRole_PollCallbackRemove(POLL_FLAG_READ | POLL_FLAG_PERIODIC, OnReadable, nullptr,
                                 POLL_DEVICE);
      gReadFd = -1;
   }
}

// Closes the connection and asks the program to exit. It can run inside a decoder callback, so it
// leaves the decoder alone; VNCClient_Shutdown releases that and the rest of the session.
void
ShutdownWithExit()
{
   Log("VNC CLIENT shutdown\n");
   if (gUpdatesApplied > 0) {
      WriteFrameStats(true);
   }
   Log("VNC CLIENT closing client socket\n");
   if (gS.asock != nullptr) {
      UnwatchSocket();
      AsyncSocket_Close(gS.asock);
      gS.asock = nullptr;
   }
   Log("VNC client shutdown complete, exiting\n");
   MKSRemote_Exit();
}

void RoleSendKey(uint16 sc, Bool down) { VNCClient_SendKey(sc, down); }

// The entries follow the slot order of MKSRoleClient. The null one is setFocus: focus changes send
// nothing here.
const MKSRoleClient kRoleClient = {
   "VNC", RoleSendKey, VNCClient_SendPointer, VNCClient_SendGrab, VNCClient_SendUngrab,
   VNCClient_SendCutText, nullptr, VNCClient_Receive,
};

}  // namespace

const MKSRoleClient *
VNCClient_RoleClient(void)
{
   return &kRoleClient;
}

// Wraps the descriptor in an SSL socket, verifies the peer when secure is set, and makes it the
// session's socket. Once the SSL socket exists, each failure path closes it; if it cannot be
// created, the descriptor is not closed here.
Bool
VNCClient_Connect(int fd, Bool secure, const MKSRemoteReconnectParams *params, Bool reconnect)
{
   SSLSock sock = SSL_NewSocket(fd, FALSE);
   if (sock == nullptr) {
      Warning("VNC CLIENT failed to create new SSL socket for rivur connection\n");
      return FALSE;
   }
   if (secure) {
      SSLVerifyParam vp = {};
      if (params != nullptr) {
         memcpy(vp.hostName, params->hostName, sizeof vp.hostName);
         memcpy(vp.thumbprint, params->thumbprint, sizeof vp.thumbprint);
         // The copied fields have a fixed size and may be full, so the last byte is forced to be a
         // terminator.
         vp.hostName[sizeof vp.hostName - 1] = '\0';
         vp.thumbprint[sizeof vp.thumbprint - 1] = '\0';
      }
      if (!SSL_ConnectAndVerify(sock, &vp)) {
         Warning("VNC CLIENT SSL connect failed on SSL socket\n");
         SSL_CloseSocket(sock);
         return FALSE;
      }
   }
   int err = 0;
   AsyncSocket *as = AsyncSocket_AttachToSSLSock(sock, nullptr, &err);
   if (as == nullptr) {
      Warning("VNC CLIENT AsyncSocket attach failed, error %d: %s\n", err,
              AsyncSocket_Err2String(err));
      SSL_CloseSocket(sock);
      return FALSE;
   }
   if (AsyncSocket_GetState(as) != AsyncSocketConnected) {
      Warning("VNC CLIENT socket is not connected!\n");
      AsyncSocket_Close(as);
      return FALSE;
   }
   // Errors the socket reports by itself take the same path as errors found while reading.
   AsyncSocket_SetErrorFn(as, [](int code, AsyncSocket *, void *) { VNCClient_SocketError(code); },
                          nullptr);
   AsyncSocket_UseNodelay(as, Preference_GetBool(TRUE, "RemoteDisplay.vnc.nodelay"));
   // The old watch must go first: WatchSocket ignores a new socket while gReadFd is set, and the
   // loop would keep waiting on the former descriptor.
   UnwatchSocket();
   gS.asock = as;
   gS.connected = TRUE;
   WatchSocket(as);
   // On reconnect the encodings go first, then the messages queued while there was no socket, in
   // their old order. The existing decoder then starts again at the server's init message.
   if (reconnect && gS.decoder != nullptr) {
      SendEncodings();
      if (gS.queue != nullptr) {
         // The queue is swapped out before sending because Send appends to gS.queue whenever there
         // is no socket, which would change the container being walked.
         std::deque<Queued> q;
         q.swap(*gS.queue);
         gS.queuedBytes = 0;
         for (Queued &m : q) {
            Send(m.buf, m.length);
         }
      }
      // A half-filled read belongs to the old connection; the restarted decoder makes its own
      // request.
      gS.readBuf = nullptr;
      gS.readLen = gS.readFilled = 0;
      gS.updateRequested = FALSE;
      VNCDecode_Start(gS.decoder, nullptr, VNC_DECODE_START_SERVER_INIT);
   }
   // Without a reconnect, queued messages are discarded. An encoding list that VNCClient_Init had
   // sent before this call would be lost too, so the first connection has to come before it.
   if (gS.queue != nullptr) {
      for (Queued &m : *gS.queue) {
         free(m.buf);
      }
      gS.queue->clear();
      gS.queuedBytes = 0;
   }
   return TRUE;
}

// Powers on the MKS core, reads the preferences and builds the decoder with its callbacks and
// buffer. After a failure, what was built stays in gS for VNCClient_Shutdown to release.
Bool
VNCClient_Init(void)
{
   if (!MKS_PowerOn()) {
      return FALSE;
   }
   gS.noBatching = Preference_GetBool(FALSE, "RemoteDisplay.noUpdateBatching");
   if (gS.noBatching) {
      Log("VNC CLIENT: not batching incoming updates\n");
   }
   gS.mouseMergeCount = Preference_GetLong(0, "RemoteDisplay.mouseMergeCount");
   gS.mouseDownMergeCount = Preference_GetLong(0, "RemoteDisplay.mouseDownMergeCount");
   gS.noSharedFB = Preference_GetBool(FALSE, "RemoteDisplay.noSharedFB");
   // On by default, like noTuvex below: these encodings are offered only when the preference is
   // set to false.
   gS.noServerPush = Preference_GetBool(TRUE, "RemoteDisplay.noServerPush");
   gS.noYUV = Preference_GetBool(FALSE, "RemoteDisplay.noYUVOverlayRect");
   gS.noZYUV = Preference_GetBool(FALSE, "RemoteDisplay.noZYUVOverlayRect");
   gS.noTuvex = Preference_GetBool(TRUE, "RemoteDisplay.noTuvex");
   gS.softwareCursor = Preference_GetBool(FALSE, "RemoteDisplay.softwareCursor");
   gS.useZRLE = Preference_GetBool(FALSE, "RemoteDisplay.vnc.useZRLE");
   char *stats = Preference_GetPathName(nullptr, "remotemks.statsFile");
   if (stats != nullptr && *stats != '\0') {
      gStats.path = stats;
      Log("VNC CLIENT: frame counts go to %s\n", stats);
   }
   free(stats);
   // One permitted overlay encoding is enough to need the records. With both ruled out there is no
   // array, and the video callback stays null.
   if (!(gS.noYUV && gS.noZYUV)) {
      gS.streams = static_cast<MKSVideoOverlay *>(
         calloc(VNC_CLIENT_VIDEO_STREAMS, sizeof(MKSVideoOverlay)));
      if (gS.streams == nullptr) {
         return FALSE;
      }
   }
   VNCError e = VNCDecode_Create(&gS.decoder);
   if (e != VNC_SUCCESS) {
      Msg_Append(MSGID(mks.vncClientNoDecoder) "Failed to allocate VNC decoder (error: %s).",
                 VNC_ErrorString(e));
      ShutdownWithExit();
      return FALSE;
   }
   VNCDecodeCallbacks &t = gS.table;
   memset(&t, 0, sizeof t);
   t.read = CbRead;
   t.error = CbError;
   t.modeChange = CbModeChange;
   t.serverInit = CbServerInit;
   t.colormap = CbColormap;
   t.cursorPosition = CbCursorPosition;
   t.defineCursor = CbDefineCursor;
   t.cursorState = CbCursorState;
   t.typematicInfo = CbTypematic;
   t.cutText = CbCutText;
   t.ledState = CbLeds;
   t.vmState = CbVmState;
   t.rectUpdated = CbRect;
   t.sharedFBRect = CbRect;
   t.sharedFBInfo = CbSharedFBInfo;
   t.updateComplete = CbUpdateComplete;
   if (gS.streams != nullptr) {
      t.videoFrame = CbVideoFrame;
   }
   e = VNCDecode_SetCallbacks(gS.decoder, &t);
   if (e != VNC_SUCCESS) {
      Msg_Append(MSGID(mks.vncClientNoCallbacks)
                 "Failed to set VNC decoder callbacks (error: %s).", VNC_ErrorString(e));
      ShutdownWithExit();
      return FALSE;
   }
   // The decoder draws straight into this store, so it is fetched only after the power-on above.
   MKSHostOps_GetServerInfo(&gS.fb);
   // The decoder gets the real length of the store, so a mode beyond it is refused.
   e = VNCDecode_SetFrameBuffer(gS.decoder, gS.fb.base, MIN(gS.fb.size, 0x1000000u));
   if (e != VNC_SUCCESS) {
      Msg_Append(MSGID(mks.vncClientSetSetFailed)
                 "Failed to set VNC decoder buffer (error: %s).", VNC_ErrorString(e));
      ShutdownWithExit();
      return FALSE;
   }
   MKSRole_SetClient(&kRoleClient);
   if (!SendEncodings()) {
      return FALSE;
   }
   // Started last, because the decoder's requests arrive through the callbacks and its output goes
   // to the buffer set above.
   VNCDecode_Start(gS.decoder, nullptr, VNC_DECODE_START_SERVER_INIT);
   return TRUE;
}

// Releases the session in an order that keeps callbacks away from freed state: timer and socket
// watch first, then the input hooks, the MKS core, the decoder and finally the memory.
void
VNCClient_Shutdown(void)
{
   // A pending late write would otherwise fire after the session is gone. The forced write below
   // takes its place.
   if (gStats.trailing) {
      MKSRole_PollCallbackRemove(0, TrailingFrameStats, nullptr, POLL_REALTIME);
      gStats.trailing = false;
   }
   if (gUpdatesApplied > 0) {
      WriteFrameStats(true);  // the last frames, however close to the previous write
   }
   if (gS.asock != nullptr) {
      UnwatchSocket();
      AsyncSocket_Close(gS.asock);
   }
   // From here on the input hooks send nothing. A key arriving later would otherwise be queued in
   // a session being torn down.
   MKSRole_SetClient(nullptr);
   MKS_PowerOff();
   if (gS.decoder != nullptr) {
      VNCDecode_Destroy(gS.decoder);
   }
   if (gS.queue != nullptr) {
      for (Queued &m : *gS.queue) {
         free(m.buf);
      }
      delete gS.queue;
   }
   if (gS.shmAddr != nullptr) {
      shmdt(gS.shmAddr);
   }
   free(gS.streams);
   // Clears the pointers freed above. The null decoder is also what VNCClient_Receive checks after
   // handing over data.
   memset(&gS, 0, sizeof gS);
}

// Moves what the socket holds into the decoder's pending request and lets the decoder ask for
// more, until no data or no request is left. Both the poll callback and the MKS tick come here.
void
VNCClient_Receive(void)
{
   // Large reads: a full-screen update is megabytes, and this runs once a tick.
   static uint8 buf[65536];
   // The round limit lets the poll loop run again under a steady stream: through the small buffer,
   // at most 256 times 64 KiB, or 16 MiB, is taken in one call.
   for (int rounds = 0; gS.asock != nullptr && gS.readBuf != nullptr && rounds < 256; rounds++) {
      int got = 0;
      uint32 want = gS.readLen - gS.readFilled;
      // With 100000 bytes asked for and 20000 present, the missing 80000 exceed the buffer and are
      // read in place. Once 10000 are missing, the small buffer is used and may also pick up bytes
      // of later requests.
      if (want >= sizeof buf) {
         // A large request (a video frame, a raw rectangle) takes the bytes in place,
         // without a second copy through the small buffer.
         want = MIN(want, (uint32)INT_MAX);
         // A timeout of 0 takes what is there without waiting, so ASOCKERR_TIMEOUT is a normal
         // result and got tells how much arrived.
         int r = AsyncSocket_RecvBlocking(gS.asock, gS.readBuf + gS.readFilled, (int)want,
                                          &got, 0);
         if (r != ASOCKERR_SUCCESS && r != ASOCKERR_TIMEOUT) {
            VNCClient_SocketError(r);
            return;
         }
         if (got <= 0) {
            return;
         }
         gS.readFilled += (uint32)got;
         if (gS.readFilled == gS.readLen) {
            // Cleared before the call, since the decoder normally sets its next request from
            // inside it; clearing afterwards would wipe that request.
            gS.readBuf = nullptr;
            VNCDecode_DataReady(gS.decoder);
            // A callback run by the decoder may have shut the session down, and then nothing in gS
            // may be used any more.
            if (gS.decoder == nullptr) {
               return;
            }
         }
         continue;
      }
      int r = AsyncSocket_RecvBlocking(gS.asock, buf, sizeof buf, &got, 0);
      if (r != ASOCKERR_SUCCESS && r != ASOCKERR_TIMEOUT) {
         VNCClient_SocketError(r);
         return;
      }
      if (got <= 0) {
         return;
      }
      uint32 off = 0;
      // One read can serve several requests: with 4, 12 and 1000 bytes asked for in turn, 500
      // received bytes fill the first two and put 484 into the third. The buffer is not kept
      // between rounds, so all of it is handed out here.
      while (off < (uint32)got && gS.readBuf != nullptr) {
         uint32 n = MIN((uint32)got - off, gS.readLen - gS.readFilled);
         memcpy(gS.readBuf + gS.readFilled, buf + off, n);
         gS.readFilled += n;
         off += n;
         if (gS.readFilled == gS.readLen) {
            gS.readBuf = nullptr;
            VNCDecode_DataReady(gS.decoder);
            if (gS.decoder == nullptr) {
               return;
            }
         }
      }
      if (off < (uint32)got) {
         // The decoder stopped asking (it failed): what is left has no reader.
         return;
      }
   }
}

// Drops a failed or closed connection but keeps the decoder and the session, so that
// VNCClient_Connect can resume them. Until then Send queues messages within its limits.
void
VNCClient_SocketError(int code)
{
   if (code == ASOCKERR_REMOTE_DISCONNECT) {
      Log("VNC CLIENT socket closed (EOF)\n");
   } else {
      Warning("VNC CLIENT received socket error %d: %s\n", code, AsyncSocket_Err2String(code));
   }
   if (gS.asock != nullptr) {
      UnwatchSocket();
      AsyncSocket_Close(gS.asock);
      gS.asock = nullptr;
   }
   gS.connected = FALSE;
   // The session may end here; that happens outside the MKS tick that read the socket,
   // so the tick is not removed while it runs.
   if (MKSRole_PollCallbackAdd(2, [](void *) { MKSRemote_Disconnected(); }, nullptr, 1, 0,
                               nullptr) != 0) {
      // If the deferred call cannot be registered, the program is told directly, so the loss of
      // the connection does not go unnoticed.
      MKSRemote_Disconnected();
   }
}

// Type 127, subtype 0, length 8, scan code, state. Pressing 0x1C sends 7F 00 00 08 00 1C 01 00.
void
VNCClient_SendKey(uint16 scanCode, Bool down)
{
   uint8 *m = Alloc(8, "key event");
   if (m == nullptr) {
      return;
   }
   m[0] = 127;
   m[1] = 0;
   Put16(m + 2, 8);
   Put16(m + 4, scanCode);
   m[6] = down ? 1 : 0;
   Send(m, 8);
}

void
VNCClient_SendPointer(const MKSMouseEvent *ev)
{
   Bool absolute = MKSMouse_IsAbsolute();
   // In absolute mode the local cursor moves at once, without waiting for the server to report the
   // position. The converted coordinates serve only this; the message below carries the event's
   // own x and y.
   if (absolute) {
      int32 x = ev->x, y = ev->y, gx, gy;
      MKSMouse_FromAbsolute(&x, &y);
      MKS_WindowToGuest(x, y, &gx, &gy);
      gS.cursorX = gx;
      gS.cursorY = gy;
      if (gS.cursorVisible) {
         MKSHostOps_ShowCursor(gx, gy);
      }
      MKSMouse_SetPosition(gx, gy, TRUE);
   }
   // One bit per button: buttons 1 and 3 held together give 5.
   uint32 flags = (ev->button1 ? 1 : 0) | (ev->button2 ? 2 : 0) | (ev->button3 ? 4 : 0) |
                  (ev->button4 ? 8 : 0);
   uint32 limit = (uint32)(flags != 0 ? gS.mouseDownMergeCount : gS.mouseMergeCount);
   // Skips repeated absolute moves with unchanged buttons. With a limit of 3, three events are
   // dropped and the fourth is sent; the default of 0 drops none. Relative events must all go out,
   // because each carries its own part of the movement.
   if (absolute && gS.flagsSent && flags == gS.lastFlags && gS.mergeCounter < limit) {
      gS.mergeCounter++;
      return;
   }
   gS.lastFlags = flags;
   gS.flagsSent = TRUE;
   gS.mergeCounter = 0;
   SendPointerLayout(ev->x, ev->y, ev->dx, ev->dy, ev->wheel, flags);
}

// A grab is a pointer message with flag 0x10 and no movement. Afterwards the server's positions no
// longer count as authoritative until it sends cursor state bit 4 again.
void
VNCClient_SendGrab(int32 x, int32 y)
{
   if (MKSMouse_IsAbsolute()) {
      MKSMouse_SetPosition(x, y, TRUE);
   }
   SendPointerLayout(x, y, 0, 0, 0, 0x10);
   gS.serverPositionsPointer = FALSE;
}

void
VNCClient_SendUngrab(void)
{
   // The position lies outside the screen on purpose of the release, and each -100 is sent as FF
   // FF FF 9C. Flag 0x20 marks the ungrab.
   SendPointerLayout(-100, -100, 0, 0, 0, 0x20);
}

// Type 6, three zero bytes, the length and the text without a terminator; "hi" is sent as 06 00 00
// 00 00 00 00 02 68 69. The role hook caps the text at 65436 bytes, so through it a message has at
// most 65444.
void
VNCClient_SendCutText(const char *text, uint32 length)
{
   if (length == 0) {
      return;
   }
   uint8 *m = Alloc(8 + length, "cut text");
   if (m == nullptr) {
      return;
   }
   m[0] = 6;
   Put32(m + 4, length);
   memcpy(m + 8, text, length);
   Send(m, 8 + length);
}

Bool
VNCClient_SendRaw(const void *bytes, uint32 length)
{
   // calloc may return null for a size of 0, which Alloc would treat as out of memory and end the
   // session, so one byte is requested instead.
   uint8 *m = Alloc(length == 0 ? 1 : length, "message");
   if (m == nullptr) {
      return FALSE;
   }
   memcpy(m, bytes, length);
   return Send(m, length);
}

// Messages wait only while there is no socket. Zero covers both an empty queue and one that was
// never created.
uint32
VNCClient_QueuedMessages(void)
{
   return gS.queue == nullptr ? 0 : (uint32)gS.queue->size();
}

uint32
VNCClient_UpdatesApplied(void)
{
   return gUpdatesApplied;
}
