// Ambrel's entry: command line, settings store, the settings address as the
// single-instance lock, the serve and bridge tasks, and the ordered stop.
#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/flags.h"
#include "app/probe.h"
#include "app/store.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "cloud/bridge.h"
#include "desktop/tray_app.h"
#include "platform/notices.h"
#include "platform/signals.h"
#include "web/web.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>

#include "platform/wide_win.h"
#endif

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// A one-shot signal: closed once, waited on by anyone.
class Done {
 public:
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool waitFor(Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The handle of a started bridge.
class Running {
 public:
  Running(std::string dir, Bridge& bridge, std::unique_ptr<httplib::Server> srv)
      : dir_(std::move(dir)), bridge_(bridge), srv_(std::move(srv)) {}

  // Stops the bridge (waiting up to limit) and then the web server (up to
  // 2 s). Runs once; other callers return when that run has finished.
  void Stop(Clock::duration limit) {
    std::call_once(once_, [&] {
      cancel_();
      if (!done_.waitFor(limit)) logf("the audio server or a feed took too long to stop");
      shutdownServer(2s);
    });
  }

  const std::string& dir() const { return dir_; }
  Bridge& bridge() { return bridge_; }

  // Starts the serve task and then the bridge task, so the settings page
  // answers before the first heartbeat. boundAddress is the real host:port.
  void start(const std::string& boundAddress) {
    auto [root, cancel] = Context::withCancel(Context::background());
    root_ = root;
    cancel_ = cancel;
    Web{bridge_}.install(*srv_, root_);
    serveTask_ = std::thread([this] {
      if (!srv_->listen_after_bind() && !stopping_) logf("serving the settings page failed");
      served_.close();
    });
    logf("{} {}: settings at http://{}", kProduct, kVersion, boundAddress);
    bridgeTask_ = std::thread([this] {
      runTask("bridge task", [this] { bridge_.Run(root_); });
      done_.close();
    });
  }

  // Lets go of the task threads; the process ends right after Stop, and a
  // task that overran its limit is not waited for.
  void release() {
    if (bridgeTask_.joinable()) bridgeTask_.detach();
    if (serveTask_.joinable()) serveTask_.detach();
  }

 private:
  void shutdownServer(Clock::duration limit) {
    stopping_ = true;
    std::thread([srv = srv_.get()] { srv->stop(); }).detach();
    served_.waitFor(limit);
  }

  const std::string dir_;
  Bridge& bridge_;
  std::unique_ptr<httplib::Server> srv_;
  ContextPtr root_;
  CancelFn cancel_;
  Done done_;    // closed by the bridge task when the bridge loop has returned
  Done served_;  // closed by the serve task when serving has ended
  std::once_flag once_;
  std::atomic<bool> stopping_{false};
  std::thread serveTask_, bridgeTask_;
};

// Splits "host:port" ("[::1]:4457", ":4457") into its parts.
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(p);
  return port <= 65535;
}

std::string lastSocketError() {
#ifdef _WIN32
  return winErrorText(static_cast<DWORD>(WSAGetLastError()));
#else
  return std::strerror(errno);
#endif
}

// Claims the settings address. Returns the bound "host:port", or the error.
Result<std::string> bindSettings(httplib::Server& srv, const std::string& listen) {
  std::string host;
  int port = 0;
  if (!splitHostPort(listen, host, port))
    return Error("listen tcp " + listen + ": address " + listen + ": missing port in address");
  errno = 0;
  int bound = port == 0 ? srv.bind_to_any_port(host) : (srv.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Error("listen tcp " + listen + ": bind: " + lastSocketError());
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(bound);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; i++) args.push_back(fromWide(wargv[i]));
    LocalFree(wargv);
  }
#else
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
#endif
  return args;
}

int runMain(int argc, char** argv) {
  holdStopSignals();

  Options defaults;
  defaults.data = defaultDir();
  Options opts = defaults;
  auto outcome = parseOptions(commandLine(argc, argv), opts);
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

  auto srv = std::make_unique<httplib::Server>();
  srv->set_read_timeout(10, 0);
  // The address is the single-instance lock: never share the port.
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
  auto bound = bindSettings(*srv, opts.listen);
  if (!bound.ok()) {
    if (opts.noTray) {
      logf("another comms bridge is already running ({})", bound.error().message());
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

  // The store, the bridge and the running handle live as long as the process.
  Store& settings = *store.value().release();
  Bridge& bridge = *Bridge::NewBridge(settings, opts.data).release();
  Running& running = *new Running(opts.data, bridge, std::move(srv));
  running.start(*bound);

  if (!opts.noTray) {
    TrayHost host;
    host.dir = running.dir();
    host.status = [&running] { return running.bridge().GetStatus(); };
    host.stop = [&running](Clock::duration limit) { running.Stop(limit); };
    if (runTray(host, "http://" + *bound + "/")) {
      running.release();
      return 0;
    }
    logf("no system tray here: running without the tray icon; stop it with Ctrl+C");
  }
  waitForStopSignal();
  running.Stop(5s);
  stopSignalHandled();
  running.release();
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
