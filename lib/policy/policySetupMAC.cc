/*
 * The MAC address of a server-managed VM: the server hands out addresses from a pool so
 * that its instances never collide on one network. The first present adapter decides; an
 * address it already has is kept, so an instance keeps its identity across set-ups.
 */
#include <stdlib.h>

#include "dictionary.h"
#include "log.h"
#include "policyServerInt.h"
#include "policySetup.h"
#include "snapshotRoaming.h"
#include "str.h"
#include "util.h"

namespace {

// Gives a server-managed VM one network address and then clears the policy flag that asks for it.
// PolicySetMACAddress decides whether the pool applies, AssignFromPool finds the adapter and keeps
// or fetches its address, and WriteAddress stores a fetched one on disk. The address comes back
// through *mac, which the caller frees. The flag is cleared and the policy file saved only when
// the earlier steps succeeded, so a failed assignment leaves the request standing.
const int kMaxAdapters = 10;

/* The address, with a roaming VM's master brought up to date, written into the configuration. */
PolicyError
WriteAddress(Dictionary *dict, const char *configPath, int adapter, const char *mac)
{
   Dict_SetString(dict, "static", "ethernet%d.addressType", adapter);
   Dict_SetString(dict, mac, "ethernet%d.address", adapter);
   if (!Dictionary_Write(dict, configPath)) {
      Log("PolicySetMACAddress: error writing dictionary.\n");
      return POLICY_ERROR_FILE;
   }
   // A successful call can leave cache NULL, and then there is nothing to commit. This runs after
   // the write because the commit has to pick up the configuration file as it now stands.
   RoamingVMCache *cache = NULL;
   SnapshotError serr = Snapshot_InitRoamingVMCache(configPath, FALSE, &cache);
   if (!Snapshot_IsSuccess(serr)) {
      Log("PolicySetMACAddress: failed to get roaming VM cache: %s\n", Snapshot_Err2String(serr));
      return POLICY_ERROR_CRYPTO;
   }
   PolicyError err = 0;
   if (cache != NULL) {
      serr = Snapshot_SessionCommitPartial(cache, FALSE, NULL, NULL);
      if (!Snapshot_IsSuccess(serr)) {
         Log("PolicySetMACAddress: failed to update roaming VM: %s\n", Snapshot_Err2String(serr));
         err = POLICY_ERROR_CRYPTO;
      }
      Snapshot_FreeRoamingVMCache(cache);
   }
   return err;
}

/* A session's instance: the adapter's address, or one from the pool. */
PolicyError
AssignFromPool(PolicyState *state, const char *configPath, Dictionary *given,
               KeySafeUserRing *ring, KeyLocatorState *locator, char **mac, char **message)
{
   Dictionary *owned = NULL;
   Dictionary *dict = given;
   if (dict == NULL) {
      owned = Dictionary_Create();
      if (owned == NULL) {
         Log("PolicySetMACAddress: could not create dictionary.\n");
         return POLICY_ERROR_CREATE;
      }
      dict = owned;
      if (!Dictionary_Load(dict, configPath, DICT_LEVEL_FILE)) {
         Log("PolicySetMACAddress: could not load dictionary.\n");
         Dictionary_Free(owned);
         return POLICY_ERROR_FILE;
      }
      // An encrypted configuration needs at least one of ring and locator. With neither, the short
      // circuit fails the call without trying to unlock.
      if (Dictionary_IsEncrypted(dict) &&
          ((ring == NULL && locator == NULL) ||
           !Dictionary_Unlock(dict, locator, ring, DICT_LEVEL_FILE))) {
         Log("PolicySetMACAddress: could not unlock encrypted MVM with input keys.\n");
         Dictionary_Free(owned);
         return POLICY_ERROR_CRYPTO;
      }
   }
   PolicyError err = 0;
   // Only the first present adapter counts, as both outcomes below leave the loop. If ethernet0
   // and ethernet1 are absent and ethernet2 is present, i = 0 and 1 are skipped, i = 2 is handled
   // and 3 to 9 are never looked at.
   for (int i = 0; i < kMaxAdapters; i++) {
      if (!Dict_GetBool(dict, FALSE, "ethernet%d.present", i)) {
         continue;
      }
      char *current = Dict_GetString(dict, NULL, "ethernet%d.address", i);
      if (current != NULL && *current != '\0') {
         *mac = current;
         break;
      }
      free(current);
      char *pooled = NULL;
      err = PolicyGetMACAddressFromPool(state, &pooled, message);
      // The pool has three outcomes besides a usable address: an error is passed on, an empty
      // string becomes a server error, and NULL without an error writes nothing and still counts
      // as success.
      if (err != 0) {
         Log("PolicySetMACAddress: could not get mac address from quvsc lib\n");
      } else if (pooled != NULL && *pooled == '\0') {
         Log("PolicySetMACAddress: Got empty non-NULL mac address from quvsc lib\n");
         err = POLICY_ERROR_SERVER;
      } else if (pooled != NULL) {
         err = WriteAddress(dict, configPath, i, pooled);
         if (err == 0) {
            *mac = pooled;
            // Ownership has moved to *mac, so the free() below must see NULL or the caller would
            // get a dangling pointer.
            pooled = NULL;
         }
      }
      free(pooled);
      break;
   }
   // owned is NULL when the caller supplied the dictionary, so the caller's copy is left alone,
   // though a new address has been set in it.
   Dictionary_Free(owned);
   return err;
}

} // namespace

extern "C" PolicyError
PolicySetMACAddress(PolicyState *state, const char *configPath, Dictionary *config,
                    KeySafeUserRing *ring, KeyLocatorState *locator, char **mac,
                    char **message)
{
   if (state == NULL || configPath == NULL || mac == NULL || message == NULL) {
      Log("PolicySetMACAddress: Failed arguments validation.\n");
      return POLICY_ERROR_INVALID_ARGS;
   }
   *mac = NULL;
   PolicyError err = 0;
   // Without a session no address is assigned and *mac stays NULL, but the set-up flag is still
   // cleared unless this property read fails.
   if (state->useServer && state->session == NULL) {
      int32 frequency = 0;
      err = Policy_GetProperties(state, POLICY_PROP_PS_UPDATE_FREQUENCY, &frequency,
                                 POLICY_PROP_END);
      if (err != 0) {
         Log("PolicySetMACAddress: Could not determine update frequency for sessionless "
             "instance.\n");
      }
   } else if (state->useServer) {
      err = AssignFromPool(state, configPath, config, ring, locator, mac, message);
   }
   if (err == 0) {
      err = Policy_SetProperties(state, POLICY_PROP_MD_NEEDS_MAC_SETUP, FALSE, POLICY_PROP_END);
      if (err != 0) {
         Log("PolicySetMACAddress: Could not unset MAC setup needed property.\n");
      } else if ((err = Policy_SavePolicyFile(state)) != 0) {
         Log("PolicySetMACAddress: Could not save policy file.\n");
      }
   }
   // *mac may already hold an address when saving the policy file fails. It is released here so
   // that an error never comes with an address the caller would have to free.
   if (err != 0) {
      free(*mac);
      *mac = NULL;
   }
   return err;
}
