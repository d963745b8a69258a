// The figures /proc/<pid>/status gives of a process (its resident size
// "VmRSS" and its peak "VmHWM" in kB, its "Threads"), its resident size
// beside the address sanitizer's shadow, and the room and threads the
// thread checker takes, for the tests that bound what a process holds.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_get_shadow_mapping(size_t* shadow_scale, size_t* shadow_offset);
#endif

namespace kwtest {

// The resident bytes a process built as this one shows for each byte it
// holds: 1, and 5 with the thread checker, whose shadow of the memory a
// process allocates or touches takes four bytes for each of them (x86-64)
// and stays resident while that memory is. A bound on what a process holds
// is scaled by it; in every other build it is the bound as written.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentPerHeldByte = 5;
#else
constexpr long kResidentPerHeldByte = 1;
#endif

// The threads of a process built as this one that are the sanitizer's: the
// thread checker's runtime starts one of its own with the process's first
// thread and keeps it to the end.
#if defined(__SANITIZE_THREAD__)
constexpr long kSanitizerThreads = 1;
#else
constexpr long kSanitizerThreads = 0;
#endif

// The number on the line key ("VmHWM", "VmRSS": kB; "Threads") of
// /proc/<pid>/status; -1 when the process or the line is missing.
inline long ProcStatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = key + ":";
  long kb = -1;
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0)
      kb = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return kb;
}

// The resident kB of /proc/<pid>/smaps, without the address sanitizer's
// shadow in a sanitizer build, or the thread checker's in its build (the
// process is built as this one is). The
// sanitizer does not clear the shadow of memory a process maps and unmaps
// itself, and its checks of received bytes read that shadow: on kernels
// where reading an untouched page makes it resident, those pages stay
// resident after the memory is gone, though the process holds nothing
// there. -1 when the process is missing.
inline long ResidentKbBesideShadow(pid_t pid) {
  struct Area {
    uint64_t begin, end;
    long rssKb;
  };
  std::vector<Area> areas;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(in, line);) {
    const char* text = line.c_str();
    char* rest = nullptr;
    const uint64_t begin = std::strtoull(text, &rest, 16);
    if (rest != text && *rest == '-') {
      areas.push_back({begin, std::strtoull(rest + 1, nullptr, 16), 0});
    } else if (!areas.empty() && line.compare(0, 4, "Rss:") == 0) {
      areas.back().rssKb = std::strtol(text + 4, nullptr, 10);
    }
  }
  if (areas.empty()) return -1;
  uint64_t shadowBegin = 0;
  uint64_t shadowEnd = 0;
#if defined(__SANITIZE_ADDRESS__)
  size_t scale = 0;
  size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  // The shadow's mappings begin in the shadow of the addresses below the
  // highest user mapping (the vsyscall page above the user space aside);
  // every mapping of the process's own lies above them.
  uint64_t top = 0;
  for (const Area& a : areas)
    if (a.end <= (uint64_t{1} << 56)) top = std::max(top, a.end);
  shadowBegin = offset;
  shadowEnd = offset + (top >> scale);
#elif defined(__SANITIZE_THREAD__) && defined(__x86_64__)
  // The thread checker's shadow and meta data lie between the low
  // application memory and the heap; no mapping of the process's own does.
  shadowBegin = uint64_t{0x010000000000};
  shadowEnd = uint64_t{0x400000000000};
#endif
  long kb = 0;
  for (const Area& a : areas)
    if (a.begin < shadowBegin || a.begin >= shadowEnd) kb += a.rssKb;
  return kb;
}

}  // namespace kwtest
