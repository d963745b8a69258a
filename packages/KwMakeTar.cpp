// The ustar writer.
#include "packages/KwMakeTar.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/KwFolder.h"
#include "platform/KwHost.h"
#include "platform/KwWriteAll.h"

namespace {

const size_t kBlock = 512;

// path as the system calls take it: a relative path from the working folder
// ("" when that cannot be read). Nothing else of its text is changed, so
// that "." and ".." mean what they mean to the file system.
std::string FromWorkingFolder(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
  return std::string(cwd) + "/" + path;
}

// The folder path (a relative one from the working folder) as the system
// calls take it, for a reach: its components up to its last ".." resolved
// where they stand (links followed, ".." the folder above the one reached),
// as the system resolves them; the rest kept as named, for the folder
// vocabulary to reach. "" (errno set) when the part up to that ".." cannot
// be resolved.
std::string ForReach(const std::string& path) {
  const std::string named = FromWorkingFolder(path);
  if (named.empty()) return named;
  size_t rest = std::string::npos;  // where the part after the last ".." begins
  for (size_t at = 0; at < named.size();) {
    const size_t end = std::min(named.find('/', at), named.size());
    if (named.compare(at, end - at, "..") == 0) rest = end;
    at = end + 1;
  }
  if (rest == std::string::npos) return named;
  std::string resolved;
  if (!kwfolder::WherePathStands(named.substr(0, rest), resolved)) {
    if (errno == 0) errno = ENOENT;
    return std::string();
  }
  while (rest < named.size() && named[rest] == '/') ++rest;
  if (rest < named.size()) resolved += (resolved == "/" ? "" : "/") + named.substr(rest);
  return resolved;
}

// The one turning of a path the caller named (the archive's folder, or the
// folder or file's folder an add names: a relative one from the working
// folder, ".." as the system takes it) into a folder reached at the edge:
// from the configured root it lies below (a link that stays inside it
// followed, one that leads out refused), taken as named below none. What
// an add archives is then reached from that folder alone.
CTqError ReachAsNamed(const std::string& path, kwfolder::Folder& folder) {
  errno = 0;
  const std::string named = ForReach(path);
  if (named.empty()) return CTqError::FromErrno(errno != 0 ? errno : ENOENT, path);
  return kwhost::ReachFromOutside(named, kwfolder::kNone, folder);
}

// The path's folder and last name, "." for a path without a folder.
void SplitLast(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// A field of the ustar header block: where it starts and how many bytes it has.
struct HeaderField {
  size_t offset;
  size_t length;
};
// The fields of the header block, in their order; the rest of the block after
// the prefix is zero.
constexpr HeaderField kName{0, 100};
constexpr HeaderField kMode{100, 8};
constexpr HeaderField kUid{108, 8};
constexpr HeaderField kGid{116, 8};
constexpr HeaderField kSize{124, 12};
constexpr HeaderField kMtime{136, 12};
constexpr HeaderField kChksum{148, 8};
constexpr HeaderField kTypeflag{156, 1};
constexpr HeaderField kLinkname{157, 100};
constexpr HeaderField kMagic{257, 6};
constexpr HeaderField kVersion{263, 2};
constexpr HeaderField kUname{265, 32};
constexpr HeaderField kGname{297, 32};
constexpr HeaderField kDevmajor{329, 8};
constexpr HeaderField kDevminor{337, 8};
constexpr HeaderField kPrefix{345, 155};

constexpr bool Follows(const HeaderField& before, const HeaderField& field) {
  return before.offset + before.length == field.offset;
}
static_assert(kName.offset == 0 && Follows(kName, kMode) && Follows(kMode, kUid) &&
                  Follows(kUid, kGid) && Follows(kGid, kSize) && Follows(kSize, kMtime) &&
                  Follows(kMtime, kChksum) && Follows(kChksum, kTypeflag) &&
                  Follows(kTypeflag, kLinkname) && Follows(kLinkname, kMagic) &&
                  Follows(kMagic, kVersion) && Follows(kVersion, kUname) &&
                  Follows(kUname, kGname) && Follows(kGname, kDevmajor) &&
                  Follows(kDevmajor, kDevminor) && Follows(kDevminor, kPrefix) &&
                  kPrefix.offset + kPrefix.length <= kBlock,
              "the ustar header fields follow one another inside one block");

// A name field holds at most its length less one characters (a NUL ends it);
// a member name longer than the name field is split into prefix "/" name.
constexpr size_t kMaxNameLength = kName.length - 1;                         // 99
constexpr size_t kMaxPrefixLength = kPrefix.length - 1;                     // 154
constexpr size_t kMaxMemberLength = kMaxPrefixLength + 1 + kMaxNameLength;  // 254
// The checksum: six octal digits, a NUL, and the last of the spaces that
// stood in the field while the sum was taken.
constexpr size_t kChksumDigits = 6;
const char kTypeRegular = '0';
const char kTypeFolder = '5';
// The output buffer: a whole number of records, large enough that a big
// file moves in few system calls.
const size_t kOutBuffer = 10240 * 100;

// Writes value into a numeric header field of width bytes: octal digits and a
// NUL when they fit in width - 1 digits, else the base-256 form (first byte
// 0x80, the value big-endian in the remaining bytes). False when neither fits
// (a negative value below what base-256 holds never occurs for the fields
// written here).
bool PutNumber(char* field, size_t width, long long value) {
  const int digits = static_cast<int>(width) - 1;
  if (value >= 0 && (digits >= 22 || static_cast<unsigned long long>(value) <
                                         (1ULL << (3 * static_cast<unsigned>(digits))))) {
    char text[32];
    snprintf(text, sizeof(text), "%0*llo", digits, static_cast<unsigned long long>(value));
    memcpy(field, text, static_cast<size_t>(digits));
    field[digits] = '\0';
    return true;
  }
  // Base-256: two's complement over width bytes, top bit of the first byte set
  // for positive values, all ones for negative ones.
  unsigned long long v = static_cast<unsigned long long>(value);
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(v & 0xff);
    v = value < 0 ? (v >> 8) | (0xffULL << 56) : v >> 8;
  }
  if (value >= 0 && width < 9 && (static_cast<unsigned long long>(value) >> (8 * (width - 1))) != 0)
    return false;
  field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
  return true;
}

// PutNumber into one numeric field of the header block.
bool PutField(char* block, const HeaderField& field, long long value) {
  return PutNumber(block + field.offset, field.length, value);
}

bool IsFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode);
}

}  // namespace

KwMakeTar::KwMakeTar() {
  memset(m_block, 0, sizeof(m_block));
  memset(m_message, 0, sizeof(m_message));
}

KwMakeTar::~KwMakeTar() {
  if (m_archive) Flush();
}

void KwMakeTar::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(m_message, sizeof(m_message), format, args);
  va_end(args);
  m_errorText = m_message;
}

std::string KwMakeTar::FileSystemPath(const std::string& relative) const {
  if (m_baseFolder.empty()) return relative;
  return m_baseFolder + m_separator + relative;
}

bool KwMakeTar::Flush() {
  int err = kwio::WriteAll(m_archive.get(), m_out.data(), m_outUsed);
  if (err != 0) {
    m_lastErrno = err;
    return false;
  }
  m_outUsed = 0;
  return true;
}

bool KwMakeTar::Append(const char* data, size_t size) {
  if (!m_archive || m_out.empty()) {
    m_lastErrno = EBADF;
    return false;
  }
  while (size > 0) {
    if (m_outUsed == m_out.size() && !Flush()) return false;
    size_t n = std::min(size, m_out.size() - m_outUsed);
    if (data != nullptr) {
      memcpy(m_out.data() + m_outUsed, data, n);
      data += n;
    } else {
      memset(m_out.data() + m_outUsed, 0, n);
    }
    m_outUsed += n;
    size -= n;
  }
  return true;
}

bool KwMakeTar::AppendZeros(size_t size) {
  return Append(nullptr, size);
}

bool KwMakeTar::CreateTar(const char* archivePath) {
  // An archive still open keeps what was added to it, as the destructor
  // leaves it: its buffered bytes are written before it is closed.
  if (m_archive) {
    Flush();
    m_archive.reset();
    m_outUsed = 0;
  }
  // The archive's folder is reached through the folder vocabulary (below a
  // configured root a link leading out of it is refused), and the archive is
  // made there from its handle: a link at its name is refused, not written
  // through.
  const std::string path = archivePath != nullptr ? archivePath : "";
  std::string folder, name;
  SplitLast(path, folder, name);
  kwfolder::Folder dir;
  kwio::KwFd file;
  CTqError error = ReachAsNamed(folder, dir);
  if (error.IsSuccess()) error = dir.OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, file, 0644);
  if (error.IsError()) {
    SetError("File %s could not be created; errno value=%d", archivePath, kwfolder::Errno(error));
    if (kwfolder::IsRefusal(error)) m_errorText += "; " + error.AsString();
    return false;
  }
  m_archive = std::move(file);
  m_positionInRecord = 0;
  m_out.assign(kOutBuffer, '\0');
  m_outUsed = 0;
  return true;
}

bool KwMakeTar::WriteHeaderBlock(const char* memberName, const struct stat* status) {
  memset(m_block, 0, sizeof(m_block));
  const size_t length = strlen(memberName);
  if (length > kMaxMemberLength) {
    m_errorText = std::string("File path too long :") + memberName;
    return false;
  }
  if (length <= kMaxNameLength) {
    memcpy(m_block + kName.offset, memberName, length);
  } else {
    // Split at the first "/" at or after length - 100: the rest (at most 99
    // characters) is the name, the text before it the prefix.
    const char* split = strchr(memberName + (length - kName.length), '/');
    if (split == nullptr) {
      m_errorText = std::string(
                        "Ustar format(prefix/name) doesn't support. Last 100 characters doesn't "
                        "have the delimiter:") +
                    memberName;
      return false;
    }
    const size_t prefixLength = static_cast<size_t>(split - memberName);
    if (prefixLength > kMaxPrefixLength) {
      m_errorText =
          std::string("Ustar format(prefix/name) doesn't support.prefix is more than 154 length:") +
          memberName;
      return false;
    }
    memcpy(m_block + kName.offset, split + 1, length - prefixLength - 1);
    memcpy(m_block + kPrefix.offset, memberName, prefixLength);
    if (prefixLength > 0) memcpy(m_block + kMagic.offset, "ustar", kMagic.length);
  }

  bool fits = PutField(m_block, kMode, static_cast<long long>(status->st_mode)) &&
              PutField(m_block, kUid, static_cast<long long>(status->st_uid)) &&
              PutField(m_block, kGid, static_cast<long long>(status->st_gid)) &&
              PutField(m_block, kSize, static_cast<long long>(status->st_size)) &&
              PutField(m_block, kMtime, static_cast<long long>(status->st_mtime));
  if (!fits) {
    m_errorText =
        std::string("A number of the file status does not fit the tar header:") + memberName;
    return false;
  }
  memset(m_block + kChksum.offset, ' ', kChksum.length);
  m_block[kTypeflag.offset] = IsFolder(*status) ? kTypeFolder : kTypeRegular;
  unsigned int sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(m_block[i]);
  char text[16];
  snprintf(text, sizeof(text), "%06o", sum & 0777777);
  memcpy(m_block + kChksum.offset, text, kChksumDigits);
  m_block[kChksum.offset + kChksumDigits] = '\0';

  if (!Append(m_block, kBlock)) {
    SetError("Couldn't write tar header for file %s; errno: %d", memberName, m_lastErrno);
    return false;
  }
  m_positionInRecord = static_cast<int>((m_positionInRecord + kBlock) % m_recordSize);
  return true;
}

bool KwMakeTar::AddFileRelative(const char* relativePath) {
  const std::string path = FileSystemPath(relativePath);
  if (!m_archive) {
    m_errorText = "No archive is open";
    return false;
  }
  // The file's folder, turned once from the path named; the file is looked
  // at and opened from it.
  std::string folderPath, name;
  SplitLast(path, folderPath, name);
  kwfolder::Folder folder;
  const CTqError reached = ReachAsNamed(folderPath, folder);
  if (reached.IsError()) {
    SetError("File %s could not be statted; errno value=%d", path.c_str(),
             kwfolder::Errno(reached));
    if (kwfolder::IsRefusal(reached)) m_errorText += "; " + reached.AsString();
    return false;
  }
  return AddFileFrom(folder, name, relativePath, path);
}

bool KwMakeTar::AddFileFrom(const kwfolder::Folder& folder, const std::string& name,
                            const char* relativePath, const std::string& path) {
  struct stat seen;
  CTqError error = folder.Look(name, seen);
  if (error.IsError()) {
    SetError("File %s could not be statted; errno value=%d", path.c_str(), kwfolder::Errno(error));
    return false;
  }
  const bool link = S_ISLNK(seen.st_mode);
  if (!link && !S_ISREG(seen.st_mode)) {
    SetError("File %s is not a regular file and is not archived", path.c_str());
    return false;
  }
  // Open before the header goes out: a file that cannot be read leaves no
  // header without data behind. The entry looked at is the one opened; a
  // link is followed while it stays inside the root, one that leads out is
  // refused and named in the error text.
  kwio::KwFd file;
  error = link ? folder.OpenFile(name, O_RDONLY | O_NONBLOCK, file)
               : folder.OpenEntry(name, O_RDONLY | O_NONBLOCK, file, &seen);
  if (error.IsError()) {
    const int err = kwfolder::Errno(error);
    // A link whose target cannot be reached has no status to archive.
    if (link && (kwfolder::IsRefusal(error) || err == ENOENT || err == ELOOP || err == ENOTDIR))
      SetError("File %s could not be statted; errno value=%d", path.c_str(), err);
    else
      SetError("File %s could not be opened for reading; errno value=%d", path.c_str(), err);
    if (kwfolder::IsRefusal(error)) m_errorText += "; " + error.AsString();
    return false;
  }
  struct stat status;
  if (fstat(file.get(), &status) != 0) {
    SetError("File %s could not be statted; errno value=%d", path.c_str(), errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    SetError("File %s is not a regular file and is not archived", path.c_str());
    return false;
  }
  return AddOpenFile(relativePath, path, file, status);
}

bool KwMakeTar::AddOpenFile(const char* relativePath, const std::string& path, kwio::KwFd& file,
                            const struct stat& status) {
  if (!WriteHeaderBlock(relativePath, &status)) return false;
  const int fd = file.get();

  // Read exactly the size of the header straight into the output buffer.
  unsigned long long remaining = static_cast<unsigned long long>(status.st_size);
  bool readFailed = false, writeFailed = false, changed = false;
  int readErrno = 0;
  while (remaining > 0) {
    if (m_outUsed == m_out.size() && !Flush()) {
      writeFailed = true;
      break;
    }
    size_t want =
        static_cast<size_t>(std::min<unsigned long long>(remaining, m_out.size() - m_outUsed));
    ssize_t n = read(fd, m_out.data() + m_outUsed, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      readErrno = errno;
      break;
    }
    if (n == 0) {  // the file shrank since its status was taken
      changed = true;
      break;
    }
    m_outUsed += static_cast<size_t>(n);
    remaining -= static_cast<unsigned long long>(n);
  }
  if (!writeFailed && remaining == 0 && !readFailed) {
    char extra;
    ssize_t n;
    do n = read(fd, &extra, 1);
    while (n < 0 && errno == EINTR);
    if (n > 0) changed = true;  // it grew
  }
  file.reset();

  // Keep the archive's structure whatever happened: the data area of the
  // header is filled up to whole blocks.
  const unsigned long long size = static_cast<unsigned long long>(status.st_size);
  const unsigned long long padded = (size + kBlock - 1) / kBlock * kBlock;
  if (!writeFailed && !AppendZeros(static_cast<size_t>(remaining + (padded - size))))
    writeFailed = true;
  m_positionInRecord = static_cast<int>((m_positionInRecord + padded) % m_recordSize);

  if (writeFailed) {
    SetError("Error reported when writing %s; errno=%d", path.c_str(), m_lastErrno);
    return false;
  }
  if (readFailed) {
    SetError("Error reported when reading %s; errno=%d", path.c_str(), readErrno);
    return false;
  }
  if (changed) {
    SetError("File %s changed size while it was archived", path.c_str());
    return false;
  }
  ++m_fileCount;
  return true;
}

bool KwMakeTar::AddFolderRelative(const char* relativeFolder, const char* filter) {
  m_walk.clear();
  // The folder named, turned once (links followed, as named): its depth, its
  // header's status, its walk and the folders its links lead to are all
  // taken from that one hold. A tree deeper than the walks go is refused
  // whole, before any of it is archived.
  const std::string path = FileSystemPath(relativeFolder);
  kwfolder::Folder folder;
  const CTqError reached = ReachAsNamed(path, folder);
  if (reached.IsError()) {
    // Something that is not a folder stands at the name: it has a status
    // but cannot be opened as a folder.
    m_errorText = (kwfolder::Errno(reached) == ENOTDIR && !kwfolder::IsRefusal(reached)
                       ? "Could not open "
                       : "Could not stat passed directory ") +
                  path;
    if (kwfolder::IsRefusal(reached)) m_errorText += "; " + reached.AsString();
    return false;
  }
  int depth = 0;
  if (kwtree::TreeDepth(folder.Fd(), path, kwtree::kMaxPathWalkDepth, depth).IsSuccess() &&
      depth > kwtree::kMaxPathWalkDepth) {
    m_errorText = kwtree::TooDeepLine(path);
    return false;
  }
  return AddFolder(folder, relativeFolder, path, filter, 0);
}

// What the walk of one folder of an archive keeps: the folder's relative
// name and path, the level of its entries below the archived folder, the
// name filter of its own entries, and whether it failed.
struct KwMakeTar::FolderWalk {
  std::string relative;
  std::string path;
  int level = 0;
  const char* filter = nullptr;
  std::string filterList;
  bool failed = false;

  std::string RelativeOf(const std::string& entryPath) const {
    return relative + entryPath.substr(path.size());
  }
};

bool KwMakeTar::AddFolder(const kwfolder::Folder& folder, const std::string& relative,
                          const std::string& path, const char* filter, int level) {
  // The status of the very folder held goes into the header.
  struct stat status;
  if (fstat(folder.Fd(), &status) != 0) {
    m_errorText = "Could not stat passed directory " + path;
    return false;
  }
  if (!EnterFolder(path, status)) return false;
  if (!WriteHeaderBlock((relative + "/").c_str(), &status)) return false;
  const size_t onPath = m_walk.size();
  m_walk.push_back(std::make_pair(status.st_dev, status.st_ino));
  FolderWalk walk;
  walk.relative = relative;
  walk.path = path;
  walk.level = level;
  walk.filter = filter;
  walk.filterList = filter != nullptr ? std::string(filter) + "," : std::string();
  kwtree::Visitor visitor;
  visitor.levelLimit = kwtree::kMaxPathWalkDepth - level;
  visitor.enter = [&](const kwtree::Entry& e) { return EnterEntry(walk, e); };
  visitor.leave = [&](const kwtree::Entry&) {
    m_walk.pop_back();
    return kwtree::Next::kGoOn;
  };
  visitor.failed = [&](const kwtree::Entry& e, int) {
    if (e.failure == kwtree::Failure::kTooDeep)
      m_errorText = kwtree::TooDeepLine(e.path);
    else
      m_errorText =
          (e.failure == kwtree::Failure::kLook ? "Could not stat " : "Could not open ") + e.path;
    walk.failed = true;
    return kwtree::Next::kStop;
  };
  const CTqError walked = kwtree::Walk(folder, path, visitor);
  if (walked.IsError() && !walk.failed) {
    m_errorText = "Could not open " + path;
    walk.failed = true;
  }
  m_walk.resize(onPath);
  return !walk.failed;
}

bool KwMakeTar::EnterFolder(const std::string& path, const struct stat& status) {
  for (const std::pair<dev_t, ino_t>& on : m_walk) {
    if (on.first == status.st_dev && on.second == status.st_ino) {
      m_errorText = "Folder " + path + " leads back into its own path (link loop); not archived";
      return false;
    }
  }
  return true;
}

kwtree::Next KwMakeTar::EnterEntry(FolderWalk& walk, const kwtree::Entry& e) {
  const std::string name = e.name;
  if (e.level == 0 && walk.filter != nullptr && walk.filterList.find(name) == std::string::npos)
    return kwtree::Next::kSkip;
  const std::string entryRelative = walk.RelativeOf(e.path);
  bool ok;
  if (S_ISDIR(e.st.st_mode)) {
    // A folder: its header, then the walk goes into it.
    ok = EnterFolder(e.path, e.st) && WriteHeaderBlock((entryRelative + "/").c_str(), &e.st);
    if (ok) {
      m_walk.push_back(std::make_pair(e.st.st_dev, e.st.st_ino));
      return kwtree::Next::kGoOn;
    }
  } else if (S_ISLNK(e.st.st_mode)) {
    // A link is archived as what it leads to, reached from the folder that
    // holds it (a link that leads out of the root is refused, named in the
    // error text): a folder walked as a folder (on the path of the folders
    // it is in), anything else as a file.
    kwfolder::Folder target;
    const CTqError reached = e.folder.Child(e.name, kwfolder::kNone, target);
    if (reached.IsSuccess()) {
      ok = AddFolder(target, entryRelative, e.path, nullptr, walk.level + e.level + 1);
    } else if (kwfolder::Errno(reached) == ENOTDIR && !kwfolder::IsRefusal(reached)) {
      ok = AddFileFrom(e.folder, e.name, entryRelative.c_str(), e.path);
    } else {
      m_errorText = "Could not stat " + e.path;
      if (kwfolder::IsRefusal(reached)) m_errorText += "; " + reached.AsString();
      ok = false;
    }
  } else {
    ok = AddWalkedFile(e, entryRelative);
  }
  walk.failed = !ok;
  return ok ? kwtree::Next::kSkip : kwtree::Next::kStop;
}

bool KwMakeTar::AddWalkedFile(const kwtree::Entry& e, const std::string& relative) {
  if (!S_ISREG(e.st.st_mode)) {
    SetError("File %s is not a regular file and is not archived", e.path.c_str());
    return false;
  }
  // Opened from its folder's handle as the walk found it, and archived with
  // the status of what was opened.
  kwio::KwFd file;
  struct stat status;
  const CTqError opened = e.folder.OpenEntry(e.name, O_RDONLY | O_NONBLOCK, file, &e.st);
  if (opened.IsError() || fstat(file.get(), &status) != 0) {
    SetError("File %s could not be opened for reading; errno value=%d", e.path.c_str(),
             opened.IsError() ? kwfolder::Errno(opened) : errno);
    return false;
  }
  return AddOpenFile(relative.c_str(), e.path, file, status);
}

bool KwMakeTar::CloseTar() {
  if (!m_archive) {
    m_errorText = "No archive is open";
    return false;
  }
  bool ok = AppendZeros(2 * kBlock);
  m_positionInRecord = static_cast<int>((m_positionInRecord + 2 * kBlock) % m_recordSize);
  if (ok && m_positionInRecord != 0) {
    ok = AppendZeros(static_cast<size_t>(m_recordSize - m_positionInRecord));
    m_positionInRecord = 0;
  }
  if (ok) ok = Flush();
  int writeErrno = m_lastErrno;
  if (m_archive.close() != 0 && ok) {
    ok = false;
    writeErrno = errno;
  }
  m_outUsed = 0;

  if (!ok) {
    SetError("Error reported when closing the archive; errno=%d", writeErrno);
    return false;
  }
  return true;
}
