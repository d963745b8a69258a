// Running the helper program "ManageFilesAsUser" (install home, "Base"):
// the private folder of one run and the reading of the helper's status file.
//
// Every run has its own folder in the host root's "tmp" (mode 0700, random
// name, created exclusively), removed with everything in it, from the
// handle of "tmp", when the run ends. The
// parameter file, the status file and the name lists of the cache modes
// lie in it; the helper gets the parameter and status files as its first two
// arguments and finds the name lists beside them.
#pragma once

#include <string>

#include "platform/CTqError.h"
#include "platform/EvDebug.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

class CKwPatchesUpdateDBClient;

// The private folder of one helper run; removed with its content on
// destruction (a folder that stays, a mount below it left, is said as left
// behind). Empty when it could not be made (errno set).
class KwHelperRunFolder {
 public:
  KwHelperRunFolder();
  ~KwHelperRunFolder();
  KwHelperRunFolder(const KwHelperRunFolder&) = delete;
  KwHelperRunFolder& operator=(const KwHelperRunFolder&) = delete;

  bool ok() const { return !path().empty(); }
  const std::string& path() const { return m_folder.Get().Path(); }
  std::string file(const char* name) const { return path() + "/" + name; }
  // The run's folder as held since it was made (wherever it stands now).
  const kwfolder::Folder& folder() const { return m_folder.Get(); }

 private:
  kwfolder::ScopedTempFolder m_folder;
};

// Writes a new private file name (0600, created exclusively, never through a
// link) with the text in the run's folder as held; false when it could not
// be written whole (errno set).
bool KwWriteHelperFile(const KwHelperRunFolder& run, const char* name, const std::string& text);

// Opens the file name of the run's folder as held to read.
CTqError KwOpenHelperFile(const KwHelperRunFolder& run, const char* name, kwio::KwFd& fd);

// The helper's status file as read.
struct KwHelperStatus {
  bool present = false;  // the file exists
  bool read = false;     // a status word was read
  bool failed = false;   // the word is exactly "Failed"
  std::string errorText1;
  std::string errorText2;
};

// Runs the worker's helper program (install home, "Base") on the parameter
// and status files of the run's folder, with "--allow-root" when KwRootUserAllowed (the helper
// then may act as a user with the super user's id; without it such a run
// fails), and waits for it; "Executing" is logged at executingLevel.
// False (last error set, the helper's outputs logged) when it does not exit
// with 0; else the parameter file is removed (a failure to remove it only
// sets the last error).
bool KwRunHelperProgram(CKwPatchesUpdateDBClient& worker, const KwHelperRunFolder& runFolder,
                        const char* tag, int executingLevel);

// Reads the status file name of the run's folder as held: its first word (at most 99 characters)
// and, after "Failed", the rest of that line and the next one (up to 1,022 characters each, line
// feed kept). A file that is there but cannot be opened or holds no word yet is read again a few
// times (platform clock).
KwHelperStatus KwReadHelperStatus(const KwHelperRunFolder& run, const char* name, EvDebug& log,
                                  const char* tag, long long job);

// A user as whom the helper may handle files: a user of this machine, a name
// without control characters, not the super user unless "UpdateFlags" /
// "bAllowPushAsRootUser" is set. why receives the reason of a refusal.
bool KwIsAcceptableHelperUser(const char* user, std::string& why);

// "UpdateFlags" / "bAllowPushAsRootUser" is set: files may be handled as the
// super user.
bool KwRootUserAllowed();
