/*
 * Starts real children through Process::NewProcess, most of them /bin/sh scripts, and checks what
 * comes back: bytes on the pipes, the exit status, the collected error text, and whether the child
 * is really gone. Where output is piped, a test reads it before wait(), which returns only after
 * the error reader has finished, so stderrText() is compared after that. These tests are left out
 * on Windows; the line cutting and argument quoting at the end start no process and run on both
 * platforms. Some tests change settings of the whole test process, such as its file limit, and put
 * them back.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace ambrel {
namespace {

#ifndef _WIN32

// A failed start is recorded without ending the test and gives null, so the caller must check the
// pointer before using it.
std::unique_ptr<Process> startShell(const std::string& script, bool pipeStdout,
                                    bool captureStderr) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", script};
  spec.pipeStdout = pipeStdout;
  spec.captureStderr = captureStderr;
  auto p = Process::NewProcess(spec);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p.value()) : nullptr;
}

// Reads until read() returns 0, which on a pipe means that the last write end is closed, including
// copies held by the shell's own children. A read error fails the test and still returns what came
// before it.
std::string readAll(Process& p) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    Result<size_t> n = p.read(buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().message();
      break;
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// Signal 0 sends nothing and only looks the pid up; a refusal such as EPERM still means that it
// exists. A zombie counts as existing too, so false shows that the child was reaped and not merely
// killed.
bool pidExists(int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

TEST(Process, PipesStandardOutputCollectsStandardErrorAndTellsTheExit) {
  struct Case {
    std::string script, out, err;
    int code;
    std::string failure;
  };
  const Case cases[] = {
      {"printf 'to out'; printf 'to err\\n' >&2; printf ' again'; exit 3", "to out again",
       "to err\n", 3, "exit status 3"},
      {"exit 0", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    auto p = startShell(c.script, true, true);
    ASSERT_TRUE(p) << c.script;
    // While this drains standard output, the reader thread drains standard error, so the child
    // can't block on a full pipe.
    EXPECT_EQ(readAll(*p), c.out) << c.script;
    ExitStatus st = p->wait();
    EXPECT_TRUE(st.exited) << c.script;
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.failureText(), c.failure) << c.script;
    EXPECT_EQ(p->stderrText(), c.err) << c.script;
  }
}

TEST(Process, KeepsTheLast64KiBOfStandardError) {
  // 4000 numbered lines of 50 bytes: 200,000 bytes in all.
  auto p = startShell("i=0; while [ $i -lt 4000 ]; do printf '%049d\\n' $i; i=$((i+1)); done >&2",
                      false, true);
  ASSERT_TRUE(p);
  p->wait();
  std::string text = p->stderrText();
  // 65,536 bytes hold the last 1310 lines (65,500 bytes) and 36 bytes of the line before, so the
  // kept text starts in the middle of a line.
  EXPECT_EQ(text.size(), 64u * 1024);
  EXPECT_EQ(text.substr(text.size() - 50), std::string(45, '0') + "3999\n");
}

TEST(Process, HandsOnStandardErrorLineByLineWhenAsked) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  // The pause makes it likely that the last line arrives apart from the others. It has no line
  // end, so it is handed on by finish() once the pipe closes.
  spec.args = {"-c", "printf 'one\\r\\ntwo\\n' >&2; sleep 0.1; printf 'thr' >&2; printf 'ee' >&2"};
  spec.captureStderr = true;
  // Filled on the reader thread without a lock: wait() joins that thread before the test looks at
  // the lines, and p, declared later, is destroyed first.
  std::vector<std::string> lines;
  spec.stderrLines = [&](std::string_view line, size_t) { lines.emplace_back(line); };
  auto p = Process::NewProcess(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->wait();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*p)->stderrText(), "");
}

TEST(Process, SendsStandardOutputAlongWithStandardErrorWhenAsked) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", "echo to-out; echo to-err >&2; echo out-again"};
  spec.captureStderr = true;
  spec.stdoutToStderr = true;
  auto p = Process::NewProcess(spec);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (*p)->wait();
  // The order holds because descriptors 1 and 2 of the child are the same pipe; two pipes would
  // not tell which write came first.
  EXPECT_EQ((*p)->stderrText(), "to-out\nto-err\nout-again\n");
}

TEST(Process, FailureTexts) {
  struct Case {
    ExitStatus st;
    std::string want;
  };
  // 65535 and 65536 sit on either side of the switch from decimal to hexadecimal. The code -1
  // beside a signal is what wait() stores for a child ended by one.
  const Case cases[] = {
      {{true, 0, 0}, ""},
      {{true, 1, 0}, "exit status 1"},
      {{true, 255, 0}, "exit status 255"},
      {{true, 65535, 0}, "exit status 65535"},
      {{true, 65536, 0}, "exit status 0x10000"},
      {{true, 0xC0000005, 0}, "exit status 0xc0000005"},
      {{false, -1, SIGKILL}, "signal: killed"},
      {{false, -1, SIGTERM}, "signal: terminated"},
      {{false, -1, SIGSEGV}, "signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.st.failureText(), c.want) << "code " << c.st.code << " signal " << c.st.signal;
  }
}

TEST(Process, KillingOrDestroyingEndsAndReapsTheChild) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Process>&)> end;
  };
  const Case cases[] = {
      {"kill",
       [](std::unique_ptr<Process>& p) {
         p->kill();
         ExitStatus st = p->wait();
         EXPECT_EQ(st.signal, SIGKILL);
         EXPECT_EQ(st.failureText(), "signal: killed");
         p->kill();  // harmless once ended
       }},
      {"destroy", [](std::unique_ptr<Process>& p) { p.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // exec puts sleep in the shell's place under the same pid. Without it the kill might hit only
    // the shell and leave sleep running.
    auto p = startShell("exec sleep 30", false, false);
    ASSERT_TRUE(p);
    // Taken now, because the "destroy" case leaves p null.
    int64_t pid = p->pid();
    c.end(p);
    EXPECT_FALSE(pidExists(pid));
  }
}

#ifdef __linux__
TEST(Process, AChildDiesWithAParentKilledOutright) {
  // This process adopts the orphan, so that it sees how the orphan ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent: starts a child, tells its pid and waits to be killed.
    ::close(fds[0]);
    // killWithAmbrel keeps its default of true, which is what sets the death signal under test.
    ProcessSpec spec;
    spec.path = "/bin/sleep";
    spec.args = {"30"};
    auto child = Process::NewProcess(spec);
    int64_t pid = child.ok() ? (*child)->pid() : -1;
    ssize_t ignored = ::write(fds[1], &pid, sizeof pid);
    (void)ignored;
    ::sleep(30);
    // _exit keeps this forked copy from running the test program's exit handlers and flushing its
    // buffers a second time.
    _exit(0);
  }
  ::close(fds[1]);
  int64_t child = -1;
  // Blocks until the pid arrives. NewProcess returns only after the exec, so the death signal is
  // already set when the parent is killed. Our write end is closed first, so a parent that dies
  // early gives end of file here instead of a hang.
  ssize_t n = ::read(fds[0], &child, sizeof child);
  ::close(fds[0]);
  ::kill(parent, SIGKILL);
  int raw = 0;
  EXPECT_EQ(waitpid(parent, &raw, 0), parent);
  // Checked only now, so that a failure here leaves no unreaped parent behind.
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  // waitpid accepts a grandchild only because it was adopted. Had the signal not come, sleep would
  // end by itself after 30 seconds with a normal exit, and the next check would fail.
  EXPECT_EQ(waitpid(static_cast<pid_t>(child), &raw, 0), child);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << "status " << raw;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}
#endif

TEST(Process, CancellingTheContextKillsTheChild) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto p = startShell("printf ready; exec sleep 30", true, false);
  ASSERT_TRUE(p);
  // The handle has to stay in scope until the child has ended, or the cancel may not reach it.
  Context::Callback killer = p->killOnDone(ctx);
  uint8_t buf[16];
  // Waiting for "ready" makes sure the script is running before the cancel.
  ASSERT_TRUE(p->read(buf, sizeof buf).ok());
  cancel();
  EXPECT_EQ(p->wait().signal, SIGKILL);
  uint8_t rest[16];
  // End of file comes at once because sleep replaced the shell and was the last holder of the
  // write end; a surviving grandchild would keep this read blocked.
  Result<size_t> n = p->read(rest, sizeof rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(Process, ChildSeesOnlyTheNullDeviceAndItsOwnStreams) {
  // A file and a listening socket opened without close-on-exec.
  int file = open("/dev/zero", O_RDONLY);
  ASSERT_GE(file, 0);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The port stays 0, so the system picks a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);

  // Lists the shell's own descriptors by its pid, then prints where descriptor 0 leads; that is
  // why the last line is taken off separately below.
  std::string script = "cd /proc/$$/fd && ls; readlink 0";
  auto p = startShell(script, true, true);
  ASSERT_TRUE(p);
  std::string out = readAll(*p);
  p->wait();
  close(file);
  close(sock);
  // The shell's own descriptors, plus at most the one ls opens to list them.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "/dev/null");
  lines.pop_back();
  for (const std::string& fd : lines) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << "leaked fd " << fd;
    EXPECT_NE(fd, std::to_string(file));
    EXPECT_NE(fd, std::to_string(sock));
  }
}

TEST(Process, RaisesTheChildsOpenFileLimitOnlyWhenAsked) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With an infinite hard limit the shell would not print a number, and with one of 256 or less
  // the two runs could not differ.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) {
    GTEST_SKIP() << "needs a finite hard limit above 256";
  }
  struct rlimit low = {256, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string got[2];
  // raise is both the setting and the slot of the result. With a hard limit of 4096, run 0
  // inherits the lowered "256" and run 1 prints "4096".
  for (int raise = 0; raise < 2; raise++) {
    ProcessSpec spec;
    spec.path = "/bin/sh";
    spec.args = {"-c", "ulimit -n"};
    spec.pipeStdout = true;
    spec.raiseFileLimit = raise == 1;
    auto p = Process::NewProcess(spec);
    ASSERT_TRUE(p.ok()) << p.error().message();
    got[raise] = readAll(*p.value());
    p.value()->wait();
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(got[0], "256\n");
  EXPECT_EQ(got[1], std::to_string(saved.rlim_max) + "\n");
}

TEST(Process, StartFailureCarriesThePlatformMessage) {
  struct Case {
    std::string path, want;
  };
  // Both fail in execv, after the fork: the child sends its errno through the report pipe and the
  // parent turns it into this text. The null device exists but is not a regular file, hence the
  // other message.
  const Case cases[] = {
      {"/nonexistent/ambrel-tool", "fork/exec /nonexistent/ambrel-tool: no such file or directory"},
      {"/dev/null", "fork/exec /dev/null: permission denied"},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.path = c.path;
    auto p = Process::NewProcess(spec);
    ASSERT_FALSE(p.ok()) << c.path;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(RunForStderr, ReturnsStandardErrorOnlyAndNothingWhenTheToolCantStart) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"/bin/sh", {"-c", "echo out; echo 'err line' >&2; exit 1"}, "err line\n"},
      {"/nonexistent/ambrel-tool", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runForStderr(Context::background(), c.path, c.args), c.want) << c.path;
  }
}

TEST(RunForStderr, EndsWithTheContext) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  // exec matters here as well: a sleep left behind by a killed shell would hold the error pipe
  // open, and its reader would wait for the full 30 seconds.
  std::string text = runForStderr(ctx, "/bin/sh", {"-c", "echo started >&2; exec sleep 30"});
  EXPECT_EQ(text, "started\n");
  EXPECT_TRUE(ctx->done());
}

#endif  // _WIN32

TEST(LineSplitter, CutsLinesAndKeepsTheStartOfOverlongOnes) {
  struct Line {
    std::string text;
    size_t leftOut = 0;
    bool operator==(const Line&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Line> want;
  };
  constexpr size_t kMax = LineSplitter::kMaxLine;
  const std::string full(kMax, 'x');
  // In "in many chunks" the line has (kMax - 10) + 20 + kMax = 2 * kMax + 10 bytes, of which kMax
  // are kept and kMax + 10 counted. A "\r" just past the limit belongs to the line end once "\n"
  // follows, even in the next chunk, so it is not counted as left out.
  const Case cases[] = {
      {"lines across chunks", {"a\nb", "c\r\n", "\n", "d"}, {{"a"}, {"bc"}, {""}, {"d"}}},
      {"nothing after the last end", {"a\n"}, {{"a"}}},
      {"a line of the most bytes", {full + "\r\ny"}, {{full}, {"y"}}},
      // One line however long: its start and the count of the rest.
      {"an overlong line", {full + "0123456789\ny"}, {{full, 10}, {"y"}}},
      {"in many chunks", {full.substr(10), std::string(20, 'x'), std::string(kMax, 'z'), "\r\n"},
       {{full, kMax + 10}}},
      {"its \\r cut off", {full + "\r", "\n"}, {{full}}},
      {"without an end", {full + "abc"}, {{full, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> got;
    LineSplitter split(
        [&](std::string_view line, size_t leftOut) { got.push_back({std::string(line), leftOut}); });
    for (const std::string& chunk : c.chunks) split.feed(chunk);
    split.finish();
    EXPECT_EQ(got, c.want);
  }
}

TEST(QuoteWindowsArg, FollowsTheRuntimeRules) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // Quotes are put around an argument that is empty or has a space or tab. Backslashes are doubled
  // only before a quote: two of them and a quote become five and a quote, and the last one of
  // "C:\Program Files\" is doubled so that it doesn't escape the closing quote. "C:\dir\" gets no
  // quotes and stays as it is.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"-hide_banner", "-hide_banner"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"audio=Dante Virtual Soundcard (x64)", "\"audio=Dante Virtual Soundcard (x64)\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"audio=Mic \"Front\" (USB)", "\"audio=Mic \\\"Front\\\" (USB)\""},
      {"a\"b", "a\\\"b"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"back\\\\\"quote", "back\\\\\\\\\\\"quote"},
      {"C:\\a b\\c", "\"C:\\a b\\c\""},
      {"pan=mono|c0=c11,aresample=48000", "pan=mono|c0=c11,aresample=48000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << "arg: " << c.arg;
  }
}

}  // namespace
}  // namespace ambrel
