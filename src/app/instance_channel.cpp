#include "instance_channel.h"

#include "shared/models/wire_types.h"
#include "util/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "tarvex.instance")

namespace tarvex {

namespace {

constexpr qint64 kMaxRequestBytes = 16 * 1024 * 1024; // tens of thousands of paths, never more
constexpr std::chrono::seconds kSilenceLimit{5};

} // namespace

namespace {

// A folder only this user can enter: a real directory (no link), owned by the user, closed to
// everyone else.
bool isPrivateFolder(const QString &folder)
{
    struct stat info;
    return ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// The user id of the process at the other end of a local socket, if the system says.
std::optional<uid_t> peerUid(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

bool peerIsThisUser(qintptr descriptor)
{
    return peerUid(descriptor) == ::getuid();
}

} // namespace

QString InstanceChannel::defaultName()
{
    const QString socketName = QStringLiteral("tarvex-%1.sock").arg(::getuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return QDir(runtime).filePath(socketName);
    // Without a runtime folder of the user's own, the shared temporary folder only through a
    // private folder in it: another user could otherwise listen there first and be handed the
    // paths. One that another user made first is not used.
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("tarvex-%1").arg(::getuid()));
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    if (!isPrivateFolder(folder)) {
        qCWarning(lcInstance).noquote() << "no private folder for the instance socket:" << folder;
        return {};
    }
    return QDir(folder).filePath(socketName);
}

InstanceChannel::InstanceChannel(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_server(new QLocalServer(this))
{
    // Only this user may hand the running instance files to send.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::onConnection);
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::forward(const QString &name, const QStringList &paths, int connectMs, int answerMs)
{
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(connectMs))
        return false;
    // The paths go only to this user's own instance.
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qCWarning(lcInstance).noquote() << "the instance socket belongs to another user:" << name;
        return false;
    }
    Json list = Json::array();
    for (const QString &path : paths)
        list.push_back(jsonText(path));
    socket.write(dumpJson(Json::object({{"send", list}})) + '\n');
    QElapsedTimer waited;
    waited.start();
    const auto left = [&] { return int(std::max<qint64>(0, answerMs - waited.elapsed())); };
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(left()))
            return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(left()))
            return false;
    return socket.readLine().trimmed() == "ok";
}

bool InstanceChannel::listen()
{
    if (m_name.isEmpty())
        return false;
    // Asked first: with access options, Qt makes the socket aside and renames it into place,
    // which would silently take the name from an instance that runs.
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(1000))
        return false;
    QLocalServer::removeServer(m_name); // left by an instance that died, if anything
    return m_server->listen(m_name);
}

void InstanceChannel::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsThisUser(socket->socketDescriptor())) {
            socket->abort();
            continue;
        }
        // A request comes at once; a connection that stays silent is not kept.
        QTimer::singleShot(kSilenceLimit, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes)
                    socket->abort();
                return;
            }
            const std::optional<Json> request = parseJsonObject(socket->readLine(kMaxRequestBytes));
            const auto send = request ? request->find("send") : Json::const_iterator();
            if (!request || send == request->end() || !send->is_array()) {
                socket->abort();
                return;
            }
            QStringList paths;
            for (const Json &path : *send)
                if (path.is_string() && QDir::isAbsolutePath(QString::fromStdString(path.get<std::string>())))
                    paths << QString::fromStdString(path.get<std::string>());
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT requested(paths);
        });
    }
}

// ---- command line ------------------------------------------------------------------------------

CommandLine CommandLine::parse(const QStringList &arguments, const QString &workingDir)
{
    CommandLine line;
    const QStringList args = arguments.mid(1);
    if (args.isEmpty())
        return line;
    const QString first = args.first();
    if ((first == QLatin1String("--help") || first == QLatin1String("-h")) && args.size() == 1) {
        line.action = Action::help;
    } else if ((first == QLatin1String("--version") || first == QLatin1String("-v")) && args.size() == 1) {
        line.action = Action::version;
    } else if (first == QLatin1String("--send")) {
        // Paths are the running instance's to open, whose working folder is another.
        const QDir base(workingDir);
        for (const QString &path : args.mid(1))
            line.sendPaths << QDir::cleanPath(base.absoluteFilePath(path));
    } else {
        line.action = Action::invalid;
        line.error = QStringLiteral("unknown option: %1").arg(first);
    }
    return line;
}

QString CommandLine::helpText()
{
    return QStringLiteral("Usage: tarvex [--send PATH...]\n"
                          "\n"
                          "Shares the clipboard and sends files between your own devices on the local network.\n"
                          "\n"
                          "  --send PATH...  open the transfer screen with these files and folders\n"
                          "                  (handed to Tarvex when it is already running)\n"
                          "  --help          show this text\n"
                          "  --version       show the version\n"
                          "\n"
                          "Everything else is set in the application's settings.\n");
}

QString CommandLine::versionText()
{
    return QStringLiteral("Tarvex %1\n").arg(QLatin1String(wire::kAppVersion));
}

} // namespace tarvex
