// The clean-ups of temporary and staging folders whose removal fails: a
// mount (a bind mount of the same disk, a tmpfs) below the folder a clean-up
// removes, in a mount namespace of the child's own. Each road says the
// folder that stays with the removal's line of the mount, and the mount keeps
// every file.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "nPatchDownload/JobPrivateFolder.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwHelperProgram.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "reducedmedia/ReducedPackBuilder.h"
#include "support/ChildProcessTest.h"
#include "support/DownloadCenter.h"
#include "support/TempHostRoot.h"

namespace {

// How many times text stands in the host's logs, every log file read.
int LogCount(const std::string& text) {
  int n = 0;
  for (const std::string& file : kwtest::FilesBelow(kwhost::Path("log"))) {
    const std::string log = kwtest::ReadTextFile(kwhost::Path("log/" + file));
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  }
  return n;
}

// Mounts a folder below folder ("<folder>/sub/m") and gives its path.
using Plant = std::function<std::string(const std::string& folder)>;

// A clean-up road: it makes its folder, has plant put the mount below it,
// cleans up, and gives the start of the line it must say ("" when the road
// could not be set up, a failure already reported).
struct Road {
  const char* what;
  std::function<std::string(const Plant& plant, std::string& mountPoint)> run;
};

std::string InstallHome() {
  std::string home;
  KWPlatformInfo info;
  EXPECT_TRUE(info.getString("Base", "dHOME", &home));
  return home;
}

const std::vector<Road>& Roads() {
  static const std::vector<Road> roads = {
      {"a job's temporary folder (the get's and the root files' staging)",
       [](const Plant& plant, std::string& mountPoint) {
         std::string parent;
         kwfolder::Folder held;
         EvDebug log;
         EXPECT_EQ(0, nPatchDownload::CPatchInstallCommon::CreateTempFolder("Job", parent, held,
                                                                            log, false));
         EXPECT_EQ(InstallHome() + "/Temp/Job", parent);
         nPatchDownload::JobPrivateFolder folder;
         if (!folder.Make(held, "job7.")) return std::string();
         const std::string path = folder.Path();
         mountPoint = plant(path);
         nPatchDownload::CPatchDebug events;
         EXPECT_TRUE(folder.RemoveLeavingSaid(events, "getIncrementalFile").IsError());
         return "Cannot remove the temporary folder [" + path + "]: [";
       }},
      {"the helper program's run folder",
       [](const Plant& plant, std::string& mountPoint) {
         std::string path;
         {
           KwHelperRunFolder run;
           if (!run.ok()) return std::string();
           path = run.path();
           mountPoint = plant(path);
         }
         return "Cannot remove the helper's folder [" + path + "]: [";
       }},
      {"the seed folder emptied before a seed is computed",
       [](const Plant& plant, std::string& mountPoint) {
         const std::string seed = kwhost::Path("seed");
         EXPECT_TRUE(kwtest::WriteTextFile(seed + "/old", "x"));
         mountPoint = plant(seed);
         EXPECT_TRUE(kwtest::WriteTextFile(kwhost::Path("ucache/WinX64/readme"), "x"));
         EXPECT_EQ(ComputeUnixSeedUpdates(kwhost::Path("ucache"), seed, 0),
                   "INFO:Cannot delete the existing seed folder " + seed);
         return "Cannot delete the existing seed folder [" + seed + "]: ";
       }},
      {"the software cache's test folder",
       [](const Plant& plant, std::string& mountPoint) {
         const std::string cache = kwhost::Path("swcache");
         const std::string test = cache + "/TestCacheDir";
         EXPECT_TRUE(patchtest::MakeDirs(test));
         mountPoint = plant(test);
         CKwPatchesUpdateDBClient worker;
         // The test still makes its file beside the mount and passes.
         EXPECT_TRUE(worker.TestSWCacheAccessibility(cache.c_str()));
         return "Cannot remove the test cache directory [" + test + "]: [";
       }},
  };
  return roads;
}

TEST(CleanupRemovals, DISABLED_InItsOwnMountsEachCleanUpSaysTheMountItLeft) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2"};
  for (const bool bind : {true, false}) {
    for (const Road& road : Roads()) {
      SCOPED_TRACE(std::string(road.what) + (bind ? ", bind mount" : ", tmpfs"));
      patchtest::Host host;
      const std::string outside = host.Sub("outside");
      ASSERT_TRUE(patchtest::MakeDirs(outside));
      const Plant plant = [&](const std::string& folder) {
        const std::string mountPoint = folder + "/sub/m";
        EXPECT_TRUE(kwtest::WriteTextFile(folder + "/sub/beside", "x"));
        EXPECT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
        EXPECT_EQ(bind ? ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                       : ::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr),
                  0)
            << std::strerror(errno);
        for (const std::string& file : mountFiles)
          EXPECT_TRUE(kwtest::WriteTextFile(mountPoint + "/" + file, file));
        return mountPoint;
      };
      std::string mountPoint;
      const std::string start = road.run(plant, mountPoint);
      ASSERT_FALSE(start.empty()) << "the road's folder was not made";
      ASSERT_FALSE(mountPoint.empty());
      EXPECT_EQ(kwtest::FilesBelow(mountPoint), mountFiles) << "the removal entered the mount";
      EXPECT_GE(LogCount(start + "Leaving mount point [" + mountPoint + "]"), 1)
          << "no line says the folder that stays";
      EXPECT_EQ(::umount(mountPoint.c_str()), 0) << "no longer mounted where it stood";
      if (bind) {
        EXPECT_EQ(kwtest::FilesBelow(outside), mountFiles);
      }
    }
  }
}

TEST(CleanupRemovals, EachCleanUpSaysTheMountItLeft) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "CleanupRemovals.DISABLED_InItsOwnMountsEachCleanUpSaysTheMountItLeft", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
