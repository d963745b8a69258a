// GeneratedRelease: the download center's tree of one feature-release level
// built from options (payload per OS, loose updates as zip archives with
// their install maps), the download request for it, and the cache expected
// after the job.
#include "support/ReleaseFixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "KwPatchesCommon/UpdateCache.h"
#include "installcommon/CPatchDebug.h"
#include "installcommon/CPatchInstallCommon.h"
#include "nPatchDownload/RetrievalInterfaces.h"
#include "platform/IFolderStruct.h"
#include "platform/XMLEncoder.h"
#include "support/ArchiveMaker.h"
#include "support/CacheFixture.h"
#include "support/DownloadCenter.h"
#include "support/PackageFixture.h"
#include "support/TempHostRoot.h"

namespace kwtest {

namespace {

using nPatchDownload::CPatchInstallCommon;
using nPatchDownload::IComponentsRetrieval;

// Readers are asked with this media root, which is then cut off: the answers
// become paths relative to the download center's or the cache's root.
const char kRoot[] = "ROOT";

// Gives the paths of one side, download center or cache, for one release level. An empty answer
// means that there is no reader, or that the path it gave does not lie below kRoot.
class Reader {
 public:
  // The status is not looked at: a construction that yields no reader leaves m_reader null, and
  // Folder and File then answer with an empty string.
  Reader(const FullVersion& version, bool center) {
    UpdatePatches::RegisterSubsystem();
    nPatchDownload::tFolderStructParam params;
    const std::string layout =
        center ? KWInstallCommonUtils::IFolderStruct::GetDefaultDownloadCenterStruct(true, false)
               : KWInstallCommonUtils::IFolderStruct::GetDefaultLocalCacheStruct(true);
    IComponentsRetrieval::fillInFolderStructParams(params, version, layout, kRoot, "/");
    int status = 0;
    m_reader = IComponentsRetrieval::ConstructFolderStructObjects(params, m_events, status);
  }

  std::string Folder(int type, int osId) {
    return Relative(m_reader ? m_reader->GetFolderPath(type, OSName(osId), Empty(), false) : "");
  }
  // Takes no OS id and asks with an empty OS name, unlike Folder.
  std::string File(int type) {
    return Relative(m_reader ? m_reader->GetFilePath(type, "", Empty(), false) : "");
  }

 private:
  static FullVersion Empty() { return FullVersion(_SPVersion(0)); }
  static std::string OSName(int osId) {
    const char* name = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
    return name != nullptr ? name : "";
  }
  // "ROOT/a/b" becomes "a/b". The slash belongs to the compared prefix, so "ROOTS/a" does not
  // match and gives an empty string, as does the empty path of a null reader.
  static std::string Relative(const std::string& path) {
    const std::string prefix = std::string(kRoot) + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
  }

  // Declared before m_reader, so it exists when the reader is constructed with it and is destroyed
  // after the reader.
  nPatchDownload::CPatchDebug m_events;
  std::unique_ptr<KWInstallCommonUtils::IFolderStruct> m_reader;
};

// "a/b/c" gives "a/b", without a trailing slash, so callers add their own; a path without a slash
// gives an empty string.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Repeats whole lines until size is reached, so the result can run over: seed "abc" and size 10
// give three lines of 4 bytes, 12 in all. Size 0 gives an empty string.
std::string Content(const std::string& seed, size_t size) {
  std::string out;
  // The exact upper bound: the last line starts at size - 1 at the latest and adds the seed and a
  // newline.
  out.reserve(size + seed.size());
  while (out.size() < size) out += seed + "\n";
  return out;
}

// Nests one package with its binaries in one binary set of one update. packageId has to be the id
// the media uses for the same OS; Build takes both from PackageOf.
std::string InstallMapXml(unsigned int packageId, const std::vector<std::string>& binaries) {
  UpdatePatches::Package package;
  package.setId(packageId);
  for (const std::string& path : binaries) {
    UpdatePatches::Binary binary;
    binary.setPath(path);
    package.addBinaries(binary);
  }
  UpdatePatches::BinarySet set;
  set.addPackages(package);
  UpdatePatches::SingleUpdate update;
  update.addBinarySets(set);
  std::string text;
  XMLEncoder::serialize(update, text);
  return text;
}

// An archive's bytes, made in a scratch folder.
std::string ZipBytes(const std::vector<ArchiveEntry>& entries) {
  TempFolder scratch("kwrelease");
  const std::string path = scratch.Sub("a.zip");
  // An empty string tells the caller that the archive could not be written.
  if (!WriteArchive(path, ArchiveFormat::Zip, entries)) return std::string();
  return ReadTextFile(path);
}

// Windows OSes are described in one shared media, so Win32 (101) and the others (100) need
// different ids there. The Unix OSes can all use 200, since each has a media of its own.
unsigned int PackageOf(int osId) {
  if (CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId))) return 200;
  return osId == 1 ? 101 : 100;
}

// The relative path of a payload file of an OS's media: Win32 files lie in
// the 32-bit payload folder of the media all Windows OSes share.
// With perFolder, the files lie in nested folders as a release's packages
// hold them: perFolder files a folder, kFoldersPerGroup folders a group.
const int kFoldersPerGroup = 20;

// With perFolder 10, file 437 falls in folder 43, which is group 2 (43 / 20) and folder 3 in it
// (43 % 20): "g2\d3\". The running number stays in the file name, so names are unique across
// folders. Backslashes separate the parts for Unix too.
std::string PayloadFile(int osId, int i, int perFolder) {
  std::string sub;
  if (perFolder > 0) {
    const int folder = i / perFolder;
    sub = "g" + std::to_string(folder / kFoldersPerGroup) + "\\d" +
          std::to_string(folder % kFoldersPerGroup) + "\\";
  }
  if (CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId)))
    return "bin\\" + sub + "file" + std::to_string(i);
  if (osId == 1) return "BinaryPayload32\\" + sub + "file32_" + std::to_string(i) + ".dll";
  return "Pkg\\" + sub + "file" + std::to_string(i) + ".dll";
}

}  // namespace

GeneratedRelease::GeneratedRelease() : GeneratedRelease(Options()) {}

// The scratch folder has to live as long as this object: entries of m_center name files in it,
// which Write, ExpectedCache and Bytes open only when called.
GeneratedRelease::GeneratedRelease(const Options& options)
    : m_options(options), m_scratch(new TempFolder("kwrelease")) {
  CPatchInstallCommon::Initialize();
  Build();
}

GeneratedRelease::~GeneratedRelease() = default;

// Works in two passes over the OSes. The first gathers all Windows OSes into one media
// description; the second writes the media, lists its files and adds updates and installer. The
// Windows media can be written only once the first pass is complete, as it must describe every
// Windows OS.
void GeneratedRelease::Build() {
  _SPVersion sp(m_options.servicePack, 0, m_options.transactionId, m_options.revision);
  // Completes sp from the release id, so it must run before level is made from sp.
  SetReleaseVersionBuildFromReleaseId(sp, m_options.releaseId);
  const FullVersion level(sp);
  Reader center(level, true);
  Reader local(level, false);

  // The updates configuration: the loose one must be there.
  m_center.push_back({center.File(6), "<LooseUpdatesConfig/>\n", "", local.File(3)});

  // The Windows OSes share one media: one package description with a
  // package and a binary set per OS.
  PackageMedia windowsMedia;
  // The Windows OS listed first stands for the shared media in the second pass: with oses {16, 1,
  // 3} it is 1. It stays 0 when no Windows OS is asked for.
  int firstWindows = 0;
  for (int osId : m_options.oses) {
    if (CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId))) continue;
    if (firstWindows == 0) firstWindows = osId;
    // Each id in the options must have a name, because a std::string is built from this pointer
    // below. The name goes into the contents, so equally numbered files of two OSes differ.
    const char* osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
    windowsMedia.Package(PackageOf(osId), osId).BinarySet(osId, osId == 1 ? "Win32" : "WinX64");
    for (int i = 0; i < m_options.filesPerOs; ++i)
      windowsMedia.File(
          PackageOf(osId), PayloadFile(osId, i, m_options.filesPerFolder),
          Content(std::string(osName) + " file " + std::to_string(i), m_options.fileSize));
  }

  for (int osId : m_options.oses) {
    const bool unix = CPatchInstallCommon::IsUnix(static_cast<unsigned int>(osId));
    const char* osName = CPatchInstallCommon::GetUpdateOSNameFromID(osId, false);
    const unsigned int package = PackageOf(osId);

    // The media: package descriptions and payload, written by the package
    // fixture into a scratch side folder and taken over file by file (the
    // shared Windows media once).
    const std::string side = m_scratch->Sub("side" + std::to_string(unix ? osId : 0));
    if (unix) {
      PackageMedia media;
      media.Platform(osName, osId, {{osName, osId}});
      media.Package(package, osId).BinarySet(osId, osName);
      for (int i = 0; i < m_options.filesPerOs; ++i)
        media.File(package, PayloadFile(osId, i, m_options.filesPerFolder),
                   Content(std::string(osName) + " file " + std::to_string(i), m_options.fileSize));
      media.WriteUnix(side, osName);
    } else if (osId == firstWindows) {
      windowsMedia.WriteWindows(side);
    }
    // The type numbers belong to the layout, not to the kind of folder: media is 2 on both sides,
    // but loose updates are 4 at the download center and 3 in the cache.
    const std::string centerMedia = center.Folder(2, osId);
    const std::string localMedia = local.Folder(2, osId);
    // Recorded for every OS, also for a Windows OS whose media was already taken over, so that the
    // lookups by OS id work for it.
    m_localMedia[osId] = localMedia;
    m_localRelease[osId] = local.Folder(6, osId);
    for (const std::string& rel :
         (unix || osId == firstWindows) ? FilesBelow(side) : std::vector<std::string>()) {
      // The Windows package description has no companion on a media: the
      // download center may carry one, the cache never fetches it.
      const bool fetched = rel != "WinPackages.xml.description";
      // The entry holds the scratch file's path instead of its content, so the payload is not kept
      // in memory. An empty last field keeps the file out of ExpectedCache.
      m_center.push_back(
          {centerMedia + "/" + rel, "", side + "/" + rel, fetched ? localMedia + "/" + rel : ""});
      // Matches ".xml" anywhere in the path, so a description's ".xml.description" companion is
      // left out of the payload list as well.
      const bool description = rel.find(".xml") != std::string::npos;
      if (!description) m_payload.push_back(centerMedia + "/" + rel);
    }

    // Loose updates: archives at the download center, folders in the cache.
    const std::string centerUpdates = center.Folder(4, osId);
    const std::string localUpdates = local.Folder(3, osId);
    m_localUpdates[osId] = localUpdates;
    for (int u = 0; u < m_options.updatesPerOs; ++u) {
      const std::string name = "11.0.0B80-SP" + std::to_string(m_options.servicePack) + "-" +
                               osName + "-" + std::to_string(u + 1) + ".zip";
      // Cuts the four characters of ".zip"; the cache folder of an update has the archive's name
      // without it.
      const std::string folder = name.substr(0, name.size() - 4);
      std::vector<std::string> binaries = {"UpdateFiles/u" + std::to_string(u) + ".dat"};
      // The map's key order is also the order in the archive: the install map, then update.ini
      // (capital letters sort first), then the payload.
      std::map<std::string, std::string> files = {
          {"Config/update.ini", "[TransactionID]=" + std::to_string(700 + u) + "\n"},
          {"Config/UpdateFileInstallMap.xml", InstallMapXml(package, binaries)},
          {binaries[0], Content(folder + " payload", m_options.updateFileSize)}};
      std::vector<ArchiveEntry> entries;
      for (const auto& f : files) entries.push_back(ArchiveEntry::MakeFile(f.first, f.second));
      // The same bytes are served, checksummed for the request and checksummed for
      // updatesChecksum.txt, so the archive is made once and reused.
      const std::string bytes = ZipBytes(entries);
      // No local path, because the cache holds the unpacked files; those go into m_expected
      // instead.
      m_center.push_back({centerUpdates + "/" + name, bytes, "", ""});
      m_updates[osId].push_back({name, bytes});
      for (const auto& f : files)
        m_expected[localUpdates + "/" + folder + "/" + f.first] = f.second;
      // The checksum is that of the archive, not of the files unpacked from it.
      m_expected[localUpdates + "/" + folder + "/updatesChecksum.txt"] = WinChecksumText(bytes);
    }

    // The update installer beside the updates, with its published checksum;
    // the cache keeps what it unpacks.
    const std::string installer = std::string(unix ? "#!/bin/sh\n" : "") + "exit 0\n";
    const std::string patchInstaller =
        ZipBytes({ArchiveEntry::MakeFile("InstallUpdates", installer, 0755)});
    // Searches what earlier OSes added. If OSes share the folder, the first one listed decides the
    // installer's content. The continue below ends the round, so a step for every OS must stand
    // before it.
    bool placed = false;
    for (const CenterFile& file : m_center)
      placed = placed || file.path == Parent(centerUpdates) + "/PatchInstaller.exe";
    if (placed) continue;  // one installer serves OSes that share the folder
    m_center.push_back({Parent(centerUpdates) + "/PatchInstaller.exe", patchInstaller, "", ""});
    m_center.push_back({Parent(centerUpdates) + "/PatchInstaller.exe.description",
                        WinChecksumText(patchInstaller), "", ""});
    m_expected[Parent(localUpdates) + "/InstallUpdates"] = installer;
  }
}

// Stops at the first failure and leaves the files written so far in place.
bool GeneratedRelease::Write(const std::string& root) const {
  for (const CenterFile& file : m_center) {
    const std::string content = file.file.empty() ? file.content : ReadTextFile(file.file);
    if (!WriteTextFile(root + "/" + file.path, content)) return false;
  }
  return true;
}

// Fills each message before handing it to its parent, from the same options Build used, so request
// and tree describe one level.
UpdatePatches::AkamaiDownloadReq GeneratedRelease::Request(long long jobId,
                                                           const std::string& downloadPath,
                                                           const std::string& cacheRoot,
                                                           const std::string& mangledName) const {
  UpdatePatches::AkamaiDownloadReq request;
  request.setCdnJobId(jobId);
  request.setDownloadOpcode(1);
  request.setJobControlText("kwtest download job");
  UpdatePatches::AkamaiDownloadParams params;
  params.setFileDownloadPath(downloadPath);
  params.setDownloadConfigURL(downloadPath + "/config");
  params.setDownloadType(1);
  params.setDownloadFlag(0);
  request.setDownloadParams(params);
  UpdatePatches::RemClientInfo host;
  host.setMangledName(mangledName);
  host.setCachePath(cacheRoot);
  request.setUaClientInfo(host);

  UpdatePatches::FRConfig target;
  UpdatePatches::SPVersion sp;
  sp.setServicePack(m_options.servicePack);
  sp.setTransactionId(m_options.transactionId);
  sp.setRevision(m_options.revision);
  sp.setRelId(m_options.releaseId);
  target.setSpVersion(sp);
  for (int osId : m_options.oses) {
    UpdatePatches::OSConfig os;
    os.setOsId(osId);
    // The binary set id equals the OS id, as in the media descriptions Build makes.
    os.setBinarySetIds({osId});
    // With updatesPerOs 0 there is no entry, and the OS goes into the request without an update
    // list being made.
    auto found = m_updates.find(osId);
    if (found != m_updates.end()) {
      CNObjectList* updates = os.makeLooseUpdates();
      for (const auto& update : found->second) {
        UpdatePatches::BinaryV11 binary;
        binary.setName(update.first);
        binary.setChecksum(WinChecksumText(update.second));
        if (updates != nullptr) updates->push_back(binary);
      }
    }
    target.addOsConfigs(os);
  }
  request.setFrConfig(target);
  return request;
}

// Starts from the files that exist only in the cache and adds those copied unchanged from the
// download center, read anew on each call. If both name a path, the download center's content
// wins.
std::map<std::string, std::string> GeneratedRelease::ExpectedCache() const {
  std::map<std::string, std::string> out = m_expected;
  for (const CenterFile& file : m_center)
    if (!file.local.empty())
      out[file.local] = file.file.empty() ? file.content : ReadTextFile(file.file);
  return out;
}

std::vector<std::string> GeneratedRelease::PayloadPaths() const {
  return m_payload;
}

// Empty for an OS that is not in the options; find adds no entry, as operator[] would.
std::string GeneratedRelease::LocalMediaFolder(int osId) const {
  auto found = m_localMedia.find(osId);
  return found == m_localMedia.end() ? std::string() : found->second;
}

std::string GeneratedRelease::LocalUpdatesFolder(int osId) const {
  auto found = m_localUpdates.find(osId);
  return found == m_localUpdates.end() ? std::string() : found->second;
}

std::string GeneratedRelease::LocalReleaseFolder(int osId) const {
  auto found = m_localRelease.find(osId);
  return found == m_localRelease.end() ? std::string() : found->second;
}

// Sums all entries of m_center, so descriptions, configuration, installer and checksum texts count
// too. A scratch file that cannot be examined counts as 0.
uint64_t GeneratedRelease::Bytes() const {
  uint64_t total = 0;
  for (const CenterFile& file : m_center) {
    struct stat st;
    total += file.file.empty() ? file.content.size()
                               : (stat(file.file.c_str(), &st) == 0 ? st.st_size : 0);
  }
  return total;
}

}  // namespace kwtest
