// SHA-256 digests through the system's libcrypto, which is opened on the first
// digest (KwLateLibrary.h): a program that makes none does not map it.
#pragma once

#include <array>
#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace kwsha {

using Digest = std::array<unsigned char, 32>;

// A running SHA-256 digest of bytes added in pieces. When libcrypto cannot be
// loaded or a step fails, the pieces are taken and dropped and Finish gives
// false; LoadError() then says whether the library was missing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const void* data, size_t size);
  // The digest of everything added; false (out untouched) when none could be
  // made. Nothing may be added afterwards.
  bool Finish(Digest& out);

 private:
  evp_md_ctx_st* m_ctx = nullptr;
  bool m_ok = false;
};

// Why libcrypto could not be loaded (it is loaded here when no digest has
// asked for it yet); empty when it is loaded.
const std::string& LoadError();

// Test hook: while on, every digest begun fails as if libcrypto could not be
// loaded (Finish gives false).
void SetDigestFault(bool on);

}  // namespace kwsha
