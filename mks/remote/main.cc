/*
 * zorvik-remotemks: the remote console process a UI starts.
 */
#include <unistd.h>

#include "mksRemote.h"
#include "unicodeTypes.h"

// The converted arguments live as long as the process.
static char **gArgv;

int
main(int argc, char **argv)
{
   // The real user owns every id, so a set-uid binary cannot return to its owner.
   uid_t uid = getuid();
   if (setresuid(uid, uid, uid) != 0) {
      return 1;
   }
   gArgv = argv;
   Unicode_Init(argc, &gArgv, nullptr);
   return MKSRemote_Main(argc, gArgv);
}
