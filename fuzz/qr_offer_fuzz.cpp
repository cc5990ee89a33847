// The QR offer's text. This device only shows it; the device that scans it reads it with a
// JSON parser of its own and answers with a hello (see hello_fuzz.cpp). So for any names and
// values, including texts that are not valid UTF-16, the text must be one compact JSON object
// that a general parser (nlohmann here) reads back, keys in the documented order, each value
// the UTF-8 of what was put in.
//
// Input: one flags byte, then the eight fields separated by NUL bytes: deviceId, deviceName,
// platform, ip, port (decimal), sessionId, sessionKey, appVersion. Flag bit 0 reads the text
// fields as UTF-16 (pairs of bytes, so unpaired surrogates occur) instead of UTF-8.

#include "support/fuzz_support.h"

#include "features/pairing/data/pairing_service.h"

#include <cstring>

using namespace tarvex;

namespace {

const char *const kKeys[] = {"deviceId", "deviceName", "platform", "ip",
                             "port",     "sessionId",  "sessionKey", "appVersion"};

QString textOf(QByteArrayView bytes, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(bytes);
    QString text(bytes.size() / 2, Qt::Uninitialized); // copied: the input is not aligned
    if (!text.isEmpty())
        std::memcpy(text.data(), bytes.data(), size_t(text.size()) * sizeof(QChar));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool utf16 = data[0] & 1;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
    std::vector<QByteArrayView> fields = fuzz::split(input, QByteArrayView("\0", 1));
    fields.resize(8);

    QrPayload offer;
    QString *texts[] = {&offer.deviceId, &offer.deviceName, &offer.platform, &offer.ip,
                        nullptr, &offer.sessionId, &offer.sessionKey, &offer.appVersion};
    for (int i = 0; i < 8; ++i)
        if (texts[i])
            *texts[i] = textOf(fields[size_t(i)], utf16);
    offer.port = fields[4].toByteArray().toInt();

    const QByteArray text = offer.encode().toUtf8();
    const QByteArray shown = fuzz::shown(text);
    const Json read = Json::parse(text.begin(), text.end(), nullptr, false);
    fuzz::check(!read.is_discarded() && read.is_object() && read.size() == 8,
                "the QR text is not one JSON object of eight members", shown);
    int i = 0;
    for (const auto &[key, value] : read.items()) {
        fuzz::check(key == kKeys[i], "the QR text's keys are out of order", shown);
        if (texts[i])
            fuzz::check(value.is_string()
                            && value.get<std::string>() == texts[i]->toUtf8().toStdString(),
                        "a QR text value does not read back", shown);
        else
            fuzz::check(value.is_number_integer() && value.get<int>() == offer.port,
                        "the QR text's port does not read back", shown);
        ++i;
    }
    fuzz::check(text.toStdString() == read.dump(), "the QR text is not compact JSON", shown);
    const std::optional<Json> ours = parseJsonObject(text);
    fuzz::check(ours && *ours == read, "our own reader reads the QR text otherwise", shown);
    return 0;
}
