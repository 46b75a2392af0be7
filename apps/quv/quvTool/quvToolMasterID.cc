/*
 * The commands that only read the policy: the master-ID test, the NAT subnet the package
 * asks for, and the auto-bridging command, which has nothing to configure.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "posix.h"
#include "quvTool.h"
#include "str.h"
#include "uuid.h"

// Returns an allocated string that the caller frees. The 16 bytes are printed in stored order,
// with no byte swapping, in groups of 4, 2, 2, 2 and 6: "56 4d 9a 0b 1c 2d 3e 4f-50 61 72 83 94 a5
// b6 c7" becomes "{564d9a0b-1c2d-3e4f-5061-728394a5b6c7}". With print FALSE a failure shows only
// in the NULL result.
char *
QuvToolMasterIDToRegistry(const char *stored, Bool print)
{
   uint8 b[UUID_SIZE];
   if (!UUID_ConvertToBin(b, stored)) {
      if (print) {
         QuvToolPrintMessage(QUVTOOL_MSG("failedToConvertIDToBinary",
                                         "Failed to convert retieved ID into binary form.\n"));
      }
      return NULL;
   }
   char *reg = Str_Asprintf(NULL,
                            "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                            "%02x%02x%02x%02x%02x%02x}",
                            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                            b[11], b[12], b[13], b[14], b[15]);
   if (reg == NULL && print) {
      QuvToolPrintMessage(QUVTOOL_MSG("failedToConvertIDToRegistry",
                                      "Failed to convert retieved ID into registry form.\n"));
   }
   return reg;
}

// The first character of id, which must not be NULL, selects the form to compare with: a brace
// means the registry form, anything else the stored text as it is. Case is ignored but spaces and
// dashes count, so an unbraced ID has to be spaced like the stored one.
Bool
QuvToolCheckMasterID(Dictionary *policy, const char *id)
{
   static const char noMatch[] = QUVTOOL_MSG("failedToMatchIDs", "IDs do not match.\n");
   char *stored = Dict_GetString(policy, NULL, "header.support.mvmtid");
   // An empty ID proves nothing about the package.
   if (stored == NULL || stored[0] == '\0') {
      free(stored);
      QuvToolPrintMessage(QUVTOOL_MSG("failedToGetMasterID", "Failed to get master ID.\n"));
      return FALSE;
   }
   char *expected = stored;
   char *registry = NULL;
   if (id[0] == '{') {
      registry = QuvToolMasterIDToRegistry(stored, TRUE);
      // An ID that cannot be converted cannot match, so the reason printed by the conversion is
      // followed by the usual verdict.
      if (registry == NULL) {
         free(stored);
         QuvToolPrintMessage(noMatch);
         return FALSE;
      }
      expected = registry;
   }
   // expected points into one of the two strings freed below, so the comparison has to come first.
   Bool match = strcasecmp(id, expected) == 0;
   free(registry);
   free(stored);
   if (match) {
      QuvToolPrintMessage(QUVTOOL_MSG("matchedIDs", "IDs match.\n"));
   } else {
      QuvToolPrintMessage(noMatch);
   }
   return match;
}

Bool
QuvToolConfigureNATSubnet(Dictionary *policy, QuvToolRun *run)
{
   char *subnet = Dict_GetString(policy, NULL, "policySet.desiredNATSubnet");
   if (subnet != NULL && subnet[0] != '\0' && strcasecmp(subnet, "0") != 0) {
      Posix_Printf("%s\n", subnet);
      Posix_Printf("%s", Dict_GetLong(policy, 0, "policySet.disableNATDHCP") == 1 ? "no\n"
                                                                                 : "yes\n");
   }
   free(subnet);
   run->writePolicy = FALSE;
   return TRUE;
}

Bool
QuvToolConfigureAutoBridging(Dictionary *policy)
{
   (void)policy;
   return FALSE;
}
