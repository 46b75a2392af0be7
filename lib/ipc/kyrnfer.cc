/*
 * Sending typed messages, the incoming queue and dispatch. Waiting for a reply is a
 * nested pass of the poll loop during which only safe calls run. A peer's protocol
 * errors close that peer; misuse by this process itself ends it.
 */
#include <stdlib.h>
#include <string.h>

#include "hostinfo.h"
#include "kyrnferInt.h"
#include "log.h"
#include "pollInterface.h"
#include "util.h"
#include "vm_assert.h"

#ifndef POLL_MAIN_LOOP
#define POLL_MAIN_LOOP 3
#endif

namespace {

/* Sequence numbers of the senders waiting for a reply, innermost last. */
constexpr int kMaxWaiters = 256;
uint32 gWaiting[kMaxWaiters];
int gWaitingCount = 0;

// The whole stack is searched, since a reply for an outer sender may arrive while an inner one is
// still waiting.
bool
IsAwaited(uint32 seq)
{
   for (int i = 0; i < gWaitingCount; i++) {
      if (gWaiting[i] == seq) {
         return true;
      }
   }
   return false;
}

// One queue holds the messages of all threads in order of arrival. The caller raises the thread's
// queuedIncoming itself.
void
Append(IPCPacket *p)
{
   KyrnFerTable *q = kyrnferTable;
   p->next = nullptr;
   if (q->queueTail != nullptr) {
      q->queueTail->next = p;
   } else {
      q->queueHead = p;
   }
   q->queueTail = p;
}

// prev must be the direct predecessor of p, or nullptr when p is the head. The packet is neither
// freed nor uncounted here; the caller lowers queuedIncoming. next is cleared because the same
// field later links the packet into the inProgress list.
void
Unlink(IPCPacket *prev, IPCPacket *p)
{
   KyrnFerTable *q = kyrnferTable;
   if (prev == nullptr) {
      q->queueHead = p->next;
   } else {
      prev->next = p->next;
   }
   if (q->queueTail == p) {
      q->queueTail = prev;
   }
   p->next = nullptr;
}

const char *
MsgName(int local)
{
   const KyrnFerMsgType *row = KyrnFer_GetMsgType(local);
   return row != nullptr && row->name != nullptr ? row->name : "(unknown)";
}

/* Drops a reply with this sequence number that came after its sender gave up. */
void
DiscardReply(uint32 seq)
{
   IPCPacket *prev = nullptr;
   for (IPCPacket *p = kyrnferTable->queueHead; p != nullptr; prev = p, p = p->next) {
      if ((p->hdr.number & KYRNFER_REPLY_BIT) != 0 && p->hdr.seq == seq) {
         Unlink(prev, p);
         // A vanished thread is disposed only when this count reaches 0, so each packet taken off
         // the queue must be subtracted.
         if (p->thread != nullptr) {
            p->thread->queuedIncoming--;
         }
         IPCFreePacket(p);
         return;
      }
   }
}

// The packet stays with the caller, which frees it afterwards. The dump comes first because it
// reads the packet's thread for the name.
void
ProtocolError(const char *label, IPCPacket *packet, IPCThread *sender)
{
   KyrnFerDumpMessage(label, packet);
   if (sender != nullptr && !sender->vanished) {
      IPC_DisconnectThread(sender);
   }
}

void
ProcessQueueCallback(void *)
{
   KyrnFerProcessQueue();
}

/*
 * The argument words of a reply from the handler's slots: one 8-byte slot per return
 * slot, read by the pair's letter.
 */
int
SlotsToWords(const char *ret, const uint64 *slots, uintptr_t *words)
{
   // k counts slots and w counts words, and the two drift apart. For "<d<l" the int takes slot 0
   // and word 0, while the 64-bit value takes slot 1 but words 1 and 2, the second being 0; the
   // result is 3 words from 2 slots.
   int k = 0, w = 0;
   for (size_t i = 0; ret[i] != '\0' && ret[i + 1] != '\0'; i += 2) {
      char dir = ret[i], letter = ret[i + 1];
      // An array takes two slots, its pointer and a 32-bit count, and four characters of the
      // format. The extra step over i skips the second pair.
      if (dir == '&' || dir == '*' || dir == '$') {
         int32 count;
         memcpy(&count, &slots[k + 1], 4);
         words[w++] = (uintptr_t)slots[k];
         words[w++] = (uintptr_t)(uint32)count;
         k += 2;
         i += 2;
         continue;
      }
      switch (letter) {
      // Only the first byte of the slot is read, to match handlers that store a uint8 through the
      // slot's address, as the one for message 2 does with its accepted flag.
      case 'a': words[w++] = *reinterpret_cast<const uint8 *>(&slots[k]); k++; break;
      case 'd': {
         int32 v;
         memcpy(&v, &slots[k], 4);
         // Going through uint32 prevents sign extension: -1 becomes 0xffffffff in the word, with
         // the upper half zero on a 64-bit host.
         words[w++] = (uintptr_t)(uint32)v;
         k++;
         break;
      }
      case 'f': case 'l': words[w++] = (uintptr_t)slots[k]; words[w++] = 0; k++; break;
      case 's': words[w++] = (uintptr_t)slots[k]; k++; break;
      case 'b': {
         int32 len;
         memcpy(&len, &slots[k + 1], 4);
         words[w++] = (uintptr_t)slots[k];
         words[w++] = (uintptr_t)(uint32)len;
         k += 2;
         break;
      }
      default: break;
      }
   }
   return w;
}

/* Bytes of slot storage a return part takes, counted as the wire's 32-bit hosts do. */
int
SlotBytes(const char *ret)
{
   // For "<d<l" this gives 4 + 8 = 12 bytes, and a 'b' pair counts 8 for its pointer and length.
   // The dispatcher compares the sum with KYRNFER_MAX_SLOT_BYTES before it runs a handler.
   int bytes = 0;
   for (size_t i = 0; ret[i] != '\0' && ret[i + 1] != '\0'; i += 2) {
      char l = ret[i + 1];
      if (ret[i] == '&' || ret[i] == '$' || ret[i] == '*') {
         bytes += 4;   /* an array's pointer, whatever its elements */
         continue;
      }
      bytes += (ret[i] == '<' && (l == 'f' || l == 'l')) ? 8 : l == 'v' ? 0 : l == 'b' ? 8 : 4;
   }
   return bytes;
}

// An empty filter yields false for every thread; the caller tests filterCount first and takes 0 to
// mean no restriction.
bool
InFilter(IPCThread *t)
{
   KyrnFerTable *q = kyrnferTable;
   for (int i = 0; i < q->filterCount; i++) {
      if (q->filter[i] == t) {
         return true;
      }
   }
   return false;
}

void KyrnFerDispatch(IPCPacket *packet);

} // namespace

extern "C" int
KyrnFer_QueueLength(void)
{
   int n = 0;
   for (IPCPacket *p = kyrnferTable != nullptr ? kyrnferTable->queueHead : nullptr; p != nullptr;
        p = p->next) {
      n++;
   }
   return n;
}

extern "C" void
KyrnFerDumpMessage(const char *label, IPCPacket *packet)
{
   const KyrnFerHeader &h = packet->hdr;
   Warning("IPC Message(%s) from thread %s: msg %p magic=0x%x length=%d seq=%d type=%d%s "
           "pri=%d ts=0x%Lx\n",
           label, IPC_GetThreadName(packet->thread), static_cast<void *>(packet), h.magic,
           (int)h.length, (int)h.seq, h.number, (h.number & KYRNFER_REPLY_BIT) ? " reply" : "",
           h.pri, (unsigned long long)h.ts);
   // The length comes from the peer. When it exceeds the room in the packet, only the 24 header
   // bytes are dumped; a length of 40 that fits gives 64 bytes.
   IPCDump(packet->thread, packet, (int)(h.length > packet->capacity ? 24 : 24 + h.length));
   Util_Backtrace(0);
}

// words holds the argument words first and then one output pointer per return slot. A message with
// a return part blocks in nested polls until the reply comes, the peer vanishes or the timeout
// expires. Nothing reports failure to the caller, so callers preset their outputs and check the
// thread afterwards.
extern "C" void
KyrnFer(int number, IPCThread *destination, const uintptr_t *words)
{
   ASSERT(ipcState != nullptr && ipcState->initialised);
   ASSERT(number >= 1 && number < KYRNFER_MAX_MSG);
   // The number is used up even if the message is never sent. It is the only key that ties a reply
   // to its sender.
   uint32 seq = ipcState->sendSeq++;
   KyrnFerMsgType *row = &kyrnferTable->rows[number];
   IPCThread *dest = destination;

   if (dest != nullptr) {
      if (row->destClassMask != 0 && (row->destClassMask & dest->classMask) == 0) {
         Warning("Thread %s (%d) msg %s (%d)\n", IPC_GetThreadName(dest), (int)dest->classMask,
                 row->name, (int)row->destClassMask);
         ASSERT(FALSE);
      }
   } else {
      if (ipcState->mustSpecifyDestination) {
         Warning("Must specify destination thread for this module '%s'.\n", IPC_GetMyName());
         ASSERT(FALSE);
      }
      if (row->mustSpecifyDest) {
         Warning("Must specify destination thread for message '%s'.\n", row->name);
         Panic("PANIC %s:%d\n", ZV_SOURCE_FILE, __LINE__);
      }
      ASSERT(row->destClassMask != 0);
      if (row->cachedDest != nullptr) {
         if (row->cachedDest->generation != row->cachedGeneration) {
            Warning("Previous thread which received implicit messages has been freed.\n");
            ASSERT(FALSE);
         }
         dest = row->cachedDest;
      } else {
         dest = IPC_FindThreadByClass(row->destClassMask);
         if (dest == nullptr) {
            Warning("Cannot find a thread of type %d for msg '%s'\n", (int)row->destClassMask,
                    row->name);
            ASSERT(FALSE);
         }
         // Later sends without a destination reuse this thread. The generation is stored with it
         // so that a record freed or reused since then is noticed instead of receiving the
         // message.
         row->cachedDest = dest;
         row->cachedGeneration = dest->generation;
      }
   }

   // KyrnFerProcessQueue does not dispose a thread with references, so dest outlasts the nested
   // polls below. Each return from here on has to give the reference back unless dest was cleared.
   dest->references++;
   IPCPacket *pk = IPCAllocPacket(0);
   pk->hdr.length = 0;
   int used = 0;
   // Marshalling may return another packet when the payload outgrows the first, so pk is replaced.
   // used receives the number of argument words, and the output pointers start at that index.
   pk = KyrnFerMarshal(row->argPart, pk, words, &used);

   if (dest == ipcState->myThread) {
      Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", ZV_SOURCE_FILE, __LINE__, 0);
   }
   // Safe calls can run in the middle of another wait, so their handlers may not start an unsafe
   // call of their own.
   if (kyrnferTable->currentSafeCall != 0 && row->kind == KYRNFER_MSG_UNSAFE_CALL) {
      Panic("KYRNFER: Attempt to send message %s while processing safe call %s\n", row->name,
            MsgName(kyrnferTable->currentSafeCall));
   }

   IPC_PushThreadRef(&dest);
   int wire = number;
   // Numbers up to 127 are the same in all versions and need no negotiated version, which is why
   // the handshake can use them. Higher ones are renumbered through the peer's table.
   if (number > 127) {
      if (dest->version == nullptr) {
         Log("Kyrnfer: Waiting for version negotiation...\n");
         VmTimeType start = HostinfoSystemTimerUS();
         for (;;) {
            if (dest->version != nullptr) {
               Log("Kyrnfer: done.\n");
               break;
            }
            // Read again on each pass, so a changed limit takes effect during the wait. A limit of
            // 0 or less waits without end, and the elapsed time is checked only after a poll
            // returns.
            int64 timeout = ipcState->negotiationTimeout;
            KyrnFer_PollOnce(FALSE);
            if (dest == nullptr || dest->vanished) {
               if (dest != nullptr) {
                  dest->references--;
               }
               IPC_PopThreadRef();
               IPCFreePacket(pk);
               return;
            }
            if (timeout > 0 && HostinfoSystemTimerUS() - start > timeout) {
               Warning("IPC: Version negotiation timeout (%s), disconnecting thread %s.\n",
                       row->name, IPC_GetThreadName(dest));
               IPC_DisconnectThread(dest);
               if (dest != nullptr) {
                  dest->references--;
               }
               IPC_PopThreadRef();
               IPCFreePacket(pk);
               return;
            }
         }
      }
      const KyrnFerVersion *v = dest->version;
      // An index past the end of the table counts as unknown: with an outboundLen of 140, message
      // 150 gives -1 and is dropped below.
      wire = number < v->outboundLen ? v->outbound[number] : -1;
      if (wire <= 0) {
         /*
          * The peer does not know the message. Cut to 16 bits the value would carry the
          * reply bit, and a call would wait for an answer that cannot come: not sent.
          */
         Log("Kyrnfer: ipc version mismatch %d %d\n", number, wire);
         dest->references--;
         IPC_PopThreadRef();
         IPCFreePacket(pk);
         return;
      }
   }

   pk->hdr.magic = KYRNFER_MAGIC;
   pk->hdr.number = (uint16)wire;
   pk->hdr.seq = seq;
   // The receiver compares this class id with its own before it runs an unsafe call. Without an
   // own thread the -1 is cut to 65535, which ranks above all smaller class ids.
   pk->hdr.pri = (uint16)(ipcState->myThread != nullptr ? ipcState->myThread->classId : -1);
   pk->hdr.ts = 0;
   pk->thread = dest;
   Bool queued = IPCQueuePacket(pk);

   // A message without a return part is finished once queued and goes out with a later write.
   if (queued && row->retPart != nullptr && dest != nullptr) {
      IPCFlush(dest);
      uintptr_t outs[KYRNFER_MAX_WORDS] = {};
      int nOut = 0;
      // Copies the output pointers that follow the arguments. For message 2, which has 3 argument
      // words and 4 return slots, these are words[3] to words[6].
      for (int i = used; i < KYRNFER_MAX_WORDS && nOut < KYRNFER_MAX_WORDS; i++, nOut++) {
         if (i - used >= row->retSlots) {
            break;
         }
         outs[nOut] = words[i];
      }
      ASSERT(gWaitingCount < kMaxWaiters);
      // This must come before the first poll, because KyrnFerReceiveMessage throws away a reply
      // whose number is not on the stack.
      gWaiting[gWaitingCount++] = seq;
      // The start time serves the thread's replyTimeout, where 0 means no limit. It is compared
      // only after a poll pass returns.
      VmTimeType start = HostinfoSystemTimerUS();
      bool done = false;
      while (!done) {
         KyrnFer_PollOnce(FALSE);
         IPCPacket *prev = nullptr, *reply = nullptr;
         // Nested senders may leave several replies in the queue, so the match is by sequence
         // number and not by position.
         for (IPCPacket *p = kyrnferTable->queueHead; p != nullptr; prev = p, p = p->next) {
            if ((p->hdr.number & KYRNFER_REPLY_BIT) != 0 && p->hdr.seq == seq) {
               reply = p;
               break;
            }
         }
         // The reply is looked for before the vanished test, so an answer that was queued just
         // before the peer left is still delivered.
         if (reply != nullptr) {
            Unlink(prev, reply);
            if (reply->thread != nullptr) {
               reply->thread->queuedIncoming--;
            }
            int produced = 0;
            // The values are stored through the caller's own pointers. A reply that does not fit
            // the format ends the wait and closes the peer; there is no second try.
            if (!KyrnFerUnmarshal(row->retPart, reply->payload, (int32)reply->hdr.length, outs,
                                  KYRNFER_MAX_WORDS, &produced, nullptr)) {
               KyrnFerDumpMessage("Invalid reply", reply);
               Warning("Could not unmarshall message reply (number %d) -- disconnecting "
                       "thread %s.\n", reply->hdr.number, IPC_GetThreadName(dest));
               if (dest != nullptr && !dest->vanished) {
                  IPC_DisconnectThread(dest);
               }
            }
            IPCFreePacket(reply);
            done = true;
         } else if (dest == nullptr || dest->vanished) {
            done = true;
         } else if (dest->replyTimeout > 0 &&
                    HostinfoSystemTimerUS() - start > dest->replyTimeout) {
            Warning("IPC: Call timeout, disconnecting thread %s.\n", IPC_GetThreadName(dest));
            IPC_DisconnectThread(dest);
            done = true;
         }
      }
      gWaitingCount--;
      // Covers a second reply with the same number that is already queued. One that arrives later
      // is dropped on receipt, as the number has left the stack.
      DiscardReply(seq);
   }
   if (dest != nullptr) {
      dest->references--;
   }
   IPC_PopThreadRef();
}

// Takes over the packet: every path frees it, queues it or hands it to the dispatcher, so the
// caller must not touch it afterwards.
extern "C" void
KyrnFerReceiveMessage(IPCPacket *packet)
{
   IPCThread *t = packet->thread;
   KyrnFerTable *q = kyrnferTable;
   if (packet->hdr.magic != KYRNFER_MAGIC) {
      KyrnFerDumpMessage("Bug 5900", packet);
      Warning("IPC Magic number does not match -- disconnecting thread %s.\n",
              IPC_GetThreadName(t));
      IPC_DisconnectThread(t);
      IPCFreePacket(packet);
      return;
   }
   // Without the reply bit, requests and replies go through the same translation and range check.
   int number = packet->hdr.number & ~KYRNFER_REPLY_BIT;
   int local = number;
   if (number > 127) {
      // The number cannot be translated yet. The packet is parked, and KyrnFerProcessQueue runs it
      // after negotiation or drops it if the peer vanishes first.
      if (t->version == nullptr) {
         Log("KyrnFer_ReceiveMessage (%s): Early message %s%d for thread %s (%d)\n",
             IPC_GetMyName(), "", number, IPC_GetThreadName(t), (int)t->classMask);
         Append(packet);
         t->queuedIncoming++;
         return;
      }
      local = KyrnFerInbound(t->version, number);
      if (local <= 0) {
         Warning("KyrnFerReceiveMessage: Message type translation failed for message %d "
                 "(%d).\n", local, number);
      }
   }
   /* A number no row declares can never run: it would only wait in the queue. */
   if (local < 1 || local >= KYRNFER_MAX_MSG || q->rows[local].name == nullptr) {
      KyrnFerDumpMessage("Bug 5205", packet);
      Warning("Message number %d is out of the range of valid messages -- disconnecting "
              "thread %s.\n", local, IPC_GetThreadName(t));
      IPC_DisconnectThread(t);
      IPCFreePacket(packet);
      return;
   }
   if (t->transport != nullptr && t->transport->receiveTime != 0) {
      VmTimeType now;
      Hostinfo_WallClockUS(&now);
      t->transport->receiveTime = now;
   }
   if ((packet->hdr.number & KYRNFER_REPLY_BIT) != 0) {
      if (!IsAwaited(packet->hdr.seq)) {
         /* Its sender stopped waiting; nothing will ever collect it. */
         Log("KyrnFer: discarding reply seq=%u from thread %s, nobody waits for it\n",
             packet->hdr.seq, IPC_GetThreadName(t));
         IPCFreePacket(packet);
         return;
      }
      Append(packet);
      t->queuedIncoming++;
      return;
   }
   // Safe calls bypass the queue and run even under a hold. Two processes that wait for each other
   // can therefore still answer such calls.
   if (q->rows[local].kind == KYRNFER_MSG_SAFE_CALL) {
      KyrnFerDispatch(packet);
      return;
   }
   Append(packet);
   t->queuedIncoming++;
   // Under a hold the message stays queued, and a later pass without the hold picks it up.
   if (q->holdCount > 0) {
      return;
   }
   KyrnFerProcessQueue();
}

// Returns TRUE only if a message was dispatched; dropped packets and disposed threads do not
// count. KyrnFer_Poll relies on this to decide whether it still has to enter the poll loop.
extern "C" Bool
KyrnFerProcessQueue(void)
{
   KyrnFerTable *q = kyrnferTable;
   if (q == nullptr || ipcState == nullptr) {
      return FALSE;
   }
   // An empty queue is no reason to leave while threads have vanished, since they are disposed at
   // the end of this function.
   if (q->queueHead == nullptr && ipcState->vanishedCount == 0) {
      return FALSE;
   }
   Bool ran = FALSE;
   bool again = true;
   /* Each restart follows a dispatched or dropped packet, so the walk is bounded. */
   while (again) {
      again = false;
      // Kinds are compared as numbers, and anything below the threshold is left in place. The
      // threshold is worked out again on each restart because a handler may have changed the hold
      // count.
      int threshold = q->holdCount > 0 ? KYRNFER_MSG_SAFE_CALL : KYRNFER_MSG_POST;
      IPCPacket *prev = nullptr;
      for (IPCPacket *p = q->queueHead; p != nullptr; prev = p, p = p->next) {
         IPCThread *t = p->thread;
         if (t->version == nullptr && t->vanished) {
            /* Early messages of a peer that left before its version was known. */
            Unlink(prev, p);
            t->queuedIncoming--;
            IPCFreePacket(p);
            again = true;
            break;
         }
         // Replies are collected by the sender that waits for them in KyrnFer, not here.
         if ((p->hdr.number & KYRNFER_REPLY_BIT) != 0 || t->version == nullptr) {
            continue;
         }
         int local = p->hdr.number <= 127 ? p->hdr.number
                                          : KyrnFerInbound(t->version, p->hdr.number);
         if (local <= 0 || local >= KYRNFER_MAX_MSG || q->rows[local].name == nullptr) {
            /* The peer sent a number its own version does not have. */
            Unlink(prev, p);
            t->queuedIncoming--;
            Warning("KyrnFerProcessQueue: Message type translation failed for message %d "
                    "(%d).\n", p->hdr.number, local);
            ProtocolError("Untranslatable message", p, t);
            IPCFreePacket(p);
            again = true;
            break;
         }
         int kind = q->rows[local].kind;
         if (kind < threshold) {
            continue;
         }
         // The thread filter does not apply to safe calls, so a caller polling for one thread
         // still serves those of the others.
         if (kind == KYRNFER_MSG_SAFE_CALL || q->filterCount == 0 || InFilter(t)) {
            Unlink(prev, p);
            t->queuedIncoming--;
            KyrnFerDispatch(p);
            ran = TRUE;
            // The handler may have polled and changed the queue, so prev and p can no longer be
            // used and the walk starts again at the head.
            again = true;
            break;
         }
      }
   }
   if (ipcState->vanishedCount != 0) {
      bool disposed = true;
      while (disposed) {
         disposed = false;
         for (int i = 0; i < IPC_POOL_SIZE - 1; i++) {
            IPCThread *t = ipcState->threads[i];
            // Both counts must be 0: queued packets still point to the thread, and a sender up the
            // stack may hold a reference. The scan starts over after each disposal.
            if (t != nullptr && t->inUse && t->vanished && !t->disposed &&
                t->queuedIncoming == 0 && t->references == 0) {
               IPCDisposeThread(t);
               disposed = true;
               break;
            }
         }
      }
   }
   return ran;
}

namespace {

// Frees the packet on every path. Handlers may poll and so re-enter this function, which is why
// the calling context is saved in locals and put back at restore. The two checks before that
// saving return directly, having nothing to undo.
void
KyrnFerDispatch(IPCPacket *packet)
{
   KyrnFerTable *q = kyrnferTable;
   IPCThread *sender = packet->thread;
   int number = packet->hdr.number & ~KYRNFER_REPLY_BIT;
   int local = number <= 127 ? number : KyrnFerInbound(sender->version, number);
   if (local < 1 || local >= KYRNFER_MAX_MSG) {
      ProtocolError("Untranslatable message", packet, sender);
      IPCFreePacket(packet);
      return;
   }
   KyrnFerMsgType *row = &q->rows[local];
   IPCThread *me = ipcState->myThread;

   if ((sender->roleSet & row->roleMask) == 0) {
      Warning("(%s) Illegal message from %s: '%s' (threadRoleSet 0x%x msgRoleSet 0x%x)\n",
              IPC_GetMyName(), IPC_GetThreadName(sender), MsgName(local), sender->roleSet,
              row->roleMask);
      ProtocolError("Illegal message", packet, sender);
      IPCFreePacket(packet);
      return;
   }

   int savedServing = me != nullptr ? me->servingId : 0;
   int savedSafeCall = q->currentSafeCall;
   IPCThread *savedCurrent = ipcState->currentThread;
   int32 savedPriority = ipcState->currentPriority;
   ipcState->currentThread = sender;
   // A handler can outlive its caller's connection. The reference sets sender to null when the
   // thread is freed, hence the null tests after the handler has run.
   IPC_PushThreadRef(&sender);
   // A sender with a bit of 0x2b0000 but not 0x20000 runs at priority 7: role set 0x10000 gives 7,
   // while 0x30000 and 0x40000 give the thread's own value.
   ipcState->currentPriority =
      ((sender->roleSet & 0x2b0000) != 0 && (sender->roleSet & 0x20000) == 0) ? 7
                                                                              : sender->priority;
   KyrnFerScratch scratch = {};
   uintptr_t words[KYRNFER_MAX_WORDS] = {};
   uint64 slots[KYRNFER_MAX_WORDS] = {};
   int produced = 0;
   bool failed = false;

   if (row->kind == KYRNFER_MSG_UNSAFE_CALL) {
      int myId = me != nullptr ? me->id : 0;
      int myClass = me != nullptr ? me->classId : -1;
      if (q->holdCount > 0 && savedServing != sender->id) {
         Warning("Attempt to handle unsafe call to %s while not in ground state (logical %d, "
                 "real %d)\n", MsgName(local), savedServing, myId);
         failed = true;
      } else if (myClass >= (int)packet->hdr.pri && savedServing != sender->id) {
         // An own class id of 3 refuses a call with pri 2 or 3 and takes one with pri 4. A sender
         // that is already being served is exempt, so it can call back while its own call is
         // running.
         Warning("Unsafe call (%s) from lower priority process (my priority %d, caller "
                 "priority %d)\n", MsgName(local), myClass, (int)packet->hdr.pri);
         failed = true;
      }
      if (failed) {
         ProtocolError("Unsafe call refused", packet, sender);
         goto restore;
      }
      if (me != nullptr) {
         // Until restore, further unsafe calls from this sender pass both checks above.
         me->servingId = sender->id;
      }
   } else if (row->kind == KYRNFER_MSG_SAFE_CALL) {
      // KyrnFer reads this to stop a safe handler from sending an unsafe call.
      q->currentSafeCall = local;
   }

   // The argument words and the slot pointers share one array, so their sum is checked before any
   // pointer is added. A missing argument part is treated as an empty format.
   if (!KyrnFerUnmarshal(row->argPart != nullptr ? row->argPart : "", packet->payload,
                         (int32)packet->hdr.length, words, KYRNFER_MAX_WORDS, &produced,
                         &scratch) ||
       produced + row->retSlots > KYRNFER_MAX_WORDS ||
       (row->retPart != nullptr && SlotBytes(row->retPart) > KYRNFER_MAX_SLOT_BYTES)) {
      KyrnFerDumpMessage("Invalid message", packet);
      Warning("Could not unmarshall message (number %d) -- disconnecting thread %s.\n", local,
              IPC_GetThreadName(sender));
      if (sender != nullptr && !sender->vanished) {
         IPC_DisconnectThread(sender);
      }
      goto restore;
   }

   {
      IPCThread *own = me;
      if (own != nullptr) {
         packet->next = own->inProgress;
         own->inProgress = packet;
      }
      auto takeOff = [&]() {
         // If the handler replaced or removed the own thread, its list must not be touched any
         // more.
         if (own == nullptr || ipcState->myThread != own) {
            return;
         }
         for (IPCPacket **pp = &own->inProgress; *pp != nullptr; pp = &(*pp)->next) {
            if (*pp == packet) {
               *pp = packet->next;
               packet->next = nullptr;
               return;
            }
         }
      };
      // The handler sees its outputs as extra words after the arguments. For message 2, words[3]
      // to words[6] point to slots 0 to 3.
      for (int k = 0; k < row->retSlots; k++) {
         words[produced + k] = reinterpret_cast<uintptr_t>(&slots[k]);
      }
      int last = row->retSlots - 1;
      if (row->handler != nullptr) {
         row->handler(words);
      } else if (row->intHandler != nullptr) {
         int32 r = row->intHandler(words);
         // A returned value belongs in the last slot. Message 1 thus stores its minor number
         // through words[0], and its major lands in the slot after it.
         if (last >= 0) {
            memcpy(&slots[last], &r, 4);
         }
      } else if (row->doubleHandler != nullptr) {
         double r = row->doubleHandler(words);
         if (last >= 0) {
            memcpy(&slots[last], &r, 8);
         }
      } else if (row->int64Handler != nullptr) {
         int64 r = row->int64Handler(words);
         if (last >= 0) {
            memcpy(&slots[last], &r, 8);
         }
      } else {
         Warning("NOT_REACHED: Message #%d (%s)\n", local, MsgName(local));
         takeOff();
         if (sender != nullptr && !sender->vanished) {
            IPC_DisconnectThread(sender);
         }
         goto restore;
      }
      IPCPacket *reply = nullptr;
      if (row->retPart != nullptr) {
         // Twice the slot count, because a 64-bit value or a double widens from one slot to two
         // words.
         uintptr_t rw[2 * KYRNFER_MAX_WORDS] = {};
         SlotsToWords(row->retPart, slots, rw);
         reply = IPCAllocPacket(0);
         reply->hdr.length = 0;
         reply = KyrnFerMarshal(row->retPart, reply, rw, nullptr);
      }
      takeOff();
      if (reply != nullptr) {
         if (sender == nullptr) {
            Warning("%s:%d thread disconnected during call of %s\n", ZV_SOURCE_FILE, __LINE__,
                    MsgName(local));
            IPCFreePacket(reply);
         } else {
            // Copying the request's header brings over the sequence number and the peer's own
            // message number, but it overwrites the length, which is saved first.
            uint32 len = reply->hdr.length;
            reply->hdr = packet->hdr;
            reply->hdr.length = len;
            reply->hdr.number = (uint16)(packet->hdr.number | KYRNFER_REPLY_BIT);
            reply->thread = sender;
            if (IPCQueuePacket(reply) && sender != nullptr) {
               IPCFlush(sender);
            }
         }
      }
   }

restore:
   // The handler may have shut the layer down, so the own thread is written only if it is still
   // the current one.
   if (me != nullptr && ipcState->myThread == me) {
      me->servingId = savedServing;
   }
   q->currentSafeCall = savedSafeCall;
   ipcState->currentThread = savedCurrent;
   ipcState->currentPriority = savedPriority;
   IPC_PopThreadRef();
   // The argument storage is kept until here because an output slot may point into it while the
   // reply is marshalled.
   KyrnFer_ScratchFree(&scratch);
   IPCFreePacket(packet);
}

} // namespace

// Holds are counted, so each raise needs its own release. Dropping the last one does not run the
// queue; that happens on the next receipt, poll or periodic callback.
extern "C" void
KyrnFer_Hold(Bool raise)
{
   if (raise) {
      kyrnferTable->holdCount++;
   } else {
      ASSERT(kyrnferTable->holdCount > 0);
      kyrnferTable->holdCount--;
   }
}

// While the count is above 0, KyrnFer_Poll asserts. Sending a message that waits for a reply is
// ruled out too, since that wait polls.
extern "C" void
KyrnFer_BlockPolling(Bool raise)
{
   if (raise) {
      kyrnferTable->noNestedPoll++;
   } else {
      ASSERT(kyrnferTable->noNestedPoll > 0);
      kyrnferTable->noNestedPoll--;
   }
}

extern "C" void
KyrnFer_Poll(Bool allowAll, Bool blocking)
{
   ASSERT(kyrnferTable->noNestedPoll == 0);
   // The hold covers the poll loop as well, so messages that arrive during it are also limited to
   // safe calls.
   if (!allowAll) {
      kyrnferTable->holdCount++;
   }
   // The loop is entered only if the queue had nothing to run; otherwise a blocking call could
   // sleep although its work was done.
   if (!KyrnFerProcessQueue()) {
      if (blocking) {
         Poll_Loop(FALSE, nullptr, 2);
      } else {
         Poll_LoopTimeout(FALSE, nullptr, 2, 0);
      }
   }
   if (!allowAll) {
      kyrnferTable->holdCount--;
   }
}

extern "C" void
KyrnFer_PollOnce(Bool allowAll)
{
   KyrnFer_Poll(allowAll, TRUE);
}

extern "C" void
KyrnFer_PollThreads(Bool allowAll, uint8 count, IPCThread **threads)
{
   // The previous filter is kept in locals, so calls may nest. The array is copied, and the
   // caller's own need not stay unchanged during the poll. A count of 0 lifts the restriction for
   // this pass.
   KyrnFerTable *q = kyrnferTable;
   IPCThread **savedFilter = q->filter;
   uint8 savedCount = q->filterCount;
   IPCThread **copy = nullptr;
   if (count != 0) {
      copy = static_cast<IPCThread **>(malloc(count * sizeof *copy));
      ASSERT_MEM_ALLOC(copy);
      memcpy(copy, threads, count * sizeof *copy);
   }
   q->filter = copy;
   q->filterCount = count;
   KyrnFer_Poll(allowAll, TRUE);
   free(q->filter);
   q->filter = savedFilter;
   q->filterCount = savedCount;
}

extern "C" Bool
KyrnFer_Init(void)
{
   KyrnFerAllocTable();
   if (!kyrnferTable->initialised) {
      // The flag keeps the callback from being added twice. It runs the queue from the main loop,
      // which picks up messages left behind by a hold or a missing version.
      Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ProcessQueueCallback, nullptr,
                    POLL_MAIN_LOOP, 0, nullptr);
      kyrnferTable->initialised = TRUE;
   }
   return TRUE;
}

static void
FreeQueue(void)
{
   IPCPacket *p = kyrnferTable->queueHead;
   while (p != nullptr) {
      IPCPacket *next = p->next;
      if (ipcState != nullptr) {
         if (p->thread != nullptr) {
            p->thread->queuedIncoming--;
         }
         IPCFreePacket(p);
      } else {
         free(p);   /* the IPC layer and its threads are gone already */
      }
      p = next;
   }
   kyrnferTable->queueHead = kyrnferTable->queueTail = nullptr;
}

extern "C" void
KyrnFer_Exit(void)
{
   if (kyrnferTable == nullptr) {
      return;
   }
   if (kyrnferTable->initialised) {
      Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ProcessQueueCallback, nullptr,
                          POLL_MAIN_LOOP);
   }
   // The callback is removed before this point, so it cannot run on a table that is being torn
   // down.
   FreeQueue();
   KyrnFerFreeTable();
}

extern "C" void
KyrnFer_Reset(void)
{
   // Messages still queued are dropped without being run, and the new table starts with an empty
   // queue.
   KyrnFer_Exit();
   KyrnFerAllocTable();
   KyrnFer_Init();
}
