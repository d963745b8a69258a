// Removals below a cache root on real trees: what RemoveBelowCacheRoot
// removes for the clean-ups that delete files (a folder or what a link
// points at stays) and for those that delete folders too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CacheFolder.h"
#include "installcommon/PatchTestUtil.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;

namespace {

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

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = media + "/" + c.name;
    const bool before = Exists(path);
    const int result = nPatchDownload::RemoveBelowCacheRoot(
        root, path, events, "cleanStaleLocalApplianceFiles", c.folders);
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

}  // namespace
