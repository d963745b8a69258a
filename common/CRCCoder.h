// CRC-32 of a whole file.
//
// CRCCoder is the coder the library uses: the value it hands back is the
// bitwise complement of its 64-bit accumulator, so the upper 32 bits are all
// ones and the low 32 bits are the published CRC-32 (as zlib and PKZIP give it).
//
// CRCCoderUnix gives the CRC register of a file without the final inversion,
// as a "0x%08x" text. It keeps a process-wide list of the files it was asked
// about and recomputes all of them on every call.
//
// Both read plain files with open/read through the library's CRC-32 engine
// (platform/KwCrc32.h: blocks of at most kwcrc::kReadBlock into a buffer kept
// per thread) and report failures on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

enum CRCMETHOD {
  CRC_METHOD_FILEMAP = 0,  // read the file in blocks (the only method implemented)
  CRC_METHOD_1 = 1,
  CRC_METHOD_2 = 2,
  CRC_METHOD_3 = 3
};

class CRCCoder {
 public:
  CRCCoder();
  explicit CRCCoder(CRCMETHOD method);
  ~CRCCoder();

  CRCCoder(const CRCCoder&) = delete;
  CRCCoder& operator=(const CRCCoder&) = delete;

  // Points the coder at the byte-step table (built once per process).
  void CreateCRCTable();

  // One byte step on the accumulator.
  bool CalculateCRC(unsigned char byte, long& acc);

  // Checksum of the file at path by the object's method; true on success.
  bool GetCheckSum(const char* path, long& value);

  // The block-reading computation itself.
  bool GetCheckSumFileMap(const char* path, long& value);

  // The read block of the earlier byte-wise form (10 MiB); files are now read
  // in blocks of kwcrc::kReadBlock. Kept for callers that size data by it.
  static const size_t kReadBlock = 10485760;

 private:
  const uint64_t* m_table;
  CRCMETHOD m_method;
};

class CRCCoderUnix {
 public:
  CRCCoderUnix();
  ~CRCCoderUnix();

  // Runs the register over length bytes of data (nothing when length <= 0).
  void crc32(const void* data, int length, unsigned int* reg);

  // Appends an entry (a copy of name, the given register) to the file list.
  void addFile(const char* name, unsigned int crc);

  // CRC register of one file; 0 on success, -1 on failure.
  int computeFileCRC32(const char* path, unsigned int* reg);

  // Recomputes every entry of the file list and writes the text of each
  // success into text (at most size bytes with the terminator); true.
  bool computeCRC32(char* text, int size);

  // addFile(path, 0), then computeCRC32(text, size).
  bool GetChecksum(char* path, char* text, int size);

  // The read block of the earlier byte-wise form; files are now read in
  // blocks of kwcrc::kReadBlock. Kept for callers that size data by it.
  static const int kReadBlock = 1024;
};
