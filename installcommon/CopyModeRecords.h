// Records of the updates, hotfixes, update packs and cumulative update packs
// that a copy source offers, as read from their INI description files.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/FullVersion.h"
#include "platform/KwMessages.h"

namespace nPatchDownload {

class tSupportedUpdatesInCopyBase {
 public:
  tSupportedUpdatesInCopyBase()
      : patchType(0),
        version(),
        osId(0),
        transactionId(0),
        sortKey(),
        name(),
        auxText(),
        maxMediaTransactionId(0),
        auxVersion(),
        isHotfix(false) {}
  tSupportedUpdatesInCopyBase(const tSupportedUpdatesInCopyBase&) = default;
  tSupportedUpdatesInCopyBase& operator=(const tSupportedUpdatesInCopyBase&) = default;
  tSupportedUpdatesInCopyBase& operator=(tSupportedUpdatesInCopyBase&& other) {
    patchType = other.patchType;
    version = std::move(other.version);
    osId = other.osId;
    transactionId = other.transactionId;
    sortKey = std::move(other.sortKey);
    name = std::move(other.name);
    auxText = std::move(other.auxText);
    maxMediaTransactionId = other.maxMediaTransactionId;
    auxVersion = std::move(other.auxVersion);
    isHotfix = other.isHotfix;
    return *this;
  }
  // Owners hold the concrete kinds; the destructor is not virtual.
  ~tSupportedUpdatesInCopyBase() {}

  // Orders by sortKey, byte-wise.
  virtual bool operator<(const tSupportedUpdatesInCopyBase& other) const {
    return sortKey < other.sortKey;
  }

  int patchType;  // 0 not set, 1 update, 2 update pack, 3 cumulative update pack
  FullVersion version;
  int osId;  // update OS id of the name; -1 when it names none
  int transactionId;
  std::string sortKey;
  std::string name;
  std::string auxText;
  uint64_t maxMediaTransactionId;
  FullVersion auxVersion;
  bool isHotfix;
};

class tSupportedUpdatesInCopy : public tSupportedUpdatesInCopyBase {
 public:
  std::set<std::string> requiredHotfixes;  // full names of the hotfixes a hotfix requires
  std::set<int> auxIds;
};

class tSupportedCUPackInCopy : public tSupportedUpdatesInCopyBase {
 public:
  tSupportedCUPackInCopy() : tSupportedUpdatesInCopyBase(), updatePack() {}
  UpdatePatches::UpdatePack updatePack;
};

class tSupportedUpdatePacksInCopy : public tSupportedUpdatesInCopyBase {
 public:
  std::vector<tSupportedUpdatesInCopy> updates;
};

class tAllSupportedTypesInCopy {
 public:
  std::vector<std::unique_ptr<tSupportedUpdatesInCopy> > updates;
  std::vector<std::unique_ptr<tSupportedCUPackInCopy> > cuPacks;
  std::vector<std::unique_ptr<tSupportedUpdatePacksInCopy> > updatePacks;  // destroyed first
};

}  // namespace nPatchDownload
