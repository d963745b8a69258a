// kwhostd: the communication service of one host.
//
// Serves the host root named by KW_HOST_ROOT: listens on this host's address
// and port from the host table (hosts.tbl under the host root), and runs every
// attached session in the library entry named by its keys (registry section
// "CommServer/Libraries"). Stops cleanly on SIGTERM or SIGINT.
//
// While it serves, kwhost::Path("run/kwhostd.ready") holds its process id and
// listening address; the file is removed when it stops.
//
// kwhostd --init --library <path> [--address <a>] [--port <p>] prepares a
// host root that has no host table yet as a standalone host: a host table of
// this one host (the Mainhost, on 127.0.0.2:47010 unless given), its names in
// the registry, the library's keys of both the client and the Mainhost service
// pointing at the library, an empty software cache, and a copy of the helper
// program ManageFilesAsUser (installed beside kwhostd) in the install home.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/KWPlatformInfo.h"
#include "platform/KwHost.h"
#include "platform/KwHostService.h"
#include "platform/KwHostTable.h"
#include "platform/KwNetConfig.h"
#include "platform/KwSafePath.h"

namespace {

kwnet::HostService* g_service = nullptr;

void OnSignal(int) {
  if (g_service) g_service->RequestStop();
}

// The helper program installed beside this one.
std::string HelperBesideThisProgram() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "ManageFilesAsUser";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "ManageFilesAsUser";
}

// Prepares a standalone host root (see the head of this file).
int InitHostRoot(const std::string& library, const std::string& address,
                 const std::string& portText) {
  std::string table = kwnet::HostTablePath();
  if (::access(table.c_str(), F_OK) == 0) {
    std::printf("kwhostd: host root %s is already set up\n", kwhost::Root().c_str());
    return 0;
  }
  uint32_t addressBE = 0;
  if (!kwnet::ParseLoopbackAddress(address, addressBE)) {
    std::fprintf(stderr, "kwhostd: %s is not an address inside 127.0.0.0/8\n", address.c_str());
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (!end || *end || port < 1 || port > 65535) {
    std::fprintf(stderr, "kwhostd: invalid port %s\n", portText.c_str());
    return 2;
  }
  if (library.empty() || library[0] != '/' || ::access(library.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "kwhostd: the library must be an absolute path of a readable file: %s\n",
                 library.c_str());
    return 2;
  }
  if (!kwhost::EnsureDir(kwhost::Root()) || !kwhost::EnsureDir(kwhost::Path("SoftwareCache")) ||
      !kwhost::EnsureDir(kwhost::Path("log"))) {
    std::fprintf(stderr, "kwhostd: cannot create the folders of %s\n", kwhost::Root().c_str());
    return 1;
  }
  // The library runs its helper program from the install home of this host.
  std::string helper = HelperBesideThisProgram();
  if (!kwhost::InstallHelperProgram(helper, kwhost::Path("install"))) {
    std::fprintf(stderr, "kwhostd: cannot place the helper program %s in %s\n", helper.c_str(),
                 kwhost::Path("install/Base").c_str());
    return 1;
  }
  KWPlatformInfo info;
  std::string hostName = info.getLocalHostName();
  std::string clientName = info.getLocalClientName();
  if (hostName.empty()) hostName = "localhost";
  if (clientName.empty()) clientName = hostName.substr(0, hostName.find('.'));
  kwnet::HostEntry self;
  self.mangledName = MangleHostName(hostName, clientName);
  self.clientName = clientName;
  self.address = address;
  self.addressBE = addressBE;
  self.port = static_cast<uint16_t>(port);
  self.platformType = 1;
  self.isMainhost = true;
  bool ok = info.setString("Base", "sHostName", hostName) &&
            info.setString("Base", "sClientName", clientName) &&
            info.setString("Base", "sPhysicalMachine", clientName) &&
            info.setString("Base", "sMainhostHostName", self.mangledName) &&
            info.setNumber("Base", "nPlatformType", 5) &&
            info.setString(kwnet::kLibrariesSection, "sLNPATCHUPDATECLIENT", library) &&
            info.setString(kwnet::kLibrariesSection, "sLPUPDATEPATCHES", "LocalSPDataReqHandler") &&
            info.setString(kwnet::kLibrariesSection, "sLNPATCHUPDATESERVER", library) &&
            info.setString(kwnet::kLibrariesSection, "sLPREMOTEUPDATEMSGHANDLER",
                           "LocalSPDataReqHandler");
  // The table last: its presence marks a host root that is set up.
  ok = ok && kwsafe::WriteFileAtomic(table, kwnet::HostTable::Format({self}));
  if (!ok) {
    std::fprintf(stderr, "kwhostd: cannot write the registry or the host table of %s\n",
                 kwhost::Root().c_str());
    return 1;
  }
  std::printf("kwhostd: set up host root %s: host [%s] on %s:%ld, library %s\n",
              kwhost::Root().c_str(), self.mangledName.c_str(), address.c_str(), port,
              library.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool init = false;
  std::string library, address = "127.0.0.2", port = "47010";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "usage: kwhostd\n"
          "       kwhostd --init --library <path> [--address <127.x.y.z>] [--port <port>]\n"
          "Serves the host root named by KW_HOST_ROOT (default $HOME/.kwhost) until SIGTERM.\n"
          "The host root holds the host table (hosts.tbl) and the registry with the\n"
          "library entries (section CommServer/Libraries). --init prepares a host root\n"
          "without a host table as a standalone host and exits.\n");
      return 0;
    }
    if (a == "--init") {
      init = true;
    } else if ((a == "--library" || a == "--address" || a == "--port") && i + 1 < argc) {
      (a == "--library" ? library : a == "--address" ? address : port) = argv[++i];
    } else {
      std::fprintf(stderr, "kwhostd: unknown argument %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (init) return InitHostRoot(library, address, port);

  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);

  kwnet::HostService service;
  std::string error;
  if (!service.Start(error)) {
    std::fprintf(stderr, "kwhostd: cannot serve host root %s: %s\n", kwhost::Root().c_str(),
                 error.c_str());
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

  std::printf("kwhostd: host [%s] (client [%s]) listening on %s\n", self.mangledName.c_str(),
              self.clientName.c_str(), listen.c_str());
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
