/*
 * Lets two DtlsSessions shake hands in memory, one as client and one as server. An End turns the
 * events of its session into plain fields, and exchange() hands the datagrams queued in sent to
 * the other side. Sessions belong to the media loop, so the tests create, drive and drop them
 * inside runSync().
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

namespace ambrel::rtc {
namespace {

// One end of a handshake whose datagrams are carried by the test.
struct End {
  std::shared_ptr<DtlsSession> session;
  std::deque<std::string> sent;
  std::optional<SrtpKeys> keys;
  std::optional<Error> failed;
  int peerClosed = 0;

  // The callbacks capture this, so an End must stay where it was built; the session of a copy
  // would still write into the original.
  explicit End(std::shared_ptr<DtlsIdentity> id) {
    DtlsSession::Events ev;
    // The bytes are copied because they are valid only during the call.
    ev.send = [this](const uint8_t* d, size_t n) {
      sent.emplace_back(reinterpret_cast<const char*>(d), n);
    };
    // A copy is needed here, since finish() wipes its own keys once this returns.
    ev.done = [this](SrtpKeys& k) { keys = k; };
    ev.failed = [this](const Error& e) { failed = e; };
    ev.peerClosed = [this] { ++peerClosed; };
    session = DtlsSession::NewDtlsSession(std::move(id), MediaLoop::get(), std::move(ev));
  }
};

// Carries datagrams both ways until neither end has more to say.
void exchange(End& a, End& b) {
  // The limit of 100 rounds keeps two ends that go on answering each other from hanging the test.
  for (int i = 0; i < 100 && (!a.sent.empty() || !b.sent.empty()); ++i) {
    auto carry = [](End& from, End& to) {
      while (!from.sent.empty()) {
        std::string d = std::move(from.sent.front());
        from.sent.pop_front();
        to.session->receive(reinterpret_cast<const uint8_t*>(d.data()), d.size());
      }
    };
    carry(a, b);
    carry(b, a);
  }
}

// Two separate identities, because currentDtlsIdentity() would give both ends the same certificate
// and a wrong fingerprint couldn't be told from the right one.
struct Identities {
  std::shared_ptr<DtlsIdentity> client, server;
  Identities() {
    auto c = NewDtlsIdentity();
    auto s = NewDtlsIdentity();
    EXPECT_TRUE(c.ok() && s.ok());
    client = *c;
    server = *s;
  }
};

TEST(DtlsSession, AHandshakeGivesBothEndsTheSameSrtpKeys) {
  Identities ids;
  MediaLoop::get().runSync([&] {
    End client(ids.client), server(ids.server);
    EXPECT_FALSE(server.session->started());
    // The server starts first, as a hello that reaches it before start() would be ignored.
    server.session->start(DtlsRole::kServer, "sha-256", ids.client->fingerprint);
    EXPECT_TRUE(server.session->started());
    EXPECT_TRUE(server.sent.empty()) << "a server waits for the hello";
    client.session->start(DtlsRole::kClient, "sha-256", ids.server->fingerprint);
    EXPECT_FALSE(client.sent.empty()) << "a client says hello at once";
    exchange(client, server);
    ASSERT_FALSE(client.failed) << client.failed->message();
    ASSERT_FALSE(server.failed) << server.failed->message();
    ASSERT_TRUE(client.keys && server.keys);
    // The keys mirror each other: what one end protects with, the other end unprotects with. Each
    // direction has its own key.
    EXPECT_EQ(client.keys->local, server.keys->remote);
    EXPECT_EQ(client.keys->remote, server.keys->local);
    EXPECT_NE(client.keys->local, client.keys->remote);
    EXPECT_EQ(client.peerClosed, 0);
  });
}

TEST(DtlsSession, APeerWithAnotherCertificateFails) {
  Identities ids;
  MediaLoop::get().runSync([&] {
    End client(ids.client), server(ids.server);
    server.session->start(DtlsRole::kServer, "sha-256", ids.client->fingerprint);
    // The client expects the certificate of someone else.
    client.session->start(DtlsRole::kClient, "sha-256", ids.client->fingerprint);
    exchange(client, server);
    // The handshake itself goes through, as the context accepts the certificate; it is the check
    // in finish() that fails, before keys are derived.
    ASSERT_TRUE(client.failed);
    EXPECT_EQ(client.failed->message(),
              "the media server's certificate does not match the fingerprint in its answer");
    EXPECT_FALSE(client.keys);
  });
}

TEST(DtlsSession, NothingHappensBeforeStartOrAfterHalt) {
  Identities ids;
  MediaLoop::get().runSync([&] {
    End client(ids.client), server(ids.server);
    client.session->start(DtlsRole::kClient, "sha-256", ids.server->fingerprint);
    // Copied and left in the queue, so the same hello can be delivered twice.
    std::string hello = client.sent.front();
    // Not started: the hello is ignored.
    server.session->receive(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    EXPECT_TRUE(server.sent.empty());
    server.session->start(DtlsRole::kServer, "sha-256", ids.client->fingerprint);
    server.session->halt();
    // The SSL exists by now, so only the flag set by halt() makes receive() return early.
    server.session->receive(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    EXPECT_TRUE(server.sent.empty());
    // halt() sets the flag without going through fail(), so no failure is reported.
    EXPECT_FALSE(server.failed);
  });
}

}  // namespace
}  // namespace ambrel::rtc
