/*
 * The one policy-engine service the network tool needs: where the host policy file is.
 * It follows the library's private root so that tests never reach the host's own file.
 */
#include <stdio.h>
#include <stdlib.h>

#include "vnlInt.h"
#include "vnlOps.h"

extern "C" char *
Policy_GetHostPolicyFilePath(void)
{
   char *p = VNLRootPath("/etc/zorvik/zorvik-quv/host.vmpl");
   if (p == NULL) {
      fputs("Panic:\nUnrecoverable memory allocation failure\n", stdout);
      exit(1);
   }
   return p;
}
