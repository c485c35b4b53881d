/*
 * Tests the account record as data: its JSON form for storage, the stricter reader for server
 * replies, new ids, secret normalising, the duplicate key and the migration filter. The storage
 * reader fills gaps with defaults and changes no text, while the server reader insists on an id
 * and a secret. Many tests start from one sample account and alter single fields, so a changed
 * result can be tied to that field.
 */
#include "app/vault/Account.h"

#include "app/common/Errors.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

using namespace quillo;
using Json = nlohmann::ordered_json;

namespace {

// Algorithm, digits and period differ from the defaults SHA1, 6 and 30, so a member lost on the
// way through JSON would show up as a default.
Account sample()
{
    Account a;
    a.id = QStringLiteral("id-1");
    a.name = QStringLiteral("bob@example.com");
    a.issuer = QStringLiteral("ACME 公司");
    a.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
    a.algorithm = QStringLiteral("SHA256");
    a.digits = 8;
    a.period = 60;
    return a;
}

TEST(AccountJson, WritesMembersInOrder)
{
    EXPECT_EQ(accountToJson(sample()).dump(),
              R"({"id":"id-1","name":"bob@example.com","issuer":"ACME 公司","secret":"JBSWY3DPEHPK3PXP",)"
              R"("algorithm":"SHA256","digits":8,"period":60})");
}

TEST(AccountJson, RoundTrips)
{
    const Account a = accountFromJson(accountToJson(sample()));
    EXPECT_EQ(a.id, sample().id);
    EXPECT_EQ(a.name, sample().name);
    EXPECT_EQ(a.issuer, sample().issuer);
    // Compared inside EXPECT_TRUE, so a failure prints no secret.
    EXPECT_TRUE(a.secret == sample().secret);
    EXPECT_EQ(a.algorithm, sample().algorithm);
    EXPECT_EQ(a.digits, 8);
    EXPECT_EQ(a.period, 60);
}

// A null member counts as missing, and an unknown one is ignored. The secret keeps its spaces and
// lower case: reading does not normalise, so code that needs the normal form has to ask for it.
TEST(AccountJson, DefaultsForMissingAndNullAndNoNormalising)
{
    const Account a = accountFromJson(Json::parse(R"({"name":null,"secret":" jbsw y3dp ","extra":[1]})"));
    EXPECT_EQ(a.id, QString());
    EXPECT_EQ(a.name, QString());
    EXPECT_EQ(a.issuer, QString());
    EXPECT_TRUE(a.secret == QStringLiteral(" jbsw y3dp "));
    EXPECT_EQ(a.algorithm, QStringLiteral("SHA1"));
    EXPECT_EQ(a.digits, 6);
    EXPECT_EQ(a.period, 30);
}

// Truncation drops the fraction, so -30.7 gives -30 where rounding down would give -31. Numbers
// beyond qint64 stop at its maximum: 18446744073709551615 would turn into -1 if its bits were
// merely reinterpreted.
TEST(AccountJson, RealNumbersTruncateTowardsZero)
{
    const Account a = accountFromJson(Json::parse(R"({"digits":6.9,"period":-30.7})"));
    EXPECT_EQ(a.digits, 6);
    EXPECT_EQ(a.period, -30);
    const Account big = accountFromJson(Json::parse(R"({"digits":1e300,"period":18446744073709551615})"));
    EXPECT_EQ(big.digits, std::numeric_limits<qint64>::max());
    EXPECT_EQ(big.period, std::numeric_limits<qint64>::max());
}

// Defaults stand in for missing or null members, not for wrong types. A number in quotes is not
// converted, and an array in place of the object fails too.
TEST(AccountJson, WrongTypesFail)
{
    for (const char* text : {R"({"name":5})", R"({"id":true})", R"({"digits":"6"})", R"({"period":[30]})",
                             R"({"algorithm":{}})", R"([])"}) {
        EXPECT_THROW(accountFromJson(Json::parse(text)), TypeError) << text;
    }
}

TEST(AccountJson, ListText)
{
    // The second account is all defaults, with empty id and secret, and the list reader still
    // takes it.
    const QString text = accountsToJsonText({sample(), Account{}});
    EXPECT_TRUE(text.startsWith(QStringLiteral(R"([{"id":"id-1","name")")));
    const QList<Account> back = accountsFromJsonText(text);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].issuer, sample().issuer);
    EXPECT_EQ(accountsToJsonText({}), QStringLiteral("[]"));
    // Malformed text and a top level that is not a list raise FormatError; an element that is not
    // an object raises TypeError.
    EXPECT_THROW(accountsFromJsonText(QStringLiteral("{}")), FormatError);
    EXPECT_THROW(accountsFromJsonText(QStringLiteral("[")), FormatError);
    EXPECT_THROW(accountsFromJsonText(QStringLiteral("[1]")), TypeError);
}

// For the id and the secret, missing, empty and wrongly typed all give one message, as does a
// reply that is not an object.
TEST(AccountFromServerJson, RequiresIdAndSecret)
{
    for (const char* text :
         {R"({"id":5,"secret":"ABC"})", R"({"id":"","secret":"ABC"})", R"({"id":"x"})",
          R"({"id":"x","secret":""})", R"({"id":"x","secret":7})", R"([])", R"("x")", R"(null)"}) {
        try {
            accountFromServerJson(Json::parse(text));
            ADD_FAILURE() << "no failure for " << text;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid account response")) << text;
        }
    }
    const Account a = accountFromServerJson(Json::parse(R"({"id":"x","secret":"ABC"})"));
    EXPECT_EQ(a.id, QStringLiteral("x"));
    EXPECT_EQ(a.name, QString());
    EXPECT_EQ(a.issuer, QString());
    EXPECT_EQ(a.algorithm, QStringLiteral("SHA1"));
    EXPECT_EQ(a.digits, 6);
    EXPECT_EQ(a.period, 30);
    // An optional member may be absent, but a wrong type is still an error, and of the other kind:
    // TypeError, not FormatError.
    EXPECT_THROW(accountFromServerJson(Json::parse(R"({"id":"x","secret":"ABC","name":1})")), TypeError);
}

TEST(NewAccountId, IsAVersion4Uuid)
{
    // The 4 that opens the third group is the version, and the 8, 9, a or b that opens the fourth
    // is the variant.
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    std::set<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = newAccountId();
        EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);

    // Many at once: the same form past the first draw of random bytes, every one different.
    const QStringList many = newAccountIds(5000);
    ASSERT_EQ(many.size(), 5000);
    for (const QString& id : many) {
        ASSERT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // The batch goes into the same set as the 200 single ids, so 5200 also proves that the two
    // ways of drawing never met.
    EXPECT_EQ(seen.size(), 5200u);
    EXPECT_TRUE(newAccountIds(0).isEmpty());
}

// Only the space character is removed; a tab stays, for a later check to refuse. A text with
// nothing left gives no value rather than an empty secret.
TEST(NormalizeSecret, UpperCasesAndRemovesSpacesOnly)
{
    EXPECT_TRUE(normalizeSecret(QStringLiteral(" jbsw y3dp ")) == QStringLiteral("JBSWY3DP"));
    EXPECT_TRUE(normalizeSecret(QStringLiteral("ab\tcd")) == QStringLiteral("AB\tCD"));
    EXPECT_FALSE(normalizeSecret(QStringLiteral("   ")));
    EXPECT_FALSE(normalizeSecret(QString()));
    EXPECT_FALSE(normalizeSecret(std::nullopt));
}

// The ids differ and the keys still match, so the id is no part of the key. Issuer and name are
// trimmed and lower-cased, the ideographic space U+3000 included; secret and algorithm are
// upper-cased. A different period alone makes another key.
TEST(DuplicateKey, NormalisesCaseAndSpaces)
{
    Account a = sample();
    Account b = sample();
    b.id = QStringLiteral("other");
    b.issuer = QStringLiteral("  acme 公司\u3000");
    b.name = QStringLiteral("BOB@example.COM ");
    b.secret = QStringLiteral(" jbswy3dpehpk3pxp");
    b.algorithm = QStringLiteral("sha256 ");
    EXPECT_EQ(duplicateKey(a), duplicateKey(b));
    EXPECT_EQ(duplicateKey(a), QStringLiteral("acme 公司|bob@example.com|JBFHX9CSUMMI2IFV|SHA256|8|60"));
    b.period = 30;
    EXPECT_NE(duplicateKey(a), duplicateKey(b));
}

// Six and eight digits pass, seven and ten do not. MD5 is refused in lower case too, while the
// name "SHA3" passes: this is no check for a known algorithm.
TEST(IsMigrationCompatible, AlgorithmAndDigits)
{
    Account a = sample();
    for (const auto& [algorithm, digits, expected] :
         std::vector<std::tuple<const char*, qint64, bool>>{{"SHA1", 6, true},
                                                            {"SHA512", 8, true},
                                                            {"md5", 6, false},
                                                            {"SHA1", 7, false},
                                                            {"SHA1", 10, false},
                                                            {"SHA3", 6, true}}) {
        a.algorithm = QString::fromLatin1(algorithm);
        a.digits = digits;
        a.period = 0; // not considered
        EXPECT_EQ(isMigrationCompatible(a), expected) << algorithm << digits;
    }
}

} // namespace
