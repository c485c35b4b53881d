#include "app/vault/LocalStore.h"

#include "app/common/Crypto.h"
#include "app/common/Errors.h"
#include "app/common/Json.h"
#include "app/common/SafeFile.h"
#include "app/common/Text.h"
#include "app/vault/SealedEnvelope.h"
#include "app/vault/VaultText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

namespace quillo {

namespace {

const QString kDirectoryName = QStringLiteral("tessaro");
const QString kFileName = QStringLiteral("tessaro_storage.json");

QString storeFileIn(const QString& applicationDirectory)
{
    return applicationDirectory + QLatin1Char('/') + kDirectoryName + QLatin1Char('/') + kFileName;
}

const QString kWhat = QStringLiteral("存储文件");

// The most a store file may hold, read or written: above every store an import can make (an import file
// is capped at 64 MiB and the store keeps the active vault twice, escaped), far below what would exhaust
// memory.
constexpr qint64 kStoreLimitBytes = 4 * kImportReadLimitBytes;

QString tooLargeText(const QString& path)
{
    return QStringLiteral("存储文件 %1 超过 %2 MiB，不会读取它。")
        .arg(path)
        .arg(kStoreLimitBytes / (1024 * 1024));
}

// The identity of a missing file: no real file has inode 0.
constexpr FileIdentity kNoFile = {};

FileIdentity identityOnDisk(const QString& path) { return fileIdentityOf(path).value_or(kNoFile); }

// Memory of its own for the bytes of one read. A large file goes into anonymous memory populated in one
// step: in a fresh process a heap buffer would take a page fault for every page the read fills, which
// costs about as much as the read itself. Unlike a mapping of the file, this memory cannot vanish when
// someone shrinks the file.
class ReadBuffer
{
public:
    explicit ReadBuffer(size_t capacity) : m_capacity(capacity)
    {
        if (capacity >= kPopulateFrom) {
            void* data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (data != MAP_FAILED) {
                m_mapped = static_cast<char*>(data);
                return;
            }
        }
        m_heap.resize(qsizetype(capacity));
    }
    ~ReadBuffer()
    {
        if (m_mapped) ::munmap(m_mapped, m_capacity);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* data() { return m_mapped ? m_mapped : m_heap.data(); }
    size_t capacity() const { return m_capacity; }
    void setSize(size_t size) { m_size = size; }
    std::string_view text() const { return {m_mapped ? m_mapped : m_heap.constData(), m_size}; }

private:
    // Below this, about 170 accounts, the heap's pages are mostly there already.
    static constexpr size_t kPopulateFrom = 64 * 1024;

    size_t m_capacity;
    size_t m_size = 0;
    char* m_mapped = nullptr;
    QByteArray m_heap;
};

struct FileContent
{
    std::unique_ptr<ReadBuffer> buffer;
    FileIdentity identity;
    bool changedWhileRead = false;
};

class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { ::close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

private:
    int m_fd;
};

[[noreturn]] void failRead(const QString& path, int error)
{
    throw StateError(
        QStringLiteral("无法读取存储文件 %1：%2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// One read of the store file into memory of its own (a mapping would end the process with SIGBUS when
// someone shrinks the file in place meanwhile); absent when it does not exist. The file is opened without
// waiting and refused before a byte is read unless it is a regular file within the limit; it counts as
// changed when its identity after the read differs from the one before or the bytes read are not its size.
std::optional<FileContent> readOnce(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    refuseNonRegularFile(path, kWhat); // before the open: opening a device can do something of its own
    // O_NONBLOCK: should a pipe take the file's place meanwhile, the open does not wait for a writer.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        failRead(path, errno);
    }
    const Descriptor file(fd);
    refuseNonRegularDescriptor(fd, path, kWhat);
    const std::optional<FileIdentity> before = fileIdentityOfDescriptor(fd);
    if (!before) failRead(path, errno);
    if (before->size > kStoreLimitBytes) throw StateError(tooLargeText(path));

    FileContent content;
    content.identity = *before;
    // One byte more than the size, to see a file that grew meanwhile.
    content.buffer = std::make_unique<ReadBuffer>(size_t(before->size) + 1);
    ReadBuffer& buffer = *content.buffer;
    size_t done = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.capacity() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failRead(path, errno);
        }
        if (n == 0) break;
        done += size_t(n);
        if (done == buffer.capacity()) break;
    }
    buffer.setSize(done);
    const std::optional<FileIdentity> after = fileIdentityOfDescriptor(fd);
    content.changedWhileRead = !after || *after != *before || done != size_t(before->size);
    return content;
}

// Reads the store file; absent when it does not exist. A file that changed while it was read (someone
// wrote it in place) is read once more, then refused.
std::optional<FileContent> readIfExists(const QString& path)
{
    for (int attempt = 0;; ++attempt) {
        std::optional<FileContent> content = readOnce(path);
        if (!content || !content->changedWhileRead) return content;
        if (attempt == 1)
            throw StateError(QStringLiteral("存储文件 %1 在读取时被其他程序改动，请稍后重试。").arg(path));
    }
}

} // namespace

struct LocalStore::Private
{
    DirectoryProvider directory;
    std::optional<QString> fixedFile;
    Migration migration;
    std::shared_ptr<const StoreDocument> cached;
    // The file the cached document was read from, when it is that file's content unchanged (neither
    // created nor migrated in memory).
    std::optional<FileIdentity> cachedFrom;
    // The file as this process last read or wrote it (kNoFile: there was none), beside the cached document.
    // Another writer's file differs: a change then starts from that file, never from the cached copy.
    FileIdentity seen;
    bool writable = true;
    bool staleFilesRemoved = false;
    // Protection at rest. `header` is the header of the sealed file as last read or written (absent: the file
    // is plain); `masterKey` is held while unlocked. The file decides: a plain file reads plain, a sealed
    // one needs the key.
    std::optional<SealedHeader> header;
    std::optional<crypto::SecretBytes> masterKey;
    crypto::KdfCost kdfCost = defaultKdfCost();
    // The store file with its links followed, fixed at the first resolution: the lock and every write
    // then meet the same real file.
    mutable std::optional<QString> resolved;

    std::optional<QString> filePath() const
    {
        if (resolved) return resolved;
        std::optional<QString> path = fixedFile;
        if (!path) {
            const std::optional<QString> base = directory ? directory() : std::nullopt;
            if (!base || base->isEmpty()) return std::nullopt;
            path = storeFileIn(*base);
        }
        resolved = resolveFilePath(*path);
        return resolved;
    }

    QString requireFilePath() const
    {
        const std::optional<QString> path = filePath();
        if (!path) throw StateError(QStringLiteral("Unable to get application support directory"));
        return *path;
    }

    void write(const StoreDocument& document)
    {
        if (!writable) throw StateError(QStringLiteral("保险库未锁定，不能写入。"));
        QByteArray bytes = dumpJson(document, 2);
        if (header) {
            // Sealed after the dump and before the write: the file and its temporary hold only the envelope.
            if (!masterKey) {
                crypto::wipe(bytes);
                throw VaultLockedError();
            }
            QByteArray sealed = writeSealedEnvelope(
                *header, *masterKey, std::string_view(bytes.constData(), size_t(bytes.size())));
            crypto::wipe(bytes);
            bytes = std::move(sealed);
        }
        if (bytes.size() > kStoreLimitBytes) {
            throw StateError(QStringLiteral("保险库超过 %1 MiB，无法保存。请删除一些账户后重试。")
                                 .arg(kStoreLimitBytes / (1024 * 1024)));
        }
        const QString path = requireFilePath();
        makePrivateDirectories(QFileInfo(path).absolutePath());
        seen = writeFileAtomically(path, bytes, kWhat);
    }

    // Drops the cached document when the file is no longer the one this process last read or wrote: a copy
    // put over it in place, another writer's file renamed over it (one let in after the lock file was
    // removed), so that the next change is applied to that file instead of replacing it unseen.
    void dropIfChangedOnDisk()
    {
        if (!cached || !writable) return;
        const std::optional<QString> path = filePath();
        if (path && identityOnDisk(*path) == seen) return;
        cached.reset();
        cachedFrom.reset();
    }

    // The plaintext of a sealed file (absent for a plain one), with the held key. A file sealed under another
    // master key than the held one (the password changed by another process) locks the store.
    std::optional<crypto::SecretBytes> openIfSealed(std::string_view bytes)
    {
        if (!looksSealed(bytes)) {
            header.reset();
            return std::nullopt;
        }
        SealedEnvelope envelope = readSealedEnvelope(bytes);
        crypto::makeProcessUndumpable();
        const bool sameHeader = header && *header == envelope.header;
        header = envelope.header;
        if (!masterKey) throw VaultLockedError();
        if (!sameHeader) {
            // Another header may still wrap the same master key (a keyring slot added elsewhere); the
            // document's seal says whether it does.
            try {
                return openSealedEnvelope(envelope, *masterKey);
            } catch (const FormatError&) {
                masterKey.reset();
                throw VaultLockedError();
            }
        }
        return openSealedEnvelope(envelope, *masterKey);
    }

    // The document as it is now, for a protection change: read again when the file changed on disk.
    std::shared_ptr<const StoreDocument> currentForChange()
    {
        if (!writable) throw StateError(QStringLiteral("保险库未锁定，不能写入。"));
        dropIfChangedOnDisk();
        return ensureLoaded();
    }

    // Writes `document` under a new header and key; on failure the previous ones stay.
    void writeWith(const StoreDocument& document, std::optional<SealedHeader> nextHeader,
                   std::optional<crypto::SecretBytes> nextKey)
    {
        std::swap(header, nextHeader);
        std::swap(masterKey, nextKey);
        try {
            write(document);
        } catch (...) {
            std::swap(header, nextHeader);
            std::swap(masterKey, nextKey);
            throw;
        }
        cachedFrom.reset();
    }

    // Forgets the decrypted document: its strings are wiped when no reader holds it any more.
    void dropDecrypted()
    {
        if (cached && cached.use_count() == 1) wipeStrings(const_cast<StoreDocument&>(*cached));
        cached.reset();
        cachedFrom.reset();
    }

    static void wipeStrings(StoreDocument& value)
    {
        if (value.is_string()) {
            std::string& text = value.get_ref<std::string&>();
            crypto::wipe(text.data(), text.size());
        } else if (value.is_structured()) {
            for (auto& element : value)
                wipeStrings(element);
        }
    }

    // Loads and migrates the file; a failure leaves nothing cached, so the next access tries again.
    // Only a writable store (one whose process holds the lock) creates the file, persists a migration or
    // clears leftovers; a reader keeps all of that in memory, so a read never writes.
    const std::shared_ptr<const StoreDocument>& ensureLoaded()
    {
        if (writable && !staleFilesRemoved) {
            removeStaleTemporaryFiles(requireFilePath());
            staleFilesRemoved = true;
        }
        if (cached) return cached;
        const QString path = requireFilePath();
        std::optional<FileContent> content = readIfExists(path);
        const bool created = !content;
        std::string_view text = created ? std::string_view("{}") : content->buffer->text();
        // A sealed file is opened here and parsed below like a plain one; the plaintext stays in guarded
        // memory and is wiped once parsed.
        const std::optional<crypto::SecretBytes> plain = created ? std::nullopt : openIfSealed(text);
        if (plain) text = plain->view();
        if (created) header.reset(); // a store made anew is plain until protected
        std::optional<StoreDocument> parsed = parseWellFormedJson(text);
        if (!parsed) {
            // Malformed UTF-8 fails the load with its own message.
            decodeUtf8Strict(QByteArray::fromRawData(text.data(), qsizetype(text.size())));
            parsed = parseJson(text);
        }
        auto document = std::make_shared<StoreDocument>(std::move(*parsed));
        if (!document->is_object()) throw FormatError(QStringLiteral("Invalid local storage"));
        // A sealed file rewritten by another tool (its members reordered) must never be taken for an empty
        // plain store and overwritten.
        if (!plain && document->contains(kSealedStoreMarker))
            throw FormatError(
                QStringLiteral("存储文件是加密的保险库，但它的格式被其他程序改动过，无法打开。"));
        const bool migrated = migration && migration(*document);
        seen = created ? kNoFile : content->identity;
        if (writable && (created || migrated)) write(*document);
        cached = std::move(document);
        cachedFrom = created || migrated ? std::nullopt : std::optional<FileIdentity>(content->identity);
        return cached;
    }

    // The document without the members `leftOut`, read anew and not kept, for a store that does not write and
    // has nothing cached; any other case, and a text only the full load reads or explains, or one the
    // migration changes (it may need what was left out), takes the full load.
    std::shared_ptr<const StoreDocument> loadWithout(const std::vector<std::string>& leftOut)
    {
        if (cached || writable) return ensureLoaded();
        std::optional<FileContent> content = readIfExists(requireFilePath());
        if (!content || looksSealed(content->buffer->text())) return ensureLoaded();
        std::optional<StoreDocument> parsed = parseWellFormedJsonWithout(content->buffer->text(), leftOut);
        if (!parsed || !parsed->is_object() || parsed->contains(kSealedStoreMarker) ||
            (migration && migration(*parsed)))
            return ensureLoaded();
        return std::make_shared<const StoreDocument>(std::move(*parsed));
    }
};

LocalStore::LocalStore(DirectoryProvider directory, Migration migration) : d(std::make_unique<Private>())
{
    d->directory = std::move(directory);
    d->migration = std::move(migration);
}

LocalStore::LocalStore(StoreFile file, Migration migration) : d(std::make_unique<Private>())
{
    d->fixedFile = QFileInfo(file.path).absoluteFilePath();
    d->migration = std::move(migration);
}

LocalStore::~LocalStore() = default;

LocalStore::DirectoryProvider LocalStore::appDataDirectory()
{
    return []() -> std::optional<QString> {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (path.isEmpty()) return std::nullopt;
        return path;
    };
}

LocalStore::DirectoryProvider LocalStore::fixedDirectory(const QString& path)
{
    return [path]() -> std::optional<QString> { return path; };
}

void LocalStore::setWritable(bool writable)
{
    // Read again, now under the lock, unless the cached document is still exactly the file's content: the
    // app reads its store before claiming it and need not parse it twice.
    if (writable && !d->writable && d->cached) {
        const std::optional<QString> path = d->filePath();
        const std::optional<FileIdentity> now = path ? fileIdentityOf(*path) : std::nullopt;
        if (!d->cachedFrom || !now || *now != *d->cachedFrom) {
            d->cached.reset();
            d->cachedFrom.reset();
        }
    }
    d->writable = writable;
}

bool LocalStore::isWritable() const { return d->writable; }

std::optional<QString> LocalStore::filePath() const { return d->filePath(); }

LocalStore::Protection LocalStore::protection()
{
    sealedHeader();
    return d->header ? Protection::sealed : Protection::plain;
}

bool LocalStore::isLocked() { return protection() == Protection::sealed && !d->masterKey; }

std::optional<SealedHeader> LocalStore::sealedHeader()
{
    // The cached document is the file's content: its header is known. Otherwise a few bytes of the file tell
    // whether it is sealed, and only then is the header read (no key needed).
    d->dropIfChangedOnDisk();
    if (d->cached) return d->header;
    const QString path = d->requireFilePath();
    // A plain store (most of them) is told by its first bytes, not read whole twice at start.
    std::optional<FileContent> content;
    if (fileLooksSealed(path)) content = readIfExists(path);
    if (!content || !looksSealed(content->buffer->text())) {
        d->header.reset();
        return std::nullopt;
    }
    // A header sealed anew elsewhere replaces the known one; the held key is tried at the next read.
    d->header = readSealedEnvelope(content->buffer->text()).header;
    crypto::makeProcessUndumpable();
    return d->header;
}

void LocalStore::setKdfCost(crypto::KdfCost cost) { d->kdfCost = cost; }

crypto::KdfCost LocalStore::kdfCost() const { return d->kdfCost; }

void LocalStore::unlock(crypto::SecretBytes masterKey)
{
    if (masterKey.size() != crypto::kKeyBytes) throw WrongPasswordError();
    // Tried on the file before it is kept: a key that does not open the document is refused.
    std::optional<crypto::SecretBytes> previous = std::move(d->masterKey);
    d->masterKey = std::move(masterKey);
    d->cached.reset();
    d->cachedFrom.reset();
    try {
        d->ensureLoaded();
    } catch (const VaultLockedError&) {
        d->masterKey.reset();
        throw WrongPasswordError();
    } catch (...) {
        d->masterKey = std::move(previous);
        throw;
    }
}

void LocalStore::unlockWithPassword(std::string_view password)
{
    const std::optional<SealedHeader> header = sealedHeader();
    if (!header) return; // a plain store needs no unlock
    unlock(header->openWithPassword(password, d->kdfCost));
}

void LocalStore::lock()
{
    d->masterKey.reset();
    d->dropDecrypted();
    forgetLastVaultText();
}

void LocalStore::protect(const NewPasswordSlot& slot)
{
    const std::shared_ptr<const StoreDocument> document = d->currentForChange();
    if (d->header) throw StateError(QStringLiteral("保险库已经加密。"));
    crypto::SecretBytes masterKey = crypto::randomSecret(crypto::kKeyBytes);
    std::optional<SealedHeader> header(std::in_place);
    header->password = wrapForPassword(slot, masterKey);
    crypto::makeProcessUndumpable();
    d->writeWith(*document, std::move(header), std::move(masterKey));
}

void LocalStore::changePassword(const NewPasswordSlot& slot, const crypto::SecretBytes* keyringKey)
{
    const std::shared_ptr<const StoreDocument> document = d->currentForChange();
    if (!d->header) throw StateError(QStringLiteral("保险库没有加密。"));
    // A new master key, not the old one wrapped anew: whoever kept the old wrapped key (a backup of the
    // file, a copy of the old password) cannot open what is written from now on.
    crypto::SecretBytes masterKey = crypto::randomSecret(crypto::kKeyBytes);
    std::optional<SealedHeader> header(std::in_place);
    header->password = wrapForPassword(slot, masterKey);
    if (keyringKey) header->keyring = wrapForKeyring(*keyringKey, masterKey);
    d->writeWith(*document, std::move(header), std::move(masterKey));
}

void LocalStore::unprotect(const crypto::SecretBytes& masterKey)
{
    if (isLocked()) unlock(masterKey.copy());
    const std::shared_ptr<const StoreDocument> document = d->currentForChange();
    if (!d->header) return;
    if (!d->masterKey || !(masterKey == *d->masterKey)) throw WrongPasswordError();
    d->writeWith(*document, std::nullopt, std::nullopt);
}

void LocalStore::addKeyringSlot(const crypto::SecretBytes& keyringKey)
{
    const std::shared_ptr<const StoreDocument> document = d->currentForChange();
    if (!d->header) throw StateError(QStringLiteral("保险库没有加密。"));
    std::optional<SealedHeader> header = d->header;
    header->keyring = wrapForKeyring(keyringKey, *d->masterKey);
    d->writeWith(*document, std::move(header), d->masterKey->copy());
}

void LocalStore::removeKeyringSlot()
{
    const std::shared_ptr<const StoreDocument> document = d->currentForChange();
    if (!d->header || !d->header->keyring) return;
    // The same header without its keyring slot (built afresh: a copy then a reset trips g++ 12's
    // uninitialised-use warning).
    std::optional<SealedHeader> header(std::in_place);
    header->version = d->header->version;
    header->password = d->header->password;
    d->writeWith(*document, std::move(header), d->masterKey->copy());
}

std::optional<QString> LocalStore::defaultFilePath()
{
    const std::optional<QString> base = appDataDirectory()();
    if (!base) return std::nullopt;
    return resolveFilePath(storeFileIn(*base));
}

// Both operations finish before they return: the file I/O is synchronous on the calling thread, so a
// change can never overtake an earlier one and a read always sees the changes requested before it.
QCoro::Task<std::shared_ptr<const StoreDocument>> LocalStore::readDocument() { co_return d->ensureLoaded(); }

QCoro::Task<std::shared_ptr<const StoreDocument>>
LocalStore::readDocumentWithout(std::vector<std::string> leftOut)
{
    co_return d->loadWithout(leftOut);
}

QCoro::Task<> LocalStore::updateDocument(Change change)
{
    d->dropIfChangedOnDisk();
    const std::shared_ptr<const StoreDocument> current = d->ensureLoaded();
    auto next = std::make_shared<StoreDocument>(*current); // a deep copy: nested values are copied too
    change(*next);
    d->write(*next);
    d->cached = std::move(next);
    d->cachedFrom.reset();
    co_return;
}

} // namespace quillo
