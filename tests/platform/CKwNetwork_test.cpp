// Sessions between real host processes: this test process acts as one host
// and talks to the host service (kwhostd) of another, which serves the fake
// Mainhost library.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "platform/CKwNetwork.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

using kwtest::FakeMH;
using kwtest::HostKit;

kwsExecuteRemoteDllType Keys(const char* lib, const char* entry) {
  kwsExecuteRemoteDllType d;
  std::memset(&d, 0, sizeof d);
  std::strncpy(d.libraryKey, lib, sizeof d.libraryKey - 1);
  std::strncpy(d.entryKey, entry, sizeof d.entryKey - 1);
  return d;
}

kwsExecuteRemoteDllType MHKeys() {
  return Keys("sLNPATCHUPDATESERVER", "sLPREMOTEUPDATEMSGHANDLER");
}

// Names of the files in a folder that a receiver left half-written.
std::vector<std::string> PartialFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::string listing;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, ".kwpart-", 8) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One Mainhost served by the fake Mainhost and one client that this process plays.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.reset(new HostKit({{"mh", true}, {"client1"}}));
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    kit->Use("client1");
    mhRoot = kit->Root("mh");
  }
  void TearDown() override {
    if (kit && kit->IsRunning("mh")) {
      int status = -1;
      EXPECT_TRUE(kit->Stop("mh", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("mh");
    }
    kit.reset();
  }

  void Attach(CKwNetwork& s) {
    kwsExecuteRemoteDllType keys = MHKeys();
    bool timedOut = false;
    CTqError err = s.Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, 30, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_TRUE(s.IsConnected());
    ASSERT_TRUE(s.IsConnectionGood());
  }

  std::unique_ptr<HostKit> kit;
  std::string mhRoot;
};

TEST_F(SessionTest, XmlRequestGetsTheConfiguredReplyAndTheMainhostRecordsIt) {
  UpdatePatches::ClientVerifyResp canned;
  canned.setint64(0x9cb015, 0);
  canned.setstring(0x602439, "/opt/cache <&> \"one\"");
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, UpdatePatches::ClientVerifyReq::kTag, canned));

  CKwNetwork s;
  Attach(s);
  EXPECT_TRUE(s.IsPeerMH());
  EXPECT_EQ(s.GetPeerName().str(), kit->Mangled("mh"));
  EXPECT_EQ(s.GetRemoteClientName().str(), "mh");
  EXPECT_EQ(s.GetRemotePlatformType(), 1);

  UpdatePatches::ClientVerifyReq req;
  req.setstring(0xb304f6, "client7");
  CTqError err = s.SendXMLMessage(&req, 0, -1);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  unsigned long long id = 99;
  std::unique_ptr<CNMessageBase> reply;
  bool timedOut = false;
  err = s.ReceiveXMLMessage(id, reply, nullptr, 0, 60, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(reply->getTagID(), UpdatePatches::ClientVerifyResp::kTag);
  EXPECT_EQ(reply->getstring(0x602439), "/opt/cache <&> \"one\"");

  // Without a canned reply the answer is a GenericResponse with error code 0.
  UpdatePatches::UpdateJMStatus status;
  ASSERT_FALSE(s.SendXMLMessage(&status, 0, -1).IsError());
  std::unique_ptr<CNMessageBase> generic;
  ASSERT_FALSE(s.ReceiveXMLMessage(id, generic, nullptr, 0, 60, timedOut).IsError());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->getTagID(), UpdatePatches::GenericResponse::kTag);
  EXPECT_TRUE(generic->isSet(0x9cb015));
  EXPECT_EQ(generic->getint64(0x9cb015), 0);

  ASSERT_FALSE(s.Disconnect(-1).IsError());
  EXPECT_FALSE(s.IsConnected());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));

  auto xml = FakeMH::Records(mhRoot, "xml");
  ASSERT_EQ(xml.size(), 2u);
  EXPECT_EQ(xml[0].fields[1], "UpdatePatches::ClientVerifyReq");
  std::unique_ptr<CNMessageBase> got(FakeMH::Decode(xml[0]));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getstring(0xb304f6), "client7");
  EXPECT_EQ(xml[1].fields[1], "UpdatePatches::UpdateJMStatus");
  auto control = FakeMH::Records(mhRoot, "control");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0].fields[0], "0x09000102");
  EXPECT_EQ(FakeMH::Records(mhRoot, "end")[0].fields[0], "1");
}

TEST_F(SessionTest, LegacyRecordsTravelBothWays) {
  KWSP_UpdateStatusRsp canned{};
  canned.message = const_cast<char*>("cache busy");
  canned.status = 100;
  ASSERT_TRUE(
      FakeMH::SetLegacyReply(mhRoot, KWSP_UPDATESPACECHECK_REQ, KWSP_UPDATESTATUS_RSP, &canned));

  CKwNetwork s;
  s.SetSubSystemId(REMOTESPUPDATE_ID);
  Attach(s);
  std::vector<char> area(65489, 0);
  kwsDatabuf_v2 send;
  send.setExternalBuffer(area.data(), area.size());
  auto* req = static_cast<KWSP_UpdateSpaceCheckReq*>(send.getDataBuffer());
  req->destDir = const_cast<char*>("/opt/kw/updates");
  req->requiredSpace = 123456789012ull;
  req->flag = -3;
  bool timedOut = false;
  CTqError err = s.SendXDRMessage(KWSP_UPDATESPACECHECK_REQ, send, 0, -1, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();

  CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_NONE;
  ASSERT_FALSE(s.PeekDataFormat(format, 60, timedOut).IsError());
  EXPECT_EQ(format, CKwNetwork::DATA_FORMAT_XDR);
  kwsDatabuf_v2 recv;
  kwsHostProtocolHeader hdr{};
  unsigned long long id = KWSP_UPDATESPACECHECK_RSP;
  err = s.ReceiveXDRMessage(id, recv, &hdr, 0, -1, timedOut);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(id, KWSP_UPDATESTATUS_RSP);
  auto* rsp = static_cast<KWSP_UpdateStatusRsp*>(recv.getDataBuffer());
  ASSERT_NE(rsp, nullptr);
  EXPECT_EQ(rsp->status, 100);
  ASSERT_NE(rsp->message, nullptr);
  EXPECT_STREQ(rsp->message, "cache busy");
  s.FreeReceivedMessage(id, recv);
  EXPECT_FALSE(recv.hasRecord());
  ASSERT_FALSE(s.Disconnect(-1).IsError());

  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  auto xdr = FakeMH::Records(mhRoot, "xdr");
  ASSERT_EQ(xdr.size(), 1u);
  EXPECT_EQ(xdr[0].fields[0], "0x3c000009");
  EXPECT_EQ(xdr[0].fields[1], "KWSP_UpdateSpaceCheckReq");
  std::vector<uint8_t> expected;
  ASSERT_FALSE(kwxdr::Encode(KWSP_UPDATESPACECHECK_REQ, req, expected).IsError());
  std::string hex;
  for (uint8_t b : expected) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  EXPECT_EQ(xdr[0].fields[2], hex);
  uint32_t recordedId = 0;
  void* recorded = FakeMH::DecodeLegacy(xdr[0], recordedId);
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recordedId, KWSP_UPDATESPACECHECK_REQ);
  EXPECT_EQ(static_cast<KWSP_UpdateSpaceCheckReq*>(recorded)->requiredSpace, 123456789012ull);
  EXPECT_EQ(static_cast<KWSP_UpdateSpaceCheckReq*>(recorded)->flag, -3);
  kwxdr::Free(recordedId, recorded);
}

TEST_F(SessionTest, FilesArriveWholeInCreatedFoldersWithBothRecords) {
  std::string src = kit->Root("client1") + "/outgoing";
  struct Case {
    std::string name;
    size_t size;
    bool newer;
  } cases[] = {{"empty.bin", 0, false},
               {"small.txt", 17, true},
               {"three-pieces.exe", 3 * 1024 * 1024 + 5, false},
               {"exact-piece.dat", 1024 * 1024, true}};
  CKwNetwork s;
  s.SetDataCompression(true);  // incompressible data goes plain, the rest packed
  Attach(s);
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data =
        (c.name == "small.txt") ? std::string("seventeen bytes..") : RandomBytes(c.size, seed++);
    kwtest::WriteTextFile(src + "/" + c.name, data);
    std::string dest = mhRoot + "/incoming/deeper/" + c.name + ".d";
    bool timedOut = false;
    CTqError err;
    if (c.newer) {
      kwsFilexferRequest80 req{};
      std::strcpy(req.fileName, c.name.c_str());
      std::strcpy(req.destDir, dest.c_str());
      req.jobId = 77;
      err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
      EXPECT_EQ(req.fileSize, data.size());
    } else {
      kwsFilexferRequest req{};
      std::strcpy(req.fileName, c.name.c_str());
      std::strcpy(req.destDir, dest.c_str());
      err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
      EXPECT_EQ(req.fileSize, data.size());
    }
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(kwtest::ReadTextFile(dest + "/" + c.name), data);
    struct stat st;
    ASSERT_EQ(::stat((dest + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(PartialFiles(dest).empty());
  }
  EXPECT_TRUE(s.IsConnectionGood());
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  auto files = FakeMH::Records(mhRoot, "file");
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].fields[0], "0x09000308");
  EXPECT_EQ(files[1].fields[0], "0x09000702");
  for (auto& f : files) EXPECT_EQ(f.fields[4], "ok") << f.fields[5];
}

// What stands at a received file's name: a file or a link is replaced as an
// entry (the file a link names keeps its content), an answer file gets its
// private mode, and a folder in the way fails the file with the receiver's
// line naming the place; no partial file stays, the folder keeps what it held,
// and the session goes on.
TEST_F(SessionTest, AReceivedFileReplacesWhatStandsAtItsNameAsAnEntry) {
  const std::string src = kit->Root("client1") + "/outgoing";
  const std::string dest = mhRoot + "/placed";
  const std::string outside = mhRoot + "/elsewhere";
  kwtest::WriteTextFile(dest + "/old.bin", "old");
  kwtest::WriteTextFile(outside + "/victim", "victim");
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dest + "/linked.bin").c_str()), 0);
  kwtest::WriteTextFile(dest + "/folder.bin/inside", "inside");
  struct Case {
    std::string name;
    mode_t mode;  // 0: the file fails
  } cases[] = {{"folder.bin", 0}, {"old.bin", 0644}, {"linked.bin", 0644}, {"c7-input.xml", 0600}};
  CKwNetwork s;
  Attach(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kwtest::WriteTextFile(src + "/" + c.name, "new " + c.name);
    kwsFilexferRequest req{};
    std::strcpy(req.fileName, c.name.c_str());
    std::strcpy(req.destDir, dest.c_str());
    bool timedOut = false;
    const CTqError err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
    if (c.mode == 0) {
      ASSERT_TRUE(err.IsError());
      EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_FILE_IO) << err.AsString();
      EXPECT_NE(err.AsString().find("cannot move the file into place as [" + dest + "/" + c.name +
                                    "]: Is a directory"),
                std::string::npos)
          << err.AsString();
      EXPECT_EQ(kwtest::ReadTextFile(dest + "/" + c.name + "/inside"), "inside");
      continue;
    }
    ASSERT_FALSE(err.IsError()) << err.AsString();
    struct stat st;
    ASSERT_EQ(::lstat((dest + "/" + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(kwtest::ReadTextFile(dest + "/" + c.name), "new " + c.name);
    // The receive before this one is over: nothing of it stays.
    EXPECT_TRUE(PartialFiles(dest).empty());
  }
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/victim"), "victim");
  EXPECT_TRUE(s.IsConnectionGood());
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  EXPECT_TRUE(PartialFiles(dest).empty());
}

// Partial files (".kwpart-XXXXXX") that killed receivers left behind: those
// older than an hour are removed by the next receive into their folder and
// by the sweep of the service over the folders it receives into (its host
// root and its software cache, wherever that lies) once it listens. A fresh one,
// which may be a receive in progress, stays; so do other names, and what
// lies behind a link is not reached.
TEST_F(SessionTest, StalePartialFilesOfKilledReceiversAreRemoved) {
  const int hour = 3600;
  auto plant = [](const std::string& path, int ageSeconds) {
    ASSERT_TRUE(kwtest::WriteTextFile(path, "half a file"));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - ageSeconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  using Names = std::vector<std::string>;
  auto partials = [](const std::string& folder) {
    Names names = PartialFiles(folder);
    std::sort(names.begin(), names.end());
    return names;
  };

  // The next receive into the folder.
  const std::string dest = mhRoot + "/incoming/again";
  plant(dest + "/.kwpart-Stale1", 2 * hour);
  plant(dest + "/.kwpart-Stale2", hour + 60);
  plant(dest + "/.kwpart-Fresh1", 60);
  plant(dest + "/kept.kwpart-Stale", 2 * hour);
  const std::string src = kit->Root("client1") + "/outgoing";
  ASSERT_TRUE(kwtest::WriteTextFile(src + "/whole.bin", "the whole file"));
  {
    CKwNetwork s;
    Attach(s);
    kwsFilexferRequest req{};
    std::strcpy(req.fileName, "whole.bin");
    std::strcpy(req.destDir, dest.c_str());
    bool timedOut = false;
    CTqError err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_FALSE(s.Disconnect(-1).IsError());
  }
  EXPECT_EQ(kwtest::ReadTextFile(dest + "/whole.bin"), "the whole file");
  EXPECT_EQ(partials(dest), Names{".kwpart-Fresh1"});
  EXPECT_TRUE(kwtest::PathExists(dest + "/kept.kwpart-Stale"));

  // The start-up sweep, after the service was killed.
  ASSERT_TRUE(kit->Stop("mh"));
  const std::string cache = kit->Folder() + "/mh-cache";  // outside the host root
  ASSERT_TRUE(kit->SetString("mh", "SoftwareCache", "dSoftwareCacheRoot", cache));
  const std::string deep = mhRoot + "/incoming/a/b/c";
  const std::string elsewhere = kit->Folder() + "/elsewhere";
  plant(deep + "/.kwpart-Stale3", 3 * hour);
  plant(deep + "/.kwpart-Fresh2", 0);
  plant(mhRoot + "/.kwpart-Stale4", 2 * hour);
  plant(cache + "/KWMedia/11.0.0/.kwpart-Stale5", 2 * hour);
  plant(cache + "/KWMedia/11.0.0/.kwpart-Fresh3", 30);
  plant(elsewhere + "/.kwpart-Stale6", 2 * hour);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (mhRoot + "/incoming/link").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere + "/.kwpart-Stale6").c_str(), (deep + "/.kwpart-Link").c_str()),
            0);
  plant(dest + "/.kwpart-Stale7", 2 * hour);
  std::string error;
  ASSERT_TRUE(kit->Start("mh", &error)) << error;
  // The sweep walks while the service serves; its line says it is done.
  ASSERT_TRUE(kwtest::WaitForText(kit->Root("mh") + "/kwhostd.out",
                                  "removed 4 stale partial files of receives cut short", 1, 20000))
      << kit->ServiceOutput("mh");
  EXPECT_EQ(partials(deep), (Names{".kwpart-Fresh2", ".kwpart-Link"}));
  EXPECT_TRUE(partials(mhRoot).empty());
  EXPECT_EQ(partials(cache + "/KWMedia/11.0.0"), Names{".kwpart-Fresh3"});
  EXPECT_EQ(partials(dest), Names{".kwpart-Fresh1"});
  EXPECT_EQ(partials(elsewhere), Names{".kwpart-Stale6"});
  EXPECT_TRUE(kwtest::PathExists(dest + "/kept.kwpart-Stale"));
  EXPECT_EQ(kwtest::ReadTextFile(dest + "/whole.bin"), "the whole file");
}

// A session that goes on receiving: every folder it receives into is cleared
// of stale partial files at its first file there, and every new session
// clears a folder again, so a leftover planted after an earlier receive is
// still removed by the next receive of a new session.
TEST_F(SessionTest, EachSessionClearsEveryFolderAtItsFirstReceiveThere) {
  auto plantStale = [](const std::string& path) {
    ASSERT_TRUE(kwtest::WriteTextFile(path, "half a file"));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 2 * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::string src = kit->Root("client1") + "/outgoing";
  ASSERT_TRUE(kwtest::WriteTextFile(src + "/one.bin", "one"));
  ASSERT_TRUE(kwtest::WriteTextFile(src + "/two.bin", "two"));
  const std::string a = mhRoot + "/incoming/a";
  const std::string b = mhRoot + "/incoming/b";
  auto put = [&](CKwNetwork& s, const char* name, const std::string& dest) {
    kwsFilexferRequest req{};
    std::strcpy(req.fileName, name);
    std::strcpy(req.destDir, dest.c_str());
    bool timedOut = false;
    CTqError err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
    EXPECT_FALSE(err.IsError()) << err.AsString();
  };
  {
    CKwNetwork s;
    Attach(s);
    put(s, "one.bin", a);
    plantStale(b + "/.kwpart-StaleB");
    put(s, "one.bin", b);  // the session's first file in b
    EXPECT_TRUE(PartialFiles(b).empty());
    plantStale(a + "/.kwpart-StaleA");
    ASSERT_FALSE(s.Disconnect(-1).IsError());
  }
  {
    CKwNetwork s;
    Attach(s);
    put(s, "two.bin", a);  // the new session's first file in a
    ASSERT_FALSE(s.Disconnect(-1).IsError());
  }
  EXPECT_TRUE(PartialFiles(a).empty());
  EXPECT_EQ(kwtest::ReadTextFile(a + "/one.bin"), "one");
  EXPECT_EQ(kwtest::ReadTextFile(a + "/two.bin"), "two");
  EXPECT_EQ(kwtest::ReadTextFile(b + "/one.bin"), "one");
}

// A file is sent from its folder's handle, that folder reached below this
// host's root: a link in it that stays inside the root is followed and the
// file it leads to sent; one that leads out of the root fails the send with
// the line that refuses it, before anything is offered.
TEST_F(SessionTest, ASentFileBehindALinkIsSentOnlyWhileTheLinkStaysInsideItsRoot) {
  const std::string src = kit->Root("client1") + "/outgoing";
  kwtest::WriteTextFile(src + "/payload.bin", "inside");
  kwtest::WriteTextFile(mhRoot + "/secret.bin", "secret");
  ASSERT_EQ(::symlink("payload.bin", (src + "/inside.bin").c_str()), 0);
  ASSERT_EQ(::symlink((mhRoot + "/secret.bin").c_str(), (src + "/escape.bin").c_str()), 0);
  CKwNetwork s;
  Attach(s);
  const std::string dest = mhRoot + "/incoming/links";
  for (const char* name : {"inside.bin", "escape.bin"}) {
    SCOPED_TRACE(name);
    kwsFilexferRequest req{};
    std::strcpy(req.fileName, name);
    std::strcpy(req.destDir, dest.c_str());
    bool timedOut = false;
    const CTqError err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
    if (std::string(name) == "inside.bin") {
      ASSERT_FALSE(err.IsError()) << err.AsString();
      EXPECT_EQ(kwtest::ReadTextFile(dest + "/inside.bin"), "inside");
    } else {
      ASSERT_TRUE(err.IsError());
      EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_FILE_IO) << err.AsString();
      EXPECT_NE(err.AsString().find("it leads out of"), std::string::npos) << err.AsString();
      EXPECT_FALSE(kwtest::PathExists(dest + "/escape.bin"));
    }
  }
  EXPECT_TRUE(s.IsConnectionGood());
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  EXPECT_EQ(FakeMH::Records(mhRoot, "file").size(), 1u) << "only the file inside was offered";
}

TEST_F(SessionTest, RefusedFilesWriteNothingAndTheSessionGoesOn) {
  std::string src = kit->Root("client1") + "/outgoing";
  kwtest::WriteTextFile(src + "/payload.bin", RandomBytes(200000, 9));
  ASSERT_TRUE(FakeMH::RefuseUnder(mhRoot, mhRoot + "/locked"));
  ASSERT_TRUE(FakeMH::SetWhitelist(mhRoot, {mhRoot + "/allowed", mhRoot + "/locked"}));
  kwtest::MakeFolders(mhRoot + "/allowed");
  ASSERT_EQ(::symlink("/tmp", (mhRoot + "/allowed/escape").c_str()), 0);

  struct Case {
    const char* what;
    std::string name;
    std::string dest;
    bool ok;
  } cases[] = {
      {"refused by the accept hook", "payload.bin", mhRoot + "/locked/sub", false},
      {"outside the whitelist", "payload.bin", mhRoot + "/other", false},
      {"whitelist name prefix only", "payload.bin", mhRoot + "/allowed2", false},
      {"dot-dot out of the whitelist", "payload.bin", mhRoot + "/allowed/../other", false},
      {"link out of the whitelist", "payload.bin", mhRoot + "/allowed/escape/x", false},
      {"relative destination", "payload.bin", "allowed/rel", false},
      {"file name with a folder", "../payload.bin", mhRoot + "/allowed", false},
      {"inside the whitelist", "payload.bin", mhRoot + "/allowed/new/folder", true},
  };
  CKwNetwork s;
  Attach(s);
  // A small file goes with its offer, a large one waits for the answer: both refused alike.
  kwtest::WriteTextFile(src + "/large.bin", RandomBytes(2 * 1024 * 1024 + 3, 10));
  kwtest::WriteTextFile(kit->Root("client1") + "/payload.bin", "x");
  for (const char* file : {"payload.bin", "large.bin"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / " + file);
      std::string name = c.name == "payload.bin" ? std::string(file) : c.name;
      kwsFilexferRequest req{};
      std::strcpy(req.fileName, name.c_str());
      std::strcpy(req.destDir, c.dest.c_str());
      bool timedOut = false;
      CTqError err = s.PutFileRequest(src.c_str(), &req, 600, timedOut);
      if (c.ok) {
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_TRUE(kwtest::PathExists(c.dest + "/" + file));
      } else {
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_FILE_REFUSED) << err.AsString();
        EXPECT_NE(err.AsString().find("refused"), std::string::npos) << err.AsString();
        EXPECT_TRUE(s.IsConnectionGood()) << "a refusal leaves the session usable";
      }
    }
  // Nothing was written, not even the folders.
  EXPECT_FALSE(kwtest::PathExists(mhRoot + "/locked/sub"));
  EXPECT_FALSE(kwtest::PathExists(mhRoot + "/other"));
  EXPECT_FALSE(kwtest::PathExists(mhRoot + "/allowed2"));
  EXPECT_FALSE(kwtest::PathExists("/tmp/x/payload.bin"));
  EXPECT_FALSE(kwtest::PathExists("/tmp/x/large.bin"));
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", 1));
  size_t refused = 0;
  for (auto& f : FakeMH::Records(mhRoot, "file")) refused += f.fields[4] == "refused";
  EXPECT_EQ(refused, 14u);
}

TEST_F(SessionTest, PeerIdentityComesFromTheHostTable) {
  CKwNetwork s;
  Attach(s);
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "session", 1));
  auto sessions = FakeMH::Records(mhRoot, "session");
  ASSERT_EQ(sessions[0].fields[0], kit->Mangled("client1"));
  EXPECT_EQ(sessions[0].fields[1], "client1");
  EXPECT_EQ(sessions[0].fields[2], "4");
  EXPECT_EQ(sessions[0].fields[3], "0") << "a client is not the Mainhost";
}

TEST_F(SessionTest, UnknownKeysAndMissingEntriesAreRefusedOnTheCallersSide) {
  kit->Stop("mh");
  ASSERT_TRUE(kit->Start("mh"));
  // A library value that names no file, or an entry value that names no
  // entry of a library, refuses the start; one written while the service
  // serves is found at the attach.
  ASSERT_TRUE(kit->ServeLibrary("mh", "sLNPATCHUPDATECLIENT", HostKit::FakeMHLibraryPath(),
                                "sLPUPDATEPATCHES", "NoSuchEntry"));
  ASSERT_TRUE(kit->ServeLibrary("mh", "sLNBROKEN", "/nonexistent/libnothing.so", "sLPBROKEN",
                                "FakeMHEntry"));
  struct Case {
    const char* lib;
    const char* entry;
    const char* mention;
  } cases[] = {
      {"sLNUNKNOWN", "sLPREMOTEUPDATEMSGHANDLER", "sLNUNKNOWN"},
      {"sLNPATCHUPDATESERVER", "sLPUNKNOWN", "sLPUNKNOWN"},
      {"sLNPATCHUPDATECLIENT", "sLPUPDATEPATCHES", "NoSuchEntry"},
      {"sLNBROKEN", "sLPBROKEN", "libnothing.so"},
      {"bad key/with slash", "sLPUPDATEPATCHES", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lib);
    CKwNetwork s;
    kwsExecuteRemoteDllType keys = Keys(c.lib, c.entry);
    bool timedOut = false;
    CTqError err = s.Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, 30, timedOut);
    ASSERT_TRUE(err.IsError());
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(s.IsConnected());
    EXPECT_NE(err.AsString().find(c.mention), std::string::npos) << err.AsString();
  }
  // The service still serves good attaches.
  CKwNetwork s;
  Attach(s);
  ASSERT_FALSE(s.Disconnect(-1).IsError());
}

TEST_F(SessionTest, AttachToUnknownOrSilentHostsFails) {
  CKwNetwork s;
  kwsExecuteRemoteDllType keys = MHKeys();
  bool timedOut = false;
  CTqError err = s.Attach_RemoteDLL("nosuchhost", &keys, nullptr, 5, timedOut);
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_UNKNOWN_HOST);
  // client1 has no service running: connection refused.
  kit->Use("mh");
  err = s.Attach_RemoteDLL("client1", &keys, nullptr, 5, timedOut);
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_CONNECT_FAILED) << err.AsString();
  EXPECT_FALSE(s.IsConnected());
}

TEST_F(SessionTest, StoppingTheServiceEndsOpenSessionsWithAnError) {
  CKwNetwork s;
  Attach(s);
  int status = -1;
  ASSERT_TRUE(kit->Stop("mh", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("mh");
  unsigned long long id = 0;
  std::unique_ptr<CNMessageBase> msg;
  bool timedOut = false;
  CTqError err = s.ReceiveXMLMessage(id, msg, nullptr, 0, 30, timedOut);
  EXPECT_EQ(msg, nullptr);
  ASSERT_TRUE(err.IsError());
  EXPECT_EQ(CKwNetwork::ErrorNumber(err), CKwNetwork::ERRNUM_SERVICE_STOPPING) << err.AsString();
  EXPECT_NE(err.AsString().find("stopping"), std::string::npos);
  EXPECT_FALSE(s.IsConnectionGood());
  // The entry saw its session end and returned.
  auto errors = FakeMH::Records(mhRoot, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].fields[1].find("stopping"), std::string::npos) << errors[0].fields[1];
  EXPECT_EQ(FakeMH::Records(mhRoot, "end").size(), 1u);
  EXPECT_NE(kit->ServiceOutput("mh").find("stopped"), std::string::npos);
}

TEST_F(SessionTest, ManySessionsAreServedAtOnce) {
  const int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CKwNetwork s;
      kwsExecuteRemoteDllType keys = MHKeys();
      bool timedOut = false;
      if (s.Attach_RemoteDLL(kit->Mangled("mh").c_str(), &keys, nullptr, 30, timedOut).IsError())
        return;
      s.SetJobId(static_cast<unsigned long long>(t));
      for (int i = 0; i < 20; ++i) {
        UpdatePatches::ClientVerifyReq req;
        req.setstring(0xb304f6, "c" + std::to_string(t) + "-" + std::to_string(i));
        if (s.SendXMLMessage(&req, 0, -1).IsError()) return;
        std::unique_ptr<CNMessageBase> reply;
        if (s.ReceiveXMLMessage(reply, 60).IsError() || !reply) return;
      }
      if (!s.Disconnect(-1).IsError()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads);
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "end", kThreads));
  EXPECT_EQ(FakeMH::Records(mhRoot, "xml").size(), static_cast<size_t>(kThreads * 20));
}

TEST_F(SessionTest, CompressedMessagesArriveIntact) {
  CKwNetwork s;
  s.SetDataCompression(true);
  Attach(s);
  UpdatePatches::ClientVerifyReq req;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i % 7) + "\n";
  req.setstring(0xb304f6, big);
  ASSERT_FALSE(s.SendXMLMessage(&req, 0, -1).IsError());
  std::unique_ptr<CNMessageBase> reply;
  ASSERT_FALSE(s.ReceiveXMLMessage(reply, 60).IsError());
  ASSERT_FALSE(s.Disconnect(-1).IsError());
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xml", 1));
  std::unique_ptr<CNMessageBase> got(FakeMH::Decode(FakeMH::Records(mhRoot, "xml")[0]));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getstring(0xb304f6), big);
}

}  // namespace
