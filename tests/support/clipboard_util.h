#pragma once

#include "features/clipboard/data/clipboard_watcher.h"

#include <QBuffer>
#include <QColor>
#include <QImage>

namespace tarvex::test {

inline ClipboardChange change(const char *type, const QString &content, const char *mime = nullptr)
{
    return {QString::fromUtf8(type), content,
            mime ? std::optional<QString>(QString::fromUtf8(mime)) : std::nullopt};
}

// A PNG with varied pixels, so that it is longer than the fingerprinted 256 bytes; images of
// other colours or sizes differ in those bytes.
inline QByteArray noisyPng(QColor colour, int width = 32, int height = 32)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            image.setPixel(x, y, colour.rgb() ^ (noise >> 8 & 0x3f3f3f));
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

} // namespace tarvex::test
