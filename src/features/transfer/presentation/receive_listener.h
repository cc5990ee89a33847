#pragma once

#include "core/screen_context.h"
#include "shared/models/transfer_file.h"
#include "util/async.h"

#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// One offered transfer waiting for the user's answer, as the receive dialog shows it.
class ReceiveRequest : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made for each offer")
    Q_PROPERTY(QString transferId READ transferId CONSTANT)
    Q_PROPERTY(QString senderLine READ senderLine CONSTANT)
    Q_PROPERTY(QStringList fileLines READ fileLines CONSTANT)
    Q_PROPERTY(QString moreLine READ moreLine CONSTANT)
    Q_PROPERTY(QString totalLine READ totalLine CONSTANT)

public:
    static constexpr int kListedFiles = 5;

    ReceiveRequest(const TransferSession &session, const QString &senderName, QObject *parent = nullptr);

    QString transferId() const { return m_transferId; }
    QString senderLine() const { return m_senderLine; }
    QStringList fileLines() const { return m_fileLines; }
    QString moreLine() const { return m_moreLine; }
    QString totalLine() const { return m_totalLine; }

    // From the dialog or from outside it (a desktop notification's buttons); the first
    // answer counts.
    Q_INVOKABLE void accept() { finish(true); }
    Q_INVOKABLE void refuse() { finish(false); }
    // Closed without a choice: refused as well.
    Q_INVOKABLE void dismiss() { finish(false); }
    // The sender withdrew the offer (or it ended otherwise): the question closes, unanswered.
    void withdraw() { finish(false); }

    OneShot<bool> answer;

Q_SIGNALS:
    // The offer was answered, wherever: the dialog closes.
    void answered();

private:
    void finish(bool accepted)
    {
        if (answer.complete(accepted))
            Q_EMIT answered();
    }

    QString m_transferId;
    QString m_senderLine;
    QStringList m_fileLines;
    QString m_moreLine;
    QString m_totalLine;
};

// Around every screen for the whole run: asks the user about each offered transfer (one
// dialog at a time; an offer made while one is open is not asked about), opens the transfer
// screen after an accept, and announces each reception saved completely.
class ReceiveListener : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool dialogShowing READ isDialogShowing NOTIFY dialogShowingChanged)

public:
    explicit ReceiveListener(const ScreenContext &context, QObject *parent = nullptr);

    bool isDialogShowing() const { return m_dialogShowing; }

Q_SIGNALS:
    void dialogShowingChanged();
    // The root view opens the receive dialog over the stack for this request.
    void receiveRequested(tarvex::ReceiveRequest *request);

private:
    void onOffer(const TransferSessionPtr &session);
    void onCompleted(const TransferSessionPtr &session);
    QCoro::Task<void> ask(QString transferId, QString peerId);

    ScreenContext m_context;
    bool m_dialogShowing = false;
};

} // namespace tarvex
