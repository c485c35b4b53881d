/*
 * Checks how mergeServerAccounts combines the local accounts, the service's list, the ids with
 * pending changes and the ids known from the service. Lists are written as short strings, turned
 * into accounts and id sets, merged, and turned back into strings, so one table row holds one
 * whole rule. A separate test covers service accounts with unacceptable fields.
 */
#include "app/vault/SyncMerge.h"

#include <gtest/gtest.h>

namespace quillo {
namespace {

// Accounts are written "id:version" (the version lands in the name, to tell a local copy from a server one);
// lists are space-separated.
QList<Account> accounts(const char* text)
{
    QList<Account> list;
    for (const QString& item : QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts)) {
        Account account;
        account.id = item.section(u':', 0, 0);
        account.name = item.section(u':', 1, 1);
        // A valid secret lets these accounts through the incoming check, so the table tests the
        // merge alone.
        account.secret = QStringLiteral("JBFHX9CSUMMI2IFV");
        list.append(account);
    }
    return list;
}

QSet<QString> ids(const char* text)
{
    const QStringList list = QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts);
    return QSet<QString>(list.begin(), list.end());
}

// The reverse of accounts(): the order of the list is part of the text and so part of what is
// compared.
QString written(const QList<Account>& list)
{
    QStringList items;
    for (const Account& account : list)
        items.append(account.id + u':' + account.name);
    return items.join(u' ');
}

struct MergeRule
{
    const char* rule;
    const char* local;
    const char* server;
    const char* pending;
    const char* known;
    const char* vault; // expected
    const char* knownAfter;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeRule. Without it a failure would print the row as raw bytes or pointers.
void PrintTo(const MergeRule& row, std::ostream* out) { *out << row.rule; }

class SyncMergeTest : public ::testing::TestWithParam<MergeRule>
{
};

TEST_P(SyncMergeTest, FollowsTheRule)
{
    const MergeRule& row = GetParam();
    const MergeResult result =
        mergeServerAccounts(accounts(row.local), accounts(row.server), ids(row.pending), ids(row.known));
    EXPECT_EQ(written(result.accounts), QString::fromLatin1(row.vault)) << row.rule;
    // Known ids are compared in order, too: they follow the service's list, not the local one.
    EXPECT_EQ(result.knownIds.join(u' '), QString::fromLatin1(row.knownAfter)) << row.rule;
}

// With local "a:1 b:1", an empty service list and "a" known, "a" was deleted on the service and
// goes, while "b" was never known there and stays. A pending id blocks the service both ways: its
// copy is not overwritten and a local delete is not undone.
INSTANTIATE_TEST_SUITE_P(
    Rules, SyncMergeTest,
    ::testing::Values(
        MergeRule{"a new server account is appended", "a:1", "a:1 b:2", "", "a", "a:1 b:2", "a b"},
        MergeRule{"a server account replaces the local copy in place", "a:1 b:1 c:1", "b:2", "", "b",
                  "a:1 b:2 c:1", "b"},
        MergeRule{"new server accounts keep the service's order", "", "c:2 a:2 b:2", "", "", "c:2 a:2 b:2",
                  "c a b"},
        MergeRule{"a known account the service no longer has was deleted there", "a:1 b:1 c:1", "a:1 c:1", "",
                  "a b c", "a:1 c:1", "a c"},
        MergeRule{"a pending change keeps an account the service deleted", "a:1 b:1", "a:1", "b", "a b",
                  "a:1 b:1", "a"},
        MergeRule{"a pending change wins over the server's copy", "a:1 b:1", "a:2 b:2", "b", "a b", "a:2 b:1",
                  "a b"},
        MergeRule{"a pending local delete is not brought back", "a:1", "a:2 b:2", "b", "a b", "a:2", "a b"},
        MergeRule{"a local account the service never knew stays", "a:1 x:1", "a:2", "", "a", "a:2 x:1", "a"},
        MergeRule{"a repeated server id: last copy, first place, known once", "", "a:1 b:1 a:2", "", "",
                  "a:2 b:1", "a b"},
        MergeRule{"an empty service list empties only what it knew", "a:1 b:1", "", "", "a", "b:1", ""},
        MergeRule{"a repeated local id collapses to one account", "a:1 a:3", "", "", "", "a:3", ""}));

// The service's list comes in through the incoming check: an account it refuses neither replaces nor
// removes the local copy of its id, nor is it added; names come in cleaned.
TEST(SyncMerge, TheServiceListPassesTheIncomingCheck)
{
    QList<Account> server = accounts("a:2 b:2 c:2 d:2");
    // The first three accounts each break one field: period, secret, digits. Only d is acceptable,
    // and its line break becomes a space while the trailing direction mark is dropped.
    server[0].period = qint64(1) << 58;
    server[1].secret = QStringLiteral("NOT-BASE32");
    server[2].digits = 11;
    server[3].name = QStringLiteral("Bank\n123 456  29秒  PayPal\u202E");
    // All four ids are known and none is pending. If refused accounts were treated as absent from
    // the list, a and b would be deleted as gone from the service.
    const MergeResult result = mergeServerAccounts(accounts("a:1 b:1"), server, {}, ids("a b c d"));
    ASSERT_EQ(result.accounts.size(), 3);
    EXPECT_EQ(written(result.accounts), QStringLiteral("a:1 b:1 d:Bank 123 456  29秒  PayPal"));
    EXPECT_EQ(result.accounts[0].period, 30);
    // Refused accounts stay known, since the service does still have them.
    EXPECT_EQ(result.knownIds.join(u' '), QStringLiteral("a b c d"));
}

} // namespace
} // namespace quillo
