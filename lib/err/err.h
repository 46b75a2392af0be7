/*
 * Texts of host error numbers. Err_Errno2String's texts belong to the library and stay
 * valid for the life of the process (never free them); Err_String2Errno recognises them
 * afterwards by address, so the message layer can present them in the user's language.
 */
#ifndef ERR_H
#define ERR_H

#include "vm_basic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int Err_Number;

const char *Err_Errno2String(Err_Number errorNumber);
const char *Err_ErrString(void);
/* The number behind a text Err_Errno2String returned (by address), else -1. */
Err_Number Err_String2Errno(const char *string);
/* A translated text from the host; NULL on this host. */
const char *Err_LocalString(Err_Number errorNumber);

#ifdef __cplusplus
}
#endif

#endif /* ERR_H */
