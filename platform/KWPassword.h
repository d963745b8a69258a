// Password decoding of the platform: the enciphered password texts that
// requests carry (pstring / bstring fields) are turned back into clear text
// here, and the tools that build such requests encipher with the same class.
//
// The key is the host's own: a 256-bit key kept in a key file that the host's
// configuration names (registry "Security" / "dPasswordKeyFile"; by default
// kwhost::Path("config/KWPassword.key")). The file holds the key as 64
// hexadecimal digits and must be a regular file that only its owner may read
// or write (mode 0600 or stricter); it is opened without following a link.
// No key is built into the library: without a usable key file nothing is
// enciphered or deciphered.
//
// Cipher text: "kwp1:" followed by the hexadecimal form of a 12-byte random
// nonce, the AES-256-GCM cipher text and the 16-byte authentication tag. A
// text that was changed, cut or made with another key does not decode.
#pragma once

#include <string>

class KWPassword {
 public:
  // Registry value naming the key file, and the default file under the host root.
  static const char* const kKeySection;      // "Security"
  static const char* const kKeyFileValue;    // "dPasswordKeyFile"
  static const char* const kDefaultKeyFile;  // "config/KWPassword.key"
  // Longest clear text accepted (bytes).
  static constexpr size_t kMaxClearLength = 4096;

  // Reads the key of this host (see above). A missing or unusable key leaves
  // the object without a key: every call then fails.
  KWPassword();
  ~KWPassword();
  KWPassword(const KWPassword&) = delete;
  KWPassword& operator=(const KWPassword&) = delete;

  bool hasKey() const { return m_haveKey; }
  // Why the key could not be read ("" when it was).
  const std::string& keyError() const { return m_keyError; }

  // The platform's call: decodes cipher into output, a buffer of *length
  // bytes. Non-zero on success: output then holds the NUL-terminated clear
  // text and *length its length. 0 when the text does not decode or the
  // clear text (with its NUL) does not fit; output is then zero-filled.
  int decrypt(const char* cipher, char* output, int* length);

  // The same into a string; false (clear emptied) when it does not decode.
  bool decrypt(const std::string& cipher, std::string& clear);
  // Enciphers clear text of at most kMaxClearLength bytes; false on failure.
  bool encrypt(const std::string& clear, std::string& cipher);

  // The path of the key file this host uses.
  static std::string KeyFilePath();
  // Writes a new random key to path (mode 0600, replacing an older file
  // atomically). For setting a host up and for tests.
  static bool WriteNewKeyFile(const std::string& path);

 private:
  unsigned char m_key[32];
  bool m_haveKey = false;
  std::string m_keyError;
};
