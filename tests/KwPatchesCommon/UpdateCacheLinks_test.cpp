// The entries a cache reader's road passes over: an entry behind a link that
// leads out of the cache, loops or passes 40 links fails the road aloud on
// every road that lists entries (loose updates, update packs, binary sets,
// loose media files, the sync lists, the legacy inventory, an inventory's
// release folder), while a link that stays inside (40 links included) is
// followed; and the listings that fail part-way keep the entries read before
// the failure (the update-pack scan, the legacy update folders).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "KwPatchesCommon/UpdateCacheUtil.h"
#include "UpdateCacheTestUtil.h"
#include "platform/KwTreeWalk.h"
#include "support/RunUnprivileged.h"
#include "support/SetUpFiles.h"

using cachetest::CacheTest;
using cachetest::CountLogLines;
using kwtest::FixturePack;
using kwtest::FixtureUpdate;

namespace {

// How the entry of a row is put behind a link.
enum class Way {
  kInside,   // a relative link into <root>/store
  kChain40,  // 40 links, the last into <root>/store
  kOut,      // an absolute link out of the cache
  kLoop,     // a link to itself
  kChain41,  // 41 links, the last into <root>/store
  kClimbs,   // one link into <root>/store whose text climbs 650 times from 80 folders deep
};

const char* WayName(Way way) {
  switch (way) {
    case Way::kInside:
      return "a link inside the cache";
    case Way::kChain40:
      return "a chain of 40 links";
    case Way::kOut:
      return "a link leading out of the cache";
    case Way::kLoop:
      return "a link to itself";
    case Way::kChain41:
      return "a chain of 41 links";
    case Way::kClimbs:
      return "one link that climbs past the work of a reach";
  }
  return "?";
}

bool Followed(Way way) {
  return way == Way::kInside || way == Way::kChain40;
}

// "../" once for each folder rel lies below the root.
std::string UpOf(const std::string& rel) {
  std::string up;
  for (char c : rel)
    if (c == '/') up += "../";
  return up;
}

// Moves root/rel (a folder or a file) away and leaves a link of the given way
// at its name. The path the content now has (for kOut, below outside), or ""
// when that could not be done.
std::string PutBehind(const std::string& root, const std::string& rel, Way way,
                      const std::string& outside) {
  if (way == Way::kOut) return cachetest::PutBehindLink(root, rel, cachetest::Lead::kOut, outside);
  const std::string link = root + "/" + rel;
  const std::string moved = root + "/store/" + rel;
  if (!kwtest::WriteTextFile(moved + "/.made", "") || ::unlink((moved + "/.made").c_str()) != 0 ||
      ::rmdir(moved.c_str()) != 0 || ::rename(link.c_str(), moved.c_str()) != 0)
    return std::string();
  std::string text = UpOf(rel) + "store/" + rel;
  if (way == Way::kLoop) {
    text = rel.substr(rel.rfind('/') + 1);
  } else if (way == Way::kClimbs) {
    // Down 80 folders of store/deep, 650 times up one and down one again,
    // then back up to store: about 1,500 components named, but each climb
    // reaches the folders above it again, far past 4096 in all.
    std::string deep = root + "/store/deep";
    std::string down, climbs, up;
    for (int i = 0; i < 80; ++i) {
      deep += "/d";
      down += "/d";
      up += "/..";
    }
    for (int i = 0; i < 650; ++i) climbs += "/../d";
    if (!kwtest::MakeFolders(deep)) return std::string();
    text = UpOf(rel) + "store/deep" + down + climbs + up + "/../" + rel;
  } else if (way != Way::kInside) {
    // store/chain/c1 -> c2 -> ... -> cN -> ../<rel>: with the entry's own link
    // N + 1 links.
    const int n = way == Way::kChain40 ? 39 : 40;
    const std::string chain = root + "/store/chain";
    if (::mkdir(chain.c_str(), 0755) != 0) return std::string();
    for (int i = 1; i <= n; ++i) {
      const std::string to = i == n ? "../" + rel : "c" + std::to_string(i + 1);
      if (::symlink(to.c_str(), (chain + "/c" + std::to_string(i)).c_str()) != 0)
        return std::string();
    }
    text = UpOf(rel) + "store/chain/c1";
  }
  return ::symlink(text.c_str(), link.c_str()) == 0 ? moved : std::string();
}

// The link a line names when the road does not follow the link at link:
// that link, or for a chain the link of the chain where the count passed 40.
std::string NamedLink(Way way, const std::string& root, const std::string& link) {
  return way == Way::kChain40 || way == Way::kChain41 ? root + "/store/chain/c" : link;
}

// The lines of the log that name the link at link as one the road does not
// follow: its refusal (leading out, to moved), or (a loop, more than 40
// links) the error's text naming it.
int LinesSaying(Way way, const std::string& root, const std::string& link,
                const std::string& moved) {
  if (way == Way::kOut) return CountLogLines(cachetest::RefusalOf(link, moved));
  if (way == Way::kClimbs)
    return CountLogLines("Refusing link [" + link + "] below [" + root + "]: the reach walks [");
  return cachetest::CountLoopLines(NamedLink(way, root, link));
}

std::string Text(const std::vector<UpdatePatches::File>& list) {
  std::map<std::string, std::string> sorted = cachetest::AsMap(list);
  std::ostringstream out;
  for (const auto& e : sorted) out << e.first << "=" << e.second << "\n";
  return out.str();
}

class CacheLinks : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_TRUE(kwregistry::SeedString("SoftwareCache", "dSoftwareCacheRoot", Root()));
  }
  void TearDown() override { kwtreetest::FailListingAfter("", 0, 0); }

  void Fresh() {
    kwtest::RemoveTree(Root());
    m_cache.reset(new kwtest::CacheFixture(Root()));
  }
};

// A road of the reader: what it is given, which entry of it a row puts
// behind a link (below the cache root), and its answer as a text.
struct Road {
  const char* name;
  std::function<void(kwtest::CacheFixture&)> fill;
  std::string linked;
  std::function<bool(KWUpdateCache&, const std::string& root, std::string& answer)> ask;
};

const std::string kArea = "KWUpdates/10.0.0/linux-x8664";  // UpdateTree(15, 16)

void UpdateArea(kwtest::CacheFixture& cache) {
  cache.UpdateTree(15, 16)
      .Installer({{"setup.sh", "installer"}})
      .Update(FixtureUpdate("linux-x8664_U_1").Binary("a.so", "A", {1002}, 3))
      .Update(FixtureUpdate("linux-x8664_U_2").Binary("b.so", "B", {1002}, 3))
      .Pack(FixturePack("CU2").Update(FixtureUpdate("U_CU2_1").Binary("c2.so", "C2", {1002})))
      .Pack(FixturePack("CU3").Update(FixtureUpdate("U_CU3_1").Binary("c3.so", "C3", {1002})));
}

// The sync lists of the area (release 15, a cache sync): every list as text.
bool SyncLists(KWUpdateCache& reader, const std::string& root, std::string& answer) {
  _SPVersion version;
  std::vector<UpdatePatches::PackageDesc> packages;
  std::vector<UpdatePatches::File> fr, loose, installer;
  std::vector<UpdatePatches::BinaryV11> media;
  const bool read = reader.ReadCacheFilesPerRelOS(root + "/" + kArea, 15, 16, 0, version, packages,
                                                  fr, loose, installer, media, false, "");
  answer = Text(fr) + Text(loose) + Text(installer);
  return read;
}

// The loose-update list of the area, and its update-pack list.
bool LooseUpdates(KWUpdateCache& reader, const std::string& root, std::string& answer) {
  std::vector<UpdatePatches::File> out;
  const bool read = reader.GetLooseUpdateFilesCheckSumList(root + "/" + kArea + "/Updates", 16, 0,
                                                           {}, out, nullptr);
  answer = Text(out);
  return read;
}
bool UpdatePacks(KWUpdateCache& reader, const std::string& root, std::string& answer) {
  std::vector<UpdatePatches::File> out;
  const bool read =
      reader.GetAllCumulativeUpdatePackFilesCheckSumList(root + "/" + kArea, 16, 0, {}, out);
  answer = Text(out);
  return read;
}

std::vector<Road> Roads() {
  return {
      {"loose updates", UpdateArea, kArea + "/Updates/linux-x8664_U_2", LooseUpdates},
      {"loose updates: their folder", UpdateArea, kArea + "/Updates", LooseUpdates},
      {"update packs", UpdateArea, kArea + "/CU3", UpdatePacks},
      {"update packs: their folder", UpdateArea, kArea, UpdatePacks},
      {"binary sets", UpdateArea, kArea + "/Updates/linux-x8664_U_2",
       [](KWUpdateCache& reader, const std::string& root, std::string& answer) {
         std::vector<UpdatePatches::BinarySet> sets;
         const bool read = reader.getBsNameListFromCache(root + "/" + kArea, 16, sets);
         for (const auto& set : sets) answer += std::to_string(set.getId()) + " ";
         return read;
       }},
      {"loose media files",
       [](kwtest::CacheFixture& cache) {
         cache.WriteFile("KWMedia/11.0.0/Windows/version.txt", "12345");
         cache.WriteFile("KWMedia/11.0.0/Windows/notes.txt", "notes");
       },
       "KWMedia/11.0.0/Windows/notes.txt",
       [](KWUpdateCache& reader, const std::string& root, std::string& answer) {
         std::vector<std::string> files;
         uint64_t size = 0;
         const bool read = reader.computeLooseFiles((root + "/KWMedia/11.0.0/Windows").c_str(),
                                                    "windows", files, size);
         std::sort(files.begin(), files.end());
         for (const std::string& f : files) answer += f + " ";
         answer += std::to_string(size);
         return read;
       }},
      {"sync lists: loose updates", UpdateArea, kArea + "/Updates/linux-x8664_U_2", SyncLists},
      {"sync lists: update packs", UpdateArea, kArea + "/CU3", SyncLists},
      {"legacy inventory",
       [](kwtest::CacheFixture& cache) {
         cache.LegacyUpdates(14, 3, {"winx64_UPD_7", "winx64_UPD_8"});
       },
       "KWUpdates/9.0.0/WinX64/Updates/winx64_UPD_8",
       [](KWUpdateCache& reader, const std::string& root, std::string& answer) {
         CacheProp prop;
         prop.cacheRoot = root;
         UpdatesAtCache inventory;
         const bool read = reader.GetAllUpadtesFromCache(prop, inventory, false);
         std::vector<std::string> names =
             inventory.updatesForVersion[2].updatesForOS[3].additionalUpdates;
         std::sort(names.begin(), names.end());
         for (const std::string& n : names) answer += n + " ";
         return read;
       }},
      {"newer inventory: a feature release's Config folder",
       [](kwtest::CacheFixture& cache) {
         cache.UpdateTree(15, 16).FeatureRelease(
             kwtest::FixtureFeatureRelease("20").Update(FixtureUpdate("linux-x8664_FR20_1")));
       },
       kArea + "/ServicePacks/SP20/Config",
       [](KWUpdateCache& reader, const std::string& root, std::string& answer) {
         CacheProp prop;
         prop.cacheRoot = root;
         UpdatesAtCache inventory;
         reader.InitCacheInfo(inventory);
         const bool read = reader.GetAllUpdatesInCacheNew(prop, inventory);
         for (const std::string& n : inventory.updatesForVersion[1].updatesForOS[16].spUpdates)
           answer += n + " ";
         return read;
       }},
  };
}

// Each road, with each way of putting one of its entries behind a link: a
// link that stays inside the cache (a chain of 40 links too) is followed and
// the answer is the one without it; one that leads out of the cache, loops
// or passes 40 links fails the road with a line that names the link, and
// nothing behind it is read as part of the answer.
TEST_F(CacheLinks, EveryRoadFailsAloudOnAnEntryItDoesNotFollow) {
  kwtest::TempFolder outside;
  for (const Road& road : Roads()) {
    Fresh();
    road.fill(Cache());
    std::string plain;
    {
      KWUpdateCache reader(71, false);
      ASSERT_TRUE(road.ask(reader, Root(), plain)) << road.name;
      ASSERT_FALSE(plain.empty()) << road.name;
    }
    for (Way way :
         {Way::kInside, Way::kChain40, Way::kOut, Way::kLoop, Way::kChain41, Way::kClimbs}) {
      SCOPED_TRACE(std::string(road.name) + " behind " + WayName(way));
      Fresh();
      kwtest::RemoveTree(outside.Sub("moved"));
      road.fill(Cache());
      const std::string link = Root() + "/" + road.linked;
      const std::string moved = PutBehind(Root(), road.linked, way, outside.Path());
      ASSERT_FALSE(moved.empty());
      const int said = LinesSaying(way, Root(), link, moved);
      KWUpdateCache reader(72, false);
      std::string answer;
      const bool read = road.ask(reader, Root(), answer);
      if (Followed(way)) {
        EXPECT_TRUE(read);
        EXPECT_EQ(answer, plain);
        EXPECT_EQ(LinesSaying(way, Root(), link, moved), said);
        continue;
      }
      EXPECT_FALSE(read) << answer;
      EXPECT_GT(LinesSaying(way, Root(), link, moved), said);
    }
  }
}

// The checksums a cache host answers for a release's OS folder, whose walks
// go below the folders the request names: a loose update folder, an update
// pack folder or a file below them behind a link. A link that stays inside
// the cache (40 links too) is followed, the answer that of the cache
// without it; one that leads out, loops or passes 40 links fails the
// answer, its line logged and the reply's error text.
TEST_F(CacheLinks, TheChecksumWalksFollowALinkInsideAndFailAloudOnTheOthers) {
  const std::string media = "KWMedia/11.0.0/Unix/linux-x8664/LooseUpdates";
  auto mediaArea = [](kwtest::CacheFixture& cache) {
    cache.MediaLoose(16, 16)
        .Update(FixtureUpdate("linux-x8664_U_1").Binary("a.so", "A", {1002}, 3))
        .Update(FixtureUpdate("linux-x8664_U_2").Binary("b.so", "B", {1002}, 3))
        .Pack(FixturePack("CU2").Update(FixtureUpdate("U_CU2_1").Binary("c2.so", "C2", {1002})))
        .Pack(FixturePack("CU3").Update(FixtureUpdate("U_CU3_1").Binary("c3.so", "C3", {1002})));
  };
  const struct {
    const char* what;
    std::function<void(kwtest::CacheFixture&)> fill;
    int releaseId;
    std::string linked;
  } rows[] = {
      {"a loose update folder (release 15)", UpdateArea, 15, kArea + "/Updates/linux-x8664_U_2"},
      {"a file of a loose update (release 15)", UpdateArea, 15,
       kArea + "/Updates/linux-x8664_U_2/Config/update.ini"},
      {"an installer file (release 15)", UpdateArea, 15, kArea + "/setup.sh"},
      {"a loose update folder (release 16)", mediaArea, 16, media + "/Updates/linux-x8664_U_2"},
      {"an update pack folder (release 16)", mediaArea, 16, media + "/CU3"},
      {"a file of an update pack (release 16)", mediaArea, 16,
       media + "/CU3/Config/KWUpdatePack_Cumulative.ini"},
  };
  auto ask = [&](int releaseId, UpdatePatches::CacheOpReq& reply, std::string& text) {
    UpdatePatches::CacheOpReq request;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(Root());
    request.setRemClientInfo(client);
    request.makeReleaseFilesList();
    UpdatePatches::FilesForRel entry;
    entry.setReleaseId(releaseId);
    entry.makeOsFiles();
    UpdatePatches::FilesForOS os;
    os.setOsId(16);
    entry.addOsFiles(os);
    request.addReleaseFilesList(entry);
    KWUpdateCache reader(77, false);
    const bool answered = reader.CalculateCheckSumForCacheFiles(request, reply);
    // Each list of the answer, sorted (a link is listed where its folder
    // lists it).
    std::vector<UpdatePatches::FilesForRel> releases;
    kwcache::AppendFromList(reply.getReleaseFilesList(), releases);
    text.clear();
    for (const auto& release : releases) {
      std::vector<UpdatePatches::FilesForOS> oses;
      kwcache::AppendFromList(release.getOsFiles(), oses);
      for (const auto& os : oses) {
        std::vector<UpdatePatches::File> fr, loose, installer;
        std::vector<UpdatePatches::BinaryV11> media;
        kwcache::AppendFromList(os.getFeatureReleaseFiles(), fr);
        kwcache::AppendFromList(os.getLooseUpdateFiles(), loose);
        kwcache::AppendFromList(os.getInstallerFiles(), installer);
        kwcache::AppendFromList(os.getMediaFiles(), media);
        text += "fr:\n" + Text(fr) + "loose:\n" + Text(loose) + "installer:\n" + Text(installer);
        std::map<std::string, std::string> sorted = cachetest::AsMap(media);
        text += "media:\n";
        for (const auto& e : sorted) text += e.first + "=" + e.second + "\n";
      }
    }
    return answered;
  };
  kwtest::TempFolder outside;
  for (const auto& row : rows) {
    Fresh();
    row.fill(Cache());
    UpdatePatches::CacheOpReq plainReply;
    std::string plain;
    ASSERT_TRUE(ask(row.releaseId, plainReply, plain)) << row.what;
    ASSERT_NE(plain.find(row.linked.substr(row.linked.rfind('/') + 1)), std::string::npos)
        << row.what << ": the entry is in the answer";
    for (Way way : {Way::kInside, Way::kChain40, Way::kOut, Way::kLoop, Way::kChain41}) {
      SCOPED_TRACE(std::string(row.what) + " behind " + WayName(way));
      Fresh();
      kwtest::RemoveTree(outside.Sub("moved"));
      row.fill(Cache());
      const std::string link = Root() + "/" + row.linked;
      const std::string moved = PutBehind(Root(), row.linked, way, outside.Path());
      ASSERT_FALSE(moved.empty());
      const int said = LinesSaying(way, Root(), link, moved);
      UpdatePatches::CacheOpReq reply;
      std::string answer;
      const bool answered = ask(row.releaseId, reply, answer);
      if (Followed(way)) {
        EXPECT_TRUE(answered) << reply.getErrorMessage();
        EXPECT_EQ(answer, plain);
        continue;
      }
      EXPECT_FALSE(answered);
      EXPECT_GT(LinesSaying(way, Root(), link, moved), said);
      const std::string& error = reply.getErrorMessage();
      if (way == Way::kOut)
        EXPECT_EQ(error.find(cachetest::RefusalOf(link, moved)), 0u) << error;
      else
        EXPECT_TRUE(cachetest::SaysLoop(error, NamedLink(way, Root(), link))) << error;
    }
  }
}

// An inventory's release folder behind a link that loops or passes 40 links
// is answered as the failure of that release, with the line naming the link
// as the reply's error text, never as "no updates"; behind 40 links it is
// listed as without them.
TEST_F(CacheLinks, AReleaseFolderBehindALoopOrMoreThan40LinksFailsTheInventory) {
  auto ask = [&](UpdatePatches::CacheOpReq& reply) {
    UpdatePatches::CacheOpReq request;
    UpdatePatches::RemClientInfo client;
    client.setCachePath(Root());
    request.setRemClientInfo(client);
    request.makeReleaseFilesList();
    UpdatePatches::FilesForRel entry;
    entry.setReleaseId(15);
    entry.makeOsFiles();
    UpdatePatches::FilesForOS os;
    os.setOsId(16);
    entry.addOsFiles(os);
    request.addReleaseFilesList(entry);
    KWUpdateCache reader(73, false);
    return reader.CalculateCheckSumForCacheFiles(request, reply);
  };
  auto text = [](const UpdatePatches::CacheOpReq& reply) {
    std::string out;
    EXPECT_EQ(reply.serialize(out), 0);
    return out;
  };
  Fresh();
  UpdateArea(Cache());
  UpdatePatches::CacheOpReq plain;
  ASSERT_TRUE(ask(plain));
  kwtest::TempFolder outside;
  for (Way way : {Way::kChain40, Way::kLoop, Way::kChain41}) {
    SCOPED_TRACE(WayName(way));
    Fresh();
    UpdateArea(Cache());
    const std::string link = Root() + "/KWUpdates/10.0.0";
    ASSERT_FALSE(PutBehind(Root(), "KWUpdates/10.0.0", way, outside.Path()).empty());
    UpdatePatches::CacheOpReq reply;
    const bool answered = ask(reply);
    if (Followed(way)) {
      EXPECT_TRUE(answered) << reply.getErrorMessage();
      EXPECT_EQ(text(reply), text(plain));
      continue;
    }
    EXPECT_FALSE(answered);
    const std::string named = NamedLink(way, Root(), link);
    EXPECT_TRUE(cachetest::SaysLoop(reply.getErrorMessage(), named)) << reply.getErrorMessage();
    EXPECT_GE(cachetest::CountLoopLines(named), 1);
  }
}

// The update-pack scan, an entry that is no pack's behind a link: one it
// cannot look through (a loop, 41 links, a link to nothing) is named with
// "Cannot stat on file [...] with error [...], continuing" and passed over;
// one leading out of the cache, or inside it, is passed over by its name as
// any other name is. The packs are those without the entry, the scan true.
TEST_F(CacheLinks, ThePackScanNamesEachEntryItCannotLookAt) {
  kwtest::TempFolder outside;
  const std::string area = "KWUpdates/10.0.0/linux-x8664";
  auto packs = [&](bool& read) {
    KWUpdateCache reader(76, false);
    std::vector<UpdatePatches::File> out;
    read = reader.GetAllCumulativeUpdatePackFilesCheckSumList(Root() + "/" + area, 16, 0, {}, out);
    return Text(out);
  };
  Fresh();
  UpdateArea(Cache());
  bool read = false;
  const std::string plain = packs(read);
  ASSERT_TRUE(read);
  ASSERT_FALSE(plain.empty());
  struct Row {
    const char* name;
    std::function<bool(const std::string& link)> make;
    bool said;
  };
  const std::vector<Row> rows = {
      {"a link to itself",
       [](const std::string& link) { return ::symlink("notes", link.c_str()) == 0; }, true},
      {"a chain of 41 links",
       [&](const std::string& link) {
         return !PutBehind(Root(), area + "/notes", Way::kChain41, outside.Path()).empty() &&
                cachetest::IsLink(link);
       },
       true},
      {"a link to nothing",
       [](const std::string& link) { return ::symlink("missing", link.c_str()) == 0; }, true},
      {"a link leading out of the cache",
       [&](const std::string& link) {
         return ::symlink(outside.Path().c_str(), link.c_str()) == 0;
       },
       false},
      {"a link inside the cache",
       [](const std::string& link) { return ::symlink("CU2", link.c_str()) == 0; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    UpdateArea(Cache());
    const std::string link = Root() + "/" + area + "/notes";
    if (std::string(row.name) == "a chain of 41 links") {
      ASSERT_TRUE(kwtest::WriteTextFile(link + "/x", "")) << "the chain's target";
    }
    ASSERT_TRUE(row.make(link));
    const std::string line = "Cannot stat on file [" + link + "] with error [";
    const int before = CountLogLines(line);
    EXPECT_EQ(packs(read), plain);
    EXPECT_TRUE(read);
    EXPECT_EQ(CountLogLines(line) - before, row.said ? 1 : 0);
  }
}

// The update-pack scan, run by a user who may list the scanned folder but
// not look at its entries (the folder readable, not searchable): the status
// of every entry, the packs' included, cannot be read, and each is named with
// "Cannot stat on file [...] with error [...], continuing", none passed over
// in silence. No pack is found; the scan goes on to its end and is true.
TEST_F(CacheLinks, ThePackScanNamesAnEntryWhoseStatusCannotBeRead) {
  UpdateArea(Cache());
  const std::string area = Root() + "/KWUpdates/10.0.0/linux-x8664";
  const std::vector<std::string> names = kwtest::ListingOrder(area);
  ASSERT_GE(names.size(), 3u);
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(0, ::chmod(area.c_str(), 0444));
  std::vector<int> before;
  for (const std::string& name : names)
    before.push_back(CountLogLines("Cannot stat on file [" + area + "/" + name + "] with error ["));
  const std::string failures = kwtest::RunUnprivileged([&] {
    std::string f;
    KWUpdateCache reader(77, false);
    std::vector<UpdatePatches::File> out;
    KW_CHILD_CHECK(f, reader.GetAllCumulativeUpdatePackFilesCheckSumList(area, 16, 0, {}, out));
    KW_CHILD_CHECK(f, out.empty());
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string line = "Cannot stat on file [" + area + "/" + names[i] + "] with error [";
      if (CountLogLines(line) - before[i] != 1) f += "not said once: " + line + "\n";
    }
    return f;
  });
  ASSERT_EQ(0, ::chmod(area.c_str(), 0755));
  EXPECT_EQ("", failures);
}

// The update-pack scan and the legacy update folders, their listing failing
// after N entries (N = 0 too): the packs (update folders) among the first N
// entries the folder lists are kept, with the line each gives for a listing
// that failed at its first entry or at a later one.
TEST_F(CacheLinks, ListingsThatFailPartWayKeepWhatTheyRead) {
  auto area = Cache().MediaLoose(16, 16);
  for (const char* name : {"CU2", "CU3", "CU4", "CU5", "CU6"})
    area.Pack(FixturePack(name).Update(FixtureUpdate("U").Binary(std::string(name) + ".so", "x")));
  area.File("notes.txt", "not a pack");
  const std::vector<std::string> order = kwtest::ListingOrder(area.Path());
  ASSERT_EQ(order.size(), 6u);
  const std::string scanLine = "Failed to get entry in the dir [" + area.Path() + "] with error [";
  const std::string firstLine = "Unable to get entry on directory [" + area.Path() + "]";
  for (size_t n : {size_t(0), size_t(3), size_t(5)}) {
    SCOPED_TRACE("update packs, failing after " + std::to_string(n));
    std::set<std::string> expected;
    for (size_t i = 0; i < n; ++i)
      if (order[i] != "notes.txt") expected.insert(order[i]);
    const int scanSaid = CountLogLines(scanLine), firstSaid = CountLogLines(firstLine);
    kwtreetest::FailListingAfter("LooseUpdates", n, EIO);
    KWUpdateCache reader(74, false);
    std::vector<UpdatePatches::File> out;
    EXPECT_TRUE(reader.GetAllCumulativeUpdatePackFilesCheckSumList(area.Path(), 16, 0, {}, out));
    kwtreetest::FailListingAfter("", 0, 0);
    std::set<std::string> packs;
    for (const auto& f : out) packs.insert(f.getName().substr(0, f.getName().find('/')));
    EXPECT_EQ(packs, expected);
    EXPECT_EQ(CountLogLines(scanLine) - scanSaid, n == 0 ? 0 : 1);
    EXPECT_EQ(CountLogLines(firstLine) - firstSaid, n == 0 ? 1 : 0);
  }

  Cache().LegacyUpdates(14, 3, {"winx64_UPD_1", "winx64_UPD_2", "winx64_UPD_3", "winx64_UPD_4"});
  const std::string updates = Cache().Path("KWUpdates/9.0.0/WinX64/Updates");
  const std::vector<std::string> names = kwtest::ListingOrder(updates);
  ASSERT_EQ(names.size(), 4u);
  for (size_t n : {size_t(0), size_t(2)}) {
    SCOPED_TRACE("legacy update folders, failing after " + std::to_string(n));
    kwtreetest::FailListingAfter("Updates", n, EIO);
    KWUpdateCache reader(75, false);
    std::vector<std::string> found;
    EXPECT_TRUE(reader.GetUpdatesOnUnix(updates, found));
    kwtreetest::FailListingAfter("", 0, 0);
    EXPECT_EQ(found, std::vector<std::string>(names.begin(), names.begin() + n));
  }
}

}  // namespace
