#include "qt_avahi_poll.h"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

// avahi may free a watch or timeout from inside its own callback, that is inside a Qt signal of
// the notifier or timer: those are silenced at once and deleted later.
void silence(QSocketNotifier *notifier)
{
    notifier->setEnabled(false);
}
void silence(QTimer *timer)
{
    timer->stop();
}

template<typename T> struct DeleteLater {
    void operator()(T *object) const
    {
        silence(object);
        object->disconnect();
        object->deleteLater();
    }
};
template<typename T> using LaterPtr = std::unique_ptr<T, DeleteLater<T>>;

} // namespace

// avahi declares these opaque; each poll implementation defines them.
struct AvahiWatch
{
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    LaterPtr<QSocketNotifier> reader;
    LaterPtr<QSocketNotifier> writer;
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    bool dispatching = false;
    bool freed = false;
};

struct AvahiTimeout
{
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    LaterPtr<QTimer> timer;
    bool dispatching = false;
    bool freed = false;
};

namespace tarvex::platform {
namespace {

void dispatchWatch(AvahiWatch *w, AvahiWatchEvent event)
{
    w->happened = event;
    w->dispatching = true;
    w->callback(w, w->fd, event, w->userdata);
    w->dispatching = false;
    if (w->freed)
        delete w;
    else
        w->happened = AvahiWatchEvent(0);
}

LaterPtr<QSocketNotifier> makeNotifier(AvahiWatch *w, QSocketNotifier::Type type,
                                       AvahiWatchEvent event)
{
    LaterPtr<QSocketNotifier> notifier(new QSocketNotifier(w->fd, type));
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [w, event] { dispatchWatch(w, event); });
    return notifier;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent events)
{
    w->reader->setEnabled(events & AVAHI_WATCH_IN);
    w->writer->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    w->reader = makeNotifier(w, QSocketNotifier::Read, AVAHI_WATCH_IN);
    w->writer = makeNotifier(w, QSocketNotifier::Write, AVAHI_WATCH_OUT);
    watchUpdate(w, events);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return w->happened;
}

void watchFree(AvahiWatch *w)
{
    if (!w->dispatching) {
        delete w;
        return;
    }
    watchUpdate(w, AvahiWatchEvent(0));
    w->freed = true;
}

void dispatchTimeout(AvahiTimeout *t)
{
    t->dispatching = true;
    t->callback(t, t->userdata);
    t->dispatching = false;
    if (t->freed)
        delete t;
}

// avahi gives absolute wall-clock times; a time already past fires on the next loop turn.
void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv)
{
    if (!tv) {
        t->timer->stop();
        return;
    }
    const AvahiUsec remaining = -avahi_age(tv);
    const qint64 msecs = std::clamp<qint64>((remaining + 999) / 1000, 0, INT_MAX);
    t->timer->start(int(msecs));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer.reset(new QTimer);
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer.get(), &QTimer::timeout, t->timer.get(), [t] { dispatchTimeout(t); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t)
{
    t->timer->stop();
    if (t->dispatching)
        t->freed = true;
    else
        delete t;
}

} // namespace

QtAvahiPoll::QtAvahiPoll()
    : m_poll{.userdata = this,
             .watch_new = watchNew,
             .watch_update = watchUpdate,
             .watch_get_events = watchGetEvents,
             .watch_free = watchFree,
             .timeout_new = timeoutNew,
             .timeout_update = timeoutUpdate,
             .timeout_free = timeoutFree}
{
}

} // namespace tarvex::platform
