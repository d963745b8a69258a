// The serial copy across real hosts on loopback: this process plays the
// source host (client1) and sends files one at a time on one session to
//  - "rc", a remote cache running the update library itself (its session
//    loop, the trust check against the Mainhost, the receiving of files), and
//  - "frc", a peer served by the fake Mainhost's entry under the client keys,
//    which records every file it is sent, refuses files on request and, for a
//    Windows target, reads '\' in destination folders as a separator.
// The Mainhost ("mh") is the fake Mainhost; it records the job-manager
// reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "support/LinkSwapper.h"
#include "common/KwFileUtils.h"
#include "common/KwStringUtils.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwSerialCopy.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/KwHostKit.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Exists;
using kwtest::FakeMH;

const int kLinux = 8;
const int kWindowsX64 = 3;

class SerialCopyTest : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartPushTargets("cache"));
    rcCache = kit->Root("rc") + "/cache";
    source = kit->Folder() + "/source";
    frcCache = kit->Root("frc") + "/cache";
  }

  std::unique_ptr<CKwPatchesUpdateDBClient> WorkerTo(const std::string& peer, unsigned long jobId) {
    std::unique_ptr<CKwPatchesUpdateDBClient> worker(new CKwPatchesUpdateDBClient(
        nullptr, kit->Mangled("client1").c_str(), 4, kit->Mangled(peer).c_str(), 4, nullptr, 0,
        nullptr, jobId, false));
    worker->SetEntryKeys(clienttest::kClientLibraryKey, clienttest::kClientEntryKey);
    return worker;
  }

  // The worker's session attached, as the walk expects it.
  void Attach(CKwPatchesUpdateDBClient& worker) { ASSERT_TRUE(worker.dllConnect()) << Log(); }

  void Make(const std::vector<std::string>& files) {
    for (const std::string& f : files) ASSERT_TRUE(kwtest::WriteTextFile(source + "/" + f, f));
  }

  // Events the job manager received for a job, in order.
  std::vector<long long> Events(long long jobId) { return FakeMH::JobEvents(mhRoot, jobId); }

  // What frc accepted: "<destination folder as sent>|<file name>".
  std::multiset<std::string> FrcFiles(size_t atLeast = 0) {
    // The peer records a file just after its sender learnt that it arrived.
    if (atLeast > 0) FakeMH::WaitFor(kit->Root("frc"), "file", atLeast, 5000);
    std::multiset<std::string> out;
    for (const auto& r : FakeMH::Records(kit->Root("frc"), "file"))
      if (r.fields.size() > 4 && r.fields[4] == "ok") out.insert(r.fields[2] + "|" + r.fields[1]);
    return out;
  }

  std::string rcCache;
  std::string frcCache;
  std::string source;
};

TEST(SerialCopyNames, TransferTypeByExtension) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"c.dll", 2},    {"SETUP.EXE", 2},   {"LIB.NLM", 2}, {"x.exe.txt", 1},
      {"Makefile", 1}, {"archive.tar", 1}, {"dot.", 1},    {".exe", 2}};
  for (const auto& c : cases) EXPECT_EQ(KwTransferTypeOf(c.first), c.second) << c.first;
  std::string a = "abc", b = "abd";
  EXPECT_TRUE(fStringLess(&a, &b));
  EXPECT_FALSE(fStringLess(&b, &a));
  EXPECT_FALSE(fStringLess(&a, &a));
}

TEST_F(SerialCopyTest, LooseFilesReachARealRemoteCacheAndAttachWhenNeeded) {
  Make({"a/b/c.dll", "top.txt", "x/y.bin"});
  auto worker = WorkerTo("rc", 301);
  // An empty list touches no session.
  long status = 0;
  EXPECT_TRUE(worker->CopylooseFiles(source.c_str(), (rcCache + "/d").c_str(), {}, nullptr, nullptr,
                                     false, kLinux, &status, nullptr));
  EXPECT_EQ(worker->Network(), nullptr);

  std::string destination = rcCache + "/dst/";
  EXPECT_TRUE(worker->CopylooseFiles(source.c_str(), destination.c_str(),
                                     {"a\\b\\c.dll", "top.txt", "x/y.bin"}, "someone", "secret",
                                     false, kLinux, &status, nullptr))
      << worker->GetErrorMsg() << "\n"
      << Log();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + "/dst/a/b/c.dll"), "a/b/c.dll");
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + "/dst/top.txt"), "top.txt");
  EXPECT_EQ(kwtest::ReadTextFile(rcCache + "/dst/x/y.bin"), "x/y.bin");
  EXPECT_TRUE(Events(301).empty());
}

TEST_F(SerialCopyTest, AWindowsTargetGetsBackslashFoldersAndAUnixTargetSlashes) {
  ASSERT_TRUE(FakeMH::ReadWindowsPaths(kit->Root("frc")));
  Make({"a/b/c.dll", "d/e.txt"});
  auto worker = WorkerTo("frc", 302);
  long status = 0;
  ASSERT_TRUE(worker->CopylooseFiles(source.c_str(), frcCache.c_str(), {"a\\b\\c.dll"}, nullptr,
                                     nullptr, false, kWindowsX64, &status, nullptr))
      << Log();
  std::string windowsFolder = frcCache + "/a/b";
  for (char& c : windowsFolder)
    if (c == '/') c = '\\';
  ASSERT_TRUE(worker->CopylooseFiles(source.c_str(), frcCache.c_str(), {"d\\e.txt"}, nullptr,
                                     nullptr, false, kLinux, &status, nullptr));
  EXPECT_EQ(FrcFiles(2),
            (std::multiset<std::string>{windowsFolder + "|c.dll", frcCache + "/d|e.txt"}));
  EXPECT_EQ(kwtest::ReadTextFile(frcCache + "/a/b/c.dll"), "a/b/c.dll");
}

// Faults of one copy: the result, the job status, the events the job manager
// got and the files that went before the fault.
TEST_F(SerialCopyTest, FaultsStopTheCopyWithTheirOwnEvent) {
  Make({"f/1.bin", "f/2.bin", "f/3.bin"});
  struct Case {
    std::string what;
    std::string peer;
    std::list<std::string> files;
    int refusals;  // frc refuses the first files after this many accepted ones
    bool quit;     // the job control asks to quit
    bool ok;
    long status;
    std::vector<long long> events;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"the third file is missing at the source",
       "frc",
       {"f/1.bin", "f/2.bin", "f/gone.bin", "f/3.bin"},
       0,
       false,
       false,
       0x440001a7,
       {0x440001a7},
       2},
      {"the peer refuses the first file",
       "frc",
       {"f/1.bin", "f/2.bin"},
       1,
       false,
       false,
       0x4400008c,
       {0x4400008c},
       0},
      {"attach refused: mh serves no update library",
       "mh",
       {"f/1.bin"},
       0,
       false,
       false,
       0x440000e0,
       {0x440000e0},
       0},
      {"a path that leaves the source folder",
       "frc",
       {"f/../../etc/passwd"},
       0,
       false,
       false,
       0x4400008c,
       {0x4400008c},
       0},
      {"quit asked by the job control", "frc", {"f/1.bin"}, 0, true, false, 0, {}, 0},
  };
  unsigned long jobId = 400;
  for (const Case& c : cases) {
    ++jobId;
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(FakeMH::RefuseNext(kit->Root("frc"), c.refusals));
    size_t before = FrcFiles().size();
    auto worker = WorkerTo(c.peer, jobId);
    KWJobCtrlClient control;
    ASSERT_NE(control.Init2(jobId, "client1", 7, 1, "", "client1"), 0);
    if (c.quit) {
      ASSERT_TRUE(kwjobs::RequestQuit(jobId));
    }
    long status = 0;
    bool ok = worker->CopylooseFiles(source.c_str(), (frcCache + "/fault").c_str(), c.files,
                                     nullptr, nullptr, false, kLinux, &status, &control);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status) << std::hex << status;
    EXPECT_EQ(Events(static_cast<long long>(jobId)), c.events);
    EXPECT_EQ(FrcFiles(before + c.sent).size() - before, c.sent);
    EXPECT_EQ(worker->JobQuit(), c.quit);
    EXPECT_EQ(worker->CopyStatus(), c.quit ? 0x4400016c : 0);
    if (c.peer == "mh") {
      EXPECT_EQ(worker->getSendStatusToMHDB(), 0x440000e0);
    }
    control.finishedWorkWithoutExit(120000);
  }
  // The refusal came from the peer's accept hook; the path leaving the source
  // folder was never offered.
  std::string log = kwtest::ReadTextFile(kit->Root("frc") + "/fakemh/received.log");
  EXPECT_EQ(clienttest::Count(log, "the fake peer refuses this file"), 1u);
  EXPECT_EQ(clienttest::Count(log, "passwd"), 0u);
  EXPECT_NE(Log().find("Refusing file [f/../../etc/passwd] of the copy list"), std::string::npos);
}

// What the copy tells of a file it cannot send from where its list names it:
// the source folder missing altogether reads like a missing file, with the
// put's own line; a copy of files all present tells nothing.
TEST_F(SerialCopyTest, AMissingSourceIsToldByItsEventAndLine) {
  Make({"f/1.bin", "f/2.bin"});
  const std::string nowhere = kit->Folder() + "/nowhere";
  const std::string destination = frcCache + "/told";
  // The put's line of a file that cannot be opened (folder: the file's
  // folder as the list names it).
  auto line = [&](const std::string& folder, const std::string& name) {
    char code[16];
    std::snprintf(code, sizeof code, "%lx",
                  static_cast<unsigned long>(static_cast<uint32_t>(CKwNetwork::E_FILE_IO)));
    return "KWSession::putFile() returned error " + std::string(code) + " while transferring " +
           "file [" + name + "] from source dir [" + folder + "] to dest dir[" + destination +
           "/f] ErrorStr = cannot open " + folder + "/" + name + ": No such file or directory ";
  };
  struct Case {
    std::string what;
    std::string source;
    std::list<std::string> files;
    bool ok;
    long status;
    size_t sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the source folder is missing",
       nowhere,
       {"f/1.bin", "f/2.bin"},
       false,
       0x440001a7,
       0,
       line(nowhere + "/f", "1.bin")},
      {"the second file is missing",
       source,
       {"f/1.bin", "f/gone.bin", "f/2.bin"},
       false,
       0x440001a7,
       1,
       line(source + "/f", "gone.bin")},
      {"every file is present", source, {"f/1.bin", "f/2.bin"}, true, 0, 2, ""},
  };
  unsigned long jobId = 450;
  for (const Case& c : cases) {
    ++jobId;
    SCOPED_TRACE(c.what);
    const size_t before = FrcFiles().size();
    auto worker = WorkerTo("frc", jobId);
    long status = 0;
    const bool ok = worker->CopylooseFiles(c.source.c_str(), destination.c_str(), c.files, nullptr,
                                           nullptr, false, kLinux, &status, nullptr);
    EXPECT_EQ(ok, c.ok) << Log();
    EXPECT_EQ(status, c.status) << std::hex << status;
    EXPECT_EQ(Events(static_cast<long long>(jobId)),
              c.status == 0 ? std::vector<long long>{} : std::vector<long long>{c.status});
    EXPECT_EQ(FrcFiles(before + c.sent).size() - before, c.sent);
    EXPECT_EQ(std::string(worker->GetErrorMsg()), c.error);
    if (!c.error.empty()) {
      EXPECT_NE(Log().find(c.error), std::string::npos) << Log();
    }
  }
}

// A source folder its caller holds is sent from, whatever stands at its name
// by the time of the copy.
TEST_F(SerialCopyTest, AHeldListSourceRenamedAwayIsSentFromTheFolderHeld) {
  Make({"top.txt", "f/1.bin"});
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::ReachFromOutside(source, kwfolder::kNone, held).IsSuccess());
  const std::string moved = source + ".moved";
  ASSERT_EQ(::rename(source.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(source + "/top.txt", "at the name"));
  ASSERT_TRUE(kwtest::WriteTextFile(source + "/f/1.bin", "at the name"));
  auto worker = WorkerTo("rc", 460);
  const std::string destination = rcCache + "/heldlist";
  long status = 0;
  const bool copied =
      worker->CopylooseFilesFrom(CTqError(), held, source, destination.c_str(),
                                 {"top.txt", "f/1.bin"}, false, kLinux, &status, nullptr);
  kwtest::RemoveTree(source);
  ASSERT_EQ(::rename(moved.c_str(), source.c_str()), 0);
  ASSERT_TRUE(copied) << worker->GetErrorMsg() << "\n" << Log();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/top.txt"), "top.txt");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/f/1.bin"), "f/1.bin");
}

// The media copy of a push by the media folder's path: the loose files
// first, then each listed folder's tree joined to the destination as sent
// ("<destination>/<folder>", '/' between); a listed folder that cannot be
// opened ends the copy with the walk's line, after the loose files and
// before the folders listed after it, and names no event of its own (the
// push reports its failure).
TEST_F(SerialCopyTest, TheMediaCopyByPathSendsTheFilesThenEachFolder) {
  Make({"common.txt", "pkg/a.bin", "pkg/sub/b.bin"});
  const std::string nowhere = kit->Folder() + "/nowhere";
  struct Case {
    std::string what;
    std::string source;
    std::list<std::string> files;
    std::list<std::string> folders;
    bool ok;
    std::vector<std::string> sent;  // "<folder below the destination>|<name>"
    std::string unopened;           // the folder the walk cannot open, "" for none
  };
  const std::vector<Case> cases = {
      {"every listed folder is there",
       source,
       {"common.txt"},
       {"pkg"},
       true,
       {"|common.txt", "/pkg|a.bin", "/pkg/sub|b.bin"},
       ""},
      {"a listed folder is missing, before another",
       source,
       {"common.txt"},
       {"gone", "pkg"},
       false,
       {"|common.txt"},
       source + "/gone"},
      {"the media folder is missing", nowhere, {}, {"pkg"}, false, {}, nowhere + "/pkg"},
  };
  unsigned long jobId = 470;
  for (const Case& c : cases) {
    ++jobId;
    SCOPED_TRACE(c.what);
    const std::string destination = frcCache + "/media" + std::to_string(jobId);
    const size_t before = FrcFiles().size();
    auto worker = WorkerTo("frc", jobId);
    Attach(*worker);
    std::vector<char> from(c.source.begin(), c.source.end());
    from.push_back('\0');
    std::vector<char> to(destination.begin(), destination.end());
    to.push_back('\0');
    const bool ok = worker->remoteCopyPackages(from.data(), to.data(), nullptr, nullptr, c.files,
                                               c.folders, nullptr, nullptr, false);
    EXPECT_EQ(ok, c.ok) << Log();
    EXPECT_EQ(worker->CopyStatus(), 0);
    EXPECT_TRUE(Events(static_cast<long long>(jobId)).empty());
    std::multiset<std::string> expected;
    for (const std::string& f : c.sent) expected.insert(destination + f);
    std::multiset<std::string> got;
    for (const std::string& f : FrcFiles(before + expected.size()))
      if (f.rfind(destination + "/", 0) == 0 || f.rfind(destination + "|", 0) == 0) got.insert(f);
    EXPECT_EQ(got, expected);
    const std::string log = Log();
    const std::string first = c.folders.front();
    EXPECT_NE(
        log.find("srcDir " + c.source + "/" + first + " destDir " + destination + "/" + first),
        std::string::npos)
        << log;
    if (!c.unopened.empty()) {
      EXPECT_NE(log.find("[CopyAllPatchFiles] Error in opening directory [" + c.unopened +
                         "], errno [2]"),
                std::string::npos)
          << log;
      // No folder listed after the one that failed is tried.
      if (first != "pkg") {
        EXPECT_EQ(log.find("srcDir " + c.source + "/pkg destDir " + destination + "/pkg"),
                  std::string::npos)
            << log;
      }
    }
  }
}

// The media copy from a media folder its caller holds: renamed away after
// the hold, another folder at its name, the loose files and each folder's
// tree go from the folder held, and nothing of the other reaches the peer.
TEST_F(SerialCopyTest, AHeldMediaFolderRenamedAwayIsSentFromTheFolderHeld) {
  Make({"common.txt", "pkg/a.bin", "pkg/sub/b.bin"});
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::ReachFromOutside(source, kwfolder::kNone, held).IsSuccess());
  const std::string moved = source + ".moved";
  ASSERT_EQ(::rename(source.c_str(), moved.c_str()), 0);
  for (const char* f : {"common.txt", "pkg/a.bin", "pkg/other.bin"})
    ASSERT_TRUE(kwtest::WriteTextFile(source + "/" + f, "at the name"));
  auto worker = WorkerTo("rc", 480);
  std::string destination = rcCache + "/heldmedia";
  const bool copied = worker->remoteCopyPackagesFrom(
      CTqError(), held, source.c_str(), &destination[0], {"common.txt"}, {"pkg"}, nullptr, false);
  kwtest::RemoveTree(source);
  ASSERT_EQ(::rename(moved.c_str(), source.c_str()), 0);
  ASSERT_TRUE(copied) << worker->GetErrorMsg() << "\n" << Log();
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/common.txt"), "common.txt");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkg/a.bin"), "pkg/a.bin");
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/pkg/sub/b.bin"), "pkg/sub/b.bin");
  EXPECT_FALSE(Exists(destination + "/pkg/other.bin"));
  // Named in the lines by the text its caller gave.
  EXPECT_NE(Log().find("srcDir " + source + "/pkg destDir " + destination + "/pkg"),
            std::string::npos)
      << Log();
}

// The cache tree of the walk:
//   top.txt, Misc/m.txt
//   Updates/u.txt, Updates/U1/{a.txt, Config/c.txt, Config/Deep/d.txt,
//     Linux/l.txt, Misc/skip.txt}, Updates/U2/skip.txt
// with a link loop in U1/Config and a link to a file outside the tree.
class SerialWalkTest : public SerialCopyTest {
 protected:
  void SetUp() override {
    SerialCopyTest::SetUp();
    Make({"top.txt", "Misc/m.txt", "Updates/u.txt", "Updates/U1/a.txt", "Updates/U1/Config/c.txt",
          "Updates/U1/Config/Deep/d.txt", "Updates/U1/Linux/l.txt", "Updates/U1/Misc/skip.txt",
          "Updates/U2/skip.txt"});
    ASSERT_TRUE(kwtest::WriteTextFile(kit->Folder() + "/outside/secret", "secret"));
    ASSERT_EQ(::symlink("..", (source + "/Updates/U1/Config/loop").c_str()), 0);
    ASSERT_EQ(::symlink((kit->Folder() + "/outside/secret").c_str(),
                        (source + "/Updates/U1/Config/secret").c_str()),
              0);
    ASSERT_EQ(
        ::symlink((kit->Folder() + "/outside").c_str(), (source + "/Updates/U1/Linux/out").c_str()),
        0);
  }

  std::vector<PInfo*> List(const std::vector<std::string>& names) {
    std::vector<PInfo*> out;
    for (const std::string& n : names) {
      PInfo* p = new PInfo();
      p->name = new char[n.size() + 1];
      std::memcpy(p->name, n.c_str(), n.size() + 1);
      m_lists.push_back(p);
      out.push_back(p);
    }
    return out;
  }

  void TearDown() override {
    FreeElementsInList(m_lists);
    for (PInfo* p : m_lists) delete p;
    SerialCopyTest::TearDown();
  }

  // Relative paths of the files under folder (links not followed).
  std::set<std::string> Tree(const std::string& folder) {
    std::vector<std::string> all;
    std::set<std::string> out;
    if (!GetAllFilesInDir(folder, "", all, true)) return out;
    out.insert(all.begin(), all.end());
    return out;
  }

 private:
  std::vector<PInfo*> m_lists;
};

TEST_F(SerialWalkTest, UpdateFoldersAreFilteredAndLinksAreNeverFollowed) {
  auto worker = WorkerTo("rc", 501);
  Attach(*worker);
  std::string destination = rcCache + "/walk";
  char platform[] = "Linux";
  bool inUpdates = false;
  ASSERT_TRUE(worker->CopyAllPatchFilesUnix(&source[0], &destination[0], nullptr, List({"u1"}),
                                            inUpdates, nullptr, false, nullptr, nullptr, false,
                                            platform, false))
      << worker->GetErrorMsg() << "\n"
      << Log();
  // Relative folders are joined with '/', the destination's separator: the
  // files land in real sub-folders, not in names holding '\'.
  EXPECT_EQ(Tree(destination),
            (std::set<std::string>{"top.txt", "Misc/m.txt", "Updates/u.txt", "Updates/U1/a.txt",
                                   "Updates/U1/Config/c.txt", "Updates/U1/Config/Deep/d.txt",
                                   "Updates/U1/Linux/l.txt"}));
  EXPECT_NE(Log().find("Skipping the link"), std::string::npos);
  EXPECT_FALSE(inUpdates);
}

TEST_F(SerialWalkTest, ASingleUpdateFolderAndTheXmlListPickTheirFolders) {
  // Single update folder U1 and the list {Config}: in U1 only Config is
  // entered, as a listed update (only its Config, platform and UpdateFiles
  // folders below it).
  auto worker = WorkerTo("frc", 502);
  Attach(*worker);
  std::string destination = frcCache + "/single";
  char single[] = "U1";
  char platform[] = "Linux";
  bool inUpdates = false;
  std::vector<UpdatePatches::PatchInfo> xml(1);
  xml[0].setUpdateName("Config");
  xml[0].setInServicePack(1);
  // The roots are taken in either separator.
  std::string src = source;
  for (char& c : src)
    if (c == '/') c = '\\';
  ASSERT_TRUE(worker->CopyAllPatchFiles_XML(&src[0], &destination[0], nullptr, xml, inUpdates,
                                            nullptr, false, nullptr, single, false, platform,
                                            false))
      << Log();
  std::multiset<std::string> expected = {
      destination + "|top.txt",
      destination + "/Misc|m.txt",
      destination + "/Updates|u.txt",
      destination + "/Updates/U1|a.txt",
      destination + "/Updates/U1/Config|c.txt",
  };
  EXPECT_EQ(FrcFiles(expected.size()), expected);

  // Copy everything enters every folder but still no link.
  std::string all = frcCache + "/all";
  ASSERT_TRUE(worker->CopyAllPatchFilesUnix(&source[0], &all[0], nullptr, {}, inUpdates, nullptr,
                                            true, nullptr, nullptr, false, nullptr, false));
  EXPECT_EQ(FrcFiles(expected.size() + 9).size(), expected.size() + 9);
  EXPECT_EQ(kwtest::ReadTextFile(frcCache + "/all/Updates/U2/skip.txt"), "Updates/U2/skip.txt");
  EXPECT_FALSE(Exists(frcCache + "/all/Updates/U1/Config/secret"));
  EXPECT_FALSE(Exists(frcCache + "/all/Updates/U1/Config/loop"));
}

// The walk holds a listing per level: a source whose folders go more than
// 256 levels deep is refused before a file is sent.
TEST_F(SerialWalkTest, ASourceDeeperThanTheWalkGoesSendsNothing) {
  auto worker = WorkerTo("frc", 504);
  Attach(*worker);
  ASSERT_TRUE(kwtest::MakeDeepChain(source + "/Misc", "d", 257));
  std::string destination = frcCache + "/deep";
  bool inUpdates = false;
  EXPECT_FALSE(worker->CopyAllPatchFilesUnix(&source[0], &destination[0], nullptr, {}, inUpdates,
                                             nullptr, true, nullptr, nullptr, false, nullptr,
                                             false));
  EXPECT_EQ(std::string(worker->GetErrorMsg()),
            "Folder [" + source + "] is more than [256] levels deep, not walking it");
  EXPECT_EQ(FrcFiles().size(), 0u);
  EXPECT_FALSE(Exists(destination));
}

// A walk given no source, or no destination, is refused before anything is
// reached or sent, with its line; a subfolder that climbs out of the source
// is refused the same way, by its own line.
TEST_F(SerialWalkTest, AWalkWithoutASourceOrDestinationIsRefusedBeforeAnythingIsReached) {
  auto worker = WorkerTo("frc", 508);
  Attach(*worker);
  std::string destination = frcCache + "/none";
  std::string climbing = "../Misc";
  char* climb = &climbing[0];
  struct Row {
    char* source;
    char* destination;
    char** subFolder;
    std::string line;
  } rows[] = {
      {nullptr, &destination[0], nullptr, "No source or destination folder to copy"},
      {&source[0], nullptr, nullptr, "No source or destination folder to copy"},
      {&source[0], &destination[0], &climb,
       "Folder [../Misc] to copy does not lie under [" + source + "]"},
  };
  for (const Row& row : rows) {
    bool inUpdates = false;
    EXPECT_FALSE(worker->CopyAllPatchFilesUnix(row.source, row.destination, row.subFolder, {},
                                               inUpdates, nullptr, true, nullptr, nullptr, false,
                                               nullptr, false))
        << row.line;
    EXPECT_EQ(std::string(worker->GetErrorMsg()), row.line);
  }
  EXPECT_EQ(FrcFiles().size(), 0u);
  EXPECT_FALSE(Exists(destination));
}

// A source named through a link in the host root that leads out of it is
// refused where the walk takes hold of it: the link's line and the opening's
// line are logged, the copy fails, and nothing is sent.
TEST_F(SerialWalkTest, ASourceThroughALinkLeadingOutOfItsRootSendsNothing) {
  auto worker = WorkerTo("frc", 506);
  Attach(*worker);
  const std::string link = kwhost::Path("source-link");
  ASSERT_EQ(::symlink(source.c_str(), link.c_str()), 0);
  std::string named = link + "/Misc";
  std::string destination = frcCache + "/linked";
  bool inUpdates = false;
  EXPECT_FALSE(worker->CopyAllPatchFilesUnix(&named[0], &destination[0], nullptr, {}, inUpdates,
                                             nullptr, true, nullptr, nullptr, false, nullptr,
                                             false));
  EXPECT_NE(Log().find("Refusing link [" + link + "]"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Error in opening directory [" + named + "], errno [18]"), std::string::npos)
      << Log();
  EXPECT_EQ(FrcFiles().size(), 0u);
}

// A source its caller holds is walked and sent from the folder held:
// renamed away after the hold, every file still goes, each read from that
// folder, and nothing is looked up or left at the name it had.
TEST_F(SerialWalkTest, AHeldSourceRenamedAwayIsSentFromTheFolderHeld) {
  auto worker = WorkerTo("rc", 507);
  Attach(*worker);
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::ReachFromOutside(source, kwfolder::kNone, held).IsSuccess());
  const std::string moved = source + ".moved";
  ASSERT_EQ(::rename(source.c_str(), moved.c_str()), 0);
  std::string destination = rcCache + "/held";
  bool inUpdates = false;
  const bool copied =
      worker->CopyAllPatchFilesFrom(CTqError(), held, held.Path().c_str(), &destination[0], nullptr,
                                    {}, inUpdates, true, nullptr, nullptr, false, nullptr, false);
  EXPECT_FALSE(Exists(source));
  ASSERT_EQ(::rename(moved.c_str(), source.c_str()), 0);
  ASSERT_TRUE(copied) << worker->GetErrorMsg() << "\n" << Log();
  EXPECT_EQ(Tree(destination),
            (std::set<std::string>{"top.txt", "Misc/m.txt", "Updates/u.txt", "Updates/U1/a.txt",
                                   "Updates/U1/Config/c.txt", "Updates/U1/Config/Deep/d.txt",
                                   "Updates/U1/Linux/l.txt", "Updates/U1/Misc/skip.txt",
                                   "Updates/U2/skip.txt"}));
  EXPECT_EQ(kwtest::ReadTextFile(destination + "/Updates/U1/a.txt"), "Updates/U1/a.txt");
}

TEST_F(SerialWalkTest, AFailedPutStopsTheWalk) {
  auto worker = WorkerTo("frc", 503);
  Attach(*worker);
  ASSERT_TRUE(FakeMH::RefuseNext(kit->Root("frc"), 1));
  std::string destination = frcCache + "/fail";
  bool inUpdates = false;
  EXPECT_FALSE(worker->CopyAllPatchFilesUnix(&source[0], &destination[0], nullptr, {}, inUpdates,
                                             nullptr, true, nullptr, nullptr, false, nullptr,
                                             false));
  EXPECT_EQ(std::string(worker->GetErrorMsg()).find("KWSession::PutFileRequest() returned error"),
            0u);
  EXPECT_EQ(FrcFiles().size(), 0u);
  // No event: the caller reports.
  EXPECT_TRUE(Events(503).empty());
}

// The files a depth-first walk of root meets (in each folder's listing
// order, links left out) before it reaches the entry stopAt (relative).
void FilesBefore(const std::string& root, const std::string& relative, const std::string& stopAt,
                 std::vector<std::string>& files, bool& reached) {
  for (const std::string& name : kwtest::ListingOrder(root + "/" + relative)) {
    if (reached) return;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (path == stopAt) {
      reached = true;
      return;
    }
    struct stat st;
    ASSERT_EQ(::lstat((root + "/" + path).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode))
      FilesBefore(root, path, stopAt, files, reached);
    else if (S_ISREG(st.st_mode))
      files.push_back(path);
  }
}

// The failure rows of the folder walk. Each row's source holds top.txt,
// Mid/{m1,m2,m3}.txt and Mid/Bad/x.txt; the row breaks Mid/Bad (or the
// put of the first file below Mid). The walk stops at the fault: the files
// met before it were sent, none after; the fault has its line, and the
// folders that hold it each a "Failed for" line. A tree deeper than the
// walk goes is refused whole before anything is sent.
TEST_F(SerialWalkTest, EachFaultStopsTheWalkAfterTheFilesMetBeforeIt) {
  struct Row {
    const char* what;
    bool unprivileged;
    std::function<void(const std::string& source, const std::string& destination)> prepare;
    bool fileFault;    // the fault is at the first file below Mid, else at Mid/Bad
    std::string line;  // the fault's line, "<src>" standing for the row's source
    bool tooDeep;
  };
  const std::vector<Row> rows = {
      {"a folder that cannot be listed", false,
       [](const std::string&, const std::string&) { kwtreetest::FailListingOf("Bad", EIO); }, false,
       "Error in reading directory [<src>/Mid/Bad], errno [5]", false},
      {"a put refused by the peer", false,
       [this](const std::string&, const std::string& d) {
         ASSERT_TRUE(FakeMH::RefuseUnder(kit->Root("frc"), d + "/Mid"));
       },
       true, "KWSession::PutFileRequest() returned error", false},
      {"a tree deeper than the walk goes", false,
       [](const std::string& s, const std::string&) {
         ASSERT_TRUE(kwtest::MakeDeepChain(s + "/Mid/Bad", "d", 256));
       },
       false, "Folder [<src>] is more than [256] levels deep, not walking it", true},
      {"a folder that cannot be opened", true,
       [](const std::string& s, const std::string&) { ::chmod((s + "/Mid/Bad").c_str(), 0); },
       false, "Error in opening directory [<src>/Mid/Bad], errno [13]", false},
  };
  // The unprivileged user (the last row) reaches the rows' sources and the
  // log.
  ASSERT_EQ(::chmod(kit->Folder().c_str(), 0755), 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string src = kit->Folder() + "/rows/" + std::to_string(n);
    const std::string destination = frcCache + "/rows/" + std::to_string(n);
    ++n;
    for (const char* f : {"top.txt", "Mid/m1.txt", "Mid/m2.txt", "Mid/m3.txt", "Mid/Bad/x.txt"})
      ASSERT_TRUE(kwtest::WriteTextFile(src + "/" + f, f));
    // Where the walk meets the fault, and the files it sends before it.
    std::string fault = "Mid/Bad";
    std::vector<std::string> sent;
    bool reached = false;
    if (row.fileFault) {
      std::vector<std::string> all;
      FilesBefore(src, "", "", all, reached);
      size_t i = 0;
      while (i < all.size() && all[i].compare(0, 4, "Mid/") != 0) sent.push_back(all[i++]);
      ASSERT_LT(i, all.size());
      fault = all[i].substr(0, all[i].rfind('/'));
    } else if (!row.tooDeep) {
      FilesBefore(src, "", fault, sent, reached);
      ASSERT_TRUE(reached);
    }
    if (row.unprivileged) {
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(src));
      ASSERT_TRUE(kwtest::GiveToUnprivileged(kwhost::Path("log")));
      ASSERT_TRUE(kwtest::GiveToUnprivileged(kwhost::Path("log/AutoInstall.log")));
    }
    row.prepare(src, destination);
    const unsigned long jobId = 520 + n;
    // Attached here: the unprivileged row's child walks on this session.
    auto worker = WorkerTo("frc", jobId);
    ASSERT_NO_FATAL_FAILURE(Attach(*worker));
    auto copy = [&]() -> std::string {
      std::string failures;
      std::string source = src, dest = destination;
      bool inUpdates = false;
      KW_CHILD_CHECK(failures, !worker->CopyAllPatchFilesUnix(&source[0], &dest[0], nullptr, {},
                                                              inUpdates, nullptr, true, nullptr,
                                                              nullptr, false, nullptr, false));
      if (row.tooDeep)
        KW_CHILD_CHECK(failures,
                       std::string(worker->GetErrorMsg()) ==
                           "Folder [" + src + "] is more than [256] levels deep, not walking it");
      worker->disconnect();
      return failures;
    };
    EXPECT_EQ(row.unprivileged ? kwtest::RunUnprivileged(copy) : copy(), "");
    kwtreetest::FailListingOf("", 0);
    ::chmod((src + "/Mid/Bad").c_str(), 0755);

    std::multiset<std::string> expected;
    for (const std::string& f : sent) {
      const size_t slash = f.rfind('/');
      expected.insert(destination + (slash == std::string::npos ? "" : "/" + f.substr(0, slash)) +
                      "|" + f.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    std::multiset<std::string> got;
    for (const std::string& f : FrcFiles(expected.size()))
      if (f.compare(0, destination.size() + 1, destination + "/") == 0 ||
          f.compare(0, destination.size() + 1, destination + "|") == 0)
        got.insert(f);
    EXPECT_EQ(got, expected);
    const std::string log = Log();
    std::string line = row.line;
    const size_t at = line.find("<src>");
    if (at != std::string::npos) line.replace(at, 5, src);
    EXPECT_EQ(clienttest::Count(log, line), 1u) << line;
    // One "Failed for" line for each folder from the fault up to the top.
    const std::string prefix = "Failed for " + src + " " + destination + " ";
    if (row.tooDeep) {
      EXPECT_EQ(clienttest::Count(log, prefix), 0u);
    } else {
      for (std::string folder = fault; !folder.empty();) {
        EXPECT_EQ(clienttest::Count(log, prefix + folder + "\n"), 1u) << folder;
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "" : folder.substr(0, slash);
      }
      EXPECT_EQ(clienttest::Count(log, prefix), fault == "Mid" ? 1u : 2u);
    }
    if (row.tooDeep) kwtest::RemoveDeepChain(src + "/Mid/Bad", "d");
  }
}

// The folder of the remote cache that the walk's files land in is swapped
// again and again for a link to an outside folder while the copy repeats:
// the receiver makes and writes the folders below its cache from handles
// reached without following a link, so the outside folder keeps every file
// as it was (a copy that meets the link fails).
TEST_F(SerialWalkTest, ATargetFolderSwappedForALinkLeavesEveryOutsideFile) {
  const std::string target = rcCache + "/swapped";
  const std::string outside = kit->Folder() + "/outside-target";
  for (const char* f : {"top.txt", "Misc/m.txt", "Updates/u.txt", "Updates/U1/a.txt", "other"})
    ASSERT_TRUE(kwtest::WriteTextFile(outside + "/Updates/" + f, "keep"));
  auto contents = [&outside]() {
    std::map<std::string, std::string> out;
    std::vector<std::string> files;
    GetAllFilesInDir(outside, "", files, true);
    for (const std::string& f : files) out[f] = kwtest::ReadTextFile(outside + "/" + f);
    return out;
  };
  const std::map<std::string, std::string> before = contents();
  ASSERT_TRUE(kwtest::WriteTextFile(target + "/Updates/u.txt", "inside"));
  const std::string link = rcCache + "/swap-link";
  ASSERT_EQ(::symlink((outside + "/Updates").c_str(), link.c_str()), 0);

  auto worker = WorkerTo("rc", 505);
  int copies = 0, failures = 0;
  long swaps = 0;
  {
    kwtest::LinkSwapper swapper(target + "/Updates", link);
    for (int i = 0; i < 40 && contents() == before; ++i) {
      if (worker->Network() == nullptr || !worker->Network()->IsConnected()) {
        ASSERT_NO_FATAL_FAILURE(Attach(*worker));
      }
      std::string destination = target;
      bool inUpdates = false;
      if (worker->CopyAllPatchFilesUnix(&source[0], &destination[0], nullptr, {}, inUpdates,
                                        nullptr, true, nullptr, nullptr, false, nullptr, false))
        ++copies;
      else if (++failures == 1)
        std::printf("first failure: %s\n", worker->GetErrorMsg());
    }
    swaps = swapper.Stop();
  }
  EXPECT_EQ(contents(), before);
  EXPECT_GT(swaps, 0);
  std::printf("copies %d, failed %d, swaps %ld\n", copies, failures, swaps);
}

}  // namespace
