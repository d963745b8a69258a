// CTqFile, CTqDirectory, CTqLibrary and FXPath on real files: listings and
// their patterns, walks and removals that never follow a link, copies that
// replace a link or refuse a pipe, and plain open, read, write, seek and stat.
#include "platform/CTqFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/KWInstallAccess.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::ReadTextFile;
using kwtest::TempHostRoot;
using kwtest::WriteTextFile;

std::vector<std::string> List(const std::string& folder, const char* pattern = "*") {
  CTqDirectory dir;
  std::vector<std::string> names;
  if (dir.Open(folder.c_str(), pattern, true).IsError()) return {"<open failed>"};
  for (;;) {
    CTqString entry;
    bool done = false;
    if (dir.GetEntry(entry, done).IsError()) return {"<entry failed>"};
    if (done) break;
    names.push_back(entry.c_str());
  }
  dir.Close();
  std::sort(names.begin(), names.end());
  return names;
}

struct WalkLog {
  std::vector<std::string> entries;  // "parent|name|F" or "parent|name|f"
  std::string failOn;
};

CTqError Record(const char* parent, const char* name, bool isFolder, void* context) {
  WalkLog* log = static_cast<WalkLog*>(context);
  log->entries.push_back(std::string(parent) + "|" + name + (isFolder ? "|F" : "|f"));
  if (!log->failOn.empty() && log->failOn == name)
    return FXErrorUtil::ErrorHResult(FX_CODE_LOCATION, 0x80000010, "stop here");
  return CTqError::Success();
}

class CTqFileTest : public ::testing::Test {
 protected:
  TempHostRoot host;
  // tree/
  //   a.txt
  //   sub/b.txt
  //   sub/deeper/c.txt
  //   .hidden
  //   out -> <outside folder>          (link to a folder outside the tree)
  //   secret -> <outside>/secret.txt   (link to a file outside the tree)
  // outside/secret.txt, outside/inner/x.txt
  void SetUp() override {
    tree = host.Sub("tree");
    outside = host.Sub("outside");
    ASSERT_TRUE(WriteTextFile(tree + "/a.txt", "a"));
    ASSERT_TRUE(WriteTextFile(tree + "/sub/b.txt", "b"));
    ASSERT_TRUE(WriteTextFile(tree + "/sub/deeper/c.txt", "c"));
    ASSERT_TRUE(WriteTextFile(tree + "/.hidden", "h"));
    ASSERT_TRUE(WriteTextFile(outside + "/secret.txt", "secret"));
    ASSERT_TRUE(WriteTextFile(outside + "/inner/x.txt", "x"));
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (tree + "/secret").c_str()), 0);
  }
  std::string tree, outside;
};

TEST_F(CTqFileTest, ListingNeverYieldsDotEntriesAndHonoursThePattern) {
  EXPECT_EQ(List(tree), (std::vector<std::string>{".hidden", "a.txt", "out", "secret", "sub"}));
  EXPECT_EQ(List(tree, "*.txt"), (std::vector<std::string>{"a.txt"}));
  CTqDirectory dir;
  CTqError e = dir.Open(host.Sub("missing").c_str(), "*", true);
  EXPECT_TRUE(e.IsError());
  EXPECT_NE(e.AsString().find("missing"), std::string::npos);
}

TEST_F(CTqFileTest, WalkDepthsAndFoldersWithoutFollowingLinks) {
  struct Case {
    int depth;
    bool reportFolders;
    std::vector<std::string> expected;
  } cases[] = {
      {0, true, {"|.hidden|f", "|a.txt|f", "|sub|F"}},
      {0, false, {"|.hidden|f", "|a.txt|f"}},
      {1, true, {"|.hidden|f", "|a.txt|f", "|sub|F", "/sub|b.txt|f", "/sub|deeper|F"}},
      {-1,
       true,
       {"|.hidden|f", "|a.txt|f", "|sub|F", "/sub|b.txt|f", "/sub|deeper|F",
        "/sub/deeper|c.txt|f"}},
      {-1, false, {"|.hidden|f", "|a.txt|f", "/sub|b.txt|f", "/sub/deeper|c.txt|f"}},
  };
  for (const Case& c : cases) {
    WalkLog log;
    CTqError e = CTqDirectory::Walk(tree.c_str(), &log, c.depth, c.reportFolders, Record);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    std::vector<std::string> got;
    for (const std::string& s : log.entries) got.push_back(s.substr(tree.size()));
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "depth " << c.depth << " folders " << c.reportFolders;
  }
}

TEST_F(CTqFileTest, WalkStopsAtTheFirstCallbackErrorAndReturnsIt) {
  WalkLog log;
  log.failOn = "b.txt";
  CTqError e = CTqDirectory::Walk(tree.c_str(), &log, -1, true, Record);
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x80000010u);
  EXPECT_EQ(e.AsString(), "stop here");
  EXPECT_EQ(
      std::count_if(log.entries.begin(), log.entries.end(),
                    [](const std::string& s) { return s.find("c.txt") != std::string::npos; }),
      0);
  EXPECT_TRUE(CTqDirectory::Walk(host.Sub("missing").c_str(), &log, 0, true, Record).IsError());
}

TEST_F(CTqFileTest, IsEmptyOnlyForAFolderWithoutEntries) {
  ASSERT_EQ(::mkdir(host.Sub("x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host.Sub("x/y").c_str(), 0755), 0);
  EXPECT_TRUE(CTqDirectory::IsEmpty(host.Sub("x/y").c_str()));
  EXPECT_FALSE(CTqDirectory::IsEmpty(host.Sub("x").c_str()));
  EXPECT_FALSE(CTqDirectory::IsEmpty((tree + "/a.txt").c_str()));  // not a folder
  EXPECT_FALSE(CTqDirectory::IsEmpty(host.Sub("missing").c_str()));
}

TEST_F(CTqFileTest, OpenReadSeekAndStat) {
  std::string path = host.Sub("f.bin");
  {
    // Opened to write and made with the permission bits given.
    CTqFile f;
    ASSERT_FALSE(f.Open(path.c_str(), O_WRONLY | O_CREAT, 0600).IsError());
    ASSERT_EQ(::write(f.GetFd(), "hello world", 11), 11);
    ASSERT_FALSE(f.Close().IsError());
  }
  CTqFile f;
  ASSERT_FALSE(f.Open(path.c_str(), 0, 0x100).IsError());
  long long end = 0;
  ASSERT_FALSE(f.Seek(0, SEEK_END, &end).IsError());
  EXPECT_EQ(end, 11);
  ASSERT_FALSE(f.Seek(0, SEEK_SET).IsError());
  char buf[32] = {};
  size_t got = 0;
  ASSERT_FALSE(f.Read(buf, sizeof(buf), got).IsError());
  EXPECT_EQ(std::string(buf, got), "hello world");
  ASSERT_FALSE(f.Read(buf, sizeof(buf), got).IsError());
  EXPECT_EQ(got, 0u);

  struct stat st;
  ASSERT_FALSE(CTqFile::Stat(path.c_str(), &st).IsError());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(CTqFile::Stat(host.Sub("none").c_str(), &st).IsError());
  // A link at the name that stays inside the root is looked through: the
  // status is its target's (a file, a folder), not the link's.
  ASSERT_FALSE(CTqFile::Stat((tree + "/secret").c_str(), &st).IsError());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 6);
  ASSERT_FALSE(CTqFile::Stat((tree + "/out").c_str(), &st).IsError());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_FALSE(CTqFile::Stat(host.Path().c_str(), &st).IsError());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(KWInstallmystat((tree + "/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(KWInstallAccess(nullptr, 0), -1);

  uint64_t total = 0, freeBytes = 0;
  ASSERT_FALSE(CTqDirectory::GetSpaceUsage(host.Path().c_str(), total, freeBytes).IsError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);
}

// The calls by path reach what they are named through the folder
// vocabulary from the host root the path lies below: a link at the name (or
// on the way) that stays inside the root is followed, one that leads out of
// it is refused with the line, for each call.
TEST_F(CTqFileTest, CallsByPathFollowALinkInsideTheRootAndRefuseOneLeadingOut) {
  kwtest::TempFolder away("kwctqaway");
  ASSERT_TRUE(WriteTextFile(away.Sub("file.txt"), "away"));
  ASSERT_EQ(::mkdir(away.Sub("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host.Sub("empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(away.Path().c_str(), (tree + "/away").c_str()), 0);
  ASSERT_EQ(::symlink(host.Sub("empty").c_str(), (tree + "/emptyin").c_str()), 0);
  ASSERT_EQ(::symlink(away.Sub("empty").c_str(), (tree + "/emptyaway").c_str()), 0);
  const struct {
    const char* what;
    std::string inside, leadingOut;
    std::function<CTqError(const std::string&)> call;
  } cases[] = {
      {"open", tree + "/secret", tree + "/away/file.txt",
       [](const std::string& p) {
         CTqFile f;
         return f.Open(p.c_str());
       }},
      {"listing", tree + "/out", tree + "/away",
       [](const std::string& p) {
         CTqDirectory d;
         return d.Open(p.c_str());
       }},
      {"walk", tree + "/out", tree + "/away",
       [](const std::string& p) {
         WalkLog log;
         return CTqDirectory::Walk(p.c_str(), &log, -1, true, Record);
       }},
      {"space", tree + "/out", tree + "/away",
       [](const std::string& p) {
         uint64_t total = 0, freeBytes = 0;
         return CTqDirectory::GetSpaceUsage(p.c_str(), total, freeBytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CTqError inside = c.call(c.inside);
    EXPECT_FALSE(inside.IsError()) << inside.AsString();
    const CTqError out = c.call(c.leadingOut);
    ASSERT_TRUE(out.IsError());
    EXPECT_TRUE(kwfolder::IsRefusal(out)) << out.AsString();
    EXPECT_EQ(out.AsString().rfind("Refusing link [" + tree + "/away]", 0), 0u) << out.AsString();
  }
  // A status is only looked at, as stat(2) looks: through a link leading
  // out too, so that a caller tells a file or a folder by it and the open
  // that follows refuses it with its line (the "open" case).
  struct stat st;
  ASSERT_FALSE(CTqFile::Stat((tree + "/away/file.txt").c_str(), &st).IsError());
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_FALSE(CTqFile::Stat((tree + "/away").c_str(), &st).IsError());
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An empty folder behind a link is empty inside the root; outside it, not
  // reached, it is not said empty.
  EXPECT_TRUE(CTqDirectory::IsEmpty((tree + "/emptyin").c_str()));
  EXPECT_FALSE(CTqDirectory::IsEmpty((tree + "/emptyaway").c_str()));
}

// A listing that fails part-way gives the names read before the failure,
// then the failure, as a listing read entry by entry does.
TEST_F(CTqFileTest, AListingThatFailsPartWayGivesItsNamesThenTheFailure) {
  for (const char* name : {"1", "2", "3"}) ASSERT_TRUE(WriteTextFile(host.Sub("many/") + name, ""));
  kwtreetest::FailListingAfter("many", 2, EIO);
  CTqDirectory dir;
  const CTqError opened = dir.Open(host.Sub("many").c_str());
  kwtreetest::FailListingAfter("many", 0, 0);
  ASSERT_FALSE(opened.IsError()) << opened.AsString();
  std::vector<std::string> names;
  CTqError got;
  for (;;) {
    std::string entry;
    bool done = false;
    got = dir.GetEntry(entry, done);
    if (got.IsError() || done) break;
    names.push_back(entry);
  }
  EXPECT_EQ(names.size(), 2u);
  ASSERT_TRUE(got.IsError());
  EXPECT_EQ(got.SystemError(), EIO) << got.AsString();
}

TEST(CTqLibrary, LoadFailsWithATextAndFindsSymbolsOfALoadedLibrary) {
  CTqLibrary missing(true);
  CTqError e = missing.Load("KwInstallClient.dll", true);
  EXPECT_TRUE(e.IsError());
  EXPECT_NE(e.AsString().find("KwInstallClient.dll"), std::string::npos);

  CTqLibrary libc(true);
  ASSERT_FALSE(libc.Load("libc.so.6", true).IsError());
  CTqError se;
  EXPECT_NE(libc.GetProcAddress("strlen", &se), nullptr);
  EXPECT_EQ(libc.GetProcAddress("no_such_symbol_kw", &se), nullptr);
  EXPECT_TRUE(se.IsError());
}

// Whether the file at path holds text, read in pieces (a library of the
// sanitizer build is over 100 MB); -1 when it cannot be read.
int FileHolds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::string window;
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<size_t>(in.gcount()));
    if (window.find(text) != std::string::npos) return 1;
    window.erase(0, window.size() - (text.size() - 1));
  }
  return 0;
}

// The free-space figure is set by a call only: no library or program that a
// build installs, a build with the tests included, holds the name of a
// variable that would set it, so a packager's build reports the real figure
// whatever its environment. Only the test-only library does.
TEST(FreeSpaceFigure, NoObjectABuildInstallsObeysAVariable) {
  const std::string build = KW_TEST_BINARY_DIR;
  for (const char* installed : {"libkwplatform.so", "libKwPatchesUpdate.so", "kwhostd"})
    EXPECT_EQ(FileHolds(build + "/" + installed, "KW_FREE_SPACE_KB"), 0) << installed;
  EXPECT_EQ(FileHolds(build + "/tests/freespacehook/libkwfreespacehook.so", "KW_FREE_SPACE_KB"), 1);
}

TEST(FXPath, JoinWritesOneSeparator) {
  EXPECT_EQ(FXPath::Join("/a", "b"), "/a/b");
  EXPECT_EQ(FXPath::Join("/a/", "/b"), "/a/b");
  EXPECT_EQ(FXPath::Join("", "b"), "b");
}

}  // namespace
