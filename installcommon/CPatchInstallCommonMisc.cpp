// Loose-file copy and the highest installed transaction id.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/KwFileUtils.h"
#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/KwTreeWalk.h"

namespace nPatchDownload {

// Answers 0 or an error code. The walk stops at the first entry that fails to copy, and what was
// copied before it stays in destination, as nothing here is rolled back.
int CPatchInstallCommon::CopyLooseFiles(const std::string& source, const std::string& destination,
                                        bool ignoreOSFolder) {
  tLooseCopyContext context(destination, ignoreOSFolder);
  // The source is reached from the configured root it lies below (a link
  // leading out of that root refused: the code of that refusal).
  kwfolder::Folder folder;
  const std::string absolute = AbsolutePath(source);
  const CTqError reached = kwhost::ReachFromOutside(absolute, kwfolder::kNone, folder);
  if (reached.IsError()) {
    if (kwfolder::IsRefusal(reached)) {
      EvDebug log(nullptr);
      log.Debug("CopyLooseFiles", "%s", reached.AsString().c_str());
    }
    return reached.GetErrorCode();
  }
  // looseFilesCopy joins parent and name with its own "/", so trailing slashes go first:
  // "/data/in//" becomes "/data/in". The size test keeps a bare "/" from turning into an empty
  // path.
  std::string path(source);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The entries of source itself, each given to looseFilesCopy (a folder is
  // copied whole or passed over there, never walked here); links are passed
  // over, an entry removed meanwhile too.
  CTqError stopped;
  // The lambdas below hold references to locals of this method (path, context, stopped), so the
  // visitor must not outlive the call.
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth;
  visitor.enter = [&](const kwtree::Entry& entry) {
    if (S_ISLNK(entry.st.st_mode)) return kwtree::Next::kGoOn;
    const bool isFolder = S_ISDIR(entry.st.st_mode);
    stopped = looseFilesCopy(path.c_str(), entry.name, isFolder, &context);
    if (stopped.IsError()) return kwtree::Next::kStop;
    // kSkip keeps the walk out of the folder just handled. Were it entered, its entries would
    // reach looseFilesCopy with source as their parent, and the paths built there would lack the
    // folder's name.
    return isFolder ? kwtree::Next::kSkip : kwtree::Next::kGoOn;
  };
  visitor.failed = [](const kwtree::Entry&, int err) {
    return err == ENOENT ? kwtree::Next::kGoOn : kwtree::Next::kStop;
  };
  return kwtree::Walk(folder, path, visitor, &stopped).GetErrorCode();
}

// Handles one entry of parent, which goes under the same name into the context's destination. The
// context arrives as an untyped pointer and is cast without a check, so a caller must pass a
// tLooseCopyContext; only null is caught.
CTqError CPatchInstallCommon::looseFilesCopy(const char* parent, const char* name, bool isFolder,
                                             void* context) {
  EvDebug log(nullptr);
  const char* tag = "looseFilesCopy";
  if (parent == nullptr || name == nullptr || context == nullptr) {
    log.Debug(tag, "At lease one input param [%s], [%s] or context is empty.",
              parent ? parent : "NULL", name ? name : "NULL");
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kPatchErrInvalidInput,
                                     "Invalid input param detected.");
  }
  const tLooseCopyContext* copy = static_cast<const tLooseCopyContext*>(context);
  std::string source = std::string(parent) + "/" + name;
  std::string destination = copy->destination + "/" + name;
  if (!isFolder) {
    log.DebugLvl(tag, 8, "Copy file [%s] to [%s]", source.c_str(), destination.c_str());
    if (CopySingleFile(source, destination) != 0) {
      log.Debug(tag, "Failed to copy file [%s] to [%s]", source.c_str(), destination.c_str());
      return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kPatchErrFileIO, "File copy failed.");
    }
    return CTqError::Success();
  }
  // A folder is copied only when the flag is set and its name gives no positive OS id. With the
  // flag set, a name giving 3 is passed over and one giving -1 or 0 is copied; with the flag
  // clear, folders are passed over whatever their name. Passing over counts as success, so the
  // walk goes on.
  if (copy->bIgnoreOSFolder && GetUpdateOSIDFromName(name, true) <= 0) {
    log.DebugLvl(tag, 8, "Copying folder [%s] to [%s]", source.c_str(), destination.c_str());
    if (CopyFolder(source, destination, false) != 0) {
      log.Debug(tag, "Failed to copy folder [%s] to [%s]", source.c_str(), destination.c_str());
      return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, kPatchErrFileIO, "Folder copy failed.");
    }
  } else {
    log.DebugLvl(tag, 8,
                 "Skipping copying folder [%s] since it is either a OS folder or bIgnoreOSFolder "
                 "flag is set to [%s]",
                 source.c_str(), copy->bIgnoreOSFolder ? "true" : "false");
  }
  return CTqError::Success();
}

// Blanks the password in the job text, in place. The answer is 0 with xml unchanged when there is
// no password to hide, 0 with xml rewritten when there was one, and nonzero with xml emptied when
// parsing or writing fails.
int CPatchInstallCommon::DoXMLHide(std::string& xml, bool downloadJob) {
  EvDebug log(nullptr);
  const char* tag = "DoXMLHide";
  const char* kind = downloadJob ? "download/copy" : "push";
  TMMsg::JobOption job;
  int status = job.unserialize(xml);
  if (status != 0) {
    log.Debug(tag, "Failed to unserialize input GUI xml with error code [%d]", status);
    // The password could not be found, so it could not be blanked: the text
    // must not go on to be kept or shown as if it had been.
    xml.clear();
    return status;
  }
  TMMsg::JobOptions* options = job.isSetOptions() ? job.getOptions() : nullptr;
  if (options == nullptr) return 0;

  // Points into job and owns nothing: the change made through it below is what job.serialize
  // writes out, so job must stay alive until then.
  KwSecurity::Credentials* credentials = nullptr;
  if (!downloadJob) {
    TMMsg::PushOptions* push = options->isSetPushOptions() ? options->getPushOptions() : nullptr;
    if (push != nullptr && push->isSetPushClientAuth()) credentials = push->getPushClientAuth();
    if (credentials == nullptr) {
      log.DebugLvl(tag, 8, "No Client auth job section found for push job.");
      return 0;
    }
  } else {
    TMMsg::UpdateOptions* update =
        options->isSetUpdateOptions() ? options->getUpdateOptions() : nullptr;
    TMMsg::DownloadOptions* download = update != nullptr && update->isSetDownloadOptions()
                                           ? update->getDownloadOptions()
                                           : nullptr;
    if (download != nullptr && download->isSetDownloadClientAuth())
      credentials = download->getDownloadClientAuth();
    if (credentials == nullptr) {
      log.DebugLvl(tag, 8, "No Client auth section found for download/copy job.");
      return 0;
    }
  }

  // An absent or empty password skips the rewrite, so the caller's text keeps its exact form
  // instead of being serialized anew.
  if (credentials->isSetPassword() && !credentials->getPassword().empty()) {
    log.DebugLvl(tag, 8, "Masking input GUI XML for %s", kind);
    credentials->setPassword("", 1);
    std::string masked;
    status = job.serialize(masked, false);
    // A text that could not be written again still holds the password.
    xml = status == 0 ? masked : std::string();
    return status;
  }
  log.DebugLvl(tag, 8, "No item found for masking for %s job", kind);
  return 0;
}

// transactionId is both input and output: it is only ever raised, so the caller must set it first,
// to 0 for the plain maximum. If the values can't be read, it is left as it was.
int CPatchInstallCommon::GetHighestTransactionIdInstalled(uint64_t& transactionId) {
  EvDebug log(nullptr);
  const char* tag = "GetHighestTransactionIdInstalled";
  std::map<std::string, std::string> values;
  KWPlatformInfo info;
  if (!info.getRegValues("UpdateBinTran", values)) {
    log.Debug(tag, "Failed to get all registry values under [%s]", "UpdateBinTran");
    return kPatchErrNoBaseFolder;
  }
  for (const auto& value : values) {
    // The number is what follows the first "_"; a value without one, or with nothing after it, is
    // passed over and doesn't fail the search.
    size_t p = value.second.find('_');
    if (p == std::string::npos || p + 1 >= value.second.size()) {
      log.DebugLvl(tag, 8, "Ignore registry key [%s], continuing", value.first.c_str());
      continue;
    }
    // Base 0 lets the prefix choose the notation: "A_120" gives 120 and "A_0x1F" gives 31. Text
    // that doesn't start with a number gives 0, which can't exceed the unsigned value held so far.
    unsigned long long number = strtoull(value.second.c_str() + p + 1, nullptr, 0);
    if (number > transactionId) {
      log.DebugLvl(tag, 8, "Found higher transaction Id [%llu] on [%s]", number,
                   value.first.c_str());
      transactionId = number;
    }
  }
  log.Debug(tag, "Highest installed transaction Id is [%llu]",
            static_cast<unsigned long long>(transactionId));
  return 0;
}

}  // namespace nPatchDownload
