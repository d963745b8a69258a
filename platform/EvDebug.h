// The platform's debug log and user-visible events.
//
// Log files live under kwhost::Path("log"): "<log name>.log". A logger writes
// one line per call:
//
//   2024-05-01 12:00:00.123 pid=4711 tid=4712 job=205 L2 [Tag] text
//
// (time of the host clock in local time; "job=" the job id of the call, or of
// the logger when the call gives none; "L" the level; the tag in brackets, or
// nothing when the call has none). Line ends inside the text are written as
// blanks, so one call is always one line. Writes are one append each and
// serialised within the process, so lines of several threads and processes
// never mix.
//
// Levels: 0 errors (always written), 1 normal, 2 detail, 8 and 10 verbose. A
// line is written when its level is at most the threshold: the registry number
// "EventManager" / "nDebugLevel" of the focused instance (default 1), read
// again at most once a second.
//
// A log that would grow past "EventManager" / "nLogFileMaxKB" (default
// 10240 KB) is first moved to "<name>.log.1" (older ones to ".2" and ".3"),
// so no file passes that size by a line: a line longer than the size itself
// is cut to fit, followed by a line saying how many bytes were left out.
//
// A long text (a message's XML at the detail levels) is written as one
// streamed line (WriteStreamed): the line's head, then the text's pieces as
// they are made, never held whole; the text is cut after "EventManager" /
// "nMessageDumpMaxKB" (default 1024 KB, and within the log's size), with the
// same line saying how many bytes were left out. Within a process no other
// line lands inside a streamed one; the file's lock holds off the rotation of
// another process while it is written, but not that process's lines (the
// host service is the one process that writes the logs of its host root).
//
// Which log a line goes to: the log of the logger's id once it is initialised
// (initialize); before that, the log of the thread's current log-file instance
// (ThLvlEvDebugFileInstance) when there is one, else "AutoInstall.log". A
// logger that was never initialised is fully usable.
//
// Log ids: getLogId(name) gives a stable id for a name (0x719c66e9 for
// "AutoInstall"); an id with no known name logs to "Log_<8 hex digits>.log".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// A log-file instance: which log file a logger writes to.
class EvDebugFileInstance {
 public:
  EvDebugFileInstance() = default;
  ~EvDebugFileInstance() = default;

  long long m_handle = -1;  // -1 until a logger is initialised on it
  int m_flags1 = 1;
  int m_flags2 = 1;
  unsigned int m_logId = 0;
  long long m_jobId = 0;
  std::string m_logName;   // e.g. "AutoInstall"
  std::string m_filePath;  // full path of the log file
};

class EvDebug {
 public:
  // A logger on a log-file instance (may be null). Usable at once.
  explicit EvDebug(EvDebugFileInstance* instance = nullptr);
  EvDebug(const EvDebug&) = default;
  EvDebug& operator=(const EvDebug&) = default;
  virtual ~EvDebug() = default;

  // Opens the log of logId (creating kwhost::Path("log") when needed); the
  // instance (when given) records the log. jobId is the job of lines that
  // name none. Returns true on success, false when the log folder cannot be
  // created.
  bool initialize(EvDebugFileInstance* instance, unsigned int logId, long long jobId = 0,
                  bool flag = false, const std::string& name = std::string());
  bool initialize(unsigned int logId, long long jobId = 0, bool flag = false,
                  const std::string& name = std::string()) {
    return initialize(m_instance, logId, jobId, flag, name);
  }
  bool isInitialized() const { return m_initialized; }
  bool IsInitialized() const { return m_initialized; }

  // Stable log id of a log name.
  static unsigned int getLogId(const char* logName);
  // Name of the log this logger writes to (without ".log") and its file path.
  std::string getLogName() const;
  std::string getLogFilePath() const;
  // The level threshold in force.
  int getDebugLevel() const;
  int GetDebugLevel() const { return getDebugLevel(); }
  // This machine's client name (KWPlatformInfo::getLocalClientName).
  std::string getClientName() const;
  long long getJobId() const { return m_jobId; }

  // ---- Call forms. Lines without a level are written at level 0; lines
  // without a job id carry the logger's job id.
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debugLvl(int level, long long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void Debug(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void DebugLvl(const char* tag, int level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugLvl(const char* tag, int level, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DebugJob(const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void DebugJob(int level, const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // An error line (level 0, marked "ERROR").
  void Error(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void ErrorJob(const char* tag, long long jobId, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // The formatting entry behind every call form: level, tag, two values kept
  // for compatibility (not used), job id (0: the logger's), a second tag
  // position (used when tag is null), format and its argument list.
  void handleMsgEventDebug_NEW(int level, const char* tag, unsigned int unused1, int unused2,
                               long long jobId, const char* tag2, const char* format, va_list args);
  // Writes one finished line (no formatting).
  void WriteLine(int level, const char* tag, long long jobId, const std::string& text,
                 bool isError = false);

  // Where the pieces of a streamed line's text go.
  class Pieces {
   public:
    // Takes the next piece; false: it takes no more.
    virtual bool Take(const char* data, size_t length) = 0;

   protected:
    ~Pieces() = default;
  };
  // The text of a streamed line: hands it to pieces in order, the same text
  // each time (WriteStreamed asks for it twice); false when the text cannot be
  // made, or when pieces took no more.
  class LineText {
   public:
    virtual bool WriteTo(Pieces& pieces) = 0;

   protected:
    ~LineText() = default;
  };
  // Writes head, the text and tail as one line, the line WriteLine would write
  // with head + text + tail, without holding the text whole: the text is read
  // once to measure it (no further than the bound) and once to write it, its
  // pieces going into the log as they come while the lines of the other
  // threads wait. A text past "EventManager" / "nMessageDumpMaxKB" (or past
  // what keeps the line within the log's size) is cut there, and a line at the
  // same level says how many of its bytes were left out. True when the text
  // was made (the line written when its level is in force; nothing done when
  // it is not); false when it could not be made: nothing is written, or, when
  // it failed past the bound, the cut line stands without the line after it.
  bool WriteStreamed(int level, const char* tag, long long jobId, const std::string& head,
                     LineText& text, const std::string& tail);

 protected:
  // The instance given at construction; used only by initialize(logId, ...)
  // and never read afterwards (a caller's instance may end before the logger).
  EvDebugFileInstance* m_instance = nullptr;
  std::string m_instanceLogName;  // the instance's log when the logger was made
  bool m_initialized = false;
  unsigned int m_logId = 0;
  long long m_jobId = 0;
  std::string m_logName;  // set by initialize
};

// Holds a log-file instance as the current one of this thread for its
// lifetime; loggers on this thread that were not initialised write to its log.
// Holders nest; the previous one is restored on destruction.
class ThLvlEvDebugFileInstance {
 public:
  explicit ThLvlEvDebugFileInstance(EvDebugFileInstance* instance);
  explicit ThLvlEvDebugFileInstance(EvDebugFileInstance& instance)
      : ThLvlEvDebugFileInstance(&instance) {}
  ~ThLvlEvDebugFileInstance();
  ThLvlEvDebugFileInstance(const ThLvlEvDebugFileInstance&) = delete;
  ThLvlEvDebugFileInstance& operator=(const ThLvlEvDebugFileInstance&) = delete;
  // The current instance of this thread (null when none).
  static EvDebugFileInstance* Current();

 private:
  EvDebugFileInstance* m_previous;
};

// Debug log plus user-visible events. Events are written to
// kwhost::Path("log/Events.log"), one line each:
//   <time> pid=.. tid=.. job=<job id> EVENT id=0x44000156 severity=0x100 <text>
// The text is the event's catalogue pattern (RegisterEventText) with "{1}",
// "{2}", ... replaced by the arguments; an event without a pattern gives
// "Event 0x........" followed by its arguments in brackets.
class EvEvent : public EvDebug {
 public:
  explicit EvEvent(EvDebugFileInstance* instance = nullptr) : EvDebug(instance) {}

  static void MajorEvent(int eventId, long long jobId, int severity,
                         const std::vector<std::string>& args = {});
  static void InfoEvent(int eventId, long long jobId, int severity,
                        const std::vector<std::string>& args = {});
  // The event catalogue: the text pattern of an event id.
  static void RegisterEventText(int eventId, const std::string& pattern);
  // The text an event would be written with.
  static std::string EventText(int eventId, const std::vector<std::string>& args);
};
