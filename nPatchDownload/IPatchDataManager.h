// The data manager: how the retrieval code reads and records facts about the
// software cache, the registry and the central database.
//
// IPatchDataManager lists all operations (pure, in this order).
// CPatchDataManager answers four of them itself (the registry getters and the
// two readers of maintenance-release descriptions) and leaves the rest to the
// download job's data manager. IPatchDataManager has no virtual destructor:
// a data manager is destroyed through a CPatchDataManager pointer (or its
// own type), never through the interface.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "installcommon/RetrievalRecords.h"
#include "platform/CMediaConfiguration.h"
#include "platform/FullVersion.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwMessages.h"

namespace kwfolder {
class Folder;
}  // namespace kwfolder

namespace nPatchDownload {

class IPatchEvent;

// Codes of the data manager.
constexpr int kDataErrRegistry = static_cast<int>(0x8000000C);     // registry value not readable
constexpr int kDataErrUndecodable = static_cast<int>(0x8000000F);  // configuration not decodable
constexpr int kDataErrLoad = static_cast<int>(0x80000010);         // install map not loadable
constexpr int kDataErrPackNotFound =
    static_cast<int>(0x440001D8);  // maintenance release not listed

// Order of version-keyed maps that tell update packs apart: by compare type
// 3 (media version, then the update-pack number).
struct compareMediaVersionWithUP {
  bool operator()(const FullVersion& a, const FullVersion& b) const { return a.Compare(b, 3) < 0; }
};

class IPatchDataManager {
 public:
  // Update packs by their maintenance-release number (low 32 bits, signed).
  struct tUpdatePackLess {
    bool operator()(const UpdatePatches::UpdatePack& a, const UpdatePatches::UpdatePack& b) const;
  };
  typedef std::set<UpdatePatches::UpdatePack, tUpdatePackLess> tUpdatePackSet;

  virtual int GetStringVal(const char* section, const char* name, std::string& value) = 0;
  virtual int GetDWORDVal(const char* section, const char* name, uint32_t& value) = 0;
  virtual int QueryDownloadConfigs(CMediaConfiguration& files, CMediaConfiguration& configUrl) = 0;
  virtual int StoreUpdatesInfo(int32_t a, const std::string& b, uint64_t c) = 0;
  virtual int GetLatestServicePackOnDownloadCenter(FullVersion& a, FullVersion& b, uint64_t c,
                                                   int32_t d) = 0;
  virtual int GetMainhostInstalledVersion(FullVersion& version) = 0;
  virtual int GetAllUpdatesList(const std::string& a, uint64_t b, uint64_t& c, const FullVersion& d,
                                bool e) = 0;
  virtual int GetUpdatesList(int32_t a, std::vector<UpdatePatches::BinaryV11>& files,
                             std::set<int32_t> c) = 0;
  // Reads the maintenance-release configuration file and keeps the packs it
  // lists for the version (the previous call's packs are forgotten first).
  virtual int GetAllCUPacksList(const std::string& configPath, const FullVersion& version,
                                tUpdatePackSet* packs, std::string* xmlText) = 0;
  virtual int GetAllowedSPs(std::set<tRetrievalSide>& sides) = 0;
  // Appends the files of the kept pack numbered packNumber, as listed by its
  // install map, each named prefix + its path.
  virtual int GetCUFilesList(const std::string& installMapPath, const std::string& prefix,
                             int32_t packNumber, std::vector<UpdatePatches::BinaryV11>& files,
                             std::set<int32_t> packageIds) = 0;
  virtual int UpdateTableWithCU(const std::string& a, bool b) = 0;
  virtual int GetSWCacheRoot(std::string& root) = 0;
  // The software-cache root as the job holds it for the job's length (the
  // folder GetSWCacheRoot names, reached once at the job's start); null when
  // no job holds one. What the retrieval reaches below the root it reaches
  // from this folder, never from the root's name again.
  virtual const kwfolder::Folder* HeldSWCacheRoot() const { return nullptr; }
  virtual int StoreDVDInfo(std::string& a) = 0;
  virtual int UpdateSPVersionInfo(const std::string& a, const std::string& b, FullVersion& c,
                                  int32_t& d, int32_t& e, bool f) = 0;
  virtual int GetClientReleaseBuildId(int32_t a, int32_t b, std::string& c) = 0;
  virtual int UpdateDVDInfoTable(const std::string& a, bool b) = 0;
  virtual int GetCurrentActiveCacheVersion(FullVersion& version) = 0;
  virtual int GetBaseFolder(std::string& folder) = 0;
  virtual int IsUpdateExistingInDB(const std::string& a, const FullVersion& b, bool& c,
                                   int32_t d) = 0;
  virtual int GetDVDVersionByMaxMediaTransId(int32_t a, uint64_t b, FullVersion& c) = 0;
  virtual int GetSidesAlreadyExistInDB(std::set<tRetrievalSide>& sides) = 0;
  virtual int HasApplianceClient(bool& a, std::set<std::string>& b, std::set<std::string>& c) = 0;
  virtual int GetCUDetails(FullVersion& a, int32_t b) = 0;
  virtual int GetAllCUsInDB(
      const FullVersion& a,
      std::map<FullVersion, std::set<int32_t>, compareMediaVersionWithUP>& b) = 0;
  virtual int GetDanglingCUsInDB(const FullVersion& a, const std::string& b, std::set<uint32_t>& c,
                                 int32_t d) = 0;
  virtual int DoAppliancePatchCommit(const std::string& a) = 0;
  virtual int DoAppliancePatchCommit(const std::string& a, const std::set<std::string>& b,
                                     const std::set<std::string>& c) = 0;
  virtual int GetLatestDVDForSP(const std::string& a, FullVersion& b) = 0;
  // Adds paths a Windows media needs (a) and may lose (b); the paths may be
  // taken over, leaving the sets empty.
  virtual void SetWinMediaFilesToDel(std::set<std::string>& a, std::set<std::string>& b) = 0;
  virtual int GetRCSyncStatus(int32_t a, int32_t b, int32_t& c, int32_t& d) = 0;
  virtual int SetRCSyncStatus(int32_t a, int32_t b, int32_t* c, int32_t* d) = 0;
  virtual void GetUnixApplFiles(UpdatePatches::ApplianceFilesInfo* files) = 0;

 protected:
  // Not destroyed through the interface.
  ~IPatchDataManager() {}
};

class CPatchDataManager : public IPatchDataManager {
 public:
  // The maintenance-release packs read by the last GetAllCUPacksList.
  struct tCUPackConfig {
    uint64_t word = 0;
    std::list<UpdatePatches::UpdatePack> packs;
    void Clear() {
      word = 0;
      packs.clear();
    }
  };
  // Updates configuration kept by the download job's data manager.
  struct tUpdatesConfig {
    uint64_t word = 0;
    FullVersion version;
    std::unordered_map<uint32_t, std::list<UpdatePatches::HotfixListEntry> > hotfixes;
  };
  // Files by relative path (byte order).
  struct tBinaryV11Less {
    bool operator()(const UpdatePatches::BinaryV11& a, const UpdatePatches::BinaryV11& b) const;
  };

  // The sink must outlive the data manager.
  explicit CPatchDataManager(IPatchEvent& sink);
  virtual ~CPatchDataManager();

  int GetStringVal(const char* section, const char* name, std::string& value) override;
  int GetDWORDVal(const char* section, const char* name, uint32_t& value) override;
  int GetAllCUPacksList(const std::string& configPath, const FullVersion& version,
                        tUpdatePackSet* packs, std::string* xmlText) override;
  int GetCUFilesList(const std::string& installMapPath, const std::string& prefix,
                     int32_t packNumber, std::vector<UpdatePatches::BinaryV11>& files,
                     std::set<int32_t> packageIds) override;

  // The packs kept now (for tests and diagnostics).
  const tCUPackConfig& GetCUPackConfig() const { return m_cuPackConfig; }

 protected:
  KWPlatformInfo m_platformInfo;
  IPatchEvent* m_sink;
  tCUPackConfig m_cuPackConfig;
};

}  // namespace nPatchDownload
