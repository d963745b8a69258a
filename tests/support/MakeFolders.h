// A folder and its missing parents made by its path, for tests, benchmarks
// and the test peers to set up their trees (the library reaches folders
// through platform/KwFolder.h; a test's own set-up need not).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kwtest {

// True when path is a folder afterwards (links on the way followed).
inline bool MakeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return std::filesystem::is_directory(path, error);
}

}  // namespace kwtest
