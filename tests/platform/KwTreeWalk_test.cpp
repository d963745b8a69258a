// The folder tree walk without recursion on real trees: chains ten thousand
// levels deep removed on a small stack with a handful of descriptors (through
// every remover built on the walk), every entry visited once at its level,
// links never entered, the handles held bounded whatever the depth and fewer
// when the process may open no more, a folder moved out of the tree during
// the walk (at every depth, within the handles held and above them, and
// against a removal racing a writer), the depth of a tree, and the folder a
// visitor is handed judging a link against the walked folder's root.
#include "platform/KwTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/CTqFile.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "support/ChildProcessTest.h"
#include "support/DeepChain.h"
#include "support/MoveOutWriter.h"
#include "support/OpenDescriptors.h"
#include "support/TempHostRoot.h"

namespace {

// A removal of the entry name of the open folder dirFd built on the walk
// alone (files removed on the way in, folders on the way out), for the
// walk's own guarantees: a failure does not stop the rest, the first one is
// returned (a missing entry is no failure).
CTqError RemoveOnTheWalk(int dirFd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CTqError();
    return CTqError::FromErrno(errno, path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return CTqError::FromErrno(errno, path);
    return CTqError();
  }
  kwio::KwFd folder(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return CTqError::FromErrno(errno, path);
  CTqError first;
  auto note = [&first](int code, const std::string& where) {
    if (!first.IsError()) first = CTqError::FromErrno(code, where);
  };
  kwtree::Visitor visitor;
  visitor.kindsFromListing = true;  // a file or link is removed whatever it holds
  visitor.enter = [&](const kwtree::Entry& e) {
    if (!S_ISDIR(e.st.st_mode) && ::unlinkat(e.dirFd, e.name, 0) != 0 && errno != ENOENT)
      note(errno, e.path);
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    if (::unlinkat(e.dirFd, e.name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno, e.path);
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int code) {
    note(code, e.path);
    return kwtree::Next::kGoOn;
  };
  CTqError walked = kwtree::Walk(folder.get(), path, visitor);
  folder.reset();
  if (walked.IsError()) return walked;
  if (first.IsError()) return first;
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return CTqError::FromErrno(errno, path);
  return CTqError();
}

const int kDeep = 10000;

std::string MakeFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0755);
  return path;
}

bool WriteFile(const std::string& path, const std::string& text) {
  kwio::KwFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every remover built on the walk takes a chain deeper than any path on a
// thread with a 256 KiB stack (the recursive removal needs some hundred bytes
// of stack per level) while the process may open only a few more descriptors
// than it holds (the recursive removal held one per level): the chain goes
// whole, and what stands beside it stays.
TEST(TreeWalk, ChainsTenThousandLevelsDeepGoOnASmallStackWithAFewDescriptors) {
  if (!kwtest::RunInChildWithin(120000)) return;
  kwtest::TempHostRoot host;
  struct Remover {
    const char* what;
    int levels;
    std::function<bool(const std::string& folder, const std::string& name)> remove;
  };
  // The removers built on the walk alone get a shallower chain: the
  // descriptor limit alone stops a removal that holds one per level.
  const std::vector<Remover> removers = {
      {"a removal on the walk", kDeep,
       [](const std::string& folder, const std::string& name) {
         kwio::KwFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return RemoveOnTheWalk(fd.get(), name.c_str(), folder + "/" + name).IsSuccess();
       }},
      {"kwfolder::Folder::Remove", kDeep,
       [](const std::string& folder, const std::string& name) {
         kwfolder::Folder reached;
         return kwfolder::Reach(folder, folder, kwfolder::kNone, reached).IsSuccess() &&
                reached.Remove(name).IsSuccess();
       }},
      {"kwsafe::RemoveFoldersNamed", kDeep,
       [](const std::string& folder, const std::string& name) {
         kwfolder::Folder reached;
         return kwfolder::Reach(folder, folder, kwfolder::kNone, reached).IsSuccess() &&
                kwsafe::RemoveFoldersNamed(reached, name) == 1;
       }},
  };
  for (size_t i = 0; i < removers.size(); ++i) {
    const Remover& r = removers[i];
    SCOPED_TRACE(r.what);
    const std::string folder = MakeFolder(host.Sub("rm-" + std::to_string(i)));
    ASSERT_TRUE(WriteFile(folder + "/beside", "stays"));
    ASSERT_TRUE(kwtest::MakeDeepChain(folder, "chain", r.levels));
    // A second branch below the top, so that the walk climbs back a long way.
    ASSERT_TRUE(kwtest::MakeDeepChain(folder + "/chain", "second", 50));

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(kwtest::OpenDescriptors() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    bool removed = false;
    ASSERT_TRUE(
        kwtest::RunOnSmallStack(256 * 1024, [&]() { removed = r.remove(folder, "chain"); }));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(removed);
    EXPECT_FALSE(Exists(folder + "/chain"));
    EXPECT_TRUE(Exists(folder + "/beside"));
    if (Exists(folder + "/chain")) kwtest::RemoveDeepChain(folder, "chain");
  }
}

// CTqDirectory::Walk, which the folder checksums and listings use, walks a
// chain deeper than any path under the same limits and finds its file.
TEST(TreeWalk, TheDirectoryWalkGoesDownAChainWithAFewDescriptors) {
  if (!kwtest::RunInChildWithin(120000)) return;
  kwtest::TempHostRoot host;
  const std::string folder = MakeFolder(host.Sub("walk"));
  ASSERT_TRUE(kwtest::MakeDeepChain(folder, "chain", 3000));
  struct Found {
    int files = 0;
    int folders = 0;
  } found;
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(kwtest::OpenDescriptors() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  CTqError walked;
  ASSERT_TRUE(kwtest::RunOnSmallStack(256 * 1024, [&]() {
    walked = CTqDirectory::Walk(folder.c_str(), &found, -1, true,
                                [](const char*, const char*, bool isFolder, void* context) {
                                  Found& f = *static_cast<Found*>(context);
                                  ++(isFolder ? f.folders : f.files);
                                  return CTqError();
                                });
  }));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(walked.IsSuccess()) << walked.AsString();
  EXPECT_EQ(found.files, 1);
  EXPECT_EQ(found.folders, 3000);
  EXPECT_TRUE(kwtest::RemoveDeepChain(folder, "chain"));
}

// What a walk reported, as "level kind path" lines (kind: d folder, f file,
// l link), in the order of the calls.
struct Seen {
  std::vector<std::string> entered;
  std::vector<std::string> left;
};

TEST(TreeWalk, EveryEntryIsVisitedOnceAtItsLevelAndALinkIsNeverEntered) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("tree"));
  const std::string outside = MakeFolder(host.Sub("outside"));
  ASSERT_TRUE(WriteFile(outside + "/behind", "x"));
  MakeFolder(root + "/a");
  MakeFolder(root + "/a/b");
  MakeFolder(root + "/a/b/c");
  MakeFolder(root + "/empty");
  ASSERT_TRUE(WriteFile(root + "/a/b/c/deep", "1"));
  ASSERT_TRUE(WriteFile(root + "/a/g", "2"));
  ASSERT_TRUE(WriteFile(root + "/top", "3"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);

  Seen seen;
  bool parentsRight = true;
  kwtree::Visitor visitor;
  auto line = [&](const kwtree::Entry& e) {
    const char kind = S_ISDIR(e.st.st_mode) ? 'd' : S_ISLNK(e.st.st_mode) ? 'l' : 'f';
    return std::to_string(e.level) + " " + kind + " " + e.path.substr(root.size());
  };
  visitor.enter = [&](const kwtree::Entry& e) {
    seen.entered.push_back(line(e));
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    seen.left.push_back(line(e));
    // dirFd is the folder's parent: the folder is its entry of that name.
    struct stat there;
    parentsRight = parentsRight && ::fstatat(e.dirFd, e.name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                   there.st_ino == e.st.st_ino;
    return kwtree::Next::kGoOn;
  };
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(kwtree::Walk(fd.get(), root, visitor).IsSuccess());

  std::vector<std::string> entered = seen.entered;
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered,
            (std::vector<std::string>{"0 d /a", "0 d /empty", "0 f /top", "0 l /link", "1 d /a/b",
                                      "1 f /a/g", "2 d /a/b/c", "3 f /a/b/c/deep"}));
  // A folder is left after all it holds, deepest first.
  std::vector<std::string> left = seen.left;
  auto at = [&](const std::string& l) {
    return std::find(left.begin(), left.end(), l) - left.begin();
  };
  ASSERT_EQ(left.size(), 4u);
  EXPECT_LT(at("2 d /a/b/c"), at("1 d /a/b"));
  EXPECT_LT(at("1 d /a/b"), at("0 d /a"));
  EXPECT_LT(at("0 d /empty"), 4);
  EXPECT_TRUE(parentsRight);
  for (const std::string& l : seen.entered) EXPECT_EQ(l.find("behind"), std::string::npos) << l;
}

// The walk holds the same bounded number of descriptors at the bottom of a
// chain two thousand levels deep as at the bottom of one as deep as the
// handles it holds (the caller's root handle counted), and none after it.
TEST(TreeWalk, TheDescriptorsHeldDoNotGrowWithTheDepth) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("tree"));
  ASSERT_TRUE(kwtest::MakeDeepChain(root, "d", 2000));
  const int before = kwtest::OpenDescriptors();
  int most = 0, atHeldDepth = 0;
  int files = 0;
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    const int now = kwtest::OpenDescriptors() - before;
    most = std::max(most, now);
    if (e.level == kwtree::kHeldFolders) atHeldDepth = now;
    if (!S_ISDIR(e.st.st_mode)) ++files;
    return kwtree::Next::kGoOn;
  };
  {
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(kwtree::Walk(fd.get(), root, visitor).IsSuccess());
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(atHeldDepth, kwtree::kHeldFolders + 1);
  EXPECT_EQ(most, atHeldDepth);
  EXPECT_EQ(kwtest::OpenDescriptors(), before);
  EXPECT_TRUE(kwtest::RemoveDeepChain(root, "d"));
}

// When the process may open only two descriptors beside the root's, the
// walk lets go of the handles it holds above the folder it is in and still
// walks the whole tree: a chain three times as deep as the handles it holds,
// and a second chain below its second folder, to climb back to.
TEST(TreeWalk, WithFewDescriptorsLeftTheWalkLetsGoOfTheHandlesAboveAndGoesOn) {
  if (!kwtest::RunInChildWithin(60000)) return;  // the limit is the whole process's
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("tree"));
  const int levels = 3 * kwtree::kHeldFolders;
  ASSERT_TRUE(kwtest::MakeDeepChain(root, "d", levels));
  ASSERT_TRUE(kwtest::MakeDeepChain(root + "/d/d", "e", kwtree::kHeldFolders + 2));
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int folders = 0, files = 0;
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    ++(S_ISDIR(e.st.st_mode) ? folders : files);
    return kwtree::Next::kGoOn;
  };
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // The count includes its own listing's descriptor and the entries "." and "..".
  tight.rlim_cur = static_cast<rlim_t>(kwtest::OpenDescriptors() - 3 + 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const CTqError walked = kwtree::Walk(fd.get(), root, visitor);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(walked.IsSuccess()) << walked.AsString();
  EXPECT_EQ(folders, levels + kwtree::kHeldFolders + 2);
  EXPECT_EQ(files, 2);
}

// A folder moved out of the tree while the walk is below it ends the walk
// with ESTALE before the walk works in that folder again: no leave is told
// in it and none of its entries is visited, and the walk never comes into
// the folder it was moved to. The tree: root/a/{b/{c/<chain of d>/leaf, x/f,
// y/f}, f}. Within the handles the walk holds, it finds the move at its next
// step back, whichever of the folders above it moved; above a chain deeper
// than those handles, it climbs back through ".." and finds the move when it
// comes back to the moved folder (leaving only the folders below it). A
// folder put in the place of one the walk has yet to visit, once the folder
// holding it has left the tree, is told to enter as the entry the walk saw
// but not entered: the walk finds the move once it has opened it.
TEST(TreeWalk, AFolderMovedOutOfTheTreeIsNotWorkedInAgain) {
  kwtest::TempHostRoot host;
  const int deep = kwtree::kHeldFolders + 2;  // a chain of d deeper than the handles held
  std::string chain;                          // "/d/d/..." as deep as that
  std::vector<std::string> chainLeft;         // its folders, deepest first
  for (int k = 0; k < deep; ++k) chain += "/d";
  for (int k = deep; k > 0; --k) chainLeft.push_back("/a/b/c" + chain.substr(0, 2 * k));
  struct Row {
    const char* what;
    int levels;         // the folders d below c
    std::string moved;  // the folder that moves, below the root
    bool swapIn;        // as the walk leaves the first of b's folders (else at the leaf), and
                        // a foreign folder takes the name of the next one
    std::vector<std::string> left;  // the leaves told after the move
  };
  const std::vector<Row> rows = {
      {"the folder the walk is in", 0, "/a/b/c", false, {}},
      {"the folder above it", 0, "/a/b", false, {}},
      {"a folder two above it", 0, "/a", false, {}},
      {"a folder held, at the bottom of a chain deeper than the handles held",
       deep,
       "/a/b/c" + chain.substr(0, 2 * (deep - 2)),
       false,
       {}},
      {"a folder above the handles held", deep, "/a/b", false, chainLeft},
      {"the folder the walk is in, a foreign one put in place of its next folder",
       0,
       "/a/b",
       true,
       {}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string root = MakeFolder(host.Sub("tree" + std::to_string(n)));
    const std::string elsewhere = MakeFolder(host.Sub("elsewhere" + std::to_string(n++)));
    MakeFolder(root + "/a");
    MakeFolder(root + "/a/b");
    MakeFolder(root + "/a/b/c");
    for (const char* folder : {"/a/b/x", "/a/b/y"}) {
      MakeFolder(root + folder);
      ASSERT_TRUE(WriteFile(root + folder + "/f", "1"));
    }
    ASSERT_TRUE(WriteFile(root + "/a/f", "1"));
    if (row.levels > 0)
      ASSERT_TRUE(kwtest::MakeDeepChain(root + "/a/b/c", "d", row.levels));
    else
      ASSERT_TRUE(WriteFile(root + "/a/b/c/leaf", "leaf"));
    const std::string foreign = MakeFolder(elsewhere + "/foreign");
    ASSERT_TRUE(WriteFile(foreign + "/theirs", "keep"));
    struct stat outside;
    ASSERT_EQ(::stat(elsewhere.c_str(), &outside), 0);
    // The first of b's folders the walk leaves, and the one it visits next.
    std::vector<std::string> bFolders;
    for (const std::string& name : kwtest::ListingOrder(root + "/a/b"))
      bFolders.push_back("/a/b/" + name);

    bool moved = false, outsideReached = false;
    std::vector<std::string> after;  // what the walk told after the move
    auto move = [&]() {
      EXPECT_EQ(::rename((root + row.moved).c_str(), (elsewhere + "/moved").c_str()), 0);
      if (row.swapIn) {
        const std::string next = elsewhere + "/moved" + bFolders[1].substr(row.moved.size());
        EXPECT_EQ(::rename(next.c_str(), (next + "-away").c_str()), 0);
        EXPECT_EQ(::rename(foreign.c_str(), next.c_str()), 0);
      }
      moved = true;
    };
    auto reached = [&](int dirFd) {
      struct stat st;
      outsideReached = outsideReached || (::fstat(dirFd, &st) == 0 && st.st_ino == outside.st_ino &&
                                          st.st_dev == outside.st_dev);
    };
    kwtree::Visitor visitor;
    visitor.enter = [&](const kwtree::Entry& e) {
      reached(e.dirFd);
      if (moved) after.push_back(e.path.substr(root.size()));
      if (!row.swapIn && std::string(e.name) == "leaf") move();
      return kwtree::Next::kGoOn;
    };
    visitor.leave = [&](const kwtree::Entry& e) {
      reached(e.dirFd);
      const std::string path = e.path.substr(root.size());
      if (moved) after.push_back("left " + path);
      if (row.swapIn && !moved && path == bFolders[0]) move();
      return kwtree::Next::kGoOn;
    };
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const CTqError walked = kwtree::Walk(fd.get(), root, visitor);
    const int err = errno;
    ASSERT_TRUE(moved);
    EXPECT_TRUE(walked.IsError());
    EXPECT_EQ(err, ESTALE);
    // The foreign folder is told as the entry it was seen as, never entered.
    std::vector<std::string> told;
    if (row.swapIn) told.push_back(bFolders[1]);
    for (const std::string& l : row.left) told.push_back("left " + l);
    EXPECT_EQ(after, told);
    EXPECT_FALSE(outsideReached);
    if (row.swapIn) {
      EXPECT_TRUE(Exists(elsewhere + "/moved" + bFolders[1].substr(row.moved.size()) + "/theirs"));
    }
  }
}

// While the removal on the walk empties target/A, a writer moves A out of
// the tree as soon as a first folder of A is gone, and an outside folder
// into A under the name of a folder the removal has yet to reach. The
// removal ends without working in A again: the outside folder keeps its
// files. Both ways back to A: the handle the walk holds, and (each folder of
// A holding a chain deeper than the handles held) through "..". A few tries
// a row, each a whole removal, until the writer has moved A.
TEST(TreeWalk, AFolderMovedOutOfTheTreeDuringARemovalIsNotWorkedInAgain) {
  kwtest::TempHostRoot host;
  const int kFolders = 30, kFilesEach = 20;
  struct Row {
    const char* what;
    int chain;  // the levels of a chain in each folder of A
  };
  const std::vector<Row> rows = {{"back to A's handle", 0},
                                 {"back to A through \"..\"", kwtree::kHeldFolders + 2}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string outside = MakeFolder(host.Sub("outside" + std::to_string(n)));
    MakeFolder(outside + "/Moved");
    MakeFolder(outside + "/Victim");
    MakeFolder(outside + "/Victim/kept");
    for (int f = 0; f < 20; ++f)
      ASSERT_TRUE(WriteFile(outside + "/Victim/kept/v" + std::to_string(f), "keep"));
    std::string chosen;
    for (int tries = 0; tries < 3 && chosen.empty(); ++tries) {
      const std::string target = MakeFolder(host.Sub("target" + std::to_string(n++)));
      MakeFolder(target + "/A");
      for (int b = 0; b < kFolders; ++b) {
        const std::string folder = MakeFolder(target + "/A/B" + std::to_string(100 + b));
        for (int f = 0; f < kFilesEach; ++f)
          ASSERT_TRUE(WriteFile(folder + "/f" + std::to_string(f), "x"));
        if (row.chain > 0) {
          ASSERT_TRUE(kwtest::MakeDeepChain(folder, "d", row.chain));
        }
      }
      kwtest::MoveOutWriter writer(target, outside, kFolders);
      ASSERT_TRUE(writer.Ready());
      kwio::KwFd parent(::open(host.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const std::string name = target.substr(host.Path().size() + 1);
      const CTqError removed = RemoveOnTheWalk(parent.get(), name.c_str(), target);
      chosen = writer.Finish();
      if (chosen.empty()) {
        // Nothing left the tree: the removal went through.
        EXPECT_TRUE(removed.IsSuccess()) << removed.AsString();
        EXPECT_FALSE(Exists(target));
        continue;
      }
      EXPECT_TRUE(removed.IsError());
      EXPECT_EQ(kwtest::KeptOutsideFiles(outside), 20u) << "the removal emptied the outside folder";
      // The outside folder back in its place; what the writer moved goes.
      EXPECT_EQ(::rename((outside + "/Moved/A/" + chosen).c_str(), (outside + "/Victim").c_str()),
                0);
      kwtest::RemoveTree(outside + "/Moved/A");
      kwtest::RemoveTree(outside + "/Moved/" + chosen + "-away");
    }
    EXPECT_FALSE(chosen.empty()) << "the writer never moved A";
  }
}

// Another folder put in the place of one the walk has looked at, before the
// walk opens it: the walk refuses it (ESTALE, told to failed as a folder it
// could not open) and enters nothing of it, nor of the folder it replaced.
TEST(TreeWalk, AFolderSwappedInBetweenTheLookAndTheOpenIsNotEntered) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("tree"));
  MakeFolder(root + "/a");
  ASSERT_TRUE(WriteFile(root + "/a/mine", "1"));
  const std::string outside = MakeFolder(host.Sub("outside"));
  ASSERT_TRUE(WriteFile(outside + "/theirs", "keep"));

  std::vector<std::string> entered;
  std::vector<std::pair<std::string, int>> failures;
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    entered.push_back(e.path.substr(root.size()));
    // The walk has looked at a; before it opens it, a goes away and the
    // outside folder takes its name.
    if (std::string(e.name) == "a") {
      EXPECT_EQ(::rename((root + "/a").c_str(), host.Sub("a-away").c_str()), 0);
      EXPECT_EQ(::rename(outside.c_str(), (root + "/a").c_str()), 0);
    }
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    entered.push_back("left " + e.path.substr(root.size()));
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int err) {
    EXPECT_EQ(e.failure, kwtree::Failure::kOpen);
    failures.emplace_back(e.path.substr(root.size()), err);
    return kwtree::Next::kGoOn;
  };
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(kwtree::Walk(fd.get(), root, visitor).IsSuccess());
  EXPECT_EQ(entered, std::vector<std::string>{"/a"});
  EXPECT_EQ(failures, (std::vector<std::pair<std::string, int>>{{"/a", ESTALE}}));

  EXPECT_TRUE(Exists(root + "/a/theirs"));
  EXPECT_TRUE(Exists(host.Sub("a-away/mine")));
}

// What a visitor's failed is told, for each way a folder fails, and what
// each answer does to the rest of the walk. The tree: r/{s/{f1, f2, f3,
// bad/{x}}, t}, bad failing; kGoOn passes over bad, kLeaveFolder passes over
// what s lists after bad and goes on with s's leave and the rest of r, kStop
// ends the walk with bad's error.
TEST(TreeWalk, AFolderThatFailsIsReportedWithWhatFailedAndTheAnswerDecidesWhatFollows) {
  kwtest::TempHostRoot host;
  struct Case {
    const char* what;
    kwtree::Failure failure;
    int err;
    kwtree::Next answer;
  };
  const std::vector<Case> cases = {
      {"not listable, passed over", kwtree::Failure::kList, EIO, kwtree::Next::kGoOn},
      {"not listable, its folder left", kwtree::Failure::kList, EIO, kwtree::Next::kLeaveFolder},
      {"not listable, the walk stopped", kwtree::Failure::kList, EIO, kwtree::Next::kStop},
      {"too deep, passed over", kwtree::Failure::kTooDeep, ELOOP, kwtree::Next::kGoOn},
      {"too deep, its folder left", kwtree::Failure::kTooDeep, ELOOP, kwtree::Next::kLeaveFolder},
      {"too deep, the walk stopped", kwtree::Failure::kTooDeep, ELOOP, kwtree::Next::kStop},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = MakeFolder(host.Sub("r" + std::to_string(n++)));
    MakeFolder(root + "/s");
    for (const char* name : {"f1", "f2", "f3"}) ASSERT_TRUE(WriteFile(root + "/s/" + name, "1"));
    MakeFolder(root + "/s/bad");
    ASSERT_TRUE(WriteFile(root + "/s/bad/x", "x"));
    ASSERT_TRUE(WriteFile(root + "/t", "t"));
    // What s lists before bad and after it.
    std::vector<std::string> before, after;
    bool seen = false;
    for (const std::string& name : kwtest::ListingOrder(root + "/s")) {
      if (name == "bad")
        seen = true;
      else
        (seen ? after : before).push_back("/s/" + name);
    }

    std::vector<std::string> visited;
    kwtree::Visitor visitor;
    visitor.enter = [&](const kwtree::Entry& e) {
      visited.push_back(e.path.substr(root.size()));
      return kwtree::Next::kGoOn;
    };
    visitor.leave = [&](const kwtree::Entry& e) {
      visited.push_back("left " + e.path.substr(root.size()));
      return kwtree::Next::kGoOn;
    };
    std::vector<std::string> failed;
    visitor.failed = [&](const kwtree::Entry& e, int err) {
      failed.push_back(e.path.substr(root.size()));
      EXPECT_EQ(e.failure, c.failure);
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(e.level, 1);
      return c.answer;
    };
    if (c.failure == kwtree::Failure::kList) kwtreetest::FailListingOf("bad", c.err);
    if (c.failure == kwtree::Failure::kTooDeep) visitor.levelLimit = 1;
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const CTqError walked = kwtree::Walk(fd.get(), root, visitor);
    const int walkErr = errno;
    kwtreetest::FailListingOf("", 0);
    EXPECT_EQ(failed, std::vector<std::string>{"/s/bad"});

    // A folder the walk could not list was given to enter; one too deep
    // was not.
    EXPECT_EQ(std::count(visited.begin(), visited.end(), "/s/bad"),
              c.failure == kwtree::Failure::kList ? 1 : 0);
    std::vector<std::string> inS;  // the other entries of s visited, in order
    for (const std::string& v : visited)
      if (v.compare(0, 3, "/s/") == 0 && v != "/s/bad") inS.push_back(v);
    const bool leftS = std::count(visited.begin(), visited.end(), "left /s") == 1;
    const bool sawT = std::count(visited.begin(), visited.end(), "/t") == 1;
    std::vector<std::string> all = before;
    all.insert(all.end(), after.begin(), after.end());
    switch (c.answer) {
      case kwtree::Next::kGoOn:
        EXPECT_TRUE(walked.IsSuccess());
        EXPECT_EQ(inS, all);
        EXPECT_TRUE(leftS && sawT);
        break;
      case kwtree::Next::kLeaveFolder:
        EXPECT_TRUE(walked.IsSuccess());
        EXPECT_EQ(inS, before);
        EXPECT_TRUE(leftS && sawT);
        break;
      default:
        EXPECT_TRUE(walked.IsError());
        EXPECT_EQ(walkErr, c.err);
        EXPECT_EQ(inS, before);
        EXPECT_FALSE(leftS);
        break;
    }
  }
}

// On a file system whose listings give the kinds of their entries (the
// tests' temporary folders), a walk that takes the kinds from the listing
// reports every entry with the kind a look gives: a link as a link, never
// entered, whatever it points at; only a folder is looked at (its status
// whole), the other entries carry their kind and nothing else.
TEST(TreeWalk, KindsFromTheListingAreTheKindsALookGives) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("kinds"));
  const std::string outside = MakeFolder(host.Sub("outside"));
  ASSERT_TRUE(WriteFile(outside + "/behind", "x"));
  MakeFolder(root + "/d");
  MakeFolder(root + "/d/e");
  ASSERT_TRUE(WriteFile(root + "/d/file", "1"));
  ASSERT_TRUE(WriteFile(root + "/top", "2"));
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/d/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/behind").c_str(), (root + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/d/e/fifo").c_str(), 0644), 0);
  {
    // The listing here gives kinds, else the walk looks at every entry.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    ASSERT_TRUE(dir);
    while (struct dirent* de = ::readdir(dir.get()))
      if (de->d_type == DT_UNKNOWN) GTEST_SKIP() << "the listings here give no kinds";
  }
  const std::vector<std::string> expected = {"0 d /d",      "0 l /dangling", "0 l /to-file",
                                             "0 r /top",    "1 d /d/e",      "1 l /d/to-folder",
                                             "1 r /d/file", "2 p /d/e/fifo"};
  for (bool fromListing : {false, true}) {
    SCOPED_TRACE(fromListing ? "kinds from the listing" : "every entry looked at");
    std::vector<std::string> seen;
    bool looks = true;  // each entry's status whole exactly when it was looked at
    kwtree::Visitor visitor;
    visitor.kindsFromListing = fromListing;
    visitor.enter = [&](const kwtree::Entry& e) {
      const mode_t type = e.st.st_mode & S_IFMT;
      const char kind = type == S_IFDIR   ? 'd'
                        : type == S_IFLNK ? 'l'
                        : type == S_IFREG ? 'r'
                        : type == S_IFIFO ? 'p'
                                          : '?';
      seen.push_back(std::to_string(e.level) + " " + kind + " " + e.path.substr(root.size()));
      const bool lookedAt = !fromListing || type == S_IFDIR;
      looks = looks && (e.st.st_ino != 0) == lookedAt && (e.st.st_nlink != 0) == lookedAt;
      return kwtree::Next::kGoOn;
    };
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(kwtree::Walk(fd.get(), root, visitor).IsSuccess());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(looks);
  }
  // The walks built on it: the depth counts folders only, the removal takes
  // links as links and leaves what they point at.
  kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int depth = -1;
  EXPECT_TRUE(kwtree::TreeDepth(fd.get(), root, 10, depth).IsSuccess());
  EXPECT_EQ(depth, 2);
  kwio::KwFd hostFd(::open(host.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(RemoveOnTheWalk(hostFd.get(), "kinds", root).IsSuccess());
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(outside + "/behind"));
}

// Each folder's listing is told once it is read, before any of its entries
// is visited: the walked folder's at level 0, each folder entered at the
// level of its entries, with each name's length and the listing's kind; a
// kStop from it ends the walk with the visitor's error before any entry of
// that folder is visited (the walked folder's: none at all).
TEST(TreeWalk, AFoldersListingIsToldBeforeItsEntriesAndMayEndTheWalk) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("listed"));
  MakeFolder(root + "/d");
  ASSERT_TRUE(WriteFile(root + "/d/file-in-d", "1"));
  ASSERT_TRUE(WriteFile(root + "/top", "2"));
  ASSERT_EQ(::symlink("nowhere", (root + "/link").c_str()), 0);
  const std::string rootListed = "listed 0: d 1, link 4, top 3";
  const std::string dListed = "listed 1: file-in-d 9";
  for (int stopAtLevel : {-1, 0, 1}) {
    SCOPED_TRACE(stopAtLevel);
    std::vector<std::string> told;
    CTqError stopError = CTqError::FromErrno(EFBIG, "stopped");
    kwtree::Visitor visitor;
    visitor.kindsFromListing = true;
    visitor.listed = [&](const kwtree::Listing& listing) {
      std::vector<std::string> names;
      for (size_t i = 0; i < listing.Count(); ++i) {
        const std::string name(listing.NameAt(i));
        const unsigned char kind = name == "d" ? DT_DIR : name == "link" ? DT_LNK : DT_REG;
        EXPECT_TRUE(listing.KindAt(i) == DT_UNKNOWN || listing.KindAt(i) == kind) << name;
        names.push_back(name + " " + std::to_string(listing.LengthAt(i)));
      }
      std::sort(names.begin(), names.end());
      std::string line = "listed " + std::to_string(listing.Level()) + ":";
      for (size_t i = 0; i < names.size(); ++i) line += (i == 0 ? " " : ", ") + names[i];
      told.push_back(line);
      return listing.Level() == stopAtLevel ? kwtree::Next::kStop : kwtree::Next::kGoOn;
    };
    visitor.enter = [&](const kwtree::Entry& e) {
      told.push_back("enter " + e.path.substr(root.size()));
      return kwtree::Next::kGoOn;
    };
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const CTqError walked = kwtree::Walk(fd.get(), root, visitor, &stopError);
    EXPECT_EQ(walked.IsError(), stopAtLevel >= 0) << walked.AsString();
    if (stopAtLevel >= 0) {
      EXPECT_EQ(walked.AsString(), stopError.AsString());
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told[0], rootListed);
    // d's listing comes right after d is entered, before its entry.
    const auto d = std::find(told.begin(), told.end(), "enter /d");
    if (stopAtLevel == 0) {
      EXPECT_EQ(told.size(), 1u);
      continue;
    }
    ASSERT_TRUE(d != told.end() && d + 1 != told.end());
    EXPECT_EQ(*(d + 1), dListed);
    if (stopAtLevel == 1) {
      EXPECT_EQ(told.back(), dListed);
      continue;
    }
    ASSERT_TRUE(d + 2 != told.end());
    EXPECT_EQ(*(d + 2), "enter /d/file-in-d");
    std::vector<std::string> sorted = told;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"enter /d", "enter /d/file-in-d", "enter /link",
                                                "enter /top", rootListed, dListed}));
  }
}

// The folder a visitor is handed lies below the root the walked folder was
// reached from, not below itself: a link that climbs out of the folder but
// stays inside the root is followed by its reach, one leading out of the
// root is refused, also from a folder the walk let go of below a chain
// deeper than the handles it holds and opened again; the folder's handle is
// the one that holds the entry, on the way down and back up.
TEST(TreeWalk, AVisitorsFolderJudgesALinkAgainstTheWalkedRoot) {
  kwtest::TempHostRoot host;
  const std::string root = MakeFolder(host.Sub("tree"));
  const std::string outside = MakeFolder(host.Sub("outside"));
  MakeFolder(root + "/c");
  std::string chain = MakeFolder(root + "/a") + "/b";
  for (int i = 0; i <= kwtree::kHeldFolders + 2; ++i) chain = MakeFolder(chain) + "/d";
  struct Case {
    const char* link;  // below the root
    std::string text;
    bool followed;  // to c; else refused
  };
  const std::vector<Case> cases = {
      {"a/b/x", "../../c", true},
      {"a/b/abs", root + "/c", true},
      {"a/y", "../../outside", false},
      {"a/b/out", outside, false},
  };
  for (const Case& c : cases)
    ASSERT_EQ(::symlink(c.text.c_str(), (root + "/" + c.link).c_str()), 0) << c.link;
  struct stat target;
  ASSERT_EQ(::stat((root + "/c").c_str(), &target), 0);

  // What reaching `relative` from folder gives, as "followed", "refused" or
  // the error.
  auto reach = [&](const kwfolder::Folder& folder, const std::string& relative) {
    kwfolder::Folder out;
    const CTqError error = folder.Child(relative, kwfolder::kNone, out);
    struct stat st;
    if (error.IsSuccess())
      return ::fstat(out.Fd(), &st) == 0 && st.st_ino == target.st_ino ? "followed" : "elsewhere";
    return kwfolder::IsRefusal(error) ? "refused" : "failed";
  };
  std::map<std::string, std::string> found;  // link -> what its folder's reach gave
  std::string fromReopened;                  // the same from a folder opened again
  std::vector<std::string> notHeld;          // entries their folder's handle does not hold
  auto holds = [&](const kwtree::Entry& e) {
    struct stat there;
    if (e.folder.Path() != kwtree::HolderPath(e) || e.folder.Look(e.name, there).IsError() ||
        there.st_ino != e.st.st_ino)
      notHeld.push_back(e.path);
  };
  kwtree::Visitor visitor;
  visitor.enter = [&](const kwtree::Entry& e) {
    holds(e);
    if (S_ISLNK(e.st.st_mode)) found[e.path.substr(root.size() + 1)] = reach(e.folder, e.name);
    return kwtree::Next::kGoOn;
  };
  visitor.leave = [&](const kwtree::Entry& e) {
    holds(e);
    // Leaving b: its holder a was let go of on the way down the chain.
    if (e.path == root + "/a/b")
      fromReopened = std::string(reach(e.folder, "b/x")) + " " + reach(e.folder, "y");
    return kwtree::Next::kGoOn;
  };
  kwfolder::Folder folder;
  ASSERT_TRUE(kwfolder::Reach(root, root, kwfolder::kNone, folder).IsSuccess());
  ASSERT_TRUE(kwtree::Walk(folder, root, visitor).IsSuccess());
  for (const Case& c : cases)
    EXPECT_EQ(found[c.link], c.followed ? "followed" : "refused") << c.link;
  EXPECT_EQ(fromReopened, "followed refused");
  EXPECT_EQ(notHeld, std::vector<std::string>());
}

TEST(TreeWalk, TheDepthOfATreeIsCountedUpToTheLimit) {
  kwtest::TempHostRoot host;
  struct Case {
    const char* what;
    int levels;  // a chain of this many folders (0: only a file)
    int limit;
    int depth;  // expected
  };
  const std::vector<Case> cases = {
      {"only a file", 0, 5, 0},           {"one folder", 1, 5, 1},
      {"at the limit", 5, 5, 5},          {"one past the limit", 6, 5, 6},
      {"far past the limit", 3000, 5, 6}, {"deep within the limit", 300, 1000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = MakeFolder(
        host.Sub(std::string("depth-") + std::to_string(c.levels) + "-" + std::to_string(c.limit)));
    ASSERT_TRUE(WriteFile(root + "/file", "f"));
    if (c.levels > 0) {
      ASSERT_TRUE(kwtest::MakeDeepChain(root, "d", c.levels));
    }
    // A link to a deep folder counts for nothing.
    ASSERT_EQ(::symlink(host.Path().c_str(), (root + "/up").c_str()), 0);
    kwio::KwFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int depth = -1;
    EXPECT_TRUE(kwtree::TreeDepth(fd.get(), root, c.limit, depth).IsSuccess());
    EXPECT_EQ(depth, c.depth);
    if (c.levels > 0) {
      EXPECT_TRUE(kwtest::RemoveDeepChain(root, "d"));
    }
  }
}

}  // namespace
