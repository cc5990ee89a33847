#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace tarvex {

// One running Tarvex per user. The first instance listens on a local socket that only its user
// may open; a later start hands it what it was asked for (come to the front, or files and
// folders to send) and exits instead of opening the stores a second time.
//
// The exchange is one line each way: the later instance writes {"send": [absolute paths]}
// (an empty list only brings the window forward) and the running one answers "ok".
class InstanceChannel : public QObject
{
    Q_OBJECT
public:
    // The per-user socket, in the user's runtime folder.
    static QString defaultName();

    explicit InstanceChannel(QString name, QObject *parent = nullptr);
    ~InstanceChannel() override;

    // Hands paths to the instance listening at name and waits for its answer: true when one
    // took them. Waits at most connectMs for the connection; once connected, the running
    // instance is there and answers when its event loop gets to it, so the answer is waited for
    // up to answerMs (a second instance would only fail on the stores the first one holds).
    static bool forward(const QString &name, const QStringList &paths, int connectMs = 3000,
                        int answerMs = 30000);
    // Starts listening; a socket left by an instance that died is taken over. False when
    // another instance answers there already (or the socket cannot be made).
    bool listen();

Q_SIGNALS:
    // A later start asked this instance to come forward, with files to send when paths is not
    // empty.
    void requested(const QStringList &paths);

private:
    void onConnection();

    QString m_name;
    QLocalServer *m_server;
};

// The program's command line: "--help", "--version", or "--send PATH..." (nothing else).
struct CommandLine
{
    enum class Action { run, help, version, invalid };
    Action action = Action::run;
    QStringList sendPaths; // absolute
    QString error;         // for invalid

    static CommandLine parse(const QStringList &arguments, const QString &workingDir);
    static QString helpText();
    static QString versionText();
};

} // namespace tarvex
