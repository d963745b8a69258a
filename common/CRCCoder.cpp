// CRCCoder (the CRC-32 of a whole file read through a memory map, on the
// shared 256-entry table) and CRCCoderUnix (the CRC register of a file as a
// "0x%08x" text, with its process-wide list of files asked about).
#include "common/CRCCoder.h"

#include "common/KwFileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <unistd.h>

#include "platform/KwCrc32.h"
#include "platform/KwFd.h"

namespace {

// The file path opened to read, as OpenFileByPath opens it; none with
// errno set.
kwio::KwFd OpenForReading(const char* path) {
  kwio::KwFd fd;
  const CTqError error = OpenFileByPath(path, O_RDONLY, fd, "CRCCoder");
  if (error.IsError()) errno = kwfolder::Errno(error) != 0 ? kwfolder::Errno(error) : EIO;
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// CRCCoder

// The byte-step table, built once for the process: every coder points at it.
static const uint64_t* SharedByteTable() {
  static const struct Table {
    uint64_t entries[256];
    Table() {
      for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320ULL : c >> 1;
        entries[i] = c;
      }
    }
  } table;
  return table.entries;
}

CRCCoder::CRCCoder() : m_table(nullptr), m_method(CRC_METHOD_FILEMAP) {
  CreateCRCTable();
}

CRCCoder::CRCCoder(CRCMETHOD method) : m_table(nullptr), m_method(method) {
  CreateCRCTable();
}

CRCCoder::~CRCCoder() {
  m_table = nullptr;
  m_method = CRC_METHOD_FILEMAP;
}

void CRCCoder::CreateCRCTable() {
  m_table = SharedByteTable();
}

bool CRCCoder::CalculateCRC(unsigned char byte, long& acc) {
  // The accumulator stays below 2^32 while a computation runs, so the
  // arithmetic shift of the signed value equals the logical one.
  acc = (acc >> 8) ^ static_cast<long>(m_table[(byte ^ acc) & 0xFF]);
  return true;
}

bool CRCCoder::GetCheckSum(const char* path, long& value) {
  if (path == nullptr || m_table == nullptr) return false;
  switch (m_method) {
    case CRC_METHOD_FILEMAP:
      return GetCheckSumFileMap(path, value);
    default:
      // Methods 1 to 3 (and any other value) compute nothing.
      return true;
  }
}

bool CRCCoder::GetCheckSumFileMap(const char* path, long& value) {
  if (path == nullptr || m_table == nullptr) return false;

  kwio::KwFd fd = OpenForReading(path);
  if (!fd) {
    fprintf(stderr, "\nUnable to open file \"%s\" for reading:\n[%d]\n", path, errno);
    return false;
  }

  // The register is handed back as it stands after each block; on a failed
  // read the value is the register of the bytes before it.
  uint32_t reg = 0xFFFFFFFFu;
  value = static_cast<long>(reg);
  int err = kwcrc::RegisterOfFd(fd.get(), reg);
  value = static_cast<long>(reg);
  if (err == ENOMEM) {
    fprintf(stderr, "\nUnable to allocate memory for file reading\n");
    return false;
  }
  if (err != 0) {
    fprintf(stderr, "\nError while reading file [%s] Error code:\n[%d]\n", path, err);
    return false;
  }
  value = static_cast<long>(~static_cast<uint64_t>(reg));
  return true;
}

// ---------------------------------------------------------------------------
// CRCCoderUnix

namespace {

// The process-wide file list: entries are appended at the tail and live as
// long as the process.
struct CRCFileEntry {
  char* name;
  unsigned int crc;
  CRCFileEntry* next;
};

CRCFileEntry* g_crcFileList = nullptr;

// Serialises the users of the file list (append and recompute).
std::recursive_mutex& FileListLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

CRCCoderUnix::CRCCoderUnix() {}
CRCCoderUnix::~CRCCoderUnix() {}

void CRCCoderUnix::crc32(const void* data, int length, unsigned int* reg) {
  if (length <= 0 || data == nullptr || reg == nullptr) return;
  *reg = kwcrc::Register(*reg, data, static_cast<size_t>(length));
}

void CRCCoderUnix::addFile(const char* name, unsigned int crc) {
  std::lock_guard<std::recursive_mutex> hold(FileListLock());
  CRCFileEntry** tail = &g_crcFileList;
  while (*tail) tail = &(*tail)->next;

  CRCFileEntry* entry = static_cast<CRCFileEntry*>(malloc(sizeof(CRCFileEntry)));
  if (entry == nullptr) {
    fprintf(stderr, "addFile: Couldn't allocate the memory to File pointer");
    return;
  }
  entry->name = name ? strdup(name) : nullptr;
  entry->crc = crc;
  entry->next = nullptr;
  *tail = entry;
}

int CRCCoderUnix::computeFileCRC32(const char* path, unsigned int* reg) {
  if (path == nullptr || reg == nullptr) return -1;
  kwio::KwFd fd = OpenForReading(path);
  if (!fd) {
    fprintf(stderr, "\nUnable to open file \"%s\" for reading:\n%s\n", path, strerror(errno));
    return -1;
  }
  *reg = 0xFFFFFFFF;
  return kwcrc::RegisterOfFd(fd.get(), *reg) == 0 ? 0 : -1;
}

bool CRCCoderUnix::computeCRC32(char* text, int size) {
  std::lock_guard<std::recursive_mutex> hold(FileListLock());
  for (CRCFileEntry* e = g_crcFileList; e != nullptr; e = e->next) {
    e->crc = 0xFFFFFFFF;
    if (e->name == nullptr) continue;
    if (computeFileCRC32(e->name, &e->crc) == 0 && text != nullptr && size > 0)
      snprintf(text, static_cast<size_t>(size), "0x%08x", e->crc);
  }
  return true;
}

bool CRCCoderUnix::GetChecksum(char* path, char* text, int size) {
  std::lock_guard<std::recursive_mutex> hold(FileListLock());
  addFile(path, 0);
  return computeCRC32(text, size);
}
