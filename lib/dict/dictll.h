/*
 * The line grammar of dictionary files: one line is either a pair
 *
 *     name = "value"   # optional comment
 *
 * (value quoted, unquoted or empty; bytes that cannot stand in a value written as "|"
 * and two upper-case hexadecimal digits), or a raw line (comment, blank line or anything
 * else) that the caller classifies. Every string handed out is a new heap string that
 * the caller frees with free().
 */
#ifndef DICTLL_H
#define DICTLL_H

#include <stdio.h>

#include "vm_basic_types.h"
#include "growBuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Splits the first line of buf[0 .. bufSize). *line receives the line's text (without
 * its line feed, nor a carriage return ending it); *name and *value receive the
 * pair, or NULL both when the line is not a pair. Returns the position after the line
 * (after its line feed, or buf + bufSize), or NULL with every output NULL when bufSize
 * is 0.
 */
const char *DictLL_UnmarshalLine(const char *buf, size_t bufSize,
                                 char **line, char **name, char **value);

/*
 * Reads one line of a stream (ended by LF, CR LF or a lone CR) and splits it.
 * Returns 2 when a line was read, 1 at the end of the data (outputs NULL), 0 on a
 * read error (errno from the stream, outputs NULL).
 */
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

/* Skips a UTF-8 byte-order mark; rewinds when the stream does not start with one. */
Bool DictLL_ReadUTF8BOM(FILE *stream);

/*
 * Appends name = "escaped value" and a line feed, or, without a name, the value as it is
 * and a line feed. FALSE when the buffer cannot grow.
 */
Bool DictLL_MarshalLine(GrowBuf *output, const char *name, const char *value);

/*
 * Writes name = "escaped value" and a line feed, or, without a name, the value as it is
 * and a line feed, in one stdio write. FALSE with errno on failure (ENOMEM when the line
 * cannot be built).
 */
Bool DictLL_WriteLine(FILE *stream, const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* DICTLL_H */
