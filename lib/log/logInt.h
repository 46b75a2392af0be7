/*
 * Internals of the log module shared with the message and panic modules.
 */
#ifndef LOG_INT_H
#define LOG_INT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the host's current encoding (looked up once); never NULL. */
const char *LogCurrentEncodingName(void);
/* The host's current code set (nl_langinfo-style name); never NULL. */
const char *LogCurrentCodeSet(void);

#ifdef __cplusplus
}
#endif

#endif /* LOG_INT_H */
