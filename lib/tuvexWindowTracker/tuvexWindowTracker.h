/*
 * The guest's top-level windows as one VNC client last learnt them.
 *
 * In the seamless-window mode the guest reports its windows one change at a time; the
 * tracker keeps the last known state of every window, remembers what changed since the
 * last report, and on request replays the changes (or everything) to a callback as update
 * records, which the VNC encoder turns into its Tuvex messages. Values are opaque here:
 * they are only compared and replayed, so repeated reports of the same state cost no
 * traffic. A window lives from its first add until the report that tells its removal.
 *
 * One tracker per client, embedded by value in its owner; main thread only.
 */
#ifndef TUVEX_WINDOW_TRACKER_H
#define TUVEX_WINDOW_TRACKER_H

#include "growBuf.h"
#include "region.h"
#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct HashTable;

#define TUVEX_MAX_ZORDER      1024
#define TUVEX_NUM_ATTRIBUTES  27

enum {
   TUVEX_UPDATE_ADDED = 0,
   TUVEX_UPDATE_MOVED = 1,
   TUVEX_UPDATE_REMOVED = 2,
   TUVEX_UPDATE_REGION = 3,
   TUVEX_UPDATE_TITLE = 4,
   TUVEX_UPDATE_ZORDER = 5,
   TUVEX_UPDATE_STATE = 6,
   TUVEX_UPDATE_ATTRIBUTE = 7,
   TUVEX_UPDATE_TYPE = 8,
   TUVEX_UPDATE_ICON = 9,
   TUVEX_UPDATE_DESKTOP = 10,
   TUVEX_UPDATE_ACTIVE_DESKTOP = 11,
};

/* Change flags of a window. */
#define TUVEX_CHANGED_RECT      0x1
#define TUVEX_CHANGED_REGION    0x2
#define TUVEX_CHANGED_ADDED     0x4
#define TUVEX_CHANGED_REMOVED   0x8
#define TUVEX_CHANGED_TITLE     0x10
#define TUVEX_CHANGED_STATE     0x40
#define TUVEX_CHANGED_ATTRS     0x80
#define TUVEX_CHANGED_TYPE      0x100
#define TUVEX_CHANGED_ICON      0x200
#define TUVEX_CHANGED_DESKTOP   0x400

/* Request flags. */
#define TUVEX_REQUEST_CHANGES_ONLY   0x1
#define TUVEX_REQUEST_REMOVE_STALE   0x2

/*
 * One change. For ZORDER the id slot holds the count and ids the windows; for
 * ACTIVE_DESKTOP the id slot holds the desktop. A reported title lives only during the
 * callback.
 */
typedef struct TuvexUpdate {
   uint32 type;
   uint32 id;
   union {
      miRegionBox rect;
      miRegion *region;      /* NULL: a plain rectangle */
      GrowBuf *title;
      uint32 *ids;
      uint32 state;
      struct {
         uint32 index;
         uint32 value;
      } attribute;
      uint32 windowType;
      uint32 iconType;
      uint32 desktop;
   } u;
} TuvexUpdate;

typedef struct TuvexTracker TuvexTracker;
typedef struct TuvexWindow TuvexWindow;
typedef void (*TuvexUpdateCallback)(void *clientData, const TuvexUpdate *update);
typedef void (*TuvexDataFreeFunc)(TuvexTracker *tracker, TuvexWindow *window, void *data);

struct TuvexWindow {
   uint32 id;
   GrowBuf title;
   miRegion *region;
   miRegionBox rect;
   uint32 state;
   uint32 type;
   uint32 desktop;
   uint8 attributes[TUVEX_NUM_ATTRIBUTES]; /* 0x80 known, 0x40 changed, 0x01 value */
   uint8 icon;                             /* 0x80 known, 0x40 changed */
   Bool deleteMark;
   Bool touched;
   uint32 changes;
   void *data;
   TuvexTracker *tracker;
};

struct TuvexTracker {
   struct HashTable *windows;
   uint32 zOrder[TUVEX_MAX_ZORDER];
   uint32 zOrderCount;
   Bool zOrderChanged;
   uint32 activeDesktop;
   Bool activeDesktopChanged;
   void *clientData;
   TuvexUpdateCallback callback;
   uint32 requestFlags;
   TuvexDataFreeFunc dataFree;
   uint32 numMarked;          /* windows reported removed, deleted at the request's end */
};

void TuvexTracker_Init(TuvexTracker *tracker, TuvexUpdateCallback callback);
void TuvexTracker_Destroy(TuvexTracker *tracker);
void TuvexTracker_SetDataFreeFunc(TuvexTracker *tracker, TuvexDataFreeFunc func);
void TuvexTracker_ProcessUpdate(TuvexTracker *tracker, const TuvexUpdate *update);
void TuvexTracker_RequestUpdates(TuvexTracker *tracker, uint32 flags, void *clientData);

TuvexWindow *TuvexTracker_AddWindow(TuvexTracker *tracker, uint32 id);
TuvexWindow *TuvexTracker_AddWindowWithData(TuvexTracker *tracker, uint32 id, void *data);
void TuvexTracker_RemoveWindow(TuvexTracker *tracker, uint32 id);
void TuvexTracker_MoveWindow(TuvexTracker *tracker, uint32 id, int32 x1, int32 y1, int32 x2,
                             int32 y2);
void TuvexTracker_SetWindowRegion(TuvexTracker *tracker, uint32 id, const miRegion *region);
void TuvexTracker_SetWindowTitle(TuvexTracker *tracker, uint32 id, const GrowBuf *title);
void TuvexTracker_SetWindowState(TuvexTracker *tracker, uint32 id, uint32 state);
void TuvexTracker_SetWindowType(TuvexTracker *tracker, uint32 id, uint32 type);
void TuvexTracker_SetWindowDesktop(TuvexTracker *tracker, uint32 id, uint32 desktop);
void TuvexTracker_SetWindowAttribute(TuvexTracker *tracker, uint32 id, uint32 index,
                                     uint32 value);
void TuvexTracker_NotifyIconChanged(TuvexTracker *tracker, uint32 id, uint32 iconType);
Bool TuvexTracker_GetWindowState(TuvexTracker *tracker, uint32 id, uint32 *state);
Bool TuvexTracker_GetWindowType(TuvexTracker *tracker, uint32 id, uint32 *type);
Bool TuvexTracker_GetWindowDesktop(TuvexTracker *tracker, uint32 id, uint32 *desktop);
Bool TuvexTracker_GetWindowAttribute(TuvexTracker *tracker, uint32 id, uint32 index,
                                     uint32 *value);

void TuvexTracker_SetZOrder(TuvexTracker *tracker, const uint32 *ids, uint32 count);
/* Position TUVEX_MAX_ZORDER stands for the last place. */
void TuvexTracker_MoveInZOrder(TuvexTracker *tracker, uint32 id, uint32 position);
void TuvexTracker_SetActiveDesktop(TuvexTracker *tracker, uint32 desktop);
uint32 TuvexTracker_GetActiveDesktop(TuvexTracker *tracker);

#ifdef __cplusplus
}
#endif

#endif /* TUVEX_WINDOW_TRACKER_H */
