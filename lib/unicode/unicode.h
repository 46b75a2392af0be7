/*
 * The Unicode string module: unicodeTypes.h (types, encodings, start-up), unicodeBase.h
 * (creating and encoding strings) and unicodeOperations.h (parts, search, comparison).
 * Everything returned belongs to the caller.
 */
#ifndef UNICODE_H
#define UNICODE_H

#include "unicodeTypes.h"
#include "unicodeBase.h"
#include "unicodeOperations.h"

#endif /* UNICODE_H */
