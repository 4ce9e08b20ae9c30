#pragma once
// The per-file result: how an item's error code is classified, the texts of
// the results line and its escaping.
#include <cstdint>
#include <string>

// Status values handed to the results store with an item's line.
enum : int {
    FSR_STATUS_NONE = 0,
    FSR_STATUS_FAILED = 3,
    FSR_STATUS_SKIPPED = 4,
    FSR_STATUS_SUCCEEDED = 5,
    FSR_STATUS_SKIPPED_NOT_MAPPED = 7,
    FSR_STATUS_SKIPPED_EMPTY_DEST = 8,
    FSR_STATUS_FAILED_READ_ERROR = 10,
    FSR_STATUS_FAILED_ACL = 12,
    FSR_STATUS_SUCCEEDED_CONFLICT = 14,
    FSR_STATUS_SUCCEEDED_DELETE = 15,
    FSR_STATUS_SUCCEEDED_SMART_CONTENT = 17,
};

// Item error codes the stream handlers set themselves.
enum : uint32_t {
    FSR_ITEM_FAILED = 0x1700003e,
    FSR_ITEM_SKIPPED = 0x17000040,
    FSR_ITEM_NAME_TOO_LONG = 0x1700002e,
    FSR_ITEM_WRITE_FAILED = 0x17000012,
    FSR_ITEM_CREATE_FAILED = 0x17000017,
    // The item could not be read from the backup media.
    FSR_ITEM_UNREADABLE = 0x1700005e,
    FSR_ITEM_ACL_REFUSED = 0x170000a7,
    FSR_DISK_FULL = 0x17000046,
    FSR_CLOUD_CONNECTION = 0x1700008a,
    FSR_RESULT_REASON_PREFIX = 0x17000070,
    FSR_SPECIAL_SUCCESS_1 = 99998,
    FSR_SPECIAL_SUCCESS_2 = 99999,
};

enum class FsrResultClass { Succeeded, Failed, Skipped, None };

struct FsrResultClassification {
    FsrResultClass cls = FsrResultClass::Failed;
    int status = FSR_STATUS_FAILED;
    uint32_t reason = FSR_ITEM_FAILED;
    bool aclFailureMark = false;
    bool stubFailureMark = false;
    // Counted as skipped whether or not the item is accounted.
    bool countedAlways = false;
    // Never an extent item's byte movement: always counted as a file.
    bool alwaysFile = false;
};

FsrResultClassification FsrClassifyResultCode(int code);

// The catalogue text of an event or reason code; never empty.
std::string FsrEventText(uint32_t code);

// Every carriage return becomes "<CR>" and every line feed "<LF>".
std::string restoreOutTranslate(const char* path);
// The same, appended to out.
void appendRestoreOutName(std::string& out, const char* path);
