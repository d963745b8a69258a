// Archive extraction: real archives written with the archive library, hostile
// entries, and what a failed extraction leaves behind.
#include "platform/C7zip.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwTreeWalk.h"
#include "support/ArchiveMaker.h"
#include "support/LinkSwapper.h"
#include "support/RunProgram.h"
#include "support/TempHostRoot.h"

using kwtest::ArchiveEntry;
using kwtest::ArchiveFormat;

namespace {

// Every object below root: relative name -> kind and content (files), link
// target (links), or "dir".
void Snapshot(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>& out) {
  // An empty rel stands for the root itself; handling it apart keeps the map's keys free of a
  // leading slash.
  std::string folder = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened adds nothing, so a missing root gives the same empty map as an
  // empty folder. Tests that need the folder to exist must check that separately.
  if (!dir) return;
  while (struct dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + childRel;
    struct stat st;
    // lstat describes the link and not its target, so a link is recorded as a link and never
    // entered. The walk therefore stays below root even when a link leads out of it.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
      // readlink writes no terminating zero, so the text is built from the returned length; a
      // failed call gives an empty target.
      out[childRel] = "link:" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      // The folder gets its own entry before its contents are read, so an empty folder left behind
      // also shows up in a comparison.
      out[childRel] = "dir";
      Snapshot(root, childRel, out);
    } else {
      out[childRel] = "file:" + kwtest::ReadTextFile(path);
    }
  }
  closedir(dir);
}

// The map is ordered by name, so two snapshots compare equal whatever order readdir gave the names
// in.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Snapshot(root, "", out);
  return out;
}

// The mask 07777 keeps the set-ID and sticky bits along with the nine permission bits, so tests
// can see whether they were dropped. A path that cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test three sibling folders in one temporary folder: the base folder handed to C7zip,
// the destination, and an outside folder that extractions must not touch. Because they are
// siblings, "../outside" in an archive entry leads from the destination straight to the outside
// folder.
class C7zipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = m_root + "/base";
    m_dest = m_root + "/dest";
    m_outside = m_root + "/outside";
    mkdir(m_base.c_str(), 0755);
    mkdir(m_dest.c_str(), 0755);
    mkdir(m_outside.c_str(), 0755);
  }

  // The stem may carry a folder, as "held/good" does, to place the archive elsewhere below m_root.
  // Two calls with the same format and stem write to the same path, so a later archive takes the
  // place of the earlier one. A failure to write is reported but the path is still returned.
  std::string Archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries,
                      const std::string& stem = "a") {
    std::string path = m_root + "/" + stem + "." + kwtest::ArchiveExtension(format);
    std::string why;
    EXPECT_TRUE(kwtest::WriteArchive(path, format, entries, &why)) << why;
    return path;
  }

  // Each call uses a new C7zip, so nothing carries over between extractions. FORMAT_ZIP is passed
  // whatever the archive really is; the tar and 7z tests pass only because extraction does not
  // depend on it. An error from Initialize is returned like one from the extraction, so tests of a
  // particular refusal also look at its text.
  CTqError Extract(const std::string& archive, const std::string& dest) {
    C7zip zip(m_base, C7zip::FORMAT_ZIP);
    CTqError err = zip.Initialize();
    if (err.IsError()) return err;
    return zip.ExtractFilesWithFullPathsFromArchive(archive, dest);
  }

  // The counterpart of Extract for the command-line form: the archive, output folder and switches
  // all come from the one string.
  CTqError Run(const std::string& command) {
    C7zip zip(m_base, C7zip::FORMAT_ZIP);
    CTqError err = zip.Initialize();
    if (err.IsError()) return err;
    return zip.RunCommandLine(command);
  }

  // Must stay declared before m_root, which is initialized from its path; members are initialized
  // in the order of their declaration.
  kwtest::TempFolder m_folder{"kw7ztest"};
  const std::string m_root = m_folder.Path();
  std::string m_base, m_dest, m_outside;
};

TEST_F(C7zipTest, InitializeNeedsBaseFolderAndKnownFormat) {
  EXPECT_FALSE(C7zip(m_base, C7zip::FORMAT_ZIP).Initialize().IsError());
  EXPECT_TRUE(C7zip(m_root + "/missing", C7zip::FORMAT_ZIP).Initialize().IsError());
  EXPECT_TRUE(C7zip("", C7zip::FORMAT_ZIP).Initialize().IsError());
  // The cast makes an enum value that is none of the known formats, with a base folder that is
  // fine, so the format alone causes the error.
  EXPECT_TRUE(C7zip(m_base, static_cast<C7zip::CompressionFormat>(99)).Initialize().IsError());

  // Initialize is deliberately left out here: extraction must fail on an object that is not ready,
  // even with a good archive, and write nothing.
  C7zip notReady(m_base, C7zip::FORMAT_ZIP);
  std::string archive = Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("f", "x")});
  EXPECT_TRUE(notReady.ExtractFilesWithFullPathsFromArchive(archive, m_dest).IsError());
  EXPECT_TRUE(Snapshot(m_dest).empty());
}

// Adds the archive format as a parameter, so each TEST_P below runs once for each format listed in
// the instantiation.
class C7zipFormatTest : public C7zipTest, public ::testing::WithParamInterface<ArchiveFormat> {};

TEST_P(C7zipFormatTest, ExtractsWholeTreeWithFolderNames) {
  std::string binary;
  // 7919 leaves 239 when divided by 256, and 239 is odd, so the low byte passes through all 256
  // values in every 256 steps: 0, 239, 222 and so on. Zero bytes and line ends are thus among the
  // content, and any text handling of the data would change it.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xff);
  std::vector<ArchiveEntry> entries = {
      ArchiveEntry::MakeFolder("pkg"),         ArchiveEntry::MakeFile("pkg/readme.txt", "hello\n"),
      ArchiveEntry::MakeFolder("pkg/bin"),     ArchiveEntry::MakeFile("pkg/bin/tool", binary, 0755),
      ArchiveEntry::MakeFile("pkg/empty", ""), ArchiveEntry::MakeFile("top with blank.txt", "t"),
  };
  std::string archive = Archive(GetParam(), entries);
  // This file is not in the archive; it must survive, since an extraction adds to the destination
  // and does not replace it.
  kwtest::WriteTextFile(m_dest + "/kept.txt", "old");

  CTqError err = Extract(archive, m_dest);
  ASSERT_FALSE(err.IsError()) << err.AsString();

  auto snap = Snapshot(m_dest);
  std::map<std::string, std::string> want = {
      {"kept.txt", "file:old"},           {"pkg", "dir"},
      {"pkg/readme.txt", "file:hello\n"}, {"pkg/bin", "dir"},
      {"pkg/bin/tool", "file:" + binary}, {"pkg/empty", "file:"},
      {"top with blank.txt", "file:t"},
  };
  // Comparing the whole map finds extra objects as well as missing ones, for example a staging
  // folder left in the destination.
  EXPECT_EQ(want, snap);
  EXPECT_EQ(0755u, ModeOf(m_dest + "/pkg/bin/tool"));
}

TEST_P(C7zipFormatTest, RefusesNamesThatEscapeAndChangesNothing) {
  // From m_dest the first name leads to m_root/escaped.txt. The second leads there too, as its
  // first ".." only cancels "sub". The third ignores the destination altogether.
  const std::vector<std::string> hostile = {"../escaped.txt", "sub/../../escaped.txt",
                                            "/tmp/kw7z-abs-escape.txt"};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    kwtest::WriteTextFile(m_dest + "/kept.txt", "old");
    auto before = Snapshot(m_dest);
    std::string archive = Archive(
        GetParam(), {ArchiveEntry::MakeFile("good.txt", "g"), ArchiveEntry::MakeFile(name, "bad")});
    CTqError err = Extract(archive, m_dest);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(before, Snapshot(m_dest));  // "good.txt" was not moved in either
    EXPECT_NE(0, access((m_root + "/escaped.txt").c_str(), F_OK));
    EXPECT_NE(0, access("/tmp/kw7z-abs-escape.txt", F_OK));
    // This path lies outside the temporary folder, so the fixture's cleanup would not remove it. A
    // file left by one failing round would otherwise make the later rounds and formats fail as
    // well.
    unlink("/tmp/kw7z-abs-escape.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, C7zipFormatTest,
                         ::testing::Values(ArchiveFormat::Zip, ArchiveFormat::SevenZip,
                                           ArchiveFormat::Tar, ArchiveFormat::TarGz),
                         [](const ::testing::TestParamInfo<ArchiveFormat>& info) {
                           switch (info.param) {
                             case ArchiveFormat::Zip:
                               return std::string("Zip");
                             case ArchiveFormat::SevenZip:
                               return std::string("SevenZip");
                             case ArchiveFormat::Tar:
                               return std::string("Tar");
                             case ArchiveFormat::TarGz:
                               return std::string("TarGz");
                           }
                           // Reached only by a value matching none of the cases; without it the
                           // lambda could end without returning a string.
                           return std::string("Unknown");
                         });

// Builds 22 folders of 200 characters: 22 * 201 + 1 = 4423 characters. Each part is within the
// usual 255-byte limit for a single name, but the whole exceeds Linux's path limit of 4096, so it
// is the total length that is tested.
std::string LongName() {
  std::string name;
  for (int i = 0; i < 22; ++i) name += std::string(200, 'd') + "/";
  return name + "f";
}

struct HostileCase {
  const char* what;
  std::vector<ArchiveEntry> entries;
};

TEST_F(C7zipTest, RefusesLinksAndSpecialFilesThatReachOut) {
  const std::string out = m_outside;
  // The chain case passes a check of the text alone: "b/../../outside" below d1/d2 reads as
  // d1/outside. But b leads to the top-level x, so the first ".." gives the top and the second
  // leaves it, ending in the outside folder. The hard link to a link is similar: "../../x" is
  // harmless in a/b, but the same link named l2 at the top would climb out.
  std::vector<HostileCase> cases = {
      {"absolute link", {ArchiveEntry::MakeSymlink("l", out)}},
      {"link climbing out", {ArchiveEntry::MakeSymlink("l", "../outside")}},
      {"link out then file through it",
       {ArchiveEntry::MakeSymlink("l", out), ArchiveEntry::MakeFile("l/planted.txt", "x")}},
      {"in-tree link then file through it",
       {ArchiveEntry::MakeFolder("d"), ArchiveEntry::MakeSymlink("l", "d"),
        ArchiveEntry::MakeFile("l/f.txt", "x")}},
      {"link chain climbing out",
       {ArchiveEntry::MakeFolder("d1"), ArchiveEntry::MakeFolder("d1/d2"),
        ArchiveEntry::MakeFolder("x"), ArchiveEntry::MakeSymlink("d1/d2/b", "../../x"),
        ArchiveEntry::MakeSymlink("d1/d2/c", "b/../../outside")}},
      // A link whose text stays inside but whose in-tree links climb out
      // (p and a/p lead to their own folders), to the outside victim; a
      // file of the same name after it replaces the link, never writes
      // through it; an absolute link refuses the archive at the end.
      {"link climbing out through in-tree links, then a file of its name",
       {ArchiveEntry::MakeFolder("a"), ArchiveEntry::MakeSymlink("p", "."),
        ArchiveEntry::MakeSymlink("a/p", "."),
        ArchiveEntry::MakeSymlink("a/l", "p/../p/../../outside/victim.txt"),
        ArchiveEntry::MakeFile("a/l", "planted"), ArchiveEntry::MakeSymlink("z", out)}},
      {"hard link out", {ArchiveEntry::MakeHardlink("h", "../outside/victim.txt")}},
      {"hard link absolute", {ArchiveEntry::MakeHardlink("h", out + "/victim.txt")}},
      {"hard link to a link",
       {ArchiveEntry::MakeFolder("a"), ArchiveEntry::MakeFolder("a/b"),
        ArchiveEntry::MakeFile("x", "x"), ArchiveEntry::MakeSymlink("a/b/l", "../../x"),
        ArchiveEntry::MakeHardlink("l2", "a/b/l")}},
      {"fifo", {ArchiveEntry::MakeSpecial(ArchiveEntry::Fifo, "pipe")}},
      {"device", {ArchiveEntry::MakeSpecial(ArchiveEntry::CharDevice, "null")}},
      {"name too long", {ArchiveEntry::MakeFile(LongName(), "x")}},
  };
  // The hard-link cases and the climbing link aim at this file, so it must exist before the first
  // round; its bytes are part of the outside snapshot.
  kwtest::WriteTextFile(m_outside + "/victim.txt", "victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kwtest::WriteTextFile(m_dest + "/kept.txt", "old");
    auto before = Snapshot(m_dest);
    auto outsideBefore = Snapshot(m_outside);
    // Tar is used because it can carry symbolic links, hard links, FIFOs and device entries, all
    // of which the cases need.
    std::string archive = Archive(ArchiveFormat::Tar, c.entries);
    CTqError err = Extract(archive, m_dest);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(before, Snapshot(m_dest));
    EXPECT_EQ(outsideBefore, Snapshot(m_outside));
  }
}

// "../lib" contains a ".." and is still allowed, because from bin it resolves to lib inside the
// destination. What counts is where a link leads, not whether its text climbs.
TEST_F(C7zipTest, KeepsLinksThatStayInside) {
  std::string archive =
      Archive(ArchiveFormat::Tar,
              {ArchiveEntry::MakeFolder("lib"), ArchiveEntry::MakeFile("lib/libx.so.1", "so"),
               ArchiveEntry::MakeSymlink("lib/libx.so", "libx.so.1"),
               ArchiveEntry::MakeFolder("bin"), ArchiveEntry::MakeSymlink("bin/lib", "../lib"),
               ArchiveEntry::MakeHardlink("lib/libx.copy", "lib/libx.so.1")});
  CTqError err = Extract(archive, m_dest);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  // Looking up a missing name with [] gives an empty string, so an object that was not extracted
  // fails the comparison below and does not crash the test.
  auto snap = Snapshot(m_dest);
  EXPECT_EQ("link:libx.so.1", snap["lib/libx.so"]);
  EXPECT_EQ("link:../lib", snap["bin/lib"]);
  EXPECT_EQ("file:so", snap["lib/libx.copy"]);
}

// Files and folders keep the modification time the archive gives them (an
// archive made by GNU tar with a fixed time).
TEST_F(C7zipTest, KeepsTheArchivedTimes) {
  kwtest::WriteTextFile(m_root + "/src/d/f", "x");
  const std::string archive = m_root + "/timed.tar";
  std::string out, err;
  // The time is given to tar as seconds since the epoch. It lies far in the past, so a file merely
  // stamped at extraction cannot match it by chance.
  ASSERT_EQ(
      kwtest::System({"tar", "--mtime=@1000000000", "-C", m_root + "/src", "-cf", archive, "d"},
                     &out, &err, 60),
      0)
      << err;
  ASSERT_FALSE(Extract(archive, m_dest).IsError());
  // The folder is checked along with its file because creating d/f changes the time of d. The
  // folder's time holds only if it is set once its contents are in place.
  for (const char* name : {"d", "d/f"}) {
    struct stat st;
    ASSERT_EQ(lstat((m_dest + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mtime, 1000000000) << name;
  }
}

TEST_F(C7zipTest, DropsSetIdAndStickyBits) {
  // The leading octal digit holds the special bits: 4 is set-user-ID, 2 set-group-ID and 1 sticky.
  // So 03775 must become 0775, 04755 must become 0755 and 02711 must become 0711, with the
  // ordinary permission bits unchanged.
  std::string archive = Archive(ArchiveFormat::Tar, {ArchiveEntry::MakeFolder("d", 03775),
                                                     ArchiveEntry::MakeFile("d/suid", "x", 04755),
                                                     ArchiveEntry::MakeFile("d/sgid", "x", 02711)});
  CTqError err = Extract(archive, m_dest);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_EQ(0775u, ModeOf(m_dest + "/d"));
  EXPECT_EQ(0755u, ModeOf(m_dest + "/d/suid"));
  EXPECT_EQ(0711u, ModeOf(m_dest + "/d/sgid"));
}

// The form that takes the archive's folder and the destination as its
// caller holds them: a good archive lands in the destination held, even
// once it was renamed away and another folder made at its name; an archive
// name that is empty, a FIFO (refused at once, never waited on) or a link
// leading out of the folder held is refused, and nothing is written.
TEST_F(C7zipTest, TheHeldFormOpensTheArchiveInItsFolderAndRefusesWhatIsNoArchive) {
  const std::string held = m_root + "/held";
  ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
  Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("f.txt", "x")}, "held/good");
  // Nothing ever opens the FIFO for writing, so an ordinary blocking open for reading would hang
  // the test here.
  ASSERT_EQ(mkfifo((held + "/pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(symlink((m_outside + "/out.zip").c_str(), (held + "/out.zip").c_str()), 0);
  // The link's target is a real, readable archive, so the refusal must come from where the link
  // leads and not from a missing file.
  Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("planted.txt", "x")}, "outside/out");
  struct Case {
    const char* name;
    std::string archive;
    const char* said;  // a text of the refusal; nullptr: extracted
  } cases[] = {
      {"good archive", "good.zip", nullptr},
      {"empty name", "", "Empty archive path"},
      {"fifo", "pipe.zip", "is not a file"},
      {"link leading out", "out.zip", "Refusing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = held + "/dest", moved = held + "/moved";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    kwfolder::Folder root, destination;
    // The order matters: both folders are reached while dest still has its name. After the rename
    // the handle stands for the folder now called moved, and the name dest belongs to a new, empty
    // folder. Code that went back to the path would write into that one.
    ASSERT_TRUE(kwfolder::Reach(held, held, kwfolder::kNone, root).IsSuccess());
    ASSERT_TRUE(kwfolder::Reach(root, dest, kwfolder::kNone, destination).IsSuccess());
    ASSERT_EQ(rename(dest.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    C7zip zip(m_base, C7zip::FORMAT_ZIP);
    ASSERT_TRUE(zip.Initialize().IsSuccess());
    const CTqError err = zip.ExtractFilesWithFullPathsFromArchive(root, c.archive, destination);
    if (c.said == nullptr) {
      EXPECT_TRUE(err.IsSuccess()) << err.AsString();
      EXPECT_EQ(kwtest::ReadTextFile(moved + "/f.txt"), "x");
    } else {
      EXPECT_TRUE(err.IsError());
      EXPECT_NE(err.AsString().find(c.said), std::string::npos) << err.AsString();
      // A missing folder would also give an empty snapshot, but moved is known to exist since the
      // rename above succeeded.
      EXPECT_TRUE(Snapshot(moved).empty());
    }
    EXPECT_TRUE(Snapshot(dest).empty()) << "written at the destination's name";
    // Both names must be free again, or the mkdir and rename of the next round would fail.
    std::filesystem::remove_all(dest);
    std::filesystem::remove_all(moved);
  }
}

// The forms that take the destination held write into that folder, however
// it is named meanwhile: renamed away (and another made at its name) after
// its caller reached it, the whole archive and the command (its -o naming
// the name) both land in the folder held, and nothing is made at the name.
TEST_F(C7zipTest, TheDestinationHeldIsWhereBothFormsWrite) {
  const std::string archive =
      Archive(ArchiveFormat::Zip,
              {ArchiveEntry::MakeFolder("a"), ArchiveEntry::MakeFile("a/setup.bin", "payload")});
  const std::string dest = m_root + "/held", moved = m_root + "/moved";
  // Lets both forms run through the same steps. They differ in where the file lands: the whole
  // archive keeps its folder, giving a/setup.bin, while the command "e" drops folder names, giving
  // setup.bin.
  struct Row {
    const char* what;
    std::function<CTqError(C7zip&, const kwfolder::Folder&)> run;
    const char* landed;  // where the payload lands below the folder held
  } rows[] = {
      {"whole archive",
       [&](C7zip& zip, const kwfolder::Folder& held) {
         return zip.ExtractFilesWithFullPathsFromArchive(archive, held);
       },
       "a/setup.bin"},
      {"command",
       [&](C7zip& zip, const kwfolder::Folder& held) {
         return zip.RunCommandLine("e \"" + archive + "\" -o\"" + dest + "\" -r setup.bin -y",
                                   held);
       },
       "setup.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    kwfolder::Folder held;
    // The handle must be taken before the rename below, since it is what ties the extraction to
    // the folder and not to its name.
    ASSERT_TRUE(kwfolder::Reach(m_root, dest, kwfolder::kNone, held).IsSuccess());
    ASSERT_EQ(rename(dest.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    C7zip zip(m_base, C7zip::FORMAT_ZIP);
    ASSERT_TRUE(zip.Initialize().IsSuccess());
    const CTqError err = row.run(zip, held);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(kwtest::ReadTextFile(moved + "/" + row.landed), "payload");
    EXPECT_TRUE(Snapshot(dest).empty()) << "written at the destination's name";
    std::filesystem::remove_all(dest);
    std::filesystem::remove_all(moved);
  }
}

TEST_F(C7zipTest, FailedExtractionKeepsWhatWasThere) {
  mkdir((m_dest + "/old").c_str(), 0755);
  kwtest::WriteTextFile(m_dest + "/old/a.txt", "A");
  kwtest::WriteTextFile(m_dest + "/data.txt", "D");
  auto before = Snapshot(m_dest);

  // A zip whose second half is missing.
  std::string big;
  // Random bytes hardly compress, so big.bin makes up nearly all of the archive. Cutting the file
  // in half therefore falls inside big.bin and also removes the zip's central directory, which
  // stands at the end.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(rand() & 0xff);
  std::string archive = Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("data.txt", "new"),
                                                     ArchiveEntry::MakeFile("big.bin", big)});
  std::string content = kwtest::ReadTextFile(archive);
  kwtest::WriteTextFile(archive, content.substr(0, content.size() / 2));
  EXPECT_TRUE(Extract(archive, m_dest).IsError());
  // The archive also held a complete data.txt with the text "new"; the comparison shows that it
  // did not replace the old one before the failure.
  EXPECT_EQ(before, Snapshot(m_dest));

  // Not an archive at all.
  kwtest::WriteTextFile(archive, "this is not an archive");
  EXPECT_TRUE(Extract(archive, m_dest).IsError());
  EXPECT_EQ(before, Snapshot(m_dest));

  // A missing archive.
  EXPECT_TRUE(Extract(m_root + "/missing.zip", m_dest).IsError());
  EXPECT_EQ(before, Snapshot(m_dest));

  // An archive file where the destination has a folder.
  archive = Archive(ArchiveFormat::Zip,
                    {ArchiveEntry::MakeFile("fresh.txt", "f"), ArchiveEntry::MakeFile("old", "x")});
  // The entry "old" is a file, but the destination has a folder of that name with a file in it.
  // "fresh.txt" has no such conflict, so its absence afterwards shows that a partly possible
  // extraction leaves nothing behind.
  EXPECT_TRUE(Extract(archive, m_dest).IsError());
  EXPECT_EQ(before, Snapshot(m_dest));
}

// An archive whose file lies as deep as the unpacked tree may go is
// unpacked; one a level deeper, and one far deeper than any path, are
// refused, leaving the destination as it was and no staging folder behind.
TEST_F(C7zipTest, ExtractionRefusesTreesDeeperThanItsWalksGo) {
  kwtest::WriteTextFile(m_dest + "/data.txt", "D");
  auto before = Snapshot(m_dest);
  // The permitted depth comes last on purpose: it fills the destination, after which the snapshot
  // taken before the loop would no longer match for the refused depths.
  for (int levels : {kwtree::kMaxPathWalkDepth + 1, 3000, kwtree::kMaxPathWalkDepth}) {
    SCOPED_TRACE(levels);
    std::string name;
    // Each level adds one folder, and the leaf is not counted. At 3000 levels the name has 3000 *
    // 2 + 4 = 6004 characters, beyond Linux's path limit of 4096.
    for (int i = 0; i < levels; ++i) name += "d/";
    name += "leaf";
    std::string archive = Archive(ArchiveFormat::Tar, {ArchiveEntry::MakeFile(name, "deep")},
                                  "deep" + std::to_string(levels));
    CTqError err = Extract(archive, m_dest);
    if (levels <= kwtree::kMaxPathWalkDepth) {
      EXPECT_TRUE(err.IsSuccess()) << err.AsString();
      EXPECT_EQ(kwtest::ReadTextFile(m_dest + "/" + name), "deep");
    } else {
      EXPECT_TRUE(err.IsError());
      EXPECT_EQ(before, Snapshot(m_dest));
    }
  }
}

// The offsets of the uncompressed size in a zip's local header and central
// directory record.
void SetZipDeclaredSize(std::string& zip, uint32_t size) {
  // Writes the size as four bytes with the lowest first, as zip stores its numbers: 1000 is 0x3e8
  // and becomes e8 03 00 00.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  // Each search stops at the first signature it finds, so this suits an archive with a single
  // entry. Both records are changed so that they agree on the false size, whichever of them the
  // reader goes by.
  size_t local = zip.find("PK\x03\x04");
  size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  put(local + 22);
  put(central + 24);
}

TEST_F(C7zipTest, ExtractionStopsAtItsCapAndLeavesTheDestinationAsItWas) {
  kwtest::TempHostRoot host;
  // The cap is read from the registry, so it is seeded after the temporary host root exists and
  // before the first extraction. One unit is 1048576 bytes, as the expected messages show.
  ASSERT_TRUE(kwregistry::SeedNumber("Archives", "nMaxExtractedMB", 1));
  kwtest::WriteTextFile(m_dest + "/data.txt", "D");
  auto before = Snapshot(m_dest);

  // 4 MiB of zeros compress to a very small archive, so only a count of the unpacked bytes can
  // notice that the cap is passed; the archive's own size says nothing.
  const std::string zeros(4 << 20, '\0');
  // Each part is 409600 bytes, well below the cap alone. With the 1 byte of new.txt, p1 and p2
  // bring the total to 819201; p3 would make it 1228801, above 1048576, so the refusal names p3.
  const std::string part(400 << 10, 'p');
  struct Case {
    const char* what;
    ArchiveFormat format;
    std::vector<ArchiveEntry> entries;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one 4 MiB entry of zeros",
       ArchiveFormat::Zip,
       {ArchiveEntry::MakeFile("zeros", zeros)},
       "would unpack more than the 1048576 bytes allowed"},
      {"the same in a tar.gz",
       ArchiveFormat::TarGz,
       {ArchiveEntry::MakeFile("zeros", zeros)},
       "would unpack more than the 1048576 bytes allowed"},
      {"small entries adding up past the cap",
       ArchiveFormat::Zip,
       {ArchiveEntry::MakeFile("new.txt", "n"), ArchiveEntry::MakeFile("p1", part),
        ArchiveEntry::MakeFile("p2", part), ArchiveEntry::MakeFile("p3", part)},
       "entry [p3] of 409600 bytes after 819201 bytes"},
  };
  for (const Case& c : cases) {
    std::string archive = Archive(c.format, c.entries);
    struct stat st;
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    CTqError err = Extract(archive, m_dest);
    ASSERT_TRUE(err.IsError()) << c.what;
    EXPECT_NE(err.AsString().find(c.error), std::string::npos) << c.what << ": " << err.AsString();
    // In the last case new.txt, p1 and p2 fit under the cap, yet none of them may appear in the
    // destination.
    EXPECT_EQ(before, Snapshot(m_dest)) << c.what;
    std::printf("%s: archive %lld bytes, refused at the 1 MiB cap\n", c.what,
                static_cast<long long>(st.st_size));
  }

  // An entry that declares less than it holds is stopped at what it declared.
  std::string zip =
      kwtest::ReadTextFile(Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("liar", part)}));
  // The entry holds 409600 bytes, which is below the cap, so the cap cannot be what stops it. Only
  // the comparison with the declared 1000 bytes can.
  SetZipDeclaredSize(zip, 1000);
  kwtest::WriteTextFile(m_root + "/liar.zip", zip);
  CTqError err = Extract(m_root + "/liar.zip", m_dest);
  ASSERT_TRUE(err.IsError());
  EXPECT_NE(err.AsString().find("holds more data than the 1000 bytes it declares"),
            std::string::npos)
      << err.AsString();
  EXPECT_EQ(before, Snapshot(m_dest));

  // Under the cap the same kind of archive unpacks.
  std::string archive = Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("p1", part)});
  ASSERT_FALSE(Extract(archive, m_dest).IsError());
  EXPECT_EQ(kwtest::ReadTextFile(m_dest + "/p1"), part);
}

TEST_F(C7zipTest, FailedExtractionRemovesOnlyTheFolderItCreated) {
  std::string archive = m_root + "/broken.zip";
  kwtest::WriteTextFile(archive, "PK broken");
  // Neither "new" nor "deeper" exists yet, so the extraction has to create its own destination and
  // take it away again when the archive turns out to be broken.
  std::string fresh = m_root + "/new/deeper";
  EXPECT_TRUE(Extract(archive, fresh).IsError());
  EXPECT_NE(0, access(fresh.c_str(), F_OK));

  archive = Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("f", "x")});
  // The same destination is used again, which shows that the failed attempt left nothing there to
  // hinder a good one.
  ASSERT_FALSE(Extract(archive, fresh).IsError());
  EXPECT_EQ("x", kwtest::ReadTextFile(fresh + "/f"));
}

TEST_F(C7zipTest, MergesIntoDestinationWithoutFollowingItsLinks) {
  kwtest::WriteTextFile(m_dest + "/same.txt", "old");
  kwtest::WriteTextFile(m_dest + "/other.txt", "other");
  // The destination already has a link at the name of the archive's folder. Following it would put
  // inside.txt into the outside folder; the extraction must replace the link with a real folder,
  // as the checks below require.
  ASSERT_EQ(0, symlink(m_outside.c_str(), (m_dest + "/pkg").c_str()));
  std::string archive =
      Archive(ArchiveFormat::Zip,
              {ArchiveEntry::MakeFile("same.txt", "new"), ArchiveEntry::MakeFolder("pkg"),
               ArchiveEntry::MakeFile("pkg/inside.txt", "in")});
  CTqError err = Extract(archive, m_dest);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  auto snap = Snapshot(m_dest);
  EXPECT_EQ("file:new", snap["same.txt"]);
  EXPECT_EQ("file:other", snap["other.txt"]);
  EXPECT_EQ("dir", snap["pkg"]);
  EXPECT_EQ("file:in", snap["pkg/inside.txt"]);
  EXPECT_TRUE(Snapshot(m_outside).empty());
}

// A folder below the destination, swapped again and again for a link to an
// outside folder (RENAME_EXCHANGE) while archives are extracted into the
// destination, extraction after extraction: every entry is moved in from
// the destination's handle without following a link, so the outside files
// of the same names keep their bytes and no file is added beside them; an
// extraction that meets the link fails. Between the swaps the archive's
// files land in the destination's own folder.
TEST_F(C7zipTest, AFolderSwappedForALinkNeverTurnsAnExtractionOutside) {
  // Files are placed at both levels because each one covers a different swap: with pkg exchanged,
  // pkg/f0 would lead to f0 outside, and with pkg/sub exchanged, pkg/sub/g0 would lead to g0
  // outside. The outside folder therefore holds victims under both sets of names.
  std::vector<ArchiveEntry> entries = {ArchiveEntry::MakeFolder("pkg"),
                                       ArchiveEntry::MakeFolder("pkg/sub")};
  for (int i = 0; i < 10; ++i) {
    entries.push_back(ArchiveEntry::MakeFile("pkg/f" + std::to_string(i), "new"));
    entries.push_back(ArchiveEntry::MakeFile("pkg/sub/g" + std::to_string(i), "new"));
    kwtest::WriteTextFile(m_outside + "/f" + std::to_string(i), "victim");
    kwtest::WriteTextFile(m_outside + "/g" + std::to_string(i), "victim");
  }
  const std::string archive = Archive(ArchiveFormat::Tar, entries);
  const auto outsideBefore = Snapshot(m_outside);
  // The link is kept beside the destination and not in it, but within the same temporary folder,
  // since a rename cannot exchange names across file systems.
  const std::string link = m_root + "/swap-link";
  for (const char* swapped : {"pkg", "pkg/sub"}) {
    SCOPED_TRACE(swapped);
    int done = 0, failed = 0;
    long swaps = 0;
    for (int round = 0; round < 40; ++round) {
      // An extraction that met the link at the folder's name replaced the
      // link (as it replaces any file there): both are put back each round.
      std::error_code ec;
      struct stat st;
      // A swap or an extraction can leave something other than the link at this name, for example
      // the real folder. That is removed and the link made anew, while no swapper is running.
      if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        std::filesystem::remove_all(link, ec);
        ASSERT_EQ(symlink(m_outside.c_str(), link.c_str()), 0);
      }
      std::filesystem::create_directories(m_dest + "/pkg/sub", ec);
      kwtest::LinkSwapper swapper(m_dest + "/" + swapped, link);
      // Either outcome is accepted, since timing decides whether an extraction meets the link; the
      // results are only counted. With 40 rounds of three, each folder gets 120 extractions.
      for (int i = 0; i < 3; ++i) ++(Extract(archive, m_dest).IsError() ? failed : done);
      swaps += swapper.Stop();
    }
    // Without a single exchange there would have been no race, and the unchanged outside folder
    // would prove nothing.
    EXPECT_GT(swaps, 0);
    std::printf("%s swapped %ld times: %d extractions done, %d failed\n", swapped, swaps, done,
                failed);
    EXPECT_EQ(outsideBefore, Snapshot(m_outside)) << done << " done, " << failed << " failed";
    std::error_code ec;
    // remove_all deletes a link itself and does not follow it, so the outside files are not
    // touched here.
    std::filesystem::remove_all(link, ec);
    // Undisturbed, the same extraction fills the destination's own folders.
    ASSERT_FALSE(Extract(archive, m_dest).IsError());
    EXPECT_EQ("file:new", Snapshot(m_dest)["pkg/sub/g9"]);
  }
}

TEST_F(C7zipTest, CommandExtractsOneEntryWithoutFolderNames) {
  std::string archive = Archive(ArchiveFormat::Zip,
                                {ArchiveEntry::MakeFolder("a"), ArchiveEntry::MakeFolder("a/b"),
                                 ArchiveEntry::MakeFile("a/b/setup.bin", "payload"),
                                 ArchiveEntry::MakeFile("a/other.txt", "o")},
                                "pack with blank");
  std::string dest = m_root + "/out dir";
  // The archive and output folder have blanks in their names, so both must be quoted to stay one
  // argument each. With -r the plain name finds a/b/setup.bin two folders down, and "e" writes it
  // without those folders. The output folder does not exist beforehand; the command creates it.
  CTqError err = Run("e \"" + archive + "\" -o\"" + dest + "\" -r \"setup.bin\" -y");
  ASSERT_FALSE(err.IsError()) << err.AsString();
  std::map<std::string, std::string> want = {{"setup.bin", "file:payload"}};
  EXPECT_EQ(want, Snapshot(dest));

  // Without -y an existing file is a conflict and stays as it was.
  kwtest::WriteTextFile(dest + "/setup.bin", "mine");
  EXPECT_TRUE(Run("e \"" + archive + "\" -o\"" + dest + "\" -r \"setup.bin\"").IsError());
  EXPECT_EQ("mine", kwtest::ReadTextFile(dest + "/setup.bin"));
  ASSERT_FALSE(Run("e \"" + archive + "\" -o\"" + dest + "\" -r \"setup.bin\" -y").IsError());
  EXPECT_EQ("payload", kwtest::ReadTextFile(dest + "/setup.bin"));
}

TEST_F(C7zipTest, CommandLineIsParsedStrictly) {
  std::string archive = Archive(ArchiveFormat::Zip, {ArchiveEntry::MakeFile("x.txt", "x"),
                                                     ArchiveEntry::MakeFile("-oevil", "e")});
  const std::string a = "\"" + archive + "\"";
  const std::string o = "-o\"" + m_dest + "\"";
  // Each failing line differs from the first, good one in one respect, so a wrong result points to
  // a single parsing rule. In the last line "-oevil" would be an output switch if it were not
  // quoted; the quotes make it the name of an entry.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"e " + a + " " + o + " -r \"x.txt\" -y", true},
      {"e " + a + " " + o + " -r \"nothing.txt\" -y", false},      // no match
      {"e " + a + " -r \"x.txt\" -y", false},                      // no output folder
      {"e " + a + " " + o + " -r \"x.txt -y", false},              // unbalanced quote
      {"e " + a + " " + o + " -r \"x.txt\" -y -p", false},         // unknown switch
      {"x " + a + " " + o + " -r \"x.txt\" -y", false},            // unsupported command
      {"e " + a + " " + o + " " + o + " -r \"x.txt\" -y", false},  // two output folders
      {"e " + a + " " + o + " -r \"-oevil\" -y", true},  // a quoted name is never a switch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.ok, !Run(c.line).IsError());
  }
  auto snap = Snapshot(m_dest);
  EXPECT_EQ("file:x", snap["x.txt"]);
  EXPECT_EQ("file:e", snap["-oevil"]);
  // Just the two good lines may write, one file each, so a third entry would mean that a refused
  // line had extracted something.
  EXPECT_EQ(2u, snap.size());
}

TEST_F(C7zipTest, CommandRefusesEscapingEntries) {
  std::string archive = Archive(ArchiveFormat::Tar, {ArchiveEntry::MakeFile("../x.txt", "x")});
  // Since "e" drops folder names, this entry could have landed harmlessly as x.txt in the
  // destination. It is refused all the same, because the name stored in the archive is what is
  // judged.
  EXPECT_TRUE(Run("e \"" + archive + "\" -o\"" + m_dest + "\" -r \"x.txt\" -y").IsError());
  EXPECT_TRUE(Snapshot(m_dest).empty());
  EXPECT_NE(0, access((m_root + "/x.txt").c_str(), F_OK));
}

}  // namespace
