// A job's private folder in a temporary folder of the install home: made
// with mode 0700 in the temporary folder as its making holds it (a folder
// renamed between that hold and the private folder's making takes it along,
// nothing lands at the name), never through a link where the temporary
// folder is expected that leads out of the install home (one that stays
// inside is followed), and removed through the handle it was made in even
// when the temporary folder was swapped for a link to an outside folder
// holding a folder of the same name.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "nPatchDownload/JobPrivateFolder.h"
#include "platform/KWPlatformInfo.h"
#include "support/DownloadCenter.h"
#include "support/TempHostRoot.h"

using nPatchDownload::CPatchInstallCommon;
using nPatchDownload::JobPrivateFolder;

namespace {

std::string InstallHome() {
  std::string home;
  KWPlatformInfo info;
  EXPECT_TRUE(info.getString("Base", "dHOME", &home));
  return home;
}

// The temporary folder "<home>/Temp/<name>" as its making holds it (closed
// when it is refused).
kwfolder::Folder HeldTempFolder(const std::string& name) {
  EvDebug log;
  std::string path;
  kwfolder::Folder held;
  CPatchInstallCommon::CreateTempFolder(name, path, held, log, false);
  return held;
}

}  // namespace

TEST(JobPrivateFolder, IsMadeAndRemovedInTheFolderItWasMadeIn) {
  patchtest::Host host;
  const std::string parent = InstallHome() + "/Temp/Job";
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(patchtest::MakeDirs(outside));

  // Made: a private folder of the prefix, and nothing else.
  JobPrivateFolder folder;
  ASSERT_TRUE(folder.Make(HeldTempFolder("Job"), "job7."));
  const std::string name = folder.Path().substr(parent.size() + 1);
  EXPECT_EQ(0u, name.rfind("job7.", 0));
  struct stat st;
  ASSERT_EQ(0, lstat(folder.Path().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_TRUE(kwtest::WriteTextFile(folder.Path() + "/work/file", "job"));

  // The temporary folder swapped for a link to an outside folder that holds
  // a folder of the private folder's name: the removal takes the job's own
  // folder and leaves the outside one.
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/" + name + "/keep", "outside"));
  ASSERT_EQ(0, rename(parent.c_str(), (parent + ".moved").c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), parent.c_str()));
  EXPECT_FALSE(folder.Remove().IsError());
  EXPECT_EQ("outside", kwtest::ReadTextFile(outside + "/" + name + "/keep"));
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(parent + ".moved"));

  // With the link in the temporary folder's place nothing is made, neither
  // behind it nor anywhere else.
  JobPrivateFolder refused;
  EXPECT_FALSE(refused.Make(HeldTempFolder("Job"), "job8."));
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_EQ(std::set<std::string>{name}, kwtest::FolderNames(outside));
  EXPECT_FALSE(refused.Remove().IsError());

  // A link that stays inside the install home is followed: the folder is
  // made behind it, and removed from there.
  ASSERT_EQ(0, unlink(parent.c_str()));
  ASSERT_EQ(0, symlink((parent + ".moved").c_str(), parent.c_str()));
  JobPrivateFolder followed;
  ASSERT_TRUE(followed.Make(HeldTempFolder("Job"), "job9."));
  const std::string made = followed.Path().substr(parent.size() + 1);
  EXPECT_EQ(std::set<std::string>{made}, kwtest::FolderNames(parent + ".moved"));
  EXPECT_FALSE(followed.Remove().IsError());
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(parent + ".moved"));
}

TEST(JobPrivateFolder, IsMadeInTheTemporaryFolderAsHeldWhenItIsRenamedMeanwhile) {
  patchtest::Host host;
  const std::string parent = InstallHome() + "/Temp/Renamed";
  kwfolder::Folder held = HeldTempFolder("Renamed");
  ASSERT_TRUE(held.IsOpen());

  // Renamed between the hold and the making, a new empty folder at the name.
  ASSERT_EQ(0, rename(parent.c_str(), (parent + ".moved").c_str()));
  ASSERT_TRUE(patchtest::MakeDirs(parent));

  JobPrivateFolder folder;
  ASSERT_TRUE(folder.Make(held, "job3."));
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(parent));
  const std::set<std::string> made = kwtest::FolderNames(parent + ".moved");
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(0u, made.begin()->rfind("job3.", 0));
  EXPECT_FALSE(folder.Remove().IsError());
  EXPECT_EQ(std::set<std::string>{}, kwtest::FolderNames(parent + ".moved"));

  // A temporary folder that was never held makes nothing.
  JobPrivateFolder none;
  EXPECT_FALSE(none.Make(kwfolder::Folder(), "job4."));
  EXPECT_FALSE(none.IsOpen());
}
