// One update's description, as read from its "update.ini" (or, for the
// updates of a release-15 feature release, from "<update name>.ini" in the
// feature release's "UpdateINI" folder).
//
// A plain value record: the readers of the software-cache reader fill it, the
// legacy inventory keeps a vector of them per operating system.
#pragma once

#include <cstdint>
#include <string>

class INIInfoForPatch {
 public:
  std::string name;                   // update name ("[NAME]=" / "NAME=")
  std::string packages;               // packages the update applies to, each followed by ","
  std::string rebootPackages;         // packages that need a reboot
  std::string requires;               // updates this update requires
  std::string obsoletes;              // updates this update obsoletes
  std::string aliasName;              // alias of the update
  int64_t spaceNeeded = 0;            // disk space the update needs, in the unit of the file
  bool isSPUpdate = false;            // true for an update of a feature release
  std::string activeSP;               // feature release the update belongs to
  int32_t hasJar = 0;                 // 1 when the update carries a jar file
  int32_t spare = 0;                  // carried along, never read
  std::string transactionId;          // transaction id of the update (decimal text)
  std::string maxMediaTransactionId;  // highest media transaction id it applies to

  // Nine empty texts; the numbers start at 0 until a reader sets them.
  INIInfoForPatch() = default;
  INIInfoForPatch(const INIInfoForPatch&) = default;
  INIInfoForPatch& operator=(const INIInfoForPatch&) = default;
  INIInfoForPatch(INIInfoForPatch&&) = default;
  INIInfoForPatch& operator=(INIInfoForPatch&&) = default;
  ~INIInfoForPatch() = default;
};
