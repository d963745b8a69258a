// Folders and files of a test's set-up made by their paths, for tests,
// benchmarks and the test peers (the library reaches folders through
// platform/KwFolder.h; a test's own set-up need not).
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kwtest {

// True when path is a folder afterwards (links on the way followed).
inline bool MakeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return std::filesystem::is_directory(path, error);
}

// Writes text to path whole: a file beside it renamed over it, so that a
// reader sees the old content or the new one. False when it cannot.
inline bool WriteFileWhole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".kwtest-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace kwtest
