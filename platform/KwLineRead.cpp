// Lines read from a text file with a bound, from a C++ or a C stream.
#include "platform/KwLineRead.h"

namespace kwio {

// Peeks at each byte with sgetc and consumes it only once accepted, so the byte that breaks the
// limit stays unread.
LineRead ReadLine(std::istream& in, std::string& line, size_t limit) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return LineRead::kEnd;
  typedef std::char_traits<char> Traits;
  for (Traits::int_type c = buffer->sgetc(); c != Traits::eof(); c = buffer->sgetc()) {
    if (c == '\n') {
      buffer->sbumpc();
      return LineRead::kLine;
    }
    // Tested after the line feed: with limit 4, "abcd\n" is a whole line, while "abcde" stops with
    // "e" unread.
    if (line.size() >= limit) return LineRead::kTooLong;
    line.push_back(Traits::to_char_type(c));
    buffer->sbumpc();
  }
  // Reading through the buffer leaves the stream's state untouched, so the end is marked by hand.
  in.setstate(std::ios::eofbit);
  return line.empty() ? LineRead::kEnd : LineRead::kLine;
}

LineRead ReadLine(FILE* file, std::string& line, size_t limit, bool* lineFeed) {
  line.clear();
  if (lineFeed != nullptr) *lineFeed = false;
  LineRead result = LineRead::kEnd;
  // getc_unlocked needs the lock held; the loop leaves by break so that funlockfile is reached.
  flockfile(file);
  for (int c = getc_unlocked(file); c != EOF; c = getc_unlocked(file)) {
    if (c == '\n') {
      if (lineFeed != nullptr) *lineFeed = true;
      result = LineRead::kLine;
      break;
    }
    if (line.size() >= limit) {
      ungetc(c, file);
      result = LineRead::kTooLong;
      break;
    }
    line.push_back(static_cast<char>(c));
    // Set from the first byte on, so an unterminated last line counts as a line.
    result = LineRead::kLine;
  }
  funlockfile(file);
  return result;
}

std::string LongLineText(const std::string& path, size_t number, size_t limit,
                         const char* outcome) {
  return "Line [" + std::to_string(number) + "] of file [" + path + "] is longer than [" +
         std::to_string(limit) + "] bytes, " + outcome + ".";
}

}  // namespace kwio
