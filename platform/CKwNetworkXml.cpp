// XML messages on a session, and the receiving side of the older file record
// (its folder whitelist is made of XML message records).
#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFrame.h"
#include "platform/KwMemoryBudget.h"
#include "platform/KwMessages.h"
#include "platform/KwPayloadStream.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsRecords.h"

using kwnet::Frame;

namespace {
int64_t HostMs(int timeoutSec) {
  return timeoutSec < 0 ? -1 : static_cast<int64_t>(timeoutSec) * 1000;
}

// What the payload of a message being sent took of the message's share of
// the budget of received messages; given back once the payload is gone.
struct BufferShare {
  KwBudgetHold* hold = nullptr;
  size_t before = 0;  // what the share held before
  size_t taken = 0;   // what the payload's buffers took of it
  ~BufferShare() {
    if (hold != nullptr) hold->Keep(before);
  }
};

// Hands the text of a message being sent to its payload as it is written.
// A large message is counted against the budget of received messages while
// it lives (its decodes and the large messages are bounded together): from
// kSmallMessageShare bytes of text on it takes its share, the estimate of
// what it holds, and the payload's buffers are counted in it as they grow.
class TextIntoPayload : public KwXmlSink {
 public:
  TextIntoPayload(CNMessageBase& message, kwnet::PayloadStream& payload, BufferShare& share)
      : m_message(message), m_payload(payload), m_share(share) {}

  bool Take(const char* data, size_t length) override {
    m_payload.Add(reinterpret_cast<const uint8_t*>(data), length);
    if (m_share.hold == nullptr) {
      if (m_payload.PlainLength() < kSmallMessageShare) return true;
      m_share.hold = &m_message.takeBudgetShareNow(KwMessageBudget(), m_message.footprint());
      m_share.before = m_share.hold->Bytes();
    }
    const size_t held = m_payload.HeldBytes();
    if (held > m_share.taken) {
      // In steps of a MiB at least: a lock of the budget a MiB, not a piece.
      const size_t step = std::max(held - m_share.taken, kStep);
      m_share.hold->GrowNow(step);
      m_share.taken += step;
    }
    return true;
  }

 private:
  static constexpr size_t kStep = 1024u * 1024;
  CNMessageBase& m_message;
  kwnet::PayloadStream& m_payload;
  BufferShare& m_share;
};

// The end of a message's send: an answer that had its turn and was not sent
// (the session ended) gives its turn back at once; a sent one keeps it until
// it is dropped, so that the next is not gathered while it is being freed.
struct AnswerSendEnds {
  CNMessageBase* message;
  bool sent = false;
  ~AnswerSendEnds() {
    if (message != nullptr && !sent) message->answerSent();
  }
};

// How long the peer of a serving session may take no byte of an answer
// before the session ends (seconds of host time).
int AnswerStallSec() {
  return static_cast<int>(KWPlatformInfo().getSetting(kwsettings::nAnswerStallTimeOutInSec));
}

// Field ids of the whitelist records.
constexpr uint32_t kFieldFolderWhitelist =
    0x4671c5;                                 // kwsClientFolders: list of kwsFolderWhitelist
constexpr uint32_t kFieldFolders = 0xbea920;  // kwsFolderWhitelist: list of folder texts
}  // namespace

CTqError CKwNetwork::SendXMLMessage(CNMessageBase* message, int reserved, int timeoutSec) {
  bool timedOut = false;
  return SendXMLMessage(message, reserved, timeoutSec, timedOut);
}

CTqError CKwNetwork::SendXMLMessage(CNMessageBase* message, int /*reserved*/, int timeoutSec,
                                    bool& timedOut) {
  timedOut = false;
  AnswerSendEnds ends{message};
  CTqError err = CheckUsable();
  if (err.IsError()) return err;
  if (!message) return Fail(E_BAD_ARGUMENT, "no message to send");
  // The text goes into the payload as it is encoded: a large message is
  // never held whole as text (declared first, its share goes back last).
  BufferShare share;
  kwnet::PayloadStream payload(kwnet::MaxPayload(kwnet::FK_XML), SendLimit(kwnet::FK_XML),
                               m_compress, 1);
  TextIntoPayload sink(*message, payload, share);
  CTqError enc = kwxml::EncodeTo(*message, sink);
  if (enc.IsError()) {
    return Fail(E_BAD_MESSAGE, std::string("cannot encode message ") + message->getTagName() +
                                   ": " + enc.AsString());
  }
  const bool made = payload.Finish();
  kwclock::Deadline deadline(HostMs(timeoutSec));
  if (!made) {
    const bool packed = payload.Overs() == kwnet::PayloadStream::kOverPacked;
    return TooLargeToSend(kwnet::FK_XML, payload.PlainLength(),
                          packed ? kwnet::MaxPayload(kwnet::FK_XML) : SendLimit(kwnet::FK_XML),
                          packed, timeoutSec);
  }
  // An answer whose peer takes none of it for the stall limit ends the
  // session (and so gives its share back), however long its time-out.
  err = WriteFrame(kwnet::FK_XML, 0, payload.Flags(), payload.Payload(), payload.PayloadLength(),
                   deadline, timeoutSec, timedOut, m_serving ? AnswerStallSec() : -1);
  ends.sent = !err.IsError();
  return err;
}

std::unique_ptr<CNMessageBase> CKwNetwork::MakeControlMessage(uint32_t tag) {
  if (!KwFindClassByTag(tag)) return nullptr;
  return KwCreateMessage(tag);
}

CTqError CKwNetwork::ReceiveXMLMessage(std::unique_ptr<CNMessageBase>& message, int timeoutSec) {
  unsigned long long id = 0;
  bool timedOut = false;
  return ReceiveXMLMessage(id, message, nullptr, 0, timeoutSec, timedOut);
}

CTqError CKwNetwork::ReceiveXMLMessage(unsigned long& msgId,
                                       std::unique_ptr<CNMessageBase>& message,
                                       kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                                       bool& timedOut) {
  unsigned long long id = msgId;
  CTqError err = ReceiveXMLMessage(id, message, header, reserved, timeoutSec, timedOut);
  msgId = static_cast<unsigned long>(id);
  return err;
}

CTqError CKwNetwork::ReceiveXMLMessage(unsigned long long& msgId,
                                       std::unique_ptr<CNMessageBase>& message,
                                       kwsHostProtocolHeader* header, int /*reserved*/,
                                       int timeoutSec, bool& timedOut) {
  message.reset();
  msgId = 0;
  // Taken, not copied (a large message is held once); a frame of another
  // kind that waits for its own receiver is put back.
  Frame frame;
  CTqError err = TakeNextFrame(frame, header, timeoutSec, timedOut);
  if (err.IsError()) return err;
  switch (frame.kind) {
    case kwnet::FK_XML: {
      if (frame.payload.empty()) return CTqError();
      // The answers this side asked for may be larger than a request.
      const char* text = reinterpret_cast<const char*>(frame.payload.data());
      CTqError dec = m_serving ? kwxml::Decode(text, frame.payload.size(), message)
                               : kwxml::DecodeAnswer(text, frame.payload.size(), message);
      if (dec.IsError()) {
        return Fail(E_BAD_MESSAGE,
                    "malformed XML message from " + PeerLabel() + ": " + dec.AsString());
      }
      return CTqError();
    }
    case kwnet::FK_DISCONNECT:
    case kwnet::FK_ABORT: {
      m_peerAborted = frame.kind == kwnet::FK_ABORT;
      uint32_t tag = frame.kind == kwnet::FK_ABORT ? KWS_MSG_ABORT : KWS_MSG_DISCONNECT;
      message = MakeControlMessage(tag);
      if (!message) {
        m_peerEnded = true;
        return Fail(E_CONNECTION_LOST,
                    PeerLabel() + (m_peerAborted ? " aborted the session" : " disconnected"));
      }
      return CTqError();
    }
    case kwnet::FK_XDR: {
      char id[16];
      std::snprintf(id, sizeof id, "0x%08x", frame.msgId);
      m_pending = std::make_unique<Frame>(std::move(frame));
      return Fail(E_UNEXPECTED, "expected an XML message from " + PeerLabel() +
                                    ", a legacy message " + id + " is waiting");
    }
    case kwnet::FK_ERROR:
    case kwnet::FK_END:
      return PeerEndFrame(frame);
    default:
      return Broken(E_PROTOCOL, "unexpected " + std::string(kwnet::KindName(frame.kind)) +
                                    " frame from " + PeerLabel());
  }
}

bool CKwNetwork::WhitelistFolders(const CNMessageBase* clientFolders,
                                  std::vector<std::string>& folders) {
  if (!clientFolders) return false;
  CNObjectList* lists = clientFolders->getlistobject(kFieldFolderWhitelist);
  if (!lists) return false;
  for (const auto& item : *lists) {
    if (!item) continue;
    std::vector<std::string>* texts = item->getliststring(kFieldFolders);
    if (!texts) continue;
    for (const std::string& f : *texts) {
      if (!f.empty()) folders.push_back(f);
    }
  }
  return true;
}

// The folders a list of whitelist records allows, or null when no list was
// given (records without any folder allow nothing).
const std::vector<std::string>* CKwNetwork::WhitelistFromRecords(
    const std::list<CNSession::kwsClientFolders>* whitelist, std::vector<std::string>& folders) {
  if (!whitelist || whitelist->empty()) return nullptr;
  for (const CNSession::kwsClientFolders& rec : *whitelist) WhitelistFolders(&rec, folders);
  return &folders;
}

CTqError CKwNetwork::PutFileResponseInternal(
    bool accept, kwsFilexferRequest* request, const char* peerClientName, const char* user,
    const char* password, const std::list<CNSession::kwsClientFolders>& whitelist, int timeoutSec,
    bool& flag) {
  return PutFileResponseInternal(accept, request, peerClientName, user, password, &whitelist,
                                 timeoutSec, flag);
}

CTqError CKwNetwork::PutFileResponseInternal(
    bool accept, kwsFilexferRequest* request, const char* peerClientName, const char* /*user*/,
    const char* /*password*/, const std::list<CNSession::kwsClientFolders>* whitelist,
    int timeoutSec, bool& flag) {
  flag = false;
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  std::vector<std::string> folders;
  const std::vector<std::string>* allowed = WhitelistFromRecords(whitelist, folders);
  return ReceiveFileImpl(accept, KWS_MSG_FILEXFER, request->fileName, request->destDir,
                         request->fileSize, request->userName, peerClientName, allowed, timeoutSec,
                         flag);
}

CTqError CKwNetwork::PutFileResponseImpersonate(
    bool accept, kwsFilexferRequest80* request, const char* peerClientName,
    const std::list<CNSession::kwsClientFolders>* whitelist, int timeoutSec, bool& flag) {
  flag = false;
  if (!request) return Fail(E_BAD_ARGUMENT, "no transfer record");
  std::vector<std::string> folders;
  const std::vector<std::string>* allowed = WhitelistFromRecords(whitelist, folders);
  return ReceiveFileImpl(accept, KWS_MSG_FILEXFER80, request->fileName, request->destDir,
                         request->fileSize, request->userName, peerClientName, allowed, timeoutSec,
                         flag);
}
