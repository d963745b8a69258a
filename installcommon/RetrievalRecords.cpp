// The order of retrieval sides (tRetrievalSide::operator<): by the first three
// parts of the version, then by operating-system id; the texts of a listed
// file in their one allocation. The other records of RetrievalRecords.h are
// plain values.
#include "installcommon/RetrievalRecords.h"

#include <cstring>
#include <initializer_list>

namespace nPatchDownload {

bool tRetrievalSide::operator<(const tRetrievalSide& other) const {
  int c = version.Compare(other.version, 3);
  if (c < 0) return true;
  if (c > 0) return false;
  return osId < other.osId;
}

tListedFile::tListedFile(std::string_view relativePath, std::string_view name,
                         std::string_view checksum)
    : m_pathSize(static_cast<uint32_t>(relativePath.size())),
      m_nameSize(static_cast<uint32_t>(name.size())),
      m_checksumSize(static_cast<uint32_t>(checksum.size())) {
  const size_t size = relativePath.size() + name.size() + checksum.size();
  if (size == 0) return;
  m_text.reset(new char[size]);
  // A view of an unset text has no data at all: copy only what is there.
  char* at = m_text.get();
  for (std::string_view part : {relativePath, name, checksum}) {
    if (!part.empty()) memcpy(at, part.data(), part.size());
    at += part.size();
  }
}

tListedFile::tListedFile(const UpdatePatches::BinaryV11& record)
    : tListedFile(record.viewRelativePath(), record.viewName(), record.viewChecksum()) {}

tListedFile::tListedFile(const tListedFile& other)
    : m_pathSize(other.m_pathSize),
      m_nameSize(other.m_nameSize),
      m_checksumSize(other.m_checksumSize) {
  const size_t size = size_t(m_pathSize) + m_nameSize + m_checksumSize;
  if (size == 0) return;
  m_text.reset(new char[size]);
  memcpy(m_text.get(), other.m_text.get(), size);
}

tListedFile& tListedFile::operator=(const tListedFile& other) {
  if (this != &other) *this = tListedFile(other);
  return *this;
}

}  // namespace nPatchDownload
