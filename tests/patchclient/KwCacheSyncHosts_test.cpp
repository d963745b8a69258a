// The remote-cache sync as it runs in the field, one host process per
// machine on loopback (CacheSyncHostsFixture.h): this process plays the
// Mainhost towards the source cache host sc and sends the cache operations
// baseline (8), sync (6) and clear (11) and asks for the transfer progress,
// exactly as the Mainhost does. The sides of release 16 (media) and of
// release 15 (the update tree) are synced to the remote cache rc; what the
// sync sends and deletes is checked against rsync on the same two trees, and
// the remote tree against the source tree afterwards (names and checksums).
// Last, the install sync of a client's own update cache before a push.
#include <cstring>

#include "CacheSyncHostsFixture.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "support/TestInstaller.h"

namespace {

using namespace cachesynctest;
using kwtest::FixtureFeatureRelease;

// client1 as the requests name it: its mangled name, release 16, OS 3 and
// the software cache given.
UpdatePatches::RemClientInfo ClientOne(const std::string& mangled, const std::string& cache) {
  UpdatePatches::RemClientInfo client;
  client.setMangledName(mangled);
  client.setCachePath(cache);
  client.setClientId(9);
  client.setReleaseId(kRelease);
  client.setOsId(3);
  client.setPathOsId(3);
  return client;
}

// Gives the push its client setup, the composition given taking packages 1
// and 2.
void SetClientSetup(UpdatePatches::PerformOperationOnRemoteClient& push,
                    KWInstallManager::ClientSetup& setup,
                    KWInstallManager::ClientsComposition& composition) {
  KWInstallManager::Components* components = composition.makeComponents();
  for (int id : {1, 2}) {
    KWInstallManager::PackageInformation package;
    package.setPackageId(id);
    components->addPackages(package);
  }
  setup.addClientsComposition(composition);
  push.setClientSetup(setup);
}

// The answer to a baseline (operation 8): a sync answer without error that
// counts send files to send and remove to delete.
void ExpectBaselineCounts(const std::unique_ptr<CNMessageBase>& answer, int64_t send,
                          int64_t remove) {
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp baseline(*answer);
  EXPECT_EQ(baseline.getErrorCode(), 0) << baseline.getErrorMessage();
  EXPECT_EQ(baseline.getFilesToSendCount(), send);
  EXPECT_EQ(baseline.getFilesToDeleteCount(), remove);
}

TEST_F(CacheSyncHosts, BaselineSyncAndClearBringTheRemoteCacheInStep) {
  const unsigned long long job = 4101;
  const std::string source = sourceCache + "/" + kSide;
  const std::string remote = remoteCache + "/" + kSide;
  std::set<std::string> rsyncSend, rsyncDelete;
  std::string error;
  ASSERT_TRUE(kwtest::RsyncDecision(source, remote, rsyncSend, rsyncDelete, &error)) << error;
  ASSERT_FALSE(rsyncSend.empty());
  ASSERT_FALSE(rsyncDelete.empty());
  // The counts are per side: a file both OSes need counts twice.
  const int64_t sendCount = static_cast<int64_t>(OfSide(rsyncSend, 1) + OfSide(rsyncSend, 3));
  const int64_t deleteCount = static_cast<int64_t>(OfSide(rsyncDelete, 1) + OfSide(rsyncDelete, 3));
  const std::vector<std::string> outside = {"KWMedia/README.txt", "KWMedia/12.0.0/"};
  const std::map<std::string, std::string> untouched = Manifest(remoteCache, outside);
  ASSERT_EQ(untouched.size(), 2u);
  const std::string unixSide = "KWMedia/11.0.0/" + std::string(kFeatureRelease) + "/Unix/";
  ASSERT_EQ(Manifest(remoteCache, {unixSide}).size(), 1u);

  // Baseline: what a sync would send and delete; nothing moves yet.
  std::unique_ptr<CNMessageBase> answer = CacheOp(8, job);
  ASSERT_NO_FATAL_FAILURE(ExpectBaselineCounts(answer, sendCount, deleteCount));
  EXPECT_EQ(kwtest::ReadTextFile(remote + "/Base/b0.dll"), "base 0, older");
  // The baseline has the OS of the named release that the request leaves
  // out deleted on the remote cache, and nothing else.
  EXPECT_TRUE(Manifest(remoteCache, {unixSide}).empty());
  EXPECT_EQ(Manifest(remoteCache, outside), untouched);

  // Sync, with the transfer progress watched from other sessions.
  std::atomic<bool> syncing(true);
  std::vector<long long> progress;
  std::thread watcher([&] {
    while (syncing.load()) {
      long long n = TransferredFiles(job);
      if (n >= 0) progress.push_back(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  answer = CacheOp(6, job);
  syncing = false;
  watcher.join();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp sync(*answer);
  EXPECT_EQ(sync.getErrorCode(), 0) << sync.getErrorMessage();
  EXPECT_EQ(sync.getFilesToSendCount(), sendCount);
  EXPECT_EQ(sync.getFilesToDeleteCount(), deleteCount);

  // The remote side is the source side now, file by file; nothing else went.
  EXPECT_EQ(Manifest(remoteCache, {std::string(kSide) + "/"}),
            Manifest(sourceCache, {std::string(kSide) + "/"}));
  std::set<std::string> left, extra;
  ASSERT_TRUE(kwtest::RsyncDecision(source, remote, left, extra, &error)) << error;
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_TRUE(extra.empty()) << ::testing::PrintToString(extra);
  EXPECT_EQ(Manifest(remoteCache, outside), untouched);
  // The sides were written under sc's write locks for rc, and none is left.
  struct stat lockFolder;
  EXPECT_EQ(::stat((kit->Root("sc") + "/install/Deployment/SwCacheLocks/rc").c_str(), &lockFolder),
            0);
  EXPECT_TRUE(LockFiles(kit->Root("sc")).empty())
      << ::testing::PrintToString(LockFiles(kit->Root("sc")));

  // Each file went once, the files both OSes share included.
  std::map<std::string, int> puts = Puts();
  size_t sent = 0;
  for (const auto& kv : puts) {
    EXPECT_EQ(kv.second, 1) << kv.first;
    sent += kv.second;
  }
  EXPECT_EQ(sent, rsyncSend.size()) << ::testing::PrintToString(puts);

  // No failure reached the job manager.
  EXPECT_TRUE(Events(static_cast<long long>(job)).empty())
      << ::testing::PrintToString(Events(static_cast<long long>(job)));

  // The progress grew during the sync and keeps its final figure.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()))
      << ::testing::PrintToString(progress);
  EXPECT_LE(progress.back(), static_cast<long long>(sent));
  EXPECT_EQ(TransferredFiles(job), static_cast<long long>(sent));
  EXPECT_EQ(TransferredFiles(job), static_cast<long long>(sent));

  // A second baseline has nothing to send or delete.
  answer = CacheOp(8, job);
  ASSERT_TRUE(answer);
  UpdatePatches::CacheSyncRsp again(*answer);
  EXPECT_EQ(again.getErrorCode(), 0) << again.getErrorMessage();
  EXPECT_EQ(again.getFilesToSendCount(), 0);
  EXPECT_EQ(again.getFilesToDeleteCount(), 0);

  // Clear: the job's state goes; a dispatch answer follows.
  std::unique_ptr<CNMessageBase> dispatched;
  answer = CacheOp(11, job, &dispatched);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp cleared(*answer);
  EXPECT_EQ(cleared.getCacheOperation(), 11);
  EXPECT_EQ(cleared.getErrorCode(), 0);
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(dispatched->getTagID(), kTagGenericResponse);
  EXPECT_EQ(dispatched->getint64(0x9cb015), 0);
  EXPECT_EQ(TransferredFiles(job), 0);
}

TEST_F(CacheSyncHosts, ASecondBaselineOfTheJobIsTheOneTheSyncUses) {
  const unsigned long long job = 4102;
  std::unique_ptr<CNMessageBase> answer = CacheOp(8, job);
  ASSERT_TRUE(answer);
  const int64_t first = UpdatePatches::CacheSyncRsp(*answer).getFilesToSendCount();
  // The remote cache loses a file that both OSes need; the Mainhost asks again.
  ASSERT_EQ(::unlink((remoteCache + "/" + kSide + "/Common/c0.dll").c_str()), 0);
  answer = CacheOp(8, job);
  ASSERT_TRUE(answer);
  EXPECT_EQ(UpdatePatches::CacheSyncRsp(*answer).getFilesToSendCount(), first + 2);
  answer = CacheOp(6, job);
  ASSERT_TRUE(answer);
  UpdatePatches::CacheSyncRsp sync(*answer);
  EXPECT_EQ(sync.getErrorCode(), 0) << sync.getErrorMessage();
  EXPECT_EQ(sync.getFilesToSendCount(), first + 2);
  EXPECT_EQ(kwtest::ReadTextFile(remoteCache + "/" + kSide + "/Common/c0.dll"), "common 0");
  EXPECT_EQ(Manifest(remoteCache, {std::string(kSide) + "/"}),
            Manifest(sourceCache, {std::string(kSide) + "/"}));
}

// The baseline counts the additional media with the sides: what rsync finds
// between the two additional folders adds to the sides' counts, also when
// reduced updates are allowed and the send list is trimmed to the files the
// source holds (the trim looks at the sides' lists only).
TEST_F(CacheSyncHosts, TheBaselineCountsTheAdditionalMediaAlsoWhenTheSendListIsTrimmed) {
  additionalSync = "AdditionalMedia";
  kwtest::CacheFixture sourceFiles(sourceCache), remoteFiles(remoteCache);
  for (const char* name : {"a.txt", "sub/b.txt", "same.txt"})
    sourceFiles.WriteFile(additionalSync + "/" + name, std::string("new ") + name);
  remoteFiles.WriteFile(additionalSync + "/same.txt", "new same.txt");
  remoteFiles.WriteFile(additionalSync + "/stale.txt", "retired");

  std::set<std::string> sideSend, sideDelete, addSend, addDelete;
  std::string error;
  ASSERT_TRUE(kwtest::RsyncDecision(sourceCache + "/" + kSide, remoteCache + "/" + kSide, sideSend,
                                    sideDelete, &error))
      << error;
  ASSERT_TRUE(kwtest::RsyncDecision(sourceCache + "/" + additionalSync,
                                    remoteCache + "/" + additionalSync, addSend, addDelete, &error))
      << error;
  ASSERT_FALSE(addSend.empty());
  ASSERT_FALSE(addDelete.empty());
  const int64_t sendCount =
      static_cast<int64_t>(OfSide(sideSend, 1) + OfSide(sideSend, 3) + addSend.size());
  const int64_t deleteCount =
      static_cast<int64_t>(OfSide(sideDelete, 1) + OfSide(sideDelete, 3) + addDelete.size());

  const std::string trimmed = "-- after removing non-existing files for reduced feature release";
  const struct {
    const char* name;
    int reducedUpdates;
    unsigned long long job;
  } cases[] = {{"every listed file sent", 0, 4111}, {"reduced updates allowed", 1, 4112}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kit->SetNumber("sc", "UpdateFlags", "nAllowReducedUpdates", c.reducedUpdates));
    const std::string scLog = kit->Root("sc") + "/log/AutoInstall.log";
    const size_t trimsBefore = Count(kwtest::ReadTextFile(scLog), trimmed);
    ASSERT_NO_FATAL_FAILURE(ExpectBaselineCounts(CacheOp(8, c.job), sendCount, deleteCount));
    // The trim ran exactly when reduced updates are allowed.
    EXPECT_EQ(Count(kwtest::ReadTextFile(scLog), trimmed) - trimsBefore,
              static_cast<size_t>(c.reducedUpdates));
  }
}

// An older feature release of the release on the remote cache is deleted
// there by the baseline; the feature release the request names stays, and
// so does everything else of the remote cache.
TEST_F(CacheSyncHosts, TheBaselineDeletesTheRemotesOlderFeatureRelease) {
  const std::string older = "KWMedia/11.0.0/SP31_2200_R1000";
  kwtest::CacheFixture remoteFiles(remoteCache);
  remoteFiles.WriteFile(older + "/Windows/Base/b0.dll", "base 0, feature release 31");
  const auto sideBefore = Manifest(remoteCache, {std::string(kSide) + "/"});
  const auto outsideBefore = Manifest(remoteCache, {"KWMedia/README.txt", "KWMedia/12.0.0/"});
  ASSERT_EQ(outsideBefore.size(), 2u);
  std::unique_ptr<CNMessageBase> answer = CacheOp(8, 4121);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  EXPECT_EQ(UpdatePatches::CacheSyncRsp(*answer).getErrorCode(), 0);
  EXPECT_TRUE(Manifest(remoteCache, {older + "/"}).empty());
  EXPECT_EQ(Manifest(remoteCache, {std::string(kSide) + "/"}), sideBefore);
  EXPECT_EQ(Manifest(remoteCache, {"KWMedia/README.txt", "KWMedia/12.0.0/"}), outsideBefore);
}

// rc refuses the baseline's inventory for its size (here its bound of
// entries, 1: the request names release 16 and its two OSes), answering
// error code 1 and no lists: the baseline is a failed exchange, answered to
// the Mainhost with error code 1 and its text, never as the counts of an
// empty remote cache; nothing of rc's cache is deleted.
TEST_F(CacheSyncHosts, ABaselineWhoseInventoryIsRefusedFailsAndDeletesNothing) {
  const unsigned long long job = 4103;
  ASSERT_TRUE(kit->Stop("rc"));
  ASSERT_TRUE(kit->SetNumber("rc", "UpdateFlags", "nMaxInventoryEntries", 1));
  std::string error;
  ASSERT_TRUE(kit->Start("rc", &error)) << error;
  const std::map<std::string, std::string> before = Manifest(remoteCache, {"KWMedia/"});
  ASSERT_FALSE(before.empty());

  std::unique_ptr<CNMessageBase> answer = CacheOp(8, job);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp baseline(*answer);
  const std::string text =
      "Failed to compute baseline of remote cache. Refer AutoInstall.log on MH for more details";
  EXPECT_EQ(baseline.getErrorCode(), 1);
  EXPECT_EQ(baseline.getErrorMessage(), text);
  EXPECT_EQ(baseline.getFilesToSendCount(), 0);
  const std::string scLog = kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log");
  EXPECT_NE(scLog.find("L0 [ProcessNewCacheRequest] " + text), std::string::npos);
  EXPECT_NE(scLog.find("Failed to get remote client's [rc] update cache file details"),
            std::string::npos);
  const std::string rcLog = kwtest::ReadTextFile(kit->Root("rc") + "/log/AutoInstall.log");
  EXPECT_NE(rcLog.find("Inventory request of [3] entries"), std::string::npos);
  EXPECT_EQ(Manifest(remoteCache, {"KWMedia/"}), before);
}

// A side of release 15 (the update tree: feature release, loose updates and
// installer files, each from and to its own folder). rc holds feature release
// 19, which the sync has rc rename to 20 before the files of 20 are sent.
TEST_F(CacheSyncHosts, AnUpdateTreeSideIsSyncedWithItsFeatureReleaseFolderRenamed) {
  const unsigned long long job = 4301;
  const std::string tree =
      "KWUpdates/" + kwtest::FixtureReleaseName(15) + "/" + kwtest::FixtureOSName(3) + "/";
  {
    kwtest::CacheFixture source(sourceCache);
    source.UpdateTree(15, 3)
        .Installer({{"setup.exe", "installer 15"}})
        .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U new", {1}))
        .Update(FixtureUpdate("winx64_U_102").Binary("v.dll", "V", {1}))
        .FeatureRelease(FixtureFeatureRelease("20").Update(
            FixtureUpdate("winx64_FR20_101").Binary("f.dll", "F 20", {1})));
    kwtest::CacheFixture remote(remoteCache);
    remote.UpdateTree(15, 3)
        .Installer({{"setup.exe", "installer 14"}})
        .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U old", {1}))
        .Update(FixtureUpdate("winx64_U_099").Binary("old.dll", "retired", {1}))
        .FeatureRelease(FixtureFeatureRelease("19").Update(
            FixtureUpdate("winx64_FR19_101").Binary("f.dll", "F 19", {1})));
  }
  UpdatePatches::FilesForRel release15;
  release15.setReleaseId(15);
  UpdatePatches::FilesForOS side;
  side.setOsId(3);
  side.setPackageIds({1});
  release15.addOsFiles(side);
  wanted = {release15};

  // What rsync would do, with rc's feature-release folder already renamed:
  // it sends the same files; what it deletes there is what the source lacks.
  std::set<std::string> rsyncSend, rsyncDelete;
  std::string error;
  ASSERT_TRUE(kwtest::RsyncDecision(sourceCache + "/" + tree, remoteCache + "/" + tree, rsyncSend,
                                    rsyncDelete, &error))
      << error;
  const std::map<std::string, std::string> sourceTree = Manifest(sourceCache, {tree});
  std::set<std::string> toDelete;
  for (std::string path : rsyncDelete) {
    if (path.compare(0, 17, "ServicePacks/SP19") == 0) path.replace(0, 17, "ServicePacks/SP20");
    if (sourceTree.count(tree + path) == 0) toDelete.insert(path);
  }
  ASSERT_FALSE(toDelete.empty());

  std::unique_ptr<CNMessageBase> answer = CacheOp(8, job);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp baseline(*answer);
  EXPECT_EQ(baseline.getErrorCode(), 0) << baseline.getErrorMessage();
  EXPECT_EQ(baseline.getFilesToSendCount(), static_cast<int64_t>(rsyncSend.size()));
  EXPECT_EQ(baseline.getFilesToDeleteCount(), static_cast<int64_t>(toDelete.size()));

  answer = CacheOp(6, job);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
  UpdatePatches::CacheSyncRsp sync(*answer);
  EXPECT_EQ(sync.getErrorCode(), 0) << sync.getErrorMessage();
  // rc was asked to rename its feature-release folder; its tree is the
  // source's now; each file rsync would send went once.
  EXPECT_NE(kwtest::ReadTextFile(kit->Root("rc") + "/log/AutoInstall.log")
                .find("Received RenameSPDir request"),
            std::string::npos);
  EXPECT_EQ(Manifest(remoteCache, {tree}), sourceTree);
  std::set<std::string> put;
  for (const auto& kv : Puts()) {
    EXPECT_EQ(kv.second, 1) << kv.first;
    put.insert(kv.first.substr(kv.first.find(tree) + tree.size()));
  }
  EXPECT_EQ(put, rsyncSend);
  EXPECT_TRUE(LockFiles(kit->Root("sc")).empty());
  EXPECT_TRUE(Events(static_cast<long long>(job)).empty());

  // A fresh baseline finds nothing to do.
  answer = CacheOp(8, job + 1);
  ASSERT_TRUE(answer);
  UpdatePatches::CacheSyncRsp again(*answer);
  EXPECT_EQ(again.getErrorCode(), 0) << again.getErrorMessage();
  EXPECT_EQ(again.getFilesToSendCount(), 0);
  EXPECT_EQ(again.getFilesToDeleteCount(), 0);
}

// The install sync of a client's own update cache before a push install, as
// the push operation of sc runs it (SyncClientForInstallOpV11 on sc's worker
// object, this process acting as sc): client1, a real host, holds an older
// base media of release 16; the push names its Windows OS 3, packages 1 and
// 2, and feature release 32 with update pack 2. What client1 lacks of that
// OS's media and of the update pack goes, once each, without write locks;
// client1's other OS is left alone.
TEST_F(CacheSyncHosts, AClientCacheIsBroughtInStepBeforeAPushInstall) {
  const unsigned long long job = 4401;
  const char kBase[] = "KWMedia/11.0.0/Windows";
  const std::string clientCache = kit->Root("client1") + "/SoftwareCache";
  {
    kwtest::CacheFixture source(sourceCache);
    WindowsSide(source, "new", "");
    kwtest::CacheFixture client(clientCache);
    WindowsSide(client, "old", "");
    client.WriteFile(std::string(kBase) + "/Base/b0.dll", "base 0, older");
    client.WriteFile(std::string(kBase) + "/BinaryPayload/LooseUpdates/CU2/cu2.dll", "CU2 older");
    client.WriteFile(std::string(kBase) + "/BinaryPayload32/LooseUpdates/CU2/cu2.dll", "CU2 older");
  }
  ASSERT_EQ(::unlink((clientCache + "/" + kBase + "/Common/c5.dll").c_str()), 0);
  const std::map<std::string, std::string> otherOS =
      Manifest(clientCache, {std::string(kBase) + "/BinaryPayload32/"});
  ASSERT_FALSE(otherOS.empty());
  std::string error;
  ASSERT_TRUE(kit->Start("client1", &error)) << error;

  UpdatePatches::PerformOperationOnRemoteClient push;
  push.setJobId(static_cast<int64_t>(job));
  push.setCacheReaderFlag(1);
  UpdatePatches::RemClientInfo source;
  source.setMangledName(kit->Mangled("sc"));
  source.setCachePath(sourceCache);
  push.setSourceClientInfo(source);
  UpdatePatches::RemClientInfo client = ClientOne(kit->Mangled("client1"), clientCache);
  UpdatePatches::FullVersion* target = client.makeTargetVersion();
  UpdatePatches::SPVersion* sp = target->makeSpVersion();
  sp->setRelId(kRelease);
  sp->setServicePack(32);
  sp->setTransactionId(2300);
  sp->setRevision(1000);
  target->makeUpdatePack()->setPackNumber(2);
  push.setRemClientInfo(client);
  KWInstallManager::ClientSetup setup;
  KWInstallManager::ClientsComposition composition;
  SetClientSetup(push, setup, composition);

  kit->Use("sc");
  CKwPatchesUpdateDBClient worker(nullptr, kit->Mangled("sc").c_str(), 4,
                                  kit->Mangled("client1").c_str(), 4, nullptr, 0, nullptr,
                                  static_cast<unsigned long>(job), false);
  ASSERT_TRUE(worker.SyncClientForInstallOpV11(&push))
      << kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log");
  EXPECT_EQ(worker.getSendStatusToMHDB(), 0);
  // Nothing of the job's transfers stays behind in sc once its sync is over.
  bool counted = true;
  nPatchDownload::CTransferMgrWrapper::GetTransferredFilesCount(static_cast<long long>(job),
                                                                &counted);
  EXPECT_FALSE(counted);

  const std::vector<std::string> sent = {"Base/b0.dll", "Common/c5.dll",
                                         "BinaryPayload/LooseUpdates/CU2/cu2.dll"};
  std::map<std::string, int> puts;
  const std::string log = kwtest::ReadTextFile(kit->Root("client1") + "/log/AutoInstall.log");
  for (const std::string marker : {"Received patch file [", "Received file ["})
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      const std::string path = log.substr(start, log.find(']', start) - start);
      ++puts[path.substr(path.find(kBase) + std::strlen(kBase) + 1)];
    }
  std::map<std::string, int> expected;
  for (const std::string& name : sent) {
    expected[name] = 1;
    EXPECT_EQ(kwtest::ReadTextFile(clientCache + "/" + kBase + "/" + name),
              kwtest::ReadTextFile(sourceCache + "/" + kBase + "/" + name))
        << name;
  }
  EXPECT_EQ(puts, expected);
  EXPECT_EQ(Manifest(clientCache, {std::string(kBase) + "/BinaryPayload32/"}), otherOS);
  struct stat st;
  EXPECT_NE(::stat((kit->Root("sc") + "/install/Deployment/SwCacheLocks/client1").c_str(), &st), 0);
  EXPECT_TRUE(LockFiles(kit->Root("sc")).empty());
  // The job manager heard of the upload, and of no failure.
  EXPECT_EQ(Events(static_cast<long long>(job)), std::vector<long long>{0x44000098});
}

// The update-install syncs of client1's update cache that name no target
// version, each through the entry of sc as the Mainhost asks it: client1
// holds the agent's base media of release 16 for its Windows OS 3 except
// that it lacks one file and holds an older copy of another. Afterwards
// those two files on client1 are the agent's, and client1's installer runs.
class ClientSyncWithoutTarget : public CacheSyncHosts {
 protected:
  void SetUp() override {
    CacheSyncHosts::SetUp();
    if (HasFatalFailure()) return;
    clientCache = kit->Root("client1") + "/SoftwareCache";
    {
      kwtest::CacheFixture source(sourceCache);
      WindowsSide(source, "new", "");
      kwtest::CacheFixture client(clientCache);
      WindowsSide(client, "new", "");
      client.WriteFile(std::string(kBase) + "/Base/b0.dll", "base 0, older");
    }
    ASSERT_EQ(::unlink((clientCache + "/" + kBase + "/Common/c5.dll").c_str()), 0);
    installer.reset(new kwtest::TestInstaller(kit->Folder() + "/installer-record"));
    std::string error;
    ASSERT_TRUE(kit->Start("client1", &error)) << error;
  }

  // client1 as the requests name it: release 16, OS 3, its software cache.
  UpdatePatches::RemClientInfo Client() { return ClientOne(kit->Mangled("client1"), clientCache); }

  // Sends a request to sc's entry as the Mainhost; the answer's error code
  // (-1 when no answer came).
  long long SendToSource(CNMessageBase& request) {
    std::unique_ptr<CKwNetwork> session = OpenToSource();
    if (!session) return -1;
    EXPECT_FALSE(session->SendXMLMessage(&request, 0, -1).IsError());
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(*session, 300);
    session->Disconnect(30);
    return answer ? answer->getint64(0x9cb015) : -1;
  }

  // The two files on client1 are those of the agent.
  void ExpectTheClientHoldsTheAgentsFiles() {
    for (const char* name : {"Base/b0.dll", "Common/c5.dll"})
      EXPECT_EQ(kwtest::ReadTextFile(clientCache + "/" + kBase + "/" + name),
                kwtest::ReadTextFile(sourceCache + "/" + kBase + "/" + name))
          << name;
    EXPECT_EQ(kwtest::ReadTextFile(clientCache + "/" + kBase + "/Base/b0.dll"), "base 0");
  }

  // Waits (real time) until the job has at least count events.
  std::vector<long long> WaitForEvents(long long jobId, size_t count) {
    return FakeMH::WaitForJobEvents(mhRoot, jobId, count, 120000);
  }

  static constexpr const char* kBase = "KWMedia/11.0.0/Windows";
  std::string clientCache;
  std::unique_ptr<kwtest::TestInstaller> installer;
};

// The Mainhost's update request (operation 2) to sc as client1's update
// agent: the agent syncs client1 (event 0x44000070, then 0x44000098 as the
// upload begins), then asks it to install (0x44000071), and client1 runs its
// installer.
TEST_F(ClientSyncWithoutTarget, TheUpdateRequestBringsTheClientInStepThenItInstalls) {
  const long long job = 4601;
  ASSERT_TRUE(installer->Place(clientCache + "/InstallUpdates"));
  UpdatePatches::UpdatesOpReq request;
  request.setOperationType(2);
  request.setOpJobId(job);
  request.setRemClientInfo(Client());
  UpdatePatches::RemoteCacheInfo agent;
  agent.setCacheHostName(kit->Mangled("sc"));
  agent.setCacheLocation(sourceCache);
  request.addUpdateAgents(agent);
  for (int id : {1, 2}) {
    UpdatePatches::PackageDesc package;
    package.setPackageId(id);
    request.addPackages(package);
  }
  request.makeFeatureReleaseUpdates();
  request.addFeatureReleaseUpdates("win_LU_103");
  request.makeAdditionalUpdates();
  request.setFeatureReleaseName("SP32");
  EXPECT_EQ(SendToSource(request), 0);

  std::vector<kwtest::InstallerRun> runs = installer->WaitForRuns(1, 120000);
  ASSERT_EQ(runs.size(), 1u) << kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log");
  EXPECT_EQ(runs[0].argv.at(0), clientCache + "/InstallUpdates");
  ExpectTheClientHoldsTheAgentsFiles();
  // Syncing, the upload to client1, installing.
  EXPECT_EQ(WaitForEvents(job, 3), (std::vector<long long>{0x44000070, 0x44000098, 0x44000071}));
}

// A push (kind 0, an install) whose target names feature release 0: the
// pre-install sync goes as without a target version, then the push goes on
// and client1 runs its installer; no failure reaches the job manager.
TEST_F(ClientSyncWithoutTarget, APushToServicePackZeroBringsTheClientInStepThenItInstalls) {
  const long long job = 4602;
  ASSERT_TRUE(installer->Place(clientCache + "/silent_install"));
  UpdatePatches::PerformOperationOnRemoteClient push;
  push.setKind(0);
  push.setJobId(job);
  push.setOperationType(3);
  push.setCacheReaderFlag(1);
  UpdatePatches::RemClientInfo source;
  source.setMangledName(kit->Mangled("sc"));
  source.setCachePath(sourceCache);
  source.setReleaseId(kRelease);
  source.setClientId(1);
  push.setSourceClientInfo(source);
  UpdatePatches::RemClientInfo client = Client();
  UpdatePatches::SPVersion* sp = client.makeTargetVersion()->makeSpVersion();
  sp->setRelId(kRelease);
  sp->setServicePack(0);
  push.setRemClientInfo(client);
  KWInstallManager::ClientSetup setup;
  setup.setInstance("client setup");
  KWInstallManager::ClientsComposition composition;
  App::ClientInfo info;
  App::Client installed;
  installed.setInstallDirectory(kit->Root("client1") + "/install");
  info.setClient(installed);
  composition.setClientInfo(info);
  SetClientSetup(push, setup, composition);
  EXPECT_EQ(SendToSource(push), 0);

  std::vector<kwtest::InstallerRun> runs = installer->WaitForRuns(1, 120000);
  ASSERT_EQ(runs.size(), 1u) << kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log");
  EXPECT_EQ(runs[0].argv.at(0), clientCache + "/silent_install");
  ExpectTheClientHoldsTheAgentsFiles();
  // The push began, the upload to client1, the install launched.
  EXPECT_EQ(WaitForEvents(job, 3), (std::vector<long long>{0x44000237, 0x44000098, 0x44000099}));
}

}  // namespace
