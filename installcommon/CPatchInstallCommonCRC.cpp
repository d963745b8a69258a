// File CRC and archive extraction. The file read and the destination of an
// extraction are reached through the folder vocabulary (a link inside the
// root followed, one leading out refused).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/KwFileUtils.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "platform/C7zip.h"
#include "platform/CTqFile.h"
#include "platform/KwCrc32.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

namespace nPatchDownload {

int CPatchInstallCommon::GetChecksumBufferSize() {
  return tSingletonVars::getInstance().m_checksumBufferSize;
}

uint64_t CPatchInstallCommon::fileSize(std::ifstream& stream) {
  std::streampos here = stream.tellg();
  stream.seekg(0, std::ios::end);
  std::streampos end = stream.tellg();
  stream.seekg(here);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

namespace {

// The CRC-32 of the file open as file (named path in the lines), as
// CalculateCRC takes it.
int CrcOfOpened(bool standard, const kwio::KwFd& file, const std::string& path, unsigned long& crc,
                IPatchEvent& events) {
  CTqError err;
  // The standard CRC-32 (reflected 0x04C11DB7, initial and final value
  // 0xFFFFFFFF) of the library's engine, over reads into the thread's buffer.
  struct stat st;
  const uint64_t fileSize = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)
                                ? static_cast<uint64_t>(st.st_size)
                                : kwcrc::kReadBlock;
  size_t capacity = 0;
  unsigned char* buffer = kwcrc::ThreadBuffer(fileSize, capacity);
  if (buffer == nullptr) {
    events.Debug("CalculateCRC", "Failed to allocate memory for checking file [%s]", path.c_str());
    return kPatchErrAllocation;
  }
  uint32_t value = 0;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = CTqError::FromErrno(errno, path);
      events.Debug("CalculateCRC", "Failed to read file [%s] for checking, error [%d:%s]",
                   path.c_str(), err.GetErrorCode(), err.AsString().c_str());
      return kPatchErrFileIO;
    }
    if (got == 0) break;
    value = kwcrc::Crc32(value, buffer, static_cast<size_t>(got));
  }
  if (!standard) value = ~value;
  crc = static_cast<unsigned long>(value);
  return 0;
}

// Says that the file path could not be opened for its CRC.
int OpenFailed(const std::string& path, const CTqError& err, IPatchEvent& events) {
  events.Debug("CalculateCRC", "Failed to open file [%s] for checking, error [%d:%s]", path.c_str(),
               err.GetErrorCode(), err.AsString().c_str());
  return kPatchErrFileIO;
}

}  // namespace

int CPatchInstallCommon::CalculateCRC(bool standard, const std::string& path, unsigned long& crc,
                                      IPatchEvent& events) {
  // A file that cannot be opened or read has no checksum: the caller must
  // not take the CRC of no bytes for the file's.
  kwio::KwFd file;
  const CTqError err = OpenFileByPath(path, O_RDONLY, file, nullptr);
  return CalculateCRCOfOpened(standard, err, file, path, crc, events);
}

int CalculateCRCBelow(bool standard, const kwfolder::Folder& folder, const std::string& name,
                      unsigned long& crc, IPatchEvent& events) {
  const std::string path = folder.PathOf(name);
  kwio::KwFd file;
  const CTqError err =
      folder.IsOpen() ? folder.OpenFile(name, O_RDONLY, file) : CTqError::FromErrno(EBADF, path);
  return CalculateCRCOfOpened(standard, err, file, path, crc, events);
}

int CalculateCRCOfOpened(bool standard, const CTqError& opened, const kwio::KwFd& file,
                         const std::string& path, unsigned long& crc, IPatchEvent& events) {
  if (opened.IsError()) return OpenFailed(path, opened, events);
  return CrcOfOpened(standard, file, path, crc, events);
}

int CPatchInstallCommon::CalculateCRCOfOpenFile(bool standard, int fd, uint64_t size,
                                                unsigned long& crc) {
  size_t capacity = 0;
  unsigned char* buffer = kwcrc::ThreadBuffer(size, capacity);
  if (buffer == nullptr) return kPatchErrAllocation;
  uint32_t value = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kPatchErrFileIO;
    }
    if (got == 0) break;
    value = kwcrc::Crc32(value, buffer, static_cast<size_t>(got));
  }
  if (!standard) value = ~value;
  crc = static_cast<unsigned long>(value);
  return 0;
}

namespace {

// The destination of one extraction as it is held: its path turned once
// where it arrives, the folder reached, and whether this call made it.
struct HeldDestination {
  ExtractionDestination turned;
  kwfolder::Folder reached;
  bool createdHere = false;
};

// Reaches the destination into held, made from the folder that holds it
// when it is missing; level is the level the call's lines are said at. False,
// with the code the extraction gives back, when it can be neither reached
// nor made.
bool ReachDestination(EvDebug& log, int level, const std::string& destination,
                      HeldDestination& held, int& code) {
  const char* tag = "ExtractZipFile";
  ExtractionDestination& turned = held.turned;
  kwfolder::Folder& reached = held.reached;
  CTqError error = TurnExtractionDestination(destination, turned, reached);
  if (error.IsError()) {
    if (turned.parent && kwfolder::Errno(error) == ENOENT && !destination.empty()) {
      // Made here only where nothing stood: a folder another thread made
      // meanwhile is taken as it is, and never taken back.
      error = turned.parent.MakeNewChild(turned.name);
      held.createdHere = error.IsSuccess();
      if (held.createdHere || kwfolder::Errno(error) == EEXIST) error = turned.Reach(reached);
    }
    if (error.IsError()) {
      const CTqError err = NamedFailure(error, destination);
      if (!turned.parent || turned.Reach(reached).IsError()) {
        // A refusal is said whatever the level asked for.
        log.DebugLvl(tag, kwfolder::IsRefusal(error) ? 0 : level,
                     "Failed to create directory [%s] with error [%d:%s]", destination.c_str(),
                     err.GetErrorCode(), err.AsString().c_str());
        code = err.GetErrorCode();
        return false;
      }
      log.DebugLvl(tag, level,
                   "Cannot create directory [%s] with code [%d:%s], other thread might be creating "
                   "it. Continuing..",
                   destination.c_str(), err.GetErrorCode(), err.AsString().c_str());
    }
  }
  return true;
}

// After a failed extraction: the destination, when this call made it and it
// is still empty, is taken away again (the wrapper leaves it as it was).
void TakeBackDestination(EvDebug& log, int level, const std::string& destination,
                         HeldDestination& held) {
  const char* tag = "ExtractZipFile";
  if (held.createdHere) {
    // Removed from the folder held that holds it only while it is empty: a
    // folder that holds something (or is not there any more) stays as it is.
    const CTqError removed =
        held.turned.parent.Remove(held.turned.name, kwfolder::kEmptyFolderOnly);
    const int err = kwfolder::Errno(removed);
    if (removed.IsError() && err != ENOTEMPTY && err != EEXIST && err != ENOENT) {
      const CTqError removeErr = CTqError::FromErrno(err != 0 ? err : EIO, destination);
      log.DebugLvl(tag, level, "Cannot delete directory [%s] with error [%d]", destination.c_str(),
                   removeErr.GetErrorCode());
    }
  }
}

}  // namespace

int CPatchInstallCommon::ExtractZipFile(const std::string& baseFolder, const std::string& archive,
                                        const std::string& destination, std::string entryName,
                                        bool assumeYes, bool quiet) {
  EvDebug log(nullptr);
  const char* tag = "ExtractZipFile";
  const int level = quiet ? 2 : log.GetDebugLevel();

  // The one-entry form quotes each path and name; a double quote inside one
  // would end the quoting and change the command.
  if (!entryName.empty() &&
      (archive.find('"') != std::string::npos || destination.find('"') != std::string::npos ||
       entryName.find('"') != std::string::npos)) {
    log.DebugLvl(
        tag, level,
        "Refusing to unzip file [%s] from %s to [%s]: a double quote is not allowed in them",
        entryName.c_str(), archive.c_str(), destination.c_str());
    return kPatchErrExtraction;
  }

  // The destination's path is turned once, here, where it arrives
  // (TurnExtractionDestination): the destination is reached from the
  // configured root it lies below (else as named) or, when missing, the
  // folder that holds it (made along its path when missing), from which the
  // destination is made, reached and, after a failed extraction, taken back.
  // The destination held is what the wrapper unpacks into, never found from
  // its path again. A link on the way that leads out of the root refuses the
  // extraction before anything is unpacked.
  HeldDestination held;
  int code = 0;
  if (!ReachDestination(log, level, destination, held, code)) return code;

  C7zip zip(baseFolder, static_cast<C7zip::CompressionFormat>(2));
  CTqError err = zip.Initialize();
  if (err.IsError()) {
    log.Debug(tag, "Failed to initialize the 7Zip object. Error:[%s]", err.AsString().c_str());
    return kPatchErrMissing;
  }

  if (entryName.empty()) {
    log.DebugLvl(tag, 2, "Unzipping %s", archive.c_str());
    log.DebugLvl(tag, 2, "Using source path [%s], destination path [%s]", archive.c_str(),
                 destination.c_str());
    err = zip.ExtractFilesWithFullPathsFromArchive(archive, held.reached);
  } else {
    std::string command =
        "e \"" + archive + "\" -o\"" + destination + "\" -r \"" + entryName + "\"";
    if (assumeYes) command += " -y";
    log.DebugLvl(tag, 2, "Unzipping file [%s] from %s using cmd line [%s]", entryName.c_str(),
                 archive.c_str(), command.c_str());
    err = zip.RunCommandLine(command, held.reached);
  }

  if (!err.IsError()) {
    log.DebugLvl(tag, 2, "Successfully unzipped %s", archive.c_str());
    return 0;
  }
  log.DebugLvl(tag, level, "Failed to unzip file %s. Error:[%s]", archive.c_str(),
               err.AsString().c_str());
  TakeBackDestination(log, level, destination, held);
  return kPatchErrExtraction;
}

int ExtractArchiveBelow(const std::string& baseFolder, const kwfolder::Folder& archiveFolder,
                        const std::string& archive, const kwfolder::Folder& destination,
                        bool quiet) {
  EvDebug log(nullptr);
  const char* tag = "ExtractZipFile";
  const int level = quiet ? 2 : log.GetDebugLevel();
  const std::string source = archiveFolder.PathOf(archive);
  C7zip zip(baseFolder, static_cast<C7zip::CompressionFormat>(2));
  CTqError err = zip.Initialize();
  if (err.IsError()) {
    log.Debug(tag, "Failed to initialize the 7Zip object. Error:[%s]", err.AsString().c_str());
    return kPatchErrMissing;
  }
  log.DebugLvl(tag, 2, "Unzipping %s", source.c_str());
  log.DebugLvl(tag, 2, "Using source path [%s], destination path [%s]", source.c_str(),
               destination.Path().c_str());
  err = zip.ExtractFilesWithFullPathsFromArchive(archiveFolder, archive, destination);
  if (!err.IsError()) {
    log.DebugLvl(tag, 2, "Successfully unzipped %s", source.c_str());
    return 0;
  }
  // The extraction leaves the destination, made by its caller, as it was.
  log.DebugLvl(tag, level, "Failed to unzip file %s. Error:[%s]", source.c_str(),
               err.AsString().c_str());
  return kPatchErrExtraction;
}

}  // namespace nPatchDownload
