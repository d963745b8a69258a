// What stands at a path from outside the roots (platform/KwFileTests.h),
// looked at through the folder layer's edge for such paths, and the install
// utilities' access and stat of a path a caller gives
// (platform/KWInstallAccess.h), turned once into the folder that holds it: a
// link inside a root is followed, one leading out of it refused.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/KWInstallAccess.h"
#include "platform/KwFileTests.h"
#include "support/TempHostRoot.h"

namespace {

// Each test of one kind of entry, a link to each, a dangling link, a missing
// name and a name below a file.
TEST(FileTests, EachTestTellsTheEntryItIsAbout) {
  kwtest::TempFolder folder("kw-file-tests");
  ASSERT_TRUE(kwtest::WriteTextFile(folder.Sub("file"), "f"));
  ASSERT_EQ(::chmod(folder.Sub("file").c_str(), 0644), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(folder.Sub("program"), "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(folder.Sub("program").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.Sub("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(folder.Sub("runnable-folder").c_str(), 0755), 0);
  for (const char* name : {"file", "program", "folder"})
    ASSERT_EQ(::symlink(name, folder.Sub(std::string("to-") + name).c_str()), 0);
  ASSERT_EQ(::symlink("missing", folder.Sub("dangling").c_str()), 0);
  struct Row {
    const char* name;
    bool exists, entryExists, regularFile, regularEntry, directory, executable;
  };
  const Row rows[] = {
      {"file", true, true, true, true, false, false},
      {"program", true, true, true, true, false, true},
      {"folder", true, true, false, false, true, false},
      {"runnable-folder", true, true, false, false, true, false},
      {"to-file", true, true, true, false, false, false},
      {"to-program", true, true, true, false, false, true},
      {"to-folder", true, true, false, false, true, false},
      {"dangling", false, true, false, false, false, false},
      {"missing", false, false, false, false, false, false},
      {"file/below", false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.Sub(row.name);
    EXPECT_EQ(kwfs::Exists(path), row.exists);
    EXPECT_EQ(kwfs::EntryExists(path), row.entryExists);
    EXPECT_EQ(kwfs::IsRegularFile(path), row.regularFile);
    EXPECT_EQ(kwfs::IsRegularEntry(path), row.regularEntry);
    EXPECT_EQ(kwfs::IsDirectory(path), row.directory);
    EXPECT_EQ(kwfs::IsExecutableFile(path), row.executable);
  }
}

// The path a caller gives KWInstallAccess and KWInstallmystat is only looked
// at, as access(2) and stat(2) look: a link is followed to what it names,
// inside the host root or out of it (the caller tells a file or a folder by
// it; what it then reads or writes through the root refuses the link leading
// out with its line), a missing entry is ENOENT, and the right asked is the
// entry's own.
TEST(FileTests, TheInstallUtilitiesLookAtWhatAPathNamesAsTheSystemCallsDo) {
  kwtest::TempHostRoot host;
  kwtest::TempFolder outside("kw-install-outside");
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("file"), "outside"));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("inside/file"), "inside"));
  ASSERT_EQ(::chmod(host.Sub("inside/file").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(host.Sub("inside/file").c_str(), host.Sub("to-inside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Sub("file").c_str(), host.Sub("to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), host.Sub("folder-outside").c_str()), 0);
  kwtest::TempFolder named("kw-install-named");
  ASSERT_EQ(::symlink(outside.Path().c_str(), named.Sub("link").c_str()), 0);
  struct Row {
    std::string path;
    int mode;
    int error;  // 0: taken
    bool folder;
  };
  const Row rows[] = {
      {host.Sub("inside/file"), F_OK, 0, false},
      {host.Sub("inside/file"), W_OK, 0, false},
      {host.Sub("inside"), X_OK, 0, true},
      {host.Sub("to-inside"), R_OK, 0, false},
      {host.Sub("to-outside"), R_OK, 0, false},
      {host.Sub("folder-outside/file"), F_OK, 0, false},
      {host.Sub("folder-outside"), X_OK, 0, true},
      {host.Sub("missing"), F_OK, ENOENT, false},
      {named.Sub("link/file"), R_OK, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    errno = 0;
    EXPECT_EQ(KWInstallAccess(row.path.c_str(), row.mode), row.error == 0 ? 0 : -1);
    if (row.error != 0) {
      EXPECT_EQ(errno, row.error);
    }
    struct stat st {};
    errno = 0;
    EXPECT_EQ(KWInstallmystat(row.path.c_str(), &st), row.error == 0 ? 0 : -1);
    if (row.error != 0) {
      EXPECT_EQ(errno, row.error);
      continue;
    }
    EXPECT_EQ(S_ISDIR(st.st_mode), row.folder);
    EXPECT_EQ(S_ISREG(st.st_mode), !row.folder);
  }
  // X_OK asks the file's own permission bits: no one may run 0644.
  EXPECT_EQ(KWInstallAccess(host.Sub("inside/file").c_str(), X_OK), -1);
  EXPECT_EQ(KWInstallmystat(nullptr, nullptr), -1);
}

}  // namespace
