// Checksum texts of cache files: one file in both forms against zlib, folder
// checksums on the per-job pool (names, depth, links, special files, failures,
// many files, concurrent use), the pool table and its size from the registry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "UpdateCacheTestUtil.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/LinkSwapper.h"
#include "support/OpenGate.h"
#include "support/OpenedFiles.h"
#include "support/RunUnprivileged.h"

using cachetest::AsMap;
using cachetest::CacheTest;
using cachetest::CountLogLines;

namespace {

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class Checksums : public CacheTest {};

// What the walk callback's pool items share: the folder checksum's state and
// the list they add their entries to, set for the walk of one base folder.
struct WalkKit {
  // root: the folder the walk's owner holds.
  WalkKit(KWUpdateCache& cache, KwThreadPool* pool, const std::string& base,
          const std::string& root) {
    EXPECT_TRUE(kwfolder::Reach(root, root, kwfolder::kNone, rootHeld).IsSuccess()) << root;
    context.root = &rootHeld;
    context.relativeName = base;
    context.allOk = &ok;
    context.cache = &cache;
    context.resultsLock = &lock;
    context.results = &results;
    context.logger = &log;
    context.pool = pool;
  }
  std::atomic<bool> ok{true};
  std::mutex lock;
  std::vector<UpdatePatches::File> results;
  EvDebug log;
  kwfolder::Folder rootHeld;
  CalcChecksumParams context;
};

}  // namespace

// ---------------------------------------------------------------------------
// One file

TEST_F(Checksums, OneFileBothFormsAgainstZlib) {
  struct Case {
    const char* label;
    std::string content;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"empty", ""},
      {"one byte", std::string(1, '\xff')},
      {"binary 64 KiB", RandomBytes(65536, 1)},
      {"across the 10 MiB read block", RandomBytes(10 * 1024 * 1024 + 17, 2)},
  };
  KWUpdateCache cache(7, false);
  for (const Case& c : cases) {
    std::string path = Cache().WriteFile(std::string("one/") + c.label, c.content);
    std::string win, unix;
    ASSERT_TRUE(cache.CalculateFileCksumForFile(false, path, win)) << c.label;
    ASSERT_TRUE(cache.CalculateFileCksumForFile(true, path, unix)) << c.label;
    EXPECT_EQ(kwtest::WinChecksumText(c.content), win) << c.label;
    EXPECT_EQ(kwtest::UnixChecksumText(c.content), unix) << c.label;
    // The OS-id form picks the form by IsUnix.
    std::string byOs;
    ASSERT_TRUE(cache.CalculateFileCksumForFile(3, path, byOs));
    EXPECT_EQ(win, byOs);
    ASSERT_TRUE(cache.CalculateFileCksumForFile(16, path, byOs));
    EXPECT_EQ(unix, byOs);
  }
  // The published values.
  std::string path = Cache().Path("one/abc"), text;
  ASSERT_TRUE(cache.CalculateFileCksumForFile(false, path, text));
  EXPECT_EQ("891568578", text);
  ASSERT_TRUE(cache.CalculateFileCksumForFile(true, path, text));
  EXPECT_EQ("0xcadbbe3d", text);
  // An empty file: "0" (the same text as "not computed") and "0xffffffff".
  ASSERT_TRUE(cache.CalculateFileCksumForFile(false, Cache().Path("one/empty"), text));
  EXPECT_EQ("0", text);
  ASSERT_TRUE(cache.CalculateFileCksumForFile(true, Cache().Path("one/empty"), text));
  EXPECT_EQ("0xffffffff", text);
}

TEST_F(Checksums, OneFileBackslashesAndMissingFile) {
  KWUpdateCache cache(8, false);
  Cache().WriteFile("a/b/c.txt", "abc");
  std::string text = "unchanged";
  std::string windowsStyle = Root() + "\\a\\b\\c.txt";
  ASSERT_TRUE(cache.CalculateFileCksumForFile(false, windowsStyle, text));
  EXPECT_EQ("891568578", text);
  EXPECT_EQ(Root() + "\\a\\b\\c.txt", windowsStyle);  // the caller's text is not changed

  text = "unchanged";
  EXPECT_FALSE(cache.CalculateFileCksumForFile(false, Root() + "/a/none.txt", text));
  EXPECT_EQ("unchanged", text);
  EXPECT_GE(CountLogLines("GetCheckSum failed for file [" + Root() + "/a/none.txt]"), 1);
}

// ---------------------------------------------------------------------------
// Folder checksums

TEST_F(Checksums, FolderRecursiveAndFlatMatchZlib) {
  auto side = Cache().Media(16, false);
  side.VersionFile(1700000000)
      .PackageFolder("Base", {{"a.dll", "A"}, {"sub/b.dll", RandomBytes(3000, 3)}});
  side.PackageFolder("Empty", {});
  side.File("readme.txt", "");

  for (bool unix : {false, true}) {
    for (bool recursive : {true, false}) {
      KWUpdateCache cache(11, false);
      std::vector<UpdatePatches::File> out;
      out.push_back(cachetest::File("kept", "1"));  // the list is appended to
      ASSERT_TRUE(
          cache.CalculateFileCksumForDir(Root() + "/KWMedia", "11.0.0", unix, recursive, out));
      ASSERT_FALSE(out.empty());
      EXPECT_EQ("kept", out[0].getName());
      out.erase(out.begin());
      std::map<std::string, std::string> expected;
      for (const auto& e : kwtest::TreeChecksums(Root() + "/KWMedia/11.0.0", unix, recursive))
        expected["11.0.0/" + e.first] = e.second;
      EXPECT_EQ(expected, AsMap(out)) << "unix=" << unix << " recursive=" << recursive;
    }
  }
  // Names relative to the base folder, as the cache lists need them.
  KWUpdateCache cache(12, false);
  std::vector<UpdatePatches::File> out;
  ASSERT_TRUE(cache.CalculateFileCksumForDir(Root() + "/KWMedia", "11.0.0", false, true, out));
  std::map<std::string, std::string> got = AsMap(out);
  EXPECT_EQ(kwtest::WinChecksumText("UnixTime=1700000000\n"), got["11.0.0/Windows/version.txt"]);
  EXPECT_EQ("0", got["11.0.0/Windows/readme.txt"]);
  EXPECT_EQ(1u, got.count("11.0.0/Windows/Base/sub/b.dll"));
  // Flat: only the files directly in the walked folder.
  out.clear();
  ASSERT_TRUE(
      cache.CalculateFileCksumForDir(Root() + "/KWMedia/11.0.0/Windows", "", false, false, out));
  got = AsMap(out);
  EXPECT_EQ(2u, got.size());
  EXPECT_EQ(1u, got.count("version.txt"));
  EXPECT_EQ(1u, got.count("readme.txt"));
}

TEST_F(Checksums, BaseFolderWithTrailingSlashLosesNoCharacter) {
  Cache().WriteFile("KWMedia/11.0.0/Windows/version.txt", "v");
  Cache().WriteFile("KWMedia/top.txt", "t");
  struct Case {
    std::string base;
    std::string sub;
    std::string expectedName;
  };
  const Case cases[] = {
      {Root() + "/KWMedia", "11.0.0", "11.0.0/Windows/version.txt"},
      {Root() + "/KWMedia/", "11.0.0", "11.0.0/Windows/version.txt"},
      {Root() + "/KWMedia//", "11.0.0", "11.0.0/Windows/version.txt"},
      {Root() + "/KWMedia/", "", "11.0.0/Windows/version.txt"},
      {Root() + "/KWMedia/11.0.0/Windows/", "", "version.txt"},
  };
  for (const Case& c : cases) {
    KWUpdateCache cache(13, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.CalculateFileCksumForDir(c.base, c.sub, false, true, out)) << c.base;
    std::map<std::string, std::string> got = AsMap(out);
    EXPECT_EQ(1u, got.count(c.expectedName)) << c.base << " + " << c.sub;
    for (const auto& e : got) EXPECT_NE('/', e.first[0]) << e.first;
  }
}

// A link the walk meets: one that stays inside the walked folder's root is
// followed (a folder walked under the link's name, a file read through it);
// one to nothing is named and passed over; one that leads out of the root,
// loops, or leads back onto the walk's own path fails the folder checksum
// with its line. A pipe is skipped.
TEST_F(Checksums, LinksInsideAreFollowedAndSpecialFilesSkipped) {
  kwtest::TempFolder away;
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("far.txt"), "far"));
  const struct {
    const char* what;
    std::string link;  // below walk/
    std::string text;  // the link's text
    bool ok;
    std::map<std::string, std::string> more;  // entries besides real.txt
    std::string line;                         // a line the walk writes ("" none)
  } rows[] = {
      {"a link to a folder inside",
       "dirlink",
       "",
       true,
       {{"dirlink/secret.txt", "secret"}, {"dirlink/deeper/d.txt", "d"}},
       ""},
      {"a link to a file inside", "filelink", "", true, {{"filelink", "secret"}}, ""},
      {"a link to nothing",
       "nothing",
       "missing",
       true,
       {},
       "Skipping [" + Cache().Path("walk/nothing") + "]: the link leads to nothing"},
      {"a link leading out",
       "out",
       away.Path(),
       false,
       {},
       "Refusing link [" + Cache().Path("walk/out") + "] to [" + away.Path() +
           "]: it leads out of ["},
      {"a link to itself",
       "self",
       "self",
       false,
       {},
       "Refusing link [" + Cache().Path("walk/self") + "] below ["},
      // Said at once, naming the walked folder, not once the walk's path has
      // passed 40 links.
      {"a link back onto the walk's path",
       "sub/up",
       "..",
       false,
       {},
       "Refusing link [" + Cache().Path("walk/sub/up") + "] below [" + Cache().Path("walk") +
           "]: more than [40] links"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::RemoveTree(Cache().Path("walk"));
    Cache().WriteFile("walk/real.txt", "real");
    Cache().WriteFile("walk/sub/s.txt", "s");
    Cache().WriteFile("outside/secret.txt", "secret");
    Cache().WriteFile("outside/deeper/d.txt", "d");
    ASSERT_EQ(0, mkfifo(Cache().Path("walk/pipe").c_str(), 0600));
    std::string text = row.text;
    if (row.link == "dirlink") text = Cache().Path("outside");
    if (row.link == "filelink") text = "../outside/secret.txt";
    ASSERT_EQ(0, symlink(text.c_str(), Cache().Path("walk/" + row.link).c_str()));
    const int said = row.line.empty() ? 0 : CountLogLines(row.line);
    KWUpdateCache cache(14, false);
    std::vector<UpdatePatches::File> out;
    EXPECT_EQ(cache.CalculateFileCksumForDir(Cache().Path("walk"), "", false, true, out), row.ok);
    if (!row.line.empty()) {
      EXPECT_GT(CountLogLines(row.line), said) << row.line;
    }
    if (!row.ok) continue;
    std::map<std::string, std::string> expected = {{"real.txt", kwtest::WinChecksumText("real")},
                                                   {"sub/s.txt", kwtest::WinChecksumText("s")}};
    for (const auto& entry : row.more)
      expected[entry.first] = kwtest::WinChecksumText(entry.second);
    EXPECT_EQ(AsMap(out), expected);
  }
}

TEST_F(Checksums, NamesHoldingBackslashesAreFilesOfTheirFolder) {
  // Each name, read with '\' for '/', would lead elsewhere: out of the walked
  // folder, into a sub-folder beside it, through a link. The walk lists the
  // file of the literal name, with its own bytes.
  Cache().WriteFile("outside/secret.txt", "secret");
  Cache().WriteFile("walk/sub/f", "the sub-folder's file");
  ASSERT_EQ(0, symlink(Cache().Path("outside").c_str(), Cache().Path("walk/out").c_str()));
  std::string up;
  for (int i = 0; i < 24; ++i) up += "..\\";
  std::string spelled = Cache().Path("outside/secret.txt").substr(1);
  for (char& c : spelled)
    if (c == '/') c = '\\';
  const std::map<std::string, std::string> literal = {
      {up + spelled, "up and out"},
      {"..\\outside\\secret.txt", "one up"},
      {"sub\\f", "beside the sub-folder"},
      {"out\\secret.txt", "through the link"},
  };
  for (const auto& entry : literal) Cache().WriteFile("walk/" + entry.first, entry.second);

  for (bool recursive : {false, true}) {
    KWUpdateCache cache(17, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.CalculateFileCksumForDir(Cache().Path("walk"), "", false, recursive, out));
    std::map<std::string, std::string> expected;
    for (const auto& entry : literal) expected[entry.first] = kwtest::WinChecksumText(entry.second);
    if (recursive) expected["sub/f"] = kwtest::WinChecksumText("the sub-folder's file");
    // The link stays inside the walked folder's root: followed as a folder.
    if (recursive) expected["out/secret.txt"] = kwtest::WinChecksumText("secret");
    EXPECT_EQ(expected, AsMap(out)) << "recursive=" << recursive;
  }
  EXPECT_EQ("secret", kwtest::ReadTextFile(Cache().Path("outside/secret.txt")));

  // The walk callback alike.
  KWUpdateCache cache(18, false);
  KwThreadPool* pool = cache.GetCheckFileTP(18);
  ASSERT_NE(nullptr, pool);
  WalkKit walk(cache, pool, Cache().Path("walk"), Root());
  for (const auto& entry : literal)
    EXPECT_FALSE(
        CalcCheckSum(Cache().Path("walk").c_str(), entry.first.c_str(), false, &walk.context)
            .IsError());
  ASSERT_TRUE(pool->waitForAllThreads(true, true, true, -1));
  EXPECT_TRUE(walk.ok.load());
  std::map<std::string, std::string> expected;
  for (const auto& entry : literal) expected[entry.first] = kwtest::WinChecksumText(entry.second);
  EXPECT_EQ(expected, AsMap(walk.results));
  EXPECT_TRUE(cache.ReleaseCheckFileTP(18));
}

TEST_F(Checksums, AFileSwappedForALinkOrAPipeIsNeitherFollowedNorWaitedOn) {
  // Two files of the walked folder trade places continually with a link to
  // a file out of the root and with a pipe that no one writes to: whatever
  // the moment of the swap, a walk lists no outside checksum and never
  // waits (a walk that meets the link as a link fails with its refusal).
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 0));
  kwtest::TempFolder away;
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("secret.txt"), "secret"));
  Cache().WriteFile("swap/f", "regular f");
  Cache().WriteFile("swap/g", "regular g");
  Cache().WriteFile("swap/h", "stays");
  ASSERT_TRUE(std::filesystem::create_directories(Cache().Path("side")));
  ASSERT_EQ(0, symlink(away.Sub("secret.txt").c_str(), Cache().Path("side/link").c_str()));
  ASSERT_EQ(0, mkfifo(Cache().Path("side/pipe").c_str(), 0600));
  const std::string f = Cache().Path("swap/f"), g = Cache().Path("swap/g");
  const std::string link = Cache().Path("side/link"), pipe = Cache().Path("side/pipe");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      if (renameat2(AT_FDCWD, g.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const int kWalks = 1000;
  std::atomic<int> walked{0};
  std::atomic<bool> waited{false}, done{false};
  std::string failures;
  std::thread walker([&] {
    for (int i = 0; i < kWalks && !waited; ++i) {
      KWUpdateCache cache(0x7300 + i, false);
      std::vector<UpdatePatches::File> out;
      cache.CalculateFileCksumForDir(Cache().Path("swap"), "", false, false, out);
      for (const UpdatePatches::File& file : out)
        if (file.getChecksum() == kwtest::WinChecksumText("secret") ||
            file.getChecksum() == kwtest::WinChecksumText(""))
          failures += "walk " + std::to_string(i) + " read [" + file.getName() + "] elsewhere\n";
      ++walked;
    }
    done = true;
  });
  // A walk that waits on the pipe is let go (a writer comes and goes) and
  // no other walk begins, so that the test ends; it has failed by then.
  for (int last = -1, still = 0; !done;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    still = walked == last ? still + 1 : 0;
    last = walked;
    if (still < 100) continue;
    waited = true;
    for (const std::string& path : {g, pipe}) {
      int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  }
  walker.join();
  stop = true;
  swapper.join();
  EXPECT_FALSE(waited) << "a walk waited on the pipe";
  EXPECT_EQ("", failures);
  EXPECT_GT(swaps.load(), 1000);
  EXPECT_EQ("secret", kwtest::ReadTextFile(away.Sub("secret.txt")));
}

TEST_F(Checksums, ASubFolderSwappedForALinkLeadsNoWalkOutside) {
  // A sub-folder of the walked folder trades places continually with a link
  // to an outside folder while folder checksums repeat on a pool of eight:
  // whatever the moment of the swap, whether the sub-folder is walked on a
  // thread of its own or entered by the walk that met it, no walk lists a
  // file of the outside folder. Swapped for the outside folder itself (no
  // link) after the walk looked at it and before the walk hands it to a
  // thread of its own opens it, it is not walked either: the thread walks
  // only the folder the walk looked at.
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 0));
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", 8));
  Cache().WriteFile("outside/secret.txt", "secret");
  Cache().WriteFile("walked/top.txt", "top");
  for (int i = 0; i < 4; ++i)
    Cache().WriteFile("walked/sub/f" + std::to_string(i), "inside " + std::to_string(i));
  // The names of the outside folder's files one walk lists.
  auto outsideListed = [&]() {
    KWUpdateCache cache(0x7400, false);
    std::vector<UpdatePatches::File> out;
    cache.CalculateFileCksumForDir(Cache().Path("walked"), "", false, true, out);
    int listed = 0;
    for (const UpdatePatches::File& e : out)
      if (e.getName().find("secret") != std::string::npos) ++listed;
    return listed;
  };

  // The link, again and again, to a folder out of the root (one inside it
  // would be followed).
  kwtest::TempFolder away;
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("secret.txt"), "secret"));
  ASSERT_EQ(0, symlink(away.Path().c_str(), Cache().Path("walked/zlink").c_str()));
  kwtest::LinkSwapper swapper(Cache().Path("walked/sub"), Cache().Path("walked/zlink"));
  ASSERT_TRUE(swapper.Running());
  int listed = 0, walks = 0;
  for (int i = 0; i < 600 && listed == 0; ++i, ++walks) listed += outsideListed();
  EXPECT_GT(swapper.Stop(), 100);
  EXPECT_EQ(0, listed) << "after " << walks << " walks";
  ASSERT_EQ(0, unlink(Cache().Path("walked/zlink").c_str()));

  // The outside folder, once, between the look and the open.
  auto swap = [&]() {
    renameat2(AT_FDCWD, Cache().Path("walked/sub").c_str(), AT_FDCWD,
              Cache().Path("outside").c_str(), RENAME_EXCHANGE);
  };
  int gated = 0;
  ASSERT_TRUE(kwtest::RunWithOpenGate([&] { listed = outsideListed(); }, "sub",
                                      O_DIRECTORY | O_NOFOLLOW, swap, &gated));
  EXPECT_EQ(1, gated);
  EXPECT_EQ(0, listed) << "the walk handed over the folder that took the place of [sub]";
  swap();
  EXPECT_EQ("secret", kwtest::ReadTextFile(Cache().Path("outside/secret.txt")));
}

// A file link the walk followed (it stays inside the root) and that is
// swapped, after the walk met it and before the file is read, for a link to
// a file out of the root: the read refuses it with its line, the folder
// checksum fails, and the outside file is never opened.
TEST_F(Checksums, AFileLinkSwappedToLeadOutBeforeItIsReadIsRefusedAloud) {
  kwtest::TempFolder away;
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("secret.txt"), "secret"));
  Cache().WriteFile("walk/real.txt", "real");
  ASSERT_EQ(0, symlink("real.txt", Cache().Path("walk/flink").c_str()));
  // Read through the link as it is, the file inside.
  {
    KWUpdateCache cache(0x7410, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.CalculateFileCksumForDir(Cache().Path("walk"), "", false, true, out));
    const std::map<std::string, std::string> inside = {
        {"real.txt", kwtest::WinChecksumText("real")}, {"flink", kwtest::WinChecksumText("real")}};
    EXPECT_EQ(AsMap(out), inside);
  }
  ASSERT_EQ(0, symlink(away.Sub("secret.txt").c_str(), Cache().Path("outlink").c_str()));
  const std::string line = "Refusing link [" + Cache().Path("walk/flink") + "] to [" +
                           away.Sub("secret.txt") + "]: it leads out of [";
  const int said = CountLogLines(line);
  kwtest::OpenedFiles opened(away.Path());
  bool ok = true;
  std::vector<UpdatePatches::File> out;
  int gated = 0;
  // The read's open (the walk's own look at the link opens no descriptor to read).
  ASSERT_TRUE(kwtest::RunWithOpenGate(
      [&] {
        KWUpdateCache cache(0x7411, false);
        ok = cache.CalculateFileCksumForDir(Cache().Path("walk"), "", false, true, out);
      },
      "flink", O_NONBLOCK,
      [&] {
        ASSERT_EQ(0, ::rename(Cache().Path("outlink").c_str(), Cache().Path("walk/flink").c_str()));
      },
      &gated));
  EXPECT_EQ(1, gated);
  EXPECT_FALSE(ok);
  EXPECT_GT(CountLogLines(line), said) << line;
  EXPECT_EQ(0u, opened.Take());
  for (const UpdatePatches::File& e : out) {
    EXPECT_NE(e.getName(), "flink");
    EXPECT_NE(e.getChecksum(), kwtest::WinChecksumText("secret")) << e.getName();
  }
}

TEST_F(Checksums, MissingFolderFails) {
  KWUpdateCache cache(15, false);
  std::vector<UpdatePatches::File> out;
  EXPECT_FALSE(cache.CalculateFileCksumForDir(Root(), "no-such-folder", false, true, out));
  EXPECT_TRUE(out.empty());
  EXPECT_GE(CountLogLines("Cannot walk through [" + Root() + "/no-such-folder]"), 1);
  // The pool was released: the key is gone from the table.
  EXPECT_FALSE(cache.ReleaseCheckFileTP(15));
}

TEST_F(Checksums, UnreadableFileFailsTheFolderAndKeepsTheOthers) {
  for (int i = 0; i < 20; ++i)
    Cache().WriteFile("r/f" + std::to_string(i), "content " + std::to_string(i));
  std::string locked = Cache().Path("r/locked");
  Cache().WriteFile("r/locked", "locked");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  std::string folder = Cache().Path("r");
  std::string failures = kwtest::RunUnprivileged([&]() {
    std::string f;
    KWUpdateCache cache(16, false);
    std::vector<UpdatePatches::File> out;
    KW_CHILD_CHECK(f, !cache.CalculateFileCksumForDir(folder, "", false, true, out));
    std::map<std::string, std::string> got;
    for (const auto& e : out) got[e.getName()] = e.getChecksum();
    KW_CHILD_CHECK(f, got.count("locked") == 0);
    // Entries already computed stay, each with its right checksum.
    for (const auto& e : got)
      KW_CHILD_CHECK(f, e.second == kwtest::WinChecksumText("content " + e.first.substr(1)));
    return f;
  });
  EXPECT_EQ("", failures);
}

TEST_F(Checksums, UnreadableSubFolderFailsTheWalkOnEveryPoolSize) {
  // A folder deep in the tree that cannot be read fails the folder checksum
  // as a failed walk does, whichever pool thread meets it; the entries
  // computed meanwhile keep their own checksums.
  for (int d = 0; d < 12; ++d)
    for (int i = 0; i < 30; ++i)
      Cache().WriteFile("u/d" + std::to_string(d) + "/f" + std::to_string(i),
                        "content " + std::to_string(d * 100 + i));
  Cache().WriteFile("u/d7/inner/locked/hidden", "hidden");
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(0, chmod(Cache().Path("u/d7/inner/locked").c_str(), 0));
  const std::string folder = Cache().Path("u");
  for (unsigned long long threads : {1ull, 8ull}) {
    ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", threads));
    const int before = CountLogLines("Cannot walk through [" + folder + "] with return [");
    std::string failures = kwtest::RunUnprivileged([&]() {
      std::string f;
      KWUpdateCache cache(0x7200 + threads, false);
      std::vector<UpdatePatches::File> out;
      KW_CHILD_CHECK(f, !cache.CalculateFileCksumForDir(folder, "", false, true, out));
      for (const auto& e : out) {
        const std::string& name = e.getName();
        KW_CHILD_CHECK(f, name.find("hidden") == std::string::npos);
        const size_t slash = name.find("/f");
        KW_CHILD_CHECK(f, slash != std::string::npos);
        if (slash == std::string::npos) continue;
        const int d = std::stoi(name.substr(1, slash - 1));
        const int i = std::stoi(name.substr(slash + 2));
        KW_CHILD_CHECK(f, e.getChecksum() ==
                              kwtest::WinChecksumText("content " + std::to_string(d * 100 + i)));
      }
      return f;
    });
    EXPECT_EQ("", failures) << threads << " threads";
    EXPECT_EQ(before + 1, CountLogLines("Cannot walk through [" + folder + "] with return ["))
        << threads << " threads";
  }
}

// The failure rows of a folder checksum's walk, on one and on eight threads:
// a sub-folder that cannot be opened, one that opens but cannot be listed,
// one whose names can be listed but whose entries cannot be reached, and a
// chain deeper than the walk goes (256 levels below the walked folder).
// Each folder walked: a.txt, b.txt, sub/c.txt, sub/<row's folder>, z/z.txt.
TEST_F(Checksums, WalkFailureRows) {
  enum Fault { kLocked, kNotListable, kNoSearch, kTooDeep };
  struct Row {
    const char* label;
    Fault fault;
    bool ok;               // the folder checksum's answer
    bool walkLine;         // "Cannot walk through [...]" for EACCES (0x80070005)
    const char* fileLine;  // a line naming hidden.txt below sub/blocked ("" for none)
  };
  const Row rows[] = {
      {"sub-folder not openable", kLocked, false, true, ""},
      {"sub-folder not listable", kNotListable, false, true, ""},
      {"sub-folder listed, its entries out of reach", kNoSearch, false, false,
       "Failed to caluculate checksum for File [%s/sub/blocked/hidden.txt] "},
      {"chain deeper than the walk goes", kTooDeep, true, false, ""},
  };
  const std::map<std::string, std::string> around = {
      {"a.txt", "a"}, {"b.txt", "bb"}, {"sub/c.txt", "ccc"}, {"z/z.txt", "zzzz"}};
  std::string deepFolder, deepLeaf;  // of the too-deep row, relative to its folder
  for (int i = 0; i < 255; ++i) deepLeaf += "e/";
  deepLeaf += "leaf";
  for (int i = 0; i < 256; ++i) deepFolder += (i == 0 ? "d" : "/d");

  for (const Row& row : rows) {
    const std::string rel = "rows/" + std::to_string(static_cast<int>(row.fault));
    for (const auto& f : around) Cache().WriteFile(rel + "/" + f.first, f.second);
    if (row.fault != kTooDeep) Cache().WriteFile(rel + "/sub/blocked/hidden.txt", "hidden");
  }
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(0, chmod(Cache().Path("rows/0/sub/blocked").c_str(), 0));
  ASSERT_EQ(0, chmod(Cache().Path("rows/2/sub/blocked").c_str(), 0600));
  ASSERT_TRUE(kwtest::MakeDeepChain(Cache().Path("rows/3/sub"), "e", 255));
  ASSERT_TRUE(kwtest::MakeDeepChain(Cache().Path("rows/3/sub"), "d", 256));

  for (const Row& row : rows) {
    for (unsigned long long threads : {1ull, 8ull}) {
      SCOPED_TRACE(std::string(row.label) + " on " + std::to_string(threads) + " threads");
      ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", threads));
      const std::string folder =
          Cache().Path("rows/" + std::to_string(static_cast<int>(row.fault)));
      const std::string walkLine =
          "Cannot walk through [" + folder + "] with return [-2147024891], continuing.";
      char fileLine[4096] = "";
      if (row.fileLine[0] != '\0')
        std::snprintf(fileLine, sizeof fileLine, row.fileLine, folder.c_str());
      const std::string tooDeepLine = "Folder [" + folder + "/sub/" + deepFolder +
                                      "] is more than [256] levels deep, not walking it";
      const int walkBefore = CountLogLines(walkLine);
      const int fileBefore = fileLine[0] ? CountLogLines(fileLine) : 0;
      const int deepBefore = CountLogLines(tooDeepLine);
      auto run = [&]() {
        std::string f;
        KWUpdateCache cache(0x7300 + threads, false);
        std::vector<UpdatePatches::File> out;
        const bool ok = cache.CalculateFileCksumForDir(folder, "", false, true, out);
        KW_CHILD_CHECK(f, ok == row.ok);
        std::map<std::string, std::string> want;
        for (const auto& e : around) want[e.first] = kwtest::WinChecksumText(e.second);
        if (row.fault == kTooDeep) {
          want["sub/" + deepLeaf] = kwtest::WinChecksumText("leaf");
          std::map<std::string, std::string> got;
          for (const auto& e : out) got[e.getName()] = e.getChecksum();
          KW_CHILD_CHECK(f, got == want);
          KW_CHILD_CHECK(f, got.size() == out.size());
        } else {
          // A failed walk keeps the entries computed before it stopped, each
          // its own; nothing below the folder it could not walk.
          for (const auto& e : out) {
            const auto it = want.find(e.getName());
            KW_CHILD_CHECK(f, it != want.end() && it->second == e.getChecksum());
          }
        }
        return f;
      };
      if (row.fault == kNotListable) kwtreetest::FailListingOf("blocked", EACCES);
      const std::string failures =
          (row.fault == kLocked || row.fault == kNoSearch) ? kwtest::RunUnprivileged(run) : run();
      kwtreetest::FailListingOf("", 0);
      EXPECT_EQ("", failures);
      EXPECT_EQ(walkBefore + (row.walkLine ? 1 : 0), CountLogLines(walkLine));
      if (fileLine[0]) {
        EXPECT_EQ(fileBefore + 1, CountLogLines(fileLine));
      }
      EXPECT_EQ(deepBefore + (row.fault == kTooDeep ? 1 : 0), CountLogLines(tooDeepLine));
    }
  }
  EXPECT_TRUE(kwtest::RemoveDeepChain(Cache().Path("rows/3/sub"), "d"));
  EXPECT_TRUE(kwtest::RemoveDeepChain(Cache().Path("rows/3/sub"), "e"));
  chmod(Cache().Path("rows/0/sub/blocked").c_str(), 0755);
  chmod(Cache().Path("rows/2/sub/blocked").c_str(), 0755);
}

TEST_F(Checksums, ManyFilesOnAPoolOfEight) {
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", 8));
  for (int d = 0; d < 20; ++d)
    for (int i = 0; i < 50; ++i)
      Cache().WriteFile("many/d" + std::to_string(d) + "/f" + std::to_string(i),
                        RandomBytes(static_cast<size_t>((d * 50 + i) % 700), d * 1000 + i));
  KWUpdateCache cache(0x100000017ULL, false);
  std::vector<UpdatePatches::File> out;
  ASSERT_TRUE(cache.CalculateFileCksumForDir(Cache().Path("many"), "", true, true, out));
  EXPECT_EQ(1000u, out.size());
  EXPECT_EQ(kwtest::TreeChecksums(Cache().Path("many"), true, true), AsMap(out));
  EXPECT_GE(CountLogLines("Overriding thread pool size with value from registry : 8"), 1);
}

// The files below folder in the order a walk on one thread meets them:
// each folder's entries in the order the file system lists them, a folder's
// files and sub-folders where they stand in it; links and special files left
// out. Names relative to base.
void WalkOrder(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
  const std::string folder = rel.empty() ? base : base + "/" + rel;
  DIR* dir = opendir(folder.c_str());
  ASSERT_NE(nullptr, dir) << folder;
  std::vector<std::string> names;
  while (struct dirent* de = readdir(dir)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string relName = rel.empty() ? name : rel + "/" + name;
    struct stat st;  // a link followed, as the walk follows one inside its root
    ASSERT_EQ(0, stat((base + "/" + relName).c_str(), &st));
    if (S_ISDIR(st.st_mode))
      WalkOrder(base, relName, out);
    else if (S_ISREG(st.st_mode))
      out.push_back(relName);
  }
}

TEST_F(Checksums, TreeOfUnevenDepthOnOneAndOnEightThreads) {
  // Sub-folders of uneven depth, a few empty ones, folders of more files than
  // one thread takes at a time, links out of the tree (inside its root) and a pipe: the walk
  // spread over the pool threads must list every file once, with its own
  // checksum, in the order of a walk on one thread, as that walk does.
  std::map<std::string, std::string> contents;
  auto add = [&](const std::string& rel, const std::string& data) {
    Cache().WriteFile("tree/" + rel, data);
    contents[rel] = data;
  };
  add("top.txt", "top");
  add("zero", "");
  for (int i = 0; i < 150; ++i)  // several runs of one folder
    add("wide/w" + std::to_string(i), RandomBytes(static_cast<size_t>(i * 13 % 900), 7000 + i));
  add("a/b/c/d/e/f/g/deep.bin", RandomBytes(5000, 9));
  add("a/b/side.txt", "side");
  for (int d = 0; d < 24; ++d) {
    std::string folder = "f" + std::to_string(d);
    for (int i = 0; i < d % 7; ++i)
      add(folder + "/x" + std::to_string(i),
          RandomBytes(static_cast<size_t>(d * 31 + i), d * 100 + i));
    for (int level = 0; level < d % 4; ++level) {
      folder += "/s" + std::to_string(level);
      add(folder + "/y", RandomBytes(static_cast<size_t>(64 + d + level), 3000 + d * 10 + level));
    }
  }
  for (const char* empty : {"empty", "a/b/c/empty", "deep/er/est/empty", "f5/empty"})
    ASSERT_TRUE(std::filesystem::create_directories(Cache().Path(std::string("tree/") + empty)));
  Cache().WriteFile("outside/secret.txt", "secret");
  ASSERT_EQ(0, symlink(Cache().Path("outside").c_str(), Cache().Path("tree/a/b/out").c_str()));
  ASSERT_EQ(0, symlink(Cache().Path("outside/secret.txt").c_str(),
                       Cache().Path("tree/f3/secret.txt").c_str()));
  // Both links stay inside the root: listed under their names.
  contents["a/b/out/secret.txt"] = "secret";
  contents["f3/secret.txt"] = "secret";
  ASSERT_EQ(0, mkfifo(Cache().Path("tree/a/b/c/pipe").c_str(), 0600));

  std::vector<std::string> order;
  WalkOrder(Cache().Path("tree"), "", order);
  ASSERT_EQ(contents.size(), order.size());
  // Debug lines of every file would only slow the test down.
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 0));

  struct Case {
    unsigned long long threads;
    bool unix;
  };
  const Case cases[] = {{1, false}, {1, true}, {8, false}, {8, true}};
  uint64_t job = 0x7100;
  for (const Case& c : cases) {
    ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", c.threads));
    KWUpdateCache cache(++job, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.CalculateFileCksumForDir(Root(), "tree", c.unix, true, out))
        << c.threads << " threads";
    std::vector<std::string> names;
    for (const UpdatePatches::File& f : out) {
      names.push_back(f.getName().substr(std::string("tree/").size()));
      const auto it = contents.find(names.back());
      ASSERT_NE(contents.end(), it) << f.getName();
      EXPECT_EQ(c.unix ? kwtest::UnixChecksumText(it->second) : kwtest::WinChecksumText(it->second),
                f.getChecksum())
          << f.getName() << " on " << c.threads << " threads";
    }
    EXPECT_EQ(order, names) << c.threads << " threads";
  }
}

TEST_F(Checksums, LargeFilesAmongSmallOnesInOneBatch) {
  // A pool thread about to read a large file hands the rest of its batch on:
  // every file still gets exactly one entry, in both forms.
  ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "nThreadPoolSizeCheck", 3));
  for (int i = 0; i < 12; ++i) {
    Cache().WriteFile("mix/s" + std::to_string(i), RandomBytes(100 + i, 50 + i));
    if (i % 3 == 0)
      Cache().WriteFile("mix/l" + std::to_string(i), RandomBytes((4u << 20) + i, 90 + i));
  }
  for (bool unix : {false, true}) {
    KWUpdateCache cache(0x100000031ULL, false);
    std::vector<UpdatePatches::File> out;
    ASSERT_TRUE(cache.CalculateFileCksumForDir(Cache().Path("mix"), "", unix, true, out));
    EXPECT_EQ(16u, out.size());
    EXPECT_EQ(kwtest::TreeChecksums(Cache().Path("mix"), unix, true), AsMap(out));
  }
}

TEST_F(Checksums, ConcurrentFolderChecksumsOfOneJobShareThePool) {
  for (int i = 0; i < 200; ++i) {
    Cache().WriteFile("one/f" + std::to_string(i), RandomBytes(200 + i, i));
    Cache().WriteFile("two/g" + std::to_string(i), RandomBytes(300 + i, 1000 + i));
  }
  const uint64_t job = 4242;
  KWUpdateCache holder(job, false);
  // Hold the pool so that both folder checksums find it.
  KwThreadPool* pool = holder.GetCheckFileTP(static_cast<uint32_t>(job));
  ASSERT_NE(nullptr, pool);

  std::vector<UpdatePatches::File> outOne, outTwo;
  bool okOne = false, okTwo = false;
  std::thread first([&]() {
    KWUpdateCache cache(job, false);
    okOne = cache.CalculateFileCksumForDir(Cache().Path("one"), "", false, true, outOne);
  });
  std::thread second([&]() {
    KWUpdateCache cache(job, false);
    okTwo = cache.CalculateFileCksumForDir(Cache().Path("two"), "", false, true, outTwo);
  });
  first.join();
  second.join();
  EXPECT_TRUE(okOne);
  EXPECT_TRUE(okTwo);
  EXPECT_EQ(kwtest::TreeChecksums(Cache().Path("one"), false, true), AsMap(outOne));
  EXPECT_EQ(kwtest::TreeChecksums(Cache().Path("two"), false, true), AsMap(outTwo));

  // Still the same pool for the holder; its release is the last one.
  EXPECT_EQ(pool, holder.GetCheckFileTP(static_cast<uint32_t>(job)));
  EXPECT_TRUE(holder.ReleaseCheckFileTP(static_cast<uint32_t>(job)));
  EXPECT_TRUE(holder.ReleaseCheckFileTP(static_cast<uint32_t>(job)));
  EXPECT_FALSE(holder.ReleaseCheckFileTP(static_cast<uint32_t>(job)));
}

// ---------------------------------------------------------------------------
// The pool table

TEST_F(Checksums, PoolReferenceCountAndRelease) {
  KWUpdateCache cache(0x500000009ULL, false);
  // Releasing a key that was never taken.
  EXPECT_FALSE(cache.ReleaseCheckFileTP(12345));
  EXPECT_GE(CountLogLines("Failed to Release CheckFileTP."), 1);

  // Job ids that differ only above bit 31 share a pool.
  KWUpdateCache other(0x9ULL, false);
  KwThreadPool* a = cache.GetCheckFileTP(9);
  KwThreadPool* b = other.GetCheckFileTP(9);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(cache.ReleaseCheckFileTP(9));
  EXPECT_TRUE(other.ReleaseCheckFileTP(9));
  EXPECT_FALSE(other.ReleaseCheckFileTP(9));

  // A new holder after the last release gets a new pool that works.
  KwThreadPool* c = cache.GetCheckFileTP(9);
  ASSERT_NE(nullptr, c);
  EXPECT_TRUE(c->isInitialized());
  EXPECT_TRUE(cache.ReleaseCheckFileTP(9));
}

TEST_F(Checksums, PoolSizeFromTheRegistryIsBounded) {
  struct Case {
    bool seed;
    long long value;  // written with its sign
    const char* expectedLine;
  };
  const Case cases[] = {
      {false, 0, "Initializing thread pool size : 5"},
      {true, 0, "Initializing thread pool size : 5"},
      {true, 3, "Overriding thread pool size with value from registry : 3"},
      {true, 100000, "Overriding thread pool size with value from registry : 64"},
      // -1: a negative number gives the default, not the largest pool.
      {true, -1, "Initializing thread pool size : 5"},
  };
  uint32_t key = 600;
  for (const Case& c : cases) {
    kwtest::TempHostRoot host;  // a fresh registry and log for each case
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
    if (c.seed) {
      ASSERT_EQ(KWPlatformInfo().setRegInt("UpdateFlags", "nThreadPoolSizeCheck",
                                           static_cast<int>(c.value)),
                1);
    }
    KWUpdateCache cache(key, false);
    KwThreadPool* pool = cache.GetCheckFileTP(key);
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(1, CountLogLines(c.expectedLine)) << c.expectedLine;
    // The bounded pool still does work.
    Cache().WriteFile("p/x", "x");
    std::vector<UpdatePatches::File> out;
    EXPECT_TRUE(cache.CalculateFileCksumForDir(Cache().Path("p"), "", false, false, out));
    EXPECT_EQ(1u, out.size());
    EXPECT_TRUE(cache.ReleaseCheckFileTP(key));
    ++key;
  }
}

// ---------------------------------------------------------------------------
// Walk callback

TEST_F(Checksums, WalkCallbackRefusesBadInput) {
  EXPECT_EQ(static_cast<int32_t>(0x80000008),
            CalcCheckSum("/x", "y", false, nullptr).GetErrorCode());

  KWUpdateCache cache(21, false);
  KwThreadPool* pool = cache.GetCheckFileTP(21);
  ASSERT_NE(nullptr, pool);
  WalkKit walk(cache, pool, Root() + "/base", Root());
  CalcChecksumParams& context = walk.context;
  std::vector<UpdatePatches::File>& results = walk.results;

  EXPECT_FALSE(
      CalcCheckSum(Root().c_str(), "folder", true, &context).IsError());  // folders: nothing to do
  EXPECT_EQ(static_cast<int32_t>(0x80000008),
            CalcCheckSum(nullptr, "f", false, &context).GetErrorCode());
  // A file outside the base folder (also a sibling whose name only begins like it).
  EXPECT_EQ(static_cast<int32_t>(0x80000024),
            CalcCheckSum("/elsewhere", "f", false, &context).GetErrorCode());
  EXPECT_EQ(static_cast<int32_t>(0x80000024),
            CalcCheckSum((Root() + "/base2").c_str(), "f", false, &context).GetErrorCode());

  // A queued item computes its entry.
  Cache().WriteFile("base/sub/f", "abc");
  EXPECT_FALSE(CalcCheckSum((Root() + "/base/sub").c_str(), "f", false, &context).IsError());
  ASSERT_TRUE(pool->waitForAllThreads(true, true, true, -1));
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ("sub/f", results[0].getName());
  EXPECT_EQ("891568578", results[0].getChecksum());

  // After a failure of the folder checksum, queued items compute nothing.
  walk.ok.store(false);
  EXPECT_FALSE(CalcCheckSum((Root() + "/base/sub").c_str(), "f", false, &context).IsError());
  ASSERT_TRUE(pool->waitForAllThreads(true, true, true, -1));
  EXPECT_EQ(1u, results.size());

  // A context that holds no root has nothing to reach the files from.
  walk.ok.store(true);
  context.root = nullptr;
  EXPECT_EQ(static_cast<int32_t>(0x80000008),
            CalcCheckSum((Root() + "/base/sub").c_str(), "f", false, &context).GetErrorCode());
  EXPECT_TRUE(cache.ReleaseCheckFileTP(21));
}

// The walk callback's files are read below the root the walk's owner holds:
// a root renamed after it was taken is read where it stands, and the file
// now standing at its old name is never read.
TEST_F(Checksums, WalkCallbackReadsBelowTheHeldRoot) {
  Cache().WriteFile("base/sub/f", "abc");
  KWUpdateCache cache(22, false);
  KwThreadPool* pool = cache.GetCheckFileTP(22);
  ASSERT_NE(nullptr, pool);
  WalkKit walk(cache, pool, Root() + "/base", Root());
  ASSERT_EQ(0, rename(Root().c_str(), (Root() + ".moved").c_str()));
  Cache().WriteFile("base/sub/f", "at the name");
  EXPECT_FALSE(CalcCheckSum((Root() + "/base/sub").c_str(), "f", false, &walk.context).IsError());
  ASSERT_TRUE(pool->waitForAllThreads(true, true, true, -1));
  ASSERT_EQ(1u, walk.results.size());
  EXPECT_EQ("891568578", walk.results[0].getChecksum());  // the CRC of "abc"
  EXPECT_TRUE(cache.ReleaseCheckFileTP(22));
  ASSERT_EQ(0, system(("rm -rf '" + Root() + "'").c_str()));
  ASSERT_EQ(0, rename((Root() + ".moved").c_str(), Root().c_str()));
}
