// CTqString: formatting with numbered placeholders ("{1}"), search, case
// conversion and trimming.
#include "platform/CTqString.h"

#include <cctype>

// Builds the result in one left-to-right pass over the pattern, where a brace that starts no valid
// placeholder is copied like ordinary text.
CTqString CTqString::FormatList(const std::string& pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '{') {
      size_t j = i + 1;
      size_t n = 0;
      bool digits = false;
      // Nine digits at most, so n cannot overflow; a tenth stands where '}' must be and the text
      // stays literal.
      while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) &&
             j - i <= 9) {
        n = n * 10 + static_cast<size_t>(pattern[j] - '0');
        digits = true;
        ++j;
      }
      // Numbers count from 1: with two arguments "{2}" takes args[1], while "{0}" and "{3}" stay.
      if (digits && j < pattern.size() && pattern[j] == '}' && n >= 1 && n <= args.size()) {
        out += args[n - 1];
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return CTqString(std::move(out));
}

long CTqString::Find(const CTqString& text, size_t pos) const {
  // A pos equal to the length passes, so an empty text is found at the end.
  if (pos > m_text.size()) return -1;
  size_t at = m_text.find(text.m_text, pos);
  return at == std::string::npos ? -1 : static_cast<long>(at);
}

CTqString& CTqString::ToLower() {
  // std::tolower is undefined for negative char values, hence the cast.
  for (char& c : m_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *this;
}
