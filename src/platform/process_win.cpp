// Child processes on Windows: CreateProcessW with an explicit list of the
// handles the child may inherit, started suspended so that it is inside the
// kill-on-close job object before it runs a single instruction.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/handle_win.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/wide_win.h"

namespace ambrel {

namespace {

// How much of a child's standard error is kept: the last 64 KiB.
constexpr size_t kStderrKeep = 64 * 1024;

Error startError(const std::string& path, DWORD code) {
  return osError("fork/exec " + path, static_cast<int>(code));
}

// The job object every child that must die with Ambrel is put in. Its handle
// is never closed by us: when Ambrel ends, the system closes it and kills
// the children still inside.
HANDLE childJob() {
  static HANDLE job = [] {
    WinHandle j(CreateJobObjectW(nullptr, nullptr));
    if (!j) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
      return HANDLE(nullptr);
    }
    return j.release();
  }();
  return job;
}

// An inheritable copy of one of Ambrel's standard handles, or of the null
// device when Ambrel has none (a GUI program usually has none).
WinHandle inheritableStd(DWORD which, HANDLE nul) {
  HANDLE h = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return WinHandle(dup);
  }
  HANDLE nulDup = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), nul, GetCurrentProcess(), &nulDup, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return WinHandle(nulDup);
  }
  return nullptr;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool makePipe(WinHandle& parentRead, WinHandle& childWrite) {
  SECURITY_ATTRIBUTES sa;
  ZeroMemory(&sa, sizeof sa);
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return false;
  parentRead.reset(read);
  childWrite.reset(write);
  if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) {
    parentRead.reset();
    childWrite.reset();
    return false;
  }
  return true;
}

class WinProcess final : public Process {
 public:
  WinProcess(WinHandle process, DWORD pid, WinHandle stdoutRead, StderrLines stderrLines)
      : process_(std::move(process)),
        pid_(pid),
        stdout_(std::move(stdoutRead)),
        stderrLines_(std::move(stderrLines)) {}

  // Reads the child's standard error from stderrRead, which the reader then
  // closes. On failure stderrRead is closed here and the child is killed
  // when this object goes.
  Error collectStderrFrom(WinHandle stderrRead) {
    HANDLE h = stderrRead.get();
    Error err = stderrReader_.spawn("standard error reader",
                                    [this, h] { collectStderr(WinHandle(h)); });
    if (err.ok()) (void)stderrRead.release();  // the reader's now
    return err;
  }

  // The handles close after the child has ended and the reader with it.
  ~WinProcess() override {
    kill();
    wait();
  }

  Result<size_t> read(uint8_t* buf, size_t len) override {
    if (!stdout_) return Error("standard output is not a pipe");
    DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    if (want == 0) return size_t{0};
    for (;;) {
      DWORD got = 0;
      if (ReadFile(stdout_.get(), buf, want, &got, nullptr)) {
        if (got > 0) return static_cast<size_t>(got);
        continue;  // an empty write by the child; the pipe is still open
      }
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
      return osError("read", static_cast<int>(e));
    }
  }

  void kill() override {
    // The process handle stays open until we are destroyed, so this can
    // never reach another process; on one that has ended it simply fails.
    TerminateProcess(process_.get(), 1);
  }

  ExitStatus wait() override EXCLUDES(waitMu_) {
    MutexLock waiting(waitMu_);
    WaitForSingleObject(process_.get(), INFINITE);
    ExitStatus st;
    DWORD code = 0;
    if (GetExitCodeProcess(process_.get(), &code)) {
      st.exited = true;
      st.code = static_cast<int64_t>(code);
    } else {
      st.code = -1;
    }
    stderrReader_.wait();
    return st;
  }

  std::string stderrText() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return stderr_;
  }

  int64_t pid() const override { return static_cast<int64_t>(pid_); }

 private:
  void collectStderr(WinHandle h) EXCLUDES(mu_) {
    char buf[4096];
    LineSplitter lines(stderrLines_);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) break;
      if (got == 0) continue;
      if (stderrLines_) {
        lines.feed(std::string_view(buf, got));
        continue;
      }
      MutexLock lock(mu_);
      stderr_.append(buf, got);
      // A child that keeps complaining for days must not fill the memory;
      // the end of its text tells best why it stopped.
      if (stderr_.size() > kStderrKeep) stderr_.erase(0, stderr_.size() - kStderrKeep);
    }
    if (stderrLines_) lines.finish();
  }

  const WinHandle process_;
  const DWORD pid_;
  const WinHandle stdout_;  // our end of the child's standard output, or null
  const StderrLines stderrLines_;  // or null
  Mutex waitMu_;  // one wait at a time
  Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
  // Collects the child's standard error; last, so that it has ended before
  // the members above go.
  TaskGroup stderrReader_;
};

}  // namespace

Result<std::unique_ptr<Process>> Process::NewProcess(const ProcessSpec& spec) {
  std::wstring app = toWide(spec.path);
  std::string line = quoteWindowsArg(spec.path);
  for (const std::string& a : spec.args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  std::wstring cmd = toWide(line);  // CreateProcessW may write into it

  WinHandle nul, outRead, outWrite, errRead, errWrite;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  auto cleanup = [&] {
    nul.reset();
    outRead.reset();
    outWrite.reset();
    errRead.reset();
    errWrite.reset();
    if (attrs != nullptr) {
      DeleteProcThreadAttributeList(attrs);
      HeapFree(GetProcessHeap(), 0, attrs);
      attrs = nullptr;
    }
  };
  auto fail = [&](DWORD code) -> Error {
    cleanup();
    return startError(spec.path, code);
  };

  SECURITY_ATTRIBUTES sa;
  ZeroMemory(&sa, sizeof sa);
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE nulOpened = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nulOpened == INVALID_HANDLE_VALUE) return fail(GetLastError());
  nul.reset(nulOpened);
  if (spec.captureStderr) {
    if (!makePipe(errRead, errWrite)) return fail(GetLastError());
  } else {
    errWrite = inheritableStd(STD_ERROR_HANDLE, nul.get());
    if (!errWrite) return fail(GetLastError());
  }
  if (spec.pipeStdout) {
    if (!makePipe(outRead, outWrite)) return fail(GetLastError());
  } else if (spec.stdoutToStderr && spec.captureStderr) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), errWrite.get(), GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return fail(GetLastError());
    }
    outWrite.reset(dup);
  } else {
    outWrite = inheritableStd(STD_OUTPUT_HANDLE, nul.get());
    if (!outWrite) return fail(GetLastError());
  }

  // Only these handles reach the child; the list must hold no repeats.
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : {nul.get(), outWrite.get(), errWrite.get()}) {
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || inherit[i] == h;
    if (!seen) inherit[count++] = h;
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  attrs = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, attrSize));
  if (attrs == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    DWORD e = GetLastError();
    HeapFree(GetProcessHeap(), 0, attrs);
    attrs = nullptr;
    return fail(e);
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(GetLastError());
  }

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errWrite.get();
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (spec.hideWindow) flags |= CREATE_NO_WINDOW;
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  WinHandle process(pi.hProcess), thread(pi.hThread);

  if (spec.killWithAmbrel) {
    HANDLE job = childJob();
    if (job == nullptr || !AssignProcessToJobObject(job, process.get())) {
      DWORD e = job == nullptr ? ERROR_INVALID_HANDLE : GetLastError();
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return fail(e);
    }
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return fail(e);
  }
  thread.reset();

  // Our copies of the child's ends must go, or the pipes never report EOF.
  WinHandle keepOut = std::move(outRead);
  WinHandle keepErr = std::move(errRead);
  cleanup();
  // From here on the object owns the child and its handles: its end kills
  // and waits for the child and closes them.
  auto proc = std::make_unique<WinProcess>(std::move(process), pi.dwProcessId, std::move(keepOut),
                                           spec.stderrLines);
  if (keepErr) {
    if (Error e = proc->collectStderrFrom(std::move(keepErr)); !e.ok()) return e;
  }
  return std::unique_ptr<Process>(std::move(proc));
}

}  // namespace ambrel
