// Writes the seed corpora of the fuzz targets from the application's own encoders: hellos and
// messages built as the services build them, a real box file written by Box, the QR offer and
// discovery datagrams as this device makes them. Run it into fuzz/corpus/ after a change of a
// wire or file format:  fuzz_seeds fuzz/corpus
//
// Each seed is prefixed with its target's flags byte where the target has one (see the header
// comment of each *_fuzz.cpp).

#include "support/fuzz_support.h"

#include "features/pairing/data/network_scanner.h"
#include "platform/memory/fixed_network_interfaces.h"
#include "features/pairing/data/pairing_service.h"
#include "shared/models/clipboard_item.h"
#include "shared/models/device.h"
#include "shared/models/transfer_file.h"
#include "shared/services/peer_connection.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"
#include "vellum/format.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace tarvex;

namespace {

// Set once by main before the first seed is written; write() builds each path from it.
QString g_root;

// Puts the bytes under root/target/name, making the folder when it is missing and replacing an
// older seed of that name. A failed open or a short write ends the program through check.
void write(const char *target, const char *name, const QByteArray &bytes)
{
    const QString folder = QDir(g_root).filePath(QLatin1String(target));
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QLatin1String(name)));
    fuzz::check(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size(), "a seed is written");
}

// QByteArray(1, flags) makes one byte of that value, so flags 0 still puts a NUL byte in front and
// the payload's first byte is not taken for the flags.
QByteArray flagged(char flags, const QByteArray &bytes)
{
    return QByteArray(1, flags) + bytes;
}

// Adds no line end: callers that need one append it, and in the peer_line seeds a following \x01
// marks the next line as one the target seals.
QByteArray line(const Json &message)
{
    return dumpJson(message);
}

Json selfPayload(const fuzz::Device &d)
{
    Json payload = Json::object();
    payload["deviceId"] = jsonText(d.identity.deviceId());
    payload["deviceName"] = jsonText(d.identity.deviceName());
    payload["platform"] = "linux";
    return payload;
}

// Callers add what their mode needs, such as sessionId or publicKey. The device name mixes scripts
// so that byte and character counts differ: 12 bytes of UTF-8, but 6 UTF-16 units.
Json hello(const QString &deviceId, const char *mode)
{
    Json message = Json::object();
    message["type"] = "HELLO";
    message["deviceId"] = jsonText(deviceId);
    message["deviceName"] = "居間のMac";
    message["platform"] = "macos";
    message["mode"] = mode;
    return message;
}

Json clipboardSync(const char *type, const QString &content)
{
    Json payload = Json::object();
    payload["contentType"] = type;
    payload["content"] = jsonText(content);
    // Compared as std::string because == on two char pointers would compare addresses. Any type
    // but "image" gets a JSON null here, so the key is present either way.
    payload["mimeType"] = std::string(type) == "image" ? Json("image/png") : Json();
    return peerMessage("CLIPBOARD_SYNC", payload);
}

// Shared by the request and the transfer_meta seeds. The sizes cover an ordinary file, an empty
// one and 2^53 + 1, which a double cannot hold: read through one, it would come back as
// 9007199254740992.
std::vector<TransferFile> sampleFiles()
{
    return {
        TransferFile(QStringLiteral("f1"), QStringLiteral("report.pdf"), 48213,
                     QStringLiteral("application/pdf"), std::nullopt, std::nullopt),
        TransferFile(QStringLiteral("f2"), QStringLiteral("写真 2024.jpg"), 0,
                     QStringLiteral("image/jpeg"), std::nullopt, QStringLiteral("holiday/day 1")),
        TransferFile(QStringLiteral("f3"), QStringLiteral("notes.txt"), 9007199254740993,
                     TransferFile::kDefaultMimeType, std::nullopt, QStringLiteral(".")),
    };
}

Json transferRequest()
{
    Json files = Json::array();
    for (const TransferFile &file : sampleFiles())
        files.push_back(file.toMeta());
    Json payload = Json::object();
    payload["transferId"] = "9b0c7d3e-1f2a-4b5c-8d9e-0a1b2c3d4e5f";
    payload["files"] = files;
    payload["totalSize"] = 48213;
    return peerMessage("FILE_TRANSFER_REQUEST", payload);
}

// Carries the same transferId as transferRequest() and the fileId of its first file, so the two
// seeds belong to one transfer. The 21 sample bytes become 28 base64 characters, without padding.
Json fileChunk()
{
    Json payload = Json::object();
    payload["transferId"] = "9b0c7d3e-1f2a-4b5c-8d9e-0a1b2c3d4e5f";
    payload["fileId"] = "f1";
    payload["offset"] = 1048576;
    payload["data"] = QByteArray("%PDF-1.7 sample bytes").toBase64().toStdString();
    return peerMessage("FILE_CHUNK", payload);
}

void jsonSeeds(const fuzz::Device &peer)
{
    write("json", "hello_pin", line(hello(peer.identity.deviceId(), "pair-pin")));
    write("json", "clipboard_text", line(clipboardSync("text", QStringLiteral("こんにちは \"quoted\"\n\ttab"))));
    write("json", "transfer_request", line(transferRequest()));
    write("json", "file_chunk", line(fileChunk()));
    write("json", "reconnect_challenge",
          line(peerMessage("RECONNECT_CHALLENGE", Json::object({{"nonce", "q8Xb3yQ0Zt1m5Kd2Rj9wAA"}}))));
    // The number forms a reader can get wrong: u is 2^64 - 1, beyond a signed 64-bit integer, big
    // is close to the largest double, and z is a negative zero.
    write("json", "numbers", R"({"i":-12,"u":18446744073709551615,"f":0.5,"e":-1.25e-7,"big":1e308,"z":-0.0})");
    write("json", "escapes", R"({"s":"\" \\ \/ \b\f\n\r\t \u0001 \u00e9 \ud83d\ude00","n":null,"t":true,"a":[[],{}]})");
    // Blanks around every token and a CR LF at the end, with the key k given twice, first as an
    // array and then as an object.
    write("json", "spaced", " { \"k\" : [ 1 , 2 ] , \"k\" : { } } \r\n");
}

void transferMetaSeeds()
{
    int n = 0;
    // Names run from meta_1 to meta_3 in the order of sampleFiles(). The temporary string behind
    // qPrintable lives until the whole call ends, so write() may use the pointer.
    for (const TransferFile &file : sampleFiles())
        write("transfer_meta", qPrintable(QStringLiteral("meta_%1").arg(++n)), line(file.toMeta()));
    write("transfer_meta", "meta_hostile",
          R"({"fileId":"x","fileName":"..\\..\\etc/passwd","fileSize":12,"mimeType":null,"relativePath":"a/../../b"})");
}

// Writes a box named seed in the folder and returns the bytes of its data file; a null cipher
// gives the plain form. boxSeeds() registers the adapters for the two record types before it calls
// this.
QByteArray boxFile(const QString &folder, std::shared_ptr<vellum::AesCipher> cipher)
{
    using vellum::Value;
    {
        // The box lives only in this inner block, so it is destroyed before its file is read back
        // below.
        auto opened = vellum::Box::open({folder, QStringLiteral("seed"), cipher});
        fuzz::check(opened.ok(), "the seed box opens");
        std::unique_ptr<vellum::Box> box = std::move(opened.value());
        const tarvex::Device device{QStringLiteral("3f2b8c1e-0d4a-4e6b-9c7d-1a2b3c4d5e6f"),
                                    QStringLiteral("Work laptop"), QStringLiteral("linux"),
                                    QStringLiteral("192.168.1.23"), 41235, fuzz::fixedKeyText(1),
                                    QDateTime::fromMSecsSinceEpoch(1700000000000)};
        const ClipboardItem item{QStringLiteral("c1"), QStringLiteral("text"), QByteArray("copied text"),
                                 std::nullopt, QStringLiteral("Work laptop"),
                                 QDateTime::fromMSecsSinceEpoch(1700000100000)};
        // Covers string and integer keys, two record types and the plain value kinds, then removes
        // key 7 again so that the file has a deletion in it too. The && chain stops at the first
        // step that fails.
        fuzz::check(box->put(device.deviceId, Value::record(device)).ok()
                        && box->put(QStringLiteral("c1"), Value::record(item)).ok()
                        && box->put(7u, Value::integer(42)).ok()
                        && box->put(QStringLiteral("auto_sync"), Value::boolean(true)).ok()
                        && box->put(QStringLiteral("name"), Value::text(QStringLiteral("Tarvex (linux)"))).ok()
                        && box->put(QStringLiteral("when"), Value::dateTime(QDateTime::fromMSecsSinceEpoch(5)))
                               .ok()
                        && box->remove(7u).ok(),
                    "the seed box is written");
    }
    QFile file(QDir(folder).filePath(QStringLiteral("seed") + QLatin1String(vellum::format::kDataSuffix)));
    fuzz::check(file.open(QIODevice::ReadOnly), "the seed box is read");
    return file.readAll();
}

void boxSeeds()
{
    vellum::TypeRegistry::global().registerAdapter(std::make_shared<DeviceAdapter>());
    vellum::TypeRegistry::global().registerAdapter(std::make_shared<ClipboardItemAdapter>());
    // One folder for each box: both are named seed, so in a shared folder the second would open
    // the first one's file.
    QTemporaryDir plainDir;
    QTemporaryDir encryptedDir;
    const QByteArray plain = boxFile(plainDir.path(), nullptr);
    QByteArray key(vellum::format::kAesKeySize, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(i * 13 + 5); // the key box_fuzz.cpp uses
    const QByteArray encrypted = boxFile(encryptedDir.path(), vellum::AesCipher::create(key).value());
    write("box", "plain", flagged(0, plain));
    // Five bytes short, so that the file breaks off before the end of what was written last.
    write("box", "plain_torn", flagged(0, plain.left(plain.size() - 5)));
    write("box", "plain_repaired", flagged(1, plain));
    write("box", "encrypted", flagged(2, encrypted));
    // With both bits the harness encrypts each frame's value itself: the plain frames serve.
    write("box", "encrypted_repaired", flagged(3, plain));
}

void helloSeeds(const fuzz::Device &peer)
{
    Json qr = hello(peer.identity.deviceId(), "pair");
    qr["sessionId"] = "fz12ab34";
    // Left unsealed in the seed, behind a \x01 on the line after the hello.
    const QByteArray inner = line(clipboardSync("text", QStringLiteral("from the scanner")));
    write("hello", "qr_pairing", flagged(0, line(qr) + "\n\x01" + inner + "\n"));

    Json pin = hello(peer.identity.deviceId(), "pair-pin");
    // Only the public half goes into the seed; the key pair is a temporary and is gone after this
    // statement.
    pin["publicKey"] = jsonText(peer.crypto.publicKeyBase64(peer.crypto.generateEphemeralKeyPair()));
    write("hello", "pin_pairing", flagged(1, line(pin) + "\n"));

    // Uses a fixed id, while the unknown_device seed below sends the same mode with this peer's
    // own id.
    Json reconnect = hello(QStringLiteral("fz-stored-device"), "reconnect");
    write("hello", "reconnect", flagged(2, line(reconnect) + "\n\x02" + line(fileChunk()) + "\n"));
    write("hello", "unknown_device", flagged(2, line(hello(peer.identity.deviceId(), "reconnect")) + "\n"));
    write("hello", "not_json", flagged(0, "HELLO there\n"));
}

void qrSeeds(const fuzz::Device &self)
{
    const QrPayload offer{self.identity.deviceId(), self.identity.deviceName(), QStringLiteral("linux"),
                          QStringLiteral("192.168.1.23"), 41235, QStringLiteral("fz12ab34"),
                          fuzz::fixedKeyText(1), QStringLiteral("1.0.0")};
    // The order must stay that of the field list in qr_offer_fuzz.cpp, which assigns the parts by
    // position: index 4 is the port, read as decimal digits.
    const QString fields[] = {offer.deviceId, offer.deviceName, offer.platform, offer.ip,
                              QString::number(offer.port), offer.sessionId, offer.sessionKey,
                              offer.appVersion};
    QByteArray utf8;
    QByteArray utf16;
    for (const QString &field : fields) {
        // Puts a NUL before each field but the first. The test looks at the bytes so far, so it
        // relies on deviceId not being empty; otherwise the later fields would move up by one.
        if (!utf8.isEmpty()) {
            utf8 += '\0';
            utf16 += '\0';
        }
        utf8 += field.toUtf8();
        utf16 += field == fields[4] ? field.toUtf8()
                                    : QByteArray(reinterpret_cast<const char *>(field.utf16()),
                                                 field.size() * 2);
    }
    write("qr_offer", "offer", flagged(0, utf8));
    write("qr_offer", "offer_utf16", flagged(1, utf16));
    write("json", "qr_offer", offer.encode().toUtf8());
}

void discoverySeeds(fuzz::Device &peer)
{
    // Declared before the scanner that is given it, so it is destroyed after the scanner.
    platform::FixedNetworkInterfaces interfaces;
    NetworkScanner scanner(peer.identity, nullptr, interfaces);
    const QByteArray discover = scanner.datagram("DISCOVER");
    const QByteArray response = scanner.datagram("DISCOVER_RESPONSE");
    write("discovery", "discover", discover);
    write("discovery", "response", response);
    // Three datagrams in one seed with a line of two dashes between them; the last has a number
    // where deviceName is otherwise text.
    write("discovery", "several", discover + "\n--\n" + response + "\n--\n"
                                      + R"({"type":"DISCOVER_RESPONSE","deviceId":"other","deviceName":7})");
    write("json", "discover", discover);
}

void peerLineSeeds(const fuzz::Device &peer)
{
    const QByteArray heartbeat = line(peerMessage("HEARTBEAT"));
    // 300 bytes give 400 base64 characters of image content.
    const QByteArray sync = line(clipboardSync("image", QString::fromLatin1(QByteArray(300, 'Q').toBase64())));
    const QByteArray disconnect = line(peerMessage("DISCONNECT", Json::object({{"reason", "user_initiated"}})));
    // Flag 1 gives the connection its key from the start, so each of the four lines can be opened
    // as it arrives.
    write("peer_line", "keyed", flagged(1, "\x01" + heartbeat + "\n\x01" + sync + "\n\x01" + line(fileChunk())
                                               + "\n\x01" + disconnect + "\n"));
    // The hello ends in CR LF, and the CR has to be trimmed as blank space. The sealed line after
    // it comes while the key is unknown and waits until bit 3 has the harness set it.
    write("peer_line", "accepting_handshake",
          flagged(2 | 8, line(hello(peer.identity.deviceId(), "pair-pin")) + "\r\n\x01" + sync + "\n"));
    Json reply = Json::object();
    reply["type"] = "PAIR_PUBKEY";
    reply["publicKey"] = jsonText(peer.crypto.publicKeyBase64(peer.crypto.generateEphemeralKeyPair()));
    // Adds the device's id, name and platform beside type and publicKey, in the same object rather
    // than in a nested payload.
    reply.update(selfPayload(peer));
    // Bit 1 is clear, so no hello is expected and the reply is the very first line.
    write("peer_line", "plain_reply", flagged(4 | 8, line(reply) + "\n\x01"
                                                      + line(peerMessage("PAIR_ACCEPT", selfPayload(peer)))
                                                      + "\n"));
    // 256 * 2^9 = 131072 characters: beyond the handshake cap.
    write("peer_line", "long_line",
          flagged(2, QByteArray("\x02\x09\xffx", 4) + "\n{\"after\":1}\n"));
    // The second line has no line end, so it becomes the stream's tail: read by the connection but
    // never complete.
    write("peer_line", "unfinished", flagged(1, "\x01" + heartbeat + "\n{\"enc\":\"AAAA"));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <fuzz/corpus folder>\n");
        return 2;
    }
    // Has to come before the Device below, whose constructor waits on coroutines and needs the
    // application's event loop.
    fuzz::initApplication();
    g_root = QString::fromLocal8Bit(argv[1]);
    fuzz::Device peer; // another device than the one the fuzz targets play
    jsonSeeds(peer);
    transferMetaSeeds();
    boxSeeds();
    helloSeeds(peer);
    qrSeeds(peer);
    discoverySeeds(peer);
    peerLineSeeds(peer);
    std::printf("seeds written to %s\n", argv[1]);
    return 0;
}
