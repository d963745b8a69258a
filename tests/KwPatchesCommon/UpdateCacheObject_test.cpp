// The software-cache reader object (flags, package platform map, reduced-media
// switch, release build numbers) and the cache fixture itself: its maps decode
// with the project's decoder and its checksums are zlib's.
#include "UpdateCacheTestUtil.h"
#include "platform/XMLEncoder.h"
#include "support/ChildProcessTest.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;
using kwtest::FixtureFeatureRelease;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

namespace {

// Adds nothing to CacheTest; it only gives these tests their own suite name. That name is also
// spelled out in the string passed to RunTestsInChild, so renaming the class means changing the
// string too.
class ReaderObject : public CacheTest {};

}  // namespace

TEST(ReleaseBuild, BuildNumbersAndVersionStamp) {
  // Pairs of release version and expected build number. Versions without a build, such as 12 and
  // 8, give 0, and so do 0 and -1.
  const int builds[][2] = {{9, 84}, {10, 116}, {11, 80}, {12, 0}, {8, 0}, {0, 0}, {-1, 0}};
  for (const auto& b : builds) EXPECT_EQ(b[1], GetBuildNumberFromReleaseVersion(b[0])) << b[0];

  // Each row is release id, expected release number, expected build. Id 16 becomes release 11,
  // whose build is 80 in the table above; id 20 becomes 15, which has no build and so gets 0.
  const int stamps[][3] = {{16, 11, 80}, {14, 9, 84}, {15, 10, 116}, {20, 15, 0}};
  for (const auto& s : stamps) {
    // Built anew for each row, with nonzero service pack, transaction and revision, so a stamp
    // that overwrote one of them would show.
    _SPVersion version(32, 0, 2300, 1000);
    SetReleaseVersionBuildFromReleaseId(version, s[0]);
    EXPECT_EQ(s[1], version.releaseNumber);
    EXPECT_EQ(s[2], version.buildNumber);
    EXPECT_EQ(32, version.servicePack);  // the other members stay
    EXPECT_EQ(2300, version.transactionId);
    EXPECT_EQ(1000, version.revision);
  }
}

TEST_F(ReaderObject, ConstructionAndPackagePlatforms) {
  KWUpdateCache plain(77, true);
  EXPECT_EQ(77u, plain.GetJobId());
  EXPECT_TRUE(plain.GetFillVersionInfo());
  // doInit replaces the flag that the constructor set to true.
  plain.doInit(false);
  EXPECT_FALSE(plain.GetFillVersionInfo());
  EXPECT_TRUE(plain.GetPackageOsTypes().empty());

  KWUpdateCache second(5, "text", 78, false);
  EXPECT_EQ(78u, second.GetJobId());
  EXPECT_FALSE(second.GetFillVersionInfo());

  // Called twice on purpose: each call appends to the lists instead of rebuilding them. One call
  // yields {1, 2, 3} under key 1 and {5} under key 2; the second doubles both lists while the map
  // keeps two keys.
  plain.SetPackageOsTypes();
  plain.SetPackageOsTypes();
  const auto& types = plain.GetPackageOsTypes();
  ASSERT_EQ(2u, types.size());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 2, 3}), types.at(1));
  EXPECT_EQ((std::vector<int>{5, 5}), types.at(2));
}

// The logged-once flag is process-wide: the test runs in a fresh process.
TEST_F(ReaderObject, DISABLED_ReducedMediaSwitchInChild) {
  // Guards against a run that includes disabled tests in the parent process, where an earlier read
  // could already have set the logged-once flag.
  if (!kwtest::InChild()) GTEST_SKIP();
  KWUpdateCache cache(79, false);
  EXPECT_FALSE(cache.IsReducedSPAllowedInCache());  // absent
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", 0));
  EXPECT_FALSE(cache.IsReducedSPAllowedInCache());
  // Neither an absent value nor a zero may log. This has to be checked before the nonzero seed
  // below, which produces the line.
  EXPECT_EQ(0, CountLogLines("Registry hook"));

  // The value 5 shows that the switch is not limited to 1, and it reappears in parentheses in the
  // expected log line.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", 5));
  EXPECT_TRUE(cache.IsReducedSPAllowedInCache());
  EXPECT_TRUE(cache.IsReducedSPAllowedInCache());
  // A second object shares the flag with the first, so three successful calls across two objects
  // leave one log line.
  KWUpdateCache other(80, false);
  EXPECT_TRUE(other.IsReducedSPAllowedInCache());
  EXPECT_EQ(1, CountLogLines("Registry hook [UpdateFlags\\nAllowReducedUpdates] is present to "
                             "allow reduced servicepack/updates "
                             "in cache (5)"));

  // Read on every call.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nAllowReducedUpdates", 0));
  // The answer drops back to false even after the line was logged, so the flag limits logging only
  // and does not cache the result.
  EXPECT_FALSE(cache.IsReducedSPAllowedInCache());
}

TEST_F(ReaderObject, ReducedMediaSwitchIsReadEachTimeAndLoggedOnce) {
  std::string output;
  // Zero from the child means success; its captured output is printed only if this expectation
  // fails.
  EXPECT_EQ(0,
            kwtest::RunTestsInChild("ReaderObject.DISABLED_ReducedMediaSwitchInChild", {}, &output))
      << output;
}

// ---------------------------------------------------------------------------
// The fixture

TEST_F(ReaderObject, FixtureMapsDecodeAndCarryZlibChecksums) {
  auto area = Cache().UpdateTree(15, 16);
  area.Installer({{"install.sh", "sh"}})
      .Update(FixtureUpdate("linux-x8664_U_1").Binary("lib\\a.so", "A", {1002, 1003}, 4))
      .Pack(FixturePack("CU2")
                .Update(FixtureUpdate("P").Binary("p.so", "P"))
                .LooseUpdate(FixtureUpdate("L")))
      .FeatureRelease(FixtureFeatureRelease("20").Update(
          FixtureUpdate("linux-x8664_SP20_1").Binary("f.so", "F")));

  // Pairs a map file with the object it is decoded into. The pointers do not own their targets,
  // which are locals declared before the array.
  struct Map {
    std::string rel;
    CNMessageBase* message;
  };
  UpdatePatches::InstallFiles installer;
  UpdatePatches::SingleUpdate update;
  UpdatePatches::CumulativeUpdatePack pack;
  UpdatePatches::ServicePack servicePack;
  // Kept apart from update, because the checks after the loop still need the contents decoded for
  // linux-x8664_U_1.
  UpdatePatches::SingleUpdate inner;
  const std::string a = area.Rel();
  const Map maps[] = {
      {a + "/InstallFileCheckSum.xml", &installer},
      {a + "/Updates/linux-x8664_U_1/Config/UpdateFileInstallMap.xml", &update},
      {a + "/CU2/Config/CumulativeUpdatePackInstallMap.xml", &pack},
      {a + "/CU2/Updates/L/Config/UpdateFileInstallMap.xml", &inner},
      {a + "/ServicePacks/SP20/Config/ServicePackFileInstallMap.xml", &servicePack},
  };
  for (const Map& m : maps) {
    std::string xml = kwtest::ReadTextFile(Cache().Path(m.rel));
    EXPECT_EQ(0, XMLDecoder::unSerialize(*m.message, xml)) << m.rel;
    // The .description file beside each map must hold the checksum of the very text that was just
    // decoded.
    EXPECT_EQ(kwtest::UnixChecksumText(xml),
              kwtest::ReadTextFile(Cache().Path(m.rel + ".description")))
        << m.rel;
  }
  // One binary set, two packages, the binary under each with its recorded checksum.
  ASSERT_EQ(1u, update.getBinarySets()->size());
  const UpdatePatches::BinarySet* set = update.getBinarySetsAt(0);
  EXPECT_EQ(4, set->getId());
  ASSERT_EQ(2u, set->getPackages()->size());
  // The ids 1002 and 1003 passed to Binary become two packages in set 4, in that order, so index 1
  // is 1003.
  EXPECT_EQ(1003, set->getPackagesAt(1)->getId());
  // The map keeps the backslash as given, while the file itself is read back below as lib/a.so.
  EXPECT_EQ("lib\\a.so", set->getPackagesAt(1)->getBinariesAt(0)->getPath());
  EXPECT_EQ(kwtest::UnixChecksumText("A"), set->getPackagesAt(1)->getBinariesAt(0)->getChecksum());
  EXPECT_EQ("A", Cache().Content(a + "/Updates/linux-x8664_U_1/lib/a.so"));
  // The fixture's own checksums agree with the library's coder.
  KWUpdateCache cache(81, false);
  std::string text;
  // Platform 16 yields the Unix form of the checksum, the same one the fixture records for this
  // binary.
  ASSERT_TRUE(cache.CalculateFileCksumForFile(
      16, Cache().Path(a + "/Updates/linux-x8664_U_1/lib/a.so"), text));
  EXPECT_EQ(kwtest::UnixChecksumText("A"), text);
  // Release-15 feature-release manifests.
  EXPECT_EQ("linux-x8664_SP20_1\n", Cache().Content(a + "/ServicePacks/SP20/Config/Updates.txt"));
  EXPECT_FALSE(Cache().Content(a + "/CU2/Config/KWUpdatePack_Cumulative.ini").empty());
}

TEST_F(ReaderObject, FixtureMediaAndLegacyLayout) {
  // Release id 16 maps to the 11.0.0 folder, and the false argument selects Windows rather than
  // Unix.
  Cache()
      .Media(16, false)
      .VersionFile(1700000000)
      .PackageDescription("BinaryInfo.xml", "<b/>")
      .PackageFolder("Base", {{"a.dll", "a"}}, 1700000001);
  Cache().Media(16, true, "SP32_2300_R1000").PackageDescription("pkg.xml", "<p/>");
  // The second argument picks the platform folder: 1 lands in Windows/BinaryPayload32, 16 in
  // Unix/linux-x8664.
  Cache().MediaLoose(16, 1).Update(FixtureUpdate("win_U_1"));
  Cache().MediaLoose(16, 16).Update(FixtureUpdate("linux-x8664_U_1"));
  // Release id 14 lands under 9.0.0, and pack "12" becomes the folder SP12.
  Cache().LegacyServicePack(14, 16, "12", {"linux-x8664_SP12_1"});
  Cache().LegacyUpdates(14, 1, {"win_U_2"});
  Cache().ApplianceFile("linux-x8664", "rpms/a.rpm", "rpm");

  // A sample with at least one path from each builder call above, not a full listing of the tree.
  const char* expected[] = {
      "KWMedia/11.0.0/Windows/version.txt",
      "KWMedia/11.0.0/Windows/BinaryInfo.xml.description",
      "KWMedia/11.0.0/Windows/Base/timestamp.txt",
      "KWMedia/11.0.0/SP32_2300_R1000/Unix/pkg.xml.description",
      "KWMedia/11.0.0/Windows/BinaryPayload32/LooseUpdates/Updates/win_U_1/updatesChecksum.txt",
      "KWMedia/11.0.0/Unix/linux-x8664/LooseUpdates/Updates/linux-x8664_U_1/Config/"
      "UpdateFileInstallMap.xml",
      "KWUpdates/9.0.0/Unix/ServicePacks/SP12/Updates/linux-x8664/linux-x8664_SP12_1/Config/"
      "update.ini",
      "KWUpdates/9.0.0/Windows/Updates/win_U_2/Config/update.ini",
      "KWAppliance/linux-x8664/rpms/a.rpm",
  };
  for (const char* rel : expected) EXPECT_EQ(1u, Cache().Files().count(rel)) << rel;
  // Windows media carry the Windows checksum form and Unix media the Unix form, so the two
  // descriptions are compared with different helpers.
  EXPECT_EQ(kwtest::WinChecksumText("<b/>"),
            Cache().Content("KWMedia/11.0.0/Windows/BinaryInfo.xml.description"));
  EXPECT_EQ(kwtest::UnixChecksumText("<p/>"),
            Cache().Content("KWMedia/11.0.0/SP32_2300_R1000/Unix/pkg.xml.description"));
  EXPECT_EQ("UnixTime=1700000000\n", Cache().Content("KWMedia/11.0.0/Windows/version.txt"));
}
