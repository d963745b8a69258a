// CPatchDataManager, the part of the data manager answered here: the registry
// getters (string and number values) and the two readers of maintenance-release
// descriptions (the packs of the configuration, the files of one pack's
// install map). The operations declared in IPatchDataManager.h that the
// download job answers are in CPatchDataManagerClient.cpp.
#include <set>

#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/IPatchDataManager.h"
#include "installcommon/IPatchEvent.h"
#include "nPatchDownload/XmlFileReader.h"
#include "platform/XMLEncoder.h"

namespace nPatchDownload {

namespace {

// Reads registry values, and turns two kinds of maintenance-release XML into lists: the packs
// configured for a version, and the files one pack needs for given packages. The order of calls
// matters, because GetAllCUPacksList fills m_cuPackConfig and GetCUFilesList looks the pack number
// up there, answering 0 with no files while it is empty. Files are gathered in a set keyed by
// relative path and reach the caller's vector only at the end, so an error leaves that vector as
// it was. Pack numbers are compared by their low 32 bits.
int32_t PackNumber(const UpdatePatches::UpdatePack& pack) {
  return static_cast<int32_t>(static_cast<uint32_t>(pack.getPackNumber() & 0xffffffffu));
}

// The version of a configuration entry: its feature release, with the release
// and build of the version asked for (the entry describes one release's packs).
FullVersion EntryVersion(const UpdatePatches::SPVersion& sp, const FullVersion& requested) {
  _SPVersion v(static_cast<int>(sp.getServicePack()), static_cast<int>(sp.getSpMinor()),
               static_cast<int>(sp.getTransactionId()), static_cast<int>(sp.getRevision()));
  v.releaseNumber = requested.Get(0);
  v.buildNumber = requested.Get(1);
  // An entry may name its own release, stored 5 higher than the release number: a RelId of 15
  // gives release 10 and 5 gives 0. A smaller RelId, such as 4, is ignored and the requested
  // release stays.
  if (sp.isSetRelId() && sp.getRelId() >= 5) v.releaseNumber = static_cast<int>(sp.getRelId() - 5);
  return FullVersion(v);
}

// Sets just the path and the checksum. The path is what the set compares, so it must be complete,
// prefix included, before the record is inserted.
UpdatePatches::BinaryV11 FileRecord(const std::string& path, const std::string& checksum) {
  UpdatePatches::BinaryV11 record;
  record.setRelativePath(path);
  record.setChecksum(checksum);
  return record;
}

using tFileSet = std::set<UpdatePatches::BinaryV11, CPatchDataManager::tBinaryV11Less>;

// Adds the binaries of one applicable package of an install map; a binary
// without an install flag or flagged "Stub" is left out.
void AddPackageBinaries(const UpdatePatches::Package& package, const std::string& prefix,
                        IPatchEvent& sink, const char* tag, tFileSet& collected) {
  const CNObjectList* binaries = package.getBinaries();
  if (binaries == nullptr) {
    sink.Debug(tag, "            UpdBinary section is not set, continuing");
    return;
  }
  for (size_t b = 0; b < binaries->size(); ++b) {
    const auto* binary = binaries->at<UpdatePatches::Binary>(b);
    if (binary == nullptr) continue;
    if (!binary->isSetInstallFlag()) {
      sink.Debug(tag, "                InstallFlag is not set, continuing");
      continue;
    }
    if (binary->getInstallFlag() == "Stub") {
      sink.DebugLvl(tag, 2, "                Current binary [%s] has stub flag set, skipping it",
                    binary->getPath().c_str());
      continue;
    }
    // The prefix is put in front as it is, so it has to bring its own separator: "CU5/" and
    // "setup/a.dll" give "CU5/setup/a.dll". If the path is already in the set, the earlier record
    // and its checksum stay.
    collected.insert(FileRecord(prefix + binary->getPath(), binary->getChecksum()));
    sink.DebugLvl(
        tag, 2, "                Add binary [%s] with checksum [%s] and install flag [%s]",
        binary->getPath().c_str(), binary->getChecksum().c_str(), binary->getInstallFlag().c_str());
  }
}

// Adds the binaries of the packages of an update's binary sets (sets) that
// the side takes (packageIds; every one when empty): true when one of them
// is the side's.
bool AddApplicablePackages(const CNObjectList& sets, const std::set<int32_t>& packageIds,
                           const std::string& prefix, IPatchEvent& sink, const char* tag,
                           tFileSet& collected) {
  // Becomes true as soon as one package is taken, even if that package then adds no binary. The
  // caller uses it to decide whether the update's config files are needed.
  bool applicable = false;
  for (size_t s = 0; s < sets.size(); ++s) {
    const auto* set = sets.at<UpdatePatches::BinarySet>(s);
    if (set == nullptr) continue;
    sink.DebugLvl(tag, 8, "        Found bianry set Id [%d] and name [%s]",
                  static_cast<int>(set->getId()), set->getName().c_str());
    const CNObjectList* packages = set->getPackages();
    if (packages == nullptr) {
      sink.Debug(tag, "        UpdPackage section is not set, continuing");
      continue;
    }
    for (size_t p = 0; p < packages->size(); ++p) {
      const auto* package = packages->at<UpdatePatches::Package>(p);
      if (package == nullptr) continue;
      const int32_t id = static_cast<int32_t>(package->getId());
      sink.DebugLvl(tag, 8, "            Found package Id [%d]", id);
      // With the ids {1, 3} and the packages 1 and 2, package 1 is taken and 2 is passed over;
      // with no ids at all, both are taken.
      if (!packageIds.empty() && packageIds.count(id) == 0) {
        sink.DebugLvl(
            tag, 8, "            Package Id [%d] is not applicable for download, skipping it.", id);
        continue;
      }
      applicable = true;
      AddPackageBinaries(*package, prefix, sink, tag, collected);
    }
  }
  return applicable;
}

}  // namespace

// Orders by number and not by text, so pack 9 comes before pack 10. Two packs with the same number
// count as one in a set ordered this way, whatever else differs in them.
bool IPatchDataManager::tUpdatePackLess::operator()(const UpdatePatches::UpdatePack& a,
                                                    const UpdatePatches::UpdatePack& b) const {
  return PackNumber(a) < PackNumber(b);
}

// The checksum takes no part, so two records with one path are duplicates even when their
// checksums differ, and a set keeps the one inserted first.
bool CPatchDataManager::tBinaryV11Less::operator()(const UpdatePatches::BinaryV11& a,
                                                   const UpdatePatches::BinaryV11& b) const {
  return a.getRelativePath() < b.getRelativePath();
}

// Only the address of the sink is kept, so the sink must outlive the manager.
CPatchDataManager::CPatchDataManager(IPatchEvent& sink) : m_platformInfo(), m_sink(&sink) {}

CPatchDataManager::~CPatchDataManager() {}

// The platform call answers 0 for failure while this method answers 0 for success, so the result
// is turned round here.
int CPatchDataManager::GetStringVal(const char* section, const char* name, std::string& value) {
  if (m_platformInfo.getString(section, name, &value) == 0) {
    m_sink->DebugLvl("GetStringVal", 2, "Error in querying string value for registry key [%s\\%s]",
                     section, name);
    return kDataErrRegistry;
  }
  return 0;
}

// Reads into a 64-bit number and hands on its low 32 bits: 0x100000005 comes out as 5. On failure
// value is left as the caller set it.
int CPatchDataManager::GetDWORDVal(const char* section, const char* name, uint32_t& value) {
  unsigned long long number = 0;
  if (m_platformInfo.getNumber(section, name, &number) == 0) {
    m_sink->DebugLvl("GetDWORDVal", 2, "Error in querying DWORD value for registry key [%s\\%s]",
                     section, name);
    return kDataErrRegistry;
  }
  value = static_cast<uint32_t>(number & 0xffffffffu);
  return 0;
}

// Keeps the matching packs in m_cuPackConfig for GetCUFilesList and, when asked, also gives the
// caller the packs and the XML text. A version without packs is no error and returns 0. The
// caller's set is added to, not emptied. After a failure the kept list is empty, and
// GetCUFilesList would then answer 0 without files, so the status returned here has to be checked.
int CPatchDataManager::GetAllCUPacksList(const std::string& configPath, const FullVersion& version,
                                         tUpdatePackSet* packs, std::string* xmlText) {
  static const char* kTag = "GetAllCUPacksList";
  // The packs of an earlier configuration (another version, an older file)
  // must not answer for this one.
  m_cuPackConfig.Clear();

  std::string text;
  int rc = CPatchInstallCommon::ReadWholeFile(configPath, text);
  if (rc != 0) {
    m_sink->Debug(kTag, "Failed to open file [%s] with error [%d]", configPath.c_str(), rc);
    return rc;
  }
  UpdatePatches::AvailableCumulativeUpdatePacks config;
  UpdatePatches::RegisterSubsystem();
  // Decoding is not tried when the decoder fails to initialize; both failures return the same
  // code.
  if (XMLDecoder::initialize() != 0 || XMLDecoder::unSerialize(config, text) != 0) {
    m_sink->Debug(kTag, "Failed to unserialize maintenance release configuration XML.");
    return kDataErrUndecodable;
  }
  // Handed out only after the text has decoded, but before versions are compared, so the caller
  // gets it even when no entry matches.
  if (xmlText != nullptr) *xmlText = text;

  const CNObjectList* entries = config.getPacksPerVersion();
  if (entries == nullptr || entries->empty()) {
    m_sink->Debug(kTag, "There is no AvailableCUs set in the AvailableCumulativeUpdatePacks");
    return 0;
  }
  const std::string wanted = version.formatted_str(VFMT_TOKEN);
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto* entry = entries->at<UpdatePatches::CumulativeUpdatePacks>(i);
    if (entry == nullptr) continue;
    const UpdatePatches::SPVersion* sp = entry->getSpVersion();
    if (sp == nullptr) {
      m_sink->Debug(kTag, "SPVersion is not set for current CUs, skipping it");
      continue;
    }
    // Release and build come from the requested version unless the entry names a release, so the
    // comparison turns on what the entry itself states.
    FullVersion current = EntryVersion(*sp, version);
    if (current.Compare(version, CT_MEDIA) != 0) {
      m_sink->Debug(kTag, "Current Version [%s] did not match required Version [%s], continuing",
                    current.formatted_str(VFMT_TOKEN).c_str(), wanted.c_str());
      continue;
    }
    m_sink->DebugLvl(kTag, 8, "Current Version matches required Version [%s]", wanted.c_str());
    const CNObjectList* list = entry->getPacks();
    if (list == nullptr || list->empty()) {
      m_sink->Debug(kTag, "No CU entries found, continuing");
      continue;
    }
    for (size_t j = 0; j < list->size(); ++j) {
      const auto* pack = list->at<UpdatePatches::UpdatePack>(j);
      if (pack == nullptr) continue;
      if (!pack->isSetPackNumber()) {
        m_sink->Debug(kTag, "CU Number is not set in XML [%s], continuing", text.c_str());
        continue;
      }
      m_sink->DebugLvl(kTag, 8, "Found maintenance release [%d] for Version [%s]",
                       PackNumber(*pack), wanted.c_str());
      // The loop goes on after a match, so packs of several matching entries add up. This list
      // keeps repeated numbers, which the caller's set may merge.
      m_cuPackConfig.packs.push_back(*pack);
      if (packs != nullptr) packs->insert(*pack);
    }
  }
  m_sink->DebugLvl(kTag, 2, "Successfully filled maintenance release map");
  return 0;
}

// Picks the files from the pack's install map in three groups: binaries of the packages taken,
// config files of the updates those packages belong to, and config files of the pack itself. An
// empty packageIds takes every package. The result is appended sorted by path, without repeats
// among the new records; records already in files are not compared with them.
int CPatchDataManager::GetCUFilesList(const std::string& installMapPath, const std::string& prefix,
                                      int32_t packNumber,
                                      std::vector<UpdatePatches::BinaryV11>& files,
                                      std::set<int32_t> packageIds) {
  static const char* kTag = "GetCUFilesList";
  if (m_cuPackConfig.packs.empty()) {
    m_sink->Debug(kTag, "No CUs exist in configuration file.");
    return 0;
  }
  UpdatePatches::CumulativeUpdatePack map;
  // The map is loaded before the pack number is looked up, so an unreadable map gives kDataErrLoad
  // even for a number that is not configured.
  if (!loadXMLFromFile(installMapPath, map, *m_sink)) {
    m_sink->Debug(kTag, "Failed to load XML file [%s]", installMapPath.c_str());
    return kDataErrLoad;
  }
  const CNObjectList* updates = map.getPackUpdates();
  // A map without an update section ends here with 0, before the pack number is checked and
  // without the pack's own config files.
  if (updates == nullptr) {
    m_sink->Debug(kTag, "UPUpdate section is not set, skipping it");
    return 0;
  }

  bool found = false;
  for (const UpdatePatches::UpdatePack& pack : m_cuPackConfig.packs) {
    if (PackNumber(pack) != packNumber) {
      m_sink->DebugLvl(kTag, 8, "CU number [%d] does not match the input one [%d], skipping it",
                       PackNumber(pack), packNumber);
      continue;
    }
    m_sink->DebugLvl(kTag, 8, "Found CU Num [%d]", packNumber);
    found = true;
    break;
  }
  // The number must be among the packs kept by the last GetAllCUPacksList; a map that loads well
  // is not enough.
  if (!found) return kDataErrPackNotFound;

  tFileSet collected;
  for (size_t u = 0; u < updates->size(); ++u) {
    const auto* update = updates->at<UpdatePatches::SingleUpdate>(u);
    if (update == nullptr) continue;
    m_sink->DebugLvl(kTag, 2, "    Found update [%s]", update->getUpdateName().c_str());
    const CNObjectList* sets = update->getBinarySets();
    if (sets == nullptr) {
      m_sink->Debug(kTag, "    UpdBinarySet section is not set int the XML");
      continue;
    }
    // An update none of whose packages is taken is left out whole, its config files included.
    if (!AddApplicablePackages(*sets, packageIds, prefix, *m_sink, kTag, collected)) continue;
    const UpdatePatches::UpdateConfig* config = update->getUpdateConfig();
    const CNObjectList* configFiles = config ? config->getUpdateConfigFiles() : nullptr;
    if (configFiles == nullptr) {
      m_sink->Debug(kTag, "    UpdConfigs section or UPConfigFile section is not set, skipping it");
      continue;
    }
    for (size_t f = 0; f < configFiles->size(); ++f) {
      const auto* file = configFiles->at<UpdatePatches::File>(f);
      if (file == nullptr) continue;
      // Config files go into the same set after the binaries, so a path already listed as a binary
      // keeps the binary's checksum.
      collected.insert(FileRecord(prefix + file->getName(), file->getChecksum()));
      m_sink->DebugLvl(kTag, 2, "    Add config file [%s] with checksum [%s]",
                       file->getName().c_str(), file->getChecksum().c_str());
    }
  }
  // The pack's own config files do not depend on packageIds: if no package matched, they are the
  // only files returned.
  const UpdatePatches::PackConfig* packConfig = map.getPackConfig();
  const CNObjectList* packFiles = packConfig ? packConfig->getPackConfigFiles() : nullptr;
  if (packFiles == nullptr) {
    m_sink->Debug(kTag, "UPConfigs or UPConfigsFile section is not set, skipping it");
  } else {
    for (size_t f = 0; f < packFiles->size(); ++f) {
      const auto* file = packFiles->at<UpdatePatches::File>(f);
      if (file == nullptr) continue;
      collected.insert(FileRecord(prefix + file->getName(), file->getChecksum()));
      m_sink->DebugLvl(kTag, 2, "Add UP config file [%s] with checksum [%s]",
                       file->getName().c_str(), file->getChecksum().c_str());
    }
  }
  files.insert(files.end(), collected.begin(), collected.end());
  return 0;
}

}  // namespace nPatchDownload
