#include "clipboard_repository.h"

#include "vellum/box.h"

#include <algorithm>

namespace tarvex {

ClipboardRepository::ClipboardRepository(vellum::Box &box) : m_box(box) {}

QCoro::Task<Status> ClipboardRepository::save(ClipboardItem item)
{
    Status written = m_box.put(item.id, vellum::Value::record(item));
    if (written) {
        Q_EMIT saved(item);
        Q_EMIT changed();
    }
    co_return written;
}

QCoro::Task<Status> ClipboardRepository::clear()
{
    Status done = m_box.clear();
    if (done) {
        Q_EMIT cleared();
        Q_EMIT changed();
    }
    co_return done;
}

namespace {

std::vector<ClipboardItem> newestFirst(const std::vector<vellum::Value> &values)
{
    // Pointers are sorted, so each item is copied once.
    std::vector<const ClipboardItem *> order;
    order.reserve(values.size());
    for (const vellum::Value &value : values)
        if (const ClipboardItem *item = value.as<ClipboardItem>())
            order.push_back(item);
    std::stable_sort(order.begin(), order.end(), [](const ClipboardItem *a, const ClipboardItem *b) {
        return a->createdAt > b->createdAt;
    });
    std::vector<ClipboardItem> items;
    items.reserve(order.size());
    for (const ClipboardItem *item : order)
        items.push_back(*item);
    return items;
}

} // namespace

std::vector<ClipboardItem> ClipboardRepository::history() const
{
    return newestFirst(m_box.values());
}

std::vector<ClipboardItem> ClipboardRepository::previews() const
{
    return newestFirst(m_box.previews());
}

std::optional<ClipboardItem> ClipboardRepository::item(const QString &id) const
{
    const std::optional<vellum::Value> value = m_box.get(id);
    const ClipboardItem *item = value ? value->as<ClipboardItem>() : nullptr;
    return item ? std::optional<ClipboardItem>(*item) : std::nullopt;
}

bool ClipboardRepository::isEmpty() const
{
    return m_box.size() == 0;
}

} // namespace tarvex
