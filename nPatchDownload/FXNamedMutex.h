// A machine-wide lock by name and its scoped holder.
//
//   FXNamedMutex mutex("Global\\Release" + rootFileName);   // same name = same lock,
//   auto_lock guard(&mutex, false);                         // in any process
//   if (!guard.TryLockFor(CTimeInterval::FromMilliseconds(30000))) return busyCode;
//   ... stage the file ...                                  // guard unlocks on scope exit
//
// TryLock() makes one attempt of at most 1 ms; TryLock(interval) waits at most
// the interval (milliseconds truncated; host time); Lock() waits without limit.
// A busy lock is reported by a false TryLock, never by blocking: callers that
// must not hang use the timed form and turn false into a code of their own.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CTimeStamp.h"
#include "platform/KwThread.h"

// The calling thread's id (pthread_self) cut to its low 32 bits.
uint32_t GetCurrentThreadId();
// strcasecmp(a, b).
int _stricmp(const char* a, const char* b);

class FXLockableResource {
 public:
  FXLockableResource() : m_owner(0) {}
  virtual ~FXLockableResource() {}
  virtual bool TryLock() = 0;
  virtual bool TryLock(CTimeInterval timeout) = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;

  void SetLockOwner() { m_owner = GetCurrentThreadId(); }
  void ClearLockOwner() { m_owner = 0; }

 private:
  uint32_t m_owner;
};

class FXNamedMutex : public FXLockableResource {
 public:
  explicit FXNamedMutex(const std::string& name);
  ~FXNamedMutex() override;
  bool TryLock() override;
  bool TryLock(CTimeInterval timeout) override;
  void Lock() override;
  void Unlock() override;

 private:
  KwNamedMutex m_mutex;
};

class auto_lock {
 public:
  auto_lock(FXLockableResource* resource, bool lockNow);
  ~auto_lock();
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;

  bool TryLock();
  // Waits at most the interval; true (at once) when already held.
  bool TryLockFor(CTimeInterval timeout);
  void Lock();
  void Unlock();

 private:
  FXLockableResource* m_resource;
  bool m_held;
};
