/*
 * Reading exactly n bytes from a descriptor in a test, each wait bounded (10 s by
 * default), so that a peer that stops talking fails the test instead of hanging it.
 */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace testio {

inline bool
ReadExact(int fd, void *p, size_t n, int timeoutMs = 10000)
{
   uint8_t *b = static_cast<uint8_t *>(p);
   while (n > 0) {
      struct pollfd q = {fd, POLLIN, 0};
      if (poll(&q, 1, timeoutMs) <= 0) {
         return false;
      }
      ssize_t r = read(fd, b, n);
      if (r <= 0) {
         return false;
      }
      b += r;
      n -= (size_t)r;
   }
   return true;
}

}  // namespace testio
