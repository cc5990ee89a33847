#pragma once

// What every fuzz target shares: a Qt application for sockets and timers, a quiet log, a way
// to fail loudly, event-loop spinning with a deadline, loopback TCP pairs and a device identity.

#include "platform/memory/fixed_device_info.h"
#include "platform/memory/folder_paths.h"
#include "platform/memory/memory_secure_storage.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "shared/services/local_db_service.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tarvex::fuzz {

// Makes the QCoreApplication (once) and silences Qt's log unless TARVEX_FUZZ_LOG is set: the
// services log every bad input they drop, which would drown libFuzzer's own output.
void initApplication();

// A broken property: prints what and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char *what, const QByteArray &detail = {});
inline void check(bool condition, const char *what, const QByteArray &detail = {})
{
    if (!condition)
        fail(what, detail);
}

// The start of an input, printable, for the message of a broken property.
QByteArray shown(QByteArrayView bytes);

// Runs the event loop until done() holds; false when limitMs passed first.
bool spinUntil(const std::function<bool()> &done, int limitMs);
// Runs the events already queued, and deferred deletions.
void drainEvents();

// Length in UTF-16 code units of UTF-8 bytes, counted byte by byte: the measure the peer link
// caps unfinished lines in.
qsizetype utf16Units(QByteArrayView bytes);

// Splits the input into the parts between separators (the last part may be empty).
std::vector<QByteArrayView> split(QByteArrayView input, QByteArrayView separator);

// A connected TCP pair on 127.0.0.1 through one listener kept for the process. Both ends close
// with a reset, so thousands of pairs a second leave no TIME_WAIT behind.
struct LoopbackPair
{
    QTcpSocket *client = nullptr;   // owned by the caller
    QTcpSocket *accepted = nullptr; // owned by the caller (or whoever it is handed to)
};
LoopbackPair connectLoopback();
void resetOnClose(QTcpSocket *socket);
// The bytes the kernel still holds for a socket: not yet read / not yet acknowledged.
int kernelUnread(QTcpSocket *socket);
int kernelUnsent(QTcpSocket *socket);

// One device of the fuzzing process: an initialised store (in a temporary folder) and identity.
struct Device
{
    Device();
    platform::MemorySecureStorage keychain;
    platform::FolderPaths paths;
    platform::FixedDeviceInfo deviceInfo{QStringLiteral("Fuzz Host")};
    LocalDbService store{keychain, paths};
    DeviceIdentity identity{store, deviceInfo};
    CryptoService crypto;
};
Device &device();

// A session key fixed for the process, and the same as text.
const SessionKey &fixedKey(int which);
QString fixedKeyText(int which);

} // namespace tarvex::fuzz
