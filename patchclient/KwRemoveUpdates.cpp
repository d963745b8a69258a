// Update removal on a client: the answer file of the update-removal program
// ("<install home>/Updates/RemoveUpdates.answer") and the start of the
// program ("<install home>/Base/RemoveUpdates").
//
// The answer file is written whole or not at all: the text goes to a new
// temporary file beside it, which is then renamed over the answer file,
// while a lock file in the same folder ("Updates/.RemoveUpdates.lock",
// flock) keeps the writers of several jobs and processes one at a time. The
// later writer wins.
//
// The program runs from an argument vector, never through a shell; the
// command line of the log lines is text only.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwOutsideProgram.h"
#include "patchclient/KwPatchesHandlers.h"
#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwProcess.h"

namespace {

const char kAnswerFileName[] = "RemoveUpdates.answer";
const char kLockFileName[] = ".RemoveUpdates.lock";
const unsigned int kAutoInstallLogId = 0x719c66e9;
// The command line, with its NUL, fits in 2,048 bytes.
const size_t kMaxCommandLine = 2046;

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// The text of the answer file.
std::string AnswerText(const AUJobConfigParams_t& options, const std::string& instance) {
  std::string text;
  text += "INSTANCE:" + instance + "\n";
  text += "JOBID:" + std::to_string(static_cast<unsigned long long>(options.jobId)) + "\n";
  text += "SILENT:YES\n";
  text += std::string("REBOOTREQD:") + (options.rebootRequired ? "YES" : "NO") + "\n";
  text += std::string("DELAYEDREBOOT:") + (options.delayedReboot ? "YES" : "NO") + "\n";
  if (options.opType == 0) {
    text += "OPTYPE:ALL\n";
  } else {
    // A time after 2038 does not fit 32 signed bits: the time is unsigned.
    text += "OPTYPE:PIT\n";
    text += "RETRACTTILLTIME:" +
            std::to_string(static_cast<unsigned long long>(options.retractTillTime)) + "\n";
  }
  const char* mode = "BINARY";
  if (options.removeBinary && options.removeDB)
    mode = "MIXED";
  else if (options.removeDB)
    mode = "DB";
  text += std::string("MODE:") + mode + "\n";
  return text;
}

// Holds an exclusive flock on the lock file name of folder while it lives.
class FolderLock {
 public:
  FolderLock(const kwfolder::Folder& folder, const char* name) {
    if (folder && folder.OpenFile(name, O_RDWR | O_CREAT, m_fd, 0600).IsError()) m_fd.reset();
    if (m_fd && ::flock(m_fd.get(), LOCK_EX) != 0) m_fd.reset();
  }
  bool held() const { return static_cast<bool>(m_fd); }

 private:
  kwio::KwFd m_fd;
};

}  // namespace

bool CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(const std::string& home,
                                                             const kwfolder::Folder& held,
                                                             const CTqError& heldReached,
                                                             const AUJobConfigParams_t& options,
                                                             std::string& error) {
  if (home.empty()) {
    error = "Failed to get base directory path";
    return false;
  }
  const std::string instance = KWPI_Focus::getFocus();
  const std::string folder = WithSlash(home) + "Updates/";
  const std::string path = folder + kAnswerFileName;
  // The folder, its lock and the answer file are reached from the install
  // home held (a link inside it followed, one leading out refused, the
  // refusal's line said after the failure), never from the home's name.
  kwfolder::Folder updates;
  const CTqError reached =
      heldReached.IsError() ? heldReached : kwfolder::Reach(held, folder, kwfolder::kNone, updates);
  if (!kwfolder::IsRefusal(reached) && (!updates || !updates.Allows(".", W_OK))) {
    error = "Directory [" + folder +
            "] is either missing or you do not have write permissions on this directory";
    return false;
  }
  const std::string text = AnswerText(options, instance);
  FolderLock lock(updates, kLockFileName);
  if (!lock.held() || updates.WriteAtomic(kAnswerFileName, text, 0644).IsError()) {
    error = "Failed to open anser file::" + path;
    if (kwfolder::IsRefusal(reached)) error += ": " + reached.AsString();
    return false;
  }
  return true;
}

int launchRemoveUpdates(const std::string& installHome, const kwfolder::Folder& held,
                        const CTqError& heldReached, bool expire) {
  const char* tag = "launchRemoveUpdates";
  EvDebugFileInstance instance;
  EvDebug log(&instance);
  log.initialize(&instance, kAutoInstallLogId, 0, false, std::string());
  if (installHome.empty()) {
    log.Error(tag, "Failed to get base directory path");
    return 0;
  }

  KWPlatformInfo platform;
  const unsigned long long days =
      static_cast<unsigned long long>(platform.getSetting(kwsettings::nExpireUpdates));
  const std::string home = WithSlash(installHome);
  const std::string program = home + "Base/RemoveUpdates";

  std::vector<std::string> argv = {program};
  std::string arguments;  // as the command line shows them, with the leading blank
  if (expire) {
    const std::string focus = KWPlatformInfo().getFocus();
    argv.insert(argv.end(), {"-expirePIT", std::to_string(days), focus, "-silent"});
    arguments = " -expirePIT " + std::to_string(days) + " " + focus + " -silent ";
  } else {
    const std::string answer = home + "Base/../Updates/" + kAnswerFileName;
    argv.insert(argv.end(), {"-gui", answer});
    arguments = " -gui \"" + answer + "\"";
  }
  if (program.size() + arguments.size() > kMaxCommandLine) {
    log.DebugLvl(tag, 0, "RemoveUpdates Process Command Line is too long");
    return 0;
  }
  const std::string commandLine = program + " " + arguments;
  log.Debug(tag, "Executing %s", commandLine.c_str());

  // Opened once from the handle of "Base" (reached from the install home
  // held), checked on that descriptor and started as that file.
  const KwProgramFile remover =
      heldReached.IsError()
          ? KwProgramNotReached(heldReached)
          : KwOpenCheckedProgram(held, home + "Base", "RemoveUpdates", KwProgramRule::kExecutable);
  if (kwfolder::IsRefusal(remover.opened))
    log.DebugLvl(tag, 0, "%s", remover.opened.AsString().c_str());
  if (remover.refusal == KwProgramFile::kNotOpened && remover.error == ENOENT) {
    log.DebugLvl(tag, 0, "File %s does not exist ", program.c_str());
    log.DebugLvl(tag, 0, "Error : Cannot undo updates");
    return 0;
  }
  if (remover.refusal != KwProgramFile::kNone) {
    log.DebugLvl(tag, 0, "Permission denied - cannot execute %s", commandLine.c_str());
    return 0;
  }
  KwOutsideRun run;
  int status =
      KwRunInstallerProgram(argv, 0, log, tag, run, 0, kKeptProgramOutput, remover.fd.get());
  if (status == 0) {
    log.DebugLvl(tag, 0,
                 "Returned from Patch installation, check Updateinfo.log in Vespera logs "
                 "directory !!!");
    run.LogOutputs(log, tag, 0);
    log.DebugLvl(tag, 0, "Successfully spawned RemoveUpdates process");
    return 1;
  }
  log.DebugLvl(tag, 0, "\n** System returned with [%d]", status);
  run.LogOutputs(log, tag, 0);
  return 0;
}
