/*
 * The typed-message session: the VM process paints through the MKSClient messages and
 * this side paces it with update requests. Sizes, counts and positions all come from
 * the VM process: products are taken in 64 bits and held against what the message and
 * the frame buffer really carry before a byte moves.
 */
#include "mksRemoteKyrnfer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostinfo.h"
#include "ipc.h"
#include "kyrnfer.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksMouse.h"
#include "mksRemote.h"
#include "mksRole.h"
#include "msg.h"
#include "pollInterface.h"
#include "preference.h"
#include "raster.h"
#include "vm_assert.h"

namespace {

// 16,777,216 bytes. It caps how much of the front end's store is used, and it is the room a layout
// is tested against when there is no store.
const uint32 kFrameBytes = 0x1000000;

struct Cursor {
   SVGACursorData data;
   uint32 *andMask = nullptr;
   uint32 *xorMask = nullptr;
   uint32 *pixels = nullptr;
};

// Everything one powered-on session knows. MKSClient_Reset wipes it as a whole, so a field that
// must outlive a power-off has to be carried across there by hand, as peer and timerOn are.
struct State {
   IPCThread *peer;
   Bool poweredOn;
   // Requests sent, and the sequence word of the latest update end. Their unsigned difference is
   // the number outstanding and stays right when sent wraps: 2 - 0xfffffffe is 4.
   uint32 sent, acked;
   // Both in milliseconds: the delay measured at the last update start, and the running average of
   // the extra time until the matching end.
   int64 startLatency, smoothed;
   Bool overLimit;
   uint64 overLimitSince;
   uint32 limit;
   // Milliseconds between update requests. It starts at MKSCLIENT_MIN_INTERVAL and changes only by
   // doubling and halving.
   uint32 interval;
   uint32 accumulated;
   // Set at power-on so that the first tick sends message 190 in place of a numbered request.
   Bool initialPending;
   Bool timerOn;
   Bool haveLayout;
   MKSModeInfo layout;
   uint8 *base;       /* the primary's store, or NULL before power-on */
   uint64 baseSize;   /* its real size, at most the video memory */
   // Start of the visible frame, base plus the layout's fbOffset. It must move whenever base or
   // layout changes, because the painting handlers address pixels from here.
   uint8 *image;
   uint64 available;
   MKSHostOpsColor palette[256];
   Cursor *cursor;
   // Id from the last accepted define, recorded for an empty cursor too, so that a later display
   // message can still be matched against it.
   int32 cursorId;
   Bool cursorShown;
   Bool invalidReported;
   Bool focus;
};

// Zeroed at start, which leaves limit at 0. MKSClient_Reset has to run before the first power-on,
// since with a limit of 0 the test in MKSClient_PacingTick never lets a 191 request out.
State gS;
// Replaces the system timer when set. It sits outside State, so a reset does not undo it.
uint64 (*gClock)(void);

uint64
NowUS()
{
   return gClock != nullptr ? gClock() : (uint64)HostinfoSystemTimerUS();
}

// Reads a message word as a signed 32-bit value: the low half counts, so 0xffffffff comes back as
// -1. Handlers rely on this to see negative positions and sizes and refuse them.
int32 I(const uintptr_t *w, int i) { return (int32)(intptr_t)w[i]; }

// Releases a cursor and its buffers; null is accepted. When it is the current one, the front end
// is told to drop it before the memory goes. gS.cursor itself is left pointing at freed memory, so
// the caller must overwrite it at once.
void
FreeCursor(Cursor *c)
{
   if (c == nullptr) {
      return;
   }
   if (c == gS.cursor) {
      // The front end keeps the definition it was given, not a copy.
      MKSHostOps_DefineCursor(nullptr);
   }
   switch (c->data.type) {
   case SVGA_CURSOR_TYPE_COLOR:
      free(c->andMask);
      free(c->xorMask);
      break;
   case SVGA_CURSOR_TYPE_ALPHA:
      free(c->pixels);
      break;
   default:
      Warning("Unknown cursor type %d in SVGAFreeCursorData.\n", (int)c->data.type);
      NOT_REACHED();
   }
   delete c;
}

// Gate at the top of the message handlers: a message that arrives while powered off is logged
// under the handler's name and dropped.
bool
PoweredOn(const char *name)
{
   if (!gS.poweredOn) {
      Log("%s is received while powered off\n", name);
      return false;
   }
   return true;
}

// Bytes per pixel, rounded up. The accepted layouts use 8, 16, 24 or 32 bits, giving 1 to 4.
uint32 Bpp() { return (gS.layout.bpp + 7) / 8; }

// Stricter gate for handlers that touch pixels. A missing store or layout drops the message
// without a log line; only the powered-off case is logged.
bool
Drawable(const char *name)
{
   return PoweredOn(name) && gS.image != nullptr && gS.haveLayout;
}

void
Send(int number, const uintptr_t *words)
{
   KyrnFer(number, gS.peer, words);
}

// Records the position with the mouse code before drawing, which is where Redisplay later reads it
// back.
void
ShowCursor(int32 x, int32 y)
{
   MKSMouse_SetPosition(x, y, TRUE);
   MKSHostOps_ShowCursor(x, y);
}

// Puts a freshly defined cursor back on screen if the previous one was showing. Call it after
// gS.cursor and the front end both have the new definition.
void
Redisplay()
{
   if (gS.cursorShown && gS.cursor != nullptr) {
      // The definition carries only its hot spot; the pointer's last position stands.
      int32 x = 0, y = 0;
      MKSMouse_GetPosition(&x, &y);
      ShowCursor(x, y);
   }
}

// Forgets the peer before the thread is removed, so that the senders testing gS.peer stop using
// it. The comparison keeps the disposal of an older thread from clearing a newer connection.
void
Dispose(IPCThread *t, void *)
{
   if (gS.peer == t) {
      gS.peer = nullptr;
   }
   IPC_RemoveThread(t);
}

// Losing the VM process ends this process: MKSRemote_Exit does not return.
void
Disconnected(IPCThread *, void *, Bool)
{
   MKSRemote_Exit();
}

void
RoleKey(uint16 scanCode, Bool down) { MKSClient_SendKey(scanCode, down); }
void RolePointer(const MKSMouseEvent *e) { MKSClient_SendPointer(e); }
void RoleGrab(int32 x, int32 y) { MKSClient_SendGrab(x, y); }
void RoleClipboard(const char *t, uint32 n) { MKSClient_SendSelection(t, n); }
void RoleFocus(Bool f) { MKSClient_SetFocus(f); }

const MKSRoleClient kRoleClient = {
   "MKSClient", RoleKey, RolePointer, RoleGrab, nullptr, RoleClipboard, RoleFocus, nullptr,
};

// Decides which pixel formats can be shown. Depth 8 in 8 bits passes whatever the type; type 4 is
// true color and type 3 takes the shallower depths in 8 bits. So depth 24 in 32 bits passes as
// type 4 but is refused as type 3.
bool
LayoutAccepted(int32 depth, int32 type, int32 bpp)
{
   if (depth == 8 && bpp == 8) {
      return true;
   }
   if (type == 4) {
      return ((depth == 15 || depth == 16) && bpp == 16) ||
             (depth == 24 && (bpp == 24 || bpp == 32)) || (depth == 32 && bpp == 32);
   }
   return type == 3 && depth > 0 && depth < 8 && bpp == 8;
}

// Shows the long explanation once per session. For repeats the line just appended is discarded
// through Msg_Reset, so that a VM resending a bad layout does not raise a dialog each time.
// MKSClient_Reset re-arms it.
void
RejectLayout(int32 depth, int32 bpp, int32 type)
{
   Msg_Append(MSGID(mksClient.invalidMode)
              "MKS client invalid FBLayout: depth, bpp, true color (%d, %d, %d).\n",
              depth, bpp, type == 4);
   if (!gS.invalidReported) {
      Msg_Append(MSGID(mksClient.invalidFBlayout)
               "This client is unable to display the frame buffer of the virtual machine, "
               "due to a mismatch between the frame buffer layout of the virtual machine and "
               "the capabilities of this display.  For this reason, no image will be "
               "displayed.  The display will remain blank.\nIf the frame buffer depth is a "
               "problem, try adding a line to the virtual machine configuration file like "
               "this:\n   RemoteDisplay.depth = 16\nSupported depths are 8, 15, 16, and 24.\n");
      Msg_Post(MSG_ERROR, "msg.mksClient.invalidFBlayout");
      gS.invalidReported = TRUE;
   } else {
      Msg_Reset(FALSE);
   }
}

// Clips to the layout; false when nothing of the rectangle is left.
bool
Clip(int32 *x, int32 *y, int32 *w, int32 *h)
{
   if (*w <= 0 || *h <= 0) {
      return false;
   }
   return Rect_ClipToBounds(x, y, w, h, 0, 0, (int32)gS.layout.width,
                            (int32)gS.layout.height) && *w > 0 && *h > 0;
}

// Shared body of the RLE and hextile handlers. The decoder gets both the full rectangle, which
// describes the data, and the clipped one, which limits what is drawn. The front end is told only
// of the clipped part, and only if decoding succeeded.
void
Compressed(uintptr_t *w, int32 type, const char *name, const char *failure)
{
   if (!Drawable(name)) {
      return;
   }
   int32 x = I(w, 0), y = I(w, 1), width = I(w, 2), height = I(w, 3);
   const uint8 *data = reinterpret_cast<const uint8 *>(w[4]);
   // The message counts 32-bit words. The product is formed in 64 bits because a count of
   // 0x40000000 gives 0x100000000 bytes, which would become 0 in the 32-bit length passed on; the
   // test below refuses it.
   uint64 length = (uint64)(uint32)w[5] * 4;
   if (x < 0 || y < 0 || width <= 0 || height <= 0 || length > 0xffffffffu) {
      return;
   }
   int32 cx = x, cy = y, cw = width, ch = height;
   if (!Clip(&cx, &cy, &cw, &ch)) {
      return;
   }
   if (Raster_UncmpRect(gS.image, (int32)gS.layout.bytesPerLine, data, (uint32)width,
                        (uint32)height, Bpp(), type, (uint32)cx, (uint32)cy, (uint32)cw,
                        (uint32)ch, (uint32)length) == RASTER_UNCMP_FAILED) {
      Log("%s", failure);
      return;
   }
   MKSHostOps_UpdateRect(cx, cy, cx + cw, cy + ch);
}

}  // namespace

extern "C" {

// Returns the session to its powered-off state while keeping the connection. The cursor is
// released first, since clearing gS would lose the only pointer to it.
Bool
MKSClient_Reset(void)
{
   FreeCursor(gS.cursor);
   IPCThread *peer = gS.peer;
   Bool timerOn = gS.timerOn;
   gS = State();
   gS.peer = peer;
   // The poll timer is not touched here, so its flag has to survive; otherwise the next power-on
   // would register a second timer.
   gS.timerOn = timerOn;
   int32 limit = Preference_GetLong(15, "mksClient.maxCounterLag");
   // A zero or negative preference falls back to 15, because a limit of 0 would stop update
   // requests altogether.
   gS.limit = limit > 0 ? (uint32)limit : 15;
   gS.interval = MKSCLIENT_MIN_INTERVAL;
   return TRUE;
}

namespace {
SSLVerifyParam gVerify;
}

// Stores the expected host name and thumbprint for the next connect. Either may be null, which
// leaves that field empty, and text longer than the field is cut to fit.
void
MKSClient_SetVerifyParams(const char *hostName, const char *thumbprint)
{
   memset(&gVerify, 0, sizeof gVerify);
   if (hostName != nullptr) {
      snprintf(gVerify.hostName, sizeof gVerify.hostName, "%s", hostName);
   }
   if (thumbprint != nullptr) {
      snprintf(gVerify.thumbprint, sizeof gVerify.thumbprint, "%s", thumbprint);
   }
}

// Wraps the descriptor in a transport, declares the peer thread and negotiates versions. Only a
// transport failure returns FALSE to the caller; a version mismatch panics. gS.peer is set last,
// so until then the senders that test it stay silent.
Bool
MKSClient_Connect(int fd, Bool secure)
{
   if (fd < 0) {
      NOT_IMPLEMENTED();
   }
   // A working copy: resultText is read from it after a failure, while gVerify stays as it was set
   // for another attempt.
   SSLVerifyParam vp = gVerify;
   IPCTransport *tr = IPC_CreateSocketTransport(
      secure ? IPC_TRANSPORT_SSL_CLIENT : IPC_TRANSPORT_SOCKET, fd, FALSE, &vp);
   if (tr == nullptr) {
      if (secure) {
         Warning("MKS client secure connection to the VM failed%s%s\n",
                 vp.resultText[0] != '\0' ? ": " : "", vp.resultText);
      }
      return FALSE;
   }
   IPCThreadDesc desc = {"ServerMKS", 136, 0x80000, TRUE};
   IPCThread *t = IPC_DeclareThread(&desc, tr);
   if (t == nullptr) {
      NOT_IMPLEMENTED();
   }
   if (IPC_StartReading(t) != 0) {
      NOT_IMPLEMENTED();
   }
   IPC_SetDisconnectHandler(t, Disconnected, nullptr);
   IPC_SetDisposeHandler(t, Dispose, nullptr);
   if (!IPC_CheckInitial(t)) {
      Panic("IPC protocol version mismatch.\n");
   }
   int major = 0, minor = 0;
   if (!IPC_VersionNegotiateThread(t, "remoteMKS-temp", &major, &minor)) {
      Panic("IPC interface version negotiation failed.  Client %s version is %d.%d.  "
            "Server %s version is %d.%d.\n", IPC_GetMyName(), 13, 1,
            IPC_GetThreadName(t), major, minor);
   }
   gS.peer = t;
   return TRUE;
}

// Attaches to the front end's store and starts the pacing timer. poweredOn is set last, once the
// image pointer and the pacing counters are in place for the handlers it lets through.
Bool
MKSClient_PowerOn(void)
{
   gS.interval = MKSCLIENT_MIN_INTERVAL;
   gS.accumulated = 0;
   gS.initialPending = TRUE;
   MKSHostOpsBackingStore store;
   MKSHostOps_GetServerInfo(&store);
   // The front end's store may be smaller than the video memory the VM assumes: the
   // bytes behind the image are what is really there.
   gS.base = store.base;
   // No store gives 0, an 8 MiB store counts in full, and a 32 MiB store is cut to 16 MiB.
   gS.baseSize = store.base == nullptr ? 0 : store.size < kFrameBytes ? store.size : kFrameBytes;
   gS.image = gS.base;
   gS.available = gS.baseSize;
   // A layout from before this call still applies, so the image start is worked out again against
   // the new base. An offset beyond the store leaves image at the base.
   if (gS.haveLayout && gS.base != nullptr && gS.layout.fbOffset <= gS.baseSize) {
      gS.image = gS.base + gS.layout.fbOffset;
      gS.available = gS.baseSize - gS.layout.fbOffset;
   }
   if (!gS.timerOn) {
      Poll_CallbackTimer(MKSClient_PacingTick, nullptr, MKSCLIENT_PACING_US, TRUE, nullptr);
      gS.timerOn = TRUE;
   }
   gS.poweredOn = TRUE;
   return TRUE;
}

// The timer flag must be cleared before the reset, which carries it over: left TRUE, it would keep
// the next power-on from starting the timer.
void
MKSClient_PowerOff(void)
{
   if (gS.timerOn) {
      Poll_CallbackRemoveTimer(MKSClient_PacingTick, nullptr, TRUE);
      gS.timerOn = FALSE;
   }
   MKSClient_Reset();
}

const MKSRoleClient *
MKSClient_RoleClient(void)
{
   return &kRoleClient;
}

// Timer callback that asks the VM for updates. It fires at a fixed rate and adds up milliseconds
// until the current interval has passed, so a change of interval takes effect without
// re-registering the timer.
void
MKSClient_PacingTick(void *)
{
   if (gS.peer == nullptr) {
      return;
   }
   if (gS.initialPending) {
      Send(190, nullptr);
      gS.initialPending = FALSE;
      return;
   }
   gS.accumulated += MKSCLIENT_PACING_US / 1000;
   if (gS.accumulated < gS.interval) {
      return;
   }
   // Cleared even when no request goes out, so a peer at its limit is looked at again one full
   // interval later.
   gS.accumulated = 0;
   // With a limit of 15, sent 20 and acked 6 leave 14 outstanding and one more may go; at 15
   // nothing is sent until an update end raises acked.
   if (gS.sent - gS.acked < gS.limit) {
      // Carries the sequence number and the low 32 bits of the microsecond clock.
      // MKSClient_ReceiveUpdateEnd takes a number and a time in the same order, which makes the
      // latency measurable without a table of pending requests.
      uintptr_t w[2] = {(uintptr_t)gS.sent, (uintptr_t)(uint32)NowUS()};
      Send(191, w);
      gS.sent++;
   } else if (!gS.overLimit) {
      // Logged once per episode: overLimit blocks further warnings until an update end arrives
      // more than 60 seconds later.
      Warning("MKS client more than %d requests outstanding.\n", (int)gS.limit);
      gS.overLimit = TRUE;
      gS.overLimitSince = NowUS();
   }
}

void
MKSClient_ReceiveUpdateStart(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveUpdateStart")) {
      return;
   }
   // Subtracting in 32 bits gives the right delay across a wrap of the clock's low half, as long
   // as the delay is under 2^32 microseconds, about 71 minutes. Adding 500 rounds to the nearest
   // millisecond: 1499 becomes 1 and 1500 becomes 2.
   uint32 delta = (uint32)NowUS() - (uint32)w[0];
   gS.startLatency = ((int64)delta + 500) / 1000;
}

// Closes the feedback loop of the pacing: records the acknowledgement, then tunes the request
// interval to how long updates take.
void
MKSClient_ReceiveUpdateEnd(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveUpdateEnd")) {
      return;
   }
   uint64 now = NowUS();
   if (gS.overLimit && now - gS.overLimitSince > 60ull * 1000 * 1000) {
      gS.overLimit = FALSE;
   }
   gS.acked = (uint32)w[0];
   uint32 delta = (uint32)now - (uint32)w[1];
   int64 latency = ((int64)delta + 500) / 1000;
   // The new sample weighs one quarter. With a start latency of 10, an end latency of 50 and an
   // average of 20, the result is (40 + 60) / 4 = 25.
   gS.smoothed = (latency - gS.startLatency + 3 * gS.smoothed) / 4;
   // Slow updates double the interval, quick ones halve it. At 40 ms, an average above 20 gives 80
   // and one below 10 gives 20 if the minimum is lower; the band between leaves it alone, which
   // stops it from flapping. Growth ends once the interval exceeds 1279, and halving only undoes
   // earlier doublings, so it does not drop below the minimum.
   if (gS.smoothed > (int64)gS.interval / 2) {
      if (gS.interval <= 1279) {
         gS.interval *= 2;
      }
   } else if (gS.interval > MKSCLIENT_MIN_INTERVAL && gS.smoothed < (int64)gS.interval / 4) {
      gS.interval /= 2;
   }
}

// Checks a new frame format and switches to it. Nothing in gS.layout changes until every test has
// passed, so after a refusal the previous layout stays in force. Mask and display class
// differences are only warned about.
void
MKSClient_ReceiveFBLayout(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveFBLayout")) {
      return;
   }
   int32 imageW = I(w, 0), imageH = I(w, 1), depth = I(w, 4), type = I(w, 5);
   int32 pitch = I(w, 6), bpp = I(w, 7), width = I(w, 8), height = I(w, 9);
   if (depth == 0) {
      return;
   }
   bool ok = LayoutAccepted(depth, type, bpp) && width > 0 && height > 0 &&
             width <= 65535 && height <= 65535 && pitch > 0;
   MKSModeInfo m = {};
   if (ok) {
      m.width = (uint32)width;
      m.height = (uint32)height;
      m.depth = (uint32)depth;
      m.bpp = (uint32)bpp;
      m.bytesPerLine = (uint32)pitch;
      ok = MKS_FillInMode(&m, MKS_MODE_DEPTH_GIVEN | MKS_MODE_BPP_GIVEN | MKS_MODE_PITCH_GIVEN);
   }
   if (ok) {
      // A layout must fit in the memory behind the image: every row the width long.
      uint64 rowBytes = (uint64)m.width * ((m.bpp + 7) / 8);
      // For 1024x768 at 32 bits with a pitch of 4096, a row needs 4096 bytes and the frame
      // 3,145,728 plus fbOffset. A pitch of 4000 would be refused, because rows would overlap. The
      // painting handlers check rectangles only against width and height and depend on this test
      // for the memory behind them.
      uint64 need = (uint64)m.fbOffset + (uint64)m.height * m.bytesPerLine;
      uint64 room = gS.base != nullptr ? gS.baseSize : kFrameBytes;
      ok = m.bytesPerLine >= rowBytes && need <= room;
   }
   if (!ok) {
      RejectLayout(depth, bpp, type);
      return;
   }
   if (m.redMask != (uint32)I(w, 10) || m.greenMask != (uint32)I(w, 11) ||
       m.blueMask != (uint32)I(w, 12)) {
      Warning("QueryMode returns different mask than sent by server\n");
   }
   m.width = (uint32)width;
   m.height = (uint32)height;
   if (type == 4) {
      if (m.kind != 2) {
         Warning("Query mode returns displayclass %s, server displayclass %s\n",
                 "PSEUDOCOLOR", "TRUECOLOR");
      }
   } else if (m.kind != 1) {
      Warning("Query mode returns displayclass %s, server displayclass %s\n",
              m.kind == 2 ? "TRUECOLOR" : "PSEUDOCOLOR", "PSEUDCOLOR");
   }
   gS.layout = m;
   gS.haveLayout = TRUE;
   // Layout and image start have to change together, or the next update would be written at the
   // old offset. Without a store image stays null and Drawable keeps the painting handlers out.
   if (gS.base != nullptr) {
      gS.image = gS.base + m.fbOffset;
      gS.available = gS.baseSize - m.fbOffset;
   }
   MKSHostOps_SetMode(&m);
   Log("MKS client receive FB layout image: %dx%dx window: %dx%dx depth: %dx\n", imageW,
       imageH, width, height, depth);
}

// Copies uncompressed pixels into the frame buffer row by row, then reports the changed area to
// the front end.
void
MKSClient_ReceiveFBUpdate(uintptr_t *w)
{
   if (!Drawable("MKSClient_ReceiveFBUpdate")) {
      return;
   }
   int32 x = I(w, 0), y = I(w, 1), width = I(w, 2), height = I(w, 3);
   const uint8 *src = reinterpret_cast<const uint8 *>(w[4]);
   uint32 count = (uint32)w[5];
   uint32 bpp = Bpp();
   // Cannot overflow: two positive 32-bit signed sizes times 4 bytes stay below 2^64. A 3x3
   // rectangle at 3 bytes per pixel needs 27 bytes, so 6 words (24 bytes) are refused and 7 are
   // enough.
   uint64 need = width > 0 && height > 0 ? (uint64)width * (uint64)height * bpp : 0;
   if ((uint64)count < need / 4 || (uint64)count * 4 < need) {
      Warning("MKS client update array size (%d) is wrong.\n", (int)count);
      Warning("MKS client update %dx%d, bytes per pixel = %d.\n", width, height, (int)bpp);
      return;
   }
   // With negative origins refused, clipping trims only the right and bottom edges. The first
   // pixel of the data therefore still belongs at the clipped origin, and src needs no adjustment.
   if (x < 0 || y < 0) {
      return;
   }
   int32 cx = x, cy = y, cw = width, ch = height;
   if (!Clip(&cx, &cy, &cw, &ch)) {
      return;
   }
   // Source rows keep the unclipped width. Stepping by the clipped width would shear the picture
   // whenever the right edge was cut.
   uint64 srcPitch = (uint64)width * bpp;
   for (int32 r = 0; r < ch; r++) {
      memcpy(gS.image + (uint64)(cy + r) * gS.layout.bytesPerLine + (uint64)cx * bpp,
             src + (uint64)r * srcPitch, (size_t)cw * bpp);
   }
   MKSHostOps_UpdateRect(cx, cy, cx + cw, cy + ch);
}

void
MKSClient_ReceiveRectRLE(uintptr_t *w)
{
   Compressed(w, RASTER_CMP_RLE, "MKSClient_ReceiveRectRLE", "Error in  uncompressing RLE data\n");
}

void
MKSClient_ReceiveRectHextile(uintptr_t *w)
{
   Compressed(w, RASTER_CMP_HEXTILE, "MKSClient_ReceiveRectHextile",
              "Error in  uncompressing HEXTILE data\n");
}

// The front end does the fill, so only the clipped rectangle and the layout's offset and pitch are
// passed on, with no pixel data.
void
MKSClient_ReceiveRectFill(uintptr_t *w)
{
   if (!Drawable("MKSClient_ReceiveRectFill")) {
      return;
   }
   int32 x = I(w, 0), y = I(w, 1), width = I(w, 2), height = I(w, 3);
   if (x < 0 || y < 0 || !Clip(&x, &y, &width, &height)) {
      return;
   }
   MKSHostOps_FillRect(FALSE, gS.layout.fbOffset, gS.layout.bytesPerLine, (uint32)w[4],
                       (uint32)w[5], (uint32)x, (uint32)y, (uint32)width, (uint32)height);
}

// Moves a rectangle inside the frame, so source and destination use the same offset and pitch.
// Both corners go into one clip call, because trimming one side alone would pair the wrong pixels.
void
MKSClient_ReceiveRectCopy(uintptr_t *w)
{
   if (!Drawable("MKSClient_ReceiveRectCopy")) {
      return;
   }
   int32 x = I(w, 0), y = I(w, 1), width = I(w, 2), height = I(w, 3);
   int32 sx = I(w, 5), sy = I(w, 6);
   if (x < 0 || y < 0 || sx < 0 || sy < 0 || width <= 0 || height <= 0 ||
       !Rect_ClipCopy(&x, &y, &width, &height, &sx, &sy, 0, 0, (int32)gS.layout.width,
                      (int32)gS.layout.height) || width <= 0 || height <= 0) {
      return;
   }
   MKSHostOps_CopyRect(FALSE, gS.layout.fbOffset, gS.layout.bytesPerLine, (uint32)sx,
                       (uint32)sy, (uint32)w[4], gS.layout.fbOffset, gS.layout.bytesPerLine,
                       (uint32)x, (uint32)y, (uint32)width, (uint32)height);
}

// Replaces palette entries first up to but not including end, then hands the front end the full
// table of 256. It needs a layout of kind 1.
void
MKSClient_ReceiveFBCMapUpdate(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveFBCMapUpdate")) {
      return;
   }
   int32 first = I(w, 0), end = I(w, 1);
   const uint8 *entries = reinterpret_cast<const uint8 *>(w[2]);
   uint32 count = (uint32)w[3];
   if (!gS.haveLayout || gS.layout.kind != 1) {
      Warning("MKS client colormap update to non-pseudocolor display.\n");
      return;
   }
   // Each entry takes one 4-byte word, so count is compared directly with the number of entries. A
   // range of 16 to 32 needs 16 words.
   if (end > 256 || first < 0 || first >= end || (uint64)count < (uint64)(end - first)) {
      Warning("MKS client colormap update out of range (%d - %d).\n", first, end);
      return;
   }
   for (int32 i = 0; i < end - first; i++) {
      const uint8 *e = entries + (size_t)i * 4;
      gS.palette[first + i] = {e[2], e[1], e[0]};
   }
   MKSHostOps_SetColormap(gS.palette, 256, gS.layout.kind == 1 ? 7 : 6);
}

// Builds a color cursor from an AND mask and an XOR mask, each sent either at 1 bit or at the
// layout's depth. The checks come before the old cursor is released, so a refused message leaves
// the current one in use.
void
MKSClient_ReceiveDefineCursor(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveDefineCursor")) {
      return;
   }
   int32 id = I(w, 0), hotX = I(w, 1), hotY = I(w, 2), width = I(w, 3), height = I(w, 4);
   int32 andDepth = I(w, 5), xorDepth = I(w, 6);
   const uint8 *data = reinterpret_cast<const uint8 *>(w[7]);
   uint32 count = (uint32)w[8];
   if (!gS.haveLayout) {
      Warning("MKS client receives DefineCursor before valid FBLayout\n");
      return;
   }
   int32 bpp = (int32)gS.layout.bpp;
   if (andDepth != 1 && andDepth != bpp) {
      Warning("MKS client depth of cursor AND mask bad (%d instead of %d).\n", andDepth, bpp);
      return;
   }
   if (xorDepth != 1 && xorDepth != bpp) {
      Warning("MKS client depth of cursor XOR mask bad (%d instead of %d).\n", xorDepth, bpp);
      return;
   }
   if (width < 0 || height < 0 || width > 65535 || height > 65535) {
      Warning("MKS client cursor %dx%d is out of range.\n", width, height);
      return;
   }
   // Mask rows are padded to whole 32-bit words. A width of 33 takes 2 words at 1 bit and, at 24
   // bits, (792 + 31) / 32 = 25 words.
   uint64 fullRow = ((uint64)width * (uint64)bpp + 31) / 32;
   uint64 andWords = (uint64)height * (andDepth == 1 ? ((uint64)width + 31) / 32 : fullRow);
   uint64 xorWords = (uint64)height * (xorDepth == 1 ? ((uint64)width + 31) / 32 : fullRow);
   if (width > 0 && height > 0 && andWords + xorWords > count) {
      Warning("MKS client cursor data (%u words) is shorter than its masks.\n", count);
      return;
   }
   FreeCursor(gS.cursor);
   gS.cursor = nullptr;
   // An empty cursor is legal: the id is kept and no cursor exists, so a later display message
   // with this id is logged and dropped.
   if (width == 0 || height == 0) {
      gS.cursorId = id;
      return;
   }
   Cursor *c = new Cursor();
   c->data.type = SVGA_CURSOR_TYPE_COLOR;
   c->data.hotspotX = (uint32)hotX;
   c->data.hotspotY = (uint32)hotY;
   c->data.width = (uint32)width;
   c->data.height = (uint32)height;
   c->data.u.color.depth = gS.layout.depth;
   c->data.u.color.bpp = gS.layout.bpp;
   uint64 maskBytes = (uint64)height * fullRow * 4;
   // The XOR mask follows the AND mask directly, so its start depends on the depth at which the
   // AND mask was sent.
   const uint8 *srcs[2] = {data, data + andWords * 4};
   int32 depths[2] = {andDepth, xorDepth};
   uint32 **dsts[2] = {&c->andMask, &c->xorMask};
   for (int k = 0; k < 2; k++) {
      uint32 *m = static_cast<uint32 *>(calloc(1, (size_t)maskBytes));
      ASSERT_MEM_ALLOC(m);
      *dsts[k] = m;
      // One-bit masks are widened to the layout's pixel size, so both stored masks end up with
      // rows of fullRow words. A mask already at that depth has the same size as the buffer and is
      // copied in one piece.
      if (depths[k] == 1 && bpp != 1) {
         Raster_ExpandMonoBitmap(srcs[k], (uint32)(((uint64)width + 31) / 32 * 4),
                                 reinterpret_cast<uint8 *>(m), (uint32)(fullRow * 4),
                                 (uint32)(bpp + 7) / 8, (uint32)width, (uint32)height,
                                 0xffffffffu, 0);
      } else {
         memcpy(m, srcs[k], (size_t)maskBytes);
      }
   }
   c->data.u.color.andMask = reinterpret_cast<const uint8 *>(c->andMask);
   c->data.u.color.xorMask = reinterpret_cast<const uint8 *>(c->xorMask);
   gS.cursor = c;
   gS.cursorId = id;
   MKSHostOps_DefineCursor(&c->data);
   Redisplay();
}

// Takes a cursor of 32-bit pixels in a single block. The new cursor is complete before the old one
// is freed and replaced, and a bad size returns before either step.
void
MKSClient_ReceiveDefineAlphaCursor(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveDefineAlphaCursor")) {
      return;
   }
   if (gS.image == nullptr) {
      Warning("MKS client received DefineCursor before image available.\n");
      return;
   }
   if (!gS.haveLayout) {
      return;
   }
   int32 id = I(w, 0), width = I(w, 3), height = I(w, 4);
   uint32 count = (uint32)w[6];
   // One word per pixel: a 32x32 cursor needs a count of at least 1024. The product is taken in 64
   // bits so that large sizes cannot wrap past the test.
   if (width <= 0 || height <= 0 || (uint64)width * (uint64)height > count) {
      Warning("MKS client alpha cursor %dx%d with %u pixels ignored.\n", width, height, count);
      return;
   }
   Cursor *c = new Cursor();
   c->data.type = SVGA_CURSOR_TYPE_ALPHA;
   c->data.hotspotX = (uint32)I(w, 1);
   c->data.hotspotY = (uint32)I(w, 2);
   c->data.width = (uint32)width;
   c->data.height = (uint32)height;
   size_t bytes = (size_t)width * (size_t)height * 4;
   c->pixels = static_cast<uint32 *>(malloc(bytes));
   ASSERT_MEM_ALLOC(c->pixels);
   memcpy(c->pixels, reinterpret_cast<const void *>(w[5]), bytes);
   c->data.u.alpha.image = c->pixels;
   FreeCursor(gS.cursor);
   gS.cursor = c;
   gS.cursorId = id;
   MKSHostOps_DefineCursor(&c->data);
   Redisplay();
}

// Shows or hides the current cursor and moves it. The id must match the last define, which stops a
// message meant for another cursor from placing this one.
void
MKSClient_ReceiveDisplayCursor(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveDisplayCursor")) {
      return;
   }
   int32 id = I(w, 0);
   if (id != gS.cursorId) {
      Warning("MKS client cursor ID failed to match (%d instead of %d).\n", id, gS.cursorId);
      return;
   }
   if (gS.cursor == nullptr) {
      Log("MKS client cursor ID %d has width 0.\n", id);
      return;
   }
   gS.cursorShown = I(w, 1) != 0;
   if (gS.cursorShown) {
      ShowCursor(I(w, 2), I(w, 3));
   } else {
      // The position is recorded even while hidden, so the mouse code keeps following the VM's
      // pointer.
      MKSMouse_SetPosition(I(w, 2), I(w, 3), TRUE);
      MKSHostOps_HideCursor();
   }
}

// Places the cursor from a rectangle instead of an id. A rectangle wholly outside the layout, or
// one with a negative origin, changes nothing.
void
MKSClient_ReceiveDisplayCursorBypass(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_ReceiveDisplayCursorBypass")) {
      return;
   }
   if (gS.cursor == nullptr) {
      Log("MKS client display cursor bypass: cursor ID %d has width 0.\n", gS.cursorId);
      return;
   }
   int32 x = I(w, 0), y = I(w, 1), width = I(w, 2), height = I(w, 3);
   int32 cx = x, cy = y, cw = width, ch = height;
   if (!gS.haveLayout || cx < 0 || cy < 0 || !Clip(&cx, &cy, &cw, &ch)) {
      return;
   }
   // Cleared so that Redisplay does not repeat this placement when a new cursor is defined.
   gS.cursorShown = FALSE;
   // Computed in 64 bits because the sum can leave the 32-bit range, which is tested below. With x
   // 100, a hot spot of 4 and a fifth word of 1, the pointer goes to 103.
   int64 px = (int64)x + gS.cursor->data.hotspotX - I(w, 4);
   int64 py = (int64)y + gS.cursor->data.hotspotY - I(w, 5);
   if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX) {
      return;
   }
   ShowCursor((int32)px, (int32)py);
}

// Passes the VM's clipboard text to the host. It is ignored while this side has focus, as last set
// through MKSClient_SetFocus.
void
MKSClient_SetSelection(uintptr_t *w)
{
   if (!PoweredOn("MKSClient_SetSelection")) {
      return;
   }
   if (gS.focus) {
      return;
   }
   int32 length = I(w, 0);
   uint32 count = (uint32)w[2];
   // length is in bytes and count in words, so 2 words can carry at most 8 bytes.
   if (length < 0 || (uint64)length > (uint64)count * 4) {
      Warning("MKS client selection of %d bytes in %u words ignored.\n", length, count);
      return;
   }
   if (!MKS_SelectionBegin((uint32)length)) {
      Warning("MKS set host selection: host GUI not available?!\n");
      return;
   }
   MKS_SelectionAppend(reinterpret_cast<const void *>(w[1]), (uint32)length);
}

void
MKSClient_GetSelection(uintptr_t *)
{
   if (!PoweredOn("MKSClient_GetSelection")) {
      return;
   }
   MKS_SelectionRequest();
}

void
MKSClient_SendKey(uint16 scanCode, Bool down)
{
   if (gS.peer == nullptr) {
      return;
   }
   uintptr_t w[2] = {scanCode, (uintptr_t)(down ? 1 : 0)};
   Send(192, w);
}

// Sends a mouse event in the form the peer understands: above version 6 it gets the absolute
// position as well, otherwise only movement, wheel and buttons. The vertical movement changes sign
// on the way, so a dy of 5 goes out as -5.
void
MKSClient_SendPointer(const MKSMouseEvent *e)
{
   if (gS.peer == nullptr || e == nullptr) {
      return;
   }
   int minor = 0;
   // Widens through a signed type so that negative values keep their sign in a 64-bit word.
   auto W = [](int32 v) { return (uintptr_t)(intptr_t)v; };
   if (IPC_GetThreadVersion(gS.peer, &minor) > 6) {
      uintptr_t w[9] = {W(e->x), W(e->y), W(e->dx), W(-e->dy), W(e->wheel), W(e->button1),
                        W(e->button2), W(e->button3), W(e->button4)};
      Send(194, w);
   } else {
      uintptr_t w[7] = {W(e->dx), W(-e->dy), W(e->wheel), W(e->button1), W(e->button2),
                        W(e->button3), W(e->button4)};
      Send(193, w);
   }
}

void
MKSClient_SendGrab(int32 x, int32 y)
{
   if (gS.peer == nullptr) {
      return;
   }
   uintptr_t w[4] = {(uintptr_t)(intptr_t)x, (uintptr_t)(intptr_t)y, (uintptr_t)(intptr_t)x,
                     (uintptr_t)(intptr_t)y};
   Send(197, w);
}

// Focus is recorded even without a peer, because MKSClient_SetSelection consults it.
void
MKSClient_SetFocus(Bool focus)
{
   gS.focus = focus;
   if (gS.peer == nullptr) {
      return;
   }
   uintptr_t w[1] = {(uintptr_t)(focus ? 1 : 0)};
   Send(198, w);
}

// Sends host clipboard text as message 195; null or empty text goes out as message 196 with no
// data.
void
MKSClient_SendSelection(const char *text, uint32 length)
{
   if (text == nullptr || length == 0) {
      KyrnFer(196, gS.peer, nullptr);
      return;
   }
   // Leaves room for at least one zero byte after the text: 3 bytes take 1 word, 4 bytes take 2.
   // calloc supplies the zeros.
   uint32 words = (length + 4) / 4;
   uint32 *buf = static_cast<uint32 *>(calloc(words, 4));
   ASSERT_MEM_ALLOC(buf);
   memcpy(buf, text, length);
   uintptr_t w[3] = {length, reinterpret_cast<uintptr_t>(buf), words};
   KyrnFer(195, gS.peer, w);
   free(buf);
}

// Binds the incoming message numbers to their handlers. The numbers are shared with the VM
// process, so an entry cannot be renumbered on this side alone.
void
MKSClient_RegisterHandlers(void)
{
   static const struct {
      int number;
      KyrnFerHandler fn;
   } kTable[] = {
      {200, MKSClient_ReceiveFBLayout},        {201, MKSClient_ReceiveFBUpdate},
      {202, MKSClient_ReceiveRectRLE},         {203, MKSClient_ReceiveRectHextile},
      {204, MKSClient_ReceiveFBCMapUpdate},    {205, MKSClient_ReceiveRectFill},
      {206, MKSClient_ReceiveRectCopy},        {207, MKSClient_ReceiveDefineCursor},
      {208, MKSClient_ReceiveDisplayCursor},   {209, MKSClient_ReceiveDisplayCursorBypass},
      {210, MKSClient_ReceiveUpdateStart},     {211, MKSClient_ReceiveUpdateEnd},
      {212, MKSClient_GetSelection},           {213, MKSClient_SetSelection},
      {214, MKSClient_ReceiveDefineAlphaCursor},
   };
   for (const auto &row : kTable) {
      KyrnFer_RegisterHandler(row.number, 8, row.fn);
   }
}

void
MKSClient_GetStats(MKSClientStats *s)
{
   s->interval = gS.interval;
   s->smoothed = (int32)gS.smoothed;
   s->sent = gS.sent;
   s->acked = gS.acked;
   s->overLimit = gS.overLimit;
   s->haveLayout = gS.haveLayout;
   s->poweredOn = gS.poweredOn;
   s->haveCursor = gS.cursor != nullptr;
   s->cursorShown = gS.cursorShown;
}

// Without an accepted layout the caller gets a zeroed mode, so a width of 0 means none has
// arrived.
void
MKSClient_GetLayout(MKSModeInfo *mode)
{
   *mode = gS.haveLayout ? gS.layout : MKSModeInfo();
}

// Passing null goes back to the system timer.
void MKSClient_SetClock(uint64 (*nowUS)(void)) { gClock = nowUS; }
IPCThread *MKSClient_Peer(void) { return gS.peer; }

}  // extern "C"
