/*
 * Capability overrides from the configuration, and capability reads through the
 * host-operations front end.
 */
#include "mksCaps.h"

#include <stddef.h>

#include <stdlib.h>
#include <strings.h>

#include "config.h"

static const MKSCapsFrontEnd *mksCapsFrontEnd;

const MKSCapsFrontEnd *
MKSCaps_SetFrontEnd(const MKSCapsFrontEnd *frontEnd)
{
   const MKSCapsFrontEnd *old = mksCapsFrontEnd;
   mksCapsFrontEnd = frontEnd;
   return old;
}

namespace {

struct CapOverride {
   uint32 index;
   const char *key;
   bool isBool;
   int32 fallback;  /* used when the key's text is not of its kind */
};

const CapOverride capOverrides[] = {
   {1, "svga.3d.maxLights", false, 4},
   {2, "svga.3d.maxTextureUnits", false, 4},
   {8, "svga.3d.renderTargets", false, 4},
   {9, "svga.3d.floatTextures", true, TRUE},
   {10, "svga.3d.floatTextures", true, TRUE},
   {11, "svga.3d.maxFixedVertexBlend", false, 1},
};

/* Whether the key's text reads as its kind; the table's fallback stands in otherwise. */
bool
CapTextReadable(const char *key, bool isBool)
{
   char *text = Config_GetString(NULL, "%s", key);
   if (text == NULL) {
      return false;
   }
   bool ok;
   if (isBool) {
      static const char *const words[] = {"true", "false", "yes", "no", "1", "0"};
      ok = false;
      for (const char *w : words) {
         ok = ok || strcasecmp(text, w) == 0;
      }
   } else {
      char *end = NULL;
      (void)strtol(text, &end, 0);
      ok = end != text && *end == '\0';
   }
   free(text);
   return ok;
}

}  // namespace

Bool
MKSCaps_ConfigOverride(uint32 index, uint32 *value)
{
   for (const CapOverride &o : capOverrides) {
      if (o.index != index) {
         continue;
      }
      if (Config_NotSet("%s", o.key)) {
         return FALSE;
      }
      bool readable = CapTextReadable(o.key, o.isBool);
      if (o.isBool) {
         /* Booleans fill only the lowest byte of the capability word. */
         Bool b = readable ? Config_GetBool((Bool)o.fallback, "%s", o.key) : (Bool)o.fallback;
         *value = (*value & ~0xFFu) | (b ? 1u : 0u);
      } else {
         *value = readable ? (uint32)Config_GetLong(o.fallback, "%s", o.key)
                           : (uint32)o.fallback;
      }
      return TRUE;
   }
   return FALSE;
}

Bool
MKSCaps_GetDevCap(uint32 index, uint32 *value)
{
   const MKSCapsFrontEnd *fe = mksCapsFrontEnd;
   if (fe == NULL || fe->is3DEnabled == NULL || !fe->is3DEnabled() ||
       fe->getDevCap == NULL) {
      return FALSE;
   }
   MKSHostOps3DDevCap cap = {index, 0, FALSE};
   fe->getDevCap(&cap);
   if (!cap.valid) {
      return FALSE;
   }
   *value = cap.value;
   return TRUE;
}
