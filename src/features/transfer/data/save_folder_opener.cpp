#include "save_folder_opener.h"

#include "util/async.h"

#include <QCoroProcess>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

namespace tarvex {

QCoro::Task<bool> SaveFolderOpener::open(QString folder)
{
    // A missing opener is known before starting it; QProcess would report it only through its
    // start wait, which QCoro ends after 30 s.
    const QString program = QStandardPaths::findExecutable(m_program);
    if (program.isEmpty()) {
        qWarning().noquote() << QStringLiteral("フォルダを開くプログラムが見つかりません: ") + m_program;
        co_return false;
    }
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments({folder});
    // Started or not, whichever QProcess says first (a failed start never emits started()).
    auto started = std::make_shared<OneShot<bool>>();
    QObject::connect(process.get(), &QProcess::started, process.get(), [started] { started->complete(true); });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [started](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            started->complete(false);
    });
    process->start();
    if (!co_await started->wait())
        co_return false;
    // Openers hand the folder to the file browser and return; one that hangs counts as failed.
    if (!co_await qCoro(process.get()).waitForFinished(std::chrono::seconds(30))) {
        process->kill();
        process->waitForFinished(1000);
        co_return false;
    }
    co_return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

} // namespace tarvex
