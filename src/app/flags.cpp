/*
 * Turns the command line into Options in one pass from left to right, and builds the usage text.
 * The caller fills opts with its defaults first, because an option that isn't given leaves its
 * field as it was; when one is repeated, the later value wins. Switches go through parseBool,
 * while the other options share a single path that finds the value, stores it and then checks it.
 * A Help or Bad outcome ends the pass at once and leaves the options before it applied.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "platform/firewall.h"

namespace ambrel {

namespace {

// The result says whether v was recognised, and out carries the answer, so "false" returns true
// with out false. Any other text, such as "yes" or "", leaves out untouched.
bool parseBool(const std::string& v, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (v == y) return out = true, true;
  for (auto n : no)
    if (v == n) return out = false, true;
  return false;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& opts) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" stops the pass too, without an error.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option: stop
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {ParseOutcome::Bad, fmt::format("bad flag syntax: {}", a)};
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-data=a=b" gives "a=b". "-data=" counts as an empty value and
    // doesn't take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::Help, ""};
    if (name == "no-tray" || name == "allow-phones") {
      // A switch takes a value only after "=": with "-no-tray false" it is turned on, and "false"
      // then ends the pass.
      bool& on = name == "no-tray" ? opts.noTray : opts.allowPhones;
      if (hasValue && !parseBool(value, on))
        return {ParseOutcome::Bad,
                fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name)};
      if (!hasValue) on = true;
      continue;
    }
    // Numbers arrive as text in these locals, so opts receives them only after the checks below;
    // target also tells those checks which option it was.
    std::string seconds, limit;
    std::string* target = name == "data"                 ? &opts.data
                          : name == "listen"             ? &opts.listen
                          : name == "test-silence-after" ? &seconds
                          : name == "stream-write-limit" ? &limit
                          : name == "test-firewall"      ? &opts.testFirewall
                                                         : nullptr;
    if (!target)
      return {ParseOutcome::Bad, fmt::format("flag provided but not defined: -{}", name)};
    if (!hasValue) {
      if (i + 1 >= args.size())
        return {ParseOutcome::Bad, fmt::format("flag needs an argument: -{}", name)};
      // Taken whatever it looks like: "-data -listen" sets data to "-listen". Advancing i keeps it
      // from being read as an option.
      value = args[++i];
    }
    *target = value;
    if (target == &seconds) {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole text must be a number that fits an int: "3s" fails because end stops at the "s",
      // and "0" because n is below 1.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1)
        return {ParseOutcome::Bad,
                fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name)};
      opts.silenceAfterSeconds = n;
    }
    if (target == &limit) {
      char* end = nullptr;
      long long ms = std::strtoll(limit.c_str(), &end, 10);
      // The empty test is needed because strtoll on "" also leaves end at a terminating zero.
      if (limit.empty() || *end != '\0' || ms <= 0)
        return {ParseOutcome::Bad,
                fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name)};
      opts.streamWriteLimitMs = ms;
    }
    // The name is already in opts.testFirewall here and stays there when refused.
    if (target == &opts.testFirewall && !Firewall::scripted(value))
      return {ParseOutcome::Bad,
              fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name)};
  }
  return {};
}

// Pass the defaults and not the parsed options, or the user's own values would be printed as the
// defaults.
std::string usageText(const std::string& program, const Options& d) {
  return fmt::format(
      "Usage of {}:\n"
      "  -data string\n"
      "    \twhere Ambrel keeps its settings (default \"{}\")\n"
      "  -listen string\n"
      "    \tthe settings page (this computer only) (default \"{}\")\n"
      "  -no-tray\n"
      "    \trun without the menu bar / system tray icon (for testing)\n",
      program, d.data, d.listen);
}

}  // namespace ambrel
