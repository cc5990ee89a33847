#include "clipboard_images.h"

#include "features/clipboard/domain/clipboard_repository.h"
#include "util/base64.h"

#include <QBuffer>
#include <QCache>
#include <QCoreApplication>
#include <QImageReader>
#include <QMutex>
#include <QQuickAsyncImageProvider>
#include <QQuickImageResponse>
#include <QQuickTextureFactory>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <climits>

namespace tarvex {

namespace {

// Decoded pictures by item and size; the least recently used go first.
class PictureCache
{
public:
    explicit PictureCache(qsizetype bytes) : m_cache(std::max<qsizetype>(1, bytes >> 10)) {}

    QImage find(const QString &key)
    {
        QMutexLocker lock(&m_mutex);
        const QImage *image = m_cache.object(key);
        return image ? *image : QImage();
    }
    void insert(const QString &key, const QImage &image)
    {
        QMutexLocker lock(&m_mutex);
        m_cache.insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() >> 10));
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_cache.clear();
    }
    qsizetype bytes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_cache.totalCost() << 10;
    }

private:
    mutable QMutex m_mutex;
    QCache<QString, QImage> m_cache; // costs in KiB
};

QString cacheKey(const QString &id, const QSize &size)
{
    return id + QStringLiteral("/%1x%2").arg(size.width()).arg(size.height());
}

// The natural size, or smaller to fit within the requested size (a side of 0 or less: any).
QSize fitted(const QSize &natural, const QSize &requested)
{
    const QSize bound(requested.width() > 0 ? requested.width() : INT_MAX,
                      requested.height() > 0 ? requested.height() : INT_MAX);
    if (natural.width() <= bound.width() && natural.height() <= bound.height())
        return natural;
    return natural.scaled(bound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The picture of an image item's Base64 text, scaled down to fit; null when it cannot be read.
QImage decodePicture(const QByteArray &base64, const QSize &requested)
{
    std::optional<QByteArray> bytes = base64::decodeStrict(base64);
    if (!bytes || bytes->isEmpty())
        return {};
    QBuffer buffer(&*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize natural = reader.size();
    if (natural.isValid() && fitted(natural, requested) != natural)
        reader.setScaledSize(fitted(natural, requested));
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // In the format the scene graph draws, so the GUI and render threads do not convert it.
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                         : QImage::Format_RGB32);
}

// Carries a request's result to its response, queued to the response's thread. A response
// deleted before then has lost the connection, so nothing reaches freed memory.
class Notifier : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void done(const QImage &image);
};

// One request, shared by its response (the engine's image reader thread), the store read (GUI
// thread) and the decoding (a worker).
struct Request
{
    Request(QString itemId, QSize requested) : id(std::move(itemId)), size(requested) {}
    const QString id;
    const QSize size;
    std::atomic<bool> cancelled{false};
    Notifier notifier;
};

class Response : public QQuickImageResponse
{
    Q_OBJECT
public:
    explicit Response(std::shared_ptr<Request> request) : m_request(std::move(request))
    {
        connect(&m_request->notifier, &Notifier::done, this, &Response::finish,
                Qt::QueuedConnection);
        // Emitted from the GUI thread or a worker, and freed by whichever holds it last.
        m_request->notifier.moveToThread(nullptr);
    }

    QQuickTextureFactory *textureFactory() const override
    {
        return m_image.isNull() ? nullptr : QQuickTextureFactory::textureFactoryForImage(m_image);
    }
    QString errorString() const override { return m_error; }
    void cancel() override
    {
        m_request->cancelled = true;
        finish(QImage());
    }

private:
    void finish(const QImage &image)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_image = image;
        if (image.isNull())
            m_error = QStringLiteral("The clipboard item %1 holds no readable picture.").arg(m_request->id);
        Q_EMIT finished();
    }

    std::shared_ptr<Request> m_request;
    QImage m_image;
    QString m_error;
    bool m_finished = false;
};

} // namespace

struct ClipboardImages::Shared
{
    explicit Shared(qsizetype cacheBytes) : cache(cacheBytes) {}
    PictureCache cache;
    std::atomic<int> decoded{0};
    // Used on the GUI thread only, and null once the owner is gone.
    ClipboardRepository *history = nullptr;
    QThreadPool *decoders = nullptr;
};

namespace {

using Shared = ClipboardImages::Shared;

// On the GUI thread: reads the item and hands its bytes to a decoder.
void readItem(const std::shared_ptr<Shared> &shared, const std::shared_ptr<Request> &request)
{
    if (request->cancelled)
        return;
    const std::optional<ClipboardItem> item =
        shared->history ? shared->history->item(request->id) : std::nullopt;
    if (!item) {
        Q_EMIT request->notifier.done(QImage());
        return;
    }
    shared->decoders->start([shared, request, base64 = item->content] {
        if (request->cancelled)
            return;
        const QImage image = decodePicture(base64, request->size);
        if (!image.isNull()) {
            shared->cache.insert(cacheKey(request->id, request->size), image);
            ++shared->decoded;
        }
        Q_EMIT request->notifier.done(image);
    });
}

class Provider : public QQuickAsyncImageProvider
{
public:
    explicit Provider(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    // Called on the engine's image reader thread.
    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override
    {
        auto request = std::make_shared<Request>(id, requestedSize);
        auto *response = new Response(request);
        if (const QImage cached = m_shared->cache.find(cacheKey(id, requestedSize)); !cached.isNull()) {
            Q_EMIT request->notifier.done(cached);
            return response;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [shared = m_shared, request] { readItem(shared, request); },
            Qt::QueuedConnection);
        return response;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace

ClipboardImages::ClipboardImages(ClipboardRepository &history, qsizetype cacheBytes)
    : m_history(history), m_shared(std::make_shared<Shared>(cacheBytes))
{
    m_shared->history = &m_history;
    m_shared->decoders = &m_decoders;
    // One core stays free for the GUI and render work of the scrolling list.
    m_decoders.setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, 2));
    connect(&m_history, &ClipboardRepository::changed, this, [this] {
        if (m_history.isEmpty())
            m_shared->cache.clear();
    });
}

ClipboardImages::~ClipboardImages()
{
    m_shared->history = nullptr;
    m_shared->decoders = nullptr;
    m_decoders.clear();
    m_decoders.waitForDone();
}

QQuickAsyncImageProvider *ClipboardImages::makeProvider()
{
    return new Provider(m_shared);
}

qsizetype ClipboardImages::cachedBytes() const
{
    return m_shared->cache.bytes();
}

int ClipboardImages::decodedCount() const
{
    return m_shared->decoded;
}

} // namespace tarvex

#include "clipboard_images.moc"
