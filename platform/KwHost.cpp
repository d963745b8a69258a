// The host root (KW_HOST_ROOT, else "$HOME/.kwhost"), paths below it, the
// creation of a folder there and the installation of a helper program into
// an install home.
#include "platform/KwHost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

bool EnsureDir(const std::string& path) {
  if (path.empty()) return false;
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

bool InstallHelperProgram(const std::string& program, const std::string& installHome) {
  std::string base = installHome + "/Base";
  if (!EnsureDir(base)) return false;
  std::ifstream in(program, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return false;
  if (bytes.str().empty()) return false;
  return kwsafe::WriteFileAtomic(base + "/ManageFilesAsUser", bytes.str(), 0755);
}

}  // namespace kwhost
