/*
 * Gives tests two views of the same storage: the bytes or JSON on disk, read straight from the
 * file, and the document as the store hands it out. Tests change data through the repository and
 * compare either view.
 */
#pragma once

#include "app/common/Clock.h"
#include "app/vault/LocalStore.h"
#include "app/vault/VaultRepository.h"
#include "tests/support/Await.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <exception>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

namespace quillo::test {

// A store in a fresh temporary directory, the repository over it, a hand-moved clock and a count of the
// repository's change notifications.
class VaultFixture : public ::testing::Test
{
protected:
    VaultFixture()
        : store(LocalStore::fixedDirectory(dir.path()), &VaultRepository::migrateVaults),
          repository(store, clock.clock())
    {
        clock.setSeconds(1'700'000'000);
        QObject::connect(&repository, &VaultRepository::changed, &repository, [this] { ++notifications; });
    }

    QString filePath() const { return dir.path() + QStringLiteral("/tessaro/tessaro_storage.json"); }

    QByteArray fileBytes() const
    {
        // A missing file reads as empty bytes, which fileJson cannot parse, so it throws there.
        QFile file(filePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void writeFile(const QByteArray& bytes) const
    {
        QDir().mkpath(dir.path() + QStringLiteral("/tessaro"));
        QFile file(filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    nlohmann::ordered_json fileJson() const
    {
        return nlohmann::ordered_json::parse(fileBytes().toStdString());
    }

    nlohmann::ordered_json document() { return *wait(store.readDocument()); }

    // The order of these members matters: store is built from dir, and repository from store and
    // clock. Destruction runs backwards, so the directory is removed last.
    QTemporaryDir dir;
    ManualClock clock;
    LocalStore store;
    VaultRepository repository;
    int notifications = 0;
};

} // namespace quillo::test
