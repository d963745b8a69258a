// An inventory-like answer for tests and benchmarks of answers on the wire:
// files of 255-character names of one appliance OS, with checksums (header
// only).
#pragma once

#include <memory>
#include <string>

#include "platform/KwMessages.h"

namespace kwtest {

// The answer of files entries.
inline std::unique_ptr<CNMessageBase> ApplianceAnswer(size_t files) {
  auto info = std::make_unique<UpdatePatches::ApplianceFilesInfo>();
  info->setApplianceOsType(1);
  CNObjectList* list = info->makeFiles();
  for (size_t i = 0; i < files; ++i) {
    const std::string number = std::to_string(i);
    UpdatePatches::File file;
    file.setName("KWAppliance/Unix/" + std::string(255 - number.size(), 'n') + number);
    file.setChecksum(std::to_string(i * 2654435761u % 4294967291u));
    list->push_back(file);
  }
  return std::unique_ptr<CNMessageBase>(std::move(info));
}

}  // namespace kwtest
