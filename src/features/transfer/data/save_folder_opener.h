#pragma once

#include <QCoroTask>
#include <QString>

namespace tarvex {

// Shows a folder in the desktop's file browser: runs the opener program directly (no shell)
// with the folder's path as its only argument.
class SaveFolderOpener
{
public:
    static inline const QString kDefaultProgram = QStringLiteral("xdg-open");

    explicit SaveFolderOpener(QString program = kDefaultProgram) : m_program(std::move(program)) {}
    virtual ~SaveFolderOpener() = default;

    // True when the program ran and exited with code 0; false at once when it cannot be started.
    virtual QCoro::Task<bool> open(QString folder);

private:
    QString m_program;
};

} // namespace tarvex
