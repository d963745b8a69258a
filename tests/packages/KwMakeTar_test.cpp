// The tar writer's archives read back by three independent readers (GNU tar,
// bsdtar, Python's tarfile) and compared with the source tree.
#include "packages/KwMakeTar.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KwProcess.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/OpenGate.h"
#include "support/TempHostRoot.h"
#include "support/RunProgram.h"
#include "support/RunUnprivileged.h"

namespace {

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;

int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  std::string o, e;
  int rc = kwtest::System(argv, &o, &e, 120);
  if (out != nullptr) *out = o + e;
  return rc;
}

// Python's tarfile: one line per member "name|type|size|uid"; it checks
// every header's checksum while reading.
const char* const kPyList =
    "import sys, tarfile\n"
    "with tarfile.open(sys.argv[1]) as t:\n"
    "    for m in t.getmembers():\n"
    "        print('%s|%s|%d|%d' % (m.name, m.type.decode(), m.size, m.uid))\n";
const char* const kPyExtract =
    "import sys, tarfile\n"
    "with tarfile.open(sys.argv[1]) as t:\n"
    "    t.extractall(sys.argv[2])\n";

// A relative path of the given length: start, folders of at most 50
// characters, and a last component of at most 99 characters, so that a path
// of up to 254 characters splits into a ustar prefix and name.
std::string PathOfLength(const std::string& start, size_t length) {
  const size_t last = std::min<size_t>(99, length - start.size() - 1);
  std::string path = start;
  size_t middle = length - last - 1 - start.size();
  while (middle > 0) {
    size_t take = std::min<size_t>(50, middle - 1);
    if (middle - take - 1 == 1) --take;  // never leave a one-character gap
    path += "/" + std::string(take, 'p');
    middle -= take + 1;
  }
  return path + "/" + std::string(last, 'f');
}

class TarTest : public ::testing::Test {
 protected:
  std::string Sub(const std::string& rel) const { return m_root.Sub(rel); }
  static off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  kwtest::TempHostRoot m_root;
};

TEST_F(TarTest, TreeReadsBackIdenticallyWithEveryReader) {
  const std::string base = Sub("src");
  WriteTextFile(base + "/tree/empty", "");
  WriteTextFile(base + "/tree/k1024", std::string(1024, 'a'));
  WriteTextFile(base + "/tree/k1025", std::string(1024, 'b') + "c");
  WriteTextFile(base + "/tree/.hidden", "dot file");
  WriteTextFile(base + "/tree/sub/deeper/f.txt", "deep");
  mkdir((base + "/tree/emptydir").c_str(), 0755);
  // Members of 99, 100 and 254 characters ("tree/..." as the member name).
  std::vector<std::string> longNames;
  for (size_t length : {99u, 100u, 254u}) {
    std::string rel = PathOfLength("tree/long" + std::to_string(length), length);
    ASSERT_EQ(rel.size(), length);
    ASSERT_TRUE(WriteTextFile(base + "/" + rel, "len " + std::to_string(length)));
    longNames.push_back(rel);
  }
  // Links: a file link is archived with its target's content, a folder link walked.
  WriteTextFile(Sub("outside/target.txt"), "target content");
  WriteTextFile(Sub("outside/dir/inner.txt"), "inner");
  ASSERT_EQ(symlink(Sub("outside/target.txt").c_str(), (base + "/tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink(Sub("outside/dir").c_str(), (base + "/tree/dirlink").c_str()), 0);

  const std::string archive = Sub("a.tar");
  KwMakeTar tar;
  tar.SetBaseFolder(base);
  ASSERT_TRUE(tar.CreateTar(archive.c_str())) << tar.GetErrorText();
  ASSERT_TRUE(tar.AddFolderRelative("tree")) << tar.GetErrorText();
  ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
  EXPECT_EQ(SizeOf(archive) % 10240, 0);

  struct Reader {
    const char* name;
    std::vector<std::string> argv;  // the target folder is appended
  };
  const std::vector<Reader> readers = {
      {"gnu tar", {"tar", "-xf", archive, "-C"}},
      {"bsdtar", {"bsdtar", "-xf", archive, "-C"}},
      {"python tarfile", {"python3", "-c", kPyExtract, archive}},
  };
  int n = 0;
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    const std::string out = Sub("out" + std::to_string(n++));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> argv = r.argv;
    argv.push_back(out);
    std::string text;
    ASSERT_EQ(RunTool(argv, &text), 0) << text;
    EXPECT_EQ(RunTool({"diff", "-r", base + "/tree", out + "/tree"}, &text), 0) << text;
    struct stat st;
    ASSERT_EQ(lstat((out + "/tree/filelink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat((out + "/tree/dirlink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }

  // GNU tar's listing names every long member whole.
  std::string listing;
  ASSERT_EQ(RunTool({"tar", "-tf", archive}, &listing), 0) << listing;
  for (const std::string& name : longNames)
    EXPECT_NE(listing.find(name + "\n"), std::string::npos) << name;
  EXPECT_EQ(tar.GetFileCount(), 10);
}

// Without a base folder a folder is named relative to the working folder, as
// the system calls take a relative path ("t" and "./t"); GNU tar and bsdtar
// read the tree back whole.
TEST_F(TarTest, ARelativeFolderWithoutABaseFolderIsTakenFromTheWorkingFolder) {
  const std::string work = Sub("work");
  ASSERT_TRUE(WriteTextFile(work + "/t/a.txt", "a"));
  ASSERT_TRUE(WriteTextFile(work + "/t/sub/b.txt", "bb"));
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(chdir(to), 0); }
  } back{saved};
  int n = 0;
  for (const char* folder : {"t", "./t"}) {
    SCOPED_TRACE(folder);
    const std::string archive = Sub("rel" + std::to_string(n++) + ".tar");
    KwMakeTar tar;
    ASSERT_TRUE(tar.CreateTar(archive.c_str())) << tar.GetErrorText();
    ASSERT_TRUE(tar.AddFolderRelative(folder)) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
    for (const char* reader : {"tar", "bsdtar"}) {
      SCOPED_TRACE(reader);
      const std::string out = archive + "." + reader;
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      std::string text;
      ASSERT_EQ(RunTool({reader, "-xf", archive, "-C", out}, &text), 0) << text;
      EXPECT_EQ(RunTool({"diff", "-r", work + "/t", out + "/t"}, &text), 0) << text;
    }
  }
}

std::string ExpectedArchive(const std::string& base, const std::string& relative);

// A relative folder or archive path holding ".." is taken as the system
// calls take it (".." the folder above where the path stands, through a
// link too): one that names a folder is archived whole, one that fails
// leaves nothing of it in the archive (only the archive's end), and an
// archive path with ".." is made where the system would make it.
TEST_F(TarTest, APathWithTwoDotsIsTakenAsTheSystemCallsTakeIt) {
  const std::string work = Sub("dots");
  ASSERT_TRUE(WriteTextFile(work + "/t/a.txt", "a"));
  ASSERT_TRUE(WriteTextFile(work + "/t/sub/b.txt", "bb"));
  ASSERT_TRUE(WriteTextFile(work + "/deep/t/c.txt", "behind the link"));
  ASSERT_TRUE(WriteTextFile(work + "/inner/file.txt", "f"));
  ASSERT_EQ(mkdir((work + "/deep/x").c_str(), 0755), 0);
  ASSERT_EQ(symlink((work + "/deep/x").c_str(), (work + "/inner/link").c_str()), 0);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir((work + "/inner").c_str()), 0);
  struct Back {
    const char* to;
    ~Back() { EXPECT_EQ(chdir(to), 0); }
  } back{saved};
  const struct {
    const char* folder;
    bool taken;
  } rows[] = {
      {"../t", true},        {"./../t/sub", true},    {"link/../t", true},
      {"../missing", false}, {"gone/../../t", false}, {"file.txt/../../t", false},
  };
  const std::string endOnly(10240, '\0');
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string archive = Sub("dots" + std::to_string(n++) + ".tar");
    KwMakeTar tar;
    ASSERT_TRUE(tar.CreateTar(archive.c_str())) << tar.GetErrorText();
    EXPECT_EQ(tar.AddFolderRelative(row.folder), row.taken) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
    EXPECT_EQ(ReadTextFile(archive),
              row.taken ? ExpectedArchive(work + "/inner", row.folder) : endOnly);
  }
  // The archive's own path: made above the working folder, or refused as
  // the system refuses it.
  {
    KwMakeTar tar;
    ASSERT_TRUE(tar.CreateTar("../r5.tar")) << tar.GetErrorText();
    ASSERT_TRUE(tar.AddFolderRelative("../t")) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
    EXPECT_EQ(ReadTextFile(work + "/r5.tar"), ExpectedArchive(work + "/inner", "../t"));
  }
  KwMakeTar tar;
  EXPECT_FALSE(tar.CreateTar("gone/../r6.tar"));
  EXPECT_NE(tar.GetErrorText().find("errno value=" + std::to_string(ENOENT)), std::string::npos)
      << tar.GetErrorText();
  EXPECT_FALSE(kwtest::PathExists(work + "/inner/r6.tar"));
}

// The bytes an archive of folder (named relative in it) must hold, formed
// here from the ustar layout: depth first in the order the folders list
// their entries, a folder's header before its entries, links followed (a
// link to a file is the file, a link to a folder is the folder), each
// header's numbers in octal from the status, magic only with a prefix, a
// file's data padded to whole blocks, two zero blocks and zeros to a whole
// record of 10,240 bytes at the end.
class ExpectedTar {
 public:
  std::string Of(const std::string& base, const std::string& relative) {
    m_out.clear();
    Member(base, relative);
    m_out.append(1024, '\0');
    m_out.append((10240 - m_out.size() % 10240) % 10240, '\0');
    return m_out;
  }

 private:
  void Member(const std::string& base, const std::string& relative) {
    const std::string path = base + "/" + relative;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      Header(relative + "/", st);
      for (const std::string& name : kwtest::ListingOrder(path))
        Member(base, relative + "/" + name);
      return;
    }
    Header(relative, st);
    const std::string data = ReadTextFile(path);
    m_out += data;
    m_out.append((512 - data.size() % 512) % 512, '\0');
  }
  void Header(const std::string& name, const struct stat& st) {
    std::string block(512, '\0');
    auto octal = [&](size_t at, size_t width, unsigned long long value) {
      char text[32];
      snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
      block.replace(at, width - 1, text);
    };
    if (name.size() <= 99) {
      block.replace(0, name.size(), name);
    } else {
      const size_t split = name.find('/', name.size() - 100);
      block.replace(0, name.size() - split - 1, name.substr(split + 1));
      block.replace(345, split, name.substr(0, split));
      block.replace(257, 5, "ustar");
    }
    octal(100, 8, st.st_mode);
    octal(108, 8, st.st_uid);
    octal(116, 8, st.st_gid);
    octal(124, 12, static_cast<unsigned long long>(st.st_size));
    octal(136, 12, static_cast<unsigned long long>(st.st_mtime));
    block.replace(148, 8, 8, ' ');
    block[156] = S_ISDIR(st.st_mode) ? '5' : '0';
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char text[8];
    snprintf(text, sizeof text, "%06o", sum & 0777777);
    block.replace(148, 7, std::string(text, 6) + '\0');
    m_out += block;
  }
  std::string m_out;
};

std::string ExpectedArchive(const std::string& base, const std::string& relative) {
  return ExpectedTar().Of(base, relative);
}

// A sample tree: files of no byte, of one block and a byte more, a hidden
// file, an empty folder, nested folders, a member long enough for the ustar
// prefix, links to a file and a folder inside the tree and outside it. The
// archive holds exactly the bytes its layout gives, so a change of how the
// tree is walked changes no byte of it; a tree deeper than the walks go is
// refused with the line that names the folder.
TEST_F(TarTest, TheArchiveOfASampleTreeHoldsExactlyItsBytesAndADeeperTreeIsRefused) {
  const std::string base = Sub("sample");
  WriteTextFile(base + "/tree/empty", "");
  WriteTextFile(base + "/tree/b512", std::string(512, 'x'));
  WriteTextFile(base + "/tree/b513", std::string(513, 'y'));
  WriteTextFile(base + "/tree/.hidden", "h");
  WriteTextFile(base + "/tree/a/b/c/deep.txt", "deep");
  WriteTextFile(base + "/tree/a/side.txt", "side");
  ASSERT_EQ(mkdir((base + "/tree/emptydir").c_str(), 0755), 0);
  WriteTextFile(base + "/" + PathOfLength("tree/long", 180), "long");
  WriteTextFile(Sub("elsewhere/dir/x.txt"), "x");
  ASSERT_EQ(symlink("a/side.txt", (base + "/tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink("a/b", (base + "/tree/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Sub("elsewhere/dir").c_str(), (base + "/tree/outlink").c_str()), 0);
  for (const char* odd : {"tree/b513", "tree/a/b/c/deep.txt"})
    ASSERT_EQ(chmod((base + "/" + odd).c_str(), 0640), 0);

  KwMakeTar tar;
  tar.SetBaseFolder(base);
  const std::string archive = Sub("sample.tar");
  ASSERT_TRUE(tar.CreateTar(archive.c_str())) << tar.GetErrorText();
  ASSERT_TRUE(tar.AddFolderRelative("tree")) << tar.GetErrorText();
  ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
  ExpectedTar expected;
  const std::string want = expected.Of(base, "tree");
  const std::string got = ReadTextFile(archive);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the archive differs from its layout";

  // A chain deeper than the walks go.
  ASSERT_TRUE(kwtest::MakeDeepChain(base + "/tree/a", "d", kwtree::kMaxPathWalkDepth + 4));
  KwMakeTar deep;
  deep.SetBaseFolder(base);
  ASSERT_TRUE(deep.CreateTar(Sub("deep.tar").c_str()));
  EXPECT_FALSE(deep.AddFolderRelative("tree"));
  EXPECT_EQ(deep.GetErrorText(), kwtree::TooDeepLine(base + "/tree"));
  ASSERT_TRUE(deep.CloseTar());
  EXPECT_EQ(SizeOf(Sub("deep.tar")), 10240) << "members of the refused tree were archived";
  EXPECT_TRUE(kwtest::RemoveDeepChain(base + "/tree/a", "d"));
}

TEST_F(TarTest, HeaderBytesOfNamesAroundTheSplit) {
  // 99 characters go whole into the name field with no magic (an old-style
  // header); 100 characters are split at the first "/" at or after length - 100.
  struct Case {
    size_t length;
    bool magic;
  };
  for (const Case& c : {Case{99, false}, Case{100, true}}) {
    SCOPED_TRACE(c.length);
    std::string rel = PathOfLength("d" + std::to_string(c.length), c.length);
    ASSERT_TRUE(WriteTextFile(Sub("h/" + rel), "x"));
    KwMakeTar tar;
    tar.SetBaseFolder(Sub("h"));
    const std::string archive = Sub("h" + std::to_string(c.length) + ".tar");
    ASSERT_TRUE(tar.CreateTar(archive.c_str()));
    ASSERT_TRUE(tar.AddFileRelative(rel.c_str())) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar());
    std::string bytes = ReadTextFile(archive);
    ASSERT_EQ(bytes.size(), 10240u);
    EXPECT_EQ(bytes.compare(257, 6, std::string("ustar\0", 6)) == 0, c.magic);
    std::string name(bytes.c_str(), strnlen(bytes.c_str(), 100));
    std::string prefix(bytes.c_str() + 345, strnlen(bytes.c_str() + 345, 155));
    EXPECT_EQ(prefix.empty() ? name : prefix + "/" + name, rel);
    EXPECT_EQ(bytes.substr(1024, 1), std::string(1, '\0'));  // one data block, then zeros
    EXPECT_EQ(bytes.substr(512, 1), "x");
  }
}

// GNU tar's verbose listing of a regular file, a member whose name needs the
// prefix, and a folder shows each header field where the readers look for it:
// type and mode, owner, size, time and the whole name.
TEST_F(TarTest, VerboseListingShowsEveryHeaderField) {
  const std::string longName = PathOfLength("v/long", 180);
  struct Member {
    std::string rel;
    mode_t mode;
    std::string modeText;
  };
  const std::vector<Member> members = {
      {"v/reg.txt", 0640, "-rw-r-----"},
      {longName, 0604, "-rw----r--"},
      {"v/dir", 0751, "drwxr-x--x"},
  };
  const time_t mtime = 1600000000;  // 2020-09-13 12:26:40 UTC
  ASSERT_TRUE(WriteTextFile(Sub("vt/v/reg.txt"), "hello"));
  ASSERT_TRUE(WriteTextFile(Sub("vt/" + longName), std::string(1500, 'z')));
  ASSERT_EQ(mkdir(Sub("vt/v/dir").c_str(), 0755), 0);
  KwMakeTar tar;
  tar.SetBaseFolder(Sub("vt"));
  ASSERT_TRUE(tar.CreateTar(Sub("v.tar").c_str()));
  std::vector<std::string> expected;
  for (const Member& m : members) {
    const std::string path = Sub("vt/" + m.rel);
    ASSERT_EQ(chmod(path.c_str(), m.mode), 0);
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const bool folder = m.modeText[0] == 'd';
    ASSERT_TRUE(folder ? tar.AddFolderRelative(m.rel.c_str()) : tar.AddFileRelative(m.rel.c_str()))
        << tar.GetErrorText();
    expected.push_back(m.modeText + " " + std::to_string(getuid()) + "/" +
                       std::to_string(getgid()) + " " + std::to_string(st.st_size) +
                       " 2020-09-13 12:26:40 " + m.rel + (folder ? "/" : ""));
  }
  ASSERT_TRUE(tar.CloseTar());

  std::string listing;
  ASSERT_EQ(
      RunTool({"env", "TZ=UTC", "tar", "--numeric-owner", "--full-time", "-tvf", Sub("v.tar")},
              &listing),
      0)
      << listing;
  std::istringstream lines(listing);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    seen.push_back(joined);
  }
  EXPECT_EQ(seen, expected) << listing;
}

TEST_F(TarTest, RefusedNamesWriteNothing) {
  const std::string dir155(155, 'd');
  struct Case {
    std::string rel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {PathOfLength("long", 255), "File path too long :"},
      {"x/" + std::string(150, 'n'), "Last 100 characters doesn't have the delimiter"},
      {dir155 + "/" + std::string(98, 'b'), "prefix is more than 154 length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(WriteTextFile(Sub("r/" + c.rel), "content"));
    KwMakeTar tar;
    tar.SetBaseFolder(Sub("r"));
    const std::string archive = Sub("r.tar");
    ASSERT_TRUE(tar.CreateTar(archive.c_str()));
    EXPECT_FALSE(tar.AddFileRelative(c.rel.c_str()));
    EXPECT_NE(tar.GetErrorText().find(c.error), std::string::npos) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar());
    EXPECT_EQ(ReadTextFile(archive), std::string(10240, '\0'));
  }
}

TEST_F(TarTest, EmptyArchiveIsOneZeroRecordReadableByItsOwner) {
  const std::string archive = Sub("empty.tar");
  mode_t old = umask(022);
  KwMakeTar tar;
  ASSERT_TRUE(tar.CreateTar(archive.c_str()));
  ASSERT_TRUE(tar.CloseTar());
  umask(old);
  EXPECT_EQ(ReadTextFile(archive), std::string(10240, '\0'));
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Two end blocks completing a record exactly get no further padding:
  // 18 blocks of members (one header + 17 data blocks) + 2 end blocks.
  WriteTextFile(Sub("f/exact"), std::string(17 * 512, 'e'));
  KwMakeTar exact;
  exact.SetBaseFolder(Sub("f"));
  ASSERT_TRUE(exact.CreateTar(Sub("exact.tar").c_str()));
  ASSERT_TRUE(exact.AddFileRelative("exact"));
  ASSERT_TRUE(exact.CloseTar());
  EXPECT_EQ(SizeOf(Sub("exact.tar")), 10240);
}

// One object making two archives in a row, the first never closed: the
// first keeps every member added to it (GNU tar reads each back), the
// second is a whole archive of its own.
TEST_F(TarTest, ASecondArchiveOfTheObjectLeavesTheFirstWithItsMembers) {
  WriteTextFile(Sub("two/one.txt"), "the first archive's file");
  WriteTextFile(Sub("two/two.txt"), "the second archive's file");
  KwMakeTar tar;
  tar.SetBaseFolder(Sub("two"));
  ASSERT_TRUE(tar.CreateTar(Sub("first.tar").c_str()));
  ASSERT_TRUE(tar.AddFileRelative("one.txt")) << tar.GetErrorText();
  ASSERT_TRUE(tar.CreateTar(Sub("second.tar").c_str()));
  ASSERT_TRUE(tar.AddFileRelative("two.txt")) << tar.GetErrorText();
  ASSERT_TRUE(tar.CloseTar());

  // Header and one data block; no end blocks were asked for.
  EXPECT_EQ(SizeOf(Sub("first.tar")), 1024);
  EXPECT_EQ(SizeOf(Sub("second.tar")), 10240);
  for (const auto& archive : {std::make_pair(std::string("first.tar"), std::string("one.txt")),
                              std::make_pair(std::string("second.tar"), std::string("two.txt"))}) {
    std::string content;
    ASSERT_EQ(RunTool({"tar", "-xOf", Sub(archive.first), archive.second}, &content), 0)
        << archive.first << ": " << content;
    EXPECT_EQ(content, ReadTextFile(Sub("two/" + archive.second))) << archive.first;
  }
}

TEST_F(TarTest, FilterTakesTopLevelEntriesWhoseNamesOccurInIt) {
  for (const char* top : {"bin/a", "bin/sub/b", "in/c", "lib/d"})
    WriteTextFile(Sub("m/media/") + top, top);
  KwMakeTar tar;
  tar.SetBaseFolder(Sub("m"));
  ASSERT_TRUE(tar.CreateTar(Sub("f.tar").c_str()));
  ASSERT_TRUE(tar.AddFolderRelative("media", "bin")) << tar.GetErrorText();
  ASSERT_TRUE(tar.CloseTar());
  std::string listing;
  ASSERT_EQ(RunTool({"bsdtar", "-tf", Sub("f.tar")}, &listing), 0) << listing;
  for (const char* in : {"media/bin/a\n", "media/bin/sub/b\n", "media/in/c\n"})
    EXPECT_NE(listing.find(in), std::string::npos) << in;
  EXPECT_EQ(listing.find("lib"), std::string::npos);
}

TEST_F(TarTest, LinkLoopEndsWithAnError) {
  WriteTextFile(Sub("l/top/a.txt"), "a");
  ASSERT_EQ(symlink("..", Sub("l/top/back").c_str()), 0);
  KwMakeTar tar;
  tar.SetBaseFolder(Sub("l"));
  ASSERT_TRUE(tar.CreateTar(Sub("loop.tar").c_str()));
  EXPECT_FALSE(tar.AddFolderRelative("top"));
  EXPECT_NE(tar.GetErrorText().find("link loop"), std::string::npos) << tar.GetErrorText();
  EXPECT_TRUE(tar.CloseTar());
}

TEST_F(TarTest, FailuresAreReportedNotHidden) {
  WriteTextFile(Sub("e/file"), std::string(3000, 'z'));
  {
    // A full device: the archive cannot be completed and closing says so.
    KwMakeTar tar;
    tar.SetBaseFolder(Sub("e"));
    ASSERT_TRUE(tar.CreateTar("/dev/full"));
    tar.AddFileRelative("file");
    EXPECT_FALSE(tar.CloseTar());
    EXPECT_NE(tar.GetErrorText().find("errno=28"), std::string::npos) << tar.GetErrorText();
  }
  {
    // A file whose content differs from its status size (a /proc file
    // reports size 0) fails, and the archive stays readable.
    KwMakeTar tar;
    ASSERT_TRUE(tar.CreateTar(Sub("proc.tar").c_str()));
    EXPECT_FALSE(tar.AddFileRelative("/proc/self/status"));
    EXPECT_NE(tar.GetErrorText().find("changed size"), std::string::npos) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar());
    std::string text;
    EXPECT_EQ(RunTool({"tar", "-tf", Sub("proc.tar")}, &text), 0) << text;
  }
  {
    // A pipe is refused rather than read.
    ASSERT_EQ(mkfifo(Sub("e/pipe").c_str(), 0600), 0);
    KwMakeTar tar;
    tar.SetBaseFolder(Sub("e"));
    ASSERT_TRUE(tar.CreateTar(Sub("pipe.tar").c_str()));
    EXPECT_FALSE(tar.AddFileRelative("pipe"));
    EXPECT_NE(tar.GetErrorText().find("not a regular file"), std::string::npos);
    EXPECT_FALSE(tar.AddFileRelative("missing"));
    EXPECT_NE(tar.GetErrorText().find("could not be statted"), std::string::npos);
    tar.CloseTar();
  }
  KwMakeTar none;
  EXPECT_FALSE(none.CreateTar(Sub("no/such/folder/x.tar").c_str()));
  EXPECT_NE(none.GetErrorText().find("could not be created"), std::string::npos);
}

// A file whose status is taken but which cannot then be opened (gone between
// the two, or not readable by the user), added after a file that is: nothing
// of its entry reaches the archive, which holds the first file's header and
// data, then its end (zeros up to the record), and reads back whole.
TEST_F(TarTest, AFileThatCannotBeOpenedAfterItsStatusLeavesNothingOfItsEntry) {
  struct Row {
    const char* what;
    // Adds "first", then "second" (expected to fail), to the archive at path.
    std::function<std::string(const std::string& archive)> run;
  };
  // Each run's checks as a text ("" when everything held).
  auto addBoth = [this](const std::string& archive) {
    std::string f;
    KwMakeTar tar;
    tar.SetBaseFolder(Sub("c"));
    if (!tar.CreateTar(archive.c_str())) return "not created: " + tar.GetErrorText();
    if (!tar.AddFileRelative("first")) f += "first not added: " + tar.GetErrorText() + "\n";
    if (tar.AddFileRelative("second")) f += "second added\n";
    if (tar.GetErrorText().find("could not be opened for reading") == std::string::npos)
      f += "error text: " + tar.GetErrorText() + "\n";
    if (!tar.CloseTar()) f += "not closed: " + tar.GetErrorText() + "\n";
    return f;
  };
  const std::vector<Row> rows = {
      {"gone between its status and its open",
       [&](const std::string& archive) {
         std::string f = "not gated";
         int gated = 0;
         const bool set = kwtest::RunWithOpenGate(
             [&] { f = addBoth(archive); }, "second", 0,
             [&] { EXPECT_EQ(0, ::unlink(Sub("c/second").c_str())); }, &gated);
         if (!set) return std::string("no gate");
         if (gated != 1) f += "gated " + std::to_string(gated) + " times\n";
         return f;
       }},
      {"not readable by the user",
       [&](const std::string& archive) {
         if (!kwtest::GiveTreeToUnprivileged(m_root.Path())) return std::string("not given");
         if (::chmod(Sub("c/second").c_str(), 0) != 0) return std::string("no chmod");
         return kwtest::RunUnprivileged([&] { return addBoth(archive); });
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(WriteTextFile(Sub("c/first"), "the first file"));
    ASSERT_TRUE(WriteTextFile(Sub("c/second"), std::string(3000, 's')));
    const std::string archive = Sub("second" + std::to_string(n++) + ".tar");
    EXPECT_EQ(row.run(archive), "");
    // One header, one data block, and the rest of the record zeros.
    const std::string bytes = ReadTextFile(archive);
    ASSERT_EQ(bytes.size(), 10240u);
    EXPECT_EQ(bytes.find_first_not_of('\0', 1024), std::string::npos)
        << "bytes of another entry after the first file's data";
    std::string listing;
    EXPECT_EQ(RunTool({"tar", "-tf", archive}, &listing), 0) << listing;
    EXPECT_EQ(listing, "first\n");
    std::string content;
    EXPECT_EQ(RunTool({"tar", "-xOf", archive, "first"}, &content), 0) << content;
    EXPECT_EQ(content, "the first file");
  }
}

// A link at the archive's name, or in place of a folder on its way, to a
// file or folder outside the host root: the archive is not made and the
// outside file keeps its bytes. A folder on the way that is a link staying
// inside the host root is followed; a link at the name is refused even then.
TEST_F(TarTest, AnArchiveIsNeverWrittenThroughALink) {
  kwtest::TempFolder outside;
  ASSERT_TRUE(WriteTextFile(outside.Sub("a.tar"), "victim"));
  ASSERT_TRUE(WriteTextFile(Sub("inside/a.tar"), "inside"));
  ASSERT_EQ(mkdir(Sub("out").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.Sub("a.tar").c_str(), Sub("out/a.tar").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path().c_str(), Sub("out/sub").c_str()), 0);
  ASSERT_EQ(symlink(Sub("inside/a.tar").c_str(), Sub("out/in.tar").c_str()), 0);
  ASSERT_EQ(symlink("../inside", Sub("out/insub").c_str()), 0);
  for (const char* archive : {"out/a.tar", "out/sub/a.tar", "out/in.tar"}) {
    SCOPED_TRACE(archive);
    KwMakeTar tar;
    EXPECT_FALSE(tar.CreateTar(Sub(archive).c_str()));
    EXPECT_NE(tar.GetErrorText().find("could not be created"), std::string::npos);
    EXPECT_EQ(ReadTextFile(outside.Sub("a.tar")), "victim");
    EXPECT_EQ(ReadTextFile(Sub("inside/a.tar")), "inside");
  }
  {
    KwMakeTar tar;
    EXPECT_FALSE(tar.CreateTar(Sub("out/sub/a.tar").c_str()));
    EXPECT_NE(tar.GetErrorText().find("Refusing link [" + Sub("out/sub") + "] to [" +
                                      outside.Path() + "]: it leads out of ["),
              std::string::npos)
        << tar.GetErrorText();
  }
  // The same name in a real folder is made, and in the folder a link inside
  // leads to.
  for (const char* archive : {"out/b.tar", "out/insub/b.tar"}) {
    SCOPED_TRACE(archive);
    KwMakeTar tar;
    ASSERT_TRUE(tar.CreateTar(Sub(archive).c_str())) << tar.GetErrorText();
    EXPECT_TRUE(tar.CloseTar());
  }
  EXPECT_EQ(SizeOf(Sub("inside/b.tar")), 10240);
}

// A link in the tree, or the file an add names, that leads out of the root
// the folder is reached from (the host root): the add fails and its error
// text names the link and where it leads; nothing of the outside file goes
// into the archive, and nothing is skipped without a word.
TEST_F(TarTest, ALinkLeadingOutOfTheRootIsRefusedAloud) {
  kwtest::TempFolder outside;
  ASSERT_TRUE(WriteTextFile(outside.Sub("secret.txt"), "outside bytes"));
  ASSERT_TRUE(WriteTextFile(outside.Sub("dir/inner.txt"), "outside folder bytes"));
  const struct {
    const char* what;
    const char* link;    // made below Sub("out"), leading to outside's target
    const char* target;  // below outside
    bool folder;         // added as the folder "tree", else as the file itself
  } rows[] = {
      {"a file link in the tree", "tree/filelink", "secret.txt", true},
      {"a folder link in the tree", "tree/dirlink", "dir", true},
      {"the file named", "tree/named", "secret.txt", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = Sub("out" + std::to_string(n));
    ASSERT_TRUE(WriteTextFile(base + "/tree/plain.txt", "plain"));
    ASSERT_EQ(symlink(outside.Sub(row.target).c_str(), (base + "/" + row.link).c_str()), 0);
    const std::string archive = Sub("out" + std::to_string(n++) + ".tar");
    KwMakeTar tar;
    tar.SetBaseFolder(base);
    ASSERT_TRUE(tar.CreateTar(archive.c_str())) << tar.GetErrorText();
    EXPECT_FALSE(row.folder ? tar.AddFolderRelative("tree") : tar.AddFileRelative(row.link));
    const std::string line = "Refusing link [" + base + "/" + row.link + "] to [" +
                             outside.Sub(row.target) + "]: it leads out of [";
    EXPECT_NE(tar.GetErrorText().find(line), std::string::npos) << tar.GetErrorText();
    ASSERT_TRUE(tar.CloseTar()) << tar.GetErrorText();
    EXPECT_EQ(ReadTextFile(archive).find("outside"), std::string::npos);
  }
}

// The folder an add names is held once: renamed away while the add is under
// way (when the first folder below it is opened) and another tree made at its
// name, the archive holds the tree held, and nothing of the one at the name.
TEST_F(TarTest, TheFolderHeldIsArchivedWhenItsNameIsTakenMeanwhile) {
  ASSERT_TRUE(WriteTextFile(Sub("rn/tree/inner/x.txt"), "held"));
  const std::string archive = Sub("rn.tar");
  int gated = 0;
  bool added = false;
  std::string error;
  ASSERT_TRUE(kwtest::RunWithOpenGate(
      [&] {
        KwMakeTar tar;
        tar.SetBaseFolder(Sub("rn"));
        if (!tar.CreateTar(archive.c_str())) return;
        added = tar.AddFolderRelative("tree");
        error = tar.GetErrorText();
        tar.CloseTar();
      },
      "inner", 0,
      [&] {
        EXPECT_EQ(::rename(Sub("rn/tree").c_str(), Sub("rn/moved").c_str()), 0);
        EXPECT_TRUE(WriteTextFile(Sub("rn/tree/inner/x.txt"), "at the name"));
        EXPECT_TRUE(WriteTextFile(Sub("rn/tree/inner/y.txt"), "at the name"));
      },
      &gated));
  EXPECT_EQ(gated, 1);
  EXPECT_TRUE(added) << error;
  std::string listing;
  EXPECT_EQ(RunTool({"tar", "-tf", archive}, &listing), 0) << listing;
  EXPECT_EQ(listing, "tree/\ntree/inner/\ntree/inner/x.txt\n");
  std::string content;
  EXPECT_EQ(RunTool({"tar", "-xOf", archive, "tree/inner/x.txt"}, &content), 0) << content;
  EXPECT_EQ(content, "held");
}

TEST_F(TarTest, NumbersWiderThanTheirOctalFieldsUseBase256) {
  // A header of a folder member with an 8 GiB size and a uid above 2097151.
  struct stat st = {};
  st.st_mode = S_IFDIR | 0755;
  st.st_uid = 3000000;
  st.st_gid = 100;
  st.st_size = 8LL << 30;
  st.st_mtime = 1700000000;
  KwMakeTar tar;
  const std::string archive = Sub("wide.tar");
  ASSERT_TRUE(tar.CreateTar(archive.c_str()));
  ASSERT_TRUE(tar.WriteHeaderBlock("wide/", &st)) << tar.GetErrorText();
  ASSERT_TRUE(tar.CloseTar());
  std::string out;
  ASSERT_EQ(RunTool({"python3", "-c", kPyList, archive}, &out), 0) << out;
  EXPECT_EQ(out, "wide|5|8589934592|3000000\n");
}

}  // namespace
