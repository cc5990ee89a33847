#include "clipboard_repository.h"

#include "vellum/box.h"

#include <algorithm>

namespace tarvex {

ClipboardRepository::ClipboardRepository(vellum::Box &box) : m_box(box) {}

QCoro::Task<Status> ClipboardRepository::save(ClipboardItem item)
{
    const QString key = item.id;
    Status written = m_box.put(key, vellum::Value::record(std::move(item)));
    if (written)
        Q_EMIT changed();
    co_return written;
}

QCoro::Task<Status> ClipboardRepository::clear()
{
    Status cleared = m_box.clear();
    if (cleared)
        Q_EMIT changed();
    co_return cleared;
}

std::vector<ClipboardItem> ClipboardRepository::history() const
{
    std::vector<ClipboardItem> items;
    for (const vellum::Value &value : m_box.values())
        if (const ClipboardItem *item = value.as<ClipboardItem>())
            items.push_back(*item);
    std::stable_sort(items.begin(), items.end(), [](const ClipboardItem &a, const ClipboardItem &b) {
        return a.createdAt > b.createdAt;
    });
    return items;
}

} // namespace tarvex
