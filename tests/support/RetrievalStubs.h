// Stand-ins for the parts of the download job that a retrieval engine asks
// of its surroundings: the job object (quit flag, job id), the data manager
// (base folder, update lists, Windows media to delete) and a dependency
// builder that answers a fixed file list. Header only, shared by the tests
// and the benchmarks.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/IPatchDataManager.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "platform/CTqFile.h"
#include "platform/IMediaAccess.h"
#include "platform/KwCrc32.h"

namespace retrievaltest {

using namespace nPatchDownload;

// Drops all progress and log output; only the quit flag and the job id carry information to the
// retrieval.
class TestJob : public IPatchJobObject {
 public:
  explicit TestJob(uint64_t id) : m_id(id) {}
  void AddFilesDownloaded(uint32_t) override {}
  int SendUpdateToJM() override { return 0; }
  void SetTotalFilesToDownload(uint64_t) override {}
  void AddSizeOfFilesDownloaded(int64_t) override {}
  int SetPendingCause(int) override { return 0; }
  // Returns the object itself, so chained output works while the text is discarded.
  IPatchJobObject& operator<<(const std::string&) override { return *this; }
  IPatchJobObject& operator<<(int) override { return *this; }
  bool CheckQuitFlag() override { return quit.load(); }
  uint64_t GetJobId() override { return m_id; }

  // Atomic, so a test can set it from another thread while a retrieval polls CheckQuitFlag.
  // Nothing here sets it back.
  std::atomic<bool> quit{false};

 private:
  uint64_t m_id;
};

// The operations the retrieval kinds ask of the download job's data manager.
class TestDataManager : public CPatchDataManager {
 public:
  explicit TestDataManager(IPatchEvent& sink) : CPatchDataManager(sink) {}
  // Fails with -1 while baseFolder is empty, so a test has to set it before running code that
  // needs it. The output is overwritten in either case.
  int GetBaseFolder(std::string& folder) override {
    folder = baseFolder;
    return baseFolder.empty() ? -1 : 0;
  }
  // Appends to files without clearing it, and returns 0 even when no update matches the OS.
  int GetUpdatesList(int32_t osId, std::vector<UpdatePatches::BinaryV11>& files,
                     std::set<int32_t>) override {
    for (const auto& u : updates)
      if (u.first == osId) files.push_back(u.second);
    return 0;
  }
  // Counts the updates of all OSes together: with two for OS 3 and one for OS 16 this gives 3,
  // while GetUpdatesList for OS 3 adds two.
  int GetAllUpdatesList(const std::string&, uint64_t, uint64_t& count, const FullVersion&,
                        bool) override {
    count = updates.size();
    return 0;
  }
  // Gathers the names over all calls for the test to look at, and leaves the caller's sets
  // unchanged.
  void SetWinMediaFilesToDel(std::set<std::string>& needed,
                             std::set<std::string>& candidates) override {
    winNeeded.insert(needed.begin(), needed.end());
    winCandidates.insert(candidates.begin(), candidates.end());
  }
  // The methods that return -1, here and below, leave their output arguments untouched. Code that
  // starts to depend on one sees a failure instead of invented data.
  int QueryDownloadConfigs(CMediaConfiguration&, CMediaConfiguration&) override { return -1; }
  int StoreUpdatesInfo(int32_t, const std::string&, uint64_t) override { return -1; }
  int GetLatestServicePackOnDownloadCenter(FullVersion&, FullVersion&, uint64_t, int32_t) override {
    return -1;
  }
  int GetMainhostInstalledVersion(FullVersion&) override { return -1; }
  int GetAllowedSPs(std::set<tRetrievalSide>&) override { return -1; }
  int UpdateTableWithCU(const std::string&, bool) override { return -1; }
  int GetSWCacheRoot(std::string&) override { return -1; }
  // The software cache root lent to the retrievals, as the job's data
  // manager lends the root the job holds (none: nothing lent).
  const kwfolder::Folder* HeldSWCacheRoot() const override { return heldRoot; }
  // Not owned: the test must keep the folder alive for as long as the retrievals may use it.
  const kwfolder::Folder* heldRoot = nullptr;
  int StoreDVDInfo(std::string&) override { return -1; }
  int UpdateSPVersionInfo(const std::string&, const std::string&, FullVersion&, int32_t&, int32_t&,
                          bool) override {
    return -1;
  }
  int GetClientReleaseBuildId(int32_t, int32_t, std::string&) override { return -1; }
  int UpdateDVDInfoTable(const std::string&, bool) override { return -1; }
  int GetCurrentActiveCacheVersion(FullVersion&) override { return -1; }
  int IsUpdateExistingInDB(const std::string&, const FullVersion&, bool&, int32_t) override {
    return -1;
  }
  int GetDVDVersionByMaxMediaTransId(int32_t, uint64_t, FullVersion&) override { return -1; }
  int GetSidesAlreadyExistInDB(std::set<tRetrievalSide>&) override { return -1; }
  int HasApplianceClient(bool&, std::set<std::string>&, std::set<std::string>&) override {
    return -1;
  }
  int GetCUDetails(FullVersion&, int32_t) override { return -1; }
  int GetAllCUsInDB(const FullVersion&,
                    std::map<FullVersion, std::set<int32_t>, compareMediaVersionWithUP>&) override {
    return -1;
  }
  int GetDanglingCUsInDB(const FullVersion&, const std::string&, std::set<uint32_t>&,
                         int32_t) override {
    return -1;
  }
  int DoAppliancePatchCommit(const std::string&) override { return -1; }
  int DoAppliancePatchCommit(const std::string&, const std::set<std::string>&,
                             const std::set<std::string>&) override {
    return -1;
  }
  int GetLatestDVDForSP(const std::string&, FullVersion&) override { return -1; }
  int GetRCSyncStatus(int32_t, int32_t, int32_t&, int32_t&) override { return -1; }
  int SetRCSyncStatus(int32_t, int32_t, int32_t*, int32_t*) override { return -1; }
  void GetUnixApplFiles(UpdatePatches::ApplianceFilesInfo*) override {}

  std::string baseFolder;
  // Each update is paired with the OS id that GetUpdatesList filters by.
  std::vector<std::pair<int, UpdatePatches::BinaryV11> > updates;
  std::set<std::string> winNeeded;
  std::set<std::string> winCandidates;
};

// Answers a fixed file list for every side.
class ListBuilder : public IFilesDependencyBuilder {
 public:
  // Ignores media, OS and binary set, and leaves the id list unchanged. The files are appended, so
  // a second call with the same list adds them again.
  int ComputeFilesNeeded(std::string, int32_t, int32_t, uint64_t, std::vector<uint32_t>&,
                         std::vector<tListedFile>& out) override {
    out.insert(out.end(), files.begin(), files.end());
    return 0;
  }
  // Ignores the folder handle and forwards to the overload above, so both give the same list.
  int ComputeFilesNeeded(const kwfolder::Folder&, const std::string& media, int32_t osId,
                         int32_t binarySetId, uint64_t jobId, std::vector<uint32_t>& ids,
                         std::vector<tListedFile>& out) override {
    return ComputeFilesNeeded(media, osId, binarySetId, jobId, ids, out);
  }
  std::vector<UpdatePatches::BinaryV11> files;
};

// A copy-source media access for local download-center trees, used when the
// platform's media access cannot be created on this host.
class LocalMedia : public IMediaAccess {
 public:
  explicit LocalMedia(const CMediaConfiguration& c) : m_config(c) {}
  int CheckConnection() override { return 0; }
  // The copy argument is passed on, but the overload below does not use it: the source always
  // stays in place.
  int GetFile(const std::string& src, const std::string& dst, bool copy) override {
    return GetFile(src, dst, copy, tFetchCheck());
  }
  // Refuses a source before anything is written, then copies to a temporary file, verifies that
  // and renames it. The destination changes only in the last step, so a failed fetch leaves an
  // earlier file there as it was.
  int GetFile(const std::string& src, const std::string& dst, bool,
              const tFetchCheck& check) override {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) return kMediaErrSourceMissing;
    // A limit of 0 means no limit, and a file of exactly maxBytes is accepted.
    if (check.maxBytes != 0 && static_cast<uint64_t>(st.st_size) > check.maxBytes)
      return kMediaErrTooLarge;
    if (check.companion) {
      // Checked before reading, so an oversized file is turned down without loading it.
      if (static_cast<uint64_t>(st.st_size) > kwcrc::kCompanionMaxBytes)
        return kMediaErrNotChecksum;
      std::string text;
      if (CPatchInstallCommon::ReadWholeFile(src, text, kwcrc::kCompanionMaxBytes) != 0 ||
          !kwcrc::IsChecksumText(text))
        return kMediaErrNotChecksum;
    }
    // Asked after the size and companion checks, so a file they refuse takes no room. A refusal
    // here is reported as too large.
    if (check.takeRoom && !check.takeRoom(static_cast<uint64_t>(st.st_size)))
      return kMediaErrTooLarge;
    // dst must contain a slash: "/c/a/f.dll" gives "/c/a", but without one the whole name would be
    // taken as the folder.
    const std::string folder = dst.substr(0, dst.rfind('/'));
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    // Tests the error code, not the return value, which is also false when the folder already
    // exists.
    if (failed) return -1;
    // Lies beside the destination, so the final rename stays in one folder and replaces the file
    // in one step.
    const std::string temp = dst + ".tmp";
    // Overwriting is allowed because an earlier failed fetch may have left a temporary file.
    if (!std::filesystem::copy_file(src, temp, std::filesystem::copy_options::overwrite_existing,
                                    failed))
      return -1;
    if (check.verify) {
      CPatchDebug events;
      unsigned long crc = 0;
      // Accepts the CRC or its complement: for 0x00000001 also 0xFFFFFFFE. The mask is needed
      // where unsigned long has 64 bits, as ~crc would otherwise set the upper half too.
      if (CPatchInstallCommon::CalculateCRC(true, temp, crc, events) != 0 ||
          (check.checksum != crc && check.checksum != (~crc & 0xFFFFFFFFul))) {
        unlink(temp.c_str());
        return kMediaErrChecksum;
      }
    }
    return rename(temp.c_str(), dst.c_str()) == 0 ? 0 : -1;
  }
  // Through the folder's /proc name, which leads to the folder the handle
  // holds; the stand-in keeps no handle-only road of its own.
  int GetFileAt(const std::string& src, int folderFd, const std::string& name, const std::string&,
                bool copy, const tFetchCheck& check) override {
    // For descriptor 7 and "a.dll" the destination is "/proc/self/fd/7/a.dll". The descriptor must
    // stay open throughout the call, since the temporary file and the rename go through it as
    // well.
    return GetFile(src, "/proc/self/fd/" + std::to_string(folderFd) + "/" + name, copy, check);
  }
  int GetConfigFile(const std::string& src, const std::string& dst) override {
    return GetFile(src, dst, false);
  }
  CMediaConfiguration GetMediaConfiguration() const override { return m_config; }
  // The caller gets a new object to delete. Both share the held folder, which lives until the last
  // holder lets go.
  IMediaAccess* Clone() override {
    LocalMedia* clone = new LocalMedia(m_config);
    clone->m_held = m_held;
    return clone;
  }
  // The local cache lent as the job lends it; the stand-in keeps it for the
  // steps that reach below it, and copies by path itself.
  void HoldLocalCache(std::shared_ptr<const kwfolder::Folder> root) override {
    m_held = std::move(root);
  }
  // Null until HoldLocalCache has been given a folder.
  const kwfolder::Folder* HeldLocalCache() const override { return m_held.get(); }
  std::string GetSourceName(int) override { return m_config.GetServerName(); }
  uint64_t GetBytesFetched() const override { return 0; }
  // The check is dropped, so a copy under way is not interrupted.
  void SetCancelCheck(std::function<bool()>) override {}

 private:
  CMediaConfiguration m_config;
  std::shared_ptr<const kwfolder::Folder> m_held;
};

}  // namespace retrievaltest
