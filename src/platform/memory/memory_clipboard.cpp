#include "memory_clipboard.h"

namespace tarvex::platform {

Result<std::optional<QString>> MemoryClipboard::readText()
{
    if (!m_readError.isEmpty())
        return Status::failure(m_readError);
    return m_text;
}

Result<QByteArray> MemoryClipboard::readImage()
{
    if (!m_readError.isEmpty())
        return Status::failure(m_readError);
    ++m_imageReads;
    return m_image;
}

Status MemoryClipboard::writeText(const QString &text)
{
    if (!m_writeError.isEmpty())
        return Status::failure(m_writeError);
    m_text = text;
    m_image.clear();
    m_secret = false;
    Q_EMIT changed();
    return {};
}

void MemoryClipboard::writeSecretText(const QString &text)
{
    m_text = text;
    m_image.clear();
    m_secret = true;
    Q_EMIT changed();
}

Status MemoryClipboard::writeImage(const QByteArray &png)
{
    if (!m_writeError.isEmpty())
        return Status::failure(m_writeError);
    if (!png.startsWith("\x89PNG\r\n\x1a\n"))
        return Status::failure(QStringLiteral("the data is not a PNG image"));
    m_text.reset();
    m_image = png;
    m_secret = false;
    Q_EMIT changed();
    return {};
}

void MemoryClipboard::writeBoth(const QString &text, const QByteArray &png)
{
    m_text = text;
    m_image = png;
    m_secret = false;
    Q_EMIT changed();
}

} // namespace tarvex::platform
