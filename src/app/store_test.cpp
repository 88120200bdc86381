/*
 * Exercises Store on real files below a temporary directory: the first start, the repair of
 * incomplete settings, the exact bytes written, a failed save and updates from two threads. Most
 * checks compare what Get returns with what is in comms.json, since the two can differ after a
 * failed save. The file modes and the layout of the JSON are pinned as well, so a change to either
 * shows up here.
 */
#include "app/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/system.h"
#include "testing/support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;

// dir_ is not there yet at the start of each test.
class StoreTest : public ::testing::Test {
 protected:
  std::string file() const { return (dir_ / "comms.json").string(); }
  std::string read() const { return readFile(file()).value(); }
  void write(const std::string& text) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(makeDirs(dir_.string()).ok());
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // store opens it.
    std::ofstream(file()) << text;
  }
  // Must stay above dir_, which is initialised from its path; members are set up in the order of
  // declaration.
  ScopedTempDir tmp_{"ambrel-store"};
  const fs::path dir_ = tmp_.path() / "data";
};

// Accepts the URL-safe base64 alphabet without "=" padding. An empty string passes too, so the
// lengths are checked separately.
bool credentialChars(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST_F(StoreTest, FirstStartMakesDirectoryAndFreshCredentials) {
  // Neither "a" nor "b" exists, so this also shows that missing parent directories are made.
  auto store = Store::OpenStore((dir_ / "a" / "b").string());
  ASSERT_TRUE(store.ok()) << store.error().message();
  Config c = (*store)->Get();
  EXPECT_EQ(c.Orbel, kDefaultOrbel);
  // Three characters of "R42" and 12 from 9 random bytes; the 32 bytes of the secret give 43, as
  // 256 bits at 6 a character round up from 42.67.
  EXPECT_EQ(c.APIKey.size(), 15u);
  EXPECT_EQ(c.APIKey.rfind("R42", 0), 0u);
  EXPECT_EQ(c.APISecret.size(), 43u);
  EXPECT_TRUE(credentialChars(c.APIKey) && credentialChars(c.APISecret));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "comms.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Token, church and device are empty on a first start and so are left out of the file.
  EXPECT_EQ(readFile((dir_ / "a" / "b" / "comms.json").string()).value(),
            "{\n  \"orbel\": \"" + std::string(kDefaultOrbel) + "\",\n  \"apiKey\": \"" + c.APIKey +
                "\",\n  \"apiSecret\": \"" + c.APISecret + "\"\n}");
}

// Key and secret are replaced as a pair: the row without a secret loses its key too. Names in
// another letter case are still read, so that row needs no save. The number given for "orbel" is
// skipped, which makes the address count as missing while the key is kept.
TEST_F(StoreTest, OpeningRepairsOnlyWhatIsMissing) {
  struct Case {
    const char* file;
    bool rewritten;
    bool keyKept;
  } cases[] = {
      {R"({"orbel":"https://o.example","apiKey":"R42aaaaaaaaaaaa","apiSecret":"s","x":1})", false,
       true},
      {R"({"orbel":"","apiKey":"R42aaaaaaaaaaaa","apiSecret":"s"})", true, true},
      {R"({"orbel":"https://o.example","apiKey":"R42aaaaaaaaaaaa"})", true, false},
      {R"({"ORBEL":"https://o.example","APIKEY":"R42aaaaaaaaaaaa","apisecret":"s"})", false, true},
      {R"(not json at all)", true, false},
      {R"({"orbel":5,"apiKey":"R42aaaaaaaaaaaa","apiSecret":"s","token":"t"})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    auto store = Store::OpenStore(dir_.string());
    ASSERT_TRUE(store.ok());
    Config cfg = (*store)->Get();
    EXPECT_FALSE(cfg.Orbel.empty());
    EXPECT_EQ(cfg.APIKey == "R42aaaaaaaaaaaa", c.keyKept);
    // Without a save the file keeps its exact bytes, including the unknown member "x" in the first
    // row.
    EXPECT_EQ(read() != c.file, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(read(), encodeConfig(cfg));
    }
  }
}

TEST_F(StoreTest, UpdateWritesMembersInOrderWithEscapes) {
  auto store = Store::OpenStore(dir_.string());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)
                  ->Update([](Config& c) {
                    c.Token = "tok";
                    c.Church = "St <Mary> & All";
                    c.Device = "Dante Virtual Soundcard (x64)";
                  })
                  .ok());
  Config c = (*store)->Get();
  EXPECT_EQ(read(), "{\n  \"orbel\": \"" + c.Orbel +
                        "\",\n  \"token\": \"tok\",\n"
                        "  \"church\": \"St \\u003cMary\\u003e \\u0026 All\",\n  \"apiKey\": \"" +
                        c.APIKey + "\",\n  \"apiSecret\": \"" + c.APISecret +
                        "\",\n  \"device\": \"Dante Virtual Soundcard (x64)\"\n}");

  // A second store reads the file from the start, which shows that the escapes decode back to the
  // same text.
  auto again = Store::OpenStore(dir_.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().Church, "St <Mary> & All");
}

TEST_F(StoreTest, FailedSaveKeepsChangeInMemoryAndOldFile) {
  // A directory where the temporary file must go makes the save fail, also as root.
  auto store = Store::OpenStore(dir_.string());
  ASSERT_TRUE(store.ok());
  // Opening has already saved the fresh credentials, so there is a file to compare with.
  std::string before = read();
  // The save fails while writing the temporary file, before the rename, so comms.json isn't
  // touched.
  fs::create_directory(dir_ / "comms.json.tmp");
  Error err = (*store)->Update([](Config& c) { c.Device = "Mic"; });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ((*store)->Get().Device, "Mic");
  EXPECT_EQ(read(), before);
}

// Each thread sets a different field. Update holds the lock over both the change and the save, so
// the threads never write the shared temporary file at once, and the last save contains both
// fields.
TEST_F(StoreTest, ConcurrentUpdatesBothLand) {
  auto store = Store::OpenStore(dir_.string());
  ASSERT_TRUE(store.ok());
  Store& s = **store;
  std::thread a([&] {
    for (int i = 0; i < 20; i++) s.Update([](Config& c) { c.Token = "T"; });
  });
  std::thread b([&] {
    for (int i = 0; i < 20; i++) s.Update([](Config& c) { c.Church = "C"; });
  });
  a.join();
  b.join();
  // Decoded from the file and not taken from Get, because the point is what reached the disk.
  Config fromFile;
  decodeConfig(read(), fromFile);
  EXPECT_EQ(fromFile.Token, "T");
  EXPECT_EQ(fromFile.Church, "C");
  // The rename moves the temporary file into place, so none is left after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / "comms.json.tmp"));
}

}  // namespace
}  // namespace ambrel
