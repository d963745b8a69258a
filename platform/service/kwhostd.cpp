// kwhostd: the communication service of one host.
//
// Serves the host root named by KW_HOST_ROOT: listens on this host's address
// and port from the host table (hosts.tbl under the host root), and runs every
// attached session in the library entry named by its keys (registry section
// "CommServer/Libraries"). Stops cleanly on SIGTERM or SIGINT.
//
// While it serves, kwhost::Path("run/kwhostd.ready") holds its process id and
// listening address; the file is removed when it stops.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/KwHost.h"
#include "platform/KwHostService.h"
#include "platform/KwSafePath.h"

namespace {

kwnet::HostService* g_service = nullptr;

void OnSignal(int) {
  if (g_service) g_service->RequestStop();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: kwhostd\n"
          "Serves the host root named by KW_HOST_ROOT (default $HOME/.kwhost) until SIGTERM.\n"
          "The host root holds the host table (hosts.tbl) and the registry with the\n"
          "library entries (section CommServer/Libraries).\n");
      return 0;
    }
    std::fprintf(stderr, "kwhostd: unknown argument %s (try --help)\n", argv[i]);
    return 2;
  }

  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);

  kwnet::HostService service;
  std::string error;
  if (!service.Start(error)) {
    std::fprintf(stderr, "kwhostd: cannot serve host root %s: %s\n", kwhost::Root().c_str(), error.c_str());
    return 1;
  }
  g_service = &service;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  const kwnet::HostEntry& self = service.Self();
  std::string listen = self.address + ":" + std::to_string(self.port);
  std::string ready = kwhost::Path("run/kwhostd.ready");
  kwhost::EnsureDir(kwhost::Path("run"));
  kwsafe::WriteFileAtomic(ready, std::to_string(::getpid()) + " " + listen + "\n");

  std::printf("kwhostd: host [%s] (client [%s]) listening on %s\n", self.mangledName.c_str(), self.clientName.c_str(),
              listen.c_str());
  std::printf("kwhostd: host root %s\n", kwhost::Root().c_str());
  std::printf("kwhostd: logs in %s\n", kwhost::Path("log").c_str());
  std::fflush(stdout);

  service.Run();

  ::unlink(ready.c_str());
  g_service = nullptr;
  std::printf("kwhostd: stopped\n");
  std::fflush(stdout);
  return 0;
}
