// Folder-structure readers of the install utilities: where a folder or file
// of a software cache or of the download center lies, for one layout at one
// media version.
//
// A reader is built from a layout description (an UpdatePatches::CacheHierarchy,
// usually decoded from one of the default templates below), a placeholder map
// ("MEDIAROOT", "VERSION", "BUILD", "SPMAJOR", "TRANSACTIONID", "REVISIONID",
// "CUNUMBER"), the version and a separator. The reader copies what it needs:
// it outlives the description it was built from.
//
// Layout description. Three lists of entries (UpdatePatches::CacheHierarchyEntry:
// type, family, path or names) and a table of operating-system folders
// (UpdatePatches::CacheHierarchyOS: update-OS name, family "Windows" or "Unix",
// the OS's own folder):
//   folders    directory type -> path template
//   files      file type      -> path template
//   fileLists  list kind      -> names relative to the OS's media folder
// A path template is text with tokens in braces: {MEDIAROOT} (it must open
// every folder and file template), a placeholder of the map ({VERSION}, ...),
// and the tokens of the operating system asked for: {OSNAME} (its name as the
// table spells it), {OSFAMILY} ("Windows" or "Unix") and {OSFOLDER} (its own
// folder: "BinaryPayload32" or "BinaryPayload" for Windows, the OS name for
// UNIX). An entry with a family serves only operating systems of that family;
// the first entry of a type that serves the request answers. Templates always
// use "/"; the reader writes the separator it was built with.
//
// Answers. An empty result means the reader has no such folder or file: an
// unknown type or kind, an operating system the table does not name when the
// entry needs one, or a placeholder that has no value. A path has no trailing
// separator; it is MEDIAROOT followed by path components that are each one
// safe name, so no answer leaves its root.
//
// Versions. The reader answers for the version it was built with when the
// version argument is the empty version (every field 0, as FullVersion(_SPVersion(0))).
// Any other version answers for that feature-release level of the same
// release: its fields 2, 5, 6 and 8 stand for "SPMAJOR", "TRANSACTIONID",
// "REVISIONID" and "CUNUMBER".
//
// The flag argument (true on download-center lookups that feed a download)
// does not change an answer.
//
// Placeholder values come from outside. A reader is refused when a value that
// the layout uses would not be one safe path component (it holds "/", "\",
// NUL or a control character, or is "." or ".."), or when "MEDIAROOT" holds
// NUL, a control character or a ".." component. An empty or missing value is
// accepted; the answers that need it are empty.
//
// Readers are immutable after construction: several threads may ask one
// reader at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/FullVersion.h"

namespace UpdatePatches {
class CacheHierarchy;
}

namespace KWInstallCommonUtils {

// Kinds of GetFileNames.
enum FileListKind : int {
  FileListBinaryInfo =
      2,  // binary-info files of a UNIX OS ("<OS>/BinaryInfo.xml" and its ".description")
  FileListPackageSeeds = 7,  // package-description (seed) files of the OS's media folder
};

class IFolderStruct {
 public:
  virtual ~IFolderStruct() {}

  // Folder of a directory type (for most types, of the named OS).
  virtual std::string GetFolderPath(int directoryType, const std::string& osFolderName,
                                    const FullVersion& version, bool flag) = 0;
  // File of a file type; name is the OS folder name for the per-OS types
  // (the install map of an update pack), empty otherwise.
  virtual std::string GetFilePath(int fileType, const std::string& name, const FullVersion& version,
                                  bool flag) = 0;
  // Names of a list kind, relative to the OS's media folder (directory type 2).
  virtual std::vector<std::string> GetFileNames(int listKind, const std::string& osFolderName,
                                                const FullVersion& version, bool flag) = 0;
  // The placeholders the reader was built with.
  virtual std::map<std::string, std::string> GetPlaceholders() = 0;

  // XML layout template of a local software cache. With featureReleaseFolders
  // the media of a level lie in its feature-release folder
  // "KWMedia/<release>/SP<n>_<transaction>_R<revision>"; without, directly in
  // "KWMedia/<release>" (a single-level media such as an installer cache),
  // which has no service-pack folder (directory type 11).
  static const char* GetDefaultLocalCacheStruct(bool featureReleaseFolders);
  // XML layout template of the download center: the media of a level lie in
  // "KWMedia/<release>/BUILD<build>/SP<n>DVD" (without buildFolder:
  // "KWMedia/<release>/SP<n>DVD"); staging uses the tree "KWMedia-Staging"
  // instead of "KWMedia".
  static const char* GetDefaultDownloadCenterStruct(bool buildFolder, bool staging);
};

}  // namespace KWInstallCommonUtils

// Failures of CreateFolderStructReader.
constexpr int kFolderStructErrNoLayout = static_cast<int>(0x8C100001);  // no layout description
constexpr int kFolderStructErrBadLayout =
    static_cast<int>(0x8C100002);  // description malformed or empty
constexpr int kFolderStructErrUnsafeValue =
    static_cast<int>(0x8C100003);  // a placeholder would leave its root
constexpr int kFolderStructErrBadSeparator =
    static_cast<int>(0x8C100004);  // separator other than "/" or "\"
constexpr int kFolderStructErrNoMemory = static_cast<int>(0x8C100005);

// The reader, with status 0, on success. On failure the reader is null and
// status is one of the above (the reason is logged through debug when
// given). An empty separator stands for "/".
std::unique_ptr<KWInstallCommonUtils::IFolderStruct> CreateFolderStructReader(
    EvDebug* debug, UpdatePatches::CacheHierarchy* hierarchy,
    const std::map<std::string, std::string>& placeholders, const FullVersion& version,
    const std::string& separator, int& status);
// Releases a reader whose owner keeps it as a plain pointer (lists of
// readers shared by several sides); null is accepted.
void DestroyFolderStructReader(KWInstallCommonUtils::IFolderStruct* reader);
