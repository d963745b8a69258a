// A program run whose making of one folder passes a gate: the program's first
// mkdir (or mkdirat) of a path whose last component is the name waits while
// an action of the test runs, then goes on. The action lands exactly between
// the steps of the program around that folder (a root it holds renamed away
// before it makes a folder below it), with no race to win.
//
//   std::string output;
//   int gated = 0;
//   const int rc = kwtest::RunProgramWithFolderGate(
//       {program, "--init"}, {"KW_HOST_ROOT=" + root}, "log",
//       [&] { ... rename the root away ... }, &gated, &output, 60);
//
// The program starts under a seccomp filter (set in the child before it
// runs the program) that hands each of its folder makings to this process,
// which reads the path from the program's memory and lets every one go on as
// it came.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kwtest {

// Runs argv (argv[0] a path) with the environment of this process and env
// ("NAME=value") added, its output and errors (at most 64 KiB) into output
// when given; killed after timeoutSec seconds. gated counts the makings that
// met the gate (0 or 1). Returns the exit code, 128 + the signal that ended
// it, or -1 when it could not be run or the filter could not be set.
int RunProgramWithFolderGate(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& name,
                             const std::function<void()>& action, int* gated, std::string* output,
                             int timeoutSec);

// The same gate for a program started elsewhere (a test host's service,
// started through tests/gatedstart/kwgatedstart with socketPath): listens on
// the UNIX socket socketPath, takes the listener the program sends, and
// serves its folder makings on a thread of its own until it goes; once armed,
// the action runs at the next making of a folder whose last name begins with
// prefix (once an arm). The program must end before this object goes (its
// makings fail once no one serves them).
class FolderGateServer {
 public:
  explicit FolderGateServer(const std::string& socketPath);
  ~FolderGateServer();
  FolderGateServer(const FolderGateServer&) = delete;
  FolderGateServer& operator=(const FolderGateServer&) = delete;
  void Arm(const std::string& prefix, const std::function<void()>& action);
  // Whether a program handed its makings over.
  bool Connected() const { return m_connected; }
  // The makings that met the gate since it was armed (0 or 1).
  int Gated() const;

 private:
  void Run();
  mutable std::mutex m_mutex;
  std::string m_prefix;
  std::function<void()> m_action;
  int m_gated = 0;
  int m_socket = -1;
  std::atomic<bool> m_stop{false}, m_connected{false};
  std::thread m_thread;
};

}  // namespace kwtest
