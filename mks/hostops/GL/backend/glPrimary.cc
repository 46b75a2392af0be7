/*
 * The GL primary: the software primary with a 3D block. Its 3D side follows the front
 * end's calls through four states (0 off, 1 stopped and to be restarted, 2 paused,
 * 3 active); only in state 3 do the forwarders reach the GL manager. The device
 * capabilities are read once per start and answered from a cache afterwards.
 */
#include "glBackendInt.h"

#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mksHostOps.h"
#include "vthread.h"

namespace {

// p must stay the first member, with its base at offset 0: Prim casts the backend pointer straight
// back to this struct.
struct GLPrimary {
   MKSHostOpsPrimary p;
   // The software primary's operations as they were before the overrides; Destroy ends by calling
   // through them.
   MKSHostOpsSavedOps saved2D;
   GLManager *manager;
   GLHostContext host;
   Display *display;
   Bool ownsDisplay;
   // Generation of the MKSX connection when it was taken, so ConnectionStale can notice a
   // reconnect that returns the same pointer.
   uint32 generation;
   int state;
   // Filled by Start and still readable in state 2, when the manager is gone.
   GLDevCap caps[GLBACKEND_NUM_DEVCAPS];
};

GLPrimary *
Prim(MKSHostOpsBackend *b)
{
   return reinterpret_cast<GLPrimary *>(b);
}

const char *
ThreadName()
{
   const char *n = VThread_CurName();
   return n != nullptr ? n : "";
}

// Tells whether the X display is local. Without an MKSX connection the default display is opened
// briefly and its name examined: ":0" is local, "host:0" is not. If none can be opened the answer
// is TRUE, and HostConnect is left to fail.
Bool
GLUsable()
{
   if (MKSX_GetDisplay() != nullptr) {
      return MKSX_IsLocalDisplay();
   }
   Display *d = XOpenDisplay(nullptr);
   if (d == nullptr) {
      return TRUE;
   }
   const char *name = DisplayString(d);
   Bool local = name != nullptr && name[0] == ':';
   XCloseDisplay(d);
   return local;
}

void
ForgetConnection(GLPrimary *g)
{
   g->display = nullptr;
   g->ownsDisplay = FALSE;
   g->generation = 0;
}

// Borrows the MKSX connection if there is one, otherwise opens its own and puts the window under
// that display's root instead of the given parent. If the window fails, an own connection is
// closed here; a borrowed one is merely forgotten by Reset in Start.
Bool
HostConnect(GLPrimary *g, Window parent)
{
   Log("GLPrimaryHostConnect thread %s\n", ThreadName());
   Display *d = MKSX_GetDisplay();
   int screen;
   if (d != nullptr) {
      g->ownsDisplay = FALSE;
      g->generation = MKSX_GetGeneration();
      screen = MKSX_GetDefaultScreen();
   } else {
      d = XOpenDisplay(nullptr);
      if (d == nullptr) {
         return FALSE;
      }
      g->ownsDisplay = TRUE;
      screen = DefaultScreen(d);
      parent = RootWindow(d, screen);
   }
   g->display = d;
   Window w = GLHostCreateWindow(&g->host, d, parent, screen, FALSE, nullptr, FALSE);
   if (w == 0 && g->ownsDisplay) {
      XCloseDisplay(d);
      ForgetConnection(g);
   }
   return w != 0;
}

void
HostDisconnect(GLPrimary *g)
{
   if (GLBackend_GetCurrentContext() == &g->host) {
      GLBackend_SetCurrentContext(nullptr);
   }
   // The window must go before the connection it was created on.
   GLHost_DestroyWindow(&g->host);
   if (g->display != nullptr && g->display != MKSX_GetDisplay()) {
      XCloseDisplay(g->display);
   }
   g->display = nullptr;
   g->ownsDisplay = FALSE;
   Log("Finish HostDisconnect: thread %s\n", ThreadName());
}

// Clears the fields without releasing anything, so the window and context must already be gone or
// not have been created.
void
Reset(GLPrimary *g)
{
   g->state = 0;
   memset(&g->host, 0, sizeof g->host);
   GLBackend_SetCurrentContext(nullptr);
   ForgetConnection(g);
}

// Returns the state it ends in. From 3, keep leads to 2 and its absence to 0. From 2, keep without
// force stays at 2; anything else ends at 0.
int
Stop(GLPrimary *g, Bool force, Bool keep)
{
   Log("GLPrimaryExit3D, thread %s\n", ThreadName());
   switch (g->state) {
   case 0:
      return 0;
   case 1:
   case 3:
      // On a display that is no longer usable, an unforced stop touches no GL and keeps manager
      // and window. State 1 marks them for a later forced stop.
      if (!force && !GLUsable()) {
         g->state = 1;
         return 1;
      }
      // The manager was created on the host's context, so it is destroyed while that still exists.
      if (g->manager != nullptr) {
         GLManager_Destroy(g->manager);
         g->manager = nullptr;
      }
      HostDisconnect(g);
      memset(&g->host, 0, sizeof g->host);
      GLBackend_SetCurrentContext(nullptr);
      if (keep) {
         g->state = 2;
         return 2;
      }
      break;
   case 2:
      if (keep && !force) {
         return 2;
      }
      break;
   default:
      break;
   }
   g->state = 0;
   ForgetConnection(g);
   return 0;
}

// Brings the 3D side to state 3, or returns FALSE. Calling it while active is harmless.
Bool
Start(GLPrimary *g, Window parent)
{
   Log("GLPrimaryInit3D, thread %s\n", ThreadName());
   // An unusable display turns state 3 into 1, with resources kept, and state 2 into 0; states 0
   // and 1 stay as they are.
   if (!GLUsable()) {
      if (g->state == 3) {
         g->state = 1;
         return FALSE;
      }
      if (g->state != 2) {
         return FALSE;
      }
      Reset(g);
      return FALSE;
   }
   if (g->state == 3) {
      return TRUE;
   }
   // State 1 still holds the old manager and window. Force skips the usability test in Stop, so
   // they are released before new ones are made.
   if (g->state == 1) {
      Stop(g, TRUE, FALSE);
   }
   ForgetConnection(g);
   if (!HostConnect(g, parent)) {
      Log("GLPrimaryHostConnect failed\n");
      Reset(g);
      return FALSE;
   }
   GLBackend_SetCurrentContext(&g->host);
   // Stays zeroed if the primary has no backingStore operation.
   MKSHostOpsBackingStore fb = {};
   if (g->p.base.backingStore != nullptr) {
      g->p.base.backingStore(&g->p.base, &fb);
   }
   g->manager = GLManager_Create(&fb, &g->host);
   if (g->manager == nullptr) {
      HostDisconnect(g);
      Reset(g);
      return FALSE;
   }
   g->state = 3;
   memset(g->caps, 0, sizeof g->caps);
   const GLManagerOps *ops = GLBackendManagerOps(g->manager);
   // Each query passes the address of a cache record with its index set, and the manager is
   // expected to fill in the rest. Without the operation, value and valid stay 0.
   for (uint32 i = 0; i < GLBACKEND_NUM_DEVCAPS; i++) {
      g->caps[i].index = i;
      if (ops != nullptr && ops->op[MKSHOSTOPS_3D_DEVCAP_SLOT] != nullptr) {
         ops->op[MKSHOSTOPS_3D_DEVCAP_SLOT](g->manager, (uintptr_t)&g->caps[i], 0, 0);
      }
   }
   return TRUE;
}

// A slot's signature carries no slot number, so the template makes one function for each. Returns
// 0 without a call if 3D is not active or the manager lacks the operation.
template <int K>
uintptr_t
Forward(MKSHostOpsBackend *b, uintptr_t a0, uintptr_t a1, uintptr_t a2)
{
   GLPrimary *g = Prim(b);
   if (g->manager == nullptr || g->state != 3) {
      return 0;
   }
   const GLManagerOps *ops = GLBackendManagerOps(g->manager);
   if (ops == nullptr || ops->op[K] == nullptr) {
      return 0;
   }
   return ops->op[K](g->manager, a0, a1, a2);
}

// Offers the present to each backend the chain iterator yields from this node, then reports
// completion once. One failed window marks the whole present as failed, but the others are still
// served. With no chain, only the completion is reported.
uintptr_t
Present(MKSHostOpsBackend *b, uintptr_t present, uintptr_t count, uintptr_t rects)
{
   GLPrimary *g = Prim(b);
   if (g->manager == nullptr) {
      return 0;
   }
   Bool failed = FALSE;
   MKSHostOpsChain *chain = g->p.base.u.fwd.chain;
   if (chain != nullptr && g->p.base.u.fwd.node != nullptr) {
      MKSHostOpsChainIterator it;
      MKSHostOpsChainPushNode(chain, &it, g->p.base.u.fwd.node);
      MKSHostOpsBackend *child;
      while ((child = MKSHostOpsChainPopBackend(chain, &it)) != nullptr) {
         if (!GLBackendPresentToWindow(g->manager, child, (void *)present, (uint32)count,
                                       (const void *)rects)) {
            failed = TRUE;
         }
      }
      // Pairs with the push above, so it has to run once the loop is through.
      MKSHostOpsChainRemoveIterator(chain, &it);
   }
   GLBackendPresentDone(g->manager, (void *)present, (uint32)count, (const void *)rects,
                        failed);
   return 0;
}

// The caller sets index in the record and gets the answer in place; the return value is 0 either
// way. The manager is not asked, which is why this also works while paused.
uintptr_t
DevCap(MKSHostOpsBackend *b, uintptr_t rec, uintptr_t, uintptr_t)
{
   GLPrimary *g = Prim(b);
   GLDevCap *cap = reinterpret_cast<GLDevCap *>(rec);
   if (cap == nullptr) {
      return 0;
   }
   /* Outside the cache there is no such capability: value 0, not valid. */
   if ((g->state == 2 || g->state == 3) && cap->index < GLBACKEND_NUM_DEVCAPS) {
      *cap = g->caps[cap->index];
   } else {
      cap->value = 0;
      cap->valid = 0;
   }
   return 0;
}

void
Enter3D(MKSHostOpsBackend *b, uint32 window)
{
   Start(Prim(b), (Window)window);
}

void
Exit3D(MKSHostOpsBackend *b, Bool force, Bool keep)
{
   Stop(Prim(b), force, keep);
}

// Paused counts as enabled but not as active; compare Is3DActive.
Bool
Is3DEnabled(MKSHostOpsBackend *b)
{
   return Prim(b)->state == 2 || Prim(b)->state == 3;
}

Bool
Is3DActive(MKSHostOpsBackend *b)
{
   return Prim(b)->state == 3;
}

// The pointer refers into the primary itself and is handed out only in state 3; leaving that state
// clears the record behind it.
void *
HostContext(MKSHostOpsBackend *b)
{
   return Prim(b)->state == 3 ? &Prim(b)->host : nullptr;
}

// A connection opened by the primary itself counts as stale, as does one whose display or
// generation no longer matches MKSX. The second argument is ignored.
Bool
ConnectionStale(MKSHostOpsBackend *b, uint32)
{
   GLPrimary *g = Prim(b);
   return g->display == nullptr || g->ownsDisplay || g->display != MKSX_GetDisplay() ||
          g->generation != MKSX_GetGeneration();
}

// Releases no GL resources itself: state 3 becomes 1, and the next Start tears down and rebuilds.
// The paused state has no window left, so it can go straight to 0.
void
DisplayChanged(MKSHostOpsBackend *b)
{
   GLPrimary *g = Prim(b);
   switch (g->state) {
   case 2:
      g->state = 0;
      ForgetConnection(g);
      break;
   case 1:
   case 3:
      g->state = 1;
      break;
   default:
      break;
   }
}

void
Destroy(MKSHostOpsBackend *b)
{
   GLPrimary *g = Prim(b);
   Log("GLPrimaryDestroy, thread %s\n", ThreadName());
   if (VMGL_GetPanicMessage() == nullptr) {
      ForgetConnection(g);
   }
   if (g->saved2D.destroy != nullptr) {
      g->saved2D.destroy(b);
   }
}

// Expands the number list into an array of Forward instances, so that number K lands in slot K;
// this holds as long as the list counts up from 0 without gaps.
template <int... K>
struct Slots {
   static void Fill(MKSHostOps3DSlot *gl)
   {
      MKSHostOps3DSlot all[] = {Forward<K>...};
      for (size_t i = 0; i < sizeof all / sizeof all[0]; i++) {
         gl[i] = all[i];
      }
   }
};

} // namespace

MKSHostOpsBackend *
GLPrimary_Alloc(uint32 fbSize)
{
   Log("GLPrimary_Alloc, thread %s\n", ThreadName());
   GLPrimary *g = static_cast<GLPrimary *>(calloc(1, sizeof(GLPrimary)));
   if (g == nullptr) {
      return nullptr;
   }
   if (!MKSHostOps_ConstructPrimary(&g->p, fbSize)) {
      free(g);
      return nullptr;
   }
   MKSHostOpsBackend *b = &g->p.base;
   // Copies the operations from the start of the backend, so MKSHostOpsOps must match the leading
   // layout of both structs. It has to precede the override of destroy below, or Destroy would
   // find itself in saved2D and recurse without end.
   memcpy(&g->saved2D, b, sizeof(MKSHostOpsOps));
   g->saved2D.setBackingStore = b->u.fwd.setBackingStore;
   g->saved2D.getOverlayOps = b->u.fwd.getOverlayOps;
   g->saved2D.getFrame = b->u.fwd.getFrame;
   b->destroy = Destroy;

   MKSHostOps3DOps *ops = &g->p.ops3D;
   // Fills all 33 slots with forwarders first; Present and DevCap then replace two of them, so the
   // order matters.
   Slots<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
         23, 24, 25, 26, 27, 28, 29, 30, 31, 32>::Fill(ops->gl);
   ops->gl[5] = Present;
   ops->gl[MKSHOSTOPS_3D_DEVCAP_SLOT] = DevCap;
   ops->enter3D = Enter3D;
   ops->exit3D = Exit3D;
   ops->is3DEnabled = Is3DEnabled;
   ops->is3DActive = Is3DActive;
   ops->getLocalConsoleContext = HostContext;
   ops->windowNeeds3D = ConnectionStale;
   ops->displayChanged = DisplayChanged;
   g->state = 0;
   return b;
}

// Returns the raw state, 0 to 3. The pointer must come from GLPrimary_Alloc, as it is cast without
// a check.
int
GLPrimary_GetState(MKSHostOpsBackend *primary)
{
   return Prim(primary)->state;
}
