// A private folder of one job (mode 0700, a random name) in a temporary
// folder of the install home ("<home>/Temp/..."): the temporary folder is
// lent held by the one who made it (CPatchInstallCommon::CreateTempFolder,
// which reaches it below the install home, a link that stays inside it
// followed, one that leads out refused), the private folder is made in that
// handle, and it is removed through that same handle, at the latest when the
// object goes. A temporary folder renamed or swapped for a link meanwhile
// never moves the making or the removal elsewhere. What the job writes by
// path into the private folder lies in a folder nobody else may enter.
#pragma once

#include <string>

#include "installcommon/IPatchEvent.h"
#include "platform/CTqError.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

class JobPrivateFolder {
 public:
  JobPrivateFolder() = default;
  JobPrivateFolder(const JobPrivateFolder&) = delete;
  JobPrivateFolder& operator=(const JobPrivateFolder&) = delete;

  // Makes "<prefix>XXXXXX" in parent, the temporary folder its maker holds
  // (never reached again by its name). False (errno set, nothing made) when
  // parent is not open or the folder cannot be made.
  bool Make(const kwfolder::Folder& parent, const std::string& prefix);

  bool IsOpen() const { return m_folder.Get().IsOpen(); }
  const std::string& Path() const { return m_path; }
  // The private folder, for the verbs of kwfolder::Folder.
  const kwfolder::Folder& Get() const { return m_folder.Get(); }

  // Removes the private folder with all it holds, through its parent's
  // handle, and lets go of both handles. Success when none was made.
  CTqError Remove();
  // The same for a clean-up whose failure must not fail the job: a folder
  // that stays (a mount below it left, with the removal's line) is said on
  // events under tag, as left behind.
  CTqError RemoveLeavingSaid(IPatchEvent& events, const char* tag);

 private:
  std::string m_path;
  kwfolder::ScopedTempFolder m_folder;
};

}  // namespace nPatchDownload
