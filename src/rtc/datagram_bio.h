// A BIO that keeps datagram boundaries, for DTLS over ICE: each write of
// OpenSSL is one datagram to send, and a read returns the one datagram being
// handled (cut to the reader's buffer), then asks to retry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/handles.h"

namespace ambrel::rtc {

class DatagramBio {
 public:
  // The largest datagram DTLS is told it may send.
  static constexpr int kMtu = 1200;

  DatagramBio() = default;
  DatagramBio(const DatagramBio&) = delete;
  DatagramBio& operator=(const DatagramBio&) = delete;

  // A new BIO on this object, which must outlive it.
  BioHandle NewBio();

  // The datagram the next read returns. data stays valid until clearInput().
  void feed(const uint8_t* data, size_t size) {
    in_ = data;
    inSize_ = size;
  }
  void clearInput() { feed(nullptr, 0); }

  // The datagrams written since the last call, in order.
  std::vector<std::string> takeOutput() { return std::move(out_); }

 private:
  static BIO_METHOD* method();

  const uint8_t* in_ = nullptr;
  size_t inSize_ = 0;
  std::vector<std::string> out_;
};

}  // namespace ambrel::rtc
