// rivur-ticket: what a client and a ticket issuer hand the authentication daemon, made
// with the system's own functions for its tests.
//   rivur-ticket DATA            issues a login ticket bound to DATA; prints its text
//   rivur-ticket -x PASSWORD     prints the connection layer's XPAS form of PASSWORD
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cnx.h"
#include "ticket.h"

int
main(int argc, char **argv)
{
   char *out = NULL;
   if (argc == 3 && strcmp(argv[1], "-x") == 0) {
      out = CnxRivur_ScramblePassword(argv[2], CNX_RIVUR_SCRAMBLE_KEY);
   } else if (argc == 2) {
      if (Ticket_Create(argv[1], &out) != 0) {
         out = NULL;
      }
   } else {
      fprintf(stderr, "usage: %s DATA | -x PASSWORD\n", argv[0]);
      return 2;
   }
   if (out == NULL) {
      return 1;
   }
   printf("%s\n", out);
   free(out);
   return 0;
}
