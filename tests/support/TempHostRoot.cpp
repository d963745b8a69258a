// TempFolder and TempHostRoot (a fresh folder, as KW_HOST_ROOT for the
// latter, removed afterwards even where a test took rights away) and the
// text-file helpers the suites share.
#include "support/TempHostRoot.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/KwHost.h"
#include "support/SetUpFiles.h"

namespace kwtest {

namespace {

// Throws when no folder can be made, so a holder never exists with an empty path. An empty TMPDIR
// counts as unset.
std::string MakeTempFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

// Gives the owner rwx on every folder of the tree (links are not followed).
void OpenFolders(const std::string& path) {
  struct stat st;
  // lstat sees a link as a link, so the recursion neither enters it nor changes the mode of its
  // target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  // The owner's rights must be in place before this listing, which would fail on an unreadable
  // folder and leave what lies below it closed.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    OpenFolders(it->path().string());
}

}  // namespace

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  OpenFolders(path);
  std::error_code ec;
  // Errors are swallowed: this runs in destructors, where an exception would end the program.
  std::filesystem::remove_all(path, ec);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat also finds a link whose target is missing, where stat would report nothing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListingOrder(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* de = ::readdir(dir)) {
    const std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

TempFolder::TempFolder(const std::string& prefix) : m_path(MakeTempFolder(prefix)) {}

TempFolder::~TempFolder() {
  RemoveTree(m_path);
}

TempHostRoot::TempHostRoot() {
  // Made before the environment is touched, so a throw here leaves KW_HOST_ROOT as it was.
  m_path = MakeTempFolder("kwhost");
  if (const char* prev = std::getenv("KW_HOST_ROOT")) {
    m_hadPrevious = true;
    // Copied at once, since the pointer from getenv may not outlive the setenv below.
    m_previous = prev;
  }
  ::setenv("KW_HOST_ROOT", m_path.c_str(), 1);
}

TempHostRoot::~TempHostRoot() {
  // The flag separates a variable that was unset from one that was set to an empty value.
  if (m_hadPrevious) {
    ::setenv("KW_HOST_ROOT", m_previous.c_str(), 1);
  } else {
    ::unsetenv("KW_HOST_ROOT");
  }
  RemoveTree(m_path);
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  // For "/tmp/a/b.txt" this makes "/tmp/a". A bare "b.txt" has no folder to make, and in "/b.txt"
  // the slash at 0 is the root itself.
  if (slash != std::string::npos && slash > 0 && !kwtest::MakeFolders(path.substr(0, slash)))
    return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kwtest
