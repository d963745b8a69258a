// The CRC-32 pass the benchmarks set beside the library's checks: every
// regular file below a folder (lstat, no link followed) read on 5 threads
// with the library's CRC engine. Header-only, so that crc_pass_process links
// nothing but that engine.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwCrc32.h"

namespace kwbench {

// The paths of the regular files below folder, relative to it; false when
// folder itself cannot be listed.
inline bool RegularFilesBelow(const std::string& folder, std::vector<std::string>& out) {
  std::vector<std::string> pending = {""};
  bool first = true;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    DIR* dir = opendir(rel.empty() ? folder.c_str() : (folder + "/" + rel).c_str());
    if (dir == nullptr) {
      if (first) return false;
      continue;
    }
    first = false;
    while (const struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (lstat((folder + "/" + child).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        pending.push_back(child);
      else if (S_ISREG(st.st_mode))
        out.push_back(child);
    }
    closedir(dir);
  }
  return true;
}

// CRC-32 of each of files (relative to folder) on 5 threads; the bytes read.
inline uint64_t CrcOfFiles(const std::string& folder, const std::vector<std::string>& files) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&]() {
      std::vector<unsigned char> buffer(kwcrc::kReadBlock);
      for (size_t i = next++; i < files.size(); i = next++) {
        FILE* in = fopen((folder + "/" + files[i]).c_str(), "rb");
        if (in == nullptr) continue;
        uint32_t crc = 0;
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0) {
          crc = kwcrc::Crc32(crc, buffer.data(), n);
          bytes += n;
        }
        fclose(in);
        (void)crc;
      }
    });
  for (auto& t : threads) t.join();
  return bytes.load();
}

}  // namespace kwbench
