// The OS-information request (the detect tool that the Mainhost placed in
// the install home's "temp" folder, run for the Mainhost only and only when
// no other account could have written it), the installed detect tool, and
// the cache-clearing request. The tool is a small shell program that records
// its arguments in the host root and prints a binary-set name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "EntryTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPlatformInfo.h"
#include "support/LinkCases.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"
#include "support/UnprivilegedSwapper.h"

namespace {

using clienttest::Count;
using clienttest::Exists;

const char kOutput[] = "BUILD=7\nPACKPLAT_ID=linux-x8664\n";

// Writes the detect tool (mode 0755) at path; it records its arguments, one
// per line with $0 first, in argvFile and prints kOutput.
void PlaceDetect(const std::string& path, const std::string& argvFile) {
  ASSERT_TRUE(kwtest::WriteTextFile(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" +
                                              argvFile + "\"\nprintf '" + kOutput + "'\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

std::string Registry(const char* section, const char* name) {
  KWPlatformInfo platform;
  std::string value;
  platform.getString(section, name, &value);
  return value;
}

class OSInfoRequest : public entrytest::PatchHostsTest {
 protected:
  std::string Temp() const { return clientRoot + "/install/temp"; }
  std::string Detect() const { return Temp() + "/detect"; }
  std::string ArgvFile() const { return clientRoot + "/detect.argv"; }

  void Place() {
    ::unlink(ArgvFile().c_str());
    PlaceDetect(Detect(), ArgvFile());
    ASSERT_TRUE(kwtest::WriteTextFile(Temp() + "/support", "x"));
  }

  std::unique_ptr<UpdatePatches::OSInfoResp> AskFrom(const std::string& host) {
    std::unique_ptr<CKwNetwork> session = Open(host);
    if (!session) return nullptr;
    UpdatePatches::OSInfoReq request;
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    session->Disconnect(30);
    if (!answer || answer->getTagID() != UpdatePatches::OSInfoResp::kTag) {
      ADD_FAILURE() << "no OSInfoResp: " << (answer ? answer->getTagName() : "none");
      return nullptr;
    }
    return std::unique_ptr<UpdatePatches::OSInfoResp>(new UpdatePatches::OSInfoResp(*answer));
  }
};

TEST_F(OSInfoRequest, TheMainhostGetsTheNameAndANewNameIsRecorded) {
  Place();
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0);
  // The answer has the output after the marker as it is; the registry
  // has it without the final line feed.
  EXPECT_EQ(reply->getBinarySetName(), "linux-x8664\n");
  // The tool checked ran under its path, its arguments as they were given.
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), Detect() + "\n-pfinfo\n");
  EXPECT_FALSE(Exists(Temp()));
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "linux-x8664");

  // "temp" a link that stays inside the install home: followed, the tool
  // behind it runs; the link goes as the link, the folder behind it stays.
  const std::string real = clientRoot + "/install/temp-real";
  Place();
  ASSERT_EQ(::rename(Temp().c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink("temp-real", Temp().c_str()), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0) << reply->getErrorMessage();
  EXPECT_EQ(reply->getBinarySetName(), "linux-x8664\n");
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), Detect() + "\n-pfinfo\n");
  EXPECT_FALSE(kwtest::PathExists(Temp()));
  EXPECT_TRUE(Exists(real + "/detect"));
  kwtest::RemoveTree(real);

  // detect itself a link that stays inside the install home: followed, the
  // tool behind it runs under the name the request gives it.
  Place();
  const std::string beside = clientRoot + "/install/detect-real";
  ASSERT_EQ(::rename(Detect().c_str(), beside.c_str()), 0);
  ASSERT_EQ(::symlink("../detect-real", Detect().c_str()), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0) << reply->getErrorMessage();
  EXPECT_EQ(kwtest::ReadTextFile(ArgvFile()), Detect() + "\n-pfinfo\n");
  ASSERT_EQ(::unlink(beside.c_str()), 0);

  // The name already recorded: nothing is written.
  ASSERT_TRUE(kit->SetString("client1", "", "sCompatPlatformID", "linux-x8664"));
  ASSERT_TRUE(kit->SetString("client1", "Base", "sNewBinarySetName", "old"));
  Place();
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0);
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "old");
}

// Each refusal names its own check, and the tool never runs.
TEST_F(OSInfoRequest, ADetectToolNotPlacedByTheMainhostIsNotRun) {
  enum Linked { kNoLink, kToolLinked, kTempLinked };
  struct Case {
    const char* name;
    const char* from;
    mode_t mode;
    bool otherOwner;
    // kToolLinked: detect is a link to a tool that would pass; kTempLinked:
    // "temp" is a link to a folder outside the install home that holds one.
    Linked linked;
    std::string text;
  };
  const std::string elsewhere = clientRoot + "/elsewhere";
  const std::vector<Case> cases = {
      {"a peer that is not the Mainhost", "client2", 0755, false, kNoLink,
       "Request refused: the peer is not the Mainhost"},
      {"writable by its group", "mh", 0775, false, kNoLink, "is writable by group or others"},
      {"writable by anyone", "mh", 0757, false, kNoLink, "is writable by group or others"},
      {"owned by another user", "mh", 0755, true, kNoLink, "is owned by user 65534, not by"},
      {"a link leading out of the install home", "mh", 0755, false, kToolLinked,
       "Detect file " + Detect() + ": Refusing link [" + Detect() + "] to ["},
      {"temp a link leading out", "mh", 0755, false, kTempLinked,
       "Refusing link [" + Temp() + "] to [" + elsewhere + "]: it leads out of ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) {
      std::cout << "skipped (needs root to give the file away): " << c.name << "\n";
      continue;
    }
    Place();
    ASSERT_EQ(::chmod(Detect().c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(Detect().c_str(), 65534, 65534), 0);
    }
    if (c.linked == kToolLinked) {
      const std::string real = clientRoot + "/real-detect";
      PlaceDetect(real, ArgvFile());
      ASSERT_EQ(::unlink(Detect().c_str()), 0);
      ASSERT_EQ(::symlink(real.c_str(), Detect().c_str()), 0);
    }
    if (c.linked == kTempLinked) {
      std::filesystem::remove_all(elsewhere);
      ASSERT_EQ(::rename(Temp().c_str(), elsewhere.c_str()), 0);
      ASSERT_EQ(::symlink(elsewhere.c_str(), Temp().c_str()), 0);
    }
    std::string before = ClientLog();
    std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom(c.from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getErrorCode(), 1);
    EXPECT_NE(reply->getErrorMessage().find(c.text), std::string::npos) << reply->getErrorMessage();
    EXPECT_FALSE(Exists(ArgvFile()));
    std::string log = ClientLog().substr(before.size());
    EXPECT_EQ(Count(log, "Executing "), 0u) << log;
    EXPECT_FALSE(reply->isSetBinarySetName());
    if (c.linked == kTempLinked) {
      EXPECT_EQ(Count(log, c.text), 1u) << log;
      // The folder behind the link is not the request's to remove; the
      // link, what the request names, goes as the link.
      EXPECT_TRUE(Exists(elsewhere + "/detect"));
      EXPECT_FALSE(kwtest::PathExists(Temp()));
    }
  }
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
}

// The user who may write the "temp" folder (or the install home above it)
// exchanges, again and again, the checked detect with a program of his own
// (his, mode 0777, printing another name), or the folder with his link to a
// folder of his that holds such a program, while the Mainhost's requests
// repeat: only the checked program runs, and only its name is recorded.
TEST_F(OSInfoRequest, ADetectSwappedByTheUserWhoMayWriteItsFolderNeverRuns) {
  const std::string home = clientRoot + "/install";
  const std::string mark = kit->Folder() + "/unchecked-ran";
  const std::string own = "#!/bin/sh\ntouch '" + mark + "'\necho PACKPLAT_ID=theirs\n";
  const std::string theirs = kit->Folder() + "/theirs";
  for (const std::string& way : {kit->Folder(), clientRoot, home})
    ASSERT_EQ(::chmod(way.c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(theirs + "/detect", own));
  ASSERT_TRUE(kwtest::WriteTextFile(theirs + "/support", "x"));
  ASSERT_EQ(::chmod((theirs + "/detect").c_str(), 0777), 0);
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(theirs));
  ASSERT_TRUE(kwtest::GiveToUnprivileged(home));
  const std::string link = home + "/temp-link";
  struct Row {
    const char* what;
    bool folderSwapped;  // else his program beside detect, the folder his
    std::string a, b;    // exchanged
  };
  const std::vector<Row> rows = {
      {"the program swapped", false, Detect(), Temp() + "/own"},
      {"the folder swapped for a link", true, Temp(), link},
  };
  auto isLink = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  // Each request removes what "temp" names (the folder, or the link): a name
  // of the two that went is taken again by a fresh folder, or by his link
  // when the other is no link (the swaps wait while a name is free).
  auto refill = [&](const Row& row) {
    for (const std::string& name : {Temp(), link}) {
      if (name == link && !row.folderSwapped) break;
      struct stat st;
      if (::lstat(name.c_str(), &st) == 0) continue;
      const std::string other = name == link ? Temp() : link;
      if (row.folderSwapped && !isLink(other)) {
        ASSERT_EQ(::symlink(theirs.c_str(), name.c_str()), 0);
        continue;
      }
      const std::string fresh = home + "/temp-fresh";
      PlaceDetect(fresh + "/detect", ArgvFile());
      ASSERT_TRUE(kwtest::WriteTextFile(fresh + "/support", "x"));
      if (!row.folderSwapped) {
        ASSERT_TRUE(kwtest::WriteTextFile(fresh + "/own", own));
        ASSERT_EQ(::chmod((fresh + "/own").c_str(), 0777), 0);
        ASSERT_TRUE(kwtest::GiveToUnprivileged(fresh + "/own"));
        ASSERT_TRUE(kwtest::GiveToUnprivileged(fresh));
      }
      ASSERT_EQ(::rename(fresh.c_str(), name.c_str()), 0);
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(mark.c_str());
    ASSERT_TRUE(kit->SetString("client1", "Base", "sNewBinarySetName", ""));
    int ran = 0;
    int asked = 0;
    {
      refill(row);
      kwtest::UnprivilegedSwapper swapper(row.a, row.b);
      ASSERT_TRUE(swapper.Running()) << swapper.Failure();
      for (; asked < 100 && !Exists(mark); ++asked) {
        refill(row);
        std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
        ASSERT_TRUE(reply);
        ran += reply->getErrorCode() == 0 && reply->getBinarySetName() == "linux-x8664\n";
      }
      swapper.Stop();
    }
    EXPECT_FALSE(Exists(mark)) << "after " << asked << " requests";
    EXPECT_GT(ran, 0);
    kit->Use("client1");
    EXPECT_NE(Registry("Base", "sNewBinarySetName"), "theirs");
    std::printf("%s: %d requests, the checked detect ran %d times\n", row.what, asked, ran);
    std::error_code ignored;
    for (const std::string& name : {Temp(), link}) std::filesystem::remove_all(name, ignored);
  }
}

// The request holds the install home it reached where its setting was read:
// when the tool, as it runs, gives the home's name to another folder (which
// holds a "temp" and a tool of its own), what the request removes afterwards
// is the held home's "temp", never the other folder's.
TEST_F(OSInfoRequest, TheHomeHeldIsTheOneWhoseTempGoesWhenItsNameIsTaken) {
  const std::string home = clientRoot + "/install";
  const std::string aside = clientRoot + "/install-aside";
  const std::string other = clientRoot + "/other-home";
  ASSERT_TRUE(kwtest::WriteTextFile(other + "/temp/detect", "#!/bin/sh\necho PACKPLAT_ID=other\n"));
  ASSERT_TRUE(kwtest::WriteTextFile(other + "/temp/support", "x"));
  ASSERT_TRUE(kwtest::WriteTextFile(Detect(), "#!/bin/sh\nmv '" + home + "' '" + aside +
                                                  "' && mv '" + other + "' '" + home +
                                                  "'\nprintf '" + kOutput + "'\n"));
  ASSERT_EQ(::chmod(Detect().c_str(), 0755), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(Temp() + "/support", "x"));
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 0) << reply->getErrorMessage();
  EXPECT_EQ(reply->getBinarySetName(), "linux-x8664\n");
  ASSERT_TRUE(kwtest::PathExists(aside)) << "the tool did not give the home's name away";
  EXPECT_FALSE(kwtest::PathExists(aside + "/temp"));
  EXPECT_TRUE(Exists(Temp() + "/detect"));
  EXPECT_TRUE(Exists(Temp() + "/support"));
  // The home back under its name for the hosts' end.
  kwtest::RemoveTree(home);
  ASSERT_EQ(::rename(aside.c_str(), home.c_str()), 0);
}

TEST_F(OSInfoRequest, MissingToolsAndFailingRunsAreAnsweredAsFailures) {
  // No tool, then no support file.
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 1);
  EXPECT_EQ(reply->getErrorMessage(), "Detect file " + Detect() + " doesnot exist ");
  Place();
  ASSERT_EQ(::unlink((Temp() + "/support").c_str()), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorMessage(), "Support file " + Temp() + "/support doesnot exist ");
  EXPECT_FALSE(Exists(ArgvFile()));
  // A run that fails: its standard error is the message.
  Place();
  ASSERT_TRUE(kwtest::WriteTextFile(Detect(), "#!/bin/sh\necho 'no platform' >&2\nexit 4\n"));
  ASSERT_EQ(::chmod(Detect().c_str(), 0755), 0);
  reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 1);
  EXPECT_EQ(reply->getErrorMessage(), "no platform\n");
  EXPECT_FALSE(Exists(Temp()));

  // A link to nothing is no tool either; a tool that cannot be started says
  // why in the answer and the log.
  const struct {
    const char* what;
    const char* text;  // nullptr: a link to nothing
    mode_t mode;
    std::string message;
  } rows[] = {
      {"a link to nothing", nullptr, 0755, "Detect file " + Detect() + " doesnot exist "},
      {"an empty file", "", 0755,
       "Program [" + Detect() + "] could not be started: Exec format error"},
      {"a missing interpreter", "#!/no/such/shell\n", 0755,
       "Program [" + Detect() +
           "] could not be started: No such file or directory (its "
           "interpreter [/no/such/shell])"},
      {"no execute bit", "#!/bin/sh\necho PACKPLAT_ID=x\n", 0644,
       "Program [" + Detect() + "] could not be started: Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Place();
    ASSERT_EQ(::unlink(Detect().c_str()), 0);
    if (row.text == nullptr) {
      ASSERT_EQ(::symlink("gone", Detect().c_str()), 0);
    } else {
      ASSERT_TRUE(kwtest::WriteTextFile(Detect(), row.text));
      ASSERT_EQ(::chmod(Detect().c_str(), row.mode), 0);
    }
    const std::string before = ClientLog();
    reply = AskFrom("mh");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getErrorCode(), 1);
    EXPECT_EQ(reply->getErrorMessage(), row.message);
    if (row.text != nullptr) {
      EXPECT_EQ(Count(ClientLog().substr(before.size()), row.message), 1u);
    }
  }
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
}

// A tool whose command line would pass its bound (1023 bytes; an install home
// of a long name, which the worker still holds) is not run: the answer and
// the log say so, and the tool's folder goes as after any request.
TEST_F(OSInfoRequest, ADetectCommandLinePastItsBoundIsNotRun) {
  std::string home = clientRoot + "/long-home";
  while (home.size() + 1 < 1010)
    home += "/" + std::string(std::min<size_t>(200, 1010 - home.size() - 1), 'h');
  PlaceDetect(home + "/temp/detect", ArgvFile());
  ASSERT_TRUE(kwtest::WriteTextFile(home + "/temp/support", "x"));
  ASSERT_TRUE(kit->SetString("client1", "Base", "dVESPERAHOME", home));
  const std::string before = ClientLog();
  std::unique_ptr<UpdatePatches::OSInfoResp> reply = AskFrom("mh");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getErrorCode(), 1);
  EXPECT_EQ(reply->getErrorMessage(), "Detect command line is too long");
  EXPECT_EQ(
      Count(ClientLog().substr(before.size()), "Detect command line is longer than 1023 bytes: "),
      1u);
  EXPECT_FALSE(Exists(ArgvFile()));
  EXPECT_FALSE(kwtest::PathExists(home + "/temp"));
  kit->Use("client1");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
}

// Without a request the installed tool runs; a failure is only logged.
TEST(InstalledDetect, RecordsTheNameAndToleratesAMissingTool) {
  kwtest::TempHostRoot root;
  const std::string tool =
      ::geteuid() == 0 ? root.Sub("usr/bin/detect") : root.Sub("install/installer/detect");
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.ComputeOSInfo(false));
    EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "");
  }
  PlaceDetect(tool, root.Sub("detect.argv"));
  {
    CKwPatchesUpdateDBClient worker;
    EXPECT_TRUE(worker.ComputeOSInfo(false));
  }
  EXPECT_EQ(kwtest::ReadTextFile(root.Sub("detect.argv")), tool + "\n-pfinfo\n");
  EXPECT_EQ(Registry("Base", "sNewBinarySetName"), "linux-x8664");
}

// As root, the installed tool is "usr/local/bin/detect" below the host root
// when anything stands there (a link to nothing included, which then fails
// to start), else "usr/bin/detect": each placed tool records its own run.
// "usr/local/bin", or the tool itself, a link leading out of the host root
// is refused with its line, and the tool it leads to never runs; a link
// that stays inside is followed.
TEST(InstalledDetect, AsRootTheLocalToolIsChosenWhenItStandsBelowTheHostRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installed tool of a root service";
  struct Row {
    const char* what;
    // How "usr/local/bin" is made: nothing, a folder with the tool, a link
    // to nothing at the tool's name, a file, a link that stays inside the
    // host root to a folder with the tool, a link leading out of it to a
    // folder with a tool.
    // The tool itself a link inside the host root, or out of it.
    enum {
      kNothing,
      kTool,
      kToolLinkToNothing,
      kFile,
      kLinkInside,
      kLinkOut,
      kToolLinkInside,
      kToolLinkOut
    } local;
    const char* runs;  // "local", "system" or "" (nothing runs)
  };
  const Row rows[] = {
      {"nothing at usr/local/bin", Row::kNothing, "system"},
      {"a tool in usr/local/bin", Row::kTool, "local"},
      {"a link to nothing at usr/local/bin/detect", Row::kToolLinkToNothing, ""},
      {"a file at usr/local/bin", Row::kFile, "system"},
      {"usr/local/bin a link inside the host root", Row::kLinkInside, "local"},
      {"usr/local/bin a link out of the host root", Row::kLinkOut, "system"},
      {"usr/local/bin/detect a link inside the host root", Row::kToolLinkInside, "local"},
      {"usr/local/bin/detect a link out of the host root", Row::kToolLinkOut, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempFolder outside;
    kwtest::TempHostRoot root;
    const std::string local = root.Sub("usr/local/bin");
    PlaceDetect(root.Sub("usr/bin/detect"), root.Sub("system.argv"));
    switch (row.local) {
      case Row::kNothing:
        break;
      case Row::kTool:
        PlaceDetect(local + "/detect", root.Sub("local.argv"));
        break;
      case Row::kToolLinkToNothing:
        ASSERT_TRUE(kwtest::WriteTextFile(local + "/keep", ""));
        ASSERT_EQ(::symlink("none", (local + "/detect").c_str()), 0);
        break;
      case Row::kFile:
        ASSERT_TRUE(kwtest::WriteTextFile(local, "not a folder"));
        break;
      case Row::kLinkInside:
        PlaceDetect(root.Sub("store/bin/detect"), root.Sub("local.argv"));
        ASSERT_EQ(::mkdir(root.Sub("usr/local").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("../../store/bin", local.c_str()), 0);
        break;
      case Row::kLinkOut:
        PlaceDetect(outside.Sub("detect"), root.Sub("outside.argv"));
        ASSERT_EQ(::mkdir(root.Sub("usr/local").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(outside.Path().c_str(), local.c_str()), 0);
        break;
      case Row::kToolLinkInside:
        PlaceDetect(root.Sub("store/bin/detect"), root.Sub("local.argv"));
        ASSERT_TRUE(kwtest::WriteTextFile(local + "/keep", ""));
        ASSERT_EQ(::symlink("../../../store/bin/detect", (local + "/detect").c_str()), 0);
        break;
      case Row::kToolLinkOut:
        PlaceDetect(outside.Sub("detect"), root.Sub("outside.argv"));
        ASSERT_TRUE(kwtest::WriteTextFile(local + "/keep", ""));
        ASSERT_EQ(::symlink(outside.Sub("detect").c_str(), (local + "/detect").c_str()), 0);
        break;
    }
    {
      CKwPatchesUpdateDBClient worker;
      EXPECT_TRUE(worker.ComputeOSInfo(false));
    }
    const std::string runs = row.runs;
    EXPECT_EQ(Exists(root.Sub("local.argv")), runs == "local");
    EXPECT_EQ(Exists(root.Sub("system.argv")), runs == "system");
    if (!runs.empty()) {
      const std::string ran = runs == "local" ? local + "/detect" : root.Sub("usr/bin/detect");
      EXPECT_EQ(kwtest::ReadTextFile(root.Sub(runs + ".argv")), ran + "\n-pfinfo\n");
    }
    EXPECT_EQ(Registry("Base", "sNewBinarySetName"), runs.empty() ? "" : "linux-x8664");
    EXPECT_FALSE(Exists(root.Sub("outside.argv"))) << "the tool out of the host root ran";
    const std::string log = kwtest::ReadTextFile(root.Sub("log/AutoInstall.log"));
    EXPECT_EQ(kwtest::SaysRefused(log, local), row.local == Row::kLinkOut);
    EXPECT_EQ(kwtest::SaysRefused(log, local + "/detect"), row.local == Row::kToolLinkOut);
  }
}

// As another user than root, the installed tool is "installer/detect" of the
// install home, looked at in the home the worker holds: a link that stays
// inside the home is followed, one leading out of it is refused with its
// line and the tool it leads to never runs.
TEST(InstalledDetect, AsAnotherUserTheToolIsTheInstallHomesOwn) {
  struct Row {
    const char* what;
    enum { kTool, kLinkInside, kLinkOut } tool;
    bool runs;
  };
  const Row rows[] = {
      {"the tool in installer", Row::kTool, true},
      {"installer/detect a link inside the install home", Row::kLinkInside, true},
      {"installer/detect a link out of the install home", Row::kLinkOut, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempFolder outside;
    kwtest::TempHostRoot root;
    const std::string tool = root.Sub("install/installer/detect");
    // Where the tool, run as that user, records its run, and the log.
    const std::string ran = root.Sub("ran");
    for (const std::string& open : {ran, root.Sub("log")})
      ASSERT_TRUE(std::filesystem::create_directories(open) && ::chmod(open.c_str(), 0777) == 0);
    switch (row.tool) {
      case Row::kTool:
        PlaceDetect(tool, ran + "/home.argv");
        break;
      case Row::kLinkInside:
        PlaceDetect(root.Sub("install/store/detect"), ran + "/home.argv");
        ASSERT_TRUE(std::filesystem::create_directories(root.Sub("install/installer")));
        ASSERT_EQ(::symlink("../store/detect", tool.c_str()), 0);
        break;
      case Row::kLinkOut:
        PlaceDetect(outside.Sub("detect"), ran + "/outside.argv");
        ASSERT_TRUE(std::filesystem::create_directories(root.Sub("install/installer")));
        ASSERT_EQ(::symlink(outside.Sub("detect").c_str(), tool.c_str()), 0);
        break;
    }
    for (const std::string& top : {root.Path(), outside.Path()})
      ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    const std::string failed = kwtest::RunUnprivileged([] {
      std::string failures;
      CKwPatchesUpdateDBClient worker;
      KW_CHILD_CHECK(failures, worker.ComputeOSInfo(false));
      return failures;
    });
    EXPECT_EQ(failed, "");
    EXPECT_EQ(Exists(ran + "/home.argv"), row.runs);
    if (row.runs) {
      EXPECT_EQ(kwtest::ReadTextFile(ran + "/home.argv"), tool + "\n-pfinfo\n");
    }
    EXPECT_FALSE(Exists(ran + "/outside.argv")) << "the tool out of the install home ran";
    EXPECT_EQ(kwtest::SaysRefused(kwtest::ReadTextFile(root.Sub("log/AutoInstall.log")), tool),
              row.tool == Row::kLinkOut);
  }
}

// ---------------------------------------------------------------------------
// Cache clearing

class ClearXMLCacheRequest : public entrytest::PatchHostsTest {};

TEST_F(ClearXMLCacheRequest, OnlyTheMainhostClearsAndEveryRequesterGetsCodeZero) {
  for (const char* from : {"client2", "mh"}) {
    SCOPED_TRACE(from);
    std::unique_ptr<CKwNetwork> session = Open(from);
    ASSERT_TRUE(session);
    UpdatePatches::ClearXMLCache request;
    request.setClearPackageCache(1);
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), 0);
    session->Disconnect(30);
  }
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Reqeust is not from MH, ignoring it"), 1u) << log;
  EXPECT_EQ(Count(log, "Successfully clear cached Software Cache information."), 1u) << log;
}

}  // namespace
