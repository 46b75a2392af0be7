/*
 * The default poll loop over poll(2).
 *
 * Every registration is one PollEntry in the list of its type. An entry counts one
 * reference while registered and one more for every pass that holds it in a collected
 * batch, so a callback may remove an entry that a later call of the same pass would
 * fire: the on-queue flag tells the pass to skip it, and the entry only goes to the free
 * list once the pass lets go.
 *
 * Descriptors are kept per class in pollfd order, so building the poll(2) array is a
 * copy; removing a slot moves the table's last slot into the hole.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hostinfo.h"
#include "log.h"
#include "pollDefault.h"
#include "pollDefaultInt.h"
#include "vm_assert.h"

namespace {

struct PollEntry {
   PollEntry *next;
   int32 refCount;
   uint32 classSet;
   uint32 flags;
   uint8 onQueue;
   PollerFunction f;
   void *clientData;
   int64 expiry;
   intptr_t info;
   int type;
   uint64 firedStep;   // the timer step that last ran it
};

struct PollFdSlot {
   PollEntry *read;
   PollEntry *write;
   int fd;
   short events;
};

struct PollClassTable {
   int count;
   PollFdSlot slots[POLL_DEFAULT_MAX_FDS];
};

enum { LIST_TIMER = 1, LIST_DEVICE = 2, LIST_MAIN_LOOP = 3, LIST_FREE = 4, LIST_COUNT = 5 };

struct PollDefaultState {
   PollEntry *heads[LIST_COUNT];
   PollClassTable tables[POLL_CLASS_COUNT];
   uint64 timerStep;
};

PollDefaultState *gState;
int64 (*gClock)(void);

/* A pass collects at most one read and one write entry per slot. */
constexpr int kMaxCollected = 2 * POLL_DEFAULT_MAX_FDS;

int64
Now()
{
   return gClock != nullptr ? gClock() : Hostinfo_SystemTimerUS();
}

bool
InClass(const PollEntry *e, int classNum)
{
   return (e->classSet & (1u << classNum)) != 0;
}

void
Release(PollEntry *e)
{
   if (--e->refCount <= 0) {
      e->onQueue = 0;
      e->next = gState->heads[LIST_FREE];
      gState->heads[LIST_FREE] = e;
   }
}

/* Takes the entry out of its list without touching references. */
void
ListRemove(PollEntry *e)
{
   PollEntry **pp = &gState->heads[e->type];
   while (*pp != nullptr && *pp != e) {
      pp = &(*pp)->next;
   }
   if (*pp == e) {
      *pp = e->next;
   }
   e->next = nullptr;
   e->onQueue = 0;
}

/* Later registrations with the same expiry go first. */
void
TimerInsert(PollEntry *e)
{
   PollEntry **pp = &gState->heads[LIST_TIMER];
   while (*pp != nullptr && (*pp)->expiry < e->expiry) {
      pp = &(*pp)->next;
   }
   e->next = *pp;
   *pp = e;
   e->onQueue = 1;
}

PollFdSlot *
FindSlot(PollClassTable *t, int fd)
{
   for (int i = 0; i < t->count; i++) {
      if (t->slots[i].fd == fd) {
         return &t->slots[i];
      }
   }
   return nullptr;
}

void
DropFromTables(PollEntry *e)
{
   for (int c = 0; c < POLL_CLASS_COUNT; c++) {
      if ((e->classSet & (1u << c)) == 0) {
         continue;
      }
      PollClassTable *t = &gState->tables[c];
      PollFdSlot *s = FindSlot(t, (int)e->info);
      if (s == nullptr) {
         continue;
      }
      if (s->read == e) {
         s->read = nullptr;
         s->events &= ~POLLIN;
      }
      if (s->write == e) {
         s->write = nullptr;
         s->events &= ~POLLOUT;
      }
      if (s->events == 0) {
         *s = t->slots[t->count - 1];
         t->count--;
      }
   }
}

/* Unregisters: out of its list (and tables), minus the registration's reference. */
void
Unlink(PollEntry *e)
{
   ListRemove(e);
   if (e->type == POLL_DEVICE) {
      DropFromTables(e);
   }
   Release(e);
}

void
Fire(PollEntry *e)
{
   if (!e->onQueue) {
      return;   // removed by an earlier callback of this pass
   }
   e->refCount++;
   if ((e->flags & POLL_FLAG_PERIODIC) == 0) {
      Unlink(e);
   }
   e->f(e->clientData);
   Release(e);
}

PollEntry *
NewEntry()
{
   PollEntry *e = gState->heads[LIST_FREE];
   if (e != nullptr) {
      gState->heads[LIST_FREE] = e->next;
      memset(e, 0, sizeof *e);
   } else {
      e = static_cast<PollEntry *>(calloc(1, sizeof *e));
      if (e == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
      }
   }
   return e;
}

bool
Readable(short re)
{
   return (re & (POLLIN | POLLERR | POLLHUP)) != 0;
}

bool
Writable(short re)
{
   return (re & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void NORETURN
DumpBadDescriptors(const struct pollfd *fds, int nfds, int classNum)
{
   for (int i = 0; i < nfds; i++) {
      Log("POLL fds %d: %c%c\n", fds[i].fd, Readable(fds[i].events) ? 'r' : '-',
          Writable(fds[i].events) ? 'w' : '-');
   }
   Log("POLL class %d cs %#x\n", classNum, 1u << classNum);
   for (PollEntry *e = gState->heads[LIST_DEVICE]; e != nullptr; e = e->next) {
      int fd = (int)e->info;
      Log("POLL func %p(%p) cs %#x flags %#x count %d onQueue %d handle %d %s\n",
          reinterpret_cast<void *>(e->f), e->clientData, e->classSet, e->flags,
          e->refCount, e->onQueue, fd, fcntl(fd, F_GETFD) != -1 ? "good" : "bad");
   }
   Panic("NOT_REACHED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 0);
}

void
RunMainLoopCallbacks(int classNum)
{
   PollEntry *head = gState->heads[LIST_MAIN_LOOP];
   if (head == nullptr) {
      return;
   }
   std::vector<PollEntry *> batch;
   for (PollEntry *e = head; e != nullptr; e = e->next) {
      if (InClass(e, classNum)) {
         e->refCount++;
         batch.push_back(e);
      }
   }
   for (PollEntry *e : batch) {
      Fire(e);
   }
   for (PollEntry *e : batch) {
      Release(e);
   }
}

void
RunTimers(int classNum)
{
   if (gState->heads[LIST_TIMER] == nullptr) {
      return;
   }
   int64 now = Now();
   int64 horizon = now + POLL_DEFAULT_EARLY_US;
   /*
    * An entry runs at most once per step: a periodic timer whose period is inside the
    * early window would otherwise be picked again and again and hold the step for ever.
    */
   uint64 step = ++gState->timerStep;
   for (;;) {
      PollEntry *pick = nullptr;
      for (PollEntry *e = gState->heads[LIST_TIMER]; e != nullptr && e->expiry <= horizon;
           e = e->next) {
         if (InClass(e, classNum) && e->firedStep != step &&
             (e->expiry <= now || (e->flags & POLL_FLAG_PERIODIC) != 0)) {
            pick = e;
            break;
         }
      }
      if (pick == nullptr) {
         return;
      }
      ListRemove(pick);
      pick->firedStep = step;
      if ((pick->flags & POLL_FLAG_PERIODIC) != 0) {
         pick->expiry = now + pick->info;
         TimerInsert(pick);
         pick->refCount++;
      }
      pick->f(pick->clientData);
      Release(pick);
   }
}

int64
WaitTime(int classNum, int timeoutUS)
{
   if (timeoutUS == 0) {
      return 0;
   }
   for (PollEntry *e = gState->heads[LIST_TIMER]; e != nullptr; e = e->next) {
      if (InClass(e, classNum)) {
         if (e->expiry == 0) {
            break;
         }
         int64 left = e->expiry - Now();
         if (left < 0) {
            left = 0;
         }
         return timeoutUS < 0 || left < timeoutUS ? left : timeoutUS;
      }
   }
   return timeoutUS;
}

void
RunDescriptors(int classNum, int64 wait)
{
   PollClassTable *t = &gState->tables[classNum];
   int nfds = t->count;
   if (nfds == 0 && wait == 0) {
      return;
   }
   struct pollfd fds[POLL_DEFAULT_MAX_FDS];
   for (int i = 0; i < nfds; i++) {
      fds[i].fd = t->slots[i].fd;
      fds[i].events = t->slots[i].events;
      fds[i].revents = 0;
   }
   int ms = wait < 0 ? -1 : (int)((wait + 999) / 1000);
   int n = poll(fds, nfds, ms);
   if (n < 0) {
      if (errno == EBADF) {
         DumpBadDescriptors(fds, nfds, classNum);
      }
      return;
   }
   if (n == 0) {
      return;
   }
   /*
    * Linux's poll(2) does not fail with EBADF for a closed descriptor in the array: it
    * marks that entry POLLNVAL. That is the same fault (a descriptor closed without
    * removing its callback), and left alone it would make every pass return at once.
    */
   for (int i = 0; i < nfds; i++) {
      if ((fds[i].revents & POLLNVAL) != 0) {
         DumpBadDescriptors(fds, nfds, classNum);
      }
   }
   /*
    * The slots may have changed order only through callbacks, and none ran yet: slot i
    * still belongs to fds[i].
    */
   if (n == 1) {
      for (int i = 0; i < nfds; i++) {
         PollFdSlot *s = &t->slots[i];
         short re = fds[i].revents;
         bool r = Readable(re) && s->read != nullptr;
         bool w = Writable(re) && s->write != nullptr;
         if (!r && !w) {
            continue;
         }
         if (r) {
            PollEntry *rd = s->read;
            PollEntry *wr = w && s->write != rd ? s->write : nullptr;
            if (wr != nullptr) {
               rd->refCount++;
               wr->refCount++;
               Fire(rd);
               Fire(wr);
               Release(rd);
               Release(wr);
            } else {
               Fire(rd);
            }
         } else {
            Fire(s->write);
         }
         return;
      }
      return;
   }
   PollEntry *batch[kMaxCollected];
   int count = 0;
   int contributed = 0;
   for (int i = 0; i < nfds && contributed < n; i++) {
      PollFdSlot *s = &t->slots[i];
      short re = fds[i].revents;
      bool r = Readable(re) && s->read != nullptr;
      bool w = Writable(re) && s->write != nullptr;
      if (r) {
         batch[count++] = s->read;
         if (w && s->write != s->read) {
            batch[count++] = s->write;
         }
         contributed++;
      } else if (w) {
         batch[count++] = s->write;
         contributed++;
      }
   }
   ASSERT(count <= kMaxCollected);
   for (int i = 0; i < count; i++) {
      batch[i]->refCount++;
   }
   for (int i = 0; i < count; i++) {
      Fire(batch[i]);
   }
   for (int i = 0; i < count; i++) {
      Release(batch[i]);
   }
}

void
FreeList(PollEntry *e)
{
   while (e != nullptr) {
      PollEntry *next = e->next;
      free(e);
      e = next;
   }
}

void
ImplInit()
{
   PollDefault_Init();
}

void
ImplExit()
{
   PollDefault_Exit();
}

const PollImpl kPollDefaultImpl = {
   ImplInit,
   ImplExit,
   PollDefault_Loop,
   PollDefault_Callback,
   PollDefault_CallbackRemove,
   "default",
};

} // namespace

extern "C" int
PollDefault_Init(void)
{
   if (gState == nullptr) {
      gState = static_cast<PollDefaultState *>(calloc(1, sizeof *gState));
      ASSERT_MEM_ALLOC(gState);
   }
   memset(gState, 0, sizeof *gState);
   return 0;
}

extern "C" int
PollDefault_Exit(void)
{
   if (gState == nullptr) {
      return 0;
   }
   for (int i = 0; i < LIST_COUNT; i++) {
      FreeList(gState->heads[i]);
   }
   free(gState);
   gState = nullptr;
   return 0;
}

extern "C" int
PollDefault_Callback(uint32 classSet, int flags, PollerFunction f, void *clientData, int type,
                     intptr_t info, void *lock)
{
   ASSERT(gState != nullptr);
   if (type == -1 || type == 0) {
      NOT_IMPLEMENTED();
   }
   if (type == POLL_REALTIME && classSet != POLL_CS_MAIN) {
      NOT_IMPLEMENTED();
   }
   if (type != POLL_REALTIME && type != POLL_DEVICE && type != POLL_MAIN_LOOP) {
      NOT_REACHED();
   }

   uint32 uflags = (uint32)flags;
   if (type == POLL_DEVICE) {
      if ((uflags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
         uflags |= POLL_FLAG_READ;
      }
      int fd = (int)info;
      // Refuse before touching any table, so a refusal leaves no half registration.
      for (int c = 0; c < POLL_CLASS_COUNT; c++) {
         PollClassTable *t = &gState->tables[c];
         if ((classSet & (1u << c)) != 0 && FindSlot(t, fd) == nullptr &&
             t->count >= POLL_DEFAULT_MAX_FDS) {
            Warning("POLL: reached limit of %d events in class %d\n", t->count, c);
            return POLL_DEFAULT_FULL;
         }
      }
   }

   PollEntry *e = NewEntry();
   e->refCount = 1;
   e->f = f;
   e->clientData = clientData;
   e->flags = uflags;
   e->classSet = classSet;
   e->type = type;

   switch (type) {
   case POLL_DEVICE: {
      int fd = (int)info;
      e->info = fd;
      for (int c = 0; c < POLL_CLASS_COUNT; c++) {
         if ((classSet & (1u << c)) == 0) {
            continue;
         }
         PollClassTable *t = &gState->tables[c];
         PollFdSlot *s = FindSlot(t, fd);
         if (s == nullptr) {
            s = &t->slots[t->count++];
            *s = PollFdSlot{ nullptr, nullptr, fd, 0 };
         }
         if ((uflags & POLL_FLAG_WRITE) != 0) {
            s->events |= POLLOUT;
            s->write = e;
         }
         if ((uflags & POLL_FLAG_READ) != 0) {
            s->events |= POLLIN;
            s->read = e;
         }
      }
      e->next = gState->heads[LIST_DEVICE];
      gState->heads[LIST_DEVICE] = e;
      e->onQueue = 1;
      break;
   }
   case POLL_REALTIME: {
      int64 delay = (int64)info;
      ASSERT(delay >= 0);
      e->info = (uflags & POLL_FLAG_PERIODIC) != 0 ? info : 0;
      e->expiry = Now() + delay;
      ASSERT(e->expiry > 0);
      TimerInsert(e);
      break;
   }
   default:
      e->info = -1;
      e->next = gState->heads[LIST_MAIN_LOOP];
      gState->heads[LIST_MAIN_LOOP] = e;
      e->onQueue = 1;
      break;
   }
   return 0;
}

extern "C" Bool
PollDefault_CallbackRemove(uint32 classSet, int flags, PollerFunction f, void *clientData,
                           int type)
{
   ASSERT(gState != nullptr);
   if (type < LIST_TIMER || type > LIST_MAIN_LOOP) {
      return FALSE;
   }
   uint32 uflags = (uint32)flags;
   if (type == POLL_DEVICE && (uflags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) == 0) {
      uflags |= POLL_FLAG_READ;
   }
   for (PollEntry *e = gState->heads[type]; e != nullptr; e = e->next) {
      if (e->f == f && e->clientData == clientData && e->classSet == classSet &&
          e->flags == uflags) {
         Unlink(e);
         return TRUE;
      }
   }
   return FALSE;
}

extern "C" void
PollDefault_Loop(Bool loop, Bool *exitFlag, int classNum, int timeoutUS)
{
   ASSERT(gState != nullptr);
   ASSERT(classNum >= 0 && classNum < POLL_CLASS_COUNT);
   if (exitFlag != nullptr && *exitFlag) {
      Warning("Poll: Asked to return before even starting!\n");
      return;
   }
   do {
      RunMainLoopCallbacks(classNum);
      if (exitFlag != nullptr && *exitFlag) {
         return;
      }
      RunTimers(classNum);
      if (exitFlag != nullptr && *exitFlag) {
         return;
      }
      RunDescriptors(classNum, WaitTime(classNum, timeoutUS));
   } while (loop && !(exitFlag != nullptr && *exitFlag));
}

extern "C" void
PollDefaultSetClock(int64 (*clock)(void))
{
   gClock = clock;
}

extern "C" int
PollDefaultFreeCount(void)
{
   int n = 0;
   for (PollEntry *e = gState != nullptr ? gState->heads[LIST_FREE] : nullptr; e != nullptr;
        e = e->next) {
      n++;
   }
   return n;
}

extern "C" void
PollDefault_Install(void)
{
   Poll_InstallImpl(&kPollDefaultImpl);
}

extern "C" void
Poll_InitDefault(void)
{
   PollDefault_Install();
}
