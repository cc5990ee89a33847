#pragma once

// Devices on loopback for the screenshot program and the screen tests: a free UDP port for the
// application's discovery to listen on, and devices answering its sweep there.

#include "shared/models/wire_types.h"
#include "util/json.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace tarvex {

inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// A device's answer to a discovery sweep, sent to the application's discovery port.
inline void announceDevice(quint16 port, const QString &id, const QString &name, const QString &platform)
{
    QUdpSocket socket;
    const Json response = Json::object({{"type", wire::kDiscoverResponse},
                                        {"deviceId", id.toStdString()},
                                        {"deviceName", name.toStdString()},
                                        {"platform", platform.toStdString()},
                                        {"version", "1.0.0"}});
    socket.writeDatagram(dumpJson(response), QHostAddress::LocalHost, port);
}

} // namespace tarvex
