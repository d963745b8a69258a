// The folder-structure readers are not on this host yet: the layout templates
// are empty and no reader can be built, so every caller takes its failure path.
#include "platform/IFolderStruct.h"

namespace KWInstallCommonUtils {

const char* IFolderStruct::GetDefaultLocalCacheStruct(bool) { return ""; }

const char* IFolderStruct::GetDefaultDownloadCenterStruct(bool, bool) { return ""; }

}  // namespace KWInstallCommonUtils

int CreateFolderStructReader(KWInstallCommonUtils::IFolderStruct*& reader, EvDebug* debug,
                             UpdatePatches::CacheHierarchy*, const std::map<std::string, std::string>&,
                             const FullVersion&, const std::string&) {
  reader = nullptr;
  if (debug) debug->Debug("CreateFolderStructReader", "Folder-structure readers are not available on this host");
  return -1;
}

void DestroyFolderStructReader(KWInstallCommonUtils::IFolderStruct* reader) { delete reader; }
