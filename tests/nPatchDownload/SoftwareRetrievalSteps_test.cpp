// The orchestrator's steps after the get phase and its appliance steps, on a
// real orchestrator: results through its retrieval maps, root-file patching
// with the per-OS codes, and the appliance check and get counted in its
// counters, against the nginx download center.
#include <gtest/gtest.h>

#include <memory>

#include "FakeRetrieval.h"
#include "nPatchDownload/ApplianceRecords.h"
#include "nPatchDownload/CSoftwareRetrieval.h"
#include "RetrievalTestKit.h"
#include "support/DownloadCenter.h"

using namespace retrievaltest;

namespace {

KWInstallCommonUtils::IFolderStruct* Reader(int n) {
  return reinterpret_cast<KWInstallCommonUtils::IFolderStruct*>(
      static_cast<uintptr_t>(0x2000 + 16 * n));
}

// The orchestrator with the parts the retrieval client supplies: no policy
// parsing, retrieval objects the test places, the request's UNIX files.
class StepsOrchestrator : public CSoftwareRetrieval {
 public:
  explicit StepsOrchestrator(EngineKit& kit)
      : CSoftwareRetrieval(kit.job, kit.events, kit.data, kit.policy, kit.builder, kit.checkPool,
                           kit.getPool, *kit.media, m_status) {}
  int initializeMembers(ePatchTypeSupported, const tVersionSidesMap&) override { return 0; }
  int parsePolicy(tVersionSidesMap&, tVersionSidesMap&, tVersionSidesMap&) override { return 0; }
  int getAllUnixAppOSPatchesRequired(tKWApplainceFilesInfo& files) override {
    files = unixFiles;
    return 0;
  }
  tRetrievalMap& Map(ePatchTypeSupported kind) { return getSupportedRetrievals(kind); }

  tKWApplainceFilesInfo unixFiles;

 private:
  int m_status = 0;
};

tRetrievalEntry Ok() {
  return tRetrievalEntry();
}
tRetrievalEntry Failed(int code) {
  tRetrievalEntry e;
  e.m_status = code;
  return e;
}

UpdatePatches::BinaryV11 Patch(const std::string& path, const std::string& checksum) {
  UpdatePatches::BinaryV11 file;
  file.setRelativePath(path);
  file.setChecksum(checksum);
  return file;
}

}  // namespace

// Results take each side's reader from the kind's retrieval object of its
// version; a side whose version has none ends the step. Root files are
// patched through the updates objects; a failing side fails in every kind
// and its OS takes the code.
TEST(SoftwareRetrievalSteps, ResultsAndRootFilesThroughTheRetrievalMaps) {
  EngineKit kit(1301);
  kit.Start();
  StepsOrchestrator orchestrator(kit);
  const FullVersion level = kit.version;
  const tRetrievalSide windows(3, level);
  const tRetrievalSide linux16(16, level);
  auto packages = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{windows, linux16},
                                                  std::map<int, int>{}, Reader(1));
  auto updates = std::make_shared<FakeRetrieval>(std::set<tRetrievalSide>{windows, linux16},
                                                 std::map<int, int>{{16, 0x44}}, Reader(2));
  orchestrator.Map(kPatchTypePackages)[level] = packages;
  orchestrator.Map(kPatchTypeUpdates)[level] = updates;

  tRetrievalEntryMap pkgEntries = {{windows, Ok()}, {linux16, Ok()}};
  tRetrievalEntryMap updEntries = {{windows, Ok()}, {linux16, Ok()}};
  tSideList pkgOk, pkgFailed, cuOk, cuFailed, updOk, updFailed;
  std::map<std::string, tRetrievalEntry> failedAppliances = {{"stale", Ok()}};
  ASSERT_EQ(0, orchestrator.GetRetrievalResult(pkgEntries, {}, updEntries, pkgOk, pkgFailed, cuOk,
                                               cuFailed, updOk, updFailed, failedAppliances));
  EXPECT_TRUE(failedAppliances.empty());
  EXPECT_EQ(Reader(1), pkgOk[windows]);
  EXPECT_EQ(Reader(2), updOk[linux16]);
  EXPECT_EQ(2u, pkgOk.size());
  EXPECT_TRUE(pkgFailed.empty() && updFailed.empty() && cuOk.empty() && cuFailed.empty());

  EXPECT_EQ(0,
            orchestrator.DoRootFilesPatching(pkgOk, cuOk, updOk, pkgFailed, cuFailed, updFailed));
  EXPECT_EQ((std::vector<int>{3, 16}), updates->calls);
  EXPECT_TRUE(packages->calls.empty());
  EXPECT_EQ(1u, pkgOk.count(windows));
  EXPECT_EQ(0u, pkgOk.count(linux16));
  EXPECT_EQ(Reader(2), pkgFailed[linux16]);
  EXPECT_EQ(Reader(2), cuFailed[linux16]);
  EXPECT_EQ(Reader(2), updFailed[linux16]);
  EXPECT_EQ(0, orchestrator.GetOSRetrievalStatus().at(3));
  EXPECT_EQ(0x44, orchestrator.GetOSRetrievalStatus().at(16));

  // An updates side of a version without a retrieval object.
  tRetrievalEntryMap orphan = {{tRetrievalSide(3, Level(16, 400)), Failed(5)}};
  EXPECT_EQ(static_cast<int>(0x8000000F),
            orchestrator.GetRetrievalResult(pkgEntries, {}, orphan, pkgOk, pkgFailed, cuOk,
                                            cuFailed, updOk, updFailed, failedAppliances));
}

// The appliance steps on the orchestrator's state: the UNIX files of the
// request checked and fetched, the files and bytes counted in the counters
// the progress thread reads, a failed file recorded for the results.
TEST(SoftwareRetrievalSteps, ApplianceStepsCountAndRecord) {
  EngineKit kit(1302);
  ASSERT_TRUE(kwtest::WriteTextFile(kit.serverRoot + "/KWAppliance/Unix/a.rpm", "alpha"));
  kwtest::NginxCenter nginx(kit.host.Sub("nginx"), kit.serverRoot);
  ASSERT_TRUE(nginx.Ok());
  kit.Start(nginx.HttpServer());
  StepsOrchestrator orchestrator(kit);
  tRetrievalEntry& unix = orchestrator.unixFiles.osFiles[kUnixApplianceOSName];
  unix.m_retrievedFiles = {Patch("KWAppliance/Unix/a.rpm", WinChecksum("alpha")),
                           Patch("KWAppliance/Unix/gone.rpm", "1")};
  tApplianceFilesMap appliance;
  ASSERT_EQ(0, orchestrator.calculatePendingApplianceFiles(appliance));
  const tRetrievalSide unixSide(kUnixApplianceOSId, kit.policy.GetCandidateVersion());
  ASSERT_EQ(1u, appliance.count(unixSide));
  EXPECT_EQ(2u, appliance[unixSide].osFiles[kUnixApplianceOSName].m_pendingFiles.size());

  EXPECT_EQ(static_cast<int>(0x8C210194), orchestrator.getOSAppliancePatches(appliance));
  EXPECT_EQ("alpha", kwtest::ReadTextFile(kit.cacheRoot + "/KWAppliance/Unix/a.rpm"));
  EXPECT_EQ(1u, orchestrator.GetNumFilesDownloaded());
  EXPECT_EQ(5u, orchestrator.GetTotalBytesDownloaded());

  tSideList pkgOk, pkgFailed, cuOk, cuFailed, updOk, updFailed;
  std::map<std::string, tRetrievalEntry> failedAppliances;
  ASSERT_EQ(0, orchestrator.GetRetrievalResult({}, {}, {}, pkgOk, pkgFailed, cuOk, cuFailed, updOk,
                                               updFailed, failedAppliances));
  ASSERT_EQ(1u, failedAppliances.count(kUnixApplianceOSName));
  EXPECT_NE(0, failedAppliances[kUnixApplianceOSName].m_status);

  // A second check: the fetched file is current, only the missing one pends.
  tApplianceFilesMap again;
  ASSERT_EQ(0, orchestrator.calculatePendingApplianceFiles(again));
  ASSERT_EQ(1u, again[unixSide].osFiles[kUnixApplianceOSName].m_pendingFiles.size());
  EXPECT_EQ("KWAppliance/Unix/gone.rpm",
            again[unixSide].osFiles[kUnixApplianceOSName].m_pendingFiles[0].getRelativePath());
}
