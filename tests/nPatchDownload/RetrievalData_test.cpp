// The data-manager base and typed XML loading: the maintenance-release packs
// of one configuration never answer for the next, and every way an XML file
// can fail to load is a false result and one log line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "nPatchDownload/XmlFileReader.h"
#include "platform/KwHost.h"
#include "RetrievalTestKit.h"
#include "support/TempHostRoot.h"

using namespace retrievaltest;

namespace {

struct LineLogger {
  void Debug(const char* tag, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back(std::string(tag) + ": " + text);
  }
  std::vector<std::string> lines;
};

}  // namespace

TEST(PatchDataManager, EachPackListStartsFromAnEmptyCache) {
  patchtest::Host host;
  CPatchDebug events;
  UpdatePatches::RegisterSubsystem();
  TestDataManager data(events);
  const FullVersion version = Level(20, 512, 5);
  const std::string first = host.Sub("first.xml");
  kwtest::WriteTextFile(first, PackConfig(20, 512, 5));
  IPatchDataManager::tUpdatePackSet packs;
  ASSERT_EQ(0, data.GetAllCUPacksList(first, version, &packs, nullptr));
  EXPECT_EQ(1u, data.GetCUPackConfig().packs.size());
  // A configuration for another level lists nothing for this one.
  const std::string other = host.Sub("other.xml");
  kwtest::WriteTextFile(other, PackConfig(16, 400, 2));
  ASSERT_EQ(0, data.GetAllCUPacksList(other, version, nullptr, nullptr));
  EXPECT_TRUE(data.GetCUPackConfig().packs.empty());
  // So does one that cannot be read.
  ASSERT_EQ(0, data.GetAllCUPacksList(first, version, nullptr, nullptr));
  EXPECT_NE(0, data.GetAllCUPacksList(host.Sub("missing.xml"), version, nullptr, nullptr));
  EXPECT_TRUE(data.GetCUPackConfig().packs.empty());
}

TEST(LoadXMLFromFile, LineEndsDoNotMatterAndFailuresAreOneLine) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  const std::string text = PackConfig(20, 512, 5);
  std::string crlf;
  for (char c : text) {
    if (c == '>') {
      crlf += ">\r\n";
    } else {
      crlf += c;
    }
  }
  kwtest::WriteTextFile(host.Sub("crlf.xml"), crlf);
  kwtest::WriteTextFile(host.Sub("garbage.xml"), "<AvailableCumulativeUpdatePacks><unclosed");
  kwtest::WriteTextFile(host.Sub("other-class.xml"), "<SomethingElse a=\"1\"/>");
  // A file larger than a description may be (256 MiB) is refused unread:
  // sparse, it takes no disk.
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("huge.xml"), "<"));
  ASSERT_EQ(0, truncate(host.Sub("huge.xml").c_str(), 3ll << 30));
  {
    LineLogger log;
    UpdatePatches::AvailableCumulativeUpdatePacks config;
    EXPECT_TRUE(nPatchDownload::loadXMLFromFile(host.Sub("crlf.xml"), config, log));
    ASSERT_NE(nullptr, config.getPacksPerVersion());
    EXPECT_EQ(1u, config.getPacksPerVersion()->size());
    EXPECT_TRUE(log.lines.empty());
  }
  for (const char* name : {"missing.xml", "garbage.xml", "other-class.xml", "huge.xml"}) {
    SCOPED_TRACE(name);
    LineLogger log;
    UpdatePatches::AvailableCumulativeUpdatePacks config;
    EXPECT_FALSE(nPatchDownload::loadXMLFromFile(host.Sub(name), config, log));
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(0u, log.lines[0].find("loadXMLFromFile: "));
    if (std::string(name) == "huge.xml") {
      EXPECT_NE(std::string::npos, log.lines[0].find("larger than the 268435456 bytes"));
    }
  }
}

// A file named through a link that leads out of the configured root it lies
// below is refused, not read: the failure's one line names the link; the
// same file reached through a link that stays inside is read.
TEST(LoadXMLFromFile, AFileBehindALinkLeadingOutOfItsRootIsRefusedAloud) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  kwtest::TempFolder outside;
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("config.xml"), PackConfig(20, 512, 5)));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("inside/config.xml"), PackConfig(20, 512, 5)));
  ASSERT_EQ(0, symlink(outside.Sub("config.xml").c_str(), host.Sub("out.xml").c_str()));
  ASSERT_EQ(0, symlink(host.Sub("inside/config.xml").c_str(), host.Sub("in.xml").c_str()));
  {
    LineLogger log;
    UpdatePatches::AvailableCumulativeUpdatePacks config;
    EXPECT_FALSE(nPatchDownload::loadXMLFromFile(host.Sub("out.xml"), config, log));
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(0u, log.lines[0].find("loadXMLFromFile: Failed to read file [" + host.Sub("out.xml") +
                                    "], error [18:Refusing link ["))
        << log.lines[0];
    EXPECT_EQ(nullptr, config.getPacksPerVersion());
  }
  LineLogger log;
  UpdatePatches::AvailableCumulativeUpdatePacks config;
  EXPECT_TRUE(nPatchDownload::loadXMLFromFile(host.Sub("in.xml"), config, log));
  EXPECT_TRUE(log.lines.empty());
}

// The form for a folder its owner holds reads the file below that folder,
// wherever the folder now stands (renamed away and another put at its name
// after the hold), with loadXMLFromFile's lines for what is not read: a
// missing file, a folder in its place, a link leading out of the root
// (refused aloud), a folder whose reach failed.
TEST(LoadXMLFromFolder, ReadsBelowTheFolderHeldWithTheLinesOfTheFile) {
  patchtest::Host host;
  UpdatePatches::RegisterSubsystem();
  kwtest::TempFolder outside;
  ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub("config.xml"), PackConfig(20, 512, 5)));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("media/config.xml"), PackConfig(20, 512, 5)));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("media/sub/x.xml/keep"), ""));
  ASSERT_EQ(0, symlink(outside.Sub("config.xml").c_str(), host.Sub("media/out.xml").c_str()));
  ASSERT_EQ(0, symlink("config.xml", host.Sub("media/in.xml").c_str()));
  kwfolder::Folder media;
  const CTqError held = kwhost::HoldRootFromOutside(host.Sub("media"), kwfolder::kNone, media);
  ASSERT_FALSE(held.IsError()) << held.AsString();
  ASSERT_EQ(0, rename(host.Sub("media").c_str(), host.Sub("media-held").c_str()));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("media/config.xml"), "<unclosed"));
  ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("media/in.xml"), "<unclosed"));
  const std::string named = host.Sub("media") + "/";
  for (const char* name : {"config.xml", "in.xml"}) {
    SCOPED_TRACE(name);
    LineLogger log;
    UpdatePatches::AvailableCumulativeUpdatePacks config;
    EXPECT_TRUE(nPatchDownload::loadXMLFromFolder(held, media, name, named + name, config, log));
    ASSERT_NE(nullptr, config.getPacksPerVersion());
    EXPECT_EQ(1u, config.getPacksPerVersion()->size());
    EXPECT_TRUE(log.lines.empty()) << log.lines[0];
  }
  struct Row {
    const char* name;
    CTqError reached;
    std::string line;  // how the one line starts
  };
  const std::vector<Row> rows = {
      {"missing.xml", CTqError(), "Input XML file [" + named + "missing.xml] does not exist"},
      {"sub/x.xml", CTqError(), "Input XML file [" + named + "sub/x.xml] does not exist"},
      {"out.xml", CTqError(),
       "Failed to read file [" + named + "out.xml], error [18:Refusing link ["},
      {"config.xml", CTqError::FromErrno(ENOENT, host.Sub("media")),
       "Input XML file [" + named + "config.xml] does not exist"},
      {"config.xml", CTqError::FromErrno(EACCES, host.Sub("media")),
       "Failed to read file [" + named + "config.xml], error [13:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.reached.AsString());
    LineLogger log;
    UpdatePatches::AvailableCumulativeUpdatePacks config;
    EXPECT_FALSE(nPatchDownload::loadXMLFromFolder(row.reached, media, row.name, named + row.name,
                                                   config, log));
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ(0u, log.lines[0].find("loadXMLFromFile: " + row.line)) << log.lines[0];
    EXPECT_EQ(nullptr, config.getPacksPerVersion());
  }
}
