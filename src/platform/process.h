// Child processes, started from an argument list and never through a shell.
//
// A child gets the null device as standard input and no console window
// (on Windows: hidden, CREATE_NO_WINDOW). It never outlives Ambrel: on Linux
// it is killed when Ambrel dies (PR_SET_PDEATHSIG), on Windows it sits in a
// kill-on-close job object. Linux sends that signal when the thread that
// started the child ends, not the process: start a child from a thread that
// lives until it has waited for the child. Standard output is a pipe when
// asked for; standard error is inherited or collected in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

// Takes one line of a child's standard error, without its line end. A line
// longer than LineSplitter::kMaxLine comes cut to that many bytes, and
// leftOut tells how many bytes of it were dropped (otherwise 0).
using StderrLines = std::function<void(std::string_view line, size_t leftOut)>;

struct ProcessSpec {
  std::string path;               // full path of the executable
  std::vector<std::string> args;  // arguments after the program name
  bool pipeStdout = false;        // else inherited from Ambrel
  bool captureStderr = false;     // else inherited from Ambrel
  // With captureStderr: each line the child writes to standard error, as it
  // comes, on a thread of the process object; such lines are not kept for
  // stderrText().
  StderrLines stderrLines;
  // With captureStderr and without pipeStdout: standard output goes where
  // standard error goes, for a child that tells its failures on either.
  bool stdoutToStderr = false;
  // False only for helpers that must outlive their caller (opening a browser).
  bool killWithAmbrel = true;
  // Windows: start hidden with CREATE_NO_WINDOW. False only for the helper
  // that opens the browser, which is started with no settings of ours.
  bool hideWindow = true;
  // POSIX: the child's soft limit on open files is raised to its hard limit,
  // for a server that holds a socket per client. Windows has no such limit.
  bool raiseFileLimit = false;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by itself, with code
  int64_t code = 0;     // exit code (Windows codes may be >= 65536)
  int signal = 0;       // POSIX: the signal that ended it
  // "" for code 0; otherwise "exit status N" (N in hexadecimal "0x..." for
  // codes of 65536 or more) or "signal: killed" and the like.
  std::string failureText() const;
};

class Process {
 public:
  // Starts the child. The error carries the platform's message.
  static Result<std::unique_ptr<Process>> NewProcess(const ProcessSpec& spec);
  virtual ~Process();  // kills the child if it still runs, then waits

  // Reads from the child's standard output (only with pipeStdout). Returns
  // the number of bytes read, 0 at the end of the stream, or an error.
  virtual Result<size_t> read(uint8_t* buf, size_t len) = 0;
  // Forced termination; harmless if the child has already ended.
  virtual void kill() = 0;
  // Waits for the child to end. After it, stderrText() is complete.
  virtual ExitStatus wait() = 0;
  // What the child wrote to standard error (only with captureStderr).
  virtual std::string stderrText() = 0;
  virtual int64_t pid() const = 0;

  // Kills the child when ctx ends; keep the handle while the child runs.
  [[nodiscard]] Context::Callback killOnDone(const ContextPtr& ctx);
};

// How a short-lived child ended and what it wrote.
struct ChildRun {
  ExitStatus status;
  std::string out;  // standard output, its first kMaxOut bytes
  std::string err;  // standard error
  static constexpr size_t kMaxOut = 64 * 1024;
};
// Runs a short-lived child to its end under ctx (killed when ctx ends).
// An error only when it can't be started.
Result<ChildRun> runToEnd(const ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args);

// runToEnd's standard error, "" when the child couldn't be started.
std::string runForStderr(const ContextPtr& ctx, const std::string& path,
                         const std::vector<std::string>& args);

// Cuts a byte stream into lines for ProcessSpec::stderrLines: "\n" or
// "\r\n" end a line; of a line longer than kMaxLine only the first kMaxLine
// bytes are kept and handed on, with the count of the others, so that the
// reader sees each line whole up to that size (a secret in it can be
// masked) and the memory stays bounded. finish() hands on what is left
// after the last line end.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 << 10;
  explicit LineSplitter(StderrLines out) : out_(std::move(out)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void endLine();

  StderrLines out_;
  std::string partial_;  // the line so far, up to kMaxLine bytes
  size_t dropped_ = 0;   // bytes of the line past kMaxLine
  char last_ = 0;        // the line's last byte so far, kept or dropped
};

// Windows command-line quoting of one argument (exposed for tests).
std::string quoteWindowsArg(const std::string& arg);

}  // namespace ambrel
