// The host root (KW_HOST_ROOT, else "$HOME/.kwhost"), paths below it and
// the one edge that reaches a folder below the root the setting names
// (ReachBelowHostRoot), from the folder the process holds when it holds it
// (HostRootHold).
#include "platform/KwHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fstream>
#include <memory>
#include <mutex>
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

// The host root the process holds (HostRootHold) and the name it was
// reached by.
struct HeldHostRoot {
  std::string named;
  kwfolder::Folder folder;
};

namespace {

std::mutex g_heldMutex;
std::shared_ptr<const HeldHostRoot> g_held;  // none while no hold lives

std::shared_ptr<const HeldHostRoot> HeldNow() {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  return g_held;
}

}  // namespace

HostRootHold::HostRootHold(const kwfolder::Folder& hostRoot) {
  auto held = std::make_shared<HeldHostRoot>();
  held->named = hostRoot.Path();
  if (!hostRoot.IsOpen() || hostRoot.Child("", kwfolder::kNone, held->folder).IsError()) return;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  m_previous = g_held;
  g_held = std::move(held);
  m_held = true;
}

HostRootHold::~HostRootHold() {
  if (!m_held) return;
  std::lock_guard<std::mutex> lock(g_heldMutex);
  g_held = m_previous;
}

CTqError ReachBelowHostRoot(const std::string& relative, kwfolder::Flags flags,
                            kwfolder::Folder& out, std::string* name) {
  if (!relative.empty() && relative[0] == '/') return CTqError::FromErrno(EINVAL, relative);
  const std::string root = Root();
  const std::shared_ptr<const HeldHostRoot> held = HeldNow();
  if (held && held->named == root) return kwfolder::Reach(held->folder, relative, flags, out, name);
  return kwfolder::Reach(root, relative, flags, out, name);
}

}  // namespace kwhost
