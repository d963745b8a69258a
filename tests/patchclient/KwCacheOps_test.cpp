// The cache-operation protocol between real hosts on loopback: client1 runs
// the update library under its host service (the receiving cache); this
// process plays the source cache host client2 (through the library's own
// senders, or a raw session where a test looks at a reply itself) or the
// Mainhost. Inventories cross the wire whole, deletions and renames happen
// only inside client1's software cache, and every refusal is shown to come
// from the check that makes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestUtil.h"
#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/KwSyncPartner.h"
#include "KwPatchesCommon/UpdateCache.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwPatchesHandlers.h"
#include "patchclient/RolesMgrStatus.h"
#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwHost.h"
#include "platform/KwHostTable.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwTreeWalk.h"
#include "support/LoopbackBlock.h"
#include "support/LoopbackConnection.h"
#include "support/OpenedFiles.h"
#include "support/MoveOutWriter.h"
#include "support/LinkCases.h"
#include "support/LinkSwapper.h"
#include "support/CacheFixture.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/PackageFixture.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"
#include "support/SessionPair.h"
#include "support/SetUpFiles.h"
#include "support/ChildProcessTest.h"

namespace {

using clienttest::Count;
using entrytest::PatchHostsTest;
using kwtest::FakeMH;
using kwtest::FixtureFeatureRelease;
using kwtest::FixtureUpdate;
using UpdatePatches::CacheOpReq;

const int kRelease15 = 15;
const int kWinX64 = 3;
const int kLinux = 16;
const long long kJob = 4242;

// The Mainhost's request to rename the highest feature-release folder found
// in folder to name.
UpdatePatches::RenameSPDirReq RenameRequest(const std::string& folder, const std::string& name) {
  UpdatePatches::RenameSPDirReq request;
  request.setOpJobId(kJob);
  request.setUpdateCacheDir(folder);
  request.setNewFolderName(name);
  return request;
}

std::vector<UpdatePatches::FilesForRel> Releases(const CacheOpReq& message) {
  std::vector<UpdatePatches::FilesForRel> out;
  const CNObjectList* list = message.getReleaseFilesList();
  if (list != nullptr)
    for (size_t i = 0; i < list->size(); ++i)
      out.push_back(UpdatePatches::FilesForRel(*list->at(i)));
  return out;
}

std::map<std::string, std::string> Files(const CNObjectList* list) {
  std::map<std::string, std::string> out;
  if (list == nullptr) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    UpdatePatches::File file(*list->at(i));
    out[file.getName()] = file.getChecksum();
  }
  return out;
}

// The names of the feature-release, loose-update and installer files an
// inventory answer lists, in its order.
std::vector<std::string> ListedNames(const CNMessageBase& answer) {
  std::vector<std::string> names;
  for (const UpdatePatches::FilesForRel& rel : Releases(CacheOpReq(answer))) {
    for (size_t i = 0; rel.getOsFiles() != nullptr && i < rel.getOsFiles()->size(); ++i) {
      UpdatePatches::FilesForOS os(*rel.getOsFiles()->at(i));
      for (const CNObjectList* list :
           {os.getFeatureReleaseFiles(), os.getLooseUpdateFiles(), os.getInstallerFiles()})
        for (const auto& entry : Files(list)) names.push_back(entry.first);
    }
  }
  return names;
}

// A road of the cache a request reaches it by, and whether an answer is the
// road's failure (the cache agent answers a result, the others an error
// code).
struct CacheRoad {
  const char* name;
  std::function<std::unique_ptr<CNMessageBase>(const std::string& root)> ask;
  bool agent;
  bool Failed(const CNMessageBase& a) const {
    return agent ? a.getint64(UpdatePatches::SWAgentCacheOpResp::kFieldResult) != 1
                 : a.getint64(entrytest::kFieldErrorCode) != 0;
  }
};

class CacheOpsTest : public PatchHostsTest {
 protected:
  void SetUp() override {
    PatchHostsTest::SetUp();
    cache = clientRoot + "/SoftwareCache";
    outside = kit->Folder() + "/outside";
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/sentinel", "keep"));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWMedia/11.0.0/SP3_1_R1/f", "keep"));
  }

  // The job ends here: what this process keeps for it (the baseline a worker
  // cached, a copy of a received message that holds its share of the message
  // budget) goes, as the Mainhost's clear at the end of a job makes it go.
  void TearDown() override {
    ClearCachedBaselineList(kJob);
    PatchHostsTest::TearDown();
  }

  // client1's cache: release 15 on WinX64 (installer file, a loose update, a
  // feature release), feature-release media folders of release 16 and
  // appliance folders.
  void FillCache() {
    kit->Use("client1");
    kwtest::CacheFixture fixture(cache);
    fixture.UpdateTree(kRelease15, kWinX64)
        .Installer({{"setup.exe", "installer"}})
        .Update(FixtureUpdate("winx64_U_101").Binary("bin\\u.dll", "U"))
        .FeatureRelease(FixtureFeatureRelease("20").Update(
            FixtureUpdate("winx64_FR20_101").Binary("f.dll", "F")));
    // The Windows media of release 16 in its feature-release folder, and an
    // older feature-release folder.
    kwtest::MediaSide side = fixture.Media(16, false, "SP20_100_R1");
    kwtest::PackageMedia media;
    media.Info(1, "Base")
        .Package(1, 3)
        .Package(1, 1)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "A")
        .BinarySet(1, "Win32")
        .File(1, "Base32\\a.dll", "A32");
    ASSERT_TRUE(media.WriteWindows(side.Path()));
    side.VersionFile(1700000000).File("x.txt", "x");
    fixture.MediaLoose(16, kWinX64, "SP20_100_R1")
        .Update(FixtureUpdate("winx64_LU_101").Binary("bin\\u.dll", "U"));
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/11.0.0/SP19_90_R1/Windows/x.txt", "x"));
    fixture.ApplianceFile("Unix", "rpms/a.rpm", "rpm");
    fixture.ApplianceFile("Windows", "w.msi", "msi");
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWAppliance/Other/o.bin", "other"));
  }

  bool Has(const std::string& relative) const { return clienttest::Exists(cache + "/" + relative); }
  bool OutsideIntact() const {
    return kwtest::ReadTextFile(outside + "/sentinel") == "keep" &&
           clienttest::Exists(outside + "/KWMedia/11.0.0/SP3_1_R1/f");
  }

  // The sync pairing of client2 (the source) and client1's cache.
  std::unique_ptr<LocalAndRemClientDetails> Pairing(const std::string& remoteCachePath) {
    UpdatePatches::RemClientInfo remote;
    remote.setMangledName(kit->Mangled("client1"));
    remote.setCachePath(remoteCachePath);
    remote.setClientId(7);
    remote.setPathOsId(kLinux);
    remote.setOsId(kWinX64);
    remote.setReleaseId(kRelease15);
    std::unique_ptr<LocalAndRemClientDetails> pairing(new LocalAndRemClientDetails(
        static_cast<uint64_t>(kJob), kit->Mangled("client2"), "client2",
        kit->Root("client2") + "/SoftwareCache", "", "", "client1", "", "", &remote, false));
    return pairing;
  }

  // A cache-operation request for client1's cache.
  CacheOpReq Request(int opcode, const std::string& cachePath) {
    CacheOpReq request;
    request.setOpJobId(kJob);
    request.setCacheOpcode(opcode);
    UpdatePatches::RemClientInfo client;
    client.setMangledName(kit->Mangled("client1"));
    client.setCachePath(cachePath);
    request.setRemClientInfo(client);
    return request;
  }

  // A request for release rel, OS os of the cache at cachePath, whose lists
  // fill gives.
  CacheOpReq Listed(int opcode, const std::string& cachePath, int rel, int os,
                    const std::function<void(UpdatePatches::FilesForOS&)>& fill) {
    CacheOpReq r = Request(opcode, cachePath);
    UpdatePatches::FilesForRel release;
    release.setReleaseId(rel);
    UpdatePatches::FilesForOS files;
    files.setOsId(os);
    fill(files);
    release.makeOsFiles();
    release.addOsFiles(files);
    r.makeReleaseFilesList();
    r.addReleaseFilesList(release);
    return r;
  }

  // A deletion of installer files of release 15 / WinX64.
  CacheOpReq Deletion(const std::string& cachePath, const std::vector<std::string>& names) {
    CacheOpReq request = Request(7, cachePath);
    UpdatePatches::FilesForRel release;
    release.setReleaseId(kRelease15);
    UpdatePatches::FilesForOS os;
    os.setOsId(kWinX64);
    os.makeInstallerFiles();
    for (const std::string& name : names) {
      UpdatePatches::File file;
      file.setName(name);
      os.addInstallerFiles(file);
    }
    release.makeOsFiles();
    release.addOsFiles(os);
    request.makeReleaseFilesList();
    request.addReleaseFilesList(release);
    return request;
  }

  // Sends a request from a host on a session of its own; the first answer.
  std::unique_ptr<CNMessageBase> AskAs(const std::string& as, CNMessageBase& request) {
    std::unique_ptr<CKwNetwork> session = Open(as);
    if (!session) return nullptr;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    session->Disconnect(30);
    return answer;
  }

  // The requests of the roads a link in the cache is met on, for the cache
  // at root: client2's inventory of release 15 / WinX64 and its deletion of
  // the installer "setup.exe", the Mainhost's removal of the obsolete
  // feature release SP19_90_R1 and its deletion of the cache's updates.
  std::unique_ptr<CNMessageBase> AskInventory(const std::string& root) {
    CacheOpReq r = Listed(5, root, kRelease15, kWinX64, [](UpdatePatches::FilesForOS&) {});
    r.setCompleteCacheInfo(1);
    return AskAs("client2", r);
  }
  std::unique_ptr<CNMessageBase> AskSetupDeletion(const std::string& root) {
    CacheOpReq r = Deletion(root, {"setup.exe"});
    return AskAs("client2", r);
  }
  std::unique_ptr<CNMessageBase> AskObsoleteRemoval(const std::string& root) {
    CacheOpReq r = Request(10, root);
    r.setObsoleteFolderList({root + "/KWMedia/11.0.0/SP19_90_R1"});
    return AskAs("mh", r);
  }
  // The Mainhost's granular deletion of the cache's item (media chosen).
  std::unique_ptr<CNMessageBase> AskItemDeletion(const std::string& root, const std::string& item) {
    UpdatePatches::SWCacheOperationReq r;
    r.setOperation(1);
    r.setCachePath(root);
    r.setDeleteMedia(1);
    r.makeGranularItems();
    r.addGranularItems(item);
    return AskAs("mh", r);
  }
  std::unique_ptr<CNMessageBase> AskUpdatesDeletion(const std::string& root) {
    UpdatePatches::SWCacheOperationReq r;
    r.setOperation(1);
    r.setCachePath(root);
    r.setDeleteUpdates(1);
    return AskAs("mh", r);
  }

  std::string cache;
  std::string outside;
};

// ---------------------------------------------------------------------------
// The inventory

TEST_F(CacheOpsTest, InventoryOfTheRemoteCacheCrossesTheWireWhole) {
  FillCache();
  VouchForClient2(cache);

  CKwPatchesUpdateDBClient worker;  // fills the release and OS tables
  worker.SetJobId(kJob);

  // The baseline asks for the Mainhost's release (16) at feature release
  // SP20_100_R1, Windows x64.
  std::vector<UpdatePatches::FilesForRel> wanted(1);
  wanted[0].setReleaseId(16);
  wanted[0].setSpFolderName("SP20_100_R1");
  UpdatePatches::FilesForOS windows;
  windows.setOsId(kWinX64);
  wanted[0].makeOsFiles();
  wanted[0].addOsFiles(windows);

  // What client1's own reader makes of its cache, computed here.
  CacheOpReq local = Request(5, cache);
  local.setCompleteCacheInfo(1);
  local.makeReleaseFilesList();
  local.addReleaseFilesList(wanted[0]);
  CacheOpReq expected;
  {
    KWUpdateCache reader(0, false);
    ASSERT_TRUE(reader.CalculateCheckSumForComplCacheFiles(local, expected));
  }

  // client2 asks client1 for the baseline of its whole cache.
  kit->Use("client2");
  std::unique_ptr<LocalAndRemClientDetails> pairing = Pairing(cache);
  pairing->m_baselineRequest = true;
  std::vector<UpdatePatches::FilesForRel> remoteFiles;
  UpdatePatches::AdditionalSyncFilesList additional;
  std::map<UpdatePatches::KWApplianceMainOSType, UpdatePatches::ApplianceFilesInfo> appliance;
  std::vector<std::string> obsolete;
  ASSERT_TRUE(worker.GetCacheInfoFromRem(pairing.get(), &wanted, &remoteFiles, false, &additional,
                                         &appliance, &obsolete))
      << worker.GetErrorMsg();

  // The release lists are client1's, as its reader computes them ...
  std::vector<UpdatePatches::FilesForRel> want = Releases(expected);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(remoteFiles.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(remoteFiles[i] == want[i]) << i;
  // ... with the checksums of the files on disk.
  bool sawMedia = false;
  for (const UpdatePatches::FilesForRel& rel : remoteFiles) {
    ASSERT_NE(rel.getOsFiles(), nullptr);
    for (size_t i = 0; i < rel.getOsFiles()->size(); ++i) {
      UpdatePatches::FilesForOS os(*rel.getOsFiles()->at(i));
      const CNObjectList* media = os.getMediaFiles();
      for (size_t k = 0; media != nullptr && k < media->size(); ++k) {
        UpdatePatches::BinaryV11 file(*media->at(k));
        if (file.getPath() == "x.txt") {
          EXPECT_EQ(file.getChecksum(), kwtest::WinChecksumText("x"));
          sawMedia = true;
        } else if (file.getPath() == "Base/a.dll") {
          EXPECT_EQ(file.getChecksum(), kwtest::WinChecksumText("A"));
        }
      }
    }
  }
  EXPECT_TRUE(sawMedia);

  // Appliance folders: Unix and Windows, not "Other".
  ASSERT_EQ(appliance.size(), 2u);
  ASSERT_TRUE(appliance.count(UpdatePatches::KWApplianceMainOSType(0)));
  ASSERT_TRUE(appliance.count(UpdatePatches::KWApplianceMainOSType(2)));
  std::map<std::string, std::string> unixFiles =
      Files(appliance[UpdatePatches::KWApplianceMainOSType(0)].getFiles());
  ASSERT_EQ(unixFiles.size(), 1u);
  EXPECT_EQ(unixFiles.begin()->first.find("KWAppliance/Unix/"), 0u) << unixFiles.begin()->first;
  EXPECT_TRUE(WaitForClientLog("Cannot find Appliance OS type using OS name [Other], continuing"));

  // The feature-release media folders not in use are reported obsolete.
  EXPECT_NE(std::find(obsolete.begin(), obsolete.end(), "SP19_90_R1"), obsolete.end())
      << ::testing::PrintToString(obsolete);
  // Only the Mainhost says under which path it knows client1's cache.
  EXPECT_TRUE(WaitForClientLog("is not stored"));
  kit->Use("client1");
  KWPlatformInfo registry;
  std::string stored;
  EXPECT_EQ(registry.getString("SoftwareCache", "sRemoteCachePath", &stored), 0) << stored;
}

// An inventory far over the limit of a message on the wire (200,000 files of
// 255-character names, about 70 MB of XML) reaches the Mainhost whole,
// compressed.
TEST_F(CacheOpsTest, AnInventoryOfTwoHundredThousandLongNamesReachesTheMainhost) {
  const size_t files = 200000;
  const std::string folder = cache + "/KWAppliance/Unix";
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/first", ""));
  ASSERT_EQ(::unlink((folder + "/first").c_str()), 0);
  auto nameOf = [](size_t i) {
    std::string number = std::to_string(i);
    return std::string(255 - number.size(), 'n') + number;
  };
  {
    kwio::KwFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (size_t i = 0; i < files; ++i) {
      kwio::KwFd file(
          ::openat(dir.get(), nameOf(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(file) << i;
    }
  }
  CacheOpReq inventory = Request(5, cache);
  inventory.setCompleteCacheInfo(1);
  inventory.makeReleaseFilesList();
  // The answer's time: client1 (a sanitizer build) checksums every file and
  // builds, encodes and compresses about 70 MB (2400 s of this process's
  // clock, a tenth of that in real time).
  // client1 logs at level 1 (a line per file would take longer than the rest).
  ASSERT_TRUE(kit->Stop("client1"));
  ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", 1));
  std::string error;
  ASSERT_TRUE(kit->Start("client1", &error)) << error;
  std::unique_ptr<CKwNetwork> session = Open("mh");
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->SendXMLMessage(&inventory, 0, -1).IsError());
  std::unique_ptr<CNMessageBase> answer;
  const CTqError received = session->ReceiveXMLMessage(answer, 2400);
  if (!answer) {
    const std::string log = ClientLog();
    FAIL() << "no answer: " << received.AsString() << "; the end of client1's log: "
           << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
  }
  ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
  const CNObjectList* perOs = answer->getlistobject(CacheOpReq::kFieldApplianceFilesPerOS);
  ASSERT_NE(perOs, nullptr);
  size_t listed = 0;
  bool named = true;
  for (size_t i = 0; i < perOs->size(); ++i) {
    UpdatePatches::ApplianceFilesInfo info(*perOs->at(i));
    const CNObjectList* list = info.getFiles();
    for (size_t k = 0; list != nullptr && k < list->size(); ++k, ++listed) {
      UpdatePatches::File file(*list->at(k));
      named = named && file.getName().size() == std::string("KWAppliance\\Unix\\").size() + 255;
    }
  }
  EXPECT_EQ(listed, files);
  EXPECT_TRUE(named);
  EXPECT_EQ(ClientLog().find("Failed in sending response message"), std::string::npos);
}

// An inventory request that names more entries (releases and the operating
// systems they name) than UpdateFlags\nMaxInventoryEntries allows (256 by
// default) is refused before any work: no file of the cache is opened, the
// Mainhost's cache path is not stored, and the answer and a line of client1
// name the bound and the request's count. One at the bound is answered.
TEST_F(CacheOpsTest, AnInventoryPastTheEntryBoundIsRefusedBeforeAFileIsRead) {
  FillCache();
  auto request = [&](bool complete, size_t oses, const std::string& remoteCachePath) {
    CacheOpReq r = Listed(5, cache, kRelease15, kWinX64, [](UpdatePatches::FilesForOS&) {});
    UpdatePatches::FilesForRel* release =
        r.getReleaseFilesList()->at<UpdatePatches::FilesForRel>(0);
    for (size_t i = 1; i < oses; ++i) {
      UpdatePatches::FilesForOS os;
      os.setOsId(kWinX64);
      release->addOsFiles(os);
    }
    if (complete) r.setCompleteCacheInfo(1);
    r.setRemoteCachePath(remoteCachePath);
    return r;
  };
  struct Row {
    const char* what;
    bool complete;
    size_t oses;  // entries: the release and its OSes
    bool refused;
  } rows[] = {
      {"the complete cache, 256 entries", true, 255, false},
      {"the complete cache, 257 entries", true, 256, true},
      {"the releases asked for, 257 entries", false, 256, true},
  };
  kwtest::OpenedFiles opened(cache);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string remoteCachePath = std::string("D:\\") + row.what;
    opened.Take();
    CacheOpReq r = request(row.complete, row.oses, remoteCachePath);
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", r);
    ASSERT_TRUE(answer);
    CacheOpReq reply(*answer);
    const size_t files = opened.Take();
    kit->Use("client1");
    std::string stored;
    KWPlatformInfo().getString("SoftwareCache", "sRemoteCachePath", &stored);
    if (!row.refused) {
      EXPECT_EQ(reply.getErrorCode(), 0) << reply.getErrorMessage();
      EXPECT_GT(files, 0u);
      EXPECT_EQ(stored, remoteCachePath);
      continue;
    }
    const std::string line =
        "Inventory request of [257] entries (releases and the operating "
        "systems they name) refused: more than [256], the bound of "
        "UpdateFlags/nMaxInventoryEntries";
    EXPECT_EQ(reply.getErrorCode(), 1);
    EXPECT_EQ(reply.getErrorMessage(), line);
    EXPECT_TRUE(Releases(reply).empty());
    EXPECT_EQ(files, 0u) << "files of the cache were read for a refused request";
    EXPECT_NE(stored, remoteCachePath);
    EXPECT_TRUE(WaitForClientLog(line));
  }
}

TEST_F(CacheOpsTest, TheMainhostsInventoryRequestStoresTheCachePathOnce) {
  FillCache();
  CacheOpReq request = Request(5, cache + "/");
  request.setRemoteCachePath("D:\\Cache");
  request.setCompleteCacheInfo(1);
  request.makeReleaseFilesList();
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
    CacheOpReq reply(*answer);
    EXPECT_EQ(reply.getErrorCode(), 0) << reply.getErrorMessage();
    EXPECT_EQ(reply.getOpJobId(), kJob);
    EXPECT_EQ(reply.getCacheOpcode(), 5);
    ASSERT_NE(reply.getRemClientInfo(), nullptr);
    EXPECT_EQ(reply.getRemClientInfo()->getMangledName(), kit->Mangled("client1"));
  }
  EXPECT_TRUE(WaitForClientLog("Successfully set RC path [D:\\Cache] into registry"));
  EXPECT_TRUE(WaitForClientLog("Remote cache path [D:\\Cache] is already set in registry"));
  kit->Use("client1");
  KWPlatformInfo registry;
  std::string stored;
  ASSERT_EQ(registry.getString("SoftwareCache", "sRemoteCachePath", &stored), 1);
  EXPECT_EQ(stored, "D:\\Cache");
}

// A complete inventory of release 15 of the cache at path cache, as the
// Mainhost asks it.
CacheOpReq Release15Inventory(const std::string& cache) {
  CacheOpReq request;
  request.setCacheOpcode(5);
  request.setCompleteCacheInfo(1);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(cache);
  request.setRemClientInfo(client);
  UpdatePatches::FilesForRel release;
  release.setReleaseId(kRelease15);
  request.addReleaseFilesList(release);
  return request;
}

// The inventory's answer waits for its turn (another answer being gathered)
// at most the session's time-out, the time its asker waits for it: past it
// the request is refused with a line at level 0 naming the limit, and
// nothing of the cache is listed; a turn that comes within it is taken and
// the inventory answered. Run in a child within a real-time limit: a wait
// without an end fails the test instead of stalling it.
TEST(InventoryTurnTest, AWaitPastTheSessionsTimeOutIsRefusedNamingTheLimit) {
  if (!kwtest::RunInChildWithin(120000)) return;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nDistributeConnectionTimeOutInMin", 1));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/setup.exe", "installer"));
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  ASSERT_EQ(worker.ReceiveTimeout(), 60);
  CacheOpReq request = Release15Inventory(cache);
  const std::string line =
      "No turn came for the answer within [60] s, the session's time-out "
      "(UpdateFlags/nDistributeConnectionTimeOutInMin): the request is refused";

  // An answer being gathered holds the turn past the time-out (a minute of
  // host time, 60 ms of real time at this scale).
  kwclock::SetScale(0.001);
  CacheOpReq ahead;
  ASSERT_TRUE(ahead.takeAnswerTurn(KwMessageBudget(), 0));
  CacheOpReq refused;
  EXPECT_FALSE(worker.ProcessNewGetCacheInfoReq(&request, &refused));
  EXPECT_EQ(refused.getErrorCode(), 1);
  EXPECT_EQ(refused.getErrorMessage(), line);
  EXPECT_FALSE(refused.isSetReleaseFilesList());
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("L0 [ProcessNewGetCacheInfoReq] " + line), std::string::npos) << log;
  EXPECT_EQ(log.find("Computing file-checksum information"), std::string::npos);

  // The turn comes within the time-out (a minute of real time): answered.
  kwclock::SetScale(1);
  CacheOpReq answered;
  bool result = false;
  std::thread serving([&] { result = worker.ProcessNewGetCacheInfoReq(&request, &answered); });
  while (KwMessageBudget().AnswersWaiting() < 1) std::this_thread::yield();
  ahead.answerGathered();
  ahead = CacheOpReq();
  serving.join();
  EXPECT_TRUE(result) << answered.getErrorMessage();
  EXPECT_EQ(answered.getErrorCode(), 0);
  EXPECT_EQ(Releases(answered).size(), 1u);
}

// The inventory decides its cache root once, where its request arrives, and
// reads every folder of its answer below the root it then holds. While its
// answer waits for its turn (after the root was decided, before a folder of
// it is read) the root is renamed away and another folder made at its name,
// holding other files: the answer lists the files of the root it held, none
// of the folder now at the name. A root removed meanwhile fails the
// inventory with its line, never answers an empty cache.
TEST(InventoryTurnTest, TheInventoryReadsTheRootItHeldWhateverNowStandsAtItsName) {
  if (!kwtest::RunInChildWithin(120000)) return;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string away = host.Sub("cache-renamed-away");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  const std::string installer = "/KWUpdates/10.0.0/WinX64/";
  const std::string rpms = "/KWAppliance/Unix/rpms/";
  struct Row {
    const char* name;
    bool replaced;  // else removed
  };
  for (const Row& row :
       {Row{"renamed away, another folder made at its name", true}, Row{"removed", false}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(kwtest::WriteTextFile(cache + installer + "setup.exe", "installer"));
    ASSERT_TRUE(kwtest::WriteTextFile(cache + rpms + "a.rpm", "rpm"));
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    const CacheOpReq request = Release15Inventory(cache);
    CacheOpReq ahead;
    ASSERT_TRUE(ahead.takeAnswerTurn(KwMessageBudget(), 0));
    CacheOpReq answered;
    bool result = false;
    std::thread serving([&] {
      CacheOpReq asked(request);
      result = worker.ProcessNewGetCacheInfoReq(&asked, &answered);
    });
    while (KwMessageBudget().AnswersWaiting() < 1) std::this_thread::yield();
    std::error_code error;
    if (row.replaced) {
      ASSERT_EQ(::rename(cache.c_str(), away.c_str()), 0) << std::strerror(errno);
      ASSERT_TRUE(kwtest::WriteTextFile(cache + installer + "other.exe", "other installer"));
      ASSERT_TRUE(kwtest::WriteTextFile(cache + rpms + "b.rpm", "other rpm"));
    } else {
      std::filesystem::remove_all(cache, error);
      ASSERT_FALSE(error) << error.message();
    }
    ahead.answerGathered();
    ahead = CacheOpReq();
    serving.join();

    std::vector<UpdatePatches::ApplianceFilesInfo> appliance;
    kwcache::AppendFromList(answered.getApplianceFilesPerOS(), appliance);
    std::vector<std::string> applianceNames;
    for (const auto& info : appliance)
      for (const auto& file : Files(info.getFiles())) applianceNames.push_back(file.first);
    if (row.replaced) {
      EXPECT_TRUE(result) << answered.getErrorMessage();
      EXPECT_EQ(answered.getErrorCode(), 0);
      EXPECT_EQ(ListedNames(answered), std::vector<std::string>{"setup.exe"});
      EXPECT_EQ(applianceNames, std::vector<std::string>{"KWAppliance/Unix/rpms/a.rpm"});
    } else {
      const std::string line = "The software cache [" + cache + "] was removed while it was read";
      EXPECT_FALSE(result);
      EXPECT_EQ(answered.getErrorCode(), 1);
      EXPECT_NE(answered.getErrorMessage().find(line), std::string::npos)
          << answered.getErrorMessage();
      EXPECT_TRUE(Releases(answered).empty());
      const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
      EXPECT_NE(log.find("L0 [CalculateCheckSumForComplCacheFiles] " + line), std::string::npos)
          << log;
    }
    std::filesystem::remove_all(cache, error);
    std::filesystem::remove_all(away, error);
  }
}

// The appliance folder's listing failing after n entries: the OS folders
// among the first n it lists are answered, none after them, and the
// inventory fails with the line of the read that failed (at the first
// entry: "Failed to get entry on directory ...", later: "Failed to get entry
// in the dir ...").
TEST(ApplianceListingTest, AListingThatFailsPartWayAnswersTheFoldersReadBeforeIt) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/setup.exe", "installer"));
  const std::string appliance = cache + "/KWAppliance";
  ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/Unix/rpms/a.rpm", "rpm"));
  ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/Windows/w.msi", "msi"));
  ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/MSSQL/s.msi", "sql"));
  const std::vector<std::string> order = kwtest::ListingOrder(appliance);
  ASSERT_EQ(order.size(), 3u);
  CacheOpReq request = Release15Inventory(cache);
  const std::string first = "Failed to get entry on directory [" + appliance + "] with error: [";
  const std::string later = "Failed to get entry in the dir [" + appliance + "] with error [";
  const std::string log = kwhost::Path("log/AutoInstall.log");
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3)}) {
    SCOPED_TRACE("failing after " + std::to_string(n));
    std::set<int64_t> expected;
    for (size_t i = 0; i < n; ++i)
      expected.insert(static_cast<int64_t>(KWUpdateCache::GetKWApplianceOSType(order[i])));
    const size_t firstSaid = Count(kwtest::ReadTextFile(log), first);
    const size_t laterSaid = Count(kwtest::ReadTextFile(log), later);
    // n = 3: the listing ends before the hook would fail it.
    kwtreetest::FailListingAfter("KWAppliance", n, n < 3 ? EIO : 0);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    CacheOpReq reply;
    const bool answered = worker.ProcessNewGetCacheInfoReq(&request, &reply);
    kwtreetest::FailListingAfter("", 0, 0);
    std::vector<UpdatePatches::ApplianceFilesInfo> infos;
    kwcache::AppendFromList(reply.getApplianceFilesPerOS(), infos);
    std::set<int64_t> kinds;
    for (const auto& info : infos) kinds.insert(info.getApplianceOsType());
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(answered, n == 3);
    EXPECT_EQ(reply.getErrorCode(), n == 3 ? 0 : 1);
    EXPECT_EQ(Count(kwtest::ReadTextFile(log), first) - firstSaid, n == 0 ? 1u : 0u);
    EXPECT_EQ(Count(kwtest::ReadTextFile(log), later) - laterSaid, n == 1 || n == 2 ? 1u : 0u);
  }
}

// One peer's inventory request served by this process's handler on a
// session of its own (a socket pair, or with tcp a TCP connection on
// loopback): the handler runs on a thread of its own; the side that asked is
// the test's.
class PeerAsking {
 public:
  PeerAsking(const std::string& address, bool mainhost, CacheOpReq request, bool stall = false,
             bool tcp = false)
      : m_request(std::move(request)) {
    int sv[2] = {-1, -1};
    // A small buffer: an answer that is not read soon stops its send.
    const int buffer = 16 * 1024;
    if (tcp) {
      EXPECT_TRUE(kwtest::LoopbackConnection(stall ? buffer : 0, stall ? 4096 : 0, sv[0], sv[1]));
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    }
    if (stall && !tcp) {
      EXPECT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
    }
    m_serving = KwNetworkTestAccess::Accepted(sv[0], address, mainhost);
    m_asking = KwNetworkTestAccess::Attached(sv[1]);
    m_thread = std::thread([this] {
      CKwPatchesUpdateDBClient worker(m_serving.get(), kJob, nullptr);
      worker.ProcessNewCacheRequest(&m_request);
      m_served = true;
    });
  }
  ~PeerAsking() {
    m_asking.reset();  // a send that waits for it ends
    if (m_thread.joinable()) m_thread.join();
  }
  // The answer (null when none came within realSec seconds of real time).
  std::unique_ptr<CacheOpReq> Answer(int realSec = 60) {
    std::unique_ptr<CNMessageBase> answer;
    m_asking->ReceiveXMLMessage(answer, static_cast<int>(realSec / kwclock::Scale()));
    if (!answer || answer->getTagID() != CacheOpReq::kTag) return nullptr;
    return std::unique_ptr<CacheOpReq>(new CacheOpReq(*answer));
  }
  // The handler has returned (its answer sent, or its send given up).
  bool Served() const { return m_served; }
  void Join() { m_thread.join(); }

 private:
  CacheOpReq m_request;
  std::unique_ptr<CKwNetwork> m_serving, m_asking;
  std::atomic<bool> m_served{false};
  std::thread m_thread;
};

// A peer that asks a large inventory and never reads it holds the other
// peers' answers only until its send has made no progress for the stall
// limit (UpdateFlags / nAnswerStallTimeOutInSec): the Mainhost's inventory,
// asked meanwhile, is answered while that send still waits; another peer's
// waits for its turn and is answered once the stalled send has ended; the
// same peer asking a second inventory meanwhile is refused at once with a
// line. Host time runs a hundred times faster: the stall limit, 1000 s, is
// 10 s of real time; the session's time-out, two hours, 72 s (another
// peer's answer that waited for that would come too late).
TEST(InventoryTurnTest, APeerThatNeverReadsHoldsNoAnswerPastTheStallLimit) {
  if (!kwtest::RunInChildWithin(300000)) return;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nDistributeConnectionTimeOutInMin", 120));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAnswerStallTimeOutInSec", 1000));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/setup.exe", "installer"));
  // About 90 KB of names in the answer: more than the session's buffers.
  for (int i = 0; i < 300; ++i) {
    const std::string number = std::to_string(i);
    ASSERT_TRUE(kwtest::WriteTextFile(
        cache + "/KWAppliance/Unix/" + std::string(250 - number.size(), 'n') + number, "x"));
  }
  kwclock::SetScale(0.01);
  // Any answer in flight fills the room of its queue, and no share is kept
  // for small answers beside it.
  KwMessageBudget().SetAnswerRoom(1);
  KwMessageBudget().SetAnswerShare(0);
  CacheOpReq request = Release15Inventory(cache);
  request.setOpJobId(kJob);

  // Peer A's answer is gathered and its send stops: A reads nothing.
  PeerAsking stalled("127.0.0.3", false, request, true);
  while (KwMessageBudget().AnswersInUse() == 0) std::this_thread::yield();
  // A's second inventory is refused at once.
  const std::string second =
      "An answer for peer [127.0.0.3] already waits for its turn or is being sent, and a peer "
      "has one at a time: the request is refused";
  {
    PeerAsking again("127.0.0.3", false, request);
    std::unique_ptr<CacheOpReq> refused = again.Answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getErrorCode(), 1);
    EXPECT_EQ(refused->getErrorMessage(), second);
    EXPECT_FALSE(refused->isSetReleaseFilesList());
  }
  // Peer B waits for its turn; the Mainhost does not.
  PeerAsking other("127.0.0.4", false, request);
  while (KwMessageBudget().AnswersWaiting() == 0) std::this_thread::yield();
  PeerAsking mainhost("127.0.0.7", true, request);
  std::unique_ptr<CacheOpReq> answer = mainhost.Answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getErrorCode(), 0) << answer->getErrorMessage();
  EXPECT_EQ(Releases(*answer).size(), 1u);
  EXPECT_FALSE(stalled.Served()) << "the Mainhost's answer waited for the stalled send";
  EXPECT_FALSE(other.Served()) << "B's answer went beside the stalled one";

  // The stalled send ends: B is answered, long before the session's
  // time-out.
  answer = other.Answer(40);
  ASSERT_TRUE(answer) << "no answer for B before the session's time-out was near";
  EXPECT_EQ(answer->getErrorCode(), 0) << answer->getErrorMessage();
  EXPECT_EQ(Releases(*answer).size(), 1u);
  stalled.Join();
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("L0 [ProcessNewGetCacheInfoReq] " + second), std::string::npos) << log;
  EXPECT_NE(log.find("took no byte of the XML message for [1000] s "
                     "(UpdateFlags/nAnswerStallTimeOutInSec): the session is ended"),
            std::string::npos)
      << log;
  KwMessageBudget().SetAnswerShare(kAnswerShare);
  KwMessageBudget().SetAnswerRoom(kAnswerRoom);
}

// A peer's inventory that fits is not held behind another peer's answer
// larger than the room whose peer reads nothing: it is gathered in the share
// kept for small answers and answered while the stalled send still holds
// its turn, which ends only at the stall limit. Both peers are on TCP
// connections over loopback. Host time runs a hundred times faster: the
// stall limit, 1000 s, is 10 s of real time.
TEST(InventoryTurnTest, ASmallInventoryIsAnsweredWhileALargeOneStalls) {
  if (!kwtest::RunInChildWithin(300000)) return;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nDistributeConnectionTimeOutInMin", 120));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAnswerStallTimeOutInSec", 1000));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/setup.exe", "installer"));
  // About 90 KB of names in the answer: more than the session's buffers.
  for (int i = 0; i < 300; ++i) {
    const std::string number = std::to_string(i);
    ASSERT_TRUE(kwtest::WriteTextFile(
        cache + "/KWAppliance/Unix/" + std::string(250 - number.size(), 'n') + number, "x"));
  }
  kwclock::SetScale(0.01);
  // Any answer in flight is larger than the room; the share is the
  // service's own.
  KwMessageBudget().SetAnswerRoom(1);
  CacheOpReq request = Release15Inventory(cache);
  request.setOpJobId(kJob);

  // Two listed peers, at addresses the test kit hands out.
  kwtest::LoopbackAddresses peers(2);
  PeerAsking stalled(peers.Text(0), false, request, true, true);
  while (KwMessageBudget().AnswersInUse() == 0) std::this_thread::yield();
  PeerAsking small(peers.Text(1), false, request, false, true);
  std::unique_ptr<CacheOpReq> answer = small.Answer(40);
  ASSERT_TRUE(answer) << "no answer for the small inventory";
  EXPECT_EQ(answer->getErrorCode(), 0) << answer->getErrorMessage();
  EXPECT_EQ(Releases(*answer).size(), 1u);
  EXPECT_FALSE(stalled.Served()) << "the small answer waited for the stalled send to end";
  stalled.Join();
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("took no byte of the XML message for [1000] s "
                     "(UpdateFlags/nAnswerStallTimeOutInSec): the session is ended"),
            std::string::npos)
      << log;
  KwMessageBudget().SetAnswerRoom(kAnswerRoom);
}

// An inventory gathered in the share kept for small answers that turns out
// larger than the share is not refused: its line (level 1) says it waits
// for a turn of the answers' room, it waits there while another answer in
// flight fills the room, and once that answer is gone it is gathered again
// in the room and arrives whole. Run in a child within a real-time limit: a
// wait without an end fails the test instead of stalling it.
TEST(InventoryTurnTest, AnInventoryPastTheShareWaitsForTheRoomAndArrivesWhole) {
  if (!kwtest::RunInChildWithin(120000)) return;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  // About 4 KB of installer names in the release's lists, four times the
  // share.
  constexpr size_t kFiles = 40;
  std::vector<std::string> names;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string number = std::to_string(i);
    names.push_back(std::string(100 - number.size(), 'n') + number + ".exe");
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/" + names.back(), "x"));
  }
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  CacheOpReq request = Release15Inventory(cache);
  KwMessageBudget().SetAnswerRoom(1);
  KwMessageBudget().SetAnswerShare(1024);
  // An answer in flight fills the room: the inventory is gathered in the
  // share.
  CacheOpReq ahead;
  ASSERT_TRUE(ahead.takeAnswerTurn(KwMessageBudget(), 0));
  ahead.answerGathered();
  CacheOpReq answered;
  std::atomic<bool> served{false};
  bool result = false;
  std::thread serving([&] {
    result = worker.ProcessNewGetCacheInfoReq(&request, &answered);
    served = true;
  });
  const std::string line =
      "The answer passes [1024] bytes, the share kept for small answers, with the lists of "
      "release [";
  const std::string logPath = kwhost::Path("log/AutoInstall.log");
  std::string log;
  while ((log = kwtest::ReadTextFile(logPath)).find(line) == std::string::npos && !served)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (KwMessageBudget().AnswersWaiting() < 1 && !served) std::this_thread::yield();
  // It waits for the room while the answer ahead holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(served) << "the answer past the share did not wait for the room";
  ahead = CacheOpReq();
  serving.join();
  EXPECT_TRUE(result) << answered.getErrorMessage();
  EXPECT_EQ(answered.getErrorCode(), 0) << answered.getErrorMessage();
  EXPECT_EQ(Releases(answered).size(), 1u);
  std::vector<std::string> listed;
  for (const std::string& name : ListedNames(answered))
    if (name.size() > 100) listed.push_back(name.substr(name.size() - 104));
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  log = kwtest::ReadTextFile(logPath);
  const size_t said = log.find(line);
  ASSERT_NE(said, std::string::npos) << log;
  const size_t start = log.rfind('\n', said) + 1;
  EXPECT_NE(log.substr(start, said - start).find(" L1 ["), std::string::npos)
      << log.substr(start, said - start);
  KwMessageBudget().SetAnswerShare(kAnswerShare);
  KwMessageBudget().SetAnswerRoom(kAnswerRoom);
}

// The appliance folder of an inventory: one that is not there adds nothing
// and the inventory succeeds; one that is there but cannot be opened as a
// folder (a file, a link that goes round) fails the inventory with the line
// naming it and the system's reason.
TEST_F(CacheOpsTest, AnApplianceFolderThatCannotBeOpenedFailsTheInventory) {
  FillCache();
  const std::string appliance = cache + "/KWAppliance";
  const struct {
    const char* name;
    void (*plant)(const std::string& path);
    std::string line;
    long long errorCode;
  } cases[] = {
      {"missing", [](const std::string& path) {},
       "Appliance cache path [" + appliance + "] is empty or does not exists", 0},
      {"a file", [](const std::string& path) { ASSERT_TRUE(kwtest::WriteTextFile(path, "x")); },
       "Failed to open directory [" + appliance + "] with error: [Not a directory]", 1},
      {"a link to itself",
       [](const std::string& path) { ASSERT_EQ(::symlink("KWAppliance", path.c_str()), 0); },
       "Failed to open directory [" + appliance +
           "] with error: [Too many levels of symbolic links]",
       1},
  };
  CacheOpReq request = Request(5, cache);
  request.setCompleteCacheInfo(1);
  request.makeReleaseFilesList();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(appliance);
    c.plant(appliance);
    const size_t before = Count(ClientLog(), c.line);
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
    EXPECT_EQ(CacheOpReq(*answer).getErrorCode(), c.errorCode);
    EXPECT_TRUE(WaitForClientLog(c.line));
    EXPECT_EQ(Count(ClientLog(), c.line), before + 1);
  }
}

// An appliance folder that opens but whose listing fails (the file system
// breaking at its first read) fails the inventory with the line at level 0,
// naming the folder and the system's reason; the handler runs in this
// process, so the line's level is read from its log.
TEST(CacheOpsLog, AnApplianceListingThatFailsIsWrittenAtLevelZero) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/setup.exe", "installer"));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWAppliance/Unix/a.rpm", "rpm"));
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  CacheOpReq request = Release15Inventory(cache);

  kwtreetest::FailListingAfter("KWAppliance", 0, EIO);
  CacheOpReq reply;
  const bool answered = worker.ProcessNewGetCacheInfoReq(&request, &reply);
  kwtreetest::FailListingAfter("", 0, 0);
  EXPECT_FALSE(answered);
  EXPECT_EQ(reply.getErrorCode(), 1);
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("L0 [ProcessNewGetCacheInfoReq] Failed to get entry on directory [" + cache +
                     "/KWAppliance] with error: [" + std::strerror(EIO) + "]"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Deletions and renames through the senders//
// --------------------------------------------------------------------------- Deletions and renames
// through the senders

TEST_F(CacheOpsTest, SendersDeleteAndRenameOnlyWhatTheyName) {
  FillCache();
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/10.0.0/WinX64/other.txt", "stays"));
  const std::string servicePacks = cache + "/KWUpdates/10.0.0/WinX64/ServicePacks";
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP12/keep.txt", "12"));
  VouchForClient2(cache);
  kit->Use("client2");
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  std::unique_ptr<LocalAndRemClientDetails> pairing = Pairing(cache);

  // Listed installer files go, the rest of the folder stays.
  std::vector<UpdatePatches::FilesForRel> deletions = Releases(Deletion(cache, {"setup.exe"}));
  ASSERT_TRUE(worker.DelCacheFilesFromRem(pairing.get(), &deletions, nullptr, nullptr))
      << worker.GetErrorMsg();
  EXPECT_FALSE(Has("KWUpdates/10.0.0/WinX64/setup.exe"));
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/other.txt"));

  // The highest feature-release folder (SP20) becomes SP21; SP12 stays.
  _SPVersion next(21);
  ASSERT_TRUE(worker.RenameSPDirOnRem(servicePacks, pairing.get(), &next)) << worker.GetErrorMsg();
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP21"));
  EXPECT_FALSE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP20"));
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP12/keep.txt"));
  // A version without a feature release sends nothing.
  _SPVersion none;
  EXPECT_TRUE(worker.RenameSPDirOnRem(servicePacks, pairing.get(), &none));

  // Obsolete feature-release folders, named as the baseline names them.
  CacheOpReq baseline;
  baseline.setObsoleteFolderList({cache + "/KWMedia/11.0.0/SP19_90_R1"});
  ASSERT_TRUE(worker.SendReqToDeleteObsoleteSP(pairing.get(), &baseline)) << worker.GetErrorMsg();
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP19_90_R1"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));

  // The remote cache is asked to drop its parsed package descriptions; it
  // answers, and does it only for the Mainhost.
  EXPECT_TRUE(worker.SendClearXMLCache(pairing.get())) << worker.GetErrorMsg();
  EXPECT_TRUE(WaitForClientLog("Reqeust is not from MH, ignoring it"));
  EXPECT_TRUE(OutsideIntact());
  EXPECT_EQ(worker.getSendStatusToMHDB(), 0);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(CacheOpsTest, APeerThatIsNeitherTheMainhostNorTheSourceCacheIsRefused) {
  FillCache();
  // client2 is not vouched for: the inventory request fails at the gate.
  kit->Use("client2");
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  std::unique_ptr<LocalAndRemClientDetails> pairing = Pairing(cache);
  CacheOpReq request = Request(5, cache);
  CacheOpReq reply;
  EXPECT_FALSE(worker.SendGetCacheInfoFromRem(pairing.get(), &request, &reply));
  EXPECT_NE(std::string(worker.GetErrorMsg())
                .find("Failed to get cache contents of remote cache [client1]"),
            std::string::npos)
      << worker.GetErrorMsg();
  EXPECT_EQ(worker.getSendStatusToMHDB(), 0x440000e0);
  // The deletion is refused alike, and nothing is deleted.
  std::vector<UpdatePatches::FilesForRel> deletions = Releases(Deletion(cache, {"setup.exe"}));
  EXPECT_FALSE(worker.DelCacheFilesFromRem(pairing.get(), &deletions, nullptr, nullptr));
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/setup.exe"));
  EXPECT_TRUE(WaitForClientLog("Request [CacheOpReq] from [", 2));
  EXPECT_EQ(clienttest::Count(ClientLog(),
                              "refused: the peer is neither the Mainhost nor a trusted source"),
            2u);
  EXPECT_EQ(clienttest::Count(ClientLog(), "Cache operation type in request is"), 0u);

  // A source cache the Mainhost vouches for may not start a sync.
  VouchForClient2(cache);
  CacheOpReq sync = Request(6, cache);
  std::unique_ptr<CNMessageBase> answer = AskAs("client2", sync);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getstring(entrytest::kFieldErrorMessage),
            "Request refused: the peer is not the Mainhost");
}

// The Mainhost's obsolete-folder removal naming folders again: each folder
// is checked, removed or refused, and logged once, and the answer is the one
// of the list without repeats.
TEST_F(CacheOpsTest, AnObsoleteFolderNamedAgainIsWorkedAndLoggedOnce) {
  FillCache();
  VouchForClient2(cache);
  const std::string media = cache + "/KWMedia/11.0.0/";
  struct Row {
    const char* what;
    std::vector<std::string> folders;
    int64_t errorCode;  // the answer for the folders without repeats
    std::vector<std::string> tried, refused;
  };
  std::vector<std::string> mixed;
  for (int i = 0; i < 3; ++i)
    for (const char* name : {"SP19_90_R1", "SP7_1_R1", "Windows"}) mixed.push_back(media + name);
  const std::vector<Row> rows = {
      {"one absent folder a thousand times",
       std::vector<std::string>(1000, media + "SP5_1_R1"),
       0,
       {media + "SP5_1_R1"},
       {}},
      {"present, absent and refused folders repeated",
       mixed,
       1,
       {media + "SP19_90_R1", media + "SP7_1_R1"},
       {media + "Windows"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CacheOpReq request = Request(10, cache);
    request.setObsoleteFolderList(row.folders);
    std::unique_ptr<CNMessageBase> answer = AskAs("client2", request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), row.errorCode);
    const std::string log = ClientLog();
    for (const std::string& folder : row.tried) {
      EXPECT_EQ(clienttest::Count(
                    log, "Trying to delete obsolete servie pack directory [" + folder + "]"),
                1u)
          << folder;
      EXPECT_EQ(clienttest::Count(
                    log, "Sucessfully deleted obsolete servie pack directory [" + folder + "]"),
                1u)
          << folder;
    }
    for (const std::string& folder : row.refused)
      EXPECT_EQ(clienttest::Count(log, "Refusing to delete obsolete folder [" + folder + "]"), 1u)
          << folder;
  }
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP19_90_R1"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
}

TEST_F(CacheOpsTest, RequestsOutsideThisHostsCacheAreRefusedByTheirChecks) {
  FillCache();
  ASSERT_EQ(::symlink(outside.c_str(), (kit->Folder() + "/cache-link").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWUpdates/10.0.0/WinX64/setup.exe", "keep"));
  VouchForClient2(cache);
  const std::string media = cache + "/KWMedia/11.0.0/";
  struct Case {
    const char* what;
    CacheOpReq request;
    uint32_t replyTag;
    const char* text;  // part of the error message of the reply or of client1's log
  };
  auto obsolete = [&](const std::string& root, const std::vector<std::string>& folders) {
    CacheOpReq r = Request(10, root);
    r.setObsoleteFolderList(folders);
    return r;
  };
  const uint32_t generic = UpdatePatches::GenericResponse::kTag;
  std::vector<Case> cases = {
      {"inventory of another folder", Request(5, outside), CacheOpReq::kTag,
       "is not this host's software cache"},
      {"inventory of a folder inside the cache", Request(5, cache + "/KWUpdates"), CacheOpReq::kTag,
       "not the cache itself"},
      {"inventory through a link", Request(5, kit->Folder() + "/cache-link"), CacheOpReq::kTag,
       "is not this host's software cache"},
      {"deletion in another folder", Deletion(outside, {"setup.exe"}), generic,
       "is not this host's software cache"},
      {"deletion with dot-dot root", Deletion(cache + "/../../outside", {"setup.exe"}), generic,
       "is not this host's software cache"},
      {"a name escaping its folder", Deletion(cache, {"../../../../outside/sentinel"}), generic,
       "Failed to delete files from local cache"},
      {"an absolute name", Deletion(cache, {outside + "/sentinel"}), generic,
       "Failed to delete files from local cache"},
      {"obsolete folders of another root",
       obsolete(outside, {outside + "/KWMedia/11.0.0/SP3_1_R1"}), CacheOpReq::kTag,
       "Failed to delete obsolete feature release directories"},
      {"an obsolete folder that is no feature release", obsolete(cache, {media + "Windows"}),
       CacheOpReq::kTag, "Failed to delete obsolete feature release directories"},
      {"an obsolete folder out of the cache",
       obsolete(cache, {media + "../../../outside/KWMedia/11.0.0/SP3_1_R1"}), CacheOpReq::kTag,
       "Failed to delete obsolete feature release directories"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CNMessageBase> answer = AskAs("client2", c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getTagID(), c.replyTag) << answer->getTagName();
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 1);
    EXPECT_NE(answer->getstring(entrytest::kFieldErrorMessage).find(c.text), std::string::npos)
        << answer->getstring(entrytest::kFieldErrorMessage);
    EXPECT_TRUE(OutsideIntact());
    EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/setup.exe"));
    EXPECT_TRUE(Has("KWMedia/11.0.0/SP19_90_R1/Windows/x.txt"));
    EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
  }
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/KWUpdates/10.0.0/WinX64/setup.exe"), "keep");
  // Each refusal names its check in client1's log.
  std::string log = ClientLog();
  EXPECT_GE(clienttest::Count(log, "Refusing to delete [../../../../outside/sentinel]"), 1u);
  EXPECT_GE(clienttest::Count(log, "Refusing to delete obsolete folder [" + media + "Windows]"),
            1u);
  EXPECT_EQ(clienttest::Count(log, "refused: the peer"), 0u);

  // One bad folder in the list fails the request; the good one still goes.
  CacheOpReq mixed =
      obsolete(cache, {"KWMedia/11.0.0/SP12_1_R1/../../../..", media + "SP19_90_R1"});
  std::unique_ptr<CNMessageBase> answer = AskAs("client2", mixed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 1);
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP19_90_R1"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
}

// The descriptors a process has open, as the kernel lists them.
size_t DescriptorsOf(pid_t pid) {
  size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (struct dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// The descriptors of pid once they have come down to at most bound (the
// service closes its side of a session after the peer has its answer), or
// as many as it still holds after 10 s.
size_t DescriptorsSettledTo(pid_t pid, size_t bound) {
  size_t now = DescriptorsOf(pid);
  for (int i = 0; i < 200 && now > bound; ++i) {
    kwclock::SleepMs(50);
    now = DescriptorsOf(pid);
  }
  return now;
}

// Chains of folders ten thousand levels deep planted in client1's cache: in
// an obsolete feature-release folder, in the media folder in use and in an
// appliance folder (whose files the inventory checksums). The Mainhost's
// inventory answers what the cache holds, as it did without them (a release
// that holds a chain still holds its files), and names the folder where the
// checksum walk stops (256 levels down); its deletion of
// the obsolete folder takes that chain whole; the service lives on, answers,
// and holds no more descriptors than before.
TEST_F(CacheOpsTest, TreesTenThousandLevelsDeepNeitherStopNorHoldTheService) {
  FillCache();
  const std::string obsolete = cache + "/KWMedia/11.0.0/SP19_90_R1";
  const std::string media = cache + "/KWMedia/11.0.0/SP20_100_R1/Windows";
  const std::string appliance = cache + "/KWAppliance/Unix";
  const pid_t service = kit->Pid("client1");
  CacheOpReq inventory = Request(5, cache);
  inventory.setCompleteCacheInfo(1);
  inventory.makeReleaseFilesList();
  // The answer without the chains (this first request also opens what the
  // service keeps open afterwards, its log among them).
  std::unique_ptr<CNMessageBase> answer = AskAs("mh", inventory);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
      << answer->getstring(entrytest::kFieldErrorMessage);
  std::string whole;
  ASSERT_EQ(answer->serialize(whole), 0);
  const size_t descriptors = DescriptorsOf(service);
  ASSERT_GT(descriptors, 0u);

  for (const std::string& folder : {obsolete, media, appliance})
    ASSERT_TRUE(kwtest::MakeDeepChain(folder, "deep", 10000)) << folder;
  answer = AskAs("mh", inventory);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
  EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
      << answer->getstring(entrytest::kFieldErrorMessage);
  std::string held;
  ASSERT_EQ(answer->serialize(held), 0);
  EXPECT_EQ(held, whole);
  // The checksum walk of the appliance folder names the first folder too
  // deep, 257 levels below it.
  std::string deepest = appliance;
  for (int i = 0; i < 257; ++i) deepest += "/deep";
  EXPECT_TRUE(WaitForClientLog("[CalcCheckSum] Folder [" + deepest +
                               "] is more than [256] levels deep, not walking it"));
  for (const std::string& folder : {media, appliance}) {
    bool leaf = false;
    EXPECT_EQ(kwtest::DeepChainLevels(folder, "deep", &leaf), 10000) << folder;
    EXPECT_TRUE(leaf) << folder;
  }

  CacheOpReq deletion = Request(10, cache);
  deletion.setObsoleteFolderList({obsolete});
  answer = AskAs("mh", deletion);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
      << answer->getstring(entrytest::kFieldErrorMessage);
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP19_90_R1"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
  EXPECT_TRUE(kit->IsRunning("client1"));
  EXPECT_EQ(kit->Pid("client1"), service);
  EXPECT_LE(DescriptorsSettledTo(service, descriptors), descriptors);
  EXPECT_TRUE(kwtest::RemoveDeepChain(media, "deep"));
  EXPECT_TRUE(kwtest::RemoveDeepChain(appliance, "deep"));
  EXPECT_TRUE(OutsideIntact());
}

// Links planted below client1's software cache that lead out of it lead no
// walk out: the update-pack rename of an inventory request, the deletions of
// listed files and the inventory's listing of feature releases refuse such a
// link where a folder is expected (with the refusal line naming the link);
// the outside folder the link points at stays as it was and nothing of it is
// reported.
TEST_F(CacheOpsTest, LinksBelowTheCacheLeadNoWalkOutOfIt) {
  VouchForClient2(cache);
  auto file = [](const std::string& name) {
    UpdatePatches::File f;
    f.setName(name);
    return f;
  };
  auto listed = [&](int opcode, int rel, int os,
                    const std::function<void(UpdatePatches::FilesForOS&)>& fill) {
    return Listed(opcode, cache, rel, os, fill);
  };
  // The inventory of release 16 on Linux for update pack 9.
  CacheOpReq inventory = listed(5, 16, kLinux, [](UpdatePatches::FilesForOS&) {});
  {
    UpdatePatches::RemClientInfo client(*inventory.getRemClientInfo());
    client.setOsId(kLinux);
    UpdatePatches::UpdatePack pack;
    pack.setPackNumber(9);
    UpdatePatches::FullVersion version;
    version.setUpdatePack(pack);
    client.setTargetVersion(version);
    inventory.setRemClientInfo(client);
  }
  CacheOpReq installer = Deletion(cache, {"setup.exe"});
  CacheOpReq servicePack = listed(9, kRelease15, kWinX64, [&](UpdatePatches::FilesForOS& os) {
    os.makeFeatureReleaseFiles();
    os.addFeatureReleaseFiles(file("x"));
  });
  CacheOpReq looseUpdate = listed(9, kRelease15, kWinX64, [&](UpdatePatches::FilesForOS& os) {
    os.makeLooseUpdateFiles();
    os.addLooseUpdateFiles(file("u.bin"));
  });
  CacheOpReq media = listed(7, 16, kWinX64, [](UpdatePatches::FilesForOS& os) {
    UpdatePatches::BinaryV11 binary;
    binary.setPath("m.bin");
    binary.setChecksum("0");
    os.makeMediaFiles();
    os.addMediaFiles(binary);
  });
  CacheOpReq appliance = Request(7, cache);
  {
    UpdatePatches::ApplianceFilesInfo info;
    info.makeFiles();
    info.addFiles(file("KWAppliance/Windows/w.msi"));
    appliance.setApplianceFiles(info);
  }
  const uint32_t generic = UpdatePatches::GenericResponse::kTag;
  struct Case {
    const char* what;
    CacheOpReq request;
    std::string link;     // planted below the cache, pointing at the same path under outside
    std::string refused;  // the folder the request names (the link is on its way)
    std::string kept;     // below outside: must stay
    uint32_t replyTag;
    int errorCode;
  };
  const std::string outsideLoose = "linux-x8664/LooseUpdates";
  std::vector<Case> cases = {
      {"inventory: the loose-updates folder is a link", inventory, outsideLoose, outsideLoose,
       outsideLoose + "/CU3/id", CacheOpReq::kTag, 1},
      {"inventory: the OS folder is a link", inventory, "linux-x8664", outsideLoose,
       outsideLoose + "/CU3/id", CacheOpReq::kTag, 1},
      {"installer files: the update tree is a link", installer, "KWUpdates",
       "KWUpdates/10.0.0/WinX64", "KWUpdates/10.0.0/WinX64/setup.exe", generic, 1},
      {"feature-release files: the service-pack folder is a link", servicePack, "ServicePacks",
       "ServicePacks", "ServicePacks/SP5/x", generic, 1},
      {"loose-update files: the updates folder is a link", looseUpdate, "Updates", "Updates",
       "Updates/u.bin", generic, 1},
      {"media files: the media folder is a link", media, "KWMedia", "KWMedia/11.0.0/Windows",
       "KWMedia/11.0.0/Windows/m.bin", generic, 1},
      {"appliance files: the appliance folder is a link", appliance, "KWAppliance", "KWAppliance",
       "KWAppliance/Windows/w.msi", generic, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::RemoveTree(cache);
    kwtest::RemoveTree(outside);
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + c.kept, "keep"));
    const std::string link = cache + "/" + c.link;
    ASSERT_TRUE(kwtest::MakeFolders(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(::symlink((outside + "/" + c.link).c_str(), link.c_str()), 0);
    const std::string line = "Refusing link [" + link + "] to [";
    const size_t refusals = clienttest::Count(ClientLog(), line);

    std::unique_ptr<CNMessageBase> answer = AskAs("client2", c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getTagID(), c.replyTag) << answer->getTagName();
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), c.errorCode)
        << answer->getstring(entrytest::kFieldErrorMessage);
    EXPECT_EQ(kwtest::ReadTextFile(outside + "/" + c.kept), "keep");
    EXPECT_EQ(kwtest::FilesBelow(outside), std::vector<std::string>{c.kept});
    EXPECT_TRUE(WaitForClientLog(line, refusals + 1)) << ClientLog();
  }
  // The inventory lists no feature release behind a link leading out of the
  // cache: the service-pack folder of an OS that is such a link is refused,
  // and nothing of what lies behind it reaches the reply.
  kwtest::RemoveTree(cache);
  kwtest::RemoveTree(outside);
  const std::string osFolder = cache + "/KWUpdates/10.0.0/WinX64";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/ServicePacks/SP20/secret.txt", "outside"));
  ASSERT_TRUE(kwtest::WriteTextFile(osFolder + "/setup.exe", "installer"));
  ASSERT_EQ(::symlink((outside + "/ServicePacks").c_str(), (osFolder + "/ServicePacks").c_str()),
            0);
  for (int complete : {0, 1}) {
    SCOPED_TRACE(complete);
    CacheOpReq listing = listed(5, kRelease15, kWinX64, [](UpdatePatches::FilesForOS&) {});
    listing.setCompleteCacheInfo(complete);
    std::unique_ptr<CNMessageBase> answer = AskAs("client2", listing);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
    const std::vector<std::string> names = ListedNames(*answer);
    EXPECT_EQ(0, std::count(names.begin(), names.end(), "secret.txt"))
        << ::testing::PrintToString(names);
    EXPECT_TRUE(
        WaitForClientLog("Refusing link [" + osFolder + "/ServicePacks] to [", complete + 1))
        << ClientLog();
  }
  EXPECT_EQ(kwtest::FilesBelow(outside), std::vector<std::string>{"ServicePacks/SP20/secret.txt"});
}

// ---------------------------------------------------------------------------
// One link policy on the roads of the cache

// A folder of client1's cache moved elsewhere with a link left at its name,
// on each road that reaches it. A link that stays inside the cache (relative
// text, or absolute text that begins with the cache's own path) is followed
// as the folder itself would be; one that leads out is refused aloud: the
// road's answer is its failure, client1's log names the link, where it leads
// and what to do, the link stays and nothing behind it changes. A link that
// is itself what a removal removes goes as a link, what it leads to kept.
// The software-cache root an operator configures as a link is taken as
// named.
TEST_F(CacheOpsTest, EachRoadFollowsALinkInsideTheCacheAndRefusesOneLeadingOut) {
  using kwtest::LinkLead;
  VouchForClient2(cache);
  const std::string release = cache + "/KWMedia/11.0.0";
  const std::string setup = cache + "/KWUpdates/10.0.0/WinX64/setup.exe";
  using kwtest::IsLink;
  using Road = CacheRoad;
  const Road inventory{"the inventory", [this](const std::string& r) { return AskInventory(r); },
                       false};
  const Road deletion{"the deletion of listed files",
                      [this](const std::string& r) { return AskSetupDeletion(r); }, false};
  const Road obsolete{"the removal of an obsolete feature release",
                      [this](const std::string& r) { return AskObsoleteRemoval(r); }, false};
  const Road whole{"the deletion of the cache's updates",
                   [this](const std::string& r) { return AskUpdatesDeletion(r); }, true};
  const Road itemUpdates{"the deletion of release 15's item",
                         [this](const std::string& r) { return AskItemDeletion(r, "10.1"); }, true};
  const Road itemRelease{"the deletion of feature release 19's item",
                         [this](const std::string& r) { return AskItemDeletion(r, "11.19"); },
                         true};

  // What the inventory of the cache without links answers.
  std::vector<std::string> listed;
  struct Row {
    const Road& road;
    std::string rel;  // below the cache: what the link stands for
    LinkLead lead;
    // What a followed link gives (rows leading out are refused alike).
    std::function<void(const CNMessageBase& answer, const std::string& link,
                       const std::string& behind)>
        followed;
  };
  auto lists = [&](const CNMessageBase& a, const std::string&, const std::string&) {
    EXPECT_EQ(ListedNames(a), listed);
  };
  auto deletesSetup = [&](const CNMessageBase&, const std::string& link, const std::string&) {
    EXPECT_FALSE(clienttest::Exists(setup)) << "the listed file behind the link stays";
    EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/ServicePacks"));
    EXPECT_TRUE(IsLink(link));
  };
  auto removesObsolete = [&](const CNMessageBase&, const std::string& link, const std::string&) {
    EXPECT_FALSE(clienttest::Exists(release + "/SP19_90_R1")) << "the obsolete folder stays";
    EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
    EXPECT_TRUE(IsLink(link));
  };
  auto removesTheLink = [&](const CNMessageBase&, const std::string& link,
                            const std::string& behind) {
    EXPECT_FALSE(clienttest::Exists(link)) << "the link stays";
    EXPECT_FALSE(kwtest::FilesBelow(behind).empty()) << "what the link leads to went";
  };
  // The appliance files behind the link are listed under the folder's name.
  auto listsAppliance = [&](const CNMessageBase& a, const std::string&, const std::string&) {
    const CNObjectList* perOs = a.getlistobject(CacheOpReq::kFieldApplianceFilesPerOS);
    std::vector<std::string> names;
    for (size_t i = 0; perOs != nullptr && i < perOs->size(); ++i) {
      UpdatePatches::ApplianceFilesInfo info(*perOs->at(i));
      for (const auto& file : Files(info.getFiles())) names.push_back(file.first);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "KWAppliance/Windows/w.msi"), names.end())
        << ::testing::PrintToString(names);
  };
  const std::vector<Row> rows = {
      {itemUpdates, "KWUpdates", LinkLead::kInsideAbsolute, removesTheLink},
      {itemRelease, "KWMedia/11.0.0", LinkLead::kInsideRelative, removesObsolete},
      {inventory, "KWUpdates", LinkLead::kInsideRelative, lists},
      {inventory, "KWUpdates/10.0.0", LinkLead::kInsideAbsolute, lists},
      {inventory, "KWUpdates", LinkLead::kOut, nullptr},
      {deletion, "KWUpdates", LinkLead::kInsideRelative, deletesSetup},
      {deletion, "KWUpdates/10.0.0", LinkLead::kInsideAbsolute, deletesSetup},
      {deletion, "KWUpdates", LinkLead::kOut, nullptr},
      {obsolete, "KWMedia/11.0.0", LinkLead::kInsideRelative, removesObsolete},
      {obsolete, "KWMedia", LinkLead::kInsideAbsolute, removesObsolete},
      {obsolete, "KWMedia/11.0.0", LinkLead::kOut, nullptr},
      {obsolete, "KWMedia/11.0.0/SP19_90_R1", LinkLead::kInsideRelative, removesTheLink},
      {whole, "KWUpdates", LinkLead::kInsideRelative, removesTheLink},
      {whole, "KWUpdates", LinkLead::kInsideAbsolute, removesTheLink},
      {whole, "KWUpdates", LinkLead::kOut, nullptr},
      {itemUpdates, "KWUpdates", LinkLead::kOut, nullptr},
      {itemRelease, "KWMedia/11.0.0", LinkLead::kOut, nullptr},
      {inventory, "KWAppliance/Windows", LinkLead::kInsideRelative, listsAppliance},
      {whole, "KWAppliance", LinkLead::kInsideRelative, removesTheLink},
      {inventory, "KWAppliance", LinkLead::kOut, nullptr},
      {inventory, "KWAppliance/Windows", LinkLead::kOut, nullptr},
      {whole, "KWAppliance", LinkLead::kOut, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.road.name) + ": [" + row.rel + "] " +
                 kwtest::LinkLeadName(row.lead));
    kwtest::RemoveTree(cache);
    kwtest::RemoveTree(outside);
    FillCache();
    std::unique_ptr<CNMessageBase> plain = AskInventory(cache);
    ASSERT_TRUE(plain);
    listed = ListedNames(*plain);
    ASSERT_NE(std::find(listed.begin(), listed.end(), "setup.exe"), listed.end());
    const std::string link = cache + "/" + row.rel;
    const std::string behind = kwtest::PutBehindLink(cache, row.rel, row.lead, outside);
    ASSERT_FALSE(behind.empty()) << std::strerror(errno);
    const std::map<std::string, std::string> before = kwtest::TreePicture(behind);
    // Only the lines of this row's request count.
    const size_t logBefore = ClientLog().size();
    auto rowLog = [&] { return ClientLog().substr(logBefore); };

    std::unique_ptr<CNMessageBase> answer = row.road.ask(cache);
    ASSERT_TRUE(answer);
    if (row.lead != LinkLead::kOut) {
      EXPECT_FALSE(row.road.Failed(*answer)) << answer->getstring(entrytest::kFieldErrorMessage);
      row.followed(*answer, link, behind);
      EXPECT_FALSE(kwtest::SaysRefused(rowLog(), link));
      continue;
    }
    EXPECT_TRUE(row.road.Failed(*answer))
        << "a link leading out was taken for " << answer->getstring(entrytest::kFieldErrorMessage);
    EXPECT_TRUE(IsLink(link));
    EXPECT_EQ(kwtest::TreePicture(behind), before);
    EXPECT_TRUE(kwtest::SaysRefused(rowLog(), link)) << "no line refuses [" << link << "]";
    if (&row.road == &inventory) {
      EXPECT_NE(answer->getstring(entrytest::kFieldErrorMessage).find(link), std::string::npos)
          << "the answer does not name the link: "
          << answer->getstring(entrytest::kFieldErrorMessage);
    }
  }

  // The root itself, configured as a link to the cache's folder: requests
  // that name the root as configured are served in the folder it leads to.
  kwtest::RemoveTree(cache);
  FillCache();
  const std::string configured = kit->Folder() + "/cache-as-configured";
  ASSERT_EQ(::symlink(cache.c_str(), configured.c_str()), 0);
  ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", configured));
  VouchForClient2(configured);
  std::unique_ptr<CNMessageBase> answer = AskInventory(configured);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(inventory.Failed(*answer)) << answer->getstring(entrytest::kFieldErrorMessage);
  EXPECT_EQ(ListedNames(*answer), listed);
  answer = AskSetupDeletion(configured);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(deletion.Failed(*answer)) << answer->getstring(entrytest::kFieldErrorMessage);
  EXPECT_FALSE(clienttest::Exists(setup));
  ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", cache));
}

// A '\' in the name of a file of the cache is a character of that name: the
// inventory lists the file under its name with the checksum of its own
// bytes, never of what the name would spell with '\' taken for '/' (a file
// outside the cache, a pipe that blocks its reader, a device that never
// ends). Every request is answered and leaves no thread of the service
// behind.
TEST_F(CacheOpsTest, NamesHoldingBackslashesAreChecksummedAsTheirOwnFiles) {
  VouchForClient2(cache);
  const std::string osFolder = cache + "/KWUpdates/10.0.0/WinX64";
  ASSERT_TRUE(kwtest::WriteTextFile(osFolder + "/setup.exe", "installer"));
  const std::string secret = outside + "/secret.txt";
  ASSERT_TRUE(kwtest::WriteTextFile(secret, "outside the cache"));
  // Up from the OS folder to "/", then down the path with '\' for '/'.
  std::string up;
  for (int i = 0; i < 24; ++i) up += "..\\";
  auto spelled = [](std::string path) {
    for (char& c : path)
      if (c == '/') c = '\\';
    return path.substr(1);
  };
  struct Case {
    const char* what;
    std::string name;
    std::function<void()> plant;  // what the name would spell, beside it
  };
  const std::vector<Case> cases = {
      {"a file outside the cache", up + spelled(secret), [] {}},
      {"a pipe in a folder beside the file", "q\\p",
       [&] {
         ASSERT_TRUE(kwtest::MakeFolders(osFolder + "/q"));
         ASSERT_EQ(::mkfifo((osFolder + "/q/p").c_str(), 0600), 0);
       }},
      {"a device outside the cache", up + "dev\\zero", [] {}},
  };
  // The service's threads at rest.
  const std::string tasks = "/proc/" + std::to_string(kit->Pid("client1")) + "/task";
  auto threads = [&tasks]() {
    size_t count = 0;
    if (DIR* dir = ::opendir(tasks.c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
      ::closedir(dir);
    }
    return count;
  };
  const size_t resting = threads();
  ASSERT_GT(resting, 0u);
  const std::string outsideChecksum = kwtest::WinChecksumText("outside the cache");

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string content = "planted " + std::to_string(i);
    ASSERT_TRUE(kwtest::WriteTextFile(osFolder + "/" + c.name, content));
    c.plant();
    CacheOpReq request = Request(5, cache);
    request.setCompleteCacheInfo(1);
    UpdatePatches::FilesForRel release;
    release.setReleaseId(kRelease15);
    UpdatePatches::FilesForOS os;
    os.setOsId(kWinX64);
    release.makeOsFiles();
    release.addOsFiles(os);
    request.makeReleaseFilesList();
    request.addReleaseFilesList(release);

    std::unique_ptr<CNMessageBase> answer = AskAs("client2", request);
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_EQ(answer->getTagID(), CacheOpReq::kTag) << answer->getTagName();
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
        << answer->getstring(entrytest::kFieldErrorMessage);
    std::map<std::string, std::string> installer;
    for (const UpdatePatches::FilesForRel& rel : Releases(CacheOpReq(*answer)))
      for (size_t k = 0; rel.getOsFiles() != nullptr && k < rel.getOsFiles()->size(); ++k) {
        std::map<std::string, std::string> files =
            Files(UpdatePatches::FilesForOS(*rel.getOsFiles()->at(k)).getInstallerFiles());
        installer.insert(files.begin(), files.end());
      }
    EXPECT_EQ(installer[c.name], kwtest::WinChecksumText(content))
        << ::testing::PrintToString(installer);
    EXPECT_EQ(installer["setup.exe"], kwtest::WinChecksumText("installer"));
    for (const auto& entry : installer) EXPECT_NE(entry.second, outsideChecksum) << entry.first;
    ASSERT_EQ(::unlink((osFolder + "/" + c.name).c_str()), 0);
    kwtest::RemoveTree(osFolder + "/q");

    // The walk's threads are gone once the answer is out.
    for (int wait = 0; wait < 1000 && threads() > resting; ++wait) ::usleep(10000);
    EXPECT_LE(threads(), resting);
  }
  EXPECT_EQ(kwtest::ReadTextFile(secret), "outside the cache");
}

TEST_F(CacheOpsTest, RenamesGiveOnlyFeatureReleaseNamesInsideTheCache) {
  FillCache();
  const std::string servicePacks = cache + "/KWUpdates/10.0.0/WinX64/ServicePacks";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/ServicePacks/SP5/x", "keep"));
  VouchForClient2(cache);
  struct Case {
    const char* what;
    UpdatePatches::RenameSPDirReq request;
    const char* text;
  };
  std::vector<Case> cases = {
      {"a name with a separator", RenameRequest(servicePacks, "SP21/../../../x"),
       "is not a feature release folder name"},
      {"a name with a backslash", RenameRequest(servicePacks, "..\\..\\SP21"),
       "is not a feature release folder name"},
      {"a name of another form", RenameRequest(servicePacks, "Updates"),
       "is not a feature release folder name"},
      {"a folder out of the cache", RenameRequest(outside + "/ServicePacks", "SP21"),
       "is not in the software cache"},
      {"a folder escaping the cache",
       RenameRequest(servicePacks + "/../../../../../../outside", "SP21"),
       "is not in the software cache"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CNMessageBase> answer = AskAs("client2", c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 1);
    EXPECT_NE(answer->getstring(entrytest::kFieldErrorMessage).find(c.text), std::string::npos)
        << answer->getstring(entrytest::kFieldErrorMessage);
  }
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP20"));
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/ServicePacks/SP5/x"), "keep");

  UpdatePatches::RenameSPDirReq good = RenameRequest(servicePacks, "SP20_2000_R3");
  std::unique_ptr<CNMessageBase> answer = AskAs("client2", good);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0);
  EXPECT_TRUE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP20_2000_R3"));
}

// Only folders count as feature releases, and the folder found is the one
// renamed, whatever form its name has. New names are "SP" and digits, "_"
// and "R" only.
TEST_F(CacheOpsTest, TheRenameMovesTheHighestFeatureReleaseFolderFound) {
  const std::string servicePacks = cache + "/KWUpdates/10.0.0/WinX64/ServicePacks";
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP012/keep.txt", "12"));
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP9/keep.txt", "9"));
  // A file and a link named as higher releases are not feature releases.
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP30", "a file"));
  ASSERT_EQ(::symlink((outside + "/KWMedia").c_str(), (servicePacks + "/SP31").c_str()), 0);
  for (const char* refused : {"SP13a", "SP13.1", "SP13 ", "SP\n13", "sp13"}) {
    SCOPED_TRACE(refused);
    UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, refused);
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 1);
    EXPECT_NE(answer->getstring(entrytest::kFieldErrorMessage)
                  .find("is not a feature release folder name"),
              std::string::npos);
  }
  UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, "SP13_1300_R2");
  std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
      << answer->getstring(entrytest::kFieldErrorMessage);
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP13_1300_R2/keep.txt"), "12");
  EXPECT_FALSE(Has("KWUpdates/10.0.0/WinX64/ServicePacks/SP012"));
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP9/keep.txt"), "9");
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP30"), "a file");
  EXPECT_TRUE(OutsideIntact());
}

// A folder in which a request renames a folder trades places continually
// with a link to an outside folder while the requests repeat: the Mainhost's
// rename of the highest feature release in the service-pack folder, and the
// rename of the highest update pack of the loose-updates folder to the pack
// an inventory names. Whatever the moment of the swap, the rename moves a
// folder of the cache or nothing, never the outside folder the link leads
// to. The renames go back and forth between two names, and the outside
// folder holds a folder under one of them.
TEST_F(CacheOpsTest, AFolderSwappedForALinkNeverTurnsTheRenameOutside) {
  VouchForClient2(cache);
  struct Row {
    const char* what;
    std::string folder;  // the swapped folder, below the cache
    std::string first;   // the name of the folder renamed in it
    const char* names[2];
    std::function<std::unique_ptr<CNMessageBase>(const char* name)> ask;
  };
  const std::string servicePacks = cache + "/KWUpdates/10.0.0/WinX64/ServicePacks";
  const std::string loose = cache + "/linux-x8664/LooseUpdates";
  const std::vector<Row> rows = {
      {"the feature-release rename",
       servicePacks,
       "SP20",
       {"SP99_2_R1", "SP99_1_R1"},
       [&](const char* name) {
         UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, name);
         return AskAs("mh", request);
       }},
      {"the update-pack rename of an inventory",
       loose,
       "CU20",
       {"CU99", "CU98"},
       [&](const char* name) {
         CacheOpReq request = Listed(5, cache, 16, kLinux, [](UpdatePatches::FilesForOS&) {});
         UpdatePatches::RemClientInfo client(*request.getRemClientInfo());
         client.setOsId(kLinux);
         UpdatePatches::UpdatePack pack;
         pack.setPackNumber(std::atoi(name + 2));
         UpdatePatches::FullVersion version;
         version.setUpdatePack(pack);
         client.setTargetVersion(version);
         request.setRemClientInfo(client);
         return AskAs("client2", request);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string away = outside + "/" + row.what;
    const std::string link = row.folder + "-swap";
    ASSERT_TRUE(kwtest::WriteTextFile(row.folder + "/" + row.first + "/inside.txt", "inside"));
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(kwtest::WriteTextFile(away + "/" + row.names[1] + "/f" + std::to_string(i),
                                        "outside " + std::to_string(i)));
    const std::vector<std::string> outsideFiles = kwtest::FilesBelow(away);
    ASSERT_EQ(outsideFiles.size(), 20u);
    ASSERT_EQ(::symlink(away.c_str(), link.c_str()), 0);

    const int kRequests = 200;
    int asked = 0, renamed = 0, refused = 0, movedOutside = -1;
    long swaps = 0;
    {
      kwtest::LinkSwapper swapper(row.folder, link);
      for (int i = 0; i < kRequests && movedOutside < 0; ++i) {
        ++asked;
        std::unique_ptr<CNMessageBase> answer = row.ask(row.names[i % 2]);
        if (!answer) break;
        ++(answer->getint64(entrytest::kFieldErrorCode) == 0 ? renamed : refused);
        // Checked after every request: a later rename could move it back.
        if (kwtest::FilesBelow(away) != outsideFiles) movedOutside = i;
      }
      swaps = swapper.Stop();
    }
    EXPECT_EQ(movedOutside, -1) << "the outside folder was renamed by request " << movedOutside
                                << ": " << ::testing::PrintToString(kwtest::FilesBelow(away));
    EXPECT_EQ(renamed + refused, asked) << "every request is answered";
    // The cache's folder is still in the cache, under one of the names the
    // renames gave it.
    std::vector<std::string> inside = kwtest::FilesBelow(row.folder);
    ASSERT_EQ(inside.size(), 1u) << ::testing::PrintToString(inside);
    EXPECT_EQ(kwtest::ReadTextFile(row.folder + "/" + inside[0]), "inside");
    EXPECT_TRUE(inside[0] == std::string(row.names[0]) + "/inside.txt" ||
                inside[0] == std::string(row.names[1]) + "/inside.txt")
        << inside[0];
    EXPECT_GT(swaps, 100);
    EXPECT_GT(renamed, 0) << "renames between the swaps still happen";
    std::printf("%s: requests %d, renamed %d, refused %d, swaps %ld\n", row.what, asked, renamed,
                refused, swaps);
  }
}

// Files of a folder, each with a text of its own.
void FillFolder(const std::string& folder, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(
        kwtest::WriteTextFile(folder + "/" + prefix + std::to_string(i), std::to_string(i)));
}

// The release folder above an obsolete feature-release folder is swapped
// again and again for a link to an outside copy of it while the Mainhost
// asks for the feature-release folder's removal, request after request: the
// removal reaches it from the cache root's handle without following a link,
// so the outside copy keeps every file; between the swaps the cache's own
// folder goes. So it is with the cache in the host root and with the cache
// an operator put elsewhere (outside the host root, whose handle then
// covers nothing of it).
TEST_F(CacheOpsTest, AReleaseFolderSwappedForALinkNeverTurnsAnObsoleteFolderRemovalOutside) {
  const std::string inHostRoot = cache;
  for (const std::string& root : {inHostRoot, kit->Folder() + "/elsewhere/SoftwareCache"}) {
    SCOPED_TRACE(root == inHostRoot ? "the cache in the host root"
                                    : "the cache outside the host root");
    cache = root;
    ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", cache));
    kwtest::RemoveTree(outside);
    FillCache();
    const std::string release = cache + "/KWMedia/11.0.0";
    const std::string target = release + "/SP19_90_R1";
    FillFolder(outside + "/KWMedia/11.0.0/SP19_90_R1/Windows", "f", 20);
    const std::vector<std::string> outsideFiles = kwtest::FilesBelow(outside);
    ASSERT_TRUE(kwtest::WriteTextFile(target + "/Windows/x.txt", "x"));
    ASSERT_EQ(::symlink((outside + "/KWMedia/11.0.0").c_str(), (cache + "/KWMedia/Swap").c_str()),
              0);
    // The cache's release folder, wherever the swaps put it.
    kwio::KwFd releaseFd(::open(release.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(releaseFd);

    kwtest::LinkSwapper swapper(release, cache + "/KWMedia/Swap");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int asked = 0, removed = 0, lostAt = -1;
    for (int i = 0; i < 150 && lostAt < 0 && std::chrono::steady_clock::now() < deadline; ++i) {
      // The cache's folder again, made through the release folder's handle.
      ::mkdirat(releaseFd.get(), "SP19_90_R1", 0755);
      ::mkdirat(releaseFd.get(), "SP19_90_R1/Windows", 0755);
      kwio::KwFd file(::openat(releaseFd.get(), "SP19_90_R1/Windows/x.txt",
                               O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
      ASSERT_TRUE(file);
      CacheOpReq request = Request(10, cache);
      request.setObsoleteFolderList({target});
      std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
      ASSERT_TRUE(answer);
      ++asked;
      struct stat st;
      if (::fstatat(releaseFd.get(), "SP19_90_R1", &st, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
      if (kwtest::FilesBelow(outside) != outsideFiles) lostAt = i;
    }
    const long swaps = swapper.Stop();
    EXPECT_EQ(lostAt, -1) << "request " << lostAt << " removed outside files: "
                          << ::testing::PrintToString(kwtest::FilesBelow(outside));
    EXPECT_GT(removed, 0) << "between the swaps the cache's folder goes";
    EXPECT_GT(swaps, 100);
    EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
    std::printf("requests %d, removed %d, swaps %ld\n", asked, removed, swaps);
  }
  cache = inHostRoot;
}

// The folder that holds listed files is swapped again and again for a link
// to an outside folder holding files of the same names while the source
// cache asks for their deletion, request after request: each file is reached
// from the cache root's handle without following a link, so every outside
// file stays; between the swaps the cache's own files go.
TEST_F(CacheOpsTest, AFolderSwappedForALinkNeverTurnsAListedFileDeletionOutside) {
  const std::string parent = cache + "/KWUpdates/10.0.0/WinX64";
  const std::string batch = parent + "/Batch";
  const int kFiles = 200;
  FillFolder(outside + "/Batch", "f", kFiles);
  const std::vector<std::string> outsideFiles = kwtest::FilesBelow(outside);
  FillFolder(batch, "f", kFiles);
  ASSERT_EQ(::symlink((outside + "/Batch").c_str(), (parent + "/Swap").c_str()), 0);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) names.push_back("Batch/f" + std::to_string(i));
  VouchForClient2(cache);
  kwio::KwFd batchFd(::open(batch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(batchFd);

  kwtest::LinkSwapper swapper(batch, parent + "/Swap");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int asked = 0, removed = 0, lostAt = -1;
  for (int i = 0; i < 50 && lostAt < 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    for (int f = 0; f < kFiles; ++f)
      kwio::KwFd(::openat(batchFd.get(), ("f" + std::to_string(f)).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    CacheOpReq request = Deletion(cache, names);
    std::unique_ptr<CNMessageBase> answer = AskAs("client2", request);
    ASSERT_TRUE(answer);
    ++asked;
    struct stat st;
    for (int f = 0; f < kFiles; ++f)
      if (::fstatat(batchFd.get(), ("f" + std::to_string(f)).c_str(), &st, 0) != 0) ++removed;
    if (kwtest::FilesBelow(outside) != outsideFiles) lostAt = i;
  }
  const long swaps = swapper.Stop();
  EXPECT_EQ(lostAt, -1) << "request " << lostAt
                        << " deleted outside files: " << kwtest::FilesBelow(outside).size()
                        << " of " << outsideFiles.size() << " left";
  EXPECT_GT(removed, 0) << "between the swaps the cache's files go";
  EXPECT_GT(swaps, 100);
  std::printf("requests %d, cache files removed %d, swaps %ld\n", asked, removed, swaps);
}

// While an obsolete feature-release folder is removed, a writer of the cache
// that opened folders of it beforehand moves a folder the removal is working
// in (A) out of the cache and an outside folder into it, under the name of a
// folder of A the removal has yet to reach. The removal never works in a
// folder that has left the tree: the outside folder keeps its files. (The
// removal that climbed back through ".." went on in the moved A and emptied
// the outside folder.) A few tries, each a whole removal.
TEST_F(CacheOpsTest, AFolderMovedOutOfTheCacheDuringARemovalIsNotWorkedIn) {
  FillCache();
  const std::string target = cache + "/KWMedia/11.0.0/SP19_90_R1";
  const std::string victim = outside + "/Victim";
  FillFolder(victim + "/kept", "v", 20);
  ASSERT_EQ(kwtest::KeptOutsideFiles(outside), 20u);
  ASSERT_EQ(::mkdir((outside + "/Moved").c_str(), 0755), 0);
  const int kFolders = 30, kFilesEach = 100;
  int tries = 0, actedOn = 0;
  size_t kept = 20;
  for (; tries < 3 && kept == 20; ++tries) {
    for (int b = 0; b < kFolders; ++b)
      FillFolder(target + "/A/B" + std::to_string(100 + b), "f", kFilesEach);
    kwtest::MoveOutWriter writer(target, outside, kFolders);
    ASSERT_TRUE(writer.Ready());
    CacheOpReq request = Request(10, cache);
    request.setObsoleteFolderList({target});
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
    const std::string chosen = writer.Finish();
    ASSERT_TRUE(answer);
    kept = kwtest::KeptOutsideFiles(outside);
    if (chosen.empty()) {
      // Nothing left the tree: the removal went through.
      EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0);
      EXPECT_FALSE(Has("KWMedia/11.0.0/SP19_90_R1"));
      continue;
    }
    // The outside folder back in its place; what the writer moved goes.
    ++actedOn;
    ::rename((outside + "/Moved/A/" + chosen).c_str(), victim.c_str());
    std::string error;
    for (const std::string& name : {std::string("A"), chosen + "-away"})
      DeleteDir(outside + "/Moved/" + name, error);
  }
  EXPECT_EQ(kept, 20u) << "the removal emptied the outside folder on try " << tries;
  EXPECT_TRUE(OutsideIntact());
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP20_100_R1/Windows/x.txt"));
  std::printf("tries %d, the writer moved folders on %d\n", tries, actedOn);
}

// A cache directory that is missing, or a file in its place: nothing to
// move, and the Mainhost is answered with success; nothing is renamed.
TEST_F(CacheOpsTest, ACacheDirectoryThatIsNoFolderHasNothingToMove) {
  const std::string parent = cache + "/KWUpdates/10.0.0/WinX64";
  ASSERT_TRUE(kwtest::WriteTextFile(parent + "/ServicePacks/SP20/inside.txt", "inside"));
  ASSERT_TRUE(kwtest::WriteTextFile(parent + "/SP21", "a file named as a release"));
  struct Case {
    const char* what;
    std::string folder;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing", parent + "/Missing",
       "Feature Release cache directory [" + parent + "/Missing] does not exist. Nothing to move"},
      {"a file", parent + "/SP21",
       "Failed to get highest feature release from directory [" + parent +
           "/SP21]. Nothing to move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatePatches::RenameSPDirReq request = RenameRequest(c.folder, "SP22");
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0)
        << answer->getstring(entrytest::kFieldErrorMessage);
    EXPECT_TRUE(WaitForClientLog(c.line)) << ClientLog();
  }
  EXPECT_EQ(kwtest::ReadTextFile(parent + "/ServicePacks/SP20/inside.txt"), "inside");
  EXPECT_EQ(kwtest::ReadTextFile(parent + "/SP21"), "a file named as a release");
  EXPECT_EQ(Count(ClientLog(), "Refusing feature release cache directory"), 0u);
}

// The rename on this host's own worker, its software cache in a host root of
// the test.
class FeatureReleaseRenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servicePacks = root.Sub("SoftwareCache/KWUpdates/10.0.0/WinX64/ServicePacks");
    ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP20/inside.txt", "inside"));
  }

  std::string Log() const { return kwtest::ReadTextFile(root.Sub("log/AutoInstall.log")); }

  kwtest::TempHostRoot root;
  std::string servicePacks;
};

// A folder this user may not list (with or without the right to pass
// through it) moves nothing and answers success, as a missing one does; the
// line says why, after the look for the target.
TEST_F(FeatureReleaseRenameTest, AFolderThatCannotBeReadHasNothingToMove) {
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP22/there.txt", "there"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(root.Path()));
  struct Case {
    mode_t mode;
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0000, "SP22",
       "Failed to get highest feature release from directory [" + servicePacks +
           "]. Nothing to move"},
      {0300, "SP23",
       "Failed to get highest feature release from directory [" + servicePacks +
           "]. Nothing to move"},
      {0300, "SP22",
       "New feature release cache directory [" + servicePacks +
           "/SP22] already exists. Nothing "
           "to move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.name);
    const size_t before = Count(Log(), c.line);
    ASSERT_EQ(::chmod(servicePacks.c_str(), c.mode), 0);
    std::string failures = kwtest::RunUnprivileged([&]() {
      std::string text;
      CKwPatchesUpdateDBClient worker;
      UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, c.name);
      KW_CHILD_CHECK(text, worker.ProcessRenameSPDirReq(&request));
      KW_CHILD_CHECK(text, std::string(worker.GetErrorMsg()).empty());
      return text;
    });
    ASSERT_EQ(::chmod(servicePacks.c_str(), 0755), 0);
    EXPECT_EQ(failures, "");
    EXPECT_EQ(Count(Log(), c.line), before + 1) << Log();
    EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP20/inside.txt"), "inside");
    EXPECT_FALSE(kwtest::PathExists(servicePacks + "/SP23"));
  }
  EXPECT_EQ(Count(Log(), "Refusing feature release cache directory"), 0u) << Log();
}

// The ends of a rename not yet held by the tests above, each with its line:
// a request without a new name is refused; a folder without a feature
// release moves nothing and answers success; a folder this user may not
// write fails with the rename's error, and nothing moves.
TEST_F(FeatureReleaseRenameTest, EachOtherWayARenameEndsSaysWhy) {
  const std::string empty = root.Sub("SoftwareCache/KWUpdates/10.0.0/WinX64/Empty");
  ASSERT_TRUE(kwtest::MakeFolders(empty));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(root.Path()));
  struct Case {
    const char* what;
    std::string folder, name;
    mode_t mode;  // of the service-pack folder
    bool ok;
    std::string line;  // in the log, and the last error when not ok
  };
  const std::vector<Case> cases = {
      {"an empty new name", servicePacks, "", 0755, false, "New feature release name is empty."},
      {"no feature release in the folder", empty, "SP21", 0755, true,
       "Major version of highest feature release present in directory [" + empty +
           "] is [0]. Nothing to move"},
      {"a folder this user may not write", servicePacks, "SP21", 0555, false,
       "Failed to move feature release contents from [" + servicePacks + "/SP20] to [" +
           servicePacks + "/SP21]. Error: [13]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Count(Log(), c.line);
    ASSERT_EQ(::chmod(servicePacks.c_str(), c.mode), 0);
    std::string failures = kwtest::RunUnprivileged([&]() {
      std::string text;
      CKwPatchesUpdateDBClient worker;
      UpdatePatches::RenameSPDirReq request = RenameRequest(c.folder, c.name);
      KW_CHILD_CHECK(text, worker.ProcessRenameSPDirReq(&request) == c.ok);
      KW_CHILD_CHECK(text, std::string(worker.GetErrorMsg()) == (c.ok ? "" : c.line));
      return text;
    });
    ASSERT_EQ(::chmod(servicePacks.c_str(), 0755), 0);
    EXPECT_EQ(failures, "");
    EXPECT_EQ(Count(Log(), c.line), before + 1) << Log();
    EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP20/inside.txt"), "inside");
    EXPECT_FALSE(kwtest::PathExists(servicePacks + "/SP21"));
  }
}

// The paths the swap of the test below exchanges.
std::string g_swapFolder;
std::string g_swapLink;

void SwapFolderForLink(const std::string& folder) {
  EXPECT_EQ(folder, g_swapFolder);
  EXPECT_EQ(
      ::renameat2(AT_FDCWD, g_swapFolder.c_str(), AT_FDCWD, g_swapLink.c_str(), RENAME_EXCHANGE),
      0);
}

// A link takes the cache folder's place after the check, before the open.
// One to a folder outside the cache refuses the request with the line that
// names it, and nothing moves, neither outside nor inside; one to a folder
// inside the cache is followed, and the rename is done in that folder.
TEST_F(FeatureReleaseRenameTest, ALinkSwappedInAfterTheCheckIsFollowedOnlyInsideTheCache) {
  for (const bool leadsOut : {true, false}) {
    SCOPED_TRACE(leadsOut ? "a link leading out" : "a link staying inside");
    const std::string behind =
        root.Sub(leadsOut ? "outside/ServicePacks" : "SoftwareCache/elsewhere/ServicePacks");
    ASSERT_TRUE(kwtest::WriteTextFile(behind + "/SP99_1_R1/f", "behind"));
    g_swapFolder = servicePacks;
    g_swapLink = root.Sub("SoftwareCache/KWUpdates/10.0.0/WinX64/Swap");
    ASSERT_EQ(::symlink(behind.c_str(), g_swapLink.c_str()), 0);

    KwSetFeatureReleaseRenameHook(SwapFolderForLink);
    CKwPatchesUpdateDBClient worker;
    UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, "SP99_2_R1");
    const bool renamed = worker.ProcessRenameSPDirReq(&request);
    KwSetFeatureReleaseRenameHook(nullptr);
    const std::string error = worker.GetErrorMsg();
    // The cache's folder, now at the link's name, is as it was.
    EXPECT_EQ(kwtest::ReadTextFile(g_swapLink + "/SP20/inside.txt"), "inside");
    EXPECT_FALSE(kwtest::PathExists(g_swapLink + "/SP99_2_R1"));
    if (leadsOut) {
      EXPECT_FALSE(renamed);
      EXPECT_EQ(error.find("Refusing feature release cache directory [" + servicePacks +
                           "]: Refusing link [" + servicePacks + "] to [" + behind +
                           "]: it leads out of ["),
                0u)
          << error;
      EXPECT_EQ(kwtest::ReadTextFile(behind + "/SP99_1_R1/f"), "behind");
      EXPECT_FALSE(kwtest::PathExists(behind + "/SP99_2_R1"));
    } else {
      EXPECT_TRUE(renamed) << error;
      EXPECT_FALSE(kwtest::PathExists(behind + "/SP99_1_R1"));
      EXPECT_EQ(kwtest::ReadTextFile(behind + "/SP99_2_R1/f"), "behind");
    }
    // The folder back under its name for the next row.
    ASSERT_EQ(::unlink(servicePacks.c_str()), 0);
    ASSERT_EQ(::rename(g_swapLink.c_str(), servicePacks.c_str()), 0);
  }
}

// The software cache the rename below replaces, and the folder it names.
std::string g_replacedCache;
std::string g_replacedFolder;

void ReplaceTheCache(const std::string&) {
  EXPECT_EQ(::rename(g_replacedCache.c_str(), (g_replacedCache + "-aside").c_str()), 0);
  EXPECT_TRUE(kwtest::WriteTextFile(g_replacedFolder + "/SP21/other.txt", "other"));
}

// The software cache root is taken where its setting is read, before the
// request's folder is checked: the cache renamed away and a new one made at
// its name after the check, the rename is done in the cache held, and the
// new cache at the name is neither read nor changed.
TEST_F(FeatureReleaseRenameTest, TheRenameIsDoneInTheCacheHeldNotInOneMadeAtItsName) {
  g_replacedCache = root.Sub("SoftwareCache");
  g_replacedFolder = servicePacks;
  const std::string held = root.Sub("SoftwareCache-aside/KWUpdates/10.0.0/WinX64/ServicePacks");
  KwSetFeatureReleaseRenameHook(ReplaceTheCache);
  CKwPatchesUpdateDBClient worker;
  UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, "SP99_2_R1");
  const bool renamed = worker.ProcessRenameSPDirReq(&request);
  KwSetFeatureReleaseRenameHook(nullptr);
  EXPECT_TRUE(renamed) << worker.GetErrorMsg();
  EXPECT_EQ(kwtest::ReadTextFile(held + "/SP99_2_R1/inside.txt"), "inside");
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP21/other.txt"), "other");
  EXPECT_FALSE(kwtest::PathExists(servicePacks + "/SP99_2_R1"));
}

// The worker holds the software cache root from before the request (taken
// once, where it read the setting): the cache renamed away and a new one
// made at its name before the request, the rename is done in the cache the
// worker holds, and the new cache at the name is neither read nor changed.
TEST_F(FeatureReleaseRenameTest, TheRenameIsDoneInTheCacheItsWorkerHolds) {
  const std::string cache = root.Sub("SoftwareCache");
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cache.c_str(), (cache + "-aside").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP21/other.txt", "other"));
  UpdatePatches::RenameSPDirReq request = RenameRequest(servicePacks, "SP99_2_R1");
  EXPECT_TRUE(worker.ProcessRenameSPDirReq(&request)) << worker.GetErrorMsg();
  const std::string held = root.Sub("SoftwareCache-aside/KWUpdates/10.0.0/WinX64/ServicePacks");
  EXPECT_EQ(kwtest::ReadTextFile(held + "/SP99_2_R1/inside.txt"), "inside");
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP21/other.txt"), "other");
  EXPECT_FALSE(kwtest::PathExists(servicePacks + "/SP99_2_R1"));
}

// The cache root a gate test below renames away (to "<root>-away") once the
// request's path has passed its gate, making another cache at its name with
// the files the request works on.
std::string g_gatedCache;
std::vector<std::string> g_gatedFiles;

void RenameTheGatedCacheAway(const std::string& resolved) {
  EXPECT_EQ(resolved, g_gatedCache);
  EXPECT_EQ(::rename(g_gatedCache.c_str(), (g_gatedCache + "-away").c_str()), 0)
      << std::strerror(errno);
  for (const std::string& file : g_gatedFiles)
    EXPECT_TRUE(kwtest::WriteTextFile(g_gatedCache + "/" + file, "at the name"));
}

// A request on this host's cache root (cache), and what it works on.
struct GatedRequest {
  const char* what;
  std::string file;    // what the request works on, relative to the root
  std::string atName;  // what a rename of the root makes at the root's name
  bool removes;        // else lists it
  bool agents;         // the cache agent's: it starts a worker of its own
  std::function<bool(CKwPatchesUpdateDBClient&, std::vector<std::string>&)> ask;
};

std::vector<GatedRequest> GatedRequests(const std::string& cache) {
  const std::string installer = "KWUpdates/10.0.0/WinX64/setup.exe";
  const std::string obsolete = "KWMedia/11.0.0/SP19_90_R1/Windows/x.txt";
  const std::string otherRelease = "KWMedia/11.0.0/Windows/y.txt";
  const std::string oldSeed = "KWMedia/10.0.0/Unix/old";
  return {
      {"an inventory", installer, "KWUpdates/10.0.0/WinX64/other.exe", false, false,
       [cache](CKwPatchesUpdateDBClient& worker, std::vector<std::string>& listed) {
         CacheOpReq request = Release15Inventory(cache);
         CacheOpReq answered;
         const bool done = worker.ProcessNewGetCacheInfoReq(&request, &answered);
         listed = ListedNames(answered);
         return done;
       }},
      {"a deletion of listed files", installer, installer, true, false,
       [cache](CKwPatchesUpdateDBClient& worker, std::vector<std::string>&) {
         CacheOpReq request;
         request.setOpJobId(kJob);
         request.setCacheOpcode(7);
         UpdatePatches::RemClientInfo client;
         client.setCachePath(cache);
         request.setRemClientInfo(client);
         UpdatePatches::FilesForOS os;
         os.setOsId(kWinX64);
         os.makeInstallerFiles();
         UpdatePatches::File file;
         file.setName("setup.exe");
         os.addInstallerFiles(file);
         UpdatePatches::FilesForRel release;
         release.setReleaseId(kRelease15);
         release.makeOsFiles();
         release.addOsFiles(os);
         request.makeReleaseFilesList();
         request.addReleaseFilesList(release);
         return worker.ProcessNewDeleteFilesReq(&request);
       }},
      {"a removal of an obsolete feature-release folder", obsolete, obsolete, true, false,
       [cache](CKwPatchesUpdateDBClient& worker, std::vector<std::string>&) {
         CacheOpReq request;
         request.setOpJobId(kJob);
         request.setCacheOpcode(10);
         UpdatePatches::RemClientInfo client;
         client.setCachePath(cache);
         request.setRemClientInfo(client);
         request.setObsoleteFolderList({cache + "/KWMedia/11.0.0/SP19_90_R1"});
         return worker.ProcessDeleteObsoleteSPMediaReq(&request);
       }},
      {"the agent's package cache, other releases' folders going", otherRelease, otherRelease, true,
       true,
       [cache](CKwPatchesUpdateDBClient&, std::vector<std::string>&) {
         UpdatePatches::SWCacheOperationReq request;
         request.setOperation(5);
         request.setCachePath(cache);
         request.setReleaseId(kRelease15);
         return PerformSWCacheOperation(nullptr, &request);
       }},
      {"the agent's seed updates, the old seed going", oldSeed, oldSeed, true, true,
       [cache](CKwPatchesUpdateDBClient&, std::vector<std::string>&) {
         UpdatePatches::SWCacheOperationReq request;
         request.setOperation(7);
         request.setCachePath(cache);
         request.setReleaseId(kRelease15);
         return PerformSWCacheOperation(nullptr, &request);
       }},
  };
}

// Each request on this host's cache root turns the root's path once, at its
// gate, and works in the folder that gate held: the root renamed away and
// another made at its name between the gate and the work, the request reads
// or removes what the held root holds, and the folder now at the name is
// neither read nor changed.
TEST(CacheRootGateTest, EachRequestWorksInTheRootItsGateHeldNotInOneMadeAtItsName) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string away = cache + "-away";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  const std::vector<GatedRequest> rows = GatedRequests(cache);
  for (const GatedRequest& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code error;
    std::filesystem::remove_all(cache, error);
    std::filesystem::remove_all(away, error);
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/" + row.file, "held"));
    g_gatedCache = cache;
    g_gatedFiles = {row.atName};
    KwSetPathGateHook(RenameTheGatedCacheAway);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    std::vector<std::string> listed;
    const bool done = row.ask(worker, listed);
    KwSetPathGateHook(nullptr);
    EXPECT_TRUE(done) << worker.GetErrorMsg();
    ASSERT_TRUE(kwtest::PathExists(away)) << "the gate was not passed";
    // The folder at the name is as the rename left it.
    EXPECT_EQ(kwtest::ReadTextFile(cache + "/" + row.atName), "at the name");
    if (row.removes) {
      EXPECT_FALSE(kwtest::PathExists(away + "/" + row.file));
    } else {
      EXPECT_EQ(listed, std::vector<std::string>{"setup.exe"});
      EXPECT_EQ(kwtest::ReadTextFile(away + "/" + row.file), "held");
    }
  }
}

// An inventory whose cache path its gate cannot hold is refused naming why,
// in the reply and at level 0: a cache root that is not there, a cache path
// that is not absolute, and a cache-root setting that is not absolute.
TEST(CacheRootGateTest, AnInventoryTheGateCannotHoldIsRefusedNamingWhy) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  struct Row {
    const char* what;
    std::string setting;  // the cache-root setting
    std::string path;     // the request's cache path
    std::string text;     // the start of the reply's error text
  };
  const std::vector<Row> rows = {
      {"a missing cache root", cache, cache, "Cannot reach the software cache [" + cache + "]: "},
      {"a relative cache path", cache, "cache",
       "Cache path [cache] is not this host's software cache: path [cache] is not an absolute "
       "path"},
      {"a relative cache-root setting", "cache", cache,
       "Cache path [" + cache +
           "] is not this host's software cache: root [cache] is not an "
           "absolute path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", row.setting));
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    CacheOpReq request = Release15Inventory(row.path);
    CacheOpReq answered;
    EXPECT_FALSE(worker.ProcessNewGetCacheInfoReq(&request, &answered));
    EXPECT_EQ(answered.getErrorCode(), 1);
    const std::string said = answered.getErrorMessage();
    EXPECT_EQ(said.compare(0, row.text.size(), row.text), 0) << said;
    const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
    EXPECT_NE(log.find("L0 [ProcessNewGetCacheInfoReq] " + said), std::string::npos) << log;
    EXPECT_FALSE(kwtest::PathExists(cache));
  }
}

// The cache operations turn their cache path below the cache root their
// worker holds (taken once, where it read the setting): the root renamed
// away after the worker took hold of it and another made at its name before
// the request, the folder now at the name is neither read nor changed, and
// the inventory lists what the held root holds. (The deletions hand the
// held root's path on to the cache reader, whose own gate turns it against
// the setting's name again and, the root no longer standing there, refuses
// it; the agent's operations start a worker of their own for each request.)
TEST(CacheRootGateTest, EachRequestWorksInTheRootItsWorkerHoldsNotInOneMadeAtItsName) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string away = cache + "-away";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  for (const GatedRequest& row : GatedRequests(cache)) {
    if (row.agents) continue;
    SCOPED_TRACE(row.what);
    std::error_code error;
    std::filesystem::remove_all(cache, error);
    std::filesystem::remove_all(away, error);
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/" + row.file, "held"));
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(cache.c_str(), away.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/" + row.atName, "at the name"));
    std::vector<std::string> listed;
    const bool done = row.ask(worker, listed);
    EXPECT_EQ(kwtest::ReadTextFile(cache + "/" + row.atName), "at the name");
    if (!row.removes) {
      EXPECT_TRUE(done) << worker.GetErrorMsg();
      EXPECT_EQ(listed, std::vector<std::string>{"setup.exe"});
      EXPECT_EQ(kwtest::ReadTextFile(away + "/" + row.file), "held");
    }
  }
}

// The additional-sync folder a deletion names, and what the gate's hook puts
// at its name once it passed its gate: another folder, or a link to a
// folder outside the cache (g_swapTarget: "" for a folder).
std::string g_additionalFolder;
std::string g_swapTarget;

void SwapTheCheckedAdditionalFolder(const std::string& resolved) {
  if (resolved != g_additionalFolder) return;  // the cache path's own gate
  EXPECT_EQ(::rename(g_additionalFolder.c_str(), (g_additionalFolder + "-checked").c_str()), 0)
      << std::strerror(errno);
  if (g_swapTarget.empty())
    EXPECT_TRUE(kwtest::WriteTextFile(g_additionalFolder + "/gone.txt", "at the name"));
  else
    EXPECT_EQ(::symlink(g_swapTarget.c_str(), g_additionalFolder.c_str()), 0);
}

// A deletion in the cache of the additional-sync file "gone.txt" of folder.
CacheOpReq AdditionalSyncDeletion(const std::string& cache, const std::string& folder) {
  CacheOpReq request;
  request.setOpJobId(kJob);
  request.setCacheOpcode(7);
  UpdatePatches::RemClientInfo client;
  client.setCachePath(cache);
  client.setAdditionalSyncPath(folder);
  request.setRemClientInfo(client);
  UpdatePatches::File listed;
  listed.setName("gone.txt");
  UpdatePatches::AdditionalSyncFilesList list;
  kwcache::SetListField(list, UpdatePatches::AdditionalSyncFilesList::kFieldFiles,
                        std::vector<UpdatePatches::File>{listed});
  request.setAdditionalSyncFiles(list);
  return request;
}

// A deletion's additional-sync folder is turned once, at its gate, and
// reached there from the cache root the request's gate held: renamed away
// after the gate and another folder, or a link leading out of the cache, put
// at its name, the listed file goes from the folder the gate checked, and
// what now stands at the name keeps its file.
TEST(CacheRootGateTest, AdditionalSyncFilesGoFromTheFolderTheirGateCheckedNotFromItsName) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string folder = cache + "/Addl";
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  struct Row {
    const char* what;
    std::string target;  // the link's target; "" for another folder
    std::string atName;  // the file that stands at the name after the swap
  };
  const std::vector<Row> rows = {
      {"another folder at the name", "", folder + "/gone.txt"},
      {"a link out of the cache at the name", outside, outside + "/gone.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::remove_all(folder + "-checked", error);
    std::filesystem::remove_all(outside, error);
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/gone.txt", "listed"));
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/keep.txt", "kept"));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/gone.txt", "at the name"));
    CacheOpReq request = AdditionalSyncDeletion(cache, folder);
    g_additionalFolder = folder;
    g_swapTarget = row.target;
    KwSetPathGateHook(SwapTheCheckedAdditionalFolder);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    const bool done = worker.ProcessNewDeleteFilesReq(&request);
    KwSetPathGateHook(nullptr);
    EXPECT_TRUE(done) << worker.GetErrorMsg();
    ASSERT_TRUE(kwtest::PathExists(folder + "-checked")) << "the gate was not passed";
    EXPECT_FALSE(kwtest::PathExists(folder + "-checked/gone.txt"));
    EXPECT_EQ(kwtest::ReadTextFile(folder + "-checked/keep.txt"), "kept");
    EXPECT_EQ(kwtest::ReadTextFile(row.atName), "at the name");
  }
}

// Once the cache path's gate has passed (g_gatedCache): the cache renamed
// away (to "<root>-away") and another put at its name whose "Addl" is a
// link to g_swapTarget.
void RenameTheCacheAwayForALinkAtItsAddl(const std::string& resolved) {
  if (resolved != g_gatedCache) return;  // the additional-sync folder's gate
  EXPECT_EQ(::rename(g_gatedCache.c_str(), (g_gatedCache + "-away").c_str()), 0)
      << std::strerror(errno);
  EXPECT_EQ(::mkdir(g_gatedCache.c_str(), 0755), 0);
  EXPECT_EQ(::symlink(g_swapTarget.c_str(), (g_gatedCache + "/Addl").c_str()), 0);
}

// A deletion's additional-sync folder is turned below the cache root the
// cache path's gate held, not below a root taken hold of again by its name:
// the cache renamed away after that gate and another put at its name, where
// the folder's name is a link leading out, the folder is turned (and its
// file deleted) in the cache held, and nothing is refused or touched
// outside.
TEST(CacheRootGateTest, AnAdditionalSyncFolderIsTurnedBelowTheRootItsRequestsGateHeld) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string away = cache + "-away";
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/Addl/gone.txt", "listed"));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/Addl/keep.txt", "kept"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/gone.txt", "outside"));
  CacheOpReq request = AdditionalSyncDeletion(cache, cache + "/Addl");
  g_gatedCache = cache;
  g_swapTarget = outside;
  KwSetPathGateHook(RenameTheCacheAwayForALinkAtItsAddl);
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(kJob);
  const bool done = worker.ProcessNewDeleteFilesReq(&request);
  KwSetPathGateHook(nullptr);
  EXPECT_TRUE(done) << worker.GetErrorMsg();
  ASSERT_TRUE(kwtest::PathExists(away)) << "the gate was not passed";
  EXPECT_FALSE(kwtest::PathExists(away + "/Addl/gone.txt"));
  EXPECT_EQ(kwtest::ReadTextFile(away + "/Addl/keep.txt"), "kept");
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/gone.txt"), "outside");
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_EQ(log.find("Additional sync files are not deleted"), std::string::npos) << log;
}

// A deletion's additional-sync folder that is not in the cache is refused
// with its own line, naming why, and its files are not deleted; the
// deletion goes on. One below a cache root that is not there is taken by
// its text and refused nothing.
TEST(CacheRootGateTest, AnAdditionalSyncFolderOutsideTheCacheIsRefusedNamingWhy) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  struct Row {
    const char* what;
    std::string folder;
    std::string why;  // "" when the folder is not refused
    bool cacheThere;
  };
  const std::vector<Row> rows = {
      {"a folder outside", outside, "path [" + outside + "] is not under [" + cache + "]", true},
      {"a relative path", "Addl", "path [Addl] is not an absolute path", true},
      {"dot-dot above the cache", cache + "/../outside",
       "path [" + cache + "/../outside] leaves [" + cache + "]", true},
      {"a link out of the cache", cache + "/link-out",
       "link [" + cache + "/link-out] points out of [" + cache + "]", true},
      {"below a missing cache root", cache + "/Addl", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code error;
    std::filesystem::remove_all(cache, error);
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/gone.txt", "outside"));
    if (row.cacheThere) {
      ASSERT_TRUE(kwtest::WriteTextFile(cache + "/Addl/gone.txt", "listed"));
      ASSERT_EQ(::symlink(outside.c_str(), (cache + "/link-out").c_str()), 0);
    }
    CacheOpReq request = AdditionalSyncDeletion(cache, row.folder);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(kJob);
    worker.ProcessNewDeleteFilesReq(&request);
    const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
    const std::string refused = "Additional sync files are not deleted: their folder [" +
                                row.folder + "] is not in the software cache: ";
    if (row.why.empty()) {
      EXPECT_EQ(log.find(refused), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("L0 [ProcessNewDeleteFilesReq] " + refused + row.why), std::string::npos)
          << log;
    }
    EXPECT_EQ(kwtest::ReadTextFile(outside + "/gone.txt"), "outside");
    if (row.cacheThere) {
      EXPECT_EQ(kwtest::ReadTextFile(cache + "/Addl/gone.txt"), "listed");
    }
  }
}

// The rename's folder is turned once into where it lies below the cache
// root, and reached there from the root the worker holds: with the root's
// setting naming a link to the cache, the cache renamed away after the
// worker took hold of it and a new one made where the link leads, the rename
// is done in the cache held (wherever it now stands), and the new cache is
// neither read nor changed.
TEST_F(FeatureReleaseRenameTest, TheRenameReachesItsFolderBelowTheHeldRootWhereverItNowStands) {
  const std::string cache = root.Sub("SoftwareCache");
  const std::string link = root.Sub("cache-link");
  ASSERT_EQ(::symlink(cache.c_str(), link.c_str()), 0);
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", link));
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cache.c_str(), (cache + "-aside").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(servicePacks + "/SP21/other.txt", "other"));
  UpdatePatches::RenameSPDirReq request =
      RenameRequest(link + "/KWUpdates/10.0.0/WinX64/ServicePacks", "SP99_2_R1");
  EXPECT_TRUE(worker.ProcessRenameSPDirReq(&request)) << worker.GetErrorMsg();
  const std::string held = root.Sub("SoftwareCache-aside/KWUpdates/10.0.0/WinX64/ServicePacks");
  EXPECT_EQ(kwtest::ReadTextFile(held + "/SP99_2_R1/inside.txt"), "inside");
  EXPECT_EQ(kwtest::ReadTextFile(servicePacks + "/SP21/other.txt"), "other");
  EXPECT_FALSE(kwtest::PathExists(servicePacks + "/SP99_2_R1"));
}

// ---------------------------------------------------------------------------
// Dispatcher

TEST_F(CacheOpsTest, OpcodesAnswerInTheirReplyFamily) {
  struct Case {
    int opcode;
    std::vector<uint32_t> replies;  // in order
    int64_t code;                   // error code of the first reply
    const char* text;               // part of the first reply's message
  };
  const uint32_t generic = UpdatePatches::GenericResponse::kTag;
  const uint32_t sync = UpdatePatches::CacheSyncRsp::kTag;
  const std::vector<Case> cases = {
      {0, {generic}, 1, "Invalid operation type 0 has passed"},
      {4, {generic}, 1, "Invalid operation type 4 has passed"},
      {13, {generic}, 1, "Invalid operation type 13 has passed"},
      {11, {sync, generic}, 0, "Successfully cleared cached baseline for job."},
      // No source cache named: the pairing cannot be built.
      {8, {sync}, 1, "Cannot pair the caches of the request"},
      {6, {sync}, 1, "Cannot pair the caches of the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    std::unique_ptr<CKwNetwork> session = Open("mh");
    ASSERT_TRUE(session);
    CacheOpReq request = Request(c.opcode, cache);
    std::unique_ptr<CNMessageBase> first = Ask(*session, request);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->getTagID(), c.replies[0]) << first->getTagName();
    EXPECT_EQ(first->getint64(entrytest::kFieldErrorCode), c.code);
    EXPECT_NE(first->getstring(entrytest::kFieldErrorMessage).find(c.text), std::string::npos)
        << first->getstring(entrytest::kFieldErrorMessage);
    if (c.replies[0] == sync && c.opcode == 11) {
      EXPECT_EQ(first->getint64(UpdatePatches::CacheSyncRsp::kFieldCacheOperation), 11);
    }
    for (size_t i = 1; i < c.replies.size(); ++i) {
      std::unique_ptr<CNMessageBase> next = Answer(*session);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->getTagID(), c.replies[i]);
      EXPECT_EQ(next->getint64(entrytest::kFieldErrorCode), 0);
    }
    session->Disconnect(30);
  }
  // The job and the cache-operation progress code are in client1's registry.
  kit->Use("client1");
  KWPlatformInfo registry;
  unsigned long long job = 0, code = 0;
  ASSERT_EQ(registry.getNumber("RolesManager", "nInstallJobID", &job), 1);
  EXPECT_EQ(job, static_cast<unsigned long long>(kJob));
  ASSERT_EQ(registry.getNumber("RolesManager", "nRolesProgressStatus", &code), 1);
  EXPECT_EQ(code, 0x44000098u);
}

TEST(CacheOpsProgress, APushInstallsProgressIsNotOverwritten) {
  kwtest::TempHostRoot root;
  RolesMgrStatus status;
  EvDebug log(nullptr);
  // Nothing recorded: the cache operation records its job.
  EXPECT_TRUE(KwRecordCacheOperationProgress(status, 5, log));
  // Another cache operation replaces it.
  EXPECT_TRUE(KwRecordCacheOperationProgress(status, 6, log));
  // A push install in progress keeps its job and code.
  status.SetPushInstallJobID(90);
  status.SetProgressCode(0x44000071);
  EXPECT_FALSE(KwRecordCacheOperationProgress(status, 7, log));
  unsigned long code = 0;
  ASSERT_TRUE(status.GetProgressCode(code));
  EXPECT_EQ(code, 0x44000071u);
  KWPlatformInfo registry;
  unsigned long long job = 0;
  ASSERT_EQ(registry.getNumber("RolesManager", "nInstallJobID", &job), 1);
  EXPECT_EQ(job, 90u);
  // The push install's own job may go on recording.
  EXPECT_TRUE(KwRecordCacheOperationProgress(status, 90, log));
}

TEST(CacheOpsLog, TheRequestIsLoggedWithoutItsSecrets) {
  kwtest::TempHostRoot root;
  CacheOpReq request;
  request.setOpJobId(3);
  request.setJobControlText("token=abc123");
  UpdatePatches::AkamaiDownloadParams params;
  params.setDownloadConfigURL("https://user:s3cret@cdn.example.com/path/config.xml?sig=xyz");
  request.setDownloadParams(params);
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 1));
  EvDebug log;
  KwLogCacheOpRequest(log, "CacheOps", 1, 3, request);
  const std::string text = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  ASSERT_NE(text.find("job=3 L1 [CacheOps] Cache operation request is [<msg "), std::string::npos)
      << text;
  EXPECT_NE(text.find("*****"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("xyz"), std::string::npos) << text;
  EXPECT_NE(text.find("cdn.example.com/path/config.xml"), std::string::npos) << text;
  // The request itself is unchanged.
  EXPECT_EQ(request.getJobControlText(), "token=abc123");
}

// ---------------------------------------------------------------------------
// Transfer progress

TEST_F(CacheOpsTest, TransferProgressIsAnsweredToTheMainhostOnly) {
  UpdatePatches::RCTransferInfoReq question;
  question.setOpJobId(kJob);
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<CNMessageBase> answer = AskAs("mh", question);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), UpdatePatches::RCTransferInfoReq::kTag);
    EXPECT_EQ(answer->getint64(UpdatePatches::RCTransferInfoReq::kFieldOpJobId), kJob);
    EXPECT_EQ(answer->getint64(UpdatePatches::RCTransferInfoReq::kFieldTransferredFilesCount), 0);
  }
  VouchForClient2(cache);
  std::unique_ptr<CNMessageBase> refused = AskAs("client2", question);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->getTagID(), UpdatePatches::GenericResponse::kTag);
}

// While the job's manager lives, its count is the answer; once it is
// released, the count it recorded is, and the look-up says that the live
// count is below 1 (the line at level 8).
TEST_F(CacheOpsTest, TransferProgressKeepsTheCountOfAReleasedManager) {
  // This process runs the job's transfer manager and answers the Mainhost's
  // question on a session to it (the fake Mainhost records the answer).
  const long long job = 9001;
  kit->Use("client1");
  ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", 10));
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::RCTransferInfoReq::kTag, "none"));
  const std::string log = kit->Root("client1") + "/log/AutoInstall.log";
  const std::string liveBelowOne =
      "Files count is [0] for job Id [9001], try checking with transfer wrapper";
  int round = 0;
  // Asks on a session to the Mainhost; the count it was answered.
  auto ask = [&]() -> long long {
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwsExecuteRemoteDllType keys =
        clienttest::Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
    bool timedOut = false;
    EXPECT_FALSE(session->Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, 60, timedOut)
                     .IsError());
    UpdatePatches::RCTransferInfoReq question;
    question.setOpJobId(job);
    CKwPatchesUpdateDBClient worker(session.get(), 0, &question);
    EXPECT_TRUE(worker.ProcessRCTransferInfoRequest(&question));
    ++round;
    EXPECT_TRUE(FakeMH::WaitFor(mhRoot, "control", static_cast<size_t>(round)));
    std::vector<kwtest::FakeMHRecord> answers;
    for (const kwtest::FakeMHRecord& r : FakeMH::Records(mhRoot, "xml"))
      if (r.fields.size() > 1 && r.fields[1] == "UpdatePatches::RCTransferInfoReq")
        answers.push_back(r);
    EXPECT_EQ(answers.size(), static_cast<size_t>(round));
    if (answers.empty()) return -1;
    std::unique_ptr<CNMessageBase> answer(FakeMH::Decode(answers.back()));
    if (!answer || answer->getTagID() != UpdatePatches::RCTransferInfoReq::kTag) return -1;
    return answer->getint64(UpdatePatches::RCTransferInfoReq::kFieldTransferredFilesCount);
  };
  {
    nPatchDownload::CTransferMgrWrapper wrapper(job);
    ASSERT_NE(wrapper.GetRCTransferManager(), nullptr);
    for (int i = 0; i < 3; ++i) wrapper.GetRCTransferManager()->IncrementTransferredFilesCount();
    EXPECT_EQ(ask(), 3);
    EXPECT_EQ(kwtest::ReadTextFile(log).find("Files count is ["), std::string::npos);
  }
  for (int again = 1; again <= 2; ++again) {
    EXPECT_EQ(ask(), 3);
    EXPECT_EQ(Count(kwtest::ReadTextFile(log), liveBelowOne), static_cast<size_t>(again));
  }
  // Asking never made a manager for a job without one.
  bool found = true;
  EXPECT_EQ(nPatchDownload::CTransferMgrWrapper::GetTransferredFilesCount(9002, &found), 0);
  EXPECT_FALSE(found);
  nPatchDownload::CTransferMgrWrapper::ClearTransferredFilesCount(job);
}

}  // namespace
