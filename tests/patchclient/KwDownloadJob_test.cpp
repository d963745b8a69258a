// The software download job end to end over loopback: this process plays
// the Mainhost and sends the download request to "ua", a host whose service
// runs the library; the job brings a generated release from the test
// download center (nginx, or the scripted server for faults) into ua's
// software cache while the Mainhost reads its status records (opcode 2).
// The fake Mainhost's service records the job-manager reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwMessages.h"
#include "platform/KwNetConfig.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/LinkCases.h"
#include "support/LoopbackBlock.h"
#include "support/ProgramGate.h"
#include "support/ReleaseFixture.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

const int kWin = 3;
const int kLinux = 16;
const int kCenterDown = 0x44000205;
const int kInterrupted = 0x44000061;

// What the Mainhost saw of one job.
struct JobView {
  int ack = -1;                               // error code of the acknowledgement
  bool ended = false;                         // a final status arrived
  int64_t status = -1;                        // the final event id
  int64_t total = 0;                          // files announced (over all levels)
  int64_t downloaded = 0;                     // files fetched (over all levels)
  std::map<int, std::set<int64_t> > osCodes;  // every per-OS code seen
  int polls = 0;
};

// Lists the level the request downloads, with the OSes it targets, as the
// release the request still wants: the obsolete-media clean-up at the job's
// end then removes the feature-release folders of other levels.
void ListTheDownloadedLevel(UpdatePatches::AkamaiDownloadReq& request) {
  const UpdatePatches::FRConfig* target = request.getFrConfig();
  ASSERT_TRUE(target != nullptr && target->getSpVersion() != nullptr);
  UpdatePatches::FilesForRel level;
  level.setSpVersion(*target->getSpVersion());
  level.makeOsFiles();
  const CNObjectList* oses = target->getOsConfigs();
  for (size_t i = 0; oses != nullptr && i < oses->size(); ++i) {
    UpdatePatches::FilesForOS side;
    side.setOsId(oses->at<UpdatePatches::OSConfig>(i)->getOsId());
    level.addOsFiles(side);
  }
  UpdatePatches::AkamaiDownloadParams params = *request.getDownloadParams();
  params.makeCdnReleaseFiles();
  params.addCdnReleaseFiles(level);
  request.setDownloadParams(params);
}

class DownloadJobTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    StartMainhost(m_hosts);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kit->ServeLibrary("ua", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->SetNumber("ua", "EventManager", "nDebugLevel", 10));
    uaRoot = kit->Root("ua");
    cacheRoot = uaRoot + "/cache";
    ASSERT_TRUE(kit->SetString("ua", "Base", "dHOME", uaRoot + "/base"));
    ASSERT_TRUE(kit->SetString("ua", "Base", "dBASEHOME", uaRoot + "/base"));
    // The download goes into ua's own software cache.
    ASSERT_TRUE(kit->SetString("ua", "SoftwareCache", "dSoftwareCacheRoot", cacheRoot));
    ASSERT_TRUE(kwtest::MakeFolders(cacheRoot));
    BeforeUaStarts();
    std::string error;
    ASSERT_TRUE(kit->Start("ua", &error)) << error;
    kit->Use("mh");
    center.reset(new kwtest::TempFolder("kwdc"));
    dcRoot = center->Sub("root");
  }

  void TearDown() override {
    nginx.reset();
    scripted.reset();
    MainhostClientTest::TearDown();
  }

  // What a case changes in ua's registry before its service starts.
  virtual void BeforeUaStarts() {}

  void Serve(const kwtest::GeneratedRelease& release) {
    ASSERT_TRUE(release.Write(dcRoot));
    nginx.reset(new kwtest::NginxCenter(center->Sub("nginx"), dcRoot));
    ASSERT_TRUE(nginx->Ok());
  }

  std::unique_ptr<CKwNetwork> Session() {
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    CTqError error = session->Attach_RemoteDLL(kit->Mangled("ua").c_str(), &keys, nullptr, 30);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) session.reset();
    return session;
  }

  // Sends the request and keeps its session open while the job runs.
  std::unique_ptr<CKwNetwork> Start(const UpdatePatches::AkamaiDownloadReq& request,
                                    JobView& view) {
    std::unique_ptr<CKwNetwork> session = Session();
    if (!session) return session;
    EXPECT_FALSE(
        session->SendXMLMessage(const_cast<UpdatePatches::AkamaiDownloadReq*>(&request), 0, -1)
            .IsError());
    std::unique_ptr<CNMessageBase> ack = kwtest::ReceiveXml(*session, 60);
    if (ack && ack->getTagID() == UpdatePatches::GenericResponse::kTag)
      view.ack = static_cast<int>(ack->getint64(UpdatePatches::GenericResponse::kFieldErrorCode));
    return session;
  }

  // One status query (opcode 2); false when no status is recorded.
  bool Poll(long long job, JobView& view) {
    std::unique_ptr<CKwNetwork> session = Session();
    if (!session) return false;
    UpdatePatches::AkamaiDownloadReq query;
    query.setCdnJobId(job);
    query.setDownloadOpcode(2);
    EXPECT_FALSE(session->SendXMLMessage(&query, 0, -1).IsError());
    std::unique_ptr<CNMessageBase> reply = kwtest::ReceiveXml(*session, 60);
    ++view.polls;
    if (!reply || reply->getTagID() != UpdatePatches::AkamaiDownloadResp::kTag) return false;
    UpdatePatches::AkamaiDownloadResp status(*reply);
    view.total = status.getTotalFiles();
    view.downloaded = status.getDownloadedFiles();
    if (const UpdatePatches::FRConfig* fr = status.getFrSideResults()) {
      for (size_t i = 0; fr->getOsConfigs() != nullptr && i < fr->getOsConfigs()->size(); ++i) {
        auto* os = fr->getOsConfigs()->at<UpdatePatches::OSConfig>(i);
        view.osCodes[static_cast<int>(os->getOsId())].insert(os->getResultCode());
      }
    }
    if (status.isSetDownloadStatus()) {
      view.ended = true;
      view.status = status.getDownloadStatus();
    }
    return true;
  }

  JobView Run(const UpdatePatches::AkamaiDownloadReq& request,
              const std::function<void(JobView&)>& whileRunning = nullptr) {
    JobView view;
    std::unique_ptr<CKwNetwork> session = Start(request, view);
    const long long job = request.getCdnJobId();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!view.ended && std::chrono::steady_clock::now() < end) {
      Poll(job, view);
      if (whileRunning) whileRunning(view);
      if (!view.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return view;
  }

  // Requests of the download center since the last call, by path.
  std::map<std::string, int> Requests() {
    std::map<std::string, int> out;
    const std::string log = center->Sub("nginx/access.log");
    std::istringstream in(kwtest::SettledAccessLog(log));
    std::string line;
    while (std::getline(in, line)) {
      size_t blank = line.find(' ');
      if (blank != std::string::npos) ++out[line.substr(blank + 1)];
    }
    std::ofstream(log.c_str(), std::ios::trunc).close();
    return out;
  }

  std::string UaLog() { return kwtest::ReadTextFile(uaRoot + "/log/AutoInstall.log"); }

  // The release served by the scripted server: every file as it is, the
  // files of faults as scripted.
  void ServeScripted(const kwtest::GeneratedRelease& release,
                     const std::map<std::string, kwtest::ScriptedServer::Script>& faults) {
    ASSERT_TRUE(release.Write(dcRoot));
    scripted.reset(new kwtest::ScriptedServer());
    for (const auto& file : kwtest::TreeContents(dcRoot))
      scripted->Set("/" + file.first, {kwtest::ScriptedServer::kServe, file.second});
    for (const auto& fault : faults) {
      kwtest::ScriptedServer::Script script = fault.second;
      if (script.body.empty()) script.body = kwtest::ReadTextFile(dcRoot + "/" + fault.first);
      scripted->Set("/" + fault.first, script);
    }
  }

  // Asks ua, as the Mainhost, to stop the job.
  void Quit(long long job) {
    std::unique_ptr<CKwNetwork> session = Session();
    ASSERT_TRUE(session);
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(job);
    ASSERT_FALSE(session->SendXMLMessage(&quit, 0, -1).IsError());
    kwtest::ReceiveXml(*session, 10);
  }

  std::vector<std::string> m_hosts = {"ua"};
  std::unique_ptr<kwtest::TempFolder> center;
  std::unique_ptr<kwtest::NginxCenter> nginx;
  std::unique_ptr<kwtest::ScriptedServer> scripted;
  std::string uaRoot, cacheRoot, dcRoot;
};

// An empty cache gets the whole release: the tree the release describes,
// progress that adds up, per-OS codes 0; a second run fetches nothing but
// the configuration and the description files.
TEST_F(DownloadJobTest, EmptyCacheGetsTheReleaseAndASecondRunFetchesNoPayload) {
  kwtest::GeneratedRelease release;
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  const std::string source = "http://" + nginx->HttpServer();
  JobView first = Run(release.Request(7001, source, cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(first.ended) << UaLog();
  EXPECT_EQ(0, first.ack);
  EXPECT_EQ(0, first.status) << UaLog();
  EXPECT_GT(first.total, 0);
  EXPECT_EQ(first.total, first.downloaded);
  for (int os : {kWin, kLinux}) {
    ASSERT_EQ(1u, first.osCodes.count(os)) << os;
    EXPECT_EQ((std::set<int64_t>{0}), first.osCodes[os]) << os;
  }
  EXPECT_EQ(release.ExpectedCache(), kwtest::TreeContents(cacheRoot));
  struct stat st;
  const std::string installer = cacheRoot + "/" + release.LocalUpdatesFolder(kLinux);
  ASSERT_EQ(0, stat((installer.substr(0, installer.rfind('/')) + "/InstallUpdates").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  // The get phase, however short, ends as complete.
  const std::string log = UaLog();
  EXPECT_NE(std::string::npos, log.find("All files has been downloaded, total number [" +
                                        std::to_string(first.total) + "]"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Quit signal received")) << log;

  std::map<std::string, int> requests = Requests();
  for (const std::string& path : release.PayloadPaths()) EXPECT_EQ(1, requests["/" + path]) << path;

  JobView second = Run(release.Request(7002, source, cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(second.ended);
  EXPECT_EQ(0, second.status) << UaLog();
  EXPECT_EQ(0, second.total);
  EXPECT_EQ(release.ExpectedCache(), kwtest::TreeContents(cacheRoot));
  for (const auto& request : Requests()) {
    const std::string& path = request.first;
    bool description =
        path.find(".xml") != std::string::npos || path.find(".description") != std::string::npos;
    EXPECT_TRUE(description) << "fetched again: " << path;
  }
}

// Faults of single files: a file the download center does not have and a
// body cut short fail the job with the fetch event and leave no file behind;
// the side of the other OS is still fetched.
TEST_F(DownloadJobTest, MissingAndShortFilesFailTheJobAndLeaveNothingPartial) {
  kwtest::GeneratedRelease release;
  const std::vector<std::string> payload = release.PayloadPaths();
  ASSERT_GE(payload.size(), 2u);
  struct Case {
    kwtest::ScriptedServer::Action action;
    long long job;
  } cases[] = {{kwtest::ScriptedServer::kNotFound, 7111},
               {kwtest::ScriptedServer::kCutShort, 7112}};
  for (const Case& c : cases) {
    kwtest::RemoveTree(cacheRoot);
    ASSERT_TRUE(kwtest::MakeFolders(cacheRoot));
    const std::string broken = payload[1];
    ASSERT_NO_FATAL_FAILURE(ServeScripted(release, {{broken, {c.action, ""}}}));
    JobView view =
        Run(release.Request(c.job, "http://" + scripted->Server(), cacheRoot, kit->Mangled("ua")));
    ASSERT_TRUE(view.ended) << UaLog();
    EXPECT_EQ(0x44000046, view.status) << UaLog();
    EXPECT_LT(view.downloaded, view.total);
    const std::string name = broken.substr(broken.rfind('/') + 1);
    for (const auto& file : kwtest::TreeContents(cacheRoot))
      EXPECT_EQ(std::string::npos, file.first.find(name)) << file.first;
    // The broken file is of the Windows side; the other side is fetched whole.
    EXPECT_EQ(1, scripted->Requests("/" + payload.back())) << UaLog();
  }
}

// Win32 and WinX64 share one media folder. After a complete first job, the
// cached copy of one Win32 file is damaged and the download center answers
// 404 for it: the second job fails on Win32 while WinX64 has nothing to do
// and succeeds. Every other Win32 file stays in the cache, whole, beside the
// complete WinX64 media.
TEST_F(DownloadJobTest, AFailedWindowsSideKeepsItsValidFilesInTheSharedMedia) {
  kwtest::GeneratedRelease::Options options;
  options.oses = {1, kWin};
  kwtest::GeneratedRelease release(options);
  const std::map<std::string, std::string> expected = release.ExpectedCache();
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  JobView first =
      Run(release.Request(7131, "http://" + nginx->HttpServer(), cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(first.ended) << UaLog();
  ASSERT_EQ(0, first.status) << UaLog();
  ASSERT_EQ(expected, kwtest::TreeContents(cacheRoot));

  std::string broken;
  for (const std::string& path : release.PayloadPaths())
    if (path.find("BinaryPayload32/") != std::string::npos && broken.empty()) broken = path;
  ASSERT_FALSE(broken.empty());
  const std::string brokenName = broken.substr(broken.rfind('/') + 1);
  for (const auto& file : expected)
    if (file.first.find("BinaryPayload32/" + brokenName) != std::string::npos) {
      ASSERT_TRUE(kwtest::WriteTextFile(cacheRoot + "/" + file.first, "damaged"));
    }
  ASSERT_NO_FATAL_FAILURE(
      ServeScripted(release, {{broken, {kwtest::ScriptedServer::kNotFound, ""}}}));
  JobView second =
      Run(release.Request(7132, "http://" + scripted->Server(), cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(second.ended) << UaLog();
  EXPECT_EQ(0x44000046, second.status) << UaLog();
  EXPECT_EQ(1, scripted->Requests("/" + broken));

  int win32Files = 0;
  int win64Files = 0;
  for (const auto& file : expected) {
    // The media's payload of each side (the updates lie apart).
    const bool win32 = file.first.find("/BinaryPayload32/file32_") != std::string::npos;
    const bool win64 = file.first.find("/Pkg/file") != std::string::npos;
    if ((!win32 && !win64) || file.first.find(brokenName) != std::string::npos) continue;
    (win32 ? win32Files : win64Files) += 1;
    EXPECT_TRUE(file.second == kwtest::ReadTextFile(cacheRoot + "/" + file.first))
        << "missing or changed: " << file.first;
  }
  EXPECT_EQ(options.filesPerOs - 1, win32Files);
  EXPECT_EQ(options.filesPerOs, win64Files);
}

// A file of the cache whose newer version arrives damaged: the job fails
// with the fetch event, the Windows side fails on the checksum, and the
// older copy in the cache is still there byte for byte, with nothing beside it.
TEST_F(DownloadJobTest, DamagedBytesLeaveTheCachedCopyWhole) {
  kwtest::GeneratedRelease release;
  const std::string path = release.PayloadPaths()[1];  // of the Windows side
  const std::string name = path.substr(path.rfind('/') + 1);
  ASSERT_TRUE(release.Write(dcRoot));
  const std::string published = kwtest::ReadTextFile(dcRoot + "/" + path);
  ASSERT_FALSE(published.empty());
  std::string local;
  for (const auto& file : release.ExpectedCache())
    if (file.second == published && file.first.size() > name.size() &&
        file.first.compare(file.first.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
      local = file.first;
  ASSERT_FALSE(local.empty()) << path;
  const std::string older = "the copy of " + name + " from the level before\n";
  kwtest::WriteTextFile(cacheRoot + "/" + local, older);
  std::string damaged = published;
  damaged[damaged.size() / 2] ^= 0x20;
  ASSERT_NO_FATAL_FAILURE(
      ServeScripted(release, {{path, {kwtest::ScriptedServer::kServe, damaged}}}));
  JobView view =
      Run(release.Request(7131, "http://" + scripted->Server(), cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(view.ended) << UaLog();
  EXPECT_EQ(0x44000046, view.status) << UaLog();
  EXPECT_EQ(1, scripted->Requests("/" + path));
  EXPECT_NE((std::set<int64_t>{0}), view.osCodes[kWin]);
  // The refusal is the checksum's, named with the file it was meant for.
  const std::string log = UaLog();
  EXPECT_NE(std::string::npos, log.find("differs from")) << log;
  EXPECT_NE(std::string::npos, log.find(name + "], not taking it")) << log;
  EXPECT_EQ(older, kwtest::ReadTextFile(cacheRoot + "/" + local));
  for (const auto& file : kwtest::TreeContents(cacheRoot))
    EXPECT_EQ(std::string::npos, file.first.find("kwfetch.")) << file.first;
}

// Older CU folders that a level queues for deletion (caller type 3) stay when
// the level fails: a level whose file the download center does not have
// keeps them, and says so.
TEST_F(DownloadJobTest, AFailedLevelKeepsTheQueuedCUFolders) {
  kwtest::GeneratedRelease release;
  const std::vector<std::string> payload = release.PayloadPaths();
  ASSERT_GE(payload.size(), 2u);
  // CU3 is older than the newest CU folder: the level queues it.
  std::map<int, std::string> olderCU;
  for (int os : {kWin, kLinux}) {
    const std::string root = cacheRoot + "/" + release.LocalReleaseFolder(os);
    ASSERT_FALSE(release.LocalReleaseFolder(os).empty());
    for (const char* cu : {"CU3", "CU5"})
      ASSERT_TRUE(kwtest::WriteTextFile(root + "/" + cu + "/kept.txt", cu));
    olderCU[os] = root + "/CU3";
  }
  const std::string broken = payload[1];
  ASSERT_NO_FATAL_FAILURE(
      ServeScripted(release, {{broken, {kwtest::ScriptedServer::kNotFound, ""}}}));
  UpdatePatches::AkamaiDownloadReq request =
      release.Request(7131, "http://" + scripted->Server(), cacheRoot, kit->Mangled("ua"));
  request.getDownloadParams()->setDownloadType(3);
  JobView view = Run(request);
  ASSERT_TRUE(view.ended) << UaLog();
  EXPECT_EQ(0x44000046, view.status) << UaLog();
  const std::string log = UaLog();
  for (int os : {kWin, kLinux}) {
    SCOPED_TRACE(os);
    EXPECT_EQ("CU3", kwtest::ReadTextFile(olderCU[os] + "/kept.txt"));
    EXPECT_NE(std::string::npos,
              log.find("Keeping folder [" + olderCU[os] + "]: the release level did not succeed"))
        << log;
  }
}

// A quit request while a get hangs on a throttled file: the job ends as
// interrupted, and its progress thread ends with it.
TEST_F(DownloadJobTest, QuitDuringAThrottledGet) {
  kwtest::GeneratedRelease release;
  const std::string slow = release.PayloadPaths()[0];
  kwtest::ScriptedServer::Script throttle{kwtest::ScriptedServer::kThrottle, "", 120000};
  ASSERT_NO_FATAL_FAILURE(ServeScripted(release, {{slow, throttle}}));
  const long long job = 7121;
  bool asked = false;
  auto start = std::chrono::steady_clock::now();
  JobView view =
      Run(release.Request(job, "http://" + scripted->Server(), cacheRoot, kit->Mangled("ua")),
          [&](JobView&) {
            if (!asked && scripted->Requests("/" + slow) > 0) {
              Quit(job);
              asked = true;
            }
          });
  ASSERT_TRUE(asked);
  ASSERT_TRUE(view.ended) << UaLog();
  EXPECT_EQ(kInterrupted, view.status) << UaLog();
  // The quit cut the transfer short: it did not wait for the throttled body
  // nor for the 60 s stall limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
  const std::string log = UaLog();
  EXPECT_NE(std::string::npos, log.find("failed with [0x8c200009]")) << log;
  EXPECT_NE(std::string::npos, log.find("Quit signal received, got"));
  // Nothing half-fetched is left in the cache.
  const std::string name = slow.substr(slow.rfind('/') + 1);
  for (const auto& file : kwtest::TreeContents(cacheRoot))
    EXPECT_EQ(std::string::npos, file.first.find(name)) << file.first;
}

// A download center that does not answer: the job ends with 0x44000205 and
// names the download center; nothing is written into the cache.
TEST_F(DownloadJobTest, DownloadCenterDown) {
  kwtest::GeneratedRelease release;
  const kwtest::ClosedPort closed;
  const std::string source = "http://" + closed.Server();
  JobView view = Run(release.Request(7101, source, cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(view.ended);
  EXPECT_EQ(kCenterDown, view.status);
  EXPECT_NE(std::string::npos, UaLog().find(closed.Server()));
  EXPECT_TRUE(kwtest::TreeContents(cacheRoot).empty());
}

// Requests that name no usable source or cache: refused before anything is
// written, still acknowledged; a scheme other than http/https is a
// media-access failure.
TEST_F(DownloadJobTest, BadSchemesAndCacheRootsWriteNothing) {
  kwtest::GeneratedRelease release;
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  const std::string sentinel = uaRoot + "/KWMedia";
  struct Case {
    std::string source;
    std::string root;
    int ack;
  } cases[] = {
      {"ftp://" + nginx->HttpServer(), cacheRoot, 0},
      {"xhttp://" + nginx->HttpServer(), cacheRoot, 0},
      {"http://" + nginx->HttpServer(), "", 1},
      {"http://" + nginx->HttpServer(), "relative/cache", 1},
  };
  long long job = 7201;
  for (const Case& c : cases) {
    JobView view = Run(release.Request(job++, c.source, c.root, kit->Mangled("ua")));
    ASSERT_TRUE(view.ended) << c.source << " " << c.root;
    EXPECT_EQ(c.ack, view.ack);
    EXPECT_NE(0, view.status);
    EXPECT_TRUE(kwtest::TreeContents(cacheRoot).empty());
    EXPECT_FALSE(clienttest::Exists(sentinel));
  }
  EXPECT_TRUE(Requests().empty());
}

// A request whose cache root lies outside ua's software cache (an outside
// folder, the same reached by ".." or by a link inside the cache, the cut
// root of caller type 2, a name that only begins like the cache) is refused
// before anything is written: acknowledged with 1, the failure as its final
// status, a log line naming the root; the outside folder, which holds an
// older update pack, is left exactly as it was, and nothing is fetched.
TEST_F(DownloadJobTest, CacheRootsOutsideTheSoftwareCacheAreRefused) {
  kwtest::GeneratedRelease release;
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  const std::string outside = uaRoot + "/outside";
  const std::string updates = release.LocalUpdatesFolder(kLinux);
  const std::string olderPack = updates.substr(0, updates.rfind('/')) + "/CU1/older.txt";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + olderPack, "older update pack"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWMedia/keep.txt", "kept"));
  ASSERT_EQ(0, symlink(outside.c_str(), (cacheRoot + "/away").c_str()));
  const std::map<std::string, std::string> before = kwtest::TreeContents(outside);
  struct Case {
    std::string root;
    int callerType;
  } cases[] = {
      {outside, 1},
      {outside, 3},
      {cacheRoot + "/../outside", 3},
      {cacheRoot + "/away", 3},
      {outside + "/KWMedia/11.0.0", 2},
      {cacheRoot + "2", 1},
  };
  long long job = 7251;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " caller type " + std::to_string(c.callerType));
    UpdatePatches::AkamaiDownloadReq request =
        release.Request(job++, "http://" + nginx->HttpServer(), c.root, kit->Mangled("ua"));
    UpdatePatches::AkamaiDownloadParams params(*request.getDownloadParams());
    params.setDownloadType(c.callerType);
    request.setDownloadParams(params);
    JobView view = Run(request);
    ASSERT_TRUE(view.ended) << UaLog();
    EXPECT_EQ(1, view.ack);
    EXPECT_EQ(0x44000001, view.status);
    EXPECT_NE(std::string::npos, UaLog().find("Software cache root [" + c.root +
                                              "] of the download request is refused"))
        << UaLog();
    EXPECT_EQ(before, kwtest::TreeContents(outside));
    EXPECT_FALSE(clienttest::Exists(cacheRoot + "2"));
  }
  EXPECT_EQ((std::set<std::string>{"away"}), kwtest::FolderNames(cacheRoot));
  EXPECT_TRUE(Requests().empty());
}

// Everything below folder, links not followed: path -> "folder", "link to
// <target>" or the file's content.
std::map<std::string, std::string> TreeSnapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string rel = path.substr(folder.size() + 1);
    if (it->is_symlink(ec))
      out[rel] = "link to " + std::filesystem::read_symlink(it->path(), ec).string();
    else if (it->is_directory(ec))
      out[rel] = "folder";
    else
      out[rel] = kwtest::ReadTextFile(path);
  }
  return out;
}

// Links that a local user planted below ua's cache root where the job
// expects folders: at the release's folder (every side works below it) and
// at the Linux side's folder of CU packs, each leading to an outside folder
// laid out as the cache would be there: older CU packs, an updates folder,
// an update the release does not list and, behind the release's folder, an
// older feature release and the folder of an OS the request does not want
// (the request lists its level, so the job removes what it no longer
// wants). For caller types 1 and 3 (which also deletes older CU packs) the
// job neither writes, renames nor deletes through a link: the outside tree
// is exactly as it was, the link is still there, each side whose folders lie
// behind a link fails with the line that refuses the link, and a side
// without one still completes.
TEST_F(DownloadJobTest, LinksBelowTheCacheRootAreNotFollowed) {
  kwtest::GeneratedRelease release;
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  const std::string outside = uaRoot + "/outside";
  const std::string releaseFolder = "KWMedia/11.0.0";
  const std::string linuxLevel = release.LocalReleaseFolder(kLinux);
  const std::string unixTail = "/Unix/linux-x8664/LooseUpdates";
  ASSERT_EQ(0u, linuxLevel.find(releaseFolder + "/")) << linuxLevel;
  ASSERT_EQ(linuxLevel.size() - unixTail.size(), linuxLevel.rfind(unixTail)) << linuxLevel;
  const std::string levelFolder =  // "SP20_512_R3", below the release's folder
      linuxLevel.substr(releaseFolder.size() + 1,
                        linuxLevel.size() - unixTail.size() - releaseFolder.size() - 1);
  struct Case {
    std::string link;  // relative to the cache root
    int callerType;
    bool windowsFails;  // the Windows side's folders lie behind the link too
  } cases[] = {
      {releaseFolder, 1, true},
      {releaseFolder, 3, true},
      {linuxLevel, 1, false},
      {linuxLevel, 3, false},
  };
  long long job = 7301;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " caller type " + std::to_string(c.callerType));
    kwtest::RemoveTree(cacheRoot);
    kwtest::RemoveTree(outside);
    ASSERT_TRUE(kwtest::MakeFolders(cacheRoot));
    // The outside folder holds what the cache would hold at the link's place
    // (the Linux side's level; the Windows side's folders are not there, so
    // a folder made through the link would show).
    const std::string below = outside + linuxLevel.substr(c.link.size());
    for (const char* file : {"CU1/older.txt", "CU5/newer.txt", "Updates/update.txt",
                             "11.0.0B80-SP20-old-1/Config/update.ini"})
      ASSERT_TRUE(kwtest::WriteTextFile(below + "/" + file, file));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/keep.txt", "outside the cache"));
    if (c.link == releaseFolder) {
      ASSERT_TRUE(kwtest::WriteTextFile(outside + "/SP19_400_R1/keep.txt", "older release"));
      ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + levelFolder + "/Unix/aix-ppc/keep.txt",
                                        "unwanted OS"));
    }
    const std::string link = cacheRoot + "/" + c.link;
    ASSERT_TRUE(kwtest::MakeFolders(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));
    const std::map<std::string, std::string> before = TreeSnapshot(outside);

    UpdatePatches::AkamaiDownloadReq request =
        release.Request(job++, "http://" + nginx->HttpServer(), cacheRoot, kit->Mangled("ua"));
    UpdatePatches::AkamaiDownloadParams params(*request.getDownloadParams());
    params.setDownloadType(c.callerType);
    UpdatePatches::FilesForRel wanted;
    wanted.setReleaseId(16);
    wanted.setSpVersion(*request.getFrConfig()->getSpVersion());
    wanted.makeOsFiles();
    for (int os : {kWin, kLinux}) {
      UpdatePatches::FilesForOS side;
      side.setOsId(os);
      wanted.addOsFiles(side);
    }
    params.makeCdnReleaseFiles();
    params.addCdnReleaseFiles(wanted);
    request.setDownloadParams(params);
    JobView view = Run(request);
    ASSERT_TRUE(view.ended) << UaLog();
    EXPECT_EQ(0, view.ack);
    EXPECT_NE(0, view.status) << UaLog();
    EXPECT_EQ(before, TreeSnapshot(outside));
    char target[4096] = {0};
    EXPECT_EQ(static_cast<ssize_t>(outside.size()),
              readlink(link.c_str(), target, sizeof(target) - 1));
    EXPECT_EQ(outside, std::string(target));
    const std::string log = UaLog();
    EXPECT_TRUE(kwtest::SaysRefused(log, link)) << log;
    EXPECT_NE((std::set<int64_t>{0}), view.osCodes[kLinux]);
    if (c.windowsFails)
      EXPECT_NE((std::set<int64_t>{0}), view.osCodes[kWin]);
    else
      EXPECT_EQ((std::set<int64_t>{0}), view.osCodes[kWin]);
  }
}

// The job holds the cache root its request names for the job's length: a
// folder inside ua's configured software cache (neither the host root nor
// the configured root itself), reached once at the job's start. One payload
// file is held back by the download center; while it is, the root is
// removed, or renamed away, and a new folder made at its name. A removed
// root fails the job with the line that says its root went, as the job's
// failure. A renamed one is the root the job goes on in: the media of both
// sides, the file held back among them, are there whole. Either way nothing
// of the job is written into the new folder at the name, and a second job
// asked for meanwhile (a release of the Linux side alone, from a second
// download center), served on another thread, works below the new folder
// (the name as it stands), not below the first job's root: the new folder
// ends as the second release alone.
TEST_F(DownloadJobTest, AJobWhoseCacheRootIsReplacedFailsAndWritesNothingAtTheName) {
  kwtest::GeneratedRelease release;
  kwtest::GeneratedRelease::Options linuxOnly;
  linuxOnly.oses = {kLinux};
  const kwtest::GeneratedRelease otherRelease(linuxOnly);
  const std::string otherRoot = center->Sub("other");
  ASSERT_TRUE(otherRelease.Write(otherRoot));
  kwtest::NginxCenter otherCenter(center->Sub("nginx-other"), otherRoot);
  ASSERT_TRUE(otherCenter.Ok());
  const std::string otherSource = "http://" + otherCenter.HttpServer();
  const std::string slow = release.PayloadPaths()[0];
  // Answered after 3 s: the swap happens while it waits.
  kwtest::ScriptedServer::Script held{kwtest::ScriptedServer::kServe, "", 3000, 0, "/never-asked"};
  ASSERT_NO_FATAL_FAILURE(ServeScripted(release, {{slow, held}}));
  const std::string source = "http://" + scripted->Server();
  const struct {
    const char* name;
    bool removed;  // else renamed away
    long long first, second;
  } rows[] = {{"removed", true, 7401, 7402}, {"renamed", false, 7403, 7404}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string jobRoot = cacheRoot + "/job-" + row.name;
    const std::string moved = jobRoot + ".moved";
    ASSERT_TRUE(kwtest::MakeFolders(jobRoot));
    const int asked = scripted->Requests("/" + slow);
    bool swapped = false;
    JobView other;
    std::unique_ptr<CKwNetwork> otherSession;
    JobView view =
        Run(release.Request(row.first, source, jobRoot, kit->Mangled("ua")), [&](JobView&) {
          if (swapped || scripted->Requests("/" + slow) == asked) return;
          if (row.removed) {
            // The job goes on writing below the root while it is removed: a
            // file that lands mid-removal keeps the folder, so remove again
            // until the root itself is gone.
            struct stat st;
            for (int tries = 0; tries < 100 && lstat(jobRoot.c_str(), &st) == 0; ++tries)
              kwtest::RemoveTree(jobRoot);
            ASSERT_NE(0, lstat(jobRoot.c_str(), &st)) << jobRoot << " survived its removal";
          } else
            ASSERT_EQ(0, rename(jobRoot.c_str(), moved.c_str()));
          ASSERT_TRUE(kwtest::MakeFolders(jobRoot));
          swapped = true;
          otherSession = Start(
              otherRelease.Request(row.second, otherSource, jobRoot, kit->Mangled("ua")), other);
        });
    ASSERT_TRUE(swapped) << view.status << " " << UaLog();
    ASSERT_TRUE(view.ended) << UaLog();
    const std::string line = "Software cache root [" + jobRoot + "] was removed while the job ran";
    const std::string log = UaLog();
    if (row.removed) {
      EXPECT_NE(0, view.status) << log;
      EXPECT_NE(std::string::npos, log.find(line)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find(line)) << log;
      // The media of both sides, the file held back among them, are whole
      // in the renamed root.
      const std::map<std::string, std::string> inMoved = kwtest::TreeContents(moved);
      size_t media = 0;
      for (const auto& file : release.ExpectedCache()) {
        bool ofMedia = false;
        for (int os : {kWin, kLinux})
          ofMedia = ofMedia || file.first.rfind(release.LocalMediaFolder(os) + "/", 0) == 0;
        if (!ofMedia || file.first.find("/LooseUpdates/") != std::string::npos) continue;
        ++media;
        auto found = inMoved.find(file.first);
        EXPECT_TRUE(found != inMoved.end() && found->second == file.second) << file.first;
      }
      EXPECT_GT(media, release.PayloadPaths().size());
    }
    // The second job, started after the swap, fills the folder that stands
    // at the name; the first wrote nothing there (its Windows side would
    // show).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!other.ended && std::chrono::steady_clock::now() < end) {
      Poll(row.second, other);
      if (!other.ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    otherSession.reset();
    ASSERT_TRUE(other.ended) << UaLog();
    EXPECT_EQ(0, other.status) << UaLog();
    EXPECT_EQ(otherRelease.ExpectedCache(), kwtest::TreeContents(jobRoot));
    EXPECT_GT(other.total, 0);
  }
}

// A root renamed away while the job runs is the root the job works in to
// its end, its clean-ups and its unpacking included: a release without
// loose updates, and one with them (each update's archive checked and
// unpacked into its folder, its "Config/update.ini" looked for there, the
// update installer unpacked beside the updates). Stale files laid in the
// Linux side's folder before the job (a file, and a folder holding one), and
// an update the release no longer has, are removed from the held root by
// the side's clean-ups; the job succeeds with
// the whole release there (media, unpacked updates and their checksum
// files, the installer), and nothing of it is written into the new folder
// at the name. The obsolete-media clean-up at the job's end works in the
// held root too: a feature-release folder the request no longer lists is
// removed from it (the request's cache path is not turned again).
TEST_F(DownloadJobTest, AJobWhoseCacheRootIsRenamedAwayCompletesInTheHeldRoot) {
  kwtest::GeneratedRelease::Options noUpdates;
  noUpdates.updatesPerOs = 0;
  const kwtest::GeneratedRelease withoutUpdates(noUpdates);
  const kwtest::GeneratedRelease withUpdates;
  const struct {
    const char* name;
    const kwtest::GeneratedRelease* release;
    long long job;
  } rows[] = {{"without-updates", &withoutUpdates, 7405}, {"with-updates", &withUpdates, 7406}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const kwtest::GeneratedRelease& release = *row.release;
    kwtest::RemoveTree(dcRoot);  // the center serves this row's release alone
    const std::string slow = release.PayloadPaths()[0];
    // Answered after 3 s: the rename happens while it waits.
    kwtest::ScriptedServer::Script held{kwtest::ScriptedServer::kServe, "", 3000, 0,
                                        "/never-asked"};
    ASSERT_NO_FATAL_FAILURE(ServeScripted(release, {{slow, held}}));
    const std::string source = "http://" + scripted->Server();
    const std::string jobRoot = cacheRoot + "/job-renamed-" + row.name;
    const std::string moved = jobRoot + ".moved";
    // The Linux side's clean-up walks its OS folder below the media folder.
    const std::string linuxFolder = release.LocalMediaFolder(kLinux) + "/linux-x8664";
    std::vector<std::string> stale = {linuxFolder + "/stale.bin",
                                      linuxFolder + "/stale-folder/stale.bin"};
    // An update the release no longer has, removed by the updates' clean-up.
    const std::string staleUpdate = release.LocalUpdatesFolder(kLinux) + "/U-stale";
    if (row.release == &withUpdates) stale.push_back(staleUpdate + "/Config/update.ini");
    for (const std::string& file : stale)
      ASSERT_TRUE(kwtest::WriteTextFile(jobRoot + "/" + file, "stale"));
    // A feature release the request does not list: the clean-up's to remove.
    const std::string unlisted = "KWMedia/11.0.0/SP1_100_R1";
    ASSERT_TRUE(kwtest::WriteTextFile(jobRoot + "/" + unlisted + "/old.bin", "old"));
    UpdatePatches::AkamaiDownloadReq request =
        release.Request(row.job, source, jobRoot, kit->Mangled("ua"));
    ASSERT_NO_FATAL_FAILURE(ListTheDownloadedLevel(request));
    const int asked = scripted->Requests("/" + slow);
    bool renamed = false;
    JobView view = Run(request, [&](JobView&) {
      if (renamed || scripted->Requests("/" + slow) == asked) return;
      ASSERT_EQ(0, rename(jobRoot.c_str(), moved.c_str()));
      ASSERT_TRUE(kwtest::MakeFolders(jobRoot));
      renamed = true;
    });
    ASSERT_TRUE(renamed) << view.status << " " << UaLog();
    ASSERT_TRUE(view.ended) << UaLog();
    EXPECT_EQ(0, view.status) << UaLog();
    // The whole release in the held root: the media, and the updates
    // unpacked with their checksum files and their installer (a release
    // without updates brings no installer).
    const bool loose = row.release == &withUpdates;
    const std::map<std::string, std::string> inMoved = kwtest::TreeContents(moved);
    size_t unpacked = 0;
    for (const auto& file : release.ExpectedCache()) {
      if (!loose && file.first.find("/LooseUpdates/") != std::string::npos) continue;
      if (file.first.find("/updatesChecksum.txt") != std::string::npos) ++unpacked;
      auto found = inMoved.find(file.first);
      EXPECT_TRUE(found != inMoved.end() && found->second == file.second) << file.first;
    }
    EXPECT_EQ(loose, unpacked > 0);
    for (const std::string& file : stale) EXPECT_EQ(0u, inMoved.count(file)) << file;
    EXPECT_FALSE(kwtest::PathExists(moved + "/" + linuxFolder + "/stale-folder")) << UaLog();
    EXPECT_FALSE(kwtest::PathExists(moved + "/" + staleUpdate)) << UaLog();
    EXPECT_FALSE(kwtest::PathExists(moved + "/" + unlisted)) << UaLog();
    EXPECT_TRUE(kwtest::PathExists(moved + "/" + release.LocalMediaFolder(kLinux))) << UaLog();
    EXPECT_TRUE(kwtest::TreeContents(jobRoot).empty());
  }
}

// The job holds its cache root once and lends it to the media access and to
// the retrieval; neither reaches the root again by its name. ua's service runs
// under a gate on its folder makings (tests/gatedstart): the root is renamed
// away and a new folder made at its name as the job makes its private folder,
// after it took hold of the root and before the media access fetches its
// first file below it (the appliance configuration, then the package
// descriptions) and before the retrievals are made. The descriptions land in
// the held root, and nothing at all, no folder either, is made at the name.
// The job completes there: its check phase reads the package descriptions,
// takes the seed configuration's checksum and looks at each local copy
// through the held root too, never under the name.
class LentRootTest : public DownloadJobTest {
 protected:
  void BeforeUaStarts() override {
    gateFolder.reset(new kwtest::TempFolder("kwgate"));
    gate.reset(new kwtest::FolderGateServer(gateFolder->Sub("s")));
    kit->SetLauncher("ua", {std::string(KW_TEST_BINARY_DIR) + "/tests/gatedstart/kwgatedstart",
                            gateFolder->Sub("s")});
  }
  void TearDown() override {
    // ua's folder makings are served until it ends.
    if (kit) kit->Stop("ua");
    gate.reset();
    DownloadJobTest::TearDown();
  }
  std::unique_ptr<kwtest::TempFolder> gateFolder;
  std::unique_ptr<kwtest::FolderGateServer> gate;
};

TEST_F(LentRootTest, ARootRenamedAwayBeforeTheFirstFileBelowItCompletesInTheHeldRoot) {
  ASSERT_TRUE(gate->Connected());
  kwtest::GeneratedRelease::Options noUpdates;
  noUpdates.updatesPerOs = 0;
  const kwtest::GeneratedRelease withoutUpdates(noUpdates);
  const kwtest::GeneratedRelease withUpdates;
  const struct {
    const char* name;
    const kwtest::GeneratedRelease* release;
    long long job;
  } rows[] = {{"without-updates", &withoutUpdates, 7407}, {"with-updates", &withUpdates, 7408}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const kwtest::GeneratedRelease& release = *row.release;
    kwtest::RemoveTree(dcRoot);  // the center serves this row's release alone
    ASSERT_NO_FATAL_FAILURE(ServeScripted(release, {}));
    const std::string jobRoot = cacheRoot + "/job-lent-" + row.name;
    const std::string moved = jobRoot + ".moved";
    ASSERT_TRUE(kwtest::MakeFolders(jobRoot));
    gate->Arm("job" + std::to_string(row.job) + ".", [&] {
      EXPECT_EQ(0, ::rename(jobRoot.c_str(), moved.c_str())) << std::strerror(errno);
      EXPECT_TRUE(kwtest::MakeFolders(jobRoot));
    });
    JobView view =
        Run(release.Request(row.job, "http://" + scripted->Server(), jobRoot, kit->Mangled("ua")));
    ASSERT_EQ(1, gate->Gated()) << UaLog();
    ASSERT_TRUE(view.ended) << UaLog();
    EXPECT_EQ(0, view.status) << UaLog();
    // The whole release in the held root: the package descriptions the
    // check read there, the payload they name, and the updates unpacked
    // with their checksum files (a release without updates brings none).
    const bool loose = row.release == &withUpdates;
    const std::map<std::string, std::string> inMoved = kwtest::TreeContents(moved);
    size_t descriptions = 0;
    size_t unpacked = 0;
    for (const auto& file : release.ExpectedCache()) {
      if (!loose && file.first.find("/LooseUpdates/") != std::string::npos) continue;
      if (file.first.find("Packages.xml") != std::string::npos ||
          file.first.find("pkg.xml") != std::string::npos)
        ++descriptions;
      if (file.first.find("/updatesChecksum.txt") != std::string::npos) ++unpacked;
      auto found = inMoved.find(file.first);
      EXPECT_TRUE(found != inMoved.end() && found->second == file.second) << file.first;
    }
    EXPECT_GE(descriptions, 2u);
    EXPECT_EQ(loose, unpacked > 0);
    // Nothing at all, no folder either, was made at the name.
    std::vector<std::string> atName;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(jobRoot))
      atName.push_back(entry.path().string());
    EXPECT_EQ(atName, std::vector<std::string>());
  }
}

// A cache whose disk is nearly full: ua's service sees a little more than
// the 102,400 KB floor free (KW_FREE_SPACE_KB, set before it starts, obeyed
// through the test-only library it is served, tests/freespacehook), so the
// first payload fetched would take the cache below the floor. The job fails
// with the disk-space event as its final status, and what lies in the cache is
// whole: every file there is byte for byte the one the release describes.
class DiskFullTest : public DownloadJobTest {
 protected:
  void SetUp() override {
    setenv("KW_FREE_SPACE_KB", "102402", 1);
    DownloadJobTest::SetUp();
    unsetenv("KW_FREE_SPACE_KB");
  }
  void BeforeUaStarts() override {
    ASSERT_TRUE(kit->SetString(
        "ua", kwnet::kLibrariesSection, "sKWFREESPACEHOOK",
        std::string(KW_TEST_BINARY_DIR) + "/tests/freespacehook/libkwfreespacehook.so"));
  }
  void TearDown() override {
    unsetenv("KW_FREE_SPACE_KB");
    DownloadJobTest::TearDown();
  }
};

TEST_F(DiskFullTest, NearlyFullCacheFailsTheJobWithTheSpaceEvent) {
  kwtest::GeneratedRelease::Options options;
  options.fileSize = 8192;
  kwtest::GeneratedRelease release(options);
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  JobView view =
      Run(release.Request(7401, "http://" + nginx->HttpServer(), cacheRoot, kit->Mangled("ua")));
  ASSERT_TRUE(view.ended) << UaLog();
  EXPECT_EQ(0x44000012, view.status);
  EXPECT_LT(view.downloaded, view.total);
  const std::string log = UaLog();
  EXPECT_NE(std::string::npos, log.find("Not enough disk space")) << log;
  const std::map<std::string, std::string> expected = release.ExpectedCache();
  for (const auto& file : kwtest::TreeContents(cacheRoot)) {
    auto found = expected.find(file.first);
    ASSERT_NE(expected.end(), found) << "not of the release: " << file.first;
    EXPECT_EQ(found->second, file.second) << file.first;
  }
}

}  // namespace

namespace {

// Self-patching: the download job runs first; only a download that
// succeeded goes on to the installer. The job-manager reports reach the fake
// Mainhost.
class SelfPatchingTest : public DownloadJobTest {
 protected:
  UpdatePatches::SelfPatchingReq Request(const kwtest::GeneratedRelease& release, long long job,
                                         const std::string& source) {
    UpdatePatches::PerformOperationOnRemoteClient operation;
    operation.setJobId(job);
    operation.setOperationType(5);
    UpdatePatches::RemClientInfo self;
    self.setClientId(77);
    self.setCachePath(cacheRoot);
    operation.setRemClientInfo(self);
    UpdatePatches::UpdateInfo update;
    update.setSpaceRequired(1);
    operation.setUpdateInfo(update);
    KWInstallManager::ClientSetup setup;
    KWInstallManager::ClientsComposition composition;
    App::ClientInfo info;
    App::Client client;
    KwEntities::ClientEntity entity;
    entity.setClientName("ua");
    client.setClientEntity(entity);
    info.setClient(client);
    composition.setClientInfo(info);
    setup.addClientsComposition(composition);
    operation.setClientSetup(setup);
    UpdatePatches::AkamaiDownloadReq download =
        release.Request(job, source, cacheRoot, kit->Mangled("ua"));
    download.clearJobControlText();  // as the self-patching request carries it
    UpdatePatches::SelfPatchingReq request;
    request.setOperation(operation);
    request.setDownloadRequest(download);
    return request;
  }

  // The event ids the Mainhost received for the job, in order (the report
  // carries the low half of the job id).
  std::vector<int64_t> Events(long long job, size_t atLeast, int waitSec = 240) {
    const std::vector<long long> events = kwtest::FakeMH::WaitForJobEvents(
        mhRoot, static_cast<int32_t>(job), atLeast, waitSec * 1000);
    return std::vector<int64_t>(events.begin(), events.end());
  }

  void Send(const UpdatePatches::SelfPatchingReq& request, std::vector<int64_t>& acks) {
    std::unique_ptr<CKwNetwork> session = Session();
    ASSERT_TRUE(session);
    ASSERT_FALSE(
        session->SendXMLMessage(const_cast<UpdatePatches::SelfPatchingReq*>(&request), 0, -1)
            .IsError());
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<CNMessageBase> ack = kwtest::ReceiveXml(*session, 240);
      if (!ack) break;
      acks.push_back(ack->getint64(UpdatePatches::GenericResponse::kFieldErrorCode));
    }
  }
};

TEST_F(SelfPatchingTest, DownloadComesBeforeTheInstaller) {
  kwtest::GeneratedRelease release;
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  // A job id above 32 bits: the job keeps it whole, the report carries its low half.
  const long long job = 0x100001c85LL;
  std::vector<int64_t> acks;
  ASSERT_NO_FATAL_FAILURE(Send(Request(release, job, "http://" + nginx->HttpServer()), acks));
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(0, acks[0]);
  std::vector<int64_t> events = Events(job, 3);
  std::string seen;
  for (int64_t e : events) seen += " " + std::to_string(e);
  ASSERT_EQ(3u, events.size()) << "events:" << seen << "\n" << UaLog();
  EXPECT_EQ(0x44000214, events[0]);
  EXPECT_EQ(0x44000212, events[1]);
  EXPECT_TRUE(events[2] == 0x44000071 || events[2] == 0x4400009a);
  EXPECT_EQ(release.ExpectedCache(), kwtest::TreeContents(cacheRoot));
}

// The download center is not there: the download fails, the failure is
// reported with the job's status, and nothing is launched.
TEST_F(SelfPatchingTest, FailedDownloadLaunchesNothing) {
  kwtest::GeneratedRelease release;
  const kwtest::ClosedPort closed;
  const long long job = 0x100001c86LL;
  std::vector<int64_t> acks;
  ASSERT_NO_FATAL_FAILURE(Send(Request(release, job, "http://" + closed.Server()), acks));
  ASSERT_GE(acks.size(), 1u);
  EXPECT_EQ(0, acks[0]);
  std::vector<int64_t> events = Events(job, 2);
  ASSERT_EQ(2u, events.size()) << UaLog();
  EXPECT_EQ(0x44000214, events[0]);
  EXPECT_EQ(0x44000213, events[1]);
  EXPECT_EQ(2u, Events(job, 3, 2).size());
  EXPECT_NE(std::string::npos, UaLog().find("DownloadFilesFromAkamai"));
  EXPECT_TRUE(kwtest::TreeContents(cacheRoot).empty());
}

// A cache folder without the stated space, or one whose space cannot be
// told, stops the job before the download with its own event and line.
TEST_F(SelfPatchingTest, ShortOrUnknownSpaceStopsBeforeTheDownload) {
  kwtest::GeneratedRelease release;
  const kwtest::ClosedPort closed;
  const std::string longFolder = cacheRoot + "/" + std::string(5000, 'x');
  struct Case {
    long long job;
    std::string folder;
    int64_t event;
    std::string line;
  } cases[] = {
      {0x100001c87LL, cacheRoot, 0x44000012,
       "Not enough Disk Space avilable on [" + cacheRoot + "], Minimum of [" +
           std::to_string(1ULL << 50) + "] KB space is required, and currently ["},
      {0x100001c88LL, longFolder, 0x44000013,
       "Fail to check available disk space on [" + longFolder + "], Minimum of [" +
           std::to_string(1ULL << 50) +
           "] KB space is required, and currently [0] KB is "
           "available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    UpdatePatches::SelfPatchingReq request = Request(release, c.job, "http://" + closed.Server());
    request.getOperation()->getUpdateInfo()->setSpaceRequired(1LL << 50);
    request.getOperation()->getRemClientInfo()->setCachePath(c.folder);
    // One answer only: the job stops before the download answers again.
    std::unique_ptr<CKwNetwork> session = Session();
    ASSERT_TRUE(session);
    ASSERT_FALSE(session->SendXMLMessage(&request, 0, -1).IsError());
    std::unique_ptr<CNMessageBase> ack = kwtest::ReceiveXml(*session, 240);
    ASSERT_TRUE(ack);
    EXPECT_EQ(0, ack->getint64(UpdatePatches::GenericResponse::kFieldErrorCode));
    std::vector<int64_t> events = Events(c.job, 1);
    ASSERT_EQ(1u, events.size()) << UaLog();
    EXPECT_EQ(c.event, events[0]);
    EXPECT_NE(std::string::npos, UaLog().find(c.line)) << UaLog();
    EXPECT_EQ(1u, Events(c.job, 2, 2).size());
  }
  EXPECT_TRUE(kwtest::TreeContents(cacheRoot).empty());
}

}  // namespace

namespace {

// The remote-cache dispatcher's opcode 12: the Mainhost asks a source cache
// host ("sc", running the library) for a download on the update agent ("ua",
// running the library too); the update agent runs the real job against the
// download center, and the source cache's polling records its progress and
// final status, which the Mainhost reads with opcode 3.
class CdnOpcode12Test : public DownloadJobTest {
 protected:
  CdnOpcode12Test() { m_hosts = {"ua", "sc"}; }

  void SetUp() override {
    DownloadJobTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kit->ServeLibrary("sc", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->SetNumber("sc", "EventManager", "nDebugLevel", 10));
    ASSERT_TRUE(kwtest::MakeFolders(kit->Root("sc") + "/cache"));
    // The Mainhost vouches for the source cache host towards the update agent.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(kit->Root("sc") + "/cache");
    ASSERT_TRUE(kwtest::FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    std::string error;
    ASSERT_TRUE(kit->Start("sc", &error)) << error;
    kit->Use("mh");
  }

  // The Mainhost's opcode-12 request for one feature release of the options'
  // OSes, downloaded from source into ua's cache.
  UpdatePatches::CacheOpReq Download(long long job,
                                     const kwtest::GeneratedRelease::Options& options,
                                     const std::string& source) {
    UpdatePatches::CacheOpReq request;
    request.setOpJobId(job);
    request.setCacheOpcode(12);
    request.setJobControlText("kwtest opcode 12");
    UpdatePatches::RemClientInfo agent;
    agent.setMangledName(kit->Mangled("ua"));
    agent.setClientId(77);
    agent.setCachePath(cacheRoot);
    request.setRemClientInfo(agent);
    UpdatePatches::RemoteCacheInfo sourceCache;
    sourceCache.setCacheLocation(kit->Root("sc") + "/cache");
    sourceCache.setCacheHostName(kit->Mangled("sc"));
    request.addRemoteCacheList(sourceCache);
    UpdatePatches::AkamaiDownloadParams params;
    params.setFileDownloadPath(source);
    params.setDownloadConfigURL(source + "/config");
    params.setDownloadType(1);
    params.setDownloadFlag(0);
    UpdatePatches::FilesForRel level;
    level.setReleaseId(options.releaseId);
    UpdatePatches::SPVersion sp;
    sp.setServicePack(options.servicePack);
    sp.setTransactionId(options.transactionId);
    sp.setRevision(options.revision);
    level.setSpVersion(sp);
    level.setSpFolderName("SP" + std::to_string(options.servicePack) + "_" +
                          std::to_string(options.transactionId) + "_R" +
                          std::to_string(options.revision));
    for (int osId : options.oses) {
      UpdatePatches::FilesForOS os;
      os.setOsId(osId);
      level.addOsFiles(os);
    }
    params.addCdnReleaseFiles(level);
    request.setDownloadParams(params);
    return request;
  }

  // Reads the statuses the source cache recorded (opcode 3) until the final
  // one is there.
  bool WaitAtSource(long long job, int64_t& total, int64_t& downloaded, int64_t& status) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < end) {
      UpdatePatches::AkamaiDownloadReq list;
      list.setCdnJobId(job);
      list.setDownloadOpcode(3);
      auto replies = AskSource(list);
      if (replies.size() != 1) return false;
      UpdatePatches::AkamaiDownloadStatusResp statuses(*replies[0]);
      if (statuses.getDownloadStatuses() != nullptr && !statuses.getDownloadStatuses()->empty()) {
        UpdatePatches::AkamaiDownloadResp recorded(*statuses.getDownloadStatusesAt(0));
        total = recorded.getTotalFiles();
        downloaded = recorded.getDownloadedFiles();
        if (recorded.isSetDownloadStatus()) {
          status = recorded.getDownloadStatus();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::vector<std::unique_ptr<CNMessageBase> > AskSource(const CNMessageBase& request) {
    std::vector<std::unique_ptr<CNMessageBase> > out;
    CKwNetwork session;
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    CTqError error = session.Attach_RemoteDLL(kit->Mangled("sc").c_str(), &keys, nullptr, 30);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return out;
    EXPECT_FALSE(session.SendXMLMessage(const_cast<CNMessageBase*>(&request), 0, -1).IsError());
    std::unique_ptr<CNMessageBase> reply = kwtest::ReceiveXml(session, 60);
    if (reply) out.push_back(std::move(reply));
    return out;
  }
};

TEST_F(CdnOpcode12Test, SourceCacheDrivesARealDownloadOnTheUpdateAgent) {
  kwtest::GeneratedRelease::Options options;
  options.oses = {kWin};
  kwtest::GeneratedRelease release(options);
  ASSERT_NO_FATAL_FAILURE(Serve(release));
  const long long job = 7401;
  auto answered = AskSource(Download(job, options, "http://" + nginx->HttpServer()));
  ASSERT_EQ(1u, answered.size());
  EXPECT_EQ(0, answered[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode));
  int64_t total = 0, downloaded = 0, status = -1;
  ASSERT_TRUE(WaitAtSource(job, total, downloaded, status)) << UaLog();
  EXPECT_EQ(0, status) << UaLog();
  EXPECT_GT(total, 0);
  EXPECT_EQ(total, downloaded);
  for (const auto& file : release.ExpectedCache()) {
    if (file.first.find(release.LocalMediaFolder(kWin)) == 0 &&
        file.first.find("LooseUpdates") == std::string::npos) {
      EXPECT_EQ(file.second, kwtest::ReadTextFile(cacheRoot + "/" + file.first)) << file.first;
    }
  }
}

// The update agent runs the real job; its final event (here: the download
// center cannot be reached) is what the source cache's polling records.
TEST_F(CdnOpcode12Test, UpdateAgentRunsTheJobAndThePollingSeesItsEnd) {
  kwtest::GeneratedRelease::Options options;
  options.oses = {kWin};
  const long long job = 7402;
  const kwtest::ClosedPort closed;
  const std::string down = "http://" + closed.Server();
  auto answered = AskSource(Download(job, options, down));
  ASSERT_EQ(1u, answered.size());
  EXPECT_EQ(0, answered[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode));
  int64_t total = 0, downloaded = 0, status = -1;
  ASSERT_TRUE(WaitAtSource(job, total, downloaded, status)) << UaLog();
  EXPECT_EQ(kCenterDown, status) << UaLog();
  // The job ran on the update agent: its own log says so.
  EXPECT_NE(std::string::npos, UaLog().find("[DownloadFilesFromAkamai] Initiating download"));
}

}  // namespace
