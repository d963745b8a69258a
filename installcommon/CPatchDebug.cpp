// CPatchDebug, the event sink of one download job: its logger (a job log file
// of its own or a given logger), the log calls of IPatchEvent, and the one job
// error kept under a lock (tErrorDetails holds its details).
#include "installcommon/CPatchDebug.h"

#include <atomic>
#include <cstdarg>
#include <system_error>

namespace nPatchDownload {

// Forwards a download job's log calls to one logger and keeps that job's latest error. The log
// methods differ only in which of level, tag and job id they pass on, with zero or null for the
// rest. The error is a message id, a status and a queue of details, written and read together
// under one lock; the id alone can also be polled without it.
IPatchEvent::~IPatchEvent() {}

// The caller must pass a pointer to exactly the type that descType names, as the casts can't check
// it. The value is copied, so the pointer need not outlive the call. With a null pointer or an
// unknown type the object stays an empty text.
tErrorDetails::tErrorDetails(eErrorDescType descType, const void* value)
    : intValue(0), textValue(), int64Value(0), type(kText) {
  EvDebug log(nullptr);
  if (value == nullptr) {
    log.Debug("tErrorDetails", "Input param is null");
    return;
  }
  switch (descType) {
    case kInt64:
      int64Value = *static_cast<const int64_t*>(value);
      type = kInt64;
      break;
    case kInt:
      intValue = *static_cast<const int32_t*>(value);
      type = kInt;
      break;
    case kText:
      textValue = *static_cast<const std::string*>(value);
      type = kText;
      break;
    default:
      log.Debug("tErrorDetails", "Unknown error description type [%d]", static_cast<int>(descType));
      break;
  }
}

// Message id 0 stands for "no error yet"; until one is set, GetErrorDetails yields id 0, status 1
// and an empty queue.
CPatchDebug::CPatchDebug() : m_debug(nullptr), m_msgId(0), m_errorDetails(), m_jobStatus(1) {}

CPatchDebug::CPatchDebug(EvDebug debug)
    : m_debug(debug), m_msgId(0), m_errorDetails(), m_jobStatus(1) {}

CPatchDebug::CPatchDebug(EvDebugFileInstance instance, const char* logName, long jobId)
    : m_debug(nullptr), m_msgId(0), m_errorDetails(), m_jobStatus(1) {
  m_debug.initialize(&instance, EvDebug::getLogId(logName), jobId, false, std::string());
}

CPatchDebug::~CPatchDebug() {}

// Every call form ends in the logger's formatting entry; the table of the
// interface fixes which position gets the tag, the level and the job id.
#define KW_PATCH_LOG(level, tag2, jobId, tag6, format)                                        \
  do {                                                                                        \
    va_list args;                                                                             \
    va_start(args, format);                                                                   \
    m_debug.handleMsgEventDebug_NEW((level), (tag2), 0, -1, (jobId), (tag6), (format), args); \
    va_end(args);                                                                             \
  } while (0)

void CPatchDebug::debug(const char* format, ...) {
  KW_PATCH_LOG(0, nullptr, 0, nullptr, format);
}

void CPatchDebug::debugLvl(int level, const char* format, ...) {
  KW_PATCH_LOG(level, nullptr, 0, nullptr, format);
}

void CPatchDebug::debugLvl(int level, long jobId, const char* format, ...) {
  KW_PATCH_LOG(level, nullptr, jobId, nullptr, format);
}

// The tag travels in the sixth argument of the logger's entry here, whereas Debug and DebugLvl
// pass theirs in the second.
void CPatchDebug::DebugJob(const char* tag, long jobId, const char* format, ...) {
  KW_PATCH_LOG(0, nullptr, jobId, tag, format);
}

void CPatchDebug::DebugJob(int level, const char* tag, long jobId, const char* format, ...) {
  KW_PATCH_LOG(level, nullptr, jobId, tag, format);
}

void CPatchDebug::Debug(const char* tag, const char* format, ...) {
  KW_PATCH_LOG(0, tag, 0, nullptr, format);
}

void CPatchDebug::DebugLvl(const char* tag, int level, const char* format, ...) {
  KW_PATCH_LOG(level, tag, 0, nullptr, format);
}

void CPatchDebug::DebugLvl(const char* tag, int level, long jobId, const char* format, ...) {
  KW_PATCH_LOG(level, tag, jobId, nullptr, format);
}

#undef KW_PATCH_LOG

// Points into this object, so it must not be used after the sink is destroyed.
EvDebug* CPatchDebug::GetEvDebug() {
  return &m_debug;
}

void CPatchDebug::InfoEvent(int, long, int) {}

void CPatchDebug::MajorEvent(int, long, int) {}

// The latest error wins. If taking the lock fails, the previous error stays and only a log line
// tells of it.
void CPatchDebug::SetSpecificError(int msgId, KWJobStatus status, tErrorDetailsQueue* details) {
  try {
    std::lock_guard<std::mutex> lock(m_errorLock);
    // Old details must go even when the new error brings none; otherwise they would be reported
    // under the new id.
    if (!m_errorDetails.empty()) {
      m_debug.debugLvl(8, "Override original error message Id [%d] with new one [%d]", m_msgId,
                       msgId);
      while (!m_errorDetails.empty()) m_errorDetails.pop();
    }
    // The unlocked reader of IsSpecificErrorSet sees a whole 32-bit value.
    __atomic_store_n(&m_msgId, msgId, __ATOMIC_RELEASE);
    // Written after the id, so a true IsSpecificErrorSet does not yet promise the status or
    // details. GetErrorDetails waits for the lock and gets all three from the same call.
    m_jobStatus = status;
    if (details != nullptr) m_errorDetails = *details;
  } catch (const std::system_error& e) {
    m_debug.Debug("SetSpecificError",
                  "Exception [%d:%s] caught when trying to acquire the lock for setting errors",
                  e.code().value(), e.what());
  }
}

// Hands out copies and clears nothing, so repeated calls give the same error. If locking fails,
// the caller's variables keep their earlier values; initialise them first.
void CPatchDebug::GetErrorDetails(int& msgId, KWJobStatus& status, tErrorDetailsQueue& details) {
  try {
    std::lock_guard<std::mutex> lock(m_errorLock);
    msgId = m_msgId;
    status = m_jobStatus;
    details = m_errorDetails;
  } catch (const std::system_error& e) {
    m_debug.Debug("GetErrorDetails",
                  "Exception [%d:%s] caught when trying to acquire the lock for getting errors",
                  e.code().value(), e.what());
  }
}

// Cheap enough to poll, as it takes no lock. An error set with id 0 counts as none.
bool CPatchDebug::IsSpecificErrorSet() {
  return __atomic_load_n(&m_msgId, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace nPatchDownload
