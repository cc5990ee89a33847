#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <memory>

class QQuickAsyncImageProvider;

namespace tarvex {

class ClipboardRepository;

// The pictures of the history's image items, for "image://clipboard/<item id>" in QML. A
// history may hold hundreds of megabytes of images, so nothing is decoded before a row asks:
// the item's Base64 bytes are read from the store on the GUI thread (the store is not
// thread-safe, and reading one item is a file read and a decryption), then decoded from Base64
// and PNG and scaled to the requested size on a worker thread. Decoded pictures are kept in a
// cache bounded by kCacheBytes. A request for an item whose content cannot be decoded fails
// (the Image shows its error state).
//
// Made once by start-up, on the GUI thread. Providers handed to an engine may outlive it: their
// requests then fail.
class ClipboardImages : public QObject
{
    Q_OBJECT
public:
    static inline const QString kProviderId = QStringLiteral("clipboard");
    static constexpr qsizetype kCacheBytes = qsizetype(32) << 20;

    explicit ClipboardImages(ClipboardRepository &history, qsizetype cacheBytes = kCacheBytes);
    ~ClipboardImages() override;

    // A provider for one QML engine, which takes ownership of it.
    QQuickAsyncImageProvider *makeProvider();

    // What the cache holds now, in bytes of decoded pixels, and how many pictures were decoded.
    qsizetype cachedBytes() const;
    int decodedCount() const;

    struct Shared;

private:
    ClipboardRepository &m_history;
    std::shared_ptr<Shared> m_shared;
    QThreadPool m_decoders;
};

} // namespace tarvex
