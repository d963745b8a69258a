// loadXMLFromFile: reads an XML file into a message of the expected class,
// line ends removed first, every failure one log line and a false result
// (the template is in XmlFileReader.h; the reading and decoding here).
#include "nPatchDownload/XmlFileReader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {
namespace xmlload {

Result LoadInto(const std::string& path, CNMessageBase& message, int& code, std::string& text) {
  if (!CPatchInstallCommon::IsFileExisted(path)) return kMissing;

  std::string xml;
  {
    std::ifstream in;
    in.exceptions(std::ifstream::failbit | std::ifstream::badbit);
    errno = 0;
    try {
      in.open(path, std::ios::in | std::ios::binary);
      in.seekg(0, std::ios::end);
      std::streamoff size = in.tellg();
      in.seekg(0, std::ios::beg);
      // Held whole: a file larger than a description can be is not read.
      if (static_cast<unsigned long long>(size) > kXmlMaxFileBytes) {
        code = EFBIG;
        text = "larger than the " + std::to_string(kXmlMaxFileBytes) + " bytes it may have";
        return kReadFailed;
      }
      if (size > 0) {
        xml.resize(static_cast<size_t>(size));
        in.read(&xml[0], size);
      }
    } catch (const std::ios_base::failure& e) {
      code = errno != 0 ? errno : e.code().value();
      text = errno != 0 ? std::strerror(errno) : e.what();
      return kReadFailed;
    }
  }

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
