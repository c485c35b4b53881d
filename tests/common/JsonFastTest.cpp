// The quick reader must give exactly nlohmann's value for what it accepts, accept only what nlohmann and the
// strict UTF-8 check accept, and leave the rest to parseJson.
#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/Text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

using namespace quillo;
using Json = nlohmann::ordered_json;

namespace {

// nlohmann's == treats 5u and 5 as equal; the store must keep the kind, so compare kinds too.
bool sameValue(const Json& a, const Json& b)
{
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    return a.dump() == b.dump();
}

std::optional<Json> nlohmannValue(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool strictUtf8(std::string_view text)
{
    try {
        decodeUtf8Strict(QByteArray(text.data(), qsizetype(text.size())));
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// An object of many members (as the pending changes of a large vault), some names repeated far apart and
// one nested object with repeats of its own: each name keeps its first place and takes its last value.
std::string manyMembers()
{
    std::string text = "{";
    for (int i = 0; i < 3000; ++i)
        text += "\"id" + std::to_string(i % 2500) + "\":" + std::to_string(i) + ",";
    text += R"("nested":{"a":1,"b":2,"a":3},"id7":"last","":0,"":1})";
    return text;
}

class AcceptedJson : public testing::TestWithParam<std::string>
{
};

TEST_P(AcceptedJson, GivesNlohmannsValueWithTheSameKinds)
{
    const std::string& text = GetParam();
    const std::optional<Json> fast = parseWellFormedJson(text);
    const std::optional<Json> reference = nlohmannValue(text);
    ASSERT_TRUE(reference.has_value());
    ASSERT_TRUE(fast.has_value());
    EXPECT_TRUE(sameValue(*fast, *reference)) << fast->dump() << " vs " << reference->dump();
    EXPECT_EQ(fast->dump(), reference->dump());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AcceptedJson,
    testing::Values("{}", "[]", " \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , -0 , -0.0 , 1e3 , 1E+2 , 2e-3 , 0 ] } \n",
                    "true", "false", "null", "\"\"", "18446744073709551615", "-9223372036854775808", "0.1",
                    "1.7976931348623157e308", "123456789012345678901234567890.5",
                    R"({"a":1,"b":2,"a":{"x":[]}})", // a repeated name: first place, last value
                    R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u4E2D \ud83d\ude00 \u0000")",
                    "\"中文 ÿ € 😀 \xEF\xBF\xBE \x7F\"", // noncharacters and DEL are still text
                    R"({"accounts_list_v1":"[{\"id\":\"1\",\"name\":\"a\\\"b\"}]","n":{"":"x"}})",
                    nested(128), manyMembers()));

class DeclinedJson : public testing::TestWithParam<std::string>
{
};

TEST_P(DeclinedJson, IsLeftToParseJsonWhichAnswersAsBefore)
{
    const std::string& text = GetParam();
    EXPECT_FALSE(parseWellFormedJson(text).has_value());
    const std::optional<Json> reference = nlohmannValue(text);
    if (reference && text != nested(129)) {
        EXPECT_TRUE(sameValue(parseJson(text), *reference)); // what only nlohmann reads still reads
    } else {
        EXPECT_THROW(parseJson(text), FormatError);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DeclinedJson,
                         testing::Values("", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01",
                                         "-01", "1.", ".5", "+1", "-", "1e", "1e+", "[1]x", "{} {}", "nul",
                                         "truex", "\"abc", "\"\\x\"", "\"\\u12G4\"", "\"\\uDC00\"",
                                         "\"\\uD800\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"", "\"a\x01\"",
                                         "\"a\nb\"", std::string("\"a\0b\"", 5), std::string("1\0", 2),
                                         "\"\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"",
                                         "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"",
                                         "\"\xF5\x80\x80\x80\"", "\"\xE2\x82\"", "\"\xE2\x82\"x",
                                         "\xEF\xBB\xBF{}", "\xC3\xA9", "1e999", "-1e999",
                                         "18446744073709551616", "-9223372036854775809", nested(129)));

// Texts like the store's with one to three bytes changed, inserted or removed, always the same ones.
std::vector<std::string> damagedStoreTexts()
{
    const std::vector<std::string> seeds{
        R"({"account_vaults_v2":{"":"[{\"id\":\"a\",\"secret\":\"AAAAAAAA\",\"digits\":6,\"period\":30}]"},"v":[1,-2,3.25e1,true,null]})",
        "[\"\\u00e9\\ud83d\\ude00\",\"中\",{\"k\":\"\\\\\\\"\"},-0,0.5,[[]]]",
    };
    const std::string alphabet =
        std::string("{}[]\":,\\u0123456789eE+-. tfnrl\x01\x7F") + "\x80\xBF\xC2\xE0\xED\xF0\xF4\xFF";
    std::mt19937 random(20261216);
    std::vector<std::string> texts;
    for (int round = 0; round < 6000; ++round) {
        std::string text = seeds[size_t(round) % seeds.size()];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(text.begin() + std::ptrdiff_t(at), c);
                break;
            default:
                text.erase(at, 1);
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// Byte-level damage around texts like the store's: whatever the quick reader accepts, nlohmann and the
// strict UTF-8 check accept too, with the same value.
TEST(JsonFastDifferential, NothingItAcceptsIsReadDifferentlyOrRefusedByTheReference)
{
    int accepted = 0;
    for (const std::string& text : damagedStoreTexts()) {
        const std::optional<Json> fast = parseWellFormedJson(text);
        if (!fast) continue;
        ++accepted;
        const std::optional<Json> reference = nlohmannValue(text);
        ASSERT_TRUE(reference.has_value()) << "accepted what nlohmann refuses: " << text;
        ASSERT_TRUE(sameValue(*fast, *reference)) << text;
        ASSERT_TRUE(strictUtf8(text)) << "accepted malformed UTF-8: " << text;
    }
    EXPECT_GT(accepted, 300); // the damage must leave enough readable texts for the check to mean something
}

// Leaving members out must not change what is accepted (damage inside a left-out member still declines the
// text) nor anything but those members of the value; nested members of the same name stay.
TEST(JsonFastDifferential, LeavingMembersOutChangesNothingElse)
{
    const std::vector<std::string> leftOut{"account_vaults_v2", "v", "k"};
    int accepted = 0;
    std::vector<std::string> texts = damagedStoreTexts();
    texts.push_back(R"({"v":{"k":1},"a":{"v":2,"k":[3]},"v":[4],"b":5})");
    for (const std::string& text : texts) {
        const std::optional<Json> whole = parseWellFormedJson(text);
        const std::optional<Json> part = parseWellFormedJsonWithout(text, leftOut);
        ASSERT_EQ(part.has_value(), whole.has_value()) << text;
        if (!whole) continue;
        ++accepted;
        Json expected = *whole;
        if (expected.is_object())
            for (const std::string& name : leftOut)
                expected.erase(name);
        ASSERT_TRUE(sameValue(*part, expected)) << text;
    }
    EXPECT_GT(accepted, 300);
    EXPECT_EQ(parseWellFormedJsonWithout(texts.back(), leftOut)->dump(), R"({"a":{"v":2,"k":[3]},"b":5})");
}

TEST(JsonFastElements, HandsEachElementOfAWellFormedArrayInOrder)
{
    const std::string text = R"( [ {"id":"a","digits":6}, [1,2], "x", -3, {"id":"b"} ] )";
    std::vector<Json> handed;
    ASSERT_TRUE(
        forEachWellFormedJsonElement(text, [&handed](const Json& element) { handed.push_back(element); }));
    const Json whole = parseJson(text);
    ASSERT_EQ(handed.size(), whole.size());
    for (size_t i = 0; i < handed.size(); ++i)
        EXPECT_TRUE(sameValue(handed[i], whole[i])) << i;
}

TEST(JsonFastElements, DeclinesWhatIsNotAWellFormedArray)
{
    for (const std::string text : {"{}", "\"[]\"", "[1,", "[1] 2", "[1,]", "", "\xEF\xBB\xBF[1]"}) {
        int handed = 0;
        EXPECT_FALSE(forEachWellFormedJsonElement(text, [&handed](const Json&) { ++handed; })) << text;
    }
}

// The whole text is judged before a failure of one element counts, as when the array was parsed first.
TEST(JsonFastElements, AFailingElementIsRaisedOnlyWhenTheWholeTextIsWellFormed)
{
    const auto failOnSecond = [](int& handed) {
        return [&handed](const Json&) {
            if (++handed == 2) throw FormatError(QStringLiteral("second"));
        };
    };
    int handed = 0;
    EXPECT_THROW(forEachWellFormedJsonElement("[1,2,3,4]", failOnSecond(handed)), FormatError);
    EXPECT_EQ(handed, 2); // nothing handed after the failure
    handed = 0;
    EXPECT_FALSE(forEachWellFormedJsonElement("[1,2,3,}", failOnSecond(handed)));
}

} // namespace
