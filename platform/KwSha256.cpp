// SHA-256 digests through libcrypto opened on first use (see KwSha256.h).
#include "platform/KwSha256.h"

#include <openssl/evp.h>

#include <atomic>

#include "platform/KwLateLibrary.h"

namespace kwsha {
namespace {

// libcrypto's digest calls in use here.
struct DigestCalls {
  // Each pointer takes its type from the OpenSSL header through decltype, so a changed signature
  // fails at compile time.
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
};
DigestCalls g_digest;
kwlate::LateLibrary g_digestLibrary(KW_LIBCRYPTO_SONAME, "compare texts by their SHA-256 digest");
// Set by a test: digests fail as without libcrypto.
std::atomic<bool> g_digestFault{false};

bool DigestReady() {
  // The static runs Load once, even with several threads, and keeps its result, a failure
  // included, for the life of the process.
  static const bool loaded =
      g_digestLibrary.Load({kwlate::Bind("EVP_MD_CTX_new", g_digest.EVP_MD_CTX_new),
                            kwlate::Bind("EVP_MD_CTX_free", g_digest.EVP_MD_CTX_free),
                            kwlate::Bind("EVP_DigestInit_ex", g_digest.EVP_DigestInit_ex),
                            kwlate::Bind("EVP_DigestUpdate", g_digest.EVP_DigestUpdate),
                            kwlate::Bind("EVP_DigestFinal_ex", g_digest.EVP_DigestFinal_ex),
                            kwlate::Bind("EVP_sha256", g_digest.EVP_sha256)});
  return loaded;
}

}  // namespace

Sha256::Sha256() {
  // Leaving here keeps m_ok false, which makes Add drop its data and Finish return false.
  if (g_digestFault.load() || !DigestReady()) return;
  m_ctx = g_digest.EVP_MD_CTX_new();
  m_ok = m_ctx != nullptr && g_digest.EVP_DigestInit_ex(m_ctx, g_digest.EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (m_ctx != nullptr) g_digest.EVP_MD_CTX_free(m_ctx);
}

void Sha256::Add(const void* data, size_t size) {
  // An empty piece is skipped, so data may then be null; after one failed step later pieces are
  // ignored.
  if (m_ok && size > 0) m_ok = g_digest.EVP_DigestUpdate(m_ctx, data, size) == 1;
}

bool Sha256::Finish(Digest& out) {
  if (!m_ok) return false;
  // The context is good for one result: a second Finish returns false.
  m_ok = false;
  unsigned int length = 0;
  Digest digest;
  if (g_digest.EVP_DigestFinal_ex(m_ctx, digest.data(), &length) != 1 || length != digest.size())
    return false;
  // Copied only after full success, so a failure leaves out untouched.
  out = digest;
  return true;
}

void SetDigestFault(bool on) {
  // Read only by the constructor; digests already begun go on.
  g_digestFault.store(on);
}

const std::string& LoadError() {
  DigestReady();
  return g_digestLibrary.Error();
}

}  // namespace kwsha
