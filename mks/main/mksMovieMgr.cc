/*
 * The movie recording manager: presets, settings and the table of running recordings.
 */
#include "mksMovieMgr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hashTable.h"
#include "log.h"
#include "mksHostOps.h"
#include "mksInt.h"
#include "preference.h"
#include "safeAlloc.h"

namespace {

struct Recording {
   char *index;
   MKSHostOpsBackend *backend;
};

HashTable *gMovies;
MKSMovieMgrEndedFn gEndedHook;
/* A backend may end while it is being added (its first write failed). */
bool gStarting;
bool gEndedWhileStarting;

void
FreeRecording(void *data)
{
   Recording *r = static_cast<Recording *>(data);
   free(r->index);
   free(r);
}

struct Preset {
   int32 usecPerFrame, byteBudget, pixelWeight, byteWeight, keyThreshold, sampleRate;
   Bool stereo;
};
const Preset kLow = {200000, 13107, 1, 0, 800000000, 11025, FALSE};
const Preset kMedium = {100000, 26214, 1, 0, 80000000, 22050, FALSE};
const Preset kHigh = {40000, 21845, 1, 0, 20000000, 44100, TRUE};

struct FindData {
   MKSHostOpsBackend *backend;
   const char *key;
};

int
FindBackend(const char *key, void *value, void *clientData)
{
   FindData *f = static_cast<FindData *>(clientData);
   if (static_cast<Recording *>(value)->backend == f->backend) {
      f->key = key;
      return 1;
   }
   return 0;
}

/* The movie flag stays while any recording runs. */
void
ClearMovieFlagIfIdle()
{
   if (gMovies == nullptr || HashTable_GetNumElements(gMovies) == 0) {
      MKSHostOps_ClearMovieActive();
   }
}

}  // namespace

void
MKSMovieMgr_GetParams(MKSMovieParams *params, const char *quality)
{
   const Preset &p = strcmp(quality, "low") == 0      ? kLow
                     : strcmp(quality, "medium") == 0 ? kMedium
                                                      : kHigh;
   memset(params, 0, sizeof *params);
   params->encodeEmptyFrames = TRUE;
   char key[128];
   auto Key = [&](const char *field) {
      snprintf(key, sizeof key, "mks.movie.config.%s.%s", quality, field);
      return key;
   };
   /*
    * Only values that are set count: the preference layer remembers the defaults it
    * answered, and its names ignore case, so a remembered "low" default would answer
    * for "Low", which takes the third preset.
    */
   auto Long = [&](int32 def, const char *field) {
      const char *k = Key(field);
      return Preference_NotSet(k) ? def : Preference_GetLong(def, k);
   };
   auto Flag = [&](Bool def, const char *field) {
      const char *k = Key(field);
      return Preference_NotSet(k) ? def : Preference_GetBool(def, k);
   };
   params->usecPerFrame = Long(p.usecPerFrame, "usecPerFrame");
   params->byteBudgetPerFrame = Long(p.byteBudget, "byteBudgetPerFrame");
   params->pixelThresholdWeight = Long(p.pixelWeight, "pixelThresholdWeight");
   params->byteThresholdWeight = Long(p.byteWeight, "byteThresholdWeight");
   params->keyFrameThreshold = Long(p.keyThreshold, "keyFrameThreshold");
   params->bppDepth = Long(32, "bppDepth");
   params->useZRC2 = Flag(FALSE, "useZRC2");
   params->recordSound = Flag(FALSE, "recordSound");
   params->sampleRate = Long(p.sampleRate, "sampleRate");
   params->stereo = Flag(p.stereo, "stereo");
   params->useADPCM = Flag(TRUE, "useADPCM");
}

Bool
MKSMovieMgr_Start(const char *index, const MKSMovieParams *params)
{
   if (gMovies == nullptr) {
      return FALSE;
   }
   gStarting = true;
   gEndedWhileStarting = false;
   MKSHostOpsBackend *b = MKSHostOps_AddMovieBackend(params);
   gStarting = false;
   if (b != nullptr && gEndedWhileStarting) {
      /* It has already left the chain. */
      b = nullptr;
   }
   if (b == nullptr) {
      ClearMovieFlagIfIdle();
      return FALSE;
   }
   Recording *r = static_cast<Recording *>(Util_SafeCalloc(1, sizeof *r));
   r->index = Util_SafeStrdup(index);
   r->backend = b;
   if (!HashTable_Insert(gMovies, r->index, r)) {
      MKSHostOps_RemoveBackend(b);
      FreeRecording(r);
      return FALSE;
   }
   return TRUE;
}

Bool
MKSMovieMgr_Stop(const char *index)
{
   void *value = nullptr;
   if (gMovies == nullptr || !HashTable_Lookup(gMovies, index, &value)) {
      return FALSE;
   }
   MKSHostOps_RemoveBackend(static_cast<Recording *>(value)->backend);
   HashTable_Delete(gMovies, index);
   ClearMovieFlagIfIdle();
   return TRUE;
}

Bool
MKSMovieMgr_IsRecording(const char *index)
{
   void *value = nullptr;
   return gMovies != nullptr && HashTable_Lookup(gMovies, index, &value);
}

MKSHostOpsBackend *
MKSMovieMgr_GetBackend(const char *index)
{
   void *value = nullptr;
   if (gMovies == nullptr || !HashTable_Lookup(gMovies, index, &value)) {
      return nullptr;
   }
   return static_cast<Recording *>(value)->backend;
}

void
MKSMovieMgr_BackendEnded(MKSHostOpsBackend *backend)
{
   if (gMovies == nullptr) {
      return;
   }
   FindData f = {backend, nullptr};
   HashTable_ForEach(gMovies, FindBackend, &f);
   if (f.key == nullptr) {
      if (gStarting) {
         gEndedWhileStarting = true;
      }
      return;
   }
   /* The key belongs to the record: copy it before the entry goes. */
   char *index = Util_SafeStrdup(f.key);
   HashTable_Delete(gMovies, index);
   ClearMovieFlagIfIdle();
   Log("MOVIE: recording %s stopped after a failure\n", index);
   if (gEndedHook != nullptr) {
      gEndedHook(index);
   }
   free(index);
}

void
MKSMovieMgr_SetEndedHook(MKSMovieMgrEndedFn fn)
{
   gEndedHook = fn;
}

Bool
MKSMovieMgr_Init(void)
{
   if (gMovies == nullptr) {
      gMovies = HashTable_Alloc(4, HASH_ISTRING_KEY, FreeRecording);
   }
   return gMovies != nullptr;
}

void
MKSMovieMgr_Exit(void)
{
   if (gMovies != nullptr) {
      HashTable_Free(gMovies);
      gMovies = nullptr;
   }
}

/* The MKS core's power-on and power-off steps. */
Bool
MKSMovieMgr_CreateTable(void)
{
   return MKSMovieMgr_Init();
}

void
MKSMovieMgr_FreeTable(void)
{
   MKSMovieMgr_Exit();
}
