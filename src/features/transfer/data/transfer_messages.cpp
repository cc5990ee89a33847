/*
 * Builds the JSON messages that sender and receiver exchange about a transfer, and reads back
 * cancellations and resume offsets. Each builder fills a payload that carries the transfer id and
 * hands it to peerMessage together with a message type. Ids pass through jsonText on the way in.
 * Nothing is sent or remembered here, so the functions can be called in any order.
 */
#include "transfer_messages.h"

#include "shared/models/wire_types.h"
#include "shared/services/peer_connection.h"


#include <cstdint>
#include <limits>
#include <string>
#include <utility>

// Built outside any coroutine: the callers' frames then hold only the finished message.

namespace tarvex::transfer {

// Describes the whole offer: the metadata of each file in session order, and their total size.
Json requestMessage(const TransferSession &session)
{
    Json files = Json::array();
    for (const TransferFilePtr &file : session.files)
        files.push_back(file->toMeta());
    Json payload = Json::object();
    payload["transferId"] = jsonText(session.transferId);
    payload["files"] = std::move(files);
    payload["totalSize"] = session.totalSize();
    return peerMessage(wire::kFileTransferRequest, std::move(payload));
}

// The bytes go in as a binary value: the connection's worker turns them into the Base64 text
// of the wire, off the event loop.
Json chunkMessage(const QString &transferId, const QString &fileId, qint64 offset,
                  QByteArrayView bytes)
{
    const auto *first = reinterpret_cast<const std::uint8_t *>(bytes.data());
    // Copies the view into a container of its own, so the message does not depend on the caller's
    // buffer afterwards.
    return chunkMessage(transferId, fileId, offset, Json::binary_t::container_type(first, first + bytes.size()));
}

// Takes over the bytes without copying when the caller moves them in, which suits a chunk that was
// just read into its own vector.
Json chunkMessage(const QString &transferId, const QString &fileId, qint64 offset,
                  Json::binary_t::container_type bytes)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileId"] = jsonText(fileId);
    payload["offset"] = offset;
    payload[kChunkData] = Json::binary(std::move(bytes));
    return peerMessage(wire::kFileChunk, std::move(payload));
}

// The caller picks the type; the payload has the same two ids whatever it is.
Json transferFileMessage(const char *type, const QString &transferId, const QString &fileId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileId"] = jsonText(fileId);
    return peerMessage(type, std::move(payload));
}

namespace {

// Failure and cancellation share one message type and differ only in the error text.
Json errorMessage(const QString &transferId, const char *error)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["error"] = error;
    return peerMessage(wire::kFileTransferError, std::move(payload));
}

// Used for both writing and recognising a cancellation, so the two cannot drift apart.
constexpr char kCancelled[] = "cancelled";

} // namespace

Json sendFailedMessage(const QString &transferId)
{
    return errorMessage(transferId, "send_failed");
}

Json cancelledMessage(const QString &transferId)
{
    return errorMessage(transferId, kCancelled);
}

bool isCancellation(const Json &errorPayload)
{
    const auto error = errorPayload.find("error");
    // The type check has to come before get_ref, which throws on a value that is not a string. A
    // missing or non-text error counts as an ordinary failure.
    return error != errorPayload.end() && error->is_string() && error->get_ref<const std::string &>() == kCancelled;
}

Json resumeRequestMessage(const QString &transferId, const QStringList &fileIds)
{
    // Starts as an array so that an empty list of ids is sent as [] and not as null.
    Json ids = Json::array();
    for (const QString &id : fileIds)
        ids.push_back(jsonText(id));
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["fileIds"] = std::move(ids);
    return peerMessage(wire::kFileResumeRequest, std::move(payload));
}

Json acceptMessage(const QString &transferId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    return peerMessage(wire::kFileTransferAccept, std::move(payload));
}

Json rejectMessage(const QString &transferId)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["reason"] = "user_cancelled";
    return peerMessage(wire::kFileTransferReject, std::move(payload));
}

// The offsets are put in as given. resumeOffsetsOf expects an object from file id to integer, such
// as {"a": 4096}.
Json resumeInfoMessage(const QString &transferId, Json offsets)
{
    Json payload = Json::object();
    payload["transferId"] = jsonText(transferId);
    payload["offsets"] = std::move(offsets);
    return peerMessage(wire::kFileResumeInfo, std::move(payload));
}

std::optional<Offsets> resumeOffsetsOf(const Json &payload)
{
    const Json *offsetsJson = jsonObject(payload, "offsets");
    // No offsets object gives no answer at all, while an empty object gives an empty map; callers
    // can tell the two apart.
    if (!offsetsJson)
        return std::nullopt;
    Offsets offsets;
    // Integers above 9223372036854775807 are held as unsigned and would turn negative when
    // converted, so they are skipped, as are texts and fractions. From {"a": 4096, "b": "12", "c":
    // 9223372036854775808} only a remains, at 4096.
    for (const auto &[fileId, value] : offsetsJson->items()) {
        // One unusable entry costs only its own file (which then starts again at 0), not the
        // whole answer.
        if (!value.is_number_integer()
            || (value.is_number_unsigned()
                && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())))
            continue;
        offsets[QString::fromStdString(fileId)] = value.get<qint64>();
    }
    return offsets;
}

} // namespace tarvex::transfer
