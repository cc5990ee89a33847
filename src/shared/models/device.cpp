#include "device.h"

#include "record_fields.h"

namespace tarvex {

using vellum::Value;

void DeviceAdapter::writeRecord(vellum::ByteWriter &writer, const Device &device) const
{
    writer.writeByte(7);
    recordfields::writeField(writer, 0, Value::text(device.deviceId));
    recordfields::writeField(writer, 1, Value::text(device.deviceName));
    recordfields::writeField(writer, 2, Value::text(device.platform));
    recordfields::writeField(writer, 3, Value::text(device.address));
    recordfields::writeField(writer, 4, Value::integer(device.port));
    recordfields::writeField(writer, 5, Value::text(device.sessionKey));
    recordfields::writeField(writer, 6, Value::dateTime(device.pairedAt));
}

Device DeviceAdapter::readRecord(vellum::ByteReader &reader) const
{
    const recordfields::Fields fields = recordfields::read(reader);
    using namespace recordfields;
    Device device;
    device.deviceId = requiredText(fields, 0, "Device", "deviceId");
    device.deviceName = requiredText(fields, 1, "Device", "deviceName");
    device.platform = requiredText(fields, 2, "Device", "platform");
    device.address = requiredText(fields, 3, "Device", "address");
    device.port = static_cast<int>(requiredInteger(fields, 4, "Device", "port"));
    device.sessionKey = requiredText(fields, 5, "Device", "sessionKey");
    device.pairedAt = requiredDateTime(fields, 6, "Device", "pairedAt");
    return device;
}

} // namespace tarvex
