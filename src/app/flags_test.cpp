/*
 * Runs tables of command lines through parseOptions, with a fresh Options for each row, and
 * compares the outcome and the resulting fields. Refused rows check the fields as well, which pins
 * down what a failed parse leaves behind. Where a table holds messages they are compared in full,
 * so rewording one in the parser breaks these tests. The tests of the hidden options also search
 * the usage text to make sure that they stay out of it.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

// Covers both dash styles, both ways to give a value, the two ways to end the options, help, and
// four kinds of refusal. In the row with "rest", -no-tray has already taken effect but the later
// -data is not read, so data stays "D".
TEST(Options, GoStyleCommandLine) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // Rows are filled by position: data, listen and message come between kind and noTray.
    std::string data, listen, message;
    bool noTray;
  } cases[] = {
      {{}, ParseOutcome::Run, "D", "127.0.0.1:4457", "", false},
      {{"-data", "/x", "--listen=127.0.0.1:1", "-no-tray"},
       ParseOutcome::Run,
       "/x",
       "127.0.0.1:1",
       "",
       true},
      {{"--data=/y", "--no-tray=false"}, ParseOutcome::Run, "/y", "127.0.0.1:4457", "", false},
      {{"-no-tray", "rest", "-data", "/z"}, ParseOutcome::Run, "D", "127.0.0.1:4457", "", true},
      {{"--", "-data", "/z"}, ParseOutcome::Run, "D", "127.0.0.1:4457", "", false},
      {{"-h"}, ParseOutcome::Help, "D", "127.0.0.1:4457", "", false},
      {{"--help"}, ParseOutcome::Help, "D", "127.0.0.1:4457", "", false},
      {{"-bogus"},
       ParseOutcome::Bad,
       "D",
       "127.0.0.1:4457",
       "flag provided but not defined: -bogus",
       false},
      {{"-data"}, ParseOutcome::Bad, "D", "127.0.0.1:4457", "flag needs an argument: -data", false},
      {{"-no-tray=maybe"},
       ParseOutcome::Bad,
       "D",
       "127.0.0.1:4457",
       "invalid boolean value \"maybe\" for -no-tray: parse error",
       false},
      {{"---data", "/x"},
       ParseOutcome::Bad,
       "D",
       "127.0.0.1:4457",
       "bad flag syntax: ---data",
       false},
  };
  for (const auto& c : cases) {
    // The rows share the same expectations, so the trace is what shows which command line failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    // Options has no default for data; "D" plays the part of the caller's default and shows when
    // parsing left the field alone.
    o.data = "D";
    ParseOutcome out = parseOptions(c.args, o);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.listen, c.listen);
    EXPECT_EQ(o.noTray, c.noTray);
  }
}

// An accepted number is stored as seconds, and a refused one leaves the field at 0, since the
// parser stores it after the check. Messages name the option with one dash even when it was typed
// with two.
TEST(Options, TheHiddenSilenceLimitOfTheTests) {
  struct Case {
    std::vector<std::string> args;
    int seconds;
    // Empty for a row that must parse.
    std::string message;
  } cases[] = {
      {{}, 0, ""},
      {{"--test-silence-after", "3"}, 3, ""},
      {{"-test-silence-after=120", "-no-tray"}, 120, ""},
      {{"--test-silence-after=0"}, 0, "invalid value \"0\" for flag -test-silence-after: parse error"},
      {{"--test-silence-after=3s"}, 0,
       "invalid value \"3s\" for flag -test-silence-after: parse error"},
      {{"--test-silence-after"}, 0, "flag needs an argument: -test-silence-after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    // This call fills o, so it has to come before the check of the field.
    EXPECT_EQ(parseOptions(c.args, o).message, c.message);
    EXPECT_EQ(o.silenceAfterSeconds, c.seconds);
  }
  // Searches for a bare word, so mentioning "silence" in the description of another option would
  // fail too.
  EXPECT_EQ(usageText("ambrel", Options{}).find("silence"), std::string::npos);
}

// The number is stored unscaled: "1500" gives 1500. A unit as in "2s" is refused, and so are zero
// and an empty value after "=". This table compares the kind of outcome and not the message.
TEST(Options, HiddenStreamWriteLimitIsMilliseconds) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    int64_t ms;
  } cases[] = {
      {{}, ParseOutcome::Run, 0},
      {{"--stream-write-limit", "1500"}, ParseOutcome::Run, 1500},
      {{"-stream-write-limit=20"}, ParseOutcome::Run, 20},
      {{"-stream-write-limit=0"}, ParseOutcome::Bad, 0},
      {{"-stream-write-limit=2s"}, ParseOutcome::Bad, 0},
      {{"-stream-write-limit="}, ParseOutcome::Bad, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    EXPECT_EQ(parseOptions(c.args, o).kind, c.kind);
    // Refused rows expect 0, because the parser assigns the limit after its check.
    EXPECT_EQ(o.streamWriteLimitMs, c.ms);
  }
  // It stays out of the usage.
  EXPECT_EQ(usageText("ambrel", Options{}).find("stream"), std::string::npos);
}

// "blocked" and "public" have to be names that Firewall::scripted accepts, and "open" one that it
// refuses. A switch with a bad value keeps its earlier setting, so "-allow-phones=maybe" leaves
// allowPhones false.
TEST(Options, HiddenFirewallOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Expected after a refusal too: "open" remains in the field because the parser stores the text
    // before it checks the name.
    std::string firewall;
    bool allowPhones;
  } cases[] = {
      {{}, "", "", false},
      {{"--test-firewall", "blocked"}, "", "blocked", false},
      {{"-test-firewall=public", "-no-tray"}, "", "public", false},
      {{"-test-firewall=open"}, "invalid value \"open\" for flag -test-firewall: parse error",
       "open", false},
      {{"-test-firewall"}, "flag needs an argument: -test-firewall", "", false},
      {{"-allow-phones"}, "", "", true},
      {{"--allow-phones=false"}, "", "", false},
      {{"-allow-phones=maybe"},
       "invalid boolean value \"maybe\" for -allow-phones: parse error", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    EXPECT_EQ(parseOptions(c.args, o).message, c.message);
    EXPECT_EQ(o.testFirewall, c.firewall);
    EXPECT_EQ(o.allowPhones, c.allowPhones);
  }
  EXPECT_EQ(usageText("ambrel", Options{}).find("firewall"), std::string::npos);
  EXPECT_EQ(usageText("ambrel", Options{}).find("allow"), std::string::npos);
}

}  // namespace
}  // namespace ambrel
