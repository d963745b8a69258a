// The debug log on real log files: one whole line per call, rotation, a log
// moved or replaced, a forked child's lines, the threshold from the registry
// (a value out of its range replaced), a log that cannot be written said once
// on stderr, lines of many threads, streamed lines (whole, cut at their
// bound, within the log's size, never mixed with other lines), and the
// numbered placeholders of EvEvent.
#include "platform/EvDebug.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "support/RunUnprivileged.h"
#include "support/TempHostRoot.h"

namespace {

using kwtest::ReadTextFile;
using kwtest::TempHostRoot;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadTextFile(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string LogPath(const std::string& name) {
  return kwhost::Path("log/" + name + ".log");
}

TEST(EvDebug, UninitialisedLoggerWritesOneFullLinePerCall) {
  TempHostRoot host;
  EvDebug log;  // never initialised
  log.Debug("getServicePackNumber", "Unable to open directory [%s] with error: [%s]", "/c",
            "No such file");
  log.DebugLvl("[CopyPatchFiles]", 1, 205, "copied [%d] files\nsecond part", 3);
  log.DebugJob("LocalAUJobReqHandler", 42, "Registered %s", "UpdatePatches XML Msg");
  log.Error("SendReply", "Failed in sending XML message with error [%d:%s]", -5, "broken");
  log.debug("untagged %s", "line");
  log.debugLvl(1, 77, "levelled with job");

  std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
  ASSERT_EQ(lines.size(), 6u);
  std::regex head(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=(\d+) tid=(\d+) job=(-?\d+) L(\d+) (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[3].str(), "0");
  EXPECT_EQ(m[4].str(), "0");
  EXPECT_EQ(m[5].str(),
            "[getServicePackNumber] Unable to open directory [/c] with error: [No such file]");
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(m[3].str(), "205");
  EXPECT_EQ(m[4].str(), "1");
  EXPECT_EQ(m[5].str(), "[CopyPatchFiles] copied [3] files second part");
  ASSERT_TRUE(std::regex_match(lines[2], m, head));
  EXPECT_EQ(m[3].str(), "42");
  EXPECT_EQ(m[5].str(), "[LocalAUJobReqHandler] Registered UpdatePatches XML Msg");
  EXPECT_NE(
      lines[3].find("L0 ERROR [SendReply] Failed in sending XML message with error [-5:broken]"),
      std::string::npos);
  EXPECT_NE(lines[4].find("L0 untagged line"), std::string::npos);
  EXPECT_NE(lines[5].find("job=77 L1 levelled with job"), std::string::npos);
}

TEST(EvDebug, ALogIsRotatedAtItsSizeKeepingThreeOldFiles) {
  TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", 1));
  EvDebug log;
  const std::string text(100, 'x');
  for (int i = 0; i < 60; ++i) log.Error("Rotate", "line %03d %s", i, text.c_str());

  std::string path = LogPath("AutoInstall");
  std::vector<std::string> files = {path, path + ".1", path + ".2", path + ".3"};
  size_t lines = 0;
  for (const std::string& file : files) {
    std::string content = ReadTextFile(file);
    EXPECT_FALSE(content.empty()) << file;
    EXPECT_LE(content.size(), 1024u) << file;
    lines += Lines(file).size();
  }
  struct stat st;
  EXPECT_NE(::stat((path + ".4").c_str(), &st), 0) << "only three old files are kept";
  EXPECT_NE(ReadTextFile(path).find("line 059"), std::string::npos);
  EXPECT_NE(ReadTextFile(path + ".1").find("line 05"), std::string::npos);
  EXPECT_LT(lines, 60u) << "the oldest lines were dropped";
  EXPECT_GE(lines, 16u);
}

TEST(EvDebug, ALineGoesToTheFileAtTheLogPathWhenTheLogWasMovedOrReplaced) {
  // A thread keeps its log open between lines; each line still lands in the
  // file the path names at that moment, as another process's rotation, a
  // removal or a link put in its place leave it.
  TempHostRoot host;
  EvDebug log;
  const std::string path = LogPath("AutoInstall");
  const std::string moved = path + ".moved";
  const std::string target = host.Sub("elsewhere.txt");
  ASSERT_TRUE(kwtest::WriteTextFile(target, "untouched\n"));

  log.Debug("keep", "one");
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);  // rotated by someone else
  log.Debug("keep", "two");
  ASSERT_EQ(::unlink(path.c_str()), 0);  // removed
  log.Debug("keep", "three");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);  // a link in its place
  log.Debug("keep", "four");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  log.Debug("keep", "five");

  auto texts = [](const std::string& file) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(file)) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  };
  EXPECT_EQ(texts(moved), std::vector<std::string>{"one"});
  EXPECT_EQ(texts(path), std::vector<std::string>{"five"});
  EXPECT_EQ(ReadTextFile(target), "untouched\n") << "a line was written through the link";
}

// The log folder below the host root replaced by a link to an outside
// folder that holds a full log and older ones under the log's names: the
// lines are lost (said on stderr) rather than written there, and nothing
// outside is appended to, moved or made by a rotation.
TEST(EvDebug, ALinkInPlaceOfTheLogFolderLeadsNoLineAndNoRotationOutside) {
  TempHostRoot host;
  kwtest::TempFolder outside("kw-evdebug-outside");
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", 1));
  EvDebug log;
  log.Error("Rotate", "inside");  // the log folder made, the log kept open
  const std::string path = LogPath("AutoInstall");
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::map<std::string, std::string> kept = {{"AutoInstall.log", std::string(2000, 'o')},
                                                   {"AutoInstall.log.1", "one"},
                                                   {"AutoInstall.log.2", "two"}};
  for (const auto& file : kept)
    ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub(file.first), file.second));
  ASSERT_EQ(::rename(folder.c_str(), (folder + "-real").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), folder.c_str()), 0);
  const std::string text(100, 'x');
  for (int i = 0; i < 30; ++i) log.Error("Rotate", "line %03d %s", i, text.c_str());

  std::map<std::string, std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(outside.Path().c_str()), ::closedir);
  ASSERT_TRUE(dir);
  while (struct dirent* de = ::readdir(dir.get()))
    if (de->d_name[0] != '.') found[de->d_name] = ReadTextFile(outside.Sub(de->d_name));
  EXPECT_EQ(found, kept);
  EXPECT_EQ(Lines(folder + "-real/AutoInstall.log").size(), 1u);
}

TEST(EvDebug, AForkedChildWritesWithItsOwnRightsNotThroughItsParentsLog) {
  // The parent keeps its log open; a child that drops its rights after the
  // fork opens the log itself, and may not write to root's file.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop rights in the child";
  TempHostRoot host;
  EvDebug log;
  log.Debug("rights", "parent");
  // The child reaches the log, a file of root's that only root may write.
  ASSERT_EQ(::chmod(host.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(kwhost::Path("log").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(LogPath("AutoInstall").c_str(), 0644), 0);
  std::string failures = kwtest::RunUnprivileged([] {
    EvDebug(nullptr).Debug("rights", "child");
    return std::string();
  });
  EXPECT_EQ(failures, "");
  log.Debug("rights", "parent again");
  const std::string text = ReadTextFile(LogPath("AutoInstall"));
  EXPECT_NE(text.find("[rights] parent again"), std::string::npos);
  EXPECT_EQ(text.find("[rights] child"), std::string::npos) << text;
}

TEST(EvDebug, ThresholdComesFromTheRegistry) {
  {
    TempHostRoot host;  // default threshold 1
    EvDebug log;
    EXPECT_EQ(log.GetDebugLevel(), 1);
    log.DebugLvl("t", 0, "zero");
    log.DebugLvl("t", 1, "one");
    log.DebugLvl("t", 2, "two");
    log.DebugLvl("t", 10, "ten");
    std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("one"), std::string::npos);
  }
  {
    TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 8));
    EvDebug log;
    EXPECT_EQ(log.getDebugLevel(), 8);
    log.DebugLvl("t", 2, "two");
    log.DebugLvl("t", 8, "eight");
    log.DebugLvl("t", 10, "ten");
    std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("eight"), std::string::npos);
  }
}

// A threshold that is negative, not a number or above 1000 is not taken as
// another level: the default (1) for the first two, 1000 for the last.
TEST(EvDebug, AThresholdOutOfItsRangeTakesTheDefaultOrTheBound) {
  struct Case {
    const char* stored;
    int level;
  } cases[] = {{"-3", 1}, {"abc", 1}, {"5000", 1000}, {"-1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempHostRoot host;
    ASSERT_TRUE(kwtest::WriteTextFile(host.Sub("registry/Instance001/EventManager/.values"),
                                      std::string("n nDebugLevel=") + c.stored + "\n"));
    EvDebug log;
    EXPECT_EQ(log.getDebugLevel(), c.level);
    log.DebugLvl("t", 1, "one");
    log.DebugLvl("t", 1000, "thousand");
    log.DebugLvl("t", 1001, "beyond");
    const std::string text = ReadTextFile(LogPath("AutoInstall"));
    EXPECT_NE(text.find("] one"), std::string::npos) << text;
    EXPECT_EQ(text.find("] thousand") != std::string::npos, c.level == 1000) << text;
    EXPECT_EQ(text.find("] beyond"), std::string::npos) << text;
    const std::string said = std::string("Setting [EventManager/nDebugLevel] is [") + c.stored +
                             (c.level == 1000 ? "], above the range 0 to 1000: using "
                                              : "], not a whole number from 0 to 1000: using ") +
                             std::to_string(c.level);
    const size_t first = text.find(said);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(said, first + 1), std::string::npos) << text;
  }
}

// Every line of a log that cannot be written is lost: the process says so
// on stderr once, not per line, and its other logs are written.
TEST(EvDebug, ALogThatCannotBeWrittenIsSaidOnceOnStderr) {
  TempHostRoot host;
  ASSERT_EQ(::mkdir(host.Sub("log").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(LogPath("Blocked").c_str(), 0755), 0);  // a folder where the file belongs
  const std::string errors = host.Sub("stderr.txt");
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDERR_FILENO), STDERR_FILENO);
  ::close(file);
  EvDebug blocked;
  blocked.initialize(nullptr, EvDebug::getLogId("Blocked"), 0, false, "Blocked");
  EvDebug fine;
  for (int i = 0; i < 5; ++i) {
    blocked.Debug("t", "lost line %d", i);
    fine.Debug("t", "kept line %d", i);
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string said = ReadTextFile(errors);
  const std::string line = "cannot write the log " + LogPath("Blocked") + " (" +
                           std::strerror(EISDIR) + "): its lines are lost\n";
  const size_t first = said.find(line);
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
  EXPECT_EQ(said.size(), said.find(':') + 2 + line.size())
      << "one line, after the program's name: " << said;
  EXPECT_EQ(Lines(LogPath("AutoInstall")).size(), 5u);
}

TEST(EvDebug, InitialisedLoggersAndThreadInstances) {
  TempHostRoot host;
  EXPECT_EQ(EvDebug::getLogId("AutoInstall"), 0x719c66e9u);
  unsigned int otherId = EvDebug::getLogId("PatchDownload");
  EXPECT_EQ(otherId, EvDebug::getLogId("PatchDownload"));
  EXPECT_NE(otherId, 0x719c66e9u);

  EvDebugFileInstance instance;
  EXPECT_EQ(instance.m_handle, -1);
  EvDebug log(nullptr);
  EXPECT_FALSE(log.isInitialized());
  ASSERT_TRUE(log.initialize(&instance, otherId, 9, false, ""));
  EXPECT_TRUE(log.isInitialized());
  EXPECT_EQ(instance.m_logName, "PatchDownload");
  log.Debug("tag", "to the named log");  // job id of the logger
  EvDebug copy = log;
  copy.Debug("tag", "copy writes there too");
  std::vector<std::string> lines = Lines(LogPath("PatchDownload"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("job=9 "), std::string::npos);

  // An uninitialised logger on a thread that holds the instance writes to its log.
  {
    ThLvlEvDebugFileInstance hold(&instance);
    EXPECT_EQ(ThLvlEvDebugFileInstance::Current(), &instance);
    EvDebug local;
    local.Debug("helper", "through the thread's instance");
  }
  EXPECT_EQ(ThLvlEvDebugFileInstance::Current(), nullptr);
  EXPECT_EQ(Lines(LogPath("PatchDownload")).size(), 3u);
  EvDebug after;
  after.Debug("helper", "default log again");
  EXPECT_EQ(Lines(LogPath("AutoInstall")).size(), 1u);

  // A logger initialised on an instance that ends before it keeps working
  // (the instance is the caller's copy, as for the patch event sink).
  EvDebug outlives;
  {
    EvDebugFileInstance shortLived;
    ASSERT_TRUE(outlives.initialize(&shortLived, otherId, 3, false, ""));
  }
  outlives.Debug("tag", "after the instance ended");
  EXPECT_EQ(Lines(LogPath("PatchDownload")).size(), 4u);

  // An id without a known name has a log of its own.
  EvDebug unknown;
  ASSERT_TRUE(unknown.initialize(nullptr, 0x3aa77961u, 0, false, ""));
  unknown.Debug("fnKWCheckUpgradeNeededForClient", "INPUT:clientId %d", 4);
  EXPECT_EQ(Lines(LogPath("Log_3aa77961")).size(), 1u);
}

TEST(EvDebug, FormattingEntryUsesTheSecondTagPosition) {
  TempHostRoot host;
  EvDebug log;
  struct Caller {
    static void Call(EvDebug& d, int level, const char* tag, long long job, const char* tag2,
                     const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      d.handleMsgEventDebug_NEW(level, tag, 0, -1, job, tag2, fmt, args);
      va_end(args);
    }
  };
  Caller::Call(log, 0, nullptr, 42, "DebugJobTag", "value [%d]", 5);
  Caller::Call(log, 0, "DebugTag", 0, nullptr, "text [%s]", "x");
  std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("job=42 L0 [DebugJobTag] value [5]"), std::string::npos);
  EXPECT_NE(lines[1].find("L0 [DebugTag] text [x]"), std::string::npos);
}

TEST(EvDebug, LinesOfManyThreadsNeverMix) {
  TempHostRoot host;
  const int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      EvDebug log;
      for (int i = 0; i < kLines; ++i)
        log.Debug("thread", "T%d line %d %s", t, i, std::string(300, 'a' + t).c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex whole(R"(.* \[thread\] T(\d) line \d+ ([a-d])\2{299}$)");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(EvDebug, EveryLineNamesTheProcessAndThreadThatWroteIt) {
  // The ids are asked of the system once per thread: a second thread and a
  // child made by fork after lines were written still name themselves.
  TempHostRoot host;
  EvDebug log;
  log.Debug("ids", "main");
  int otherTid = 0;
  std::thread other([&] {
    otherTid = static_cast<int>(::gettid());
    EvDebug(nullptr).Debug("ids", "thread");
  });
  other.join();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log.Debug("ids", "child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  log.Debug("ids", "main again");

  std::regex head(R"(^.* pid=(\d+) tid=(\d+) job=\S+ L0 \[ids\] (.*)$)");
  std::map<std::string, std::pair<int, int>> ids;  // text -> pid, tid
  for (const std::string& line : Lines(LogPath("AutoInstall"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, head)) << line;
    ids[m[3].str()] = {std::stoi(m[1].str()), std::stoi(m[2].str())};
  }
  const int self = static_cast<int>(::getpid());
  const int selfTid = static_cast<int>(::gettid());
  using Ids = std::pair<int, int>;
  EXPECT_EQ(ids["main"], Ids(self, selfTid));
  EXPECT_EQ(ids["thread"], Ids(self, otherTid));
  EXPECT_EQ(ids["child"], Ids(static_cast<int>(child), static_cast<int>(child)));
  EXPECT_EQ(ids["main again"], Ids(self, selfTid));
}

// A text made by the test, handed to a streamed line in pieces of piece
// bytes; it fails (returns false) once failAt of its bytes were handed on.
class MadeText : public EvDebug::LineText {
 public:
  MadeText(size_t length, size_t piece, size_t failAt = std::string::npos)
      : text(Of(length)), m_piece(piece), m_failAt(failAt) {}
  // Letters with a line end every 10,000 bytes (the log shows it as a blank).
  static std::string Of(size_t length) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i)
      text[i] = i % 10000 == 9999 ? '\n' : static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
  }
  bool WriteTo(EvDebug::Pieces& pieces) override {
    ++calls;
    for (size_t at = 0; at < text.size(); at += m_piece) {
      if (at >= m_failAt) return false;
      if (!pieces.Take(text.data() + at, std::min(m_piece, text.size() - at))) return false;
    }
    return m_failAt == std::string::npos;
  }
  const std::string text;
  int calls = 0;

 private:
  size_t m_piece;
  size_t m_failAt;
};

// The lines of the log and its older files, oldest first; every file within
// maxBytes.
std::vector<std::string> LinesWithin(const std::string& name, size_t maxBytes) {
  std::vector<std::string> lines;
  const std::string path = LogPath(name);
  for (const std::string& file : {path + ".3", path + ".2", path + ".1", path}) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    EXPECT_LE(static_cast<size_t>(st.st_size), maxBytes) << file;
    for (std::string& line : Lines(file)) lines.push_back(std::move(line));
  }
  return lines;
}

// A streamed line is the line WriteLine writes with its whole text, whether
// the text fits the bytes held while it is measured or goes out in pieces;
// past the bound of a message (or of the log's size) it is cut, and the next
// line says how many bytes were left out.
TEST(EvDebug, AStreamedLineIsWholeUnderItsBoundAndCutPastItWithItsLine) {
  const size_t kb = 1024;
  struct Row {
    const char* what;
    size_t length, piece, dumpKb, logKb;
    size_t shown;  // npos: as many as the log's size leaves
  } rows[] = {
      {"short, held", 1000, 100, 1024, 10240, 1000},
      {"long, streamed", 300000, 4096, 1024, 10240, 300000},
      {"cut while held", 30000, 1000, 10, 10240, 10 * kb},
      {"cut while streamed", 300000, 65536, 100, 10240, 100 * kb},
      {"cut at the log's size", 300000, 4096, 1024, 128, std::string::npos},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempHostRoot host;
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nMessageDumpMaxKB", row.dumpKb));
    ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", row.logKb));
    EvDebug log;
    MadeText text(row.length, row.piece);
    ASSERT_TRUE(log.WriteStreamed(2, "Dump", 31, "head [", text, "] tail"));
    std::vector<std::string> lines = LinesWithin("AutoInstall", row.logKb * kb);
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines[0];
    const std::string head = "job=31 L2 [Dump] head [";
    const size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    ASSERT_GE(line.size(), at + head.size() + 6);
    ASSERT_EQ(line.substr(line.size() - 6), "] tail");
    std::string shown = line.substr(at + head.size(), line.size() - 6 - at - head.size());
    std::string expected = text.text.substr(0, shown.size());
    for (char& c : expected)
      if (c == '\n') c = ' ';
    EXPECT_TRUE(shown == expected) << "the text shown is not the text's start";
    if (row.shown != std::string::npos) {
      EXPECT_EQ(shown.size(), row.shown);
    } else {
      EXPECT_EQ(line.size() + 1, row.logKb * kb) << "the line fills a log file";
    }
    if (shown.size() == row.length) {
      EXPECT_EQ(lines.size(), 1u);
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    char cut[256];
    std::snprintf(cut, sizeof cut,
                  "job=31 L2 [Dump] Text of the line above cut after [%zu] of its [%zu] bytes: "
                  "[%zu] bytes left out (EventManager/nMessageDumpMaxKB [%zu], "
                  "EventManager/nLogFileMaxKB [%zu])",
                  shown.size(), row.length, row.length - shown.size(), row.dumpKb, row.logKb);
    EXPECT_NE(lines[1].find(cut), std::string::npos) << lines[1];
  }
}

// A text that cannot be made writes nothing, or no more than its cut line;
// a line above the threshold does not ask for its text.
TEST(EvDebug, AStreamedTextThatFailsOrIsNotWantedWritesNoLine) {
  TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nMessageDumpMaxKB", 64));
  EvDebug log;
  MadeText unwanted(1000, 100);
  EXPECT_TRUE(log.WriteStreamed(3, "Dump", 0, "[", unwanted, "]"));
  EXPECT_EQ(unwanted.calls, 0);
  for (size_t failAt : {size_t(0), size_t(5000), size_t(200000)}) {
    MadeText failing(300000, 1000, failAt);
    EXPECT_FALSE(log.WriteStreamed(2, "Dump", 0, "[", failing, "]")) << failAt;
  }
  // Only the one that failed past the bound left its line, cut without its count.
  std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size() - lines[0].find("[Dump] [") - 9, 64u * 1024);
}

// Whatever its lines (short ones, streamed texts cut or whole, a line longer
// than a file), no log file grows past its size: a line that would pass it
// goes into a fresh file.
TEST(EvDebug, NoLogFilePassesItsSizeByALine) {
  TempHostRoot host;
  const size_t logBytes = 128 * 1024;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", 128));
  EvDebug log;
  // Streamed and cut at the log's size, streamed whole, held whole.
  MadeText cut(300000, 4096), streamed(100000, 4096), held(20000, 512);
  const std::function<void()> steps[] = {
      [&] {
        for (int i = 0; i < 50; ++i)
          log.Debug("Short", "line %d %s", i, std::string(100, 's').c_str());
      },
      [&] { EXPECT_TRUE(log.WriteStreamed(2, "Dump", 0, "[", cut, "]")); },
      [&] { EXPECT_TRUE(log.WriteStreamed(2, "Dump", 0, "[", streamed, "]")); },
      [&] { EXPECT_TRUE(log.WriteStreamed(2, "Dump", 0, "[", held, "]")); },
      [&] { EXPECT_TRUE(log.WriteStreamed(2, "Dump", 0, "[", streamed, "]")); },
      [&] { log.WriteLine(1, "Long", 0, std::string(200000, 'l')); },
  };
  for (int round = 0; round < 2; ++round)
    for (size_t step = 0; step < std::size(steps); ++step) {
      SCOPED_TRACE("round " + std::to_string(round) + ", step " + std::to_string(step));
      steps[step]();
      LinesWithin("AutoInstall", logBytes);
    }
  std::vector<std::string> lines = LinesWithin("AutoInstall", logBytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("[Long] Text of the line above cut after ["), std::string::npos)
      << lines.back().substr(0, 300);
}

// Lines of several threads at once, each fitting a file alone: no log file
// passes its size, whichever lines meet at its end. Each round writes about
// three files' worth, so that every file it rotates is still kept to look at.
TEST(EvDebug, NoLogFilePassesItsSizeByALineWithSeveralThreads) {
  TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nLogFileMaxKB", 1));
  const int kThreads = 4, kLines = 6, kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&ready, t] {
        EvDebug log;
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i)
          log.Error("Rotate", "T%d line %d %s", t, i, std::string(90, 'a' + t).c_str());
      });
    for (std::thread& th : threads) th.join();
    LinesWithin("AutoInstall", 1024);
    if (::testing::Test::HasFailure()) break;
  }
}

// Lines of other threads wait while a streamed line goes out in its pieces:
// none lands inside it.
TEST(EvDebug, NoLineOfAnotherThreadLandsInsideAStreamedLine) {
  TempHostRoot host;
  ASSERT_TRUE(kwregistry::SeedNumber("EventManager", "nDebugLevel", 2));
  const int kThreads = 3, kLines = 300, kDumps = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      EvDebug log;
      for (int i = 0; i < kLines; ++i)
        log.Debug("thread", "T%d line %d %s", t, i, std::string(200, 'a' + t).c_str());
    });
  }
  threads.emplace_back([] {
    EvDebug log;
    for (int i = 0; i < kDumps; ++i) {
      MadeText text(200000, 512);
      EXPECT_TRUE(log.WriteStreamed(2, "dump", 0, "D [", text, "]"));
    }
  });
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = Lines(LogPath("AutoInstall"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + kDumps));
  std::regex thread(R"(.* \[thread\] T(\d) line \d+ ([a-c])\2{199}$)");
  std::string dump = MadeText::Of(200000);
  for (char& c : dump)
    if (c == '\n') c = ' ';
  dump = "[dump] D [" + dump + "]";
  size_t dumps = 0;
  for (const std::string& line : lines) {
    if (line.size() > 1000) {
      // No shorter than the dump, and nothing but the dump after the line's head.
      ++dumps;
      ASSERT_GT(line.size(), dump.size()) << "a line landed inside";
      ASSERT_LT(line.size(), dump.size() + 100) << "a line landed inside";
      ASSERT_TRUE(line.compare(line.size() - dump.size(), dump.size(), dump) == 0)
          << "a line landed inside";
    } else {
      ASSERT_TRUE(std::regex_match(line, thread)) << line;
    }
  }
  EXPECT_EQ(dumps, static_cast<size_t>(kDumps));
}

TEST(EvEvent, MajorEventFillsNumberedPlaceholders) {
  TempHostRoot host;
  EvEvent::RegisterEventText(0x44000156, "Receiving file on client {1} into folder {2} failed");
  EvEvent::MajorEvent(0x44000156, 0, 0x100, {"client7", "/opt/in"});
  EvEvent::MajorEvent(0x44000011, 0, 0x100);
  EvEvent ev;
  ev.MajorEvent(0x440000e0, 12, 0x100, {"a"});
  std::vector<std::string> lines = Lines(LogPath("Events"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(
      lines[0].find(
          "job=0 EVENT id=0x44000156 severity=0x100 Receiving file on client client7 into folder "
          "/opt/in failed"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("EVENT id=0x44000011 severity=0x100 Event 0x44000011"),
            std::string::npos);
  EXPECT_NE(lines[2].find("job=12 EVENT id=0x440000e0 severity=0x100 Event 0x440000e0 [a]"),
            std::string::npos);
}

}  // namespace
