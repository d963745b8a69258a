// Progress status of a push-install job, kept in the registry.
//
// While software is pushed to a client and installed there, the client keeps
// how far the job has come in the key "RolesManager" of its installed
// instance, where other programs of the platform read it:
//
//   "nRolesProgressStatus"      number  progress code (an event-message id)
//   "sRolesProgressMessage"     text    progress message (at most 1,024 bytes)
//   "sRolesProgressPercentage"  number  percentage, stored widened with its sign
//   "nInstallJobID"             number  job id of the push-install job
//
// The object keeps no state of its own beyond its instance: every call goes
// to the registry, so objects focused on the same instance see each other's
// writes at once. No value has a default: a value never written cannot be
// read, and the read reports failure. The object takes no lock; the last
// write wins.
#pragma once

#include <string>

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"

class RolesMgrStatus {
 public:
  // Focused on the process's current instance.
  RolesMgrStatus();
  // Focused on the named instance ("" means "Instance001").
  explicit RolesMgrStatus(std::string instance);
  ~RolesMgrStatus();

  // Readers and writers: true when the registry call succeeded. Each logs
  // one level-10 line, whether or not the call succeeded. A failed read
  // leaves the output as it was.
  bool GetProgressCode(unsigned long& code);
  bool GetProgressMessage(std::string& message);
  bool GetProgressPercentage(int& percentage);
  bool SetProgressCode(unsigned long code);
  bool SetProgressMessage(std::string message);
  bool SetProgressPercentage(int percentage);
  bool SetPushInstallJobID(unsigned long jobId);

  // Tests on the stored values (no log lines of their own).
  bool IsGivenProgressCodeSet(unsigned long code);
  bool IsGivenProgressMessageSet(std::string message);
  bool IsGivenProgressPercentageSet(int percentage);

  // The instance the object reads and writes.
  std::string GetInstance() const { return m_registry.getFocus(); }

  RolesMgrStatus(const RolesMgrStatus&) = delete;
  RolesMgrStatus& operator=(const RolesMgrStatus&) = delete;

 private:
  KWPlatformInfo m_registry;
  EvDebug m_log;
};
