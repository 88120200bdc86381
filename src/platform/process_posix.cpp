// Child processes on POSIX systems: fork and exec, with everything the child
// needs prepared before the fork so that the child itself only makes
// async-signal-safe calls.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace ambrel {

namespace {

// How much of a child's standard error is kept: the last 64 KiB.
constexpr size_t kStderrKeep = 64 * 1024;

Error startError(const std::string& path, int err) {
  return osError("fork/exec " + path, err);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves fd to a number of at least 3 (close-on-exec), so that putting the
// child's standard streams in place can never overwrite one of the others.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// A close-on-exec pipe whose two ends are above the standard streams.
bool makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = aboveStdio(fds[0]);
  fds[1] = aboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    closeFd(fds[0]);
    closeFd(fds[1]);
    return false;
  }
  return true;
}

// Closes every descriptor from `from` up, except `keep`. Runs in the child.
void closeFrom(int from, int keep, int maxFd) {
#ifdef SYS_close_range
  bool done = true;
  if (keep > from && syscall(SYS_close_range, from, keep - 1, 0) != 0) done = false;
  if (done && syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) done = false;
  if (done) return;
#endif
  for (int fd = from; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Puts fd in place as target in the child, with close-on-exec cleared.
bool placeFd(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int stdoutFd, StderrLines stderrLines)
      : pid_(pid), stdout_(stdoutFd), stderrLines_(std::move(stderrLines)) {}

  // Reads the child's standard error from stderrFd, which it then owns. On
  // failure stderrFd is closed and the child is killed when this object goes.
  Error collectStderrFrom(int stderrFd) {
    Error err = stderrReader_.spawn("standard error reader",
                                    [this, stderrFd] { collectStderr(stderrFd); });
    if (!err.ok()) ::close(stderrFd);
    return err;
  }

  ~PosixProcess() override {
    kill();
    wait();
    closeFd(stdout_);
  }

  Result<size_t> read(uint8_t* buf, size_t len) override {
    if (stdout_ < 0) return Error("standard output is not a pipe");
    for (;;) {
      ssize_t n = ::read(stdout_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lastOSError("read");
    }
  }

  void kill() override EXCLUDES(mu_) {
    // Only while the child has not been reaped: afterwards its pid may
    // already belong to another process.
    MutexLock lock(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  ExitStatus wait() override EXCLUDES(waitMu_, mu_) {
    MutexLock waiting(waitMu_);
    {
      MutexLock lock(mu_);
      if (reaped_) return status_;
    }
    // Wait without reaping, so that kill() never blocks behind a wait and
    // never signals a reused pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ExitStatus st;
    {
      MutexLock lock(mu_);
      int raw = 0;
      pid_t r;
      do {
        r = waitpid(pid_, &raw, 0);
      } while (r < 0 && errno == EINTR);
      if (r == pid_) {
        if (WIFEXITED(raw)) {
          st.exited = true;
          st.code = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
          st.signal = WTERMSIG(raw);
          st.code = -1;
        }
      } else {
        st.code = -1;
      }
      reaped_ = true;
      status_ = st;
    }
    stderrReader_.wait();
    return st;
  }

  std::string stderrText() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stderr_;
  }

  int64_t pid() const override { return pid_; }

 private:
  void collectStderr(int fd) EXCLUDES(mu_) {
    char buf[4096];
    LineSplitter lines(stderrLines_);
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (stderrLines_) {
        lines.feed(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      MutexLock lock(mu_);
      stderr_.append(buf, static_cast<size_t>(n));
      // A child that keeps complaining for days must not fill the memory;
      // the end of its text tells best why it stopped.
      if (stderr_.size() > kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrKeep);
    }
    if (stderrLines_) lines.finish();
    ::close(fd);
  }

  const pid_t pid_;
  int stdout_;                // read end of the child's standard output, or -1
  const StderrLines stderrLines_;  // or null
  Mutex waitMu_;  // one wait at a time; taken before mu_
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
  std::string stderr_ GUARDED_BY(mu_);
  // Collects the child's standard error; last, so that it has ended before
  // the members above go.
  TaskGroup stderrReader_;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::NewProcess(const ProcessSpec& spec) {
  // Everything the child touches is made here, before the fork.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int maxFd = 1024;
  struct rlimit rl {};
  const bool haveLimit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
  if (haveLimit && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1u << 20) {
    maxFd = static_cast<int>(rl.rlim_cur);
  }
  const bool raiseLimit = spec.raiseFileLimit && haveLimit && rl.rlim_cur < rl.rlim_max;
  const struct rlimit raised = {rl.rlim_max, rl.rlim_max};

  int devNull = aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull < 0) return startError(spec.path, errno);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2] = {-1, -1};  // the child's exec failure, as an errno
  auto closeAll = [&] {
    closeFd(devNull);
    closeFd(out[0]);
    closeFd(out[1]);
    closeFd(err[0]);
    closeFd(err[1]);
    closeFd(report[0]);
    closeFd(report[1]);
  };
  if ((spec.pipeStdout && !makePipe(out)) || (spec.captureStderr && !makePipe(err)) ||
      !makePipe(report)) {
    int e = errno;
    closeAll();
    return startError(spec.path, e);
  }

  const bool dieWithUs = spec.killWithAmbrel;
  const bool stdoutToStderr = spec.stdoutToStderr;
  const pid_t parent = getpid();
  sigset_t noSignals;
  sigemptyset(&noSignals);

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return startError(spec.path, e);
  }
  if (pid == 0) {
    // The child: async-signal-safe calls only.
#ifdef __linux__
    // The death signal follows the thread that forked; the owner of a child
    // keeps its thread alive until the child has been waited for.
    if (dieWithUs) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    }
#else
    (void)dieWithUs;
    (void)parent;
#endif
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (raiseLimit) setrlimit(RLIMIT_NOFILE, &raised);
    bool ok = placeFd(devNull, 0);
    if (ok && out[1] >= 0) ok = placeFd(out[1], 1);
    if (ok && err[1] >= 0 && out[1] < 0 && stdoutToStderr) ok = placeFd(err[1], 1);
    if (ok && err[1] >= 0) ok = placeFd(err[1], 2);
    if (ok) {
      // Nothing else of ours leaks into the child, listening sockets least
      // of all; the report pipe closes itself on exec.
      closeFrom(3, report[1], maxFd);
      execv(argv[0], argv.data());
    }
    int e = errno;
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }

  // The parent.
  closeFd(devNull);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  if (n > 0) {
    int raw;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    closeFd(out[0]);
    closeFd(err[0]);
    return startError(spec.path, childErr);
  }
  // From here on the object owns the child and its descriptors: its end
  // kills and reaps the child and closes them.
  auto proc = std::make_unique<PosixProcess>(pid, out[0], spec.stderrLines);
  if (err[0] >= 0) {
    if (Error e = proc->collectStderrFrom(err[0]); !e.ok()) return e;
  }
  return std::unique_ptr<Process>(std::move(proc));
}

}  // namespace ambrel
