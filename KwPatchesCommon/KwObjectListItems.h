// The items of one type in a message's object list.
#pragma once

#include <vector>

#include "platform/KwMessages.h"

namespace kwsync {

// The items of list that are a T, in their order; empty for no list.
template <class T>
std::vector<T*> Items(const CNObjectList* list) {
  std::vector<T*> out;
  if (list == nullptr) return out;
  for (size_t i = 0; i < list->size(); ++i)
    if (T* item = list->at<T>(i)) out.push_back(item);
  return out;
}

}  // namespace kwsync
