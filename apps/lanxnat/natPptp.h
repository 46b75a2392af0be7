/*
 * The PPTP watcher and GRE relay below the connection level: the fuzz target and the tests
 * drive the reply parser and both GRE paths directly.
 */
#ifndef NAT_PPTP_H
#define NAT_PPTP_H

#include "natd.h"

struct PptpGreRelay;

/* An Outgoing-Call-Reply at the start of p: the call IDs (wire order). */
bool PptpAlg_ParseCallReply(const uint8_t *p, size_t n, uint16_t *callId,
                            uint16_t *peerCallId);
/* A relay for the call; nullptr when one for the guest call ID and server exists or the
 * raw socket cannot be made. hostAddr 0: the socket's own source address. */
PptpGreRelay *PptpGre_CreateRelay(uint32_t guest, uint16_t guestCallId, uint32_t server,
                                  uint16_t serverCallId, uint32_t hostAddr);
/* One packet from the relay's raw socket (IP header included). */
void PptpGre_FromServer(PptpGreRelay *r, const uint8_t *p, size_t n);

#endif
