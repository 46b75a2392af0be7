/*
 * The code-set conversions that append to a caller's GrowBuf. Each one lends the buffer's
 * block to the conversion and takes it back; on failure the old size is restored.
 */
#include <stdlib.h>
#include <string.h>

#include "codeset.h"
#include "codesetInt.h"
#include "codesetOld.h"
#include "growBuf.h"

namespace {

// Appends converted text to a caller's growable buffer along two paths. Where a converter can
// write into a CodeSetBuf, it works directly behind the bytes already in the caller's block, and
// data and capacity are copied back even after a failure, because the block may have been replaced
// while growing. The other conversions build a separate heap result first, which is then appended
// and freed. The general entry point asks for the active layer on each call, while the CodeSetOld_
// functions go straight to the iconv layer.
template <typename Fn>
Bool
CodeSetIntoGrowBuf(GrowBuf *db, Fn convert)
{
   CodeSetBuf buf = { (char *)db->data, db->size, db->allocated };
   size_t oldSize = db->size;
   Bool ok = convert(&buf);

   db->data = buf.data;
   db->allocated = buf.allocated;
   db->size = ok ? buf.size : oldSize;
   return ok;
}

/* Appends an allocating conversion's result (without its four zero bytes). */
template <typename Fn>
Bool
CodeSetAppendResult(GrowBuf *db, Fn convert)
{
   char *out = NULL;
   size_t len = 0;

   // A failed conversion leaves out unset, so there is nothing to free here and db has not been
   // touched.
   if (!convert(&out, &len)) {
      return FALSE;
   }
   // The append result is kept so that out is freed whether or not the buffer could grow.
   Bool ok = GrowBuf_Append(db, out, len);
   free(out);
   return ok;
}

} // namespace

extern "C" Bool
CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, unsigned int mode, GrowBuf *db)
{
   if (CodeSet_IsLegacyLayer()) {
      return CodeSetOld_GenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, mode, db);
   }
   return CodeSetIntoGrowBuf(db, [&](CodeSetBuf *b) {
      return CodeSetGenericToGenericBuf(codeIn, bufIn, sizeIn, codeOut, mode, b);
   });
}

extern "C" Bool
CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, GrowBuf *db)
{
   if (CodeSet_IsLegacyLayer()) {
      return CodeSetOld_Utf16leToUtf8Db(bufIn, sizeIn, db);
   }
   return CodeSet_GenericToGenericDb("UTF-16LE", bufIn, sizeIn, "UTF-8", CSGTG_NORMAL, db);
}

extern "C" Bool
CodeSet_Utf8ToAsciiDb(const char *bufIn, size_t sizeIn, unsigned int flags, GrowBuf *db)
{
   // No layer test is made here; the allocating function is called whichever layer is active.
   return CodeSetAppendResult(db, [&](char **out, size_t *len) {
      return CodeSet_Utf8ToAscii(bufIn, sizeIn, flags, out, len);
   });
}

extern "C" Bool
CodeSet_AsciiToUtf8Db(const char *bufIn, size_t sizeIn, unsigned int flags, GrowBuf *db)
{
   return CodeSetAppendResult(db, [&](char **out, size_t *len) {
      return CodeSet_AsciiToUtf8(bufIn, sizeIn, flags, out, len);
   });
}

extern "C" Bool
CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode, GrowBuf *db)
{
   return CodeSetIntoGrowBuf(db, [&](CodeSetBuf *b) {
      return CodeSetOldGenericToGenericBuf(codeIn, bufIn, sizeIn, codeOut, mode, b);
   });
}

extern "C" Bool
CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, GrowBuf *db)
{
   return CodeSetIntoGrowBuf(db, [&](CodeSetBuf *b) {
      return CodeSetOldUtf16leToUtf8Buf(bufIn, sizeIn, b);
   });
}

extern "C" Bool
CodeSetOld_Utf16beToUtf8Db(const char *bufIn, size_t sizeIn, GrowBuf *db)
{
   // The byte swap needs a temporary copy anyway, and this conversion has only an allocating form,
   // so its result is appended afterwards.
   return CodeSetAppendResult(db, [&](char **out, size_t *len) {
      return CodeSetOld_Utf16beToUtf8(bufIn, sizeIn, out, len);
   });
}
