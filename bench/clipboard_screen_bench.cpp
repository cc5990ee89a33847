// The clipboard screen on a ~500 MB history (10,000 texts, 300 images of ~1.5 MB as Base64),
// offscreen, each figure the median of 3 runs in fresh processes:
//  1. time to the first rows drawn: from the push of "/clipboard" to the first frame that
//     shows the list's first row (the page may still be sliding in);
//  2. peak memory above the idle application (started on that history, home screen shown),
//     over the opening and the whole scroll;
//  3. frame times while scrolling through the whole list at a steady speed: frames are asked
//     for on a 60 Hz grid, and a frame's time runs from when it was due to its swap, so work
//     done on the GUI thread between frames (reading a picture from the store) counts too.
//     The worst frame and the 99th percentile, next to the same scroll over a bare list of as
//     many one-line text rows (the baseline: what the offscreen renderer itself costs).
// Goals: first rows within 300 ms, memory under +150 MB, no frame over 50 ms, p99 under 16 ms.
// The history is built (or reused) as box_open_bench builds it.
//
//   clipboard_screen_bench [box-folder] [--speed PX_PER_S]

#include "bench_support.h"
#include "core/routing/app_router.h"
#include "features/clipboard/domain/clipboard_repository.h"
#include "features/clipboard/presentation/clipboard_images.h"
#include "history_box.h"
#include "util/allocator.h"
#include "util/async.h"
#include "window_host.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <cstdio>

using namespace tarvex;
using namespace tarvex::bench;

namespace {

constexpr int kRuns = 3;
constexpr char kDefaultBoxFolder[] = "/tmp/tarvex-bench/box";
constexpr double kDefaultSpeed = 8000; // px/s: a brisk, steady fling
constexpr double kFramePeriodMs = 1000.0 / 60;
constexpr int kChildLimitMs = 30 * 60 * 1000;
constexpr double kFirstRowsGoalMs = 300;
constexpr double kMemoryGoalMiB = 150;
constexpr double kWorstFrameGoalMs = 50;
constexpr double kP99GoalMs = 16;

// Scrolls list from its top to its last row at speed px/s, asking for frames on a 60 Hz grid;
// gives each frame's time in ms from when it was due to its swap.
std::vector<double> scrollThrough(QQuickView &view, QQuickItem *list, double speed)
{
    std::vector<double> frames;
    QElapsedTimer clock;
    clock.start();
    const double top = list->property("originY").toDouble();
    QEventLoop loop;
    QTimer tick;
    tick.setSingleShot(true);
    tick.setTimerType(Qt::PreciseTimer);
    double dueMs = 0;
    bool waiting = false;
    bool finished = false;
    const auto lastRowShown = [&] {
        const int count = list->property("count").toInt();
        return findItem(list, QStringLiteral("historyRow%1").arg(count - 1)) != nullptr;
    };
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const double bottom = list->property("originY").toDouble()
                              + list->property("contentHeight").toDouble() - list->height();
        const double y = std::min(top + speed * clock.nsecsElapsed() / 1e9, bottom);
        list->setProperty("contentY", y);
        finished = y >= bottom && lastRowShown();
        waiting = true;
        view.update();
    });
    QObject::connect(&view, &QQuickWindow::frameSwapped, &loop, [&] {
        if (!waiting)
            return; // a picture arrived and was drawn between two asked frames
        waiting = false;
        const double nowMs = clock.nsecsElapsed() / 1e6;
        frames.push_back(nowMs - dueMs);
        if (finished) {
            loop.quit();
            return;
        }
        dueMs = std::ceil(nowMs / kFramePeriodMs) * kFramePeriodMs;
        tick.start(std::max(0, int(std::lround(dueMs - clock.nsecsElapsed() / 1e6))));
    });
    tick.start(0);
    loop.exec();
    return frames;
}

// Child: one run, printed as key=value pairs.
int runChild(const QString &boxFile, double speed)
{
    WindowHost host;
    host.useHistory(boxFile, history::benchKey());
    if (!host.start())
        return 1;
    AppRouter &router = host.app->router();
    router.goHome();
    QCoro::waitFor(sleepFor(std::chrono::milliseconds(1500))); // the home screen drawn, settled
    const Idle idle;

    qint64 firstRowsAt = 0;
    QObject context;
    QObject::connect(&host.view, &QQuickWindow::frameSwapped, &context, [&] {
        if (!firstRowsAt && findItem(host.view.contentItem(), QStringLiteral("historyRow0")))
            firstRowsAt = nowNs();
    });
    const qint64 pushedAt = nowNs();
    router.push(AppRouter::kClipboard);
    if (!spinUntil([&] { return firstRowsAt != 0; }, 60000)) {
        std::fprintf(stderr, "no rows were drawn\n");
        return 1;
    }
    QQuickItem *stack = findItem(host.view.contentItem(), QStringLiteral("rootStack"));
    spinUntil([&] { return !stack->property("busy").toBool(); }, 10000);
    QQuickItem *list = findItem(host.view.contentItem(), QStringLiteral("historyList"));
    if (!list) {
        std::fprintf(stderr, "no list\n");
        return 1;
    }
    const qint64 scrollStart = nowNs();
    const std::vector<double> frames = scrollThrough(host.view, list, speed);
    const double scrollSeconds = (nowNs() - scrollStart) / 1e9;

    idle.print("first_ns", firstRowsAt - pushedAt);
    // A new item, as a peer's value or a copy adds it: the list's share of the work. The store is
    // left alone (the history is shared by every run), so the repository's signal is sent as a
    // save sends it; writing one small frame is not what is measured.
    const int rowsBefore = list->property("count").toInt();
    const qint64 saveStart = nowNs();
    Q_EMIT host.app->providers().clipboardRepository->saved(
        ClipboardItem{QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("text"),
                      QByteArrayLiteral("new"), std::nullopt, std::nullopt, QDateTime::currentDateTime()});
    const qint64 listedNs = list->property("count").toInt() == rowsBefore + 1 ? nowNs() - saveStart : -1;
    const ClipboardImages &pictures = host.app->clipboardImages();
    std::printf("new_item_ns=%lld rows=%d decoded=%d cached_kib=%lld frames=%zu worst_ms=%.2f p99_ms=%.2f p50_ms=%.2f "
                "over16=%zu scroll_s=%.1f\n",
                listedNs, rowsBefore, pictures.decodedCount(),
                qint64(pictures.cachedBytes() >> 10), frames.size(),
                frames.empty() ? 0.0 : *std::max_element(frames.begin(), frames.end()),
                percentile(frames, 0.99), percentile(frames, 0.5),
                size_t(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > 16; })),
                scrollSeconds);
    std::fflush(stdout);
    std::_Exit(0); // the figures are out; the shutdown is not what is measured
}

// Child: the baseline, the same scroll over a bare list of as many one-line text rows.
int runBareChild(int rows, double speed)
{
    QTemporaryDir folder;
    QFile qml(folder.filePath(QStringLiteral("Bare.qml")));
    if (!qml.open(QIODevice::WriteOnly))
        return 1;
    qml.write(QStringLiteral(
                  "import QtQuick\n"
                  "ListView { objectName: \"historyList\"; model: %1; clip: true\n"
                  "  delegate: Text { required property int index; objectName: \"historyRow\" + index;\n"
                  "    width: ListView.view.width; height: 72; text: \"row \" + index } }\n")
                  .arg(rows)
                  .toUtf8());
    qml.close();
    QQuickView view;
    view.resize(480, 760);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl::fromLocalFile(qml.fileName()));
    view.show();
    QCoro::waitFor(sleepFor(std::chrono::milliseconds(500)));
    QQuickItem *list = findItem(view.contentItem(), QStringLiteral("historyList"));
    if (!list)
        return 1;
    const std::vector<double> frames = scrollThrough(view, list, speed);
    std::printf("frames=%zu worst_ms=%.2f p99_ms=%.2f p50_ms=%.2f\n", frames.size(),
                *std::max_element(frames.begin(), frames.end()), percentile(frames, 0.99),
                percentile(frames, 0.5));
    std::fflush(stdout);
    std::_Exit(0);
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

std::vector<double> column(const std::vector<Fields> &runs, const char *key)
{
    std::vector<double> values;
    for (const Fields &run : runs)
        values.push_back(run.at(key));
    return values;
}

int runDriver(const QString &folder, double speed)
{
    if (history::ensureBox(folder) < 0)
        return 1;
    const QString boxFile = history::dataPath(folder);
    std::printf("\nClipboard screen, offscreen, 480 x 760, scrolling at %.0f px/s; %d runs, each in a "
                "fresh process\n", speed, kRuns);
    std::vector<Fields> runs;
    std::vector<Fields> bares;
    for (int run = 1; run <= kRuns; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--child"), boxFile, QString::number(speed)});
        const Fields f = finish(child, kChildLimitMs);
        if (!f.at("ok") || !f.count("first_ns")) {
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        runs.push_back(f);
        QProcess bare;
        bare.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bare.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--bare"), QString::number(int(f.at("rows"))), QString::number(speed)});
        bares.push_back(finish(bare, kChildLimitMs));
        if (!bares.back().at("ok") || !bares.back().count("p99_ms")) {
            std::fprintf(stderr, "baseline run %d failed\n", run);
            return 1;
        }
        std::printf("  #%d: first rows %6.1f ms  peak +%6.1f MiB (idle %6.1f MiB)\n"
                    "      new item listed in %.2f ms; %5.0f rows, %3.0f pictures decoded (cache %.1f MiB); %6.0f frames in %5.1f s: "
                    "worst %6.2f ms  p99 %5.2f ms  median %5.2f ms  over 16 ms: %.0f\n",
                    run, f.at("first_ns") / 1e6, (f.at("peak_kib") - f.at("idle_kib")) / 1024.0,
                    f.at("idle_kib") / 1024.0, f.at("new_item_ns") / 1e6, f.at("rows"), f.at("decoded"), f.at("cached_kib") / 1024.0,
                    f.at("frames"), f.at("scroll_s"), f.at("worst_ms"), f.at("p99_ms"), f.at("p50_ms"),
                    f.at("over16"));
        const Fields &b = bares.back();
        std::printf("      baseline, a bare list of as many one-line rows: %6.0f frames: worst %6.2f ms  "
                    "p99 %5.2f ms  median %5.2f ms\n",
                    b.at("frames"), b.at("worst_ms"), b.at("p99_ms"), b.at("p50_ms"));
        std::fflush(stdout);
    }
    std::vector<double> memory;
    for (const Fields &f : runs)
        memory.push_back((f.at("peak_kib") - f.at("idle_kib")) / 1024.0);
    const double first = median(column(runs, "first_ns")) / 1e6;
    const double peak = median(memory);
    const double worst = median(column(runs, "worst_ms"));
    const double p99 = median(column(runs, "p99_ms"));
    std::printf("\nMedians of %d runs\n", kRuns);
    std::printf("  first rows drawn     %7.1f ms   (goal <= %.0f ms: %s)\n", first, kFirstRowsGoalMs,
                verdict(first <= kFirstRowsGoalMs));
    std::printf("  peak memory          +%6.1f MiB  (goal < +%.0f MB: %s)\n", peak, kMemoryGoalMiB,
                verdict(peak * 1.048576 < kMemoryGoalMiB));
    std::printf("  worst frame          %7.2f ms   (goal <= %.0f ms: %s)\n", worst, kWorstFrameGoalMs,
                verdict(worst <= kWorstFrameGoalMs));
    std::printf("  p99 frame            %7.2f ms   (goal < %.0f ms: %s)\n", p99, kP99GoalMs,
                verdict(p99 < kP99GoalMs));
    const double bareWorst = median(column(bares, "worst_ms"));
    const double bareP99 = median(column(bares, "p99_ms"));
    std::printf("  bare list baseline   worst %.2f ms, p99 %.2f ms: the screen's p99 is %.2f x, its "
                "worst frame %.2f x the baseline's\n",
                bareWorst, bareP99, p99 / bareP99, worst / bareWorst);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    tuneAllocatorForLargeMessages(); // as the application does
    prepareWindowProcess();
    // Frames asked for are drawn at once, not after the platform's default 5 ms pause.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.value(1) == QLatin1String("--child"))
        return runChild(args.value(2), args.value(3).toDouble());
    if (args.value(1) == QLatin1String("--bare"))
        return runBareChild(args.value(2).toInt(), args.value(3).toDouble());
    QString folder = QString::fromLatin1(kDefaultBoxFolder);
    double speed = kDefaultSpeed;
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--speed") && i + 1 < args.size())
            speed = args.at(++i).toDouble();
        else
            folder = args.at(i);
    }
    if (speed <= 0) {
        std::fprintf(stderr, "usage: clipboard_screen_bench [box-folder] [--speed PX_PER_S]\n");
        return 2;
    }
    return runDriver(folder, speed);
}
