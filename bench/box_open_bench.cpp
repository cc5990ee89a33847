// How long opening a large encrypted clipboard history takes and how much memory it needs,
// next to the least work any reader of the same bytes must do (read, CRC-32, AES decrypt).
//
//   box_open_bench [folder]                 builds the box once (or reuses it), then measures
//   box_open_bench --probe open|raw|fresh folder  one measurement, as key=value pairs
//
// The folder is argv[1], else $TARVEX_BENCH_BOX_DIR, else /tmp/tarvex-bench/box. Every
// measurement runs in a fresh process so that the peak memory of building the box (or of an
// earlier run) does not count.

#include "history_box.h"
#include "shared/models/clipboard_item.h"
#include "util/allocator.h"
#include "vellum/aes_cipher.h"
#include "vellum/box.h"
#include "vellum/format.h"
#include "vellum/type_registry.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QUuid>
#include <QtEndian>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace tarvex;
namespace format = vellum::format;
using Clock = std::chrono::steady_clock;
using Fields = std::map<QString, double>;
using namespace tarvex::bench::history;

// The driver builds or reuses one box, then starts this same executable again for each probe and
// run; the child prints one line of key=value pairs and spawnProbe turns it into a map. The print
// functions look values up by name with at(), which throws on a missing key, so a key printed by a
// probe and the key read by the driver must be changed together. The probes share one measuring
// order: lower the peak, take the resident size as baseline, do the work, then read the peak. Only
// differences from that baseline are printed.
constexpr char kDefaultFolder[] = "/tmp/tarvex-bench/box";
constexpr char kFolderVariable[] = "TARVEX_BENCH_BOX_DIR";
constexpr char kProbeFlag[] = "--probe";
constexpr char kOpenProbe[] = "open";
constexpr char kRawProbe[] = "raw";
constexpr char kFreshProbe[] = "fresh";

constexpr int kRuns = 3;
// 8 MiB. FrameReader allocates a buffer of this size after the baseline is taken, so it is part of
// the raw probe's peak.
constexpr size_t kReadChunk = size_t(8) << 20;
constexpr qint64 kFreshBlockBytes = qint64(1536) << 10; // about one image
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kKiBPerMiB = 1024.0;
constexpr double kOpenGoalSeconds = 1.0;
// The ratio is raw time over open time, so 0.5 lets the open take at most twice as long as the raw
// scan.
constexpr double kRatioGoal = 0.5;
// Added to the file size, not a limit by itself: a 500 MiB box may peak at 564 MiB above the
// baseline.
constexpr double kMemorySlackMiB = 64.0;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Process memory

// A "VmRSS:"-style field of /proc/self/status in KiB, or -1.
qint64 statusKiB(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    qint64 value = -1;
    const size_t fieldLength = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        // The match is at the start of the line, so the field has to be passed with its colon.
        // strtoll skips the blanks before the number and stops at the unit after it.
        if (std::strncmp(line, field, fieldLength) == 0) {
            value = std::strtoll(line + fieldLength, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// Lowers the peak (VmHWM) to the current RSS, so start-up transients are not charged to the
// measured work. Harmless when the kernel refuses.
void resetPeakRss()
{
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        // The text may sit in the stdio buffer until here, so the kernel acts on it at the latest
        // when the file is closed. Callers take their baseline after that.
        std::fclose(refs);
    }
}

// ---------------------------------------------------------------------------------------------
// Probe "open": the store's own open path

int probeOpen(const QString &folder)
{
    // Registration and cipher set-up come before the reset and the clock, so the open is charged
    // with neither their time nor their memory.
    registerAdapters();
    std::shared_ptr<vellum::AesCipher> cipher = makeCipher();
    resetPeakRss();
    const qint64 baselineKiB = statusKiB("VmRSS:");
    const auto start = Clock::now();
    auto box = vellum::Box::open({folder, QLatin1String(kBoxName), cipher});
    const double seconds = secondsSince(start);
    // Both readings are taken before any value is read back below; otherwise content loaded by
    // get() would count as memory of the open.
    const qint64 peakKiB = statusKiB("VmHWM:");
    const qint64 retainedKiB = statusKiB("VmRSS:");
    if (!box) {
        std::fprintf(stderr, "Box::open failed: %s\n", qPrintable(box.error()));
        return 1;
    }
    // Read every value back one at a time (large ones come from the file), to show they load.
    qint64 contentBytes = 0;
    const auto readStart = Clock::now();
    for (const vellum::Key &key : box.value()->keys()) {
        const std::optional<vellum::Value> value = box.value()->get(key);
        // An entry that gives no value, or no ClipboardItem, adds nothing to content_bytes but is
        // still part of the printed key count.
        if (const auto *item = value ? value->as<ClipboardItem>() : nullptr)
            contentBytes += item->content.size();
    }
    const double readSeconds = secondsSince(readStart);
    std::printf("seconds=%.6f peak_kib=%lld retained_kib=%lld keys=%d content_bytes=%lld "
                "read_all_seconds=%.6f\n",
                seconds, peakKiB - baselineKiB, retainedKiB - baselineKiB, box.value()->size(),
                contentBytes, readSeconds);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Probe "raw": read, check and decrypt every frame, keeping nothing

// Hands out whole frames from one reused buffer, reading the file in large chunks.
class FrameReader
{
public:
    // The descriptor stays the caller's: it must be open for as long as next() is called, and the
    // caller closes it.
    explicit FrameReader(int fd) : m_fd(fd), m_buffer(kReadChunk) {}

    // The next whole frame and its length, or nullptr at the end of the file.
    const char *next(uint32_t &length)
    {
        if (!fill(format::kLengthSize))
            return nullptr;
        // The length counts the whole frame, its own field included, which is why fill(length) and
        // the step of m_begin both start at the length field.
        length = qFromLittleEndian<uint32_t>(m_buffer.data() + m_begin);
        // Too small a length ends the scan just as the end of the file does. A zero let through
        // would leave m_begin in place and hand out the same frame forever.
        if (length < format::kMinFrameLength || !fill(length))
            return nullptr;
        // Taken only after fill(), which may move or reallocate the buffer. For the same reason
        // the pointer is good only until the following call of next().
        const char *frame = m_buffer.data() + m_begin;
        m_begin += length;
        return frame;
    }

private:
    // Makes at least wanted unread bytes available from m_begin on. Example: with 608 bytes left
    // at the end of the 8 MiB buffer and a frame of 2,000 wanted, the 608 move to the front,
    // m_begin becomes 0, m_end 608, and the read asks for the 8,388,000 bytes that are free.
    bool fill(size_t wanted)
    {
        if (m_end - m_begin >= wanted)
            return true;
        // The old and new places can overlap, hence memmove. m_end has to be reduced before
        // m_begin is cleared, as it needs the old value.
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        // A frame larger than the buffer needs room before the loop: with no free space, read()
        // would be asked for 0 bytes and its 0 taken as the end of the file. The buffer never
        // shrinks again.
        if (m_buffer.size() < wanted)
            m_buffer.resize(wanted);
        while (m_end < wanted) {
            // Asks for all the free space rather than just the missing part, so that many small
            // frames share one system call. A short read just goes round the loop again.
            const ssize_t got = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
            // The end of the file and a read error look the same here; a partial last frame is not
            // handed out.
            if (got <= 0)
                return false;
            m_end += size_t(got);
        }
        return true;
    }

    int m_fd;
    std::vector<char> m_buffer;
    // Unread bytes lie in [m_begin, m_end), with m_begin <= m_end <= m_buffer.size().
    size_t m_begin = 0;
    size_t m_end = 0;
};

struct RawTotals
{
    qint64 frames = 0;
    // Whole frames, with length field, key and checksum; plainBytes counts only decrypted values
    // without their padding.
    qint64 frameBytes = 0;
    qint64 plainBytes = 0;
    qint64 failures = 0; // bad checksum or padding: none expected
};

// Where the value starts: after the length, the key kind and the key.
qsizetype valueOffset(const char *frame)
{
    const auto kind = static_cast<uint8_t>(frame[format::kLengthSize]);
    const qsizetype keyStart = format::kLengthSize + 1;
    if (kind == format::kIntegerKey)
        return keyStart + 4;
    // Other keys have one length byte in front: a key of 36 bytes puts the value at keyStart + 37.
    // The cast keeps lengths above 127 from turning negative, such as 200 into -56.
    return keyStart + 1 + static_cast<uint8_t>(frame[keyStart]);
}

// Checks and decrypts one frame at a time, reusing one cipher context and one output buffer, so
// memory follows the largest value and not the number of frames.
class RawScanner
{
public:
    explicit RawScanner(const QByteArray &key) : m_ctx(EVP_CIPHER_CTX_new())
    {
        // Copies the full key size whatever the array holds, so key must have at least kAesKeySize
        // bytes.
        std::memcpy(m_key, key.constData(), sizeof m_key);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(m_key, sizeof m_key, digest);
        // Every frame's checksum continues from this seed, the CRC-32 of the key's SHA-256. A
        // frame written under another key therefore fails the check even when its bytes are
        // intact.
        m_seed = static_cast<uint32_t>(crc32(0, digest, sizeof digest));
    }
    ~RawScanner() { EVP_CIPHER_CTX_free(m_ctx); }
    // The context is owned and freed by the destructor; a copy would free it a second time.
    RawScanner(const RawScanner &) = delete;
    RawScanner &operator=(const RawScanner &) = delete;

    void scan(const char *frame, uint32_t length, RawTotals &totals)
    {
        // The checksum is the last field and covers everything before it, the length included.
        const uLong body = length - format::kChecksumSize;
        const uLong crc = crc32(m_seed, reinterpret_cast<const Bytef *>(frame), uInt(body));
        const bool checks = qFromLittleEndian<uint32_t>(frame + body) == uint32_t(crc);
        const qsizetype start = valueOffset(frame);
        // Decrypts even when the checksum is wrong, so each frame costs the same kind of work.
        const int plain = decrypt(frame + start, qsizetype(body) - start);
        // A frame with both a bad checksum and bad padding counts once. The -1 for bad padding is
        // kept out of plainBytes by the max below.
        totals.failures += (!checks || plain < 0) ? 1 : 0;
        totals.plainBytes += std::max(plain, 0);
        totals.frameBytes += length;
        ++totals.frames;
    }

private:
    // The plain size, 0 for a deletion frame, -1 for bad padding.
    int decrypt(const char *value, qsizetype size)
    {
        // A value is its IV followed by the cipher text. A deletion frame has no value at all, so
        // its size is 0 and it returns before the cipher is touched.
        const qsizetype cipherSize = size - format::kIvSize;
        if (size <= 0 || cipherSize <= 0)
            return 0;
        // EVP wants room for one block more than the input.
        const size_t room = size_t(cipherSize) + format::kAesBlockSize;
        if (m_plain.size() < room)
            m_plain.resize(room);
        const auto *iv = reinterpret_cast<const unsigned char *>(value);
        int written = 0;
        int tail = 0;
        // Each frame has its own IV, so the context is set up anew every time. EVP holds back the
        // last block until the final call, which checks and strips the padding: 100 plain bytes
        // are stored as 112, the update writes 96 and the final call the other 4.
        if (EVP_DecryptInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, m_key, iv) != 1
            || EVP_DecryptUpdate(m_ctx, m_plain.data(), &written, iv + format::kIvSize,
                                 int(cipherSize))
                   != 1
            || EVP_DecryptFinal_ex(m_ctx, m_plain.data() + written, &tail) != 1)
            return -1;
        return written + tail;
    }

    EVP_CIPHER_CTX *m_ctx;
    unsigned char m_key[format::kAesKeySize] = {};
    uint32_t m_seed = 0;
    std::vector<unsigned char> m_plain;
};

int probeRaw(const QString &folder)
{
    RawScanner scanner(benchKey());
    // ::open takes bytes, so the name is converted to the file system's encoding first.
    const QByteArray path = QFile::encodeName(dataPath(folder));
    resetPeakRss();
    const qint64 baselineKiB = statusKiB("VmRSS:");
    const auto start = Clock::now();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.constData());
        return 1;
    }
    RawTotals totals;
    {
        // The frame handed to scan() points into the reader's buffer, so it must be used up before
        // the next call. The block ends the reader, and frees its buffer, before the descriptor is
        // closed.
        FrameReader reader(fd);
        uint32_t length = 0;
        while (const char *frame = reader.next(length))
            scanner.scan(frame, length, totals);
    }
    ::close(fd);
    const double seconds = secondsSince(start);
    const qint64 peakKiB = statusKiB("VmHWM:");
    // Failures are only reported: the probe still exits with 0 and the driver prints their number.
    std::printf("seconds=%.6f peak_kib=%lld frames=%lld frame_bytes=%lld plain_bytes=%lld "
                "failures=%lld\n",
                seconds, peakKiB - baselineKiB, totals.frames, totals.frameBytes,
                totals.plainBytes, totals.failures);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Probe "fresh": a reference, not a goal. Any open that keeps every decoded value in memory has
// to obtain and write box-size new memory; this times just that, with nothing decoded.

int probeFresh(const QString &folder)
{
    const qint64 size = QFileInfo(dataPath(folder)).size();
    resetPeakRss();
    const qint64 baselineKiB = statusKiB("VmRSS:");
    const auto start = Clock::now();
    std::vector<QByteArray> blocks;
    // The last block takes the remainder: 500 MiB gives 333 full blocks of 1.5 MiB and one of 0.5
    // MiB. A size of 0 gives none.
    for (qint64 done = 0; done < size; done += kFreshBlockBytes) {
        QByteArray block(std::min(kFreshBlockBytes, size - done), Qt::Uninitialized);
        // The block is created uninitialized so that this is its only write. Writing is what makes
        // the kernel supply the pages; memory merely reserved would not show in the resident size.
        std::memset(block.data(), 1, size_t(block.size()));
        // Moved, not copied, and kept in the vector until the peak has been read, so all blocks
        // are resident together.
        blocks.push_back(std::move(block));
    }
    const double seconds = secondsSince(start);
    const qint64 peakKiB = statusKiB("VmHWM:");
    std::printf("seconds=%.6f peak_kib=%lld blocks=%zu\n", seconds, peakKiB - baselineKiB,
                blocks.size());
    return 0;
}

// The result is the child's exit code: 0 for a finished probe, 1 for a failed one, 2 for an
// unknown mode. spawnProbe treats everything but 0 as failure.
int runProbe(const QString &mode, const QString &folder)
{
    if (mode == QLatin1String(kOpenProbe))
        return probeOpen(folder);
    if (mode == QLatin1String(kRawProbe))
        return probeRaw(folder);
    if (mode == QLatin1String(kFreshProbe))
        return probeFresh(folder);
    std::fprintf(stderr, "Unknown probe: %s\n", qPrintable(mode));
    return 2;
}

// ---------------------------------------------------------------------------------------------
// Driver

// Runs one probe in a fresh copy of this program and parses its key=value line; empty on failure.
Fields spawnProbe(const char *mode, const QString &folder)
{
    QProcess child;
    // Error messages go straight to the driver's stderr, which leaves stdout with nothing but the
    // pairs to parse.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(kProbeFlag), QLatin1String(mode), folder});
    // No time limit, as a large box on a slow machine may take long.
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit
        || child.exitCode() != 0) {
        std::fprintf(stderr, "The %s probe failed.\n", mode);
        return {};
    }
    Fields fields;
    const QString output = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    for (const QString &pair : output.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // "seconds=0.412000" becomes fields["seconds"] = 0.412. Words without a key before the
        // sign are dropped.
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        if (equals > 0)
            fields[pair.left(equals)] = pair.mid(equals + 1).toDouble();
    }
    return fields;
}

// Reads the file once so that every run finds it in the page cache, not just the later ones.
void warmPageCache(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    std::vector<char> chunk(kReadChunk);
    // The bytes are thrown away; the loop stops at the end of the file (0) or on an error (-1).
    while (file.read(chunk.data(), qint64(chunk.size())) > 0) {
    }
}

// Needs at least one value. Sorts its own copy, so the caller's order stays: 0.9, 0.4, 0.5 gives
// 0.5. With an even count it is the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> column(const std::vector<Fields> &runs, const char *key)
{
    std::vector<double> values;
    for (const Fields &run : runs)
        values.push_back(run.at(QLatin1String(key)));
    return values;
}

void printOpenRun(int run, const Fields &f, double sizeMiB)
{
    const double seconds = f.at(QStringLiteral("seconds"));
    // All fields arrive as doubles, so counts are printed with %.0f. Memory fields are in KiB and
    // content in bytes, hence the two divisors.
    std::printf("  open #%d: %.3f s  %7.1f MiB/s  peak +%.1f MiB  retained +%.1f MiB  "
                "%.0f keys  %.1f MiB of content read back one by one in %.3f s\n",
                run, seconds, sizeMiB / seconds, f.at(QStringLiteral("peak_kib")) / kKiBPerMiB,
                f.at(QStringLiteral("retained_kib")) / kKiBPerMiB, f.at(QStringLiteral("keys")),
                f.at(QStringLiteral("content_bytes")) / kMiB, f.at(QStringLiteral("read_all_seconds")));
}

void printRawRun(int run, const Fields &f, double sizeMiB)
{
    const double seconds = f.at(QStringLiteral("seconds"));
    std::printf("  raw  #%d: %.3f s  %7.1f MiB/s  peak +%.1f MiB  %.0f frames  %.1f MiB read  "
                "%.1f MiB decrypted  %.0f failures\n",
                run, seconds, sizeMiB / seconds, f.at(QStringLiteral("peak_kib")) / kKiBPerMiB,
                f.at(QStringLiteral("frames")), f.at(QStringLiteral("frame_bytes")) / kMiB,
                f.at(QStringLiteral("plain_bytes")) / kMiB, f.at(QStringLiteral("failures")));
}

void printFreshRun(int run, const Fields &f, double sizeMiB)
{
    const double seconds = f.at(QStringLiteral("seconds"));
    std::printf("  fresh#%d: %.3f s  %7.1f MiB/s  peak +%.1f MiB  (reference: new memory only)\n",
                run, seconds, sizeMiB / seconds, f.at(QStringLiteral("peak_kib")) / kKiBPerMiB);
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

void printSummary(const std::vector<Fields> &opens, const std::vector<Fields> &raws,
                  const std::vector<Fields> &freshes, double sizeMiB)
{
    const double openSeconds = median(column(opens, "seconds"));
    const double rawSeconds = median(column(raws, "seconds"));
    // Larger is better: 0.20 s raw and 0.35 s open give 0.57, which meets the goal of 0.5.
    const double ratio = rawSeconds / openSeconds;
    const double peakMiB = median(column(opens, "peak_kib")) / kKiBPerMiB;
    // For information only; the memory verdict below goes by the median.
    const double worstPeakMiB = std::ranges::max(column(opens, "peak_kib")) / kKiBPerMiB;
    std::printf("\nSummary (medians of %d runs)\n", kRuns);
    std::printf("  box file size          %.1f MiB\n", sizeMiB);
    std::printf("  open                   %.3f s  (%.1f MiB/s)\n", openSeconds,
                sizeMiB / openSeconds);
    std::printf("  raw read+CRC+AES       %.3f s  (%.1f MiB/s)\n", rawSeconds,
                sizeMiB / rawSeconds);
    std::printf("  fresh memory (ref.)    %.3f s  to obtain and write %.1f MiB of new memory\n",
                median(column(freshes, "seconds")), sizeMiB);
    std::printf("  raw / open             %.2f  (goal >= %.1f: %s)\n", ratio, kRatioGoal,
                verdict(ratio >= kRatioGoal));
    std::printf("  open peak memory       +%.1f MiB above baseline = %.3f x box size "
                "(worst run +%.1f MiB)\n",
                peakMiB, peakMiB / sizeMiB, worstPeakMiB);
    std::printf("  memory goal            <= box size + %.0f MiB: %s\n", kMemorySlackMiB,
                verdict(peakMiB <= sizeMiB + kMemorySlackMiB));
    std::printf("  open within %.0f s        %s\n", kOpenGoalSeconds,
                verdict(openSeconds <= kOpenGoalSeconds));
}

int runBenchmark(const QString &folder)
{
    // Building may take a lot of memory in this process, which does not matter as the probes run
    // in others. A negative size means there is no box to measure.
    const qint64 size = ensureBox(folder);
    if (size < 0)
        return 1;
    const double sizeMiB = size / kMiB;
    warmPageCache(dataPath(folder));
    std::printf("\nRuns (each in a fresh process, probes alternating, file in page cache)\n");
    std::vector<Fields> opens;
    std::vector<Fields> raws;
    std::vector<Fields> freshes;
    // The three probes take turns within each run, so a machine that slows down or speeds up over
    // time affects all of them rather than one.
    for (int run = 1; run <= kRuns; ++run) {
        opens.push_back(spawnProbe(kOpenProbe, folder));
        raws.push_back(spawnProbe(kRawProbe, folder));
        freshes.push_back(spawnProbe(kFreshProbe, folder));
        // Checked before printing, since at() would throw on the empty map of a failed probe. One
        // failure ends the whole benchmark.
        if (opens.back().empty() || raws.back().empty() || freshes.back().empty())
            return 1;
        printOpenRun(run, opens.back(), sizeMiB);
        printRawRun(run, raws.back(), sizeMiB);
        printFreshRun(run, freshes.back(), sizeMiB);
        std::fflush(stdout);
    }
    // Goals that are not met show only in the text; the exit code is 0 once all runs are done.
    printSummary(opens, raws, freshes, sizeMiB);
    return 0;
}

QString defaultFolder()
{
    // A variable that is set but empty counts as unset.
    const QByteArray fromEnvironment = qgetenv(kFolderVariable);
    return fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultFolder)
                                     : QFile::decodeName(fromEnvironment);
}

} // namespace

int main(int argc, char **argv)
{
    // Probe children pass through here too, so each measurement runs with the same allocator
    // settings.
    tarvex::tuneAllocatorForLargeMessages(); // as the application does
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Program, flag, mode and folder make four. This has to come before the check below, which
    // turns away anything beyond one folder argument.
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String(kProbeFlag))
        return runProbe(arguments.at(2), arguments.at(3));
    if (arguments.size() > 2) {
        std::fprintf(stderr, "Usage: %s [folder]\n", argv[0]);
        return 2;
    }
    return runBenchmark(arguments.size() == 2 ? arguments.at(1) : defaultFolder());
}
