// The cache agent of client1 answering requests that this process sends as
// another host over real sessions: the Mainhost's software-cache operations
// on client1's software cache, the package-support probe of a peer the
// Mainhost vouches for (a real detect program, run without a shell), and
// the legacy cache-information requests, whose deletions for another UNIX
// user go through the real helper program. Paths that leave the cache, links
// out of it and bad names are refused; a sentinel outside stays.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestUtil.h"
#include "support/LinkSwapper.h"
#include "support/LoopbackConnection.h"
#include "support/SessionPair.h"
#include "support/TempHostRoot.h"
#include "support/OpenGate.h"
#include "common/KwCacheNaming.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwCacheOps.h"
#include "patchclient/KwPatchesHandlers.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwTreeWalk.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/RunUnprivileged.h"
#include "support/UnprivilegedSwapper.h"

namespace {

using namespace entrytest;
using UpdatePatches::CheckPackagesSupportOnRemoteClient;
using UpdatePatches::SWAgentCacheOpResp;
using UpdatePatches::SWCacheOperationReq;

// The tag of the agent's lines about the Mainhost's cache operations.
const char kAgentTag[] = "PerformSWCacheOperation";

class CacheAgentTest : public PatchHostsTest {
 protected:
  void SetUp() override {
    PatchHostsTest::SetUp();
    cache = clientRoot + "/SoftwareCache";
    outside = kit->Folder() + "/outside";
    ::mkdir(cache.c_str(), 0755);
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/sentinel", "keep"));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWUpdates/u", "keep"));
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWMedia/11.0.0/SP3_1_R1/f", "keep"));
  }

  void FillCache() {
    for (const char* file : {"KWUpdates/10.0.0/u", "KWMedia/11.0.0/SP3_2300_R1/f",
                             "KWMedia/11.0.0/SP32_2400_R1/f", "KWMedia/11.0.0/Unix/pkg.xml",
                             "KWMedia/10.0.0/old", "KWMedia/junk/j", "KWAppliance/Unix/u"})
      ASSERT_TRUE(kwtest::WriteTextFile(cache + "/" + file, "x"));
  }

  bool Has(const std::string& relative) const { return clienttest::Exists(cache + "/" + relative); }

  bool OutsideIntact() const {
    return kwtest::ReadTextFile(outside + "/sentinel") == "keep" &&
           clienttest::Exists(outside + "/KWUpdates/u") &&
           clienttest::Exists(outside + "/KWMedia/11.0.0/SP3_1_R1/f");
  }

  std::unique_ptr<CNMessageBase> CacheOperation(const std::string& path, int operation,
                                                std::function<void(SWCacheOperationReq&)> more) {
    SWCacheOperationReq request;
    request.setOperation(operation);
    request.setCachePath(path);
    if (more) more(request);
    std::unique_ptr<CKwNetwork> session = Open("mh");
    if (!session) return nullptr;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    session->Disconnect(30);
    return answer;
  }

  std::string cache;
  std::string outside;
};

// ---------------------------------------------------------------------------
// Software-cache operations of the Mainhost

TEST_F(CacheAgentTest, OperationsOnThisHostsCacheDoWhatTheyName) {
  auto both = [](SWCacheOperationReq& r) {
    r.setDeleteUpdates(1);
    r.setDeleteMedia(1);
  };
  FillCache();
  // Granular: feature release 3 of release 16 ("11.3"), not SP32.
  std::unique_ptr<CNMessageBase> answer = CacheOperation(cache, 1, [](SWCacheOperationReq& r) {
    r.setDeleteMedia(1);
    r.makeGranularItems();
    r.addGranularItems("11.3");
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 1);
  EXPECT_FALSE(Has("KWMedia/11.0.0/SP3_2300_R1"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/SP32_2400_R1"));

  // Package-cache information of release 16: other releases' folders go.
  answer = CacheOperation(cache + "/", 5, [](SWCacheOperationReq& r) { r.setReleaseId(16); });
  ASSERT_TRUE(answer);
  SWAgentCacheOpResp info(*answer);
  ASSERT_NE(info.getMediaEntries(), nullptr);
  std::vector<std::string> entries = *info.getMediaEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Unix/pkg.xml"), entries.end())
      << ::testing::PrintToString(entries);
  EXPECT_TRUE(info.isSetPackagesAtCache());
  EXPECT_TRUE(Has("KWMedia/11.0.0/Unix/pkg.xml"));
  EXPECT_FALSE(Has("KWMedia/10.0.0"));
  EXPECT_FALSE(Has("KWMedia/junk"));

  // Accessibility test: nothing of it stays.
  answer = CacheOperation(cache, 3, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 1);
  EXPECT_FALSE(Has("TestCacheDir"));

  // An operation that is not served.
  answer = CacheOperation(cache, 4, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 3);
  EXPECT_EQ(answer->getstring(SWAgentCacheOpResp::kFieldErrorText), "");

  // Whole deletion.
  answer = CacheOperation(cache, 1, both);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 1);
  EXPECT_FALSE(Has("KWUpdates"));
  EXPECT_FALSE(Has("KWMedia"));
  EXPECT_FALSE(Has("KWAppliance"));
  EXPECT_TRUE(clienttest::Exists(cache));
  EXPECT_TRUE(OutsideIntact());
  EXPECT_TRUE(WaitForClientLog("Skipping operation type [4]"));
}

TEST_F(CacheAgentTest, PathsOtherThanThisHostsCacheAndDangerousReleasesAreRefused) {
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/link-out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (kit->Folder() + "/cache-link").c_str()), 0);
  auto both = [](SWCacheOperationReq& r) {
    r.setDeleteUpdates(1);
    r.setDeleteMedia(1);
  };
  auto release = [](int id) { return [id](SWCacheOperationReq& r) { r.setReleaseId(id); }; };
  struct Case {
    const char* what;
    std::string path;
    int operation;
    std::function<void(SWCacheOperationReq&)> more;
    const char* text;      // part of the error text
    std::string why = "";  // the gate's reason, when the gate refuses: the whole line is known
  };
  const std::vector<Case> cases = {
      {"outside the cache", outside, 1, both, "is not this host's software cache",
       "path [" + outside + "] is not under [" + cache + "]"},
      {"dot-dot out of the cache", cache + "/../../outside", 1, both, "software cache",
       "path [" + cache + "/../../outside] leaves [" + cache + "]"},
      {"a link out of the cache", cache + "/link-out", 1, both, "software cache",
       "link [" + cache + "/link-out] points out of [" + cache + "]"},
      {"a link to outside named as the cache", kit->Folder() + "/cache-link", 5, release(16),
       "software cache"},
      {"a folder inside the cache", cache + "/KWMedia", 1, both, "not the cache itself"},
      {"relative path", "SoftwareCache", 3, nullptr, "software cache"},
      {"empty path", "", 1, both, "is required for this operation but is empty"},
      {"no flag field", cache, 1, nullptr, "type is required for this operation but is not set"},
      {"both flags clear", cache, 1,
       [](SWCacheOperationReq& r) {
         r.setDeleteUpdates(0);
         r.setDeleteMedia(0);
       },
       "is not selected"},
      {"unknown release for the package cache", cache, 5, release(40), "is not known"},
      {"seed of a release whose Unix folder is the install media", cache, 7, release(16),
       "Seed updates cannot be computed"},
      {"seed of an unknown release", cache, 7, release(0), "Seed updates cannot be computed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FillCache();
    std::unique_ptr<CNMessageBase> answer = CacheOperation(c.path, c.operation, c.more);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 2);
    EXPECT_NE(answer->getstring(SWAgentCacheOpResp::kFieldErrorText).find(c.text),
              std::string::npos)
        << answer->getstring(SWAgentCacheOpResp::kFieldErrorText);
    if (!c.why.empty()) {
      // The gate's refusal: the answer's text and the agent's error line.
      const std::string line =
          "Software cache path [" + c.path + "] is not this host's software cache: " + c.why;
      EXPECT_EQ(answer->getstring(SWAgentCacheOpResp::kFieldErrorText), line);
      EXPECT_TRUE(WaitForClientLog(line));
    }
    EXPECT_TRUE(Has("KWUpdates/10.0.0/u"));
    EXPECT_TRUE(Has("KWMedia/10.0.0/old"));
    EXPECT_TRUE(Has("KWMedia/junk/j"));
    EXPECT_TRUE(Has("KWMedia/11.0.0/Unix/pkg.xml"));
    EXPECT_TRUE(OutsideIntact());
  }
}

TEST_F(CacheAgentTest, ACacheRootSettingThatIsNotAbsoluteRefusesEveryOperation) {
  // The cache-root setting names no place the gate can hold: the request's
  // path, this host's cache as it stands, is refused and nothing goes.
  ASSERT_TRUE(kit->SetString("client1", "SoftwareCache", "dSoftwareCacheRoot", "SoftwareCache"));
  const std::string line = "Software cache path [" + cache +
                           "] is not this host's software cache: root [SoftwareCache] is not an "
                           "absolute path";
  for (int operation : {1, 3, 5}) {
    SCOPED_TRACE(operation);
    FillCache();
    std::unique_ptr<CNMessageBase> answer =
        CacheOperation(cache, operation, [](SWCacheOperationReq& r) {
          r.setDeleteUpdates(1);
          r.setDeleteMedia(1);
          r.setReleaseId(16);
        });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 2);
    EXPECT_EQ(answer->getstring(SWAgentCacheOpResp::kFieldErrorText), line);
    EXPECT_TRUE(Has("KWUpdates/10.0.0/u"));
    EXPECT_TRUE(Has("KWMedia/10.0.0/old"));
    EXPECT_TRUE(Has("KWMedia/11.0.0/Unix/pkg.xml"));
    EXPECT_FALSE(Has("TestCacheDir"));
    EXPECT_TRUE(OutsideIntact());
  }
  EXPECT_TRUE(WaitForClientLog(line, 3));
}

// The UNIX seed updates of release 15 are made in this host's cache, below
// the folder its gate held: the old seed goes, the new one holds the
// installer and the update of binary set 7, and nothing outside changes.
TEST_F(CacheAgentTest, SeedUpdatesAreMadeInTheCacheItsGateHeld) {
  const std::string os = kwtest::FixtureOSName(16);
  kwtest::CacheFixture fixture(cache);
  fixture.UpdateTree(15, 16)
      .Installer({{"install.sh", "installer"}})
      .Update(kwtest::FixtureUpdate(os + "_U1").Binary("bin/agent.so", "agent", {1002}, 7));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/10.0.0/Unix/old", "old"));
  std::unique_ptr<CNMessageBase> answer =
      CacheOperation(cache, 7, [](SWCacheOperationReq& r) { r.setReleaseId(15); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(SWAgentCacheOpResp::kFieldResult), 1)
      << answer->getstring(SWAgentCacheOpResp::kFieldErrorText);
  const std::string seed = cache + "/KWMedia/10.0.0/Unix/BS7/Updates/" + os;
  EXPECT_EQ(kwtest::ReadTextFile(seed + "/install.sh"), "installer");
  EXPECT_EQ(kwtest::ReadTextFile(seed + "/Updates/" + os + "_U1/bin/agent.so"), "agent");
  EXPECT_FALSE(Has("KWMedia/10.0.0/Unix/old"));
  EXPECT_TRUE(OutsideIntact());
}

// Every entry below folder (named from below, "" for folder itself), in
// the order each folder lists them, a folder before what it holds; a link
// is named as the link and never entered.
void ListInOrder(const std::string& folder, const std::string& below,
                 std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string named = below.empty() ? name : below + "/" + name;
    out.push_back(named);
    struct stat st;
    ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) ListInOrder(folder + "/" + name, named, out);
  }
  ::closedir(dir);
}

// The package-cache answer names every entry below the release's media
// folder, each by its path below that folder, in the order the folders list
// them (a folder before its contents; links named, never entered, hidden
// names too), and the other releases' folders go while a file or a link
// beside them stays.
TEST_F(CacheAgentTest, ThePackageCacheAnswerNamesEveryEntryOfTheReleasesMedia) {
  FillCache();
  const std::string release = cache + "/KWMedia/11.0.0";
  ASSERT_TRUE(kwtest::WriteTextFile(release + "/Unix/sub/deep.bin", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(release + "/.hidden", "x"));
  ASSERT_EQ(::mkdir((release + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("Unix", (release + "/inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (release + "/out").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/plain", "x"));
  ASSERT_EQ(::symlink((outside + "/KWMedia").c_str(), (cache + "/KWMedia/away").c_str()), 0);
  std::vector<std::string> expected;
  ListInOrder(release, "", expected);
  std::vector<std::string> names = expected;
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names,
            (std::vector<std::string>{".hidden", "SP32_2400_R1", "SP32_2400_R1/f", "SP3_2300_R1",
                                      "SP3_2300_R1/f", "Unix", "Unix/pkg.xml", "Unix/sub",
                                      "Unix/sub/deep.bin", "empty", "inside", "out"}));
  std::unique_ptr<CNMessageBase> answer =
      CacheOperation(cache, 5, [](SWCacheOperationReq& r) { r.setReleaseId(16); });
  ASSERT_TRUE(answer);
  SWAgentCacheOpResp info(*answer);
  EXPECT_EQ(info.getResult(), 1) << info.getErrorText();
  ASSERT_NE(info.getMediaEntries(), nullptr);
  EXPECT_EQ(*info.getMediaEntries(), expected);
  EXPECT_FALSE(Has("KWMedia/10.0.0"));
  EXPECT_FALSE(Has("KWMedia/junk"));
  EXPECT_TRUE(Has("KWMedia/plain"));
  EXPECT_TRUE(Has("KWMedia/away"));
  EXPECT_TRUE(Has("KWMedia/11.0.0/Unix/sub/deep.bin"));
  EXPECT_TRUE(OutsideIntact());
}

// The release's media folder, or the media folder above it, behind a link
// that leads out of the cache: nothing behind it is listed or removed, and
// the agent says the link's line.
TEST_F(CacheAgentTest, MediaBehindALinkLeadingOutOfTheCacheIsRefusedAloud) {
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/KWMedia/10.0.0/old", "keep"));
  const struct Row {
    const char* what;
    const char* link;    // below the cache
    std::string target;  // where it leads
  } rows[] = {{"the release's folder", "KWMedia/11.0.0", outside + "/KWMedia/11.0.0"},
              {"the media folder", "KWMedia", outside + "/KWMedia"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FillCache();
    const std::string link = cache + "/" + row.link;
    kwtest::RemoveTree(link);
    ASSERT_EQ(::symlink(row.target.c_str(), link.c_str()), 0);
    const std::string line = "[" + std::string(kAgentTag) + "] Refusing link [" + link + "] to [";
    const size_t said = Count(ClientLog(), line);
    std::unique_ptr<CNMessageBase> answer =
        CacheOperation(cache, 5, [](SWCacheOperationReq& r) { r.setReleaseId(16); });
    ASSERT_TRUE(answer);
    SWAgentCacheOpResp info(*answer);
    // The refused folder fails the operation: its empty media list is no
    // answer the Mainhost may take for an empty cache.
    EXPECT_EQ(info.getResult(), 2);
    ASSERT_NE(info.getMediaEntries(), nullptr);
    EXPECT_TRUE(info.getMediaEntries()->empty())
        << ::testing::PrintToString(*info.getMediaEntries());
    EXPECT_TRUE(WaitForClientLog(line, said + 1)) << line;
    EXPECT_EQ(kwtest::ReadTextFile(outside + "/KWMedia/10.0.0/old"), "keep");
    EXPECT_TRUE(OutsideIntact());
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
}

// ---------------------------------------------------------------------------
// Package-support probe

class PackageProbeTest : public CacheAgentTest {
 protected:
  void SetUp() override {
    CacheAgentTest::SetUp();
    pushFolder = cache + "/push";
    VouchForClient2(cache);
  }

  // A detect program that records its arguments and exits with code.
  void PlaceDetect(int code, mode_t mode = 0755) {
    std::string script = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + pushFolder +
                         "/args'\necho supported-out\necho probe-err >&2\nexit " +
                         std::to_string(code) + "\n";
    ASSERT_TRUE(kwtest::WriteTextFile(pushFolder + "/detect", script));
    ASSERT_EQ(::chmod((pushFolder + "/detect").c_str(), mode), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(pushFolder + "/GlusterCommon.sh", "x"));
    ASSERT_TRUE(kwtest::WriteTextFile(pushFolder + "/GlusterPreReqCheck.sh", "x"));
  }

  std::unique_ptr<CNMessageBase> Probe(const std::string& folder, std::vector<int64_t> ids) {
    CheckPackagesSupportOnRemoteClient request;
    request.setJobId(61);
    request.makeTargetClient()->setCachePath(folder);
    request.makePackageIds();
    for (int64_t id : ids) request.addPackageIds(id);
    std::unique_ptr<CKwNetwork> session = Open("client2");
    if (!session) return nullptr;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    session->Disconnect(30);
    return answer;
  }

  // Asks the probe of the push folder for package 1002 in this process,
  // playing client1 asked by the Mainhost, with a worker of its own; before
  // acts on the worker first. Whether the package is supported.
  bool ProbeAsClient1(const std::function<void(CKwPatchesUpdateDBClient&)>& before) {
    kit->Use("client1");
    CKwNetwork session;
    kwsExecuteRemoteDllType keys = Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
    bool timedOut = false;
    EXPECT_FALSE(session.Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, 300, timedOut)
                     .IsError());
    CheckPackagesSupportOnRemoteClient request;
    request.setJobId(61);
    request.makeTargetClient()->setCachePath(pushFolder);
    request.makePackageIds();
    request.addPackageIds(1002);
    CKwPatchesUpdateDBClient worker(&session, 61, nullptr);
    before(worker);
    if (::testing::Test::HasFatalFailure()) return false;
    return worker.ProcessPackageSupportCheckRequest(&request);
  }

  std::string pushFolder;
};

TEST_F(PackageProbeTest, TheDetectProgramDecidesWithItsExitCode) {
  PlaceDetect(3);
  std::unique_ptr<CNMessageBase> answer = Probe(pushFolder, {1002, 1101});
  ASSERT_TRUE(answer);
  CheckPackagesSupportOnRemoteClient reply(*answer);
  EXPECT_EQ(reply.getExitCode(), 3);
  EXPECT_EQ(reply.getSupported(), 0);
  EXPECT_EQ(reply.getStdOut(), "supported-out\n");
  EXPECT_EQ(reply.getStdErr(), "probe-err\n");
  EXPECT_FALSE(reply.isSetErrorMessage());
  EXPECT_EQ(reply.getErrorCode(), 0);
  // One argument vector: the package text is one argument.
  EXPECT_EQ(kwtest::ReadTextFile(pushFolder + "/args"), "-isvalid|1002 1101|");
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/GlusterCommon.sh"));
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/GlusterPreReqCheck.sh"));

  PlaceDetect(0);
  answer = Probe(pushFolder + "/", {1002});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(CheckPackagesSupportOnRemoteClient::kFieldExitCode), 0);
  EXPECT_EQ(answer->getint64(CheckPackagesSupportOnRemoteClient::kFieldSupported), 1);

  // Nothing to check: supported, nothing runs.
  ::unlink((pushFolder + "/args").c_str());
  answer = Probe(pushFolder, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getint64(CheckPackagesSupportOnRemoteClient::kFieldSupported), 1);
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/args"));
}

// A detect that cannot be started (no program in its file) answers
// unsupported with the line that says why; the pusher's scripts go all the
// same.
TEST_F(PackageProbeTest, ADetectThatCannotStartSaysWhy) {
  PlaceDetect(0);
  ASSERT_TRUE(kwtest::WriteTextFile(pushFolder + "/detect", ""));
  ASSERT_EQ(::chmod((pushFolder + "/detect").c_str(), 0755), 0);
  std::unique_ptr<CNMessageBase> answer = Probe(pushFolder, {1002});
  ASSERT_TRUE(answer);
  CheckPackagesSupportOnRemoteClient reply(*answer);
  EXPECT_EQ(reply.getSupported(), 0);
  EXPECT_NE(reply.getExitCode(), 0);
  EXPECT_EQ(reply.getErrorMessage(),
            "Program [" + pushFolder + "/detect] could not be started: Exec format error");
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/GlusterCommon.sh"));
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/GlusterPreReqCheck.sh"));
}

TEST_F(PackageProbeTest, FoldersOutsideTheCacheAndProgramsOthersMayChangeDoNotRun) {
  // A detect program outside the cache that would leave a mark.
  std::string mark = outside + "/ran";
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/detect", "#!/bin/sh\ntouch '" + mark + "'\n"));
  ASSERT_EQ(::chmod((outside + "/detect").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/link-out").c_str()), 0);
  struct Case {
    const char* what;
    std::string folder;
    std::function<void()> prepare;
    const char* text;  // part of the error message
  };
  const char* notInCache = "is not in this host's software cache";
  const char* notOwn = "is not a regular file of this service's user that only it may change";
  const std::vector<Case> cases = {
      {"outside the cache", outside, nullptr, notInCache},
      {"dot-dot out of the cache", cache + "/../../outside", nullptr, notInCache},
      {"a link out of the cache", cache + "/link-out", nullptr, notInCache},
      {"shell words in the folder", pushFolder + "; touch " + mark, nullptr, notOwn},
      {"relative folder", "outside", nullptr, notInCache},
      {"empty folder", "", nullptr, notInCache},
      {"program others may change", pushFolder, [this] { PlaceDetect(0, 0777); }, notOwn},
      {"program of another user", pushFolder,
       [this] {
         PlaceDetect(0);
         ASSERT_TRUE(kwtest::GiveToUnprivileged(pushFolder + "/detect"));
       },
       notOwn},
      {"program that is a link leading out of the cache", pushFolder,
       [this] {
         ::unlink((pushFolder + "/detect").c_str());
         ASSERT_EQ(::symlink((outside + "/detect").c_str(), (pushFolder + "/detect").c_str()), 0);
       },
       "it leads out of ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepare) c.prepare();
    std::unique_ptr<CNMessageBase> answer = Probe(c.folder, {1002});
    ASSERT_TRUE(answer);
    CheckPackagesSupportOnRemoteClient reply(*answer);
    EXPECT_EQ(reply.getExitCode(), 1);
    EXPECT_EQ(reply.getSupported(), 0);
    EXPECT_NE(reply.getErrorMessage().find(c.text), std::string::npos) << reply.getErrorMessage();
    EXPECT_FALSE(clienttest::Exists(mark));
    EXPECT_FALSE(clienttest::Exists(pushFolder + "/args"));
    EXPECT_TRUE(OutsideIntact());
  }
}

// The probe's folder is reached from the software cache root, not taken as
// a root of its own: its detect may be a link to a program elsewhere in the
// cache (it runs), and a detect linked out of the cache is refused by a line
// that names the cache as the root it leads out of.
TEST_F(PackageProbeTest, TheProbesFolderIsReachedFromTheCacheRoot) {
  PlaceDetect(0);
  ASSERT_EQ(::unlink((pushFolder + "/detect").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/tools/detect", "#!/bin/sh\nprintf '%s|' \"$@\" > '" +
                                                                 pushFolder + "/args'\nexit 5\n"));
  ASSERT_EQ(::chmod((cache + "/tools/detect").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../tools/detect", (pushFolder + "/detect").c_str()), 0);
  std::unique_ptr<CNMessageBase> answer = Probe(pushFolder, {1002});
  ASSERT_TRUE(answer);
  CheckPackagesSupportOnRemoteClient reply(*answer);
  EXPECT_EQ(reply.getExitCode(), 5) << reply.getErrorMessage();
  EXPECT_EQ(kwtest::ReadTextFile(pushFolder + "/args"), "-isvalid|1002|");

  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/detect", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((outside + "/detect").c_str(), 0755), 0);
  ::unlink((pushFolder + "/detect").c_str());  // unless the probe removed it
  ASSERT_EQ(::symlink((outside + "/detect").c_str(), (pushFolder + "/detect").c_str()), 0);
  answer = Probe(pushFolder, {1002});
  ASSERT_TRUE(answer);
  CheckPackagesSupportOnRemoteClient refused(*answer);
  EXPECT_EQ(refused.getSupported(), 0);
  EXPECT_NE(refused.getErrorMessage().find("it leads out of [" + cache + "]"), std::string::npos)
      << refused.getErrorMessage();
}

// What a folder holds: each file's path below it and its text.
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const std::string& f : kwtest::FilesBelow(folder))
    out[f] = kwtest::ReadTextFile(folder + "/" + f);
  return out;
}

// The probe's folder, and the mark its detect leaves, for the gate's hook.
std::string g_probeFolder;
std::string g_swappedMark;

// Once the probe's folder has passed its gate: the folder renamed away and
// another put at its name, with a detect that leaves g_swappedMark.
void SwapTheCheckedProbeFolder(const std::string& resolved) {
  if (resolved != g_probeFolder) return;
  ASSERT_EQ(::rename(g_probeFolder.c_str(), (g_probeFolder + "-checked").c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(g_probeFolder + "/detect",
                                    "#!/bin/sh\ntouch '" + g_swappedMark + "'\n"));
  ASSERT_EQ(::chmod((g_probeFolder + "/detect").c_str(), 0755), 0);
}

// The probe's detect is opened from its folder as its gate reached it: the
// folder renamed away after the gate and another, with a detect of its own,
// put at its name, the detect the gate's folder holds runs, and the one now
// at the name never does. This process plays client1, asked by the Mainhost.
TEST_F(PackageProbeTest, TheDetectRunsFromTheFolderItsGateCheckedNotFromWhatStandsAtItsName) {
  PlaceDetect(0);
  const std::string checkedMark = outside + "/checked-ran";
  g_swappedMark = outside + "/swapped-ran";
  g_probeFolder = pushFolder;
  ASSERT_TRUE(
      kwtest::WriteTextFile(pushFolder + "/detect", "#!/bin/sh\ntouch '" + checkedMark + "'\n"));
  KwSetPathGateHook(SwapTheCheckedProbeFolder);
  const bool supported = ProbeAsClient1([](CKwPatchesUpdateDBClient&) {});
  KwSetPathGateHook(nullptr);
  ASSERT_TRUE(clienttest::Exists(pushFolder + "-checked")) << "the gate was not passed";
  EXPECT_TRUE(supported);
  EXPECT_TRUE(clienttest::Exists(checkedMark));
  EXPECT_FALSE(clienttest::Exists(g_swappedMark));
}

// The probe's folder is turned below the cache root its worker holds (taken
// once, where it read the setting): the cache renamed away after the worker
// took hold of it and another, with a detect of its own at the probe's
// folder, put at its name, the detect of the held cache runs, and the one
// now at the name never does. This process plays client1, asked by the
// Mainhost.
TEST_F(PackageProbeTest, TheDetectRunsFromTheCacheItsWorkerHoldsNotFromOneAtItsName) {
  PlaceDetect(0);
  const std::string held = cache + "-held";
  const std::string heldMark = outside + "/held-ran";
  const std::string atNameMark = outside + "/at-name-ran";
  ASSERT_TRUE(
      kwtest::WriteTextFile(pushFolder + "/detect", "#!/bin/sh\ntouch '" + heldMark + "'\n"));
  const bool supported = ProbeAsClient1([&](CKwPatchesUpdateDBClient& worker) {
    ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
    ASSERT_EQ(::rename(cache.c_str(), held.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(
        kwtest::WriteTextFile(pushFolder + "/detect", "#!/bin/sh\ntouch '" + atNameMark + "'\n"));
    ASSERT_EQ(::chmod((pushFolder + "/detect").c_str(), 0755), 0);
  });
  EXPECT_TRUE(supported);
  EXPECT_TRUE(clienttest::Exists(heldMark));
  EXPECT_FALSE(clienttest::Exists(atNameMark));
  EXPECT_TRUE(clienttest::Exists(pushFolder + "/detect"));
  EXPECT_FALSE(clienttest::Exists(held + "/push/GlusterCommon.sh"));
}

// The probe's folder is reached once, at its gate, from the cache root the
// gate held: a detect that renames its folder away and puts another folder,
// with scripts of the same names, at its name leaves that folder's scripts
// as they are; those of the folder the gate checked are removed.
TEST_F(PackageProbeTest, TheScriptsGoFromTheFolderItsGateCheckedNotFromWhatStandsAtItsName) {
  PlaceDetect(0);
  const std::string checked = pushFolder + "-checked";
  ASSERT_TRUE(kwtest::WriteTextFile(
      pushFolder + "/detect", "#!/bin/sh\nmv '" + pushFolder + "' '" + checked + "' && mkdir '" +
                                  pushFolder + "' && echo new > '" + pushFolder +
                                  "/GlusterCommon.sh' && echo new > '" + pushFolder +
                                  "/GlusterPreReqCheck.sh'\n"));
  ASSERT_EQ(::chmod((pushFolder + "/detect").c_str(), 0755), 0);
  std::unique_ptr<CNMessageBase> answer = Probe(pushFolder, {1002});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(clienttest::Exists(checked + "/detect")) << "the probe did not run";
  EXPECT_EQ(answer->getint64(CheckPackagesSupportOnRemoteClient::kFieldSupported), 1);
  EXPECT_FALSE(clienttest::Exists(checked + "/GlusterCommon.sh"));
  EXPECT_FALSE(clienttest::Exists(checked + "/GlusterPreReqCheck.sh"));
  EXPECT_EQ(kwtest::ReadTextFile(pushFolder + "/GlusterCommon.sh"), "new\n");
  EXPECT_EQ(kwtest::ReadTextFile(pushFolder + "/GlusterPreReqCheck.sh"), "new\n");
}

// A folder below the cache root is swapped again and again for a link to an
// outside folder while the requests that write and remove in it repeat: the
// accessibility test's folder, the probe's folder (its scripts removed after
// the probe); and the accessibility test's folder swapped for the link once,
// after the test made it and as it opens it to write its file. All are
// reached from the cache root's handle without following a link, so the
// outside folder keeps every file as it was.
TEST_F(PackageProbeTest, AFolderSwappedForALinkLeadsNoRequestOutside) {
  PlaceDetect(0);
  // A detect that writes nothing of its own.
  ASSERT_TRUE(kwtest::WriteTextFile(pushFolder + "/detect", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((pushFolder + "/detect").c_str(), 0755), 0);
  const std::string testFolder = cache + "/TestCacheDir";
  std::string link;
  // The test on this process's worker, the link put in the folder's place
  // at the open (the folder taken out goes, the link is made again).
  auto atTheOpen = [&]() {
    ::rmdir(link.c_str());
    ::symlink((outside + "/swap2").c_str(), link.c_str());
    int gated = 0;
    kwtest::RunWithOpenGate(
        [&] {
          CKwPatchesUpdateDBClient worker;
          worker.TestSWCacheAccessibility(cache.c_str());
        },
        "TestCacheDir", O_DIRECTORY,
        [&] { ::renameat2(AT_FDCWD, testFolder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); },
        &gated);
    return gated == 1;
  };
  struct Row {
    const char* what;
    std::string folder;  // below the cache
    std::function<bool()> ask;
    bool swapped;  // swapped by the swapper, else by the ask itself
  };
  const std::vector<Row> rows = {
      {"the accessibility test's folder", testFolder,
       [this] { return CacheOperation(cache, 3, nullptr) != nullptr; }, true},
      {"the probe's folder", pushFolder, [this] { return Probe(pushFolder, {1002}) != nullptr; },
       true},
      {"the accessibility test's folder, at its open", testFolder, atTheOpen, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string target = outside + "/swap" + std::to_string(n++);
    // Swapped at the open, the folder is empty: a file the test writes
    // through the link would be new there.
    for (const char* f : row.swapped ? std::vector<const char*>{"testcache", "GlusterCommon.sh",
                                                                "GlusterPreReqCheck.sh", "other"}
                                     : std::vector<const char*>{"other"})
      ASSERT_TRUE(kwtest::WriteTextFile(target + "/" + f, "keep"));
    const std::map<std::string, std::string> before = Contents(target);
    link = cache + "/swap-link" + std::to_string(n);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    int answered = 0;
    long swaps = 0;
    const int kRequests = row.swapped ? 150 : 5;
    {
      std::unique_ptr<kwtest::LinkSwapper> swapper;
      if (row.swapped) swapper.reset(new kwtest::LinkSwapper(row.folder, link));
      for (int i = 0; i < kRequests && Contents(target) == before; ++i) answered += row.ask();
      swaps = swapper ? swapper->Stop() : answered;
    }
    EXPECT_EQ(Contents(target), before);
    EXPECT_TRUE(OutsideIntact());
    // The folder back under its name for the next row.
    struct stat st;
    if (row.swapped && ::lstat(row.folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, row.folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
                0);
    }
    EXPECT_GT(swaps, 0);
    std::printf("%s: %d requests answered, %ld swaps\n", row.what, answered, swaps);
  }
}

// The user who may write the probe's folder (or the folder above it)
// exchanges, again and again, the checked detect with a program of his own
// (his, mode 0777), or the folder with his link to a folder of his that holds
// such a program, while the probes repeat: only the checked program runs.
TEST_F(PackageProbeTest, ADetectSwappedByTheUserWhoMayWriteItsFolderNeverRuns) {
  const std::string mark = kit->Folder() + "/unchecked-ran";
  const std::string own = "#!/bin/sh\ntouch '" + mark + "'\n";
  for (const std::string& way : {kit->Folder(), clientRoot, cache})
    ASSERT_EQ(::chmod(way.c_str(), 0755), 0);
  const std::string area = cache + "/area";
  const std::string theirs = kit->Folder() + "/theirs";
  auto place = [](const std::string& path, const std::string& text, mode_t mode, bool give) {
    ASSERT_TRUE(kwtest::WriteTextFile(path, text));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (give) {
      ASSERT_TRUE(kwtest::GiveToUnprivileged(path));
    }
  };
  place(area + "/file/detect", "#!/bin/sh\nexit 0\n", 0755, false);
  place(area + "/file/own", own, 0777, true);
  place(area + "/folder/detect", "#!/bin/sh\nexit 0\n", 0755, false);
  place(theirs + "/detect", own, 0777, true);
  ASSERT_EQ(::symlink(theirs.c_str(), (area + "/folder-link").c_str()), 0);
  for (const std::string& given : {area, area + "/file", theirs})
    ASSERT_TRUE(kwtest::GiveToUnprivileged(given));
  struct Row {
    const char* what;
    std::string folder;  // of the probe
    std::string a, b;    // exchanged
  };
  const std::vector<Row> rows = {
      {"the program swapped", area + "/file", area + "/file/detect", area + "/file/own"},
      {"the folder swapped for a link", area + "/folder", area + "/folder", area + "/folder-link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(mark.c_str());
    int ran = 0;
    int asked = 0;
    {
      kwtest::UnprivilegedSwapper swapper(row.a, row.b);
      ASSERT_TRUE(swapper.Running()) << swapper.Failure();
      for (; asked < 100 && !clienttest::Exists(mark); ++asked) {
        std::unique_ptr<CNMessageBase> answer = Probe(row.folder, {1002});
        ASSERT_TRUE(answer);
        ran += answer->getint64(CheckPackagesSupportOnRemoteClient::kFieldSupported) == 1;
      }
      swapper.Stop();
    }
    EXPECT_FALSE(clienttest::Exists(mark)) << "after " << asked << " probes";
    EXPECT_GT(ran, 0);
    std::printf("%s: %d probes, the checked detect ran %d times\n", row.what, asked, ran);
  }
}

// A peer vouched for as the cache of another folder: its probe does not run
// in this one.
class UnvouchedProbeTest : public PackageProbeTest {
 protected:
  void SetUp() override {
    PackageProbeTest::SetUp();
    VouchForClient2(cache + "/elsewhere");
  }
};

TEST_F(UnvouchedProbeTest, AFolderTheMainhostDoesNotVouchForDoesNotRun) {
  PlaceDetect(0);
  std::unique_ptr<CNMessageBase> answer = Probe(pushFolder, {1002});
  ASSERT_TRUE(answer);
  CheckPackagesSupportOnRemoteClient reply(*answer);
  EXPECT_EQ(reply.getExitCode(), 1);
  EXPECT_EQ(reply.getSupported(), 0);
  EXPECT_NE(reply.getErrorMessage().find("is not vouched for by the Mainhost"), std::string::npos)
      << reply.getErrorMessage();
  EXPECT_FALSE(clienttest::Exists(pushFolder + "/args"));
}

// ---------------------------------------------------------------------------
// Legacy cache-information requests

class LegacyCacheInfoTest : public CacheAgentTest {
 protected:
  // Sends a cache-information request as the Mainhost; the reply's status
  // (-1 when none came) and its error text.
  int Ask(KWSP_GetRemoteCacheInfoReq& request, std::string* errorText = nullptr,
          int* firstRelease = nullptr) {
    std::unique_ptr<CKwNetwork> session = Open("mh");
    if (!session) return -1;
    kwsDatabuf_v2 out;
    out.setExternalBuffer(&request, sizeof(request));
    EXPECT_FALSE(session->SendXDRMessage(KWSP_GETREMOTECACHEINFO_REQ, out, 0, -1).IsError());
    unsigned long long replyId = 0;
    kwsHostProtocolHeader header;
    bool timedOut = false;
    kwsDatabuf_v2 reply;
    int status = -1;
    if (!session->ReceiveXDRMessage(replyId, reply, &header, 0, 300, timedOut).IsError() &&
        replyId == KWSP_GETREMOTECACHEINFO_RSP) {
      auto* record = static_cast<KWSP_GetRemoteCacheInfoRsp*>(reply.getDataBuffer());
      status = record->status;
      if (errorText != nullptr && record->errorText != nullptr) *errorText = record->errorText;
      if (firstRelease != nullptr)
        *firstRelease = record->updatesAtCache.updatesForVersion[0].relId;
      session->FreeReceivedMessage(replyId, reply);
      session->ReceiveXDRMessage(replyId, reply, &header, 0, 300, timedOut);
      session->ReplyDisconnect(30);
    }
    return status;
  }

  // Runs request on this process's worker (its reply goes nowhere), swap
  // run once, right after the request took hold of the folder "HeldCache";
  // the worker's answer.
  int AskWithSwapAtTheHold(KWSP_GetRemoteCacheInfoReq& request, const std::function<void()>& swap) {
    int answered = 0;
    int gated = 0;
    EXPECT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          CKwPatchesUpdateDBClient worker;
          answered = worker.GetLocalCacheInfo(&request);
        },
        "HeldCache", O_DIRECTORY, swap, &gated));
    EXPECT_EQ(gated, 1);
    return answered;
  }

  // The folder of the additional updates of OS id 15 of release 15 in cache.
  std::string UpdateFolder() {
    kit->Use("client1");  // the cache's host reads its layout (and logs)
    SetOSTypesInfo();
    SetUpdateTypesInfo();
    SetReleasesSupportedOnClient();
    std::string folder = cache;
    EXPECT_TRUE(FindPathForOS(15, 15, 1, folder));
    return folder;
  }

  // A request for opcode 2 naming updates of OS id 15 of release 15.
  void DeleteRequest(KWSP_GetRemoteCacheInfoReq& request, std::vector<KWSP_UpdateName>& names,
                     std::vector<std::string>& texts) {
    std::memset(&request, 0, sizeof(request));
    request.opcode = 2;
    request.jobId = 5;
    names.clear();
    for (std::string& text : texts) {
      KWSP_UpdateName name;
      name.name = &text[0];
      names.push_back(name);
    }
    KWSP_UpdatesForVersion& release = request.updatesAtCache.updatesForVersion[0];
    release.relId = 15;
    release.updatesForOS[0].osId = 15;
    release.updatesForOS[0].additionalUpdateCount = static_cast<int32_t>(names.size());
    release.updatesForOS[0].additionalUpdates = names.data();
  }

  // The super user's deletion of the update "linux-x86_U_101" from the cache
  // folder cacheDir: the request and the texts its pointers name (made in
  // place, never copied).
  struct RootDeletion {
    RootDeletion(LegacyCacheInfoTest& test, const std::string& folder) : cacheDir(folder) {
      test.DeleteRequest(request, names, texts);
      request.cacheDir = &cacheDir[0];
      request.userName = user;
    }
    RootDeletion(const RootDeletion&) = delete;
    RootDeletion& operator=(const RootDeletion&) = delete;
    std::vector<std::string> texts = {"linux-x86_U_101"};
    std::vector<KWSP_UpdateName> names;
    KWSP_GetRemoteCacheInfoReq request;
    std::string cacheDir;
    char user[5] = "root";
  };
};

TEST_F(LegacyCacheInfoTest, DeletionAsAnotherUserGoesThroughTheHelperProgram) {
  std::string folder = UpdateFolder();
  for (const char* name : {"1001", "1002", "1003"})
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/" + name + "/f", "x"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(folder));

  std::vector<std::string> texts = {"1001", "1003"};
  std::vector<KWSP_UpdateName> names;
  KWSP_GetRemoteCacheInfoReq request;
  DeleteRequest(request, names, texts);
  request.cacheDir = &cache[0];
  char user[] = "nobody";
  request.userName = user;
  EXPECT_EQ(Ask(request), 0);
  EXPECT_FALSE(clienttest::Exists(folder + "/1001"));
  EXPECT_TRUE(clienttest::Exists(folder + "/1002"));
  EXPECT_FALSE(clienttest::Exists(folder + "/1003"));
  EXPECT_TRUE(WaitForClientLog("Deleted the update [1003]"));

  // Updates the user may not delete stay, and the deletion is a failure.
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/rootonly/f", "x"));
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  texts = {"rootonly"};
  DeleteRequest(request, names, texts);
  request.cacheDir = &cache[0];
  request.userName = user;
  std::string text;
  EXPECT_EQ(Ask(request, &text), 1);
  EXPECT_EQ(text,
            "Failed to Delete Cache contents. Try again or Delete contents manually and proceed.");
  EXPECT_TRUE(clienttest::Exists(folder + "/rootonly/f"));
}

TEST_F(LegacyCacheInfoTest, BadFoldersAndNamesAreRefusedAndNothingOutsideIsTouched) {
  std::string folder = UpdateFolder();
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/1002/f", "x"));
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link-out").c_str()), 0);
  std::string outsideCache = outside;
  std::string viaDots = cache + "/../../outside";
  struct Case {
    const char* what;
    std::string* cacheDir;
    const char* user;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"cache outside this host's cache", &outsideCache, "root", {"1002"}},
      {"cache outside, as another user", &outsideCache, "nobody", {"1002"}},
      {"dot-dot out of the cache", &viaDots, "nobody", {"1002"}},
      {"name climbing out", &cache, "nobody", {"../../../../outside"}},
      {"name climbing out, as root", &cache, "root", {"../../../../outside"}},
      {"absolute name", &cache, "nobody", {outside}},
      {"empty name", &cache, "nobody", {""}},
      {"the super user by another spelling", &cache, "ROOT", {"1002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts = c.names;
    std::vector<KWSP_UpdateName> names;
    KWSP_GetRemoteCacheInfoReq request;
    DeleteRequest(request, names, texts);
    request.cacheDir = &(*c.cacheDir)[0];
    std::string user = c.user;
    request.userName = &user[0];
    EXPECT_EQ(Ask(request), 1);
    EXPECT_TRUE(clienttest::Exists(folder + "/1002/f"));
    EXPECT_TRUE(OutsideIntact());
  }
}

TEST_F(LegacyCacheInfoTest, SlotsWithoutAFolderOfTheirOwnDoNotNameTheCacheRoot) {
  std::string folder = UpdateFolder();
  ASSERT_TRUE(kwtest::WriteTextFile(folder + "/1002/f", "x"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(cache));
  for (int osId : {0, 5}) {
    SCOPED_TRACE(osId);
    std::vector<std::string> texts = {"KWUpdates"};
    std::vector<KWSP_UpdateName> names;
    KWSP_GetRemoteCacheInfoReq request;
    DeleteRequest(request, names, texts);
    request.updatesAtCache.updatesForVersion[0].updatesForOS[0].osId = osId;
    request.cacheDir = &cache[0];
    char user[] = "nobody";
    request.userName = user;
    EXPECT_EQ(Ask(request), 0);
    EXPECT_TRUE(clienttest::Exists(folder + "/1002/f"));
  }
}

// A deletion as another user hands the helper program folders of the cache
// folder the request names, by their text: that folder must lie in this
// host's software cache. One elsewhere, one that leaves the cache by "..",
// one through a link out of it, a relative one, and any folder while the
// cache root's setting is not absolute are refused with the gate's reason;
// while the setting names a root that is not there, a folder below its name
// is taken by its text and one elsewhere is refused.
TEST_F(LegacyCacheInfoTest, ADeletionAsAnotherUserRefusesACacheFolderOutsideThisHostsCache) {
  kit->Use("client1");
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/linked").c_str()), 0);
  const std::string gone = cache + "-gone";
  struct Row {
    const char* what;
    std::string folder;   // the request's cache folder
    std::string setting;  // the cache root's setting for the row ("" as it is)
    std::string why;      // the gate's reason ("" when the folder passes)
  };
  const std::vector<Row> rows = {
      {"the cache itself", cache, "", ""},
      {"a folder elsewhere", outside, "", "path [" + outside + "] is not under [" + cache + "]"},
      {"dot-dot out of the cache", cache + "/../outside", "",
       "path [" + cache + "/../outside] leaves [" + cache + "]"},
      {"a link out of the cache", cache + "/linked/KWUpdates", "",
       "link [" + cache + "/linked] points out of [" + cache + "]"},
      {"a relative folder", "SoftwareCache", "", "path [SoftwareCache] is not an absolute path"},
      {"a cache root that is not absolute", cache, "SoftwareCache",
       "the cache root [SoftwareCache] is not an absolute path"},
      {"below a cache root that is not there", gone + "/KWUpdates", gone, ""},
      {"elsewhere with a cache root that is not there", cache, gone,
       "path [" + cache + "] is not under [" + gone + "]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.setting.empty()) {
      ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", row.setting));
    }
    CKwPatchesUpdateDBClient worker;
    CacheProp properties;
    properties.cacheRoot = row.folder;
    properties.userName = "nobody";
    UpdatesAtCache nothing;
    const bool passed = worker.DeleteCacheAsUnixUser(properties, &nothing);
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
    EXPECT_EQ(passed, row.why.empty()) << worker.GetErrorMsg();
    if (!row.why.empty()) {
      EXPECT_EQ(
          std::string(worker.GetErrorMsg()),
          "Cache folder [" + row.folder + "] is not in this host's software cache: " + row.why);
    }
  }
  EXPECT_TRUE(OutsideIntact());
}

// The deletion's cache folder is judged below the cache root the worker
// holds, not below what stands at the root's name: the cache renamed away
// after the worker took hold of it, and another put at its name whose
// "KWUpdates" is a link out, a folder below the root's name passes the gate
// (it lies in the cache held).
TEST_F(LegacyCacheInfoTest, ADeletionAsAnotherUserJudgesItsFolderInTheCacheTheWorkerHolds) {
  kit->Use("client1");
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWUpdates/u", "held"));
  const std::string away = cache + "-away";
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(cache.c_str(), away.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/KWUpdates").c_str()), 0);
  CacheProp properties;
  properties.cacheRoot = cache + "/KWUpdates";
  properties.userName = "nobody";
  UpdatesAtCache nothing;
  EXPECT_TRUE(worker.DeleteCacheAsUnixUser(properties, &nothing)) << worker.GetErrorMsg();
  EXPECT_TRUE(OutsideIntact());
  EXPECT_EQ(kwtest::ReadTextFile(away + "/KWUpdates/u"), "held");
  // The cache back under its name.
  ASSERT_EQ(::unlink((cache + "/KWUpdates").c_str()), 0);
  ASSERT_EQ(::rmdir(cache.c_str()), 0);
  ASSERT_EQ(::rename(away.c_str(), cache.c_str()), 0) << std::strerror(errno);
}

// A deletion as the super user works below the cache folder its gate turned,
// reached from the root that gate held: a cache renamed away right after the
// gate took hold of it by its name, with another cache put at the name, is
// the one the update goes from; the one at the name keeps its own. (The
// cache has a name of its own here, which no folder of the settings has.)
TEST_F(LegacyCacheInfoTest, ADeletionWorksBelowTheCacheItsGateHeldNotAtItsName) {
  const std::string below = UpdateFolder().substr(cache.size());  // below the cache
  const std::string held = clientRoot + "/HeldCache";
  const std::string away = held + ".away";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", held));
  ASSERT_TRUE(kwtest::WriteTextFile(held + below + "/linux-x86_U_101/f", "held"));
  RootDeletion deletion(*this, held);
  KWSP_GetRemoteCacheInfoReq& request = deletion.request;
  const int answered = AskWithSwapAtTheHold(request, [&] {
    ASSERT_EQ(::rename(held.c_str(), away.c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(held + below + "/linux-x86_U_101/f", "at the name"));
  });
  EXPECT_EQ(answered, 1);
  EXPECT_FALSE(clienttest::Exists(away + below + "/linux-x86_U_101"));
  EXPECT_EQ(kwtest::ReadTextFile(held + below + "/linux-x86_U_101/f"), "at the name");
  EXPECT_TRUE(OutsideIntact());
}

// The deletion's gate says why it refused a request's cache folder, in its
// line, and nothing is deleted: a folder outside this host's software cache,
// one climbing out of it, one behind a link leading out of it, and any folder
// while the cache-root setting is not an absolute path. A relative folder,
// and a folder below a root the setting names that is not there, are not
// found: the request fails as for a missing folder, and nothing is made.
TEST_F(LegacyCacheInfoTest, TheDeletionsGateSaysWhyItRefusedTheCacheFolder) {
  const std::string below = UpdateFolder().substr(cache.size());
  ASSERT_TRUE(kwtest::WriteTextFile(cache + below + "/linux-x86_U_101/f", "kept"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + below + "/linux-x86_U_101/f", "keep"));
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/via-link").c_str()), 0);
  const std::string missing = clientRoot + "/NoCache";
  const std::string refusing = "[GetLocalCacheInfo] Refusing to delete from [";
  const std::string notThere = "[GetLocalCacheInfo] Cache folder [";
  struct Row {
    const char* what;
    std::string setting;
    std::string cacheDir;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"outside", cache, outside,
       refusing + outside + "]: path [" + outside + "] is not under [" + cache + "]"},
      {"climbing out", cache, cache + "/../../outside",
       refusing + cache + "/../../outside]: path [" + cache + "/../../outside] leaves [" + cache +
           "]"},
      {"behind a link out", cache, cache + "/via-link",
       refusing + cache + "/via-link]: link [" + cache + "/via-link] points out of [" + cache +
           "]"},
      {"relative setting", "relative/cache", cache,
       refusing + cache + "]: the cache root [relative/cache] is not an absolute path"},
      {"relative folder", cache, "relative/cache", notThere + "relative/cache] does not exist"},
      {"missing root", missing, missing, notThere + missing + "] does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", row.setting));
    RootDeletion deletion(*this, row.cacheDir);
    KWSP_GetRemoteCacheInfoReq& request = deletion.request;
    const size_t said = Count(ClientLog(), row.line);
    CKwPatchesUpdateDBClient worker;
    EXPECT_EQ(worker.GetLocalCacheInfo(&request), 1);
    EXPECT_EQ(Count(ClientLog(), row.line), said + 1);
    EXPECT_EQ(kwtest::ReadTextFile(cache + below + "/linux-x86_U_101/f"), "kept");
    EXPECT_EQ(kwtest::ReadTextFile(outside + below + "/linux-x86_U_101/f"), "keep");
  }
  EXPECT_FALSE(clienttest::Exists(missing));
  EXPECT_TRUE(OutsideIntact());
}

// The worker holds this host's software cache root from before the request
// (taken once, where it read the setting): the cache renamed away and
// another made at its name before the request, the deletion goes from the
// cache the worker holds, and the one at the name keeps its own.
TEST_F(LegacyCacheInfoTest, ADeletionWorksBelowTheCacheItsWorkerHolds) {
  const std::string below = UpdateFolder().substr(cache.size());
  const std::string held = clientRoot + "/HeldCache";
  const std::string away = held + ".away";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", held));
  ASSERT_TRUE(kwtest::WriteTextFile(held + below + "/linux-x86_U_101/f", "held"));
  CKwPatchesUpdateDBClient worker;
  ASSERT_TRUE(worker.HoldSoftwareCacheRoot().IsSuccess());
  ASSERT_EQ(::rename(held.c_str(), away.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(held + below + "/linux-x86_U_101/f", "at the name"));
  RootDeletion deletion(*this, held);
  KWSP_GetRemoteCacheInfoReq& request = deletion.request;
  EXPECT_EQ(worker.GetLocalCacheInfo(&request), 1);
  EXPECT_FALSE(clienttest::Exists(away + below + "/linux-x86_U_101"));
  EXPECT_EQ(kwtest::ReadTextFile(held + below + "/linux-x86_U_101/f"), "at the name");
  EXPECT_TRUE(OutsideIntact());
}

// The feature-release check reads the cache folder the request's path was
// taken hold of as, where it arrived: that folder renamed away right after,
// with a cache without feature releases put at its name, the check still
// finds the feature release of the one held. (The cache has a name of its own
// here, which no folder of the settings has.)
TEST_F(LegacyCacheInfoTest, TheFeatureReleaseCheckReadsTheCacheHeldNotTheOneAtItsName) {
  UpdateFolder();            // the cache's host reads its layout
  std::string servicePacks;  // below the cache: the UNIX feature releases of release 15
  ASSERT_TRUE(FindPathForOS(15, 15, 0, servicePacks));
  const std::string held = clientRoot + "/HeldCache";
  const std::string away = held + ".away";
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", held));
  ASSERT_TRUE(kwtest::WriteTextFile(held + servicePacks + "/SP21/x", "held"));
  KWSP_GetRemoteCacheInfoReq request;
  std::memset(&request, 0, sizeof(request));
  request.opcode = 4;
  request.jobId = 6;
  std::string cacheDir = held;
  request.cacheDir = &cacheDir[0];
  const size_t found = Count(ClientLog(), "SP integrity check successful");
  const size_t none = Count(ClientLog(), "No feature releases found for integrity check");
  const int answered = AskWithSwapAtTheHold(request, [&] {
    ASSERT_EQ(::rename(held.c_str(), away.c_str()), 0);
    ASSERT_TRUE(kwtest::WriteTextFile(held + "/KWUpdates/x", "at the name"));
  });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(Count(ClientLog(), "SP integrity check successful"), found + 1);
  EXPECT_EQ(Count(ClientLog(), "No feature releases found for integrity check"), none);
}

// A cache folder named through a link that leads out of this host's software
// cache is answered as before (the request served, with its status), but
// nothing is read where the link leads: the link's line is said and the check
// finds no feature release there.
TEST_F(LegacyCacheInfoTest, TheFeatureReleaseCheckReadsNothingBehindALinkLeadingOut) {
  UpdateFolder();
  std::string servicePacks;
  ASSERT_TRUE(FindPathForOS(15, 15, 0, servicePacks));
  ASSERT_TRUE(kwtest::WriteTextFile(outside + servicePacks + "/SP21/x", "outside"));
  std::string cacheDir = cache + "/via-link";
  ASSERT_EQ(::symlink(outside.c_str(), cacheDir.c_str()), 0);
  KWSP_GetRemoteCacheInfoReq request;
  std::memset(&request, 0, sizeof(request));
  request.opcode = 4;
  request.jobId = 7;
  request.cacheDir = &cacheDir[0];
  const size_t found = Count(ClientLog(), "SP integrity check successful");
  EXPECT_EQ(Ask(request), 0);
  EXPECT_TRUE(WaitForClientLog("No feature releases found for integrity check"));
  EXPECT_TRUE(WaitForClientLog("Refusing link [" + cacheDir + "]"));
  EXPECT_EQ(Count(ClientLog(), "SP integrity check successful"), found);
  EXPECT_TRUE(OutsideIntact());
}

TEST_F(LegacyCacheInfoTest, MissingCacheFoldersAreFailuresAndOtherOpcodesAnswerEmpty) {
  KWSP_GetRemoteCacheInfoReq request;
  std::memset(&request, 0, sizeof(request));
  std::string text;
  EXPECT_EQ(Ask(request, &text), 1) << "no cache folder named";
  EXPECT_EQ(text, "Null destCacheDir passed,Fatal error");
  std::string missing = cache + "/none";
  request.cacheDir = &missing[0];
  EXPECT_EQ(Ask(request, &text), 1);
  EXPECT_NE(text.find("does not exist"), std::string::npos);

  ASSERT_TRUE(kwtest::WriteTextFile(UpdateFolder() + "/1002/f", "x"));
  request.cacheDir = &cache[0];
  request.opcode = 1;
  int release = -1;
  EXPECT_EQ(Ask(request, nullptr, &release), 0);
  EXPECT_EQ(release, 0);
  request.opcode = 0;
  EXPECT_EQ(Ask(request, nullptr, &release), 0);
  EXPECT_TRUE(WaitForClientLog("GetLocalCacheInfo called with opcode GetCacheInfo"));
  EXPECT_TRUE(WaitForClientLog("Unix username not passed, assuming root."));
}

// The accessibility test turns its cache path once: a missing cache into the
// folder that holds its name, a cache that is there into the cache itself.
// The folder above renamed away right after that folder was reached, the
// cache is made (when missing) and tested in the folder reached, and nothing
// is made at the old name; a stale test folder left in a cache that is there
// goes from the cache reached.
TEST(CacheAccessibilityTest, TheCacheIsWorkedInTheFolderItsPathWasTurnedInto) {
  struct Row {
    const char* what;
    bool present;
    const char* held;  // the folder its path was turned into
  };
  const Row rows[] = {{"a missing cache", false, "top"},
                      {"a cache with a stale test folder", true, "cache"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempHostRoot host;
    const std::string top = host.Sub("top");
    const std::string moved = host.Sub("top-moved");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    if (row.present) {
      ASSERT_TRUE(kwtest::WriteTextFile(top + "/cache/TestCacheDir/old", "x"));
    }
    bool accessible = false;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          CKwPatchesUpdateDBClient worker;
          accessible = worker.TestSWCacheAccessibility((top + "/cache").c_str());
        },
        row.held, O_DIRECTORY, [&] { ASSERT_EQ(::rename(top.c_str(), moved.c_str()), 0); },
        &gated));
    ASSERT_EQ(gated, 1);
    EXPECT_TRUE(accessible);
    EXPECT_TRUE(clienttest::Exists(moved + "/cache"));
    EXPECT_FALSE(clienttest::Exists(moved + "/cache/TestCacheDir"));
    EXPECT_FALSE(clienttest::Exists(top));
  }
}

// A cache path whose last name is a link to where the cache lies is taken
// as named, the link followed wherever it leads, as a configured cache root
// that is a link is: the test works in the folder the link leads to.
TEST(CacheAccessibilityTest, ACachePathThatIsALinkIsTestedWhereItLeads) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder named("kwnamed");
  kwtest::TempFolder data("kwdata");
  ASSERT_TRUE(kwtest::WriteTextFile(data.Sub("TestCacheDir/old"), "x"));
  const std::string cache = named.Sub("cache");
  ASSERT_EQ(::symlink(data.Path().c_str(), cache.c_str()), 0);
  CKwPatchesUpdateDBClient worker;
  EXPECT_TRUE(worker.TestSWCacheAccessibility(cache.c_str()));
  EXPECT_FALSE(clienttest::Exists(data.Sub("TestCacheDir")));
}

// A cache path below the host root through a link leading out of it is
// refused by the hold, never taken for a missing cache: the test fails with
// its line and nothing is made where the link leads.
TEST(CacheAccessibilityTest, ACachePathThroughALinkLeadingOutOfItsRootIsRefused) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kwoutside");
  ASSERT_EQ(::symlink(outside.Path().c_str(), host.Sub("via").c_str()), 0);
  const std::string cache = host.Sub("via/cache");
  CKwPatchesUpdateDBClient worker;
  EXPECT_FALSE(worker.TestSWCacheAccessibility(cache.c_str()));
  EXPECT_NE(std::string(worker.GetErrorMsg()).find("Failed to create test cache directory"),
            std::string::npos)
      << worker.GetErrorMsg();
  EXPECT_FALSE(clienttest::Exists(outside.Sub("cache")));
}

// The probe's answer on a session whose peer reset its connection before
// the answer went: the failed send is said with its error, and the probe
// still tells what it found.
TEST(PackageProbeAnswerTest, AnAnswerThePeerNoLongerTakesIsSaid) {
  kwtest::TempHostRoot host;
  int serving = -1;
  int peer = -1;
  ASSERT_TRUE(kwtest::LoopbackConnection(0, 0, serving, peer));
  std::unique_ptr<CKwNetwork> session = KwNetworkTestAccess::Accepted(serving);
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ASSERT_EQ(::close(peer), 0);
  // The reset has reached the serving side.
  struct pollfd p {};
  p.fd = serving;
  p.events = POLLIN;
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kwclock::RealMs(5000))), 1);
  CheckPackagesSupportOnRemoteClient request;
  request.setJobId(61);
  request.makePackageIds();
  bool supported = false;
  {
    CKwPatchesUpdateDBClient worker(session.get(), 61, nullptr);
    supported = worker.ProcessPackageSupportCheckRequest(&request);
  }
  EXPECT_TRUE(supported);
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("List of packages to check is empty."), std::string::npos) << log;
  EXPECT_NE(log.find("Failed in sending response message with error ["), std::string::npos) << log;
}

// The cache the package-cache gate held, and what the hook lays at its
// name.
std::string g_inventoryCache;
std::function<void()> g_layAtTheName;

// Once the package-cache request's path has passed its gate: the cache
// renamed away, and another tree laid at its name (nothing when no tree is
// to be laid).
void ReplaceTheGatedInventoryCache(const std::string& resolved) {
  if (resolved != g_inventoryCache || !g_layAtTheName) return;
  ASSERT_EQ(::rename(g_inventoryCache.c_str(), (g_inventoryCache + "-held").c_str()), 0);
  g_layAtTheName();
}

// Asks this host's agent, as the Mainhost over a loopback session, for the
// package cache of release 16 in cache (this host's cache root); with
// layAtTheName, the cache renamed away right after the gate and
// layAtTheName laying another tree at its name. The answer (null when none
// came).
std::unique_ptr<CNMessageBase> AskInventory(const std::string& cache,
                                            std::function<void()> layAtTheName) {
  int serving = -1;
  int peer = -1;
  if (!kwtest::LoopbackConnection(0, 0, serving, peer)) return nullptr;
  std::unique_ptr<CKwNetwork> session = KwNetworkTestAccess::AcceptedFromMainhost(serving);
  std::unique_ptr<CKwNetwork> asking = KwNetworkTestAccess::Attached(peer);
  SWCacheOperationReq request;
  request.setOperation(5);
  request.setCachePath(cache);
  request.setReleaseId(16);
  g_inventoryCache = cache;
  g_layAtTheName = std::move(layAtTheName);
  KwSetPathGateHook(ReplaceTheGatedInventoryCache);
  std::thread agent([&] { PerformSWCacheOperation(session.get(), &request); });
  std::unique_ptr<CNMessageBase> answer;
  asking->ReceiveXMLMessage(answer, static_cast<int>(60 / kwclock::Scale()));
  agent.join();
  KwSetPathGateHook(nullptr);
  return answer;
}

// The package inventory of operation 5 is read from the cache its gate
// held: the cache renamed away right after the gate and another media tree
// laid at its name, with a time stamp and a package of its own, the answer
// names the held tree's packages and time stamp, never those at the name.
TEST(PackageInventoryTest, TheInventoryIsReadFromTheCacheItsGateHeld) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  const std::string windows = cache + "/KWMedia/11.0.0/Windows";
  ASSERT_TRUE(kwtest::WriteTextFile(windows + "/version.txt", "UnixTime=100\n"));
  ASSERT_TRUE(kwtest::WriteTextFile(windows + "/Held/f", "held"));
  std::unique_ptr<CNMessageBase> answer = AskInventory(cache, [&] {
    ASSERT_TRUE(kwtest::WriteTextFile(windows + "/version.txt", "UnixTime=200\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(windows + "/Named/f", "at the name"));
  });
  ASSERT_TRUE(clienttest::Exists(cache + "-held")) << "the gate was not passed";
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), SWAgentCacheOpResp::kTag);
  SWAgentCacheOpResp info(*answer);
  EXPECT_EQ(info.getResult(), 1) << info.getErrorText();
  ASSERT_TRUE(info.isSetPackagesAtCache());
  const CNObjectList* oses = info.getPackagesAtCache()->getPackagesForOS();
  ASSERT_NE(oses, nullptr);
  std::vector<std::string> packages;
  for (size_t i = 0; i < oses->size(); ++i) {
    const CNObjectList* list = oses->at<UpdatePatches::PackagesForOS>(i)->getPackages();
    for (size_t p = 0; list != nullptr && p < list->size(); ++p) {
      const UpdatePatches::PackageInfo* one = list->at<UpdatePatches::PackageInfo>(p);
      packages.push_back(one->getFolderName() + "@" + std::to_string(one->getTimeStamp()));
    }
  }
  std::sort(packages.begin(), packages.end());
  EXPECT_EQ(packages, (std::vector<std::string>{"Windows/Held@100", "Windows@100"}));
  EXPECT_EQ(kwtest::ReadTextFile(cache + "/KWMedia/11.0.0/Windows/Named/f"), "at the name");
}

// The media listings of operation 5 are those of the cache its gate held:
// the cache renamed away right after the gate and another media tree laid
// at its name, the answer names the held release's entries, and the other
// release that goes is the held tree's; the one at the name stays.
TEST(PackageInventoryTest, TheMediaListingsAreReadFromTheCacheItsGateHeld) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/11.0.0/Windows/Held/f", "held"));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/10.0.0/old", "held"));
  std::unique_ptr<CNMessageBase> answer = AskInventory(cache, [&] {
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/11.0.0/Windows/Named/f", "at the name"));
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/KWMedia/9.0.0/other", "at the name"));
  });
  ASSERT_TRUE(clienttest::Exists(cache + "-held")) << "the gate was not passed";
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), SWAgentCacheOpResp::kTag);
  SWAgentCacheOpResp info(*answer);
  ASSERT_NE(info.getMediaEntries(), nullptr);
  std::vector<std::string> entries = *info.getMediaEntries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Windows", "Windows/Held", "Windows/Held/f"}));
  EXPECT_FALSE(clienttest::Exists(cache + "-held/KWMedia/10.0.0"));
  EXPECT_EQ(kwtest::ReadTextFile(cache + "/KWMedia/9.0.0/other"), "at the name");
  EXPECT_EQ(kwtest::ReadTextFile(cache + "/KWMedia/11.0.0/Windows/Named/f"), "at the name");
}

// A folder of the release's media whose listing fails part-way: the
// answer keeps the entries named before the failure, in their order, and
// names nothing after it; the walk says where the entries end.
TEST(PackageInventoryTest, AMediaListingThatFailsPartWayKeepsWhatItNamed) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", cache));
  const std::string release = cache + "/KWMedia/11.0.0";
  for (const char* file : {"Broken/a", "Broken/b", "Broken/c", "Broken/d"})
    ASSERT_TRUE(kwtest::WriteTextFile(release + "/" + file, "x"));
  std::vector<std::string> listed;
  ListInOrder(release, "", listed);
  ASSERT_EQ(listed.size(), 5u);
  kwtreetest::FailListingAfter("Broken", 2, EIO);
  std::unique_ptr<CNMessageBase> answer = AskInventory(cache, nullptr);
  kwtreetest::FailListingAfter("", 0, 0);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->getTagID(), SWAgentCacheOpResp::kTag);
  SWAgentCacheOpResp info(*answer);
  ASSERT_NE(info.getMediaEntries(), nullptr);
  EXPECT_EQ(*info.getMediaEntries(), std::vector<std::string>(listed.begin(), listed.begin() + 3));
  const std::string log = kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log"));
  EXPECT_NE(log.find("[GetRecursiveFilesNFol] Failed to get entry in the dir [" + release +
                     "/Broken] with error ["),
            std::string::npos)
      << log;
}

}  // namespace
