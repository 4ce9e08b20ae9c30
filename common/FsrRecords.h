/*
 * Lays out control messages as plain structs of native integers and pointers. A record declared
 * without values starts out as zeros and null pointers. The number in the name of a reserved or
 * padding field is its byte offset, so a field put in ahead of it breaks the name along with the
 * layout. List records hold a count and a pointer to entries outside them. Static assertions at
 * the end stop the build when a checked layout drifts, and the length constants have to be kept in
 * step.
 */
#pragma once
// Records of the control messages, in host form. The messaging connection
// encodes and decodes them by message code, so their offsets and sizes are part
// of the interface and are checked below. Texts are NUL-terminated strings and
// arrays point to consecutive entries; in a received record they belong to the
// connection until the message is freed.
#include <cstddef>
#include <cstdint>

struct zbsDatabuf_v2;

// One queued control message: the code and the received buffer it owns.
struct FqnRestoreMsg {
    uint64_t code = 0;
    // A plain pointer: copying the entry copies the pointer, and destroying it frees nothing, so
    // one holder has to release the buffer. It stays null after either constructor until a buffer
    // is set.
    zbsDatabuf_v2* data = nullptr;
    FqnRestoreMsg() = default;
    explicit FqnRestoreMsg(uint64_t c) : code(c) {}
};

// Twenty-two members of 8 bytes make the 176 checked below; sequenceNumber is the eighth, hence
// its offset 7 * 8 = 56.
struct FSRInitData {
    uint64_t fenwoldNumber = 0;
    uint64_t appNumber = 0;
    uint64_t appType = 0;
    uint64_t copyId = 0;
    uint64_t initRestartNumer = 0;
    uint64_t reserved40 = 0;
    uint64_t reserved48 = 0;
    uint64_t sequenceNumber = 0;
    int64_t jobId = 0;
    char* sourceMachine = nullptr;
    char* destMachine = nullptr;
    char* subClient = nullptr;
    uint64_t numFiles = 0;
    char* optionString1 = nullptr;
    char* optionString2 = nullptr;
    char* optionName = nullptr;
    char* optionValue = nullptr;
    uint64_t reserved136 = 0;
    uint64_t reserved144 = 0;
    uint64_t reserved152 = 0;
    uint64_t reserved160 = 0;
    char* reservedString = nullptr;
};

struct FSRInitDataVer2 {
    uint64_t sourceClientId = 0;
    uint64_t destClientId = 0;
    uint64_t reserved16 = 0;
    uint64_t reserved24 = 0;
    uint64_t bkpType = 0;
    uint64_t rstType = 0;
    uint64_t SnapRestore = 0;
    uint64_t reserved56 = 0;
};

struct FSRSetParams {
    char* destPath = nullptr;
    uint64_t numSrcPaths = 0;
    uint64_t options = 0;
    uint64_t reserved24 = 0;
};

struct FSRSrcPath {
    uint64_t index = 0;
    uint64_t stripLevel = 0;
    char* path = nullptr;
};

struct FSRDestPath {
    uint64_t destId = 0;
    uint64_t reserved8 = 0;
    char* destPath = nullptr;
};

struct FSRArchiveFileId {
    uint64_t reserved0 = 0;
    uint64_t reserved8 = 0;
    uint64_t archiveFirstId = 0;
    uint64_t archiveGroupId = 0;
    uint64_t archiveId = 0;
};

// The three archive ids keep their order from FSRArchiveFileId but sit 48 bytes further on, at 64,
// 72 and 80, so neither record can be read through the other's type.
struct FSROpenArchive {
    uint64_t reserved0 = 0;
    uint64_t reserved8 = 0;
    uint64_t reserved16 = 0;
    uint64_t reserved24 = 0;
    uint64_t copyId = 0;
    uint64_t reserved40 = 0;
    uint64_t reserved48 = 0;
    uint64_t reserved56 = 0;
    uint64_t archiveFirstId = 0;
    uint64_t archiveGroupId = 0;
    uint64_t archiveId = 0;
};

struct FSRPreOpenArchive {
    int32_t archiveFileType = 0;
    // Names the four bytes that alignment would leave before the pointer, so that they start as
    // zero like the rest.
    uint32_t padding4 = 0;
    char* options = nullptr;
    uint64_t reserved16 = 0;
    uint64_t reserved24 = 0;
};

// Fixed part of a chunk-open record; extraLen bytes follow it.
struct FSROpenChunk {
    uint8_t reserved0[32] = {};
    uint64_t chunkId = 0;
    uint8_t reserved40[40] = {};
    // Not covered by sizeof: with extraLen 100 the whole record takes 96 + 100 = 196 bytes, the
    // extra ones starting at offset 96. A struct assignment leaves them behind.
    uint32_t extraLen = 0;
    uint8_t reserved84[12] = {};
};

struct FSRSeekArchive {
    uint64_t offset = 0;
    uint64_t seekValue = 0;
    uint64_t ver = 0;
    char* name = nullptr;
    uint64_t flags = 0;
};

struct FSRSeekArchiveArray {
    uint32_t count = 0;
    uint32_t padding4 = 0;
    FSRSeekArchive* entries = nullptr;
};

// The first 40 bytes have the types of FSRSeekArchive, but the text at offset 24 is linkname here
// and path has its own place at 40, so code serving both has to choose by record type.
struct FSRSeekArchive_10 {
    uint64_t offset = 0;
    uint64_t seekValue = 0;
    uint64_t ver = 0;
    char* linkname = nullptr;
    uint64_t flags = 0;
    char* path = nullptr;
    uint64_t linkValue = 0;
    uint64_t size = 0;
    char* metadata = nullptr;
    uint64_t reserved72 = 0;
};

struct ExtraSeekInfo {
    uint64_t backupCtime = 0;
    uint64_t extraValue2 = 0;
    uint64_t extraValue3 = 0;
};

struct FSRSeekArchive_10_V2 {
    // A member rather than a base class, which keeps the type standard-layout for offsetof. Being
    // first, it leaves the old fields where they were: extra starts at 80 and the total is 80 + 24
    // = 104.
    FSRSeekArchive_10 base;
    ExtraSeekInfo extra;
};

struct FSRSeekArchiveArray_10 {
    uint32_t count = 0;
    uint32_t padding4 = 0;
    FSRSeekArchive_10* entries = nullptr;
};

struct FSRSeekArchiveArray_10_V2 {
    uint32_t count = 0;
    uint32_t padding4 = 0;
    // The header has the layout of FSRSeekArchiveArray_10, but entries step by 104 bytes instead
    // of 80: entry 2 starts at 208 here and at 160 there, so the two types cannot stand in for
    // each other.
    FSRSeekArchive_10_V2* entries = nullptr;
};

struct FSRSnapSrcPath {
    uint64_t reserved0 = 0;
    uint64_t forwardMarker = 0;
    uint64_t reserved16 = 0;
    uint64_t reserved24 = 0;
    uint64_t reserved32 = 0;
    char* path = nullptr;
    uint64_t reserved48 = 0;
    uint64_t reserved56 = 0;
    uint64_t reserved64 = 0;
    uint64_t reserved72 = 0;
};

struct FSRSnapSrcPathArray {
    uint64_t reserved0 = 0;
    uint64_t reserved8 = 0;
    // The count sits at 16 and the pointer at 24, where the other list records have them at 0 and
    // 8.
    uint32_t count = 0;
    uint32_t padding20 = 0;
    FSRSnapSrcPath* items = nullptr;
};

struct FSRMetaDataFolder {
    uint64_t requestId1 = 0;
    uint64_t requestId2 = 0;
    char* folder = nullptr;
};

struct FSRErrorReport {
    uint64_t nodeNumLow = 0;
    uint64_t errorValue = 0;
    FSRArchiveFileId archiveFileId;
    uint64_t offset = 0;
    char* path = nullptr;
    uint64_t nodeNumHigh = 0;
};

struct FSRRestoreItem {
    uint64_t isDir = 0;
    char* name = nullptr;
    uint64_t mtime = 0;
    uint64_t size = 0;
    uint64_t count = 0;
    uint64_t errorCode = 0;
    uint64_t reserved48 = 0;
};

struct FSRProgressReport_5_9 {
    uint64_t reportId = 0;
    uint64_t jobId = 0;
    char* subClient = nullptr;
    uint64_t numFilesToRestore = 0;
    uint64_t numSucceeded = 0;
    uint64_t numSkipped = 0;
    uint64_t numFailed = 0;
    uint64_t compBytes = 0;
    uint64_t bytes = 0;
    int32_t reportKind = 0;
    uint32_t padding76 = 0;
};

struct FSRProgressReport_11_14 {
    // The older report fills the first 80 bytes unchanged, padding76 included, which puts
    // objectsProcessed at 80. Five more 8-byte members give 120.
    FSRProgressReport_5_9 base;
    uint64_t objectsProcessed = 0;
    uint64_t numFilesToRestore2 = 0;
    uint64_t reserved96 = 0;
    uint64_t reserved104 = 0;
    uint64_t reserved112 = 0;
};

struct FSRProbeRstHead {
    int64_t numSeekMsgs = 0;
    uint64_t requestFlags = 0;
    uint64_t reserved16 = 0;
    uint64_t reserved24 = 0;
    uint64_t reserved32 = 0;
    uint64_t reserved40 = 0;
};

// Records whose content the session passes over; their shape is ours.
struct FSRArchiveId {
    uint64_t archiveId = 0;
    uint64_t reserved8 = 0;
};

struct FSRNasSeekArchiveArray {
    uint32_t count = 0;
    uint32_t padding4 = 0;
    FSRSeekArchive* entries = nullptr;
};

struct FSRArchFileIdArray {
    uint32_t count = 0;
    uint32_t padding4 = 0;
    FSRArchiveFileId* entries = nullptr;
};

struct FSRVirtualServerRestoreInfo {
    uint64_t flags = 0;
    char* vmName = nullptr;
    char* info = nullptr;
};

struct FSRVirtualServerRestoreEnd {
    uint64_t status = 0;
};

struct FSRDistributedTaskId {
    int32_t taskId = 0;
};

// Data lengths handed to the connection with each sent record.
enum : uint32_t {
    FSR_LEN_SRC_PATH = 24,
    FSR_LEN_RESTORE_ITEM = 56,
    FSR_LEN_PROGRESS_5_9 = 80,
    FSR_LEN_PROGRESS_11_14 = 120,
    FSR_LEN_ERROR_REPORT = 80,
    FSR_LEN_META_DATA_FOLDER = 24,
    FSR_LEN_PROBE_RST_HEAD = 48,
    // Eight bytes, not the 88 of FSROpenArchive, so sizeof cannot replace this constant.
    FSR_LEN_OPEN_ARCHIVE_FWD = 8,
    // The header alone, whatever count holds: three 40-byte entries would still give 16, since
    // they lie behind the pointer.
    FSR_LEN_SEEK_ARRAY_FWD = 16,
    FSR_LEN_SNAP_SRC_PATH_FWD = 80,
    FSR_LEN_SNAP_SRC_PATH_ARRAY_FWD = 32,
    FSR_LEN_OPEN_CHUNK_FIXED = 96,
};

// A size alone does not show two members of equal width changing places, so chosen offsets are
// checked too. The type name becomes part of the message, as in "FSRSrcPath size".
#define FSR_CHECK_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define FSR_CHECK_OFFSET(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

FSR_CHECK_LAYOUT(FSRInitData, 176);
FSR_CHECK_OFFSET(FSRInitData, sequenceNumber, 56);
FSR_CHECK_OFFSET(FSRInitData, jobId, 64);
FSR_CHECK_OFFSET(FSRInitData, sourceMachine, 72);
// Holds only with 8-byte pointers: with 4-byte ones destMachine would start at 76 and subClient at
// 80, and the build would stop.
FSR_CHECK_OFFSET(FSRInitData, subClient, 88);
FSR_CHECK_OFFSET(FSRInitData, numFiles, 96);
FSR_CHECK_OFFSET(FSRInitData, optionName, 120);
FSR_CHECK_OFFSET(FSRInitData, optionValue, 128);
FSR_CHECK_OFFSET(FSRInitData, reservedString, 168);
FSR_CHECK_LAYOUT(FSRInitDataVer2, 64);
FSR_CHECK_OFFSET(FSRInitDataVer2, bkpType, 32);
FSR_CHECK_OFFSET(FSRInitDataVer2, SnapRestore, 48);
FSR_CHECK_LAYOUT(FSRSetParams, 32);
FSR_CHECK_OFFSET(FSRSetParams, options, 16);
FSR_CHECK_LAYOUT(FSRSrcPath, 24);
FSR_CHECK_OFFSET(FSRSrcPath, path, 16);
FSR_CHECK_LAYOUT(FSRDestPath, 24);
FSR_CHECK_OFFSET(FSRDestPath, destPath, 16);
FSR_CHECK_LAYOUT(FSRArchiveFileId, 40);
FSR_CHECK_OFFSET(FSRArchiveFileId, archiveId, 32);
FSR_CHECK_LAYOUT(FSROpenArchive, 88);
FSR_CHECK_OFFSET(FSROpenArchive, copyId, 32);
FSR_CHECK_OFFSET(FSROpenArchive, archiveFirstId, 64);
FSR_CHECK_OFFSET(FSROpenArchive, archiveGroupId, 72);
FSR_CHECK_OFFSET(FSROpenArchive, archiveId, 80);
FSR_CHECK_LAYOUT(FSRPreOpenArchive, 32);
FSR_CHECK_OFFSET(FSRPreOpenArchive, options, 8);
FSR_CHECK_LAYOUT(FSROpenChunk, 96);
FSR_CHECK_OFFSET(FSROpenChunk, chunkId, 32);
FSR_CHECK_OFFSET(FSROpenChunk, extraLen, 80);
FSR_CHECK_LAYOUT(FSRSeekArchive, 40);
FSR_CHECK_OFFSET(FSRSeekArchive, name, 24);
FSR_CHECK_OFFSET(FSRSeekArchive, flags, 32);
FSR_CHECK_LAYOUT(FSRSeekArchiveArray, 16);
FSR_CHECK_OFFSET(FSRSeekArchiveArray, entries, 8);
FSR_CHECK_LAYOUT(FSRSeekArchive_10, 80);
FSR_CHECK_OFFSET(FSRSeekArchive_10, path, 40);
FSR_CHECK_OFFSET(FSRSeekArchive_10, linkValue, 48);
FSR_CHECK_OFFSET(FSRSeekArchive_10, size, 56);
FSR_CHECK_OFFSET(FSRSeekArchive_10, metadata, 64);
FSR_CHECK_LAYOUT(ExtraSeekInfo, 24);
FSR_CHECK_LAYOUT(FSRSeekArchive_10_V2, 104);
FSR_CHECK_OFFSET(FSRSeekArchive_10_V2, extra, 80);
FSR_CHECK_LAYOUT(FSRSeekArchiveArray_10, 16);
FSR_CHECK_LAYOUT(FSRSeekArchiveArray_10_V2, 16);
FSR_CHECK_LAYOUT(FSRSnapSrcPath, 80);
FSR_CHECK_OFFSET(FSRSnapSrcPath, forwardMarker, 8);
FSR_CHECK_OFFSET(FSRSnapSrcPath, path, 40);
FSR_CHECK_LAYOUT(FSRSnapSrcPathArray, 32);
FSR_CHECK_OFFSET(FSRSnapSrcPathArray, count, 16);
FSR_CHECK_LAYOUT(FSRMetaDataFolder, 24);
FSR_CHECK_OFFSET(FSRMetaDataFolder, folder, 16);
FSR_CHECK_LAYOUT(FSRErrorReport, 80);
FSR_CHECK_OFFSET(FSRErrorReport, archiveFileId, 16);
// Two 8-byte numbers and the 40 bytes of FSRArchiveFileId come first: 16 + 40 = 56. A larger id
// record would move offset, path and nodeNumHigh together.
FSR_CHECK_OFFSET(FSRErrorReport, offset, 56);
FSR_CHECK_OFFSET(FSRErrorReport, path, 64);
FSR_CHECK_OFFSET(FSRErrorReport, nodeNumHigh, 72);
FSR_CHECK_LAYOUT(FSRRestoreItem, 56);
FSR_CHECK_OFFSET(FSRRestoreItem, errorCode, 40);
FSR_CHECK_LAYOUT(FSRProgressReport_5_9, 80);
FSR_CHECK_OFFSET(FSRProgressReport_5_9, subClient, 16);
FSR_CHECK_OFFSET(FSRProgressReport_5_9, bytes, 64);
FSR_CHECK_OFFSET(FSRProgressReport_5_9, reportKind, 72);
FSR_CHECK_LAYOUT(FSRProgressReport_11_14, 120);
FSR_CHECK_OFFSET(FSRProgressReport_11_14, objectsProcessed, 80);
FSR_CHECK_OFFSET(FSRProgressReport_11_14, numFilesToRestore2, 88);
FSR_CHECK_LAYOUT(FSRProbeRstHead, 48);
#undef FSR_CHECK_LAYOUT
#undef FSR_CHECK_OFFSET
