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
    EvDebug log(nullptr);
    log.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(),
              "file", static_cast<unsigned int>(st.st_mode));
    return kMissing;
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

}  // namespace

Result LoadInto(const std::string& path, CNMessageBase& message, int& code, std::string& text) {
  // The file opened once by its path (reached from the configured root it
  // lies below: a link that leads out of it is refused) and read from that
  // handle; only when it cannot be opened is it looked at, to tell a file
  // that is not there from one that cannot be read.
  CTqFile file;
  const CTqError opened = file.Open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::string xml;
  if (opened.IsError()) {
    struct stat st;
    const CTqError looked = CTqFile::Stat(path.c_str(), st);
    if (looked.IsError() || !S_ISREG(st.st_mode)) {
      if (looked.IsError()) return Missing(looked, path);
      EvDebug log(nullptr);
      log.Debug("isFileOrFolderExisted", "[%s] is not a regular %s (mode: 0x%x)", path.c_str(),
                "file", static_cast<unsigned int>(st.st_mode));
      return kMissing;
    }
    code = kwfolder::Errno(opened);
    text = kwfolder::IsRefusal(opened) ? opened.AsString() : std::strerror(code);
    return kReadFailed;
  }
  const Result read = ReadOpen(file.GetFd(), path, xml, code, text);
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

}  // namespace xmlload
}  // namespace nPatchDownload
