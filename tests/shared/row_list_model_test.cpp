#include "shared/providers/row_list_model.h"

#include <QAbstractItemModelTester>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarvex;

namespace {

// A row is its key and a version: the same key with another version is a changed row.
struct Row
{
    int id = 0;
    int version = 0;
    int key() const { return id; }
    bool operator==(const Row &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Row &row)
{
    return out << row.id << std::string(size_t(row.version), '\'');
}

constexpr int kVersionRole = Qt::UserRole;

class Rows : public RowListModel<Row>
{
public:
    using RowListModel::RowListModel;

protected:
    QVariant value(const Row &row, int role) const override
    {
        if (role == Qt::DisplayRole)
            return row.id;
        if (role == kVersionRole)
            return row.version;
        return {};
    }
};

// "1 2' 3": rows 1, 2 and 3, row 2 in its second version.
std::vector<Row> rows(const char *text)
{
    std::vector<Row> parsed;
    for (const QString &word : QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts)) {
        const qsizetype primes = word.count(u'\'');
        parsed.push_back({word.left(word.size() - primes).toInt(), int(primes)});
    }
    return parsed;
}

// What a view learns from the model's signals alone: it keeps its own copy of the rows up to
// date from them, and counts them.
class View
{
public:
    struct Counts
    {
        int inserts = 0;
        int removals = 0;
        int removedRows = 0;
        int moves = 0;
        int resets = 0;
        int layoutChanges = 0;
        std::map<int, int> changedKeys; // notices of a changed row, by key
    };

    explicit View(Rows &model) : m_model(model)
    {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex &, int first, int last) {
            ++counts.inserts;
            for (int i = first; i <= last; ++i)
                rows.insert(rows.begin() + i, read(i));
        });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex &, int first, int last) {
            ++counts.removals;
            counts.removedRows += last - first + 1;
            rows.erase(rows.begin() + first, rows.begin() + last + 1);
        });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex &, int first, int last, const QModelIndex &, int before) {
                             ++counts.moves;
                             const std::vector<Row> block(rows.begin() + first, rows.begin() + last + 1);
                             rows.erase(rows.begin() + first, rows.begin() + last + 1);
                             const int at = before > last ? before - int(block.size()) : before;
                             rows.insert(rows.begin() + at, block.begin(), block.end());
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                             for (int i = topLeft.row(); i <= bottomRight.row(); ++i) {
                                 rows[size_t(i)] = read(i);
                                 ++counts.changedKeys[rows[size_t(i)].id];
                             }
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { ++counts.resets; });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, [this] { ++counts.layoutChanges; });
    }

    std::vector<Row> rows;
    Counts counts;

private:
    Row read(int i) const
    {
        const QModelIndex at = m_model.index(i);
        return {m_model.data(at, Qt::DisplayRole).toInt(), m_model.data(at, kVersionRole).toInt()};
    }
    Rows &m_model;
};

// Maximal runs of rows of list whose keys are missing from other.
int runsMissingFrom(const std::vector<Row> &list, const std::vector<Row> &other)
{
    std::set<int> keys;
    for (const Row &row : other)
        keys.insert(row.id);
    int runs = 0;
    bool inRun = false;
    for (const Row &row : list) {
        const bool missing = !keys.contains(row.id);
        runs += missing && !inRun;
        inRun = missing;
    }
    return runs;
}

// The keys of list that other holds too, in list's order.
std::vector<int> keysAlsoIn(const std::vector<Row> &list, const std::vector<Row> &other)
{
    std::set<int> keys;
    for (const Row &row : other)
        keys.insert(row.id);
    std::vector<int> common;
    for (const Row &row : list)
        if (keys.contains(row.id))
            common.push_back(row.id);
    return common;
}

// Replaces old with fresh and checks the model, the view and the changes it was told.
void expectReplaced(Rows &model, View &view, const std::vector<Row> &old, const std::vector<Row> &fresh)
{
    SCOPED_TRACE(::testing::PrintToString(old) + " -> " + ::testing::PrintToString(fresh));
    ASSERT_EQ(model.rows(), old);
    view.counts = {};
    model.replace(fresh);
    const View::Counts &told = view.counts;

    EXPECT_EQ(model.rows(), fresh);
    EXPECT_EQ(view.rows, fresh) << "the view, following the signals, ends elsewhere";
    EXPECT_EQ(told.resets, 0);
    EXPECT_EQ(told.layoutChanges, 0);
    // Rows that go or come next to each other go or come in one change.
    EXPECT_EQ(told.removals, runsMissingFrom(old, fresh));
    EXPECT_EQ(told.inserts, runsMissingFrom(fresh, old));
    EXPECT_EQ(told.removedRows, int(old.size() - keysAlsoIn(old, fresh).size()));
    // A row that stays is told as changed once when it changed, never when it did not.
    std::map<int, int> changed;
    std::map<int, Row> before;
    for (const Row &row : old)
        before[row.id] = row;
    for (const Row &row : fresh)
        if (before.contains(row.id) && !(before[row.id] == row))
            changed[row.id] = 1;
    EXPECT_EQ(told.changedKeys, changed);
    // Rows that stay in the same order need no move.
    if (keysAlsoIn(old, fresh) == keysAlsoIn(fresh, old)) {
        EXPECT_EQ(told.moves, 0);
    }
}

TEST(RowListModelTest, ReplaceTellsViewsTheChangesRowByRow)
{
    Rows model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    View view(model);
    const struct
    {
        const char *old;
        const char *fresh;
    } cases[] = {
        {"", ""},
        {"", "1 2 3"},
        {"1 2 3", ""},
        {"1 2 3", "1 2 3"},
        {"2 3", "1 2 3"},
        {"1 3", "1 2 3"},
        {"1 2", "1 2 3 4"},
        {"1", "4 5 1 6 7 2 3"},
        {"1 2 3 4 5", "1 3 5"},
        {"1 2 3 4", "1 4"},
        {"1 2 3 4 5 6", "3 4"},
        {"1 2 3", "4 5 6"},
        {"1 2 3", "3 1 2"},
        {"1 2 3", "2 3 1"},
        {"1 2 3 4", "4 3 2 1"},
        {"1 2 3 4 5", "1 4 3 2 5"},
        {"1 2 3", "1 2' 3"},
        {"1 2' 3", "1' 2 3'"},
        {"1 2 3", "3' 1 2"},
        {"1 2 3 4 5", "6 5 2' 7 8 1"},
        {"1 2 3 4 5 6 7", "7' 9 5 3 8 1'"},
    };
    for (const auto &c : cases) {
        expectReplaced(model, view, std::vector<Row>(model.rows()), rows(c.old));
        expectReplaced(model, view, rows(c.old), rows(c.fresh));
    }
}

// Random pairs from a fixed seed: subsets of twelve keys in any order, each in one of two
// versions, often keeping the order of the rows that stay.
TEST(RowListModelTest, ReplaceHoldsForRandomLists)
{
    Rows model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    View view(model);
    std::mt19937 random(20261216);
    const auto randomList = [&] {
        std::vector<Row> list;
        for (int id = 1; id <= 12; ++id)
            if (random() % 3 != 0)
                list.push_back({id, int(random() % 2)});
        if (random() % 2 == 0)
            std::shuffle(list.begin(), list.end(), random);
        if (random() % 8 == 0)
            list.clear();
        return list;
    };
    std::vector<Row> old;
    for (int round = 0; round < 2000; ++round) {
        const std::vector<Row> fresh = randomList();
        expectReplaced(model, view, old, fresh);
        if (::testing::Test::HasFailure())
            return;
        old = fresh;
    }
}

} // namespace
