// Helpers shared by the tests of the software-cache reader.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/KwOSTypes.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/CacheFixture.h"
#include "support/TempHostRoot.h"

namespace cachetest {

// A fresh host (debug level 10) with the vocabulary tables filled and a
// software cache root below it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
    SetOSTypesInfo();
    SetUpdateTypesInfo();
    SetReleasesSupportedOnClient();
    m_cache.reset(new kwtest::CacheFixture(m_host.Sub("cache")));
  }
  kwtest::CacheFixture& Cache() { return *m_cache; }
  std::string Root() const { return m_host.Sub("cache"); }

  kwtest::TempHostRoot m_host;
  std::unique_ptr<kwtest::CacheFixture> m_cache;
};

// name -> checksum of a list; a duplicate name fails the test.
inline std::map<std::string, std::string> AsMap(const std::vector<UpdatePatches::File>& list) {
  std::map<std::string, std::string> out;
  for (const UpdatePatches::File& f : list)
    EXPECT_TRUE(out.insert(std::make_pair(f.getName(), f.getChecksum())).second)
        << "duplicate " << f.getName();
  return out;
}

inline std::map<std::string, std::string> AsMap(const std::vector<UpdatePatches::BinaryV11>& list) {
  std::map<std::string, std::string> out;
  for (const UpdatePatches::BinaryV11& b : list)
    EXPECT_TRUE(out.insert(std::make_pair(b.getPath(), b.getChecksum())).second)
        << "duplicate " << b.getPath();
  return out;
}

inline std::vector<std::string> Names(const std::vector<UpdatePatches::File>& list) {
  std::vector<std::string> out;
  for (const UpdatePatches::File& f : list) out.push_back(f.getName());
  return out;
}

inline UpdatePatches::File File(const std::string& name, const std::string& checksum) {
  UpdatePatches::File f;
  f.setName(name);
  f.setChecksum(checksum);
  return f;
}

inline std::vector<UpdatePatches::PackageDesc> Packages(const std::vector<int>& ids) {
  std::vector<UpdatePatches::PackageDesc> out;
  for (int id : ids) {
    UpdatePatches::PackageDesc p;
    p.setPackageId(id);
    out.push_back(p);
  }
  return out;
}

// Lines of a log of the host ("AutoInstall" by default) that contain text.
inline int CountLogLines(const std::string& text, const std::string& name = "AutoInstall") {
  std::istringstream in(kwtest::ReadTextFile(kwhost::Path("log/" + name + ".log")));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace cachetest
