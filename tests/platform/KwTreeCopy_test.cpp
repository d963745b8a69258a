// The folder layer's tree copy: the link flags (as a link, refused, followed
// inside; a link leading out refused aloud), a copy that fails part-way
// keeps what it copied and names where it stopped, move against copy (by
// rename or by copy and removal), no-replace and the check that changes
// nothing, trees deeper than the held folders copied and one past the
// walks' depth refused whole; a move stays on its source's mount: a mount
// below the source (a bind mount of the same disk, a tmpfs) is left where
// it stands, with what it holds, and named.
#include "platform/KwTreeCopy.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/KwPrivateRemoval.h"
#include "support/ChildProcessTest.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/LinkSwapper.h"
#include "support/TempHostRoot.h"

namespace {

using kwfolder::Folder;
using kwtest::ReadTextFile;
using kwtest::TempFolder;
using kwtest::TreePicture;
using kwtest::WriteTextFile;

// Source "src" and target "dst" of one case, below one root.
struct Sides {
  TempFolder root{"kwtreecopy"};
  Folder src, dst;

  explicit Sides(bool makeTarget = true) {
    EXPECT_EQ(::mkdir(root.Sub("src").c_str(), 0755), 0);
    if (makeTarget) {
      EXPECT_EQ(::mkdir(root.Sub("dst").c_str(), 0755), 0);
    }
  }
  std::string Src(const std::string& rel = "") const { return Join(root.Sub("src"), rel); }
  std::string Dst(const std::string& rel = "") const { return Join(root.Sub("dst"), rel); }
  static std::string Join(const std::string& at, const std::string& rel) {
    return rel.empty() ? at : at + "/" + rel;
  }
  kwfolder::TreeCopied Copy(kwfolder::TreeFlags flags) {
    EXPECT_TRUE(kwfolder::Reach(root.Path(), Src(), kwfolder::kNone, src).IsSuccess());
    EXPECT_TRUE(kwfolder::Reach(root.Path(), Dst(), kwfolder::kNone, dst).IsSuccess());
    return kwfolder::CopyTree(src, dst, flags);
  }
};

TEST(TreeCopy, LinkFlagsCopyRefuseOrFollowAndNeverPassALinkOverInSilence) {
  TempFolder outside("kwtreeout");
  ASSERT_TRUE(WriteTextFile(outside.Sub("secret"), "outside"));
  enum Want { kAsLink, kAsFile, kRefusal, kRefusedInside, kLoop };
  struct Row {
    const char* what;
    kwfolder::TreeFlags flags;
    std::string text;  // the link's text ("" : the outside file)
    Want want;
  };
  const kwfolder::TreeFlags asLink = kwfolder::kLinkAsLink;
  const std::vector<Row> rows = {
      {"as link, inside", asLink, "../sub/f", kAsLink},
      {"as link, leading out", asLink, "", kRefusal},
      {"as link, climbing out", asLink, "../../../x", kRefusal},
      {"as link, out but kept", asLink | kwfolder::kLinkKeepLeadingOut, "", kAsLink},
      {"refused, inside", kwfolder::kLinkRefused, "../sub/f", kRefusedInside},
      {"refused, leading out", kwfolder::kLinkRefused, "", kRefusal},
      {"followed, inside", kwfolder::kLinkFollowed, "../sub/f", kAsFile},
      {"followed, leading out", kwfolder::kLinkFollowed, "", kRefusal},
      {"followed, to a folder", kwfolder::kLinkFollowed, "../sub", kLoop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sides sides;
    ASSERT_TRUE(WriteTextFile(sides.Src("sub/f"), "inside"));
    ASSERT_EQ(::mkdir(sides.Src("links").c_str(), 0755), 0);
    const std::string text = row.text.empty() ? outside.Sub("secret") : row.text;
    ASSERT_EQ(::symlink(text.c_str(), sides.Src("links/l").c_str()), 0);
    const kwfolder::TreeCopied done = sides.Copy(row.flags);
    const std::string copy = sides.Dst("links/l");
    struct stat st {};
    const bool there = ::lstat(copy.c_str(), &st) == 0;
    switch (row.want) {
      case kAsLink: {
        ASSERT_TRUE(done.error.IsSuccess()) << done.error.AsString();
        ASSERT_TRUE(there && S_ISLNK(st.st_mode));
        char buffer[4096] = {0};
        ASSERT_GT(::readlink(copy.c_str(), buffer, sizeof buffer - 1), 0);
        EXPECT_EQ(std::string(buffer), text);
        break;
      }
      case kAsFile:
        ASSERT_TRUE(done.error.IsSuccess()) << done.error.AsString();
        EXPECT_TRUE(there && S_ISREG(st.st_mode));
        EXPECT_EQ(ReadTextFile(copy), "inside");
        break;
      default:
        EXPECT_TRUE(done.error.IsError());
        EXPECT_FALSE(there) << "nothing stands at the refused link's name";
        EXPECT_EQ(done.entry, "links/l");
        EXPECT_EQ(kwfolder::IsRefusal(done.error), row.want == kRefusal) << done.error.AsString();
        if (row.want == kRefusal) {
          EXPECT_EQ(done.error.AsString().find("Refusing link ["), 0u) << done.error.AsString();
        }
        if (row.want == kRefusedInside) {
          EXPECT_NE(done.error.AsString().find("links are not copied"), std::string::npos);
        }
        if (row.want == kLoop) {
          EXPECT_EQ(kwfolder::Errno(done.error), ELOOP);
        }
        break;
    }
    EXPECT_EQ(ReadTextFile(outside.Sub("secret")), "outside");
  }
}

// A listing that breaks part-way: the entries read before it are copied and
// stay; the result names the folder the copy stopped at.
TEST(TreeCopy, APartWayFailureKeepsWhatWasCopiedAndNamesWhereItStopped) {
  Sides sides;
  for (const char* name : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(WriteTextFile(sides.Src(std::string("broken/") + name), name));
  kwtreetest::FailListingAfter("broken", 2, EIO);
  const kwfolder::TreeCopied done = sides.Copy(kwfolder::kLinkAsLink);
  kwtreetest::FailListingAfter("broken", 0, 0);
  EXPECT_TRUE(done.error.IsError());
  EXPECT_EQ(kwfolder::Errno(done.error), EIO);
  EXPECT_TRUE(done.lost);
  EXPECT_EQ(done.entry, "broken");
  std::map<std::string, std::string> copied = TreePicture(sides.Dst());
  EXPECT_EQ(copied.erase("broken"), 1u);
  EXPECT_EQ(copied.size(), 2u) << "the two entries listed before the failure stay copied";
  for (const auto& [name, content] : copied) EXPECT_EQ(name, "broken/" + content);
}

TEST(TreeCopy, MoveAndCopyLeaveTheSourceAsTheySayAndTheTargetTheSame) {
  struct Row {
    const char* what;
    kwfolder::TreeFlags flags;
    bool sourceStays;
    bool sameFile;  // the target's file is the source's own (renamed)
  };
  const kwfolder::TreeFlags base = kwfolder::kLinkAsLink;
  const std::vector<Row> rows = {
      {"copy", base, true, false},
      {"move by copy and removal", base | kwfolder::kTreeMove, false, false},
      {"move by rename", base | kwfolder::kTreeMove | kwfolder::kTreeRename, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sides sides;
    ASSERT_TRUE(WriteTextFile(sides.Src("top"), "1"));
    ASSERT_TRUE(WriteTextFile(sides.Src("deep/er/f"), "2"));
    ASSERT_EQ(::symlink("top", sides.Src("deep/ln").c_str()), 0);
    // A folder the target already has is merged into.
    ASSERT_TRUE(WriteTextFile(sides.Dst("deep/kept"), "3"));
    const std::map<std::string, std::string> before = TreePicture(sides.Src());
    struct stat was {};
    ASSERT_EQ(::stat(sides.Src("deep/er/f").c_str(), &was), 0);
    const kwfolder::TreeCopied done = sides.Copy(row.flags);
    ASSERT_TRUE(done.error.IsSuccess()) << done.error.AsString();
    EXPECT_FALSE(done.sourceLeft);
    std::map<std::string, std::string> after = TreePicture(sides.Dst());
    EXPECT_EQ(after["deep/kept"], "3");
    after.erase("deep/kept");
    EXPECT_EQ(after, before);
    EXPECT_EQ(TreePicture(sides.Src()).empty(), !row.sourceStays);
    EXPECT_TRUE(kwtest::PathExists(sides.Src())) << "the source folder itself stays";
    struct stat now {};
    ASSERT_EQ(::stat(sides.Dst("deep/er/f").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == was.st_ino, row.sameFile);
  }
}

// Without replacing, an entry already in the target ends the copy and keeps
// its content; the check alone changes nothing and finds the same conflict.
TEST(TreeCopy, NoReplaceKeepsWhatTheTargetHoldsAndTheCheckChangesNothing) {
  struct Row {
    const char* what;
    kwfolder::TreeFlags flags;
    bool replaced;
    bool conflict;
  };
  const kwfolder::TreeFlags base = kwfolder::kLinkAsLink;
  const std::vector<Row> rows = {
      {"replace", base, true, false},
      {"no replace", base | kwfolder::kTreeNoReplace, false, true},
      {"move, no replace",
       base | kwfolder::kTreeMove | kwfolder::kTreeRename | kwfolder::kTreeNoReplace, false, true},
      {"check only",
       base | kwfolder::kTreeMove | kwfolder::kTreeRename | kwfolder::kTreeNoReplace |
           kwfolder::kTreeCheckOnly,
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Sides sides;
    ASSERT_TRUE(WriteTextFile(sides.Src("f"), "new"));
    ASSERT_TRUE(WriteTextFile(sides.Dst("f"), "old"));
    const auto source = TreePicture(sides.Src());
    const kwfolder::TreeCopied done = sides.Copy(row.flags);
    EXPECT_EQ(done.conflict, row.conflict);
    EXPECT_EQ(done.error.IsError(), row.conflict);
    if (row.conflict) {
      EXPECT_EQ(kwfolder::Errno(done.error), EEXIST);
    }
    EXPECT_EQ(ReadTextFile(sides.Dst("f")), row.replaced ? "new" : "old");
    EXPECT_EQ(TreePicture(sides.Src()), source);
  }
  // A folder of the target where the source has a file is in the way, replacing or not.
  Sides sides;
  ASSERT_TRUE(WriteTextFile(sides.Src("f"), "new"));
  ASSERT_TRUE(WriteTextFile(sides.Dst("f/inside"), "kept"));
  const kwfolder::TreeCopied done =
      sides.Copy(kwfolder::kLinkAsLink | kwfolder::kTreeMove | kwfolder::kTreeRename);
  EXPECT_TRUE(done.conflict);
  EXPECT_EQ(kwfolder::Errno(done.error), EISDIR);
  EXPECT_EQ(ReadTextFile(sides.Dst("f/inside")), "kept");
}

TEST(TreeCopy, DeepTreesAreCopiedAndOnePastTheWalksDepthIsRefusedWhole) {
  struct Row {
    int levels;
    bool copied;
  };
  for (const Row& row : {Row{kwtree::kHeldFolders * 3, true}, Row{kwtree::kMaxPathWalkDepth, true},
                         Row{kwtree::kMaxPathWalkDepth + 1, false}}) {
    SCOPED_TRACE(row.levels);
    Sides sides;
    ASSERT_TRUE(WriteTextFile(sides.Src("first"), "1"));
    ASSERT_TRUE(kwtest::MakeDeepChain(sides.Src(), "d", row.levels));
    const kwfolder::TreeCopied done = sides.Copy(kwfolder::kLinkAsLink | kwfolder::kTreeMove);
    EXPECT_EQ(done.error.IsSuccess(), row.copied) << done.error.AsString();
    EXPECT_EQ(done.tooDeep, !row.copied);
    bool leaf = false;
    EXPECT_EQ(kwtest::DeepChainLevels(sides.Dst(), "d", &leaf), row.copied ? row.levels : 0);
    EXPECT_EQ(leaf, row.copied);
    // Refused whole: nothing copied, nothing moved.
    EXPECT_EQ(kwtest::PathExists(sides.Dst("first")), row.copied);
    EXPECT_EQ(kwtest::PathExists(sides.Src("first")), !row.copied);
    if (!row.copied) {
      EXPECT_EQ(done.error.AsString(), kwtree::TooDeepLine(sides.Src()));
    }
    kwtest::RemoveDeepChain(sides.Src(), "d");
    kwtest::RemoveDeepChain(sides.Dst(), "d");
  }
}

// A move of a tree holding a mount (a bind mount of a folder of the same
// disk, only its mount telling it apart, and a tmpfs), in a mount namespace
// of the child's own, by each road of a move: the mount point met as an
// entry the target lacks (renamed, or made and entered), inside a folder
// the target lacks (which a rename would take whole, the mount along) or
// inside a folder the target holds (merged into). Each file of the mount stays, the mount
// point stays mounted where it stood, the move ends at it with the
// removal's line (EBUSY) in its result and in the step told, nothing of the
// mount reaches the target, and each other file is in one place only.
TEST(TreeCopy, DISABLED_InItsOwnMountsAMoveLeavesAMountBelowItsSource) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const kwfolder::TreeFlags move = kwfolder::kLinkAsLink | kwfolder::kTreeMove;
  struct Row {
    const char* what;
    kwfolder::TreeFlags flags;
    const char* mount;       // the mount point, below the source
    bool targetHoldsFolder;  // the target already holds the folder "s"
  };
  const Row rows[] = {
      {"by copy and removal, below a folder", move, "s/m", false},
      {"by copy and removal, an entry of the source", move, "m", false},
      {"by rename, the mount point an entry the target lacks", move | kwfolder::kTreeRename, "m",
       false},
      {"by rename, below a folder the target lacks (renamed whole otherwise)",
       move | kwfolder::kTreeRename, "s/m", false},
      {"by rename, below a folder the target holds", move | kwfolder::kTreeRename, "s/m", true},
  };
  const std::vector<std::string> mountFiles = {"f0", "f1", "f2"};
  const std::vector<std::string> otherFiles = {"a", "s/b", "z/c"};
  for (const char* kind : {"bind", "tmpfs"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", " + kind);
      Sides sides;
      TempFolder outside("kwtreemount");
      for (const std::string& file : otherFiles) ASSERT_TRUE(WriteTextFile(sides.Src(file), "x"));
      if (row.targetHoldsFolder) {
        ASSERT_EQ(::mkdir(sides.Dst("s").c_str(), 0755), 0);
      }
      const std::string mountPoint = sides.Src(row.mount);
      ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
      const bool bind = std::string(kind) == "bind";
      ASSERT_EQ(bind
                    ? ::mount(outside.Path().c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr)
                    : ::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr),
                0)
          << std::strerror(errno);
      for (const std::string& file : mountFiles)
        ASSERT_TRUE(WriteTextFile(mountPoint + "/" + file, file));

      std::string told;
      kwfolder::TreeVisitor visitor;
      visitor.step = [&told](const kwfolder::TreeStepInfo& info) {
        if (info.step == kwfolder::TreeStep::kNotCopied) told += info.error.AsString();
      };
      ASSERT_TRUE(
          kwfolder::Reach(sides.root.Path(), sides.Src(), kwfolder::kNone, sides.src).IsSuccess());
      ASSERT_TRUE(
          kwfolder::Reach(sides.root.Path(), sides.Dst(), kwfolder::kNone, sides.dst).IsSuccess());
      const kwfolder::TreeCopied done =
          kwfolder::CopyTree(sides.src, sides.dst, row.flags, visitor);

      EXPECT_EQ(kwtest::FilesBelow(mountPoint), mountFiles) << "the move entered the mount";
      const std::string line = "Leaving mount point [" + mountPoint + "] as it stands";
      EXPECT_EQ(kwfolder::Errno(done.error), EBUSY) << done.error.AsString();
      EXPECT_NE(done.error.AsString().find(line), std::string::npos) << done.error.AsString();
      EXPECT_NE(told.find(line), std::string::npos) << told;
      EXPECT_EQ(done.entry, row.mount);
      EXPECT_TRUE(done.mountLeft);
      for (const std::string& file : kwtest::FilesBelow(sides.Dst()))
        EXPECT_EQ(file.find(std::string(row.mount) + "/"), std::string::npos) << file;
      for (const std::string& file : otherFiles) {
        EXPECT_NE(kwtest::PathExists(sides.Src(file)), kwtest::PathExists(sides.Dst(file)))
            << file << ": moved, or kept, once";
      }
      EXPECT_EQ(::umount(mountPoint.c_str()), 0) << "no longer mounted where it stood";
      if (bind) {
        EXPECT_EQ(kwtest::FilesBelow(outside.Path()), mountFiles);
      }
    }
  }
}

TEST(TreeCopy, AMoveLeavesAMountBelowItsSourceAsItStands) {
  std::string output;
  const int status = kwtest::RunTestsInChild(
      "TreeCopy.DISABLED_InItsOwnMountsAMoveLeavesAMountBelowItsSource", {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
