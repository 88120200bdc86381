// The command line: -data, -listen and -no-tray, written with one or two
// dashes, values after "=" or a space. Parsing stops at the first argument
// that is not an option. For the end-to-end tests only, and left out of the
// usage: -test-silence-after SECONDS, -stream-write-limit MILLISECONDS and
// -test-firewall NAME; and -allow-phones, the elevated run that the settings
// page starts to let phones through the firewall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ambrel {

struct Options {
  std::string data;                       // where Ambrel keeps its settings
  std::string listen = "127.0.0.1:4457";  // the settings address
  bool noTray = false;
  // The silence alarm's limit in seconds (-test-silence-after); 0: the
  // standard one.
  int silenceAfterSeconds = 0;
  // Hidden, for tests: milliseconds the settings server lets one write of an
  // answer take (so also how long a streamed answer waits on a client that
  // stopped reading); 0 keeps the server's default.
  int64_t streamWriteLimitMs = 0;
  // Hidden, for tests: the name of the firewall stand-in to use in place of
  // the system's (Firewall::scripted); "" for the system's.
  std::string testFirewall;
  // Hidden: this run only puts the firewall rules of the media server in
  // place (it runs elevated) and does nothing else.
  bool allowPhones = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  std::string message;  // for Bad: the parser's message
};

// args excludes the program name. defaults.data is shown in the usage.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& opts);
// The usage list, as printed for help and after a bad option.
std::string usageText(const std::string& program, const Options& defaults);

}  // namespace ambrel
