/*
 * Tries Qt's catalogues one after the other, keeps a translator for each one that loads, and logs
 * a warning when none did.
 */
#include "app/shell/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QStringList>
#include <QTranslator>

namespace quillo {

namespace {
Q_LOGGING_CATEGORY(lcTranslations, "quillo.translations")
} // namespace

QStringList installQtTranslations(QCoreApplication& app)
{
    const QString directory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QStringList loaded;
    // qtbase holds the widgets' texts; qtmultimedia the camera's.
    for (const QString& catalogue : {QStringLiteral("qtbase"), QStringLiteral("qtmultimedia")}) {
        // installTranslator() takes no ownership, so the application is the parent and keeps an
        // installed translator alive.
        auto* translator = new QTranslator(&app);
        if (translator->load(chinese, catalogue, QStringLiteral("_"), directory)) {
            app.installTranslator(translator);
            loaded.append(catalogue + QStringLiteral("_zh_CN"));
        } else {
            delete translator;
        }
    }
    // One loaded catalogue is enough to keep this quiet; the caller sees a partial result in the
    // list.
    if (loaded.isEmpty())
        qCWarning(lcTranslations).noquote() << QStringLiteral("No Chinese Qt translations in ") + directory;
    return loaded;
}

} // namespace quillo
