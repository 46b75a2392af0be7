/*
 * A growing array of plain records in a pool. A list of thousands of records is past
 * malloc's mapping threshold: each use mapped a fresh one, faulted it in page by page and
 * unmapped it again, where the pool's pages stay.
 */
#ifndef MEMPOOL_LIST_H
#define MEMPOOL_LIST_H

#include <stddef.h>
#include <string.h>

#include <type_traits>

#include "mempool.h"

template <class T>
class MemPoolList {
   static_assert(std::is_trivially_copyable<T>::value, "records are moved as bytes");

public:
   explicit MemPoolList(MemPool *pool) : pool_(pool) {}
   MemPoolList(const MemPoolList &) = delete;
   MemPoolList &operator=(const MemPoolList &) = delete;
   ~MemPoolList() { MemPool_Free(pool_, v_); }

   /* Room for n records in all; false without memory (the list stays as it was). */
   bool Reserve(size_t n)
   {
      if (n <= room_) {
         return true;
      }
      T *grown = (T *)MemPool_Realloc(pool_, v_, n * sizeof(T));
      if (grown == NULL) {
         return false;
      }
      v_ = grown;
      room_ = n;
      return true;
   }
   bool Add(const T &t)
   {
      if (n_ == room_ && !Reserve(room_ == 0 ? 256 : 2 * room_)) {
         return false;
      }
      v_[n_++] = t;
      return true;
   }
   /* n more bytes at the end (for a list of char), or NULL without memory. */
   T *Extend(size_t n)
   {
      if (n_ + n > room_ && !Reserve(n_ + n > 2 * room_ ? n_ + n : 2 * room_)) {
         return NULL;
      }
      T *at = v_ + n_;
      n_ += n;
      return at;
   }
   void Clear() { n_ = 0; }
   bool empty() const { return n_ == 0; }
   size_t size() const { return n_; }
   T &operator[](size_t i) { return v_[i]; }
   const T &operator[](size_t i) const { return v_[i]; }
   T &back() { return v_[n_ - 1]; }
   const T &back() const { return v_[n_ - 1]; }
   T *begin() { return v_; }
   T *end() { return v_ + n_; }
   const T *begin() const { return v_; }
   const T *end() const { return v_ + n_; }
   T *data() { return v_; }

private:
   MemPool *pool_;
   T *v_ = NULL;
   size_t n_ = 0, room_ = 0;
};

#endif /* MEMPOOL_LIST_H */
