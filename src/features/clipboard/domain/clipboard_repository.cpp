#include "clipboard_repository.h"

#include "vellum/box.h"

#include <algorithm>
#include <utility>

namespace tarvex {

ClipboardRepository::ClipboardRepository(vellum::Box &box) : m_box(&box) {}

ClipboardRepository::ClipboardRepository() = default;

void ClipboardRepository::setBox(vellum::Box &box)
{
    if (m_box)
        return;
    m_box = &box;
    for (const std::function<void()> &waiting : std::exchange(m_waiting, {}))
        waiting();
    Q_EMIT opened();
    Q_EMIT changed();
}

QCoro::Task<Status> ClipboardRepository::save(ClipboardItem item)
{
    return whenOpen([this, item = std::move(item)] { return saveNow(item); });
}

QCoro::Task<Status> ClipboardRepository::clear()
{
    return whenOpen([this] { return clearNow(); });
}

QCoro::Task<Status> ClipboardRepository::whenOpen(std::function<Status()> operation)
{
    if (m_box)
        co_return operation();
    auto done = std::make_shared<OneShot<Status>>();
    m_waiting.push_back([operation = std::move(operation), done] { done->complete(operation()); });
    co_return co_await done->wait();
}

Status ClipboardRepository::saveNow(const ClipboardItem &item)
{
    Status written = m_box->put(item.id, vellum::Value::record(item));
    if (written) {
        Q_EMIT saved(item);
        Q_EMIT changed();
    }
    return written;
}

Status ClipboardRepository::clearNow()
{
    Status done = m_box->clear();
    if (done) {
        Q_EMIT cleared();
        Q_EMIT changed();
    }
    return done;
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
    return m_box ? newestFirst(m_box->values()) : std::vector<ClipboardItem>();
}

std::vector<ClipboardItem> ClipboardRepository::previews() const
{
    return m_box ? newestFirst(m_box->previews()) : std::vector<ClipboardItem>();
}

std::optional<ClipboardItem> ClipboardRepository::item(const QString &id) const
{
    if (!m_box)
        return std::nullopt;
    const std::optional<vellum::Value> value = m_box->get(id);
    const ClipboardItem *item = value ? value->as<ClipboardItem>() : nullptr;
    return item ? std::optional<ClipboardItem>(*item) : std::nullopt;
}

bool ClipboardRepository::isEmpty() const
{
    return !m_box || m_box->size() == 0;
}

} // namespace tarvex
