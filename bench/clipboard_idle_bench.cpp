// CPU cost of an idle clipboard watcher while a 3840x2160 screenshot sits on the X11 clipboard,
// owned by another process (as after a screenshot tool's copy). Measured twice: reading the
// image on every poll, then skipping the read while the clipboard reports no change. Prints
// the CPU time per minute of the watcher's process and of the owner's (which serves each
// read), and the share of one core.
//
//   clipboard_idle_bench [seconds per run, default 30]
//
// Starts its own Xvfb unless DISPLAY is set.

#include "features/clipboard/data/clipboard_watcher.h"
#include "platform/qt/qt_clipboard.h"
#include "util/allocator.h"

#include <QBuffer>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace tarvex;

namespace {

// Something like a desktop screenshot: gradients, flat panels and noisy "photo" areas.
QByteArray screenshotPng()
{
    QImage image(3840, 2160, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient background(0, 0, 3840, 2160);
    background.setColorAt(0, QColor(30, 60, 110));
    background.setColorAt(1, QColor(200, 120, 60));
    painter.fillRect(image.rect(), background);
    QRandomGenerator random(7);
    for (int i = 0; i < 40; ++i)
        painter.fillRect(random.bounded(3400), random.bounded(1900), 100 + random.bounded(800),
                         60 + random.bounded(500), QColor::fromRgb(random.generate() | 0xff000000));
    painter.end();
    for (int y = 300; y < 1100; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 1200; x < 2600; ++x)
            line[x] = random.generate() | 0xff000000;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return png;
}

double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int runOwner(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    auto *data = new QMimeData;
    data->setData(QStringLiteral("image/png"), screenshotPng());
    const qsizetype size = data->data(QStringLiteral("image/png")).size();
    QGuiApplication::clipboard()->setMimeData(data);
    std::printf("owner ready %lld\n", static_cast<long long>(size));
    std::fflush(stdout);
    return app.exec();
}

// Runs the event loop for a while without adding work of its own (QTest::qWait would wake
// every few milliseconds and be measured too).
void idle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Run
{
    double watcherCpu = 0;
    double ownerCpu = 0;
    int reports = 0;
};

Run measure(qint64 ownerPid, bool skip, int seconds)
{
    platform::QtClipboard clipboard;
    ClipboardWatcher watcher(clipboard, {std::chrono::milliseconds(500), skip});
    int reports = 0;
    QObject::connect(&watcher, &ClipboardWatcher::changes, [&](const ClipboardChange &) { ++reports; });
    // The first look reports the screenshot; idle starts after it.
    QCoro::waitFor(watcher.pollNow());
    idle(100);
    reports = 0;
    watcher.start();
    const double watcherStart = selfCpuSeconds();
    const double ownerStart = processCpuSeconds(ownerPid);
    idle(seconds * 1000);
    return {selfCpuSeconds() - watcherStart, processCpuSeconds(ownerPid) - ownerStart, reports};
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForLargeMessages();
    if (argc > 1 && QByteArray(argv[1]) == "--owner")
        return runOwner(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;

    QProcess xvfb;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        const QString display = QStringLiteral(":%1").arg(90 + getpid() % 500);
        xvfb.start(QStringLiteral("Xvfb"), {display, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                          QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x720x24")});
        if (!xvfb.waitForStarted(5000)) {
            std::fprintf(stderr, "cannot start Xvfb\n");
            return 1;
        }
        QThread::msleep(1000);
        qputenv("DISPLAY", display.toLatin1());
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);

    QProcess owner;
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--owner")});
    if (!owner.waitForReadyRead(60000)) {
        std::fprintf(stderr, "the clipboard owner did not start\n");
        return 1;
    }
    std::printf("screenshot 3840x2160 on the clipboard: %s", owner.readAll().constData());
    std::printf("%d s per run, poll every 500 ms\n", seconds);

    const char *names[] = {"image read on every poll (before)", "read skipped while unchanged (after)"};
    for (const bool skip : {false, true}) {
        const Run run = measure(owner.processId(), skip, seconds);
        const double perMinute = 60.0 / seconds;
        std::printf("%-38s watcher %7.1f ms CPU/min (%.2f%% of a core), owner %7.1f ms CPU/min, "
                    "reports while idle %d\n",
                    names[skip], run.watcherCpu * perMinute * 1000, run.watcherCpu / seconds * 100,
                    run.ownerCpu * perMinute * 1000, run.reports);
        std::fflush(stdout);
    }
    owner.kill();
    owner.waitForFinished();
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished();
    }
    return 0;
}
