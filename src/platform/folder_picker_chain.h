#pragma once

#include "platform/desktop.h"

#include <vector>

namespace tarvex::platform {

// Several ways of showing a picker, tried in order: the first one that can show a dialog
// answers (its pick or its cancel); the chain is unavailable only when every way is.
// The ways must outlive the chain.
class FolderPickerChain : public FolderPicker
{
public:
    explicit FolderPickerChain(std::vector<FolderPicker *> ways) : m_ways(std::move(ways)) {}

    QCoro::Task<Pick<QString>> pickFolder() override
    {
        const std::vector<FolderPicker *> ways = m_ways; // the chain may go while a dialog is open
        for (FolderPicker *way : ways) {
            Pick<QString> pick = co_await way->pickFolder();
            if (pick.outcome != PickOutcome::unavailable)
                co_return pick;
        }
        co_return Pick<QString>::unavailable();
    }

    QCoro::Task<Pick<QStringList>> pickFiles() override
    {
        const std::vector<FolderPicker *> ways = m_ways;
        for (FolderPicker *way : ways) {
            Pick<QStringList> pick = co_await way->pickFiles();
            if (pick.outcome != PickOutcome::unavailable)
                co_return pick;
        }
        co_return Pick<QStringList>::unavailable();
    }

private:
    std::vector<FolderPicker *> m_ways;
};

} // namespace tarvex::platform
