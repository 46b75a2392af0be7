/*
 * A stand-in device layer for tests: regular files that answer the block-device requests
 * with stated facts, so that code over host devices runs where no device can be made.
 * Paths not listed go to the host as usual.
 */
#ifndef DISKLIB_DEV_TEST_UTIL_H
#define DISKLIB_DEV_TEST_UTIL_H

#include <errno.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "devCreateInt.h"

namespace disktest {

struct FakeDevice {
   uint64_t sectors = 0;        /* 0: the file's own size */
   bool size64 = true;          /* answers BLKGETSIZE64 */
   bool sizeSectors = true;     /* answers BLKGETSIZE */
   bool scsi = false;           /* answers the SCSI id request */
   int identityErr = ENOTTY;    /* 0: answers HDIO_GET_IDENTITY with id */
   uint16_t id[3] = {0, 0, 0};  /* cylinders, heads, sectors */
   int geoErr = ENOTTY;         /* 0: answers HDIO_GETGEO with geo */
   uint32_t geo[3] = {0, 0, 0};
};

class FakeDevices {
public:
   FakeDevices()
   {
      layer_ = {"test", IsBlock, Answer, this};
      DevCreateSetDeviceLayer(&layer_);
   }
   ~FakeDevices() { DevCreateSetDeviceLayer(nullptr); }
   FakeDevices(const FakeDevices &) = delete;
   FakeDevices &operator=(const FakeDevices &) = delete;

   void Add(const std::string &path, const FakeDevice &d) { devs_[path] = d; }

private:
   static Bool IsBlock(void *data, const char *path)
   {
      auto *self = static_cast<FakeDevices *>(data);
      if (self->devs_.count(path) != 0) {
         return TRUE;
      }
      struct stat st;
      return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
   }
   static AIOMgrError Fail(int err) { return ((uint32)err << 8) | AIOMGR_ERROR_ERRNO; }
   static AIOMgrError Answer(void *data, const char *path, AIOHandle *h, unsigned long req,
                             void *arg)
   {
      auto *self = static_cast<FakeDevices *>(data);
      auto it = self->devs_.find(path);
      if (it == self->devs_.end()) {
         return AIOMgr_IoctlSync(h, req, arg);
      }
      const FakeDevice &d = it->second;
      uint64_t sectors = d.sectors;
      if (sectors == 0) {
         struct stat st;
         sectors = stat(path, &st) == 0 ? (uint64_t)st.st_size / 512 : 0;
      }
      switch (req) {
      case BLKGETSIZE64:
         if (!d.size64) return Fail(ENOTTY);
         *(uint64_t *)arg = sectors * 512;
         return AIOMGR_ERROR_SUCCESS;
      case BLKGETSIZE:
         if (!d.sizeSectors) return Fail(EFBIG);
         *(unsigned long *)arg = (unsigned long)sectors;
         return AIOMGR_ERROR_SUCCESS;
      case DEVCREATE_SCSI_GET_IDLUN:
         return d.scsi ? (AIOMgrError)AIOMGR_ERROR_SUCCESS : Fail(EINVAL);
      case HDIO_GET_IDENTITY: {
         if (d.identityErr != 0) return Fail(d.identityErr);
         uint16_t *w = (uint16_t *)arg;
         memset(w, 0, 512);
         w[1] = d.id[0];
         w[3] = d.id[1];
         w[6] = d.id[2];
         return AIOMGR_ERROR_SUCCESS;
      }
      case HDIO_GETGEO: {
         if (d.geoErr != 0) return Fail(d.geoErr);
         struct hd_geometry *g = (struct hd_geometry *)arg;
         g->cylinders = (unsigned short)d.geo[0];
         g->heads = (unsigned char)d.geo[1];
         g->sectors = (unsigned char)d.geo[2];
         g->start = 0;
         return AIOMGR_ERROR_SUCCESS;
      }
      default:
         return Fail(ENOTTY);
      }
   }

   std::map<std::string, FakeDevice> devs_;
   DevCreateDeviceLayer layer_;
};

} // namespace disktest

#endif /* DISKLIB_DEV_TEST_UTIL_H */
