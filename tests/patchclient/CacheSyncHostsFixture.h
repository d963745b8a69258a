// The four hosts of the remote-cache sync tests, one process per machine on
// loopback: a Mainhost ("mh", the fake Mainhost, which records the
// job-manager reports), a source cache host ("sc") and a remote cache ("rc")
// running the update library behind their session entries, and a client
// ("client1"). The test process plays the Mainhost towards sc: it sends the
// cache operations and asks for the transfer progress, exactly as the
// Mainhost does. The source cache is built by the cache fixture; the remote
// cache is an older copy of it.
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "platform/CKwNetwork.h"
#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/CacheFixture.h"
#include "support/KwHostKit.h"
#include "support/PackageFixture.h"
#include "support/RsyncDecision.h"
#include "support/TempHostRoot.h"

namespace cachesynctest {

using clienttest::Count;
using clienttest::kClientEntryKey;
using clienttest::kClientLibraryKey;
using clienttest::Keys;
using kwtest::FakeMH;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

const uint32_t kTagCacheSyncRsp = 0x178c83f2;
const uint32_t kTagGenericResponse = 0x17bd7318;
const int kRelease = 16;
// Feature release 32 of release 16 (its media folder and version).
const char kFeatureRelease[] = "SP32_2300_R1000";
const char kSide[] = "KWMedia/11.0.0/SP32_2300_R1000/Windows";

// Every regular file below a folder whose path starts with one of the
// prefixes: relative path -> checksum text.
inline std::map<std::string, std::string> Manifest(const std::string& root,
                                                   const std::vector<std::string>& prefixes) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kwtest::TreeChecksums(root, false, true))
    for (const std::string& p : prefixes)
      if (kv.first.compare(0, p.size(), p) == 0) {
        out.insert(kv);
        break;
      }
  return out;
}

// The sync's write-lock files of a host (below its cache-lock folder).
inline std::vector<std::string> LockFiles(const std::string& hostRoot) {
  std::vector<std::string> out;
  for (const auto& kv :
       kwtest::TreeChecksums(hostRoot + "/install/Deployment/SwCacheLocks", false, true))
    if (kv.first.size() > 5 && kv.first.compare(kv.first.size() - 5, 5, ".lock") == 0)
      out.push_back(kv.first);
  return out;
}

class CacheSyncHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new kwtest::HostKit({{"mh", true}, {"sc"}, {"rc"}, {"client1"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    for (const char* host : {"sc", "rc", "client1"}) {
      ASSERT_TRUE(kit->ServeLibrary(host, kClientLibraryKey, kwtest::HostKit::UpdateLibraryPath(),
                                    kClientEntryKey, "LocalSPDataReqHandler"));
      ASSERT_TRUE(kit->SetNumber(host, "EventManager", "nDebugLevel", 10));
      // Every host runs release 16, the release of the synced sides.
      ASSERT_TRUE(kit->SetNumber(host, "Base", "nReleaseId", kRelease));
    }
    ASSERT_TRUE(kit->SetNumber("sc", "UpdateFlags", "nThreadPoolSizeRCSync", 2));
    mhRoot = kit->Root("mh");
    sourceCache = kit->Root("sc") + "/SoftwareCache";
    remoteCache = kit->Root("rc") + "/SoftwareCache";
    // The Mainhost vouches for the source cache host as a peer of rc and client1.
    UpdatePatches::ClientVerifyResp verify;
    verify.setErrorCode(0);
    verify.setCachePath(kit->Folder());
    ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, verify));
    wanted = {Release16()};
    BuildSource();
    BuildOlderRemote();
    std::string error;
    for (const char* host : {"mh", "sc", "rc"}) ASSERT_TRUE(kit->Start(host, &error)) << error;
  }

  void TearDown() override {
    if (kit && kit->Pid("rc") > 0) ::kill(kit->Pid("rc"), SIGCONT);
    kit.reset();
  }

  // The Windows side of release 16 (in feature release 32 unless another
  // folder, "" for the base media, is given) with two OSes that share its
  // media files: packages 1 and 2 (a few files each) and a loose-update area
  // per OS.
  void WindowsSide(kwtest::CacheFixture& cache, const std::string& salt,
                   const std::string& featureRelease = kFeatureRelease) {
    kwtest::MediaSide side = cache.Media(kRelease, false, featureRelease);
    kwtest::PackageMedia media;
    media.Info(1, "Base").Info(2, "Common");
    // The binary set of a Windows side is its OS id: both sets list the
    // same package files.
    for (int set : {1, 3}) {
      media.Package(1, set, {2}).Package(2, set).BinarySet(set, set == 1 ? "Win32" : "WinX64");
      for (int i = 0; i < 6; ++i) {
        media.File(1, "Base\\b" + std::to_string(i) + ".dll", "base " + std::to_string(i));
        media.File(2, "Common\\c" + std::to_string(i) + ".dll", "common " + std::to_string(i));
      }
    }
    ASSERT_TRUE(media.WriteWindows(side.Path()));
    for (int os : {1, 3})
      cache.MediaLoose(kRelease, os, featureRelease)
          .Installer({{"setup.exe", "installer " + std::to_string(os)}})
          .Update(FixtureUpdate("win_LU_10" + std::to_string(os))
                      .Binary("bin\\one.dll", "one " + salt + std::to_string(os), {1}))
          .Pack(FixturePack("CU2").Update(
              FixtureUpdate("win_CU2_" + std::to_string(os)).Binary("cu2.dll", "CU2", {1})));
  }

  void BuildSource() {
    kwtest::CacheFixture cache(sourceCache);
    WindowsSide(cache, "new");
  }

  // An older remote cache: older loose updates, a changed and a missing
  // package file, a loose update the source no longer has, a UNIX side that
  // the request does not name in its release, a side of a release the
  // request does not name, and a file outside every side.
  void BuildOlderRemote() {
    kwtest::CacheFixture cache(remoteCache);
    WindowsSide(cache, "old");
    cache.WriteFile(std::string(kSide) + "/Base/b0.dll", "base 0, older");
    ASSERT_EQ(::unlink((remoteCache + "/" + kSide + "/Common/c5.dll").c_str()), 0);
    cache.WriteFile(std::string(kSide) + "/BinaryPayload/LooseUpdates/Updates/win_LU_099/old.dll",
                    "retired");
    cache.Media(kRelease, true, kFeatureRelease).File(kwtest::FixtureOSName(8) + "/u.bin", "unix");
    cache.Media(kRelease + 1, false).File("keep.dll", "release 17");
    cache.WriteFile("KWMedia/README.txt", "keep me");
  }

  // Of a set of paths below the Windows side, those a side of OS 1 or 3 holds
  // (each side skips the other's payload folder).
  static size_t OfSide(const std::set<std::string>& paths, int osId) {
    const std::string other = osId == 1 ? "BinaryPayload/" : "BinaryPayload32/";
    size_t n = 0;
    for (const std::string& p : paths)
      if (p.compare(0, other.size(), other) != 0) ++n;
    return n;
  }

  // A cache operation of the Mainhost for the wanted releases.
  UpdatePatches::CacheOpReq Request(int opcode, unsigned long long jobId) {
    UpdatePatches::CacheOpReq request;
    request.setOpJobId(static_cast<int64_t>(jobId));
    request.setCacheOpcode(opcode);
    // The cache readers carry the feature-release folder of each release.
    request.setCacheReaderFlag(1);
    UpdatePatches::RemoteCacheInfo source;
    source.setHostName(kit->Mangled("sc"));
    source.setCacheHostName(kit->Mangled("sc"));
    source.setCacheLocation(sourceCache);
    if (!additionalSync.empty()) {
      // The additional media: the same folder below each host's cache.
      request.setAdditionalSyncEnabled(1);
      source.setMhAdditionalSyncPath(sourceCache + "/" + additionalSync);
      source.setRemoteAdditionalSyncPath(remoteCache + "/" + additionalSync);
    }
    request.addRemoteCacheList(source);
    UpdatePatches::RemClientInfo remote;
    remote.setMangledName(kit->Mangled("rc"));
    remote.setCachePath(remoteCache);
    remote.setClientId(7);
    remote.setPathOsId(8);
    remote.setOsId(8);
    remote.setReleaseId(kRelease);
    request.setRemClientInfo(remote);
    for (const UpdatePatches::FilesForRel& release : wanted) request.addReleaseFilesList(release);
    return request;
  }

  // What the Mainhost asks for by default: release 16 in feature release 32,
  // OSes 1 and 3, packages 1 and 2.
  static UpdatePatches::FilesForRel Release16() {
    UpdatePatches::FilesForRel release;
    release.setReleaseId(kRelease);
    release.setSpFolderName(kFeatureRelease);
    UpdatePatches::SPVersion* sp = release.makeSpVersion();
    sp->setServicePack(32);
    sp->setTransactionId(2300);
    sp->setRevision(1000);
    for (int os : {1, 3}) {
      UpdatePatches::FilesForOS side;
      side.setOsId(os);
      side.setPackageIds({1, 2});
      release.addOsFiles(side);
    }
    return release;
  }

  std::unique_ptr<CKwNetwork> OpenToSource() {
    kit->Use("mh");
    std::unique_ptr<CKwNetwork> session(new CKwNetwork());
    kwsExecuteRemoteDllType keys = Keys(kClientLibraryKey, kClientEntryKey);
    bool timedOut = false;
    CTqError error =
        session->Attach_RemoteDLL(kit->Mangled("sc").c_str(), &keys, nullptr, 300, timedOut);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    if (error.IsError()) return nullptr;
    return session;
  }

  // Sends one cache operation as the Mainhost; the first answer.
  std::unique_ptr<CNMessageBase> CacheOp(int opcode, unsigned long long jobId,
                                         std::unique_ptr<CNMessageBase>* second = nullptr,
                                         int timeoutSec = 300) {
    std::unique_ptr<CKwNetwork> session = OpenToSource();
    if (!session) return nullptr;
    UpdatePatches::CacheOpReq request = Request(opcode, jobId);
    CTqError error = session->SendXMLMessage(&request, 0, -1);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(*session, timeoutSec);
    if (second != nullptr) *second = kwtest::ReceiveXml(*session, 60);
    session->Disconnect(30);
    return answer;
  }

  // The transfer progress of a job as sc answers it (-2 when no answer came).
  long long TransferredFiles(unsigned long long jobId) {
    std::unique_ptr<CKwNetwork> session = OpenToSource();
    if (!session) return -2;
    UpdatePatches::RCTransferInfoReq question;
    question.setOpJobId(static_cast<int64_t>(jobId));
    CTqError error = session->SendXMLMessage(&question, 0, -1);
    if (error.IsError()) return -2;
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(*session, 60);
    session->Disconnect(30);
    if (!answer || answer->getTagID() != UpdatePatches::RCTransferInfoReq::kTag) return -2;
    return answer->getint64(0xe9a077);
  }

  // Asks sc, as the Mainhost does, to stop a job; true when sc took it.
  bool AskToQuit(unsigned long long jobId) {
    std::unique_ptr<CKwNetwork> session = OpenToSource();
    if (!session) return false;
    UpdatePatches::QuitFlagReq quit;
    quit.setJobId(static_cast<int64_t>(jobId));
    if (session->SendXMLMessage(&quit, 0, -1).IsError()) return false;
    std::unique_ptr<CNMessageBase> answer = kwtest::ReceiveXml(*session, 60);
    session->Disconnect(30);
    return answer && answer->getTagID() == kTagGenericResponse && answer->getint64(0x9cb015) == 0;
  }

  // Job-manager events recorded by the Mainhost for a job.
  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  // How often rc received each file (its own log of received files).
  std::map<std::string, int> Puts() {
    std::map<std::string, int> out;
    const std::string log = kwtest::ReadTextFile(kit->Root("rc") + "/log/AutoInstall.log");
    // The line of the newer put record, and of the older one the pooled copy sends.
    for (const std::string marker : {"Received patch file [", "Received file ["})
      for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        size_t start = at + marker.size();
        size_t end = log.find(']', start);
        if (end != std::string::npos) ++out[log.substr(start, end - start)];
      }
    return out;
  }

  std::unique_ptr<kwtest::HostKit> kit;
  std::vector<UpdatePatches::FilesForRel> wanted;
  // The folder of the additional media below both caches; "" = the
  // requests carry none.
  std::string additionalSync;
  std::string mhRoot;
  std::string sourceCache;
  std::string remoteCache;
};

}  // namespace cachesynctest
