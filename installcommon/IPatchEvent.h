// The logger and job-error sink that every object of the download side is
// given.
//
// The operations, their signatures and their order are shared with the
// platform's media-access library, which receives the sink too.
#pragma once

#include <cstdint>
#include <deque>
#include <queue>
#include <string>

#include "platform/EvDebug.h"
#include "platform/KWJobStatus.h"

namespace nPatchDownload {

// One detail of a reported job error: an integer, a text or a 64-bit integer.
class tErrorDetails {
 public:
  enum eErrorDescType { kInt = 1, kText = 2, kInt64 = 3 };

  // value points to an int (type 1), a std::string (type 2) or a 64-bit
  // integer (type 3). A null value or an unknown type is logged and gives
  // the default record (type 2, empty text).
  tErrorDetails(eErrorDescType type, const void* value);
  tErrorDetails(const tErrorDetails&) = default;
  tErrorDetails(tErrorDetails&&) = default;
  tErrorDetails& operator=(const tErrorDetails&) = default;
  tErrorDetails& operator=(tErrorDetails&&) = default;
  ~tErrorDetails() = default;

  int32_t intValue;
  std::string textValue;
  int64_t int64Value;
  eErrorDescType type;
};

typedef std::queue<tErrorDetails, std::deque<tErrorDetails> > tErrorDetailsQueue;

class IPatchEvent {
 public:
  virtual ~IPatchEvent();

  virtual void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void debugLvl(int level, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void debugLvl(int level, long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void DebugJob(const char* tag, long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void DebugJob(int level, const char* tag, long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void Debug(const char* tag, const char* format, ...)
      __attribute__((format(printf, 3, 4))) = 0;
  virtual void DebugLvl(const char* tag, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void DebugLvl(const char* tag, int level, long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual EvDebug* GetEvDebug() = 0;
  virtual void InfoEvent(int eventId, long jobId, int severity) = 0;
  virtual void MajorEvent(int eventId, long jobId, int severity) = 0;
  virtual void SetSpecificError(int msgId, KWJobStatus status, tErrorDetailsQueue* details) = 0;
  virtual void GetErrorDetails(int& msgId, KWJobStatus& status, tErrorDetailsQueue& details) = 0;
  virtual bool IsSpecificErrorSet() = 0;
};

// The sink's log, or fallback when the sink has none.
inline EvDebug& LogOrFallback(IPatchEvent& events, EvDebug& fallback) {
  EvDebug* log = events.GetEvDebug();
  return log != nullptr ? *log : fallback;
}

}  // namespace nPatchDownload
