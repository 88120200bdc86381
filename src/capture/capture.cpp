#include "capture/capture.h"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/task.h"
#include "base/task_group.h"
#include "capture/devices.h"
#include "capture/tools.h"
#include "platform/process.h"

namespace ambrel {

std::vector<std::string> captureArgs(const std::vector<std::string>& inputArgs, int channel) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-fflags",   "nobuffer"};
  args.insert(args.end(), inputArgs.begin(), inputArgs.end());
  const std::string filter =
      "pan=mono|c0=c" + std::to_string(int64_t{channel} - 1) + ",aresample=48000";
  const std::vector<std::string> output = {"-af",
                                           filter,
                                           "-c:a",
                                           "libopus",
                                           "-b:a",
                                           "64k",
                                           "-application",
                                           "lowdelay",
                                           "-frame_duration",
                                           "20",
                                           "-page_duration",
                                           "20000",
                                           "-flush_packets",
                                           "1",
                                           "-f",
                                           "ogg",
                                           "pipe:1"};
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

Error captureWith(const ContextPtr& ctx, const std::string& tool,
                  const std::vector<std::string>& args, const OpusCallback& cb,
                  StallLimits limits) {
  ProcessSpec spec;
  spec.path = tool;
  spec.args = args;
  spec.pipeStdout = true;
  spec.captureStderr = true;
  Result<std::unique_ptr<Process>> started = Process::NewProcess(spec);
  if (!started.ok()) return started.error();
  Process& proc = **started;

  Error result;
  // When ffmpeg started, then when the last packet came.
  std::atomic<Clock::rep> lastPacket{Clock::now().time_since_epoch().count()};
  std::atomic<bool> anyPacket{false};
  std::optional<Clock::duration> stalled;  // the limit passed; read after the join
  {
    Context::Callback killer = proc.killOnDone(ctx);
    // Kills ffmpeg once no packet has come within the limit; the read then ends.
    TaskGroup watch(ctx);
    // No watch, no capture: a silent ffmpeg would hold the feed for ever.
    Error watching = watch.spawn("capture watch", [&](const ContextPtr& watchCtx) {
      for (;;) {
        const auto limit = anyPacket ? limits.after : limits.first;
        const auto since = Clock::time_point(Clock::duration(lastPacket.load()));
        if (watchCtx->waitUntil(since + limit)) return;
        // A packet may have come meanwhile, and may have been the first.
        const auto now = Clock::now();
        const auto nowLimit = anyPacket ? limits.after : limits.first;
        if (now - Clock::time_point(Clock::duration(lastPacket.load())) >= nowLimit) {
          stalled = nowLimit;
          proc.kill();
          return;
        }
      }
    });
    if (!watching.ok()) {
      proc.kill();
      proc.wait();
      return watching;
    }
    result = readOpus([&proc](uint8_t* buf, size_t len) { return proc.read(buf, len); },
                      [&](OpusPacket packet) {
                        lastPacket = Clock::now().time_since_epoch().count();
                        anyPacket = true;
                        return cb(std::move(packet));
                      });
    watch.cancel();
    watch.wait();
    proc.kill();
    proc.wait();
  }

  if (Error err = ctx->err(); !err.ok()) return err;
  if (stalled) return Error("no audio from the input for " + describeLimit(*stalled));
  if (std::string text(trim(proc.stderrText())); !text.empty()) return Error(text);
  return result;
}

Error Capture(const ContextPtr& ctx, const std::string& input, int channel,
              const OpusCallback& cb) {
  std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return errFFmpegMissing;
  Result<std::string> dshowInput = dshowAudioInput(ctx, ffmpeg, input);
  if (!dshowInput.ok()) return dshowInput.error();
  const std::vector<std::string> inputArgs = {"-f", "dshow", "-audio_buffer_size",
                                              "20", "-i",    *dshowInput};
  return captureWith(ctx, ffmpeg, captureArgs(inputArgs, channel), cb);
}

}  // namespace ambrel
