/*
 * The typed message layer: message numbers with signatures, their byte encoding, and
 * the sending, queueing and dispatch of messages between IPC threads (ipc.h).
 *
 * A message is declared once per process with a signature of direction/letter pairs.
 * Senders and handlers see a message as a flat list of pointer-sized words: argument
 * words in signature order (a double or 64-bit integer takes two words, the first
 * holding the value and the second 0; a block, an array and a nested record take two),
 * then one pointer per return slot. The wire encoding is the same on every host.
 *
 * Ownership: heap results that a reply stores through a sender's output pointers belong
 * to the sender. Strings, blocks and input arrays a handler receives point into the
 * request and are valid only while the handler runs. Everything runs on the loop thread.
 */
#ifndef KYRNFER_H
#define KYRNFER_H

#include <stddef.h>
#include <stdint.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct IPCThread;
struct IPCPacket;

#define KYRNFER_MAGIC        0x12911776u
#define KYRNFER_REPLY_BIT    0x8000u
#define KYRNFER_MAX_MSG      1024        /* rows; numbers 1 to 1023 are valid */
#define KYRNFER_MAX_PAYLOAD  1048576u
#define KYRNFER_MAX_ARG_WORDS 15
#define KYRNFER_MAX_WORDS    16          /* argument words and return slots */
#define KYRNFER_MAX_SLOT_BYTES 64

#define KYRNFER_MSG_POST        4753
#define KYRNFER_MSG_UNSAFE_CALL 4754
#define KYRNFER_MSG_SAFE_CALL   4755

#define KYRNFER_ROLE_ALL 0xffffffffu

/* The 24-byte little-endian packet header. */
typedef struct KyrnFerHeader {
   uint32 magic;
   uint32 length;     /* payload bytes, header not included */
   uint32 seq;
   uint16 number;     /* sender's numbering; KYRNFER_REPLY_BIT marks a reply */
   uint16 pri;        /* sender's module class id */
   uint64 ts;         /* carried, never interpreted */
} KyrnFerHeader;

typedef void (*KyrnFerHandler)(uintptr_t *words);
typedef int32 (*KyrnFerIntHandler)(uintptr_t *words);
typedef double (*KyrnFerDoubleHandler)(uintptr_t *words);
typedef int64 (*KyrnFerInt64Handler)(uintptr_t *words);

typedef struct KyrnFerMsgType {
   const char *name;
   uint32 roleMask;
   uint32 destClassMask;
   const char *signature;
   char *argPart;
   char *retPart;             /* NULL: no reply */
   int retSlots;
   KyrnFerHandler handler;
   KyrnFerIntHandler intHandler;
   KyrnFerDoubleHandler doubleHandler;
   KyrnFerInt64Handler int64Handler;
   struct IPCThread *cachedDest;
   int kind;
   Bool mustSpecifyDest;
   uint32 cachedGeneration;
} KyrnFerMsgType;

/*
 * Side storage an unmarshalled request needs beside its packet: the string-pointer
 * arrays of "*s" and the copies of nested signatures. Freed by KyrnFer_ScratchFree.
 */
typedef struct KyrnFerScratch {
   void *blocks[8];
   int count;
} KyrnFerScratch;

void KyrnFer_ScratchFree(KyrnFerScratch *scratch);

/*
 * The elements of block arrays ("*b", "&b") and of nested-record arrays ("*.", "&."),
 * as a sender hands them over and as they arrive. An element record carries only input
 * values of the letters d, a, f, l, s, b and v; its words are its signature's argument
 * list (at most 15). A handler's elements point into the request; the elements of an
 * output array in a reply are heap copies the sender frees with the functions below
 * (which also take arrays that a failed reply left half filled).
 */
typedef struct KyrnFerBlock {
   void *data;
   uintptr_t length;
} KyrnFerBlock;

typedef struct KyrnFerRecord {
   const char *signature;
   uintptr_t *words;    /* KYRNFER_MAX_WORDS words */
} KyrnFerRecord;

void KyrnFer_FreeBlocks(KyrnFerBlock *blocks, uint32 count);
void KyrnFer_FreeRecords(KyrnFerRecord *records, uint32 count);

/* The row of a local number, or NULL outside 1 to 1023. */
const KyrnFerMsgType *KyrnFer_GetMsgType(int number);

void KyrnFer_DeclareMessage(int number, const char *name, int kind, uint32 roleMask,
                            const char *signature, uint32 destClassMask,
                            Bool mustSpecifyDestination);
Bool KyrnFer_DeclareMessages(void);

void KyrnFer_RegisterHandler(int number, uint32 destClassMask, KyrnFerHandler fn);
void KyrnFer_RegisterIntHandler(int number, uint32 destClassMask, KyrnFerIntHandler fn);
void KyrnFer_RegisterDoubleHandler(int number, uint32 destClassMask,
                                   KyrnFerDoubleHandler fn);
void KyrnFer_RegisterInt64Handler(int number, uint32 destClassMask, KyrnFerInt64Handler fn);

/* Slot count of a return part; fatal on a letter a return part may not hold. */
int KyrnFer_CountReturnSlots(const char *retPart);
/* Splits a signature: the offset of the first output pair, or its length. */
size_t KyrnFer_SplitSignature(const char *signature);

/*
 * Appends the values of an argument list to the packet's payload; returns the packet
 * (possibly a new buffer) and the words consumed.
 */
struct IPCPacket *KyrnFerMarshal(const char *signature, struct IPCPacket *packet,
                                 const uintptr_t *words, int *wordsUsed);
/*
 * Reads a payload by a signature into a word list of `capacity` words (input pairs
 * write words, output pairs store through the pointer each word holds). TRUE when every
 * value was read and the payload consumed exactly. `scratch` may be NULL when the
 * signature has no "*s" or nested pair.
 */
Bool KyrnFerUnmarshal(const char *signature, const uint8 *payload, int32 length,
                      uintptr_t *words, int capacity, int *wordsProduced,
                      KyrnFerScratch *scratch);

/* Sending and the queue. */
void KyrnFer(int number, struct IPCThread *destination, const uintptr_t *words);
void KyrnFerReceiveMessage(struct IPCPacket *packet);
Bool KyrnFerProcessQueue(void);
void KyrnFer_Hold(Bool raise);
void KyrnFer_BlockPolling(Bool raise);
void KyrnFer_Poll(Bool allowAll, Bool blocking);
void KyrnFer_PollOnce(Bool allowAll);
void KyrnFer_PollThreads(Bool allowAll, uint8 count, struct IPCThread **threads);
Bool KyrnFer_Init(void);
void KyrnFer_Exit(void);
void KyrnFer_Reset(void);
void KyrnFerDumpMessage(const char *label, struct IPCPacket *packet);
/* Creates the message table when it is missing (IPC_Init calls it). */
void KyrnFerAllocTable(void);
/* Packets waiting in the incoming queue (for tests and traces). */
int KyrnFer_QueueLength(void);

/* Catalogue: the module class id of a thread name, or -1. */
int IPC_ModuleClassId(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* KYRNFER_H */
