#include "plugins/QtFileDialogs.h"

#include "app/common/AwaitAnswer.h"
#include "app/common/Errors.h"
#include "app/common/SafeFile.h"

#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace quillo {

namespace {

// Cancels an open dialog when the window it belongs to is closed (a minimised window hides spontaneously),
// so that the flow waiting for it ends with the window.
class CancelWhenWindowCloses : public QObject
{
public:
    CancelWhenWindowCloses(QFileDialog* dialog, QWidget* window) : QObject(dialog), m_dialog(dialog)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && !event->spontaneous() && m_dialog->isVisible())
            m_dialog->reject();
        return false;
    }

private:
    QFileDialog* m_dialog;
};

// Shows the dialog as a window-modal sheet and waits for it; the chosen path, or absent when cancelled,
// when its window closed or when the dialog went away.
QCoro::Task<std::optional<QString>> chooseFile(QPointer<QFileDialog> dialog)
{
    dialog->setWindowModality(Qt::WindowModal);
    if (QWidget* window = dialog->parentWidget()) new CancelWhenWindowCloses(dialog.data(), window->window());
    dialog->open();
    const std::optional<int> outcome = co_await awaitAnswer(dialog.data(), &QFileDialog::finished);
    if (!dialog || !outcome) co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (*outcome != QDialog::Accepted || files.isEmpty()) co_return std::nullopt;
    co_return files.first();
}

} // namespace

QStringList QtFileDialogs::nameFilters(FileKind kind)
{
    switch (kind) {
    case FileKind::Image:
        return {QStringLiteral(
            "图片 (*.png *.jpg *.jpeg *.webp *.heic *.heif *.PNG *.JPG *.JPEG *.WEBP *.HEIC *.HEIF)")};
    case FileKind::Any:
        break;
    }
    return {QStringLiteral("所有文件 (*)")};
}

PickedFile QtFileDialogs::readPickedFile(const QString& path)
{
    PickedFile picked;
    picked.path = path;
    try {
        // On the UI thread: a pipe or a device picked by mistake must neither block nor fill the memory.
        picked.content = readRegularFileLimited(path, kImportReadLimitBytes, importTooLargeText(path),
                                                QStringLiteral("%1 不是普通文件，无法导入。").arg(path));
    } catch (const QuilloError& failure) {
        picked.readable = false;
        picked.failure = failure.message();
    }
    return picked;
}

void QtFileDialogs::writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    // The exported secrets: owner-only, in one step, every write and sync checked, never over a device or
    // through a link (the link's target is written instead).
    quillo::writeFileAtomically(resolveFilePath(path), bytes);
}

QCoro::Task<std::optional<PickedFile>> QtFileDialogs::pickFile(FileKind kind)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_window, QStringLiteral("选择文件"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(nameFilters(kind));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    // A named task: g++ 12 mishandles temporaries built inside a co_await expression.
    QCoro::Task<std::optional<QString>> choosing = chooseFile(dialog);
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (!chosen) co_return std::nullopt;
    co_return readPickedFile(*chosen);
}

QCoro::Task<std::optional<QString>> QtFileDialogs::saveFile(QString suggestedName, QByteArray bytes)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_window, QStringLiteral("保存文件"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    const QString suffix = QFileInfo(suggestedName).suffix();
    if (!suffix.isEmpty()) dialog->setDefaultSuffix(suffix);
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog->selectFile(suggestedName);
    // A named task: g++ 12 mishandles temporaries built inside a co_await expression.
    QCoro::Task<std::optional<QString>> choosing = chooseFile(dialog);
    const std::optional<QString> chosen = co_await std::move(choosing);
    if (!chosen) co_return std::nullopt;
    writeFileAtomically(*chosen, bytes);
    co_return chosen;
}

} // namespace quillo
