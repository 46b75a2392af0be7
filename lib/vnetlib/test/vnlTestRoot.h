// A private root for the virtual-network library's tests: a temporary directory with
// etc/zorvik, var/log, var/run, usr/bin and dev, a networking database and a host
// configuration naming the private bin, handed to VNL_SetRoot. Removed at the end.
#ifndef VNL_TEST_ROOT_H
#define VNL_TEST_ROOT_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vnetlib.h"
#include "vnlInt.h"

struct VnlRoot {
   std::string dir;

   explicit VnlRoot(const std::string &db = "VERSION=1,0\n")
   {
      char t[] = "/tmp/vnltestXXXXXX";
      dir = mkdtemp(t);
      for (const char *d : {"/etc", "/etc/zorvik", "/var", "/var/log", "/var/run", "/usr",
                            "/usr/bin", "/dev"}) {
         mkdir((dir + d).c_str(), 0755);
      }
      Write("/etc/zorvik/networking", db);
      Write("/etc/zorvik/config", "bindir = \"" + dir + "/usr/bin\"\n");
      VNL_SetRoot(dir.c_str());
   }
   ~VnlRoot()
   {
      while (VNLLoadCount() > 0) {
         VNL_Unload();
      }
      VNLSettingsReset();
      VNL_SetRoot(nullptr);
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
   }
   std::string P(const std::string &rel) const { return dir + rel; }
   void Write(const std::string &rel, const std::string &text, mode_t mode = 0644) const
   {
      std::ofstream(P(rel), std::ios::binary | std::ios::trunc) << text;
      chmod(P(rel).c_str(), mode);
   }
   std::string Read(const std::string &rel) const
   {
      std::ifstream f(P(rel), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
   }
   bool Exists(const std::string &rel) const
   {
      struct stat st;
      return lstat(P(rel).c_str(), &st) == 0;
   }
};

#endif
