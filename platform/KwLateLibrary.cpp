// Loading a system library on its first use (see KwLateLibrary.h).
#include "platform/KwLateLibrary.h"

#include "platform/EvDebug.h"
#include "platform/KwLibraryLoad.h"

namespace kwlate {

bool LateLibrary::Load(const std::vector<Symbol>& symbols) {
  std::call_once(m_once, [&]() {
    // Bound lazily, as at a program's start: binding every call of the
    // library and all it pulls in at once costs a fifth more.
    kwlib::Library library;
    const CTqError loaded = kwlib::LoadSystem(m_soname, kwlib::Binding::kLazy, library);
    if (loaded.IsError())
      m_error = std::string("cannot load ") + m_soname + ": " + loaded.AsString();
    for (size_t i = 0; library.IsLoaded() && i < symbols.size(); ++i) {
      *symbols[i].slot = library.Symbol(symbols[i].name);
      if (*symbols[i].slot == nullptr) {
        m_error = std::string(m_soname) + " has no " + symbols[i].name;
        break;
      }
    }
    // The handle stays open: the pointers are used for the life of the process.
    m_loaded = m_error.empty();
    if (!m_loaded && m_purpose != nullptr) {
      EvDebug log(nullptr);
      log.DebugLvl("LateLibrary", 0, "Cannot %s: %s", m_purpose, m_error.c_str());
    }
  });
  return m_loaded;
}

}  // namespace kwlate
