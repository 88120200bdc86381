// rtc_send: publishes an Ogg Opus stream from standard input as one audio
// track, at the pace of the audio, through the room client. A tool for
// end-to-end tests of the client with real listeners.
//
//   rtc_send URL TOKEN NAME [REDUNDANCY] < stream.ogg
//
// REDUNDANCY: earlier frames each packet repeats as RED, 0 for plain Opus;
// the room client's own when left out.
// Prints "published" once the server has accepted the track. Leaves the room
// at the end of the stream or on SIGINT/SIGTERM; exits 1 on a failure, with
// the client's message on standard error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "rtc/room.h"

using namespace ambrel;
using namespace std::chrono_literals;

namespace {

// Reads exactly n bytes; false at the end of the input.
bool readFull(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(0, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
  }
  return true;
}

// The audio an Opus packet holds, from its table-of-contents byte (RFC 6716
// section 3.1), in units of 1/48000 s.
int64_t opusSamples(const std::string& p) {
  if (p.empty()) return 0;
  uint8_t toc = uint8_t(p[0]);
  int config = toc >> 3;
  int64_t frame;
  if (config < 12) {
    static const int64_t silk[] = {480, 960, 1920, 2880};
    frame = silk[config & 3];
  } else if (config < 16) {
    frame = (config & 1) ? 960 : 480;
  } else {
    static const int64_t celt[] = {120, 240, 480, 960};
    frame = celt[config & 3];
  }
  int64_t frames = 1;
  switch (toc & 3) {
    case 1:
    case 2:
      frames = 2;
      break;
    case 3:
      frames = p.size() > 1 ? (uint8_t(p[1]) & 0x3f) : 0;
      break;
  }
  return frame * frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: rtc_send URL TOKEN NAME [REDUNDANCY] < stream.ogg\n");
    return 2;
  }
  const int redundancy = argc == 5 ? std::atoi(argv[4]) : rtc::kRedundantFrames;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> finished{false};
  // A stop signal cancels the session; the main loop notices at its next
  // packet. If it is stuck waiting for input, give up after a moment.
  std::thread([&finished, cancel = cancel, stopSignals] {
    int sig;
    sigwait(&stopSignals, &sig);
    cancel();
    for (int i = 0; i < 40 && !finished; ++i) std::this_thread::sleep_for(50ms);
    if (!finished) _exit(0);
  }).detach();

  auto joined = rtc::Room::NewRoom(ctx, argv[1], argv[2]);
  if (!joined.ok()) {
    std::fprintf(stderr, "rtc_send: %s\n", joined.error().message().c_str());
    return 1;
  }
  std::unique_ptr<rtc::Room> room = std::move(joined.value());
  auto track = room->NewOpusTrack(redundancy);
  Error err = track.ok() ? room->publish(*track, argv[3]) : track.error();
  if (!err.ok()) {
    std::fprintf(stderr, "rtc_send: %s\n", err.message().c_str());
    room->leave();
    return 1;
  }
  std::printf("published\n");
  std::fflush(stdout);

  // Ogg pages (RFC 3533): a 27-byte header, the segment table, the body.
  // Packets are cut by the lacing values; the first two are the Opus
  // headers.
  auto start = Clock::now();
  int64_t sent = 0;  // samples at 48 kHz
  int packetNo = 0;
  std::string packet;
  uint8_t header[27], table[255];
  while (err.ok() && readFull(header, 27)) {
    if (std::string(reinterpret_cast<char*>(header), 4) != "OggS") {
      err = Error("standard input is not an Ogg stream");
      break;
    }
    size_t segments = header[26];
    if (!readFull(table, segments)) break;
    for (size_t i = 0; i < segments && err.ok(); ++i) {
      std::string seg(table[i], '\0');
      if (!readFull(reinterpret_cast<uint8_t*>(seg.data()), seg.size())) break;
      packet += seg;
      if (table[i] == 255) continue;  // the packet goes on
      if (packetNo++ >= 2 && !packet.empty()) {
        int64_t samples = opusSamples(packet);
        std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / 48000));
        err = (*track)->writeSample(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(),
                                    std::chrono::nanoseconds(samples * 1000000000 / 48000));
        sent += samples;
      }
      packet.clear();
    }
  }
  room->leave();
  finished = true;
  if (!err.ok() && !err.is(errCanceled)) {
    std::fprintf(stderr, "rtc_send: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
