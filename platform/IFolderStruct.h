// Folder-structure readers of the install utilities: where a folder or file
// of a software cache or of the download center lies, for one layout at one
// media version.
//
// A reader is built from a layout description (a cache hierarchy decoded
// from a template such as GetDefaultLocalCacheStruct), a placeholder map
// ("MEDIAROOT", "VERSION", "SPMAJOR", ...), the version and a separator. An
// empty result means the reader has no such folder or file; a path is
// absolute and has no trailing "/".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/FullVersion.h"

namespace UpdatePatches {
class CacheHierarchy;
}

namespace KWInstallCommonUtils {

class IFolderStruct {
 public:
  virtual ~IFolderStruct() {}

  // Folder of a directory type (for some types, of the named OS folder).
  virtual std::string GetFolderPath(int directoryType, const std::string& osFolderName, const FullVersion& version,
                                    bool flag) = 0;
  // File of a file type.
  virtual std::string GetFilePath(int fileType, const std::string& name, const FullVersion& version, bool flag) = 0;
  // Names of a list kind, relative to the OS's media folder.
  virtual std::vector<std::string> GetFileNames(int listKind, const std::string& osFolderName,
                                                const FullVersion& version, bool flag) = 0;
  // The placeholders the reader was built with.
  virtual std::map<std::string, std::string> GetPlaceholders() = 0;

  // XML layout templates of a local cache and of the download center.
  static const char* GetDefaultLocalCacheStruct(bool flag);
  static const char* GetDefaultDownloadCenterStruct(bool flag1, bool flag2);
};

}  // namespace KWInstallCommonUtils

// 0 with a reader on success; the caller owns the reader (DestroyFolderStructReader).
int CreateFolderStructReader(KWInstallCommonUtils::IFolderStruct*& reader, EvDebug* debug,
                             UpdatePatches::CacheHierarchy* hierarchy,
                             const std::map<std::string, std::string>& placeholders, const FullVersion& version,
                             const std::string& separator);
void DestroyFolderStructReader(KWInstallCommonUtils::IFolderStruct* reader);
