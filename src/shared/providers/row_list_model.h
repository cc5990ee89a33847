#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <vector>

namespace tarvex {

// A list model over plain row structs with a key. replace() turns a new full list into row
// changes (removals, moves, insertions, changed rows) instead of a reset, so views keep their
// delegates and scroll position. Row needs `key()` and `operator==`.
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

    void replace(std::vector<Row> fresh)
    {
        const auto keyAt = [](const std::vector<Row> &list, const auto &key) {
            return std::find_if(list.begin(), list.end(), [&](const Row &r) { return r.key() == key; });
        };
        for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
            if (keyAt(fresh, m_rows[size_t(i)].key()) == fresh.end()) {
                beginRemoveRows({}, i, i);
                m_rows.erase(m_rows.begin() + i);
                endRemoveRows();
            }
        }
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (i < m_rows.size() && m_rows[i].key() == fresh[i].key()) {
                updateRow(i, std::move(fresh[i]));
                continue;
            }
            const auto existing = std::find_if(m_rows.begin() + qsizetype(i), m_rows.end(),
                                               [&](const Row &r) { return r.key() == fresh[i].key(); });
            if (existing != m_rows.end()) {
                const int from = int(existing - m_rows.begin());
                beginMoveRows({}, from, from, {}, int(i));
                Row moved = std::move(*existing);
                m_rows.erase(existing);
                m_rows.insert(m_rows.begin() + qsizetype(i), std::move(moved));
                endMoveRows();
                updateRow(i, std::move(fresh[i]));
            } else {
                beginInsertRows({}, int(i), int(i));
                m_rows.insert(m_rows.begin() + qsizetype(i), std::move(fresh[i]));
                endInsertRows();
            }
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

} // namespace tarvex
