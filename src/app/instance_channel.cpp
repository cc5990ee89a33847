#include "instance_channel.h"

#include "shared/models/wire_types.h"
#include "util/json.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "tarvex.instance")

namespace tarvex {

namespace {

constexpr qint64 kMaxRequestBytes = 1024 * 1024; // a long list of paths, never more

} // namespace

QString InstanceChannel::defaultName()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("tarvex-%1.sock").arg(::getuid()));
}

InstanceChannel::InstanceChannel(QString name, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_server(new QLocalServer(this))
{
    // Only this user may hand the running instance files to send.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &InstanceChannel::onConnection);
}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::forward(const QString &name, const QStringList &paths, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    Json list = Json::array();
    for (const QString &path : paths)
        list.push_back(jsonText(path));
    socket.write(dumpJson(Json::object({{"send", list}})) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    return socket.readLine().trimmed() == "ok";
}

bool InstanceChannel::listen()
{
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
