// CacheFolder, a folder below a job's cache root reached through the folder
// vocabulary from the root its owner holds (CacheRootHold), and what is done in
// it (remove, copy in); the free functions that remove below and check a
// folder below a cache root, and the copy of a file named by a path into a
// folder reached.
#include "installcommon/CacheFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "common/KwFileUtils.h"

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

CacheRootHold CacheRootHold::NotLent(const std::string& name) {
  CacheRootHold root;
  root.m_name = name;
  root.m_failure = CTqError::FromErrno(ENOENT, name);
  return root;
}

CacheRootHold CacheRootHold::AlsoReading(std::shared_ptr<const kwfolder::Folder> outside) const {
  CacheRootHold root = *this;
  root.m_outside = std::move(outside);
  return root;
}

std::string CacheRootHold::Name() const {
  if (m_held == nullptr) return m_name;
  return m_held->IsOpen() ? m_held->Path() : std::string("?");
}

CacheFolder::CacheFolder(const CacheRootHold& root, const std::string& folder, bool create,
                         IPatchEvent& events, const char* tag)
    : m_path(folder) {
  while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
  // Below a root not held, the folder fails as the hold did (a root not
  // there is a missing folder); nothing is reached by the root's name.
  const CTqError error =
      root.Held() == nullptr
          ? root.Failure()
          : kwfolder::Reach(*root.Held(), m_path, create ? kwfolder::kMake : kwfolder::kNone,
                            m_folder);
  Reached(error, root.Name(), events, tag);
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

bool SplitPath(const std::string& path, std::string& folder, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos || slash + 1 == trimmed.size()) return false;
  folder = trimmed.substr(0, slash ? slash : 1);
  name = trimmed.substr(slash + 1);
  return true;
}

int RemoveBelowCacheRoot(const CacheRootHold& root, const std::string& path, IPatchEvent& events,
                         const char* tag, bool folders, RemovalFailure* failure) {
  std::string folder, name;
  if (!SplitPath(path, folder, name))
    return Record(failure, EINVAL, CTqError::FromErrno(EINVAL, path));
  CacheFolder parent(root, folder, false, events, tag);
  if (parent.Missing()) return 0;
  return folders ? parent.Remove(name, failure) : parent.RemoveFile(name, failure);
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
