/*
 * SSL sockets over the SSL wrapper's default context.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <limits.h>

#include <new>

#include "log.h"
#include "procId.h"
#include "sslSocket.h"
#include "sslWrapper.h"
#include "str.h"
#include "syncMutex.h"
#include "vm_assert.h"

// Wraps a descriptor in a socket object that passes bytes through untouched until a connect or
// accept attaches an OpenSSL session, after which reads and writes go through that session. A
// client calls SSL_ConnectAndVerify, which runs the whole handshake; a server calls
// SSL_SocketAccept for the first step and then SSL_CompleteAccept for the rest. Both judge
// progress by the code of SSL_get_error and give up at a deadline. A failed handshake marks the
// socket for good, and later transfers then end with EPERM. SSL_CloseSocket must come last, as it
// frees the object.
#define SSLSOCK_SOURCE "lib/ssl/sslSocket"

namespace {

/* OpenSSL's constants used here (the same in every library generation). */
const int SSLERR_NONE = 0;
const int SSLERR_SSL = 1;
const int SSLERR_WANT_READ = 2;
const int SSLERR_WANT_WRITE = 3;
const int SSLERR_ZERO_RETURN = 6;
const int SSLWANT_WRITING = 2;
const int SSLWANT_READING = 3;
const int SSLFILETYPE_PEM = 1;
const int SSLCTRL_MODE = 33;
const long X509V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT = 18;
const long X509V_ERR_SELF_SIGNED_CERT_IN_CHAIN = 19;

// Longest single wait between two handshake steps; the deadline is looked at again after each
// wait.
const int SSL_RETRY_MS = 100;

// The direction whose SSL call was left unfinished by the try transfers; SSLTryTransfer holds back
// the other direction while one is set.
enum SSLPending { SSL_PENDING_NONE = 0, SSL_PENDING_READ = 1, SSL_PENDING_WRITE = 2 };

// Shared by all sockets of the process. A connect reads it as its handshake begins, an accept when
// SSL_CompleteAccept computes the deadline.
int sslHandshakeTimeoutMs = 120 * 1000;
Bool sslDefaultVerifyPathsLoaded = FALSE;

// Uses the monotonic clock, so a change of the wall clock neither shortens nor stretches a
// handshake. For example 5 s and 250000000 ns give 5250.
int64
SSLNowMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// State of one socket. The handshake functions set the session up, the transfer functions read it,
// and SSL_CloseSocket releases it.
struct SSLSockStruct {
   // NULL until a connect or accept creates the session. It stays set after a failed handshake, so
   // that SSL_CloseSocket can free it.
   SSL *connection;
   int fd;
   // Chooses between plain read/write and SSL_read/SSL_write. An accept sets it after the first
   // handshake step, a connect only after the whole handshake.
   Bool encrypted;
   // TRUE when the descriptor belongs to this object and is closed along with it.
   Bool closeFd;
   // Once TRUE it is not reset: connect, accept and the transfers refuse with EPERM, and closing
   // skips the SSL shutdown.
   Bool failed;
   int pending;
   // Last SSL_get_error code. It also carries the handshake's state from SSL_SocketAccept to
   // SSL_CompleteAccept.
   int lastError;
   int64 handshakeStart;
   // Taken only by the try transfers; the other functions do not lock, so their callers must keep
   // threads apart.
   SyncRecMutex lock;
};

namespace {

/*
 * The descriptor is non-blocking for the length of a handshake step, so that a peer that
 * stops answering cannot hold the caller past the time-out; its own flags come back after.
 */
class SSLNonBlocking {
public:
   explicit SSLNonBlocking(int fd) : fd(fd), flags(fcntl(fd, F_GETFL))
   {
      // A descriptor that is already non-blocking, or whose flags cannot be read, is left alone
      // here, and the destructor makes the same test so that it is left alone there too.
      if (flags >= 0 && !(flags & O_NONBLOCK)) {
         fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      }
   }
   ~SSLNonBlocking()
   {
      if (flags >= 0 && !(flags & O_NONBLOCK)) {
         fcntl(fd, F_SETFL, flags);
      }
   }
   // A copy would put the flags back a second time, possibly while the original still needs the
   // descriptor non-blocking.
   SSLNonBlocking(const SSLNonBlocking &) = delete;
   SSLNonBlocking &operator=(const SSLNonBlocking &) = delete;

private:
   int fd;
   int flags;
};

/* Waits up to the retry interval (never past the deadline) for the wanted direction. */
void
SSLWaitForPeer(int fd, int error, int64 deadline)
{
   int64 left = deadline - SSLNowMs();
   // With 5000 ms left this waits 100, with 30 left it waits 30, and past the deadline it waits 0.
   // The comparison is made in 64 bits, so the cast to int sees only small values.
   int wait = left < SSL_RETRY_MS ? (int)(left > 0 ? left : 0) : SSL_RETRY_MS;
   struct pollfd p = { fd, (short)(error == SSLERR_WANT_WRITE ? POLLOUT : POLLIN), 0 };
   (void)poll(&p, 1, wait);
}

// Must directly follow the SSL call that returned ret, on the same thread, because SSL_get_error
// also looks at that thread's error queue.
int
SSLClassify(SSL *ssl, int ret)
{
   int code = SSL_get_error(ssl, ret);
   if (code == SSLERR_SSL) {
      Warning("SSL: Unknown SSL Error\n");
   } else if (code == SSLERR_WANT_READ || code == SSLERR_WANT_WRITE) {
      // Lets callers tell "try again" from a real failure by errno alone; SSL_RelayToPlain depends
      // on this to keep its loop open.
      errno = EAGAIN;
   }
   return code;
}

// Makes the failure permanent for this socket and sets the errno that later calls on it report as
// well.
void
SSLMarkFailed(SSLSock sock)
{
   sock->failed = TRUE;
   errno = EPERM;
}

// The format must consume exactly two strings; callers with a single text pass "%s%s" and an empty
// second one. A NULL param means nobody wants the reason.
void
SSLSetResult(SSLVerifyParam *param, const char *fmt, const char *a, const char *b)
{
   if (param != NULL) {
      snprintf(param->resultText, sizeof param->resultText, fmt, a, b);
   }
}

/* "AB:CD:..." of the certificate's SHA-1 digest; FALSE when it cannot be computed. */
Bool
SSLThumbprint(X509 *cert, char out[SSL_THUMBPRINT_SIZE])
{
   unsigned char md[64];
   unsigned int len = 0;
   out[0] = '\0';
   if (cert == NULL || !X509_digest(cert, EVP_sha1(), md, &len) || len == 0) {
      return FALSE;
   }
   size_t pos = 0;
   // Two bytes AB and 01 give "AB:01": the first takes two characters, each later one three with
   // its colon. The bound ends the text early rather than cut a byte in half, and keeps room for
   // the terminator.
   for (unsigned int i = 0; i < len; i++) {
      size_t need = i == 0 ? 2 : 3;
      if (pos + need > SSL_THUMBPRINT_SIZE - 2) {
         break;
      }
      pos += (size_t)snprintf(out + pos, SSL_THUMBPRINT_SIZE - pos, i == 0 ? "%02X" : ":%02X",
                              md[i]);
   }
   return TRUE;
}

void
SSLCommonName(X509 *cert, char *buf, int size)
{
   buf[0] = '\0';
   // A negative result means the subject has no common name. The empty string then left in buf
   // cannot equal a non-empty host name.
   if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), SSLWRAP_NID_commonName, buf,
                                 size) < 0) {
      buf[0] = '\0';
   }
}

/* Records what a verification learns of the server certificate. */
void
SSLNoteCertificate(SSLVerifyParam *param, X509 *cert)
{
   // Clears any earlier mismatch, so the callback must call this before it compares the host name.
   param->hostNameMismatch = FALSE;
   param->selfSigned = X509_NAME_cmp(X509_get_subject_name(cert),
                                     X509_get_issuer_name(cert)) == 0;
}

/*
 * Verification of each certificate of the server's chain, deepest first. With a pinned
 * thumbprint the server certificate alone decides; without one, OpenSSL's verdict on the
 * chain and the host name do.
 */
int
SSLVerifyCallback(int preverifyOk, X509_STORE_CTX *store)
{
   // OpenSSL hands the callback only the store context; the session is found from it, and the
   // caller's param from the session's ex data. The param is NULL for SSL_Connect.
   SSL *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
   SSLVerifyParam *param = ssl != NULL
      ? static_cast<SSLVerifyParam *>(SSL_get_ex_data(ssl, SSLGetExDataIndex())) : NULL;
   X509 *cert = X509_STORE_CTX_get_current_cert(store);
   int depth = X509_STORE_CTX_get_error_depth(store);
   bool checking = SSL_GetCertificateCheck() != SSL_CERTCHECK_OFF;

   if (param != NULL && param->thumbprint[0] != '\0') {
      // Issuers above the server certificate pass whatever OpenSSL thinks of them, since the
      // pinned thumbprint at depth 0 settles the matter.
      return depth > 0 ? 1 : (SSL_VerifyX509(param, cert) ? 1 : 0);
   }

   bool ok = preverifyOk != 0;
   // Large enough for the longest host text: two names cut at 256 characters plus 29 of wording
   // make 541, and the terminator.
   char why[600] = "";
   if (!ok) {
      long err = X509_STORE_CTX_get_error(store);
      snprintf(why, sizeof why, "certificate does not verify (%ld: %s)", err,
               X509_verify_cert_error_string(err));
   }
   if (depth == 0 && param != NULL && cert != NULL) {
      char seen[SSL_THUMBPRINT_SIZE];
      SSLNoteCertificate(param, cert);
      if (SSLThumbprint(cert, seen)) {
         // Hands the thumbprint back to the caller, who left it empty, so that it can be shown or
         // pinned for a later connection.
         memcpy(param->thumbprint, seen, sizeof seen);
      }
      // The name is compared only when the chain itself passed, so that an earlier reason in why
      // is not overwritten.
      if (ok && param->hostName[0] != '\0') {
         char cn[257];
         SSLCommonName(cert, cn, sizeof cn);
         if (strcasecmp(cn, param->hostName) != 0) {
            param->hostNameMismatch = TRUE;
            ok = false;
            snprintf(why, sizeof why, "common name %.256s is not the host %.256s", cn,
                     param->hostName);
         }
      }
   }
   if (ok) {
      return 1;
   }
   // With checks off the certificate is accepted, yet the self-signed and mismatch notes in param
   // stay as found for the caller to read.
   if (!checking) {
      Warning("SSL: accepting an unverified certificate (certificate checks are off): %s\n",
              why);
      return 1;
   }
   Warning("SSL: certificate rejected: %s\n", why);
   SSLSetResult(param, "%s%s", why, "");
   return 0;
}

} // namespace

// Takes over fd only if closeFd is TRUE. No session exists yet, so transfers are plain until a
// handshake function is called.
extern "C" SSLSock
SSL_NewSocket(int fd, Bool closeFd)
{
   SSLSock sock = new (std::nothrow) SSLSockStruct();
   if (sock == NULL) {
      Panic("MEM_ALLOC %s:%d\n", SSLSOCK_SOURCE, __LINE__);
   }
   sock->connection = NULL;
   sock->fd = fd;
   sock->encrypted = FALSE;
   sock->closeFd = closeFd;
   sock->failed = FALSE;
   sock->pending = SSL_PENDING_NONE;
   sock->lastError = SSLERR_NONE;
   sock->handshakeStart = 0;
   if (!SyncRecMutex_Init(&sock->lock, NULL)) {
      Panic("NOT_IMPLEMENTED %s:%d\n", SSLSOCK_SOURCE, __LINE__);
   }
   return sock;
}

extern "C" int
SSL_GetFd(SSLSock sock)
{
   return sock->fd;
}

// Empties the calling thread's OpenSSL error queue into the log, oldest first, so nothing is left
// to colour a later SSL_get_error.
extern "C" void
SSL_PrintErrors(void)
{
   unsigned long e;
   while ((e = ERR_get_error()) != 0) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      Warning("SSL Error: %s\n", buf);
   }
}

extern "C" void
SSL_SetHandshakeTimeout(int milliseconds)
{
   // Zero and negative values become 1 ms, so the timeout is always positive.
   sslHandshakeTimeoutMs = milliseconds > 0 ? milliseconds : 1;
}

extern "C" int
SSL_GetHandshakeTimeout(void)
{
   return sslHandshakeTimeoutMs;
}

// Compares the certificate's SHA-1 thumbprint with the one in param. The comparison is exact, so a
// pinned value must be in upper case with colons: "ab:01" does not match "AB:01".
extern "C" Bool
SSL_VerifyX509(SSLVerifyParam *param, X509 *cert)
{
   char seen[SSL_THUMBPRINT_SIZE];
   SSLNoteCertificate(param, cert);
   if (!SSLThumbprint(cert, seen) || seen[0] == '\0') {
      SSLSetResult(param, "%s%s", "the certificate thumbprint cannot be computed", "");
      return FALSE;
   }
   if (strncmp(seen, param->thumbprint, SSL_THUMBPRINT_SIZE) == 0) {
      return TRUE;
   }
   // Replaces the expected thumbprint with the one presented; a caller that needs the pinned value
   // again must keep its own copy.
   memcpy(param->thumbprint, seen, sizeof seen);

   char cn[513];
   SSLCommonName(cert, cn, sizeof cn);
   if (SSL_GetCertificateCheck() == SSL_CERTCHECK_OFF) {
      Warning("SSL_VerifyX509: accepting thumbprint mismatch (certificate checks are off) "
              "for certificate with subject name: %s, %s\n", cn, seen);
      return TRUE;
   }
   Warning("SSL_VerifyX509: Thumbprint mismatch for certificate with subject name: %s, %s\n",
           cn, seen);
   SSLSetResult(param, "Thumbprint mismatch: the server presented %s (subject %.256s)", seen,
                cn);
   return FALSE;
}

// Runs the client handshake to its end, blocking for at most about the handshake timeout. param
// may be NULL; otherwise it supplies the expected thumbprint or host and receives the findings and
// a reason on failure.
extern "C" Bool
SSL_ConnectAndVerify(SSLSock sock, SSLVerifyParam *param)
{
   if (!SSLIsInitialized()) {
      Panic("ASSERT %s:%d bugNr=%d\n", SSLSOCK_SOURCE, __LINE__, 37562);
   }
   if (sock->failed) {
      errno = EPERM;
      return FALSE;
   }
   SSL_CTX *ctx = SSLGetDefaultContext();
   // The default context is shared, so the roots are loaded once. Errors left by that load are
   // cleared lest they be taken for errors of the handshake.
   if (!sslDefaultVerifyPathsLoaded) {
      /* The system's trusted roots judge chains that no thumbprint pins. */
      SSL_CTX_set_default_verify_paths(ctx);
      ERR_clear_error();
      sslDefaultVerifyPathsLoaded = TRUE;
   }
   if (param != NULL) {
      // Emptied first because the code below fills in a general reason only where the verify
      // callback has not left a more exact one.
      param->resultText[0] = '\0';
   }

   SSL *ssl = SSL_new(ctx);
   if (ssl == NULL) {
      SSL_PrintErrors();
      Warning("Error creating sslCnx from ssl_ctx\n");
      SSLMarkFailed(sock);
      return FALSE;
   }
   sock->connection = ssl;
   SSL_set_connect_state(ssl);
   // Must be in place before SSL_connect, since the verify callback runs inside it and looks param
   // up here.
   SSL_set_ex_data(ssl, SSLGetExDataIndex(), param);
   SSL_set_verify(ssl, SSLWRAP_SSL_VERIFY_PEER, SSLVerifyCallback);

   Bool ok = FALSE;
   if (!SSL_set_fd(ssl, sock->fd)) {
      SSL_PrintErrors();
      Warning("Error setting fd for SSL connection\n");
   } else {
      // Lives to the end of this branch, so the descriptor has its own flags back before the
      // function returns.
      SSLNonBlocking nb(sock->fd);
      int64 deadline = SSLNowMs() + sslHandshakeTimeoutMs;
      int err = SSL_get_error(ssl, SSL_connect(ssl));
      // A rejected certificate ends the loop as well, because it yields an error other than the
      // two wants.
      while ((err == SSLERR_WANT_READ || err == SSLERR_WANT_WRITE) && SSLNowMs() < deadline) {
         SSLWaitForPeer(sock->fd, err, deadline);
         err = SSLClassify(ssl, SSL_connect(ssl));
      }
      sock->lastError = err;
      if (err != SSLERR_NONE) {
         // A want left over after the loop can only mean that the deadline passed.
         if (err == SSLERR_WANT_READ || err == SSLERR_WANT_WRITE) {
            Warning("SSL: handshake timed out after %d ms\n", sslHandshakeTimeoutMs);
            if (param != NULL && param->resultText[0] == '\0') {
               SSLSetResult(param, "%s%s", "the handshake timed out", "");
            }
         }
         SSL_PrintErrors();
         Warning("SSL: connect failed\n");
      } else {
         int bits = 0;
         const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
         SSL_CIPHER_get_bits(cipher, &bits);
         Log("SSL: connected with %s (%d bits)\n", SSL_CIPHER_get_name(cipher), bits);
         sock->encrypted = TRUE;
         ok = TRUE;
      }
   }
   // param belongs to the caller and may be gone after the return, so the session must not keep a
   // pointer to it.
   SSL_set_ex_data(ssl, SSLGetExDataIndex(), NULL);
   if (!ok) {
      if (param != NULL && param->resultText[0] == '\0') {
         SSLSetResult(param, "%s%s", "the secure connection could not be made", "");
      }
      SSLMarkFailed(sock);
   }
   return ok;
}

// Without a param there is no thumbprint or host name to compare, so the callback goes by
// OpenSSL's verdict on the chain alone.
extern "C" Bool
SSL_Connect(SSLSock sock)
{
   Warning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
   return SSL_ConnectAndVerify(sock, NULL);
}

namespace {

/* The server certificate and key of the wrapper's settings, read as root. */
bool
SSLLoadServerCertificate(SSL_CTX *ctx)
{
   uid_t euid = geteuid();
   // Stays false when the process is already root or the change is refused; the load then goes on
   // with the rights it has, and nothing is put back afterwards.
   bool raised = euid != 0 && ProcId_SetResUid((uid_t)-1, 0, (uid_t)-1) == 0;
   bool ok = true;
   if (SSL_CTX_use_certificate_file(ctx, SSLGetServerCertPath(), SSLFILETYPE_PEM) <= 0 ||
       SSL_CTX_use_PrivateKey_file(ctx, SSLGetServerKeyPath(), SSLFILETYPE_PEM) <= 0) {
      SSL_PrintErrors();
      Warning("Error loading server certificate\n");
      ok = false;
   } else if (!SSL_CTX_check_private_key(ctx)) {
      SSL_PrintErrors();
      Warning("Error verifying server certificate\n");
      ok = false;
   }
   // Reached whether the load worked or not, as the branches above only set ok; an early return
   // there would leave the process with the raised id.
   if (raised) {
      uid_t back = getuid() == 0 ? 0 : getuid();
      if (ProcId_SetResUid((uid_t)-1, back, (uid_t)-1) != 0) {
         Panic("SSL: cannot restore the effective user id\n");
      }
   }
   return ok;
}

} // namespace

// Takes only the first handshake step and returns TRUE even if that step wants more or failed. The
// outcome waits in lastError, so SSL_CompleteAccept has to be called before the session is used.
extern "C" Bool
SSL_SocketAccept(SSLSock sock)
{
   if (sock->failed) {
      errno = EPERM;
      return FALSE;
   }
   SSL_CTX *ctx = SSLGetDefaultContext();
   if (!SSLGetServerCertLoaded()) {
      // A failed load stops the accept only where a certificate is required, and the flag then
      // stays unset so the next accept tries again. Otherwise the flag is set and the load is not
      // repeated.
      if (!SSLLoadServerCertificate(ctx) && SSLGetRequireServerCert()) {
         SSLMarkFailed(sock);
         return FALSE;
      }
      SSLSetServerCertLoaded(TRUE);
   }

   SSL *ssl = SSL_new(ctx);
   if (ssl == NULL) {
      SSL_PrintErrors();
      Warning("Error Creating SSL connection structure\n");
      SSLMarkFailed(sock);
      return FALSE;
   }
   sock->connection = ssl;
   SSL_set_accept_state(ssl);
   if (!SSL_set_fd(ssl, sock->fd)) {
      SSL_PrintErrors();
      Warning("Error setting fd for SSL connection\n");
      SSLMarkFailed(sock);
      return FALSE;
   }
   sock->handshakeStart = SSLNowMs();
   {
      SSLNonBlocking nb(sock->fd);
      sock->lastError = SSL_get_error(ssl, SSL_accept(ssl));
   }
   sock->encrypted = TRUE;
   return TRUE;
}

extern "C" Bool
SSL_CompleteAccept(SSLSock sock)
{
   if (sock->failed || sock->connection == NULL) {
      errno = EPERM;
      return FALSE;
   }
   // Counted from the first step, not from this call: with the default 120 s, a call made 5 s
   // after SSL_SocketAccept has 115 s left.
   int64 deadline = sock->handshakeStart + sslHandshakeTimeoutMs;
   {
      SSLNonBlocking nb(sock->fd);
      // Not entered when the first step already finished or failed, so nothing is waited for in
      // those cases.
      while (sock->lastError == SSLERR_WANT_READ || sock->lastError == SSLERR_WANT_WRITE) {
         if (SSLNowMs() >= deadline) {
            Warning("SSL: handshake timed out after %d ms\n", sslHandshakeTimeoutMs);
            // Leaves the want code in lastError, which leads to the failure path below.
            break;
         }
         SSLWaitForPeer(sock->fd, sock->lastError, deadline);
         sock->lastError = SSL_get_error(sock->connection, SSL_accept(sock->connection));
      }
   }
   if (sock->lastError == SSLERR_NONE) {
      return TRUE;
   }
   SSL_PrintErrors();
   SSLMarkFailed(sock);
   return FALSE;
}

// Checks a finished session after the fact: OpenSSL's stored verdict first, then the common name,
// ignoring case. A NULL host returns FALSE.
extern "C" Bool
SSL_CheckPeer(SSLSock sock, const char *host, Bool allowSelfSigned)
{
   if (sock->connection == NULL) {
      return FALSE;
   }
   long result = SSL_get_verify_result(sock->connection);
   if (result != 0) {
      // allowSelfSigned excuses just these two verdicts; an expired certificate, for example, is
      // still refused. The name must match even then.
      if (allowSelfSigned && (result == X509V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                              result == X509V_ERR_SELF_SIGNED_CERT_IN_CHAIN)) {
         Warning("SSL: Self signed certificate in chain\n");
      } else {
         Warning("SSL: Peer certificate does not verify (%d)\n", (int)result);
         return FALSE;
      }
   }
   X509 *cert = SSL_get_peer_certificate(sock->connection);
   if (cert == NULL) {
      Warning("SSL: Could not get the peer certificate\n");
      return FALSE;
   }
   char cn[257];
   SSLCommonName(cert, cn, sizeof cn);
   X509_free(cert);
   if (host != NULL && strcasecmp(cn, host) == 0) {
      return TRUE;
   }
   Warning("SSL: Peer common name does not match host (%s != %s)!\n", cn,
           host != NULL ? host : "");
   return FALSE;
}

// Installs PEM texts in the shared default context: entry 0 as the certificate itself, the others
// as extra chain certificates in the order given. It stops at the first bad entry, and those
// already installed remain.
extern "C" void
SSL_SetCertChain(char **pemCerts, int count)
{
   SSL_CTX *ctx = SSLGetDefaultContext();
   for (int i = 0; i < count; i++) {
      BIO *bio = BIO_new_mem_buf(pemCerts[i], (int)strlen(pemCerts[i]) + 1);
      if (bio == NULL) {
         Warning("SSL: Failed to create BIO");
         return;
      }
      X509 *cert = PEM_read_bio_X509(bio, NULL, NULL, NULL);
      BIO_free(bio);
      if (cert == NULL) {
         Warning(i == 0 ? "SSL: Invalid certificate in chain (%d):\n%s\n"
                        : "SSL: Invalid certificate in chain (%d):\n%s", i, pemCerts[i]);
         SSL_PrintErrors();
         return;
      }
      if (i == 0) {
         int ok = SSL_CTX_use_certificate(ctx, cert);
         X509_free(cert);   // the context holds its own reference
         if (!ok) {
            Warning("SSL: Failed to use certificate (%d):\n%s\n", i, pemCerts[i]);
            SSL_PrintErrors();
            return;
         }
      } else if (!SSL_CTX_ctrl(ctx, SSLWRAP_SSL_CTRL_EXTRA_CHAIN_CERT, 0, cert)) {
         // On success the context takes over the certificate without adding a reference, so it is
         // freed only here, on failure; freeing it after success would leave the context with a
         // dangling pointer.
         X509_free(cert);
         Warning("SSL: Failed to use certificate (%d): %s", i, pemCerts[i]);
         SSL_PrintErrors();
         return;
      }
   }
}

// Returns the byte count, 0 at the end of the stream, or -1. An encrypted read that must be
// repeated gives -1 with EAGAIN, and errors here do not mark the socket as failed.
extern "C" ssize_t
SSL_SocketRead(SSLSock sock, void *buf, size_t size)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return read(sock->fd, buf, size);
   }
   // SSL_read takes an int, so larger sizes are cut to INT_MAX and the caller gets a short read.
   int n = SSL_read(sock->connection, buf, size > INT_MAX ? INT_MAX : (int)size);
   sock->lastError = SSLClassify(sock->connection, n);
   if (sock->lastError == SSLERR_ZERO_RETURN) {
      return 0;   // the peer closed the connection cleanly
   }
   return sock->lastError != SSLERR_NONE ? -1 : n;
}

// May write less than size. After EAGAIN the call must be repeated with the same bytes, because
// OpenSSL may already hold a record made from them.
extern "C" ssize_t
SSL_SocketWrite(SSLSock sock, const void *buf, size_t size)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!sock->encrypted) {
      return write(sock->fd, buf, size);
   }
   int n = SSL_write(sock->connection, buf, size > INT_MAX ? INT_MAX : (int)size);
   sock->lastError = SSLClassify(sock->connection, n);
   return sock->lastError != SSLERR_NONE ? -1 : n;
}

namespace {

// Shared body of the try calls. A 0 can mean that the lock is taken, the other direction is
// unfinished or the peer is not ready; -1 is an error.
ssize_t
SSLTryTransfer(SSLSock sock, void *buf, size_t size, bool isRead)
{
   if (sock->failed) {
      errno = EPERM;
      return -1;
   }
   if (!SyncRecMutex_TryLock(&sock->lock)) {
      return 0;
   }
   ssize_t result;
   // After a read that wanted more, pending is SSL_PENDING_READ, and writes return 0 until a read
   // has gone through; the same holds the other way round.
   int blocked = isRead ? SSL_PENDING_WRITE : SSL_PENDING_READ;
   if (sock->pending == blocked) {
      result = 0;
   } else if (!sock->encrypted) {
      result = isRead ? read(sock->fd, buf, size) : write(sock->fd, buf, size);
      if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         result = 0;
      }
   } else {
      int len = size > INT_MAX ? INT_MAX : (int)size;
      int n = isRead ? SSL_read(sock->connection, buf, len)
                     : SSL_write(sock->connection, buf, len);
      int err = SSLClassify(sock->connection, n);
      sock->lastError = err;
      if (err == SSLERR_NONE) {
         sock->pending = SSL_PENDING_NONE;
         result = n;
      } else if (err == SSLERR_WANT_READ || err == SSLERR_WANT_WRITE) {
         if (sock->pending == SSL_PENDING_NONE) {
            sock->pending = isRead ? SSL_PENDING_READ : SSL_PENDING_WRITE;
         }
         // No byte was delivered; pending now makes sure that this same direction is the one taken
         // up next.
         result = 0;
      } else {
         // A clean close by the peer also lands here, so it gives -1 and marks the socket, where
         // SSL_SocketRead would return 0.
         SSLMarkFailed(sock);
         result = -1;
      }
   }
   SyncRecMutex_Unlock(&sock->lock);
   // Set again because unlocking may have changed errno since SSLMarkFailed.
   if (result < 0 && sock->failed) {
      errno = EPERM;
   }
   return result;
}

} // namespace

extern "C" ssize_t
SSL_SocketTryRead(SSLSock sock, void *buf, size_t size)
{
   return SSLTryTransfer(sock, buf, size, true);
}

extern "C" ssize_t
SSL_SocketTryWrite(SSLSock sock, const void *buf, size_t size)
{
   // The const is dropped only to share one function; with isRead false the buffer is just read
   // from.
   return SSLTryTransfer(sock, const_cast<void *>(buf), size, false);
}

// Counts bytes already decrypted inside the session. Poll cannot see them, so a caller must ask
// here before it waits on the descriptor.
extern "C" int
SSL_SocketPending(SSLSock sock)
{
   return sock->encrypted && sock->connection != NULL ? SSL_pending(sock->connection) : 0;
}

extern "C" int
SSL_Want(SSLSock sock)
{
   return sock->connection != NULL ? SSL_want(sock->connection) : 1 /* SSL_NOTHING */;
}

extern "C" Bool
SSL_WantRead(SSLSock sock)
{
   return SSL_Want(sock) == SSLWANT_READING;
}

extern "C" Bool
SSL_WantWrite(SSLSock sock)
{
   return SSL_Want(sock) == SSLWANT_WRITING;
}

// SSL_ctrl adds the given bits to the session's mode and returns the new mask. Without a session
// nothing is stored, so call it after a connect or accept has created one.
extern "C" long
SSL_SetMode(SSLSock sock, long mode)
{
   return sock->connection != NULL ? SSL_ctrl(sock->connection, SSLCTRL_MODE, mode, NULL) : 0;
}

// Frees the socket, which must not be used afterwards. The result is that of close, or 0 if the
// descriptor stays with the caller.
extern "C" int
SSL_CloseSocket(SSLSock sock)
{
   if (sock == NULL) {
      return 0;
   }
   if (sock->connection != NULL) {
      if (sock->encrypted && !sock->failed) {
         // Sends the close notice without waiting for the peer's; this needs the descriptor, so it
         // comes before the close below.
         SSL_shutdown(sock->connection);
      }
      SSL_free(sock->connection);
      // The error queue belongs to the thread, not the session; leftovers could be mistaken for
      // errors of another socket.
      ERR_clear_error();
   }
   int ret = 0;
   if (sock->closeFd) {
      ret = close(sock->fd);
   }
   SyncRecMutex_Destroy(&sock->lock);
   delete sock;
   return ret;
}
