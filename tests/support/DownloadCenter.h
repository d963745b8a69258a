// A download center on loopback for tests: nginx serving a folder over HTTP
// and HTTPS, the test CA its certificates come from, and a scripted server
// for the faults nginx will not produce on request.
//
//   kwtest::TestCA ca(host.Sub("pki"));                 // openssl, made now
//   kwtest::NginxCenter center(host.Sub("nginx"), dcRoot, ca);
//   center.HttpServer();    // "127.0.0.1:<port>"   (plain HTTP)
//   center.HttpsServer();   // "localhost:<port>"   (certificate for "localhost")
//   // folder/access.log: one line "<connection number> <path>" per request
//   kwtest::ScriptedServer faults;
//   faults.Script("/short.bin", {kwtest::ScriptedServer::kCutShort, "0123456789"});
//   faults.Set("/huge.bin", {kwtest::ScriptedServer::kRepeat, "1", 0, 3ull << 30});  // 3 GiB
//   faults.Set("/endless.bin", {kwtest::ScriptedServer::kEndless, std::string(4096, 'z')});
//   faults.Server();        // "127.0.0.1:<port>"
//
// Both servers stop when their object is destroyed. Programs are started with
// an argument vector. Each server listens on ports of 127.0.0.1 that the
// kernel picked for a socket of this process (a bind to port 0), so no other
// process can hold them: the scripted server's own socket, and for nginx
// sockets it takes from this process at its start (see LoopbackBlock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kwtest {

// Runs a program (argument vector, searched in PATH) to its end; its exit
// status, or -1. Output goes to logFile when given.
int RunProgram(const std::vector<std::string>& args, const std::string& logFile = std::string());

// The names in a folder, without "." and ".." (empty when it cannot be read):
// what a fetch left behind.
std::set<std::string> FolderNames(const std::string& folder);

// Every regular file below folder (links are not followed), relative to it.
std::vector<std::string> FilesBelow(const std::string& folder);

// A certificate authority made with openssl in folder, and server
// certificates signed by it.
class TestCA {
 public:
  explicit TestCA(const std::string& folder, const std::string& name = "KW Test CA");
  bool Ok() const { return m_ok; }
  // The CA certificate (PEM), to be trusted by the client.
  const std::string& CertFile() const { return m_cert; }
  // A server key and certificate for hostName (DNS name and, for an IP
  // address text, IP address); false on failure.
  bool IssueServer(const std::string& hostName, std::string& certFile, std::string& keyFile);

 private:
  std::string m_folder;
  std::string m_key;
  std::string m_cert;
  bool m_ok = false;
  int m_serial = 0;
};

// nginx serving root on loopback: plain HTTP, and HTTPS with a certificate
// from ca for tlsHost.
class NginxCenter {
 public:
  NginxCenter(const std::string& folder, const std::string& root, TestCA* ca = nullptr,
              const std::string& tlsHost = "localhost");
  ~NginxCenter();
  NginxCenter(const NginxCenter&) = delete;
  NginxCenter& operator=(const NginxCenter&) = delete;

  bool Ok() const { return m_pid > 0; }
  int HttpPort() const { return m_httpPort; }
  int HttpsPort() const { return m_httpsPort; }
  std::string HttpServer() const { return "127.0.0.1:" + std::to_string(m_httpPort); }
  std::string HttpsServer() const { return m_tlsHost + ":" + std::to_string(m_httpsPort); }

 private:
  bool Start(const std::string& folder, const std::string& root, const std::string& cert,
             const std::string& key);
  pid_t m_pid = -1;
  int m_httpPort = 0;
  int m_httpsPort = 0;
  std::string m_tlsHost;
};

// The text of an nginx access log once it has settled. nginx writes a
// request's line after it has sent the answer, so on a busy machine the last
// line can come a little after the client has the whole body: the log is
// read until it has not changed for a tenth of a second (at most 5 s).
std::string SettledAccessLog(const std::string& path);

// A small HTTP/1.1 server on loopback answering each path by its script
// (unknown paths: 404). One request per connection.
class ScriptedServer {
 public:
  enum Action {
    kServe,     // 200 with the body
    kNotFound,  // 404
    kCutShort,  // announces the whole body, sends half of it, closes
    kReset,     // sends part of the body, then resets the connection
    kThrottle,  // sends the headers and the first byte, then nothing for holdMs
    kRedirect,  // 302 with the body as its Location, no body
    kTrickle,   // announces the whole body, sends one byte every holdMs
    kNoLength,  // 200 without a length: the body, then the end of the connection
    kRepeat,    // 200 announcing and sending the body repeat times (made as it goes)
    kEndless,   // 200 chunked: the body again and again until the client leaves
  };
  struct Script {
    Action action;
    std::string body;
    int holdMs = 5000;
    uint64_t repeat = 0;  // kRepeat: how many times the body is sent
    // When set, the answer waits until this path has been requested (at most
    // holdMs), so that a test can order what the client sees.
    std::string after = std::string();
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void Set(const std::string& path, const Script& script);
  std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Requests answered so far, by path.
  int Requests(const std::string& path);

 private:
  void Loop();
  void Answer(int fd);
  void SendGenerated(int fd, const Script& script);

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_requested;
  std::map<std::string, Script> m_scripts;
  std::map<std::string, int> m_requests;
  std::vector<std::thread> m_workers;
  std::thread m_thread;
};

}  // namespace kwtest
