// Texts of the record files that the test peers (the fake Mainhost, the fake
// update agent) write: one record per line, fields separated by tabs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kwtest {

// A field as it may stand in a record line: tabs and line ends become blanks.
inline std::string RecordField(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

// A 32-bit id as the records write it ("0x%08x").
inline std::string RecordHex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace kwtest
