// The host root (KW_HOST_ROOT, else "$HOME/.kwhost"), paths below it and
// the one edge that reaches a folder below the root the setting names
// (ReachBelowHostRoot).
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
#include "platform/KwFolder.h"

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

CTqError ReachBelowHostRoot(const std::string& relative, kwfolder::Flags flags,
                            kwfolder::Folder& out, std::string* name) {
  if (!relative.empty() && relative[0] == '/') return CTqError::FromErrno(EINVAL, relative);
  return kwfolder::Reach(Root(), relative, flags, out, name);
}

}  // namespace kwhost
