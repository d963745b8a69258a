// The path-safety helpers: safe and portable names, the lexical helpers and
// the one "is it below the root" test, the gates' confinement under a root
// (tables of cases, links and loops), private temporary files and folders,
// and the sweep of leftover folders that follows no link and enters no
// mount.
#include "platform/KwSafePath.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/ChildProcessTest.h"
#include "support/DownloadCenter.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::ReadTextFile;
using kwtest::TempHostRoot;
using kwtest::WriteTextFile;

TEST(KwSafeName, Table) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"SP32_1234_R5", true},
      {"client-7.example", true},
      {"..hidden", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7f", false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(kwsafe::IsSafeName(c.name), c.safe) << "[" << c.name << "]";
  EXPECT_FALSE(kwsafe::IsSafeName(static_cast<const char*>(nullptr)));
  std::string why;
  EXPECT_FALSE(kwsafe::CheckName("../x", &why));
  EXPECT_FALSE(why.empty());
}

// The portable-name rule that lock folders, client file names and the seed
// install's names share: its characters, and the leading-character and length
// options each caller sets.
TEST(KwSafeName, PortableNamesAndTheirRules) {
  kwsafe::PortableNameRule plain;
  kwsafe::PortableNameRule noDot;
  noDot.leadingDot = false;
  kwsafe::PortableNameRule noDash;
  noDash.leadingDash = false;
  kwsafe::PortableNameRule short8;
  short8.maxLength = 8;
  struct Case {
    std::string name;
    const kwsafe::PortableNameRule& rule;
    bool portable;
  } cases[] = {
      {"SP32_1234-R5.lock", plain, true},
      {"", plain, false},
      {".", plain, false},
      {"..", plain, false},
      {"a b", plain, false},
      {"a/b", plain, false},
      {"caf\xc3\xa9", plain, false},  // a byte above 0x7f
      {"x:y", plain, false},
      {".hidden", plain, true},
      {".hidden", noDot, false},
      {"-rf", plain, true},
      {"-rf", noDash, false},
      {"a-", noDash, true},
      {std::string(255, 'x'), plain, true},
      {std::string(256, 'x'), plain, false},
      {"12345678", short8, true},
      {"123456789", short8, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kwsafe::IsPortableName(c.name, c.rule), c.portable) << "[" << c.name << "]";
  for (int c = 0; c < 256; ++c) {
    const bool expected = std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
    EXPECT_EQ(kwsafe::IsPortableNameChar(static_cast<char>(c)), expected) << c;
  }
}

TEST(KwSafePath, LexicalHelpers) {
  EXPECT_EQ(kwsafe::NormalizeLexically("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(kwsafe::NormalizeLexically("/../x"), "/x");
  EXPECT_EQ(kwsafe::NormalizeLexically("a/../../b"), "../b");
  EXPECT_TRUE(kwfolder::IsBelow("/cache", "/cache"));
  EXPECT_TRUE(kwfolder::IsBelow("/cache", "/cache/x/../y"));
  EXPECT_FALSE(kwfolder::IsBelow("/cache", "/cache2/x"));
  EXPECT_FALSE(kwfolder::IsBelow("/cache", "/cache/../etc"));
}

// The lexical rules at their edges: empty, "." and ".." components, the top of
// an absolute path, a relative path that climbs, and names that only begin
// with dots.
TEST(KwSafePath, LexicalHelpersAtTheEdges) {
  const std::pair<const char*, const char*> normalized[] = {
      {"", ""},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"./", "."},
      {"a/..", "."},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"//a//", "/a"},
      {"a/./b/", "a/b"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/../b", "../b"},
      {"a/b/../../../c", "../c"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
  };
  for (const auto& c : normalized)
    EXPECT_EQ(kwsafe::NormalizeLexically(c.first), c.second) << "[" << c.first << "]";
  struct Under {
    const char* root;
    const char* path;
    bool under;
  };
  const Under under[] = {
      {"/", "/", true},
      {"/", "/x/y", true},
      {"/cache/", "/cache//a/./b", true},
      {"/cache/x/..", "/cache/y", true},
      {"/cache", "/cache/a/../../etc", false},
      {"/cache/a", "/cache", false},
      {"/ca", "/cache", false},
      {"/cache", "/cache/..c", true},
      {"/cache", "cache/a", false},
      {"cache", "/cache/a", false},
      {"cache", "cache/a", false},  // relative: never below a root
      {".", "a", false},
      {"a/..", "b", false},
      {".", "..", false},
      {"..", "../a", false},
      {"", "/a", false},
      {"/a", "", false},
  };
  for (const Under& c : under)
    EXPECT_EQ(kwfolder::IsBelow(c.root, c.path), c.under)
        << "[" << c.root << "] [" << c.path << "]";
}

class ConfineTest : public ::testing::Test {
 protected:
  // <host>/cache        the root
  //   sub/file.txt
  //   inlink -> sub          (relative link inside the root)
  //   abslink -> <root>/sub  (absolute link inside the root)
  //   outlink -> /etc        (link out of the root)
  //   uplink -> ../cache2    (relative link out of the root)
  // <host>/cache2/x.txt   a sibling whose name begins like the root
  void SetUp() override {
    root = host.Sub("cache");
    ASSERT_TRUE(WriteTextFile(root + "/sub/file.txt", "in"));
    ASSERT_TRUE(WriteTextFile(host.Sub("cache2/x.txt"), "sibling"));
    ASSERT_EQ(::symlink("sub", (root + "/inlink").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/abslink").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (root + "/outlink").c_str()), 0);
    ASSERT_EQ(::symlink("../cache2", (root + "/uplink").c_str()), 0);
    char buf[4096];
    ASSERT_NE(::realpath(root.c_str(), buf), nullptr);
    real = buf;
  }
  TempHostRoot host;
  std::string root, real;

  // Takes hold of the root, renames it aside and puts at its name a folder
  // whose "sub" is a link out; stands receives where the held folder now
  // stands.
  void HoldAndPutALinkOutAtTheName(kwfolder::Folder& held, std::string& stands) {
    ASSERT_TRUE(kwhost::HoldRootFromOutside(root, kwfolder::kNone, held).IsSuccess());
    PutALinkOutAtTheName(stands);
  }

  // Renames the root aside and puts at its name a folder whose "sub" is a
  // link out; stands receives where the root now stands.
  void PutALinkOutAtTheName(std::string& stands) {
    const std::string aside = host.Sub("cache-aside");
    ASSERT_EQ(::rename(root.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/etc", (root + "/sub").c_str()), 0);
    char buf[4096];
    ASSERT_NE(::realpath(aside.c_str(), buf), nullptr);
    stands = buf;
  }

  // A path turned below a folder already held: where it lies below the
  // folder, or the reason it is refused.
  struct HeldCase {
    std::string path;
    std::string expected;
    bool ok;
  };
  // Checks each case of turn (a turning below held): a refused path says
  // its reason and holds nothing; a turned one lies below where the root
  // stands, in a hold of its own, the caller's hold left open.
  template <typename Turn>
  void ExpectTurnedBelowHeld(const kwfolder::Folder& held, const std::vector<HeldCase>& cases,
                             Turn turn) {
    for (const HeldCase& c : cases) {
      SCOPED_TRACE("[" + c.path + "]");
      kwhost::Turned turned;
      std::string why;
      const bool ok = turn(held, c.path, turned, &why);
      ASSERT_EQ(ok, c.ok) << why;
      if (!c.ok) {
        EXPECT_EQ(why, c.expected);
        EXPECT_FALSE(turned.root) << "nothing is held for a refused path";
        continue;
      }
      EXPECT_EQ(turned.relative, c.expected);
      EXPECT_EQ(turned.resolved, c.expected.empty() ? real : real + "/" + c.expected);
      ASSERT_TRUE(turned.root);
      EXPECT_NE(turned.root.Fd(), held.Fd()) << "the caller's hold is its own";
    }
    ASSERT_TRUE(held) << "the caller's hold stays open";
  }
};

// Where a path stands, as the kernel says it through the path's descriptor,
// is what the C library's realpath gives, for links inside and out, a
// relative climb, a missing entry and a file taken as a folder; and a root
// named through a link holds what lies below where it stands.
TEST_F(ConfineTest, RealPathIsTheCLibrarysAnswer) {
  ASSERT_EQ(::symlink(root.c_str(), host.Sub("rootlink").c_str()), 0);
  const std::string paths[] = {
      root,
      root + "/",
      root + "/inlink",
      root + "/abslink/file.txt",
      root + "/outlink",
      root + "/uplink/x.txt",
      root + "/inlink/../sub/./file.txt",
      host.Sub("rootlink") + "/sub",
      root + "/missing",
      root + "/missing/deeper",
      root + "/sub/file.txt/x",
  };
  for (const std::string& path : paths) {
    char buf[4096];
    const bool exists = ::realpath(path.c_str(), buf) != nullptr;
    std::string real = "untouched";
    EXPECT_EQ(kwfolder::WherePathStands(path, real), exists) << path;
    EXPECT_EQ(real, exists ? std::string(buf) : "untouched") << path;
  }
  EXPECT_TRUE(kwfolder::IsBelow(host.Sub("rootlink"), root + "/sub/file.txt"));
  EXPECT_FALSE(kwfolder::IsBelow(host.Sub("rootlink"), host.Sub("cache2/x.txt")));
}

TEST_F(ConfineTest, Table) {
  struct Case {
    std::string path;
    bool ok;
    std::string expected;  // relative to the resolved root
  } cases[] = {
      {"sub/file.txt", true, "/sub/file.txt"},
      {"", true, ""},
      {".", true, ""},
      {"./sub//./file.txt", true, "/sub/file.txt"},
      {"sub/../sub/file.txt", true, "/sub/file.txt"},
      {"new/folder/file", true, "/new/folder/file"},  // not there yet: resolved by its text
      {"new/../x", true, "/x"},
      {"inlink/file.txt", true, "/sub/file.txt"},  // link inside the root is followed
      {"abslink/file.txt", true, "/sub/file.txt"},
      {"inlink/../sub", true, "/sub"},  // ".." by text: from the link's own folder
      {"..", false, ""},
      {"../cache2/x.txt", false, ""},
      {"sub/../../cache2", false, ""},
      {"outlink", false, ""},
      {"outlink/passwd", false, ""},
      {"uplink/x.txt", false, ""},
      {"/etc/passwd", false, ""},
  };
  for (const Case& c : cases) {
    kwhost::Turned turned;
    std::string error;
    const bool ok = kwhost::TurnFromOutside(root, c.path, turned, &error);
    const std::string resolved = ok ? turned.resolved : "untouched";
    EXPECT_EQ(ok, c.ok) << "[" << c.path << "] " << error;
    if (c.ok) {
      EXPECT_EQ(resolved, real + c.expected) << c.path;
    } else {
      EXPECT_EQ(resolved, "untouched") << c.path;
      EXPECT_FALSE(error.empty()) << c.path;
    }
  }
}

TEST_F(ConfineTest, AbsolutePathsMustLieUnderTheRootByWholeComponents) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {root, true},
      {root + "/sub/file.txt", true},
      {root + "2/x.txt", false},  // "/cache2" is not under "/cache"
      {root + "/../etc", false},  // "/cache/../etc"
      {root + "/../cache2", false},
      {root + "/sub/../../cache", false},
      {real + "/sub", true},
      {"/", false},
  };
  for (const Case& c : cases) {
    kwhost::Turned turned;
    EXPECT_EQ(kwhost::TurnFromOutside(root, c.path, turned), c.ok) << c.path;
  }
  kwhost::Turned turned;
  EXPECT_FALSE(kwhost::TurnFromOutside("relative/root", "x", turned));
  EXPECT_FALSE(kwhost::TurnFromOutside(root, std::string("sub\0/../..", 10), turned));
}

// A path from outside turned below a folder already held: the root held,
// each relative path placed below it as the folder says (a link inside
// followed, the missing rest by its text), refused with its reason when it
// leaves the folder by "..", by a link or by being absolute; and a folder
// held below the root is a root of its own (a link back to the root above
// it leads out of it).
TEST_F(ConfineTest, APathIsTurnedBelowAFolderAlreadyHeld) {
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::HoldRootFromOutside(root, kwfolder::kNone, held).IsSuccess());
  const std::vector<HeldCase> cases = {
      {"sub/file.txt", "sub/file.txt", true},
      {"", "", true},
      {".", "", true},
      {"sub/../sub/./file.txt", "sub/file.txt", true},
      {"new/folder/file", "new/folder/file", true},
      {"sub/missing/deeper", "sub/missing/deeper", true},
      {"sub/file.txt/x", "sub/file.txt/x", true},
      {"inlink/file.txt", "sub/file.txt", true},
      {"abslink/file.txt", "sub/file.txt", true},
      {"inlink", "sub", true},
      {"outlink/passwd", "link [" + root + "/outlink] points out of [" + root + "]", false},
      {"uplink/x.txt", "link [" + root + "/uplink] points out of [" + root + "]", false},
      {"..", "path [..] leaves [" + root + "]", false},
      {"sub/../../cache2/x.txt", "path [sub/../../cache2/x.txt] leaves [" + root + "]", false},
      {"/etc/passwd", "path [/etc/passwd] is not relative to [" + root + "]", false},
      {root + "/sub", "path [" + root + "/sub] is not relative to [" + root + "]", false},
      {std::string("sub\0/x", 6), "path holds a NUL byte", false},
  };
  ExpectTurnedBelowHeld(held, cases, kwhost::TurnBelow);

  // A folder held below the root: a link back up to the root leads out of it.
  ASSERT_EQ(::symlink("..", (root + "/sub/back").c_str()), 0);
  kwfolder::Folder sub;
  ASSERT_TRUE(kwfolder::Reach(held, "sub", kwfolder::kNone, sub).IsSuccess());
  kwhost::Turned turned;
  std::string why;
  EXPECT_FALSE(kwhost::TurnBelow(sub, "back/elsewhere", turned, &why));
  EXPECT_EQ(why, "link [" + root + "/sub/back] points out of [" + root + "/sub]");
  EXPECT_FALSE(kwhost::TurnBelow(sub, "../inlink", turned, &why));
  EXPECT_EQ(why, "path [../inlink] leaves [" + root + "/sub]");
  ASSERT_TRUE(kwhost::TurnBelow(sub, "file.txt", turned, &why)) << why;
  EXPECT_EQ(turned.resolved, real + "/sub/file.txt");

  // A folder not held.
  EXPECT_FALSE(kwhost::TurnBelow(kwfolder::Folder(), "sub", turned, &why));
  EXPECT_NE(why.find("is not held"), std::string::npos) << why;
}

// The folder held, renamed away and another put at its name whose "sub" is a
// link out: the path is turned below the folder held (accepted, where it
// now stands), never below what stands at the name.
TEST_F(ConfineTest, APathIsTurnedBelowTheFolderHeldNotBelowItsName) {
  kwfolder::Folder held;
  std::string stands;
  ASSERT_NO_FATAL_FAILURE(HoldAndPutALinkOutAtTheName(held, stands));
  kwhost::Turned turned;
  std::string why;
  ASSERT_TRUE(kwhost::TurnBelow(held, "sub/file.txt", turned, &why)) << why;
  EXPECT_EQ(turned.resolved, stands + "/sub/file.txt");
  EXPECT_EQ(turned.relative, "sub/file.txt");
  std::string text;
  kwfolder::Folder holder;
  std::string name;
  ASSERT_TRUE(
      kwfolder::Reach(turned.root, turned.relative, kwfolder::kParent, holder, &name).IsSuccess());
  ASSERT_TRUE(holder.ReadFile(name, text, 64).IsSuccess());
  EXPECT_EQ(text, "in");
}

// An absolute path from outside turned below a folder already held: it
// must lie below the folder by whole components, as the folder was named or
// where it stands, and is placed below the hold (a link inside followed, the
// missing rest by its text), refused with its reason when it is not below
// it, leaves it by ".." or by a link, is relative or holds a NUL byte.
TEST_F(ConfineTest, AnAbsolutePathIsTurnedBelowAFolderAlreadyHeld) {
  kwfolder::Folder held;
  ASSERT_TRUE(kwhost::HoldRootFromOutside(root, kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  const std::vector<HeldCase> cases = {
      {root + "/sub/file.txt", "sub/file.txt", true},
      {root, "", true},
      {root + "/", "", true},
      {real + "/sub", "sub", true},  // the folder where it stands
      {root + "/sub/../sub/./file.txt", "sub/file.txt", true},
      {root + "/new/folder/file", "new/folder/file", true},
      {root + "/sub/file.txt/x", "sub/file.txt/x", true},
      {root + "/inlink/file.txt", "sub/file.txt", true},
      {root + "/abslink/file.txt", "sub/file.txt", true},
      {root + "2/x.txt", "path [" + root + "2/x.txt] is not under [" + root + "]", false},
      {"/etc/passwd", "path [/etc/passwd] is not under [" + root + "]", false},
      {"/", "path [/] is not under [" + root + "]", false},
      {root + "/outlink/passwd", "link [" + root + "/outlink] points out of [" + root + "]", false},
      {root + "/uplink/x.txt", "link [" + root + "/uplink] points out of [" + root + "]", false},
      {root + "/loop1/x", "too many symbolic links in [" + root + "/loop1/x]", false},
      {root + "/..", "path [" + root + "/..] leaves [" + root + "]", false},
      {root + "/sub/../../cache2/x.txt",
       "path [" + root + "/sub/../../cache2/x.txt] leaves [" + root + "]", false},
      {"sub/file.txt", "path [sub/file.txt] is not an absolute path", false},
      {"", "path [] is not an absolute path", false},
      {root + std::string("/sub\0/x", 7), "path holds a NUL byte", false},
  };
  ExpectTurnedBelowHeld(held, cases, kwhost::TurnAbsoluteBelow);

  // A folder not held.
  kwhost::Turned turned;
  std::string why;
  EXPECT_FALSE(kwhost::TurnAbsoluteBelow(kwfolder::Folder(), root + "/sub", turned, &why));
  EXPECT_EQ(why, "folder [] is not held");
}

// The folder held, renamed away and another put at its name whose "sub" is a
// link out: a path below the name it was held by, or below where it stands
// now, is turned below the folder held, and what is made from the turning
// lands there; nothing is looked up, or made, at the name.
TEST_F(ConfineTest, AnAbsolutePathIsTurnedBelowTheFolderHeldNotBelowItsName) {
  kwfolder::Folder held;
  std::string stands;
  ASSERT_NO_FATAL_FAILURE(HoldAndPutALinkOutAtTheName(held, stands));
  const std::string aside = host.Sub("cache-aside");
  const struct {
    const char* what;
    std::string path;
  } rows[] = {
      {"by the name it was held by", root + "/sub/file.txt"},
      {"where it stands now", aside + "/sub/file.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kwhost::Turned turned;
    std::string why;
    ASSERT_TRUE(kwhost::TurnAbsoluteBelow(held, row.path, turned, &why)) << why;
    EXPECT_EQ(turned.resolved, stands + "/sub/file.txt");
    EXPECT_EQ(turned.relative, "sub/file.txt");
    std::string text;
    kwfolder::Folder holder;
    std::string name;
    ASSERT_TRUE(kwfolder::Reach(turned.root, turned.relative, kwfolder::kParent, holder, &name)
                    .IsSuccess());
    ASSERT_TRUE(holder.ReadFile(name, text, 64).IsSuccess());
    EXPECT_EQ(text, "in");
  }
  kwhost::Turned turned;
  std::string why;
  ASSERT_TRUE(kwhost::TurnAbsoluteBelow(held, root + "/made/here", turned, &why)) << why;
  kwfolder::Folder made;
  ASSERT_TRUE(kwfolder::Reach(turned.root, turned.relative, kwfolder::kMake, made).IsSuccess());
  struct stat st;
  EXPECT_EQ(::stat((aside + "/made/here").c_str(), &st), 0) << "made in the folder held";
  EXPECT_NE(::lstat((root + "/made").c_str(), &st), 0) << "made at the folder's name";
}

// A root its owner took hold of from a setting's value, once: a path below
// its name is turned below the folder held even when the root is renamed away
// and another, whose "sub" leads out, stands at the name; a root missing at
// the hold is taken by its text; the hold's failures answer every turning.
TEST_F(ConfineTest, APathIsTurnedBelowTheRootItsOwnerHeldFromASetting) {
  kwhost::RootHold hold;
  ASSERT_TRUE(kwhost::HoldNamedRoot(root, hold).IsSuccess());
  std::string stands;
  ASSERT_NO_FATAL_FAILURE(PutALinkOutAtTheName(stands));
  kwhost::Turned turned;
  std::string why;
  ASSERT_TRUE(kwhost::TurnBelowRoot(hold, root + "/sub/file.txt", turned, &why)) << why;
  EXPECT_EQ(turned.resolved, stands + "/sub/file.txt");
  kwfolder::Folder holder;
  std::string name, text;
  ASSERT_TRUE(
      kwfolder::Reach(turned.root, turned.relative, kwfolder::kParent, holder, &name).IsSuccess());
  ASSERT_TRUE(holder.ReadFile(name, text, 64).IsSuccess());
  EXPECT_EQ(text, "in");
  EXPECT_TRUE(hold.folder) << "the owner's hold stays its own";

  const std::string missing = host.Sub("not-there");
  ASSERT_EQ(::symlink("loop", host.Sub("loop").c_str()), 0);
  const struct {
    std::string root, path;
    int holdErrno;  // what the hold answers (0: held)
    bool ok;
    std::string expected;  // the relative path, or the refusal
  } rows[] = {
      {missing, missing + "/a/b", ENOENT, true, "a/b"},
      {"relative/root", "/x", EINVAL, false, "root [relative/root] is not an absolute path"},
      {host.Sub("loop"), host.Sub("loop") + "/x", ELOOP, false,
       "too many symbolic links in [" + host.Sub("loop") + "/x]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root);
    kwhost::RootHold other;
    EXPECT_EQ(kwfolder::Errno(kwhost::HoldNamedRoot(row.root, other)), row.holdErrno);
    EXPECT_FALSE(other.folder);
    kwhost::Turned below;
    std::string said;
    ASSERT_EQ(kwhost::TurnBelowRoot(other, row.path, below, &said), row.ok) << said;
    EXPECT_EQ(row.ok ? below.relative : said, row.expected);
    EXPECT_FALSE(below.root);
  }
}

TEST_F(ConfineTest, LinkLoopsEndWithAnError) {
  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  kwhost::Turned turned;
  std::string error;
  EXPECT_FALSE(kwhost::TurnFromOutside(root, "loop1/x", turned, &error));
  EXPECT_NE(error.find("links"), std::string::npos);
}

// What the turning accepted is used from the root it holds: a folder on the
// path swapped for a link that leads out of the root after the turning (as
// a writer racing the gate would swap it) is refused where the path is
// used, and the root itself swapped for such a link is not followed either.
TEST_F(ConfineTest, ASwapAfterTheTurningIsRefusedWhereThePathIsUsed) {
  ASSERT_TRUE(WriteTextFile(root + "/deep/a/b/file.txt", "in"));
  ASSERT_TRUE(WriteTextFile(host.Sub("outside/file.txt"), "out"));
  ASSERT_TRUE(WriteTextFile(host.Sub("outside/b/file.txt"), "out"));
  struct Case {
    const char* path;      // turned below the root
    const char* swapped;   // the folder (below the host) swapped for a link out afterwards
    const char* relative;  // what the turning says the path is below the root
  } cases[] = {
      {"sub/file.txt", "cache/sub", "sub/file.txt"},
      {"deep/a/b/file.txt", "cache/deep/a", "deep/a/b/file.txt"},
      {"inlink/file.txt", "cache/sub", "sub/file.txt"},
      {"new/file.txt", "cache/new", "new/file.txt"},  // missing when turned
      {"sub/file.txt", "cache", "sub/file.txt"},      // the root itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    kwhost::Turned turned;
    std::string why;
    ASSERT_TRUE(kwhost::TurnFromOutside(root, c.path, turned, &why)) << why;
    EXPECT_EQ(turned.relative, c.relative);
    const std::string swapped = host.Sub(c.swapped);
    const std::string aside = swapped + ".aside";
    if (::access(swapped.c_str(), F_OK) == 0) {
      ASSERT_EQ(::rename(swapped.c_str(), aside.c_str()), 0);
    }
    ASSERT_EQ(::symlink(host.Sub("outside").c_str(), swapped.c_str()), 0);
    kwfolder::Folder holder;
    std::string name;
    const CTqError used =
        kwfolder::Reach(turned.root, turned.relative, kwfolder::kParent, holder, &name);
    std::string text;
    if (used.IsSuccess()) holder.ReadFile(name, text, 64);
    EXPECT_NE(text, "out") << "the use went out of the root through the swapped link";
    if (std::string(c.swapped) != "cache") {
      EXPECT_TRUE(kwfolder::IsRefusal(used)) << used.AsString();
    } else {
      EXPECT_EQ(text, "in");
    }
    ASSERT_EQ(::unlink(swapped.c_str()), 0);
    if (::access(aside.c_str(), F_OK) == 0) {
      ASSERT_EQ(::rename(aside.c_str(), swapped.c_str()), 0);
    }
  }
}

TEST(KwSafeTemp, PrivateExclusiveFilesAndFoldersUnderTheHostRoot) {
  TempHostRoot host;
  kwfolder::Folder tmp;
  ASSERT_TRUE(kwsafe::ReachTempRoot(tmp).IsSuccess());
  EXPECT_EQ(tmp.Path(), kwhost::Path("tmp"));
  EXPECT_EQ(kwsafe::TempRoot(), kwhost::Path("tmp"));
  std::string a, b;
  kwio::KwFd fa, fb;
  ASSERT_TRUE(tmp.TempFile("lock.", fa, a).IsSuccess());
  ASSERT_TRUE(tmp.TempFile("lock.", fb, b).IsSuccess());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("lock.", 0), 0u) << a;
  struct stat st;
  ASSERT_EQ(::fstat(fa.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kwhost::Path("tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  kwfolder::Folder made;
  std::string d;
  ASSERT_TRUE(tmp.TempFolder("work.", made, d).IsSuccess());
  ASSERT_EQ(::stat(tmp.PathOf(d).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  kwio::KwFd bad;
  std::string badName;
  EXPECT_TRUE(tmp.TempFile("../x", bad, badName).IsError());
  EXPECT_TRUE(tmp.TempFolder("a/b", made, badName).IsError());

  // A "tmp" of another kind (here a link to a folder) is not taken for it.
  kwtest::TempFolder elsewhere("kw-tmp-elsewhere");
  ASSERT_EQ(::rename(kwhost::Path("tmp").c_str(), kwhost::Path("tmp-old").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), kwhost::Path("tmp").c_str()), 0);
  kwfolder::Folder refused;
  EXPECT_TRUE(kwsafe::ReachTempRoot(refused).IsError());
  EXPECT_EQ(kwsafe::TempRoot(), "");
}

// A temporary cache with two folders of dead writers ("push-a", "push-b"),
// and beside them what is no such folder: a link and a file named like one,
// and a folder of another name holding one.
class RemoveFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteTextFile(host.Sub("outside/a.txt"), "a"));
    ASSERT_TRUE(WriteTextFile(host.Sub("outside/sub/b.txt"), "b"));
    char buf[4096];
    ASSERT_NE(::realpath(host.Path().c_str(), buf), nullptr);
    outside = std::string(buf) + "/outside";
    cache = std::string(buf) + "/cache";
    ASSERT_TRUE(WriteTextFile(cache + "/push-a/Received/x/y/z.txt", "z"));
    ASSERT_EQ(::symlink(outside.c_str(), (cache + "/push-a/Received/x/out").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/a.txt").c_str(), (cache + "/push-a/file").c_str()), 0);
    ASSERT_EQ(::mkfifo((cache + "/push-a/Received/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((cache + "/push-b").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (cache + "/push-link").c_str()), 0);
    ASSERT_TRUE(WriteTextFile(cache + "/push-file", "f"));
    ASSERT_TRUE(WriteTextFile(cache + "/other/push-c/c.txt", "c"));
  }

  void ExpectOutsideWhole() {
    EXPECT_EQ(kwtest::FolderNames(outside), (std::set<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(ReadTextFile(outside + "/a.txt"), "a");
    EXPECT_EQ(ReadTextFile(outside + "/sub/b.txt"), "b");
  }

  TempHostRoot host;
  std::string outside, cache;
};

TEST_F(RemoveFoldersTest, FoldersOfThePrefixGoWithoutFollowingAnyLink) {
  kwfolder::Folder folder;
  ASSERT_TRUE(kwfolder::Reach(cache, cache, kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(kwsafe::RemoveFoldersNamed(folder, ""), 0u);
  EXPECT_EQ(kwsafe::RemoveFoldersNamed(folder, "push-"), 2u);
  EXPECT_EQ(kwtest::FolderNames(cache), (std::set<std::string>{"push-link", "push-file", "other"}));
  struct stat st;
  ASSERT_EQ(::lstat((cache + "/push-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadTextFile(cache + "/push-file"), "f");
  EXPECT_EQ(ReadTextFile(cache + "/other/push-c/c.txt"), "c");
  ExpectOutsideWhole();
}

// A file system mounted below a folder (in a mount namespace of the child's
// own): what lies on it stays, and so does the folder that holds it; the rest
// of that folder and the other folders go.
TEST_F(RemoveFoldersTest, DISABLED_AMountBelowAFolderIsNotEntered) {
  if (!kwtest::InChild()) GTEST_SKIP() << "run in a child process";
  const std::string noNamespace = kwtest::OwnMountNamespace();
  if (!noNamespace.empty()) GTEST_SKIP() << noNamespace;
  const std::string mounted = cache + "/push-a/Received/x/mnt";
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  ASSERT_EQ(::mount("none", mounted.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(WriteTextFile(mounted + "/on-the-mount.txt", "m"));

  kwfolder::Folder folder;
  ASSERT_TRUE(kwfolder::Reach(cache, cache, kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(kwsafe::RemoveFoldersNamed(folder, "push-"), 1u);
  EXPECT_EQ(ReadTextFile(mounted + "/on-the-mount.txt"), "m");
  EXPECT_EQ(kwtest::FolderNames(cache + "/push-a/Received/x"), (std::set<std::string>{"mnt"}));
  EXPECT_EQ(kwtest::FolderNames(cache + "/push-a"), (std::set<std::string>{"Received"}));
  EXPECT_EQ(kwtest::FolderNames(cache).count("push-b"), 0u);
  ExpectOutsideWhole();
  EXPECT_EQ(::umount(mounted.c_str()), 0);
}

TEST(KwSafeRemove, AMountBelowAFolderIsNotEntered) {
  std::string output;
  int status = kwtest::RunTestsInChild("RemoveFoldersTest.DISABLED_AMountBelowAFolderIsNotEntered",
                                       {}, &output);
  EXPECT_EQ(status, 0) << output;
  if (output.find("no mount namespace here") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace
