// CTqFile (open, read, write, seek, size, stat), CTqDirectory (listings by
// pattern, emptiness, free space, walks; walks never follow a link), FXPath's
// joins and splits, and
// CTqLibrary, a loaded shared library and its symbols.
#include "platform/CTqFile.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/KwFreeSpace.h"
#include "platform/KwTreeWalk.h"

namespace {

CTqError Errno(const std::string& what) {
  return CTqError::FromErrno(errno, what);
}

CTqError NullPath() {
  return CTqError::FromErrno(EINVAL, "null path");
}

// Walks the tree below the open folder fd (path names it) without recursion
// and calls callback for its files, and for its folders when reportFolders is
// set, down to depth levels below it (-1: the whole tree); links are never
// followed nor reported.
CTqError WalkFd(int fd, const std::string& path, int depth, bool reportFolders, void* context,
                CTqWalkCallback callback) {
  CTqError stopped;
  std::string parent;
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    if (S_ISLNK(e.st.st_mode)) return kwtree::Next::kGoOn;
    const bool isFolder = S_ISDIR(e.st.st_mode);
    if (!isFolder || reportFolders) {
      parent = kwtree::HolderPath(e);
      stopped = callback(parent.c_str(), e.name, isFolder, context);
      if (stopped.IsError()) return kwtree::Next::kStop;
    }
    if (isFolder && depth >= 0 && e.level >= depth) return kwtree::Next::kSkip;
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int err) {
    // A folder removed meanwhile has nothing to walk.
    return err == ENOENT ? kwtree::Next::kGoOn : kwtree::Next::kStop;
  };
  return kwtree::Walk(fd, path, visitor, &stopped);
}

}  // namespace

// ---------------------------------------------------------------- CTqFile

CTqFile::~CTqFile() {
  Close();
}

CTqError CTqFile::Open(const char* path, int flags, int permission) {
  Close();
  if (!path) return NullPath();
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(permission));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno(path);
  m_fd.reset(fd);
  m_path = path;
  return CTqError();
}

CTqError CTqFile::Close() {
  if (!m_fd) return CTqError();
  int rc = m_fd.close();
  if (rc != 0 && errno != EINTR) return Errno(m_path);
  return CTqError();
}

CTqError CTqFile::Read(void* buffer, size_t size, size_t& bytesRead) {
  bytesRead = 0;
  if (!m_fd) return CTqError::FromErrno(EBADF, m_path);
  ssize_t n;
  do {
    n = ::read(m_fd.get(), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errno(m_path);
  bytesRead = static_cast<size_t>(n);
  return CTqError();
}

CTqError CTqFile::Seek(long long offset, int whence, long long* newPosition) {
  if (!m_fd) return CTqError::FromErrno(EBADF, m_path);
  off_t pos = ::lseek(m_fd.get(), static_cast<off_t>(offset), whence);
  if (pos < 0) return Errno(m_path);
  if (newPosition) *newPosition = static_cast<long long>(pos);
  return CTqError();
}

CTqError CTqFile::Stat(const char* path, struct stat* status) {
  if (!path || !status) return NullPath();
  if (::stat(path, status) != 0) return Errno(path);
  return CTqError();
}

// ---------------------------------------------------------------- CTqDirectory

CTqDirectory::~CTqDirectory() {
  Close();
}

CTqError CTqDirectory::Open(const char* folder, const char* pattern, bool /*flag*/) {
  Close();
  if (!folder) return NullPath();
  kwio::KwFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Errno(folder);
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return Errno(folder);
  fd.release();  // the listing owns it now
  m_dir = dir;
  m_folder = folder;
  m_pattern = (pattern && *pattern) ? pattern : "*";
  return CTqError();
}

CTqError CTqDirectory::GetEntry(std::string& entry, bool& done) {
  entry.clear();
  done = false;
  if (!m_dir) return CTqError::FromErrno(EBADF, m_folder);
  DIR* dir = static_cast<DIR*>(m_dir);
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) return Errno(m_folder);
      done = true;
      return CTqError();
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    if (m_pattern != "*" && ::fnmatch(m_pattern.c_str(), de->d_name, 0) != 0) continue;
    entry = de->d_name;
    return CTqError();
  }
}

CTqError CTqDirectory::GetEntry(CTqString& entry, bool& done) {
  std::string e;
  CTqError r = GetEntry(e, done);
  entry = CTqString(e);
  return r;
}

CTqError CTqDirectory::Close() {
  if (!m_dir) return CTqError();
  int rc = ::closedir(static_cast<DIR*>(m_dir));
  m_dir = nullptr;
  if (rc != 0) return Errno(m_folder);
  return CTqError();
}

bool CTqDirectory::IsEmpty(const char* folder) {
  if (!folder) return false;
  DIR* dir = ::opendir(folder);
  if (!dir) return false;
  bool empty = true;
  while (struct dirent* de = ::readdir(dir)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

namespace {

// -1: the real figure. Only kwfreespace::SetOverrideKB sets another: the
// library reads no switch of its own from outside the process.
std::atomic<int64_t> g_freeSpaceOverrideKB{-1};

}  // namespace

namespace kwfreespace {

void SetOverrideKB(int64_t freeKB) {
  g_freeSpaceOverrideKB.store(freeKB < 0 ? -1 : freeKB);
}

}  // namespace kwfreespace

CTqError CTqDirectory::GetSpaceUsage(const char* path, uint64_t& totalBytes, uint64_t& freeBytes) {
  if (!path) return NullPath();
  struct statvfs vfs;
  if (::statvfs(path, &vfs) != 0) return Errno(path);
  totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const int64_t overrideKB = g_freeSpaceOverrideKB.load();
  if (overrideKB >= 0) freeBytes = static_cast<uint64_t>(overrideKB) * 1024;
  return CTqError();
}

CTqError CTqDirectory::Walk(const char* folder, void* context, int depth, bool reportFolders,
                            CTqWalkCallback callback) {
  if (!folder || !callback) return CTqError::FromErrno(EINVAL, folder ? folder : "null path");
  kwio::KwFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Errno(folder);
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return WalkFd(fd.get(), path, depth, reportFolders, context, callback);
}

// ---------------------------------------------------------------- FXPath

std::string FXPath::Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool aSlash = a.back() == '/';
  bool bSlash = b.front() == '/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + "/" + b;
}

// ---------------------------------------------------------------- CTqLibrary

CTqLibrary::CTqLibrary(bool unloadOnDestroy) : m_unloadOnDestroy(unloadOnDestroy) {}

CTqLibrary::~CTqLibrary() {
  if (m_unloadOnDestroy) Unload();
}

CTqError CTqLibrary::Load(const char* name, bool now) {
  if (!name || !*name) return NullPath();
  Unload();
  ::dlerror();
  void* h = ::dlopen(name, (now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return CTqError(
        FXErrorUtil::HResultFromWin32(126),  // ERROR_MOD_NOT_FOUND
        std::string("Cannot load library [") + name + "]: " + (why ? why : "unknown error"));
  }
  m_handle = h;
  return CTqError();
}

void* CTqLibrary::GetProcAddress(const char* symbol, CTqError* error) const {
  if (!m_handle || !symbol) {
    if (error) *error = CTqError::FromErrno(EBADF, "library not loaded");
    return nullptr;
  }
  ::dlerror();
  void* p = ::dlsym(m_handle, symbol);
  if (!p && error) {
    const char* why = ::dlerror();
    *error = CTqError(FXErrorUtil::HResultFromWin32(127),  // ERROR_PROC_NOT_FOUND
                      std::string("Cannot find [") + symbol + "]: " + (why ? why : "not found"));
  } else if (error) {
    *error = CTqError();
  }
  return p;
}

CTqError CTqLibrary::Unload() {
  if (!m_handle) return CTqError();
  int rc = ::dlclose(m_handle);
  m_handle = nullptr;
  if (rc != 0) {
    const char* why = ::dlerror();
    return CTqError(FXErrorUtil::HResultFromWin32(126), why ? why : "dlclose failed");
  }
  return CTqError();
}
