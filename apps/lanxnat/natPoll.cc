/*
 * The daemon's poll table (deferred destruction, pending events), its timer list and
 * clock, and one pass of the main loop.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "natd.h"

struct timeval natNow;

namespace {

struct EntryList {
   NatPollEntry head;
   EntryList() { head.next = head.prev = &head; }
};

EntryList registered, deletedList;
struct pollfd *pfds;
NatPollEntry **entries;
int slots, used, readyCount;
/* Records [0, active) request events, the rest none. Entries whose events went to or from
 * none since the last compaction are listed in changed, so that compaction moves only
 * them: thousands of idle connections (TIME-WAIT) cost nothing a pass. */
int active;
NatPollEntry **changed;
int changedLen, changedCap;

void
Unlink(NatPollEntry *e)
{
   e->prev->next = e->next;
   e->next->prev = e->prev;
   e->next = e->prev = e;
}

void
LinkTail(EntryList *l, NatPollEntry *e)
{
   e->prev = l->head.prev;
   e->next = &l->head;
   l->head.prev->next = e;
   l->head.prev = e;
}

bool
Later(const struct timeval &a, const struct timeval &b)
{
   return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

void
MoveRecord(int from, int to)
{
   pfds[to] = pfds[from];
   entries[to] = entries[from];
   entries[to]->index = to;
}

void
SwapRecords(int a, int b)
{
   struct pollfd p = pfds[a];
   NatPollEntry *e = entries[a];
   pfds[a] = pfds[b];
   entries[a] = entries[b];
   pfds[b] = p;
   entries[b] = e;
   entries[a]->index = a;
   entries[b]->index = b;
}

void
NoteChanged(NatPollEntry *e)
{
   if (e->changed) {
      return;
   }
   if (changedLen == changedCap) {
      int n = changedCap == 0 ? 64 : changedCap * 2;
      NatPollEntry **nc = static_cast<NatPollEntry **>(realloc(changed, n * sizeof *nc));
      if (nc == nullptr) {
         /* Compacting now keeps the array right without the list. */
         return;
      }
      changed = nc;
      changedCap = n;
   }
   e->changed = 1;
   changed[changedLen++] = e;
}

/* Records without requested events go behind the active ones. */
void
Compact(void)
{
   for (int k = 0; k < changedLen; k++) {
      NatPollEntry *e = changed[k];
      e->changed = 0;
      int i = e->index;
      if (i < 0) {
         continue;
      }
      if (pfds[i].events == 0 && i < active) {
         SwapRecords(i, --active);
      } else if (pfds[i].events != 0 && i >= active) {
         SwapRecords(i, active++);
      }
   }
   changedLen = 0;
}

} // namespace

void
NatPoll_InitEntry(NatPollEntry *e, NatPollHandler h, NatPollDestructor d)
{
   memset(e, 0, sizeof *e);
   e->next = e->prev = e;
   e->owner = e;
   e->index = -1;
   e->fd = -1;
   e->handler = h;
   e->destructor = d;
}

int
NatPoll_Add(NatPollEntry *e)
{
   if (used == slots) {
      int n = slots == 0 ? 16 : slots * 2;
      struct pollfd *np = static_cast<struct pollfd *>(realloc(pfds, n * sizeof *np));
      if (np == nullptr) {
         return -1;
      }
      pfds = np;
      NatPollEntry **ne = static_cast<NatPollEntry **>(realloc(entries, n * sizeof *ne));
      if (ne == nullptr) {
         return -1;
      }
      entries = ne;
      slots = n;
   }
   pfds[used].fd = e->fd;
   pfds[used].events = 0;
   pfds[used].revents = 0;
   entries[used] = e;
   e->index = used++;
   LinkTail(&registered, e);
   return 0;
}

void
NatPoll_SetEvents(NatPollEntry *e, short events)
{
   if (e->index >= 0) {
      struct pollfd *p = &pfds[e->index];
      if ((p->events == 0) != (events == 0)) {
         p->events = events;
         NoteChanged(e);
         if (!e->changed) {
            /* No memory to list it: put it in its place at once. Within a dispatch pass
             * a record moved past the pass waits for the next one (poll reports it
             * again); only memory shortage takes this way. */
            int i = e->index;
            if (events == 0 && i < active) {
               SwapRecords(i, --active);
            } else if (events != 0 && i >= active) {
               SwapRecords(i, active++);
            }
         }
      } else {
         p->events = events;
      }
   }
   if (events & e->pending) {
      if (!e->ready) {
         e->ready = 1;
         readyCount++;
      }
   } else if (e->ready) {
      e->ready = 0;
      readyCount--;
   }
}

void
NatPoll_SetPending(NatPollEntry *e, short pending)
{
   e->pending = pending;
   NatPoll_SetEvents(e, e->index >= 0 ? pfds[e->index].events : 0);
}

void
NatPoll_Delete(NatPollEntry *e)
{
   if (e->deleted) {
      return;
   }
   e->deleted = 1;
   Unlink(e);
   LinkTail(&deletedList, e);
}

void
NatPoll_ReapDeleted(void)
{
   if (deletedList.head.next != &deletedList.head) {
      Compact();
   }
   while (deletedList.head.next != &deletedList.head) {
      NatPollEntry *e = deletedList.head.next;
      Unlink(e);
      if (e->changed) {
         /* Listed again by an earlier destructor: it must not outlive its memory there. */
         for (int k = 0; k < changedLen; k++) {
            if (changed[k] == e) {
               changed[k] = changed[--changedLen];
               break;
            }
         }
         e->changed = 0;
      }
      if (e->index >= 0) {
         int i = e->index;
         if (i < active) {
            /* The last active record fills the hole; the hole moves to its place. */
            if (i != active - 1) {
               MoveRecord(active - 1, i);
            }
            i = --active;
         }
         int last = --used;
         if (i != last) {
            MoveRecord(last, i);
         }
         e->index = -1;
      }
      if (e->pending != 0) {
         e->pending = 0;
         if (e->ready) {
            e->ready = 0;
            readyCount--;
         }
      }
      e->destructor(e);
   }
}

void
NatPoll_DeleteAll(void)
{
   while (registered.head.next != &registered.head) {
      NatPoll_Delete(registered.head.next);
   }
   NatPoll_ReapDeleted();
}

bool
NatPoll_BackOffListener(NatPollEntry *e, NatTimer *retry, int err)
{
   if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
      return false;
   }
   /* Until a descriptor frees the pending connection keeps the listener readable: poll
    * would report it at once, for ever. */
   NatPoll_SetEvents(e, 0);
   NatTimer_AddIn(retry, 250);
   return true;
}

void
NatPoll_ListenAgain(NatPollEntry *e)
{
   if (!e->deleted) {
      NatPoll_SetEvents(e, POLLIN);
   }
}

size_t
NatPoll_Count(void)
{
   return (size_t)used;
}

void
NatPoll_RunOnce(void)
{
   Compact();
   int timeout = readyCount > 0 ? 0 : NatTimer_NextTimeout();
   for (int i = 0; i < active; i++) {
      pfds[i].revents = 0;
   }
   int rc = poll(pfds, (nfds_t)active, timeout);
   int err = errno;
   NatClock_Update();
   if (rc < 0) {
      if (err != EINTR) {
         fprintf(stderr, "Poll returned error %s, should not happen, poll: %d\n",
                 strerror(err), rc);
      }
   } else {
      long n = rc + readyCount;
      bool anyReady = readyCount > 0;
      for (int i = 0; i < active && n > 0; i++) {
         NatPollEntry *e = entries[i];
         if (anyReady && e->ready) {
            pfds[i].revents |= e->pending;
            n--;
         }
         if (pfds[i].revents != 0 && !e->deleted) {
            struct pollfd rec = pfds[i];
            e->handler(e, &rec);
            n--;
         } else if (pfds[i].revents != 0) {
            n--;
         }
      }
      if (n > 0 && rc > 0) {
         fprintf(stderr, "Poll error, %zu active fds were not found in array\n", (size_t)n);
      }
   }
   NatTimer_RunExpired();
   NatPoll_ReapDeleted();
}

/* ---- timers ---------------------------------------------------------------------- */

/*
 * Timers are kept in one list per duration (deadline minus the time of arming). The clock
 * only moves forward between armings (a step back shifts every deadline with it), so a
 * timer armed later for the same duration is never due earlier: each list stays sorted by
 * appending. A small heap orders the lists by their first timer. Arming, cancelling and
 * firing thus cost the same with ten thousand connections in TIME-WAIT as with none;
 * equal deadlines fire in arming order across lists through the arming sequence number.
 */
struct NatTimerBucket {
   NatTimer head;       /* list links only */
   long long duration;  /* microseconds */
   int heapIndex;       /* -1 while empty */
};

namespace {

/* Lists kept while empty, so that a connection's resend or ACK timer does not allocate
 * each time it is armed; beyond this many, empty lists of rare durations are freed. */
const size_t kKeptBuckets = 64;

/* Node-based: a list keeps its place while others come and go. */
std::unordered_map<long long, NatTimerBucket> buckets;
NatTimerBucket *heapInline[16];
NatTimerBucket **heap = heapInline;
int heapLen, heapCap = 16;
uint64_t timerSeq;

long long
Micros(const struct timeval &t)
{
   return (long long)t.tv_sec * 1000000 + t.tv_usec;
}

bool
TimerBefore(const NatTimer *a, const NatTimer *b)
{
   if (a->deadline.tv_sec != b->deadline.tv_sec) {
      return a->deadline.tv_sec < b->deadline.tv_sec;
   }
   if (a->deadline.tv_usec != b->deadline.tv_usec) {
      return a->deadline.tv_usec < b->deadline.tv_usec;
   }
   return a->seq < b->seq;
}

bool
BucketBefore(const NatTimerBucket *a, const NatTimerBucket *b)
{
   return TimerBefore(a->head.next, b->head.next);
}

void
HeapSet(int i, NatTimerBucket *b)
{
   heap[i] = b;
   b->heapIndex = i;
}

void
HeapUp(int i)
{
   NatTimerBucket *b = heap[i];
   while (i > 0) {
      int parent = (i - 1) / 2;
      if (!BucketBefore(b, heap[parent])) {
         break;
      }
      HeapSet(i, heap[parent]);
      i = parent;
   }
   HeapSet(i, b);
}

void
HeapDown(int i)
{
   NatTimerBucket *b = heap[i];
   for (;;) {
      int c = 2 * i + 1;
      if (c >= heapLen) {
         break;
      }
      if (c + 1 < heapLen && BucketBefore(heap[c + 1], heap[c])) {
         c++;
      }
      if (!BucketBefore(heap[c], b)) {
         break;
      }
      HeapSet(i, heap[c]);
      i = c;
   }
   HeapSet(i, b);
}

/* Room for every list at once (the spill list included), made before a list is, so
 * that arming never fails for want of it. */
bool
HeapReserve(size_t n)
{
   if (n <= (size_t)heapCap) {
      return true;
   }
   size_t cap = (size_t)heapCap * 2;
   if (cap < n) {
      cap = n;
   }
   NatTimerBucket **nh = static_cast<NatTimerBucket **>(malloc(cap * sizeof *nh));
   if (nh == nullptr) {
      return false;
   }
   memcpy(nh, heap, heapLen * sizeof *nh);
   if (heap != heapInline) {
      free(heap);
   }
   heap = nh;
   heapCap = (int)cap;
   return true;
}

void
HeapPush(NatTimerBucket *b)
{
   HeapSet(heapLen++, b);
   HeapUp(heapLen - 1);
}

void
HeapRemove(NatTimerBucket *b)
{
   int i = b->heapIndex;
   b->heapIndex = -1;
   NatTimerBucket *last = heap[--heapLen];
   if (i == heapLen) {
      return;
   }
   HeapSet(i, last);
   if (i > 0 && BucketBefore(last, heap[(i - 1) / 2])) {
      HeapUp(i);
   } else {
      HeapDown(i);
   }
}

bool
BucketEmpty(const NatTimerBucket *b)
{
   return b->head.next == &b->head;
}

NatTimerBucket *
BucketFor(long long duration)
{
   auto it = buckets.find(duration);
   if (it != buckets.end()) {
      return &it->second;
   }
   if (!HeapReserve(buckets.size() + 2)) {
      return nullptr;
   }
   NatTimerBucket *b;
   try {
      b = &buckets[duration];
   } catch (...) {
      return nullptr;
   }
   b->head.prev = b->head.next = &b->head;
   b->duration = duration;
   b->heapIndex = -1;
   return b;
}

void
LinkAfter(NatTimer *p, NatTimer *t)
{
   t->prev = p;
   t->next = p->next;
   p->next->prev = t;
   p->next = t;
}

/* The list of last resort when no list for the duration can be made: sorted by walking. */
NatTimerBucket spill = { { &spill.head, &spill.head, nullptr, {0, 0}, nullptr, nullptr,
                           nullptr, 0 }, -1, -1 };

} // namespace

void
NatTimer_Init(NatTimer *t, NatTimerCallback cb, void *data)
{
   t->prev = t->next = t;
   t->owner = t;
   t->deadline.tv_sec = t->deadline.tv_usec = 0;
   t->callback = cb;
   t->data = data;
   t->bucket = nullptr;
   t->seq = 0;
}

void
NatTimer_Add(NatTimer *t)
{
   t->seq = ++timerSeq;
   NatTimerBucket *b = BucketFor(Micros(t->deadline) - Micros(natNow));
   if (b == nullptr) {
      b = &spill;
   }
   bool wasEmpty = BucketEmpty(b);
   /* Nearly always the tail is not later and this is an append; the walk only serves the
    * spill list and a deadline set before a clock step the daemon was not told of. */
   NatTimer *p = b->head.prev;
   while (p != &b->head && TimerBefore(t, p)) {
      p = p->prev;
   }
   LinkAfter(p, t);
   t->bucket = b;
   if (wasEmpty) {
      HeapPush(b);
   } else if (p == &b->head) {
      HeapUp(b->heapIndex);
   }
}

void
NatTimer_AddIn(NatTimer *t, long ms)
{
   NatTimer_Remove(t);
   long usec = natNow.tv_usec + (ms % 1000) * 1000;
   t->deadline.tv_sec = natNow.tv_sec + ms / 1000 + usec / 1000000;
   t->deadline.tv_usec = usec % 1000000;
   NatTimer_Add(t);
}

void
NatTimer_Remove(NatTimer *t)
{
   if (t->next == t) {
      return;
   }
   NatTimerBucket *b = t->bucket;
   bool wasFirst = b != nullptr && b->head.next == t;
   t->prev->next = t->next;
   t->next->prev = t->prev;
   t->prev = t->next = t;
   t->bucket = nullptr;
   if (b == nullptr || !wasFirst) {
      return;
   }
   if (BucketEmpty(b)) {
      HeapRemove(b);
      if (b != &spill && buckets.size() > kKeptBuckets) {
         buckets.erase(b->duration);
      }
   } else {
      HeapDown(b->heapIndex);
   }
}

bool
NatTimer_IsArmed(const NatTimer *t)
{
   return t->next != t;
}

void
NatTimer_RunExpired(void)
{
   while (heapLen > 0) {
      NatTimer *t = heap[0]->head.next;
      if (Later(t->deadline, natNow)) {
         break;
      }
      NatTimer_Remove(t);
      t->callback(t, t->data);
   }
}

int
NatTimer_NextTimeout(void)
{
   if (heapLen == 0) {
      return -1;
   }
   const struct timeval &d = heap[0]->head.next->deadline;
   if (!Later(d, natNow)) {
      return 0;
   }
   long long us = (long long)(d.tv_sec - natNow.tv_sec) * 1000000 + (d.tv_usec - natNow.tv_usec);
   if (us >= 1000000) {
      return 1000;
   }
   /* Round up so a timer is never polled for too early and spun on. */
   return (int)((us + 999) / 1000);
}

void
NatClock_Set(const struct timeval *now)
{
   if (Later(natNow, *now)) {
      /* The clock was set back: keep every remaining time. Every deadline moves by the
       * same amount, so the lists and the heap keep their order. */
      long long back = Micros(natNow) - Micros(*now);
      for (int i = 0; i < heapLen; i++) {
         NatTimerBucket *b = heap[i];
         for (NatTimer *t = b->head.next; t != &b->head; t = t->next) {
            long long d = Micros(t->deadline) - back;
            t->deadline.tv_sec = d / 1000000;
            t->deadline.tv_usec = d % 1000000;
            if (t->deadline.tv_usec < 0) {
               t->deadline.tv_usec += 1000000;
               t->deadline.tv_sec--;
            }
         }
      }
   }
   natNow = *now;
}

void
NatClock_Update(void)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   NatClock_Set(&tv);
}
