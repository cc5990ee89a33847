/*
 * Polls a ClipboardWatcher against an in-memory clipboard and checks which copies its changes
 * signal reports. The fixture's poll() runs a single poll and collects its report, so a test
 * alternates clipboard writes and polls with no timer involved. What the watcher remembers of the
 * last text and image carries over from one poll to the next, so the order of steps inside a test
 * matters. The timer and idle tests build their own watchers, because they need other options.
 */
#include "features/clipboard/data/clipboard_watcher.h"
#include "platform/memory/memory_clipboard.h"
#include "support/await.h"
#include "support/clipboard_util.h"
#include "support/test_util.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// The width lets a test make two different pictures of one colour.
QByteArray png(QColor colour, int width = 32)
{
    return noisyPng(colour, width);
}

class ClipboardWatcherTest : public ::testing::Test
{
protected:
    // Runs one poll and returns what it reported (delivered in a later turn of the loop).
    std::vector<ClipboardChange> poll()
    {
        // The spy has to exist before the poll starts, or it could miss the report.
        QSignalSpy spy(&watcher, &ClipboardWatcher::changes);
        await(watcher.pollNow());
        EXPECT_TRUE(spy.isEmpty()) << "reported before the poll returned";
        // The report is still queued when the poll ends; without this turn of the loop the result
        // would be empty even for a new copy.
        QCoreApplication::processEvents();
        std::vector<ClipboardChange> reported;
        for (const QList<QVariant> &args : spy)
            reported.push_back(args.at(0).value<ClipboardChange>());
        return reported;
    }

    platform::MemoryClipboard clipboard;
    // Declared after the clipboard it reads, so it is destroyed first. start() is not called on
    // it, so only explicit polls run.
    ClipboardWatcher watcher{clipboard};
};

} // namespace

// The scheme matches in any letter case and needs something after the slashes. White space,
// including Unicode kinds such as U+00A0 and U+3000, is ignored at the ends, but inside the
// address it turns the whole copy into plain text.
TEST(ClipboardClassificationTest, UrlsAreHttpAddressesAloneBetweenWhiteSpace)
{
    const std::pair<QString, const char *> cases[] = {
        {QStringLiteral("https://example.com/a?b=c"), "url"},
        {QStringLiteral("HTTP://EXAMPLE.COM"), "url"},
        {QStringLiteral("HtTpS://x"), "url"},
        {QStringLiteral("https://example.com\n"), "url"},
        {QStringLiteral("\t https://example.com \r\n"), "url"},
        {QStringLiteral("\u00a0https://example.com\u3000"), "url"},
        {QStringLiteral("\u2003https://example.com\u2029"), "url"},
        {QStringLiteral("https://exa mple.com"), "text"},
        {QStringLiteral("https://exa\u00a0mple.com"), "text"},
        {QStringLiteral("https://exa\u3000mple.com"), "text"},
        {QStringLiteral("see https://example.com"), "text"},
        {QStringLiteral("https://example.com and more"), "text"},
        {QStringLiteral("https://"), "text"},
        {QStringLiteral("https:// "), "text"},
        {QStringLiteral("ftp://example.com"), "text"},
        {QStringLiteral("file:///etc/passwd"), "text"},
        {QStringLiteral("mailto:a@example.com"), "text"},
        {QStringLiteral("https://a\nhttps://b"), "text"},
        {QStringLiteral("httpx://example.com"), "text"},
        {QStringLiteral("hello"), "text"},
    };
    for (const auto &[text, type] : cases)
        EXPECT_EQ(ClipboardWatcher::classify(text), QLatin1String(type)) << text.toStdString();
}

TEST_F(ClipboardWatcherTest, TextThenImageThenTheSameTextAgain)
{
    EXPECT_TRUE(poll().empty()); // empty clipboard
    ASSERT_TRUE(clipboard.writeText(QString()));
    EXPECT_TRUE(poll().empty()); // empty text
    // Empty text is not remembered either, so lastText still means "nothing seen yet".
    EXPECT_EQ(watcher.lastText, std::nullopt);

    ASSERT_TRUE(clipboard.writeText(QStringLiteral(" hello\n")));
    EXPECT_EQ(poll(), (std::vector<ClipboardChange>{change("text", QStringLiteral(" hello\n"))}));
    EXPECT_TRUE(poll().empty());

    const QByteArray red = png(Qt::red);
    ASSERT_TRUE(clipboard.writeImage(red));
    EXPECT_EQ(poll(), (std::vector<ClipboardChange>{
                          change("image", QString::fromLatin1(red.toBase64()), "image/png")}));
    EXPECT_TRUE(poll().empty());

    // Reporting the image left lastText alone, so going back to the earlier text is no change. The
    // image's fingerprint likewise outlives the text copied after it.
    ASSERT_TRUE(clipboard.writeText(QStringLiteral(" hello\n")));
    EXPECT_TRUE(poll().empty()); // equals lastText
    ASSERT_TRUE(clipboard.writeImage(red));
    EXPECT_TRUE(poll().empty()); // same fingerprint

    // White space at the ends makes another change; the content keeps it.
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("hello")));
    // Texts are compared untrimmed: "hello" differs from the remembered " hello\n".
    EXPECT_EQ(poll(), (std::vector<ClipboardChange>{change("text", QStringLiteral("hello"))}));
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("https://example.com\n")));
    EXPECT_EQ(poll(), (std::vector<ClipboardChange>{change("url", QStringLiteral("https://example.com\n"))}));
}

TEST_F(ClipboardWatcherTest, TextAndImageInOneCopyComeOnTwoPolls)
{
    const QByteArray blue = png(Qt::blue);
    clipboard.writeBoth(QStringLiteral("caption"), blue);
    // A poll that finds new text reports just that. The next one finds the text unchanged and goes
    // on to the image.
    EXPECT_EQ(poll(), (std::vector<ClipboardChange>{change("text", QStringLiteral("caption"))}));
    const std::vector<ClipboardChange> second = poll();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].contentType, QStringLiteral("image"));
    EXPECT_EQ(QByteArray::fromBase64(second[0].content.toLatin1()), blue);

    // Only the first 256 bytes count: an image that differs after them is the same image.
    ASSERT_GT(blue.size(), 300);
    // Keeps the first 256 bytes and changes both the rest and the total length, to 556 bytes, so
    // neither takes part in the comparison.
    const QByteArray longer = blue.left(256) + QByteArray(300, 'x');
    clipboard.writeBoth(QStringLiteral("caption"), longer);
    EXPECT_TRUE(poll().empty());
}

TEST_F(ClipboardWatcherTest, WritesMarkedAsOwnAreNotReported)
{
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("from a peer")));
    // Setting lastText before the next poll is what marks a write as the program's own; a poll in
    // between would report it as a new copy.
    watcher.lastText = QStringLiteral("from a peer");
    EXPECT_TRUE(poll().empty());

    // After a restart (a new watcher) the clipboard's text is reported again.
    ClipboardWatcher restarted(clipboard);
    QSignalSpy spy(&restarted, &ClipboardWatcher::changes);
    await(restarted.pollNow());
    EXPECT_TRUE(spy.wait(1000));
}

TEST_F(ClipboardWatcherTest, FailedReadsAreLoggedAndPollingGoesOn)
{
    LogCapture log;
    clipboard.failReadsWith(QStringLiteral("no answer"));
    EXPECT_TRUE(poll().empty());
    // Both messages come from one poll: a failed text read does not keep the image from being
    // tried.
    EXPECT_TRUE(log.contains(QStringLiteral("クリップボードテキストの監視読み取りに失敗しました: no answer")));
    EXPECT_TRUE(log.contains(QStringLiteral("クリップボード画像の監視読み取りに失敗しました: no answer")));
    clipboard.failReadsWith(QString());
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("back")));
    EXPECT_EQ(poll().size(), 1u);
}

// The timer polls on its own once started, and a second start adds no second timer.
TEST(ClipboardWatcherTimerTest, StartPollsPeriodically)
{
    platform::MemoryClipboard clipboard;
    ClipboardWatcher watcher(clipboard, {20ms, true});
    QSignalSpy spy(&watcher, &ClipboardWatcher::changes);
    watcher.start();
    watcher.start();
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("one")));
    // Wait for the first report before writing again, or one poll might see only "two".
    ASSERT_TRUE(spy.wait(1000));
    ASSERT_TRUE(clipboard.writeText(QStringLiteral("two")));
    ASSERT_TRUE(spy.wait(1000));
    // About five more polls at 20 ms; the unchanged text must add no report.
    QTest::qWait(100);
    EXPECT_EQ(spy.count(), 2);
}

// While the platform reports no change, an image already looked at is not read again; any
// change makes the next poll read it.
TEST(ClipboardWatcherIdleTest, UnchangedImagesAreNotReadAgain)
{
    for (const bool skip : {true, false}) {
        platform::MemoryClipboard clipboard;
        // The timer is never started, so the 500 ms interval plays no part and the read counts
        // depend only on the polls made here.
        ClipboardWatcher watcher(clipboard, {500ms, skip});
        QSignalSpy spy(&watcher, &ClipboardWatcher::changes);
        ASSERT_TRUE(clipboard.writeImage(png(Qt::green)));
        for (int i = 0; i < 5; ++i)
            await(watcher.pollNow());
        // With skipping, the first of the five polls reads the image and the other four do not.
        EXPECT_EQ(clipboard.imageReads(), skip ? 1 : 5);

        ASSERT_TRUE(clipboard.writeImage(png(Qt::green, 33))); // another image
        await(watcher.pollNow());
        await(watcher.pollNow());
        // Two more polls: skipping adds one read for the new image (1 + 1), otherwise each poll
        // reads (5 + 2).
        EXPECT_EQ(clipboard.imageReads(), skip ? 2 : 7);
        QCoreApplication::processEvents();
        // Without skipping, seven reads still give two reports, as the fingerprint stops repeats.
        EXPECT_EQ(spy.count(), 2);

        // A text copy is a change too: the image is looked at again after it.
        ASSERT_TRUE(clipboard.writeText(QStringLiteral("t")));
        await(watcher.pollNow());
        await(watcher.pollNow());
        // The first of these polls reports the text without reading the image; the second reads
        // it, adding one in both modes.
        EXPECT_EQ(clipboard.imageReads(), skip ? 3 : 8);

        // A failed read is not remembered as a look at the image.
        clipboard.failReadsWith(QStringLiteral("busy"));
        ASSERT_TRUE(clipboard.writeImage(png(Qt::yellow)));
        await(watcher.pollNow());
        clipboard.failReadsWith(QString());
        await(watcher.pollNow());
        QCoreApplication::processEvents();
        // Two green images, the text and the yellow image. Had the failed read counted as a look,
        // skipping would have left the yellow one unreported and the count at 3.
        EXPECT_EQ(spy.count(), 4) << "skip " << skip;
    }
}
