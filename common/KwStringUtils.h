// Text and list chores shared by the whole library: case-insensitive search,
// trimming, prefix and suffix tests, splitting and joining, membership tests,
// file-name clean-up and the text of a system error number.
//
// None of these functions logs, throws on bad input or keeps state between
// calls; all of them may run on several threads at once.
#pragma once

#include <cstdint>
#include <list>
#include <sstream>
#include <string>
#include <vector>

// A package-file record of the legacy copy code. `name` is a heap text
// allocated with new[] and owned by the record; it may be null.
struct PInfo {
  bool flag = false;
  char* name = nullptr;
};

// An application record built by the programs that call the exported
// functions. Its destructor destroys the packages vector only, not the
// records it points to.
struct AppInfo {
  int64_t id = 0;
  int64_t reserved = 0;
  std::vector<PInfo*> packages;
  ~AppInfo();
};

// Search and case.
int StrIStr(const char* haystack, const char* needle);
std::string ToLowerCase(const char* text);
std::string ToLowerCase(std::string text);  // ASCII letters; the whole text, NULs included
bool StartsWith(const std::string& text, const char* prefix, bool ignoreCase);
bool EndsWith(const std::string& text, const char* suffix, bool ignoreCase);

// Trimming, in place.
void StripTrailingBackslash(std::string& text);
void StripTrailingWhitespace(std::string& text);
void StripTrailingChars(std::string& text, char c);
void EraseCharFromString(std::string& text, char c);

// Splitting: a token is a maximal run of characters outside the delimiter set.
// The first three append to the container; GetTokens empties it first.
void StringToList(std::string& text, std::list<int>& values, const char* delimiters);
void StringToVector(std::string text, std::vector<unsigned int>& values, const char* delimiters);
void StringToVector(std::string text, std::vector<std::string>& words, const char* delimiters);
void GetTokens(std::string text, std::vector<std::string>& words);

// Joining: every value followed by a comma (the last one too).
std::string ListToString(std::list<unsigned int> values);

// Every value as the standard output stream writes it, each followed by
// separator (the last one too).
template <typename T>
std::string VectorToString(std::vector<T> values, std::string separator) {
  std::ostringstream out;
  for (typename std::vector<T>::const_iterator it = values.begin(); it != values.end(); ++it)
    out << *it << separator;
  return out.str();
}

// Membership.
bool FindInList(const char* text, std::list<char*>& list);
bool FindInList(const char* text, std::vector<PInfo*>& list);
bool FindInList(int value, std::list<int>& list);
bool FindInList(int value, std::vector<int> list);
bool FindInList(int value, std::vector<AppInfo*>& list, AppInfo*& found);
bool FindInList(std::string text, std::vector<std::string> list);
bool FindInListWithCommaAndSpace(std::string name, std::string listText);

// Releasing.
void FreeElementsInList(std::vector<PInfo*>& list);
void FreeElementsInList(std::vector<AppInfo*>& list);

// Replaces, from position start on, every character a file name may not hold
// (/ : * ? " < > | %) by replacement.
void replaceSpecialChars(std::string& text, unsigned int start, char replacement);

// The system's description of an error number, without trailing white space.
std::string GetErrorCodeAsString(int code);
