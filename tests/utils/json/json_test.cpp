#include "utils/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace utils::json {
namespace {

using namespace std::string_literals;

struct DoubleCase {
  double in;
  const char* want;
};

TEST(JsonWrite, DoublesShortestWithExponentOnlyAtTheExtremes) {
  const DoubleCase cases[] = {
      {123.0, "123"},
      {12.5, "12.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {-42.0, "-42"},
      {18446744073709551616.0, "18446744073709552000"},
      {-123456789012345680000.0, "-123456789012345680000"},
      {0.000123, "0.000123"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
    // Whatever we write reads back as the same double.
    EXPECT_EQ(Parse(out)->get<double>(), c.in) << c.want;
  }
}

TEST(JsonWrite, FloatsInTheirSinglePrecisionShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {-2.5f, "-2.5"},
      {16777217.0f * 1024, "17179870000"},
      {16777215.0f, "16777215"},
      {-0.0f, "-0"},
      {-7.0f, "-7"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    Writer w(out);
    w.Float(in);
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(*Encode(Any(0.1f)), "0.1");
}

TEST(JsonWrite, NonFiniteNumbersFailTheEncoding) {
  const std::pair<Any, const char*> cases[] = {
      {Any(std::nan("")), "json: unsupported value: NaN"},
      {Any(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Any(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
      {Any(std::numeric_limits<float>::infinity()), "json: unsupported value: +Inf"},
      {Any(AnyMap{{"a", 1.0}, {"b", AnyList{Any(2.0), Any(std::nan(""))}}}),
       "json: unsupported value: NaN"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Encode(in);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x08\x0c\x1f"s, R"("\u0001\u0008\u000c\u001f")"},
      {"nul\0!"s, R"("nul\u0000!")"},
      {"del\x7f", "\"del\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      // Each byte of a broken sequence becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(*Encode(Any(in)), want) << want;
  }
}

TEST(JsonWrite, ValuesOfEveryKind) {
  const std::pair<Any, std::string> cases[] = {
      {Any(), "null"},
      {Any(true), "true"},
      {Any(std::int8_t{-5}), "-5"},
      {Any(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Any(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Any(Bytes{}), R"("")"},
      {Any(Bytes{'f'}), R"("Zg==")"},
      {Any(Bytes{'f', 'o'}), R"("Zm8=")"},
      {Any(Bytes{'f', 'o', 'o'}), R"("Zm9v")"},
      {Any(Bytes{0x00, 0xff, 0xfe, 0x62}), R"("AP/+Yg==")"},
      {Any(std::shared_ptr<const AnyList>()), "null"},
      {Any(std::shared_ptr<const AnyMap>()), "null"},
      {Any(AnyList{}), "[]"},
      {Any(AnyMap{}), "{}"},
      {Any(AnyMap{{"b", 1.0}, {"a", AnyList{Any("x"), Any()}}, {"B", AnyMap{{"z", false}}}}),
       R"({"B":{"z":false},"a":["x",null],"b":1})"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(*Encode(in), want) << want;
  }
}

TEST(JsonWrite, DateTimeAsRfc3339WithNanoseconds) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t0{seconds{1700000000}};
  const std::pair<sys_time<nanoseconds>, const char*> cases[] = {
      {t0, R"("2023-11-14T22:13:20Z")"},
      {t0 + milliseconds{500}, R"("2023-11-14T22:13:20.5Z")"},
      {t0 + nanoseconds{1}, R"("2023-11-14T22:13:20.000000001Z")"},
      {sys_time<nanoseconds>{}, R"("1970-01-01T00:00:00Z")"},
      {sys_time<nanoseconds>{} - nanoseconds{1}, R"("1969-12-31T23:59:59.999999999Z")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(*Encode(Any(DateTime{in})), want);
  }
}

TEST(JsonWrite, RecordFieldsInWrittenOrderGiveTheExactPayload) {
  std::string out = "stale";
  out.clear();  // the buffer is reused across messages
  Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String("d1");
  w.Key("cid");
  w.String("");
  w.Key("source");
  w.String("device");
  w.Key("fields");
  w.Value(Any(AnyMap{{"temp", 12.5}}));
  w.Key("time");
  w.Int(1700000000000);
  w.Key("fieldTypes");
  w.Null();
  w.EndObject();
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(
      out,
      R"({"id":"d1","cid":"","source":"device","fields":{"temp":12.5},"time":1700000000000,"fieldTypes":null})");
}

TEST(JsonWrite, NestedContainersAndRaw) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.BeginObject();
  w.EndObject();
  w.Raw(R"({"k":1})");
  w.BeginArray();
  w.Uint(1);
  w.Double(2.5);
  w.EndArray();
  w.Bool(false);
  w.EndArray();
  EXPECT_EQ(out, R"([{},{"k":1},[1,2.5],false])");
}

TEST(JsonRead, FindPrefersExactKeyThenIgnoresCase) {
  auto doc = Parse(R"({"tableId":"exact","TABLEID":"upper","Name":"n"})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Find(*doc, "tableId")->get<std::string>(), "exact");
  EXPECT_EQ(Find(*doc, "TableID")->get<std::string>(), "upper");  // first in key order
  EXPECT_EQ(Find(*doc, "name")->get<std::string>(), "n");
  EXPECT_EQ(Find(*doc, "missing"), nullptr);
  EXPECT_EQ(Find(Json::array(), "name"), nullptr);
}

TEST(JsonRead, ParseErrorsAndBrokenUtf8) {
  auto bad = Parse(R"({"a":})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("line 1, column 6"), std::string::npos) << bad.error().Text();
  EXPECT_FALSE(Parse("").ok());
  EXPECT_FALSE(Parse(R"({"a":1} x)").ok());

  auto fixed = Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ((*fixed)["a"].get<std::string>(), "x\xEF\xBF\xBDy");
}

// The parse that can be given up builds the same trees and says the same errors; asked to
// give up, it does so with its own text.
TEST(JsonRead, AParseThatCanBeGivenUpReadsAsThePlainOne) {
  std::string many = "[";
  for (int i = 0; i < 20000; ++i)
    many += (i ? ",{\"id\":\"d" : "{\"id\":\"d") + std::to_string(i) + "\"}";
  many += "]";
  const std::string docs[] = {
      R"({"i":3,"u":18446744073709551615,"f":0.5,"s":"t","b":true,"z":null,"l":[1,[],{}]})",
      many,
      R"({"a":})",
      R"({"a":1} x)",
      "",
      "{\"a\":\"x\xffy\"}",
  };
  const auto never = [] { return false; };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 40));
    auto plain = Parse(doc);
    auto hooked = Parse(doc, never);
    ASSERT_EQ(hooked.ok(), plain.ok());
    if (plain.ok()) {
      EXPECT_EQ(*hooked, *plain);
    } else {
      EXPECT_EQ(hooked.error().Text(), plain.error().Text());
    }
  }
  int asked = 0;
  auto given = Parse(many, [&] { return ++asked == 2; });
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().Text(), kAbandonedText);
}

std::string Nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonRead, NestingPastTheLimitIsRefusedWhateverItsShape) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth, '[', ']'), true},
      {"arrays one past", Nested(kMaxDepth + 1, '[', ']'), false},
      {"far too deep", Nested(35000, '[', ']'), false},
      {"unclosed, far too deep", std::string(100000, '['), false},
      {"objects one past",
       [] {
         std::string s;
         for (std::size_t i = 0; i <= kMaxDepth; ++i) s += "{\"a\":";
         return s + "1" + std::string(kMaxDepth + 1, '}');
       }(),
       false},
      {"brackets inside strings do not count",
       "{\"v\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true},
      {"closers first do not go below zero", "]]]]" + Nested(kMaxDepth, '[', ']'), false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && c.text.front() == '[') {
      EXPECT_EQ(r.error().Text(), "json: nesting deeper than 64 levels") << c.name;
    }
  }
}

TEST(JsonRead, ToAnyKeepsEveryValueAndReadsNumbersAsDoubles) {
  auto doc = Parse(R"({"i":3,"u":18446744073709551615,"n":-2,"f":0.5,"s":"t","b":true,
                      "z":null,"l":[1,"x",[]],"m":{"k":{}}})");
  ASSERT_TRUE(doc.ok());
  Any a = ToAny(*doc);
  const AnyMap& m = *a.Map();
  EXPECT_EQ(m.at("i"), Any(3.0));
  EXPECT_EQ(m.at("u"), Any(18446744073709551615.0));
  EXPECT_EQ(m.at("n"), Any(-2.0));
  EXPECT_EQ(m.at("f"), Any(0.5));
  EXPECT_EQ(m.at("s"), Any("t"));
  EXPECT_EQ(m.at("b"), Any(true));
  EXPECT_TRUE(m.at("z").IsNull());
  EXPECT_EQ(m.at("l"), Any(AnyList{Any(1.0), Any("x"), Any(AnyList{})}));
  EXPECT_EQ(m.at("m"), Any(AnyMap{{"k", AnyMap{}}}));
  // And back out: keys sorted, numbers shortest.
  EXPECT_EQ(
      *Encode(a),
      R"({"b":true,"f":0.5,"i":3,"l":[1,"x",[]],"m":{"k":{}},"n":-2,"s":"t","u":18446744073709552000,"z":null})");
}

struct Record {
  std::string name = "keep";
  bool on = false;
  std::int32_t i32 = 7;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double d = 0;
  std::optional<std::int32_t> opt;
  std::optional<double> optD;
  std::optional<bool> optB;
  std::vector<std::string> list;
  AnyMap map;
  Any any;
};

Status BindRecord(const Json& j, Record& r) {
  for (Status st :
       {Bind(j, "name", r.name), Bind(j, "on", r.on), Bind(j, "i32", r.i32), Bind(j, "i64", r.i64),
        Bind(j, "u32", r.u32), Bind(j, "u64", r.u64), Bind(j, "d", r.d), Bind(j, "opt", r.opt),
        Bind(j, "optD", r.optD), Bind(j, "optB", r.optB), Bind(j, "list", r.list),
        Bind(j, "map", r.map), Bind(j, "any", r.any)}) {
    if (st) return st;
  }
  return {};
}

TEST(JsonBind, BindsKnownKeysIgnoresOthersAndKeepsAbsentOnes) {
  auto doc = Parse(R"({"NAME":null,"On":true,"i32":-2147483648,"I64":1e2,"u32":4294967295,
      "u64":18446744073709551615,"d":1,"opt":0,"optD":-0.5,"list":["a",null,"b"],
      "map":{"x":1},"any":[1,{"y":"z"}],"unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(doc.ok());
  Record r;
  ASSERT_FALSE(BindRecord(*doc, r));
  EXPECT_EQ(r.name, "keep");  // null leaves the field as it was
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r.i64, 100);
  EXPECT_EQ(r.u32, 4294967295u);
  EXPECT_EQ(r.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.d, 1.0);
  EXPECT_EQ(r.opt, 0);
  EXPECT_EQ(r.optD, -0.5);
  EXPECT_FALSE(r.optB.has_value());
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(r.map, (AnyMap{{"x", 1.0}}));
  EXPECT_EQ(r.any, Any(AnyList{Any(1.0), Any(AnyMap{{"y", "z"}})}));
}

TEST(JsonBind, WrongKindsNameTheKeyAndTheType) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"on":"true"})", R"(json: cannot unmarshal string into field "on" of type bool)"},
      {R"({"i32":1.5})", R"(json: cannot unmarshal number into field "i32" of type int32)"},
      {R"({"i32":2147483648})", R"(json: cannot unmarshal number into field "i32" of type int32)"},
      {R"({"u32":-1})", R"(json: cannot unmarshal number into field "u32" of type uint32)"},
      {R"({"i64":1e19})", R"(json: cannot unmarshal number into field "i64" of type int64)"},
      {R"({"d":"1"})", R"(json: cannot unmarshal string into field "d" of type float64)"},
      {R"({"opt":true})", R"(json: cannot unmarshal bool into field "opt" of type int32)"},
      {R"({"list":"a"})", R"(json: cannot unmarshal string into field "list" of type []string)"},
      {R"({"list":["a",2]})", R"(json: cannot unmarshal number into field "list" of type string)"},
      {R"({"map":[]})",
       R"(json: cannot unmarshal array into field "map" of type map[string]interface {})"},
  };
  for (const auto& [in, want] : cases) {
    Record r;
    Status st = BindRecord(*Parse(in), r);
    ASSERT_TRUE(st) << in;
    EXPECT_EQ(st->Text(), want);
  }
}

}  // namespace
}  // namespace utils::json
