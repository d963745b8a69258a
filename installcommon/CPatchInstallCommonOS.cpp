// Update operating-system maps and the small OS and release helpers.
#include <boost/algorithm/string/predicate.hpp>

#include "installcommon/CPatchInstallCommon.h"
#include "common/KwOSTypes.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {

namespace {

// Stands in for an OS id that the map doesn't hold, so callers of GetUpdateOSNameFromID get
// printable text, not a null pointer.
const char kUnknownOS[] = "unknown";

// Each id is followed by a two-character separator, and the last separator is cut off again: {1,
// 3} builds "1 ,3 ," and returns "1 ,3". An empty set gives an empty string.
std::string JoinIds(const std::set<int>& ids) {
  std::string text;
  for (int id : ids) text += std::to_string(id) + " ,";
  if (text.size() > 2) text.erase(text.size() - 2);
  return text;
}

}  // namespace

CPatchInstallCommon::tSingletonVars::tSingletonVars()
    : m_initialized(false), m_checksumBufferSize(0x2000) {}

// The function-local static is built on first use, and C++11 makes that construction thread-safe.
// The maps inside are still empty then; Initialize fills them.
CPatchInstallCommon::tSingletonVars& CPatchInstallCommon::tSingletonVars::getInstance() {
  static tSingletonVars m_instance;
  return m_instance;
}

// Fills both OS maps once per process by double-checked locking. The methods here that read the
// maps call this first.
void CPatchInstallCommon::Initialize() {
  tSingletonVars& vars = tSingletonVars::getInstance();
  if (vars.m_initialized.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(vars.m_mutex);
  // Second check under the lock: another thread may have finished the fill while this one waited
  // for the mutex.
  if (vars.m_initialized.load(std::memory_order_relaxed)) return;
  SetOSTypesInfo();
  for (int i = 0; i < KW_NUM_OS_TYPES; ++i) {
    if (OSTypesInfo[i].supported != 1) continue;
    vars.m_osIdToName[OSTypesInfo[i].id] = OSTypesInfo[i].name;
    vars.m_osNameToId[OSTypesInfo[i].name] = OSTypesInfo[i].id;
  }
  // Must stay after the loop. The release store pairs with the acquire load above, so a thread
  // that sees true without locking also sees the complete maps.
  vars.m_initialized.store(true, std::memory_order_release);
}

bool CPatchInstallCommon::IsOSIdSupported(int osId) {
  Initialize();
  // The id is used directly as an index into OSTypesInfo, so the range check has to come before
  // the table access.
  if (osId < 0 || osId >= KW_NUM_OS_TYPES) return false;
  return OSTypesInfo[osId].supported == 1;
}

void CPatchInstallCommon::FilterOutUnsupportedOSIds(std::set<int>& osIds) {
  EvDebug log(nullptr);
  const char* tag = "FilterOutUnsupportedOSIds";
  Initialize();
  log.DebugLvl(tag, 2, "Original input Os Ids are [%s]", JoinIds(osIds).c_str());
  // erase returns the next iterator, so only the keep branch advances. The removed id is logged
  // before the erase because the iterator is invalid afterwards.
  for (auto it = osIds.begin(); it != osIds.end();) {
    if (!IsOSIdSupported(*it)) {
      log.Debug(tag, "Remove OS Id [%d] which is no longer supported", *it);
      it = osIds.erase(it);
    } else {
      ++it;
    }
  }
  log.DebugLvl(tag, 2, "Final Os Ids are [%s]", JoinIds(osIds).c_str());
}

// The pointer refers to a literal or to a string held in the singleton's map, so the caller must
// not free it. With payload set, every id from 0 to 5 other than 1 gives "BinaryPayload".
const char* CPatchInstallCommon::GetUpdateOSNameFromID(unsigned int osId, bool payload) {
  Initialize();
  if (payload && IsWindows(osId)) return osId == 1 ? "BinaryPayload32" : "BinaryPayload";
  const tSingletonVars& vars = tSingletonVars::getInstance();
  auto it = vars.m_osIdToName.find(static_cast<int32_t>(osId));
  return it == vars.m_osIdToName.end() ? kUnknownOS : it->second.c_str();
}

// The fixed Windows names are matched in either case, but the map lookup that follows is
// case-sensitive. An unknown name gives -1.
int CPatchInstallCommon::GetUpdateOSIDFromName(const std::string& name, bool payload) {
  Initialize();
  if (!payload) {
    if (boost::algorithm::iequals(name, "Win32")) return 1;
    if (boost::algorithm::iequals(name, "WinX64")) return 3;
  } else {
    if (boost::algorithm::iequals(name, "BinaryPayload")) return 3;
    if (boost::algorithm::iequals(name, "BinaryPayload32")) return 1;
  }
  const tSingletonVars& vars = tSingletonVars::getInstance();
  auto it = vars.m_osNameToId.find(name);
  return it == vars.m_osNameToId.end() ? -1 : it->second;
}

// The parameter is unsigned, so a negative int passed in turns into a large value and counts as
// Unix.
bool CPatchInstallCommon::IsUnix(unsigned int osId) {
  return osId > 5;
}

bool CPatchInstallCommon::IsWindows(unsigned int osId) {
  return !IsUnix(osId);
}

// A fixed range that doesn't consult OSTypesInfo, so an id can pass here and still fail
// IsOSIdSupported.
bool CPatchInstallCommon::IsValidUpdateOSId(int osId) {
  return osId >= 1 && osId <= 34;
}

// The flag all wins over windows. The Windows answer is the fixed pair 1 and 3, while the other
// two come from the map. Earlier contents of osIds are dropped.
void CPatchInstallCommon::GetSupportedOSIds(std::set<int>& osIds, bool all, bool windows) {
  Initialize();
  osIds.clear();
  const tSingletonVars& vars = tSingletonVars::getInstance();
  if (all) {
    for (const auto& entry : vars.m_osIdToName) osIds.insert(entry.first);
  } else if (windows) {
    osIds.insert(1);
    osIds.insert(3);
  } else {
    for (const auto& entry : vars.m_osIdToName)
      if (entry.first > 3) osIds.insert(entry.first);
  }
}

void CPatchInstallCommon::GetAllSupportedOSesMap(std::map<int, std::string>& oses) {
  Initialize();
  const tSingletonVars& vars = tSingletonVars::getInstance();
  oses.clear();
  for (const auto& entry : vars.m_osIdToName) oses[entry.first] = entry.second;
}

void CPatchInstallCommon::GetBinaryFolderNames(bool windows,
                                               std::vector<std::pair<int, std::string> >& names) {
  Initialize();
  names.clear();
  if (windows) {
    names.emplace_back(1, "BinaryPayload32");
    names.emplace_back(3, "BinaryPayload");
    return;
  }
  // These names come from the table itself, and only the lowest bit of supported is tested,
  // whereas Initialize wants the value to be exactly 1.
  for (int i = 5; i < KW_NUM_OS_TYPES; ++i)
    if (OSTypesInfo[i].supported & 1) names.emplace_back(OSTypesInfo[i].id, OSTypesInfo[i].name);
}

void CPatchInstallCommon::ConvertOSIdsToString(const tSideFolderStructMap& sides,
                                               std::string& text) {
  text.clear();
  for (const auto& entry : sides) {
    text += entry.first.version.formatted_str(4);
    text += ":";
    text += GetUpdateOSNameFromID(static_cast<unsigned int>(entry.first.osId), false);
    text += ", ";
  }
  // Drops the separator after the last entry; with no sides the text is empty and stays so.
  if (text.size() > 2) text.erase(text.size() - 2);
}

// Ids below 5 are raised to 5 first, so the result is never negative: 16 gives 11, and 3 gives 0.
int CPatchInstallCommon::ConvertSimReleaseIdToReleaseNum(int releaseId) {
  return (releaseId < 5 ? 5 : releaseId) - 5;
}

// Undoes the subtraction for ids from 5 up: 11 gives 16. An id below 5 doesn't survive the round
// trip, as 3 becomes 0 and then 5.
int CPatchInstallCommon::ConvertReleaseNumToSimReleaseId(int releaseNumber) {
  return releaseNumber + 5;
}

std::string CPatchInstallCommon::GetKWApplianceOSName(UpdatePatches::KWApplianceMainOSType type) {
  switch (type) {
    case UpdatePatches::KWApplianceUnix:
      return "Unix";
    case UpdatePatches::KWApplianceMSSQL:
      return "MSSQL";
    case UpdatePatches::KWApplianceWindows:
      return "Windows";
    default:
      return std::string();
  }
}

// Needs the exact names that GetKWApplianceOSName returns, including case; other text gives
// KWApplianceOther.
UpdatePatches::KWApplianceMainOSType CPatchInstallCommon::GetKWApplianceOSType(
    const std::string& name) {
  if (name == "Windows") return UpdatePatches::KWApplianceWindows;
  if (name == "Unix") return UpdatePatches::KWApplianceUnix;
  if (name == "MSSQL") return UpdatePatches::KWApplianceMSSQL;
  return UpdatePatches::KWApplianceOther;
}

// Compares only the start of the name, so "Windows2" still counts as Windows. Unlike
// GetKWApplianceOSType, it falls back to Unix for anything unknown, the empty name included.
int CPatchInstallCommon::GetKWApplianceOSTypeByName(const std::string& name) {
  if (name.compare(0, 7, "Windows") == 0) return UpdatePatches::KWApplianceWindows;
  if (name.compare(0, 5, "MSSQL") == 0) return UpdatePatches::KWApplianceMSSQL;
  return UpdatePatches::KWApplianceUnix;
}

}  // namespace nPatchDownload
