// Making an owned object without an exception on a failed allocation.
//
// Most of the library makes its objects with std::make_unique. Where a failed
// allocation is a reported failure (the caller logs "Failed to allocate
// memory" and gives up the one request), MakeUniqueNoThrow makes the object
// with the no-throw operator new and hands back an empty pointer instead of
// throwing, so the caller's check and its log line still happen.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kw {

// One object of type T made from args; null when the memory is not there.
// A constructor that throws still throws.
template <typename T, typename... Args>
std::enable_if_t<!std::is_array<T>::value, std::unique_ptr<T>> MakeUniqueNoThrow(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// An array of count value-initialised elements (zeroed for plain types);
// null when the memory is not there.
template <typename T>
std::enable_if_t<std::is_array<T>::value && std::extent<T>::value == 0, std::unique_ptr<T>>
MakeUniqueNoThrow(size_t count) {
  using Element = std::remove_extent_t<T>;
  return std::unique_ptr<T>(new (std::nothrow) Element[count]());
}

}  // namespace kw
