// A fake Mainhost (or any peer) for tests, loaded by the host service.
//
// Entry: FakeMHEntry(session, job id), served under keys that the test kit
// registers ("sLNPATCHUPDATESERVER" / "sLPREMOTEUPDATEMSGHANDLER" for the
// Mainhost); LocalSPDataReqHandler, the same, is the entry a host root set up
// by kwhostd --init on this library names. FakeMHThrowingEntry and
// FakeMHThrowingAnything record the session like FakeMHEntry and then throw,
// a std::runtime_error ("the fake gave up") and an int, for a service whose
// entry fails that way. FakeMHEntry serves the whole session like a session loop and
// records every message in kwhost::Path("fakemh/received.log"), one line each, fields separated by
// tabs:
//
//   session  <peer mangled name> <peer client name> <platform type> <is Mainhost 0/1> <job id>
//   xml      0x<tag> <class name> <XML text>
//   xdr      0x<id> <record name> <encoded record in hex>
//   control  0x<id>                         (disconnect or abort of the peer)
//   file     0x<id> <file name> <destination> <size> ok|refused|failed <text>
//   held     <file name>                    (an offered file waits, see hold_files)
//   error    0x<code> <text>                (a session call failed)
//   end      0|1                            (the entry returned false/true)
//
// Replies, under kwhost::Path("fakemh/replies"):
//   0x<tag>.xml   XML text of the reply to an XML request of that tag; the
//                 words "none" (no reply), "disconnect" (end the session) or
//                 "hold" (no reply; wait for more). Without a file the reply
//                 is UpdatePatches::GenericResponse with error code 0.
//   0x<id>.xdr    "0x<reply id> <encoded record in hex>": the reply to a
//                 legacy request of that id. Without a file nothing is sent.
// Files: kwhost::Path("fakemh/whitelist") (one folder a line) is given to the
// platform as the folder whitelist of the older file record;
// kwhost::Path("fakemh/refuse_under") names a folder under which the accept
// hook refuses every file; kwhost::Path("fakemh/refuse_count") holds how many
// of the next files it refuses (whatever their folder).
// kwhost::Path("fakemh/hold_files") present: an offered file waits before it
// is judged until the file is removed (at most two minutes), so that the
// sender stays in the middle of its copy for as long as the test needs; each
// file held is recorded ("held", its name) as its wait begins.
// kwhost::Path("fakemh/windows_paths") present: the destination folder of a
// pushed file is read the way a Windows peer reads it, every '\' a separator
// (it becomes '/' before the file is received; the record keeps the folder as
// it was sent).
// kwhost::Path("fakemh/quiet") present when a session starts: that session
// records nothing and always answers XML with the plain GenericResponse (for
// benchmarks of the transport).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CKwNetwork.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "platform/KwSafePath.h"
#include "platform/XMLEncoder.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"
#include "platform/kwxdr.h"
#include "tests/support/RecordText.h"
#include "tests/support/SetUpFiles.h"

namespace {

std::mutex g_logMu;
thread_local bool t_quiet = false;

using kwtest::RecordField;
using kwtest::RecordHex32;

void Record(const std::vector<std::string>& fields) {
  if (t_quiet) return;
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += RecordField(fields[i]);
  }
  line += '\n';
  std::lock_guard<std::mutex> lock(g_logMu);
  kwtest::MakeFolders(kwhost::Path("fakemh"));
  int fd = ::open(kwhost::Path("fakemh/received.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return true;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

bool FromHex(const std::string& s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void RecordError(const CTqError& err) {
  Record({"error", RecordHex32(static_cast<uint32_t>(err.GetErrorCode())), err.AsString()});
}

// Refuses the next file while fakemh/refuse_count holds a number above 0
// (and counts it down).
bool RefuseByCount(std::string& reason) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lk(mu);
  std::string path = kwhost::Path("fakemh/refuse_count");
  std::string text;
  if (!ReadFile(path, text) || text.empty()) return false;
  long left = std::strtol(text.c_str(), nullptr, 10);
  if (left <= 0) return false;
  std::ofstream(path, std::ios::trunc) << (left - 1) << "\n";
  reason = "the fake peer refuses this file (" + std::to_string(left - 1) + " refusals left)";
  return true;
}

// Waits while fakemh/hold_files is there (at most two minutes); a file that
// finds it there is recorded as "held" first.
void WaitWhileFilesHeld(const std::string& fileName) {
  const std::string held = kwhost::Path("fakemh/hold_files");
  if (::access(held.c_str(), F_OK) != 0) return;
  Record({"held", fileName});
  for (int i = 0; i < 6000 && ::access(held.c_str(), F_OK) == 0; ++i) ::usleep(20000);
}

// The accept hook: holds files while fakemh/hold_files is there, refuses
// files under the folder named in fakemh/refuse_under and the number of files
// named in fakemh/refuse_count.
struct HookInstaller {
  HookInstaller() {
    CKwNetwork::SetFileAcceptHook([](const KwFileAcceptInfo& info, std::string& reason) {
      WaitWhileFilesHeld(info.fileName);
      if (RefuseByCount(reason)) return false;
      std::string under;
      if (ReadFile(kwhost::Path("fakemh/refuse_under"), under) && !under.empty() &&
          kwfolder::IsBelow(under, info.destFolder)) {
        reason = "the fake Mainhost refuses files under " + under;
        return false;
      }
      return true;
    });
  }
} g_hook;

bool ReceiveFile(CKwNetwork* s, uint32_t id, kwsDatabuf_v2& buf) {
  bool flag = false;
  CTqError err;
  std::string name, dest, size;
  if (id == KWS_MSG_FILEXFER) {
    auto* req = static_cast<kwsFilexferRequest*>(buf.getDataBuffer());
    name = req->fileName;
    dest = req->destDir;
    size = std::to_string(req->fileSize);
    if (!t_quiet && ::access(kwhost::Path("fakemh/windows_paths").c_str(), F_OK) == 0)
      for (char* c = req->destDir; *c != '\0'; ++c)
        if (*c == '\\') *c = '/';
    std::string wl;
    if (!t_quiet && ReadFile(kwhost::Path("fakemh/whitelist"), wl)) {
      CNSession::kwsClientFolders rec;
      CNSession::kwsFolderWhitelist folders;
      std::istringstream in(wl);
      std::string line;
      std::vector<std::string> list;
      while (std::getline(in, line))
        if (!line.empty()) list.push_back(line);
      folders.setliststring(0xbea920, list);
      rec.addlistobject(0x4671c5, folders);
      std::list<CNSession::kwsClientFolders> recs{rec};
      err = s->PutFileResponseInternal(true, req, s->GetRemoteClientName(), nullptr, nullptr, recs,
                                       600, flag);
    } else {
      err = s->PutFileResponseInternal(true, req, s->GetRemoteClientName(), nullptr, nullptr,
                                       nullptr, 600, flag);
    }
  } else {
    auto* req = static_cast<kwsFilexferRequest80*>(buf.getDataBuffer());
    name = req->fileName;
    dest = req->destDir;
    size = std::to_string(req->fileSize);
    err = s->PutFileResponseImpersonate(true, req, s->GetRemoteClientName(), 600, flag);
  }
  std::string verdict = !err.IsError() ? "ok"
                        : CKwNetwork::ErrorNumber(err) == CKwNetwork::ERRNUM_FILE_REFUSED
                            ? "refused"
                            : "failed";
  Record({"file", RecordHex32(id), name, dest, size, verdict, err.IsError() ? err.AsString() : ""});
  s->FreeReceivedMessage(id, buf);
  return s->IsConnectionGood();
}

bool ServeXml(CKwNetwork* s, bool& result) {
  unsigned long long msgId = 0;
  std::unique_ptr<CNMessageBase> msg;
  bool timedOut = false;
  CTqError err = s->ReceiveXMLMessage(msgId, msg, nullptr, 0, 60, timedOut);
  if (err.IsError()) {
    RecordError(err);
    result = false;
    return false;
  }
  if (!msg) {
    Record({"xml", "0x00000000", "", ""});
    return true;
  }
  uint32_t tag = msg->getTagID();
  if (!t_quiet) {
    std::string text;
    kwxml::Encode(*msg, text);
    Record({"xml", RecordHex32(tag), msg->getTagName(), text});
  }
  if (tag == KWS_MSG_DISCONNECT) {
    s->ReplyDisconnect(-1);
    result = true;
    return false;
  }
  if (tag == KWS_MSG_ABORT) {
    s->AbortConnection(CTqError(), -1);
    result = false;
    return false;
  }
  std::string reply;
  if (!t_quiet && ReadFile(kwhost::Path("fakemh/replies/" + RecordHex32(tag) + ".xml"), reply)) {
    if (reply == "none" || reply == "hold") return true;
    if (reply == "disconnect") {
      s->Disconnect(-1);
      result = true;
      return false;
    }
    std::unique_ptr<CNMessageBase> out;
    CTqError dec = kwxml::Decode(reply.data(), reply.size(), out);
    if (dec.IsError()) {
      RecordError(dec);
      return true;
    }
    err = s->SendXMLMessage(out.get(), 0, -1);
  } else {
    UpdatePatches::GenericResponse ok;
    ok.setint64(0x9cb015, 0);
    err = s->SendXMLMessage(&ok, 0, -1);
  }
  if (err.IsError()) RecordError(err);
  return s->IsConnectionGood();
}

bool ServeLegacy(CKwNetwork* s, bool& result) {
  unsigned long long id = 0;
  kwsDatabuf_v2 buf;
  kwsHostProtocolHeader hdr{};
  bool timedOut = false;
  CTqError err = s->ReceiveXDRMessage(id, buf, &hdr, 0, -1, timedOut);
  if (err.IsError()) {
    RecordError(err);
    result = false;
    return false;
  }
  uint32_t id32 = static_cast<uint32_t>(id);
  if (id32 == KWS_MSG_DISCONNECT || id32 == KWS_MSG_DISCONNECT_REPLY) {
    Record({"control", RecordHex32(id32)});
    s->ReplyDisconnect(-1);
    result = true;
    return false;
  }
  if (id32 == KWS_MSG_ABORT || id32 == KWS_MSG_ABORT_REPLY) {
    Record({"control", RecordHex32(id32)});
    s->AbortConnection(CTqError(), -1);
    result = false;
    return false;
  }
  if (id32 == KWS_MSG_FILEXFER || id32 == KWS_MSG_FILEXFER80) return ReceiveFile(s, id32, buf);
  std::vector<uint8_t> bytes;
  if (buf.hasRecord()) buf.encode(id32, bytes);
  Record({"xdr", RecordHex32(id32), kwxdr::RecordName(id32), ToHex(bytes)});
  s->FreeReceivedMessage(id, buf);
  std::string reply;
  if (ReadFile(kwhost::Path("fakemh/replies/" + RecordHex32(id32) + ".xdr"), reply)) {
    std::istringstream in(reply);
    std::string idText, hex;
    in >> idText >> hex;
    uint32_t replyId = static_cast<uint32_t>(std::strtoul(idText.c_str(), nullptr, 16));
    std::vector<uint8_t> replyBytes;
    kwsDatabuf_v2 out;
    CTqError dec = FromHex(hex, replyBytes)
                       ? out.decode(replyId, replyBytes.data(), replyBytes.size())
                       : CTqError(-1, "bad hex in reply file");
    if (dec.IsError()) {
      RecordError(dec);
    } else {
      err = s->SendXDRMessage(replyId, out, 0, -1);
      if (err.IsError()) RecordError(err);
    }
  }
  return s->IsConnectionGood();
}

}  // namespace

extern "C" bool FakeMHEntry(CKwNetwork* session, unsigned long long jobId) {
  if (!session) return false;
  t_quiet = ::access(kwhost::Path("fakemh/quiet").c_str(), F_OK) == 0;
  Record({"session", session->GetPeerName().str(), session->GetRemoteClientName().str(),
          std::to_string(session->GetRemotePlatformType()), session->IsPeerMH() ? "1" : "0",
          std::to_string(jobId)});
  bool result = true;
  for (;;) {
    CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_NONE;
    bool timedOut = false;
    CTqError err = session->PeekDataFormat(format, 240, timedOut);
    if (err.IsError()) {
      RecordError(err);
      result = false;
      break;
    }
    bool more = format == CKwNetwork::DATA_FORMAT_XML ? ServeXml(session, result)
                                                      : ServeLegacy(session, result);
    if (!more) break;
  }
  Record({"end", result ? "1" : "0"});
  return result;
}

// The entry kwhostd --init names for peers to attach to: a host root set up
// on this library (kwhostd --init takes a library only when it holds that
// entry) serves this fake under it too.
extern "C" bool LocalSPDataReqHandler(CKwNetwork* session, unsigned long long jobId) {
  return FakeMHEntry(session, jobId);
}

// Entries that fail by throwing once the session is recorded.
extern "C" bool FakeMHThrowingEntry(CKwNetwork* session, unsigned long long jobId) {
  Record({"session", session->GetPeerName().str(), session->GetRemoteClientName().str(),
          std::to_string(session->GetRemotePlatformType()), session->IsPeerMH() ? "1" : "0",
          std::to_string(jobId)});
  throw std::runtime_error("the fake gave up");
}

extern "C" bool FakeMHThrowingAnything(CKwNetwork* session, unsigned long long jobId) {
  Record({"session", session->GetPeerName().str(), session->GetRemoteClientName().str(),
          std::to_string(session->GetRemotePlatformType()), session->IsPeerMH() ? "1" : "0",
          std::to_string(jobId)});
  throw 7;
}
