/*
 * Reads, opens and writes the sealed form of the store: a JSON envelope whose document is
 * encrypted under a master key, which each key slot carries wrapped under a key of its own.
 * Opening runs in three steps: readSealedEnvelope checks the shape and decodes the members, a
 * SealedHeader method unwraps the master key through one slot, and openSealedEnvelope decrypts the
 * document with it. Writing runs the other way: the wrap functions fill the slots of a header,
 * then writeSealedEnvelope seals the plaintext under the same master key. Both directions meet in
 * SealedHeader::associatedData, whose text has to come out byte for byte the same when sealing and
 * when opening.
 */
#include "app/vault/SealedEnvelope.h"

#include "app/common/Errors.h"
#include "app/common/Json.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace quillo {

namespace {

using Json = nlohmann::ordered_json;
using crypto::KdfCost;
using crypto::SecretBytes;

// The kind and KDF names are written to the file and into the associated data, so changing one
// makes existing files unreadable.
constexpr char kPasswordKind[] = "password";
constexpr char kKeyringKind[] = "keyring";
constexpr char kKdfName[] = "argon2id13";
// What each slot's wrapped key is bound to, so that a wrapped key never opens in another kind of slot.
constexpr std::string_view kPasswordSlotData = "quillo sealed store: password slot";
constexpr std::string_view kKeyringSlotData = "quillo sealed store: keyring slot";
// The wrapped key is the 32-byte master key followed by the 16-byte tag, 48 bytes in all, or 64
// Base64 characters.
constexpr size_t kWrappedKeyBytes = crypto::kKeyBytes + crypto::kTagBytes;
constexpr int kMaxSlots = 2; // one of each kind

// Being noreturn matters: callers go on to dereference iterators and optionals right after the
// check that calls this.
[[noreturn]] void damaged(const QString& reason)
{
    throw FormatError(QStringLiteral("加密的存储文件已损坏：%1").arg(reason));
}

QByteArray base64(const QByteArray& bytes) { return bytes.toBase64(); }

// An `expected` of 0 accepts any length, as the ciphertext needs; otherwise both the text and the
// decoded bytes must fit. For 16 bytes the text must have (16 + 2) / 3 * 4 = 24 characters.
QByteArray decodeBase64(const Json& object, const char* name, size_t expected)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        damaged(QStringLiteral("缺少成员“%1”。").arg(QLatin1String(name)));
    const std::string& text = it->get_ref<const std::string&>();
    // Checked before decoding: a fixed-size member is never decoded from a long text.
    if (expected && text.size() != (expected + 2) / 3 * 4)
        damaged(QStringLiteral("成员“%1”的长度不对。").arg(QLatin1String(name)));
    // fromRawData reads the JSON string in place without copying it. The abort option is needed
    // because Qt otherwise skips invalid characters and decodes the rest.
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) damaged(QStringLiteral("成员“%1”不是有效的 Base64。").arg(QLatin1String(name)));
    // The text length alone does not settle the size: 24 characters decode to 16, 17 or 18 bytes,
    // depending on the padding.
    if (expected && size_t(decoded.decoded.size()) != expected)
        damaged(QStringLiteral("成员“%1”的长度不对。").arg(QLatin1String(name)));
    return decoded.decoded;
}

// A whole number of at least zero, however the parser typed it.
std::optional<std::uint64_t> countOf(const Json& value)
{
    // Unsigned is tried first, as a value above the signed 64-bit maximum would turn negative
    // through the signed read. A fraction or an exponent form such as 3.0 is a floating-point
    // number to the parser and gives nullopt.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

// A member that is negative or of the wrong type is reported with the same message as a missing
// one.
std::uint64_t readCount(const Json& object, const char* name)
{
    const auto it = object.find(name);
    const std::optional<std::uint64_t> count = it == object.end() ? std::nullopt : countOf(*it);
    if (!count) damaged(QStringLiteral("缺少成员“%1”。").arg(QLatin1String(name)));
    return *count;
}

std::string readText(const Json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        damaged(QStringLiteral("缺少成员“%1”。").arg(QLatin1String(name)));
    return it->get<std::string>();
}

// A failed authentication cannot tell a wrong key from altered slot bytes, so both end as
// WrongPasswordError, as does an opened key of the wrong size.
SecretBytes unwrap(const SecretBytes& slotKey, const QByteArray& nonce, const QByteArray& wrapped,
                   std::string_view slotData)
{
    std::optional<SecretBytes> key =
        crypto::open(slotKey, nonce, std::string_view(wrapped.constData(), size_t(wrapped.size())), slotData);
    if (!key || key->size() != crypto::kKeyBytes) throw WrongPasswordError();
    return std::move(*key);
}

// Serves both kinds of slot: KeyringSlot is just the pair of nonce and wrapped key, which
// wrapForPassword moves into a PasswordSlot. Each call draws a new nonce, so one slot key can wrap
// repeatedly.
KeyringSlot wrap(const SecretBytes& slotKey, const SecretBytes& masterKey, std::string_view slotData)
{
    KeyringSlot slot;
    slot.nonce = crypto::randomBytes(crypto::kNonceBytes);
    slot.wrappedKey = crypto::seal(slotKey, slot.nonce, masterKey.view(), slotData);
    return slot;
}

} // namespace

KdfCost defaultKdfCost()
{
    // 64 MiB and 3 passes: about 0.4-0.6 s on a 2-core machine (bench/SealedStoreBench.cpp), in the range
    // libsodium calls "interactive" to "moderate"; the memory keeps a GPU attacker's parallelism low.
    return KdfCost{3, 64ull * 1024 * 1024};
}

// The order, spaces and line ends here are part of the format: any change makes existing documents
// fail their seal. Base64 holds no space or newline, so the fields cannot run into each other. The
// password line comes first whatever order the slots have in the file.
QByteArray SealedHeader::associatedData() const
{
    QByteArray data = "quillo_sealed_store " + QByteArray::number(version) + '\n';
    data += QByteArray(kPasswordKind) + ' ' + kKdfName + ' ' +
            QByteArray::number(quint64(password.cost.passes)) + ' ' +
            QByteArray::number(quint64(password.cost.memoryBytes)) + ' ' + base64(password.salt) + ' ' +
            base64(password.nonce) + ' ' + base64(password.wrappedKey) + '\n';
    // Adding, replacing or dropping the keyring slot changes this text, so the document must be
    // sealed again with the new header.
    if (keyring)
        data += QByteArray(kKeyringKind) + ' ' + base64(keyring->nonce) + ' ' + base64(keyring->wrappedKey) +
                '\n';
    return data;
}

SecretBytes SealedHeader::openWithPassword(std::string_view passwordText, KdfCost reference) const
{
    const KdfCost& cost = password.cost;
    // Work and memory are limited separately. With a reference of 64 MiB, a slot asking for
    // exactly 256 MiB passes the memory test and anything above it is refused.
    if (cost.work() > kMaxKdfCostFactor * reference.work() ||
        double(cost.memoryBytes) > kMaxKdfCostFactor * double(reference.memoryBytes)) {
        throw FormatError(QStringLiteral("加密的存储文件要求的密钥派生代价过高（%1 遍，%2 MiB），不会尝试。")
                              .arg(cost.passes)
                              .arg(cost.memoryBytes / (1024 * 1024)));
    }
    // The derivation repeats the cost and salt stored in the slot; `reference` serves as the limit
    // and never enters the key.
    const SecretBytes slotKey = crypto::deriveKey(passwordText, password.salt, cost);
    return unwrap(slotKey, password.nonce, password.wrappedKey, kPasswordSlotData);
}

SecretBytes SealedHeader::openWithKeyringKey(const SecretBytes& keyringKey) const
{
    if (!keyring) throw VaultLockedError();
    return unwrap(keyringKey, keyring->nonce, keyring->wrappedKey, kKeyringSlotData);
}

bool SealedHeader::operator==(const SealedHeader& other) const
{
    return associatedData() == other.associatedData();
}

// Only the start is examined, so the marker has to be the first member, which writeSealedEnvelope
// ensures. A true result does not mean that the rest is valid JSON.
bool looksSealed(std::string_view bytes)
{
    auto skipSpace = [&](size_t i) {
        while (i < bytes.size() &&
               (bytes[i] == ' ' || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\t'))
            ++i;
        return i;
    };
    size_t i = skipSpace(0);
    if (i >= bytes.size() || bytes[i] != '{') return false;
    i = skipSpace(i + 1);
    const std::string_view marker = kSealedStoreMarker;
    // `i` is at most bytes.size(), so substr cannot throw; input that ends early yields a shorter
    // piece and compares unequal. The 2 added to the marker's length covers its quotes.
    return bytes.substr(i, marker.size() + 2) == std::string("\"") + kSealedStoreMarker + "\"";
}

bool fileLooksSealed(const QString& path)
{
    // O_NONBLOCK: a pipe in the store's place must not hold this up (the store's own read refuses it).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info = {};
    char head[256];
    // Stays -1 when fstat fails or the path is no regular file, which makes the result false.
    ssize_t n = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            n = ::read(fd, head, sizeof head);
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    // The view ends at the bytes actually read, since the rest of `head` is uninitialised.
    return n > 0 && looksSealed(std::string_view(head, size_t(n)));
}

// Checks the structure without any key: a returned envelope has well-formed members of the right
// sizes, but its contents are unproven until openSealedEnvelope accepts them.
SealedEnvelope readSealedEnvelope(std::string_view bytes)
{
    Json document;
    try {
        document = parseJson(bytes);
    } catch (const FormatError& e) {
        damaged(e.message());
    }
    if (!document.is_object()) damaged(QStringLiteral("不是 JSON 对象。"));
    const std::optional<std::uint64_t> version = readCount(document, kSealedStoreMarker);
    if (*version < kSealedStoreVersion) damaged(QStringLiteral("格式版本无效。"));
    // Decided before the slots are looked at, so that a newer format with a different layout asks
    // for an upgrade instead of being called damaged.
    if (*version > kSealedStoreVersion) {
        throw FormatError(
            QStringLiteral("存储文件的加密格式（版本 %1）来自更新的 Quillo，请升级后再打开。").arg(*version));
    }

    SealedEnvelope envelope;
    envelope.header.version = kSealedStoreVersion;
    const auto slots = document.find("slots");
    if (slots == document.end() || !slots->is_array() || slots->empty() || slots->size() > kMaxSlots)
        damaged(QStringLiteral("密钥槽缺失或数量不对。"));
    // The header's password slot is not optional, so this flag is what tells a slot that was read
    // from a default one.
    bool havePassword = false;
    for (const Json& slot : *slots) {
        if (!slot.is_object()) damaged(QStringLiteral("密钥槽不是 JSON 对象。"));
        const std::string kind = readText(slot, "kind");
        // A second slot of the same kind fails its condition and falls through to the final else,
        // so a repeated slot is refused rather than replacing the first.
        if (kind == kPasswordKind && !havePassword) {
            if (readText(slot, "kdf") != kKdfName) damaged(QStringLiteral("未知的密钥派生算法。"));
            PasswordSlot& password = envelope.header.password;
            password.cost.passes = readCount(slot, "passes");
            password.cost.memoryBytes = readCount(slot, "memory_bytes");
            // libsodium's floor; the ceiling is the caller's, relative to its own cost.
            if (password.cost.passes < 1 || password.cost.memoryBytes < 8192)
                damaged(QStringLiteral("密钥派生参数无效。"));
            password.salt = decodeBase64(slot, "salt", crypto::kSaltBytes);
            password.nonce = decodeBase64(slot, "nonce", crypto::kNonceBytes);
            password.wrappedKey = decodeBase64(slot, "wrapped_key", kWrappedKeyBytes);
            havePassword = true;
        } else if (kind == kKeyringKind && !envelope.header.keyring) {
            KeyringSlot keyring;
            keyring.nonce = decodeBase64(slot, "nonce", crypto::kNonceBytes);
            keyring.wrappedKey = decodeBase64(slot, "wrapped_key", kWrappedKeyBytes);
            envelope.header.keyring = std::move(keyring);
        } else {
            // The kind comes from the file and may be very long, so the message shows at most 32
            // characters of it.
            damaged(QStringLiteral("未知或重复的密钥槽“%1”。").arg(QString::fromStdString(kind).left(32)));
        }
    }
    if (!havePassword) damaged(QStringLiteral("缺少密码槽。"));
    envelope.nonce = decodeBase64(document, "nonce", crypto::kNonceBytes);
    envelope.ciphertext = decodeBase64(document, "ciphertext", 0);
    // Exactly 16 bytes is allowed: that is the tag of an empty plaintext.
    if (size_t(envelope.ciphertext.size()) < crypto::kTagBytes) damaged(QStringLiteral("密文过短。"));
    return envelope;
}

SecretBytes openSealedEnvelope(const SealedEnvelope& envelope, const SecretBytes& masterKey)
{
    // Rebuilt from the parsed values, so white space and member order in the JSON do not affect
    // the seal. The local variable keeps the bytes alive for the view passed to open.
    const QByteArray associated = envelope.header.associatedData();
    std::optional<SecretBytes> plain =
        crypto::open(masterKey, envelope.nonce,
                     std::string_view(envelope.ciphertext.constData(), size_t(envelope.ciphertext.size())),
                     std::string_view(associated.constData(), size_t(associated.size())));
    if (!plain) damaged(QStringLiteral("内容无法通过校验（文件被改动或截断）。"));
    return std::move(*plain);
}

// The slots of `header` must already wrap this same `masterKey`. That is not checked here, and a
// mismatch would produce a file whose slots yield a key that cannot open the document.
QByteArray writeSealedEnvelope(const SealedHeader& header, const SecretBytes& masterKey,
                               std::string_view plaintext)
{
    // Drawn anew for each write because the master key stays the same between writes, and
    // repeating a nonce under one key breaks the cipher's protection.
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceBytes);
    const QByteArray associated = header.associatedData();
    const QByteArray ciphertext = crypto::seal(
        masterKey, nonce, plaintext, std::string_view(associated.constData(), size_t(associated.size())));
    const PasswordSlot& password = header.password;
    QByteArray out;
    // Base64 turns 3 bytes into 4 characters; the extra 1024 leaves room for the other members,
    // and the buffer still grows if that is too little.
    out.reserve(ciphertext.size() / 3 * 4 + 1024);
    // The JSON is joined by hand without escaping, which holds because the values are fixed names,
    // numbers and Base64.
    out +=
        "{\"" + QByteArray(kSealedStoreMarker) + "\":" + QByteArray::number(header.version) + ",\"slots\":[";
    out += "{\"kind\":\"" + QByteArray(kPasswordKind) + "\",\"kdf\":\"" + kKdfName +
           "\",\"passes\":" + QByteArray::number(quint64(password.cost.passes)) +
           ",\"memory_bytes\":" + QByteArray::number(quint64(password.cost.memoryBytes)) + ",\"salt\":\"" +
           base64(password.salt) + "\",\"nonce\":\"" + base64(password.nonce) + "\",\"wrapped_key\":\"" +
           base64(password.wrappedKey) + "\"}";
    if (header.keyring) {
        out += ",{\"kind\":\"" + QByteArray(kKeyringKind) + "\",\"nonce\":\"" +
               base64(header.keyring->nonce) + "\",\"wrapped_key\":\"" + base64(header.keyring->wrappedKey) +
               "\"}";
    }
    out += "],\"nonce\":\"" + base64(nonce) + "\",\"ciphertext\":\"";
    out += base64(ciphertext);
    out += "\"}\n";
    return out;
}

// Needs no master key, so the slow derivation can finish before wrapForPassword does the quick
// wrapping. The new salt gives the same password a different slot key each time.
NewPasswordSlot preparePasswordSlot(std::string_view password, KdfCost cost)
{
    NewPasswordSlot slot;
    slot.cost = cost;
    slot.salt = crypto::randomBytes(crypto::kSaltBytes);
    slot.slotKey = crypto::deriveKey(password, slot.salt, cost);
    return slot;
}

// Cost and salt are carried over exactly as they were used for the derivation, since
// openWithPassword has to repeat it from them.
PasswordSlot wrapForPassword(const NewPasswordSlot& slot, const SecretBytes& masterKey)
{
    KeyringSlot wrapped = wrap(slot.slotKey, masterKey, kPasswordSlotData);
    return PasswordSlot{slot.cost, slot.salt, std::move(wrapped.nonce), std::move(wrapped.wrappedKey)};
}

KeyringSlot wrapForKeyring(const SecretBytes& keyringKey, const SecretBytes& masterKey)
{
    return wrap(keyringKey, masterKey, kKeyringSlotData);
}

} // namespace quillo
