/*
 * Checks, with no server or answer in play, that a transport accepts writes far past its backlog
 * limit until it is closed, and that a failed random draw comes back as an error from whichever
 * maker needed it.
 */
#include "rtc/transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "rtc/dtls_identity.h"

namespace ambrel::rtc {
namespace {

TEST(MediaTransport, WritesBeforeTheConnectionKeepABoundedBacklogAndFailOnceClosed) {
  auto made = MediaTransport::NewMediaTransport({});
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto& t = **made;
  EXPECT_FALSE(t.offer().iceUfrag.empty());
  // 32 bytes as two hex digits each, with 31 separators between them, make 95 characters.
  EXPECT_EQ(t.offer().fingerprint.size(), 32u * 3 - 1);
  uint8_t pkt[160] = {0xfc};
  // 10000 writes against a backlog of 50: dropping older packets must not become an error for the
  // writer.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(t.writeOpus(pkt, sizeof pkt, 960).ok());
  uint8_t huge[4000] = {};
  EXPECT_FALSE(t.writeOpus(huge, sizeof huge, 960).ok());
  t.close();
  Error err = t.writeOpus(pkt, sizeof pkt, 960);
  EXPECT_EQ(err.message(), "the media connection is closed");
  t.close();
}

TEST(MediaTransport, WithoutRandomNumbersASessionFailsWithAClearError) {
  // The shared identity is made first, so that only the draw named fails.
  ASSERT_TRUE(currentDtlsIdentity().ok());
  struct Case {
    const char* what;
    std::function<Error()> make;
  };
  const Case cases[] = {
      {"the session's own values", [] { return MediaTransport::NewMediaTransport({}).error(); }},
      {"the certificate's serial number", [] { return NewDtlsIdentity().error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TEST_failRandomBytes(1);
    Error err = c.make();
    // Back to 0 before the check, so that the next case starts with working draws.
    TEST_failRandomBytes(0);
    EXPECT_EQ(err.message(), "no random numbers for the media session: none for this test");
  }
}

}  // namespace
}  // namespace ambrel::rtc
