// The helper program ManageFilesAsUser run for real: as root it works as
// the named user (files it makes belong to that user, folders that user may
// not write stay as they were), never as root for a user that does not exist,
// as root only when its root caller allows it, otherwise as itself and says
// so; bad names,
// links out of its folders and parameter files that are not private are
// refused with a sentinel outside left untouched. Then the cache modes of
// the library around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwHelperProgram.h"
#include "common/KwJobQuitFlags.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwProcess.h"
#include "platform/KwWriteAll.h"
#include "support/MoveOutWriter.h"
#include "support/DeepChain.h"
#include "support/DownloadCenter.h"
#include "support/KwHostKit.h"
#include "support/ChildProcessTest.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"
#include "support/RunProgram.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::ReadTextFile;
using kwtest::TempHostRoot;
using kwtest::WriteTextFile;

const char kUser[] = "nobody";

struct HelperRun {
  int exitCode = -1;
  std::string status;
  std::string deleted;
  std::string deletedSP;
  std::string missing;
};

// Runs the built helper with the four parameter lines and the two name
// lists in a private run folder.
HelperRun RunHelper(const std::string& first, const std::string& second, const std::string& user,
                    const std::string& mode, const std::string& updates = std::string(),
                    const std::string& spUpdates = std::string(),
                    const std::vector<std::string>& extraArgs = {}) {
  KwHelperRunFolder run;
  EXPECT_TRUE(run.ok());
  EXPECT_TRUE(
      KwWriteHelperFile(run, "p", first + "\n" + second + "\n" + user + "\n" + mode + "\n"));
  if (!updates.empty()) {
    EXPECT_TRUE(KwWriteHelperFile(run, "Updates.txt", updates));
  }
  if (!spUpdates.empty()) {
    EXPECT_TRUE(KwWriteHelperFile(run, "SPUpdates.txt", spUpdates));
  }
  HelperRun result;
  std::string out;
  std::string err;
  std::vector<std::string> argv = {kwtest::HostKit::HelperProgramPath(), run.file("p"),
                                   run.file("s")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  result.exitCode = kwtest::System(argv, &out, &err);
  result.status = ReadTextFile(run.file("s"));
  result.deleted = ReadTextFile(run.file("DeletedUpdates.txt"));
  result.deletedSP = ReadTextFile(run.file("DeletedSPUpdates.txt"));
  result.missing = ReadTextFile(run.file("MissingUpdates.txt"));
  return result;
}

// A new private file (0600, made exclusively, never through a link) in a
// folder that is no run folder of the library's.
bool WritePrivateFile(const std::string& path, const std::string& text) {
  kwio::KwFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd.get() >= 0 && kwio::WriteAll(fd.get(), text) == 0 && fd.close() == 0;
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class HelperProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests check the change of user";
    updates = root.Sub("cache/Updates");
    spUpdates = root.Sub("cache/SP3/Updates");
    for (const char* name : {"u1/file", "u2", "u3/deep/file"})
      ASSERT_TRUE(WriteTextFile(updates + "/" + name, "x"));
    ASSERT_TRUE(WriteTextFile(spUpdates + "/s1/file", "x"));
    ASSERT_TRUE(WriteTextFile(root.Sub("outside/sentinel"), "keep"));
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(root.Sub("cache")));
  }

  TempHostRoot root;
  std::string updates;
  std::string spUpdates;
};

TEST_F(HelperProgramTest, NoRunFolderInATempFolderOfAnotherUser) {
  const std::string tmp = root.Sub("tmp");
  ASSERT_TRUE(::mkdir(tmp.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_TRUE(kwtest::GiveToUnprivileged(tmp));
  {
    KwHelperRunFolder run;
    const int err = errno;
    EXPECT_FALSE(run.ok());
    EXPECT_EQ(err, EACCES);
  }
  ASSERT_EQ(::chown(tmp.c_str(), ::geteuid(), ::getegid()), 0);
  KwHelperRunFolder run;
  EXPECT_TRUE(run.ok());
}

// The run's files are written and read in the run folder as held: the folder
// at its path renamed away and a new one made at its name after the run
// folder was made, each write and read lands in the one renamed away.
TEST_F(HelperProgramTest, RunFilesAreWrittenAndReadInTheRunFolderHeld) {
  KwHelperRunFolder run;
  ASSERT_TRUE(run.ok());
  const std::string atName = run.path();
  const std::string moved = atName + "-moved";
  ASSERT_EQ(::rename(atName.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(atName.c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(atName + "/status", "Success\n"));
  ASSERT_TRUE(WriteTextFile(atName + "/list", "at the name\n"));
  ASSERT_TRUE(WriteTextFile(moved + "/status", "Failed held\nsecond\n"));
  ASSERT_TRUE(WriteTextFile(moved + "/list", "held\n"));
  EvDebug log;
  struct Row {
    const char* what;
    std::function<std::string()> act;  // what was written or read
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"write",
       [&]() {
         if (!KwWriteHelperFile(run, "params", "p\n")) return std::string("not written");
         return ReadTextFile(moved + "/params") + "|" +
                (Exists(atName + "/params") ? "at name" : "");
       },
       "p\n|"},
      {"open",
       [&]() {
         kwio::KwFd fd;
         if (KwOpenHelperFile(run, "list", fd).IsError()) return std::string("not opened");
         char text[64] = {};
         return std::string(text,
                            ::read(fd.get(), text, sizeof(text) - 1) > 0 ? std::strlen(text) : 0);
       },
       "held\n"},
      {"status",
       [&]() {
         const KwHelperStatus status = KwReadHelperStatus(run, "status", log, "[HeldTest]", 0);
         return std::string(status.failed ? "failed" : "not failed") + "|" + status.errorText1;
       },
       "failed| held\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.act(), row.expected);
  }
  EXPECT_EQ(ReadTextFile(atName + "/status"), "Success\n");
  EXPECT_EQ(ReadTextFile(atName + "/list"), "at the name\n");
}

TEST_F(HelperProgramTest, CacheModesWorkAsTheUserOnTheNamedUpdates) {
  HelperRun run =
      RunHelper(updates, spUpdates, kUser, "RemoveUpdates", "u1\nu3\n\nnot-there\n", "s1\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(StartsWith(run.status, "Success\n")) << run.status;
  EXPECT_NE(run.status.find("Acted as user [nobody]"), std::string::npos);
  EXPECT_EQ(run.deleted, "u1\nu3\n");
  EXPECT_EQ(run.deletedSP, "s1\n");
  EXPECT_FALSE(Exists(updates + "/u1"));
  EXPECT_TRUE(Exists(updates + "/u2"));

  // The extras go; the named one stays.
  ASSERT_TRUE(WriteTextFile(updates + "/extra", "x"));
  ASSERT_TRUE(kwtest::GiveToUnprivileged(updates + "/extra"));
  run = RunHelper(updates, spUpdates, kUser, "DeleteUpdates", "u2\n");
  EXPECT_TRUE(StartsWith(run.status, "Success")) << run.status;
  EXPECT_EQ(run.deleted, "extra\n");
  EXPECT_TRUE(Exists(updates + "/u2"));

  run = RunHelper(updates, spUpdates, kUser, "FindMissingUpdates", "u2\nu9\n");
  EXPECT_TRUE(StartsWith(run.status, "Success")) << run.status;
  EXPECT_EQ(run.missing, "u9\n");
  EXPECT_EQ(run.deleted, "");
  EXPECT_TRUE(Exists(updates + "/u2"));

  // A folder the user may not write: the super user could, the user cannot.
  ASSERT_TRUE(WriteTextFile(root.Sub("rootonly/r1"), "x"));
  run = RunHelper(root.Sub("rootonly"), spUpdates, kUser, "RemoveUpdates", "r1\n");
  EXPECT_TRUE(StartsWith(run.status, "Failed ")) << run.status;
  EXPECT_TRUE(Exists(root.Sub("rootonly/r1")));
}

// A folder only root may enter: the helper works in it only when it acts as
// root, which it does for a user with root's id when its caller allows it,
// and never for a user that does not exist.
TEST_F(HelperProgramTest, TheNamedUserOrNothingAndRootOnlyWhenAllowed) {
  const std::string rootOnly = root.Sub("rootonly");
  const std::vector<std::string> allow = {"--allow-root"};
  struct Case {
    const char* what;
    const char* user;
    bool allowRoot;
    const char* status;  // the start of the status file
    bool deleted;
  };
  const Case cases[] = {
      {"unknown user", "no_such_user_x", false, "Failed no such user [no_such_user_x]", false},
      {"unknown user, root allowed", "no_such_user_x", true, "Failed no such user [no_such_user_x]",
       false},
      {"the super user", "root", false, "Failed user [root] is the super user", false},
      {"the super user, allowed", "root", true, "Success\nActed as user [root]\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteTextFile(rootOnly + "/r1", "x"));
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    HelperRun run = RunHelper(rootOnly, spUpdates, c.user, "RemoveUpdates", "r1\n", "",
                              c.allowRoot ? allow : std::vector<std::string>());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(StartsWith(run.status, c.status)) << run.status;
    EXPECT_EQ(run.status.find("Acted as [root]"), std::string::npos) << run.status;
    EXPECT_EQ(Exists(rootOnly + "/r1"), !c.deleted);
    EXPECT_EQ(run.deleted, c.deleted ? "r1\n" : "");
  }

  // A caller that is not root cannot allow root's ids, and the helper then
  // never works for the super user.
  kwtest::TempFolder own("kw-helper-own");
  const std::string mine = own.Sub("updates");
  ASSERT_TRUE(WriteTextFile(mine + "/m1", "x"));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(own.Path()));
  const std::string failures = kwtest::RunUnprivileged([&]() -> std::string {
    std::string failures;
    const std::string folder = own.Sub("run");
    KW_CHILD_CHECK(failures, ::mkdir(folder.c_str(), 0700) == 0);
    KW_CHILD_CHECK(failures,
                   WritePrivateFile(folder + "/p", mine + "\n" + mine + "\nroot\nRemoveUpdates\n"));
    KW_CHILD_CHECK(failures, WritePrivateFile(folder + "/Updates.txt", "m1\n"));
    std::string out;
    std::string err;
    KW_CHILD_CHECK(failures, kwtest::System({kwtest::HostKit::HelperProgramPath(), folder + "/p",
                                             folder + "/s", "--allow-root"},
                                            &out, &err) == 0);
    const std::string status = ReadTextFile(folder + "/s");
    KW_CHILD_CHECK(failures, StartsWith(status, "Failed user [root] is the super user"));
    if (!StartsWith(status, "Failed")) failures += "status: " + status + "\n";
    return failures;
  });
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(Exists(mine + "/m1"));
}

TEST_F(HelperProgramTest, BadNamesAndLinksOutAreRefusedAndNothingOutsideIsTouched) {
  ASSERT_EQ(::symlink(root.Sub("outside").c_str(), (updates + "/link-out").c_str()), 0);
  ASSERT_EQ(::symlink(root.Sub("outside").c_str(), root.Sub("cache/folder-link").c_str()), 0);
  struct Case {
    const char* what;
    std::string folder;
    std::string names;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"parent name", updates, "u2\n..\n", true},
      {"absolute name", updates, "/" + root.Sub("outside/sentinel") + "\n", true},
      {"name with a slash", updates, "../../outside/sentinel\n", true},
      {"relative folder", "cache/Updates", "u2\n", true},
      {"folder that is a link out", root.Sub("cache/folder-link"), "sentinel\n", true},
      // A link inside the folder goes as a link; its target stays.
      {"link in the folder", updates, "link-out\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperRun run = RunHelper(c.folder, spUpdates, kUser, "RemoveUpdates", c.names);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(StartsWith(run.status, "Failed "), c.failed) << run.status;
    EXPECT_EQ(ReadTextFile(root.Sub("outside/sentinel")), "keep");
    EXPECT_TRUE(Exists(updates + "/u2"));
  }
  EXPECT_FALSE(Exists(updates + "/link-out"));
  // Parameters that are not the caller's private files are not read.
  KwHelperRunFolder run;
  ASSERT_TRUE(
      WriteTextFile(run.file("p"), updates + "\n" + spUpdates + "\nnobody\nRemoveUpdates\n"));
  ASSERT_EQ(::chmod(run.file("p").c_str(), 0666), 0);
  ASSERT_TRUE(KwWriteHelperFile(run, "Updates.txt", "u2\n"));
  std::string out;
  std::string err;
  EXPECT_EQ(kwtest::System({kwtest::HostKit::HelperProgramPath(), run.file("p"), run.file("s")},
                           &out, &err),
            0);
  EXPECT_TRUE(StartsWith(ReadTextFile(run.file("s")), "Failed ")) << ReadTextFile(run.file("s"));
  EXPECT_TRUE(Exists(updates + "/u2"));
  ASSERT_EQ(::chmod(run.path().c_str(), 0755), 0);
  EXPECT_EQ(kwtest::System({kwtest::HostKit::HelperProgramPath(), run.file("p"), run.file("s")},
                           &out, &err),
            2)
      << "a run folder others may enter";
  EXPECT_EQ(kwtest::System({kwtest::HostKit::HelperProgramPath(), run.file("p")}, &out, &err), 2);
}

TEST_F(HelperProgramTest, CopyModesCheckTheUserAndCopyTheTreeAsTheUser) {
  std::string source = root.Sub("TmpCache");
  std::string destination = root.Sub("dest");
  ASSERT_TRUE(WriteTextFile(source + "/KWUpdates/16/Unix/a.tar", "aaa"));
  ASSERT_TRUE(WriteTextFile(source + "/KWUpdates/16/Unix/zzipfile", "zz"));
  ASSERT_EQ(
      ::symlink(root.Sub("outside/sentinel").c_str(), (source + "/KWUpdates/16/Unix/link").c_str()),
      0);
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);

  // The user may not write a folder of root's.
  HelperRun run = RunHelper(source, destination, kUser, "CheckUser");
  EXPECT_TRUE(StartsWith(run.status, "Failed ")) << run.status;
  ASSERT_TRUE(kwtest::GiveToUnprivileged(destination));
  run = RunHelper(source, destination, kUser, "CheckUser");
  EXPECT_TRUE(StartsWith(run.status, "Success")) << run.status;

  run = RunHelper(source, destination, kUser, "CopyUpdates");
  EXPECT_TRUE(StartsWith(run.status, "Success")) << run.status;
  EXPECT_EQ(ReadTextFile(destination + "/KWUpdates/16/Unix/a.tar"), "aaa");
  EXPECT_EQ(OwnerOf(destination + "/KWUpdates/16/Unix/a.tar"), kwtest::kUnprivilegedId);
  EXPECT_EQ(OwnerOf(destination + "/KWUpdates"), kwtest::kUnprivilegedId);
  EXPECT_FALSE(Exists(destination + "/KWUpdates/16/Unix/link"));

  // A link planted at a destination file is not written through.
  ASSERT_EQ(::unlink((destination + "/KWUpdates/16/Unix/a.tar").c_str()), 0);
  ASSERT_EQ(::symlink(root.Sub("outside/sentinel").c_str(),
                      (destination + "/KWUpdates/16/Unix/a.tar").c_str()),
            0);
  run = RunHelper(source, destination, kUser, "CopyUpdates");
  EXPECT_TRUE(StartsWith(run.status, "Failed ")) << run.status;
  EXPECT_EQ(ReadTextFile(root.Sub("outside/sentinel")), "keep");

  run = RunHelper(source, destination, kUser, "Other");
  EXPECT_TRUE(StartsWith(run.status, "Failed unknown mode")) << run.status;
}

// The helper holds a folder per level of the trees it removes and copies: an
// update more than 256 levels deep is refused whole before anything of it
// goes, one at that depth goes; a source that deep is not copied at all.
TEST_F(HelperProgramTest, TreesDeeperThanTheHelperGoesAreRefusedWhole) {
  ASSERT_EQ(::mkdir((updates + "/tooDeep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((updates + "/deepEnough").c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::MakeDeepChain(updates + "/tooDeep", "d", 257));
  ASSERT_TRUE(kwtest::MakeDeepChain(updates + "/deepEnough", "d", 256));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(updates));
  HelperRun run =
      RunHelper(updates, spUpdates, kUser, "RemoveUpdates", "u1\ntooDeep\ndeepEnough\n");
  EXPECT_TRUE(StartsWith(run.status, "Failed ")) << run.status;
  EXPECT_NE(run.status.find("Folder [tooDeep] is more than [256] levels deep, not walking it"),
            std::string::npos)
      << run.status;
  // Names go in sorted order and the first failure ends the removal.
  EXPECT_EQ(run.deleted, "deepEnough\n");
  EXPECT_TRUE(Exists(updates + "/u1"));
  bool leaf = false;
  EXPECT_EQ(kwtest::DeepChainLevels(updates + "/tooDeep", "d", &leaf), 257);
  EXPECT_TRUE(leaf);
  EXPECT_FALSE(Exists(updates + "/deepEnough"));

  const std::string source = root.Sub("TmpCache");
  const std::string destination = root.Sub("dest");
  ASSERT_TRUE(WriteTextFile(source + "/KWUpdates/a.tar", "aaa"));
  ASSERT_TRUE(kwtest::MakeDeepChain(source, "d", 257));
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::GiveToUnprivileged(destination));
  run = RunHelper(source, destination, kUser, "CopyUpdates");
  EXPECT_TRUE(StartsWith(run.status, "Failed Folder [" + source +
                                         "] is more than [256] levels deep, not walking it\n"))
      << run.status;
  EXPECT_FALSE(Exists(destination + "/KWUpdates"));
  EXPECT_FALSE(Exists(destination + "/d"));
}

// The status a run as the user gives for a failure: the reason twice, then
// as whom.
std::string FailedAsUser(const std::string& why) {
  return "Failed " + why + "\n" + why + "\nActed as user [" + kUser + "]\n";
}

// The status of a run that failed before any work: the reason twice.
std::string Failed(const std::string& why) {
  return "Failed " + why + "\n" + why + "\n";
}

// Makes a folder below the test's tree owned by root, open to read for all
// and closed to write for the user.
void MakeRootFolder(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
}

// A run of the helper on a run folder the test fills: its exit code, what it
// said on stderr and the files it left ("(none)" where no file stands).
struct HelperCall {
  int exitCode = -1;
  std::string said;
  std::string status;
  std::string deleted;
  std::string missing;
  std::string missingSP;
};

std::string FileText(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "(none)";
  return ReadTextFile(path);
}

HelperCall CallHelper(const KwHelperRunFolder& run, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kwtest::HostKit::HelperProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  HelperCall call;
  std::string out;
  call.exitCode = kwtest::System(argv, &out, &call.said);
  call.status = FileText(run.file("s"));
  call.deleted = FileText(run.file("DeletedUpdates.txt"));
  call.missing = FileText(run.file("MissingUpdates.txt"));
  call.missingSP = FileText(run.file("MissingSPUpdates.txt"));
  return call;
}

std::string Replaced(std::string text, const std::string& what, const std::string& by) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
    text.replace(at, what.size(), by);
  return text;
}

// A call the helper cannot take (its arguments, a run folder that is not the
// caller's own, results it cannot write) ends with exit code 2 and a line on
// stderr; a status is written only when the results are what failed.
TEST_F(HelperProgramTest, CallsItCannotTakeEndWithTwoAndALine) {
  const std::string usage = "usage: " + kwtest::HostKit::HelperProgramPath() +
                            " <parameter file> <status file> [--allow-root]\n";
  const std::string alias = root.Sub("alias");
  struct Row {
    const char* what;
    std::vector<std::string> args;                  // "<run>" stands for the run folder
    std::function<void(const std::string&)> plant;  // in the run folder
    std::string said;                               // "<run>" as in args
    std::string status;
    std::string deleted;
  };
  const auto none = [](const std::string&) {};
  const std::vector<Row> rows = {
      {"a third argument that is not the allowing one",
       {"<run>/p", "<run>/s", "--allow"},
       none,
       usage,
       "(none)",
       "(none)"},
      {"a fourth argument",
       {"<run>/p", "<run>/s", "--allow-root", "x"},
       none,
       usage,
       "(none)",
       "(none)"},
      {"a status file in another folder",
       {"<run>/p", root.Sub("s")},
       none,
       "the status file must lie beside the parameter file\n",
       "(none)",
       "(none)"},
      {"the run folder through a link",
       {alias + "/p", alias + "/s"},
       [&](const std::string& run) { ASSERT_EQ(::symlink(run.c_str(), alias.c_str()), 0); },
       "[" + alias + "] is not a private folder of the caller\n",
       "(none)",
       "(none)"},
      {"a run folder of another user",
       {"<run>/p", "<run>/s"},
       [](const std::string& run) { ASSERT_TRUE(kwtest::GiveToUnprivileged(run)); },
       "[<run>] is not a private folder of the caller\n",
       "(none)",
       "(none)"},
      {"a result list that cannot be written",
       {"<run>/p", "<run>/s"},
       [](const std::string& run) {
         ASSERT_EQ(::mkdir((run + "/DeletedUpdates.txt").c_str(), 0700), 0);
       },
       "cannot write the results into [<run>]\n",
       "Success\nActed as user [nobody]\n",
       "(none)"},
      {"a status file that cannot be written",
       {"<run>/p", "<run>/s"},
       [](const std::string& run) { ASSERT_EQ(::mkdir((run + "/s").c_str(), 0700), 0); },
       "cannot write the results into [<run>]\n",
       "(none)",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(alias.c_str());
    KwHelperRunFolder run;
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(KwWriteHelperFile(run, "p",
                                  updates + "\n" + spUpdates + "\n" + kUser + "\nRemoveUpdates\n"));
    row.plant(run.path());
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(Replaced(arg, "<run>", run.path()));
    const HelperCall call = CallHelper(run, args);
    EXPECT_EQ(call.exitCode, 2);
    EXPECT_EQ(call.said, Replaced(row.said, "<run>", run.path()));
    EXPECT_EQ(call.status, row.status);
    EXPECT_EQ(call.deleted, row.deleted);
  }
  EXPECT_TRUE(Exists(updates + "/u1"));
}

// Parameters the helper cannot work with fail the run in its status (exit
// code 0, nothing on stderr) before any work, and say why; an update folder
// that does not exist holds no update, and a check of the user opens no
// source. The lists of deleted updates are written in the cache modes even
// when the run failed.
TEST_F(HelperProgramTest, ParametersItCannotWorkWithFailTheRunSayingWhy) {
  const std::string none = root.Sub("none");
  const std::string destination = root.Sub("dest");
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::GiveToUnprivileged(destination));
  const std::string cache = updates + "\n" + spUpdates + "\n" + kUser + "\n";
  const std::string notFour = "the parameter file does not hold four lines";
  const std::string noSuchFolder = "cannot open folder [" + none + "]: No such file or directory";
  struct Row {
    const char* what;
    std::string params;  // "(none)": no parameter file
    std::function<void(const KwHelperRunFolder&)> plant;
    std::string status;  // "<run>" stands for the run folder
    std::string deleted;
    std::string missing;
    std::string missingSP;
  };
  const auto lists = [](const KwHelperRunFolder& run) {
    ASSERT_TRUE(KwWriteHelperFile(run, "Updates.txt", "u1\n"));
    ASSERT_TRUE(KwWriteHelperFile(run, "SPUpdates.txt", "s1\n"));
  };
  const std::vector<Row> rows = {
      {"three lines", "a\nb\nnobody\n", lists, Failed(notFour), "(none)", "(none)", "(none)"},
      {"five lines", cache + "RemoveUpdates\nmore\n", lists, Failed(notFour), "(none)", "(none)",
       "(none)"},
      {"a parameter file too long",
       "/" + std::string(17000, 'x') + "\n" + spUpdates + "\n" + kUser + "\nRemoveUpdates\n", lists,
       Failed(notFour), "(none)", "(none)", "(none)"},
      {"no parameter file", "(none)", lists,
       Failed("cannot open [<run>/p]: No such file or directory"), "(none)", "(none)", "(none)"},
      {"no user", updates + "\n" + spUpdates + "\n\nRemoveUpdates\n", lists,
       Failed("no user was named"), "", "(none)", "(none)"},
      {"a copy source that does not exist",
       none + "\n" + destination + "\n" + kUser + "\nCopyUpdates\n", lists, Failed(noSuchFolder),
       "(none)", "(none)", "(none)"},
      {"a destination that does not exist",
       destination + "\n" + none + "\n" + kUser + "\nCheckUser\n", lists, Failed(noSuchFolder),
       "(none)", "(none)", "(none)"},
      {"a check of the user with no source",
       none + "\n" + destination + "\n" + kUser + "\nCheckUser\n", lists,
       "Success\nActed as user [nobody]\n", "(none)", "(none)", "(none)"},
      {"update folders that do not exist",
       none + "\n" + none + "2\n" + kUser + "\nFindMissingUpdates\n", lists,
       "Success\nActed as user [nobody]\n", "", "u1\n", "s1\n"},
      {"a name list others may write", cache + "RemoveUpdates\n",
       [](const KwHelperRunFolder& run) {
         ASSERT_TRUE(KwWriteHelperFile(run, "Updates.txt", "u1\n"));
         ASSERT_EQ(::chmod(run.file("Updates.txt").c_str(), 0666), 0);
       },
       Failed("[<run>/Updates.txt] is not a private file of the caller"), "", "(none)", "(none)"},
      {"a name list that is a link", cache + "RemoveUpdates\n",
       [](const KwHelperRunFolder& run) {
         ASSERT_TRUE(KwWriteHelperFile(run, "Updates.txt", "u1\n"));
         ASSERT_EQ(::symlink("Updates.txt", run.file("SPUpdates.txt").c_str()), 0);
       },
       Failed("cannot open [<run>/SPUpdates.txt]: Too many levels of symbolic links"), "", "(none)",
       "(none)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KwHelperRunFolder run;
    ASSERT_TRUE(run.ok());
    if (row.params != "(none)") {
      ASSERT_TRUE(KwWriteHelperFile(run, "p", row.params));
    }
    row.plant(run);
    const HelperCall call = CallHelper(run, {run.file("p"), run.file("s")});
    EXPECT_EQ(call.exitCode, 0);
    EXPECT_EQ(call.said, "");
    EXPECT_EQ(call.status, Replaced(row.status, "<run>", run.path()));
    EXPECT_EQ(call.deleted, row.deleted);
    EXPECT_EQ(call.missing, row.missing);
    EXPECT_EQ(call.missingSP, row.missingSP);
  }
  EXPECT_TRUE(Exists(updates + "/u1"));
  EXPECT_TRUE(Exists(spUpdates + "/s1"));
}

// The removal of an update meets an entry it cannot handle: the run fails
// with the line that names the entry, the update is not reported deleted and
// the entry stays; nothing outside is touched.
TEST_F(HelperProgramTest, ARemovalThatMeetsAnEntryItCannotHandleFailsNamingIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;  // below the update's folder
    const char* why;
    const char* stays;  // below the update's folder
  };
  const Case cases[] = {
      {"a sub-folder that cannot be opened",
       [](const std::string& t) {
         ASSERT_TRUE(WriteTextFile(t + "/locked/f", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(t));
         ASSERT_EQ(::chmod((t + "/locked").c_str(), 0), 0);
       },
       "cannot open [locked]: Permission denied", "locked/f"},
      {"an entry that cannot be looked at",
       [](const std::string& t) {
         ASSERT_TRUE(WriteTextFile(t + "/nolook/f", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(t));
         ASSERT_EQ(::chmod((t + "/nolook").c_str(), 0600), 0);
       },
       "cannot stat [f]: Permission denied", "nolook/f"},
      {"a file that cannot be removed",
       [](const std::string& t) {
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(t));
         MakeRootFolder(t + "/ro");
         ASSERT_TRUE(WriteTextFile(t + "/ro/x", "x"));
       },
       "cannot remove [x]: Permission denied", "ro/x"},
      {"an emptied folder that cannot be removed",
       [](const std::string& t) {
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(t));
         MakeRootFolder(t + "/ro");
         ASSERT_EQ(::mkdir((t + "/ro/e").c_str(), 0755), 0);
         ASSERT_TRUE(kwtest::GiveToUnprivileged(t + "/ro/e"));
       },
       "cannot remove folder [e]: Permission denied", "ro/e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = updates + "/bad";
    ASSERT_TRUE(WriteTextFile(target + "/a.txt", "x"));
    c.plant(target);
    HelperRun run = RunHelper(updates, spUpdates, kUser, "RemoveUpdates", "bad\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.status, FailedAsUser(c.why));
    EXPECT_EQ(run.deleted, "");
    EXPECT_TRUE(Exists(target + "/" + c.stays));
    EXPECT_EQ(ReadTextFile(root.Sub("outside/sentinel")), "keep");
    EXPECT_TRUE(Exists(updates + "/u2"));
    std::string out, err;
    ASSERT_EQ(kwtest::System({"rm", "-rf", target}, &out, &err), 0);
  }
}

// The copy of a source tree meets an entry it cannot handle: the run fails
// with the line that names the entry; the folder that holds it was made at
// the destination first; nothing outside is touched.
TEST_F(HelperProgramTest, ACopyThatMeetsAnEntryItCannotHandleFailsNamingIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&, const std::string&)> plant;  // source, destination
    const char* why;
    const char* made;  // below the destination
  };
  const Case cases[] = {
      {"a source folder that cannot be opened",
       [](const std::string& s, const std::string&) {
         ASSERT_TRUE(WriteTextFile(s + "/KW/locked/f", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(s));
         ASSERT_EQ(::chmod((s + "/KW/locked").c_str(), 0), 0);
       },
       "cannot open folder [locked]: Permission denied", "KW/locked"},
      {"a source entry that cannot be looked at",
       [](const std::string& s, const std::string&) {
         ASSERT_TRUE(WriteTextFile(s + "/KW/nolook/f", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(s));
         ASSERT_EQ(::chmod((s + "/KW/nolook").c_str(), 0600), 0);
       },
       "cannot stat [f]: Permission denied", "KW/nolook"},
      {"a source file that cannot be read",
       [](const std::string& s, const std::string&) {
         ASSERT_TRUE(WriteTextFile(s + "/KW/secret", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(s));
         ASSERT_EQ(::chmod((s + "/KW/secret").c_str(), 0), 0);
       },
       "cannot read [secret]: Permission denied", "KW"},
      {"a destination folder the user may not write",
       [](const std::string& s, const std::string& d) {
         ASSERT_TRUE(WriteTextFile(s + "/KW/a.txt", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(s));
         MakeRootFolder(d + "/KW");
       },
       "cannot write [a.txt]: Permission denied", "KW"},
      {"a destination sub-folder that cannot be made",
       [](const std::string& s, const std::string& d) {
         ASSERT_TRUE(WriteTextFile(s + "/KW/sub/a.txt", "x"));
         ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(s));
         MakeRootFolder(d + "/KW");
       },
       "cannot create folder [sub]: Permission denied", "KW"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = root.Sub("copy" + std::to_string(i++));
    const std::string source = folder + "/src";
    const std::string destination = folder + "/dst";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    ASSERT_TRUE(kwtest::GiveToUnprivileged(destination));
    c.plant(source, destination);
    HelperRun run = RunHelper(source, destination, kUser, "CopyUpdates");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.status, FailedAsUser(c.why));
    struct stat st;
    EXPECT_TRUE(::lstat((destination + "/" + c.made).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadTextFile(root.Sub("outside/sentinel")), "keep");
  }
}

// While the helper removes an update, a writer of the update folder that
// opened folders of it beforehand moves a folder the removal is working in
// (A) out of the tree and an outside folder into A, under the name of a
// folder of A the removal has yet to reach. The removal never works in a
// folder that has left the tree: the outside folder keeps its files, though
// the user could remove them. A few tries, each a whole removal.
TEST_F(HelperProgramTest, AFolderMovedOutOfTheTreeDuringARemovalIsNotWorkedIn) {
  const std::string target = updates + "/big";
  const std::string outside = root.Sub("outside");
  const std::string victim = outside + "/Victim";
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(WriteTextFile(victim + "/kept/v" + std::to_string(i), std::to_string(i)));
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(victim));
  ASSERT_EQ(kwtest::KeptOutsideFiles(outside), 20u);
  ASSERT_EQ(::mkdir((outside + "/Moved").c_str(), 0755), 0);
  const int kFolders = 30, kFilesEach = 100;
  int tries = 0, actedOn = 0;
  size_t kept = 20;
  for (; tries < 3 && kept == 20; ++tries) {
    for (int b = 0; b < kFolders; ++b)
      for (int f = 0; f < kFilesEach; ++f)
        ASSERT_TRUE(WriteTextFile(
            target + "/A/B" + std::to_string(100 + b) + "/f" + std::to_string(f), "x"));
    ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(target));
    kwtest::MoveOutWriter writer(target, outside, kFolders);
    ASSERT_TRUE(writer.Ready());
    HelperRun run = RunHelper(updates, spUpdates, kUser, "RemoveUpdates", "big\n");
    const std::string chosen = writer.Finish();
    kept = kwtest::KeptOutsideFiles(outside);
    if (chosen.empty()) {
      // Nothing left the tree: the removal went through.
      EXPECT_EQ(run.deleted, "big\n") << run.status;
      EXPECT_FALSE(Exists(target));
      continue;
    }
    // The outside folder back in its place; what the writer moved goes.
    ++actedOn;
    ::rename((outside + "/Moved/A/" + chosen).c_str(), victim.c_str());
    std::string out, err;
    for (const std::string& name : {std::string("A"), chosen + "-away"})
      ASSERT_EQ(kwtest::System({"rm", "-rf", outside + "/Moved/" + name}, &out, &err), 0);
    ASSERT_EQ(kwtest::System({"rm", "-rf", target}, &out, &err), 0);
  }
  EXPECT_EQ(kept, 20u) << "the removal emptied the outside folder on try " << tries;
  EXPECT_EQ(ReadTextFile(root.Sub("outside/sentinel")), "keep");
  EXPECT_TRUE(Exists(updates + "/u2"));
  std::printf("tries %d, the writer moved folders on %d\n", tries, actedOn);
}

TEST(CacheHelperRunTest, AnUnknownOpcodeRunsNothingAndAMissingStatusFails) {
  TempHostRoot root;
  CKwPatchesUpdateDBClient worker;
  std::string folder = root.Sub("cache");
  char user[] = "nobody";
  for (int opcode : {0, 4}) {
    EXPECT_FALSE(worker.ManageCache(&folder[0], &folder[0], user, opcode));
    EXPECT_STREQ(worker.GetErrorMsg(), "Failed to get opcode.");
  }
  // A helper that runs and leaves no status: a cache run fails.
  std::string home = root.Sub("install");
  ASSERT_TRUE(WriteTextFile(home + "/Base/ManageFilesAsUser", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((home + "/Base/ManageFilesAsUser").c_str(), 0755), 0);
  EXPECT_FALSE(worker.ManageCache(&folder[0], &folder[0], user, 3));
  EXPECT_NE(std::string(worker.GetErrorMsg()).find("was not created, something went wrong."),
            std::string::npos)
      << worker.GetErrorMsg();
  // The built helper reports a failure in its status: the reason is the error text.
  ASSERT_TRUE(kwtest::InstallHelperProgram(home));
  ASSERT_EQ(::mkdir(root.Sub("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(root.Sub("real").c_str(), folder.c_str()), 0);
  EXPECT_FALSE(worker.ManageCache(&folder[0], &folder[0], user, 3));
  EXPECT_NE(std::string(worker.GetErrorMsg()).find("cannot open folder"), std::string::npos)
      << worker.GetErrorMsg();
  // The super user is not taken.
  char rootUser[] = "root";
  EXPECT_FALSE(worker.ManageCache(&folder[0], &folder[0], rootUser, 3));
  EXPECT_NE(std::string(worker.GetErrorMsg()).find("super user"), std::string::npos);
}

// The library and the built helper together, as root, in a folder only root
// may enter: a user that does not exist is refused with its reason and
// nothing goes; the super user is taken only when "UpdateFlags" /
// "bAllowPushAsRootUser" allows it, and then the helper is told so.
TEST(CacheHelperRunTest, TheUserTheLibraryNamesIsTheOneTheHelperActsAs) {
  ASSERT_EQ(::geteuid(), 0u) << "this test checks the change of user";
  TempHostRoot root;
  ASSERT_TRUE(kwtest::InstallHelperProgram(root.Sub("install")));
  const std::string rootOnly = root.Sub("rootonly");
  std::string sp = root.Sub("sp");
  ASSERT_EQ(::mkdir(sp.c_str(), 0755), 0);
  struct Case {
    const char* what;
    const char* user;
    bool allowRoot;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"unknown user", "no_such_user_x", true, false, "no such user"},
      {"the super user", "root", false, false, "super user"},
      {"the super user, allowed", "root", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteTextFile(rootOnly + "/r1", "x"));
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    ASSERT_TRUE(kwregistry::SeedNumber("UpdateFlags", "bAllowPushAsRootUser", c.allowRoot ? 1 : 0));
    CKwPatchesUpdateDBClient worker;
    std::string folder = rootOnly;
    std::string user = c.user;
    // Deleting the extra updates with no list names every update an extra.
    EXPECT_EQ(worker.ManageCache(&folder[0], &sp[0], &user[0], 1), c.ok) << worker.GetErrorMsg();
    EXPECT_NE(std::string(worker.GetErrorMsg()).find(c.error), std::string::npos)
        << worker.GetErrorMsg();
    EXPECT_EQ(Exists(rootOnly + "/r1"), !c.ok);
  }
}

// A quit of the helper's job, by the job manager's quit file or by the
// library's own quit flag, stops a helper that never ends, with its child;
// the run returns stopped, fails and says why. A run that the quit does not
// stop ends at the run's limit (120 minutes of host time, 7.2 s here) and
// returns timed out.
TEST(CacheHelperRunTest, AQuitOfTheJobStopsAHelperThatNeverEnds) {
  if (!kwtest::RunInChildWithin(30000)) return;
  kwclock::SetScale(0.001);
  TempHostRoot root;
  const std::string pids = root.Sub("helper.pids");
  const std::string helper = root.Sub("install/Base/ManageFilesAsUser");
  ASSERT_TRUE(
      WriteTextFile(helper, "#!/bin/sh\nsleep 100000 &\necho \"$$ $!\" > " + pids + "\nwait\n"));
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  const struct {
    const char* what;
    unsigned long long job;
    std::function<void(unsigned long long)> quit;
  } cases[] = {
      {"the job manager's quit file", 4401, [](unsigned long long j) { kwjobs::RequestQuit(j); }},
      {"the library's quit flag", 4402, [](unsigned long long j) { KwSetQuitFlagForJob(j); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(pids.c_str());
    CKwPatchesUpdateDBClient worker;
    worker.SetJobId(c.job);
    std::thread quitter([&] {
      for (int i = 0; i < 4000 && ReadTextFile(pids).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      c.quit(c.job);
    });
    ASSERT_TRUE(worker.SetVesperaDir());
    KwHelperRunFolder run;
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(KwRunHelperProgram(worker, run, "[QuitTest]", 1));
    quitter.join();
    EXPECT_EQ(std::string(worker.GetErrorMsg()), "[ManageFilesAsUser] program returned [" +
                                                     std::to_string(KwProcess::kStopped) + "].");
    long helperPid = 0, childPid = 0;
    std::istringstream(ReadTextFile(pids)) >> helperPid >> childPid;
    ASSERT_GT(childPid, 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = ::kill(static_cast<pid_t>(childPid), 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the helper's child outlived the quit";
  }
  const std::string log = ReadTextFile(root.Sub("log/AutoInstall.log"));
  const std::string line =
      "Program [" + helper + "] was stopped with its process group: the job was told to quit";
  EXPECT_EQ(Count(log, line), 2u) << log;
}

}  // namespace
