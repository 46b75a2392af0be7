/* A test plug-in that refuses the close with a value whose lowest byte is 0, and marks
 * a Shutdown that must never come. Declared here as returning int, as a careless
 * plug-in would. */
#include <stdio.h>
#include <stdlib.h>

int
LumetExtension_QueryShutdown(void)
{
   return 256;
}

void
LumetExtension_Shutdown(void)
{
   const char *path = getenv("LUMET_EXT_MARKER");
   FILE *f = path != NULL ? fopen(path, "a") : NULL;
   if (f != NULL) {
      fputs("refuser shutdown\n", f);
      fclose(f);
   }
}
