#include "test_util.h"

#include <QFile>

namespace tarvex::test {

namespace {
QStringList capturedMessages;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    capturedMessages << message;
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

LogCapture::LogCapture()
{
    capturedMessages.clear();
    previousHandler = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
}

const QStringList &LogCapture::messages() const
{
    return capturedMessages;
}

int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const QString &message : capturedMessages)
        n += message.contains(text) ? 1 : 0;
    return n;
}

} // namespace tarvex::test
