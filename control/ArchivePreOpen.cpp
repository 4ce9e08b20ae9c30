// The archive pre-open handler: classifies the archive file that follows,
// adjusts its reserved option string and hands the pre-open to the facade.
#include "session/FqnRestore.h"

#include "archive/FsRestoreArchive.h"
#include "control/FqnRestoreUNIX.h"
#include "platform/records/CExtendedOptions.h"
#include "platform/messaging/CNMessageBase.h"
#include "platform/records/LogWriter.h"

#include <string>

namespace {

// Limits the search for a browse request to these application types; for the others the job's
// reserved string is not parsed.
bool mayCarryBrowseRequest(uint64_t appType)
{
    switch (appType) {
    case 17: case 18: case 19: case 20: case 21: case 29: case 36: case 38: case 63: case 64: case 74:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Works in three steps: classify the archive, build the option string on a copy of the request,
// then pass that copy to the facade. It returns false without a record, without a facade or when
// the facade refuses; it sends the peer no answer itself.
bool FqnRestore::OnMsgPreOpenArchive(FSRPreOpenArchive* request)
{
    if (request == nullptr) {
        FSR_LOG(-1, "FSR_MSG_PRE_OPEN_ARCHIVE without its record; ignored");
        return false;
    }
    const int type = request->archiveFileType;
    // An unknown type is logged and still handed on; classification alone does not reject a
    // pre-open.
    switch (type) {
    case 0:
        FSR_LOG(-1, "PreOpenArchive indicates that this is a Normal Archive File");
        break;
    case 1:
        // The flag is read again further down in this same call, where it is one of the conditions
        // for looking at the browse request.
        if (m_unix)
            m_unix->m_bSnapArchive = true;
        FSR_LOG(-1, "PreOpenArchive indicates that this is a Snap Archive File");
        break;
    case 2: case 3: case 4: case 5: case 8:
        FSR_LOG(-1, "PreOpenArchive indicates that this is VMware Snap Archive File type [%d][%d]", type, 64);
        if (m_archive)
            m_archive->setOptions(0x40);
        break;
    default:
        FSR_LOG(-1, "Unknown Archive File Type in PreOpenArchive [%d]", type);
        break;
    }

    // Tested after the classification, so a snap archive is recorded in the companion even when
    // this returns false.
    if (m_archive == nullptr) {
        FSR_LOG(-1, "ZBArchive is not created for pre-open command.");
        return false;
    }

    // The peer's record stays as it came; changes to the option string go into the copy.
    FSRPreOpenArchive forwarded = *request;
    // Backs forwarded.options whenever a new string is built, so it must live until
    // PreOpenArchiveFile has returned. Assigning to it can move its buffer, which is why the
    // pointer is taken afresh after each assignment.
    std::string owned;

    if (m_unix && m_unix->IsFsBlockLevelLiveRestore() && request->options != nullptr) {
        // With request options of a=1 the facade receives
        // a=1;#fsLiveRestore="1";#fsBlockLevelRestore="1". A request without options is left
        // without them.
        owned = std::string(request->options) + ";#fsLiveRestore=\"1\";#fsBlockLevelRestore=\"1\"";
        FSR_LOG(0, "FS Block Level Live Restore setting PreOpenArchive Reserved Option=[%s]",
                FsrMaskSecretOptions(owned).c_str());
        forwarded.options = owned.data();
    }

    const uint64_t appType = getAppType();
    char* initReserved = m_initData ? m_initData->reservedString : nullptr;
    if (mayCarryBrowseRequest(appType) && m_unix && m_unix->m_bSnapArchive && initReserved != nullptr) {
        // The browse request comes from the reserved string of the job's init data, not from the
        // options of this pre-open.
        CExtendedOptions reserved(initReserved);
        const std::string browse = reserved.getOption("BrowseReq");
        FSR_LOG(3, "Browse request is: %s", browse.c_str());
        CNMessageBase message(100, 92);
        // Stays null unless the whole chain of nested messages is present. Each level is checked
        // with isSet before its accessor is called, so a request lacking one level skips the mount
        // handling below and the pre-open goes ahead.
        CNMessageBase* d = nullptr;
        if (!browse.empty() && message.unserialize(browse) && message.isSet(11, 0x644c8485, 0x19066b)) {
            CNMessageBase* a = message.getObjectAccessor(true, false, 11, 11, 0x644c8485, 0x19066b, 100, 0x3f);
            if (a && a->isSet(3, 0x6479e812, 0xa755d5)) {
                CNMessageBase* b = a->getObjectAccessor(true, false, 3, 6, 0x6479e812, 0xa755d5, 100, 0x3d);
                if (b && b->isSet(5, 0x6460234e, 0x594ddb)) {
                    CNMessageBase* c = b->getObjectAccessor(true, false, 5, 5, 0x6460234e, 0x594ddb, 100, 0x26);
                    if (c && c->isSet(3, 0x64615cc9, 0x417f61))
                        d = c->getObjectAccessor(true, false, 3, 3, 0x64615cc9, 0x417f61, 100, 0x23);
                }
            }
        }
        if (d != nullptr) {
            const int mountMode = static_cast<int>(d->getint64(6, 0x6437df41, 0x70aaf0));
            // Sets the same facade option as archive types 2 to 5 and 8 do above.
            if (mountMode == 0 || mountMode == 2) {
                FSR_LOG(0, "FS live restore, use snapshot mount proxy");
                m_archive->setOptions(0x40);
            }
            // Independent of the mount mode: this field alone decides whether the job's reserved
            // string is passed along.
            if (d->isSet(8, 0x6437df41, 0x9598b2)) {
                FSR_LOG(0, "File level restore using iSCSI mount");
                if (request->options == nullptr) {
                    // No joining is needed here, so the job's own string is lent to the copy
                    // without duplicating it.
                    forwarded.options = initReserved;
                } else {
                    // Request options x and a reserved string y are sent as x;y.
                    owned = std::string(request->options) + ";" + initReserved;
                    forwarded.options = owned.data();
                }
                // The string can hold secrets, so it is masked before it reaches the log.
                FSR_LOG(0, "Setting reserved string to %s",
                        forwarded.options ? FsrMaskSecretOptions(forwarded.options).c_str() : "NULL reservedString");
            }
        }
    }

    if (m_archive->PreOpenArchiveFile(&forwarded) != 0) {
        FSR_LOG(-1, "Failed call archive pre-open command.");
        return false;
    }
    // 104 is the 0x68 that CheckAndDoRevertForDB tests. The job start is run from here, without a
    // record, once the facade has accepted the pre-open; its result does not change the return
    // value.
    if (m_unix && m_unix->IsFsBlockLevelLiveRestore() == 1 && appType == 104)
        OnMsgJobStart(nullptr);
    return true;
}
