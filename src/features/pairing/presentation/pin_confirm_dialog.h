#pragma once

#include "util/async.h"

#include <QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

namespace tarvex {

class AppRouter;
class PinQuestion;

// One PIN pairing waiting for the user's approval: the requesting device's name and the code
// both screens show. The dialog answers through it; closing it otherwise answers nothing.
class PinApprovalRequest : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made for each PIN pairing")
    Q_PROPERTY(QString deviceName READ deviceName CONSTANT)
    Q_PROPERTY(QString code READ code CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    PinApprovalRequest(QString deviceName, QString code, QObject *parent = nullptr)
        : QObject(parent), m_deviceName(std::move(deviceName)), m_code(std::move(code))
    {
    }
    QString deviceName() const { return m_deviceName; }
    QString code() const { return m_code; }
    QString message() const { return m_deviceName + QStringLiteral(" が接続しようとしています"); }

    Q_INVOKABLE void approve() { answer.complete(true); }
    Q_INVOKABLE void refuse() { answer.complete(false); }
    Q_INVOKABLE void dismiss() { answer.complete(std::nullopt); }
    // The pairing went away before the answer: the dialog closes, nothing is answered.
    void withdraw()
    {
        if (answer.isCompleted())
            return;
        Q_EMIT withdrawn();
        answer.complete(std::nullopt);
    }

    OneShot<std::optional<bool>> answer;

Q_SIGNALS:
    void withdrawn();

private:
    QString m_deviceName;
    QString m_code;
};

// Shows the approval dialog over the root stack: true (approved), false (refused) or nothing
// (closed otherwise). It has no time limit.
QCoro::Task<std::optional<bool>> showPinApprovalDialog(AppRouter *router, QString deviceName,
                                                        QString code,
                                                        std::shared_ptr<PinQuestion> question = nullptr);

// Start-up's PIN approval: waits for the root stack (checked every step, 25 times), then asks
// the user; no stack in time, or no answer, refuses.
QCoro::Task<bool> approvePinPairing(QPointer<AppRouter> router, QString code, QString deviceName,
                                    std::chrono::milliseconds step,
                                    std::shared_ptr<PinQuestion> question = nullptr);

} // namespace tarvex
