// The folder vocabulary: one table of link cases for Reach (links inside a
// root followed, links leading out refused with the one line naming where
// they lead, the "/" boundary of a root, chains of 40 and 41 links and
// loops, the root taken as named, a reach past its work bound refused with
// a line of its own, the folders a climb reaches again counted), every road
// giving one answer for one link with the root configured through a link,
// the kernel's EAGAIN asked again a bounded number of times, the race of a
// folder swapped for a link while folders are reached and written, a held
// sub-folder renamed away (its reaches land in it, never at its old name) or
// out of its root, and the verbs (files opened, written atomically, copied,
// renamed, removed with links removed as links, temporary folders, removals
// through the service's private folder), and the atomic file on both its
// roads (a reader never sees a part, what stands at the name replaced as an
// entry or left alone, nothing left behind, the caller's folder closed
// meanwhile); and, at compile time, that a flag of one set is not taken
// where another set is, and that no flag is a number.
#include "platform/KwFolder.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwSafePath.h"
#include "platform/KwTreeCopy.h"
#include "platform/KwTreeWalk.h"
#include "platform/KwWriteAll.h"
#include "support/LinkSwapper.h"
#include "support/OpenDescriptors.h"
#include "support/TempHostRoot.h"

namespace {

using kwfolder::Folder;
using kwtest::ReadTextFile;
using kwtest::TempFolder;
using kwtest::WriteTextFile;

// The identity of what stands at path (links followed): device and inode.
std::pair<dev_t, ino_t> IdOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> IdOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

// ---------------------------------------------------------------------------
// The flag sets are types of their own: a flag of one set given where
// another set is taken, or a plain number, does not compile, nor does a mix
// of two sets. Each detector tells whether its call compiles with a flag of
// type F.

template <typename F, typename = void>
struct ChildTakes : std::false_type {};
template <typename F>
struct ChildTakes<F, std::void_t<decltype(std::declval<const Folder&>().Child(
                         std::string(), std::declval<F>(), std::declval<Folder&>()))>>
    : std::true_type {};

template <typename F, typename = void>
struct ReachTakes : std::false_type {};
template <typename F>
struct ReachTakes<F,
                  std::void_t<decltype(kwfolder::Reach(
                      std::string(), std::string(), std::declval<F>(), std::declval<Folder&>()))>>
    : std::true_type {};

template <typename F, typename = void>
struct RemoveTakes : std::false_type {};
template <typename F>
struct RemoveTakes<F, std::void_t<decltype(std::declval<const Folder&>().Remove(
                          std::string(), std::declval<F>()))>> : std::true_type {};

template <typename F, typename = void>
struct CommitTakes : std::false_type {};
template <typename F>
struct CommitTakes<
    F, std::void_t<decltype(std::declval<kwfolder::AtomicFile&>().Commit(std::declval<F>()))>>
    : std::true_type {};

template <typename F, typename = void>
struct CopyTreeTakes : std::false_type {};
template <typename F>
struct CopyTreeTakes<
    F, std::void_t<decltype(kwfolder::CopyTree(std::declval<const Folder&>(),
                                               std::declval<const Folder&>(), std::declval<F>()))>>
    : std::true_type {};

template <typename A, typename B, typename = void>
struct Mixes : std::false_type {};
template <typename A, typename B>
struct Mixes<A, B, std::void_t<decltype(std::declval<A>() | std::declval<B>())>> : std::true_type {
};

// What a | b of two flags gives (void when it does not compile).
template <typename A, typename B, typename = void>
struct OrGives {
  using type = void;
};
template <typename A, typename B>
struct OrGives<A, B, std::void_t<decltype(std::declval<A>() | std::declval<B>())>> {
  using type = decltype(std::declval<A>() | std::declval<B>());
};

// A set is scoped: its flags made into a set give a flag of that set, and a
// flag is no number (an unscoped enum's flag would be one, taken where
// open(2)'s flags, a mode or a count is, and mixed with any number).
template <typename F>
constexpr bool kScopedSet =
    std::is_same_v<typename OrGives<F, F>::type, F> && !std::is_convertible_v<F, int> &&
    !std::is_convertible_v<F, unsigned> && !Mixes<F, int>::value && !Mixes<F, unsigned>::value;

using kwfolder::Flags;
using kwfolder::TreeFlags;
using kwfolder::VerbFlags;

static_assert(kScopedSet<Flags>, "a reach's flag is of its set, never a number");
static_assert(kScopedSet<VerbFlags>, "a verb's flag is of its set, never a number");
static_assert(kScopedSet<TreeFlags>, "a tree copy's flag is of its set, never a number");

static_assert(ChildTakes<Flags>::value && ReachTakes<Flags>::value, "a reach takes Flags");
static_assert(!ChildTakes<VerbFlags>::value && !ReachTakes<VerbFlags>::value,
              "a verb's flag is no reach's");
static_assert(!ChildTakes<TreeFlags>::value && !ReachTakes<TreeFlags>::value,
              "a tree copy's flag is no reach's");
static_assert(!ChildTakes<unsigned>::value && !ReachTakes<unsigned>::value,
              "a number is no reach's flag");
static_assert(RemoveTakes<VerbFlags>::value && CommitTakes<VerbFlags>::value,
              "a verb takes VerbFlags");
static_assert(!RemoveTakes<Flags>::value && !CommitTakes<Flags>::value,
              "a reach's flag is no verb's");
static_assert(!RemoveTakes<TreeFlags>::value && !CommitTakes<TreeFlags>::value,
              "a tree copy's flag is no verb's");
static_assert(!RemoveTakes<unsigned>::value && !CommitTakes<unsigned>::value,
              "a number is no verb's flag");
static_assert(CopyTreeTakes<TreeFlags>::value, "a tree copy takes TreeFlags");
static_assert(!CopyTreeTakes<Flags>::value && !CopyTreeTakes<VerbFlags>::value &&
                  !CopyTreeTakes<unsigned>::value,
              "nothing else is a tree copy's flag");
static_assert(Mixes<Flags, Flags>::value && Mixes<VerbFlags, VerbFlags>::value &&
                  Mixes<TreeFlags, TreeFlags>::value,
              "a set is made of its own flags");
static_assert(!Mixes<Flags, VerbFlags>::value && !Mixes<VerbFlags, Flags>::value &&
                  !Mixes<Flags, TreeFlags>::value && !Mixes<TreeFlags, VerbFlags>::value &&
                  !Mixes<Flags, unsigned>::value,
              "two sets do not mix");

void MakeDir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void MakeLink(const std::string& text, const std::string& at) {
  ASSERT_EQ(::symlink(text.c_str(), at.c_str()), 0) << at;
}

// Where path stands, its links followed (as named when it does not exist).
std::string Real(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// A chain of count links in the root's "media": c1 -> c2 -> ... -> c<count>
// -> ../store/11 (text, where below the root).
std::vector<std::pair<std::string, std::string>> Chain(int count) {
  std::vector<std::pair<std::string, std::string>> links;
  for (int i = 1; i < count; ++i)
    links.emplace_back("c" + std::to_string(i + 1), "media/c" + std::to_string(i));
  links.emplace_back("../store/11", "media/c" + std::to_string(count));
  return links;
}

// A root with a few folders, and a folder outside it; each test runs with
// the kernel's resolution and without it (one component at a time).
class ReachTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override { kwfoldertest::UseKernelResolution(true); }
  void SetUp() override {
    kwfoldertest::UseKernelResolution(GetParam());
    MakeDir(Root());
    MakeDir(Root("store"));
    MakeDir(Root("store/11"));
    MakeDir(Root("media"));
    MakeDir(Out());
    MakeDir(m_tmp.Sub("root2"));
    MakeDir(m_tmp.Sub("root2/11"));
    WriteTextFile(Out("secret"), "outside");
    WriteTextFile(Root("store/11/pkg.xml"), "inside");
  }
  std::string Root(const std::string& sub = "") const {
    return sub.empty() ? m_tmp.Sub("root") : m_tmp.Sub("root/" + sub);
  }
  std::string Out(const std::string& sub = "") const {
    return sub.empty() ? m_tmp.Sub("out") : m_tmp.Sub("out/" + sub);
  }
  TempFolder m_tmp;
};

TEST_P(ReachTest, LinksInsideTheRootAreFollowedAndLinksLeadingOutAreRefusedWithTheLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // text, where (below the root)
    std::string reach;                                       // below the root
    // below the root, or "" for a refusal, "~" for a loop of links, "!" for
    // another failure (err)
    std::string lands;
    std::string refusedLink;    // below the root: the link the refusal (or loop) names
    std::string refusedTarget;  // where it leads ("@out": the outside folder's path)
    int err = 0;
  };
  const std::string root = Root();
  const Case cases[] = {
      {"plain folder", {}, "store/11", "store/11", "", "", 0},
      {"relative link", {{"../store/11", "media/11"}}, "media/11", "store/11", "", "", 0},
      {"relative link with .. inside",
       {{"../store", "media/s"}},
       "media/s/11",
       "store/11",
       "",
       "",
       0},
      {"absolute link with the root's path",
       {{"@root/store/11", "media/11"}},
       "media/11",
       "store/11",
       "",
       "",
       0},
      {"chain of links inside",
       {{"s2", "media/s1"}, {"../store", "media/s2"}},
       "media/s1/11",
       "store/11",
       "",
       "",
       0},
      {"relative link leading out",
       {{"../../out", "media/o"}},
       "media/o",
       "",
       "media/o",
       "@out",
       0},
      {"absolute link leading out", {{"@out", "media/o"}}, "media/o", "", "media/o", "@out", 0},
      {"link inside, then one leading out",
       {{"o2", "media/o1"}, {"@out", "media/o2"}},
       "media/o1",
       "",
       "media/o2",
       "@out",
       0},
      {"absolute link with .. climbing out",
       {{"@root/../out", "media/o"}},
       "media/o",
       "",
       "media/o",
       "@out",
       0},
      // The root's path is a prefix of the sibling's text, not of its
      // components.
      {"absolute link into a sibling of the root",
       {{"@root2/11", "media/s"}},
       "media/s",
       "",
       "media/s",
       "@root2/11",
       0},
      {"relative link into a sibling of the root",
       {{"../../root2/11", "media/s"}},
       "media/s",
       "",
       "media/s",
       "@root2/11",
       0},
      {"chain of 40 links", Chain(40), "media/c1", "store/11", "", "", 0},
      {"chain of 41 links", Chain(41), "media/c1", "~", "media/c41", "", ELOOP},
      {"loop", {{"b", "media/a"}, {"a", "media/b"}}, "media/a", "~", "media/a", "", ELOOP},
      {"file where a folder is expected", {}, "store/11/pkg.xml/x", "!", "", "", ENOTDIR},
      {"missing", {}, "store/12", "!", "", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = [&](std::string t) {
      if (t.rfind("@root", 0) == 0) return root + t.substr(5);
      if (t.rfind("@out", 0) == 0) return Out() + t.substr(4);
      return t;
    };
    for (const auto& link : c.links) MakeLink(text(link.first), Root(link.second));
    Folder folder;
    CTqError error = kwfolder::Reach(root, Root(c.reach), kwfolder::kNone, folder);
    if (c.lands == "!") {
      EXPECT_EQ(kwfolder::Errno(error), c.err) << error.AsString();
      EXPECT_FALSE(kwfolder::IsRefusal(error));
      EXPECT_FALSE(kwfolder::IsLinkLoop(error));
    } else if (c.lands == "~") {
      ASSERT_TRUE(kwfolder::IsLinkLoop(error)) << error.AsString();
      EXPECT_EQ(kwfolder::Errno(error), ELOOP);
      EXPECT_FALSE(kwfolder::IsRefusal(error));
      EXPECT_EQ(error.AsString(), kwfolder::LoopLine(Root(c.refusedLink), root));
    } else if (c.lands.empty()) {
      ASSERT_TRUE(kwfolder::IsRefusal(error)) << error.AsString();
      EXPECT_EQ(kwfolder::Errno(error), EXDEV);
      // The line names where the link leads, not its text.
      EXPECT_EQ(error.AsString(),
                kwfolder::RefusalLine(Root(c.refusedLink), Real(text(c.refusedTarget)), root));
      EXPECT_NE(error.AsString().find("bind-mount"), std::string::npos);
    } else {
      ASSERT_TRUE(error.IsSuccess()) << error.AsString();
      EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root(c.lands)));
      EXPECT_EQ(folder.Path(), Root(c.reach));
    }
    for (const auto& link : c.links) ::unlink(Root(link.second).c_str());
  }
}

TEST_P(ReachTest, TheRootIsTakenAsNamedAndAPathBelowItsResolvedPathCounts) {
  const std::string named = m_tmp.Sub("named");
  MakeLink(Root(), named);
  Folder folder;
  ASSERT_TRUE(kwfolder::Reach(named, named + "/store/11", kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store/11")));
  // A path named by the root's resolved path is below it too.
  ASSERT_TRUE(kwfolder::Reach(named, Root("store"), kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store")));
  // An absolute link written with the root's resolved path stays inside.
  MakeLink(Root("store/11"), Root("media/11"));
  ASSERT_TRUE(kwfolder::Reach(named, named + "/media/11", kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store/11")));
  EXPECT_TRUE(kwfolder::IsBelow(named, Root("store")));
  EXPECT_FALSE(kwfolder::IsBelow(Root(), Root() + "2/x"));
}

// An owner that holds its root reaches below the folder it holds, by a path
// relative to it or written with its name or with where it stands, while the
// root at that name is replaced or removed; a reach of another owner by the
// same name opens what stands at the name now, never the held folder. A path
// outside the held root is refused (or taken as named when asked), and a
// held root not open is EBADF.
TEST_P(ReachTest, AReachFromAHeldRootStaysBelowItsOwnersFolder) {
  const auto held = IdOf(Root("store/11"));
  const int before = kwtest::OpenDescriptors();
  auto idOf = [](const Folder& folder) { return IdOf(folder.Fd()); };
  auto isDir = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  {
    Folder root;
    ASSERT_TRUE(kwfolder::Reach(Root() + "/", Root(), kwfolder::kNone, root).IsSuccess());
    // The root is swapped for another folder while the owner works below it.
    ASSERT_EQ(::rename(Root().c_str(), m_tmp.Sub("root.old").c_str()), 0);
    MakeDir(Root());
    MakeDir(Root("store"));
    Folder a, b, c, other, made;
    EXPECT_TRUE(kwfolder::Reach(root, "store/11", kwfolder::kNone, a).IsSuccess());
    EXPECT_TRUE(kwfolder::Reach(root, Root("store/11"), kwfolder::kNone, b).IsSuccess());
    EXPECT_TRUE(
        kwfolder::Reach(root, m_tmp.Sub("root.old/store/11"), kwfolder::kNone, c).IsSuccess());
    EXPECT_EQ(idOf(a), held);
    EXPECT_EQ(idOf(b), held);
    EXPECT_EQ(idOf(c), held);
    // Another owner, from another thread, by the root's name: what stands
    // there now, which has no "store/11".
    CTqError otherReach;
    std::thread([&] {
      otherReach = kwfolder::Reach(Root(), "store/11", kwfolder::kNone, other);
    }).join();
    EXPECT_EQ(kwfolder::Errno(otherReach), ENOENT);
    // Made below the held folder, not below the new one.
    std::string name;
    EXPECT_TRUE(kwfolder::Reach(root, Root("store/12/file"), kwfolder::kMake | kwfolder::kParent,
                                made, &name)
                    .IsSuccess());
    EXPECT_EQ(name, "file");
    EXPECT_TRUE(isDir(m_tmp.Sub("root.old/store/12")));
    EXPECT_FALSE(isDir(Root("store/12")));
    // The held root removed: its owner's reaches fail, as its folder is gone.
    Folder gone;
    ASSERT_TRUE(kwfolder::Reach(root, "store", kwfolder::kNone, gone).IsSuccess());
    std::filesystem::remove_all(m_tmp.Sub("root.old"));
    Folder after;
    EXPECT_EQ(kwfolder::Errno(kwfolder::Reach(root, "store/11", kwfolder::kNone, after)), ENOENT);
    // Outside the held root: refused, or taken as named when asked.
    Folder outside;
    const std::string elsewhere = m_tmp.Sub("elsewhere");
    MakeDir(elsewhere);
    EXPECT_TRUE(kwfolder::IsRefusal(kwfolder::Reach(root, elsewhere, kwfolder::kNone, outside)));
    EXPECT_TRUE(kwfolder::Reach(root, elsewhere, kwfolder::kOutsideAsNamed, outside).IsSuccess());
    EXPECT_EQ(idOf(outside), IdOf(elsewhere));
    EXPECT_EQ(kwfolder::Errno(kwfolder::Reach(gone, "..", kwfolder::kNone, outside)), EINVAL);
  }
  Folder closed, out;
  EXPECT_EQ(kwfolder::Errno(kwfolder::Reach(closed, "a", kwfolder::kNone, out)), EBADF);
  EXPECT_EQ(kwtest::OpenDescriptors(), before);
}

// An owner holds a sub-folder of its root; the folder is renamed away and
// another of the same shape made at its name. Whatever road a reach from the
// held folder takes (one component at a time for a make, a link on the way,
// a file read through links, where a link leads), it lands in the held
// folder, a relative link followed from where that folder stands now; a link
// in it leading out of the root is refused with the line naming it where it
// stands; and nothing appears at its old name.
TEST_P(ReachTest, AHeldSubFolderRenamedAwayIsWhereItsReachesLand) {
  // out: the text of the links "out" (relative) and "outabs" (absolute).
  auto shape = [&](const std::string& at, const std::string& mark, const std::string& out,
                   const std::string& outAbs) {
    MakeDir(Root(at));
    MakeDir(Root(at + "/inner"));
    WriteTextFile(Root(at + "/inner/data"), mark);
    MakeLink("inner", Root(at + "/in"));
    MakeLink("in/data", Root(at + "/alias"));
    MakeLink("../sib", Root(at + "/sibling"));
    MakeLink(out, Root(at + "/out"));
    MakeLink(outAbs, Root(at + "/outabs"));
  };
  MakeDir(Root("media/sib"));
  MakeDir(Root("store/sib"));
  shape("media/held", "held", "../../../out", Out());
  Folder held;
  ASSERT_TRUE(kwfolder::Reach(Root(), "media/held", kwfolder::kNone, held).IsSuccess());
  ASSERT_EQ(::rename(Root("media/held").c_str(), Root("store/moved").c_str()), 0);
  // What stands at the held folder's name now: its links to "out" stay inside.
  shape("media/held", "impostor", "inner", "inner");
  const auto impostor = kwtest::TreePicture(Root("media/held"));
  const std::string moved = Root("store/moved");

  Folder made, deep, through, sibling, reached;
  EXPECT_TRUE(held.Child("made", kwfolder::kMake, made).IsSuccess());
  EXPECT_EQ(IdOf(made.Fd()), IdOf(moved + "/made"));
  EXPECT_TRUE(held.Child("in/deep/er", kwfolder::kMake, deep).IsSuccess());
  EXPECT_EQ(IdOf(deep.Fd()), IdOf(moved + "/inner/deep/er"));
  EXPECT_TRUE(held.Child("in", kwfolder::kNone, through).IsSuccess());
  EXPECT_EQ(IdOf(through.Fd()), IdOf(moved + "/inner"));
  EXPECT_TRUE(held.Child("sibling", kwfolder::kNone, sibling).IsSuccess());
  EXPECT_EQ(IdOf(sibling.Fd()), IdOf(Root("store/sib")));
  std::string name;
  EXPECT_TRUE(
      kwfolder::Reach(held, "in/new/file", kwfolder::kMake | kwfolder::kParent, reached, &name)
          .IsSuccess());
  EXPECT_EQ(name, "file");
  EXPECT_EQ(IdOf(reached.Fd()), IdOf(moved + "/inner/new"));
  std::string data;
  EXPECT_TRUE(held.ReadFile("alias", data, 100).IsSuccess());
  EXPECT_EQ(data, "held");
  EXPECT_TRUE(held.CheckLink("sibling").IsSuccess());

  for (const char* link : {"out", "outabs"}) {
    SCOPED_TRACE(link);
    const std::string line = kwfolder::RefusalLine(moved + "/" + link, Real(Out()), Root());
    Folder outside;
    for (const CTqError& error :
         {held.Child(link, kwfolder::kNone, outside),
          held.Child(std::string(link) + "/x", kwfolder::kMake, outside), held.CheckLink(link)}) {
      EXPECT_TRUE(kwfolder::IsRefusal(error)) << error.AsString();
      EXPECT_EQ(error.AsString(), line);
    }
  }
  EXPECT_EQ(kwtest::TreePicture(Root("media/held")), impostor);
  EXPECT_EQ(kwtest::TreePicture(Out()),
            (std::map<std::string, std::string>{{"secret", "outside"}}));
}

// A held sub-folder renamed out of its root is refused a make (the walk never
// starts outside the root), and one removed fails with ENOENT naming it:
// neither makes anything where it went nor at its old name.
TEST_P(ReachTest, AHeldSubFolderThatLeftItsRootOrWasRemovedMakesNothing) {
  MakeDir(Root("media/left"));
  MakeDir(Root("media/gone"));
  Folder left, gone, out;
  ASSERT_TRUE(kwfolder::Reach(Root(), "media/left", kwfolder::kNone, left).IsSuccess());
  ASSERT_TRUE(kwfolder::Reach(Root(), "media/gone", kwfolder::kNone, gone).IsSuccess());
  ASSERT_EQ(::rename(Root("media/left").c_str(), Out("left").c_str()), 0);
  ASSERT_EQ(::rmdir(Root("media/gone").c_str()), 0);
  MakeDir(Root("media/left"));
  MakeDir(Root("media/gone"));
  const CTqError refused = left.Child("x", kwfolder::kMake, out);
  EXPECT_TRUE(kwfolder::IsRefusal(refused)) << refused.AsString();
  EXPECT_EQ(refused.AsString(),
            "Refusing [" + Real(Out("left")) + "]: it is not below [" + Root() + "]");
  // The removed folder is named as its owner named it.
  const CTqError missing = gone.Child("x", kwfolder::kMake, out);
  EXPECT_EQ(kwfolder::Errno(missing), ENOENT);
  EXPECT_NE(missing.AsString().find("[" + Root("media/gone") + "]"), std::string::npos)
      << missing.AsString();
  for (const std::string& path : {Out("left/x"), Root("media/left/x"), Root("media/gone/x")})
    EXPECT_FALSE(kwtest::PathExists(path)) << path;
}

// openat2 answers EAGAIN when a rename runs while it climbs: it is asked
// again, a pause of at least a millisecond between, for a bounded time (20 ms
// of the platform clock) only, then the reach and the read go one component
// at a time and land where they should. The hook answers EAGAIN up to 100000
// times: a retry with no end would use them all.
TEST_P(ReachTest, TheKernelsEagainIsAskedAgainForABoundedTime) {
  WriteTextFile(Root("media/pkg.xml"), "plain");
  MakeLink("../store/11", Root("media/11"));
  kwfoldertest::ForceKernelAgain(true);
  Folder media, folder;
  const CTqError plain = kwfolder::Reach(Root(), Root("media"), kwfolder::kNone, media);
  const CTqError reached = kwfolder::Reach(Root(), Root("media/11"), kwfolder::kNone, folder);
  std::string data, plainData;
  const CTqError read = folder.ReadFile("pkg.xml", data, 100);
  const CTqError plainRead = media.ReadFile("pkg.xml", plainData, 100);
  const long answers = kwfoldertest::KernelAgainAnswers();
  kwfoldertest::ForceKernelAgain(false);
  ASSERT_TRUE(plain.IsSuccess()) << plain.AsString();
  EXPECT_EQ(IdOf(media.Fd()), IdOf(Root("media")));
  ASSERT_TRUE(reached.IsSuccess()) << reached.AsString();
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store/11")));
  ASSERT_TRUE(read.IsSuccess()) << read.AsString();
  EXPECT_EQ(data, "inside");
  ASSERT_TRUE(plainRead.IsSuccess()) << plainRead.AsString();
  EXPECT_EQ(plainData, "plain");
  // Four opens asked of the kernel, each for 20 ms at most with a pause of
  // a millisecond or more between its tries.
  EXPECT_LE(answers, 4 * 22);
  if (GetParam()) {
    EXPECT_GT(answers, 4);
  }
}

// A chain of count links c1 ... in folder, each of which descends the 600
// folders of folder/d and climbs back to the next (about 1200 components
// walked for each link); the last leads to ../store/11.
void DeepChain(const std::string& folder, int count) {
  std::string deep = folder, down, up;
  for (int i = 0; i < 600; ++i) {
    deep += "/d";
    MakeDir(deep);
    down += "d/";
    up += "../";
  }
  for (int i = 1; i <= count; ++i) {
    const std::string next = i < count ? "c" + std::to_string(i + 1) : "../store/11";
    MakeLink(down + up + next, folder + "/c" + std::to_string(i));
  }
}

// Whether text is the line of a reach refused for its work at link (below
// root) after links links: the bound of 4096 components and a count past it
// named, no word of links going round.
::testing::AssertionResult SaysWorkBound(const std::string& text, const std::string& link,
                                         const std::string& root, int links) {
  const std::string head = "Refusing link [" + link + "] below [" + root + "]: the reach walks [";
  const std::string tail = "] components, more than the [4096] one reach may walk, after [" +
                           std::to_string(links) + "] links";
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "not the work bound's line: " << text;
  const std::string count = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (count.find_first_not_of("0123456789") != std::string::npos || std::stol(count) <= 4096)
    return ::testing::AssertionFailure() << "no count past 4096: " << text;
  return ::testing::AssertionSuccess();
}

// The work of a reach is bounded, not only its links: a chain of few links
// whose texts walk more than 4096 components in all (each descends 600
// folders and climbs back) is refused with the work bound's line, named by
// the link being walked when the bound is passed, on both roads and by
// every verb that follows it; a chain within the bound is followed. So it
// is while another process renames its files (which sends the kernel's
// climbs back with EAGAIN).
TEST_P(ReachTest, AReachPastItsBoundOfComponentsIsRefusedWithTheWorkBoundLine) {
  MakeDir(Root("three"));
  MakeDir(Root("four"));
  MakeDir(Root("store/11/below"));
  DeepChain(Root("three"), 3);  // about 3600 components: followed
  DeepChain(Root("four"), 4);   // about 4800: the fourth link passes the bound
  // Another thread renames its own file back and forth meanwhile (stopped
  // and joined however the test ends).
  struct Renamer {
    explicit Renamer(const std::string& a, const std::string& b)
        : thread([this, a, b] {
            WriteTextFile(a, "x");
            while (!stop) {
              ::rename(a.c_str(), b.c_str());
              ::rename(b.c_str(), a.c_str());
            }
          }) {}
    ~Renamer() {
      stop = true;
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  } renamer(m_tmp.Sub("renamed-a"), m_tmp.Sub("renamed-b"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Folder folder;
    CTqError error = kwfolder::Reach(Root(), Root("three/c1/below"), kwfolder::kNone, folder);
    ASSERT_TRUE(error.IsSuccess()) << error.AsString();
    EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store/11/below")));
    std::string data;
    error = kwfolder::Reach(Root(), Root("four/c1/below"), kwfolder::kNone, folder);
    ASSERT_TRUE(kwfolder::IsPastWorkBound(error)) << error.AsString();
    EXPECT_TRUE(SaysWorkBound(error.AsString(), Root("four/c4"), Root(), 4));
    // The same by a file read through the chain, and by where a link leads.
    Folder four;
    ASSERT_TRUE(kwfolder::Reach(Root(), Root("four"), kwfolder::kNone, four).IsSuccess());
    EXPECT_TRUE(SaysWorkBound(four.ReadFile("c1/pkg.xml", data, 100).AsString(), Root("four/c4"),
                              Root(), 4));
    EXPECT_TRUE(kwfolder::IsPastWorkBound(four.CheckLink("c1")));
    Folder three;
    ASSERT_TRUE(kwfolder::Reach(Root(), Root("three"), kwfolder::kNone, three).IsSuccess());
    ASSERT_TRUE(three.ReadFile("c1/pkg.xml", data, 100).IsSuccess());
    EXPECT_EQ(data, "inside");
    EXPECT_TRUE(three.CheckLink("c1").IsSuccess());
  }
}

// A link in folder (named l) whose text descends depth folders of
// folder/d... and then climbs one and descends one again climbs times: its
// text names depth + 2 * climbs components, and each climb reaches the
// depth - 1 folders above again from the root. It leads to the deepest
// folder, which it gives.
std::string ClimbingLink(const std::string& folder, int depth, int climbs) {
  std::string deep = folder, text;
  for (int i = 0; i < depth; ++i) {
    deep += "/d";
    MakeDir(deep);
    text += i == 0 ? "d" : "/d";
  }
  for (int i = 0; i < climbs; ++i) text += "/../d";
  MakeLink(text, folder + "/l");
  return deep;
}

// Why a reach is refused, named by its line: more than 40 links (or a loop)
// keeps the links' line; a reach whose few links make it walk more than 4096
// components names that bound and its count, never links. The folders a
// climb reaches again count: one link that names 1,500 components but climbs
// 700 times from 100 folders deep is refused, the same shape 20 deep (about
// 2,200 components with its climbs) is followed.
TEST_P(ReachTest, AReachRefusedForItsWorkNamesTheBoundAndOneForItsLinksTheLinks) {
  struct Case {
    const char* name;
    // Makes the links; gives where the reach lands ("": refused).
    std::function<std::string()> plant;
    std::string reach;        // below the root
    std::string refusedLink;  // below the root
    int links = 0;            // links followed when refused for its work; 0: for links
  };
  const Case cases[] = {
      {"a chain of 41 links",
       [&] {
         for (const auto& link : Chain(41)) MakeLink(link.first, Root(link.second));
         return std::string();
       },
       "media/c1", "media/c41", 0},
      {"a chain of 4 links that descend 600 folders and climb back",
       [&] {
         MakeDir(Root("four"));
         DeepChain(Root("four"), 4);
         return std::string();
       },
       "four/c1", "four/c4", 4},
      {"one link that climbs 700 times from 100 folders deep",
       [&] {
         MakeDir(Root("climbs"));
         ClimbingLink(Root("climbs"), 100, 700);
         return std::string();
       },
       "climbs/l", "climbs/l", 1},
      {"one link that climbs 100 times from 20 folders deep",
       [&] {
         MakeDir(Root("few"));
         return ClimbingLink(Root("few"), 20, 100);
       },
       "few/l", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lands = c.plant();
    Folder folder;
    const CTqError error = kwfolder::Reach(Root(), Root(c.reach), kwfolder::kNone, folder);
    if (!lands.empty()) {
      ASSERT_TRUE(error.IsSuccess()) << error.AsString();
      EXPECT_EQ(IdOf(folder.Fd()), IdOf(lands));
      continue;
    }
    ASSERT_TRUE(kwfolder::IsLinkLoop(error)) << error.AsString();
    EXPECT_EQ(kwfolder::Errno(error), ELOOP);
    EXPECT_EQ(kwfolder::IsPastWorkBound(error), c.links > 0);
    if (c.links > 0) {
      EXPECT_TRUE(SaysWorkBound(error.AsString(), Root(c.refusedLink), Root(), c.links));
      EXPECT_EQ(error.AsString().find("[40] links"), std::string::npos) << error.AsString();
    } else {
      EXPECT_EQ(error.AsString(), "Refusing link [" + Root(c.refusedLink) + "] below [" + Root() +
                                      "]: more than [40] links on the way, or a loop of links");
    }
  }
}

// Where a link leads, followed through the links it meets, a name missing
// or not a folder taken as a folder's (how an archive's links are checked
// before they are put in place, where such a name may become a folder).
TEST_P(ReachTest, WhereALinkLeadsIsToldThroughTheLinksItMeets) {
  MakeDir(Root("media/deep"));
  WriteTextFile(Root("media/file"), "f");
  struct Case {
    const char* text;  // of the link media/l
    bool inside;
  };
  const Case cases[] = {
      {"file", true},
      {"../store/11/pkg.xml", true},
      {"missing/../../store", true},
      {"missing/../../../out", false},
      {"up/11", true},          // up: a link to ../store
      {"up/../../out", false},  // up climbs to the root, then out
      {"deep/../../..", false},
      {"out/secret", false},           // out: a link that leads out
      {"file/.././../../out", false},  // a file taken as a folder's name
      {"loop", false},
  };
  MakeLink("../store", Root("media/up"));
  MakeLink(Out(), Root("media/out"));
  MakeLink("loop", Root("media/loop"));
  Folder media;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root("media"), kwfolder::kNone, media).IsSuccess());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MakeLink(c.text, Root("media/l"));
    const CTqError checked = media.CheckLink("l");
    EXPECT_EQ(checked.IsSuccess(), c.inside) << checked.AsString();
    EXPECT_EQ(kwfolder::IsRefusal(checked) || kwfolder::IsLinkLoop(checked), !c.inside)
        << checked.AsString();
    ::unlink(Root("media/l").c_str());
  }
  EXPECT_EQ(kwfolder::Errno(media.CheckLink("deep")), EINVAL);
}

// With kNoLinks, no link is followed on the way, inside or not.
TEST_P(ReachTest, NoLinkIsFollowedWhenNoneMayBe) {
  MakeLink("../store", Root("media/s"));
  Folder root;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root(), kwfolder::kNone, root).IsSuccess());
  Folder folder;
  EXPECT_EQ(kwfolder::Errno(root.Child("media/s/11", kwfolder::kNoLinks, folder)), ENOTDIR);
  EXPECT_EQ(
      kwfolder::Errno(root.Child("media/s/new", kwfolder::kNoLinks | kwfolder::kMake, folder)),
      ENOTDIR);
  struct stat st;
  EXPECT_NE(::lstat(Root("store/new").c_str(), &st), 0) << "a folder was made through a link";
  ASSERT_TRUE(root.Child("media/x/y", kwfolder::kNoLinks | kwfolder::kMake, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("media/x/y")));
}

TEST_P(ReachTest, PathsOutsideTheRootAreRefusedUnlessTakenAsNamed) {
  Folder folder;
  CTqError error = kwfolder::Reach(Root(), Out(), kwfolder::kNone, folder);
  EXPECT_TRUE(kwfolder::IsRefusal(error)) << error.AsString();
  EXPECT_EQ(
      kwfolder::Errno(kwfolder::Reach(Root(), Root("store/../../out"), kwfolder::kNone, folder)),
      EINVAL);
  EXPECT_EQ(kwfolder::Errno(kwfolder::Reach("relative", "x", kwfolder::kNone, folder)), EINVAL);
  ASSERT_TRUE(kwfolder::Reach(Root(), Out(), kwfolder::kOutsideAsNamed, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Out()));
  // Below a folder taken as named, the same policy: it is a root of its own.
  MakeLink(Root(), Out("in"));
  Folder below;
  EXPECT_TRUE(kwfolder::IsRefusal(folder.Child("in", kwfolder::kNone, below)));
}

TEST_P(ReachTest, MakeAndParentWorkThroughLinksInsideOnly) {
  MakeLink("store", Root("s"));
  Folder folder;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root("s/12/a"), kwfolder::kMake, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store/12/a")));
  MakeLink(Out(), Root("o"));
  CTqError error = kwfolder::Reach(Root(), Root("o/new"), kwfolder::kMake, folder);
  EXPECT_TRUE(kwfolder::IsRefusal(error));
  struct stat st;
  EXPECT_NE(::lstat(Out("new").c_str(), &st), 0) << "a folder was made outside";
  // kParent reaches the folder that holds the last name and leaves the name
  // itself alone, whatever stands there.
  std::string name;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root("s/o"), kwfolder::kParent, folder, &name).IsSuccess());
  EXPECT_EQ(name, "o");
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root("store")));
  // A missing root is made with its parents when asked.
  ASSERT_TRUE(
      kwfolder::Reach(m_tmp.Sub("new/root"), m_tmp.Sub("new/root/x"), kwfolder::kMake, folder)
          .IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(m_tmp.Sub("new/root/x")));
  // Many missing folders on one path are all made.
  const std::string deep = "d/1/2/3/4/5/6/7/8/9/10/11/12";
  ASSERT_TRUE(kwfolder::Reach(Root(), Root(deep), kwfolder::kMake, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(Root(deep)));
}

TEST_P(ReachTest, AFolderSwappedForALinkLeadingOutNeverLeadsAReachOrAWriteOutside) {
  // media/11 and a link to the outside folder trade places again and again
  // while folders below the root are reached and written in.
  MakeDir(Root("media/11"));
  MakeLink(Out(), Root("media/swap"));
  kwtest::LinkSwapper swapper(Root("media/11"), Root("media/swap"));
  ASSERT_TRUE(swapper.Running());
  const auto outside = IdOf(Out());
  int reached = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    Folder folder;
    CTqError error = kwfolder::Reach(Root(), Root("media/11"), kwfolder::kNone, folder);
    if (error.IsError()) {
      ++refused;
      continue;
    }
    ++reached;
    EXPECT_NE(IdOf(folder.Fd()), outside);
    folder.WriteAtomic("written", "x");
    folder.Remove("written");
  }
  swapper.Stop();
  EXPECT_GT(reached, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(kwtest::TreePicture(Out()),
            (std::map<std::string, std::string>{{"secret", "outside"}}));
}

// ---------------------------------------------------------------------------
// The verbs

class FolderVerbs : public ReachTest {
 protected:
  void SetUp() override {
    ReachTest::SetUp();
    ASSERT_TRUE(kwfolder::Reach(Root(), Root("media"), kwfolder::kNone, m_media).IsSuccess());
  }
  Folder m_media;
};

TEST_P(FolderVerbs, FilesAreReadThroughLinksInsideAndNeverWrittenThroughALink) {
  MakeLink("../store/11/pkg.xml", Root("media/pkg.xml"));
  MakeLink(Out("secret"), Root("media/secret"));
  std::string data;
  ASSERT_TRUE(m_media.ReadFile("pkg.xml", data, 100).IsSuccess());
  EXPECT_EQ(data, "inside");
  EXPECT_TRUE(kwfolder::IsRefusal(m_media.ReadFile("secret", data, 100)));
  EXPECT_EQ(kwfolder::Errno(m_media.ReadFile("pkg.xml", data, 3)), EFBIG);
  kwio::KwFd fd;
  EXPECT_EQ(kwfolder::Errno(m_media.OpenFile("secret", O_WRONLY | O_TRUNC, fd)), ELOOP);
  EXPECT_EQ(kwfolder::Errno(m_media.OpenFile("pkg.xml", O_WRONLY | O_TRUNC, fd)), ELOOP);
  // An atomic write replaces the link at the name; the file it named keeps
  // its content.
  ASSERT_TRUE(m_media.WriteAtomic("secret", "new", 0640, kwfolder::kSync).IsSuccess());
  EXPECT_EQ(ReadTextFile(Out("secret")), "outside");
  EXPECT_EQ(ReadTextFile(Root("media/secret")), "new");
  struct stat st;
  ASSERT_EQ(::lstat(Root("media/secret").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Several components: the holder is reached as Reach reaches it.
  ASSERT_TRUE(m_media.WriteAtomic("sub/x", "y").IsError());
  ASSERT_TRUE(m_media.MakeChild("sub").IsSuccess());
  ASSERT_TRUE(m_media.WriteAtomic("sub/x", "y").IsSuccess());
  EXPECT_EQ(ReadTextFile(Root("media/sub/x")), "y");
}

// A rename across file systems fails with EXDEV as the system says it; it is
// no refusal of a link and no loop.
TEST_P(FolderVerbs, ARenameAcrossFileSystemsIsNoRefusal) {
  EXPECT_FALSE(kwfolder::IsRefusal(CTqError::FromErrno(EXDEV, "x")));
  char other[] = "/dev/shm/kwfolder-XXXXXX";
  if (::mkdtemp(other) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct stat here, there;
  ASSERT_EQ(::stat(Root().c_str(), &here), 0);
  ASSERT_EQ(::stat(other, &there), 0);
  if (here.st_dev == there.st_dev) {
    ::rmdir(other);
    GTEST_SKIP() << "/dev/shm is on the test's file system";
  }
  WriteTextFile(Root("media/f"), "f");
  Folder target;
  ASSERT_TRUE(kwfolder::Reach(other, other, kwfolder::kNone, target).IsSuccess());
  const CTqError renamed = m_media.Rename("f", target, "f");
  ::rmdir(other);
  EXPECT_EQ(kwfolder::Errno(renamed), EXDEV);
  EXPECT_FALSE(kwfolder::IsRefusal(renamed));
  EXPECT_FALSE(kwfolder::IsLinkLoop(renamed));
  EXPECT_EQ(ReadTextFile(Root("media/f")), "f");
}

TEST_P(FolderVerbs, CopiesRenamesAndLinksStayInTheirFolders) {
  kwio::KwFd source(::open(Root("store/11/pkg.xml").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  ASSERT_EQ(::chmod(Root("store/11/pkg.xml").c_str(), 0751), 0);
  MakeLink(Out("secret"), Root("media/copy"));
  ASSERT_TRUE(m_media.CopyIn(source.get(), "copy").IsSuccess());
  EXPECT_EQ(ReadTextFile(Root("media/copy")), "inside");
  EXPECT_EQ(ReadTextFile(Out("secret")), "outside");
  struct stat st;
  ASSERT_EQ(::stat(Root("media/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(kwfolder::Errno(m_media.CopyIn(source.get(), "copy", 0644, kwfolder::kNoReplace)),
            EEXIST);

  Folder store;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root("store"), kwfolder::kNone, store).IsSuccess());
  ASSERT_TRUE(m_media.Rename("copy", store, "moved").IsSuccess());
  EXPECT_EQ(ReadTextFile(Root("store/moved")), "inside");
  EXPECT_EQ(kwfolder::Errno(store.Rename("moved", store, "11", kwfolder::kNoReplace)), EEXIST);
  ASSERT_TRUE(store.HardLink("moved", m_media, "hard").IsSuccess());
  EXPECT_EQ(IdOf(Root("media/hard")), IdOf(Root("store/moved")));

  MakeLink("../../out/secret", Root("store/l"));
  ASSERT_TRUE(m_media.CopyLinkIn(store, "l", "l2").IsSuccess());
  std::string text;
  ASSERT_TRUE(m_media.ReadLink("l2", text).IsSuccess());
  EXPECT_EQ(text, "../../out/secret");
  EXPECT_EQ(kwfolder::Errno(m_media.Rename("a/b", store, "c")), EINVAL);
}

// A link made in a folder lands in the folder held, even once it was renamed
// away and another stands at its name; nothing that stands at the link's name
// (a file, a link leading out) is replaced or written through.
TEST_P(FolderVerbs, MakesALinkInTheFolderItHoldsAndReplacesNothing) {
  MakeLink(Out("secret"), Root("media/out"));
  WriteTextFile(Root("media/file"), "f");
  EXPECT_EQ(kwfolder::Errno(m_media.MakeLink("out", "elsewhere")), EEXIST);
  EXPECT_EQ(kwfolder::Errno(m_media.MakeLink("file", "elsewhere")), EEXIST);
  EXPECT_EQ(ReadTextFile(Root("media/file")), "f");
  EXPECT_EQ(ReadTextFile(Out("secret")), "outside");

  ASSERT_EQ(::rename(Root("media").c_str(), Root("media-held").c_str()), 0);
  MakeDir(Root("media"));
  ASSERT_TRUE(m_media.MakeLink("shared", "/some/table").IsSuccess());
  std::string text;
  ASSERT_TRUE(m_media.ReadLink("shared", text).IsSuccess());
  EXPECT_EQ(text, "/some/table");
  char read[64] = {};
  EXPECT_EQ(::readlink(Root("media-held/shared").c_str(), read, sizeof read - 1), 11);
  EXPECT_STREQ(read, "/some/table");
  EXPECT_FALSE(kwtest::PathExists(Root("media/shared")));
}

TEST_P(FolderVerbs, RemovalsRemoveLinksAsLinksAndFoldersWithAllTheyHold) {
  MakeLink(Out(), Root("media/out"));
  MakeDir(Root("media/tree"));
  MakeDir(Root("media/tree/a"));
  WriteTextFile(Root("media/tree/a/f"), "f");
  MakeLink(Out(), Root("media/tree/a/out"));
  WriteTextFile(Root("media/file"), "f");

  EXPECT_EQ(kwfolder::Errno(m_media.Remove("tree", kwfolder::kFileOnly)), EISDIR);
  EXPECT_EQ(kwfolder::Errno(m_media.Remove("tree", kwfolder::kEmptyFolderOnly)), ENOTEMPTY);
  EXPECT_EQ(kwfolder::Errno(m_media.Remove("file", kwfolder::kEmptyFolderOnly)), ENOTDIR);
  ASSERT_TRUE(m_media.Remove("out").IsSuccess());
  ASSERT_TRUE(m_media.Remove("tree").IsSuccess());
  ASSERT_TRUE(m_media.Remove("file", kwfolder::kFileOnly).IsSuccess());
  EXPECT_TRUE(m_media.Remove("gone").IsSuccess());
  EXPECT_EQ(kwfolder::Errno(m_media.Remove("gone", kwfolder::kMustExist)), ENOENT);
  EXPECT_EQ(kwtest::TreePicture(Out()),
            (std::map<std::string, std::string>{{"secret", "outside"}}));
  std::vector<std::string> left;
  ASSERT_TRUE(m_media.List(left).IsSuccess());
  EXPECT_TRUE(left.empty());
  std::vector<std::string> atRoot;
  Folder root;
  ASSERT_TRUE(kwfolder::Reach(Root(), Root(), kwfolder::kNone, root).IsSuccess());
  ASSERT_TRUE(root.List(atRoot).IsSuccess());
  for (const std::string& name : atRoot)
    EXPECT_NE(name.rfind(kwremove::kPrivateFolderPrefix, 0), 0u) << name << " was left";
}

TEST_P(FolderVerbs, TemporaryFilesAndFoldersArePrivateAndAScopedFolderGoesWithItsObject) {
  kwio::KwFd fd;
  std::string name;
  ASSERT_TRUE(m_media.TempFile("t.", fd, name).IsSuccess());
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(name.rfind("t.", 0), 0u);
  EXPECT_EQ(kwfolder::Errno(m_media.TempFile("a/b", fd, name)), EINVAL);
  {
    kwfolder::ScopedTempFolder scoped;
    ASSERT_TRUE(scoped.Make(m_media, "job-").IsSuccess());
    ASSERT_EQ(::stat(Root("media/" + scoped.Name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(scoped.Get().WriteAtomic("f", "x").IsSuccess());
    ASSERT_TRUE(scoped.Get().MakeChild("d").IsSuccess());
    name = scoped.Name();
  }
  EXPECT_NE(::lstat(Root("media/" + name).c_str(), &st), 0) << "the scoped folder stayed";
}

// A folder named by its path alone is reached from the root the host gives
// for it: the deepest configured root it lies below (the software cache
// root inside the host root is a root of its own); a folder below none of
// them is a root of its own, and the holder of a root's own name is taken
// as named.
TEST(ConfiguredRoot, TheDeepestConfiguredRootHoldsThePathAndAFolderBelowNoneIsItsOwnRoot) {
  kwtest::TempHostRoot host;
  const std::string cache = host.Sub("cache");
  MakeDir(cache);
  MakeDir(cache + "/KWMedia");
  MakeDir(host.Sub("elsewhere"));
  ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", cache), 1);
  MakeLink("../../elsewhere", cache + "/KWMedia/out");
  MakeLink("elsewhere", host.Sub("in"));
  auto reach = [](const std::string& path, kwfolder::Flags flags, Folder& folder,
                  std::string* name = nullptr) {
    return kwfolder::Reach(kwhost::RootOf(path), path, flags | kwfolder::kOutsideAsNamed, folder,
                           name);
  };
  EXPECT_EQ(kwhost::RootOf(cache + "/KWMedia/out"), cache);
  EXPECT_EQ(kwhost::RootOf(host.Sub("in")), host.Path());
  Folder folder;
  CTqError error = reach(cache + "/KWMedia/out", kwfolder::kNone, folder);
  ASSERT_TRUE(kwfolder::IsRefusal(error)) << error.AsString();
  EXPECT_NE(error.AsString().find("it leads out of [" + cache + "]"), std::string::npos);
  ASSERT_TRUE(reach(host.Sub("in"), kwfolder::kNone, folder).IsSuccess());
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(host.Sub("elsewhere")));
  // The holder of a root's own name.
  std::string name;
  ASSERT_TRUE(reach(cache, kwfolder::kParent, folder, &name).IsSuccess());
  EXPECT_EQ(name, "cache");
  EXPECT_EQ(IdOf(folder.Fd()), IdOf(host.Path()));

  TempFolder free;
  MakeDir(free.Sub("f"));
  MakeDir(free.Sub("g"));
  MakeLink("../g", free.Sub("f/up"));
  EXPECT_EQ(kwhost::RootOf(free.Sub("f")), "");
  ASSERT_TRUE(reach(free.Sub("f"), kwfolder::kNone, folder).IsSuccess());
  Folder below;
  EXPECT_TRUE(kwfolder::IsRefusal(folder.Child("up", kwfolder::kNone, below)));
  // Without kOutsideAsNamed, no root names nothing.
  EXPECT_EQ(kwfolder::Errno(kwfolder::Reach("", free.Sub("f"), kwfolder::kNone, folder)), EINVAL);
}

// The software cache root configured through a link: one link is followed
// (an absolute one written with the configured name or with where the root
// stands, one that climbs by ".." and stays inside, a relative one that
// climbs above the root and comes back into it) or refused (into a sibling
// whose name the root's is a prefix of) alike on every road: a reach from
// the configured root by either path, from the root the host gives for a
// path alone, from the root as a gate resolves it (where a removal of the
// cache starts), a folder below a reached one, a walk's folder, a file read
// and an entry removed through the link. A refusal names where the link
// leads, outside the root.
class ConfiguredRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { kwfoldertest::UseKernelResolution(GetParam()); }
  void TearDown() override { kwfoldertest::UseKernelResolution(true); }
};

TEST_P(ConfiguredRootTest, EveryRoadGivesOneAnswerForOneAbsoluteLink) {
  kwtest::TempHostRoot host;
  const std::string real = host.Sub("real"), named = host.Sub("named");
  for (const std::string& dir : {real, real + "/store", real + "/store/11", real + "/media",
                                 host.Sub("real2"), host.Sub("real2/11")})
    MakeDir(dir);
  WriteTextFile(real + "/store/11/f", "inside");
  WriteTextFile(host.Sub("real2/11/f"), "outside");
  MakeLink("real", named);
  ASSERT_EQ(KWPlatformInfo().setString("SoftwareCache", "dSoftwareCacheRoot", named), 1);
  struct Link {
    const char* name;
    std::string text;
    bool followed;
  };
  const Link links[] = {{"byname", named + "/store/11", true},
                        {"byplace", real + "/store/11", true},
                        {"byname-climbing", named + "/media/../store/11", true},
                        {"byplace-climbing", real + "/store/../store/11", true},
                        {"above-and-back", "../../real/store/11", true},
                        {"sibling", real + "2/11", false},
                        {"sibling-relative", "../../real2/11", false}};
  // The root as the gate of a request's cache path resolves it.
  kwhost::Turned turned;
  ASSERT_TRUE(kwhost::TurnFromOutside(named, named, turned));
  ASSERT_EQ(turned.resolved, Real(real));
  struct Road {
    const char* what;
    std::function<CTqError(const std::string& link)> go;
  };
  auto byPath = [](const std::string& path, kwfolder::Flags flags, Folder& out, std::string* name) {
    return kwfolder::Reach(kwhost::RootOf(path), path, flags | kwfolder::kOutsideAsNamed, out,
                           name);
  };
  const Road roads[] = {
      {"from the configured root, by its name",
       [&](const std::string& link) {
         Folder f;
         return kwfolder::Reach(named, named + "/media/" + link, kwfolder::kNone, f);
       }},
      {"from the configured root, by where it stands",
       [&](const std::string& link) {
         Folder f;
         return kwfolder::Reach(named, real + "/media/" + link, kwfolder::kNone, f);
       }},
      {"a path alone, by the root's name",
       [&](const std::string& link) {
         Folder f;
         return byPath(named + "/media/" + link, kwfolder::kNone, f, nullptr);
       }},
      {"a path alone, by where the root stands",
       [&](const std::string& link) {
         Folder f;
         return byPath(real + "/media/" + link, kwfolder::kNone, f, nullptr);
       }},
      {"a folder below a reached one",
       [&](const std::string& link) {
         Folder media, f;
         CTqError e = kwfolder::Reach(named, named + "/media", kwfolder::kNone, media);
         return e.IsError() ? e : media.Child(link, kwfolder::kNone, f);
       }},
      {"a file read through it",
       [&](const std::string& link) {
         Folder media;
         std::string data;
         CTqError e = kwfolder::Reach(named, named + "/media", kwfolder::kNone, media);
         return e.IsError() ? e : media.ReadFile(link + "/f", data, 100);
       }},
      {"an entry removed through it",
       [&](const std::string& link) {
         Folder holder;
         std::string name;
         CTqError e = byPath(named + "/media/" + link + "/gone", kwfolder::kParent, holder, &name);
         return e.IsError() ? e : holder.Remove(name);
       }},
      {"an entry removed from the root as the gate resolves it",
       [&](const std::string& link) {
         Folder holder;
         std::string name;
         CTqError e = kwfolder::Reach(turned.resolved, turned.resolved + "/media/" + link + "/gone",
                                      kwfolder::kParent, holder, &name);
         return e.IsError() ? e : holder.Remove(name);
       }},
      {"a walk's folder",
       [&](const std::string& link) {
         Folder media;
         CTqError e = kwfolder::Reach(named, named + "/media", kwfolder::kNone, media);
         if (e.IsError()) return e;
         CTqError answer = CTqError::FromErrno(ENOENT, link);
         kwtree::Visitor visitor;
         visitor.enter = [&](const kwtree::Entry& entry) {
           if (entry.name != link) return kwtree::Next::kSkip;
           Folder f;
           answer = entry.folder.Child(entry.name, kwfolder::kNone, f);
           return kwtree::Next::kSkip;
         };
         e = kwtree::Walk(media, media.Path(), visitor);
         return e.IsError() ? e : answer;
       }},
  };
  for (const Link& link : links) {
    MakeLink(link.text, real + "/media/" + link.name);
    for (const Road& road : roads) {
      SCOPED_TRACE(std::string(link.name) + ": " + road.what);
      const CTqError answer = road.go(link.name);
      EXPECT_EQ(answer.IsSuccess(), link.followed) << answer.AsString();
      EXPECT_EQ(kwfolder::IsRefusal(answer), !link.followed) << answer.AsString();
      if (!link.followed) {
        EXPECT_NE(answer.AsString().find("] to [" + Real(host.Sub("real2/11")) + "]: it leads out"),
                  std::string::npos)
            << answer.AsString();
      }
    }
  }
  EXPECT_EQ(ReadTextFile(host.Sub("real2/11/f")), "outside");
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConfiguredRootTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "openat2" : "stepwise";
                         });

// A folder made anew tells whether it was this call that made it: whatever
// stands at the name (a folder another made, a file, a link) is EEXIST and
// stays as it was; the holder of several components is reached as Reach
// reaches it.
TEST_P(FolderVerbs, AFolderMadeAnewIsMadeOnlyWhereNothingStands) {
  MakeLink(Out(), Root("media/out"));
  WriteTextFile(Root("media/file"), "f");
  MakeDir(Root("media/there"));
  ASSERT_TRUE(m_media.MakeNewChild("new", 0700).IsSuccess());
  struct stat st;
  ASSERT_EQ(::lstat(Root("media/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"new", "there", "file", "out", "out/made"}) {
    SCOPED_TRACE(name);
    const CTqError made = m_media.MakeNewChild(name);
    EXPECT_EQ(kwfolder::Errno(made), std::string(name) == "out/made" ? EXDEV : EEXIST);
  }
  EXPECT_TRUE(m_media.MakeNewChild("new/deeper").IsSuccess());
  ASSERT_EQ(::lstat(Root("media/new/deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadTextFile(Root("media/file")), "f");
  EXPECT_EQ(kwtest::TreePicture(Out()),
            (std::map<std::string, std::string>{{"secret", "outside"}}));
}

TEST_P(FolderVerbs, AnEntryIsOpenedAsItStandsAndOnlyWhenItIsTheOneLookedAt) {
  WriteTextFile(Root("media/file"), "f");
  MakeDir(Root("media/sub"));
  MakeDir(Root("media/other"));
  MakeLink("../store/11/pkg.xml", Root("media/inside"));
  MakeLink(Out(), Root("media/out"));
  struct stat sub, other;
  ASSERT_EQ(::lstat(Root("media/sub").c_str(), &sub), 0);
  ASSERT_EQ(::lstat(Root("media/other").c_str(), &other), 0);

  kwio::KwFd fd;
  ASSERT_TRUE(m_media.OpenEntry("file", O_RDONLY | O_NONBLOCK, fd).IsSuccess());
  EXPECT_EQ(IdOf(fd.get()), IdOf(Root("media/file")));
  ASSERT_TRUE(m_media.OpenEntry("sub", O_RDONLY | O_DIRECTORY, fd, &sub).IsSuccess());
  EXPECT_EQ(IdOf(fd.get()), IdOf(Root("media/sub")));
  // A link is never gone through, whether it stays inside or leads out.
  EXPECT_EQ(kwfolder::Errno(m_media.OpenEntry("inside", O_RDONLY, fd)), ELOOP);
  EXPECT_EQ(kwfolder::Errno(m_media.OpenEntry("out", O_RDONLY | O_DIRECTORY, fd)), ENOTDIR);
  // Another folder in the place of the one looked at is not taken for it.
  ASSERT_EQ(::renameat2(AT_FDCWD, Root("media/sub").c_str(), AT_FDCWD, Root("media/other").c_str(),
                        RENAME_EXCHANGE),
            0);
  EXPECT_EQ(kwfolder::Errno(m_media.OpenEntry("sub", O_RDONLY | O_DIRECTORY, fd, &sub)), ESTALE);
  EXPECT_TRUE(m_media.OpenEntry("sub", O_RDONLY | O_DIRECTORY, fd, &other).IsSuccess());
  EXPECT_EQ(kwfolder::Errno(m_media.OpenEntry("a/b", O_RDONLY, fd)), EINVAL);
  EXPECT_EQ(kwfolder::Errno(m_media.OpenEntry("file", O_WRONLY, fd)), EINVAL);
}

// ---------------------------------------------------------------------------
// The atomic file, on both roads: a file without a name (O_TMPFILE) and a
// named temporary beside the name.

class AtomicFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    MakeDir(Dir());
    MakeDir(m_tmp.Sub("out"));
    WriteTextFile(m_tmp.Sub("out/target"), "outside");
    if (GetParam()) {
      kwio::KwFd probe(::open(Dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (!probe) GTEST_SKIP() << "no files without a name on this file system";
    }
    kwfoldertest::UseUnnamedFiles(GetParam());
    ASSERT_TRUE(kwfolder::Reach(m_tmp.Path(), Dir(), kwfolder::kNone, m_dir).IsSuccess());
  }
  void TearDown() override { kwfoldertest::UseUnnamedFiles(true); }
  std::string Dir(const std::string& name = "") const {
    return name.empty() ? m_tmp.Sub("dir") : m_tmp.Sub("dir/" + name);
  }
  std::set<std::string> Names() const {
    std::vector<std::string> names = kwtest::ListingOrder(Dir());
    return std::set<std::string>(names.begin(), names.end());
  }
  TempFolder m_tmp;
  Folder m_dir;
};

// A reader of the name meanwhile, on a thread of its own, sees the old whole
// or the new whole, never a part; the folder shows the temporary's name only
// on the named road.
TEST_P(AtomicFileTest, AReaderSeesTheOldWholeOrTheNewWholeNeverAPart) {
  const std::string before(70000, 'o');
  std::string after;
  for (int i = 0; after.size() < 300000; ++i) after += std::to_string(i) + ";";
  WriteTextFile(Dir("f"), before);
  std::atomic<bool> done{false};
  std::atomic<int> parts{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = ReadTextFile(Dir("f"));
      if (seen != before && seen != after) ++parts;
      ++reads;
    }
  });
  kwfolder::AtomicFile file;
  ASSERT_TRUE(file.Open(m_dir, "f", 0640).IsSuccess());
  const std::set<std::string> meanwhile =
      GetParam() ? std::set<std::string>{"f"} : std::set<std::string>{"f", file.TempName()};
  EXPECT_EQ(GetParam(), file.TempName().empty());
  if (!GetParam()) {
    EXPECT_EQ(file.TempName().rfind(kwfolder::kAtomicTempPrefix, 0), 0u) << file.TempName();
  }
  for (size_t at = 0; at < after.size(); at += 4096) {
    const size_t n = std::min<size_t>(4096, after.size() - at);
    ASSERT_EQ(::write(file.Fd(), after.data() + at, n), static_cast<ssize_t>(n));
    if (at % (64 * 4096) == 0) {
      EXPECT_EQ(ReadTextFile(Dir("f")), before);
      EXPECT_EQ(Names(), meanwhile);
    }
  }
  EXPECT_EQ(ReadTextFile(Dir("f")), before);
  ASSERT_TRUE(file.Commit(kwfolder::kSync).IsSuccess());
  while (reads.load() < 2) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(parts.load(), 0);
  EXPECT_EQ(ReadTextFile(Dir("f")), after);
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
  struct stat st;
  ASSERT_EQ(::lstat(Dir("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What stands at the name: replaced as an entry (a link never written
// through, what it names unchanged), or, without replacing, refused with
// EEXIST and left alone. Nothing else stays in the folder either way.
TEST_P(AtomicFileTest, WhatStandsAtTheNameIsReplacedAsAnEntryOrLeftAlone) {
  struct Row {
    const char* what;
    std::function<void(const std::string&)> plant;
    int kind;  // S_IFMT of what stands there (0: nothing)
  } rows[] = {
      {"nothing", [](const std::string&) {}, 0},
      {"a file", [](const std::string& at) { WriteTextFile(at, "old"); }, S_IFREG},
      {"a link to a file outside",
       [this](const std::string& at) { MakeLink(m_tmp.Sub("out/target"), at); }, S_IFLNK},
      {"a dangling link", [](const std::string& at) { MakeLink("missing", at); }, S_IFLNK},
      {"a link to a folder", [this](const std::string& at) { MakeLink(m_tmp.Sub("out"), at); },
       S_IFLNK},
  };
  int n = 0;
  for (const Row& row : rows)
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (replace ? ", replaced" : ", not replaced"));
      const std::string name = "n" + std::to_string(++n);
      row.plant(Dir(name));
      struct stat st;
      kwfolder::AtomicFile file;
      ASSERT_TRUE(file.Open(m_dir, name).IsSuccess());
      ASSERT_EQ(kwio::WriteAll(file.Fd(), std::string("new")), 0);
      const CTqError placed = file.Commit(replace ? kwfolder::kVerbNone : kwfolder::kNoReplace);
      ASSERT_EQ(::lstat(Dir(name).c_str(), &st), 0);
      if (replace || row.kind == 0) {
        ASSERT_TRUE(placed.IsSuccess()) << placed.AsString();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadTextFile(Dir(name)), "new");
      } else {
        EXPECT_EQ(kwfolder::Errno(placed), EEXIST);
        EXPECT_EQ(static_cast<int>(st.st_mode & S_IFMT), row.kind);
        if (row.kind == S_IFREG) {
          EXPECT_EQ(ReadTextFile(Dir(name)), "old");
        }
      }
      EXPECT_EQ(ReadTextFile(m_tmp.Sub("out/target")), "outside");
      EXPECT_EQ(kwtest::ListingOrder(m_tmp.Sub("out")), std::vector<std::string>{"target"});
      std::set<std::string> expected;
      for (int i = 1; i <= n; ++i) expected.insert("n" + std::to_string(i));
      EXPECT_EQ(Names(), expected);
    }
}

// A file never put in place, or whose placing failed, leaves nothing in the
// folder, and what stands at the name stays as it was.
TEST_P(AtomicFileTest, NothingStaysOfAFileNeverPutInPlace) {
  MakeDir(Dir("busy"));
  WriteTextFile(Dir("busy/inside"), "inside");
  WriteTextFile(Dir("kept"), "kept");
  const std::set<std::string> before = Names();
  struct Row {
    const char* what;
    std::string name;
    std::function<CTqError(kwfolder::AtomicFile&)> end;  // success: the object's end
    int err;
  } rows[] = {
      {"the object goes", "kept", [](kwfolder::AtomicFile&) { return CTqError(); }, 0},
      {"abandoned", "kept",
       [](kwfolder::AtomicFile& file) {
         file.Abandon();
         return file.Commit();
       },
       EBADF},
      {"a folder stands at the name", "busy",
       [](kwfolder::AtomicFile& file) { return file.Commit(); }, EISDIR},
      {"not replacing", "kept",
       [](kwfolder::AtomicFile& file) { return file.Commit(kwfolder::kNoReplace); }, EEXIST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      kwfolder::AtomicFile file;
      ASSERT_TRUE(file.Open(m_dir, row.name).IsSuccess());
      ASSERT_EQ(kwio::WriteAll(file.Fd(), std::string(100000, 'x')), 0);
      EXPECT_EQ(kwfolder::Errno(row.end(file)), row.err);
    }
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(ReadTextFile(Dir("kept")), "kept");
    EXPECT_EQ(ReadTextFile(Dir("busy/inside")), "inside");
  }
  // A holder that cannot be reached makes no file.
  kwfolder::AtomicFile file;
  EXPECT_EQ(kwfolder::Errno(file.Open(m_dir, "kept/x")), ENOTDIR);
  EXPECT_EQ(kwfolder::Errno(file.Open(m_dir, "f", 0644, kwfolder::kVerbNone, "a/b")), EINVAL);
  EXPECT_EQ(Names(), before);
}

// The named road with a caller's prefix, whatever the file system offers.
TEST_P(AtomicFileTest, ANamedTemporaryBearsTheCallersPrefix) {
  kwfolder::AtomicFile file;
  ASSERT_TRUE(file.Open(m_dir, "f", 0600, kwfolder::kNamedTemp, ".part-").IsSuccess());
  EXPECT_EQ(file.TempName().rfind(".part-", 0), 0u) << file.TempName();
  EXPECT_EQ(Names(), std::set<std::string>{file.TempName()});
  ASSERT_TRUE(file.Commit().IsSuccess());
  EXPECT_EQ(Names(), std::set<std::string>{"f"});
  struct stat st;
  ASSERT_EQ(::lstat(Dir("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file holds a handle of its own of the folder that holds its name: the
// caller's folder closed while the file is open (and its number then taken
// by another folder's open), the file is put in place as its name all the
// same, and nothing goes into the other folder.
TEST_P(AtomicFileTest, TheCallersFolderMayBeClosedWhileTheFileIsOpen) {
  for (const bool namedTemp : {false, true}) {
    SCOPED_TRACE(namedTemp ? "a named temporary" : "the road's own");
    const std::string name = namedTemp ? "named" : "plain";
    auto caller = std::make_unique<Folder>();
    ASSERT_TRUE(kwfolder::Reach(m_tmp.Path(), Dir(), kwfolder::kNone, *caller).IsSuccess());
    kwfolder::AtomicFile file;
    ASSERT_TRUE(
        file.Open(*caller, name, 0644, namedTemp ? kwfolder::kNamedTemp : kwfolder::kVerbNone)
            .IsSuccess());
    caller.reset();
    kwio::KwFd other(::open(m_tmp.Sub("out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_EQ(kwio::WriteAll(file.Fd(), std::string("written")), 0);
    const CTqError placed = file.Commit(kwfolder::kSync);
    ASSERT_TRUE(placed.IsSuccess()) << placed.AsString();
    EXPECT_EQ(ReadTextFile(Dir(name)), "written");
    EXPECT_EQ(kwtest::ListingOrder(m_tmp.Sub("out")), std::vector<std::string>{"target"});
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"named", "plain"}));
}

INSTANTIATE_TEST_SUITE_P(Road, AtomicFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "unnamed" : "named";
                         });

INSTANTIATE_TEST_SUITE_P(Kernel, ReachTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "openat2" : "stepwise";
                         });
INSTANTIATE_TEST_SUITE_P(Kernel, FolderVerbs, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "openat2" : "stepwise";
                         });

}  // namespace
