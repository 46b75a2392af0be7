/*
 * Two safeguards of a roaming VM: the speed test of the storage that holds it, and the
 * tracking of the cache directory's free space while it runs (an estimate from earlier
 * sessions before the start, warnings and finally a question while it runs, and the
 * statistics recorded at the end).
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dictionary.h"
#include "file.h"
#include "fileIO.h"
#include "hostinfo.h"
#include "log.h"
#include "msg.h"
#include "snapshotRoamingInt.h"
#include "str.h"
#include "vm_assert.h"

// Size in bytes of each write and each read request, and of the one buffer that serves both
// phases.
#define SPEED_BLOCK 65536
// 50 MiB kept free on top of every estimate. The ULL suffix makes the sums it enters 64-bit.
#define TRACKING_MARGIN 52428800ULL
// Number of past sessions kept as a ring of slots 0 to 4. Snapshot_RecordDiskStats fills one slot
// at a time and Snapshot_InitDiskSpaceTracking averages them, so both must use the same count.
#define NUM_DISK_STATS 5

// The single tracking record of the process. NULL means that nothing is tracked, and the functions
// below that use it accept that. StartTracking sets it and DiskSpaceTrackingFree clears it.
DiskSpaceTrackingData *gDiskSpaceTrackingData = NULL;

/* ---------------------------------------------------------------------------------- */
/* Speed test */

namespace {

// TEST_RETRY_BUFFERED is returned when the very first unbuffered write fails. The caller then runs
// the test once more, with a new file and without unbuffered access.
enum TestOutcome { TEST_OK, TEST_FAILED, TEST_RETRY_BUFFERED };

int64 ElapsedMs(VmTimeType from, VmTimeType to)
{
   return (int64)((to - from) / 1000);
}

// Creates a temporary file in dir, writes blocks for the first part of the time, reads them back
// for the rest and derives one rate from both. unbuffered and n are references, so a second call
// keeps the fallback to buffered access and goes on with unused file names. kbps is set only when
// TEST_OK is returned.
TestOutcome RunSpeedTest(const std::string &dir, int32 durationMs, int32 readPercent,
                         bool &unbuffered, int &n, void *buf, int32 *kbps)
{
   FileIODescriptor fd;
   FileIO_ResetDescriptor(&fd);
   std::string path;
   /* Names are tried until one is free; the bound only guards a directory that reports
    * every name taken. */
   for (int attempt = 0;; attempt++) {
      if (attempt > 10000) {
         Warning("Speed test: Unable to test: %d\n", (int)FILEIO_OPEN_ERROR_EXIST);
         return TEST_FAILED;
      }
      // The formatted name is copied into path, which must outlive the loop because the file is
      // unlinked by that name at the end.
      char *p = Str_SafeAsprintf(NULL, "%s/zorvik-speedtest-%d.tmp", dir.c_str(), n);
      path = p;
      free(p);
      // Stepping here, before the outcome is known, gives each attempt and each later call another
      // name: with a start of 7 they run 7, 30, 53 and so on.
      n += 23;
      // Synchronous access makes a write wait for the storage, so that the time measured is not
      // just that of a copy into memory.
      uint32 access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_SYNC |
                      (unbuffered ? FILEIO_OPEN_UNBUFFERED : 0);
      FileIOResult r = FileIO_Create(&fd, path.c_str(), access, FILEIO_OPEN_CREATE_SAFE, 0600);
      if (r == FILEIO_SUCCESS) {
         break;
      }
      // This has to come before the fallback below: a name that is taken says nothing about
      // whether the directory supports unbuffered access.
      if (r == FILEIO_OPEN_ERROR_EXIST) {
         continue;
      }
      // Some file systems refuse unbuffered access at open. The flag is dropped and the loop tries
      // again at once; a second failure of this kind ends the test.
      if (unbuffered) {
         Warning("Speed test: Unbuf open failed; retrying buffered\n");
         unbuffered = false;
         continue;
      }
      Warning("Speed test: Unable to test: %d\n", (int)r);
      return TEST_FAILED;
   }

   TestOutcome outcome = TEST_OK;
   VmTimeType start = HostinfoSystemTimerUS();
   VmTimeType end = start + (VmTimeType)durationMs * 1000;
   // Weighted mean of start and end that gives the last readPercent of the time to reading. With
   // 1000 ms and 25 percent, writing stops 750 ms after the start; with 0 percent it lasts until
   // the end.
   VmTimeType writeEnd = start * readPercent / 100 + end * (100 - readPercent) / 100;
   uint64 written = 0, readBytes = 0;
   VmTimeType now = start;
   while ((now = HostinfoSystemTimerUS()) < writeEnd) {
      FileIOResult r = FileIO_Write(&fd, buf, SPEED_BLOCK, NULL);
      // A full disk, a quota or a file size limit ends the write phase early but does not fail the
      // test. The rate is then taken from what was written in the time it took.
      if (r == FILEIO_WRITE_ERROR_FBIG || r == FILEIO_WRITE_ERROR_NOSPC ||
          r == FILEIO_WRITE_ERROR_DQUOT) {
         break;
      }
      if (r != FILEIO_SUCCESS) {
         // A file system may accept the unbuffered open and still reject the first write. Once a
         // block has gone through, or when access is already buffered, a failure is final, which
         // is why two runs are enough for the caller.
         if (unbuffered && written == 0) {
            Warning("Speed test: first unbuf write failed; retrying buffered\n");
            unbuffered = false;
            outcome = TEST_RETRY_BUFFERED;
         } else {
            Warning("Speed test: write failed with code %d\n", (int)r);
            outcome = TEST_FAILED;
         }
         break;
      }
      written += SPEED_BLOCK;
   }
   VmTimeType afterWrite = HostinfoSystemTimerUS();
   if (outcome == TEST_OK) {
      Log("Speed test: %d bytes written in %d msec\n", (int)written,
          (int)ElapsedMs(start, afterWrite));
      if (readPercent > 0) {
         // The write phase left the position at the end of the file, where the first read would
         // meet the end at once.
         FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN);
         while (HostinfoSystemTimerUS() < end) {
            size_t got = 0;
            FileIOResult r = FileIO_Read(&fd, buf, SPEED_BLOCK, &got);
            // Added before the result is examined, so that a short last block returned together
            // with the end-of-file code still counts.
            readBytes += got;
            // Reading everything back before the time is up is a normal end. The rate uses the
            // time really elapsed, not durationMs.
            if (r == FILEIO_READ_ERROR_EOF) {
               break;
            }
            if (r != FILEIO_SUCCESS) {
               Log("Speed test: read failed with code %d\n", (int)r);
               outcome = TEST_FAILED;
               break;
            }
         }
         if (outcome == TEST_OK) {
            VmTimeType t = HostinfoSystemTimerUS();
            Log("Speed test: %d bytes read in %d msec\n", (int)readBytes,
                (int)ElapsedMs(afterWrite, t));
            Log("Speed test: %d bytes read+written in %d msec\n", (int)(written + readBytes),
                (int)ElapsedMs(start, t));
         }
      }
   }
   if (outcome == TEST_OK) {
      /* 64-bit arithmetic: whole KB times 1000 passes 32 bits after about 4 GB moved,
       * which a page-cache-backed directory reaches within the test. A test that ends
       * before one whole millisecond counts as one. */
      int64 ms = ElapsedMs(start, HostinfoSystemTimerUS());
      if (ms < 1) {
         ms = 1;
      }
      // Example: 160 blocks are 10485760 bytes or 10240 KB; moved in 500 ms they give 10240 * 1000
      // / 500 = 20480 KBps.
      uint64 rate = (written + readBytes) / 1024 * 1000 / (uint64)ms;
      *kbps = rate > 0x7FFFFFFF ? 0x7FFFFFFF : (int32)rate;
      Log("Speed test: %d KBps\n", *kbps);
   }
   // Every outcome after a successful create passes here, so failed runs and runs to be repeated
   // leave no open descriptor and get their file unlinked too.
   FileIO_Close(&fd);
   File_Unlink(path.c_str());
   return outcome;
}

} // namespace

// Measures the directory that holds path, not the file itself. It returns FALSE for bad arguments
// or a failed test, and in both cases leaves *kbPerSecond untouched, so callers should initialize
// it.
Bool RoamingVMSpeedTest(const char *path, int32 durationMs, int32 readPercent,
                        int32 *kbPerSecond)
{
   if (path == NULL || kbPerSecond == NULL || readPercent < 0 || readPercent > 100 ||
       durationMs < 0) {
      return FALSE;
   }
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   // An empty directory part stands for the current directory.
   std::string d = dir != NULL && *dir != '\0' ? dir : ".";
   free(dir);
   Log("Speed test: Beginning test (%d ms) for %s\n", durationMs, d.c_str());
   void *buf = NULL;
   // Unbuffered I/O commonly requires a buffer aligned to the block or page size, which plain
   // malloc does not promise.
   if (posix_memalign(&buf, 4096, SPEED_BLOCK) != 0) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }
   memset(buf, 1, SPEED_BLOCK);
   bool unbuffered = true;
   int n = 7;
   TestOutcome o = TEST_RETRY_BUFFERED;
   // At most two runs: the second happens only after TEST_RETRY_BUFFERED, by which time unbuffered
   // is false and that outcome cannot occur again.
   for (int tries = 0; tries < 2 && o == TEST_RETRY_BUFFERED; tries++) {
      o = RunSpeedTest(d, durationMs, readPercent, unbuffered, n, buf, kbPerSecond);
   }
   free(buf);
   return o == TEST_OK;
}

// Runs up to three write-only tests and accepts the first one above 2500 KBps, so a single slow
// moment does not reject the storage. A test that fails outright ends the check with FALSE.
Bool Snapshot_IsFastEnoughForRoamingVM(const char *cfgPath, Bool checkRoaming)
{
   // The cache is set up just to learn whether there is one for this configuration and is freed at
   // once. Without one the speed does not matter and the answer is TRUE.
   if (checkRoaming) {
      RoamingVMCache *cache = NULL;
      SnapshotError e = Snapshot_InitRoamingVMCache(cfgPath, FALSE, &cache);
      if (!Snapshot_IsSuccess(e) || cache == NULL) {
         return TRUE;
      }
      Snapshot_FreeRoamingVMCache(cache);
   }
   static const int32 durations[] = {500, 1000, 1000};
   for (int32 ms : durations) {
      int32 kbps = 0;
      if (!RoamingVMSpeedTest(cfgPath, ms, 0, &kbps)) {
         return FALSE;
      }
      // Exactly 2500 is not enough. In 500 ms, 20 blocks (1280 KB) give 2560 KBps and pass, while
      // 19 blocks (1216 KB) give 2432 and lead to the next, longer test.
      if (kbps > 2500) {
         return TRUE;
      }
   }
   return FALSE;
}

/* ---------------------------------------------------------------------------------- */
/* Disk-space tracking */

namespace {

/* The free space of the file system that holds path; a cache directory that the first
 * session has not made yet is measured at its nearest existing ancestor. */
uint64 FreeOf(const char *path)
{
   std::string p = path != NULL ? path : "";
   for (int depth = 0; depth < 256 && !p.empty() && !File_Exists(p.c_str()); depth++) {
      size_t slash = p.find_last_of('/');
      // Cuts one component per round: if only /a exists, /a/b/c becomes /a/b and then /a. The root
      // is kept as "/", and a relative name without a slash becomes empty, which is measured as
      // ".".
      p = slash == std::string::npos ? "" : slash == 0 ? "/" : p.substr(0, slash);
   }
   return (uint64)File_GetFreeSpace(p.empty() ? "." : p.c_str());
}

// Wall-clock time can be set back while the VM runs, so users of these values compare two readings
// before they subtract and divide.
int64 NowSeconds()
{
   VmTimeType us = 0;
   Hostinfo_WallClockUS(&us);
   return (int64)(us / 1000000);
}

// Looks for a .vmss file beside the shadow configuration, under the same base name. Its presence
// is taken as the sign of a suspended session.
bool HasSuspendFile(const char *shadowConfig)
{
   char *vmss = File_ReplaceExtension(shadowConfig, ".vmss", 2, ".kyrn", ".cfg");
   bool r = vmss != NULL && File_Exists(vmss);
   free(vmss);
   return r;
}

// Being noreturn, it lets AskSafeLimit end its switch in the default case without returning a
// value.
[[noreturn]] void NotReached(int line)
{
   Panic("NOT_REACHED %s:%d\n", __FILE__, line);
}

} // namespace

// The record owns its three strings, so they go before the record. Clearing the global makes a
// repeated call harmless.
void DiskSpaceTrackingFree(void)
{
   DiskSpaceTrackingData *t = gDiskSpaceTrackingData;
   if (t == NULL) {
      return;
   }
   free(t->masterConfig);
   free(t->shadowConfig);
   free(t->cacheDir);
   free(t);
   gDiskSpaceTrackingData = NULL;
}

// Limits the value to 0 to 100 because Snapshot_InitDiskSpaceTracking brackets the commit with the
// values -1 and 101, which a progress report must not imitate.
Bool RoamingVMCommitProgress(void *, int percent)
{
   if (percent < 0) {
      percent = 0;
   } else if (percent > 100) {
      percent = 100;
   }
   Msg_Progress(percent, FALSE,
                MSGID(snapshot.roamingVM.diskSpace.commitProgress) "Synchronizing virtual machine");
   return TRUE;
}

static void StartTracking(RoamingVMCache *cache, uint32 policy, uint64 freeSpace,
                          uint64 avgStart, uint64 avgRuntime, uint64 avgEnd)
{
   /* A second set-up replaces the record: the one it replaces is freed. */
   DiskSpaceTrackingFree();
   DiskSpaceTrackingData *t = static_cast<DiskSpaceTrackingData *>(calloc(1, sizeof *t));
   VERIFY(t != NULL);
   // DiskSpaceTrackingFree releases these three, so the record must hold strings of its own and
   // not those of the cache.
   t->masterConfig = Dup(cache->masterConfig);
   t->shadowConfig = Dup(cache->shadowConfig);
   t->cacheDir = Dup(cache->cacheDir);
   t->policy = policy;
   // All readings begin equal. Snapshot_ResetDiskSpaceTracking later moves all but freeAtInit, and
   // the gap between the two is what starting the VM consumed. The times stay zero from calloc
   // until that call.
   t->freeAtInit = t->freeAtStart = t->freePrev = t->freeNow = freeSpace;
   t->avgStart = avgStart;
   t->avgRuntime = avgRuntime;
   t->avgEnd = avgEnd;
   t->margin = TRACKING_MARGIN;
   gDiskSpaceTrackingData = t;
}

// Estimates the space a session needs from the recorded ones and starts tracking if the disk has
// it. The expected order is this call, Snapshot_ResetDiskSpaceTracking once the VM has started,
// Snapshot_CheckDiskSpace repeatedly, then Snapshot_RecordDiskStats. A VM that is not roaming
// returns success without a new record.
SnapshotError Snapshot_InitDiskSpaceTracking(RoamingVMCache *cache, uint32 policy)
{
   if (cache == NULL || !Snapshot_IsRoamingVM(cache->masterConfig)) {
      return Ok();
   }
   Dictionary *master = RoamingVMLoad(cache->masterConfig);
   if (master == NULL) {
      return Err(SNAPSHOT_ERROR_MASTERCORRUPT);
   }
   // The shadow configuration is where Snapshot_RecordDiskStats writes, so it is preferred when it
   // exists; the master's values serve otherwise.
   Dictionary *stats = master;
   Dictionary *shadow = NULL;
   if (File_Exists(cache->shadowConfig)) {
      shadow = RoamingVMLoad(cache->shadowConfig);
      if (shadow == NULL) {
         Dictionary_Free(master);
         return Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
      }
      stats = shadow;
   }
   uint64 count = 0;
   int64 sumStart = 0, sumRuntime = 0, sumPowerOff = 0, sumSuspend = 0;
   for (int i = 0; i < NUM_DISK_STATS; i++) {
      static const char *const fields[] = {"start", "runtime", "powerOff", "suspend"};
      int64 *sums[] = {&sumStart, &sumRuntime, &sumPowerOff, &sumSuspend};
      bool any = false;
      for (int f = 0; f < 4; f++) {
         char key[64];
         Str_Snprintf(key, sizeof key, "roamingVM.diskStats%d.%s", i, fields[f]);
         if (Dictionary_IsDefined(stats, key)) {
            int32 v = Dict_GetLongPlain(stats, 0, "%s", key);
            *sums[f] += v;
            any = any || v != 0;
         }
      }
      // Slots that are absent or all zero do not count. Two used slots with start values 300 and
      // 100 average 200, not 80 as a division by five would give.
      if (any) {
         count++;
      }
   }
   // Avoids a division by zero when nothing has been recorded; all averages are then 0.
   uint64 n = count != 0 ? count : 1;
   uint64 avgStart = (uint64)sumStart / n, avgRuntime = (uint64)sumRuntime / n;
   uint64 avgPowerOff = (uint64)sumPowerOff / n, avgSuspend = (uint64)sumSuspend / n;
   // How the session will end is not known yet, so the costlier of power-off and suspend is
   // reserved.
   uint64 avgEnd = avgPowerOff > avgSuspend ? avgPowerOff : avgSuspend;
   // The session count is read from the master even when the statistics come from the shadow.
   int32 sessions = Dictionary_IsDefined(master, "roamingVM.session.count")
                       ? Dict_GetLongPlain(master, 0, "roamingVM.session.count")
                       : 0;
   if (shadow != NULL) {
      Dictionary_Free(shadow);
   }
   Dictionary_Free(master);

   /* The session fills the cache directory: that is the space that must suffice. */
   uint64 freeSpace = FreeOf(cache->cacheDir);
   // Start cost, margin, one minute of running and the end must all fit. With averages of 200 MiB,
   // 1 MiB per second and 300 MiB that is 200 + 50 + 60 + 300 = 610 MiB; without statistics it is
   // the 50 MiB margin alone.
   if (freeSpace >= avgStart + TRACKING_MARGIN + 60 * avgRuntime + avgEnd) {
      StartTracking(cache, policy, freeSpace, avgStart, avgRuntime, avgEnd);
      return Ok();
   }
   // With no session counted there is nothing to synchronize or discard that could free space, so
   // the user is just told.
   if (sessions == 0) {
      Msg_PostFormat(MSG_ERROR,
                     MSGID(snapshot.roamingVM.diskSpace.noSession)
                     "The computer does not have enough available space on the disk for this "
                     "virtual machine to run. Remove old and unnecessary files on the computer "
                     "before starting the virtual machine.");
      return Err(SNAPSHOT_ERROR_MEM);
   }
   // A suspended session is let through despite the shortage, and tracked so that the checks
   // during the run still apply.
   if (HasSuspendFile(cache->shadowConfig)) {
      StartTracking(cache, policy, freeSpace, avgStart, avgRuntime, avgEnd);
      return Ok();
   }
   switch (policy) {
   case ROAMINGVM_POLICY_COMMIT:
   case ROAMINGVM_POLICY_COMMIT_ALT:
      if (Msg_Question(Msg_YesNoButtons, 0,
                       MSGID(snapshot.roamingVM.diskSpace.sessionWithSuspendCommit)
                       "The computer does not have enough available space on the disk for "
                       "this virtual machine to run. Do you want to synchronize to the device "
                       "now?") == 0) {
         Msg_Progress(-1, FALSE,
                      MSGID(snapshot.roamingVM.diskSpace.commitProgress)
                      "Synchronizing virtual machine");
         RoamingVMCommitAndEndSession(cache, RoamingVMCommitProgress, NULL);
         Msg_Progress(101, FALSE,
                      MSGID(snapshot.roamingVM.diskSpace.commitProgress)
                      "Synchronizing virtual machine");
      }
      break;
   case ROAMINGVM_POLICY_DISCARD:
      if (Msg_Question(Msg_YesNoButtons, 0,
                       MSGID(snapshot.roamingVM.diskSpace.sessionWithSuspendDiscard)
                       "The computer does not have enough available space on the disk for "
                       "this virtual machine to run. Remove old and unnecessary files on the "
                       "computer before starting the virtual machine.") == 0) {
         RoamingVMDiscardSession(cache);
      }
      break;
   case ROAMINGVM_POLICY_KEEP:
      Msg_PostFormat(MSG_ERROR,
                     MSGID(snapshot.roamingVM.diskSpace.sessionWithSuspendKeep)
                     "The computer does not have enough available space on the disk for this "
                     "virtual machine to run. Free");
      break;
   default:
      NotReached(__LINE__);
   }
   // Even after a commit or discard the start is refused. A later call measures the free space
   // again.
   return Err(SNAPSHOT_ERROR_MEM);
}

// Sets the baseline for the running phase. freeAtInit is left alone on purpose, because
// Snapshot_RecordDiskStats needs it for the start cost.
void Snapshot_ResetDiskSpaceTracking(void)
{
   DiskSpaceTrackingData *t = gDiskSpaceTrackingData;
   if (t == NULL) {
      return;
   }
   t->freeAtStart = t->freePrev = t->freeNow = FreeOf(t->cacheDir);
   t->timeAtStart = t->timePrev = t->timeNow = NowSeconds();
}

// Returns the index of the chosen button. Snapshot_CheckDiskSpace relies on the order: 0 is
// Shutdown or Suspend, 1 is Continue, in each of the lists.
static int AskSafeLimit(uint32 policy)
{
   switch (policy) {
   case ROAMINGVM_POLICY_COMMIT:
   case ROAMINGVM_POLICY_COMMIT_ALT: {
      static const char *const buttons[] = {
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitCommitShutdown)Shutdown",
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitCommitContinue)Continue",
         NULL};
      return Msg_Question(buttons, 0,
                          MSGID(snapshot.roamingVM.diskSpace.safeLimitCommit)
                          "This virtual machine can no longer run and has been stopped because "
                          "this computer does not have enough available space on the disk. "
                          "Shutdown to synchronize the virtual machine to the device to free up "
                          "space or remove old and unnecessary files on the computer before "
                          "trying to continue. What do you want to do?");
   }
   case ROAMINGVM_POLICY_DISCARD: {
      static const char *const buttons[] = {
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitDiscardShutdown)Shutdown",
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitDiscardContinue)Continue",
         NULL};
      return Msg_Question(buttons, 0,
                          MSGID(snapshot.roamingVM.diskSpace.safeLimitDiscard)
                          "This virtual machine can no longer run and has been stopped because "
                          "this computer does not have enough available space on the disk. "
                          "Shutdown to discard changes to the virtual machine to free up space "
                          "or remove old and unnecessary files on the computer before trying to "
                          "continue. What do you want to do?");
   }
   case ROAMINGVM_POLICY_KEEP: {
      static const char *const buttons[] = {
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitKeepSuspend)Suspend",
         MSG_MAGIC "(button.snapshot.roamingVM.diskSpace.safeLimitKeepContinue)Continue",
         NULL};
      return Msg_Question(buttons, 0,
                          MSGID(snapshot.roamingVM.diskSpace.safeLimitKeep)
                          "This virtual machine can no longer run and has been stopped because "
                          "this computer does not have enough available space on the disk. "
                          "Suspend the virtual machine or remove old and unnecessary files on "
                          "the computer before trying to continue. What do you want to do?");
   }
   default:
      NotReached(__LINE__);
   }
}

// Uses the same policy cases as AskSafeLimit but asks nothing. No state records that it was
// posted, so each check that finds space in the warning band posts again.
static void PostWarningLimit(uint32 policy)
{
   switch (policy) {
   case ROAMINGVM_POLICY_COMMIT:
   case ROAMINGVM_POLICY_COMMIT_ALT:
      Msg_PostFormat(MSG_ERROR,
                     MSGID(snapshot.roamingVM.diskSpace.warningLimitCommit)
                     "The computer is running out of available space on the disk for this "
                     "virtual machine to run. Remove old and unnecessary files on the computer "
                     "or shutdown to synchronize the virtual machine to free up space. "
                     "Otherwise, this virtual machine may not be able to properly close.");
      break;
   case ROAMINGVM_POLICY_DISCARD:
      Msg_PostFormat(MSG_ERROR,
                     MSGID(snapshot.roamingVM.diskSpace.warningLimitDiscard)
                     "The computer is running out of available space on the disk for this "
                     "virtual machine to run. Remove old and unnecessary files on the computer "
                     "or shutdown to discard the changes to this virtual machine to free up "
                     "space. Otherwise, this virtual machine may not be able to properly "
                     "close.");
      break;
   case ROAMINGVM_POLICY_KEEP:
      Msg_PostFormat(MSG_ERROR,
                     MSGID(snapshot.roamingVM.diskSpace.warningLimitKeep)
                     "The computer is running out of available space on the disk for this "
                     "virtual machine to run. Remove old and unnecessary files on the computer "
                     "to free up space or suspend this virtual machine now. Otherwise, this "
                     "virtual machine may not be able to properly close.");
      break;
   default:
      NotReached(__LINE__);
   }
}

// Returns TRUE when the VM must stop, with *powerOff telling a shutdown from a suspend, which is
// what the KEEP policy offers. FALSE lets it run on. powerOff may be NULL.
Bool Snapshot_CheckDiskSpace(Bool *powerOff)
{
   Bool dummy;
   if (powerOff == NULL) {
      powerOff = &dummy;
   }
   *powerOff = FALSE;
   DiskSpaceTrackingData *t = gDiskSpaceTrackingData;
   if (t == NULL) {
      return FALSE;
   }
   // The last readings must be saved before new ones replace them, or the recent rate would be
   // computed over nothing.
   t->freePrev = t->freeNow;
   t->timePrev = t->timeNow;
   t->freeNow = FreeOf(t->cacheDir);
   t->timeNow = NowSeconds();
   // The comparisons keep the unsigned subtraction from wrapping and the divisor above zero. Space
   // that has grown counts as a rate of 0.
   uint64 rateStart = t->freeAtStart > t->freeNow && t->timeNow > t->timeAtStart
                         ? (t->freeAtStart - t->freeNow) / (uint64)(t->timeNow - t->timeAtStart)
                         : 0;
   uint64 rateRecent = t->freePrev > t->freeNow && t->timeNow > t->timePrev
                          ? (t->freePrev - t->freeNow) / (uint64)(t->timeNow - t->timePrev)
                          : 0;
   // Mean of three rates in bytes per second: since the start, since the last check and from past
   // sessions. This damps a short burst without ignoring it.
   uint64 rate = (rateStart + rateRecent + t->avgRuntime) / 3;
   // Enough for the end of the session plus one more minute at this rate. At 3 MiB per second with
   // avgEnd 300 MiB, the limit is 50 + 300 + 180 = 530 MiB.
   uint64 limit = t->margin + t->avgEnd + 60 * rate;
   if (t->freeNow < limit) {
      /* Each Continue is the user's answer after freeing space: the loop waits on the
       * user, not on time. */
      while (t->freeNow < limit) {
         int answer = AskSafeLimit(t->policy);
         if (answer == 1) {
            // Only the free space is read again; the limit stays as computed. Once enough is free
            // the loop ends and the VM continues without a warning.
            t->freeNow = FreeOf(t->cacheDir);
            continue;
         }
         if (answer == 0) {
            *powerOff = t->policy != ROAMINGVM_POLICY_KEEP;
            return TRUE;
         }
         return FALSE;
      }
      return FALSE;
   }
   // The same sum with ten minutes instead of one. In the example above the warning begins below
   // 50 + 300 + 1800 = 2150 MiB.
   if (t->freeNow < t->margin + t->avgEnd + 600 * rate) {
      PostWarningLimit(t->policy);
   }
   return FALSE;
}

// Splits the session's use into start, running and end, stores it in one slot of the shadow
// configuration and drops the record. Tracking ends on every path, even after an error, so a new
// session needs Snapshot_InitDiskSpaceTracking again.
SnapshotError Snapshot_RecordDiskStats(void)
{
   DiskSpaceTrackingData *t = gDiskSpaceTrackingData;
   SnapshotError e = Ok();
   if (t != NULL && Snapshot_IsRoamingVM(t->masterConfig)) {
      // freePrev is not advanced here: use up to that reading counts as running, use after it as
      // the end. With readings of 10000, 9800, 9200 (600 seconds later) and 8900 MiB, the start
      // took 200, running 1 per second and the end 300.
      t->freeNow = FreeOf(t->cacheDir);
      uint64 startUse = t->freeAtInit > t->freeAtStart ? t->freeAtInit - t->freeAtStart : 0;
      uint64 runtime = t->freeAtStart > t->freePrev && t->timePrev > t->timeAtStart
                          ? (t->freeAtStart - t->freePrev) / (uint64)(t->timePrev - t->timeAtStart)
                          : 0;
      uint64 endUse = t->freePrev > t->freeNow ? t->freePrev - t->freeNow : 0;
      Dictionary *d = RoamingVMLoad(t->shadowConfig);
      if (d == NULL) {
         e = Err(SNAPSHOT_ERROR_SHADOWCORRUPT);
      } else {
         int32 i = Dictionary_IsDefined(d, "roamingVM.diskStats.oldestDiskStats")
                      ? Dict_GetLongPlain(d, 0, "roamingVM.diskStats.oldestDiskStats")
                      : 0;
         // An index outside the ring would create keys that Snapshot_InitDiskSpaceTracking does
         // not read.
         if (i < 0 || i >= NUM_DISK_STATS) {
            i = 0;
         }
         Dict_SetLongPlain(d, (int32)startUse, "roamingVM.diskStats%d.start", i);
         Dict_SetLongPlain(d, (int32)runtime, "roamingVM.diskStats%d.runtime", i);
         // The suspend file tells how the session ended and so which of the two end values is
         // written.
         if (HasSuspendFile(t->shadowConfig)) {
            Dict_SetLongPlain(d, (int32)endUse, "roamingVM.diskStats%d.suspend", i);
         } else {
            Dict_SetLongPlain(d, (int32)endUse, "roamingVM.diskStats%d.powerOff", i);
         }
         // Moves on to the slot to overwrite next: after 4 comes 0, so the oldest session is
         // replaced first.
         Dict_SetLongPlain(d, (i + 1) % NUM_DISK_STATS, "roamingVM.diskStats.oldestDiskStats");
         if (!Dictionary_WriteFileIO(d, t->shadowConfig)) {
            Log("RoamingVM: Unable to update shadow config file\n");
            e = Err(SNAPSHOT_ERROR_SHADOWWRITE);
         }
         Dictionary_Free(d);
      }
   }
   DiskSpaceTrackingFree();
   return e;
}
