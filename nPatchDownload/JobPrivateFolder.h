// A private folder of one job (mode 0700, a random name) in a temporary
// folder of the install home ("<home>/Temp/..."): the temporary folder is
// reached below the install home (a link that stays inside it followed, one
// that leads out refused), the private folder is made in its handle, and it
// is removed through that same handle, at the latest when the object goes.
// A temporary folder swapped for a link meanwhile never leads the making or
// the removal out of the install home. What the job writes by path into the
// private folder lies in a folder nobody else may enter.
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

  // Makes "<parent>/<prefix>XXXXXX"; parent (made by the caller) must lie
  // below the install home (the "Base" / "dHOME" setting). False (errno set,
  // nothing made) when the install home is unknown, parent cannot be reached
  // below it, or the folder cannot be made.
  bool Make(const std::string& parent, const std::string& prefix);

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
