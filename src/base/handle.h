// Owning handles for C libraries' objects: a unique_ptr whose deleter is the
// library's own free function.
//
//   using SslCtx = Handle<SSL_CTX, SSL_CTX_free>;
//   SslCtx ctx(SSL_CTX_new(DTLS_method()));
#pragma once

#include <memory>

namespace ambrel {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace ambrel
