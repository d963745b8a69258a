// The platform's result object.
//
// A CTqError carries a 32-bit code: 0 is success, a negative code is a
// failure (IsError). The code may come with a text (AsString) and with the
// source location of the code that made it. Copies share the details.
//
// Codes made from system errors follow the Windows form 0x8007xxxx, xxxx being
// the Windows error number that matches the POSIX errno (ENOENT -> 2,
// EACCES -> 5, ENOSPC -> 112, ...; see CTqError.cpp). An errno without a
// Windows match becomes 0x8007xxxx with xxxx = 0x3000 + errno. The text of such
// an error is strerror() of the errno, followed by the path or action when one
// was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Source location record that error results carry: file name, function
// signature (both not owned) and line number.
class FXCodeLocation {
 public:
  FXCodeLocation(const char* file = nullptr, const char* function = nullptr, int line = 0)
      : m_file(file), m_function(function), m_line(line) {}
  ~FXCodeLocation() {}
  const char* File() const { return m_file ? m_file : ""; }
  const char* Function() const { return m_function ? m_function : ""; }
  int Line() const { return m_line; }

 private:
  const char* m_file;
  const char* m_function;
  int m_line;
};

// Builds a location record for the current line.
#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class CTqError {
 public:
  // Success (code 0).
  CTqError() = default;
  // The given code (cut to 32 bits; 0x80000008 and -5 both work) and text.
  explicit CTqError(long long code, const std::string& text = std::string());
  CTqError(long long code, const std::string& text, const FXCodeLocation& where);

  static CTqError Success() { return CTqError(); }
  // A failure from a POSIX errno; 'what' (a path or an action) is added to the text.
  static CTqError FromErrno(int err, const std::string& what = std::string());
  // A failure from a POSIX errno whose text is text as it stands; kind is
  // the mark a layer gives a failure it tells apart from others of the same
  // errno (0: none; see Kind).
  static CTqError FromErrnoText(int err, const std::string& text, int kind = 0);

  // True when the code is negative.
  bool IsError() const { return m_code < 0; }
  bool IsSuccess() const { return !IsError(); }
  // The code, sign-extended.
  int32_t GetErrorCode() const { return m_code; }
  // The text of the error: the text given, else "Error 0x%08x"; "Success" for code 0.
  std::string AsString() const;
  // The POSIX errno of an error made by FromErrno or FromErrnoText (0
  // otherwise).
  int SystemError() const;
  // The kind FromErrnoText was given (0 otherwise). Each layer that marks
  // its failures says which kinds it uses (the folder vocabulary's
  // refusals, platform/KwFolder.h).
  int Kind() const;
  // Source location when one was recorded ("" / 0 otherwise).
  std::string GetFile() const;
  int GetLine() const;

 private:
  struct Details {
    std::string text;
    std::string file;
    std::string function;
    int line = 0;
    int systemError = 0;
    int kind = 0;
  };
  int32_t m_code = 0;
  std::shared_ptr<const Details> m_details;
};

// Windows error number that matches a POSIX errno (0 for 0).
uint32_t KwErrnoToWin32(int err);

// Helpers that make and read platform errors.
class FXErrorUtil {
 public:
  // An error result with the given code (an HRESULT-like 32-bit value) and text.
  static CTqError ErrorHResult(const FXCodeLocation& where, long long code,
                               const std::string& text);
  // An error result for a Windows error number: code 0x80070000 | win32 (0 gives success).
  static CTqError ErrorWin32(const FXCodeLocation& where, uint32_t win32, const std::string& text);
  // The Windows error number inside a code of the form 0x8007xxxx; for any
  // other failure the code itself; 0 for success.
  static uint32_t GetWin32(const CTqError& error);
  static uint32_t GetWin32(long long code);
  // The HRESULT-like code for a Windows error number.
  static int32_t HResultFromWin32(uint32_t win32);
};
