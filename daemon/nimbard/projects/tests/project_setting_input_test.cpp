#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/nimbard/projects/project_setting_input.h"

namespace nimbar::daemon {
namespace {

using K = RunSettingKey;

std::optional<std::string> problem(K key, std::vector<std::string> values, bool quoting = false,
                                   std::optional<std::filesystem::path> table = std::nullopt) {
  return ProjectSettingInput::listProblem(key, values, quoting, table);
}

TEST(ProjectSettingInput, RefusesTheFirstProblemOfEachKind) {
  struct Case {
    K key;
    std::vector<std::string> values;
    bool quoting;
    std::optional<std::string> expected;
  };
  const std::string longHost(100, 'a');
  const std::vector<Case> cases{
      {K::networkAllow, {"a.com"}, false, "the value is not valid."},
      {K::networkBlockAddresses, std::vector<std::string>(257, "10.0.0.1"), false,
       "the list has 257 entries; at most 256 are allowed."},
      {K::ports, std::vector<std::string>(17, "3000"), false, "the list has 17 entries; at most 16 are allowed."},
      {K::agentMcpAllow, std::vector<std::string>(33, "m"), false, "the list has 33 entries; at most 32 are allowed."},
      {K::networkDeny, {"a\tb"}, true, "entry 1 holds a control or format character."},
      {K::networkDeny, {"ok.com", longHost + "_"}, true,
       "entry 2 (\"" + longHost.substr(0, 80) + "\") is not a host such as api.example.com or *.example.com."},
      {K::networkDeny, {"*.com"}, false, std::nullopt},
      {K::networkTLSPassthrough, {"*.com"}, false,
       "entry 1 would turn inspection off for every name under a public suffix. Name a base of two labels or more, "
       "such as *.example.com."},
      {K::networkTLSPassthrough, {"-a.com"}, false, "entry 1 is not a host such as api.example.com or *.example.com."},
      {K::networkBlockAddresses, {"010.0.0.1"}, false,
       "entry 1 has a part of an IPv4 address with a leading zero, which some tools read as octal. Write 10.0.0.1, "
       "not 010.0.0.1."},
      {K::networkBlockAddresses, {"10.0.0.01/8"}, false,
       "entry 1 has a part of an IPv4 address with a leading zero, which some tools read as octal. Write 10.0.0.1, "
       "not 010.0.0.1."},
      {K::networkBlockAddresses, {"10.0.0.0/8", "::fffe:0:0/95"}, false,
       "entry 2 starts or ends inside the IPv4-mapped range ::ffff:0:0/96, which Nimbar checks as IPv4. Block the "
       "IPv4 part as IPv4 addresses, and use an IPv6 range that holds all of ::ffff:0:0/96 or none of it."},
      {K::networkBlockAddresses, {"fe80::1%eth0"}, false, "entry 1 is not an IP address or an address range."},
      {K::networkBlockAddresses, {std::string(65, '1')}, false, "entry 1 is not an IP address or an address range."},
      {K::networkBlockCountries, {"KP", "kp"}, true,
       "entry 2 (\"kp\") is not a country code of two upper-case letters."},
      {K::networkBlockCountries, {"KP", "KP"}, false, "an entry is there twice."},
      {K::networkBlockCountries, {}, false, std::nullopt},
      {K::ports, {"3000", "3000:8080"}, false, "entry 2 uses port 3000 of this computer a second time."},
      {K::ports, {"80"}, false, "entry 1 is not a port of 1024 or more on this computer, such as 3000 or 8080:3000."},
      {K::ports, {"08080"}, false, "entry 1 is not a port of 1024 or more on this computer, such as 3000 or 8080:3000."},
      {K::filesystemVolumes, {"/"}, false, "entry 1 is not an absolute path of this computer."},
      {K::filesystemVolumes, {"/" + std::string(1023, 'v')}, false, std::nullopt},
      {K::filesystemVolumes, {"/" + std::string(1024, 'v')}, false, "entry 1 is not an absolute path of this computer."},
      {K::agentMcpAllow, {"good_1", "bad name"}, false,
       "entry 2 is not an MCP server name of 1 to 64 ASCII letters, digits, '-' and '_'."},
      {K::networkDeny, {"A.com", "a.com"}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problem(c.key, c.values, c.quoting), c.expected) << c.values.front().substr(0, 20);
  }
}

TEST(ProjectSettingInput, HoldsCountriesAgainstTheCountryTable) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "country-table";
  std::filesystem::create_directories(folder);
  const auto table = folder / "countries.bin";
  {
    // A three-slot table (no country, DE, US) labelled "seed".
    const unsigned char bytes[] = {0x4e, 0x42, 0x47, 0x49, 0x01, 0x73, 0x65, 0x65, 0x64, 0x20, 0x20, 0x20, 0x20, 0x00,
                                   0x03, 0x2d, 0x2d, 0x44, 0x45, 0x55, 0x53, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                   0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                                   0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::ofstream(table, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  EXPECT_EQ(problem(K::networkBlockCountries, {"DE", "US"}, false, table), std::nullopt);
  EXPECT_EQ(problem(K::networkBlockCountries, {"DE", "ZZ"}, true, table),
            "entry 2 (\"ZZ\") is a country code the country table (seed) does not know. Use a two-letter ISO "
            "3166 code such as KP.");
  const std::string missing =
      "the country table of Nimbar is missing or cannot be read, so the country codes cannot be checked. Reinstall "
      "Nimbar, or save an empty list to block no country.";
  EXPECT_EQ(problem(K::networkBlockCountries, {"DE"}, false, folder / "absent.bin"), missing);
  // The form is judged before the table is looked for.
  EXPECT_EQ(problem(K::networkBlockCountries, {"de"}, false, folder / "absent.bin"),
            "entry 1 is not a country code of two upper-case letters.");
  ProjectSettingInput::setCountryTable(table);
  EXPECT_EQ(problem(K::networkBlockCountries, {"US"}), std::nullopt);
}

}  // namespace
}  // namespace nimbar::daemon
