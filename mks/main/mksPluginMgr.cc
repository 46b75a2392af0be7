/*
 * The display plug-in manager: libraries shared by reference count, one instance per
 * specification text.
 */
#include "mksPluginMgr.h"

#include <ctype.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "mksInt.h"
#include "mksMouse.h"
#include "mksRole.h"
#include "safeAlloc.h"
#include "vm_assert.h"
#include "vthread.h"

typedef void (*PluginInitFn)(void);
typedef void (*PluginExitFn)(void);
typedef int (*PluginGetVersionFn)(const char *args);
typedef Bool (*PluginConstructFn)(const char *args, const MKSPluginHostInterface *host,
                                  const MKSPluginOps **ops, void **data);

struct MKSPluginLib {
   char *path;
   int refCount;
   void *handle;
   PluginGetVersionFn getVersion;
   PluginConstructFn construct;
   PluginInitFn init;
   PluginExitFn exit;
};

namespace {

const char kProduct[] = "zorvik";
const char kDefaultLibDir[] = "/usr/lib/zorvik";

std::vector<MKSPluginLib *> gLibs;
std::vector<MKSPlugin *> gPlugins;
const MKSPluginInputSink *gSink;

void
PluginLog(const char *fmt, ...)
{
   char buf[1024];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   Log("%s", buf);
}

bool
OnMKSThread()
{
   return VThread_CurID() == 1;
}

void
PointerEvent(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t dz, uint8_t b1,
             uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6)
{
   if (!OnMKSThread()) {
      Log("MKSPLUGIN: dropping mouse event from unknown thread.\n");
      return;
   }
   MKSPointerEvent ev;
   memset(&ev, 0, sizeof ev);
   ev.x = x;
   ev.y = y;
   ev.dx = dx;
   ev.dy = -dy;
   ev.dz = dz;
   const uint8_t b[6] = {b1, b2, b3, b4, b5, b6};
   for (int i = 0; i < 6; i++) {
      ev.buttons[i] = b[i];
   }
   Bool locked = MKSRole_IsLocked();
   MKSRole_SetLocked(TRUE);
   if (gSink != nullptr) {
      if (gSink->sendPointer != nullptr) {
         gSink->sendPointer(&ev);
      }
   } else {
      /* The role's pointer event: the same fields, the wheel and six buttons. */
      MKSMouseEvent m;
      memset(&m, 0, sizeof m);
      m.x = ev.x;
      m.y = ev.y;
      m.dx = ev.dx;
      m.dy = ev.dy;
      m.wheel = ev.dz;
      m.button1 = ev.buttons[0];
      m.button2 = ev.buttons[1];
      m.button3 = ev.buttons[2];
      m.button4 = ev.buttons[3];
      m.button6 = ev.buttons[4];
      m.button7 = ev.buttons[5];
      MKSRole_SendPointerEvent(&m);
   }
   MKSRole_SetLocked(locked);
}

void
KeyEvent(uint16_t scanCode, uint8_t down)
{
   if (!OnMKSThread()) {
      Log("MKSPLUGIN: dropping key event from unknown thread.\n");
      return;
   }
   Bool locked = MKSRole_IsLocked();
   MKSRole_SetLocked(TRUE);
   if (gSink != nullptr) {
      if (gSink->sendKey != nullptr) {
         gSink->sendKey(scanCode, down ? TRUE : FALSE);
      }
   } else {
      MKSRole_SendKeyEvent(scanCode, down ? TRUE : FALSE);
   }
   MKSRole_SetLocked(locked);
}

template <class T>
void
RemoveSwap(std::vector<T *> &v, T *item)
{
   auto it = std::find(v.begin(), v.end(), item);
   if (it != v.end()) {
      *it = v.back();
      v.pop_back();
   }
}

void
ReleaseLib(MKSPluginLib *lib)
{
   if (--lib->refCount > 0) {
      return;
   }
   RemoveSwap(gLibs, lib);
   if (lib->exit != nullptr) {
      lib->exit();
   }
   dlclose(lib->handle);
   free(lib->path);
   free(lib);
}

/*
 * Code we are about to run: a regular file that only root or this user can change, in a
 * directory no one else can change either.
 */
bool
SafeToLoad(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
       (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
      Log("MKSPLUGIN: refusing %s: not a file that only its owner can change.\n", path);
      return false;
   }
   std::string dir(path);
   dir.resize(dir.rfind('/') + 1);
   if (stat(dir.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) ||
       ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
      Log("MKSPLUGIN: refusing %s: its directory can be changed by others.\n", path);
      return false;
   }
   return true;
}

MKSPluginLib *
OpenLib(const char *path)
{
   for (MKSPluginLib *lib : gLibs) {
      if (strcmp(lib->path, path) == 0) {
         lib->refCount++;
         return lib;
      }
   }
   if (!SafeToLoad(path)) {
      Log("MKSPLUGIN: failed to open: %s\n", path);
      return nullptr;
   }
   void *h = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
   if (h == nullptr) {
      Log("MKSPLUGIN: failed to open plugin: %s.\n", dlerror());
      Log("MKSPLUGIN: failed to open: %s\n", path);
      return nullptr;
   }
   MKSPluginLib *lib = static_cast<MKSPluginLib *>(Util_SafeCalloc(1, sizeof *lib));
   lib->handle = h;
   lib->init = reinterpret_cast<PluginInitFn>(dlsym(h, "ZorvikMKSPlugin_Init"));
   if (lib->init != nullptr) {
      lib->init();
   }
   lib->exit = reinterpret_cast<PluginExitFn>(dlsym(h, "ZorvikMKSPlugin_Exit"));
   dlerror();
   lib->getVersion =
      reinterpret_cast<PluginGetVersionFn>(dlsym(h, "ZorvikMKSPlugin_GetVersion"));
   const char *err = lib->getVersion == nullptr ? dlerror() : nullptr;
   if (err == nullptr) {
      lib->construct =
         reinterpret_cast<PluginConstructFn>(dlsym(h, "ZorvikMKSPlugin_Construct"));
      err = lib->construct == nullptr ? dlerror() : nullptr;
   }
   if (lib->getVersion == nullptr || lib->construct == nullptr) {
      Log("MKSPLUGIN: %s.\n", err != nullptr ? err : "missing entry point");
      if (lib->init != nullptr && lib->exit != nullptr) {
         lib->exit();
      }
      dlclose(h);
      free(lib);
      Log("MKSPLUGIN: failed to open: %s\n", path);
      return nullptr;
   }
   lib->path = Util_SafeStrdup(path);
   lib->refCount = 1;
   gLibs.push_back(lib);
   return lib;
}

/* A plug-in's table is its own answer: check it before anything calls through it. */
bool
TableUsable(const MKSPluginOps *ops)
{
   return ops != nullptr && ops->size >= offsetof(MKSPluginOps, showCursor) + sizeof(void *) &&
          ops->updateRect != nullptr && ops->flush != nullptr &&
          ops->backingStore != nullptr && ops->setMode != nullptr &&
          ops->defineCursor != nullptr && ops->showCursor != nullptr;
}

bool
AllAlnum(const char *s)
{
   if (*s == '\0') {
      return false;
   }
   for (; *s != '\0'; s++) {
      if (!isalnum((unsigned char)*s)) {
         return false;
      }
   }
   return true;
}

MKSPlugin *
Load(const char *arguments, bool fromHost)
{
   char *name = Util_SafeStrdup(arguments);
   if (char *comma = strchr(name, ',')) {
      *comma = '\0';
   }
   char resolved[PATH_MAX];
   char *path = nullptr;
   if (name[0] == '/') {
      if (!fromHost) {
         Log("MKSPLUGIN: absolute plugin path '%s' is only taken from host settings.\n",
             name);
         free(name);
         return nullptr;
      }
      char *withSo = nullptr;
      if (asprintf(&withSo, "%s.so", name) < 0) {
         ASSERT_MEM_ALLOC(nullptr);
      }
      if (realpath(withSo, resolved) == nullptr) {
         Log("MKSPLUGIN: unable to determine canonical path for: %s, file not found?\n",
             withSo);
         free(withSo);
         free(name);
         return nullptr;
      }
      free(withSo);
   } else {
      if (!AllAlnum(name)) {
         Log("MKSPLUGIN: non-alpha-numeric caracters in: '%s', are not allowed.\n", name);
         free(name);
         return nullptr;
      }
      char *libdir = Config_GetPathName(kDefaultLibDir, "libdir");
      if (libdir == nullptr) {
         Log("MKSPLUGIN: unable to determine %s install path.\n", kProduct);
         free(name);
         return nullptr;
      }
      char *file = nullptr;
      if (asprintf(&file, "%s/mksPlugins/%s.so", libdir, name) < 0) {
         ASSERT_MEM_ALLOC(nullptr);
      }
      free(libdir);
      if (realpath(file, resolved) == nullptr) {
         Log("MKSPLUGIN: unable to determine canonical path for: %s, file not found?\n",
             file);
         free(file);
         free(name);
         return nullptr;
      }
      free(file);
   }
   path = resolved;
   Log("MKSPLUGIN: load: %s, with args: %s\n", path, arguments);
   for (MKSPlugin *p : gPlugins) {
      if (strcmp(p->arguments, arguments) == 0) {
         Log("MKSPLUGIN: already loaded: %s, with args: %s\n", path, arguments);
         free(name);
         return nullptr;
      }
   }
   MKSPluginLib *lib = OpenLib(path);
   if (lib == nullptr) {
      free(name);
      return nullptr;
   }
   int v = lib->getVersion(arguments);
   if (v == 0 || v > MKS_PLUGIN_VERSION) {
      Log("MKSPLUGIN: plugin requested version: %d, clamping to release version: %d.\n", v,
          MKS_PLUGIN_VERSION);
      v = MKS_PLUGIN_VERSION;
   }
   MKSPlugin *p = static_cast<MKSPlugin *>(Util_SafeCalloc(1, sizeof *p));
   p->library = lib;
   p->arguments = Util_SafeStrdup(arguments);
   p->host.version = (uint32_t)v;
   p->host.size = sizeof p->host;
   p->host.log = PluginLog;
   p->host.pointerEvent = PointerEvent;
   p->host.keyEvent = KeyEvent;
   p->host.roleData = nullptr;
   const MKSPluginOps *ops = nullptr;
   void *data = nullptr;
   bool ok = false;
   if (!lib->construct(p->arguments, &p->host, &ops, &data)) {
      Log("MKSPLUGIN %s: failed in construct.\n", lib->path);
   } else if (ops == nullptr || (int64)ops->version > (int64)v) {
      Log("MKSPLUGIN: failed to load, plugin sent version: %d is newer than requested "
          "version: %d.\n",
          ops != nullptr ? (int)ops->version : -1, v);
   } else if (!TableUsable(ops)) {
      Log("MKSPLUGIN %s: operation table lacks required entries.\n", lib->path);
   } else {
      ok = true;
   }
   if (!ok) {
      /* A refused instance that was built is given back to the plug-in to free. */
      if (ops != nullptr && MKS_PLUGIN_HAS(ops, destroy)) {
         ops->destroy(data);
      }
      ReleaseLib(lib);
      free(p->arguments);
      free(p);
      free(name);
      return nullptr;
   }
   p->ops = ops;
   p->data = data;
   p->name = name;
   gPlugins.push_back(p);
   return p;
}

}  // namespace

MKSPlugin *
MKSPluginMgr_Load(const char *arguments)
{
   return Load(arguments, false);
}

MKSPlugin *
MKSPluginMgr_LoadFromHost(const char *arguments)
{
   return Load(arguments, true);
}

void
MKSPluginMgr_Unload(MKSPlugin *plugin)
{
   if (plugin == nullptr) {
      return;
   }
   if (plugin->ops->destroy != nullptr) {
      plugin->ops->destroy(plugin->data);
   }
   RemoveSwap(gPlugins, plugin);
   ReleaseLib(plugin->library);
   free(plugin->name);
   free(plugin->arguments);
   free(plugin->host.roleData);
   free(plugin);
}

void
MKSPluginMgr_ResetLists(void)
{
   gLibs.clear();
   gPlugins.clear();
}

int
MKSPluginMgr_NumLibraries(void)
{
   return (int)gLibs.size();
}

void
MKSPluginMgr_SetInputSink(const MKSPluginInputSink *sink)
{
   gSink = sink;
}
