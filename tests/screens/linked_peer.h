#pragma once

#include "features/clipboard/data/clipboard_sync_service.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "screens/screen_harness.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "support/clipboard_util.h"
#include "support/node.h"
#include "util/async.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace tarvex::test {

// A device paired both ways with the application under test and connected to it, with a
// transfer service of its own that answers offers as told.
struct LinkedPeer
{
    explicit LinkedPeer(const QString &name) : node(name)
    {
        service = std::make_unique<FileTransferService>(*node.service, node.store, node.paths);
        service->init();
        QObject::connect(service.get(), &FileTransferService::incomingRequests,
                         [this](const TransferSessionPtr &s) {
                             if (!answers)
                                 return;
                             if (accepts)
                                 launch(service->acceptIncoming(s->transferId));
                             else
                                 launch(service->rejectIncoming(s->transferId));
                         });
    }
    ~LinkedPeer() { await(service->dispose()); }

    bool link(ScreenHarness &ui)
    {
        const QString key = CryptoService().generateSessionKey();
        const DeviceIdentity &app = *ui.app().providers().deviceIdentity;
        appId = app.deviceId();
        node.stored.insert(appId, Device{appId, app.deviceName(), QStringLiteral("linux"),
                                         QStringLiteral("127.0.0.1"),
                                         ui.app().providers().connectionService->listeningPort(), key,
                                         QDateTime::currentDateTime()});
        // Stored at a port nobody listens on: the application's own start-up dial would otherwise
        // cross with this one, and a message sent on the connection that loses is lost.
        if (!ui.app().providers().pairingRepository->save(node.storedAs(key, 1)))
            return false;
        if (!await(node.service->reconnect(node.stored.value(appId))))
            return false;
        // The application registers the link once it has read the last handshake message.
        return ScreenHarness::waitUntil(
            [&] { return ui.app().providers().connectionService->isConnected(node.id()); });
    }

    bool sendClipboardText(const QString &text)
    {
        return await(node.service->sendTo(appId, ClipboardSyncService::syncMessage(change("text", text))));
    }
    // The clipboard values this peer received, in order.
    QStringList clipboardTexts() const
    {
        QStringList texts;
        for (const PeerMessage &message : node.received)
            if (message.type() == QLatin1String("CLIPBOARD_SYNC"))
                texts << jsonString(message.data["payload"], "content").value_or(QString());
        return texts;
    }
    // A file of this peer's to offer.
    TransferFilePtr file(const QString &name, const QByteArray &bytes)
    {
        const QString path = node.paths.filePath(QStringLiteral("out/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        return std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces), name,
                                              bytes.size(), QStringLiteral("text/plain"), path, std::nullopt);
    }

    Node node;
    std::unique_ptr<FileTransferService> service;
    QString appId;
    bool accepts = true;
    // Off: offers stay unanswered, as while nobody is at the other device.
    bool answers = true;
};

} // namespace tarvex::test
