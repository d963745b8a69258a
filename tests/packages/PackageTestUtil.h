// Shared set-up of the package-cache tests: a fresh host root with a verbose
// debug log, an empty parse cache and helpers to read the log and messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "common/KwOSTypes.h"
#include "common/KwStringUtils.h"
#include "packages/KWPackageCache.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/XMLEncoder.h"
#include "support/PackageFixture.h"
#include "support/TempHostRoot.h"

namespace pkgtest {

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kwregistry::SeedNumber("EventManager", "nDebugLevel", 10);
    SetOSTypesInfo();
    KWPackageCache(false).clearCachedXML(true, true);
  }
  void TearDown() override { KWPackageCache(false).clearCachedXML(true, true); }

  std::string Sub(const std::string& rel) const { return m_root.Sub(rel); }

  // Lines of the host's "AutoInstall" log that contain text.
  static int CountLog(const std::string& text) {
    std::istringstream in(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  kwtest::TempHostRoot m_root;
};

// Entries of a media file set as "name|path|checksum" texts.
inline std::vector<std::string> EntryTexts(const std::list<UpdatePatches::BinaryV11>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.getName() + "|" + f.getRelativePath() + "|" + f.getChecksum());
  return out;
}

// Checksum text of a file's content (zlib), "" when it cannot be read.
inline std::string FileChecksumText(const std::string& path, bool unixForm) {
  std::string text;
  return kwtest::FileChecksumText(path, unixForm, text) ? text : std::string();
}

inline std::vector<std::string> EntryPaths(const std::list<UpdatePatches::BinaryV11>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.getRelativePath());
  return out;
}

}  // namespace pkgtest
