// Password decoding of the platform (see KWPassword.h).
#include "platform/KWPassword.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/KWPlatformInfo.h"
#include "platform/KwLateLibrary.h"
#include "platform/KwFd.h"
#include "platform/KwFolder.h"
#include "platform/KwHost.h"

// Enciphers and deciphers password texts with AES-256-GCM, using a key that the constructor reads
// once from the host's key file. Reading the key needs no libcrypto: the library is loaded through
// CryptoReady at the first cipher or random bytes, and its functions are then called through
// g_crypto. encrypt and decrypt mirror each other in text layout, associated data and order of
// library calls, so a change to one must be made in the other. WriteNewKeyFile produces the format
// that the constructor accepts, and both reach the file through TurnKeyFilePath. Buffers that held
// the key or clear text are wiped with Wipe.
const char* const KWPassword::kKeySection = "Security";
const char* const KWPassword::kKeyFileValue = "dPasswordKeyFile";
const char* const KWPassword::kDefaultKeyFile = "config/KWPassword.key";

namespace {

const char kPrefix[] = "kwp1:";
const size_t kNonceSize = 12;
const size_t kTagSize = 16;
// Authenticated with each text but not stored in it. encrypt and decrypt must pass the same bytes:
// after a change here, texts made earlier no longer decode.
const unsigned char kAad[] = "KWPassword v1";
// Longest cipher text accepted: prefix and hex of nonce, text and tag.
const size_t kMaxCipherLength =
    sizeof(kPrefix) - 1 + 2 * (kNonceSize + KWPassword::kMaxClearLength + kTagSize);

// Returns -1 for a character that is no hexadecimal digit. Both letter cases are read, though
// ToHex writes lower case only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const char* text, size_t length, std::vector<unsigned char>& out) {
  // An odd count would leave half a byte, so it is refused before out is touched.
  if (length % 2 != 0) return false;
  out.resize(length / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int high = HexValue(text[2 * i]);
    int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte, the high half first: "4f" gives 4 * 16 + 15 = 79.
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

std::string ToHex(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

// libcrypto, loaded at the first use of a cipher or of random bytes: its
// functions in use here. A program that only reads or wipes a key does not
// load it.
struct CryptoCalls {
  // Each pointer takes its type from the OpenSSL header, so calls through it are checked like
  // direct ones. The leading :: is needed because the member has the same name as the function.
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) EVP_CIPHER_CTX_ctrl = nullptr;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex = nullptr;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate = nullptr;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex = nullptr;
  decltype(&::EVP_DecryptInit_ex) EVP_DecryptInit_ex = nullptr;
  decltype(&::EVP_DecryptUpdate) EVP_DecryptUpdate = nullptr;
  decltype(&::EVP_DecryptFinal_ex) EVP_DecryptFinal_ex = nullptr;
  decltype(&::EVP_aes_256_gcm) EVP_aes_256_gcm = nullptr;
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
};
CryptoCalls g_crypto;
kwlate::LateLibrary g_cryptoLibrary(KW_LIBCRYPTO_SONAME, "encrypt or decrypt passwords");

bool CryptoReady() {
  // The static is set by the first call, once even with several threads. A failed load is
  // remembered too and not tried again in this process. The pointers in g_crypto may be used only
  // after this returned true.
  static const bool loaded =
      g_cryptoLibrary.Load({kwlate::Bind("EVP_CIPHER_CTX_new", g_crypto.EVP_CIPHER_CTX_new),
                            kwlate::Bind("EVP_CIPHER_CTX_free", g_crypto.EVP_CIPHER_CTX_free),
                            kwlate::Bind("EVP_CIPHER_CTX_ctrl", g_crypto.EVP_CIPHER_CTX_ctrl),
                            kwlate::Bind("EVP_EncryptInit_ex", g_crypto.EVP_EncryptInit_ex),
                            kwlate::Bind("EVP_EncryptUpdate", g_crypto.EVP_EncryptUpdate),
                            kwlate::Bind("EVP_EncryptFinal_ex", g_crypto.EVP_EncryptFinal_ex),
                            kwlate::Bind("EVP_DecryptInit_ex", g_crypto.EVP_DecryptInit_ex),
                            kwlate::Bind("EVP_DecryptUpdate", g_crypto.EVP_DecryptUpdate),
                            kwlate::Bind("EVP_DecryptFinal_ex", g_crypto.EVP_DecryptFinal_ex),
                            kwlate::Bind("EVP_aes_256_gcm", g_crypto.EVP_aes_256_gcm),
                            kwlate::Bind("RAND_bytes", g_crypto.RAND_bytes)});
  return loaded;
}

// Wipes secret bytes in a way the compiler keeps.
void Wipe(void* data, size_t size) {
  // A plain memset of memory that is not read again may be dropped by the optimizer;
  // explicit_bzero is not.
  explicit_bzero(data, size);
}

// Owns one cipher context and frees it on every return path of encrypt and decrypt. Callers must
// test ctx for null before use.
struct CipherContext {
  // Null when libcrypto cannot be loaded or has no room.
  EVP_CIPHER_CTX* ctx = CryptoReady() ? g_crypto.EVP_CIPHER_CTX_new() : nullptr;
  ~CipherContext() {
    if (ctx != nullptr) g_crypto.EVP_CIPHER_CTX_free(ctx);
  }
};

// The one turning of a key file's path (the key-file setting's value, or the
// path WriteNewKeyFile's caller gives): the folder that holds the file,
// reached where the path arrives (from the configured root it lies below,
// else as named; with kMake, made along its path), and the file's name in
// it. The file is then read or written from that folder only.
CTqError TurnKeyFilePath(const std::string& path, kwfolder::Flags flags, kwfolder::Folder& folder,
                         std::string& name) {
  return kwhost::ReachFromOutside(path, flags | kwfolder::kParent, folder, &name);
}

}  // namespace

std::string KWPassword::KeyFilePath() {
  KWPlatformInfo info;
  std::string path;
  // An empty setting counts as none, so the default file is used.
  if (info.getString(kKeySection, kKeyFileValue, &path) && !path.empty()) return path;
  return kwhost::Path(kDefaultKeyFile);
}

// Every early return leaves m_haveKey false and the reason in m_keyError; m_key counts only once
// m_haveKey is set at the end.
KWPassword::KWPassword() {
  std::memset(m_key, 0, sizeof(m_key));
  const std::string path = KeyFilePath();
  kwfolder::Folder folder;
  std::string name;
  kwio::KwFd fd;
  CTqError opened = TurnKeyFilePath(path, kwfolder::kNone, folder, name);
  if (opened.IsSuccess()) opened = folder.OpenFile(name, O_RDONLY, fd);
  if (opened.IsError()) {
    m_keyError = "cannot open the key file [" + path + "]: " + opened.AsString();
    return;
  }
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read below.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    m_keyError = "the key file [" + path + "] is not a regular file";
    return;
  }
  // No permission bit for group or others may be set: 0600 & 077 is 0, while 0640 & 077 leaves 040
  // and is refused. The owner must be the effective user of this process.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    m_keyError = "the key file [" + path + "] may be read or written by other accounts";
    return;
  }
  char text[129];
  ssize_t got = ::read(fd.get(), text, sizeof(text) - 1);
  fd.reset();
  // A failed read is treated like an empty file and ends in the error about the 64 digits.
  if (got < 0) got = 0;
  size_t length = static_cast<size_t>(got);
  while (length > 0 &&
         (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
    --length;
  std::vector<unsigned char> key;
  // The length is tested first: exactly 64 digits give the 32 bytes that the memcpy below takes
  // from key.
  if (length != 2 * sizeof(m_key) || !FromHex(text, length, key)) {
    Wipe(text, sizeof(text));
    m_keyError = "the key file [" + path + "] does not hold a key of 64 hexadecimal digits";
    return;
  }
  std::memcpy(m_key, key.data(), sizeof(m_key));
  Wipe(key.data(), key.size());
  Wipe(text, sizeof(text));
  m_haveKey = true;
}

KWPassword::~KWPassword() {
  Wipe(m_key, sizeof(m_key));
}

bool KWPassword::encrypt(const std::string& clear, std::string& cipher) {
  // cipher is emptied before clear is read, so the two must not be the same string.
  cipher.clear();
  if (!m_haveKey || clear.size() > kMaxClearLength) return false;
  unsigned char nonce[kNonceSize];
  // GCM must not use a nonce twice with one key, so each call draws a new one. Equal passwords
  // therefore give different texts.
  if (!CryptoReady() || g_crypto.RAND_bytes(nonce, sizeof(nonce)) != 1) return false;
  CipherContext c;
  if (c.ctx == nullptr) return false;
  std::vector<unsigned char> out(clear.size() + kTagSize);
  int len = 0;
  int total = 0;
  // The order matters: first the algorithm, then the nonce length, then key and nonce, and last
  // the associated data. A null output buffer marks that data as authenticated only; sizeof - 1
  // leaves out its closing NUL.
  if (g_crypto.EVP_EncryptInit_ex(c.ctx, g_crypto.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) !=
          1 ||
      g_crypto.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      g_crypto.EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, m_key, nonce) != 1 ||
      g_crypto.EVP_EncryptUpdate(c.ctx, nullptr, &len, kAad, sizeof(kAad) - 1) != 1)
    return false;
  if (!clear.empty()) {
    if (g_crypto.EVP_EncryptUpdate(c.ctx, out.data(), &len,
                                   reinterpret_cast<const unsigned char*>(clear.data()),
                                   static_cast<int>(clear.size())) != 1)
      return false;
    // total starts here, because the call for the associated data also set len (to 13).
    total = len;
  }
  if (g_crypto.EVP_EncryptFinal_ex(c.ctx, out.data() + total, &len) != 1) return false;
  total += len;
  // The tag exists only after the final step. It goes right behind the cipher text, in the
  // kTagSize bytes that out has spare.
  if (g_crypto.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + total) != 1)
    return false;
  // GCM does not pad, so an empty password gives 5 + 2 * (12 + 0 + 16) = 61 characters.
  cipher = std::string(kPrefix) + ToHex(nonce, sizeof(nonce)) +
           ToHex(out.data(), static_cast<size_t>(total) + kTagSize);
  return true;
}

bool KWPassword::decrypt(const std::string& cipher, std::string& clear) {
  clear.clear();
  const size_t prefixLength = sizeof(kPrefix) - 1;
  // A text shorter than the prefix fails the comparison, so the subtraction of prefixLength below
  // cannot wrap around.
  if (!m_haveKey || cipher.size() > kMaxCipherLength ||
      cipher.compare(0, prefixLength, kPrefix) != 0)
    return false;
  std::vector<unsigned char> raw;
  if (!FromHex(cipher.data() + prefixLength, cipher.size() - prefixLength, raw) ||
      raw.size() < kNonceSize + kTagSize)
    return false;
  const unsigned char* nonce = raw.data();
  const unsigned char* text = raw.data() + kNonceSize;
  // Cannot wrap around, since raw holds at least 28 bytes here. With exactly 28 the clear text is
  // empty.
  const size_t textSize = raw.size() - kNonceSize - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, raw.data() + raw.size() - kTagSize, kTagSize);

  CipherContext c;
  if (c.ctx == nullptr) return false;
  // The extra byte keeps the buffer from being empty when there is no text.
  std::vector<unsigned char> out(textSize + 1);
  int len = 0;
  int total = 0;
  if (g_crypto.EVP_DecryptInit_ex(c.ctx, g_crypto.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) !=
          1 ||
      g_crypto.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      g_crypto.EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, m_key, nonce) != 1 ||
      g_crypto.EVP_DecryptUpdate(c.ctx, nullptr, &len, kAad, sizeof(kAad) - 1) != 1)
    return false;
  if (textSize > 0) {
    if (g_crypto.EVP_DecryptUpdate(c.ctx, out.data(), &len, text, static_cast<int>(textSize)) != 1)
      return false;
    total = len;
  }
  // The final step compares the tag, so it must be set before. Until that succeeds the bytes in
  // out are unproven; on failure they are wiped and clear stays empty.
  if (g_crypto.EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      g_crypto.EVP_DecryptFinal_ex(c.ctx, out.data() + total, &len) != 1) {
    Wipe(out.data(), out.size());
    return false;
  }
  total += len;
  clear.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(total));
  Wipe(out.data(), out.size());
  return true;
}

int KWPassword::decrypt(const char* cipher, char* output, int* length) {
  if (output == nullptr || length == nullptr || *length <= 0) return 0;
  const size_t capacity = static_cast<size_t>(*length);
  // Filling the whole buffer first gives both the zeros promised on failure and the NUL behind the
  // text copied later.
  std::memset(output, 0, capacity);
  if (cipher == nullptr) return 0;
  std::string clear;
  if (!decrypt(std::string(cipher), clear)) return 0;
  // One byte is kept for the NUL: a buffer of 8 takes at most 7 characters. A text with a NUL
  // inside is refused, as a reader of output would see it cut short.
  if (clear.size() + 1 > capacity || clear.find('\0') != std::string::npos) {
    Wipe(&clear[0], clear.size());
    return 0;
  }
  std::memcpy(output, clear.data(), clear.size());
  *length = static_cast<int>(clear.size());
  Wipe(&clear[0], clear.size());
  return 1;
}

bool KWPassword::WriteNewKeyFile(const std::string& path) {
  unsigned char key[32];
  if (!CryptoReady() || g_crypto.RAND_bytes(key, sizeof(key)) != 1) return false;
  // 64 digits and a line feed, which the constructor strips again.
  std::string text = ToHex(key, sizeof(key)) + "\n";
  Wipe(key, sizeof(key));
  kwfolder::Folder folder;
  std::string name;
  // kMake creates missing folders on the way. Nothing is written when the folder cannot be
  // reached, and text is wiped in either case.
  const bool written = TurnKeyFilePath(path, kwfolder::kMake, folder, name).IsSuccess() &&
                       folder.WriteAtomic(name, text, 0600).IsSuccess();
  Wipe(&text[0], text.size());
  return written;
}
