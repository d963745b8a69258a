// Package descriptions of an install media, for tests: describe packages,
// binary sets and their files in a few lines, then write the side folder of a
// media ("WinPackages.xml" or "pkg.xml", "BinaryInfo.xml", their ".description"
// files and every listed file) with the project's XML encoder. Checksum texts
// are computed with zlib (CacheFixture.h), independently of the library.
//
//   kwtest::PackageMedia media;
//   media.Package(1, 3, {2}).Package(2, 3)
//        .BinarySet(3, "WinX64")
//          .File(1, "Pkg1\\a.dll", "aaa")
//          .File(2, "Pkg2\\b.dll", "bbb");
//   ASSERT_TRUE(media.WriteWindows(side));        // side/WinPackages.xml, side/Pkg1/a.dll, ...
//
//   kwtest::PackageMedia unix;
//   unix.Platform("linux-x8664", 27, {{"linux-x8664", 27}})
//       .Package(1002, 27).BinarySet(27, "linux-x8664").File(1002, "bin\\tool", "x")
//       .RootFile("pkg.xml", "").RootFile("install.sh", "0x1234", true);
//   ASSERT_TRUE(unix.WriteUnix(side, "linux-x8664")); // side/pkg.xml,
//   side/linux-x8664/BinaryInfo.xml, ...
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/KwMessages.h"
#include "support/CacheFixture.h"  // checksum texts (zlib)

namespace kwtest {

class PackageMedia {
 public:
  struct MediaFile {
    unsigned int packageId = 0;
    std::string relativePath;  // "\" separators as stored; below the side (UNIX: platform) folder
    std::string content;
    std::string name;     // "" = the last component of the path
    bool onDisk = true;   // written by WriteFiles
    bool noPath = false;  // the entry carries no relative-path field
  };
  struct BinarySetEntry {
    int64_t id = -1;   // -1: no binary-set id field
    std::string name;  // "": no name field
    std::vector<MediaFile> files;
  };
  struct Record {
    unsigned int id = 0;
    int64_t binarySetId = -1;  // -1: no binary-set field
    int reboot = -1;           // -1: no reboot field
    std::vector<unsigned int> dependencies;
    std::vector<unsigned int> thirdPartyDependencies;
  };

  // Package information ("SkipDownload" mark: -1 absent).
  PackageMedia& Info(unsigned int id, const std::string& name, int skipDownload = -1);
  // A package record of a binary set (binarySetId -1: no field).
  PackageMedia& Package(unsigned int id, int64_t binarySetId,
                        std::vector<unsigned int> dependencies = {},
                        std::vector<unsigned int> thirdPartyDependencies = {}, int reboot = -1);
  // A third-party package.
  PackageMedia& ThirdParty(unsigned int id, std::vector<unsigned int> dependencies = {});
  // A UNIX platform entry with its binary-set entries (name, id).
  PackageMedia& Platform(const std::string& name, int64_t id,
                         std::vector<std::pair<std::string, int64_t>> binarySets = {});
  // A root file of a UNIX media (in the first list, or the second).
  PackageMedia& RootFile(const std::string& name, const std::string& checksum,
                         bool secondList = false);
  // Opens a binary-set entry of "BinaryInfo.xml"; File adds to the last one.
  PackageMedia& BinarySet(int64_t id, const std::string& name = "");
  PackageMedia& File(unsigned int packageId, const std::string& relativePath,
                     const std::string& content = "", const std::string& name = "");
  // The same, with the file left off the disk.
  PackageMedia& FileNotOnDisk(unsigned int packageId, const std::string& relativePath,
                              const std::string& content = "");
  // A file entry without a relative-path field.
  PackageMedia& FileWithoutPath(unsigned int packageId, const std::string& name);

  // The messages.
  UpdatePatches::PackageDetails Details() const;
  UpdatePatches::BinaryInfo BinaryInfo(bool unixForm) const;

  // XML texts, as the project's encoder writes them ("" on failure).
  std::string DetailsXml() const;
  std::string BinaryInfoXml(bool unixForm) const;

  // Building blocks: the package description at path (and path +
  // ".description" in the family's form); "BinaryInfo.xml" and its
  // ".description" (Windows form) in folder; every file on disk below folder.
  bool WritePackageFile(const std::string& path, bool unixForm) const;
  bool WriteBinaryInfo(const std::string& folder, bool unixForm) const;
  bool WriteFiles(const std::string& folder) const;

  // A Windows side folder: WinPackages.xml, BinaryInfo.xml, the files.
  bool WriteWindows(const std::string& side) const;
  // A UNIX side folder: pkg.xml at the top, BinaryInfo.xml and the files in
  // the platform folder.
  bool WriteUnix(const std::string& side, const std::string& platformFolder) const;

  const std::vector<BinarySetEntry>& BinarySets() const { return m_sets; }

 private:
  struct InfoEntry {
    unsigned int id;
    std::string name;
    int skip;
  };
  struct ThirdPartyEntry {
    unsigned int id;
    std::vector<unsigned int> dependencies;
  };
  struct PlatformEntry {
    std::string name;
    int64_t id;
    std::vector<std::pair<std::string, int64_t>> binarySets;
  };
  struct RootEntry {
    std::string name;
    std::string checksum;
    bool second;
  };

  std::vector<InfoEntry> m_infos;
  std::vector<Record> m_records;
  std::vector<ThirdPartyEntry> m_thirdParty;
  std::vector<PlatformEntry> m_platforms;
  std::vector<RootEntry> m_roots;
  std::vector<BinarySetEntry> m_sets;
};

}  // namespace kwtest
