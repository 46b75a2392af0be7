/*
 * lumet::common::BrisalMgr: the featured virtual appliance of the start page. It keeps
 * "featuredvm.ini" and its picture ("featuredvm.png" or "featuredvm.bmp") in the user's
 * product folder, parses the file left by an earlier run at construction, and on request
 * fetches a new file and picture from the web, ending every fetch that got a file with
 * one contentChanged. The owner reads the record through GetFeaturedVM; the pointer stays
 * valid for the manager's life.
 */
#ifndef LUMET_COMMON_BRISAL_MGR_H
#define LUMET_COMMON_BRISAL_MGR_H

#include <sigc++/sigc++.h>

#include "utfString.h"

namespace lumet {
namespace common {

class BrisalMgr : public sigc::trackable {
public:
   struct FeaturedVM {
      utf::string name;
      utf::string description;
      utf::string version;
      utf::string author;
      utf::string imageUrl;
      utf::string downloadUrl;
      utf::string imagePath;
   };

   // The bounds of the two downloads.
   static constexpr uint64_t kMaxIniBytes = 64 * 1024;
   static constexpr uint64_t kMaxImageBytes = 8 * 1024 * 1024;

   BrisalMgr();
   virtual ~BrisalMgr();

   bool GetHasContent() const { return hasContent_; }
   FeaturedVM *GetFeaturedVM() { return hasContent_ ? &featured_ : nullptr; }
   void BeginFetchContent();
   static utf::string GetAppDataFilePath(const utf::string &fileName);
   bool ParseIniData();

   sigc::signal<void> contentChanged;

private:
   void OnDownloadIniDone();
   void OnDownloadImageDone() { contentChanged.emit(); }

   utf::string iniPath_;
   bool hasContent_ = false;
   FeaturedVM featured_;
};

// Whether an address may be fetched or handed to the browser: http or https only.
bool IsWebAddress(const utf::string &url);

} // namespace common
} // namespace lumet

#endif
