/*
 * The VNC server backend: one leaf of the backend chain per VNC client after its
 * handshake. The chain's screen changes go through the client's VNC encoder to its
 * socket; the client's messages come back as pixel-format and encoding choices, update
 * requests and input for the VM. It is also a remote console of the remote display
 * manager, which fans the MKS core's keyboard, cursor, clipboard and bell state out.
 */
#include "vncBackend.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "asyncsocket.h"
#include "bitVector.h"
#include "config.h"
#include "growBuf.h"
#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksHostOpsChain.h"
#include "mksHostOpsInt.h"
#include "mksMouse.h"
#include "mksRemoteMgr.h"
#include "mksRole.h"
#include "vncEncode.h"
#include "vncKeyMap.h"
#include "tuvexWindowTracker.h"

extern "C" {
/*
 * The grab module's remote pointer: the relative extension's control bits reach it.
 * Until it exists these stand-ins keep the pointer where it is.
 */
__attribute__((weak)) void MKS_ClearRemotePointer(void) {}
// Weak symbols give way at link time to an ordinary definition of the same name, so the grab
// module can replace both without a change here.
__attribute__((weak)) void MKS_SetRemotePointer(int32, int32) {}
}

/* ---- the message reader ---- */

VNCError
VNCBackend_MessageLength(const uint8 *d, size_t have, size_t *need)
{
   // Tells how long the message at d is in total, as far as the bytes at hand reveal it. The
   // lambda stores that total and reports success once enough bytes are there; otherwise the
   // caller reads up to the stored length and asks again. An error return leaves the length unset.
   auto want = [&](size_t n) {
      *need = n;
      return have >= n ? VNC_SUCCESS : VNC_IN_PROGRESS;
   };
   if (have == 0) {
      *need = 1;
      return VNC_IN_PROGRESS;
   }
   switch (d[0]) {
   case VNC_CLI_SET_PIXEL_FORMAT:
      return want(20);
   case VNC_CLI_FIX_COLORMAP:
      return VNC_DEPRECATED_MESSAGE;
   // The length comes in two steps, because the count sits in bytes 2 and 3. With one byte at hand
   // the answer is 4; with four bytes and a count of 3 it is 4 + 12 = 16.
   case VNC_CLI_SET_ENCODINGS: {
      if (have < 4) {
         return want(4);
      }
      uint32 count = VNC_Get16(d + 2);
      // Checked before the length is worked out, so the count can never make the receive buffer
      // grow beyond this limit.
      if (count > VNC_MAX_ENCODINGS) {
         return VNC_TOO_MANY_ENCODINGS;
      }
      return want(4 + 4 * (size_t)count);
   }
   case VNC_CLI_UPDATE_REQUEST:
      return want(10);
   case VNC_CLI_KEY_EVENT:
      return want(8);
   case VNC_CLI_POINTER_EVENT:
      return want(6);
   // Like the encodings, but with an 8 byte header: a text of 5 bytes makes a message of 13. The
   // text limit is applied as soon as the header is in, before any text is read.
   case VNC_CLI_CUT_TEXT: {
      if (have < 8) {
         return want(8);
      }
      uint32 length = VNC_Get32(d + 4);
      if (length > VNC_MAX_CUT_TEXT) {
         return VNC_TOO_MUCH_CUT_TEXT;
      }
      return want(8 + (size_t)length);
   }
   // The subtype in byte 1 decides the length, so the four byte head must be in first.
   case VNC_CLI_ZRK:
      if (have < 4) {
         return want(4);
      }
      switch (d[1]) {
      case VNC_BACKEND_ZRK_SCANCODE:
         return want(8);
      case VNC_BACKEND_ZRK_POINTER:
         return want(24);
      default:
         return VNC_UNSUPPORTED_MESSAGE;
      }
   default:
      return VNC_UNSUPPORTED_MESSAGE;
   }
}

void
VNCBackend_DecodeMessage(const uint8 *d, size_t length, VNCBackendMessage *m)
{
   // Everything starts as zero, and a message too short for its type keeps zeros in its fields.
   // The encodings and text pointers lead into d itself, so they hold only until that buffer is
   // reused or moved.
   memset(m, 0, sizeof *m);
   if (length == 0) {
      return;
   }
   m->type = d[0];
   switch (m->type) {
   case VNC_CLI_SET_PIXEL_FORMAT:
      if (length >= 20) {
         VNC_PixelFormatFromWire(d + 4, &m->pixelFormat);
      }
      break;
   case VNC_CLI_SET_ENCODINGS:
      if (length >= 4) {
         m->numEncodings = VNC_Get16(d + 2);
         // The count is cut down to the entries really present: 14 bytes with a claimed count of 3
         // hold (14 - 4) / 4 = 2 whole entries.
         if (length < 4 + 4 * (size_t)m->numEncodings) {
            m->numEncodings = (uint32)((length - 4) / 4);
         }
         m->encodings = d + 4;
      }
      break;
   case VNC_CLI_UPDATE_REQUEST:
      if (length >= 10) {
         m->incremental = d[1];
         m->x = (uint16)VNC_Get16(d + 2);
         m->y = (uint16)VNC_Get16(d + 4);
         m->width = (uint16)VNC_Get16(d + 6);
         m->height = (uint16)VNC_Get16(d + 8);
      }
      break;
   case VNC_CLI_KEY_EVENT:
      if (length >= 8) {
         m->down = d[1];
         m->key = VNC_Get32(d + 4);
      }
      break;
   case VNC_CLI_POINTER_EVENT:
      if (length >= 6) {
         m->buttonMask = d[1];
         m->px = (int32)VNC_Get16(d + 2);
         m->py = (int32)VNC_Get16(d + 4);
      }
      break;
   case VNC_CLI_CUT_TEXT:
      if (length >= 8) {
         m->textLength = VNC_Get32(d + 4);
         // The text length is cut down in the same way, to what follows the 8 byte header.
         if (length < 8 + (size_t)m->textLength) {
            m->textLength = (uint32)(length - 8);
         }
         m->text = reinterpret_cast<const char *>(d + 8);
      }
      break;
   case VNC_CLI_ZRK:
      if (length >= 2) {
         m->subtype = d[1];
      }
      if (m->subtype == VNC_BACKEND_ZRK_SCANCODE && length >= 8) {
         m->key = VNC_Get16(d + 4);
         m->down = d[6];
      } else if (m->subtype == VNC_BACKEND_ZRK_POINTER && length >= 24) {
         // The four coordinates are signed 32-bit values and the wheel a signed 16-bit one, so
         // movement to the left or up arrives as a negative number.
         m->px = (int32)VNC_Get32(d + 4);
         m->py = (int32)VNC_Get32(d + 8);
         m->dx = (int32)VNC_Get32(d + 12);
         m->dy = (int32)VNC_Get32(d + 16);
         m->dz = (int16)VNC_Get16(d + 20);
         m->flags = (uint16)VNC_Get16(d + 22);
      }
      break;
   default:
      break;
   }
}

Bool
VNCBackend_PixelFormatAccepted(const VNCPixelFormat *pf)
{
   // With 8 bits per pixel a colour map may have depth 3, 6 or 8. True colour is limited to two
   // layouts: depth 6 with red at bit 4, green at 2 and blue at 0, or depth 8 with red at bit 0,
   // green at 3 and blue at 6.
   if (pf->bitsPerPixel == 8) {
      if (!pf->trueColor) {
         return pf->depth == 3 || pf->depth == 6 || pf->depth == 8;
      }
      return (pf->depth == 6 && pf->redShift == 4 && pf->greenShift == 2 &&
              pf->blueShift == 0) ||
             (pf->depth == 8 && pf->redShift == 0 && pf->greenShift == 3 &&
              pf->blueShift == 6);
   }
   // Colour maps exist only with 8 bit pixels. Wider formats are judged by depth and pixel size
   // alone, not by their shifts.
   if (!pf->trueColor) {
      return FALSE;
   }
   switch (pf->depth) {
   case 15:
   case 16:
      return pf->bitsPerPixel == 16;
   case 24:
      return pf->bitsPerPixel == 24 || pf->bitsPerPixel == 32;
   case 32:
      return pf->bitsPerPixel == 32;
   default:
      return FALSE;
   }
}

/* ---- the window tracker of clients that take the window extensions ---- */

struct TrackerBox {
   // The tracker reports through a function fixed at its creation, while the encoder's callback
   // also needs client data that arrives with each request. The box keeps the callback until then.
   TuvexTracker tracker;
   TuvexWindowUpdateFn update;
};

// Callback and client data for one request. It lives on the stack of TrackerRequest, so nothing
// may hold on to it after that call.
struct TrackerReport {
   TuvexWindowUpdateFn update;
   void *clientData;
};

// Translates a tracker update into the record the encoder takes, with the union member chosen by
// type. Region, title and id list are passed as pointers, not copied, so the result is valid no
// longer than the update. An unknown type carries only its type and id.
void
ToChange(const TuvexUpdate *u, TuvexWindowChange *c)
{
   memset(c, 0, sizeof *c);
   c->type = u->type;
   c->id = u->id;
   switch (u->type) {
   case TUVEX_UPDATE_MOVED:
      c->u.rect.x1 = u->u.rect.x1;
      c->u.rect.y1 = u->u.rect.y1;
      c->u.rect.x2 = u->u.rect.x2;
      c->u.rect.y2 = u->u.rect.y2;
      break;
   case TUVEX_UPDATE_REGION: c->u.region = u->u.region; break;
   case TUVEX_UPDATE_TITLE: c->u.title = u->u.title; break;
   case TUVEX_UPDATE_ZORDER: c->u.ids = u->u.ids; break;
   case TUVEX_UPDATE_STATE: c->u.value = u->u.state; break;
   case TUVEX_UPDATE_ATTRIBUTE:
      c->u.attr.attribute = u->u.attribute.index;
      c->u.attr.value = u->u.attribute.value;
      break;
   case TUVEX_UPDATE_TYPE: c->u.value = u->u.windowType; break;
   case TUVEX_UPDATE_ICON: c->u.value = u->u.iconType; break;
   case TUVEX_UPDATE_DESKTOP: c->u.value = u->u.desktop; break;
   default: break;
   }
}

// The reverse of ToChange, case by case; a type added to one needs its counterpart in the other,
// or its payload arrives as zeros.
void
FromChange(const TuvexWindowChange *c, TuvexUpdate *u)
{
   memset(u, 0, sizeof *u);
   u->type = c->type;
   u->id = c->id;
   switch (c->type) {
   case TUVEX_UPDATE_MOVED:
      u->u.rect.x1 = c->u.rect.x1;
      u->u.rect.y1 = c->u.rect.y1;
      u->u.rect.x2 = c->u.rect.x2;
      u->u.rect.y2 = c->u.rect.y2;
      break;
   /* The tracker copies what it keeps; the change's own records stay untouched. */
   case TUVEX_UPDATE_REGION: u->u.region = const_cast<miRegion *>(c->u.region); break;
   case TUVEX_UPDATE_TITLE: u->u.title = const_cast<GrowBuf *>(c->u.title); break;
   case TUVEX_UPDATE_ZORDER: u->u.ids = const_cast<uint32 *>(c->u.ids); break;
   case TUVEX_UPDATE_STATE: u->u.state = c->u.value; break;
   case TUVEX_UPDATE_ATTRIBUTE:
      u->u.attribute.index = c->u.attr.attribute;
      u->u.attribute.value = c->u.attr.value;
      break;
   case TUVEX_UPDATE_TYPE: u->u.windowType = c->u.value; break;
   case TUVEX_UPDATE_ICON: u->u.iconType = c->u.value; break;
   case TUVEX_UPDATE_DESKTOP: u->u.desktop = c->u.value; break;
   default: break;
   }
}

void
TrackerReportOne(void *data, const TuvexUpdate *u)
{
   const TrackerReport *r = static_cast<const TrackerReport *>(data);
   TuvexWindowChange c;
   ToChange(u, &c);
   r->update(r->clientData, &c);
}

// Returns null when memory runs out. Otherwise the caller owns the box and gives it back through
// TrackerDestroy.
void *
TrackerCreate(TuvexWindowUpdateFn update)
{
   TrackerBox *b = static_cast<TrackerBox *>(calloc(1, sizeof *b));
   if (b != nullptr) {
      TuvexTracker_Init(&b->tracker, TrackerReportOne);
      b->update = update;
   }
   return b;
}

void
TrackerDestroy(void *tracker)
{
   TrackerBox *b = static_cast<TrackerBox *>(tracker);
   TuvexTracker_Destroy(&b->tracker);
   free(b);
}

void
TrackerApply(void *tracker, const TuvexWindowChange *change)
{
   TuvexUpdate u;
   FromChange(change, &u);
   TuvexTracker_ProcessUpdate(&static_cast<TrackerBox *>(tracker)->tracker, &u);
}

// Asks the tracker for the updates selected by flags; each passes through TrackerReportOne, which
// turns it into a change for the callback stored in the box.
void
TrackerRequest(void *tracker, uint32 flags, void *clientData)
{
   TrackerBox *b = static_cast<TrackerBox *>(tracker);
   TrackerReport r = {b->update, clientData};
   TuvexTracker_RequestUpdates(&b->tracker, flags, &r);
}

// The entries are positional, so their order has to follow the declaration of the table type.
const VNCWindowTrackerOps kTrackerOps = {
   "tuvex window tracker", TrackerCreate, TrackerDestroy, TrackerApply, TrackerRequest,
};

/* ---- the backend ---- */

namespace {

// Number of key codes whose state is remembered, 0 to 1023; it sizes the bit vector and bounds the
// loops over it.
#define VNC_BACKEND_KEYS 1024

// One client. The base must stay first because the chain's pointer is cast straight to this
// record, while the console may sit anywhere since its offset is subtracted. A null sock means the
// client has ended, though the record can live on until the chain frees it; code that has called
// something able to end the client must test sock again.
struct VNCBackend {
   MKSHostOpsBackend base;
   MKSRemoteConsoleOps console;
   AsyncSocket *sock;
   GrowBuf recv;
   size_t have;                 /* bytes of the current message read */
   // A flush could not be sent; the next incremental request is then answered at once.
   Bool updatePending;
   // The client has asked for an update and no rectangles have gone out for it yet.
   Bool requestOutstanding;
   // Set while a pixel format chosen by the client rebuilds the chain, so that SetMode does not
   // announce the result as a mode change.
   Bool rechaining;
   // The last mode accepted. Zero width and height mean that the client has not had its server
   // init message.
   MKSModeInfo mode;
   MKSHostOpsBackingStore store;
   // The area last asked for, in client coordinates and not yet clipped. A zero width means that
   // no usable request has come.
   uint16 reqX, reqY, reqW, reqH;
   Bool reqIncremental;
   VNCEncoder *enc;
   // Each flag stands for one entry or count held at the remote manager, which Unregister gives
   // back.
   Bool registered, tuvexCounted, awaitingFirstRequest;
   int32 wheelStep;
   Bool noRingBell, noZRKEncodings, noZRKCursorEncodings;
   MKSHostOpsChain *chain;
   MKSHostOpsChainNode *node;
   // One bit per key the client holds down, so its keys can be released when it goes away.
   BitVector *pressed;
};

VNCBackend *Of(MKSHostOpsBackend *b) { return reinterpret_cast<VNCBackend *>(b); }
VNCBackend *
Of(MKSRemoteConsoleOps *c)
{
   return reinterpret_cast<VNCBackend *>(reinterpret_cast<char *>(c) -
                                         offsetof(VNCBackend, console));
}

// Starts a log line that the caller finishes, so it prints no newline. It needs the socket and
// must run before End clears it.
void
SocketLine(VNCBackend *v)
{
   if (v->sock != nullptr) {
      Log("SOCKET %d (%d) ", AsyncSocket_GetID(v->sock), AsyncSocket_GetFd(v->sock));
   }
}

// Can run any number of times, as both End and Destroy call it. Each flag is cleared before its
// manager call, so a nested or repeated call cannot give the same count back twice.
void
Unregister(VNCBackend *v)
{
   if (v->tuvexCounted) {
      v->tuvexCounted = FALSE;
      MKSRemoteMgr_RemoveTuvexClient();
   }
   if (v->awaitingFirstRequest) {
      v->awaitingFirstRequest = FALSE;
      MKSRemoteMgr_RemoveClientCount();
   }
   if (v->registered) {
      v->registered = FALSE;
      MKSRemoteMgr_RemoveRemoteConsole(&v->console);
   }
}

void
ReleaseKeys(VNCBackend *v)
{
   // A client can end during its registration in the constructor, before the bit vector exists.
   if (v->pressed == nullptr) {
      return;
   }
   // The VM sees only key events, so without these releases a key held at disconnect would stay
   // down in the guest. The bit is cleared before the event goes out.
   for (uint32 code = 0; code < VNC_BACKEND_KEYS; code++) {
      if (BitVector_Test(v->pressed, code)) {
         BitVector_Clear(v->pressed, code);
         MKSRole_SendKeyEvent(code, FALSE);
      }
   }
}

/* Ends the client: the chain destroys and frees the record later. */
void
End(VNCBackend *v)
{
   Unregister(v);
   if (v->sock != nullptr) {
      AsyncSocket *s = v->sock;
      // Cleared before anything else is called: the slots treat a null socket as an ended client,
      // so calls arriving during the removal do nothing, and a second End skips this block.
      v->sock = nullptr;
      MKSHostOps_RemoveBackend(&v->base);
      // The error handler goes first, so that closing the socket cannot lead back into
      // SocketError.
      AsyncSocket_SetErrorFn(s, nullptr, nullptr);
      AsyncSocket_Close(s);
   }
   ReleaseKeys(v);
}

void
EndOnError(VNCBackend *v, VNCError err)
{
   SocketLine(v);
   Log("destroying VNC backend on VNC error: %s\n", VNC_ErrorString(err));
   End(v);
}

/* TRUE when the call worked; otherwise the backend has ended. */
Bool
Check(VNCBackend *v, VNCError err)
{
   // Common result test for encoder calls. After FALSE the socket is gone, and the caller must not
   // go on using the client.
   if (err == VNC_SUCCESS) {
      return TRUE;
   }
   EndOnError(v, err);
   return FALSE;
}

void
SocketError(int error, AsyncSocket *, void *data)
{
   VNCBackend *v = static_cast<VNCBackend *>(data);
   // Error 0 ends the client just the same, only without a log line.
   if (error != 0) {
      SocketLine(v);
      Log("destroying VNC backend on socket error: %d\n", error);
   }
   End(v);
}

void
SentFree(void *buf, int, AsyncSocket *, void *)
{
   free(buf);
}

void
EncoderWrite(void *data, void *buffer, size_t length)
{
   VNCBackend *v = static_cast<VNCBackend *>(data);
   // The encoder hands over ownership of the buffer. Once queued it is freed by SentFree after the
   // send; when there is no socket, nothing to send or a refused send, it is freed here.
   if (v->sock == nullptr || length == 0 ||
       AsyncSocket_Send(v->sock, buffer, (int)length, SentFree, nullptr) != ASOCKERR_SUCCESS) {
      free(buffer);
   }
}

Bool
MayUpdateNow(VNCBackend *v)
{
   // An open request may always be answered. Without one, the client must support server push,
   // must have named an area before, and must have a socket that is not congested; a slow client
   // thus collects changes instead of queueing ever more data.
   if (v->requestOutstanding) {
      return TRUE;
   }
   return v->reqW != 0 && VNCEncode_ClientSupportsServerPush(v->enc) &&
          v->sock != nullptr && !AsyncSocket_IsSendBlocked(v->sock);
}

/* Answers the last request; FALSE when the backend ended. */
Bool
SendUpdate(VNCBackend *v)
{
   // An empty area cannot be served and ends the client.
   if (v->reqW == 0 || v->reqH == 0) {
      EndOnError(v, VNC_INVALID_BOUNDS);
      return FALSE;
   }
   uint32 w = v->mode.width, h = v->mode.height;
   // Before the first mode there is nothing to send. The request stays open, so a later flush can
   // answer it.
   if (w == 0 || h == 0) {
      return TRUE;
   }
   // Clips the request to the screen. On a width of 800, x 700 with width 200 becomes 700 and 100;
   // x 900 becomes 799 with width 1, so the area is never empty.
   uint32 x = v->reqX < w ? v->reqX : w - 1;
   uint32 y = v->reqY < h ? v->reqY : h - 1;
   uint32 rw = v->reqW < w - x ? v->reqW : w - x;
   uint32 rh = v->reqH < h - y ? v->reqH : h - y;
   uint32 rects = 0, bytes = 0;
   VNCError err = VNCEncode_PumpUpdates(v->enc, VNC_XY(x, y), VNC_XY(rw, rh),
                                        v->reqIncremental ? VNC_PUMP_INCREMENTAL
                                                          : VNC_PUMP_FULL,
                                        &rects, &bytes);
   if (!Check(v, err)) {
      return FALSE;
   }
   // Only real output settles the request. With no rectangles it stays open, and the next flush
   // tries again.
   if (rects > 0) {
      v->updatePending = FALSE;
      v->requestOutstanding = FALSE;
   } else if (rw != w && rh != h) {
      SocketLine(v);
      Log("no rects encoded for full incremental request,spurious flush?\n");
   }
   return TRUE;
}

void
Redraw(VNCBackend *v)
{
   MKSHostOps_RedrawBackend(&v->base, 0, 0, (int32)v->mode.width, (int32)v->mode.height,
                            TRUE);
}

// Makes the chain fit itself anew to the leaf's changed flags or format, then redraws the whole
// screen. Nothing happens before Attach has run. The socket is tested after the rechain because
// slots called during it can end the client.
void
Rechain(VNCBackend *v)
{
   if (v->chain != nullptr && MKSHostOpsChain_Rechain(v->chain, v->node) &&
       v->sock != nullptr) {
      Redraw(v);
   }
}

/* ---- backend slots ---- */

void
Destroy(MKSHostOpsBackend *b)
{
   VNCBackend *v = Of(b);
   // Does nothing after End; it matters when the chain drops a client that is still connected. The
   // record itself is not freed here: that is left to the chain, or to the constructor when it
   // fails.
   Unregister(v);
   if (v->pressed != nullptr) {
      BitVector_Free(v->pressed);
      v->pressed = nullptr;
   }
   GrowBuf_Destroy(&v->recv);
   if (v->sock != nullptr) {
      SocketLine(v);
      Log("close VNC socket on VNCBackendDestroy\n");
      AsyncSocket_SetErrorFn(v->sock, nullptr, nullptr);
      AsyncSocket_Close(v->sock);
      v->sock = nullptr;
   }
   if (v->enc != nullptr) {
      VNCEncode_Destroy(v->enc);
      v->enc = nullptr;
   }
}

void
Attach(MKSHostOpsBackend *b, MKSHostOpsChain *chain, MKSHostOpsChainNode *node)
{
   // Remembered for Rechain, which needs both to name this backend's place in the chain.
   Of(b)->chain = chain;
   Of(b)->node = node;
}

void
SharedFB(VNCBackend *v, const MKSModeInfo *mode)
{
   VNCSharedFBInfo info;
   memset(&info, 0, sizeof info);
   // The visible screen starts fbOffset bytes into the store. Without a store the address stays
   // null instead of being a bare offset.
   info.address = v->store.base != nullptr ? v->store.base + mode->fbOffset : nullptr;
   info.size = v->store.size;
   info.shmId = v->store.shmId;
   VNCEncode_SetSharedFBInfo(v->enc, &info);
}

void
SetMode(MKSHostOpsBackend *b, const MKSModeInfo *mode)
{
   VNCBackend *v = Of(b);
   if (v->sock == nullptr) {
      return;
   }
   /*
    * The same mode given again (a VM re-announcing its screen) is no change for the
    * client: announcing it would end every client that cannot take mode changes.
    */
   Bool same = mode->width == v->mode.width && mode->height == v->mode.height &&
               mode->depth == v->mode.depth && mode->bpp == v->mode.bpp &&
               mode->kind == v->mode.kind && mode->bytesPerLine == v->mode.bytesPerLine;
   // The last argument tells whether this counts as a mode change for the client. It is false
   // during a rechain for a new pixel format, where the screen itself has not changed.
   VNCError err = VNCEncode_SetMode(v->enc, mode, !v->rechaining && !same);
   if (err == VNC_SUCCESS) {
      SharedFB(v, mode);
      // The first mode completes the handshake. A client that cannot follow mode changes is then
      // pinned to this depth, pixel size and colour map, so the chain has to convert later modes
      // for it.
      if (v->mode.width == 0 && v->mode.height == 0) {
         err = VNCEncode_SendServerInit(v->enc);
         if (err == VNC_SUCCESS && !VNCEncode_ClientSupportsModeChange(v->enc)) {
            b->u.leaf.flags &= ~MKSHOSTOPS_ANY_FORMAT;
            b->u.leaf.depth = mode->depth;
            b->u.leaf.bpp = mode->bpp;
            b->u.leaf.colorMapped = mode->kind == 1;
         }
      }
   }
   if (err != VNC_SUCCESS) {
      SocketLine(v);
      Log("SetMode failed, error %d: %s!\n", (int)err, VNC_ErrorString(err));
      End(v);
      return;
   }
   // Stored last, because the comparison and the first-mode test above need the previous mode.
   v->mode = *mode;
}

void
SetColormap(MKSHostOpsBackend *b, const MKSHostOpsColor *entries, uint32 count,
            uint32 *flags)
{
   VNCBackend *v = Of(b);
   if (v->sock == nullptr || !(*flags & MKSHOSTOPS_CMAP_STORE)) {
      return;
   }
   // The entries are passed on as a plain array of 16-bit values, three per colour; padding in the
   // record would shift each colour after the first.
   static_assert(sizeof(MKSHostOpsColor) == 6, "three 16-bit components");
   Check(v, VNCEncode_SetColormap(v->enc, reinterpret_cast<const uint16 *>(entries), count));
}

void
UpdateRect(MKSHostOpsBackend *b, int32 x1, int32 y1, int32 x2, int32 y2)
{
   VNCBackend *v = Of(b);
   if (v->sock == nullptr) {
      return;
   }
   // Corners become position and size: (10, 20) to (110, 70) is 100 by 50 at (10, 20). A failure
   // here is logged but does not end the client.
   if (VNCEncode_UpdateRect(v->enc, VNC_XY(x1, y1), VNC_XY(x2 - x1, y2 - y1)) !=
       VNC_SUCCESS) {
      SocketLine(v);
      Log("VNC backend add update (%d, %d) %d x %d failed\n", x1, y1, x2 - x1, y2 - y1);
   }
   // New drawing has begun, so an incremental request now waits for the flush that completes it
   // instead of fetching a half-drawn screen.
   v->updatePending = FALSE;
}

void
FlushNow(VNCBackend *v)
{
   if (v->sock == nullptr) {
      return;
   }
   // When nothing may be sent yet, the flush is remembered and UpdateRequest makes up for it.
   if (MayUpdateNow(v)) {
      SendUpdate(v);
   } else {
      v->updatePending = TRUE;
   }
}

void
Flush(MKSHostOpsBackend *b)
{
   FlushNow(Of(b));
}

Bool
FillRect(MKSHostOpsBackend *b, uint32 dstOffset, uint32, uint32 pixel, uint32 rop,
         uint32 x, uint32 y, uint32 width, uint32 height)
{
   VNCBackend *v = Of(b);
   // Before the first request drawing is reported as done but not encoded. Nothing is lost, since
   // that request rechains the client and redraws the whole screen.
   if (v->awaitingFirstRequest) {
      return TRUE;
   }
   // Only fills on the visible screen can be expressed to the client. FALSE leaves the operation
   // to the caller.
   if (v->sock == nullptr || dstOffset != v->mode.fbOffset || y >= v->mode.height) {
      return FALSE;
   }
   VNCError err = VNCEncode_ROPFillRect(v->enc, pixel, rop, VNC_XY(x, y),
                                        VNC_XY(width, height));
   // Has to come before Check: an unsupported fill is a plain refusal, while Check would end the
   // client over it.
   if (err == VNC_FILL_UNSUPPORTED) {
      return FALSE;
   }
   if (!Check(v, err)) {
      return FALSE;
   }
   v->updatePending = FALSE;
   return TRUE;
}

Bool
CopyRect(MKSHostOpsBackend *b, uint32 srcOffset, uint32, uint32 srcX, uint32 srcY,
         uint32 rop, uint32 dstOffset, uint32, uint32 dstX, uint32 dstY, uint32 width,
         uint32 height)
{
   VNCBackend *v = Of(b);
   if (v->awaitingFirstRequest) {
      return TRUE;
   }
   // Both source and destination must lie in the visible screen, because the client holds no other
   // pixels to copy from.
   if (v->sock == nullptr || srcOffset != v->mode.fbOffset ||
       dstOffset != v->mode.fbOffset || srcY >= v->mode.height || dstY >= v->mode.height) {
      return FALSE;
   }
   if ((srcX == dstX && srcY == dstY) || width == 0 || height == 0) {
      SocketLine(v);
      Log("VNC Copy: copy operation was a NOP!\n");
      return TRUE;
   }
   VNCError err = VNCEncode_CopyRect(v->enc, srcX, srcY, rop, VNC_XY(dstX, dstY),
                                     VNC_XY(width, height));
   // As with fills, a copy the client cannot do is refused without ending it.
   if (err == VNC_COPY_UNSUPPORTED) {
      return FALSE;
   }
   if (!Check(v, err)) {
      return FALSE;
   }
   v->updatePending = FALSE;
   return TRUE;
}

void
DefineCursor(MKSHostOpsBackend *b, const SVGACursorData *cursor)
{
   VNCBackend *v = Of(b);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_DefineCursor(v->enc, cursor));
   }
}

void
ShowCursor(MKSHostOpsBackend *b, int32, int32, int32, int32, int32, int32)
{
   VNCBackend *v = Of(b);
   if (v->sock == nullptr) {
      return;
   }
   int32 x = 0, y = 0;
   // The rectangle passed to the slot is ignored; the client gets the pointer position last
   // recorded by the host operations layer.
   MKSHostOps_GetLastCursorPosition(&x, &y);
   Check(v, VNCEncode_ShowCursor(v->enc, x, y));
}

void
HideCursor(MKSHostOpsBackend *b, int32, int32, int32, int32, int32, int32)
{
   VNCBackend *v = Of(b);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_HideCursor(v->enc));
   }
}

Bool
Probe(MKSHostOpsBackend *b, uint32, uint32, uint32, uint32)
{
   // Follows the drawing slots, which also answer TRUE as long as the first request is awaited.
   return Of(b)->awaitingFirstRequest;
}

Bool
VideoFlush(MKSHostOpsBackend *b, const MKSVideoFrame *frame)
{
   VNCBackend *v = Of(b);
   if (v->awaitingFirstRequest) {
      return TRUE;
   }
   if (v->sock == nullptr || v->reqW == 0) {
      return FALSE;
   }
   if (!VNCEncode_ClientSupportsVideoOverlay(v->enc)) {
      // The client cannot show an overlay. The leaf is marked as needing conversion only when real
      // frame data came, not when the overlay is merely switched off.
      if (frame != nullptr && frame->data != nullptr) {
         b->u.leaf.needsConversion = TRUE;
      }
      return FALSE;
   }
   VNCVideoFrame f;
   // Zeroed so that a missing frame or overlay reaches the encoder as a disabled one with no data.
   memset(&f, 0, sizeof f);
   if (frame != nullptr) {
      f.streamId = frame->streamId;
      f.data = frame->data;
      if (const MKSVideoOverlay *o = frame->overlay) {
         f.enabled = o->enabled != 0;
         f.flags = o->flags;
         f.format = o->format;
         f.colorKey = (uint32)o->colorKey;
         f.dataSize = o->dataSize;
         f.width = o->width;
         f.height = o->height;
         f.srcX = (int32)o->srcX;
         f.srcY = (int32)o->srcY;
         f.srcWidth = (int32)o->srcWidth;
         f.srcHeight = (int32)o->srcHeight;
         f.dstX = o->dstX;
         f.dstY = o->dstY;
         f.dstWidth = (int32)o->dstWidth;
         f.dstHeight = (int32)o->dstHeight;
         f.pitchY = o->pitch[0];
         f.pitchUV = o->pitch[1];
      }
   }
   // An encoder failure only refuses the frame here; the client stays connected.
   if (VNCEncode_VideoFlush(v->enc, &f) != VNC_SUCCESS) {
      return FALSE;
   }
   // Same choice as in FlushNow, but the result tells the caller whether the client survived the
   // update.
   if (MayUpdateNow(v)) {
      return SendUpdate(v);
   }
   v->updatePending = TRUE;
   return TRUE;
}

void
BackingStore(MKSHostOpsBackend *b, MKSHostOpsBackingStore *store)
{
   // Reaches the encoder with the next SetMode, which passes the stored address on; a store that
   // belongs to a mode therefore has to arrive before it.
   Of(b)->store = *store;
}

/* ---- remote console slots ---- */

void
RcTypematic(MKSRemoteConsoleOps *c, char enabled, int32 delay, int32 rate)
{
   // The console slots share one pattern: they do nothing once the client has ended, and an
   // encoder error ends it through Check.
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_SetTypematicInfo(v->enc, enabled != 0, (uint32)delay, (uint32)rate));
   }
}

void
RcLEDState(MKSRemoteConsoleOps *c, int32 bits)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_SetLEDState(v->enc, (uint32)bits));
   }
}

void
RcCursorFlag(MKSRemoteConsoleOps *c, char flag)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_SetCursorFlag(v->enc, flag != 0));
   }
}

void
RcCutText(MKSRemoteConsoleOps *c, const char *text, uint32 length)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_SetCutText(v->enc, text, length));
   }
}

void
RcWarpCursor(MKSRemoteConsoleOps *c, int32 x, int32 y)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_WarpCursor(v->enc, x, y));
   }
}

void
RcCursorPosition(MKSRemoteConsoleOps *c, int32 x, int32 y)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_SetCursorPosition(v->enc, x, y));
   }
}

void
RcBell(MKSRemoteConsoleOps *c, char enable, int32, int32)
{
   VNCBackend *v = Of(c);
   // A request to stop the bell is dropped, as the client can only be told to ring. Configuration
   // can silence it altogether.
   if (v->sock != nullptr && enable != 0 && !v->noRingBell) {
      Check(v, VNCEncode_Bell(v->enc));
   }
}

void
RcPushUpdate(MKSRemoteConsoleOps *c)
{
   VNCBackend *v = Of(c);
   if (v->sock == nullptr) {
      return;
   }
   uint32 rects = 0, bytes = 0;
   // Sends keyboard state only, with an empty area. The client's open screen request is left as it
   // is and still gets its own answer.
   Check(v, VNCEncode_PumpUpdates(v->enc, 0, 0, VNC_PUMP_KEYBOARD_ONLY, &rects, &bytes));
}

void
RcTuvexUpdate(MKSRemoteConsoleOps *c, const TuvexWindowChange *change)
{
   VNCBackend *v = Of(c);
   if (v->sock != nullptr) {
      Check(v, VNCEncode_TuvexUpdate(v->enc, change));
   }
}

void
RcTuvexFlush(MKSRemoteConsoleOps *c)
{
   FlushNow(Of(c));
}

void
RcDisconnect(MKSRemoteConsoleOps *c)
{
   VNCBackend *v = Of(c);
   // Logged before End, which clears the socket that the line names.
   SocketLine(v);
   Log("disconnecting VNC backend by request of remote manager\n");
   End(v);
}

/* ---- client messages ---- */

void
TrackKey(VNCBackend *v, uint32 code, Bool down)
{
   // A code beyond the bit vector is still sent to the VM; it is just not remembered.
   if (code >= VNC_BACKEND_KEYS) {
      Log("Receive the VSCAN code %d larger than VSCAN_VNC_MAX_CODES.\n", (int)code);
   } else if (down) {
      BitVector_Set(v->pressed, code);
   } else {
      BitVector_Clear(v->pressed, code);
   }
   MKSRole_SendKeyEvent(code, down);
}

void
KeyEvent(VNCBackend *v, const VNCBackendMessage &m)
{
   MKSRemoteMgr_StampInputTime(&v->console);
   // The client sends a key symbol, which the manager's key map turns into a scan code. Zero means
   // that there is no mapping, and the event is dropped.
   uint16 code = VNCKeyMap_Lookup(MKSRemoteMgr_GetKeyMap(), m.key);
   if (code == 0) {
      SocketLine(v);
      Warning("no Vscancode for 0x%04x\n", m.key);
      return;
   }
   TrackKey(v, code, m.down != 0);
}

void
PointerEvent(VNCBackend *v, const VNCBackendMessage &m)
{
   MKSRemoteMgr_StampInputTime(&v->console);
   uint32 w = v->mode.width, h = v->mode.height;
   if (w == 0 || h == 0) {
      /* No screen to scale to yet. */
      return;
   }
   // Limited to the width and not to the last column, so a pointer beyond the edge maps to the
   // full 65535.
   uint32 x = (uint32)m.px < w ? (uint32)m.px : w;
   uint32 y = (uint32)m.py < h ? (uint32)m.py : h;
   MKSMouseEvent e;
   memset(&e, 0, sizeof e);
   // Scales to 0 to 65535 across the screen: x 400 of 800 gives 32767. Neither factor exceeds
   // 65535, so the product just fits an unsigned 32-bit value; a signed multiplication would
   // overflow.
   e.x = (int32)(x * 65535u / w);
   e.y = (int32)(y * 65535u / h);
   e.dx = 1;
   e.dy = 1;
   e.button1 = (m.buttonMask & 0x01) != 0;
   e.button2 = (m.buttonMask & 0x02) != 0;
   e.button3 = (m.buttonMask & 0x04) != 0;
   e.button4 = (m.buttonMask & 0x20) != 0;
   // The wheel arrives as two more button bits, one step per event, and 0x08 wins if both are set.
   // Only the sign of the configured step counts: zero or less turns the wheel off.
   if (v->wheelStep > 0) {
      if (m.buttonMask & 0x08) {
         e.wheel = -1;
      } else if (m.buttonMask & 0x10) {
         e.wheel = 1;
      }
   }
   MKSRole_SendPointerEvent(&e);
}

void
RelativePointer(VNCBackend *v, const VNCBackendMessage &m)
{
   MKSRemoteMgr_StampInputTime(&v->console);
   // Control bits come before motion, and clearing the remote pointer comes before setting it. A
   // message with either bit sends no pointer event, so its buttons and movement are ignored.
   if (m.flags & 0x20) {
      MKS_ClearRemotePointer();
      return;
   }
   if (m.flags & 0x10) {
      MKS_SetRemotePointer(m.px, m.py);
      return;
   }
   MKSMouseEvent e;
   memset(&e, 0, sizeof e);
   e.x = m.px;
   e.y = m.py;
   e.dx = m.dx;
   // The vertical movement changes sign on its way to the VM, so a dy of 5 is passed on as -5.
   e.dy = -m.dy;
   e.wheel = m.dz;
   e.button1 = (m.flags & 0x1) != 0;
   e.button2 = (m.flags & 0x2) != 0;
   e.button3 = (m.flags & 0x4) != 0;
   e.button4 = (m.flags & 0x8) != 0;
   MKSRole_SendPointerEvent(&e);
}

/* FALSE when the backend ended. */
Bool
SetEncodings(VNCBackend *v, const VNCBackendMessage &m)
{
   std::vector<int32> list;
   // Only worth a warning: the empty list is still handed to the encoder.
   if (m.numEncodings == 0) {
      SocketLine(v);
      Warning("numEncodings is 0!\n");
   }
   for (uint32 i = 0; i < m.numEncodings; i++) {
      list.push_back((int32)VNC_Get32(m.encodings + 4 * i));
   }
   // A dropped entry is overwritten by the last one, and the index stays put so that the moved
   // entry is tested too. Dropping A from A, B, C leaves C, B with C tested next.
   for (size_t i = 0; i < list.size();) {
      int32 e = list[i];
      const char *name = VNC_EncodingName(e);
      // Three settings can drop an encoding: one for each of the two groups, and an option of its
      // own named after the encoding. An encoding without a name has no such option.
      Bool drop = (v->noZRKEncodings && VNC_IsZRKEncoding(e)) ||
                  (v->noZRKCursorEncodings && VNC_IsZRKCursorEncoding(e)) ||
                  (name != nullptr && Config_GetBool(FALSE, "RemoteDisplay.no%s", name));
      if (drop) {
         SocketLine(v);
         Warning("disabling %s encoding\n", name != nullptr ? name : "unknown");
         list[i] = list.back();
         list.pop_back();
      } else {
         i++;
      }
   }
   if (!Check(v, VNCEncode_SetEncodings(v->enc, list.data(), (uint32)list.size()))) {
      return FALSE;
   }
   // The client is counted once, however often it sends its encodings. The two window slots stay
   // null until a client proves to support them.
   if (VNCEncode_ClientSupportsTuvex(v->enc) && !v->tuvexCounted) {
      v->console.tuvexUpdate = RcTuvexUpdate;
      v->console.tuvexFlush = RcTuvexFlush;
      MKSRemoteMgr_AddTuvexClient();
      v->tuvexCounted = TRUE;
   }
   // A client that follows mode changes takes whatever format the guest uses. Any other is held to
   // its current one, and the rechain below lets the chain convert where needed.
   MKSHostOpsLeaf &leaf = v->base.u.leaf;
   if (VNCEncode_ClientSupportsModeChange(v->enc)) {
      leaf.flags |= MKSHOSTOPS_ANY_FORMAT;
      leaf.depth = 0;
      leaf.bpp = 0;
      leaf.colorMapped = 0;
   } else {
      /*
       * The format the client has now, colour map included: a client that chose an
       * 8-bit colour-mapped format before its encodings keeps it.
       */
      leaf.flags &= ~MKSHOSTOPS_ANY_FORMAT;
      leaf.colorMapped = v->mode.kind == 1;
      leaf.depth = v->mode.depth;
      leaf.bpp = v->mode.bpp;
   }
   Rechain(v);
   // The rechain may have ended the client, so the socket decides the result.
   return v->sock != nullptr;
}

Bool
SetPixelFormat(VNCBackend *v, const VNCPixelFormat &pf)
{
   if (!VNCBackend_PixelFormatAccepted(&pf)) {
      SocketLine(v);
      Warning("client wants invalid pixel format!\n");
      EndOnError(v, VNC_INVALID_PIXEL_FORMAT);
      return FALSE;
   }
   MKSHostOpsLeaf &leaf = v->base.u.leaf;
   // A client that names a pixel format gets exactly that one, whatever the guest uses, so the
   // chain may no longer hand it any format.
   leaf.flags &= ~MKSHOSTOPS_ANY_FORMAT;
   leaf.depth = pf.depth;
   leaf.bpp = pf.bitsPerPixel;
   leaf.colorMapped = !pf.trueColor;
   v->rechaining = TRUE;
   Log("rechaining: new depth %d, new bpp %d\n", pf.depth, pf.bitsPerPixel);
   Rechain(v);
   // Cleared as soon as the rechain is over; left set, it would keep real mode changes from being
   // announced.
   v->rechaining = FALSE;
   return v->sock != nullptr;
}

Bool
UpdateRequest(VNCBackend *v, const VNCBackendMessage &m)
{
   // The first request makes the client a live viewer: it gives back the count taken in the
   // constructor and stops claiming to scale for itself. The waiting flag must be cleared before
   // the rechain, because the drawing slots swallow operations while it is set, and an End during
   // the rechain would give the count back again.
   if (v->awaitingFirstRequest) {
      MKSRemoteMgr_RemoveClientCount();
      v->base.u.leaf.flags &= ~MKSHOSTOPS_SCALES_ITSELF;
      v->awaitingFirstRequest = FALSE;
      Rechain(v);
      if (v->sock == nullptr) {
         return FALSE;
      }
   }
   v->reqX = m.x;
   v->reqY = m.y;
   v->reqW = m.width;
   v->reqH = m.height;
   v->reqIncremental = m.incremental != 0;
   v->requestOutstanding = TRUE;
   // A full request is answered at once, an incremental one only if a flush is waiting. Otherwise
   // the request stays open until the next flush.
   if (!m.incremental || v->updatePending) {
      return SendUpdate(v);
   }
   return TRUE;
}

void Receive(void *buf, int len, AsyncSocket *s, void *data);

Bool
PostReceive(VNCBackend *v, size_t at, size_t count)
{
   if (v->sock == nullptr) {
      return FALSE;
   }
   if (!GrowBuf_Enlarge(&v->recv, at + count)) {
      EndOnError(v, VNC_OUT_OF_MEMORY);
      return FALSE;
   }
   // Fetched after the enlargement, which may move the buffer; pointers into it taken earlier are
   // no longer valid.
   uint8 *p = static_cast<uint8 *>(GrowBuf_Get(&v->recv));
   if (AsyncSocket_Recv(v->sock, p + at, (int)count, (void *)Receive, v) != ASOCKERR_SUCCESS) {
      End(v);
      return FALSE;
   }
   return TRUE;
}

/* One whole message; FALSE when the backend ended. */
Bool
Dispatch(VNCBackend *v, const uint8 *d, size_t length)
{
   // TRUE asks Receive to start reading the next message. FALSE means that the client has ended or
   // that the next read is already posted.
   VNCBackendMessage m;
   VNCBackend_DecodeMessage(d, length, &m);
   switch (m.type) {
   case VNC_CLI_SET_PIXEL_FORMAT:
      /* The next message may be read while the chain is being rebuilt. */
      if (!PostReceive(v, 0, 1)) {
         return FALSE;
      }
      // The next message starts at offset 0 of the same buffer. The pixel format was copied out by
      // the decoder, so overwriting the old message does no harm.
      v->have = 0;
      SetPixelFormat(v, m.pixelFormat);
      return FALSE;   /* the next receive is posted already */
   case VNC_CLI_SET_ENCODINGS:
      return SetEncodings(v, m);
   case VNC_CLI_UPDATE_REQUEST:
      return UpdateRequest(v, m);
   case VNC_CLI_KEY_EVENT:
      KeyEvent(v, m);
      return TRUE;
   case VNC_CLI_POINTER_EVENT:
      PointerEvent(v, m);
      return TRUE;
   case VNC_CLI_CUT_TEXT:
      if (m.textLength == 0) {
         SocketLine(v);
         Warning("received cut text header with length 0!\n");
         return TRUE;
      }
      // The text still lies in the receive buffer, so it has to be handed over before the next
      // read is posted.
      MKSRole_SendClipboard(m.text, m.textLength);
      return TRUE;
   case VNC_CLI_ZRK:
      if (m.subtype == VNC_BACKEND_ZRK_SCANCODE) {
         MKSRemoteMgr_StampInputTime(&v->console);
         // Scan codes skip the key map, but go through the same tracking so that they too are
         // released at the end.
         TrackKey(v, m.key, m.down != 0);
      } else {
         // Only the pointer subtype can arrive here, since the length check refuses subtypes other
         // than these two.
         RelativePointer(v, m);
      }
      return TRUE;
   default:
      return TRUE;
   }
}

void
Receive(void *, int len, AsyncSocket *, void *data)
{
   VNCBackend *v = static_cast<VNCBackend *>(data);
   if (v->sock == nullptr) {
      return;
   }
   // Each completed read adds to the current message and the length is worked out again. A cut
   // text of 5 bytes takes three reads, bringing the total to 1, then 8, then 13.
   v->have += (size_t)len;
   const uint8 *d = static_cast<const uint8 *>(GrowBuf_Get(&v->recv));
   size_t need = 0;
   VNCError err = VNCBackend_MessageLength(d, v->have, &need);
   if (err == VNC_IN_PROGRESS) {
      // The needed length exceeds what is there, so the count is at least 1. Never asking for more
      // keeps the following message out of this buffer.
      PostReceive(v, v->have, need - v->have);
      return;
   }
   if (err != VNC_SUCCESS) {
      SocketLine(v);
      if (err == VNC_DEPRECATED_MESSAGE) {
         Warning("deprecated FixColorMapEntries message received\n");
      } else if (err == VNC_TOO_MANY_ENCODINGS) {
         // This error is raised only with the four byte header at hand, so the count can be read.
         Warning("numEncodings is %d, too many!\n", (int)VNC_Get16(d + 2));
      } else if (err == VNC_TOO_MUCH_CUT_TEXT) {
         Warning("cut text is too big, disconnecting client\n");
      }
      EndOnError(v, err);
      return;
   }
   // Dispatch may have posted a read of its own or ended the client; a second read would then be
   // wrong. Otherwise the next message begins with its type byte alone.
   if (Dispatch(v, d, need) && v->sock != nullptr) {
      v->have = 0;
      PostReceive(v, 0, 1);
   }
}

}  // namespace

MKSHostOpsBackend *
VNCBackendConstruct(void *asyncSocket)
{
   AsyncSocket *s = static_cast<AsyncSocket *>(asyncSocket);
   // From here on the function owns the socket: each failing path below closes it, directly or
   // through End.
   if (s == nullptr) {
      return nullptr;
   }
   AsyncSocket_SetDrainTimeout(s, 5000);
   if (AsyncSocket_GetState(s) != AsyncSocketConnected) {
      Warning("VNCBackendConstruct: socket is not connected!\n");
      AsyncSocket_Close(s);
      return nullptr;
   }
   VNCBackend *v = static_cast<VNCBackend *>(calloc(1, sizeof *v));
   if (v == nullptr) {
      AsyncSocket_Close(s);
      return nullptr;
   }
   /* The encoders of clients that take the window extensions keep their windows here. */
   VNCEncode_SetWindowTracker(&kTrackerOps);
   MKSHostOpsBackend &b = v->base;
   b.destroy = Destroy;
   b.attach = Attach;
   b.setMode = SetMode;
   b.setColormap = SetColormap;
   b.updateRect = UpdateRect;
   b.flush = Flush;
   b.fillRect = FillRect;
   b.copyRect = CopyRect;
   b.defineCursor = DefineCursor;
   b.showCursor = ShowCursor;
   b.hideCursor = HideCursor;
   b.probe = Probe;
   b.videoFlush = VideoFlush;
   b.backingStore = BackingStore;
   b.u.leaf.flags = 31;
   MKSModeInfo guest;
   memset(&guest, 0, sizeof guest);
   MKSHostOps_GetMode(&guest);
   // The leaf is pinned to 32 bit pixels of depth 24, and the chain converts the guest's screen to
   // that.
   if (guest.bpp == 24) {
      /* RFB has no 3-byte pixels. */
      b.u.leaf.flags &= ~MKSHOSTOPS_ANY_FORMAT;
      b.u.leaf.depth = 24;
      b.u.leaf.bpp = 32;
   }
   v->sock = s;
   // Zero, as left by calloc, could be a real shared memory id; -1 says that there is none.
   v->store.shmId = -1;
   GrowBuf_Init(&v->recv);
   if (!GrowBuf_Enlarge(&v->recv, 256) ||
       VNCEncode_Create(&v->enc, MKSRemoteMgr_GetDisplayName(), EncoderWrite, v) !=
          VNC_SUCCESS) {
      GrowBuf_Destroy(&v->recv);
      AsyncSocket_SetErrorFn(s, nullptr, nullptr);
      AsyncSocket_Close(s);
      free(v);
      return nullptr;
   }
   VNCEncode_SetID(v->enc, AsyncSocket_GetID(s));
   AsyncSocket_SetErrorFn(s, SocketError, v);

   MKSRemoteConsoleOps &c = v->console;
   c.typematic = RcTypematic;
   c.ledState = RcLEDState;
   c.cursorFlag = RcCursorFlag;
   c.cutText = RcCutText;
   c.warpCursor = RcWarpCursor;
   c.cursorPosition = RcCursorPosition;
   c.bell = RcBell;
   c.pushUpdate = RcPushUpdate;
   c.disconnect = RcDisconnect;
   // The manager may push its current state through the slots during this call, so the encoder and
   // the slots set above have to be ready before it.
   MKSRemoteMgr_AddRemoteConsole(&c);
   v->registered = TRUE;
   MKSRemoteMgr_AddClientCount();
   v->awaitingFirstRequest = TRUE;

   // Read once per client, so a changed setting takes effect with the next connection.
   v->wheelStep = Config_GetLong(5, "RemoteDisplay.vncWheelStep");
   v->noRingBell = Config_GetBool(FALSE, "RemoteDisplay.noRingBell");
   v->noZRKEncodings = Config_GetBool(FALSE, "RemoteDisplay.noZRKEncodings");
   v->noZRKCursorEncodings = Config_GetBool(FALSE, "RemoteDisplay.noZRKCursorEncodings");
   v->pressed = BitVector_Alloc(VNC_BACKEND_KEYS);
   if (v->pressed == nullptr || v->sock == nullptr) {
      /* A registration's first state push may have ended the client already. */
      Unregister(v);
      if (v->sock != nullptr) {
         AsyncSocket_SetErrorFn(v->sock, nullptr, nullptr);
         AsyncSocket_Close(v->sock);
         v->sock = nullptr;
      }
      // The chain has not taken the record yet, so its contents and then the record are released
      // here.
      Destroy(&v->base);
      free(v);
      return nullptr;
   }
   // Reading begins with the one type byte that tells how much more to ask for. If it fails, End
   // has already closed the socket, and only the rest remains to be released.
   if (!PostReceive(v, 0, 1)) {
      Destroy(&v->base);
      free(v);
      return nullptr;
   }
   return &v->base;
}
