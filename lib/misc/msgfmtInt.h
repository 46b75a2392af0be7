/*
 * Internals shared by the message-format and message modules.
 */
#ifndef MSGFMT_INT_H
#define MSGFMT_INT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every message literal starts with these seven bytes, then '(' and the id. */
#define MSG_LITERAL_MAGIC "@&!*@*@"
#define MSG_LITERAL_MAGIC_LEN 7

/* The error number whose cached text s is (by address), else -1. */
int MsgFmtErrTextNumber(const char *s);

#ifdef __cplusplus
}
#endif

#endif /* MSGFMT_INT_H */
