// The private folder of one job in a temporary folder of the install home.

#include "nPatchDownload/JobPrivateFolder.h"

#include <cerrno>

namespace nPatchDownload {

// Removes the folder of an earlier call before making a new one; m_path is set only on success, so
// it stays empty after a failure.
bool JobPrivateFolder::Make(const kwfolder::Folder& parent, const std::string& prefix) {
  Remove();
  const CTqError error = m_folder.Make(parent, prefix);
  if (error.IsError()) {
    const int err = kwfolder::Errno(error);
    // The error may carry no errno; EIO then keeps errno from being 0 after a false return.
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
  // Copied first because Remove clears m_path, which the message needs.
  const std::string path = m_path;
  const CTqError error = Remove();
  if (error.IsError())
    events.Debug(
        tag, "Cannot remove the temporary folder [%s]: [%s]; it is left behind, the job goes on",
        path.c_str(), error.AsString().c_str());
  return error;
}

}  // namespace nPatchDownload
