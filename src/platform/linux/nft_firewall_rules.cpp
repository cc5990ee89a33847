#include "nft_firewall_rules.h"

#include <QCoroProcess>
#include <QProcess>
#include <QStandardPaths>

namespace tarvex::platform {

namespace {

QString findNft()
{
    QString nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    if (nft.isEmpty())
        nft = QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return nft;
}

Status failure(const char *text)
{
    return Status::failure(QString::fromLatin1(text));
}

} // namespace

// (GCC 12 rejects a braced list of string literals in a co_await's arguments: the list is
// made beforehand.)
QCoro::Task<Result<QString>> NftFirewallRules::read()
{
    const QString nft = findNft();
    if (nft.isEmpty())
        co_return failure("nft is not installed");
    QProcess process;
    const QStringList arguments{QString::fromLatin1("list"), QString::fromLatin1("ruleset")};
    auto coProcess = qCoro(process);
    if (!co_await coProcess.start(nft, arguments))
        co_return Status::failure(process.errorString());
    if (!co_await coProcess.waitForFinished(std::chrono::milliseconds(5000))) {
        process.kill();
        process.waitForFinished();
        co_return failure("nft did not answer");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return Status::failure(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    co_return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace tarvex::platform
