// A stand-in GLU for the loader tests: its three entry points, gluCheckExtension with
// GLU's exact whole-name test (a build variant exports it only under a suffixed name).
#include <string.h>

#include "vmgl.h"

extern "C" __attribute__((visibility("default"))) const GLubyte *
gluErrorString(GLenum)
{
   return reinterpret_cast<const GLubyte *>("fake");
}

extern "C" __attribute__((visibility("default"))) void
gluPerspective(GLdouble, GLdouble, GLdouble, GLdouble)
{
}

extern "C" __attribute__((visibility("default"))) GLboolean
gluCheckExtension(const GLubyte *extName, const GLubyte *extString)
{
   const char *name = reinterpret_cast<const char *>(extName);
   const char *p = reinterpret_cast<const char *>(extString);
   size_t n = strlen(name);
   if (p == nullptr || n == 0) {
      return GL_FALSE;
   }
   while (*p != '\0') {
      size_t len = strcspn(p, " ");
      if (len == n && strncmp(p, name, n) == 0) {
         return GL_TRUE;
      }
      p += len;
      p += strspn(p, " ");
   }
   return GL_FALSE;
}
