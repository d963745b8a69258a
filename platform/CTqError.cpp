// CTqError: codes and texts of the platform's result object, the POSIX errno
// to Windows error-number table behind the 0x8007xxxx codes, and the
// FXErrorUtil makers and readers of such codes.
#include "platform/CTqError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The top bit is set, so a code built on this base is negative as an int32_t and counts as a
// failure; the low 16 bits stay free for the error number.
constexpr uint32_t kWin32Facility = 0x80070000u;
// Errnos without a Windows match are kept as 0x3000 + errno.
constexpr uint32_t kUnmappedErrnoBase = 0x3000u;

std::string ErrnoText(int err) {
  char buf[256];
  // Keeps the fallback below an empty string if buf is never filled.
  buf[0] = '\0';
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return text ? std::string(text) : std::string(buf);
}

}  // namespace

// Several errnos can share one number (EACCES and EPERM both give 5), so the result can't be
// turned back into an errno.
uint32_t KwErrnoToWin32(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EIO:
      return 29;  // ERROR_WRITE_FAULT
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case EISDIR:
      return 267;  // ERROR_DIRECTORY
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case ETIMEDOUT:
      return 1460;  // ERROR_TIMEOUT
    default:
      // The mask keeps the result within 0x3000 to 0x3fff, so it fits the low 16 bits of a code:
      // errno 32 gives 0x3020, and then 0x80073020.
      return kUnmappedErrnoBase + static_cast<uint32_t>(err & 0x0fff);
  }
}

// The cast through uint32_t keeps the low 32 bits, so 0x80000008 passed as a positive long long is
// stored as -2147483640.
CTqError::CTqError(long long code, const std::string& text)
    : m_code(static_cast<int32_t>(static_cast<uint32_t>(code))) {
  // Without a text no details are allocated, and AsString builds its answer from the code.
  if (!text.empty()) {
    auto d = std::make_shared<Details>();
    d->text = text;
    m_details = std::move(d);
  }
}

// Details are made even for an empty text, because they hold the location; its strings are copied,
// so the result doesn't depend on the pointers in where.
CTqError::CTqError(long long code, const std::string& text, const FXCodeLocation& where)
    : m_code(static_cast<int32_t>(static_cast<uint32_t>(code))) {
  auto d = std::make_shared<Details>();
  d->text = text;
  d->file = where.File();
  d->function = where.Function();
  d->line = where.Line();
  m_details = std::move(d);
}

CTqError CTqError::FromErrno(int err, const std::string& what) {
  if (err == 0) return CTqError();
  std::string text = ErrnoText(err);
  if (!what.empty()) text += " [" + what + "]";
  return FromErrnoText(err, text);
}

// EACCES becomes 5 and then 0x80070005. The errno itself is kept in the details for SystemError,
// since the code alone can't give it back.
CTqError CTqError::FromErrnoText(int err, const std::string& text, int kind) {
  if (err == 0) return CTqError();
  CTqError error(FXErrorUtil::HResultFromWin32(KwErrnoToWin32(err)));
  auto d = std::make_shared<Details>();
  d->text = text;
  d->systemError = err;
  d->kind = kind;
  error.m_details = std::move(d);
  return error;
}

int CTqError::SystemError() const {
  return m_details ? m_details->systemError : 0;
}

int CTqError::Kind() const {
  return m_details ? m_details->kind : 0;
}

// A stored text wins even when the code is 0. Without one, -5 reads "Error 0xfffffffb".
std::string CTqError::AsString() const {
  if (m_details && !m_details->text.empty()) return m_details->text;
  if (m_code == 0) return "Success";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "Error 0x%08x", static_cast<unsigned>(m_code));
  return buf;
}

std::string CTqError::GetFile() const {
  return m_details ? m_details->file : std::string();
}
int CTqError::GetLine() const {
  return m_details ? m_details->line : 0;
}

// The code is taken as given: only one that is negative after the cut to 32 bits makes IsError
// true.
CTqError FXErrorUtil::ErrorHResult(const FXCodeLocation& where, long long code,
                                   const std::string& text) {
  return CTqError(code, text, where);
}

// For 0 the text and location are dropped.
CTqError FXErrorUtil::ErrorWin32(const FXCodeLocation& where, uint32_t win32,
                                 const std::string& text) {
  if (win32 == 0) return CTqError();
  return CTqError(HResultFromWin32(win32), text, where);
}

// 0x80070002 gives 2, while 0x80004005 comes back whole. Cutting to 32 bits first lets
// sign-extended negative codes match too.
uint32_t FXErrorUtil::GetWin32(long long code) {
  uint32_t c = static_cast<uint32_t>(code);
  if (c == 0) return 0;
  if ((c & 0xffff0000u) == kWin32Facility) return c & 0xffffu;
  return c;
}

uint32_t FXErrorUtil::GetWin32(const CTqError& error) {
  return GetWin32(error.GetErrorCode());
}

// Zero is handled apart because OR-ing it in would give 0x80070000, a failure. Bits above the low
// 16 are dropped.
int32_t FXErrorUtil::HResultFromWin32(uint32_t win32) {
  if (win32 == 0) return 0;
  return static_cast<int32_t>(kWin32Facility | (win32 & 0xffffu));
}
