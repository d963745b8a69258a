// Removals below a cache root on real trees: what RemoveBelowCacheRoot
// removes for the clean-ups that delete files (a folder or what a link
// points at stays) and for those that delete folders too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CacheFolder.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KwHost.h"
#include "support/DownloadCenter.h"
#include "support/HeldCacheRoot.h"
#include "support/TempHostRoot.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;

namespace {

int Code(const CTqError& error) {
  return error.GetErrorCode();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The packages and appliance clean-ups delete files by name: whatever else
// stands at such a name (a folder, full or empty, that took a file's place)
// stays with all it holds and the removal fails, a link goes as the link;
// with folders allowed, a folder goes whole.
TEST(RemoveBelowCacheRoot, AFileRemovalLeavesAFolderStandingAtTheFilesName) {
  patchtest::Host host;
  const std::string root = host.Sub("cache");
  const std::string media = root + "/KWMedia/11.0.0/Unix";
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(patchtest::MakeDirs(media));
  ASSERT_TRUE(WriteTextFile(outside + "/kept/inside", "keep"));
  nPatchDownload::CPatchDebug events;

  struct Case {
    const char* what;
    const char* name;
    bool folders;       // the removal may remove folders
    bool removed;       // the entry is gone after it
    bool failed;        // it returned an error code
    const char* check;  // a file (below media, or outside) that must still be there, or ""
  };
  const std::vector<Case> cases = {
      {"a file", "stale.bin", false, true, false, ""},
      {"a folder at a file's name", "full.bin", false, false, true, "full.bin/a/data"},
      {"an empty folder at a file's name", "empty.bin", false, false, true, ""},
      {"a link to a folder at a file's name", "link.bin", false, true, false, "kept/inside"},
      {"nothing at the name", "missing.bin", false, false, false, ""},
      {"a folder where folders may go", "gone", true, true, false, ""},
  };
  ASSERT_TRUE(WriteTextFile(media + "/stale.bin", "s"));
  ASSERT_TRUE(WriteTextFile(media + "/full.bin/a/data", "d"));
  ASSERT_TRUE(WriteTextFile(media + "/full.bin/top", "t"));
  ASSERT_TRUE(patchtest::MakeDirs(media + "/empty.bin"));
  ASSERT_EQ(::symlink((outside + "/kept").c_str(), (media + "/link.bin").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(media + "/gone/sub/file", "g"));

  const kwtest::HeldCacheRoot heldRoot(root);
  ASSERT_TRUE(heldRoot.Held());
  const nPatchDownload::CacheRootHold held = *heldRoot;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = media + "/" + c.name;
    const bool before = Exists(path);
    const int result = nPatchDownload::RemoveBelowCacheRoot(
        held, path, events, "cleanStaleLocalApplianceFiles", c.folders);
    EXPECT_EQ(result != 0, c.failed) << result;
    EXPECT_EQ(Exists(path), before && !c.removed);
    if (*c.check != '\0') {
      const std::string kept =
          c.name == std::string("link.bin") ? outside + "/" + c.check : media + "/" + c.check;
      EXPECT_TRUE(Exists(kept)) << kept;
    }
  }
  EXPECT_EQ(ReadTextFile(media + "/full.bin/a/data"), "d");
  EXPECT_EQ(ReadTextFile(media + "/full.bin/top"), "t");
  EXPECT_EQ(ReadTextFile(outside + "/kept/inside"), "keep");
}

// What is done in a cache folder relative to its handle: writing, making,
// renaming (in the folder and into another), copying in and removing; a name
// through a link that leads out of the cache is refused, and a link standing
// at a name is replaced or refused, never written through.
TEST(CacheFolder, EntriesAreChangedRelativeToTheHandleAndNeverThroughALink) {
  patchtest::Host host;
  const std::string root = host.Sub("cache");
  const std::string outside = host.Sub("outside");
  ASSERT_TRUE(WriteTextFile(outside + "/f", "outside"));
  ASSERT_TRUE(WriteTextFile(host.Sub("source.txt"), "source"));
  nPatchDownload::CPatchDebug events;
  const kwtest::HeldCacheRoot heldRoot(root, true);
  const nPatchDownload::CacheRootHold held = *heldRoot;
  nPatchDownload::CacheFolder a(held, root + "/A", true, events, "test");
  nPatchDownload::CacheFolder b(held, root + "/B", true, events, "test");
  ASSERT_TRUE(a.IsOpen() && b.IsOpen());
  ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/A/L").c_str()));

  struct Row {
    const char* what;
    std::function<int()> run;
    bool fails;
    std::function<bool()> after;
  };
  const std::vector<Row> rows = {
      {"a file written", [&] { return Code(a.Get().WriteAtomic("new.txt", "data", 0600)); }, false,
       [&] { return ReadTextFile(root + "/A/new.txt") == "data"; }},
      {"a file written over a link", [&] { return Code(a.Get().WriteAtomic("L", "data")); }, false,
       [&] { return ReadTextFile(root + "/A/L") == "data"; }},
      {"a folder made", [&] { return Code(a.Get().MakeChild("made")); }, false,
       [&] { return Exists(root + "/A/made"); }},
      {"a folder made again", [&] { return Code(a.Get().MakeChild("made")); }, false,
       [] { return true; }},
      {"a folder made where a file stands", [&] { return Code(a.Get().MakeChild("new.txt")); },
       true, [] { return true; }},
      {"an entry renamed", [&] { return Code(a.Get().Rename("new.txt", a.Get(), "renamed.txt")); },
       false, [&] { return !Exists(root + "/A/new.txt") && Exists(root + "/A/renamed.txt"); }},
      {"an entry renamed into another folder",
       [&] { return Code(a.Get().Rename("renamed.txt", b.Get(), "moved.txt")); }, false,
       [&] { return ReadTextFile(root + "/B/moved.txt") == "data"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.fails, row.run() != 0);
    EXPECT_TRUE(row.after());
  }
  struct stat st;
  ASSERT_EQ(0, ::stat((root + "/B/moved.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Names through a link standing in the folder.
  ::unlink((root + "/A/L").c_str());
  ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/A/L").c_str()));
  const std::vector<std::pair<const char*, std::function<int()>>> refused = {
      {"write", [&] { return Code(a.Get().WriteAtomic("L/f", "x")); }},
      {"make", [&] { return Code(a.Get().MakeChild("L/sub")); }},
      {"rename from", [&] { return Code(a.Get().Rename("L/f", a.Get(), "stolen")); }},
      {"rename to", [&] { return Code(b.Get().Rename("moved.txt", a.Get(), "L/f")); }},
      {"copy in", [&] { return a.CopyIn(host.Sub("source.txt"), "L/f"); }},
      {"remove a file", [&] { return a.RemoveFile("L/f"); }},
      {"remove", [&] { return a.Remove("L/f"); }},
      {"make over the link", [&] { return Code(a.Get().MakeChild("L")); }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.first);
    EXPECT_NE(0, row.second());
  }
  EXPECT_EQ("outside", ReadTextFile(outside + "/f"));
  EXPECT_EQ(std::set<std::string>{"f"}, kwtest::FolderNames(outside));
  EXPECT_FALSE(Exists(root + "/A/stolen"));
}

// A root its owner holds: what is reached, removed or copied in below it
// lands in the folder held, taken hold of by the owner (reached, or held at
// the edge as a root of its own) before the root was renamed away and a
// folder made at its name; the folder at the name is left as made.
TEST(CacheFolder, WorkBelowAHeldRootLandsInTheFolderHeld) {
  patchtest::Host host;
  const std::string root = host.Sub("cache");
  ASSERT_TRUE(WriteTextFile(host.Sub("source.txt"), "source"));
  nPatchDownload::CPatchDebug events;
  struct Road {
    const char* what;
    std::function<bool(const nPatchDownload::CacheRootHold&)> run;  // true when it did its work
    const char* madeInHeld;                                         // below A, or ""
    const char* goneFromHeld;                                       // below A, or ""
  };
  const std::vector<Road> roads = {
      {"a folder reached",
       [&](const nPatchDownload::CacheRootHold& held) {
         nPatchDownload::CacheFolder a(held, root + "/A", false, events, "test");
         std::string data;
         return a.IsOpen() && a.Get().ReadFile("f", data, 100).IsSuccess() && data == "held";
       },
       "", ""},
      {"a file removed",
       [&](const nPatchDownload::CacheRootHold& held) {
         return nPatchDownload::RemoveBelowCacheRoot(held, root + "/A/f", events, "test") == 0;
       },
       "", "f"},
      {"a file copied in",
       [&](const nPatchDownload::CacheRootHold& held) {
         nPatchDownload::CacheFolder a(held, root + "/A", true, events, "test");
         return a.CopyIn(host.Sub("source.txt"), "copy") == 0;
       },
       "copy", ""},
  };
  int turn = 0;
  enum class Hold { kReached, kAtTheEdge };
  for (const Hold how : {Hold::kReached, Hold::kAtTheEdge}) {
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(road.what) +
                   (how == Hold::kAtTheEdge ? ", root held at the edge" : ""));
      const std::string moved = host.Sub("moved" + std::to_string(turn++));
      ASSERT_TRUE(WriteTextFile(root + "/A/f", "held"));
      kwfolder::Folder held;
      ASSERT_TRUE((how == Hold::kAtTheEdge
                       ? kwhost::HoldRootFromOutside(root, kwfolder::kNone, held)
                       : kwhost::ReachFromOutside(root, kwfolder::kNone, held))
                      .IsSuccess());
      ASSERT_EQ(0, ::rename(root.c_str(), moved.c_str()));
      ASSERT_TRUE(WriteTextFile(root + "/A/f", "named"));

      EXPECT_TRUE(road.run(held));
      if (*road.madeInHeld != '\0') {
        EXPECT_EQ("source", ReadTextFile(moved + "/A/" + road.madeInHeld));
        EXPECT_FALSE(Exists(root + "/A/" + road.madeInHeld));
      }
      if (*road.goneFromHeld != '\0') {
        EXPECT_FALSE(Exists(moved + "/A/" + road.goneFromHeld));
      }
      EXPECT_EQ("named", ReadTextFile(root + "/A/f"));
      kwtest::RemoveTree(root);
    }
  }
}

}  // namespace
