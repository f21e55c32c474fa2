/*
 * Turns drvsetup's "/"-separated command line, or its drvsetup.ini, into Settings.
 * ParseCommandLine trims each token from SplitTokens and sets fields as it goes, rejecting tokens
 * that cannot combine with an earlier "service" or "uninstallservice". The model list of the last
 * "separately" is parsed only after all tokens, by ParseModelList against kModels, and then
 * replaces the device bits. A line that chooses no action gets the default of the service plus all
 * devices. ReadSettingsFile fills the same fields from the ini key by key, with defaults for
 * missing keys.
 */
#include "options.h"

#include <cctype>
#include <vector>

#include "plat/text_case.h"
#include "plat/profile.h"

namespace drvsetup {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Tokens between "/" separators; empty ones (a leading "/", "//") are skipped.
std::vector<std::string_view> SplitTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // "/a//b" gives "a" and "b"; the loop ends after the piece behind the last slash, which may be
  // empty.
  while (start <= line.size()) {
    const std::size_t slash = line.find('/', start);
    const std::string_view token = line.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                       : slash - start);
    if (!token.empty()) tokens.push_back(token);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return tokens;
}

struct ModelName {
  const char* name;
  uint8_t bit;
};
constexpr ModelName kModels[] = {{"KPC", kDeviceKPC}, {"KUS", kDeviceKUS}, {"DUO", kDeviceDUO},
                                 {"S1", kDeviceS1},   {"S2", kDeviceS2}};

// The model list after "separately": names split at ",", blanks skipped.
bool ParseModelList(std::string_view list, uint8_t& bits, std::string& error) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string name;
    // Blanks inside a name are dropped too, so "K US" reads as KUS.
    for (char c : list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))
      if (c != ' ' && c != '\t') name += c;
    // A trailing comma ("KUS,") or an empty list gives an empty name, which is an error.
    if (name.empty()) {
      error = "the model list of \"separately\" has an empty name";
      return false;
    }
    bool known = false;
    for (const ModelName& model : kModels)
      if (plat::EqualNoCase(name, model.name)) {
        // A duplicate name is harmless: the bit is just set again.
        bits |= model.bit;
        known = true;
      }
    if (!known) {
      error = "unknown sensor model \"" + name + "\" (known: KPC, KUS, DUO, S1, S2)";
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

ParseResult ParseCommandLine(std::string_view commandLine) {
  ParseResult result;
  Settings& s = result.settings;
  bool actionChosen = false, removal = false, installToken = false, service = false;
  bool haveList = false;
  std::string_view list;
  // Returns a copy of the result with valid false, so each error ends the parse at once.
  auto invalid = [&](std::string why) {
    result.valid = false;
    result.error = std::move(why);
    return result;
  };
  for (std::string_view raw : SplitTokens(commandLine)) {
    const std::string_view token = Trim(raw);
    if (token.empty()) continue;
    // Tokens that cannot follow "uninstallservice".
    const bool afterRemoval = removal;
    if (plat::EqualNoCase(token, "service")) {
      if (afterRemoval) return invalid("\"service\" after \"uninstallservice\"");
      s.service = kServiceInstall;
      service = true;
      actionChosen = true;
    } else if (plat::EqualNoCase(token, "uninstallservice")) {
      // With the checks on the other tokens, "uninstallservice" allows only quiet and noreboot
      // beside it, before or after.
      if (service || removal) return invalid("\"uninstallservice\" after \"service\" or \"uninstallservice\"");
      if (installToken) return invalid("\"uninstallservice\" with a device, library or \"all\" token");
      s.service = kServiceRemove;
      removal = true;
      actionChosen = true;
    } else if (plat::EqualNoCase(token, "quiet")) {
      s.messages = 0;
    } else if (plat::EqualNoCase(token, "noreboot")) {
      s.reboot = 0;
    } else if (plat::EqualNoCase(token, "library")) {
      if (afterRemoval) return invalid("\"library\" with \"uninstallservice\"");
      s.library = 1;
      installToken = actionChosen = true;
    } else if (plat::EqualNoCase(token, "all")) {
      if (afterRemoval) return invalid("\"all\" with \"uninstallservice\"");
      s.service = kServiceInstall;
      s.library = 1;
      s.devices = kAllDevices;
      service = installToken = actionChosen = true;
    } else if (plat::EqualNoCase(token, "device")) {
      if (afterRemoval) return invalid("\"device\" with \"uninstallservice\"");
      s.devices = kAllDevices;
      installToken = actionChosen = true;
    } else if (plat::StartsWithNoCase(raw, "separately")) {
      if (afterRemoval) return invalid("\"separately\" with \"uninstallservice\"");
      // The token, untrimmed, begins with "separately"; the list is its rest.
      list = raw.substr(10);
      // A later "separately" replaces the earlier list.
      haveList = true;
      installToken = actionChosen = true;
    } else {
      return invalid("unknown option \"" + std::string(token) + "\"");
    }
  }
  if (haveList) {
    uint8_t bits = 0;
    std::string error;
    if (!ParseModelList(list, bits, error)) return invalid(error);
    // The list replaces the device bits set so far: "/all/separately KPC" keeps the service and
    // library but installs only the KPC driver.
    s.devices = bits;
  }
  // Only quiet and noreboot were given: install the service and every device driver, without
  // libraries.
  if (!actionChosen) {
    s.service = kServiceInstall;
    s.library = 0;
    s.devices = kAllDevices;
  }
  result.valid = true;
  return result;
}

Settings ReadSettingsFile(const std::string& iniPath) {
  const plat::Profile ini(iniPath);
  Settings s;
  for (const ModelName& model : kModels)
    if (ini.GetInt("Device", model.name, 1) != 0) s.devices |= model.bit;
  s.library = ini.GetInt("Library", "Lib", 0);
  s.service = ini.GetInt("Service", "S1Service", 1);
  s.reboot = ini.GetInt("Option", "Reboot", 1);
  // Quiet is inverted: Quiet=1 turns the boxes off.
  s.messages = ini.GetInt("Option", "Quiet", 0) == 0 ? 1 : 0;
  return s;
}

}  // namespace drvsetup
