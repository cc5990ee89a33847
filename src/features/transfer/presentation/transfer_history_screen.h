#pragma once

#include "core/screen_context.h"
#include "shared/providers/row_list_model.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

struct TransferHistoryRow
{
    QString id; // the transfer and the file's path
    QString fileName;
    QString path;
    QString detailLine; // "Pixel から ・ 4.8 MB ・ 2027/01/04 21:30"
    bool outgoing = false;
    bool missing = false; // moved or deleted since
    const QString &key() const { return id; }
    bool operator==(const TransferHistoryRow &) const = default;
};

class TransferHistoryList : public RowListModel<TransferHistoryRow>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the history screen")
public:
    enum Role { FileName = Qt::UserRole + 1, Path, DetailLine, Outgoing, Missing };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{FileName, "fileName"}, {Path, "path"}, {DetailLine, "detailLine"},
                {Outgoing, "outgoing"}, {Missing, "missing"}};
    }

protected:
    QVariant value(const TransferHistoryRow &row, int role) const override;
};

// "送受信の履歴": the files sent and received, newest first; each opens with the desktop's
// default application or is shown in its folder. A file moved or deleted since says so.
class TransferHistoryScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(tarvex::TransferHistoryList *entries READ entriesObject CONSTANT)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)

public:
    explicit TransferHistoryScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    bool isEmpty() const { return m_entries.rowCount() == 0; }
    int count() const { return m_entries.rowCount(); }
    const TransferHistoryList &entries() const { return m_entries; }

    Q_INVOKABLE void back();
    // "開く": the file with the desktop's default application.
    Q_INVOKABLE void open(int row);
    // "フォルダを表示": the file manager with the file selected, else its folder.
    Q_INVOKABLE void showInFolder(int row);
    // After the user confirmed.
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void changed();

private:
    TransferHistoryList *entriesObject() { return &m_entries; }
    void reload();
    // The row's file when it is still there; otherwise its row says so and a notice tells.
    std::optional<QString> existingFile(int row);
    void notice(const QString &text);

    ScreenContext m_context;
    TransferHistoryList m_entries;
    // Gathers the additions of a transfer of many files into one reload.
    QTimer m_pendingReload;
};

} // namespace tarvex
