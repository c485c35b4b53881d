#pragma once

#include "app/common/Crypto.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

// The sealed store file: one JSON document holding a format version, the key slots, a nonce and the
// ciphertext of exactly the plain store document.
//
//   {"quillo_sealed_store":1,
//    "slots":[{"kind":"password","kdf":"argon2id13","passes":3,"memory_bytes":67108864,
//              "salt":"<16 bytes>","nonce":"<24 bytes>","wrapped_key":"<48 bytes>"},
//             {"kind":"keyring","nonce":"<24 bytes>","wrapped_key":"<48 bytes>"}],
//    "nonce":"<24 bytes>","ciphertext":"<document + 16-byte tag>"}
//
// Binary members are Base64. A random 256-bit master key seals the document (XChaCha20-Poly1305, a fresh
// nonce per write); each slot wraps that master key under its own key: the password slot under the
// Argon2id key of the password, the keyring slot under a random key kept in the desktop's keyring. The
// version and every slot member are the associated data of the document's seal, so a changed header fails
// like a changed ciphertext. Every size is checked before anything is decoded or derived.
namespace quillo {

inline constexpr int kSealedStoreVersion = 1;
// The first member of every sealed file, how a store file is told to be sealed before it is parsed.
inline constexpr char kSealedStoreMarker[] = "quillo_sealed_store";

// The default cost of the password slot: one derivation takes about half a second on the machines the app
// is made for, a store asking for more than kMaxKdfCostFactor times that is refused before deriving.
crypto::KdfCost defaultKdfCost();
inline constexpr double kMaxKdfCostFactor = 4.0;

struct PasswordSlot
{
    crypto::KdfCost cost;
    QByteArray salt;
    QByteArray nonce;
    QByteArray wrappedKey;
};

struct KeyringSlot
{
    QByteArray nonce;
    QByteArray wrappedKey;
};

// The header of a sealed file: what opens its master key. Copyable and immutable once read, so a worker
// thread may open a slot while the store goes on.
struct SealedHeader
{
    int version = kSealedStoreVersion;
    PasswordSlot password; // always there: the password always opens the store
    std::optional<KeyringSlot> keyring;

    // The header's associated data: a fixed text of the version and every slot member.
    QByteArray associatedData() const;

    // The master key through the password slot. Raises FormatError, before any derivation, when the slot
    // asks for more than kMaxKdfCostFactor times `reference` (a hostile file must not take the machine
    // for minutes), and WrongPasswordError when the password does not open it. Slow: call it off the UI
    // thread.
    crypto::SecretBytes openWithPassword(std::string_view password, crypto::KdfCost reference) const;
    // The master key through the keyring slot; WrongPasswordError when `keyringKey` does not open it and
    // VaultLockedError when there is no keyring slot. Fast.
    crypto::SecretBytes openWithKeyringKey(const crypto::SecretBytes& keyringKey) const;

    bool operator==(const SealedHeader& other) const;
};

struct SealedEnvelope
{
    SealedHeader header;
    QByteArray nonce;
    QByteArray ciphertext;
};

// Whether the bytes are a sealed file (they begin with the marker member, white space allowed); cheap, reads
// a few bytes. Anything else is a plain store document.
bool looksSealed(std::string_view bytes);

// Whether the file at `path` begins as a sealed one: reads its first bytes only (a regular file, opened
// without waiting). False for a missing or unreadable file, which its own read then reports.
bool fileLooksSealed(const QString& path);

// Reads a sealed file; FormatError naming what is wrong (not JSON, a newer version, a missing or misshapen
// member, a size that does not fit).
SealedEnvelope readSealedEnvelope(std::string_view bytes);

// The plaintext of the envelope under `masterKey`; FormatError when it does not open (a damaged or changed
// file, or another key).
crypto::SecretBytes openSealedEnvelope(const SealedEnvelope& envelope, const crypto::SecretBytes& masterKey);

// The file's bytes for `plaintext` sealed under `masterKey` with a fresh nonce.
QByteArray writeSealedEnvelope(const SealedHeader& header, const crypto::SecretBytes& masterKey,
                               std::string_view plaintext);

// A password slot about to be made: the salt, cost and derived key of a new password. Slow to make
// (one derivation): prepare it off the UI thread, then hand it to the store.
struct NewPasswordSlot
{
    crypto::KdfCost cost;
    QByteArray salt;
    crypto::SecretBytes slotKey;
};
NewPasswordSlot preparePasswordSlot(std::string_view password, crypto::KdfCost cost);

PasswordSlot wrapForPassword(const NewPasswordSlot& slot, const crypto::SecretBytes& masterKey);
KeyringSlot wrapForKeyring(const crypto::SecretBytes& keyringKey, const crypto::SecretBytes& masterKey);

} // namespace quillo
