// Job-status reports to the job manager on a real (fake) Mainhost: the
// message fields, the verdict on the answer, the retries on the host clock
// and the restart report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ClientTestUtil.h"
#include "common/KwPatchesExports.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwClock.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"
#include "support/TempHostRoot.h"

namespace {

using clienttest::Count;
using kwtest::FakeMH;
using kwtest::HostKit;

// The filter in Received and the replies the tests set up both use these tags. A record's first
// field holds the tag as text, here "0x17d3b2fe".
const uint32_t kTagUpdateJMStatus = 0x17d3b2fe;
const uint32_t kTagRestartServices = 0x17914b6d;

// This process plays client1 and reports to the Mainhost, served by the
// fake Mainhost. A minute of pause lasts 300 ms.
class JobStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The former scale is saved before it is changed, so that TearDown can put it back for the
    // tests that run later in this process.
    m_oldScale = kwclock::Scale();
    kwclock::SetScale(0.005);
    kit.reset(new HostKit({{"mh", true}, {"client1"}}));
    // The tests count lines in client1's AutoInstall.log, so the debug level is raised before a
    // report is made.
    ASSERT_TRUE(kit->SetNumber("client1", "EventManager", "nDebugLevel", 10));
    mhRoot = kit->Root("mh");
  }
  void TearDown() override {
    // A test may leave the Mainhost unstarted, and TearDown also runs after a SetUp that failed
    // halfway, hence both conditions.
    if (kit && kit->IsRunning("mh")) {
      // A status of -1 does not read as a normal exit, so a Stop that leaves it untouched fails
      // the check below.
      int status = -1;
      EXPECT_TRUE(kit->Stop("mh", &status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kit->ServiceOutput("mh");
    }
    // The hosts go while the clock is still scaled; the old scale comes back last.
    kit.reset();
    kwclock::SetScale(m_oldScale);
  }

  // A failed ASSERT leaves only this helper, and the test body goes on. The switch to client1
  // comes last, so the reports that follow are made as client1.
  void StartMainhost() {
    ASSERT_TRUE(kit->ServeFakeMH("mh"));
    std::string error;
    ASSERT_TRUE(kit->Start("mh", &error)) << error;
    kit->Use("client1");
  }

  // Picks the Mainhost's "xml" records whose first field equals the tag and decodes only those.
  // The returned vector owns the messages, so a reference into it is good only while the vector
  // lives.
  std::vector<std::unique_ptr<CNMessageBase>> Received(uint32_t tag) {
    std::vector<std::unique_ptr<CNMessageBase>> out;
    for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
      char hex[16];
      // The comparison is on text, so the format must match the record's: "0x" and eight lowercase
      // digits, zero-padded.
      std::snprintf(hex, sizeof hex, "0x%08x", tag);
      if (!r.fields.empty() && r.fields[0] == hex) out.emplace_back(FakeMH::Decode(r));
    }
    return out;
  }

  // Reads the whole file anew at each call, so counts cover everything logged since the test
  // began, not just the last report.
  std::string ClientLog() const {
    return kwtest::ReadTextFile(kit->Root("client1") + "/log/AutoInstall.log");
  }

  std::unique_ptr<HostKit> kit;
  std::string mhRoot;

 private:
  double m_oldScale = 1.0;
};

TEST_F(JobStatusTest, ReportCarriesItsFieldsAndSucceedsOnAnAcceptingAnswer) {
  StartMainhost();
  EXPECT_TRUE(
      fnKwUpdateDBJMStatusNew(4242, 3, 0x44000130, 17, 9, "client1", "disk full", 112, "", true));
  auto reports = Received(kTagUpdateJMStatus);
  ASSERT_EQ(reports.size(), 1u);
  const CNMessageBase& m = *reports[0];
  EXPECT_EQ(m.getint64(0x9a9b8), 4242);
  EXPECT_EQ(m.getint64(0x4b7897), 3);
  EXPECT_EQ(m.getint64(0xa41e4b), 0x44000130);
  // This status goes into 0xa41e4b alone; fnKwUpdateDBJMStatus fills 0x768b15 instead and leaves
  // 0xa41e4b unset.
  EXPECT_FALSE(m.isSet(0x768b15));
  EXPECT_EQ(m.getint64(0x5c7807), 17);
  EXPECT_EQ(m.getint64(0x253646), 9);
  EXPECT_EQ(m.getstring(0xb304f6), "client1");
  EXPECT_EQ(m.getstring(0x675d6), "disk full");
  EXPECT_EQ(m.getint64(0xc470f2), 112);
  // The last argument travels as a number: true gives 1 here, false gives 0 in the next test.
  EXPECT_EQ(m.getint64(0xa13540), 1);
  std::string log = ClientLog();
  EXPECT_EQ(Count(log, "Error string from Installer [ disk full ][112]"), 1u) << log;
  EXPECT_EQ(Count(log, "Installing File System Core package.."), 1u);
  // The report leaves the focus on the instance it used.
  EXPECT_EQ(KWPI_Focus::getFocus(), "Instance001");
}

TEST_F(JobStatusTest, NegativeNumbersAreSignExtended) {
  StartMainhost();
  EXPECT_TRUE(fnKwUpdateDBJMStatusNew(-2, -1, 0x4400008c, -7, 0, "client1", "", 0, "", false));
  auto reports = Received(kTagUpdateJMStatus);
  ASSERT_EQ(reports.size(), 1u);
  // Widened without its sign, -2 would arrive as 4294967294.
  EXPECT_EQ(reports[0]->getint64(0x9a9b8), -2);
  EXPECT_EQ(reports[0]->getint64(0x4b7897), -1);
  EXPECT_EQ(reports[0]->getint64(0x5c7807), -7);
  EXPECT_EQ(reports[0]->getint64(0xa13540), 0);
  // No error code: no failure line even with a text, and the reverse.
  EXPECT_TRUE(
      fnKwUpdateDBJMStatusNew(8, 0, 0x44000012, 0, 0, "client1", "only a text", 0, "", false));
  EXPECT_TRUE(fnKwUpdateDBJMStatusNew(8, 0, 0x44000012, 0, 0, "client1", "", 5, "", false));
  // Covers all three reports above: neither text nor code, text alone, and code alone.
  EXPECT_EQ(Count(ClientLog(), "failed on client"), 0u);
}

TEST_F(JobStatusTest, VerdictOnTheAnswer) {
  StartMainhost();
  struct Case {
    const char* name;
    std::function<void()> configure;
    bool result;
    const char* line;
  };
  // The lambdas below capture these answers by reference, so they must outlive the loop over the
  // cases.
  UpdatePatches::GenericResponse refused;
  refused.setErrorCode(5);
  refused.setErrorMessage("job 11 unknown");
  UpdatePatches::GenericResponse noCode;
  UpdatePatches::OSInfoResp otherClass;
  const std::vector<Case> cases = {
      {"error code 5", [&] { FakeMH::SetXmlReply(mhRoot, kTagUpdateJMStatus, refused); }, false,
       "Failed to update the job status. ErrorCode=5, ErrorMsg=job 11 unknown"},
      {"no error code", [&] { FakeMH::SetXmlReply(mhRoot, kTagUpdateJMStatus, noCode); }, true,
       nullptr},
      {"another class", [&] { FakeMH::SetXmlReply(mhRoot, kTagUpdateJMStatus, otherClass); }, false,
       "Received Unknown message.TagId 391018402"},
      // The Mainhost's disconnect arrives as a message of the session family.
      {"session ended",
       [&] { FakeMH::SetXmlReply(mhRoot, kTagUpdateJMStatus, std::string("disconnect")); }, false,
       "Received Unknown message.TagId 150995202"},
  };
  // Each case replaces the reply set for the tag, while the log keeps growing. The expected lines
  // therefore have to differ between cases, and a count of 1 also rules out a retry that logs the
  // same answer again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.configure();
    EXPECT_EQ(fnKwUpdateDBJMStatusNew(11, 2, 0x440000e0, 0, 0, "client1", "", 0, "", false),
              c.result);
    if (c.line) {
      EXPECT_EQ(Count(ClientLog(), c.line), 1u) << ClientLog();
    }
  }
}

TEST_F(JobStatusTest, ReportSurvivesFourFailedAttemptsAndSucceedsOnTheFifth) {
  // The Mainhost's service runs, but its update entry is not configured yet:
  // every attempt is refused until the fourth failure has been logged.
  ASSERT_TRUE(kit->ServeFakeMH("mh"));
  // KeyFolder is asked while mh is the host in use, because it is the Mainhost's entry that has to
  // disappear, not client1's.
  kit->Use("mh");
  std::string folder = kwregistry::KeyFolder("", "CommServer/Libraries");
  // With an empty folder the rename below would act on "/.values" at the file system's root.
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(std::rename((folder + "/.values").c_str(), (folder + "/.values.later").c_str()), 0);
  std::string error;
  ASSERT_TRUE(kit->Start("mh", &error)) << error;
  kit->Use("client1");
  std::string logPath = kit->Root("client1") + "/log/AutoInstall.log";
  const std::string retry = "Failed to update the job status. Retryng it..";

  std::atomic<bool> done{false};
  std::atomic<bool> served{false};
  // Puts the entry back between the fourth logged failure and the fifth attempt, so the poll has
  // to be short against the pause between attempts. No ASSERT may stand between here and the join:
  // returning with the thread still joinable would end the process.
  std::thread mainhost([&] {
    while (!done) {
      if (Count(kwtest::ReadTextFile(logPath), retry) >= 4) {
        served =
            std::rename((folder + "/.values.later").c_str(), (folder + "/.values").c_str()) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  bool result = fnKwUpdateDBJMStatusNew(77, 0, 0x4400006f, 0, 0, "client1", "", 0, "", false);
  // Ends the thread even when fewer than four failures were logged; otherwise the join would hang.
  done = true;
  mainhost.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(result);
  EXPECT_EQ(Count(ClientLog(), retry), 4u);
  auto reports = Received(kTagUpdateJMStatus);
  // The four refused attempts left no record at the Mainhost; only the fifth did.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->getint64(0x9a9b8), 77);
}

TEST_F(JobStatusTest, ReportThatNeverGetsThroughGivesUpAfterFiveAttempts) {
  kit->Use("client1");  // no Mainhost service at all
  EXPECT_FALSE(fnKwUpdateDBJMStatusNew(78, 0, 0x4400006f, 0, 0, "client1", "", 0, "", false));
  std::string log = ClientLog();
  // The fifth failure logs the retry line too, although no sixth attempt follows.
  EXPECT_EQ(Count(log, "Failed to update the job status. Retryng it.."), 5u) << log;
  EXPECT_EQ(Count(log, "Failed to receive the generic response"), 0u);
}

TEST_F(JobStatusTest, JobManagerStatusTwinWritesTheStatusField) {
  StartMainhost();
  EXPECT_TRUE(fnKwUpdateDBJMStatus(12, 1, 0x821, 0, 3, "client1", "", 0, "", false));
  auto reports = Received(kTagUpdateJMStatus);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->getint64(0x768b15), 0x821);
  EXPECT_FALSE(reports[0]->isSet(0xa41e4b));
  std::string log = ClientLog();
  // The log shows the status in decimal: 0x821 is 2081.
  EXPECT_EQ(Count(log, "Updating Database with JM Status [2081]"), 1u) << log;
  EXPECT_EQ(Count(log, "Installing File System Core package.."), 1u);
}

TEST_F(JobStatusTest, RestartReportIsSentWithoutWaitingForAnAnswer) {
  StartMainhost();
  // With the answer held back, a true result cannot depend on one.
  ASSERT_TRUE(FakeMH::SetXmlReply(mhRoot, kTagRestartServices, std::string("hold")));
  EXPECT_TRUE(fnKWRestartServiceStatus(3, "service did not start", "client1", "Instance001", -4));
  // The call may return before the Mainhost has recorded the message, so the test waits for the
  // record before reading it.
  ASSERT_TRUE(FakeMH::WaitFor(mhRoot, "xml", 1));
  auto reports = Received(kTagRestartServices);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->getint64(0x9cb015), 3);
  EXPECT_EQ(reports[0]->getstring(0x36c059), "service did not start");
  EXPECT_EQ(reports[0]->getstring(0xa12d3e), "client1");
  EXPECT_EQ(reports[0]->getint64(0xe10a43), -4);
  EXPECT_EQ(
      Count(ClientLog(),
            "Failed to restart services on client [client1] with error [service did not start]"),
      1u);

  // An empty instance is refused, even with a focus set; nothing is sent.
  EXPECT_FALSE(fnKWRestartServiceStatus(0, "", "client1", "", 0));
  // Still the one record from the first call.
  EXPECT_EQ(Received(kTagRestartServices).size(), 1u);
}

// Uses no fixture, so the clock is not scaled here and retries would take their full pauses.
TEST(JobStatusWithoutMainhost, UnusableInstanceIsRefusedAtOnce) {
  kwtest::TempHostRoot root;
  EXPECT_FALSE(fnKwUpdateDBJMStatusNew(1, 0, 0x44000012, 0, 0, "c", "", 0, "../escape", false));
  EXPECT_FALSE(fnKwUpdateDBJMStatus(1, 0, 0x821, 0, 0, "c", "", 0, "../escape", false));
  EXPECT_FALSE(fnKWRestartServiceStatus(0, "", "c", "../escape", 0));
}

}  // namespace
