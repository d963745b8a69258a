// File and folder operations of the download framework, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/PatchTestUtil.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwTreeWalk.h"
#include "support/DeepChain.h"
#include "support/RunUnprivileged.h"

using kwtest::ReadTextFile;
using kwtest::WriteTextFile;
using nPatchDownload::CPatchInstallCommon;

namespace {

// Runs the text, file and folder helpers of CPatchInstallCommon on real files below a
// patchtest::Host and compares returned codes, output arguments, disk content and log lines.
// Output arguments are often filled with a marker beforehand, which shows whether a failed call
// left them alone or a successful one replaced them. Several tests build on the state left by
// their earlier calls, so the order of the steps inside a test matters. Rows that depend on
// permissions run as an unprivileged user, because mode bits do not bind a privileged one.
const int kFileIO = static_cast<int>(0x80000010);

// The result is the index of the first match, or -1 for none: VERSION is found at 2 in
// "OSVersion=11.0". An empty search text matches at 0.
TEST(PatchTextHelpers, FindIgnoringCase) {
  EXPECT_EQ(0, CPatchInstallCommon::FindStringIC("Version=11", "version="));
  EXPECT_EQ(-1, CPatchInstallCommon::FindStringIC("abc", "x"));
  EXPECT_EQ(2, CPatchInstallCommon::FindStringIC("OSVersion=11.0", "VERSION"));
  EXPECT_EQ(0, CPatchInstallCommon::FindStringIC("abc", ""));
  EXPECT_EQ(-1, CPatchInstallCommon::FindStringIC("", "a"));
}

// SplitStringByDelimiter takes the delimiter as one whole text, SplitStringToVector as a set of
// single characters. So "a::b" gives two fields when split by "::", but three, the middle one
// empty, when split by ":;,".
TEST(PatchTextHelpers, Splitters) {
  struct Case {
    std::string text, delim;
    // Leading and doubled delimiters give empty fields while one at the end gives none: "a,,b,"
    // becomes a, an empty field and b. Empty text gives no field at all.
    std::vector<std::string> want;
  } byText[] = {
      {"a::b", "::", {"a", "b"}}, {"", ",", {}},         {"a,,b,", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},     {"abc", ",", {"abc"}},
  };
  for (const auto& c : byText) {
    SCOPED_TRACE(c.text);
    // The old element must be gone afterwards: the splitters replace the content of the vector and
    // do not append to it.
    std::vector<std::string> out = {"stale"};
    CPatchInstallCommon::SplitStringByDelimiter(c.text, c.delim, out);
    EXPECT_EQ(c.want, out);
  }
  // With no delimiter characters the text comes back as a single field, unless it is empty.
  Case byChar[] = {
      {"1;2,3", ":;,", {"1", "2", "3"}},
      {"a::b", ":;,", {"a", "", "b"}},
      {"x;", ":;,", {"x"}},
      {"whole", "", {"whole"}},
      {"", "", {}},
  };
  for (const auto& c : byChar) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> out = {"stale"};
    CPatchInstallCommon::SplitStringToVector(c.text, c.delim, out);
    EXPECT_EQ(c.want, out);
  }
  // In memory the path starts with two backslashes. Such a path is returned unchanged, and a local
  // one gives an empty string.
  EXPECT_EQ("\\\\srv\\share", CPatchInstallCommon::GetRemoteServerPath("\\\\srv\\share"));
  EXPECT_EQ("", CPatchInstallCommon::GetRemoteServerPath("/opt/x"));
}

TEST(PatchFiles, ReadWholeFile) {
  patchtest::Host host;
  // Shows that a failed read leaves the caller's text alone; an empty file is a success and does
  // clear it.
  std::string text = "keep";
  EXPECT_EQ(kFileIO, CPatchInstallCommon::ReadWholeFile(host.Sub("missing.xml"), text));
  EXPECT_EQ("keep", text);

  ASSERT_TRUE(WriteTextFile(host.Sub("empty.xml"), ""));
  EXPECT_EQ(0, CPatchInstallCommon::ReadWholeFile(host.Sub("empty.xml"), text));
  EXPECT_EQ("", text);

  // The line break at 5000 shows that reading does not end with the first line, and the length
  // that it is not cut at some smaller buffer.
  std::string big(100000, 'x');
  big[5000] = '\n';
  ASSERT_TRUE(WriteTextFile(host.Sub("big.xml"), big));
  EXPECT_EQ(0, CPatchInstallCommon::ReadWholeFile(host.Sub("big.xml"), text));
  EXPECT_EQ(big, text);

  // The text ends at the first NUL byte.
  ASSERT_TRUE(WriteTextFile(host.Sub("nul.xml"), std::string("ab\0cd", 5)));
  EXPECT_EQ(0, CPatchInstallCommon::ReadWholeFile(host.Sub("nul.xml"), text));
  EXPECT_EQ("ab", text);
}

// A file read whole has a bound, checked on its size before anything is read:
// a sparse file of 3 GiB is refused by the default bound of a description
// (256 MiB) without its bytes ever being held, a file one byte over a bound
// given is refused and one at it is read. Read from a folder's handle, a link
// that stays in the folder is followed, one that leads out of it is refused,
// and anything but a regular file is refused (a FIFO without waiting for a
// writer).
TEST(PatchFiles, AWholeFileReadHasABoundCheckedBeforeTheRead) {
  patchtest::Host host;
  const std::string huge = host.Sub("huge.xml");
  {
    const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way sets its size without writing data, so the test needs next to no
    // disk space. The ll suffix matters: 3 << 30 is 3221225472 and does not fit a 32-bit int.
    ASSERT_EQ(0, ftruncate(fd, 3ll << 30));
    close(fd);
  }
  std::string text = "keep";
  EXPECT_EQ(kFileIO, CPatchInstallCommon::ReadWholeFile(huge, text));
  EXPECT_EQ("keep", text);

  // Each file is filled with its own digit, so the text read back tells which of them was opened.
  const size_t bound = 256;
  ASSERT_TRUE(WriteTextFile(host.Sub("over"), std::string(bound + 1, '1')));
  ASSERT_TRUE(WriteTextFile(host.Sub("at"), std::string(bound, '2')));
  EXPECT_EQ(kFileIO, CPatchInstallCommon::ReadWholeFile(host.Sub("over"), text, bound));
  EXPECT_EQ("keep", text);
  EXPECT_EQ(0, CPatchInstallCommon::ReadWholeFile(host.Sub("at"), text, bound));
  EXPECT_EQ(std::string(bound, '2'), text);

  ASSERT_EQ(0, symlink(host.Sub("at").c_str(), host.Sub("link").c_str()));
  kwtest::TempFolder outside("kwread-out");
  // This file is exactly as long as the bound allows, so a refusal through the link "out" can only
  // come from where the link leads, not from the size.
  ASSERT_TRUE(WriteTextFile(outside.Sub("at"), std::string(bound, '3')));
  ASSERT_EQ(0, symlink(outside.Sub("at").c_str(), host.Sub("out").c_str()));
  ASSERT_EQ(0, mkfifo(host.Sub("fifo").c_str(), 0600));
  struct Row {
    const char* name;
    int expected;
    std::string text;
  };
  for (const Row& row : {Row{"at", 0, std::string(bound, '2')}, Row{"over", kFileIO, "keep"},
                         Row{"huge.xml", kFileIO, "keep"}, Row{"link", 0, std::string(bound, '2')},
                         Row{"out", kFileIO, "keep"}, Row{"fifo", kFileIO, "keep"},
                         Row{"missing", kFileIO, "keep"}}) {
    SCOPED_TRACE(row.name);
    // Set again for each row, as a row that succeeds replaces the text and the next failing row
    // expects "keep".
    text = "keep";
    EXPECT_EQ(row.expected, CPatchInstallCommon::ReadWholeFile(host.Sub(row.name), text, bound));
    EXPECT_EQ(row.text, text);
  }
}

// WriteStringToFile has to replace the old content whole, give the file mode 0644, refuse a link
// at the path and fail where the parent folder is missing.
TEST(PatchFiles, WriteStringToFileReplacesAndStaysReadable) {
  patchtest::Host host;
  std::string path = host.Sub("out/config.xml");
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("out")));
  ASSERT_EQ(0, CPatchInstallCommon::WriteStringToFile("a much longer first content", path));
  // The second text is shorter on purpose: if the file were not cut to length, the tail of the
  // first would remain after "short".
  ASSERT_EQ(0, CPatchInstallCommon::WriteStringToFile("short", path));
  EXPECT_EQ("short", ReadTextFile(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The mask leaves only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(0644u, st.st_mode & 0777);

  // A link at the path is not written through.
  std::string victim = host.Sub("victim.txt");
  ASSERT_TRUE(WriteTextFile(victim, "victim"));
  std::string link = host.Sub("out/link.xml");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  EXPECT_EQ(kFileIO, CPatchInstallCommon::WriteStringToFile("evil", link));
  EXPECT_EQ("victim", ReadTextFile(victim));

  // Missing parent folders are not made here, in contrast to CopySingleFile, which makes them for
  // its target.
  EXPECT_EQ(kFileIO, CPatchInstallCommon::WriteStringToFile("x", host.Sub("no/such/folder/f")));
}

TEST(PatchFiles, ExistenceAndSize) {
  patchtest::Host host;
  ASSERT_TRUE(WriteTextFile(host.Sub("f.bin"), "12345"));
  EXPECT_TRUE(CPatchInstallCommon::IsFileExisted(host.Sub("f.bin")));
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(host.Sub("f.bin")));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(host.Path()));
  EXPECT_FALSE(CPatchInstallCommon::IsFileExisted(host.Path()));
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(host.Sub("missing")));
  // A socket's type bits share one bit with a regular file's: it is neither.
  const std::string socketPath = host.Sub("s.sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The size must be strictly below its length because the copy
  // that follows takes one byte more, the closing NUL.
  ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  // On Linux the type value of a socket is 0140000 and that of a regular file 0100000, so testing
  // the single bit with & would take the socket for a file. The whole type field has to be
  // compared.
  EXPECT_FALSE(CPatchInstallCommon::IsFileExisted(socketPath));
  EXPECT_FALSE(CPatchInstallCommon::IsFolderExisted(socketPath));
  ::close(sock);
  EXPECT_EQ(5u, CPatchInstallCommon::GetFileSize(host.Sub("f.bin")));
  // A missing file and a folder both give 0, the same as an empty file, so a caller cannot tell
  // them apart by the size alone.
  EXPECT_EQ(0u, CPatchInstallCommon::GetFileSize(host.Sub("missing")));
  EXPECT_EQ(0u, CPatchInstallCommon::GetFileSize(host.Path()));
  // At least one line is asked for, not an exact number, because several of the calls above may
  // write the same message.
  EXPECT_GE(patchtest::CountLogLines("is not a regular file"), 1);
  EXPECT_GE(patchtest::CountLogLines("L8 [isFileOrFolderExisted] Stat returns error"), 1);

  // The marker is an unlikely amount of free space, so finding another value shows that the call
  // stored a result; the failing call below must keep its 42.
  unsigned long freeKB = 123456789;
  EXPECT_EQ(0, CPatchInstallCommon::GetFreeDiskSpaces(host.Path(), freeKB));
  EXPECT_NE(123456789ul, freeKB);
  unsigned long untouched = 42;
  EXPECT_NE(0, CPatchInstallCommon::GetFreeDiskSpaces(host.Sub("missing/x"), untouched));
  EXPECT_EQ(42ul, untouched);
}

// The folder is placed at Temp/<name> below the registry value dHOME. With the last argument true
// an existing folder is emptied, with false its content stays.
TEST(PatchFiles, CreateTempFolderStartsEmpty) {
  patchtest::Host host;
  EvDebug log;
  std::string base = host.Sub("home");
  // Must come before the first call, which reads the base folder from the registry.
  kwregistry::SeedString("Base", "dHOME", base);
  std::string path = "untouched";
  ASSERT_EQ(0, CPatchInstallCommon::CreateTempFolder("DownloadPatching", path, log, true));
  EXPECT_EQ(base + "/Temp/DownloadPatching", path);
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(path));
  ASSERT_TRUE(WriteTextFile(path + "/old.txt", "old"));

  std::string again;
  ASSERT_EQ(0, CPatchInstallCommon::CreateTempFolder("DownloadPatching", again, log, true));
  EXPECT_EQ(path, again);
  EXPECT_FALSE(kwtest::PathExists(path + "/old.txt"));

  ASSERT_TRUE(WriteTextFile(path + "/kept.txt", "kept"));
  ASSERT_EQ(0, CPatchInstallCommon::CreateTempFolder("DownloadPatching", again, log, false));
  EXPECT_TRUE(kwtest::PathExists(path + "/kept.txt"));

  // An empty base counts as a failure: the call returns its own code, logs the registry place and
  // leaves the path argument alone.
  kwregistry::SeedString("Base", "dHOME", "");
  std::string none = "untouched";
  EXPECT_EQ(static_cast<int>(0x8000000D),
            CPatchInstallCommon::CreateTempFolder("X", none, log, true));
  EXPECT_EQ("untouched", none);
  EXPECT_EQ(1, patchtest::CountLogLines("Failed to get base folder at [Base\\dHOME] in registry"));
}

TEST(PatchFiles, CopySingleFileAndFolder) {
  patchtest::Host host;
  ASSERT_TRUE(WriteTextFile(host.Sub("src/a.txt"), "A"));
  // An empty source or target is refused with the same code.
  EXPECT_EQ(static_cast<int>(0x8000000F), CPatchInstallCommon::CopySingleFile("", host.Sub("x")));
  EXPECT_EQ(static_cast<int>(0x8000000F),
            CPatchInstallCommon::CopySingleFile(host.Sub("src/a.txt"), ""));
  // The folders new/dir do not exist, so the copy has to make them.
  ASSERT_EQ(0,
            CPatchInstallCommon::CopySingleFile(host.Sub("src/a.txt"), host.Sub("new/dir/a.txt")));
  EXPECT_EQ("A", ReadTextFile(host.Sub("new/dir/a.txt")));
  EXPECT_NE(0, CPatchInstallCommon::CopySingleFile(host.Sub("src/missing"), host.Sub("new/dir/m")));

  ASSERT_TRUE(WriteTextFile(host.Sub("src/sub/b.txt"), "B"));
  // A file found only in the target. It must be gone after CopyFolder, which makes the target
  // match the source and does not merge the two.
  ASSERT_TRUE(WriteTextFile(host.Sub("dst/only-old.txt"), "old"));
  ASSERT_EQ(0, CPatchInstallCommon::CopyFolder(host.Sub("src"), host.Sub("dst"), false));
  EXPECT_EQ("A", ReadTextFile(host.Sub("dst/a.txt")));
  EXPECT_EQ("B", ReadTextFile(host.Sub("dst/sub/b.txt")));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("dst/only-old.txt")));
  // A missing source folder gives the plain value 1, not one of the 0x8000.... codes.
  EXPECT_EQ(1, CPatchInstallCommon::CopyFolder(host.Sub("missing"), host.Sub("dst2"), false));
}

// CreateDirectories takes the held root and a full path below it and makes every missing level.
// DeleteDirectories removes a tree together with its files.
TEST(PatchFiles, CreateAndDeleteDirectories) {
  patchtest::Host host;
  ASSERT_EQ(0, CPatchInstallCommon::CreateDirectories(host.Held(), host.Sub("a/b/c")));
  EXPECT_TRUE(CPatchInstallCommon::IsFolderExisted(host.Sub("a/b/c")));
  ASSERT_TRUE(WriteTextFile(host.Sub("a/b/c/f"), "f"));
  ASSERT_TRUE(WriteTextFile(host.Sub("file"), "f"));
  // A regular file stands where a folder is needed, so the level below it cannot be made.
  EXPECT_NE(0, CPatchInstallCommon::CreateDirectories(host.Held(), host.Sub("file/sub")));
  ASSERT_EQ(0, CPatchInstallCommon::DeleteDirectories(host.Sub("a")));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("a")));
}

// The folders are made below the root their owner holds: a root renamed
// after it was taken gets them where it stands, and nothing is made at its
// old name.
TEST(PatchFiles, DirectoriesAreMadeBelowTheHeldRoot) {
  patchtest::Host host;
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("store")));
  // Taken before the rename, since the handle has to refer to the folder itself and not to its
  // name.
  const kwfolder::Folder store = host.Held("store");
  ASSERT_EQ(0, ::rename(host.Sub("store").c_str(), host.Sub("moved").c_str()));
  // The path still uses the old name "store". Only the part below the root, a/b, is made, and it
  // appears under "moved".
  EXPECT_EQ(0, CPatchInstallCommon::CreateDirectories(store, host.Sub("store/a/b")));
  EXPECT_TRUE(kwtest::PathExists(host.Sub("moved/a/b")));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("store")));
}

// The failure rows of the calls that remove, make or write: the code each
// returns (an errno's platform code, or the call's own), its line, and what
// is left. The rows marked unprivileged run as a user whom permissions bind.
TEST(PatchFiles, FolderWorkFailureRowsGiveTheirCodesAndLines) {
  patchtest::Host host;
  // Turns an errno into the code the calls return, so the rows state the system error they expect
  // and not a bare number.
  const auto code = [](int error) { return CTqError::FromErrno(error, "x").GetErrorCode(); };
  const std::string locked = host.Sub("locked");  // mode 0: not searchable
  const std::string sealed = host.Sub("sealed");  // mode 0555: nothing added or removed
  const std::string deep = host.Sub("deep");      // a chain deeper than any walk goes
  ASSERT_TRUE(WriteTextFile(locked + "/victim/f", "f"));
  ASSERT_TRUE(WriteTextFile(sealed + "/tree/f", "f"));
  ASSERT_TRUE(WriteTextFile(sealed + "/tree/sub/g", "g"));
  ASSERT_TRUE(WriteTextFile(host.Sub("file"), "file"));
  ASSERT_TRUE(WriteTextFile(host.Sub("source.txt"), "source"));
  ASSERT_TRUE(WriteTextFile(host.Sub("target/f"), "kept"));
  ASSERT_TRUE(patchtest::MakeDirs(deep));
  // Four levels deeper than the limit of a path walk, so removing it cannot rely on a walk that
  // stops there.
  ASSERT_TRUE(kwtest::MakeDeepChain(deep, "d", kwtree::kMaxPathWalkDepth + 4));
  ASSERT_EQ(0, symlink(host.Sub("target").c_str(), host.Sub("link").c_str()));
  // Comes after the entries are made and before the modes are tightened, so that what stops the
  // unprivileged rows is the mode bits and not a foreign owner.
  ASSERT_TRUE(kwtest::GiveTreeToUnprivileged(host.Path()));
  // Nothing can be removed from sub, while tree itself stays writable. Deleting tree therefore
  // removes f, fails at g and has to report EACCES.
  ASSERT_EQ(0, chmod((sealed + "/tree/sub").c_str(), 0555));
  ASSERT_EQ(0, chmod(locked.c_str(), 0));

  // One call with the result it must give. The call is kept as a function so that it runs only
  // when the loop reaches its row, after the modes for that row are set.
  struct Row {
    const char* what;
    std::function<int()> run;
    int code;
    bool unprivileged;
    std::string line;  // the line it writes (privileged rows), "" for none looked for
  };
  const std::string source = host.Sub("source.txt");
  // The rows share one tree and run in this order. Deleting a deep chain, a plain file or a link
  // succeeds with 0, and deleting the link must not touch the folder it points to.
  const std::vector<Row> rows = {
      {"delete: nothing there",
       [&] { return CPatchInstallCommon::DeleteDirectories(host.Sub("none")); }, code(ENOENT),
       false, "Cannot delete folder [" + host.Sub("none") + "] with error ["},
      {"delete: its folder cannot be searched",
       [&] { return CPatchInstallCommon::DeleteDirectories(locked + "/victim"); }, code(EACCES),
       true, ""},
      {"delete: an entry cannot be removed",
       [&] { return CPatchInstallCommon::DeleteDirectories(sealed + "/tree"); }, code(EACCES), true,
       ""},
      {"delete: a tree deeper than any walk goes",
       [&] { return CPatchInstallCommon::DeleteDirectories(deep + "/d"); }, 0, false, ""},
      {"delete: a file", [&] { return CPatchInstallCommon::DeleteDirectories(host.Sub("file")); },
       0, false, ""},
      {"delete: a link", [&] { return CPatchInstallCommon::DeleteDirectories(host.Sub("link")); },
       0, false, ""},
      {"make: a file on the way",
       [&] {
         return CPatchInstallCommon::CreateDirectories(host.Held(), host.Sub("source.txt/sub"));
       },
       code(ENOTDIR), false, "Failed to create directory [" + host.Sub("source.txt/sub") + "]"},
      {"make: in a folder that takes nothing",
       [&] { return CPatchInstallCommon::CreateDirectories(host.Held(), sealed + "/new"); },
       code(EACCES), true, ""},
      {"copy: no source",
       [&] { return CPatchInstallCommon::CopySingleFile(host.Sub("none"), host.Sub("c/x")); },
       code(ENOENT), false,
       "Failed to copy file from [" + host.Sub("none") + "] to [" + host.Sub("c/x") + "]"},
      {"copy: into a folder that takes nothing",
       [&] { return CPatchInstallCommon::CopySingleFile(source, sealed + "/x"); }, code(EACCES),
       true, ""},
      {"write: no folder",
       [&] { return CPatchInstallCommon::WriteStringToFile("t", host.Sub("none/x")); },
       static_cast<int>(0x80000010), false,
       "Failed to open file [" + host.Sub("none/x") + "] to write with error ["},
      {"write: into a folder that takes nothing",
       [&] { return CPatchInstallCommon::WriteStringToFile("t", sealed + "/x"); },
       static_cast<int>(0x80000010), true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.unprivileged) {
      // The folder is sealed only while an unprivileged row runs and opened again right after it,
      // before the result is judged.
      ASSERT_EQ(0, chmod(sealed.c_str(), 0555));
      // The function hands back its finding as text, and an empty string means the code matched.
      // The outcome is then judged outside, by the EXPECT_EQ on failures.
      const std::string failures = kwtest::RunUnprivileged([&] {
        std::string f;
        const int got = row.run();
        if (got != row.code)
          f = "code " + std::to_string(got) + ", expected " + std::to_string(row.code);
        return f;
      });
      ASSERT_EQ(0, chmod(sealed.c_str(), 0755));
      EXPECT_EQ("", failures);
    } else {
      EXPECT_EQ(row.code, row.run());
      if (!row.line.empty()) {
        // Each expected line names the path of its row, so a count of 1 is not disturbed by the
        // rows before it.
        EXPECT_EQ(1, patchtest::CountLogLines(row.line));
      }
    }
  }
  // The modes are opened again so that the reads below can reach the files whatever user runs the
  // test.
  ASSERT_EQ(0, chmod(locked.c_str(), 0755));
  ASSERT_EQ(0, chmod((sealed + "/tree/sub").c_str(), 0755));
  // What is left: the locked folder's tree, the entry that could not go
  // (the rest of its tree went), the target of the link; the deep tree, the
  // file and the link went.
  EXPECT_EQ("f", ReadTextFile(locked + "/victim/f"));
  EXPECT_EQ("g", ReadTextFile(sealed + "/tree/sub/g"));
  EXPECT_FALSE(kwtest::PathExists(sealed + "/tree/f"));
  // Deletion started at the first link of the chain, deep/d, so no level may remain below deep.
  EXPECT_EQ(0, kwtest::DeepChainLevels(deep, "d"));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("file")));
  EXPECT_FALSE(kwtest::PathExists(host.Sub("link")));
  EXPECT_EQ("kept", ReadTextFile(host.Sub("target/f")));
  EXPECT_FALSE(kwtest::PathExists(sealed + "/new"));
  EXPECT_FALSE(kwtest::PathExists(sealed + "/x"));
}

// The name is both input and output: a free one comes back unchanged, a taken one gets the first
// free number, counted from 0. With a and a_0 present the result is a_1.
TEST(PatchFiles, UniqueFolderName) {
  patchtest::Host host;
  std::string name = host.Sub("a");
  ASSERT_EQ(0, CPatchInstallCommon::GetUniqueFolderName(name));
  EXPECT_EQ(host.Sub("a"), name);
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("a")));
  ASSERT_TRUE(patchtest::MakeDirs(host.Sub("a_0")));
  ASSERT_EQ(0, CPatchInstallCommon::GetUniqueFolderName(name));
  EXPECT_EQ(host.Sub("a_1"), name);
}

}  // namespace
