// The host root (KW_HOST_ROOT, else "$HOME/.kwhost"), paths below it, the
// creation of a folder there and the installation of a helper program into
// an install home.
#include "platform/KwHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <sstream>

#include "platform/KwFd.h"
#include "platform/KwSafePath.h"

namespace kwhost {

RootText RootPieces() {
  const char* env = std::getenv("KW_HOST_ROOT");
  if (env && *env) {
    size_t length = std::strlen(env);
    while (length > 1 && env[length - 1] == '/') --length;
    return RootText{env, length, ""};
  }
  const char* home = std::getenv("HOME");
  const char* base = home && *home ? home : "/root";
  return RootText{base, std::strlen(base), "/.kwhost"};
}

std::string Root() {
  RootText text = RootPieces();
  return std::string(text.base, text.length) + text.suffix;
}

std::string Path(const std::string& relative) {
  return Root() + "/" + relative;
}

namespace {

// True when path lies below the host root (not the root itself), by whole
// components and without a ".." component.
bool BelowRoot(const std::string& root, const std::string& path) {
  return !path.empty() && path[0] == '/' && !kwsafe::HasParentComponent(path) &&
         kwsafe::IsUnderLexically(root, path) &&
         kwsafe::NormalizeLexically(path) != kwsafe::NormalizeLexically(root);
}

// The folder and its parents made along the path (the root itself, or a
// folder outside every root).
bool EnsureDirAlongPath(const std::string& path) {
  // A folder that is already there costs one stat, not a mkdir per component.
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return true;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool EnsureDir(const std::string& path) {
  if (path.empty()) return false;
  const std::string root = Root();
  if (!BelowRoot(root, path)) return EnsureDirAlongPath(path);
  kwio::KwFd fd(kwsafe::OpenFolderBelow(root, path, true));
  return static_cast<bool>(fd);
}

int OpenFolder(const std::string& path, bool create) {
  const std::string root = Root();
  if (BelowRoot(root, path)) return kwsafe::OpenFolderBelow(root, path, create);
  if (create && !EnsureDirAlongPath(path)) return -1;
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool InstallHelperProgram(const std::string& program, const std::string& installHome) {
  std::string base = installHome + "/Base";
  kwio::KwFd folder(OpenFolder(base, true));
  if (!folder) return false;
  std::ifstream in(program, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return false;
  if (bytes.str().empty()) return false;
  return kwsafe::WriteFileAtomicAt(folder.get(), "ManageFilesAsUser", bytes.str(), 0755);
}

}  // namespace kwhost
