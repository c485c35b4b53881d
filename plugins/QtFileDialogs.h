#pragma once

#include "app/platform/FileDialogs.h"

#include <QPointer>
#include <QWidget>

namespace quillo {

// The platform's open and save dialogs as window-modal sheets, awaited without a nested event loop.
class QtFileDialogs : public FileDialogs
{
public:
    explicit QtFileDialogs(QWidget* window = nullptr) : m_window(window) {}
    // The window the dialogs belong to (the host sets it once its window exists).
    void setWindow(QWidget* window) { m_window = window; }

    QCoro::Task<std::optional<PickedFile>> pickFile(FileKind kind) override;
    QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray bytes) override;

    // The name filter a dialog offers for a kind of file.
    static QStringList nameFilters(FileKind kind);
    // Reads a picked file; `readable` is false when it cannot be read.
    static PickedFile readPickedFile(const QString& path);
    // Writes bytes atomically to a file only its owner can read (exports hold secrets).
    static void writeFileAtomically(const QString& path, const QByteArray& bytes);

private:
    QPointer<QWidget> m_window;
};

} // namespace quillo
