#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tarvex {

namespace platform {
class ColorScheme;
}

// The light and dark colour sets derived from the seed colour #2563EB, and which one is in
// use: it follows the desktop's light/dark preference. Screens bind to these colours (through
// the shared card, button and field components) instead of repeating styling.
class AppTheme : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ isDark NOTIFY changed)
    Q_PROPERTY(QColor seed READ seed CONSTANT)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor surfaceVariant READ surfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor connected READ connected NOTIFY changed)
    Q_PROPERTY(QColor disconnected READ disconnected NOTIFY changed)
    Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY changed)
    Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface NOTIFY changed)
    Q_PROPERTY(QColor inversePrimary READ inversePrimary NOTIFY changed)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    // Screens keep their content to this width, centred, so that lines stay readable on a
    // wide window.
    Q_PROPERTY(int contentMaxWidth READ contentMaxWidth CONSTANT)
    Q_PROPERTY(int buttonRadius READ buttonRadius CONSTANT)
    Q_PROPERTY(int fieldRadius READ fieldRadius CONSTANT)
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)

public:
    static constexpr QRgb kSeed = 0xFF2563EB;

    // The process-wide theme that QML sees; follows scheme (nothing: always light).
    static AppTheme &instance();
    static AppTheme *create(QQmlEngine *, QJSEngine *);
    void follow(platform::ColorScheme *scheme);

    bool isDark() const { return m_dark; }
    void setDark(bool dark);
    QColor seed() const { return QColor::fromRgba(kSeed); }
    QColor primary() const { return pick(0x2563EB, 0xB4C5FF); }
    QColor onPrimary() const { return pick(0xFFFFFF, 0x002A78); }
    QColor primaryContainer() const { return pick(0xDCE1FF, 0x0040A8); }
    QColor onPrimaryContainer() const { return pick(0x00174B, 0xDCE1FF); }
    QColor background() const { return pick(0xF7F8FD, 0x121318); }
    QColor surface() const { return pick(0xFEFBFF, 0x1B1B21); }
    QColor surfaceVariant() const { return pick(0xE1E2EC, 0x44464F); }
    QColor onSurface() const { return pick(0x1B1B1F, 0xE4E2E6); }
    QColor onSurfaceVariant() const { return pick(0x44464F, 0xC5C6D0); }
    QColor outline() const { return pick(0x757780, 0x8F9099); }
    QColor outlineVariant() const { return pick(0xC5C6D0, 0x44464F); }
    QColor error() const { return pick(0xBA1A1A, 0xFFB4AB); }
    QColor connected() const { return pick(0x1E9E4A, 0x5BD27E); }
    // At least 3:1 against the surface, as a state cue must be.
    QColor disconnected() const { return pick(0x757780, 0x8F9099); }
    QColor inverseSurface() const { return pick(0x303034, 0xE4E2E6); }
    QColor inverseOnSurface() const { return pick(0xF2F0F4, 0x303034); }
    QColor inversePrimary() const { return pick(0xB4C5FF, 0x2563EB); }
    int cardRadius() const { return 16; }
    int contentMaxWidth() const { return 720; }
    int buttonRadius() const { return 14; }
    int fieldRadius() const { return 12; }
    QString iconFont() const { return QStringLiteral("Material Icons"); }

Q_SIGNALS:
    void changed();

private:
    // Private: QML must take the one instance (create()), not make its own.
    AppTheme() = default;
    QColor pick(QRgb light, QRgb dark) const { return QColor::fromRgb(m_dark ? dark : light); }

    bool m_dark = false;
    QPointer<platform::ColorScheme> m_scheme;
    QMetaObject::Connection m_follow;
};

} // namespace tarvex
