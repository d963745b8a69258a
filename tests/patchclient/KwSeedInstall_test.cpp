// The UNIX first install and repair, end to end: this process plays the
// Mainhost (or client2, a peer that is not the Mainhost) and sends the
// seed-install request to client1, which runs the update library under its
// host service. client1 loads the test setup library (tests/unixsetup) from
// its install home; that library records the nineteen arguments it gets,
// with the mode and text of the input file, and returns the code a test
// writes beside it. The fake Mainhost records the job-manager events.
// Passwords are enciphered with client1's own key (KWPassword).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EntryTestUtil.h"
#include "patchclient/CKwPatchesUpdateDBClient.h"
#include "platform/KWPassword.h"
#include "platform/KwHost.h"
#include "platform/KwMessages.h"
#include "support/TempHostRoot.h"
#include "support/SetUpFiles.h"

namespace {

using clienttest::Count;
using clienttest::Exists;
using kwtest::FakeMH;
using UpdatePatches::SeedUnixClientReq;

// Event ids, compared with the second value of the pairs Events returns. kStarted comes first in
// every non-empty list these tests expect; kFailed and kRepaired appear only as the closing event.
const int kStarted = 0x44000098;
const int kFailed = 0x440000b8;
const int kRepaired = 0x44000150;

std::string SetupLibraryPath() {
  return std::string(KW_TEST_BINARY_DIR) + "/tests/unixsetup/libKwUnixSetup.so";
}

// An empty read counts as a failure, so a source without content stops the test here. The mode is
// set by hand because only the text is carried over. As the result is a copy, a test can unlink or
// replace it without touching the built library.
bool CopyFile(const std::string& from, const std::string& to) {
  std::string content = kwtest::ReadTextFile(from);
  return !content.empty() && kwtest::WriteTextFile(to, content) && ::chmod(to.c_str(), 0755) == 0;
}

// One call of the setup library as it recorded it.
using Call = std::map<std::string, std::string>;

// Reads the record as "key=value" lines, with a line "end" closing each call. An empty record
// gives no calls, and keys after the last "end" are dropped, so a call that was not fully recorded
// is not counted.
std::vector<Call> Calls(const std::string& recordFile) {
  std::vector<Call> calls;
  Call current;
  std::string text = kwtest::ReadTextFile(recordFile);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line feed is still taken: at then becomes text.size() + 1 and the loop
    // ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line == "end") {
      calls.push_back(current);
      current.clear();
      continue;
    }
    // Only the first '=' divides the line, so a value may hold more of them: "passPhrase=a=b"
    // gives the key passPhrase with the value "a=b". A line without '=' is skipped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) current[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return calls;
}

// A test builds a request with FirstInstall or Repair, changes what it is about, and passes it to
// Send, which returns once the run has ended. Only then are the library's record, the input file
// and the log read; Events does its own waiting, as the job manager's records are kept on another
// host.
class SeedInstall : public entrytest::PatchHostsTest {
 protected:
  // The order matters: home is built from clientRoot after the hosts are started, and the key file
  // must exist before Encipher can use it. ASSERT_NO_FATAL_FAILURE is needed because a fatal
  // failure inside StartHosts would otherwise end only that function.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHosts());
    home = clientRoot + "/install";
    ASSERT_TRUE(CopyFile(SetupLibraryPath(), LibraryFolder() + "/libKwUnixSetup.so"));
    kit->Use("client1");
    ASSERT_TRUE(KWPassword::WriteNewKeyFile(KWPassword::KeyFilePath()));
    // The blank, quote, semicolon and $( ) are characters a shell would act on, so a password that
    // passed through a command line unquoted would not arrive as it was sent.
    passwordCipher = Encipher("pa ss\"wd;$(x)");
  }

  std::string LibraryFolder() const { return home + "/lib"; }
  std::string RecordFile() const { return LibraryFolder() + "/KwPushInstall.record"; }
  // Each job has a folder of its own: job 41 gives <home>/SeedInstall/41/standbyMH-input.xml.
  std::string InputFile(unsigned job) const {
    return home + "/SeedInstall/" + std::to_string(job) + "/standbyMH-input.xml";
  }
  // The code stays in force for later runs of the same test until it is written again. A failed
  // ASSERT here ends only this helper, not the test that called it.
  void ReturnCode(const std::string& code) {
    ASSERT_TRUE(kwtest::WriteTextFile(LibraryFolder() + "/KwPushInstall.code", code));
  }

  // Enciphered with client1's key.
  std::string Encipher(const std::string& clear) {
    // The host is chosen again because tests call this after SetUp too, when another host may be
    // the current one.
    kit->Use("client1");
    KWPassword password;
    std::string cipher;
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(password.encrypt(clear, cipher)) << password.keyError();
    return cipher;
  }

  // The installer parameters of a first install.
  static KWInstallManager::ClientSetup Parameters() {
    // Builds the same values on every call, so a test can serialize a second copy and compare it
    // with the input file client1 wrote.
    KWInstallManager::ClientSetup setup;
    setup.setInstance("Instance001");
    KWInstallManager::InstallType type;
    type.setInstallType(1);
    setup.setInstallType(type);
    return setup;
  }

  // The base request that tests alter one field at a time. It carries no version and no package
  // list, so a test that is about those must set them.
  SeedUnixClientReq FirstInstall(unsigned job) {
    SeedUnixClientReq request;
    request.setJobId(job);
    request.setClientHostName("new1.kwtest");
    request.setUserName("root");
    request.setPassword(passwordCipher);
    request.setSshKeyPassPhrase("");
    request.setInstallDirectory("/opt/kw");
    // A folder that does not exist: the first-install test checks that it is still absent after
    // the run, which shows that this path is not used for writing.
    request.setInputFilePath(kit->Folder() + "/elsewhere/standbyMH-input.xml");
    request.setClientName("new1");
    request.setSeedFolder("\\srv\\seed\\unix");
    request.setSshPort("22");
    request.setSshKeyFilePath("");
    request.setInstallerParameters(Parameters());
    return request;
  }

  // Host, instance and packages differ from those of a first install, so a test can tell which
  // source a value came from: the request still names new1.kwtest, while the composition names
  // rep.kwtest.
  SeedUnixClientReq Repair(unsigned job) {
    SeedUnixClientReq request = FirstInstall(job);
    KWInstallManager::ClientSetup setup = Parameters();
    setup.setInstance("Instance002");
    KWInstallManager::InstallOptions options;
    options.setRepairMode(1);
    setup.setInstallOptions(options);
    KwEntities::ClientEntity entity;
    entity.setClientId(9);
    entity.setHostName("rep.kwtest");
    App::Client client;
    client.setClientEntity(entity);
    App::ClientInfo info;
    info.setClient(client);
    KWInstallManager::Components components;
    for (int id : {1121, 1306}) {
      KWInstallManager::PackageInformation package;
      package.setPackageId(id);
      components.addPackages(package);
    }
    KWInstallManager::ClientsComposition composition;
    composition.setClientInfo(info);
    composition.setComponents(components);
    setup.addClientsComposition(composition);
    request.setInstallerParameters(setup);
    return request;
  }

  // Sends the request from a host, checks the answer and waits until the
  // run on client1 has ended.
  void Send(SeedUnixClientReq& request, const std::string& from = "mh", int errorCode = 0) {
    // Counted before the request goes out, so that a fast run cannot be missed: with two runs
    // already finished, the wait below is for a third line.
    const size_t before = Finished();
    std::unique_ptr<CKwNetwork> session = Open(from, request.getJobId());
    ASSERT_TRUE(session);
    std::unique_ptr<CNMessageBase> answer = Ask(*session, request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->getTagID(), UpdatePatches::GenericResponse::kTag);
    EXPECT_EQ(answer->getint64(entrytest::kFieldErrorCode), errorCode);
    session->Disconnect(30);
    // A request answered with an error starts no run, so there would be no closing line to wait
    // for.
    if (errorCode == 0) {
      ASSERT_TRUE(WaitForClientLog("JM status as", before + 1));
    }
  }

  // The phrase is shared by the "Not updating the JM status as" and "Updating the JM status as"
  // lines, so it counts runs that succeeded and runs that failed. Send relies on it appearing at
  // the end of a run.
  size_t Finished() const { return Count(ClientLog(), "JM status as"); }

  // Events the job manager received for a job (job type, event).
  std::vector<std::pair<long long, long long>> Events(long long job, size_t expected) {
    // Reads all the records again up to 400 times with 10 ms between, about four seconds. When
    // time runs out it returns what it has, and the caller's comparison then shows the difference.
    std::vector<std::pair<long long, long long>> out;
    for (int round = 0; round < 400; ++round) {
      out.clear();
      for (const auto& r : FakeMH::Records(mhRoot, "xml")) {
        std::unique_ptr<CNMessageBase> m(FakeMH::Decode(r));
        // Records that do not decode give a null pointer and are passed over, as are other
        // messages and other jobs.
        if (m && m->getTagID() == UpdatePatches::UpdateJMStatus::kTag &&
            m->getint64(UpdatePatches::UpdateJMStatus::kFieldJobId) == job)
          out.push_back({m->getint64(UpdatePatches::UpdateJMStatus::kFieldJobType),
                         m->getint64(UpdatePatches::UpdateJMStatus::kFieldEventId)});
      }
      // With >= a surplus event already recorded is returned as well and makes the comparison
      // fail. An expected count of 0 returns after a single look.
      if (out.size() >= expected) break;
      ::usleep(10000);
    }
    return out;
  }

  // The install home of client1, set in SetUp once the hosts' folders are known.
  std::string home;
  std::string passwordCipher;
};

TEST_F(SeedInstall, AFirstInstallCallsTheSetupLibraryWithItsNineteenArguments) {
  SeedUnixClientReq request = FirstInstall(41);
  UpdatePatches::FullVersion version;
  // Setting a service pack version, even a default one, is what lets the update pack's 3 and 77
  // through; the repair test leaves it out and gets 0 and 0.
  version.setSpVersion(UpdatePatches::SPVersion());
  UpdatePatches::UpdatePack pack;
  pack.setPackNumber(3);
  pack.setTransactionId(77);
  version.setUpdatePack(pack);
  request.setVersion(version);
  request.setPackageList("1121,1306");
  Send(request);

  std::vector<Call> calls = Calls(RecordFile());
  ASSERT_EQ(calls.size(), 1u);
  // Not const, because operator[] on a map adds an empty value for a key that was not recorded.
  Call& call = calls[0];
  EXPECT_EQ(call["host"], "new1.kwtest");
  EXPECT_EQ(call["user"], "root");
  EXPECT_EQ(call["password"], "pa ss\"wd;$(x)");
  EXPECT_EQ(call["seedFolder"], "/srv/seed/unix");
  EXPECT_EQ(call["inputFile"], InputFile(41));
  EXPECT_EQ(call["installDir"], "/opt/kw");
  EXPECT_EQ(call["installDirRestZero"], "yes");
  EXPECT_EQ(call["sshPort"], "22");
  EXPECT_EQ(call["sshKeyFile"], "");
  EXPECT_EQ(call["passPhrase"], "");
  EXPECT_EQ(call["packageList"], "1121,1306");
  // A first install passes no instance although its parameters name Instance001, and the package
  // ids expected next are not taken from the request either.
  EXPECT_EQ(call["instance"], "");
  EXPECT_EQ(call["packageIds"], "1002,1003");
  EXPECT_EQ(call["jobId"], "41");
  EXPECT_EQ(call["clientName"], "new1");
  EXPECT_EQ(call["upNumber"], "3");
  EXPECT_EQ(call["upTransId"], "77");

  // The input file: the installer parameters, private, in the fixed folder;
  // nothing at the path the request named.
  std::string expected;
  ASSERT_EQ(Parameters().serialize(expected), 0);
  EXPECT_EQ(kwtest::ReadTextFile(InputFile(41)), expected);
  // The mode is the one the library saw during its call, not one read afterwards.
  EXPECT_EQ(call["inputFileMode"], "0600");
  struct stat st;
  ASSERT_EQ(::stat((home + "/SeedInstall").c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home + "/SeedInstall/41").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Exists(kit->Folder() + "/elsewhere"));

  // A first install that succeeded reports its start only.
  EXPECT_EQ(Events(41, 1), (std::vector<std::pair<long long, long long>>{{3, kStarted}}));
  EXPECT_EQ(Count(ClientLog(), "Not updating the JM status as FS core package install succeeded."),
            1u);
  // The clear password never reaches the log.
  EXPECT_EQ(Count(ClientLog(), "pa ss\"wd"), 0u);
}

TEST_F(SeedInstall, ARepairNamesTheCompositionsHostInstanceAndPackages) {
  SeedUnixClientReq request = Repair(42);
  request.setSshKeyPassPhrase(Encipher("phrase"), 2);
  request.setSshKeyFilePath("/root/.ssh/id_kw");
  UpdatePatches::FullVersion version;  // no service pack: no update-pack numbers
  UpdatePatches::UpdatePack pack;
  pack.setPackNumber(3);
  pack.setTransactionId(77);
  version.setUpdatePack(pack);
  request.setVersion(version);
  Send(request);

  std::vector<Call> calls = Calls(RecordFile());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["host"], "rep.kwtest");
  EXPECT_EQ(calls[0]["instance"], "Instance002");
  EXPECT_EQ(calls[0]["packageIds"], "1121,1306");
  EXPECT_EQ(calls[0]["passPhrase"], "phrase");
  EXPECT_EQ(calls[0]["sshKeyFile"], "/root/.ssh/id_kw");
  EXPECT_EQ(calls[0]["packageList"], "");
  EXPECT_EQ(calls[0]["upNumber"], "0");
  EXPECT_EQ(calls[0]["upTransId"], "0");
  // A repair reports under job type 5 where a first install uses 3, and unlike a first install it
  // also sends an event when it succeeds.
  EXPECT_EQ(Events(42, 2),
            (std::vector<std::pair<long long, long long>>{{5, kStarted}, {5, kRepaired}}));
  EXPECT_EQ(Count(ClientLog(),
                  "Repairing client host name [rep.kwtest], instance [Instance002] "
                  "with Id [9]..."),
            1u);
  // The log joins the ids with a comma and a blank, while the library gets them as "1121,1306".
  EXPECT_EQ(Count(ClientLog(), "Packages [1121, 1306] will be included in current repair job"), 1u);
}

// What the setup library returns becomes the job's final event; on a cache
// host (client1 is not the Mainhost) the two cache events are one.
TEST_F(SeedInstall, TheSetupLibrarysResultBecomesTheFinalEvent) {
  // Written once and left in place, so every case below logs the same text and the count at the
  // end equals the number of cases.
  ASSERT_TRUE(kwtest::WriteTextFile(LibraryFolder() + "/KwPushInstall.stderr", "ssh: refused"));
  struct Case {
    const char* code;
    long long event;
  };
  // The first two codes are folded into one event, -1 and 0x44000074 become the general failure,
  // and 0x44000123 passes through unchanged.
  const std::vector<Case> cases = {
      {"0x440000bf", 0x440001a7}, {"0x440000c0", 0x440001a7}, {"-1", kFailed},
      {"0x44000074", kFailed},    {"0x44000123", 0x44000123},
  };
  // Raised before use, so the cases run as jobs 51 to 55. A separate id for each keeps Events from
  // mixing the cases.
  unsigned job = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ReturnCode(c.code);
    SeedUnixClientReq request = FirstInstall(++job);
    Send(request);
    EXPECT_EQ(Events(job, 2),
              (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, c.event}}));
  }
  EXPECT_EQ(Count(ClientLog(), "Unix Seed Install Failed, STDERR[ssh: refused]"), cases.size());
  EXPECT_EQ(Count(ClientLog(), "Updating the JM status as FS core package install failed."),
            cases.size());
}

// An empty password is passed as "" without the decoder: no key is needed.
TEST_F(SeedInstall, AnEmptyPasswordNeedsNoKey) {
  // The key can go only now, after SetUp has enciphered passwordCipher with it; this request does
  // not use that cipher.
  ASSERT_EQ(::unlink((clientRoot + "/config/KWPassword.key").c_str()), 0);
  SeedUnixClientReq request = FirstInstall(43);
  request.setPassword("");
  Send(request);
  std::vector<Call> calls = Calls(RecordFile());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["password"], "");
  EXPECT_EQ(Count(ClientLog(), "Failed to decrypt"), 0u);
  EXPECT_EQ(Events(43, 1), (std::vector<std::pair<long long, long long>>{{3, kStarted}}));
}

// A password that does not decode ends the run before anything is written
// or loaded.
TEST_F(SeedInstall, APasswordThatDoesNotDecodeFailsTheJob) {
  const std::string cipher = Encipher("secret");
  std::string tampered = cipher;
  // The replacement always differs from the character it replaces: a final '0' becomes '1',
  // anything else becomes '0'. The length stays the same.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string password;
    std::string phrase;
    bool removeKey;
    const char* line;
  };
  // The case that removes the key must stay last, because the key is not put back and later cases
  // would fail for that reason instead. The pass phrase case keeps a good password so that the run
  // gets as far as the phrase.
  const std::vector<Case> cases = {
      {"changed on the way", tampered, "", false, "Failed to decrypt the passwd"},
      {"not a cipher text", "secret", "", false, "Failed to decrypt the passwd"},
      {"pass phrase changed", cipher, tampered, false, "Failed to decrypt the passphrase"},
      {"no key on the host", cipher, "", true, "Failed to decrypt the passwd"},
  };
  unsigned job = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeKey) {
      ASSERT_EQ(::unlink((clientRoot + "/config/KWPassword.key").c_str()), 0);
    }
    // Three cases share one log line, so each is checked by the increase and not by the total.
    const size_t lines = Count(ClientLog(), c.line);
    SeedUnixClientReq request = FirstInstall(++job);
    request.setPassword(c.password);
    request.setSshKeyPassPhrase(c.phrase, 2);
    Send(request);
    EXPECT_EQ(Count(ClientLog(), c.line), lines + 1);
    EXPECT_EQ(Events(job, 2),
              (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, kFailed}}));
    EXPECT_FALSE(Exists(InputFile(job)));
  }
  EXPECT_FALSE(Exists(RecordFile()));
  // This also covers the second case, where the clear word itself was sent as the password.
  EXPECT_EQ(Count(ClientLog(), "secret"), 0u);
}

TEST_F(SeedInstall, AMissingSetupLibraryOrEntryFailsTheJob) {
  ASSERT_EQ(::unlink((LibraryFolder() + "/libKwUnixSetup.so").c_str()), 0);
  SeedUnixClientReq request = FirstInstall(44);
  Send(request);
  EXPECT_EQ(Events(44, 2),
            (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, kFailed}}));
  // The expected text says KwUnixSetup.dll although the file loaded here is libKwUnixSetup.so; the
  // test holds the log to that wording.
  EXPECT_EQ(Count(ClientLog(), "Unable to obtain or load KwUnixSetup.dll with error ["), 1u);

  // A library without the entry.
  ASSERT_TRUE(CopyFile(entrytest::ProbeLibraryPath(), LibraryFolder() + "/libKwUnixSetup.so"));
  // The library now loads and the run fails one step later, at the lookup of KwPushInstall, hence
  // the different log line below.
  request = FirstInstall(45);
  Send(request);
  EXPECT_EQ(Events(45, 2),
            (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, kFailed}}));
  EXPECT_EQ(Count(ClientLog(),
                  "Unable to obtain address of procedure KwPushInstall() from "
                  "KwUnixSetup.dll with error ["),
            1u);
}

// Only the Mainhost may ask; bad names and paths are refused before anything
// is written or loaded.
TEST_F(SeedInstall, BadRequestsAreRefusedAndNothingRuns) {
  VouchForClient2();
  SeedUnixClientReq fromPeer = FirstInstall(70);
  // The peer is turned away in the answer itself, with error code 1, so Send does not wait for a
  // run.
  Send(fromPeer, "client2", 1);
  EXPECT_EQ(Count(ClientLog(), "Request [SeedUnixClient] from"), 1u);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(SeedUnixClientReq&);
  };
  // Each case spoils one field of an otherwise good request, so a refusal has a single cause. In
  // "ro\x01ot" the hex escape ends before the 'o', which is no hex digit.
  const std::vector<Case> cases = {
      {"host with a blank", [](SeedUnixClientReq& r) { r.setClientHostName("a b"); }},
      {"host as an option", [](SeedUnixClientReq& r) { r.setClientHostName("-oProxyCommand=x"); }},
      {"host with a line feed", [](SeedUnixClientReq& r) { r.setClientHostName("a\nb"); }},
      {"user with ..", [](SeedUnixClientReq& r) { r.setUserName("../root"); }},
      {"user with a control", [](SeedUnixClientReq& r) { r.setUserName("ro\x01ot"); }},
      {"client name as a path", [](SeedUnixClientReq& r) { r.setClientName("/etc/x"); }},
      {"seed folder with ..", [](SeedUnixClientReq& r) { r.setSeedFolder("/srv/../etc"); }},
      {"seed folder relative", [](SeedUnixClientReq& r) { r.setSeedFolder("seed"); }},
      {"key file with ..", [](SeedUnixClientReq& r) { r.setSshKeyFilePath("/root/../../x"); }},
      {"install directory with a line feed",
       [](SeedUnixClientReq& r) { r.setInstallDirectory("/opt/kw\nX=1"); }},
      {"install directory too long",
       [](SeedUnixClientReq& r) { r.setInstallDirectory("/" + std::string(5200, 'a')); }},
      {"port with a command", [](SeedUnixClientReq& r) { r.setSshPort("22;id"); }},
      {"package list with a control", [](SeedUnixClientReq& r) { r.setPackageList("1\r2"); }},
  };
  unsigned job = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedUnixClientReq request = FirstInstall(++job);
    c.change(request);
    const size_t refusals = Count(ClientLog(), "Seed install refused:");
    // Unlike the peer's request, these are answered with error code 0: the refusal comes in the
    // run, which still reports its start and then its failure.
    Send(request);
    EXPECT_EQ(Count(ClientLog(), "Seed install refused:"), refusals + 1);
    EXPECT_EQ(Events(job, 2),
              (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, kFailed}}));
    EXPECT_FALSE(Exists(home + "/SeedInstall/" + std::to_string(job)));
  }
  EXPECT_FALSE(Exists(RecordFile()));
  // Job 70 belongs to the peer's request alone, as the cases use 71 to 83.
  EXPECT_TRUE(Events(70, 0).empty());
}

// The input file's folder behind a link: one that stays inside the install
// home is followed, the input file written where it leads; one that leads out
// fails the job with the line that names it, and nothing is written there.
TEST_F(SeedInstall, TheInputFolderIsFollowedThroughALinkOnlyInsideTheHome) {
  const std::string inside = home + "/SeedInputs";
  ASSERT_TRUE(kwtest::MakeFolders(inside));
  ASSERT_EQ(::chmod(inside.c_str(), 0700), 0);
  // The target is relative and resolves from the folder holding the link, so it stays in the
  // install home.
  ASSERT_EQ(::symlink("SeedInputs", (home + "/SeedInstall").c_str()), 0);
  SeedUnixClientReq request = FirstInstall(45);
  Send(request);
  EXPECT_EQ(Events(45, 1), (std::vector<std::pair<long long, long long>>{{3, kStarted}}));
  EXPECT_TRUE(Exists(inside + "/45/standbyMH-input.xml"));
  ::unlink(RecordFile().c_str());

  const std::string elsewhere = kit->Folder() + "/elsewhere";
  ASSERT_TRUE(kwtest::MakeFolders(elsewhere));
  // Removes the link only; SeedInputs and the first job's input file remain.
  ASSERT_EQ(::unlink((home + "/SeedInstall").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/SeedInstall").c_str()), 0);
  request = FirstInstall(46);
  Send(request);
  EXPECT_EQ(Events(46, 2),
            (std::vector<std::pair<long long, long long>>{{3, kStarted}, {3, kFailed}}));
  EXPECT_EQ(Count(ClientLog(), "Failed to create input file ["), 1u);
  // The line gives both the link and where it leads, so the refusal can be traced to the folder at
  // fault.
  EXPECT_EQ(Count(ClientLog(), "Refusing link [" + home + "/SeedInstall] to [" + elsewhere + "]"),
            1u);
  EXPECT_FALSE(Exists(elsewhere + "/46"));
}

}  // namespace
