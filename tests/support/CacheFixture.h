// A realistic software cache in a folder, described in a few lines.
//
//   kwtest::CacheFixture cache(host.Sub("cache"));
//   cache.UpdateTree(15, 3)                                   // KWUpdates/10.0.0/WinX64
//       .Installer({{"setup.exe", "installer"}})
//       .Update(kwtest::FixtureUpdate("winx64_FR20_101").Binary("bin\\a.dll", "A", {1002}))
//       .Pack(kwtest::FixturePack("CU2").Update(kwtest::FixtureUpdate("winx64_CU2_1").Binary("b.dll",
//       "B", {1002}))) .FeatureRelease(kwtest::FixtureFeatureRelease("20").Update(...));
//   cache.Media(16, 1).VersionFile(1700000000).PackageFolder("Base", {{"a.dll", "x"}}, 1700000000);
//   cache.MediaLoose(16, 3).Update(...);                      //
//   KWMedia/11.0.0/Windows/BinaryPayload/LooseUpdates cache.ApplianceFile("linux-x8664",
//   "rpms/a.rpm", "rpm");
//
// Everything is written as the cache's own writers write it: install maps as
// the XML text of their message class (the project's XML encoder), each with a
// ".description" holding the map's checksum text, "updatesChecksum.txt",
// "update.ini", "KWUpdatePack_Cumulative.ini", "servicepack.ini",
// "Config/Updates.txt", version files and time stamps.
//
// Checksum texts are computed here with zlib's crc32(), independently of the
// library's CRC coder: the Windows form is the decimal CRC-32, the UNIX form
// "0x%08x" of the CRC-32 XOR 0xffffffff. A list of an operating system uses
// the form of that OS (UNIX for OS ids above 4).
//
// The fixture records every file it writes (path relative to the root ->
// content) so that tests can state what a reader must find.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kwtest {

// ---- Checksum texts (zlib)
uint32_t ZlibCrc32(const std::string& data);
std::string WinChecksumText(const std::string& data);
std::string UnixChecksumText(const std::string& data);
std::string ChecksumText(const std::string& data, bool unix);
// Of a file on disk; false when it cannot be read.
bool FileChecksumText(const std::string& path, bool unix, std::string& text);
// Checksum texts of the files below folder (recursive: the whole tree, else
// its own files), names relative to folder, computed with zlib. Symbolic
// links are neither followed nor listed.
std::map<std::string, std::string> TreeChecksums(const std::string& folder, bool unix,
                                                 bool recursive);

// The release name of a release id ("11.0.0" for 16) and the OS name of an OS id.
std::string FixtureReleaseName(int releaseId);
std::string FixtureOSName(int osId);
bool FixtureIsUnix(int osId);

typedef std::vector<std::pair<std::string, std::string> > FixtureFiles;  // name -> content

// ---- One binary of an install map.
struct FixtureBinary {
  std::string path;  // as the map records it (backslashes allowed)
  std::string content;
  std::vector<int> packages;  // package ids it is listed under (empty: package 1)
  int binarySet = 1;
  std::string installFlag = "Install";
  std::string checksum;  // recorded checksum; empty: computed from content
  bool write = true;     // false: listed in the map, file not written
};

// ---- One update (loose, in a pack or in a feature release).
class FixtureUpdate {
 public:
  explicit FixtureUpdate(std::string folderName);

  FixtureUpdate& Binary(const std::string& path, const std::string& content,
                        std::vector<int> packages = {}, int binarySet = 1);
  FixtureUpdate& Stub(const std::string& path, const std::string& content,
                      std::vector<int> packages = {}, int binarySet = 1);
  FixtureUpdate& Add(const FixtureBinary& binary);
  // A configuration file listed in the map (name relative to the update folder
  // for loose and pack updates).
  FixtureUpdate& ConfigFile(const std::string& name, const std::string& content);
  // Content of Config/update.ini (default: a description naming the update).
  FixtureUpdate& Ini(const std::string& text);
  // Content of "updatesChecksum.txt" (default: the decimal CRC of a package text).
  FixtureUpdate& DownloadChecksum(const std::string& text);
  FixtureUpdate& NoDownloadChecksum();
  // The update name the map records (default: the folder name).
  FixtureUpdate& MapUpdateName(const std::string& name);
  // Faults: no map, no ".description", a raw map text, a raw description text.
  FixtureUpdate& NoMap();
  FixtureUpdate& NoDescription();
  FixtureUpdate& MapText(const std::string& xml);
  FixtureUpdate& DescriptionText(const std::string& text);

  std::string folder;
  std::string mapUpdateName;
  std::vector<FixtureBinary> binaries;
  FixtureFiles configFiles;
  std::string ini;
  bool hasIni = false;
  std::string downloadChecksum;
  bool hasDownloadChecksum = true;
  bool writeMap = true;
  bool writeDescription = true;
  std::string rawMap;
  bool hasRawMap = false;
  std::string rawDescription;
  bool hasRawDescription = false;
};

// ---- One update pack (CU<n>).
class FixturePack {
 public:
  explicit FixturePack(std::string folderName);

  // An update contained in the pack: its binaries and configuration files lie
  // in the pack folder (names relative to it).
  FixturePack& Update(const FixtureUpdate& update);
  // A loose update inside the pack (<pack>/Updates/<update>/...).
  FixturePack& LooseUpdate(const FixtureUpdate& update);
  FixturePack& ConfigFile(const std::string& name, const std::string& content);
  // Without Config/KWUpdatePack_Cumulative.ini: the folder is no pack.
  FixturePack& NoPackIni();
  FixturePack& NoMap();
  FixturePack& NoDescription();

  std::string folder;
  std::vector<FixtureUpdate> updates;
  std::vector<FixtureUpdate> looseUpdates;
  FixtureFiles configFiles;
  bool writePackIni = true;
  bool writeMap = true;
  bool writeDescription = true;
};

// ---- One feature release (ServicePacks/SP<version>).
class FixtureFeatureRelease {
 public:
  explicit FixtureFeatureRelease(std::string versionText);  // "20" -> SP20

  // An update of the feature release: its binaries lie in the feature-release
  // folder; its description is UpdateINI/<name>.ini, listed as its
  // configuration file.
  FixtureFeatureRelease& Update(const FixtureUpdate& update);
  FixtureFeatureRelease& ConfigFile(const std::string& name, const std::string& content);
  FixtureFeatureRelease& NoMap();
  FixtureFeatureRelease& NoDescription();
  // Map written with line breaks between elements.
  FixtureFeatureRelease& MultiLineMap();

  std::string versionText;
  std::vector<FixtureUpdate> updates;
  FixtureFiles configFiles;
  bool writeMap = true;
  bool writeDescription = true;
  bool multiLine = false;
};

class CacheFixture;

// ---- A loose-update area: installer files, Updates/, update packs (and, in
// the update tree, ServicePacks/).
class LooseArea {
 public:
  LooseArea(CacheFixture* cache, std::string relPath, int osId);

  LooseArea& Installer(const FixtureFiles& files);
  LooseArea& Update(const FixtureUpdate& update);
  LooseArea& Pack(const FixturePack& pack);
  LooseArea& FeatureRelease(const FixtureFeatureRelease& release);
  // A plain file relative to the area.
  LooseArea& File(const std::string& rel, const std::string& content);

  std::string Path() const;                         // absolute
  const std::string& Rel() const { return m_rel; }  // relative to the cache root
  int OsId() const { return m_osId; }
  bool Unix() const { return FixtureIsUnix(m_osId); }

 private:
  CacheFixture* m_cache;
  std::string m_rel;
  int m_osId;
};

// ---- One side (Windows or Unix) of a release's media.
class MediaSide {
 public:
  MediaSide(CacheFixture* cache, std::string relPath, bool unix);

  // "version.txt" (Windows) or "version" (Unix) with a "UnixTime=" line.
  MediaSide& VersionFile(int64_t unixTime, const std::string& extraLines = "");
  // A package folder with files and (when timeStamp > 0) its "timestamp.txt".
  MediaSide& PackageFolder(const std::string& name, const FixtureFiles& files,
                           int64_t timeStamp = 0);
  // A package description ("WinPackages.xml", "pkg.xml", "BinaryInfo.xml")
  // with, when withDescription, its ".description" in the side's form
  // (BinaryInfo.xml: Windows form; pkg.xml: UNIX form; without a line end).
  MediaSide& PackageDescription(const std::string& fileName, const std::string& content,
                                bool withDescription = true);
  MediaSide& File(const std::string& rel, const std::string& content);

  std::string Path() const;
  const std::string& Rel() const { return m_rel; }
  bool Unix() const { return m_unix; }

 private:
  CacheFixture* m_cache;
  std::string m_rel;
  bool m_unix;
};

class CacheFixture {
 public:
  // The cache root folder (created with its parents).
  explicit CacheFixture(std::string root);

  const std::string& Root() const { return m_root; }
  std::string Path(const std::string& rel) const { return m_root + "/" + rel; }

  // Release-15 OS folder KWUpdates/<release>/<OS name>: a loose-update area
  // that also holds ServicePacks/.
  LooseArea UpdateTree(int releaseId, int osId);
  // Media side KWMedia/<release>[/<feature-release folder>]/Windows or /Unix.
  MediaSide Media(int releaseId, bool unix, const std::string& featureReleaseFolder = "");
  // Loose-update area of an OS in the media tree:
  // <side>/BinaryPayload32|BinaryPayload|<OS name>/LooseUpdates.
  LooseArea MediaLoose(int releaseId, int osId, const std::string& featureReleaseFolder = "");
  // Legacy layout of releases below 15: update folders (each with its
  // Config/update.ini) of a feature release or of the additional updates.
  void LegacyServicePack(int releaseId, int osId, const std::string& versionText,
                         const std::vector<std::string>& updateNames);
  void LegacyUpdates(int releaseId, int osId, const std::vector<std::string>& updateNames);
  // KWAppliance/<os folder>/<rel>.
  void ApplianceFile(const std::string& osFolder, const std::string& rel,
                     const std::string& content);

  // Writes a file relative to the root (parents created); returns its path.
  std::string WriteFile(const std::string& rel, const std::string& content);
  // Install maps are written on one line unless this is set (line breaks between elements).
  void SetMultiLineMaps(bool on) { m_multiLine = on; }
  bool MultiLineMaps() const { return m_multiLine; }

  // Every file written: relative path -> content.
  const std::map<std::string, std::string>& Files() const { return m_files; }
  // Content of a written file ("" when none was written there).
  std::string Content(const std::string& rel) const;
  // Checksum text of a written file (zlib), in the given form.
  std::string Checksum(const std::string& rel, bool unix) const;

  // Writes an install map (XML text) and its ".description" (checksum of the
  // map in the given form); used by the builders, open to tests.
  void WriteMap(const std::string& rel, const std::string& xml, bool unix, bool withDescription,
                bool multiLine);

 private:
  std::string m_root;
  bool m_multiLine = false;
  std::map<std::string, std::string> m_files;
};

// ---- One description, two trees: the files of a media folder as the
// download center publishes them (tree and checksum texts), and the local
// cache before a retrieval and as it must be after one.
//
//   kwtest::CenterMirror m;
//   m.File("kept.dll", "alpha", kwtest::CenterMirror::kCurrent)
//    .File("stale.dll", "bravo", kwtest::CenterMirror::kStale)
//    .File("zero.dll", "charlie", kwtest::CenterMirror::kCurrent).Published("zero.dll", "0");
//   m.WriteCenter(dcMediaFolder); m.WriteLocal(currentFolder, previousFolder);
//   ... check and get ...  EXPECT_EQ(m.ExpectedCache(), TreeContents(currentFolder));
class CenterMirror {
 public:
  // What the local cache holds of a file before the retrieval.
  enum Local {
    kAbsent,    // nothing
    kCurrent,   // the published content in the current cache
    kStale,     // other content in the current cache
    kPrevious,  // the published content in the previous cache only
  };
  struct Entry {
    std::string rel;
    std::string content;
    Local local;
    std::string published;  // checksum text the download center lists
  };

  // unix: checksum texts in the UNIX form.
  explicit CenterMirror(bool unix = false) : m_unix(unix) {}
  CenterMirror& File(const std::string& rel, const std::string& content, Local local = kAbsent);
  // Replaces the published checksum text of a file ("0", "", a wrong value).
  CenterMirror& Published(const std::string& rel, const std::string& checksumText);

  // The download center's media folder.
  void WriteCenter(const std::string& folder) const;
  // The local cache before the retrieval (current and previous media folders).
  void WriteLocal(const std::string& current, const std::string& previous) const;
  // The list the download center publishes: relative path -> checksum text.
  std::vector<std::pair<std::string, std::string> > Listing() const;
  // Files a check must leave pending: not current or published without a usable checksum.
  std::vector<std::string> ExpectedPending() const;
  // The current media folder after check and get: relative path -> content.
  std::map<std::string, std::string> ExpectedCache() const;
  const std::vector<Entry>& Entries() const { return m_entries; }

 private:
  bool m_unix;
  std::vector<Entry> m_entries;
};

// Every regular file below folder: relative path -> content.
std::map<std::string, std::string> TreeContents(const std::string& folder);

}  // namespace kwtest
