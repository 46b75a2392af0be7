// A private Xvfb, a UI of our own on it (a viewport window holding the console
// window, as the parent UI makes them), and the MKS core powered on against it.
#ifndef MKSX_XCONSOLE_H
#define MKSX_XCONSOLE_H

// GoogleTest before Xlib (whose None macro it cannot take), Xlib before the core types.
#include <gtest/gtest.h>

#include "mksXlib.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "harness.h"
#include "log.h"
#include "preference.h"
#include "xinfo.h"
#include "xvfb.h"

struct XServerVariant {
   const char *name;
   const char *screen;
   std::vector<std::string> extra;
   const char *prefs;   // preference lines set before power-on, or ""
};

class XConsole : public Powered {
public:
   // Starts the server and powers the core on; sets skip_ when the server won't start.
   void Begin(const XServerVariant &v, bool tcp = false)
   {
      // No reset when the power-on probe, the server's only client, disconnects: the
      // UI's connection right after would race the server's regeneration.
      std::vector<std::string> extra = v.extra;
      extra.push_back("-noreset");
      if (!xvfb_.Start(v.screen, extra)) {
         skip_ = true;
         return;
      }
      display_ = tcp ? "127.0.0.1" + xvfb_.Display() : xvfb_.Display();
      setenv("DISPLAY", display_.c_str(), 1);
      if (v.prefs && *v.prefs) {
         Preference_SetFromString(v.prefs, TRUE);
         std::string p = v.prefs;
         resetPref_ = p.substr(0, p.find('=')) + "=FALSE";
      }
      Powered::SetUp();
      ui_ = XOpenDisplay(display_.c_str());
      ASSERT_NE(nullptr, ui_);
      Window root = DefaultRootWindow(ui_);
      viewport_ = XCreateSimpleWindow(ui_, root, 0, 0, 1024, 800, 0, 0, 0);
      console_ = XCreateSimpleWindow(ui_, viewport_, 0, 0, 1024, 800, 0, 0, 0);
      XMapWindow(ui_, console_);
      XMapWindow(ui_, viewport_);
      XSync(ui_, False);
   }
   void SetUp() override {}
   void TearDown() override
   {
      if (skip_) {
         return;
      }
      MKS_DropLocalConsole();
      Powered::TearDown();
      if (ui_) {
         XCloseDisplay(ui_);
      }
      xvfb_.Stop();
      unsetenv("DISPLAY");
      if (!resetPref_.empty()) {
         Preference_SetFromString(resetPref_.c_str(), TRUE);
      }
   }
   // The console's own child window (the backend's), found as the X tree shows it.
   Window ChildWindow()
   {
      Window r, p, *kids = nullptr;
      unsigned n = 0;
      Window child = 0;
      if (XQueryTree(ui_, console_, &r, &p, &kids, &n) && n > 0) {
         child = kids[n - 1];
      }
      if (kids) {
         XFree(kids);
      }
      return child;
   }
   // Runs one command line; its exit status.
   static int Run(const std::string &cmd) { return WEXITSTATUS(system(cmd.c_str())); }
   static std::string Capture(const std::string &cmd)
   {
      std::string out;
      FILE *f = popen(cmd.c_str(), "r");
      if (f == nullptr) {
         return out;
      }
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
         out.append(buf, n);
      }
      pclose(f);
      return out;
   }

   XvfbServer xvfb_;
   std::string display_;
   Display *ui_ = nullptr;
   Window viewport_ = 0, console_ = 0;
   bool skip_ = false;
   std::string resetPref_;
};

#define XCONSOLE_BEGIN(...)                                                               \
   do {                                                                                  \
      Begin(__VA_ARGS__);                                                                 \
      if (skip_) {                                                                        \
         GTEST_SKIP() << "Xvfb did not start";                                            \
      }                                                                                  \
   } while (0)

#endif
