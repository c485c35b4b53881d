#pragma once

#include "app/common/Clock.h"
#include "app/transfer/MigrationPayload.h"

#include <QMap>

#include <optional>

namespace quillo {

struct ImportOutcome;

// Gathers the Google migration codes of one batch as they arrive one at a time (images, camera frames), in
// any order, until every index of the batch is there. The home screen and the camera screen each keep one.
//
// A screen's flow: addCode → when it answers false, show progressText(); when true, import batchAccounts(),
// show completionText() if it has one, then clear(). Failures leave the gathered codes in place.
class MigrationBatchCollector
{
public:
    // Reads and records one code; true when as many codes as the batch has are recorded. Raises the reader's
    // FormatError, or "请先完成当前这一组 Google 迁移二维码的扫描。" for a code of another batch; on failure
    // the collector is unchanged.
    bool addCode(const QString& uri, const Clock& clock = systemClock());
    bool record(const MigrationReadResult& code);

    // The accounts of the whole batch in index order; FormatError "Google 迁移二维码批次不完整。" when an
    // index is missing although enough codes are recorded.
    QList<Account> batchAccounts() const;

    QString progressText() const;
    // The text to show after the batch was imported, or absent for a clean import (nothing skipped or
    // unsupported).
    std::optional<QString> completionText(const ImportOutcome& outcome) const;

    void clear();

    std::optional<qint64> batchId() const { return m_batchId; }
    qint64 batchSize() const { return m_batchSize; }
    int unsupportedTotal() const { return m_unsupportedTotal; }
    int recordedCount() const { return int(m_collectedPages.size()); }
    const QMap<qint64, MigrationReadResult>& collectedPages() const { return m_collectedPages; }

private:
    std::optional<qint64> m_batchId;
    qint64 m_batchSize = 0;
    int m_unsupportedTotal = 0;                         // over the recorded codes, each index counted once
    QMap<qint64, MigrationReadResult> m_collectedPages; // by batch index; a repeated index replaces
};

} // namespace quillo
