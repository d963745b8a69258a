// Lines read with a bound: the reading itself at the edge of the bound, and
// every line reader of the library on a file with a line one byte over it.
#include "platform/KwLineRead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "KwPatchesCommon/UpdateCache.h"
#include "common/INIInfoForPatch.h"
#include "common/KwPatchNames.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "installcommon/CopyModeRecords.h"
#include "platform/KWJobCtrlClient.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

using kwio::LineRead;

struct Read {
  LineRead how;
  std::string line;
  bool operator==(const Read& o) const { return how == o.how && line == o.line; }
};

std::ostream& operator<<(std::ostream& out, const Read& r) {
  return out << static_cast<int>(r.how) << " [" << r.line << "]";
}

// Every line of text read with limit, from a C++ stream or from a file
// through a C stream, up to the end or the first line that is too long.
std::vector<Read> ReadAll(const std::string& text, size_t limit, bool fromFile) {
  std::vector<Read> out;
  std::istringstream in(text);
  FILE* file = fromFile ? std::tmpfile() : nullptr;
  if (file != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
  }
  for (;;) {
    std::string line;
    const LineRead how =
        fromFile ? kwio::ReadLine(file, line, limit) : kwio::ReadLine(in, line, limit);
    out.push_back({how, line});
    if (how != LineRead::kLine) break;
  }
  if (file != nullptr) std::fclose(file);
  return out;
}

TEST(KwLineRead, ALineIsHeldUpToItsBoundAndNoFurther) {
  const std::string nul("a\0b", 3);
  struct Row {
    const char* what;
    std::string text;
    std::vector<Read> reads;  // with a bound of 4
  };
  const std::vector<Row> rows = {
      {"nothing", "", {{LineRead::kEnd, ""}}},
      {"lines at the bound, the last without its line feed",
       "abcd\n\nxy\r\nwxyz",
       {{LineRead::kLine, "abcd"},
        {LineRead::kLine, ""},
        {LineRead::kLine, "xy\r"},
        {LineRead::kLine, "wxyz"},
        {LineRead::kEnd, ""}}},
      {"a line one byte over",
       "ab\nabcde\nz\n",
       {{LineRead::kLine, "ab"}, {LineRead::kTooLong, "abcd"}}},
      {"a carriage return counts", "abcd\r\n", {{LineRead::kTooLong, "abcd"}}},
      {"a zero byte is kept", nul + "\n", {{LineRead::kLine, nul}, {LineRead::kEnd, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ReadAll(row.text, 4, false), row.reads);
    EXPECT_EQ(ReadAll(row.text, 4, true), row.reads);
  }
  EXPECT_EQ(kwio::LongLineText("/x/y.ini", 3, 4),
            "Line [3] of file [/x/y.ini] is longer than [4] bytes, refusing the file.");
}

// Each line reader meets a file with a line one byte longer than the bound
// of a line: it refuses the file as it refuses one it cannot read, with the
// line that names the file and the line; the same file with that line at
// the bound is read.
class LineReaders : public ::testing::Test {
 protected:
  kwtest::TempHostRoot m_host;
};

int CountLogLines(const std::string& text) {
  std::istringstream in(kwtest::ReadTextFile(kwhost::Path("log/AutoInstall.log")));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

TEST_F(LineReaders, EveryLineReaderRefusesAFileWithALineOverTheBound) {
  struct Row {
    const char* reader;
    std::string file;
    std::string before;  // the lines before the long one
    std::string key;     // the long line's start, filled to its length
    std::string after;   // the lines after it
    size_t number;       // the long line's number
    bool overTaken;      // what the reader answers for the file with the long line
    // Reads the file; true when the reader took it.
    std::function<bool(const std::string& path)> read;
    size_t bound = kwio::kMaxLineBytes;
    const char* outcome = "refusing the file";  // of the line naming the long one
  };
  const std::vector<Row> rows = {
      {"copy-mode update INI", m_host.Sub("u1/Config/update.ini"), "[NAME]=WinX64_SP32-HotFix-9\n",
       "[REQUIRES]=", "[VERSION]=11.0.0(BUILD80)\n", 2, false,
       [](const std::string& path) {
         nPatchDownload::CPatchDebug sink;
         nPatchDownload::tSupportedUpdatesInCopy record;
         return nPatchDownload::CPatchInstallCommon::ReadConfigurationFromIniFile(path, record,
                                                                                  sink) == 0;
       }},
      {"media version file", m_host.Sub("media/version.txt"), "Version=11.0\n",
       "Comment=", "ServicePack=SP3\nSPTranID=7\n", 2, false,
       [](const std::string& path) {
         FullVersion version;
         return nPatchDownload::CPatchInstallCommon::GetMediaVersionFromFile(path, version);
       }},
      {"key of a version file", m_host.Sub("Base/Version.txt"), "", "Comment=", "ServicePack=SP3\n",
       1, false,
       [](const std::string& path) {
         std::string value;
         return ReadAttrFromFile(path, "ServicePack", value, 0) && value == "SP3";
       }},
      {"update description of the cache", m_host.Sub("cache/winx64_FR20_404.ini"), "[UPDATE]\n",
       "Comment=", "NAME=winx64_FR20_404\n", 2, false,
       [](const std::string& path) {
         KWUpdateCache cache(7, false);
         INIInfoForPatch info;
         info.name = "winx64_FR20_404";
         return cache.ReadNewUpdateINIFile(info, path.substr(0, path.rfind('/'))) == 1;
       }},
      // A mark naming no owner that can be read: the job counts as running.
      {"running mark of a job", m_host.Sub("jobs/77.running"), "", "1", "", 1, true,
       [](const std::string&) { return kwjobs::IsJobRunning(77); }},
      // Only the long line is not read; the key is not written again.
      {"value file of a registry key", kwregistry::KeyFolder("Instance001", "Lines") + "/.values",
       "s sBefore=b\n", "s sLong=", "n nAfter=5\n", 2, false,
       [](const std::string& path) {
         KWPlatformInfo info;
         std::string before;
         EXPECT_EQ(info.getString("Lines", "sBefore", &before), 1);
         EXPECT_EQ(before, "b");
         int after = 0;
         EXPECT_EQ(info.getRegInt("Lines", "nAfter", &after), 1);
         EXPECT_EQ(after, 5);
         const std::string file = kwtest::ReadTextFile(path);
         const bool written = info.setString("Lines", "sOther", "o") == 1;
         EXPECT_EQ(kwtest::ReadTextFile(path) == file, !written);
         std::string text;
         return info.getString("Lines", "sLong", &text) == 1 && written;
       },
       kwregistry::kMaxValueLineBytes, "not reading it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reader);
    const std::string& path = row.file;
    const std::string text = kwio::LongLineText(path, row.number, row.bound, row.outcome);
    auto write = [&](size_t length) {
      std::string line = row.key + std::string(length - row.key.size(), 'x');
      ASSERT_TRUE(kwtest::WriteTextFile(path, row.before + line + "\n" + row.after));
    };
    write(row.bound);
    EXPECT_TRUE(row.read(path));
    EXPECT_EQ(CountLogLines(text), 0);
    write(row.bound + 1);
    EXPECT_EQ(row.read(path), row.overTaken);
    EXPECT_EQ(CountLogLines(text), 1);
  }
}

}  // namespace
