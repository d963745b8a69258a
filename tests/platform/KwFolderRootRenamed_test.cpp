// A folder held below a root while the root is renamed away (a download job's
// cache root moved while its retrievals make their folders): a folder made
// below the held one lands in the renamed root, whichever of the reach's
// looks at where the held folder and the root stand the rename comes
// before, and nothing is made at the root's old name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/KwFolder.h"
#include "support/OpenGate.h"
#include "support/SetUpFiles.h"
#include "support/TempHostRoot.h"

namespace {

using kwfolder::Folder;

// The identity of an open folder, or of what stands at a path.
std::pair<dev_t, ino_t> IdOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> IdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

class HeldRootRenameTest : public ::testing::Test {
 protected:
  void TearDown() override { kwfoldertest::UseKernelResolution(true); }
};

// The rename lands before one look of the reach per case: the first, the
// second, and so on until a case whose look never comes (the reach looked
// fewer times). On both roads: the kernel's resolution (which hands a
// folder to make to the walk one component at a time) and the walk alone.
TEST_F(HeldRootRenameTest, AFolderMadeBelowAHeldFolderLandsInTheRenamedRoot) {
  for (bool kernel : {true, false}) {
    kwfoldertest::UseKernelResolution(kernel);
    for (int look = 1;; ++look) {
      SCOPED_TRACE(std::string(kernel ? "kernel" : "walk") + ", the rename before look " +
                   std::to_string(look));
      kwtest::TempFolder tmp("kwrenamed");
      const std::string root = tmp.Sub("root");
      const std::string moved = tmp.Sub("moved");
      ASSERT_TRUE(kwtest::MakeFolders(root + "/media"));
      Folder held;
      ASSERT_TRUE(kwfolder::Reach(root, "media", kwfolder::kNone, held).IsSuccess());
      CTqError made;
      Folder folder;
      int gated = 0;
      ASSERT_TRUE(kwtest::RunWithLinkReadGate(
          [&] { made = held.Child("new", kwfolder::kMake, folder); }, look,
          [&] {
            ASSERT_EQ(::rename(root.c_str(), moved.c_str()), 0);
            ASSERT_TRUE(kwtest::MakeFolders(root + "/media"));
          },
          &gated));
      // The reach looks where the held folder stands at least once.
      if (look == 1) {
        ASSERT_EQ(gated, 1);
      }
      if (gated == 0) break;
      EXPECT_TRUE(made.IsSuccess()) << made.AsString();
      EXPECT_EQ(IdOf(folder.Fd()), IdOf(moved + "/media/new"));
      EXPECT_FALSE(kwtest::PathExists(root + "/media/new"));
    }
  }
}

// A root that moves before every look of the reach: the reach looks again
// while the root moved between its looks, a bounded number of times, then
// judges the last looks (the folder seen below a name the root no longer
// has) and refuses aloud; nothing is made at any of the root's names.
TEST_F(HeldRootRenameTest, ARootThatKeepsMovingEndsTheReachWithItsRefusal) {
  for (bool kernel : {true, false}) {
    kwfoldertest::UseKernelResolution(kernel);
    SCOPED_TRACE(kernel ? "kernel" : "walk");
    kwtest::TempFolder tmp("kwmoving");
    std::string root = tmp.Sub("root");
    ASSERT_TRUE(kwtest::MakeFolders(root + "/media"));
    Folder held;
    ASSERT_TRUE(kwfolder::Reach(root, "media", kwfolder::kNone, held).IsSuccess());
    CTqError made;
    Folder folder;
    int reads = 0;
    int moves = 0;
    ASSERT_TRUE(kwtest::RunWithEveryLinkReadGated(
        [&] { made = held.Child("new", kwfolder::kMake, folder); },
        [&] {
          const std::string next = tmp.Sub("root" + std::to_string(++moves));
          ASSERT_EQ(::rename(root.c_str(), next.c_str()), 0);
          root = next;
        },
        &reads));
    EXPECT_TRUE(kwfolder::IsRefusal(made)) << made.AsString();
    EXPECT_NE(made.AsString().find("it is not below"), std::string::npos) << made.AsString();
    // Eight rounds of three looks, and the few looks around them.
    EXPECT_GE(reads, 24);
    EXPECT_LE(reads, 40);
    EXPECT_FALSE(kwtest::PathExists(root + "/media/new"));
    kwfoldertest::UseKernelResolution(true);
  }
}

}  // namespace
