#pragma once

// The messages of a file transfer: what the sender and the receiver put on the peer link, and
// the reading of the one answer that carries more than ids.

#include "shared/models/transfer_file.h"
#include "util/json.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace tarvex::transfer {

// Per file id, a byte offset: where the receiver stands on each file of a transfer.
using Offsets = std::map<QString, qint64>;

// Sender
Json requestMessage(const TransferSession &session);
// The chunk's data is a binary value, sent as Base64 text by the peer connection.
Json chunkMessage(const QString &transferId, const QString &fileId, qint64 offset,
                  QByteArrayView bytes);
Json chunkMessage(const QString &transferId, const QString &fileId, qint64 offset,
                  Json::binary_t::container_type bytes);
// The chunk's member that holds its bytes in Base64.
inline constexpr char kChunkData[] = "data";
// A message about one file of a transfer (its completion) under the given type.
Json transferFileMessage(const char *type, const QString &transferId, const QString &fileId);
Json sendFailedMessage(const QString &transferId);
// Either side gave a running transfer up on purpose: the failure message with the error
// "cancelled" (peers that do not know it read a failure).
Json cancelledMessage(const QString &transferId);
bool isCancellation(const Json &errorPayload);
Json resumeRequestMessage(const QString &transferId, const QStringList &fileIds);

// Receiver
Json acceptMessage(const QString &transferId);
Json rejectMessage(const QString &transferId);
Json resumeInfoMessage(const QString &transferId, Json offsets);

// The "offsets" of a resume answer; nothing when they are missing. An entry that is not a 64-bit
// integer is left out.
std::optional<Offsets> resumeOffsetsOf(const Json &payload);

} // namespace tarvex::transfer
