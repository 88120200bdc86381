/*
 * Runs a real media server as a child process for tests. The constructor picks ports and writes
 * the configuration once; launch() then starts the process and polls its port, and restart()
 * reuses the same file and ports. A start that fails leaves its reason in problem_ and no process,
 * which is what running() and the clean-up in stop() go by. Tokens and room API calls are built
 * from the key and secret that went into the configuration.
 */
#include "testing/livekit_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>

#include "base/strings.h"
#include "testing/support.h"
#include "testing/token.h"

namespace ambrel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* logLevel() {
  const char* level = std::getenv("AMBREL_TEST_SERVER_LOG");
  return level ? level : "warn";
}

fs::path serverProgram() {
  return fs::path(sourcePath("tools/bin/livekit-server"));
}

}  // namespace

LiveKitServer& LiveKitServer::shared(const Options& options) {
  // Held by a pointer that is never deleted, so the object is still there when the exit handler
  // runs. The second static registers that handler once, however often shared() is called.
  static LiveKitServer* const server = new LiveKitServer(options);
  static const int stopAtExit = std::atexit([] { server->stop(); });
  (void)stopAtExit;
  return *server;
}

LiveKitServer::LiveKitServer(const Options& options) : options_(options) {
  const fs::path exe = serverProgram();
  if (!fs::exists(exe)) {
    problem_ = exe.string() + " is missing: run scripts/setup";
    return;
  }
  port_ = freeTcpPort();
  const int tcpPort = freeTcpPort();
  std::mt19937 rng{std::random_device{}()};
  // Picks one of 400 blocks of 20 ports, from 42000-42019 up to 49980-49999, so two test programs
  // either share a whole block or none of it.
  const int udpBase = 42000 + static_cast<int>(rng() % 400) * 20;
  dir_ = fs::temp_directory_path() / fmt::format("ambrel-livekit-{}", getpid());
  fs::create_directories(dir_);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before launch() hands it to the server.
  std::ofstream(dir_ / "livekit.yaml") << fmt::format(
      "port: {}\n"
      "bind_addresses: [\"127.0.0.1\"]\n"
      "rtc:\n"
      "  tcp_port: {}\n"
      "  port_range_start: {}\n"
      "  port_range_end: {}\n"
      "  use_external_ip: false\n"
      "  node_ip: 127.0.0.1\n"
      "  enable_loopback_candidate: true\n"
      "  ips:\n"
      "    includes: [\"127.0.0.1/32\"]\n"
      "keys:\n"
      "  {}: {}\n"
      "room:\n"
      "  empty_timeout: {}\n"
      "  departure_timeout: {}\n"
      "logging:\n"
      "  level: {}\n",
      port_, tcpPort, udpBase, udpBase + 19, options_.key, options_.secret, options_.emptyTimeout,
      options_.departureTimeout, logLevel());
  launch();
}

void LiveKitServer::launch() {
  const std::string log = (dir_ / "server.log").string();
  // The server's standard output and error, line by line, into its log.
  auto out = std::make_shared<std::ofstream>(log, std::ios::trunc);
  std::error_code ec;
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write, ec);
  ProcessSpec spec;
  spec.path = serverProgram().string();
  spec.args = {"--config", (dir_ / "livekit.yaml").string()};
  spec.captureStderr = true;
  spec.stdoutToStderr = true;
  // The callback shares ownership of the log stream, which therefore stays open after launch()
  // returns. Flushing each line keeps the log readable even if the server is killed.
  spec.stderrLines = [out](std::string_view line, size_t leftOut) {
    *out << line << (leftOut > 0 ? leftOutNote(leftOut) : "") << '\n' << std::flush;
  };
  auto started = Process::NewProcess(spec);
  if (!started.ok()) {
    problem_ = "livekit-server did not start: " + started.error().message();
    return;
  }
  process_ = std::move(*started);
  if (!eventually([&] { return canConnect(port_); }, 20s)) {
    // Set before stop(), which deletes the folder when problem_ is empty and would take the log
    // named here with it.
    problem_ = "livekit-server did not start; see " + log;
    stop();
  }
}

std::string LiveKitServer::url() const {
  return fmt::format("ws://127.0.0.1:{}", port_);
}

std::string LiveKitServer::token(const std::string& identity, const Json& grant,
                                 std::chrono::seconds lifetime) const {
  return accessToken(options_.key, options_.secret, identity, grant, lifetime);
}

Json LiveKitServer::roomService(const std::string& method, const std::string& room,
                                const Json& body) const {
  // Each call signs a new token that names the room, so the grant matches the room asked about.
  const std::string admin =
      token("admin", {{"room", room}, {"roomAdmin", true}, {"roomList", true}});
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/twirp/livekit.RoomService/" + method,
                         {{"Authorization", "Bearer " + admin}}, body.dump(), "application/json");
  if (!res || res->status != 200) return nullptr;
  try {
    return Json::parse(res->body);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool LiveKitServer::restart() {
  // Uses end() and not stop(), because stop() may delete the folder holding the configuration that
  // launch() needs.
  end();
  problem_.clear();
  launch();
  return running();
}

void LiveKitServer::end() {
  if (!process_) return;
  process_->kill();
  // Waits for the old process to go before the handle is dropped, since a restart uses the same
  // ports next.
  process_->wait();
  process_.reset();
}

void LiveKitServer::stop() {
  // After a failed start there is no process, so this returns early and leaves the folder and its
  // log.
  if (!process_) return;
  end();
  if (problem_.empty() && !std::getenv("AMBREL_TEST_SERVER_LOG")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace ambrel
