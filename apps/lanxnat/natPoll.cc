/*
 * The daemon's poll table (deferred destruction, pending events), its timer list and
 * clock, and one pass of the main loop.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
NatTimer timerHead = { &timerHead, &timerHead, nullptr, {0, 0}, nullptr, nullptr };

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
      pfds[e->index].events = events;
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
   while (deletedList.head.next != &deletedList.head) {
      NatPollEntry *e = deletedList.head.next;
      Unlink(e);
      if (e->index >= 0) {
         int last = --used;
         if (e->index != last) {
            pfds[e->index] = pfds[last];
            entries[e->index] = entries[last];
            entries[e->index]->index = e->index;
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
   /* Records without requested events move behind the active ones. */
   int active = used;
   for (int i = 0; i < active;) {
      if (pfds[i].events == 0) {
         SwapRecords(i, --active);
      } else {
         i++;
      }
   }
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

void
NatTimer_Init(NatTimer *t, NatTimerCallback cb, void *data)
{
   t->prev = t->next = t;
   t->owner = t;
   t->deadline.tv_sec = t->deadline.tv_usec = 0;
   t->callback = cb;
   t->data = data;
}

void
NatTimer_Add(NatTimer *t)
{
   /* Found from the end: a new deadline is nearly always the latest (a connection's
    * 100 ms resend among thousands armed earlier), so the walk is short. It goes after
    * every timer that is not later, keeping equal deadlines in insertion order. */
   NatTimer *p = timerHead.prev;
   while (p != &timerHead && Later(p->deadline, t->deadline)) {
      p = p->prev;
   }
   t->prev = p;
   t->next = p->next;
   p->next->prev = t;
   p->next = t;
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
   t->prev->next = t->next;
   t->next->prev = t->prev;
   t->prev = t->next = t;
}

bool
NatTimer_IsArmed(const NatTimer *t)
{
   return t->next != t;
}

void
NatTimer_RunExpired(void)
{
   while (timerHead.next != &timerHead && !Later(timerHead.next->deadline, natNow)) {
      NatTimer *t = timerHead.next;
      NatTimer_Remove(t);
      t->callback(t, t->data);
   }
}

int
NatTimer_NextTimeout(void)
{
   if (timerHead.next == &timerHead) {
      return -1;
   }
   const struct timeval &d = timerHead.next->deadline;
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
      /* The clock was set back: keep every remaining time. */
      long long back = (long long)(natNow.tv_sec - now->tv_sec) * 1000000 +
                       (natNow.tv_usec - now->tv_usec);
      for (NatTimer *t = timerHead.next; t != &timerHead; t = t->next) {
         long long d = (long long)t->deadline.tv_sec * 1000000 + t->deadline.tv_usec - back;
         t->deadline.tv_sec = d / 1000000;
         t->deadline.tv_usec = d % 1000000;
         if (t->deadline.tv_usec < 0) {
            t->deadline.tv_usec += 1000000;
            t->deadline.tv_sec--;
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
