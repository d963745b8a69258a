// Text and list chores: tokenising, case-insensitive search and prefix and
// suffix tests, trimming, lists from and to texts, membership tests in the
// library's list kinds, freeing lists of records, special characters of file
// names replaced, and the text of a system error number.
#include "common/KwStringUtils.h"

#include "platform/CTqString.h"

#include <boost/algorithm/string/trim.hpp>

#include <cstring>
#include <strings.h>

namespace {

// The NUL test is needed because strchr also finds the terminator of the set. Null delimiters mean
// no delimiter at all, so Tokenize then returns a non-empty text as one token.
bool IsDelimiter(char ch, const char* delimiters) {
  return delimiters != nullptr && ch != '\0' && std::strchr(delimiters, ch) != nullptr;
}

// Every maximal run of characters outside the delimiter set, in order.
std::vector<std::string> Tokenize(const std::string& text, const char* delimiters) {
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsDelimiter(text[i], delimiters)) ++i;
    size_t start = i;
    while (i < n && !IsDelimiter(text[i], delimiters)) ++i;
    // After trailing delimiters start equals n and nothing is pushed, so tokens are never empty:
    // "a,,b," split at "," gives "a" and "b".
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// The number at the start of a token, read as atoi reads it: leading white
// space, an optional sign, decimal digits up to the first other character.
// An overflow is not detected; the value wraps in 32 bits.
int LeadingNumber(const std::string& token) {
  size_t i = 0;
  const size_t n = token.size();
  while (i < n && (token[i] == ' ' || token[i] == '\t' || token[i] == '\n' || token[i] == '\v' ||
                   token[i] == '\f' || token[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < n && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  // Unsigned arithmetic keeps the wrap defined: "4294967297" yields 1. A token without leading
  // digits stays 0.
  uint32_t value = 0;
  while (i < n && token[i] >= '0' && token[i] <= '9') {
    value = value * 10u + static_cast<uint32_t>(token[i] - '0');
    ++i;
  }
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

// Shared by GetTokens and the text form of FindInList, so both split alike: "a (b),c" gives "a",
// "b" and "c".
const char* const kTokenDelimiters = " ,()\t\n";

}  // namespace

AppInfo::~AppInfo() {}

// ---------------------------------------------------------------------------
// Search and case

int StrIStr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return -1;
  CTqString hay(haystack);
  CTqString pin(needle);
  hay.ToLower();
  pin.ToLower();
  return hay.Find(pin, 0);
}

std::string ToLowerCase(const char* text) {
  if (text == nullptr) return std::string();
  // The explicit std::string selects the by-value overload; passing text itself would call this
  // function again without end.
  return ToLowerCase(std::string(text));
}

// Changes only ASCII letters whatever the locale, so the bytes of multi-byte characters stay as
// they are.
std::string ToLowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool StartsWith(const std::string& text, const char* prefix, bool ignoreCase) {
  if (prefix == nullptr) return false;
  size_t len = std::strlen(prefix);
  if (text.size() < len) return false;
  return ignoreCase ? strncasecmp(text.c_str(), prefix, len) == 0
                    : std::strncmp(text.c_str(), prefix, len) == 0;
}

bool EndsWith(const std::string& text, const char* suffix, bool ignoreCase) {
  if (suffix == nullptr) return false;
  size_t len = std::strlen(suffix);
  // Without this test the unsigned subtraction below would wrap and tail would point outside the
  // text. For "patch.exe" and ".exe" the tail starts at 9 - 4 = 5.
  if (text.size() < len) return false;
  const char* tail = text.c_str() + (text.size() - len);
  return ignoreCase ? strcasecmp(tail, suffix) == 0 : std::strcmp(tail, suffix) == 0;
}

// ---------------------------------------------------------------------------
// Trimming

void StripTrailingBackslash(std::string& text) {
  // Removes at most one separator, of either kind: "a//" becomes "a/", and "/" alone becomes
  // empty.
  if (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
}

// Only blanks and line feeds go; a tab or carriage return at the end stops the loop.
void StripTrailingWhitespace(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
}

void StripTrailingChars(std::string& text, char c) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == c))
    text.pop_back();
}

void EraseCharFromString(std::string& text, char c) {
  // Cuts the text at the first occurrence of c; a text without c stays.
  size_t pos = text.find(c);
  if (pos != std::string::npos) text.erase(pos);
}

// ---------------------------------------------------------------------------
// Splitting and joining

void StringToList(std::string& text, std::list<int>& values, const char* delimiters) {
  // Appends without clearing values, unlike GetTokens. A token that is no number still adds an
  // entry: "3,x,5" adds 3, 0 and 5.
  for (const std::string& token : Tokenize(text, delimiters))
    values.push_back(LeadingNumber(token));
}

void StringToVector(std::string text, std::vector<unsigned int>& values, const char* delimiters) {
  // The cast undoes the signed wrap of LeadingNumber, so "3000000000" arrives intact, while "-1"
  // becomes 4294967295.
  for (const std::string& token : Tokenize(text, delimiters))
    values.push_back(static_cast<unsigned int>(LeadingNumber(token)));
}

void StringToVector(std::string text, std::vector<std::string>& words, const char* delimiters) {
  for (std::string& token : Tokenize(text, delimiters)) words.push_back(std::move(token));
}

void GetTokens(std::string text, std::vector<std::string>& words) {
  // text is a copy, so a caller may pass an element of words although the list is emptied first.
  words.clear();
  for (std::string& token : Tokenize(text, kTokenDelimiters)) words.push_back(std::move(token));
}

// A comma follows every number, the last one too: 3 and 7 give "3,7,". An empty list gives the
// empty text.
std::string ListToString(std::list<unsigned int> values) {
  std::string out;
  for (unsigned int v : values) {
    out += std::to_string(v);
    out += ',';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Membership

bool FindInList(const char* text, std::list<char*>& list) {
  // Null entries are skipped in the loop below, since FreeList leaves them behind in a list of
  // texts.
  if (text == nullptr) return false;
  for (const char* item : list)
    if (item != nullptr && strcasecmp(item, text) == 0) return true;
  return false;
}

bool FindInList(const char* text, std::vector<PInfo*>& list) {
  if (text == nullptr) return false;
  for (const PInfo* item : list)
    if (item != nullptr && item->name != nullptr && strcasecmp(item->name, text) == 0) return true;
  return false;
}

bool FindInList(int value, std::list<int>& list) {
  for (int item : list)
    if (item == value) return true;
  return false;
}

bool FindInList(int value, std::vector<int> list) {
  for (int item : list)
    if (item == value) return true;
  return false;
}

bool FindInList(int value, std::vector<AppInfo*>& list, AppInfo*& found) {
  // Compared in 64 bits, so a record id of 4294967301 is not cut down and taken for 5. found is
  // left unchanged when nothing matches.
  const int64_t wide = static_cast<int64_t>(value);
  for (AppInfo* item : list) {
    if (item != nullptr && item->id == wide) {
      found = item;
      return true;
    }
  }
  return false;
}

// True when at least one token of text equals an item; case counts here, unlike in the char*
// forms.
bool FindInList(std::string text, std::vector<std::string> list) {
  if (list.empty()) return false;
  for (const std::string& token : Tokenize(text, kTokenDelimiters))
    for (const std::string& item : list)
      if (token == item) return true;
  return false;
}

// Compares whole tokens, so "2" is not found in "12, 20". A name that is empty or contains a comma
// or blank never matches.
bool FindInListWithCommaAndSpace(std::string name, std::string listText) {
  for (const std::string& token : Tokenize(listText, ", "))
    if (token == name) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Releasing

void FreeElementsInList(std::vector<PInfo*>& list) {
  // Frees only the names, which must come from new[]; the entries and their records remain. The
  // null written back makes a repeated call skip them.
  for (PInfo* item : list) {
    if (item != nullptr && item->name != nullptr) {
      delete[] item->name;
      item->name = nullptr;
    }
  }
}

void FreeElementsInList(std::vector<AppInfo*>& list) {
  // The entries stay, but never point at a released record.
  for (AppInfo*& app : list) {
    if (app == nullptr) continue;
    // Must precede the delete, because the package list is reached through the record.
    FreeElementsInList(app->packages);
    delete app;
    app = nullptr;
  }
}

// ---------------------------------------------------------------------------
// File names and error texts

void replaceSpecialChars(std::string& text, unsigned int start, char replacement) {
  static const char kSpecial[] = "/:*?\"<>|%";
  // Characters before start are kept: "C:/a:b" with start 3 and "_" becomes "C:/a_b". Backslashes
  // and blanks are not replaced.
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] != '\0' && std::strchr(kSpecial, text[i]) != nullptr) text[i] = replacement;
}

std::string GetErrorCodeAsString(int code) {
  char buffer[256];
  buffer[0] = '\0';
#if defined(_GNU_SOURCE) && !defined(__APPLE__)
  // The GNU form returns the text and may leave buffer unused, so the returned pointer has to be
  // read.
  const char* text = strerror_r(code, buffer, sizeof(buffer));
#else
  // The POSIX form returns a status and fills buffer; a failure gives the empty text.
  const char* text = strerror_r(code, buffer, sizeof(buffer)) == 0 ? buffer : "";
#endif
  std::string result(text ? text : "");
  boost::algorithm::trim_right(result);
  return result;
}
