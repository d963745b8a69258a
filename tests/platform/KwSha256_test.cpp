// SHA-256 digests through libcrypto opened on first use: the published test
// vectors, whole and in pieces of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/KwSha256.h"

namespace {

std::string Hex(const kwsha::Digest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// The digest of text added in pieces of step bytes; "(none)" when none was
// made.
std::string DigestOf(const std::string& text, size_t step) {
  kwsha::Sha256 sha;
  for (size_t at = 0; at < text.size(); at += step)
    sha.Add(text.data() + at, std::min(step, text.size() - at));
  kwsha::Digest digest;
  return sha.Finish(digest) ? Hex(digest) : "(none)";
}

TEST(KwSha256, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string text;
    const char* digest;  // FIPS 180-2 examples and the empty text
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    for (size_t step : {size_t(1), size_t(7), size_t(64), size_t(65536), size_t(1) << 30}) {
      if (step == 1 && c.text.size() > 1000) continue;
      EXPECT_EQ(DigestOf(c.text, step), c.digest) << "pieces of " << step;
    }
  }
  EXPECT_TRUE(kwsha::LoadError().empty()) << kwsha::LoadError();
}

TEST(KwSha256, ADigestIsFinishedOnce) {
  kwsha::Sha256 sha;
  sha.Add("abc", 3);
  kwsha::Digest first;
  ASSERT_TRUE(sha.Finish(first));
  kwsha::Digest second{};
  EXPECT_FALSE(sha.Finish(second));
  EXPECT_EQ(second, kwsha::Digest{});
}

}  // namespace
