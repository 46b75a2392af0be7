/*
 * Inside the library: the guarded entry points of the OpenSSL functions the system uses
 * (one per function, same name and signature) and the wrapper state that the SSL
 * sockets and the RSA and DSA code share.
 *
 * Each entry point calls through its pointer in the wrapper's function table when the
 * function was found in the loaded library and otherwise ends the process through Panic
 * ("SSL wrapper: invoked uninitialized function <name>!"). The entry points are not
 * exported from the shared library, so they never stand in for the real OpenSSL of a
 * program that links it. Do not include OpenSSL's own headers beside this one.
 */
#ifndef SSL_WRAPPER_H
#define SSL_WRAPPER_H

#include <stddef.h>

#include "vm_basic_types.h"
#include "ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's types, as opaque records (the tags are OpenSSL's). */
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_cipher_st SSL_CIPHER;
typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_store_st X509_STORE;
typedef struct X509_name_st X509_NAME;
typedef struct x509_lookup_st X509_LOOKUP;
typedef struct x509_lookup_method_st X509_LOOKUP_METHOD;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct rsa_st RSA;
typedef struct dsa_st DSA;
typedef struct dh_st DH;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct bignum_st BIGNUM;
typedef struct stack_st OPENSSL_STACK;
typedef int pem_password_cb(char *buf, int size, int rwflag, void *userdata);
typedef int CRYPTO_EX_new(void *parent, void *ptr, void *ad, int idx, long argl, void *argp);
typedef void CRYPTO_EX_free(void *parent, void *ptr, void *ad, int idx, long argl,
                            void *argp);
typedef int CRYPTO_EX_dup(void *to, const void *from, void **fromData, int idx, long argl,
                          void *argp);

/* The random-method record (the layout of the current library generation). */
typedef struct rand_meth_st {
   int (*seed)(const void *buf, int num);
   int (*bytes)(unsigned char *buf, int num);
   void (*cleanup)(void);
   int (*add)(const void *buf, int num, double entropy);
   int (*pseudorand)(unsigned char *buf, int num);
   int (*status)(void);
} RAND_METHOD;

typedef struct aes_key_st {
   unsigned int rd_key[4 * 15];
   int rounds;
} AES_KEY;

typedef unsigned char DES_cblock[8];
typedef const unsigned char const_DES_cblock[8];
typedef struct DES_ks {
   union {
      DES_cblock cblock;
      unsigned int deslong[2];
   } ks[16];
} DES_key_schedule;

/* Constants of the calls the library makes. */
#define SSLWRAP_BIO_CTRL_INFO            3
#define SSLWRAP_RSA_PKCS1_OAEP_PADDING   4
#define SSLWRAP_NID_sha1                 64
#define SSLWRAP_NID_commonName           13
#define SSLWRAP_SSL_VERIFY_PEER          1
#define SSLWRAP_SSL_CTRL_EXTRA_CHAIN_CERT 14

#pragma GCC visibility push(hidden)
#define SSL_WRAP(lib, ret, name, params, args) ret name params;
#include "sslFunctions.h"
#undef SSL_WRAP
#pragma GCC visibility pop

/*
 * Opens one of the two libraries (see ssl.cc for the places tried); clears *useSystem
 * when no system copy was acceptable. Panics when nothing opens.
 */
void *SSLLoadSharedLibrary(const char *libDir, const char *name, const char *altName,
                           Bool isLibCrypto, Bool *useSystem, Bool checkVersion);
/*
 * The guarded entry point of a wrapped function by name (NULL for names outside the
 * table), for callers outside the library that cannot link the hidden entry points.
 */
void *SSLGetEntryPoint(const char *name);

/* The wrapper state the SSL sockets work with. */
Bool SSLIsInitialized(void);
SSL_CTX *SSLGetDefaultContext(void);
int SSLGetExDataIndex(void);
Bool SSLGetRequireServerCert(void);
Bool SSLGetServerCertLoaded(void);
void SSLSetServerCertLoaded(Bool loaded);
/* The wrapper's own copies; valid until they are set again or SSL_Exit. */
const char *SSLGetServerCertPath(void);
const char *SSLGetServerKeyPath(void);
/* Whether the loaded library is OpenSSL 1.1 or later. */
Bool SSLIsModernLibrary(void);
/* The version number the loaded libcrypto reports (0 before SSL_Init). */
unsigned long SSLGetLibraryVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* SSL_WRAPPER_H */
