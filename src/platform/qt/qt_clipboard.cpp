#include "qt_clipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QMimeData>

namespace tarvex::platform {

namespace {

const QString kPng = QStringLiteral("image/png");
const QString kPasswordManagerHint = QStringLiteral("x-kde-passwordManagerHint");

QClipboard *systemClipboard()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                         : nullptr;
}

Status noClipboard()
{
    return Status::failure(QStringLiteral("no clipboard: the program runs without a display"));
}

} // namespace

QtClipboard::QtClipboard(QObject *parent) : Clipboard(parent)
{
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return;
    connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard)
            return;
        m_text.reset();
        Q_EMIT changed();
    });
    // These platforms announce changes made by other programs too (X11 through XFixes;
    // Wayland only while the window has focus, and the newest copy when it regains it).
    // Elsewhere (macOS) changes by others are only seen by reading.
    const QString platform = QGuiApplication::platformName();
    m_notifiesChanges = platform == QLatin1String("xcb") || platform == QLatin1String("offscreen")
        || platform.startsWith(QLatin1String("wayland"));
    m_keepsText = platform == QLatin1String("xcb");
}

bool QtClipboard::followsFocus() const
{
    return systemClipboard() && QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

Result<std::optional<QString>> QtClipboard::readText()
{
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return noClipboard();
    if (m_text)
        return m_text;
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::optional<QString>();
    QString text = data->text();
    if (m_keepsText && !text.isEmpty())
        m_text = text;
    return std::optional<QString>(std::move(text));
}

bool QtClipboard::holdsSecret()
{
    QClipboard *clipboard = systemClipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    return data && data->hasFormat(kPasswordManagerHint)
        && data->data(kPasswordManagerHint).trimmed() == "secret";
}

Result<QByteArray> QtClipboard::readImage()
{
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return noClipboard();
    const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return QByteArray();
    // Most programs offer PNG themselves; take those bytes as they are rather than decoding
    // and encoding a large image again.
    if (data->hasFormat(kPng))
        return data->data(kPng);
    if (!data->hasImage())
        return QByteArray();
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        return Status::failure(QStringLiteral("the clipboard image cannot be decoded"));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return Status::failure(QStringLiteral("cannot encode the clipboard image as PNG: %1")
                                   .arg(writer.errorString()));
    return png;
}

Status QtClipboard::writeText(const QString &text)
{
    m_text.reset();
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return noClipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    return {};
}

Status QtClipboard::writeImage(const QByteArray &png)
{
    m_text.reset();
    QClipboard *clipboard = systemClipboard();
    if (!clipboard)
        return noClipboard();
    QImage image;
    if (!image.loadFromData(png, "png"))
        return Status::failure(QStringLiteral("the data is not a PNG image"));
    auto *data = new QMimeData;
    // The PNG bytes serve readers that ask for PNG without encoding again; the decoded image
    // serves those that ask for other image formats.
    data->setImageData(image);
    data->setData(kPng, png);
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return {};
}

} // namespace tarvex::platform
