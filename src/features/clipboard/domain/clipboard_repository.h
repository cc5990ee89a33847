#pragma once

#include "shared/models/clipboard_item.h"
#include "util/result.h"

#include <QCoroTask>
#include <QObject>

#include <optional>
#include <vector>

namespace tarvex {

namespace vellum {
class Box;
}

// The clipboard history: every value sent to or received from peers, in the encrypted
// clipboard box, until the user clears it. The only writer of that box.
class ClipboardRepository : public QObject
{
    Q_OBJECT
public:
    explicit ClipboardRepository(vellum::Box &box);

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
    // After every successful save or clear, following saved() or cleared().
    void changed();
    void saved(const tarvex::ClipboardItem &item);
    void cleared();

private:
    vellum::Box &m_box;
};

} // namespace tarvex
