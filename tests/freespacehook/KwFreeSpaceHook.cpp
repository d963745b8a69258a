// The free-space figure of a host a test starts. A host that serves this
// library (a path value of registry CommServer/Libraries, loaded by kwhostd
// before it listens) reports KW_FREE_SPACE_KB (decimal KB) as the free space
// of every disk from then on, through kwfreespace::SetOverrideKB. Neither the
// platform nor the update library reads the variable: only a host given this
// library by a test obeys it.
#include <cstdlib>
#include <string>

#include "platform/KwFreeSpace.h"

namespace {

__attribute__((constructor)) void SetFreeSpaceFromTheEnvironment() {
  const char* value = std::getenv("KW_FREE_SPACE_KB");
  if (value == nullptr || *value == '\0') return;
  const std::string text(value);
  if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 15) return;
  kwfreespace::SetOverrideKB(std::stoll(text));
}

}  // namespace
