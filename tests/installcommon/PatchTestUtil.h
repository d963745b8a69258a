// Small helpers shared by the tests of the download framework's utilities.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwFolder.h"
#include "support/TempHostRoot.h"

namespace patchtest {

// Lines of a log of the host ("AutoInstall" by default).
inline std::vector<std::string> LogLines(const std::string& name = "AutoInstall") {
  std::vector<std::string> out;
  std::istringstream in(kwtest::ReadTextFile(kwhost::Path("log/" + name + ".log")));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Number of log lines that contain text.
inline int CountLogLines(const std::string& text, const std::string& name = "AutoInstall") {
  int n = 0;
  for (const auto& line : LogLines(name))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// A host root with the debug level set before anything logs.
class Host {
 public:
  explicit Host(int debugLevel = 10) {
    kwregistry::SeedNumber("EventManager", "nDebugLevel",
                           static_cast<unsigned long long>(debugLevel));
  }
  std::string Sub(const std::string& rel) const { return m_root.Sub(rel); }
  const std::string& Path() const { return m_root.Path(); }
  // The folder rel ("" for the host root itself), held as its owner holds a
  // root: what lies below it is reached from this handle, wherever it stands.
  kwfolder::Folder Held(const std::string& rel = std::string()) const {
    const std::string path = rel.empty() ? Path() : Sub(rel);
    kwfolder::Folder held;
    EXPECT_TRUE(kwfolder::Reach(path, path, kwfolder::kNone, held).IsSuccess()) << path;
    return held;
  }

 private:
  kwtest::TempHostRoot m_root;
};

inline bool MakeDirs(const std::string& path) {
  std::string part;
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (!part.empty()) mkdir(part.c_str(), 0755);
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace patchtest
