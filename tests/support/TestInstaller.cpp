// TestInstaller: the recording program placed where the library looks for an
// installer or tool, its exit code and output set by the test, and the runs it
// recorded read back (argument vectors and the files it copied).
#include "support/TestInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempHostRoot.h"

namespace kwtest {

namespace {

// Each part ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments survive. Text
// after the last NUL is dropped.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// A single-quoted shell word (the paths of a test have no quotes, but keep
// the script right whatever they hold).
std::string Quote(const std::string& text) {
  // Inside single quotes the shell treats only the quote itself specially, so each one closes the
  // word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string InstallerRun::Program() const {
  if (argv.empty()) return std::string();
  size_t slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

std::string InstallerRun::File(const std::string& path) const {
  auto it = files.find(path);
  return it == files.end() ? std::string() : it->second;
}

TestInstaller::TestInstaller(std::string recordDir) : m_recordDir(std::move(recordDir)) {
  // Writing this file also creates the record folder, as WriteTextFile makes the parents.
  WriteTextFile(m_recordDir + "/exit", "0\n");
}

std::string TestInstaller::RecorderPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/testinstaller/kwtestinstaller";
}

bool TestInstaller::Place(const std::string& path) const {
  ::unlink(path.c_str());
  // exec puts the recorder in the shell's place, so the caller gets its exit code directly under
  // the same process id. "$@" in quotes keeps arguments with spaces or no text intact.
  std::string script =
      "#!/bin/sh\nexec " + Quote(RecorderPath()) + " " + Quote(m_recordDir) + " \"$0\" \"$@\"\n";
  return WriteTextFile(path, script) && ::chmod(path.c_str(), 0755) == 0;
}

bool TestInstaller::PlaceCompiled(const std::string& path) const {
  ::unlink(path.c_str());
  std::error_code error;
  // copy_file refuses a target that exists, which is why the old program is unlinked first. The
  // record file is written before the copy, so the program never stands there without it.
  return WriteTextFile(path + ".record", m_recordDir + "\n") &&
         std::filesystem::copy_file(RecorderPath(), path, error) &&
         ::chmod(path.c_str(), 0755) == 0;
}

bool TestInstaller::SetExitCode(int code) const {
  return WriteTextFile(m_recordDir + "/exit", std::to_string(code) + "\n");
}

bool TestInstaller::SetOutput(const std::string& out, const std::string& err) const {
  return WriteTextFile(m_recordDir + "/stdout", out) && WriteTextFile(m_recordDir + "/stderr", err);
}

bool TestInstaller::AlsoCopy(const std::vector<std::string>& paths) const {
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  return WriteTextFile(m_recordDir + "/copy", text);
}

std::vector<InstallerRun> TestInstaller::Runs() const {
  std::vector<InstallerRun> runs;
  // Run folders are numbered from 1 without gaps, so the first missing number ends the search.
  for (int n = 1;; ++n) {
    std::string folder = m_recordDir + "/runs/" + std::to_string(n);
    if (!PathExists(folder)) break;
    // An unfinished run is passed over and does not end the loop: with 1 and 3 done and 2 still
    // running, the result holds 1 and 3. An index in the result is therefore not always the run's
    // number less one.
    if (!PathExists(folder + "/done")) continue;  // still running
    InstallerRun run;
    run.argv = SplitNul(ReadTextFile(folder + "/argv"));
    run.startedAs = ReadTextFile(folder + "/started");
    run.workDir = ReadTextFile(folder + "/cwd");
    std::vector<std::string> copied = SplitNul(ReadTextFile(folder + "/files"));
    // The path at position i in the list belongs to the content in "file.i", counted from 0.
    for (size_t i = 0; i < copied.size(); ++i)
      run.files[copied[i]] = ReadTextFile(folder + "/file." + std::to_string(i));
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<InstallerRun> TestInstaller::WaitForRuns(size_t count, int waitMs) const {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  std::vector<InstallerRun> runs = Runs();
  while (runs.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read again after each sleep, so runs that finished during the last one still count even if
    // the time is up.
    runs = Runs();
  }
  return runs;
}

void TestInstaller::ClearRuns() const {
  // Only the recorded runs go; the exit code, the output and the list of files to copy stay set
  // for later runs.
  RemoveTree(m_recordDir + "/runs");
}

}  // namespace kwtest
