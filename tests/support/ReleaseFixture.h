// A generated release for the download job: the download center's tree of
// one feature-release level (package descriptions and payload per OS, loose
// updates as archives with their install maps, the update installer and the
// updates configuration), the download request that brings it into a
// software cache, and the cache expected afterwards. Paths on both sides come
// from the library's own folder-structure readers, the contents and checksum
// texts from the fixture (zlib), independently of the library.
//
//   kwtest::GeneratedRelease release;             // Windows x64 and Linux x86-64
//   release.Write(dcRoot);                         // the tree nginx serves
//   auto request = release.Request(job, "http://" + nginx.HttpServer(), cacheRoot, agent);
//   ... run the job ...
//   EXPECT_EQ(release.ExpectedCache(cacheRoot), kwtest::TreeContents(cacheRoot));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/KwMessages.h"
#include "support/TempHostRoot.h"

namespace kwtest {

class GeneratedRelease {
 public:
  struct Options {
    int servicePack = 20;
    int transactionId = 512;
    int revision = 3;
    int releaseId = 16;            // release 11
    std::vector<int> oses{3, 16};  // WinX64, linux-x8664; Win32 (1) shares WinX64's media
    int filesPerOs = 6;            // payload files of each OS
    size_t fileSize = 2048;        // bytes of each payload file (about)
    int filesPerFolder = 0;        // payload files a folder, nested as in a release; 0: one folder
    int updatesPerOs = 1;          // loose updates of each OS
    size_t updateFileSize = 1024;  // bytes of each file inside an update
  };

  GeneratedRelease();
  explicit GeneratedRelease(const Options& options);
  ~GeneratedRelease();

  // Writes the download center below root (the folder the server serves as
  // its document root). False when a file cannot be written.
  bool Write(const std::string& root) const;

  // The download request (opcode 1): from downloadPath ("http://host:port"),
  // into cacheRoot, for the host of the given mangled name.
  UpdatePatches::AkamaiDownloadReq Request(long long jobId, const std::string& downloadPath,
                                           const std::string& cacheRoot,
                                           const std::string& mangledName) const;

  // The cache after a successful download: path relative to cacheRoot ->
  // content.
  std::map<std::string, std::string> ExpectedCache() const;

  // Paths relative to the download center's root of every payload file of an
  // OS's media.
  std::vector<std::string> PayloadPaths() const;
  // Local folder (relative to the cache root) of an OS's media and of its
  // updates.
  std::string LocalMediaFolder(int osId) const;
  std::string LocalUpdatesFolder(int osId) const;
  // Local folder (relative to the cache root) of an OS's release level, where
  // its CU folders lie.
  std::string LocalReleaseFolder(int osId) const;

  // Total payload bytes at the download center (media and archives).
  uint64_t Bytes() const;

 private:
  struct CenterFile {
    std::string path;     // relative to the download center's root
    std::string content;  // the content, or
    std::string file;     // the generated file that holds it
    std::string local;    // relative to the cache root when the cache keeps it
  };
  void Build();

  Options m_options;
  std::unique_ptr<TempFolder> m_scratch;  // the generated media
  std::vector<CenterFile> m_center;
  std::map<std::string, std::string> m_expected;  // cache files not at the download center
  std::map<int, std::vector<std::pair<std::string, std::string> > > m_updates;  // name, bytes
  std::vector<std::string> m_payload;
  std::map<int, std::string> m_localMedia;
  std::map<int, std::string> m_localUpdates;
  std::map<int, std::string> m_localRelease;
};

}  // namespace kwtest
