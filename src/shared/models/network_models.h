#pragma once

#include "util/json.h"

#include <QDateTime>
#include <QString>

namespace tarvex {

// A decrypted message from a connected peer: the id its connection is registered under and
// the inner message with its "type" and "payload".
struct PeerMessage
{
    QString deviceId;
    Json data;

    QString type() const { return jsonString(data, "type").value_or(QString()); }
    // The payload object ({} when the message has none), without a copy.
    const Json &payload() const
    {
        static const Json kNone = Json::object();
        const auto it = data.is_object() ? data.find("payload") : data.end();
        return it != data.end() ? *it : kNone;
    }
};

// A device seen on the LAN by discovery.
struct DiscoveredDevice
{
    QString deviceId;
    QString deviceName;
    QString platform;
    QString address; // IPv4, dotted
    QDateTime lastSeen;
};

// A QR pairing offer waiting for the peer that scans it.
struct PendingPairing
{
    QString sessionId; // 8 characters
    QString sessionKey;
};

} // namespace tarvex
