#pragma once

// The benchmarks' large clipboard history: an encrypted box "clipboard_history" of 10,000 texts
// (256 B to 10 KiB) and 300 images (627 x 627 noise PNGs, ~1.5 MiB as Base64), ~500 MiB in all,
// built once in a folder and reused while its marker matches. Used by box_open_bench and
// clipboard_screen_bench.

#include "shared/models/clipboard_item.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"
#include "vellum/format.h"
#include "vellum/type_registry.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QUuid>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace tarvex::bench::history {

namespace format = vellum::format;

constexpr char kBoxName[] = "clipboard_history";
// Describes the data set; a box whose marker differs (or whose size changed) is rebuilt.
constexpr char kMarkerSuffix[] = ".bench-marker";
constexpr int kDataSetVersion = 1;
// Fixed so that every process of a run (and later runs reusing the box) share the key.
constexpr char kKeyHex[] = "9c7ac13813ebec09171f9cb5b869ef649b74d8701f62f55ebf629be9019c09cf";
constexpr uint32_t kRandomSeed = 0x7a4e5c31;

constexpr int kTextItems = 10'000;
constexpr int kImageItems = 300;
constexpr int kTotalItems = kTextItems + kImageItems;
constexpr int kTextMinBytes = 256;
constexpr int kTextMaxBytes = 9'984; // lengths are uniform, so they average 5 KiB
constexpr qsizetype kTextPoolBytes = 1 << 20;
// Noise hardly compresses, so the PNG costs about 3 bytes a pixel: 627 x 627 gives ~1.1 MiB,
// ~1.5 MiB as Base64, and with the texts the box comes to ~500 MiB.
constexpr int kImageSide = 627;
constexpr qsizetype kBatchBytes = qsizetype(32) << 20;
constexpr double kHistoryMiB = 1024.0 * 1024.0;

inline QByteArray benchKey()
{
    return QByteArray::fromHex(kKeyHex);
}

inline QString dataPath(const QString &folder)
{
    return QDir(folder).filePath(QLatin1String(kBoxName) + QLatin1String(format::kDataSuffix));
}

inline QString markerPath(const QString &folder)
{
    return QDir(folder).filePath(QLatin1String(kBoxName) + QLatin1String(kMarkerSuffix));
}

inline QByteArray noisePngBase64(std::mt19937 &random)
{
    QImage image(kImageSide, kImageSide, QImage::Format_RGB888);
    const int rowBytes = image.width() * 3;
    for (int y = 0; y < image.height(); ++y) {
        uchar *row = image.scanLine(y);
        for (int x = 0; x < rowBytes; ++x)
            row[x] = static_cast<uchar>(random());
    }
    QByteArray png;
    QBuffer device(&png);
    device.open(QIODevice::WriteOnly);
    image.save(&device, "PNG");
    const QByteArray base64 = png.toBase64();
    std::printf("  image: %dx%d noise PNG of %.2f MiB, %.2f MiB as Base64\n", kImageSide,
                kImageSide, png.size() / kHistoryMiB, base64.size() / kHistoryMiB);
    return base64;
}

inline QByteArray textPool(std::mt19937 &random)
{
    static constexpr char kAlphabet[] = "etaoinshrdlucmfwypvbgkqjxz      ETAOIN.,;:!?0123456789\n";
    std::uniform_int_distribution<int> pick(0, int(sizeof kAlphabet) - 2);
    QByteArray pool(kTextPoolBytes, Qt::Uninitialized);
    for (char &c : pool)
        c = kAlphabet[pick(random)];
    return pool;
}

// Makes the items of the history in order, images spread evenly among the texts.
class ItemSource
{
public:
    ItemSource()
        : m_random(kRandomSeed), m_pool(textPool(m_random)), m_image(noisePngBase64(m_random)),
          m_start(QDateTime::currentDateTime().addSecs(-kTotalItems))
    {
    }

    ClipboardItem item(int index)
    {
        const bool image = isImage(index);
        ClipboardItem item;
        item.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        item.contentType = clipboardContentTypeName(image ? ClipboardContentType::image
                                                          : ClipboardContentType::text);
        // All images share one buffer here; each is still written as its own frame.
        item.content = image ? m_image : text();
        if (image)
            item.mimeType = QStringLiteral("image/png");
        item.createdAt = m_start.addSecs(index);
        return item;
    }

private:
    static bool isImage(int index)
    {
        return (index + 1) * kImageItems / kTotalItems != index * kImageItems / kTotalItems;
    }

    QByteArray text()
    {
        std::uniform_int_distribution<qsizetype> length(kTextMinBytes, kTextMaxBytes);
        const qsizetype size = length(m_random);
        std::uniform_int_distribution<qsizetype> offset(0, m_pool.size() - size);
        return QByteArray(m_pool.constData() + offset(m_random), size);
    }

    std::mt19937 m_random;
    QByteArray m_pool;
    QByteArray m_image;
    QDateTime m_start;
};

inline Status writeItems(vellum::Box &box)
{
    ItemSource source;
    std::vector<std::pair<vellum::Key, vellum::Value>> batch;
    qsizetype batchBytes = 0;
    for (int i = 0; i < kTotalItems; ++i) {
        ClipboardItem item = source.item(i);
        batchBytes += item.content.size();
        const QString id = item.id;
        batch.emplace_back(id, vellum::Value::record(std::move(item)));
        if (batchBytes < kBatchBytes && i + 1 < kTotalItems)
            continue;
        if (Status written = box.putAll(batch); !written)
            return written;
        batch.clear();
        batchBytes = 0;
    }
    return Status::success();
}

inline QByteArray markerText(qint64 fileSize)
{
    return QStringLiteral("version=%1 texts=%2 images=%3 side=%4 bytes=%5\n")
        .arg(kDataSetVersion)
        .arg(kTextItems)
        .arg(kImageItems)
        .arg(kImageSide)
        .arg(fileSize)
        .toUtf8();
}

inline bool isBoxReady(const QString &folder)
{
    const QFileInfo data(dataPath(folder));
    QFile marker(markerPath(folder));
    if (!data.exists() || !marker.open(QIODevice::ReadOnly))
        return false;
    return marker.readAll() == markerText(data.size());
}

inline void registerAdapters()
{
    vellum::TypeRegistry::global().registerAdapter(std::make_shared<ClipboardItemAdapter>());
}

inline std::shared_ptr<vellum::AesCipher> makeCipher()
{
    auto cipher = vellum::AesCipher::create(benchKey());
    if (!cipher) {
        std::fprintf(stderr, "Cannot make the cipher: %s\n", qPrintable(cipher.error()));
        std::exit(1);
    }
    return cipher.value();
}

inline bool buildBox(const QString &folder)
{
    QFile::remove(markerPath(folder));
    QFile::remove(dataPath(folder));
    QFile::remove(QDir(folder).filePath(QLatin1String(kBoxName)
                                        + QLatin1String(format::kCompactionSuffix)));
    registerAdapters();
    auto box = vellum::Box::open({folder, QLatin1String(kBoxName), makeCipher()});
    Status written = box ? writeItems(*box.value()) : box.status();
    if (!written) {
        std::fflush(stdout);
        std::fprintf(stderr, "Cannot build the box: %s\n", qPrintable(written.error()));
        return false;
    }
    box.value()->close();
    QFile marker(markerPath(folder));
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && marker.write(markerText(QFileInfo(dataPath(folder)).size())) > 0;
}

// The size of the ready box in bytes, building it first when needed; -1 on failure.
inline qint64 ensureBox(const QString &folder)
{
    std::printf("Box: %s\n", qPrintable(dataPath(folder)));
    if (isBoxReady(folder)) {
        std::printf("  reusing the box built earlier (its marker matches)\n");
    } else {
        std::printf("  building %d text and %d image items...\n", kTextItems, kImageItems);
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        if (!buildBox(folder))
            return -1;
        std::printf("  built in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const qint64 size = QFileInfo(dataPath(folder)).size();
    std::printf("  file size: %lld bytes (%.1f MiB)\n", size, size / kHistoryMiB);
    return size;
}

} // namespace tarvex::bench::history
