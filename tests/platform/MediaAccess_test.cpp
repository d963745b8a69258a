// Media access against real servers on loopback: nginx over HTTP and HTTPS
// (certificates from a test CA made now), a scripted server for the faults,
// and local folders for copy mode.

#include "platform/IMediaAccess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "installcommon/CPatchDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/DownloadCenter.h"
#include "support/LoopbackBlock.h"
#include "support/SetUpFiles.h"
#include "support/TempHostRoot.h"

using namespace nPatchDownload;
using kwtest::FolderNames;
using kwtest::PathExists;
using kwtest::ReadTextFile;
using kwtest::WriteTextFile;

namespace {

struct Media {
  explicit Media(const std::string& server, eProtocolType protocol = kProtocolHttp) {
    CMediaConfiguration files(protocol, "/unused-cache", server, false, false);
    result = CreateMediaAccess(files, files, events, media);
  }
  ~Media() { DestroyMediaAccess(media); }
  CPatchDebug events;
  IMediaAccess* media = nullptr;
  int result = -1;
};

// Lends media the local cache as the download job does: cache held once
// (made when missing), a root of its own.
void LendCache(IMediaAccess& media, const std::string& cache) {
  auto held = std::make_shared<kwfolder::Folder>();
  ASSERT_TRUE(kwhost::HoldRootFromOutside(cache, kwfolder::kMake, *held).IsSuccess());
  media.HoldLocalCache(held);
}

class MediaAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host.Sub("dc");
    out = host.Sub("out");
    WriteTextFile(root + "/media/a.bin", std::string(300000, 'a'));
    WriteTextFile(root + "/media/b.bin", "bravo");
    WriteTextFile(root + "/media/c.bin", "charlie");
  }
  kwtest::TempHostRoot host;
  std::string root;
  std::string out;
};

}  // namespace

TEST(MediaAccessUrl, SchemeIsReadFromTheFrontOnly) {
  struct Row {
    const char* url;
    bool accepted;
    eProtocolType protocol;
    const char* rest;
  };
  const Row rows[] = {
      {"http://dc/x", true, kProtocolHttp, "dc/x"},
      {"HTTPS://dc/x", true, kProtocolHttps, "dc/x"},
      {"hTtP://dc/x", true, kProtocolHttp, "dc/x"},
      {"ftp://dc/x", false, kProtocolUnknown, ""},
      {"xhttp://dc/x", false, kProtocolUnknown, ""},
      {"file:///etc/passwd", false, kProtocolUnknown, ""},
      {"dc/http://x", false, kProtocolUnknown, ""},
      {" http://dc/x", false, kProtocolUnknown, ""},
      {"", false, kProtocolUnknown, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    eProtocolType protocol = kProtocolUnknown;
    std::string rest;
    EXPECT_EQ(row.accepted, SplitDownloadUrl(row.url, protocol, rest));
    EXPECT_EQ(row.protocol, protocol);
    EXPECT_EQ(row.rest, rest);
  }
}

// Files come over HTTP into missing folders, each clone keeps its
// connection, and the bytes are counted across clones.
TEST_F(MediaAccessTest, HttpFetchReusesTheConnectionOfEachClone) {
  kwtest::NginxCenter nginx(host.Sub("nginx"), root);
  ASSERT_TRUE(nginx.Ok());
  Media m(nginx.HttpServer());
  ASSERT_EQ(0, m.result);
  EXPECT_EQ(0, m.media->CheckConnection());
  EXPECT_EQ("http://" + nginx.HttpServer(), m.media->GetSourceName(0));
  const std::string server = nginx.HttpServer();
  EXPECT_EQ(0, m.media->GetFile(server + "/media/a.bin", out + "/x/y/a.bin", false));
  EXPECT_EQ(0, m.media->GetFile("HTTP://" + server + "/media/b.bin", out + "/b.bin", false));
  EXPECT_EQ(0, m.media->GetConfigFile(server + "/media/c.bin", out + "/c.bin"));
  EXPECT_EQ(std::string(300000, 'a'), ReadTextFile(out + "/x/y/a.bin"));
  EXPECT_EQ("bravo", ReadTextFile(out + "/b.bin"));
  EXPECT_EQ("charlie", ReadTextFile(out + "/c.bin"));
  struct stat st;
  ASSERT_EQ(0, stat((out + "/b.bin").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  MediaAccessPtr clone(m.media->Clone());
  ASSERT_TRUE(clone);
  EXPECT_EQ(0, clone->GetFile(server + "/media/b.bin", out + "/b2.bin", false));
  EXPECT_EQ(0, clone->GetFile(server + "/media/c.bin", out + "/c2.bin", false));
  EXPECT_EQ(300000u + 5 + 7 + 5 + 7, m.media->GetBytesFetched());
  EXPECT_EQ(m.media->GetBytesFetched(), clone->GetBytesFetched());

  // The access log names the connection of each request: three requests on
  // the first object's connection, two on the clone's. nginx writes a line
  // after it has sent the answer, so the last line may come a little later.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = ReadTextFile(host.Sub("nginx") + "/access.log");
    if (std::count(log.begin(), log.end(), '\n') >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::map<std::string, int> perConnection;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    perConnection[log.substr(pos, log.find(' ', pos) - pos)]++;
    pos = end == std::string::npos ? log.size() : end + 1;
  }
  std::multiset<int> counts;
  for (const auto& c : perConnection) counts.insert(c.second);
  EXPECT_EQ((std::multiset<int>{2, 3}), counts) << log;
}

// A download and a copy keep the size of the file they put in place (the get
// phase charges it to the free space without looking at the file); a failed
// fetch keeps none. The large file arrives in many pieces, gathered into
// writes: its bytes must come in their order.
TEST_F(MediaAccessTest, TheSizeOfTheFilePutInPlaceIsKept) {
  std::string large;
  for (int i = 0; large.size() < 700001; ++i) large += std::to_string(i) + ",";
  ASSERT_TRUE(WriteTextFile(root + "/media/large.bin", large));
  kwtest::NginxCenter nginx(host.Sub("nginx"), root);
  ASSERT_TRUE(nginx.Ok());
  Media http(nginx.HttpServer());
  Media copy(root);
  const std::string server = nginx.HttpServer();
  struct Row {
    IMediaAccess* media;
    std::string src;
    std::string content;  // empty: the fetch fails
  } rows[] = {
      {http.media, server + "/media/large.bin", large},
      {http.media, server + "/media/b.bin", "bravo"},
      {http.media, server + "/media/none.bin", ""},
      {copy.media, "media/large.bin", large},
      {copy.media, "media/c.bin", "charlie"},
      {copy.media, "media/none.bin", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.src);
    const std::string dst = out + "/" + std::to_string(++n) + ".bin";
    uint64_t size = 12345;
    EXPECT_EQ(row.content.empty(), row.media->GetFile(row.src, dst, false) != 0);
    EXPECT_EQ(!row.content.empty(), row.media->GetLastFileSize(size));
    if (row.content.empty()) continue;
    EXPECT_EQ(row.content.size(), size);
    EXPECT_TRUE(ReadTextFile(dst) == row.content);
  }
}

// The server's certificate must come from the trusted CA and name the host asked for.
TEST_F(MediaAccessTest, HttpsVerifiesThePeerAndItsName) {
  kwtest::TestCA ca(host.Sub("pki"));
  kwtest::TestCA rogue(host.Sub("pki-rogue"), "Other CA");
  ASSERT_TRUE(ca.Ok() && rogue.Ok());
  kwtest::NginxCenter nginx(host.Sub("nginx"), root, &ca, "localhost");
  kwtest::NginxCenter stranger(host.Sub("nginx2"), root, &rogue, "localhost");
  ASSERT_TRUE(nginx.Ok() && stranger.Ok());
  const std::string port = std::to_string(nginx.HttpsPort());
  struct Row {
    const char* name;
    std::string caFile;  // "" : the system's trust store
    std::string server;
    int expected;
  };
  const Row rows[] = {
      {"trusted", ca.CertFile(), "localhost:" + port, 0},
      {"wrong host name", ca.CertFile(), "127.0.0.1:" + port, kMediaErrTls},
      {"other CA", ca.CertFile(), "localhost:" + std::to_string(stranger.HttpsPort()),
       kMediaErrTls},
      {"system store only", "", "localhost:" + port, kMediaErrTls},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(kwregistry::SeedString("UpdateFlags", "sDownloadCAFile", row.caFile));
    Media m(row.server, kProtocolHttps);
    ASSERT_EQ(0, m.result);
    const std::string dst = out + "/" + row.name + "/b.bin";
    EXPECT_EQ(row.expected, m.media->CheckConnection());
    EXPECT_EQ(row.expected, m.media->GetFile(row.server + "/media/b.bin", dst, false));
    EXPECT_EQ(row.expected == 0, PathExists(dst));
    if (row.expected != 0) {
      EXPECT_TRUE(FolderNames(out + "/" + row.name).empty());
    }
  }
}

// Faults of the server: the destination keeps what it had, no temporary file
// stays, and each fault has its own result.
TEST_F(MediaAccessTest, ServerFaultsLeaveTheDestinationUntouched) {
  kwclock::SetScale(0.01);  // the 60 s stall limit becomes 600 ms
  kwtest::ScriptedServer server;
  const std::string body(200000, 'z');
  server.Set("/ok.bin", {kwtest::ScriptedServer::kServe, "fine"});
  server.Set("/short.bin", {kwtest::ScriptedServer::kCutShort, body});
  server.Set("/reset.bin", {kwtest::ScriptedServer::kReset, body});
  server.Set("/slow.bin", {kwtest::ScriptedServer::kThrottle, body, 5000});
  struct Row {
    const char* path;
    int expected;
  };
  const Row rows[] = {
      {"/ok.bin", 0},
      {"/missing.bin", kMediaErrHttpStatusBase | 404},
      {"/short.bin", kMediaErrShortBody},
      {"/reset.bin", kMediaErrTransfer},
      {"/slow.bin", kMediaErrTimeout},
  };
  Media m(server.Server());
  ASSERT_EQ(0, m.result);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string folder = out + row.path + ".d";
    WriteTextFile(folder + "/target", "previous");
    EXPECT_EQ(row.expected,
              m.media->GetFile(server.Server() + row.path, folder + "/target", false));
    EXPECT_EQ(row.expected == 0 ? "fine" : "previous", ReadTextFile(folder + "/target"));
    EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(folder));
  }
  EXPECT_EQ(static_cast<int>(0x8C210194), kMediaErrHttpStatusBase | 404);
  kwclock::SetScale(1);
}

// Texts that would change which file or server is asked for never reach a server.
TEST_F(MediaAccessTest, UnsafeSourcesAreRefusedBeforeAnyRequest) {
  kwtest::ScriptedServer server;
  Media m(server.Server());
  ASSERT_EQ(0, m.result);
  const std::string s = server.Server();
  for (const std::string& src :
       {"ftp://" + s + "/a", "file://" + s + "/a", s + "/../etc/passwd", s + "/a b",
        s + "/a\r\nX-Injected: 1", s + "/a\tb", std::string("/") + s + "/a", s + "/a\\..\\b"}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(kMediaErrBadUrl, m.media->GetFile(src, out + "/refused", false));
  }
  EXPECT_FALSE(PathExists(out + "/refused"));
  EXPECT_EQ(0, server.Requests("/a"));
  // A configuration without an HTTP protocol or a local folder is refused.
  CPatchDebug events;
  IMediaAccess* media = reinterpret_cast<IMediaAccess*>(1);
  CMediaConfiguration bad(kProtocolUnknown, "/c", "dc.example.com", false, false);
  EXPECT_EQ(kMediaErrBadArgument, CreateMediaAccess(bad, bad, events, media));
  EXPECT_EQ(nullptr, media);
}

TEST_F(MediaAccessTest, CopyModeTakesFilesFromTheSourceFolder) {
  Media m(root);
  ASSERT_EQ(0, m.result);
  EXPECT_EQ(0, m.media->CheckConnection());
  EXPECT_EQ(0, m.media->GetFile("media/b.bin", out + "/p/b.bin", false));
  EXPECT_EQ(0, m.media->GetFile(root + "/media/c.bin", out + "/c.bin", true));
  EXPECT_EQ("bravo", ReadTextFile(out + "/p/b.bin"));
  EXPECT_EQ("charlie", ReadTextFile(out + "/c.bin"));
  EXPECT_EQ(12u, m.media->GetBytesFetched());
  // Only a missing source gives the "source missing" code.
  WriteTextFile(out + "/kept", "kept");
  EXPECT_EQ(kMediaErrSourceMissing, m.media->GetFile("media/none.bin", out + "/kept", false));
  EXPECT_NE(kMediaErrSourceMissing, m.media->GetFile("media", out + "/kept", false));
  EXPECT_EQ("kept", ReadTextFile(out + "/kept"));
  // Missing folders of a destination outside the local cache are made; a
  // file in their way fails the copy and stays.
  EXPECT_EQ(0, m.media->GetFile("media/b.bin", out + "/./n1/n2/b.bin", false));
  EXPECT_EQ("bravo", ReadTextFile(out + "/n1/n2/b.bin"));
  EXPECT_NE(0, m.media->GetFile("media/b.bin", out + "/kept/x/b.bin", false));
  EXPECT_EQ("kept", ReadTextFile(out + "/kept"));
  Media gone(host.Sub("no-such-folder"));
  EXPECT_NE(0, gone.media->CheckConnection());
}

// Copy mode holds the source folder from its connection check on: renamed
// away and another folder made at its name with other content, the copies
// read the held folder (by a relative or an absolute source), never the one
// at the name; a link in it that stays inside is followed, one that leads
// out of it is refused and nothing is copied through it.
// A copy asked of a media access whose source is a download center's URL has
// no folder to read a relative path below: it is refused as a bad argument,
// before any request, and nothing is written.
TEST_F(MediaAccessTest, ACopyOfARelativePathFromAnHttpSourceIsABadArgument) {
  kwtest::ScriptedServer server;
  server.Set("/media/b.bin", {kwtest::ScriptedServer::kServe, "bravo"});
  Media http(server.Server());
  ASSERT_EQ(0, http.result);
  EXPECT_EQ(kMediaErrBadArgument, http.media->GetFile("media/b.bin", out + "/b.bin", true));
  EXPECT_FALSE(PathExists(out + "/b.bin"));
  EXPECT_EQ(0, server.Requests("/media/b.bin"));
}

TEST_F(MediaAccessTest, CopyModeReadsTheSourceFolderItHolds) {
  const std::string moved = root + ".moved";
  const std::string secret = host.Sub("secret") + "/s.bin";
  WriteTextFile(secret, "secret");
  ASSERT_EQ(0, ::symlink("b.bin", (root + "/media/inside.bin").c_str()));
  ASSERT_EQ(0, ::symlink(secret.c_str(), (root + "/media/outside.bin").c_str()));
  Media m(root);
  ASSERT_EQ(0, m.result);
  ASSERT_EQ(0, m.media->CheckConnection());
  ASSERT_EQ(0, ::rename(root.c_str(), moved.c_str()));
  WriteTextFile(root + "/media/b.bin", "decoy");
  EXPECT_EQ(0, m.media->GetFile("media/b.bin", out + "/b.bin", false));
  EXPECT_EQ("bravo", ReadTextFile(out + "/b.bin"));
  EXPECT_EQ(0, m.media->GetFile(root + "/media/c.bin", out + "/c.bin", false));
  EXPECT_EQ("charlie", ReadTextFile(out + "/c.bin"));
  EXPECT_EQ(0, m.media->GetFile("media/inside.bin", out + "/inside.bin", false));
  EXPECT_EQ("bravo", ReadTextFile(out + "/inside.bin"));
  WriteTextFile(out + "/outside.bin", "kept");
  EXPECT_NE(0, m.media->GetFile("media/outside.bin", out + "/outside.bin", false));
  EXPECT_EQ("kept", ReadTextFile(out + "/outside.bin"));
  EXPECT_EQ("decoy", ReadTextFile(root + "/media/b.bin"));
}

// A cancel test stops a fetch in progress: a throttled download and a copy
// end with kMediaErrCancelled, leave the destination as it was and nothing
// beside it; clones made before the test was set obey it too, and removing
// it lets fetches through again.
TEST_F(MediaAccessTest, CancelStopsAFetchInProgress) {
  kwtest::ScriptedServer server;
  server.Set("/slow.bin", {kwtest::ScriptedServer::kThrottle, std::string(200000, 's'), 20000});
  server.Set("/ok.bin", {kwtest::ScriptedServer::kServe, "fine"});
  Media m(server.Server());
  ASSERT_EQ(0, m.result);
  MediaAccessPtr clone(m.media->Clone());
  std::atomic<bool> stop{false};
  m.media->SetCancelCheck([&stop]() { return stop.load(); });
  std::thread asker([&]() {
    while (server.Requests("/slow.bin") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  WriteTextFile(out + "/h/target", "previous");
  EXPECT_EQ(kMediaErrCancelled,
            clone->GetFile(server.Server() + "/slow.bin", out + "/h/target", false));
  asker.join();
  EXPECT_EQ("previous", ReadTextFile(out + "/h/target"));
  EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(out + "/h"));
  EXPECT_EQ(kMediaErrCancelled,
            m.media->GetFile(server.Server() + "/ok.bin", out + "/h/ok", false));

  Media copy(root);
  ASSERT_EQ(0, copy.result);
  copy.media->SetCancelCheck([]() { return true; });
  EXPECT_EQ(kMediaErrCancelled, copy.media->GetFile("media/a.bin", out + "/c/a.bin", false));
  EXPECT_TRUE(FolderNames(out + "/c").empty());
  copy.media->SetCancelCheck(nullptr);
  EXPECT_EQ(0, copy.media->GetFile("media/a.bin", out + "/c/a.bin", false));
  m.media->SetCancelCheck(nullptr);
  EXPECT_EQ(0, clone->GetFile(server.Server() + "/ok.bin", out + "/h/ok", false));
  EXPECT_EQ("fine", ReadTextFile(out + "/h/ok"));
}

// A full disk gives Win32 112 and leaves nothing half-written, in both modes.
TEST_F(MediaAccessTest, FullDiskIsWin32DiskFull) {
  const std::string small = host.Sub("small");
  mkdir(small.c_str(), 0755);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  kwtest::NginxCenter nginx(host.Sub("nginx"), root);
  ASSERT_TRUE(nginx.Ok());
  Media http(nginx.HttpServer());
  Media copy(root);
  EXPECT_EQ(kMediaErrDiskFull,
            http.media->GetFile(nginx.HttpServer() + "/media/a.bin", small + "/h/a.bin", false));
  EXPECT_EQ(kMediaErrDiskFull, copy.media->GetFile("media/a.bin", small + "/c/a.bin", false));
  EXPECT_EQ(112u, static_cast<uint32_t>(kMediaErrDiskFull) & 0xFFFF);
  EXPECT_TRUE(FolderNames(small + "/h").empty());
  EXPECT_TRUE(FolderNames(small + "/c").empty());
  umount2(small.c_str(), MNT_DETACH);
}

TEST(MediaAccessConnect, ClosedPortIsAConnectFailure) {
  kwtest::TempHostRoot host;
  const kwtest::ClosedPort closed;
  Media m(closed.Server());
  ASSERT_EQ(0, m.result);
  EXPECT_EQ(kMediaErrConnect, m.media->CheckConnection());
  EXPECT_EQ(kMediaErrConnect, m.media->GetFile("127.0.0.1:1/a", host.Sub("out/a"), false));
  EXPECT_FALSE(PathExists(host.Sub("out/a")));
}

// A checked fetch replaces nothing until the bytes match the published
// checksum: damaged bytes (a download or a copy) leave the older file byte
// for byte and nothing beside it. The published value is the well-known
// CRC-32 check value of "123456789", in the standard form or its complement.
TEST_F(MediaAccessTest, ACheckedFetchReplacesNothingUntilItMatches) {
  const uint64_t kCheck = 0xCBF43926u;            // CRC-32 of "123456789"
  const uint64_t kCheckComplement = 0x340BC6D9u;  // the same, UNIX form
  const std::string previous = "previous good copy\n";
  kwtest::ScriptedServer server;
  server.Set("/good.bin", {kwtest::ScriptedServer::kServe, "123456789"});
  server.Set("/damaged.bin", {kwtest::ScriptedServer::kServe, "123456780"});
  WriteTextFile(root + "/media/good.bin", "123456789");
  WriteTextFile(root + "/media/damaged.bin", "123456780");
  Media http(server.Server());
  Media copy(root);
  ASSERT_EQ(0, http.result);
  ASSERT_EQ(0, copy.result);
  struct Row {
    const char* name;
    bool download;
    const char* file;
    bool verify;
    uint64_t checksum;
    int expected;
  };
  const Row rows[] = {
      {"download, damaged", true, "damaged.bin", true, kCheck, kMediaErrChecksum},
      {"download, damaged, UNIX form", true, "damaged.bin", true, kCheckComplement,
       kMediaErrChecksum},
      {"download, good", true, "good.bin", true, kCheck, 0},
      {"download, good, UNIX form", true, "good.bin", true, kCheckComplement, 0},
      {"download, unverified", true, "damaged.bin", false, 0, 0},
      {"copy, damaged", false, "damaged.bin", true, kCheck, kMediaErrChecksum},
      {"copy, good, UNIX form", false, "good.bin", true, kCheckComplement, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = out + "/" + row.name;
    WriteTextFile(folder + "/target", previous);
    tFetchCheck check;
    check.verify = row.verify;
    check.checksum = row.checksum;
    IMediaAccess* media = row.download ? http.media : copy.media;
    const std::string src =
        row.download ? server.Server() + "/" + row.file : std::string("media/") + row.file;
    EXPECT_EQ(row.expected, media->GetFile(src, folder + "/target", false, check));
    const std::string served = row.file == std::string("good.bin") ? "123456789" : "123456780";
    EXPECT_EQ(row.expected == 0 ? served : previous, ReadTextFile(folder + "/target"));
    EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(folder));
  }
}

// Downloads never follow a redirect: the answer's status is the result, the
// server it points to sees no request and nothing is written.
TEST_F(MediaAccessTest, ARedirectIsNotFollowed) {
  kwtest::ScriptedServer elsewhere;
  elsewhere.Set("/b.bin", {kwtest::ScriptedServer::kServe, "from elsewhere"});
  kwtest::ScriptedServer server;
  server.Set("/b.bin",
             {kwtest::ScriptedServer::kRedirect, "http://" + elsewhere.Server() + "/b.bin"});
  Media m(server.Server());
  ASSERT_EQ(0, m.result);
  EXPECT_EQ(kMediaErrHttpStatusBase | 302,
            m.media->GetFile(server.Server() + "/b.bin", out + "/r/b.bin", false));
  EXPECT_EQ(1, server.Requests("/b.bin"));
  EXPECT_EQ(0, elsewhere.Requests("/b.bin"));
  EXPECT_TRUE(FolderNames(out + "/r").empty());
}

// A body that grows past the check's bound is cut off, announced or not,
// downloaded or copied: the destination keeps what it had, nothing lies
// beside it, and no more than the bound was written. A body of exactly the
// bound passes.
TEST_F(MediaAccessTest, ABodyPastItsBoundIsCutOff) {
  const uint64_t bound = 64 * 1024;
  const std::string big(8 << 20, 'x');
  kwtest::ScriptedServer server;
  server.Set("/announced.bin", {kwtest::ScriptedServer::kServe, big});
  server.Set("/unannounced.bin", {kwtest::ScriptedServer::kNoLength, big});
  server.Set("/exact.bin", {kwtest::ScriptedServer::kNoLength, std::string(bound, 'e')});
  WriteTextFile(root + "/media/big.bin", big);
  Media http(server.Server());
  Media copy(root);
  ASSERT_EQ(0, http.result);
  ASSERT_EQ(0, copy.result);
  struct Row {
    const char* name;
    IMediaAccess* media;
    std::string src;
    int expected;
  };
  const Row rows[] = {
      {"announced", http.media, server.Server() + "/announced.bin", kMediaErrTooLarge},
      {"unannounced", http.media, server.Server() + "/unannounced.bin", kMediaErrTooLarge},
      {"copy", copy.media, "media/big.bin", kMediaErrTooLarge},
      {"exact", http.media, server.Server() + "/exact.bin", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = out + "/" + row.name;
    WriteTextFile(folder + "/target", "previous");
    tFetchCheck check;
    check.maxBytes = bound;
    const uint64_t before = row.media->GetBytesFetched();
    EXPECT_EQ(row.expected, row.media->GetFile(row.src, folder + "/target", false, check));
    EXPECT_LE(row.media->GetBytesFetched() - before, bound);
    const std::string kept = ReadTextFile(folder + "/target");
    EXPECT_EQ(row.expected == 0 ? bound : 8u, kept.size());  // no 8 MB in a failure message
    EXPECT_TRUE(kept == (row.expected == 0 ? std::string(bound, 'e') : std::string("previous")));
    EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(folder));
  }
}

// A checksum companion is one checksum text: a body of gigabytes, an endless
// one, one over the companion's bound or one that is not a checksum text is
// refused while it arrives (a copy source too large before it is read), and
// nothing of it is kept; a checksum text of either form is taken as it came.
TEST_F(MediaAccessTest, ACompanionIsOneChecksumTextOrNothing) {
  const uint64_t gib3 = 3ull << 30;
  kwtest::ScriptedServer server;
  using S = kwtest::ScriptedServer;
  server.Set("/digits.description", {S::kRepeat, "1", 0, gib3});
  server.Set("/line-ends.description", {S::kRepeat, "\n", 0, gib3});
  server.Set("/endless.description", {S::kEndless, "7"});
  server.Set("/words.description", {S::kServe, "checksum 891568578"});
  server.Set("/empty.description", {S::kServe, ""});
  server.Set("/windows.description", {S::kServe, "891568578"});
  server.Set("/unix.description", {S::kServe, "0xcadbbe3d\r\n"});
  WriteTextFile(root + "/media/huge.description", std::string(1 << 20, '1'));
  WriteTextFile(root + "/media/bad.description", "12 34");
  WriteTextFile(root + "/media/good.description", "0XCADBBE3D\n");
  Media http(server.Server());
  Media copy(root);
  ASSERT_EQ(0, http.result);
  ASSERT_EQ(0, copy.result);
  struct Row {
    const char* name;
    bool copy;
    const char* src;
    const char* taken;  // null: refused
  };
  const Row rows[] = {
      {"3 GiB of digits", false, "/digits.description", nullptr},
      {"3 GiB of line ends", false, "/line-ends.description", nullptr},
      {"endless", false, "/endless.description", nullptr},
      {"words", false, "/words.description", nullptr},
      {"empty", false, "/empty.description", nullptr},
      {"windows form", false, "/windows.description", "891568578"},
      {"unix form", false, "/unix.description", "0xcadbbe3d\r\n"},
      {"copy of a megabyte", true, "media/huge.description", nullptr},
      {"copy with a blank", true, "media/bad.description", nullptr},
      {"copy of a checksum", true, "media/good.description", "0XCADBBE3D\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IMediaAccess& media = row.copy ? *copy.media : *http.media;
    const std::string src = row.copy ? std::string(row.src) : server.Server() + row.src;
    const std::string folder = out + "/" + row.name;
    WriteTextFile(folder + "/target", "previous");
    const uint64_t before = media.GetBytesFetched();
    EXPECT_EQ(row.taken ? 0 : kMediaErrNotChecksum, FetchCompanion(media, src, folder + "/target"));
    EXPECT_LE(media.GetBytesFetched() - before, 256u);  // the companion's bound
    EXPECT_EQ(row.taken ? std::string(row.taken) : std::string("previous"),
              ReadTextFile(folder + "/target"));
    EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(folder));
  }
}

// A server that trickles (a byte every 3 s of host time) is below the default
// low-speed limit and fails the fetch long before the stall limit (set here
// far out of reach) or the end of the body; with the limit turned off in the
// registry the same body arrives whole.
TEST_F(MediaAccessTest, ATricklingServerFailsOnTheLowSpeedLimit) {
  kwclock::SetScale(0.01);  // the 120 s low-speed interval becomes 1.2 s
  const std::string body(100, 't');
  kwtest::ScriptedServer server;
  server.Set("/trickle.bin", {kwtest::ScriptedServer::kTrickle, body, 30});
  struct Row {
    const char* name;
    bool limitOff;
    int expected;
  };
  for (const Row& row :
       {Row{"default limit", false, kMediaErrTooSlow}, Row{"limit turned off", true, 0}}) {
    SCOPED_TRACE(row.name);
    if (row.limitOff) {
      ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nDownloadLowSpeedLimit", 0));
    }
    CMediaConfiguration files(kProtocolHttp, "/unused-cache", server.Server(), false, false);
    files.m_stallTimeoutSec = 3600;
    CPatchDebug events;
    IMediaAccess* media = nullptr;
    ASSERT_EQ(0, CreateMediaAccess(files, files, events, media));
    MediaAccessPtr owner(media);
    const std::string folder = out + "/" + row.name;
    WriteTextFile(folder + "/target", "previous");
    EXPECT_EQ(row.expected,
              media->GetFile(server.Server() + "/trickle.bin", folder + "/target", false));
    EXPECT_EQ(row.expected == 0 ? body : std::string("previous"), ReadTextFile(folder + "/target"));
    EXPECT_EQ(std::set<std::string>{"target"}, FolderNames(folder));
  }
  kwclock::SetScale(1);
}

// Destinations below the local cache (the root a job writes below, lent by
// its owner) are reached from that root: a link that leads out of it, planted where a
// folder is expected, at any depth and with or without folders to make
// behind it, refuses the file with a log line naming the link, and nothing
// is written where it leads; a link that stays inside the cache is
// followed; a link standing at the file's own name is replaced, not written
// through. A folder removed after a file was fetched into it is made again
// for the next file.
TEST_F(MediaAccessTest, LinksBelowTheLocalCacheLeadingOutAreNotFollowed) {
  const std::string cache = host.Sub("cache");
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/victim", "outside"));
  ASSERT_TRUE(WriteTextFile(cache + "/kept/.keep", ""));
  ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/KWMedia").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/kept/deeper").c_str()));
  ASSERT_EQ(0, symlink((outside + "/victim").c_str(), (cache + "/kept/named.bin").c_str()));
  CMediaConfiguration files(kProtocolHttp, cache, root, false, false);
  CPatchDebug events;
  IMediaAccess* media = nullptr;
  ASSERT_EQ(0, CreateMediaAccess(files, files, events, media));
  MediaAccessPtr owned(media);
  LendCache(*media, cache);

  struct Case {
    std::string dst;
    std::string link;
  } refused[] = {
      {cache + "/KWMedia/b.bin", cache + "/KWMedia"},
      {cache + "/KWMedia/11.0.0/made/b.bin", cache + "/KWMedia"},
      {cache + "/kept/deeper/b.bin", cache + "/kept/deeper"},
  };
  for (const Case& c : refused) {
    EXPECT_NE(0, media->GetFile("media/b.bin", c.dst, false)) << c.dst;
    EXPECT_NE(std::string::npos, ReadTextFile(kwhost::Path("log/AutoInstall.log"))
                                     .find("Refusing link [" + c.link + "] to [" + outside +
                                           "]: it leads out of [" + cache + "]"))
        << c.dst;
  }
  EXPECT_EQ((std::set<std::string>{"victim"}), FolderNames(outside));
  EXPECT_EQ("outside", ReadTextFile(outside + "/victim"));

  EXPECT_EQ(0, media->GetFile("media/b.bin", cache + "/kept/named.bin", false));
  EXPECT_EQ("outside", ReadTextFile(outside + "/victim"));
  struct stat st;
  ASSERT_EQ(0, lstat((cache + "/kept/named.bin").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("bravo", ReadTextFile(cache + "/kept/named.bin"));

  ASSERT_EQ(0, symlink("kept", (cache + "/inside").c_str()));
  EXPECT_EQ(0, media->GetFile("media/b.bin", cache + "/inside/through/b.bin", false));
  EXPECT_EQ("bravo", ReadTextFile(cache + "/kept/through/b.bin"));

  EXPECT_EQ(0, media->GetFile("media/b.bin", cache + "/fresh/a/b.bin", false));
  kwtest::RemoveTree(cache + "/fresh");
  EXPECT_EQ(0, media->GetFile("media/c.bin", cache + "/fresh/a/c.bin", false));
  EXPECT_EQ("charlie", ReadTextFile(cache + "/fresh/a/c.bin"));
}

// The local cache is reached once by its owner and lent. Between two files
// the cache is renamed away, or removed, and a new folder made at its name.
// The next file (in a folder not reached yet) lands in the lent cache when
// it was renamed; when it was removed the file fails with the line that
// says it is not written. Nothing is made in the new folder at the name. A
// media access lent none takes no hold of its own: each destination is the
// path its caller names, so the next file lands at the name.
TEST_F(MediaAccessTest, TheLocalCacheHeldIsTheOneWrittenBelowNotTheFolderAtItsName) {
  const struct {
    const char* name;
    bool lent;     // the owner holds the cache and lends it
    bool removed;  // removed (else renamed away)
  } rows[] = {
      {"lent, renamed", true, false},
      {"lent, removed", true, true},
      {"none lent, renamed", false, false},
      {"none lent, removed", false, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cache = host.Sub("cache" + std::to_string(++n));
    const std::string moved = cache + ".moved";
    ASSERT_TRUE(kwtest::MakeFolders(cache));
    // The owner's cache: the folder open, a root of its own.
    kwio::KwFd handle(open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    CMediaConfiguration files(kProtocolHttp, cache, root, false, false);
    CPatchDebug events;
    IMediaAccess* made = nullptr;
    ASSERT_EQ(0, CreateMediaAccess(files, files, events, made));
    MediaAccessPtr media(made);
    std::shared_ptr<kwfolder::Folder> held;
    if (row.lent) {
      held = std::make_shared<kwfolder::Folder>(kwfolder::Folder::View(handle.get(), cache));
      media->HoldLocalCache(held);
    }
    ASSERT_EQ(0, media->GetFile(root + "/media/b.bin", cache + "/first/b.bin", true));
    EXPECT_EQ(held.get(), media->HeldLocalCache());

    if (row.removed)
      kwtest::RemoveTree(cache);
    else
      ASSERT_EQ(0, rename(cache.c_str(), moved.c_str()));
    ASSERT_TRUE(kwtest::MakeFolders(cache));
    // A folder neither the last one's child nor its sibling: reached from
    // the cache held.
    const std::string second = cache + "/other/deeper/c.bin";
    const int result = media->GetFile(root + "/media/c.bin", second, true);
    if (!row.lent) {
      EXPECT_EQ(0, result);
      EXPECT_EQ("charlie", ReadTextFile(second));
      continue;
    }
    EXPECT_EQ(std::set<std::string>{}, FolderNames(cache));
    if (!row.removed) {
      EXPECT_EQ(0, result);
      EXPECT_EQ("charlie", ReadTextFile(moved + "/other/deeper/c.bin"));
      EXPECT_EQ("bravo", ReadTextFile(moved + "/first/b.bin"));
      continue;
    }
    EXPECT_NE(0, result);
    const std::string log = ReadTextFile(kwhost::Path("log/AutoInstall.log"));
    EXPECT_NE(std::string::npos, log.find("; [" + second + "] is not written")) << log;
  }
}

// The folder after the last one is reached from the last folder (a child)
// or from its parent (a sibling): a link leading out of the cache or a file
// planted there refuses the file all the same, and a missing one is made
// there.
TEST_F(MediaAccessTest, LinksNextToTheLastFolderLeadingOutAreNotFollowed) {
  const std::string cache = host.Sub("cache");
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/victim", "outside"));
  kwtest::NginxCenter nginx(host.Sub("nginx"), root);
  ASSERT_TRUE(nginx.Ok());
  const std::string server = nginx.HttpServer();
  CMediaConfiguration files(kProtocolHttp, cache, server, false, false);
  CPatchDebug events;
  IMediaAccess* media = nullptr;
  ASSERT_EQ(0, CreateMediaAccess(files, files, events, media));
  MediaAccessPtr owned(media);
  LendCache(*media, cache);
  const std::string b = server + "/media/b.bin";
  const std::string c = server + "/media/c.bin";
  ASSERT_EQ(0, media->GetFile(b, cache + "/a/x/b.bin", false));
  ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/a/y").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), (cache + "/a/x/z").c_str()));
  ASSERT_TRUE(WriteTextFile(cache + "/a/f", "file"));

  struct Case {
    std::string dst;
    std::string blocked;  // empty: fetched
  } cases[] = {
      {cache + "/a/y/c.bin", cache + "/a/y"}, {cache + "/a/x/z/c.bin", cache + "/a/x/z"},
      {cache + "/a/f/c.bin", cache + "/a/f"}, {cache + "/a/w/c.bin", ""},
      {cache + "/a/x/n/c.bin", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dst);
    // The last folder is a/x again before each case.
    ASSERT_EQ(0, media->GetFile(b, cache + "/a/x/b.bin", false));
    EXPECT_EQ(k.blocked.empty(), media->GetFile(c, k.dst, false) == 0);
    if (k.blocked.empty()) {
      EXPECT_EQ("charlie", ReadTextFile(k.dst));
      continue;
    }
    const std::string log = ReadTextFile(kwhost::Path("log/AutoInstall.log"));
    const std::string said =
        k.blocked == cache + "/a/f"
            ? "Not a directory [" + k.blocked + "]; [" + k.dst + "] is not written"
            : "Refusing link [" + k.blocked + "] to [" + outside + "]: it leads out of [" + cache +
                  "]";
    EXPECT_NE(std::string::npos, log.find(said)) << said;
  }
  EXPECT_EQ((std::set<std::string>{"victim"}), FolderNames(outside));
  EXPECT_EQ("file", ReadTextFile(cache + "/a/f"));
}
