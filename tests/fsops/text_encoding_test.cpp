// The one UTF-8 decoder and encoder and the one hexadecimal appender that
// every part uses: where a sequence stops being valid UTF-8, and the digits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fsops/hex.h"
#include "fsops/utf8.h"

namespace kelto::fsops {
namespace {

TEST(DecodeUtf8, EdgesOfEachLength) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: not a valid sequence
    char32_t cp;
  };
  for (const Case& c : std::vector<Case>{
           {"a", 1, 'a'},
           {"\x7F", 1, 0x7F},
           {"\xC2\x80", 2, 0x80},
           {"\xDF\xBF", 2, 0x7FF},
           {"\xC1\xBF", 0, 0},  // overlong
           {"\xC2", 0, 0},      // cut short
           {"\xC2\x41", 0, 0},  // no continuation
           {"\xE0\xA0\x80", 3, 0x800},
           {"\xE0\x9F\xBF", 0, 0},  // overlong
           {"\xED\x9F\xBF", 3, 0xD7FF},
           {"\xED\xA0\x80", 0, 0},  // a surrogate
           {"\xEF\xBF\xBF", 3, 0xFFFF},
           {"\xF0\x90\x80\x80", 4, 0x10000},
           {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
           {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
           {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
           {"\xF5\x80\x80\x80", 0, 0},
           {"\x80", 0, 0},  // a continuation byte
           {"\xF0\x90\x80", 0, 0},
       }) {
    char32_t cp = 0;
    const size_t length = DecodeUtf8(c.bytes, 0, cp);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
    if (c.length != 0 && length == c.length) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(AppendUtf8, EncodesWhatDecodeUtf8DecodesAndReplacesTheRest) {
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    AppendUtf8(out, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(out, 0, back), out.size()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendUtf8(out, cp);
    EXPECT_EQ(out, "\xEF\xBF\xBD") << static_cast<uint32_t>(cp);
  }
}

TEST(AppendHex, DigitsPaddedInEitherCase) {
  std::string out;
  AppendHex(out, 0xab, 2);
  AppendHex(out, 0xab, 4, HexCase::kUpper);
  AppendHex(out, 0x10FFFF, 8);
  AppendPercentEncoded(out, 0x0a);
  AppendPercentEncoded(out, 0xff);
  EXPECT_EQ(out, "ab00AB0010ffff%0A%FF");
}

TEST(HexDigitValue, EitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6)
        << digits[i];
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace kelto::fsops
