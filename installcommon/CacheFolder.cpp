// CacheFolder, a folder below a job's cache root reached without following a
// link, and what is done in it (remove, copy in, rename, make, write); the
// free functions that copy into, remove below and check a folder below a
// cache root, and that open a folder named by a path without following a
// link.
#include "installcommon/CacheFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/CTqFile.h"
#include "platform/KwSafePath.h"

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
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
  const unsigned flags = create ? kwfolder::kMake : kwfolder::kNone;
  CTqError error = root.empty() ? kwfolder::ReachByPath(m_path, flags, m_folder)
                                : kwfolder::Reach(root, m_path, flags, m_folder);
  if (error.IsSuccess()) return;
  m_error = kwfolder::Errno(error);
  if (m_error == 0) m_error = EIO;
  if (root.empty() || m_error == ENOENT) return;
  m_refused = kwfolder::IsRefusal(error) || m_error == ENOTDIR || m_error == EINVAL;
  if (kwfolder::IsRefusal(error))
    events.Debug(tag, "%s", error.AsString().c_str());
  else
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
  CTqError error = CTqFile::CopyAt(source.c_str(), m_folder.Fd(), name.c_str(), Child(name));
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

}  // namespace

int CopyIntoCacheFolder(const std::string& root, const std::string& source,
                        const std::string& destination, IPatchEvent& events, const char* tag) {
  std::string folder, name;
  if (!SplitPath(destination, folder, name))
    return CTqError::FromErrno(EINVAL, destination).GetErrorCode();
  CacheFolder target(root, folder, true, events, tag);
  return target.CopyIn(source, name);
}

int RemoveBelowCacheRoot(const std::string& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders, RemovalFailure* failure) {
  std::string folder, name;
  if (!SplitPath(path, folder, name))
    return Record(failure, EINVAL, CTqError::FromErrno(EINVAL, path));
  CacheFolder parent(root, folder, false, events, tag);
  if (parent.Missing()) return 0;
  return folders ? parent.Remove(name, failure) : parent.RemoveFile(name, failure);
}

bool FolderBelowCacheRootIsSafe(const std::string& root, const std::string& folder, bool create,
                                IPatchEvent& events, const char* tag) {
  CacheFolder reached(root, folder, create, events, tag);
  return reached.IsOpen() || reached.Missing();
}

int OpenFolderByPath(const std::string& path, bool create) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (path[0] == '/') return kwsafe::OpenFolderNoFollow(path, create);
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) return -1;
  return kwsafe::OpenFolderNoFollow(std::string(here) + "/" + path, create);
}

int OpenParentByPath(const std::string& path, bool create, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (!OneComponent(name)) {
    errno = EINVAL;
    return -1;
  }
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : trimmed.substr(0, slash);
  return OpenFolderByPath(folder, create);
}

}  // namespace nPatchDownload
