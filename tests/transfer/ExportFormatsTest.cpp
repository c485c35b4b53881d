/*
 * Pins down what an export writes and what it leaves out, for the three file formats and the two
 * kinds of QR code. The content tests compare whole files byte for byte against fixed accounts and
 * a fixed time, so a change in member order, indentation or letter case shows up. The round trips
 * then feed each built file to the import parser and compare the accounts field by field. The last
 * tests follow accounts that a target can't carry: they are skipped and named while the rest goes
 * out, and an export with nothing left fails with a message.
 */
#include "app/transfer/ExportFormats.h"

#include "app/common/Text.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/MigrationPayload.h"
#include "app/vault/OtpauthUri.h"
#include "tests/transfer/TransferTestSupport.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// Takes the issuer before the name, as the titles show them, whereas the aggregate in the body
// lists the name first. Swapping either order would silently exchange two strings, since both have
// the same type.
Account makeAccount(QString id, QString issuer, QString name, QString secret, QString algorithm = u"SHA1"_s,
                    qint64 digits = 6, qint64 period = 30)
{
    return Account{std::move(id), std::move(name), std::move(issuer), std::move(secret), std::move(algorithm),
                   digits,        period};
}

// The second account keeps its algorithm in small letters and has 8 digits and 60 seconds, so the
// tests can see which writer changes the case and whether values other than the defaults survive.
const QList<Account> sampleAccounts = {
    makeAccount(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s, u"Example 中文"_s, u"李雷"_s,
                u"JBFHX9CSUMMI2IFV"_s),
    makeAccount(u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s, u"ACME Co"_s, u"ops@example.com"_s,
                u"GEZDGNBVGY3TQOJQ"_s, u"sha256"_s, 8, 60),
};

// A local time without a zone. The expected texts show local time too, so they hold in whatever
// zone the tests run.
const QDateTime exportTime(QDate(2026, 3, 6), QTime(9, 5, 7, 123));
// Initialised from exportTime, so it has to stay below it. Milliseconds times 1000 give
// microseconds, with the last three digits zero.
const qint64 exportMicros = exportTime.toMSecsSinceEpoch() * 1000;

TEST(ExportNames, TimestampAndFileNames)
{
    // Each part is padded to two digits and the milliseconds are dropped: 9:05:07.123 becomes
    // 090507.
    EXPECT_EQ(exportTimestamp(exportTime), u"20260306090507"_s);
    EXPECT_EQ(exportTimestamp(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 58))), u"20261231235958"_s);
    EXPECT_EQ(exportFileName(AccountFileExportFormat::tessaroJson, exportTime),
              u"tessaro_backup_20260306090507.json"_s);
    EXPECT_EQ(exportFileName(AccountFileExportFormat::aegisJson, exportTime),
              u"aegis_export_20260306090507.json"_s);
    EXPECT_EQ(exportFileName(AccountFileExportFormat::otpauthText, exportTime),
              u"otpauth_export_20260306090507.txt"_s);
}

TEST(ExportContent, NativeBackupIsIndentedInMemberOrderWithoutEscapes)
{
    // The native backup stores the algorithm as it is, so the second account shows sha256 in small
    // letters, unlike the Aegis file further down. Chinese text stands as plain UTF-8, not as
    // escapes.
    const QByteArray expected = uR"({
  "format": "tessaro.accounts",
  "version": 1,
  "exportedAt": "2026-03-06T09:05:07.123",
  "accounts": [
    {
      "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
      "name": "李雷",
      "issuer": "Example 中文",
      "secret": "JBFHX9CSUMMI2IFV",
      "algorithm": "SHA1",
      "digits": 6,
      "period": 30
    },
    {
      "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
      "name": "ops@example.com",
      "issuer": "ACME Co",
      "secret": "GEZDGNBVGY3TQOJQ",
      "algorithm": "sha256",
      "digits": 8,
      "period": 60
    }
  ]
})"_s.toUtf8();
    // Compared as a plain condition with the real content streamed after it, so a failure prints
    // the file as readable text.
    EXPECT_TRUE(nativeBackupContent(sampleAccounts, exportMicros) == expected)
        << nativeBackupContent(sampleAccounts, exportMicros).toStdString();
}

TEST(ExportContent, ExportedAtShowsMicrosecondsOnlyWhenThereAreAny)
{
    // Cuts the value out of the JSON text. The searched piece is 15 characters long, so adding 15
    // to its position lands on the first character of the value, and the next quote ends it. An
    // empty account list is fine here, because this function, unlike buildExportFile(), doesn't
    // refuse it.
    const auto exportedAt = [](qint64 micros) {
        const QString text = QString::fromUtf8(nativeBackupContent({}, micros));
        const qsizetype start = text.indexOf(u"\"exportedAt\": \""_s) + 15;
        return text.mid(start, text.indexOf(u'"', start) - start);
    };
    EXPECT_EQ(exportedAt(exportMicros), u"2026-03-06T09:05:07.123"_s);
    // Adding 45 microseconds to .123 gives six places, .123045, with the zero kept in the middle.
    EXPECT_EQ(exportedAt(exportMicros + 45), u"2026-03-06T09:05:07.123045"_s);
    // A whole second still shows three places, so the fraction is never shorter than milliseconds.
    EXPECT_EQ(exportedAt(QDateTime(QDate(2026, 3, 6), QTime(9, 5, 7)).toMSecsSinceEpoch() * 1000),
              u"2026-03-06T09:05:07.000"_s);
}

TEST(ExportContent, AegisFileHasAegisOwnPlainVaultLayout)
{
    // The db member is an object here; the import takes a db given as text for an encrypted
    // backup. The algorithm is written in capitals, so the stored sha256 becomes SHA256, and the
    // account id serves as the uuid because both samples already have one.
    const QByteArray expected = uR"({
  "version": 1,
  "header": {
    "slots": null,
    "params": null
  },
  "db": {
    "version": 3,
    "entries": [
      {
        "type": "totp",
        "uuid": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "name": "李雷",
        "issuer": "Example 中文",
        "icon": null,
        "info": {
          "secret": "JBFHX9CSUMMI2IFV",
          "algo": "SHA1",
          "digits": 6,
          "period": 30
        },
        "note": "",
        "favorite": false,
        "groups": []
      },
      {
        "type": "totp",
        "uuid": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
        "name": "ops@example.com",
        "issuer": "ACME Co",
        "icon": null,
        "info": {
          "secret": "GEZDGNBVGY3TQOJQ",
          "algo": "SHA256",
          "digits": 8,
          "period": 60
        },
        "note": "",
        "favorite": false,
        "groups": []
      }
    ],
    "groups": []
  }
})"_s.toUtf8();
    EXPECT_TRUE(aegisExportContent(sampleAccounts) == expected)
        << aegisExportContent(sampleAccounts).toStdString();
}

TEST(ExportContent, AegisUuidIsDerivedForIdsThatAreNoUuid)
{
    // Ids made by the migration reader start with ga- and are no UUID, so the Aegis writer has to
    // put something else in the uuid member.
    const Account fromMigration = makeAccount(u"ga-1700000000000000-12345"_s, u"I"_s, u"n"_s, u"MFRGG"_s);
    const QString text = QString::fromUtf8(aegisExportContent({fromMigration}));
    // The searched piece has 9 characters, and a UUID written with hyphens has 36.
    const qsizetype start = text.indexOf(u"\"uuid\": \""_s) + 9;
    const QString uuid = text.mid(start, 36);
    EXPECT_FALSE(QUuid::fromString(uuid).isNull()) << uuid.toStdString();
    EXPECT_EQ(uuid, uuid.toLower());
    // Two calls must give the same bytes. A random UUID would pass the checks above but would give
    // the account a new identity with each export.
    EXPECT_TRUE(aegisExportContent({fromMigration}) == aegisExportContent({fromMigration})) << "stable";
}

TEST(ExportContent, OtpauthTextIsOneUriPerLineWithoutTrailingBreak)
{
    // The second account has no issuer, a secret with a space in small letters and an algorithm in
    // small letters. The line must come out with the bare name as label, MFRGG and MD5.
    const QList<Account> accounts = {sampleAccounts[0],
                                     makeAccount(u"x"_s, QString(), u"bob"_s, u"mfrg g"_s, u"md5"_s, 7, 45)};
    const QByteArray content = otpauthTextContent(accounts);
    const QList<QByteArray> lines = content.split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_FALSE(content.endsWith('\n'));
    EXPECT_TRUE(lines[0] == formatOtpauthUri(accounts[0]).toUtf8());
    EXPECT_TRUE(lines[1] == "otpauth://totp/bob?secret=MFRGG&algorithm=MD5&digits=7&period=45")
        << "no issuer";
}

TEST(ExportContent, NoByteOrderMark)
{
    // The three bytes are the UTF-8 byte order mark.
    for (const QByteArray& content : {nativeBackupContent(sampleAccounts, exportMicros),
                                      aegisExportContent(sampleAccounts), otpauthTextContent(sampleAccounts)})
        EXPECT_FALSE(content.startsWith("\xEF\xBB\xBF"));
}

// ---- Round trips through our own import ----

class ExportRoundTrip : public ::testing::TestWithParam<AccountFileExportFormat>
{
};

TEST_P(ExportRoundTrip, ImportReadsTheFileBack)
{
    // The list mixes a UUID id, a migration id, a lower-case algorithm and an MD5 account with 7
    // digits and 15 seconds, so that each format has to carry more than the default values.
    const QList<Account> accounts = {
        sampleAccounts[0],
        sampleAccounts[1],
        makeAccount(u"ga-1700000000000000-99"_s, u"Google"_s, u"me@gmail.com"_s, u"MFRGGZDFMZTWQ2LK"_s,
                    u"SHA512"_s),
        makeAccount(u"a0a0a0a0-b1b1-4c2c-8d3d-e4e4e4e4e4e4"_s, u"Odd"_s, u"md5 seven"_s, u"MFRGG"_s, u"MD5"_s,
                    7, 15),
    };
    const ExportFile file = buildExportFile(GetParam(), accounts, ManualClock(exportMicros).clock());
    const ImportParseResult parsed = parseImportText(decodeUtf8Strict(file.content));
    // Must stop the test on failure, because the loop reads parsed.accounts with indexes of the
    // source list.
    ASSERT_EQ(parsed.accounts.size(), accounts.size());
    EXPECT_EQ(parsed.unsupportedCount, 0);
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        const Account& in = accounts[i];
        const Account& out = parsed.accounts[i];
        EXPECT_EQ(out.issuer, in.issuer);
        EXPECT_EQ(out.name, in.name);
        EXPECT_TRUE(out.secret == in.secret) << "account " << i;
        // The import gives capitals whatever the file holds, so the source value is raised before
        // the comparison.
        EXPECT_EQ(out.algorithm, in.algorithm.toUpper());
        EXPECT_EQ(out.digits, in.digits);
        EXPECT_EQ(out.period, in.period);
        // The key has to survive even where the id doesn't, as the otpauth text carries no id and
        // a repeated import can then match by key alone.
        EXPECT_EQ(duplicateKey(out), duplicateKey(in)) << "so a second import skips it";
        // The native file keeps each id. The Aegis file keeps only those that are UUIDs and
        // replaces the ga- one, and the otpauth text keeps none, so the id is compared just for
        // the first two cases.
        const bool keepsId =
            GetParam() == AccountFileExportFormat::tessaroJson ||
            (GetParam() == AccountFileExportFormat::aegisJson && !in.id.startsWith(u"ga-"_s));
        if (keepsId) {
            EXPECT_EQ(out.id, in.id);
        }
    }
    switch (GetParam()) {
    case AccountFileExportFormat::tessaroJson:
        EXPECT_EQ(parsed.sourceLabel, u"Quillo JSON"_s);
        break;
    case AccountFileExportFormat::aegisJson:
        EXPECT_EQ(parsed.sourceLabel, u"Aegis JSON"_s);
        break;
    case AccountFileExportFormat::otpauthText:
        EXPECT_EQ(parsed.sourceLabel, u"otpauth 文本"_s);
        break;
    }
}

// Runs the round trip once for each format. A new format has to be added here and in the switch
// above.
INSTANTIATE_TEST_SUITE_P(Formats, ExportRoundTrip,
                         ::testing::Values(AccountFileExportFormat::tessaroJson,
                                           AccountFileExportFormat::aegisJson,
                                           AccountFileExportFormat::otpauthText));

TEST(ExportFile, NameAndContentComeFromTheSameClock)
{
    // The clock value reaches both places: the name shows it to the second, the exportedAt member
    // inside to the millisecond.
    const ExportFile file = buildExportFile(AccountFileExportFormat::tessaroJson, sampleAccounts,
                                            ManualClock(exportMicros).clock());
    EXPECT_EQ(file.fileName, u"tessaro_backup_20260306090507.json"_s);
    EXPECT_TRUE(file.content == nativeBackupContent(sampleAccounts, exportMicros));
}

TEST(ExportFile, EmptyIssuerStaysEmptyInTheFiles)
{
    const QList<Account> accounts = {
        makeAccount(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s, QString(), u"n"_s, u"MFRGG"_s)};
    // The files keep the empty issuer as it is. The placeholder for an unknown issuer comes in
    // only when a JSON file is read back.
    EXPECT_TRUE(aegisExportContent(accounts).contains("\"issuer\": \"\","));
    EXPECT_FALSE(otpauthTextContent(accounts).contains("issuer="));
}

// ---- QR targets and failures ----

TEST(ExportQr, MigrationItemsLeaveOutIncompatibleAccounts)
{
    QList<Account> accounts;
    // Accounts 3 and 17 get 7 digits, which the migration format can't carry. That leaves 21 of
    // 23, split into pages of 10, 10 and 1.
    for (int i = 0; i < 23; ++i)
        accounts.append(makeAccount(QString::number(i), u"I"_s, u"n"_s + QString::number(i), u"MFRGG"_s,
                                    u"SHA1"_s, i == 3 || i == 17 ? 7 : 6));
    const QList<QrPageItem> items = migrationQrItems(accounts);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].title, u"第 1 / 3 批"_s);
    EXPECT_EQ(items[2].title, u"第 3 / 3 批"_s);
    EXPECT_EQ(items[0].subtitle, u"这个二维码包含 10 个账户。"_s);
    EXPECT_EQ(items[1].subtitle, u"这个二维码包含 10 个账户。"_s);
    EXPECT_EQ(items[2].subtitle, u"这个二维码包含 1 个账户。"_s);
    // The batch index counts from zero while the title counts from one, so the page titled 3 / 3
    // holds index 2.
    EXPECT_EQ(readMigrationUri(items[2].payload).batchIndex, 2);

    const QList<QrPageItem> standard = standardQrItems(accounts);
    // Standard codes hold one account each and accept 7 digits, so all 23 are there and positions
    // match the source list.
    ASSERT_EQ(standard.size(), 23);
    EXPECT_EQ(standard[3].title, u"I"_s);
    EXPECT_EQ(standard[3].subtitle, u"n3"_s);
    EXPECT_EQ(standard[3].payload, formatOtpauthUri(accounts[3]));
}

TEST(ExportQr, OnlyMd5AccountFailsMigrationButExportsElsewhere)
{
    const QList<Account> accounts = {makeAccount(u"m"_s, u"I"_s, u"n"_s, u"MFRGG"_s, u"MD5"_s)};
    // MD5 has no place in the migration format. With the only account left out there is nothing to
    // show, so the call fails instead of returning an empty list.
    EXPECT_EQ(formatErrorOf([&] { migrationQrItems(accounts); }),
              u"保险库中没有符合 Google 迁移格式的账户。"_s);
    EXPECT_EQ(standardQrItems(accounts).size(), 1);
    for (const auto format : {AccountFileExportFormat::tessaroJson, AccountFileExportFormat::aegisJson,
                              AccountFileExportFormat::otpauthText})
        EXPECT_FALSE(buildExportFile(format, accounts).content.isEmpty());
}

TEST(ExportQr, FailuresOfTheTargets)
{
    const QString empty = u"保险库中还没有账户。"_s;
    // An empty vault has its own message, apart from a vault whose accounts were all left out.
    EXPECT_EQ(formatErrorOf([] { migrationQrItems({}); }), empty);
    EXPECT_EQ(formatErrorOf([] { standardQrItems({}); }), empty);
    EXPECT_EQ(formatErrorOf([] { buildExportFile(AccountFileExportFormat::aegisJson, {}); }), empty);
    // The digit 8 isn't part of the Base32 alphabet. The migration target answers with its general
    // message, while the standard target names the account and the reason.
    EXPECT_EQ(formatErrorOf([] { migrationQrItems({makeAccount(u"b"_s, u"I"_s, u"n"_s, u"MF8GG"_s)}); }),
              u"保险库中没有符合 Google 迁移格式的账户。"_s);
    EXPECT_EQ(formatErrorOf([] { standardQrItems({makeAccount(u"b"_s, u"I"_s, u"n"_s, u"MF8GG"_s)}); }),
              u"没有可以导出的账户。已跳过 1 个无法导出的账户：I / n（密钥必须是有效的 Base32 文本）。"_s);
}

// A stored account that our own import would refuse (an older version let it in) is left out and named; the
// rest of the vault goes out, and the backup imports again whole.
TEST(ExportSkips, WhatATargetCannotCarryIsNamedAndTheRestGoesOut)
{
    // Accounts 1 and 3 are invalid for every target: 1 is no Base32 digit, and a period of 2 to
    // the power 58 is far above 86400. Accounts 4 and 5 are valid but don't fit the migration
    // format. Account 6 has a line break and a text direction mark in its names, which are cleaned
    // and don't lead to a refusal.
    const QList<Account> accounts = {
        makeAccount(u"1"_s, u"Bad"_s, u"secret"_s, u"ABC1"_s),
        makeAccount(u"2"_s, u"Good"_s, u"one"_s, u"MFRGG"_s),
        makeAccount(u"3"_s, u"Bad"_s, u"period"_s, u"MFRGG"_s, u"SHA1"_s, 6, qint64(1) << 58),
        makeAccount(u"4"_s, u"Odd"_s, u"md5"_s, u"MFRGG"_s, u"MD5"_s),
        makeAccount(u"5"_s, u"Odd"_s, u"minute"_s, u"MFRGG"_s, u"SHA1"_s, 6, 60),
        makeAccount(u"6"_s, u"Bank\n123 456"_s, u"me\u202E"_s, u"MFRGG"_s),
    };
    const QString skippedText = u"已跳过 2 个无法导出的账户：Bad / secret（密钥必须是有效的 Base32 文本）、"
                                u"Bad / period（验证码周期必须为 1 到 86400 秒）。"_s;
    for (const auto format : {AccountFileExportFormat::tessaroJson, AccountFileExportFormat::aegisJson,
                              AccountFileExportFormat::otpauthText}) {
        const ExportFile file = buildExportFile(format, accounts);
        EXPECT_EQ(skippedExportText(file.skipped), skippedText);
        const ImportParseResult back = parseImportText(decodeUtf8Strict(file.content));
        QStringList names;
        for (const Account& account : back.accounts)
            names.append(account.issuer + u" / "_s + account.name);
        // In the cleaned names the line break has become a space and the direction mark is gone.
        EXPECT_EQ(names,
                  (QStringList{u"Good / one"_s, u"Odd / md5"_s, u"Odd / minute"_s, u"Bank 123 456 / me"_s}));
        EXPECT_TRUE(back.refused.isEmpty());
    }

    // Six accounts less four leaves numbers 2 and 6. The skipped ones keep the source order 1, 3,
    // 4, 5, so positions 2 and 3 hold the MD5 account and the one with 60 seconds.
    const ExportSelection migration = selectForExport(accounts, ExportTarget::googleMigration);
    EXPECT_EQ(migration.accounts.size(), 2);
    ASSERT_EQ(migration.skipped.size(), 4);
    EXPECT_EQ(migration.skipped[2].title, u"Odd / md5"_s);
    EXPECT_EQ(migration.skipped[3].title, u"Odd / minute"_s);
    const QList<QrPageItem> pages = migrationQrItems(accounts);
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(readMigrationUri(pages[0].payload).accounts.size(), 2);

    const QList<QrPageItem> standard = standardQrItems(accounts);
    // Accounts 2, 4, 5 and 6 remain, so position 3 is the bank account, whose title is already
    // cleaned at export.
    ASSERT_EQ(standard.size(), 4);
    EXPECT_EQ(standard[3].title, u"Bank 123 456"_s);
    EXPECT_EQ(skippedExportText(selectForExport(accounts, ExportTarget::standardQr).skipped), skippedText);
    // No skipped accounts give an empty text, so a caller can test the text itself.
    EXPECT_EQ(skippedExportText({}), QString());
}

} // namespace
