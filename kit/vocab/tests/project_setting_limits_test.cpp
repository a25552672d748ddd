#include "kit/vocab/project_setting_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbar {
namespace {

namespace L = ProjectSettingLimits;

template <class F>
void expectTable(F test, const std::vector<std::pair<std::string, bool>>& cases, const char* what) {
  for (const auto& [text, want] : cases) EXPECT_EQ(test(text), want) << what << ": " << text;
}

TEST(ProjectSettingLimits, IsMcpServerName) {
  expectTable(L::isMcpServerName,
              {{"", false},
               {std::string(64, 'a'), true},
               {std::string(65, 'a'), false},
               {"my.server", false},
               {"my server", false},
               {"caf\u00e9", false},
               {"-_9a_-", true}},
              "mcp");
}

TEST(ProjectSettingLimits, IsHostPatternForm) {
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  expectTable(L::isHostPatternForm,
              {{"", false},
               {long253, true},
               {long253 + "b", false},
               {"*", false},
               {"*.", false},
               {"a.*.com", false},
               {"*.*.com", false},
               {"example.com.", false},
               {".example.com", false},
               {"a..b", false},
               {label63 + ".com", true},
               {label63 + "a.com", false},
               {"-a.com", false},
               {"a-.com", false},
               {"a-b.com", true},
               {"192.168.1.1", true},
               {"*.Example.COM", true},
               {"under_score.com", false},
               {"b\u00fccher.de", false}},
              "host");
}

TEST(ProjectSettingLimits, HasControl) {
  expectTable(L::hasControl,
              {{"", false},
               {"a\tb", true},
               {"a\nb", true},
               {"\u0085", true},
               {"\u00AD", true},
               {"\u200B", true},
               {"\u200E", true},
               {"\uFEFF", true},
               {"\u2028", true},
               {"a\u200Cb\u200Dc", false},
               {"Gr\u00fc\u00dfe \u4f60\u597d \u0645\u0631\u062d\u0628\u0627", false},
               {"\xFF", true}},
              "control");
}

TEST(ProjectSettingLimits, IsVolumeForm) {
  expectTable(L::isVolumeForm,
              {{"/", false},
               {"data", false},
               {"/" + std::string(1023, 'a'), true},
               {"/" + std::string(1024, 'a'), false},
               {"/a\tb", false},
               {"/a/../b//c/", true}},
              "volume");
}

}  // namespace
}  // namespace nimbar
