// Starts a program under a gate on its folder makings:
//   kwgatedstart <socket> <program> [arguments...]
// sets a seccomp filter that hands each mkdir and mkdirat of this process
// (and of the program it becomes, and its threads) to a listener, sends the
// listener to the test listening on the UNIX socket, and runs the program in
// its place (the same process). The test reads each path and lets every
// making go on (support/ProgramGate.h, FolderGateServer).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/SeccompListener.h"

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socket < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) return 125;
  std::strcpy(address.sun_path, argv[1]);
  if (::connect(socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
    return 125;
  const int listener = kwtest::FilterFolderMakings();
  if (listener < 0 || !kwtest::SendDescriptor(socket, listener)) return 126;
  // The test holds the listener now; the answer says it serves it.
  char ready = 0;
  if (::read(socket, &ready, 1) != 1) return 126;
  ::close(listener);
  ::close(socket);
  ::execv(argv[2], argv + 2);
  return 127;
}
