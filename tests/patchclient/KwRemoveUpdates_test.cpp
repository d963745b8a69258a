// Update removal: the answer file of the update-removal program and its
// start. The program is a recording script placed at
// <install home>/Base/RemoveUpdates that writes its arguments, one per line,
// beside itself and exits with the code a test chooses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwPatchesHandlers.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

// As the request's worker does: the install home's setting read and the home
// taken hold of once, then handed to the step.
struct HeldHome {
  HeldHome() {
    if (!KWPlatformInfo().getString("Base", "dVESPERAHOME", &home)) home.clear();
    if (!home.empty()) reached = kwhost::ReachFromOutside(home, kwfolder::kNone, held);
  }
  std::string home;
  kwfolder::Folder held;
  CTqError reached;
};

bool WriteAnswer(const AUJobConfigParams_t& options, std::string& error) {
  HeldHome h;
  return CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(h.home, h.held, h.reached, options,
                                                                 error);
}

int StartRemover(bool expire) {
  HeldHome h;
  return launchRemoveUpdates(h.home, h.held, h.reached, expire);
}

class RemoveUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    home = root.Sub("install");
    ASSERT_TRUE(kwtest::MakeFolders(home + "/Updates"));
    ASSERT_TRUE(kwtest::MakeFolders(home + "/Base"));
  }

  std::string AnswerFile() const { return home + "/Updates/RemoveUpdates.answer"; }
  std::string ArgvFile() const { return home + "/Base/RemoveUpdates.argv"; }
  // The program's $0: its path, or "/dev/fd/<n>" when it was started from
  // its descriptor.
  std::string StartedFile() const { return home + "/Base/RemoveUpdates.started"; }

  void PlaceProgram(int exitCode) {
    const std::string program = home + "/Base/RemoveUpdates";
    ASSERT_TRUE(kwtest::WriteTextFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"" +
                                                   StartedFile() +
                                                   "\"\nprintf '%s\\n' \"$@\" > \"" + ArgvFile() +
                                                   "\"\nexit " + std::to_string(exitCode) + "\n"));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }

  static AUJobConfigParams_t PointInTime() {
    AUJobConfigParams_t options;
    options.jobId = 42;
    options.opType = 1;
    options.retractTillTime = 360;
    options.removeBinary = true;
    options.removeDB = true;
    options.rebootRequired = true;
    options.delayedReboot = false;
    return options;
  }

  kwtest::TempHostRoot root;
  std::string home;
};

TEST_F(RemoveUpdates, TheAnswerFileHasItsEightLines) {
  std::string error = "untouched";
  ASSERT_TRUE(WriteAnswer(PointInTime(), error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(kwtest::ReadTextFile(AnswerFile()),
            "INSTANCE:Instance001\n"
            "JOBID:42\n"
            "SILENT:YES\n"
            "REBOOTREQD:YES\n"
            "DELAYEDREBOOT:NO\n"
            "OPTYPE:PIT\n"
            "RETRACTTILLTIME:360\n"
            "MODE:MIXED\n");
}

TEST_F(RemoveUpdates, ModesTimesAndTheHomeFormGiveTheirLines) {
  struct Case {
    const char* name;
    bool binary;
    bool db;
    int opType;
    uint64_t retract;
    const char* homeSuffix;
    std::vector<std::string> lines;  // lines 4 to the end
  };
  const std::vector<Case> cases = {
      {"no removal flag",
       false,
       false,
       0,
       0,
       "",
       {"REBOOTREQD:YES", "DELAYEDREBOOT:NO", "OPTYPE:ALL", "MODE:BINARY"}},
      {"database only",
       false,
       true,
       0,
       0,
       "/",
       {"REBOOTREQD:YES", "DELAYEDREBOOT:NO", "OPTYPE:ALL", "MODE:DB"}},
      {"binary only, after 2038",
       true,
       false,
       1,
       0x80000000ULL,
       "",
       {"REBOOTREQD:YES", "DELAYEDREBOOT:NO", "OPTYPE:PIT", "RETRACTTILLTIME:2147483648",
        "MODE:BINARY"}},
      {"a 64-bit time",
       true,
       true,
       1,
       0x123456789ULL,
       "/",
       {"REBOOTREQD:YES", "DELAYEDREBOOT:NO", "OPTYPE:PIT", "RETRACTTILLTIME:4886718345",
        "MODE:MIXED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KWPlatformInfo platform;
    ASSERT_TRUE(platform.setString("Base", "dVESPERAHOME", home + c.homeSuffix));
    AUJobConfigParams_t options = PointInTime();
    options.removeBinary = c.binary;
    options.removeDB = c.db;
    options.opType = c.opType;
    options.retractTillTime = c.retract;
    std::string error;
    ASSERT_TRUE(WriteAnswer(options, error)) << error;
    std::string expected = "INSTANCE:Instance001\nJOBID:42\nSILENT:YES\n";
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(kwtest::ReadTextFile(AnswerFile()), expected);
  }
}

TEST_F(RemoveUpdates, AFolderThatCannotTakeTheFileGivesTheReason) {
  std::string error;
  ASSERT_EQ(::rmdir((home + "/Updates").c_str()), 0);
  EXPECT_FALSE(WriteAnswer(PointInTime(), error));
  EXPECT_EQ(error, "Directory [" + home +
                       "/Updates/] is either missing or you do not have write permissions on "
                       "this directory");
  EXPECT_FALSE(kwtest::PathExists(AnswerFile()));

  // A link at the answer file's name is replaced, never written through.
  ASSERT_TRUE(kwtest::MakeFolders(home + "/Updates"));
  const std::string elsewhere = root.Sub("elsewhere.txt");
  ASSERT_TRUE(kwtest::WriteTextFile(elsewhere, "keep"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), AnswerFile().c_str()), 0);
  ASSERT_TRUE(WriteAnswer(PointInTime(), error));
  EXPECT_EQ(kwtest::ReadTextFile(elsewhere), "keep");
  struct stat st;
  ASSERT_EQ(::lstat(AnswerFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The "Updates" folder a link: one that stays inside the install home is
// followed, the answer file written in the folder it leads to; one that
// leads out refuses the request with its line (the lock and the answer file
// are made from the folder's handle, reached from the install home), and
// the outside folder keeps only what it held.
TEST_F(RemoveUpdates, AnUpdatesFolderThatIsALinkGetsNoFileOutside) {
  kwtest::TempFolder away;
  const std::string updates = home + "/Updates";
  const std::string inside = home + "/Updates-real";
  ASSERT_TRUE(kwtest::WriteTextFile(away.Sub("keep"), "keep"));
  ASSERT_EQ(::rename(updates.c_str(), inside.c_str()), 0);
  ASSERT_EQ(::symlink("Updates-real", updates.c_str()), 0);
  std::string error;
  EXPECT_TRUE(WriteAnswer(PointInTime(), error)) << error;
  EXPECT_NE(kwtest::ReadTextFile(inside + "/RemoveUpdates.answer").find("OPTYPE:PIT"),
            std::string::npos);

  ASSERT_EQ(::unlink(updates.c_str()), 0);
  ASSERT_EQ(::symlink(away.Path().c_str(), updates.c_str()), 0);
  EXPECT_FALSE(WriteAnswer(PointInTime(), error));
  EXPECT_EQ(error, "Failed to open anser file::" + AnswerFile() + ": " +
                       kwfolder::RefusalLine(updates, away.Path(), home));
  std::vector<std::string> names;
  for (const std::string& n : kwtest::ListingOrder(away.Path())) names.push_back(n);
  EXPECT_EQ(names, std::vector<std::string>{"keep"});
}

// The update removal in the install home its caller holds (reached once
// where the home's setting was read): the home renamed away and a new folder
// made at its name before the removal's steps, the answer file is written in
// the held home and its program opened from there; nothing is written or
// run at the new folder of the name.
TEST_F(RemoveUpdates, TheRemovalWorksInTheInstallHomeItsCallerHolds) {
  const std::string aside = root.Sub("install-aside");
  // Each program says which it is in a file of its own.
  auto place = [this](const std::string& folder, const std::string& says) {
    ASSERT_TRUE(kwtest::MakeFolders(folder + "/Updates"));
    ASSERT_TRUE(kwtest::WriteTextFile(folder + "/Base/RemoveUpdates",
                                      "#!/bin/sh\ntouch '" + root.Sub("ran-" + says) + "'\n"));
    ASSERT_EQ(::chmod((folder + "/Base/RemoveUpdates").c_str(), 0755), 0);
  };
  place(home, "held");
  kwfolder::Folder held;
  const CTqError reached = kwhost::ReachFromOutside(home, kwfolder::kNone, held);
  ASSERT_TRUE(reached.IsSuccess()) << reached.AsString();
  ASSERT_EQ(::rename(home.c_str(), aside.c_str()), 0);
  place(home, "other");

  std::string error;
  ASSERT_TRUE(CKwPatchesUpdateDBClient::createRemoveUpdatesAnswerFile(home, held, reached,
                                                                      PointInTime(), error))
      << error;
  EXPECT_NE(kwtest::ReadTextFile(aside + "/Updates/RemoveUpdates.answer").find("OPTYPE:PIT"),
            std::string::npos);
  EXPECT_FALSE(kwtest::PathExists(AnswerFile()));

  EXPECT_EQ(launchRemoveUpdates(home, held, reached, true), 1);
  EXPECT_TRUE(kwtest::PathExists(root.Sub("ran-held")));
  EXPECT_FALSE(kwtest::PathExists(root.Sub("ran-other")));
}

// Writers of several jobs at once: the file is always one job's whole text.
TEST_F(RemoveUpdates, ConcurrentWritersLeaveOneWholeFile) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      AUJobConfigParams_t options = PointInTime();
      options.jobId = 100 + t;
      for (int i = 0; i < 20; ++i) {
        std::string error;
        EXPECT_TRUE(WriteAnswer(options, error));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string text = kwtest::ReadTextFile(AnswerFile());
    if (text.empty()) continue;
    EXPECT_EQ(text.size(), std::string("INSTANCE:Instance001\nJOBID:100\nSILENT:YES\n"
                                       "REBOOTREQD:YES\nDELAYEDREBOOT:NO\nOPTYPE:PIT\n"
                                       "RETRACTTILLTIME:360\nMODE:MIXED\n")
                               .size());
  }
  for (std::thread& w : writers) w.join();
}

TEST_F(RemoveUpdates, TheProgramGetsTheAnswerFileOrTheExpireArguments) {
  PlaceProgram(0);
  EXPECT_EQ(StartRemover(false), 1);
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()),
            "-gui\n" + home + "/Base/../Updates/RemoveUpdates.answer\n");
  EXPECT_EQ(kwtest::ReadTextFile(StartedFile()), home + "/Base/RemoveUpdates");

  // Expire mode: the registry's days, 60 when unset or 0.
  EXPECT_EQ(StartRemover(true), 1);
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), "-expirePIT\n60\nInstance001\n-silent\n");
  KWPlatformInfo platform;
  ASSERT_TRUE(platform.setNumber("UpdateFlags", "nExpireUpdates", 0));
  EXPECT_EQ(StartRemover(true), 1);
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), "-expirePIT\n60\nInstance001\n-silent\n");
  ASSERT_TRUE(platform.setNumber("UpdateFlags", "nExpireUpdates", 14));
  EXPECT_EQ(StartRemover(true), 1);
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), "-expirePIT\n14\nInstance001\n-silent\n");
}

TEST_F(RemoveUpdates, AProgramThatFailsOrCannotRunIsAFailure) {
  PlaceProgram(3);
  EXPECT_EQ(StartRemover(false), 0);
  EXPECT_TRUE(kwtest::PathExists(ArgvFile()));

  ASSERT_EQ(::unlink(ArgvFile().c_str()), 0);
  ASSERT_EQ(::chmod((home + "/Base/RemoveUpdates").c_str(), 0644), 0);
  EXPECT_EQ(StartRemover(false), 0);
  ASSERT_EQ(::unlink((home + "/Base/RemoveUpdates").c_str()), 0);
  EXPECT_EQ(StartRemover(false), 0);

  // A home so long that the command line would not fit: nothing runs.
  const std::string longHome = home + "/" + std::string(2040, 'h');
  KWPlatformInfo platform;
  ASSERT_TRUE(platform.setString("Base", "dVESPERAHOME", longHome));
  EXPECT_EQ(StartRemover(false), 0);
  EXPECT_FALSE(kwtest::PathExists(ArgvFile()));
}

}  // namespace
