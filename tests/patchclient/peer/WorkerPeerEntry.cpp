// A library entry that a test host serves: it runs the worker object's
// gateway request loop on the incoming session and records what the loop
// returned in kwhost::Path("workerpeer/result") ("gateway 0" or "gateway 1").
#include <fstream>

#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KwHost.h"
#include "tests/support/SetUpFiles.h"

extern "C" bool WorkerPeerGatewayEntry(CKwNetwork* session, unsigned long long jobId) {
  bool result = false;
  {
    CKwPatchesUpdateDBClient worker(session, jobId, nullptr);
    result = worker.XMLReqMsgHandler();
  }
  kwtest::MakeFolders(kwhost::Path("workerpeer"));
  std::ofstream out(kwhost::Path("workerpeer/result.tmp"));
  out << "gateway " << (result ? 1 : 0) << "\n";
  out.close();
  std::rename(kwhost::Path("workerpeer/result.tmp").c_str(),
              kwhost::Path("workerpeer/result").c_str());
  return result;
}
