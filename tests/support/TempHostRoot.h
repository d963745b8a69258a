// A fresh host root for one test: a new folder (mkdtemp) set as KW_HOST_ROOT
// for the object's lifetime, removed with all it holds afterwards.
#pragma once

#include <string>

namespace kwtest {

class TempHostRoot {
 public:
  TempHostRoot();
  ~TempHostRoot();
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // m_path + "/" + relative.
  std::string Sub(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// Writes a whole file (creating its parent folders); false on failure.
bool WriteTextFile(const std::string& path, const std::string& content);
// Reads a whole file; "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace kwtest
