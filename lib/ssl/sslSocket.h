/*
 * SSL sockets: one set of calls for a connected descriptor that talks in the clear or
 * through TLS. Client handshakes verify the server's certificate; server handshakes
 * present the certificate and key named in the SSL wrapper's settings (ssl.h).
 *
 * Verification of a client handshake (SSL_ConnectAndVerify):
 *  - with a verify parameter that holds a thumbprint, the server certificate must have
 *    that SHA-1 thumbprint ("AB:CD:..." 59 characters); the one seen is written back;
 *  - otherwise the certificate chain must verify against the system's trusted roots and,
 *    when the parameter names a host, the certificate's common name must be that host.
 * Only the certificate-check mode SSL_CERTCHECK_OFF (SSL_SetCertificateCheck(-1), an
 * explicit choice of the caller) accepts a certificate that fails these checks, and
 * every such acceptance is logged. Handshakes that stall end after the handshake
 * time-out (120 seconds unless set otherwise).
 *
 * An SSLSock belongs to whoever made it and ends with SSL_CloseSocket. Failures are
 * logged through Warning and answered FALSE or -1; a socket that failed stays failed
 * (errno EPERM on every later call).
 */
#ifndef SSL_SOCKET_H
#define SSL_SOCKET_H

#include <sys/types.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSLSockStruct *SSLSock;
struct x509_st;

/* Certificate-check modes of SSL_SetCertificateCheck. */
enum {
   SSL_CERTCHECK_OFF = -1,     /* accept any certificate (logged) */
   SSL_CERTCHECK_DEFAULT = 0,  /* verify */
   SSL_CERTCHECK_ON = 1,       /* verify */
};

#define SSL_THUMBPRINT_SIZE 61   /* 59 characters of a SHA-1 thumbprint and a NUL */

/* The caller's verification record. */
typedef struct SSLVerifyParam {
   char hostName[512];                   /* expected host, or empty */
   char thumbprint[SSL_THUMBPRINT_SIZE]; /* expected thumbprint, or empty; the seen one after
                                            a mismatch */
   Bool hostNameMismatch;                /* the common name was not the host */
   Bool selfSigned;                      /* the server certificate is its own issuer */
   char resultText[512];                 /* why the last verification failed, or empty */
} SSLVerifyParam;

SSLSock SSL_NewSocket(int fd, Bool closeFd);
int SSL_GetFd(SSLSock sock);

/* Client handshake; TRUE when the connection is encrypted and the peer verified. */
Bool SSL_ConnectAndVerify(SSLSock sock, SSLVerifyParam *param);
/* SSL_ConnectAndVerify without a parameter (chain verification only). */
Bool SSL_Connect(SSLSock sock);

/* Server handshake: start (TRUE when started), then finish (TRUE when done). */
Bool SSL_SocketAccept(SSLSock sock);
Bool SSL_CompleteAccept(SSLSock sock);

/* The connection's verify result and the peer's common name against the host. */
Bool SSL_CheckPeer(SSLSock sock, const char *host, Bool allowSelfSigned);
/* The thumbprint check of one certificate (see above). */
Bool SSL_VerifyX509(SSLVerifyParam *param, struct x509_st *cert);
/* A certificate (PEM text) and its chain for the default context. */
void SSL_SetCertChain(char **pemCerts, int count);

/* Blocking transfers: bytes moved, 0 at the end of the stream, or -1. */
ssize_t SSL_SocketRead(SSLSock sock, void *buf, size_t size);
ssize_t SSL_SocketWrite(SSLSock sock, const void *buf, size_t size);
/* Non-blocking transfers: bytes moved, 0 (try again later), or -1. */
ssize_t SSL_SocketTryRead(SSLSock sock, void *buf, size_t size);
ssize_t SSL_SocketTryWrite(SSLSock sock, const void *buf, size_t size);

int SSL_SocketPending(SSLSock sock);
Bool SSL_WantRead(SSLSock sock);
Bool SSL_WantWrite(SSLSock sock);
int SSL_Want(SSLSock sock);
long SSL_SetMode(SSLSock sock, long mode);

/* Ends the socket whatever its state; the result of close() when it owns the fd, else 0. */
int SSL_CloseSocket(SSLSock sock);
/* Warns every error in OpenSSL's queue and empties it. */
void SSL_PrintErrors(void);

/* Time limit of a handshake in milliseconds (process-wide; at least 1). */
void SSL_SetHandshakeTimeout(int milliseconds);
int SSL_GetHandshakeTimeout(void);

#ifdef __cplusplus
}
#endif

#endif /* SSL_SOCKET_H */
