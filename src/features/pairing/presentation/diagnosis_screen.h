#pragma once

#include "core/screen_context.h"
#include "features/pairing/data/discovery_diagnosis.h"
#include "shared/providers/row_list_model.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

class DiagnosisCheckList : public RowListModel<DiagnosisCheck>
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the diagnosis screen")
public:
    enum Role { Title = Qt::UserRole + 1, Finding, Advice, Problem };
    using RowListModel::RowListModel;
    QHash<int, QByteArray> roleNames() const override
    {
        return {{Title, "title"}, {Finding, "finding"}, {Advice, "advice"}, {Problem, "problem"}};
    }

protected:
    QVariant value(const DiagnosisCheck &row, int role) const override;
};

// "デバイスが見つかりませんか？": what keeps other devices from seeing this one, checked point
// by point with what to do about each problem.
class DiagnosisScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(tarvex::DiagnosisCheckList *checks READ checksObject CONSTANT)
    Q_PROPERTY(QString summary READ summary NOTIFY checked)
    Q_PROPERTY(bool checking READ isChecking NOTIFY checked)

public:
    explicit DiagnosisScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    DiagnosisCheckList &checks() { return m_checks; }
    QString summary() const;
    int problems() const;
    // A check runs (the firewall's rules are read by another program).
    bool isChecking() const { return m_checking; }

    Q_INVOKABLE void back();
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void checked();

private:
    DiagnosisCheckList *checksObject() { return &m_checks; }
    QCoro::Task<void> check();

    ScreenContext m_context;
    DiagnosisCheckList m_checks;
    bool m_checking = false;
};

} // namespace tarvex
