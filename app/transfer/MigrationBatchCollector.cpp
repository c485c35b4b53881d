/*
 * Gathers scanned migration codes in a map keyed by batch index and joins their accounts in index
 * order. The first recorded code fixes the batch id, which later codes must match until clear()
 * forgets it. Recording only counts pages; whether the right indexes are there is checked when the
 * accounts are joined.
 */
#include "app/transfer/MigrationBatchCollector.h"

#include "app/common/Errors.h"
#include "app/transfer/AccountImporter.h"
#include "app/transfer/ImportResultTexts.h"

namespace quillo {

bool MigrationBatchCollector::addCode(const QString& uri, const Clock& clock)
{
    return record(readMigrationUri(uri, clock));
}

bool MigrationBatchCollector::record(const MigrationReadResult& code)
{
    if (m_batchId && *m_batchId != code.batchId)
        throw FormatError(QStringLiteral("请先完成当前这一组 Google 迁移二维码的扫描。"));
    // No member changes before this point, so a refused code leaves the collector as it was.
    m_batchId = code.batchId;
    m_batchSize = code.batchSize;
    // A code seen again (a camera holds it in view for many frames, a picture may be picked twice) replaces
    // its earlier recording, unsupported entries included: the total must count each entry once.
    const auto earlier = m_collectedPages.constFind(code.batchIndex);
    // Must come before the insert, which overwrites the earlier page. A page with 2 unsupported
    // entries scanned twice takes the total from 2 to 0 and back to 2.
    if (earlier != m_collectedPages.cend()) m_unsupportedTotal -= earlier->unsupportedCount;
    m_unsupportedTotal += code.unsupportedCount;
    m_collectedPages.insert(code.batchIndex, code);
    // Indexes 0, 1 and 7 of a batch of 3 also answer true; batchAccounts() then throws at index 2.
    return m_collectedPages.size() >= m_batchSize;
}

QList<Account> MigrationBatchCollector::batchAccounts() const
{
    QList<Account> accounts;
    for (qint64 index = 0; index < m_batchSize; ++index) {
        const auto page = m_collectedPages.constFind(index);
        if (page == m_collectedPages.cend())
            throw FormatError(QStringLiteral("Google 迁移二维码批次不完整。"));
        accounts.append(page->accounts);
    }
    return accounts;
}

QString MigrationBatchCollector::progressText() const
{
    return batchProgressText(recordedCount(), m_batchSize);
}

std::optional<QString> MigrationBatchCollector::completionText(const ImportOutcome& outcome) const
{
    if (m_unsupportedTotal < 1 && outcome.skippedCount < 1) return std::nullopt;
    return batchImportResultText(outcome.importedCount, outcome.skippedCount, m_unsupportedTotal);
}

void MigrationBatchCollector::clear()
{
    m_batchId.reset();
    m_batchSize = 0;
    m_unsupportedTotal = 0;
    m_collectedPages.clear();
}

} // namespace quillo
