#pragma once

#include <QtGlobal>

// What devices say to each other, written down once: the ports, the version this build
// announces and the "type" of every message. Every sender and receiver names them from here,
// so a misspelt type cannot be sent nor silently never matched.
namespace tarvex::wire {

inline constexpr quint16 kPeerPort = 41235;      // TCP: pairing, reconnection and the link
inline constexpr quint16 kDiscoveryPort = 41234; // UDP: DISCOVER and its answers
// Sent in discovery datagrams, the DNS-SD record and the QR offer.
inline constexpr char kAppVersion[] = "1.0.0";

// Discovery datagrams, plain JSON over UDP.
inline constexpr char kDiscover[] = "DISCOVER";
inline constexpr char kDiscoverResponse[] = "DISCOVER_RESPONSE";

// Handshakes: the first lines are plain, the rest sealed with the session key.
inline constexpr char kHello[] = "HELLO";
inline constexpr char kPairPubkey[] = "PAIR_PUBKEY";
inline constexpr char kPairAccept[] = "PAIR_ACCEPT";
inline constexpr char kPairConfirm[] = "PAIR_CONFIRM";
inline constexpr char kReconnectChallenge[] = "RECONNECT_CHALLENGE";
inline constexpr char kReconnectAck[] = "RECONNECT_ACK";

// Upkeep of a registered link, handled by the peer connection itself.
inline constexpr char kHeartbeat[] = "HEARTBEAT";
inline constexpr char kHeartbeatAck[] = "HEARTBEAT_ACK";
inline constexpr char kDisconnect[] = "DISCONNECT";

// Clipboard sharing.
inline constexpr char kClipboardSync[] = "CLIPBOARD_SYNC";

// File transfer: the sender offers, the receiver answers, chunks flow, either side reports
// the end or a failure, and a broken transfer is resumed from the receiver's offsets.
inline constexpr char kFileTransferRequest[] = "FILE_TRANSFER_REQUEST";
inline constexpr char kFileTransferAccept[] = "FILE_TRANSFER_ACCEPT";
inline constexpr char kFileTransferReject[] = "FILE_TRANSFER_REJECT";
inline constexpr char kFileChunk[] = "FILE_CHUNK";
inline constexpr char kFileTransferComplete[] = "FILE_TRANSFER_COMPLETE";
inline constexpr char kFileTransferError[] = "FILE_TRANSFER_ERROR";
inline constexpr char kFileResumeRequest[] = "FILE_RESUME_REQUEST";
inline constexpr char kFileResumeInfo[] = "FILE_RESUME_INFO";

} // namespace tarvex::wire
