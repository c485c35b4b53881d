/*
 * Feeds queryParameter raw query strings and checks the decoded value it finds for a name, or
 * nullopt where there is none to give.
 */
#include "app/common/UriQuery.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

struct QueryCase
{
    const char* query;
    const char* name;
    // Nullopt expects no value at all, while "" expects a parameter that is there without a value,
    // like "flag".
    std::optional<const char*> value;
};

void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.query << " / " << c.name; }

class QueryParameterTest : public ::testing::TestWithParam<QueryCase>
{
};

TEST_P(QueryParameterTest, ReadsTheParameter)
{
    const QueryCase& c = GetParam();
    const std::optional<QString> value =
        queryParameter(QString::fromUtf8(c.query), QString::fromUtf8(c.name));
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
        EXPECT_EQ(*value, QString::fromUtf8(*c.value));
    }
}

// Plus signs turn into spaces before %2B is decoded, so "a+b%2Bc" gives "a b+c". Names are decoded
// too: "d%61ta" matches "data".
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryParameterTest,
    ::testing::Values(QueryCase{"data=abc", "data", "abc"},
                      // A repeated parameter: the last one counts, for every reader alike.
                      QueryCase{"data=first&data=second", "data", "second"},
                      QueryCase{"a=1&b=2", "c", std::nullopt}, QueryCase{"flag&x=1", "flag", ""},
                      QueryCase{"x=a+b%2Bc", "x", "a b+c"}, QueryCase{"x=%E4%B8%AD", "x", "中"},
                      QueryCase{"x=100%", "x", "100%"}, QueryCase{"d%61ta=v", "data", "v"},
                      // Bytes that are no UTF-8 make the query unreadable.
                      QueryCase{"x=%FF&data=v", "data", std::nullopt}));

} // namespace
} // namespace quillo
