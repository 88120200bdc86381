#include "mediaserver/livekit.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/task_group.h"
#include "capture/tools.h"
#include "mediaserver/lan.h"
#include "mediaserver/server_log.h"
#include "platform/system.h"

namespace ambrel {

namespace {

const char* const kToolMissing = "The audio server (livekit-server) is missing: reinstall the app.";
const char* const kNoNetwork = "This computer isn't on a network.";

std::string configPath(const std::string& dir) { return joinPath(dir, "livekit.yaml"); }

// Why the server ended when nobody asked it to. The server also ends with
// code 0 when it can't start, for example when another program holds one of
// its ports; its last line then tells why.
std::string stopText(const std::string& failure, const std::string& lastLine) {
  if (!failure.empty()) return "The audio server stopped: " + failure;
  if (lastLine.empty()) return "";
  if (lastLine.find("address already in use") != std::string::npos) {
    return "The audio server couldn't start: another program uses one of its ports (" +
           lastLine + ")";
  }
  return "The audio server stopped: " + lastLine;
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
  // It tells some failures on standard output, which a program without a
  // console (Windows) doesn't have.
  spec.stdoutToStderr = true;
  // A socket for each phone: a thousand phones need more than the usual 1024.
  spec.raiseFileLimit = true;
  spec.stderrLines = [serverLog](std::string_view line, size_t leftOut) {
    serverLog->line(line, leftOut);
  };
  auto started = Process::NewProcess(spec);
  if (!started.ok()) {
    setStatus(false, "The audio server couldn't start: " + started.error().message());
    cancel();
    return;
  }
  std::shared_ptr<Process> child = std::move(started.value());
  // Ending the run, by cancel or with ctx, kills the child at once.
  Context::Callback killer = child->killOnDone(runCtx);

  // The watchers start before the server counts as running: without them a
  // changed address would never restart it, so the start fails instead.
  TaskGroup watcher(runCtx);
  Error watching =
      watcher.spawn("address watch", [this, runCtx = runCtx, address, cancel = cancel] {
        watchAddress(runCtx, address, cancel);
      });
  if (watching.ok() && firewall) {
    watching = watcher.spawn("firewall watch", [this, runCtx = runCtx, address, toolPath] {
      watchFirewall(runCtx, address, toolPath);
    });
  }
  if (!watching.ok()) {
    cancel();
    child->wait();
    serverLog->finish();
    watcher.wait();
    setStatus(false, "The audio server couldn't start: " + watching.message());
    return;
  }

  {
    MutexLock lock(mu_);
    nodeIP_ = address;
    toolPath_ = toolPath;
    running_ = true;
    err_.clear();
  }
  logf("audio server on ws://{}:{}", address, kLiveKitPort);

  ExitStatus status = child->wait();
  serverLog->finish();
  // Only a failure of the server's own counts: a stop because the address
  // changed or because Ambrel is stopping needs no explanation.
  std::string failure = status.failureText();
  std::string text;
  if (!ctx->done() && !runCtx->done()) {
    text = stopText(failure, serverLog->lastLine());
  }
  setStatus(false, text);
  cancel();
  watcher.wait();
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

void LiveKit::watchFirewall(const ContextPtr& runCtx, const std::string& address,
                            const std::string& toolPath) {
  Clock::time_point next = Clock::now();
  do {
    next += firewallPeriod;
    recordFirewall(firewall->check(address, toolPath));
  } while (!runCtx->waitUntil(next));
}

FirewallFinding LiveKit::checkFirewall() {
  std::string address, toolPath;
  {
    MutexLock lock(mu_);
    address = nodeIP_;
    toolPath = toolPath_;
  }
  if (!firewall || address.empty()) return {};
  FirewallFinding finding = firewall->check(address, toolPath);
  recordFirewall(finding);
  return finding;
}

Error LiveKit::allowPhones() {
  if (!firewall) return Error("There is no firewall to change here.");
  Error err = firewall->allowPhones();
  checkFirewall();
  return err;
}

void LiveKit::recordFirewall(const FirewallFinding& finding) {
  FirewallFinding before;
  {
    MutexLock lock(mu_);
    before = firewall_;
    firewall_ = finding;
  }
  if (finding == before) return;
  if (finding.kind == FirewallFinding::Kind::None) {
    logf("Windows no longer keeps phones away from the audio server");
  } else {
    logf("{}", firewallText(finding));
  }
}

void LiveKit::setStatus(bool isRunning, const std::string& text) {
  MutexLock lock(mu_);
  running_ = isRunning;
  err_ = text;
}

LiveKit::ServerStatus LiveKit::Status() const {
  MutexLock lock(mu_);
  return ServerStatus{running_, nodeIP_, err_, firewall_};
}

std::string LiveKit::URL() const {
  MutexLock lock(mu_);
  if (nodeIP_.empty()) {
    return "";
  }
  return fmt::format("ws://{}:{}", nodeIP_, kLiveKitPort);
}

}  // namespace ambrel
