/*
 * The host clipboard exchange on X: owning the selections for the guest text, serving
 * other clients' requests, and requesting and receiving the host text.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Bool

#include <string.h>

#include <string>

#include "hostinfo.h"
#include "log.h"
#include "mks.h"
#include "mksClipboard.h"
#include "mksInt.h"

namespace {

Display *gDpy = nullptr;
Window gWin = None;
Atom gClipboard, gTargets, gIncr, gUtf8, gCompound;
MKSClipboardGuestTextFn gSource = nullptr;
Bool gLatin1 = TRUE;

/* The property reads ask for at most this many 32-bit units. */
constexpr long kReadUnits = 65511;

const char *
CoreGuestText(uint32 *length, Bool *arriving)
{
   *arriving = MKS_SelectionState() == MKS_SEL_FILLING;
   return MKS_SelectionText(length);
}

const char *
GuestText(uint32 *length, Bool *arriving)
{
   *length = 0;
   *arriving = FALSE;
   const char *t = (gSource != nullptr ? gSource : CoreGuestText)(length, arriving);
   if (t == nullptr) {
      *length = 0;
   }
   return t;
}

/*
 * Errors from requests about other clients' windows (a requestor that went away) must
 * not reach the process's fatal default handler: they are trapped around the requests.
 */
int gTrapped = 0;
int
TrapHandler(Display *, XErrorEvent *e)
{
   gTrapped = e->error_code;
   return 0;
}

class ErrorTrap {
public:
   explicit ErrorTrap(Display *d) : d_(d)
   {
      gTrapped = 0;
      old_ = XSetErrorHandler(TrapHandler);
   }
   ~ErrorTrap()
   {
      XSync(d_, False);
      XSetErrorHandler(old_);
   }

private:
   Display *d_;
   int (*old_)(Display *, XErrorEvent *);
};

std::string
Latin1ToUtf8(const char *text, uint32 length)
{
   std::string out;
   out.reserve(length * 2);
   for (uint32 i = 0; i < length; i++) {
      unsigned char c = (unsigned char)text[i];
      if (c < 0x80) {
         out += (char)c;
      } else {
         out += (char)(0xC0 | (c >> 6));
         out += (char)(0x80 | (c & 0x3F));
      }
   }
   return out;
}

void
ServeRequest(const XSelectionRequestEvent &req)
{
   XSelectionEvent reply = {};
   reply.type = SelectionNotify;
   reply.send_event = True;
   reply.serial = 0;
   reply.display = gDpy;
   reply.requestor = req.requestor;
   reply.selection = req.selection;
   reply.target = req.target;
   reply.time = req.time;
   reply.property = req.property != None ? req.property : req.target;

   uint32 length;
   Bool arriving;
   const char *text = GuestText(&length, &arriving);
   ErrorTrap trap(gDpy);
   if (text == nullptr || length == 0 || arriving) {
      reply.property = None;
   } else if (req.target == XA_STRING || req.target == gCompound) {
      XChangeProperty(gDpy, req.requestor, reply.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(text), (int)length);
   } else if (req.target == gUtf8) {
      // The type must match the bytes: the guest text is Latin-1 from a VNC client.
      std::string utf8 = gLatin1 ? Latin1ToUtf8(text, length) : std::string(text, length);
      XChangeProperty(gDpy, req.requestor, reply.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(utf8.data()),
                      (int)utf8.size());
   } else if (req.target == gTargets) {
      Atom targets[3] = {XA_STRING, gUtf8, gCompound};
      XChangeProperty(gDpy, req.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(targets), 3);
   } else {
      reply.property = None;
   }
   XEvent ev;
   ev.xselection = reply;
   XSendEvent(gDpy, req.requestor, False, 0, &ev);
}

void
OnPropertyNotify(const XPropertyEvent &pe)
{
   if ((pe.atom != XA_PRIMARY && pe.atom != gClipboard) || pe.state != PropertyNewValue) {
      return;
   }
   Atom type = None;
   int format = 0;
   unsigned long items = 0, after = 0;
   unsigned char *data = nullptr;
   if (XGetWindowProperty(gDpy, pe.window, pe.atom, 0, kReadUnits, True, AnyPropertyType,
                          &type, &format, &items, &after, &data) != Success ||
       type == None) {
      if (data != nullptr) {
         XFree(data);
      }
      return;
   }
   size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
   MKSClipboard_OnPropertyData(type == gIncr, reinterpret_cast<const char *>(data),
                               items * unit, (uint64)HostinfoSystemTimerUS());
   if (data != nullptr) {
      XFree(data);
   }
}

void
OnSelectionNotify(const XSelectionEvent &se)
{
   if (se.selection != XA_PRIMARY || se.target != XA_STRING || se.property != XA_PRIMARY) {
      return;
   }
   Atom type = None;
   int format = 0;
   unsigned long items = 0, after = 0;
   unsigned char *data = nullptr;
   if (XGetWindowProperty(gDpy, se.requestor, XA_PRIMARY, 0, kReadUnits, False, XA_STRING,
                          &type, &format, &items, &after, &data) == Success &&
       type != None && format == 8) {
      // The same cap as the incremental path: the role takes no more.
      uint32 n = items > MKS_CLIPBOARD_MAX_TEXT ? MKS_CLIPBOARD_MAX_TEXT : (uint32)items;
      MKSX_SendHostText(reinterpret_cast<const char *>(data), n);
   }
   if (data != nullptr) {
      XFree(data);
   }
}

}  // namespace

void
MKSClipboard_SetGuestTextSource(MKSClipboardGuestTextFn fn)
{
   gSource = fn;
}

void
MKSClipboard_SetGuestTextLatin1(Bool latin1)
{
   gLatin1 = latin1;
}

void
MKSXClipboard_Attach(Display *display, unsigned long window)
{
   gDpy = window != None ? display : nullptr;
   gWin = gDpy != nullptr ? window : None;
   if (gDpy == nullptr) {
      return;
   }
   gClipboard = XInternAtom(gDpy, "CLIPBOARD", False);
   gTargets = XInternAtom(gDpy, "TARGETS", False);
   gIncr = XInternAtom(gDpy, "INCR", False);
   gUtf8 = XInternAtom(gDpy, "UTF8_STRING", False);
   gCompound = XInternAtom(gDpy, "COMPOUND_TEXT", False);
}

Bool
MKSXClipboard_HandleEvent(const XEvent *event)
{
   if (gDpy == nullptr) {
      return FALSE;
   }
   switch (event->type) {
   case SelectionRequest:
      ServeRequest(event->xselectionrequest);
      return TRUE;
   case PropertyNotify:
      if (event->xproperty.window != gWin) {
         return FALSE;
      }
      OnPropertyNotify(event->xproperty);
      return TRUE;
   case SelectionNotify:
      OnSelectionNotify(event->xselection);
      return TRUE;
   default:
      return FALSE;
   }
}

void
MKSX_OfferSelection(void)
{
   if (gDpy == nullptr) {
      return;
   }
   uint32 length;
   Bool arriving;
   GuestText(&length, &arriving);
   if (length != 0) {
      XSetSelectionOwner(gDpy, gClipboard, gWin, CurrentTime);
      XSetSelectionOwner(gDpy, XA_PRIMARY, gWin, CurrentTime);
   } else {
      if (XGetSelectionOwner(gDpy, gClipboard) == gWin) {
         XSetSelectionOwner(gDpy, gClipboard, None, CurrentTime);
      }
      if (XGetSelectionOwner(gDpy, XA_PRIMARY) == gWin) {
         XSetSelectionOwner(gDpy, XA_PRIMARY, None, CurrentTime);
      }
   }
   XFlush(gDpy);
}

/* The MKS core's call when the guest text has arrived. */
void
MKSX_OwnSelection(void)
{
   MKSX_OfferSelection();
}

void
MKSX_RequestHostSelection(void)
{
   if (gDpy == nullptr || !MKSClipboard_BeginRequest((uint64)HostinfoSystemTimerUS())) {
      return;
   }
   MKSClipboardRecv *r = MKSClipboard_Recv();
   Window primary = XGetSelectionOwner(gDpy, XA_PRIMARY);
   if (primary != None && primary != gWin) {
      XConvertSelection(gDpy, XA_PRIMARY, XA_STRING, XA_PRIMARY, gWin, CurrentTime);
      r->pending = TRUE;
   } else {
      Window clip = XGetSelectionOwner(gDpy, gClipboard);
      if (clip != None && clip != gWin) {
         XConvertSelection(gDpy, gClipboard, XA_STRING, gClipboard, gWin, CurrentTime);
         r->pending = TRUE;
      }
   }
   XFlush(gDpy);
}
