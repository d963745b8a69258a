// Lines read from a text file with a bound: a reader that goes line by line
// never holds more of one line than its bound, whatever the file holds, and
// names the file and the line when a line is longer.
#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <string>

namespace kwio {

// The longest line the line readers of keyed text files take (INI, version,
// list and mark files). Their lines are a key and a short value; a longer
// line means a damaged or hostile file, and the reader refuses the file.
constexpr size_t kMaxLineBytes = 64 * 1024;

enum class LineRead {
  kLine,     // a line was read (the last one of a file may lack its line feed)
  kEnd,      // nothing was left (or reading failed: the stream's state tells)
  kTooLong,  // the line holds more than limit bytes: line holds the first
             // limit of them, the rest is left unread
};

// Reads the next line of in into line, without its line feed (a carriage
// return before it stays); no more than limit bytes of it are held.
LineRead ReadLine(std::istream& in, std::string& line, size_t limit = kMaxLineBytes);

// The same for a C stream; lineFeed, when given, tells whether a line feed
// ended the line read.
LineRead ReadLine(FILE* file, std::string& line, size_t limit = kMaxLineBytes,
                  bool* lineFeed = nullptr);

// Reads the lines of in in turn with the bound, giving each to onLine(line),
// which returns false to stop. Returns 0, or the number (from 1) of a line
// longer than limit, where reading stopped.
template <typename OnLine>
size_t ForEachLine(std::istream& in, OnLine onLine, size_t limit = kMaxLineBytes) {
  std::string line;
  size_t number = 0;
  LineRead read;
  while ((read = ReadLine(in, line, limit)) != LineRead::kEnd) {
    ++number;
    if (read == LineRead::kTooLong) return number;
    if (!onLine(line)) break;
  }
  return 0;
}

// The line a reader logs when it meets a line longer than its bound: "Line
// [<number>] of file [<path>] is longer than [<limit>] bytes, <outcome>."
// (number counted from 1); a reader that refuses the file says "refusing the
// file".
std::string LongLineText(const std::string& path, size_t number, size_t limit = kMaxLineBytes,
                         const char* outcome = "refusing the file");

}  // namespace kwio
