#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace quillo::test {

// Writes Google Authenticator migration URIs byte by byte, including what our exporter never writes:
// HOTP entries (which the reader counts as unsupported) and explicit batch fields.
struct MigrationEntry
{
    QByteArray secret; // raw bytes
    QString name;
    QString issuer;
    bool totp = true; // false: an HOTP entry
};

class MigrationUriBuilder
{
public:
    static QString uri(const QList<MigrationEntry>& entries, int batchId, int batchIndex, int batchSize)
    {
        QByteArray payload;
        for (const MigrationEntry& entry : entries) {
            QByteArray otp;
            bytesField(otp, 1, entry.secret);
            bytesField(otp, 2, entry.name.toUtf8());
            bytesField(otp, 3, entry.issuer.toUtf8());
            varintField(otp, 4, 1); // SHA1
            varintField(otp, 5, 1); // six digits
            varintField(otp, 6, entry.totp ? 2 : 1);
            bytesField(payload, 1, otp);
        }
        varintField(payload, 2, 1);
        varintField(payload, 3, quint64(batchSize));
        varintField(payload, 4, quint64(batchIndex));
        varintField(payload, 5, quint64(batchId));
        return QStringLiteral("otpauth-migration://offline?data=") +
               QString::fromLatin1(payload.toBase64().toPercentEncoding());
    }

private:
    static void varint(QByteArray& out, quint64 value)
    {
        do {
            const quint8 low = value & 0x7f;
            value >>= 7;
            out.append(char(value ? (low | 0x80) : low));
        } while (value);
    }
    static void varintField(QByteArray& out, int field, quint64 value)
    {
        varint(out, quint64(field) << 3);
        varint(out, value);
    }
    static void bytesField(QByteArray& out, int field, const QByteArray& bytes)
    {
        varint(out, (quint64(field) << 3) | 2);
        varint(out, quint64(bytes.size()));
        out.append(bytes);
    }
};

} // namespace quillo::test
