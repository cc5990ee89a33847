// CPU cost of an idle clipboard watcher while a 3840x2160 screenshot sits on the X11 clipboard,
// owned by another process (as after a screenshot tool's copy). Measured three times: the
// watcher alone reading the image on every poll, then skipping the read while the clipboard
// reports no change, and then the whole program (tarvex, next to this benchmark, idle on its
// home screen with an empty store of its own). Prints the CPU time per minute of the watcher's
// process, of the owner's (which serves each read) and of the X server (which carries every
// read between them), and the share of one core.
//
//   clipboard_idle_bench [seconds per run, default 30]
//
// Starts its own Xvfb unless DISPLAY is set (the server's share is then not measured).

#include "features/clipboard/data/clipboard_watcher.h"
#include "platform/qt/qt_clipboard.h"
#include "util/allocator.h"

#include "bench_support.h"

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
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

using namespace tarvex;
using namespace tarvex::bench;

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
    double serverCpu = 0;
    int reports = 0;
};

Run measure(qint64 ownerPid, qint64 serverPid, bool skip, int seconds)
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
    const double serverStart = processCpuSeconds(serverPid);
    idle(seconds * 1000);
    return {selfCpuSeconds() - watcherStart, processCpuSeconds(ownerPid) - ownerStart,
            processCpuSeconds(serverPid) - serverStart, reports};
}

// The whole program, idle once its first screen is up and its start-up has settled.
std::optional<Run> measureProgram(qint64 ownerPid, qint64 serverPid, const QString &display, int seconds)
{
    const QString program = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarvex"));
    if (!QFile::exists(program))
        return std::nullopt;
    QTemporaryDir home, cache;
    QProcess child;
    if (startProgram(child, program, programEnvironment(home.path(), cache.path(), display)) < 0) {
        stopProgram(child);
        return std::nullopt;
    }
    idle(3000);
    const double programStart = processCpuSeconds(child.processId());
    const double ownerStart = processCpuSeconds(ownerPid);
    const double serverStart = processCpuSeconds(serverPid);
    idle(seconds * 1000);
    Run run{processCpuSeconds(child.processId()) - programStart, processCpuSeconds(ownerPid) - ownerStart,
            processCpuSeconds(serverPid) - serverStart, 0};
    stopProgram(child);
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForLargeMessages();
    if (argc > 1 && QByteArray(argv[1]) == "--owner")
        return runOwner(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;

    const XDisplay display;
    if (display.name().isEmpty()) {
        std::fprintf(stderr, "no X display and no Xvfb\n");
        return 1;
    }
    qputenv("DISPLAY", display.name().toLatin1());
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

    const auto print = [&](const char *name, const Run &run, const char *who) {
        const double perMinute = 60.0 / seconds * 1000;
        std::printf("%-38s %s %7.1f ms CPU/min (%.2f%% of a core), owner %7.1f ms CPU/min, X server ", name, who,
                    run.watcherCpu * perMinute, run.watcherCpu / seconds * 100, run.ownerCpu * perMinute);
        if (display.serverPid())
            std::printf("%7.1f ms CPU/min; all three %7.1f ms CPU/min (%.2f%% of a core)", run.serverCpu * perMinute,
                        (run.watcherCpu + run.ownerCpu + run.serverCpu) * perMinute,
                        (run.watcherCpu + run.ownerCpu + run.serverCpu) / seconds * 100);
        else
            std::printf("not measured (not this benchmark's own)");
        std::printf(", reports while idle %d\n", run.reports);
        std::fflush(stdout);
    };
    const char *names[] = {"image read on every poll (before)", "read skipped while unchanged (after)"};
    for (const bool skip : {false, true})
        print(names[skip], measure(owner.processId(), display.serverPid(), skip, seconds), "watcher");
    if (const std::optional<Run> whole = measureProgram(owner.processId(), display.serverPid(), display.name(), seconds))
        print("the whole program, idle on its home", *whole, "program");
    else
        std::printf("(the whole program was not measured: no tarvex next to this benchmark, or it did not start)\n");
    owner.kill();
    owner.waitForFinished();
    return 0;
}
