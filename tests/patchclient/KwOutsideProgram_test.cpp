// The start of a checked program through the waited run of a request: what
// runs is the file that was checked, and a script that cannot read its name
// as its path says why in a line (a folder on the path others may change,
// or the path naming another file since the check).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patchclient/KwOutsideProgram.h"
#include "platform/EvDebug.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

// Each way a checked program meets its start: its $0 (the path, or
// "/dev/fd/<n>") and the line that says why it is not the path.
TEST(CheckedProgramStart, AScriptThatCannotReadItsPathSaysWhy) {
  enum Kind { kScript, kCompiled };
  const struct {
    const char* what;
    Kind kind;
    bool othersMayWrite;  // the program's folder
    bool swapped;         // another program takes the name after the check
    bool byPath;          // expected $0: the path, else "/dev/fd/<n>"
    const char* why;      // the end of the line that says so ("": none)
  } rows[] = {
      {"a script", kScript, false, false, true, ""},
      {"a script swapped after the check", kScript, false, true, false,
       "not as its path: the path names another file since the check"},
      {"a script in a folder others may write", kScript, true, false, false,
       "may be changed by another user than root and the service's own"},
      {"a compiled program swapped after the check", kCompiled, false, true, true, ""},
  };
  kwtest::TempHostRoot root;
  const std::string programs = root.Sub("programs");
  ASSERT_EQ(::mkdir(programs.c_str(), 0755), 0);
  const std::string log = kwhost::Path("log/AutoInstall.log");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(::chmod(programs.c_str(), row.othersMayWrite ? 0777 : 0755), 0);
    const std::string path = programs + (row.kind == kCompiled ? "/compiled" : "/script");
    std::filesystem::remove(path);
    if (row.kind == kCompiled)
      std::filesystem::copy_file("/bin/sh", path);
    else
      std::ofstream(path) << "#!/bin/sh\necho \"checked $0\"\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    kwfolder::Folder held;
    ASSERT_TRUE(kwhost::ReachFromOutside(root.Path(), kwfolder::kNone, held).IsSuccess());
    KwProgramFile file = KwOpenCheckedProgram(held, programs, path.substr(programs.size() + 1),
                                              KwProgramRule::kExecutable);
    ASSERT_EQ(file.refusal, KwProgramFile::kNone);
    const std::string kept = programs + "/kept";
    if (row.swapped) {
      const std::string other = programs + "/other";
      std::ofstream(other) << "#!/bin/sh\necho swapped\n";
      ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
      ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
      ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    }
    std::vector<std::string> argv = {path};
    if (row.kind == kCompiled) argv = {path, "-c", "echo \"checked $0\""};
    const size_t logged = kwtest::ReadTextFile(log).size();
    EvDebug debug;
    KwOutsideRun run;
    EXPECT_EQ(
        KwRunOutsideProgram(argv, 0, debug, "Test", run, 0, kKeptProgramOutput, file.fd.get()), 0)
        << run.err;
    const std::string name = row.byPath ? path : "/dev/fd/" + std::to_string(file.fd.get());
    EXPECT_EQ(run.out, "checked " + name + "\n");
    const std::string lines = kwtest::ReadTextFile(log).substr(logged);
    const std::string start = "Program [" + path + "] is started from the file that was checked";
    if (*row.why == '\0') {
      EXPECT_EQ(lines.find(start), std::string::npos) << lines;
    } else {
      const size_t at = lines.find(start);
      ASSERT_NE(at, std::string::npos) << lines;
      EXPECT_NE(lines.find(row.why, at), std::string::npos) << lines;
    }
    file.fd.reset();
    if (row.swapped) {
      ASSERT_EQ(std::rename(kept.c_str(), path.c_str()), 0);
    }
  }
}

// A program of a folder its owner holds (the install home, reached once where
// its setting was read) is opened from that folder: when the home's name is
// given to another folder before the open, the held home's program runs,
// never the other folder's; when the held home was removed, the open fails
// with ENOENT, its error naming the folder.
TEST(CheckedProgramStart, AProgramOfAHeldHomeIsOpenedFromThatHome) {
  kwtest::TempHostRoot root;
  const std::string home = root.Sub("install");
  const std::string aside = root.Sub("install-aside");
  auto place = [](const std::string& folder, const std::string& says) {
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/temp/detect", "#!/bin/sh\necho " + says + "\n"));
    ASSERT_EQ(::chmod((folder + "/temp/detect").c_str(), 0755), 0);
  };
  const struct {
    const char* what;
    bool heldRemoved;
  } rows[] = {{"the home's name given to another folder", false}, {"the held home removed", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(aside);
    place(home, "held");
    kwfolder::Folder held;
    ASSERT_TRUE(kwhost::ReachFromOutside(home, kwfolder::kNone, held).IsSuccess());
    ASSERT_EQ(std::rename(home.c_str(), aside.c_str()), 0);
    if (row.heldRemoved) std::filesystem::remove_all(aside);
    place(home, "other");
    CTqError reached;
    KwProgramFile file =
        KwOpenCheckedProgram(held, home + "/temp", "detect", KwProgramRule::kExecutable, &reached);
    if (row.heldRemoved) {
      EXPECT_EQ(file.refusal, KwProgramFile::kNotOpened);
      EXPECT_EQ(file.error, ENOENT);
      EXPECT_EQ(kwfolder::Errno(reached), ENOENT);
      EXPECT_NE(reached.AsString().find("temp"), std::string::npos) << reached.AsString();
      continue;
    }
    ASSERT_EQ(file.refusal, KwProgramFile::kNone) << reached.AsString();
    EvDebug debug;
    KwOutsideRun run;
    EXPECT_EQ(KwRunOutsideProgram({home + "/temp/detect"}, 0, debug, "Test", run, 0,
                                  kKeptProgramOutput, file.fd.get()),
              0)
        << run.err;
    EXPECT_EQ(run.out, "held\n");
  }
}

}  // namespace
