// CMediaConfiguration's constructors (every member with its initial value)
// and the conversion of a retry interval given in minutes.
#include "platform/CMediaConfiguration.h"

namespace nPatchDownload {

// Fills the settings record of a media source: the default constructor hands an unknown protocol,
// empty texts and two false flags to the full constructor, so the remaining initial values are
// written in one place.
CMediaConfiguration::CMediaConfiguration()
    : CMediaConfiguration(kProtocolUnknown, std::string(), std::string(), false, false) {}

CMediaConfiguration::CMediaConfiguration(const eProtocolType& protocol,
                                         const std::string& localCache,
                                         const std::string& serverName, bool firstFlag,
                                         bool secondFlag)
    : m_protocol(protocol),
      m_serverName(serverName),
      m_flag1(true),
      m_mediaOption(firstFlag),
      m_retryIntervalMs(smConvertRetryIntervalInMin(20)),
      m_flag2(false),
      m_flag3(false),
      m_secondFlag(secondFlag),
      m_connectTimeoutSec(120),
      m_stallTimeoutSec(60),
      m_value13(-1),
      m_value14(2),
      m_value15(91),
      m_localCache(localCache) {}

CMediaConfiguration::~CMediaConfiguration() {}

uint32_t CMediaConfiguration::smConvertRetryIntervalInMin(uint32_t minutes) {
  // The product is formed in 64 bits and then cut to 32: 20 minutes give 1200000, while 71583
  // minutes give 4294980000, which wraps to 12704.
  return static_cast<uint32_t>(static_cast<uint64_t>(minutes) * 60000u);
}

}  // namespace nPatchDownload
