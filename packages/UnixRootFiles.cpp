// The root files of a UNIX install media, as its package description lists
// them.
#include "packages/KWPackageCache.h"

int KWPackageCache::GetUnixRootFiles(std::list<UpdatePatches::StringVal>& rootFiles) {
  UpdatePatches::RootFilesList* roots = m_unixPackageDetails.getRootFiles();
  if (roots == nullptr) return 1;
  const CNObjectList* lists[2] = {roots->getFirstFiles(), roots->getSecondFiles()};
  for (int l = 0; l < 2; ++l) {
    if (lists[l] == nullptr) continue;
    for (size_t i = 0; i < lists[l]->size(); ++i) {
      UpdatePatches::StringVal* file = lists[l]->at<UpdatePatches::StringVal>(i);
      if (file != nullptr) rootFiles.push_back(*file);
    }
  }
  return 1;
}
