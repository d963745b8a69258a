// The UNIX setup library as the tests see it. Wherever a test places it
// (<install home>/lib/libKwUnixSetup.so), each call of KwPushInstall:
//  - appends its arguments to "KwPushInstall.record" in the library's own
//    folder, one "name=value" line each (line feeds as "\n", "\" as "\\"),
//    then the mode of the input file, a copy of the input file's text and
//    a line "end";
//  - fills standard output and error from "KwPushInstall.stdout" and
//    "KwPushInstall.stderr" in that folder (when present) and writes
//    "recorded" into the result buffer;
//  - returns the number in "KwPushInstall.code" (0 when absent).
// Its folder is where its file stands, also when it was loaded from a
// descriptor of it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/KwUnixSetup.h"

namespace {

std::string OwnFolder() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  std::string path = info.dli_fname;
  // Loaded from its descriptor, the loader names it /proc/self/fd/<n>: a
  // link to the file while it is loaded.
  char real[4096];
  const ssize_t n =
      path.rfind("/proc/self/fd/", 0) == 0 ? ::readlink(path.c_str(), real, sizeof real - 1) : -1;
  if (n > 0) path.assign(real, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool ReadAll(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Text(const char* value) {
  return value == nullptr ? "<null>" : value;
}

}  // namespace

extern "C" int KwPushInstall(const char* host, const char* user, const char* password,
                             const char* seedFolder, const char* inputFile, char* result,
                             char* installDir, const char* sshPort, const char* sshKeyFile,
                             const char* passPhrase, const char* packageList, std::string& stdErr,
                             std::string& stdOut, const char* instance,
                             const std::vector<unsigned>& packageIds, int jobId,
                             const std::string& clientName, int upNumber, int upTransId) {
  const std::string folder = OwnFolder();
  std::string ids;
  for (unsigned id : packageIds) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  // The install-directory buffer: its text, and whether the rest is zero.
  std::string dir = installDir != nullptr ? installDir : "<null>";
  bool restZero = true;
  if (installDir != nullptr)
    for (size_t i = dir.size(); i < KW_PUSH_INSTALL_DIR_SIZE; ++i)
      if (installDir[i] != '\0') restZero = false;

  std::ostringstream record;
  record << "host=" << Escape(Text(host)) << "\n"
         << "user=" << Escape(Text(user)) << "\n"
         << "password=" << Escape(Text(password)) << "\n"
         << "seedFolder=" << Escape(Text(seedFolder)) << "\n"
         << "inputFile=" << Escape(Text(inputFile)) << "\n"
         << "installDir=" << Escape(dir) << "\n"
         << "installDirRestZero=" << (restZero ? "yes" : "no") << "\n"
         << "sshPort=" << Escape(Text(sshPort)) << "\n"
         << "sshKeyFile=" << Escape(Text(sshKeyFile)) << "\n"
         << "passPhrase=" << Escape(Text(passPhrase)) << "\n"
         << "packageList=" << Escape(Text(packageList)) << "\n"
         << "instance=" << Escape(Text(instance)) << "\n"
         << "packageIds=" << ids << "\n"
         << "jobId=" << jobId << "\n"
         << "clientName=" << Escape(clientName) << "\n"
         << "upNumber=" << upNumber << "\n"
         << "upTransId=" << upTransId << "\n";
  struct stat st;
  if (inputFile != nullptr && ::lstat(inputFile, &st) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    record << "inputFileMode=" << mode << "\n";
    std::string content;
    ReadAll(inputFile, content);
    record << "inputFileText=" << Escape(content) << "\n";
  } else {
    record << "inputFileMode=missing\n";
  }
  record << "end\n";
  std::ofstream(folder + "/KwPushInstall.record", std::ios::app) << record.str();

  ReadAll(folder + "/KwPushInstall.stdout", stdOut);
  ReadAll(folder + "/KwPushInstall.stderr", stdErr);
  if (result != nullptr) std::strcpy(result, "recorded");
  std::string code;
  if (!ReadAll(folder + "/KwPushInstall.code", code)) return 0;
  return static_cast<int>(std::strtol(code.c_str(), nullptr, 0));
}
