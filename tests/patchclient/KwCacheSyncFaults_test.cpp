// Faults in the middle of a remote-cache sync across the four hosts of
// CacheSyncHostsFixture.h, injected through the real peers only.
#include "CacheSyncHostsFixture.h"

namespace {

using namespace cachesynctest;

class CacheSyncFaults : public CacheSyncHosts {};

// Faults in the middle of a sync, injected through the real peers: a quit
// request for the job sent to sc's session entry while rc holds its puts, and
// rc killed while files are on their way. Either way the Mainhost gets its
// answer (an error, no hang), sc keeps no write lock, and every file at a
// final name on rc arrived whole. The sync runs without a baseline, so that
// everything the source lists is to be sent. The codes of single puts (two
// failures then success, three failures, a missing source, attach refused,
// the first error winning, sessions per side) are the pooled copy's table.
TEST_F(CacheSyncFaults, AQuitOrAKilledReceiverEndsTheSyncWithAnError) {
  const std::string remote = remoteCache + "/" + kSide;
  const std::map<std::string, std::string> before = kwtest::TreeContents(remote);
  const std::map<std::string, std::string> source = kwtest::TreeContents(sourceCache + "/" + kSide);
  struct Case {
    std::string what;
    unsigned long long job;
    bool kill;                  // rc is killed (else: held, and the job told to quit)
    std::string scLine;         // sc's log line of the fault
    std::set<long long> codes;  // what the job manager may hear (nothing when empty)
  };
  const std::vector<Case> cases = {
      {"quit during the sync", 4201, false, "Quit signal detected for job id [4201]", {}},
      {"the receiver killed mid-transfer",
       4202,
       true,
       "Error in copying update files to remote client",
       {0x440000e0, 0x4400008c}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!kit->IsRunning("rc")) {
      kit->Stop("rc");
      std::string error;
      ASSERT_TRUE(kit->Start("rc", &error)) << error;
    }
    const std::map<std::string, int> putsBefore = Puts();
    std::atomic<bool> syncing(true);
    std::atomic<bool> injected(false);
    std::thread injector([&] {
      while (syncing.load() && !injected.load()) {
        if (TransferredFiles(c.job) >= 1) {
          if (c.kill) {
            ::kill(kit->Pid("rc"), SIGKILL);
          } else {
            ::kill(kit->Pid("rc"), SIGSTOP);
            EXPECT_TRUE(AskToQuit(c.job));
            ::kill(kit->Pid("rc"), SIGCONT);
          }
          injected = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::unique_ptr<CNMessageBase> answer = CacheOp(6, c.job, nullptr, 120);
    syncing = false;
    injector.join();
    ASSERT_TRUE(injected.load()) << "the sync ended before the fault";
    ASSERT_TRUE(answer) << "no answer to the sync";
    ASSERT_EQ(answer->getTagID(), kTagCacheSyncRsp) << answer->AsString();
    EXPECT_EQ(UpdatePatches::CacheSyncRsp(*answer).getErrorCode(), 1);
    // The sync stopped early: fewer files reached rc than the source lists. A
    // put that timed out while rc was held may be sent again, so files are
    // counted once however often they arrived.
    size_t filesPut = 0;
    for (const auto& kv : Puts()) {
      auto old = putsBefore.find(kv.first);
      if (kv.second > (old == putsBefore.end() ? 0 : old->second)) ++filesPut;
    }
    EXPECT_LT(filesPut, source.size());
    // Whatever stands at a final name on rc arrived whole (a killed receiver
    // may leave the platform's hidden ".kwpart-" file of a put behind).
    for (const auto& kv : kwtest::TreeContents(remote)) {
      const size_t slash = kv.first.rfind('/');
      if (kv.first.compare(slash == std::string::npos ? 0 : slash + 1, 8, ".kwpart-") == 0)
        continue;
      auto now = source.find(kv.first);
      auto old = before.find(kv.first);
      EXPECT_TRUE((now != source.end() && now->second == kv.second) ||
                  (old != before.end() && old->second == kv.second))
          << kv.first;
    }
    EXPECT_TRUE(LockFiles(kit->Root("sc")).empty())
        << ::testing::PrintToString(LockFiles(kit->Root("sc")));
    const std::string scLog = kwtest::ReadTextFile(kit->Root("sc") + "/log/AutoInstall.log");
    EXPECT_NE(scLog.find(c.scLine), std::string::npos) << c.scLine;
    // A quit is no failure to report; a lost receiver is reported, with the
    // code of the attach or of the put that failed.
    const std::vector<long long> events = Events(static_cast<long long>(c.job));
    EXPECT_EQ(events.empty(), c.codes.empty()) << ::testing::PrintToString(events);
    for (long long e : events) EXPECT_EQ(c.codes.count(e), 1u) << std::hex << e;
  }
}

}  // namespace
