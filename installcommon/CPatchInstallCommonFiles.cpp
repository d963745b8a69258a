// File and folder operations of the download framework. What they read,
// remove, make or write is reached through the folder vocabulary
// (a path alone from the configured root it lies below, kwhost::RootOf; the
// temporary folders from the base folder): a link inside the root followed, one leading out
// refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>
#include <new>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "common/KwFileUtils.h"
#include "platform/CTqFile.h"
#include "platform/CTqString.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwFreeSpace.h"
#include "platform/KwHost.h"
#include "platform/KwMakeUnique.h"
#include "platform/KwWriteAll.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

namespace {

// True when path names a regular file (wantFolder false) or a folder (true);
// links are followed. A socket or a device is neither.
bool isFileOrFolderExisted(const std::string& path, bool wantFolder) {
  EvDebug log(nullptr);
  struct stat st;
  CTqError err = CTqFile::Stat(path.c_str(), &st);
  if (err.IsError()) {
    log.DebugLvl("isFileOrFolderExisted", 8, "Stat returns error [%d:%s] on file [%s]",
                 err.GetErrorCode(), err.AsString().c_str(), path.c_str());
    return false;
  }
  if (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    log.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(),
              wantFolder ? "folder" : "file", static_cast<unsigned int>(st.st_mode));
    return false;
  }
  return true;
}

// Logs that folder could not be made (error: what the reach met; a link
// leading out gives the refusal line) as the folder creation does; its
// error code.
int CreateFailed(const std::string& folder, const CTqError& error) {
  const CTqError err = NamedFailure(error, folder);
  EvDebug log(nullptr);
  log.Debug("CreateDirectories", "Failed to create directory [%s] with error [%d:%s]",
            folder.c_str(), err.GetErrorCode(), err.AsString().c_str());
  return err.GetErrorCode();
}

// The folder that holds the entry path (a path alone), reached from the
// configured root it lies below, else as named (with kMake, missing folders
// made), and the entry's name in it.
CTqError ReachParent(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& parent,
                     std::string& name) {
  const std::string absolute = AbsolutePath(path);
  return kwhost::ReachFromOutside(absolute, flags | kwfolder::kParent, parent, &name);
}

// Removes the temporary folder below base, reached from base, the folder
// held (a link inside followed, one leading out refused); a link standing at
// its name goes as the link. Nothing there is success. 0 or the error code
// (logged).
int RemoveTempFolder(const kwfolder::Folder& base, const std::string& folder, EvDebug& debug) {
  const char* tag = "CreateTempFolder";
  kwfolder::Folder parent;
  std::string name;
  CTqError err = kwfolder::Reach(base, folder, kwfolder::kParent, parent, &name);
  struct stat st;
  if (err.IsError()) {
    if (kwfolder::Errno(err) == ENOENT) return 0;
  } else if (parent.Look(name, st).IsError() || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
    return 0;
  } else {
    err = parent.Remove(name);
  }
  if (err.IsError()) {
    debug.DebugLvl(tag, 0, "Could not delete temp folder [%s] with error [%d:%s]", folder.c_str(),
                   err.GetErrorCode(), err.AsString().c_str());
    return err.GetErrorCode();
  }
  debug.DebugLvl(tag, 2, "Successfully removed temp folder [%s]", folder.c_str());
  return 0;
}

}  // namespace

int CPatchInstallCommon::FindStringIC(const std::string& text, const std::string& find) {
  auto it = std::search(text.begin(), text.end(), find.begin(), find.end(), [](char a, char b) {
    return toupper(static_cast<unsigned char>(a)) == toupper(static_cast<unsigned char>(b));
  });
  if (it == text.end() && !find.empty()) return -1;
  return static_cast<int>(it - text.begin());
}

void CPatchInstallCommon::SplitStringByDelimiter(const std::string& text,
                                                 const std::string& delimiter,
                                                 std::vector<std::string>& fields) {
  fields.clear();
  if (delimiter.empty()) {
    if (!text.empty()) fields.push_back(text);
    return;
  }
  std::string rest = text;
  size_t pos;
  while ((pos = rest.find(delimiter)) != std::string::npos) {
    fields.push_back(rest.substr(0, pos));
    rest.erase(0, pos + delimiter.size());
  }
  if (!rest.empty()) fields.push_back(rest);
}

void CPatchInstallCommon::SplitStringToVector(std::string text, const std::string& delimiters,
                                              std::vector<std::string>& fields) {
  fields.clear();
  if (delimiters.empty()) {
    if (!text.empty()) fields.push_back(text);
    return;
  }
  size_t pos;
  while ((pos = text.find_first_of(delimiters)) != std::string::npos) {
    fields.push_back(text.substr(0, pos));
    text.erase(0, pos + 1);
  }
  if (!text.empty()) fields.push_back(text);
}

namespace {

// The whole of the open file fd (named path in the lines) into text, when it
// has at most maxBytes bytes: its size is taken and checked before anything
// is allocated or read, and no more than that size is read, however the file
// grows meanwhile. The text ends at the file's first NUL byte. 0,
// kPatchErrFileIO (not sized, rewound or read, or larger than maxBytes) or
// kPatchErrAllocation; text is untouched on failure.
int ReadOpenFileWhole(int fd, const std::string& path, size_t maxBytes, std::string& text) {
  EvDebug log(nullptr);
  const char* tag = "ReadWholeFile";
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    const CTqError err = CTqError::FromErrno(errno, path);
    log.Debug(tag, "Failed to seek file [%s] with error [%d: %s]", path.c_str(), err.GetErrorCode(),
              err.AsString().c_str());
    return kPatchErrFileIO;
  }
  log.DebugLvl(tag, 2, "Current file [%s] size is [%lld] [%u]", path.c_str(),
               static_cast<long long>(end), static_cast<uint32_t>(end));
  if (static_cast<unsigned long long>(end) > maxBytes) {
    log.Debug(tag, "File [%s] of [%lld] bytes is larger than the [%zu] bytes it may have",
              path.c_str(), static_cast<long long>(end), maxBytes);
    return kPatchErrFileIO;
  }
  const size_t length = static_cast<size_t>(end);
  if (lseek(fd, 0, SEEK_SET) < 0) {
    const CTqError err = CTqError::FromErrno(errno, path);
    log.Debug(tag, "Failed to rewind file [%s] with error [%d: %s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return kPatchErrFileIO;
  }
  std::unique_ptr<char[]> owned = kw::MakeUniqueNoThrow<char[]>(length + 1);
  char* buffer = owned.get();
  if (buffer == nullptr) {
    log.Debug(tag, "Failed to allocate memory for reading XML file.");
    return kPatchErrAllocation;
  }
  buffer[length] = '\0';
  size_t total = 0;
  int error = 0;
  while (total < length) {
    const ssize_t got = read(fd, buffer + total, length - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  if (error != 0 || total != length) {
    const CTqError err = CTqError::FromErrno(error, path);
    log.Debug(tag, "Failed to read file [%s] with error [%d: %s]", path.c_str(),
              error != 0 ? err.GetErrorCode() : 0,
              error != 0 ? err.AsString().c_str() : "file shorter than its size");
    return kPatchErrFileIO;
  }
  text.assign(buffer);
  log.DebugLvl(tag, 2, "Successfully read [%u] bytes from file [%s], file length is [%u]",
               static_cast<unsigned int>(total), path.c_str(), static_cast<unsigned int>(length));
  return 0;
}

}  // namespace

int CPatchInstallCommon::ReadWholeFile(const std::string& path, std::string& text) {
  return ReadWholeFile(path, text, kXmlMaxFileBytes);
}

int CPatchInstallCommon::ReadWholeFile(const std::string& path, std::string& text,
                                       size_t maxBytes) {
  // The file is opened in its folder, reached through the folder
  // vocabulary (a link inside the root followed, one leading out refused),
  // without waiting on a pipe; anything but a regular file is refused.
  kwio::KwFd fd;
  CTqError err = OpenFileByPath(path, O_RDONLY | O_NONBLOCK, fd, nullptr);
  struct stat st;
  if (err.IsSuccess() && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
    err = CTqError::FromErrno(errno != 0 ? errno : EINVAL, path);
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.Debug("ReadWholeFile", "Cannot to open file [%s] with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return kPatchErrFileIO;
  }
  return ReadOpenFileWhole(fd.get(), path, maxBytes, text);
}

int CPatchInstallCommon::WriteStringToFile(const std::string& text, const std::string& path) {
  EvDebug log(nullptr);
  const char* tag = "WriteStringToFile";
  // Replace the content (truncate), readable by everyone and writable by the
  // owner; the file is opened in its folder reached through the folder
  // vocabulary, and a link standing at the path is never written through.
  kwio::KwFd file;
  const CTqError err = OpenFileByPath(path, O_WRONLY | O_CREAT | O_TRUNC, file, nullptr);
  if (err.IsError()) {
    log.Debug(tag, "Failed to open file [%s] to write with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return kPatchErrFileIO;
  }
  if (kwio::WriteAll(file.get(), text) != 0) {
    const CTqError err = CTqError::FromErrno(errno, path);
    log.Debug(tag, "Failed to write to file [%s] with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return kPatchErrFileIO;
  }
  if (file.close() != 0 && errno != EINTR) {
    const CTqError err = CTqError::FromErrno(errno, path);
    log.Debug(tag, "Failed to write to file [%s] with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return kPatchErrFileIO;
  }
  return 0;
}

namespace {

// The answer of GetFreeDiskSpaces for what the measure of path met (err;
// freeBytes when it succeeded).
int FreeSpaceAnswer(const CTqError& err, const std::string& path, uint64_t freeBytes,
                    unsigned long& freeKB) {
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.Debug("GetFreeDiskSpaces", "Error [%d:%s] returned when getting free space left for [%s]",
              err.GetErrorCode(), err.AsString().c_str(), path.c_str());
    return err.GetErrorCode();
  }
  freeKB = static_cast<unsigned long>(freeBytes / 1024);
  return 0;
}

}  // namespace

int CPatchInstallCommon::GetFreeDiskSpaces(const std::string& path, unsigned long& freeKB) {
  uint64_t total = 0, freeBytes = 0;
  const CTqError err = CTqDirectory::GetSpaceUsage(path.c_str(), total, freeBytes);
  return FreeSpaceAnswer(err, path, freeBytes, freeKB);
}

int CPatchInstallCommon::GetFreeDiskSpaces(const kwfolder::Folder& folder, const std::string& path,
                                           unsigned long& freeKB) {
  uint64_t total = 0, freeBytes = 0;
  const CTqError err = folder.IsOpen()
                           ? kwfreespace::ReportedRoomOf(folder.Fd(), path, total, freeBytes)
                           : CTqError::FromErrno(EBADF, path);
  return FreeSpaceAnswer(err, path, freeBytes, freeKB);
}

int CPatchInstallCommon::CreateTempFolder(const std::string& name, std::string& path,
                                          EvDebug& debug, bool deleteExisting) {
  kwfolder::Folder made;
  return CreateTempFolder(name, path, made, debug, deleteExisting);
}

int CPatchInstallCommon::CreateTempFolder(const std::string& name, std::string& path,
                                          kwfolder::Folder& made, EvDebug& debug,
                                          bool deleteExisting) {
  made = kwfolder::Folder();
  const char* tag = "CreateTempFolder";
  std::string base;
  KWPlatformInfo info;
  if (!info.getString("Base", "dHOME", &base) || base.empty()) {
    debug.Debug(tag, "Failed to get base folder at [%s\\%s] in registry", "Base", "dHOME");
    return kPatchErrNoBaseFolder;
  }
  debug.DebugLvl(tag, 8, "Base folder is [%s]", base.c_str());
  std::string folder = base + "/" + "Temp" + "/" + name;
  debug.DebugLvl(tag, 2, "Temp folder name is [%s] with delete flag set to [%s]", folder.c_str(),
                 deleteExisting ? "true" : "false");
  // The base folder, named by the setting, is reached once here, at the edge
  // (made along its path when missing, as the temporary folder's making
  // would make it), and held: everything below it is reached from it, a
  // link there that stays in it followed, one leading out refused. A base
  // that cannot be reached fails as the temporary folder's making fails.
  kwfolder::Folder held;
  const CTqError home = kwhost::HoldRootFromOutside(base, kwfolder::kMake, held);
  if (home.IsError()) return CreateFailed(folder, home);
  if (deleteExisting) {
    const int status = RemoveTempFolder(held, folder, debug);
    if (status != 0) return status;
  }
  if (kwfolder::Reach(held, folder, kwfolder::kNone, made).IsSuccess()) {
    debug.DebugLvl(tag, 8, "Skipping creating folder [%s] since it is already created",
                   folder.c_str());
  } else {
    const CTqError error = kwfolder::Reach(held, folder, kwfolder::kMake, made);
    if (error.IsError()) {
      const int status = CreateFailed(folder, error);
      if (kwfolder::Reach(held, folder, kwfolder::kNone, made).IsError()) return status;
      debug.Debug(tag, "Ignoring status [%d] since the folder [%s] exists", status, folder.c_str());
    }
    debug.DebugLvl(tag, 1, "Created folder at [%s]", folder.c_str());
  }
  path = folder;
  return 0;
}

bool CPatchInstallCommon::IsFileExisted(const std::string& path) {
  return isFileOrFolderExisted(path, false);
}

bool CPatchInstallCommon::IsFolderExisted(const std::string& path) {
  return isFileOrFolderExisted(path, true);
}

int CPatchInstallCommon::CreateDirectories(const kwfolder::Folder& root, const std::string& path) {
  kwfolder::Folder made;
  const CTqError error = kwfolder::Reach(root, AbsolutePath(path), kwfolder::kMake, made);
  return error.IsSuccess() ? 0 : CreateFailed(path, error);
}

int CPatchInstallCommon::CopyFolder(const std::string& source, const std::string& destination,
                                    bool makeWritable) {
  EvDebug log(nullptr);
  const char* tag = "CopyFolder";
  // What stands at the destination goes first (a link as the link), removed
  // from the folder that holds it.
  kwfolder::Folder parent;
  std::string name;
  CTqError err = ReachParent(destination, kwfolder::kNone, parent, name);
  if (err.IsError() && kwfolder::Errno(err) == ENOENT) err = CTqError();
  struct stat st;
  if (parent && parent.Look(name, st).IsSuccess() && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
    err = parent.Remove(name);
  if (err.IsError()) {
    log.Debug(tag, "Failed to delete folder [%s] with error [%d:%s]", destination.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return err.GetErrorCode();
  }
  if (!copyDirectory(source.c_str(), destination.c_str(), makeWritable)) {
    log.Debug(tag, "Failed to copy directory [%s] to [%s]", source.c_str(), destination.c_str());
    return 1;
  }
  return 0;
}

std::string CPatchInstallCommon::GetRemoteServerPath(const std::string& path) {
  return path.compare(0, 2, "\\\\") == 0 ? path : std::string();
}

int CPatchInstallCommon::DeleteDirectories(const std::string& path) {
  // The folder is removed from the folder that holds it (a link as the
  // link); nothing there is an error.
  kwfolder::Folder parent;
  std::string name;
  struct stat st;
  CTqError err = ReachParent(path, kwfolder::kNone, parent, name);
  if (err.IsSuccess()) err = parent.Look(name, st);
  if (err.IsSuccess()) err = parent.Remove(name);
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.Debug("DeleteDirectories", "Cannot delete folder [%s] with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return err.GetErrorCode();
  }
  return 0;
}

int CPatchInstallCommon::CopySingleFile(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return kPatchErrMissing;
  // The file is written in its folder, reached (its missing parts made)
  // through the folder vocabulary.
  kwfolder::Folder folder;
  std::string name;
  const CTqError reached = ReachParent(destination, kwfolder::kMake, folder, name);
  if (reached.IsError()) {
    const size_t slash = destination.rfind('/');
    return CreateFailed(slash == std::string::npos ? "."
                        : slash == 0               ? "/"
                                                   : destination.substr(0, slash),
                        reached);
  }
  CTqError err = CopyFileByPathIn(folder, source, name);
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.Debug("CopySingleFile", "Failed to copy file from [%s] to [%s] with error [%d:%s]",
              source.c_str(), destination.c_str(), err.GetErrorCode(), err.AsString().c_str());
    return err.GetErrorCode();
  }
  return 0;
}

uint64_t CPatchInstallCommon::GetFileSize(const std::string& path) {
  if (!IsFileExisted(path)) return 0;
  struct stat st;
  CTqError err = CTqFile::Stat(path.c_str(), &st);
  if (err.IsError()) {
    EvDebug log(nullptr);
    log.Debug("GetFileSize", "Cannot get the size of file [%s] with error [%d:%s]", path.c_str(),
              err.GetErrorCode(), err.AsString().c_str());
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool CPatchInstallCommon::IsNewLine(char c) {
  return c == '\n' || c == '\r';
}

int CPatchInstallCommon::GetUniqueFolderName(std::string& name) {
  if (!IsFolderExisted(name)) return 0;
  for (uint32_t n = 0;; ++n) {
    std::string candidate = name + CTqString::Format("_{1}", static_cast<unsigned long>(n)).str();
    if (!IsFolderExisted(candidate)) {
      name = candidate;
      return 0;
    }
    if (n == UINT32_MAX) break;
  }
  return kPatchErrNoFreeName;
}

}  // namespace nPatchDownload
