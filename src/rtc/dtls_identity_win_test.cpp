// The OpenSSL of the Windows build reads no configuration and loads no DLL.
// Its folders are compiled in without a drive ("/ambrel/ssl"), so they name
// folders at the root of the current drive, which any user of the computer
// may create. Here (under wine, in a prefix of the test's own) a
// configuration planted there asks for planted.dll as a provider and as an
// engine, activates only that provider (which leaves no cipher when it is
// taken) and names an object: both copies of OpenSSL, the one linked into
// Ambrel.exe and the one inside libnice-10.dll, must go on as if it weren't
// there. OpenSSL reads its configuration once, at its first use in a process:
// this program touches neither copy before the configuration is in place.
#include "rtc/dtls_identity.h"

#include <windows.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <stun/stunagent.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.h"
#include "testing/support.h"

namespace ambrel::rtc {
namespace {

namespace fs = std::filesystem;

// planted.dll counts its loads in this variable of the process that loads it.
const wchar_t kLoads[] = L"AMBREL_PLANTED_LOADS";
int plantedLoads() {
  wchar_t buf[16] = {};
  if (GetEnvironmentVariableW(kLoads, buf, 16) == 0) return 0;
  return std::stoi(buf);
}

class PlantedConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started from a folder of drive C:, OpenSSL's folders are those of C:.
    const fs::path drive = "C:\\";
    current_ = std::make_unique<ScopedCurrentDir>(drive);
    fs::path configDir = fs::absolute(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR));
    fs::path modulesDir = fs::absolute(OPENSSL_info(OPENSSL_INFO_MODULES_DIR));
    // Wine takes a path from "/" for one of the host (Z:), not of this
    // prefix. There the same folders of C: are named to OpenSSL through
    // OPENSSL_CONF and OPENSSL_MODULES, which it reads in their place: a build
    // that reads any configuration reads that one. Elsewhere they are unset
    // (an empty value removes a variable on Windows).
    const bool onDrive = configDir.root_name() == drive.root_name();
    if (!onDrive) {
      configDir = drive / configDir.relative_path();
      modulesDir = drive / modulesDir.relative_path();
    }
    conf_ = std::make_unique<ScopedEnv>("OPENSSL_CONF",
                                        onDrive ? "" : (configDir / "openssl.cnf").string());
    modules_ = std::make_unique<ScopedEnv>("OPENSSL_MODULES", onDrive ? "" : modulesDir.string());
    top_ = std::make_unique<ScopedNewDir>(drive / *configDir.relative_path().begin());
    ASSERT_TRUE(top_->made()) << top_->path() << " is there already";
    fs::create_directories(configDir);
    fs::create_directories(modulesDir);

    const fs::path dll = fs::path(executablePath().value()).parent_path() / "planted.dll";
    const fs::path planted = top_->path() / "planted.dll";
    fs::copy_file(dll, planted);
    // A provider named without a module is looked for in the modules folder.
    fs::copy_file(dll, modulesDir / "planted_by_name.dll");
    std::ofstream(configDir / "openssl.cnf") << fmt::format(R"(openssl_conf = openssl_init
[openssl_init]
oid_section = oid_sect
providers = provider_sect
engines = engine_sect
[oid_sect]
ambrelPlanted = 1.3.6.1.4.1.32473.1
[provider_sect]
planted = planted_provider
planted_by_name = planted_by_name_provider
[planted_provider]
module = {0}
activate = 1
[planted_by_name_provider]
activate = 1
[engine_sect]
planted = planted_engine
[planted_engine]
dynamic_path = {0}
default_algorithms = ALL
)",
                                                            planted.generic_string());
  }

  static void TearDownTestSuite() {
    top_.reset();
    modules_.reset();
    conf_.reset();
    current_.reset();
  }

  void SetUp() override {
    ASSERT_NE(top_, nullptr);
    ASSERT_TRUE(top_->made());
    SetEnvironmentVariableW(kLoads, nullptr);
  }

  static inline std::unique_ptr<ScopedCurrentDir> current_;
  static inline std::unique_ptr<ScopedEnv> conf_, modules_;
  static inline std::unique_ptr<ScopedNewDir> top_;
};

TEST_F(PlantedConfig, AmbrelsOwnOpenSslMakesItsDtlsContextWithoutIt) {
  auto id = NewDtlsIdentity();
  EXPECT_EQ(plantedLoads(), 0) << "planted.dll was loaded";
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_NE((*id)->ctx.get(), nullptr);
  // Asking for a name also reads the configuration, where it hasn't been read.
  EXPECT_EQ(OBJ_sn2nid("ambrelPlanted"), NID_undef) << "the planted configuration was read";
  EXPECT_EQ(plantedLoads(), 0) << "planted.dll was loaded";
}

TEST_F(PlantedConfig, LibnicesOpenSslGivesRandomTransactionIdsWithoutIt) {
  // Each request's transaction id comes from libnice's OpenSSL (RAND_bytes),
  // which has no random source left once the planted provider is taken.
  static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY, 0};
  StunAgent agent;
  stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS);
  StunTransactionId ids[2];
  for (StunTransactionId& id : ids) {
    uint8_t buf[64] = {};
    StunMessage msg;
    ASSERT_TRUE(stun_agent_init_request(&agent, &msg, buf, sizeof buf, STUN_BINDING));
    stun_message_id(&msg, id);
    stun_agent_forget_transaction(&agent, id);
  }
  EXPECT_NE(std::memcmp(ids[0], ids[1], sizeof ids[0]), 0) << "the same transaction id twice";
  EXPECT_EQ(plantedLoads(), 0) << "planted.dll was loaded";
}

}  // namespace
}  // namespace ambrel::rtc
