// The registry values of the session layer: this host's names and the
// library and entry keys that peers may attach to, resolved to a shared
// object and an entry symbol.
#include "platform/KwNetConfig.h"

#include "platform/KWPlatformInfo.h"

namespace kwnet {

// The client name comes before the host name, which is the order to try them in. Equal values are
// not merged, so the list can hold the same name twice.
bool ReadSelfHostNames(std::vector<std::string>& names) {
  names.clear();
  KWPlatformInfo info;
  std::string v;
  if (info.getString("Base", "sClientName", &v) == 1 && !v.empty()) names.push_back(v);
  v.clear();
  if (info.getString("Base", "sHostName", &v) == 1 && !v.empty()) names.push_back(v);
  return !names.empty();
}

bool IsValidEntryKey(const std::string& key) {
  // The first-character rule rejects "..", while dots further on, as in "a..b", are accepted.
  if (key.empty() || key.size() > 256 || key[0] == '.' || key[0] == '-') return false;
  for (unsigned char c : key) {
    // Explicit ASCII ranges keep the result independent of the locale; '/' and spaces are refused.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

bool ResolveEntry(const std::string& libraryKey, const std::string& entryKey,
                  std::string& libraryPath, std::string& symbol, std::string& error) {
  // Checked before any message quotes a key, so a malformed one never reaches the error text or
  // the registry.
  if (!IsValidEntryKey(libraryKey) || !IsValidEntryKey(entryKey)) {
    error = "malformed library or entry key";
    return false;
  }
  KWPlatformInfo info;
  // Results are gathered in locals, so libraryPath and symbol keep their old values on failure.
  std::string path, sym;
  if (info.getString(kLibrariesSection, libraryKey.c_str(), &path) != 1 || path.empty()) {
    error = "library key [" + libraryKey + "] is not configured (registry \"" + kLibrariesSection +
            "\")";
    return false;
  }
  if (info.getString(kLibrariesSection, entryKey.c_str(), &sym) != 1 || sym.empty()) {
    error =
        "entry key [" + entryKey + "] is not configured (registry \"" + kLibrariesSection + "\")";
    return false;
  }
  // path is not empty here, so reading its first character is valid. Whether the file exists is
  // not checked.
  if (path[0] != '/') {
    error = "library of key [" + libraryKey + "] is not an absolute path: " + path;
    return false;
  }
  libraryPath = path;
  symbol = sym;
  return true;
}

}  // namespace kwnet
