// The walk of a UNIX side's media clean-up and its pass over the folders left
// empty, on a real cache, where they fail: a folder that cannot be opened,
// one whose entries cannot be looked up, one that cannot be listed, a
// removal that fails, and trees at and beyond the depth the walks go to.
// Each failure is made to happen for a user without root's rights (a
// listing through the walk's test hook); the lines
// the clean-up writes are compared whole, and what it deleted and kept is
// looked at on disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "RetrievalTestKit.h"
#include "nPatchDownload/CDownloadClients.h"
#include "platform/CTqError.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/RunUnprivileged.h"

using namespace retrievaltest;

namespace {

constexpr int kUnix = 16;

// The platform's code of a system error, as its error tables give it.
const int kAccessDenied = static_cast<int>(0x80070005);

// The log lines written since the first skip lines that hold one of the
// starts, each from its start to its end.
std::vector<std::string> LinesFrom(const std::vector<std::string>& starts, size_t skip) {
  std::vector<std::string> found;
  const std::vector<std::string> lines = patchtest::LogLines();
  for (size_t k = skip; k < lines.size(); ++k)
    for (const std::string& start : starts) {
      const size_t at = lines[k].find(start);
      if (at != std::string::npos) found.push_back(lines[k].substr(at));
    }
  return found;
}

std::string WalkLine(const std::string& root, int code) {
  return "Cannot walk through [" + root + "] with return [" + std::to_string(code) +
         "], continuing.";
}

struct Row {
  const char* what;
  // Makes the row's entries below the walked folder (as root) and gives the
  // lines expected.
  std::function<std::vector<std::string>(const std::string& root)> prepare;
  // Takes rights away (as the user without root's rights) before the
  // clean-up, and gives them back after it.
  std::function<void(const std::string& root, bool before)> lock;
  bool cleaned;                   // the stale file and the empty folders went
  std::vector<const char*> kept;  // entries of the row below the walked folder that stay
};

void NoLock(const std::string&, bool) {}

}  // namespace

// Every row starts from a walked folder holding a listed file, a stale file
// and an empty tree of folders. A walk that fails deletes nothing and says
// so with its code; a removal that fails does not stop the others, and the
// pass says that it failed.
TEST(MediaCleanUpWalk, EachFailureOfTheWalkOrTheEmptyFolderPassKeepsItsOutcome) {
  const std::vector<Row> rows = {
      {"a folder that cannot be opened",
       [](const std::string& root) {
         kwtest::WriteTextFile(root + "/locked/old.bin", "o");
         return std::vector<std::string>{WalkLine(root, kAccessDenied)};
       },
       [](const std::string& root, bool before) {
         chmod((root + "/locked").c_str(), before ? 0 : 0755);
       },
       false,
       {"locked/old.bin"}},
      {"a folder whose entries cannot be looked up",
       [](const std::string& root) {
         kwtest::WriteTextFile(root + "/unsearchable/old.bin", "o");
         return std::vector<std::string>{WalkLine(root, kAccessDenied)};
       },
       [](const std::string& root, bool before) {
         chmod((root + "/unsearchable").c_str(), before ? 0444 : 0755);
       },
       false,
       {"unsearchable/old.bin"}},
      {"a folder that cannot be listed",
       [](const std::string& root) {
         kwtest::WriteTextFile(root + "/unlisted/old.bin", "o");
         return std::vector<std::string>{WalkLine(root, CTqError::FromErrno(EIO).GetErrorCode())};
       },
       [](const std::string&, bool before) {
         kwtreetest::FailListingOf("unlisted", before ? EIO : 0);
       },
       false,
       {"unlisted/old.bin"}},
      {"a file and an empty folder that cannot be removed",
       [](const std::string& root) {
         kwtest::WriteTextFile(root + "/locked/old.bin", "o");
         patchtest::MakeDirs(root + "/locked/emptyIn");
         return std::vector<std::string>{
             "Failed to delete the file " + root + "/locked/old.bin. ErrorCode [" +
                 std::to_string(EACCES) + "]",
             "Failed to delete empty folders recursively from [" + root + "]"};
       },
       [](const std::string& root, bool before) {
         chmod((root + "/locked").c_str(), before ? 0555 : 0755);
       },
       true,
       {"locked/old.bin", "locked/emptyIn"}},
      {"a tree as deep as the walks go",
       [](const std::string& root) {
         EXPECT_TRUE(kwtest::MakeDeepChain(root, "d", kwtree::kMaxPathWalkDepth, ""));
         return std::vector<std::string>{};
       },
       NoLock,
       true,
       {}},
      {"a tree one level deeper than the walks go",
       [](const std::string& root) {
         EXPECT_TRUE(kwtest::MakeDeepChain(root, "d", kwtree::kMaxPathWalkDepth + 1, ""));
         std::string deepest = root;
         for (int level = 0; level <= kwtree::kMaxPathWalkDepth; ++level) deepest += "/d";
         return std::vector<std::string>{
             "Folder [" + deepest + "] is more than [256] levels deep, not walking it",
             WalkLine(root, CTqError::FromErrno(ELOOP).GetErrorCode())};
       },
       NoLock,
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineKit kit;
    kit.AddSide(kUnix);
    const std::string media = kit.LocalFolder(kit.version, 2, kUnix);
    const std::string root = kit.LocalFolder(kit.version, 5, kUnix);
    const std::vector<std::string> starts = {"Folder [" + root, "Cannot walk through",
                                             "Failed to delete"};
    kwtest::WriteTextFile(root + "/needed.bin", "n");
    kwtest::WriteTextFile(root + "/stale.bin", "s");
    patchtest::MakeDirs(root + "/empty/b/c");
    const std::vector<std::string> expected = row.prepare(root);
    const int deepBefore = kwtest::DeepChainLevels(root, "d");
    const size_t before = patchtest::LogLines().size();
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(kit.host.Path()));
    const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
      kit.Start();
      if (kit.media == nullptr) return "no media access";
      int status = 0;
      auto packages = kit.Make<CPackagesDownloadClient>(status);
      tRetrievalEntryMap results;
      const tRetrievalSide side = *kit.sides.begin();
      results[side].m_status = 0;
      results[side].m_allFiles = {FileEntry(root.substr(media.size() + 1) + "/needed.bin", "1")};
      row.lock(root, true);
      const int result = packages->RunPostGetFileOperations(side, results);
      row.lock(root, false);
      std::string failures;
      KW_CHILD_CHECK(failures, result == 0);
      return failures;
    });
    EXPECT_EQ("", failures);
    EXPECT_EQ(expected, LinesFrom(starts, before));
    EXPECT_TRUE(kwtest::PathExists(root + "/needed.bin"));
    EXPECT_NE(row.cleaned, kwtest::PathExists(root + "/stale.bin"));
    EXPECT_NE(row.cleaned, kwtest::PathExists(root + "/empty"));
    for (const char* entry : row.kept) EXPECT_TRUE(kwtest::PathExists(root + "/" + entry)) << entry;
    EXPECT_EQ(row.cleaned ? 0 : deepBefore, kwtest::DeepChainLevels(root, "d"));
    kwtest::RemoveDeepChain(root, "d", "");
  }
}
