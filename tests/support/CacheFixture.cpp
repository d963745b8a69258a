// The software-cache fixture: updates, packs and feature releases described
// in a few lines and written as the cache holds them (install maps, ini and
// checksum files computed with zlib), the media sides, legacy service packs
// and updates, appliance files, and CenterMirror's center and local trees.
#include "support/CacheFixture.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/KwOSTypes.h"
#include "platform/KwMessages.h"
#include "platform/XMLEncoder.h"
#include "support/TempHostRoot.h"

namespace fs = std::filesystem;

namespace kwtest {

// ---------------------------------------------------------------------------
// Checksum texts

uint32_t ZlibCrc32(const std::string& data) {
  // With a null buffer zlib returns the starting value for a CRC, which the next call then carries
  // on from.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return static_cast<uint32_t>(crc);
}

// The Unix form is the inverted CRC as 0x and eight hex digits, the Windows form is the plain CRC
// in decimal. For the text 123456789 the CRC is 0xcbf43926, giving "3421780262" for Windows and
// "0x340bc6d9" for Unix. Empty data has CRC 0 and gives "0" and "0xffffffff".
static std::string FormatChecksum(uint32_t crc, bool unix) {
  char text[32];
  if (unix)
    snprintf(text, sizeof(text), "0x%08x", crc ^ 0xffffffffu);
  else
    snprintf(text, sizeof(text), "%u", crc);
  return text;
}

std::string WinChecksumText(const std::string& data) {
  return FormatChecksum(ZlibCrc32(data), false);
}
std::string UnixChecksumText(const std::string& data) {
  return FormatChecksum(ZlibCrc32(data), true);
}
std::string ChecksumText(const std::string& data, bool unix) {
  return FormatChecksum(ZlibCrc32(data), unix);
}

// Gives the same text as ChecksumText would for the file's content, but reads it in pieces of 1
// MiB. When it returns false, text is unchanged.
bool FileChecksumText(const std::string& path, bool unix, std::string& text) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in.is_open()) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buffer(1 << 20);
  while (in) {
    // The last read usually comes up short and sets the fail state, yet gcount still tells how
    // many bytes arrived. A file of 2.5 MiB is summed as 1, 1 and 0.5 MiB before the loop ends.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  // The loop ends at end of file and on a read error alike; bad() tells them apart, so a half-read
  // file yields no checksum.
  if (in.bad()) return false;
  text = FormatChecksum(static_cast<uint32_t>(crc), unix);
  return true;
}

// The keys are paths relative to folder with forward slashes. A folder that is missing gives an
// empty map, and files that can't be read are left out of it rather than reported.
std::map<std::string, std::string> TreeChecksums(const std::string& folder, bool unix,
                                                 bool recursive) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto add = [&](const fs::directory_entry& entry) {
    // The link test is needed besides the other one because is_regular_file follows links and
    // would accept a link to a file.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return;
    std::string text;
    if (!FileChecksumText(entry.path().string(), unix, text)) return;
    out[fs::relative(entry.path(), folder, ec).generic_string()] = text;
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      add(*it);
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) add(*it);
  }
  return out;
}

// The major number is the id less 5, so release 15 becomes "10.0.0".
std::string FixtureReleaseName(int releaseId) {
  return std::to_string(releaseId - 5) + ".0.0";
}

// A null name is turned into an empty string, because a std::string must not be built from a null
// pointer.
std::string FixtureOSName(int osId) {
  SetOSTypesInfo();
  const char* name = GetOSNameFromId(osId);
  return name ? name : "";
}

// Ids from 5 up count as Unix, 4 and below as Windows. The answer selects the checksum form, the
// syntax of the default ini and the folder layout, so these change together.
bool FixtureIsUnix(int osId) {
  return osId > 4;
}

// ---------------------------------------------------------------------------
// Builders of the descriptions

FixtureUpdate::FixtureUpdate(std::string folderName)
    : folder(folderName), mapUpdateName(folderName) {}

// An empty packages list is kept as it is here; FillBinarySets later puts such a binary into
// package 1.
FixtureUpdate& FixtureUpdate::Binary(const std::string& path, const std::string& content,
                                     std::vector<int> packages, int binarySet) {
  FixtureBinary b;
  b.path = path;
  b.content = content;
  b.packages = packages;
  b.binarySet = binarySet;
  return Add(b);
}

// Differs from Binary in the install flag alone. The content is still used for the checksum in the
// map.
FixtureUpdate& FixtureUpdate::Stub(const std::string& path, const std::string& content,
                                   std::vector<int> packages, int binarySet) {
  FixtureBinary b;
  b.path = path;
  b.content = content;
  b.packages = packages;
  b.binarySet = binarySet;
  b.installFlag = "Stub";
  return Add(b);
}

FixtureUpdate& FixtureUpdate::Add(const FixtureBinary& binary) {
  binaries.push_back(binary);
  return *this;
}

FixtureUpdate& FixtureUpdate::ConfigFile(const std::string& name, const std::string& content) {
  configFiles.push_back(std::make_pair(name, content));
  return *this;
}

// The flag is kept apart from the text so that a test can ask for an empty ini. Loose updates and
// feature releases use this text; an update inside a pack's own map gets no ini at all.
FixtureUpdate& FixtureUpdate::Ini(const std::string& text) {
  ini = text;
  hasIni = true;
  return *this;
}

// An empty text doesn't mean an empty file: WriteLooseUpdate then writes a checksum computed from
// "package of " and the folder name. To leave the file out, use NoDownloadChecksum.
FixtureUpdate& FixtureUpdate::DownloadChecksum(const std::string& text) {
  downloadChecksum = text;
  hasDownloadChecksum = true;
  return *this;
}

FixtureUpdate& FixtureUpdate::NoDownloadChecksum() {
  hasDownloadChecksum = false;
  return *this;
}

// Changes the name inside the map while the folder on disk keeps its own, so a test can make the
// two disagree.
FixtureUpdate& FixtureUpdate::MapUpdateName(const std::string& name) {
  mapUpdateName = name;
  return *this;
}

// Drops the map's .description file too, since WriteLooseUpdate writes that only along with a map.
// The binaries and configuration files are still written.
FixtureUpdate& FixtureUpdate::NoMap() {
  writeMap = false;
  return *this;
}

FixtureUpdate& FixtureUpdate::NoDescription() {
  writeDescription = false;
  return *this;
}

// The text replaces the encoded map as it stands, malformed or not. Unless DescriptionText is also
// used, the .description is computed from this text and so matches it.
FixtureUpdate& FixtureUpdate::MapText(const std::string& xml) {
  rawMap = xml;
  hasRawMap = true;
  return *this;
}

// Written verbatim in place of the computed checksum, which lets a test give a map a description
// that doesn't match. NoDescription wins over it, whatever the order of the calls.
FixtureUpdate& FixtureUpdate::DescriptionText(const std::string& text) {
  rawDescription = text;
  hasRawDescription = true;
  return *this;
}

FixturePack::FixturePack(std::string folderName) : folder(folderName) {}

// These updates are listed in the pack's own map, and their binaries go straight under the pack
// folder.
FixturePack& FixturePack::Update(const FixtureUpdate& update) {
  updates.push_back(update);
  return *this;
}

// These get a folder of their own under the pack's Updates, with their own map, and don't appear
// in the pack's map.
FixturePack& FixturePack::LooseUpdate(const FixtureUpdate& update) {
  looseUpdates.push_back(update);
  return *this;
}

FixturePack& FixturePack::ConfigFile(const std::string& name, const std::string& content) {
  configFiles.push_back(std::make_pair(name, content));
  return *this;
}

// Leaves out both the ini file and its entry in the map, so the two stay consistent.
FixturePack& FixturePack::NoPackIni() {
  writePackIni = false;
  return *this;
}

FixturePack& FixturePack::NoMap() {
  writeMap = false;
  return *this;
}

FixturePack& FixturePack::NoDescription() {
  writeDescription = false;
  return *this;
}

FixtureFeatureRelease::FixtureFeatureRelease(std::string text) : versionText(text) {}

FixtureFeatureRelease& FixtureFeatureRelease::Update(const FixtureUpdate& update) {
  updates.push_back(update);
  return *this;
}

FixtureFeatureRelease& FixtureFeatureRelease::ConfigFile(const std::string& name,
                                                         const std::string& content) {
  configFiles.push_back(std::make_pair(name, content));
  return *this;
}

FixtureFeatureRelease& FixtureFeatureRelease::NoMap() {
  writeMap = false;
  return *this;
}

FixtureFeatureRelease& FixtureFeatureRelease::NoDescription() {
  writeDescription = false;
  return *this;
}

// Has the release's map written with line breaks between its tags, see WriteMap.
FixtureFeatureRelease& FixtureFeatureRelease::MultiLineMap() {
  multiLine = true;
  return *this;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// Used for paths on disk; the maps keep the name as the test gave it, backslashes included.
std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// A name the fixture may write a file at (relative, no "..").
bool Writable(const std::string& rel) {
  // Backslashes are turned first, so "..\x" is caught like "../x". Empty names, absolute names and
  // names with a drive letter such as "C:x" are refused at once.
  std::string p = Slashed(rel);
  if (p.empty() || p[0] == '/' || (p.size() > 1 && p[1] == ':')) return false;
  size_t start = 0;
  // Compares whole path segments with "..". For "a/../b" the second segment matches and the name
  // is refused, while "a/..b" passes because that segment is longer.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// An empty first part adds no slash, which would otherwise turn the relative name into an absolute
// one.
std::string Join(const std::string& a, const std::string& b) {
  return a.empty() ? b : a + "/" + b;
}

UpdatePatches::File MapFile(const std::string& name, const std::string& checksum) {
  UpdatePatches::File f;
  f.setName(name);
  f.setChecksum(checksum);
  return f;
}

std::string DefaultIni(const FixtureUpdate& u, bool unix) {
  if (unix) return "NAME=" + u.folder + "\nSPACENEEDED=1024\nTransactionID=1\n";
  return "[NAME]=" + u.folder + "\n[SPACENEEDED]=1024\n[TransactionID]=1\n";
}

// Throwing stops the test during setup, so it doesn't go on with a cache whose map was not
// encoded.
std::string Encode(const CNMessageBase& message) {
  std::string xml;
  if (XMLEncoder::serialize(message, xml) != 0)
    throw std::runtime_error("cannot encode an install map");
  return xml;
}

// Binary sets of an update's binaries; the binaries are written under base.
void FillBinarySets(CacheFixture& cache, const std::string& base, const FixtureUpdate& u, bool unix,
                    UpdatePatches::SingleUpdate& map) {
  // The std::map containers sort by id, so the two order lists keep the sequence in which the test
  // first named sets and packages. A binary in set 2 with packages 3 and 1, then one in set 1
  // without packages, gives sets 2, 1 and packages 3, 1 for set 2 and 1 for set 1.
  std::vector<int> setOrder;
  std::map<int, std::vector<int> > packageOrder;
  std::map<std::pair<int, int>, std::vector<UpdatePatches::Binary> > binaries;
  for (const FixtureBinary& b : u.binaries) {
    std::vector<int> packages = b.packages.empty() ? std::vector<int>{1} : b.packages;
    UpdatePatches::Binary entry;
    entry.setPath(b.path);
    // A checksum given by the test overrides the computed one, so the map can be made to disagree
    // with the file.
    entry.setChecksum(b.checksum.empty() ? ChecksumText(b.content, unix) : b.checksum);
    entry.setInstallFlag(b.installFlag);
    // This lookup has to come before the next line, whose operator[] creates the set's entry;
    // after it the set would look known and never reach setOrder.
    if (packageOrder.find(b.binarySet) == packageOrder.end()) setOrder.push_back(b.binarySet);
    std::vector<int>& order = packageOrder[b.binarySet];
    for (int p : packages) {
      std::pair<int, int> key(b.binarySet, p);
      // The same order matters here: the push_back below creates the key, and a package must enter
      // the order list just once.
      if (binaries.find(key) == binaries.end()) order.push_back(p);
      binaries[key].push_back(entry);
    }
    // The file is written once, however many packages list it. A name that isn't Writable still
    // stands in the map but gets no file, so nothing lands outside the cache folder.
    if (b.write && Writable(b.path)) cache.WriteFile(Join(base, Slashed(b.path)), b.content);
  }
  for (int set : setOrder) {
    UpdatePatches::BinarySet bs;
    bs.setId(set);
    bs.setName("BS" + std::to_string(set));
    for (int p : packageOrder[set]) {
      UpdatePatches::Package package;
      package.setId(p);
      for (const UpdatePatches::Binary& entry : binaries[std::make_pair(set, p)])
        package.addBinaries(entry);
      bs.addPackages(package);
    }
    map.addBinarySets(bs);
  }
}

// Writes each configuration file below base (those whose name may be written)
// and lists it, with its checksum text, through list.
template <typename List>
void WriteConfigFiles(CacheFixture& cache, const std::string& base, const FixtureFiles& files,
                      bool unix, List list) {
  // A name that may not be written is still listed with the checksum of its content, so hostile
  // names reach the code that reads the map.
  for (const auto& file : files) {
    if (Writable(file.first)) cache.WriteFile(Join(base, Slashed(file.first)), file.second);
    list(MapFile(file.first, ChecksumText(file.second, unix)));
  }
}

}  // namespace

// Trailing slashes are dropped so that joined paths have a single separator; a root of "/" alone
// is kept.
CacheFixture::CacheFixture(std::string root) : m_root(root) {
  while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
  std::error_code ec;
  fs::create_directories(m_root, ec);
  // This test decides, not ec, so a root that already exists is accepted and one that exists as a
  // plain file is refused.
  if (!fs::is_directory(m_root)) throw std::runtime_error("cannot create cache root " + m_root);
}

// Creates the parent folders, replaces an existing file and remembers the content under rel.
// Content and Checksum answer from that memory, so a file changed on disk by other means still
// shows its old content there.
std::string CacheFixture::WriteFile(const std::string& rel, const std::string& content) {
  std::string path = Path(rel);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw std::runtime_error("cannot write " + path);
  out << content;
  out.close();
  m_files[rel] = content;
  return path;
}

// The lookup needs the same spelling of rel as the write. An unknown name gives an empty string,
// just like an empty file, and Checksum then returns the text for empty data.
std::string CacheFixture::Content(const std::string& rel) const {
  std::map<std::string, std::string>::const_iterator it = m_files.find(rel);
  return it == m_files.end() ? std::string() : it->second;
}

std::string CacheFixture::Checksum(const std::string& rel, bool unix) const {
  return ChecksumText(Content(rel), unix);
}

// With multiLine, or when the whole cache is set to it, a newline goes between a closing and an
// opening bracket that touch: <a><b/></a> becomes three lines. No newline is added after the last
// bracket.
void CacheFixture::WriteMap(const std::string& rel, const std::string& xml, bool unix,
                            bool withDescription, bool multiLine) {
  std::string text = xml;
  if (multiLine || m_multiLine) {
    std::string broken;
    for (size_t i = 0; i < text.size(); ++i) {
      broken += text[i];
      if (text[i] == '>' && i + 1 < text.size() && text[i + 1] == '<') broken += '\n';
    }
    text = broken;
  }
  WriteFile(rel, text);
  // The checksum is taken from the text as written, after any line breaks, or it would not match
  // the file.
  if (withDescription) WriteFile(rel + ".description", ChecksumText(text, unix));
}

// A loose update under its area: update folder, update.ini, map, checksum file, binaries.
static void WriteLooseUpdate(CacheFixture& cache, const std::string& updatesRel,
                             const FixtureUpdate& u, bool unix) {
  // The ini is written and listed first, then the other configuration files, then the binaries.
  // The map is written last because it holds the checksums of them all.
  std::string base = updatesRel + "/" + u.folder;
  std::string ini = u.hasIni ? u.ini : DefaultIni(u, unix);
  cache.WriteFile(base + "/Config/update.ini", ini);

  UpdatePatches::SingleUpdate map;
  map.setUpdateName(u.mapUpdateName);
  UpdatePatches::UpdateConfig config;
  config.addUpdateConfigFiles(MapFile("Config/update.ini", ChecksumText(ini, unix)));
  WriteConfigFiles(cache, base, u.configFiles, unix,
                   [&](const UpdatePatches::File& f) { config.addUpdateConfigFiles(f); });
  map.setUpdateConfig(config);
  FillBinarySets(cache, base, u, unix, map);

  // Stands outside the map's condition, so NoMap leaves this file in place. The default text has
  // the Windows form for Unix updates as well.
  if (u.hasDownloadChecksum) {
    std::string text =
        u.downloadChecksum.empty() ? WinChecksumText("package of " + u.folder) : u.downloadChecksum;
    cache.WriteFile(base + "/updatesChecksum.txt", text);
  }
  if (u.writeMap) {
    std::string rel = base + "/Config/UpdateFileInstallMap.xml";
    std::string xml = u.hasRawMap ? u.rawMap : Encode(map);
    // WriteMap computes the description unless the test gave its own text, which is then written
    // below. Without writeDescription neither happens.
    cache.WriteMap(rel, xml, unix, u.writeDescription && !u.hasRawDescription, false);
    if (u.writeDescription && u.hasRawDescription)
      cache.WriteFile(rel + ".description", u.rawDescription);
  }
}

// ---------------------------------------------------------------------------
// Loose-update areas

LooseArea::LooseArea(CacheFixture* cache, std::string relPath, int osId)
    : m_cache(cache), m_rel(relPath), m_osId(osId) {}

// The area holds a pointer to the cache and not a copy, so the cache must outlive the areas it
// hands out.
std::string LooseArea::Path() const {
  return m_cache->Path(m_rel);
}

LooseArea& LooseArea::File(const std::string& rel, const std::string& content) {
  m_cache->WriteFile(m_rel + "/" + rel, content);
  return *this;
}

// The callback appends to the list inside map, so the files have to be written and listed before
// map is encoded. The checksum map gets its .description without an option to leave it out.
LooseArea& LooseArea::Installer(const FixtureFiles& files) {
  UpdatePatches::InstallFiles map;
  CNObjectList* list = map.makeFiles();
  WriteConfigFiles(*m_cache, m_rel, files, Unix(),
                   [&](const UpdatePatches::File& f) { list->push_back(f); });
  m_cache->WriteMap(m_rel + "/InstallFileCheckSum.xml", Encode(map), Unix(), true, false);
  return *this;
}

LooseArea& LooseArea::Update(const FixtureUpdate& update) {
  WriteLooseUpdate(*m_cache, m_rel + "/Updates", update, Unix());
  return *this;
}

// The updates in the pack's map share the pack folder as their base. If two of them have a binary
// of the same path, the later content stays on disk while the map keeps a checksum for each.
LooseArea& LooseArea::Pack(const FixturePack& pack) {
  const bool unix = Unix();
  std::string base = m_rel + "/" + pack.folder;
  UpdatePatches::CumulativeUpdatePack map;
  UpdatePatches::PackConfig config;
  // Called before anything is added, so it also runs for a pack that has neither an ini nor other
  // configuration files.
  config.makePackConfigFiles();
  if (pack.writePackIni) {
    std::string ini = "[UpdatePack]\nPackName=" + pack.folder + "\n";
    m_cache->WriteFile(base + "/Config/KWUpdatePack_Cumulative.ini", ini);
    config.addPackConfigFiles(
        MapFile("Config/KWUpdatePack_Cumulative.ini", ChecksumText(ini, unix)));
  }
  WriteConfigFiles(*m_cache, base, pack.configFiles, unix,
                   [&](const UpdatePatches::File& f) { config.addPackConfigFiles(f); });
  map.setPackConfig(config);
  for (const FixtureUpdate& u : pack.updates) {
    UpdatePatches::SingleUpdate entry;
    entry.setUpdateName(u.mapUpdateName);
    UpdatePatches::UpdateConfig updateConfig;
    // A packed update has no ini entry, unlike a loose one, so it may have no configuration files
    // to add; this call is made in that case too.
    updateConfig.makeUpdateConfigFiles();
    WriteConfigFiles(*m_cache, base, u.configFiles, unix,
                     [&](const UpdatePatches::File& f) { updateConfig.addUpdateConfigFiles(f); });
    entry.setUpdateConfig(updateConfig);
    FillBinarySets(*m_cache, base, u, unix, entry);
    map.addPackUpdates(entry);
  }
  // These go through the same writer as an area's own updates, but below the pack folder.
  for (const FixtureUpdate& u : pack.looseUpdates)
    WriteLooseUpdate(*m_cache, base + "/Updates", u, unix);
  if (pack.writeMap)
    m_cache->WriteMap(base + "/Config/CumulativeUpdatePackInstallMap.xml", Encode(map), unix,
                      pack.writeDescription, false);
  return *this;
}

// For version 1 with updates A and B, servicepack.ini holds the section line, Version=1, A and B
// on lines of their own, and Config/Updates.txt holds just A and B. Both files are listed in the
// map ahead of the release's other configuration files.
LooseArea& LooseArea::FeatureRelease(const FixtureFeatureRelease& release) {
  const bool unix = Unix();
  std::string base = m_rel + "/ServicePacks/SP" + release.versionText;
  std::string names;
  for (const FixtureUpdate& u : release.updates) names += u.folder + "\n";
  std::string spIni = "[ServicePack]\nVersion=" + release.versionText + "\n" + names;
  m_cache->WriteFile(base + "/servicepack.ini", spIni);
  m_cache->WriteFile(base + "/Config/Updates.txt", names);

  UpdatePatches::ServicePack map;
  UpdatePatches::SPConfig config;
  config.addSpConfigFiles(MapFile("servicepack.ini", ChecksumText(spIni, unix)));
  config.addSpConfigFiles(MapFile("Config/Updates.txt", ChecksumText(names, unix)));
  WriteConfigFiles(*m_cache, base, release.configFiles, unix,
                   [&](const UpdatePatches::File& f) { config.addSpConfigFiles(f); });
  map.setSpConfig(config);
  for (const FixtureUpdate& u : release.updates) {
    UpdatePatches::SingleUpdate entry;
    entry.setUpdateName(u.mapUpdateName);
    std::string ini = u.hasIni ? u.ini : DefaultIni(u, unix);
    // The inis of a release lie together in UpdateINI, named after the update's folder, so two
    // updates of one release need different folder names to keep separate inis.
    std::string iniName = "UpdateINI/" + u.folder + ".ini";
    m_cache->WriteFile(base + "/" + iniName, ini);
    UpdatePatches::UpdateConfig updateConfig;
    updateConfig.addUpdateConfigFiles(MapFile(iniName, ChecksumText(ini, unix)));
    WriteConfigFiles(*m_cache, base, u.configFiles, unix,
                     [&](const UpdatePatches::File& f) { updateConfig.addUpdateConfigFiles(f); });
    entry.setUpdateConfig(updateConfig);
    FillBinarySets(*m_cache, base, u, unix, entry);
    map.addUpdates(entry);
  }
  // Written after the loop, when the map holds all updates. Multi-line output is an option for
  // this map, whereas the pack and loose maps get it just from the cache-wide setting.
  if (release.writeMap)
    m_cache->WriteMap(base + "/Config/ServicePackFileInstallMap.xml", Encode(map), unix,
                      release.writeDescription, release.multiLine);
  return *this;
}

// ---------------------------------------------------------------------------
// Media sides

MediaSide::MediaSide(CacheFixture* cache, std::string relPath, bool unix)
    : m_cache(cache), m_rel(relPath), m_unix(unix) {}

std::string MediaSide::Path() const {
  return m_cache->Path(m_rel);
}

// The file is called version on the Unix side and version.txt on the Windows side. extraLines
// follows the time line unchanged, so it has to bring its own line ends.
MediaSide& MediaSide::VersionFile(int64_t unixTime, const std::string& extraLines) {
  m_cache->WriteFile(m_rel + (m_unix ? "/version" : "/version.txt"),
                     "UnixTime=" + std::to_string(unixTime) + "\n" + extraLines);
  return *this;
}

// A time stamp of 0 or less means no timestamp.txt.
MediaSide& MediaSide::PackageFolder(const std::string& name, const FixtureFiles& files,
                                    int64_t timeStamp) {
  for (const auto& file : files)
    m_cache->WriteFile(m_rel + "/" + name + "/" + Slashed(file.first), file.second);
  if (timeStamp > 0)
    m_cache->WriteFile(m_rel + "/" + name + "/timestamp.txt",
                       "UnixTime=" + std::to_string(timeStamp) + "\n");
  // Folders otherwise come into being when a file is written into them, so one without files or
  // time stamp has to be created here.
  if (files.empty() && timeStamp <= 0) {
    std::error_code ec;
    fs::create_directories(m_cache->Path(m_rel + "/" + name), ec);
  }
  return *this;
}

MediaSide& MediaSide::PackageDescription(const std::string& fileName, const std::string& content,
                                         bool withDescription) {
  m_cache->WriteFile(m_rel + "/" + fileName, content);
  if (withDescription) {
    // Two file names fix the checksum form whatever the side: BinaryInfo.xml takes the Windows
    // form and pkg.xml the Unix form. Other names follow the side, so BinaryInfo.xml on a Unix
    // side still gets a decimal checksum.
    bool unix = fileName == "BinaryInfo.xml" ? false : (fileName == "pkg.xml" ? true : m_unix);
    m_cache->WriteFile(m_rel + "/" + fileName + ".description", ChecksumText(content, unix));
  }
  return *this;
}

MediaSide& MediaSide::File(const std::string& rel, const std::string& content) {
  m_cache->WriteFile(m_rel + "/" + rel, content);
  return *this;
}

// ---------------------------------------------------------------------------
// Cache

LooseArea CacheFixture::UpdateTree(int releaseId, int osId) {
  // Release 15 gives KWUpdates/10.0.0/ and the OS name. The folder is created at once, so a test
  // can have an update tree with nothing in it.
  std::string rel = "KWUpdates/" + FixtureReleaseName(releaseId) + "/" + FixtureOSName(osId);
  std::error_code ec;
  fs::create_directories(Path(rel), ec);
  return LooseArea(this, rel, osId);
}

MediaSide CacheFixture::Media(int releaseId, bool unix, const std::string& featureReleaseFolder) {
  // Release 15 with feature release folder SP1 on Unix gives KWMedia/10.0.0/SP1/Unix; without that
  // folder the side lies directly under the release.
  std::string rel = "KWMedia/" + FixtureReleaseName(releaseId);
  if (!featureReleaseFolder.empty()) rel += "/" + featureReleaseFolder;
  rel += unix ? "/Unix" : "/Windows";
  std::error_code ec;
  fs::create_directories(Path(rel), ec);
  return MediaSide(this, rel, unix);
}

LooseArea CacheFixture::MediaLoose(int releaseId, int osId,
                                   const std::string& featureReleaseFolder) {
  bool unix = FixtureIsUnix(osId);
  // Media also creates the side's folder, and taking its relative path keeps the layout in one
  // place.
  std::string rel = Media(releaseId, unix, featureReleaseFolder).Rel();
  if (unix)
    rel += "/" + FixtureOSName(osId);
  else
    rel += osId == 1 ? "/BinaryPayload32" : "/BinaryPayload";
  rel += "/LooseUpdates";
  std::error_code ec;
  fs::create_directories(Path(rel), ec);
  return LooseArea(this, rel, osId);
}

// The Unix systems share one folder named Unix here, and the callers put the OS name further down,
// below Updates. A Windows system has its name at this level instead.
static std::string LegacyOSFolder(int releaseId, int osId) {
  return "KWUpdates/" + FixtureReleaseName(releaseId) + "/" +
         (FixtureIsUnix(osId) ? "Unix" : FixtureOSName(osId));
}

// Writes a default update.ini for each name and no maps or checksum files. For release 15 and
// version 1 on Unix an update lies in KWUpdates/10.0.0/Unix/ServicePacks/SP1/Updates, then the OS
// name, then its own name.
void CacheFixture::LegacyServicePack(int releaseId, int osId, const std::string& versionText,
                                     const std::vector<std::string>& updateNames) {
  std::string base =
      LegacyOSFolder(releaseId, osId) + "/ServicePacks/SP" + versionText + "/Updates";
  if (FixtureIsUnix(osId)) base += "/" + FixtureOSName(osId);
  for (const std::string& name : updateNames)
    WriteFile(base + "/" + name + "/Config/update.ini",
              DefaultIni(FixtureUpdate(name), FixtureIsUnix(osId)));
}

// Same layout as the legacy service pack but without the ServicePacks level. An empty list of
// names writes nothing.
void CacheFixture::LegacyUpdates(int releaseId, int osId,
                                 const std::vector<std::string>& updateNames) {
  std::string base = LegacyOSFolder(releaseId, osId) + "/Updates";
  if (FixtureIsUnix(osId)) base += "/" + FixtureOSName(osId);
  for (const std::string& name : updateNames)
    WriteFile(base + "/" + name + "/Config/update.ini",
              DefaultIni(FixtureUpdate(name), FixtureIsUnix(osId)));
}

// Goes through WriteFile, so Content and Checksum can be asked about it under the full name
// starting with KWAppliance/.
void CacheFixture::ApplianceFile(const std::string& osFolder, const std::string& rel,
                                 const std::string& content) {
  WriteFile("KWAppliance/" + osFolder + "/" + rel, content);
}

// ---- CenterMirror

CenterMirror& CenterMirror::File(const std::string& rel, const std::string& content, Local local) {
  // The published checksum starts out as the right one for the content; Published can replace it
  // afterwards.
  m_entries.push_back(Entry{rel, content, local, ChecksumText(content, m_unix)});
  return *this;
}

// Has to follow the File call for the same name, since a name not yet added is passed over
// silently.
CenterMirror& CenterMirror::Published(const std::string& rel, const std::string& checksumText) {
  for (Entry& e : m_entries)
    if (e.rel == rel) e.published = checksumText;
  return *this;
}

// Writes the true content even where the published checksum was changed, so the listing and the
// center's files can disagree.
void CenterMirror::WriteCenter(const std::string& folder) const {
  for (const Entry& e : m_entries) WriteTextFile(folder + "/" + e.rel, e.content);
}

// A stale entry gets altered content in the current tree, so the file is there but differs from
// the center's. An absent entry is written to neither tree.
void CenterMirror::WriteLocal(const std::string& current, const std::string& previous) const {
  for (const Entry& e : m_entries) {
    if (e.local == kCurrent) WriteTextFile(current + "/" + e.rel, e.content);
    if (e.local == kStale) WriteTextFile(current + "/" + e.rel, e.content + " (older)");
    if (e.local == kPrevious) WriteTextFile(previous + "/" + e.rel, e.content);
  }
}

std::vector<std::pair<std::string, std::string> > CenterMirror::Listing() const {
  std::vector<std::pair<std::string, std::string> > out;
  for (const Entry& e : m_entries) out.emplace_back(e.rel, e.published);
  return out;
}

// An entry is pending when its published checksum is empty, "0" or wrong for the content, wherever
// a local copy lies, or when the local copy is absent or stale. A kPrevious entry with a right
// checksum isn't pending. An empty file in the Windows form has the true checksum "0" and so
// counts as pending.
std::vector<std::string> CenterMirror::ExpectedPending() const {
  std::vector<std::string> out;
  for (const Entry& e : m_entries) {
    const bool usable = !e.published.empty() && e.published != "0" &&
                        e.published == ChecksumText(e.content, m_unix);
    if (!usable || e.local == kAbsent || e.local == kStale) out.push_back(e.rel);
  }
  return out;
}

// Holds the center's content for the entries, including those with a wrong published checksum. If
// a name was added twice, the later content stands.
std::map<std::string, std::string> CenterMirror::ExpectedCache() const {
  std::map<std::string, std::string> out;
  for (const Entry& e : m_entries) out[e.rel] = e.content;
  return out;
}

// Can be compared directly with ExpectedCache, as both map relative names to contents.
std::map<std::string, std::string> TreeContents(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // This follows links, so a link to a regular file is read too, whereas TreeChecksums skips it.
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    // Cuts off the folder and one separator, so folder must come without a trailing slash: with /t
    // the file /t/a/b gets the key a/b.
    out[path.substr(folder.size() + 1)] = ReadTextFile(path);
  }
  return out;
}

}  // namespace kwtest
