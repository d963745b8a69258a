// Helpers shared by the tests of the software-cache reader.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Where the link of a link case leads: into <root>/store (relative text, or
// absolute text that begins with the root's path), or out of the root.
enum class Lead { kRelative, kAbsolute, kOut };

// Moves root/rel (a folder) to where the case's link leads
// (<root>/store/<rel>, or <outside>/moved/<rel>) and leaves at root/rel a
// link to it. The path its content now has, or "" when that failed.
inline std::string PutBehindLink(const std::string& root, const std::string& rel, Lead lead,
                                 const std::string& outside) {
  const std::string link = root + "/" + rel;
  const std::string moved = lead == Lead::kOut ? outside + "/moved/" + rel : root + "/store/" + rel;
  std::string text = moved;
  if (lead == Lead::kRelative) {
    text = "store/" + rel;
    for (char c : rel)
      if (c == '/') text = "../" + text;
  }
  if (!kwtest::WriteTextFile(moved + "/.made", "") || ::unlink((moved + "/.made").c_str()) != 0 ||
      ::rmdir(moved.c_str()) != 0 || ::rename(link.c_str(), moved.c_str()) != 0 ||
      ::symlink(text.c_str(), link.c_str()) != 0)
    return std::string();
  return moved;
}

// The start of the line that refuses the link at link, which leads to moved.
inline std::string RefusalOf(const std::string& link, const std::string& moved) {
  return "Refusing link [" + link + "] to [" + moved + "]: it leads out of [";
}

// The text names a link whose path begins with link as one that goes
// round, or passes 40 links: the system's text of ELOOP and the link's path
// (for a chain, the link where the count passed 40).
inline bool SaysLoop(const std::string& text, const std::string& link) {
  return text.find(std::strerror(ELOOP)) != std::string::npos &&
         text.find("[" + link) != std::string::npos;
}

// Lines of the host's "AutoInstall" log that name a link whose path begins
// with link as one that goes round, or passes 40 links.
inline int CountLoopLines(const std::string& link) {
  std::istringstream in(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (SaysLoop(line, link)) ++n;
  return n;
}

// A link stands at path.
inline bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace cachetest
