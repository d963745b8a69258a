#include "platform/IMediaAccess.h"

#include <cctype>

namespace nPatchDownload {

bool SplitDownloadUrl(const std::string& url, eProtocolType& protocol, std::string& rest) {
  size_t i = 0;
  while (i < url.size() && std::isalpha(static_cast<unsigned char>(url[i]))) ++i;
  if (i == 0 || url.compare(i, 3, "://") != 0) return false;
  std::string scheme;
  for (size_t k = 0; k < i; ++k) scheme.push_back(static_cast<char>(std::tolower(url[k])));
  if (scheme == "http")
    protocol = kProtocolHttp;
  else if (scheme == "https")
    protocol = kProtocolHttps;
  else
    return false;
  rest = url.substr(i + 3);
  return true;
}

}  // namespace nPatchDownload

int CreateMediaAccess(const nPatchDownload::CMediaConfiguration&,
                      const nPatchDownload::CMediaConfiguration&, nPatchDownload::IPatchEvent&,
                      nPatchDownload::IMediaAccess*& media) {
  media = nullptr;
  return nPatchDownload::kMediaErrBadArgument;
}

void DestroyMediaAccess(nPatchDownload::IMediaAccess* media) {
  delete media;
}
