// Folders and files below the host root reached from the root's handle: a
// link planted below the root in place of a folder that leads out of it
// makes the folder's creation, an atomic write and the helper's
// installation fail, and the folder the link leads to stays as it was; a
// folder outside every root is reached and made as it is named. The edge of
// the host root's own setting reaches below the root the setting names at
// each call, and so does each road of the host's own state.
#include "platform/KwHost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwSafePath.h"
#include "platform/KwThread.h"
#include "support/TempHostRoot.h"

namespace {

std::map<std::string, std::string> FilesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    files[entry.path().string().substr(folder.size())] =
        entry.is_directory() ? "<folder>" : kwtest::ReadTextFile(entry.path().string());
  return files;
}

// The folder path made as a folder named by its path alone is.
bool Made(const std::string& path) {
  kwfolder::Folder folder;
  return kwfolder::Reach(kwhost::RootOf(path), path, kwfolder::kMake | kwfolder::kOutsideAsNamed,
                         folder)
      .IsSuccess();
}

// The file path written whole in its folder, reached as Made reaches it.
bool Written(const std::string& path, const std::string& text) {
  kwfolder::Folder folder;
  std::string name;
  return kwfolder::Reach(kwhost::RootOf(path), path, kwfolder::kParent | kwfolder::kOutsideAsNamed,
                         folder, &name)
             .IsSuccess() &&
         folder.WriteAtomic(name, text).IsSuccess();
}

TEST(HostRoot, ALinkBelowTheRootLeadsNoFolderNoFileAndNoProgramOutside) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-host-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("keep"), "keep"));
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("Base/ManageFilesAsUser"), "old"));
  const std::map<std::string, std::string> kept = FilesOf(outside.Path());
  const std::string program = host.Sub("program");
  ASSERT_TRUE(kwtest::WriteTextFile(program, "#!/bin/sh\nexit 0\n"));
  kwfolder::Folder programs;
  ASSERT_TRUE(kwfolder::Reach(host.Path(), "", kwfolder::kNone, programs).IsSuccess());
  // The install home named by a path, reached where it arrives.
  auto install = [&](const std::string& home) {
    kwfolder::Folder held;
    return kwhost::ReachFromOutside(home, kwfolder::kMake, held).IsSuccess() &&
           kwhost::InstallHelperProgram(programs, "program", held);
  };
  ASSERT_EQ(::mkdir(host.Sub("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), host.Sub("real/linked").c_str()), 0);
  const std::string linked = host.Sub("real/linked");
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"a folder made", [&] { return Made(linked + "/made"); }},
      {"folders made", [&] { return Made(linked + "/a/b"); }},
      {"a file replaced", [&] { return Written(linked + "/keep", "changed"); }},
      {"a file written", [&] { return Written(linked + "/new", "new"); }},
      {"the helper installed", [&] { return install(linked); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(FilesOf(outside.Path()), kept);
  }
  // Below the root without a link, and outside the root through a link an
  // operator named, the folders are made and the files written.
  EXPECT_TRUE(Made(host.Sub("real/a/b")));
  EXPECT_TRUE(Written(host.Sub("real/a/b/file"), "inside"));
  EXPECT_EQ(kwtest::ReadTextFile(host.Sub("real/a/b/file")), "inside");
  EXPECT_TRUE(install(host.Sub("install")));
  EXPECT_EQ(kwtest::ReadTextFile(host.Sub("install/Base/ManageFilesAsUser")),
            "#!/bin/sh\nexit 0\n");
  kwtest::TempFolder operatorNamed("kw-host-named");
  ASSERT_EQ(::symlink(outside.Path().c_str(), operatorNamed.Sub("link").c_str()), 0);
  EXPECT_TRUE(Made(operatorNamed.Sub("link/shared")));
  EXPECT_TRUE(Written(operatorNamed.Sub("link/shared/table"), "t"));
  EXPECT_EQ(kwtest::ReadTextFile(outside.Sub("shared/table")), "t");
}

// The helper is copied from the folder of the program held into the install
// home held, wherever each stands: the install home (or the program's
// folder) renamed away after it was held and a new one made at its name, the
// helper is in the held home's Base, read from the held program's folder, and
// nothing is made at the name. A program that is a link leading out of its
// folder, or one that holds nothing, is no helper: nothing is installed.
TEST(HostRoot, TheHelperIsInstalledFromTheFolderHeldIntoTheHomeHeld) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-helper-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("program"), "outside\n"));
  struct Row {
    const char* what;
    bool homeMoved;       // the held install home renamed away, a new one made at its name
    bool programMoved;    // the held program folder renamed away, another program at its name
    const char* program;  // what stands at the program's name: "link" leads out, "" empty
    bool installed;
  };
  const Row rows[] = {
      {"both where they were held", false, false, "#!/bin/sh\nexit 0\n", true},
      {"the install home renamed away", true, false, "#!/bin/sh\nexit 0\n", true},
      {"the program's folder renamed away", false, true, "#!/bin/sh\nexit 0\n", true},
      {"a program that leads out of its folder", false, false, "link", false},
      {"an empty program", false, false, "", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string home = host.Sub("home" + std::to_string(n));
    const std::string bin = host.Sub("bin" + std::to_string(n++));
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    if (std::string(row.program) == "link") {
      ASSERT_EQ(::symlink(outside.Sub("program").c_str(), (bin + "/program").c_str()), 0);
    } else {
      ASSERT_TRUE(kwtest::WriteTextFile(bin + "/program", row.program));
    }
    kwfolder::Folder heldHome;
    kwfolder::Folder heldBin;
    ASSERT_TRUE(kwfolder::Reach(host.Path(), home, kwfolder::kNone, heldHome).IsSuccess());
    ASSERT_TRUE(kwfolder::Reach(host.Path(), bin, kwfolder::kNone, heldBin).IsSuccess());
    if (row.homeMoved) {
      ASSERT_EQ(::rename(home.c_str(), (home + "-away").c_str()), 0);
      ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    }
    if (row.programMoved) {
      ASSERT_EQ(::rename(bin.c_str(), (bin + "-away").c_str()), 0);
      ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
      ASSERT_TRUE(kwtest::WriteTextFile(bin + "/program", "at the name\n"));
    }
    EXPECT_EQ(kwhost::InstallHelperProgram(heldBin, "program", heldHome), row.installed);
    const std::string landed = row.homeMoved ? home + "-away" : home;
    if (row.installed) {
      EXPECT_EQ(kwtest::ReadTextFile(landed + "/Base/ManageFilesAsUser"), "#!/bin/sh\nexit 0\n");
      struct stat st;
      ASSERT_EQ(::stat((landed + "/Base/ManageFilesAsUser").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    } else {
      EXPECT_NE(::access((landed + "/Base/ManageFilesAsUser").c_str(), F_OK), 0);
    }
    if (row.homeMoved) {
      EXPECT_EQ(FilesOf(home), (std::map<std::string, std::string>{}));
    }
  }
  EXPECT_EQ(kwtest::ReadTextFile(outside.Sub("program")), "outside\n");
}

// The folder of private temporary files and a link to an outside folder
// trade places again and again (RENAME_EXCHANGE) while temporary files and
// folders are made: whatever the moment of the swap, none is made outside.
TEST(HostRoot, TheTemporaryFolderSwappedForALinkNeverLeadsATemporaryFileOutside) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-tmp-outside");
  // A temporary file or folder is made as the library makes one: in the
  // folder ReachTempRoot gives.
  const auto makeFile = [] {
    kwfolder::Folder tmp;
    kwio::KwFd fd;
    std::string name;
    return kwsafe::ReachTempRoot(tmp).IsSuccess() && tmp.TempFile("t.", fd, name).IsSuccess();
  };
  const auto makeFolder = [] {
    kwfolder::Folder tmp, made;
    std::string name;
    return kwsafe::ReachTempRoot(tmp).IsSuccess() && tmp.TempFolder("d.", made, name).IsSuccess();
  };
  ASSERT_TRUE(makeFile());
  const std::string tmp = kwhost::Path("tmp");
  const std::string link = kwhost::Path("tmp-link");
  ASSERT_EQ(::symlink(outside.Path().c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    bool swapped = false;
    while (!stop || swapped) {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
        swapped = !swapped;
        ++swaps;
      }
    }
  });
  int files = 0, folders = 0;
  for (int i = 0; i < 3000; ++i) {
    if (makeFile()) ++files;
    if (makeFolder()) ++folders;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(FilesOf(outside.Path()), (std::map<std::string, std::string>{}));
  EXPECT_GT(files, 0);
  EXPECT_GT(folders, 0);
  EXPECT_GT(swaps.load(), 100);
}

// The configured roots are read again when a registry value that names one
// changes: the root a path alone lies below follows the new value at once,
// in the same process.
TEST(HostRoot, TheRootOfAPathFollowsAChangedValue) {
  kwtest::TempHostRoot host;
  const std::string first = host.Sub("first"), second = host.Sub("second");
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
  KWPlatformInfo info;
  ASSERT_EQ(info.setString("SoftwareCache", "dSoftwareCacheRoot", first), 1);
  EXPECT_EQ(kwhost::RootOf(first + "/KWMedia"), first);
  EXPECT_EQ(kwhost::RootOf(second + "/KWMedia"), host.Path());
  ASSERT_EQ(info.setString("SoftwareCache", "dSoftwareCacheRoot", second), 1);
  EXPECT_EQ(kwhost::RootOf(second + "/KWMedia"), second);
  EXPECT_EQ(kwhost::RootOf(first + "/KWMedia"), host.Path());
  ASSERT_EQ(info.setString("Base", "dHOME", first), 1);
  EXPECT_EQ(kwhost::RootOf(first + "/KWMedia"), first);
}

// The deepest configured root that holds a path is its root, whether it
// holds it by its name or by where it stands: a shallower root that holds
// the path by its name does not spare the look at where a deeper one stands.
TEST(HostRoot, TheDeepestRootHoldsAPathByItsNameOrWhereItStands) {
  kwtest::TempHostRoot host;
  const std::string data = host.Sub("data"), links = host.Sub("x/y");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host.Sub("x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(links.c_str(), 0755), 0);
  const std::string cache = links + "/cache";  // a link to data, deeper than the host root
  ASSERT_EQ(::symlink(data.c_str(), cache.c_str()), 0);
  ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", cache), 1);
  const struct {
    std::string path, root;
  } cases[] = {
      {data + "/KWMedia", cache},       // by where the deeper root stands
      {cache + "/KWMedia", cache},      // by its name
      {links + "/other", host.Path()},  // only the host root holds it
  };
  for (const auto& c : cases) EXPECT_EQ(kwhost::RootOf(c.path), c.root) << c.path;
}

// The folder path resolved, its links followed (as a refusal names where a
// link leads).
std::string Resolved(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// The edge of the host root's own setting: a relative path is reached (and
// made) below the host root the setting names, a link inside it followed, one
// leading out refused with the refusal's line and nothing made where it
// leads; a path that is not relative to the root is refused; another host
// root named by the setting is the one the next call reaches.
TEST(HostRoot, AReachBelowTheHostRootTakesTheRootTheSettingNamesAtTheCall) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-host-below-outside");
  ASSERT_EQ(::mkdir(host.Sub("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", host.Sub("inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), host.Sub("out").c_str()), 0);
  kwfolder::Folder folder;
  std::string name;
  ASSERT_TRUE(kwhost::ReachBelowHostRoot("a/b", kwfolder::kMake, folder).IsSuccess());
  EXPECT_EQ(folder.Path(), host.Sub("a/b"));
  ASSERT_TRUE(folder.WriteAtomic("file", "below").IsSuccess());
  EXPECT_EQ(kwtest::ReadTextFile(host.Sub("a/b/file")), "below");
  ASSERT_TRUE(kwhost::ReachBelowHostRoot("a/b/file", kwfolder::kParent, folder, &name).IsSuccess());
  EXPECT_EQ(folder.Path(), host.Sub("a/b"));
  EXPECT_EQ(name, "file");
  ASSERT_TRUE(kwhost::ReachBelowHostRoot("inside/c", kwfolder::kMake, folder).IsSuccess());
  EXPECT_TRUE(std::filesystem::is_directory(host.Sub("real/c")));

  const CTqError refused = kwhost::ReachBelowHostRoot("out/d", kwfolder::kMake, folder);
  ASSERT_TRUE(kwfolder::IsRefusal(refused)) << refused.AsString();
  EXPECT_EQ(refused.AsString(),
            kwfolder::RefusalLine(host.Sub("out"), Resolved(outside.Path()), host.Path()));
  for (const std::string& path : {std::string("/x"), host.Sub("x"), std::string("x/../y")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kwfolder::Errno(kwhost::ReachBelowHostRoot(path, kwfolder::kMake, folder)), EINVAL);
  }
  EXPECT_EQ(FilesOf(outside.Path()), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("x")));
  EXPECT_FALSE(kwtest::PathExists("/x"));

  {
    kwtest::TempHostRoot other;
    ASSERT_TRUE(kwhost::ReachBelowHostRoot("a", kwfolder::kMake, folder).IsSuccess());
    EXPECT_EQ(folder.Path(), other.Sub("a"));
    EXPECT_TRUE(std::filesystem::is_directory(other.Sub("a")));
    // A host root not there yet is made along its path when the reach makes.
    const std::string fresh = other.Sub("fresh/root");
    ASSERT_EQ(::setenv("KW_HOST_ROOT", fresh.c_str(), 1), 0);
    EXPECT_EQ(kwfolder::Errno(kwhost::ReachBelowHostRoot("", kwfolder::kNone, folder)), ENOENT);
    ASSERT_TRUE(kwhost::ReachBelowHostRoot("", kwfolder::kMake, folder).IsSuccess());
    EXPECT_EQ(folder.Path(), fresh);
    EXPECT_TRUE(std::filesystem::is_directory(fresh));
  }
  ASSERT_TRUE(kwhost::ReachBelowHostRoot("e", kwfolder::kMake, folder).IsSuccess());
  EXPECT_TRUE(std::filesystem::is_directory(host.Sub("e")));
}

// A road of the platform that keeps its state below the host root: what it
// writes, and the file it leaves there (relative to the host root).
struct Road {
  const char* what;
  std::function<bool()> run;
  std::function<std::string()> file;
};

// The roads of the host state: the log, the job marks, the registry, the
// named locks, the private temporary files (tempName receives the name of
// the last).
std::vector<Road> RoadsOfTheHostState(std::string& tempName) {
  return {
      {"a log line",
       [] {
         EvDebug().Error("Roads", "a line");
         return true;
       },
       [] { return "log/" + EvDebug().getLogName() + ".log"; }},
      {"a job's running mark", [] { return kwjobs::MarkJobRunning(41); },
       [] { return std::string("jobs/41.running"); }},
      {"a registry value", [] { return KWPlatformInfo().setString("Roads", "sValue", "v") == 1; },
       [] { return std::string("registry/Instance001/Roads/.values"); }},
      {"a named lock",
       [] {
         KwNamedMutex lock("roads");
         return lock.lock(0) && lock.unlock();
       },
       [] { return "locks/" + KwNamedMutex::FileNameFor("roads"); }},
      {"a private temporary file",
       [&tempName] {
         kwfolder::Folder tmp;
         kwio::KwFd fd;
         return kwsafe::ReachTempRoot(tmp).IsSuccess() &&
                tmp.TempFile("roads.", fd, tempName).IsSuccess();
       },
       [&tempName] { return "tmp/" + tempName; }},
  };
}

// Each road of the host state writes below the host root the setting names
// when it runs: with another host root named, its file lands there and none
// in the first; named back, in the first again.
TEST(HostRoot, EachRoadOfTheHostStateWritesBelowTheHostRootNamedAtItsCall) {
  kwtest::TempHostRoot host;
  std::string tempName;
  for (const Road& road : RoadsOfTheHostState(tempName)) {
    SCOPED_TRACE(road.what);
    {
      kwtest::TempHostRoot other;
      ASSERT_TRUE(road.run());
      EXPECT_TRUE(kwtest::PathExists(other.Sub(road.file())));
      EXPECT_FALSE(kwtest::PathExists(host.Sub(road.file())));
    }
    ASSERT_TRUE(road.run());
    EXPECT_TRUE(kwtest::PathExists(host.Sub(road.file())));
  }
}

// A process that holds its host root works below that very folder: once the
// root is renamed away and another folder stands at its name, each road of
// the host state writes in the folder held and nothing at the name; another
// host root named meanwhile is reached by its name, and once the hold goes
// the name is reached again.
TEST(HostRoot, EachRoadWritesBelowTheHostRootTheProcessHoldsNotAtItsName) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder away("kw-host-held");
  const std::string moved = away.Sub("root");
  std::string tempName;
  const std::vector<Road> roads = RoadsOfTheHostState(tempName);
  {
    kwfolder::Folder hostRoot;
    ASSERT_TRUE(kwhost::ReachBelowHostRoot("", kwfolder::kNone, hostRoot).IsSuccess());
    kwhost::HostRootHold hold(hostRoot);
    ASSERT_TRUE(hold.Held());
    ASSERT_EQ(::rename(host.Path().c_str(), moved.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir(host.Path().c_str(), 0755), 0) << std::strerror(errno);
    for (const Road& road : roads) {
      SCOPED_TRACE(road.what);
      ASSERT_TRUE(road.run());
      EXPECT_TRUE(kwtest::PathExists(moved + "/" + road.file()));
      {
        kwtest::TempHostRoot other;
        ASSERT_TRUE(road.run());
        EXPECT_TRUE(kwtest::PathExists(other.Sub(road.file())));
      }
    }
    EXPECT_EQ(FilesOf(host.Path()), (std::map<std::string, std::string>{}));
    // The host root itself, reached as held: the folder that was moved.
    kwfolder::Folder reached;
    struct stat held {
    }, named{};
    ASSERT_TRUE(kwhost::ReachBelowHostRoot("", kwfolder::kNone, reached).IsSuccess());
    ASSERT_EQ(::fstat(reached.Fd(), &held), 0);
    ASSERT_EQ(::stat(moved.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
  }
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    ASSERT_TRUE(road.run());
    EXPECT_TRUE(kwtest::PathExists(host.Sub(road.file())));
  }
}

}  // namespace
