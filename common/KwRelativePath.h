// The ".." test of a relative path as descriptions and lists give it: its
// components are split at "/" and at "\", read in place without a copy.
#pragma once

#include <string_view>

// True when a component of the path (split at "/" or "\") is "..".
inline bool HasParentComponentAtEitherSlash(std::string_view path) {
  std::string_view::size_type start = 0;
  for (std::string_view::size_type at = 0; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/' && path[at] != '\\') continue;
    if (at - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
    start = at + 1;
  }
  return false;
}
