/*
 * Basic types shared by every module of the core library set.
 *
 * The product was designed for 32-bit hosts: anything that reaches a file, the wire or
 * another process uses the fixed-width types below, never long or size_t.
 */
#ifndef VM_BASIC_TYPES_H
#define VM_BASIC_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t  uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef int8_t   int8;
typedef int16_t  int16;
typedef int32_t  int32;
typedef int64_t  int64;

typedef char Bool;
#ifndef TRUE
#define TRUE  1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Sector numbers and counts of the disk layers; always 64-bit. */
typedef uint64 SectorType;

#define ARRAYSIZE(a) (sizeof (a) / sizeof *(a))
#ifndef MIN
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#endif

#define UNUSED_PARAM(x) x __attribute__((unused))
#define PRINTF_DECL(fmt, args) __attribute__((format(printf, fmt, args)))
#define NORETURN __attribute__((noreturn))
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)

#define CONST64U(x) UINT64_C(x)
#define CONST64(x) INT64_C(x)

#define MAX_INT32 INT32_MAX
#define MIN_INT32 INT32_MIN
#define MAX_UINT32 UINT32_MAX
#define MAX_INT64 INT64_MAX
#define MIN_INT64 INT64_MIN
#define MAX_UINT64 UINT64_MAX

#ifdef __cplusplus
}
#endif

#endif /* VM_BASIC_TYPES_H */
