// CPatchDataManagerClient, the download job's data manager: the answers taken
// from the download request, the job's cache root and the registry, the
// Windows media files collected for deletion at the job's end, and the
// database operations that succeed with no data.
#include "nPatchDownload/CPatchDataManagerClient.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "installcommon/IPatchEvent.h"
#include "platform/CNMessageBase.h"

namespace nPatchDownload {

namespace {

// Each name followed by ", ", the last separator cut when the text is longer
// than 2 characters.
std::string JoinNames(const std::set<std::string>& names) {
  // Each name adds two separator characters, so {"A", "B"} builds "A, B, " (6 characters) and is
  // cut to "A, B". An empty set stays empty, and the size test keeps the subtraction from wrapping
  // below zero.
  std::string text;
  for (const std::string& name : names) text += name + ", ";
  if (text.size() > 2) text.resize(text.size() - 2);
  return text;
}

}  // namespace

// Both request pointers start null, so HasApplianceClient and GetUnixApplFiles leave their outputs
// alone until SetApplOSInfoList has been called.
CPatchDataManagerClient::CPatchDataManagerClient(IPatchEvent& sink)
    : CPatchDataManager(sink), m_applianceOSes(nullptr), m_applianceFiles(nullptr) {}

CPatchDataManagerClient::~CPatchDataManagerClient() {}

void CPatchDataManagerClient::SetSWCacheRoot(const std::string& root) {
  m_swCacheRoot = root;
}

// Only the pointers are kept, so later calls read the request as it stands at that moment. A
// second call replaces both, and a null switches the matching answer off.
void CPatchDataManagerClient::SetApplOSInfoList(UpdatePatches::KWApplianceOSInfoList* oses,
                                                UpdatePatches::ApplianceFilesInfo* files) {
  m_applianceOSes = oses;
  m_applianceFiles = files;
}

// Fills two maps keyed by OS id or binary-set id; GetUpdatesList later answers from
// m_updatesPerOS. Calls add up over several configs, and a missing config or OS list counts as
// nothing to do.
int CPatchDataManagerClient::PopulateBinarySetIdToNewUpdateOSIdMap(
    UpdatePatches::FRConfig* config) {
  if (config == nullptr || !config->isSetOsConfigs() || config->getOsConfigs() == nullptr) return 0;
  CNObjectList* entries = config->getOsConfigs();
  for (size_t i = 0; i < entries->size(); ++i) {
    UpdatePatches::OSConfig* entry = entries->at<UpdatePatches::OSConfig>(i);
    if (entry == nullptr || !entry->isSetBinarySetIds() || entry->getBinarySetIds() == nullptr ||
        entry->getBinarySetIds()->empty())
      continue;
    const int osId = static_cast<int>(entry->getOsId());
    for (int64_t id : *entry->getBinarySetIds()) {
      // A binary set named by several entries ends up with the OS of the last one read.
      m_binarySetToOSId[static_cast<int>(id)] = osId;
      m_sink->DebugLvl("PopulateBinarySetIdToNewUpdateOSIdMap", 10,
                       "Successfully map binary set Id [%d] to new udpate os Id [%d]",
                       static_cast<int>(id), osId);
    }
    // The list is emptied before it is refilled, so a later entry for the same OS replaces the
    // earlier one instead of adding to it: 5 files followed by an entry with 2 leaves 2. The
    // clearing comes before the check for loose updates, so an entry without them leaves an empty
    // list.
    std::vector<UpdatePatches::BinaryV11>& updates = m_updatesPerOS[osId];
    updates.clear();
    CNObjectList* files = entry->isSetLooseUpdates() ? entry->getLooseUpdates() : nullptr;
    if (files == nullptr) continue;
    for (size_t f = 0; f < files->size(); ++f) {
      UpdatePatches::BinaryV11* file = files->at<UpdatePatches::BinaryV11>(f);
      // The file record is copied into the map, so the list does not point back into the config's
      // own list.
      if (file != nullptr) updates.push_back(*file);
    }
  }
  return 0;
}

// The decision is made here and not while the sides report, so a path one side calls obsolete is
// held back even if another side reports it as needed later.
void CPatchDataManagerClient::GetWinMediaFilesToDel(std::set<std::string>& out) {
  // The binary search below needs sorted hashes, and SetWinMediaFilesToDel appends them in any
  // order, so the list is sorted again on each call. Duplicate hashes do no harm.
  std::sort(m_mediaFilesToKeep.begin(), m_mediaFilesToKeep.end());
  const std::hash<std::string> hash;
  // Paths are added to whatever the caller's set already holds, and neither member is emptied, so
  // a repeated call gives the same paths again.
  for (const std::string& path : m_mediaFilesToDelete)
    if (!std::binary_search(m_mediaFilesToKeep.begin(), m_mediaFilesToKeep.end(), hash(path)))
      out.insert(path);
}

int CPatchDataManagerClient::QueryDownloadConfigs(CMediaConfiguration&, CMediaConfiguration&) {
  return 0;
}
int CPatchDataManagerClient::StoreUpdatesInfo(int32_t, const std::string&, uint64_t) {
  return 0;
}
// Both versions stay as the caller passed them; a 0 from this and the other empty operations does
// not mean that a value was filled in.
int CPatchDataManagerClient::GetLatestServicePackOnDownloadCenter(FullVersion&, FullVersion&,
                                                                  uint64_t, int32_t) {
  return 0;
}
int CPatchDataManagerClient::GetMainhostInstalledVersion(FullVersion&) {
  return 0;
}
int CPatchDataManagerClient::GetAllUpdatesList(const std::string&, uint64_t, uint64_t&,
                                               const FullVersion&, bool) {
  return 0;
}

// The caller's list is replaced, not extended, and the package ids do not filter it. An OS id that
// was never recorded gives an empty list and still 0, because the map lookup creates an empty
// entry for it.
int CPatchDataManagerClient::GetUpdatesList(int32_t osId,
                                            std::vector<UpdatePatches::BinaryV11>& files,
                                            std::set<int32_t>) {
  files = m_updatesPerOS[osId];
  return 0;
}

int CPatchDataManagerClient::GetAllowedSPs(std::set<tRetrievalSide>&) {
  return 0;
}
int CPatchDataManagerClient::UpdateTableWithCU(const std::string&, bool) {
  return 0;
}

// Returns 0 even when SetSWCacheRoot has not been called; the root is then an empty string.
int CPatchDataManagerClient::GetSWCacheRoot(std::string& root) {
  root = m_swCacheRoot;
  return 0;
}

int CPatchDataManagerClient::StoreDVDInfo(std::string&) {
  return 0;
}
int CPatchDataManagerClient::UpdateSPVersionInfo(const std::string&, const std::string&,
                                                 FullVersion&, int32_t&, int32_t&, bool) {
  return 0;
}
int CPatchDataManagerClient::GetClientReleaseBuildId(int32_t, int32_t, std::string&) {
  return 0;
}
int CPatchDataManagerClient::UpdateDVDInfoTable(const std::string&, bool) {
  return 0;
}
int CPatchDataManagerClient::GetCurrentActiveCacheVersion(FullVersion&) {
  return 0;
}

// The value is read into a local first, so the caller's folder is unchanged when the lookup fails
// and -1 is returned.
int CPatchDataManagerClient::GetBaseFolder(std::string& folder) {
  std::string value;
  if (!m_platformInfo.getString("Base", "dBASEHOME", &value)) {
    m_sink->Debug("GetBaseFolder", "Failed to get Orvanta Home for client");
    return -1;
  }
  folder = value;
  return 0;
}

// The bool output is not written, so callers must set it before the call.
int CPatchDataManagerClient::IsUpdateExistingInDB(const std::string&, const FullVersion&, bool&,
                                                  int32_t) {
  return 0;
}
int CPatchDataManagerClient::GetDVDVersionByMaxMediaTransId(int32_t, uint64_t, FullVersion&) {
  return 0;
}
int CPatchDataManagerClient::GetSidesAlreadyExistInDB(std::set<tRetrievalSide>&) {
  return 0;
}

// Sorts the request's appliance entries into the two name sets, where repeated names collapse into
// one. The bool argument is not written; the result shows only in the sets.
int CPatchDataManagerClient::HasApplianceClient(bool&, std::set<std::string>& windowsOSes,
                                                std::set<std::string>& sqlVersions) {
  const char* tag = "HasApplianceClient";
  // With no appliance list in the request the sets stay as passed and nothing is logged.
  if (m_applianceOSes == nullptr || !m_applianceOSes->isSetApplianceOSInfos() ||
      m_applianceOSes->getApplianceOSInfos() == nullptr)
    return 0;
  CNObjectList* entries = m_applianceOSes->getApplianceOSInfos();
  for (size_t i = 0; i < entries->size(); ++i) {
    UpdatePatches::KWApplianceOSInfo* entry = entries->at<UpdatePatches::KWApplianceOSInfo>(i);
    if (entry == nullptr) continue;
    // The type number picks the set: 2 goes to windowsOSes, 1 to sqlVersions, and any other value
    // is logged and skipped.
    const int kind = static_cast<int>(entry->getMainOSType());
    if (kind == 2)
      windowsOSes.insert(entry->getOsName());
    else if (kind == 1)
      sqlVersions.insert(entry->getOsName());
    else
      m_sink->DebugLvl(tag, 8, "Skipping non-Windows OS [%d]", kind);
  }
  // The log shows the whole sets, including names the caller had put in before the call.
  m_sink->Debug(tag, "Found Windows Appliance OSes [%s]", JoinNames(windowsOSes).c_str());
  m_sink->Debug(tag, "Found MSSQL version [%s]", JoinNames(sqlVersions).c_str());
  return 0;
}

int CPatchDataManagerClient::GetCUDetails(FullVersion&, int32_t) {
  return 0;
}
int CPatchDataManagerClient::GetAllCUsInDB(
    const FullVersion&, std::map<FullVersion, std::set<int32_t>, compareMediaVersionWithUP>&) {
  return 0;
}
int CPatchDataManagerClient::GetDanglingCUsInDB(const FullVersion&, const std::string&,
                                                std::set<uint32_t>&, int32_t) {
  return 0;
}
int CPatchDataManagerClient::DoAppliancePatchCommit(const std::string&) {
  return 0;
}
int CPatchDataManagerClient::DoAppliancePatchCommit(const std::string&,
                                                    const std::set<std::string>&,
                                                    const std::set<std::string>&) {
  return 0;
}
int CPatchDataManagerClient::GetLatestDVDForSP(const std::string&, FullVersion&) {
  return 0;
}

// Called with one report at a time; reports accumulate until GetWinMediaFilesToDel compares them.
// Both of the caller's sets are empty afterwards, so a caller that still needs the paths must copy
// them first.
void CPatchDataManagerClient::SetWinMediaFilesToDel(std::set<std::string>& keep,
                                                    std::set<std::string>& remove) {
  // The paths are taken over, not copied: a media lists every file of its OS.
  // A needed path gives its room back once its hash is kept.
  const std::hash<std::string> hash;
  // Room for all new hashes is taken at once, so the vector does not have to grow again inside the
  // loop while the paths are being freed.
  m_mediaFilesToKeep.reserve(m_mediaFilesToKeep.size() + keep.size());
  while (!keep.empty()) {
    m_mediaFilesToKeep.push_back(hash(*keep.begin()));
    keep.erase(keep.begin());
  }
  // Elements of a std::set are const in place; extracting the node is what lets the string be
  // moved out. A path already reported by an earlier call is dropped by the unordered set.
  while (!remove.empty())
    m_mediaFilesToDelete.insert(std::move(remove.extract(remove.begin()).value()));
}

int CPatchDataManagerClient::GetRCSyncStatus(int32_t, int32_t, int32_t&, int32_t&) {
  return 0;
}
int CPatchDataManagerClient::SetRCSyncStatus(int32_t, int32_t, int32_t*, int32_t*) {
  return 0;
}

// Copies the request's record over the caller's; if either pointer is null the caller's object is
// left unchanged.
void CPatchDataManagerClient::GetUnixApplFiles(UpdatePatches::ApplianceFilesInfo* files) {
  if (files != nullptr && m_applianceFiles != nullptr) *files = *m_applianceFiles;
}

}  // namespace nPatchDownload
