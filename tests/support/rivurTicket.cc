// rivur-ticket: issues a login ticket as an issuer would. Usage: rivur-ticket DATA;
// prints the ticket text, or exits 1.
#include <stdio.h>
#include <stdlib.h>

#include "ticket.h"

int
main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s DATA\n", argv[0]);
      return 2;
   }
   char *ticket = NULL;
   if (Ticket_Create(argv[1], &ticket) != 0) {
      return 1;
   }
   printf("%s\n", ticket);
   free(ticket);
   return 0;
}
