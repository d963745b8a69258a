// A system library the platform loads when it first needs it instead of at
// the program's start (the download library, the archive library): a program
// that never fetches or unpacks, such as the host service until a job runs,
// then does not map them and all they pull in. The library is opened once
// and kept for the life of the process; its functions are looked up by name
// into the caller's table of function pointers.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The soname of the libcrypto the build was made against ("libcrypto.so.3"),
// from the OpenSSL headers; OPENSSL_SHLIB_VERSION comes with any of them.
#define KW_LATE_TEXT(v) #v
#define KW_LATE_CRYPTO_SONAME(v) "libcrypto.so." KW_LATE_TEXT(v)
#define KW_LIBCRYPTO_SONAME KW_LATE_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION)

namespace kwlate {

// One function to look up: its name and the pointer that receives it.
struct Symbol {
  const char* name;
  void** slot;
};

template <typename F>
Symbol Bind(const char* name, F& pointer) {
  return Symbol{name, reinterpret_cast<void**>(&pointer)};
}

class LateLibrary {
 public:
  // purpose, when given, is what the library is needed for ("extract
  // archives"): a load that fails then writes one line at level 0 in the log
  // of the first caller, "Cannot <purpose>: <Error()>".
  explicit LateLibrary(const char* soname, const char* purpose = nullptr)
      : m_soname(soname), m_purpose(purpose) {}

  // Opens the library and looks up every symbol, on the first call only;
  // every call returns that first answer. False when the library or one of
  // the symbols is missing: Error() then gives the loader's reason.
  bool Load(const std::vector<Symbol>& symbols);
  const std::string& Error() const { return m_error; }

 private:
  const char* m_soname;
  const char* m_purpose;
  std::once_flag m_once;
  bool m_loaded = false;
  std::string m_error;
};

}  // namespace kwlate
