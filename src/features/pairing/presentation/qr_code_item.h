#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// A QR code's modules: width × width booleans, dark = true. Empty when the text does not fit.
struct QrMatrix
{
    int width = 0;
    std::vector<bool> dark;
    bool isDark(int x, int y) const { return dark[size_t(y) * size_t(width) + size_t(x)]; }
};

// The text's UTF-8 bytes in byte mode, error correction level L, the smallest version that
// holds them.
QrMatrix encodeQr(const QString &text);

// Draws a QR code's dark modules (over a white card), each a whole number of pixels so that
// the code stays sharp at any size (no smoothing), centred with a quiet zone of four modules.
class QrCodeItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QColor darkColor READ darkColor WRITE setDarkColor NOTIFY darkColorChanged)

public:
    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    QColor darkColor() const { return m_dark; }
    void setDarkColor(const QColor &color);
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();
    void darkColorChanged();

private:
    QString m_text;
    QrMatrix m_matrix;
    QColor m_dark = Qt::black;
};

} // namespace tarvex
