// The pooled copy of a side's file list across real hosts on loopback: this
// process plays the source cache host (client1) and pushes through the job's
// transfer manager to
//  - "rc", a remote cache running the update library itself (its session
//    loop, the trust check against the Mainhost, the receiving of files), and
//  - "frc", a peer served by the fake Mainhost's entry under the client keys,
//    which records every file it is sent and refuses files on request.
// The Mainhost ("mh") is the fake Mainhost; it records the job-manager
// reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "nPatchDownload/CRCTransferMgr.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;
using nPatchDownload::CRCTransferMgr;
using nPatchDownload::CTransferMgrWrapper;
using nPatchDownload::RCSyncSide;

const int kLinux = 8;  // a UNIX OS id
const int kWindows = 3;

FullVersion Version16() {
  FullVersion v;
  v.Set(VF_RELEASE, 16);
  v.Set(2, 32);
  return v;
}

class PooledCopyTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    // rc asks the Mainhost whether client1 may push, and where.
    ASSERT_NO_FATAL_FAILURE(StartPushTargets("cache"));
    rcCache = kit->Root("rc") + "/cache";
    source = kit->Folder() + "/source";
  }

  void TearDown() override {
    if (kit && kit->Pid("frc") > 0) ::kill(kit->Pid("frc"), SIGCONT);
    kwclock::SetScale(m_oldScale);
    MainhostClientTest::TearDown();
  }

  void SetPoolSize(int size) {
    ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nThreadPoolSizeRCSync", size));
  }

  // A worker object of client1 towards a peer.
  std::unique_ptr<CKwPatchesUpdateDBClient> WorkerTo(const std::string& peer, unsigned long jobId) {
    return std::unique_ptr<CKwPatchesUpdateDBClient>(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled(peer).c_str(), 4, nullptr, 0,
        nullptr, jobId, false));
  }

  // Writes files under the source folder; returns their transfer list.
  std::list<fileNode> MakeFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    std::list<fileNode> list;
    for (const auto& f : files) {
      std::string name = f.first;
      for (char& c : name)
        if (c == '\\') c = '/';
      EXPECT_TRUE(kwtest::WriteTextFile(source + "/" + name, f.second));
      list.emplace_back(f.first);
    }
    return list;
  }

  struct Outcome {
    bool ok = false;
    long long error = 0;
  };
  Outcome Copy(CKwPatchesUpdateDBClient& worker, CRCTransferMgr* manager,
               std::list<fileNode>& files, const std::string& destination, int osId = kLinux,
               std::list<fileNode>* shared = nullptr, KWJobCtrlClient* control = nullptr,
               int destinationOsId = -1) {
    Outcome out;
    FullVersion version = Version16();
    out.ok = worker.CopylooseFilesUsingTP(
        source.c_str(), destination.c_str(), files, shared, nullptr, true, osId,
        destinationOsId < 0 ? osId : destinationOsId, &out.error, control, manager, &version, true);
    return out;
  }

  // Events the job manager received for a job, in order.
  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  // Files that frc accepted ("ok") under a name, and sessions it served.
  size_t FrcPuts(const std::string& name = "") {
    size_t n = 0;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "file"))
      if (r.fields.size() > 4 && r.fields[4] == "ok" && (name.empty() || r.fields[1] == name)) ++n;
    return n;
  }
  size_t FrcSessions() { return FakeMH::Records(kit->Root("frc"), "session").size(); }

  void ScaleClock(double scale) {
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(scale);
  }

  std::string rcCache;
  std::string source;

 private:
  double m_oldScale = kwclock::Scale();
};

TEST_F(PooledCopyTest, ATreeReachesARealRemoteCacheOnAtMostPoolSizeSessions) {
  SetPoolSize(3);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i)
    files.push_back({"pkg" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                     std::string(1000 + i * 5000, static_cast<char>('a' + i))});
  files.push_back({"bin\\Tool.DLL", "dll"});
  files.push_back({"top.txt", "top"});
  std::list<fileNode> list = MakeFiles(files);
  auto worker = WorkerTo("rc", 501);
  CTransferMgrWrapper wrapper(501);
  CRCTransferMgr* manager = wrapper.GetRCTransferManager();
  ASSERT_NE(manager, nullptr);
  std::string destination = rcCache + "/KWMedia/16/Linux/";
  Outcome out = Copy(*worker, manager, list, destination);
  ASSERT_TRUE(out.ok) << std::hex << out.error << "\n" << Log();
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(manager->GetPoolSize(), 3);
  for (const auto& f : files) {
    std::string name = f.first;
    for (char& c : name)
      if (c == '\\') c = '/';
    EXPECT_EQ(kwtest::ReadTextFile(destination + name), f.second) << name;
  }
  // The caller's list keeps the '/' form.
  EXPECT_EQ(std::next(list.begin(), 20)->path, "bin/Tool.DLL");
  EXPECT_EQ(manager->GetCurrentTotalTransferredFilesCount(), 22);
  int sessions =
      manager->GetMostSessionsOfSide(RCSyncSide(kit->Mangled("rc"), Version16(), kLinux));
  EXPECT_GE(sessions, 1);
  EXPECT_LE(sessions, 3);
  // One upload-in-progress report for the client, no failure.
  EXPECT_EQ(Events(501), std::vector<long long>{0x44000098});
  // The count of the job outlives its manager and is read as often as asked.
  EXPECT_EQ(CTransferMgrWrapper::GetTransferredFilesCount(501), 22);
}

TEST_F(PooledCopyTest, SharedFilesOfTwoSidesAreSentOnce) {
  SetPoolSize(4);
  std::vector<std::pair<std::string, std::string>> common;
  for (int i = 0; i < 12; ++i) common.push_back({"media/c" + std::to_string(i) + ".cab", "shared"});
  std::list<fileNode> made = MakeFiles(common);
  std::list<fileNode> shared;
  for (const fileNode& f : made)
    shared.emplace_back(f.path, 0, std::make_shared<KwSharedFileState>());
  // Each side's transfer list: the shared files (state 1) and one of its own.
  auto sideList = [&](const std::string& own) {
    std::list<fileNode> list;
    for (const fileNode& f : shared) list.emplace_back(f.path, 1, f.lock);
    list.emplace_back(own);
    MakeFiles({{own, own}});
    return list;
  };
  std::list<fileNode> a = sideList("own/a.txt");
  std::list<fileNode> b = sideList("own/b.txt");
  auto worker = WorkerTo("frc", 502);
  CTransferMgrWrapper wrapper(502);
  std::string destination = kit->Root("frc") + "/cache/KWMedia/16/Windows";
  // The two sides run at the same time, as two producers of one job.
  Outcome first, second;
  std::thread other([&] {
    auto worker2 = WorkerTo("frc", 502);
    CTransferMgrWrapper wrapper2(502);
    // Destination OS 0: the folder keeps this host's separators for frc.
    first = Copy(*worker2, wrapper2.GetRCTransferManager(), a, destination, kWindows, &shared,
                 nullptr, 0);
  });
  second = Copy(*worker, wrapper.GetRCTransferManager(), b, destination, 4, &shared, nullptr, 0);
  other.join();
  EXPECT_TRUE(first.ok) << std::hex << first.error;
  EXPECT_TRUE(second.ok) << std::hex << second.error;
  for (const fileNode& f : shared) {
    std::string name = f.path.substr(f.path.rfind('/') + 1);
    EXPECT_EQ(FrcPuts(name), 1u) << name;
    EXPECT_TRUE(f.IsSent()) << name;
  }
  EXPECT_EQ(FrcPuts("a.txt"), 1u);
  EXPECT_EQ(FrcPuts("b.txt"), 1u);
  EXPECT_EQ(FrcPuts(), 14u);
  EXPECT_EQ(wrapper.GetRCTransferManager()->GetCurrentTotalTransferredFilesCount(), 14);
}

// Faults of one copy: what the copy answers, what it records and reports,
// and how often the peer was sent the file.
TEST_F(PooledCopyTest, FaultsEndTheCopyWithTheirOwnCode) {
  SetPoolSize(2);
  MakeFiles({{"f/one.bin", "1"}, {"f/two.bin", "2"}});
  enum Gone { kNothing, kTheFile, kTheRoot };
  struct Case {
    std::string what;
    std::string peer;
    int refusals;    // files frc refuses first
    Gone gone;       // what of the source is gone during the copy
    bool quitFirst;  // the job control asks to quit before the copy
    bool ok;
    long long error;
    size_t puts;  // files frc accepted
    std::vector<long long> events;
  };
  const std::vector<Case> cases = {
      {"two refusals, then the file goes", "frc", 2, kNothing, false, true, 0, 1, {0x44000098}},
      {"three refusals", "frc", 3, kNothing, false, false, 0x4400008c, 0, {0x44000098, 0x4400008c}},
      {"a missing source file",
       "frc",
       0,
       kTheFile,
       false,
       false,
       0x440001a7,
       0,
       {0x44000098, 0x440001a7}},
      {"a source root that does not exist",
       "frc",
       0,
       kTheRoot,
       false,
       false,
       0x440001a7,
       0,
       {0x44000098, 0x440001a7}},
      {"attach refused: mh serves no update library",
       "mh",
       0,
       kNothing,
       false,
       false,
       0x440000e0,
       0,
       {0x44000098, 0x440000e0}},
      {"quit before the copy", "frc", 0, kNothing, true, false, 0x4400016c, 0, {}},
  };
  unsigned long jobId = 600;
  for (const Case& c : cases) {
    ++jobId;
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(FakeMH::RefuseNext(kit->Root("frc"), c.refusals));
    if (c.gone == kTheFile) std::remove((source + "/f/one.bin").c_str());
    if (c.gone == kTheRoot) {
      ASSERT_EQ(std::rename(source.c_str(), (source + ".away").c_str()), 0);
    }
    size_t putsBefore = FrcPuts();
    std::list<fileNode> list = {fileNode("f/one.bin")};
    auto worker = WorkerTo(c.peer, jobId);
    CTransferMgrWrapper wrapper(static_cast<long long>(jobId));
    KWJobCtrlClient control;
    ASSERT_NE(control.Init2(jobId, "client1", 7, 1, "", "client1"), 0);
    if (c.quitFirst) {
      ASSERT_TRUE(kwjobs::RequestQuit(jobId));
    }
    Outcome out = Copy(*worker, wrapper.GetRCTransferManager(), list, kit->Root("frc") + "/cache/f",
                       kLinux, nullptr, &control);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.error, c.error) << std::hex << out.error;
    EXPECT_EQ(FrcPuts() - putsBefore, c.puts);
    EXPECT_EQ(Events(static_cast<long long>(jobId)), c.events);
    if (c.quitFirst) {
      EXPECT_EQ(worker->CopyStatus(), 0x4400016c);
      EXPECT_TRUE(worker->JobQuit());
    }
    control.finishedWorkWithoutExit(120000);
    if (c.gone == kTheFile) MakeFiles({{"f/one.bin", "1"}});
    if (c.gone == kTheRoot) {
      ASSERT_EQ(std::rename((source + ".away").c_str(), source.c_str()), 0);
    }
  }
  // Every failed send was retried on a fresh session: the refusal came from
  // the peer's accept hook each time.
  EXPECT_EQ(Count(kwtest::ReadTextFile(kit->Root("frc") + "/fakemh/received.log"),
                  "the fake peer refuses this file"),
            5u);
}

// A quit that comes while the files are already queued stops the copy: the
// files still waiting in the queue are not sent. After its first file the
// receiver holds every offered file until each of the two sessions has one
// waiting; the quit comes then, while most of the 60 files wait in the queue,
// and only the files already offered may still arrive.
TEST_F(PooledCopyTest, AQuitDuringTheCopyStopsTheQueuedFiles) {
  SetPoolSize(2);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 60; ++i) files.push_back({"q/" + std::to_string(i) + ".bin", "q"});
  std::list<fileNode> list = MakeFiles(files);
  const unsigned long jobId = 650;
  auto worker = WorkerTo("frc", jobId);
  CTransferMgrWrapper wrapper(static_cast<long long>(jobId));
  KWJobCtrlClient control;
  ASSERT_NE(control.Init2(jobId, "client1", 7, 1, "", "client1"), 0);
  const std::string frc = kit->Root("frc");
  size_t putsAtQuit = 0;
  size_t inFlight = 0;
  bool bothHeld = false;
  std::thread quitter([&] {
    FakeMH::WaitFor(frc, "file", 1, 30000);
    FakeMH::HoldFiles(frc, true);
    // Both sessions wait in the receiver with an offered file: every file
    // before them is recorded, and nothing else is on its way.
    bothHeld = FakeMH::WaitFor(frc, "held", 2, 30000);
    putsAtQuit = FrcPuts();
    inFlight = FakeMH::Records(frc, "held").size();
    kwjobs::RequestQuit(jobId);
    FakeMH::HoldFiles(frc, false);
  });
  Outcome out = Copy(*worker, wrapper.GetRCTransferManager(), list, frc + "/cache", kLinux, nullptr,
                     &control);
  quitter.join();
  control.finishedWorkWithoutExit(120000);
  ASSERT_TRUE(bothHeld);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, 0x4400016c) << std::hex << out.error;
  // All 60 were queued before the quit; the workers saw it.
  const std::string log = Log();
  EXPECT_NE(log.find("total file count [60]"), std::string::npos) << log;
  EXPECT_NE(log.find("Quit signal detected for job id [650]"), std::string::npos) << log;
  // The files offered before the quit (one a session) may still arrive; no
  // file of the queue is offered after it.
  EXPECT_EQ(inFlight, 2u);
  EXPECT_GE(putsAtQuit, 1u);
  EXPECT_LE(FrcPuts(), putsAtQuit + inFlight) << log;
  EXPECT_LT(FrcPuts(), 60u);
}

// The copy reaches its source folder once, where the folder's path arrives,
// and sends every file from below that folder: the folder renamed away while
// the copy runs changes nothing the peer receives, whatever is put at its
// name, and a file the peer refuses three times is judged where it was sent
// from (it stands there: a failed send, not a missing file). One session: the
// receiver holds the first file offered while the later files wait in the
// queue, and the folder is moved then.
TEST_F(PooledCopyTest, EveryFileComesFromTheSourceFolderHeldWhenTheCopyBegan) {
  SetPoolSize(1);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"w/0.bin", "held 0"}, {"w/1.bin", "held 1"}, {"w/x/2.bin", "held 2"}, {"3.bin", "held 3"}};
  struct Case {
    std::string what;
    bool putAnother;  // another folder, other content under the same names, takes the name
    int refusals;     // files the peer refuses once the folder moved
    bool ok;
    long long error;
    std::vector<long long> events;
  };
  const std::vector<Case> cases = {
      {"another folder at the name", true, 0, true, 0, {0x44000098}},
      {"nothing at the name, the first file refused three times",
       false,
       3,
       false,
       0x4400008c,
       {0x44000098, 0x4400008c}},
  };
  unsigned long jobId = 660;
  const std::string frc = kit->Root("frc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++jobId;
    source = kit->Folder() + "/source" + std::to_string(jobId);
    std::list<fileNode> list = MakeFiles(files);
    auto worker = WorkerTo("frc", jobId);
    CTransferMgrWrapper wrapper(static_cast<long long>(jobId));
    const std::string destination = frc + "/cache/held" + std::to_string(jobId);
    const size_t heldBefore = FakeMH::Records(frc, "held").size();
    ASSERT_TRUE(FakeMH::HoldFiles(frc, true));
    bool held = false;
    bool moved = false;
    std::thread mover([&] {
      held = FakeMH::WaitFor(frc, "held", heldBefore + 1, 30000);
      moved = std::rename(source.c_str(), (source + ".away").c_str()) == 0;
      if (c.putAnother)
        for (const auto& f : files)
          moved = kwtest::WriteTextFile(source + "/" + f.first, "put in its place") && moved;
      moved = FakeMH::RefuseNext(frc, c.refusals) && moved;
      FakeMH::HoldFiles(frc, false);
    });
    Outcome out = Copy(*worker, wrapper.GetRCTransferManager(), list, destination);
    mover.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(moved);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.error, c.error) << std::hex << out.error << "\n" << Log();
    EXPECT_EQ(Events(static_cast<long long>(jobId)), c.events);
    if (!c.ok) continue;
    for (const auto& f : files)
      EXPECT_EQ(kwtest::ReadTextFile(destination + "/" + f.first), f.second) << f.first;
  }
}

TEST_F(PooledCopyTest, TheFirstErrorOfACopyWinsAndStopsItsOtherFiles) {
  SetPoolSize(1);
  // The first file is missing: three failed sends give 0x440001a7; the files
  // queued after it end without being sent.
  std::list<fileNode> list = {fileNode("gone/first.bin")};
  for (int i = 0; i < 5; ++i) {
    MakeFiles({{"later/" + std::to_string(i) + ".bin", "x"}});
    list.emplace_back("later/" + std::to_string(i) + ".bin");
  }
  auto worker = WorkerTo("frc", 700);
  CTransferMgrWrapper wrapper(700);
  Outcome out = Copy(*worker, wrapper.GetRCTransferManager(), list, kit->Root("frc") + "/cache");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, 0x440001a7) << std::hex << out.error;
  EXPECT_EQ(FrcPuts(), 0u);
  EXPECT_EQ(Events(700), (std::vector<long long>{0x44000098, 0x440001a7}));
}

TEST_F(PooledCopyTest, ATimedOutSideIsCancelledAloneAndTheNextSideOfTheJobStillGoes) {
  // The producer's wait is one host minute; a send waits 1200 host seconds.
  ScaleClock(0.002);
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nSyncup10PlusUpdatesTimeOutInMin", 1));
  SetPoolSize(2);
  std::list<fileNode> stuck = MakeFiles({{"s/1.bin", "1"}, {"s/2.bin", "2"}, {"s/3.bin", "3"}});
  // frc stops answering: its attach never completes.
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGSTOP), 0);
  auto worker = WorkerTo("frc", 800);
  CTransferMgrWrapper wrapper(800);
  CRCTransferMgr* manager = wrapper.GetRCTransferManager();
  Outcome out = Copy(*worker, manager, stuck, kit->Root("frc") + "/cache/s");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, 0x44000226) << std::hex << out.error;
  EXPECT_EQ(manager->GetTimeOutSeconds(), 60);
  ASSERT_EQ(::kill(kit->Pid("frc"), SIGCONT), 0);
  kwclock::SetScale(1.0);
  EXPECT_NE(Log().find("Timed out waiting for transfer to complete, sending quit signal"),
            std::string::npos);

  // The same job's manager still dispatches for the next side.
  std::list<fileNode> next = MakeFiles({{"n/1.bin", "n1"}, {"n/2.bin", "n2"}});
  auto toRc = WorkerTo("rc", 800);
  Outcome second = Copy(*toRc, manager, next, rcCache);
  EXPECT_TRUE(second.ok) << std::hex << second.error << "\n" << Log();
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + "/n/2.bin"), "n2");
}

TEST_F(PooledCopyTest, AReceiverKilledMidTransferEndsTheCopyWithAnErrorAndNoPartialFile) {
  SetPoolSize(2);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 4; ++i)
    files.push_back({"big/" + std::to_string(i) + ".img", std::string(24u << 20, 'a' + i)});
  std::list<fileNode> list = MakeFiles(files);
  std::string destination = rcCache + "/big";
  // Kill rc as soon as bytes of a file arrive.
  std::thread killer([&] {
    for (int i = 0; i < 20000; ++i) {
      DIR* d = ::opendir(destination.c_str());
      if (d != nullptr) {
        bool any = false;
        while (dirent* e = ::readdir(d))
          if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) any = true;
        ::closedir(d);
        if (any) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(kit->Pid("rc"), SIGKILL);
  });
  auto worker = WorkerTo("rc", 900);
  CTransferMgrWrapper wrapper(900);
  Outcome out = Copy(*worker, wrapper.GetRCTransferManager(), list, destination);
  killer.join();
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.error == 0x440000e0 || out.error == 0x4400008c) << std::hex << out.error;
  // Whatever stands at a final name arrived whole.
  for (const auto& f : files) {
    std::string path = rcCache + "/" + f.first;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), f.second.size());
    }
  }
  kit->Stop("rc");
}

}  // namespace
