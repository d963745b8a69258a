// loadXMLFromFile: reads an XML file into a message of the expected class,
// line ends removed first, every failure one log line and a false result
// (the template is in XmlFileReader.h; the reading and decoding here).
#include "nPatchDownload/XmlFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "platform/CTqFile.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {
namespace xmlload {

namespace {

// A file that is not there, as the look for it says: its line, and kMissing.
Result Missing(const CTqError& error, const std::string& path) {
  EvDebug log(nullptr);
  log.DebugLvl("isFileOrFolderExisted", 8, "Stat returns error [%d:%s] on file [%s]",
               error.GetErrorCode(), error.AsString().c_str(), path.c_str());
  return kMissing;
}

// Something at path that is not a regular file, as the look for it says: its
// line, and kMissing.
Result NotRegular(const struct stat& st, const std::string& path) {
  EvDebug log(nullptr);
  log.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(), "file",
            static_cast<unsigned int>(st.st_mode));
  return kMissing;
}

// Reads the open file fd (path) whole, for a description: one that is not
// a regular file is not there as a file, one larger than a description can
// be is not read.
Result ReadOpen(int fd, const std::string& path, std::string& xml, int& code, std::string& text) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    code = errno;
    text = std::strerror(code);
    return kReadFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    return NotRegular(st, path);
  }
  if (static_cast<unsigned long long>(st.st_size) > kXmlMaxFileBytes) {
    code = EFBIG;
    text = "larger than the " + std::to_string(kXmlMaxFileBytes) + " bytes it may have";
    return kReadFailed;
  }
  xml.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < xml.size()) {
    const ssize_t n = ::read(fd, &xml[got], xml.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      text = std::strerror(code);
      return kReadFailed;
    }
    if (n == 0) break;  // shorter than its status said: what it holds
    got += static_cast<size_t>(n);
  }
  xml.resize(got);
  return kOk;
}

// Reads the open file fd (path) whole and decodes it into message, line ends
// removed first.
Result ReadAndDecode(int fd, const std::string& path, CNMessageBase& message, int& code,
                     std::string& text) {
  std::string xml;
  const Result read = ReadOpen(fd, path, xml, code, text);
  if (read != kOk) return read;

  size_t out = 0;
  for (size_t i = 0; i < xml.size(); ++i)
    if (!CPatchInstallCommon::IsNewLine(xml[i])) xml[out++] = xml[i];
  xml.resize(out);

  if (XMLDecoder::initialize() != 0) return kInitFailed;
  UpdatePatches::RegisterSubsystem();
  code = XMLDecoder::unSerializeFile(message, xml);
  if (code != 0) return kDecodeFailed;
  return kOk;
}

}  // namespace

Result LoadInto(const std::string& path, CNMessageBase& message, int& code, std::string& text) {
  // The file opened once by its path (reached from the configured root it
  // lies below: a link that leads out of it is refused) and read from that
  // handle; only when it cannot be opened is it looked at, to tell a file
  // that is not there from one that cannot be read.
  CTqFile file;
  const CTqError opened = file.Open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (opened.IsError()) {
    struct stat st;
    const CTqError looked = CTqFile::Stat(path.c_str(), st);
    if (looked.IsError() || !S_ISREG(st.st_mode)) {
      if (looked.IsError()) return Missing(looked, path);
      return NotRegular(st, path);
    }
    code = kwfolder::Errno(opened);
    text = kwfolder::IsRefusal(opened) ? opened.AsString() : std::strerror(code);
    return kReadFailed;
  }
  return ReadAndDecode(file.GetFd(), path, message, code, text);
}

Result LoadIntoFrom(const CTqError& reached, const kwfolder::Folder& folder,
                    const std::string& name, const std::string& path, CNMessageBase& message,
                    int& code, std::string& text) {
  // Opened once from the held folder's handle; only when it cannot be opened
  // is it looked at there, to tell a file that is not there from one that
  // cannot be read (a link leading out of the folder's root is refused aloud).
  kwio::KwFd fd;
  const CTqError opened =
      reached.IsError() ? reached : folder.OpenFile(name, O_RDONLY | O_NONBLOCK, fd);
  if (opened.IsError()) {
    if (!reached.IsError() && !kwfolder::IsRefusal(opened)) {
      struct stat st;
      const CTqError looked = folder.Look(name, st);
      if (looked.IsError()) return Missing(looked, path);
      if (!S_ISREG(st.st_mode)) {
        return NotRegular(st, path);
      }
    } else if (kwfolder::Errno(opened) == ENOENT) {
      return Missing(opened, path);
    }
    code = kwfolder::Errno(opened);
    text = kwfolder::IsRefusal(opened) ? opened.AsString() : std::strerror(code);
    return kReadFailed;
  }
  return ReadAndDecode(fd.get(), path, message, code, text);
}

}  // namespace xmlload
}  // namespace nPatchDownload
