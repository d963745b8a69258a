// Path safety: names checked as one component, paths confined under a root,
// the host's private temporary files and folders, and the sweeps of leftover
// folders by prefix.
#include "platform/KwSafePath.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"

namespace kwsafe {

namespace {

// The components of path after lexical normalisation, as views into path:
// empty and "." components dropped, ".." taking back the component before it
// (kept at the front of a relative path, dropped at the top of an absolute
// one). Nothing is copied: the receiver checks every offered folder this way.
void LexicalParts(std::string_view path, std::vector<std::string_view>& out) {
  const bool absolute = !path.empty() && path[0] == '/';
  out.clear();
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

bool CheckName(const std::string& name, std::string* why, size_t maxLength) {
  if (name.empty()) {
    SetError(why, "empty name");
    return false;
  }
  if (name.size() > maxLength) {
    SetError(why, "name longer than " + std::to_string(maxLength) + " bytes");
    return false;
  }
  if (name == "." || name == "..") {
    SetError(why, "name is \".\" or \"..\"");
    return false;
  }
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\') {
      SetError(why, "name holds a path separator");
      return false;
    }
    if (c < 0x20 || c == 0x7f) {
      SetError(why, "name holds a control character");
      return false;
    }
  }
  return true;
}

bool IsPortableNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsPortableName(const std::string& name, const PortableNameRule& rule) {
  if (name.empty() || name.size() > rule.maxLength || name == "." || name == "..") return false;
  if (!rule.leadingDot && name[0] == '.') return false;
  if (!rule.leadingDash && name[0] == '-') return false;
  for (char c : name)
    if (!IsPortableNameChar(c)) return false;
  return true;
}

bool IsSafeName(const std::string& name, size_t maxLength) {
  return CheckName(name, nullptr, maxLength);
}

bool IsSafeName(const char* name, size_t maxLength) {
  return name != nullptr && CheckName(std::string(name), nullptr, maxLength);
}

bool HasParentComponent(const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next - pos == 2 && path.compare(pos, 2, "..") == 0) return true;
    pos = next + 1;
  }
  return false;
}

bool IsAbsoluteWithoutParent(const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    SetError(why, "it is not an absolute path");
    return false;
  }
  if (HasParentComponent(path)) {
    SetError(why, "it holds \"..\"");
    return false;
  }
  return true;
}

std::string NormalizeLexically(const std::string& path) {
  if (path.empty()) return std::string();
  std::vector<std::string_view> parts;
  parts.reserve(16);
  LexicalParts(path, parts);
  const bool absolute = path[0] == '/';
  if (parts.empty()) return absolute ? "/" : ".";
  std::string out;
  out.reserve(path.size() + 1);
  for (const std::string_view& part : parts) {
    if (absolute || !out.empty()) out += '/';
    out.append(part.data(), part.size());
  }
  return out;
}

CTqError ReachTempRoot(kwfolder::Folder& out) {
  kwfolder::Folder root;
  CTqError error = kwhost::ReachBelowHostRoot("", kwfolder::kMake, root);
  if (error.IsSuccess()) error = root.MakeChild("tmp", 0700);
  if (error.IsSuccess()) error = root.Child("tmp", kwfolder::kNone, out);
  struct stat st;
  if (error.IsSuccess() && (::fstat(out.Fd(), &st) != 0 || st.st_uid != ::geteuid()))
    error = CTqError::FromErrno(EACCES, out.Path());
  return error;
}

std::string TempRoot() {
  kwfolder::Folder tmp;
  return ReachTempRoot(tmp).IsSuccess() ? tmp.Path() : std::string();
}

namespace {

// The stale temporary files of the folder root and of the folders below it
// on the same file system, depth first, as deep as the walks go
// (a deeper folder, or one that cannot be read, is passed over); links are
// never entered. The walk holds a few handles whatever the depth.
size_t RemoveStaleTempsInTree(const kwfolder::Folder& root, dev_t device, const std::string& prefix,
                              int ageSeconds, const std::atomic<bool>* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return 0;
  const time_t limit = ::time(nullptr) - ageSeconds;
  size_t removed = 0;
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (S_ISDIR(e.st.st_mode)) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return kwtree::Next::kStop;
      return e.st.st_dev == device ? kwtree::Next::kGoOn : kwtree::Next::kSkip;
    }
    if (S_ISREG(e.st.st_mode) && std::strncmp(e.name, prefix.c_str(), prefix.size()) == 0 &&
        e.st.st_mtime <= limit && e.folder.Remove(e.name, kwfolder::kFileOnly).IsSuccess())
      ++removed;
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int) { return kwtree::Next::kGoOn; };
  kwtree::Walk(root, root.Path(), visitor);
  return removed;
}

}  // namespace

size_t RemoveStaleTempsBelow(const kwfolder::Folder& root, const std::string& prefix,
                             int ageSeconds, const std::atomic<bool>* stop) {
  struct stat st;
  if (prefix.empty() || !root || ::fstat(root.Fd(), &st) != 0) return 0;
  return RemoveStaleTempsInTree(root, st.st_dev, prefix, ageSeconds, stop);
}

size_t RemoveFoldersNamed(const kwfolder::Folder& folder, const std::string& prefix,
                          std::vector<CTqError>* failures) {
  std::vector<std::string> names;
  if (prefix.empty() || !folder || folder.List(names).IsError()) return 0;
  size_t removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (name.compare(0, prefix.size(), prefix) != 0 || folder.Look(name, st).IsError() ||
        !S_ISDIR(st.st_mode))
      continue;
    const CTqError error = folder.Remove(name);
    if (error.IsSuccess())
      ++removed;
    else if (failures != nullptr)
      failures->push_back(error);
  }
  return removed;
}

}  // namespace kwsafe
