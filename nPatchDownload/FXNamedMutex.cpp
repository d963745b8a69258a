// FXNamedMutex (a machine-wide lock by name over the platform's named mutex)
// and auto_lock, its scoped holder; also the thread-id and case-blind compare
// helpers the retrieval code calls by their Windows names.
#include "nPatchDownload/FXNamedMutex.h"

#include <pthread.h>
#include <strings.h>

uint32_t GetCurrentThreadId() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self()) & 0xffffffffu);
}

int _stricmp(const char* a, const char* b) {
  return strcasecmp(a, b);
}

FXNamedMutex::FXNamedMutex(const std::string& name) : m_mutex(name) {}

FXNamedMutex::~FXNamedMutex() {}

bool FXNamedMutex::TryLock() {
  if (!m_mutex.lock(1)) return false;
  SetLockOwner();
  return true;
}

bool FXNamedMutex::TryLock(CTimeInterval timeout) {
  int64_t ms = timeout.AsMilliseconds();
  if (!m_mutex.lock(ms < 0 ? 0 : ms)) return false;
  SetLockOwner();
  return true;
}

void FXNamedMutex::Lock() {
  if (m_mutex.lock()) SetLockOwner();
}

void FXNamedMutex::Unlock() {
  if (m_mutex.getLockCnt() == 1) ClearLockOwner();
  m_mutex.unlock();
}

auto_lock::auto_lock(FXLockableResource* resource, bool lockNow)
    : m_resource(resource), m_held(false) {
  if (lockNow) Lock();
}

auto_lock::~auto_lock() {
  Unlock();
}

bool auto_lock::TryLock() {
  if (m_resource && !m_held) m_held = m_resource->TryLock();
  return m_held;
}

bool auto_lock::TryLockFor(CTimeInterval timeout) {
  if (m_resource && !m_held) m_held = m_resource->TryLock(timeout);
  return m_held;
}

void auto_lock::Lock() {
  if (m_resource && !m_held) {
    m_resource->Lock();
    m_held = true;
  }
}

void auto_lock::Unlock() {
  if (m_resource && m_held) {
    m_resource->Unlock();
    m_held = false;
  }
}
