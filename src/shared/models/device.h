#pragma once

#include "shared/models/wire_types.h"
#include "vellum/type_registry.h"

#include <QDateTime>
#include <QString>

namespace tarvex {

// A paired peer, stored in the box "devices" under its deviceId.
struct Device
{
    QString deviceId;
    QString deviceName;
    QString platform;
    QString address; // last known IPv4 address, dotted
    int port = wire::kPeerPort;
    QString sessionKey; // Base64 of the 32-byte session key
    QDateTime pairedAt; // local time

    bool operator==(const Device &) const = default;
};

// Codec of Device records: type id 0 (tag 32), seven indexed fields.
class DeviceAdapter : public vellum::TypedAdapter<Device>
{
public:
    static constexpr int kTypeId = 0;
    int typeId() const override { return kTypeId; }

protected:
    void writeRecord(vellum::ByteWriter &writer, const Device &device) const override;
    Device readRecord(vellum::ByteReader &reader) const override;
};

} // namespace tarvex
