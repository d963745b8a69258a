// Who may push files to this machine and the receiving of pushed files,
// across real hosts on loopback: the trust check against the fake Mainhost
// with its 24-hour cache on the host clock, path escapes refused by whole
// components, pushes from the Mainhost, from a verified peer and from an
// unverified one through the client's session loop, modes of received files,
// and a push for a UNIX user gathered in the temporary cache and copied by
// the helper program.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/kwsRecords.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/ProcStatus.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

using kwtest::FakeMH;
using kwtest::HostKit;

const uint32_t kTagClientVerifyReq = 0x17bab1ba;

using clienttest::Count;
using clienttest::Exists;
using clienttest::Keys;

unsigned ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The push folders in the temporary cache of an install home.
std::vector<std::string> PushFolders(const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& name : kwtest::FolderNames(home + "/TmpCache"))
    out.push_back(home + "/TmpCache/" + name);
  return out;
}

// Waits (real time, at most 30 s) until the temporary cache of an install
// home holds no push folder.
bool WaitForNoPushFolders(const std::string& home) {
  for (int i = 0; i < 1500; ++i) {
    if (PushFolders(home).empty()) return true;
    ::usleep(20000);
  }
  return PushFolders(home).empty();
}

// True when text is <home>/TmpCache/push-<12 letters or digits>.
bool IsPushFolderPath(const std::string& home, const std::string& text) {
  const std::string start = home + "/TmpCache/push-";
  if (text.compare(0, start.size(), start) != 0 || text.size() < start.size() + 6) return false;
  for (size_t i = start.size(); i < text.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A worker's temporary folder of destination, as getTempCache gives it.
std::string TempFolderOf(CKwPatchesUpdateDBClient& worker, const std::string& destination) {
  char buffer[1024];
  std::memset(buffer, 0, sizeof(buffer));
  std::strncpy(buffer, destination.c_str(), sizeof(buffer) - 1);
  EXPECT_TRUE(worker.getTempCache(buffer)) << worker.GetErrorMsg();
  return buffer;
}

// The fake Mainhost's answer to the verification of a peer.
void AnswerVerify(const std::string& mhRoot, const std::string& cachePath, int errorCode = 0,
                  const std::string& errorText = "") {
  UpdatePatches::ClientVerifyResp answer;
  answer.setErrorCode(errorCode);
  if (!cachePath.empty()) answer.setCachePath(cachePath);
  if (!errorText.empty()) answer.setErrorText(errorText);
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, kTagClientVerifyReq, answer));
}

size_t VerifyRequests(const std::string& mhRoot) {
  size_t n = 0;
  for (const auto& record : FakeMH::Records(mhRoot, "xml"))
    if (!record.fields.empty() && record.fields[0] == "0x17bab1ba") ++n;
  return n;
}

void ClearTrustedSources() {
  KwCriticalSectionLock lock(&CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS);
  CKwPatchesUpdateDBClient::sm_TrustedSourceClients.clear();
}

// A stand-in of the platform's helper program: it records its arguments,
// its parameter file and that file's mode in <root>/helper.log and acts by
// <root>/helper.mode: "ok" (default), "fail" (status "Failed"), "exit3",
// "nostatus", "emptystatus" (an empty status file), "short" (copies, then
// cuts the last byte off every file it placed, and reports success),
// "orphans" (first leaves two processes behind
// that outlive it: a daemon in a session of its own and the child of a double
// fork, their ids in <root>/helper.left; then as "ok"), "hang" (never ends:
// it leaves the two of "orphans" behind, starts a child of its own, writes
// its own and its child's ids to <root>/helper.pids, writes 200 MB to its
// standard output and waits for the child).
const char kHelperScript[] = R"SH(#!/bin/sh
root="$(cd "$(dirname "$0")/../.." && pwd)"
log="$root/helper.log"
mode=ok
[ -f "$root/helper.mode" ] && mode=$(cat "$root/helper.mode")
{
  echo "args $#"
  echo "params $1"
  echo "status $2"
  echo "parammode $(stat -c %a "$1")"
  cat "$1"
} >> "$log"
src=$(sed -n 1p "$1"); dst=$(sed -n 2p "$1"); what=$(sed -n 4p "$1")
if [ "$mode" = exit3 ]; then echo "helper stops" >&2; exit 3; fi
if [ "$mode" = hang ] || [ "$mode" = orphans ]; then
  setsid sleep 100000 </dev/null >/dev/null 2>&1 &
  daemon=$!
  ( sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > "$root/helper.orphan" )
  echo "$daemon $(cat "$root/helper.orphan")" > "$root/helper.left.tmp"
  mv "$root/helper.left.tmp" "$root/helper.left"
fi
if [ "$mode" = hang ]; then
  sleep 100000 &
  echo "$$ $!" > "$root/helper.pids"
  yes helper-output | head -c 200000000
  wait
fi
if [ "$what" = CopyUpdates ]; then mkdir -p "$dst" && cp -R "$src/." "$dst/"; fi
if [ "$what" = CopyUpdates ] && [ "$mode" = short ]; then
  (cd "$src" && find . -type f) | while read -r f; do truncate -s -1 "$dst/$f"; done
fi
case "$mode" in
  fail) printf 'Failed first text\nsecond text\n' > "$2" ;;
  nostatus) ;;
  emptystatus) : > "$2" ;;
  *) echo "Success" > "$2" ;;
esac
exit 0
)SH";

bool InstallHelper(const std::string& root) {
  std::string path = root + "/install/Base/ManageFilesAsUser";
  return kwtest::WriteTextFile(path, kHelperScript) && ::chmod(path.c_str(), 0755) == 0;
}

// ---------------------------------------------------------------------------
// The trust check, run in this process (which plays client1) on a session
// to the peer, so that the host clock can be shifted.

class TrustedSourceTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    m_oldScale = kwclock::Scale();
    ASSERT_NO_FATAL_FAILURE(StartMainhost({"peer"}));
    ASSERT_TRUE(ServeFakeMHAsClient("peer"));
    std::string error;
    ASSERT_TRUE(kit->Start("peer", &error)) << error;
    ClearTrustedSources();
  }
  void TearDown() override {
    ClearTrustedSources();
    if (m_shiftMs != 0) kwclock::ShiftMs(-m_shiftMs);
    kit.reset();
    kwclock::SetScale(m_oldScale);
  }

  // A session of client1 whose peer is host.
  std::unique_ptr<CKwNetwork> SessionTo(const std::string& host) {
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwsExecuteRemoteDllType keys = host == "mh"
                                       ? Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER")
                                       : Keys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
    CTqError error = session->Attach_RemoteDLL(kit->Mangled(host).c_str(), &keys, nullptr, 30);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return session;
  }

  void Shift(int64_t ms) {
    kwclock::ShiftMs(ms);
    m_shiftMs += ms;
  }

  double m_oldScale = 1.0;
  int64_t m_shiftMs = 0;
};

TEST_F(TrustedSourceTest, TheMainhostAndActiveClusterClientsPassWithoutAskingAnyone) {
  {
    auto session = SessionTo("mh");
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    EXPECT_TRUE(worker.isTrustedSource("/anywhere/at/all"));
  }
  ASSERT_TRUE(kit->SetNumber("client1", "ClusterGroupClients/peer", "nActive", 1));
  {
    auto session = SessionTo("peer");
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    EXPECT_TRUE(worker.isTrustedSource("/anywhere/else"));
    EXPECT_TRUE(worker.isTrustedSource(""));
  }
  EXPECT_EQ(VerifyRequests(mhRoot), 0u);
  EXPECT_TRUE(CKwPatchesUpdateDBClient::sm_TrustedSourceClients.empty());
  std::string log = Log();
  EXPECT_NE(log.find("Source is Mainhost, allowing the file transfer"), std::string::npos);
  EXPECT_NE(log.find("Remote peer is the same as local one [peer], skipping the check"),
            std::string::npos);
}

TEST_F(TrustedSourceTest, DestinationsAreComparedWithTheCachePathByWholeComponents) {
  // A real cache folder with a link that stays inside and one that leaves.
  std::string cache = kit->Folder() + "/opt/cache";
  std::string outside = kit->Folder() + "/opt/etc";
  ASSERT_TRUE(kwtest::MakeFolders(cache + "/in"));
  ASSERT_TRUE(kwtest::MakeFolders(outside));
  ASSERT_EQ(::symlink((cache + "/in").c_str(), (cache + "/inner-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/escape-link").c_str()), 0);
  AnswerVerify(mhRoot, cache);

  struct Case {
    std::string destination;
    bool allowed;
  };
  std::string upper = cache;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string backslashed = cache + "/KWUpdates/16";
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  const std::vector<Case> cases = {
      {"", true},
      {cache, true},
      {cache + "/", true},
      {cache + "/KWUpdates/16/Unix", true},
      {cache + "/./KWUpdates", true},
      {backslashed, true},
      {cache + "/inner-link/x", true},
      {cache + "2", false},
      {cache + "2/KWUpdates", false},
      {cache + "/../etc", false},
      {cache + "/KWUpdates/../../etc", false},
      {cache + "/escape-link", false},
      {cache + "/escape-link/x", false},
      {upper, false},
      {"opt/cache/KWUpdates", false},
      {kit->Folder() + "/opt", false},
  };
  auto session = SessionTo("peer");
  for (const Case& c : cases) {
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    EXPECT_EQ(worker.isTrustedSource(c.destination), c.allowed) << "[" << c.destination << "]";
    // Verified once, the peer stays in the cache whatever the destination.
    KwCriticalSectionLock lock(&CKwPatchesUpdateDBClient::sm_TrustedSourceMapCS);
    ASSERT_EQ(CKwPatchesUpdateDBClient::sm_TrustedSourceClients.count("peer"), 1u) << c.destination;
    EXPECT_EQ(CKwPatchesUpdateDBClient::sm_TrustedSourceClients["peer"].m_cachePath, cache);
  }
  // Every refused destination dropped the entry and asked the Mainhost
  // again; allowed ones after the first were answered from the cache.
  size_t refused = 0;
  for (const Case& c : cases) refused += c.allowed ? 0 : 1;
  EXPECT_EQ(VerifyRequests(mhRoot), 1 + refused);
  auto requests = FakeMH::Records(mhRoot, "xml");
  ASSERT_FALSE(requests.empty());
  std::unique_ptr<CNMessageBase> first(FakeMH::Decode(requests[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(UpdatePatches::ClientVerifyReq(*first).getClientName(), "peer");
  EXPECT_NE(Log().find("is not allowed, installation path"), std::string::npos);
}

TEST_F(TrustedSourceTest, AVerifiedPeerIsCachedForTwentyFourHoursOfHostTime) {
  kwclock::SetScale(1.0);
  std::string cache = "/srv/kwcache";
  AnswerVerify(mhRoot, cache);
  auto session = SessionTo("peer");
  auto check = [&](const std::string& destination) {
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    return worker.isTrustedSource(destination);
  };

  EXPECT_TRUE(check(cache + "/a"));
  EXPECT_EQ(VerifyRequests(mhRoot), 1u);
  EXPECT_TRUE(check(cache + "/b"));
  EXPECT_TRUE(check(""));
  EXPECT_EQ(VerifyRequests(mhRoot), 1u);

  // One hour short of a day: still cached.
  Shift(86400000 - 3600000);
  EXPECT_TRUE(check(cache + "/c"));
  EXPECT_EQ(VerifyRequests(mhRoot), 1u);

  // A day old (and a little more): expired, asked again, renewed.
  Shift(3600000);
  EXPECT_TRUE(check(cache + "/d"));
  EXPECT_EQ(VerifyRequests(mhRoot), 2u);
  EXPECT_NE(Log().find("Cached entry timed out for remote client [peer], removing it"),
            std::string::npos);
  EXPECT_TRUE(check(cache + "/e"));
  EXPECT_EQ(VerifyRequests(mhRoot), 2u);

  // A destination outside the cached path drops the entry; the Mainhost
  // names the same path again, so the push is refused and the new entry
  // stays.
  EXPECT_FALSE(check("/srv/other"));
  EXPECT_EQ(VerifyRequests(mhRoot), 3u);
  EXPECT_TRUE(check(cache));
  EXPECT_EQ(VerifyRequests(mhRoot), 3u);
}

TEST_F(TrustedSourceTest, TheMainhostsRefusalsAndUnusableAnswersRefuseThePeer) {
  auto session = SessionTo("peer");
  auto check = [&]() {
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    return worker.isTrustedSource("/srv/kwcache/x");
  };
  struct Case {
    const char* what;
    std::function<void()> answer;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"error code", [&] { AnswerVerify(mhRoot, "/srv/kwcache", 7, "not a cache"); },
       "Failed to validate the client [peer]. ErrorCode=7, ErrorMsg=not a cache"},
      {"no cache path", [&] { AnswerVerify(mhRoot, ""); },
       "Cannot get valid cache path from Mainhost."},
      {"another class",
       [&] {
         ASSERT_TRUE(
             FakeMH::SetXmlReply(mhRoot, kTagClientVerifyReq, UpdatePatches::GenericResponse()));
       },
       "Error: Dynamic cast of receive object failed."},
  };
  for (const Case& c : cases) {
    c.answer();
    EXPECT_FALSE(check()) << c.what;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.what;
    EXPECT_TRUE(CKwPatchesUpdateDBClient::sm_TrustedSourceClients.empty()) << c.what;
  }
}

// Every question about a peer is a session to the Mainhost: a peer it
// refused 10 times within a minute of host time is refused without asking
// until the minute is over, even when the Mainhost would vouch for it now.
TEST_F(TrustedSourceTest, APeerRefusedTenTimesInAMinuteIsNotAskedAboutAgainThatMinute) {
  auto session = SessionTo("peer");
  auto check = [&]() {
    CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
    return worker.isTrustedSource("");
  };
  // A confirmation forgets what came before.
  AnswerVerify(mhRoot, "/srv/kwcache");
  ASSERT_TRUE(check());
  ClearTrustedSources();
  const size_t before = VerifyRequests(mhRoot);

  AnswerVerify(mhRoot, "/srv/kwcache", 7, "not a cache");
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(check()) << i;
  EXPECT_EQ(VerifyRequests(mhRoot) - before, 10u);
  const std::string skipped =
      "The Mainhost refused client [peer] 10 times within a minute, refusing it without asking "
      "again";
  EXPECT_EQ(Count(Log(), skipped), 15u) << Log();

  AnswerVerify(mhRoot, "/srv/kwcache");
  Shift(59000);
  EXPECT_FALSE(check());
  EXPECT_EQ(VerifyRequests(mhRoot) - before, 10u);
  Shift(1000);
  EXPECT_TRUE(check());
  EXPECT_EQ(VerifyRequests(mhRoot) - before, 11u);
  EXPECT_EQ(CKwPatchesUpdateDBClient::sm_TrustedSourceClients.count("peer"), 1u);
}

TEST_F(TrustedSourceTest, AnUnreachableMainhostCostsFiveAttemptsAndFivePauses) {
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  auto session = SessionTo("peer");
  kwclock::SetScale(0.001);
  CKwPatchesUpdateDBClient worker(session.get(), 0, nullptr);
  int64_t start = kwclock::NowMs();
  EXPECT_FALSE(worker.isTrustedSource("/srv/kwcache"));
  int64_t elapsed = kwclock::NowMs() - start;
  EXPECT_GE(elapsed, 5 * 60000);
  std::string log = Log();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::string line = "Failed to send out RC validation request [" + std::to_string(attempt) + "]";
    EXPECT_EQ(Count(log, line), 1u) << line;
  }
  EXPECT_EQ(Count(log, "Failed to send out RC validation request [6]"), 0u);
}

// ---------------------------------------------------------------------------
// The receiving side in this process: temporary cache, end marker and the
// helper-program protocol.

class PushReceiveHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = root.Sub("install");
    ASSERT_TRUE(InstallHelper(root.Path()));
  }
  std::string HelperLog() const { return kwtest::ReadTextFile(root.Sub("helper.log")); }

  kwtest::TempHostRoot root;
  std::string home;
};

TEST_F(PushReceiveHelpersTest, TheTemporaryCacheKeepsThePathFromTheLastKWUpdatesAndStaysInside) {
  struct Case {
    std::string folder;
    bool ok;
    std::string result;  // below <home>/TmpCache/push-XXXXXXXXXXXX/Received
  };
  const std::vector<Case> cases = {
      {"/srv/cache/KWUpdates/16/Unix", true, "/KWUpdates/16/Unix"},
      {"/a/KWUpdates/b/KWUpdates/c", true, "/KWUpdates/c"},
      {"/a/KWUpdatesX/16", true, "/KWUpdatesX/16"},
      {"/srv/cache/KWUpdates", true, "/KWUpdates"},
      {"/srv/cache/Updates/16", false, ""},
      {"/srv/KWUpdates/../../../etc", false, ""},
      {"/srv/KWUpdates/16/../../..", false, ""},
  };
  for (const Case& c : cases) {
    std::string pushFolder;
    {
      CKwPatchesUpdateDBClient worker;
      char buffer[1024];
      std::memset(buffer, 0, sizeof(buffer));
      std::strncpy(buffer, c.folder.c_str(), sizeof(buffer) - 1);
      EXPECT_EQ(worker.getTempCache(buffer), c.ok) << c.folder;
      if (c.ok) {
        std::string result = buffer;
        size_t at = result.find("/Received/");
        ASSERT_NE(at, std::string::npos) << result;
        pushFolder = result.substr(0, at);
        EXPECT_TRUE(IsPushFolderPath(home, pushFolder)) << result;
        EXPECT_EQ(result.substr(at + 9), c.result) << c.folder;
        // The push's own folder: private, owned by this process.
        struct stat st;
        ASSERT_EQ(::lstat(pushFolder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The same worker keeps its folder for the next file.
        char again[1024] = "/other/KWUpdates/17";
        ASSERT_TRUE(worker.getTempCache(again));
        EXPECT_EQ(std::string(again), pushFolder + "/Received/KWUpdates/17");
      } else {
        EXPECT_EQ(std::string(buffer), c.folder) << "unchanged on failure";
        EXPECT_TRUE(PushFolders(home).empty()) << "nothing is made for a refused path";
      }
    }
    EXPECT_TRUE(PushFolders(home).empty()) << "the folder goes with its worker";
  }
  // Two pushes at once never share a folder.
  {
    CKwPatchesUpdateDBClient first, second;
    std::string a = TempFolderOf(first, "/srv/cache/KWUpdates/16/Unix");
    std::string b = TempFolderOf(second, "/srv/cache/KWUpdates/16/Unix");
    EXPECT_NE(a, b);
    EXPECT_EQ(PushFolders(home).size(), 2u);
  }
  CKwPatchesUpdateDBClient worker;
  char buffer[1024] = "/srv/cache/Updates";
  EXPECT_FALSE(worker.getTempCache(buffer));
  EXPECT_STREQ(worker.GetErrorMsg(),
               "String KWUpdates not found in dirpath...returning with error");
}

// The install home a worker holds: taken where its setting was read, it is
// where the worker's push stages its files and what the push's folder is
// removed from. The home renamed away and a new folder made at its name
// meanwhile: the push's folder is made in the home held and goes with its
// worker from there; nothing is made at the new folder of the name.
TEST_F(PushReceiveHelpersTest, APushStagesItsFilesInTheInstallHomeItsWorkerHolds) {
  const std::string aside = root.Sub("install-aside");
  ASSERT_TRUE(kwtest::MakeFolders(home + "/TmpCache"));
  {
    CKwPatchesUpdateDBClient worker;
    ASSERT_TRUE(worker.SetVesperaDir());
    ASSERT_EQ(::rename(home.c_str(), aside.c_str()), 0);
    ASSERT_TRUE(kwtest::MakeFolders(home + "/TmpCache"));
    const std::string staged = TempFolderOf(worker, "/srv/cache/KWUpdates/16/Unix");
    EXPECT_TRUE(PushFolders(home).empty()) << "made at the home's new folder: " << staged;
    ASSERT_EQ(PushFolders(aside).size(), 1u);
    EXPECT_TRUE(kwtest::PathExists(PushFolders(aside)[0] + "/Received"));
  }
  EXPECT_TRUE(PushFolders(aside).empty()) << "the push's folder goes with its worker";
  EXPECT_TRUE(PushFolders(home).empty());
}

// The push's received set, held from where the push's folder was made: that
// folder renamed away after the push's first file and another put at its
// name whose KWUpdates is a link out: the next file's folder is turned below
// the received set held (where it now stands), never below the name, and
// nothing is made outside.
TEST_F(PushReceiveHelpersTest, APushedFilesFolderIsTurnedBelowTheReceivedSetItsWorkerHolds) {
  kwtest::TempFolder away;
  CKwPatchesUpdateDBClient worker;
  const std::string first = TempFolderOf(worker, "/srv/cache/KWUpdates/16/Unix");
  const size_t at = first.find("/Received/");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string pushFolder = first.substr(0, at);
  const std::string moved = home + "/TmpCache/moved";
  ASSERT_EQ(::rename(pushFolder.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(kwtest::MakeFolders(pushFolder + "/Received"));
  ASSERT_EQ(::symlink(away.Path().c_str(), (pushFolder + "/Received/KWUpdates").c_str()), 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(moved.c_str(), real), nullptr);
  EXPECT_EQ(TempFolderOf(worker, "/other/KWUpdates/17"),
            std::string(real) + "/Received/KWUpdates/17");
  EXPECT_TRUE(kwtest::FolderNames(away.Path()).empty());
}

// The temporary cache behind a link: one that stays inside the install
// home is followed, the push's folder made where it leads; one that leads
// out refuses the push's first file with the line that names the link, and
// nothing is made outside.
TEST_F(PushReceiveHelpersTest, TheTemporaryCacheBehindALinkStaysInsideTheInstallHome) {
  kwtest::TempFolder away;
  const std::string tmpCache = home + "/TmpCache";
  ASSERT_TRUE(kwtest::MakeFolders(home + "/Pushes"));
  ASSERT_EQ(::symlink("Pushes", tmpCache.c_str()), 0);
  {
    CKwPatchesUpdateDBClient worker;
    const std::string folder = TempFolderOf(worker, "/srv/cache/KWUpdates/16/Unix");
    EXPECT_EQ(folder.find(home + "/Pushes/push-"), 0u) << folder;
    EXPECT_TRUE(kwtest::PathExists(folder.substr(0, folder.find("/KWUpdates/"))));
  }
  ASSERT_EQ(::unlink(tmpCache.c_str()), 0);
  ASSERT_EQ(::symlink(away.Path().c_str(), tmpCache.c_str()), 0);
  CKwPatchesUpdateDBClient worker;
  char buffer[1024] = "/srv/cache/KWUpdates/16/Unix";
  EXPECT_FALSE(worker.getTempCache(buffer));
  EXPECT_NE(std::string(worker.GetErrorMsg())
                .find("Cannot create a temporary folder for the push in [" + tmpCache +
                      "], errno [18]: Refusing link [" + tmpCache + "] to [" + away.Path() + "]"),
            std::string::npos)
      << worker.GetErrorMsg();
  EXPECT_TRUE(kwtest::FolderNames(away.Path()).empty());
}

// The disk-space check makes a missing folder and its parents from the root
// they lie below: a link on the way that leads out of the root is refused
// with the creation's line, and nothing is made outside; one that stays
// inside is followed, the folders made behind it.
TEST_F(PushReceiveHelpersTest, TheDiskSpaceCheckMakesNoFolderThroughALink) {
  kwtest::TempFolder away;
  const std::string outside = away.Path();
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/keep", "keep"));
  ASSERT_TRUE(kwtest::MakeFolders(root.Sub("cache")));
  ASSERT_EQ(::symlink(outside.c_str(), root.Sub("cache/link").c_str()), 0);
  CKwPatchesUpdateDBClient worker;
  unsigned long available = 0;
  std::string through = root.Sub("cache/link/new/deeper");
  EXPECT_FALSE(worker.CheckDiskSpace(&through[0], 1, available));
  EXPECT_FALSE(kwtest::PathExists(outside + "/new"));
  std::string logs;
  for (const std::string& file : kwtest::FilesBelow(root.Sub("log")))
    logs += kwtest::ReadTextFile(root.Sub("log/" + file));
  const size_t refused = logs.find("Refusing link [" + root.Sub("cache/link") + "] to [");
  EXPECT_NE(refused, std::string::npos) << logs;
  EXPECT_NE(logs.find("Failed in creating directory [" + through + "].", refused),
            std::string::npos)
      << logs;
  EXPECT_EQ(kwtest::FilesBelow(outside), std::vector<std::string>{"keep"});
  // A missing folder with no link on the way is made and measured.
  std::string made = root.Sub("cache/new/deeper");
  EXPECT_TRUE(worker.CheckDiskSpace(&made[0], 1, available));
  EXPECT_TRUE(kwtest::PathExists(made));
  EXPECT_GT(available, 0u);
  // Behind a link that stays inside the root: made there.
  ASSERT_EQ(::symlink("new", root.Sub("cache/inside").c_str()), 0);
  std::string behind = root.Sub("cache/inside/other");
  EXPECT_TRUE(worker.CheckDiskSpace(&behind[0], 1, available));
  EXPECT_TRUE(kwtest::PathExists(root.Sub("cache/new/other")));
}

// A folder its caller holds is measured through the handle held: renamed
// away after the hold, it is still measured, and nothing is looked up or
// made at the name it had.
TEST_F(PushReceiveHelpersTest, TheDiskSpaceCheckOfAHeldFolderMeasuresThatFolder) {
  const std::string named = root.Sub("cache/measured");
  ASSERT_TRUE(kwtest::MakeFolders(named));
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::ReachFromOutside(named, kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::rename(named.c_str(), root.Sub("cache/moved").c_str()), 0);
  CKwPatchesUpdateDBClient worker;
  unsigned long available = 0;
  EXPECT_TRUE(worker.CheckDiskSpaceOf(held, named.c_str(), 1, available));
  EXPECT_GT(available, 0u);
  EXPECT_FALSE(kwtest::PathExists(named));
  EXPECT_TRUE(kwtest::PathExists(root.Sub("cache/moved")));
}

TEST_F(PushReceiveHelpersTest, OnlyZzipfileInAFolderNamedUnixEndsAPush) {
  struct Case {
    const char* folder;
    const char* file;
    bool last;
  };
  const std::vector<Case> cases = {
      {"/c/KWUpdates/16/Unix", "zzipfile", true},   {"Unix", "zzipfile", true},
      {"/c/KWUpdates/16/Unix/", "zzipfile", false}, {"/c/KWUpdates/16/unix", "zzipfile", false},
      {"/c/KWUpdates/16/Unix", "Zzipfile", false},  {"/c/KWUpdates/16/Linux", "zzipfile", false},
  };
  CKwPatchesUpdateDBClient worker;
  for (const Case& c : cases) {
    std::string folder = c.folder;
    std::string file = c.file;
    EXPECT_EQ(worker.isLastFile(&folder[0], &file[0]), c.last) << c.folder << " " << c.file;
  }
}

// Whether this process holds a descriptor open on the file or folder that
// was (a stat taken before; it may have been moved or removed since).
bool HoldsOpen(const struct stat& was) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  bool held = false;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    const std::string fd = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && ::stat(fd.c_str(), &st) == 0 && st.st_dev == was.st_dev &&
        st.st_ino == was.st_ino)
      held = true;
  }
  ::closedir(dir);
  return held;
}

TEST_F(PushReceiveHelpersTest, TheHelperCopiesTheSetWithParametersInAPrivateFolder) {
  std::string destination = root.Sub("dest/KWUpdates/16/Unix");
  CKwPatchesUpdateDBClient worker;
  worker.SetCheckUserPermission(false);
  std::string tmp = TempFolderOf(worker, destination);
  const std::string pushFolder = tmp.substr(0, tmp.find("/Received/"));
  ASSERT_TRUE(IsPushFolderPath(home, pushFolder)) << tmp;
  ASSERT_TRUE(kwtest::WriteTextFile(tmp + "/a.bin", "A"));
  ASSERT_TRUE(kwtest::WriteTextFile(tmp + "/zzipfile", "Z"));

  struct stat receivedSet;
  ASSERT_EQ(::stat((pushFolder + "/Received").c_str(), &receivedSet), 0);
  ASSERT_TRUE(HoldsOpen(receivedSet)) << "the worker holds the received set it turns names below";

  std::string source = tmp + "/zzipfile";
  char user[] = "nobody";
  ASSERT_TRUE(worker.copyToDest(&source[0], &destination[0], user)) << worker.GetErrorMsg();

  EXPECT_EQ(kwtest::ReadTextFile(destination + "/a.bin"), "A");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/zzipfile"), "Z");
  EXPECT_FALSE(Exists(pushFolder)) << "the push's folder goes after its copy";
  EXPECT_FALSE(HoldsOpen(receivedSet)) << "the hold of the received set goes with its folder";

  std::string log = HelperLog();
  EXPECT_NE(log.find("args 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("parammode 600\n"), std::string::npos) << log;
  EXPECT_NE(log.find(pushFolder + "/Received\n" + root.Sub("dest") + "\nnobody\nCopyUpdates\n"),
            std::string::npos)
      << log;
  // The parameter and status files lived in a private folder of the host
  // root, removed after the run; nothing was written to /tmp.
  size_t at = log.find("params ");
  ASSERT_NE(at, std::string::npos);
  std::string params = log.substr(at + 7, log.find('\n', at) - at - 7);
  EXPECT_EQ(params.rfind(root.Sub("tmp/ManageFilesAsUser-"), 0), 0u) << params;
  EXPECT_FALSE(Exists(params.substr(0, params.rfind('/'))));
  EXPECT_FALSE(Exists("/tmp/ManageFilesAsUser.params"));
}

TEST_F(PushReceiveHelpersTest, TheHelpersVerdictAndTheUserDecideTheResult) {
  struct Case {
    const char* what;
    const char* mode;
    std::string user;
    bool allowRoot;
    bool ok;
    bool helperRuns;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"status Failed", "fail", "nobody", false, false, true,
       "[ManageFilesAsUser] program reported failure."},
      {"exit code 3", "exit3", "nobody", false, false, true, ""},
      {"no status file", "nostatus", "nobody", false, true, true, ""},
      {"the super user", "ok", "root", false, false, false, "Cannot place files as user [root]"},
      {"the super user when allowed", "ok", "root", true, true, true, ""},
      {"unknown user", "ok", "no-such-user-kw", false, false, false, "no such user"},
      {"control character", "ok", std::string("nob\x01ody"), false, false, false,
       "control characters"},
      {"empty user", "ok", "", false, false, false, "no user name"},
  };
  for (bool check : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(check ? "CheckUser" : "CopyUpdates");
      ASSERT_TRUE(kwtest::WriteTextFile(root.Sub("helper.mode"), c.mode));
      ::unlink(root.Sub("helper.log").c_str());
      ASSERT_TRUE(
          kwregistry::SeedNumber("UpdateFlags", "bAllowPushAsRootUser", c.allowRoot ? 1 : 0));
      CKwPatchesUpdateDBClient worker;
      worker.SetCheckUserPermission(check);
      std::string destination = root.Sub("dest/KWUpdates/16/Unix");
      std::string source = TempFolderOf(worker, destination);
      ASSERT_TRUE(kwtest::WriteTextFile(source + "/a.bin", "A"));
      std::string user = c.user;
      EXPECT_EQ(worker.copyToDest(&source[0], &destination[0], &user[0]), c.ok) << c.what;
      EXPECT_EQ(!HelperLog().empty(), c.helperRuns) << c.what;
      if (c.helperRuns) {
        EXPECT_NE(HelperLog().find(check ? "\nCheckUser\n" : "\nCopyUpdates\n"), std::string::npos)
            << c.what;
      }
      EXPECT_NE(std::string(worker.GetErrorMsg()).find(c.error), std::string::npos)
          << c.what << ": " << worker.GetErrorMsg();
      // The received set goes only once the helper has placed it; the user
      // check never removes it.
      EXPECT_EQ(Exists(source + "/a.bin"), check || !c.ok) << c.what;
    }
  }
}

// A copy that does not go through is logged with its cause, and the received
// set stays in the push's folder: a call missing an argument and a refused
// user run no helper; a status file with nothing in it and a helper's failure
// fail the copy after the run, the failure's own text in the log.
TEST_F(PushReceiveHelpersTest, ACopyThatFailsLogsItsCauseAndKeepsTheReceivedSet) {
  struct Row {
    const char* what;
    const char* mode;
    const char* user;  // nullptr: no user given
    bool source, destination;
    bool helperRuns;
    std::string line;  // in the worker's log, "" for none
  };
  const std::string statusPrefix = root.Sub("tmp/ManageFilesAsUser-");
  const std::vector<Row> rows = {
      {"no source", "ok", "nobody", false, true, false, ""},
      {"no destination", "ok", "nobody", true, false, false, ""},
      {"no user", "ok", nullptr, true, true, false, ""},
      {"the super user", "ok", "root", true, true, false,
       "[copyToDest] Cannot place files as user [root]: "},
      {"an empty status file", "emptystatus", "nobody", true, true, true,
       "[copyToDest] [ManageFilesAsUser] program left no status in [" + statusPrefix},
      {"the helper's failure", "fail", "nobody", true, true, true, "[copyToDest] second text"},
  };
  const std::string log = root.Sub("log/AutoInstall.log");
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "bAllowPushAsRootUser", 0));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwtest::WriteTextFile(root.Sub("helper.mode"), row.mode));
    ::unlink(root.Sub("helper.log").c_str());
    const std::string before = kwtest::ReadTextFile(log);
    CKwPatchesUpdateDBClient worker;
    worker.SetCheckUserPermission(false);
    std::string destination = root.Sub("dest/KWUpdates/16/Unix");
    std::string source = TempFolderOf(worker, destination);
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/a.bin", "A"));
    std::string user = row.user != nullptr ? row.user : "";
    EXPECT_FALSE(worker.copyToDest(row.source ? &source[0] : nullptr,
                                   row.destination ? &destination[0] : nullptr,
                                   row.user != nullptr ? &user[0] : nullptr));
    EXPECT_EQ(!HelperLog().empty(), row.helperRuns);
    EXPECT_TRUE(Exists(source + "/a.bin")) << "the received set is kept";
    const std::string added = kwtest::ReadTextFile(log).substr(before.size());
    if (!row.line.empty()) {
      EXPECT_EQ(Count(added, row.line), 1u) << added;
    }
    if (!row.source || !row.destination || row.user == nullptr) {
      EXPECT_EQ(added.find("[copyToDest]"), std::string::npos) << "nothing logged: " << added;
    }
  }
}

TEST_F(PushReceiveHelpersTest, OnlyPathsWithKWUpdatesInTheTemporaryCacheAreHandedToTheHelper) {
  ASSERT_TRUE(kwtest::WriteTextFile(root.Sub("elsewhere/KWUpdates/16/a.bin"), "A"));
  struct Case {
    std::string source;
    std::string destination;
  };
  // Another push's folder, received at the same time.
  CKwPatchesUpdateDBClient other;
  const std::string othersFolder = TempFolderOf(other, root.Sub("dest/KWUpdates/16"));
  ASSERT_TRUE(kwtest::WriteTextFile(othersFolder + "/b.bin", "B"));
  const std::vector<Case> cases = {
      {home + "/TmpCache/Updates/16", root.Sub("dest/KWUpdates/16")},
      {home + "/TmpCache/KWUpdates/16", root.Sub("dest/KWUpdates")},
      {root.Sub("elsewhere/KWUpdates/16"), root.Sub("dest/KWUpdates/16")},
      {home + "/TmpCache/../../elsewhere/KWUpdates/16", root.Sub("dest/KWUpdates/16")},
      {home + "/TmpCache/KWUpdates/16", root.Sub("dest/KWUpdates/16")},
      {othersFolder, root.Sub("dest/KWUpdates/16")},
  };
  for (const Case& c : cases) {
    CKwPatchesUpdateDBClient worker;
    TempFolderOf(worker, root.Sub("dest/KWUpdates/16"));
    std::string source = c.source;
    std::string destination = c.destination;
    char user[] = "nobody";
    EXPECT_FALSE(worker.copyToDest(&source[0], &destination[0], user)) << c.source;
    EXPECT_EQ(std::string(worker.GetErrorMsg()).rfind("Invalid  path ", 0), 0u)
        << worker.GetErrorMsg();
  }
  EXPECT_TRUE(HelperLog().empty());
  EXPECT_TRUE(Exists(root.Sub("elsewhere/KWUpdates/16/a.bin")));
  EXPECT_EQ(kwtest::ReadTextFile(othersFolder + "/b.bin"), "B");
}

// ---------------------------------------------------------------------------
// Pushes through client1's session loop (the update library served by its
// host service). This process plays the pushing host.

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"client1"}, {"peer"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    ASSERT_TRUE(kit->ServeLibrary("client1", "sLNPATCHUPDATECLIENT", HostKit::UpdateLibraryPath(),
                                  "sLPUPDATEPATCHES", "LocalSPDataReqHandler"));
    ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", 10));
    client1 = kit->Root("client1");
    ASSERT_TRUE(InstallHelper(client1));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    ASSERT_TRUE(kit->Start("client1", &error)) << error;
    mhRoot = kit->Root("mh");
    source = kit->Folder() + "/source";
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/data.bin", std::string("\x01\x02payload", 9)));
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/run.sh", "#!/bin/sh\necho hi\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/zzipfile", "end"));
  }
  void TearDown() override {
    if (kit && kit->IsRunning("client1")) {
      int status = -1;
      EXPECT_TRUE(kit->Stop("client1", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("client1");
    }
    kit.reset();
  }

  // A session from host to client1's session loop.
  std::unique_ptr<CKwNetwork> SessionFrom(const std::string& host) {
    kit->Use(host);
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwsExecuteRemoteDllType keys = Keys("sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES");
    CTqError error = session->Attach_RemoteDLL(kit->Mangled("client1").c_str(), &keys, nullptr, 30);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return session;
  }

  static CTqError Push(CKwNetwork& session, const std::string& from, const std::string& name,
                       const std::string& destination, const std::string& user = "",
                       bool newer = false) {
    bool timedOut = false;
    if (newer) {
      kwsFilexferRequest80 request;
      std::memset(&request, 0, sizeof(request));
      std::strncpy(request.fileName, name.c_str(), sizeof(request.fileName) - 1);
      std::strncpy(request.destDir, destination.c_str(), sizeof(request.destDir) - 1);
      std::strncpy(request.userName, user.c_str(), sizeof(request.userName) - 1);
      request.jobId = 77;
      return session.PutFileRequest(from.c_str(), &request, 60, timedOut);
    }
    kwsFilexferRequest request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.fileName, name.c_str(), sizeof(request.fileName) - 1);
    std::strncpy(request.destDir, destination.c_str(), sizeof(request.destDir) - 1);
    std::strncpy(request.userName, user.c_str(), sizeof(request.userName) - 1);
    return session.PutFileRequest(from.c_str(), &request, 60, timedOut);
  }

  std::string ClientLog() const { return kwtest::ReadTextFile(client1 + "/log/AutoInstall.log"); }

  std::unique_ptr<HostKit> kit;
  std::string mhRoot;
  std::string client1;
  std::string source;
};

TEST_F(PushTest, AVerifiedPeerPushesIntoItsCachePathAndOnlyProgramsBecomeExecutable) {
  std::string cache = client1 + "/cache";
  AnswerVerify(mhRoot, cache);
  std::string folder = cache + "/KWUpdates/16/Linux";
  {
    auto session = SessionFrom("peer");
    CTqError error = Push(*session, source, "data.bin", folder);
    ASSERT_FALSE(error.IsError()) << error.AsString() << "\n" << ClientLog();
    error = Push(*session, source, "run.sh", folder);
    ASSERT_FALSE(error.IsError()) << error.AsString();
    session->Disconnect(30);
  }
  EXPECT_EQ(kwtest::ReadTextFile(folder + "/data.bin"), std::string("\x01\x02payload", 9));
  EXPECT_EQ(ModeOf(folder + "/data.bin"), 0644u);
  EXPECT_EQ(ModeOf(folder + "/run.sh"), 0755u);
  // A second session of the same peer is answered from the trusted-source
  // cache of client1's service.
  {
    auto session = SessionFrom("peer");
    ASSERT_FALSE(Push(*session, source, "data.bin", cache + "/KWUpdates/17").IsError());
    session->Disconnect(30);
  }
  EXPECT_TRUE(Exists(cache + "/KWUpdates/17/data.bin"));
  EXPECT_EQ(VerifyRequests(mhRoot), 1u);
  std::string log = ClientLog();
  EXPECT_NE(log.find("Received file [" + folder +
                     "/data.bin], File size [9], Source Client [peer], "
                     "Destination Client [client1]"),
            std::string::npos)
      << log;
}

TEST_F(PushTest, APeerTheMainhostDoesNotConfirmPushesNothing) {
  AnswerVerify(mhRoot, "", 1, "unknown client");
  std::string folder = client1 + "/cache/KWUpdates/16";
  for (bool newer : {false, true}) {
    auto session = SessionFrom("peer");
    EXPECT_TRUE(Push(*session, source, "data.bin", folder, "", newer).IsError()) << newer;
  }
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(VerifyRequests(mhRoot), 2u) << "the newer record is checked too";
  EXPECT_EQ(
      Count(ClientLog(), "Source/destination verification failed, refusing the file transfer"), 2u);
}

TEST_F(PushTest, DestinationsThatEscapeTheCachePathAreRefused) {
  std::string cache = client1 + "/cache";
  std::string outside = client1 + "/outside";
  ASSERT_TRUE(kwtest::MakeFolders(cache));
  ASSERT_TRUE(kwtest::MakeFolders(outside));
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/escape").c_str()), 0);
  AnswerVerify(mhRoot, cache);
  const std::vector<std::string> destinations = {
      cache + "2/KWUpdates", cache + "/../outside",       cache + "/KWUpdates/../../outside",
      cache + "/escape",     cache + "/escape/KWUpdates", "relative/cache",
  };
  for (const std::string& destination : destinations) {
    for (bool newer : {false, true}) {
      auto session = SessionFrom("peer");
      EXPECT_TRUE(Push(*session, source, "data.bin", destination, "", newer).IsError())
          << destination;
    }
  }
  EXPECT_FALSE(Exists(cache + "2"));
  EXPECT_FALSE(Exists(outside + "/data.bin"));
  EXPECT_FALSE(Exists(outside + "/KWUpdates"));
}

// Folders that exist, hold no link and lie outside the vouched cache path
// (beside it with the same beginning, above it, elsewhere) are refused as
// much as those that do not exist yet; a folder inside it is taken.
TEST_F(PushTest, ExistingFoldersOutsideTheCachePathAreRefused) {
  std::string cache = client1 + "/cache";
  const std::vector<std::string> outside = {cache + "2", cache + "2/KWUpdates", client1,
                                            client1 + "/outside", kit->Folder()};
  for (const std::string& folder : outside) ASSERT_TRUE(kwtest::MakeFolders(folder));
  ASSERT_TRUE(kwtest::MakeFolders(cache + "/KWUpdates"));
  AnswerVerify(mhRoot, cache);
  for (const std::string& destination : outside) {
    for (bool newer : {false, true}) {
      auto session = SessionFrom("peer");
      EXPECT_TRUE(Push(*session, source, "data.bin", destination, "", newer).IsError())
          << destination;
      EXPECT_FALSE(Exists(destination + "/data.bin")) << destination;
    }
  }
  auto session = SessionFrom("peer");
  EXPECT_FALSE(Push(*session, source, "data.bin", cache + "/KWUpdates").IsError()) << ClientLog();
  EXPECT_TRUE(Exists(cache + "/KWUpdates/data.bin"));
}

// A pushed file is refused before a byte is written when the filesystem of
// its folder has less than 50,000 KB free (a 1 MiB tmpfs mounted inside the
// cache path, where this test may mount one), and leaves nothing behind; the
// folder beside it, on the roomy filesystem, still takes the file.
TEST_F(PushTest, AFolderOnAFilesystemWithoutRoomRefusesThePushAndKeepsNothing) {
  std::string cache = client1 + "/cache";
  const std::string small = cache + "/KWUpdates/small";
  ASSERT_TRUE(kwtest::MakeFolders(small));
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  AnswerVerify(mhRoot, cache);
  for (bool newer : {false, true}) {
    auto session = SessionFrom("peer");
    EXPECT_TRUE(Push(*session, source, "data.bin", small, "", newer).IsError()) << newer;
  }
  EXPECT_TRUE(kwtest::FolderNames(small).empty());  // no file, no partial file
  EXPECT_EQ(Count(ClientLog(), "Not enough space on disk at [" + small + "]"), 2u) << ClientLog();
  auto session = SessionFrom("peer");
  EXPECT_FALSE(Push(*session, source, "data.bin", cache + "/KWUpdates").IsError()) << ClientLog();
  EXPECT_TRUE(Exists(cache + "/KWUpdates/data.bin"));
}

TEST_F(PushTest, TheMainhostMayPushAnywhereAndTheNewerRecordLandsInTheResolvedFolder) {
  std::string real = client1 + "/real";
  ASSERT_TRUE(kwtest::MakeFolders(real));
  ASSERT_EQ(::symlink(real.c_str(), (client1 + "/alias").c_str()), 0);
  std::string backslashed = client1 + "/win/KWUpdates";
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  {
    auto session = SessionFrom("mh");
    ASSERT_FALSE(Push(*session, source, "data.bin", client1 + "/anywhere").IsError())
        << ClientLog();
    ASSERT_FALSE(Push(*session, source, "run.sh", client1 + "/alias/sub", "", true).IsError())
        << ClientLog();
    ASSERT_FALSE(Push(*session, source, "data.bin", backslashed).IsError()) << ClientLog();
    session->Disconnect(30);
  }
  EXPECT_TRUE(Exists(client1 + "/anywhere/data.bin"));
  EXPECT_TRUE(Exists(real + "/sub/run.sh"));
  EXPECT_EQ(ModeOf(real + "/sub/run.sh"), 0755u);
  EXPECT_TRUE(Exists(client1 + "/win/KWUpdates/data.bin"));
  EXPECT_EQ(VerifyRequests(mhRoot), 0u);
  EXPECT_NE(ClientLog().find("Received patch file [" + real + "/sub/run.sh], File size [18]"),
            std::string::npos);
}

TEST_F(PushTest, APushForAUnixUserGoesThroughTheTemporaryCacheAndIsCopiedAtTheEndMarker) {
  std::string folder = client1 + "/dest/KWUpdates/16/Unix";
  {
    auto session = SessionFrom("mh");
    ASSERT_FALSE(Push(*session, source, "data.bin", folder, "nobody").IsError()) << ClientLog();
    // Until the end marker the files wait in the push's temporary folder.
    std::vector<std::string> pushes = PushFolders(client1 + "/install");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_TRUE(Exists(pushes[0] + "/Received/KWUpdates/16/Unix/data.bin"));
    EXPECT_EQ(ModeOf(pushes[0]), 0700u);
    EXPECT_FALSE(Exists(folder + "/data.bin"));
    ASSERT_FALSE(Push(*session, source, "run.sh", folder, "nobody").IsError()) << ClientLog();
    ASSERT_FALSE(Push(*session, source, "zzipfile", folder, "nobody").IsError()) << ClientLog();
    session->Disconnect(30);
  }
  EXPECT_TRUE(Exists(folder + "/data.bin"));
  EXPECT_TRUE(Exists(folder + "/run.sh"));
  EXPECT_TRUE(Exists(folder + "/zzipfile"));
  EXPECT_TRUE(PushFolders(client1 + "/install").empty());
  // One user check for the session (first file), one copy (end marker).
  std::string helper = kwtest::ReadTextFile(client1 + "/helper.log");
  EXPECT_EQ(Count(helper, "\nCheckUser\n"), 1u) << helper;
  EXPECT_EQ(Count(helper, "\nCopyUpdates\n"), 1u) << helper;
  EXPECT_LT(helper.find("CheckUser"), helper.find("CopyUpdates"));

  // The super user is refused before anything lands.
  {
    auto session = SessionFrom("mh");
    EXPECT_TRUE(Push(*session, source, "data.bin", client1 + "/rootdest/KWUpdates/16/Unix", "root")
                    .IsError());
  }
  EXPECT_FALSE(Exists(client1 + "/rootdest"));
  // A user name too long for the receiver's buffer (100 characters) and a
  // user push whose folder has no place in the temporary cache.
  {
    auto session = SessionFrom("mh");
    EXPECT_TRUE(Push(*session, source, "data.bin", client1 + "/longdest/KWUpdates/16/Unix",
                     std::string(100, 'u'))
                    .IsError());
  }
  {
    auto session = SessionFrom("mh");
    EXPECT_TRUE(Push(*session, source, "data.bin", client1 + "/plain/16/Unix", "nobody").IsError());
  }
  EXPECT_FALSE(Exists(client1 + "/longdest"));
  EXPECT_FALSE(Exists(client1 + "/plain"));
  std::string log = ClientLog();
  EXPECT_NE(log.find("User name of the file transfer is longer than 99 characters"),
            std::string::npos);
  EXPECT_NE(log.find("String KWUpdates not found in dirpath"), std::string::npos);
  // A refused push leaves no folder once its session has ended.
  EXPECT_TRUE(WaitForNoPushFolders(client1 + "/install")) << PushFolders(client1 + "/install")[0];
}

// Pushes for UNIX users placed by the real helper program, which works as
// each user (this process runs as root).
class UserPushTest : public PushTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the helper takes the users' ids only as root";
    ASSERT_NO_FATAL_FAILURE(PushTest::SetUp());
    ASSERT_TRUE(kwtest::InstallHelperProgram(client1 + "/install"));
  }

  // A destination root owned by the user, with the file set the push sends
  // from <source>/<name>.
  struct UserSide {
    std::string user;
    uid_t uid;
    std::string root;         // <client1>/<name>, the user's
    std::string destination;  // <root>/KWUpdates/16/Unix
    std::string source;       // the pushing host's files
    std::vector<std::string> files;
  };
  UserSide Side(const std::string& name, const std::string& user, uid_t uid) {
    UserSide side{user, uid, client1 + "/" + name, "", kit->Folder() + "/" + name, {}};
    side.destination = side.root + "/KWUpdates/16/Unix";
    EXPECT_TRUE(kwtest::MakeFolders(side.root));
    EXPECT_EQ(::chown(side.root.c_str(), uid, static_cast<gid_t>(-1)), 0);
    for (int i = 1; i <= 2; ++i) {
      side.files.push_back(name + "-" + std::to_string(i) + ".bin");
      EXPECT_TRUE(kwtest::WriteTextFile(side.source + "/" + side.files.back(),
                                        name + " part " + std::to_string(i)));
    }
    side.files.push_back("zzipfile");
    EXPECT_TRUE(kwtest::WriteTextFile(side.source + "/zzipfile", name + " end"));
    return side;
  }
};

TEST_F(UserPushTest, TwoPushesAtOnceEachPlaceExactlyTheirOwnFilesAsTheirOwnUser) {
  UserSide a = Side("sideA", "nobody", 65534);
  UserSide b = Side("sideB", "daemon", 1);
  auto sessionA = SessionFrom("mh");
  auto sessionB = SessionFrom("mh");
  // The files of the two pushes arrive in turns: A's first file, B's first
  // file (B's user check runs while A's file waits), ... and each end marker.
  for (size_t i = 0; i < a.files.size(); ++i) {
    for (UserSide* side : {&a, &b}) {
      CKwNetwork& session = side == &a ? *sessionA : *sessionB;
      CTqError error = Push(session, side->source, side->files[i], side->destination, side->user);
      ASSERT_FALSE(error.IsError()) << side->files[i] << ": " << error.AsString() << "\n"
                                    << ClientLog();
    }
  }
  sessionA->Disconnect(30);
  sessionB->Disconnect(30);

  for (const UserSide* side : {&a, &b}) {
    SCOPED_TRACE(side->user);
    std::set<std::string> expected(side->files.begin(), side->files.end());
    EXPECT_EQ(kwtest::FolderNames(side->destination), expected) << ClientLog();
    for (const std::string& name : side->files) {
      const std::string placed = side->destination + "/" + name;
      EXPECT_EQ(kwtest::ReadTextFile(placed), kwtest::ReadTextFile(side->source + "/" + name));
      struct stat st;
      ASSERT_EQ(::lstat(placed.c_str(), &st), 0) << placed;
      EXPECT_EQ(st.st_uid, side->uid) << placed;
    }
  }
  EXPECT_EQ(Count(ClientLog(), "Copying patchfiles from local cache to destination failed."), 0u);
  EXPECT_TRUE(WaitForNoPushFolders(client1 + "/install"));
}

TEST_F(UserPushTest, APushWhoseFilesWentMissingIsNotASuccess) {
  UserSide a = Side("sideA", "nobody", 65534);
  auto session = SessionFrom("mh");
  ASSERT_FALSE(Push(*session, a.source, a.files[0], a.destination, a.user).IsError())
      << ClientLog();
  ASSERT_FALSE(Push(*session, a.source, a.files[1], a.destination, a.user).IsError());
  // The first file is lost from the push's temporary folder before the end.
  std::vector<std::string> pushes = PushFolders(client1 + "/install");
  ASSERT_EQ(pushes.size(), 1u);
  const std::string lost = pushes[0] + "/Received/KWUpdates/16/Unix/" + a.files[0];
  ASSERT_EQ(::unlink(lost.c_str()), 0) << lost;
  Push(*session, a.source, "zzipfile", a.destination, a.user);
  session.reset();
  EXPECT_TRUE(kwtest::WaitForText(client1 + "/log/AutoInstall.log",
                                  "Copying patchfiles from local cache to destination failed.", 1,
                                  30000))
      << ClientLog();
  std::string log = ClientLog();
  EXPECT_NE(log.find("The pushed file [KWUpdates/16/Unix/" + a.files[0] + "] is missing at [" +
                     a.root + "]"),
            std::string::npos)
      << log;
  EXPECT_FALSE(Exists(a.destination + "/" + a.files[0]));
  EXPECT_TRUE(WaitForNoPushFolders(client1 + "/install"));
}

// The helper says it placed the set, but every file it placed is a byte
// short: the size of each received file at its destination fails the push at
// its end marker, and that transfer is not reported as a success.
TEST_F(PushTest, AUserPushCutShortAtItsDestinationIsNotASuccess) {
  ASSERT_TRUE(kwtest::WriteTextFile(client1 + "/helper.mode", "short"));
  const std::string folder = client1 + "/dest/KWUpdates/16/Unix";
  {
    auto session = SessionFrom("mh");
    ASSERT_FALSE(Push(*session, source, "data.bin", folder, "nobody").IsError()) << ClientLog();
    Push(*session, source, "zzipfile", folder, "nobody");
    session->Disconnect(30);
  }
  // Each file's transfer is judged by the session loop ("successful" or
  // "failed"), the end marker's last, after the copy.
  size_t succeeded = 0, failed = 0;
  auto bothJudged = [&]() {
    succeeded = failed = 0;
    std::istringstream lines(ClientLog());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("File transfer from remote machine <") == std::string::npos) continue;
      if (line.find("> successful") != std::string::npos) ++succeeded;
      if (line.find("> failed") != std::string::npos) ++failed;
    }
    return succeeded + failed >= 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!bothJudged() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string log = ClientLog();
  // Only the first file's transfer was a success.
  EXPECT_EQ(succeeded, 1u) << log;
  EXPECT_EQ(failed, 1u) << log;
  // The files are there, each one byte short of what was pushed.
  EXPECT_EQ(kwtest::ReadTextFile(folder + "/data.bin"), std::string("\x01\x02payloa", 8));
  EXPECT_EQ(kwtest::ReadTextFile(folder + "/zzipfile"), "en");
  EXPECT_NE(
      log.find("The pushed file [KWUpdates/16/Unix/data.bin] is missing at [" + client1 + "/dest]"),
      std::string::npos)
      << log;
  EXPECT_EQ(Count(log, "Copying patchfiles from local cache to destination failed."), 1u);
  // The copy's failure was raised.
  EXPECT_NE(kwtest::ReadTextFile(client1 + "/log/Events.log").find("id=0x44000011"),
            std::string::npos);
}

TEST_F(PushTest, ALinkSwappedIntoTheCacheDuringPushesNeverSendsAFileOutside) {
  // A folder of the cache and a link to an outside folder trade places
  // continually while a verified peer pushes into the folder: whatever the
  // moment of the swap, no file (not even a temporary one) lands outside.
  std::string cache = client1 + "/cache";
  std::string outside = client1 + "/outside";
  std::string folder = cache + "/KWUpdates";
  std::string link = cache + "/swap";
  ASSERT_TRUE(kwtest::MakeFolders(folder));
  ASSERT_TRUE(kwtest::MakeFolders(outside));
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  AnswerVerify(mhRoot, cache);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
      ::usleep(50);
    }
  });
  int accepted = 0;
  const int kPushes = 300;
  std::unique_ptr<CKwNetwork> session;
  for (int i = 0; i < kPushes; ++i) {
    if (!session) session = SessionFrom("peer");
    if (!Push(*session, source, "data.bin", folder).IsError()) {
      ++accepted;
    } else if (!session->IsConnectionGood()) {
      session.reset();
    }
  }
  stop = true;
  swapper.join();
  if (session) session->Disconnect(30);

  std::vector<std::string> landed;
  if (DIR* d = ::opendir(outside.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        landed.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_TRUE(landed.empty()) << landed.size() << " files outside, first " << landed[0];
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(accepted, 0) << "pushes between the swaps still arrive";
  std::printf("pushes %d, accepted %d, swaps %ld\n", kPushes, accepted, swaps.load());
}

// ---------------------------------------------------------------------------
// A helper that never ends: the push fails at the time limit of outside
// programs, and the service still stops at once on SIGTERM.

// Two ids in a file the helper wrote (empty until then).
std::vector<pid_t> TwoPids(const std::string& path) {
  std::istringstream in(kwtest::ReadTextFile(path));
  std::vector<pid_t> pids;
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids.size() == 2 ? pids : std::vector<pid_t>();
}

// The ids of the helper and its child once it hangs (empty until then).
std::vector<pid_t> HelperPids(const std::string& root) {
  return TwoPids(root + "/helper.pids");
}

// The ids of the daemon and the double fork's child that the helper left
// behind (empty until then).
std::vector<pid_t> LeftPids(const std::string& root) {
  return TwoPids(root + "/helper.left");
}

bool Alive(pid_t pid) {
  std::string stat = kwtest::ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every process below pid, from /proc.
std::vector<pid_t> DescendantsOf(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string stat = kwtest::ReadTextFile(std::string("/proc/") + e->d_name + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      long parent = 0;
      if (rest >> state >> parent)
        children[static_cast<pid_t>(parent)].push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next = {pid};
  while (!next.empty()) {
    pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      found.push_back(c);
      next.push_back(c);
    }
  }
  return found;
}

class HangingHelperTest : public PushTest {
 protected:
  void TearDown() override {
    PushTest::TearDown();
    // What a failed check leaves running goes here.
    for (pid_t pid : m_started)
      if (Alive(pid)) ::kill(pid, SIGKILL);
  }
  std::vector<pid_t> m_started;
};

TEST_F(HangingHelperTest, AHelperThatNeverEndsFailsThePushAtTheTimeLimit) {
  // One minute of host time is 3 s of real time for client1's service.
  int status = -1;
  ASSERT_TRUE(kit->Stop("client1", &status));
  ASSERT_TRUE(kit->SetNumber("client1", "UpdateFlags", "nProgramRunTimeOutInMin", 1));
  ::setenv("KW_TIME_SCALE", "0.05", 1);
  std::string error;
  const bool started = kit->Start("client1", &error);
  ::unsetenv("KW_TIME_SCALE");
  ASSERT_TRUE(started) << error;
  const std::string folder = client1 + "/dest/KWUpdates/16/Unix";
  // A user push that ends first, so that what every push needs is in place
  // before the service's peak memory is read.
  auto session = SessionFrom("mh");
  ASSERT_FALSE(
      Push(*session, source, "data.bin", client1 + "/warm/KWUpdates/16/Unix", "nobody").IsError())
      << ClientLog();
  session->Disconnect(30);
  const long peakBefore = kwtest::ProcStatusKb(kit->Pid("client1"), "VmHWM");
  ASSERT_GT(peakBefore, 0);
  ASSERT_TRUE(kwtest::WriteTextFile(client1 + "/helper.mode", "hang"));
  session = SessionFrom("mh");
  const auto begin = std::chrono::steady_clock::now();
  // The first file of a user push runs the helper's user check.
  EXPECT_TRUE(Push(*session, source, "data.bin", folder, "nobody").IsError());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LT(seconds, 40.0) << "the push's own wait for an answer is 60 s";
  std::vector<pid_t> pids = HelperPids(client1);
  ASSERT_EQ(pids.size(), 2u);
  const std::vector<pid_t> left = LeftPids(client1);
  ASSERT_EQ(left.size(), 2u);
  pids.insert(pids.end(), left.begin(), left.end());
  m_started = pids;
  // The helper, its child, its daemon and its double fork's child.
  for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << "process " << pid << " outlived the run";
  const std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Program [" + client1 +
                           "/install/Base/ManageFilesAsUser] did not end within [60] seconds and "
                           "was stopped with its process group"),
            1u)
      << log;
  // The helper's 200 MB of output give one line of a few KiB and raise the
  // service's peak memory by little.
  const long rise = kwtest::ProcStatusKb(kit->Pid("client1"), "VmHWM") - peakBefore;
  EXPECT_LT(rise, 20 * 1024) << "peak memory of the service rose by " << rise << " kB";
  size_t longest = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 64u << 10);
  EXPECT_NE(log.find(" more bytes]"), std::string::npos);
  std::printf(
      "200 MB of helper output: longest log line %zu bytes, service peak memory %ld kB, "
      "%+ld kB\n",
      longest, peakBefore + rise, rise);
  EXPECT_FALSE(Exists(folder + "/data.bin"));
  // The service serves on: the next push with a helper that ends lands, and
  // what that helper left running ended with its run.
  ASSERT_TRUE(kwtest::WriteTextFile(client1 + "/helper.mode", "orphans"));
  ASSERT_EQ(::unlink((client1 + "/helper.left").c_str()), 0);
  session = SessionFrom("mh");
  EXPECT_FALSE(Push(*session, source, "data.bin", folder, "nobody").IsError()) << ClientLog();
  const std::vector<pid_t> leftByAnEnd = LeftPids(client1);
  ASSERT_EQ(leftByAnEnd.size(), 2u);
  m_started.insert(m_started.end(), leftByAnEnd.begin(), leftByAnEnd.end());
  for (pid_t pid : leftByAnEnd)
    EXPECT_FALSE(Alive(pid)) << "process " << pid << " outlived the helper's end";
  EXPECT_FALSE(Push(*session, source, "zzipfile", folder, "nobody").IsError()) << ClientLog();
  session->Disconnect(30);
  EXPECT_TRUE(Exists(folder + "/data.bin"));
}

TEST_F(HangingHelperTest, SigtermStopsTheServiceAndEveryProgramItRuns) {
  ASSERT_TRUE(kwtest::WriteTextFile(client1 + "/helper.mode", "hang"));
  const std::string folder = client1 + "/dest/KWUpdates/16/Unix";
  std::atomic<bool> pushFailed{false};
  std::thread pusher([&] {
    auto session = SessionFrom("mh");
    pushFailed = Push(*session, source, "data.bin", folder, "nobody").IsError();
  });
  std::vector<pid_t> pids;
  for (int i = 0; i < 2000 && (pids = HelperPids(client1)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pids.size(), 2u) << ClientLog();
  const pid_t service = kit->Pid("client1");
  std::vector<pid_t> below = DescendantsOf(service);
  m_started = below;
  // The helper, its child, its daemon and its double fork's child.
  const std::vector<pid_t> left = LeftPids(client1);
  ASSERT_EQ(left.size(), 2u);
  pids.insert(pids.end(), left.begin(), left.end());
  for (pid_t pid : pids) EXPECT_NE(std::find(below.begin(), below.end(), pid), below.end()) << pid;

  int status = -1;
  const auto begin = std::chrono::steady_clock::now();
  const bool stoppedByItself = kit->Stop("client1", &status, 15000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  pusher.join();
  EXPECT_TRUE(stoppedByItself) << "kwhostd did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("client1");
  for (pid_t pid : below) EXPECT_FALSE(Alive(pid)) << "process " << pid << " outlived the service";
  EXPECT_TRUE(pushFailed.load());
  const std::string log = ClientLog();
  EXPECT_NE(log.find("Program [" + client1 +
                     "/install/Base/ManageFilesAsUser] was stopped with its process group: the "
                     "host service is stopping"),
            std::string::npos)
      << log;
  std::printf("kwhostd ended %.2f s after SIGTERM; %zu processes were below it\n", seconds,
              below.size());
}

}  // namespace
