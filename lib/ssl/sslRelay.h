/*
 * A TLS session relayed to a plain socket, so that code which reads and writes a plain
 * descriptor can talk through the session (a thread of its own usually runs the relay).
 */
#ifndef SSL_RELAY_H
#define SSL_RELAY_H

#include "sslSocket.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies bytes both ways between ssl (its descriptor is made non-blocking) and plain
 * until either side ends or fails, then closes both: the relay owns them.
 */
void SSL_RelayToPlain(SSLSock ssl, int plain);

#ifdef __cplusplus
}
#endif

#endif
