// A Windows appliance client for tests. The host service serves
// ApplianceClientEntry; for every UpdatePatches::GetWinApplianceUpdatesRequired
// of the session it
//  - records the request's XML text in kwhost::Path("applianceclient/request.xml")
//    (and counts requests in ".../count"),
//  - answers with the message whose XML text a test wrote to
//    kwhost::Path("applianceclient/reply.xml") (any class: a test may answer
//    with another class than the requester waits for), or, when there is
//    none, with the request's class carrying error code 1.
// Any other message ends the session.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/CKwNetwork.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "tests/support/SetUpFiles.h"

namespace {

std::string Folder() {
  return kwhost::Path("applianceclient");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace

extern "C" bool ApplianceClientEntry(CKwNetwork* session, unsigned long long) {
  if (session == nullptr) return false;
  UpdatePatches::RegisterSubsystem();
  kwtest::MakeFolders(Folder());
  for (;;) {
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> message;
    bool timedOut = false;
    CTqError err = session->ReceiveXMLMessage(msgId, message, nullptr, 0, 60, timedOut);
    if (err.IsError()) return false;
    if (message == nullptr) continue;
    if (message->getTagID() != UpdatePatches::GetWinApplianceUpdatesRequired::kTag) {
      session->ReplyDisconnect(-1);
      return true;
    }
    std::string request;
    XMLEncoder::serialize(*message, request);
    WriteAll(Folder() + "/request.xml", request);
    std::string count = ReadAll(Folder() + "/count");
    WriteAll(Folder() + "/count", std::to_string(count.empty() ? 1 : std::stoi(count) + 1));

    std::unique_ptr<CNMessageBase> reply;
    std::string text = ReadAll(Folder() + "/reply.xml");
    if (!text.empty()) kwxml::Decode(text.data(), text.size(), reply);
    if (!reply) {
      UpdatePatches::GetWinApplianceUpdatesRequired* failure =
          new UpdatePatches::GetWinApplianceUpdatesRequired();
      failure->setErrorCode(1);
      reply.reset(failure);
    }
    if (session->SendXMLMessage(reply.get(), 0, -1).IsError()) return false;
  }
}
