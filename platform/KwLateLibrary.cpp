// Loading a system library on its first use (see KwLateLibrary.h).
#include "platform/KwLateLibrary.h"

#include <dlfcn.h>

namespace kwlate {

bool LateLibrary::Load(const std::vector<Symbol>& symbols) {
  std::call_once(m_once, [&]() {
    // Bound lazily, as at a program's start: binding every call of the
    // library and all it pulls in at once costs a fifth more.
    void* handle = dlopen(m_soname, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      m_error = std::string("cannot load ") + m_soname + ": " + (reason ? reason : "unknown");
      return;
    }
    for (const Symbol& symbol : symbols) {
      *symbol.slot = dlsym(handle, symbol.name);
      if (*symbol.slot == nullptr) {
        m_error = std::string(m_soname) + " has no " + symbol.name;
        return;
      }
    }
    // The handle stays open: the pointers are used for the life of the process.
    m_loaded = true;
  });
  return m_loaded;
}

}  // namespace kwlate
