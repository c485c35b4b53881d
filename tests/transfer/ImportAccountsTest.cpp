/*
 * Runs imports against a real vault repository in a temporary directory and checks what is stored
 * afterwards. Accounts come from hand-made lists, parsed fixtures, the program's own exports or
 * migration pages; each goes through one import helper that returns how many were added and how
 * many skipped. The main rule under test is that an account already present, by id or by duplicate
 * key, isn't added again.
 */
#include "app/common/Text.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ExportFormats.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/MigrationPayload.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "tests/support/Await.h"
#include "tests/transfer/TransferTestSupport.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// Each test gets its own fixture object and so starts with an empty vault.
class ImportAccounts : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    // The member order matters: the store needs the directory and the repository needs the store.
    // Destruction runs the other way, so the directory is removed last.
    LocalStore m_store{LocalStore::fixedDirectory(m_dir.path()), &VaultRepository::migrateVaults};
    VaultRepository m_repository{m_store};

    // Takes the loaded value without a check, so it presumes that the load succeeds.
    QList<Account> stored() { return *run(m_repository.loadAccounts()).value; }
    ImportOutcome import(const QList<Account>& accounts)
    {
        // A failed import is reported here but doesn't stop the test. The -1 counts then can't
        // match a real count, so the caller's checks fail too.
        auto outcome = run(importAccounts(m_repository, accounts));
        EXPECT_TRUE(outcome.ok());
        return outcome.value.value_or(ImportOutcome{-1, -1});
    }
};

Account makeAccount(QString id, QString issuer, QString name, QString secret = u"MFRGG"_s)
{
    Account account;
    account.id = std::move(id);
    account.issuer = std::move(issuer);
    account.name = std::move(name);
    account.secret = std::move(secret);
    return account;
}

TEST_F(ImportAccounts, SkipsDuplicatesByKeyAndById)
{
    ASSERT_TRUE(run(m_repository.saveAccount(makeAccount(u"id-1"_s, u"Acme"_s, u"bob"_s))).ok());
    // Only id-3 New / carol is added. The first entry matches the saved account although its
    // issuer also has spaces around it, and the last two are measured against what this same call
    // has added. That makes 1 imported and 4 skipped, with two accounts in the vault.
    const ImportOutcome outcome = import({
        makeAccount(u"id-2"_s, u" ACME "_s, u"Bob"_s), // same key: issuer and name differ in case only
        makeAccount(u"id-1"_s, u"Other"_s, u"other"_s, u"GEZDG"_s), // same id, other content
        makeAccount(u"id-3"_s, u"New"_s, u"carol"_s),
        makeAccount(u"id-4"_s, u"new"_s, u"CAROL"_s),  // duplicates the one added just before
        makeAccount(u"id-3"_s, u"Third"_s, u"dave"_s), // id added in this import
    });
    EXPECT_EQ(outcome.importedCount, 1);
    EXPECT_EQ(outcome.skippedCount, 4);
    const QList<Account> accounts = stored();
    ASSERT_EQ(accounts.size(), 2);
    EXPECT_EQ(accounts[1].id, u"id-3"_s);
}

TEST_F(ImportAccounts, ImportingTheSameFileTwiceSkipsEverythingTheSecondTime)
{
    const ImportParseResult parsed =
        parseImportText(decodeUtf8Strict(fixtureBytes(u"aegis_vault_plain.json"_s)));
    EXPECT_EQ(import(parsed.accounts).importedCount, 2);
    // The file is parsed afresh, so the second import gets no help from the objects of the first.
    const ImportOutcome second =
        import(parseImportText(decodeUtf8Strict(fixtureBytes(u"aegis_vault_plain.json"_s))).accounts);
    EXPECT_EQ(second.importedCount, 0);
    EXPECT_EQ(second.skippedCount, 2);
}

TEST_F(ImportAccounts, NativeBackupOfTheVaultAddsNothing)
{
    import({makeAccount(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s, u"A"_s, u"a"_s),
            makeAccount(u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s, u"B"_s, u"b"_s)});
    // The otpauth text carries no ids, so for that format the duplicates can be found only by key.
    for (const auto format : {AccountFileExportFormat::tessaroJson, AccountFileExportFormat::aegisJson,
                              AccountFileExportFormat::otpauthText}) {
        const ExportFile file = buildExportFile(format, stored());
        const ImportOutcome again = import(parseImportText(decodeUtf8Strict(file.content)).accounts);
        // The file name is built just to tell in a failure message which format was at work.
        EXPECT_EQ(again.importedCount, 0) << exportFileName(format, QDateTime()).toStdString();
        EXPECT_EQ(again.skippedCount, 2);
    }
    EXPECT_EQ(stored().size(), 2);
}

TEST_F(ImportAccounts, MigrationPagesImportIntoAnEmptyVaultWithNewIdsAndPeriod30)
{
    QList<Account> source;
    for (int i = 0; i < 12; ++i) {
        Account account = makeAccount(u"src-"_s + QString::number(i), u"I"_s, u"n"_s + QString::number(i));
        // The first account gets 60 seconds. buildMigrationPages() takes it all the same, unlike
        // the selection for export, and it comes back with 30 because the migration payload
        // carries no period.
        account.period = i == 0 ? 60 : 30;
        source.append(account);
    }
    // Each page must add all of its accounts, so the new ids mustn't collide within a page or with
    // those from earlier pages.
    for (const MigrationPage& page : buildMigrationPages(source))
        EXPECT_EQ(import(readMigrationUri(page.uri).accounts).importedCount, page.accounts.size());
    const QList<Account> accounts = stored();
    ASSERT_EQ(accounts.size(), 12);
    for (const Account& account : accounts) {
        EXPECT_TRUE(account.id.startsWith(u"ga-"_s));
        EXPECT_EQ(account.period, 30);
    }
}

} // namespace
