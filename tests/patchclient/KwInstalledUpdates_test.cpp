// The installed packages and patch level of a client, read from a real
// registry of a host root: the package list, the update summary of a
// package, the feature-release filter, the highest service pack, the summary
// file (exact bytes, NULs included) and the legacy reply from the package
// file.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwOSTypes.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwInstalledUpdates.h"
#include "common/KwPatchesExports.h"
#include "platform/FullVersion.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"
#include "support/KwWorkerTestAccess.h"

namespace {

using kwtest::ReadTextFile;
using kwtest::TempHostRoot;
using kwtest::WriteTextFile;

// Drives the worker and the exported calls against a registry seeded under a temporary host root.
// The usual path is to seed package or update values, call the worker, then compare its return
// code with what it left behind: its own summary strings, the caller's output arguments and the
// log. The fixture's root and the focused instance must be in place before anything is seeded or
// read. Expected service packs are computed from the installed version, so they are not tied to a
// particular number.
const char kInstance[] = "Instance001";

// Seeding and reading build their key here, so both address the same place. Tests keep the result
// in a named string because the worker is handed its characters through &key[0], and the string
// must outlive the call.
std::string UpdateKey(const std::string& folder) {
  return std::string("Vespera/") + kInstance + "/Updates/" + folder;
}

// A failed ASSERT in a helper like this one returns from the helper only: the test is marked
// failed but its body goes on.
void InstallPackage(int id, const std::string& name = std::string()) {
  std::string key = "Installer/Subsystems/" + std::to_string(id);
  ASSERT_TRUE(kwregistry::SeedString(key, "sPKGINFO", "installed"));
  if (!name.empty()) {
    ASSERT_TRUE(kwregistry::SeedString(key, "Pkgname", name));
  }
}

void SetUpdate(const std::string& folder, const std::string& valueName, const std::string& state) {
  ASSERT_TRUE(kwregistry::SeedString(UpdateKey(folder), valueName, state));
}

// "ServicePack:" and the installed version, as every summary begins.
std::string ServicePackPart() {
  FullVersion version;
  GetFullVersionInstalledOnClient(version);
  return "ServicePack:" + version.formatted_str(1);
}

// Returns the whole log of the test's root so far, so a line found late in a test may come from an
// earlier call.
std::string Log() {
  return ReadTextFile(kwhost::Path("log/AutoInstall.log"));
}

class InstalledUpdatesTest : public ::testing::Test {
 protected:
  // The root is a member and is therefore constructed before this runs, so the seeded value lands
  // in the temporary root. The focus has to name the same instance that UpdateKey puts into its
  // paths.
  void SetUp() override {
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
    KWPI_Focus::setFocus(kInstance);
  }
  // googletest builds a new fixture for each test, so no seeded key or log line carries over from
  // one test to the next.
  TempHostRoot root;
};

TEST_F(InstalledUpdatesTest, OnlyAllDigitPositiveSubKeysWithPackageInfoAreInstalled) {
  InstallPackage(1002, "BaseClient");
  ASSERT_TRUE(kwregistry::SeedString("Installer/Subsystems/12a", "Pkgname", "odd"));
  ASSERT_TRUE(kwregistry::SeedString("Installer/Subsystems/0", "Pkgname", "zero"));
  ASSERT_TRUE(kwregistry::SeedString("Installer/Subsystems/1101", "Pkgname", "notinstalled"));
  ASSERT_TRUE(kwregistry::SeedString("Installer/Subsystems/1101", "sPKGINFO", ""));

  CKwPatchesUpdateDBClient worker;
  // The 77 is there to show that the call replaces the caller's list: it must be gone afterwards,
  // not joined by 1002.
  std::list<int> ids = {77};
  worker.GetInstalledPlatforms(nullptr, ids);
  EXPECT_EQ(ids, std::list<int>({1002}));
  EXPECT_EQ(worker.GetInstallState(nullptr, 1002), 1);
  EXPECT_EQ(worker.GetInstallState(nullptr, 1101), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Invalid SIMPKGID read [12a]"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid SIMPKGID read"), std::string::npos);
  // The log names the package by its Pkgname, not by its id.
  EXPECT_NE(log.find("Packages installed on the machine: [BaseClient]"), std::string::npos);
}

TEST_F(InstalledUpdatesTest, SummaryListsInstalledUpdatesAndSkipsBookkeepingValues) {
  SetUpdate("1002", "X_12", "Installed");
  // Only the state "Installed" gets an update into the summary. 13 is obsoleted, so it is missing
  // from AdditionalUpdates below but still appears in the update list, the details and the map.
  SetUpdate("1002", "X_13", "Obsoleted by 14");
  SetUpdate("1002", "X_internal_1", "Installed");
  SetUpdate("1101", "X_13", "Prevented");
  SetUpdate("1101", "Plain", "Installed");  // no "_": the whole name is the update

  CKwPatchesUpdateDBClient worker;
  InstalledUpdatesMap installed;
  std::string key = UpdateKey("1002");
  EXPECT_EQ(worker.GetPatchSPFromReg(&key[0], &installed), 1);
  EXPECT_EQ(KwWorkerTestAccess::PatchSummary(worker), ServicePackPart() + ";AdditionalUpdates:12;");
  EXPECT_EQ(KwWorkerTestAccess::UpdateList(worker), "12,13,");
  EXPECT_EQ(KwWorkerTestAccess::UpdateDetails(worker), "12 Installed,13 Obsoleted by 14,");
  EXPECT_EQ(installed.updates, std::list<std::string>({"12", "13"}));
  // The part up to and including the "_" is cut from the update names and kept here: "X_12" gives
  // the prefix "X_" and the update "12".
  EXPECT_EQ(installed.prefix, "X_");

  key = UpdateKey("1101");
  // The same worker is used again, and 12 from the first key must not show up: each call builds
  // its summary anew. The map is optional.
  EXPECT_EQ(worker.GetPatchSPFromReg(&key[0], nullptr), 1);
  EXPECT_EQ(KwWorkerTestAccess::PatchSummary(worker),
            ServicePackPart() + ";AdditionalUpdates:Plain;");

  // An update key that is not there: the bare service pack, result 0.
  key = UpdateKey("4444");
  EXPECT_EQ(worker.GetPatchSPFromReg(&key[0], nullptr), 0);
  EXPECT_EQ(KwWorkerTestAccess::PatchSummary(worker), ServicePackPart());
}

TEST_F(InstalledUpdatesTest, FeatureReleaseFilterComparesWholeUpdateNames) {
  // One row gives the feature-release list, the updates installed under the row's key, and what
  // the call must make of both.
  struct Case {
    const char* list;
    std::vector<std::string> installedUpdates;
    std::string additional;  // the summary's additional part
    std::string listAfter;
    const char* killedLine;  // null: nothing killed
  };
  // In the first row 12 is listed, so it is neither additional nor killed, and 13 lies above it
  // and stays. 70000 is killed although it is larger than 12, while 60000 in the third row stays.
  // In the last row 7 stays although 60000 is listed.
  const std::vector<Case> cases = {
      // 12 is listed; 2 is not (",2," is not in ",5,12,"), so it is an old
      // update below the highest feature release and killed like 7.
      {"5,12",
       {"2", "7", "12", "13", "70000"},
       ";AdditionalUpdates:13;",
       "5,12,",
       "Marking updates [2,7,70000] as killed"},
      {"", {"2", "7"}, ";AdditionalUpdates:2,7;", ",", nullptr},
      {"12", {"60000"}, ";AdditionalUpdates:60000;", "12,", nullptr},
      {"60000", {"7"}, ";AdditionalUpdates:7;", "60000,", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A key of its own for each row (fr0, fr1, ...) keeps the updates of earlier rows out of the
    // count.
    std::string folder = "fr" + std::to_string(n++);
    for (const std::string& u : c.installedUpdates) SetUpdate(folder, "X_" + u, "Installed");
    CKwPatchesUpdateDBClient worker;
    // The accessor gives a reference into the worker. Starting from "S" shows that UpdatePatchList
    // appends to the summary and does not replace it.
    KwWorkerTestAccess::PatchSummary(worker) = "S";
    // The call rewrites the list in place and makes it longer ("5,12" becomes "5,12,"), so the
    // buffer needs room beyond the text copied in.
    char list[64];
    std::memset(list, 0, sizeof(list));
    std::strcpy(list, c.list);
    std::string key = UpdateKey(folder);
    InstalledUpdatesMap installed;
    EXPECT_EQ(worker.UpdatePatchList(&key[0], list, &installed), 1);
    EXPECT_EQ(KwWorkerTestAccess::PatchSummary(worker), "S" + c.additional);
    EXPECT_EQ(std::string(list), c.listAfter);
    if (c.killedLine != nullptr) {
      EXPECT_NE(Log().find(c.killedLine), std::string::npos);
    }
  }
  CKwPatchesUpdateDBClient worker;
  char list[8] = "1";
  std::string missing = UpdateKey("none");
  EXPECT_EQ(worker.UpdatePatchList(&missing[0], list, nullptr), 0);
}

TEST_F(InstalledUpdatesTest, HighestServicePackAndTheUpdatesOfEach) {
  // Here the value name carries the service pack and the value data its updates, separated by
  // commas.
  SetUpdate("sp", "X_SP12", "101,102");
  SetUpdate("sp", "X_SP14", "103");
  // 999 turns up in no result below: a name with a suffix after the number is not taken as a
  // service pack.
  SetUpdate("sp", "X_SP14_installed", "999");
  SetUpdate("sp", "X_notaservicepack", "5");  // no "_SP": skipped
  // A second prefix for service pack 12: its updates join those of X_SP12 in one entry, and 102,
  // named by both, is kept once.
  SetUpdate("sp", "Y_SP12", "102,104");

  CKwPatchesUpdateDBClient worker;
  InstalledUpdatesMap installed;
  char name[KW_TEXT_BUFFER_SIZE];
  std::memset(name, 0, sizeof(name));
  std::string updates = "old";
  std::string key = UpdateKey("sp");
  EXPECT_EQ(worker.GetHighestSPAndItsPatches(&key[0], name, updates, &installed), 1);
  EXPECT_STREQ(name, "X_SP14");
  // Only the updates of the highest service pack are returned here, and the earlier text "old" is
  // overwritten. Those of 12 are reachable through the map alone.
  EXPECT_EQ(updates, "103");
  ASSERT_EQ(installed.spUpdates.size(), 2u);
  EXPECT_EQ(installed.spUpdates[0].spVersion.servicePack, 12);
  EXPECT_EQ(installed.spUpdates[0].updatesList.updates,
            std::list<std::string>({"101", "102", "104"}));
  EXPECT_EQ(installed.spUpdates[1].updatesList.updates, std::list<std::string>({"103"}));

  // Nothing found: the name already in the buffer still counts.
  std::string empty = UpdateKey("nosp");
  // The key exists but holds no service pack value, so this is the case of nothing matching, not
  // of a missing key.
  SetUpdate("nosp", "X_1", "Installed");
  EXPECT_EQ(worker.GetHighestSPAndItsPatches(&empty[0], name, updates, nullptr), 1);
  EXPECT_EQ(updates, "");
  name[0] = '\0';
  EXPECT_EQ(worker.GetHighestSPAndItsPatches(&empty[0], name, updates, nullptr), 0);
}

TEST_F(InstalledUpdatesTest, SummaryFileHoldsOneLineAndOneNulPerInstalledPackage) {
  InstallPackage(1002);
  InstallPackage(1101);
  SetUpdate("1002", "X_12", "Installed");
  SetUpdate("1002", "X_15", "Installed");
  std::string file = root.Sub("summary.txt");
  // Longer leftovers would show in the exact comparison below if the file were appended to or not
  // truncated.
  ASSERT_TRUE(WriteTextFile(file, "old content that must go away"));

  EXPECT_EQ(fnKwGetClientUpdateSummary(kInstance, file.c_str()), 1);
  std::string expected = "1002 " + ServicePackPart() + ";AdditionalUpdates:12,15;\n";
  // The NUL is pushed as a character because appending it as a string literal would add nothing.
  expected.push_back('\0');
  // 1101 has no update key, so its line ends after the service pack.
  expected += "1101 " + ServicePackPart() + "\n";
  expected.push_back('\0');
  EXPECT_EQ(ReadTextFile(file), expected);

  // The same summaries without a file, as the parsed form reads them.
  CKwPatchesUpdateDBClient worker;
  NameValList list;
  EXPECT_TRUE(worker.GatherUpdateInfoFromRegistry_Unix(&list, nullptr, false, nullptr));
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.entries.front()->name, "1002");
  // The pairs are heap objects that the test has to delete itself after reading them.
  for (NameVal* pair : list.entries) delete pair;

  // A file that cannot be opened ends the call before any package is read.
  EXPECT_EQ(fnKwGetClientUpdateSummary(kInstance, root.Sub("no/such/folder/f").c_str()), 0);
  EXPECT_NE(Log().find("for Syncing Update Summary "), std::string::npos);
}

TEST_F(InstalledUpdatesTest, LegacyReplyIsFilledFromThePackageFile) {
  CKwPatchesUpdateDBClient worker;
  std::list<int> unused;
  KWSP_LocalSPDataRsp record;
  // Zeroed first, so the count of 0 checked after the failed call shows that the call reported no
  // entries.
  std::memset(&record, 0, sizeof(record));
  KWSP_LocalSPDataRsp* reply = &record;
  EXPECT_EQ(worker.GetPatchesInfo(nullptr, unused, reply), 0) << "no package file";
  EXPECT_EQ(record.count, 0u);

  // The first word of a line selects the package and further words are ignored. The third line
  // names an unknown type and still takes up an entry, hence a count of 3.
  ASSERT_TRUE(WriteTextFile(KwPackageFilePath(), "base 11.0 extra words\nORA\n  nosuch x\n"));
  // The line "base" is looked up under the folder "Base", which is how update 7 reaches the first
  // entry.
  SetUpdate("Base", "X_7", "Installed");
  EXPECT_EQ(worker.GetPatchesInfo(nullptr, unused, reply), 1);
  ASSERT_EQ(record.count, 3u);
  ASSERT_NE(record.entries, nullptr);
  EXPECT_STREQ(record.entries[0].name, "Base Client");
  EXPECT_EQ(std::string(record.entries[0].value), ServicePackPart() + ";AdditionalUpdates:7;");
  EXPECT_STREQ(record.entries[1].name, "Oracle Agent");
  EXPECT_EQ(std::string(record.entries[1].value), ServicePackPart());
  EXPECT_STREQ(record.entries[2].name, "");
  // Names and values are separate arrays owned by the caller, the unknown type's entry included,
  // and must be freed before the entry array that points to them.
  for (uint32_t i = 0; i < record.count; ++i) {
    delete[] record.entries[i].name;
    delete[] record.entries[i].value;
  }
  delete[] record.entries;

  // An unknown type leaves the buffer as it was, so a caller has to initialize it before the call.
  char buffer[KW_TEXT_BUFFER_SIZE] = "kept";
  getApptypeString("nosuch", buffer);
  EXPECT_STREQ(buffer, "kept");
  getApptypeString("proxy", buffer);
  EXPECT_STREQ(buffer, "Proxy Host");
}

}  // namespace
