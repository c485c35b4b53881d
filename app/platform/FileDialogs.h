#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillo {

struct PickedFile
{
    QString path;         // local file-system path; empty when the file is not a local file
    QByteArray content;   // the whole file, read when it was picked
    bool readable = true; // false when the content could not be read
    QString failure;      // why it could not be read, for the user; empty when not known
};

enum class FileKind {
    Any,
    Image, // png, jpg, jpeg, webp, heic, heif
};

// The platform's file open and save dialogs. Tests register a fake that answers with fixture paths.
class FileDialogs
{
public:
    virtual ~FileDialogs() = default;
    // Lets the user pick one file; absent when the user cancels.
    virtual QCoro::Task<std::optional<PickedFile>> pickFile(FileKind kind) = 0;
    // Offers the bytes under the suggested name; writes them where the user chose and gives that path,
    // or absent when the user cancels. Raises a failure when the file cannot be written.
    virtual QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray bytes) = 0;
};

} // namespace quillo
