// The packaged failure page is readable in both colour schemes: its "Try
// again" button's text has a contrast of at least 4.5:1 (WCAG 2 level AA,
// for its 16 px text) against the button in every state, judged from the
// colours of the page's own style sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace kelto {
namespace {

// One rule of a style sheet: its selector list, its declarations, and the
// media condition it lies in ("" at the top level).
struct Rule {
  std::string media;
  std::vector<std::string> selectors;
  std::map<std::string, std::string> declarations;
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(by, start)) != std::string::npos; start = at + 1) {
    parts.push_back(Trim(text.substr(start, at - start)));
  }
  parts.push_back(Trim(text.substr(start)));
  return parts;
}

// The rules of `css`, nested @media blocks included (one level, as the
// page has).
std::vector<Rule> ParseRules(const std::string& css, const std::string& media = "") {
  std::vector<Rule> rules;
  size_t at = 0;
  while (true) {
    size_t open = css.find('{', at);
    if (open == std::string::npos) break;
    std::string head = Trim(css.substr(at, open - at));
    // The block's end, past any block inside it.
    size_t close = open + 1;
    for (int depth = 1; depth > 0 && close < css.size(); ++close) {
      if (css[close] == '{') ++depth;
      if (css[close] == '}') --depth;
    }
    std::string body = css.substr(open + 1, close - open - 2);
    if (head.starts_with("@media")) {
      std::vector<Rule> inner = ParseRules(body, Trim(head.substr(6)));
      rules.insert(rules.end(), inner.begin(), inner.end());
    } else {
      Rule rule{media, Split(head, ','), {}};
      for (const std::string& declaration : Split(body, ';')) {
        size_t colon = declaration.find(':');
        if (colon == std::string::npos) continue;
        rule.declarations[Trim(declaration.substr(0, colon))] = Trim(declaration.substr(colon + 1));
      }
      rules.push_back(rule);
    }
    at = close;
  }
  return rules;
}

struct Rgb {
  double r, g, b;  // 0 to 255
};

// The WCAG 2 relative luminance.
double Luminance(const Rgb& c) {
  auto linear = [](double v) {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double Contrast(const Rgb& a, const Rgb& b) {
  double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What the rules of one colour scheme set.
class Scheme {
 public:
  Scheme(const std::vector<Rule>& rules, bool dark) {
    for (const Rule& rule : rules) {
      if (!rule.media.empty() && !(dark && rule.media == "(prefers-color-scheme: dark)")) continue;
      for (const std::string& selector : rule.selectors) {
        for (const auto& [name, value] : rule.declarations) {
          if (selector == ":root" && name.starts_with("--")) variables_[name] = value;
          declared_[selector][name] = value;
        }
      }
    }
  }

  // The value of `property` for `selector`, falling back to `base`.
  std::optional<std::string> Value(const std::string& selector, const std::string& base,
                                   const std::string& property) const {
    for (const std::string& from : {selector, base}) {
      auto rule = declared_.find(from);
      if (rule == declared_.end()) continue;
      auto value = rule->second.find(property);
      if (value != rule->second.end()) return Resolve(value->second);
    }
    return std::nullopt;
  }

  // A colour "#rrggbb", brightened by `filter` ("brightness(F)", which
  // scales each channel, or none); nullopt when either cannot be read.
  static std::optional<Rgb> Colour(const std::optional<std::string>& value,
                                   const std::optional<std::string>& filter) {
    static const std::regex hex("#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})");
    std::smatch m;
    if (!value || !std::regex_match(*value, m, hex)) return std::nullopt;
    double factor = 1;
    if (filter) {
      static const std::regex brightness(R"(brightness\(([0-9.]+)\))");
      std::smatch f;
      if (!std::regex_match(*filter, f, brightness)) return std::nullopt;
      factor = std::stod(f[1]);
    }
    auto channel = [&](const std::string& two) {
      return std::min(255.0, std::stoi(two, nullptr, 16) * factor);
    };
    return Rgb{channel(m[1]), channel(m[2]), channel(m[3])};
  }

 private:
  std::string Resolve(const std::string& value) const {
    static const std::regex var(R"(var\((--[a-z-]+)\))");
    std::smatch m;
    if (!std::regex_match(value, m, var)) return value;
    auto found = variables_.find(m[1]);
    return found == variables_.end() ? value : found->second;
  }

  std::map<std::string, std::string> variables_;
  std::map<std::string, std::map<std::string, std::string>> declared_;
};

TEST(PackagedPage, TheButtonTextHasAContrastOfAtLeast4Point5InEveryStateAndScheme) {
  const std::string page = testing::ReadFile(testing::PackagedRelDir() / "failure.html");
  size_t style = page.find("<style>");
  size_t style_end = page.find("</style>");
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(style_end, std::string::npos);
  const std::vector<Rule> rules = ParseRules(page.substr(style + 7, style_end - style - 7));
  ASSERT_NE(page.find("class=\"retry\""), std::string::npos) << "the page has no button";

  for (bool dark : {false, true}) {
    const Scheme scheme(rules, dark);
    for (const char* state : {".retry", ".retry:hover", ".retry:focus"}) {
      SCOPED_TRACE(std::string(dark ? "dark" : "light") + " scheme, " + state);
      auto filter = scheme.Value(state, ".retry", "filter");
      auto text = Scheme::Colour(scheme.Value(state, ".retry", "color"), filter);
      auto background = Scheme::Colour(scheme.Value(state, ".retry", "background"), filter);
      ASSERT_TRUE(text && background) << "a colour that this test cannot read";
      EXPECT_GE(Contrast(*text, *background), 4.5);
    }
  }
}

}  // namespace
}  // namespace kelto
