#pragma once

#include "core/screen_context.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvex {

// Three introductory slides on the first run. Finishing or skipping stores "onboarding_seen"
// and goes to the home screen.
class OnboardingScreenModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the router")
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool lastPage READ isLastPage NOTIFY pageChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY pageChanged)
    Q_PROPERTY(QVariantList slides READ slides CONSTANT)

public:
    static inline const QString kSeenSetting = QStringLiteral("onboarding_seen");

    explicit OnboardingScreenModel(const ScreenContext &context, QObject *parent = nullptr);

    int page() const { return m_page; }
    void setPage(int page);
    bool isLastPage() const;
    QString buttonText() const;
    QVariantList slides() const;

    // "次へ" on the first pages, "はじめる" on the last.
    Q_INVOKABLE void next();
    Q_INVOKABLE void skip();

Q_SIGNALS:
    void pageChanged();

private:
    void finish();

    ScreenContext m_context;
    int m_page = 0;
    bool m_finishing = false;
};

} // namespace tarvex
