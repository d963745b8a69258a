// Small helpers shared by the source files of the software-cache reader:
// copying between message lists and vectors, file entries, the name index
// that removes duplicate names, and the package-id text of log lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/KwMessages.h"

class KWUpdateCache;

namespace kwcache {

// What the steps of one operation of a cache object share: the object, its
// logger, its job id and the tag of the log lines.
struct CacheOp {
  KWUpdateCache& cache;
  EvEvent& logger;
  long long job;
  const char* tag;
};

// The list fields of the release and OS file lists.
constexpr uint32_t kFeatureReleaseFilesField = UpdatePatches::FilesForOS::kFieldFeatureReleaseFiles;
constexpr uint32_t kLooseUpdateFilesField = UpdatePatches::FilesForOS::kFieldLooseUpdateFiles;
constexpr uint32_t kInstallerFilesField = UpdatePatches::FilesForOS::kFieldInstallerFiles;
constexpr uint32_t kMediaFilesField = UpdatePatches::FilesForOS::kFieldMediaFiles;
constexpr uint32_t kOsFilesField = UpdatePatches::FilesForRel::kFieldOsFiles;

// Appends a copy of every entry of the message list (when set) to out.
template <class T>
void AppendFromList(const CNObjectList* list, std::vector<T>& out) {
  if (list == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const CNMessageBase* item = list->at(i);
    if (item == nullptr) continue;
    const T* typed = dynamic_cast<const T*>(item);
    if (typed != nullptr)
      out.push_back(*typed);
    else
      out.push_back(T(*item));
  }
}

// Copies of the entries of the message list (none when it is not set).
template <class T>
std::vector<T> ListEntries(const CNObjectList* list) {
  std::vector<T> out;
  AppendFromList(list, out);
  return out;
}

// The number of entries of the message list; 0 when it is not set.
inline size_t ListSize(const CNObjectList* list) {
  return list != nullptr ? list->size() : 0;
}

// The list field of msg set to copies of the entries of in (replacing what it held).
template <class T>
void SetListField(CNMessageBase& msg, uint32_t fieldId, const std::vector<T>& in) {
  CNObjectList* list = msg.setlistobject(fieldId);
  if (list == nullptr) return;
  list->clear();
  for (const T& item : in) list->push_back(item);
}

// The same with the entries of in moved into the list, no copy of what they
// hold made (in is left empty, its storage given back): a large list (an
// answer's) is held once.
template <class T>
void SetListField(CNMessageBase& msg, uint32_t fieldId, std::vector<T>&& in) {
  CNObjectList* list = msg.setlistobject(fieldId);
  if (list != nullptr) {
    list->clear();
    list->reserve(in.size());
    for (T& item : in) list->push_back(std::unique_ptr<CNMessageBase>(new T(std::move(item))));
  }
  std::vector<T>().swap(in);
}

// The folder that holds the folder path (its trailing "/" left out): what an
// entry given the folder alone takes hold of, so that what stands at the
// folder's own name is looked at below a folder held.
inline std::string HolderOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(0, slash == 0 ? 1 : slash);
}

// A file entry.
inline UpdatePatches::File MakeFile(const std::string& name, const std::string& checksum) {
  UpdatePatches::File file;
  file.setName(name);
  file.setChecksum(checksum);
  return file;
}

// Copies the entries of working to out through a name index: the first
// occurrence of a name wins, the order of working is kept. Names already in
// out before the call are not looked at. With dropUncomputed, entries whose
// checksum is exactly "0" are dropped first (they claim no name).
inline void AppendUnique(const std::vector<UpdatePatches::File>& working,
                         std::vector<UpdatePatches::File>& out, bool dropUncomputed) {
  std::map<std::string, std::string> index;
  for (const UpdatePatches::File& file : working) {
    std::string checksum = file.getChecksum();
    if (dropUncomputed && checksum == "0") continue;
    std::string name = file.getName();
    if (!index.insert(std::make_pair(name, checksum)).second) continue;
    out.push_back(file);
  }
}

// The package ids of a package list as 32-bit ids, in list order.
inline std::vector<uint32_t> PackageIds(const std::vector<UpdatePatches::PackageDesc>& packages) {
  std::vector<uint32_t> ids;
  ids.reserve(packages.size());
  for (const UpdatePatches::PackageDesc& p : packages)
    ids.push_back(static_cast<uint32_t>(p.getPackageId()));
  return ids;
}

// Package descriptions carrying only the given ids, in order.
template <class Ids>
std::vector<UpdatePatches::PackageDesc> PackageDescs(const Ids& ids) {
  std::vector<UpdatePatches::PackageDesc> packages;
  for (auto id : ids) {
    UpdatePatches::PackageDesc package;
    package.setPackageId(id);
    packages.push_back(package);
  }
  return packages;
}

// The decimal package ids, each preceded by one blank (log lines).
inline std::string PackageText(const std::vector<UpdatePatches::PackageDesc>& packages) {
  std::string text;
  for (uint32_t id : PackageIds(packages)) text += " " + std::to_string(static_cast<int32_t>(id));
  return text;
}

}  // namespace kwcache
