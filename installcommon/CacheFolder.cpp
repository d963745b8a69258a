// CacheFolder, a folder below a job's cache root reached through the folder
// vocabulary, and what is done in it (remove, copy in); the free functions
// that copy into, remove below and check a folder below a cache root, and
// the copy of a file named by a path into a folder reached.
#include "installcommon/CacheFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/KwFileUtils.h"
#include "platform/KwHost.h"

namespace nPatchDownload {

namespace {

// Whether name is one path component: not empty, ".", ".." and without "/"
// (a name with "/" would be resolved through the folders it names, links
// included).
bool OneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Keeps what a failed removal met in failure (when given); the code the
// removal returns.
int Record(RemovalFailure* failure, int systemError, const CTqError& error) {
  if (failure != nullptr) {
    failure->systemError = systemError;
    failure->error = error;
  }
  return error.GetErrorCode();
}

}  // namespace

CacheFolder::CacheFolder(const std::string& root, const std::string& folder, bool create,
                         IPatchEvent& events, const char* tag)
    : m_path(folder) {
  ReachNamed(root, create, events, tag);
}

CacheFolder::CacheFolder(const kwfolder::Folder& root, const std::string& folder, bool create,
                         IPatchEvent& events, const char* tag)
    : m_path(folder) {
  ReachHeld(root, create, events, tag);
}

CacheFolder::CacheFolder(const kwfolder::Folder* held, const std::string& root,
                         const std::string& folder, bool create, IPatchEvent& events,
                         const char* tag)
    : m_path(folder) {
  if (held != nullptr)
    ReachHeld(*held, create, events, tag);
  else
    ReachNamed(root, create, events, tag);
}

void CacheFolder::ReachNamed(const std::string& root, bool create, IPatchEvent& events,
                             const char* tag) {
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
  // Without a cache root, the configured root the folder lies below is its
  // root (below none, it is taken as named). A root named by a path arrives
  // here from outside: it is reached once, at the edge (made along its path
  // with create), and the folder below the root reached.
  const kwfolder::Flags flags = create ? kwfolder::kMake : kwfolder::kNone;
  if (root.empty()) {
    Reached(kwhost::ReachFromOutside(m_path, flags, m_folder), root, events, tag);
    return;
  }
  kwfolder::Folder held;
  CTqError error = kwhost::HoldRootFromOutside(root, flags, held);
  if (error.IsSuccess()) error = kwfolder::Reach(held, m_path, flags, m_folder);
  Reached(error, root, events, tag);
}

void CacheFolder::ReachHeld(const kwfolder::Folder& root, bool create, IPatchEvent& events,
                            const char* tag) {
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
  Reached(kwfolder::Reach(root, m_path, create ? kwfolder::kMake : kwfolder::kNone, m_folder),
          root.IsOpen() ? root.Path() : std::string("?"), events, tag);
}

void CacheFolder::Reached(const CTqError& error, const std::string& root, IPatchEvent& events,
                          const char* tag) {
  if (error.IsSuccess()) return;
  m_error = kwfolder::Errno(error);
  if (m_error == 0) m_error = EIO;
  if (kwfolder::IsRefusal(error)) {
    // A link leading out is refused aloud, with or without a cache root.
    m_refused = true;
    events.Debug(tag, "%s", error.AsString().c_str());
    return;
  }
  if (root.empty() || m_error == ENOENT) return;
  m_refused = m_error == ENOTDIR || m_error == EINVAL;
  events.Debug(tag, "Cannot open folder [%s] below the cache root [%s]: [%s]", m_path.c_str(),
               root.c_str(), error.AsString().c_str());
}

CacheFolder::~CacheFolder() = default;

bool CacheFolder::Refused() const {
  return m_refused;  // only ever set for a folder that could not be reached
}

int CacheFolder::ErrorCode() const {
  return IsOpen() ? 0 : CTqError::FromErrno(m_error, m_path).GetErrorCode();
}

std::string CacheFolder::Child(const std::string& name) const {
  return m_path == "/" ? "/" + name : m_path + "/" + name;
}

int CacheFolder::Remove(const std::string& name, RemovalFailure* failure) const {
  if (!IsOpen()) return Record(failure, m_error, CTqError::FromErrno(m_error, m_path));
  CTqError error = m_folder.Remove(name);
  return error.IsError() ? Record(failure, 0, error) : 0;
}

int CacheFolder::RemoveFile(const std::string& name, RemovalFailure* failure) const {
  if (!IsOpen()) return Record(failure, m_error, CTqError::FromErrno(m_error, m_path));
  if (!OneComponent(name)) return Record(failure, EINVAL, CTqError::FromErrno(EINVAL, Child(name)));
  CTqError error = m_folder.Remove(name, kwfolder::kFileOnly);
  if (error.IsSuccess()) return 0;
  return Record(failure, kwfolder::Errno(error), error);
}

int CacheFolder::CopyIn(const std::string& source, const std::string& name) const {
  if (!IsOpen()) return ErrorCode();
  if (!OneComponent(name)) return CTqError::FromErrno(EINVAL, Child(name)).GetErrorCode();
  CTqError error = CopyFileByPathIn(m_folder, source, name);
  return error.IsError() ? error.GetErrorCode() : 0;
}

namespace {

// The folder and the name of path ("" folder when it has no usable one).
bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || slash + 1 == trimmed.size()) return false;
  folder = trimmed.substr(0, slash ? slash : 1);
  name = trimmed.substr(slash + 1);
  return true;
}

// The copy and the removal below a root its owner holds, or below a root
// named by a path (reached at the edge by CacheFolder): one body for both.
template <typename Root>
int CopyInto(const Root& root, const std::string& source, const std::string& destination,
             IPatchEvent& events, const char* tag) {
  std::string folder, name;
  if (!SplitPath(destination, folder, name))
    return CTqError::FromErrno(EINVAL, destination).GetErrorCode();
  CacheFolder target(root, folder, true, events, tag);
  return target.CopyIn(source, name);
}

template <typename Root>
int RemoveBelow(const Root& root, const std::string& path, IPatchEvent& events, const char* tag,
                bool folders, RemovalFailure* failure) {
  std::string folder, name;
  if (!SplitPath(path, folder, name))
    return Record(failure, EINVAL, CTqError::FromErrno(EINVAL, path));
  CacheFolder parent(root, folder, false, events, tag);
  if (parent.Missing()) return 0;
  return folders ? parent.Remove(name, failure) : parent.RemoveFile(name, failure);
}

}  // namespace

int CopyIntoCacheFolder(const kwfolder::Folder& root, const std::string& source,
                        const std::string& destination, IPatchEvent& events, const char* tag) {
  return CopyInto(root, source, destination, events, tag);
}

int CopyIntoCacheFolder(const std::string& root, const std::string& source,
                        const std::string& destination, IPatchEvent& events, const char* tag) {
  return CopyInto(root, source, destination, events, tag);
}

int CopyIntoCacheFolder(const kwfolder::Folder* held, const std::string& root,
                        const std::string& source, const std::string& destination,
                        IPatchEvent& events, const char* tag) {
  return held != nullptr ? CopyInto(*held, source, destination, events, tag)
                         : CopyInto(root, source, destination, events, tag);
}

int RemoveBelowCacheRoot(const kwfolder::Folder& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders, RemovalFailure* failure) {
  return RemoveBelow(root, path, events, tag, folders, failure);
}

int RemoveBelowCacheRoot(const std::string& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders, RemovalFailure* failure) {
  return RemoveBelow(root, path, events, tag, folders, failure);
}

int RemoveBelowCacheRoot(const kwfolder::Folder* held, const std::string& root,
                         const std::string& path, IPatchEvent& events, const char* tag,
                         bool folders, RemovalFailure* failure) {
  return held != nullptr ? RemoveBelow(*held, path, events, tag, folders, failure)
                         : RemoveBelow(root, path, events, tag, folders, failure);
}

CTqError CopyFileByPathIn(const kwfolder::Folder& into, const std::string& source,
                          const std::string& name) {
  // Non-blocking open: a pipe without a writer must not hang the copy before
  // its type is known.
  kwio::KwFd in;
  const CTqError error = OpenFileByPath(source, O_RDONLY | O_NONBLOCK, in, nullptr);
  if (error.IsError()) return error;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return CTqError::FromErrno(errno, source);
  if (!S_ISREG(st.st_mode))
    return CTqError::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, source);
  return into.CopyIn(in.get(), name);
}

}  // namespace nPatchDownload
