// A real livekit-server (tools/bin, from scripts/setup) on loopback ports of
// its own, for the tests that talk to one. It runs as a Process started from
// the thread that first asks for it (or restarts it): keep that thread alive
// as long as the server is used (the test's main thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "platform/process.h"

namespace ambrel {

class LiveKitServer {
 public:
  struct Options {
    std::string key = "ambrel-test";
    std::string secret = "0123456789abcdef0123456789abcdef-ambrel-test";
    int emptyTimeout = 60;     // seconds an empty room lives on
    int departureTimeout = 5;  // seconds a vanished participant is kept
  };

  // The one server of this test program, started on first use with options
  // (a later call's options are ignored) and stopped when the program ends.
  // Its log level is warn, or AMBREL_TEST_SERVER_LOG (e.g. debug); with that
  // set, or after a failed start, its folder and log are kept.
  static LiveKitServer& shared(const Options& options);

  bool running() const { return process_ != nullptr; }
  // Why the server isn't running; "" when it is.
  const std::string& problem() const { return problem_; }
  std::string url() const;
  int port() const { return port_; }
  const Options& options() const { return options_; }

  // An access token this server accepts.
  std::string token(const std::string& identity, const Json& grant,
                    std::chrono::seconds lifetime = std::chrono::hours(1)) const;

  // Calls a method of the server's room API with an admin token for room:
  // the decoded JSON answer, or null on any failure (such as 404).
  Json roomService(const std::string& method, const std::string& room, const Json& body) const;

  // Kills the server and starts it again with the same settings and ports;
  // false, with problem() saying why, when it does not come back.
  bool restart();

  void stop();

 private:
  explicit LiveKitServer(const Options& options);
  void launch();  // starts the process and waits for its port
  void end();     // kills the process and waits for it

  Options options_;
  std::unique_ptr<Process> process_;  // null when not running
  int port_ = 0;
  std::filesystem::path dir_;
  std::string problem_;
};

}  // namespace ambrel
