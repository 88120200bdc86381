// Reading an Ogg Opus stream, such as ffmpeg writes on its standard output,
// as timed Opus packets: each audio page is handed on as one packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace ambrel {

// One Opus packet and the length of audio it covers.
struct OpusPacket {
  std::vector<uint8_t> Data;  // the packet's own buffer; the callback may keep it
  std::chrono::nanoseconds Duration{0};
};

// Receives the packets of a capture one at a time, in stream order, on the
// capturing thread. Returning an error stops the capture.
using OpusCallback = std::function<Error(OpusPacket)>;

// Reads up to len bytes into buf: the number read, 0 at the end of the
// stream, or an error. Blocks until some bytes are there.
using ByteSource = std::function<Result<size_t>(uint8_t* buf, size_t len)>;

// Reads an Ogg Opus stream from src and calls cb with every audio page as one
// packet (the identification page must come first; comment pages and empty
// pages are passed over). Returns cb's error, the reader's error for a
// damaged stream (a page with a bad checksum, or bytes that are not a page),
// or errEOF when the stream ends, even inside a page.
Error readOpus(const ByteSource& src, const OpusCallback& cb);

}  // namespace ambrel
