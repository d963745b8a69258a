// Process runner and process facts.
#include "platform/KwProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FXProcess.h"
#include "platform/KwClock.h"
#include "platform/KwFolder.h"
#include "support/ChildProcessTest.h"
#include "support/TempHostRoot.h"
#include "support/OpenDescriptors.h"
#include "support/RunProgram.h"

namespace {

class KwProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kwprocess-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_scale = kwclock::Scale();
    kwclock::SetScale(0.001);
  }
  void TearDown() override {
    kwclock::SetScale(m_scale);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  // Waits (real time, bounded) for a condition set by another process.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  std::string m_dir;
  double m_scale = 1.0;
};

TEST_F(KwProcessTest, CapturesOutputAndExitStatus) {
  const struct {
    std::vector<std::string> argv;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"true"}, 0, "", ""},
      {{"false"}, 1, "", ""},
      {{"/bin/sh", "-c", "printf abc; exit 255"}, 255, "abc", ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KwProcess::ToDisplay(c.argv));
    std::string out = "old", err = "old";
    EXPECT_EQ(kwtest::System(c.argv, &out, &err), c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
  // Output may be ignored.
  EXPECT_EQ(kwtest::System({"/bin/sh", "-c", "echo x; exit 4"}, nullptr, nullptr), 4);
}

// A program starts with no signal blocked, whatever the calling thread
// blocks (kwhostd blocks its stop signals in every thread and takes them
// through a descriptor): the program's own signal mask, as it reads it.
TEST_F(KwProcessTest, AProgramStartsWithNoSignalBlockedWhateverTheCallerBlocks) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGXFSZ, SIGRTMIN, SIGRTMAX})
    sigaddset(&blocked, sig);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  std::string out;
  const int status = kwtest::System({"grep", "^SigBlk:", "/proc/self/status"}, &out, nullptr);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

// -1 only when the program could not be started, with the system's reason:
// by its path or from the descriptor of its checked file.
TEST_F(KwProcessTest, MinusOneOnlyWhenTheProgramCannotStartAndWhy) {
  auto place = [this](const char* name, const char* text, mode_t mode) {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string notExec = place("script", "#!/bin/sh\nexit 0\n", 0644);
  place("empty", "", 0755);
  place("no-interpreter", "#!/no/such/shell\nexit 0\n", 0755);
  place("plain-text", "exit 0\n", 0755);
  const struct {
    std::vector<std::string> argv;
    const char* checked;  // started from the descriptor of this file of m_dir
    int error;
  } cases[] = {
      {{}, nullptr, 0},
      {{""}, nullptr, 0},
      {{m_dir + "/missing"}, nullptr, ENOENT},
      {{"no-such-program-kw"}, nullptr, ENOENT},
      {{notExec}, nullptr, EACCES},
      {{m_dir}, nullptr, EACCES},  // a folder
      {{m_dir + "/empty"}, "empty", ENOEXEC},
      {{m_dir + "/plain-text"}, "plain-text", ENOEXEC},
      {{m_dir + "/no-interpreter"}, "no-interpreter", ENOENT},
      {{m_dir + "/script"}, "script", EACCES},
  };
  kwfolder::Folder folder;
  ASSERT_TRUE(kwfolder::Reach(m_dir, m_dir, kwfolder::kNone, folder).IsSuccess());
  for (const auto& c : cases) {
    SCOPED_TRACE(KwProcess::ToDisplay(c.argv));
    KwProcessOptions options;
    KwProgramFile file;
    if (c.checked != nullptr) {
      file = KwProcess::OpenProgramAt(folder, c.checked, KwProgramRule::kRegularFile);
      ASSERT_EQ(file.refusal, KwProgramFile::kNone);
      options.programFd = file.fd.get();
      options.pathTrusted = true;
    }
    std::string out, err;
    int error = -7;
    EXPECT_EQ(KwProcess::Run(c.argv, options, &out, &err, nullptr, nullptr, &error), -1);
    EXPECT_EQ(error, c.error) << strerror(error);
  }
  KwProcessOptions badDir;
  badDir.workDir = m_dir + "/missing";
  int error = 0;
  EXPECT_EQ(KwProcess::Run({"true"}, badDir, nullptr, nullptr, nullptr, nullptr, &error), -1);
  EXPECT_EQ(error, ENOENT);
  // A program that starts and fails is not -1.
  chmod(notExec.c_str(), 0755);
  std::ofstream(notExec) << "#!/bin/sh\nexit 127\n";
  EXPECT_EQ(
      KwProcess::Run({notExec}, KwProcessOptions(), nullptr, nullptr, nullptr, nullptr, &error),
      127);
  EXPECT_EQ(error, 0);
}

TEST_F(KwProcessTest, ArgumentsReachTheProgramVerbatim) {
  const std::string marker = m_dir + "/pwned";
  const std::vector<std::string> args = {"a b",
                                         "it's",
                                         "\"quoted\"",
                                         "x;touch " + marker,
                                         "$(touch " + marker + ")",
                                         "`touch " + marker + "`",
                                         "*",
                                         "",
                                         "tab\there",
                                         "new\nline",
                                         "| touch " + marker,
                                         "&& touch " + marker};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out, err;
  ASSERT_EQ(kwtest::System(argv, &out, &err), 0) << err;
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(KwProcessTest, WorkingFolderAndEnvironment) {
  KwProcessOptions o;
  o.workDir = m_dir;
  o.env = {"KW_PROCESS_TEST=42", "PATH=/usr/bin:/bin", "not-an-entry"};
  std::string out;
  ASSERT_EQ(KwProcess::Run({"pwd"}, o, &out, nullptr), 0);
  EXPECT_EQ(out, std::filesystem::canonical(m_dir).string() + "\n");
  ASSERT_EQ(KwProcess::Run({"env"}, o, &out, nullptr), 0);
  EXPECT_NE(out.find("KW_PROCESS_TEST=42\n"), std::string::npos);
  o.clearEnv = true;
  o.env = {"ONLY=1"};
  ASSERT_EQ(KwProcess::Run({"/usr/bin/env"}, o, &out, nullptr), 0);
  EXPECT_EQ(out, "ONLY=1\n");
  // Without PATH in the program's environment the default PATH is searched.
  ASSERT_EQ(KwProcess::Run({"env"}, o, &out, nullptr), 0);
}

TEST_F(KwProcessTest, TimeOutKillsTheProcessGroup) {
  KwProcessOptions o;
  o.timeoutMs = 5000;  // host ms: a few real ms at the test clock
  int64_t pid = 0;
  const std::string child = m_dir + "/child.pid";
  std::string out;
  // The shell starts a grandchild that would outlive it; both die.
  int rc = KwProcess::Run({"/bin/sh", "-c", "sleep 1000 & echo $! > " + child + "; wait"}, o, &out,
                          nullptr, &pid);
  EXPECT_EQ(rc, KwProcess::kTimedOut);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(FXProcess(pid, CTimeStamp(), nullptr, true).isAlive());
  std::string grandchild;
  if (Eventually([&]() -> bool {
        std::ifstream in(child);
        return static_cast<bool>(in >> grandchild);
      })) {
    EXPECT_TRUE(Eventually([&] {
      return !FXProcess(std::atoll(grandchild.c_str()), CTimeStamp(), nullptr, true).isAlive();
    }));
  }
  // The same with a limit in seconds.
  EXPECT_EQ(kwtest::System({"sleep", "1000"}, nullptr, nullptr, 5), KwProcess::kTimedOut);
}

TEST_F(KwProcessTest, LargeOutputOnBothStreams) {
  KwProcessOptions o;
  o.keepBytes = 4u << 20;
  std::string out, err;
  KwProcessOutputSize size;
  ASSERT_EQ(
      KwProcess::Run({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"},
                     o, &out, &err, nullptr, &size),
      0);
  EXPECT_EQ(out.size(), 3000000u);
  EXPECT_EQ(err.size(), 2000000u);
  EXPECT_EQ(size.out, 3000000u);
  EXPECT_EQ(size.err, 2000000u);
}

// Only the head of a program's output is kept (64 KiB unless the caller
// asks otherwise); the rest is read, so that the program never blocks on a
// full pipe, and counted.
TEST_F(KwProcessTest, KeepsTheHeadOfTheOutputAndCountsTheRest) {
  const std::string script =
      "printf head; head -c 5000000 /dev/zero; printf E >&2; head -c 70000 /dev/zero >&2; exit 7";
  std::string out, err;
  EXPECT_EQ(kwtest::System({"/bin/sh", "-c", script}, &out, &err), 7);
  EXPECT_EQ(out.size(), 64u << 10);
  EXPECT_EQ(out.compare(0, 4, "head"), 0);
  EXPECT_EQ(err.size(), 64u << 10);
  EXPECT_EQ(err[0], 'E');

  KwProcessOptions o;
  o.keepBytes = 10;
  KwProcessOutputSize size;
  EXPECT_EQ(KwProcess::Run({"/bin/sh", "-c", script}, o, &out, &err, nullptr, &size), 7);
  EXPECT_EQ(out, std::string("head") + std::string(6, '\0'));
  EXPECT_EQ(size.out, 5000004u);
  EXPECT_EQ(size.err, 70001u);
  // Not asking for the output still counts it.
  EXPECT_EQ(KwProcess::Run({"/bin/sh", "-c", script}, o, nullptr, nullptr, nullptr, &size), 7);
  EXPECT_EQ(size.out, 5000004u);
}

TEST(KwProcessForLog, ShowsTheHeadAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(KwProcess::ForLog("short", 5), "short");
  EXPECT_EQ(KwProcess::ForLog("", 0), "");
  EXPECT_EQ(KwProcess::ForLog("abcdef", 6, 4), "abcd... [2 more bytes]");
  // A kept head of 6 bytes of a program that wrote 1,000,000.
  EXPECT_EQ(KwProcess::ForLog("abcdef", 1000000, 4), "abcd... [999996 more bytes]");
  EXPECT_EQ(KwProcess::ForLog("abcdef", 1000000), "abcdef... [999994 more bytes]");
  EXPECT_EQ(KwProcess::ForLog(std::string(10000, 'x'), 10000).size(),
            4096u + std::string("... [5904 more bytes]").size());
}

// Peak memory of this process in kB (VmHWM), or -1.
long PeakRssKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs in a fresh process (below), whose peak memory is not yet raised by
// other tests: 200 MB of output raise it by less than 20 MB.
TEST_F(KwProcessTest, DISABLED_HugeOutputRaisesPeakMemoryLittle) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  // Every allocation of a run is made once before the measure.
  std::string out, err;
  KwProcessOutputSize size;
  KwProcess::Run({"true"}, KwProcessOptions(), &out, &err, nullptr, &size);
  const long before = PeakRssKB();
  ASSERT_GT(before, 0);
  ASSERT_EQ(KwProcess::Run({"/bin/sh", "-c", "head -c 200000000 /dev/zero; echo tail >&2"},
                           KwProcessOptions(), &out, &err, nullptr, &size),
            0);
  const long rise = PeakRssKB() - before;
  EXPECT_EQ(size.out, 200000000u);
  EXPECT_EQ(out.size(), 64u << 10);
  EXPECT_EQ(err, "tail\n");
  EXPECT_LT(rise, 20 * 1024) << "peak memory rose by " << rise << " kB";
  std::printf("peak memory rise for 200 MB of output: %ld kB (from %ld kB)\n", rise, before);
}

TEST_F(KwProcessTest, HugeOutputRaisesPeakMemoryLittle) {
  std::string output;
  EXPECT_EQ(kwtest::RunTestsInChild("KwProcessTest.DISABLED_HugeOutputRaisesPeakMemoryLittle", {},
                                    &output, 120000),
            0)
      << output;
  const size_t at = output.find("peak memory rise");
  if (at != std::string::npos)
    std::printf("%s", output.substr(at, output.find('\n', at) - at + 1).c_str());
}

using kwtest::OpenDescriptors;

// Every way a waited run ends gives back the pipes and /dev/null it opened:
// a host service runs programs for as long as it lives.
TEST_F(KwProcessTest, ARunLeavesNoDescriptorOpen) {
  // Executable by its mode but no program: found, then refused by exec in
  // the started child.
  const std::string garbage = m_dir + "/garbage";
  std::ofstream(garbage) << "not a program\n";
  chmod(garbage.c_str(), 0755);
  KwProcessOptions waited;
  KwProcessOptions timed;
  timed.timeoutMs = 5000;  // host ms: a few real ms at the test clock
  const struct {
    const char* what;
    std::vector<std::string> argv;
    const KwProcessOptions& options;
    int status;
  } cases[] = {
      {"ends", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, waited, 3},
      {"exec refused", {garbage}, waited, KwProcess::kNotStarted},
      {"timed out", {"sleep", "1000"}, timed, KwProcess::kTimedOut},
  };
  // What the process opens once for good (logs and the like) is open now.
  for (const auto& c : cases) KwProcess::Run(c.argv, c.options, nullptr, nullptr);
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out, err;
    for (int run = 0; run < 3; ++run)
      EXPECT_EQ(KwProcess::Run(c.argv, c.options, &out, &err), c.status);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

// A program opened and checked is what runs, and it gets its path as its
// name: a compiled program always (started from its descriptor); a script,
// and a script handed to a shell, when no other user may change a folder on
// its path and the path still names the checked file at the start;
// otherwise the checked file runs from its descriptor and reads itself as
// "/dev/fd/<n>". A compiled program here is a copy of the shell, which
// prints its argv[0] as $0 with "-c".
TEST_F(KwProcessTest, AProgramRunsAsTheFileThatWasCheckedUnderItsPath) {
  enum Kind { kScript, kCompiled, kHandedToShell };
  enum Folder { kOwnersOnly, kOthersMayWrite };
  const struct {
    const char* what;
    Kind kind;
    Folder folder;
    bool swapped;  // another program takes the name after the check
    bool byPath;   // expected $0: the path, else "/dev/fd/<n>"
  } rows[] = {
      {"a script", kScript, kOwnersOnly, false, true},
      {"a compiled program", kCompiled, kOwnersOnly, false, true},
      {"a script handed to a shell", kHandedToShell, kOwnersOnly, false, true},
      {"a script swapped after the check", kScript, kOwnersOnly, true, false},
      {"a compiled program swapped after the check", kCompiled, kOwnersOnly, true, true},
      {"a script handed to a shell, swapped", kHandedToShell, kOwnersOnly, true, false},
      {"a script in a folder others may write", kScript, kOthersMayWrite, false, false},
      {"a compiled program there", kCompiled, kOthersMayWrite, false, true},
      {"a script handed to a shell there", kHandedToShell, kOthersMayWrite, false, false},
  };
  const std::string programs = m_dir + "/programs";
  ASSERT_EQ(mkdir(programs.c_str(), 0755), 0);
  const std::string script = programs + "/script";
  const std::string compiled = programs + "/compiled";
  kwfolder::Folder folder;
  ASSERT_TRUE(kwfolder::Reach(m_dir, programs, kwfolder::kNone, folder).IsSuccess());
  const int before = kwtest::OpenDescriptors();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(chmod(programs.c_str(), row.folder == kOwnersOnly ? 0755 : 0777), 0);
    std::filesystem::remove(compiled);
    std::filesystem::copy_file("/bin/sh", compiled);
    std::ofstream(script) << "#!/bin/sh\necho \"checked $0 $1\"\n";
    const std::string path = row.kind == kCompiled ? compiled : script;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    KwProgramFile file = KwProcess::OpenProgramAt(folder, path.substr(programs.size() + 1),
                                                  KwProgramRule::kExecutable);
    ASSERT_EQ(file.refusal, KwProgramFile::kNone);
    const std::string kept = programs + "/kept";
    if (row.swapped) {
      const std::string other = programs + "/other";
      std::ofstream(other) << "#!/bin/sh\necho swapped\n";
      chmod(other.c_str(), 0755);
      ASSERT_EQ(rename(path.c_str(), kept.c_str()), 0);
      ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    }
    KwProcessOptions options;
    options.programFd = file.fd.get();
    options.pathTrusted = KwProcess::FolderOthersMayChange(path).empty();
    std::vector<std::string> argv = {path, "x"};
    if (row.kind == kCompiled) argv = {path, "-c", "echo \"checked $0 x\""};
    if (row.kind == kHandedToShell) {
      argv = {"/bin/sh", path, "x"};
      options.programArg = 1;
    }
    const std::string name = row.byPath ? path : "/dev/fd/" + std::to_string(file.fd.get());
    std::string out, err;
    EXPECT_EQ(KwProcess::Run(argv, options, &out, &err), 0) << err;
    EXPECT_EQ(out, "checked " + name + " x\n");
    file.fd.reset();
    if (row.swapped) {
      ASSERT_EQ(rename(kept.c_str(), path.c_str()), 0);
    }
  }
  EXPECT_EQ(kwtest::OpenDescriptors(), before);
}

// A path is trusted only when no other user may change a folder its
// resolution looks in, the folders its links lead through included.
TEST_F(KwProcessTest, APathIsTrustedOnlyWhenOthersMayChangeNoFolderOnIt) {
  const bool root = geteuid() == 0;
  auto folder = [this](const char* name, mode_t mode) {
    const std::string path = m_dir + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    std::ofstream(path + "/file") << "x";
    return path;
  };
  folder("ok", 0755);
  folder("group", 0775);
  folder("others", 0757);
  folder("sticky", 01777);
  const std::string theirs = folder("theirs", 0755);
  if (root) {
    EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    std::ofstream(m_dir + "/sticky/their-file") << "x";
    EXPECT_EQ(chown((m_dir + "/sticky/their-file").c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink("../group/file", (m_dir + "/ok/into-group").c_str()), 0);
  ASSERT_EQ(symlink((m_dir + "/ok/file").c_str(), (m_dir + "/group/to-ok").c_str()), 0);
  ASSERT_EQ(symlink("../ok/file", (m_dir + "/ok/within").c_str()), 0);
  ASSERT_EQ(symlink("loop", (m_dir + "/ok/loop").c_str()), 0);
  const struct {
    std::string path;
    std::string expected;  // the folder others may change; "" when none
  } rows[] = {
      {m_dir + "/ok/file", ""},
      {m_dir + "/ok/../ok/./file", ""},
      {m_dir + "/ok/within", ""},
      {m_dir + "/group/file", m_dir + "/group"},
      {m_dir + "/others/file", m_dir + "/others"},
      {m_dir + "/sticky/file", ""},  // in a sticky folder, a name of its own
      {m_dir + "/sticky/their-file", root ? m_dir + "/sticky" : ""},
      {m_dir + "/theirs/file", root ? m_dir + "/theirs" : ""},
      // A link through a folder others may change, and a link in one.
      {m_dir + "/ok/into-group", m_dir + "/group"},
      {m_dir + "/group/to-ok", m_dir + "/group"},
      {m_dir + "/ok/missing", m_dir + "/ok/missing"},
      {m_dir + "/ok/loop", m_dir + "/ok/loop"},
      {"relative/file", "relative/file"},
  };
  for (const auto& row : rows) {
    if (!root && row.path.find("their") != std::string::npos) continue;
    SCOPED_TRACE(row.path);
    EXPECT_EQ(KwProcess::FolderOthersMayChange(row.path), row.expected);
  }
}

// Each rule refuses what it does not allow, on the descriptor it opened; a
// link at the name is followed as the folder vocabulary follows it: inside
// the root, to a file there; leading out, refused with the refusal line.
TEST_F(KwProcessTest, AProgramsFileIsRefusedByItsRule) {
  const std::string good = m_dir + "/good";
  std::ofstream(good) << "#!/bin/sh\nexit 0\n";
  chmod(good.c_str(), 0755);
  auto file = [this](const char* name, mode_t mode) {
    const std::string path = m_dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    chmod(path.c_str(), mode);
    return path;
  };
  file("group-writable", 0775);
  file("other-writable", 0757);
  file("not-executable", 0644);
  ASSERT_EQ(chown(file("others", 0755).c_str(), 65534, 65534), geteuid() == 0 ? 0 : -1);
  ASSERT_EQ(mkdir((m_dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(symlink(good.c_str(), (m_dir + "/folder/link").c_str()), 0);
  ASSERT_EQ(symlink("../good", (m_dir + "/folder/relative-link").c_str()), 0);
  ASSERT_EQ(symlink("/bin/sh", (m_dir + "/folder/link-out").c_str()), 0);
  ASSERT_EQ(symlink("../none", (m_dir + "/folder/dangling").c_str()), 0);
  ASSERT_EQ(symlink("../folder", (m_dir + "/folder/to-folder").c_str()), 0);
  ASSERT_EQ(mkfifo((m_dir + "/fifo").c_str(), 0755), 0);
  using R = KwProgramFile;
  const KwProgramRule owned = KwProgramRule::kServiceOwned;
  const KwProgramRule executable = KwProgramRule::kExecutable;
  const KwProgramRule regular = KwProgramRule::kRegularFile;
  const struct {
    const char* folder;
    const char* name;
    KwProgramRule rule;
    R::Refusal refusal;
    int error;
  } rows[] = {
      {"", "good", owned, R::kNone, 0},
      {"", "missing", regular, R::kNotOpened, ENOENT},
      {"", "folder/good", regular, R::kNotOpened, EINVAL},
      {"", "..", regular, R::kNotOpened, EINVAL},
      {"/folder", "link", owned, R::kNone, 0},
      {"/folder", "relative-link", owned, R::kNone, 0},
      {"/folder", "link-out", regular, R::kNotOpened, EXDEV},
      {"/folder", "dangling", executable, R::kNotOpened, ENOENT},
      {"/folder", "to-folder", executable, R::kNotRegular, 0},
      {"", "fifo", regular, R::kNotRegular, 0},
      {"", "folder", executable, R::kNotRegular, 0},
      {"", "group-writable", owned, R::kWritableByOthers, 0},
      {"", "other-writable", owned, R::kWritableByOthers, 0},
      {"", "group-writable", executable, R::kNone, 0},
      {"", "not-executable", executable, R::kNotExecutable, 0},
      {"", "not-executable", regular, R::kNone, 0},
      {"", "others", owned, geteuid() == 0 ? R::kOtherOwner : R::kNone, 0},
      {"", "others", executable, R::kNone, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.folder) + "/" + row.name + " rule " +
                 std::to_string(static_cast<int>(row.rule)));
    kwfolder::Folder folder;
    ASSERT_TRUE(kwfolder::Reach(m_dir, m_dir + row.folder, kwfolder::kNone, folder).IsSuccess());
    KwProgramFile opened = KwProcess::OpenProgramAt(folder, row.name, row.rule);
    EXPECT_EQ(opened.refusal, row.refusal);
    EXPECT_EQ(static_cast<bool>(opened.fd), row.refusal == R::kNone);
    if (row.refusal == R::kNotOpened) {
      EXPECT_EQ(opened.error, row.error);
      EXPECT_EQ(kwfolder::IsRefusal(opened.opened), row.error == EXDEV) << opened.opened.AsString();
    } else if (row.refusal == R::kNone) {
      EXPECT_GT(opened.fd.get(), 2);
      // A link opens the file it leads to.
      struct stat target;
      ASSERT_EQ(stat((m_dir + row.folder + "/" + row.name).c_str(), &target), 0);
      EXPECT_EQ(opened.info.st_ino, target.st_ino);
    }
  }
}

TEST(KwProcessDisplay, QuotesWhatAShellWouldSplit) {
  EXPECT_EQ(KwProcess::ToDisplay({"/opt/x/silent_install", "-p", "/a/seed.ans"}),
            "/opt/x/silent_install -p /a/seed.ans");
  EXPECT_EQ(KwProcess::ToDisplay({"detect", "-isvalid", "1002 1101"}),
            "detect -isvalid '1002 1101'");
  EXPECT_EQ(KwProcess::ToDisplay({"echo", "it's", ""}), "echo 'it'\\''s' ''");
  EXPECT_EQ(KwProcess::ToDisplay({}), "");
}

TEST_F(KwProcessTest, FactsOfProcesses) {
  FXProcess self(0, CTimeStamp(), nullptr, false);
  EXPECT_EQ(self.getProcessId(), static_cast<int64_t>(getpid()));
  EXPECT_TRUE(self.isAlive());
  ASSERT_NE(self.getProcessName(), nullptr);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(std::string(self.getProcessName()), comm);
  EXPECT_NE(self.getProcessCmdLineParams().find("test_platform"), std::string::npos);
  EXPECT_FALSE(self.getStartTime().IsZero());
  // The start time guards against a reused process id.
  EXPECT_TRUE(FXProcess(getpid(), self.getStartTime(), nullptr, true).isAlive());
  EXPECT_FALSE(FXProcess(getpid(), CTimeStamp(12345), nullptr, true).isAlive());

  const pid_t pid = kwtest::StartInBackground({"sleep", "1000"});
  ASSERT_GT(pid, 0);
  // The new program's command line appears a moment after the start returns.
  EXPECT_TRUE(Eventually([&] {
    return !FXProcess(pid, CTimeStamp(), nullptr, true).getProcessCmdLineParams().empty();
  }));
  FXProcess other(pid, CTimeStamp(), nullptr, true);
  EXPECT_TRUE(other.isAlive());
  ASSERT_NE(other.getProcessName(), nullptr);
  EXPECT_STREQ(other.getProcessName(), "sleep");
  EXPECT_EQ(other.getProcessCmdLineParams(), "sleep 1000");
  kwtest::EndInBackground(pid);
  EXPECT_FALSE(other.isAlive());
  // A process that is gone has no name.
  EXPECT_TRUE(Eventually(
      [&] { return FXProcess(pid, CTimeStamp(), nullptr, true).getProcessName() == nullptr; }));
  EXPECT_FALSE(FXProcess(-5, CTimeStamp(), nullptr, true).isAlive());
  EXPECT_FALSE(FXProcess(0, CTimeStamp(), nullptr, true).isAlive());
}

// The process that loads the library may do anything with SIGCHLD. Each
// disposition runs in a process of its own (below); the runs' results must
// be the programs' own, and the process's disposition stays as it was.
void ReapEveryChild(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

TEST_F(KwProcessTest, DISABLED_StatusUnderTheHostsSigchld) {
  if (!kwtest::InChild()) GTEST_SKIP() << "runs in a child process";
  const std::string mode = getenv("KW_TEST_SIGCHLD") ? getenv("KW_TEST_SIGCHLD") : "";
  struct sigaction host;
  memset(&host, 0, sizeof(host));
  if (mode == "ignore") host.sa_handler = SIG_IGN;
  if (mode == "nocldwait") {
    host.sa_handler = SIG_DFL;
    host.sa_flags = SA_NOCLDWAIT;
  }
  if (mode == "reaper") {
    host.sa_handler = ReapEveryChild;
    host.sa_flags = SA_RESTART;
  }
  ASSERT_TRUE(mode == "ignore" || mode == "nocldwait" || mode == "reaper") << mode;
  ASSERT_EQ(sigaction(SIGCHLD, &host, nullptr), 0);

  const struct {
    std::vector<std::string> argv;
    int status;
    const char* out;
  } cases[] = {
      {{"true"}, 0, ""},
      {{"/bin/sh", "-c", "echo out; exit 3"}, 3, "out\n"},
      {{"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.05; exit 4"}, 4, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{m_dir + "/missing"}, KwProcess::kNotStarted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KwProcess::ToDisplay(c.argv));
    std::string out;
    EXPECT_EQ(kwtest::System(c.argv, &out, nullptr), c.status);
    EXPECT_EQ(out, c.out);
  }
  KwProcessOptions o;
  o.timeoutMs = 5000;
  int64_t pid = 0;
  EXPECT_EQ(KwProcess::Run({"sleep", "1000"}, o, nullptr, nullptr, &pid), KwProcess::kTimedOut);
  EXPECT_FALSE(FXProcess(pid, CTimeStamp(), nullptr, true).isAlive());

  struct sigaction after;
  ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, host.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, host.sa_flags & SA_NOCLDWAIT);
}

TEST_F(KwProcessTest, StatusWhateverTheHostDoesWithSigchld) {
  for (const char* mode : {"ignore", "nocldwait", "reaper"}) {
    SCOPED_TRACE(mode);
    std::string output;
    EXPECT_EQ(kwtest::RunTestsInChild("KwProcessTest.DISABLED_StatusUnderTheHostsSigchld",
                                      {{"KW_TEST_SIGCHLD", mode}}, &output),
              0)
        << output;
  }
}

// The status of a program that ran but whose end cannot be known (here the
// process that waits for it on the library's behalf is killed) is reported
// as unknown, with a log line, never as a program that could not start.
TEST_F(KwProcessTest, AnEndThatCannotBeKnownIsUnknownAndLogged) {
  kwtest::TempHostRoot host;
  const std::string parentFile = m_dir + "/parent.pid";
  std::thread killer([&] {
    std::string text;
    if (!Eventually([&] { return !(text = kwtest::ReadTextFile(parentFile)).empty(); })) return;
    pid_t parent = static_cast<pid_t>(std::atoi(text.c_str()));
    if (parent == getpid()) {
      ADD_FAILURE() << "the program is a child of the test process itself";
      return;
    }
    kill(parent, SIGKILL);
  });
  int rc = kwtest::System(
      {"/bin/sh", "-c", "echo $PPID > " + parentFile + "; exec >&- 2>&-; sleep 0.3; exit 3"},
      nullptr, nullptr);
  killer.join();
  EXPECT_EQ(rc, KwProcess::kStatusUnknown);
  EXPECT_NE(kwtest::ReadTextFile(host.Sub("log/AutoInstall.log")).find("could not be read"),
            std::string::npos);
}

}  // namespace

namespace {

// A program that would run for good and leaves a grandchild in its process
// group; pidFile receives the grandchild's id.
std::vector<std::string> EndlessWithGrandchild(const std::string& pidFile) {
  return {"/bin/sh", "-c", "sleep 1000 & echo $! > " + pidFile + "; wait"};
}

bool GoneSoon(const std::string& pidFile) {
  std::string text = kwtest::ReadTextFile(pidFile);
  if (text.empty()) return false;
  const int64_t pid = std::atoll(text.c_str());
  for (int i = 0; i < 2000; ++i) {
    if (!FXProcess(pid, CTimeStamp(), nullptr, true).isAlive()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// A run ends, with its whole process group, when its caller says stop and
// when the runs of the process are stopped (the host service's stop); while
// they are stopped no program starts. A run that does not end hangs the
// child, which fails at its limit.
TEST_F(KwProcessTest, StopsWhenToldAndWhenTheProcessStopsItsRuns) {
  if (!kwtest::RunInChildWithin(60000)) return;
  const std::string pidFile = m_dir + "/grandchild.pid";
  // The caller's own condition.
  KwProcessOptions o;
  std::atomic<bool> quit{false};
  o.stopWhen = [&] { return quit.load(); };
  std::thread asker([&] {
    while (kwtest::ReadTextFile(pidFile).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    quit = true;
  });
  int64_t pid = 0;
  EXPECT_EQ(KwProcess::Run(EndlessWithGrandchild(pidFile), o, nullptr, nullptr, &pid),
            KwProcess::kStopped);
  asker.join();
  EXPECT_FALSE(FXProcess(pid, CTimeStamp(), nullptr, true).isAlive());
  EXPECT_TRUE(GoneSoon(pidFile));

  // The process's stop, from another thread, while a run waits.
  ::unlink(pidFile.c_str());
  std::thread stopper([&] {
    while (kwtest::ReadTextFile(pidFile).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KwProcess::StopRuns();
  });
  EXPECT_EQ(
      KwProcess::Run(EndlessWithGrandchild(pidFile), KwProcessOptions(), nullptr, nullptr, &pid),
      KwProcess::kStopped);
  stopper.join();
  EXPECT_TRUE(GoneSoon(pidFile));
  // Meanwhile nothing starts, not even to be killed at once (its process id
  // would be given), a program that installs software neither; after
  // AllowRuns programs run again.
  const std::string marker = m_dir + "/started";
  for (bool installs : {false, true}) {
    KwProcessOptions during;
    during.installsSoftware = installs;
    int64_t startedPid = -1;
    EXPECT_EQ(KwProcess::Run({"touch", marker}, during, nullptr, nullptr, &startedPid),
              KwProcess::kStopped)
        << installs;
    EXPECT_EQ(startedPid, 0) << "a program was started during the stop; installs " << installs;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  KwProcess::AllowRuns();
  EXPECT_EQ(kwtest::System({"touch", marker}, nullptr, nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The watcher that waits for the program hands over an errno when its wait
// fails: that is no exit status, and the run says it could not tell.
TEST_F(KwProcessTest, AWatcherWhoseWaitFailsGivesAnUnknownStatus) {
  kwtest::TempHostRoot host;
  kwprocesstest::SetWatcherWaitFault(ECHILD);
  std::string out;
  const int rc = kwtest::System({"/bin/sh", "-c", "exit 3"}, &out, nullptr);
  const int rcLoud = kwtest::System({"/bin/sh", "-c", "echo x; exit 0"}, &out, nullptr);
  kwprocesstest::SetWatcherWaitFault(0);
  EXPECT_EQ(rc, KwProcess::kStatusUnknown);
  EXPECT_EQ(rcLoud, KwProcess::kStatusUnknown);
  const std::string log = kwtest::ReadTextFile(host.Sub("log/AutoInstall.log"));
  const std::string line = std::string("The exit status of [/bin/sh -c 'exit 3'] (process ");
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(") could not be read: ") + std::strerror(ECHILD)),
            std::string::npos)
      << log;
  // Without the fault the same program's status is its own.
  EXPECT_EQ(kwtest::System({"/bin/sh", "-c", "exit 3"}, nullptr, nullptr), 3);
}

namespace {

// A program that starts a daemon (setsid: a session and process group of its
// own, still its child) and the child of a double fork (its parent ended at
// once), writes their ids to pidFile, then exits 0 or, with forever, waits
// for good.
std::vector<std::string> LeavesTwoBehind(const std::string& pidFile, bool forever) {
  const std::string script =
      "setsid sleep 1000 </dev/null >/dev/null 2>&1 & daemon=$!; "
      "( sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > '" +
      pidFile +
      ".orphan' ); "
      "echo \"$daemon $(cat '" +
      pidFile + ".orphan')\" > '" + pidFile +
      ".tmp'; "
      "mv '" +
      pidFile + ".tmp' '" + pidFile + "'; " + (forever ? "exec sleep 1000" : "exit 0");
  return {"/bin/sh", "-c", script};
}

// The two ids LeavesTwoBehind wrote (empty until then).
std::vector<pid_t> LeftBehind(const std::string& pidFile) {
  std::istringstream in(kwtest::ReadTextFile(pidFile));
  std::vector<pid_t> pids;
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids.size() == 2 ? pids : std::vector<pid_t>();
}

bool Alive(pid_t pid) {
  return FXProcess(pid, CTimeStamp(), nullptr, true).isAlive();
}

}  // namespace

// What a helper starts ends with its run, also what left its process group
// and session: gone (and collected) when the run returns, whether the
// program ended by itself, at its limit, at its caller's stop or at the
// process's stop.
TEST_F(KwProcessTest, WhatAHelperStartsEndsWithItsRun) {
  if (!kwtest::RunInChildWithin(60000)) return;
  const std::string pidFile = m_dir + "/left";
  std::atomic<bool> stop{false};
  const struct {
    const char* how;
    bool forever;
    int64_t timeoutMs;  // host ms: a real second at the test clock
    bool stopWhen;
    bool stopRuns;
    int status;
  } cases[] = {
      {"its own end", false, 0, false, false, 0},
      {"the limit", true, 1000000, false, false, KwProcess::kTimedOut},
      {"the caller's stop", true, 0, true, false, KwProcess::kStopped},
      {"the process's stop", true, 0, false, true, KwProcess::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ::unlink(pidFile.c_str());
    stop = false;
    KwProcessOptions o;
    o.timeoutMs = c.timeoutMs;
    if (c.stopWhen) o.stopWhen = [&] { return stop.load(); };
    std::thread stopper([&] {
      if (!c.stopWhen && !c.stopRuns) return;
      while (LeftBehind(pidFile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.stopRuns) KwProcess::StopRuns();
      stop = true;
    });
    EXPECT_EQ(KwProcess::Run(LeavesTwoBehind(pidFile, c.forever), o, nullptr, nullptr), c.status);
    stopper.join();
    if (c.stopRuns) KwProcess::AllowRuns();
    const std::vector<pid_t> left = LeftBehind(pidFile);
    ASSERT_EQ(left.size(), 2u);
    for (pid_t pid : left) {
      EXPECT_FALSE(Alive(pid)) << "process " << pid << " outlived the run";
      if (Alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A program that installs software keeps what it starts after its end, and a
// stop of the process's runs lets go of it: the run returns at once while the
// program runs on to its end, writing output nobody reads any more.
TEST_F(KwProcessTest, AProgramThatInstallsSoftwareOutlivesAStopAndKeepsWhatItStarts) {
  if (!kwtest::RunInChildWithin(60000)) return;
  KwProcessOptions o;
  o.installsSoftware = true;
  const std::string pidFile = m_dir + "/left";
  ASSERT_EQ(KwProcess::Run(LeavesTwoBehind(pidFile, false), o, nullptr, nullptr), 0);
  const std::vector<pid_t> left = LeftBehind(pidFile);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t pid : left) {
    EXPECT_TRUE(Alive(pid)) << pid;
    ::kill(pid, SIGKILL);
  }

  // The program goes on only once the test says so, after the run has
  // returned: a run that waited for its end would never return (the child's
  // time limit fails the test), however slow the machine.
  const std::string started = m_dir + "/started";
  const std::string go = m_dir + "/go";
  const std::string done = m_dir + "/done";
  std::thread stopper([&] {
    while (!std::filesystem::exists(started))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    KwProcess::StopRuns();
  });
  int64_t pid = 0;
  EXPECT_EQ(KwProcess::Run({"/bin/sh", "-c",
                            "touch '" + started + "'; while [ ! -e '" + go +
                                "' ]; do sleep 0.05; done; head -c 1000000 /dev/zero; "
                                "echo more >&2; echo done > '" +
                                done + "'"},
                           o, nullptr, nullptr, &pid),
            KwProcess::kLeftRunning);
  stopper.join();
  KwProcess::AllowRuns();
  EXPECT_FALSE(std::filesystem::exists(done)) << "the run waited for the program's end";
  EXPECT_TRUE(kwtest::WriteTextFile(go, ""));
  EXPECT_TRUE(Eventually([&] { return kwtest::ReadTextFile(done) == "done\n"; }));
  EXPECT_TRUE(Eventually([&] { return !Alive(static_cast<pid_t>(pid)); }));
}
