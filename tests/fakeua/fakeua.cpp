// A fake update agent for tests, loaded by the host service.
//
// Entry: FakeUpdateAgentEntry(session, job id). It serves the whole session
// (XML requests until the peer disconnects) and records every request in
// kwhost::Path("fakeua/received.log"), one line each, fields separated by
// tabs:
//
//   <tag 0x%08x>  <download opcode, or -1>  <XML text>
//
// It answers from the script kwhost::Path("fakeua/script"), one reply a line:
//
//   start <XML>      reply to the next download start (opcode 1)
//   status <XML>     reply to the next status query (opcode 2)
//   afterquit <XML>  reply to the next status query once a quit request came
//
// Lines of a kind are used in order and the last one repeats. Without a
// "start" line a start is answered with UpdatePatches::GenericResponse error
// code 0; without "status" lines a status query is answered with a finished
// download (UpdatePatches::AkamaiDownloadResp, downloadStatus 0); without
// "afterquit" lines the "status" lines go on after a quit request (a download
// that never ends). Opcode 3 is answered with an
// UpdatePatches::AkamaiDownloadStatusResp listing every download status
// answered so far, opcode 4 forgets them and answers an empty one. An
// UpdatePatches::QuitFlagReq is answered with GenericResponse error code 0.
// Writing a new script starts over (positions, quit request, answered list).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "tests/support/RecordText.h"
#include "tests/support/SetUpFiles.h"

namespace {

const uint32_t kOpcodeField = UpdatePatches::AkamaiDownloadReq::kFieldDownloadOpcode;

struct Script {
  std::string text;  // the script these positions belong to
  std::vector<std::string> start, status, afterQuit;
  size_t startAt = 0, statusAt = 0, afterQuitAt = 0;
  bool quit = false;
  std::vector<std::string> answered;  // download statuses answered (XML)
};

std::mutex g_mu;
Script g_script;

using kwtest::RecordField;
using kwtest::RecordHex32;

void Record(uint32_t tag, long long opcode, const std::string& xml) {
  std::string line =
      RecordHex32(tag) + "\t" + std::to_string(opcode) + "\t" + RecordField(xml) + "\n";
  kwtest::MakeFolders(kwhost::Path("fakeua"));
  int fd = ::open(kwhost::Path("fakeua/received.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

// Reloads the script when its text changed (under g_mu).
void LoadScript() {
  std::ifstream in(kwhost::Path("fakeua/script"), std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  std::string text = ss.str();
  if (text == g_script.text) return;
  g_script = Script();
  g_script.text = text;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string kind = line.substr(0, blank);
    std::string xml = line.substr(blank + 1);
    if (kind == "start")
      g_script.start.push_back(xml);
    else if (kind == "status")
      g_script.status.push_back(xml);
    else if (kind == "afterquit")
      g_script.afterQuit.push_back(xml);
  }
}

// The next line of a kind (the last one repeats); "" when there is none.
std::string Next(const std::vector<std::string>& lines, size_t& at) {
  if (lines.empty()) return std::string();
  std::string line = lines[at < lines.size() ? at : lines.size() - 1];
  if (at < lines.size()) ++at;
  return line;
}

std::unique_ptr<CNMessageBase> Decoded(const std::string& xml) {
  std::unique_ptr<CNMessageBase> out;
  kwxml::Decode(xml.data(), xml.size(), out);
  return out;
}

std::unique_ptr<CNMessageBase> Answer(const CNMessageBase& request) {
  std::lock_guard<std::mutex> lock(g_mu);
  LoadScript();
  uint32_t tag = request.getTagID();
  if (tag == UpdatePatches::QuitFlagReq::kTag) g_script.quit = true;
  if (tag == UpdatePatches::AkamaiDownloadReq::kTag) {
    long long opcode = request.isSet(kOpcodeField) ? request.getint64(kOpcodeField) : -1;
    if (opcode == 1) {
      std::string line = Next(g_script.start, g_script.startAt);
      if (!line.empty()) return Decoded(line);
    } else if (opcode == 2) {
      std::string line = g_script.quit && !g_script.afterQuit.empty()
                             ? Next(g_script.afterQuit, g_script.afterQuitAt)
                             : Next(g_script.status, g_script.statusAt);
      std::unique_ptr<CNMessageBase> reply;
      if (!line.empty()) {
        reply = Decoded(line);
      } else {
        std::unique_ptr<UpdatePatches::AkamaiDownloadResp> done(
            new UpdatePatches::AkamaiDownloadResp());
        done->setDownloadStatus(0);
        reply = std::move(done);
      }
      std::string text;
      if (reply && reply->getTagID() == UpdatePatches::AkamaiDownloadResp::kTag &&
          !kwxml::Encode(*reply, text).IsError())
        g_script.answered.push_back(text);
      return reply;
    } else if (opcode == 3 || opcode == 4) {
      if (opcode == 4) g_script.answered.clear();
      std::unique_ptr<UpdatePatches::AkamaiDownloadStatusResp> list(
          new UpdatePatches::AkamaiDownloadStatusResp());
      if (!g_script.answered.empty()) {
        CNObjectList* statuses = list->makeDownloadStatuses();
        for (const std::string& xml : g_script.answered) {
          std::unique_ptr<CNMessageBase> status = Decoded(xml);
          if (status && statuses != nullptr) statuses->push_back(*status);
        }
      }
      return std::unique_ptr<CNMessageBase>(list.release());
    }
  }
  std::unique_ptr<UpdatePatches::GenericResponse> ok(new UpdatePatches::GenericResponse());
  ok->setErrorCode(0);
  return std::unique_ptr<CNMessageBase>(ok.release());
}

}  // namespace

extern "C" bool FakeUpdateAgentEntry(CKwNetwork* session, unsigned long long /*jobId*/) {
  if (!session) return false;
  for (;;) {
    unsigned long long msgId = 0;
    std::unique_ptr<CNMessageBase> msg;
    bool timedOut = false;
    CTqError err = session->ReceiveXMLMessage(msgId, msg, nullptr, 0, 240, timedOut);
    if (err.IsError() || !msg) return false;
    uint32_t tag = msg->getTagID();
    if (tag == KWS_MSG_DISCONNECT) {
      session->ReplyDisconnect(-1);
      return true;
    }
    std::string text;
    kwxml::Encode(*msg, text);
    Record(tag, msg->isSet(kOpcodeField) ? msg->getint64(kOpcodeField) : -1, text);
    std::unique_ptr<CNMessageBase> reply = Answer(*msg);
    if (!reply || session->SendXMLMessage(reply.get(), 0, -1).IsError()) return false;
  }
}
