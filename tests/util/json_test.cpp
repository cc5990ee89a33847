#include "util/json.h"

#include <gtest/gtest.h>

using namespace tarvex;

// The fast reader and printer must agree with the library's own, text for text.
TEST(JsonTest, AgreesWithTheLibraryOnValidDocuments)
{
    const char *documents[] = {
        R"({})",
        R"({"type":"HELLO","deviceId":"a-b","mode":"pair-pin","n":-12,"u":18446744073709551615})",
        R"({"payload":{"offset":1048576,"size":0,"ratio":0.5,"e":1e300,"neg":-0.0,"big":123456789012345678901234}})",
        R"({"s":"quote \" backslash \\ slash \/ ctl \b\f\n\r\t \u0001 \u001f"})",
        R"({"name":"居間のMac \u00e9 \ud83d\ude00 😀","empty":""})",
        R"(  { "spaced" : [ 1 , true , false , null , { "x" : [ ] } ] }  )",
        R"({"dup":1,"dup":2})",
        R"({"order":{"z":1,"a":2,"m":3}})",
    };
    for (const char *text : documents) {
        const Json expected = Json::parse(text);
        const std::optional<Json> parsed = parseJsonObject(QByteArrayView(text));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, expected) << text;
        EXPECT_EQ(dumpJson(*parsed).toStdString(), expected.dump(-1, ' ', false)) << text;
    }
}

// Objects with many keys (as a hostile peer sends them) read as the library reads them: every
// key in its first place, a repeated key with its last value, also far past the first keys.
TEST(JsonTest, ManyKeysKeepTheirOrderAndRepeatsTheirLastValue)
{
    for (const int keys : {3, 17, 5000}) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i)
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        for (int i = 0; i < keys; i += 7)
            text += "\"k" + std::to_string(i) + "\":\"again\",";
        text += "\"nested\":{\"a\":1,\"a\":2}}";
        const std::optional<Json> parsed = parseJsonObject(QByteArrayView(text.data(), qsizetype(text.size())));
        ASSERT_TRUE(parsed) << keys;
        const Json expected = Json::parse(text);
        EXPECT_EQ(*parsed, expected) << keys;
        EXPECT_EQ(dumpJson(*parsed).toStdString(), expected.dump(-1, ' ', false)) << keys;
    }
}

TEST(JsonTest, RejectsWhatIsNotOneObject)
{
    const char *bad[] = {
        "", "[]", "\"text\"", "42", "{", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1}x",
        "{\"a\":\"raw\ncontrol\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\\udc00\"}",
        "{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{\"a\":tru}", "{'a':1}", "{\"a\":\"unterminated}",
    };
    for (const char *text : bad)
        EXPECT_FALSE(parseJsonObject(QByteArrayView(text))) << text;
    const std::string deep = std::string("{\"a\":") + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(parseJsonObject(QByteArrayView(deep.data(), qsizetype(deep.size()))));
}

// Numbers beyond a double's range: too large is refused as the library refuses it (it was once
// read as 0), too small is zero with its sign.
TEST(JsonTest, NumbersBeyondADoubleAgreeWithTheLibrary)
{
    const std::string huge = "1" + std::string(400, '0');
    const std::string numbers[] = {
        "1e400", "-1e400", "1.7976931348623159e308", "1e3066666666666666666666666666666666666668",
        huge, "-" + huge, huge + ".5", "1e-400", "-1e-400", "0.0000000001e-320",
        "-2.4703282292062327e-324", "123e-99999999999999999999999", "1e308", "4.9e-324",
    };
    for (const std::string &number : numbers) {
        const std::string text = "{\"n\":" + number + "}";
        const Json expected = Json::parse(text, nullptr, false);
        const std::optional<Json> parsed =
            parseJsonObject(QByteArrayView(text.data(), qsizetype(text.size())));
        ASSERT_EQ(bool(parsed), !expected.is_discarded()) << number;
        if (parsed) {
            EXPECT_EQ(parsed->dump(), expected.dump()) << number;
        }
    }
}

TEST(JsonTest, LargeStringsPassThroughUnchanged)
{
    std::string data(3 * 1024 * 1024, 'A');
    for (size_t i = 0; i < data.size(); i += 97)
        data[i] = "+/=9z"[i % 5];
    Json message = Json::object();
    message["type"] = "FILE_CHUNK";
    message["payload"] = Json::object({{"offset", 0}, {"data", data}});
    const QByteArray text = dumpJson(message);
    EXPECT_EQ(text.toStdString(), message.dump());
    const std::optional<Json> back = parseJsonObject(text);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["payload"]["data"], data);
}

// Asked to, the reader takes strict Base64 in the root's objects as bytes, and nothing else:
// not deeper down, not in arrays, not text with escapes or other characters, and a root that
// is an array is still refused as a whole.
TEST(JsonTest, Base64IsTakenAsBytesOnlyWhereAskedFor)
{
    const JsonBase64Members everywhere = [](const Json &, std::string_view, std::string_view) { return true; };
    const Json abc = Json::binary({'A', 'B', 'C'});
    struct Case
    {
        const char *text;
        const char *where;
        const Json *value; // null: the same as without asking
    };
    const Json empty = Json::binary({});
    const Case cases[] = {
        {R"({"a":{"k":"QUJD"}})", "/a/k", &abc},
        {R"({"a":{"k":""}})", "/a/k", &empty},
        {R"({"a":{"k":"QUJD","k":"QUJD!"}})", "/a/k", nullptr}, // the last value counts
        {R"({"a":{"k":"QU\u004AD"}})", "/a/k", nullptr}, // escaped: the parse leaves it as text
        {R"({"a":{"k":"QUJ"}})", "/a/k", nullptr},
        {R"({"k":"QUJD"})", "/k", nullptr},
        {R"({"a":{"b":{"k":"QUJD"}}})", "/a/b/k", nullptr},
        {R"({"a":[{"k":"QUJD"}]})", "/a/0/k", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Json> taken = parseJsonObject(c.text, everywhere);
        ASSERT_TRUE(taken);
        const Json &value = taken->at(Json::json_pointer(c.where));
        EXPECT_EQ(value, c.value ? *c.value : parseJsonObject(c.text)->at(Json::json_pointer(c.where)));
    }
    EXPECT_FALSE(parseJsonObject(R"([{"k":"QUJD"}])", everywhere));
    EXPECT_FALSE(parseJsonObject(R"({"a":{"k":"QUJD"})", everywhere)); // unterminated
}

// The reader and printer scan plain text eight bytes at a time: every character that needs an
// escape (and a UTF-8 byte beside it) must be found at every position within such a word.
TEST(JsonTest, SpecialCharactersAreFoundAtEveryPositionOfALongRun)
{
    const char *specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", " "};
    for (const char *special : specials) {
        for (size_t at = 0; at < 24; ++at) {
            std::string text(40, 'x');
            text.replace(at, 1, special);
            Json message = Json::object({{"s", text}});
            const QByteArray dumped = dumpJson(message);
            ASSERT_EQ(dumped.toStdString(), message.dump()) << int(special[0]) << " at " << at;
            const std::optional<Json> back = parseJsonObject(dumped);
            ASSERT_TRUE(back) << int(special[0]) << " at " << at;
            EXPECT_EQ((*back)["s"], text) << int(special[0]) << " at " << at;
        }
        // A raw control character inside a long string is still refused by the reader.
        if (static_cast<unsigned char>(special[0]) < 0x20) {
            for (size_t at = 0; at < 24; ++at) {
                std::string raw = "{\"s\":\"" + std::string(40, 'y') + "\"}";
                raw[6 + at] = special[0];
                EXPECT_FALSE(parseJsonObject(QByteArrayView(raw.data(), qsizetype(raw.size()))))
                    << int(special[0]) << " at " << at;
            }
        }
    }
}
