// The UNIX setup library: the platform's library that puts the base software
// on a UNIX client over SSH (first install) or repairs its packages. The
// update library loads it at run time by absolute path,
// "<install home>/lib/libKwUnixSetup.so", and calls its one entry.
//
// Both sides build against this header: the entry has C linkage (so that
// dlsym finds it by its plain name) and C++ argument types.
#pragma once

#include <string>
#include <vector>

// File name of the setup library and the folder of the install home it is
// loaded from.
#define KW_UNIX_SETUP_LIBRARY "libKwUnixSetup.so"
#define KW_UNIX_SETUP_FOLDER "lib"
// Name of the entry.
#define KW_PUSH_INSTALL_ENTRY "KwPushInstall"

// Sizes of the two character buffers the caller hands over.
enum { KW_PUSH_RESULT_SIZE = 3072, KW_PUSH_INSTALL_DIR_SIZE = 5120 };

extern "C" {

// Installs (or repairs) the platform on a UNIX client.
//   host          client host to reach
//   user          account on the client
//   password      its password in clear ("" when none)
//   seedFolder    folder of the seed packages on this machine ("/" separators)
//   inputFile     the installer's input file on this machine
//   result        out: KW_PUSH_RESULT_SIZE bytes of result text
//   installDir    in/out: KW_PUSH_INSTALL_DIR_SIZE bytes, the install
//                 directory as a NUL-terminated text, rest zero
//   sshPort       SSH port ("" for the default)
//   sshKeyFile    private key file ("" when none)
//   passPhrase    pass phrase of the key in clear ("" when none)
//   packageList   packages selected for the install ("" when none)
//   stdErr        out: standard error of the work
//   stdOut        out: standard output of the work
//   instance      installed instance to repair ("" for a first install)
//   packageIds    packages to install or repair, in order
//   jobId         the job
//   clientName    the client's name in the job manager
//   upNumber      update-pack number (0 when none)
//   upTransId     update-pack transaction id (0 when none)
// Returns 0 on success, else a job event id or a negative code.
int KwPushInstall(const char* host, const char* user, const char* password, const char* seedFolder,
                  const char* inputFile, char* result, char* installDir, const char* sshPort,
                  const char* sshKeyFile, const char* passPhrase, const char* packageList,
                  std::string& stdErr, std::string& stdOut, const char* instance,
                  const std::vector<unsigned>& packageIds, int jobId, const std::string& clientName,
                  int upNumber, int upTransId);
}

// The entry's type, for the pointer that dlsym returns.
using KwPushInstallFn = decltype(&KwPushInstall);
