// Windows-only checks of the platform layer against the real system: the
// command line a child receives, its hidden start and its job object; the
// host name.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/wide_win.h"

namespace ambrel {
namespace {

// arg_echo.exe lies beside the test program.
std::string echoPath() {
  std::string self = executablePath().value();
  return self.substr(0, self.find_last_of("\\/") + 1) + "arg_echo.exe";
}

// Runs arg_echo with args and returns its NUL-separated records.
std::vector<std::string> echo(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.path = echoPath();
  spec.args = args;
  spec.pipeStdout = true;
  auto proc = Process::start(spec);
  EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.error().message());
  if (!proc.ok()) return {};
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*proc)->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ((*proc)->wait().failureText(), "");
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\0') {
      records.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  return records;
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing two\\\\",
      "back\\\\\"slash",
      "C:\\Program Files\\x",
      "url.dll,FileProtocolHandler",
      "http://127.0.0.1:4457/?a=b&c=d",
      "caf\xc3\xa9 \xe2\x80\xa6",
      "%PATH%",
      "^&|<>",
  };
  auto records = echo(args);
  ASSERT_EQ(records.size(), args.size() + 1);
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(records[i + 1], args[i]) << i;
}

TEST(WindowsProcess, ChildStartsHidden) {
  auto records = echo({});
  ASSERT_EQ(records.size(), 1u);
  std::string want = "flags=" + std::to_string(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW) +
                     " show=" + std::to_string(SW_HIDE);
  EXPECT_EQ(records[0], want);
}

TEST(WindowsProcess, ChildSitsInAJobAndDiesWithItsHandle) {
  ProcessSpec spec;
  spec.path = echoPath();
  spec.args = {"wait"};
  auto proc = Process::start(spec);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE,
                         static_cast<DWORD>((*proc)->pid()));
  ASSERT_NE(h, nullptr);
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(h, nullptr, &inJob));
  EXPECT_TRUE(inJob);
  proc.value().reset();
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

// The host name is the DNS one; the NetBIOS name is made from it (at most
// 15 characters, upper case). The scripts that run these tests under wine
// give the Linux host name, which wine passes on, in AMBREL_TEST_HOST_NAME.
TEST(WindowsHostName, IsTheNameAsSetNotTheNetBiosOne) {
  const std::string name = hostName();
  ASSERT_FALSE(name.empty());
  if (const char* want = std::getenv("AMBREL_TEST_HOST_NAME"); want && *want) {
    EXPECT_EQ(name, want);
  }
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &n));
  std::string netbios = name.substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fromWide(std::wstring_view(buf, n)), netbios);
}

}  // namespace
}  // namespace ambrel

#endif
