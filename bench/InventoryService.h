// The inventory benchmarks' host service and Mainhost: a kwhostd of this
// build serving the update library on 127.0.0.2 whose software cache holds
// one loose update of release 15 for OS 3, the Mainhost's (127.0.0.7)
// complete inventory request of that release, its answer read, inflated and
// decoded, and the service's memory figures read from /proc.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "common/KwOSTypes.h"
#include "platform/KWPlatformInfo.h"
#include "platform/KwFd.h"
#include "platform/KwFrame.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "tests/support/SetUpFiles.h"

namespace kwinventorybench {

constexpr int kReleaseId = 15;
constexpr int kOsId = 3;

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when unread.
inline long StatusKb(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Sets the process's peak (VmHWM) to its resident size now.
inline void ResetPeak(const std::string& pid) {
  std::ofstream out("/proc/" + pid + "/clear_refs");
  out << "5";
}

inline double Mb(long kb) {
  return static_cast<double>(kb) / 1024.0;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string Frame(uint8_t kind, const std::string& payload) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::PutHeader(hdr, kind, 0, 0, 0, static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(hdr), sizeof hdr) + payload;
}

// A session from the Mainhost's address to the service's update library;
// -1 when it was not accepted.
inline int Attach(const kwnet::HostEntry& from, const kwnet::HostEntry& service) {
  return kwbench::AttachToUpdateLibrary(from.addressBE, service, 600000);
}

struct Service {
  std::string dir, root, cache;
  kwnet::HostEntry self, mh;
  pid_t pid = -1;

  // Starts the service in a new folder "<name>.XXXXXX" under TMPDIR.
  bool Start(const std::string& name) {
    dir = kwbench::MakeTempFolder(name);
    if (dir.empty()) return false;
    root = dir + "/svc";
    cache = root + "/SoftwareCache";
    kwtest::MakeFolders(root);
    self = kwbench::LoopbackHost("svc", "127.0.0.2", 4, false);
    mh = kwbench::LoopbackHost("mh", "127.0.0.7", 1, true);
    pid = kwbench::StartUpdateLibraryService(root, self, kwnet::HostTable::Format({self, mh}),
                                             mh.mangledName);
    return pid > 0;
  }

  ~Service() { kwbench::StopServiceAndRemove(pid, dir, root); }

  // The folder of the one loose update of the release's OS folder (made);
  // "" when the OS has no name.
  std::string UpdateFolder() const {
    SetOSTypesInfo();
    SetReleasesSupportedOnClient();
    const char* osName = GetOSNameFromId(kOsId);
    if (osName == nullptr) return std::string();
    std::string folder = cache;
    for (const std::string& part :
         {std::string("KWUpdates"), GetRelNameFromId(kReleaseId), std::string(osName),
          std::string("Updates"), std::string(osName) + "_U_101"}) {
      folder += "/" + part;
      kwtest::MakeFolders(folder);
    }
    return folder;
  }

  // The 255-character name of the update's file numbered i.
  static std::string FileName(size_t i) {
    const std::string number = std::to_string(i);
    return std::string(255 - number.size(), 'n') + number;
  }

  // The update's folder, opened (closed when there is none).
  kwio::KwFd OpenUpdateFolder() const {
    const std::string folder = UpdateFolder();
    if (folder.empty()) return kwio::KwFd();
    return kwio::KwFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Empty files of 255-character names numbered from..to-1 in the update's
  // folder (the first holds a byte: a folder of empty files holds no update).
  bool AddFiles(size_t from, size_t to) const {
    kwio::KwFd at = OpenUpdateFolder();
    if (!at) return false;
    for (size_t i = from; i < to; ++i) {
      kwio::KwFd f(::openat(at.get(), FileName(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!f) return false;
      if (i == 0 && ::write(f.get(), "u", 1) != 1) return false;
    }
    return true;
  }

  // Removes the files numbered from..to-1 of the update's folder (as
  // AddFiles names them); false when one is left.
  bool RemoveFiles(size_t from, size_t to) const {
    kwio::KwFd at = OpenUpdateFolder();
    if (!at) return false;
    for (size_t i = from; i < to; ++i) {
      if (::unlinkat(at.get(), FileName(i).c_str(), 0) != 0 && errno != ENOENT) return false;
    }
    return true;
  }

  // Empty files of 255-character names numbered 1..files-1 in folders
  // "s<k>" of the update's folder, perFolder of them to a folder (the
  // update's file 0, which holds its byte, stays in the update's folder).
  bool AddSpreadFiles(size_t files, size_t perFolder) const {
    const std::string update = UpdateFolder();
    if (update.empty() || perFolder == 0) return false;
    for (size_t first = 1, k = 0; first < files; first += perFolder, ++k) {
      const std::string folder = update + "/s" + std::to_string(k);
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
      kwio::KwFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!at) return false;
      for (size_t i = first; i < std::min(files, first + perFolder); ++i) {
        kwio::KwFd f(::openat(at.get(), FileName(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!f) return false;
      }
    }
    return true;
  }
};

// The Mainhost's request for the complete cache of the release.
inline std::string InventoryRequest(const Service& svc) {
  UpdatePatches::CacheOpReq request;
  request.setOpJobId(4242);
  request.setCacheOpcode(5);
  request.setCompleteCacheInfo(1);
  UpdatePatches::FilesForRel release;
  release.setReleaseId(kReleaseId);
  UpdatePatches::FilesForOS os;
  os.setOsId(kOsId);
  release.addOsFiles(os);
  request.addReleaseFilesList(release);
  UpdatePatches::RemClientInfo client;
  client.setMangledName(svc.self.mangledName);
  client.setCachePath(svc.cache);
  request.setRemClientInfo(client);
  std::string xml;
  if (kwxml::Encode(request, xml).IsError()) return std::string();
  return xml;
}

// The files the answer lists: those of every OS of every release.
inline size_t ListedFiles(const CNMessageBase& answer) {
  size_t listed = 0;
  const CNObjectList* releases =
      answer.getlistobject(UpdatePatches::CacheOpReq::kFieldReleaseFilesList);
  for (size_t r = 0; releases != nullptr && r < releases->size(); ++r) {
    const CNObjectList* oses =
        releases->at(r)->getlistobject(UpdatePatches::FilesForRel::kFieldOsFiles);
    for (size_t o = 0; oses != nullptr && o < oses->size(); ++o) {
      const CNObjectList* files =
          oses->at(o)->getlistobject(UpdatePatches::FilesForOS::kFieldLooseUpdateFiles);
      if (files != nullptr) listed += files->size();
    }
  }
  return listed;
}

// The answer's frame as read: its bytes on the wire, its plain text's size
// and, when it was decoded, the message.
struct ReadFrame {
  size_t wire = 0, plain = 0;
  std::unique_ptr<CNMessageBase> answer;
};

// Reads an XML answer on fd and, when decode is set, inflates and decodes
// it; false when it did not come whole.
inline bool ReadAnswerFrame(int fd, ReadFrame& out, bool decode) {
  uint8_t hdr[kwnet::kFrameHeaderSize];
  kwnet::Frame f;
  std::string why;
  if (!kwbench::ReadExact(fd, hdr, sizeof hdr, 600000) || !kwnet::ParseHeader(hdr, f, why) ||
      f.kind != kwnet::FK_XML)
    return false;
  std::vector<uint8_t> body(f.wireLength);
  std::vector<uint8_t> plain;
  if (!kwbench::ReadExact(fd, body.data(), body.size(), 600000)) return false;
  out.wire = f.wireLength;
  if (!decode) return true;
  const bool packed = (f.flags & kwnet::kFlagCompressed) != 0;
  if (packed &&
      !kwnet::DecompressPayload(body.data(), body.size(), kwnet::kMaxXmlAnswer, plain, why))
    return false;
  if (!packed) plain.swap(body);
  out.plain = plain.size();
  return !plain.empty() &&
         kwxml::DecodeAnswer(reinterpret_cast<const char*>(plain.data()), plain.size(), out.answer)
             .IsSuccess();
}

}  // namespace kwinventorybench
