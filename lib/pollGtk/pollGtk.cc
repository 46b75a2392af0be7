/*
 * The poll front end's table over GLib sources (see pollGtk.h).
 */
#include "pollGtk.h"

#include "onPoll.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>
#include <vector>

namespace {

struct Entry {
   uint32 classSet;
   int flags;
   PollerFunction f;
   void *clientData;
   int type;
   intptr_t info;
   bool live = true;
   GSource *sources[POLL_CLASS_COUNT] = {};
};

using EntryRef = std::shared_ptr<Entry>;

struct Table {
   GMainContext *contexts[POLL_CLASS_COUNT] = {};
   std::vector<EntryRef> entries;
};

Table *gTable;

int
Normalised(int type, int flags)
{
   // A descriptor registered without a direction waits for input.
   if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
      flags |= POLL_FLAG_READ;
   }
   return flags;
}

GMainContext *
ContextOf(int cls)
{
   if (gTable->contexts[cls] == nullptr) {
      gTable->contexts[cls] = cls == POLL_CLASS_MAIN ? g_main_context_ref(g_main_context_default())
                                                     : g_main_context_new();
   }
   return gTable->contexts[cls];
}

void
DropSources(Entry *e)
{
   e->live = false;
   for (GSource *&s : e->sources) {
      if (s != nullptr) {
         g_source_destroy(s);
         g_source_unref(s);
         s = nullptr;
      }
   }
}

void
Forget(Entry *e)
{
   DropSources(e);
   auto &v = gTable->entries;
   for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->get() == e) {
         v.erase(it);
         break;
      }
   }
}

// Runs the registration; the source stays when it is periodic and still registered.
gboolean
Fire(EntryRef e)
{
   if (!e->live) {
      return G_SOURCE_REMOVE;
   }
   bool periodic = (e->flags & POLL_FLAG_PERIODIC) != 0;
   if (!periodic) {
      // Gone before it runs, so that the callback may register itself again.
      Forget(e.get());
   }
   e->f(e->clientData);
   return periodic && e->live ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean
OnTimerOrIdle(gpointer data)
{
   // A copy: the callback may drop the table's own reference.
   EntryRef e = *static_cast<EntryRef *>(data);
   return Fire(e);
}

gboolean
OnDescriptor(gint, GIOCondition, gpointer data)
{
   EntryRef e = *static_cast<EntryRef *>(data);
   return Fire(e);
}

void
FreeRef(gpointer data)
{
   delete static_cast<EntryRef *>(data);
}

int
CountDevices(int cls)
{
   int n = 0;
   for (const EntryRef &e : gTable->entries) {
      n += e->type == POLL_DEVICE && (e->classSet & (1u << cls)) != 0;
   }
   return n;
}

void
GtkInit()
{
   if (gTable == nullptr) {
      gTable = new Table;
   }
}

void
GtkExit()
{
   if (gTable == nullptr) {
      return;
   }
   for (EntryRef &e : gTable->entries) {
      DropSources(e.get());
   }
   gTable->entries.clear();
   for (GMainContext *&c : gTable->contexts) {
      if (c != nullptr) {
         g_main_context_unref(c);
         c = nullptr;
      }
   }
   delete gTable;
   gTable = nullptr;
}

gboolean
OnPassTimeout(gpointer)
{
   return G_SOURCE_REMOVE;
}

// One pass: waits up to timeoutUS for a source of the class and runs what is ready.
void
Pass(GMainContext *ctx, int timeoutUS)
{
   GSource *t = g_timeout_source_new((guint)((timeoutUS + 999) / 1000));
   g_source_set_callback(t, OnPassTimeout, nullptr, nullptr);
   g_source_attach(t, ctx);
   g_main_context_iteration(ctx, TRUE);
   g_source_destroy(t);
   g_source_unref(t);
}

void
GtkLoopTimeout(Bool loop, Bool *exitFlag, int classNum, int timeoutUS)
{
   if (gTable == nullptr || classNum < 0 || classNum >= POLL_CLASS_COUNT) {
      return;
   }
   if (timeoutUS < 0) {
      timeoutUS = 0;
   }
   GMainContext *ctx = ContextOf(classNum);
   if (!loop) {
      Pass(ctx, timeoutUS);
      return;
   }
   while (exitFlag == nullptr || !*exitFlag) {
      Pass(ctx, timeoutUS);
   }
}

int
GtkCallback(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
            intptr_t info, void *lock)
{
   if (gTable == nullptr || lock != nullptr || f == nullptr || !(classSet & POLL_CS_BIT) ||
       (classSet & ~POLL_CS_BIT & ((1u << POLL_CLASS_COUNT) - 1)) == 0 ||
       (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) ||
       (type == POLL_DEVICE && info < 0) || (type == POLL_REALTIME && info < 0)) {
      return POLL_REFUSED;
   }
   flags = Normalised(type, flags);
   if (type == POLL_DEVICE) {
      for (int cls = 0; cls < POLL_CLASS_COUNT; cls++) {
         if ((classSet & (1u << cls)) && CountDevices(cls) >= POLL_GTK_MAX_FDS) {
            return POLL_REFUSED;
         }
      }
   }
   auto e = std::make_shared<Entry>(Entry{classSet, flags, f, clientData, type, info});
   for (int cls = 0; cls < POLL_CLASS_COUNT; cls++) {
      if (!(classSet & (1u << cls))) {
         continue;
      }
      GSource *s;
      if (type == POLL_DEVICE) {
         int cond = (flags & POLL_FLAG_READ ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) |
                    (flags & POLL_FLAG_WRITE ? G_IO_OUT | G_IO_ERR : 0);
         s = g_unix_fd_source_new((gint)info, (GIOCondition)cond);
         g_source_set_callback(s, reinterpret_cast<GSourceFunc>(OnDescriptor),
                               new EntryRef(e), FreeRef);
      } else {
         s = type == POLL_REALTIME ? g_timeout_source_new((guint)((info + 999) / 1000))
                                   : g_idle_source_new();
         g_source_set_callback(s, OnTimerOrIdle, new EntryRef(e), FreeRef);
      }
      g_source_attach(s, ContextOf(cls));
      e->sources[cls] = s;
   }
   gTable->entries.push_back(e);
   return POLL_OK;
}

Bool
GtkCallbackRemove(uint32 classSet, int flags, PollerFunction f, void *clientData, int type)
{
   if (gTable == nullptr) {
      return FALSE;
   }
   flags = Normalised(type, flags);
   for (const EntryRef &e : gTable->entries) {
      if (e->classSet == classSet && e->flags == flags && e->f == f &&
          e->clientData == clientData && e->type == type) {
         Forget(e.get());
         return TRUE;
      }
   }
   return FALSE;
}

const PollImpl kGtkImpl = {
   GtkInit, GtkExit, GtkLoopTimeout, GtkCallback, GtkCallbackRemove, "gtk",
};

} // namespace

void
Poll_InitGtk(void)
{
   Poll_InstallImpl(&kGtkImpl);
}

struct IVmdbPoll *
VmdbPoll_AllocOnGtk(void)
{
   return OnPoll_New(POLL_CS_MAIN);
}
