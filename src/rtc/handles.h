// Owning handles for the C objects of the media path: GLib and GIO, libnice,
// OpenSSL and libsrtp2. Each frees its object with the library's own call
// when it goes out of scope or is reset.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <nice/agent.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include "base/handle.h"

namespace ambrel::rtc {

// GLib
using GCharHandle = Handle<gchar, g_free>;
using GMainContextHandle = Handle<GMainContext, g_main_context_unref>;
using GMainLoopHandle = Handle<GMainLoop, g_main_loop_unref>;
// A GSource that is not attached, or whose context outlives the handle.
using GSourceHandle = Handle<GSource, g_source_unref>;

// An attached GSource: detached from its context, then let go.
inline void destroySource(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}
using AttachedSource = Handle<GSource, destroySource>;

// GObjects of GIO and libnice: one reference each.
template <typename T>
using GObjectHandle = Handle<T, g_object_unref>;
using GInetAddressHandle = GObjectHandle<GInetAddress>;
using GSocketHandle = GObjectHandle<GSocket>;
using GSocketAddressHandle = GObjectHandle<GSocketAddress>;

// libnice
using NiceAgentHandle = GObjectHandle<NiceAgent>;
using NiceCandidateHandle = Handle<NiceCandidate, nice_candidate_free>;

// OpenSSL
using SslCtxHandle = Handle<SSL_CTX, SSL_CTX_free>;
using SslHandle = Handle<SSL, SSL_free>;  // with the BIO it was given
using X509Handle = Handle<X509, X509_free>;
using EvpPkeyHandle = Handle<EVP_PKEY, EVP_PKEY_free>;
using BioHandle = Handle<BIO, BIO_free>;  // until SSL_set_bio takes it over

// libsrtp2: one session (srtp_t).
using SrtpHandle = Handle<srtp_ctx_t, srtp_dealloc>;

}  // namespace ambrel::rtc
