// The gate of a call's opens: a seccomp filter on the call's thread that
// hands each openat and openat2 to the thread that runs the gate (user
// notification),
// which runs the action at the first open of the gated name (or at the first
// open that follows it) and lets every open go on.
#include "support/OpenGate.h"

#include "support/SeccompListener.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/openat2.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

namespace kwtest {

namespace {

// The filter of the calling thread (and the threads it starts from now on):
// every openat and openat2 goes to the listener. Its descriptor, or -1.
int FilterOpens() {
  return FilterToListener(__NR_openat, __NR_openat2);
}

// The last component of path.
std::string LastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies size bytes at address, written by the thread that waits in its
// open, as the kernel reads them for another process: the kernel's hand-over
// of the open orders that thread's writes before this read, which a thread
// checker does not see when this thread reads them itself. Read directly
// where the system refuses the copy.
void CopyOfWaiting(uintptr_t address, void* to, size_t size) {
  struct iovec local = {to, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size))
    std::memcpy(to, reinterpret_cast<const void*>(address), size);
}

// The path at address (a C string of the waiting thread), read a piece at a
// time within the page it lies in.
std::string PathOfWaiting(uintptr_t address) {
  std::string path;
  char piece[256];
  while (address != 0 && path.size() < PATH_MAX) {
    const size_t toPageEnd = 4096 - address % 4096;
    const size_t n = toPageEnd < sizeof(piece) ? toPageEnd : sizeof(piece);
    CopyOfWaiting(address, piece, n);
    const void* end = std::memchr(piece, '\0', n);
    if (end != nullptr) return path.append(piece, static_cast<const char*>(end) - piece);
    path.append(piece, n);
    address += n;
  }
  return path;
}

}  // namespace

namespace {

// Runs call on a thread of its own under the filter filter() sets (its
// listener, or -1), and serves each call the filter hands over: the action
// runs before the first for which at (the call's request) says so, then
// every call goes on as it came. gated counts the calls that met the action
// (0 or 1). False when the filter could not be set (call not run).
bool ServeGated(const std::function<void()>& call, int (*filter)(),
                const std::function<bool(const seccomp_notif&)>& at,
                const std::function<void()>& action, int* gated) {
  std::atomic<int> listener{-2};  // -1: no filter
  std::atomic<bool> called{false};
  std::thread caller([&] {
    const int fd = filter();
    listener = fd;
    if (fd < 0) return;
    call();
    called = true;
  });
  while (listener == -2) std::this_thread::yield();
  const int fd = listener;
  if (fd < 0) {
    caller.join();
    return false;
  }
  int count = 0;
  // Served until no thread of the filter is left (the listener hangs up),
  // or a second after the call when no call comes.
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    struct pollfd wait = {fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, 50);
    if (ready > 0 && (wait.revents & POLLIN)) {
      struct seccomp_notif request;
      std::memset(&request, 0, sizeof(request));
      if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      // Asked of every call, so that at sees each one.
      const bool met = at(request);
      if (count == 0 && met) {
        action();
        ++count;
      }
      struct seccomp_notif_resp response;
      std::memset(&response, 0, sizeof(response));
      response.id = request.id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
      idleSince = std::chrono::steady_clock::now();
      continue;
    }
    if (ready > 0 && (wait.revents & (POLLHUP | POLLERR))) break;
    if (called && std::chrono::steady_clock::now() - idleSince > std::chrono::seconds(1)) break;
  }
  caller.join();
  ::close(fd);
  if (gated != nullptr) *gated = count;
  return true;
}

// The gate of both forms: the action at the first open of name (after
// false), or at the first open of any path that follows it (after true).
bool RunGated(const std::function<void()>& call, const std::string& name, int flags,
              const std::function<void()>& action, int* gated, bool after) {
  bool met = false;  // the named open came
  auto at = [&](const seccomp_notif& request) {
    // The path lies in this process's memory; its thread waits here.
    const std::string path = PathOfWaiting(static_cast<uintptr_t>(request.data.args[1]));
    // openat takes the flags, openat2 the address of its open_how.
    int openFlags = static_cast<int>(request.data.args[2]);
    if (request.data.nr == __NR_openat2) {
      struct open_how how;
      CopyOfWaiting(static_cast<uintptr_t>(request.data.args[2]), &how, sizeof(how));
      openFlags = static_cast<int>(how.flags);
    }
    const bool named = !path.empty() && LastName(path) == name && (openFlags & flags) == flags;
    const bool gate = after ? met : named;
    met = met || named;
    return gate;
  };
  return ServeGated(call, FilterOpens, at, action, gated);
}

// The filter of the calling thread (and the threads it starts from now on):
// every readlink and readlinkat goes to the listener. Its descriptor, or -1.
int FilterLinkReads() {
#ifdef __NR_readlink
  return FilterToListener(__NR_readlink, __NR_readlinkat);
#else
  return FilterToListener(__NR_readlinkat, __NR_readlinkat);
#endif
}

}  // namespace

bool RunWithOpenGate(const std::function<void()>& call, const std::string& name, int flags,
                     const std::function<void()>& action, int* gated) {
  return RunGated(call, name, flags, action, gated, false);
}

bool RunWithOpenGateAfter(const std::function<void()>& call, const std::string& name, int flags,
                          const std::function<void()>& action, int* gated) {
  return RunGated(call, name, flags, action, gated, true);
}

bool RunWithLinkReadGate(const std::function<void()>& call, int nth,
                         const std::function<void()>& action, int* gated) {
  int reads = 0;
  auto at = [&](const seccomp_notif&) { return ++reads == nth; };
  return ServeGated(call, FilterLinkReads, at, action, gated);
}

bool RunWithEveryLinkReadGated(const std::function<void()>& call,
                               const std::function<void()>& action, int* reads) {
  int count = 0;
  // at is asked of every read before it goes on: the action runs there.
  auto at = [&](const seccomp_notif&) {
    action();
    ++count;
    return false;
  };
  const bool ran = ServeGated(
      call, FilterLinkReads, at, [] {}, nullptr);
  if (reads != nullptr) *reads = count;
  return ran;
}

}  // namespace kwtest
