// Path and checksum helpers of the retrieval engine: "\" to "/", checksum
// text to a number, a checksum companion's name, the last extension cut, and
// the checked join of a relative path from a downloaded file to its root
// (JoinRelativePath), and the folder that holds a walk's entry.
#include "nPatchDownload/RetrievalPaths.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/KwRelativePath.h"
#include "platform/KwHost.h"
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

bool IsCompanionName(std::string_view name) {
  auto endsWith = [&name](std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
  };
  static constexpr std::string_view kInstaller = "PatchInstaller.exe.description";
  const bool installer =
      endsWith(kInstaller) &&
      (name.size() == kInstaller.size() || name[name.size() - kInstaller.size() - 1] == '/' ||
       name[name.size() - kInstaller.size() - 1] == '\\');
  // ".xml.description" with a name before it.
  static constexpr std::string_view kXml = ".xml.description";
  const bool xml = endsWith(kXml) && name.size() > kXml.size() &&
                   name[name.size() - kXml.size() - 1] != '/' &&
                   name[name.size() - kXml.size() - 1] != '\\';
  return installer || xml;
}

std::string CutLastExtension(const std::string& name) {
  const std::string::size_type slash = name.find_last_of("/\\");
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  if (slash != std::string::npos && dot < slash) return name;
  return name.substr(0, dot);
}

bool IsSafeRelativePath(std::string_view relative, std::string* why) {
  if (relative.empty()) {
    if (why) *why = "empty path";
    return false;
  }
  if (relative.find('\0') != std::string_view::npos) {
    if (why) *why = "NUL in path";
    return false;
  }
  // "\" separates as "/" does; the text is read where it is.
  if (relative[0] == '/' || relative[0] == '\\') {
    if (why) *why = "absolute path";
    return false;
  }
  if (HasParentComponentAtEitherSlash(relative)) {
    if (why) *why = "\"..\" in path";
    return false;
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
  // Made at its size, the relative part turned to "/" in place.
  std::string candidate;
  candidate.reserve(root.size() + 1 + relative.size());
  candidate.append(root);
  if (candidate.back() != '/') candidate += '/';
  const std::string::size_type relativeAt = candidate.size();
  candidate.append(relative);
  std::replace(candidate.begin() + static_cast<std::ptrdiff_t>(relativeAt), candidate.end(), '\\',
               '/');
  // The folder that will hold the file must resolve under the root (links
  // inside the cache followed); the name itself is one plain component. Many
  // files share a folder, so each thread remembers, for each root, the
  // folders it confirmed, each by its path below that root (the roots are
  // long, and a thread may remember thousands of folders); the key is built
  // in a buffer of the thread's own.
  const std::string::size_type slash = candidate.rfind('/');
  const std::string_view folder(candidate.data(), slash);
  thread_local std::unordered_map<std::string, std::unordered_set<std::string>> confirmed;
  thread_local size_t confirmedCount = 0;
  thread_local std::string below;
  if (slash >= relativeAt)
    below.assign(candidate, relativeAt, slash - relativeAt);
  else
    below.clear();
  if (confirmed[root].count(below) == 0) {
    kwhost::Turned turned;
    if (!kwhost::TurnFromOutside(root, std::string(folder), turned, why)) return false;
    if (confirmedCount >= 4096) {
      confirmed.clear();
      confirmedCount = 0;
    }
    if (confirmed[root].insert(below).second) ++confirmedCount;
  }
  joined = std::move(candidate);
  return true;
}

}  // namespace nPatchDownload
