#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/json_string.h"
#include "utils/strings.h"
#include "utils/utf8.h"

namespace {

// One escaper for payloads and log records; only "<", ">" and "&" differ between the two.
TEST(JsonString, EscapesForPayloadsAndLogRecords) {
  using utils::JsonEscape;
  struct Case {
    std::string in;
    JsonEscape escape;
    std::string out;
  };
  const Case cases[] = {
      {"plain", JsonEscape::kPlain, R"("plain")"},
      {"写入失败", JsonEscape::kHtml, "\"写入失败\""},
      {"a\"b\\c", JsonEscape::kPlain, R"("a\"b\\c")"},
      {"l1\nl2\r\t", JsonEscape::kHtml, R"("l1\nl2\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), JsonEscape::kPlain, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a&b>", JsonEscape::kPlain, R"("<a&b>")"},
      {"<a&b>", JsonEscape::kHtml, R"("\u003ca\u0026b\u003e")"},
      {"bad\xff", JsonEscape::kPlain, R"("bad\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", JsonEscape::kHtml, R"("\u2028|\u2029")"},
      {"\xc0\xaf", JsonEscape::kPlain, R"("\ufffd\ufffd")"},  // overlong form
      {"\xe4\xb8", JsonEscape::kPlain, R"("\ufffd\ufffd")"},  // cut short
  };
  for (const Case& c : cases) {
    std::string s = "x";  // appended to, not replaced
    utils::AppendJsonString(s, c.in, c.escape);
    EXPECT_EQ(s, "x" + c.out) << c.in;
  }
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  char32_t first;  // the first decoded code point
};

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  // In the two-byte case, C3 A9 gives the bits 0x03 and 0x29, and (0x03 << 6) | 0x29 is 0xE9. The
  // encoded replacement character decodes to the same rune as a broken sequence, so valid and size
  // are what tell them apart.
  const Utf8Case cases[] = {
      {"ascii", "A", true, U'A'},
      {"two bytes", "\xC3\xA9", true, 0xE9},
      {"three bytes", "\xE4\xB8\xAD", true, 0x4E2D},
      {"four bytes", "\xF0\x9F\x98\x80", true, 0x1F600},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, 0x10FFFF},
      {"replacement char itself", "\xEF\xBF\xBD", true, 0xFFFD},
      {"overlong slash, two bytes", "\xC0\xAF", false, 0xFFFD},
      {"overlong space, two bytes", "\xC1\xA0", false, 0xFFFD},
      {"overlong, three bytes", "\xE0\x80\xAF", false, 0xFFFD},
      {"overlong, four bytes", "\xF0\x80\x80\xAF", false, 0xFFFD},
      {"surrogate half", "\xED\xA0\x80", false, 0xFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0xFFFD},
      {"lone continuation", "\x80", false, 0xFFFD},
      {"truncated", "\xE4\xB8", false, 0xFFFD},
      {"bad continuation", "\xE4\x41\xAD", false, 0xFFFD},
      {"invalid lead byte", "\xFF", false, 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::Utf8Char d = utils::DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.rune, c.first);
    // A broken sequence takes up one byte, whatever its length, so decoding resumes at the next
    // byte.
    EXPECT_EQ(d.size, c.valid ? c.bytes.size() : 1U);
    EXPECT_EQ(utils::ValidUtf8(c.bytes), c.valid);
  }
}

TEST(Utf8, RepairReplacesEachBrokenByteAndKeepsTheRest) {
  // The literals are split before "b" because b is a hex digit and would be read as part of the
  // escape \xAF or \xBD.
  EXPECT_EQ(utils::RepairUtf8("a\xC0\xAF"
                              "b\xE4\xB8\xAD"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xE4\xB8\xAD");
  // Both bytes of the truncated sequence are replaced separately, so two bytes become six.
  EXPECT_EQ(utils::RepairUtf8("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utils::RepairUtf8(""), "");
}

TEST(Utf8, UnicodeSpaceIsAsciiSpaceAndTheSeparators) {
  for (char32_t c : {U' ', U'\t', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2000},
                     char32_t{0x200A}, char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(utils::IsUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Zero-width space, byte-order mark and letters are not white space.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x4E2D}}) {
    EXPECT_FALSE(utils::IsUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Strings, TrimCaseAndFoldAreAsciiOnly) {
  EXPECT_EQ(utils::Trim(" \t\r\n\v\fkey = v \n"), "key = v");
  EXPECT_EQ(utils::Trim(" \t "), "");
  // U+00A0 is not ASCII white space: kept.
  EXPECT_EQ(utils::Trim("\xC2\xA0x"), "\xC2\xA0x");
  // The bytes C3 89 encode a capital letter outside ASCII, which must pass through unchanged.
  EXPECT_EQ(utils::Lower("MQTT.Broker-1\xC3\x89"), "mqtt.broker-1\xC3\x89");
  EXPECT_EQ(utils::Upper("rabbit_x"), "RABBIT_X");
  EXPECT_TRUE(utils::EqualFold("OPC.SimServer", "opc.simserver"));
  EXPECT_FALSE(utils::EqualFold("opc", "opc "));
  // The capital and small form of the same accented letter do not match, since folding stops at
  // ASCII.
  EXPECT_FALSE(utils::EqualFold("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
