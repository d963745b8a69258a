// The private folder of a helper run, its files and the status the helper
// leaves (see KwHelperProgram.h).
#include "patchclient/KwHelperProgram.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "platform/CTimeStamp.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwProcess.h"
#include "platform/KwSafePath.h"
#include "platform/KwFolder.h"
#include "platform/KwWriteAll.h"

namespace {

// Status-file reading: how often, and how long to wait between tries, when
// the file is there but cannot be opened or holds no word yet.
const int kStatusReadAttempts = 3;
// Only the second and third tries are preceded by the pause, so a status file that never becomes
// readable costs the caller about 2 x 1000 ms.
const int64_t kStatusReadPauseMs = 1000;

}  // namespace

// A constructor has no result to return, so a failure shows as an empty path (ok() is false) and
// the reason is left in errno. The run folder is made only after the temp root was reached;
// otherwise the error of that first step is the one kept.
KwHelperRunFolder::KwHelperRunFolder() {
  // In the host's folder of private temporary files (made 0700 when missing),
  // which must be this user's.
  kwfolder::Folder temp;
  CTqError error = kwsafe::ReachTempRoot(temp);
  if (error.IsSuccess()) error = m_folder.Make(temp, "ManageFilesAsUser-");
  if (error.IsError()) errno = kwfolder::Errno(error);
}

KwHelperRunFolder::~KwHelperRunFolder() {
  // A copy, not the reference path() returns, so the message below can still name the folder
  // whatever Remove does to the held object.
  const std::string folder = path();
  // A destructor cannot hand an error back, so a failed removal ends in the debug log and nowhere
  // else.
  const CTqError removed = m_folder.Remove();
  if (removed.IsError()) {
    EvDebug log;
    log.Debug("KwHelperRunFolder",
              "Cannot remove the helper's folder [%s]: [%s]; it is left behind", folder.c_str(),
              removed.AsString().c_str());
  }
}

bool KwWriteHelperFile(const KwHelperRunFolder& run, const char* name, const std::string& text) {
  kwio::KwFd fd;
  const CTqError error = run.folder().OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, fd, 0600);
  if (error.IsError()) {
    errno = kwfolder::Errno(error);
    return false;
  }
  bool written = kwio::WriteAll(fd.get(), text) == 0;
  // Taken before the close, which may change errno; it is put back below when a failure would
  // otherwise be reported with errno 0.
  int saved = errno;
  // The close counts as part of the write: some file systems report a full disk or a quota only
  // here.
  if (fd.close() != 0) written = false;
  if (!written && errno == 0) errno = saved;
  return written;
}

// The parameter file must be in the run folder before this call. True only says that the program
// ended with 0; what the helper made of the job is in the status file, which the caller reads
// afterwards with KwReadHelperStatus.
bool KwRunHelperProgram(CKwPatchesUpdateDBClient& worker, const KwHelperRunFolder& runFolder,
                        const char* tag, int executingLevel) {
  const std::string paramsPath = runFolder.file(CKwPatchesUpdateDBClient::kManageFilesParams);
  const std::string statusPath = runFolder.file(CKwPatchesUpdateDBClient::kManageFilesStatus);
  const long long job = static_cast<long long>(worker.JobId());
  EvDebug& log = worker.Log();
  std::string command =
      std::string(worker.InstallHome()) + "/Base/" + CKwPatchesUpdateDBClient::kManageFilesProgram;
  // The helper knows the two files by their position, so any option has to come after them.
  std::vector<std::string> argv{command, paramsPath, statusPath};
  // The helper takes the super user's ids only when told so here.
  if (KwRootUserAllowed()) argv.push_back("--allow-root");
  log.DebugLvl(tag, executingLevel, job, "Executing %s", KwProcess::ToDisplay(argv).c_str());
  KwOutsideRun run;
  int exitCode = KwRunOutsideProgram(argv, worker.JobId(), log, tag, run);
  // On this path the parameter file is not removed here; it goes with the run folder when its
  // KwHelperRunFolder is destroyed.
  if (exitCode != 0) {
    worker.setLastError("[%s] program returned [%d].",
                        CKwPatchesUpdateDBClient::kManageFilesProgram, exitCode);
    log.DebugLvl(tag, 1, job, "\n** System returned with [%d]", exitCode);
    run.LogOutputs(log, tag, 1, job);
    return false;
  }
  log.DebugLvl(tag, 1, job, "Back from %s", command.c_str());
  // Removed from the run's folder as held (a missing file is no failure).
  const CTqError removed =
      runFolder.folder().Remove(CKwPatchesUpdateDBClient::kManageFilesParams, kwfolder::kFileOnly);
  // The helper has already done its work by now, so a leftover parameter file does not turn the
  // run into a failure.
  if (removed.IsError())
    worker.setLastError("Cannot cleanup the file [%s] , errno [%d]", paramsPath.c_str(),
                        kwfolder::Errno(removed));
  return true;
}

CTqError KwOpenHelperFile(const KwHelperRunFolder& run, const char* name, kwio::KwFd& fd) {
  return run.folder().OpenFile(name, O_RDONLY, fd);
}

KwHelperStatus KwReadHelperStatus(const KwHelperRunFolder& run, const char* name, EvDebug& log,
                                  const char* tag, long long job) {
  KwHelperStatus status;
  const std::string path = run.file(name);
  struct stat st;
  // A missing file is answered at once with all flags false; the retries below are only for a file
  // that exists. Present without read thus means that every try failed.
  if (run.folder().Look(name, st).IsError()) return status;
  status.present = true;
  for (int attempt = 1; attempt <= kStatusReadAttempts && !status.read; ++attempt) {
    if (attempt > 1) TQSLEEP_InTeRnAl(kStatusReadPauseMs);
    kwio::KwFd fd;
    const CTqError error = KwOpenHelperFile(run, name, fd);
    if (error.IsError()) {
      log.DebugLvl(tag, 0, job, "Could not open file [%s] with errno [%d]", path.c_str(),
                   kwfolder::Errno(error));
      continue;
    }
    FILE* file = ::fdopen(fd.get(), "r");
    // Without a stream the descriptor was not released and still belongs to fd, and the next try
    // opens the file anew.
    if (file == nullptr) continue;
    fd.release();  // the stream owns it now

    char word[100];
    std::memset(word, 0, sizeof(word));
    // The width 99 leaves the last byte of word for the NUL. Leading blanks and line feeds are
    // skipped, and a file with nothing else in it goes to the next try.
    if (std::fscanf(file, "%99s", word) == 1 && word[0] != '\0') {
      status.read = true;
      // Any other word counts as read and not failed, which also ends the retries.
      status.failed = std::strcmp(word, "Failed") == 0;
      if (status.failed) {
        char line[1023];
        std::memset(line, 0, sizeof(line));
        // The scan stopped right after the word, so this gets the rest of the same line.
        // "Failed\nNo access\n" gives errorText1 "\n" and errorText2 "No access\n".
        if (std::fgets(line, sizeof(line), file) != nullptr) status.errorText1 = line;
        std::memset(line, 0, sizeof(line));
        if (std::fgets(line, sizeof(line), file) != nullptr) status.errorText2 = line;
      }
    }
    std::fclose(file);
  }
  return status;
}

// The tests run in order and the first that fails sets why; an accepted name leaves why untouched.
bool KwIsAcceptableHelperUser(const char* user, std::string& why) {
  if (user == nullptr || *user == '\0') {
    why = "no user name was given";
    return false;
  }
  for (const char* p = user; *p; ++p) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20, so a
    // name with UTF-8 letters would be refused as holding control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      why = "the user name holds control characters";
      return false;
    }
  }
  struct passwd entry;
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // An unknown user is no error for getpwnam_r: it returns 0 and a null result, hence both tests.
  // An entry whose texts do not fit the buffer returns an error and is refused in the same way.
  if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    why = "no such user on this machine";
    return false;
  }
  // Judged by the user id, not the name, so another account that shares id 0 is refused as well.
  if (entry.pw_uid == 0 && !KwRootUserAllowed()) {
    why = "files are not placed as the super user";
    return false;
  }
  return true;
}

bool KwRootUserAllowed() {
  // Any nonzero value counts as set. The same answer decides whether a user with id 0 is accepted
  // and whether a run gets "--allow-root", so the two agree.
  return KWPlatformInfo().getSetting(kwsettings::bAllowPushAsRootUser) != 0;
}
