// Progress status of a push-install job in the registry key "RolesManager".
#include "patchclient/RolesMgrStatus.h"

namespace {

// Reads and writes the progress values of one registry section, with each getter and setter making
// a single registry call, comparing its result with 1 and then logging the value. Number writes of
// the code and job id share one helper, while the message and percentage use their own registry
// calls. The tests go through the getters, so they also read the registry afresh and produce the
// getters' log lines.
const char kSection[] = "RolesManager";
const char kProgressStatus[] = "nRolesProgressStatus";
const char kProgressMessage[] = "sRolesProgressMessage";
const char kProgressPercentage[] = "sRolesProgressPercentage";
const char kInstallJobId[] = "nInstallJobID";
const size_t kMaxMessageLength = 1024;

// Both constructors pass their name through here, so an empty process focus selects the same
// instance as an explicit empty name.
std::string InstanceOrDefault(const std::string& instance) {
  return instance.empty() ? std::string("Instance001") : instance;
}

// Writes a number value of the section and logs it under tag; true when it
// was written.
bool SetLoggedNumber(KWPlatformInfo& registry, EvDebug& log, const char* tag, const char* name,
                     unsigned long value) {
  bool ok = registry.setNumber(kSection, name, value) == 1;
  // Logged even when the write failed, so only the return value tells whether the value was
  // stored. The cast to signed makes a value above LONG_MAX appear negative.
  log.DebugLvl(tag, 10, "Registry key [%s] set to [%ld]", name, static_cast<long>(value));
  return ok;
}

}  // namespace

RolesMgrStatus::RolesMgrStatus()
    : m_registry(InstanceOrDefault(KWPI_Focus::getFocus())), m_log(nullptr) {}

RolesMgrStatus::RolesMgrStatus(std::string instance)
    : m_registry(InstanceOrDefault(instance)), m_log(nullptr) {}

RolesMgrStatus::~RolesMgrStatus() {}

bool RolesMgrStatus::GetProgressCode(unsigned long& code) {
  bool ok = m_registry.getNumber(kSection, kProgressStatus, &code) == 1;
  // The log line reads code after a failed call too, so callers must initialise it beforehand.
  m_log.DebugLvl("RolesMgrStatus::GetProgressCode", 10, "Registry value of [%s] is [%ld]",
                 kProgressStatus, static_cast<long>(code));
  return ok;
}

bool RolesMgrStatus::GetProgressMessage(std::string& message) {
  bool ok = m_registry.getString(kSection, kProgressMessage, &message) == 1;
  m_log.DebugLvl("RolesMgrStatus::GetProgressMessage", 10, "Registry value of [%s] is [%s]",
                 kProgressMessage, message.c_str());
  return ok;
}

bool RolesMgrStatus::GetProgressPercentage(int& percentage) {
  unsigned long long value = 0;
  bool ok = m_registry.getNumber(kSection, kProgressPercentage, &value) == 1;
  // Keeping the low 32 bits undoes the sign widening: -1 stored as 0xffffffffffffffff is cut to
  // 0xffffffff and becomes -1 again, while 50 stays 50.
  if (ok) percentage = static_cast<int>(static_cast<uint32_t>(value & 0xffffffffULL));
  m_log.DebugLvl("RolesMgrStatus::GetProgressPercentage", 10, "Registry value of [%s] is [%ld]",
                 kProgressPercentage, static_cast<long>(value));
  return ok;
}

bool RolesMgrStatus::SetProgressCode(unsigned long code) {
  return SetLoggedNumber(m_registry, m_log, "RolesMgrStatus::SetProgressCode", kProgressStatus,
                         code);
}

bool RolesMgrStatus::SetProgressMessage(std::string message) {
  // Passed as a C string, so text after an embedded null character is not handed over.
  bool ok =
      m_registry.setString(kSection, kProgressMessage, message.c_str(), kMaxMessageLength) == 1;
  m_log.DebugLvl("RolesMgrStatus::SetProgressMessage", 10, "Registry key [%s] set to [%s]",
                 kProgressMessage, message.c_str());
  return ok;
}

bool RolesMgrStatus::SetProgressPercentage(int percentage) {
  bool ok = m_registry.setRegInt(kSection, kProgressPercentage, percentage) == 1;
  m_log.DebugLvl("RolesMgrStatus::SetProgressPercentage", 10, "Registry key [%s] set to [%d]",
                 kProgressPercentage, percentage);
  return ok;
}

bool RolesMgrStatus::SetPushInstallJobID(unsigned long jobId) {
  return SetLoggedNumber(m_registry, m_log, "RolesMgrStatus::SetPushInstallJobID", kInstallJobId,
                         jobId);
}

bool RolesMgrStatus::IsGivenProgressCodeSet(unsigned long code) {
  unsigned long stored = 0;
  // Success is tested first because stored starts at 0: without that, asking for code 0 would be
  // true even when the value could not be read.
  return GetProgressCode(stored) && stored == code;
}

bool RolesMgrStatus::IsGivenProgressMessageSet(std::string message) {
  std::string stored;
  return GetProgressMessage(stored) && stored == message;
}

bool RolesMgrStatus::IsGivenProgressPercentageSet(int percentage) {
  int stored = 0;
  // As with the code, a failed read gives false even for 0 percent.
  return GetProgressPercentage(stored) && stored == percentage;
}
