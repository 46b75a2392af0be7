/*
 * Internal to the file modules: the errno mapping and the helpers that FileIO and the
 * File_ functions share.
 */
#ifndef FILE_INT_H
#define FILE_INT_H

#include "fileIO.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ENOENT, EACCES, EEXIST, EFBIG, ENOSPC, ENAMETOOLONG and EDQUOT have their own results. */
FileIOResult FileIOErrnoToResult(int error);

/* Deletes a name; with handleLink a symbolic link's target goes first. errno-style. */
int FileDeletion(const char *pathName, Bool handleLink);
int FileRename(const char *fromPath, const char *toPath);
int FileRemoveDirectory(const char *pathName);
int FileMakeDirectory(const char *pathName);

/* The directory part of a name; "/" for a name directly under the root. New string. */
char *FileGetParent(const char *pathName);

#ifdef __cplusplus
}
#endif

#endif /* FILE_INT_H */
