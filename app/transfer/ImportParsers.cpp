#include "app/transfer/ImportParsers.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/JsonFields.h"
#include "app/common/Text.h"
#include "app/transfer/MigrationPayload.h"
#include "app/vault/OtpauthUri.h"

#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace quillo {

namespace {

// Import only reads, so the faster sorted object type serves; member order does not matter here.
using Json = nlohmann::json;

const QString unknownText() { return QStringLiteral("未知"); }

using json_fields::member;
using json_fields::textOf;

// The first of the members that holds a text that is not empty once trimmed; the text as it stands.
std::optional<QString> firstNonEmptyText(const Json& object, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const Json* value = member(object, name);
        if (value && value->is_string()) {
            QString text = textOf(*value);
            if (!trimText(text).isEmpty()) return text;
        }
    }
    return std::nullopt;
}

// An integer member, or a text that parses as one (surrounding white space allowed); else the fallback.
// An integer beyond 64 bits reads as the largest one, which the incoming check refuses as out of range.
qint64 integerOr(const Json* value, qint64 fallback)
{
    if (!value) return fallback;
    if (value->is_number_unsigned()) {
        const auto number = value->get<Json::number_unsigned_t>();
        return qint64(std::min<quint64>(number, quint64(std::numeric_limits<qint64>::max())));
    }
    if (value->is_number_integer()) return value->get<Json::number_integer_t>();
    if (value->is_string()) {
        bool ok = false;
        const qint64 number = trimText(textOf(*value)).toLongLong(&ok);
        return ok ? number : fallback;
    }
    return fallback;
}

// A member of an Aegis entry that must be a text when present: null counts as absent, other types fail.
std::optional<QString> aegisText(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string())
        throw TypeError(QStringLiteral("Aegis 条目的字段“") + QString::fromLatin1(name) +
                        QStringLiteral("”类型无效，应为文本。"));
    return textOf(*value);
}

// Adds the account when the incoming check takes it, else names it among the refused entries.
void admit(ImportParseResult& result, const Account& account)
{
    AccountCheck check = checkIncomingAccount(account);
    if (check.account)
        result.accounts.append(std::move(*check.account));
    else
        result.refused.append({refusedAccountTitle(account), check.fault});
}

// A file that yields no account fails: with `emptyMessage` when nothing was refused either, else naming
// what was refused, so the user learns why nothing came in.
void requireAccounts(const ImportParseResult& result, const QString& emptyMessage)
{
    if (!result.accounts.isEmpty()) return;
    if (result.refused.isEmpty()) throw FormatError(emptyMessage);
    throw FormatError(QStringLiteral("文件中没有有效账户。无效条目：") + refusedAccountsText(result.refused) +
                      QStringLiteral("。"));
}

ImportParseResult parseAegisEntries(const Json& entries)
{
    ImportParseResult result;
    result.sourceLabel = ImportSource::aegisJson;
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        const QString type = aegisText(entry, "type").value_or(QStringLiteral("totp"));
        if (type.toLower() != u"totp") {
            ++result.unsupportedCount;
            continue;
        }
        const Json* info = member(entry, "info");
        if (!info || !info->is_object()) continue;
        const std::optional<QString> secret = normalizeSecret(aegisText(*info, "secret"));
        const QString name = trimText(aegisText(entry, "name").value_or(QString()));
        if (!secret || name.isEmpty()) continue;

        Account account;
        const QString uuid = trimText(aegisText(entry, "uuid").value_or(QString()));
        account.id = uuid.isEmpty() ? newAccountId() : uuid;
        account.name = name;
        const QString issuer = trimText(aegisText(entry, "issuer").value_or(QString()));
        account.issuer = issuer.isEmpty() ? unknownText() : issuer;
        account.secret = *secret;
        account.algorithm = aegisText(*info, "algo").value_or(QStringLiteral("SHA1")).toUpper();
        account.digits = integerOr(member(*info, "digits"), 6);
        account.period = integerOr(member(*info, "period"), 30);
        admit(result, account);
    }
    requireAccounts(result, QStringLiteral("Aegis 文件中没有受支持的 TOTP 条目。"));
    return result;
}

// Aegis's own vault file keeps its entries under "db"; an encrypted vault holds "db" as a Base64 text and
// describes its key slots in "header". Only the plain form can be read here.
const Json* aegisVaultEntries(const Json& value)
{
    const Json* db = member(value, "db");
    const Json* header = member(value, "header");
    if (!db || !header || !header->is_object()) return nullptr;
    const Json* slots = member(*header, "slots");
    if (db->is_string() || (slots && !slots->is_null()))
        throw FormatError(
            QStringLiteral("这是加密的 Aegis 备份，无法直接读取。请在 Aegis 中关闭加密后重新导出"
                           "（导出时不设置密码），再导入新导出的文件。"));
    if (!db->is_object()) return nullptr;
    const Json* entries = member(*db, "entries");
    return entries && entries->is_array() ? entries : nullptr;
}

ImportParseResult parseAccountList(const Json& list)
{
    ImportParseResult result;
    result.sourceLabel = ImportSource::quilloJson;
    for (const Json& element : list) {
        if (!element.is_object()) continue;
        if (const auto uri = firstNonEmptyText(element, {"otpauthUri", "otpAuthUri", "uri"})) {
            const QString trimmed = trimText(*uri);
            if (trimmed.startsWith(u"otpauth://")) {
                admit(result, readOtpauthUriFields(trimmed));
                continue;
            }
        }
        const std::optional<QString> secret = normalizeSecret(firstNonEmptyText(element, {"secret", "key"}));
        const std::optional<QString> name = firstNonEmptyText(element, {"name", "account", "label"});
        if (!secret || !name) continue;

        Account account;
        const std::optional<QString> id = firstNonEmptyText(element, {"id"});
        account.id = id ? trimText(*id) : newAccountId();
        account.name = trimText(*name);
        const std::optional<QString> issuer = firstNonEmptyText(element, {"issuer", "provider"});
        account.issuer = issuer ? trimText(*issuer) : unknownText();
        account.secret = *secret;
        account.algorithm =
            trimText(firstNonEmptyText(element, {"algorithm"}).value_or(QStringLiteral("SHA1"))).toUpper();
        account.digits = integerOr(member(element, "digits"), 6);
        account.period = integerOr(member(element, "period"), 30);
        admit(result, account);
    }
    requireAccounts(result, QStringLiteral("文件中没有有效账户。"));
    return result;
}

QString jsonSyntaxMessage(const QByteArray& utf8, std::size_t byte)
{
    // The decoder counts bytes from 1; turn that into a line and a column of characters for the user.
    const QByteArray before =
        utf8.first(qsizetype(std::min<std::size_t>(byte > 0 ? byte - 1 : 0, utf8.size())));
    const qsizetype lineStart = before.lastIndexOf('\n') + 1;
    const qsizetype line = before.count('\n') + 1;
    const qsizetype column = QString::fromUtf8(before.sliced(lineStart)).size() + 1;
    return QStringLiteral("JSON 格式无效：第 ") + QString::number(line) + QStringLiteral(" 行第 ") +
           QString::number(column) + QStringLiteral(" 列附近有语法错误。");
}

// The parsed JSON of a text that starts like JSON; syntax failures name the line and column.
Json parseImportJson(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    checkJsonDepth(std::string_view(utf8.constData(), size_t(utf8.size())));
    try {
        return Json::parse(utf8.cbegin(), utf8.cend());
    } catch (const Json::parse_error& error) {
        throw FormatError(jsonSyntaxMessage(utf8, error.byte));
    } catch (const Json::exception&) {
        // The decoder refuses numbers beyond the range of a double.
        throw FormatError(QStringLiteral("JSON 格式无效：数值超出范围。"));
    }
}

// An import file as the formats look at it: its JSON when it starts like JSON, else its lines (trimmed,
// without empty lines and "#" comments).
struct ImportInput
{
    std::optional<Json> json;
    QStringList lines;
};

// Aegis: a top-level "entries" list or Aegis's own plain vault (an encrypted one fails here, with its text).
const Json* aegisEntries(const ImportInput& input)
{
    if (!input.json || !input.json->is_object()) return nullptr;
    const Json* entries = member(*input.json, "entries");
    if (entries && entries->is_array()) return entries;
    return aegisVaultEntries(*input.json);
}

// Our own lists of accounts: an array, an object with an "accounts" array, or one account object.
std::optional<Json> accountList(const ImportInput& input)
{
    if (!input.json || aegisEntries(input)) return std::nullopt;
    const Json& value = *input.json;
    if (value.is_array()) return value;
    if (!value.is_object()) return std::nullopt;
    const Json* accounts = member(value, "accounts");
    if (accounts && accounts->is_array()) return *accounts;
    // Present at all, even as null: such an object is meant as an account, and its faults are reported as
    // such.
    for (const char* name : {"secret", "key", "otpauthUri", "otpAuthUri", "uri"})
        if (value.contains(name)) return Json::array({value});
    return std::nullopt;
}

bool isLoneMigrationUri(const ImportInput& input)
{
    return !input.json && input.lines.size() == 1 && input.lines.first().startsWith(u"otpauth-migration://");
}

// One importable format: how it is named to the user, whether a file is of it, and how it is read. Each
// file is of at most one format, so the order is the one the formats are listed in to the user.
struct ImportFormat
{
    QString listedName; // in the text naming the supported formats
    bool (*detects)(const ImportInput& input);
    ImportParseResult (*parse)(const ImportInput& input, const Clock& clock);
};

const std::vector<ImportFormat>& importFormats()
{
    static const std::vector<ImportFormat> formats{
        {QStringLiteral("Quillo JSON"),
         [](const ImportInput& input) { return accountList(input).has_value(); },
         [](const ImportInput& input, const Clock&) { return parseAccountList(*accountList(input)); }},
        {QStringLiteral("Aegis JSON"),
         [](const ImportInput& input) { return aegisEntries(input) != nullptr; },
         [](const ImportInput& input, const Clock&) { return parseAegisEntries(*aegisEntries(input)); }},
        {QStringLiteral("Google 迁移文本"), &isLoneMigrationUri,
         [](const ImportInput& input, const Clock& clock) {
             MigrationReadResult read = readMigrationUri(input.lines.first(), clock);
             if (read.accounts.isEmpty())
                 throw FormatError(QStringLiteral("Google 验证器迁移数据中没有受支持的 TOTP 条目。"));
             return ImportParseResult{
                 ImportSource::googleMigration, std::move(read.accounts), read.unsupportedCount, {}};
         }},
        {QStringLiteral("otpauth:// 文本"),
         [](const ImportInput& input) { return !input.json && !isLoneMigrationUri(input); },
         [](const ImportInput& input, const Clock&) {
             ImportParseResult result;
             result.sourceLabel = ImportSource::otpauthText;
             for (const QString& line : input.lines)
                 if (line.startsWith(u"otpauth://")) admit(result, readOtpauthUriFields(line));
             requireAccounts(result, supportedImportFormatsText());
             return result;
         }},
    };
    return formats;
}

} // namespace

QString supportedImportFormatsText()
{
    const std::vector<ImportFormat>& formats = importFormats();
    QString names;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (i > 0) names += i + 1 == formats.size() ? QStringLiteral("和 ") : QStringLiteral("、");
        names += formats[i].listedName;
    }
    return QStringLiteral("仅支持") + names + QStringLiteral("。");
}

ImportParseResult parseImportText(const QString& text, const Clock& clock)
{
    const QString trimmed = trimText(text);
    if (trimmed.isEmpty()) throw FormatError(QStringLiteral("所选文件为空。"));
    ImportInput input;
    if (trimmed.startsWith(QLatin1Char('[')) || trimmed.startsWith(QLatin1Char('{'))) {
        input.json = parseImportJson(trimmed);
    } else {
        static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
        for (const QString& raw : trimmed.split(lineBreaks)) {
            const QString line = trimText(raw);
            if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) input.lines.append(line);
        }
    }
    for (const ImportFormat& format : importFormats())
        if (format.detects(input)) return format.parse(input, clock);
    throw FormatError(QStringLiteral("不支持该 JSON 结构。"));
}

} // namespace quillo
