#include "save_folder_opener.h"

#include <QCoroProcess>
#include <QProcess>

#include <memory>

namespace tarvex {

QCoro::Task<bool> SaveFolderOpener::open(QString folder)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(m_program);
    process->setArguments({folder});
    if (!co_await qCoro(process.get()).start())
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
