// What a cache host answers to a cache checksum request: the lists of one
// operating system, the media list of one side, the lists of the releases and
// operating systems asked for or of the complete cache, the appliance and
// additional-sync lists; request paths kept under the software-cache root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "UpdateCacheTestUtil.h"
#include "platform/KwFd.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwTreeWalk.h"
#include "support/OpenedFiles.h"
#include "support/DeepChain.h"
#include "support/HeldCacheRoot.h"
#include "support/LinkSwapper.h"
#include "support/OpenGate.h"
#include "support/PackageFixture.h"
#include "support/RunUnprivileged.h"

using cachetest::AsMap;
using cachetest::CacheTest;
using cachetest::CountLogLines;
using kwtest::FixtureFeatureRelease;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;
using kwtest::TreeChecksums;

namespace {

typedef std::map<std::string, std::string> Sums;

// Prefixes every name of a checksum map.
Sums Prefixed(const std::string& prefix, const Sums& in) {
  Sums out;
  for (const auto& e : in) out[prefix + e.first] = e.second;
  return out;
}

// The names of a checksum map.
std::set<std::string> Names(const Sums& sums) {
  std::set<std::string> names;
  for (const auto& e : sums) names.insert(e.first);
  return names;
}

// The installer files of an OS folder: the file the fixture placed, the
// install map and its description.
const std::set<std::string> kInstallerNames = {"InstallFileCheckSum.xml",
                                               "InstallFileCheckSum.xml.description", "setup.exe"};

Sums Merge(std::initializer_list<Sums> parts) {
  Sums out;
  for (const Sums& p : parts) out.insert(p.begin(), p.end());
  return out;
}

class Requests : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  }

  // A Windows side of release 16 (optionally in a feature-release folder)
  // with one package folder and files in both payload folders.
  std::string WindowsSide(const std::string& featureRelease = "") {
    kwtest::MediaSide side = Cache().Media(16, false, featureRelease);
    kwtest::PackageMedia media;
    media.Info(1, "Base")
        .Package(1, 3)
        .Package(1, 1)
        .BinarySet(3, "WinX64")
        .File(1, "Base\\a.dll", "A")
        .BinarySet(1, "Win32")
        .File(1, "Base32\\a.dll", "A32");
    EXPECT_TRUE(media.WriteWindows(side.Path()));
    side.VersionFile(1700000000).File("Base/extra.dll", "not in BinaryInfo.xml");
    Cache()
        .MediaLoose(16, 3, featureRelease)
        .Update(FixtureUpdate("winx64_LU_101").Binary("bin\\u.dll", "U"));
    Cache()
        .MediaLoose(16, 1, featureRelease)
        .Update(FixtureUpdate("win_LU32_101").Binary("u32.dll", "U32"));
    return side.Path();
  }

  // The media list the side must give for a Windows OS id.
  Sums ExpectedWindowsMedia(const std::string& side, int osId) {
    const std::string payload = osId == 1 ? "BinaryPayload32" : "BinaryPayload";
    Sums packages = osId == 1 ? Sums{{"Base32/a.dll", kwtest::WinChecksumText("A32")}}
                              : Sums{{"Base/a.dll", kwtest::WinChecksumText("A")}};
    return Merge({TreeChecksums(side, false, false),
                  Prefixed(payload + "/", TreeChecksums(side + "/" + payload, false, true)),
                  packages});
  }

  // A release-15 OS folder with installer files, a loose update and a feature release.
  kwtest::LooseArea Release15(int osId) {
    const bool unix = osId > 4;
    const std::string prefix = unix ? "linux-x8664" : "winx64";
    kwtest::LooseArea area = Cache().UpdateTree(15, osId);
    area.Installer({{"setup.exe", "installer"}})
        .Update(FixtureUpdate(prefix + "_U_101").Binary("bin\\u.dll", "U"))
        .FeatureRelease(FixtureFeatureRelease("20").Update(
            FixtureUpdate(prefix + "_FR20_101").Binary("f.dll", "F")));
    return area;
  }

  UpdatePatches::CacheOpReq Request(const std::string& cachePath,
                                    const std::vector<std::pair<int, std::vector<int> > >& rels) {
    UpdatePatches::CacheOpReq request;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(cachePath);
    request.setRemClientInfo(client);
    request.makeReleaseFilesList();
    for (const auto& rel : rels) {
      UpdatePatches::FilesForRel entry;
      entry.setReleaseId(rel.first);
      entry.makeOsFiles();
      for (int os : rel.second) {
        UpdatePatches::FilesForOS o;
        o.setOsId(os);
        entry.addOsFiles(o);
      }
      request.addReleaseFilesList(entry);
    }
    return request;
  }

  static std::vector<UpdatePatches::FilesForRel> Releases(const UpdatePatches::CacheOpReq& reply) {
    std::vector<UpdatePatches::FilesForRel> out;
    const CNObjectList* list = reply.getReleaseFilesList();
    for (size_t i = 0; list && i < list->size(); ++i)
      out.push_back(*list->at<UpdatePatches::FilesForRel>(i));
    return out;
  }
  static std::vector<UpdatePatches::FilesForOS> OSes(const UpdatePatches::FilesForRel& rel) {
    std::vector<UpdatePatches::FilesForOS> out;
    const CNObjectList* list = rel.getOsFiles();
    for (size_t i = 0; list && i < list->size(); ++i)
      out.push_back(*list->at<UpdatePatches::FilesForOS>(i));
    return out;
  }
  template <class T>
  static std::vector<T> Items(const CNObjectList* list) {
    std::vector<T> out;
    for (size_t i = 0; list && i < list->size(); ++i) out.push_back(*list->at<T>(i));
    return out;
  }

  // A cache of releases 15 and 16 (feature releases SP20_100_R1 and
  // SP19_90_R1, an obsolete SP18_1_R1, the plain side) whose lists hold one
  // file each, and additional-sync files.
  void OneFilePerList() {
    Cache().WriteFile("KWMedia/11.0.0/SP20_100_R1/Windows/BinaryPayload/p20.dll", "P20");
    Cache().WriteFile("KWMedia/11.0.0/SP20_100_R1/Windows/version.txt", "UnixTime=20\n");
    Cache().WriteFile("KWMedia/11.0.0/SP20_100_R1/Unix/linux-x8664/bin/tool", "T20");
    Cache().WriteFile("KWMedia/11.0.0/SP19_90_R1/Windows/BinaryPayload/p19.dll", "P19");
    Cache().WriteFile("KWMedia/11.0.0/SP18_1_R1/Windows/old.txt", "old");
    Cache().WriteFile("KWMedia/11.0.0/Windows/BinaryPayload/p.dll", "P");
    Cache().WriteFile("KWUpdates/10.0.0/WinX64/setup.exe", "installer");
    Cache().WriteFile("KWUpdates/10.0.0/WinX64/Updates/winx64_U_101/u.dll", "U");
    Cache().WriteFile("KWUpdates/10.0.0/WinX64/ServicePacks/SP20/f.dll", "F");
    Cache().WriteFile("KWUpdates/10.0.0/linux-x8664/Updates/linux-x8664_U_101/u", "LU");
    Cache().WriteFile("AddSync/a.bin", "A");
  }

  // A complete request for the entries (release, feature-release folder;
  // kNoFolder: none named), each naming OS 3.
  static constexpr const char* kNoFolder = nullptr;
  UpdatePatches::CacheOpReq Complete(const std::vector<std::pair<int, const char*> >& entries) {
    UpdatePatches::CacheOpReq request = Request(Root(), {});
    for (const auto& entry : entries) {
      UpdatePatches::FilesForRel rel;
      rel.setReleaseId(entry.first);
      if (entry.second != kNoFolder) rel.setSpFolderName(entry.second);
      UpdatePatches::FilesForOS os;
      os.setOsId(3);
      rel.addOsFiles(os);
      request.addReleaseFilesList(rel);
    }
    request.setCompleteCacheInfo(1);
    return request;
  }

  static std::string Text(const UpdatePatches::CacheOpReq& reply) {
    std::string out;
    EXPECT_EQ(reply.serialize(out), 0);
    return out;
  }

  KWUpdateCache m_reader{21, false};
};

TEST_F(Requests, OperationNames) {
  const std::pair<int, const char*> names[] = {
      {0, "GetCacheInfo"},    {5, "GetCacheInfoNew"},    {10, "DeleteObsoleteServicePackMedia"},
      {12, "AkamaiDownload"}, {13, "Unknown Operation"}, {-1, "Unknown Operation"}};
  for (const auto& n : names)
    EXPECT_EQ(KWUpdateCache::GetCacheOperationName(n.first), n.second) << n.first;
}

// ---------------------------------------------------------------------------
// One operating system

TEST_F(Requests, Release15ListsOfAnOsFolder) {
  const int osIds[] = {3, 16};
  for (int osId : osIds) {
    const bool unix = osId > 4;
    const std::string folder = Release15(osId).Path();
    std::vector<UpdatePatches::File> fr, lu, inst;
    std::vector<UpdatePatches::BinaryV11> media;
    ASSERT_TRUE(m_reader.CalculateFileCheckSumForOS(folder, fr, lu, inst, media, 15, osId));
    EXPECT_EQ(AsMap(fr), TreeChecksums(folder + "/ServicePacks/SP20", unix, true)) << osId;
    EXPECT_EQ(AsMap(lu), TreeChecksums(folder + "/Updates", unix, true)) << osId;
    EXPECT_EQ(AsMap(inst), TreeChecksums(folder, unix, false)) << osId;
    EXPECT_EQ(Names(AsMap(inst)), kInstallerNames) << osId;
    EXPECT_TRUE(media.empty());
  }
}

TEST_F(Requests, Release15WithoutAFeatureRelease) {
  kwtest::LooseArea area = Cache().UpdateTree(15, 3);
  area.Installer({{"setup.exe", "i"}}).Update(FixtureUpdate("winx64_U_101").Binary("u.dll", "U"));
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  // No ServicePacks folder: the loose updates and installer files are listed.
  ASSERT_TRUE(m_reader.CalculateFileCheckSumForOS(area.Path(), fr, lu, inst, media, 15, 3));
  EXPECT_TRUE(fr.empty());
  EXPECT_EQ(AsMap(lu), TreeChecksums(area.Path() + "/Updates", false, true));
  EXPECT_EQ(Names(AsMap(lu)),
            (std::set<std::string>{"winx64_U_101/Config/UpdateFileInstallMap.xml",
                                   "winx64_U_101/Config/UpdateFileInstallMap.xml.description",
                                   "winx64_U_101/Config/update.ini", "winx64_U_101/u.dll",
                                   "winx64_U_101/updatesChecksum.txt"}));
  EXPECT_EQ(AsMap(inst), TreeChecksums(area.Path(), false, false));
  EXPECT_EQ(Names(AsMap(inst)), kInstallerNames);

  // A ServicePacks folder without a feature release: nothing at all.
  Cache().WriteFile(area.Rel() + "/ServicePacks/readme.txt", "x");
  lu.clear();
  inst.clear();
  ASSERT_TRUE(m_reader.CalculateFileCheckSumForOS(area.Path(), fr, lu, inst, media, 15, 3));
  EXPECT_TRUE(fr.empty() && lu.empty() && inst.empty());
}

TEST_F(Requests, WindowsMediaSideIsFilteredByTheMediaSet) {
  const std::string side = WindowsSide();
  const int osIds[] = {3, 1};
  for (int osId : osIds) {
    std::vector<UpdatePatches::BinaryV11> media;
    ASSERT_TRUE(m_reader.CalculateFileCksumForV11Media(side, osId, media)) << osId;
    EXPECT_EQ(AsMap(media), ExpectedWindowsMedia(side, osId)) << osId;
  }
  EXPECT_GE(CountLogLines("Removed Base/extra.dll from the file list as it's not present in "
                          "BinaryInfo.xml for osId 3"),
            1);
}

// A reader given its cache filters a Windows side by the media set read in
// the side it reached: the cache renamed away once held and nothing at its
// name, the side's list is the one of the cache held.
TEST_F(Requests, WindowsMediaSideIsFilteredByTheMediaSetOfTheCacheHeld) {
  const std::string side = WindowsSide();
  const auto expected = ExpectedWindowsMedia(side, 3);
  const kwtest::HeldCacheRoot held(Root());
  kwfolder::Folder cache;
  ASSERT_TRUE((*held).Child(std::string(), kwfolder::kNone, cache).IsSuccess());
  KWUpdateCache reader(34, false, std::move(cache));
  ASSERT_EQ(::rename(Root().c_str(), (Root() + ".away").c_str()), 0) << std::strerror(errno);
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(reader.CalculateFileCksumForV11Media(side, 3, media));
  EXPECT_EQ(AsMap(media), expected);
  EXPECT_FALSE(kwtest::PathExists(Root()));
}

TEST_F(Requests, UnixMediaSideListsOnlyItsOsFolder) {
  kwtest::MediaSide side = Cache().Media(16, true);
  side.VersionFile(1700000000).File("pkg.xml", "<pkg/>");
  Cache().MediaLoose(16, 16).Update(FixtureUpdate("linux-x8664_U_101").Binary("bin/u", "U"));
  Cache().MediaLoose(16, 15).Update(FixtureUpdate("linux-x86_U_101").Binary("bin/u", "U86"));
  side.File("linux-x8664/Base/tool", "T");
  std::vector<UpdatePatches::BinaryV11> media;
  ASSERT_TRUE(m_reader.CalculateFileCksumForV11Media(side.Path(), 16, media));
  EXPECT_EQ(
      AsMap(media),
      Merge({TreeChecksums(side.Path(), true, false),
             Prefixed("linux-x8664/", TreeChecksums(side.Path() + "/linux-x8664", true, true))}));

  // A payload folder that is not there: nothing, and no failure.
  media.clear();
  ASSERT_TRUE(m_reader.CalculateFileCksumForV11Media(side.Path(), 17, media));
  EXPECT_TRUE(media.empty());
}

// A row of a Windows media side that changes its list or fails it: how it
// changes a fresh side, the answer, the list (none when the answer is a
// failure) and the line it must write once.
struct MediaSideRow {
  const char* what;
  std::function<void()> change;
  bool answer;
  // The list against the side as the row left it (when the answer is true).
  std::function<Sums()> list;
  std::function<std::string()> said;  // none: no line of its own
};

TEST_F(Requests, WindowsMediaSideRowsThatSkipOrFail) {
  kwtest::TempFolder outside;
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("secret/secret.txt"), "secret"));
  const std::string rel = "KWMedia/11.0.0/Windows";
  const std::string root = Root();
  const std::string side = root + "/" + rel;
  std::string moved;
  const MediaSideRow rows[] = {
      {"a link among the side's entries is passed over",
       [&] { ASSERT_EQ(::symlink("Base", (side + "/Linked").c_str()), 0); }, true,
       [&] { return ExpectedWindowsMedia(side, 3); },
       [&] { return "Skipping symbolic link [" + side + "/Linked]"; }},
      {"the payload folder behind a link that stays inside",
       [&] {
         moved = cachetest::PutBehindLink(root, rel + "/BinaryPayload", cachetest::Lead::kRelative,
                                          outside.Path());
       },
       true,
       [&] {
         return Merge({TreeChecksums(side, false, false),
                       Prefixed("BinaryPayload/", TreeChecksums(moved, false, true)),
                       Sums{{"Base/a.dll", kwtest::WinChecksumText("A")}}});
       },
       nullptr},
      {"the payload folder behind a link that leads out",
       [&] {
         moved = cachetest::PutBehindLink(root, rel + "/BinaryPayload", cachetest::Lead::kOut,
                                          outside.Path());
       },
       false, nullptr, [&] { return cachetest::RefusalOf(side + "/BinaryPayload", moved); }},
      {"a package folder holding a link that leads out",
       [&] {
         ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), (side + "/Base/out").c_str()), 0);
       },
       false, nullptr,
       [&] { return "Failed to calculate file-checksum for media files in [" + side + "/Base]"; }},
      {"a loose file behind a link that leads out",
       [&] {
         ASSERT_EQ(::symlink(outside.Sub("secret/secret.txt").c_str(), (side + "/out.txt").c_str()),
                   0);
       },
       false, nullptr,
       [&] { return "Failed to calculate file-checksum for loose media files in [" + side + "]"; }},
      {"no media file set: the package folders' files are left out",
       [&] { ASSERT_EQ(::unlink((side + "/BinaryInfo.xml").c_str()), 0); }, true,
       [&] {
         return Merge(
             {TreeChecksums(side, false, false),
              Prefixed("BinaryPayload/", TreeChecksums(side + "/BinaryPayload", false, true))});
       },
       [&] {
         return "No media file set for [" + side +
                "]; package folder files are left out for osId [3]";
       }},
      {"the side's listing fails", [&] { kwtreetest::FailListingAfter("Windows", 1, EIO); }, false,
       nullptr, [&] { return "Failed to get the directories list under[" + side + "]"; }},
      {"no payload folder: nothing, and no failure",
       [&] { kwtest::RemoveTree(side + "/BinaryPayload"); }, true, [] { return Sums(); },
       [&] { return "Cache " + side + "/BinaryPayload doesn't present. Skipping osId[3]"; }},
      {"the side behind a link that leads out",
       [&] { moved = cachetest::PutBehindLink(root, rel, cachetest::Lead::kOut, outside.Path()); },
       false, nullptr, [&] { return cachetest::RefusalOf(side, moved); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(root);
    kwtest::RemoveTree(outside.Sub("moved"));
    m_cache.reset(new kwtest::CacheFixture(root));
    ASSERT_EQ(WindowsSide(), side);
    row.change();
    const std::string line = row.said ? row.said() : std::string();
    const int before = line.empty() ? 0 : CountLogLines(line);
    std::vector<UpdatePatches::BinaryV11> media;
    const bool answer = m_reader.CalculateFileCksumForV11Media(side, 3, media);
    kwtreetest::FailListingAfter("", 0, 0);
    EXPECT_EQ(answer, row.answer);
    if (row.answer) {
      EXPECT_EQ(AsMap(media), row.list());
    }
    if (!line.empty()) {
      EXPECT_GE(CountLogLines(line), before + 1) << line;
    }
  }
}

TEST_F(Requests, WalksFollowOnlyLinksThatStayInside) {
  kwtest::LooseArea area = Release15(3);
  kwtest::TempFolder away;
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("secret.txt"), "secret"));
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("outside/secret.txt"), "secret"));
  // A link among the files that leads out of the root fails the list; one
  // that stays inside is followed and listed under its name.
  const std::string linked = area.Path() + "/Updates/winx64_U_101/linked";
  ASSERT_EQ(symlink(away.Path().c_str(), linked.c_str()), 0);
  std::vector<UpdatePatches::File> fr, lu, inst;
  std::vector<UpdatePatches::BinaryV11> media;
  EXPECT_FALSE(m_reader.CalculateFileCheckSumForOS(area.Path(), fr, lu, inst, media, 15, 3));
  for (const auto& f : lu) EXPECT_EQ(f.getName().find("linked"), std::string::npos) << f.getName();
  ASSERT_EQ(unlink(linked.c_str()), 0);
  ASSERT_EQ(symlink("Config", linked.c_str()), 0);
  fr.clear();
  lu.clear();
  inst.clear();
  ASSERT_TRUE(m_reader.CalculateFileCheckSumForOS(area.Path(), fr, lu, inst, media, 15, 3));
  size_t behind = 0;
  for (const auto& f : lu) behind += f.getName().find("winx64_U_101/linked/") == 0 ? 1 : 0;
  EXPECT_GT(behind, 0u);

  // A walked folder that is itself a link fails the list.
  const std::string updates = area.Path() + "/Updates";
  ASSERT_EQ(rename(updates.c_str(), (area.Path() + "/Updates.real").c_str()), 0);
  ASSERT_EQ(symlink(m_host.Sub("outside").c_str(), updates.c_str()), 0);
  fr.clear();
  lu.clear();
  inst.clear();
  EXPECT_FALSE(m_reader.CalculateFileCheckSumForOS(area.Path(), fr, lu, inst, media, 15, 3));
  EXPECT_TRUE(lu.empty());
}

// ---------------------------------------------------------------------------
// The releases and operating systems asked for

TEST_F(Requests, ReleasesAndOperatingSystemsAskedFor) {
  const std::string side = WindowsSide();
  Release15(3);
  // Release 14 is not served, OS id 0 is refused, OS 16 has nothing in release 16.
  UpdatePatches::CacheOpReq request =
      Request(Root() + "/KWMedia", {{14, {3}}, {16, {0, 3, 16}}, {15, {3, 1}}});
  UpdatePatches::CacheOpReq reply;
  ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(request, reply));
  std::vector<UpdatePatches::FilesForRel> rels = Releases(reply);
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0].getReleaseId(), 16);
  std::vector<UpdatePatches::FilesForOS> oses = OSes(rels[0]);
  ASSERT_EQ(oses.size(), 1u);  // release 16 has no Unix side here
  EXPECT_EQ(oses[0].getOsId(), 3);
  EXPECT_EQ(AsMap(Items<UpdatePatches::BinaryV11>(oses[0].getMediaFiles())),
            ExpectedWindowsMedia(side, 3));
  EXPECT_EQ(rels[1].getReleaseId(), 15);
  ASSERT_EQ(OSes(rels[1]).size(), 1u);  // OS 1 has no folder in release 15
  EXPECT_EQ(OSes(rels[1])[0].getOsId(), 3);
  EXPECT_FALSE(reply.isSetErrorMessage());
  EXPECT_EQ(CountLogLines("New update file syncing is not supported for release [14]"), 1);
  EXPECT_EQ(CountLogLines("Bad OS ID [0] passed for in request for release [11.0.0]"), 1);
}

TEST_F(Requests, EmptyRequestAndRefusedCachePaths) {
  UpdatePatches::CacheOpReq reply;
  ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), {}), reply));
  EXPECT_TRUE(reply.isSetReleaseFilesList());
  EXPECT_TRUE(Releases(reply).empty());

  WindowsSide();
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("other/KWMedia/11.0.0/Windows/x.txt"), "x"));
  ASSERT_EQ(symlink(m_host.Sub("other").c_str(), (Root() + "/linked").c_str()), 0);
  const std::string refused[] = {
      m_host.Sub("other"), Root() + "/../other", Root() + "/linked", "relative/cache", "",
      Root() + "2"};
  for (const std::string& path : refused) {
    UpdatePatches::CacheOpReq answer;
    EXPECT_FALSE(m_reader.CalculateCheckSumForCacheFiles(Request(path, {{16, {3}}}), answer))
        << path;
    EXPECT_TRUE(Releases(answer).empty()) << path;
    EXPECT_NE(answer.getErrorMessage().find("is not a software cache of this host"),
              std::string::npos)
        << path;
    UpdatePatches::CacheOpReq complete = Request(path, {{16, {}}});
    UpdatePatches::CacheOpReq answer2;
    EXPECT_FALSE(m_reader.CalculateCheckSumForComplCacheFiles(complete, answer2)) << path;
    EXPECT_TRUE(Releases(answer2).empty()) << path;
  }
}

TEST_F(Requests, AFailedListIsNotAnsweredAsComplete) {
  kwtest::LooseArea winx64 = Release15(3);
  Release15(16);
  // A file of the feature release of WinX64 that the reader may not read:
  // its walk fails.
  const std::string locked = winx64.Path() + "/ServicePacks/SP20/locked.bin";
  ASSERT_TRUE(kwtest::WriteTextFile(locked, "locked"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  EXPECT_EQ(kwtest::RunUnprivileged([&] {
              std::string f;
              UpdatePatches::CacheOpReq reply;
              KW_CHILD_CHECK(f, !m_reader.CalculateCheckSumForCacheFiles(
                                    Request(Root(), {{15, {3, 16}}}), reply));
              KW_CHILD_CHECK(f, reply.getErrorMessage() ==
                                    "Could not get file-checksum list for release 10.0.0 and OS "
                                    "name WinX64");
              std::vector<UpdatePatches::FilesForRel> rels = Releases(reply);
              // Only the OS whose lists are whole.
              KW_CHILD_CHECK(f, rels.size() == 1u && OSes(rels[0]).size() == 1u &&
                                    OSes(rels[0])[0].getOsId() == 16);
              return f;
            }),
            "");
}

// A folder of the cache moved elsewhere with a link left at its name, for
// the inventory of release 15 / WinX64 and of release 16's Windows side. A
// link that stays inside the cache (relative text, or absolute text that
// begins with the cache's path) is followed: the answer is the one of the
// cache without links. One that leads out of the cache fails the answer: its
// error text and a log line name the link, where it leads and what to do,
// and nothing is listed of what lies behind it.
TEST_F(Requests, LinksInsideTheCacheAreFollowedAndLinksLeadingOutFailTheInventory) {
  kwtest::TempFolder outside;
  using cachetest::Lead;
  struct Row {
    std::string rel;  // below the cache: what the link stands for
    Lead lead;
    int release;
  };
  const std::vector<Row> rows = {
      {"KWUpdates", Lead::kRelative, 15},
      {"KWUpdates/10.0.0", Lead::kAbsolute, 15},
      {"KWUpdates/10.0.0/WinX64/Updates", Lead::kRelative, 15},
      {"KWUpdates/10.0.0/WinX64/ServicePacks/SP20", Lead::kAbsolute, 15},
      {"KWUpdates", Lead::kOut, 15},
      {"KWUpdates/10.0.0/WinX64/ServicePacks", Lead::kOut, 15},
      {"KWMedia", Lead::kAbsolute, 16},
      {"KWMedia/11.0.0/Windows/BinaryPayload", Lead::kRelative, 16},
      {"KWMedia/11.0.0/Windows", Lead::kOut, 16},
  };
  auto fill = [&]() {
    kwtest::RemoveTree(Root());
    kwtest::RemoveTree(outside.Sub("moved"));
    m_cache.reset(new kwtest::CacheFixture(Root()));
    Release15(3);
    WindowsSide();
  };
  auto ask = [&](int release, UpdatePatches::CacheOpReq& reply) {
    KWUpdateCache reader(31, false);
    return reader.CalculateCheckSumForCacheFiles(Request(Root(), {{release, {3}}}), reply);
  };
  auto text = [](const UpdatePatches::CacheOpReq& reply) {
    std::string out;
    EXPECT_EQ(reply.serialize(out), 0);
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rel + (row.lead == Lead::kOut ? " leading out" : " inside"));
    fill();
    UpdatePatches::CacheOpReq plain;
    ASSERT_TRUE(ask(row.release, plain));
    ASSERT_EQ(Releases(plain).size(), 1u);
    const std::string link = Root() + "/" + row.rel;
    const std::string moved = cachetest::PutBehindLink(Root(), row.rel, row.lead, outside.Path());
    ASSERT_FALSE(moved.empty());
    const std::map<std::string, std::string> behind = kwtest::TreePicture(moved);

    UpdatePatches::CacheOpReq reply;
    const bool answered = ask(row.release, reply);
    const std::string refusal = cachetest::RefusalOf(link, moved);
    if (row.lead != Lead::kOut) {
      EXPECT_TRUE(answered) << reply.getErrorMessage();
      EXPECT_EQ(text(reply), text(plain));
      EXPECT_EQ(CountLogLines(refusal), 0);
      continue;
    }
    EXPECT_FALSE(answered);
    EXPECT_EQ(reply.getErrorMessage().rfind(refusal, 0), 0u) << reply.getErrorMessage();
    EXPECT_GE(CountLogLines(refusal), 1);
    EXPECT_TRUE(Releases(reply).empty());
    EXPECT_EQ(kwtest::TreePicture(moved), behind);
  }
}

// A chain of folders deeper than the walks go below an update: the release
// is answered with what it holds, as without the chain, and the folder where
// the walk stopped is named; the answer is a success.
TEST_F(Requests, AChainTooDeepBelowAnUpdateLeavesTheReleaseAnsweredWithWhatItHolds) {
  kwtest::LooseArea winx64 = Release15(3);
  UpdatePatches::CacheOpReq whole;
  ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), {{15, {3}}}), whole));
  std::string wholeText;
  ASSERT_EQ(whole.serialize(wholeText), 0);
  ASSERT_EQ(Releases(whole).size(), 1u);

  const std::string update = winx64.Path() + "/Updates/winx64_U_101";
  ASSERT_TRUE(kwtest::PathExists(update));
  ASSERT_TRUE(kwtest::MakeDeepChain(update, "deep", 300));
  UpdatePatches::CacheOpReq reply;
  EXPECT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), {{15, {3}}}), reply));
  std::string replyText;
  ASSERT_EQ(reply.serialize(replyText), 0);
  EXPECT_EQ(replyText, wholeText);
  EXPECT_EQ(CountLogLines("Cache does not contain updates for release [10.0.0]"), 0);
  EXPECT_GE(CountLogLines("Folder [" + update + "/deep/deep/deep/"), 1);
  EXPECT_GE(CountLogLines("/deep] is more than [256] levels deep, not walking it"), 1);
  EXPECT_TRUE(kwtest::RemoveDeepChain(update, "deep"));
}

// ---------------------------------------------------------------------------
// The complete cache

TEST_F(Requests, CompleteCacheWithFeatureReleaseFolders) {
  const std::string side = WindowsSide("SP20_100_R1");
  Cache().Media(16, false, "SP19_90_R1").File("old.txt", "old");
  Cache().Media(16, false).File("version.txt", "UnixTime=1\n");  // the plain Windows folder
  Cache().Media(16, true).File("version", "UnixTime=1\n");       // and Unix: never obsolete
  UpdatePatches::CacheOpReq request = Request(Root(), {{16, {3}}, {15, {3}}});
  UpdatePatches::FilesForRel* entry =
      request.getReleaseFilesList()->at<UpdatePatches::FilesForRel>(0);
  entry->setSpFolderName("SP20_100_R1");
  UpdatePatches::SPVersion spVersion;
  spVersion.setMajor(20);
  spVersion.setTransaction(100);
  spVersion.setRevision(1);
  entry->setSpVersion(spVersion);
  request.setCompleteCacheInfo(1);
  Release15(3);  // not served: the request is headed by release 16

  UpdatePatches::CacheOpReq reply;
  ASSERT_TRUE(m_reader.CalculateCheckSumForComplCacheFiles(request, reply));
  std::vector<UpdatePatches::FilesForRel> rels = Releases(reply);
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].getReleaseId(), 16);
  EXPECT_EQ(rels[0].getSpFolderName(), "SP20_100_R1");
  ASSERT_NE(rels[0].getSpVersion(), nullptr);
  EXPECT_EQ(rels[0].getSpVersion()->getTransaction(), 100);
  std::vector<UpdatePatches::FilesForOS> oses = OSes(rels[0]);
  std::vector<int> ids;
  for (const auto& o : oses) ids.push_back(static_cast<int>(o.getOsId()));
  EXPECT_EQ(ids, (std::vector<int>{
                     1, 3}));  // 0, 2, 4 and 5 never; both Windows ids read the Windows side
  EXPECT_EQ(AsMap(Items<UpdatePatches::BinaryV11>(oses[1].getMediaFiles())),
            ExpectedWindowsMedia(side, 3));
  EXPECT_EQ(AsMap(Items<UpdatePatches::BinaryV11>(oses[0].getMediaFiles())),
            ExpectedWindowsMedia(side, 1));
  ASSERT_NE(reply.getObsoleteFeatureReleaseFolders(), nullptr);
  EXPECT_EQ(*reply.getObsoleteFeatureReleaseFolders(), (std::vector<std::string>{"SP19_90_R1"}));
}

TEST_F(Requests, CompleteCacheFolderNamesFromTheRequest) {
  WindowsSide("SP20_100_R1");
  Cache().Media(16, false, "SP19_90_R1").File("old.txt", "old");
  Cache().MediaLoose(16, 3).Update(
      FixtureUpdate("winx64_LU_201").Binary("x.dll", "X"));  // the plain side
  struct Case {
    const char* name;
    bool accepted;
    std::vector<std::string> obsolete;  // empty: field unset
    size_t releases;
  } cases[] = {
      {"SP21_1_R1",
       true,
       {"SP19_90_R1", "SP20_100_R1"},
       0},                // empty on disk: collected, nothing computed
      {"", true, {}, 1},  // not collected: the base folder is read
      {"../../../outside", false, {}, 0},
      {"SP20_100_R1/../..", false, {}, 0},
      {"Windows", false, {}, 0},
  };
  for (const Case& c : cases) {
    UpdatePatches::CacheOpReq request = Request(Root(), {{16, {}}});
    request.getReleaseFilesList()->at<UpdatePatches::FilesForRel>(0)->setSpFolderName(c.name);
    request.setCompleteCacheInfo(1);
    UpdatePatches::CacheOpReq reply;
    EXPECT_EQ(m_reader.CalculateCheckSumForComplCacheFiles(request, reply), c.accepted) << c.name;
    EXPECT_EQ(Releases(reply).size(), c.releases) << c.name;
    if (c.obsolete.empty()) {
      EXPECT_FALSE(reply.isSetObsoleteFeatureReleaseFolders()) << c.name;
    } else {
      ASSERT_NE(reply.getObsoleteFeatureReleaseFolders(), nullptr) << c.name;
      std::vector<std::string> got = *reply.getObsoleteFeatureReleaseFolders();
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.obsolete) << c.name;
    }
    if (!c.accepted) {
      EXPECT_NE(reply.getErrorMessage().find("is not valid"), std::string::npos) << c.name;
    }
  }
}

// An entry whose answer would repeat an earlier entry's (the same release;
// for the current release the same feature-release folder) is answered once,
// with a line at level 1 that names it: a request repeating one entry 1,000
// times costs the work of one (the OS folders listed) and gets the answer of
// one, byte for byte.
TEST_F(Requests, RepeatedEntriesAreAnsweredOnce) {
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nMaxInventoryEntries", 4000));
  OneFilePerList();
  auto times = [](std::vector<std::pair<int, const char*> > entries, size_t n) {
    std::vector<std::pair<int, const char*> > out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), entries.begin(), entries.end());
    return out;
  };
  struct Row {
    const char* what;
    std::vector<std::pair<int, const char*> > once;
    size_t repeats;
    std::string repeatLine;
  } rows[] = {
      {"an earlier release", {{15, kNoFolder}}, 1000, "of the request repeats release id [15]"},
      {"the current release at a feature release",
       {{16, "SP20_100_R1"}},
       1000,
       "of the request repeats release id [16] at feature release folder [SP20_100_R1]"},
      {"the current release at its own folder",
       {{16, kNoFolder}},
       1000,
       "of the request repeats release id [16] at feature release folder []"},
      {"the current release at two feature releases and its own folder",
       {{16, "SP20_100_R1"}, {16, "SP19_90_R1"}, {16, ""}},
       300,
       "of the request repeats release id [16] at feature release folder [SP19_90_R1]"},
  };
  const std::string computing = "L1 [CalculateCheckSumForComplCacheFiles] Computing";
  const std::string repeats = "L1 [CalculateCheckSumForComplCacheFiles] Entry [";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int lines = CountLogLines(computing);
    UpdatePatches::CacheOpReq once;
    ASSERT_TRUE(m_reader.CalculateCheckSumForComplCacheFiles(Complete(row.once), once));
    const int work = CountLogLines(computing) - lines;
    ASSERT_GT(work, 0);
    lines = CountLogLines(computing);
    const int repeatLines = CountLogLines(repeats);
    const int namedLines = CountLogLines(row.repeatLine);
    UpdatePatches::CacheOpReq repeated;
    EXPECT_TRUE(m_reader.CalculateCheckSumForComplCacheFiles(Complete(times(row.once, row.repeats)),
                                                             repeated))
        << repeated.getErrorMessage();
    EXPECT_EQ(CountLogLines(computing) - lines, work);
    EXPECT_EQ(Text(repeated), Text(once));
    EXPECT_EQ(CountLogLines(repeats) - repeatLines,
              static_cast<int>((row.repeats - 1) * row.once.size()));
    EXPECT_EQ(CountLogLines(row.repeatLine) - namedLines, static_cast<int>(row.repeats - 1));
  }
}

// The releases and OSes asked for, each named more than once (a release
// with its OS named 255 times, a release named in 100 entries, a release's
// OSes spread over entries that repeat them): every OS folder is listed
// once, and the answer is the one of the request that names each once, byte
// for byte (the OSes of a release in one entry, in the order first named),
// with a line at level 1 for each repeated entry and OS.
TEST_F(Requests, RepeatedReleasesAndOperatingSystemsAskedForAreAnsweredOnce) {
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nMaxInventoryEntries", 4000));
  OneFilePerList();
  typedef std::vector<std::pair<int, std::vector<int> > > Rels;
  struct Row {
    const char* what;
    Rels once, repeated;
    int entryLines, osLines;
  } rows[] = {
      {"a release with its OS named 255 times",
       {{15, {3}}},
       {{15, std::vector<int>(255, 3)}},
       0,
       254},
      {"a release named in 100 entries", {{15, {3}}}, Rels(100, {15, {3}}), 99, 99},
      {"a release's OSes over entries that repeat them",
       {{15, {3, 16}}},
       {{15, {3}}, {15, {16}}, {15, {3, 16, 3}}},
       2,
       3},
  };
  const std::string computing = "L1 [CalculateCheckSumForCacheFiles] Computing";
  const std::string entryLine = "L1 [CalculateCheckSumForCacheFiles] Entry [";
  const std::string osLine = "L1 [CalculateCheckSumForCacheFiles] OS entry [";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int lines = CountLogLines(computing);
    UpdatePatches::CacheOpReq once;
    ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), row.once), once));
    const int work = CountLogLines(computing) - lines;
    ASSERT_EQ(work, static_cast<int>(row.once[0].second.size()));
    lines = CountLogLines(computing);
    const int entries = CountLogLines(entryLine);
    const int oses = CountLogLines(osLine);
    UpdatePatches::CacheOpReq repeated;
    EXPECT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), row.repeated), repeated))
        << repeated.getErrorMessage();
    EXPECT_EQ(CountLogLines(computing) - lines, work);
    EXPECT_EQ(Text(repeated), Text(once));
    EXPECT_EQ(CountLogLines(entryLine) - entries, row.entryLines);
    EXPECT_EQ(CountLogLines(osLine) - oses, row.osLines);
  }
  EXPECT_GE(CountLogLines("L1 [CalculateCheckSumForCacheFiles] OS entry [255] of entry [1] of the "
                          "request repeats OS id [3] of release id [15]: answered once"),
            1);
  EXPECT_GE(CountLogLines("L1 [CalculateCheckSumForCacheFiles] Entry [100] of the request "
                          "repeats release id [15]: answered once"),
            1);
}

// An answer whose lists pass the limit of an answer's text is refused as
// soon as they pass it: the OS folders after the one that passed it are not
// listed, the reply holds no list and says why. Within the limit (the whole
// text of the answer) it is answered as without one.
TEST_F(Requests, AnAnswerPastItsLimitIsRefusedWhileItsListsAreGathered) {
  OneFilePerList();
  UpdatePatches::CacheOpReq complete = Complete({{15, kNoFolder}});
  UpdatePatches::CacheOpReq asked = Request(Root(), {{15, {3, 16}}});
  struct Row {
    const char* what;
    const UpdatePatches::CacheOpReq* request;
    const char* tag;
  } rows[] = {{"the complete cache", &complete, "[CalculateCheckSumForComplCacheFiles]"},
              {"the releases asked for", &asked, "[CalculateCheckSumForCacheFiles]"}};
  auto ask = [&](const Row& row, size_t limit, UpdatePatches::CacheOpReq& reply) {
    KWUpdateCache reader(23, false);
    reader.SetAnswerLimit(limit);
    const bool answered = row.request == &complete
                              ? reader.CalculateCheckSumForComplCacheFiles(*row.request, reply)
                              : reader.CalculateCheckSumForCacheFiles(*row.request, reply);
    EXPECT_EQ(reader.AnswerPassedLimit(), !answered);
    return answered;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpdatePatches::CacheOpReq whole;
    ASSERT_TRUE(ask(row, 0, whole));
    ASSERT_EQ(Releases(whole).size(), 1u);
    ASSERT_EQ(OSes(Releases(whole)[0]).size(), 2u);
    UpdatePatches::CacheOpReq within;
    EXPECT_TRUE(ask(row, Text(whole).size(), within));
    EXPECT_EQ(Text(within), Text(whole));

    const std::string linux =
        std::string("L1 ") + row.tag + " Computing file-checksum information for release [10.0.0]";
    const int before = CountLogLines(linux);
    UpdatePatches::CacheOpReq refused;
    EXPECT_FALSE(ask(row, 1, refused));
    const std::string line =
        "The answer passes [1] bytes, the limit of an answer, with the lists of release [10.0.0] "
        "OS [WinX64]: it is refused";
    EXPECT_EQ(refused.getErrorMessage(), line);
    EXPECT_GE(CountLogLines(std::string("L0 ") + row.tag + " " + line), 1);
    // Only WinX64 was listed, not linux-x8664 after it.
    EXPECT_EQ(CountLogLines(linux) - before, 1);
    EXPECT_TRUE(refused.isSetReleaseFilesList());
    EXPECT_TRUE(Releases(refused).empty());
    EXPECT_FALSE(refused.isSetObsoleteFeatureReleaseFolders());
  }
}

// The limit of an answer counts the markup of each entry with its texts: a
// limit of the entries' texts alone refuses the answer.
TEST_F(Requests, AnAnswerPastItsLimitCountsTheMarkupOfItsEntries) {
  OneFilePerList();
  for (int i = 0; i < 40; ++i)
    Cache().WriteFile("KWUpdates/10.0.0/linux-x8664/Updates/linux-x8664_U_101/" +
                          std::string(200, 'n') + std::to_string(i),
                      "x");
  UpdatePatches::CacheOpReq complete = Complete({{15, kNoFolder}});
  UpdatePatches::CacheOpReq asked = Request(Root(), {{15, {3, 16}}});
  for (const UpdatePatches::CacheOpReq* request : {&complete, &asked}) {
    SCOPED_TRACE(request == &complete ? "the complete cache" : "the releases asked for");
    auto ask = [&](size_t limit, UpdatePatches::CacheOpReq& reply) {
      KWUpdateCache reader(24, false);
      reader.SetAnswerLimit(limit);
      return request == &complete ? reader.CalculateCheckSumForComplCacheFiles(*request, reply)
                                  : reader.CalculateCheckSumForCacheFiles(*request, reply);
    };
    UpdatePatches::CacheOpReq whole;
    ASSERT_TRUE(ask(0, whole));
    ASSERT_EQ(Releases(whole).size(), 1u);
    const std::vector<UpdatePatches::FilesForOS> oses = OSes(Releases(whole)[0]);
    ASSERT_EQ(oses.size(), 2u);
    // The texts of the entries, without their markup.
    size_t texts = 0;
    for (const UpdatePatches::FilesForOS& os : oses)
      for (const CNObjectList* list :
           {os.getFeatureReleaseFiles(), os.getLooseUpdateFiles(), os.getInstallerFiles()})
        for (const UpdatePatches::File& file : Items<UpdatePatches::File>(list))
          texts += file.getName().size() + file.getChecksum().size();
    UpdatePatches::CacheOpReq bare;
    EXPECT_FALSE(ask(texts, bare));
    EXPECT_TRUE(Releases(bare).empty());
  }
}

// An answer that passes its limit after a release entry was gathered whole
// keeps none of the lists gathered before: the releases asked for (release
// 16, then release 15 whose linux-x8664 names alone pass the limit) and the
// complete cache (release 16 at two feature-release folders, the second's
// payload names alone past the limit), each with a limit of the text of the
// entries listed before the one that passes it: the reply holds no list at
// all.
TEST_F(Requests, AnAnswerPastItsLimitKeepsNoListGatheredBefore) {
  OneFilePerList();
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::string(200, 'n') + std::to_string(i);
    Cache().WriteFile("KWUpdates/10.0.0/linux-x8664/Updates/linux-x8664_U_101/" + name, "x");
    Cache().WriteFile("KWMedia/11.0.0/SP19_90_R1/Windows/BinaryPayload/" + name, "x");
  }
  struct Row {
    const char* what;
    UpdatePatches::CacheOpReq request;
    bool complete;
  } rows[] = {
      {"the releases asked for", Request(Root(), {{16, {3}}, {15, {3, 16}}}), false},
      {"the complete cache", Complete({{16, "SP20_100_R1"}, {16, "SP19_90_R1"}}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto ask = [&](size_t limit, UpdatePatches::CacheOpReq& reply) {
      KWUpdateCache reader(26, false);
      reader.SetAnswerLimit(limit);
      return row.complete ? reader.CalculateCheckSumForComplCacheFiles(row.request, reply)
                          : reader.CalculateCheckSumForCacheFiles(row.request, reply);
    };
    UpdatePatches::CacheOpReq whole;
    ASSERT_TRUE(ask(0, whole)) << whole.getErrorMessage();
    const std::vector<UpdatePatches::FilesForRel> rels = Releases(whole);
    ASSERT_EQ(rels.size(), 2u);
    // The first entry whole, and for the releases asked for the WinX64
    // lists of release 15 listed before its linux-x8664.
    std::string before, os;
    ASSERT_EQ(rels[0].serialize(before), 0);
    if (!row.complete) {
      ASSERT_EQ(OSes(rels[1])[0].getOsId(), 3);
      ASSERT_EQ(OSes(rels[1])[0].serialize(os), 0);
    }
    const size_t limit = before.size() + os.size();
    UpdatePatches::CacheOpReq refused;
    EXPECT_FALSE(ask(limit, refused));
    EXPECT_EQ(refused.getErrorMessage().rfind("The answer passes [" + std::to_string(limit) +
                                                  "] bytes, the limit of an answer, with the lists "
                                                  "of release [",
                                              0),
              0u)
        << refused.getErrorMessage();
    EXPECT_TRUE(refused.isSetReleaseFilesList());
    EXPECT_TRUE(Releases(refused).empty());
  }
}

// An answer refused for its size while one OS folder's lists are walked (a
// loose update of 4,000 files of 200-character names in 40 folders of 100,
// empty but one, the limit about a quarter of their text, a folder's a
// seventh of it): the walk stops near the limit (far fewer files are read than
// the update holds), the lists gathered meanwhile are charged to the message
// budget (seen from another thread while the answer is gathered), and once
// the answer is refused the budget is back where it was. Without a limit the
// same folder is read whole.
TEST_F(Requests, AnAnswerRefusedForItsSizeStopsNearItsLimitAndGivesItsShareBack) {
  const size_t files = 4000;
  const std::string update = "KWUpdates/10.0.0/linux-x8664/Updates/linux-x8664_U_101/";
  Cache().WriteFile("KWUpdates/10.0.0/WinX64/setup.exe", "installer");
  for (size_t i = 0; i < files; ++i)
    Cache().WriteFile(
        update + "p" + std::to_string(i % 40) + "/" + std::string(200, 'n') + std::to_string(i),
        i == 0 ? "x" : "");
  UpdatePatches::CacheOpReq request = Request(Root(), {{15, {3, 16}}});
  kwtest::OpenedFiles opened(Root());
  {
    UpdatePatches::CacheOpReq whole;
    KWUpdateCache reader(25, false);
    ASSERT_TRUE(reader.CalculateCheckSumForCacheFiles(request, whole));
    EXPECT_GE(opened.Take(), files);
  }
  KwMemoryBudget& budget = KwMessageBudget();
  const size_t rest = budget.InUse();
  const size_t limit = files * 200 / 4;
  size_t charged = 0;
  for (int attempt = 0; attempt < 5 && charged == 0; ++attempt) {
    std::atomic<bool> gathering(true);
    std::thread watch([&] {
      while (gathering.load()) {
        const size_t now = budget.InUse();
        if (now > rest) charged = std::max(charged, now - rest);
        std::this_thread::yield();
      }
    });
    UpdatePatches::CacheOpReq refused;
    KWUpdateCache reader(25, false);
    reader.SetAnswerLimit(limit);
    const bool answered = reader.CalculateCheckSumForCacheFiles(request, refused);
    gathering = false;
    watch.join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(reader.AnswerPassedLimit());
    EXPECT_TRUE(Releases(refused).empty());
    EXPECT_EQ(refused.getErrorMessage(),
              "The answer passes [" + std::to_string(limit) +
                  "] bytes, the limit of an answer, with the lists of release [10.0.0] OS "
                  "[linux-x8664]: it is refused");
    EXPECT_LT(opened.Take(), files / 2);
    EXPECT_EQ(budget.InUse(), rest);
  }
  EXPECT_GT(charged, limit / 2);
  EXPECT_LT(charged, 2 * limit);
}

// A folder whose listing alone takes the answer past its limit is not walked
// at all: its files are counted from the listing before any of them is
// walked, so that the walk builds no list of them beside the listing (a
// loose update of 4,000 files of 200-character names in one folder, the
// limit a quarter of their text: no file of it is opened, nothing charged to
// the message budget). With the limit just above the folder's text the same
// folder is answered whole.
TEST_F(Requests, AFolderWhoseListingPassesTheLimitIsNotWalked) {
  const size_t files = 4000;
  const std::string update = "KWUpdates/10.0.0/linux-x8664/Updates/linux-x8664_U_101/";
  Cache().WriteFile("KWUpdates/10.0.0/WinX64/setup.exe", "installer");
  for (size_t i = 0; i < files; ++i)
    Cache().WriteFile(update + std::string(200, 'n') + std::to_string(i), i == 0 ? "x" : "");
  UpdatePatches::CacheOpReq request = Request(Root(), {{15, {3, 16}}});
  kwtest::OpenedFiles opened(Root());
  UpdatePatches::CacheOpReq whole;
  {
    KWUpdateCache reader(27, false);
    ASSERT_TRUE(reader.CalculateCheckSumForCacheFiles(request, whole));
    EXPECT_GE(opened.Take(), files);
  }
  KwMemoryBudget& budget = KwMessageBudget();
  const size_t rest = budget.InUse();
  struct Row {
    const char* what;
    size_t limit;
    bool answered;
  } rows[] = {{"a quarter of the folder's names", files * 200 / 4, false},
              {"the whole answer's text", Text(whole).size(), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpdatePatches::CacheOpReq reply;
    KWUpdateCache reader(27, false);
    reader.SetAnswerLimit(row.limit);
    EXPECT_EQ(reader.CalculateCheckSumForCacheFiles(request, reply), row.answered);
    EXPECT_EQ(reader.AnswerPassedLimit(), !row.answered);
    if (row.answered) {
      EXPECT_EQ(Text(reply), Text(whole));
      EXPECT_GE(opened.Take(), files);
      continue;
    }
    EXPECT_EQ(reply.getErrorMessage(),
              "The answer passes [" + std::to_string(row.limit) +
                  "] bytes, the limit of an answer, with the lists of release [10.0.0] OS "
                  "[linux-x8664]: it is refused");
    EXPECT_TRUE(Releases(reply).empty());
    EXPECT_EQ(budget.InUse(), rest);
    // The installer of WinX64, listed before, is the only file opened.
    EXPECT_LE(opened.Take(), 1u);
  }
}

// A folder's files are counted from its listing as the text their entries
// take in the answer (markup, the name below the lists' base with its
// update's folder, the checksum at its least: ten characters on UNIX, a
// digit on Windows), so that the limit is passed at the listing as soon as
// the answer would pass it, and never before: an answer of one loose update
// of 1,000 files of 200-character names (empty but one), whose entries' text
// is told from the answer itself, is answered whole at a limit of that text,
// refused one byte under it, and refused before any file of it is read at
// one byte under the least its listing says (on UNIX, where every checksum
// takes ten characters, the same limit).
TEST_F(Requests, AnAnswerAtItsLimitIsAnsweredAndOneByteOverIsRefusedAtTheListing) {
  const size_t files = 1000;
  struct Row {
    const char* what;
    int osId;
    const char* osName;
    size_t leastChecksum;
  } rows[] = {{"UNIX", 16, "linux-x8664", 10}, {"Windows", 3, "WinX64", 1}};
  for (const Row& row : rows)
    for (size_t i = 0; i < files; ++i)
      Cache().WriteFile("KWUpdates/10.0.0/" + std::string(row.osName) + "/Updates/u_101/" +
                            std::string(200, 'n') + std::to_string(i),
                        i == 0 ? "x" : "");
  kwtest::OpenedFiles opened(Root());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const UpdatePatches::CacheOpReq request = Request(Root(), {{15, {row.osId}}});
    auto ask = [&](size_t limit, UpdatePatches::CacheOpReq& reply) {
      KWUpdateCache reader(28, false);
      reader.SetAnswerLimit(limit);
      const bool answered = reader.CalculateCheckSumForCacheFiles(request, reply);
      EXPECT_EQ(reader.AnswerPassedLimit(), !answered);
      return answered;
    };
    UpdatePatches::CacheOpReq whole;
    ASSERT_TRUE(ask(0, whole)) << whole.getErrorMessage();
    EXPECT_GE(opened.Take(), files);
    ASSERT_EQ(Releases(whole).size(), 1u);
    const std::vector<UpdatePatches::FilesForOS> oses = OSes(Releases(whole)[0]);
    ASSERT_EQ(oses.size(), 1u);
    const std::vector<UpdatePatches::File> loose =
        Items<UpdatePatches::File>(oses[0].getLooseUpdateFiles());
    ASSERT_EQ(loose.size(), files);
    // The entries' text: a list of them all against the list of the first
    // alone, and the first's own (the list of it twice against it once).
    auto textOf = [&row](const std::vector<UpdatePatches::File>& entries) {
      UpdatePatches::FilesForOS os;
      os.setOsId(row.osId);
      os.makeLooseUpdateFiles();
      for (const UpdatePatches::File& entry : entries) os.addLooseUpdateFiles(entry);
      std::string out;
      EXPECT_EQ(os.serialize(out), 0);
      return out.size();
    };
    const size_t first = textOf({loose[0]});
    const size_t text = textOf(loose) - first + textOf({loose[0], loose[0]}) - first;
    // The least the listing may count: each checksum at its least.
    size_t least = text;
    for (const UpdatePatches::File& file : loose) {
      ASSERT_EQ(file.getName().rfind("u_101/", 0), 0u) << file.getName();
      least -= file.getChecksum().size() - row.leastChecksum;
    }
    auto refusal = [&row](size_t limit) {
      return "The answer passes [" + std::to_string(limit) +
             "] bytes, the limit of an answer, with the lists of release [10.0.0] OS [" +
             row.osName + "]: it is refused";
    };

    UpdatePatches::CacheOpReq atLimit;
    EXPECT_TRUE(ask(text, atLimit)) << atLimit.getErrorMessage();
    EXPECT_EQ(Text(atLimit), Text(whole));
    EXPECT_GE(opened.Take(), files);

    UpdatePatches::CacheOpReq over;
    EXPECT_FALSE(ask(text - 1, over));
    EXPECT_EQ(over.getErrorMessage(), refusal(text - 1));
    EXPECT_TRUE(Releases(over).empty());
    opened.Take();

    UpdatePatches::CacheOpReq overListed;
    EXPECT_FALSE(ask(least - 1, overListed));
    EXPECT_EQ(overListed.getErrorMessage(), refusal(least - 1));
    EXPECT_TRUE(Releases(overListed).empty());
    EXPECT_EQ(opened.Take(), 0u);
  }
}

// The meter of an answer counts regular files only: a pipe, a device node
// (where the run may make one) and a UNIX socket beside a loose update's
// files, each of a 200-character name, take nothing of the answer's text
// and are never opened (a pipe opened for reading would wait for a writer).
// The answer is given whole at a limit of its own text, as if they were not
// there, and none of them is listed.
TEST_F(Requests, TheMeterOfAnAnswerCountsRegularFilesOnly) {
  const std::string update = "KWUpdates/10.0.0/linux-x8664/Updates/u_101/";
  for (int i = 0; i < 3; ++i)
    Cache().WriteFile(update + "file" + std::to_string(i), "content " + std::to_string(i));
  const std::string folder = Cache().Path(update);
  const std::string pipe = std::string(200, 'p'), device = std::string(200, 'd'),
                    socketName = std::string(200, 's');
  ASSERT_EQ(0, ::mkfifo((folder + "/" + pipe).c_str(), 0600));
  const bool haveDevice =
      ::mknod((folder + "/" + device).c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // as /dev/null
  if (!haveDevice) std::printf("No device node in this run: %s\n", std::strerror(errno));
  {
    // Bound at a short name (the longest a socket's address holds is short),
    // then renamed to its long one.
    kwio::KwFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sock);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string bound = folder + "/s";
    ASSERT_LT(bound.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
    ASSERT_EQ(
        0, ::bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::rename(bound.c_str(), (folder + "/" + socketName).c_str()));
  }
  const std::set<std::string> special = {pipe, device, socketName};
  // The opens of the folder's entries, by name.
  kwio::KwFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN), 0);
  auto openedSpecial = [&watch, &special]() {
    std::vector<std::string> names;
    alignas(struct inotify_event) char buffer[16 * 1024];
    ssize_t n;
    while ((n = ::read(watch.get(), buffer, sizeof buffer)) > 0)
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(p);
        if (event->len > 0 && special.count(event->name) != 0) names.push_back(event->name);
        p += sizeof(struct inotify_event) + event->len;
      }
    return names;
  };

  const UpdatePatches::CacheOpReq request = Request(Root(), {{15, {16}}});
  auto ask = [&](size_t limit, UpdatePatches::CacheOpReq& reply) {
    KWUpdateCache reader(29, false);
    reader.SetAnswerLimit(limit);
    const bool answered = reader.CalculateCheckSumForCacheFiles(request, reply);
    EXPECT_EQ(reader.AnswerPassedLimit(), !answered);
    return answered;
  };
  UpdatePatches::CacheOpReq whole;
  ASSERT_TRUE(ask(0, whole)) << whole.getErrorMessage();
  EXPECT_EQ(openedSpecial(), std::vector<std::string>());
  ASSERT_EQ(Releases(whole).size(), 1u);
  const std::vector<UpdatePatches::FilesForOS> oses = OSes(Releases(whole)[0]);
  ASSERT_EQ(oses.size(), 1u);
  std::set<std::string> listed;
  for (const UpdatePatches::File& file : Items<UpdatePatches::File>(oses[0].getLooseUpdateFiles()))
    listed.insert(file.getName());
  EXPECT_EQ(listed, (std::set<std::string>{"u_101/file0", "u_101/file1", "u_101/file2"}));

  UpdatePatches::CacheOpReq atLimit;
  EXPECT_TRUE(ask(Text(whole).size(), atLimit)) << atLimit.getErrorMessage();
  EXPECT_EQ(Text(atLimit), Text(whole));
  EXPECT_EQ(openedSpecial(), std::vector<std::string>());
  if (haveDevice) {
    struct stat st;
    ASSERT_EQ(0, ::lstat((folder + "/" + device).c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

// The rows of the complete cache's listing, each with its result, its error
// text and its lines at their levels under the listing's tag.
TEST_F(Requests, CompleteCacheRowsKeepTheirLinesLevelsAndResults) {
  const std::string media = Root() + "/KWMedia/11.0.0";
  const std::string updates = Root() + "/KWUpdates/10.0.0";
  struct Line {
    int level;
    std::string text;
  };
  struct Row {
    const char* what;
    std::function<void()> fill;
    std::vector<std::pair<int, std::string> > entries;  // release, feature-release folder
    bool result;
    std::string error;  // "": none
    size_t releases;
    std::vector<Line> lines;
  };
  const char* kUnset = "(unset)";
  const std::vector<Row> rows = {
      {"an empty cache",
       [] {},
       {{16, kUnset}},
       true,
       "",
       0,
       {{1, "New update file syncing is not supported for release [14]"},
        {1, "Cache does not contain updates for release [11.0.0] in [" + media + "]"},
        {1, "Cache does not contain updates for release [10.0.0] in [" + updates + "]"}}},
      {"the current release at an empty name",
       [&] { Cache().WriteFile("KWMedia/11.0.0/Windows/BinaryPayload/p.dll", "P"); },
       {{16, ""}},
       true,
       "",
       1,
       {{1, "Calculating checksum for release id [16] at path [" + media + "]"},
        {2, "Processing MH release ID"},
        {2, "SP folder name is set to [] in the request"},
        {2, "SP folder name is empty"},
        {1,
         "Computing file-checksum information for release [11.0.0], os [WinX64], cache "
         "directory [" +
             media + "/Windows]"}}},
      {"a feature-release folder that holds nothing",
       [&] { Cache().WriteFile("KWMedia/11.0.0/Windows/BinaryPayload/p.dll", "P"); },
       {{16, "SP21_1_R1"}},
       true,
       "",
       0,
       {{2, "SP folder name is set to [SP21_1_R1] in the request"},
        {2, "Cache path after appending SP folder name [" + media + "/SP21_1_R1]"},
        {1, "Cache [" + media + "] does not contain updates for release [11.0.0] in [" + media +
                "/SP21_1_R1]"}}},
      {"a name that is no feature-release folder",
       [&] { Cache().WriteFile("KWMedia/11.0.0/Windows/BinaryPayload/p.dll", "P"); },
       {{16, "Windows"}},
       false,
       "Feature release folder name [Windows] is not valid",
       0,
       {{0, "Feature release folder name [Windows] is not valid"}}},
      {"obsolete feature-release folders",
       [&] {
         Cache().WriteFile("KWMedia/11.0.0/SP20_100_R1/Windows/BinaryPayload/p.dll", "P");
         Cache().WriteFile("KWMedia/11.0.0/SP18_1_R1/Windows/old.txt", "old");
       },
       {{16, "SP20_100_R1"}},
       true,
       "",
       1,
       {{2, "Need to delete obsolete feature release directory [SP18_1_R1] from remote cache"},
        {1,
         "Cache does not contain updates for release [11.0.0] OS [linux-x8664] in cache "
         "directory [" +
             media + "/SP20_100_R1/Unix]"}}},
      {"an earlier release whose OS lists are empty",
       [&] { Cache().WriteFile("KWUpdates/10.0.0/WinX64/ServicePacks/readme.txt", "x"); },
       {{15, kUnset}},
       true,
       "",
       0,
       {{1, "Calculating checksum for release id [15] at path [" + updates + "]"},
        {1, "Cache does not contain updates for release [10.0.0]  OS [WinX64] at path [" + updates +
                "/WinX64]"},
        {1, "Cache does not contain updates for any OS type of release [10.0.0] in [" + updates +
                "] directory"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(Root());
    m_cache.reset(new kwtest::CacheFixture(Root()));
    row.fill();
    UpdatePatches::CacheOpReq request = Request(Root(), {});
    for (const auto& entry : row.entries) {
      UpdatePatches::FilesForRel rel;
      rel.setReleaseId(entry.first);
      if (entry.second != kUnset) rel.setSpFolderName(entry.second);
      request.addReleaseFilesList(rel);
    }
    request.setCompleteCacheInfo(1);
    std::map<std::string, int> before;
    auto tagged = [](const Line& line) {
      return "L" + std::to_string(line.level) + " [CalculateCheckSumForComplCacheFiles] " +
             line.text;
    };
    for (const Line& line : row.lines) before[tagged(line)] = CountLogLines(tagged(line));
    UpdatePatches::CacheOpReq reply;
    KWUpdateCache reader(22, false);
    EXPECT_EQ(reader.CalculateCheckSumForComplCacheFiles(request, reply), row.result);
    EXPECT_EQ(reply.isSetErrorMessage() ? reply.getErrorMessage() : "", row.error);
    EXPECT_EQ(Releases(reply).size(), row.releases);
    for (const Line& line : row.lines)
      EXPECT_GT(CountLogLines(tagged(line)), before[tagged(line)]) << tagged(line);
  }
}

// The answers of the requests below as the reader gave them before repeated
// entries were answered once, in pieces: the message and its release list,
// the additional-sync files, the release entries (release 15; the current
// release 16 at SP20_100_R1, at SP19_90_R1 and at its own folder), the
// obsolete feature-release folders.
const char kAnswerHead[] = "<msg tag=\"0x17a9f8bb\" name=\"UpdatePatches::CacheOpReq\">";
const char kReleaseList[] = "<lo id=\"0x2e80b7\">";
const char kAnswerEnd[] = "</lo></msg>";
const char kAdditionalSync[] =
    "<o id=\"0x214415\" tag=\"0x172b5653\"><lo id=\"0xb6c01e\"><m tag=\"0x1721699c\">"
    "<s id=\"0x24eeab\">a.bin</s><s id=\"0x754843\">3554254475</s></m></lo></o>";
const char kRelease15[] =
    "<m tag=\"0x178eec47\"><lo id=\"0x1917d3\"><m tag=\"0x1746ac56\"><lo id=\"0xc8513\"/>"
    "<i id=\"0x252a1f\">3</i><lo id=\"0x3a08e9\"><m tag=\"0x1721699c\">"
    "<s id=\"0x24eeab\">f.dll</s><s id=\"0x754843\">1304234792</s></m></lo><lo id=\"0x63d5d0\">"
    "<m tag=\"0x1721699c\"><s id=\"0x24eeab\">winx64_U_101/u.dll</s>"
    "<s id=\"0x754843\">3372436214</s></m></lo><lo id=\"0xb741bc\"><m tag=\"0x1721699c\">"
    "<s id=\"0x24eeab\">setup.exe</s><s id=\"0x754843\">2893397833</s></m></lo></m>"
    "<m tag=\"0x1746ac56\"><lo id=\"0xc8513\"/><i id=\"0x252a1f\">16</i><lo id=\"0x3a08e9\"/>"
    "<lo id=\"0x63d5d0\"><m tag=\"0x1721699c\"><s id=\"0x24eeab\">linux-x8664_U_101/u</s>"
    "<s id=\"0x754843\">0xf9eb4872</s></m></lo><lo id=\"0xb741bc\"/></m></lo>"
    "<i id=\"0xb30f74\">15</i></m>";
const char kRelease16AtSP20[] =
    "<m tag=\"0x178eec47\"><lo id=\"0x1917d3\"><m tag=\"0x1746ac56\"><lo id=\"0xc8513\">"
    "<m tag=\"0x17f25135\"><s id=\"0x24eeab\">BinaryPayload/p20.dll</s>"
    "<s id=\"0x754843\">1481937791</s><s id=\"0x909700\">BinaryPayload/p20.dll</s></m>"
    "<m tag=\"0x17f25135\"><s id=\"0x24eeab\">version.txt</s><s id=\"0x754843\">2346829542</s>"
    "<s id=\"0x909700\">version.txt</s></m></lo><i id=\"0x252a1f\">3</i><lo id=\"0x3a08e9\"/>"
    "<lo id=\"0x63d5d0\"/><lo id=\"0xb741bc\"/></m><m tag=\"0x1746ac56\"><lo id=\"0xc8513\">"
    "<m tag=\"0x17f25135\"><s id=\"0x24eeab\">linux-x8664/bin/tool</s>"
    "<s id=\"0x754843\">0xa0a2c45c</s><s id=\"0x909700\">linux-x8664/bin/tool</s></m></lo>"
    "<i id=\"0x252a1f\">16</i><lo id=\"0x3a08e9\"/><lo id=\"0x63d5d0\"/><lo id=\"0xb741bc\"/>"
    "</m></lo><o id=\"0x2c6cab\" tag=\"0x17bbb7bb\"><i id=\"0x56cc79\">100</i>"
    "<i id=\"0x6ac599\">20</i><i id=\"0xf81276\">1</i></o><s id=\"0x847a56\">SP20_100_R1</s>"
    "<i id=\"0xb30f74\">16</i></m>";
const char kRelease16AtSP19[] =
    "<m tag=\"0x178eec47\"><lo id=\"0x1917d3\"><m tag=\"0x1746ac56\"><lo id=\"0xc8513\">"
    "<m tag=\"0x17f25135\"><s id=\"0x24eeab\">BinaryPayload/p19.dll</s>"
    "<s id=\"0x754843\">178616344</s><s id=\"0x909700\">BinaryPayload/p19.dll</s></m></lo>"
    "<i id=\"0x252a1f\">3</i><lo id=\"0x3a08e9\"/><lo id=\"0x63d5d0\"/><lo id=\"0xb741bc\"/>"
    "</m></lo><s id=\"0x847a56\">SP19_90_R1</s><i id=\"0xb30f74\">16</i></m>";
const char kRelease16[] =
    "<m tag=\"0x178eec47\"><lo id=\"0x1917d3\"><m tag=\"0x1746ac56\"><lo id=\"0xc8513\">"
    "<m tag=\"0x17f25135\"><s id=\"0x24eeab\">BinaryPayload/p.dll</s>"
    "<s id=\"0x754843\">3110715001</s><s id=\"0x909700\">BinaryPayload/p.dll</s></m></lo>"
    "<i id=\"0x252a1f\">3</i><lo id=\"0x3a08e9\"/><lo id=\"0x63d5d0\"/><lo id=\"0xb741bc\"/>"
    "</m></lo><i id=\"0xb30f74\">16</i></m>";
const char kObsoleteFolders[] = "<ls id=\"0xd283d1\"><s>SP18_1_R1</s></ls>";

// The answers of requests that name each release and feature-release folder
// once, byte for byte as the reader gave them before repeated entries were
// answered once (texts kept from that reader, for this cache). Each list of
// the cache holds one file, so that no order of a folder's listing enters
// the text.
TEST_F(Requests, RequestsNamingEachFolderOnceAreAnsweredAsBefore) {
  OneFilePerList();

  // The current release at two feature releases and at its plain folder,
  // with the obsolete folders and the additional-sync files.
  UpdatePatches::CacheOpReq current = Request(Root(), {{16, {3}}, {16, {3}}, {16, {3}}});
  CNObjectList* entries = current.getReleaseFilesList();
  entries->at<UpdatePatches::FilesForRel>(0)->setSpFolderName("SP20_100_R1");
  UpdatePatches::SPVersion spVersion;
  spVersion.setMajor(20);
  spVersion.setTransaction(100);
  spVersion.setRevision(1);
  entries->at<UpdatePatches::FilesForRel>(0)->setSpVersion(spVersion);
  entries->at<UpdatePatches::FilesForRel>(1)->setSpFolderName("SP19_90_R1");
  current.getRemClientInfo()->setAdditionalSyncPath(Root() + "/AddSync");
  current.getRemClientInfo()->setPathOsId(16);
  current.setSyncAdditionalFiles(1);
  current.setCompleteCacheInfo(1);
  // An earlier release, once.
  UpdatePatches::CacheOpReq earlier = Request(Root(), {{15, {3, 16}}});
  earlier.setCompleteCacheInfo(1);
  // The releases and operating systems asked for.
  UpdatePatches::CacheOpReq asked = Request(Root() + "/KWMedia", {{15, {3, 16}}, {16, {3, 16}}});

  auto text = [](const UpdatePatches::CacheOpReq& reply) {
    std::string out;
    EXPECT_EQ(reply.serialize(out), 0);
    return out;
  };
  UpdatePatches::CacheOpReq currentReply, earlierReply, askedReply;
  ASSERT_TRUE(m_reader.CalculateCheckSumForComplCacheFiles(current, currentReply));
  ASSERT_TRUE(m_reader.CalculateCheckSumForComplCacheFiles(earlier, earlierReply));
  ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(asked, askedReply));
  const std::string head = kAnswerHead;
  EXPECT_EQ(text(currentReply), head + kAdditionalSync + kReleaseList + kRelease16AtSP20 +
                                    kRelease16AtSP19 + kRelease16 + "</lo>" + kObsoleteFolders +
                                    "</msg>");
  EXPECT_EQ(text(earlierReply), head + kReleaseList + kRelease15 + kAnswerEnd);
  EXPECT_EQ(text(askedReply), head + kReleaseList + kRelease15 + kRelease16 + kAnswerEnd);
}

TEST_F(Requests, CompleteCacheAdditionalSyncFiles) {
  WindowsSide();
  Cache().WriteFile("AddSync/tools/a.bin", "AAA");
  Cache().WriteFile("AddSync/b.txt", "B");
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("elsewhere/c.txt"), "C"));
  const struct {
    std::string path;
    int pathOsId;
    bool accepted;
  } cases[] = {
      {Root() + "/AddSync", 16, true},
      {Root() + "\\AddSync", 3, true},  // a Windows host's separators
      {m_host.Sub("elsewhere"), 16, false},
      {Root() + "/AddSync/../../elsewhere", 16, false},
  };
  for (const auto& c : cases) {
    UpdatePatches::CacheOpReq request = Request(Root(), {{16, {}}});
    request.getRemClientInfo()->setAdditionalSyncPath(c.path);
    request.getRemClientInfo()->setPathOsId(c.pathOsId);
    request.setSyncAdditionalFiles(1);
    request.setCompleteCacheInfo(1);
    UpdatePatches::CacheOpReq reply;
    EXPECT_EQ(m_reader.CalculateCheckSumForComplCacheFiles(request, reply), c.accepted) << c.path;
    if (c.accepted) {
      ASSERT_NE(reply.getAdditionalSyncFiles(), nullptr) << c.path;
      EXPECT_EQ(AsMap(Items<UpdatePatches::File>(reply.getAdditionalSyncFiles()->getFiles())),
                TreeChecksums(Root() + "/AddSync", false, true));
    } else {
      EXPECT_FALSE(reply.isSetAdditionalSyncFiles()) << c.path;
    }
  }
}

// Each gate of an inventory request says why it refused a path, in its
// line: the cache path (of either inventory) and the additional-sync path
// (of the complete one) outside the software-cache root, climbing out of
// it, behind a link leading out of it, relative, or any path while the
// cache-root setting is not an absolute path. A root the setting names that
// is not there lets its paths through by their text: neither gate refuses,
// and nothing is made there.
TEST_F(Requests, EachGateOfAnInventorySaysWhyItRefusedAPath) {
  Cache().WriteFile("AddSync/a.txt", "A");
  ASSERT_TRUE(kwtest::WriteTextFile(m_host.Sub("other/AddSync/o.txt"), "O"));
  ASSERT_EQ(symlink(m_host.Sub("other").c_str(), (Root() + "/linked").c_str()), 0);
  const std::string missing = m_host.Sub("no-cache");
  const std::string cacheGate = "Cache path [";
  const std::string cacheRefused = "] is not a software cache of this host";
  const std::string syncGate = "Additional sync path [";
  const std::string syncRefused = "] is not under the software cache of this host";
  struct Row {
    const char* what;
    std::string setting;
    std::string cachePath;
    std::string syncPath;
    bool cacheGateRefuses;  // else the sync gate (when why is not "")
    std::string why;
  };
  const std::vector<Row> rows = {
      {"cache path outside", Root(), m_host.Sub("other"), Root() + "/AddSync", true,
       "path [" + m_host.Sub("other") + "] is not under [" + Root() + "]"},
      {"cache path climbing out", Root(), Root() + "/../other", Root() + "/AddSync", true,
       "path [" + Root() + "/../other] leaves [" + Root() + "]"},
      {"cache path behind a link out", Root(), Root() + "/linked", Root() + "/AddSync", true,
       "link [" + Root() + "/linked] points out of [" + Root() + "]"},
      {"relative cache path", Root(), "relative/cache", Root() + "/AddSync", true,
       "path [relative/cache] is not an absolute path"},
      {"relative setting", "relative/cache", Root(), Root() + "/AddSync", true,
       "the cache root [relative/cache] is not an absolute path"},
      {"sync path outside", Root(), Root(), m_host.Sub("other/AddSync"), false,
       "path [" + m_host.Sub("other/AddSync") + "] is not under [" + Root() + "]"},
      {"sync path climbing out", Root(), Root(), Root() + "/../other/AddSync", false,
       "path [" + Root() + "/../other/AddSync] leaves [" + Root() + "]"},
      {"sync path behind a link out", Root(), Root(), Root() + "/linked/AddSync", false,
       "link [" + Root() + "/linked] points out of [" + Root() + "]"},
      {"relative sync path", Root(), Root(), "AddSync", false,
       "path [AddSync] is not an absolute path"},
      {"missing root", missing, missing, missing + "/AddSync", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", row.setting));
    for (const bool complete : {false, true}) {
      SCOPED_TRACE(complete);
      UpdatePatches::CacheOpReq request = Request(row.cachePath, {{16, {3}}});
      request.getRemClientInfo()->setAdditionalSyncPath(row.syncPath);
      request.getRemClientInfo()->setPathOsId(16);
      request.setSyncAdditionalFiles(1);
      if (complete) request.setCompleteCacheInfo(1);
      const std::string tag =
          complete ? "[CalculateCheckSumForComplCacheFiles] " : "[CalculateCheckSumForCacheFiles] ";
      const std::string cacheLine = tag + cacheGate + row.cachePath + cacheRefused;
      const std::string syncLine = tag + syncGate + row.syncPath + syncRefused;
      const int cacheBefore = CountLogLines(cacheLine);
      const int syncBefore = CountLogLines(syncLine);
      UpdatePatches::CacheOpReq reply;
      const bool answered = complete ? m_reader.CalculateCheckSumForComplCacheFiles(request, reply)
                                     : m_reader.CalculateCheckSumForCacheFiles(request, reply);
      const bool syncRow = !row.why.empty() && !row.cacheGateRefuses;
      if (row.why.empty() || (syncRow && !complete)) {
        EXPECT_EQ(CountLogLines(cacheLine), cacheBefore);
        EXPECT_EQ(CountLogLines(syncLine), syncBefore);
        continue;
      }
      EXPECT_FALSE(answered);
      const std::string& refusedLine = syncRow ? syncLine : cacheLine;
      EXPECT_EQ(CountLogLines(refusedLine + ": " + row.why),
                (syncRow ? syncBefore : cacheBefore) + 1);
      EXPECT_EQ(reply.getErrorMessage(), syncRow ? syncGate + row.syncPath + syncRefused
                                                 : cacheGate + row.cachePath + cacheRefused);
      EXPECT_FALSE(reply.isSetAdditionalSyncFiles());
    }
  }
  EXPECT_FALSE(kwtest::PathExists(missing));
}

TEST_F(Requests, DefaultSoftwareCacheRootIsUnderTheHostRoot) {
  ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", ""));
  kwtest::CacheFixture cache(kwhost::Path("SoftwareCache"));
  cache.UpdateTree(15, 3)
      .Installer({{"setup.exe", "i"}})
      .Update(FixtureUpdate("winx64_U_101").Binary("u.dll", "U"));
  UpdatePatches::CacheOpReq reply;
  ASSERT_TRUE(m_reader.CalculateCheckSumForCacheFiles(Request(cache.Root(), {{15, {3}}}), reply));
  EXPECT_EQ(Releases(reply).size(), 1u);
  UpdatePatches::CacheOpReq refused;
  EXPECT_FALSE(m_reader.CalculateCheckSumForCacheFiles(Request(Root(), {{15, {3}}}), refused));
}

// ---------------------------------------------------------------------------
// Appliance and additional-sync files

TEST_F(Requests, ApplianceFiles) {
  Cache().ApplianceFile("linux-x8664", "rpms/a.rpm", "rpm");
  Cache().ApplianceFile("linux-x8664", "b.txt", "b");
  UpdatePatches::ApplianceFilesInfo info;
  std::string folder = Root() + "\\KWAppliance\\linux-x8664";  // read with forward slashes
  ASSERT_TRUE(
      m_reader.CalculateCheckSumForApplianceFiles(folder, "KWAppliance/linux-x8664/", info));
  EXPECT_EQ(AsMap(Items<UpdatePatches::File>(info.getFiles())),
            Prefixed("KWAppliance/linux-x8664/",
                     TreeChecksums(Root() + "/KWAppliance/linux-x8664", false, true)));
  EXPECT_EQ(
      AsMap(Items<UpdatePatches::File>(info.getFiles()))["KWAppliance/linux-x8664/rpms/a.rpm"],
      kwtest::WinChecksumText("rpm"));  // the decimal form, even for a UNIX appliance

  // Missing or empty: true, nothing set.
  mkdir((Root() + "/KWAppliance/empty").c_str(), 0755);
  UpdatePatches::ApplianceFilesInfo empty;
  EXPECT_TRUE(
      m_reader.CalculateCheckSumForApplianceFiles(Root() + "/KWAppliance/empty", "p/", empty));
  EXPECT_TRUE(
      m_reader.CalculateCheckSumForApplianceFiles(Root() + "/KWAppliance/none", "p/", empty));
  EXPECT_FALSE(empty.isSetFiles());
}

TEST_F(Requests, AdditionalSyncFilesFolder) {
  Cache().WriteFile("AddSync/empty1", "");
  Cache().WriteFile("AddSync/sub/empty2", "");
  UpdatePatches::AdditionalSyncFilesList list;
  EXPECT_TRUE(m_reader.CalculateCheckSumForAdditionalSyncFiles(Root() + "/AddSync",
                                                               list));  // only empty files
  EXPECT_FALSE(list.isSetFiles());
  Cache().WriteFile("AddSync/sub/c.txt", "C");
  ASSERT_TRUE(m_reader.CalculateCheckSumForAdditionalSyncFiles(Root() + "/AddSync", list));
  Sums got = AsMap(Items<UpdatePatches::File>(list.getFiles()));
  EXPECT_EQ(got, TreeChecksums(Root() + "/AddSync", false, true));
  EXPECT_EQ(got["empty1"], "0");  // an empty file's decimal text
}

// The cache path of a request is turned once, at its gate, and what the
// request lists is reached from the root that turning held: a root renamed
// away right after the request took hold of it by its name, and another cache
// put at the name, leave the work in the folder the gate checked, and
// nothing at the name is read. Both lists that a cache path heads (of the
// releases asked for, of the complete cache) are shown; the complete one's
// additional-sync files are read below the same root, which the request took
// hold of once for both its gates.
TEST_F(Requests, ListsAreReadBelowTheRootTheGateHeldNotAtItsName) {
  const std::string away = Root() + ".away";
  const std::string osFolder = Release15(3).Rel();  // KWUpdates/10.0.0/WinX64
  Cache().WriteFile("AddSync/a.txt", "A");
  for (const bool complete : {false, true}) {
    UpdatePatches::CacheOpReq request = Request(Root(), {{15, {3}}});
    if (complete) {
      request.setCompleteCacheInfo(1);
      request.getRemClientInfo()->setAdditionalSyncPath(Root() + "/AddSync");
      request.getRemClientInfo()->setPathOsId(16);
      request.setSyncAdditionalFiles(1);
    }
    UpdatePatches::CacheOpReq reply;
    bool answered = false;
    int gated = 0;
    // A reader of its own for each request, as each request has: the gate
    // takes hold of the cache root the first time its reader asks.
    KWUpdateCache reader(21, false);
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] {
          answered = complete ? reader.CalculateCheckSumForComplCacheFiles(request, reply)
                              : reader.CalculateCheckSumForCacheFiles(request, reply);
        },
        "cache", O_DIRECTORY,
        [&] {
          // The cache goes away; at its name stands another one whose OS
          // folder holds another update.
          ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
          ASSERT_TRUE(kwtest::WriteTextFile(
              Root() + "/" + osFolder + "/Updates/winx64_U_102/other.dll", "O"));
          ASSERT_TRUE(kwtest::WriteTextFile(Root() + "/AddSync/other.txt", "O"));
        },
        &gated))
        << complete;
    EXPECT_EQ(gated, 1) << complete;
    EXPECT_TRUE(answered) << complete;
    std::vector<UpdatePatches::FilesForRel> rels = Releases(reply);
    ASSERT_EQ(rels.size(), 1u) << complete;
    ASSERT_EQ(OSes(rels[0]).size(), 1u) << complete;
    EXPECT_EQ(AsMap(Items<UpdatePatches::File>(OSes(rels[0])[0].getLooseUpdateFiles())),
              TreeChecksums(away + "/" + osFolder + "/Updates", false, true))
        << complete;
    if (complete) {
      ASSERT_NE(reply.getAdditionalSyncFiles(), nullptr);
      EXPECT_EQ(AsMap(Items<UpdatePatches::File>(reply.getAdditionalSyncFiles()->getFiles())),
                (Sums{{"a.txt", kwtest::WinChecksumText("A")}}));
    }
    kwtest::RemoveTree(Root());
    ASSERT_EQ(::rename(away.c_str(), Root().c_str()), 0) << complete;
  }
}

// The additional-sync path of a request is turned once, at its gate, and
// its files are read below the root that turning held: the cache renamed
// away right after the gate met the sync folder, and a link to a folder
// outside put at the cache's name, leave the list on the files the gate
// checked, and nothing outside is read. The request's own cache is the
// software cache itself, or a folder below it that the sync folder is not in.
TEST_F(Requests, AdditionalSyncFilesAreReadBelowTheRootTheirGateHeld) {
  const std::string away = Root() + ".away";
  const std::string outside = m_host.Sub("outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside + "/AddSync/o.txt", "O"));
  Cache().WriteFile("AddSync/tools/a.bin", "AAA");
  Cache().WriteFile("KWMedia/m.txt", "M");
  for (const std::string& cachePath : {Root(), Root() + "/KWMedia"}) {
    SCOPED_TRACE(cachePath);
    UpdatePatches::CacheOpReq request = Request(cachePath, {{16, {}}});
    request.getRemClientInfo()->setAdditionalSyncPath(Root() + "/AddSync");
    request.getRemClientInfo()->setPathOsId(16);
    request.setSyncAdditionalFiles(1);
    request.setCompleteCacheInfo(1);
    UpdatePatches::CacheOpReq reply;
    int gated = 0;
    ASSERT_TRUE(kwtest::RunWithOpenGateAfter(
        [&] { m_reader.CalculateCheckSumForComplCacheFiles(request, reply); }, "AddSync",
        O_DIRECTORY,
        [&] {
          ASSERT_EQ(::rename(Root().c_str(), away.c_str()), 0);
          ASSERT_EQ(::symlink(outside.c_str(), Root().c_str()), 0);
        },
        &gated));
    EXPECT_EQ(gated, 1);
    ASSERT_NE(reply.getAdditionalSyncFiles(), nullptr);
    EXPECT_EQ(AsMap(Items<UpdatePatches::File>(reply.getAdditionalSyncFiles()->getFiles())),
              (Sums{{"tools/a.bin", kwtest::WinChecksumText("AAA")}}));
    ASSERT_EQ(::unlink(Root().c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), Root().c_str()), 0);
  }
}

}  // namespace
