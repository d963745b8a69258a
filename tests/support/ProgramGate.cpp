// The gate of a program's folder makings: a seccomp filter set in the child
// before it runs the program, its listener handed to this process over a
// socket pair, which reads each mkdir's path from the program's memory, runs
// the action at the first of the gated name and lets every one go on.
#include "support/ProgramGate.h"

#include "support/SeccompListener.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// POSIX leaves the declaration of this variable to the program; RunProgramWithFolderGate builds
// the child's environment from it.
extern char** environ;

namespace kwtest {

namespace {

// The descriptor sent over the socket, or -1 (the child sent none).
int ReceiveDescriptor(int socket) {
  // A stream socket carries a descriptor only along with ordinary data, so one byte is received
  // with it. A peer that closes without sending makes recvmsg return 0, which ends in -1.
  char byte = 0;
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // The close-on-exec flag keeps the received listener out of other programs this process may
  // start.
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// The path at address in the memory of process pid ("" when it cannot be read).
std::string PathOf(pid_t pid, uint64_t address) {
  char buffer[4096];
  struct iovec local = {buffer, sizeof buffer};
  struct iovec remote = {reinterpret_cast<void*>(address), sizeof buffer};
  const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n <= 0) return std::string();
  // The length is bounded by the bytes actually read, since the buffer need not hold a terminator.
  return std::string(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
}

// Trailing slashes are dropped first, so "/a/log/" gives "log"; "/" alone gives "".
std::string LastName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Answers one notification of the listener: the action at the first making
// of a folder whose last name gated says; every making goes on.
void Serve(int listener, const std::function<bool(const std::string&)>& gated,
           const std::function<void()>& action, int& count) {
  struct seccomp_notif request;
  // The kernel refuses to fill in a notification structure that is not zeroed.
  std::memset(&request, 0, sizeof request);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
  // mkdirat takes a folder descriptor first, so its path is the second argument; for mkdir it is
  // the first.
  const uint64_t address =
      request.data.nr == __NR_mkdirat ? request.data.args[1] : request.data.args[0];
  // The calling thread stays blocked in its system call until the response below is sent, so the
  // action finishes before the folder is made. Once count is 1, the program's memory is no longer
  // read.
  if (count == 0 && gated(LastName(PathOf(static_cast<pid_t>(request.pid), address)))) {
    action();
    ++count;
  }
  struct seccomp_notif_resp response;
  std::memset(&response, 0, sizeof response);
  response.id = request.id;
  // The kernel then carries out the call itself; it accepts this flag only with the error and
  // value fields left at zero.
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace

// The action runs on the calling thread inside the wait loop, so its time counts against
// timeoutSec and the program's output is not drained meanwhile.
int RunProgramWithFolderGate(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& name,
                             const std::function<void()>& action, int* gated, std::string* output,
                             int timeoutSec) {
  if (gated != nullptr) *gated = 0;
  if (argv.empty()) return -1;
  // Everything the child needs, made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  // A variable given in env takes the place of this process's own.
  auto given = [&env](const char* e) {
    for (const std::string& g : env) {
      // Compares up to and including "=", so "KW_HOST_ROOT=" does not match a longer name that
      // begins alike. An entry without "=" makes length wrap to 0 and replaces nothing.
      const size_t length = g.find('=') + 1;
      if (length > 0 && std::strncmp(e, g.c_str(), length) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!given(*e)) environment.push_back(*e);
  for (const std::string& e : env) environment.push_back(const_cast<char*>(e.c_str()));
  environment.push_back(nullptr);
  int pair[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  // Close-on-exec leaves the program only the copies on 1 and 2, so the pipe reaches its end once
  // the program and its descendants have closed those.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const int listener = FilterFolderMakings();
    // The listener must be sent before execve, which closes it. A failed execve later shows as
    // exit code 127, whereas a failure here leaves the parent without a listener and the run
    // returns -1.
    if (listener < 0 || !SendDescriptor(pair[1], listener)) ::_exit(126);
    ::close(listener);
    ::execve(args[0], args.data(), environment.data());
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(pair[0]);
    ::close(out[0]);
    return -1;
  }
  // The parent has already closed its copy of pair[1]; otherwise a child that exits without
  // sending would leave this call waiting forever.
  const int listener = ReceiveDescriptor(pair[0]);
  ::close(pair[0]);
  std::string text;
  int count = 0, status = 0;
  bool ended = false, outOpen = true, listening = listener >= 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  while (!ended || outOpen) {
    // poll ignores negative descriptors, so both slots keep their place. The 50 ms limit lets the
    // exit and deadline checks run even when nothing arrives.
    struct pollfd waits[2] = {{listening ? listener : -1, POLLIN, 0},
                              {outOpen ? out[0] : -1, POLLIN, 0}};
    ::poll(waits, 2, 50);
    if (listening && (waits[0].revents & POLLIN) != 0)
      Serve(
          listener, [&name](const std::string& last) { return last == name; }, action, count);
    if (listening && (waits[0].revents & (POLLHUP | POLLERR)) != 0) listening = false;
    if (outOpen && (waits[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) outOpen = false;
      // Reading goes on after the text is full, so that the program does not block on a full pipe.
      if (n > 0 && text.size() < 64 * 1024) text.append(buffer, static_cast<size_t>(n));
    }
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ended = true;
      text += "\n(killed after " + std::to_string(timeoutSec) + " seconds)\n";
    }
    // A descendant may hold the pipe open after the program has ended; with a timeout of 60
    // seconds the loop gives up on it after 65.
    if (ended && std::chrono::steady_clock::now() > end + std::chrono::seconds(5)) break;
  }
  if (listener >= 0) ::close(listener);
  ::close(out[0]);
  if (gated != nullptr) *gated = count;
  if (output != nullptr) *output = text;
  if (listener < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed at the deadline by SIGKILL (9) returns 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

FolderGateServer::FolderGateServer(const std::string& socketPath) {
  m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminator, which is copied too. On this or any other failure
  // no thread starts and Connected stays false.
  if (m_socket < 0 || socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::bind(m_socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_socket, 1) != 0) {
    ::close(m_socket);
    m_socket = -1;
    return;
  }
  m_thread = std::thread([this] { Run(); });
}

FolderGateServer::~FolderGateServer() {
  // The order matters: Run polls m_socket until it sees the stop flag, so the socket is closed
  // only after the join.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_socket >= 0) ::close(m_socket);
}

void FolderGateServer::Arm(const std::string& prefix, const std::function<void()>& action) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_prefix = prefix;
  m_action = action;
  // Resetting the count opens the gate again, so one server can be armed several times in turn.
  m_gated = 0;
}

int FolderGateServer::Gated() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_gated;
}

void FolderGateServer::Run() {
  int connection = -1;
  // Only one connection is taken, so each server serves a single program.
  while (!m_stop && connection < 0) {
    struct pollfd wait = {m_socket, POLLIN, 0};
    if (::poll(&wait, 1, 50) > 0) connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (connection < 0) return;
  const int listener = ReceiveDescriptor(connection);
  const char ready = 'r';
  // The byte goes back only after the listener has arrived, which tells the sender that its
  // makings will be served.
  const bool told = listener >= 0 && ::write(connection, &ready, 1) == 1;
  ::close(connection);
  if (!told) {
    if (listener >= 0) ::close(listener);
    return;
  }
  m_connected = true;
  while (!m_stop) {
    struct pollfd wait = {listener, POLLIN, 0};
    if (::poll(&wait, 1, 50) <= 0) continue;
    if ((wait.revents & POLLIN) != 0) {
      // The arm as it stands; the action runs outside the lock.
      std::string prefix;
      std::function<void()> action;
      int count = 1;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        prefix = m_prefix;
        action = m_action;
        count = m_gated;
      }
      // While nothing is armed, a count of 1 makes Serve skip the gate but still let the making go
      // on.
      if (!action) count = 1;
      const int before = count;
      Serve(
          listener, [&prefix](const std::string& last) { return last.rfind(prefix, 0) == 0; },
          action, count);
      if (count != before) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gated = count;
      }
    }
    // Checked after serving, because a pending request and a hang-up can be reported together.
    if ((wait.revents & (POLLHUP | POLLERR)) != 0) break;
  }
  ::close(listener);
}

}  // namespace kwtest
