// The job's event sink: log call forms, the recorded job error and its details.
#include "installcommon/CPatchDebug.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "installcommon/PatchTestUtil.h"

using nPatchDownload::CPatchDebug;
using nPatchDownload::tErrorDetails;
using nPatchDownload::tErrorDetailsQueue;

namespace {

// The constructor takes the address of a value, and the type given with it decides how that
// address is read. Callers here pass temporaries that are gone before the detail is looked at, so
// these tests rely on the detail holding its own text.
tErrorDetails Text(const std::string& s) {
  return tErrorDetails(tErrorDetails::kText, &s);
}

// Takes the queue by value: reading it means popping it empty, and this way only the copy is
// drained.
std::vector<std::string> Texts(tErrorDetailsQueue q) {
  std::vector<std::string> out;
  while (!q.empty()) {
    out.push_back(q.front().textValue);
    q.pop();
  }
  return out;
}

// Each detail fills the one field its type selects. The number fields of a text detail stay 0, so
// a reader must look at the type first.
TEST(tErrorDetails, TakesTheValueOfItsType) {
  patchtest::Host host;
  int32_t seven = 7;
  int64_t big = 5000000000LL;
  std::string text = "cache01";
  tErrorDetails i(tErrorDetails::kInt, &seven);
  tErrorDetails l(tErrorDetails::kInt64, &big);
  tErrorDetails t(tErrorDetails::kText, &text);
  EXPECT_EQ(tErrorDetails::kInt, i.type);
  EXPECT_EQ(7, i.intValue);
  EXPECT_EQ(tErrorDetails::kInt64, l.type);
  EXPECT_EQ(5000000000LL, l.int64Value);
  EXPECT_EQ(tErrorDetails::kText, t.type);
  EXPECT_EQ("cache01", t.textValue);
  EXPECT_EQ(0, t.intValue);

  // Two bad inputs: a type without a value, and a value whose type, 4, the class doesn't know.
  // Both become kText details with their numbers at 0, and each writes its own log line exactly
  // once.
  tErrorDetails null(tErrorDetails::kInt, nullptr);
  tErrorDetails unknown(static_cast<tErrorDetails::eErrorDescType>(4), &seven);
  for (const tErrorDetails* d : {&null, &unknown}) {
    EXPECT_EQ(tErrorDetails::kText, d->type);
    EXPECT_EQ("", d->textValue);
    EXPECT_EQ(0, d->intValue);
    EXPECT_EQ(0, d->int64Value);
  }
  EXPECT_EQ(1, patchtest::CountLogLines("[tErrorDetails] Input param is null"));
  EXPECT_EQ(1, patchtest::CountLogLines("[tErrorDetails] Unknown error description type [4]"));
}

TEST(CPatchDebug, NewSinkHoldsNoError) {
  patchtest::Host host;
  CPatchDebug sink;
  EXPECT_FALSE(sink.IsSpecificErrorSet());
  // The id, status and queue start with values a new sink must not return, so the checks below
  // show that all three are overwritten. The stale entry has to go: details replace the caller's
  // queue and are not appended to it.
  int id = -1;
  KWJobStatus status = 0;
  tErrorDetailsQueue details;
  details.push(Text("stale"));
  sink.GetErrorDetails(id, status, details);
  EXPECT_EQ(0, id);
  EXPECT_EQ(1, status);
  EXPECT_TRUE(details.empty());
}

// One sink goes through the whole sequence and the log counts add up, so the order of the steps
// matters: each expected count includes the override lines of the steps before it.
TEST(CPatchDebug, LastErrorWinsWithItsDetails) {
  patchtest::Host host;
  CPatchDebug sink(EvDebugFileInstance(), "AutoInstall", 42);

  tErrorDetailsQueue first;
  first.push(Text("a.zip"));
  first.push(Text("/cache"));
  sink.SetSpecificError(0x44000046, 2, &first);
  EXPECT_EQ(2u, first.size());  // the caller's queue is left as it was
  EXPECT_TRUE(sink.IsSpecificErrorSet());

  for (int round = 0; round < 2; ++round) {  // reading does not clear
    int id = 0;
    KWJobStatus status = 0;
    tErrorDetailsQueue out;
    sink.GetErrorDetails(id, status, out);
    EXPECT_EQ(0x44000046, id);
    EXPECT_EQ(2, status);
    EXPECT_EQ((std::vector<std::string>{"a.zip", "/cache"}), Texts(out));
  }
  EXPECT_EQ(0, patchtest::CountLogLines("Override original error message Id"));

  tErrorDetailsQueue second;
  second.push(Text("dc.example"));
  sink.SetSpecificError(0x44000205, 3, &second);
  // The log prints the ids in decimal: 0x44000046 is 1140850758 and 0x44000205 is 1140851205.
  EXPECT_EQ(1, patchtest::CountLogLines(
                   "Override original error message Id [1140850758] with new one [1140851205]"));

  int id = 0;
  KWJobStatus status = 0;
  tErrorDetailsQueue out;
  sink.GetErrorDetails(id, status, out);
  EXPECT_EQ(0x44000205, id);
  EXPECT_EQ(3, status);
  EXPECT_EQ((std::vector<std::string>{"dc.example"}), Texts(out));

  // Without details: the override line is written, the old details are gone.
  sink.SetSpecificError(0x44000061, 4, nullptr);
  // The count rises from 1 to 2 because the details of the second error were still held when this
  // call replaced it.
  EXPECT_EQ(2, patchtest::CountLogLines("Override original error message Id"));
  sink.GetErrorDetails(id, status, out);
  EXPECT_EQ(0x44000061, id);
  EXPECT_EQ(4, status);
  EXPECT_TRUE(out.empty());

  // No details held: no override line, even though an id is replaced.
  sink.SetSpecificError(0x44000001, 2, nullptr);
  EXPECT_EQ(2, patchtest::CountLogLines("Override original error message Id"));

  // Message id 0 means "no error", while its status stays stored.
  sink.SetSpecificError(0, 2, nullptr);
  EXPECT_FALSE(sink.IsSpecificErrorSet());
  sink.GetErrorDetails(id, status, out);
  EXPECT_EQ(0, id);
  EXPECT_EQ(2, status);
}

// Forms without a level log at L0, and forms without a job number use the sink's own job, 42. A
// job given in the call, such as 77 or 55, applies to that line alone: the untagged lines after
// them carry 42 again.
TEST(CPatchDebug, CallFormsPutTagLevelAndJobInPlace) {
  patchtest::Host host;
  CPatchDebug sink(EvDebugFileInstance(), "AutoInstall", 42);
  sink.Debug("CalculateCRC", "plain %d", 1);
  sink.DebugLvl("ExtractZipFile", 2, "levelled %s", "x");
  sink.DebugLvl("ExtractZipFile", 1, 77, "levelled job %d", 3);
  sink.DebugJob("GetPatches", 55, "job line");
  sink.DebugJob(1, "GetPatches", 56, "job line with level");
  sink.debug("untagged");
  sink.debugLvl(1, "untagged levelled");
  sink.debugLvl(1, 99L, "untagged levelled job");

  auto lines = patchtest::LogLines();
  // Both fragments must occur in the same log line, not merely somewhere in the log.
  auto has = [&lines](const std::string& a, const std::string& b) {
    for (const auto& l : lines)
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("job=42 L0 [CalculateCRC] plain 1", ""));
  EXPECT_TRUE(has("job=42 L2 [ExtractZipFile] levelled x", ""));
  EXPECT_TRUE(has("job=77 L1 [ExtractZipFile] levelled job 3", ""));
  EXPECT_TRUE(has("job=55 L0 [GetPatches] job line", ""));
  EXPECT_TRUE(has("job=56 L1 [GetPatches] job line with level", ""));
  EXPECT_TRUE(has("job=42 L0 untagged", ""));
  EXPECT_TRUE(has("job=42 L1 untagged levelled", ""));
  EXPECT_TRUE(has("job=99 L1 untagged levelled job", ""));

  // The logger behind the sink is usable directly.
  sink.GetEvDebug()->Debug("Direct", "through the logger");
  EXPECT_EQ(1, patchtest::CountLogLines("job=42 L0 [Direct] through the logger"));
}

TEST(CPatchDebug, WrapsAGivenLogger) {
  patchtest::Host host;
  EvDebug base;
  // The job number is set on the logger before the sink wraps it. The sink is given no job of its
  // own, yet its line carries job=7.
  base.initialize(EvDebug::getLogId("AutoInstall"), 7);
  CPatchDebug sink(base);
  sink.Debug("Wrapped", "line");
  EXPECT_EQ(1, patchtest::CountLogLines("job=7 L0 [Wrapped] line"));
}

// Each thread reports an error whose id, status, detail count and detail text all follow from its
// number. Thread 2, for example, reports id 0x44000002, status 3 and three details reading "2", so
// parts of two reports can't pass as one.
TEST(CPatchDebug, ReportersOnManyThreadsSeeWholeErrors) {
  patchtest::Host host(0);
  CPatchDebug sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The sink is shared by reference, while t is copied because the loop goes on changing it.
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 300; ++i) {
        tErrorDetailsQueue q;
        std::string name = std::to_string(t);
        for (int k = 0; k < t + 1; ++k) q.push(Text(name));
        sink.SetSpecificError(0x44000000 + t, t + 1, &q);
        int id = 0;
        KWJobStatus status = 0;
        tErrorDetailsQueue out;
        sink.GetErrorDetails(id, status, out);
        // The error read back may be another thread's, since the last report wins. Its id tells
        // whose it is, and the rest is checked against that thread, not against t.
        int who = id - 0x44000000;
        // id, status and details always belong to one call
        if (status != who + 1 || static_cast<int>(out.size()) != who + 1 ||
            out.front().textValue != std::to_string(who))
          ADD_FAILURE() << "mixed error: id " << id << " status " << status << " details "
                        << out.size();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(sink.IsSpecificErrorSet());
}

}  // namespace
