/* The message table and the queue state the send, marshal and dispatch files share. */
#ifndef KYRNFER_INT_H
#define KYRNFER_INT_H

#include "ipc.h"

typedef struct KyrnFerTable {
   KyrnFerMsgType rows[KYRNFER_MAX_MSG];
   int currentSafeCall;
   int holdCount;
   int noNestedPoll;
   IPCPacket *queueHead, *queueTail;
   IPCThread **filter;
   uint8 filterCount;
   Bool initialised;
} KyrnFerTable;

extern KyrnFerTable *kyrnferTable;

void KyrnFerFreeTable(void);
/* Local number of a peer number by a version row; -1 beyond the table. */
int KyrnFerInbound(const KyrnFerVersion *v, int peerNumber);

#endif
