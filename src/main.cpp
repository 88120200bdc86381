// Ambrel's entry: command line, settings store, the settings address as the
// single-instance lock, the serve and bridge tasks, and the ordered stop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "app/flags.h"
#include "app/probe.h"
#include "app/store.h"
#include "app/version.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "capture/tools.h"
#include "cloud/bridge.h"
#include "desktop/tray_app.h"
#include "platform/awake.h"
#include "platform/firewall.h"
#include "platform/log_file.h"
#include "platform/notices.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "web/server.h"
#include "web/routes.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// How long, after the stop, the process waits for a task to return before
// it ends without it: the time a task that has just finished needs to leave.
constexpr auto kExitWait = 200ms;

// The handle of a started bridge.
class Running {
 public:
  Running(Bridge& bridge, StayAwake& awake, const LogFile& log, std::unique_ptr<HttpServer> srv)
      : bridge_(bridge), awake_(awake), log_(log), srv_(std::move(srv)) {}

  // Stops the bridge (waiting up to limit), lets the computer sleep again
  // and stops the web server (up to 2 s). Runs once; other callers return
  // when that run has finished.
  void Stop(Clock::duration limit) {
    std::call_once(once_, [&] {
      cancel_();
      if (!bridgeTask_.wait(limit)) logf("the audio server or a feed took too long to stop");
      // The bridge has normally dropped the request with its last feed.
      awake_.close();
      shutdownServer(2s);
    });
  }

  std::string address() const { return srv_->address(); }
  Bridge& bridge() { return bridge_; }

  // Starts the serve task and then the bridge task, so the settings page
  // answers before the first heartbeat. Fails when either can't be started;
  // Stop then ends what did start.
  Error start() {
    auto [root, cancel] = Context::withCancel(Context::background());
    root_ = root;
    cancel_ = cancel;
    auto serve = [this, handler = Web{bridge_, &log_}.Handler(root_)] {
      Error err = srv_->serve(handler);
      if (!err.ok() && !stopping_) logf("{}", err.message());
    };
    Error err = serveTask_.spawn("serve task", std::move(serve));
    if (!err.ok()) return err;
    logf("{} {}: settings at http://{}", kProduct, kVersion, srv_->address());
    return bridgeTask_.spawn("bridge task", [this] { bridge_.Run(root_); });
  }

  // After Stop, just before main ends the process: names in the log a task
  // that overran its stop limit, which is not waited for (it ends with the
  // process).
  void leave() {
    if (!bridgeTask_.wait(kExitWait)) logf("the bridge task is still running; exiting without it");
    if (!serveTask_.wait(kExitWait)) logf("the serve task is still running; exiting without it");
  }

 private:
  void shutdownServer(Clock::duration limit) {
    stopping_ = true;
    srv_->shutdown(limit);
    (void)serveTask_.wait(Clock::duration::zero());  // joins it when serving has ended
  }

  Bridge& bridge_;
  StayAwake& awake_;
  const LogFile& log_;
  std::unique_ptr<HttpServer> srv_;
  ContextPtr root_;
  CancelFn cancel_;
  std::once_flag once_;
  std::atomic<bool> stopping_{false};
  // One task each; never destroyed (main ends the process with _Exit).
  TaskGroup serveTask_, bridgeTask_;
};

// How long the elevated run may take to put the firewall rules in place.
constexpr auto kAllowPhonesLimit = 50s;

// -allow-phones, run elevated by the settings page's "Allow phones to
// connect": puts the firewall rules of the livekit-server beside this
// executable in place and does nothing else. 0 when done, 1 when not.
int allowPhonesMain() {
  // The server is found as every run finds it, never taken from the command
  // line that an unelevated program wrote.
  const std::string server = findTool("livekit-server");
  if (server.empty()) {
    logf("no livekit-server to let phones reach");
    return 1;
  }
  auto [ctx, cancel] = Context::withTimeout(Context::background(), kAllowPhonesLimit);
  Error err = addAllowRules(ctx, server);
  cancel();
  if (!err.ok()) {
    logf("{}", err.message());
    return 1;
  }
  return 0;
}

int runMain(int argc, char** argv) {
  holdStopSignals();

  Options defaults;
  defaults.data = defaultDir();
  Options opts = defaults;
  auto outcome = parseOptions(commandLineArgs(argc, argv), opts);
  if (outcome.kind == ParseOutcome::Run && opts.allowPhones) return allowPhonesMain();
  if (outcome.kind == ParseOutcome::Help) {
    std::fputs(usageText("ambrel", defaults).c_str(), stderr);
    return 0;
  }
  if (outcome.kind == ParseOutcome::Bad) {
    std::fprintf(stderr, "%s\n%s", outcome.message.c_str(), usageText("ambrel", defaults).c_str());
    return 2;
  }

  auto store = Store::OpenStore(opts.data);
  if (!store.ok()) {
    if (!opts.noTray)
      alert("Ambrel couldn't start",
            "It couldn't keep its settings in " + opts.data + ": " + store.error().message());
    logf("{}", store.error().message());
    return 1;
  }

  // The settings address is also the single-instance lock.
  HttpServer::Limits limits;
  if (opts.streamWriteLimitMs > 0) limits.write = std::chrono::milliseconds(opts.streamWriteLimitMs);
  auto srv = std::make_unique<HttpServer>(limits);
  Error listenErr = srv->listen(opts.listen);
  if (!listenErr.ok()) {
    if (opts.noTray) {
      logf("another comms bridge is already running ({})", listenErr.message());
      return 0;
    }
    if (runningAt(opts.listen)) {
      alert("Ambrel is already running",
            "Look for its icon in the system tray (bottom right of the screen; you may need to "
            "click the ^ arrow). Its settings open in your web browser now.");
      openURL("http://" + opts.listen + "/");
      return 0;
    }
    alert("Ambrel couldn't start",
          "Another program on this computer is using port 4457. Restart the computer and try "
          "again.");
    return 1;
  }

  // Only the copy that holds the settings address writes the log file.
  LogFile& logFile = startLogFile(opts.data);

  // The store, the stay-awake request, the bridge and the running handle
  // live as long as the process.
  Store& settings = *store.value().release();
  StayAwake& awake = *StayAwake::NewStayAwake().release();
  Publisher::Options feeds;
  feeds.awake = &awake;
  if (opts.silenceAfterSeconds > 0)
    feeds.silence.after = std::chrono::seconds(opts.silenceAfterSeconds);
  Bridge& bridge = *Bridge::NewBridge(settings, opts.data, std::move(feeds)).release();
  if (!opts.testFirewall.empty())
    bridge.livekit().firewall = Firewall::scripted(opts.testFirewall).release();
  Running& running = *new Running(bridge, awake, logFile, std::move(srv));
  if (Error err = running.start(); !err.ok()) {
    if (!opts.noTray) alert("Ambrel couldn't start", err.message());
    logf("{}", err.message());
    running.Stop(5s);
    running.leave();
    return 1;
  }

  if (!opts.noTray) {
    TrayHost host;
    host.dir = opts.data;
    host.status = [&running] { return running.bridge().Status(); };
    host.stop = [&running](Clock::duration limit) { running.Stop(limit); };
    if (runTray(host, "http://" + running.address() + "/")) {
      running.leave();
      return 0;
    }
    logf("no system tray here: running without the tray icon; stop it with Ctrl+C");
  }
  waitForStopSignal();
  running.Stop(5s);
  stopSignalHandled();
  running.leave();
  return 0;
}

}  // namespace
}  // namespace ambrel

int main(int argc, char** argv) {
  int status = ambrel::runMain(argc, argv);
  std::fflush(stderr);
  // Tasks that overran their stop limits are not waited for.
  std::_Exit(status);
}
