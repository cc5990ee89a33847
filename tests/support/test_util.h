#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

namespace tarvex::test {

QByteArray fromHex(const char *hex);
QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);

// Collects the messages logged while it lives (and still prints them).
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    const QStringList &messages() const;
    int count(const QString &text) const;
    bool contains(const QString &text) const { return count(text) > 0; }
};

} // namespace tarvex::test
