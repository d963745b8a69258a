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
#include "support/RegularFiles.h"

namespace kwbench {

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
