// The remote-operation dispatcher's refusals, served on a worker with no
// session (as a request that reached it through no peer, or through one the
// request table let in by mistake): this process plays client1 and the job
// manager is the fake Mainhost, which records every event. What the
// dispatcher may not do here it must not start: no job event, no push, no
// self-patching order, no launch, and the client count of a remote cache
// as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClientTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "patchclient/KwUAClientCount.h"
#include "platform/KwMessages.h"
#include "support/KwHostKit.h"

namespace {

using clienttest::Count;
using kwtest::FakeMH;
using UpdatePatches::PerformOperationOnRemoteClient;

class RemoteOpDispatch : public clienttest::MainhostClientTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMainhost()); }
};

// Each request the dispatcher must turn away, with the one line that says
// why; none of them reaches the job manager or starts any work.
TEST_F(RemoteOpDispatch, RefusedRequestsSayWhyAndStartNothing) {
  const std::string folder = kwhost::Path("SoftwareCache/pkgs");
  struct Case {
    const char* name;
    long long kind;      // -1: not a remote-operation request at all
    long long jobId;     // 0: the request names none
    std::string folder;  // the target's cache folder, "" = none
    const char* line;    // the refusal's line
  };
  const std::vector<Case> cases = {
      {"a message of another kind", -1, 0, folder,
       "The request is not a remote-operation request, ignoring it"},
      {"a push without the Mainhost", 0, 301, folder, "Request does not come from MH, ignoring it"},
      {"a self-patching order without the Mainhost", 4, 302, folder,
       "Request does not come from MH, ignoring it"},
      {"a launch naming no folder", 1, 303, "",
       "Incoming XML does not contain correct fields, not allowing installer to be launched."},
      {"a launch from a source nobody vouches for", 1, 304, folder,
       "Not allowing installer to be launched."},
  };
  const unsigned long long workerJob = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Log();
    const unsigned long long clients = noOfClInProgForUA.load();

    PerformOperationOnRemoteClient request;
    request.setKind(c.kind < 0 ? 0 : c.kind);
    if (c.jobId != 0) request.setJobId(c.jobId);
    request.setOperationType(3);
    UpdatePatches::RemClientInfo target;
    target.setMangledName(kit->Mangled("client1"));
    if (!c.folder.empty()) target.setCachePath(c.folder);
    target.setClientId(5);
    request.setRemClientInfo(target);
    UpdatePatches::GenericResponse other;
    CNMessageBase* served = c.kind < 0 ? static_cast<CNMessageBase*>(&other) : &request;

    CKwPatchesUpdateDBClient worker(nullptr, workerJob, served);
    EXPECT_TRUE(worker.DoOperationOnRemoteClient());

    const std::string log = Log().substr(before.size());
    EXPECT_EQ(Count(log, c.line), 1u) << log;
    // The job the worker works for: the request's, when it is one and names
    // one.
    EXPECT_EQ(worker.JobId(), c.kind >= 0 && c.jobId != 0 ? c.jobId : workerJob);
    for (long long job : {static_cast<long long>(workerJob), c.jobId})
      EXPECT_TRUE(FakeMH::JobEvents(mhRoot, job).empty()) << job;
    // The work of each kind logs under its own name.
    for (const char* work : {"CopyPackagesToRemoteClient", "CLIENT_DOWNLOAD_INSTALL",
                             "SendSelfPatchingRequestToClient", "LaunchInstaller"})
      EXPECT_EQ(Count(log, work), 0u) << work << "\n" << log;
    EXPECT_EQ(noOfClInProgForUA.load(), clients);
  }
}

// A launch request that names no job keeps the worker's own and says so.
TEST_F(RemoteOpDispatch, ARequestWithoutAJobIdKeepsTheWorkersJob) {
  PerformOperationOnRemoteClient request;
  request.setKind(1);
  request.setOperationType(3);
  UpdatePatches::RemClientInfo target;
  target.setMangledName(kit->Mangled("client1"));
  request.setRemClientInfo(target);
  CKwPatchesUpdateDBClient worker(nullptr, 66, &request);
  EXPECT_TRUE(worker.DoOperationOnRemoteClient());
  EXPECT_EQ(worker.JobId(), 66u);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Warning: JobId is not set in PerformOperationOnRemoteClient request"), 1u)
      << log;
  EXPECT_TRUE(FakeMH::JobEvents(mhRoot, 66).empty());
}

}  // namespace
