// A directory of a test's own under $TMPDIR (or /tmp), for the named objects a pool or
// a database makes there; it and what it holds go when it does.
#ifndef VMDB_TEST_DIR_H
#define VMDB_TEST_DIR_H

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

class TempDir {
public:
   // An empty Path() when it could not be made.
   explicit TempDir(const std::string &prefix = "vmdbtest")
   {
      const char *tmp = getenv("TMPDIR");
      std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                         prefix + "XXXXXX";
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) != nullptr) {
         path_ = buf.data();
      }
   }
   ~TempDir()
   {
      if (path_.empty()) {
         return;
      }
      for (const std::string &n : Entries()) {
         std::string p = path_ + "/" + n;
         if (rmdir(p.c_str()) != 0) {
            unlink(p.c_str());
         }
      }
      rmdir(path_.c_str());
   }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   const std::string &Path() const { return path_; }
   // The names in it that start with prefix.
   std::vector<std::string> Entries(const std::string &prefix = "") const
   {
      std::vector<std::string> names;
      DIR *d = opendir(path_.c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         std::string n = e->d_name;
         if (n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(n);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }
   // Whether a name in it matches re.
   bool Holds(const std::regex &re) const
   {
      std::vector<std::string> n = Entries();
      return std::any_of(n.begin(), n.end(), [&](const std::string &s) {
         return std::regex_match(s, re);
      });
   }

private:
   std::string path_;
};

#endif // VMDB_TEST_DIR_H
