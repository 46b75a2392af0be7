/*
 * mks-parent's X side: the server, the UI's windows and reading back what they show.
 */
#include "mksParentX.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "../support/xvfb.h"

namespace parentx {

namespace {

// Start sets the server and the connection, and Stop ends both. The functions in between use
// gDisplay unchecked, so they need a Start that returned true.
XvfbServer gServer;
Display *gDisplay;

// The console's window may go while it is looked at (the console makes a new one): the
// request fails and the caller looks again.
int
IgnoreError(Display *, XErrorEvent *)
{
   // Xlib ignores the value returned. Its default handler would end the process; with this one a
   // failed request just gives its caller 0 or a null image.
   return 0;
}

// The PPM's pixels as 0xRRGGBB; false when the file is no binary 8-bit PPM.
bool
ReadPPM(const std::string &path, int *w, int *h, std::vector<unsigned> *rgb)
{
   std::ifstream f(path, std::ios::binary);
   std::string magic;
   int maxval = 0;
   // A maxval of 255 means one byte a channel. A header with a # comment fails here, as the number
   // cannot be read. The 8192 limit keeps the buffer below at about 200 MB at most.
   if (!(f >> magic >> *w >> *h >> maxval) || magic != "P6" || maxval != 255 || *w <= 0 ||
       *h <= 0 || *w > 8192 || *h > 8192) {
      return false;
   }
   // Exactly one whitespace byte divides the header from the pixels. Skipping more could swallow a
   // first pixel whose value happens to be that of a space or newline.
   f.get();
   std::vector<unsigned char> b((size_t)*w * *h * 3);
   if (!f.read(reinterpret_cast<char *>(b.data()), (std::streamsize)b.size())) {
      return false;
   }
   rgb->resize((size_t)*w * *h);
   for (size_t i = 0; i < rgb->size(); i++) {
      (*rgb)[i] = (unsigned)b[3 * i] << 16 | (unsigned)b[3 * i + 1] << 8 | b[3 * i + 2];
   }
   return true;
}

// A channel of a pixel value, in its own bits.
unsigned
Raw(unsigned long pixel, unsigned long mask)
{
   // With mask 0xf800 the pixel 0x11aa gives 0x1000 >> 11 = 2. Zero is handled first because
   // __builtin_ctzl is undefined for it.
   return mask == 0 ? 0 : (unsigned)((pixel & mask) >> __builtin_ctzl(mask));
}

// An 8-bit channel cut to the mask's width, as a guest of that depth holds it.
unsigned
Cut(unsigned value, unsigned long mask)
{
   // A 5-bit mask turns 0x12 into 0x12 >> 3 = 2. An empty mask shifts by 8 and gives 0, which
   // agrees with Raw.
   int bits = __builtin_popcountl(mask);
   return bits >= 8 ? value : value >> (8 - bits);
}

// The cut channel widened again to 8 bits, as import reads a window of that visual
// (the channel's share of full scale, rounded down).
unsigned
Widen(unsigned raw, unsigned long mask)
{
   // The shifted mask is the channel's largest value: with 5 bits, 2 becomes 2 * 255 / 31 = 16 and
   // 31 becomes 255. Channels of 8 bits or more pass unchanged.
   unsigned long max = mask == 0 ? 0 : mask >> __builtin_ctzl(mask);
   return max == 0 || max >= 255 ? raw : (unsigned)(raw * 255 / max);
}

bool
Mapped(const Visual *v)
{
   return v->c_class == PseudoColor || v->c_class == StaticColor || v->c_class == GrayScale ||
          v->c_class == StaticGray;
}

// The colour a colour-mapped guest of kyrn-standin's shows for 0xRRGGBB: its palette
// index keeps the top 3 bits of red and green and 2 of blue, and the entry spreads them
// over full scale again.
unsigned
ThroughPalette(unsigned rgb)
{
   // For 0x123456 the parts are r = 0, g = 1 and b = 1, which spread to 0, 36 and 85, so the
   // colour is 0x002455.
   unsigned r = (rgb >> 21) & 7, g = (rgb >> 13) & 7, b = (rgb >> 6) & 3;
   return (r * 255 / 7) << 16 | (g * 255 / 7) << 8 | b * 255 / 3;
}

// A colour-mapped window's pixel as 0xRRGGBB at the visual's bits per colour (the
// server keeps no more of a stored entry), each channel widened again to 8 bits.
unsigned
CellColour(Colormap cmap, const Visual *v, unsigned long pixel)
{
   XColor q;
   q.pixel = pixel;
   // This waits for the server's answer, so comparing a whole colour-mapped window costs one round
   // trip a pixel.
   XQueryColor(gDisplay, cmap, &q);
   int bits = v->bits_per_rgb > 0 && v->bits_per_rgb < 8 ? v->bits_per_rgb : 8;
   unsigned max = (1u << bits) - 1;
   // X colours have 16 bits a channel, of which the top ones count. At 6 bits 0x2424 gives 9, and
   // 9 * 255 / 63 = 36.
   auto ch = [&](unsigned short c) { return (unsigned)(c >> (16 - bits)) * 255 / max; };
   return ch(q.red) << 16 | ch(q.green) << 8 | ch(q.blue);
}

// The palette's colour as the server keeps it: each channel at the visual's bits.
unsigned
AtServerBits(unsigned rgb, const Visual *v)
{
   int bits = v->bits_per_rgb > 0 && v->bits_per_rgb < 8 ? v->bits_per_rgb : 8;
   unsigned max = (1u << bits) - 1, out = 0;
   for (int shift = 16; shift >= 0; shift -= 8) {
      unsigned c = (rgb >> shift) & 0xff;
      // Multiplying by 257 repeats the byte, 0x24 to 0x2424, so 0xff reaches the full 0xffff. From
      // there the arithmetic must stay the same as CellColour's, or equal colours would round
      // differently and count as differing.
      unsigned short c16 = (unsigned short)(c * 257);
      out |= ((unsigned)(c16 >> (16 - bits)) * 255 / max) << shift;
   }
   return out;
}

}  // namespace

bool
Start(int depth, const std::vector<std::string> &extra, bool tcp, std::string *display)
{
   std::vector<std::string> args = extra;
   // No reset when a client (the console's power-on probe) is the server's only one.
   args.push_back("-noreset");
   if (tcp) {
      args.push_back("-listen");
      args.push_back("tcp");
   }
   if (!gServer.Start("1280x1024x" + std::to_string(depth), args)) {
      return false;
   }
   *display = tcp ? "127.0.0.1" + gServer.Display() : gServer.Display();
   // The connection uses the same name the caller gets, so with tcp a successful open also shows
   // that the server answers over TCP.
   gDisplay = XOpenDisplay(display->c_str());
   if (gDisplay == nullptr) {
      // A failed Start leaves no server running, though display has already been written.
      gServer.Stop();
      return false;
   }
   // The handler holds for the whole process, and Stop does not put the earlier one back.
   XSetErrorHandler(IgnoreError);
   return true;
}

void
Stop()
{
   // The connection closes before the server ends: Xlib treats a lost server as fatal and would
   // exit the process. The null check lets Stop follow a failed Start.
   if (gDisplay != nullptr) {
      XCloseDisplay(gDisplay);
      gDisplay = nullptr;
   }
   gServer.Stop();
}

unsigned long
MakeConsoleWindow(int x, int y)
{
   Window root = DefaultRootWindow(gDisplay);
   Window viewport = XCreateSimpleWindow(gDisplay, root, x, y, 800, 600, 0, 0, 0);
   Window console = XCreateSimpleWindow(gDisplay, viewport, 0, 0, 800, 600, 0, 0, 0);
   // The console is mapped inside a viewport that is still unmapped, so both come into view
   // together when the viewport is mapped.
   XMapWindow(gDisplay, console);
   XMapWindow(gDisplay, viewport);
   // The requests must reach the server before the id is handed out, or another client could be
   // told of a window that does not exist yet.
   XSync(gDisplay, False);
   return console;
}

unsigned long
LastChild(unsigned long window)
{
   Window r, p, *kids = nullptr;
   unsigned n = 0;
   Window child = 0;
   // XQueryTree lists children from the bottom of the stack to the top, so the last one is the
   // topmost.
   if (XQueryTree(gDisplay, window, &r, &p, &kids, &n) && n > 0) {
      child = kids[n - 1];
   }
   if (kids != nullptr) {
      XFree(kids);
   }
   return child;
}

bool
Geometry(unsigned long window, int *x, int *y, int *width, int *height)
{
   XWindowAttributes a;
   XSync(gDisplay, False);
   // The outputs are written only when this succeeds.
   if (!XGetWindowAttributes(gDisplay, window, &a)) {
      return false;
   }
   *x = a.x;
   *y = a.y;
   *width = a.width;
   *height = a.height;
   return true;
}

bool
ShowsPPM(unsigned long window, const std::string &ppm, long *differing)
{
   int w, h, x, y, ww, wh;
   std::vector<unsigned> want;
   *differing = -1;
   // On these early returns differing stays -1, which tells "could not compare" from a count of 0
   // or more. The window may be larger than the picture but not smaller.
   if (!ReadPPM(ppm, &w, &h, &want) || !Geometry(window, &x, &y, &ww, &wh) || ww < w ||
       wh < h) {
      return false;
   }
   XImage *img = XGetImage(gDisplay, window, 0, 0, (unsigned)w, (unsigned)h, AllPlanes,
                           ZPixmap);
   // The window can still go or shrink after the Geometry check, and then there is no image.
   if (img == nullptr) {
      return false;
   }
   XWindowAttributes a;
   if (!XGetWindowAttributes(gDisplay, window, &a)) {
      XDestroyImage(img);
      return false;
   }
   Visual *v = a.visual;
   bool mapped = Mapped(v);
   long diff = 0;
   for (int j = 0; j < h; j++) {
      for (int i = 0; i < w; i++) {
         unsigned long p = XGetPixel(img, i, j);
         unsigned c = want[(size_t)j * w + i];
         if (mapped) {
            // Colours are compared here, not pixel values, so the cell number the window uses need
            // not equal the guest's palette index.
            diff += CellColour(a.colormap, v, p) != AtServerBits(ThroughPalette(c), v);
         } else {
            // The whole condition adds 0 or 1, so a pixel wrong in all three channels counts once.
            // On 5-6-5, 0x123456 is expected as 2, 13 and 10.
            diff += Raw(p, v->red_mask) != Cut(c >> 16 & 0xff, v->red_mask) ||
                    Raw(p, v->green_mask) != Cut(c >> 8 & 0xff, v->green_mask) ||
                    Raw(p, v->blue_mask) != Cut(c & 0xff, v->blue_mask);
         }
      }
   }
   XDestroyImage(img);
   *differing = diff;
   return diff == 0;
}

bool
WaitShowsPPM(unsigned long window, const std::string &ppm, int ms)
{
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   long differing = -1;
   // The window is read before the clock is checked, so even ms = 0 gets one look. ShowsPPM also
   // reads the file anew each time, so a PPM that is still being written can match later.
   while (!ShowsPPM(window, ppm, &differing)) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      // The console draws on its own connection; look again shortly.
      poll(nullptr, 0, 50);
   }
   return true;
}

bool
WaitShowsPPMAt(unsigned long window, int x, int y, const std::string &ppm, unsigned tolerance,
               int ms, const std::string &shown)
{
   int w, h;
   std::vector<unsigned> want;
   XWindowAttributes a;
   // These checks run once and fail without waiting or writing shown. Channels of 8 bits let Raw
   // be compared with the PPM's bytes directly, and XGetImage needs the rectangle to lie inside
   // the window.
   if (!ReadPPM(ppm, &w, &h, &want) || !XGetWindowAttributes(gDisplay, window, &a) ||
       a.visual->c_class != TrueColor || a.depth != 24 || x < 0 || y < 0 ||
       x + w > a.width || y + h > a.height) {
      return false;
   }
   auto near = [&](unsigned p, unsigned c, unsigned long mask, int shift) {
      // Signed values are needed, as the difference may be negative.
      int got = (int)Raw(p, mask), exp = (int)(c >> shift & 0xff);
      return (unsigned)abs(got - exp) <= tolerance;
   };
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   // This keeps the pixels of the latest read that worked; if none did, the picture written is
   // black.
   std::vector<unsigned> last(want.size());
   for (;;) {
      XImage *img = XGetImage(gDisplay, window, x, y, (unsigned)w, (unsigned)h, AllPlanes,
                              ZPixmap);
      bool same = img != nullptr;
      for (int j = 0; img != nullptr && j < h; j++) {
         for (int i = 0; i < w; i++) {
            unsigned long p = XGetPixel(img, i, j);
            unsigned c = want[(size_t)j * w + i];
            // Each pixel is stored even after a mismatch, so that the picture written at the
            // timeout is complete.
            last[(size_t)j * w + i] = Raw(p, a.visual->red_mask) << 16 |
                                      Raw(p, a.visual->green_mask) << 8 |
                                      Raw(p, a.visual->blue_mask);
            same = same && near(p, c, a.visual->red_mask, 16) &&
                   near(p, c, a.visual->green_mask, 8) && near(p, c, a.visual->blue_mask, 0);
         }
      }
      if (img != nullptr) {
         XDestroyImage(img);
      }
      if (same) {
         return true;
      }
      if (std::chrono::steady_clock::now() > end) {
         std::ofstream f(shown, std::ios::binary);
         f << "P6\n" << w << " " << h << "\n255\n";
         for (unsigned c : last) {
            f.put((char)(c >> 16)).put((char)(c >> 8)).put((char)c);
         }
         return false;
      }
      poll(nullptr, 0, 50);
   }
}

}  // namespace parentx

namespace parentx {

bool
WriteAsShown(unsigned long window, const std::string &ppm, const std::string &out)
{
   int w, h;
   std::vector<unsigned> rgb;
   XWindowAttributes a;
   // Only the window's visual is used; its contents are not read.
   if (!ReadPPM(ppm, &w, &h, &rgb) || !XGetWindowAttributes(gDisplay, window, &a)) {
      return false;
   }
   Visual *v = a.visual;
   std::ofstream f(out, std::ios::binary);
   f << "P6\n" << w << " " << h << "\n255\n";
   for (unsigned c : rgb) {
      if (Mapped(v)) {
         unsigned shown = AtServerBits(ThroughPalette(c), v);
         f.put((char)(shown >> 16)).put((char)(shown >> 8)).put((char)shown);
         continue;
      }
      unsigned long masks[3] = {v->red_mask, v->green_mask, v->blue_mask};
      for (int k = 0; k < 3; k++) {
         unsigned ch = c >> (16 - 8 * k) & 0xff;
         // On 5-6-5, 0x123456 is cut to 2, 13 and 10 and written as 16, 52 and 82.
         f.put((char)Widen(Cut(ch, masks[k]), masks[k]));
      }
   }
   // An output file that could not be opened also ends up as false here.
   return (bool)f;
}

}  // namespace parentx

namespace parentx {

bool
PPMPixel(const std::string &ppm, int x, int y, unsigned *rgb)
{
   int w = 0, h = 0;
   std::vector<unsigned> pixels;
   // ReadPPM must come first, as it sets the w and h that the point is checked against.
   if (!ReadPPM(ppm, &w, &h, &pixels) || x < 0 || y < 0 || x >= w || y >= h) {
      return false;
   }
   *rgb = pixels[(size_t)y * w + x];
   return true;
}

bool
WaitForColour(unsigned long window, int x, int y, unsigned rgb, int ms, unsigned tolerance)
{
   auto near = [tolerance](unsigned a, unsigned b) {
      // Subtracting the smaller value keeps the unsigned result from wrapping. The tolerance
      // counts steps of the visual's own channel, so one step at 5 bits is about 8 of 255.
      return (a > b ? a - b : b - a) <= tolerance;
   };
   auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   for (;;) {
      XWindowAttributes a;
      // The attributes come first, so an image always has a valid visual and colormap beside it. A
      // failure of either is just tried again until the time is up.
      XImage *img = XGetWindowAttributes(gDisplay, window, &a)
                       ? XGetImage(gDisplay, window, x, y, 1, 1, AllPlanes, ZPixmap)
                       : nullptr;
      if (img != nullptr) {
         unsigned long p = XGetPixel(img, 0, 0);
         XDestroyImage(img);
         Visual *v = a.visual;
         if (Mapped(v)) {
            // Colour-mapped visuals must match exactly; the tolerance is not applied.
            if (CellColour(a.colormap, v, p) == AtServerBits(ThroughPalette(rgb), v)) {
               return true;
            }
         } else if (near(Raw(p, v->red_mask), Cut(rgb >> 16 & 0xff, v->red_mask)) &&
                    near(Raw(p, v->green_mask), Cut(rgb >> 8 & 0xff, v->green_mask)) &&
                    near(Raw(p, v->blue_mask), Cut(rgb & 0xff, v->blue_mask))) {
            return true;
         }
      }
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      poll(nullptr, 0, 20);
   }
}

void
WarpPointer(unsigned long window, int x, int y)
{
   // With None as the source window the pointer moves wherever it was before.
   XWarpPointer(gDisplay, None, window, 0, 0, 0, 0, x, y);
   XSync(gDisplay, False);
}

void
SetInputLock(long value)
{
   Atom lock = XInternAtom(gDisplay, "_ZORVIK_LOCK_0", False);
   // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the address of
   // value fits. Only 32 bits are stored.
   XChangeProperty(gDisplay, DefaultRootWindow(gDisplay), lock, XA_CARDINAL, 32,
                   PropModeReplace, reinterpret_cast<unsigned char *>(&value), 1);
   XSync(gDisplay, False);
}

long
InputLock()
{
   Atom lock = XInternAtom(gDisplay, "_ZORVIK_LOCK_0", False), type = None;
   int format = 0;
   unsigned long items = 0, left = 0;
   unsigned char *prop = nullptr;
   long value = -1;
   // A property that does not exist still returns Success, with type None, so the type, format and
   // count decide whether value is replaced.
   if (XGetWindowProperty(gDisplay, DefaultRootWindow(gDisplay), lock, 0, 1, False,
                          XA_CARDINAL, &type, &format, &items, &left, &prop) == Success &&
       type == XA_CARDINAL && format == 32 && items == 1) {
      value = *reinterpret_cast<long *>(prop);
   }
   if (prop != nullptr) {
      XFree(prop);
   }
   return value;
}

int
TryGrabPointer()
{
   int r = XGrabPointer(gDisplay, DefaultRootWindow(gDisplay), False, ButtonPressMask,
                        GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
   if (r == GrabSuccess) {
      XUngrabPointer(gDisplay, CurrentTime);
   }
   // The ungrab may still sit in Xlib's buffer; without this the grab could outlast the call and
   // block the consoles.
   XSync(gDisplay, False);
   return r;
}

}  // namespace parentx
