#pragma once
// The wire form of the proxy restore channel between the engine and the
// IBM i client (platform/proxy/ProxyRestore.cpp, platform/proxy/IbmiClient.cpp).
//
// A frame is a 32-bit kind, a 32-bit payload length and the payload, all
// numbers big-endian. Payload fields follow the kind's layout below: a
// number is 1, 4 or 8 bytes; a text is a 32-bit length and its bytes; a
// list is a 32-bit count and its elements. A payload must be used up by its
// layout exactly. The length of a frame is bounded by kMaxProxyPayload, a
// text or list by the bytes left in its payload: a short, oversized or
// unknown frame is refused, never read past.
//
// Engine to client:
//   JobStart        u8 unconditional, u8 doNotOverwrite, u8 whenExists,
//                   text mbrFlag, text objectDiffFlag, text targetASP,
//                   u64 restoreOptions, u64 jobId
//   SourceFilters   list of (text source, text destination)
//   PreHeader       u8 kind (0 unmodified, 1 first, 2 next), text name
//   ArchiveEntries  list of text
//   Header          bytes of the item's file header
//   OptHeader       bytes of the item's optional header
//   Data            bytes of the item
//   GoodEOF, BadEOF, TapeClose, JobComplete   (empty)
//   TapeRestore     list of text drives, list of text tapes, list of i64
//                   sequences, u64 flags, i32 command, text path, list of
//                   text filters
//   TapeMountReply  i32 status (0 mounted, else an errno value), text reason
// Client to engine:
//   Hello           u32 protocol version
//   FileStatus      text name, i32 status (0 restored), text reason, u64 size
//   TapeMountRequest text barcode (without the media suffix)
//   TapeRestoreDone i32 status, text reason
//   JobCompleteAck  i32 status (an errno value, 28 for a full disk), text reason
//   ItemDone        u32 reports: the client has finished the item whose
//                   good or bad end of file came last and sent its reports
//                   (one per path it restored the item under, or none when
//                   it did not know the item) before this frame
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class ProxyKind : uint32_t {
    JobStart = 1,
    SourceFilters = 2,
    PreHeader = 3,
    ArchiveEntries = 4,
    Header = 5,
    OptHeader = 6,
    Data = 7,
    GoodEOF = 8,
    BadEOF = 9,
    TapeRestore = 10,
    TapeClose = 11,
    JobComplete = 12,
    TapeMountReply = 13,
    Hello = 32,
    FileStatus = 33,
    TapeMountRequest = 34,
    TapeRestoreDone = 35,
    JobCompleteAck = 36,
    ItemDone = 37,
};

// 2: every item end is answered by ItemDone.
constexpr uint32_t kProxyProtocolVersion = 2;
// Item data goes in pieces well below this; headers and lists are small.
constexpr uint32_t kMaxProxyPayload = 16u << 20;

bool ProxyKindKnown(uint32_t kind);
const char* ProxyKindName(ProxyKind kind);

// One decoded message. Only the fields of its kind's layout are used.
struct ProxyMessage {
    ProxyKind kind = ProxyKind::Hello;
    // JobStart
    bool unconditional = false;
    bool doNotOverwrite = false;
    bool whenExists = false;
    std::string mbrFlag;
    std::string objectDiffFlag;
    std::string targetASP;
    uint64_t restoreOptions = 0;
    uint64_t jobId = 0;
    // SourceFilters
    std::vector<std::pair<std::string, std::string>> filters;
    // PreHeader (kind in `number`), ArchiveEntries (in `texts`), Hello and
    // ItemDone (in `number`)
    uint32_t number = 0;
    std::string name;
    std::vector<std::string> texts;
    // Header, OptHeader, Data
    std::vector<uint8_t> bytes;
    // TapeRestore
    std::vector<std::string> drives;
    std::vector<std::string> tapes;
    std::vector<int64_t> sequences;
    uint64_t flags = 0;
    int32_t command = 0;
    std::string path;
    std::vector<std::string> tapeFilters;
    // TapeMountReply, FileStatus, TapeRestoreDone, JobCompleteAck
    int32_t status = 0;
    std::string reason;
    uint64_t size = 0;
    // TapeMountRequest
    std::string barcode;
};

// The whole frame (header and payload) of a message.
std::vector<uint8_t> EncodeProxyMessage(const ProxyMessage& msg);
// Decodes a payload of `kind`; false with a reason when it does not follow
// the layout.
bool DecodeProxyPayload(uint32_t kind, const uint8_t* data, size_t length, ProxyMessage& out, std::string& error);

enum class ProxyReadResult { Ok, Closed, Error, Interrupted };

// Writes one frame; false with errno set.
bool WriteProxyMessage(int fd, const ProxyMessage& msg);
// Reads one frame. Closed when the peer ended the connection cleanly between
// frames; Error (with a reason) for a short, oversized, unknown or malformed
// frame and for a read failure; Interrupted as soon as `wakeFd` (when not
// -1) becomes readable, so that a waiting reader can be ended.
ProxyReadResult ReadProxyMessage(int fd, ProxyMessage& out, std::string& error, int wakeFd = -1);
