// Operators new and delete that count, for each thread, the allocations it
// makes and the blocks and bytes it holds through them; otherwise they behave
// as the standard ones.
//
// The counts go up and down with the objects themselves, whatever the C
// library keeps in its own caches after a free. Include this header in ONE
// source file of a test program: it defines that program's operators.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace kwtest {
namespace counting {

// Allocations the thread has made (all of them, whatever was freed since).
inline thread_local long long t_allocations = 0;
// Blocks and bytes the thread has taken and not given back.
inline thread_local long long t_liveBlocks = 0;
inline thread_local long long t_liveBytes = 0;

inline void* Alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p != nullptr) {
    ++t_allocations;
    ++t_liveBlocks;
    t_liveBytes += static_cast<long long>(malloc_usable_size(p));
  }
  return p;
}

inline void Free(void* p) {
  if (p == nullptr) return;
  --t_liveBlocks;
  t_liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace counting
}  // namespace kwtest

// All plain forms, so that every pair matches.
void* operator new(std::size_t size) {
  void* p = kwtest::counting::Alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = kwtest::counting::Alloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return kwtest::counting::Alloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return kwtest::counting::Alloc(size);
}
void operator delete(void* p) noexcept {
  kwtest::counting::Free(p);
}
void operator delete[](void* p) noexcept {
  kwtest::counting::Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  kwtest::counting::Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  kwtest::counting::Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  kwtest::counting::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  kwtest::counting::Free(p);
}
