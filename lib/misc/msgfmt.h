/*
 * Message-format arguments: a printf format's arguments captured into an array so that
 * the text can be produced later, possibly from a translated format that uses the
 * arguments in another order ('%n$' positions).
 *
 * MsgFmt_GetArgs hands out a new array (strings copied into it) that the caller frees
 * with MsgFmt_FreeArgs; error texts it hands out are the caller's to free(). Arrays
 * built in a caller buffer (MsgFmt_GetArgsWithBuf) live in that buffer and are not freed.
 */
#ifndef MSGFMT_H
#define MSGFMT_H

#include <wchar.h>

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MsgFmt_ArgType {
   MSGFMT_ARG_INVALID = 0,   /* no argument at this position (a gap) */
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR32 = 3,     /* a native pointer */
   MSGFMT_ARG_PTR64 = 4,     /* a pointer kept in 64 bits; never produced by the parser */
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,
   MSGFMT_ARG_STRING16 = 7,  /* reserved; never produced by the parser */
   MSGFMT_ARG_STRING32 = 8,  /* wide string (wchar_t, 32-bit characters) */
   MSGFMT_ARG_ERRNO = 9,     /* a byte string that is a system error text */
} MsgFmt_ArgType;

#define MSGFMT_PLATFORM_ERRNO 1

/*
 * One argument position. On this 64-bit build the value and text words are wide enough
 * for a native pointer; nothing of this record reaches a file or another host.
 */
typedef struct MsgFmt_Arg {
   int32 type;                 /* MsgFmt_ArgType */
   int32 reserved;
   union {
      int32 signed32;
      uint32 unsigned32;
      int64 signed64;
      uint64 unsigned64;
      double float64;
      void *ptr;
      char *string8;
      wchar_t *string32;
      uint64 offset;            /* swizzled string: offset from the array's start */
   } v;
   struct {
      int32 platform;           /* MSGFMT_PLATFORM_ERRNO for type 9 */
      int32 number;             /* the errno value */
   } e;
   union {
      int32 precision;          /* while parsing: string precision, -1 for none */
      char *localString;        /* replacement text printed instead of the string */
   } p;
   void *reserved2;
} MsgFmt_Arg;

Bool MsgFmt_GetArgs(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                    char **error);
Bool MsgFmt_GetArgsWithBuf(const char *fmt, va_list va, MsgFmt_Arg **args, int *numArgs,
                           char **error, void *buf, size_t *bufSize);
char *MsgFmt_Asprintf(size_t *length, const char *fmt, const MsgFmt_Arg *args,
                      int numArgs);
int MsgFmt_Snprintf(char *buf, size_t size, const char *fmt, const MsgFmt_Arg *args,
                    int numArgs);
void MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs);
MsgFmt_Arg *MsgFmt_CopyArgs(const MsgFmt_Arg *args, int numArgs);
void MsgFmt_SwizzleArgs(MsgFmt_Arg *args, int numArgs);
void MsgFmt_UnswizzleArgs(MsgFmt_Arg *args, int numArgs);

/*
 * Scanner for formats written "%" position "!" specification "!". Literal text goes to
 * litFunc, each argument to specFunc; a callback answering non-zero stops the scan with
 * that value. Answers 0, -2 for an unterminated specification, or a callback's value.
 */
typedef int MsgFmt_LitFunc(void *clientData, const char *buf, int len);
typedef int MsgFmt_SpecFunc(void *clientData, const char *pos, unsigned int posLen,
                            const char *type, unsigned int typeLen);
int MsgFmtParseBang(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData,
                    const char *in);

#ifdef __cplusplus
}
#endif

#endif /* MSGFMT_H */
