// The download framework's folder operations (removals, writes, copies,
// folders made, temporary folders, archive extraction) on real trees where a
// folder above their target is a link to an outside folder, or is swapped
// again and again for one while the operation repeats: every file outside
// stays as it was, and nothing is made there; a link that stays inside the
// root is followed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CacheFolder.h"
#include "installcommon/PatchTestUtil.h"
#include "installcommon/CopyModeRecords.h"
#include "installcommon/UpdateDescriptionFile.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "support/LinkSwapper.h"
#include "support/ArchiveMaker.h"
#include "support/HeldCacheRoot.h"
#include "support/RunUnprivileged.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;

namespace {

// Every entry below folder (files with their content, folders and links as
// such), by their paths relative to it; links are not followed.
void Snapshot(const std::string& folder, const std::string& prefix,
              std::map<std::string, std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + name + "/"] = "";
      Snapshot(path, prefix + name + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      out[prefix + name] = "link";
    } else {
      out[prefix + name] = ReadTextFile(path);
    }
  }
}

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  Snapshot(folder, "", out);
  return out;
}

// An entry below the open folder fd (relative path), looked at without
// following a link at its end.
bool ExistsAt(int fd, const std::string& relative) {
  struct stat st;
  return ::fstatat(fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string ReadAt(int fd, const std::string& relative) {
  const int file = ::openat(fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return "<none>";
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(file, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(file);
  return text;
}

// One operation below the folder that is replaced: what both sides hold
// before (the same names, with "inside" or "outside" as content), the
// operation on the path of the replaced folder, and what it did in the real
// folder (its handle) when it went through.
struct Operation {
  const char* what;
  std::vector<std::string> files;  // below the replaced folder, made on both sides
  std::function<int(const std::string& folder)> run;
  std::function<bool(int realFd)> done;
};

class LinkedFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = m_host.Sub("home");
    m_swapped = m_home + "/Temp";
    m_outside = m_host.Sub("outside");
    m_source = m_host.Sub("source.txt");
    ASSERT_TRUE(WriteTextFile(m_source, "source"));
    kwregistry::SeedString("Base", "dHOME", m_home);
  }

  void Prepare(const Operation& op) {
    ASSERT_EQ(0, system(("rm -rf '" + m_swapped + "' '" + m_outside + "'").c_str()));
    ASSERT_TRUE(patchtest::MakeDirs(m_swapped + "/B"));
    ASSERT_TRUE(patchtest::MakeDirs(m_outside + "/B"));
    for (const std::string& file : op.files) {
      ASSERT_TRUE(WriteTextFile(m_swapped + "/" + file, "inside"));
      ASSERT_TRUE(WriteTextFile(m_outside + "/" + file, "outside"));
    }
  }

  std::vector<Operation> Operations() {
    nPatchDownload::CPatchDebug* events = &m_events;
    const std::string source = m_source;
    EvDebug* log = &m_log;
    const std::string home = m_home;
    return {
        {"a folder deleted",
         {"B/victim/f1", "B/victim/sub/f2"},
         [](const std::string& s) {
           return CPatchInstallCommon::DeleteDirectories(s + "/B/victim");
         },
         [](int fd) { return !ExistsAt(fd, "B/victim"); }},
        {"stale folders deleted",
         {"B/stale/f"},
         [](const std::string& s) {
           std::vector<std::string> folders = {s + "/B/stale"};
           return CPatchInstallCommon::DeleteStaleFolders(folders);
         },
         [](int fd) { return !ExistsAt(fd, "B/stale"); }},
        {"a text written",
         {"B/file.xml"},
         [](const std::string& s) {
           return CPatchInstallCommon::WriteStringToFile("written", s + "/B/file.xml");
         },
         [](int fd) { return ReadAt(fd, "B/file.xml") == "written"; }},
        {"folders made",
         {"B/kept"},
         [home](const std::string& s) {
           kwfolder::Folder root;
           EXPECT_TRUE(kwfolder::Reach(home, home, kwfolder::kNone, root).IsSuccess());
           return CPatchInstallCommon::CreateDirectories(root, s + "/B/made/deeper");
         },
         [](int fd) { return ExistsAt(fd, "B/made/deeper"); }},
        {"a file copied",
         {"B/copied/file.txt"},
         [source](const std::string& s) {
           return CPatchInstallCommon::CopySingleFile(source, s + "/B/copied/file.txt");
         },
         [](int fd) { return ReadAt(fd, "B/copied/file.txt") == "source"; }},
        {"a folder's entry removed",
         {"B/gone/f"},
         [events, home](const std::string& s) {
           const kwtest::HeldCacheRoot root(home);
           nPatchDownload::CacheFolder folder(*root, s + "/B", false, *events, "test");
           return folder.Remove("gone");
         },
         [](int fd) { return !ExistsAt(fd, "B/gone"); }},
        {"a folder made and copied into",
         {"B/kept"},
         [events, source, home](const std::string& s) {
           const kwtest::HeldCacheRoot root(home);
           nPatchDownload::CacheFolder folder(*root, s + "/B/newer", true, *events, "test");
           return folder.CopyIn(source, "x");
         },
         [](int fd) { return ReadAt(fd, "B/newer/x") == "source"; }},
        {"a temporary folder emptied",
         {"B/job/f"},
         [log](const std::string&) {
           std::string path;
           return CPatchInstallCommon::CreateTempFolder("B/job", path, *log, true);
         },
         [](int fd) { return !ExistsAt(fd, "B/job/f"); }},
    };
  }

  patchtest::Host m_host;
  nPatchDownload::CPatchDebug m_events;
  EvDebug m_log;
  std::string m_home, m_swapped, m_outside, m_source;
};

// The folder stands as a link to the outside folder (out of the install
// home, the root the folder lies below): each operation fails with the line
// that refuses the link, and leaves the outside folder as it was.
TEST_F(LinkedFolders, ALinkStandingForAFolderLeadsNoOperationOut) {
  const std::string refusal = kwfolder::RefusalLine(m_swapped, m_outside, m_home);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    ASSERT_NO_FATAL_FAILURE(Prepare(op));
    const std::map<std::string, std::string> before = Snapshot(m_outside);
    ASSERT_EQ(0, ::rename(m_swapped.c_str(), (m_swapped + ".real").c_str()));
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), m_swapped.c_str()));
    const int said = patchtest::CountLogLines(refusal);
    EXPECT_NE(0, op.run(m_swapped));
    EXPECT_GT(patchtest::CountLogLines(refusal), said);
    EXPECT_EQ(before, Snapshot(m_outside));
    ASSERT_EQ(0, ::unlink(m_swapped.c_str()));
    ASSERT_EQ(0, ::rename((m_swapped + ".real").c_str(), m_swapped.c_str()));
  }
}

// The folder stands as a link to a folder inside the install home (relative,
// or absolute with the home's path): each operation goes through it and does
// its work in the folder it leads to.
TEST_F(LinkedFolders, ALinkStayingInsideTheRootIsFollowedByEveryOperation) {
  const std::string real = m_home + "/Real";
  for (const std::string& text : {std::string("Real"), real}) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(std::string(op.what) + " through the link to " + text);
      ASSERT_NO_FATAL_FAILURE(Prepare(op));
      ASSERT_EQ(0, ::rename(m_swapped.c_str(), real.c_str()));
      ASSERT_EQ(0, ::symlink(text.c_str(), m_swapped.c_str()));
      const int realFd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(realFd, 0);
      EXPECT_EQ(0, op.run(m_swapped));
      EXPECT_TRUE(op.done(realFd));
      ::close(realFd);
      ASSERT_EQ(0, ::unlink(m_swapped.c_str()));
      ASSERT_EQ(0, ::rename(real.c_str(), m_swapped.c_str()));
    }
  }
}

// The folder is swapped again and again for a link to the outside folder
// (RENAME_EXCHANGE, from a thread) while the operation repeats: it does its
// work in the real folder, and the outside folder keeps every file as it
// was and gains nothing.
TEST_F(LinkedFolders, AFolderSwappedForALinkWhileOperationsRepeatLeadsNoneOut) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    ASSERT_NO_FATAL_FAILURE(Prepare(op));
    const std::map<std::string, std::string> before = Snapshot(m_outside);
    const std::string link = m_swapped + ".swap";
    ::unlink(link.c_str());
    ASSERT_EQ(0, ::symlink(m_outside.c_str(), link.c_str()));
    const int realFd = ::open(m_swapped.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(realFd, 0);

    long swaps = 0;
    {
      kwtest::LinkSwapper swapper(m_swapped, link);
      // At least 200 runs, and on until the folder was swapped 100 times.
      for (int i = 0; i < 200 || (swapper.Swaps() < 100 && i < 1000000); ++i) op.run(m_swapped);
      swaps = swapper.Stop();
    }

    EXPECT_GT(swaps, 0);
    EXPECT_TRUE(op.done(realFd));
    EXPECT_EQ(before, Snapshot(m_outside));
    ::close(realFd);
    ::unlink(link.c_str());
  }
}

// Files read by their path below the install home, named through a link: a
// link that stays in the home is followed by every reader (and by a copy
// that takes its source there), one that leads out of it fails the reader
// with its code and the refusal line, and nothing behind it is read.
TEST_F(LinkedFolders, FilesReadThroughALinkInsideTheRootAreReadAndOnesLeadingOutRefused) {
  for (const std::string& base : {m_home + "/store", m_outside}) {
    ASSERT_TRUE(WriteTextFile(base + "/f.xml", "<x/>"));
    ASSERT_TRUE(WriteTextFile(base + "/crc.bin", "123456789"));
    ASSERT_TRUE(
        WriteTextFile(base + "/version.txt", "Version=11.0.0\nServicePack=SP32\nSPTranID=7\n"));
    ASSERT_TRUE(WriteTextFile(base + "/update.ini", "[NAME]=WinX64_SP20-HotFix-9\n"));
    ASSERT_TRUE(WriteTextFile(base + "/description.ini", "NAME=linux-x8664_Upd_1\n"));
  }
  ASSERT_EQ(0, ::symlink("store", (m_home + "/inside").c_str()));
  ASSERT_EQ(0, ::symlink(m_outside.c_str(), (m_home + "/out").c_str()));
  nPatchDownload::CPatchDebug* events = &m_events;
  EvDebug* log = &m_log;
  const std::string copied = m_home + "/copied.xml";
  struct Row {
    const char* what;
    std::function<std::string(const std::string& base)> read;
    std::string inside;  // what it gives through the link inside
    std::string out;     // through the link leading out
  };
  const std::vector<Row> rows = {
      {"whole file",
       [](const std::string& b) {
         std::string text = "keep";
         const int code = CPatchInstallCommon::ReadWholeFile(b + "/f.xml", text);
         return std::to_string(code) + ":" + text;
       },
       "0:<x/>", std::to_string(static_cast<int>(0x80000010)) + ":keep"},
      {"checksum",
       [events](const std::string& b) {
         unsigned long crc = 1;
         const int code = CPatchInstallCommon::CalculateCRC(true, b + "/crc.bin", crc, *events);
         return std::to_string(code) + ":" + std::to_string(crc);
       },
       "0:" + std::to_string(0xCBF43926UL), std::to_string(static_cast<int>(0x80000010)) + ":1"},
      {"media version",
       [](const std::string& b) {
         FullVersion version;
         const bool read =
             CPatchInstallCommon::GetMediaVersionFromFile(b + "/version.txt", version);
         return std::to_string(read) + ":" + std::to_string(read ? version.Get(2) : 0);
       },
       "1:32", "0:0"},
      {"copy-mode description",
       [events](const std::string& b) {
         nPatchDownload::tSupportedUpdatesInCopy record;
         const int code =
             CPatchInstallCommon::ReadConfigurationFromIniFile(b + "/update.ini", record, *events);
         return std::to_string(code) + ":" + record.name;
       },
       "0:WinX64_SP20-HotFix-9", std::to_string(static_cast<int>(0x80000010)) + ":"},
      {"update description",
       [log](const std::string& b) {
         INIInfoForPatch info;
         return std::to_string(
             kwupdatedesc::ReadDescriptionLines(b + "/description.ini", info, *log, 0));
       },
       "1", "0"},
      {"copy of a file",
       [copied](const std::string& b) {
         ::unlink(copied.c_str());
         const int code = CPatchInstallCommon::CopySingleFile(b + "/f.xml", copied);
         return std::to_string(code == 0) + ":" + ReadTextFile(copied);
       },
       "1:<x/>", "0:"},
  };
  const std::string refusal = kwfolder::RefusalLine(m_home + "/out", m_outside, m_home);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.read(m_home + "/inside"), row.inside);
    const int said = patchtest::CountLogLines(refusal);
    EXPECT_EQ(row.read(m_home + "/out"), row.out);
    EXPECT_GT(patchtest::CountLogLines(refusal), said);
  }
}

// The copy-mode description's file itself a link: one that stays inside the
// install home is followed and the file read, one that leads out of it is
// refused with its line (0x80000010) and nothing behind it is read. A
// description this process may not write is not read either (0x80000010),
// as the read-write open of the file of a release finds.
TEST_F(LinkedFolders, ADescriptionThatIsALinkInsideTheRootIsRead) {
  const std::string store = m_home + "/store";
  ASSERT_TRUE(WriteTextFile(store + "/update.ini", "[NAME]=WinX64_SP20-HotFix-9\n"));
  ASSERT_TRUE(WriteTextFile(store + "/readonly.ini", "[NAME]=WinX64_SP20-HotFix-8\n"));
  ASSERT_TRUE(WriteTextFile(m_outside + "/update.ini", "[NAME]=WinX64_SP20-HotFix-7\n"));
  ASSERT_EQ(0, ::symlink("update.ini", (store + "/inside.ini").c_str()));
  ASSERT_EQ(0, ::symlink((m_outside + "/update.ini").c_str(), (store + "/out.ini").c_str()));
  nPatchDownload::CPatchDebug* events = &m_events;
  auto read = [events](const std::string& path) {
    nPatchDownload::tSupportedUpdatesInCopy record;
    const int code = CPatchInstallCommon::ReadConfigurationFromIniFile(path, record, *events);
    return std::to_string(code) + ":" + record.name;
  };
  const std::string failed = std::to_string(static_cast<int>(0x80000010)) + ":";
  EXPECT_EQ(read(store + "/inside.ini"), "0:WinX64_SP20-HotFix-9");
  const std::string refusal =
      kwfolder::RefusalLine(store + "/out.ini", m_outside + "/update.ini", m_home);
  const int said = patchtest::CountLogLines(refusal);
  EXPECT_EQ(read(store + "/out.ini"), failed);
  EXPECT_GT(patchtest::CountLogLines(refusal), said);

  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(m_host.Path()));
  ASSERT_EQ(0, ::chmod((store + "/readonly.ini").c_str(), 0444));
  EXPECT_EQ(kwtest::RunUnprivileged([&] {
              const std::string got = read(store + "/readonly.ini");
              const std::string plain = read(store + "/update.ini");
              return (got == failed ? "" : "read-only: " + got) +
                     (plain == "0:WinX64_SP20-HotFix-9" ? "" : " writable: " + plain);
            }),
            "");
}

// The archive is unpacked only where no link leading out stands on the way:
// a destination that is such a link, or lies below one, is refused before
// anything is unpacked or made.
TEST_F(LinkedFolders, AnArchiveIsNotUnpackedBelowALink) {
  const std::string base = m_host.Sub("base");
  ASSERT_TRUE(patchtest::MakeDirs(base));
  const std::string archive = m_host.Sub("pack.zip");
  std::string why;
  ASSERT_TRUE(kwtest::WriteArchive(archive, kwtest::ArchiveFormat::Zip,
                                   {kwtest::ArchiveEntry::MakeFile("payload.bin", "unpacked")},
                                   &why))
      << why;
  const std::string broken = m_host.Sub("broken.zip");
  ASSERT_TRUE(WriteTextFile(broken, "PK\x03\x04 not really a zip"));
  ASSERT_TRUE(WriteTextFile(m_outside + "/B/existing/payload.bin", "outside"));
  ASSERT_TRUE(patchtest::MakeDirs(m_home));
  ASSERT_EQ(0, ::symlink(m_outside.c_str(), m_swapped.c_str()));
  const std::string leadingOut = m_home + "/out";
  ASSERT_EQ(0, ::symlink((m_outside + "/B/existing").c_str(), leadingOut.c_str()));
  const std::map<std::string, std::string> before = Snapshot(m_outside);

  struct Case {
    const char* what;
    std::string archive, destination;
  } cases[] = {
      {"into a destination that is itself a link leading out", archive, leadingOut},
      {"one entry into a destination that is itself a link leading out", archive, leadingOut},
      {"into an existing folder", archive, m_swapped + "/B/existing"},
      {"into a folder to be made", archive, m_swapped + "/B/fresh"},
      {"a broken archive into a folder to be made", broken, m_swapped + "/B/fresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = std::string(c.what).compare(0, 9, "one entry") == 0 ? "*.bin" : "";
    EXPECT_NE(
        0, CPatchInstallCommon::ExtractZipFile(base, c.archive, c.destination, entry, true, false));
    EXPECT_EQ(before, Snapshot(m_outside));
  }
}

}  // namespace
