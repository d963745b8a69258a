// The private folder of one job in a temporary folder of the install home.

#include "nPatchDownload/JobPrivateFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwSafePath.h"

namespace nPatchDownload {

bool JobPrivateFolder::Make(const std::string& parent, const std::string& prefix) {
  Remove();
  std::string home;
  KWPlatformInfo info;
  if (!info.getString("Base", "dHOME", &home) || home.empty()) {
    errno = ENOENT;
    return false;
  }
  kwio::KwFd parentFd(kwsafe::OpenFolderBelow(home, parent, false));
  if (!parentFd) return false;
  std::string name;
  if (kwsafe::MakeTempDirAt(parentFd.get(), prefix, name) != 0) return false;
  kwio::KwFd folder(kwsafe::OpenChildFolder(parentFd.get(), name, false));
  if (!folder) {
    const int saved = errno;
    ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    errno = saved;
    return false;
  }
  m_path = parent + "/" + name;
  m_name = name;
  m_parent = std::move(parentFd);
  m_folder = std::move(folder);
  return true;
}

CTqError JobPrivateFolder::Remove() {
  if (!m_parent) return CTqError();
  m_folder.reset();
  CTqError error = CTqDirectory::RemoveAt(m_parent.get(), m_name.c_str(), m_path);
  m_parent.reset();
  m_name.clear();
  m_path.clear();
  return error;
}

}  // namespace nPatchDownload
