// Entry QuitProbeEntry(session, job id): for every XML message received on
// the session, answers UpdatePatches::GenericResponse with error code 1 when
// checkQuitFlagForJob gives true for the message's job id (field 0x9a9b8),
// else 0; a disconnect request ends the session.
#include <memory>

#include "common/KwPatchesExports.h"
#include "platform/CKwNetwork.h"
#include "platform/KwMessages.h"

extern "C" bool QuitProbeEntry(CKwNetwork* session, unsigned long long /*jobId*/) {
  for (;;) {
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> message;
    bool timedOut = false;
    CTqError status = session->ReceiveXMLMessage(msgId, message, nullptr, 0, 120, timedOut);
    if (status.IsError() || message == nullptr) return false;
    if (message->getTagID() == 0x09000102) {
      session->ReplyDisconnect(-1);
      return true;
    }
    unsigned long job = static_cast<unsigned long>(message->getint64(0x9a9b8));
    UpdatePatches::GenericResponse answer;
    answer.setErrorCode(checkQuitFlagForJob(job) ? 1 : 0);
    if (session->SendXMLMessage(&answer, 0, -1).IsError()) return false;
  }
}
