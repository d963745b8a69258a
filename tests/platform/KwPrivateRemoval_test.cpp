// The removal through a private folder on real trees: a tree goes whole
// (links removed as links, what they point at kept) and no private folder
// stays behind; the private folders a killed removal left go with the next
// removal below the same root once they are old, fresh ones stay; below a
// file system mounted under the root the private folder is made, and swept,
// at the top of that mount, and the places a sweep looks at are the root and
// such tops only; a folder swapped for another during the removal is not
// worked in, with or without the private folder, and a folder moved out of
// the tree keeps what it held; a folder being emptied has left its place in
// the tree, and a sweep meanwhile leaves the private folder a removal holds;
// no removal road nor sweep enters a mount below the folder it removes (a
// bind mount of the same disk, a tmpfs), nor empties one the folder itself
// is: it leaves it and names it; a removal reaches each folder where it
// stands, not through the names that led to it.
#include "platform/KwPrivateRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/KwFileUtils.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeWalk.h"
#include "support/ChildProcessTest.h"
#include "support/DownloadCenter.h"
#include "support/MoveOutWriter.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

// A removal that stops at its first failure and puts back what it moved, as
// the removals of a named folder go (true when everything went).
bool RemoveFolder(int homeFd, int parentFd, const std::string& name, const std::string& path,
                  bool removeSelf, const kwremove::Note& note) {
  kwremove::Options options;
  options.keepGoing = false;
  options.removeSelf = removeSelf;
  options.note = note;
  const CTqError removed = kwremove::RemoveTree(homeFd, parentFd, name, path, options);
  errno = removed.SystemError();
  return removed.IsSuccess();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in folder that begin with the private folders' prefix.
std::vector<std::string> PrivateFolders(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* entry = ::readdir(dir))
    if (std::string(entry->d_name).rfind(kwremove::kPrivateFolderPrefix, 0) == 0)
      out.push_back(entry->d_name);
  ::closedir(dir);
  return out;
}

void Age(const std::string& path, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(PrivateRemoval, ATreeGoesWholeThroughAPrivateFolderThatDoesNotStay) {
  kwtest::TempHostRoot host;
  const std::string home = host.Sub("cache");
  for (const char* file : {"t/a", "t/s/b", "t/s/d/c", "t/s/d/e/f", "outside/keep"})
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/" + file, "x"));
  ASSERT_EQ(::symlink((home + "/outside").c_str(), (home + "/t/s/link").c_str()), 0);
  kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(homeFd);
  std::vector<kwremove::Event> events;
  const kwremove::Note note = [&](kwremove::Event event, const std::string&, int, int) {
    events.push_back(event);
  };
  EXPECT_TRUE(RemoveFolder(homeFd.get(), homeFd.get(), "t", home + "/t", true, note));
  EXPECT_FALSE(Exists(home + "/t"));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(kwtest::FilesBelow(home), std::vector<std::string>{"outside/keep"});
  EXPECT_TRUE(PrivateFolders(home).empty());

  // Without removeSelf the folder is emptied and stays where it stood.
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/k/s/b", "x"));
  EXPECT_TRUE(RemoveFolder(homeFd.get(), homeFd.get(), "k", home + "/k", false, note));
  EXPECT_TRUE(Exists(home + "/k"));
  EXPECT_FALSE(Exists(home + "/k/s"));
  EXPECT_TRUE(PrivateFolders(home).empty());

  // Nothing there, or a file where a folder is expected: no removal.
  EXPECT_FALSE(RemoveFolder(homeFd.get(), homeFd.get(), "none", "none", true, note));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(RemoveFolder(homeFd.get(), homeFd.get(), "outside/keep", "keep", true, note));
  EXPECT_TRUE(Exists(home + "/outside/keep"));
}

TEST(PrivateRemoval, TheLeftoversOfAKilledRemovalGoWhateverTheirAgeButNotOnesInUse) {
  // Leftovers of removals that were killed (nobody holds their lock), one
  // old and one made just now; one a running removal holds; and one just
  // made and still empty, which may be a removal's that has not yet taken
  // its lock.
  kwtest::TempHostRoot host;
  const std::string home = host.Sub("cache");
  const std::string prefix = home + "/" + kwremove::kPrivateFolderPrefix;
  ASSERT_TRUE(kwtest::WriteTextFile(prefix + "old123/0/x/y/file", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(prefix + "old123/1/file", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(prefix + "new123/0/file", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(prefix + "held12/file", "in use"));
  ASSERT_EQ(::mkdir((prefix + "empty1").c_str(), 0700), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/a", "x"));
  Age(prefix + "old123", 7 * 24 * 3600);
  kwio::KwFd held(::open((prefix + "held12").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(homeFd);
  EXPECT_TRUE(RemoveFolder(homeFd.get(), homeFd.get(), "t", home + "/t", true, nullptr));
  EXPECT_EQ(PrivateFolders(home),
            (std::vector<std::string>{std::string(kwremove::kPrivateFolderPrefix) + "empty1",
                                      std::string(kwremove::kPrivateFolderPrefix) + "held12"}));
  EXPECT_EQ(kwtest::ReadTextFile(prefix + "held12/file"), "in use");
  // Once its removal has gone, it is a leftover too.
  held.reset();
  EXPECT_EQ(kwremove::SweepLeftovers(homeFd.get()), 1u);
}

// Unmounts path (detached) when it goes out of scope, a failed test's
// included; a mount already gone is no fault.
struct Unmount {
  std::string path;
  ~Unmount() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// Mounts on mountPoint a tmpfs, or (bind) the folder outside, and writes
// files there. An empty string, or why it could not.
std::string MountWith(const std::string& kind, const std::string& outside,
                      const std::string& mountPoint, const std::vector<std::string>& files) {
  const int mounted = kind == "bind"
                          ? ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                          : ::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr);
  if (mounted != 0) return std::string("mount: ") + std::strerror(errno);
  for (const std::string& file : files)
    if (!kwtest::WriteTextFile(mountPoint + "/" + file, file)) return "cannot write " + file;
  return std::string();
}

// A file system mounted below the root (a tmpfs in a mount namespace of the
// child's own, as "KWMedia" on a disk of its own): a removal of a folder on
// it makes its private folder at the top of the mount, not beside the
// folder, and sweeps a leftover there first; the places the service sweeps
// are the root and that top, never a mount outside the root, nor one a link
// inside the root leads to. The root's own private folders are not touched
// by the removal on the mount.
TEST(PrivateRemoval, DISABLED_InItsOwnMountsThePrivateFolderIsAtTheTopOfAMount) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  const std::string media = cache + "/KWMedia";
  const std::string outside = host.Sub("outside");
  for (const std::string& folder : {cache, media, outside})
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
  for (const std::string& folder : {media, outside})
    ASSERT_EQ(::mount("none", folder.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  const std::string prefix = kwremove::kPrivateFolderPrefix;
  for (const std::string& leftover :
       {media + "/" + prefix + "old123/0/file", cache + "/" + prefix + "root12/0/file",
        outside + "/" + prefix + "out123/0/file"}) {
    ASSERT_TRUE(kwtest::WriteTextFile(leftover, "x"));
    Age(leftover.substr(0, leftover.find("/0/file")), 3600);
  }
  ASSERT_EQ(::symlink(outside.c_str(), (cache + "/linked").c_str()), 0);
  for (int f = 0; f < 5; ++f)
    ASSERT_TRUE(kwtest::WriteTextFile(media + "/x/y/stuck/f" + std::to_string(f), "x"));

  kwio::KwFd cacheFd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cacheFd);
  std::vector<kwremove::Place> places;
  kwremove::AddPlaces(cacheFd.get(), cache, places);
  kwremove::AddPlaces(cacheFd.get(), cache, places);  // each once
  std::vector<std::string> placePaths;
  for (const kwremove::Place& place : places) placePaths.push_back(place.path);
  EXPECT_EQ(placePaths, (std::vector<std::string>{cache, media}));
  places.clear();  // the mount is let go

  // Where the private folders stand while the removal runs: a listing that
  // fails midway tells it.
  std::vector<std::string> atTop, beside, atRoot;
  kwtreetest::FailListingOf("stuck", EIO);
  kwfolder::Folder holder;
  ASSERT_TRUE(kwfolder::Reach(cache, "KWMedia/x", kwfolder::kNone, holder).IsSuccess());
  const CTqError removed =
      holder.Remove("y", kwfolder::kVerbNone, [&](kwremove::Event, const std::string&, int, int) {
        atTop = PrivateFolders(media);
        beside = PrivateFolders(media + "/x");
        atRoot = PrivateFolders(cache);
      });
  kwtreetest::FailListingOf("stuck", 0);
  EXPECT_EQ(kwfolder::Errno(removed), EIO);
  ASSERT_EQ(atTop.size(), 1u) << "no private folder at the top of the mount";
  EXPECT_NE(atTop[0], prefix + "old123") << "the leftover was not swept";
  EXPECT_TRUE(beside.empty());
  EXPECT_EQ(atRoot, std::vector<std::string>{prefix + "root12"});
  EXPECT_EQ(kwtest::FilesBelow(media + "/x/y/stuck").size(), 5u);  // put back
  ASSERT_TRUE(holder.Remove("y").IsSuccess());
  EXPECT_TRUE(PrivateFolders(media).empty());
  EXPECT_EQ(PrivateFolders(outside), std::vector<std::string>{prefix + "out123"});
  EXPECT_EQ(kwtest::ReadTextFile(outside + "/" + prefix + "out123/0/file"), "x");
  cacheFd.reset();
  holder.Close();
  for (const std::string& folder : {media, outside}) EXPECT_EQ(::umount(folder.c_str()), 0);
}

TEST(PrivateRemoval, BelowAMountThePrivateFolderIsAtItsTopWhereTheSweepsLook) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "PrivateRemoval.DISABLED_InItsOwnMountsThePrivateFolderIsAtTheTopOfAMount", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

// While a folder is removed, a writer that opened folders of it beforehand
// moves a folder the removal is working in (A) out of the tree and puts an
// outside folder holding folders of the same names in A's place. Through the
// private folder the removal never meets the outside folder: A has left for
// it before the writer could move it. Where no private folder can be made
// (a home the removal may not write) the tree is emptied where it stands,
// and each folder it goes back to by name is checked to be the folder it
// left: it stops there. The outside folder keeps its files either way, and
// so does A once it has left the tree: of the files A held then, only those
// of the folder the removal was emptying (a hundred at most) may go. A few
// tries each, each a whole removal.
TEST(PrivateRemoval, AFolderSwappedForAnotherDuringARemovalIsNotWorkedIn) {
  const struct {
    const char* what;
    bool privateFolder;
  } rows[] = {{"through the private folder", true}, {"no private folder can be made", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempHostRoot host;
    const std::string home = host.Sub("home");
    const std::string target = home + "/t";
    const std::string outside = host.Sub("outside");
    const int kFolders = 30;
    for (int b = 0; b < kFolders; ++b)
      ASSERT_TRUE(kwtest::WriteTextFile(
          outside + "/Victim/B" + std::to_string(100 + b) + "/kept/v" + std::to_string(b), "v"));
    ASSERT_EQ(::mkdir((outside + "/Moved").c_str(), 0755), 0);
    ASSERT_TRUE(kwtest::GiveToUnprivileged(host.Path()));
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(outside + "/Victim"));
    int tries = 0, actedOn = 0;
    size_t kept = kFolders;
    for (; tries < 3 && kept == static_cast<size_t>(kFolders); ++tries) {
      for (int b = 0; b < kFolders; ++b)
        for (int f = 0; f < 100; ++f)
          ASSERT_TRUE(kwtest::WriteTextFile(
              target + "/A/B" + std::to_string(100 + b) + "/f" + std::to_string(f), "x"));
      ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(target));
      ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);  // the home stays root's
      kwtest::MoveOutWriter writer(target, outside, kFolders, kwtest::MoveOutWriter::Place::kA,
                                   kwtest::MoveOutWriter::Begin::kAtStart);
      ASSERT_TRUE(writer.Ready());
      auto remove = [&]() {
        kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (homeFd) RemoveFolder(homeFd.get(), homeFd.get(), "t", target, true, nullptr);
        return std::string();
      };
      if (row.privateFolder) {
        writer.Start();
        remove();
      } else {
        EXPECT_EQ(kwtest::RunUnprivileged(remove, [&]() { writer.Start(); }), "");
      }
      // The outside folder back in its place; what is left of the tree goes.
      if (!writer.Finish().empty()) {
        ++actedOn;
        ASSERT_EQ(::rename((target + "/A").c_str(), (outside + "/Victim").c_str()), 0);
        EXPECT_GE(kwtest::FilesBelow(outside + "/Moved/A").size() + 100, writer.FilesOfAWhenMoved())
            << "the removal went on emptying A after it left the tree";
      }
      kept = kwtest::KeptOutsideFiles(outside);
      kwtest::RemoveTree(outside + "/Moved/A");
      kwtest::RemoveTree(target);
    }
    EXPECT_EQ(kept, static_cast<size_t>(kFolders))
        << "the removal emptied the outside folder on try " << tries;
    // Without the private folder the writer could act.
    if (!row.privateFolder) {
      EXPECT_GT(actedOn, 0);
    }
    EXPECT_TRUE(PrivateFolders(home).empty());
    std::printf("%s: tries %d, the writer moved A on %d\n", row.what, tries, actedOn);
  }
}

// A removal holds its private folder: a sweep that runs while the removal
// is under way (here at its failure, before it puts back what it moved)
// removes nothing of it, and the removal, stopping at its first failure,
// puts the whole tree back where it stood.
TEST(PrivateRemoval, ASweepWhileARemovalRunsLeavesItsPrivateFolder) {
  kwtest::TempHostRoot host;
  const std::string home = host.Sub("cache");
  for (const char* file : {"t/a/f0", "t/a/f1", "t/stuck/kept", "t/z/f2"})
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/" + file, "x"));
  kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(homeFd);
  size_t swept = 0;
  int sweeps = 0;
  kwtreetest::FailListingOf("stuck", EIO);
  EXPECT_FALSE(RemoveFolder(homeFd.get(), homeFd.get(), "t", home + "/t", true,
                            [&](kwremove::Event event, const std::string&, int, int) {
                              if (event != kwremove::Event::kListFailed) return;
                              ++sweeps;
                              swept += kwremove::SweepLeftovers(homeFd.get());
                            }));
  kwtreetest::FailListingOf("stuck", 0);
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(swept, 0u) << "a sweep removed the private folder of a removal under way";
  EXPECT_EQ(kwtest::ReadTextFile(home + "/t/stuck/kept"), "x");
  EXPECT_TRUE(PrivateFolders(home).empty());
}

// The folders a removal empties have left their place in the tree for its
// private folder: a writer that moves, by its path in the tree, a folder the
// removal is emptying (here at a failure below it) finds nothing there, and
// so cannot take a folder out of the tree while the removal works in it.
// Whatever it could move keeps every file it held.
TEST(PrivateRemoval, AFolderBeingEmptiedHasLeftItsPlaceInTheTree) {
  kwtest::TempHostRoot host;
  const std::string home = host.Sub("cache");
  const std::string outside = host.Sub("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/A/stuck/kept", "x"));
  for (int f = 0; f < 20; ++f)
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/A/f" + std::to_string(f), "x"));
  kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(homeFd);
  int moved = -1, why = 0;
  size_t filesWhenMoved = 0;
  kwtreetest::FailListingOf("stuck", EIO);
  kwremove::Options options;
  options.note = [&](kwremove::Event event, const std::string&, int, int) {
    if (event != kwremove::Event::kListFailed || moved >= 0) return;
    moved = ::rename((home + "/t/A").c_str(), (outside + "/A").c_str());
    why = errno;
    if (moved == 0) filesWhenMoved = kwtest::FilesBelow(outside + "/A").size();
  };
  kwremove::RemoveTree(homeFd.get(), homeFd.get(), "t", home + "/t", options);
  kwtreetest::FailListingOf("stuck", 0);
  EXPECT_EQ(moved, -1) << "the folder being emptied still stood at its place in the tree";
  EXPECT_EQ(why, ENOENT);
  if (moved == 0) {
    EXPECT_EQ(kwtest::FilesBelow(outside + "/A").size(), filesWhenMoved)
        << "the removal went on emptying a folder that had left the tree";
  }
  EXPECT_EQ(kwtest::ReadTextFile(home + "/t/A/stuck/kept"), "x");
  EXPECT_TRUE(PrivateFolders(home).empty());
}

// A removal works in each folder where it stands now, an entry of its own
// of the private folder reached from that folder's handle, never by walking
// down again from the removed folder through the names that led there. A
// process that opened the removed folder and a sub-folder before the
// removal began renames, mid-removal (at a folder deep inside that cannot be
// listed), the sub-folders the removal has entered by those handles: it
// finds neither (each has left its place), and the removal goes on to the
// end: all but the folder it could not list goes, and that folder is back
// where it stood with what it holds.
TEST(PrivateRemoval, ARemovalReachesEachFolderWhereItStandsNotByItsNamesFromTheTop) {
  kwtest::TempHostRoot host;
  const std::string home = host.Sub("cache");
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/A/B/stuck/kept", "x"));
  for (int f = 0; f < 10; ++f) {
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/A/B/f" + std::to_string(f), "x"));
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/A/g" + std::to_string(f), "x"));
    ASSERT_TRUE(kwtest::WriteTextFile(home + "/t/h" + std::to_string(f), "x"));
  }
  kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kwio::KwFd treeFd(::open((home + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kwio::KwFd aFd(::open((home + "/t/A").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(homeFd && treeFd && aFd);
  struct Renamed {
    int result = 1;
    int err = 0;
  } renamedA, renamedB;
  kwtreetest::FailListingOf("stuck", EIO);
  kwremove::Options options;
  options.note = [&](kwremove::Event event, const std::string&, int, int) {
    if (event != kwremove::Event::kListFailed || renamedB.result != 1) return;
    renamedB.result = ::renameat(aFd.get(), "B", aFd.get(), "B2");
    renamedB.err = errno;
    renamedA.result = ::renameat(treeFd.get(), "A", treeFd.get(), "A2");
    renamedA.err = errno;
  };
  const CTqError removed =
      kwremove::RemoveTree(homeFd.get(), homeFd.get(), "t", home + "/t", options);
  kwtreetest::FailListingOf("stuck", 0);
  EXPECT_EQ(renamedB.result, -1) << "the folder being emptied still stood in its parent";
  EXPECT_EQ(renamedB.err, ENOENT);
  EXPECT_EQ(renamedA.result, -1) << "the folder above it still stood in its parent";
  EXPECT_EQ(renamedA.err, ENOENT);
  EXPECT_EQ(kwfolder::Errno(removed), EIO) << removed.AsString();
  EXPECT_EQ(kwtest::FilesBelow(home + "/t"), std::vector<std::string>{"A/B/stuck/kept"})
      << "the removal lost its way";
  EXPECT_TRUE(PrivateFolders(home).empty());
}

// A road of a removal: it removes the folder tree (its name below home) and
// gives the line it said of what it left ("" for none).
struct Road {
  const char* what;
  bool sweep;   // tree is a private folder's entry, which a sweep of home removes
  bool goesOn;  // goes on past a failure (else stops at it and puts back)
  std::function<std::string(const std::string& home, const std::string& tree)> remove;
};

std::string LineOf(const CTqError& error) {
  return error.IsError() ? error.AsString() : "";
}

const std::vector<Road>& Roads() {
  static const std::vector<Road> roads = {
      {"Folder::Remove: moved aside", false, true,
       [](const std::string& home, const std::string& tree) {
         kwfolder::Folder folder;
         const CTqError reached = kwfolder::Reach(home, home, kwfolder::kNone, folder);
         return LineOf(reached.IsError() ? reached : folder.Remove(tree.substr(home.size() + 1)));
       }},
      {"Folder::Remove stopping at its first failure", false, false,
       [](const std::string& home, const std::string& tree) {
         kwfolder::Folder folder;
         const CTqError reached = kwfolder::Reach(home, home, kwfolder::kNone, folder);
         return LineOf(reached.IsError()
                           ? reached
                           : folder.Remove(tree.substr(home.size() + 1), kwfolder::kStopAtFirst));
       }},
      {"emptied where it stands: no private folder", false, true,
       [](const std::string& home, const std::string& tree) {
         // No root handle: no place for a private folder.
         kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return LineOf(kwremove::RemoveTree(-1, homeFd.get(), tree.substr(home.size() + 1), tree,
                                            kwremove::Options()));
       }},
      {"DeleteDir", false, false,
       [](const std::string&, const std::string& tree) {
         std::string error;
         return DeleteDir(tree, error) ? std::string() : error;
       }},
      {"kwsafe::RemoveFoldersNamed", false, true,
       [](const std::string& home, const std::string& tree) {
         kwfolder::Folder folder;
         std::vector<CTqError> failures;
         if (kwfolder::Reach(home, home, kwfolder::kNone, folder).IsSuccess())
           kwsafe::RemoveFoldersNamed(folder, tree.substr(home.size() + 1), &failures);
         return failures.empty() ? std::string() : failures[0].AsString();
       }},
      {"the sweep of a killed removal's private folder", true, true,
       [](const std::string& home, const std::string&) {
         kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         std::string line;
         kwremove::SweepLeftovers(homeFd.get(), nullptr,
                                  [&](kwremove::Event event, const std::string& path, int, int) {
                                    if (event == kwremove::Event::kMountLeft)
                                      line += kwremove::MountLeftLine(home + "/" + path);
                                  });
         return line;
       }},
  };
  return roads;
}

// A bind mount of a folder of the same disk (the same device as the tree:
// only its mount tells it apart) and a tmpfs, each below a folder that every
// road of removal removes, in a mount namespace of the child's own: each
// file of the mount stays, the mount point stays mounted where it stood, the
// road's line names it, and the rest of the tree goes (with the folders that
// hold the mount point staying) where the road goes on past a failure.
TEST(PrivateRemoval, DISABLED_InItsOwnMountsNoRemovalEntersAMountBelowIt) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2", "f3", "f4", "f5"};
  for (const char* kind : {"bind", "tmpfs"}) {
    for (const Road& road : Roads()) {
      SCOPED_TRACE(std::string(road.what) + ", " + kind);
      kwtest::TempHostRoot host;
      const std::string home = host.Sub("cache");
      const std::string outside = host.Sub("outside");
      const std::string planted = home + "/" + kwremove::kPrivateFolderPrefix + "old123";
      const std::string tree = (road.sweep ? planted : home) + "/push-t";
      const std::string mountPoint = tree + "/s/m";
      for (const char* file : {"a", "s/b", "z/c"})
        ASSERT_TRUE(kwtest::WriteTextFile(tree + "/" + file, "x"));
      ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
      const bool bind = std::string(kind) == "bind";
      ASSERT_EQ(MountWith(kind, outside, mountPoint, mountFiles), "");
      if (road.sweep) Age(planted, 3600);

      const std::string line = road.remove(home, tree);
      EXPECT_EQ(kwtest::FilesBelow(mountPoint), mountFiles) << "the removal entered the mount";
      EXPECT_NE(line.find("Leaving mount point [" + mountPoint + "]"), std::string::npos) << line;
      if (road.goesOn) {
        for (const char* file : {"a", "s/b", "z"}) EXPECT_FALSE(Exists(tree + "/" + file)) << file;
      }
      EXPECT_EQ(::umount(mountPoint.c_str()), 0) << "no longer mounted where it stood";
      if (bind) {
        EXPECT_EQ(kwtest::FilesBelow(outside), mountFiles);
      }
      EXPECT_EQ(PrivateFolders(home).size(), road.sweep ? 1u : 0u);
    }
  }
}

// The folder a road starts from is itself the top of another mount (a tmpfs,
// a bind mount of a folder outside, for the sweep a private folder's entry),
// in a mount namespace of the child's own: no road removes any file of it,
// it stays mounted where it stood, and the road fails with the line that
// names it (never a bare "busy"); no private folder is left of it.
TEST(PrivateRemoval, DISABLED_InItsOwnMountsNoRemovalEmptiesAMountItStartsAt) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2", "f3", "f4", "s/f5"};
  for (const char* kind : {"bind", "tmpfs"}) {
    for (const Road& road : Roads()) {
      SCOPED_TRACE(std::string(road.what) + ", the start itself a " + kind);
      kwtest::TempHostRoot host;
      const std::string home = host.Sub("cache");
      const std::string outside = host.Sub("outside");
      const std::string planted = home + "/" + kwremove::kPrivateFolderPrefix + "old123";
      const std::string tree = (road.sweep ? planted : home) + "/push-t";
      ASSERT_TRUE(kwtest::WriteTextFile(home + "/beside", "x"));
      ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
      if (road.sweep) {
        ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
      }
      ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
      Unmount unmount{tree};
      const std::string why = MountWith(kind, outside, tree, mountFiles);
      if (why.rfind("mount: ", 0) == 0) GTEST_SKIP() << why;
      ASSERT_EQ(why, "");
      if (road.sweep) Age(planted, 3600);

      const std::string line = road.remove(home, tree);
      EXPECT_EQ(kwtest::FilesBelow(tree), mountFiles) << "the removal emptied the mount";
      EXPECT_NE(line.find("Leaving mount point [" + tree + "]"), std::string::npos) << line;
      EXPECT_EQ(::umount(tree.c_str()), 0) << "no longer mounted where it stood";
      EXPECT_TRUE(Exists(tree));
      if (std::string(kind) == "bind") {
        EXPECT_EQ(kwtest::FilesBelow(outside), mountFiles);
      }
      EXPECT_EQ(kwtest::ReadTextFile(home + "/beside"), "x");
      EXPECT_EQ(PrivateFolders(home).size(), road.sweep ? 1u : 0u);
    }
  }
}

// A private folder that is itself the top of another mount is no leftover
// of a removal: the sweep keeps every file of it, names it, and counts no
// private folder removed; an ordinary leftover beside it still goes.
TEST(PrivateRemoval, DISABLED_InItsOwnMountsASweepLeavesAPrivateFolderThatIsAMount) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2", "f3", "f4", "s/f5"};
  for (const char* kind : {"bind", "tmpfs"}) {
    SCOPED_TRACE(kind);
    kwtest::TempHostRoot host;
    const std::string home = host.Sub("cache");
    const std::string outside = host.Sub("outside");
    const std::string mounted = home + "/" + kwremove::kPrivateFolderPrefix + "mnt123";
    const std::string plain = home + "/" + kwremove::kPrivateFolderPrefix + "old456";
    ASSERT_TRUE(kwtest::WriteTextFile(plain + "/0/f", "x"));
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
    Unmount unmount{mounted};
    const std::string why = MountWith(kind, outside, mounted, mountFiles);
    if (why.rfind("mount: ", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    Age(mounted, 3600);
    Age(plain, 3600);

    kwio::KwFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(homeFd);
    std::string line;
    const size_t removed = kwremove::SweepLeftovers(
        homeFd.get(), nullptr, [&](kwremove::Event event, const std::string& path, int, int) {
          if (event == kwremove::Event::kMountLeft)
            line += kwremove::MountLeftLine(home + "/" + path);
        });
    EXPECT_EQ(removed, 1u) << "the plain leftover goes, the mount is none";
    EXPECT_FALSE(Exists(plain));
    EXPECT_EQ(kwtest::FilesBelow(mounted), mountFiles) << "the sweep emptied the mount";
    EXPECT_NE(line.find("Leaving mount point [" + mounted + "]"), std::string::npos) << line;
    EXPECT_EQ(::umount(mounted.c_str()), 0) << "no longer mounted where it stood";
    if (std::string(kind) == "bind") {
      EXPECT_EQ(kwtest::FilesBelow(outside), mountFiles);
    }
  }
}

TEST(PrivateRemoval, NoRemovalNorSweepEmptiesAMountItStartsAt) {
  for (const char* test : {"DISABLED_InItsOwnMountsNoRemovalEmptiesAMountItStartsAt",
                           "DISABLED_InItsOwnMountsASweepLeavesAPrivateFolderThatIsAMount"}) {
    SCOPED_TRACE(test);
    std::string output;
    const int status = kwtest::RunTestsInChild(std::string("PrivateRemoval.") + test, {}, &output);
    EXPECT_EQ(status, 0) << output;
    if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
  }
}

TEST(PrivateRemoval, NoRemovalNorSweepEntersAMountBelowTheFolderItRemoves) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "PrivateRemoval.DISABLED_InItsOwnMountsNoRemovalEntersAMountBelowIt", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
