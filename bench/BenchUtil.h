// Helpers of the benchmarks: a private folder beside the program, files of
// pseudo-random content and the throughput counters.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kwbench {

// The folder that holds this program.
inline std::string ProgramFolder() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string path(self);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A new folder "<name>.XXXXXX" beside this program; "" (the reason on the
// standard error) when it cannot be made.
inline std::string MakeFolderBesideProgram(const std::string& name) {
  std::string tmpl = ProgramFolder() + "/" + name + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "cannot create a folder beside the program: %s\n", strerror(errno));
    return std::string();
  }
  return buf.data();
}

// Writes a new file of size bytes: the xorshift64 sequence that follows the
// state given.
inline bool WriteXorshiftFile(const std::string& path, uint64_t size, uint64_t state) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint64_t> block(static_cast<size_t>(std::min<uint64_t>(size, 1u << 20) / 8 + 1));
  uint64_t x = state;
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, size - written));
    if (write(fd, block.data(), bytes) != static_cast<ssize_t>(bytes)) {
      close(fd);
      return false;
    }
    written += bytes;
  }
  return close(fd) == 0;
}

// The bytes of every iteration as bytes processed and as a rate "MB/s".
inline void ReportThroughput(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
}

}  // namespace kwbench
