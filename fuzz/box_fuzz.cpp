// Any bytes as a box file: opening it must not crash, must keep no more live keys than the
// file holds good frames, must cut the file exactly after its last good frame, and the file
// it leaves must open again unchanged.
//
// Input: one flags byte, then the file.
//   bit 0: repair checksums. Random bytes almost never carry a right CRC-32, so without this
//          the fuzzer would only ever see the first frame refused. Each frame that the length
//          fields mark out gets the checksum it needs.
//   bit 1: encrypted box under a fixed key. With bit 0 also set, each frame's value is taken
//          as plaintext and encrypted here (the fuzzer cannot make AES-CBC padding itself).
// The application's record codecs are registered, so stored devices and clipboard items are
// decoded as the application decodes them.

#include "support/fuzz_support.h"

#include "shared/models/clipboard_item.h"
#include "shared/models/device.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"
#include "vellum/format.h"
#include "vellum/frame.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

using namespace tarvex;
using namespace tarvex::vellum;

namespace {

const QString kName = QStringLiteral("fuzzed");

// A folder in memory where there is one: the box syncs what it sets aside to disk, which on a
// real disk would make every input cost milliseconds.
QString scratchTemplate()
{
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                   : QDir::tempPath();
    return base + QStringLiteral("/tarvex-box-fuzz-XXXXXX");
}

struct Setup
{
    Setup() : folder(scratchTemplate())
    {
        fuzz::initApplication();
        check(folder.isValid(), "a temporary folder");
        auto &registry = TypeRegistry::global();
        registry.registerAdapter(std::make_shared<DeviceAdapter>());
        registry.registerAdapter(std::make_shared<ClipboardItemAdapter>());
        QByteArray key(format::kAesKeySize, '\0');
        for (int i = 0; i < key.size(); ++i)
            key[i] = char(i * 13 + 5);
        cipher = AesCipher::create(key).value();
    }
    static void check(bool ok, const char *what) { fuzz::check(ok, what); }

    QTemporaryDir folder;
    std::shared_ptr<AesCipher> cipher;
};

Setup &setup()
{
    static Setup *only = new Setup(); // kept for the process
    return *only;
}

// The size of the frame key at the start of a frame's body, or -1 when it is not a key.
qsizetype keySize(const char *body, qsizetype size)
{
    if (size >= 1 + 4 && uint8_t(body[0]) == format::kIntegerKey)
        return 1 + 4;
    if (size >= 2 && uint8_t(body[0]) == format::kTextKey && size >= 2 + uint8_t(body[1]))
        return 2 + uint8_t(body[1]);
    return -1;
}

// Gives every frame the length fields mark out the checksum it needs (and, for an encrypted
// box, its value encrypted from the plaintext in the input). Bytes after the last whole frame
// stay as they are: a torn tail.
QByteArray repaired(QByteArrayView input, AesCipher *cipher)
{
    QByteArray out;
    qsizetype offset = 0;
    const uint32_t seed = cipher ? cipher->keyChecksum() : 0;
    while (input.size() - offset >= format::kLengthSize) {
        const qint64 length = frameLength(input.data() + offset);
        if (length < format::kMinFrameLength || offset + length > input.size())
            break;
        const qsizetype start = out.size();
        const char *body = input.data() + offset + format::kLengthSize;
        const qsizetype bodySize = length - format::kLengthSize - format::kChecksumSize;
        const qsizetype key = keySize(body, bodySize);
        out.append(input.data() + offset, format::kLengthSize);
        if (cipher && key >= 0 && bodySize > key) {
            out.append(body, key);
            cipher->encrypt(body + key, bodySize - key, out);
        } else {
            out.append(body, bodySize);
        }
        const qsizetype newLength = out.size() - start + format::kChecksumSize;
        qToLittleEndian(uint32_t(newLength), out.data() + start);
        char crc[format::kChecksumSize];
        qToLittleEndian(frameChecksum(out.constData() + start, newLength - format::kChecksumSize, seed),
                        crc);
        out.append(crc, format::kChecksumSize);
        offset += length;
    }
    out.append(input.data() + offset, input.size() - offset);
    return out;
}

struct GoodPrefix
{
    int frames = 0;
    qint64 bytes = 0;
};

// The whole frames with a right checksum from the start of the file: all that a box may load.
GoodPrefix goodPrefix(const QByteArray &file, uint32_t seed)
{
    GoodPrefix prefix;
    while (file.size() - prefix.bytes >= format::kLengthSize) {
        const char *frame = file.constData() + prefix.bytes;
        const qint64 length = frameLength(frame);
        if (length < format::kMinFrameLength || prefix.bytes + length > file.size()
            || frameLength(frame + length - format::kChecksumSize)
                   != frameChecksum(frame, length - format::kChecksumSize, seed))
            break;
        ++prefix.frames;
        prefix.bytes += length;
    }
    return prefix;
}

void removeBoxFiles(const QString &folder)
{
    QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Setup &s = setup();
    const bool repair = data[0] & 1;
    const bool encrypted = data[0] & 2;
    AesCipher *cipher = encrypted ? s.cipher.get() : nullptr;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    const QByteArray file = repair ? repaired(input, cipher) : input.toByteArray();

    const QString folder = s.folder.path();
    removeBoxFiles(folder);
    const QString path = QDir(folder).filePath(kName + QLatin1String(format::kDataSuffix));
    {
        QFile out(path);
        fuzz::check(out.open(QIODevice::WriteOnly) && out.write(file) == file.size(),
                    "the box file is written");
    }

    const GoodPrefix prefix = goodPrefix(file, cipher ? cipher->keyChecksum() : 0);
    std::vector<Key> keys;
    qint64 end = 0;
    {
        Result<std::unique_ptr<Box>> box = Box::open({folder, kName, s.cipher && encrypted ? s.cipher : nullptr});
        if (!box)
            return 0; // a frame that checks but does not decode: refused, nothing cut
        Box &opened = *box.value();
        fuzz::check(opened.size() <= prefix.frames, "more live keys than good frames in the file");
        if (opened.setAsidePath().isEmpty()) {
            fuzz::check(opened.writePosition() == prefix.bytes,
                        "the file is not cut right after its last good frame",
                        QByteArray::number(opened.writePosition()) + " != " + QByteArray::number(prefix.bytes));
        } else {
            fuzz::check(encrypted && opened.size() == 0 && opened.writePosition() == 0,
                        "a file set aside leaves an empty box");
        }
        fuzz::check(int(opened.values().size()) == opened.size(), "a live value cannot be read");
        keys = opened.keys();
        end = opened.writePosition();
    }
    // What the first open left is whole: it opens again as it is.
    Result<std::unique_ptr<Box>> again = Box::open({folder, kName, s.cipher && encrypted ? s.cipher : nullptr});
    fuzz::check(again.ok(), "the file left by a first open does not open again",
                again.ok() ? QByteArray() : again.error().toUtf8());
    fuzz::check(again.value()->keys() == keys, "a second open finds other keys");
    fuzz::check(again.value()->writePosition() == end && again.value()->setAsidePath().isEmpty(),
                "a second open cuts or sets aside again");
    return 0;
}
