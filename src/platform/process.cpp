// The parts of process handling that are the same on every platform.
#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

namespace ambrel {

namespace {

// Names of the common POSIX signals, worded like the usual wait-status texts.
std::string signalName(int sig) {
  struct Name {
    int sig;
    const char* name;
  };
  static const Name names[] = {
#ifdef SIGHUP
      {SIGHUP, "hangup"},
#endif
      {SIGINT, "interrupt"},
#ifdef SIGQUIT
      {SIGQUIT, "quit"},
#endif
      {SIGILL, "illegal instruction"},
#ifdef SIGTRAP
      {SIGTRAP, "trace/breakpoint trap"},
#endif
      {SIGABRT, "aborted"},
#ifdef SIGBUS
      {SIGBUS, "bus error"},
#endif
      {SIGFPE, "floating point exception"},
#ifdef SIGKILL
      {SIGKILL, "killed"},
#endif
#ifdef SIGUSR1
      {SIGUSR1, "user defined signal 1"},
#endif
      {SIGSEGV, "segmentation fault"},
#ifdef SIGUSR2
      {SIGUSR2, "user defined signal 2"},
#endif
#ifdef SIGPIPE
      {SIGPIPE, "broken pipe"},
#endif
#ifdef SIGALRM
      {SIGALRM, "alarm clock"},
#endif
      {SIGTERM, "terminated"},
  };
  for (const Name& n : names) {
    if (n.sig == sig) return n.name;
  }
  return fmt::format("signal {}", sig);
}

}  // namespace

std::string ExitStatus::failureText() const {
  if (signal != 0) return "signal: " + signalName(signal);
  if (code == 0) return "";
  if (code >= 65536) return fmt::format("exit status {:#x}", code);
  return fmt::format("exit status {}", code);
}

Process::~Process() = default;

Context::Callback Process::killOnDone(const ContextPtr& ctx) {
  return ctx->onDone([this] { kill(); });
}

Result<ChildRun> runToEnd(const ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.path = path;
  spec.args = args;
  spec.pipeStdout = true;
  spec.captureStderr = true;
  auto started = Process::NewProcess(spec);
  if (!started.ok()) return started.error();
  std::unique_ptr<Process> proc = std::move(started.value());
  ChildRun run;
  {
    Context::Callback killer = proc->killOnDone(ctx);
    // Standard output is drained to its end, so that a chatty child can't
    // block on a full pipe; beyond kMaxOut it is dropped.
    uint8_t buf[4096];
    for (;;) {
      Result<size_t> n = proc->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      size_t keep = std::min(*n, ChildRun::kMaxOut - run.out.size());
      run.out.append(reinterpret_cast<const char*>(buf), keep);
    }
    run.status = proc->wait();
    run.err = proc->stderrText();
  }
  return run;
}

std::string runForStderr(const ContextPtr& ctx, const std::string& path,
                         const std::vector<std::string>& args) {
  auto run = runToEnd(ctx, path, args);
  return run.ok() ? run->err : "";
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    size_t take = std::min(part.size(), kMaxLine - partial_.size());
    partial_.append(part.substr(0, take));
    dropped_ += part.size() - take;
    if (!part.empty()) last_ = part.back();
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    endLine();
  }
}

void LineSplitter::endLine() {
  if (last_ == '\r') {
    // The "\r" of "\r\n" is the line's last byte, kept or dropped.
    if (dropped_ > 0) {
      --dropped_;
    } else {
      partial_.pop_back();
    }
  }
  out_(partial_, dropped_);
  partial_.clear();
  dropped_ = 0;
  last_ = 0;
}

void LineSplitter::finish() {
  if (!partial_.empty() || dropped_ > 0) out_(partial_, dropped_);
  partial_.clear();
  dropped_ = 0;
  last_ = 0;
}

std::string quoteWindowsArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  bool wrap = arg.find_first_of(" \t") != std::string::npos;
  if (!wrap && arg.find('"') == std::string::npos) return arg;

  // Backslashes are literal unless they precede a double quote; there they
  // are doubled and the quote itself escaped. A run at the very end is
  // doubled too when the closing quote follows it.
  std::string out;
  out.reserve(arg.size() + 8);
  if (wrap) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace ambrel
