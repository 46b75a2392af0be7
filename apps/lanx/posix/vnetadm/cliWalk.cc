/*
 * The walk over all networks (propagate, start, stop, status), the subnet probe
 * threads of a start, and the per-network service stop and file update.
 */
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli.h"

static bool gLoaded;

bool
CLILoadLibrary(void)
{
   if (gLoaded) {
      return true;
   }
   if (!VNL_Load()) {
      CLILog(CLI_ERROR, "Failed to initialize");
      return false;
   }
   gLoaded = true;
   return true;
}

void
CLIUnloadLibrary(void)
{
   if (gLoaded) {
      VNL_Unload();
      gLoaded = false;
   }
}

namespace {

/*
 * A finished probe wakes the walk at once: the walk still waits at most 500 ms a round,
 * but a probe that answers in milliseconds no longer costs a whole round.
 */
struct CLIProbeWake {
   std::mutex m;
   std::condition_variable cv;
};

/* One network that needs a subnet check before its services start. */
struct CLIProbeSlot {
   CLIProbeWake *wake = nullptr;
   std::atomic<bool> done{false};
   bool unavailable = false;     // published by the release store of done
   bool processed = false;
   uint32 vnet = 0;
   std::thread thread;
   std::unique_ptr<VNL_VnetFeatures> ft;
};

void
CLISubnetProbeThread(CLIProbeSlot *slot)
{
   char name[16];
   snprintf(name, sizeof name, "lanx%u", slot->vnet);
   CLILog(CLI_VERBOSE, "Checking availability of subnet configured for %s", name);
   Bool avail = FALSE;
   bool ok = VNL_CheckSubnetAvailability(name, FALSE, 2, 1, &avail) && avail;
   slot->unavailable = !ok;
   {
      std::lock_guard<std::mutex> g(slot->wake->m);
      slot->done.store(true, std::memory_order_release);
   }
   slot->wake->cv.notify_one();
   CLILog(CLI_VERBOSE, "Subnet configured for %s is %savailable", name, ok ? "" : "not ");
}

const char *
Word(bool on, const char *w)
{
   return on ? w : "";
}

int
StartSlot(CLIProbeSlot &s, unsigned idx)
{
   char name[16];
   snprintf(name, sizeof name, "lanx%u", s.vnet);
   int rc = 0;
   CLILog(CLI_VERBOSE, "Checking if services on %s can be started, thread #%u", name, idx);
   if (s.unavailable) {
      CLILog(CLI_ERROR, "Subnet on %s is no longer available for usage, please run the network "
                        "editor to reconfigure different subnet", name);
      rc = 1;
   } else {
      const VNL_VnetFeatures &ft = *s.ft;
      // DHCP and NAT first, then the adapter: a DHCP server waits for its address.
      if (ft.cfg[0]) {
         if (VNL_StartService(name, VNL_SERVICE_DHCP)) {
            CLILog(CLI_INFO, "Started DHCP service on %s", name);
         } else {
            CLILog(CLI_ERROR, "Failed to start DHCP service on %s", name);
            rc = 1;
         }
      }
      if (ft.cfg[1]) {
         if (VNL_StartService(name, VNL_SERVICE_NAT)) {
            CLILog(CLI_INFO, "Started NAT service on %s", name);
         } else {
            CLILog(CLI_ERROR, "Failed to start NAT service on %s", name);
            rc = 1;
         }
      }
      if (ft.cfg[3]) {
         if (VNL_EnableNetworkAdapter(name)) {
            CLILog(CLI_INFO, "Enabled hostonly virtual adapter on %s", name);
         } else {
            CLILog(CLI_ERROR, "Failed to enable hostonly virtual adapter on %s", name);
            rc = 1;
         }
      }
      if (ft.subnet[0] && !VNL_CreateLanxDevice(name)) {
         CLILog(CLI_ERROR, "Failed to create device for %s", name);
         rc = 1;
      }
   }
   s.processed = true;
   s.ft.reset();
   if (s.thread.joinable()) {
      s.thread.join();
   }
   CLILog(CLI_VERBOSE, "Finished processing thread #%u on %s", idx, name);
   return rc;
}

} // namespace

int
CLIStopNetworkServices(const char *name, const VNL_VnetFeatures *ft)
{
   int rc = 0;
   struct { uint8 on; uint32 type; const char *ok, *bad; } svcs[] = {
      {ft->run[2], VNL_SERVICE_BRIDGE, "Stopped Bridged networking on %s", "Failed to stop Bridged networking on %s"},
      {ft->run[0], VNL_SERVICE_DHCP, "Stopped DHCP service on %s", "Failed to stop DHCP service on %s"},
      {ft->run[1], VNL_SERVICE_NAT, "Stopped NAT service on %s", "Failed to stop NAT service on %s"},
   };
   for (auto &s : svcs) {
      if (!s.on) continue;
      if (VNL_StopService(name, s.type)) {
         CLILog(CLI_INFO, s.ok, name);
      } else {
         CLILog(CLI_ERROR, s.bad, name);
         rc = 1;
      }
   }
   if (ft->run[3] || VNL_GetServiceStatus(name, VNL_SERVICE_NETIFUP) == VNL_SERVICE_RUNNING) {
      if (VNL_DisableNetworkAdapter(name)) {
         CLILog(CLI_INFO, "Disabled hostonly virtual adapter on %s", name);
      } else {
         CLILog(CLI_ERROR, "Failed to disable hostonly virtual adapter %s", name);
         rc = 1;
      }
   }
   if (!VNL_DeleteLanxDevice(name)) {
      CLILog(CLI_ERROR, "Failed to delete device for %s", name);
      rc = 1;
   }
   return rc;
}

int
CLIUpdateNetworkConfigFiles(const char *name, const VNL_VnetFeatures *ft)
{
   int rc = 0;
   if (!VNL_UpdateDHCPFromConfig(name)) {
      CLILog(CLI_ERROR, "Failed to %s DHCP configuration file for network %s",
             ft->cfg[0] ? "create" : "remove", name);
      rc = 1;
   }
   if (!VNL_UpdateNATFromConfig(name)) {
      CLILog(CLI_ERROR, "Failed to %s NAT configuration file for network %s",
             ft->cfg[1] ? "create" : "remove", name);
      rc = 1;
   }
   return rc;
}

int
CLIProcessAllNetworks(int mode)
{
   uint32 count = VNL_GetVnetCount();
   if (count == 0) {
      CLILog(CLI_VERBOSE, "Failed to query the number of networks");
      return 1;
   }
   int rc = 0;
   CLIProbeWake wake;   // outlives the slots and their threads
   std::vector<std::unique_ptr<CLIProbeSlot>> slots;
   for (uint32 i = 0; i < count; i++) {
      char name[16];
      snprintf(name, sizeof name, "lanx%u", i);
      VNL_VnetFeatures ft;
      memset(&ft, 0, sizeof ft);
      ft.version = 1;
      ft.netId = {VNL_NETID_VERSION, VNL_NETID_KIND_VNET, (int32)i};
      if (!VNL_GetVnetFeatures(&ft)) {
         CLILog(CLI_ERROR, "Failed to determine features for network %s", name);
         rc = 1;
         continue;
      }
      bool anyCfg = ft.subnet[0] || ft.cfg[0] || ft.cfg[1] || ft.cfg[2] || ft.cfg[3];
      bool anyRun = ft.run[0] || ft.run[1] || ft.run[2] || ft.run[3];
      if (anyCfg) {
         CLILog(CLI_VERBOSE, "Features configured on %s are: %s %s %s %s %s", name,
                Word(ft.subnet[0], "subnet"), Word(ft.cfg[0], "DHCP"), Word(ft.cfg[1], "NAT"),
                Word(ft.cfg[2], "Bridge"), Word(ft.cfg[3], "HostOnlyAdapter"));
      }
      if (anyRun) {
         CLILog(CLI_VERBOSE, "Runtime features on %s are: %s %s %s %s", name, Word(ft.run[0], "DHCP"),
                Word(ft.run[1], "NAT"), Word(ft.run[2], "Bridge"), Word(ft.run[3], "HostOnlyAdapter"));
      }
      switch (mode) {
      case CLI_PROPAGATE:
         if (CLIUpdateNetworkConfigFiles(name, &ft)) rc = 1;
         break;
      case CLI_STOP:
         if (CLIStopNetworkServices(name, &ft)) rc = 1;
         break;
      case CLI_START:
         if (ft.cfg[2]) {
            if (VNL_StartService(name, VNL_SERVICE_BRIDGE)) {
               CLILog(CLI_INFO, "Started Bridge networking on %s", name);
            } else {
               CLILog(CLI_ERROR, "Failed to start Bridged networking on %s", name);
               rc = 1;
            }
         }
         if (ft.subnet[0] || ft.cfg[0] || ft.cfg[1] || ft.cfg[3]) {
            auto slot = std::make_unique<CLIProbeSlot>();
            CLILog(CLI_VERBOSE, "Creating thread #: %u to ping subnet on %s", (unsigned)slots.size(), name);
            slot->vnet = i;
            slot->wake = &wake;
            slot->ft = std::make_unique<VNL_VnetFeatures>(ft);
            if (ft.run[0] || ft.run[1] || ft.run[3]) {
               // Already running: its subnet is the one in use, nothing to probe.
               slot->done.store(true, std::memory_order_release);
            } else {
               try {
                  slot->thread = std::thread(CLISubnetProbeThread, slot.get());
               } catch (...) {
                  CLILog(CLI_ERROR, "Failed to start some services on %s", name);
                  rc = 1;
                  continue;
               }
            }
            slots.push_back(std::move(slot));
         }
         break;
      case CLI_STATUS: {
         struct { uint8 cfg, run; uint32 type; const char *fmt; } svcs[] = {
            {ft.cfg[2], ft.run[2], VNL_SERVICE_BRIDGE, "Bridge networking on %s is %srunning"},
            {ft.cfg[0], ft.run[0], VNL_SERVICE_DHCP, "DHCP service on %s is %srunning"},
            {ft.cfg[1], ft.run[1], VNL_SERVICE_NAT, "NAT service on %s is %srunning"},
         };
         for (auto &s : svcs) {
            if (s.cfg) {
               CLILog(CLI_INFO, s.fmt, name, s.run ? "" : "not ");
               if (!s.run) rc = 1;
            } else if (s.run) {
               CLILog(CLI_INFO, s.fmt, name, "");
            }
         }
         if (ft.cfg[3]) {
            CLILog(CLI_INFO, "Hostonly virtual adapter on %s is %s", name, ft.run[3] ? "enabled" : "disabled");
            if (!ft.run[3]) rc = 1;
         } else if (ft.run[3]) {
            CLILog(CLI_INFO, "Hostonly virtual adapter on %s is %s", name, "enabled");
         }
         break;
      }
      }
   }
   switch (mode) {
   case CLI_PROPAGATE:
      return rc;
   case CLI_START:
      if (!slots.empty()) {
         auto ready = [&] {
            for (auto &s : slots) {
               if (!s->processed && s->done.load(std::memory_order_acquire)) return true;
            }
            return false;
         };
         for (bool allDone = false; !allDone;) {
            {
               // Done flags are set under the mutex, so no finish falls between test and wait.
               std::unique_lock<std::mutex> lk(wake.m);
               wake.cv.wait_for(lk, std::chrono::milliseconds(500), ready);
            }
            allDone = true;
            for (size_t k = 0; k < slots.size(); k++) {
               CLIProbeSlot &s = *slots[k];
               if (!s.done.load(std::memory_order_acquire)) {
                  allDone = false;
                  continue;
               }
               if (!s.processed && StartSlot(s, (unsigned)k)) rc = 1;
            }
         }
      }
      slots.clear();
      if (VNL_StartService(NULL, VNL_SERVICE_NETDETECT)) {
         CLILog(CLI_INFO, "Started Network detection service");
      } else {
         CLILog(CLI_ERROR, "Failed to start Network detection service");
         rc = 1;
      }
      break;
   case CLI_STOP:
      if (VNL_GetServiceStatus(NULL, VNL_SERVICE_NETDETECT) != VNL_SERVICE_STOPPED) {
         if (VNL_StopService(NULL, VNL_SERVICE_NETDETECT)) {
            CLILog(CLI_INFO, "Stopped Network detection service");
         } else {
            CLILog(CLI_ERROR, "Failed to stop Network detection service");
            rc = 1;
         }
      }
      break;
   case CLI_STATUS:
      CLILog(CLI_INFO, "Network detection service is %srunning",
             VNL_GetServiceStatus(NULL, VNL_SERVICE_NETDETECT) == VNL_SERVICE_RUNNING ? "" : "not ");
      if (rc) {
         CLILog(CLI_ERROR, "Some/All of the configured services are not running");
      } else {
         CLILog(CLI_INFO, "All the services configured on all the networks are running");
      }
      return rc;
   }
   if (rc) {
      CLILog(CLI_ERROR, "Failed to %s some/all services", mode == CLI_START ? "start" : "stop");
   } else {
      CLILog(CLI_INFO, "%s all configured services on all networks", mode == CLI_START ? "Started" : "Stopped");
   }
   return rc;
}
