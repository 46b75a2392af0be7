/*
 * The Tuvex window tracker: last known guest windows, their changes since the last
 * report, and the replay of changes or of everything to the update callback.
 */
#include <stdlib.h>
#include <string.h>

#include "hashTable.h"
#include "log.h"
#include "safeAlloc.h"
#include "tuvexWindowTracker.h"

static void *Key(uint32 id)
{
   return (void *)(uintptr_t)id;
}

static TuvexWindow *Find(TuvexTracker *t, uint32 id)
{
   void *w = NULL;
   if (t->windows == NULL || !HashTable_Lookup(t->windows, Key(id), &w)) {
      return NULL;
   }
   TuvexWindow *win = (TuvexWindow *)w;
   win->touched = TRUE;
   return win;
}

static void FreeWindow(void *value)
{
   TuvexWindow *w = (TuvexWindow *)value;
   if (w->data != NULL && w->tracker->dataFree != NULL) {
      w->tracker->dataFree(w->tracker, w, w->data);
   }
   if (w->region != NULL) {
      miRegionFree(w->region);
   }
   GrowBuf_Destroy(&w->title);
   free(w);
}

void TuvexTracker_Init(TuvexTracker *t, TuvexUpdateCallback callback)
{
   memset(t, 0, sizeof *t);
   t->callback = callback;
   t->windows = HashTable_Alloc(128, HASH_INT_KEY, FreeWindow);
}

void TuvexTracker_Destroy(TuvexTracker *t)
{
   if (t->windows != NULL) {
      HashTable_Free(t->windows);
   }
   memset(t, 0, sizeof *t);
}

void TuvexTracker_SetDataFreeFunc(TuvexTracker *t, TuvexDataFreeFunc func)
{
   t->dataFree = func;
}

/* ---------------------------------------------------------------------------------- */
/* Window operations */

TuvexWindow *TuvexTracker_AddWindow(TuvexTracker *t, uint32 id)
{
   TuvexWindow *w = Find(t, id);
   if (w != NULL) {
      w->changes &= ~(uint32)TUVEX_CHANGED_REMOVED;
      return w;
   }
   w = (TuvexWindow *)Util_SafeCalloc(1, sizeof *w);
   w->id = id;
   GrowBuf_Init(&w->title);
   w->type = (uint32)-1;
   w->desktop = t->activeDesktop;
   w->touched = TRUE;
   w->changes = TUVEX_CHANGED_ADDED | TUVEX_CHANGED_DESKTOP;
   w->tracker = t;
   HashTable_Insert(t->windows, Key(id), w);
   return w;
}

TuvexWindow *TuvexTracker_AddWindowWithData(TuvexTracker *t, uint32 id, void *data)
{
   TuvexWindow *w = TuvexTracker_AddWindow(t, id);
   if (w->data != NULL && w->data != data && t->dataFree != NULL) {
      t->dataFree(t, w, w->data);
   }
   w->data = data;
   return w;
}

void TuvexTracker_RemoveWindow(TuvexTracker *t, uint32 id)
{
   TuvexWindow *w = Find(t, id);
   if (w != NULL) {
      w->changes |= TUVEX_CHANGED_REMOVED;
   }
}

void TuvexTracker_MoveWindow(TuvexTracker *t, uint32 id, int32 x1, int32 y1, int32 x2, int32 y2)
{
   TuvexWindow *w = Find(t, id);
   if (w == NULL ||
       (w->rect.x1 == x1 && w->rect.y1 == y1 && w->rect.x2 == x2 && w->rect.y2 == y2)) {
      return;
   }
   memset(&w->rect, 0, sizeof w->rect);
   w->rect.x1 = x1;
   w->rect.y1 = y1;
   w->rect.x2 = x2;
   w->rect.y2 = y2;
   w->changes |= TUVEX_CHANGED_RECT;
}

void TuvexTracker_SetWindowRegion(TuvexTracker *t, uint32 id, const miRegion *region)
{
   TuvexWindow *w = Find(t, id);
   if (w == NULL) {
      return;
   }
   if (region == NULL) {
      if (w->region != NULL) {
         miRegionFree(w->region);
         w->region = NULL;
         w->changes |= TUVEX_CHANGED_REGION;
      }
      return;
   }
   if (w->region == NULL) {
      w->region = miRegionNew(NULL, 0);
      w->changes |= TUVEX_CHANGED_REGION;
   }
   if (!miRegionSame(w->region, region)) {
      miRegionAssign(w->region, region);
      w->changes |= TUVEX_CHANGED_REGION;
   }
}

void TuvexTracker_SetWindowTitle(TuvexTracker *t, uint32 id, const GrowBuf *title)
{
   TuvexWindow *w = Find(t, id);
   if (w == NULL) {
      return;
   }
   size_t n = GrowBuf_GetSize(title);
   if (GrowBuf_GetSize(&w->title) == n &&
       (n == 0 || memcmp(GrowBuf_Get(&w->title), GrowBuf_Get(title), n) == 0)) {
      return;
   }
   GrowBuf_SetSize(&w->title, 0);
   GrowBuf_Append(&w->title, GrowBuf_Get(title), n);
   w->changes |= TUVEX_CHANGED_TITLE;
}

static void SetValue(TuvexTracker *t, uint32 id, uint32 TuvexWindow::*field, uint32 value,
                     uint32 flag)
{
   TuvexWindow *w = Find(t, id);
   if (w != NULL && w->*field != value) {
      w->*field = value;
      w->changes |= flag;
   }
}

void TuvexTracker_SetWindowState(TuvexTracker *t, uint32 id, uint32 state)
{
   SetValue(t, id, &TuvexWindow::state, state, TUVEX_CHANGED_STATE);
}

void TuvexTracker_SetWindowType(TuvexTracker *t, uint32 id, uint32 type)
{
   SetValue(t, id, &TuvexWindow::type, type, TUVEX_CHANGED_TYPE);
}

void TuvexTracker_SetWindowDesktop(TuvexTracker *t, uint32 id, uint32 desktop)
{
   SetValue(t, id, &TuvexWindow::desktop, desktop, TUVEX_CHANGED_DESKTOP);
}

void TuvexTracker_SetWindowAttribute(TuvexTracker *t, uint32 id, uint32 index, uint32 value)
{
   if (index >= TUVEX_NUM_ATTRIBUTES) {
      return;
   }
   TuvexWindow *w = Find(t, id);
   if (w == NULL) {
      return;
   }
   uint8 bit = value != 0 ? 1 : 0;
   uint8 a = w->attributes[index];
   if ((a & 0x80) != 0 && (a & 1) == bit) {
      return;
   }
   w->attributes[index] = 0xC0 | bit;
   w->changes |= TUVEX_CHANGED_ATTRS;
}

void TuvexTracker_NotifyIconChanged(TuvexTracker *t, uint32 id, uint32 iconType)
{
   if (iconType != 0) {
      return;
   }
   TuvexWindow *w = Find(t, id);
   if (w != NULL) {
      w->icon = 0xC0;
      w->changes |= TUVEX_CHANGED_ICON;
   }
}

static Bool GetValue(TuvexTracker *t, uint32 id, uint32 TuvexWindow::*field, uint32 *out)
{
   TuvexWindow *w = Find(t, id);
   if (w == NULL) {
      return FALSE;
   }
   *out = w->*field;
   return TRUE;
}

Bool TuvexTracker_GetWindowState(TuvexTracker *t, uint32 id, uint32 *state)
{
   return GetValue(t, id, &TuvexWindow::state, state);
}

Bool TuvexTracker_GetWindowType(TuvexTracker *t, uint32 id, uint32 *type)
{
   return GetValue(t, id, &TuvexWindow::type, type);
}

Bool TuvexTracker_GetWindowDesktop(TuvexTracker *t, uint32 id, uint32 *desktop)
{
   return GetValue(t, id, &TuvexWindow::desktop, desktop);
}

Bool TuvexTracker_GetWindowAttribute(TuvexTracker *t, uint32 id, uint32 index, uint32 *value)
{
   if (index >= TUVEX_NUM_ATTRIBUTES) {
      return FALSE;
   }
   TuvexWindow *w = Find(t, id);
   if (w == NULL || (w->attributes[index] & 0x80) == 0) {
      return FALSE;
   }
   *value = w->attributes[index] & 1;
   return TRUE;
}

/* ---------------------------------------------------------------------------------- */
/* Tracker-wide state */

void TuvexTracker_SetZOrder(TuvexTracker *t, const uint32 *ids, uint32 count)
{
   if (count > TUVEX_MAX_ZORDER) {
      count = TUVEX_MAX_ZORDER;
   }
   if (count == t->zOrderCount &&
       (count == 0 || memcmp(t->zOrder, ids, count * sizeof *ids) == 0)) {
      return;
   }
   if (count > 0) {
      memcpy(t->zOrder, ids, count * sizeof *ids);
   }
   t->zOrderCount = count;
   t->zOrderChanged = TRUE;
}

void TuvexTracker_MoveInZOrder(TuvexTracker *t, uint32 id, uint32 position)
{
   if (t->zOrderCount == 0) {
      return;
   }
   if (position == TUVEX_MAX_ZORDER) {
      position = t->zOrderCount - 1;
   }
   if (position >= t->zOrderCount) {
      return;
   }
   uint32 c = 0;
   while (c < t->zOrderCount && t->zOrder[c] != id) {
      c++;
   }
   if (c == t->zOrderCount) {
      return;
   }
   if (position > c) {
      memmove(&t->zOrder[c], &t->zOrder[c + 1], (position - c) * sizeof t->zOrder[0]);
   } else if (position < c) {
      memmove(&t->zOrder[position + 1], &t->zOrder[position],
              (c - position) * sizeof t->zOrder[0]);
   }
   t->zOrder[position] = id;
   t->zOrderChanged = TRUE;
}

void TuvexTracker_SetActiveDesktop(TuvexTracker *t, uint32 desktop)
{
   if (t->activeDesktop != desktop) {
      t->activeDesktop = desktop;
      t->activeDesktopChanged = TRUE;
   }
}

uint32 TuvexTracker_GetActiveDesktop(TuvexTracker *t)
{
   return t->activeDesktop;
}

void TuvexTracker_ProcessUpdate(TuvexTracker *t, const TuvexUpdate *up)
{
   uint32 id = up->id;
   switch (up->type) {
   case TUVEX_UPDATE_ADDED: TuvexTracker_AddWindow(t, id); break;
   case TUVEX_UPDATE_MOVED:
      TuvexTracker_MoveWindow(t, id, up->u.rect.x1, up->u.rect.y1, up->u.rect.x2,
                              up->u.rect.y2);
      break;
   case TUVEX_UPDATE_REMOVED: TuvexTracker_RemoveWindow(t, id); break;
   case TUVEX_UPDATE_REGION: TuvexTracker_SetWindowRegion(t, id, up->u.region); break;
   case TUVEX_UPDATE_TITLE: TuvexTracker_SetWindowTitle(t, id, up->u.title); break;
   case TUVEX_UPDATE_ZORDER: TuvexTracker_SetZOrder(t, up->u.ids, id); break;
   case TUVEX_UPDATE_STATE: TuvexTracker_SetWindowState(t, id, up->u.state); break;
   case TUVEX_UPDATE_ATTRIBUTE:
      TuvexTracker_SetWindowAttribute(t, id, up->u.attribute.index, up->u.attribute.value);
      break;
   case TUVEX_UPDATE_TYPE: TuvexTracker_SetWindowType(t, id, up->u.windowType); break;
   case TUVEX_UPDATE_ICON: TuvexTracker_NotifyIconChanged(t, id, up->u.iconType); break;
   case TUVEX_UPDATE_DESKTOP: TuvexTracker_SetWindowDesktop(t, id, up->u.desktop); break;
   case TUVEX_UPDATE_ACTIVE_DESKTOP: TuvexTracker_SetActiveDesktop(t, id); break;
   default:
      /* The type comes from the VM through the encoder: not a reason to stop. */
      Log("TuvexTracker: ignoring update of unknown type %u for window %u.\n", up->type, id);
      break;
   }
}

/* ---------------------------------------------------------------------------------- */
/* Reporting */

static void Report(TuvexTracker *t, TuvexUpdate *up)
{
   if (t->callback != NULL) {
      t->callback(t->clientData, up);
   }
}

static int MarkStale(const char *, void *value, void *)
{
   TuvexWindow *w = (TuvexWindow *)value;
   if (!w->touched) {
      w->changes |= TUVEX_CHANGED_REMOVED;
   }
   return 0;
}

static void ClearChanges(TuvexWindow *w)
{
   if (w->changes & TUVEX_CHANGED_ATTRS) {
      for (uint32 i = 0; i < TUVEX_NUM_ATTRIBUTES; i++) {
         w->attributes[i] &= (uint8)~0x40;
      }
   }
   w->icon &= (uint8)~0x40;
   w->changes = 0;
   w->touched = FALSE;
}

static int ReportWindow(const char *, void *value, void *data)
{
   TuvexTracker *t = (TuvexTracker *)data;
   TuvexWindow *w = (TuvexWindow *)value;
   bool all = (t->requestFlags & TUVEX_REQUEST_CHANGES_ONLY) == 0;
   if (!all && w->changes == 0) {
      /* The common case of a request: nothing to say, only the touched flag to clear. */
      w->touched = FALSE;
      return 0;
   }
   TuvexUpdate up;
   memset(&up, 0, sizeof up);
   up.id = w->id;
   auto send = [&](uint32 type) {
      up.type = type;
      Report(t, &up);
      uint32 id = up.id;
      memset(&up, 0, sizeof up);
      up.id = id;
   };
   if (w->changes & TUVEX_CHANGED_REMOVED) {
      w->deleteMark = TRUE;
      t->numMarked++;
      send(TUVEX_UPDATE_REMOVED);
      return 0;
   }
   if (all || (w->changes & TUVEX_CHANGED_ADDED)) {
      send(TUVEX_UPDATE_ADDED);
   }
   if (all || (w->changes & TUVEX_CHANGED_RECT)) {
      up.u.rect = w->rect;
      send(TUVEX_UPDATE_MOVED);
   }
   if (all || (w->changes & TUVEX_CHANGED_REGION)) {
      up.u.region = w->region;
      send(TUVEX_UPDATE_REGION);
   }
   if (all || (w->changes & TUVEX_CHANGED_TITLE)) {
      GrowBuf copy;
      GrowBuf_Init(&copy);
      GrowBuf_Copy(&w->title, &copy);
      up.u.title = &copy;
      send(TUVEX_UPDATE_TITLE);
      GrowBuf_Destroy(&copy);
   }
   if ((w->icon & 0x80) &&
       (all || ((w->changes & TUVEX_CHANGED_ICON) && (w->icon & 0x40)))) {
      up.u.iconType = 0;
      send(TUVEX_UPDATE_ICON);
   }
   if (all || (w->changes & TUVEX_CHANGED_TYPE)) {
      up.u.windowType = w->type;
      send(TUVEX_UPDATE_TYPE);
   }
   for (uint32 i = 0; i < TUVEX_NUM_ATTRIBUTES; i++) {
      uint8 a = w->attributes[i];
      if ((a & 0x80) &&
          (all || ((w->changes & TUVEX_CHANGED_ATTRS) && (a & 0x40)))) {
         up.u.attribute.index = i;
         up.u.attribute.value = a & 1;
         send(TUVEX_UPDATE_ATTRIBUTE);
      }
   }
   if (all || (w->changes & TUVEX_CHANGED_STATE)) {
      up.u.state = w->state;
      send(TUVEX_UPDATE_STATE);
   }
   if (all || (w->changes & TUVEX_CHANGED_DESKTOP)) {
      up.u.desktop = w->desktop;
      send(TUVEX_UPDATE_DESKTOP);
   }
   /* What was reported is cleared at once, so one walk serves the whole request. */
   ClearChanges(w);
   return 0;
}

static int FindMarked(const char *, void *value, void *data)
{
   TuvexWindow *w = (TuvexWindow *)value;
   if (w->deleteMark) {
      *(TuvexWindow **)data = w;
      return 1;
   }
   return 0;
}


void TuvexTracker_RequestUpdates(TuvexTracker *t, uint32 flags, void *clientData)
{
   t->clientData = clientData;
   t->requestFlags = flags;
   bool all = (flags & TUVEX_REQUEST_CHANGES_ONLY) == 0;
   if (flags & TUVEX_REQUEST_REMOVE_STALE) {
      HashTable_ForEach(t->windows, MarkStale, NULL);
   }
   HashTable_ForEach(t->windows, ReportWindow, t);

   TuvexUpdate up;
   if (all || t->zOrderChanged) {
      memset(&up, 0, sizeof up);
      up.type = TUVEX_UPDATE_ZORDER;
      up.id = t->zOrderCount;
      up.u.ids = t->zOrder;
      Report(t, &up);
   }
   t->zOrderChanged = FALSE;
   if (all || t->activeDesktopChanged) {
      memset(&up, 0, sizeof up);
      up.type = TUVEX_UPDATE_ACTIVE_DESKTOP;
      up.id = t->activeDesktop;
      Report(t, &up);
   }
   t->activeDesktopChanged = FALSE;

   /* The table must not change while it is walked: one deletion per walk. */
   while (t->numMarked > 0) {
      TuvexWindow *marked = NULL;
      HashTable_ForEach(t->windows, FindMarked, &marked);
      if (marked == NULL) {
         break;
      }
      HashTable_Delete(t->windows, Key(marked->id));
      t->numMarked--;
   }
   t->numMarked = 0;
}
