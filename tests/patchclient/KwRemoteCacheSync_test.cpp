// The sync of a remote cache from this host's source cache, side by side
// under write locks: client1 (this process) syncs rc, a real host running the
// update library, through the job's pooled transfer. The remote tree is
// compared with the source tree, the lock files of client1 must all be gone,
// and the appliance-sync mark must be set and cleared in rc's registry.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "RemoteCacheTestUtil.h"
#include "common/KwCacheNaming.h"
#include "common/KwOSTypes.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "support/CacheFixture.h"
#include "support/SetUpFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using remotecachetest::RemoteCacheTest;
using UpdatePatches::AdditionalSyncFilesList;
using UpdatePatches::ApplianceFilesInfo;
using UpdatePatches::BinaryV11;
using UpdatePatches::File;
using UpdatePatches::FilesForOS;
using UpdatePatches::FilesForRel;
using UpdatePatches::KWApplianceMainOSType;

typedef std::map<KWApplianceMainOSType, ApplianceFilesInfo> ApplianceMap;
typedef std::map<std::string, std::string> Manifest;

const int kUnix = 8;
const int kWindows = 3;
const char kSpFolder[] = "SP32_2300_R1000";

// Names and contents of the regular files under a folder.
Manifest ManifestOf(const std::string& root) {
  Manifest out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).string()] = kwtest::ReadTextFile(it->path().string());
  }
  return out;
}

// The lock files under a folder.
std::vector<std::string> LockFilesUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : ManifestOf(root))
    if (entry.first.size() > 5 && entry.first.substr(entry.first.size() - 5) == ".lock")
      out.push_back(entry.first);
  return out;
}

FullVersion SideVersion() {
  return FullVersion(_SPVersion(32, 0, 2300, 1000));
}

class RemoteCacheSyncTest : public RemoteCacheTest {
 protected:
  void SetUp() override {
    RemoteCacheTest::SetUp();
    worker = Worker(1);  // fills the release table of this process
    std::string install;
    KWClient client(2);
    ASSERT_EQ(client.getInstallDirectory(install, 1, nullptr), 1);
    lockRoot = install + "/Deployment/SwCacheLocks";
  }

  void TearDown() override {
    for (pid_t pid : holders) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    worker.reset();
    RemoteCacheTest::TearDown();
  }

  // The release-16 media folder of a side, relative to a cache root.
  static std::string SideFolder(int osId) {
    std::string out;
    GetPackageLocation(out, 16, IsUnix(osId) ? PUSHUPD_OS_UNIX : PUSHUPD_OS_WINDOWS, nullptr, false,
                       kSpFolder);
    return out;
  }

  // The partner record of an update-install sync that names no target
  // version.
  std::unique_ptr<LocalAndRemClientDetails> UpdateInstallRecord(unsigned long job) {
    auto record = Record(job);
    record->m_updateInstall = true;
    EXPECT_EQ(record->m_targetVersion, nullptr);
    return record;
  }
  // The update cache of a client: the release's OS folders below its media.
  static constexpr const char* kClientReleaseFolder = "/KWMedia/11.0.0/Unix";

  // A side whose media list names the files (relative paths).
  static FilesForOS ListedSide(int osId, const std::vector<std::string>& names) {
    FilesForOS side;
    side.setOsId(osId);
    side.makeMediaFiles();
    for (const std::string& name : names) {
      BinaryV11 file;
      file.setRelativePath(name);
      file.setChecksum("1");
      side.addMediaFiles(file);
    }
    return side;
  }

  // Writes source files of a side; returns the side with its media list.
  FilesForOS MediaSide(int osId, const std::vector<std::string>& names) {
    for (const std::string& name : names)
      EXPECT_TRUE(kwtest::WriteTextFile(sourceCache + SideFolder(osId) + "/" + name,
                                        "media " + name + " of os " + std::to_string(osId)));
    return ListedSide(osId, names);
  }

  static FilesForRel Release16(const std::vector<FilesForOS>& sides) {
    FilesForRel entry;
    entry.setReleaseId(16);
    entry.setSpFolderName(kSpFolder);
    UpdatePatches::SPVersion* sp = entry.makeSpVersion();
    sp->setServicePack(32);
    sp->setTransactionId(2300);
    sp->setRevision(1000);
    entry.makeOsFiles();
    for (const FilesForOS& side : sides) entry.addOsFiles(side);
    return entry;
  }

  // A release-15 entry with one side whose feature-release list names the
  // files.
  static FilesForRel Release15(int osId, const std::vector<std::string>& names) {
    FilesForOS side;
    side.setOsId(osId);
    side.makeFeatureReleaseFiles();
    for (const std::string& name : names) {
      File file;
      file.setName(name);
      file.setChecksum("1");
      side.addFeatureReleaseFiles(file);
    }
    FilesForRel entry;
    entry.setReleaseId(15);
    entry.makeOsFiles();
    entry.addOsFiles(side);
    return entry;
  }
  // The update tree of release 15's Windows side, relative to a cache root.
  static std::string UpdateTree() {
    return "/KWUpdates/" + kwtest::FixtureReleaseName(15) + "/" + kwtest::FixtureOSName(kWindows);
  }

  // A file list of files written under a folder (names relative to it).
  static std::vector<File> WriteFiles(const std::string& folder,
                                      const std::vector<std::string>& names) {
    std::vector<File> out;
    for (const std::string& name : names) {
      EXPECT_TRUE(kwtest::WriteTextFile(folder + "/" + name, "file " + name));
      File file;
      file.setName(name);
      file.setChecksum("1");
      out.push_back(file);
    }
    return out;
  }

  static ApplianceFilesInfo ApplianceInfo(const std::vector<File>& files) {
    ApplianceFilesInfo info;
    info.makeFiles();
    for (const File& f : files) info.addFiles(f);
    return info;
  }

  // Everything one sync takes.
  struct Lists {
    std::vector<FilesForRel> send;
    std::vector<FilesForRel> remove;
    AdditionalSyncFilesList additionalSend;
    AdditionalSyncFilesList additionalDelete;
    ApplianceMap applianceSend;
    ApplianceMap applianceDelete;
    std::vector<BinaryV11> sqlUpdates;
    std::vector<BinaryV11> winOsUpdates;

    // One Windows OS update to send, "Windows/os1.msu".
    void AddWindowsOsUpdate() {
      BinaryV11 update;
      update.setRelativePath("Windows/os1.msu");
      winOsUpdates.push_back(update);
    }
  };

  // One failure of a sync: how it is set up, and what it must leave.
  struct SyncFailureCase {
    std::string what;
    std::function<void(LocalAndRemClientDetails&, Lists&, const std::string& tag)> prepare;
    int status;
    int mask;
    std::vector<std::string> arrived;     // under rcCache
    std::vector<std::string> notArrived;  // under rcCache
    std::string rcLogLine;                // must be in rc's log ("" none)
    std::string why;                      // client1's log line of the failure
  };

  std::vector<SyncFailureCase> ApplianceFolderFailures();

  bool Sync(CKwPatchesUpdateDBClient& w, LocalAndRemClientDetails& record, Lists& lists,
            KWJobCtrlClient* control = nullptr) {
    return w.SyncCacheFilesOnRem(&record, control, &lists.send, &lists.remove,
                                 &lists.additionalSend, &lists.additionalDelete,
                                 &lists.applianceSend, &lists.applianceDelete, &lists.sqlUpdates,
                                 &lists.winOsUpdates);
  }

  // A live process that another job's lock is held by, planted on a side.
  std::string PlantForeignLock(const FullVersion& version, int osId, unsigned long jobId) {
    std::vector<std::string> args = {"/bin/sh", "-c", "sleep 1000; :", "-jobid",
                                     std::to_string(jobId)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Its own process group (ended whole, with the sleep it starts) and no
    // share of this process's output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    holders.push_back(pid);
    for (int i = 0; i < 500; ++i) {
      if (kwtest::ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline").find("-jobid") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(kwjobs::MarkJobRunning(jobId));
    std::string folder =
        lockRoot + "/rc/" + version.formatted_str(4) + "/" + GetOSNameFromId(osId) + "/WriteLocks";
    std::string path = folder + "/P" + std::to_string(pid) + "_J" + std::to_string(jobId) + ".lock";
    EXPECT_TRUE(kwtest::WriteTextFile(path, "rc"));
    return path;
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> worker;
  std::string lockRoot;
  std::vector<pid_t> holders;
};

// ---------------------------------------------------------------------------

TEST_F(RemoteCacheSyncTest, EverySideAndKindReachesTheRemoteCacheUnderLocks) {
  const unsigned long job = 1101;
  auto w = Worker(job);
  auto record = Record(job);
  Lists lists;
  lists.send.push_back(Release16({MediaSide(kUnix, {"pkgA/a.bin", "pkgA/b.bin", "top.xml"}),
                                  MediaSide(kWindows, {"pkgW/w.cab", "setup.exe"})}));
  // An entry without sides, and one side without files, take no lock.
  lists.send.push_back(Release16({}));
  lists.send.push_back(Release16({MediaSide(kWindows + 1, {})}));

  record->m_addlSyncEnabled = true;
  record->m_localAddlSyncPath = kit->Folder() + "/addl";
  record->m_remoteAddlSyncPath = rcCache + "/AdditionalSync";
  lists.additionalSend.makeFiles();
  for (const File& f : WriteFiles(record->m_localAddlSyncPath, {"extra/one.txt", "two.txt"}))
    lists.additionalSend.addFiles(f);

  for (const char* name : {"KWAppliance/Windows/os1.msu", "KWAppliance/Windows/os2.msu"}) {
    ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + "/" + name, name));
    BinaryV11 update;
    update.setRelativePath(name);
    update.setChecksum("1");
    lists.winOsUpdates.push_back(update);
  }
  ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + "/KWApplianceConfig_Windows.xml", "<cfg/>"));
  lists.applianceSend[UpdatePatches::KWApplianceUnix] = ApplianceInfo(
      WriteFiles(sourceCache, {"KWAppliance/Unix/repodata.tar", "KWAppliance/Unix/p1.rpm"}));
  lists.applianceSend[UpdatePatches::KWApplianceMSSQL] =
      ApplianceInfo(WriteFiles(sourceCache, {"KWAppliance/MSSQL/sql.cab"}));

  ASSERT_TRUE(Sync(*w, *record, lists)) << std::hex << w->getSendStatusToMHDB() << "\n" << Log();
  EXPECT_EQ(w->getSendStatusToMHDB(), 0);
  EXPECT_EQ(w->FailedSyncKinds(), 0);

  // The remote tree is the source tree, and the additional-sync folder its source.
  Manifest remote = ManifestOf(rcCache);
  Manifest additional = ManifestOf(rcCache + "/AdditionalSync");
  for (const auto& f : additional) remote.erase("AdditionalSync/" + f.first);
  EXPECT_EQ(remote, ManifestOf(sourceCache));
  EXPECT_EQ(additional, ManifestOf(record->m_localAddlSyncPath));

  // Two release sides and two appliance kinds were locked, and every lock is gone.
  const std::string log = Log();
  EXPECT_EQ(clienttest::Count(log, "Successfully got write lock on remote Cache [rc] for side"),
            2u);
  EXPECT_EQ(
      clienttest::Count(log, "Successfully got write lock on remote Cache [rc] for appliance"), 2u);
  EXPECT_TRUE(fs::exists(lockRoot + "/rc"));
  EXPECT_EQ(LockFilesUnder(lockRoot), std::vector<std::string>());

  // The appliance mark was set on rc and cleared again, with the time of the sync.
  const std::string rcLog = RcLog();
  size_t set = rcLog.find("Successfully set registry key [Holdwright/sSWCacheSyncInProgress]");
  size_t cleared =
      rcLog.find("Successfully deleted registry key [Holdwright/sSWCacheSyncInProgress]");
  ASSERT_NE(set, std::string::npos) << rcLog;
  ASSERT_NE(cleared, std::string::npos);
  EXPECT_LT(set, cleared);
  EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
  EXPECT_TRUE(RcHas("nSWCacheLastSyncTime"));

  // The job manager heard of no failure.
  EXPECT_EQ(Events(static_cast<long long>(job)), std::vector<long long>());

  // The record ends on the whole cache.
  EXPECT_EQ(record->m_curVersion.Get(VF_SP_MAJOR), -1);
  EXPECT_EQ(record->m_curOSId, -1);
}

TEST_F(RemoteCacheSyncTest, ACachedTransferListServesOnlyTheCurrentSendList) {
  const unsigned long job = 1201;
  auto w = Worker(job);
  auto record = Record(job);
  record->m_curVersion = SideVersion();
  record->m_curOSId = kUnix;
  const std::string source = sourceCache + SideFolder(kUnix);
  std::vector<File> files = WriteFiles(source, {"now/a.bin", "now/b.bin"});
  // The baseline cached a list with a file that is no longer to be sent (and
  // no longer exists) and without one that is.
  nPatchDownload::RCSyncSide side(record->m_remoteHostName, SideVersion(), kUnix);
  tSideTransferListMap cached;
  cached[side] = {fileNode("gone/old.bin"), fileNode("now/a.bin")};
  ASSERT_TRUE(SetTransferList(record->m_clientId, static_cast<long long>(job), cached));

  nPatchDownload::CTransferMgrWrapper wrapper(static_cast<long long>(job));
  ASSERT_TRUE(w->XferFilesToRem(record.get(), source, rcCache + SideFolder(kUnix), &files, kUnix,
                                nullptr, wrapper.GetRCTransferManager()))
      << std::hex << w->getSendStatusToMHDB() << "\n"
      << Log();
  EXPECT_NE(Log().find("Got transfer file for remote Cache [rc]"), std::string::npos);
  EXPECT_EQ(ManifestOf(rcCache + SideFolder(kUnix)), ManifestOf(source));
  EXPECT_FALSE(fs::exists(rcCache + SideFolder(kUnix) + "/gone"));
  EXPECT_EQ(wrapper.GetRCTransferManager()->GetCurrentTotalTransferredFilesCount(), 2);
  ClearCachedBaselineList(static_cast<long long>(job));
}

TEST_F(RemoteCacheSyncTest, TheOldSyncSettingChoosesTheSerialCopier) {
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "bUseOldRCSync", 1));
  const unsigned long job = 1301;
  auto w = Worker(job);
  auto record = Record(job);
  Lists lists;
  lists.send.push_back(Release16({MediaSide(kUnix, {"serial/s.bin"})}));
  const bool ok = Sync(*w, *record, lists);
  // The pooled copier sent nothing; whatever the serial copier answers is
  // what the sync answers.
  EXPECT_EQ(nPatchDownload::CTransferMgrWrapper::GetTransferredFilesCount(job), 0);
  EXPECT_EQ(ok, fs::exists(rcCache + SideFolder(kUnix) + "/serial/s.bin")) << Log();
  if (!ok) {
    EXPECT_NE(w->getSendStatusToMHDB(), 0);
  }
  EXPECT_EQ(LockFilesUnder(lockRoot), std::vector<std::string>());
}

// An update-install sync of a client's update cache whose partner names no
// target version (the update road's, a push to a feature release without a
// service pack): each release entry goes at its own version, and what the
// client lacks reaches it, without write locks.
TEST_F(RemoteCacheSyncTest, AnUpdateInstallSyncWithoutATargetVersionSendsWhatIsListed) {
  const unsigned long job = 1351;
  auto w = Worker(job);
  auto record = UpdateInstallRecord(job);
  const std::string folder = kClientReleaseFolder;
  ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + folder + "/notarget/u.bin", "u of the agent"));
  ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + folder + "/notarget/v.bin", "v of the agent"));
  ASSERT_TRUE(kwtest::WriteTextFile(rcCache + folder + "/notarget/v.bin", "v, older"));
  Lists lists;
  lists.send.push_back(Release16({ListedSide(kUnix, {"notarget/u.bin", "notarget/v.bin"})}));
  ASSERT_TRUE(Sync(*w, *record, lists)) << std::hex << w->getSendStatusToMHDB() << "\n" << Log();
  EXPECT_EQ(w->getSendStatusToMHDB(), 0);
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + folder + "/notarget/u.bin"), "u of the agent");
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + folder + "/notarget/v.bin"), "v of the agent");
  EXPECT_EQ(clienttest::Count(Log(), "Successfully got write lock on remote Cache [rc]"), 0u);
  EXPECT_EQ(LockFilesUnder(lockRoot), std::vector<std::string>());
  // The upload to the client was reported, and no failure.
  EXPECT_EQ(Events(static_cast<long long>(job)), std::vector<long long>{0x44000098});
}

// The same sync of two release entries at different feature releases: each
// entry's files go to the client on a side of the entry's own version, not of
// a version left from elsewhere, and all of them arrive.
TEST_F(RemoteCacheSyncTest,
       AnUpdateInstallSyncWithoutATargetVersionSendsEachReleaseAtItsOwnVersion) {
  const unsigned long job = 1352;
  auto w = Worker(job);
  auto record = UpdateInstallRecord(job);
  const std::string folder = kClientReleaseFolder;
  struct Entry {
    int servicePack, transaction, revision;
    std::string file;     // below the release's OS folder
    std::string version;  // the side's version as the transfer lines show it
  };
  const std::vector<Entry> entries = {{32, 2300, 1000, "sp32/first.bin", "0.0.32.2300.1000.0"},
                                      {33, 2400, 1100, "sp33/second.bin", "0.0.33.2400.1100.0"}};
  Lists lists;
  for (const Entry& e : entries) {
    ASSERT_TRUE(
        kwtest::WriteTextFile(sourceCache + folder + "/" + e.file, "the agent's " + e.file));
    FilesForRel entry = Release16({ListedSide(kUnix, {e.file})});
    UpdatePatches::SPVersion* sp = entry.makeSpVersion();
    sp->setServicePack(e.servicePack);
    sp->setTransactionId(e.transaction);
    sp->setRevision(e.revision);
    entry.setSpFolderName("SP" + std::to_string(e.servicePack) + "_" +
                          std::to_string(e.transaction) + "_R" + std::to_string(e.revision));
    lists.send.push_back(entry);
  }
  ASSERT_TRUE(Sync(*w, *record, lists)) << std::hex << w->getSendStatusToMHDB() << "\n" << Log();
  EXPECT_EQ(w->getSendStatusToMHDB(), 0);
  const std::string log = Log();
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(kwtest::ReadTextFile(rcCache + folder + "/" + e.file), "the agent's " + e.file);
    // The one transfer of the file, on its release's side.
    const std::string name = e.file.substr(e.file.find('/') + 1);
    std::vector<std::string> transfers;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Transferred file [" + name + "] to remote client [") != std::string::npos)
        transfers.push_back(line.substr(line.rfind(": [")));
    EXPECT_EQ(transfers, std::vector<std::string>{": [" + e.version + ":8]"}) << log;
  }
  EXPECT_EQ(LockFilesUnder(lockRoot), std::vector<std::string>());
}

// The rows of FailuresEndTheSyncWithTheirStatusAndLeaveNoLock whose
// appliance or feature-release folder is refused (t: the row's tag).
std::vector<RemoteCacheSyncTest::SyncFailureCase> RemoteCacheSyncTest::ApplianceFolderFailures() {
  return {
      {"Windows and SQL appliance updates leaving the appliance folder",
       [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
         ASSERT_TRUE(kwtest::WriteTextFile(kit->Folder() + "/outside.msu", "outside"));
         ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + "/KWApplianceConfig_Windows.xml", "<c/>"));
         BinaryV11 escape;
         escape.setRelativePath("../outside.msu");
         l.winOsUpdates.push_back(escape);
         BinaryV11 absolute;
         absolute.setRelativePath(kit->Folder() + "/outside.msu");
         l.sqlUpdates.push_back(absolute);
         l.applianceSend[UpdatePatches::KWApplianceUnix] =
             ApplianceInfo(WriteFiles(sourceCache, {t + "/KWAppliance/Unix/u.rpm"}));
       },
       0x44000223,
       10,
       {},
       {"../outside.msu", "winupd/KWAppliance/Unix/u.rpm"},
       "",
       "Refusing Win OS update [../outside.msu] for remote client [rc]: the name leaves the "
       "appliance folder"},
      {"a Windows appliance update through a link out of the appliance folder",
       [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
         ASSERT_TRUE(kwtest::WriteTextFile(kit->Folder() + "/outside.msu", "outside"));
         ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + "/KWApplianceConfig_Windows.xml", "<c/>"));
         ASSERT_EQ(::symlink(kit->Folder().c_str(), (sourceCache + "/out-" + t).c_str()), 0);
         BinaryV11 through;
         through.setRelativePath("out-" + t + "/outside.msu");
         l.winOsUpdates.push_back(through);
         l.applianceSend[UpdatePatches::KWApplianceUnix] =
             ApplianceInfo(WriteFiles(sourceCache, {t + "/KWAppliance/Unix/u.rpm"}));
       },
       0x44000224,
       8,
       {},
       {"outside.msu", "out-winlink/outside.msu", "winlink/KWAppliance/Unix/u.rpm"},
       "",
       "Refusing Win OS update [out-winlink/outside.msu] for remote client [rc]: link [" +
           sourceCache + "/out-winlink] points out of [" + sourceCache + "]"},
      {"the Windows appliance folder is missing",
       [&](LocalAndRemClientDetails& r, Lists& l, const std::string& t) {
         // The appliance folder beside the media folder the path names.
         r.m_localCachePath = sourceCache + "/" + t + "/KWMedia/11.0.0";
         l.AddWindowsOsUpdate();
       },
       0x44000224,
       8,
       {},
       {"Windows/os1.msu"},
       "",
       "Refusing Win OS update [Windows/os1.msu] for remote client [rc]: "},
      {"the Windows appliance folder named by a relative path",
       [&](LocalAndRemClientDetails& r, Lists& l, const std::string& t) {
         r.m_localCachePath = t + "/KWMedia/11.0.0";
         l.AddWindowsOsUpdate();
       },
       0x44000224,
       8,
       {},
       {"Windows/os1.msu"},
       "",
       "Refusing Win OS update [Windows/os1.msu] for remote client [rc]: root "
       "[relative/KWAppliance] "
       "is not an absolute path"},
      {"the feature releases of a release-15 side behind a link out of the source cache",
       [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
         const std::string outside = kit->Folder() + "/" + t;
         ASSERT_TRUE(kwtest::WriteTextFile(outside + "/SP20/f.dll", "outside"));
         ASSERT_TRUE(kwtest::MakeFolders(sourceCache + UpdateTree()));
         ASSERT_EQ(
             ::symlink(outside.c_str(), (sourceCache + UpdateTree() + "/ServicePacks").c_str()), 0);
         l.send.push_back(Release15(kWindows, {"f.dll"}));
       },
       0x440001a7,
       0,
       {},
       {UpdateTree().substr(1) + "/ServicePacks/SP20/f.dll"},
       "",
       "Refusing feature release folder [" + sourceCache + UpdateTree() + "/ServicePacks]: link [" +
           sourceCache + UpdateTree() + "/ServicePacks] points out of [" + sourceCache + "]"},
  };
}

// Failures of one sync: its answer, the status it records, what reached rc,
// the appliance mark on rc, and never a lock file of its own left behind.
TEST_F(RemoteCacheSyncTest, FailuresEndTheSyncWithTheirStatusAndLeaveNoLock) {
  using Case = SyncFailureCase;
  const std::string side8 = SideFolder(kUnix).substr(1);
  const std::string side3 = SideFolder(kWindows).substr(1);
  std::string foreignLock;
  std::vector<Case> cases = {
      {"the second side is locked by another job",
       [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
         l.send.push_back(Release16(
             {MediaSide(kUnix, {t + "/one.bin"}), MediaSide(kWindows, {t + "/two.bin"})}));
         foreignLock = PlantForeignLock(SideVersion(), kWindows, 99001);
       },
       0,
       0,
       {side8 + "/lockcase/one.bin"},
       {side3 + "/lockcase/two.bin"},
       "",
       "Remote cache is locked. May be other job is running from the cache."},
      {"a source file of a side is missing",
       [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
         l.send.push_back(Release16({MediaSide(kUnix, {t + "/here.bin", t + "/gone.bin"})}));
         std::remove((sourceCache + SideFolder(kUnix) + "/" + t + "/gone.bin").c_str());
       },
       0x440001a7,
       0,
       {},
       {side8 + "/missing/gone.bin"},
       "",
       "Failed to transfer update files to remote client [rc] for release [16] and os [8]"},
      {"the remote name cannot name a lock",
       [&](LocalAndRemClientDetails& r, Lists& l, const std::string& t) {
         r.m_remoteClientName = "r c";
         l.send.push_back(Release16({MediaSide(kUnix, {t + "/x.bin"})}));
       },
       0,
       0,
       {},
       {side8 + "/badname/x.bin"},
       "",
       "Invalid remote cache name [r c] for a lock"},
      {"an additional-sync file is missing",
       [&](LocalAndRemClientDetails& r, Lists& l, const std::string& t) {
         r.m_addlSyncEnabled = true;
         r.m_localAddlSyncPath = kit->Folder() + "/addl-" + t;
         r.m_remoteAddlSyncPath = rcCache + "/Addl-" + t;
         l.additionalSend.makeFiles();
         File missing;
         missing.setName("missing.txt");
         l.additionalSend.addFiles(missing);
         l.applianceSend[UpdatePatches::KWApplianceUnix] =
             ApplianceInfo(WriteFiles(sourceCache, {t + "/KWAppliance/Unix/u.rpm"}));
       },
       0x440001a7,
       0,
       {},
       {"addl/KWAppliance/Unix/u.rpm"},
       "",
       "Failed to transfer additional sync files to remote cache [rc]"},
  };
  for (Case& c : ApplianceFolderFailures()) cases.push_back(std::move(c));
  cases.insert(
      cases.end(),
      {
          {"a UNIX appliance file is missing",
           [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
             std::vector<File> files = WriteFiles(sourceCache, {t + "/KWAppliance/Unix/there.rpm"});
             File missing;
             missing.setName(t + "/KWAppliance/Unix/missing.rpm");
             files.push_back(missing);
             l.applianceSend[UpdatePatches::KWApplianceUnix] = ApplianceInfo(files);
           },
           0x440001a7,
           0,
           {},
           {"applmissing/KWAppliance/Unix/missing.rpm"},
           "Successfully deleted registry key [Holdwright/sSWCacheSyncInProgress]",
           "Failed to transfer appliance files to remote client [rc]"},
          {"the appliance upgrade runs on rc",
           [&](LocalAndRemClientDetails&, Lists& l, const std::string& t) {
             ASSERT_TRUE(kit->SetString("rc", "Holdwright", "sStratolithUpgradeInProgress", "Yes"));
             l.applianceSend[UpdatePatches::KWApplianceUnix] =
                 ApplianceInfo(WriteFiles(sourceCache, {t + "/KWAppliance/Unix/u.rpm"}));
           },
           0,
           0,
           {},
           {"upgrade/KWAppliance/Unix/u.rpm"},
           "",
           "Unable to set registry [Holdwright/sSWCacheSyncInProgress] before syncing appliance "
           "files "
           "to remote client [rc]"},
      });
  const std::vector<std::string> tags = {"lockcase", "missing",     "badname", "addl",
                                         "winupd",   "winlink",     "nowhere", "relative",
                                         "outsp",    "applmissing", "upgrade"};
  ASSERT_EQ(tags.size(), cases.size());
  unsigned long job = 1400;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ++job;
    auto w = Worker(job);
    auto record = Record(job);
    Lists lists;
    c.prepare(*record, lists, tags[i]);
    EXPECT_FALSE(Sync(*w, *record, lists)) << Log();
    EXPECT_EQ(w->getSendStatusToMHDB(), c.status) << std::hex << w->getSendStatusToMHDB();
    EXPECT_EQ(w->FailedSyncKinds(), c.mask);
    for (const std::string& f : c.arrived) EXPECT_TRUE(fs::exists(rcCache + "/" + f)) << f;
    for (const std::string& f : c.notArrived) EXPECT_FALSE(fs::exists(rcCache + "/" + f)) << f;
    EXPECT_FALSE(RcHas("sSWCacheSyncInProgress"));
    EXPECT_NE(Log().find(c.why), std::string::npos) << c.why;
    if (!c.rcLogLine.empty()) {
      EXPECT_NE(RcLog().find(c.rcLogLine), std::string::npos);
    }
    // Only the other job's lock is left.
    std::vector<std::string> locks = LockFilesUnder(lockRoot);
    if (!foreignLock.empty()) {
      ASSERT_EQ(locks.size(), 1u);
      EXPECT_NE(foreignLock.find(locks[0]), std::string::npos);
      std::remove(foreignLock.c_str());
      foreignLock.clear();
    } else {
      EXPECT_EQ(locks, std::vector<std::string>());
    }
    EXPECT_FALSE(fs::exists(lockRoot + "/r c"));
  }
}

// A release-15 side goes to the highest feature release of the source cache
// its record holds, listed in the folder held: the source cache renamed away
// after the hold and another tree put at its name, with a higher feature
// release, leaves rc's feature-release folder renamed to the held one's and
// the files sent into it (the copier sends them by their path).
TEST_F(RemoteCacheSyncTest, AReleaseFifteenSideGoesToTheHighestFeatureReleaseOfTheCacheHeld) {
  const unsigned long job = 1601;
  auto w = Worker(job);
  const std::string servicePacks = UpdateTree() + "/ServicePacks";
  ASSERT_TRUE(kwtest::WriteTextFile(sourceCache + servicePacks + "/SP20/f.dll", "F 20, held"));
  ASSERT_TRUE(kwtest::WriteTextFile(rcCache + servicePacks + "/SP19/f.dll", "F 19"));
  // rc renames its feature-release folder only inside its software cache.
  ASSERT_TRUE(kit->SetString("rc", "SoftwareCache", "dSoftwareCacheRoot", rcCache));
  auto record = Record(job);
  ASSERT_EQ(::rename(sourceCache.c_str(), (sourceCache + ".held").c_str()), 0);
  for (const std::string sp : {"SP20", "SP21"})
    ASSERT_TRUE(
        kwtest::WriteTextFile(sourceCache + servicePacks + "/" + sp + "/f.dll", "F, named " + sp));
  Lists lists;
  lists.send.push_back(Release15(kWindows, {"f.dll"}));
  ASSERT_TRUE(Sync(*w, *record, lists)) << std::hex << w->getSendStatusToMHDB() << "\n" << Log();
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + servicePacks + "/SP20/f.dll"), "F, named SP20");
  EXPECT_FALSE(fs::exists(rcCache + servicePacks + "/SP21"));
  EXPECT_FALSE(fs::exists(rcCache + servicePacks + "/SP19"));
  EXPECT_EQ(LockFilesUnder(lockRoot), std::vector<std::string>());
}

TEST_F(RemoteCacheSyncTest, TheSyncDeletesItsOwnLockFilesUnderAnInstallFolderHoldingABackslash) {
  // The install folder's name holds '\'; a file stands where the path of the
  // side's lock file would lead with '\' taken for '/'.
  const unsigned long job = 1501;
  const std::string install = kit->Folder() + "/inst\\all";
  ASSERT_TRUE(kwtest::MakeFolders(install));
  ASSERT_TRUE(kit->SetString("client1", "ClientInfo/2", "dInstallDirectory", install));
  const std::string side = "/Deployment/SwCacheLocks/rc/" + SideVersion().formatted_str(4) + "/" +
                           GetOSNameFromId(kUnix) + "/WriteLocks/P" + std::to_string(::getpid()) +
                           "_J" + std::to_string(job) + ".lock";
  const std::string planted = kit->Folder() + "/inst/all" + side;
  ASSERT_TRUE(kwtest::WriteTextFile(planted, "another file"));

  auto w = Worker(job);
  auto record = Record(job);
  Lists lists;
  lists.send.push_back(Release16({MediaSide(kUnix, {"pkgA/a.bin"})}));
  ASSERT_TRUE(Sync(*w, *record, lists)) << std::hex << w->getSendStatusToMHDB() << "\n" << Log();
  EXPECT_NE(Log().find("Successfully deleted the lock file " + install + side), std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(install + "/Deployment/SwCacheLocks/rc"));
  EXPECT_EQ(LockFilesUnder(install + "/Deployment/SwCacheLocks"), std::vector<std::string>());
  EXPECT_EQ(kwtest::ReadTextFile(planted), "another file");
}

}  // namespace
