// The replay decoder: a guest command stream of records {slot, word count, words} fed
// to the GL manager's operation table, slot k calling operation k, and guest-memory
// blobs (slot GL3D_REPLAY_BLOB, words {region, offset, byte count, bytes padded to
// words}) handed to the role's guest memory. The stream is hostile: a slot past the
// table or a count past the end stops the replay with a Warning. The occlusion-query
// slots share one query result record of the replay's own.
#ifndef ZV_TEST_GL3D_REPLAY_H
#define ZV_TEST_GL3D_REPLAY_H

#include <string.h>

#include <algorithm>
#include <vector>

#include "GLManager.h"
#include "log.h"

#define GL3D_REPLAY_BLOB 0x100u

struct GL3DReplay {
   // Where blobs go: the test role's guest memory (none: blobs are skipped).
   void (*blob)(uint32 region, uint32 offset, const uint8 *bytes, uint32 length) = nullptr;
   uint8 query[GLMANAGER_QUERY_RECORD_BYTES] = {};
   // The serialisation slots' host side: the length slot's answer and a buffer of that
   // size for the serialise slot, whose length word the replay fills in itself.
   uint32 serialLength = 0;
   std::vector<uint8> serial;

   // The number of records run; stops at the first malformed one.
   size_t Run(GLManager *m, const std::vector<uint32> &stream)
   {
      const GLManagerOps *ops = GLManager_Ops(m);
      size_t at = 0, run = 0;
      while (at < stream.size()) {
         if (stream.size() - at < 2) {
            Warning("GL3DReplay: short record at word %zu\n", at);
            break;
         }
         uint32 slot = stream[at], count = stream[at + 1];
         if (slot == GL3D_REPLAY_BLOB && count >= 3 && count <= stream.size() - at - 2) {
            const uint32 *w = stream.data() + at + 2;
            if (w[2] <= (uint64)(count - 3) * 4 && blob != nullptr) {
               blob(w[0], w[1], reinterpret_cast<const uint8 *>(w + 3), w[2]);
            }
            at += 2 + count;
            run++;
            continue;
         }
         if (slot >= GLMANAGER_NUM_OPS || count > stream.size() - at - 2) {
            Warning("GL3DReplay: bad record at word %zu (slot %u, %u words)\n", at, slot,
                    count);
            break;
         }
         // A private copy, so an operation reading past its count is caught.
         std::vector<uint32> words(stream.begin() + at + 2, stream.begin() + at + 2 + count);
         uintptr_t a0 = (uintptr_t)words.data();
         if (slot == 24 || slot == 32) {
            if (count < (slot == 24 ? 3u : 7u)) {
               Warning("GL3DReplay: short capability record\n");
               break;
            }
            ops->op[slot](m, a0, 0, 0);
         } else if (slot == 28) {
            ops->op[slot](m, a0, count, (uintptr_t)query);
         } else if (slot == 29) {
            if (count >= 1) {
               query[8] = (uint8)words[0]; // the wait flag
            }
            ops->op[slot](m, (uintptr_t)query, 0, 0);
         } else if (slot == 30) {
            ops->op[slot](m, count == 0 ? 0 : a0, count, (uintptr_t)&serialLength);
         } else if (slot == 31) {
            serial.assign(std::min<uint32>(serialLength, 64u << 20), 0);
            if (count >= 3) {
               words[2] = (uint32)serial.size();
            }
            ops->op[slot](m, count == 0 ? 0 : a0, count, (uintptr_t)serial.data());
         } else {
            ops->op[slot](m, count == 0 ? 0 : a0, count, 0);
         }
         at += 2 + count;
         run++;
      }
      return run;
   }
};

#endif
