// File and folder helpers on real trees in temporary folders.
#include "common/KwFileUtils.h"

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwTreeWalk.h"
#include "support/ChildProcessTest.h"
#include "support/DeepChain.h"
#include "support/LinkSwapper.h"
#include "support/OpenDescriptors.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// The folder path, held as its owner holds a root.
kwfolder::Folder HeldAt(const std::string& path) {
  kwfolder::Folder held;
  EXPECT_TRUE(kwfolder::Reach(path, path, kwfolder::kNone, held).IsSuccess()) << path;
  return held;
}

class FileUtils : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string path = P(rel);
    std::string parent = path.substr(0, path.rfind('/'));
    ASSERT_TRUE(recursiveCreateDir(parent.c_str())) << parent;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  void Mkdir(const std::string& rel) { ASSERT_TRUE(recursiveCreateDir(P(rel).c_str())); }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), P(rel).c_str()), 0);
  }

  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  static bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::set<std::string> Sorted(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
  }
  static std::set<std::string> Sorted(const std::list<std::string>& v) {
    return {v.begin(), v.end()};
  }

  // An outside folder that no walk of the tree may reach.
  std::string MakeOutside() {
    outside_.emplace_back(new kwtest::TempFolder("kwfu-out"));
    const std::string folder = outside_.back()->Path();
    std::ofstream(folder + "/secret") << "keep me";
    return folder;
  }
  void TearOutside() { outside_.clear(); }

  // A call on a path and the result it gives, as text; the line it writes
  // (the text after the tag, "" when none is looked for); whether it runs
  // as a user whom permissions bind.
  struct ResultRow {
    const char* what;
    std::function<std::string()> run;
    std::string result;
    std::string line;
    bool unprivileged;
  };
  std::vector<ResultRow> FailureRows();
  // A call on a folder named base (below it: a, sub/b, empty, gone, gone2,
  // m/f, into) and the result it gives when base leads to store.
  struct LinkRow {
    const char* what;
    std::function<std::string(const std::string& base)> run;
    std::string followed;
  };
  std::vector<LinkRow> LinkRows(const std::string& cache, const std::string& store);

  kwtest::TempHostRoot host_;
  // Permission tricks of a test are undone when the folder goes.
  kwtest::TempFolder folder_{"kwfu"};
  const std::string dir_ = folder_.Path();
  std::vector<std::unique_ptr<kwtest::TempFolder>> outside_;
};

TEST_F(FileUtils, PathSeparators) {
  struct Case {
    std::string in;
    std::string unix;
    std::string win;
  } cases[] = {
      {"c:\\a\\\\b", "c:/a//b", "c:\\a\\\\b"},
      {"/x/y/", "/x/y/", "\\x\\y\\"},
      {"", "", ""},
      {"mixed/a\\b", "mixed/a/b", "mixed\\a\\b"},
  };
  for (const Case& c : cases) {
    std::string u = c.in, w = c.in;
    UnixPath(u);
    WinPath(w);
    EXPECT_EQ(u, c.unix);
    EXPECT_EQ(w, c.win);
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    UnixPath(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.unix);
    WinPath(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.win);
    EXPECT_EQ(strlen(buf.data()), c.in.size());
  }
  UnixPath(static_cast<char*>(nullptr));
  WinPath(static_cast<char*>(nullptr));
}

TEST_F(FileUtils, PresenceAndTypes) {
  Write("f", "x");
  Mkdir("d");
  Link(P("d"), "linkToDir");
  std::string sock = P("s");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    const char* label;
    std::string path;
    bool isDir;
    bool present;
  } cases[] = {
      {"file", P("f"), false, true},
      {"folder", P("d"), true, true},
      {"link to folder (the caller's own path is followed)", P("linkToDir"), true, true},
      {"socket", sock, false, true},
      {"device", "/dev/null", false, true},
      {"missing", P("none"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsADirectory(c.path.c_str()), c.isDir);
    EXPECT_EQ(isFilePresent(c.path.c_str()), c.present);
  }
  EXPECT_FALSE(IsADirectory(nullptr));
  EXPECT_FALSE(isFilePresent(nullptr));
  close(fd);
}

TEST_F(FileUtils, EmptinessAndSizes) {
  Write("five", "12345");
  Write("tree/a", "abc");
  Write("tree/sub/b", "defg");
  Write("empties/x", "");
  Mkdir("empties/y/z");

  uint64_t size = 99;
  EXPECT_TRUE(GetDirectorySize(P("five").c_str(), size));
  EXPECT_EQ(size, 5u);
  EXPECT_TRUE(GetDirectorySize(P("tree").c_str(), size));
  EXPECT_EQ(size, 7u);
  size = 42;
  EXPECT_FALSE(GetDirectorySize(P("none").c_str(), size));
  EXPECT_EQ(size, 42u);

  EXPECT_TRUE(GetRegularFileSize(P("five").c_str(), size));
  EXPECT_EQ(size, 5u);
  size = 1;
  EXPECT_FALSE(GetRegularFileSize(P("tree").c_str(), size));
  EXPECT_FALSE(GetRegularFileSize(P("none").c_str(), size));
  EXPECT_EQ(size, 1u);

  EXPECT_TRUE(IsFileEmpty(P("none").c_str()));
  EXPECT_TRUE(IsFileEmpty(P("empties").c_str()));
  EXPECT_FALSE(IsFileEmpty(P("tree").c_str()));
  EXPECT_TRUE(IsFileEmpty(P("empties/x").c_str()));
  EXPECT_TRUE(IsFolderEmpty(P("none").c_str()));
  EXPECT_TRUE(IsFolderEmpty(P("empties/y/z").c_str()));
  EXPECT_FALSE(IsFolderEmpty(P("empties").c_str()));
}

TEST_F(FileUtils, SizeDoesNotFollowLinksOutOfTheTree) {
  std::string out = MakeOutside();
  std::ofstream(out + "/big") << std::string(1000, 'x');
  Write("t/a", "abc");
  Link(out, "t/escape");
  uint64_t size = 0;
  EXPECT_TRUE(GetDirectorySize(P("t").c_str(), size));
  // The link counts its own length, never the 1,007 bytes behind it.
  EXPECT_EQ(size, 3u + out.size());
  TearOutside();
}

TEST_F(FileUtils, UnreadableFoldersFailTheWalks) {
  Write("tree/a", "abc");
  Write("tree/locked/b", "defg");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(P("tree/locked").c_str(), 0) == 0);
    uint64_t size = 0;
    KW_CHILD_CHECK(f, !GetDirectorySize(P("tree").c_str(), size));
    KW_CHILD_CHECK(f, !IsFileEmpty(P("tree/locked").c_str()));
    KW_CHILD_CHECK(f, !IsFileEmpty(P("tree").c_str()));
    std::list<std::string> names;
    KW_CHILD_CHECK(f, !GetFileList(P("tree/locked"), names));
    std::vector<std::string> files;
    KW_CHILD_CHECK(f, !GetAllFilesInDir(P("tree"), "", files, true));
    KW_CHILD_CHECK(f, std::find(files.begin(), files.end(), "a") != files.end() || files.empty());
    KW_CHILD_CHECK(f, chmod(P("tree/locked").c_str(), 0755) == 0);
    return f;
  });
  EXPECT_EQ(failures, "");
}

TEST_F(FileUtils, DeleteDirRemovesTreesAndKeepsWhatItCannotRemove) {
  std::string error = "stale";
  EXPECT_TRUE(DeleteDir(P("none"), error));
  EXPECT_EQ(error, "");

  Write("t/a", "1");
  Write("t/sub/b", "2");
  Write("t/sub/deeper/c", "3");
  EXPECT_TRUE(DeleteDir(P("t"), error));
  EXPECT_FALSE(Exists(P("t")));

  // removeSelf false empties the folder and keeps it.
  Write("k/a", "1");
  Write("k/s/b", "2");
  EXPECT_TRUE(RemoveDirUnix(HeldAt(dir_), P("k").c_str(), error, false));
  EXPECT_TRUE(Exists(P("k")));
  EXPECT_TRUE(IsFolderEmpty(P("k").c_str()));

  // A single file.
  Write("single", "x");
  EXPECT_TRUE(DeleteDir(P("single")));
  EXPECT_FALSE(Exists(P("single")));

  // A file that cannot be removed (its folder is read-only).
  Write("r/ro/file", "x");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(P("r/ro").c_str(), 0555) == 0);
    std::string err;
    KW_CHILD_CHECK(f, !DeleteDir(P("r"), err));
    std::string expected =
        "Failed to remove [" + P("r/ro/file") + "], errno [" + std::to_string(EACCES) + "]";
    KW_CHILD_CHECK(f, err == expected);
    KW_CHILD_CHECK(f, Exists(P("r/ro/file")));
    KW_CHILD_CHECK(f, chmod(P("r/ro").c_str(), 0755) == 0);
    return f;
  });
  EXPECT_EQ(failures, "");
}

// A removal below a root its owner holds works below the folder held: with
// the root moved away and another folder put at its name, the entry goes
// from the folder held and the one at the name stays; a path not below the
// folder held is refused. With the held root removed meanwhile, nothing is
// there, and the removal's line says why.
TEST_F(FileUtils, DeleteDirBelowAHeldRootRemovesBelowTheFolderHeldNotTheOneAtItsName) {
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  Write("held/victim/f", "held");
  kwfolder::Folder held;
  ASSERT_TRUE(kwfolder::Reach(P("held"), P("held"), kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::rename(P("held").c_str(), P("moved").c_str()), 0);
  Write("held/victim/f", "at the name");
  std::string error = "stale";
  EXPECT_TRUE(DeleteDirBelow(held, P("held/victim"), error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(Exists(P("moved/victim")));
  EXPECT_EQ(Read(P("held/victim/f")), "at the name");
  // A path not below the folder held is refused, not reached by its name.
  Write("other/f", "other");
  EXPECT_FALSE(DeleteDirBelow(held, P("other"), error));
  EXPECT_EQ(Read(P("other/f")), "other");

  // The held root removed: nothing below it, said; the folder at the name
  // keeps what it holds.
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  ASSERT_TRUE(DeleteDir(P("moved")));
  for (const char* below : {"held/victim", "held/victim/f"}) {
    SCOPED_TRACE(below);
    const size_t before = Read(log).size();
    EXPECT_TRUE(DeleteDirBelow(held, P(below), error));
    EXPECT_NE(Read(log).substr(before).find("Error deleting [" + P(below) + "], errno [" +
                                            std::to_string(ENOENT) + "]: the folder [" + P("held") +
                                            "] it lies below was removed"),
              std::string::npos)
        << Read(log).substr(before);
  }
  EXPECT_EQ(Read(P("held/victim/f")), "at the name");
}

// The size below a held root is measured in the folder held, as the size by
// path measures what stands at a path: a folder walked, a file (or a link
// inside the root to one) its size, nothing there or a file where a folder
// is expected its line and false, a link leading out refused with its line.
// The root renamed away after it was taken and another tree put at its name,
// every answer is the held folder's.
TEST_F(FileUtils, DirectorySizeBelowAHeldRootMeasuresTheFolderHeld) {
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  const std::string out = MakeOutside();
  std::ofstream(out + "/big") << std::string(1000, 'x');
  Write("held/five", "12345");
  Write("held/tree/a", "abc");
  Write("held/tree/sub/b", "defg");
  Link("five", "held/to-five");
  Link(out, "held/out");
  kwfolder::Folder held;
  ASSERT_TRUE(kwfolder::Reach(P("held"), P("held"), kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::rename(P("held").c_str(), P("moved").c_str()), 0);
  Write("held/five", "at the name");
  Write("held/tree/a", "at the name");
  const struct Row {
    const char* what;
    const char* path;
    bool done;
    uint64_t size;
    std::string line;  // the text after the tag ("" none looked for)
  } rows[] = {
      {"a folder", "held/tree", true, 7, ""},
      {"a file", "held/five", true, 5, "Regular file [" + P("held/five") + "] has size [5]"},
      {"a link inside the root to a file", "held/to-five", true, 5,
       "Regular file [" + P("held/to-five") + "] has size [5]"},
      {"nothing there", "held/none", false, 42, "Cannot stat on file [" + P("held/none") + "]"},
      {"a file where a folder is expected", "held/five/sub", false, 42,
       "Cannot stat on file [" + P("held/five/sub") + "]"},
      {"a link leading out", "held/out", false, 42, "Refusing link [" + P("held/out") + "]"},
  };
  const std::string log = EvDebug().getLogFilePath();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EvDebug().DebugLvl("[test]", 0, "start");
    const size_t before = Read(log).size();
    uint64_t size = 42;
    EXPECT_EQ(GetDirectorySizeBelow(held, P(row.path), size), row.done);
    EXPECT_EQ(size, row.size);
    if (!row.line.empty()) {
      EXPECT_NE(Read(log).substr(before).find("[GetDirectorySize] " + row.line), std::string::npos)
          << Read(log).substr(before);
    }
  }
  EXPECT_EQ(Read(P("held/five")), "at the name");
  TearOutside();
}

// DeleteDir meeting a sub-folder it cannot work on: one that cannot be
// opened is named by its holder's level-1 line; one that opens but cannot
// be listed first says so at level 0 ("Error reading the directory"). The
// removal ends there with false; the sub-folder stays.
TEST_F(FileUtils, DeleteDirNamesASubFolderItCannotOpenOrRead) {
  struct Row {
    const char* what;
    bool unprivileged;
    int err;
    bool readLine;  // the level-0 line of a folder not read
  };
  const std::vector<Row> rows = {{"not openable", true, EACCES, false},
                                 {"not listable", false, EIO, true}};
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string top = P(std::string("del-") + (row.unprivileged ? "open" : "list"));
    Write(top.substr(dir_.size() + 1) + "/sub/bad/x", "x");
    if (row.unprivileged) {
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_.Path()));
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
    } else {
      kwtreetest::FailListingOf("bad", EIO);
    }
    auto run = [&]() {
      std::string f;
      if (row.unprivileged) KW_CHILD_CHECK(f, chmod((top + "/sub/bad").c_str(), 0) == 0);
      std::string err;
      KW_CHILD_CHECK(f, !DeleteDir(top, err));
      if (row.unprivileged) KW_CHILD_CHECK(f, chmod((top + "/sub/bad").c_str(), 0755) == 0);
      return f;
    };
    EXPECT_EQ(row.unprivileged ? kwtest::RunUnprivileged(run) : run(), "");
    kwtreetest::FailListingOf("", 0);
    EXPECT_EQ(Read(top + "/sub/bad/x"), "x");
    const std::string text = Read(log);
    const std::string errno_ = "], errno [" + std::to_string(row.err) + "]";
    const std::string reading = "[RemoveDirUnix] Error reading the directory [" + top + "/sub/bad";
    const size_t read = text.find(reading + errno_);
    EXPECT_EQ(read != std::string::npos, row.readLine) << text.substr(0, 4000);
    const size_t bad = text.find("[RemoveDirUnix] Failed to remove [" + top + "/sub/bad" + errno_);
    const size_t holder = text.find("[RemoveDirUnix] Failed to remove [" + top + "/sub" + errno_);
    EXPECT_NE(bad, std::string::npos) << text.substr(0, 4000);
    EXPECT_NE(holder, std::string::npos);
    EXPECT_LT(bad, holder);
    if (row.readLine) {
      EXPECT_LT(read, bad);
    }
  }
}

// A file that cannot be removed deep in a tree: its line, then one line for
// each folder that holds it, the deepest first; in a tree deeper than a walk
// by path goes, only its upper 256 levels get such a line.
TEST_F(FileUtils, DeleteDirNamesEachFolderThatHoldsAFileItCannotRemove) {
  Write("r/a/b/ro/file", "x");
  Mkdir("deep");
  ASSERT_TRUE(kwtest::MakeDeepChain(P("deep"), "d", 300));
  std::string bottom = P("deep");
  for (int i = 0; i < 300; ++i) bottom += "/d";
  // The log is written by the unprivileged user too.
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_.Path()));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    std::string err;
    KW_CHILD_CHECK(f, chmod(P("r/a/b/ro").c_str(), 0555) == 0);
    KW_CHILD_CHECK(f, !DeleteDir(P("r"), err));
    KW_CHILD_CHECK(f, chmod(P("r/a/b/ro").c_str(), 0755) == 0);
    KW_CHILD_CHECK(f, chmod(bottom.c_str(), 0555) == 0);
    KW_CHILD_CHECK(f, !DeleteDir(P("deep/d"), err));
    KW_CHILD_CHECK(f, chmod(bottom.c_str(), 0755) == 0);
    return f;
  });
  EXPECT_EQ(failures, "");
  const std::string eacces = "], errno [" + std::to_string(EACCES) + "]";
  std::vector<std::string> lines;
  size_t deepLines = 0;
  std::istringstream in(Read(log));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("[RemoveDirUnix] Failed to remove [");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + 16);
    if (rest.compare(0, 18 + P("deep").size(), "Failed to remove [" + P("deep")) == 0)
      ++deepLines;
    else
      lines.push_back(rest);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Failed to remove [" + P("r/a/b/ro/file") + eacces,
                                             "Failed to remove [" + P("r/a/b/ro") + eacces,
                                             "Failed to remove [" + P("r/a/b") + eacces,
                                             "Failed to remove [" + P("r/a") + eacces}));
  // The file's line and the 256 upper folders of the chain below deep/d.
  EXPECT_EQ(deepLines, 257u);
  EXPECT_TRUE(Exists(P("r/a/b/ro/file")));
  EXPECT_TRUE(kwtest::RemoveDeepChain(P("deep"), "d"));
}

// A chain ten thousand folders deep (as a hostile peer can plant in a cache)
// goes whole on a thread with a 256 KiB stack while the process may open only
// a few descriptors more than it holds; what stands beside it stays.
TEST_F(FileUtils, DeleteDirTakesATreeOfAnyDepthOnASmallStackWithAFewDescriptors) {
  if (!kwtest::RunInChildWithin(120000)) return;
  Write("deep/beside", "stays");
  ASSERT_TRUE(kwtest::MakeDeepChain(P("deep"), "chain", 10000));
  ASSERT_TRUE(kwtest::MakeDeepChain(P("deep/chain"), "branch", 30));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(kwtest::OpenDescriptors() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool deleted = false;
  std::string error;
  ASSERT_TRUE(
      kwtest::RunOnSmallStack(256 * 1024, [&]() { deleted = DeleteDir(P("deep/chain"), error); }));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(deleted) << error;
  EXPECT_FALSE(Exists(P("deep/chain")));
  EXPECT_EQ(Read(P("deep/beside")), "stays");
  if (Exists(P("deep/chain"))) kwtest::RemoveDeepChain(P("deep"), "chain");
}

// The walks that name what they find by path (sizes, listings, copies) go
// down to the stated depth and refuse a deeper tree with a line, before they
// copy or move anything.
TEST_F(FileUtils, WalksByPathRefuseATreeDeeperThanTheirLimitAndChangeNothing) {
  const int limit = kwtree::kMaxPathWalkDepth;
  EXPECT_EQ(limit, 256);
  for (int levels : {limit, limit + 1}) {
    SCOPED_TRACE(levels);
    const bool fits = levels <= limit;
    const std::string src = P("src" + std::to_string(levels));
    Write("src" + std::to_string(levels) + "/top", "12345");
    ASSERT_TRUE(kwtest::MakeDeepChain(src, "d", levels));

    uint64_t size = 0;
    EXPECT_EQ(GetDirectorySize(src.c_str(), size), fits);
    if (fits) {
      EXPECT_EQ(size, 9u);  // "12345" and the leaf's "leaf"
    }
    std::vector<std::string> items;
    EXPECT_EQ(GetRecursiveFilesNFol(src, items), fits);
    if (fits) {
      EXPECT_EQ(items.size(), static_cast<size_t>(levels) + 2);
    }
    std::vector<std::string> files;
    EXPECT_EQ(GetAllFilesInDir(src, "", files, true), fits);
    if (fits) {
      EXPECT_EQ(files.size(), 2u);
    }

    const std::string copy = P("copy" + std::to_string(levels));
    EXPECT_EQ(copyDirectory(src.c_str(), copy.c_str(), false), fits);
    EXPECT_EQ(kwtest::DeepChainLevels(copy, "d"), fits ? levels : 0);
    if (!fits) {
      EXPECT_FALSE(Exists(copy));
    }
    // A move onto a folder that is not empty cannot be a rename: it copies.
    const std::string busy = P("busy" + std::to_string(levels));
    Write("busy" + std::to_string(levels) + "/mine", "m");
    EXPECT_EQ(MoveDirectory(src.c_str(), busy.c_str()), fits);
    if (!fits) {
      EXPECT_EQ(kwtest::DeepChainLevels(src, "d"), levels);
      EXPECT_EQ(Read(src + "/top"), "12345");
      EXPECT_EQ(kwtest::DeepChainLevels(busy, "d"), 0);
    }
    for (const std::string& folder : {src, copy, busy})
      if (Exists(folder)) kwtest::RemoveDeepChain(folder, "d");
  }
  // The copy and the move name the tree they refuse.
  const std::string log = Read(EvDebug().getLogFilePath());
  const std::string refused =
      "Folder [" + P("src" + std::to_string(limit + 1)) + "] is more than [256] levels deep";
  EXPECT_NE(log.find("[copyDirectory]"), std::string::npos);
  size_t count = 0;
  for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << log.substr(0, 4000);
}

TEST_F(FileUtils, DeleteDirNeverFollowsLinksOutOfTheTree) {
  std::string out = MakeOutside();
  Write("t/a", "1");
  Mkdir("t/sub");
  Link(out, "t/sub/toOutsideDir");
  Link(out + "/secret", "t/toOutsideFile");
  Link(P("t/sub"), "t/toInside");
  std::string error;
  EXPECT_TRUE(DeleteDir(P("t"), error)) << error;
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_EQ(Read(out + "/secret"), "keep me");

  // The starting path itself a link to a folder: the link goes, the folder stays.
  Link(out, "top");
  EXPECT_TRUE(DeleteDir(P("top"), error));
  EXPECT_FALSE(Exists(P("top")));
  EXPECT_EQ(Read(out + "/secret"), "keep me");

  // A dangling link is deleted too.
  Link(P("gone"), "dangling");
  EXPECT_TRUE(DeleteDir(P("dangling")));
  EXPECT_FALSE(Exists(P("dangling")));
  TearOutside();
}

// The failure rows of the functions that reach a folder by its path: each
// gives its result and writes its line (the text after the tag), and what
// it could not reach stays as it was. Rows marked unprivileged run as a user
// whom permissions bind.
std::vector<FileUtils::ResultRow> FileUtils::FailureRows() {
  const std::string none = P("none"), file = P("file");
  const std::string eacces = std::to_string(CTqError::FromErrno(EACCES, "x").GetErrorCode());
  return {
      {"size: nothing there",
       [=] {
         uint64_t size = 7;
         const bool done = GetDirectorySize(none.c_str(), size);
         return std::to_string(done) + std::to_string(size);
       },
       "07", "[GetDirectorySize] Cannot stat on file [" + none + "]", false},
      {"size: a file stands where a folder is expected",
       [=] {
         uint64_t size = 7;
         return std::to_string(GetDirectorySize((file + "/sub").c_str(), size));
       },
       "0", "[GetDirectorySize] Cannot stat on file [" + file + "/sub]", false},
      {"folders: nothing there",
       [=] {
         std::list<std::string> names;
         const bool done = GetFolderList(none, names);
         return std::to_string(done) + std::to_string(names.size());
       },
       "00", "L2 [GetItemList] Unable to open directory [" + none + "] with error: [", false},
      {"files: a file, not a folder",
       [=] {
         std::list<std::string> names;
         return std::to_string(GetFileList(file, names));
       },
       "0", "L2 [GetItemList] Unable to open directory [" + file + "] with error: [", false},
      {"all files: nothing there",
       [=] {
         std::vector<std::string> files;
         return std::to_string(GetAllFilesInDir(none, "", files, true));
       },
       "0", "[GetAllFilesInDir] Unable to open directory [" + none + "] with error: [", false},
      {"tree: nothing there",
       [=] {
         std::vector<std::string> items;
         return std::to_string(GetRecursiveFilesNFol(none, items)) + std::to_string(items.size());
       },
       "10", "", false},
      {"copy: no source",
       [=] {
         const bool done = copyDirectory(none.c_str(), P("copied").c_str(), false);
         return std::to_string(done) + std::to_string(Exists(P("copied")));
       },
       "00", "[copyDirectory] Unable to open directory [" + none + "] with error: [", false},
      {"copy: a target not there yet",
       [=] {
         const bool done = copyDirectory(P("sealed/tree").c_str(), P("fresh/copy").c_str(), false);
         return std::to_string(done) + Read(P("fresh/copy/f"));
       },
       "1f", "L10 [copyDirectory] Folder [" + P("fresh/copy") + "] does not exist, creating it",
       false},
      {"move: no source",
       [=] {
         const bool done = MoveDirectory(none.c_str(), P("moved").c_str());
         return std::to_string(done) + std::to_string(Exists(P("moved")));
       },
       "00", "[MoveDirectory] Unable to open directory [" + none + "] with error: [", false},
      {"make: a file on the way",
       [=] { return std::to_string(recursiveCreateDir((file + "/sub").c_str())); }, "0",
       "[recursiveCreateDir] Failed to create directory [", false},
      {"make: in a folder that takes nothing",
       [=] { return std::to_string(recursiveCreateDir(P("sealed/new/deeper").c_str())); }, "0", "",
       true},
      {"delete: nothing there",
       [=] {
         std::string error = "stale";
         const auto done = DeleteDir(none, error);
         return std::to_string(done) + error;
       },
       "1", "", false},
      {"delete: a file stands where a folder is expected (nothing is there)",
       [=] {
         std::string error = "stale";
         const auto done = DeleteDir(file + "/sub", error);
         return std::to_string(done) + error;
       },
       "1", "", false},
      {"empty: a file stands where a folder is expected",
       [=] {
         std::string error;
         const auto done = RemoveDirUnix(HeldAt(dir_), (file + "/sub").c_str(), error, false);
         return std::to_string(done) + error;
       },
       "0", "", false},
      {"empty: nothing there",
       [=] {
         std::string error;
         const auto done = RemoveDirUnix(HeldAt(dir_), none.c_str(), error, false);
         return std::to_string(done) + error;
       },
       "0", "", false},
      {"platform removal: nothing there",
       [=] {
         std::string error = "stale";
         const auto done = RemoveDir(HeldAt(dir_), none.c_str(), error);
         return std::to_string(done) + error;
       },
       "0stale", "L10 [RemoveDir] Folder [" + none + "] does not exist", false},
      {"platform removal: an entry cannot be removed",
       [=] {
         std::string error;
         return std::to_string(RemoveDir(HeldAt(dir_), P("sealed/tree").c_str(), error));
       },
       eacces, "", true},
  };
}

TEST_F(FileUtils, FailureRowsGiveTheirResultsAndLines) {
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  Write("file", "x");
  Write("sealed/tree/f", "f");
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  const std::vector<ResultRow> rows = FailureRows();
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_.Path()));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  for (const ResultRow& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = Read(log).size();
    if (row.unprivileged) {
      const std::string failures = kwtest::RunUnprivileged([&] {
        std::string f;
        KW_CHILD_CHECK(f, chmod(P("sealed").c_str(), 0555) == 0);
        KW_CHILD_CHECK(f, chmod(P("sealed/tree").c_str(), 0555) == 0);
        const std::string got = row.run();
        if (got != row.result) f += "result [" + got + "], expected [" + row.result + "]\n";
        KW_CHILD_CHECK(f, chmod(P("sealed").c_str(), 0755) == 0);
        KW_CHILD_CHECK(f, chmod(P("sealed/tree").c_str(), 0755) == 0);
        return f;
      });
      EXPECT_EQ(failures, "");
    } else {
      EXPECT_EQ(row.run(), row.result);
    }
    const std::string text = Read(log).substr(before);
    if (!row.line.empty()) {
      EXPECT_NE(text.find(row.line), std::string::npos) << text;
    }
  }
  EXPECT_EQ(Read(P("sealed/tree/f")), "f");
  EXPECT_EQ(Read(P("file")), "x");
  EXPECT_FALSE(Exists(P("sealed/new")));
}

// The removals work below the root their caller holds: a root renamed after
// it was taken loses the entry where it now stands, and what stands at its
// old name meanwhile stays.
TEST_F(FileUtils, RemovalsWorkBelowTheHeldRoot) {
  using Removal = std::function<bool(const kwfolder::Folder&, const std::string&)>;
  const struct {
    const char* what;
    Removal remove;
  } cases[] = {
      {"RemoveDir",
       [](const kwfolder::Folder& root, const std::string& path) {
         std::string error;
         return RemoveDir(root, path.c_str(), error) == 0;
       }},
      {"RemoveDirUnix",
       [](const kwfolder::Folder& root, const std::string& path) {
         std::string error;
         return RemoveDirUnix(root, path.c_str(), error, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write("held/t/f", "1");
    const kwfolder::Folder held = HeldAt(P("held"));
    ASSERT_EQ(rename(P("held").c_str(), P("moved").c_str()), 0);
    Write("held/t/f", "at the name");
    EXPECT_TRUE(c.remove(held, P("held/t")));
    EXPECT_FALSE(Exists(P("moved/t")));
    EXPECT_EQ(Read(P("held/t/f")), "at the name");
    ASSERT_TRUE(DeleteDir(P("held")));
    ASSERT_TRUE(DeleteDir(P("moved")));
  }
}

TEST_F(FileUtils, RemoveDirThroughThePlatform) {
  std::string error;
  EXPECT_EQ(RemoveDir(HeldAt(dir_), P("none").c_str(), error), 0);
  Write("t/x/y", "1");
  EXPECT_EQ(RemoveDir(HeldAt(dir_), P("t").c_str(), error), 0);
  EXPECT_FALSE(Exists(P("t")));
}

TEST_F(FileUtils, RecursiveCreateDir) {
  struct Case {
    std::string path;
    bool result;
  } cases[] = {
      {P("x/y/z"), true},
      {P("x/y/z"), true},
      {P("t/u/"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recursiveCreateDir(c.path.c_str()), c.result) << c.path;
    EXPECT_TRUE(IsADirectory(c.path.c_str())) << c.path;
  }
  // A bare name without '/' is refused even when it exists.
  char* cwdText = get_current_dir_name();
  ASSERT_NE(cwdText, nullptr);
  std::string cwd = cwdText;
  free(cwdText);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_FALSE(recursiveCreateDir("x"));
  EXPECT_FALSE(recursiveCreateDir("brandnew"));
  EXPECT_FALSE(Exists(P("brandnew")));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // Under a file: fails.
  Write("file", "x");
  EXPECT_FALSE(recursiveCreateDir(P("file/sub").c_str()));
}

TEST_F(FileUtils, CopyDirectoryCopiesTreesAndClearsReadOnly) {
  Write("src/a", "A");
  Write("src/ro", "R", 0444);
  Write("src/rw", "W", 0644);
  Write("src/sub/b", "B");
  Mkdir("src/emptysub");
  EXPECT_TRUE(copyDirectory(P("src").c_str(), P("deep/dst").c_str(), true));
  EXPECT_EQ(Read(P("deep/dst/a")), "A");
  EXPECT_EQ(Read(P("deep/dst/sub/b")), "B");
  EXPECT_TRUE(IsADirectory(P("deep/dst/emptysub").c_str()));
  struct stat st;
  ASSERT_EQ(stat(P("deep/dst/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ASSERT_EQ(stat(P("deep/dst/rw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(Exists(P("src/a")));

  // Without clearReadOnly the mode stays.
  EXPECT_TRUE(copyDirectory(P("src").c_str(), P("dst2").c_str(), false));
  ASSERT_EQ(stat(P("dst2/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // An empty readable source still yields the target; a missing one creates nothing.
  Mkdir("empty");
  EXPECT_TRUE(copyDirectory(P("empty").c_str(), P("dst3").c_str(), false));
  EXPECT_TRUE(IsADirectory(P("dst3").c_str()));
  EXPECT_FALSE(copyDirectory(P("none").c_str(), P("dst4").c_str(), false));
  EXPECT_FALSE(Exists(P("dst4")));
}

TEST_F(FileUtils, CopyDirectoryFailsOnAnUnreadableFile) {
  Write("src/bad", "x");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(P("src/bad").c_str(), 0) == 0);
    KW_CHILD_CHECK(f, !copyDirectory(P("src").c_str(), P("dst").c_str(), false));
    KW_CHILD_CHECK(f, !Exists(P("dst/bad")));
    return f;
  });
  EXPECT_EQ(failures, "");
}

// A copy or a move that meets a sub-folder it cannot open: the target is
// made, what the source lists before that sub-folder is copied (moved), the
// line names the sub-folder, and nothing listed after it is done; the result
// is false. Only a tree too deep is refused whole (the test above).
TEST_F(FileUtils, CopyAndMoveStopAtASubFolderTheyCannotOpenAfterWhatCameBefore) {
  struct Row {
    const char* what;
    bool move;
  };
  const std::vector<Row> rows = {{"copy", false}, {"move", true}};
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = row.what;
    const std::string src = P(name + "-src"), dst = P(name + "-dst");
    // Files, and folders that hold a file; the folder listed nearest the
    // middle is locked.
    for (int i = 0; i < 12; ++i) Write(name + "-src/f" + std::to_string(i), "x");
    for (int i = 0; i < 6; ++i) Write(name + "-src/d" + std::to_string(i) + "/in", "x");
    const std::vector<std::string> order = kwtest::ListingOrder(src);
    size_t at = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const auto distance = [&](size_t k) { return k > 9 ? k - 9 : 9 - k; };
      if (order[i][0] == 'd' && (order[at][0] != 'd' || distance(i) < distance(at))) at = i;
    }
    const std::string locked = order[at];
    const std::vector<std::string> before(order.begin(), order.begin() + at);
    const std::vector<std::string> after(order.begin() + at + 1, order.end());
    // The entry's own file: a folder's is its "in".
    auto file = [](const std::string& entry) { return entry[0] == 'd' ? entry + "/in" : entry; };
    // A move onto a folder that is not empty copies.
    if (row.move) Write(name + "-dst/mine", "m");
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_.Path()));
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
    std::string failures = kwtest::RunUnprivileged([&]() {
      std::string f;
      KW_CHILD_CHECK(f, chmod((src + "/" + locked).c_str(), 0) == 0);
      const bool done = row.move ? MoveDirectory(src.c_str(), dst.c_str())
                                 : copyDirectory(src.c_str(), dst.c_str(), false);
      KW_CHILD_CHECK(f, !done);
      KW_CHILD_CHECK(f, chmod((src + "/" + locked).c_str(), 0755) == 0);
      return f;
    });
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(Exists(dst));
    EXPECT_FALSE(Exists(dst + "/" + locked));
    for (const std::string& entry : before) {
      EXPECT_EQ(Read(dst + "/" + file(entry)), "x") << entry;
      EXPECT_EQ(Exists(src + "/" + file(entry)), !row.move) << entry;
    }
    for (const std::string& entry : after) {
      EXPECT_FALSE(Exists(dst + "/" + entry)) << entry;
      EXPECT_EQ(Read(src + "/" + file(entry)), "x") << entry;
    }
    EXPECT_EQ(Read(src + "/" + locked + "/in"), "x");
    const std::string text = Read(log);
    const std::string tag = row.move ? "[MoveDirectory]" : "[copyDirectory]";
    EXPECT_NE(
        text.find(tag + " Unable to open directory [" + src + "/" + locked + "] with error: ["),
        std::string::npos)
        << text.substr(0, 4000);
  }
  EXPECT_EQ(Read(log).find("Unable to walk directory"), std::string::npos);
}

// A move of a folder holding a mount (a bind mount of a folder of the same
// disk, only its mount telling it apart, and a tmpfs), in a mount namespace
// of the child's own: the folder is not renamed whole, which would carry the
// mount along; the move takes what its own disk holds, stops at the mount
// with the removal's line, and every file of the mount stays where it was,
// the mount point still mounted.
TEST_F(FileUtils, DISABLED_InItsOwnMountsAMoveDoesNotCarryAMountAlong) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  for (const std::string kind : {"bind", "tmpfs"}) {
    SCOPED_TRACE(kind);
    const std::string src = P("msrc-" + kind), dst = P("mdst-" + kind);
    const std::string outside = P("outside-" + kind), mountPoint = src + "/s/m";
    Write("msrc-" + kind + "/a", "a");
    Write("msrc-" + kind + "/s/b", "b");
    Write("outside-" + kind + "/f", "f");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    ASSERT_EQ(kind == "bind"
                  ? ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                  : ::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr),
              0)
        << std::strerror(errno);
    if (kind == "tmpfs") {
      std::ofstream(mountPoint + "/f") << "f";
    }
    EXPECT_FALSE(MoveDirectory(src.c_str(), dst.c_str()));
    EXPECT_EQ(Read(mountPoint + "/f"), "f") << "the move took the mount's file";
    EXPECT_FALSE(Exists(dst + "/s/m/f"));
    EXPECT_TRUE(Exists(src + "/s/m")) << "the mount point left its place";
    EXPECT_EQ(::umount(mountPoint.c_str()), 0) << "no longer mounted where it stood";
  }
}

TEST_F(FileUtils, AMoveDoesNotCarryAMountAlong) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "FileUtils.DISABLED_InItsOwnMountsAMoveDoesNotCarryAMountAlong", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

// Each walk by path meeting a folder two levels down (mid/bad) that it
// cannot work in: the folder cannot be opened, it opens but cannot be
// listed, or its entries cannot be looked at. Every walk ends with false and a line naming that
// folder; what the source lists before "mid" is done, nothing inside the bad folder is. A copy or a
// move has made the target folders down to the one it failed in (a folder it could open but not
// look into is made; one it could not open is not).
TEST_F(FileUtils, EachWalkEndsAtAFolderItCannotWorkInWithItsLine) {
  struct Row {
    const char* what;
    mode_t mode;        // given to mid/bad by the unprivileged user
    bool listingFails;  // the listing of mid/bad fails (EIO) once it is open
    const char* line;   // the line, before the folder's path
    bool targetMade;    // a copy has made <target>/mid/bad
  };
  const std::vector<Row> rows = {
      {"not openable", 0, false, "Unable to open directory [", false},
      {"not listable", 0755, true, "Unable to get entry on directory [", false},
      {"entries not lookable", 0444, false, "Failed to stat on file [", true},
  };
  enum Fn { kCopy, kMove, kSize, kAllFiles, kTree };
  const std::vector<std::pair<Fn, const char*>> fns = {{kCopy, "[copyDirectory]"},
                                                       {kMove, "[MoveDirectory]"},
                                                       {kSize, "[GetDirectorySize]"},
                                                       {kAllFiles, "[GetAllFilesInDir]"},
                                                       {kTree, "[GetRecursiveFilesNFol]"}};
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    for (const auto& fn : fns) {
      SCOPED_TRACE(std::string(row.what) + " " + fn.second);
      const std::string name = "r" + std::to_string(r) + "-" + std::to_string(fn.first);
      const std::string src = P(name + "-src"), dst = P(name + "-dst");
      const std::string bad = src + "/mid/bad";
      Write(name + "-src/top", "t");
      Write(name + "-src/mid/bad/in", "x");
      // A move onto a folder that is not empty copies.
      if (fn.first == kMove) Write(name + "-dst/mine", "m");
      const std::vector<std::string> order = kwtest::ListingOrder(src);
      const bool topFirst = order.size() == 2 && order[0] == "top";
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host_.Path()));
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
      if (row.listingFails) kwtreetest::FailListingOf("bad", EIO);
      std::string failures = kwtest::RunUnprivileged([&]() {
        std::string f;
        KW_CHILD_CHECK(f, chmod(bad.c_str(), row.mode) == 0);
        uint64_t size = 0;
        std::vector<std::string> items;
        bool done = true;
        switch (fn.first) {
          case kCopy:
            done = copyDirectory(src.c_str(), dst.c_str(), false);
            break;
          case kMove:
            done = MoveDirectory(src.c_str(), dst.c_str());
            break;
          case kSize:
            done = GetDirectorySize(src.c_str(), size);
            break;
          case kAllFiles:
            done = GetAllFilesInDir(src, "", items, true);
            break;
          case kTree:
            done = GetRecursiveFilesNFol(src, items);
            break;
        }
        KW_CHILD_CHECK(f, !done);
        KW_CHILD_CHECK(f, chmod(bad.c_str(), 0755) == 0);
        std::string want;
        if (fn.first == kAllFiles) want = topFirst ? "top" : "";
        if (fn.first == kTree) want = topFirst ? "top,mid,mid/bad" : "mid,mid/bad";
        std::string got;
        for (const std::string& item : items) got += (got.empty() ? "" : ",") + item;
        KW_CHILD_CHECK(f, got == want);
        if (got != want) f += "listed [" + got + "], want [" + want + "]\n";
        return f;
      });
      kwtreetest::FailListingOf("", 0);
      EXPECT_EQ(failures, "");
      const std::string text = Read(log);
      EXPECT_NE(text.find(std::string(fn.second) + " " + row.line + bad + "] with error"),
                std::string::npos)
          << text.substr(0, 4000);
      if (fn.first == kAllFiles) {
        const std::string lost = "[GetAllFilesInDir] Could not get files list info for directory ";
        const size_t inner = text.find(lost + "mid/bad\n");
        const size_t outer = text.find(lost + "mid\n");
        EXPECT_NE(inner, std::string::npos) << text.substr(0, 4000);
        EXPECT_NE(outer, std::string::npos);
        EXPECT_LT(inner, outer);
      }
      EXPECT_EQ(Read(bad + "/in"), "x");
      if (fn.first == kCopy || fn.first == kMove) {
        const bool move = fn.first == kMove;
        EXPECT_TRUE(IsADirectory((dst + "/mid").c_str()));
        EXPECT_EQ(IsADirectory((dst + "/mid/bad").c_str()), row.targetMade);
        EXPECT_FALSE(Exists(dst + "/mid/bad/in"));
        EXPECT_EQ(Exists(dst + "/top"), topFirst);
        EXPECT_EQ(Exists(src + "/top"), !(move && topFirst));
      }
    }
  }
}

// A folder whose listing fails after N entries (N = 0 too): the file list
// keeps the names read before the failure, a copy the files read before it
// (in a sub-folder too: what came before the sub-folder, and the first
// entries of the sub-folder), each ending false with the line of a listing
// that failed at its first entry or at a later one, naming that folder.
TEST_F(FileUtils, ListingsThatFailPartWayKeepWhatTheyRead) {
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
    Write(std::string("flat/") + name, name);
  for (const char* name : {"a", "b", "c"}) Write(std::string("nest/") + name, name);
  for (const char* name : {"s1", "s2", "s3", "s4"}) Write(std::string("nest/sub/") + name, name);
  const std::vector<std::string> flat = kwtest::ListingOrder(P("flat"));
  const std::vector<std::string> nest = kwtest::ListingOrder(P("nest"));
  const std::vector<std::string> sub = kwtest::ListingOrder(P("nest/sub"));
  ASSERT_EQ(flat.size(), 8u);
  ASSERT_EQ(nest.size(), 4u);
  ASSERT_EQ(sub.size(), 4u);
  struct Row {
    const char* what;
    const char* failing;  // the folder whose listing fails
    size_t after;         // the entries it gives first
    bool copy;            // copyDirectory of it (else GetFileList)
  };
  const std::vector<Row> rows = {{"file list at the first entry", "flat", 0, false},
                                 {"file list after 5", "flat", 5, false},
                                 {"copy at the first entry", "flat", 0, true},
                                 {"copy after 5", "flat", 5, true},
                                 {"copy, a sub-folder after 2", "sub", 2, true}};
  const std::string log = EvDebug().getLogFilePath();
  EvDebug().DebugLvl("[test]", 0, "start");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool inSub = std::string(row.failing) == "sub";
    const std::string src = P(inSub ? "nest" : "flat");
    const std::string failing = inSub ? src + "/sub" : src;
    // What must come out: the files met before the failure, in walk order.
    std::set<std::string> expected;
    if (inSub) {
      for (const std::string& name : nest) {
        if (name != "sub") {
          expected.insert(name);
          continue;
        }
        for (size_t i = 0; i < row.after; ++i) expected.insert("sub/" + sub[i]);
        break;
      }
    } else {
      expected.insert(flat.begin(), flat.begin() + row.after);
    }
    const std::string dst = P("dst" + std::to_string(n++));
    std::list<std::string> names;
    kwtreetest::FailListingAfter(inSub ? "sub" : "flat", row.after, EIO);
    const bool done =
        row.copy ? copyDirectory(src.c_str(), dst.c_str(), false) : GetFileList(src, names);
    kwtreetest::FailListingAfter("", 0, 0);
    EXPECT_FALSE(done);
    std::set<std::string> got;
    if (row.copy) {
      std::vector<std::string> files;
      if (Exists(dst)) GetRecursiveFilesNFol(dst, files);
      for (const std::string& f : files)
        if (!IsADirectory((dst + "/" + f).c_str())) got.insert(f);
    } else {
      got = Sorted(names);
    }
    EXPECT_EQ(got, expected);
    const std::string text = Read(log);
    const std::string line =
        row.after == 0 ? "Unable to get entry on directory [" + failing + "] with error: ["
                       : "Failed to get entry in the dir [" + failing + "] with error [";
    EXPECT_NE(text.find(line), std::string::npos) << text.substr(0, 4000);
  }
}

TEST_F(FileUtils, CopyFailsOnAPipeWithoutOpeningIt) {
  Write("src/a", "A");
  ASSERT_EQ(mkfifo(P("src/pipe").c_str(), 0644), 0);
  // A writer that can only open the pipe while someone holds it open for
  // reading: it sees (and releases) a copy that waits on the pipe.
  std::atomic<bool> done(false);
  std::atomic<bool> pipeWasOpened(false);
  std::thread writer([&]() {
    while (!done) {
      int fd = open(P("src/pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        pipeWasOpened = true;
        close(fd);
      }
      kwclock::SleepMs(2);
    }
  });
  bool copied = copyDirectory(P("src").c_str(), P("dst").c_str(), false);
  done = true;
  writer.join();
  EXPECT_FALSE(copied);
  EXPECT_FALSE(pipeWasOpened);
  EXPECT_FALSE(Exists(P("dst/pipe")));
}

TEST_F(FileUtils, CopyKeepsLinksAsLinksAndNeverWritesThroughThem) {
  std::string out = MakeOutside();
  Write("src/a", "A");
  Link(out, "src/toOutsideDir");
  Link(out + "/secret", "src/toOutsideFile");
  Link("a", "src/relative");
  EXPECT_TRUE(copyDirectory(P("src").c_str(), P("dst").c_str(), false));
  EXPECT_TRUE(IsLink(P("dst/toOutsideDir")));
  EXPECT_TRUE(IsLink(P("dst/toOutsideFile")));
  EXPECT_TRUE(IsLink(P("dst/relative")));
  EXPECT_EQ(Read(P("dst/relative")), "A");
  char buf[256] = {0};
  ASSERT_GT(readlink(P("dst/toOutsideDir").c_str(), buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(std::string(buf), out);

  // A link standing at a folder's place in the target is not written through.
  std::string out2 = MakeOutside();
  Write("src2/sub/f", "new");
  Mkdir("dst2");
  Link(out2, "dst2/sub");
  EXPECT_FALSE(copyDirectory(P("src2").c_str(), P("dst2").c_str(), false));
  EXPECT_FALSE(Exists(out2 + "/f"));

  // A link standing at a file's place in the target is replaced, not written through.
  Write("src3/secret", "overwrite");
  Mkdir("dst3");
  Link(out2 + "/secret", "dst3/secret");
  EXPECT_TRUE(copyDirectory(P("src3").c_str(), P("dst3").c_str(), false));
  EXPECT_EQ(Read(out2 + "/secret"), "keep me");
  EXPECT_FALSE(IsLink(P("dst3/secret")));
  EXPECT_EQ(Read(P("dst3/secret")), "overwrite");
  TearOutside();
}

TEST_F(FileUtils, MoveDirectoryRenamesOrCopiesAndReportsLeftovers) {
  // Same file system, free target: a rename.
  Write("src/a", "A");
  Write("src/sub/b", "B");
  Link("a", "src/l");
  struct stat before;
  ASSERT_EQ(stat(P("src/a").c_str(), &before), 0);
  EXPECT_TRUE(MoveDirectory(P("src").c_str(), P("dst").c_str()));
  EXPECT_FALSE(Exists(P("src")));
  EXPECT_EQ(Read(P("dst/sub/b")), "B");
  EXPECT_TRUE(IsLink(P("dst/l")));
  struct stat after;
  ASSERT_EQ(stat(P("dst/a").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A target that holds something already: merged by copy and delete.
  Write("src2/a", "new");
  Write("src2/sub/c", "C");
  Write("dst2/old", "O");
  EXPECT_TRUE(MoveDirectory(P("src2").c_str(), P("dst2").c_str()));
  EXPECT_FALSE(Exists(P("src2")));
  EXPECT_EQ(Read(P("dst2/a")), "new");
  EXPECT_EQ(Read(P("dst2/sub/c")), "C");
  EXPECT_EQ(Read(P("dst2/old")), "O");

  // Missing source.
  EXPECT_FALSE(MoveDirectory(P("none").c_str(), P("dst3").c_str()));
  // A plain file is not a folder to move.
  Write("plain", "x");
  EXPECT_FALSE(MoveDirectory(P("plain").c_str(), P("dst4").c_str()));
  EXPECT_TRUE(Exists(P("plain")));

  // A source file that cannot be deleted: copied, kept, and the move fails.
  Write("src5/ro/f", "F");
  Write("src5/g", "G");
  Write("dst5/keep", "K");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(dir_));
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KW_CHILD_CHECK(f, chmod(P("src5/ro").c_str(), 0555) == 0);
    KW_CHILD_CHECK(f, !MoveDirectory(P("src5").c_str(), P("dst5").c_str()));
    KW_CHILD_CHECK(f, Exists(P("src5/ro/f")));
    KW_CHILD_CHECK(f, Read(P("dst5/ro/f")) == "F");
    KW_CHILD_CHECK(f, Read(P("dst5/g")) == "G");
    KW_CHILD_CHECK(f, !Exists(P("src5/g")));
    KW_CHILD_CHECK(f, chmod(P("src5/ro").c_str(), 0755) == 0);
    return f;
  });
  EXPECT_EQ(failures, "");
}

// A move turns its source once and works from the folder that holds it: with
// that folder renamed while the move copies (the target holds a file, so the
// rename of the whole source is refused and the tree is copied), the rest of
// the source is copied from where it stands and the emptied source folder is
// removed there; a folder put at the old name, with a folder of the source's
// name in it, is left as it is.
TEST_F(FileUtils, AMoveWorksFromTheSourceFolderHeldWhenTheFolderAboveIsRenamed) {
  const int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) Write("above/src/f" + std::to_string(i), "content");
  Write("dst/old", "O");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, P("dst").c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::atomic<bool> done{false};
  int leftAtRename = -1;
  std::thread renamer([&]() {
    char events[4096];
    // The first entry the copy puts in the target: the folder above the
    // source goes elsewhere and another one, with a "src" of its own, takes
    // its name.
    while (!done.load() && ::read(watch, events, sizeof(events)) <= 0) std::this_thread::yield();
    if (done.load()) return;
    if (::rename(P("above").c_str(), P("moved").c_str()) != 0) return;
    std::vector<std::string> left;
    kwfolder::Folder src = HeldAt(P("moved/src"));
    if (src.List(left).IsSuccess()) leftAtRename = static_cast<int>(left.size());
    if (::mkdir(P("above").c_str(), 0755) == 0 && ::mkdir(P("above/src").c_str(), 0755) == 0)
      std::ofstream(P("above/src/other")) << "not the source";
  });
  const bool moved = MoveDirectory(P("above/src").c_str(), P("dst").c_str());
  done = true;
  renamer.join();
  ::close(watch);
  EXPECT_GT(leftAtRename, 0) << "the folder above was renamed while the move ran";
  EXPECT_TRUE(moved);
  EXPECT_FALSE(Exists(P("moved/src"))) << "the source folder is removed where it stands";
  EXPECT_EQ(Read(P("above/src/other")), "not the source");
  std::list<std::string> atName;
  EXPECT_TRUE(GetFileList(P("above/src"), atName));
  EXPECT_EQ(atName, std::list<std::string>{"other"});
  std::list<std::string> copied;
  EXPECT_TRUE(GetFileList(P("dst"), copied));
  EXPECT_EQ(copied.size(), kFiles + 1u);
  EXPECT_EQ(Read(P("dst/f0")), "content");
}

// A folder below the host's root (cache/A) is swapped again and again for a
// link to an outside folder that holds the same names, while each call
// repeats: a copy into it (a link among the files), a copy into the folder
// that holds it (A then a folder of the copy's target), a move out of it (a
// rename, and a copy with the removal of the sources), a creation below it,
// a removal of a folder in it. Each reaches its folders from the root's
// handle, a link leading out of the root refused, so the outside folder
// keeps every file and gains nothing; between the swaps the calls work.
TEST_F(FileUtils, AFolderSwappedForALinkNeverTurnsACopyMoveOrCreationOutside) {
  const int kCalls = 200;
  const std::string cache = host_.Path() + "/cache";
  const std::string inside = cache + "/A", link = cache + "/Swap";
  const std::string out = MakeOutside();
  for (const std::string& base : {inside, out})
    for (int i = 0; i < 2 * kCalls; ++i) {
      const std::string src = base + "/src" + std::to_string(i);
      ASSERT_TRUE(kwtest::WriteTextFile(src + "/f", "f" + std::to_string(i)));
      ASSERT_TRUE(kwtest::WriteTextFile(src + "/sub/g", "g" + std::to_string(i)));
      if (i < kCalls) {
        ASSERT_TRUE(kwtest::WriteTextFile(base + "/del" + std::to_string(i) + "/d", "d"));
      }
    }
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/from/f", "copied"));
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/from/sub/g", "copied"));
  // A tree whose folder A lands on the swapped folder, a folder of the
  // copy's target.
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/fromA/A/copied/f", "copied"));
  ASSERT_EQ(symlink("f", (cache + "/from/link").c_str()), 0);
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(kwtest::WriteTextFile(cache + "/busy" + std::to_string(i) + "/mine", "m"));
  ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
  ASSERT_EQ(kwtest::TreePicture(out).size(), 1 + 2 * kCalls * 4u + kCalls * 2u);

  struct Row {
    const char* what;
    std::function<bool(const std::string& n, int i)> call;
  };
  const std::vector<Row> rows = {
      {"copy into",
       [&](const std::string& n, int) {
         return copyDirectory((cache + "/from").c_str(), (inside + "/copy" + n).c_str(), false);
       }},
      {"copy into a target whose folder is swapped",
       [&](const std::string&, int) {
         return copyDirectory((cache + "/fromA").c_str(), cache.c_str(), false);
       }},
      {"move by rename",
       [&](const std::string& n, int) {
         return MoveDirectory((inside + "/src" + n).c_str(), (cache + "/renamed" + n).c_str());
       }},
      {"move by copy",
       [&](const std::string&, int i) {
         const std::string n = std::to_string(kCalls + i);
         return MoveDirectory((inside + "/src" + n).c_str(),
                              (cache + "/busy" + std::to_string(i)).c_str());
       }},
      {"creation", [&](const std::string& n,
                       int) { return recursiveCreateDir((inside + "/new" + n + "/sub").c_str()); }},
      {"removal",
       [&](const std::string& n, int) {
         std::string error;
         return RemoveDir(HeldAt(cache), (inside + "/del" + n).c_str(), error) == 0 &&
                !Exists(inside + "/del" + n);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::map<std::string, std::string> picture = kwtest::TreePicture(out);
    int done = 0;
    kwtest::LinkSwapper swapper(inside, link);
    for (int i = 0; i < kCalls; ++i) {
      swapper.AwaitSwap();
      if (row.call(std::to_string(i), i)) ++done;
    }
    const long swaps = swapper.Stop();
    EXPECT_EQ(kwtest::TreePicture(out), picture) << "the outside folder changed";
    EXPECT_GT(swaps, 100);
    EXPECT_GT(done, 0) << "between the swaps the calls work";
    std::printf("%s: %d of %d calls done, %ld swaps\n", row.what, done, kCalls, swaps);
  }
}

// The names, in order, joined by ",".
std::string JoinedNames(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

std::vector<FileUtils::LinkRow> FileUtils::LinkRows(const std::string& cache,
                                                    const std::string& store) {
  return {
      {"size",
       [=](const std::string& b) {
         uint64_t size = 0;
         const bool done = GetDirectorySize(b.c_str(), size);
         return std::to_string(done) + ":" + std::to_string(size);
       },
       "1:10"},
      {"folder emptiness",
       [=](const std::string& b) { return std::to_string(IsFolderEmpty((b + "/empty").c_str())); },
       "1"},
      {"folders",
       [=](const std::string& b) {
         std::list<std::string> names;
         const bool done = GetFolderList(b, names);
         return std::to_string(done) + ":" + JoinedNames(Sorted(names));
       },
       "1:empty,gone,gone2,into,m,sub"},
      {"files",
       [=](const std::string& b) {
         std::list<std::string> names;
         const bool done = GetFileList(b, names);
         return std::to_string(done) + ":" + JoinedNames(Sorted(names));
       },
       "1:a"},
      {"all files",
       [=](const std::string& b) {
         std::vector<std::string> files;
         const bool done = GetAllFilesInDir(b + "/sub", "", files, true);
         return std::to_string(done) + ":" + JoinedNames(Sorted(files));
       },
       "1:b"},
      {"tree",
       [=](const std::string& b) {
         std::vector<std::string> items;
         const bool done = GetRecursiveFilesNFol(b + "/m", items);
         return std::to_string(done) + ":" + JoinedNames(Sorted(items));
       },
       "1:f,f/keep"},
      {"entries",
       [=](const std::string& b) {
         std::set<std::string> names;
         const bool done = ForEachFolderEntry((b + "/sub").c_str(), [&](const char* name) {
           names.insert(name);
           return true;
         });
         return std::to_string(done) + ":" + JoinedNames(names);
       },
       "1:b"},
      {"copy out of it",
       [=](const std::string& b) {
         const std::string to = P("copied-" + b.substr(b.rfind('/') + 1));
         const bool done = copyDirectory((b + "/sub").c_str(), to.c_str(), false);
         return std::to_string(done) + ":" + Read(to + "/b");
       },
       "1:defg"},
      {"copy into it",
       [=](const std::string& b) {
         const bool done = copyDirectory((cache + "/from").c_str(), (b + "/into/c").c_str(), false);
         return std::to_string(done) + ":" + Read(store + "/into/c/f");
       },
       "1:from"},
      {"creation",
       [=](const std::string& b) {
         const bool done = recursiveCreateDir((b + "/new/deeper").c_str());
         return std::to_string(done) + ":" +
                std::to_string(IsADirectory((store + "/new/deeper").c_str()));
       },
       "1:1"},
      {"deletion",
       [=](const std::string& b) {
         std::string error;
         const bool done = DeleteDir(b + "/gone", error);
         return std::to_string(done) + ":" + std::to_string(Exists(store + "/gone"));
       },
       "1:0"},
      {"platform removal",
       [=](const std::string& b) {
         std::string error;
         const bool done = RemoveDir(HeldAt(cache), (b + "/gone2").c_str(), error) == 0;
         return std::to_string(done) + ":" + std::to_string(Exists(store + "/gone2"));
       },
       "1:0"},
      {"move",
       [=](const std::string& b) {
         const std::string to = P("moved-" + b.substr(b.rfind('/') + 1));
         const bool done = MoveDirectory((b + "/m").c_str(), to.c_str());
         return std::to_string(done) + ":" + Read(to + "/f/keep") +
                std::to_string(Exists(store + "/m"));
       },
       "1:k0"},
  };
}

// A folder of the software cache named through a link: a link that stays in
// the cache (relative, or absolute with the cache root's path) is followed by
// every function, as if the folder were named by its own path; one that
// leads out of the cache fails each function with the refusal line, and the
// outside folder stays as it was. A link that is itself what a deletion
// removes goes as the link.
TEST_F(FileUtils, ALinkInsideTheCacheIsFollowedAndALinkLeadingOutIsRefusedWithItsLine) {
  const std::string cache = kwhost::SoftwareCacheRoot();
  const std::string store = cache + "/store";
  const std::string out = MakeOutside();
  for (const std::string& base : {store, out}) {
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/a", "abc"));
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/sub/b", "defg"));
    for (const char* name : {"empty", "gone/x", "gone2/x", "m/f", "into"})
      ASSERT_TRUE(kwtest::WriteTextFile(base + "/" + name + "/keep", "k"));
    ASSERT_EQ(unlink((base + "/empty/keep").c_str()), 0);
    ASSERT_EQ(unlink((base + "/into/keep").c_str()), 0);
  }
  ASSERT_TRUE(kwtest::WriteTextFile(cache + "/from/f", "from"));
  ASSERT_EQ(symlink("store", (cache + "/relative").c_str()), 0);
  ASSERT_EQ(symlink(store.c_str(), (cache + "/absolute").c_str()), 0);
  ASSERT_EQ(symlink(out.c_str(), (cache + "/out").c_str()), 0);
  const std::map<std::string, std::string> picture = kwtest::TreePicture(out);
  const std::string log = EvDebug().getLogFilePath();

  const std::vector<LinkRow> rows = LinkRows(cache, store);
  for (const char* link : {"relative", "absolute"}) {
    // Each followed through one link, then made again for the other.
    for (const LinkRow& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " through the " + link + " link");
      EXPECT_EQ(row.run(cache + "/" + link), row.followed);
    }
    ASSERT_TRUE(kwtest::WriteTextFile(store + "/gone/x/keep", "k"));
    ASSERT_TRUE(kwtest::WriteTextFile(store + "/gone2/x/keep", "k"));
    ASSERT_TRUE(kwtest::WriteTextFile(store + "/m/f/keep", "k"));
    ASSERT_TRUE(DeleteDir(store + "/into/c"));
    ASSERT_TRUE(DeleteDir(store + "/new"));
    for (const char* copy : {"copied-", "moved-"})
      ASSERT_TRUE(DeleteDir(P(std::string(copy) + link)));
  }
  const std::string refusal = kwfolder::RefusalLine(cache + "/out", out, cache);
  for (const LinkRow& row : rows) {
    SCOPED_TRACE(std::string(row.what) + " through the link leading out");
    const size_t before = Read(log).size();
    const std::string got = row.run(cache + "/out");
    EXPECT_EQ(got.substr(0, 2), row.what == std::string("folder emptiness") ? "0" : "0:") << got;
    EXPECT_NE(Read(log).substr(before).find(refusal), std::string::npos)
        << Read(log).substr(before);
    EXPECT_EQ(kwtest::TreePicture(out), picture) << "the outside folder changed";
  }
  // A deletion tells the refusal in its error; the link itself goes as the link.
  std::string error;
  EXPECT_FALSE(DeleteDir(cache + "/out/sub", error));
  EXPECT_EQ(error, refusal);
  EXPECT_TRUE(DeleteDir(cache + "/out", error)) << error;
  EXPECT_FALSE(Exists(cache + "/out"));
  EXPECT_EQ(kwtest::TreePicture(out), picture);
  TearOutside();
}

TEST_F(FileUtils, Listings) {
  Write("r/a", "1");
  Write("r/b", "2");
  Write("r/c/g", "3");
  Write("r/c/h/i", "4");
  std::string out = MakeOutside();
  Link(out, "r/escape");

  std::list<std::string> folders = {"pre"};
  EXPECT_TRUE(GetFolderList(P("r"), folders));
  EXPECT_EQ(Sorted(folders), (std::set<std::string>{"pre", "c"}));
  std::list<std::string> files;
  EXPECT_TRUE(GetFileList(P("r"), files));
  EXPECT_EQ(Sorted(files), (std::set<std::string>{"a", "b", "escape"}));
  std::list<std::string> none;
  EXPECT_TRUE(GetItemList(P("r"), none, 3));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(GetFolderList(P("missing"), none));

  std::vector<std::string> all;
  EXPECT_TRUE(GetAllFilesInDir(P("r"), "", all, true));
  EXPECT_EQ(Sorted(all), (std::set<std::string>{"a", "b", "escape", "c/g", "c/h/i"}));
  std::vector<std::string> top;
  EXPECT_TRUE(GetAllFilesInDir(P("r"), "", top, false));
  EXPECT_EQ(Sorted(top), (std::set<std::string>{"a", "b", "escape"}));
  std::vector<std::string> sub;
  EXPECT_TRUE(GetAllFilesInDir(P("r"), "c", sub, true));
  EXPECT_EQ(Sorted(sub), (std::set<std::string>{"c/g", "c/h/i"}));
  std::vector<std::string> back;
  EXPECT_TRUE(GetAllFilesInDir(dir_ + "\\r", "", back, false));
  EXPECT_EQ(Sorted(back), Sorted(top));

  std::vector<std::string> items;
  EXPECT_TRUE(GetRecursiveFilesNFol(P("r"), items));
  EXPECT_EQ(Sorted(items), (std::set<std::string>{"a", "b", "escape", "c", "c/g", "c/h", "c/h/i"}));
  // Every folder comes before its contents.
  auto pos = [&](const std::string& s) {
    return std::find(items.begin(), items.end(), s) - items.begin();
  };
  EXPECT_LT(pos("c"), pos("c/g"));
  EXPECT_LT(pos("c/h"), pos("c/h/i"));
  // A later call with another starting folder lists relative to it.
  std::vector<std::string> inner;
  EXPECT_TRUE(GetRecursiveFilesNFol(P("r/c"), inner));
  EXPECT_EQ(Sorted(inner), (std::set<std::string>{"g", "h", "h/i"}));
  std::vector<std::string> trailing;
  EXPECT_TRUE(GetRecursiveFilesNFol(P("r/c/"), trailing));
  EXPECT_EQ(Sorted(trailing), (std::set<std::string>{"g", "h", "h/i"}));
  std::vector<std::string> nothing;
  EXPECT_TRUE(GetRecursiveFilesNFol(P("r/a"), nothing));
  EXPECT_TRUE(GetRecursiveFilesNFol(P("missing"), nothing));
  EXPECT_TRUE(nothing.empty());
  TearOutside();
}

TEST_F(FileUtils, RemoveExtraFilesFromList) {
  std::list<std::string> list = {"a", "b", "a", "c"};
  std::list<std::string> keep = {"a", "c"};
  EXPECT_TRUE(RemoveExtraFilesFromList(list, keep));
  EXPECT_EQ(list, (std::list<std::string>{"a", "a", "c"}));
  EXPECT_EQ(keep, (std::list<std::string>{"a", "c"}));
}

TEST_F(FileUtils, ProcessAndIdentity) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<int>(getpid()));
  int dummy = 0;
  const uid_t euid = geteuid();
  EXPECT_FALSE(KWImpersonateLoggedOnUser(&dummy));

  struct Case {
    const char* label;
    std::string user;
    std::string password;
    bool result;
  } cases[] = {
      {"nobody to impersonate", "", "", true},
      {"no user, a password", "", "pw", true},
      {"a user without password is not impersonated", "root", "", false},
      {"a user with a password: not possible on UNIX", "root", "pw", false},
      {"unknown user", "no-such-user-kw", "pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    void* token = &dummy;
    EXPECT_EQ(doImpersonateUser(c.user, c.password, &token), c.result);
    if (c.user.empty() || c.password.empty() || c.user == "no-such-user-kw") {
      EXPECT_EQ(token, nullptr);
    }
    // Nothing here changes who the process is.
    EXPECT_EQ(geteuid(), euid);
  }

  unsigned int code = 77;
  EXPECT_TRUE(LaunchAppGetExitCode("/bin/false", true, &code, nullptr));
  EXPECT_EQ(code, 77u);
}

TEST_F(FileUtils, PhysicalNodeNameFromTheRegistry) {
  std::string name = "stale";
  EXPECT_EQ(GetPhysicalNodeNameFromReg(name), 0);
  EXPECT_EQ(name, "");
  ASSERT_TRUE(kwregistry::SeedString("", "sPhysicalNodeName", "node-7"));
  EXPECT_EQ(GetPhysicalNodeNameFromReg(name), 1);
  EXPECT_EQ(name, "node-7");
}

}  // namespace
