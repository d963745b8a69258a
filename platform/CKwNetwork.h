// The platform's session: one TCP connection on the loopback network between
// this host and the service of a peer host, attached to a library entry of the
// peer, carrying XML messages, legacy binary records and files.
//
// Who is who comes from the host table (KwHostTable.h): a session connects
// from this host's address to the peer's address and port. The side that
// accepts a connection learns the peer's names, platform type and Mainhost
// mark from its own host table by the connection's source address, never from
// anything the peer says.
//
// Attaching: Attach_RemoteDLL sends the library key and the entry key of the
// descriptor. The peer looks both up in its registry, section
// "CommServer/Libraries": the value named by the library key holds the path
// of a shared object, the value named by the entry key the name of the entry
// symbol in it (bool entry(CKwNetwork*, unsigned long long jobId)). The peer
// loads the library, answers, and calls the entry with its side of the
// session and the job id (SetJobId; 0 by default). Unknown keys, a library
// that cannot be loaded or a missing symbol are refused: the attach fails
// with E_ATTACH_REFUSED and the peer's reason as text.
//
// Time-outs are in seconds of host time (KwClock.h, scaled by KW_TIME_SCALE);
// -1 means no limit. A receive that times out before any byte of a message
// has arrived sets the time-out flag and fails with E_INACTIVE; the session
// stays good. A time-out in the middle of a message, a malformed frame, a
// frame of an unknown kind, an oversized length or a peer that goes away
// mid-message fail the call with a clear text and leave the session not good
// (IsConnectionGood false); the session is then only fit for Reset or
// deletion.
//
// A session is used by one thread at a time.
//
// Wire format: see KwFrame.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/CTqError.h"
#include "platform/KwClock.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"

#include "platform/CTqString.h"

class CNMessageBase;
class kwsDatabuf_v2;
namespace CNSession {
class kwsClientFolders;
}
struct kwsFilexferRequest;
struct kwsFilexferRequest80;

namespace kwnet {
struct Frame;
struct HostEntry;
struct PartialFile;
class Connection;
class HostService;
}  // namespace kwnet

// Size of each text field of the attach descriptor, with its NUL.
constexpr size_t KWS_REMOTE_DLL_KEY_SIZE = 257;

// Descriptor of the library entry to attach to on the peer.
struct kwsExecuteRemoteDllType {
  char libraryKey[KWS_REMOTE_DLL_KEY_SIZE];  // registry key naming the library
  char entryKey[KWS_REMOTE_DLL_KEY_SIZE];    // registry key naming the entry symbol
};

// Header facts of a received message.
struct kwsHostProtocolHeader {
  uint32_t messageId;    // legacy message id (0 for XML)
  uint32_t subSystemId;  // the sender's subsystem id (SetSubSystemId)
  uint32_t length;       // bytes of the message on the wire
  uint32_t flags;        // 1: the message came compressed
};

// Ids of the session family that the legacy receive reports.
constexpr uint32_t KWS_MSG_DISCONNECT = 0x09000102;
constexpr uint32_t KWS_MSG_DISCONNECT_REPLY = 0x09000202;
constexpr uint32_t KWS_MSG_ABORT = 0x09000103;
constexpr uint32_t KWS_MSG_ABORT_REPLY = 0x09000203;
constexpr uint32_t KWS_MSG_FILEXFER = 0x09000308;
constexpr uint32_t KWS_MSG_FILEXFER80 = 0x09000702;

// A file that a peer wants to place on this host, as the accept hook sees it.
struct KwFileAcceptInfo {
  std::string peerClientName;  // from the host table
  std::string destFolder;      // normalised absolute folder
  std::string fileName;        // one safe name
  uint64_t fileSize = 0;
  std::string userName;  // user of the transfer record ("" for a plain push)
};
// Returns false (and a reason) to refuse a file before any byte is written.
typedef std::function<bool(const KwFileAcceptInfo&, std::string& reason)> KwFileAcceptHook;

// The failure code of a platform error number: the number with the failure bit set.
constexpr int32_t KwNetErrorCode(uint32_t number) {
  return static_cast<int32_t>(0x80000000u | number);
}

class CKwNetwork {
 public:
  // Result of PeekDataFormat.
  enum DataFormatType_e {
    DATA_FORMAT_NONE = 0,
    DATA_FORMAT_XDR = 1,      // a legacy binary record (ReceiveXDRMessage)
    DATA_FORMAT_XML = 2,      // an XML message (ReceiveXMLMessage)
    DATA_FORMAT_CONTROL = 3,  // disconnect or abort of the peer (either receive reports it)
  };

  // Failure codes. The session's failures are the platform's error numbers
  // (0x09xxxxxx) with the failure bit set, so that CTqError::IsError holds;
  // ErrorNumber() gives the number back. Compare results with these constants
  // or compare ErrorNumber(result) with the numbers below.
  static constexpr uint32_t ERRNUM_NOT_CONNECTED = 0x09000010;
  static constexpr uint32_t ERRNUM_UNKNOWN_HOST = 0x09000011;
  static constexpr uint32_t ERRNUM_CONNECT_FAILED = 0x09000012;
  static constexpr uint32_t ERRNUM_ATTACH_REFUSED = 0x09000013;
  static constexpr uint32_t ERRNUM_PROTOCOL = 0x09000014;
  static constexpr uint32_t ERRNUM_TOO_LARGE = 0x09000015;
  static constexpr uint32_t ERRNUM_BAD_MESSAGE = 0x09000016;
  static constexpr uint32_t ERRNUM_FILE_REFUSED = 0x09000017;
  static constexpr uint32_t ERRNUM_FILE_IO = 0x09000018;
  static constexpr uint32_t ERRNUM_PEER_UNKNOWN = 0x09000019;
  static constexpr uint32_t ERRNUM_SERVICE_STOPPING = 0x0900001a;
  static constexpr uint32_t ERRNUM_UNEXPECTED = 0x0900001b;
  static constexpr uint32_t ERRNUM_BAD_ARGUMENT = 0x0900001c;
  static constexpr uint32_t ERRNUM_INACTIVE = 0x0900001f;  // time-out: nothing arrived in time
  static constexpr uint32_t ERRNUM_CONNECTION_LOST = 0x09000022;  // peer gone, connection broken

  static constexpr int32_t Code(uint32_t number) { return KwNetErrorCode(number); }
  static constexpr int32_t E_NOT_CONNECTED = KwNetErrorCode(ERRNUM_NOT_CONNECTED);
  static constexpr int32_t E_UNKNOWN_HOST = KwNetErrorCode(ERRNUM_UNKNOWN_HOST);
  static constexpr int32_t E_CONNECT_FAILED = KwNetErrorCode(ERRNUM_CONNECT_FAILED);
  static constexpr int32_t E_ATTACH_REFUSED = KwNetErrorCode(ERRNUM_ATTACH_REFUSED);
  static constexpr int32_t E_PROTOCOL = KwNetErrorCode(ERRNUM_PROTOCOL);
  static constexpr int32_t E_TOO_LARGE = KwNetErrorCode(ERRNUM_TOO_LARGE);
  static constexpr int32_t E_BAD_MESSAGE = KwNetErrorCode(ERRNUM_BAD_MESSAGE);
  static constexpr int32_t E_FILE_REFUSED = KwNetErrorCode(ERRNUM_FILE_REFUSED);
  static constexpr int32_t E_FILE_IO = KwNetErrorCode(ERRNUM_FILE_IO);
  static constexpr int32_t E_PEER_UNKNOWN = KwNetErrorCode(ERRNUM_PEER_UNKNOWN);
  static constexpr int32_t E_SERVICE_STOPPING = KwNetErrorCode(ERRNUM_SERVICE_STOPPING);
  static constexpr int32_t E_UNEXPECTED = KwNetErrorCode(ERRNUM_UNEXPECTED);
  static constexpr int32_t E_BAD_ARGUMENT = KwNetErrorCode(ERRNUM_BAD_ARGUMENT);
  static constexpr int32_t E_INACTIVE = KwNetErrorCode(ERRNUM_INACTIVE);
  static constexpr int32_t E_CONNECTION_LOST = KwNetErrorCode(ERRNUM_CONNECTION_LOST);

  // The platform error number of a result (0 for success).
  static uint32_t ErrorNumber(const CTqError& result) {
    return result.IsError() ? (static_cast<uint32_t>(result.GetErrorCode()) & 0x7fffffffu) : 0;
  }

  CKwNetwork();
  // Closes the connection without a disconnect exchange (the peer sees the
  // connection end).
  ~CKwNetwork();
  CKwNetwork(const CKwNetwork&) = delete;
  CKwNetwork& operator=(const CKwNetwork&) = delete;

  // ---- Attach and state.
  // Connects to the host named host (mangled or client name of the host
  // table) and attaches to the library entry of dll. reserved is not used.
  CTqError Attach_RemoteDLL(const char* host, const kwsExecuteRemoteDllType* dll,
                            const char* reserved, int timeoutSec, bool& timedOut);
  CTqError Attach_RemoteDLL(const char* host, const kwsExecuteRemoteDllType* dll,
                            const char* reserved = nullptr, int timeoutSec = -1);
  // Drops the connection (if any) and every state of it, ready for a new
  // attach. Settings (subsystem id, compression, job id) are kept.
  void Reset();
  // Attached and not closed by this side.
  bool IsConnected() const;
  // Connected, no failure that broke the connection, and the peer has not
  // ended the session.
  bool IsConnectionGood() const;
  // The peer ended the session between two messages (it closed its end or
  // said that it ends the session), without a failure of the connection.
  bool PeerClosed() const;

  // ---- XML messages.
  // The message is written into its frame as it is encoded, never held whole
  // as text; one of kSmallMessageShare bytes of text or more takes its share
  // of the message budget (KwMessageBudget) for as long as it lives.
  CTqError SendXMLMessage(CNMessageBase* message, int reserved, int timeoutSec, bool& timedOut);
  CTqError SendXMLMessage(CNMessageBase* message, int reserved = 0, int timeoutSec = -1);
  // Receives one XML message into message (whatever it held before is
  // released first; empty on failure). msgId is set to 0; header (may be
  // null) is filled. Succeeds with an empty message when
  // the peer sent an empty XML frame. A disconnect or abort of the peer
  // arrives as a message of the session family (tag 0x09000102 / 0x09000103)
  // when the message catalogue knows it. A legacy record waiting instead is
  // left in place and reported as E_UNEXPECTED.
  CTqError ReceiveXMLMessage(unsigned long long& msgId, std::unique_ptr<CNMessageBase>& message,
                             kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                             bool& timedOut);
  CTqError ReceiveXMLMessage(unsigned long& msgId, std::unique_ptr<CNMessageBase>& message,
                             kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                             bool& timedOut);
  CTqError ReceiveXMLMessage(std::unique_ptr<CNMessageBase>& message, int timeoutSec = -1);

  // Waits for the next message and tells its format without consuming it.
  CTqError PeekDataFormat(DataFormatType_e& format, int timeoutSec, bool& timedOut);
  // After PeekDataFormat: true when the waiting message is a legacy record,
  // with its id and header (may be null), before anything of it is decoded.
  bool PeekLegacyMessage(unsigned long long& msgId, kwsHostProtocolHeader* header) const;

  // ---- Legacy binary records.
  // Sends the record held by buffer as message msgId (encoded by its codec).
  CTqError SendXDRMessage(unsigned long long msgId, kwsDatabuf_v2& buffer, int reserved,
                          int timeoutSec, bool& timedOut);
  CTqError SendXDRMessage(unsigned long long msgId, kwsDatabuf_v2& buffer, int reserved = 0,
                          int timeoutSec = -1);
  // Receives one legacy message: msgId gets its id, buffer holds the decoded
  // record (none for a disconnect, an abort or an id without a codec).
  CTqError ReceiveXDRMessage(unsigned long long& msgId, kwsDatabuf_v2& buffer,
                             kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                             bool& timedOut);
  CTqError ReceiveXDRMessage(unsigned long& msgId, kwsDatabuf_v2& buffer,
                             kwsHostProtocolHeader* header, int reserved, int timeoutSec,
                             bool& timedOut);
  // Releases the record that a legacy receive left in buffer.
  void FreeReceivedMessage(unsigned long long msgId, kwsDatabuf_v2& buffer);

  // ---- Settings.
  // Subsystem id put in the header of every message sent.
  void SetSubSystemId(unsigned long long id);
  // Compresses XML, legacy and file data sent (zlib) when on. Off by default.
  void SetDataCompression(bool on);
  // Job id given to the peer's entry by the next attach.
  void SetJobId(unsigned long long jobId) { m_jobId = jobId; }
  unsigned long long GetJobId() const { return m_jobId; }

  // ---- Files.
  // Sends the file request->fileName from sourceFolder to the folder
  // request->destDir of the peer (message 0x09000308, or 0x09000702 for the
  // newer record). The file size is filled in. The peer's session loop
  // receives the record as a legacy message and accepts or refuses it; the
  // file is streamed in pieces and is complete on the peer when this returns
  // success. timeoutSec limits each wait for the peer.
  CTqError PutFileRequest(const char* sourceFolder, kwsFilexferRequest* request, int timeoutSec,
                          bool& timedOut);
  CTqError PutFileRequest(const char* sourceFolder, kwsFilexferRequest80* request, int timeoutSec,
                          bool& timedOut);
  // The same, the file request->fileName opened from sourceFolder, a folder
  // the caller holds: reached from that handle (a link inside its root
  // followed, one leading out refused), never from a path; the folder's
  // Path() names it in the errors.
  CTqError PutFileRequest(const kwfolder::Folder& sourceFolder, kwsFilexferRequest* request,
                          int timeoutSec, bool& timedOut);

  // Receiving side, after a legacy receive gave a transfer record: accept
  // (accept true) or refuse the file. The file is written to a temporary file
  // in request->destDir (created with its parents when missing) and renamed
  // into place when it arrived whole; a file that arrives incomplete is
  // removed. Refused before any byte is written: a file name that is not one
  // safe name, a destination folder that is not absolute or holds "..", a
  // destination outside the whitelist (when one is given), and what the accept
  // hook refuses. whitelist: records CNSession::kwsClientFolders whose
  // folder lists (field 0x4671c5 -> CNSession::kwsFolderWhitelist, field
  // 0xbea920) name the folders the file may land in (whole components, links
  // resolved); a null or empty list of records means no whitelist, records
  // that name no folder refuse every file.
  // user and password are not used (the file is written as the service's
  // own user). flag is set when the file was written.
  CTqError PutFileResponseInternal(bool accept, kwsFilexferRequest* request,
                                   const char* peerClientName, const char* user,
                                   const char* password,
                                   const std::list<CNSession::kwsClientFolders>& whitelist,
                                   int timeoutSec, bool& flag);
  CTqError PutFileResponseInternal(bool accept, kwsFilexferRequest* request,
                                   const char* peerClientName, const char* user,
                                   const char* password,
                                   const std::list<CNSession::kwsClientFolders>* whitelist,
                                   int timeoutSec, bool& flag);
  // The same for the newer record, without a whitelist.
  CTqError PutFileResponseImpersonate(bool accept, kwsFilexferRequest80* request,
                                      const char* peerClientName, int timeoutSec, bool& flag);
  // The same for the newer record with a folder whitelist, read as by
  // PutFileResponseInternal.
  CTqError PutFileResponseImpersonate(bool accept, kwsFilexferRequest80* request,
                                      const char* peerClientName,
                                      const std::list<CNSession::kwsClientFolders>* whitelist,
                                      int timeoutSec, bool& flag);

  // Lends the next receive on this session an open handle of folder (reached
  // without following links), which the caller keeps and closes: a file
  // received into that very folder is written through it instead of opening
  // the folder again. The next receive takes the loan whatever it receives;
  // -1 takes back a loan no receive took.
  void LendReceiveFolder(int folderFd, const std::string& folder);

  // After a receive that placed a file (flag set): its first bytes (up to 4;
  // headLength of them) and the mode it was placed with. false when the last
  // receive on this session placed no file.
  bool GetLastPlacedFile(unsigned char head[4], size_t& headLength, unsigned int& mode) const;

  // A process-wide hook consulted for every file a peer sends (none by default).
  static void SetFileAcceptHook(KwFileAcceptHook hook);

  // ---- Ending a session.
  // Sends a disconnect request, waits for the peer's reply (or its end) and
  // closes the connection.
  CTqError Disconnect(int timeoutSec, bool& timedOut);
  CTqError Disconnect(int timeoutSec = -1);
  // Answers a disconnect request of the peer and closes the connection.
  CTqError ReplyDisconnect(int timeoutSec, bool& timedOut);
  CTqError ReplyDisconnect(int timeoutSec = -1);
  // Sends an abort with the status (or answers the peer's abort) and closes.
  CTqError AbortConnection(const CTqError& status, int timeoutSec, bool& timedOut);
  CTqError AbortConnection(const CTqError& status, int timeoutSec = -1);

  // ---- The peer, from this host's host table.
  // Mangled host name of the peer ("" when not connected).
  CTqError GetPeerName(CTqString& name) const;
  CTqError GetPeerName(std::string& name) const;
  CTqString GetPeerName() const;
  CTqString GetRemoteClientName() const;
  int GetRemotePlatformType() const;
  // True only when the host table marks the peer as the Mainhost.
  bool IsPeerMH() const;
  // The peer's address ("" when not connected): the sessions of one peer
  // share its bounds.
  std::string PeerAddress() const;

 private:
  friend class kwnet::HostService;
  friend struct KwNetworkTestAccess;

  struct Peer {
    std::string mangledName;
    std::string clientName;
    std::string address;
    int platformType = 0;
    bool isMainhost = false;
  };

  // The service side of an accepted connection whose peer is known; the
  // session takes fd over and closes it.
  CKwNetwork(int fd, const Peer& peer);

  CTqError Fail(int32_t code, const std::string& text);
  CTqError Broken(int32_t code, const std::string& text);
  CTqError CheckUsable(bool settleOffer = true);
  std::string PeerLabel() const;
  // Reads the next frame whole. Its payload takes its share of the payload
  // budget as its bytes arrive (ReadPayload); pieceExpected: a file piece is
  // what this side asked for (its share is taken without waiting). onlyKind
  // (not 0): a frame of another kind is given with its header only, its
  // payload unread, and the session is left broken.
  CTqError ReadFrame(kwnet::Frame& frame, const kwclock::Deadline& deadline, int timeoutSec,
                     bool& timedOut, bool pieceExpected = false, uint8_t onlyKind = 0);
  // The payload of a frame whose header was read. Each batch of bytes that
  // has arrived takes its room in kwnet::PayloadBudget() before it is copied
  // in (and a compressed payload its inflated length before it is inflated):
  // at once for a small payload or an expected file piece, else waiting for
  // room while the deadline lasts (a minute at most each time); no room in
  // time breaks the session.
  CTqError ReadPayload(kwnet::Frame& frame, const kwclock::Deadline& deadline, int timeoutSec,
                       bool& timedOut, bool pieceExpected);
  // The room a payload takes as its bytes arrive (defined with ReadPayload).
  class PayloadRoom;
  // The failure of a payload that found no room for its share bytes; its
  // payload and share are given back.
  CTqError NoRoomFailure(kwnet::Frame& frame, size_t share);
  // The failure of a payload read that stopped after done bytes (io: the
  // connection's result); the frame's payload and share are given back.
  CTqError PayloadFailure(kwnet::Frame& frame, int io, size_t done, int timeoutSec, bool& timedOut);
  CTqError NextFrame(kwnet::Frame& frame, int timeoutSec, bool& timedOut, bool keep);
  // Fills the caller's protocol header (when given) from a received frame.
  static void CopyHeader(const kwnet::Frame& frame, kwsHostProtocolHeader* header);
  void DropPending();
  CTqError PeerEndFrame(const kwnet::Frame& frame);
  // A payload longer than its kind's limit on the wire goes compressed when
  // that makes it fit (and the peer takes its inflated length). One that
  // cannot be sent fails with E_TOO_LARGE; on the serving side the peer is
  // then told so with an error frame and the session ends, so that a peer
  // waiting for an answer is not left waiting.
  CTqError SendFrame(uint8_t kind, uint32_t msgId, const uint8_t* payload, size_t length,
                     const kwclock::Deadline& deadline, int timeoutSec, bool& timedOut,
                     bool allowCompress, uint16_t extraFlags = 0);
  // The largest inflated payload of a kind this side takes, and the largest
  // it sends: the side that attached takes XML answers up to
  // kwnet::kMaxXmlAnswer, the serving side takes requests up to the limit
  // on the wire.
  size_t InflatedLimit(uint8_t kind) const;
  size_t SendLimit(uint8_t kind) const;
  // A payload of length bytes cannot be sent (compressed: not even when
  // compressed); limit is the one it is over.
  CTqError TooLargeToSend(uint8_t kind, size_t length, size_t limit, bool compressed,
                          int timeoutSec);
  // Writes the header and the payload as they are. stallSec (not
  // negative): the write fails, and the session ends, when the peer takes no
  // byte of it for that long (host time).
  CTqError WriteFrame(uint8_t kind, uint32_t msgId, uint16_t flags, const uint8_t* payload,
                      size_t length, const kwclock::Deadline& deadline, int timeoutSec,
                      bool& timedOut, int stallSec = -1);
  // Several whole frames in one write (kind, message id, payload each).
  struct OutFrame {
    uint8_t kind;
    uint32_t msgId;
    uint16_t flags;
    const uint8_t* payload;
    size_t length;
  };
  CTqError SendFrames(const OutFrame* frames, size_t count, const kwclock::Deadline& deadline,
                      int timeoutSec, bool& timedOut);
  CTqError WriteFailure(int io, const char* what, int timeoutSec, bool& timedOut,
                        int stallSec = -1);
  CTqError SendControl(uint8_t kind, uint32_t msgId, int32_t status, const std::string& text,
                       int timeoutSec, bool& timedOut);
  // The first frame waiting (a pending one first) after the usability check;
  // header (may be null) is filled from it.
  CTqError TakeNextFrame(kwnet::Frame& frame, kwsHostProtocolHeader* header, int timeoutSec,
                         bool& timedOut);

  // ---- The steps of an attach.
  // Checks the host name and the keys of the descriptor (copied to libKey and
  // entryKey), and that no good session is attached already.
  CTqError CheckAttachRequest(const char* host, const kwsExecuteRemoteDllType* dll,
                              std::string& libKey, std::string& entryKey);
  // The host-table entries of the peer named host and of this host.
  CTqError LookUpAttachHosts(const char* host, kwnet::HostEntry& remote, kwnet::HostEntry& self);
  // Takes the connected socket fd as the connection to the peer remote.
  void AdoptConnection(int fd, const kwnet::HostEntry& remote);
  // Sends the attach request and reads the peer's verdict; on failure the
  // connection is closed. where names the peer in failure texts.
  CTqError ExchangeHello(const std::string& libKey, const std::string& entryKey,
                         const std::string& selfName, const std::string& where,
                         const kwclock::Deadline& deadline, int timeoutSec, bool& timedOut);

  // ---- The steps of sending a file.
  // A file on its way to the peer.
  struct OutgoingFile {
    OutgoingFile() = default;
    OutgoingFile(const OutgoingFile&) = delete;
    OutgoingFile& operator=(const OutgoingFile&) = delete;
    kwio::KwFd fd;
    std::string src;        // its path on this host
    std::string what;       // "file [name] to [folder] on [peer]", for the failure texts
    uint64_t total = 0;     // its size when it was opened
    uint64_t sent = 0;      // bytes sent (announced by the end marker)
    uint32_t crc = 0;       // checksum of the bytes sent
    bool eager = false;     // small: its bytes go with the offer
    std::string readError;  // why reading stopped while streaming ("" when it did not)
  };
  CTqError SendFileImpl(const char* sourceFolder, uint32_t msgId, const void* record,
                        const char* fileName, const char* destDir, uint64_t* fileSize,
                        int timeoutSec, bool& timedOut);
  // The same from a folder the caller holds (PutFileRequest's held form).
  CTqError SendHeldFileImpl(const kwfolder::Folder& sourceFolder, uint32_t msgId,
                            const void* record, const char* fileName, const char* destDir,
                            uint64_t* fileSize, int timeoutSec, bool& timedOut);
  // Sends the file opened for a put: its offer, then its pieces; fileSize
  // receives its size.
  CTqError SendOpenedFile(uint32_t msgId, const void* record, uint64_t* fileSize,
                          OutgoingFile& file, int timeoutSec, bool& timedOut);
  // Checks the names of the transfer record and opens the regular file
  // fileName of sourceFolder.
  CTqError OpenFileToSend(const char* sourceFolder, const char* fileName, const char* destDir,
                          OutgoingFile& file);
  // The same from the handle of a folder the caller holds.
  CTqError OpenHeldFileToSend(const kwfolder::Folder& sourceFolder, const char* fileName,
                              const char* destDir, OutgoingFile& file);
  // The rest of an opening (opened: how the file's opening went): a regular
  // file, its size read.
  CTqError TakeFileToSend(const CTqError& opened, const std::string& name, const std::string& dest,
                          OutgoingFile& file);
  // Sends the encoded transfer record; a small file is read whole first and
  // goes with it, its end marker included.
  CTqError SendFileOffer(uint32_t msgId, const std::vector<uint8_t>& record, OutgoingFile& file,
                         int timeoutSec, bool& timedOut);
  // Reads the receiver's answer to the offer: success when it takes the file.
  CTqError AwaitFileAcceptance(const OutgoingFile& file, int timeoutSec, bool& timedOut);
  // Streams the file in pieces, then its end marker. A read failure ends the
  // stream early (file.readError) in step with the receiver.
  CTqError StreamFilePieces(OutgoingFile& file, int timeoutSec, bool& timedOut);
  // Reads the receiver's confirmation: success when the file arrived whole
  // and was read whole here.
  CTqError AwaitFileConfirmation(const OutgoingFile& file, int timeoutSec, bool& timedOut);
  CTqError ReceiveFileImpl(bool accept, uint32_t msgId, const char* fileName, const char* destDir,
                           uint64_t fileSize, const char* userName, const char* peerClientName,
                           const std::vector<std::string>* allowed, int timeoutSec, bool& flag);
  // The pieces and end marker of an accepted file, written to partial and
  // moved to fileName in its folder when whole.
  // acceptDue: the acceptance is still to be sent; it goes in one write with
  // the confirmation (a file whose pieces came with its offer).
  CTqError ReceiveFileBody(kwnet::PartialFile& partial, const std::string& fileName,
                           const std::string& finalPath, uint64_t fileSize, int timeoutSec,
                           bool acceptDue, bool& flag);
  CTqError RefuseFile(const std::string& fileName, const std::string& reason, int timeoutSec);
  void CloseGracefully(int64_t drainRealMs);
  void CloseNow();
  // A message of the session family for a disconnect or abort (null when
  // the message catalogue does not know it).
  static std::unique_ptr<CNMessageBase> MakeControlMessage(uint32_t tag);
  static bool WhitelistFolders(const CNMessageBase* clientFolders,
                               std::vector<std::string>& folders);
  static const std::vector<std::string>* WhitelistFromRecords(
      const std::list<CNSession::kwsClientFolders>* whitelist, std::vector<std::string>& folders);

  // Service side: tells the peer that the service stops and wakes a thread
  // blocked on this session.
  void Interrupt(uint32_t errorNumber, const std::string& text);

  std::unique_ptr<kwnet::Connection> m_conn;
  mutable std::mutex m_connMu;  // guards m_conn against Interrupt from the service thread
  bool m_fileOffered = false;   // a transfer record was received and awaits its answer
  bool m_offerStreams = false;  // its pieces follow without waiting for the answer
  uint32_t m_offeredMsgId = 0;
  bool m_attached = false;
  // The serving side of the session (made by the host service for a peer
  // that attached): it answers, the other side takes the larger answers.
  bool m_serving = false;
  bool m_broken = false;                    // a failure broke the connection
  bool m_peerEnded = false;                 // the peer disconnected, aborted or went away
  bool m_peerAborted = false;               // the last control message of the peer was an abort
  std::unique_ptr<kwnet::Frame> m_pending;  // a frame read by PeekDataFormat
  Peer m_peer;
  unsigned long long m_subSystemId = 0;
  unsigned long long m_jobId = 0;
  bool m_compress = false;
  std::atomic<bool> m_interrupted{false};
  std::string m_lastError;
  // Folders this session has received into (their stale partial files swept).
  static constexpr size_t kMaxSweptFolders = 4096;
  std::unordered_set<std::string> m_sweptFolders;
  // The file the last receive placed.
  struct PlacedFile {
    bool valid = false;
    unsigned char head[4] = {0, 0, 0, 0};
    size_t headLength = 0;
    unsigned int mode = 0;
  };
  PlacedFile m_lastPlaced;
  // The folder handle lent to the next receive (LendReceiveFolder).
  int m_lentFolderFd = -1;
  std::string m_lentFolder;
};
