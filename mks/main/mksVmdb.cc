/*
 * The MKS core's mirror in the VM database: publishers and the UI's requests.
 */
#include "mksVmdb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log.h"
#include "mks.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "mksKeyboard.h"
#include "mksVmdbInt.h"
#include "hostinfo.h"
#include "mksMouse.h"
#include "mksMovieMgr.h"
#include "mksRole.h"
#include "mksScreenShotMgr.h"
#include "vmdbArray.h"
#include "vmdbCallback.h"
#include "vmdbUtil.h"

namespace {

// The caller's context, borrowed from MKSVmdb_Init and not freed here. It carries most
// registrations and is the context that Dispatch hands to callbacks.
VmdbCtx *gCbCtx;
// Our own clone, placed at the VM node. Publish clones it again for each operation, so while it is
// null the publishers do nothing.
VmdbCtx *gReleaseCtx;
// Ends in a slash when used, because leaf names are appended to it directly.
char gMksPath[255];
char gVmNode[255];
// Set once the watched paths are registered and cleared by power-off, which does nothing while it
// is false.
bool gPowered;
void CloseConnectionRecords(void);
/* A scale asked for before the console window existed, applied at the next view. */
MKSScaleParams gPendingScale;
// True while gPendingScale holds a request; a newer setScale overwrites the waiting one.
bool gScalePending;

const char *
Text(VmdbError e)
{
   return Vmdb_GetErrorText(e);
}

/* A fresh context on the VM node for one operation; NULL before the setup. */
VmdbCtx *
Publish(void)
{
   VmdbCtx *c = nullptr;
   if (gReleaseCtx == nullptr || Vmdb_CloneCtx(gReleaseCtx, VMDB_CLONE_USER, &c) < 0) {
      return nullptr;
   }
   // Paths such as "mks/view/val" in this file are relative to the VM node set here. The caller
   // owns the returned context and frees it with Vmdb_FreeCtx.
   if (Vmdb_SetCurrentPath(c, gVmNode) < 0) {
      Vmdb_FreeCtx(c);
      return nullptr;
   }
   return c;
}

// Set as the callback function of both contexts. Callbacks are registered under the generic
// function type and are cast back here to their real type before the call. Release events also
// receive gCbCtx, and after MKSVmdb_Exit events are dropped because it is null.
void
Dispatch(void *, VmdbGenericFn registered, VmdbOp *ops)
{
   if (registered != nullptr && gCbCtx != nullptr) {
      reinterpret_cast<MKSVmdbCallback>(registered)(gCbCtx, ops);
   }
}

// Mode picks which member of the value union is read: factor for a scale factor, t.target for a
// width or height. Another mode leaves the console's scale as it is.
void
ApplyScale(MKSHostOpsBackend *lc, const MKSScaleParams &s)
{
   switch (s.mode) {
   case MKSSCALE_FACTOR:
      MKSHostOps_SetScaleFactor(lc, s.value.factor);
      break;
   case MKSSCALE_TARGET_WIDTH:
      MKSHostOps_SetScaleTargetWidth(lc, s.value.t.target);
      break;
   case MKSSCALE_TARGET_HEIGHT:
      MKSHostOps_SetScaleTargetHeight(lc, s.value.t.target);
      break;
   default:
      break;
   }
}

// Reads what a batch of changes touched, then acts on it once the context is freed. The window is
// handled before the clip.
void
CbView(VmdbCtx *, VmdbOp *ops)
{
   // Each of these lets its group be read once per batch: four ops for x, y, width and height lead
   // to one read of the clip and one MKS_SetViewClip.
   bool readVal = false, readClip = false;
   int64 window = 0;
   int32 clip[4] = {};
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      char leaf[255];
      if (op->path == nullptr || VmdbUtil_GetLeafName(op->path, leaf) < 0) {
         continue;
      }
      VmdbError e = 0;
      if (strcmp(leaf, "val") == 0 && !readVal) {
         e = Vmdb_GetInt64(c, "mks/view/val", &window);
         readVal = true;
      } else if (!readClip && (!strcmp(leaf, "x") || !strcmp(leaf, "y") ||
                               !strcmp(leaf, "width") || !strcmp(leaf, "height"))) {
         static const char *const names[4] = {"mks/view/clip/x", "mks/view/clip/y",
                                              "mks/view/clip/width", "mks/view/clip/height"};
         // The clip is applied as a whole, so its four parts are read even if just one of them
         // changed.
         for (int i = 0; i < 4 && e >= 0; i++) {
            e = Vmdb_GetInt(c, names[i], &clip[i]);
         }
         readClip = true;
      }
      // One failed read drops the whole batch, including a window value that was already read.
      if (e < 0) {
         Warning("MKSVmdbCbView Failed: %s\n", Text(e));
         Vmdb_FreeCtx(c);
         return;
      }
   }
   Vmdb_FreeCtx(c);
   if (readVal) {
      MKS_SetUIWindow((uint32)window);
      MKSHostOpsBackend *lc = MKS_GetLocalConsole();
      // The scale stays pending unless there is both a window and a local console to apply it to;
      // a later view change tries again.
      if (window != 0 && gScalePending && lc != nullptr) {
         ApplyScale(lc, gPendingScale);
         gScalePending = false;
      }
      if (window != 0) {
         /* A window-state request the UI made before the window existed. */
         char pending[1024] = "";
         VmdbCtx *w = Publish();
         if (w != nullptr &&
             Vmdb_Get(w, "mks/windowState/new", pending, sizeof pending) >= 0 &&
             pending[0] != '\0') {
            char node[VMDB_PATH_SIZE];
            // The stored value is itself a path. It is resolved against the entry that holds it,
            // and the resulting node is passed on with a trailing slash.
            std::string entry = std::string(gMksPath) + "windowState/new";
            if (VmdbUtil_ResolvePath(entry.c_str(), pending, node) >= 0) {
               std::string r = node;
               if (r.back() != '/') {
                  r += '/';
               }
               MKSVmdbWindowStateRequest(r.c_str());
            }
         }
         if (w != nullptr) {
            Vmdb_FreeCtx(w);
         }
      }
   }
   if (readClip) {
      MKS_SetViewClip(clip[0], clip[1], clip[2], clip[3]);
   }
}

/* The result a command leaves for its status to be written later, not now. */
const int kStatusLater = 1;

/* The recordings element of an index ("#1"), relative to the VM node. */
std::string
RecordingPath(const char *index)
{
   // For "#1" this gives "mks/recordings/#1/". A context whose current path is not the VM node
   // needs gVmNode put in front.
   return std::string("mks/recordings/") + index + "/";
}

// Reads the inputs, creates the recordings element, starts the movie and reports the element's
// index back. An element whose recording does not start is removed again, so the database lists no
// recording that is not running.
int
CmdBeginRecording(VmdbCtx *c)
{
   static const char fn[] = "MKSVmdbCmdBeginRecording";
   char quality[64] = "", leaf[VMDB_PATH_SIZE] = "", cmdNode[VMDB_PATH_SIZE] = "";
   Bool empty = TRUE;
   MKSMovieParams params;
   // Remembered because the context moves to the new element below and has to come back before
   // out/index is written.
   VmdbError e = Vmdb_GetCurrentPath(c, cmdNode);
   if (e >= 0) e = Vmdb_Get(c, "op/beginRecording/in/quality/", quality, sizeof quality);
   // Fills params from the quality first; the file name and the empty-frames flag from the command
   // are then written over it. Reversing the order could lose them.
   MKSMovieMgr_GetParams(&params, quality);
   if (e >= 0) {
      e = Vmdb_Get(c, "op/beginRecording/in/filename/", params.fileName,
                   sizeof params.fileName);
   }
   if (e >= 0) e = Vmdb_GetBool(c, "op/beginRecording/in/encodeEmptyFrames/", &empty);
   if (e < 0) {
      Log("%s failed: %s\n", fn, Text(e));
      return e;
   }
   params.encodeEmptyFrames = empty;
   char elem[VMDB_PATH_SIZE];
   std::string recordings = std::string(gVmNode) + "mks/recordings/#/";
   e = Vmdb_NewArrayIndex(c, recordings.c_str(), elem);
   char abs[VMDB_PATH_SIZE];
   if (e >= 0) e = Vmdb_GetAbsPath(c, elem, abs);
   // The element's leaf name, such as "#1", is the index under which the movie manager and
   // endRecording know this recording.
   if (e >= 0) e = VmdbUtil_GetLeafName(abs, leaf);
   if (e >= 0) e = Vmdb_SetCurrentPath(c, abs);
   if (e >= 0) e = Vmdb_Set(c, "status/", "recording");
   // Done after a failure as well, because the "op/..." paths are relative to the command node.
   Vmdb_SetCurrentPath(c, cmdNode);
   if (e < 0) {
      Log("%s failed: %s\n", fn, Text(e));
      // A filled leaf means the array element was created, so it has to be taken out again.
      if (leaf[0] != '\0') {
         Vmdb_Unset(c, (std::string(gVmNode) + RecordingPath(leaf)).c_str());
      }
      return e;
   }
   if (!MKSMovieMgr_Start(leaf, &params)) {
      /* Nothing records under the index: no entry that says it does, and no "done". */
      Log("%s: the recording into '%s' could not start\n", fn, params.fileName);
      Vmdb_Unset(c, (std::string(gVmNode) + RecordingPath(leaf)).c_str());
      return -1;
   }
   e = Vmdb_Set(c, "op/beginRecording/out/index/", leaf);
   if (e < 0) {
      Log("%s failed: %s\n", fn, Text(e));
   }
   // A failure to write the index is logged but not returned: the recording is already running, so
   // the command counts as done.
   return 0;
}

int
CmdEndRecording(VmdbCtx *c)
{
   char index[254] = "";
   VmdbError e = Vmdb_Get(c, "op/endRecording/in/index/", index, sizeof index);
   if (e < 0) {
      Log("MKSVmdbCmdEndRecording failed: %s\n", Text(e));
      return e;
   }
   // The element is removed only after the movie manager has stopped the index. An empty or
   // refused index leaves the database as it was and the command ends as "error".
   if (index[0] == '\0' || !MKSMovieMgr_Stop(index)) {
      return -6;
   }
   e = Vmdb_Unset(c, (std::string(gVmNode) + RecordingPath(index)).c_str());
   if (e < 0) {
      Log("MKSVmdbCmdEndRecording failed: %s\n", Text(e));
   }
   return 0;
}

/* A recording that ended by itself (its file failed) says so in its element. */
void
RecordingEnded(const char *index)
{
   // Publish starts at the VM node, so the relative recording path is enough here. The element is
   // kept and only its status changes.
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_Set(c, (RecordingPath(index) + "status/").c_str(), "stopped");
      if (e < 0) {
         Log("MKSVmdbRecordingEnded failed: %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

/*
 * A getScreenshot in flight: the worker fills in the outcome, the main thread writes
 * it at the command node from a one-shot poll callback.
 */
struct Shot {
   // The command's node as its own string, since the context that ran the command is freed long
   // before the answer is written.
   std::string node;
   // Starts as MKS_SCREENSHOT_NO_FRAME, then takes the status the screenshot callbacks report.
   int status;
   std::vector<uint8> png;
   // True while a poll callback holds this pointer; MKSVmdb_Exit has to remove that callback
   // before deleting the shot.
   bool posted;
};

std::vector<Shot *> gShots;   /* main thread only */

// Unlinks the shot and deletes it, so the pointer is dead for the caller afterwards.
void
ForgetShot(Shot *s)
{
   for (auto it = gShots.begin(); it != gShots.end(); ++it) {
      if (*it == s) {
         gShots.erase(it);
         break;
      }
   }
   delete s;
}

/* On the main thread: the screenshot's data and the command's status. */
void
ShotWrite(void *data)
{
   static const char fn[] = "MKSVmdbCmdGetScreenshotCb";
   Shot *s = static_cast<Shot *>(data);
   VmdbCtx *c = Publish();
   if (c != nullptr) {
      VmdbError e = Vmdb_SetCurrentPath(c, s->node.c_str());
      bool stored = false;
      // An empty image counts as a failure even with a good status: stored stays false and the
      // command ends as "error".
      if (e >= 0 && s->status == MKS_SCREENSHOT_DONE && !s->png.empty()) {
         e = Vmdb_SetBinary(c, "op/getScreenshot/out/data", s->png.data(),
                            (uint32)s->png.size());
         stored = e >= 0;
      }
      if (e < 0) {
         Log("%s failed: %s", fn, Text(e));
      }
      e = Vmdb_Set(c, "status/", stored ? "done" : "error");
      if (e < 0) {
         Log("%s failed: %s", fn, Text(e));
      }
      // The entry goes after its status is set, the same closing steps as in RunCommandAt, which
      // skipped them for this command.
      Vmdb_LocalArrayUnset(c, s->node.c_str(), FALSE);
      Vmdb_FreeCtx(c);
   }
   // Reached without a database context too, so the shot is freed even when its answer cannot be
   // written.
   ForgetShot(s);
}

/* On the worker: keeps a copy of the image (the result's buffers go with the job). */
void
ShotImage(const MKSScreenShotResult *r, void *data)
{
   Shot *s = static_cast<Shot *>(data);
   s->status = r->status;
   // The image is looked at only on success; a cancelled request carries a zeroed result with no
   // buffer in it.
   if (r->status == MKS_SCREENSHOT_DONE) {
      const uint8 *b = static_cast<const uint8 *>(GrowBuf_Get(&r->image));
      s->png.assign(b, b + GrowBuf_GetSize(&r->image));
   }
}

/* On the main thread once the job is released: the database write goes to a poll pass. */
void
ShotRelease(const MKSScreenShotResult *r, void *data)
{
   Shot *s = static_cast<Shot *>(data);
   if (r->status != MKS_SCREENSHOT_DONE) {
      s->status = r->status;
   }
   // The flags 2 and type 1 are the same values MKSVmdb_Exit passes when it removes the callback,
   // so change them together. If registering fails, the answer is written at once, and that
   // deletes s: nothing may use it afterwards.
   s->posted = MKSRole_PollCallbackAdd(2, ShotWrite, s, 1, 0, nullptr) == 0;
   if (!s->posted) {
      ShotWrite(s);
   }
}

// Queues the request and returns before there is an image. The answer then travels through
// ShotImage on the worker, ShotRelease on the main thread and ShotWrite from the poll loop.
int
CmdGetScreenshot(VmdbCtx *c)
{
   char node[VMDB_PATH_SIZE];
   VmdbError e = Vmdb_GetCurrentPath(c, node);
   if (e < 0) {
      Log("MKSVmdbCmdGetScreenshot failed: %s\n", Text(e));
      return e;
   }
   Shot *s = new Shot{node, MKS_SCREENSHOT_NO_FRAME, {}, false};
   gShots.push_back(s);
   MKSScreenShotRequest req = {};
   req.imageCB = ShotImage;
   req.imageData = s;
   req.releaseCB = ShotRelease;
   req.releaseData = s;
   req.encodeImage = TRUE;
   req.pngLevel = 1;
   req.filePath = nullptr;
   // The manager copies the request, so req may live on the stack; the Shot it points to has to
   // stay until ShotWrite.
   MKSScreenShotMgr_RequestScreenShot(&req);
   return kStatusLater;
}

/* One command at its node (the context's current path); its result. */
int
RunCommand(VmdbCtx *c)
{
   char op[64] = "";
   // The value of "op" names the command, and its arguments and results lie under "op/" plus that
   // name, in "in" and "out". A negative result becomes "error", zero or more becomes "done", and
   // kStatusLater puts the status off.
   if (Vmdb_Get(c, "op", op, sizeof op) < 0) {
      return -1;
   }
   if (strcmp(op, "setScale") == 0) {
      char mode[64] = "";
      if (Vmdb_Get(c, "op/setScale/in/mode", mode, sizeof mode) < 0) {
         return -1;
      }
      MKSScaleParams s = {};
      if (strcmp(mode, "scaleFactor") == 0) {
         char v[64] = "";
         // The read is not checked on its own: if it leaves v empty, strtod gives 0 and the test
         // below refuses it.
         Vmdb_Get(c, "op/setScale/in/mode/scaleFactor/value", v, sizeof v);
         double f = strtod(v, nullptr);
         // Written as a negated comparison so that a NaN is refused along with zero and negative
         // factors; f <= 0 would let it through.
         if (!(f > 0)) {
            Log("%s: Invalid factor factor %.2f\n", "MKSVmdbCmdSetScale", f);
            return -6;
         }
         s.mode = MKSSCALE_FACTOR;
         s.value.factor = f;
      } else if (strcmp(mode, "targetWidth") == 0 || strcmp(mode, "targetHeight") == 0) {
         // "target" has six letters, so index 6 is the W of targetWidth or the H of targetHeight.
         bool width = mode[6] == 'W';
         int32 v = 0;
         Vmdb_GetInt(c, width ? "op/setScale/in/mode/targetWidth/value"
                              : "op/setScale/in/mode/targetHeight/value",
                     &v);
         // Also catches a value that could not be read, since v starts at 0. Past this point the
         // cast to uint32 loses nothing.
         if (v <= 0) {
            Log(width ? "%s: Invalid width %d\n" : "%s: Invalid height %d\n",
                "MKSVmdbCmdSetScale", v);
            return -6;
         }
         s.mode = width ? MKSSCALE_TARGET_WIDTH : MKSSCALE_TARGET_HEIGHT;
         s.value.t.target = (uint32)v;
      } else {
         Log("MKSVmdbCmdSetScale: unknown mode %s\n", mode);
         return -6;
      }
      if (MKSHostOpsBackend *lc = MKS_GetLocalConsole()) {
         ApplyScale(lc, s);
      } else {
         // Without a console the command still succeeds; CbView applies the scale once there is a
         // window and a console.
         gPendingScale = s;
         gScalePending = true;
      }
      return 0;
   }
   if (strcmp(op, "startWatermark") == 0) {
      return 0;   /* the remote role shows no watermark */
   }
   if (strcmp(op, "beginRecording") == 0) {
      return CmdBeginRecording(c);
   }
   if (strcmp(op, "endRecording") == 0) {
      return CmdEndRecording(c);
   }
   if (strcmp(op, "getScreenshot") == 0) {
      return CmdGetScreenshot(c);
   }
   if (strcmp(op, "queryButtonDownUngrab") == 0) {
      int32 x = 0, y = 0;
      VmdbError e = Vmdb_GetInt(c, "op/queryButtonDownUngrab/in/x", &x);
      if (e >= 0) {
         e = Vmdb_GetInt(c, "op/queryButtonDownUngrab/in/y", &y);
      }
      if (e >= 0) {
         e = Vmdb_SetBool(c, "op/queryButtonDownUngrab/out/ungrab/",
                          MKSMouse_WouldDnDUngrab(x, y));
      }
      if (e < 0) {
         Log("%s failed: %s", "MKSVmdbCmdQueryDnDUngrab", Text(e));
      }
      return e;
   }
   Log("MKSVmdbCbCmd: command %s is not available\n", op);
   return -1;
}

// Runs one command from start to finish on a context of its own: go to the node, run it, write the
// status there, drop the entry. A node that cannot be entered is logged and gets no status.
void
RunCommandAt(const char *node)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   VmdbError e = Vmdb_SetCurrentPath(c, node);
   if (e < 0) {
      Log("MKSVmdbCbCmd failed: %s\n", Text(e));
      Vmdb_FreeCtx(c);
      return;
   }
   int result = RunCommand(c);
   if (result == kStatusLater) {
      /* The screenshot's completion writes its status and drops the entry. */
      Vmdb_FreeCtx(c);
      return;
   }
   // The handler may have left the context at another path, and "status/" has to land at the
   // command's node.
   Vmdb_SetCurrentPath(c, node);
   e = Vmdb_Set(c, "status/", result >= 0 ? "done" : "error");
   if (e < 0) {
      Log("MKSVmdbCbCmd failed: %s\n", Text(e));
   }
   Vmdb_LocalArrayUnset(c, node, FALSE);
   Vmdb_FreeCtx(c);
}

// Watches the "op" value of queued commands and runs the command that each set belongs to.
void
CbCmd(VmdbCtx *, VmdbOp *ops)
{
   for (VmdbOp *op = ops; op != nullptr; op = op->next) {
      // Changes other than a set, such as an entry being removed, are not commands to run.
      if (op->kind != VMDB_OP_SET || op->path == nullptr) {
         continue;
      }
      char node[255];
      // Steps from the value up to its command: ".../cmd/X/op" becomes ".../cmd/X/".
      if (VmdbUtil_ResolvePath(op->path, "../", node) < 0) {
         continue;
      }
      RunCommandAt(node);
   }
}

/*
 * The elements of an array, given its placeholder ("a/#" or "a/##"): they follow the
 * placeholder as its siblings. Paths are relative to the context's current path.
 */
std::vector<std::string>
Elements(VmdbCtx *c, const char *placeholder)
{
   std::vector<std::string> out;
   char cur[VMDB_PATH_SIZE];
   snprintf(cur, sizeof cur, "%s", placeholder);
   // The call reads the current sibling from cur and writes the next one back into it. The bound
   // of 4096 ends the walk even if the siblings do not run out.
   while (out.size() < 4096 && Vmdb_GetNextSibling(c, cur, cur) == 0) {
      std::string e = cur;
      // Callers append names straight to an element, so it has to end in a slash.
      if (e.empty() || e.back() != '/') {
         e += '/';
      }
      out.push_back(e);
   }
   return out;
}

// Picks up commands that were queued before the callbacks were registered, for which no change
// event will come.
void
RunQueuedCommands(void)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   // The list is complete before the first command runs, because finishing a command removes its
   // entry and would pull the walk's position away.
   std::vector<std::string> nodes = Elements(c, "mks/cmd/##");
   Vmdb_FreeCtx(c);
   for (const std::string &n : nodes) {
      char abs[255];
      if (VmdbUtil_ResolvePath(gVmNode, n.c_str(), abs) >= 0) {
         RunCommandAt(abs);
      }
   }
}

#define MKSVMDB_MAX_SHORTCUTS 128
// One row of three numbers per shortcut; rows from gShortcutCount onwards are stale and must not
// be read.
int32 gShortcuts[MKSVMDB_MAX_SHORTCUTS][3];
int gShortcutCount;

void
CbMouseShortcut(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   char text[513] = "";
   VmdbError e = Vmdb_Get(c, "mks/mouseShortcut/shortcutList", text, sizeof text);
   Vmdb_FreeCtx(c);
   // Cleared before the error check, so a failed read leaves no shortcuts rather than the old
   // ones.
   gShortcutCount = 0;
   // A list too long for text is not treated as a failure; parsing goes on with what the buffer
   // holds.
   if (e < 0 && e != VMDB_E_BUFFER_TOO_SMALL) {
      Log("MKSVmdbCbMouseShortcut failed: %s\n", Text(e));
      return;
   }
   gShortcutCount = MKSVmdb_ParseMouseShortcuts(text, gShortcuts, MKSVMDB_MAX_SHORTCUTS);
}

// The last state acted on, so that writing the same state twice releases once.
bool gReleased;

/* The UI opens (non-zero) or closes (zero) a release of the keyboard and mouse. */
void
CbRelease(VmdbCtx *, VmdbOp *ops)
{
   if (ops == nullptr) {
      return;
   }
   // Looks at the first op alone. Base 0 lets strtol take "1" as well as "0x1"; a removed value,
   // or text that is not a number, counts as closing the release.
   bool flag = ops->kind == VMDB_OP_SET && ops->value != nullptr &&
               strtol(ops->value, nullptr, 0) != 0;
   if (flag != gReleased) {
      gReleased = flag;
      MKSRole_SetLocked(TRUE);
      MKS_Release(flag, FALSE);
      MKSRole_SetLocked(FALSE);
   }
}

// A row that power-on registers and power-off unregisters with the same path and function. The
// path is relative to the callback context's MKS path.
struct Registration {
   const char *path;
   uint32 flags;
   MKSVmdbCallback fn;
};

/* Registered in this order on the callback context (the MKS path). */
const Registration kWatched[] = {
   {"windowState/new", 6, MKSVmdbCbWindowState},
   {"grabState/new", 6, MKSVmdbCbGrabState},
   {"cmd/##/op", 6, CbCmd},
   {"view/", 3, CbView},
   {"keyEvent", 7, MKSVmdbCbKeyEvent},
   {"focusEvent", 4, MKSVmdbCbFocusEvent},
   {"focusState", 6, MKSVmdbCbFocusState},
   {"mouseShortcut/shortcutList", 6, CbMouseShortcut},
};
/* After the release context's registration; the last two are read once at once. */
const Registration kWatchedAfterRelease[] = {
   {"allowButtonDownMotionUngrab", 2, MKSVmdbCbDnDUngrab},
   {"allowKeyboardUngrab", 2, MKSVmdbCbKeyboardUngrab},
   {"fullscreenDesktop", 2, MKSVmdbCbFullscreenDesktop},
   {"hotkey", 1, MKSVmdbCbHotkey},
   {"prefs", 1, MKSVmdbCbPrefs},
};

}  // namespace

void
MKSVmdb_Init(VmdbCtx *callbackCtx, const char *mksPath, VmdbCtx *sourceCtx)
{
   gCbCtx = callbackCtx;
   snprintf(gMksPath, sizeof gMksPath, "%s", mksPath);
   snprintf(gVmNode, sizeof gVmNode, "%s", mksPath);
   size_t n = strlen(gVmNode);
   // Cuts the last component off: "/vm/#1/mks/" has 11 characters, so the end is put at index 7
   // and "/vm/#1/" remains with its slash. A path without that ending is used as the VM node
   // unchanged.
   if (n >= 5 && strcmp(gVmNode + n - 5, "/mks/") == 0) {
      gVmNode[n - 4] = '\0';
   }
   // Without this clone Publish returns null, so publishers skip their writes, and power-on leaves
   // out the release event.
   if (Vmdb_CloneCtx(sourceCtx, 15, &gReleaseCtx) < 0) {
      gReleaseCtx = nullptr;
   } else {
      Vmdb_SetCurrentPath(gReleaseCtx, gVmNode);
      Vmdb_SetCtxParam(gReleaseCtx, VMDB_CTX_PARAM_CALLBACK_FN,
                       (uintptr_t)(VmdbCallbackFn)Dispatch);
   }
   // Has to be in place before MKSVmdb_PowerOn registers anything, as events reach the registered
   // functions through Dispatch.
   Vmdb_SetCtxParam(gCbCtx, VMDB_CTX_PARAM_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)Dispatch);
}

void
MKSVmdb_Exit(void)
{
   /* Screenshot answers still waiting for their poll pass have no database left. */
   while (!gShots.empty()) {
      // The screenshot manager holds raw pointers to shots it has not released yet, so it has to
      // be stopped before this loop deletes them. The answers its shutdown posts are then removed
      // here.
      Shot *s = gShots.back();
      if (s->posted) {
         MKSRole_PollCallbackRemove(2, ShotWrite, s, 1);
      }
      ForgetShot(s);
   }
   if (gReleaseCtx) {
      Vmdb_FreeCtx(gReleaseCtx);
   }
   // With both contexts null, Publish and Dispatch turn later calls into no-ops.
   gReleaseCtx = nullptr;
   gCbCtx = nullptr;
   gMksPath[0] = gVmNode[0] = '\0';
}

// Registers the watched paths, reads hotkey and prefs once, catches up on the view and queued
// commands, and raises "mks/present" last. A watched path that fails to register ends power-on
// before those steps.
void
MKSVmdb_PowerOn(void)
{
   if (gCbCtx == nullptr) {
      return;
   }
   for (const Registration &r : kWatched) {
      VmdbError e = Vmdb_RegisterCallback(gCbCtx, r.path, r.flags,
                                          reinterpret_cast<VmdbGenericFn>(r.fn));
      if (e < 0) {
         Warning("MKSVmdbRegisterVmdbCbs failed: ret = %s\n", Text(e));
         Warning("MKSVmdb_PowerOn Failed: ret = %s\n", Text(e));
         return;
      }
   }
   if (gReleaseCtx != nullptr) {
      // The path starts with "mks/" because this context sits at the VM node, unlike the table
      // rows. A failure here is only warned about.
      VmdbError e = Vmdb_RegisterCallback(gReleaseCtx, "mks/releaseEvent", 2,
                                          reinterpret_cast<VmdbGenericFn>(CbRelease));
      if (e < 0) {
         Warning("MKSVmdbRegisterVmdbCbs failed: ret = %s\n", Text(e));
      }
   }
   for (const Registration &r : kWatchedAfterRelease) {
      VmdbError e = Vmdb_RegisterCallback(gCbCtx, r.path, r.flags,
                                          reinterpret_cast<VmdbGenericFn>(r.fn));
      if (e < 0) {
         Warning("MKSVmdbRegisterVmdbCbs failed: ret = %s\n", Text(e));
         Warning("MKSVmdb_PowerOn Failed: ret = %s\n", Text(e));
         return;
      }
   }
   MKSVmdbCbHotkey(gCbCtx, nullptr);
   MKSVmdbCbPrefs(gCbCtx, nullptr);
   gPowered = true;
   MKSMovieMgr_SetEndedHook(RecordingEnded);
   /* What the UI wrote before we were here: the current view and queued commands. */
   VmdbOp view = {};
   // A made-up change of "view/val" sends CbView down its normal path. It reads the window but not
   // the clip, because no clip leaf is in the batch.
   view.kind = VMDB_OP_SET;
   std::string viewPath = std::string(gMksPath) + "view/val";
   view.path = viewPath.c_str();
   CbView(gCbCtx, &view);
   // Runs after the view, so a queued setScale goes straight to the local console if the view
   // brought one up.
   RunQueuedCommands();
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_SetBool(c, "mks/present", TRUE);
      if (e < 0) {
         Log("MKSVmdb_PowerOn failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

// Undoes power-on: callbacks go first, then the connection records, then the published state.
// Failed removals are logged and the rest carries on.
void
MKSVmdb_PowerOff(void)
{
   if (gCbCtx == nullptr || !gPowered) {
      return;
   }
   for (const Registration &r : kWatched) {
      VmdbError e =
         Vmdb_UnregisterCallback(gCbCtx, r.path, reinterpret_cast<VmdbGenericFn>(r.fn));
      if (e < 0) {
         Warning("MKSVmdbUnregisterVmdbCbs failed: ret = %s\n", Text(e));
      }
   }
   if (gReleaseCtx != nullptr) {
      Vmdb_UnregisterCallback(gReleaseCtx, "mks/releaseEvent",
                              reinterpret_cast<VmdbGenericFn>(CbRelease));
   }
   for (const Registration &r : kWatchedAfterRelease) {
      VmdbError e =
         Vmdb_UnregisterCallback(gCbCtx, r.path, reinterpret_cast<VmdbGenericFn>(r.fn));
      if (e < 0) {
         Warning("MKSVmdbUnregisterVmdbCbs failed: ret = %s\n", Text(e));
      }
   }
   gPowered = false;
   gReleased = false;
   MKSMovieMgr_SetEndedHook(nullptr);
   // Needs a working Publish, so it has to run before MKSVmdb_Exit frees the release context.
   CloseConnectionRecords();
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_SetBool(c, "mks/present", FALSE);
      if (e >= 0) {
         // Power-on reads this value through CbView, so leaving the old window in place would make
         // the next power-on attach to it. The view callback is already unregistered and does not
         // see this write.
         e = Vmdb_SetInt64(c, "mks/view/val/", 0);
      }
      if (e < 0) {
         Warning("MKSVmdb_PowerOff Failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

void
MKSVmdb_OnGuestResize(uint32 width, uint32 height)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   // Used as they are when there is no local console: the window size then equals the guest size.
   double h = 1.0, v = 1.0;
   if (MKSHostOpsBackend *lc = MKS_GetLocalConsole()) {
      MKSHostOps_GetScaleFactors(lc, &h, &v);
   }
   // The four values are written in one transaction; after the first failed write the rest are
   // skipped and EndTransaction is told not to commit.
   Vmdb_BeginTransaction(c);
   VmdbError e = Vmdb_SetInt(c, "mks/virtualScreen/width/", (int32)width);
   if (e >= 0) e = Vmdb_SetInt(c, "mks/virtualScreen/height/", (int32)height);
   // The cast cuts the fraction off: a width of 1025 at a factor of 1.5 is 1537.5 and is published
   // as 1537.
   if (e >= 0) e = Vmdb_SetInt(c, "mks/windowSize/width/", (int32)(width * h));
   if (e >= 0) e = Vmdb_SetInt(c, "mks/windowSize/height/", (int32)(height * v));
   VmdbError end = Vmdb_EndTransaction(c, e >= 0);
   if (e < 0 || end < 0) {
      Log("MKSVmdb_OnGuestResize failed: ret = %s\n", Text(e < 0 ? e : end));
   }
   Vmdb_FreeCtx(c);
}

char *
MKSVmdb_GetDisplay(void)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return nullptr;
   }
   char *text = nullptr;
   // On success the text is allocated for us and passes to the caller, who frees it with free().
   VmdbError e = Vmdb_GetAlloc(c, nullptr, "mks/view/display", &text);
   if (e < 0) {
      Log("MKSVmdb_GetDisplay failed: ret = %s\n", Text(e));
      text = nullptr;
   }
   Vmdb_FreeCtx(c);
   return text;
}

char *
MKSVmdb_GetDisplayName(void)
{
   return MKSVmdb_GetDisplay();
}

// Collects at most 64 entries with their type and data. The caller owns the array and what its
// entries point to, and releases them with MKSVmdb_FreeAuth; 0 means that *entries is null.
int
MKSVmdb_GetAuth(MKSVmdbAuth **entries)
{
   *entries = nullptr;
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return 0;
   }
   std::vector<MKSVmdbAuth> out;
   VmdbError e = 0;
   for (const std::string &base : Elements(c, "mks/view/auth/#")) {
      if (out.size() >= 64) {
         break;
      }
      {
         MKSVmdbAuth a = {};
         uint32 len = 0;
         e = Vmdb_GetAlloc(c, nullptr, (base + "type").c_str(), &a.type);
         // First a probe without a buffer: -23 with a length above 0 is the answer that leads to
         // allocating and reading the data for real.
         if (e >= 0 && Vmdb_GetBinary(c, (base + "data").c_str(), nullptr, &len) == -23 &&
             len > 0) {
            a.data = static_cast<uint8 *>(malloc(len));
            a.size = len;
            if (a.data == nullptr || Vmdb_GetBinary(c, (base + "data").c_str(), a.data,
                                                    &a.size) < 0) {
               // An entry whose data cannot be read is still returned, with its type but with null
               // data and size 0.
               free(a.data);
               a.data = nullptr;
               a.size = 0;
            }
         }
         // A missing type ends the walk, yet the entries gathered before it are still returned.
         if (e < 0) {
            free(a.type);
            break;
         }
         out.push_back(a);
      }
   }
   if (e < 0) {
      Log("MKSVmdb_GetAuth failed: ret = %s\n", Text(e));
   }
   Vmdb_FreeCtx(c);
   if (out.empty()) {
      return 0;
   }
   *entries = static_cast<MKSVmdbAuth *>(calloc(out.size(), sizeof(MKSVmdbAuth)));
   if (*entries == nullptr) {
      MKSVmdb_FreeAuth(out.data(), 0);
      return 0;
   }
   // Copies the type and data pointers, not what they point to. The vector frees just its own
   // storage, so the new array is now their owner.
   memcpy(*entries, out.data(), out.size() * sizeof(MKSVmdbAuth));
   return (int)out.size();
}

// Takes a null array, and entries with null members, without harm because free accepts null.
void
MKSVmdb_FreeAuth(MKSVmdbAuth *entries, int count)
{
   for (int i = 0; entries && i < count; i++) {
      free(entries[i].type);
      free(entries[i].data);
   }
   free(entries);
}

void
MKSVmdb_SetShellColormap(uint32 colormap)
{
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_SetInt(c, "mks/colormap", (int32)colormap);
      if (e < 0) {
         Log("MKSVmdb_SetShellColormap failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

uint32
MKSVmdb_StatusEntry(int32 number)
{
   // Counts down from the base, so a higher number gets a lower entry: 0 gives 7fffd8f0, 1 gives
   // 7fffd8ef and 16 gives 7fffd8e0. The unsigned arithmetic is also defined for negative numbers,
   // -1 giving 7fffd8f1.
   return 0x7FFFD8F0u - (uint32)number;
}

void
MKSVmdb_AddStatusMessage(const char *text, int32 number)
{
   if (VmdbCtx *c = Publish()) {
      char path[64];
      // Eight digits with leading zeros give the entry a fixed width. MKSVmdb_RemoveStatusMessage
      // has to build the same name to find it again.
      snprintf(path, sizeof path, "mks/msg/status/#%.8x/text", MKSVmdb_StatusEntry(number));
      VmdbError e = Vmdb_Set(c, path, text);
      if (e < 0) {
         Log("MKSVmdb_AddStatusMessage failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

void
MKSVmdb_RemoveStatusMessage(int32 number)
{
   if (VmdbCtx *c = Publish()) {
      char path[64];
      snprintf(path, sizeof path, "mks/msg/status/#%.8x/", MKSVmdb_StatusEntry(number));
      VmdbError e = Vmdb_Unset(c, path);
      if (e < 0) {
         Log("MKSVmdb_RemoveStatusMessage failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

namespace {

// Keeps the key list from being registered twice, and tells the unregister step whether there is
// something to undo.
bool gHookedKeysRegistered;

/* The UI's hot keys: a new list replaces the one the key path holds. */
void
CbKeylist(VmdbCtx *, VmdbOp *)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   char *list = nullptr;
   VmdbError e = Vmdb_GetAlloc(c, nullptr, "mks/uiHookedKeys/keylist", &list);
   if (e < 0) {
      Warning("Unable to get keylist\n");
      // A list that cannot be read clears the hooked keys instead of leaving the earlier ones
      // active.
      MKSKB_SetHookedKeys(nullptr);
   } else {
      MKSKB_SetHookedKeys(list);
   }
   // Freed right after the call, so MKSKB_SetHookedKeys has to be done with the pointer when it
   // returns.
   free(list);
   Vmdb_FreeCtx(c);
}

}  // namespace

void
MKSVmdb_RegisterHookedKeys(void)
{
   if (gCbCtx == nullptr || gHookedKeysRegistered) {
      return;
   }
   // Relative to the MKS path, while CbKeylist reads the same value from the VM node as
   // "mks/uiHookedKeys/keylist".
   VmdbError e = Vmdb_RegisterCallback(gCbCtx, "uiHookedKeys/keylist", 3,
                                       reinterpret_cast<VmdbGenericFn>(CbKeylist));
   if (e < 0) {
      Warning("Vmdb_RegisterCallback(keylist) failed: %d\n", (int)e);
      return;
   }
   gHookedKeysRegistered = true;
   // A list the UI wrote before the window came is taken now.
   CbKeylist(gCbCtx, nullptr);
}

void
MKSVmdb_UnregisterHookedKeys(void)
{
   if (gCbCtx != nullptr && gHookedKeysRegistered) {
      Vmdb_UnregisterCallback(gCbCtx, "uiHookedKeys/keylist",
                              reinterpret_cast<VmdbGenericFn>(CbKeylist));
   }
   // Done even if the callback context is already gone, so a later registration starts afresh and
   // no hooked keys stay behind.
   gHookedKeysRegistered = false;
   MKSKB_SetHookedKeys(nullptr);
}

void
MKSVmdb_PublishHookedKey(const char *text)
{
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_Set(c, "mks/uiHookedKeys/pressed", text);
      if (e < 0) {
         Log("MKSVmdb_PublishHookedKey failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

void
MKSVmdb_PublishHotKeyPrefix(const char *text)
{
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_Set(c, "mks/hotKeyPrefix", text);
      if (e < 0) {
         Log("MKSVmdb_SetHotkeyPrefix failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

void
MKSVmdb_ClearLocalConsoles(void)
{
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_Unset(c, "mks/consoles/local/");
      if (e < 0) {
         Log("MKSVmdb_RemoveConnection failed: ret = %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

void
MKSVmdb_PublishLocalConsole(uint32 uiWindow, uint32 mksWindow)
{
   /* One console at a time here: its entry replaces the previous ones. */
   MKSVmdb_ClearLocalConsoles();
   // Window 0 means there is no console: the old entries are cleared and none is added.
   if (uiWindow == 0) {
      return;
   }
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return;
   }
   char entry[255];
   VmdbError e = Vmdb_NewArrayIndex(c, "mks/consoles/local/#", entry);
   if (e >= 0) {
      std::string base = entry;
      e = Vmdb_SetInt64(c, (base + "uiWindow").c_str(), uiWindow);
      if (e >= 0) {
         e = Vmdb_SetInt64(c, (base + "mksWindow").c_str(), mksWindow);
      }
   }
   if (e < 0) {
      Log("MKSVmdb_AddLocalConsole failed: ret = %s\n", Text(e));
   }
   Vmdb_FreeCtx(c);
}

// Splits text of the form "a,b,c;a,b,c" into rows and returns how many were filled. Pieces without
// three numbers are skipped and take no row: "1,2,3;bad;0x10,0,1" fills {1,2,3} and {16,0,1} and
// returns 2.
int
MKSVmdb_ParseMouseShortcuts(const char *text, int32 (*out)[3], int max)
{
   if (text == nullptr || out == nullptr || max <= 0) {
      return 0;
   }
   char buf[513];
   // strtok_r writes into its input, so a copy is cut up instead. At most 512 characters are
   // taken, which leaves the last byte of buf for the terminator.
   size_t n = strnlen(text, 512);
   memcpy(buf, text, n);
   buf[n] = '\0';
   int count = 0;
   char *save = nullptr;
   for (char *piece = strtok_r(buf, ";", &save); piece != nullptr && count < max;
        piece = strtok_r(nullptr, ";", &save)) {
      int a, b, c;
      // %i reads decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. Text after the
      // third number is ignored.
      if (sscanf(piece, "%i,%i,%i", &a, &b, &c) == 3) {
         out[count][0] = a;
         out[count][1] = b;
         out[count][2] = c;
         count++;
      }
   }
   return count;
}

// Hands out the live table, not a copy: the next shortcut change rewrites the rows, so read it
// together with the count just returned.
int
MKSVmdb_GetMouseShortcuts(const int32 (**table)[3])
{
   *table = gShortcuts;
   return gShortcutCount;
}

VmdbCtx *
MKSVmdb_GetReleaseCtx(void)
{
   return gReleaseCtx;
}

/* ---- the mirror's shared pieces and the remaining publishers ---- */

VmdbCtx *
MKSVmdbPublishCtx(void)
{
   // Gives the mirror's other sources a context at the VM node. It may be null, and the receiver
   // frees it.
   return Publish();
}

const char *
MKSVmdbErrorText(VmdbError e)
{
   return Text(e);
}

namespace {

/* One value through a fresh context; the failure logged with the given format. */
template <class F>
void
PublishOne(const char *fmt, F set)
{
   // The set function gets the open context and returns its error; fmt needs exactly one %s for
   // the error text. Without a context nothing is called or logged. The lambdas can capture by
   // reference because set runs before this returns.
   if (VmdbCtx *c = Publish()) {
      VmdbError e = set(c);
      if (e < 0) {
         Log(fmt, Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

}  // namespace

void
MKSVmdb_UpdateGrabState(int index)
{
   // The position is the state's index, so this order has to match the MKSVMDB_GRABBED and
   // MKSVMDB_UNGRABBED constants that MKSVmdb_PublishGrabValue passes.
   static const char *const names[] = {"grabbed", "ungrabbedSoft", "ungrabbedHard"};
   if (index < 0 || index > 2) {
      Log("MKSVmdb_UpdateGrabState: unknown state %d\n", index);
      return;
   }
   PublishOne("MKSVmdb_UpdateGrabState failed: ret = %s\n",
              [&](VmdbCtx *c) { return Vmdb_Set(c, "mks/grabState/val", names[index]); });
}

void
MKSVmdb_FullScreen(Bool fullScreen)
{
   PublishOne("MKSVmdb_FullScreen failed: ret = %s\n", [&](VmdbCtx *c) {
      return Vmdb_Set(c, "mks/windowState/val", fullScreen ? "fullScreen" : "windowed");
   });
}

void
MKSVmdb_UpdateCursorLocked(Bool locked)
{
   PublishOne("MKSVmdb_UpdateCursorLocked failed: ret = %s\n",
              [&](VmdbCtx *c) { return Vmdb_SetBool(c, "mks/cursorLocked", locked); });
}

void
MKSVmdb_SetHotkeyPrefix(const char *text)
{
   MKSVmdb_PublishHotKeyPrefix(text);
}

void
MKSVmdb_SendTabKeyEvent(int32 scanCode)
{
   PublishOne("MKSVmdb_SendTabKeyEvent failed: ret = %s\n",
              [&](VmdbCtx *c) { return Vmdb_SetInt(c, "mks/tabKeyEvent", scanCode); });
}

void
MKSVmdb_OnGHDnDUngrab(void)
{
   if (VmdbCtx *c = Publish()) {
      VmdbError e = Vmdb_SetBool(c, "mks/onGHDnDUngrab", TRUE);
      if (e < 0) {
         Warning("MKSVmdb_OnGHDnDUngrab failed: %s\n", Text(e));
      }
      Vmdb_FreeCtx(c);
   }
}

// Translates a path and a text value into the typed publisher for that path. Paths outside the
// three known ones are logged and not written.
void
MKSVmdb_PublishGrabValue(const char *path, const char *value)
{
   if (path == nullptr || value == nullptr) {
      return;
   }
   if (strcmp(path, "mks/grabState/val") == 0) {
      // An unknown word becomes -1, which MKSVmdb_UpdateGrabState logs and refuses.
      int index = strcmp(value, "grabbed") == 0         ? MKSVMDB_GRABBED
                  : strcmp(value, "ungrabbedSoft") == 0 ? MKSVMDB_UNGRABBED_SOFT
                  : strcmp(value, "ungrabbedHard") == 0 ? MKSVMDB_UNGRABBED_HARD
                                                        : -1;
      MKSVmdb_UpdateGrabState(index);
   } else if (strcmp(path, "mks/windowState/val") == 0) {
      MKSVmdb_FullScreen(strcmp(value, "fullScreen") == 0);
   } else if (strcmp(path, "mks/cursorLocked") == 0) {
      // The match is exact, so "true" in lower case counts as unlocked.
      MKSVmdb_UpdateCursorLocked(strcmp(value, "TRUE") == 0 || strcmp(value, "1") == 0);
   } else {
      Log("MKSVmdb_PublishGrabValue: %s is not published\n", path);
   }
}

void
MKSVmdb_UpdateVNCState(const MKSVmdbVNCState *state)
{
   // A null state is treated like a missing context: nothing is written.
   VmdbCtx *c = state != nullptr ? Publish() : nullptr;
   if (c == nullptr) {
      return;
   }
   Vmdb_BeginTransaction(c);
   VmdbError e = Vmdb_SetBool(c, "mks/vnc/enabled", state->enabled);
   if (e >= 0) e = Vmdb_Set(c, "mks/vnc/ip", state->ip != nullptr ? state->ip : "");
   if (e >= 0) e = Vmdb_SetInt(c, "mks/vnc/port", state->port);
   if (e >= 0) {
      // A key has to point to at least 128 readable bytes, because that fixed length is stored. A
      // null key removes the value, so an old key does not outlive it.
      e = state->key != nullptr ? Vmdb_SetBinary(c, "mks/vnc/key", state->key, 128)
                                : Vmdb_Unset(c, "mks/vnc/key");
   }
   if (e >= 0) e = Vmdb_SetInt(c, "mks/vnc/lastError", state->lastError);
   VmdbError end = Vmdb_EndTransaction(c, e >= 0);
   if (e < 0 || end < 0) {
      Log("MKSVmdb_UpdateVNCState failed: ret = %s\n", Text(e < 0 ? e : end));
   }
   Vmdb_FreeCtx(c);
}

namespace {
/* The viewer records this console made: power-off closes what is left of them. */
std::vector<std::string> gConnections;
}  // namespace

// Creates a viewer record and returns its path with a trailing slash, or null on failure. The
// caller keeps the string for MKSVmdb_SetLastInputTime and gives it back to
// MKSVmdb_RemoveConnection, which frees it.
char *
MKSVmdb_AddConnection(const char *user, const char *address, int kind)
{
   VmdbCtx *c = Publish();
   if (c == nullptr) {
      return nullptr;
   }
   const char *source = kind == MKSVMDB_CNX_VNCPORT ? "vncport"
                        : kind == MKSVMDB_CNX_RIVUR ? "rivur"
                                                    : "unknown";
   char entry[VMDB_PATH_SIZE];
   char *path = nullptr;
   VmdbError e = Vmdb_NewArrayIndex(c, "kyrn/connections/#", entry);
   char abs[VMDB_PATH_SIZE];
   // Made absolute so that later contexts can reach the record whatever their current path is.
   if (e >= 0) e = Vmdb_GetAbsPath(c, entry, abs);
   if (e >= 0) {
      std::string b = abs;
      if (b.back() != '/') {
         b += '/';
      }
      Vmdb_BeginTransaction(c);
      e = Vmdb_Set(c, (b + "username").c_str(), user != nullptr ? user : "");
      if (e >= 0) e = Vmdb_Set(c, (b + "ipAddress").c_str(), address != nullptr ? address : "");
      if (e >= 0) e = Vmdb_Set(c, (b + "source").c_str(), source);
      if (e >= 0) {
         e = Vmdb_SetInt64(c, (b + "connectedTime").c_str(),
                           (int64)Hostinfo_SystemTimerUS());
      }
      VmdbError end = Vmdb_EndTransaction(c, e >= 0);
      // Keeps the first write error if there was one, and otherwise the result of ending the
      // transaction.
      e = e < 0 ? e : end;
      if (e >= 0) {
         path = strdup(b.c_str());
         // The list keeps its own copy of the path, so power-off can remove the record even if the
         // caller has not given its string back.
         gConnections.push_back(b);
      }
   }
   if (e < 0) {
      Log("MKSVmdb_AddConnection failed: ret = %s\n", Text(e));
   }
   Vmdb_FreeCtx(c);
   return path;
}

void
MKSVmdb_SetLastInputTime(const char *connection, int64 usec)
{
   if (connection == nullptr) {
      return;
   }
   PublishOne("MKSVmdb_RemoveConnection failed: ret = %s\n", [&](VmdbCtx *c) {
      // The name is joined on directly, so connection has to be the string MKSVmdb_AddConnection
      // returned, with its slash.
      return Vmdb_SetInt64(c, (std::string(connection) + "lastInputTime").c_str(), usec);
   });
}

// Removes the record and takes over the string; the caller must not use it afterwards.
void
MKSVmdb_RemoveConnection(char *connection)
{
   if (connection == nullptr) {
      return;
   }
   auto it = std::find(gConnections.begin(), gConnections.end(), std::string(connection));
   // After a power-off the path is no longer listed, because its record is already gone; then only
   // the string is freed.
   if (it != gConnections.end()) {
      gConnections.erase(it);
      PublishOne("MKSVmdb_RemoveConnection failed: ret = %s\n",
                 [&](VmdbCtx *c) { return Vmdb_Unset(c, connection); });
   }
   free(connection);
}

namespace {
void
CloseConnectionRecords(void)
{
   for (const std::string &path : gConnections) {
      PublishOne("MKSVmdb_PowerOff Failed: ret = %s\n",
                 [&](VmdbCtx *c) { return Vmdb_Unset(c, path.c_str()); });
   }
   // Clearing the list makes a later MKSVmdb_RemoveConnection skip the database. The callers'
   // strings stay valid until they pass them to it.
   gConnections.clear();
}
}  // namespace
