/*
 * Placing descriptors at fixed numbers in a forked child, before exec.
 *
 * dup2 in sequence is not enough: a source may already sit at another move's target
 * (a parent with more descriptors open shifts every number), and a source already at
 * its own target keeps its close-on-exec flag. Every source is first lifted above all
 * targets, then placed, and the placed copies stay open across exec.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <vector>

inline bool
ChildFds_Place(std::initializer_list<std::pair<int, int>> moves)  // {source, target}
{
   int top = 0;
   for (const auto &m : moves) {
      top = m.second > top ? m.second : top;
   }
   std::vector<std::pair<int, int>> lifted;
   for (const auto &m : moves) {
      int fd = fcntl(m.first, F_DUPFD_CLOEXEC, top + 1);
      if (fd < 0) {
         return false;
      }
      lifted.push_back({fd, m.second});
   }
   for (const auto &m : lifted) {
      if (dup2(m.first, m.second) < 0) {
         return false;
      }
      close(m.first);
   }
   return true;
}
