// Fuzz target: the serving side of a session reading whatever a peer sends.
//
// The input is the byte stream of a peer, delivered over a socket pair to a
// session of the host service's kind; the session is driven like a session
// loop (peek, receive XML or legacy messages, take offered files into a
// private folder, answer disconnects) until it reports an error or ends. Every
// failure must come back as an error with a text; nothing may crash, hang or
// leak, and no file may land outside the folder. (Linked with every
// platform/*.cpp.)
//
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "platform/CKwNetwork.h"
#include "platform/KwMessages.h"
#include "platform/kwsDatabuf.h"
#include "platform/kwsRecords.h"

struct KwNetworkTestAccess {
  static CKwNetwork* Serve(int fd) {
    CKwNetwork::Peer peer;
    peer.mangledName = "peer*peer";
    peer.clientName = "peer";
    peer.address = "127.0.0.3";
    peer.platformType = 4;
    return new CKwNetwork(fd, peer);
  }
};

namespace {

std::string Folder() {
  static std::string folder = [] {
    char tmpl[] = "/tmp/kwfuzz-session.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  return folder;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void Empty(const std::string& folder) {
  ::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  ::mkdir(folder.c_str(), 0700);
}

void Check(const CTqError& err) {
  if (err.IsError() && err.AsString().empty()) std::abort();  // every failure says why
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    ::setenv("KW_HOST_ROOT", Folder().c_str(), 1);
    std::atexit([] { ::nftw(Folder().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
    return true;
  }();
  (void)once;
  std::string dest = Folder() + "/in";
  Empty(dest);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The peer's bytes, then its end.
  size_t off = 0;
  while (off < size) {
    ssize_t w = ::write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::shutdown(sv[1], SHUT_WR);
  int flags = ::fcntl(sv[1], F_GETFL);
  ::fcntl(sv[1], F_SETFL, flags | O_NONBLOCK);

  std::unique_ptr<CKwNetwork> s(KwNetworkTestAccess::Serve(sv[0]));
  CNSession::kwsClientFolders rec;
  CNSession::kwsFolderWhitelist folders;
  folders.setliststring(0xbea920, {dest});
  rec.addlistobject(0x4671c5, folders);
  std::list<CNSession::kwsClientFolders> whitelist{rec};

  for (int pass = 0; pass < 64 && s->IsConnected(); ++pass) {
    // Drain what the session answered so that it never blocks on a full pipe.
    char sink[65536];
    while (::read(sv[1], sink, sizeof sink) > 0) {
    }
    CKwNetwork::DataFormatType_e format = CKwNetwork::DATA_FORMAT_NONE;
    bool timedOut = false;
    CTqError err = s->PeekDataFormat(format, 1, timedOut);
    Check(err);
    if (err.IsError()) break;
    if (format == CKwNetwork::DATA_FORMAT_XML) {
      unsigned long long id = 0;
      std::unique_ptr<CNMessageBase> msg;
      err = s->ReceiveXMLMessage(id, msg, nullptr, 0, 1, timedOut);
      Check(err);
      if (err.IsError() && msg) std::abort();  // a failed receive hands out nothing
      continue;
    }
    unsigned long long id = 0;
    kwsDatabuf_v2 buf;
    kwsHostProtocolHeader hdr{};
    err = s->ReceiveXDRMessage(id, buf, &hdr, 0, 1, timedOut);
    Check(err);
    if (err.IsError()) continue;
    bool written = false;
    if (id == KWS_MSG_FILEXFER && buf.hasRecord()) {
      Check(s->PutFileResponseInternal(true, static_cast<kwsFilexferRequest*>(buf.getDataBuffer()),
                                       "peer", nullptr, nullptr, whitelist, 1, written));
    } else if (id == KWS_MSG_FILEXFER80 && buf.hasRecord()) {
      Check(s->PutFileResponseImpersonate(true,
                                          static_cast<kwsFilexferRequest80*>(buf.getDataBuffer()),
                                          "peer", &whitelist, 1, written));
    } else if (id == KWS_MSG_DISCONNECT) {
      Check(s->ReplyDisconnect(1));
    } else if (id == KWS_MSG_ABORT) {
      Check(s->AbortConnection(CTqError(), 1));
    }
    s->FreeReceivedMessage(id, buf);
  }
  s.reset();
  ::close(sv[1]);
  return 0;
}
