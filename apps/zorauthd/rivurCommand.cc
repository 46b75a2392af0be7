/*
 * The command loop after a login. Until the VM commands and the hand-off arrive it
 * knows one command: quit (any line starting with it, in any case) ends with 221;
 * everything else is an unknown command.
 */
#include <strings.h>

#include "log.h"
#include "rivur.h"

extern "C" void
ZorRivurCommandLoop(const RivurUser *user, const char *ticketVM)
{
   char line[RIVUR_COMMAND_LINE];
   char shown[600];
   for (;;) {
      Log("Waiting for next command.\n");
      if (ZorRivurSocketRead(RIVUR_COMMAND_READ_SECONDS, line, sizeof line) != 0) {
         Log("Read failed.\n");
         ZorRivurGoodbye(1);
      }
      Log("received command: %s\n", ZorRivurPrintable(line, shown, sizeof shown));
      if (strncasecmp(line, "quit", 4) == 0) {
         ZorRivurGoodbye(0);
      }
      ZorRivurReply(500, FALSE, "Unknown command '%s'", line);
   }
}
