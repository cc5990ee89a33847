/*
 * Drives the transfer screen, the receive dialog and the transfer history by clicks and drops in a
 * running application, while paired peers on the other end exchange messages with it. A test
 * starts the harness, links the peers it needs, moves the router to a screen, acts, and then waits
 * until the screen, the view model or the peer shows the result. Start-up comes first because the
 * router and providers exist only afterwards. Replies, saving and zipping finish on the event
 * loop, so results are mostly polled with waitUntil rather than read right after a click. The
 * peers act as receiver or sender, through their transfer service or with hand-built wire messages
 * where a transfer has to stop halfway.
 */
#include "core/notices/notices.h"
#include "features/pairing/domain/pairing_repository.h"
#include "features/transfer/data/file_transfer_service.h"
#include "features/transfer/data/files_to_send.h"
#include "features/transfer/presentation/receive_listener.h"
#include "features/transfer/presentation/transfer_screen.h"
#include "screens/linked_peer.h"
#include "screens/screen_harness.h"
#include "shared/models/wire_types.h"
#include "shared/providers/app_providers.h"
#include "shared/services/crypto_service.h"
#include "shared/services/device_identity.h"
#include "support/node.h"

#include <QDir>
#include <QTemporaryDir>
#include <QFile>
#include <QQuickItem>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace tarvex;
using namespace tarvex::test;
using namespace std::chrono_literals;

namespace {

// A paired, connected device with its own transfer service that answers offers as told.
using Peer = LinkedPeer;

// Creates the missing parent folders first, so callers can name nested paths freely. A file that
// cannot be opened is recorded as a test failure but the path is still returned, since a fatal
// gtest assertion cannot be used in a function that returns a value. The file is flushed and
// closed when it goes out of scope, before the caller can hand the path on.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// Gives null when the current page's view model is of another type, so call it only while the
// transfer screen is on top. Most callers use the result at once without a check.
TransferScreenModel *transferScreen(ScreenHarness &ui)
{
    return qobject_cast<TransferScreenModel *>(ui.router().currentViewModel());
}

} // namespace

TEST(TransferScreenTest, SizesAndMimeTypes)
{
    // The values sit on the borders between units. Kilobytes are rounded to whole numbers (1536 /
    // 1024 = 1.5, shown as 2), megabytes keep one decimal (5000000 / 1048576 = 4.77, shown as
    // 4.8). The unit is chosen before rounding: 1048575 is one byte short of a megabyte and so
    // reads 1024 KB, not 1.0 MB.
    const std::pair<qint64, const char *> sizes[] = {{0, "0 B"},        {1023, "1023 B"},     {1024, "1 KB"},
                                                     {1536, "2 KB"},    {1048575, "1024 KB"}, {1048576, "1.0 MB"},
                                                     {5000000, "4.8 MB"}};
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(formatSize(bytes), QString::fromUtf8(text)) << bytes;
    // The lookup ignores case, and an extension it does not know falls back to the generic binary
    // type.
    const std::pair<const char *, const char *> mimes[] = {{"JPG", "image/jpeg"}, {"jpeg", "image/jpeg"},
                                                           {"png", "image/png"},  {"PDF", "application/pdf"},
                                                           {"mp4", "video/mp4"},  {"notes", "application/octet-stream"}};
    for (const auto &[extension, mime] : mimes)
        EXPECT_EQ(mimeForExtension(QString::fromUtf8(extension)), QString::fromUtf8(mime)) << extension;
}

// Chips follow the connected devices; a send to one target empties the list when it was
// accepted and keeps it when refused; several targets report a count; a lost target leaves
// the selection.
TEST(TransferScreenTest, TargetsSendAndResults)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    // Declared after the harness, so both peers are destroyed before the application they are
    // connected to.
    Peer office(QStringLiteral("Office PC")), phone(QStringLiteral("Phone"));
    ASSERT_TRUE(office.link(ui));
    // A fresh store opens on the onboarding page; going home first puts the transfer screen
    // directly above home.
    ui.router().goHome();
    ui.router().push(AppRouter::kTransfer);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("targetChip0")); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("allChip"))); // one target: no "全選択"
    ASSERT_TRUE(phone.link(ui));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("allChip")); }));
    // The office was chosen by itself while it was the only device. The phone joins unchosen, so
    // not everything is selected and the chip still offers to select all.
    EXPECT_EQ(ui.text(QStringLiteral("allChip")), QStringLiteral("全選択"));
    ASSERT_TRUE(ui.click(QStringLiteral("allChip")));
    EXPECT_EQ(ui.text(QStringLiteral("allChip")), QStringLiteral("全解除"));
    EXPECT_EQ(ui.text(QStringLiteral("sendButton")), QStringLiteral("2 台へ一斉送信"));
    // The same chip now clears the selection, the automatic choice included. The steps below rely
    // on starting from no target.
    ASSERT_TRUE(ui.click(QStringLiteral("allChip")));
    EXPECT_TRUE(transferScreen(ui)->selectedTargets().isEmpty());

    // The upper-case extension checks that the type is still found through the whole path from
    // picker to list. 3000 bytes are 2.93 KB, shown as 3 KB.
    const QString source = writeFile(ui.paths->filePath(QStringLiteral("src/photo.JPG")), QByteArray(3000, 'x'));
    ui.folderPicker.files = QStringList{source};
    ASSERT_TRUE(ui.click(QStringLiteral("pickFilesButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("fileTitle")) == QStringLiteral("photo.JPG"); }));
    EXPECT_EQ(transferScreen(ui)->selectedFiles().at(0)->mimeType, QStringLiteral("image/jpeg"));
    EXPECT_EQ(ui.text(QStringLiteral("fileSize")), QStringLiteral("3 KB"));
    EXPECT_EQ(ui.text(QStringLiteral("totalText")), QStringLiteral("合計: 3 KB"));
    EXPECT_FALSE(ui.find(QStringLiteral("sendButton"))->isEnabled()); // no target yet

    // Refused: the files stay. Accepted: the list empties.
    const QString phoneChip = ui.text(QStringLiteral("targetChip0")) == QStringLiteral("Phone")
                                  ? QStringLiteral("targetChip0") : QStringLiteral("targetChip1");
    // The order of the chips is not assumed: the phone's chip is recognised by its text and the
    // office gets the other index.
    const QString officeChip = phoneChip == QStringLiteral("targetChip0") ? QStringLiteral("targetChip1")
                                                                           : QStringLiteral("targetChip0");
    // Stays false for the rest of the test, which is also what makes the later send to two targets
    // succeed for just one of them.
    phone.accepts = false;
    ASSERT_TRUE(ui.click(phoneChip));
    EXPECT_EQ(ui.text(QStringLiteral("sendButton")), QStringLiteral("送信"));
    ASSERT_TRUE(ui.click(QStringLiteral("sendButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("送信できませんでした（相手が拒否、または切断）"); }));
    // The refused file is still in the list, so the next send goes out without picking it again.
    EXPECT_EQ(transferScreen(ui)->selectedFiles().size(), 1);
    // Chips toggle: the phone is taken out before the office is added, which keeps this a send to
    // one target with the plain success notice instead of a count.
    ASSERT_TRUE(ui.click(phoneChip));
    ASSERT_TRUE(ui.click(officeChip));
    ASSERT_TRUE(ui.click(QStringLiteral("sendButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("送信が完了しました"); }));
    EXPECT_TRUE(transferScreen(ui)->selectedFiles().isEmpty());
    // Both transfers are listed with their status.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().appProviders().transferSessions().rowCount() == 2; }));
    // Neither runs any more: each can be taken off the list.
    for (int left : {1, 0}) {
        // The rows share this objectName, so the click takes whichever row is found first. Waiting
        // for the row count to drop keeps the next click from aiming at a row that is already
        // going away.
        ASSERT_TRUE(ui.click(QStringLiteral("removeTransfer")));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.app().appProviders().transferSessions().rowCount() == left; }));
    }
    EXPECT_TRUE(ui.app().providers().transfers().allSessions().isEmpty());
    EXPECT_TRUE(ui.isShown(QStringLiteral("noTransfers")));

    // Two targets, one refusing: a count. Then the refusing one drops off: the selection follows.
    ui.folderPicker.files = QStringList{source};
    ASSERT_TRUE(ui.click(QStringLiteral("pickFilesButton")));
    // The office is still selected from the previous send, so adding the phone makes two targets.
    ASSERT_TRUE(ui.click(phoneChip));
    ASSERT_TRUE(ui.click(QStringLiteral("sendButton")));
    // The office accepts and the phone refuses: 1 of 2.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("2 台中 1 台へ送信完了"); }));
    ui.folderPicker.files = QStringList{source};
    ASSERT_TRUE(ui.click(QStringLiteral("pickFilesButton")));
    ASSERT_TRUE(ui.click(officeChip)); // only the phone stays selected
    ASSERT_TRUE(ui.waitUntil([&] { return ui.find(QStringLiteral("sendButton"))->isEnabled(); }));
    // Ends the connection from the phone's side. A file is still listed, so it is the missing
    // target that disables the button; the office, though connected, is not chosen in the phone's
    // place.
    await(phone.node.service->closeAll());
    ASSERT_TRUE(ui.waitUntil([&] { return transferScreen(ui)->selectedTargets().isEmpty(); }));
    EXPECT_FALSE(ui.find(QStringLiteral("sendButton"))->isEnabled());
}

// The only connected device is chosen at once; unchosen, the disabled button says why. A send
// waits visibly for the receiver and can be withdrawn there (the receiver drops the offer); one
// that nobody answers is listed as unanswered, not as refused.
TEST(TransferScreenTest, OneTargetChosenWaitingWithdrawnOrUnanswered)
{
    ScreenHarness ui;
    AppOptions options;
    // Has to fit between two limits: long enough for the first send to be withdrawn by a click
    // before it runs out, and well under the 5 seconds waitUntil allows, so that the second send
    // is seen to expire.
    options.transfers.answerWait = 1500ms;
    ASSERT_TRUE(ui.start(options));
    Peer office(QStringLiteral("Office PC"));
    // The peer receives offers but leaves them open. Both the withdrawal and the expiry below need
    // an offer that gets neither a yes nor a no.
    office.answers = false;
    ASSERT_TRUE(office.link(ui));
    ui.router().goHome();
    ui.router().push(AppRouter::kTransfer);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("targetChip0")); }));
    // Checked without any click: the choice was made when the screen found a single device.
    EXPECT_TRUE(ui.findObject(QStringLiteral("targetChip0"))->property("checked").toBool());
    EXPECT_FALSE(ui.isShown(QStringLiteral("needsTarget")));
    // This click takes the automatic choice away and the next one restores it, so the sends below
    // have their target.
    ASSERT_TRUE(ui.click(QStringLiteral("targetChip0")));
    EXPECT_TRUE(ui.isShown(QStringLiteral("needsTarget")));
    EXPECT_EQ(ui.text(QStringLiteral("needsTarget")), QStringLiteral("送信先を選択してください"));
    ASSERT_TRUE(ui.click(QStringLiteral("targetChip0")));
    EXPECT_FALSE(ui.isShown(QStringLiteral("needsTarget")));

    const QString source = writeFile(ui.paths->filePath(QStringLiteral("src/a.txt")), QByteArray(100, 'a'));
    ui.folderPicker.files = QStringList{source};
    ASSERT_TRUE(ui.click(QStringLiteral("pickFilesButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.find(QStringLiteral("sendButton"))->isEnabled(); }));
    ASSERT_TRUE(ui.click(QStringLiteral("sendButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("awaitingAnswer")); }));
    // The offer must have reached the peer before it is withdrawn. Otherwise the peer might have
    // no session yet, and the check further down that its session ended would have nothing to
    // read.
    ASSERT_TRUE(ui.waitUntil([&] { return office.service->allSessions().size() == 1; }));
    ASSERT_TRUE(ui.click(QStringLiteral("cancelSend")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("送信をキャンセルしました"); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("awaitingAnswer")));
    // A withdrawn send keeps its file, as a refused one does, and the second send below reuses it.
    EXPECT_EQ(transferScreen(ui)->selectedFiles().size(), 1);
    EXPECT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionSummary")) == QStringLiteral("1 件 ・ キャンセルしました"); }));
    // The receiver was told: its offer is no longer waiting for an answer.
    ASSERT_TRUE(ui.waitUntil([&] { return office.service->allSessions().first()->status == TransferStatus::error; }));

    // Nobody cancels this time: the offer stays open until the 1500 ms configured above have
    // passed.
    ASSERT_TRUE(ui.click(QStringLiteral("sendButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("awaitingAnswer")); }));
    // The notice has the same wording as for a refusal. Just the label on the transfer's card,
    // checked below, tells that no answer came.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("送信できませんでした（相手が拒否、または切断）"); }));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().appProviders().transferSessions().rowCount() == 2; }));
    // Both cards have a text of this name and the lookup returns the first, which is the withdrawn
    // transfer. The new one is therefore reached through its own indexed name.
    EXPECT_EQ(ui.text(QStringLiteral("sessionSummary")), QStringLiteral("1 件 ・ キャンセルしました"));
    EXPECT_TRUE(ui.waitUntil([&] {
        // The card may not have been created yet when the condition is first tried, hence the null
        // check.
        const QObject *second = ui.findObject(QStringLiteral("sessionCard1"));
        return second && second->property("statusLabel").toString() == QStringLiteral("応答なし");
    }));
    // In the model an unanswered offer has the status of a refused one, so this status alone
    // cannot tell the two apart.
    EXPECT_EQ(ui.app().providers().transfers().allSessions().last()->status, TransferStatus::rejected);
}

// An offer withdrawn by its sender while the question is open closes the question, and
// nothing is answered for it.
TEST(ReceiveTest, OfferWithdrawnBySenderClosesTheQuestion)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    Peer office(QStringLiteral("Office PC"));
    ASSERT_TRUE(office.link(ui));
    // Here the peer is the sender, so the file lies in the peer's own folder, not in the
    // application's store.
    const QString path = writeFile(office.node.paths.filePath(QStringLiteral("out/w.txt")), QByteArray(10, 'w'));
    // Chosen in advance, because the withdrawal has to name the transfer while sendFiles is still
    // waiting and has not returned anything.
    const QString transferId = FileTransferService::newTransferId();
    // A QCoro task starts running when it is created. Keeping it without awaiting it leaves the
    // offer open while the test watches the dialog; waitUntil spins the event loop that moves it
    // forward.
    QCoro::Task<bool> sending = office.service->sendFiles(
        ui.app().providers().deviceIdentity->deviceId(),
        {std::make_shared<TransferFile>(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("w.txt"),
                                        10, QStringLiteral("text/plain"), path, std::nullopt)},
        transferId);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveDialog")); }));
    EXPECT_TRUE(office.service->cancelOffer(transferId));
    // A withdrawn offer ends the waiting send with false instead of leaving it suspended.
    EXPECT_FALSE(await(std::move(sending)));
    ASSERT_TRUE(ui.waitUntil([&] { return !ui.isShown(QStringLiteral("receiveDialog")); }));
    EXPECT_EQ(ui.app().providers().fileTransferService->allSessions().first()->status, TransferStatus::error);
    EXPECT_FALSE(office.service->cancelOffer(transferId)); // no longer waiting
    // That a message does not come cannot be waited for, so a late refusal gets 200 ms to arrive
    // before the received messages are searched.
    QTest::qWait(200);
    for (const PeerMessage &message : office.node.received)
        EXPECT_NE(message.type(), QStringLiteral("FILE_TRANSFER_REJECT"));
}

// A cancelled picker changes nothing and says nothing; one that could not show any dialog
// says so, since the user saw nothing happen.
TEST(TransferScreenTest, APickerThatCannotOpenSaysSo)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    ui.router().push(AppRouter::kTransfer);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("pickFilesButton")); }));
    struct Case
    {
        const char *button;
        const char *notice;
    };
    const Case cases[] = {{"pickFilesButton", "ファイル選択ダイアログを開けませんでした"},
                          {"pickFolderButton", "フォルダ選択ダイアログを開けませんでした"}};
    for (const Case &c : cases) {
        // Names the button in any failure inside the loop, as both cases run the same lines.
        SCOPED_TRACE(c.button);
        const QString button = QString::fromUtf8(c.button);
        ui.folderPicker.opens = true; // and answers nothing: a cancel
        // The counter keeps growing over the loop, so the click is detected as one more than
        // before.
        const int opened = ui.folderPicker.opened;
        ASSERT_TRUE(ui.click(button));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.folderPicker.opened == opened + 1; }));
        // A cancel leaves no sign to wait for. The pause gives a wrongly shown notice time to
        // appear before its absence is checked.
        QTest::qWait(100);
        // Compares the text instead of asking whether a notice is visible: in the second round the
        // first button's notice may still be there.
        EXPECT_NE(ui.app().notices().text(), QString::fromUtf8(c.notice));
        EXPECT_TRUE(transferScreen(ui)->selectedFiles().isEmpty());
        EXPECT_FALSE(transferScreen(ui)->property("zipping").toBool());

        // From here the picker reports that it could not show a dialog, which the screen must
        // treat differently from a cancel.
        ui.folderPicker.opens = false;
        ASSERT_TRUE(ui.click(button));
        ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QString::fromUtf8(c.notice); }));
        EXPECT_TRUE(ui.isShown(QStringLiteral("snackBar")));
        EXPECT_TRUE(transferScreen(ui)->selectedFiles().isEmpty());
    }
}

// Dropped files are added, folders zipped, links followed; nothing usable gives the notice.
// Drops come as a file manager sends them: drag events over the drop area with file URLs.
TEST(TransferScreenTest, DroppedFilesAndFolders)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().push(AppRouter::kTransfer);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("noTargets")); }));
    const QString root = ui.paths->filePath(QStringLiteral("drops"));
    const QString a = writeFile(root + QStringLiteral("/a.txt"), "aaa");
    // A name that starts with a dot must be taken like any other file; its type is unknown and
    // becomes the generic one.
    const QString b = writeFile(root + QStringLiteral("/.hidden"), "b");
    QDir().mkpath(root + QStringLiteral("/empty"));
    const QString folder = root + QStringLiteral("/album");
    writeFile(folder + QStringLiteral("/one.png"), "png");
    ASSERT_TRUE(QFile::link(a, root + QStringLiteral("/link-to-a")));
    TransferScreenModel *screen = transferScreen(ui);
    const auto urls = [&](QStringList names) {
        QList<QUrl> list;
        for (const QString &name : names)
            list << QUrl::fromLocalFile(root + QLatin1Char('/') + name);
        return list;
    };
    const QString dropArea = QStringLiteral("dropArea");

    // Hovers without releasing, to see the drag state before a drop. The full drop that follows
    // must clear it again.
    ASSERT_TRUE(ui.dragFiles(dropArea, urls({QStringLiteral("a.txt")}), false));
    EXPECT_TRUE(screen->isDragging());
    // Three paths are dropped and two files result: the empty folder adds nothing. Since something
    // usable was among them, no notice is shown.
    ASSERT_TRUE(ui.dragFiles(dropArea, urls({QStringLiteral("a.txt"), QStringLiteral(".hidden"), QStringLiteral("empty")})));
    ASSERT_TRUE(ui.waitUntil([&] { return screen->selectedFiles().size() == 2 && !screen->isZipping(); }));
    EXPECT_FALSE(screen->isDragging());
    EXPECT_FALSE(ui.app().notices().isVisible());
    EXPECT_EQ(screen->selectedFiles().at(1)->mimeType, QStringLiteral("application/octet-stream"));

    // An empty folder and a path that does not exist: nothing usable at all, so this drop is
    // answered with the notice and the two files from before stay.
    ASSERT_TRUE(ui.dragFiles(dropArea, urls({QStringLiteral("empty"), QStringLiteral("missing")})));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("ファイルが見つかりませんでした"); }));
    EXPECT_EQ(screen->selectedFiles().size(), 2);

    // 2 + 2 = 4 entries, in the order of the drop although the folder has to be zipped first. The
    // link keeps its own name but has the size of its target, the 3 bytes of a.txt.
    ASSERT_TRUE(ui.dragFiles(dropArea, urls({QStringLiteral("album"), QStringLiteral("link-to-a")})));
    ASSERT_TRUE(ui.waitUntil([&] { return screen->selectedFiles().size() == 4; }));
    EXPECT_EQ(screen->selectedFiles().at(2)->fileName, QStringLiteral("album.zip"));
    EXPECT_EQ(screen->selectedFiles().at(3)->fileName, QStringLiteral("link-to-a"));
    EXPECT_EQ(screen->selectedFiles().at(3)->fileSize, 3);
    // Leaves 3 entries, the count that the cancelled zipping below must not change.
    ASSERT_TRUE(ui.click(QStringLiteral("removeFile0")));
    EXPECT_EQ(screen->selectedFiles().size(), 3);

    // A large folder's zipping cancelled: said once, not reported as finding nothing.
    const QString large = root + QStringLiteral("/large");
    QDir().mkpath(large);
    QFile sparse(large + QStringLiteral("/disk.img"));
    // 16 << 30 is 16 GiB, which needs the 64-bit type because it would overflow an int. Resizing
    // writes no data, so a file system with sparse files spends hardly any space on it, yet
    // zipping has to work through the full length and lasts long enough for the cancel button to
    // be shown and clicked.
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly) && sparse.resize(qint64(16) << 30));
    sparse.close();
    ASSERT_TRUE(ui.dragFiles(dropArea, urls({QStringLiteral("large")})));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("cancelZipping")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("cancelZipping")));
    // Allows 10 seconds instead of the usual 5 for the running work to notice the cancel and stop.
    ASSERT_TRUE(ui.waitUntil([&] { return !screen->isZipping(); }, 10000));
    EXPECT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("キャンセルしました"); }))
        << ui.app().notices().text().toStdString();
    // No partly written archive ends up in the list.
    EXPECT_EQ(screen->selectedFiles().size(), 3);
}

// A transfer of files that are all empty has no bytes to weigh progress by: its card shows the
// plain mean of the files' progress (one of two done: 50 %).
TEST(TransferScreenTest, ProgressCardOfEmptyFilesShowsTheMeanProgress)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    Peer phone(QStringLiteral("Phone"));
    ASSERT_TRUE(phone.link(ui));
    ui.router().push(AppRouter::kTransfer);
    const QString appId = ui.app().providers().deviceIdentity->deviceId();
    const QString transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The offer is built by hand instead of through the peer's transfer service, which lets the
    // test finish one file and leave the other open.
    Json files = Json::array();
    for (const char *id : {"empty-1", "empty-2"})
        files.push_back(TransferFile(QString::fromLatin1(id), QStringLiteral("%1.txt").arg(QLatin1String(id)), 0,
                                     QStringLiteral("text/plain"), std::nullopt, std::nullopt)
                            .toMeta());
    Json request = Json::object({{"transferId", transferId.toStdString()}, {"files", files}, {"totalSize", 0}});
    ASSERT_TRUE(await(phone.node.service->sendTo(appId, peerMessage(wire::kFileTransferRequest, request))));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveAccept")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("receiveAccept")));
    // Accepted, with neither file finished: the total of 0 bytes must give 0%, not a division by
    // zero.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionPercent")) == QStringLiteral("0%"); }));
    const Json complete = Json::object({{"transferId", transferId.toStdString()}, {"fileId", "empty-1"}});
    // An empty file needs no chunk, its completion message is enough. With the files at 100% and
    // 0% the mean is 50%, and as the second is never completed the card stays there.
    ASSERT_TRUE(await(phone.node.service->sendTo(appId, peerMessage(wire::kFileTransferComplete, complete))));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionPercent")) == QStringLiteral("50%"); }));
}

// An offer asks the user over any screen: five file lines and the rest counted; accepting
// opens the transfer screen and the saved reception is announced; dismissing refuses.
TEST(ReceiveTest, OfferAcceptedSavedAndAnnouncedOrDismissed)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    Peer office(QStringLiteral("Office PC"));
    ASSERT_TRUE(office.link(ui));
    QList<TransferFilePtr> files;
    // Seven files of 2048 bytes: the dialog lists the first five, counts the other 2, and totals 7
    // × 2 KB = 14 KB.
    for (int i = 0; i < 7; ++i)
        files << std::make_shared<TransferFile>(
            QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("f%1.txt").arg(i), 2048,
            QStringLiteral("text/plain"),
            writeFile(office.node.paths.filePath(QStringLiteral("out/f%1.txt").arg(i)), QByteArray(2048, 'z')),
            std::nullopt);
    const QString appId = ui.app().providers().deviceIdentity->deviceId();
    // Left running while the dialog is examined; it is awaited only after the offer has been
    // accepted.
    QCoro::Task<bool> sending = office.service->sendFiles(appId, files);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveDialog")); }));
    EXPECT_EQ(ui.text(QStringLiteral("receiveSender")), QStringLiteral("Office PC から 7 件"));
    EXPECT_EQ(ui.text(QStringLiteral("receiveFile0")), QStringLiteral("・ f0.txt（2 KB）"));
    EXPECT_TRUE(ui.isShown(QStringLiteral("receiveFile4")));
    // Looks for the object itself, hidden or not: the sixth line must not exist, rather than
    // merely be out of view.
    EXPECT_EQ(ui.findObject(QStringLiteral("receiveFile5")), nullptr);
    EXPECT_EQ(ui.text(QStringLiteral("receiveMore")), QStringLiteral("ほか 2 件"));
    EXPECT_EQ(ui.text(QStringLiteral("receiveTotal")), QStringLiteral("合計: 14 KB"));
    ASSERT_TRUE(ui.click(QStringLiteral("receiveAccept")));
    EXPECT_TRUE(await(std::move(sending)));
    // Depth 2 means that the transfer screen was pushed over home once and did not replace it.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.location() == QStringLiteral("/transfer") && ui.router().depth() == 2; }));
    // Waited for separately from the send: the peer's result tells that sending ended, this notice
    // that the application has saved the files.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text() == QStringLiteral("保存が完了しました（7 件）"); }));
    EXPECT_EQ(ui.app().notices().actionText(), QStringLiteral("開く"));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionSummary")) == QStringLiteral("7 件 ・ 完了"); }));
    EXPECT_EQ(ui.text(QStringLiteral("sessionPercent")), QStringLiteral("100%"));

    // Two offers together: only the first is asked about, the second stays pending. Closing
    // the dialog without a choice refuses.
    ui.app().notices().dismiss();
    QCoro::Task<bool> again = office.service->sendFiles(appId, {files.first()});
    QCoro::Task<bool> meanwhile = office.service->sendFiles(appId, {files.last()});
    // The finished transfer plus the two new offers make 3. Waiting for them ensures that both
    // have arrived before the dialog is judged.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().providers().fileTransferService->allSessions().size() == 3; }));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveDialog")); }));
    EXPECT_EQ(ui.text(QStringLiteral("receiveSender")), QStringLiteral("Office PC から 1 件"));
    // Closes the dialog through its own method, touching neither button, which must count as a
    // refusal of the offer it asked about.
    QMetaObject::invokeMethod(ui.findObject(QStringLiteral("receiveDialog")), "close");
    EXPECT_FALSE(await(std::move(again)));
    // Leaves time for a second dialog to open, so that the next check proves it does not.
    QTest::qWait(300);
    EXPECT_FALSE(ui.isShown(QStringLiteral("receiveDialog")));
    // Closing the dialog answered the first offer alone; the second has been neither accepted nor
    // refused.
    EXPECT_EQ(ui.app().providers().fileTransferService->allSessions().last()->status, TransferStatus::pending);
    EXPECT_FALSE(ui.app().notices().isVisible());
    await(office.service->dispose()); // the unanswered offer's wait ends with the sender
    (void)await(std::move(meanwhile));
}

// Files and folders handed over from the file manager (or a later start) open the transfer
// screen over the current one, added as if dropped: the folder zipped.
TEST(TransferScreenTest, FilesHandedOverFromOutsideOpenTheTransferScreen)
{
    ScreenHarness ui;
    ASSERT_TRUE(ui.start());
    ui.router().goHome();
    const QString root = ui.paths->filePath(QStringLiteral("handed"));
    const QString a = writeFile(root + QStringLiteral("/a.txt"), "aaa");
    writeFile(root + QStringLiteral("/dir/inner.txt"), "inner");
    ui.app().openTransferWith({a, root + QStringLiteral("/dir")});
    // The page is switched before the call returns, whereas the files follow later because the
    // folder is still to be zipped. Hence the direct check here and the wait below.
    EXPECT_EQ(ui.location(), AppRouter::kTransfer);
    TransferScreenModel *screen = transferScreen(ui);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(ui.waitUntil([&] { return screen->selectedFiles().size() == 2; }));
    EXPECT_EQ(screen->selectedFiles().at(0)->fileName, QStringLiteral("a.txt"));
    EXPECT_EQ(screen->selectedFiles().at(1)->fileName, QStringLiteral("dir.zip"));

    // Already on the transfer screen: added to what is there, no second page.
    const int depth = ui.router().depth();
    // The file is already in the list and is added once more: 2 + 1 = 3. The count is read from
    // the model fetched earlier, so this also shows that the same page took it.
    ui.app().openTransferWith({a});
    ASSERT_TRUE(ui.waitUntil([&] { return screen->selectedFiles().size() == 3; }));
    EXPECT_EQ(ui.router().depth(), depth);
}

// A reception's card names the sender and shows sizes and the file running; its cancel button
// ends it on both sides. The history screen lists what arrived: "開く" runs the opener with the
// saved file, "フォルダを表示" asks the file manager, a file deleted since says so, and
// clearing asks first.
TEST(TransferScreenTest, ACardCancelsAndTheHistoryOpensWhatArrived)
{
    // Declared before the harness and so removed after it: the opener script has to exist as long
    // as the application may run it.
    QTemporaryDir tools;
    const QString openedLog = tools.filePath(QStringLiteral("opened.log"));
    // Stands in for the desktop's opener: a script that appends its first argument and a newline
    // to the log, which lets the test read which path was opened and how often.
    const QString opener = writeFile(tools.filePath(QStringLiteral("opener")),
                                     "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedLog.toUtf8() + "'\n");
    // A newly written file is not executable, and without this permission the script could not be
    // started.
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScreenHarness ui;
    AppOptions options;
    options.folderOpenerProgram = opener;
    ASSERT_TRUE(ui.start(options));
    Peer phone(QStringLiteral("Phone"));
    ASSERT_TRUE(phone.link(ui));
    ui.router().push(AppRouter::kTransfer);
    const QString appId = ui.app().providers().deviceIdentity->deviceId();
    // The peer plays the sender message by message, so the transfer can be held with one file
    // complete and the other half sent.
    const auto sendToApp = [&](const char *type, Json payload) {
        return await(phone.node.service->sendTo(appId, peerMessage(type, std::move(payload))));
    };
    const QString transferId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::string id = transferId.toStdString();
    Json files = Json::array();
    files.push_back(TransferFile(QStringLiteral("f1"), QStringLiteral("a.txt"), 5, QStringLiteral("text/plain"),
                                 std::nullopt, std::nullopt).toMeta());
    files.push_back(TransferFile(QStringLiteral("f2"), QStringLiteral("b.txt"), 2048, QStringLiteral("text/plain"),
                                 std::nullopt, std::nullopt).toMeta());
    // The total is the sum of both files, 5 + 2048 = 2053 bytes.
    ASSERT_TRUE(sendToApp(wire::kFileTransferRequest, Json::object({{"transferId", id}, {"files", files}, {"totalSize", 2053}})));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("receiveAccept")); }));
    ASSERT_TRUE(ui.click(QStringLiteral("receiveAccept")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionPeer")) == QStringLiteral("← Phone"); }));
    // These 5 bytes are the whole of f1, so the completion message that follows matches its
    // announced size.
    ASSERT_TRUE(sendToApp(wire::kFileChunk, Json::object({{"transferId", id}, {"fileId", "f1"}, {"offset", 0},
                                                           {"data", QByteArray("hello").toBase64().toStdString()}})));
    ASSERT_TRUE(sendToApp(wire::kFileTransferComplete, Json::object({{"transferId", id}, {"fileId", "f1"}})));
    // Half of f2's 2048 bytes and no completion, which keeps the transfer running until it is
    // cancelled.
    ASSERT_TRUE(sendToApp(wire::kFileChunk, Json::object({{"transferId", id}, {"fileId", "f2"}, {"offset", 0},
                                                           {"data", QByteArray(1024, 'x').toBase64().toStdString()}})));
    // 5 + 1024 = 1029 bytes of 2053, each rounded to whole kilobytes. With f1 complete, the second
    // of the two files is the one named as running.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionSizes")) == QStringLiteral("1 KB / 2 KB"); }));
    EXPECT_EQ(ui.text(QStringLiteral("sessionCurrentFile")), QStringLiteral("2 / 2: b.txt"));
    // A running transfer can be cancelled but not taken off the list; after the cancel the two
    // buttons change places.
    EXPECT_FALSE(ui.isShown(QStringLiteral("removeTransfer")));

    ASSERT_TRUE(ui.click(QStringLiteral("cancelTransfer")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("sessionSummary")) == QStringLiteral("2 件 ・ キャンセルしました"); }));
    EXPECT_FALSE(ui.isShown(QStringLiteral("cancelTransfer")));
    EXPECT_TRUE(ui.isShown(QStringLiteral("removeTransfer")));
    const QString saveDir = ui.app().providers().fileTransferService->saveDir();
    // The card changes at once, but the peer learns of the cancel through a message, so its
    // received messages are searched until the error arrives.
    ASSERT_TRUE(ui.waitUntil([&] {
        for (const PeerMessage &m : phone.node.received)
            if (m.type() == QLatin1String(wire::kFileTransferError))
                return m.payload()["error"] == "cancelled";
        return false;
    }));
    // No partial file may remain. The Hidden filter is needed because names starting with a dot
    // are otherwise left out of the listing, and the check would pass whatever was there.
    EXPECT_EQ(QDir(saveDir).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden), QStringList());
    // a.txt was complete before the cancel and is kept, which is why the history below has one
    // entry. The unfinished b.txt must not exist under its final name.
    const QString saved = QDir(saveDir).filePath(QStringLiteral("a.txt"));
    EXPECT_FALSE(QFileInfo::exists(QDir(saveDir).filePath(QStringLiteral("b.txt"))));

    ASSERT_TRUE(ui.click(QStringLiteral("transferHistoryButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.text(QStringLiteral("historyFileName")) == QStringLiteral("a.txt"); }));
    // The escape is a no-break space between number and unit; an ordinary space would not match.
    // Only the beginning of the line is compared.
    EXPECT_TRUE(ui.text(QStringLiteral("historyDetail")).startsWith(QStringLiteral("Phone から ・ 5\u00a0B ・ ")));
    ASSERT_TRUE(ui.click(QStringLiteral("historyOpen0")));
    // The script runs as a separate process, so the log may not exist yet; a failed open just
    // means trying again. Comparing the whole content also shows that the opener ran exactly once.
    ASSERT_TRUE(ui.waitUntil([&] { QFile log(openedLog); return log.open(QIODevice::ReadOnly) && log.readAll() == saved.toUtf8() + '\n'; }));
    ASSERT_TRUE(ui.click(QStringLiteral("historyShowFolder0")));
    // The file manager is given the file's own path, not that of its folder.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.fileManager.shown == QStringList{saved}; }));

    // Removed behind the application's back. The row still offers to open the file, and the click
    // is what discovers the loss, marks the row and disables its button.
    ASSERT_TRUE(QFile::remove(saved));
    ASSERT_TRUE(ui.click(QStringLiteral("historyOpen0")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.app().notices().text().startsWith(QStringLiteral("ファイルが見つかりません")); }));
    EXPECT_TRUE(ui.isShown(QStringLiteral("historyMissing")));
    EXPECT_FALSE(ui.find(QStringLiteral("historyOpen0"))->isEnabled());

    ASSERT_TRUE(ui.click(QStringLiteral("clearTransferHistory")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("clearTransferHistoryConfirm")); }));
    // The question counts one entry: the received a.txt, not the two files of the offer.
    EXPECT_EQ(ui.text(QStringLiteral("clearTransferHistoryQuestion")),
              QStringLiteral("1 件の履歴を消去しますか？ファイルそのものは削除されません。"));
    ASSERT_TRUE(ui.click(QStringLiteral("clearTransferHistoryConfirm")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.isShown(QStringLiteral("transferHistoryEmpty")); }));
}
