// CDN download requests to an update agent across real hosts on loopback:
// this process plays the source cache host (client1); "ua" is a fake update
// agent (tests/fakeua) that answers the download opcodes from a script; the
// Mainhost ("mh") is the fake Mainhost, which records the side results
// forwarded to it. Waits run on the platform clock, scaled down.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "common/KwFileUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCdnDownload.h"
#include "patchclient/KwPatchesHandlers.h"
#include "common/KwJobQuitFlags.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/CacheFixture.h"
#include "support/KwHostKit.h"
#include "support/LinkCases.h"
#include "support/OpenGate.h"
#include "support/RunProgram.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::FakeMH;

const int kAgentClientId = 77;
const int kLinux64 = 16;
const int kLinux32 = 15;
const int kAix = 14;
const int kWinX64 = 3;

const int kExchangeFailed = 0x4400004a;
const int kQuit = 0x4400016c;
const int kTimedOut = 0x44000226;
const int kAgentQuit = 0x44000205;

std::string OneLine(const CNMessageBase& message) {
  std::string text;
  EXPECT_FALSE(kwxml::Encode(message, text).IsError());
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A status answer of the update agent; status < 0: the download runs on.
std::string Status(long long total, long long downloaded, int status = -1,
                   bool sideResults = false) {
  UpdatePatches::AkamaiDownloadResp resp;
  resp.setTotalFiles(total);
  resp.setDownloadedFiles(downloaded);
  if (status >= 0) resp.setDownloadStatus(status);
  if (sideResults) {
    UpdatePatches::FRConfig fr;
    UpdatePatches::OSConfig os;
    os.setOsId(kLinux64);
    os.setResultCode(0);
    fr.addOsConfigs(os);
    resp.setFrSideResults(fr);
  }
  return OneLine(resp);
}

std::string Generic(int code) {
  UpdatePatches::GenericResponse resp;
  resp.setErrorCode(code);
  return OneLine(resp);
}

UpdatePatches::SPVersion SP(int sp, int transaction, int revision) {
  UpdatePatches::SPVersion v;
  v.setServicePack(sp);
  v.setTransactionId(transaction);
  v.setRevision(revision);
  return v;
}

struct Received {
  uint32_t tag = 0;
  long long opcode = -1;
  std::unique_ptr<CNMessageBase> message;
};

class CdnDownloadTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    StartMainhost(m_extraHosts);
    ASSERT_TRUE(kit->ServeLibrary("ua", clienttest::kClientLibraryKey,
                                  std::string(KW_TEST_BINARY_DIR) + "/tests/fakeua/libkwfakeua.so",
                                  clienttest::kClientEntryKey, "FakeUpdateAgentEntry"));
    std::string error;
    ASSERT_TRUE(kit->Start("ua", &error)) << error;
    // A time-out of one minute: 12 status queries, then the quit request.
    ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nSyncup10PlusUpdatesTimeOutInMin", 1));
    kit->Use("client1");
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(0.001);
  }

  void TearDown() override {
    KwStopAkamaiDownloadPool();
    kwclock::SetScale(m_oldScale);
    MainhostClientTest::TearDown();
  }

  void Script(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_TRUE(kwtest::WriteTextFile(kit->Root("ua") + "/fakeua/script", text));
    std::remove((kit->Root("ua") + "/fakeua/received.log").c_str());
  }

  std::vector<Received> AgentReceived() {
    std::vector<Received> out;
    std::istringstream in(kwtest::ReadTextFile(kit->Root("ua") + "/fakeua/received.log"));
    std::string line;
    while (std::getline(in, line)) {
      size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      Received r;
      r.tag = static_cast<uint32_t>(std::stoul(line.substr(0, a), nullptr, 16));
      r.opcode = std::stoll(line.substr(a + 1, b - a - 1));
      std::string xml = line.substr(b + 1);
      kwxml::Decode(xml.data(), xml.size(), r.message);
      out.push_back(std::move(r));
    }
    return out;
  }

  size_t AgentCount(uint32_t tag, long long opcode = -1) {
    size_t n = 0;
    for (const Received& r : AgentReceived())
      if (r.tag == tag && (opcode < 0 || r.opcode == opcode)) ++n;
    return n;
  }

  // The start request of a download for the update agent (as the request
  // builder makes it) and its feature releases.
  UpdatePatches::AkamaiDownloadReq StartRequest(long long job, bool appliance = false) {
    UpdatePatches::AkamaiDownloadReq req;
    req.setCdnJobId(job);
    req.setDownloadOpcode(1);
    UpdatePatches::RemClientInfo ua;
    ua.setMangledName(kit->Mangled("ua"));
    ua.setClientId(kAgentClientId);
    req.setUaClientInfo(ua);
    UpdatePatches::RemoteCacheInfo source;
    source.setCacheHostName(kit->Mangled("client1"));
    req.setRemoteCache(source);
    if (appliance) {
      UpdatePatches::KWApplianceOSInfoList list;
      UpdatePatches::KWApplianceOSInfo unix;
      unix.setMainOSType(0);
      list.addApplianceOSInfos(unix);
      req.setApplianceOSInfoList(list);
      UpdatePatches::ApplianceFilesInfo files;
      UpdatePatches::File f;
      f.setName("KWAppliance\\Unix\\repodata.tar");
      f.setChecksum("1");
      files.addFiles(f);
      req.setApplianceFiles(files);
    }
    return req;
  }

  std::vector<UpdatePatches::FRConfig> Releases(size_t count) {
    std::vector<UpdatePatches::FRConfig> out;
    for (size_t i = 0; i < count; ++i) {
      UpdatePatches::FRConfig fr;
      fr.setSpVersion(SP(32 + static_cast<int>(i), 2300, 1000));
      for (int osId : {kLinux64, kWinX64}) {
        UpdatePatches::OSConfig os;
        os.setOsId(osId);
        fr.addOsConfigs(os);
      }
      out.push_back(fr);
    }
    return out;
  }

  // The status recorded for the update agent.
  bool Recorded(long long job, UpdatePatches::AkamaiDownloadResp& out) {
    return GetAkamaiDownloadStatus(job, kAgentClientId, out);
  }

  // Lock files left on this host.
  size_t LockFiles() {
    std::vector<std::string> files;
    GetAllFilesInDir(kit->Root("client1"), "", files, true);
    size_t n = 0;
    for (const std::string& f : files)
      if (f.find("SwCacheLocks") != std::string::npos && f.size() > 5 &&
          f.compare(f.size() - 5, 5, ".lock") == 0)
        ++n;
    return n;
  }

  double m_oldScale = 1;
  std::vector<std::string> m_extraHosts = {"ua"};
};

// ---------------------------------------------------------------------------
// The wait for a download, one case per way it ends.

struct WaitCase {
  const char* name;
  std::vector<std::string> script;
  size_t releases;
  bool quitBefore;
  int finalStatus;
  long long totalFiles;  // sum of the recorded increments; -1: not checked
  size_t starts;         // start requests the update agent received
  size_t quits;          // quit requests it received
};

TEST_F(CdnDownloadTest, WaitEndsWithTheRightStatus) {
  const std::string running = "status " + Status(5, 1);
  const std::vector<WaitCase> cases = {
      {"progress then success: increments recorded",
       {"status " + Status(50, 10), "status " + Status(50, 30), "status " + Status(80, 80, 0)},
       1,
       false,
       0,
       80,
       1,
       0},
      {"an answer that is not a download status is a failed query",
       {"status " + Status(50, 10), "status " + Generic(0)},
       1,
       false,
       kExchangeFailed,
       50,
       1,
       0},
      {"start refused by the update agent: every feature release is tried",
       {"start " + Generic(1)},
       2,
       false,
       kExchangeFailed,
       -1,
       2,
       0},
      {"error that ends the job on the first of two feature releases",
       {"status " + Status(3, 1), "status " + Status(3, 2, kAgentQuit)},
       2,
       false,
       kQuit,
       -1,
       1,
       0},
      {"time-out, then the update agent ends with success: the time-out stays",
       {running, "afterquit " + Status(5, 5, 0)},
       1,
       false,
       kTimedOut,
       -1,
       1,
       1},
      {"time-out, then the update agent ends with its own error: that error is final",
       {running, "afterquit " + Status(5, 4, 0x44000099)},
       1,
       false,
       0x44000099,
       -1,
       1,
       1},
      {"time-out on the first of two: the second is not started",
       {running, "afterquit " + Status(5, 5, 0)},
       2,
       false,
       kQuit,
       -1,
       1,
       1},
      {"a download that never ends: the wait gives up after the grace period",
       {running},
       1,
       false,
       kTimedOut,
       5,
       1,
       1},
      {"quit requested before the call: nothing is sent", {}, 2, true, kQuit, -1, 0, 0},
      {"no feature release: final status 0, nothing sent", {}, 0, false, 0, -1, 0, 0},
  };

  long long job = 9100;
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;
    Script(c.script);
    if (c.quitBefore) KwSetQuitFlagForJob(static_cast<unsigned long long>(job));
    UpdatePatches::AkamaiDownloadReq request = StartRequest(job);
    std::vector<UpdatePatches::FRConfig> releases = Releases(c.releases);
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(static_cast<unsigned long long>(job));
    EXPECT_TRUE(worker.StartAndWaitForAkamaiDownload(&request, &releases));

    UpdatePatches::AkamaiDownloadResp recorded;
    ASSERT_TRUE(Recorded(job, recorded));
    EXPECT_EQ(recorded.getDownloadStatus(), c.finalStatus);
    EXPECT_EQ(recorded.getUaClientId(), kAgentClientId);
    if (c.totalFiles >= 0) {
      EXPECT_EQ(recorded.getTotalFiles(), c.totalFiles);
    }
    EXPECT_EQ(AgentCount(UpdatePatches::AkamaiDownloadReq::kTag, 1), c.starts);
    EXPECT_EQ(AgentCount(UpdatePatches::QuitFlagReq::kTag), c.quits);
    EXPECT_EQ(LockFiles(), 0u);
  }
}

// Each start request carries one feature release with its locked sides; the
// appliance files go with the first start only; side results reach the
// Mainhost with the update agent's client id; the sides were locked.
TEST_F(CdnDownloadTest, StartRequestsAndSideResults) {
  Script({"status " + Status(4, 4, 0, true)});
  const long long job = 9200;
  UpdatePatches::AkamaiDownloadReq request = StartRequest(job, true);
  std::vector<UpdatePatches::FRConfig> releases = Releases(2);
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(job);
  EXPECT_TRUE(worker.StartAndWaitForAkamaiDownload(&request, &releases));

  std::vector<Received> received = AgentReceived();
  std::vector<const CNMessageBase*> starts;
  for (const Received& r : received)
    if (r.tag == UpdatePatches::AkamaiDownloadReq::kTag && r.opcode == 1 && r.message)
      starts.push_back(r.message.get());
  ASSERT_EQ(starts.size(), 2u);
  for (size_t i = 0; i < starts.size(); ++i) {
    UpdatePatches::AkamaiDownloadReq start(*starts[i]);
    ASSERT_NE(start.getFrConfig(), nullptr);
    ASSERT_NE(start.getFrConfig()->getSpVersion(), nullptr);
    EXPECT_EQ(start.getFrConfig()->getSpVersion()->getServicePack(), 32 + static_cast<int>(i));
    ASSERT_NE(start.getFrConfig()->getOsConfigs(), nullptr);
    EXPECT_EQ(start.getFrConfig()->getOsConfigs()->size(), 2u);
    EXPECT_EQ(start.isSetApplianceFiles(), i == 0);
    EXPECT_NE(start.getApplianceOSInfoList(), nullptr);
  }

  // Both feature releases forwarded their side results.
  size_t forwarded = 0;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", UpdatePatches::AkamaiDownloadResp::kTag);
  for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
    if (r.fields.empty() || r.fields[0] != hex) continue;
    std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
    ASSERT_TRUE(m != nullptr);
    UpdatePatches::AkamaiDownloadResp sides(*m);
    EXPECT_EQ(sides.getUaClientId(), kAgentClientId);
    EXPECT_NE(sides.getFrSideResults(), nullptr);
    EXPECT_FALSE(sides.isSetDownloadStatus());
    ++forwarded;
  }
  EXPECT_EQ(forwarded, 2u);
  EXPECT_GE(clienttest::Count(Log(), "Successfully got write lock on remote Cache [ua] for side"),
            4u);
  EXPECT_EQ(clienttest::Count(Log(), "for appliance cache."), 2u);
  EXPECT_EQ(LockFiles(), 0u);
}

// A client name that is not [A-Za-z0-9._-] names no lock folder: every side
// lock is refused by the name check, no lock file is made, and the feature
// release still goes on (here to a machine that cannot be reached).
TEST_F(CdnDownloadTest, AgentNameThatCannotNameALock) {
  const long long job = 9250;
  UpdatePatches::AkamaiDownloadReq request = StartRequest(job);
  UpdatePatches::RemClientInfo agent(*request.getUaClientInfo());
  agent.setMangledName("nowhere.kwtest*ua x");
  request.setUaClientInfo(agent);
  std::vector<UpdatePatches::FRConfig> releases = Releases(1);
  CKwPatchesUpdateDBClient worker;
  worker.SetJobId(job);
  EXPECT_TRUE(worker.StartAndWaitForAkamaiDownload(&request, &releases));

  UpdatePatches::AkamaiDownloadResp recorded;
  ASSERT_TRUE(Recorded(job, recorded));
  EXPECT_EQ(recorded.getDownloadStatus(), kExchangeFailed);
  EXPECT_EQ(clienttest::Count(Log(), "Client name [ua x] of the update agent cannot name a lock"),
            1u);
  EXPECT_EQ(clienttest::Count(Log(), "Failed to get write lock on remote Cache [ua x] for side"),
            2u);
  EXPECT_EQ(
      clienttest::Count(Log(), "Failed to downoad from akamai in client [nowhere.kwtest*ua x]"),
      1u);
  EXPECT_EQ(LockFiles(), 0u);
}

// ---------------------------------------------------------------------------
// The hand-over to the pool and the request built from the source cache.

class CdnHandOverTest : public CdnDownloadTest {
 protected:
  void SetUp() override {
    CdnDownloadTest::SetUp();
    if (HasFatalFailure()) return;
    m_root = kit->Root("client1") + "/cache";
    ASSERT_NO_FATAL_FAILURE(FillSourceCache());
  }

  // A download request of job handed over with the source cache filled
  // anew and rel (below it) put behind a link that leads as lead says to
  // outside (made anew); true once the request's final answer came.
  bool HandOverWithALinkAt(const std::string& rel, kwtest::LinkLead lead,
                           const std::string& outside, long long job) {
    kwtest::RemoveTree(m_root);
    kwtest::RemoveTree(outside);
    FillSourceCache();
    if (HasFatalFailure() || kwtest::PutBehindLink(m_root, rel, lead, outside).empty())
      return false;
    Script({"status " + Status(2, 2, 0)});
    UpdatePatches::CacheOpReq request = Request(job);
    CKwPatchesUpdateDBClient worker;
    UpdatePatches::AkamaiDownloadResp outcome;
    return worker.ProcessAkamaiDownloadReq(&request) && WaitForFinal(job, outcome);
  }

  // Hands the download request of job over with the source cache renamed
  // away to m_root + ".held" right after the request's cache was taken hold
  // of, and a copy put at its name, changed by change (given the name).
  void HandOverWithTheNameTaken(long long job,
                                const std::function<void(const std::string& atName)>& change) {
    Script({"status " + Status(2, 2, 0)});
    UpdatePatches::CacheOpReq request = Request(job);
    CKwPatchesUpdateDBClient worker;
    const std::string held = m_root + ".held";
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] { worker.SendAkamaiDownloadReq(&request); }, "cache", 0,
        [&] {
          ASSERT_EQ(0, ::rename(m_root.c_str(), held.c_str()));
          std::string out;
          ASSERT_EQ(0, kwtest::System({"cp", "-a", held, m_root}, &out, &out, 60)) << out;
          change(m_root);
        },
        &gated));
    ASSERT_EQ(1, gated);
    ASSERT_TRUE(kwtest::PathExists(held)) << "the cache was not renamed";
  }

  // The source cache: sides of feature release SP32_2300_R1000 with loose
  // updates, in cumulative update packs, without install maps; the UNIX
  // appliance patches.
  void FillSourceCache() {
    kwtest::CacheFixture cache(m_root);
    const std::string level = "SP32_2300_R1000";
    cache.MediaLoose(16, kLinux64, level)
        .Update(kwtest::FixtureUpdate("11.0.0B80-SP32-5").Binary("bin/a", "A", {1}));
    // No Updates folder: the lowest pack whose INI file reads is taken (CU1's does not).
    kwtest::LooseArea win = cache.MediaLoose(16, kWinX64, level);
    win.Pack(kwtest::FixturePack("CU1").LooseUpdate(
        kwtest::FixtureUpdate("11.0.0B80-SP32-CU1-1").Binary("a.dll", "A", {1})));
    win.Pack(kwtest::FixturePack("CU2").NoPackIni().LooseUpdate(
        kwtest::FixtureUpdate("11.0.0B80-SP32-CU2-1").Binary("b.dll", "B", {1})));
    cache.WriteFile(win.Rel() + "/CU2/Config/KWUpdatePack_Cumulative.ini",
                    "[NAME]=WinX64_CU2\n[CUVersion]=2\n[CUTransactionID]=2400\n");
    cache.MediaLoose(16, kAix, level).Update(kwtest::FixtureUpdate("11.0.0B80-SP32-9").NoMap());
    // UNIX appliance patches.
    cache.ApplianceFile("Unix", "repodata.tar", "repo");
    UpdatePatches::UnixKWApplianceOSPatches config;
    UpdatePatches::KWApplianceUnixOSInfo os;
    os.setOsName("rhel8");
    kwcache::SetListField(config, 0x0009e4, std::vector<UpdatePatches::KWApplianceUnixOSInfo>{os});
    std::string xml;
    ASSERT_EQ(XMLEncoder::serialize(&config, xml), 0);
    cache.WriteFile("KWAppliance/KWApplianceConfig_Unix.xml", xml);
  }

  UpdatePatches::FilesForOS Side(int osId) {
    UpdatePatches::FilesForOS os;
    if (osId >= 0) os.setOsId(osId);
    os.addPackageIds(1);
    return os;
  }

  UpdatePatches::CacheOpReq Request(long long job) {
    UpdatePatches::CacheOpReq req;
    req.setOpJobId(job);
    req.setCacheOpcode(12);
    req.setJobControlText("control");
    UpdatePatches::RemClientInfo ua;
    ua.setMangledName(kit->Mangled("ua"));
    ua.setClientId(kAgentClientId);
    req.setRemClientInfo(ua);
    UpdatePatches::RemoteCacheInfo source;
    source.setCacheLocation(m_root);
    source.setCacheHostName(kit->Mangled("client1"));
    source.setRemoteCacheName("ua");
    req.addRemoteCacheList(source);

    UpdatePatches::AkamaiDownloadParams params;
    params.setDownloadFlag(5);
    params.setDownloadType(0);
    params.setDownloadConfigURL("https://downloads.example/config");
    // The downloaded level: four sides, one of which cannot be listed.
    UpdatePatches::FilesForRel level;
    level.setReleaseId(16);
    level.setSpVersion(SP(32, 2300, 1000));
    level.setSpFolderName("SP32_2300_R1000");
    for (int osId : {kLinux64, kWinX64, kAix, kLinux32}) level.addOsFiles(Side(osId));
    params.addCdnReleaseFiles(level);
    // A level whose only side names no OS: no feature release.
    UpdatePatches::FilesForRel empty;
    empty.setReleaseId(16);
    empty.setSpVersion(SP(28, 2100, 900));
    empty.setSpFolderName("SP28_2100_R900");
    empty.addOsFiles(Side(-1));
    params.addCdnReleaseFiles(empty);
    req.setDownloadParams(params);
    // The release list the update agent gets is the request's own.
    UpdatePatches::FilesForRel top;
    top.setReleaseId(16);
    top.setSpFolderName("TOP");
    req.addReleaseFilesList(top);

    UpdatePatches::KWApplianceOSInfoList appliance;
    UpdatePatches::KWApplianceOSInfo unix;
    unix.setMainOSType(0);
    appliance.addApplianceOSInfos(unix);
    req.setApplianceOSInfoList(appliance);
    return req;
  }

  // Waits (real time) for the final status of a download.
  bool WaitForFinal(long long job, UpdatePatches::AkamaiDownloadResp& out, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      UpdatePatches::AkamaiDownloadResp resp;
      if (Recorded(job, resp) && resp.isSetDownloadStatus()) {
        out = resp;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string m_root;
};

TEST_F(CdnHandOverTest, BuildsTheRequestFromTheSourceCache) {
  Script({"status " + Status(2, 2, 0)});
  const long long job = 9300;
  UpdatePatches::CacheOpReq request = Request(job);
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.ProcessAkamaiDownloadReq(&request));
  UpdatePatches::AkamaiDownloadResp outcome;
  ASSERT_TRUE(WaitForFinal(job, outcome));
  EXPECT_EQ(outcome.getDownloadStatus(), 0);

  std::vector<Received> received = AgentReceived();
  const CNMessageBase* first = nullptr;
  size_t starts = 0;
  for (const Received& r : received)
    if (r.tag == UpdatePatches::AkamaiDownloadReq::kTag && r.opcode == 1) {
      ++starts;
      if (first == nullptr) first = r.message.get();
    }
  ASSERT_EQ(starts, 1u);  // the level without sides is left out
  ASSERT_NE(first, nullptr);
  UpdatePatches::AkamaiDownloadReq start(*first);
  EXPECT_EQ(start.getCdnJobId(), job);
  EXPECT_EQ(start.getJobControlText(), "control");
  ASSERT_NE(start.getDownloadParams(), nullptr);
  EXPECT_EQ(start.getDownloadParams()->getDownloadFlag(), 1);
  ASSERT_NE(start.getDownloadParams()->getCdnReleaseFiles(), nullptr);
  ASSERT_EQ(start.getDownloadParams()->getCdnReleaseFiles()->size(), 1u);
  EXPECT_EQ(start.getDownloadParams()->getCdnReleaseFilesAt(0)->getSpFolderName(), "TOP");
  ASSERT_NE(start.getFrConfig(), nullptr);
  EXPECT_EQ(start.getFrConfig()->getSpVersion()->getRelId(), 16);

  // The side that could not be listed is missing; the others in order.
  const CNObjectList* sides = start.getFrConfig()->getOsConfigs();
  ASSERT_NE(sides, nullptr);
  std::vector<int> ids;
  for (size_t i = 0; i < sides->size(); ++i)
    ids.push_back(static_cast<int>(sides->at<UpdatePatches::OSConfig>(i)->getOsId()));
  EXPECT_EQ(ids, (std::vector<int>{kLinux64, kWinX64, kLinux32}));
  const UpdatePatches::OSConfig* linux64 = sides->at<UpdatePatches::OSConfig>(0);
  ASSERT_NE(linux64->getLooseUpdates(), nullptr);
  ASSERT_EQ(linux64->getLooseUpdates()->size(), 1u);
  EXPECT_EQ(linux64->getLooseUpdatesAt(0)->getName(), "11.0.0B80-SP32-5.exe");
  EXPECT_FALSE(linux64->isSetUpdatePack());
  // Without an Updates folder the side takes its cumulative update pack.
  const UpdatePatches::OSConfig* win = sides->at<UpdatePatches::OSConfig>(1);
  ASSERT_TRUE(win->isSetUpdatePack());
  EXPECT_EQ(win->getUpdatePack()->getPackNumber(), 2);
  ASSERT_NE(win->getLooseUpdates(), nullptr);
  EXPECT_EQ(win->getLooseUpdatesAt(0)->getName(), "11.0.0B80-SP32-CU2-1.exe");
  const UpdatePatches::OSConfig* linux32 = sides->at<UpdatePatches::OSConfig>(2);
  EXPECT_FALSE(linux32->isSetLooseUpdates());
  // The UNIX appliance files and the appliance list travel with it.
  ASSERT_NE(start.getApplianceFiles(), nullptr);
  EXPECT_EQ(start.getApplianceFiles()->getApplianceOsType(), 0);
  EXPECT_GE(start.getApplianceFiles()->getFiles()->size(), 2u);
  EXPECT_NE(start.getApplianceOSInfoList(), nullptr);
}

namespace {

// Each side for the OS osId of the start requests in received, in the order
// they came.
void ForEachStartSide(const std::vector<Received>& received, int osId,
                      const std::function<void(const UpdatePatches::OSConfig&)>& visit) {
  for (const Received& r : received) {
    if (r.tag != UpdatePatches::AkamaiDownloadReq::kTag || r.opcode != 1 || !r.message) continue;
    UpdatePatches::AkamaiDownloadReq start(*r.message);
    const CNObjectList* sides =
        start.getFrConfig() != nullptr ? start.getFrConfig()->getOsConfigs() : nullptr;
    for (size_t i = 0; sides != nullptr && i < sides->size(); ++i) {
      const UpdatePatches::OSConfig* os = sides->at<UpdatePatches::OSConfig>(i);
      if (os->getOsId() == osId) visit(*os);
    }
  }
}

// The update packs each Windows side of the start requests in received
// names: its pack number, -1 for a side without one.
std::vector<long long> WindowsPacks(const std::vector<Received>& received) {
  std::vector<long long> packs;
  ForEachStartSide(received, kWinX64, [&](const UpdatePatches::OSConfig& os) {
    packs.push_back(os.isSetUpdatePack() ? os.getUpdatePack()->getPackNumber() : -1);
  });
  return packs;
}

}  // namespace

// The loose updates of a side, named through a link below the source cache:
// a link that stays inside the cache (the side's "Updates" folder a link to a
// folder beside it, relative text; or the side's OS folder, absolute text
// that begins with the cache's path) is followed, the side's updates found as
// without it and no cumulative update pack looked for. One that leads out is
// refused aloud, with the line naming the link: the side is left out as one
// whose updates cannot be computed, never sent as a side without loose
// updates.
TEST_F(CdnHandOverTest, ALooseUpdatesFolderBehindALinkIsFollowedInsideTheCacheAndRefusedOutside) {
  using kwtest::LinkLead;
  const std::string side = "KWMedia/11.0.0/SP32_2300_R1000/Unix/linux-x8664";
  const std::string outside = kit->Root("client1") + "/outside";
  const std::string log = kit->Root("client1") + "/log/AutoInstall.log";
  const std::string search = "linux-x8664/LooseUpdates, checking for CU folders";
  const struct {
    std::string rel;
    LinkLead lead;
  } rows[] = {
      {side + "/LooseUpdates/Updates", LinkLead::kInsideRelative},
      {side, LinkLead::kInsideAbsolute},
      {side + "/LooseUpdates/Updates", LinkLead::kOut},
  };
  long long job = 9320;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel + ": " + kwtest::LinkLeadName(row.lead));
    ++job;
    const std::string link = m_root + "/" + row.rel;
    const size_t searches = clienttest::Count(kwtest::ReadTextFile(log), search);
    ASSERT_TRUE(HandOverWithALinkAt(row.rel, row.lead, outside, job));

    // The loose updates of the linux64 side of each start request the agent
    // got ("pack" when the side names an update pack).
    std::vector<std::vector<std::string>> linux64;
    ForEachStartSide(AgentReceived(), kLinux64, [&](const UpdatePatches::OSConfig& os) {
      linux64.emplace_back();
      for (size_t u = 0; os.getLooseUpdates() != nullptr && u < os.getLooseUpdates()->size(); ++u)
        linux64.back().push_back(os.getLooseUpdatesAt(u)->getName());
      if (os.isSetUpdatePack()) linux64.back().push_back("pack");
    });
    const std::string lines = kwtest::ReadTextFile(log);
    EXPECT_EQ(clienttest::Count(lines, search), searches)
        << "the side's updates were read as missing and a pack looked for";
    if (row.lead != LinkLead::kOut) {
      EXPECT_EQ(linux64, std::vector<std::vector<std::string>>{{"11.0.0B80-SP32-5.exe"}})
          << "the side did not go with the updates behind the link";
      EXPECT_FALSE(kwtest::SaysRefused(lines, link));
      continue;
    }
    EXPECT_TRUE(linux64.empty()) << "the side was sent without the updates behind the link";
    EXPECT_TRUE(kwtest::SaysRefused(lines, link)) << "no line refuses [" << link << "]";
  }
}

// The INI file of the Windows side's cumulative update pack (the one the
// side takes) named through a link: one that stays inside the source cache
// is followed and the side goes with its pack; one that leads out is refused
// aloud, with the line naming the link, and the side is left out as one
// whose updates cannot be computed, never sent with the pack the file out
// there describes.
TEST_F(CdnHandOverTest, APackIniBehindALinkIsFollowedInsideTheCacheAndRefusedOutside) {
  using kwtest::LinkLead;
  const std::string outside = kit->Root("client1") + "/outside";
  const std::string log = kit->Root("client1") + "/log/AutoInstall.log";
  kwtest::CacheFixture cache(m_root);
  const std::string ini = cache.MediaLoose(16, kWinX64, "SP32_2300_R1000").Rel() +
                          "/CU2/Config/KWUpdatePack_Cumulative.ini";
  long long job = 9340;
  for (const LinkLead lead : {LinkLead::kInsideRelative, LinkLead::kOut}) {
    SCOPED_TRACE(kwtest::LinkLeadName(lead));
    ++job;
    const std::string link = m_root + "/" + ini;
    ASSERT_TRUE(HandOverWithALinkAt(ini, lead, outside, job));
    const std::string lines = kwtest::ReadTextFile(log);
    if (lead != LinkLead::kOut) {
      EXPECT_EQ(WindowsPacks(AgentReceived()), std::vector<long long>{2});
      EXPECT_FALSE(kwtest::SaysRefused(lines, link));
      continue;
    }
    EXPECT_EQ(WindowsPacks(AgentReceived()), std::vector<long long>{})
        << "the side was sent though its updates cannot be computed";
    EXPECT_TRUE(kwtest::SaysRefused(lines, link)) << "no line refuses [" << link << "]";
  }
}

// The source cache renamed away right after the request's cache was taken
// hold of, and a copy put at its name in which the Windows side's pack has
// the INI file the held cache lacks: whether the pack is one is judged in
// the held cache, so the side goes without a pack.
TEST_F(CdnHandOverTest, APackIsJudgedInTheHeldCacheWhenItsNameIsTakenMeanwhile) {
  kwtest::CacheFixture cache(m_root);
  const std::string ini = cache.MediaLoose(16, kWinX64, "SP32_2300_R1000").Rel() +
                          "/CU2/Config/KWUpdatePack_Cumulative.ini";
  const std::string text = kwtest::ReadTextFile(m_root + "/" + ini);
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(0, ::unlink((m_root + "/" + ini).c_str()));
  ASSERT_NO_FATAL_FAILURE(HandOverWithTheNameTaken(9360, [&](const std::string& atName) {
    ASSERT_TRUE(kwtest::WriteTextFile(atName + "/" + ini, text));
  }));
  EXPECT_EQ(WindowsPacks(AgentReceived()), std::vector<long long>{-1});
}

// The source cache renamed away right after the request's cache was taken
// hold of, and a copy put at its name whose sides differ: the Linux side's
// Updates folder gone; the Windows side's pack under another number; that
// pack's INI file naming another pack and its Updates folder gone. Each
// side is measured, listed and read in the held cache: the sides carry its
// updates and its pack, nothing of the copy at its name.
TEST_F(CdnHandOverTest, TheSidesCarryTheHeldCacheWhenItsNameIsTakenMeanwhile) {
  kwtest::CacheFixture cache(m_root);
  const std::string linux64 = cache.MediaLoose(16, kLinux64, "SP32_2300_R1000").Rel();
  const std::string win = cache.MediaLoose(16, kWinX64, "SP32_2300_R1000").Rel();
  const std::string held = m_root + ".held";
  const struct {
    const char* name;
    std::function<void(const std::string& atName)> change;
  } rows[] = {
      {"the Linux side's Updates folder gone",
       [&](const std::string& atName) { kwtest::RemoveTree(atName + "/" + linux64 + "/Updates"); }},
      {"the Windows side's pack under another number",
       [&](const std::string& atName) {
         ASSERT_EQ(0, ::rename((atName + "/" + win + "/CU2").c_str(),
                               (atName + "/" + win + "/CU3").c_str()));
       }},
      {"the Windows pack's INI file and Updates folder",
       [&](const std::string& atName) {
         ASSERT_TRUE(
             kwtest::WriteTextFile(atName + "/" + win + "/CU2/Config/KWUpdatePack_Cumulative.ini",
                                   "[NAME]=WinX64_CU5\n[CUVersion]=5\n[CUTransactionID]=2500\n"));
         kwtest::RemoveTree(atName + "/" + win + "/CU2/Updates");
       }},
  };
  long long job = 9370;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++job;
    ASSERT_NO_FATAL_FAILURE(HandOverWithTheNameTaken(job, row.change));

    // Each side's loose updates, then "pack <number>" for a side with a pack.
    const std::vector<Received> received = AgentReceived();
    std::map<int, std::vector<std::string>> sides;
    for (int osId : {kLinux64, kWinX64})
      ForEachStartSide(received, osId, [&](const UpdatePatches::OSConfig& os) {
        std::vector<std::string>& side = sides[osId];
        for (size_t u = 0; os.getLooseUpdates() != nullptr && u < os.getLooseUpdates()->size(); ++u)
          side.push_back(os.getLooseUpdatesAt(u)->getName());
        if (os.isSetUpdatePack())
          side.push_back("pack " + std::to_string(os.getUpdatePack()->getPackNumber()));
      });
    const std::map<int, std::vector<std::string>> expected = {
        {kLinux64, {"11.0.0B80-SP32-5.exe"}},
        {kWinX64, {"11.0.0B80-SP32-CU2-1.exe", "pack 2"}},
    };
    EXPECT_EQ(sides, expected);

    kwtest::RemoveTree(m_root);
    ASSERT_EQ(0, ::rename(held.c_str(), m_root.c_str()));
  }
}

// The UNIX appliance files of the request are listed in the held cache: a
// copy put at its name right after it was taken hold of, whose configuration
// does not decode, whose archive differs and which holds a mini
// configuration for the remote cache, changes none of them.
TEST_F(CdnHandOverTest, TheApplianceFilesAreTheHeldCachesWhenItsNameIsTakenMeanwhile) {
  const std::string config =
      kwtest::ReadTextFile(m_root + "/KWAppliance/KWApplianceConfig_Unix.xml");
  ASSERT_FALSE(config.empty());
  ASSERT_NO_FATAL_FAILURE(HandOverWithTheNameTaken(9390, [&](const std::string& atName) {
    const std::string appliance = atName + "/KWAppliance";
    ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/KWApplianceConfig_Unix.xml", "<not a config"));
    ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/Unix/repodata.tar", "other repo"));
    ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/KWApplianceMiniConfig_ua_-_p.xml", config));
    ASSERT_TRUE(kwtest::WriteTextFile(appliance + "/Unix/p.tar", "p"));
  }));
  std::map<std::string, std::string> sent;
  size_t starts = 0;
  for (const Received& r : AgentReceived()) {
    if (r.tag != UpdatePatches::AkamaiDownloadReq::kTag || r.opcode != 1 || !r.message) continue;
    ++starts;
    UpdatePatches::AkamaiDownloadReq start(*r.message);
    ASSERT_NE(start.getApplianceFiles(), nullptr);
    std::vector<UpdatePatches::File> files;
    kwcache::AppendFromList(start.getApplianceFiles()->getFiles(), files);
    for (const UpdatePatches::File& f : files) sent[f.getName()] = f.getChecksum();
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(sent, (std::map<std::string, std::string>{
                      {"KWAppliance\\KWApplianceConfig_Unix.xml", kwtest::WinChecksumText(config)},
                      {"KWAppliance\\Unix\\repodata.tar", kwtest::WinChecksumText("repo")}}));
}

// A request without a source cache is refused before anything is queued;
// stopping the pool ends a running download as a stopped job, its locks
// released.
TEST_F(CdnHandOverTest, RefusalAndStoppingThePool) {
  UpdatePatches::CacheOpReq noSource = Request(9400);
  noSource.clearRemoteCacheList();
  CKwPatchesUpdateDBClient worker;
  EXPECT_FALSE(worker.ProcessAkamaiDownloadReq(&noSource));
  noSource.makeRemoteCacheList();
  EXPECT_FALSE(worker.ProcessAkamaiDownloadReq(&noSource));
  UpdatePatches::AkamaiDownloadResp none;
  EXPECT_FALSE(Recorded(9400, none));

  // The download never ends: the stop ends the wait long before its time-out.
  kwclock::SetScale(1);
  Script({"status " + Status(9, 1)});
  const long long job = 9401;
  UpdatePatches::CacheOpReq request = Request(job);
  ASSERT_TRUE(worker.ProcessAkamaiDownloadReq(&request));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (AgentCount(UpdatePatches::AkamaiDownloadReq::kTag, 2) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(AgentCount(UpdatePatches::AkamaiDownloadReq::kTag, 2), 1u);
  EXPECT_TRUE(KwStopAkamaiDownloadPool());
  UpdatePatches::AkamaiDownloadResp outcome;
  ASSERT_TRUE(Recorded(job, outcome));
  EXPECT_EQ(outcome.getDownloadStatus(), kQuit);
  EXPECT_EQ(LockFiles(), 0u);

  // A later request starts a new pool.
  kwclock::SetScale(0.001);
  Script({"status " + Status(1, 1, 0)});
  UpdatePatches::CacheOpReq again = Request(9402);
  ASSERT_TRUE(worker.ProcessAkamaiDownloadReq(&again));
  ASSERT_TRUE(WaitForFinal(9402, outcome));
  EXPECT_EQ(outcome.getDownloadStatus(), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// End to end: the Mainhost asks a source cache host running the library
// (its session entry) for a download on the update agent, then reads the
// recorded statuses from it with the download opcodes 3 and 4.

class CdnEndToEndTest : public CdnDownloadTest {
 protected:
  CdnEndToEndTest() { m_extraHosts = {"ua", "sc"}; }

  void SetUp() override {
    CdnDownloadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kit->ServeLibrary("sc", clienttest::kClientLibraryKey,
                                  kwtest::HostKit::UpdateLibraryPath(), clienttest::kClientEntryKey,
                                  "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->SetNumber("sc", "EventManager", "nDebugLevel", 10));
    kwtest::CacheFixture cache(kit->Root("sc") + "/cache");
    cache.MediaLoose(16, kLinux64, "SP32_2300_R1000")
        .Update(kwtest::FixtureUpdate("11.0.0B80-SP32-5").Binary("bin/a", "A", {1}));
    std::string error;
    ASSERT_TRUE(kit->Start("sc", &error)) << error;
    kit->Use("mh");
    // Real time here: the hosts' own clocks are not scaled.
    kwclock::SetScale(1);
  }

  // One request to the source cache host as the Mainhost; the replies.
  std::vector<std::unique_ptr<CNMessageBase>> Ask(const CNMessageBase& request, size_t replies) {
    std::vector<std::unique_ptr<CNMessageBase>> out;
    CKwNetwork session;
    kwsExecuteRemoteDllType keys =
        clienttest::Keys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    CTqError error = session.Attach_RemoteDLL(kit->Mangled("sc").c_str(), &keys, nullptr, 30);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return out;
    EXPECT_FALSE(session.SendXMLMessage(const_cast<CNMessageBase*>(&request), 0, -1).IsError());
    for (size_t i = 0; i < replies; ++i) {
      unsigned long long id = 0;
      std::unique_ptr<CNMessageBase> reply;
      bool timedOut = false;
      if (session.ReceiveXMLMessage(id, reply, nullptr, 0, 60, timedOut).IsError() || !reply) break;
      out.push_back(std::move(reply));
    }
    return out;
  }

  UpdatePatches::CacheOpReq Download(long long job, bool withSource,
                                     const std::vector<int>& osIds = {kLinux64}) {
    UpdatePatches::CacheOpReq req;
    req.setOpJobId(job);
    req.setCacheOpcode(12);
    UpdatePatches::RemClientInfo ua;
    ua.setMangledName(kit->Mangled("ua"));
    ua.setClientId(kAgentClientId);
    req.setRemClientInfo(ua);
    req.makeRemoteCacheList();
    if (withSource) {
      UpdatePatches::RemoteCacheInfo source;
      source.setCacheLocation(kit->Root("sc") + "/cache");
      source.setCacheHostName(kit->Mangled("sc"));
      req.addRemoteCacheList(source);
    }
    UpdatePatches::AkamaiDownloadParams params;
    UpdatePatches::FilesForRel level;
    level.setReleaseId(16);
    level.setSpVersion(SP(32, 2300, 1000));
    level.setSpFolderName("SP32_2300_R1000");
    for (int osId : osIds) {
      UpdatePatches::FilesForOS os;
      os.setOsId(osId);
      level.addOsFiles(os);
    }
    params.addCdnReleaseFiles(level);
    req.setDownloadParams(params);
    return req;
  }

  // The final status the source cache recorded for a job (opcode 3), -1
  // when none came within a minute (real time).
  long long FinalStatus(long long job) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto list = Ask(Statuses(job, 3), 1);
      if (list.size() != 1u) return -1;
      UpdatePatches::AkamaiDownloadStatusResp statuses(*list[0]);
      if (statuses.getDownloadStatuses() != nullptr && !statuses.getDownloadStatuses()->empty()) {
        UpdatePatches::AkamaiDownloadResp status(*statuses.getDownloadStatusesAt(0));
        if (status.isSetDownloadStatus()) return status.getDownloadStatus();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  UpdatePatches::AkamaiDownloadReq Statuses(long long job, int opcode) {
    UpdatePatches::AkamaiDownloadReq req;
    req.setCdnJobId(job);
    req.setDownloadOpcode(opcode);
    return req;
  }
};

TEST_F(CdnEndToEndTest, MainhostStartsADownloadAndReadsItsStatuses) {
  Script({"status " + Status(6, 6, 0)});
  const long long job = 9500;

  // Without a source cache: refused at once.
  auto refused = Ask(Download(job - 1, false), 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]->getTagID(), UpdatePatches::CacheSyncRsp::kTag);
  EXPECT_EQ(refused[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode), 1);

  auto answered = Ask(Download(job, true), 2);
  ASSERT_GE(answered.size(), 1u);
  EXPECT_EQ(answered[0]->getTagID(), UpdatePatches::CacheSyncRsp::kTag);
  EXPECT_EQ(answered[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode), 0);

  // The statuses the source cache recorded, until the final one is there.
  bool ended = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && std::chrono::steady_clock::now() < end) {
    auto list = Ask(Statuses(job, 3), 1);
    ASSERT_EQ(list.size(), 1u);
    UpdatePatches::AkamaiDownloadStatusResp statuses(*list[0]);
    if (statuses.getDownloadStatuses() != nullptr && !statuses.getDownloadStatuses()->empty()) {
      UpdatePatches::AkamaiDownloadResp status(*statuses.getDownloadStatusesAt(0));
      EXPECT_EQ(status.getUaClientId(), kAgentClientId);
      if (status.isSetDownloadStatus()) {
        EXPECT_EQ(status.getDownloadStatus(), 0);
        EXPECT_EQ(status.getTotalFiles(), 6);
        EXPECT_EQ(status.getDownloadedFiles(), 6);
        ended = true;
      }
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(AgentCount(UpdatePatches::AkamaiDownloadReq::kTag, 1), 1u);

  // Cleared by the Mainhost: nothing left to list.
  ASSERT_EQ(Ask(Statuses(job, 4), 1).size(), 1u);
  auto after = Ask(Statuses(job, 3), 1);
  ASSERT_EQ(after.size(), 1u);
  UpdatePatches::AkamaiDownloadStatusResp none(*after[0]);
  EXPECT_TRUE(none.getDownloadStatuses() == nullptr || none.getDownloadStatuses()->empty());
}

// A side of an OS id this host's OS table has no row for (a newer
// Mainhost's): the source cache host answers the hand-over, leaves that side
// out with a log line, downloads the others, and records the download as
// failed (0x44000046); the host goes on serving requests.
TEST_F(CdnEndToEndTest, ASideOfAnUnknownOSIsLeftOutAndTheDownloadFails) {
  Script({"status " + Status(6, 6, 0)});
  const long long job = 9600;
  const int kUnknownOS = 40;
  auto answered = Ask(Download(job, true, {kLinux64, kUnknownOS}), 1);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode), 0);
  EXPECT_EQ(FinalStatus(job), 0x44000046);

  // The update agent was asked for the known side only.
  size_t starts = 0;
  for (const Received& r : AgentReceived()) {
    if (r.tag != UpdatePatches::AkamaiDownloadReq::kTag || r.opcode != 1 || !r.message) continue;
    ++starts;
    UpdatePatches::AkamaiDownloadReq start(*r.message);
    ASSERT_NE(start.getFrConfig(), nullptr);
    const CNObjectList* sides = start.getFrConfig()->getOsConfigs();
    ASSERT_NE(sides, nullptr);
    ASSERT_EQ(sides->size(), 1u);
    EXPECT_EQ(sides->at<UpdatePatches::OSConfig>(0)->getOsId(), kLinux64);
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_NE(kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log")
                .find("OS id [40] is not known on this host; its side of feature release "
                      "[SP32_2300_R1000] is left out of the download"),
            std::string::npos);

  // The host still serves: a download of that OS alone ends failed, one of a
  // known OS ends well.
  auto again = Ask(Download(job + 1, true, {kUnknownOS}), 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode), 0);
  EXPECT_EQ(FinalStatus(job + 1), 0x44000046);
  auto known = Ask(Download(job + 2, true), 1);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]->getint64(UpdatePatches::CacheSyncRsp::kFieldErrorCode), 0);
  EXPECT_EQ(FinalStatus(job + 2), 0);
}

}  // namespace
