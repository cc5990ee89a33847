#include "qr_code_item.h"

#include <QPainter>
#include <QQuickWindow>

#include <qrencode.h>

#include <cmath>
#include <memory>

namespace tarvex {

QrMatrix encodeQr(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()),
                          0, QR_ECLEVEL_L),
        &QRcode_free);
    QrMatrix matrix;
    if (!code)
        return matrix;
    matrix.width = code->width;
    matrix.dark.resize(size_t(code->width) * size_t(code->width));
    for (size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0; // bit 0: the module is dark
    return matrix;
}

QrCodeItem::QrCodeItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
    setFillColor(Qt::transparent); // the white card beneath shows through
}

void QrCodeItem::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_matrix = encodeQr(text);
    update();
    Q_EMIT textChanged();
}

void QrCodeItem::setDarkColor(const QColor &color)
{
    if (color == m_dark)
        return;
    m_dark = color;
    update();
    Q_EMIT darkColorChanged();
}

void QrCodeItem::paint(QPainter *painter)
{
    // Painted in device pixels so that a module is a whole number of them on any screen.
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int side = int(std::floor(std::min(width(), height()) * ratio));
    painter->save();
    painter->scale(1.0 / ratio, 1.0 / ratio);
    painter->setRenderHint(QPainter::Antialiasing, false);
    if (m_matrix.width > 0) {
        // A quiet zone of four modules on every side, as readers expect.
        const int module = std::max(1, side / (m_matrix.width + 8));
        const int offsetX = (int(width() * ratio) - module * m_matrix.width) / 2;
        const int offsetY = (int(height() * ratio) - module * m_matrix.width) / 2;
        for (int y = 0; y < m_matrix.width; ++y)
            for (int x = 0; x < m_matrix.width; ++x)
                if (m_matrix.isDark(x, y))
                    painter->fillRect(offsetX + x * module, offsetY + y * module, module, module, m_dark);
    }
    painter->restore();
}

} // namespace tarvex
