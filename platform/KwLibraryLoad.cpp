// Loading a shared library from the file the folder layer opened, its
// symbols, and its unload (see KwLibraryLoad.h).
#include "platform/KwLibraryLoad.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

namespace kwlibtest {

namespace {
std::mutex g_hookMu;
std::function<void(const std::string&)> g_beforeLoad;
}  // namespace

void BeforeLoad(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(g_hookMu);
  g_beforeLoad = std::move(hook);
}

}  // namespace kwlibtest

namespace kwlib {

namespace {

// The loader knows a library loaded from a descriptor by the descriptor's
// name: while the library is loaded its descriptor stays open, so that no
// other file opened later under that number is taken for it. Loads and
// unloads take this lock, so that a name is never told loaded and let go at
// once.
std::mutex g_loadMu;

std::string ProcName(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The descriptor number of a name ProcName made.
int FdOf(const std::string& loaded) {
  return std::atoi(loaded.c_str() + std::strlen("/proc/self/fd/"));
}

// text with each mention of the loader's name for the library (not followed
// by a digit) put as the caller named it.
std::string AsNamed(std::string text, const std::string& loaded, const std::string& name) {
  if (loaded.empty()) return text;
  for (size_t at = text.find(loaded); at != std::string::npos; at = text.find(loaded, at)) {
    const size_t end = at + loaded.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, loaded.size(), name);
    at += name.size();
  }
  return text;
}

std::string LoaderText(const char* fallback) {
  const char* why = ::dlerror();
  return why != nullptr ? why : fallback;
}

int Mode(Binding binding) {
  return (binding == Binding::kNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL;
}

// An open of the library file that failed, in the loader's words.
CTqError OpenFailure(const CTqError& error, const std::string& name) {
  if (kwfolder::IsRefusal(error) || kwfolder::IsLinkLoop(error)) return error;
  const int err = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
  return CTqError::FromErrnoText(err,
                                 name + ": cannot open shared object file: " + std::strerror(err));
}

}  // namespace

void* Library::Symbol(const std::string& symbol, std::string* why) const {
  if (m_handle == nullptr) {
    if (why != nullptr) *why = "library not loaded";
    return nullptr;
  }
  ::dlerror();
  void* address = ::dlsym(m_handle, symbol.c_str());
  if (address == nullptr && why != nullptr)
    *why = AsNamed(LoaderText("not found"), m_loaded, m_name);
  return address;
}

CTqError Library::Unload() {
  if (m_handle == nullptr) return CTqError();
  std::lock_guard<std::mutex> lock(g_loadMu);
  const int rc = ::dlclose(m_handle);
  m_handle = nullptr;
  const std::string why = rc != 0 ? AsNamed(LoaderText("dlclose failed"), m_loaded, m_name) : "";
  if (!m_loaded.empty()) {
    // Its descriptor goes with the library; one the loader still holds
    // (another load of the same file) stays with it.
    void* still = ::dlopen(m_loaded.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (still != nullptr)
      ::dlclose(still);
    else
      ::close(FdOf(m_loaded));
  }
  m_loaded.clear();
  if (rc != 0) return CTqError::FromErrnoText(EINVAL, why);
  return CTqError();
}

CTqError LoadOpened(int fd, const std::string& name, Binding binding, Library& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OpenFailure(CTqError::FromErrno(errno, name), name);
  if (!S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return CTqError::FromErrnoText(
        err, name + ": cannot read file data: " +
                 (S_ISDIR(st.st_mode) ? std::strerror(err) : "not a regular file"));
  }
  {
    std::lock_guard<std::mutex> hook(kwlibtest::g_hookMu);
    if (kwlibtest::g_beforeLoad) kwlibtest::g_beforeLoad(name);
  }
  std::lock_guard<std::mutex> lock(g_loadMu);
  // A descriptor of the loader's own, kept while the library is loaded.
  kwio::KwFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!held) return OpenFailure(CTqError::FromErrno(errno, name), name);
  const std::string loaded = ProcName(held.get());
  ::dlerror();
  void* handle = ::dlopen(loaded.c_str(), Mode(binding));
  if (handle == nullptr)
    return CTqError::FromErrnoText(ENOEXEC, AsNamed(LoaderText("unknown error"), loaded, name));
  held.release();
  out.m_handle = handle;
  out.m_name = name;
  out.m_loaded = loaded;
  return CTqError();
}

CTqError Load(const kwfolder::Folder& folder, const std::string& name, Binding binding,
              Library& out) {
  const std::string path = folder.PathOf(name);
  kwio::KwFd file;
  // Not held by a pipe that stands at the name: the loader takes regular
  // files only.
  const CTqError opened = folder.OpenFile(name, O_RDONLY | O_NONBLOCK, file);
  if (opened.IsError()) return OpenFailure(opened, path);
  return LoadOpened(file.get(), path, binding, out);
}

CTqError LoadPath(const std::string& path, Binding binding, Library& out) {
  kwio::KwFd file;
  const CTqError opened = OpenPath(path, file);
  if (opened.IsError()) return opened;
  return LoadOpened(file.get(), path, binding, out);
}

CTqError OpenPath(const std::string& path, kwio::KwFd& out) {
  kwfolder::Folder holder;
  std::string name;
  const CTqError reached = kwhost::ReachFromOutside(path, kwfolder::kParent, holder, &name);
  if (reached.IsError()) return OpenFailure(reached, path);
  const CTqError opened = holder.OpenFile(name, O_RDONLY | O_NONBLOCK, out);
  if (opened.IsError()) return OpenFailure(opened, path);
  return CTqError();
}

CTqError LoadSystem(const std::string& soname, Binding binding, Library& out) {
  if (soname.empty() || soname.find('/') != std::string::npos)
    return CTqError::FromErrnoText(
        ENOENT, soname + ": cannot open shared object file: not a soname (it names a path)");
  ::dlerror();
  void* handle = ::dlopen(soname.c_str(), Mode(binding));
  if (handle == nullptr) return CTqError::FromErrnoText(ENOENT, LoaderText("unknown error"));
  out.m_handle = handle;
  out.m_name = soname;
  out.m_loaded.clear();
  return CTqError();
}

}  // namespace kwlib
