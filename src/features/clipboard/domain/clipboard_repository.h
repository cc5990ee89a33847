#pragma once

#include "shared/models/clipboard_item.h"
#include "util/async.h"
#include "util/result.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvex {

namespace vellum {
class Box;
}

// The clipboard history: every value sent to or received from peers, in the encrypted
// clipboard box, until the user clears it. The only writer of that box.
//
// Its box may come a moment after the repository (a long history opens while the window
// starts): until then the history reads as empty, and saves and clears wait for it, and then
// run in the order they were asked for.
class ClipboardRepository : public QObject
{
    Q_OBJECT
public:
    explicit ClipboardRepository(vellum::Box &box);
    // One whose box is still being opened.
    ClipboardRepository();
    // The box has opened: what waited for it goes on, and lists read it (opened(), changed()).
    void setBox(vellum::Box &box);
    bool isOpen() const { return m_box != nullptr; }

    // Stores the item under its id (replacing one stored under the same id).
    QCoro::Task<Status> save(ClipboardItem item);
    QCoro::Task<Status> clear();

    // Every item, newest first.
    std::vector<ClipboardItem> history() const;
    // Every item, newest first, as lists show it: a large content (an image, a long text) is
    // cut to its first kilobytes and nothing is read from the file. item() gives it whole.
    std::vector<ClipboardItem> previews() const;
    std::optional<ClipboardItem> item(const QString &id) const;
    bool isEmpty() const;

Q_SIGNALS:
    // After every successful save or clear, following saved() or cleared(), and once the box
    // has come, following opened().
    void changed();
    void opened();
    void saved(const tarvex::ClipboardItem &item);
    void cleared();

private:
    // Runs at once, or in turn when the box comes.
    QCoro::Task<Status> whenOpen(std::function<Status()> operation);
    Status saveNow(const ClipboardItem &item);
    Status clearNow();

    vellum::Box *m_box = nullptr;
    // Saves and clears asked for before the box came, run in order when it comes.
    std::vector<std::function<void()>> m_waiting;
};

} // namespace tarvex
