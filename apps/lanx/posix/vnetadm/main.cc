/*
 * vnetadm: one command per run over the host's virtual networks; exit 0 on success,
 * 1 on failure.
 */
#include <signal.h>

#include "cli.h"
#include "unicodeTypes.h"

int
main(int argc, char **argv, char **envp)
{
   Unicode_Init(argc, &argv, &envp);
   int rc = CLIParseOptions(argc, argv);
   if (rc >= 0) {
      return rc;
   }
   signal(SIGINT, SIG_IGN);
   return CLIRunCommand();
}
