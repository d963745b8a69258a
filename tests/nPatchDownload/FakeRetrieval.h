// A retrieval object for the tests of the steps after the get phase: it
// answers for a set of sides, hands out the readers it was given and patches
// root files with a code per OS, recording each call. Everything else fails.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "nPatchDownload/RetrievalInterfaces.h"

namespace retrievaltest {

using namespace nPatchDownload;

class FakeRetrieval : public IComponentsRetrieval {
 public:
  FakeRetrieval(std::set<tRetrievalSide> sides, std::map<int, int> codes,
                KWInstallCommonUtils::IFolderStruct* localReader = nullptr)
      : m_sides(std::move(sides)), m_codes(std::move(codes)) {
    m_readers.currentLocalCache = localReader;
  }
  int PatchRootFiles(const tRetrievalSide& side) override {
    calls.push_back(side.osId);
    auto it = m_codes.find(side.osId);
    return it == m_codes.end() ? 0 : it->second;
  }
  void GetRetrievalSides(std::set<tRetrievalSide>& sides) override { sides = m_sides; }
  tFolderStructWrapper& GetFolderStructWrapper() override { return m_readers; }
  void GetAdditionalSides(
      std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*>&) override {}
  int ComputeFilesPendingDownload(const tRetrievalSide&, tSyncPendingList&, tSyncBigInteger&,
                                  std::vector<tListedFile>&, tSyncBigInteger&, bool&,
                                  tSyncStringSet&, int&) override {
    return -1;
  }
  int GetComponentFiles(const tRetrievalSide&, const std::string&, tSyncBigInteger&,
                        const std::vector<uint32_t>&, const std::vector<tListedFile>&,
                        tSyncBigInteger&, tSyncBigInteger&, tSyncBigInteger&,
                        const tRetrievalEntryMap&, const tRetrievalEntryMap&, int&, bool) override {
    return -1;
  }
  int RetrieveSeedFiles(IMediaAccess&, const std::string&, const std::string&) override {
    return -1;
  }
  int DoCopyIfNeeded(int32_t, const std::string&, const std::string&, const std::string&, uint64_t,
                     tSyncBigInteger&, bool&, bool&, const std::set<int32_t>*) override {
    return -1;
  }
  int ExtractFilesIfNeeded(const std::string&, const std::string&, const tRetrievalEntryMap*,
                           const tRetrievalEntryMap*, eUpdatesType) override {
    return -1;
  }
  int GetInstallerFiles(const std::string&, IMediaAccess&, int32_t) override { return -1; }
  int RunPostGetFileOperations(tRetrievalSide, tRetrievalEntryMap&) override { return -1; }

  std::vector<int> calls;  // OS ids patched, in call order

 private:
  std::set<tRetrievalSide> m_sides;
  std::map<int, int> m_codes;
  tFolderStructWrapper m_readers;
};

}  // namespace retrievaltest
