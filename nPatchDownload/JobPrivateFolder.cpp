// The private folder of one job in a temporary folder of the install home.

#include "nPatchDownload/JobPrivateFolder.h"

#include <cerrno>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"

namespace nPatchDownload {

bool JobPrivateFolder::Make(const std::string& parent, const std::string& prefix) {
  Remove();
  std::string home;
  KWPlatformInfo info;
  if (!info.getString("Base", "dHOME", &home) || home.empty()) {
    errno = ENOENT;
    return false;
  }
  // The install home's setting is reached here, at the edge, and the
  // temporary folder below the home as it was reached.
  kwfolder::Folder homeFolder, held;
  CTqError error = kwhost::ReachFromOutside(home, kwfolder::kNone, homeFolder);
  if (error.IsSuccess()) error = kwfolder::Reach(homeFolder, parent, kwfolder::kNone, held);
  if (error.IsSuccess()) error = m_folder.Make(held, prefix);
  if (error.IsError()) {
    const int err = kwfolder::Errno(error);
    errno = err != 0 ? err : EIO;
    return false;
  }
  m_path = m_folder.Get().Path();
  return true;
}

CTqError JobPrivateFolder::Remove() {
  m_path.clear();
  return m_folder.Remove();
}

CTqError JobPrivateFolder::RemoveLeavingSaid(IPatchEvent& events, const char* tag) {
  const std::string path = m_path;
  const CTqError error = Remove();
  if (error.IsError())
    events.Debug(
        tag, "Cannot remove the temporary folder [%s]: [%s]; it is left behind, the job goes on",
        path.c_str(), error.AsString().c_str());
  return error;
}

}  // namespace nPatchDownload
