// A ticket reply names a host, a port and a login: any text after "630 Ticket " must be
// taken whole or refused, and a kept ticket must lie within the reply.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cnx.h"
#include "cnxInt.h"
#include "fuzzQuiet.h"
#include "log.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzQuietLog();
   std::string reply = "630 Ticket " + std::string(reinterpret_cast<const char *>(data), size);
   CnxConnection *cnx = Cnx_NewConnection();
   Bool ok = CnxRivurProtoParseTicket(cnx, reply.c_str());
   if (ok != cnx->hasTicket || (ok && (cnx->ticket == nullptr ||
                                       strlen(cnx->ticket->ticket) +
                                             strlen(cnx->ticket->host) > reply.size()))) {
      abort();
   }
   Cnx_FreeConnection(cnx);
   return 0;
}
