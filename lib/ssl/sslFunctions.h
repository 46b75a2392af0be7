/*
 * The OpenSSL functions the system calls, one line each:
 *    SSL_WRAP(library, return type, name, (parameters), (arguments))
 * library is SSL (libssl) or CRYPTO (libcrypto). Including this file with SSL_WRAP
 * defined expands the list; sslWrapper.h and ssl.cc make the declarations, the function
 * table, the names to resolve and the guarded entry points from it.
 */

/* libssl */
SSL_WRAP(SSL, const SSL_CIPHER *, SSL_get_current_cipher, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_CIPHER_get_bits, (const SSL_CIPHER *c, int *algBits), (c, algBits))
SSL_WRAP(SSL, const char *, SSL_CIPHER_get_name, (const SSL_CIPHER *c), (c))
SSL_WRAP(SSL, int, SSL_get_error, (const SSL *s, int ret), (s, ret))
SSL_WRAP(SSL, long, SSL_get_verify_result, (const SSL *s), (s))
SSL_WRAP(SSL, X509 *, SSL_get_peer_certificate, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_library_init, (void), ())
SSL_WRAP(SSL, void, SSL_load_error_strings, (void), ())
SSL_WRAP(SSL, int, SSL_peek, (SSL *s, void *buf, int num), (s, buf, num))
SSL_WRAP(SSL, SSL_SESSION *, SSL_get1_session, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_set_session, (SSL *s, SSL_SESSION *session), (s, session))
SSL_WRAP(SSL, void, SSL_SESSION_free, (SSL_SESSION *session), (session))
SSL_WRAP(SSL, const SSL_METHOD *, SSLv2_method, (void), ())
SSL_WRAP(SSL, const SSL_METHOD *, SSLv3_method, (void), ())
SSL_WRAP(SSL, const SSL_METHOD *, SSLv23_method, (void), ())
SSL_WRAP(SSL, const SSL_METHOD *, TLSv1_method, (void), ())
SSL_WRAP(SSL, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *method), (method))
SSL_WRAP(SSL, void, SSL_CTX_free, (SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, long, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg),
         (ctx, cmd, larg, parg))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX *ctx, const char *file),
         (ctx, file))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate_file, (SSL_CTX *ctx, const char *file, int type),
         (ctx, file, type))
SSL_WRAP(SSL, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX *ctx, const char *file, int type),
         (ctx, file, type))
SSL_WRAP(SSL, int, SSL_CTX_load_verify_locations,
         (SSL_CTX *ctx, const char *caFile, const char *caPath), (ctx, caFile, caPath))
SSL_WRAP(SSL, int, SSL_CTX_set_default_verify_paths, (SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, int, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
SSL_WRAP(SSL, int, SSL_CTX_use_certificate_ASN1,
         (SSL_CTX *ctx, int len, const unsigned char *d), (ctx, len, d))
SSL_WRAP(SSL, int, SSL_CTX_check_private_key, (const SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, int, SSL_CTX_set_session_id_context,
         (SSL_CTX *ctx, const unsigned char *sid, unsigned int sidLen), (ctx, sid, sidLen))
SSL_WRAP(SSL, int, SSL_CTX_set_cipher_list, (SSL_CTX *ctx, const char *str), (ctx, str))
SSL_WRAP(SSL, void, SSL_CTX_set_quiet_shutdown, (SSL_CTX *ctx, int mode), (ctx, mode))
SSL_WRAP(SSL, void, SSL_CTX_set_tmp_dh_callback,
         (SSL_CTX *ctx, DH *(*dh)(SSL *s, int isExport, int keyLength)), (ctx, dh))
SSL_WRAP(SSL, void, SSL_CTX_set_default_passwd_cb, (SSL_CTX *ctx, pem_password_cb *cb),
         (ctx, cb))
SSL_WRAP(SSL, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX *ctx, void *u),
         (ctx, u))
SSL_WRAP(SSL, void, SSL_CTX_set_verify,
         (SSL_CTX *ctx, int mode, int (*cb)(int ok, X509_STORE_CTX *store)), (ctx, mode, cb))
SSL_WRAP(SSL, void, SSL_CTX_set_verify_depth, (SSL_CTX *ctx, int depth), (ctx, depth))
SSL_WRAP(SSL, SSL *, SSL_new, (SSL_CTX *ctx), (ctx))
SSL_WRAP(SSL, void, SSL_free, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_clear, (SSL *s), (s))
SSL_WRAP(SSL, long, SSL_ctrl, (SSL *s, int cmd, long larg, void *parg), (s, cmd, larg, parg))
SSL_WRAP(SSL, int, SSL_set_fd, (SSL *s, int fd), (s, fd))
SSL_WRAP(SSL, void, SSL_set_bio, (SSL *s, BIO *rbio, BIO *wbio), (s, rbio, wbio))
SSL_WRAP(SSL, void, SSL_set_connect_state, (SSL *s), (s))
SSL_WRAP(SSL, void, SSL_set_accept_state, (SSL *s), (s))
SSL_WRAP(SSL, void, SSL_set_verify,
         (SSL *s, int mode, int (*cb)(int ok, X509_STORE_CTX *store)), (s, mode, cb))
SSL_WRAP(SSL, int, SSL_connect, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_accept, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_read, (SSL *s, void *buf, int num), (s, buf, num))
SSL_WRAP(SSL, int, SSL_write, (SSL *s, const void *buf, int num), (s, buf, num))
SSL_WRAP(SSL, int, SSL_shutdown, (SSL *s), (s))
SSL_WRAP(SSL, int, SSL_pending, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_want, (const SSL *s), (s))
SSL_WRAP(SSL, int, SSL_use_certificate_ASN1, (SSL *s, const unsigned char *d, int len),
         (s, d, len))
SSL_WRAP(SSL, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SSL_WRAP(SSL, void *, SSL_get_ex_data, (const SSL *s, int idx), (s, idx))
SSL_WRAP(SSL, int, SSL_set_ex_data, (SSL *s, int idx, void *data), (s, idx, data))
SSL_WRAP(SSL, int, SSL_get_ex_new_index,
         (long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
          CRYPTO_EX_free *freeFunc), (argl, argp, newFunc, dupFunc, freeFunc))

/* libcrypto: errors and set-up */
SSL_WRAP(CRYPTO, int, CRYPTO_num_locks, (void), ())
SSL_WRAP(CRYPTO, void, CRYPTO_set_locking_callback,
         (void (*func)(int mode, int n, const char *file, int line)), (func))
SSL_WRAP(CRYPTO, void, CRYPTO_set_id_callback, (unsigned long (*func)(void)), (func))
SSL_WRAP(CRYPTO, void, CRYPTO_set_add_lock_callback,
         (int (*func)(int *num, int amount, int type, const char *file, int line)), (func))
SSL_WRAP(CRYPTO, unsigned long, ERR_peek_error, (void), ())
SSL_WRAP(CRYPTO, unsigned long, ERR_get_error, (void), ())
SSL_WRAP(CRYPTO, char *, ERR_error_string, (unsigned long e, char *buf), (e, buf))
SSL_WRAP(CRYPTO, void, ERR_error_string_n, (unsigned long e, char *buf, size_t len),
         (e, buf, len))
SSL_WRAP(CRYPTO, void, ERR_remove_state, (unsigned long pid), (pid))
SSL_WRAP(CRYPTO, void, ERR_clear_error, (void), ())
SSL_WRAP(CRYPTO, void, ERR_load_crypto_strings, (void), ())
SSL_WRAP(CRYPTO, void, OpenSSL_add_all_ciphers, (void), ())
SSL_WRAP(CRYPTO, void, OPENSSL_add_all_algorithms_noconf, (void), ())
SSL_WRAP(CRYPTO, int, FIPS_mode_set, (int on), (on))
SSL_WRAP(CRYPTO, int, FIPS_mode, (void), ())
SSL_WRAP(CRYPTO, size_t, BUF_strlcpy, (char *dst, const char *src, size_t size),
         (dst, src, size))
SSL_WRAP(CRYPTO, void, sk_pop_free, (OPENSSL_STACK *st, void (*func)(void *)), (st, func))

/* libcrypto: random */
SSL_WRAP(CRYPTO, int, RAND_status, (void), ())
SSL_WRAP(CRYPTO, int, RAND_load_file, (const char *file, long maxBytes), (file, maxBytes))
SSL_WRAP(CRYPTO, int, RAND_set_rand_method, (const RAND_METHOD *method), (method))
SSL_WRAP(CRYPTO, void, RAND_seed, (const void *buf, int num), (buf, num))

/* libcrypto: BIO */
SSL_WRAP(CRYPTO, BIO *, BIO_new, (const BIO_METHOD *type), (type))
SSL_WRAP(CRYPTO, const BIO_METHOD *, BIO_s_mem, (void), ())
SSL_WRAP(CRYPTO, const BIO_METHOD *, BIO_s_file, (void), ())
SSL_WRAP(CRYPTO, int, BIO_write, (BIO *b, const void *data, int len), (b, data, len))
SSL_WRAP(CRYPTO, int, BIO_read, (BIO *b, void *data, int len), (b, data, len))
SSL_WRAP(CRYPTO, int, BIO_free, (BIO *b), (b))
SSL_WRAP(CRYPTO, BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
SSL_WRAP(CRYPTO, const BIO_METHOD *, BIO_f_md, (void), ())
SSL_WRAP(CRYPTO, BIO *, BIO_new_file, (const char *name, const char *mode), (name, mode))
SSL_WRAP(CRYPTO, BIO *, BIO_new_socket, (int sock, int closeFlag), (sock, closeFlag))
SSL_WRAP(CRYPTO, BIO *, BIO_push, (BIO *b, BIO *append), (b, append))
SSL_WRAP(CRYPTO, long, BIO_ctrl, (BIO *b, int cmd, long larg, void *parg),
         (b, cmd, larg, parg))
SSL_WRAP(CRYPTO, void, BIO_set_flags, (BIO *b, int flags), (b, flags))
SSL_WRAP(CRYPTO, void, BIO_clear_flags, (BIO *b, int flags), (b, flags))

/* libcrypto: X.509 and PEM */
SSL_WRAP(CRYPTO, DH *, PEM_read_bio_DHparams, (BIO *b, DH **x, pem_password_cb *cb, void *u),
         (b, x, cb, u))
SSL_WRAP(CRYPTO, X509 *, PEM_read_bio_X509, (BIO *b, X509 **x, pem_password_cb *cb, void *u),
         (b, x, cb, u))
SSL_WRAP(CRYPTO, RSA *, PEM_read_bio_RSAPrivateKey,
         (BIO *b, RSA **x, pem_password_cb *cb, void *u), (b, x, cb, u))
SSL_WRAP(CRYPTO, RSA *, PEM_read_bio_RSAPublicKey,
         (BIO *b, RSA **x, pem_password_cb *cb, void *u), (b, x, cb, u))
SSL_WRAP(CRYPTO, EVP_PKEY *, PEM_read_bio_PUBKEY,
         (BIO *b, EVP_PKEY **x, pem_password_cb *cb, void *u), (b, x, cb, u))
SSL_WRAP(CRYPTO, EVP_PKEY *, PEM_read_bio_PrivateKey,
         (BIO *b, EVP_PKEY **x, pem_password_cb *cb, void *u), (b, x, cb, u))
SSL_WRAP(CRYPTO, int, PEM_write_bio_RSAPublicKey, (BIO *b, const RSA *x), (b, x))
SSL_WRAP(CRYPTO, int, PEM_write_bio_PKCS8PrivateKey,
         (BIO *b, const EVP_PKEY *x, const EVP_CIPHER *enc, const char *kstr, int klen,
          pem_password_cb *cb, void *u), (b, x, enc, kstr, klen, cb, u))
SSL_WRAP(CRYPTO, int, PEM_write_bio_PUBKEY, (BIO *b, const EVP_PKEY *x), (b, x))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, X509 *, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, void *, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX *ctx, int idx),
         (ctx, idx))
SSL_WRAP(CRYPTO, X509_NAME *, X509_get_issuer_name, (const X509 *x), (x))
SSL_WRAP(CRYPTO, X509_NAME *, X509_get_subject_name, (const X509 *x), (x))
SSL_WRAP(CRYPTO, int, X509_NAME_get_text_by_NID,
         (const X509_NAME *name, int nid, char *buf, int len), (name, nid, buf, len))
SSL_WRAP(CRYPTO, char *, X509_NAME_oneline, (const X509_NAME *name, char *buf, int size),
         (name, buf, size))
SSL_WRAP(CRYPTO, int, X509_NAME_cmp, (const X509_NAME *a, const X509_NAME *b), (a, b))
SSL_WRAP(CRYPTO, int, X509_STORE_add_cert, (X509_STORE *store, X509 *x), (store, x))
SSL_WRAP(CRYPTO, X509_LOOKUP *, X509_STORE_add_lookup,
         (X509_STORE *store, X509_LOOKUP_METHOD *m), (store, m))
SSL_WRAP(CRYPTO, int, X509_LOOKUP_ctrl,
         (X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret),
         (ctx, cmd, argc, argl, ret))
SSL_WRAP(CRYPTO, const char *, X509_verify_cert_error_string, (long n), (n))
SSL_WRAP(CRYPTO, X509 *, X509_new, (void), ())
SSL_WRAP(CRYPTO, void, X509_free, (X509 *x), (x))
SSL_WRAP(CRYPTO, EVP_PKEY *, X509_get_pubkey, (X509 *x), (x))
SSL_WRAP(CRYPTO, int, X509_digest,
         (const X509 *x, const EVP_MD *type, unsigned char *md, unsigned int *len),
         (x, type, md, len))
SSL_WRAP(CRYPTO, int, i2d_X509_AUX, (const X509 *x, unsigned char **pp), (x, pp))
SSL_WRAP(CRYPTO, int, i2d_X509, (const X509 *x, unsigned char **pp), (x, pp))
SSL_WRAP(CRYPTO, X509 *, d2i_X509, (X509 **x, const unsigned char **pp, long len),
         (x, pp, len))

/* libcrypto: RSA, DSA, DH, keys */
SSL_WRAP(CRYPTO, int, RSA_padding_add_PKCS1_OAEP,
         (unsigned char *to, int tlen, const unsigned char *f, int fl,
          const unsigned char *p, int pl), (to, tlen, f, fl, p, pl))
SSL_WRAP(CRYPTO, int, RSA_size, (const RSA *rsa), (rsa))
SSL_WRAP(CRYPTO, int, RSA_public_encrypt,
         (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
         (flen, from, to, rsa, padding))
SSL_WRAP(CRYPTO, int, RSA_private_encrypt,
         (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
         (flen, from, to, rsa, padding))
SSL_WRAP(CRYPTO, int, RSA_public_decrypt,
         (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
         (flen, from, to, rsa, padding))
SSL_WRAP(CRYPTO, int, RSA_private_decrypt,
         (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
         (flen, from, to, rsa, padding))
SSL_WRAP(CRYPTO, RSA *, RSA_generate_key,
         (int bits, unsigned long e, void (*callback)(int, int, void *), void *cbArg),
         (bits, e, callback, cbArg))
SSL_WRAP(CRYPTO, int, RSA_sign,
         (int type, const unsigned char *m, unsigned int mLen, unsigned char *sig,
          unsigned int *sigLen, RSA *rsa), (type, m, mLen, sig, sigLen, rsa))
SSL_WRAP(CRYPTO, int, RSA_verify,
         (int type, const unsigned char *m, unsigned int mLen, const unsigned char *sig,
          unsigned int sigLen, RSA *rsa), (type, m, mLen, sig, sigLen, rsa))
SSL_WRAP(CRYPTO, RSA *, RSA_new, (void), ())
SSL_WRAP(CRYPTO, void, RSA_free, (RSA *rsa), (rsa))
SSL_WRAP(CRYPTO, int, DSA_sign,
         (int type, const unsigned char *dgst, int dlen, unsigned char *sig,
          unsigned int *sigLen, DSA *dsa), (type, dgst, dlen, sig, sigLen, dsa))
SSL_WRAP(CRYPTO, int, DSA_verify,
         (int type, const unsigned char *dgst, int dlen, const unsigned char *sig, int sigLen,
          DSA *dsa), (type, dgst, dlen, sig, sigLen, dsa))
SSL_WRAP(CRYPTO, int, DSA_generate_key, (DSA *dsa), (dsa))
SSL_WRAP(CRYPTO, DSA *, DSA_generate_parameters,
         (int bits, unsigned char *seed, int seedLen, int *counterRet, unsigned long *hRet,
          void (*callback)(int, int, void *), void *cbArg),
         (bits, seed, seedLen, counterRet, hRet, callback, cbArg))
SSL_WRAP(CRYPTO, int, DSA_size, (const DSA *dsa), (dsa))
SSL_WRAP(CRYPTO, void, DSA_free, (DSA *dsa), (dsa))
SSL_WRAP(CRYPTO, DSA *, d2i_DSAPublicKey, (DSA **a, const unsigned char **pp, long len),
         (a, pp, len))
SSL_WRAP(CRYPTO, DSA *, d2i_DSAPrivateKey, (DSA **a, const unsigned char **pp, long len),
         (a, pp, len))
SSL_WRAP(CRYPTO, int, i2d_DSAPublicKey, (const DSA *a, unsigned char **pp), (a, pp))
SSL_WRAP(CRYPTO, int, i2d_DSAPrivateKey, (const DSA *a, unsigned char **pp), (a, pp))
SSL_WRAP(CRYPTO, void, DH_free, (DH *dh), (dh))
SSL_WRAP(CRYPTO, EVP_PKEY *, EVP_PKEY_new, (void), ())
SSL_WRAP(CRYPTO, void, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
SSL_WRAP(CRYPTO, int, EVP_PKEY_size, (const EVP_PKEY *pkey), (pkey))
SSL_WRAP(CRYPTO, int, EVP_PKEY_set1_RSA, (EVP_PKEY *pkey, RSA *rsa), (pkey, rsa))
SSL_WRAP(CRYPTO, RSA *, EVP_PKEY_get1_RSA, (EVP_PKEY *pkey), (pkey))
SSL_WRAP(CRYPTO, int, i2d_PrivateKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
SSL_WRAP(CRYPTO, int, i2d_PublicKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
SSL_WRAP(CRYPTO, EVP_PKEY *, d2i_PrivateKey,
         (int type, EVP_PKEY **a, const unsigned char **pp, long len), (type, a, pp, len))
SSL_WRAP(CRYPTO, BIGNUM *, BN_bin2bn, (const unsigned char *s, int len, BIGNUM *ret),
         (s, len, ret))
SSL_WRAP(CRYPTO, int, BN_bn2bin, (const BIGNUM *a, unsigned char *to), (a, to))

/* libcrypto: digests and ciphers */
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha, (void), ())
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha1, (void), ())
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha224, (void), ())
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha256, (void), ())
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha384, (void), ())
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_sha512, (void), ())
SSL_WRAP(CRYPTO, unsigned char *, SHA1, (const unsigned char *d, size_t n, unsigned char *md),
         (d, n, md))
SSL_WRAP(CRYPTO, unsigned char *, SHA256,
         (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
SSL_WRAP(CRYPTO, unsigned char *, SHA512,
         (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
SSL_WRAP(CRYPTO, unsigned char *, HMAC,
         (const EVP_MD *md, const void *key, int keyLen, const unsigned char *d, size_t n,
          unsigned char *out, unsigned int *outLen), (md, key, keyLen, d, n, out, outLen))
SSL_WRAP(CRYPTO, void, EVP_MD_CTX_init, (EVP_MD_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, EVP_MD_CTX_cleanup, (EVP_MD_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, const EVP_MD *, EVP_MD_CTX_md, (const EVP_MD_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, EVP_MD_size, (const EVP_MD *md), (md))
SSL_WRAP(CRYPTO, int, EVP_DigestInit, (EVP_MD_CTX *ctx, const EVP_MD *type), (ctx, type))
SSL_WRAP(CRYPTO, int, EVP_DigestUpdate, (EVP_MD_CTX *ctx, const void *d, size_t n),
         (ctx, d, n))
SSL_WRAP(CRYPTO, int, EVP_DigestFinal, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s),
         (ctx, md, s))
SSL_WRAP(CRYPTO, int, EVP_DigestFinal_ex,
         (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
SSL_WRAP(CRYPTO, int, EVP_SignFinal,
         (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s, EVP_PKEY *pkey),
         (ctx, md, s, pkey))
SSL_WRAP(CRYPTO, int, EVP_VerifyFinal,
         (EVP_MD_CTX *ctx, const unsigned char *sig, unsigned int sigLen, EVP_PKEY *pkey),
         (ctx, sig, sigLen, pkey))
SSL_WRAP(CRYPTO, void, EVP_CIPHER_CTX_init, (EVP_CIPHER_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, EVP_CIPHER_CTX_cleanup, (EVP_CIPHER_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, EVP_CIPHER_CTX_block_size, (const EVP_CIPHER_CTX *ctx), (ctx))
SSL_WRAP(CRYPTO, int, EVP_CIPHER_iv_length, (const EVP_CIPHER *cipher), (cipher))
SSL_WRAP(CRYPTO, int, EVP_EncryptInit,
         (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
          const unsigned char *iv), (ctx, cipher, key, iv))
SSL_WRAP(CRYPTO, int, EVP_EncryptUpdate,
         (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outLen, const unsigned char *in,
          int inLen), (ctx, out, outLen, in, inLen))
SSL_WRAP(CRYPTO, int, EVP_EncryptFinal, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outLen),
         (ctx, out, outLen))
SSL_WRAP(CRYPTO, int, EVP_DecryptInit,
         (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
          const unsigned char *iv), (ctx, cipher, key, iv))
SSL_WRAP(CRYPTO, int, EVP_DecryptUpdate,
         (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outLen, const unsigned char *in,
          int inLen), (ctx, out, outLen, in, inLen))
SSL_WRAP(CRYPTO, int, EVP_DecryptFinal, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outLen),
         (ctx, out, outLen))
SSL_WRAP(CRYPTO, const EVP_CIPHER *, EVP_des_cbc, (void), ())
SSL_WRAP(CRYPTO, const EVP_CIPHER *, EVP_des_ede3_cbc, (void), ())
SSL_WRAP(CRYPTO, const EVP_CIPHER *, EVP_aes_128_cbc, (void), ())
SSL_WRAP(CRYPTO, int, AES_set_encrypt_key,
         (const unsigned char *userKey, const int bits, AES_KEY *key), (userKey, bits, key))
SSL_WRAP(CRYPTO, int, AES_set_decrypt_key,
         (const unsigned char *userKey, const int bits, AES_KEY *key), (userKey, bits, key))
SSL_WRAP(CRYPTO, void, AES_encrypt,
         (const unsigned char *in, unsigned char *out, const AES_KEY *key), (in, out, key))
SSL_WRAP(CRYPTO, void, AES_decrypt,
         (const unsigned char *in, unsigned char *out, const AES_KEY *key), (in, out, key))
SSL_WRAP(CRYPTO, int, DES_set_key, (const_DES_cblock *key, DES_key_schedule *schedule),
         (key, schedule))
SSL_WRAP(CRYPTO, void, DES_ecb_encrypt,
         (const_DES_cblock *input, DES_cblock *output, DES_key_schedule *ks, int enc),
         (input, output, ks, enc))
