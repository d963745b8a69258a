// The test download center: TestCA (a CA and server certificates made with
// openssl), NginxCenter (nginx over HTTP and HTTPS on loopback ports it takes
// from this process),
// ScriptedServer (answers scripted per path), and the settled access log.
#include "support/DownloadCenter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/LoopbackBlock.h"
#include "support/RegularFiles.h"

// Runs external programs and two kinds of loopback HTTP server for tests. Certificates come from
// openssl runs that must end before nginx is launched, because the nginx configuration names their
// files; nginx then runs as a child process on sockets it inherits, and the destructor ends and
// reaps it. The scripted server lives inside this process: one thread accepts, and each connection
// gets a worker thread that looks up its path under a mutex and sends with the mutex released.
// Those threads watch a stop flag, so destruction sets it, wakes the waiters and joins them before
// the listening socket is closed.
extern char** environ;

namespace kwtest {

namespace {

// Starts a program with its output in logFile (or nowhere). The descriptors
// of inherit stay open in it under their numbers; extraEnv is added to this
// process's environment.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile,
            const std::vector<int>& inherit = {}, const std::string& extraEnv = std::string()) {
  // The pointers borrow the strings of args, which have to stay alive and unmoved until the spawn
  // call returns.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  if (!extraEnv.empty()) envp.push_back(const_cast<char*>(extraEnv.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = logFile.empty() ? std::string("/dev/null") : logFile;
  // The actions run in the child in the order they are added, so descriptor 2 is duplicated from 1
  // after 1 is the log. Appending lets several runs share one log, as the openssl calls do.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A descriptor duplicated onto itself loses its close-on-exec flag.
  for (int fd : inherit) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  pid_t pid = -1;
  // The spawn calls return the error number itself, so rc is tested and errno is not looked at.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Only a bare name gets the second try; a name with a slash was never searched in PATH.
  if (rc != 0 && args[0].find('/') == std::string::npos) {
    // Daemons live in sbin, which a test's PATH may lack.
    const std::string sbin = "/usr/sbin/" + args[0];
    argv[0] = const_cast<char*>(sbin.c_str());
    rc = posix_spawn(&pid, sbin.c_str(), &actions, nullptr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has left
// into a false return, where a SIGPIPE would end the whole test process.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const std::string& logFile) {
  pid_t pid = Spawn(args, logFile);
  if (pid <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal also gives -1, so a caller that compares with 0 sees every kind of
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
  closedir(dir);
  return out;
}

// Every regular file below folder, relative to it.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> out;
  RegularFilesBelow(folder, out);
  return out;
}

// ---- TestCA

TestCA::TestCA(const std::string& folder, const std::string& name) : m_folder(folder) {
  mkdir(folder.c_str(), 0700);
  m_key = folder + "/ca.key";
  m_cert = folder + "/ca.pem";
  const std::string log = folder + "/openssl.log";
  // With -x509 the result is a self-signed certificate and not a request. The key is left without
  // a passphrase by -nodes, since standard input is /dev/null and nobody could type one.
  m_ok = RunProgram({"openssl",
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     m_key,
                     "-out",
                     m_cert,
                     "-days",
                     "2",
                     "-subj",
                     "/CN=" + name,
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    log) == 0;
}

// Makes a key and a signing request first, then signs the request with the CA. The two output
// names are filled in before openssl runs, so they are set even when a run fails.
bool TestCA::IssueServer(const std::string& hostName, std::string& certFile, std::string& keyFile) {
  if (!m_ok) return false;
  // The serial keeps both the file names and the certificate numbers apart: the first call writes
  // server1.key and server1.pem with serial 1001, the second server2.* with 1002.
  const std::string base = m_folder + "/server" + std::to_string(++m_serial);
  keyFile = base + ".key";
  certFile = base + ".pem";
  const std::string csr = base + ".csr";
  const std::string ext = base + ".ext";
  const bool ip = hostName.find_first_not_of("0123456789.") == std::string::npos;
  {
    // The block closes the stream, so that the extensions are on disk before openssl reads them.
    std::ofstream out(ext.c_str());
    out << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\nsubjectAltName=" << (ip ? "IP:" : "DNS:") << hostName
        << "\n";
  }
  const std::string log = m_folder + "/openssl.log";
  if (RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", keyFile, "-out", csr, "-subj", "/CN=" + hostName},
                 log) != 0)
    return false;
  // The extensions are given here by file because x509 -req does not copy those of a request by
  // default.
  return RunProgram(
             {"openssl", "x509", "-req", "-in", csr, "-CA", m_cert, "-CAkey", m_key, "-set_serial",
              std::to_string(1000 + m_serial), "-days", "2", "-extfile", ext, "-out", certFile},
             log) == 0;
}

// ---- NginxCenter

NginxCenter::NginxCenter(const std::string& folder, const std::string& root, TestCA* ca,
                         const std::string& tlsHost)
    : m_tlsHost(tlsHost) {
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/tmp").c_str(), 0700);
  std::string cert, key;
  // Without a CA both names stay empty, and Start then sets up plain HTTP only. When the
  // certificate fails nothing is started and Ok() stays false.
  if (ca && !ca->IssueServer(tlsHost, cert, key)) return;
  Start(folder, root, cert, key);
}

// Returns true once the pid file names the child. Every false return leaves m_pid at -1 with no
// child left to reap, so Ok() is false and the destructor has nothing to do.
bool NginxCenter::Start(const std::string& folder, const std::string& root, const std::string& cert,
                        const std::string& key) {
  // The listening sockets are this process's, bound to ports the kernel
  // picked, and nginx takes them as its own (its NGINX variable, "<fd>;..."):
  // no other process can take a port between its choice and nginx's start.
  // Once nginx has them, this process lets go of its copies, so the ports
  // refuse connections when nginx stops.
  ListeningSocket http;
  std::unique_ptr<ListeningSocket> https;
  std::vector<int> inherit = {http.Fd()};
  // With descriptors 5 and 6 the variable reads NGINX=5;6; and both numbers are also in inherit,
  // without which they would be closed in the child.
  std::string sockets = std::to_string(http.Fd()) + ";";
  if (!cert.empty()) {
    https = std::make_unique<ListeningSocket>();
    inherit.push_back(https->Fd());
    sockets += std::to_string(https->Fd()) + ";";
  }
  m_httpPort = http.Port();
  m_httpsPort = https ? https->Port() : 0;
  const std::string conf = folder + "/nginx.conf";
  const std::string pidFile = folder + "/nginx.pid";
  {
    std::ofstream out(conf.c_str(), std::ios::trunc);
    // Workers read the test's private folders as the test's own user.
    if (geteuid() == 0) out << "user root root;\n";
    // With "daemon off" the master stays the direct child, so the pid from Spawn is the one in the
    // pid file and waitpid can see it end. The log format starts with the connection number, which
    // shows whether requests shared a connection, and the high keepalive_requests stops nginx from
    // closing one early.
    out << "worker_processes 2;\ndaemon off;\nmaster_process on;\npid " << pidFile
        << ";\nerror_log " << folder << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  log_format conn '$connection $request_uri';\n  access_log " << folder
        << "/access.log conn;\n  sendfile on;\n  keepalive_requests 100000;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << folder << "/tmp; proxy_temp_path " << folder
        << "/tmp;\n  fastcgi_temp_path " << folder << "/tmp; uwsgi_temp_path " << folder
        << "/tmp; scgi_temp_path " << folder << "/tmp;\n"
        << "  server {\n    listen " << http.Server() << ";\n";
    // The listen lines must name the addresses of the inherited sockets, because nginx matches the
    // two by address.
    if (https)
      out << "    listen " << https->Server() << " ssl;\n    ssl_certificate " << cert
          << ";\n    ssl_certificate_key " << key << ";\n";
    out << "    root " << root << ";\n  }\n}\n";
  }
  ::unlink(pidFile.c_str());
  m_pid = Spawn({"nginx", "-e", folder + "/error.log", "-c", conf, "-p", folder},
                folder + "/nginx.out", inherit, "NGINX=" + sockets);
  if (m_pid <= 0) return false;
  // nginx writes its pid file once its configuration and sockets are set up.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    // An nginx that rejects its configuration ends at once; noticing it here saves the full wait.
    // The pid is forgotten because it has been reaped and its number may be reused.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    std::ifstream in(pidFile.c_str());
    long written = 0;
    // Comparing with the child's pid also rules out a half-written file: "12" of "1234" does not
    // match, and the next round reads again.
    if (in >> written && written == m_pid) return true;
    usleep(20 * 1000);
  }
  // Reached after 500 rounds of 20 ms, about 10 seconds.
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  return false;
}

// SIGTERM asks nginx for a fast shutdown; after about 5 seconds (250 rounds of 20 ms) it is
// killed. Both ways reap the child.
NginxCenter::~NginxCenter() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
    usleep(20 * 1000);
  }
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

// ---- ScriptedServer

ScriptedServer::ScriptedServer() {
  // Close-on-exec keeps this socket out of programs spawned while the server runs; a copy there
  // would hold the port open.
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, so bind lets the kernel choose and getsockname reads the choice
  // back. On failure no thread starts and the port stays 0.
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(m_listen, 64) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  m_port = ntohs(addr.sin_port);
  m_thread = std::thread([this]() { Loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // The flag is set under the mutex so that a worker which has just tested its wait condition
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_requested.notify_all();
  // The accepting thread is joined first: it alone adds to m_workers, so the list is stable when
  // the next line walks it.
  if (m_thread.joinable()) m_thread.join();
  for (auto& t : m_workers) t.join();
  if (m_listen >= 0) close(m_listen);
}

void ScriptedServer::Set(const std::string& path, const Script& script) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scripts[path] = script;
}

int ScriptedServer::Requests(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A request counts as soon as it has been read, before its answer is sent, so a held answer is
  // already included.
  return m_requests[path];
}

void ScriptedServer::Loop() {
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    // The time limit lets the loop look at m_stop every 50 ms; a plain accept would block until
    // another client came.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    m_workers.emplace_back([this, fd]() { Answer(fd); });
  }
}

void ScriptedServer::Answer(int fd) {
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the headers, giving up at 64 KiB or after 2 seconds of
  // silence. Whatever has arrived by then is still parsed and answered.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string path;
  // "GET /a.bin HTTP/1.1" gives the path "/a.bin"; a query string would be part of the path and of
  // the lookup.
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method;
  line >> method >> path;
  Script script{kNotFound, std::string()};
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counting and notifying come before this request's own wait, so two paths that each wait for
    // the other both go on.
    ++m_requests[path];
    m_requested.notify_all();
    auto it = m_scripts.find(path);
    // The script is copied, so a later Set does not change an answer under way.
    if (it != m_scripts.end()) script = it->second;
    // The wait releases the mutex, and running out of time is no error: the answer is then sent
    // anyway.
    if (!script.after.empty())
      m_requested.wait_for(lock, std::chrono::milliseconds(script.holdMs),
                           [&] { return m_stop || m_requests[script.after] > 0; });
  }
  const std::string& body = script.body;
  if (script.action == kRedirect) {
    const std::string head = "HTTP/1.1 302 Found\r\nLocation: " + body +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
  } else if (script.action == kNoLength) {
    // With no length announced, the client learns the end of the body from the close.
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    if (SendAll(fd, head.data(), head.size())) SendAll(fd, body.data(), body.size());
  } else if (script.action == kRepeat || script.action == kEndless) {
    SendGenerated(fd, script);
  } else if (script.action == kNotFound) {
    const std::string page = "not here";
    const std::string head =
        "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    SendAll(fd, page.data(), page.size());
  } else {
    // The full length is announced for every action handled below, so sending less makes the
    // transfer visibly incomplete.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    switch (script.action) {
      case kServe:
        SendAll(fd, body.data(), body.size());
        break;
      case kCutShort:
        SendAll(fd, body.data(), body.size() / 2);
        break;
      case kReset: {
        SendAll(fd, body.data(), body.size() / 2);
        // Lingering with a time of zero makes the close at the end send a reset instead of an
        // orderly end.
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        break;
      }
      case kThrottle: {
        SendAll(fd, body.data(), body.empty() ? 0 : 1);
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(script.holdMs);
        // Waits in slices of 20 ms, so that a stop or a client hanging up ends the pause early.
        // The rest is sent afterwards in any case, and SendAll just fails if the client is gone.
        while (!m_stop && std::chrono::steady_clock::now() < end) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 20) > 0) {  // the client gave up
            if (recv(fd, buffer, sizeof(buffer), 0) <= 0) break;
          }
        }
        if (body.size() > 1) SendAll(fd, body.data() + 1, body.size() - 1);
        break;
      }
      case kTrickle:
        for (size_t i = 0; i < body.size() && !m_stop; ++i) {
          if (!SendAll(fd, body.data() + i, 1)) break;
          pollfd p{fd, POLLIN, 0};
          // The poll is both the pause between two bytes and the watch for the client leaving.
          if (poll(&p, 1, script.holdMs) > 0 && recv(fd, buffer, sizeof(buffer), 0) <= 0)
            break;  // the client gave up
        }
        break;
      default:
        break;
    }
  }
  close(fd);
}

void ScriptedServer::SendGenerated(int fd, const Script& script) {
  const bool endless = script.action == kEndless;
  const std::string head = endless ? std::string(
                                         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                         "Connection: close\r\n\r\n")
                                   : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(script.body.size() * script.repeat) +
                                         "\r\nConnection: close\r\n\r\n";
  // Returning on an empty body also keeps the division below from dividing by zero.
  if (!SendAll(fd, head.data(), head.size()) || script.body.empty()) return;
  // The body is sent in pieces of about 256 KiB made of whole copies, so that
  // no more than one piece is ever held, however long the body is.
  const uint64_t perPiece = std::max<uint64_t>(1, (256u << 10) / script.body.size());
  std::string piece;
  for (uint64_t k = 0; k < perPiece; ++k) piece += script.body;
  uint64_t left = script.repeat;
  while (!m_stop && (endless || left > 0)) {
    // The last piece may be shorter: 300000 copies of 1 byte go out as 262144 and then 37856.
    const uint64_t copies = endless ? perPiece : std::min(perPiece, left);
    const size_t size = static_cast<size_t>(copies) * script.body.size();
    if (endless) {
      char length[32];
      // A chunk is its size in hexadecimal, the data and a line end: 262144 bytes are announced as
      // "40000". No closing chunk of size zero is sent, so the body never looks complete.
      snprintf(length, sizeof(length), "%zx\r\n", size);
      if (!SendAll(fd, length, strlen(length))) return;
    }
    if (!SendAll(fd, piece.data(), size)) return;  // the client left
    if (endless && !SendAll(fd, "\r\n", 2)) return;
    if (!endless) left -= copies;
  }
}

std::string SettledAccessLog(const std::string& path) {
  auto read = [&path]() {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::string last = read();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = read();
    // Two equal readings 100 ms apart count as settled. A missing file reads as empty, so it
    // settles at once with an empty text.
    if (now == last) break;
    last = std::move(now);
  }
  return last;
}

}  // namespace kwtest
