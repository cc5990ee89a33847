#include "shared/models/clipboard_item.h"
#include "shared/models/device.h"
#include "support/test_util.h"
#include "vellum/byte_reader.h"
#include "vellum/byte_writer.h"
#include "vellum/errors.h"

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::vellum;
using tarvex::test::fromHex;

namespace {

class RecordCodecsTest : public ::testing::Test
{
protected:
    RecordCodecsTest()
    {
        registry.registerAdapter(std::make_shared<DeviceAdapter>());
        registry.registerAdapter(std::make_shared<ClipboardItemAdapter>());
    }

    QByteArray encode(const Value &value)
    {
        ByteWriter writer(registry);
        writer.writeValue(value);
        return writer.take();
    }
    Value decode(const QByteArray &bytes)
    {
        ByteReader reader(bytes.constData(), bytes.size(), registry);
        return reader.readValue();
    }
    // The decode error's message, or empty when the bytes decode.
    QString decodeError(const QByteArray &bytes)
    {
        try {
            decode(bytes);
        } catch (const FormatError &error) {
            return error.message();
        }
        return {};
    }

    TypeRegistry registry;
};

QByteArray text(const char *utf8)
{
    QByteArray bytes("\x04", 1);
    const uint32_t size = uint32_t(qstrlen(utf8));
    bytes.append(reinterpret_cast<const char *>(&size), 4);
    return bytes + utf8;
}

QByteArray dateTimeField(const char *msDoubleHex)
{
    return QByteArray("\x12", 1) + fromHex(msDoubleHex) + QByteArray("\x00", 1);
}

} // namespace

TEST_F(RecordCodecsTest, RecordsRoundTrip)
{
    const Device device{QStringLiteral("0b0c5c1e-7e0b-4a43-9c1e-0c6a1d7a2b11"),
                        QStringLiteral("Pixel 8"), QStringLiteral("android"),
                        QStringLiteral("192.168.1.20"), 41235,
                        QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
                        QDateTime::fromMSecsSinceEpoch(1700000000123)};
    const Value readDevice = decode(encode(Value::record(device)));
    ASSERT_NE(readDevice.as<Device>(), nullptr);
    EXPECT_EQ(*readDevice.as<Device>(), device);
    EXPECT_EQ(readDevice.as<Device>()->port, 41235);

    const ClipboardItem copied{QStringLiteral("id-1"), QStringLiteral("url"),
                               QByteArray("https://例え.jp/"), std::nullopt, std::nullopt,
                               QDateTime::fromMSecsSinceEpoch(1700000000999)};
    const ClipboardItem received{QStringLiteral("id-2"), QStringLiteral("image"), QByteArray("iVBORw0KGgo="),
                                 QStringLiteral("image/png"), QStringLiteral("相手"),
                                 QDateTime::fromMSecsSinceEpoch(1)};
    for (const ClipboardItem &item : {copied, received}) {
        const QByteArray bytes = encode(Value::record(item));
        EXPECT_EQ(bytes.left(2), fromHex("2106")); // tag 33, six fields
        const Value read = decode(bytes);
        ASSERT_NE(read.as<ClipboardItem>(), nullptr);
        EXPECT_EQ(*read.as<ClipboardItem>(), item);
    }
}

TEST_F(RecordCodecsTest, NullOptionalFieldsAndMissingFieldsReadAsNull)
{
    // A ClipboardItem written with only fields 0, 1, 2 and 5.
    const QByteArray bytes = fromHex("2104") + QByteArray("\x00", 1) + text("x") + QByteArray("\x01", 1)
                             + text("text") + QByteArray("\x02", 1) + text("hello")
                             + QByteArray("\x05", 1) + dateTimeField("00b08756febc7842");
    const Value read = decode(bytes);
    ASSERT_NE(read.as<ClipboardItem>(), nullptr);
    EXPECT_EQ(read.as<ClipboardItem>()->mimeType, std::nullopt);
    EXPECT_EQ(read.as<ClipboardItem>()->sourceDevice, std::nullopt);
    EXPECT_EQ(read.as<ClipboardItem>()->contentText(), QStringLiteral("hello"));
}

TEST_F(RecordCodecsTest, UnknownFieldIndexIsIgnored)
{
    const QByteArray bytes = fromHex("2107") + QByteArray("\x00", 1) + text("x") + QByteArray("\x01", 1)
                             + text("text") + QByteArray("\x02", 1) + text("hello")
                             + QByteArray("\x03\x00\x04\x00", 4) + QByteArray("\x05", 1)
                             + dateTimeField("00b08756febc7842") + QByteArray("\x09", 1) + text("extra");
    const Value read = decode(bytes);
    ASSERT_NE(read.as<ClipboardItem>(), nullptr);
    EXPECT_EQ(read.as<ClipboardItem>()->id, QStringLiteral("x"));
}

TEST_F(RecordCodecsTest, BadRecordsFailWithTheirErrors)
{
    QByteArray device = encode(Value::record(Device{QStringLiteral("d"), QStringLiteral("n"),
                                                    QStringLiteral("p"), QStringLiteral("a"), 41235,
                                                    QStringLiteral("k"), QDateTime::currentDateTime()}));
    // Drop field 5 (sessionKey, "\x05" + text "k") and lower the count to 6.
    QByteArray withoutKey = device;
    const qsizetype at = withoutKey.indexOf(QByteArray("\x05\x04\x01\x00\x00\x00k", 7));
    ASSERT_GT(at, 0);
    withoutKey.remove(at, 7);
    withoutKey[1] = 6;

    struct Case { const char *what; QByteArray bytes; QString error; };
    const Case cases[] = {
        {"required field missing", withoutKey, QStringLiteral("Device.sessionKey: expected text, found another kind of value.")},
        {"cut short", device.left(device.size() - 3), QStringLiteral("Not enough bytes available.")},
        {"empty", QByteArray(), QStringLiteral("Not enough bytes available.")},
        {"unknown record tag", fromHex("2a00"), QStringLiteral("Cannot read, unknown typeId: 42. Did you forget to register an adapter?")},
        {"reserved tag", fromHex("05"), QStringLiteral("Cannot read, unknown typeId: 5. Did you forget to register an adapter?")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeError(c.bytes), c.error) << c.what;
}

TEST_F(RecordCodecsTest, DateTimesDropSubMillisecondsTowardsNegativeInfinity)
{
    struct Case { double stored; int64_t ms; };
    const Case cases[] = {{1700000000123.7, 1700000000123}, {-1.5, -2}, {42.0, 42}};
    for (const Case &c : cases) {
        QByteArray bytes("\x12", 1);
        bytes.append(reinterpret_cast<const char *>(&c.stored), 8);
        bytes.append('\x00');
        const Value read = decode(bytes);
        ASSERT_NE(read.asDateTime(), nullptr);
        EXPECT_EQ(read.asDateTime()->msSinceEpoch, c.ms) << c.stored;
        EXPECT_FALSE(read.asDateTime()->isUtc);
    }
}
