// The Qt clipboard on a real X server: values owned by another program are read (the PNG
// bytes as that program offers them), values written here are read by another program, and
// the other program's copy is announced. Runs its own Xvfb; skipped when there is none.

#include "platform/qt/qt_clipboard.h"
#include "support/clipboard_util.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace tarvex;

namespace {

QString g_program;
bool g_haveDisplay = false;

QByteArray samplePng()
{
    return test::noisyPng(Qt::darkGreen, 300, 200);
}

// Child modes: "--owner" copies a text and a PNG and keeps them until killed ("--secret-owner"
// a text marked secret; "--owner TEXT" that text); "--reader"
// prints what the clipboard holds: the text, then the SHA-256 of its PNG bytes.
int runChild(const QByteArray &mode, int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (mode == "--owner" || mode == "--secret-owner") {
        auto *data = new QMimeData;
        data->setText(argc > 2 ? QString::fromUtf8(argv[2]) : QStringLiteral("owned elsewhere ✓"));
        if (mode == "--secret-owner") // as password managers mark what they copy
            data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
        else
            data->setData(QStringLiteral("image/png"), samplePng());
        QGuiApplication::clipboard()->setMimeData(data);
        std::printf("ready\n");
        std::fflush(stdout);
        return app.exec();
    }
    platform::QtClipboard clipboard;
    const auto text = clipboard.readText();
    const auto image = clipboard.readImage();
    std::printf("%s\n%s\n", text.ok() && text.value() ? text.value()->toUtf8().constData() : "<none>",
                image.ok() ? QCryptographicHash::hash(image.value(), QCryptographicHash::Sha256).toHex().constData()
                           : "<error>");
    return 0;
}

QStringList readerOutput()
{
    QProcess reader;
    reader.start(g_program, {QStringLiteral("--reader")});
    // Keep the event loop running: this process answers the reader's requests for the data.
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 20000));
    return QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char('\n'));
}

class QtClipboardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!g_haveDisplay)
            GTEST_SKIP() << "no Xvfb on this machine";
    }
};

} // namespace

TEST_F(QtClipboardTest, ReadsWhatAnotherProgramCopiedAndHearsOfIt)
{
    platform::QtClipboard clipboard;
    EXPECT_TRUE(clipboard.notifiesChanges());
    QSignalSpy changed(&clipboard, &platform::Clipboard::changed);
    QProcess owner;
    owner.start(g_program, {QStringLiteral("--owner")});
    ASSERT_TRUE(owner.waitForReadyRead(20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));

    const auto text = clipboard.readText();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), QStringLiteral("owned elsewhere ✓"));
    EXPECT_FALSE(clipboard.holdsSecret());
    const auto image = clipboard.readImage();
    ASSERT_TRUE(image.ok()) << image.error().toStdString();
    EXPECT_EQ(image.value(), samplePng()); // the owner's bytes, not encoded again
    owner.kill();
    owner.waitForFinished();
}

// Looks at a text already read do not ask its owner again (an owner that no longer answers
// would hold each look for Qt's whole clipboard time-out), and the next owner's text is read.
TEST_F(QtClipboardTest, ATextReadIsKeptUntilTheNextOwnerIsAnnounced)
{
    platform::QtClipboard clipboard;
    QSignalSpy changed(&clipboard, &platform::Clipboard::changed);
    QProcess first;
    first.start(g_program, {QStringLiteral("--owner"), QStringLiteral("first owner")});
    ASSERT_TRUE(first.waitForReadyRead(20000));
    // Waits for this owner's text itself: the change heard first may still be the previous
    // test's owner leaving, and what was read then is kept until this owner is announced.
    const auto reads = [&](const QString &expected) {
        return QTest::qWaitFor([&] {
            const auto text = clipboard.readText();
            return text.ok() && text.value() == expected;
        }, 10000);
    };
    ASSERT_TRUE(reads(QStringLiteral("first owner")));

    ::kill(static_cast<pid_t>(first.processId()), SIGSTOP); // still the owner, answering nothing
    QElapsedTimer looking;
    looking.start();
    for (int look = 0; look < 3; ++look)
        EXPECT_EQ(clipboard.readText().value(), QStringLiteral("first owner"));
    EXPECT_LT(looking.elapsed(), 1000);

    changed.clear();
    QProcess second;
    second.start(g_program, {QStringLiteral("--owner"), QStringLiteral("second owner")});
    ASSERT_TRUE(second.waitForReadyRead(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    ASSERT_TRUE(reads(QStringLiteral("second owner")));
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("written here")));
    EXPECT_EQ(clipboard.readText().value(), QStringLiteral("written here"));
    for (QProcess *owner : {&first, &second}) {
        owner->kill();
        owner->waitForFinished();
    }
}

TEST_F(QtClipboardTest, APasswordManagersCopyIsSeenAsSecret)
{
    platform::QtClipboard clipboard;
    QSignalSpy changed(&clipboard, &platform::Clipboard::changed);
    QProcess owner;
    owner.start(g_program, {QStringLiteral("--secret-owner")});
    ASSERT_TRUE(owner.waitForReadyRead(20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return changed.count() > 0; }, 5000));
    EXPECT_TRUE(clipboard.holdsSecret());
    owner.kill();
    owner.waitForFinished();
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("plain")));
    EXPECT_FALSE(clipboard.holdsSecret());
}

TEST_F(QtClipboardTest, WhatIsWrittenHereAnotherProgramReads)
{
    platform::QtClipboard clipboard;
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("written here ✓")));
    QStringList read = readerOutput();
    EXPECT_EQ(read.value(0), QStringLiteral("written here ✓"));

    const QByteArray png = samplePng();
    ASSERT_TRUE(clipboard.writeImage(png));
    read = readerOutput();
    EXPECT_EQ(read.value(0), QStringLiteral("<none>"));
    EXPECT_EQ(read.value(1), QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex()));

    EXPECT_FALSE(clipboard.writeImage("not an image"));
}

int main(int argc, char **argv)
{
    if (argc > 1 && (QByteArray(argv[1]) == "--owner" || QByteArray(argv[1]) == "--secret-owner"
                     || QByteArray(argv[1]) == "--reader"))
        return runChild(argv[1], argc, argv);

    ::testing::InitGoogleTest(&argc, argv);
    QProcess xvfb;
    const QString xvfbPath = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (!xvfbPath.isEmpty()) {
        xvfb.start(xvfbPath, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("640x480x24")});
        if (xvfb.waitForStarted(5000) && xvfb.waitForReadyRead(15000)) {
            const QByteArray display = xvfb.readLine().trimmed();
            qputenv("DISPLAY", ":" + display);
            qputenv("QT_QPA_PLATFORM", "xcb");
            g_haveDisplay = true;
        }
    }
    if (!g_haveDisplay)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        g_program = QCoreApplication::applicationFilePath();
        status = RUN_ALL_TESTS();
    }
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(5000);
    }
    return status;
}
