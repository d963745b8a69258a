#include "support/TempHostRoot.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/CTqFile.h"
#include "platform/KwHost.h"

namespace kwtest {

TempHostRoot::TempHostRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kwhost.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
  if (const char* prev = std::getenv("KW_HOST_ROOT")) {
    m_hadPrevious = true;
    m_previous = prev;
  }
  ::setenv("KW_HOST_ROOT", m_path.c_str(), 1);
}

TempHostRoot::~TempHostRoot() {
  if (m_hadPrevious) {
    ::setenv("KW_HOST_ROOT", m_previous.c_str(), 1);
  } else {
    ::unsetenv("KW_HOST_ROOT");
  }
  CTqDirectory::Remove(m_path.c_str(), true, false);
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !kwhost::EnsureDir(path.substr(0, slash)))
    return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kwtest
