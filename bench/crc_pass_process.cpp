// A CRC-32 pass over every regular file below a folder, as a process of its
// own: the reference for figures that include a process start (the no-op
// re-run on a kwhostd timed from the host's start). It walks the folder as
// download_job_bench's in-process pass does (lstat, regular files only, no
// link followed) and reads the files on 5 threads with the library's CRC
// engine (platform/KwCrc32.cpp compiled in, on ISA-L where configure found
// it), but links only what that engine needs, so its start costs what a lean
// program's start costs.
//
//   crc_pass_process <folder>   prints "<files> <bytes>" and exits 0;
//                               exits 2 when the folder cannot be read.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/KwCrc32.h"

namespace {

// The paths of the regular files below folder, relative to it; false when
// folder itself cannot be listed.
bool FilesBelow(const std::string& folder, std::vector<std::string>& out) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: crc_pass_process <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<std::string> files;
  if (!FilesBelow(folder, files)) {
    fprintf(stderr, "cannot read %s\n", folder.c_str());
    return 2;
  }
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
  printf("%zu %llu\n", files.size(), static_cast<unsigned long long>(bytes.load()));
  return 0;
}
