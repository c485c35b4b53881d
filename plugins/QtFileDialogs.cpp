#include "plugins/QtFileDialogs.h"

#include "app/common/Errors.h"

#include <QCoroSignal>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace quillo {

QStringList QtFileDialogs::nameFilters(FileKind kind)
{
    switch (kind) {
    case FileKind::Image:
        return {QStringLiteral("图片 (*.png *.jpg *.jpeg *.webp *.heic *.heif *.PNG *.JPG *.JPEG *.WEBP *.HEIC *.HEIF)")};
    case FileKind::Any: break;
    }
    return {QStringLiteral("所有文件 (*)")};
}

PickedFile QtFileDialogs::readPickedFile(const QString& path)
{
    PickedFile picked;
    picked.path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        picked.readable = false;
        return picked;
    }
    picked.content = file.readAll();
    picked.readable = file.error() == QFileDevice::NoError;
    return picked;
}

void QtFileDialogs::writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw StateError(QStringLiteral("无法写入文件：") + file.errorString());
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        throw StateError(QStringLiteral("无法写入文件：") + file.errorString());
    }
}

QCoro::Task<std::optional<PickedFile>> QtFileDialogs::pickFile(FileKind kind)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_window, QStringLiteral("选择文件"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(nameFilters(kind));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const int outcome = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog) co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (outcome != QDialog::Accepted || files.isEmpty()) co_return std::nullopt;
    co_return readPickedFile(files.first());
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
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const int outcome = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog) co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (outcome != QDialog::Accepted || files.isEmpty()) co_return std::nullopt;
    writeFileAtomically(files.first(), bytes);
    co_return files.first();
}

} // namespace quillo
