// Test installers: small programs placed where the library looks for the
// platform's installers and tools ("silent_install", "kwpkgrm",
// "InstallUpdates", "RemoveUpdates", "detect", "GlusterCommon.sh",
// "GlusterPreReqCheck.sh"). Each records how it was run and exits with the
// code the test chose.
//
//   kwtest::TestInstaller installer(folder.Sub("installer-record"));
//   ASSERT_TRUE(installer.Place(home + "/installer/silent_install"));
//   installer.SetExitCode(3);
//   ... the library runs it ...
//   std::vector<kwtest::InstallerRun> runs = installer.Runs();
//   runs[0].argv   // {"<home>/installer/silent_install", "-p", "<answer file>", ...}
//   runs[0].workDir, runs[0].files["<answer file>"]  // a copy of the answer file
//
// A placed program is a /bin/sh script (mode 0755) that starts the built
// recording program (tests/testinstaller) with its record folder, its own
// path and its arguments, so it runs directly, from an argument vector, from
// its descriptor and under "/bin/sh -x" alike; PlaceCompiled places a copy of
// the recording program instead. Every run is recorded in the
// record folder: its argument vector (the program path first, as it was
// started, or the path its descriptor names), its working
// folder and a copy of every argument that named a regular file (the answer
// or configuration file) plus the files named with AlsoCopy. The exit code,
// standard output and standard error come from the record folder and may be
// changed between runs; several programs may share one TestInstaller (and
// then its exit code and output).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kwtest {

struct InstallerRun {
  std::vector<std::string> argv;  // program path first, as started
  // The program path as the script read it ($0; a compiled one's argv[0]):
  // "/dev/fd/<n>" when a script was started from its descriptor (argv[0] is
  // then the path that descriptor names).
  std::string startedAs;
  // Whether it was started from its descriptor.
  bool FromDescriptor() const { return startedAs.compare(0, 8, "/dev/fd/") == 0; }
  std::string workDir;                       // working folder of the run
  std::map<std::string, std::string> files;  // path as named -> its content at the run
  // The program's file name (the last component of argv[0]).
  std::string Program() const;
  // The content of the copied file named path; "" when none was copied.
  std::string File(const std::string& path) const;
};

class TestInstaller {
 public:
  // Records into recordDir (created with its parents); exit code 0 and no
  // output until set.
  explicit TestInstaller(std::string recordDir);

  // Places a recording program at path (parents created, mode 0755,
  // replacing what was there). False when it cannot be written.
  bool Place(const std::string& path) const;
  // The same with a compiled program (a copy of the recorder, its record
  // folder named in "<path>.record"): it records argv[0] as the program path.
  bool PlaceCompiled(const std::string& path) const;
  // The exit code of the following runs.
  bool SetExitCode(int code) const;
  // What the following runs print on standard output and standard error.
  bool SetOutput(const std::string& out, const std::string& err = std::string()) const;
  // Further files (absolute, or relative to the run's working folder, or
  // "{dir}/<name>" for a file beside the program as started) that the
  // following runs copy, e.g. the list files a configuration file names.
  bool AlsoCopy(const std::vector<std::string>& paths) const;

  // The complete runs so far, in the order they began.
  std::vector<InstallerRun> Runs() const;
  // Waits (real time) until at least count runs are complete; the runs then
  // (fewer when the wait ran out).
  std::vector<InstallerRun> WaitForRuns(size_t count, int waitMs = 30000) const;
  // Forgets the runs recorded so far.
  void ClearRuns() const;

  // The built recording program.
  static std::string RecorderPath();

 private:
  std::string m_recordDir;
};

}  // namespace kwtest
