#include "mediaserver/livekit.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task.h"
#include "capture/tools.h"
#include "mediaserver/lan.h"
#include "mediaserver/server_log.h"
#include "platform/system.h"

namespace ambrel {

namespace {

const char* const kToolMissing = "The audio server (livekit-server) is missing: reinstall the app.";
const char* const kNoNetwork = "This computer isn't on a network.";

// Joined as text: the directory's name is UTF-8 on every system.
std::string configPath(const std::string& dir) {
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  if (dir.empty() || dir.back() == '/' || dir.back() == sep) {
    return dir + "livekit.yaml";
  }
  return dir + sep + "livekit.yaml";
}

}  // namespace

LiveKit::LiveKit(std::string dir)
    : Dir(std::move(dir)),
      findTool([](const std::string& name) { return ambrel::findTool(name); }),
      lanIP([] { return ambrel::lanIP(); }) {}

std::string LiveKit::configText(const std::string& address, const std::string& apiKey,
                                const std::string& apiSecret) {
  // The credentials are made of letters, digits, "-" and "_": no quoting needed.
  return fmt::format(
      "port: {}\n"
      "rtc:\n"
      "  tcp_port: 7881\n"
      "  udp_port: {}\n"
      "  use_external_ip: false\n"
      "  node_ip: \"{}\"\n"
      "keys:\n"
      "  {}: {}\n"
      "room:\n"
      "  empty_timeout: 300\n"
      "  departure_timeout: 20\n"
      "logging:\n"
      "  level: warn\n",
      kLiveKitPort, kMediaUdpPort, address, apiKey, apiSecret);
}

void LiveKit::Run(const ContextPtr& ctx, const Store& store) {
  while (!ctx->done()) {
    std::string tool = findTool("livekit-server");
    std::string address = lanIP();
    if (tool.empty()) {
      setStatus(false, kToolMissing);
    } else if (address.empty()) {
      setStatus(false, kNoNetwork);
    } else {
      runOnce(ctx, tool, address, store.Get());
    }
    sleepFor(ctx, restartDelay);
  }
}

void LiveKit::runOnce(const ContextPtr& ctx, const std::string& toolPath,
                      const std::string& address, const Config& settings) {
  const std::string path = configPath(Dir);
  if (Error e = writeFile(path, configText(address, settings.APIKey, settings.APISecret), false);
      !e.ok()) {
    setStatus(false, e.message());
    return;
  }

  auto [runCtx, cancel] = Context::withCancel(ctx);
  // The server's own lines go to the log, marked as its own.
  auto serverLog = std::make_shared<ServerLog>(settings.APISecret);
  ProcessSpec spec;
  spec.path = toolPath;
  spec.args = {"--config", path};
  spec.captureStderr = true;
  // It tells why it can't start (a port taken) on standard output.
  spec.stdoutToStderr = true;
  // A socket for each phone: a thousand phones need more than the usual 1024.
  spec.raiseFileLimit = true;
  spec.stderrLines = [serverLog](std::string_view line) { serverLog->line(line); };
  auto started = Process::start(spec);
  if (!started.ok()) {
    setStatus(false, "The audio server couldn't start: " + started.error().message());
    cancel();
    return;
  }
  std::shared_ptr<Process> child = std::move(started.value());
  // Ending the run, by cancel or with ctx, kills the child at once.
  Context::Callback killer = child->killOnDone(runCtx);

  {
    std::lock_guard<std::mutex> lock(mu);
    cmd = child;
    nodeIP = address;
    running = true;
    err.clear();
  }
  logf("audio server on ws://{}:{}", address, kLiveKitPort);

  std::thread watcher([this, runCtx = runCtx, address, cancel = cancel] {
    runTask("address watch", [&] { watchAddress(runCtx, address, cancel); });
  });

  ExitStatus status = child->wait();
  serverLog->finish();
  // Only a failure of the server's own counts: a stop because the address
  // changed or because Ambrel is stopping needs no explanation.
  std::string failure = status.failureText();
  // It also ends with status 0 when it can't start; its last line says why.
  if (failure.empty()) failure = serverLog->lastLine();
  if (failure.empty()) failure = "exit status 0";
  std::string text;
  if (!ctx->done() && !runCtx->done()) text = "The audio server stopped: " + failure;
  setStatus(false, text);
  cancel();
  watcher.join();
}

void LiveKit::watchAddress(const ContextPtr& runCtx, const std::string& address,
                           const CancelFn& cancel) {
  Clock::time_point next = Clock::now() + watchPeriod;
  while (!runCtx->waitUntil(next)) {
    next += watchPeriod;
    std::string now = lanIP();
    // Losing the network for a while is no reason to restart.
    if (now.empty() || now == address) {
      continue;
    }
    logf("address changed to {}: restarting the audio server", now);
    cancel();
    return;
  }
}

void LiveKit::setStatus(bool isRunning, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu);
  running = isRunning;
  err = text;
}

LiveKit::ServerState LiveKit::Status() const {
  std::lock_guard<std::mutex> lock(mu);
  return ServerState{running, nodeIP, err};
}

std::string LiveKit::URL() const {
  std::lock_guard<std::mutex> lock(mu);
  if (nodeIP.empty()) {
    return "";
  }
  return fmt::format("ws://{}:{}", nodeIP, kLiveKitPort);
}

}  // namespace ambrel
