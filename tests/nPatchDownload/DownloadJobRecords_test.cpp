// The download job's small collaborators: the policy of a release level, the
// job object and the data-manager client.
#include <gtest/gtest.h>

#include <string>

#include "nPatchDownload/CPatchDataManagerClient.h"
#include "installcommon/CPatchDebug.h"
#include "nPatchDownload/CPatchJobObjectClient.h"
#include "nPatchDownload/CPolicyProvider.h"
#include "installcommon/PatchTestUtil.h"
#include "common/KwJobQuitFlags.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"

namespace {

using namespace nPatchDownload;

// Builds a policy in which only the OS set and the caller type vary. The level map names just OS
// 3, whatever set is passed, and the main host version is a default FullVersion, which a later
// test compares against.
CPolicyProvider MakePolicy(const std::set<int>& oses, int callerType = 1) {
  return CPolicyProvider(oses, {{3, {11000}}}, kDownloadTypeDownload, FullVersion(), "",
                         tThreadPoolParams(), tThreadPoolParams(), true, callerType);
}

TEST(DownloadPolicy, OperatingSystemsPerKindAndUntouchedOutputs) {
  CPolicyProvider empty = MakePolicy({});
  // The 99 is a marker: with no operating systems in the policy, the call must neither add to the
  // caller's set nor clear it, for any of the four kinds.
  std::set<int> out = {99};
  for (int kind : {1, 2, 3, 101}) {
    empty.GetSupportedOSes(kind, out);
    EXPECT_EQ(out, std::set<int>({99})) << kind;
  }
  CPolicyProvider two = MakePolicy({3, 16});
  for (int kind : {1, 2, 3}) {
    // Cleared on each round so that the result shows what this kind alone delivers, not what the
    // round before left behind.
    out.clear();
    two.GetSupportedOSes(kind, out);
    EXPECT_EQ(out, std::set<int>({3, 16})) << kind;
  }
  // Kind 101 leaves the output alone even when the policy has operating systems: 7 survives, and
  // neither 3 nor 16 joins it.
  out = {7};
  two.GetSupportedOSes(101, out);
  EXPECT_EQ(out, std::set<int>({7}));
}

TEST(DownloadPolicy, SettersKeepWhatTheyDoNotName) {
  CPolicyProvider policy = MakePolicy({3});
  policy.PopulateSourceRoots({{3, "/dc/win"}});
  // An empty map must not wipe the roots set before it; OS 3 still resolves to /dc/win.
  policy.PopulateSourceRoots({});
  EXPECT_EQ(policy.GetSourcePathByOSId(3), "/dc/win");
  // The flag picks one of two separate paths. Each keeps its own last write, so the two writes
  // with false replace each other and leave /t/first as it was.
  policy.SetTempFolderPath("/t/first", true);
  policy.SetTempFolderPath("/t/second", false);
  policy.SetTempFolderPath("/t/second2", false);
  EXPECT_EQ(policy.GetTempFolderPath(true), "/t/first");
  EXPECT_EQ(policy.GetTempFolderPath(false), "/t/second2");
  EXPECT_EQ(policy.GetMainhostSP().Compare(FullVersion(), 3), 0);
  EXPECT_FALSE(policy.GetIsUseNewConfigFiles());
  std::map<tRetrievalSide, KWInstallCommonUtils::IFolderStruct*> loose;
  // The entry has a null folder, and the call still has to take it out of the caller's map.
  loose[tRetrievalSide(3, FullVersion())] = nullptr;
  policy.GetCUPacksInLooseUpdates(loose);
  EXPECT_TRUE(loose.empty());
  EXPECT_TRUE(policy.IsDownload());
}

TEST(DownloadPolicy, MediaConfigurationConstants) {
  // Minutes become milliseconds: 20 * 60 * 1000 = 1200000.
  EXPECT_EQ(CMediaConfiguration::smConvertRetryIntervalInMin(20), 1200000u);
  CMediaConfiguration config(kProtocolHttps, "/cache", "dc.example/x", true, false);
  EXPECT_EQ(config.GetLocalCache(), "/cache");
  EXPECT_EQ(config.GetServerName(), "dc.example/x");
  EXPECT_EQ(config.m_connectTimeoutSec, 120);
  EXPECT_EQ(config.m_stallTimeoutSec, 60);
  EXPECT_EQ(config.m_value13, -1);
  EXPECT_EQ(config.m_value14, 2);
  EXPECT_EQ(config.m_value15, 91);
}

TEST(DownloadPolicy, VersionMapsAreNewestFirstAndOneKeyPerMediaLevel) {
  FullVersion older(_SPVersion(20, 0, 500, 1));
  FullVersion newer(_SPVersion(21, 0, 600, 1));
  FullVersion sameMedia = newer;
  sameMedia.Set(8, 4);  // the CU number takes no part in the media order
  tVersionSidesMap map;
  map[older].insert(tRetrievalSide(3, older));
  map[newer].insert(tRetrievalSide(3, newer));
  // Differs from newer only in field 8, so the map finds newer's key again and adds side 16 to its
  // set. That leaves two keys instead of three, with 21 in front and sides 3 and 16 under it.
  map[sameMedia].insert(tRetrievalSide(16, sameMedia));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first.Get(2), 21);
  EXPECT_EQ(map.begin()->second.size(), 2u);
}

// Job ids above 32 bits reach the quit-flag map whole.
TEST(DownloadJobObject, QuitFromControllerOrQuitMap) {
  patchtest::Host host;
  // 4294967296 + 77: the low 32 bits are exactly 77, so an id cut short anywhere on the way would
  // match the flag set for job 77 below.
  const uint64_t big = (uint64_t(1) << 32) + 77;
  CPatchDebug events;
  {
    KWJobCtrlClient controller;  // not attached: reports no quit
    CPatchJobObjectClient job(events, controller, big);
    EXPECT_FALSE(job.CheckQuitFlag());
    KwSetQuitFlagForJob(77);  // the id cut to 32 bits must not match
    EXPECT_FALSE(job.CheckQuitFlag());
    KwSetQuitFlagForJob(big);
    EXPECT_TRUE(job.CheckQuitFlag());
    EXPECT_EQ(job.GetJobId(), big);
    EXPECT_EQ(job.SendUpdateToJM(), 1);
    EXPECT_EQ(job.SetPendingCause(5), 0);
    job.AddFilesDownloaded(3);
    // Reading the flag does not use it up, and the calls in between do not reset it.
    EXPECT_TRUE(job.CheckQuitFlag());
  }
  // A new id is needed because the flag recorded for the first job stays set; this job has to
  // start without a quit request. Here the controller is attached with Init2 before the request is
  // made.
  const uint64_t other = big + 1000;
  KWJobCtrlClient controller;
  ASSERT_NE(controller.Init2(other, "mh", 7, 4, "", "client"), 0);
  CPatchJobObjectClient job(events, controller, other);
  EXPECT_FALSE(job.CheckQuitFlag());
  ASSERT_TRUE(kwjobs::RequestQuit(other));
  EXPECT_TRUE(job.CheckQuitFlag());
  controller.finishedWorkWithoutExit(0);
}

// Builds one OS entry of a request. With no binary sets given, the id list is never created, so it
// stays unset and is not merely empty.
UpdatePatches::OSConfig OSEntry(int osId, std::vector<int> binarySets,
                                std::vector<std::string> updates) {
  UpdatePatches::OSConfig entry;
  entry.setOsId(osId);
  if (!binarySets.empty()) {
    entry.makeBinarySetIds();
    for (int id : binarySets) entry.addBinarySetIds(id);
  }
  for (const std::string& name : updates) {
    UpdatePatches::BinaryV11 file;
    file.setRelativePath(name);
    file.setChecksum("1");
    entry.addLooseUpdates(file);
  }
  return entry;
}

TEST(DownloadDataManager, UpdatesPerOSFromTheRequest) {
  CPatchDebug events;
  CPatchDataManagerClient data(events);
  // Starts with one element so that an empty result proves the call cleared the vector, even for
  // an OS no request has named.
  std::vector<UpdatePatches::BinaryV11> files(1);
  EXPECT_EQ(data.GetUpdatesList(3, files, {}), 0);
  EXPECT_TRUE(files.empty());

  UpdatePatches::FRConfig first;
  first.addOsConfigs(OSEntry(3, {1902}, {"a.zip", "b.zip"}));
  first.addOsConfigs(OSEntry(16, {}, {"skipped.zip"}));  // no binary sets: nothing recorded
  EXPECT_EQ(data.PopulateBinarySetIdToNewUpdateOSIdMap(&first), 0);
  data.GetUpdatesList(3, files, {});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].getRelativePath(), "b.zip");
  // The vector still holds OS 3's two files here, so this also checks that they do not leak into
  // the answer for OS 16.
  data.GetUpdatesList(16, files, {});
  EXPECT_TRUE(files.empty());

  // A later request for the same OS and binary set replaces the earlier list: only c.zip is left,
  // not a.zip, b.zip and c.zip.
  UpdatePatches::FRConfig second;
  second.addOsConfigs(OSEntry(3, {1902}, {"c.zip"}));
  data.PopulateBinarySetIdToNewUpdateOSIdMap(&second);
  data.GetUpdatesList(3, files, {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].getRelativePath(), "c.zip");
  // A null request is accepted and reported as success.
  EXPECT_EQ(data.PopulateBinarySetIdToNewUpdateOSIdMap(nullptr), 0);
}

TEST(DownloadDataManager, ApplianceOperatingSystemsAndFiles) {
  patchtest::Host host;
  CPatchDebug events;
  CPatchDataManagerClient data(events);
  std::set<std::string> windows, sql;
  bool flag = true;
  EXPECT_EQ(data.HasApplianceClient(flag, windows, sql), 0);  // no list given
  // The OS type decides where a name goes: 2 to the Windows set, 1 to the SQL set, and 0 to
  // neither, so rhel-7.6 appears in no output.
  UpdatePatches::KWApplianceOSInfoList list;
  for (auto kind : std::vector<std::pair<int, std::string> >{
           {2, "Windows Server 2019"}, {1, "15.0.2000"}, {0, "rhel-7.6"}}) {
    UpdatePatches::KWApplianceOSInfo os;
    os.setMainOSType(kind.first);
    os.setOsName(kind.second);
    list.addApplianceOSInfos(os);
  }
  UpdatePatches::ApplianceFilesInfo files;
  UpdatePatches::File one, two;
  one.setName("KWAppliance/Unix/a.rpm");
  two.setName("KWAppliance/Unix/b.rpm");
  files.addFiles(one);
  files.addFiles(two);

  UpdatePatches::ApplianceFilesInfo out;
  // With an OS list but no files, the output's file list must stay unset.
  data.SetApplOSInfoList(&list, nullptr);
  data.GetUnixApplFiles(&out);
  EXPECT_FALSE(out.isSetFiles());
  data.SetApplOSInfoList(&list, &files);
  EXPECT_EQ(data.HasApplianceClient(flag, windows, sql), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(windows, std::set<std::string>({"Windows Server 2019"}));
  EXPECT_EQ(sql, std::set<std::string>({"15.0.2000"}));
  data.GetUnixApplFiles(&out);
  ASSERT_NE(out.getFiles(), nullptr);
  EXPECT_EQ(out.getFiles()->size(), 2u);
}

TEST(DownloadDataManager, WindowsMediaToDeleteAndRegistry) {
  patchtest::Host host;
  CPatchDebug events;
  CPatchDataManagerClient data(events);
  // The first call asks to delete both paths, the second keeps /m/b. Only /m/a, which no call
  // keeps, may come out for deletion.
  std::set<std::string> keep1 = {}, del1 = {"/m/a", "/m/b"};
  std::set<std::string> keep2 = {"/m/b"}, del2 = {"/m/a"};
  data.SetWinMediaFilesToDel(keep1, del1);
  data.SetWinMediaFilesToDel(keep2, del2);
  std::set<std::string> out;
  data.GetWinMediaFilesToDel(out);
  EXPECT_EQ(out, std::set<std::string>({"/m/a"}));

  std::string folder;
  kwregistry::SeedString("Base", "dBASEHOME", host.Sub("base"));
  EXPECT_EQ(data.GetBaseFolder(folder), 0);
  EXPECT_EQ(folder, host.Sub("base"));

  data.SetSWCacheRoot("/cache");
  std::string root;
  EXPECT_EQ(data.GetSWCacheRoot(root), 0);
  EXPECT_EQ(root, "/cache");
  // The call succeeds without touching the caller's set, so the 4 put in beforehand is still
  // there.
  std::set<uint32_t> dangling = {4};
  EXPECT_EQ(data.GetDanglingCUsInDB(FullVersion(), "/x", dangling, 3), 0);
  EXPECT_EQ(dangling, std::set<uint32_t>({4}));
}

}  // namespace
