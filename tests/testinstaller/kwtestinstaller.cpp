// The recording program of the test installers.
//
//   kwtestinstaller <record folder> <program path> [arguments...]
//
// A placed test installer is a two-line script that starts this program with
// its record folder, its own path ("$0") and its arguments; a compiled one
// is a copy of this program with its record folder in the file
// "<its file>.record" beside it, and records argv as it was started (argv[0]
// the program path, as the script records "$0"). Each run gets a
// new folder <record folder>/runs/<n> (n = 1, 2, ... in the order the runs
// began) holding:
//   argv    the program path and the arguments, each ended by a NUL byte
//   started the program path as the script was started: "/dev/fd/<n>" for a
//           script started from its descriptor, whose path in argv is then
//           the one that descriptor names
//   cwd     the working folder
//   files   the paths of the copied files, each ended by a NUL byte; the
//           copy of the i-th (from 0) is file.<i>
//   done    written last: the run is complete
// Copied are every argument that names a regular file (relative names from
// the working folder) and every path listed in <record folder>/copy (one per
// line; a line beginning with "{dir}/" names a file beside the program as
// started), as they were when the program started.
// The program then prints <record folder>/stdout and <record folder>/stderr
// (when present) and exits with the number in <record folder>/exit (0 when
// absent).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  content = s.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The record folder of a compiled copy: "<its file>.record" ("" when this is
// the recorder itself, started by a placed script).
std::string CompiledRecord() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string record;
  if (n <= 0 || !ReadFile(std::string(self, static_cast<size_t>(n)) + ".record", record)) return "";
  while (!record.empty() && record.back() == '\n') record.pop_back();
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record = CompiledRecord();
  std::vector<std::string> args(argv, argv + argc);
  if (record.empty()) {
    if (argc < 3) {
      std::fprintf(stderr, "usage: kwtestinstaller <record folder> <program> [arguments...]\n");
      return 125;
    }
    record = argv[1];
    args.assign(argv + 2, argv + argc);
  }
  // A script started from its descriptor reads itself as /dev/fd/<n>, which
  // stays open in it (and in this program) naming the file.
  const std::string started = args[0];
  const std::string byDescriptor = "/dev/fd/";
  if (started.compare(0, byDescriptor.size(), byDescriptor) == 0) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + started.substr(byDescriptor.size());
    const ssize_t n = ::readlink(link.c_str(), path, sizeof(path));
    if (n > 0) args[0].assign(path, static_cast<size_t>(n));
  }

  std::string runs = record + "/runs";
  ::mkdir(runs.c_str(), 0755);
  std::string folder;
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = runs + "/" + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      folder = candidate;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (folder.empty()) {
    std::fprintf(stderr, "kwtestinstaller: cannot make a run folder under %s\n", runs.c_str());
    return 125;
  }

  std::string argvText;
  for (const std::string& a : args) argvText += a + '\0';
  char cwd[PATH_MAX] = {0};
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '\0';

  std::vector<std::string> candidates(args.begin() + 1, args.end());
  std::string extra;
  if (ReadFile(record + "/copy", extra)) {
    std::istringstream lines(extra);
    const std::string beside = "{dir}/";
    const size_t slash = args[0].rfind('/');
    const std::string programDir = slash == std::string::npos ? "." : args[0].substr(0, slash);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, beside.size(), beside) == 0)
        line = programDir + "/" + line.substr(beside.size());
      if (!line.empty()) candidates.push_back(line);
    }
  }
  std::string index;
  int copied = 0;
  for (const std::string& path : candidates) {
    if (path.empty() || !IsRegularFile(path)) continue;
    std::string content;
    if (!ReadFile(path, content)) continue;
    WriteFile(folder + "/file." + std::to_string(copied++), content);
    index += path + '\0';
  }
  WriteFile(folder + "/argv", argvText);
  WriteFile(folder + "/started", started);
  WriteFile(folder + "/cwd", cwd);
  WriteFile(folder + "/files", index);
  WriteFile(folder + "/done", "");

  std::string out;
  if (ReadFile(record + "/stdout", out)) std::fwrite(out.data(), 1, out.size(), stdout);
  std::string err;
  if (ReadFile(record + "/stderr", err)) std::fwrite(err.data(), 1, err.size(), stderr);
  std::string code;
  int exitCode = 0;
  if (ReadFile(record + "/exit", code)) exitCode = std::atoi(code.c_str());
  return exitCode;
}
