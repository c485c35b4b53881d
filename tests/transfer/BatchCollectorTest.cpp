/*
 * Checks the Chinese result sentences for imports and the collector that gathers the accounts of a
 * migration batch spread over several QR codes. A collector is fed one code at a time and says
 * with its return value whether enough codes are in; after that the accounts and the completion
 * text can be asked for. Most tests feed it hand-built read results, so they need no real
 * payloads. Its state belongs to one batch until it is cleared, which is why the order of calls
 * matters in each test.
 */
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportParsers.h"
#include "app/transfer/ImportResultTexts.h"
#include "app/transfer/MigrationBatchCollector.h"
#include "tests/transfer/TransferTestSupport.h"

#include <gtest/gtest.h>

using namespace quillo;
using namespace quillo::test;

namespace {

// ---- Result texts ----

TEST(ImportResultTexts, FileImport)
{
    EXPECT_EQ(fileImportResultText(u"Quillo JSON"_s, 3, 1, 0),
              u"已从 Quillo JSON 导入 3 个账户，跳过 1 个重复账户。"_s);
    // The clause about unsupported entries appears only for a count above zero: 2 adds it here,
    // while the 0 above leaves it out.
    EXPECT_EQ(fileImportResultText(u"Aegis JSON"_s, 0, 12, 2),
              u"已从 Aegis JSON 导入 0 个账户，跳过 12 个重复账户，另有 2 个不支持的非 TOTP 条目。"_s);
    ImportParseResult parsed;
    parsed.sourceLabel = u"Google 验证器迁移"_s;
    parsed.unsupportedCount = 1;
    EXPECT_EQ(
        fileImportResultText(parsed, ImportOutcome{1234, 0}),
        u"已从 Google 验证器迁移 导入 1234 个账户，跳过 0 个重复账户，另有 1 个不支持的非 TOTP 条目。"_s);
    // Refused entries add a second sentence. Each reason loses its closing full stop inside the
    // brackets, and the entries are joined with an enumeration comma.
    parsed.refused = {{u"Bad / one"_s, u"密钥必须是有效的 Base32 文本。"_s},
                      {u"Bad / two"_s, u"验证码周期必须为 1 到 86400 秒。"_s}};
    EXPECT_EQ(
        fileImportResultText(parsed, ImportOutcome{3, 1}),
        u"已从 Google 验证器迁移 导入 3 个账户，跳过 1 个重复账户，另有 1 个不支持的非 TOTP 条目。"
        u"有 2 个无效条目未导入：Bad / one（密钥必须是有效的 Base32 文本）、Bad / two（验证码周期必须为 1 到 "
        u"86400 秒）。"_s);
}

TEST(ImportResultTexts, BatchAndProgress)
{
    EXPECT_EQ(batchImportResultText(5, 2, 0), u"已导入 5 个账户，跳过 2 个重复账户。"_s);
    EXPECT_EQ(batchImportResultText(5, 0, 3),
              u"已导入 5 个账户，跳过 0 个重复账户，另有 3 个不支持的非 TOTP 条目。"_s);
    EXPECT_EQ(batchProgressText(2, 3), u"已扫描 2 / 3 张 Google 迁移二维码，请继续。"_s);
}

// ---- Collector ----

MigrationReadResult code(qint64 batchId, qint64 index, qint64 size, QStringList names, int unsupported = 0)
{
    // The id depends on the name alone, so two codes that list the same name yield the same
    // account id.
    MigrationReadResult result;
    result.batchId = batchId;
    result.batchIndex = index;
    result.batchSize = size;
    result.unsupportedCount = unsupported;
    for (const QString& name : names) {
        Account account;
        account.id = u"ga-"_s + name;
        account.name = name;
        account.issuer = u"I"_s;
        account.secret = u"MFRGG"_s;
        result.accounts.append(account);
    }
    return result;
}

QStringList namesOf(const QList<Account>& accounts)
{
    QStringList names;
    for (const Account& account : accounts)
        names.append(account.name);
    return names;
}

TEST(MigrationBatchCollector, GathersCodesInAnyOrder)
{
    MigrationBatchCollector collector;
    // The codes arrive as index 2, 0, 1, yet the accounts must come out by index: a, b from 0,
    // then c, d from 1, then e from 2.
    EXPECT_FALSE(collector.record(code(7, 2, 3, {u"e"_s})));
    EXPECT_EQ(collector.progressText(), u"已扫描 1 / 3 张 Google 迁移二维码，请继续。"_s);
    EXPECT_FALSE(collector.record(code(7, 0, 3, {u"a"_s, u"b"_s}, 1)));
    EXPECT_EQ(collector.progressText(), u"已扫描 2 / 3 张 Google 迁移二维码，请继续。"_s);
    EXPECT_TRUE(collector.record(code(7, 1, 3, {u"c"_s, u"d"_s})));
    EXPECT_EQ(namesOf(collector.batchAccounts()), (QStringList{u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s}));
    EXPECT_EQ(collector.unsupportedTotal(), 1);
    EXPECT_EQ(collector.batchId(), 7);
}

// A code recorded again replaces the earlier recording: it counts once among the codes and its unsupported
// entries count once, however many frames or pictures show it.
TEST(MigrationBatchCollector, SameCodeTwiceCountsOnceWithItsUnsupportedEntriesOnce)
{
    MigrationBatchCollector collector;
    EXPECT_FALSE(collector.record(code(7, 0, 3, {u"a"_s}, 2)));
    EXPECT_FALSE(collector.record(code(7, 2, 3, {u"e"_s}, 1)));
    // Five more recordings of index 0 must leave the unsupported total at 2 + 1 = 3, rather than
    // adding 2 for each frame.
    for (int frame = 0; frame < 5; ++frame)
        EXPECT_FALSE(collector.record(code(7, 0, 3, {u"a"_s}, 2)));
    EXPECT_EQ(collector.recordedCount(), 2);
    EXPECT_EQ(collector.unsupportedTotal(), 3);
    EXPECT_TRUE(collector.record(code(7, 1, 3, {u"c"_s})));
    ImportOutcome outcome;
    outcome.importedCount = 3;
    EXPECT_EQ(collector.completionText(outcome),
              u"已导入 3 个账户，跳过 0 个重复账户，另有 3 个不支持的非 TOTP 条目。"_s);
}

TEST(MigrationBatchCollector, RefusesACodeOfAnotherBatchAndKeepsItsState)
{
    MigrationBatchCollector collector;
    collector.record(code(7, 0, 2, {u"a"_s}, 1));
    // The refusal has to come before any change of state: the total stays 1 instead of 6, and the
    // missing code of batch 7 still completes it.
    EXPECT_EQ(formatErrorOf([&] { collector.record(code(8, 1, 2, {u"x"_s}, 5)); }),
              u"请先完成当前这一组 Google 迁移二维码的扫描。"_s);
    EXPECT_EQ(collector.recordedCount(), 1);
    EXPECT_EQ(collector.unsupportedTotal(), 1);
    EXPECT_EQ(collector.batchSize(), 2);
    EXPECT_TRUE(collector.record(code(7, 1, 2, {u"b"_s})));
}

TEST(MigrationBatchCollector, EnoughCodesButAnIndexMissing)
{
    MigrationBatchCollector collector;
    collector.record(code(7, 0, 2, {u"a"_s}));
    // The return value goes by the number of codes, two of two, and not by their indexes. Only
    // batchAccounts() looks for index 0 and 1 and fails because 1 is absent.
    EXPECT_TRUE(collector.record(code(7, 5, 2, {u"z"_s})));
    EXPECT_EQ(formatErrorOf([&] { collector.batchAccounts(); }), u"Google 迁移二维码批次不完整。"_s);
    // the state stays; the missing code completes the batch later
    collector.record(code(7, 1, 2, {u"b"_s}));
    // Three codes are recorded by now, but only indexes below the batch size are read, so z from
    // index 5 stays out.
    EXPECT_EQ(namesOf(collector.batchAccounts()), (QStringList{u"a"_s, u"b"_s}));
}

TEST(MigrationBatchCollector, ReaderFailureLeavesItUnchanged)
{
    MigrationBatchCollector collector;
    collector.record(code(7, 0, 2, {u"a"_s}));
    EXPECT_EQ(formatErrorOf([&] { collector.addCode(u"otpauth-migration://offline"_s); }),
              u"Google 迁移链接缺少数据。"_s);
    EXPECT_EQ(collector.recordedCount(), 1);
}

TEST(MigrationBatchCollector, SingleCodeCompletesAtOnce)
{
    // A payload without batch fields counts as a batch of one, so the first addCode() already
    // reports completion.
    MigrationBatchCollector collector;
    // entry with secret "A"; no batch fields
    EXPECT_TRUE(collector.addCode(u"otpauth-migration://offline?data=CgMKAUE"_s));
    EXPECT_EQ(collector.batchAccounts().size(), 1);
}

TEST(MigrationBatchCollector, CompletionTextOnlyWhenSomethingWasLeftOut)
{
    MigrationBatchCollector collector;
    collector.record(code(1, 0, 1, {u"a"_s}));
    // With nothing skipped and nothing unsupported there is no text at all, which a caller can
    // tell from an empty string.
    EXPECT_FALSE(collector.completionText(ImportOutcome{1, 0}).has_value());
    EXPECT_EQ(collector.completionText(ImportOutcome{0, 1}), u"已导入 0 个账户，跳过 1 个重复账户。"_s);
    // Without this call the next record() would be refused, since the collector still holds batch
    // 1.
    collector.clear();
    collector.record(code(2, 0, 1, {u"a"_s}, 2));
    EXPECT_EQ(collector.completionText(ImportOutcome{1, 0}),
              u"已导入 1 个账户，跳过 0 个重复账户，另有 2 个不支持的非 TOTP 条目。"_s);
}

TEST(MigrationBatchCollector, ClearEmptiesEverything)
{
    MigrationBatchCollector collector;
    collector.record(code(7, 0, 3, {u"a"_s}, 1));
    collector.clear();
    // The id is an empty optional after clearing, not zero, so no batch number is mistaken for the
    // cleared state.
    EXPECT_FALSE(collector.batchId().has_value());
    EXPECT_EQ(collector.batchSize(), 0);
    EXPECT_EQ(collector.unsupportedTotal(), 0);
    EXPECT_EQ(collector.recordedCount(), 0);
    // a new batch may start
    EXPECT_TRUE(collector.record(code(9, 0, 1, {u"b"_s})));
}

} // namespace
