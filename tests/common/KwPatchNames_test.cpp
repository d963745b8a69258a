// Update and service-pack names and the text files beside them, read from
// real files in a fresh host root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <functional>

#include "common/CRCCoder.h"
#include "common/KwOSTypes.h"
#include "common/KwPatchNames.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

// Each test gets its own host root, and the tables are filled before its body runs. The name
// checks depend on that fill: before it the short names are empty, so no update's operating-system
// part could be recognized.
class PatchNames : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOSTypesInfo();
    SetUpdateTypesInfo();
  }

  std::string LogPath() const { return m_host.Sub("log/AutoInstall.log"); }
  // The result is ignored because there may be no log yet. Log() then gives the empty text, which
  // the tests for valid names rely on. A test clears the log right before the call whose lines it
  // wants to see.
  void ClearLog() const { unlink(LogPath().c_str()); }
  std::string Log() const { return kwtest::ReadTextFile(LogPath()); }

  // Missing parent folders are made along the way and a file already there is replaced, so tests
  // can rewrite one name case after case. The full path comes back.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = m_host.Sub(name);
    EXPECT_TRUE(kwtest::WriteTextFile(path, text));
    return path;
  }
  // The folder relative, held as its owner holds a root.
  kwfolder::Folder Held(const std::string& relative) const {
    // The Folder stays with the directory it was taken on and not with the name. The rename tests
    // depend on this, so they take it before they rename.
    kwfolder::Folder held;
    const std::string path = m_host.Sub(relative);
    EXPECT_TRUE(kwfolder::Reach(path, path, kwfolder::kNone, held).IsSuccess()) << path;
    return held;
  }
  std::string MakeDir(const std::string& relative) const {
    std::string path = m_host.Sub(relative);
    // Makes every leading part of the path and then the whole: "/t/a/b" gives "/t", "/t/a" and
    // "/t/a/b". The test i > 0 skips the leading slash, which would ask for an empty name. A part
    // that already exists makes mkdir fail, and that is ignored.
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || (path[i] == '/' && i > 0)) mkdir(path.substr(0, i).c_str(), 0755);
    }
    return path;
  }

  kwtest::TempHostRoot m_host;
};

}  // namespace

// ---------------------------------------------------------------------------
// Name grammar

TEST_F(PatchNames, NameGrammarWithTheLoggedReason) {
  // 32 characters is the longest number and the longest minor text accepted. The cases below add
  // one character to each to cross the limit.
  const std::string major32(32, '1');
  const std::string minor32(32, 'x');
  // A kind of 0 is a service pack and 1 an update. Location 1 is the local cache, 0 a remote site,
  // and 2 neither of them.
  struct Case {
    std::string name;
    int kind;
    int location;
    const char* reason;  // null: valid
  };
  // The order of the checks decides which reason is logged. "sol_Upd_1" has a known system name
  // but fails on its length first, and 33 letters "a" are reported as too long, not as an unknown
  // system. An update needs exactly three parts that are not empty, joined by two "_", with no
  // blank or tab; they may hold up to 32, 512 and 32 characters. For a service pack just the text
  // "0" is refused as a number: "SP00" and "SPb" pass.
  const Case cases[] = {
      // Service packs in the local cache.
      {"SP12", 0, 1, nullptr},
      {"SP12b", 0, 1, nullptr},
      {"SPb", 0, 1, nullptr},
      {"SP00", 0, 1, nullptr},
      {"SP0", 0, 1, "Invalid SP major number"},
      {"XP12", 0, 1, "Invalid initial tokens"},
      {"SX12", 0, 1, "Invalid initial tokens"},
      {"S1", 0, 1, "Name too short"},
      {"", 0, 1, "Name too short"},
      {"SP" + major32, 0, 1, nullptr},
      {"SP" + major32 + "1", 0, 1, "Internal Error:Too long SP major or minor number"},
      {"SP1" + minor32, 0, 1, nullptr},
      {"SP1" + minor32 + "y", 0, 1, "Internal Error:Too long SP major or minor number"},
      // Service packs at a remote site.
      {"SP12.exe", 0, 0, nullptr},
      {"SP12", 0, 0, "Name too short"},
      {"SP12abc", 0, 0, "Invalid file extension"},
      {"SP12.EXE", 0, 0, "Invalid file extension"},
      {"SP0.exe", 0, 0, "Invalid SP major number"},
      {"SP1.exe2.exe", 0, 0, nullptr},
      {"XP12.exe", 0, 0, "Invalid initial tokens"},
      // Another location: remote minimum lengths, no extension test.
      {"SP12abc", 0, 2, nullptr},
      {"SP12", 0, 2, "Name too short"},
      // Updates in the local cache.
      {"linux-x8664_Upd_1", 1, 1, nullptr},
      {"WinX64_Upd_1", 1, 1, nullptr},
      {"win_Update_1", 1, 1, nullptr},
      {"foo_Update_1234", 1, 1, "Unrecognized OS name [foo] in patch"},
      {"unix_Update_123", 1, 1, "Unrecognized OS name [unix] in patch"},
      {"Unknown_Upd_1", 1, 1, "Unrecognized OS name [Unknown] in patch"},
      {"linux-x8664__1", 1, 1, "Invalid patch"},
      {"linux-x8664_Upd_1_2", 1, 1, "Invalid patch"},
      {"_linux-x8664_Upd", 1, 1, "Invalid patch"},
      {"linux-x8664_a b_1", 1, 1, "Invalid patch"},
      {"linux-x8664_Upd_1\t", 1, 1, "Invalid patch"},
      {"linux-x86_Upd1", 1, 1, "Invalid patch"},
      {"linux-x8664_Upd_", 1, 1, "Invalid patch"},
      {"sol_Upd_1", 1, 1, "Name too short"},
      {std::string(33, 'a') + "_U_1", 1, 1, "Internal Error:Patch name too long"},
      {"aix_" + std::string(512, 'm') + "_1", 1, 1, nullptr},
      {"aix_" + std::string(513, 'm') + "_1", 1, 1, "Internal Error:Patch name too long"},
      {"aix_Update_" + std::string(32, '9'), 1, 1, nullptr},
      {"aix_Update_" + std::string(33, '9'), 1, 1, "Internal Error:Patch name too long"},
      // Updates at a remote site.
      {"linux-x8664_Upd_1.exe", 1, 0, nullptr},
      {"linux-x8664_Upd_1", 1, 0, "Invalid file extension"},
      {"linux-x8664_Upd_1.EXE", 1, 0, "Invalid file extension"},
      {"win_Upd_1.exe", 1, 0, "Name too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60) + " kind " + std::to_string(c.kind) + " loc " +
                 std::to_string(c.location));
    ClearLog();
    bool valid = isUpdateFileStrValid(c.name.c_str(), c.kind, c.location);
    EXPECT_EQ(c.reason == nullptr, valid);
    std::string log = Log();
    if (c.reason == nullptr) {
      // A valid name must leave no line at all, not even an informational one.
      EXPECT_EQ("", log);
      continue;
    }
    // Any location other than 0 is reported as the local cache, so the case with location 2
    // expects that wording too.
    std::string expected = std::string(c.kind == 0 ? "Invalid SP [" : "Invalid Update [") + c.name +
                           "] found at " + (c.location == 0 ? "remote site" : "local cache") +
                           ".Error[" + c.reason + "]";
    // Requires both the function's tag and the message. If the tag is missing, the conditional
    // yields npos and the expectation fails, even when the message itself is there.
    EXPECT_NE(std::string::npos, log.find("[isUpdateFileStrValid]") == std::string::npos
                                     ? std::string::npos
                                     : log.find(expected))
        << log;
    // Exactly one reason per name.
    EXPECT_EQ(log.find(".Error["), log.rfind(".Error["));
  }

  // The table above passes bare numbers; these calls tie the named constants to them. A null name
  // is refused without being read.
  EXPECT_TRUE(isUpdateFileStrValid("SP12", UPDATETYPE_SERVICEPACK, UPDATE_FILE_LOC_LOCAL));
  EXPECT_FALSE(isUpdateFileStrValid(nullptr, UPDATETYPE_UPDATE, UPDATE_FILE_LOC_LOCAL));
}

TEST_F(PatchNames, OSShortNamesAndPrefixes) {
  // Short names of both layouts are known, so "win" and "Win32" both pass. Full names such as
  // "Windows" and "solaris" do not, and neither do "unix" and "Unknown", although the table lists
  // them as short names. Case counts. The empty text passes here, so refusing an update without a
  // system part is left to the name grammar.
  const char* known[] = {"win",  "winx64", "Win32", "WinX64",  "WinIA64",     "nw",       "sol",
                         "fbsd", "dwn",    "linux", "aix-ppc", "linux-arm64", "aix52-32", ""};
  for (const char* name : known) EXPECT_TRUE(isOSShortNameInList(name)) << name;
  const char* unknown[] = {"unix", "Unknown", "Windows", "solaris", "Linux", "foo", "Unix"};
  for (const char* name : unknown) EXPECT_FALSE(isOSShortNameInList(name)) << name;
  EXPECT_FALSE(isOSShortNameInList(nullptr));
}

// ---------------------------------------------------------------------------
// Update lists

TEST_F(PatchNames, UpdateListOfAServicePack) {
  std::string config = MakeDir("SP12/Config");
  // Written as one line of 300 bytes, the two come back as separate names, because a line is taken
  // in pieces of at most 255 bytes. Both are built as valid names so that neither piece is dropped
  // by the name check.
  const std::string longFirst = "linux-x8664_" + std::string(241, 'm') + "_1";  // 255 bytes
  const std::string longSecond = "aix-ppc_" + std::string(35, 'n') + "_2";      // 45 bytes
  ASSERT_EQ(255u, longFirst.size());
  // The carriage return is removed, the empty line and the unknown system are dropped with a log
  // line each, the repeated name is kept, and the last line counts although it has no line end.
  kwtest::WriteTextFile(config + "/Updates.txt",
                        "linux-x8664_Upd_1\r\n"
                        "\n"
                        "foo_Update_1234\n"
                        "WinX64_Upd_2\n"
                        "linux-x8664_Upd_1\n" +
                            longFirst + longSecond + "\n" + "aix-ppc_Upd_9");

  ClearLog();
  // An entry already there shows that the names are appended and that the container is not cleared
  // first.
  std::vector<std::string> names = {"pre"};
  EXPECT_TRUE(GetSPUpdatesNew(config.c_str(), &names));
  const std::vector<std::string> expected = {
      "pre",     "linux-x8664_Upd_1", "WinX64_Upd_2", "linux-x8664_Upd_1",
      longFirst, longSecond,          "aix-ppc_Upd_9"};
  EXPECT_EQ(expected, names);
  std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("Invalid Update [] found at local cache.Error[Name too short]"));
  EXPECT_NE(std::string::npos, log.find("Unrecognized OS name [foo] in patch"));

  std::list<std::string> list = {"first"};
  EXPECT_TRUE(GetSPUpdatesNew(config.c_str(), list));
  // The entry put in before the call and the six names accepted from the file, as in the vector
  // above.
  EXPECT_EQ(7u, list.size());
  EXPECT_EQ("first", list.front());
  EXPECT_EQ("aix-ppc_Upd_9", list.back());

  // No list file: true, nothing added, the failure logged.
  ClearLog();
  std::vector<std::string> none;
  EXPECT_TRUE(GetSPUpdatesNew(m_host.Sub("missing").c_str(), &none));
  EXPECT_TRUE(none.empty());
  EXPECT_NE(std::string::npos, Log().find("Could not open file [" + m_host.Sub("missing") +
                                          "/Updates.txt] with errno [2]"));
}

// The update list read below a held folder: the names as a read by path
// gives them, in file order, and the line of a list that cannot be opened
// naming the file as the caller shows it, with the system's errno.
TEST_F(PatchNames, UpdateListBelowAHeldFolder) {
  // "short" has none of the parts of an update name and is dropped. The carriage return and the
  // missing final line end test the same line handling as the read by path.
  Write("held/SP12/Config/Updates.txt", "winx64_Upd_1\r\nshort\nlinux-x8664_Upd_2");
  Write("held/flat", "a file");
  struct Case {
    const char* relative;
    std::vector<std::string> names;  // after "pre"
    int errnoSaid;                   // 0: no line
  };
  // A missing file and a missing folder both give ENOENT. "flat" is a regular file where a folder
  // is needed, so going through it gives ENOTDIR.
  const Case cases[] = {
      {"SP12/Config/Updates.txt", {"winx64_Upd_1", "linux-x8664_Upd_2"}, 0},
      {"SP12/Config/missing.txt", {}, ENOENT},
      {"SP13/Config/Updates.txt", {}, ENOENT},
      {"flat/Config/Updates.txt", {}, ENOTDIR},
  };
  const kwfolder::Folder held = Held("held");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    ClearLog();
    std::vector<std::string> names = {"pre"};
    // No folder named "shown" exists, so a log line with this text can only come from the name
    // passed in, not from the path that was opened.
    const std::string shown = std::string("shown/") + c.relative;
    EXPECT_TRUE(GetSPUpdatesNew(held, c.relative, shown, &names));
    std::vector<std::string> expected = {"pre"};
    expected.insert(expected.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(expected, names);
    const std::string line =
        "Could not open file [" + shown + "] with errno [" + std::to_string(c.errnoSaid) + "]";
    // For the case that succeeds, the line looked for ends in errno [0] and has to be absent.
    EXPECT_EQ(c.errnoSaid != 0, Log().find(line) != std::string::npos) << Log();
  }
}

// A folder held, then renamed away and another put at its name: the list
// read gives the held folder's names, none of the one at the name.
TEST_F(PatchNames, UpdateListIsReadFromTheFolderHeldNotTheOneAtItsName) {
  Write("fr/Config/Updates.txt", "winx64_Held_1\n");
  const kwfolder::Folder held = Held("fr");
  // Fatal, because if the rename failed the next write would overwrite the file in the held folder
  // and the comparison would mean nothing.
  ASSERT_EQ(0, rename(m_host.Sub("fr").c_str(), m_host.Sub("fr-moved").c_str()));
  const std::string atTheName = Write("fr/Config/Updates.txt", "winx64_Named_1\n");
  std::vector<std::string> names;
  // The path of the new file goes in only as the name to show. If the reader opened it,
  // "winx64_Named_1" would come back.
  EXPECT_TRUE(GetSPUpdatesNew(held, "Config/Updates.txt", atTheName, &names));
  EXPECT_EQ(std::vector<std::string>{"winx64_Held_1"}, names);
}

// ---------------------------------------------------------------------------
// Key files and whole files

TEST_F(PatchNames, ReadAttrFromFile) {
  // The order of the lines matters: "ServicePackHotFix" stands ahead of "ServicePack", so a search
  // for the shorter key meets the longer one first.
  std::string path = Write("version.txt",
                           "ServicePackHotFix=1\n"
                           "ServicePack=SP32\n"
                           "Version=11.0.0\n"
                           "SPTranID=2300\n"
                           "CRLF=value\r\n"
                           "Bare");
  struct Case {
    const char* key;
    bool found;
    const char* value;
  };
  // The value starts one character after the key, whatever that character is. For "ServicePack"
  // the first matching line leaves "HotFix=1", and skipping one character gives "otFix=1". Key
  // case counts.
  const Case cases[] = {
      {"VERSION", false, ""},
      {"ServicePack", true, "otFix=1"},  // the first line that begins with the key
      {"Version", true, "11.0.0"},
      {"SPTranID", true, "2300"},
      {"CRLF", true, "value\r"},  // a trailing carriage return stays
      {"Bare", true, ""},         // nothing after the key: the empty text
      {"Missing", false, ""},
  };
  for (const Case& c : cases) {
    // A key that is not found still replaces this text with the empty one. Only a file that cannot
    // be accessed leaves it alone, so callers cannot count on keeping a default.
    std::string value = "previous";
    EXPECT_EQ(c.found, ReadAttrFromFile(path, c.key, value, 7)) << c.key;
    EXPECT_EQ(c.value, value) << c.key;
  }

  // A file that cannot be accessed: false, value untouched, logged.
  ClearLog();
  std::string value = "previous";
  EXPECT_FALSE(ReadAttrFromFile(m_host.Sub("nofile"), "Version", value, 7));
  EXPECT_EQ("previous", value);
  EXPECT_NE(std::string::npos,
            Log().find("Cannot access file [" + m_host.Sub("nofile") + "] with errorno [2]"));

  // A folder cannot be read as a file.
  std::string folder = MakeDir("afolder");
  // Unlike the missing file above, a folder leaves the value cleared.
  EXPECT_FALSE(ReadAttrFromFile(folder, "Version", value, 7));
  EXPECT_EQ("", value);
}

TEST_F(PatchNames, ReadFileInString) {
  std::string text = "previous";
  // The lines are joined with nothing between them, and an empty line adds nothing. The old text
  // is replaced, not extended.
  EXPECT_TRUE(ReadFileInString(Write("desc.txt", "a\nb\r\n\nc"), text, 3));
  EXPECT_EQ("abc", text);
  // A description written with CR LF gives the checksum text of its LF copy;
  // a carriage return inside a line stays.
  std::string lf, crlf;
  EXPECT_TRUE(ReadFileInString(Write("lf.description", "12345\n67\n"), lf, 3));
  EXPECT_TRUE(ReadFileInString(Write("crlf.description", "12345\r\n67\r\n"), crlf, 3));
  EXPECT_EQ("1234567", crlf);
  EXPECT_EQ(lf, crlf);
  EXPECT_TRUE(ReadFileInString(Write("inner.txt", "x\ry\n"), text, 3));
  EXPECT_EQ("x\ry", text);
  // An empty file is a success with the empty text. A failure is told from it by the result, and
  // by the old text being kept.
  EXPECT_TRUE(ReadFileInString(Write("empty.txt", ""), text, 3));
  EXPECT_EQ("", text);

  text = "previous";
  ClearLog();
  EXPECT_FALSE(ReadFileInString(m_host.Sub("nofile"), text, 3));
  EXPECT_EQ("previous", text);
  EXPECT_NE(std::string::npos,
            Log().find("Failed to open description file " + m_host.Sub("nofile")));
  // ReadAttrFromFile clears its value for a folder, but this function keeps the old text.
  EXPECT_FALSE(ReadFileInString(MakeDir("afolder"), text, 3));
  EXPECT_EQ("previous", text);

  // A bound given (a companion's 256 bytes) is checked on the file's size,
  // line ends counted: a byte over it is not read, and says so.
  const std::string at = Write("at.description", std::string(250, '1') + "\r\n\r\n\r\n");
  // 251 digits and three line ends of two bytes make 257, one over the bound. The file before it
  // has 250 digits and so exactly 256 bytes, although the text it gives is shorter.
  const std::string over = Write("over.description", std::string(251, '1') + "\r\n\r\n\r\n");
  EXPECT_TRUE(ReadFileInString(at, text, 3, 256));
  EXPECT_EQ(std::string(250, '1'), text);
  text = "previous";
  EXPECT_FALSE(ReadFileInString(over, text, 3, 256));
  EXPECT_EQ("previous", text);
  EXPECT_NE(std::string::npos,
            Log().find("Description file " + over + " is larger than the [256] bytes it may have"));
}

// The whole file read below a held folder: the text and the bound as a read
// by path gives them, and the same lines, naming the file as the caller shows
// it; a pipe at the name is not waited on.
TEST_F(PatchNames, ReadFileInStringBelowAHeldFolder) {
  struct Case {
    const char* name;
    std::string content;
    size_t bound;
    bool read;
    std::string text;
  };
  const Case cases[] = {
      {"desc.txt", "a\nb\r\n\nc", 1000, true, "abc"},
      {"crlf.description", "12345\r\n67\r\n", 1000, true, "1234567"},
      {"inner.txt", "x\ry\n", 1000, true, "x\ry"},
      {"empty.txt", "", 1000, true, ""},
      {"sub/deeper.txt", "d\r\n", 1000, true, "d"},
      {"at.description", std::string(250, '1') + "\r\n\r\n\r\n", 256, true, std::string(250, '1')},
      {"over.description", std::string(251, '1') + "\r\n\r\n\r\n", 256, false, "previous"},
  };
  for (const Case& c : cases) Write(std::string("held/") + c.name, c.content);
  MakeDir("held/afolder");
  // A plain open of a pipe for reading blocks until a writer appears, and none ever does here. A
  // reader that waited would hang the test and not fail it.
  ASSERT_EQ(0, mkfifo(m_host.Sub("held/pipe").c_str(), 0644));
  const kwfolder::Folder held = Held("held");
  for (const Case& c : cases) {
    std::string text = "previous";
    EXPECT_EQ(c.read,
              ReadFileInString(held, c.name, std::string("shown/") + c.name, text, 3, c.bound))
        << c.name;
    EXPECT_EQ(c.text, text) << c.name;
  }
  EXPECT_NE(std::string::npos, Log().find("Description file shown/over.description is larger "
                                          "than the [256] bytes it may have, not read"));

  // A missing file, a missing folder on the way, a folder and a pipe all end alike: false, the old
  // text kept, and the same line in the log.
  for (const std::string name : {"nofile", "sub/nofile", "afolder", "pipe"}) {
    ClearLog();
    std::string text = "previous";
    EXPECT_FALSE(ReadFileInString(held, name, "shown/" + name, text, 3)) << name;
    EXPECT_EQ("previous", text) << name;
    EXPECT_NE(std::string::npos, Log().find("Failed to open description file shown/" + name))
        << name;
  }
}

// A folder held, then renamed away and another put at its name: the read
// gives the held folder's file, nothing of the one at the name.
TEST_F(PatchNames, ReadFileInStringReadsTheFolderHeldNotTheOneAtItsName) {
  Write("descs/update.description", "held\r\n");
  const kwfolder::Folder held = Held("descs");
  ASSERT_EQ(0, rename(m_host.Sub("descs").c_str(), m_host.Sub("descs-moved").c_str()));
  const std::string atTheName = Write("descs/update.description", "at the name\n");
  std::string text;
  // The result is "held" without its carriage return and line feed. The new file's path serves
  // only as the name to show in a log line.
  EXPECT_TRUE(ReadFileInString(held, "update.description", atTheName, text, 3));
  EXPECT_EQ("held", text);
}

TEST_F(PatchNames, ServicePackVersionFromAVersionFile) {
  // These lines are common to all the cases, so the service pack, transaction id, revision and
  // cumulative update name come out the same in each, and only release and build vary.
  const std::string head =
      "ServicePack=SP32\nSPTranID=2300\nRevisionNumber=1000\nCumulativeUpdateName=CU4\n";
  struct Case {
    const char* name;
    std::string text;
    bool setReleaseAndBuild;
    bool result;
    int release;
    int build;
  };
  // With a "VERSION" line, the release comes from it and the build from "BUILD", where "BUILD80"
  // gives 80 and the shorter "B80" gives 0. Without one, "Version" supplies both: "11.80.2" gives
  // 11 and 80. The build needs a second dot, so "12.3" gives 12 and 0, and a text with no dot
  // gives neither. The old download form does not set release or build at all and still succeeds.
  const Case cases[] = {
      {"build and VERSION", head + "BUILD=BUILD80\nVERSION=11.0.0\n", true, true, 11, 80},
      {"Version", head + "Version=11.80.2\n", true, true, 11, 80},
      {"Version without dot", head + "Version=11\n", true, true, 0, 0},
      {"Version with one dot", head + "Version=12.3\n", true, true, 12, 0},
      {"short BUILD", head + "BUILD=B80\nVERSION=11.0.0\n", true, true, 11, 0},
      {"BUILD without VERSION", head + "BUILD=BUILD80\nVersion=10.70.1\n", true, true, 10, 70},
      {"no version line", head, true, false, 0, 0},
      {"old download", head + "Version=11.80.2\n", false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("version.txt", c.text);
    _SPVersion sp;
    // 5 and 6 appear in no expected row, so a value left over from before the call would show.
    sp.releaseNumber = 5;
    sp.buildNumber = 6;
    EXPECT_EQ(c.result, SetSPVersionFromVersionFile(sp, path, 9, c.setReleaseAndBuild));
    // These hold even for the case that returns false: the service pack's own fields are already
    // set when the version line turns out to be missing.
    EXPECT_EQ(32, sp.servicePack);
    EXPECT_EQ(2300, sp.transactionId);
    EXPECT_EQ(1000, sp.revision);
    EXPECT_EQ("CU4", sp.cuName);
    // Release and build belong to the new version unless a line sets them.
    EXPECT_EQ(c.release, sp.releaseNumber);
    EXPECT_EQ(c.build, sp.buildNumber);
  }

  // Not present: untouched.
  _SPVersion untouched("SP7", "", 0, 1, 2);
  EXPECT_FALSE(SetSPVersionFromVersionFile(untouched, m_host.Sub("none.txt"), 9, true));
  EXPECT_EQ(7, untouched.servicePack);

  // Without "SPTranID": the default version.
  _SPVersion reset("SP7", "", 0, 1, 2);
  EXPECT_FALSE(SetSPVersionFromVersionFile(
      reset, Write("v2.txt", "ServicePack=SP32\nVersion=11.0.0\n"), 9, true));
  // Compared with a default object, not with a number. The file's "SP32" is discarded and the old
  // SP7 is gone too, whereas a missing file leaves SP7 in place.
  EXPECT_EQ(_SPVersion().servicePack, reset.servicePack);
  EXPECT_EQ(0, reset.transactionId);
}

// ---------------------------------------------------------------------------
// Service-pack names and texts

TEST_F(PatchNames, ServicePackFolderNames) {
  struct Case {
    const char* folder;
    const char* name;
    int transactionId;
    int revision;
  };
  // The last "_" separates the revision, whose first letter is skipped, and the text between the
  // first and last "_" is the transaction id. Numbers follow C notation: "010" is octal 8 and
  // "0x1F" is 31. A part that is missing gives 0.
  const Case cases[] = {
      {"SP12_45678_R1234", "SP12", 45678, 1234},
      {"SP12_010_R5", "SP12", 8, 5},
      {"SP12_0x1F_R0x10", "SP12", 31, 16},
      {"SP12_45_", "SP12", 45, 0},  // the last "_" ends the name
      {"SP12_R7", "SP12", 0, 7},    // one "_": no transaction text
      {"SP12", "SP12", 0, 0},       // no "_" at all
      {"", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    _SPVersion sp;
    sp.releaseNumber = 11;
    // Starting at 99 shows that a missing part sets its field to 0 and does not keep the old
    // value.
    sp.transactionId = 99;
    sp.revision = 99;
    GetSPversionFromSPFolderName(c.folder, sp);
    EXPECT_EQ(c.name, sp.GetSPName());
    EXPECT_EQ(c.transactionId, sp.transactionId);
    EXPECT_EQ(c.revision, sp.revision);
    EXPECT_EQ(11, sp.releaseNumber);  // other members keep their values
  }
}

TEST_F(PatchNames, ParseUpdateString) {
  struct Case {
    const char* text;
    int servicePack;
    char minor;
    bool missing;
  };
  // The number is read after the word "ServicePack" and one separator, a blank or a colon, and a
  // letter right after it becomes the minor. A comma or "[" ends it. The flag needs "[Missing" in
  // exactly this case: "[x" and "[missing" leave it false.
  const Case cases[] = {
      {"ServicePack 12 [Missing for x]", 12, 0, true},
      {"ServicePack 12b,other", 12, 'b', false},
      {"ServicePack 12[x", 12, 0, false},
      {"AdditionalUpdates:a;ServicePack:14", 14, 0, false},
      {"ServicePack 12 [missing for x]", 12, 0, false},
      {"ServicePack", 0, 0, false},  // nothing after the word
      {"ServicePack ", 0, 0, false},
      {"nothing here", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts as SP7c, so the zeros expected for a text without a service pack prove that number
    // and minor are reset. The transaction id 3 has to survive.
    _SPVersion sp("SP7c", "", 0, 3, 4);
    bool missing = false;
    // The result is true even when the text names no service pack, so a caller has to look at the
    // number to find out.
    EXPECT_TRUE(parseUpdateStr(c.text, sp, &missing));
    EXPECT_EQ(c.servicePack, sp.servicePack);
    EXPECT_EQ(c.minor, sp.spMinor);
    EXPECT_EQ(c.missing, missing);
    EXPECT_EQ(3, sp.transactionId);
  }

  // The flag is never made false, and may be absent.
  _SPVersion sp;
  bool missing = true;
  EXPECT_TRUE(parseUpdateStr("ServicePack 12", sp, &missing));
  EXPECT_TRUE(missing);
  EXPECT_TRUE(parseUpdateStr("ServicePack 12 [Missing for y]", sp, nullptr));
}

TEST_F(PatchNames, ServicePackOfAMediaFolder) {
  // The service packs are looked up under KWUpdates, beside KWMedia, with the release from the
  // media path. "XP5" has the wrong prefix, "SP99" is a file and "notes" is no service pack, so
  // none of them may be chosen, although 99 would be the highest number.
  MakeDir("cache/KWUpdates/11.0.0/Windows/ServicePacks/SP12");
  MakeDir("cache/KWUpdates/11.0.0/WinX64/ServicePacks/XP5");
  MakeDir("cache/KWUpdates/11.0.0/WinX64/ServicePacks/SP14b");
  Write("cache/KWUpdates/11.0.0/WinX64/ServicePacks/SP99", "a file, not a folder");
  MakeDir("cache/KWUpdates/11.0.0/Unix/ServicePacks/SP3");
  MakeDir("cache/KWUpdates/10.0.0/Windows/ServicePacks/notes");

  struct Case {
    std::string media;
    int osId;
    bool found;
    int servicePack;
    char minor;
  };
  // The first two cases share a media path and differ only in the system id. Id 3 reads the WinX64
  // folder and finds SP14b, so the id, not the last part of the path, decides which Windows folder
  // is searched.
  const Case cases[] = {
      {m_host.Sub("cache/KWMedia/11.0.0/Windows"), 1, true, 12, 0},
      {m_host.Sub("cache/KWMedia/11.0.0/Windows"), 3, true, 14, 'b'},
      {m_host.Sub("cache/KWMedia/11.0.0/Unix"), 16, true, 3, 0},
      {m_host.Sub("cache/KWMedia/10.0.0/Windows"), 1, false, 7, 0},  // no SP folder
      {m_host.Sub("cache/KWMedia/9.0.0/Windows"), 1, false, 7, 0},   // no ServicePacks folder
  };
  const kwfolder::Folder cache = Held("cache");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media + " " + std::to_string(c.osId));
    // A failed search must leave the 7 in place. The transaction id stays 1 whether or not a
    // service pack is found.
    _SPVersion sp("SP7", "", 0, 1, 2);
    EXPECT_EQ(c.found, getServicePackNumber(cache, c.media, c.osId, sp));
    EXPECT_EQ(c.servicePack, sp.servicePack);
    EXPECT_EQ(c.minor, sp.spMinor);
    EXPECT_EQ(1, sp.transactionId);
  }

  ClearLog();
  _SPVersion sp;
  EXPECT_FALSE(getServicePackNumber(cache, m_host.Sub("cache/KWMedia/9.0.0/Windows"), 1, sp));
  // The doubled slashes belong to the logged text. The match is literal, so a change in how the
  // path is joined breaks this expectation.
  EXPECT_NE(std::string::npos, Log().find("No Feature Release found " + m_host.Sub("cache") +
                                          "//KWUpdates/9.0.0//Windows/ServicePacks"));
}

// The media folder is read below the root its owner holds: a root renamed
// after it was taken is read where it stands, and nothing is read at its old
// name, not even what stands there now.
TEST_F(PatchNames, ServicePackIsReadBelowTheHeldRoot) {
  MakeDir("cache/KWUpdates/11.0.0/Windows/ServicePacks/SP12");
  const kwfolder::Folder cache = Held("cache");
  ASSERT_EQ(0, rename(m_host.Sub("cache").c_str(), m_host.Sub("moved").c_str()));
  // If the search went by name it would find SP40 here; the held folder still contains only SP12.
  MakeDir("cache/KWUpdates/11.0.0/Windows/ServicePacks/SP40");
  _SPVersion sp("SP7", "", 0, 1, 2);
  // The media path still spells the old root. Its part below that root is what gets looked up in
  // the held folder.
  EXPECT_TRUE(getServicePackNumber(cache, m_host.Sub("cache/KWMedia/11.0.0/Windows"), 1, sp));
  EXPECT_EQ(12, sp.servicePack);
}

// ---------------------------------------------------------------------------
// Files named through a link

// The small files of a software-cache folder named through a link: a link
// that stays in the cache is followed by every reader, one that leads out of
// it fails the reader with the refusal line (the reader's own failure), and
// nothing behind it is read.
TEST_F(PatchNames, FilesNamedThroughALinkAreReadInsideTheCacheAndRefusedOutsideIt) {
  const std::string cache = kwhost::SoftwareCacheRoot();
  kwtest::TempFolder outside("kwnames-out");
  // Both places get the same files, so any difference in the results comes from where the link
  // leads and not from the content.
  for (const std::string& base : {cache + "/store", outside.Path()}) {
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/attr.txt", "Key=val\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/Updates.txt", "linux-x8664_Upd_1\nWinX64_Upd_2\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/timestamp.txt", "UnixTime=42\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/checksum.txt", "abc123\n"));
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/crc.bin", "123456789"));
    // The file itself is never read. It is written so that the folders above it exist for the
    // search for a service pack.
    ASSERT_TRUE(kwtest::WriteTextFile(base + "/KWUpdates/11/Windows/ServicePacks/SP2/f", "f"));
  }
  // The target is relative and resolves from the link's own folder, so this one stays inside the
  // cache. The next link is absolute and leaves it.
  ASSERT_EQ(0, symlink("store", (cache + "/inside").c_str()));
  ASSERT_EQ(0, symlink(outside.Path().c_str(), (cache + "/out").c_str()));
  struct Row {
    const char* what;
    // Each reader is wrapped to give one text holding its result and what it read, so functions of
    // different shapes can share the loop below.
    std::function<std::string(const std::string& base)> read;
    std::string inside;  // what it gives through the link inside
    std::string out;     // what it gives through the link leading out
  };
  const std::vector<Row> rows = {
      {"attribute",
       [](const std::string& b) {
         // The start text shows that a refused read leaves the value alone, and the same holds for
         // the whole-file rows.
         std::string value = "none";
         const bool found = ReadAttrFromFile(b + "/attr.txt", "Key", value, 0);
         return std::to_string(found) + ":" + value;
       },
       "1:val", "0:none"},
      {"whole file",
       [](const std::string& b) {
         std::string text = "none";
         const bool read = ReadFileInString(b + "/attr.txt", text, 0, 1000);
         return std::to_string(read) + ":" + text;
       },
       "1:Key=val", "0:none"},
      {"whole file below the held cache",
       [&cache](const std::string& b) {
         kwfolder::Folder root;
         EXPECT_TRUE(kwfolder::Reach(cache, cache, kwfolder::kNone, root).IsSuccess());
         std::string text = "none";
         // Cutting off the cache path and one slash gives the name relative to the held root:
         // "inside/attr.txt" for the first link. The full path is passed next to it for messages.
         const bool read = ReadFileInString(root, b.substr(cache.size() + 1) + "/attr.txt",
                                            b + "/attr.txt", text, 0, 1000);
         return std::to_string(read) + ":" + text;
       },
       "1:Key=val", "0:none"},
      {"update list",
       [](const std::string& b) {
         std::vector<std::string> names;
         // The result is ignored because it is true even when no list could be opened; an empty
         // list of names is what shows the refusal.
         GetSPUpdatesNew(b.c_str(), &names);
         std::string text;
         for (const std::string& name : names) text += name + ";";
         return text;
       },
       "linux-x8664_Upd_1;WinX64_Upd_2;", ""},
      {"update list below the held cache",
       [&cache](const std::string& b) {
         kwfolder::Folder root;
         EXPECT_TRUE(kwfolder::Reach(cache, cache, kwfolder::kNone, root).IsSuccess());
         std::vector<std::string> names;
         GetSPUpdatesNew(root, b.substr(cache.size() + 1) + "/Updates.txt", b + "/Updates.txt",
                         &names);
         std::string text;
         for (const std::string& name : names) text += name + ";";
         return text;
       },
       "linux-x8664_Upd_1;WinX64_Upd_2;", ""},
      {"timestamp",
       [](const std::string& b) {
         std::string message;
         return std::to_string(ExtractTimestamp((b + "/timestamp.txt").c_str(), &message));
       },
       "42", "0"},
      {"checksum", [](const std::string& b) { return getChecksumFromFile(b + "/checksum.txt"); },
       "abc123", "0"},
      {"file CRC",
       [](const std::string& b) {
         unsigned int reg = 0;
         const int done = CRCCoderUnix().computeFileCRC32((b + "/crc.bin").c_str(), &reg);
         // The register holds the CRC before its final inversion, hence the "~". For the nine
         // digits this gives 0xCBF43926, the well-known CRC-32 check value. A refused file gives
         // -1 and leaves the register at 0, which prints as all bits set.
         return std::to_string(done) + ":" + std::to_string(~reg);
       },
       "0:" + std::to_string(0xCBF43926u), "-1:" + std::to_string(~0u)},
      {"service pack of a media folder",
       [&cache](const std::string& b) {
         kwfolder::Folder root;
         EXPECT_TRUE(kwfolder::Reach(cache, cache, kwfolder::kNone, root).IsSuccess());
         _SPVersion sp("SP7", "", 0, 1, 2);
         const bool found = getServicePackNumber(root, b + "/KWMedia/11/Windows", 1, sp);
         return std::to_string(found) + ":" + std::to_string(sp.servicePack);
       },
       "1:2", "0:7"},
  };
  const std::string refusal = kwfolder::RefusalLine(cache + "/out", outside.Path(), cache);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.read(cache + "/inside"), row.inside);
    // Cleared between the two reads, so the refusal found below can only come from the link that
    // leads out.
    ClearLog();
    EXPECT_EQ(row.read(cache + "/out"), row.out);
    EXPECT_NE(std::string::npos, Log().find(refusal)) << Log();
  }
}

// ---------------------------------------------------------------------------
// Timestamp and checksum files

TEST_F(PatchNames, Timestamps) {
  // Reading stops at a line this long, so the valid "UnixTime" line after it is never reached.
  const std::string overlong(300, 'z');
  struct Case {
    const char* name;
    std::string text;
    int64_t value;
    const char* message;  // "warning" stands for the "2 Warning" text
  };
  // The key ignores case and blanks around "=", and the last match wins. A stated time of 0 gives
  // no message, which is how it differs from a missing line. "ReducedPackage" is reported only
  // when a time was found; otherwise the warning takes its place. The value needs 64 bits, as
  // 99999999999 shows.
  const Case cases[] = {
      {"spaced", "unixtime = 1500000000\n", 1500000000, ""},
      {"reduced only", "ReducedPackage=1\n", 0, "warning"},
      {"reduced and time", "UnixTime=5\r\nxx reducedpackage=1 yy\r\n", 5, "-reduced-"},
      {"later wins", "UnixTime=5\nUNIXTIME=7\n", 7, ""},
      {"no equals", "UnixTime 5\n", 0, "warning"},
      {"zero counts as found", "UnixTime=0\n", 0, ""},
      {"beyond 32 bits", "UnixTime=99999999999\n", 99999999999LL, ""},
      {"long line stops", overlong + "\nUnixTime=5\n", 0, "warning"},
      {"empty", "", 0, "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("timestamp.txt", c.text);
    std::string message;
    EXPECT_EQ(c.value, ExtractTimestamp(path.c_str(), &message));
    std::string expected = c.message;
    if (expected == "warning")
      expected =
          "2 Warning: couldn't find the \"UnixTime=\" line in [" + path + "]; defaulting to zero";
    EXPECT_EQ(expected, message);
    // The message is optional, and leaving it out does not change the value.
    EXPECT_EQ(c.value, ExtractTimestamp(path.c_str(), nullptr));
  }

  std::string message;
  std::string missing = m_host.Sub("none.txt");
  // A missing file gives 0 like a missing line, so the message is what separates them: it starts
  // with "0" here and with "2 Warning" there.
  EXPECT_EQ(0, ExtractTimestamp(missing.c_str(), &message));
  EXPECT_EQ("0 There is no timestamp file at [" + missing + "]", message);
}

TEST_F(PatchNames, ChecksumFiles) {
  // The first word between blanks or line ends is returned as it is written and not converted to a
  // number, so the "0x" of the next case is kept.
  EXPECT_EQ("891568578", getChecksumFromFile(Write("sum1", "  891568578  more")));
  EXPECT_EQ("0x1234abcd", getChecksumFromFile(Write("sum2", "\n\t0x1234abcd\n")));
  // An empty file, a blank one and a missing one all give "0", so the result alone does not tell
  // them apart.
  EXPECT_EQ("0", getChecksumFromFile(Write("sum3", "")));
  EXPECT_EQ("0", getChecksumFromFile(Write("sum4", " \n ")));
  // No more of a word than a checksum companion may hold is read.
  EXPECT_EQ(std::string(256, '7'), getChecksumFromFile(Write("sum5", std::string(300, '7'))));
  ClearLog();
  EXPECT_EQ("0", getChecksumFromFile(m_host.Sub("none")));
  EXPECT_NE(std::string::npos,
            Log().find("Failed to access the file [" + m_host.Sub("none") + "] to read checksum"));
}

// ---------------------------------------------------------------------------
// List texts and version order

TEST_F(PatchNames, TruncatePatchString) {
  struct Case {
    const char* text;
    int maxLength;
    const char* result;
  };
  // The text is cut at its last comma until the rest fits, and then ",..." is added. "a,b,c,d"
  // with limit 4 drops to "a,b,c", still 5 long, and then to "a,b". The limit holds for the text
  // kept, so the result may be longer than it. A text exactly at the limit is unchanged, and a
  // negative limit acts like 0.
  const Case cases[] = {
      {"a,b,c,d", 4, "a,b,..."},
      {"a,b,c,d", 7, "a,b,c,d"},
      {"a,b", 5, "a,b"},
      {"abc,defghijk", 5, "abc,..."},
      // No comma left while still too long: cut at the limit.
      {"abcdefgh", 4, "abcd,..."},
      {"abcdefgh,i", 4, "abcd,..."},
      {"a,b", 0, ",..."},
      {"a,b", -1, ",..."},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_TRUE(TruncatePatchString(text, c.maxLength));
    EXPECT_EQ(c.result, text) << c.text << " / " << c.maxLength;
  }
}

TEST_F(PatchNames, CompareFirstLevelVersion) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Leading digits compare as numbers, so "9" is below "10" and "0011" equals "11". The rest
  // compares as text without regard to case, and a text with no leading number sorts below one
  // that has it. The nine-digit pair differs only in its ninth character and compares as equal.
  const Case cases[] = {
      {"9", "10", -1},
      {"10", "9", 1},
      {"11sp2", "11SP2", 0},
      {"11b", "11a", 1},
      {"123456789", "123456780", 0},
      {"", "", 0},
      {"abc", "ABD", -1},
      {"7x", "7", 1},
      {"11.0.0", "11.0.0", 0},
      {"0011", "11", 0},
      {"x", "1", -1},
  };
  for (const Case& c : cases) {
    int result = CompareFirstLevelVersion(c.a, c.b);
    // Only the sign is checked, so the function may return any positive or negative number.
    int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
    EXPECT_EQ(c.sign, sign) << c.a << " vs " << c.b;
  }
}

TEST_F(PatchNames, UnixUpdatePrefixOfAFolder) {
  std::string folder = MakeDir("updates");
  // Neither file can supply a prefix: one is no update name, and the other names an unknown
  // system. The call fails and leaves the text as it was.
  Write("updates/readme.txt", "x");
  Write("updates/foo_Update_1234", "x");
  std::string prefix = "untouched";
  EXPECT_FALSE(GetUnixUpdatePrefix(folder.c_str(), prefix));
  EXPECT_EQ("untouched", prefix);

  // The prefix is the name up to and including its last "_", without the number 17. The two
  // unusable files stay in the folder, so the result must not depend on the order in which the
  // entries are read.
  Write("updates/linux-x8664_Upd_17", "x");
  EXPECT_TRUE(GetUnixUpdatePrefix(folder.c_str(), prefix));
  EXPECT_EQ("linux-x8664_Upd_", prefix);

  prefix = "untouched";
  // A folder that does not exist is handled like one without a usable name.
  EXPECT_FALSE(GetUnixUpdatePrefix(m_host.Sub("missing").c_str(), prefix));
  EXPECT_EQ("untouched", prefix);
}
