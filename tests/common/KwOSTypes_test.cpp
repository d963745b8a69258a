// Operating-system, release and update-type tables: the filled tables, the
// lookups at their edges, the state before the fill (in fresh processes), the
// readers of this machine's release and version, and concurrent fills.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReleaseTablesTest.h"
#include "common/KwOSTypes.h"
#include "platform/FullVersion.h"
#include "platform/KWPlatformInfo.h"
#include "support/ChildProcessTest.h"
#include "support/TempHostRoot.h"

namespace {

// Fills the three tables on a fresh host whose release is 11.
using OSTypesFilled = commontest::ReleaseTablesTest;

// A null pointer becomes the text "<null>", so a lookup that found nothing prints and compares
// like any other value. std::string must not be built from null, and the empty text stays distinct
// from it.
std::string Str(const char* text) {
  return text != nullptr ? std::string(text) : std::string("<null>");
}

// Runs the child-only test(s) matching filter in a fresh process on the
// current host (KW_HOST_ROOT); the child writes its findings to the file
// named by KW_SVOCAB_OUT.
std::string RunChild(const std::string& filter, std::map<std::string, std::string> env) {
  // A caller keeps its TempHostRoot alive across this call. The checks here are EXPECT and not
  // ASSERT because the function returns a value; with the variable unset, the fallback below keeps
  // null out of the string concatenation and the test goes on to fail by its expectations.
  const char* root = getenv("KW_HOST_ROOT");
  EXPECT_NE(nullptr, root);
  std::string outFile = std::string(root != nullptr ? root : "/nonexistent") + "/child.out";
  // env is a copy of the caller's map, so this entry does not leak into it.
  env["KW_SVOCAB_OUT"] = outFile;
  std::string output;
  int status = kwtest::RunTestsInChild(filter, env, &output);
  EXPECT_EQ(0, status) << output;
  // An exit status of 0 is not enough: a skipped test ends that way too, and so, by default, does
  // a filter that matches nothing. The OK line proves that a test ran to its end and passed.
  EXPECT_NE(std::string::npos, output.find("[       OK ]")) << output;
  return kwtest::ReadTextFile(outFile);
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// but it marks the child's test as failed, and RunChild then sees a nonzero status.
void ChildWrite(const std::string& text) {
  const char* path = getenv("KW_SVOCAB_OUT");
  ASSERT_NE(nullptr, path);
  ASSERT_TRUE(kwtest::WriteTextFile(path, text));
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body; in a helper function it would leave the helper and let the test run on. The
// DISABLED_ names keep these tests out of a normal run, and this covers a run that asks for
// disabled tests as well.
#define CHILD_ONLY()                                                         \
  do {                                                                       \
    if (!kwtest::InChild()) GTEST_SKIP() << "runs in a fresh child process"; \
  } while (0)

}  // namespace

// ---------------------------------------------------------------------------
// The filled operating-system table

TEST_F(OSTypesFilled, EveryRowHoldsItsValues) {
  // The id doubles as the index into OSTypesInfo, so comparing it with the stored id also proves
  // that each row stands at its own position.
  struct Row {
    int id;
    const char* name;
    const char* shortName;
    int supported;
  };
  const Row rows[] = {
      {0, "Unknown", "Unknown", 0},
      {1, "Windows", "win", 1},
      {2, "Windows64", "win64", 0},
      {3, "WinX64", "winx64", 1},
      {4, "Netware", "nw", 0},
      {5, "Unix", "unix", 0},
      {6, "solaris", "sol", 0},
      {7, "hp", "hp", 0},
      {8, "aix", "aix", 0},
      {9, "linux", "linux", 0},
      {10, "freebsd", "fbsd", 0},
      {11, "osf", "osf", 0},
      {12, "darwin", "dwn", 0},
      {13, "irix", "irix", 0},
      {14, "aix-ppc", "aix-ppc", 1},
      {15, "linux-x86", "linux-x86", 1},
      {16, "linux-x8664", "linux-x8664", 1},
      {17, "linux-ppc64", "linux-ppc64", 1},
      {18, "linux-s390", "linux-s390", 1},
      {19, "linux-ia64", "linux-ia64", 0},
      {20, "hp-ia64", "hp-ia64", 1},
      {21, "hp-risc", "hp-risc", 0},
      {22, "sol-sparc", "sol-sparc", 1},
      {23, "sol-x8664", "sol-x8664", 1},
      {24, "dwn-x86", "dwn-x86", 0},
      {25, "fbsd-x86", "fbsd-x86", 1},
      {26, "fbsd-x8664", "fbsd-x8664", 1},
      {27, "dwn-x8664", "dwn-x8664", 1},
      {28, "aix-ppc-32", "aix-ppc-32", 0},
      {29, "linux-s390-31", "linux-s390-31", 0},
      {30, "sol-sparc-x86", "sol-sparc-x86", 0},
      {31, "sol-x86", "sol-x86", 0},
      {32, "linux-ppc64-le", "linux-ppc64-le", 1},
      {33, "aix52-32", "aix52-32", 0},
      {34, "linux-arm64", "linux-arm64", 1},
  };
  // Checked before the loop and fatal, because the ids below index the table. An operating system
  // added to the table without a row here stops the test at this point.
  ASSERT_EQ(static_cast<size_t>(KW_NUM_OS_TYPES), sizeof(rows) / sizeof(rows[0]));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.id, OSTypesInfo[row.id].id);
    EXPECT_EQ(row.name, OSTypesInfo[row.id].name);
    EXPECT_EQ(row.shortName, OSTypesInfo[row.id].shortName);
    EXPECT_EQ(row.supported, OSTypesInfo[row.id].supported);
  }
}

// Ids 1 to 3 have 900 names of their own, the same for folder and prefix. Ids 4 to 33 take the
// row's name as the folder and its short name as the prefix.
TEST_F(OSTypesFilled, The900NamesFollowTheRowsExceptWindowsAndArm) {
  EXPECT_EQ("", sFolders900[0]);
  EXPECT_EQ("", sPrefixes900[0]);
  const char* windows[] = {"", "Win32", "WinIA64", "WinX64"};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(windows[i], sFolders900[i]);
    EXPECT_EQ(windows[i], sPrefixes900[i]);
  }
  for (int i = 4; i <= 33; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(OSTypesInfo[i].name, sFolders900[i]);
    EXPECT_EQ(OSTypesInfo[i].shortName, sPrefixes900[i]);
  }
  // These literals do not depend on OSTypesInfo, unlike the loop above. They sit on rows whose two
  // names differ, such as id 6 with "solaris" and "sol", so a mix-up of folder and prefix shows.
  EXPECT_EQ("nw", sPrefixes900[4]);
  EXPECT_EQ("solaris", sFolders900[6]);
  EXPECT_EQ("sol", sPrefixes900[6]);
  // "linux-arm64" has no 900 name.
  EXPECT_EQ("", sFolders900[34]);
  EXPECT_EQ("", sPrefixes900[34]);
}

TEST_F(OSTypesFilled, SecondFillChangesNothingAndKeepsTexts) {
  const char* before = GetOSNameFromId(16);
  SetOSTypesInfo();
  // EXPECT_EQ on two char pointers compares the addresses: a second fill must leave the stored
  // text where it is, since callers may still hold the pointer. The EXPECT_STREQ after it reads
  // the text through the old pointer.
  EXPECT_EQ(before, GetOSNameFromId(16));
  EXPECT_STREQ("linux-x8664", before);
}

// ---------------------------------------------------------------------------
// Operating-system lookups

TEST_F(OSTypesFilled, NameAndIdLookups) {
  EXPECT_EQ("linux-arm64", Str(GetOSNameFromId(34)));
  EXPECT_EQ("Unknown", Str(GetOSNameFromId(0)));
  // 35 is one past the last id and -1 one before the first. Both give null and not the "Unknown"
  // row, which belongs to id 0 alone.
  EXPECT_EQ(nullptr, GetOSNameFromId(35));
  EXPECT_EQ(nullptr, GetOSNameFromId(-1));

  struct Case {
    const char* name;
    int id;
  };
  // The match is exact and on the full name: "win" is only the short name of id 1 and "windows"
  // differs in case, so both give -1.
  const Case byName[] = {{"WinX64", 3},       {"win", -1}, {"Windows", 1}, {"windows", -1},
                         {"linux-arm64", 34}, {"", -1},    {"Unix", 5}};
  for (const Case& c : byName) EXPECT_EQ(c.id, GetOSIdFromName(c.name)) << c.name;

  // This lookup folds many flavours into their family, so "linux-arm64" gives 9 here but 34 above,
  // and "aix-ppc" gives 8. Others such as "sol-sparc" keep their own id, "WinX64_BS" is accepted
  // although no row has that name, and "Unknown" gives -1 and not 0.
  const Case byBSName[] = {
      {"linux-x8664", 9}, {"aix-ppc", 8},  {"hp-ia64", 7},     {"Windows64", 1},
      {"sol-sparc", 22},  {"dwn-x86", 24}, {"fbsd-x86", 25},   {"WinX64_BS", 3},
      {"Unknown", -1},    {"", -1},        {"linux-arm64", 9}, {"Unix", 5},
  };
  for (const Case& c : byBSName) EXPECT_EQ(c.id, GetOsIdFromBSName(c.name)) << c.name;
}

TEST_F(OSTypesFilled, Predicates) {
  struct UnixCase {
    int id;
    bool unix;
  };
  // The expected values fit a lower limit of 5 with no upper one: Netware at 4 and the negative id
  // are not Unix, while 99, which has no row, is.
  const UnixCase unixCases[] = {{5, true},  {4, false}, {0, false}, {-1, false},
                                {99, true}, {34, true}, {1, false}};
  for (const UnixCase& c : unixCases) {
    EXPECT_EQ(c.unix, IsUnix(c.id)) << c.id;
    EXPECT_EQ(c.unix, isUnixBsId(c.id)) << c.id;
  }

  EXPECT_TRUE(FindOsInList(3, {1, 3, 5}));
  EXPECT_FALSE(FindOsInList(4, {1, 3, 5}));
  EXPECT_FALSE(FindOsInList(0, {}));

  // Pairs of release id and expected count. From 15 on the count is 35, the size of the table, and
  // for 14 and 1 it is 14. Zero gives 35 too, so it is not handled as a low release id, whereas -3
  // is.
  const int numOS[][2] = {{14, 14}, {15, 35}, {0, 35}, {-3, 14}, {1, 14}, {16, 35}};
  for (const auto& c : numOS) EXPECT_EQ(c[1], GetNumOSForRelease(c[0])) << c[0];

  // EXPECT_STREQ tells null from the empty text, so an id with no CPU folder must give "" and
  // never null.
  const char* cpu[] = {"", "Win32", "WinIA64", "WinX64", "", ""};
  for (int id = 0; id <= 5; ++id) EXPECT_STREQ(cpu[id], GetCPUFolderName(id)) << id;
  EXPECT_STREQ("", GetCPUFolderName(-1));

  // Among these values only 1 gives "Windows"; 2 and 3 give "Unix", although the table has Windows
  // names at those ids. The function therefore cannot stand in for IsUnix.
  EXPECT_STREQ("Windows", GetMainOsName(1));
  EXPECT_STREQ("Unix", GetMainOsName(2));
  EXPECT_STREQ("Unix", GetMainOsName(3));
  EXPECT_STREQ("Unix", GetMainOsName(0));

  // Ids 1 and 3 have fixed payload names, and 2 and 16 fall back to the name in their table row.
  // Id 40 lies past the table and gives the empty text.
  EXPECT_EQ("BinaryPayload32", GetBinaryPayloadNameForOS(1));
  EXPECT_EQ("BinaryPayload", GetBinaryPayloadNameForOS(3));
  EXPECT_EQ("Windows64", GetBinaryPayloadNameForOS(2));
  EXPECT_EQ("linux-x8664", GetBinaryPayloadNameForOS(16));
  EXPECT_EQ("", GetBinaryPayloadNameForOS(40));
}

TEST_F(OSTypesFilled, AppTypesAndPackageRanges) {
  // Pairs of operating-system id and the application type that replaces type 1. Only the older
  // family ids 6 to 13 replace it: 14 and 5 leave it at 1, and type 2 comes back unchanged even
  // for id 9.
  const int flavours[][2] = {{6, 19},  {7, 17},  {8, 21},  {9, 29},
                             {10, 74}, {11, 36}, {12, 63}, {13, 64}};
  for (const auto& c : flavours) EXPECT_EQ(c[1], GetApptypeForOS(1, c[0])) << c[0];
  EXPECT_EQ(1, GetApptypeForOS(1, 14));
  EXPECT_EQ(1, GetApptypeForOS(1, 5));
  EXPECT_EQ(2, GetApptypeForOS(2, 9));

  // The third-party range includes both of its ends, 6000 and 7000. The database range runs from
  // 801 to 899, so the round numbers 800 and 900 lie outside it.
  EXPECT_TRUE(IsThirdPartyPackage(6000));
  EXPECT_TRUE(IsThirdPartyPackage(7000));
  EXPECT_FALSE(IsThirdPartyPackage(5999));
  EXPECT_FALSE(IsThirdPartyPackage(7001));
  EXPECT_TRUE(IsDBRelatedPackage(801));
  EXPECT_TRUE(IsDBRelatedPackage(899));
  EXPECT_FALSE(IsDBRelatedPackage(800));
  EXPECT_FALSE(IsDBRelatedPackage(900));
}

TEST_F(OSTypesFilled, SIMPackageIds) {
  struct Case {
    const char* text;
    bool valid;
    int idAfter;  // starts at -5
  };
  // The value after the call shows how far it got. A text with anything but digits, even a leading
  // space or minus sign, is refused before id is written. "" and "0" store 0 and are then refused.
  // "99999999999" does not fit an int and is stored as the largest one, yet counts as valid.
  const Case cases[] = {
      {nullptr, false, -5}, {"12a", false, -5}, {"-3", false, -5},
      {" 7", false, -5},    {"", false, 0},     {"0", false, 0},
      {"007", true, 7},     {"1", true, 1},     {"99999999999", true, 2147483647},
  };
  for (const Case& c : cases) {
    // Set again for each case, to a value that no text here can produce, so an untouched id is
    // recognizable.
    int id = -5;
    EXPECT_EQ(c.valid, IsSIMPkgIDValid(c.text, id)) << Str(c.text);
    EXPECT_EQ(c.idAfter, id) << Str(c.text);
  }
}

TEST_F(OSTypesFilled, UpdateTypeLookups) {
  EXPECT_EQ(0, GetUtypeIdFromName("ServicePacks"));
  EXPECT_EQ(1, GetUtypeIdFromName("Updates"));
  EXPECT_EQ(-1, GetUtypeIdFromName("updates"));
  EXPECT_EQ(-1, GetUtypeIdFromName(""));
  EXPECT_STREQ("ServicePacks", GetUtypeNameFromId(0));
  EXPECT_STREQ("Updates", GetUtypeNameFromId(1));
  EXPECT_EQ(nullptr, GetUtypeNameFromId(2));
  EXPECT_EQ(nullptr, GetUtypeNameFromId(-1));
}

// ---------------------------------------------------------------------------
// Release lookups (release 11 host)

TEST_F(OSTypesFilled, ReleaseLookups) {
  // The rows run from the newest release down, and an id is the release number plus 5: release 11
  // has 16, then come 15 and 14. An index outside the rows gives 0 or the empty text, while a
  // search for an unknown name or id gives -1.
  EXPECT_EQ(16, GetRelIdFromIndex(0));
  EXPECT_EQ(15, GetRelIdFromIndex(1));
  EXPECT_EQ(14, GetRelIdFromIndex(2));
  EXPECT_EQ(0, GetRelIdFromIndex(3));
  EXPECT_EQ(0, GetRelIdFromIndex(-1));
  EXPECT_EQ("11.0.0", GetNameFromIndex(0));
  EXPECT_EQ("9.0.0", GetNameFromIndex(2));
  EXPECT_EQ("", GetNameFromIndex(3));
  EXPECT_EQ("10.0.0", GetRelNameFromId(15));
  // 13 is the id of "8.0.0", as the release 9 case further down shows, but the table on this host
  // holds only 11, 10 and 9.
  EXPECT_EQ("", GetRelNameFromId(13));
  EXPECT_EQ(14, GetRelIdFromName("9.0.0"));
  EXPECT_EQ(-1, GetRelIdFromName("9.0"));
  EXPECT_EQ(-1, GetRelIdFromName(""));
  EXPECT_EQ(1, GetIndexForRelId(15));
  EXPECT_EQ(-1, GetIndexForRelId(17));
  EXPECT_TRUE(SetReleasesSupported());
  // The function hands out the address of the very lock that guards the release rows, and not one
  // of its own. The next test relies on this to hold lookups back.
  EXPECT_EQ(&csReleaseInfoLock, getMHReleaseInfoCS());
}

TEST_F(OSTypesFilled, ReleaseLookupsWaitForTheHandedOutLock) {
  std::atomic<bool> done(false);
  std::thread reader;
  {
    KwCriticalSectionLock hold(getMHReleaseInfoCS());
    // The holder may read the rows directly, and may nest a lookup.
    EXPECT_EQ("11.0.0", ReleasesSupported[0].name);
    EXPECT_EQ(16, GetRelIdFromIndex(0));
    reader = std::thread([&]() {
      GetRelNameFromId(16);
      done = true;
    });
    // The reader cannot take the lock while it is held here.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load());
  }
  // The join has to follow the end of the inner block. While the lock is held, the reader would
  // wait for the lock and this thread for the reader, for ever.
  reader.join();
  EXPECT_TRUE(done.load());
}

// ---------------------------------------------------------------------------
// 900-layout helpers

TEST_F(OSTypesFilled, Use900DirNames) {
  struct Case {
    const char* path;
    bool use900;
  };
  // A 7.0.0 or 8.0.0 in the path turns the 900 names off, but only as a whole component: it begins
  // the path or follows a "/", and it ends at a "/" or at the end of the path. So "7.0.0x" does
  // not count, nor does the "7.0.0" inside "17.0.0".
  const Case cases[] = {
      {"7.0.0", false},
      {"8.0.0", false},
      {"8.0.0/Windows", false},
      {"/cache/8.0.0/Windows", false},
      {"/cache/7.0.0", false},
      {"/cache/7.0.0x", true},
      {"/cache/9.0.0", true},
      {"7.0.0x", true},
      {"", true},
      {"/", true},
      {"cache/17.0.0/Windows", true},
      // The character right after a tested "/" is never itself a separator.
      {"//7.0.0", true},
      {"/a//8.0.0/b", true},
      {"/a/b/8.0.0/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.use900, Use900DirNames(c.path)) << c.path;
}

TEST_F(OSTypesFilled, WindowsPrefixes) {
  // No path counts as the 900 layout. The outcomes follow the Use900DirNames cases above: a path
  // with 7.0.0 or 8.0.0 gives the short name from the table, such as "win", and other paths give
  // the 900 prefix, such as "Win32".
  EXPECT_STREQ("Win32", GetWin32Prefix(nullptr));
  EXPECT_STREQ("Win32", GetWin32Prefix("/cache/11.0.0/Windows"));
  EXPECT_STREQ("win", GetWin32Prefix("/cache/8.0.0/Windows"));
  EXPECT_STREQ("WinIA64", GetWinIA64Prefix(nullptr, false));
  EXPECT_STREQ("win64", GetWinIA64Prefix("/cache/7.0.0", true));
  EXPECT_STREQ("WinIA64", GetWinIA64Prefix("/cache/9.0.0", true));
  EXPECT_STREQ("WinX64", GetWinX64Prefix(nullptr, true));
  EXPECT_STREQ("winx64", GetWinX64Prefix("8.0.0", false));
  EXPECT_STREQ("WinX64", GetWinX64Prefix("/cache/10.0.0", false));
}

TEST_F(OSTypesFilled, ExtractUnixFlavor) {
  struct Case {
    const char* path;
    const char* flavour;
  };
  // The flavour runs from the first "/Unix/" that has text after it to the next "/" or the end.
  // The slash before "Unix" is required and case counts, so "Unix/linux" gives "nounix". The
  // character right after the marker is taken even if it is a slash, which makes "/a/Unix//b" give
  // "/b".
  const Case cases[] = {
      {nullptr, "nounix"},
      {"/a/Unix/aix-ppc/b", "aix-ppc"},
      {"/a/Unix/linux-x8664", "linux-x8664"},
      {"/a/Unix/", "nounix"},
      {"/a/unix/linux", "nounix"},
      {"Unix/linux", "nounix"},
      {"/a/Unix/", "nounix"},
      // An occurrence with nothing after it does not count; the scan goes on.
      {"/x/Unix/", "nounix"},
      {"/a/Unix//b", "/b"},
      {"/a/Unix/x/Unix/y", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.flavour, ExtractUnixFlavor(c.path)) << Str(c.path);
}

// ---------------------------------------------------------------------------
// Before the fill (each in a fresh process)

TEST(OSTypesChild, DISABLED_BeforeFill) {
  CHILD_ONLY();
  std::string out;
  // Every row reads id 0 with empty texts.
  out += "name0=" + Str(GetOSNameFromId(0)) + "\n";
  // Null here, although id 0 gave a text: the lookup searches for the stored id, and no unfilled
  // row carries id 1.
  out += "name1=" + Str(GetOSNameFromId(1)) + "\n";
  out += "id=" + std::to_string(GetOSIdFromName("Windows")) + "\n";
  out += "w32=[" + Str(GetWin32Prefix(nullptr)) + "][" + Str(GetWin32Prefix("/c/8.0.0/Windows")) +
         "]\n";
  out += "ia64=[" + Str(GetWinIA64Prefix(nullptr, false)) + "]\n";
  out += "x64=[" + Str(GetWinX64Prefix("/c/9.0.0", false)) + "]\n";
  out += "utype1=" + Str(GetUtypeNameFromId(1)) + "\n";
  out += "rel16=[" + GetRelNameFromId(16) + "]\n";
  // The empty name matches an unfilled row, whose name is empty and whose id is 0. Once the table
  // is filled no row has an empty name, so the same call gives -1; this one therefore has to stay
  // ahead of the fill.
  out += "relEmpty=" + std::to_string(GetRelIdFromName("")) + "\n";
  SetReleasesSupportedOnClient();
  out += "relEmptyAfter=" + std::to_string(GetRelIdFromName("")) + "\n";
  ChildWrite(out);
}

TEST(OSTypesFresh, LookupsBeforeTheFillGiveTheirEdgeValues) {
  kwtest::TempHostRoot host;
  // Fixture tests that ran earlier in this process may have filled the tables, so the unfilled
  // state can be seen reliably only in a new process.
  std::string out = RunChild("OSTypesChild.DISABLED_BeforeFill", {});
  EXPECT_EQ(
      "name0=\n"
      "name1=<null>\n"
      "id=-1\n"
      "w32=[][]\n"
      "ia64=[]\n"
      "x64=[]\n"
      "utype1=<null>\n"
      "rel16=[]\n"
      "relEmpty=0\n"
      "relEmptyAfter=-1\n",
      out);
}

// Fills the release table on the registry the parent seeded and writes it.
TEST(OSTypesChild, DISABLED_ReleaseTable) {
  CHILD_ONLY();
  SetReleasesSupportedOnClient();
  std::string out;
  for (int i = 0; i < KW_NUM_RELEASES; ++i)
    out += std::to_string(GetRelIdFromIndex(i)) + " " + GetNameFromIndex(i) + "\n";
  // A later change of the registry value is not seen.
  kwregistry::SeedString("", "sProductVersion", "30.1");
  // By the rule of release plus 5 a reread would give 35 for release 30. The last line written
  // must still hold the id of the first fill.
  SetReleasesSupportedOnClient();
  out += std::to_string(GetRelIdFromIndex(0)) + "\n";
  ChildWrite(out);
}

TEST(OSTypesFresh, ReleaseTableFollowsTheProductVersion) {
  struct Case {
    const char* productVersion;  // null: not in the registry
    const char* rows;
  };
  // The number before the first dot sets the newest row, and the two releases below it follow, so
  // "12.5" gives 17, 16 and 15. Without a usable number the table starts at release 11. The case
  // "11" gives those same rows either way, so it does not tell a value read from the fallback.
  const Case cases[] = {
      {"11.20", "16 11.0.0\n15 10.0.0\n14 9.0.0\n16\n"},
      {"12.5", "17 12.0.0\n16 11.0.0\n15 10.0.0\n17\n"},
      {"9.0.0", "14 9.0.0\n13 8.0.0\n12 7.0.0\n14\n"},
      {"11", "16 11.0.0\n15 10.0.0\n14 9.0.0\n16\n"},
      {".5", "16 11.0.0\n15 10.0.0\n14 9.0.0\n16\n"},
      {"", "16 11.0.0\n15 10.0.0\n14 9.0.0\n16\n"},
      {nullptr, "16 11.0.0\n15 10.0.0\n14 9.0.0\n16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.productVersion));
    // A new root for each case, so a version seeded by the case before cannot be read in the one
    // that has none.
    kwtest::TempHostRoot host;
    if (c.productVersion != nullptr) {
      ASSERT_TRUE(kwregistry::SeedString("", "sProductVersion", c.productVersion));
    }
    EXPECT_EQ(c.rows, RunChild("OSTypesChild.DISABLED_ReleaseTable", {}));
  }
}

TEST(OSTypesChild, DISABLED_ConnectWithRetry) {
  CHILD_ONLY();
  std::string out = isConnectWithRetryRegistrySet() ? "set" : "unset";
  // Read once per process: a later change is not seen.
  kwregistry::SeedNumber("UpdateFlags", "nUseRetryForClientConnectivityCheck", 0);
  // Only the cases seeded with 1 or 7 prove that the first answer is kept, because the others
  // would read as unset after the change as well.
  out += isConnectWithRetryRegistrySet() ? " set" : " unset";
  ChildWrite(out);
}

// Read once per process, said once in the log: the setting named in the
// registry's own form, its section and value joined by a backslash
// ("UpdateFlags\nUse..." is that backslash and the value's type letter "n",
// on one line, never a line break).
TEST(OSTypesFresh, ConnectWithRetryIsReadOnce) {
  struct Case {
    int seeded;  // -1: absent
    const char* result;
    const char* line;
  };
  const char* const set =
      "UpdateFlags\\nUseRetryForClientConnectivityCheck registry key is set, client connectivity "
      "check during install and update job will USE retry.";
  const char* const unset =
      "UpdateFlags\\nUseRetryForClientConnectivityCheck registry key is not set, client "
      "connectivity check during install and update job will NOT USE retry.";
  // Every nonzero value here, 7 as well as 1, counts as set, and an absent value counts like 0.
  const Case cases[] = {{1, "set set", set},
                        {7, "set set", set},
                        {0, "unset unset", unset},
                        {-1, "unset unset", unset}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seeded);
    kwtest::TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
    if (c.seeded >= 0) {
      ASSERT_TRUE(
          kwregistry::SeedNumber("UpdateFlags", "nUseRetryForClientConnectivityCheck", c.seeded));
    }
    EXPECT_EQ(c.result, RunChild("OSTypesChild.DISABLED_ConnectWithRetry", {}));
    std::istringstream log(kwtest::ReadTextFile(host.Sub("log/AutoInstall.log")));
    int said = 0;
    for (std::string line; std::getline(log, line);) {
      // Only the end of a log line is compared, so whatever stands before the message does not
      // matter. The size test has to come first: for a shorter line the unsigned subtraction would
      // wrap to a huge position, and compare would throw.
      if (line.size() >= std::strlen(c.line) &&
          line.compare(line.size() - std::strlen(c.line), std::string::npos, c.line) == 0)
        ++said;
    }
    // The child asks twice, so one line in the log shows that the second answer came without
    // another message.
    EXPECT_EQ(said, 1) << kwtest::ReadTextFile(host.Sub("log/AutoInstall.log"));
  }
}

// ---------------------------------------------------------------------------
// Concurrent first fills: every thread that has returned from the fillers
// sees complete tables, and no lookup ever meets a half-written row.

TEST(OSTypesChild, DISABLED_ConcurrentFills) {
  CHILD_ONLY();
  const int kThreads = 8;
  const int kRounds = 2000;
  std::atomic<int> ready(0);
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&]() {
      // A starting gate: each thread counts itself in and waits for the other seven, so that the
      // first fills overlap. Without it the first thread could have filled the tables before the
      // last one had started.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // What a worker object's constructor does.
        SetOSTypesInfo();
        SetUpdateTypesInfo();
        SetReleasesSupportedOnClient();
        const char* sp = GetUtypeNameFromId(0);
        const char* upd = GetUtypeNameFromId(1);
        // The null tests stand before the strcmp calls, so a lookup that finds nothing is counted
        // and does not crash the child.
        if (sp == nullptr || strcmp(sp, "ServicePacks") != 0 || upd == nullptr ||
            strcmp(upd, "Updates") != 0 || GetUtypeIdFromName("Updates") != 1 ||
            GetUtypeIdFromName("ServicePacks") != 0)
          ++failures;
        // Id 34 is the last row. If SetOSTypesInfo returned while another thread was still
        // filling, this lookup would be among the first to give a wrong answer.
        if (GetOSIdFromName("linux-arm64") != 34 || strcmp(GetOSNameFromId(22), "sol-sparc") != 0 ||
            sPrefixes900[3] != "WinX64")
          ++failures;
        if (GetRelNameFromId(16) != "11.0.0" || GetRelIdFromIndex(2) != 14) ++failures;
      }
    });
  }
  // The count is read after the last join, when no thread can still add to it.
  for (std::thread& t : threads) t.join();
  ChildWrite("failures=" + std::to_string(failures.load()));
}

TEST(OSTypesFresh, ConcurrentFillsNeverShowAHalfWrittenTable) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedString("", "sProductVersion", "11.20"));
  EXPECT_EQ("failures=0", RunChild("OSTypesChild.DISABLED_ConcurrentFills", {}));
}

TEST_F(OSTypesFilled, UpdateTypeTextsStayValidWhileOthersFill) {
  const char* sp = GetUtypeNameFromId(0);
  std::atomic<bool> stop(false);
  std::atomic<bool> started(false);
  std::thread filler([&]() {
    while (!stop) {
      SetUpdateTypesInfo();
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  int failures = 0;
  for (int i = 0; i < 100000; ++i) {
    // Both ways in which a refill could disturb a reader are covered: the address changes if the
    // text is stored anew, and the strcmp fails if it is rewritten in place while being read.
    const char* now = GetUtypeNameFromId(0);
    if (now != sp || strcmp(now, "ServicePacks") != 0 || GetUtypeIdFromName("Updates") != 1)
      ++failures;
  }
  // Has to come before the join, since the filler loops until it sees this flag.
  stop = true;
  filler.join();
  EXPECT_EQ(0, failures);
}

// ---------------------------------------------------------------------------
// This machine's release and version

TEST(OSTypesRegistry, ProductVersionAndReleaseNumber) {
  struct Case {
    const char* productVersion;  // null: absent
    bool versionRead;
    bool releaseRead;
    const char* release;
  };
  // Reading the version needs only the value to exist, even empty. Reading the release needs text
  // before a dot: "12.5.1" gives "12", while "11" and ".5" fail and leave the release empty.
  const Case cases[] = {
      {"11.20", true, true, "11"}, {"12.5.1", true, true, "12"}, {"11", true, false, ""},
      {".5", true, false, ""},     {"", true, false, ""},        {nullptr, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.productVersion));
    kwtest::TempHostRoot host;
    if (c.productVersion != nullptr) {
      ASSERT_TRUE(kwregistry::SeedString("", "sProductVersion", c.productVersion));
    }
    std::string version;
    EXPECT_EQ(c.versionRead, GetProductVersionOfClient(version));
    // A case without a value holds a null pointer, which must not be compared with a std::string.
    if (c.versionRead) {
      EXPECT_EQ(c.productVersion, version);
    }
    std::string release;
    EXPECT_EQ(c.releaseRead, GetRelNumOfClient(release));
    EXPECT_EQ(c.release, release);
  }
}

TEST(OSTypesRegistry, FullVersionInstalledOnClient) {
  {
    // Without "SPTranID" nothing is read and the version is untouched.
    kwtest::TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "UP_Transaction", "4.2400"));
    FullVersion version;
    // 77 marks the version, so an untouched revision can be told from one reset to 0. The update
    // number stays 0 although its own value is present in the registry.
    version.Set(VF_REVISION, 77);
    EXPECT_FALSE(GetFullVersionInstalledOnClient(version));
    EXPECT_EQ(77, version.Get(VF_REVISION));
    EXPECT_EQ(0, version.Get(VF_UP_NUMBER));
  }
  {
    kwtest::TempHostRoot host;
    // The parts are release, build, service pack and transaction id, in that order. "4.2400" below
    // gives the update number and its transaction id, and the revision "0x10" is read as
    // hexadecimal 16.
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "SPTranID", "11.80.32.2300"));
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "UP_Transaction", "4.2400"));
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "RevisionId", "0x10"));
    FullVersion version;
    EXPECT_TRUE(GetFullVersionInstalledOnClient(version));
    EXPECT_EQ(11, version.Get(VF_RELEASE));
    EXPECT_EQ(80, version.Get(VF_BUILD));
    EXPECT_EQ(32, version.Get(VF_SP_MAJOR));
    EXPECT_EQ(2300, version.Get(VF_TRANSACTION_ID));
    EXPECT_EQ(16, version.Get(VF_REVISION));
    EXPECT_EQ(4, version.Get(VF_UP_NUMBER));
    EXPECT_EQ(2400, version.Get(VF_UP_TRANSACTION_ID));
  }
  {
    // Only "SPTranID": the others are missing and the call still succeeds.
    kwtest::TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "SPTranID", "11.80.32.2300"));
    ASSERT_TRUE(kwregistry::SeedString("UpdateBinTransactions", "RevisionId", "010"));
    FullVersion version;
    EXPECT_TRUE(GetFullVersionInstalledOnClient(version));
    EXPECT_EQ(8, version.Get(VF_REVISION));  // octal after a leading 0
    EXPECT_EQ(0, version.Get(VF_UP_NUMBER));
  }
}

TEST(OSTypesRegistry, MainhostReleaseId) {
  {
    kwtest::TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedNumber("ClientInfo/2", "nReleaseId", 16));
    EXPECT_EQ(16, getMHReleaseID());
  }
  {
    kwtest::TempHostRoot host;
    // An absent value reads as 0, which is also what GetRelIdFromIndex gives outside its rows.
    EXPECT_EQ(0, getMHReleaseID());
  }
}
