#pragma once

#include <QAbstractListModel>
#include <QSet>

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <vector>

namespace tarvex {

// A list model over plain row structs with a key. replace() turns a new full list into row
// changes (removals, moves, insertions, changed rows) instead of a reset, so views keep their
// delegates and scroll position. Row needs `key()` (a hashable value) and `operator==`.
template<typename Row>
class RowListModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size()))
            return {};
        return value(m_rows[size_t(index.row())], role);
    }
    const std::vector<Row> &rows() const { return m_rows; }

    // Rows that go, come or stay next to each other are told in one change each, so that
    // clearing or first filling a list of thousands of rows is one change, not thousands; a new
    // row in a long list costs one pass over it.
    void replace(std::vector<Row> fresh)
    {
        using Key = std::decay_t<decltype(std::declval<const Row &>().key())>;
        QSet<Key> freshKeys;
        freshKeys.reserve(qsizetype(fresh.size()));
        for (const Row &row : fresh)
            freshKeys.insert(row.key());
        for (int end = int(m_rows.size()); end > 0;) {
            if (freshKeys.contains(m_rows[size_t(end - 1)].key())) {
                --end;
                continue;
            }
            int begin = end - 1;
            while (begin > 0 && !freshKeys.contains(m_rows[size_t(begin - 1)].key()))
                --begin;
            beginRemoveRows({}, begin, end - 1);
            m_rows.erase(m_rows.begin() + begin, m_rows.begin() + end);
            endRemoveRows();
            end = begin;
        }

        QSet<Key> kept;
        kept.reserve(qsizetype(m_rows.size()));
        for (const Row &row : m_rows)
            kept.insert(row.key());
        for (size_t i = 0; i < fresh.size();) {
            if (i < m_rows.size() && m_rows[i].key() == fresh[i].key()) {
                updateRow(i, std::move(fresh[i]));
                ++i;
                continue;
            }
            if (kept.contains(fresh[i].key())) {
                // Further down: rows before i are already in place.
                const auto existing = std::find_if(m_rows.begin() + qsizetype(i), m_rows.end(),
                                                   [&](const Row &r) { return r.key() == fresh[i].key(); });
                const int from = int(existing - m_rows.begin());
                beginMoveRows({}, from, from, {}, int(i));
                Row moved = std::move(*existing);
                m_rows.erase(existing);
                m_rows.insert(m_rows.begin() + qsizetype(i), std::move(moved));
                endMoveRows();
                updateRow(i, std::move(fresh[i]));
                ++i;
                continue;
            }
            size_t end = i + 1;
            while (end < fresh.size() && !kept.contains(fresh[end].key()))
                ++end;
            beginInsertRows({}, int(i), int(end - 1));
            m_rows.insert(m_rows.begin() + qsizetype(i), std::make_move_iterator(fresh.begin() + qsizetype(i)),
                          std::make_move_iterator(fresh.begin() + qsizetype(end)));
            endInsertRows();
            i = end;
        }
    }

protected:
    virtual QVariant value(const Row &row, int role) const = 0;
    // Changes one row in place, telling views which row changed.
    void updateRow(size_t i, Row row)
    {
        if (m_rows[i] == row)
            return;
        m_rows[i] = std::move(row);
        const QModelIndex at = index(int(i));
        Q_EMIT dataChanged(at, at);
    }
    std::vector<Row> m_rows;
};

// Calls slot (a member of receiver) after every change of the model's rows: inserted,
// removed, moved, changed or reset. For views rebuilt from another list as a whole.
template<typename Receiver>
void followRows(QAbstractItemModel *model, Receiver *receiver, void (Receiver::*slot)())
{
    QObject::connect(model, &QAbstractItemModel::rowsInserted, receiver, slot);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, receiver, slot);
    QObject::connect(model, &QAbstractItemModel::rowsMoved, receiver, slot);
    QObject::connect(model, &QAbstractItemModel::dataChanged, receiver, slot);
    QObject::connect(model, &QAbstractItemModel::modelReset, receiver, slot);
}

} // namespace tarvex
