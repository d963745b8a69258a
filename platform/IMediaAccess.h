// Media access: brings one file from the job's media source into the local
// software cache, over HTTP/HTTPS from the download center or as a file copy
// from a media path.
//
// Usage (the download job and the retrieval engine):
//
//   nPatchDownload::CMediaConfiguration files(nPatchDownload::kProtocolHttps, cacheRoot,
//                                             "dc.example.com/software", false, false);
//   nPatchDownload::IMediaAccess* made = nullptr;
//   if (CreateMediaAccess(files, configUrl, sink, made) != 0) ...   // made stays null
//   nPatchDownload::MediaAccessPtr media(made);    // released by DestroyMediaAccess
//   media->CheckConnection();                       // 0: the source answers
//   media->GetFile("dc.example.com/software/KWMedia/11.0.0/...", "/cache/KWMedia/...", false);
//   nPatchDownload::MediaAccessPtr clone(media->Clone());   // one per worker thread
//
// One interface, two sets of names. The retrieval engine knows the connection
// check as Initialize and the configuration getter as GetConfiguration; the
// download job knows them as CheckConnection and GetMediaConfiguration. Both
// spellings are kept: the first of each pair is the virtual slot, the second a
// non-virtual alias that calls it.
//
// Source paths (GetFile, GetConfigFile):
//   - Download: the path of the file on the download center as the download
//     center's folder-structure reader gives it, "<server name>/<path>", with
//     or without a scheme in front. A scheme is read from the very front of
//     the text, case-insensitively: "http://" and "https://" are accepted,
//     any other ("ftp://", "xhttp://", "file://") is refused with
//     kMediaErrBadUrl. Without a scheme the configuration's protocol gives it
//     (kProtocolHttp -> http, kProtocolHttps -> https; any other protocol is
//     refused). The text after the scheme must not start with "/" nor
//     contain "..", control characters, blanks, "\\", "?", "#" or "@"
//     (kMediaErrBadUrl, before any request); nothing is escaped.
//   - Copy: the source is a local file path. Copy mode is used when the flag
//     of GetFile is true, or when the configuration's server name is an
//     absolute local folder (starts with "/"); a relative source is then taken
//     below that folder.
//
// HTTPS: the peer's certificate chain and host name are always verified; there
// is no switch to turn that off. The trust store is the system's, or the PEM
// file named by the registry value UpdateFlags/sDownloadCAFile of the host
// (tests point it at their own test CA).
//
// Time-outs (host time, scaled by KW_TIME_SCALE): opening a connection may
// take the configuration's GetConnectTimeoutSec() (120 s); a transfer fails
// when no byte arrives for GetStallTimeoutSec() (60 s). A transfer also fails
// (kMediaErrTooSlow) when fewer bytes than the low-speed limit arrive in one
// low-speed interval: the registry values UpdateFlags/nDownloadLowSpeedLimit
// (bytes, 20480 by default; 0 turns the limit off) and
// UpdateFlags/nDownloadLowSpeedTimeSec (seconds, 120 by default), read when
// the object is created and shared by its clones. The intervals are counted
// from the start of the request, one after the other.
//
// Redirects: an answer that points elsewhere (301, 302, 303, 307, 308) is
// never followed; the fetch fails with that status and nothing is written.
//
// Writing: the file is written to a temporary file in the destination's
// folder (missing folders are created) and renamed over the destination only
// once it is complete; a failed fetch leaves no temporary file behind and
// does not touch an existing destination. A fetch with a check (tFetchCheck)
// also compares the CRC-32 of the bytes, taken while they arrive, with the
// published checksum before the rename (kMediaErrChecksum on a mismatch), and
// stops a body that grows past the check's byte bound, or that the room it
// takes from (tFetchCheck::takeRoom) has no more space for
// (kMediaErrTooLarge), in both modes: a refused file never stands under the
// destination's name, and an older file there stays as it was. A fetch of a
// checksum companion (tFetchCheck::companion, or FetchCompanion) takes at
// most kwcrc::kCompanionMaxBytes bytes holding one checksum text: the
// transfer ends at the first byte past that bound or the first byte no
// checksum text has there (and a copy source larger than the bound is not
// read), with kMediaErrNotChecksum and a log line saying which; nothing of
// it is kept. A body shorter than its announced length, a reset connection,
// a stall or an HTTP status other than 200 is a
// failure. Each object keeps its own connection open between calls
// (keep-alive), so a clone used by one worker reuses its connection.
// A destination below the configuration's local cache (the root a job writes
// below) has its folder reached from that root (a link inside it followed),
// and the temporary file is made, linked and renamed relative to that
// folder's handle: a link leading out of the root, or a file where a folder
// is expected, refuses the file with a log line (the refusal line, or the
// error, then "; [...] is not written"), and nothing is written behind it. Each object keeps the
// handle of the last folder for the next file of the same folder. A destination with a ".."
// component is refused (kMediaErrBadArgument). GetFileAt takes the folder's
// handle from the caller instead: a caller that does several things in one
// folder (a file and its companion put in place as a pair) does them all
// through the one handle it reached.
//
// Cancelling: SetCancelCheck gives the object (and every clone, made before
// or after the call) a test that a fetch in progress polls, at most every
// 100 ms: when it answers true the fetch stops, leaves nothing behind and
// returns kMediaErrCancelled. The download job points it at its quit flag,
// so a quit does not wait for a slow or stalled transfer.
//
// Results: 0 on success; otherwise a code in the platform's result form
// (FXErrorUtil::GetWin32 reads the Windows number of a 0x8007xxxx code):
//   kMediaErrSourceMissing (Win32 6)  copy mode: the source file does not exist.
//                                     The only code that stands for "no such
//                                     source"; a copy job may tolerate it.
//   0x80070070 (Win32 112)            the destination's disk is full.
//   other 0x8007xxxx                  other local errors (errno mapped as in
//                                     CTqError.h; access denied is Win32 5 and
//                                     is a plain failure)
//   kMediaErrHttpStatusBase | status  the server answered with that HTTP status
//                                     (404 -> 0x8C210194)
//   kMediaErr...                      the transport failures below.
//
// Threads: an object is used by one thread at a time; clones are independent
// and may run at the same time on different threads. The byte counter is
// shared by an object and all its clones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/CMediaConfiguration.h"

namespace kwfolder {
class Folder;
}  // namespace kwfolder

namespace nPatchDownload {

class IPatchEvent;

constexpr int kMediaErrSourceMissing = static_cast<int>(0x80070006);
constexpr int kMediaErrDiskFull = static_cast<int>(0x80070070);
constexpr int kMediaErrBadUrl = static_cast<int>(0x8C200001);   // scheme or path refused
constexpr int kMediaErrConnect = static_cast<int>(0x8C200002);  // cannot resolve or connect
constexpr int kMediaErrTls = static_cast<int>(0x8C200003);      // certificate or host name refused
constexpr int kMediaErrTimeout = static_cast<int>(0x8C200004);  // connect time-out or stall
constexpr int kMediaErrShortBody = static_cast<int>(0x8C200005);  // fewer bytes than announced
constexpr int kMediaErrTransfer = static_cast<int>(0x8C200006);   // reset or other transport fault
constexpr int kMediaErrBadArgument = static_cast<int>(0x8C200007);  // empty path, bad configuration
constexpr int kMediaErrNoMemory = static_cast<int>(0x8C200008);
constexpr int kMediaErrCancelled = static_cast<int>(0x8C200009);    // the cancel test said stop
constexpr int kMediaErrChecksum = static_cast<int>(0x8C20000A);     // not the published checksum
constexpr int kMediaErrTooLarge = static_cast<int>(0x8C20000B);     // past the check's byte bound
constexpr int kMediaErrTooSlow = static_cast<int>(0x8C20000C);      // below the low-speed limit
constexpr int kMediaErrNotChecksum = static_cast<int>(0x8C20000D);  // companion not a checksum text
constexpr int kMediaErrHttpStatusBase = static_cast<int>(0x8C210000);

// Splits a download URL into its protocol and the text after the scheme.
// The scheme is read from the front, case-insensitively; only "http://" and
// "https://" are accepted. False (outputs unchanged) for any other scheme or
// when the text has none.
bool SplitDownloadUrl(const std::string& url, eProtocolType& protocol, std::string& rest);

// What a fetched file must be before it may replace its destination.
struct tFetchCheck {
  // Compare the file's CRC-32 with checksum: the standard form or its
  // complement (the UNIX form) is accepted, as the download center publishes
  // either. Without it the file is taken as it comes.
  bool verify = false;
  uint64_t checksum = 0;
  // The most bytes the file may have (the size its description publishes,
  // or what the free-space guard lets in); 0: no bound.
  uint64_t maxBytes = 0;
  // The file is a checksum companion: at most kwcrc::kCompanionMaxBytes bytes
  // of one checksum text (kwcrc::IsChecksumText), else kMediaErrNotChecksum.
  bool companion = false;
  // Takes room for each piece of the body (its size in bytes) before the
  // piece is written; an answer of false stops the transfer
  // (kMediaErrTooLarge) and nothing of the file is kept. Fetches that take
  // from one room (the free space of their disk above its floor) never write
  // more together than it holds; what a failed fetch took is the caller's to
  // give back. Runs on the fetching thread; empty: no room is taken.
  std::function<bool(uint64_t)> takeRoom;
};

class IMediaAccess {
 public:
  virtual ~IMediaAccess() {}

  // 0 when the source can be reached: download, a connection (with the TLS
  // handshake for HTTPS) to the server; copy, the source folder exists (or
  // none is configured).
  virtual int CheckConnection() = 0;
  int Initialize() { return CheckConnection(); }

  // Brings the file src to the local path dst (see above). copy: the source
  // is a local file path.
  virtual int GetFile(const std::string& src, const std::string& dst, bool copy) = 0;
  // A configuration file of the download center; as GetFile(src, dst, false).
  virtual int GetConfigFile(const std::string& src, const std::string& dst) = 0;

  // The files configuration given at creation.
  virtual CMediaConfiguration GetMediaConfiguration() const = 0;
  CMediaConfiguration GetConfiguration() const { return GetMediaConfiguration(); }

  // A new, independent object with the same configuration and byte counter,
  // or null. The caller releases it with DestroyMediaAccess.
  virtual IMediaAccess* Clone() = 0;

  // A text naming the source ("https://dc.example.com/software"); the
  // argument is not used.
  virtual std::string GetSourceName(int which) = 0;

  // Bytes written to destinations so far by this object and all its clones
  // (also while a file is still arriving), for progress reports.
  virtual uint64_t GetBytesFetched() const = 0;

  // The CRC-32 (standard form) of the bytes the last GetFile of this object
  // wrote, computed while they arrived: after a success (a download, or a
  // copy with a check) or a refusal with kMediaErrChecksum; false when it was
  // not computed (an unchecked copy, or the last fetch failed otherwise).
  virtual bool GetLastFileCrc(uint32_t& crc) const { return false; }

  // The size in bytes of the file the last GetFile of this object put in
  // place, as written; false when the last GetFile failed or the object does
  // not keep it (the caller then looks at the file).
  virtual bool GetLastFileSize(uint64_t& size) const { return false; }

  // The cancel test shared by this object and its clones (see above); an
  // empty function removes it. The test runs on the fetching thread.
  virtual void SetCancelCheck(std::function<bool()> cancelled) = 0;
  // Holds root, the files configuration's local cache as its owner (the
  // download job) holds it for the job's length and lends it: a destination
  // below the local cache is then reached from that folder, in this object
  // and in the clones made after the call, never from the local cache's name
  // again. Lent none, the media access takes no hold of its own: each
  // destination is the path its caller names, reached where it arrives.
  virtual void HoldLocalCache(std::shared_ptr<const kwfolder::Folder> /*root*/) {}
  // The local cache lent by HoldLocalCache; null when none was lent.
  virtual const kwfolder::Folder* HeldLocalCache() const { return nullptr; }

  // GetFile with a check: the file replaces dst only when it passes check
  // (see Writing above); otherwise dst keeps what it had and the result is
  // kMediaErrChecksum, kMediaErrTooLarge or kMediaErrNotChecksum.
  virtual int GetFile(const std::string& src, const std::string& dst, bool copy,
                      const tFetchCheck& check) = 0;

  // GetFile into a folder the caller holds: the file becomes the entry name
  // (one path component) of the folder folderFd, and its temporary file is
  // made, linked, renamed and removed relative to that handle only; no path
  // is looked up on the destination's side. dst names the file in the lines.
  // kMediaErrBadArgument for a name that is not one safe component.
  virtual int GetFileAt(const std::string& src, int folderFd, const std::string& name,
                        const std::string& dst, bool copy, const tFetchCheck& check) = 0;
};

// Fetches the checksum companion src (a ".description") to dst: as GetFile,
// refused with kMediaErrNotChecksum, dst untouched, when it is larger than
// kwcrc::kCompanionMaxBytes or is not one checksum text.
inline int FetchCompanion(IMediaAccess& media, const std::string& src, const std::string& dst,
                          bool copy = false) {
  tFetchCheck check;
  check.companion = true;
  return media.GetFile(src, dst, copy, check);
}

}  // namespace nPatchDownload

// 0 with a usable object (owned by the caller); otherwise a kMediaErr code and
// a null object. The sink must outlive the object and its clones.
int CreateMediaAccess(const nPatchDownload::CMediaConfiguration& filesConfig,
                      const nPatchDownload::CMediaConfiguration& configUrlConfig,
                      nPatchDownload::IPatchEvent& sink, nPatchDownload::IMediaAccess*& media);
// Releases an object made by CreateMediaAccess or Clone (null is accepted).
void DestroyMediaAccess(nPatchDownload::IMediaAccess* media);
// The download library (libcurl) is loaded at the first CreateMediaAccess, not
// at the program's start; this loads it now (once), so that a service can
// take that cost before its first job. False when it cannot be loaded or
// started (CreateMediaAccess then fails too).
bool LoadMediaLibraries();

namespace nPatchDownload {

// The owner of an object made by CreateMediaAccess or Clone: releases it with
// DestroyMediaAccess.
struct MediaAccessRelease {
  void operator()(IMediaAccess* media) const { DestroyMediaAccess(media); }
};
using MediaAccessPtr = std::unique_ptr<IMediaAccess, MediaAccessRelease>;

}  // namespace nPatchDownload
