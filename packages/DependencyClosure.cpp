// Dependency closure over a dependency map, and the package queries on the
// loaded package descriptions.
#include "packages/KWPackageCache.h"

#include <algorithm>
#include <list>
#include <map>
#include <vector>

#include "common/KwOSTypes.h"

namespace {

// The package records of a description, null when there are none.
CNObjectList* PackageRecords(const UpdatePatches::PackageDetails& details) {
  UpdatePatches::PkgDependsList* list = details.getPkgDependsList();
  if (list == nullptr || !list->isSetPackages()) return nullptr;
  return list->getPackages();
}

// True when a package reachable from root leads back to a package on its own
// path (root included). direct(id) gives the packages id leads to.
template <typename Direct>
bool ReachesACycle(unsigned int root, Direct direct) {
  std::map<unsigned int, int> state;  // 1: on the current path, 2: done
  struct Frame {
    unsigned int id;
    std::list<unsigned int> next;
  };
  std::vector<Frame> stack;
  state[root] = 1;
  stack.push_back(Frame{root, direct(root)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next.empty()) {
      state[top.id] = 2;
      stack.pop_back();
      continue;
    }
    const unsigned int next = top.next.front();
    top.next.pop_front();
    int& seen = state[next];
    if (seen == 1) return true;
    if (seen == 2) continue;
    seen = 1;
    stack.push_back(Frame{next, direct(next)});
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Closure

namespace {

// One package of a depth-first walk over packages: the packages it leads to
// (its dependencies, or its dependents), taken when it was reached, and the
// next of them to look at.
struct PackageFrame {
  unsigned int id;
  std::vector<unsigned int> direct;
  size_t next;
};

// Looks at a package the closure reaches: a new one is put into its set and
// its dependencies are walked next (pushed on frames), a processed one adds
// its dependencies again, one on the walk's own path is a loop (-1).
int ReachPackage(unsigned int id, std::map<unsigned int, packageDepEntry>& dependencyMap,
                 std::set<unsigned int>& ownSet, std::set<unsigned int>& thirdPartySet,
                 std::vector<PackageFrame>& frames) {
  static const char kTag[] = "[calculateClosure]";
  EvDebug log;
  const int packageId = static_cast<int>(id);
  packageDepEntry& entry = dependencyMap[id];

  if (entry.state == 0) {
    log.DebugLvl(kTag, 10, "Now processing package Id [%d]", packageId);
    entry.state = 1;
    if (entry.thirdParty) {
      log.DebugLvl(kTag, 10, "Adding third package Id [%d] into the list", packageId);
      thirdPartySet.insert(id);
    } else {
      log.DebugLvl(kTag, 10, "Adding own package Id [%d] into the list", packageId);
      ownSet.insert(id);
    }
    // A copy of the dependencies: the walk may add entries to the map, but
    // never changes an entry's dependency set.
    frames.push_back(PackageFrame{
        id, std::vector<unsigned int>(entry.dependencies.begin(), entry.dependencies.end()), 0});
    return 0;
  }

  if (entry.state == 2) {
    log.DebugLvl(kTag, 10, "Package Id [%d] is already processed, adding all its dependents.",
                 packageId);
    const std::set<unsigned int> dependencies = entry.dependencies;
    for (std::set<unsigned int>::const_iterator it = dependencies.begin(); it != dependencies.end();
         ++it) {
      if (dependencyMap[*it].thirdParty)
        thirdPartySet.insert(*it);
      else
        ownSet.insert(*it);
    }
    return 0;
  }

  log.DebugLvl(kTag, 10,
               "There is a dependency loop detected in package XML files on package id [%d].",
               packageId);
  return -1;
}

}  // namespace

// Depth first over the dependencies, with a stack of its own rather than the
// thread's: a chain of dependencies as long as a description can make it
// does not grow the stack.
int calculateClosure(int packageId, std::map<unsigned int, packageDepEntry>& dependencyMap,
                     std::set<unsigned int>& ownSet, std::set<unsigned int>& thirdPartySet) {
  std::vector<PackageFrame> frames;
  if (ReachPackage(static_cast<unsigned int>(packageId), dependencyMap, ownSet, thirdPartySet,
                   frames) != 0)
    return -1;
  while (!frames.empty()) {
    PackageFrame& top = frames.back();
    if (top.next == top.direct.size()) {
      dependencyMap[top.id].state = 2;
      frames.pop_back();
      continue;
    }
    const unsigned int next = top.direct[top.next++];
    if (ReachPackage(next, dependencyMap, ownSet, thirdPartySet, frames) != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Package queries

const UpdatePatches::PackageDetails& KWPackageCache::descriptionForBinarySet(
    int binarySetId) const {
  return isUnixBsId(binarySetId) ? m_unixPackageDetails : m_winPackageDetails;
}

int KWPackageCache::GetDependentPackages(unsigned int packageId,
                                         std::list<unsigned int>& dependencies,
                                         bool& rebootRequired, int binarySetId) {
  CNObjectList* records = PackageRecords(descriptionForBinarySet(binarySetId));
  if (records == nullptr) return 0;
  for (size_t i = 0; i < records->size(); ++i) {
    UpdatePatches::PkgDetails* record = records->at<UpdatePatches::PkgDetails>(i);
    if (record == nullptr) continue;
    if (static_cast<unsigned int>(record->getPackageId()) != packageId) continue;
    if (record->getBinarySetId() != static_cast<int64_t>(binarySetId)) continue;

    if (record->isSetReboot()) rebootRequired = (record->getReboot() != 0);
    if (record->isSetDependencies()) {
      CNObjectList* deps = record->getDependencies();
      for (size_t j = 0; j < deps->size(); ++j) {
        UpdatePatches::PackageV11* dep = deps->at<UpdatePatches::PackageV11>(j);
        if (dep == nullptr || dep->getPackageId() == 0) continue;
        dependencies.push_back(static_cast<unsigned int>(dep->getPackageId()));
      }
    }
    return 1;
  }
  return 0;
}

namespace {

// Walks the packages below root depth first with a stack of its own, so that
// a long chain does not grow the thread's stack. directOf(id, first) gives a
// package's direct ones (and keeps of them what its caller keeps); an empty
// answer is not descended into. A package already on the current path is
// listed but not descended into again, so a cycle in the descriptions ends.
// With expandOnce a package stays in path once expanded and is never
// descended into again.
template <typename DirectOf>
void DescendDepthFirst(unsigned int root, std::set<unsigned int>& path, bool expandOnce,
                       DirectOf directOf) {
  std::vector<PackageFrame> frames;
  auto expand = [&](unsigned int id, bool first) {
    std::vector<unsigned int> direct = directOf(id, first);
    if (direct.empty()) return;
    path.insert(id);
    frames.push_back(PackageFrame{id, std::move(direct), 0});
  };
  expand(root, true);
  while (!frames.empty()) {
    PackageFrame& top = frames.back();
    if (top.next == top.direct.size()) {
      if (!expandOnce) path.erase(top.id);
      frames.pop_back();
      continue;
    }
    const unsigned int next = top.direct[top.next++];
    if (path.count(next) == 0) expand(next, false);
  }
}

}  // namespace

void KWPackageCache::dependentPackagesRecurs(unsigned int packageId,
                                             std::list<unsigned int>& dependencies,
                                             bool& rebootRequired, int binarySetId,
                                             std::set<unsigned int>& path, bool expandOnce) {
  // Only the first package's reboot mark is told.
  DescendDepthFirst(packageId, path, expandOnce, [&](unsigned int id, bool first) {
    std::list<unsigned int> direct;
    bool reboot = false;
    GetDependentPackages(id, direct, reboot, binarySetId);
    if (first && reboot) rebootRequired = true;
    dependencies.insert(dependencies.end(), direct.begin(), direct.end());
    return std::vector<unsigned int>(direct.begin(), direct.end());
  });
}

int KWPackageCache::GetDependentPackagesRecurs(unsigned int packageId,
                                               std::list<unsigned int>& dependencies,
                                               bool& rebootRequired, int binarySetId) {
  // Without a cycle below the package every path is walked, as the lists
  // have always been made. With one, a walk of every path grows with the
  // number of paths through the cycle (dense cycles never end): each
  // package is then expanded once, which lists the same packages.
  const bool cyclic = ReachesACycle(packageId, [&](unsigned int id) {
    std::list<unsigned int> direct;
    bool reboot = false;
    GetDependentPackages(id, direct, reboot, binarySetId);
    return direct;
  });
  std::set<unsigned int> path;
  dependentPackagesRecurs(packageId, dependencies, rebootRequired, binarySetId, path, cyclic);
  return 1;
}

int KWPackageCache::GetReverseDependentPackages(unsigned int packageId,
                                                std::list<unsigned int>& dependents,
                                                std::list<int> candidates, bool& rebootRequired,
                                                int binarySetId) {
  CNObjectList* records = PackageRecords(descriptionForBinarySet(binarySetId));
  if (records == nullptr) return 1;
  for (size_t i = 0; i < records->size(); ++i) {
    UpdatePatches::PkgDetails* record = records->at<UpdatePatches::PkgDetails>(i);
    if (record == nullptr || !record->isSetPackageId() || !record->isSetDependencies()) continue;
    const unsigned int recordId = static_cast<unsigned int>(record->getPackageId());
    CNObjectList* deps = record->getDependencies();
    for (size_t j = 0; j < deps->size(); ++j) {
      UpdatePatches::PackageV11* dep = deps->at<UpdatePatches::PackageV11>(j);
      if (dep == nullptr || static_cast<unsigned int>(dep->getPackageId()) != packageId) continue;
      if (std::find(candidates.begin(), candidates.end(), static_cast<int>(recordId)) ==
          candidates.end())
        continue;
      dependents.push_back(recordId);
      if (record->isSetReboot()) rebootRequired = (record->getReboot() != 0);
    }
  }
  return 1;
}

void KWPackageCache::reverseDependentPackagesRecurs(unsigned int packageId,
                                                    std::stack<unsigned int>& dependents,
                                                    const std::list<int>& candidates,
                                                    bool& rebootRequired, int binarySetId,
                                                    std::set<unsigned int>& path, bool expandOnce) {
  DescendDepthFirst(packageId, path, expandOnce, [&](unsigned int id, bool first) {
    std::list<unsigned int> direct;
    bool reboot = false;
    GetReverseDependentPackages(id, direct, candidates, reboot, binarySetId);
    direct.unique();
    if (direct.empty()) return std::vector<unsigned int>();
    if (first && reboot) rebootRequired = true;
    for (std::list<unsigned int>::const_iterator it = direct.begin(); it != direct.end(); ++it)
      dependents.push(*it);
    return std::vector<unsigned int>(direct.begin(), direct.end());
  });
}

int KWPackageCache::GetReverseDependentPackagesRecurs(unsigned int packageId,
                                                      std::stack<unsigned int>& dependents,
                                                      std::list<int> candidates,
                                                      bool& rebootRequired, int binarySetId) {
  // As GetDependentPackagesRecurs: with a cycle each package is expanded once.
  const bool cyclic = ReachesACycle(packageId, [&](unsigned int id) {
    std::list<unsigned int> direct;
    bool reboot = false;
    GetReverseDependentPackages(id, direct, candidates, reboot, binarySetId);
    direct.unique();
    return direct;
  });
  std::set<unsigned int> path;
  reverseDependentPackagesRecurs(packageId, dependents, candidates, rebootRequired, binarySetId,
                                 path, cyclic);
  return 1;
}

int KWPackageCache::RemovePackagesNotApplicableToPlatform(
    std::list<unsigned long long> packageIds, std::list<unsigned long long>& notApplicable,
    int binarySetId) {
  std::set<unsigned long long> applicable;
  CNObjectList* records = PackageRecords(descriptionForBinarySet(binarySetId));
  if (records != nullptr) {
    for (size_t i = 0; i < records->size(); ++i) {
      UpdatePatches::PkgDetails* record = records->at<UpdatePatches::PkgDetails>(i);
      if (record == nullptr || record->getBinarySetId() != static_cast<int64_t>(binarySetId))
        continue;
      const unsigned long long id = static_cast<unsigned long long>(record->getPackageId());
      if (std::find(packageIds.begin(), packageIds.end(), id) != packageIds.end())
        applicable.insert(id);
    }
  }
  for (std::list<unsigned long long>::const_iterator it = packageIds.begin();
       it != packageIds.end(); ++it)
    if (applicable.count(*it) == 0) notApplicable.push_back(*it);
  return 1;
}

bool KWPackageCache::isBinarySetSupported(int binarySetId) {
  CNObjectList* records = PackageRecords(descriptionForBinarySet(binarySetId));
  if (records == nullptr) return false;
  for (size_t i = 0; i < records->size(); ++i) {
    UpdatePatches::PkgDetails* record = records->at<UpdatePatches::PkgDetails>(i);
    if (record != nullptr && record->getBinarySetId() == static_cast<int64_t>(binarySetId))
      return true;
  }
  return false;
}
