/*
 * The SSL wrapper: OpenSSL (libcrypto and libssl) is not linked into the library but
 * opened by file name at run time, once per process, by SSL_Init. It also owns the
 * process-wide OpenSSL set-up: the default TLS context with its options and cipher list,
 * Diffie-Hellman parameters, and the paths of the server certificate, key and DH files
 * (by default under /etc/zorvik/ssl).
 *
 * A library that cannot be found, or a default context that cannot be made, ends the
 * process through Panic. The OpenSSL functions themselves are reached through the
 * guarded entry points of sslWrapper.h, inside the library only.
 */
#ifndef SSL_WRAPPER_PUBLIC_H
#define SSL_WRAPPER_PUBLIC_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Gives the library directory: called with (default, preference name), returns a new
 * string the wrapper frees.
 */
typedef char *(*SSLLibFn)(const char *defaultDir, const char *prefName);

/* Every caller passes "/usr/lib/zorvik" and "libdir". Does nothing the second time. */
void SSL_Init(SSLLibFn getLibFn, const char *defaultLib, const char *name);
void SSL_InitEx(SSLLibFn getLibFn, const char *defaultLib, const char *name,
                Bool useSystem, Bool checkVersion);
void SSL_Exit(void);

/* 1 makes a certificate thumbprint mismatch fail; 0 (the default) and -1 do not. */
void SSL_SetCertificateCheck(int mode);
int SSL_GetCertificateCheck(void);
/* Whether a server-side socket fails when its certificate or key cannot be loaded. */
void SSL_SetRequireServerCert(Bool required);
/* NULL leaves a path as it is. */
void SSL_SetServerCertPaths(const char *certPath, const char *keyPath);
void SSL_SetDHParamPaths(const char *dh512Path, const char *dh1024Path);
/* Cipher list of the default context; OpenSSL's answer (1 on success). */
int SSL_SetCipherList(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* SSL_WRAPPER_PUBLIC_H */
