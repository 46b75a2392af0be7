/*
 * Forwards questions about the host OpenGL to one process-wide record of callbacks, and answers
 * FALSE wherever the record or the needed slot is missing.
 */
#include "glHost.h"

static const GLHostQueries *glHostQueries;

const GLHostQueries *
GLHost_SetQueries(const GLHostQueries *queries)
{
   const GLHostQueries *old = glHostQueries;
   glHostQueries = queries;
   return old;
}

Bool
GLHost_HasExtension(const char *extension)
{
   return glHostQueries != NULL && glHostQueries->hasExtension != NULL &&
          glHostQueries->hasExtension(extension);
}

void
GLHost_GetBumpmapSupport(Bool *nvTextureShader2, Bool *atiEnvmapBumpmap)
{
   *nvTextureShader2 = FALSE;
   *atiEnvmapBumpmap = FALSE;
   // Both outputs already hold FALSE, so the caller reads defined values even when no callback is
   // installed.
   if (glHostQueries != NULL && glHostQueries->getBumpmapSupport != NULL) {
      glHostQueries->getBumpmapSupport(nvTextureShader2, atiEnvmapBumpmap);
   }
}

Bool
GLHost_RendererContains(const char *text)
{
   return glHostQueries != NULL && glHostQueries->rendererContains != NULL &&
          glHostQueries->rendererContains(text);
}
