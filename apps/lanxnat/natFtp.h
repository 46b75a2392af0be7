/*
 * The FTP rewriter's stream engine without a connection: the fuzz target and the unit
 * tests feed it bytes in both directions as the TCP relay would.
 */
#ifndef NAT_FTP_H
#define NAT_FTP_H

#include <string>

#include "natd.h"

struct FtpAlgState;

/* A state for a control connection between guest and remote whose host socket has the
 * local address (all network order). */
FtpAlgState *FtpAlg_NewState(bool incoming, uint32_t guest, uint32_t remote, uint32_t local);
void FtpAlg_SetActive(FtpAlgState *s, int active);
/* Guest bytes: what goes to the host is appended to out. */
void FtpAlg_FromGuest(FtpAlgState *s, const uint8_t *data, size_t len, bool fin,
                      std::string *out);
/* Host bytes: what goes to the guest is appended to out. */
void FtpAlg_FromHost(FtpAlgState *s, const uint8_t *data, size_t len, bool eof,
                     std::string *out);
/* The daemon's own replies to the guest, taken out of the state. */
std::string FtpAlg_TakeMade(FtpAlgState *s);
void FtpAlg_FreeState(FtpAlgState *s);

#endif
