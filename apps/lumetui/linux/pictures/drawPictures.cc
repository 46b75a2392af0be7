/*
 * Draws the GUI's pictures and icons at build time: simple shapes of our own in flat
 * colours, written as PNG files into the directory given (the layout the library
 * directory has once installed): the splash pictures at its top, the start page's strips
 * in share/pixmaps, and one 32x32 picture per stock item and icon name in icons/.
 *
 *   drawPictures DIR
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Rgba {
   unsigned char r, g, b, a;
};

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kInk{0x2e, 0x34, 0x40, 0xff};
constexpr Rgba kBlue{0x2f, 0x6f, 0xb7, 0xff};
constexpr Rgba kSky{0x9c, 0xc3, 0xe8, 0xff};
constexpr Rgba kGreen{0x3c, 0x9a, 0x4a, 0xff};
constexpr Rgba kRed{0xc8, 0x34, 0x2c, 0xff};
constexpr Rgba kAmber{0xe8, 0xa3, 0x1c, 0xff};
constexpr Rgba kGrey{0x8a, 0x8f, 0x96, 0xff};
constexpr Rgba kPaper{0xf4, 0xf1, 0xe8, 0xff};
constexpr Rgba kWhite{0xff, 0xff, 0xff, 0xff};

class Canvas {
public:
   Canvas(int w, int h, Rgba fill = kClear) : w_(w), h_(h), px_(size_t(w) * h, fill) {}

   void Set(int x, int y, Rgba c)
   {
      if (x >= 0 && y >= 0 && x < w_ && y < h_) {
         px_[size_t(y) * w_ + x] = c;
      }
   }
   void Rect(int x, int y, int w, int h, Rgba c)
   {
      for (int j = y; j < y + h; j++) {
         for (int i = x; i < x + w; i++) {
            Set(i, j, c);
         }
      }
   }
   void Frame(int x, int y, int w, int h, int t, Rgba c)
   {
      Rect(x, y, w, t, c);
      Rect(x, y + h - t, w, t, c);
      Rect(x, y, t, h, c);
      Rect(x + w - t, y, t, h, c);
   }
   // A disc (inner 0) or ring of centre (cx, cy).
   void Ring(double cx, double cy, double outer, double inner, Rgba c)
   {
      Each([&](int x, int y) {
         double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
         return d <= outer && d >= inner;
      }, c);
   }
   // A thick line from (x0, y0) to (x1, y1).
   void Line(double x0, double y0, double x1, double y1, double width, Rgba c)
   {
      double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
      Each([&](int x, int y) {
         double px = x + 0.5 - x0, py = y + 0.5 - y0;
         double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
         return std::hypot(px - t * dx, py - t * dy) <= width / 2;
      }, c);
   }
   // A filled polygon (even-odd), points in pixels.
   void Poly(const std::vector<std::pair<double, double>> &pts, Rgba c)
   {
      Each([&](int x, int y) {
         double px = x + 0.5, py = y + 0.5;
         bool in = false;
         for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
            auto [xi, yi] = pts[i];
            auto [xj, yj] = pts[j];
            if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) {
               in = !in;
            }
         }
         return in;
      }, c);
   }
   // A vertical blend from top to bottom over the whole canvas.
   void Blend(Rgba top, Rgba bottom)
   {
      for (int y = 0; y < h_; y++) {
         double t = h_ > 1 ? double(y) / (h_ - 1) : 0;
         auto mix = [t](unsigned char a, unsigned char b) {
            return (unsigned char)std::lround(a + (b - a) * t);
         };
         Rect(0, y, w_, 1, {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b),
                            0xff});
      }
   }
   bool Save(const std::string &path) const
   {
      GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w_, h_);
      if (p == nullptr) {
         return false;
      }
      int stride = gdk_pixbuf_get_rowstride(p);
      guchar *d = gdk_pixbuf_get_pixels(p);
      for (int y = 0; y < h_; y++) {
         for (int x = 0; x < w_; x++) {
            const Rgba &c = px_[size_t(y) * w_ + x];
            guchar *o = d + y * stride + x * 4;
            o[0] = c.r;
            o[1] = c.g;
            o[2] = c.b;
            o[3] = c.a;
         }
      }
      GError *err = nullptr;
      bool ok = gdk_pixbuf_save(p, path.c_str(), "png", &err, nullptr);
      if (!ok) {
         fprintf(stderr, "drawPictures: %s: %s\n", path.c_str(), err ? err->message : "?");
         g_clear_error(&err);
      }
      g_object_unref(p);
      return ok;
   }

private:
   void Each(const std::function<bool(int, int)> &in, Rgba c)
   {
      for (int y = 0; y < h_; y++) {
         for (int x = 0; x < w_; x++) {
            if (in(x, y)) {
               Set(x, y, c);
            }
         }
      }
   }

   int w_, h_;
   std::vector<Rgba> px_;
};

// The screen of a small computer: the shape the VM pictures share.
void
Monitor(Canvas &c, Rgba body, Rgba screen)
{
   c.Rect(3, 5, 26, 18, body);
   c.Rect(6, 8, 20, 12, screen);
   c.Rect(13, 23, 6, 3, body);
   c.Rect(9, 26, 14, 2, body);
}

void
Power(Canvas &c, Rgba ink)
{
   c.Ring(16, 17, 11, 8, ink);
   c.Rect(12, 3, 8, 10, kClear);
   c.Line(16, 3, 16, 15, 3.5, ink);
}

void
Camera(Canvas &c)
{
   c.Rect(3, 10, 26, 17, kInk);
   c.Rect(10, 6, 12, 5, kInk);
   c.Ring(16, 18, 7, 0, kSky);
   c.Ring(16, 18, 4, 0, kBlue);
}

struct Icon {
   const char *name;
   std::function<void(Canvas &)> draw;
};

std::vector<Icon>
Icons()
{
   return {
      {"duzo-wm-iconify", [](Canvas &c) { c.Rect(7, 21, 18, 4, kInk); }},
      {"duzo-wm-maximize", [](Canvas &c) {
          c.Frame(10, 6, 16, 14, 2, kInk);
          c.Rect(6, 12, 16, 14, kPaper);
          c.Frame(6, 12, 16, 14, 2, kInk);
          c.Rect(6, 12, 16, 4, kInk);
       }},
      {"duzo-wm-close", [](Canvas &c) {
          c.Line(8, 8, 24, 24, 4, kInk);
          c.Line(24, 8, 8, 24, 4, kInk);
       }},
      {"duzo-wm-pin", [](Canvas &c) {
          c.Ring(16, 10, 7, 0, kRed);
          c.Line(16, 15, 16, 29, 3, kInk);
       }},
      {"duzo_hardware_video", [](Canvas &c) { Monitor(c, kInk, kSky); }},
      {"duzo_hardware_video_disabled", [](Canvas &c) {
          Monitor(c, kGrey, kPaper);
          c.Line(5, 27, 27, 5, 3, kRed);
       }},
      {"duzo_option_power", [](Canvas &c) { c.Poly({{9, 5}, {27, 16}, {9, 27}}, kGreen); }},
      {"duzo_vm_off", [](Canvas &c) { Monitor(c, kGrey, kInk); }},
      {"duzo_vm_settings", [](Canvas &c) {
          for (int i = 0; i < 4; i++) {
             double a = i * M_PI / 4;
             c.Line(16 - 13 * std::cos(a), 16 - 13 * std::sin(a), 16 + 13 * std::cos(a),
                    16 + 13 * std::sin(a), 5, kGrey);
          }
          c.Ring(16, 16, 9, 0, kGrey);
          c.Ring(16, 16, 4, 0, kClear);
       }},
      {"brisal_default", [](Canvas &c) {
          c.Poly({{4, 10}, {16, 4}, {28, 10}, {16, 16}}, kAmber);
          c.Poly({{4, 10}, {16, 16}, {16, 29}, {4, 23}}, {0xc0, 0x80, 0x10, 0xff});
          c.Poly({{28, 10}, {16, 16}, {16, 29}, {28, 23}}, {0xa0, 0x68, 0x0c, 0xff});
       }},
      {"stock_about", [](Canvas &c) {
          c.Ring(16, 16, 14, 0, kBlue);
          c.Rect(14, 13, 5, 12, kWhite);
          c.Ring(16.5, 9, 2.6, 0, kWhite);
       }},
      {"lumetui-spinner", [](Canvas &c) {
          for (int i = 0; i < 8; i++) {
             double a = i * M_PI / 4;
             unsigned char v = (unsigned char)(0x30 + i * 0x18);
             c.Ring(16 + 10 * std::cos(a), 16 + 10 * std::sin(a), 3.2, 0, {v, v, v, 0xff});
          }
       }},
      {"lumetui-spinner-rest", [](Canvas &c) {
          for (int i = 0; i < 8; i++) {
             double a = i * M_PI / 4;
             c.Ring(16 + 10 * std::cos(a), 16 + 10 * std::sin(a), 3.2, 0, kGrey);
          }
       }},
      {"network-quarantine-active", [](Canvas &c) {
          c.Poly({{16, 3}, {28, 8}, {26, 22}, {16, 29}, {6, 22}, {4, 8}}, kRed);
          c.Line(11, 11, 21, 21, 3, kWhite);
          c.Line(21, 11, 11, 21, 3, kWhite);
       }},
      {"network-quarantine-inactive", [](Canvas &c) {
          c.Poly({{16, 3}, {28, 8}, {26, 22}, {16, 29}, {6, 22}, {4, 8}}, kGreen);
          c.Line(10, 16, 14, 21, 3, kWhite);
          c.Line(14, 21, 22, 11, 3, kWhite);
       }},
      {"drive-removable-media-usb", [](Canvas &c) {
          c.Rect(9, 12, 14, 17, kInk);
          c.Rect(11, 4, 10, 8, kGrey);
          c.Rect(13, 6, 2, 3, kInk);
          c.Rect(17, 6, 2, 3, kInk);
       }},
      {"drive-removable-media", [](Canvas &c) {
          c.Rect(4, 10, 24, 14, kGrey);
          c.Rect(8, 15, 16, 3, kInk);
          c.Ring(24, 20, 1.5, 0, kGreen);
       }},
      {"vm-snapshot-create", [](Canvas &c) {
          Camera(c);
          c.Rect(22, 1, 8, 2, kGreen);
          c.Rect(25, -2, 2, 8, kGreen);
       }},
      {"vm-snapshot-revert", [](Canvas &c) {
          Camera(c);
          c.Poly({{2, 5}, {9, 0}, {9, 10}}, kBlue);
       }},
      {"vm-power-off", [](Canvas &c) { Power(c, kRed); }},
      {"vm-suspend", [](Canvas &c) {
          c.Rect(8, 6, 6, 20, kAmber);
          c.Rect(18, 6, 6, 20, kAmber);
       }},
      {"vm-restart", [](Canvas &c) {
          c.Ring(16, 16, 12, 8, kGreen);
          c.Rect(16, 2, 14, 14, kClear);
          c.Poly({{16, 0}, {24, 6}, {16, 12}}, kGreen);
       }},
      {"messages-unread", [](Canvas &c) {
          c.Rect(4, 5, 24, 22, kPaper);
          c.Frame(4, 5, 24, 22, 2, kInk);
          for (int y = 10; y < 24; y += 4) {
             c.Rect(8, y, 16, 2, kGrey);
          }
       }},
      {"folder-open", [](Canvas &c) {
          c.Rect(3, 7, 11, 4, kAmber);
          c.Rect(3, 10, 26, 17, kAmber);
          c.Poly({{7, 15}, {31, 15}, {27, 27}, {3, 27}}, {0xf3, 0xc6, 0x5e, 0xff});
       }},
      {"network-wired", [](Canvas &c) {
          c.Rect(6, 4, 20, 14, kGrey);
          c.Rect(10, 8, 12, 6, kInk);
          c.Rect(14, 18, 4, 10, kInk);
          c.Rect(4, 27, 24, 3, kInk);
       }},
      {"zorvik-lumet", [](Canvas &c) {
          Monitor(c, kBlue, kSky);
          c.Poly({{13, 10}, {21, 14}, {13, 18}}, kWhite);
       }},
      {"zorvik-quvvm", [](Canvas &c) {
          Monitor(c, kGreen, kPaper);
          c.Ring(16, 14, 4, 2, kGreen);
       }},
      {"zorvik-dalcon", [](Canvas &c) {
          Monitor(c, kInk, kAmber);
       }},
   };
}

// A wide picture: a blend, a band and a monitor shape, in the style's colour.
Canvas
Picture(int w, int h, Rgba top, Rgba bottom, Rgba mark)
{
   Canvas c(w, h);
   c.Blend(top, bottom);
   c.Rect(0, h * 2 / 3, w, std::max(2, h / 40), mark);
   int s = std::min(w, h) / 3;
   int x = (w - s) / 2, y = h / 3 - s / 3;
   c.Rect(x, y, s, s * 2 / 3, mark);
   c.Rect(x + s / 10, y + s / 10, s - s / 5, s * 2 / 3 - s / 5, kWhite);
   c.Rect(x + s * 2 / 5, y + s * 2 / 3, s / 5, s / 8, mark);
   return c;
}

bool
MakeDir(const std::string &d)
{
   return mkdir(d.c_str(), 0755) == 0 || errno == EEXIST;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: drawPictures DIR\n");
      return 2;
   }
   std::string dir = argv[1];
   if (!MakeDir(dir) || !MakeDir(dir + "/share") || !MakeDir(dir + "/share/pixmaps") ||
       !MakeDir(dir + "/icons")) {
      perror(dir.c_str());
      return 1;
   }
   bool ok = true;
   for (const Icon &i : Icons()) {
      Canvas c(32, 32);
      i.draw(c);
      ok = c.Save(dir + "/icons/" + i.name + ".png") && ok;
   }
   const Rgba lumetTop{0x1f, 0x4e, 0x8c, 0xff}, lumetBottom{0x9c, 0xc3, 0xe8, 0xff};
   const Rgba quvTop{0x1f, 0x6b, 0x3a, 0xff}, quvBottom{0xb6, 0xdc, 0xb0, 0xff};
   const Rgba plugTop{0x3a, 0x3f, 0x48, 0xff}, plugBottom{0xb0, 0xb4, 0xba, 0xff};
   ok = Picture(480, 300, lumetTop, lumetBottom, kBlue).Save(dir + "/lumet-splash.png") && ok;
   ok = Picture(480, 300, quvTop, quvBottom, kGreen).Save(dir + "/quv-splash.png") && ok;
   ok = Picture(480, 300, plugTop, plugBottom, kInk).Save(dir + "/plugin-splash.png") && ok;
   const std::string pix = dir + "/share/pixmaps/";
   ok = Picture(160, 320, lumetTop, lumetBottom, kBlue).Save(pix + "lumet-welcome-top.png") && ok;
   ok = Picture(160, 120, lumetBottom, kWhite, kBlue).Save(pix + "lumet-welcome-bottom.png") && ok;
   ok = Picture(160, 320, quvTop, quvBottom, kGreen).Save(pix + "quv-welcome-top.png") && ok;
   ok = Picture(160, 120, quvBottom, kWhite, kGreen).Save(pix + "quv-welcome-bottom.png") && ok;
   return ok ? 0 : 1;
}
