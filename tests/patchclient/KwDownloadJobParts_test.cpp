// Parts of the download job: the media source and cache root of a request,
// its release levels and their OSes, the progress thread of a get phase
// (the host clock runs a thousand times faster), the file totals and the
// generic failure event.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KwPatchesCommon/KwSyncMaps.h"
#include "KwPatchesCommon/UpdateCacheGuards.h"
#include "installcommon/CPatchDebug.h"
#include "patchclient/KwPatchesHandlers.h"
#include "patchclient/KwDownloadJob.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "common/KwJobQuitFlags.h"
#include "platform/KWPlatformInfo.h"
#include "support/DownloadCenter.h"
#include "support/LoopbackBlock.h"
#include "support/ReleaseFixture.h"
#include "support/SetUpFiles.h"
#include "support/TempHostRoot.h"

namespace {

using namespace nPatchDownload;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(0.001);
  }
  void TearDown() override {
    UpdatePatches::AkamaiDownloadResp drained;
    while (GetAkamaiDownloadStatus(m_job, 0, drained) && !drained.isSetDownloadStatus()) {
      UpdatePatches::AkamaiDownloadResp last;
      last.setDownloadStatus(0);
      SetAkamaiDownloadStatus(m_job, 0, last);
    }
    kwclock::SetScale(m_oldScale);
  }

  // Runs the thread over a counter that a feeder raises; returns the stored
  // record and how long the thread ran after quit was set.
  // woken: the entry the job uses, whose end wakes the thread.
  UpdatePatches::AkamaiDownloadResp Run(unsigned long total, uint64_t fetchedInTheEnd,
                                        bool quitEarly, std::chrono::milliseconds* afterQuit,
                                        bool fetchedBeforeStart = false, bool woken = false) {
    std::atomic<uint64_t> fetched{fetchedBeforeStart ? fetchedInTheEnd : 0};
    if (fetchedBeforeStart) fetchedInTheEnd = 0;
    std::atomic<bool> quit{false};
    kwdownload::GetPhaseEnd end;
    std::thread thread;
    if (woken)
      thread = std::thread([&]() {
        kwdownload::KWDGetPhaseProgress([&fetched]() { return fetched.load(); }, m_job, &end, total,
                                        &events);
      });
    else
      thread = std::thread(
          kwdownload::KWDUpdateThreadFunc, [&fetched]() { return fetched.load(); }, m_job, &quit,
          total, &events);
    for (uint64_t i = 0; i < fetchedInTheEnd; ++i) {
      fetched.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (quitEarly) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    quit.store(true);
    end.Set();
    thread.join();
    if (afterQuit != nullptr)
      *afterQuit = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    UpdatePatches::AkamaiDownloadResp stored;
    EXPECT_TRUE(GetAkamaiDownloadStatus(m_job, 0, stored));
    return stored;
  }

  kwtest::TempHostRoot root;
  CPatchDebug events;
  long long m_job = 0x1234567890LL;  // more than 32 bits
  double m_oldScale = 1;
};

// Files announced and fetched, and whether the get phase ended early.
struct ProgressCase {
  unsigned long total;
  uint64_t fetched;
  bool quitEarly;
};
const ProgressCase kProgressCases[] = {
    {40, 40, false},  // all in
    {40, 25, true},   // the get phase ended early
    {0, 0, false},    // nothing to fetch: one cycle
    {3, 5, false},    // more than announced: all of it is reported
};

TEST_F(ProgressTest, IncrementsSumToTheFilesFetched) {
  for (const ProgressCase& c : kProgressCases) {
    std::chrono::milliseconds afterQuit{0};
    UpdatePatches::AkamaiDownloadResp stored =
        Run(c.total, c.fetched, c.quitEarly, &afterQuit, c.fetched > c.total);
    EXPECT_EQ(static_cast<int64_t>(c.total), stored.getTotalFiles());
    EXPECT_EQ(static_cast<int64_t>(c.fetched), stored.getDownloadedFiles()) << c.total;
    EXPECT_FALSE(stored.isSetDownloadStatus());
    // One host second is 1 ms here: the thread ends within a cycle of quit.
    EXPECT_LT(afterQuit.count(), 1000);
    UpdatePatches::AkamaiDownloadResp last;
    last.setDownloadStatus(0);
    SetAkamaiDownloadStatus(m_job, 0, last);
    GetAkamaiDownloadStatus(m_job, 0, last);
  }
}

// The job's entry, whose end wakes the thread, reports as the polling one.
TEST_F(ProgressTest, WokenThreadReportsTheFilesFetched) {
  for (const ProgressCase& c : kProgressCases) {
    UpdatePatches::AkamaiDownloadResp stored =
        Run(c.total, c.fetched, c.quitEarly, nullptr, c.fetched > c.total, true);
    EXPECT_EQ(static_cast<int64_t>(c.total), stored.getTotalFiles());
    EXPECT_EQ(static_cast<int64_t>(c.fetched), stored.getDownloadedFiles()) << c.total;
    EXPECT_FALSE(stored.isSetDownloadStatus());
    UpdatePatches::AkamaiDownloadResp last;
    last.setDownloadStatus(0);
    SetAkamaiDownloadStatus(m_job, 0, last);
    GetAkamaiDownloadStatus(m_job, 0, last);
  }
}

// A get phase that ends within the thread's first cycle, after its first
// read: the closing line counts the files the phase got, so a complete phase
// is not told as a quit, and one that ended early names what it got. The
// reports still add up to the files fetched.
TEST_F(ProgressTest, ClosingLineCountsAGetPhaseShorterThanACycle) {
  kwclock::SetScale(3);  // a cycle of three seconds: the phase ends inside the first
  const std::string complete = "All files has been downloaded, total number [14]";
  const std::string quit = "Quit signal received, got [9] out of [14] files";
  struct Case {
    bool woken;  // the job's entry, or the one ended by the quit flag
    uint64_t fetched;
    const std::string* line;
    const std::string* notLine;
  };
  const Case cases[] = {{true, 14, &complete, &quit},
                        {false, 14, &complete, &quit},
                        {true, 9, &quit, &complete},
                        {false, 9, &quit, &complete}};
  const std::string logPath = kwhost::Path("log/AutoInstall.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.woken << " " << c.fetched);
    const size_t logBefore = kwtest::ReadTextFile(logPath).size();
    std::atomic<uint64_t> fetched{0};
    std::atomic<int> reads{0};
    auto count = [&]() {
      ++reads;
      return fetched.load();
    };
    std::atomic<bool> quitFlag{false};
    kwdownload::GetPhaseEnd end;
    std::thread thread([&]() {
      if (c.woken)
        kwdownload::KWDGetPhaseProgress(count, m_job, &end, 14, &events);
      else
        kwdownload::KWDUpdateThreadFunc(count, m_job, &quitFlag, 14, &events);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, reads.load());
    // The files arrive and the phase ends before the cycle's next read.
    fetched.store(c.fetched);
    quitFlag.store(true);
    end.Set();
    thread.join();

    const std::string log = kwtest::ReadTextFile(logPath).substr(logBefore);
    EXPECT_NE(std::string::npos, log.find(*c.line)) << log;
    EXPECT_EQ(std::string::npos, log.find(*c.notLine)) << log;
    EXPECT_EQ(std::string::npos, log.find("got [0]")) << log;
    UpdatePatches::AkamaiDownloadResp stored;
    ASSERT_TRUE(GetAkamaiDownloadStatus(m_job, 0, stored));
    EXPECT_EQ(14, stored.getTotalFiles());
    EXPECT_EQ(static_cast<int64_t>(c.fetched), stored.getDownloadedFiles());
    UpdatePatches::AkamaiDownloadResp last;
    last.setDownloadStatus(0);
    SetAkamaiDownloadStatus(m_job, 0, last);
    GetAkamaiDownloadStatus(m_job, 0, last);
  }
}

TEST_F(ProgressTest, TotalsAndTheGenericErrorKeepASpecificEvent) {
  tRetrievalEntry two, one;
  two.m_pendingFiles.resize(2);
  one.m_pendingFiles.resize(1);
  tRetrievalEntryMap packages{{tRetrievalSide(3, FullVersion()), two},
                              {tRetrievalSide(16, FullVersion()), one}};
  tRetrievalEntryMap updates{{tRetrievalSide(3, FullVersion()), one}};
  tApplianceOutcomes windows{{"Windows2016", two}, {"MSSQL2019", one}};
  EXPECT_EQ(8u, kwdownload::getTotalNumOfFiles(packages, {}, updates, {{tRetrievalSide(), one}},
                                               {&windows}));

  kwdownload::setGenericDownloadError(events);
  int id = 0;
  KWJobStatus status = 0;
  tErrorDetailsQueue details;
  events.GetErrorDetails(id, status, details);
  EXPECT_EQ(0x44000001, id);
  EXPECT_EQ(2, status);

  CPatchDebug specific;
  specific.SetSpecificError(0x44000205, 3, nullptr);
  kwdownload::setGenericDownloadError(specific);
  specific.GetErrorDetails(id, status, details);
  EXPECT_EQ(0x44000205, id);
}

TEST(DownloadRequest, SchemeIsReadFromTheFrontInAnyCase) {
  struct Case {
    const char* path;
    bool ok;
    eProtocolType protocol;
    const char* server;
  } cases[] = {
      {"https://dc.example.com/sw", true, kProtocolHttps, "dc.example.com/sw"},
      {"HTTPS://dc.example.com/sw", true, kProtocolHttps, "dc.example.com/sw"},
      {"Http://127.0.0.1:8080/dc", true, kProtocolHttp, "127.0.0.1:8080/dc"},
      // "https://" further in does not make the path HTTPS, nor is it cut.
      {"http://m/x?u=https://evil", true, kProtocolHttp, "m/x?u=https://evil"},
      {"ftp://dc.example.com/sw", false, kProtocolUnknown, ""},
      {"xhttps://dc.example.com", false, kProtocolUnknown, ""},
      {"dc.example.com/sw", false, kProtocolUnknown, ""},
      {"https://", false, kProtocolUnknown, ""},
      {"", false, kProtocolUnknown, ""},
  };
  for (const Case& c : cases) {
    eProtocolType protocol = kProtocolUnknown;
    std::string server;
    EXPECT_EQ(c.ok, kwdownload::DownloadSourceOf(c.path, protocol, server)) << c.path;
    EXPECT_EQ(c.protocol, protocol) << c.path;
    EXPECT_EQ(c.server, server) << c.path;
  }
}

// The root of a job is this host's software cache or a folder inside it,
// after "..", "." and links are resolved; any other folder is refused, and
// the refusal says why. A cache-root setting that is not an absolute path
// lets no root through.
TEST(DownloadRequest, CacheRootMustBeThisHostsSoftwareCache) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("SoftwareCache");  // the default root of a host
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/11.0.0/keep", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("outside/keep"), "x"));
  ASSERT_EQ(0, symlink(host.Sub("outside").c_str(), (cache + "/away").c_str()));
  ASSERT_EQ(0, symlink((cache + "/KWMedia").c_str(), (cache + "/media").c_str()));
  const std::string relative = "it is not an absolute path";
  const std::string notInCache = "it is not in this host's software cache: ";
  auto outside = [&](const std::string& path) {
    return notInCache + "path [" + path + "] is not under [" + cache + "]";
  };
  struct Case {
    std::string requested;
    int callerType;
    bool ok;
    std::string root;
    std::string why;  // the refusal ("" when taken)
  } cases[] = {
      {cache, 1, true, cache, ""},
      {cache + "/", 1, true, cache, ""},
      {cache + "/KWMedia/11.0.0", 2, true, cache, ""},
      {cache + "/KWMedia/11.0.0", 1, true, cache + "/KWMedia/11.0.0", ""},
      {cache + "/media/11.0.0", 1, true, cache + "/KWMedia/11.0.0", ""},
      {"", 1, false, "", relative},
      {"relative/cache", 1, false, "relative/cache", relative},
      {"KWMedia/11.0.0", 2, false, "", relative},
      // Folders outside the software cache.
      {"/var/cache", 1, false, "/var/cache", outside("/var/cache")},
      {host.Sub("outside"), 3, false, host.Sub("outside"), outside(host.Sub("outside"))},
      {host.Sub("outside/KWMedia/11.0.0"), 2, false, host.Sub("outside"),
       outside(host.Sub("outside"))},
      {cache + "/../outside", 1, false, cache + "/../outside",
       notInCache + "path [" + cache + "/../outside] leaves [" + cache + "]"},
      {cache + "/away", 3, false, cache + "/away",
       notInCache + "link [" + cache + "/away] points out of [" + cache + "]"},
      {host.Sub("SoftwareCache2"), 1, false, host.Sub("SoftwareCache2"),
       outside(host.Sub("SoftwareCache2"))},
  };
  kwhost::RootHold softwareCache;  // as the job holds it where it starts
  ASSERT_TRUE(HoldCacheRootSetting(softwareCache).IsSuccess());
  for (const Case& c : cases) {
    std::string root, why;
    kwhost::Turned turned;
    EXPECT_EQ(c.ok,
              kwdownload::CacheRootOf(softwareCache, c.requested, c.callerType, root, turned, &why))
        << c.requested;
    EXPECT_EQ(c.root, root) << c.requested;
    EXPECT_EQ(c.why, why) << c.requested;
  }

  // A cache-root setting that is not an absolute path.
  ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", "relative/cache"), 1);
  kwhost::RootHold relativeCache;
  EXPECT_TRUE(HoldCacheRootSetting(relativeCache).IsError());
  std::string root, why;
  kwhost::Turned turned;
  EXPECT_FALSE(kwdownload::CacheRootOf(relativeCache, cache, 1, root, turned, &why));
  EXPECT_EQ(notInCache + "the cache root [relative/cache] is not an absolute path", why);
}

// The job holds its root from the software-cache root its gate turned the
// request's path at, never from the path's text again, and its gate turns
// that path below the software cache the job took hold of where it started,
// never below the folder at the setting's name then: the software cache is
// renamed away and a new one (with the same job folder) put at its name
// between the gate and the hold, or between the job's start and its gate.
// The job's root, there or made when missing, is the one below the renamed
// cache (named there when the gate found it there); nothing lands at the
// name.
TEST(DownloadRequest, CacheRootIsHeldFromTheRootTheGateTurned) {
  const struct {
    const char* name;
    const char* below;  // the job root, below the software cache
    bool exists;
    bool beforeGate;  // the cache swapped after the job's start, before its gate
  } rows[] = {{"existing", "jobs/a", true, false},
              {"made", "fresh/b", false, false},
              {"existing, swapped before the gate", "jobs/a", true, true},
              {"made, swapped before the gate", "fresh/b", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kwtest::TempHostRoot host;
    const std::string cache = host.Sub("SoftwareCache");
    const std::string moved = host.Sub("SoftwareCache.moved");
    const std::string requested = cache + "/" + row.below;
    ASSERT_TRUE(kwtest::MakeFolders(row.exists ? requested : cache));
    auto swap = [&] {
      ASSERT_EQ(0, rename(cache.c_str(), moved.c_str()));
      ASSERT_TRUE(kwtest::MakeFolders(cache + "/jobs/a"));
    };
    kwhost::RootHold softwareCache;  // taken where the job starts
    ASSERT_TRUE(HoldCacheRootSetting(softwareCache).IsSuccess());
    if (row.beforeGate) {
      ASSERT_NO_FATAL_FAILURE(swap());
    }
    std::string root, why;
    kwhost::Turned turned;
    ASSERT_TRUE(kwdownload::CacheRootOf(softwareCache, requested, 1, root, turned, &why)) << why;
    // The root named where the gate found it: the renamed cache, once it
    // stands there.
    EXPECT_EQ(row.beforeGate ? moved + "/" + row.below : requested, root);
    if (!row.beforeGate) {
      ASSERT_NO_FATAL_FAILURE(swap());
    }
    std::shared_ptr<kwfolder::Folder> held;
    const CTqError error = kwdownload::HoldCacheRoot(turned, held);
    ASSERT_TRUE(error.IsSuccess()) << error.AsString();
    ASSERT_TRUE(held != nullptr);
    ASSERT_TRUE(held->WriteAtomic("probe", "x", 0644).IsSuccess());
    EXPECT_EQ("x", kwtest::ReadTextFile(moved + "/" + row.below + "/probe"));
    EXPECT_FALSE(kwtest::PathExists(requested + "/probe"));
    EXPECT_FALSE(kwtest::PathExists(cache + "/fresh"));
  }
}

// A software cache missing when the gate turned the request's root is not
// made at its name afterwards: the hold fails and nothing appears there.
TEST(DownloadRequest, ACacheMissingAtTheGateIsNotMadeAtItsName) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("SoftwareCache");
  kwhost::RootHold softwareCache;
  EXPECT_TRUE(HoldCacheRootSetting(softwareCache).IsError());
  std::string root, why;
  kwhost::Turned turned;
  ASSERT_TRUE(kwdownload::CacheRootOf(softwareCache, cache + "/jobs/a", 1, root, turned, &why))
      << why;
  std::shared_ptr<kwfolder::Folder> held;
  const CTqError error = kwdownload::HoldCacheRoot(turned, held);
  EXPECT_TRUE(error.IsError());
  EXPECT_EQ(nullptr, held);
  EXPECT_FALSE(kwtest::PathExists(cache));
}

UpdatePatches::OSConfig OsEntry(int osId, int pack, int transaction,
                                std::vector<int64_t> packages = {}, bool listPackages = false) {
  UpdatePatches::OSConfig entry;
  entry.setOsId(osId);
  if (pack >= 0) {
    UpdatePatches::UpdatePack up;
    up.setPackNumber(pack);
    if (transaction >= 0) up.setTransactionId(transaction);
    entry.setUpdatePack(up);
  }
  if (listPackages) entry.setPackageIdList(packages);
  return entry;
}

TEST(DownloadRequest, ReleaseLevelsAndTheirOSes) {
  kwtest::TempHostRoot root;
  CPatchDebug events;
  UpdatePatches::FRConfig target;
  target.addOsConfigs(OsEntry(3, 5, 100, {7, 8}, true));
  target.addOsConfigs(OsEntry(16, 5, 200));
  target.addOsConfigs(OsEntry(15, -1, -1, {}, true));  // no pack: level (0, 0)
  target.addOsConfigs(OsEntry(14, 5, -1));             // no transaction: no level of its own
  target.addOsConfigs(OsEntry(17, 5, 100));            // a second entry of a known level
  std::vector<UpdatePatches::UpdatePack> levels = kwdownload::ReleaseLevelsOf(target, events);
  std::vector<std::pair<int64_t, int64_t> > got;
  for (const auto& l : levels) got.push_back({l.getPackNumber(), l.getTransactionId()});
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t> >{{5, 100}, {5, 200}, {0, 0}}), got);

  // Only the number selects: level (5, 100) takes every entry of pack 5.
  std::set<int> oses;
  std::map<int, std::set<int> > packages;
  kwdownload::SelectLevelOSes(target, levels[0], oses, packages, events);
  EXPECT_EQ((std::set<int>{3, 14, 16, 17}), oses);
  EXPECT_EQ((std::set<int>{7, 8, 11000}), packages[3]);
  EXPECT_TRUE(packages[16].empty());
  kwdownload::SelectLevelOSes(target, levels[2], oses, packages, events);
  EXPECT_EQ((std::set<int>{15}), oses);
  EXPECT_TRUE(packages[15].empty());  // an empty list: all packages

  UpdatePatches::FRConfig unix;
  unix.addOsConfigs(OsEntry(16, -1, -1, {1002}, true));
  kwdownload::SelectLevelOSes(unix, levels[2], oses, packages, events);
  EXPECT_EQ((std::set<int>{1002, 1902}), packages[16]);
}

// A job stopped before its first release level did not download anything:
// it ends with the interruption event and returns non-zero, so that a
// self-patching request never goes on to the installer.
TEST(DownloadJob, QuitBeforeTheFirstLevelIsAFailure) {
  kwtest::TempHostRoot root;
  kwregistry::SeedString("Base", "dHOME", root.Sub("base"));
  kwregistry::SeedString("Base", "dBASEHOME", root.Sub("base"));
  kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", root.Sub("cache"));
  kwtest::GeneratedRelease release;
  const kwtest::ClosedPort closed;
  const long long job = 0x200000077LL;
  UpdatePatches::AkamaiDownloadReq request =
      release.Request(job, "http://" + closed.Server(), root.Sub("cache"), "host.kwtest*host");
  KwSetQuitFlagForJob(static_cast<unsigned long long>(job));
  CKwPatchesUpdateDBClient worker;
  EXPECT_NE(0, worker.DownloadFilesFromAkamai(&request));
  UpdatePatches::AkamaiDownloadResp final;
  ASSERT_TRUE(GetAkamaiDownloadStatus(job, 0, final));
  EXPECT_EQ(0x44000061, final.getDownloadStatus());
  EXPECT_FALSE(kwtest::PathExists(root.Sub("cache")));
}

// A job stopped before it took hold of its cache root holds none to clean
// below: a feature-release folder its request no longer lists stays in the
// cache, though the request lists the level it downloads.
TEST(DownloadJob, AJobThatQuitsBeforeItHoldsItsRootRemovesNoObsoleteMedia) {
  kwtest::TempHostRoot root;
  kwregistry::SeedString("Base", "dHOME", root.Sub("base"));
  kwregistry::SeedString("Base", "dBASEHOME", root.Sub("base"));
  kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", root.Sub("cache"));
  const std::string unlisted = root.Sub("cache") + "/KWMedia/11.0.0/SP1_100_R1/old.bin";
  ASSERT_TRUE(kwtest::WriteTextFile(unlisted, "old"));
  kwtest::GeneratedRelease release;
  const kwtest::ClosedPort closed;
  const long long job = 0x200000078LL;
  UpdatePatches::AkamaiDownloadReq request =
      release.Request(job, "http://" + closed.Server(), root.Sub("cache"), "host.kwtest*host");
  // The level downloaded (the release's 20/512/3), with both its OSes.
  UpdatePatches::FilesForRel level;
  UpdatePatches::SPVersion sp;
  sp.setServicePack(20);
  sp.setTransactionId(512);
  sp.setRevision(3);
  level.setSpVersion(sp);
  level.makeOsFiles();
  for (int osId : {3, 16}) {
    UpdatePatches::FilesForOS side;
    side.setOsId(osId);
    level.addOsFiles(side);
  }
  UpdatePatches::AkamaiDownloadParams params = *request.getDownloadParams();
  params.makeCdnReleaseFiles();
  params.addCdnReleaseFiles(level);
  request.setDownloadParams(params);
  KwSetQuitFlagForJob(static_cast<unsigned long long>(job));
  CKwPatchesUpdateDBClient worker;
  EXPECT_NE(0, worker.DownloadFilesFromAkamai(&request));
  EXPECT_EQ("old", kwtest::ReadTextFile(unlisted));
}

}  // namespace
