// CTqFile (open, read, write, seek, size, stat), CTqDirectory (listings by
// pattern, emptiness, free space, walks; walks never follow a link), FXPath's
// joins and splits, and
// CTqLibrary, a loaded shared library and its symbols.
#include "platform/CTqFile.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/KwFolder.h"
#include "platform/KwFreeSpace.h"
#include "platform/KwHost.h"
#include "platform/KwLibraryLoad.h"
#include "platform/KwTreeWalk.h"

namespace {

CTqError Errno(const std::string& what) {
  return CTqError::FromErrno(errno, what);
}

CTqError NullPath() {
  return CTqError::FromErrno(EINVAL, "null path");
}

// The failure of a reach or a verb for a path alone, as the calls by path
// gave it: a refusal (a link leading out of its root) or a loop of links as
// it is (its text the line), else the errno naming path.
CTqError Named(const CTqError& error, const char* path) {
  if (error.IsSuccess() || kwfolder::IsRefusal(error) || kwfolder::IsLinkLoop(error)) return error;
  const int err = kwfolder::Errno(error);
  return err != 0 ? CTqError::FromErrno(err, path) : error;
}

// The one turning of the calls that take a bare path: path reached once
// where it arrives, from the configured root it lies below (else as named),
// as the folder it names or, with kParent, the folder that holds its entry
// (name: the entry's name); below it only the folder vocabulary is used.
CTqError TurnPath(const char* path, kwfolder::Flags flags, kwfolder::Folder& out,
                  std::string* name = nullptr) {
  return Named(kwhost::ReachFromOutside(path, flags, out, name), path);
}

// Opens the entry name of holder (path names it) to look at: the entry
// itself (O_PATH: no right to read it needed), or, for a link at the name,
// what the link leads to as a read follows it (inside the root; one leading
// out refused): a folder reached into folder, anything else opened to read
// into file (the one set is the handle to look at).
CTqError OpenThrough(const kwfolder::Folder& holder, const std::string& name, const char* path,
                     kwfolder::Folder& folder, kwio::KwFd& file) {
  CTqError error = Named(holder.OpenFile(name, O_PATH, file), path);
  if (error.IsError()) return error;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Errno(path);
  if (!S_ISLNK(st.st_mode)) return CTqError();
  file.reset();
  error = holder.Child(name, kwfolder::kNone, folder);
  if (error.IsSuccess() || kwfolder::Errno(error) != ENOTDIR) return Named(error, path);
  return Named(holder.OpenFile(name, O_RDONLY | O_NONBLOCK, file), path);
}

// What path names, to look at: a folder reached as it is (the path turned
// as the folder it names), anything else through the folder that holds it
// (OpenThrough: a link at its name followed inside the root, one leading
// out refused with its line). The one set of folder and file is the handle.
CTqError ReachToLook(const char* path, kwfolder::Folder& folder, kwio::KwFd& file) {
  CTqError error = TurnPath(path, kwfolder::kNone, folder);
  if (error.IsSuccess() || kwfolder::Errno(error) != ENOTDIR) return error;
  kwfolder::Folder holder;
  std::string name;
  error = TurnPath(path, kwfolder::kParent, holder, &name);
  if (error.IsSuccess()) error = OpenThrough(holder, name, path, folder, file);
  return error;
}

// Walks the tree below the reached folder (path names it) without recursion
// and calls callback for its files, and for its folders when reportFolders is
// set, down to depth levels below it (-1: the whole tree); links are never
// followed nor reported.
CTqError WalkFolder(const kwfolder::Folder& folder, const std::string& path, int depth,
                    bool reportFolders, void* context, CTqWalkCallback callback) {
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
  return kwtree::Walk(folder, path, visitor, &stopped);
}

}  // namespace

// ---------------------------------------------------------------- CTqFile

CTqFile::~CTqFile() {
  Close();
}

CTqError CTqFile::Open(const char* path, int flags, int permission) {
  Close();
  if (!path) return NullPath();
  kwfolder::Folder holder;
  std::string name;
  CTqError error = TurnPath(path, kwfolder::kParent, holder, &name);
  if (error.IsError()) return error;
  kwio::KwFd fd;
  error = holder.OpenFile(name, flags, fd, static_cast<mode_t>(permission));
  if (error.IsError()) return Named(error, path);
  m_fd = std::move(fd);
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
  // A link at the name is looked through wherever it leads: the callers
  // tell a file (or folder) by it, and the open that follows refuses one
  // leading out of its root with the line. Looked at once, through the
  // layer's edge for a path that is only looked at (never read or written
  // through what it opens).
  kwio::KwFd entry;
  const CTqError error = kwfolder::OpenToLookFromOutside(path, true, entry);
  if (error.IsError()) return Named(error, path);
  if (::fstat(entry.get(), status) != 0) return Errno(path);
  return CTqError();
}

// ---------------------------------------------------------------- CTqDirectory

CTqDirectory::~CTqDirectory() {
  Close();
}

CTqError CTqDirectory::Open(const char* folder, const char* pattern, bool /*flag*/) {
  Close();
  if (!folder) return NullPath();
  kwfolder::Folder reached;
  CTqError error = TurnPath(folder, kwfolder::kNone, reached);
  if (error.IsError()) return error;
  // The names are read at once; a listing that fails part-way gives those
  // read before the failure, then the failure, as a listing read entry by
  // entry does.
  m_names.clear();
  m_failure = Named(reached.List(m_names), folder);
  m_next = 0;
  m_open = true;
  m_folder = folder;
  m_pattern = (pattern && *pattern) ? pattern : "*";
  return CTqError();
}

CTqError CTqDirectory::GetEntry(std::string& entry, bool& done) {
  entry.clear();
  done = false;
  if (!m_open) return CTqError::FromErrno(EBADF, m_folder);
  for (; m_next < m_names.size(); ++m_next) {
    const std::string& name = m_names[m_next];
    if (m_pattern != "*" && ::fnmatch(m_pattern.c_str(), name.c_str(), 0) != 0) continue;
    entry = name;
    ++m_next;
    return CTqError();
  }
  if (m_failure.IsError()) return m_failure;
  done = true;
  return CTqError();
}

CTqError CTqDirectory::GetEntry(CTqString& entry, bool& done) {
  std::string e;
  CTqError r = GetEntry(e, done);
  entry = CTqString(e);
  return r;
}

CTqError CTqDirectory::Close() {
  m_open = false;
  m_names.clear();
  m_next = 0;
  m_failure = CTqError();
  return CTqError();
}

bool CTqDirectory::IsEmpty(const char* folder) {
  if (!folder) return false;
  kwfolder::Folder reached;
  if (TurnPath(folder, kwfolder::kNone, reached).IsError()) return false;
  std::vector<std::string> names;
  return reached.List(names).IsSuccess() && names.empty();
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

CTqError ReportedRoomOf(int fd, const std::string& path, uint64_t& totalBytes,
                        uint64_t& freeBytes) {
  const CTqError error = RoomOf(fd, path, totalBytes, freeBytes);
  if (error.IsError()) return error;
  const int64_t overrideKB = g_freeSpaceOverrideKB.load();
  if (overrideKB >= 0) freeBytes = static_cast<uint64_t>(overrideKB) * 1024;
  return CTqError();
}

}  // namespace kwfreespace

CTqError CTqDirectory::GetSpaceUsage(const char* path, uint64_t& totalBytes, uint64_t& freeBytes) {
  if (!path) return NullPath();
  // A folder reached as it is; a file (or another entry) opened in the
  // folder that holds it, a link at its name followed as a read follows it.
  kwfolder::Folder folder;
  kwio::KwFd file;
  CTqError error = ReachToLook(path, folder, file);
  if (error.IsError()) return error;
  return kwfreespace::ReportedRoomOf(file ? file.get() : folder.Fd(), path, totalBytes, freeBytes);
}

CTqError CTqDirectory::Walk(const char* folder, void* context, int depth, bool reportFolders,
                            CTqWalkCallback callback) {
  if (!folder || !callback) return CTqError::FromErrno(EINVAL, folder ? folder : "null path");
  kwfolder::Folder reached;
  CTqError error = TurnPath(folder, kwfolder::kNone, reached);
  if (error.IsError()) return error;
  std::string path(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return WalkFolder(reached, path, depth, reportFolders, context, callback);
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
  const kwlib::Binding binding = now ? kwlib::Binding::kNow : kwlib::Binding::kLazy;
  // A path is loaded from the file opened at it; a soname alone is found by
  // the loader in the system's folders.
  CTqError loaded = std::strchr(name, '/') != nullptr ? kwlib::LoadPath(name, binding, m_library)
                                                      : kwlib::LoadSystem(name, binding, m_library);
  if (loaded.IsError()) return NotLoaded(name, loaded);
  return CTqError();
}

CTqError CTqLibrary::LoadOpened(int fd, const std::string& name, bool now) {
  Unload();
  const kwlib::Binding binding = now ? kwlib::Binding::kNow : kwlib::Binding::kLazy;
  const CTqError loaded = kwlib::LoadOpened(fd, name, binding, m_library);
  if (loaded.IsError()) return NotLoaded(name, loaded);
  return CTqError();
}

CTqError CTqLibrary::NotLoaded(const std::string& name, const CTqError& why) {
  return CTqError(FXErrorUtil::HResultFromWin32(126),  // ERROR_MOD_NOT_FOUND
                  "Cannot load library [" + name + "]: " + why.AsString());
}

void* CTqLibrary::GetProcAddress(const char* symbol, CTqError* error) const {
  if (!m_library.IsLoaded() || !symbol) {
    if (error) *error = CTqError::FromErrno(EBADF, "library not loaded");
    return nullptr;
  }
  std::string why;
  void* p = m_library.Symbol(symbol, error ? &why : nullptr);
  if (!p && error) {
    *error = CTqError(FXErrorUtil::HResultFromWin32(127),  // ERROR_PROC_NOT_FOUND
                      std::string("Cannot find [") + symbol + "]: " + why);
  } else if (error) {
    *error = CTqError();
  }
  return p;
}

CTqError CTqLibrary::Unload() {
  if (!m_library.IsLoaded()) return CTqError();
  const CTqError unloaded = m_library.Unload();
  if (unloaded.IsError()) return CTqError(FXErrorUtil::HResultFromWin32(126), unloaded.AsString());
  return CTqError();
}
