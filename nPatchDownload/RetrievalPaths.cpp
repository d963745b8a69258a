// Path and checksum helpers of the retrieval engine: "\" to "/", checksum
// text to a number, the last extension cut, and the checked join of a
// relative path from a downloaded file to its root (JoinRelativePath).
#include "nPatchDownload/RetrievalPaths.h"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "platform/KwSafePath.h"

namespace nPatchDownload {

std::string SlashPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

uint64_t ParseChecksumText(const std::string& text) {
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (end == text.c_str()) return 0;
  return static_cast<uint64_t>(value);
}

std::string CutLastExtension(const std::string& name) {
  const std::string::size_type slash = name.find_last_of("/\\");
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  if (slash != std::string::npos && dot < slash) return name;
  return name.substr(0, dot);
}

bool IsSafeRelativePath(const std::string& relative, std::string* why) {
  if (relative.empty()) {
    if (why) *why = "empty path";
    return false;
  }
  if (relative.find('\0') != std::string::npos) {
    if (why) *why = "NUL in path";
    return false;
  }
  const std::string path = SlashPath(relative);
  if (path[0] == '/') {
    if (why) *why = "absolute path";
    return false;
  }
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start == 2 && path.compare(start, 2, "..") == 0) {
      if (why) *why = "\"..\" in path";
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool JoinRelativePath(const std::string& root, const std::string& relative, std::string& joined,
                      std::string* why) {
  if (root.empty() || root[0] != '/') {
    if (why) *why = "no root";
    return false;
  }
  if (!IsSafeRelativePath(relative, why)) return false;
  std::string rel = SlashPath(relative);
  std::string candidate = root;
  if (candidate.back() != '/') candidate += '/';
  candidate += rel;
  // The folder that will hold the file must resolve under the root (links
  // inside the cache followed); the name itself is one plain component. Many
  // files share a folder, so each thread remembers, for each root, the
  // folders it confirmed, each by its path below that root (the roots are
  // long, and a thread may remember thousands of folders).
  const std::string folder = candidate.substr(0, candidate.rfind('/'));
  const size_t cut = rel.rfind('/');
  const std::string below = cut == std::string::npos ? std::string() : rel.substr(0, cut);
  thread_local std::unordered_map<std::string, std::unordered_set<std::string>> confirmed;
  thread_local size_t confirmedCount = 0;
  if (confirmed[root].count(below) == 0) {
    std::string resolved;
    if (!kwsafe::ConfinePath(root, folder, resolved, why)) return false;
    if (confirmedCount >= 4096) {
      confirmed.clear();
      confirmedCount = 0;
    }
    if (confirmed[root].insert(below).second) ++confirmedCount;
  }
  joined = candidate;
  return true;
}

}  // namespace nPatchDownload
