// PackageMedia: packages, binary sets and their files described in a few
// lines, encoded as the package-description and binary-information XML and
// written as a Windows or UNIX side of an install media.
#include "support/PackageFixture.h"

#include "platform/XMLEncoder.h"
#include "support/TempHostRoot.h"

namespace kwtest {

namespace {

// Works on its own copy, so only the path on disk changes: "Pkg1\a.dll" becomes "Pkg1/a.dll" in
// WriteFiles, while BinaryInfo still encodes the backslashes.
std::string UnixFolder(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Accepts either separator: "bin\tool" gives "tool", a path without a separator comes back whole,
// and one that ends in a separator gives "".
std::string LastComponent(const std::string& path) {
  std::string::size_type at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Hands one third-party package reference per id to add, in order.
template <typename Add>
void AddThirdPartyIds(const std::vector<unsigned int>& ids, Add add) {
  // The caller supplies the add step because package records and third-party packages take these
  // references through differently named methods.
  for (unsigned int id : ids) {
    UpdatePatches::ThirdPartyPkgID dep;
    dep.setId(id);
    add(dep);
  }
}

}  // namespace

PackageMedia& PackageMedia::Info(unsigned int id, const std::string& name, int skipDownload) {
  // Entries are appended without a check for duplicates, so a repeated id yields two entries, and
  // the order of the calls is the order in the message.
  m_infos.push_back({id, name, skipDownload});
  return *this;
}

PackageMedia& PackageMedia::Package(unsigned int id, int64_t binarySetId,
                                    std::vector<unsigned int> dependencies,
                                    std::vector<unsigned int> thirdPartyDependencies, int reboot) {
  // Neither the dependency ids nor binarySetId are compared with the other calls, so a test can
  // describe a package that refers to something the media does not list.
  Record record;
  record.id = id;
  record.binarySetId = binarySetId;
  record.reboot = reboot;
  record.dependencies = std::move(dependencies);
  record.thirdPartyDependencies = std::move(thirdPartyDependencies);
  m_records.push_back(std::move(record));
  return *this;
}

PackageMedia& PackageMedia::ThirdParty(unsigned int id, std::vector<unsigned int> dependencies) {
  m_thirdParty.push_back({id, std::move(dependencies)});
  return *this;
}

PackageMedia& PackageMedia::Platform(const std::string& name, int64_t id,
                                     std::vector<std::pair<std::string, int64_t>> binarySets) {
  m_platforms.push_back({name, id, std::move(binarySets)});
  return *this;
}

PackageMedia& PackageMedia::RootFile(const std::string& name, const std::string& checksum,
                                     bool secondList) {
  m_roots.push_back({name, checksum, secondList});
  return *this;
}

PackageMedia& PackageMedia::BinarySet(int64_t id, const std::string& name) {
  // Each call opens a new entry, even for an id used before, and later File calls can no longer
  // reach the earlier one.
  BinarySetEntry entry;
  entry.id = id;
  entry.name = name;
  m_sets.push_back(std::move(entry));
  return *this;
}

PackageMedia& PackageMedia::File(unsigned int packageId, const std::string& relativePath,
                                 const std::string& content, const std::string& name) {
  // A file described before any BinarySet call gets a set with id -1 and no name, which BinaryInfo
  // encodes with neither field.
  if (m_sets.empty()) BinarySet(-1);
  MediaFile file;
  file.packageId = packageId;
  file.relativePath = relativePath;
  file.content = content;
  // The default for "Pkg2\b.dll" is "b.dll"; a name given explicitly is stored as it is and may
  // disagree with the path.
  file.name = name.empty() ? LastComponent(relativePath) : name;
  m_sets.back().files.push_back(std::move(file));
  return *this;
}

PackageMedia& PackageMedia::FileNotOnDisk(unsigned int packageId, const std::string& relativePath,
                                          const std::string& content) {
  File(packageId, relativePath, content);
  // File has just appended to the last set, so its last file is the new one. The content still
  // counts: BinaryInfo computes the checksum from it although nothing is written.
  m_sets.back().files.back().onDisk = false;
  return *this;
}

PackageMedia& PackageMedia::FileWithoutPath(unsigned int packageId, const std::string& name) {
  // The name also stands in as the path, but noPath keeps it out of the XML and onDisk keeps
  // WriteFiles from using it. The checksum is that of an empty content.
  File(packageId, name, "", name);
  m_sets.back().files.back().onDisk = false;
  m_sets.back().files.back().noPath = true;
  return *this;
}

UpdatePatches::PackageDetails PackageMedia::Details() const {
  UpdatePatches::PackageDetails details;
  // Each list is made only when something was described for it, so a test controls which parts of
  // the message exist by the calls it leaves out.
  if (!m_infos.empty()) {
    UpdatePatches::PkgInfoList* list = details.makePkgInfoList();
    list->makePkgInfos();
    for (const InfoEntry& info : m_infos) {
      UpdatePatches::PkgInfo entry;
      entry.setId(info.id);
      entry.setName(info.name);
      // Only a negative value means absent; a mark of 0 is set explicitly. The binary-set id and
      // reboot fields of the records below follow the same rule.
      if (info.skip >= 0) entry.setSkipDownload(info.skip);
      list->addPkgInfos(entry);
    }
  }
  if (!m_records.empty()) {
    UpdatePatches::PkgDependsList* list = details.makePkgDependsList();
    list->makePackages();
    for (const Record& record : m_records) {
      UpdatePatches::PkgDetails entry;
      entry.setPackageId(record.id);
      if (record.binarySetId >= 0) entry.setBinarySetId(record.binarySetId);
      if (record.reboot >= 0) entry.setReboot(record.reboot);
      // A record without dependencies skips the make call too, so the list is left unmade instead
      // of being made empty.
      if (!record.dependencies.empty()) {
        entry.makeDependencies();
        for (unsigned int id : record.dependencies) {
          UpdatePatches::PackageV11 dep;
          dep.setPackageId(id);
          entry.addDependencies(dep);
        }
      }
      if (!record.thirdPartyDependencies.empty()) {
        entry.makeThirdPartyDependencies();
        AddThirdPartyIds(record.thirdPartyDependencies,
                         [&](const UpdatePatches::ThirdPartyPkgID& dep) {
                           entry.addThirdPartyDependencies(dep);
                         });
      }
      list->addPackages(entry);
    }
  }
  if (!m_thirdParty.empty()) {
    UpdatePatches::ThirdPartyPkgList* list = details.makeThirdPartyPkgList();
    list->makePackages();
    for (const ThirdPartyEntry& package : m_thirdParty) {
      UpdatePatches::ThirdPartyPkg entry;
      entry.setId(package.id);
      if (!package.dependencies.empty()) {
        entry.makeDependencies();
        AddThirdPartyIds(package.dependencies, [&](const UpdatePatches::ThirdPartyPkgID& dep) {
          entry.addDependencies(dep);
        });
      }
      list->addPackages(entry);
    }
  }
  if (!m_roots.empty()) {
    UpdatePatches::RootFilesList* roots = details.makeRootFiles();
    for (const RootEntry& root : m_roots) {
      UpdatePatches::StringVal entry;
      entry.setFileName(root.name);
      entry.setChecksum(root.checksum);
      if (root.second)
        roots->addSecondFiles(entry);
      else
        roots->addFirstFiles(entry);
    }
  }
  if (!m_platforms.empty()) {
    UpdatePatches::ProcInfoList* list = details.makeProcInfoList();
    list->makePlatforms();
    for (const PlatformEntry& platform : m_platforms) {
      UpdatePatches::ProcInfo entry;
      entry.setName(platform.name);
      entry.setId(platform.id);
      // Unlike the dependency lists, this one is made even for a platform without binary sets.
      entry.makeBinarySets();
      for (const auto& set : platform.binarySets) {
        UpdatePatches::BSInfoV11 bs;
        bs.setName(set.first);
        bs.setId(set.second);
        entry.addBinarySets(bs);
      }
      list->addPlatforms(entry);
    }
  }
  return details;
}

UpdatePatches::BinaryInfo PackageMedia::BinaryInfo(bool unixForm) const {
  UpdatePatches::BinaryInfo info;
  // Made unconditionally, so a media without sets still has the list, with no entries in it.
  info.makeBinarySets();
  for (const BinarySetEntry& set : m_sets) {
    UpdatePatches::BSInfoV11 entry;
    if (set.id >= 0) entry.setBinarySetId(set.id);
    if (!set.name.empty()) entry.setName(set.name);
    entry.makePackages();
    // One package entry per package id, in the order of first appearance.
    std::vector<unsigned int> order;
    // Files of packages 2, 1, 2 give the order 2, 1. The loop after this one then gathers both
    // files of package 2 under a single entry, even though they were not described side by side.
    for (const MediaFile& file : set.files) {
      bool seen = false;
      for (unsigned int id : order) seen = seen || id == file.packageId;
      if (!seen) order.push_back(file.packageId);
    }
    for (unsigned int id : order) {
      UpdatePatches::PackageV11 package;
      package.setPackageId(id);
      package.makeFiles();
      for (const MediaFile& file : set.files) {
        // Scanning the whole set once per id keeps the files of a package in the order they were
        // described.
        if (file.packageId != id) continue;
        UpdatePatches::BinaryV11 binary;
        binary.setName(file.name);
        if (!file.noPath) binary.setRelativePath(file.relativePath);
        // The checksum comes from the described content and never from the disk, so files that are
        // not written have one as well.
        binary.setChecksum(ChecksumText(file.content, unixForm));
        package.addFiles(binary);
      }
      entry.addPackages(package);
    }
    info.addBinarySets(entry);
  }
  return info;
}

std::string PackageMedia::DetailsXml() const {
  std::string text;
  // The empty text is the failure signal that WritePackageFile and WriteBinaryInfo test before
  // they write anything.
  if (XMLEncoder::serialize(Details(), text) != 0) return "";
  return text;
}

std::string PackageMedia::BinaryInfoXml(bool unixForm) const {
  std::string text;
  if (XMLEncoder::serialize(BinaryInfo(unixForm), text) != 0) return "";
  return text;
}

bool PackageMedia::WritePackageFile(const std::string& path, bool unixForm) const {
  // Encoded once, so the checksum in the ".description" file is taken from the same text that goes
  // into the package file.
  std::string xml = DetailsXml();
  if (xml.empty()) return false;
  return WriteTextFile(path, xml) &&
         WriteTextFile(path + ".description", ChecksumText(xml, unixForm));
}

bool PackageMedia::WriteBinaryInfo(const std::string& folder, bool unixForm) const {
  std::string xml = BinaryInfoXml(unixForm);
  if (xml.empty()) return false;
  // unixForm affects only the checksums inside the XML; the ".description" beside it takes the
  // Windows form for both families.
  return WriteTextFile(folder + "/BinaryInfo.xml", xml) &&
         WriteTextFile(folder + "/BinaryInfo.xml.description", WinChecksumText(xml));
}

bool PackageMedia::WriteFiles(const std::string& folder) const {
  // Stops at the first file that cannot be written and leaves the earlier ones in place.
  for (const BinarySetEntry& set : m_sets)
    for (const MediaFile& file : set.files)
      if (file.onDisk && !WriteTextFile(folder + "/" + UnixFolder(file.relativePath), file.content))
        return false;
  return true;
}

bool PackageMedia::WriteWindows(const std::string& side) const {
  // The steps run in order and the first failure skips the rest, so false can leave a partly
  // written side folder.
  return WritePackageFile(side + "/WinPackages.xml", false) && WriteBinaryInfo(side, false) &&
         WriteFiles(side);
}

bool PackageMedia::WriteUnix(const std::string& side, const std::string& platformFolder) const {
  // With "linux-x8664" the binary information and files go to side/linux-x8664, while pkg.xml
  // stays in side; an empty platform folder puts everything directly in side.
  const std::string folder = platformFolder.empty() ? side : side + "/" + platformFolder;
  return WritePackageFile(side + "/pkg.xml", true) && WriteBinaryInfo(folder, true) &&
         WriteFiles(folder);
}

}  // namespace kwtest
