#pragma once

#include "core/screen_context.h"
#include "features/pairing/data/pairing_service.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tarvex {

struct Device;

// Shows a new QR pairing offer for as long as the screen is open and withdraws it when the
// screen closes. Says when the device that scanned this very code has paired.
class QrDisplayScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(bool waiting READ isWaiting NOTIFY offerChanged)
    Q_PROPERTY(bool hasOffer READ hasOffer NOTIFY offerChanged)
    Q_PROPERTY(QString qrText READ qrText NOTIFY offerChanged)
    Q_PROPERTY(QString addressLine READ addressLine NOTIFY offerChanged)

public:
    explicit QrDisplayScreenModel(const ScreenContext &context, QObject *parent = nullptr);
    ~QrDisplayScreenModel() override;

    bool isWaiting() const { return m_waiting; }
    bool hasOffer() const { return m_offer.has_value(); }
    const std::optional<QrPayload> &offer() const { return m_offer; }
    QString qrText() const { return m_offer ? m_offer->encode() : QString(); }
    QString addressLine() const;

    Q_INVOKABLE void back();

Q_SIGNALS:
    void offerChanged();

private:
    void makeOffer();
    void onDevicePaired(const Device &device);

    ScreenContext m_context;
    std::optional<QrPayload> m_offer;
    bool m_waiting = true;
};

// Scanning is done by the phone application; this screen only says so.
class QrScanScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
public:
    explicit QrScanScreenModel(const ScreenContext &context, QObject *parent = nullptr)
        : QObject(parent), m_context(context)
    {
    }
    Q_INVOKABLE void back();

private:
    ScreenContext m_context;
};

} // namespace tarvex
