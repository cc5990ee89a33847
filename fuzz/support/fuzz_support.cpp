/*
 * Gives the fuzz targets one Qt application, an event loop with a deadline, loopback sockets and
 * device identities. initApplication() comes first, as the sockets, timers and coroutine waits
 * here run on its event loop. A target can then take a new pair from connectLoopback(), wait in
 * spinUntil() on conditions such as the kernel's byte counts, and clear up with drainEvents(). The
 * listener, the shared device and the fixed keys are made on first use and reused for later
 * inputs.
 */
#include "fuzz_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroTask>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace tarvex::fuzz {

namespace {

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "qFatal: %s\n", qPrintable(message));
        std::abort();
    }
}

} // namespace

void initApplication()
{
    if (QCoreApplication::instance())
        return;
    // Static because QCoreApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "tarvex-fuzz";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("TARVEX_FUZZ_LOG"))
        qInstallMessageHandler(quietHandler);
    new QCoreApplication(argc, argv); // lives as long as the process
}

void fail(const char *what, const QByteArray &detail)
{
    std::fprintf(stderr, "\n*** fuzz property broken: %s\n", what);
    if (!detail.isEmpty())
        std::fprintf(stderr, "*** %s\n", detail.constData());
    std::fflush(stderr);
    std::abort();
}

// Cuts before encoding, so 2000 bytes can give up to 6000 characters. NUL bytes become %00, which
// keeps fail() from ending its %s print early.
QByteArray shown(QByteArrayView bytes)
{
    return bytes.first(qMin<qsizetype>(bytes.size(), 2000)).toByteArray().toPercentEncoding(" {}[]\":,");
}

bool spinUntil(const std::function<bool()> &done, int limitMs)
{
    // A short periodic timer wakes the wait, so conditions that change without an event of
    // their own (bytes draining in the kernel) are seen too.
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(1);
    QElapsedTimer clock;
    clock.start();
    // done() is asked before the clock, so a condition that already holds succeeds even with a
    // limit of 0.
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void drainEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents() leaves out deleteLater() requests made outside a running event loop, so they
    // are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// For example, C3 A9 counts 0 + 1 = 1 and F0 9F 98 80 counts 2.
qsizetype utf16Units(QByteArrayView bytes)
{
    qsizetype units = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80; // every byte but a continuation byte starts a character
        units += byte >= 0xF0;          // four-byte sequences are surrogate pairs in UTF-16
    }
    return units;
}

// The parts are views into the input, which must outlive them. There is at least one part, even
// for an empty input; the separator must not be empty.
std::vector<QByteArrayView> split(QByteArrayView input, QByteArrayView separator)
{
    std::vector<QByteArrayView> parts;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = input.indexOf(separator, from);
        if (at < 0) {
            parts.push_back(input.sliced(from));
            return parts;
        }
        parts.push_back(input.sliced(from, at - from));
        from = at + separator.size();
    }
}

void resetOnClose(QTcpSocket *socket)
{
    const linger reset{1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

int kernelUnread(QTcpSocket *socket)
{
    int bytes = 0;
    if (socket->socketDescriptor() < 0 || ::ioctl(int(socket->socketDescriptor()), FIONREAD, &bytes) != 0)
        return 0;
    return bytes;
}

// Bytes leave this count once acknowledged, when the receiver's kernel has them, so ask this
// before kernelUnread() on the other end.
int kernelUnsent(QTcpSocket *socket)
{
    int bytes = 0;
    if (socket->socketDescriptor() < 0 || ::ioctl(int(socket->socketDescriptor()), SIOCOUTQ, &bytes) != 0)
        return 0;
    return bytes;
}

LoopbackPair connectLoopback()
{
    static QTcpServer *server = [] {
        auto *listener = new QTcpServer(); // kept for the process
        if (!listener->listen(QHostAddress::LocalHost, 0))
            fail("cannot listen on 127.0.0.1", listener->errorString().toUtf8());
        return listener;
    }();
    LoopbackPair pair;
    pair.client = new QTcpSocket();
    pair.client->connectToHost(QHostAddress::LocalHost, server->serverPort());
    if (!pair.client->waitForConnected(5000) || !server->waitForNewConnection(5000))
        fail("cannot connect over loopback", pair.client->errorString().toUtf8());
    pair.accepted = server->nextPendingConnection();
    // The server is the parent of sockets it hands out and lives as long as the process; detaching
    // leaves the caller as owner.
    pair.accepted->setParent(nullptr);
    resetOnClose(pair.client);
    resetOnClose(pair.accepted);
    return pair;
}

Device::Device()
{
    // The store goes first because the identity is built on it.
    check(QCoro::waitFor(store.init()).ok(), "the store opens");
    check(QCoro::waitFor(identity.init()).ok(), "the identity loads");
}

Device &device()
{
    // Kept for the process (services hold on to it to the end); its folder goes at exit.
    static Device *only = [] {
        auto *made = new Device();
        // Static so that the lambda can reach it without a capture, which atexit does not accept.
        // Being built before the handler is registered, it is destroyed after the handler has run.
        static const QString root = made->paths.root();
        std::atexit([] { QDir(root).removeRecursively(); });
        return made;
    }();
    return *only;
}

// Byte i is 0x30 + which + 7 * i, modulo 256: for which = 3 it starts 0x33, 0x3A, 0x41.
QString fixedKeyText(int which)
{
    // Any 32 bytes will do; distinct per use so that a line sealed for one key never opens
    // under another.
    QByteArray bytes(SessionKey::kSize, char(0x30 + which));
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes[i] + i * 7);
    return QString::fromLatin1(bytes.toBase64());
}

const SessionKey &fixedKey(int which)
{
    // Later inserts do not move a map's elements, so references already returned stay valid.
    static std::map<int, SessionKey> keys;
    auto it = keys.find(which);
    if (it == keys.end()) {
        Result<SessionKey> key = SessionKey::fromText(fixedKeyText(which));
        check(key.ok(), "the fixed key is valid");
        it = keys.emplace(which, key.value()).first;
    }
    return it->second;
}

} // namespace tarvex::fuzz
