// Media version files and version names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;

namespace {

// These tests write small version and description files below a temporary host folder, run the
// static parsers of CPatchInstallCommon on them and check the numbers by their slot in
// FullVersion: 0 release, 1 build, 2 service pack, 5 transaction, 6 revision. Targets are filled
// beforehand with values such as 99, -1 or 17, so a failing call can be shown to have left them
// alone. The return code, the target and often the log line are checked together, since callers
// see all three.
struct MediaCase {
  const char* what;
  std::string content;
  bool ok;
  int release, build, sp, trans, revision;
};

TEST(GetMediaVersionFromFile, ReadsTheKeysOfAVersionFile) {
  patchtest::Host host;
  // Keys apply in file order, so Version=11.0.0 gives build 0 until a later BUILD80 makes it 80.
  // Reading ends once build, service pack, transaction and revision are known: in "stops when
  // complete" the Version line comes fifth, is not reached, and the release stays 0 although the
  // call succeeds. A leading zero makes the release octal, 011 giving 9. A missing revision is
  // allowed and reads as 0; a missing service pack or transaction is not.
  const MediaCase cases[] = {
      {"plain", "Version=11.0.0\nServicePack=SP32\nSPTranID=2300\nRevisionNumber=1000\n", true, 11,
       0, 32, 2300, 1000},
      {"any case", "version=11.80.5\nservicepack=SP20\nsptranid=5\n", true, 11, 80, 20, 5, 0},
      {"one dot", "Version=11.80\nServicePack=SP20\nSPTranID=0\n", true, 11, 80, 20, 0, 0},
      {"octal release", "Version=011.0.0\nServicePack=SP20\nSPTranID=7\n", true, 9, 0, 20, 7, 0},
      {"OSVersion counts", "OSVersion=11.3\nServicePack=SP20\nSPTranID=1\n", true, 11, 3, 20, 1, 0},
      {"later BUILD wins", "Version=11.0.0\nBUILD=BUILD80\nServicePack=SP20\nSPTranID=1\n", true,
       11, 80, 20, 1, 0},
      {"later Version wins", "BUILD=BUILD80\nVersion=11.3.0\nServicePack=SP20\nSPTranID=1\n", true,
       11, 3, 20, 1, 0},
      {"stops when complete",
       "ServicePack=SP20\nSPTranID=5\nRevisionNumber=1\nBUILD=BUILD80\nVersion=11.0.0\n", true, 0,
       80, 20, 5, 1},
      {"one line, first key only",
       "Version=11.2.0 ServicePack=SP20 SPTranID=5\nServicePack=SP21\nSPTranID=6\n", true, 11, 2,
       21, 6, 0},
      {"carriage returns", "Version=11.80.0\r\nServicePack=SP20\r\nSPTranID=5\r\n", true, 11, 80,
       20, 5, 0},
      {"no transaction", "Version=11.0.0\nServicePack=SP20\n", false, 0, 0, 0, 0, 0},
      {"no feature release", "Version=11.0.0\nSPTranID=5\n", false, 0, 0, 0, 0, 0},
      {"empty", "", false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = host.Sub("version.txt");
    ASSERT_TRUE(WriteTextFile(path, c.content));
    FullVersion v;
    // 99 appears in no case, so finding it after a failure proves that slot 0 was not written.
    v.Set(0, 99);
    bool ok = CPatchInstallCommon::GetMediaVersionFromFile(path, v);
    EXPECT_EQ(c.ok, ok);
    if (!ok) {
      EXPECT_EQ(99, v.Get(0));  // untouched
      // The numbers of a failing case are placeholders and must not be compared.
      continue;
    }
    EXPECT_EQ(c.release, v.Get(0));
    EXPECT_EQ(c.build, v.Get(1));
    EXPECT_EQ(c.sp, v.Get(2));
    EXPECT_EQ(c.trans, v.Get(5));
    EXPECT_EQ(c.revision, v.Get(6));
  }
}

TEST(GetMediaVersionFromFile, MissingFileIsInvalid) {
  patchtest::Host host;
  FullVersion v;
  v.Set(0, 99);
  EXPECT_FALSE(CPatchInstallCommon::GetMediaVersionFromFile(host.Sub("missing.txt"), v));
  EXPECT_EQ(99, v.Get(0));
  // A missing file ends in the same line as one without usable keys: empty release, transaction
  // -1.
  EXPECT_EQ(1, patchtest::CountLogLines(
                   "Invalid Feature Release [] or transaction Id [-1] retrieved from file"));
}

// The form that reads in a folder its caller holds reads the file in that
// folder, named in the lines by the path given: the folder renamed away
// after it was reached, another version file at its name, the held one is
// read; a name the held folder lacks is invalid, the value untouched, the
// line naming the path.
TEST(GetMediaVersionFromFile, TheHeldFormReadsInTheFolderHeld) {
  patchtest::Host host;
  const std::string media = host.Sub("media");
  ASSERT_TRUE(
      WriteTextFile(media + "/version.txt", "Version=11.0.0\nServicePack=SP32\nSPTranID=2300\n"));
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::ReachFromOutside(media, kwfolder::kNone, held).IsSuccess());
  // The open handle follows the folder through the rename, while the path becomes free for a
  // second folder.
  ASSERT_EQ(0, ::rename(media.c_str(), (media + ".away").c_str()));
  ASSERT_TRUE(
      WriteTextFile(media + "/version.txt", "Version=12.0.0\nServicePack=SP40\nSPTranID=9\n"));
  FullVersion v;
  ASSERT_TRUE(
      CPatchInstallCommon::GetMediaVersionFromFile(held, "version.txt", media + "/version.txt", v));
  // 11, 32 and 2300 come from the folder held; 12, 40 and 9 would mean the path had been looked up
  // again.
  EXPECT_EQ(11, v.Get(0));
  EXPECT_EQ(32, v.Get(2));
  EXPECT_EQ(2300, v.Get(5));

  // This file exists only in the new folder at the path, so the failure below shows that the path
  // serves for the log line and not as a fallback.
  ASSERT_TRUE(
      WriteTextFile(media + "/other.txt", "Version=12.0.0\nServicePack=SP40\nSPTranID=9\n"));
  v.Set(0, 99);
  EXPECT_FALSE(
      CPatchInstallCommon::GetMediaVersionFromFile(held, "other.txt", media + "/other.txt", v));
  EXPECT_EQ(99, v.Get(0));
  EXPECT_EQ(1, patchtest::CountLogLines("Invalid Feature Release [] or transaction Id [-1] "
                                        "retrieved from file [" +
                                        media + "/other.txt]"));
}

TEST(GetSPVersionFromString, ReleaseAndBuildFromUpdateNames) {
  patchtest::Host host;
  // A name needs digits for the release and digits after the B: "11.0.0B80-SP20" gives 11 and 80,
  // while "11.0.0B-SP20" and ".0B80" fail. The error code lies above the range of int, hence the
  // cast to a negative value.
  struct Case {
    std::string name;
    int result, release, build;
  } cases[] = {
      {"11.0.0B80-SP20", 0, 11, 80},
      {"11.0.0B80", 0, 11, 80},
      {"10.0.0B116-SP12-HotFix-3", 0, 10, 116},
      {".0B80", static_cast<int>(0x80000008), -1, -1},
      {"B80", static_cast<int>(0x80000008), -1, -1},
      {"11.0.0B-SP20", static_cast<int>(0x80000008), -1, -1},
      {"", static_cast<int>(0x80000008), -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullVersion v;
    // With -1 in both slots, the failing rows also show that neither half of a version is stored
    // when the other is missing.
    v.Set(0, -1);
    v.Set(1, -1);
    EXPECT_EQ(c.result, CPatchInstallCommon::GetSPVersionFromString(c.name, v));
    EXPECT_EQ(c.release, v.Get(0));
    EXPECT_EQ(c.build, v.Get(1));
  }
  EXPECT_GE(patchtest::CountLogLines(
                "SP version is not found in updates name, current update may be a loose update"),
            1);
}

TEST(SetMediaVer, CarriesTheFeatureRelease) {
  FullVersion v;
  // Slot 8 is not among the values passed in, so its return to 0 tells a full replacement from a
  // slot-by-slot update.
  v.Set(8, 5);
  _SPVersion sp(32, 0, 2300, 1000);
  CPatchInstallCommon::SetMediaVer(v, 11, 80, sp);
  EXPECT_EQ(11, v.Get(0));
  EXPECT_EQ(80, v.Get(1));
  EXPECT_EQ(32, v.Get(2));
  EXPECT_EQ(2300, v.Get(5));
  EXPECT_EQ(1000, v.Get(6));
  EXPECT_EQ(0, v.Get(8));  // the whole version was replaced
}

TEST(GetTransIdForUpdate, ReadsTheTransactionIdOfTheDescription) {
  patchtest::Host host;
  // The function is given the update's folder and finds Config/update.ini below it by itself.
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("upd/Config")));
  WriteTextFile(host.Sub("upd/Config/update.ini"),
                "[NAME]=WinX64_11.0.0B80_SP32-5\r\n[TransactionID]=2345\r\n");
  int trans = 17;
  EXPECT_EQ(0, CPatchInstallCommon::GetTransIdForUpdate(host.Sub("upd"), trans));
  // The line ends in a carriage return, which must not spoil the number.
  EXPECT_EQ(2345, trans);

  // A description without the line gives 0.
  WriteTextFile(host.Sub("upd/Config/update.ini"), "[NAME]=WinX64_11.0.0B80_SP32-5\n");
  // The variable still holds 2345 from the first call, so the 0 below is written by this one: a
  // readable description without an id counts as success.
  EXPECT_EQ(0, CPatchInstallCommon::GetTransIdForUpdate(host.Sub("upd"), trans));
  EXPECT_EQ(0, trans);
}

TEST(GetTransIdForUpdate, ADescriptionThatCannotBeReadLeavesTheValue) {
  patchtest::Host host;
  // The description is read from the Config folder only.
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("upd")));
  WriteTextFile(host.Sub("upd/update.ini"), "[TransactionID]=2345\n");
  // A folder at the description's name can be found but not read as a file, and must fail like a
  // missing one.
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("dir/Config/update.ini")));
  for (const char* folder : {"missing", "upd", "dir"}) {
    SCOPED_TRACE(folder);
    int trans = 17;
    EXPECT_EQ(static_cast<int>(0x80000010),
              CPatchInstallCommon::GetTransIdForUpdate(host.Sub(folder), trans));
    EXPECT_EQ(17, trans);
    // The line carries the folder's path, so the count is 1 for each turn although all three share
    // one log.
    EXPECT_EQ(1, patchtest::CountLogLines("[GetTransIdForUpdate] Cannot read ini files in [" +
                                          host.Sub(folder) + "], continuing"));
  }
}

}  // namespace
