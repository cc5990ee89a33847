#include "qt_keychain_storage.h"

#include "util/async.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace tarvex::platform {

namespace {
QString describe(const QKeychain::Job &job)
{
    return QStringLiteral("%1 (QtKeychain error %2)").arg(job.errorString()).arg(int(job.error()));
}

struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

// Runs the job and waits for its end; false when it gave no answer in time.
QCoro::Task<bool> runJob(QKeychain::Job *job, std::chrono::milliseconds limit)
{
    auto finished = [](QKeychain::Job *j) -> QCoro::Task<void> {
        co_await nextEmission(j, &QKeychain::Job::finished);
    };
    QCoro::Task<void> waiting = finished(job); // listening before the job can finish
    job->start();
    co_return co_await withTimeout(std::move(waiting), limit);
}
} // namespace

QtKeychainStorage::QtKeychainStorage(QString service, std::chrono::milliseconds answerLimit)
    : m_service(std::move(service)), m_answerLimit(answerLimit)
{
}

QCoro::Task<Result<std::optional<QString>>> QtKeychainStorage::read(QString name)
{
    using R = Result<std::optional<QString>>;
    std::unique_ptr<QKeychain::ReadPasswordJob, JobDeleter> job(
        new QKeychain::ReadPasswordJob(m_service));
    job->setAutoDelete(false);
    job->setKey(name);
    if (!co_await runJob(job.get(), m_answerLimit))
        co_return R::failure(QStringLiteral("The keychain did not answer."));
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::optional<QString>();
    if (job->error() != QKeychain::NoError)
        co_return R::failure(describe(*job));
    co_return std::optional<QString>(job->textData());
}

QCoro::Task<Status> QtKeychainStorage::write(QString name, QString value)
{
    std::unique_ptr<QKeychain::WritePasswordJob, JobDeleter> job(
        new QKeychain::WritePasswordJob(m_service));
    job->setAutoDelete(false);
    job->setKey(name);
    job->setTextData(value);
    if (!co_await runJob(job.get(), m_answerLimit))
        co_return Status::failure(QStringLiteral("The keychain did not answer."));
    if (job->error() != QKeychain::NoError)
        co_return Status::failure(describe(*job));
    co_return Status::success();
}

} // namespace tarvex::platform
