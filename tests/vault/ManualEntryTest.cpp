/*
 * Feeds accountFromManualEntry a table of typed issuer, name and secret texts and checks either
 * the account it returns or the message of the FormatError it throws. One parameterised body
 * serves both outcomes, and the error field of a case decides which of them counts as a failure.
 */
#include "app/vault/ManualEntry.h"

#include "app/common/Errors.h"

#include <gtest/gtest.h>

using namespace quillo;

namespace {

struct EntryCase
{
    const char* issuer;
    const char* name;
    const char* secret;
    const char* error;                  // message, or null when accepted
    const char* storedIssuer = nullptr; // when accepted
    const char* storedName = nullptr;
    const char* storedSecret = nullptr;
};

class ManualEntryTest : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(ManualEntryTest, ValidatesAndBuilds)
{
    const EntryCase& c = GetParam();
    try {
        const Account a = accountFromManualEntry(QString::fromUtf8(c.issuer), QString::fromUtf8(c.name),
                                                 QString::fromUtf8(c.secret));
        // A case that names an error has null stored fields, so the test ends here instead of
        // comparing against them.
        ASSERT_EQ(c.error, nullptr) << "accepted: " << c.name;
        EXPECT_EQ(a.issuer, QString::fromUtf8(c.storedIssuer));
        EXPECT_EQ(a.name, QString::fromUtf8(c.storedName));
        EXPECT_TRUE(a.secret == QString::fromUtf8(c.storedSecret));
        EXPECT_EQ(a.algorithm, QStringLiteral("SHA1"));
        EXPECT_EQ(a.digits, 6);
        EXPECT_EQ(a.period, 30);
        // No input supplies an id, so only its length can be checked.
        EXPECT_EQ(a.id.size(), 36);
    } catch (const FormatError& e) {
        ASSERT_NE(c.error, nullptr) << "refused: " << e.what();
        EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
    }
}

// Issuer and name lose outer white space, U+3000 included, and a blank issuer becomes 自定义. In the
// secret only spaces are dropped and letters raised: "jbsw y3dp ehpk" is stored as "JBSWY3DPEHPK",
// while a tab or a trailing newline is refused. The row with both name and secret empty expects
// the name message, so the name is checked first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManualEntryTest,
    ::testing::Values(EntryCase{"GitHub", "bob", "JBSWY3DP", nullptr, "GitHub", "bob", "JBSWY3DP"},
                      EntryCase{" GitHub\u3000", "  bob@example.com\t", "jbsw y3dp ehpk", nullptr, "GitHub",
                                "bob@example.com", "JBSWY3DPEHPK"},
                      EntryCase{"", "bob", "JBSWY3DP====", nullptr, "自定义", "bob", "JBSWY3DP===="},
                      EntryCase{"   ", "bob", "JBSWY3DP", nullptr, "自定义", "bob", "JBSWY3DP"},
                      EntryCase{"A", "", "", "请输入账户名。"},
                      EntryCase{"A", "   ", "JBSWY3DP", "请输入账户名。"},
                      EntryCase{"A", "bob", "", "请输入密钥。"}, EntryCase{"A", "bob", "   ", "请输入密钥。"},
                      EntryCase{"A", "bob", "JBSWY3D0", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSWY3D1", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSWY3D8", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSWY3D9", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSW-Y3DP", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSW\tY3DP", "Base32 密钥只能包含 A-Z 和 2-7。"},
                      EntryCase{"A", "bob", "JBSWY3DP\n", "Base32 密钥只能包含 A-Z 和 2-7。"}));

} // namespace
