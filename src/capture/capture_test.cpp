#include "capture/capture.h"

#include <dirent.h>
#include <ogg/ogg.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/ogg.h"
#include "testing/support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const char kNotAPage[] = "damaged Ogg stream: no page where one must begin";

// captureWith on a shell that plays a recorded stream, to check which
// outcome wins.
class CaptureWithShell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_, std::ios::binary) << headerPages() + audio(960) + audio(1920);
  }

  Error run(const ContextPtr& ctx, const std::string& script, const OpusCallback& cb,
            StallLimits limits = {}) {
    return captureWith(ctx, "/bin/sh", {"-c", script, "sh", file_.string()}, cb, limits);
  }

  ScopedTempDir tmp_{"ambrel-capture"};
  const std::filesystem::path file_ = tmp_.path() / "stream.ogg";
};

TEST_F(CaptureWithShell, OutcomeRanking) {
  Error cbErr("the track is gone");
  OpusCallback ok = [](OpusPacket) { return Error(); };
  OpusCallback failing = [&](OpusPacket) { return cbErr; };
  struct Case {
    const char* name;
    std::string script;
    bool failCallback;
    std::string want;
  };
  const Case cases[] = {
      {"clean end", "cat \"$1\"", false, "EOF"},
      {"standard error beats the end", "cat \"$1\"; printf '  line one\\nline two \\n\\n' >&2",
       false, "line one\nline two"},
      {"white space on standard error counts as none", "cat \"$1\"; printf ' \\n\\t' >&2", false,
       "EOF"},
      {"callback error", "cat \"$1\"; exec sleep 30", true, "the track is gone"},
      {"standard error beats the callback", "echo 'pan: no such channel' >&2; cat \"$1\"", true,
       "pan: no such channel"},
      {"damaged stream", "printf 'not ogg at all, not a single page in sight'", false, kNotAPage},
      {"nothing written", "exit 1", false, "EOF"},
  };
  for (const Case& c : cases) {
    Error err = run(Context::background(), c.script, c.failCallback ? failing : ok);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST_F(CaptureWithShell, TheContextWinsOverEverything) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  CancelFn stop = cancel;
  Error err = run(ctx, "cat \"$1\"; echo 'something failed' >&2; exec sleep 30", [&](OpusPacket) {
    stop();
    return Error("callback failed too");
  });
  EXPECT_TRUE(err.is(errCanceled)) << err.message();
}

TEST_F(CaptureWithShell, AStreamThatStallsEndsOnceNoPacketHasComeForTheLimit) {
  EXPECT_EQ(kCaptureStall, 3s);
  EXPECT_EQ(kFirstPacketWait, 10s);
  // The first packet gets the longer wait; every later one the shorter.
  const StallLimits limits{.first = 1500ms, .after = 500ms};
  const std::string stalledFirst = "no audio from the input for 1500 ms";
  const std::string stalledAfter = "no audio from the input for 500 ms";
  struct Case {
    const char* name;
    std::string script;
    std::string want;
    Clock::duration atLeast;
  };
  const Case cases[] = {
      {"audio, then nothing", "cat \"$1\"; exec sleep 30", stalledAfter, 500ms},
      {"nothing at all", "exec sleep 30", stalledFirst, 1500ms},
      {"a slow start, then audio", "sleep 0.5; cat \"$1\"", "EOF", 500ms},
      {"a slow start, audio, then nothing", "sleep 0.5; cat \"$1\"; exec sleep 30", stalledAfter,
       1000ms},
      {"the stall beats standard error",
       "echo 'buffer overrun' >&2; cat \"$1\"; exec sleep 30", stalledAfter, 500ms},
      {"gaps shorter than the limit",
       "cat \"$1\"; sleep 0.2; cat \"$1\"; sleep 0.2; cat \"$1\"", "EOF", 400ms},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Error err = run(
        Context::background(), c.script, [](OpusPacket) { return Error(); }, limits);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_GE(Clock::now() - start, c.atLeast) << c.name;
  }

  // Ending the context still wins.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  Error err = run(
      ctx, "exec sleep 30", [](OpusPacket) { return Error(); }, {.first = 1s, .after = 1s});
  EXPECT_TRUE(err.is(errDeadlineExceeded)) << err.message();
}

TEST_F(CaptureWithShell, AStartFailureIsThePlatformsError) {
  Error err = captureWith(Context::background(), "/nonexistent/ffmpeg", {},
                          [](OpusPacket) { return Error(); });
  EXPECT_EQ(err.message(), "fork/exec /nonexistent/ffmpeg: no such file or directory");
}

TEST(Capture, MissingFFmpegStartsNothing) {
  ScopedEnv path("PATH", "/nonexistent");
  bool called = false;
  Error err = Capture(Context::background(), "Microphone (Realtek Audio)", 1, [&](OpusPacket) {
    called = true;
    return Error();
  });
  EXPECT_EQ(err.message(), "ffmpeg is missing: reinstall the app");
  EXPECT_FALSE(called);
}

// The pids of this process's children whose command name is comm.
std::vector<int> childrenNamed(const std::string& comm) {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && name == comm) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Writes packets as an Ogg Opus file, mono at 48 kHz.
void writeOpusFile(const std::string& path, const std::vector<OpusPacket>& packets) {
  std::ofstream out(path, std::ios::binary);
  ogg_stream_state os;
  ogg_stream_init(&os, 1);
  auto emit = [&](const std::string& data, int64_t granule, bool bos, bool eos, int64_t no) {
    ogg_packet op{};
    op.packet = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    op.bytes = static_cast<long>(data.size());
    op.b_o_s = bos;
    op.e_o_s = eos;
    op.granulepos = granule;
    op.packetno = no;
    ogg_stream_packetin(&os, &op);
    ogg_page og;
    while (ogg_stream_flush(&os, &og) != 0) {
      out.write(reinterpret_cast<char*>(og.header), og.header_len);
      out.write(reinterpret_cast<char*>(og.body), og.body_len);
    }
  };
  emit(opusHead(), 0, true, false, 0);
  emit(opusTags(), 0, false, false, 1);
  int64_t granule = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    granule += 960;
    const OpusPacket& p = packets[i];
    emit(std::string(p.Data.begin(), p.Data.end()), granule, false, i + 1 == packets.size(),
         static_cast<int64_t>(i) + 2);
  }
  ogg_stream_clear(&os);
}

// The main frequency of 16-bit mono samples at 48 kHz, by zero crossings.
double frequencyOf(const std::string& pcm) {
  size_t n = pcm.size() / 2;
  std::vector<int16_t> s(n);
  std::memcpy(s.data(), pcm.data(), n * 2);
  size_t skip = 4800;  // the encoder's start-up
  if (n <= skip + 4800) return 0;
  int crossings = 0;
  for (size_t i = skip + 1; i < n; ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  return crossings / 2.0 / (double(n - skip) / 48000.0);
}

// These run the DirectShow stand-in in tests/fixtures, which plays channel
// k of "Dante Virtual Soundcard (x64)" as a sine of 100*k Hz.
class CaptureWithFixture : public ::testing::Test {
 protected:
  ScopedEnv path_{"PATH", fixturePath()};
};

// A name holding ':' is captured by its alternative name: the stand-in, as
// ffmpeg does, refuses such a name itself.
TEST_F(CaptureWithFixture, ChannelsCarryTheirTones) {
  struct Case {
    std::string input;
    int channel;
    double frequency;
  };
  const Case cases[] = {{"Dante Virtual Soundcard (x64)", 12, 1200.0}, {"Line: Dante", 2, 200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Error enough("enough");
    std::vector<OpusPacket> packets;
    Error err = Capture(Context::background(), c.input, c.channel, [&](OpusPacket p) {
      packets.push_back(std::move(p));
      return packets.size() == 60 ? enough : Error();
    });
    ASSERT_TRUE(err.is(enough)) << err.message();
    for (const OpusPacket& p : packets) {
      EXPECT_EQ(p.Duration, 20ms);
      EXPECT_FALSE(p.Data.empty());
    }
    EXPECT_TRUE(childrenNamed("ffmpeg").empty());

    ScopedTempDir tmp("ambrel-channel");
    std::string file = (tmp.path() / "channel.opus").string();
    writeOpusFile(file, packets);
    ProcessSpec decode;
    decode.path = "/usr/bin/ffmpeg";
    decode.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",    file,    "-f",
                   "s16le",        "-ac",       "1",     "-ar",      "48000", "pipe:1"};
    decode.pipeStdout = true;
    decode.captureStderr = true;
    auto proc = Process::NewProcess(decode);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    std::string pcm;
    uint8_t buf[65536];
    for (;;) {
      Result<size_t> n = (*proc)->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      pcm.append(reinterpret_cast<char*>(buf), *n);
    }
    ExitStatus st = (*proc)->wait();
    ASSERT_EQ(st.failureText(), "") << (*proc)->stderrText();
    EXPECT_NEAR(frequencyOf(pcm), c.frequency, 20.0);
  }
}

TEST_F(CaptureWithFixture, CancellingKillsFFmpeg) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::promise<std::vector<int>> running;
  std::atomic<bool> told{false};
  Error err;
  std::thread capture([&, ctx = ctx] {
    err = Capture(ctx, "Microphone (Realtek Audio)", 2, [&](OpusPacket) {
      if (!told.exchange(true)) running.set_value(childrenNamed("ffmpeg"));
      return Error();
    });
    if (!told.exchange(true)) running.set_value({});
  });
  std::vector<int> pids = running.get_future().get();
  cancel();
  capture.join();
  EXPECT_TRUE(err.is(errCanceled)) << err.message();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pids[0])));
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

TEST_F(CaptureWithFixture, FFmpegsOwnWordsAreTheError) {
  Error err = Capture(Context::background(), "Nope", 1, [](OpusPacket) { return Error(); });
  EXPECT_EQ(err.message(),
            "[dshow @ 000001d4c8e3f2c0] Could not find audio only device with name [Nope] "
            "among source devices of type audio.\r\naudio=Nope: I/O error");
}

TEST_F(CaptureWithFixture, ANameWithAColonThatIsNotListedStartsNoCapture) {
  Error err = Capture(Context::background(), "Line: Nope", 1, [](OpusPacket) { return Error(); });
  EXPECT_EQ(err.message(), "couldn't find \"Line: Nope\" among the audio inputs");
  EXPECT_TRUE(childrenNamed("ffmpeg").empty());
}

}  // namespace
}  // namespace ambrel
