#include "data_control_clipboard.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QLoggingCategory>

#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDataControl, "tarvex.platform.datacontrol")

namespace tarvex::platform {

namespace {

using namespace std::chrono_literals;

// A program that offers the clipboard but does not write it (hung, or slow on a huge image)
// must not hold the caller longer than this; the next change is read again.
constexpr auto kReadLimit = 2s;
// A reader that stops reading our bytes is dropped after this long.
constexpr auto kWriteLimit = 10s;
// Larger contents are refused rather than held in memory.
constexpr qsizetype kMaxContentBytes = 64 * 1024 * 1024;

const QString kPng = QStringLiteral("image/png");
const QString kPasswordManagerHint = QStringLiteral("x-kde-passwordManagerHint");
// In the order they are preferred: the first two say UTF-8; plain text is read as UTF-8 too.
const QStringList kTextTypes = {QStringLiteral("text/plain;charset=utf-8"),
                                QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain")};
// What we offer for a text: the above, and the old X11 names some readers still ask for.
const QStringList kOfferedTextTypes = kTextTypes + QStringList{QStringLiteral("TEXT"), QStringLiteral("STRING")};

// Offered beside our own contents so that the selection event for them is recognised as ours
// (the protocol does not say which source an offer comes from): then it is answered from
// memory, never by a pipe to the thread that would have to serve it.
QString ownMarkerPrefix()
{
    return QStringLiteral("application/x-tarvex-own-%1-").arg(::getpid());
}

struct Fd
{
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Result<QByteArray> readAll(int fd)
{
    const Fd guard(fd);
    const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
    QByteArray out;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Status::failure(QStringLiteral("the program holding the clipboard did not send it within %1 s")
                                       .arg(std::chrono::duration_cast<std::chrono::seconds>(kReadLimit).count()));
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return out;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Status::failure(QStringLiteral("reading the clipboard failed: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (out.size() + n > kMaxContentBytes)
            return Status::failure(QStringLiteral("the clipboard holds more than %1 MiB").arg(kMaxContentBytes >> 20));
        out.append(buffer, n);
    }
}

// Writes on a thread of its own, so a reader that takes its time holds up neither the
// Wayland thread nor the application. SIGPIPE is blocked in it (inherited from the Wayland
// thread): a reader that goes away is EPIPE here, not the end of the process.
void serve(int fd, QByteArray bytes)
{
    std::thread([fd, bytes] {
        const Fd guard(fd);
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
        qsizetype done = 0;
        while (done < bytes.size()) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, remainingMs(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return;
            const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return;
            done += n;
        }
    }).detach();
}

struct Globals
{
    uint32_t seat = 0;
    uint32_t ext = 0;
    uint32_t wlr = 0;
    uint32_t wlrVersion = 0;
};

void onGlobal(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version)
{
    auto *globals = static_cast<Globals *>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
        globals->seat = name;
    else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0)
        globals->ext = name;
    else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        globals->wlr = name;
        globals->wlrVersion = version;
    }
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

} // namespace

// The selection as the application thread sees it.
struct SelectionState
{
    uint64_t generation = 0;
    QStringList types; // without our marker
    // Set when the selection is ours: its contents by type.
    std::shared_ptr<const QHash<QString, QByteArray>> own;
};

// The connection and its thread. Everything Wayland happens on that thread after the start;
// the application thread reads the selection's state under the mutex and sends requests as
// commands through the queue.
class DataControlSession
{
public:
    virtual ~DataControlSession()
    {
        stop();
        if (m_wake >= 0)
            ::close(m_wake);
    }

    // Set before start(); called on the session's thread for each new selection.
    std::function<void()> onChanged;

    void start()
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_alive = true;
        m_thread = std::thread([this] { run(); });
    }

    QString protocol;

    SelectionState selection() const
    {
        const std::lock_guard lock(m_mutex);
        return m_selection;
    }

    // The read end of a pipe the current selection's owner writes `type` into; -1 when the
    // selection is no longer the one with this generation or the connection is gone.
    int receive(uint64_t generation, const QString &type)
    {
        auto answer = std::make_shared<std::promise<int>>();
        std::future<int> fd = answer->get_future();
        const QByteArray name = type.toUtf8();
        if (!post([this, answer, generation, name] {
                answer->set_value(generation == selection().generation ? receiveNow(name) : -1);
            }))
            return -1;
        // The thread never blocks on another program, so the answer comes at once; the limit
        // only guards against a thread that died in between.
        return fd.wait_for(kReadLimit) == std::future_status::ready ? fd.get() : -1;
    }

    bool setSelection(std::shared_ptr<const QHash<QString, QByteArray>> data)
    {
        {
            // Ours from now on, even before the compositor confirms it: a read in between
            // must not find the previous contents and take them for a new copy.
            const std::lock_guard lock(m_mutex);
            ++m_selection.generation;
            m_selection.types = data->keys();
            m_selection.own = data;
        }
        return post([this, data] { setSelectionNow(data); });
    }

    bool alive() const { return m_alive; }

protected:
    wl_display *m_display = nullptr;
    wl_registry *m_registry = nullptr;
    wl_seat *m_seat = nullptr;
    mutable std::mutex m_mutex;
    SelectionState m_selection;
    // Our live sources' markers and contents (session thread only).
    std::map<QString, std::shared_ptr<const QHash<QString, QByteArray>>> m_sources;
    uint64_t m_sourceCount = 0;

    virtual int receiveNow(const QByteArray &type) = 0;
    virtual void setSelectionNow(std::shared_ptr<const QHash<QString, QByteArray>> data) = 0;
    virtual void destroyObjects() = 0;

    // Ends the thread, which closes the connection; the derived class calls it first, while
    // the protocol objects the thread uses still exist.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        wake();
        m_thread.join();
    }

    // A new selection, given by the types it offers (none: the clipboard is empty).
    void publish(const QStringList &offered)
    {
        QStringList types;
        std::shared_ptr<const QHash<QString, QByteArray>> own;
        bool ours = false;
        const QString prefix = ownMarkerPrefix();
        for (const QString &type : offered) {
            if (type.startsWith(prefix)) {
                ours = true;
                auto found = m_sources.find(type);
                if (found != m_sources.end())
                    own = found->second;
            } else {
                types << type;
            }
        }
        {
            const std::lock_guard lock(m_mutex);
            // Our own write, already shown as the selection since it was made.
            if (ours && own && m_selection.own == own)
                return;
            ++m_selection.generation;
            m_selection.types = types;
            m_selection.own = ours ? (own ? own : std::make_shared<const QHash<QString, QByteArray>>()) : nullptr;
        }
        if (onChanged)
            onChanged();
    }

    QString nextMarker() { return ownMarkerPrefix() + QString::number(++m_sourceCount); }

    void closeConnection()
    {
        destroyObjects();
        if (m_seat)
            wl_seat_destroy(m_seat);
        if (m_registry)
            wl_registry_destroy(m_registry);
        if (m_display)
            wl_display_disconnect(m_display);
        m_seat = nullptr;
        m_registry = nullptr;
        m_display = nullptr;
    }

private:
    bool post(std::function<void()> command)
    {
        if (!m_alive)
            return false;
        {
            const std::lock_guard lock(m_mutex);
            m_commands.push_back(std::move(command));
        }
        wake();
        return true;
    }

    void wake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
    }

    void runCommands()
    {
        uint64_t count;
        [[maybe_unused]] auto got = ::read(m_wake, &count, sizeof count);
        std::deque<std::function<void()>> commands;
        {
            const std::lock_guard lock(m_mutex);
            commands.swap(m_commands);
        }
        for (auto &command : commands)
            command();
    }

    void run()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!m_stop) {
            while (wl_display_prepare_read(m_display) != 0)
                if (wl_display_dispatch_pending(m_display) < 0)
                    return fail();
            wl_display_flush(m_display);
            pollfd fds[2] = {{wl_display_get_fd(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                wl_display_cancel_read(m_display);
                return fail();
            }
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                if (wl_display_read_events(m_display) < 0)
                    return fail();
            } else {
                wl_display_cancel_read(m_display);
            }
            if (wl_display_dispatch_pending(m_display) < 0)
                return fail();
            if (fds[1].revents & POLLIN)
                runCommands();
        }
        closeConnection();
    }

    void fail()
    {
        qCWarning(lcDataControl) << "The Wayland connection of the clipboard closed (error"
                                 << wl_display_get_error(m_display) << "); clipboard changes are no longer seen";
        m_alive = false;
        {
            // Seen as empty from now on, so that each look at it is not one more failure.
            const std::lock_guard lock(m_mutex);
            ++m_selection.generation;
            m_selection.types.clear();
            m_selection.own.reset();
        }
        // Commands already queued get no answer; their callers time out.
        closeConnection();
    }

    int m_wake = -1;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_alive = false;
    std::deque<std::function<void()>> m_commands;
    std::thread m_thread;
};

namespace {

// The two protocols have the same shape; only the names of their C bindings differ.
#define TARVEX_DATA_CONTROL_API(Api, p)                                                                    \
    struct Api                                                                                             \
    {                                                                                                      \
        using Manager = p##manager_v1;                                                                     \
        using Device = p##device_v1;                                                                       \
        using Source = p##source_v1;                                                                       \
        using Offer = p##offer_v1;                                                                         \
        using DeviceListener = p##device_v1_listener;                                                      \
        using SourceListener = p##source_v1_listener;                                                      \
        using OfferListener = p##offer_v1_listener;                                                        \
        static const wl_interface *manager() { return &p##manager_v1_interface; }                          \
        static Device *getDevice(Manager *m, wl_seat *s) { return p##manager_v1_get_data_device(m, s); }   \
        static Source *createSource(Manager *m) { return p##manager_v1_create_data_source(m); }            \
        static void destroy(Manager *m) { p##manager_v1_destroy(m); }                                      \
        static void listen(Device *d, const DeviceListener *l, void *data) { p##device_v1_add_listener(d, l, data); } \
        static void setSelection(Device *d, Source *s) { p##device_v1_set_selection(d, s); }               \
        static void destroy(Device *d) { p##device_v1_destroy(d); }                                        \
        static void listen(Source *s, const SourceListener *l, void *data) { p##source_v1_add_listener(s, l, data); } \
        static void offer(Source *s, const char *type) { p##source_v1_offer(s, type); }                    \
        static void destroy(Source *s) { p##source_v1_destroy(s); }                                        \
        static void listen(Offer *o, const OfferListener *l, void *data) { p##offer_v1_add_listener(o, l, data); } \
        static void receive(Offer *o, const char *type, int fd) { p##offer_v1_receive(o, type, fd); }      \
        static void destroy(Offer *o) { p##offer_v1_destroy(o); }                                          \
    };

TARVEX_DATA_CONTROL_API(ExtApi, ext_data_control_)
TARVEX_DATA_CONTROL_API(WlrApi, zwlr_data_control_)
#undef TARVEX_DATA_CONTROL_API

template<typename P>
class Session final : public DataControlSession
{
public:
    Session(wl_display *display, wl_registry *registry, const Globals &globals, uint32_t managerName,
            uint32_t version, QString label)
    {
        protocol = std::move(label);
        m_display = display;
        m_registry = registry;
        m_seat = static_cast<wl_seat *>(wl_registry_bind(registry, globals.seat, &wl_seat_interface, 1));
        m_manager = static_cast<typename P::Manager *>(wl_registry_bind(registry, managerName, P::manager(), version));
        m_device = P::getDevice(m_manager, m_seat);
        P::listen(m_device, &kDeviceListener, this);
        // The selection at start arrives with this round trip, before the thread runs.
        wl_display_roundtrip(m_display);
    }

    ~Session() override { stop(); }

protected:
    int receiveNow(const QByteArray &type) override
    {
        if (!m_current)
            return -1;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        P::receive(m_current, type.constData(), fds[1]);
        wl_display_flush(m_display);
        ::close(fds[1]);
        return fds[0];
    }

    void setSelectionNow(std::shared_ptr<const QHash<QString, QByteArray>> data) override
    {
        if (!m_device)
            return;
        typename P::Source *source = P::createSource(m_manager);
        const QString marker = nextMarker();
        m_sources[marker] = data;
        auto *state = new SourceState{this, marker, data};
        P::listen(source, &kSourceListener, state);
        for (auto it = data->cbegin(); it != data->cend(); ++it)
            P::offer(source, it.key().toUtf8().constData());
        P::offer(source, marker.toUtf8().constData());
        P::setSelection(m_device, source);
    }

    void destroyObjects() override
    {
        dropOffer(m_current);
        m_current = nullptr;
        if (m_device)
            P::destroy(m_device);
        m_device = nullptr;
        if (m_manager)
            P::destroy(m_manager);
        m_manager = nullptr;
    }

private:
    struct SourceState
    {
        Session *session;
        QString marker;
        std::shared_ptr<const QHash<QString, QByteArray>> data;
    };

    static QStringList *typesOf(typename P::Offer *offer)
    {
        return static_cast<QStringList *>(wl_proxy_get_user_data(reinterpret_cast<wl_proxy *>(offer)));
    }

    static void dropOffer(typename P::Offer *offer)
    {
        if (!offer)
            return;
        delete typesOf(offer);
        P::destroy(offer);
    }

    static void onOffer(void *data, typename P::Offer *, const char *type)
    {
        static_cast<QStringList *>(data)->append(QString::fromUtf8(type));
    }

    static void onDataOffer(void *, typename P::Device *, typename P::Offer *offer)
    {
        P::listen(offer, &kOfferListener, new QStringList);
    }

    static void onSelection(void *data, typename P::Device *, typename P::Offer *offer)
    {
        auto *self = static_cast<Session *>(data);
        dropOffer(self->m_current);
        self->m_current = offer;
        self->publish(offer ? *typesOf(offer) : QStringList());
    }

    static void onFinished(void *data, typename P::Device *)
    {
        auto *self = static_cast<Session *>(data);
        qCWarning(lcDataControl) << "The compositor ended the clipboard's data-control device";
        dropOffer(self->m_current);
        self->m_current = nullptr;
        P::destroy(self->m_device);
        self->m_device = nullptr;
    }

    // The primary selection (middle-click paste) is not shared.
    static void onPrimarySelection(void *, typename P::Device *, typename P::Offer *offer) { dropOffer(offer); }

    static void onSend(void *data, typename P::Source *, const char *type, int32_t fd)
    {
        auto *state = static_cast<SourceState *>(data);
        auto found = state->data->constFind(QString::fromUtf8(type));
        if (found == state->data->cend()) {
            ::close(fd);
            return;
        }
        serve(fd, found.value());
    }

    static void onCancelled(void *data, typename P::Source *source)
    {
        auto *state = static_cast<SourceState *>(data);
        state->session->m_sources.erase(state->marker);
        delete state;
        P::destroy(source);
    }

    static constexpr typename P::OfferListener kOfferListener = {onOffer};
    static constexpr typename P::DeviceListener kDeviceListener = {onDataOffer, onSelection, onFinished,
                                                                   onPrimarySelection};
    static constexpr typename P::SourceListener kSourceListener = {onSend, onCancelled};

    typename P::Manager *m_manager = nullptr;
    typename P::Device *m_device = nullptr;
    typename P::Offer *m_current = nullptr;
};

} // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::open(QString *reason)
{
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) {
        *reason = QStringLiteral("no Wayland display (WAYLAND_DISPLAY is not set)");
        return nullptr;
    }
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        *reason = QStringLiteral("cannot connect to the Wayland display %1").arg(QString::fromLocal8Bit(name));
        return nullptr;
    }
    Globals globals;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    wl_display_roundtrip(display);
    std::unique_ptr<DataControlSession> session;
    if (globals.seat && globals.ext)
        session = std::make_unique<Session<ExtApi>>(display, registry, globals, globals.ext, 1,
                                                    QStringLiteral("ext_data_control_v1"));
    else if (globals.seat && globals.wlr)
        session = std::make_unique<Session<WlrApi>>(display, registry, globals, globals.wlr,
                                                    std::min<uint32_t>(globals.wlrVersion, 2),
                                                    QStringLiteral("zwlr_data_control_manager_v1 v%1")
                                                        .arg(std::min<uint32_t>(globals.wlrVersion, 2)));
    if (!session) {
        *reason = globals.seat ? QStringLiteral("the compositor offers neither ext_data_control_v1 nor "
                                                "zwlr_data_control_manager_v1")
                               : QStringLiteral("the Wayland display has no seat");
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
        return nullptr;
    }
    return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(session)));
}

DataControlClipboard::DataControlClipboard(std::unique_ptr<DataControlSession> session)
    : m_session(std::move(session))
{
    m_session->onChanged = [this] {
        QMetaObject::invokeMethod(this, [this] { Q_EMIT changed(); }, Qt::QueuedConnection);
    };
    m_session->start();
}

DataControlClipboard::~DataControlClipboard() = default;

QString DataControlClipboard::protocol() const
{
    return m_session->protocol;
}

QStringList DataControlClipboard::offeredTypes()
{
    return m_session->selection().types;
}

Result<QByteArray> DataControlClipboard::read(const QStringList &types)
{
    const SelectionState selection = m_session->selection();
    if (selection.generation != m_cacheGeneration) {
        m_cache.clear();
        m_cacheGeneration = selection.generation;
    }
    for (const QString &type : types) {
        if (!selection.types.contains(type))
            continue;
        if (selection.own)
            return selection.own->value(type);
        if (auto cached = m_cache.constFind(type); cached != m_cache.cend())
            return cached.value();
        if (!m_session->alive())
            return Status::failure(QStringLiteral("the Wayland connection of the clipboard is closed"));
        const int fd = m_session->receive(selection.generation, type);
        // Changed meanwhile: the change notice that follows makes the caller read again.
        if (fd < 0)
            return QByteArray();
        Result<QByteArray> bytes = readAll(fd);
        if (bytes.ok())
            m_cache.insert(type, bytes.value());
        return bytes;
    }
    return QByteArray();
}

Result<std::optional<QString>> DataControlClipboard::readText()
{
    const SelectionState selection = m_session->selection();
    const bool hasText = std::any_of(kTextTypes.cbegin(), kTextTypes.cend(),
                                     [&](const QString &type) { return selection.types.contains(type); });
    if (!hasText)
        return std::optional<QString>();
    Result<QByteArray> bytes = read(kTextTypes);
    if (!bytes.ok())
        return bytes.status();
    return std::optional<QString>(QString::fromUtf8(bytes.value()));
}

Result<QByteArray> DataControlClipboard::readImage()
{
    const QStringList offered = m_session->selection().types;
    if (offered.contains(kPng))
        return read({kPng});
    // Another image format: decoded and given as PNG, as Qt's clipboard does.
    auto other = std::find_if(offered.cbegin(), offered.cend(),
                              [](const QString &type) { return type.startsWith(QLatin1String("image/")); });
    if (other == offered.cend())
        return QByteArray();
    Result<QByteArray> bytes = read({*other});
    if (!bytes.ok() || bytes.value().isEmpty())
        return bytes;
    QImage image;
    if (!image.loadFromData(bytes.value()))
        return Status::failure(QStringLiteral("the clipboard image (%1) cannot be decoded").arg(*other));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return Status::failure(QStringLiteral("cannot encode the clipboard image as PNG: %1").arg(writer.errorString()));
    return png;
}

bool DataControlClipboard::holdsSecret()
{
    if (!m_session->selection().types.contains(kPasswordManagerHint))
        return false;
    Result<QByteArray> hint = read({kPasswordManagerHint});
    return hint.ok() && hint.value().trimmed() == "secret";
}

Status DataControlClipboard::write(QHash<QString, QByteArray> data)
{
    if (!m_session->alive())
        return Status::failure(QStringLiteral("the Wayland connection of the clipboard is closed"));
    if (!m_session->setSelection(std::make_shared<const QHash<QString, QByteArray>>(std::move(data))))
        return Status::failure(QStringLiteral("the Wayland connection of the clipboard is closed"));
    Q_EMIT changed();
    return {};
}

Status DataControlClipboard::writeText(const QString &text)
{
    QHash<QString, QByteArray> data;
    const QByteArray utf8 = text.toUtf8();
    for (const QString &type : kOfferedTextTypes)
        data.insert(type, utf8);
    return write(std::move(data));
}

Status DataControlClipboard::writeImage(const QByteArray &png)
{
    QImage image;
    if (!image.loadFromData(png, "png"))
        return Status::failure(QStringLiteral("the data is not a PNG image"));
    return write({{kPng, png}});
}

} // namespace tarvex::platform
