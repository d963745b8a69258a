// The dump of a whole message in the debug log (KwLogMessageText) on real log
// files: under its bound the line holds, byte for byte, the XML text of the
// message with its secrets masked (the masked message built by the test and
// encoded whole); past its bound it is cut with a line saying how many bytes
// were left out, no log file passes its size, and no secret reaches the log
// whether the text is held or streamed.
#include "patchclient/KwMessageLogText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/AnswerProbe.h"
#include "support/TempHostRoot.h"

namespace {

using Message = std::unique_ptr<CNMessageBase>;

const char kPassword[] = "pa55word";

// An inventory answer of files entries of 255-character names; its download
// URL and every hundredth file's name carry credentials and a query. masked:
// the message as the log must show it, written here by hand.
Message Inventory(size_t files, bool masked) {
  auto answer = std::make_unique<UpdatePatches::CacheOpReq>();
  answer->setOpJobId(7);
  answer->setCacheOpcode(5);
  answer->setJobControlText("control");
  UpdatePatches::AkamaiDownloadParams params;
  params.setDownloadConfigURL(masked ? "https://*****@dc.example.com/cfg.xml?*****"
                                     : "https://user:pa55word@dc.example.com/cfg.xml?sig=t0ken");
  answer->setDownloadParams(params);
  UpdatePatches::FilesForOS os;
  os.setOsId(3);
  CNObjectList* list = os.makeLooseUpdateFiles();
  for (size_t i = 0; i < files; ++i) {
    const std::string number = std::to_string(i);
    auto file = std::make_unique<UpdatePatches::File>();
    if (i % 100 == 50)
      file->setName((masked ? "https://*****@host/f" : "https://u:pa55word@host/f") + number);
    else
      file->setName(std::string(255 - number.size(), 'n') + number);
    file->setChecksum(std::to_string(i * 2654435761u % 4294967291u));
    list->push_back(std::move(file));
  }
  UpdatePatches::FilesForRel release;
  release.setReleaseId(15);
  release.addOsFiles(os);
  answer->addReleaseFilesList(release);
  return answer;
}

// A push option's credentials: the password enciphered.
Message Credentials(bool masked) {
  auto job = std::make_unique<TMMsg::JobOption>();
  KwSecurity::Credentials* credentials =
      job->makeOptions()->makePushOptions()->makePushClientAuth();
  credentials->setUserName("operator");
  credentials->setPassword(masked ? "*****" : kPassword);
  return job;
}

// A self-patching order: its client setup masked whole.
Message SelfPatching(bool masked) {
  auto order = std::make_unique<UpdatePatches::SelfPatchingReq>();
  UpdatePatches::PerformOperationOnRemoteClient operation;
  KWInstallManager::ClientSetup setup;
  setup.setInstance(masked ? "*****" : "Instance001-pa55word");
  operation.setClientSetup(setup);
  operation.setJobId(42);
  order->setOperation(operation);
  return order;
}

// A remote registry operation: the value's text masked, its number left out.
Message Registry(bool masked) {
  auto request = std::make_unique<UpdatePatches::PerformRegKeyOperation>();
  UpdatePatches::RegKey key;
  key.setSection("Holdwright");
  key.setKeyName("sSWCacheSyncInProgress");
  key.setStringValue(masked ? "*****" : kPassword);
  if (!masked) key.setIntValue(8675309);
  UpdatePatches::RegKeyOperation operation;
  operation.setRegKey(key);
  operation.setOperation(1);
  request->addOperations(operation);
  return request;
}

// A message of a tag the catalogue does not hold: an enciphered field.
Message Generic(bool masked) {
  auto message = std::make_unique<CNMessageBase>(CNMessageBase::ByTag(), 0x17abcdef);
  message->setpstring(0x123456, masked ? "*****" : kPassword);
  message->setstring(0x123457, "visible");
  return message;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string LogPath() {
  return kwhost::Path("log/AutoInstall.log");
}

std::string Encoded(const CNMessageBase& message) {
  std::string text;
  EXPECT_TRUE(kwxml::Encode(message, text).IsSuccess());
  return text;
}

// Under its bound, the dump is the text of the masked message, whole, held
// or streamed (an inventory of 2,000 long names is about 650 KB).
TEST(MessageDump, ADumpUnderItsBoundIsTheMaskedTextByteForByte) {
  struct Row {
    const char* what;
    std::function<Message(bool)> make;
  } rows[] = {
      {"an inventory, streamed", [](bool masked) { return Inventory(2000, masked); }},
      {"credentials", Credentials},
      {"a client setup", SelfPatching},
      {"a registry value", Registry},
      {"a message of an unknown tag", Generic},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kwtest::TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
    EvDebug log;
    Message message = row.make(false);
    const std::string before = Encoded(*message);
    ASSERT_TRUE(KwLogMessageText(log, "Dump", 2, 7, "Sent [", *message, "]"));
    const std::string expected = "job=7 L2 [Dump] Sent [" + Encoded(*row.make(true)) + "]";
    std::vector<std::string> lines = Lines(kwtest::ReadTextFile(LogPath()));
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_GE(lines[0].size(), expected.size());
    EXPECT_TRUE(lines[0].compare(lines[0].size() - expected.size(), expected.size(), expected) == 0)
        << lines[0].substr(0, 600);
    EXPECT_EQ(lines[0].find(kPassword), std::string::npos);
    EXPECT_EQ(Encoded(*message), before) << "the message itself is unchanged";
  }
}

// Past its bound (100 KB here), a dump is cut there with a line saying how
// many bytes were left out; the text up to the cut is the masked message's,
// no secret of the message reaches the log, and no log file (256 KB here)
// passes its size, however many dumps it takes.
TEST(MessageDump, ADumpPastItsBoundIsCutWithItsLineAndNoFilePassesItsSize) {
  kwtest::TempHostRoot host;
  const size_t bound = 100 * 1024, logBytes = 256 * 1024;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nMessageDumpMaxKB", 100));
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", 256));
  Message answer = Inventory(8000, false);
  const std::string masked = Encoded(*Inventory(8000, true));
  ASSERT_GT(masked.size(), 20 * bound);
  EvDebug log;
  const int kDumps = 4;
  for (int i = 0; i < kDumps; ++i) {
    ASSERT_TRUE(KwLogMessageText(log, "GetCacheInfo", 10, 90 + i, "Cache operation response is [",
                                 *answer, "]"));
  }
  std::vector<std::string> lines;
  const std::string path = LogPath();
  for (const std::string& file : {path + ".3", path + ".2", path + ".1", path}) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    EXPECT_LE(static_cast<size_t>(st.st_size), logBytes) << file;
    const std::string text = kwtest::ReadTextFile(file);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << file;
    for (std::string& line : Lines(text)) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), 2u * kDumps);
  char cut[200];
  std::snprintf(cut, sizeof cut,
                "Text of the line above cut after [%zu] of its [%zu] bytes: [%zu] bytes left out",
                bound, masked.size(), masked.size() - bound);
  for (int i = 0; i < kDumps; ++i) {
    const std::string head =
        "job=" + std::to_string(90 + i) + " L10 [GetCacheInfo] Cache operation response is [";
    const std::string& dump = lines[2 * i];
    const size_t at = dump.find(head);
    ASSERT_NE(at, std::string::npos) << dump.substr(0, 300);
    EXPECT_TRUE(dump.substr(at + head.size()) == masked.substr(0, bound) + "]");
    EXPECT_NE(lines[2 * i + 1].find(cut), std::string::npos) << lines[2 * i + 1];
  }
}

// A message that cannot be written as XML gives false and no line, whether
// its level is in force or not.
TEST(MessageDump, AMessageThatCannotBeWrittenLeavesNoLine) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
  EvDebug log;
  CNMessageBase classless;
  classless.setstring(0x123457, "text");
  EXPECT_FALSE(KwLogMessageText(log, "Dump", 2, 0, "[", classless, "]"));
  EXPECT_FALSE(KwLogMessageText(log, "Dump", 10, 0, "[", classless, "]"));
  Message fine = Generic(false);
  EXPECT_TRUE(KwLogMessageText(log, "Dump", 10, 0, "[", *fine, "]"));
  struct stat st;
  EXPECT_TRUE(::stat(LogPath().c_str(), &st) != 0 || st.st_size == 0);
}

// An answer of 150,000 files of 255-character names (about 51 MB of text)
// written whole into the debug log at level 10 before it is sent, as a cache
// host at that level dumps its answers, in a process running the C library's
// allocator as the host service sets it (kwanswerprobe, built without the
// sanitizers): the dump goes into the log as it is encoded and is cut at its
// bound, so the process's peak stays where sending alone puts it (no copy
// of the message, nor of its text), and the log file within its size.
TEST(MessageDump, ALevelTenDumpOfALargeAnswerCostsNoCopyOfIt) {
  kwtest::TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 10));
  kwtest::AnswerProbeFigures f;
  ASSERT_TRUE(kwtest::RunAnswerProbe({"--dump", "150000"}, f));
  const long mb = 1024;  // kB
  EXPECT_GT(f.built - f.rest, 50 * mb) << f.out;
  EXPECT_GT(f.sent, 1000000u) << f.out;
  EXPECT_LT(f.peak - f.built, 24 * mb) << f.out;
  const std::string text = kwtest::ReadTextFile(LogPath());
  EXPECT_LE(text.size(), 10240u * 1024);
  EXPECT_NE(text.find("L10 [GetCacheInfo] Cache operation response is [<msg "), std::string::npos);
  EXPECT_NE(text.find("Text of the line above cut after [1048576] of its ["), std::string::npos);
}

}  // namespace
