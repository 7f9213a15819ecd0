/*
 * Checks the JSON layer from text to records and back. Text goes through parseJSON into a
 * JSONValue tree, which the writers turn into sorted, escaped or received-order text. The first
 * tests hold the writers to fixed outputs, the next ones hold the parser to its refusals and
 * limits, and then come the equality and access rules of the tree. The last tests read and build
 * records with JSONObjectReader and JSONObjectWriter, where the kind and the path of a
 * DecodingError are part of the contract.
 */
#include "QuorlenCore/Platform/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "QuorlenCore/Platform/Text.h"

namespace quorlen {
namespace {

// ---- Writing: the canonical and sorted-escaped forms ------------------------------------------

struct WriteCase {
    // Text as received, often with unsorted members and other spellings of the same value. Both
    // outputs below must parse back to a tree equal to the one from this text.
    const char* input;
    const char* canonical;      // sorted keys, "/" as is
    const char* sortedEscaped;  // sorted keys, "/" as "\/"
};

// Expected outputs were produced once by an independent serialiser (keys in byte order, which is
// the key order for these lower-case keys, and the shortest round-trip number layout).
const WriteCase writeCases[] = {
    {"{\"b\":1,\"a\":{\"d\":[1,2,{\"z\":null,\"y\":true,\"x\":false}],\"c\":\"x\"}}",
     "{\"a\":{\"c\":\"x\",\"d\":[1,2,{\"x\":false,\"y\":true,\"z\":null}]},\"b\":1}",
     "{\"a\":{\"c\":\"x\",\"d\":[1,2,{\"x\":false,\"y\":true,\"z\":null}]},\"b\":1}"},
    {"{\"nodes\":[{\"node_id\":\"n1\",\"expires_at\":\"2030-01-01T00:00:00Z\"}],\"node_id\":\"top\",\"issued_at\":\"2029-12-31T23:00:00Z\",\"expires_at\":\"2030-01-01T00:00:00Z\",\"signature\":\"ab\"}",
     "{\"expires_at\":\"2030-01-01T00:00:00Z\",\"issued_at\":\"2029-12-31T23:00:00Z\",\"node_id\":\"top\",\"nodes\":[{\"expires_at\":\"2030-01-01T00:00:00Z\",\"node_id\":\"n1\"}],\"signature\":\"ab\"}",
     "{\"expires_at\":\"2030-01-01T00:00:00Z\",\"issued_at\":\"2029-12-31T23:00:00Z\",\"node_id\":\"top\",\"nodes\":[{\"expires_at\":\"2030-01-01T00:00:00Z\",\"node_id\":\"n1\"}],\"signature\":\"ab\"}"},
    {"{\"ab\":1,\"a_b\":2,\"a\":3,\"a__\":4,\"_\":5,\"b\":6,\"aa\":7,\"a_\":8}",
     "{\"_\":5,\"a\":3,\"a_\":8,\"a__\":4,\"a_b\":2,\"aa\":7,\"ab\":1,\"b\":6}",
     "{\"_\":5,\"a\":3,\"a_\":8,\"a__\":4,\"a_b\":2,\"aa\":7,\"ab\":1,\"b\":6}"},
    {"{\"s\":\"quote\\\" backslash\\\\ slash\\/ / \\b\\f\\n\\r\\t \\u0001\\u001f\\u007f \\u00e9 \\u4e2d \\ud83d\\ude00 \\u2028\\u2029 \\u0000\"}",
     "{\"s\":\"quote\\\" backslash\\\\ slash/ / \\b\\f\\n\\r\\t \\u0001\\u001f\177 é 中 😀 \342\200\250\342\200\251 \\u0000\"}",
     "{\"s\":\"quote\\\" backslash\\\\ slash\\/ \\/ \\b\\f\\n\\r\\t \\u0001\\u001f\177 é 中 😀 \342\200\250\342\200\251 \\u0000\"}"},
    {"{\"n\":[2.50,2.0,2e0,0.35,-0.0,-0,0,1e300,1e-7,1E2,0.1,1e15,1e16,1e21,123456.789e3,5e-324,1.7976931348623157e308,-2.5e-5]}",
     "{\"n\":[2.5,2,2,0.35,-0,0,0,1e+300,1e-07,100,0.1,1000000000000000,1e+16,1e+21,123456789,5e-324,1.7976931348623157e+308,-2.5e-05]}",
     "{\"n\":[2.5,2,2,0.35,-0,0,0,1e+300,1e-07,100,0.1,1000000000000000,1e+16,1e+21,123456789,5e-324,1.7976931348623157e+308,-2.5e-05]}"},
    {"{\"i\":[12345678901234567890,18446744073709551615,9223372036854775807,9223372036854775808,-9223372036854775808,-1,100]}",
     "{\"i\":[12345678901234567890,18446744073709551615,9223372036854775807,9223372036854775808,-9223372036854775808,-1,100]}",
     "{\"i\":[12345678901234567890,18446744073709551615,9223372036854775807,9223372036854775808,-9223372036854775808,-1,100]}"},
    {" \011\015\012{ \"a\" : [ 1 , { } , [ ] , \"\" ] ,\012\"b\":{\"c\":{\"d\":[[[]]]}} } \012",
     "{\"a\":[1,{},[],\"\"],\"b\":{\"c\":{\"d\":[[[]]]}}}",
     "{\"a\":[1,{},[],\"\"],\"b\":{\"c\":{\"d\":[[[]]]}}}"},
    {"{\"a\":1,\"b\":2,\"a\":3}",
     "{\"a\":3,\"b\":2}",
     "{\"a\":3,\"b\":2}"},
    {"[3,1,{\"b\":\"https://host/path?q=1\",\"a\":\"\\/\\/\"},\"x\"]",
     "[3,1,{\"a\":\"//\",\"b\":\"https://host/path?q=1\"},\"x\"]",
     "[3,1,{\"a\":\"\\/\\/\",\"b\":\"https:\\/\\/host\\/path?q=1\"},\"x\"]"},
    {"{\"url\":\"https:\\/\\/example.test\\/a\\/b\",\"path\":\"/v1/nodes\"}",
     "{\"path\":\"/v1/nodes\",\"url\":\"https://example.test/a/b\"}",
     "{\"path\":\"\\/v1\\/nodes\",\"url\":\"https:\\/\\/example.test\\/a\\/b\"}"},
};

TEST(JSONWriterTest, SortedFormsMatchIndependentFixtures) {
    for (const WriteCase& c : writeCases) {
        // Adds the input text to the failures inside this iteration, since the rows carry no
        // names.
        SCOPED_TRACE(c.input);
        JSONValue value = parseJSON(c.input);
        EXPECT_EQ(writeCanonical(value), c.canonical);
        EXPECT_EQ(writeSortedEscaped(value), c.sortedEscaped);
        // Both forms read back to the same tree.
        EXPECT_EQ(parseJSON(c.canonical), value);
        // Reading back relies on numeric equality across kinds. 2.0 is written as "2" and returns
        // as an integer, and -0.0 is written as "-0", which also parses as an integer, yet the
        // trees must still compare equal.
        EXPECT_EQ(parseJSON(c.sortedEscaped), value);
    }
}

TEST(JSONWriterTest, CanonicalFormRules) {
    // Member order, white space and "\/" of the received text do not matter.
    EXPECT_EQ(writeCanonical(parseJSON(R"({ "nodes" : [], "node_id" : "a\/b" })")), R"({"node_id":"a/b","nodes":[]})");
    // The two members arrive in reverse order and leave sorted, so texts that differ just in
    // member order get the same canonical bytes.
    EXPECT_EQ(writeCanonical(parseJSON(R"({"issued_at":"x","expires_at":"y"})")), R"({"expires_at":"y","issued_at":"x"})");
    // Numbers: integers in decimal, others in the shortest form without ".0".
    EXPECT_EQ(writeCanonical(parseJSON("[2.50,2.0,2e0,0.35,7]")), "[2.5,2,2,0.35,7]");
    // Plain decimal from 1e-4 up to 2^53, exponent notation only beyond: a shorter "1e+05" for
    // 100000.0 would not match what the signer wrote.
    const std::pair<const char*, const char*> layouts[] = {
        {"1e5", "100000"},
        {"-2.5e6", "-2500000"},
        {"1e-4", "0.0001"},
        {"1.5e-4", "0.00015"},
        {"9.5e-5", "9.5e-05"},
        {"1e-5", "1e-05"},
        {"9007199254740992.0", "9007199254740992"},
        {"9007199254740994.0", "9.007199254740994e+15"},
        {"-0.0", "-0"},
    };
    // The number is wrapped in an array because a bare number is not accepted as a document. The
    // rows pin the switch of notation: 9007199254740992 is 2^53 and stays plain, while
    // 9007199254740994, the next double, takes an exponent.
    for (const auto& [input, written] : layouts) {
        EXPECT_EQ(writeCanonical(parseJSON(std::string("[") + input + "]")), std::string("[") + written + "]") << input;
    }
    // U+2028 stays raw here; a text that spells "\u2028" gets its backslash doubled.
    EXPECT_EQ(writeCanonical(parseJSON(R"(["\u2028","\\u2028"])")), "[\"\342\200\250\",\"\\\\u2028\"]");
    // Controls other than the five short escapes use lower-case hex.
    EXPECT_EQ(writeCanonical(JSONArray{std::string("\x1b\x0b\x7f", 3)}), "[\"\\u001b\\u000b\x7f\"]");
    // Nested objects are sorted as well; arrays keep their order.
    EXPECT_EQ(writeCanonical(parseJSON(R"({"z":[{"b":1,"a":2},{"d":3,"c":4}],"a":0})")),
              R"({"a":0,"z":[{"a":2,"b":1},{"c":4,"d":3}]})");
}

TEST(JSONWriterTest, DefaultModeKeepsOrderAndEscapesSlash) {
    JSONValue value = parseJSON(R"({"z":"a/b","a":{"y":1,"b":2},"m":[3,1]})");
    EXPECT_EQ(writeDefault(value), R"({"z":"a\/b","a":{"y":1,"b":2},"m":[3,1]})");
    // With both options off the members stay in received order and the slash is written as is, so
    // the escaping seen on the line above is a setting of the default form and not a fixed habit
    // of the writer.
    EXPECT_EQ(writeJSON(value, {false, false}), R"({"z":"a/b","a":{"y":1,"b":2},"m":[3,1]})");
}

TEST(JSONWriterTest, SortedKeysUseCollationOrder) {
    // Case ignored (ties broken by code point), digit runs by value, accents after base letters.
    JSONValue value = parseJSON(
        R"({"b":1,"B":2,"a10":3,"a9":4,"A":5,"a_1":6,"a-1":7,"É":8,"e":9,"f":10,"E":11,"é":12,"Zed":13,"_z":14,"a01":15,"a1":16,"1":17,"10":18,"2":19})");
    // The order differs from byte order in several places. "a9" comes before "a10" because 9 is
    // less than 10, though the byte '1' sorts before '9'. "B" comes before "b" because they tie
    // without case and the lower code point wins. "a01" and "a1" have equal digit values and still
    // need a fixed order.
    EXPECT_EQ(writeCanonical(value),
              R"({"_z":14,"1":17,"2":19,"10":18,"A":5,"a_1":6,"a-1":7,"a01":15,"a1":16,"a9":4,"a10":3,"B":2,"b":1,"E":11,"e":9,"É":8,"é":12,"f":10,"Zed":13})");
}

TEST(JSONWriterTest, NonFiniteNumbersAndBadTextFail) {
    EXPECT_THROW(writeDefault(JSONArray{std::numeric_limits<double>::quiet_NaN()}), JSONWriteError);
    EXPECT_THROW(writeCanonical(JSONArray{std::numeric_limits<double>::infinity()}), JSONWriteError);
    // The byte 0xff cannot occur in UTF-8, so the writer must raise rather than emit text that no
    // strict reader would accept.
    EXPECT_THROW(writeCanonical(JSONArray{std::string("\xff")}), JSONWriteError);
    JSONObject badKey;
    // A lone 0xc3 starts a two-byte character that never ends. Setting it as a key is accepted;
    // the error is due when the object is written, so keys are checked there just like string
    // values.
    badKey.set(std::string("\xc3"), 1);
    EXPECT_THROW(writeDefault(JSONValue(badKey)), JSONWriteError);
}

TEST(JSONWriterTest, OverflowingNumbersParseButCannotBeWritten) {
    // 1e400 lies beyond the largest double, about 1.8e308, and becomes infinity with its sign
    // kept. Parsing lets it through, so a document can still be read for its other members; the
    // refusal comes when the value is written or read as a number.
    JSONValue value = parseJSON(R"({"a":1e400,"b":[-1e400,2.5,1E999],"c":-1e-400})");
    EXPECT_EQ(value.find("a")->asDouble(), std::numeric_limits<double>::infinity());
    const JSONArray& b = value.find("b")->asArray();
    EXPECT_EQ(b[0].asDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(b[1].asDouble(), 2.5);
    EXPECT_EQ(b[2].asDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(value.find("c")->asDouble(), 0.0);  // underflow is just zero
    EXPECT_THROW(writeCanonical(value), JSONWriteError);
    // The value underflows to zero but keeps its sign, so it is written as "-0" just like -0.0.
    EXPECT_EQ(writeCanonical(parseJSON("[-1e-400]")), "[-0]");
    // The reader refuses them as numbers.
    EXPECT_THROW(JSONObjectReader(value).number("a"), DecodingError);
}

// ---- Parsing ---------------------------------------------------------------------------------

TEST(JSONParserTest, RejectsWithReadableErrors) {
    using namespace std::string_literals;
    // The cases are std::string and not plain pointers because several contain NUL bytes, which
    // the s suffix or an explicit length preserves. Bare scalars such as 1, true and null are
    // listed as well: a document has to be an object or an array.
    const std::string cases[] = {
        "",
        "   ",
        "1",
        "\"text\"",
        "true",
        "null",
        "[",
        "{\"a\":}",
        "{\"a\":1,}",
        "[1,]",
        "[1] x",
        "{} {}",
        "{'a':1}",
        "[NaN]",
        "[01]",
        "[.5]",
        "// c\n{}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\xc3\x28\"}",
        "{\"a\":\"\xed\xa0\x80\"}",  // an encoded surrogate
        "{\"a\":\"\xc0\xaf\"}",      // overlong "/"
        "[\xff]",
        "[\"\\ud800\"]",
        "[\"\\udc00\\ud800\"]",
        "[\"tab\there\"]",
        "{\"a\" 1}",
        std::string("[\"a\0b\"]", 7),
        // A NUL byte is no end of input: the whole input is the one value.
        "{\"a\":1}\0junk"s,
        "[1]\0]"s,
        "{}\0{}"s,
        "[]\0"s,
        "[] \0 "s,
        "\0[]"s,
        "[1,\0 2]"s,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        try {
            parseJSON(text);
            // Recorded without leaving the loop, so one text that is wrongly accepted does not
            // hide the result for the texts after it.
            ADD_FAILURE() << "parsed";
        } catch (const JSONParseError& e) {
            std::string message = e.what();
            EXPECT_NE(message.find("not valid JSON"), std::string::npos) << message;
            // Some inputs hold broken UTF-8, and a message that quotes them unchanged would be
            // broken too. The error text has to stay valid so that it can be logged or sent on.
            EXPECT_TRUE(isValidUTF8(message)) << message;
        }
    }
}

TEST(JSONParserTest, ErrorMessageQuotingAHugeTokenStaysShort) {
    // The bad byte comes after 100000 good ones, so the failing token is huge. The message may
    // quote a part of it but has to stay below 400 bytes.
    std::string text = "[\"" + std::string(100000, 'a') + "\xff\"]";
    try {
        parseJSON(text);
        FAIL() << "parsed";
    } catch (const JSONParseError& e) {
        EXPECT_LT(std::string(e.what()).size(), 400u);
    }
}

TEST(JSONParserTest, NestingIsLimited) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(parseJSON(nested(512)));
    // The depth limit is inclusive: 512 nested arrays parse and 513 do not, although the text is
    // otherwise well formed, so the refusal can only come from the depth.
    EXPECT_THROW(parseJSON(nested(513)), JSONParseError);
    // A million open brackets must end in an ordinary exception. A parser that recursed without a
    // bound would exhaust the stack here instead. The loop below does the same with objects, which
    // nest through their values.
    EXPECT_THROW(parseJSON(std::string(1000000, '[')), JSONParseError);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_THROW(parseJSON(objects), JSONParseError);
}

TEST(JSONParserTest, NumberKinds) {
    using K = JSONValue::Kind;
    // The spelling and the range choose the kind. Whole literals are integer if they fit int64,
    // unsignedInteger if they fit only uint64, and floating beyond that, as with 2^64. A fraction
    // or an exponent makes the value floating even when it is whole, as in 1.0 and 1e2.
    JSONValue parsed = parseJSON(
        "[0,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615,"
        "18446744073709551616,1.0,1e2,-0,-0.0,1E+2]");
    const JSONArray& values = parsed.asArray();
    const K expected[] = {K::integer, K::integer, K::integer, K::integer, K::unsignedInteger, K::unsignedInteger,
                          K::floating, K::floating, K::floating, K::integer, K::floating, K::floating};
    // Fatal on purpose: the loop indexes both lists with the same counter, so their sizes have to
    // agree first.
    ASSERT_EQ(values.size(), std::size(expected));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].kind(), expected[i]) << i;
    EXPECT_EQ(values[2].asInt64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(values[3].asInt64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(values[5].asUInt64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(values[6].asDouble(), 18446744073709551616.0);
    // -0.0 compares equal to 0.0, so the sign bit is the way to see that the minus sign survived.
    EXPECT_TRUE(std::signbit(values[10].asDouble()));
}

TEST(JSONParserTest, StructureAndDuplicates) {
    JSONValue value = parseJSON(R"({"b":1,"a":2,"b":3,"s":"\ud83d\ude00\u00e9\/"})");
    const JSONObject& object = value.asObject();
    ASSERT_EQ(object.size(), 3u);
    // Received order, a repeated name keeping its first place and its last value.
    EXPECT_EQ(object.members()[0].first, "b");
    EXPECT_EQ(object.members()[0].second.asInt64(), 3);
    EXPECT_EQ(object.members()[1].first, "a");
    EXPECT_EQ(object.find("s")->asString(), "\xf0\x9f\x98\x80\xc3\xa9/");

    // The same in a wide object, where names are looked up through an index.
    std::string wide = "{";
    // Gives the names k0 to k39 with their own numbers as values. The line after it repeats k3 and
    // k39, so 42 members are received and 40 remain, with k3 still in fourth place but holding the
    // later value.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += "\"k3\":\"again\",\"k39\":null}";
    JSONValue parsed = parseJSON(wide);
    ASSERT_EQ(parsed.asObject().size(), 40u);
    EXPECT_EQ(parsed.asObject().members()[3].second.asString(), "again");
    EXPECT_TRUE(parsed.find("k39")->isNull());

    EXPECT_TRUE(parseJSON("\xef\xbb\xbf[]").isArray());  // a leading byte-order mark is allowed
    EXPECT_TRUE(parseJSON(" \t\r\n[] \r\n\t").isArray());
}

// ---- The tree --------------------------------------------------------------------------------

TEST(JSONValueTest, KindsAccessorsAndEquality) {
    // The C++ type of the argument does not decide the kind. An unsigned value that fits int64 is
    // stored as integer, which is why 5u and 5 compare equal; unsignedInteger is left for values
    // above 9223372036854775807.
    EXPECT_EQ(JSONValue(5u).kind(), JSONValue::Kind::integer);
    EXPECT_EQ(JSONValue(5u), JSONValue(5));
    EXPECT_EQ(JSONValue(std::numeric_limits<unsigned long long>::max()).kind(), JSONValue::Kind::unsignedInteger);
    EXPECT_EQ(JSONValue(9223372036854775807ull).kind(), JSONValue::Kind::integer);
    EXPECT_EQ(JSONValue("x").kind(), JSONValue::Kind::string);
    EXPECT_EQ(JSONValue(2.0), JSONValue(2));  // the writer writes both as "2"
    EXPECT_NE(JSONValue(2.5), JSONValue(2));
    EXPECT_EQ(JSONValue(18446744073709551615ull), JSONValue(18446744073709551615ull));
    // The two differ by one, but turning the integer into a double would round it up to 2^64 and
    // make them look equal. The comparison of an integer with a floating value therefore has to be
    // exact.
    EXPECT_NE(JSONValue(18446744073709551615ull), JSONValue(18446744073709551616.0));
    EXPECT_NE(JSONValue(1), JSONValue(true));
    EXPECT_NE(JSONValue("1"), JSONValue(1));
    // Member order does not count for objects, whereas the next line shows that element order does
    // count for arrays.
    EXPECT_EQ(parseJSON(R"({"a":1,"b":[true,null]})"), parseJSON(R"({"b":[true,null],"a":1})"));
    EXPECT_NE(parseJSON("[1,2]"), parseJSON("[2,1]"));

    // Asking for the wrong kind is treated as a programming error and raises std::logic_error,
    // even where a conversion could be imagined. Input that may be wrong goes through
    // JSONObjectReader, which raises DecodingError with a path.
    EXPECT_THROW(JSONValue(1.5).asInt64(), std::logic_error);
    EXPECT_THROW(JSONValue(-1).asUInt64(), std::logic_error);
    EXPECT_EQ(JSONValue(7).asUInt64(), 7u);
    EXPECT_EQ(JSONValue(7).asDouble(), 7.0);
    EXPECT_THROW(JSONValue("s").asDouble(), std::logic_error);
    EXPECT_THROW(JSONValue(nullptr).asObject(), std::logic_error);
    // On a value that is not an object, find returns null instead of raising, unlike the as...
    // accessors.
    EXPECT_EQ(JSONValue(1).find("a"), nullptr);
}

TEST(JSONValueTest, ObjectSetReplacesInPlace) {
    JSONObject object;
    object.set("b", 1);
    object.set("a", 2);
    // Setting an existing name changes the value where it stands: "b" stays first and the size
    // stays 2.
    object.set("b", 3);
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.members()[0].first, "b");
    EXPECT_EQ(object.find("b")->asInt64(), 3);
    EXPECT_TRUE(object.erase("b"));
    // The second erase finds nothing and says so with false, so the return value tells whether a
    // member was removed.
    EXPECT_FALSE(object.erase("b"));
    EXPECT_EQ(writeDefault(JSONValue(object)), R"({"a":2})");
}

// ---- Reading records -------------------------------------------------------------------------

struct Inner {
    std::string id;
    // A minimal record for the templates below, which decode and encode through these two methods.
    // The reader is made without a path, so an error raised here knows just "id"; the caller that
    // holds the record has to put its own position in front.
    static Inner decodeJSON(const JSONValue& v) {
        JSONObjectReader r(v);
        return {r.string("id")};
    }
    JSONValue encodeJSON() const { return JSONObjectWriter().add("id", id).value(); }
};

// Runs the callable and returns the DecodingError it raises, so that a test can check kind and
// path on one line. Exceptions of other types pass through and fail the test by themselves.
template <class F>
DecodingError decodingErrorOf(F&& f) {
    try {
        f();
    } catch (const DecodingError& e) {
        return e;
    }
    // FAIL cannot be used here because it returns without a value. The failure is recorded and a
    // made-up error with an empty path is returned just to complete the function.
    ADD_FAILURE() << "no DecodingError";
    return DecodingError(DecodingError::Kind::dataCorrupted, "", "");
}

TEST(JSONObjectReaderTest, RequiredOptionalAndTypes) {
    using K = DecodingError::Kind;
    JSONValue doc = parseJSON(R"({"s":"x","n":null,"i":5,"b":true,"arr":["a","b"],"o":{}})");
    // The second argument is the path of the object itself and becomes the prefix in errors: a
    // missing "email" is reported as "user.email".
    JSONObjectReader r(doc, "user");

    EXPECT_EQ(r.string("s"), "x");
    EXPECT_EQ(r.optionalString("s"), "x");
    EXPECT_EQ(r.optionalString("n"), std::nullopt);
    EXPECT_EQ(r.optionalString("absent"), std::nullopt);
    EXPECT_EQ(r.boolean("b"), true);
    EXPECT_EQ(r.stringArray("arr"), (std::vector<std::string>{"a", "b"}));
    // A member that is present but null counts as not there, while the empty object on the next
    // line counts as there.
    EXPECT_FALSE(r.has("n"));
    EXPECT_TRUE(r.has("o"));

    DecodingError absent = decodingErrorOf([&] { r.string("email"); });
    EXPECT_EQ(absent.kind(), K::keyNotFound);
    EXPECT_EQ(absent.path(), "user.email");
    EXPECT_NE(std::string(absent.what()).find("keyNotFound"), std::string::npos);
    EXPECT_NE(std::string(absent.what()).find("user.email"), std::string::npos);

    // For a required member, null and absence are told apart: null gives valueNotFound, a missing
    // name gives keyNotFound. The optional readers turn both into nullopt.
    EXPECT_EQ(decodingErrorOf([&] { r.string("n"); }).kind(), K::valueNotFound);
    EXPECT_EQ(decodingErrorOf([&] { r.string("i"); }).kind(), K::typeMismatch);
    // Optional excuses absence and null, not a wrong type. A number where a string is expected
    // still raises, so a malformed member is not taken for a missing one.
    EXPECT_EQ(decodingErrorOf([&] { r.optionalString("i"); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingErrorOf([&] { r.boolean("i"); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingErrorOf([&] { r.optionalBoolean("s"); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingErrorOf([&] { r.number("s"); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingErrorOf([&] { r.stringArray("s"); }).kind(), K::typeMismatch);

    // The type of the whole value is checked when the reader is made, so the reading methods can
    // count on having an object.
    EXPECT_EQ(decodingErrorOf([] { JSONObjectReader(parseJSON("[]")); }).kind(), K::typeMismatch);

    JSONValue mixed = parseJSON(R"({"list":["a",1],"holes":["a",null]})");
    DecodingError element = decodingErrorOf([&] { JSONObjectReader(mixed).stringArray("list"); });
    EXPECT_EQ(element.kind(), K::typeMismatch);
    // The path of a bad element carries its zero-based index, so the number 1 in second place is
    // reported as "list[1]".
    EXPECT_EQ(element.path(), "list[1]");
    // The optional form covers the array as a whole. A null inside an array that is present is
    // still an error.
    EXPECT_EQ(decodingErrorOf([&] { JSONObjectReader(mixed).optionalStringArray("holes"); }).kind(), K::valueNotFound);
}

TEST(JSONObjectReaderTest, IntegerRules) {
    using K = DecodingError::Kind;
    JSONValue doc = parseJSON(R"({
        "small":5, "whole":5.0, "half":5.5, "neg":-3, "text":"5", "bool":true,
        "i64max":9223372036854775807, "beyond":9223372036854775808, "u64max":18446744073709551615,
        "big":1e19, "huge":1e20, "negzero":-0.0, "min":-9223372036854775808, "fmin":-9223372036854775808.0
    })");
    JSONObjectReader r(doc);
    EXPECT_EQ(r.int64("small"), 5);
    EXPECT_EQ(r.int64("whole"), 5);
    EXPECT_EQ(r.int64("neg"), -3);
    EXPECT_EQ(r.int64("i64max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(r.int64("min"), std::numeric_limits<std::int64_t>::min());
    // -2^63 has an exact double form, so the floating spelling of the smallest int64 must be
    // accepted. A range check that excludes its lower bound would refuse it.
    EXPECT_EQ(r.int64("fmin"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(r.int64("negzero"), 0);
    EXPECT_EQ(r.optionalInt64("absent"), std::nullopt);
    // A number with an unfit value is dataCorrupted, whether it has a fraction or is out of range.
    // typeMismatch is kept for members that are not numbers, such as "5" in quotes or true.
    EXPECT_EQ(decodingErrorOf([&] { r.int64("half"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.int64("beyond"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.int64("big"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.int64("text"); }).kind(), K::typeMismatch);
    EXPECT_EQ(decodingErrorOf([&] { r.optionalInt64("bool"); }).kind(), K::typeMismatch);

    EXPECT_EQ(r.uint64("small"), 5u);
    EXPECT_EQ(r.uint64("whole"), 5u);
    EXPECT_EQ(r.uint64("beyond"), 9223372036854775808ull);
    EXPECT_EQ(r.uint64("u64max"), std::numeric_limits<std::uint64_t>::max());
    // 1e19 is parsed as a double, yet it is whole and below 2^64, about 1.84e19, so uint64 accepts
    // it exactly. For int64, which ends near 9.22e18, the same member is out of range, and 1e20 is
    // too large for both.
    EXPECT_EQ(r.uint64("big"), 10000000000000000000ull);
    EXPECT_EQ(decodingErrorOf([&] { r.uint64("neg"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.uint64("half"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.uint64("huge"); }).kind(), K::dataCorrupted);
    EXPECT_EQ(decodingErrorOf([&] { r.optionalUInt64("text"); }).kind(), K::typeMismatch);

    EXPECT_EQ(r.number("half"), 5.5);
    EXPECT_EQ(r.number("small"), 5.0);
    EXPECT_EQ(r.optionalNumber("absent"), std::nullopt);
}

TEST(JSONObjectReaderTest, NestedRecordsCarryThePath) {
    JSONValue doc = parseJSON(R"({"outer":{"nodes":[{"id":"a"},{"id":"b"},{"name":"c"}],"one":{"id":7}}})");
    JSONObjectReader top(doc);
    // A nested reader does not know where its value came from. pathOf supplies that position, and
    // leaving it out would shorten the paths in errors from this reader.
    JSONObjectReader outer(*top.value("outer"), top.pathOf("outer"));

    DecodingError missing = decodingErrorOf([&] { outer.recordArray<Inner>("nodes"); });
    EXPECT_EQ(missing.kind(), DecodingError::Kind::keyNotFound);
    // The path is put together from three levels: the prefix of the outer reader, the array name
    // with the index of the third element, and the "id" reported inside Inner::decodeJSON.
    EXPECT_EQ(missing.path(), "outer.nodes[2].id");
    EXPECT_NE(std::string(missing.what()).find("outer.nodes[2].id"), std::string::npos);

    DecodingError wrong = decodingErrorOf([&] { outer.record<Inner>("one"); });
    EXPECT_EQ(wrong.kind(), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(wrong.path(), "outer.one.id");

    EXPECT_EQ(outer.optionalRecord<Inner>("absent"), std::nullopt);
    // The value is an object where an array is expected, so the error belongs to the member itself
    // and its path has no index.
    EXPECT_EQ(decodingErrorOf([&] { outer.recordArray<Inner>("one"); }).path(), "outer.one");

    // The first record has an additional member that Inner does not read. Unknown members are
    // ignored, so senders can add fields without breaking this reader.
    JSONValue fine = parseJSON(R"({"nodes":[{"id":"a","extra":1},{"id":"b"}]})");
    std::vector<Inner> nodes = JSONObjectReader(fine).recordArray<Inner>("nodes");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].id, "b");
}

TEST(JSONObjectWriterTest, OrderOptionalsAndNestedRecords) {
    // An empty optional leaves its member out altogether; it is not written as null, as the
    // missing "skipped" in both expected texts shows.
    std::optional<std::string> none;
    std::optional<std::int64_t> seven = 7;
    JSONValue value = JSONObjectWriter()
                          .add("z", "last/first")
                          .addOptional("skipped", none)
                          .addOptional("seven", seven)
                          .add("nodes", JSONObjectWriter::toJSON(std::vector<Inner>{{"a"}, {"b"}}))
                          .add("tags", JSONObjectWriter::toJSON(std::vector<std::string>{"x"}))
                          .value();
    EXPECT_EQ(writeDefault(value), R"({"z":"last\/first","seven":7,"nodes":[{"id":"a"},{"id":"b"}],"tags":["x"]})");
    // The same tree in the sorted form: the writer object keeps the order of the add calls, and
    // sorting happens when the text is written, so one value serves both outputs.
    EXPECT_EQ(writeSortedEscaped(value), R"({"nodes":[{"id":"a"},{"id":"b"}],"seven":7,"tags":["x"],"z":"last\/first"})");
}

}  // namespace
}  // namespace quorlen
