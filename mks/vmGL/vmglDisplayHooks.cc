/*
 * What the host's GL library leaves on an X display: extension records whose hooks (close,
 * error, flush, GC and font hooks) and event converters point into the GL library and the
 * libraries it brought. Before the loader closes them, their close hooks run (the cleanup
 * the display's close would have run) and every such pointer is taken off the display.
 * The code that was loaded before GL is told apart by its address ranges.
 */
#include "vmglInt.h"

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include <X11/Xlibint.h>   /* the display's extension records; it defines min and max */
#undef min
#undef max

namespace {

/* The loaded segments of every object present before the GL libraries were opened. */
std::vector<std::pair<uintptr_t, uintptr_t>> gBefore;

int
NoteObject(struct dl_phdr_info *info, size_t, void *)
{
   for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr) &ph = info->dlpi_phdr[i];
      if (ph.p_type == PT_LOAD) {
         uintptr_t start = info->dlpi_addr + ph.p_vaddr;
         gBefore.push_back({start, start + ph.p_memsz});
      }
   }
   return 0;
}

/* Code that arrived with the GL libraries (NULL is nobody's). */
bool
IsGLCode(const void *fn)
{
   if (fn == nullptr || gBefore.empty()) {
      return false;
   }
   uintptr_t a = reinterpret_cast<uintptr_t>(fn);
   for (const auto &r : gBefore) {
      if (a >= r.first && a < r.second) {
         return false;
      }
   }
   return true;
}

int
OnDisplayClosed(Display *dpy, XExtCodes *)
{
   VMGLDisplayClosed(dpy);
   return 0;
}

template <typename F>
bool
Drop(F &hook)
{
   if (IsGLCode(reinterpret_cast<const void *>(hook))) {
      hook = nullptr;
      return true;
   }
   return false;
}

} // namespace

extern "C" void
VMGLWatchDisplay(Display *dpy)
{
   LockDisplay(dpy);
   bool watched = false;
   for (_XExtension *e = dpy->ext_procs; e != nullptr && !watched; e = e->next) {
      watched = e->close_display == OnDisplayClosed;
   }
   UnlockDisplay(dpy);
   if (!watched) {
      XExtCodes *codes = XAddExtension(dpy);
      if (codes != nullptr) {
         XESetCloseDisplay(dpy, codes->extension, OnDisplayClosed);
      }
   }
}

extern "C" void
VMGLNoteLoadedCode(void)
{
   gBefore.clear();
   dl_iterate_phdr(NoteObject, nullptr);
}

extern "C" void
VMGLDropDisplayHooks(Display *dpy)
{
   if (dpy == nullptr || gBefore.empty()) {
      return;
   }
   std::vector<std::pair<CloseDisplayType, XExtCodes *>> closes;
   LockDisplay(dpy);
   for (_XExtension *e = dpy->ext_procs; e != nullptr; e = e->next) {
      if (IsGLCode(reinterpret_cast<const void *>(e->close_display))) {
         closes.push_back({e->close_display, &e->codes});
         e->close_display = nullptr;
      }
      Drop(e->create_GC);
      Drop(e->copy_GC);
      Drop(e->flush_GC);
      Drop(e->free_GC);
      Drop(e->create_Font);
      Drop(e->free_Font);
      Drop(e->error);
      Drop(e->error_string);
      Drop(e->error_values);
      if (Drop(e->before_flush)) {
         /* The display calls every record on its flush list: this one leaves it. */
         for (_XExtension **p = &dpy->flushes; *p != nullptr; p = &(*p)->next_flush) {
            if (*p == e) {
               *p = e->next_flush;
               break;
            }
         }
         e->next_flush = nullptr;
      }
   }
   for (int i = 0; i < 128; i++) {
      if (IsGLCode(reinterpret_cast<const void *>(dpy->event_vec[i]))) {
         dpy->event_vec[i] = _XUnknownWireEvent;
      }
      if (IsGLCode(reinterpret_cast<const void *>(dpy->wire_vec[i]))) {
         dpy->wire_vec[i] = _XUnknownNativeEvent;
      }
      Drop(dpy->generic_event_vec[i]);
      Drop(dpy->generic_event_copy_vec[i]);
   }
   UnlockDisplay(dpy);
   /* Unlocked, as the display's own close calls them; in the order it would. */
   for (const auto &c : closes) {
      c.first(dpy, c.second);
   }
}
