// Dependency closure over a dependency map, and the package queries on
// descriptions read from real files.
#include <stack>

#include "packages/PackageTestUtil.h"
#include "support/ChildProcessTest.h"
#include "support/DeepChain.h"

namespace {

using kwtest::PackageMedia;
using pkgtest::PackageTest;

// --------------------------------------------------------------------------- closure

struct Node {
  unsigned int id;
  bool thirdParty;
  std::set<unsigned int> dependencies;
};

struct ClosureCase {
  const char* what;
  std::vector<Node> map;
  std::vector<int> roots;
  int result;  // of the last root closed
  std::set<unsigned int> own;
  std::set<unsigned int> thirdParty;
};

void PrintTo(const ClosureCase& c, std::ostream* os) {
  *os << c.what;
}

std::map<unsigned int, packageDepEntry> MakeMap(const std::vector<Node>& nodes) {
  std::map<unsigned int, packageDepEntry> map;
  for (const Node& n : nodes) {
    packageDepEntry& e = map[n.id];
    e.thirdParty = n.thirdParty;
    e.dependencies = n.dependencies;
  }
  return map;
}

class Closure : public PackageTest, public ::testing::WithParamInterface<ClosureCase> {};

TEST_P(Closure, ClosesRootsIntoOwnAndThirdPartySets) {
  const ClosureCase& c = GetParam();
  std::map<unsigned int, packageDepEntry> map = MakeMap(c.map);
  std::set<unsigned int> own, third;
  int result = 0;
  for (int root : c.roots) {
    result = calculateClosure(root, map, own, third);
    if (result != 0) break;
  }
  EXPECT_EQ(result, c.result) << c.what;
  EXPECT_EQ(own, c.own) << c.what;
  EXPECT_EQ(third, c.thirdParty) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, Closure,
    ::testing::Values(
        ClosureCase{"self loop", {{1, false, {1}}}, {1}, -1, {1}, {}},
        ClosureCase{"diamond 1->2->3, 1->3",
                    {{1, false, {2, 3}}, {2, false, {3}}, {3, false, {}}},
                    {1},
                    0,
                    {1, 2, 3},
                    {}},
        ClosureCase{"missing dependency is own", {{1, false, {9}}}, {1}, 0, {1, 9}, {}},
        ClosureCase{"root without entry", {}, {4}, 0, {4}, {}},
        ClosureCase{"three-step loop",
                    {{1, false, {2}}, {2, false, {3}}, {3, false, {1}}},
                    {1},
                    -1,
                    {1, 2, 3},
                    {}},
        ClosureCase{"loop below a done package",
                    {{1, false, {}}, {2, false, {3}}, {3, false, {2}}},
                    {1, 2},
                    -1,
                    {1, 2, 3},
                    {}},
        ClosureCase{"third party by its own flag",
                    {{1, false, {50}}, {50, true, {51}}, {51, false, {}}},
                    {1},
                    0,
                    {1, 51},
                    {50}},
        ClosureCase{"third party root and own dependency",
                    {{50, true, {2}}, {2, false, {}}},
                    {50},
                    0,
                    {2},
                    {50}},
        ClosureCase{"two roots share a done package",
                    {{1, false, {3}}, {2, false, {3}}, {3, true, {4}}, {4, false, {}}},
                    {1, 2},
                    0,
                    {1, 2, 4},
                    {3}}));

TEST_F(PackageTest, ClosureOfDonePackageAddsItsDependenciesAgain) {
  // A done package met again puts its direct dependencies into the sets by
  // their own flags, so a caller that starts with fresh sets but the same
  // map still gets them.
  std::map<unsigned int, packageDepEntry> map = MakeMap({{1, false, {2, 7}}, {7, true, {}}});
  std::set<unsigned int> own, third;
  ASSERT_EQ(calculateClosure(1, map, own, third), 0);
  std::set<unsigned int> own2, third2;
  EXPECT_EQ(calculateClosure(1, map, own2, third2), 0);
  EXPECT_EQ(own2, std::set<unsigned int>({2}));
  EXPECT_EQ(third2, std::set<unsigned int>({7}));
  EXPECT_EQ(map[1].state, 2);
  EXPECT_EQ(CountLog("Package Id [1] is already processed, adding all its dependents."), 1);
  EXPECT_GE(CountLog("Now processing package Id [2]"), 1);
}

TEST_F(PackageTest, LoopLeavesPathInProgress) {
  std::map<unsigned int, packageDepEntry> map = MakeMap({{1, false, {2}}, {2, false, {1}}});
  std::set<unsigned int> own, third;
  EXPECT_EQ(calculateClosure(1, map, own, third), -1);
  EXPECT_EQ(map[1].state, 1);
  EXPECT_EQ(map[2].state, 1);
  EXPECT_EQ(CountLog("There is a dependency loop detected in package XML files on package id [1]."),
            1);
}

// --------------------------------------------------------------------------- queries

class Queries : public PackageTest {
 protected:
  // Loads a Windows media description (and, when unix is set, the UNIX one).
  KWPackageCache* Load(const PackageMedia& win, const PackageMedia* unix = nullptr) {
    const std::string side = Sub("media" + std::to_string(++m_count));
    EXPECT_TRUE(win.WritePackageFile(side + "/Windows/WinPackages.xml", false));
    EXPECT_TRUE(win.WriteBinaryInfo(side + "/Windows", false));
    m_cache.reset(new KWPackageCache(Sub("install"), false, 0, false));
    m_cache->setDvdLocation(side + "/Windows", true);
    EXPECT_TRUE(m_cache->ReadWinPackageDetails());
    if (unix != nullptr) {
      EXPECT_TRUE(unix->WritePackageFile(side + "/Unix/pkg.xml", true));
      m_cache->setDvdLocation(side + "/Unix", false);
      EXPECT_TRUE(m_cache->ReadUnixPackageDetails(0));
    }
    return m_cache.get();
  }
  std::unique_ptr<KWPackageCache> m_cache;
  int m_count = 0;
};

struct RecursCase {
  const char* what;
  std::vector<std::pair<unsigned int, std::vector<unsigned int>>> records;  // bs 3
  unsigned int root;
  std::list<unsigned int> expected;
};

void PrintTo(const RecursCase& c, std::ostream* os) {
  *os << c.what;
}

class DependentPackagesRecurs : public Queries, public ::testing::WithParamInterface<RecursCase> {};

TEST_P(DependentPackagesRecurs, ListsLevelByLevelPerBranch) {
  const RecursCase& c = GetParam();
  PackageMedia media;
  for (const auto& r : c.records) media.Package(r.first, 3, r.second);
  KWPackageCache* cache = Load(media);
  std::list<unsigned int> out{100};
  bool reboot = false;
  EXPECT_EQ(cache->GetDependentPackagesRecurs(c.root, out, reboot, 3), 1);
  std::list<unsigned int> expected{100};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(out, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, DependentPackagesRecurs,
    ::testing::Values(
        RecursCase{"branches", {{1, {2, 3}}, {2, {4}}}, 1, {2, 3, 4}},
        RecursCase{"repeated paths", {{1, {2, 3}}, {2, {3}}, {3, {4}}}, 1, {2, 3, 3, 4, 4}},
        RecursCase{"no record", {}, 1, {}},
        RecursCase{"two-package cycle ends", {{1, {2}}, {2, {1}}}, 1, {2, 1}},
        RecursCase{"self dependency ends", {{1, {1, 2}}}, 1, {1, 2}},
        RecursCase{"longer cycle ends", {{1, {2}}, {2, {3}}, {3, {1, 4}}}, 1, {2, 3, 1, 4}}));

TEST_F(Queries, DirectDependenciesAndRebootMark) {
  PackageMedia media;
  media
      .Package(1, 3, {2, 2, 0, 5}, {}, 1)  // duplicates kept, id 0 skipped
      .Package(2, 3, {}, {}, 0)
      .Package(3, 3, {4})  // no reboot field
      .Package(9, 1, {8})
      .Package(6, -1, {7});  // no binary-set field: matches bs 0 only
  KWPackageCache* cache = Load(media);

  std::list<unsigned int> out;
  bool reboot = false;
  EXPECT_EQ(cache->GetDependentPackages(1, out, reboot, 3), 1);
  EXPECT_EQ(out, std::list<unsigned int>({2, 2, 5}));
  EXPECT_TRUE(reboot);
  EXPECT_EQ(cache->GetDependentPackages(2, out, reboot, 3), 1);
  EXPECT_FALSE(reboot);  // a mark of 0 lowers the flag here
  reboot = true;
  EXPECT_EQ(cache->GetDependentPackages(3, out, reboot, 3), 1);
  EXPECT_TRUE(reboot);                                           // no mark: left as it was
  EXPECT_EQ(cache->GetDependentPackages(9, out, reboot, 3), 0);  // record of another binary set
  EXPECT_EQ(cache->GetDependentPackages(6, out, reboot, 0), 1);
  EXPECT_EQ(out, std::list<unsigned int>({2, 2, 5, 4, 7}));

  // The transitive form reports the root's own mark only and never lowers it.
  PackageMedia chain;
  chain.Package(1, 3, {2}, {}, 0).Package(2, 3, {}, {}, 1);
  cache = Load(chain);
  std::list<unsigned int> deps;
  reboot = true;
  cache->GetDependentPackagesRecurs(1, deps, reboot, 3);
  EXPECT_TRUE(reboot);
  reboot = false;
  cache->GetDependentPackagesRecurs(1, deps, reboot, 3);
  EXPECT_FALSE(reboot);
}

TEST_F(Queries, RecordsOfSeveralBinarySets) {
  PackageMedia win;
  PackageMedia unix;
  unix.Package(10, 16, {11})
      .Package(10, 27, {12})
      .Package(20, 16, {10})
      .Package(21, 27, {10}, {}, 1);
  KWPackageCache* cache = Load(win, &unix);

  std::list<unsigned int> out;
  bool reboot = false;
  EXPECT_EQ(cache->GetDependentPackages(10, out, reboot, 27), 1);
  EXPECT_EQ(out, std::list<unsigned int>({12}));

  std::list<unsigned int> dependents;
  EXPECT_EQ(cache->GetReverseDependentPackages(10, dependents, {20, 21}, reboot, 27), 1);
  EXPECT_EQ(dependents, std::list<unsigned int>({20, 21}));  // both binary sets of the description
  EXPECT_TRUE(reboot);
  dependents.clear();
  cache->GetReverseDependentPackages(10, dependents, {21}, reboot, 16);
  EXPECT_EQ(dependents, std::list<unsigned int>({21}));

  // A Windows binary-set id looks at the (empty) Windows description.
  EXPECT_FALSE(cache->isBinarySetSupported(3));
  EXPECT_TRUE(cache->isBinarySetSupported(27));
  EXPECT_FALSE(cache->isBinarySetSupported(28));
}

TEST_F(Queries, ReverseDependentsOnAStack) {
  // 2 and 3 need 1; 4 needs 2; 5 needs 4 and 3; 6 needs 1 but is no candidate.
  PackageMedia media;
  media.Package(2, 3, {1})
      .Package(3, 3, {1})
      .Package(4, 3, {2})
      .Package(5, 3, {4, 3})
      .Package(6, 3, {1, 1});
  KWPackageCache* cache = Load(media);

  std::list<unsigned int> direct;
  bool reboot = false;
  cache->GetReverseDependentPackages(1, direct, {2, 3, 4, 5}, reboot, 3);
  EXPECT_EQ(direct, std::list<unsigned int>({2, 3}));
  direct.clear();
  cache->GetReverseDependentPackages(1, direct, {6}, reboot, 3);
  EXPECT_EQ(direct, std::list<unsigned int>({6, 6}));  // listed twice by one record

  std::stack<unsigned int> stack;
  EXPECT_EQ(cache->GetReverseDependentPackagesRecurs(1, stack, {2, 3, 4, 5, 6}, reboot, 3), 1);
  std::vector<unsigned int> popped;
  while (!stack.empty()) {
    popped.push_back(stack.top());
    stack.pop();
  }
  // Pushed: 2 3 6 (6 twice collapses), then below 2: 4, below 4: 5, below 3: 5.
  EXPECT_EQ(popped, std::vector<unsigned int>({5, 5, 4, 6, 3, 2}));
}

// A chain of dependencies as long as a description can make it (each
// package needs the next) is closed and listed on a thread with a 256 KiB
// stack: the walks keep their path on a stack of their own (a walk on the
// thread's stack needs some hundred bytes per package of the chain).
TEST_F(Queries, ALongChainOfDependenciesNeedsNoDeepStack) {
  const unsigned int closureLength = 100000;
  std::map<unsigned int, packageDepEntry> map;
  for (unsigned int id = 1; id <= closureLength; ++id) {
    map[id].thirdParty = id % 2 == 0;
    if (id < closureLength) map[id].dependencies = {id + 1};
  }
  std::set<unsigned int> own, third;
  int closed = -2;
  ASSERT_TRUE(kwtest::RunOnSmallStack(256 * 1024,
                                      [&]() { closed = calculateClosure(1, map, own, third); }));
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(own.size(), closureLength / 2);
  EXPECT_EQ(third.size(), closureLength / 2);
  EXPECT_EQ(map[closureLength].state, 2);

  const unsigned int listLength = 800;
  PackageMedia media;
  std::list<int> candidates;
  for (unsigned int id = 1; id <= listLength; ++id) {
    media.Package(
        id, 3, id < listLength ? std::vector<unsigned int>{id + 1} : std::vector<unsigned int>{});
    candidates.push_back(static_cast<int>(id));
  }
  KWPackageCache* cache = Load(media);
  std::list<unsigned int> dependencies;
  std::stack<unsigned int> dependents;
  bool reboot = false;
  ASSERT_TRUE(kwtest::RunOnSmallStack(256 * 1024, [&]() {
    cache->GetDependentPackagesRecurs(1, dependencies, reboot, 3);
    cache->GetReverseDependentPackagesRecurs(listLength, dependents, candidates, reboot, 3);
  }));
  std::list<unsigned int> expected;
  for (unsigned int id = 2; id <= listLength; ++id) expected.push_back(id);
  EXPECT_EQ(dependencies, expected);
  ASSERT_EQ(dependents.size(), listLength - 1);
  EXPECT_EQ(dependents.top(), 1u);  // the last one pushed: the far end of the chain
}

TEST_F(Queries, ReverseCycleEnds) {
  PackageMedia media;
  media.Package(1, 3, {2}).Package(2, 3, {1});
  KWPackageCache* cache = Load(media);
  std::stack<unsigned int> stack;
  bool reboot = false;
  cache->GetReverseDependentPackagesRecurs(1, stack, {1, 2}, reboot, 3);
  EXPECT_EQ(stack.size(), 2u);
}

// n packages that all need each other: both walks expand each package once,
// so the answer lists every other package once per package (dependencies
// depth first from the root, dependents likewise) instead of once per path
// through the cycle. A walk of every path through 12 such packages would not
// end in hours: the walks run in a child process that must end within 30
// seconds.
TEST_F(Queries, DenselyMutuallyDependentPackagesAnswerEachPackageOnce) {
  if (!kwtest::RunInChildWithin(30000)) return;
  for (unsigned int n : {6u, 12u}) {
    SCOPED_TRACE(n);
    PackageMedia media;
    std::list<int> candidates;
    for (unsigned int id = 1; id <= n; ++id) {
      std::vector<unsigned int> others;
      for (unsigned int other = 1; other <= n; ++other)
        if (other != id) others.push_back(other);
      media.Package(id, 3, others);
      candidates.push_back(static_cast<int>(id));
    }
    KWPackageCache* cache = Load(media);
    // Package k's turn lists 1..n without k; the turns come in the order
    // 1, 2, ..., n (each next one is the first not yet expanded).
    std::list<unsigned int> expected;
    for (unsigned int k = 1; k <= n; ++k)
      for (unsigned int other = 1; other <= n; ++other)
        if (other != k) expected.push_back(other);

    std::list<unsigned int> out;
    bool reboot = false;
    EXPECT_EQ(cache->GetDependentPackagesRecurs(1, out, reboot, 3), 1);
    EXPECT_EQ(out, expected);

    std::stack<unsigned int> stack;
    EXPECT_EQ(cache->GetReverseDependentPackagesRecurs(1, stack, candidates, reboot, 3), 1);
    std::list<unsigned int> pushed;
    for (; !stack.empty(); stack.pop()) pushed.push_front(stack.top());
    EXPECT_EQ(pushed, expected);
  }
}

TEST_F(Queries, PackagesNotApplicableToPlatform) {
  PackageMedia media;
  media.Package(1, 3).Package(2, 1).Package(3, 3);
  KWPackageCache* cache = Load(media);
  std::list<unsigned long long> out{99};
  EXPECT_EQ(cache->RemovePackagesNotApplicableToPlatform({1, 2, 4, 2, 3}, out, 3), 1);
  EXPECT_EQ(out, std::list<unsigned long long>({99, 2, 4, 2}));
  out.clear();
  cache->RemovePackagesNotApplicableToPlatform({}, out, 3);
  cache->RemovePackagesNotApplicableToPlatform({1, 3}, out, 3);
  EXPECT_TRUE(out.empty());
}

TEST_F(PackageTest, QueriesOnNothingLoadedFindNothing) {
  KWPackageCache cache(false);
  std::list<unsigned int> out;
  bool reboot = false;
  EXPECT_EQ(cache.GetDependentPackages(1, out, reboot, 3), 0);
  EXPECT_EQ(cache.GetDependentPackagesRecurs(1, out, reboot, 16), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(cache.isBinarySetSupported(3));
}

}  // namespace
