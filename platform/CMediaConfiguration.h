// Connection settings of one media source (the download center, or a media
// path in a copy job), given whole to the media-access component.
//
// The record carries every member with its width and initial value; the
// media access reads the protocol, the server name, the local cache and the
// two tuning integers it uses for its time-outs (see IMediaAccess.h).
#pragma once

#include <cstdint>
#include <string>

namespace nPatchDownload {

// Protocol of a media source.
enum eProtocolType : int32_t {
  kProtocolUnknown = 0,
  kProtocolHttp = 2,   // "http://"
  kProtocolHttps = 3,  // "https://"
};

class CMediaConfiguration {
 public:
  CMediaConfiguration();
  // Note the order: the local cache comes before the server name.
  CMediaConfiguration(const eProtocolType& protocol, const std::string& localCache,
                      const std::string& serverName, bool firstFlag, bool secondFlag);
  CMediaConfiguration(const CMediaConfiguration&) = default;
  CMediaConfiguration& operator=(const CMediaConfiguration&) = default;
  ~CMediaConfiguration();

  // Minutes as milliseconds, modulo 2^32.
  static uint32_t smConvertRetryIntervalInMin(uint32_t minutes);

  const std::string& GetServerName() const { return m_serverName; }
  const std::string& GetLocalCache() const { return m_localCache; }
  eProtocolType GetProtocol() const { return m_protocol; }
  // Seconds allowed to open a connection (member 11, 120 by default).
  int GetConnectTimeoutSec() const { return m_connectTimeoutSec; }
  // Seconds a transfer may go without receiving a byte (member 12, 60 by default).
  int GetStallTimeoutSec() const { return m_stallTimeoutSec; }

  eProtocolType m_protocol;
  std::string m_serverName;
  std::string m_text1;
  std::string m_text2;
  bool m_flag1;
  bool m_mediaOption;
  uint32_t m_retryIntervalMs;
  bool m_flag2;
  bool m_flag3;
  bool m_secondFlag;
  int m_connectTimeoutSec;
  int m_stallTimeoutSec;
  int m_value13;
  int m_value14;
  int m_value15;
  std::string m_localCache;
};

}  // namespace nPatchDownload
