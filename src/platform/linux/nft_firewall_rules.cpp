#include "nft_firewall_rules.h"

#include <QProcess>
#include <QStandardPaths>

namespace tarvex::platform {

Result<QString> NftFirewallRules::read()
{
    QString nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
    if (nft.isEmpty())
        nft = QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (nft.isEmpty())
        return Status::failure(QStringLiteral("nft is not installed"));
    QProcess process;
    process.start(nft, {QStringLiteral("list"), QStringLiteral("ruleset")});
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
        return Status::failure(QStringLiteral("nft did not answer"));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return Status::failure(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace tarvex::platform
