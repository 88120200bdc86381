/*
 * Lets OpenSSL exchange whole datagrams with a DatagramBio through the BIO interface. NewBio()
 * stores the object's address in the BIO, and the callbacks of the one shared method table find
 * their way back through it: writes queue in out_ until takeOutput(), reads consume what feed()
 * set.
 */
#include "rtc/datagram_bio.h"

#include <algorithm>
#include <cstring>

namespace ambrel::rtc {

BioHandle DatagramBio::NewBio() {
  BioHandle b(BIO_new(method()));
  if (b) BIO_set_data(b.get(), this);
  return b;
}

// Made once and kept for the life of the process.
BIO_METHOD* DatagramBio::method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
      BIO_clear_retry_flags(b);
      static_cast<DatagramBio*>(BIO_get_data(b))->out_.emplace_back(data, size_t(len));
      return len;
    });
    BIO_meth_set_read(m, [](BIO* b, char* buf, int len) {
      BIO_clear_retry_flags(b);
      auto* self = static_cast<DatagramBio*>(BIO_get_data(b));
      // The retry flag makes SSL_get_error() report that more input is wanted instead of a
      // failure.
      if (self->inSize_ == 0) {
        BIO_set_retry_read(b);
        return -1;
      }
      // What doesn't fit is dropped with the datagram: 12 bytes read into 8 lose the last 4.
      size_t n = std::min(size_t(len), self->inSize_);
      std::memcpy(buf, self->in_, n);
      self->in_ = nullptr;
      self->inSize_ = 0;
      return int(n);
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH:
          return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
          return kMtu;
        case BIO_CTRL_PENDING:
          return long(static_cast<DatagramBio*>(BIO_get_data(b))->inSize_);
        default:
          return 0;
      }
    });
    BIO_meth_set_create(m, [](BIO* b) {
      // OpenSSL refuses reads and writes on a BIO that isn't marked as initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return m;
}

}  // namespace ambrel::rtc
