// The platform's small string class.
//
// Holds a text (never null: an empty string gives ""), converts from integers
// to their decimal text, and formats patterns with numbered placeholders:
// CTqString::Format("{1}/CU{2}", root, 7) gives root + "/CU7". A placeholder
// whose number has no argument stays as it stands; texts put in place of a
// placeholder are not scanned again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

class CTqString {
 public:
  CTqString() = default;
  CTqString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit by design
  CTqString(const char* text, size_t length)
      : m_text(text ? std::string(text, length) : std::string()) {}
  CTqString(const std::string& text) : m_text(text) {}        // NOLINT
  CTqString(std::string&& text) : m_text(std::move(text)) {}  // NOLINT
  // Decimal text of a number.
  CTqString(int value) : m_text(std::to_string(value)) {}                 // NOLINT
  CTqString(unsigned int value) : m_text(std::to_string(value)) {}        // NOLINT
  CTqString(long value) : m_text(std::to_string(value)) {}                // NOLINT
  CTqString(unsigned long value) : m_text(std::to_string(value)) {}       // NOLINT
  CTqString(long long value) : m_text(std::to_string(value)) {}           // NOLINT
  CTqString(unsigned long long value) : m_text(std::to_string(value)) {}  // NOLINT

  // Pattern with "{1}", "{2}", ... replaced by the arguments' texts (any
  // number of arguments; each argument is anything a CTqString is made from).
  template <typename... Args>
  [[nodiscard]] static CTqString Format(const CTqString& pattern, const Args&... args) {
    return FormatList(pattern.m_text, {CTqString(args).m_text...});
  }
  [[nodiscard]] static CTqString FormatList(const std::string& pattern,
                                            const std::vector<std::string>& args);

  const char* c_str() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  const std::string& str() const { return m_text; }
  size_t Length() const { return m_text.size(); }
  bool IsEmpty() const { return m_text.empty(); }
  void Clear() { m_text.clear(); }

  // Position of text at or after pos, -1 when absent.
  long Find(const CTqString& text, size_t pos = 0) const;
  // Lower-cases in place (ASCII letters) and returns *this.
  CTqString& ToLower();

  CTqString& operator+=(const CTqString& other) {
    m_text += other.m_text;
    return *this;
  }
  friend CTqString operator+(const CTqString& a, const CTqString& b) {
    return CTqString(a.m_text + b.m_text);
  }
  friend bool operator==(const CTqString& a, const CTqString& b) { return a.m_text == b.m_text; }
  friend bool operator!=(const CTqString& a, const CTqString& b) { return a.m_text != b.m_text; }
  friend bool operator==(const CTqString& a, const char* b) { return a.m_text == (b ? b : ""); }
  friend bool operator!=(const CTqString& a, const char* b) { return !(a == b); }
  friend bool operator==(const char* a, const CTqString& b) { return b == a; }
  friend bool operator!=(const char* a, const CTqString& b) { return !(b == a); }
  friend bool operator==(const CTqString& a, const std::string& b) { return a.m_text == b; }
  friend bool operator!=(const CTqString& a, const std::string& b) { return a.m_text != b; }
  friend bool operator<(const CTqString& a, const CTqString& b) { return a.m_text < b.m_text; }
  friend std::ostream& operator<<(std::ostream& os, const CTqString& s) { return os << s.m_text; }

 private:
  std::string m_text;
};
