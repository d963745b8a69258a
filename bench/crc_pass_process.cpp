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
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CrcPass.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: crc_pass_process <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<std::string> files;
  if (!kwtest::RegularFilesBelow(folder, files)) {
    fprintf(stderr, "cannot read %s\n", folder.c_str());
    return 2;
  }
  const uint64_t bytes = kwbench::CrcOfFiles(folder, files);
  printf("%zu %llu\n", files.size(), static_cast<unsigned long long>(bytes));
  return 0;
}
