// Temporary folders of the tests and the file helpers every suite shares.
//
// TempHostRoot: a fresh host root for one test: a new folder (mkdtemp) set as
// KW_HOST_ROOT for the object's lifetime, removed with all it holds
// afterwards. TempFolder: the same without touching KW_HOST_ROOT.
#pragma once

#include <string>
#include <vector>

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

// A new folder (mkdtemp, "<TMPDIR or /tmp>/<prefix>.XXXXXX") for one test,
// removed with all it holds (whatever its modes) when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "kwtest");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return m_path; }
  std::string Sub(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

// Removes a tree without following links; folders a test made unreadable or
// unwritable are opened for the owner first.
void RemoveTree(const std::string& path);

// True when something (a link included) is at the path.
bool PathExists(const std::string& path);

// The names of a folder but "." and "..", in the order its listing gives
// them (the order a walk meets them in); empty when it cannot be listed.
std::vector<std::string> ListingOrder(const std::string& folder);

// Writes a whole file (creating its parent folders); false on failure.
bool WriteTextFile(const std::string& path, const std::string& content);
// Reads a whole file; "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace kwtest
