// Job control backed by files under the host root.
#include "platform/KWJobCtrlClient.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/KwClock.h"
#include "platform/KwHost.h"
#include "support/TempHostRoot.h"

namespace {

// A fresh host root for each test.
class JobCtrlTest : public ::testing::Test {
 protected:
  kwtest::TempHostRoot m_host;
  const std::string m_root = m_host.Path();
};

// A process id that is certainly not running: a child that has been reaped.
int64_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

TEST_F(JobCtrlTest, QueryFollowsTheRunningMark) {
  KWJobQuery q;
  ASSERT_TRUE(q.init(nullptr));
  EXPECT_FALSE(q.isJobRunning(205));
  ASSERT_TRUE(kwjobs::MarkJobRunning(205));
  EXPECT_TRUE(q.isJobRunning(205));
  EXPECT_FALSE(q.isJobRunning(206));
  EXPECT_TRUE(std::filesystem::is_regular_file(m_root + "/jobs/205.running"));
  ASSERT_TRUE(kwjobs::MarkJobEnded(205));
  EXPECT_FALSE(q.isJobRunning(205));
  EXPECT_TRUE(kwjobs::MarkJobEnded(205));  // nothing left: fine
  // Job 0 is never running and cannot be marked.
  EXPECT_FALSE(kwjobs::MarkJobRunning(0));
  EXPECT_FALSE(q.isJobRunning(0));
}

// The jobs folder below the host root replaced by a link to an outside
// folder that holds files under the job files' names: the removals and the
// writes of job files fail rather than reach there, and the outside files
// stay as they were.
TEST_F(JobCtrlTest, ALinkInPlaceOfTheJobsFolderLeadsNoChangeOutside) {
  kwtest::TempFolder outside("kw-jobs-outside");
  const std::map<std::string, std::string> kept = {
      {"31.running", "1\n"}, {"31.quit", "quit\n"}, {"32.quit", "keep\n"}};
  for (const auto& file : kept)
    ASSERT_TRUE(kwtest::WriteTextFile(outside.Sub(file.first), file.second));
  ASSERT_TRUE(kwjobs::MarkJobRunning(30));  // the jobs folder made
  const std::string jobs = m_root + "/jobs";
  ASSERT_EQ(::rename(jobs.c_str(), (jobs + "-real").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), jobs.c_str()), 0);
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"job ended", [] { return kwjobs::MarkJobEnded(31); }},
      {"quit cleared", [] { return kwjobs::ClearQuit(31); }},
      {"quit asked", [] { return kwjobs::RequestQuit(32); }},
      {"job running", [] { return kwjobs::MarkJobRunning(33); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(outside.Path()))
      found[entry.path().filename().string()] = kwtest::ReadTextFile(entry.path().string());
    EXPECT_EQ(found, kept);
  }
}

TEST_F(JobCtrlTest, MarkOfAGoneOwnerIsNotRunning) {
  ASSERT_TRUE(kwjobs::MarkJobRunning(7, DeadPid()));
  EXPECT_FALSE(kwjobs::IsJobRunning(7));
  ASSERT_TRUE(kwjobs::MarkJobRunning(7, getpid()));
  EXPECT_TRUE(kwjobs::IsJobRunning(7));
  // Whatever the file holds, it never reads as another folder's file.
  std::ofstream(m_root + "/jobs/8.running") << "garbage\n";
  EXPECT_TRUE(kwjobs::IsJobRunning(8));  // no owner recorded: the job manager's mark
}

TEST_F(JobCtrlTest, ClientLifecycle) {
  KWJobCtrlClient c(0);
  EXPECT_EQ(c.checkQuitFlag(), 0);  // not attached
  EXPECT_EQ(c.Init2(0, "mh", 7, 1, "text", "client"), 0);
  ASSERT_NE(c.Init2(301, "mh", 7, 1, "text", "client"), 0);
  EXPECT_EQ(c.Init2(301, "mh", 7, 1, "text", "client"), 0);  // once only
  EXPECT_EQ(c.getJobId(), 301u);
  EXPECT_TRUE(kwjobs::IsJobRunning(301));  // marked by this process
  EXPECT_EQ(c.checkQuitFlag(), 0);
  ASSERT_TRUE(kwjobs::RequestQuit(301));
  EXPECT_NE(c.checkQuitFlag(), 0);
  EXPECT_TRUE(kwjobs::ClearQuit(301));
  EXPECT_EQ(c.checkQuitFlag(), 0);
  EXPECT_EQ(c.finishedWorkWithoutExit(120000), 0);
  EXPECT_FALSE(kwjobs::IsJobRunning(301));  // its own mark is removed
}

TEST_F(JobCtrlTest, ClientLeavesAMarkItDidNotMake) {
  ASSERT_TRUE(kwjobs::MarkJobRunning(400));
  {
    KWJobCtrlClient c;
    ASSERT_NE(c.Init2(400, "mh", 7, 4, "", ""), 0);
    c.finishedWork(120000);
  }
  EXPECT_TRUE(kwjobs::IsJobRunning(400));
  {
    KWJobCtrlClient c;
    ASSERT_NE(c.Init2(401, "mh", 7, 4, "", ""), 0);
    EXPECT_TRUE(kwjobs::IsJobRunning(401));
  }  // destroyed without finishedWork: its mark goes too
  EXPECT_FALSE(kwjobs::IsJobRunning(401));
}

TEST_F(JobCtrlTest, SeenAcrossProcesses) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    int rc = 1;
    {
      KWJobCtrlClient c;
      if (c.Init2(900, "mh", 7, 1, "", "") != 0) {
        char ch = 'R';
        if (write(toParent[1], &ch, 1) == 1) {
          // Work until the job is asked to quit (bounded).
          for (int i = 0; i < 20000 && c.checkQuitFlag() == 0; ++i) usleep(1000);
          if (c.checkQuitFlag() != 0) rc = 0;
        }
        c.finishedWorkWithoutExit(120000);
      }
    }
    _exit(rc);
  }
  close(toParent[1]);
  close(toChild[0]);
  char ch = 0;
  ASSERT_EQ(read(toParent[0], &ch, 1), 1);
  KWJobQuery q;
  q.init(nullptr);
  EXPECT_TRUE(q.isJobRunning(900));  // marked by the child, with its process id
  ASSERT_TRUE(kwjobs::RequestQuit(900));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(q.isJobRunning(900));
  close(toParent[0]);
  close(toChild[1]);
}

// Within 100 ms of host time the quit file is looked at once: a quit file
// written meanwhile (here directly, as another process would) is noticed at
// the next look after that time, and from then on stays noticed until this
// process clears it. A quit asked for by this process is seen at once.
TEST_F(JobCtrlTest, QuitFileIsLookedAtOncePerTenthOfASecond) {
  // Host time runs a thousand times slower than real time: the 100 ms last
  // 100 s, whatever the machine's load; ShiftMs stands for time passing.
  struct SlowClock {
    const double scale = kwclock::Scale();
    int64_t shifted = 0;
    SlowClock() { kwclock::SetScale(1000.0); }
    ~SlowClock() {
      kwclock::ShiftMs(-shifted);
      kwclock::SetScale(scale);
    }
    void Pass(int64_t ms) {
      kwclock::ShiftMs(ms);
      shifted += ms;
    }
  } clock;
  const std::string quitFile = m_root + "/jobs/310.quit";
  KWJobCtrlClient c;
  ASSERT_NE(c.Init2(310, "mh", 7, 1, "", ""), 0);
  EXPECT_EQ(c.checkQuitFlag(), 0);
  ASSERT_TRUE(kwtest::WriteTextFile(quitFile, "quit\n"));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(c.checkQuitFlag(), 0) << "look " << i;
    ASSERT_FALSE(kwjobs::IsQuitRequested(310)) << "look " << i;
  }
  clock.Pass(100);
  EXPECT_NE(c.checkQuitFlag(), 0);
  EXPECT_TRUE(kwjobs::IsQuitRequested(310));

  // Seen stays seen, even when the file goes by other hands.
  ASSERT_EQ(0, unlink(quitFile.c_str()));
  clock.Pass(1000);
  EXPECT_NE(c.checkQuitFlag(), 0);
  EXPECT_TRUE(kwjobs::IsQuitRequested(310));

  // Cleared here: gone at once; asked for here: seen at once.
  ASSERT_TRUE(kwtest::WriteTextFile(quitFile, "quit\n"));
  EXPECT_TRUE(kwjobs::ClearQuit(310));
  EXPECT_EQ(c.checkQuitFlag(), 0);
  EXPECT_FALSE(kwjobs::IsQuitRequested(310));
  ASSERT_TRUE(kwjobs::RequestQuit(310));
  EXPECT_NE(c.checkQuitFlag(), 0);
  // Another job's flag is its own.
  KWJobCtrlClient other;
  ASSERT_NE(other.Init2(311, "mh", 7, 1, "", ""), 0);
  EXPECT_EQ(other.checkQuitFlag(), 0);
  c.finishedWorkWithoutExit(120000);
  other.finishedWorkWithoutExit(120000);
}

}  // namespace
