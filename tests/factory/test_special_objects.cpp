// The special restore objects the factory builds: Oracle items named by the
// agent's decoder, the OpenVMS record wrapper, proxy items sent over the
// proxy channel, and search-index metadata files applied to the index.
// Every outside library is a double here.
#include "factory/FactoryTestSupport.h"

#include "control/FqnRestoreUNIX.h"
#include "harness/AcceptingProxy.h"
#include "harness/SessionHarness.h"
#include "harness/SpecialItemFixtures.h"
#include "objects/DakRestoreHandler.h"
#include "objects/FSRestoreSolrDBFile.h"
#include "objects/FsRestoreFile.h"
#include "objects/ProxyClientRestoreWrapper.h"
#include "objects/ProxyRestoreFile.h"
#include "platform/apps/OraDBInfo.h"
#include "platform/proxy/ProxyRestore.h"
#include "platform/apps/SolrIndexApi.h"
#include "stream/FileResult.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace fsrtest;

namespace {

// Bit 45 of h_platform_flags. An item that carries it gets its name from the decoder and a data
// handler in the factory. The plain item at the end of each decoder case leaves it out and must
// find no handler.
constexpr uint64_t kOracleItem = 0x200000000000ull;

// Ties the decoder double to a scope. The maker is set through a global function, so the
// destructor puts nullptr back, also when an ASSERT leaves the test early. Without that, a later
// case meant for the client's own decoder would still get the double.
struct DecoderInstalled {
    DecoderInstalled() { SetOraDBInfoMaker([] { return std::make_unique<PrefixOraDecoder>(); }); }
    ~DecoderInstalled() { SetOraDBInfoMaker(nullptr); }
};

}  // namespace

// The agent's end-of-data answer is passed on; a failure is logged with it.
TEST(SpecialObjects, AFailedEndOfDataOfTheAgentsHookIsLogged)
{
    // A handler that does nothing but give a chosen end-of-data answer, so whatever finalizeData
    // of the factory returns can be traced to that one number.
    struct EndOfData : DakRestoreHandler {
        explicit EndOfData(int answer) : answer(answer) {}
        bool fromString(const KJFileHeader&) override { return true; }
        // Hands back the caller's own length by reference, so nothing dangles after the call and
        // the length stays as it was.
        long long& writeToDataHandler(const int&, void**, long long& length) override { return length; }
        int finalizeData(const int&, void**, long long&) override { return answer; }
        const std::string& getActualFileName() override { return name; }
        int getType() override { return 2; }
        int answer;
        std::string name = "/ora/f1";
    };
    // Zero, a positive and a negative answer separate passing on from logging: 3 must come back
    // unlogged, while -5 must come back and also leave "finalizeData failed, error=-5". Each
    // answer has a fresh TestEnvironment, so a line logged for another answer is not found by
    // mistake.
    for (const int answer : {0, 3, -5}) {
        SCOPED_TRACE(answer);
        TestEnvironment env;
        TempDir dir;
        std::unique_ptr<FqnRestore> session = MakeSession(92, 29, dir.path(), FSR_OPT_OUT_OF_PLACE, 1);
        auto factory = MakeFactory({{"/", 0}}, dir.path(), FSR_OPT_OUT_OF_PLACE, session.get());
        long long length = 0;
        // With no handler set, end of data counts as success. This has to be asked before
        // setDataHandler, as the factory keeps the handler from then on.
        EXPECT_EQ(factory->finalizeData(0, nullptr, length), 0);
        FsRestoreUnixObjectsFactoryTestAccess::setDataHandler(*factory, new EndOfData(answer));
        EXPECT_EQ(factory->finalizeData(0, nullptr, length), answer);
        EXPECT_EQ(env.logged("finalizeData failed, error=" + std::to_string(answer)), answer < 0);
    }
}

TEST(SpecialObjects, OracleItemsAreNamedByTheDecoderThroughTheOrdinaryRules)
{
    TempDir dir;
    const std::string dest = dir.sub("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    // Named: as a plain item of the decoded name would be. Inside: refused,
    // or named below the destination without "..". Cases with the double
    // reach the factory's own rules with names our decoder never gives.
    enum Outcome { Named, Thrown, Inside };
    // One recorded name and what must become of it. Which of the later fields is read depends on
    // the outcome: decoded for Named, code for Thrown, and neither for Inside.
    struct Case {
        const char* label;
        bool double_;          // the double installed, else the decoder of this client
        // In the client's own encoding the number before the name is the length of the name: 10
        // for "/ora/db/f1" and 8 for "/ora/a:b", where the colon belongs to the name. The
        // cut-short row still says 10 but holds the 8 characters "/ora/db/", so it is refused.
        std::string recorded;
        Outcome outcome;
        std::string decoded;   // Named: the name the header gets
        uint32_t code = 0;     // Thrown: the item's code
    } cases[] = {
        {"our encoding", false, "ORA1:FSRDB:1:8192:10:/ora/db/f1", Named, "/ora/db/f1", 0},
        {"our encoding, a name with colons", false, "ORA1:FSRDB:2:512:8:/ora/a:b", Named, "/ora/a:b", 0},
        {"not our encoding", false, "ENC:/ora/f1", Thrown, "", FSR_ERR_INVALID_PATH},
        {"our encoding cut short", false, "ORA1:FSRDB:1:8192:10:/ora/db/", Thrown, "", FSR_ERR_INVALID_PATH},
        {"our encoding with dot-dot", false, "ORA1:FSRDB:1:8192:9:/ora/../x", Thrown, "", FSR_ERR_INVALID_PATH},
        {"decoded", true, "ENC:/ora/db/f1", Named, "/ora/db/f1", 0},
        {"absolute name", true, "ENC:/etc/x", Named, "/etc/x", 0},
        {"dot-dot", true, "ENC:../x", Inside, "", 0},
        {"dot-dot inside", true, "ENC:/ora/../../x", Inside, "", 0},
        {"a name that does not decode", true, "/ora/raw", Thrown, "", FSR_ERR_INVALID_PATH},
        {"an empty decoded name", true, "ENC:", Thrown, "", FSR_ERR_INVALID_PATH},
        {"a decoded name longer than the header's field", true, "LONG:", Thrown, "", FSR_ERR_INVALID_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Has to be in place before the factory names the item. Being declared first in the loop
        // body, it is destroyed last, after the factory and the session.
        std::unique_ptr<DecoderInstalled> installed(c.double_ ? new DecoderInstalled : nullptr);
        std::unique_ptr<FqnRestore> session = MakeSession(91, 29, dest, FSR_OPT_OUT_OF_PLACE, 1);
        auto factory = MakeFactory({{"/", 0}}, dest, FSR_OPT_OUT_OF_PLACE, session.get());
        KJFileHeader h = MakeItem(c.recorded, 0100644);
        h.h_platform_flags = kOracleItem;
        std::string named;
        bool thrown = false;
        try {
            std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
            ASSERT_NE(object, nullptr);
            // Saved now because the plain item created further down makes the same factory replace
            // its current name.
            named = factory->getFilename();
            if (c.outcome == Named) {
                // The decoded name must also be written back into the header, as later steps read
                // the item's name from there and would otherwise see the encoded text.
                EXPECT_EQ(std::string(h.h_filename), c.decoded);
            }
            ASSERT_NE(factory->getDataHandler(), nullptr);
            EXPECT_EQ(factory->getDataHandler()->getType(), 2);
            // The end-of-file notice reaches the handler, which keeps the verdict.
            EXPECT_TRUE(factory->finalizeFile(true));
            EXPECT_FALSE(factory->finalizeFile(false));
        } catch (const ClExceptError& e) {
            thrown = true;
            if (c.outcome == Thrown) {
                EXPECT_EQ(static_cast<uint32_t>(e.getErrCode()), c.code);
            }
        }
        if (c.outcome == Named) {
            // After a throw the saved name could be empty and the comparison below would say
            // nothing useful, so the case stops here.
            ASSERT_FALSE(thrown);
            // The same factory names an ordinary item recorded under the decoded name. Equal
            // results show that decoding only replaces the input of the naming rules: "ENC:/etc/x"
            // must land exactly where a plain "/etc/x" lands.
            KJFileHeader plain = MakeItem(c.decoded, 0100644);
            std::unique_ptr<FsRestoreObject> asPlain(factory->createRestoreObject(&plain, 0));
            EXPECT_EQ(named, factory->getFilename());
        } else if (c.outcome == Thrown) {
            EXPECT_TRUE(thrown);
        } else if (!thrown) {
            // The compared prefix includes the slash, dest.size() + 1 characters, so a sibling
            // directory whose name merely starts with the destination's name does not pass. A
            // throw is accepted for these rows as well, which is why the check is limited to names
            // that came back.
            EXPECT_EQ(named.compare(0, dest.size() + 1, dest + "/"), 0) << named;
            EXPECT_EQ(named.find("/.."), std::string::npos) << named;
        }
        // The next item without the flag keeps no handler of the last.
        KJFileHeader other = MakeItem("/ora/plain", 0100644);
        std::unique_ptr<FsRestoreObject> next(factory->createRestoreObject(&other, 0));
        EXPECT_EQ(factory->getDataHandler(), nullptr);
        // Without a handler the end-of-file notice has no one to go to, and a good verdict must
        // still come back as good.
        EXPECT_TRUE(factory->finalizeFile(true));
    }
}

TEST(SpecialObjects, OpenVmsItemsAreWrappedWithFixedModesAndTheProcessOwner)
{
    TempDir dir;
    const std::string dest = dir.sub("dest");
    // Wrapped rows ignore the recorded permissions: a file recorded as 0777 becomes 0600, or 0644
    // on a workstation, and a directory becomes 0700 or 0755. Either platform flag 0x8 or 0x1000
    // turns wrapping off, and then the recorded mode 0644 and the recorded owner stay.
    struct Case {
        const char* label;
        uint32_t mode;
        uint64_t platformFlags;
        bool workstation;
        bool wrapped;
        uint32_t perms;
    } cases[] = {
        {"file", 0100777, 0, false, true, 0600},
        {"file on a workstation", 0100777, 0, true, true, 0644},
        {"directory", 040777, 0, false, true, 0700},
        {"directory on a workstation", 040777, 0, true, true, 0755},
        {"flag 0x8: no records", 0100644, 0x8, false, false, 0644},
        {"flag 0x1000: no records", 0100644, 0x1000, false, false, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<FqnRestore> session = MakeSession(92, 29, dest, FSR_OPT_OUT_OF_PLACE, 1);
        FsrFactorySessionAccess::setPersonalWorkstation(*session, c.workstation);
        auto factory = MakeFactory({{"/vms", 1}}, dest, FSR_OPT_OUT_OF_PLACE, session.get());
        KJFileHeader h = MakeItem("/vms/item", c.mode, 49);
        // Recorded ids that the unwrapped rows must give back unchanged, whereas the wrapped rows
        // must show the ids of the running process instead.
        h.h_uid = 4321;
        h.h_gid = 8765;
        h.h_platform_flags = c.platformFlags;
        std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
        ASSERT_NE(object, nullptr);
        auto* wrapper = dynamic_cast<ProxyClientRestoreWrapper*>(object.get());
        ASSERT_EQ(wrapper != nullptr, c.wrapped);
        // The mode and owner live on the Unix object, which sits inside the wrapper or is the
        // created object itself. Looking through the wrapper lets one set of checks serve both
        // kinds of row.
        auto* inner = dynamic_cast<FsRestoreUnixObject*>(wrapper ? wrapper->inner() : object.get());
        ASSERT_NE(inner, nullptr);
        // The mask removes the file type and keeps the permission and set-id bits, so 0100600
        // compares as 0600.
        EXPECT_EQ(inner->itemMode() & 07777, c.perms);
        EXPECT_EQ(inner->ownerUid(), c.wrapped ? ::getuid() : 4321u);
        EXPECT_EQ(inner->ownerGid(), c.wrapped ? ::getgid() : 8765u);
        // The source "/vms" is given with level 1, so its one component is dropped and "/vms/item"
        // lands at dest + "/item", wrapped or not.
        EXPECT_EQ(object->getTranslatedPathname(), dest + "/item");
    }
}

TEST(SpecialObjects, AncestorModeNeverLetsOthersWrite)
{
    // The rows fit one rule: drop the file type, add execute for owner and group, take write from
    // others. So 0644 gives 0754, 0600 gives 0710, and 0666 first becomes 0776 and then 0774. The
    // set-group-id bit of 02775 survives.
    struct Case {
        uint32_t file, ancestor;
    } cases[] = {
        {0100644, 0754}, {0100600, 0710}, {0100777, 0775}, {0100666, 0774}, {0100755, 0755}, {0102775, 02775},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FsRestoreFile::AncestorMode(c.file), c.ancestor) << std::oct << c.file;
}

// ---- the proxy channel ----

namespace {

// Records what a proxy item sends; a call can be made to fail with an errno.
class RecordingChannel : public AcceptingProxy {
public:
    long long getJobID() const override { return 1; }
    int32_t getFenwoldID() const override { return 0; }
    int32_t getAppId() const override { return 29; }
    CYbError setKjHeader(const KJFileHeader& header) override
    {
        // Logged before the answer is worked out, so a call that is made to fail still appears in
        // the sequence. The row with the refused header depends on this.
        calls.push_back("header " + std::string(header.h_filename));
        return answer("setKjHeader");
    }
    CYbError setOptHeader(const uint8_t* data, size_t length) override
    {
        // The bytes are taken by length and not up to a terminator. An empty header is therefore
        // still a recorded call, "opt " with nothing after it, which shows as two blanks before
        // the next separator once the calls are joined.
        calls.push_back("opt " + std::string(reinterpret_cast<const char*>(data), length));
        return answer("setOptHeader");
    }
    CYbError sendHeader() override { return record("sendHeader"); }
    CYbError sendArchvieEntries() override { return record("sendArchvieEntries"); }
    CYbError sendData(const uint8_t* data, size_t length) override
    {
        calls.push_back("data " + std::string(reinterpret_cast<const char*>(data), length));
        return answer("sendData");
    }
    CYbError sendGoodEOF() override { return record("sendGoodEOF"); }
    CYbError sendBadEOF() override { return record("sendBadEOF"); }
    // Replaces the base's ENOENT with success and leaves the output arguments as the caller set
    // them.
    CYbError getFileRestoreStatusInfo(std::string&, int32_t&, std::string&, uint64_t&) override { return ok(); }

    std::vector<std::string> calls;
    // The keys must match the strings given to answer() letter for letter, "sendArchvieEntries"
    // included. A key that matches none of them makes nothing fail.
    std::map<std::string, int> failWith;  // call -> errno

private:
    CYbError record(const char* call)
    {
        calls.emplace_back(call);
        return answer(call);
    }
    // Gives success unless the test listed this call, and otherwise an error carrying the listed
    // errno, which the item then has to translate into a restore code. The lookup uses find, so
    // asking does not add entries to the map.
    CYbError answer(const char* call)
    {
        auto it = failWith.find(call);
        if (it == failWith.end())
            return ok();
        return FXErrorUtil::ErrorErrNo(FXLOC, it->second, "client says no");
    }
};

// A factory whose current item name the test sets.
class NamingFactory : public FsRestoreUnixObjectsFactory {
public:
    // The destination is an empty text, and the cast is there because the base constructor takes a
    // writable char pointer. The session is passed as a plain pointer, so the test declares it
    // before the factory and it outlives it.
    explicit NamingFactory(FqnRestore* session)
        : FsRestoreUnixObjectsFactory(nullptr, MakeSrcTable({{"/", 0}}), 1, const_cast<char*>(""), 0, session)
    {
    }
    // Writes both forms of the current name directly. The naming rules do not run, so a name of
    // any length can reach the item as it is.
    void name(const std::string& path)
    {
        _filename = path;
        _filenameA = path;
    }
};

// Each call is cut to 40 characters to keep failure messages readable. Expected sequences
// therefore have to be built from shorter calls; long names are checked on the uncut list instead.
std::string joinCalls(const std::vector<std::string>& calls)
{
    std::string out;
    for (const std::string& c : calls)
        out += (out.empty() ? "" : " | ") + c.substr(0, 40);
    return out;
}

}  // namespace

TEST(SpecialObjects, ProxyItemsGoOverTheChannel)
{
    std::unique_ptr<FqnRestore> session = MakeSession(93, 29, "", 0, 1);
    auto factory = std::make_unique<NamingFactory>(session.get());
    // The item drops the first 16 bytes of an optional header before sending it: these 19 bytes
    // arrive as "acl", exactly 16 bytes arrive as an empty header, and 15 bytes are an error.
    const std::string optHeader = std::string(16, 'P') + "acl";
    struct Case {
        const char* label;
        // The length limit lies between two rows: a slash and 1026 letters make 1027 characters
        // and still open, while 1028 characters fail before any header goes out, leaving
        // sendBadEOF as the sole call.
        std::string name;
        uint64_t flags;
        std::map<std::string, int> failWith;
        std::string optHeader;
        // Once a step fails, the later ones are expected to fail too. Closing then sends
        // sendBadEOF, so the client does not take a partial file for a complete one.
        bool openOk, optOk, dataOk, closeOk;
        // The code depends on the errno and on the step. Errno 28 means disk full, and 241 to 244
        // have codes of their own, with 241 and 242 sharing one. Errno 5 has no code of its own:
        // it gives a write failure during data, a create failure at the header and 0x17000014 at
        // the end of file.
        unsigned long code;
        // Left empty where the row is about the code alone; the sequence is then not compared.
        std::string calls;
    } cases[] = {
        {"every step", "/lib/f", 0, {}, optHeader, true, true, true, true, 0,
         "header /lib/f | opt acl | sendHeader | sendArchvieEntries | data abc | sendGoodEOF"},
        {"the original name is kept for flags 0x42", "/lib/f", 0x42, {}, optHeader, true, true, true, true, 0,
         "header /orig | opt acl | sendHeader | sendArchvieEntries | data abc | sendGoodEOF"},
        {"an optional header of its prefix only", "/lib/f", 0, {}, std::string(16, 'P'), true, true, true, true, 0,
         "header /lib/f | opt  | sendHeader | sendArchvieEntries | data abc | sendGoodEOF"},
        {"an optional header shorter than its prefix", "/lib/f", 0, {}, std::string(15, 'P'), true, false, false,
         false, FSR_ITEM_CREATE_FAILED, "header /lib/f | sendBadEOF"},
        {"a name that fills the field", "/" + std::string(1026, 'n'), 0, {}, optHeader, true, true, true, true, 0,
         ""},
        {"a name longer than the field", "/" + std::string(1027, 'n'), 0, {}, optHeader, false, false, false, false,
         FSR_ITEM_NAME_TOO_LONG, "sendBadEOF"},
        {"client disk full", "/lib/f", 0, {{"sendData", 28}}, optHeader, true, true, false, false, FSR_DISK_FULL,
         ""},
        {"client errno 241", "/lib/f", 0, {{"sendData", 241}}, optHeader, true, true, false, false, 0x17000065, ""},
        {"client errno 242", "/lib/f", 0, {{"sendData", 242}}, optHeader, true, true, false, false, 0x17000065, ""},
        {"client errno 243", "/lib/f", 0, {{"sendData", 243}}, optHeader, true, true, false, false, 0x17000040, ""},
        {"client errno 244", "/lib/f", 0, {{"sendData", 244}}, optHeader, true, true, false, false, 0x1700005c, ""},
        {"client errno 5 while sending data", "/lib/f", 0, {{"sendData", 5}}, optHeader, true, true, false, false,
         FSR_ITEM_WRITE_FAILED, "header /lib/f | opt acl | sendHeader | sendArchvieEntries | data abc | sendBadEOF"},
        {"header refused", "/lib/f", 0, {{"setKjHeader", 5}}, optHeader, false, false, false, false,
         FSR_ITEM_CREATE_FAILED, "header /lib/f | sendBadEOF"},
        {"end of file refused", "/lib/f", 0, {{"sendGoodEOF", 5}}, optHeader, true, true, true, false, 0x17000014,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The rows share one factory, and without this a successful row would report the code of
        // the failed row before it.
        factory->setErrCode(0);
        RecordingChannel channel;
        channel.failWith = c.failWith;
        KJFileHeader h = MakeItem("/orig", 0100644, 118);
        h.h_platform_flags = c.flags;
        factory->name(c.name);
        // The item works on the channel through a plain pointer. It is declared after the channel
        // and so is destroyed before it.
        ProxyRestoreFile item(&h, factory.get(), &channel);
        // The steps go on after a failed one on purpose, since the row also states what the
        // remaining steps must answer. A result of 1 is success.
        EXPECT_EQ(item.openObject() == 1, c.openOk);
        // A copy, because writeOptHeader takes a writable buffer and the case table is const here.
        std::string opt = c.optHeader;
        EXPECT_EQ(item.writeOptHeader(opt.data(), static_cast<int>(opt.size())) == 1, c.optOk);
        char data[] = "abc";
        EXPECT_EQ(item.writeData(data, 3) == 1, c.dataOk);
        EXPECT_EQ(item.closeObject() == 1, c.closeOk);
        EXPECT_EQ(factory->getErrCode(), c.code);
        if (!c.calls.empty()) {
            EXPECT_EQ(joinCalls(channel.calls), c.calls);
        }
        // Checks the uncut name, which also covers the 1027-character row that has no expected
        // sequence. Rows with flags are left out because 0x42 sends the header's own "/orig", and
        // the 1028-character row sends no header at all.
        if (c.name.size() <= 1027 && !channel.calls.empty() && c.flags == 0) {
            EXPECT_EQ(channel.calls.front(), "header " + c.name);
        }
    }
}

TEST(SpecialObjects, ProxyModeBuildsProxyItemsForFilesAndDirectoriesOnly)
{
    std::unique_ptr<FqnRestore> session = MakeSession(94, 29, "", 0, 1);
    // The recorded file is an ordinary 0100644 item, so this switch on the session is what makes
    // the factory choose ProxyRestoreFile for it.
    FsrFactorySessionAccess::setProxyMode(*session, true);
    auto factory = MakeFactory({{"/", 0}}, "", 0, session.get());
    KJFileHeader file = MakeItem("/lib/f", 0100644);
    std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&file, 0));
    ASSERT_NE(dynamic_cast<ProxyRestoreFile*>(object.get()), nullptr);
    // No channel exists on this client: the item fails, nothing is written.
    EXPECT_EQ(object->openObject(), 0);
    EXPECT_EQ(factory->getErrCode(), static_cast<unsigned long>(FSR_ITEM_CREATE_FAILED));
    KJFileHeader link = MakeItem("/lib/l", 0120777);
    try {
        // The delete matters only if the link is wrongly accepted: the object is then freed before
        // the failure is reported.
        delete factory->createRestoreObject(&link, 0);
        ADD_FAILURE() << "a link in proxy mode was accepted";
    } catch (const ClExceptError& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.getErrCode()), FSR_ERR_INVALID_FILE_TYPE);
    }
}

// ---- search-index metadata files ----

namespace {

class IndexDouble : public CSolrIndexApi {
public:
    // The live directory stands for the place where the index keeps its files; in-place paths are
    // built below it.
    explicit IndexDouble(std::string live) : m_live(std::move(live)) {}
    CYbError GetInPlaceRestorePath(const std::string& recorded, std::string& actual, bool& skip) override
    {
        // Keeps the last component with its slash, so "/dummy/meta1" becomes live + "/meta1". The
        // recorded path must contain a slash, as substr throws when rfind finds none.
        actual = m_live + recorded.substr(recorded.rfind('/'));
        skip = false;
        return CYbError::Success();
    }
    CYbError GetOutOfPlaceRestorePath(const std::string& recorded, const std::string& destDir, std::string& path,
                                      bool& skip) override
    {
        path = destDir + recorded.substr(recorded.rfind('/'));
        skip = false;
        return CYbError::Success();
    }
    CYbError UpdateMetadataFromFile(const std::string& path, bool inPlace) override
    {
        // Reads the file at the moment of the call. The recorded text thus proves that the content
        // had reached the disk before the index was asked to apply it.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        // Stored before the fail switch is looked at, so a refused update is counted as an
        // attempt.
        updates.push_back(path + (inPlace ? " in place: " : " elsewhere: ") + text.str());
        if (fail)
            return FXErrorUtil::ErrorWin32(FXLOC, 0x1f, "index refused the metadata");
        return CYbError::Success();
    }
    std::vector<std::string> updates;
    bool fail = false;

private:
    std::string m_live;
};

// Kind 3 for names beginning "meta", 1 for "data", no detail otherwise.
class KindLibrary : public SolrIndexLibrary {
public:
    // Neither API is created here. The test gives its own index to the session through
    // SetSolrIndexDB.
    std::shared_ptr<CSolrCloudApi> CreateCloudApi(uint64_t, ZBJobCtrlClient*, CYbError&) override { return nullptr; }
    std::shared_ptr<CSolrIndexApi> CreateIndexApi(uint64_t, ZBJobCtrlClient*, CYbError&) override { return nullptr; }
    CYbError ParseCloudDummyFilePath(const std::string&, bool&, uint32_t&) override
    {
        return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "no cloud here");
    }
    CYbError ParseDummyFilePath(const std::string& recorded, bool, uint32_t& kind) override
    {
        // The last component without its slash. A path with no slash is taken whole, since npos +
        // 1 wraps to 0.
        const std::string leaf = recorded.substr(recorded.rfind('/') + 1);
        if (leaf.rfind("meta", 0) == 0)
            kind = 3;
        else if (leaf.rfind("data", 0) == 0)
            kind = 1;
        else
            return FXErrorUtil::ErrorWin32(FXLOC, 0x57, "no dummy path [%s]", recorded.c_str());
        return CYbError::Success();
    }
};

}  // namespace

TEST(SpecialObjects, SearchIndexMetadataFilesAreAppliedInPlaceAndRemoved)
{
    // Platform flag of an item whose path may be unknown to the library: with it the close
    // succeeds, without it the same kind of name fails.
    constexpr uint64_t kTroubleshooting = 0x10000000000ull;
    struct Case {
        const char* label;
        bool outOfPlace;
        std::string recorded;
        uint64_t flags;
        bool indexFails;
        bool closeOk;
        // Means that the index was asked, not that it agreed: the refused row has true here and
        // false for closeOk.
        bool applied;
        // The file is a mere carrier once the index has taken its content, so it goes after an
        // accepted update in place. After a refusal, out of place, or for other kinds it stays.
        bool fileStays;
    } cases[] = {
        {"metadata in place", false, "/dummy/meta1", 0, false, true, true, false},
        {"metadata the index refuses", false, "/dummy/meta2", 0, true, false, true, true},
        {"data file", false, "/dummy/data1", 0, false, true, false, true},
        {"no dummy path", false, "/dummy/other", 0, false, false, false, true},
        {"no dummy path, troubleshooting content", false, "/dummy/other2", kTroubleshooting, false, true, false, true},
        {"metadata out of place", true, "/dummy/meta3", 0, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string live = dir.sub("live");
        const std::string dest = dir.sub("dest");
        ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
        const uint64_t options = c.outOfPlace ? static_cast<uint64_t>(FSR_OPT_OUT_OF_PLACE) : 0;
        std::unique_ptr<FqnRestore> session = MakeSession(95, 29, c.outOfPlace ? dest : "", options, 1);
        // The reserved string, the index and the library are all set before the factory is made.
        // From these the factory must choose FSRestoreSolrDBFile for each row, including data
        // files and names the library does not know.
        ASSERT_FALSE(session->getUnix()->ParseInitDataReservedString("DistributedRestore=1;SolrIndexRestoreType=1")
                         .IsError());
        auto db = std::make_shared<IndexDouble>(live);
        db->fail = c.indexFails;
        // The session takes the index as its IDBBackup base. The test keeps the derived pointer to
        // read the updates afterwards.
        std::shared_ptr<IDBBackup> asBackup = db;
        session->SetSolrIndexDB(asBackup);
        SetSolrIndexLibrary(std::make_shared<KindLibrary>());
        auto factory = MakeFactory({{"/dummy", 1}}, c.outOfPlace ? dest : "", options, session.get());

        KJFileHeader h = MakeItem(c.recorded, 0100644);
        h.h_platform_flags = c.flags;
        // The length of "key=value", so the one write below completes the item.
        h.h_size = 9;
        std::unique_ptr<FsRestoreObject> object(factory->createRestoreObject(&h, 0));
        ASSERT_NE(dynamic_cast<FSRestoreSolrDBFile*>(object.get()), nullptr);
        const std::string at = object->getTranslatedPathname();
        // Six characters are "/dummy", which leaves "/meta1" to follow the live directory or the
        // destination.
        EXPECT_EQ(at, (c.outOfPlace ? dest : live) + c.recorded.substr(6));
        ASSERT_EQ(object->openObject(), 1);
        char content[] = "key=value";
        ASSERT_EQ(object->writeData(content, 9), 1);
        // The metadata is applied on closing, after the content is written, so a refusal by the
        // index shows up here and not in writeData.
        EXPECT_EQ(object->closeObject() == 1, c.closeOk);
        // An item whose metadata was not applied is counted as failed.
        EXPECT_EQ(factory->getErrCode(), c.closeOk ? 0ul : 0x1700003eul);
        if (c.applied) {
            ASSERT_EQ(db->updates.size(), 1u);
            EXPECT_EQ(db->updates[0], at + " in place: key=value");
        } else {
            EXPECT_TRUE(db->updates.empty());
        }
        EXPECT_EQ(::access(at.c_str(), F_OK) == 0, c.fileStays);
        // The library is set globally, so it is taken out again before the next row or test.
        SetSolrIndexLibrary(nullptr);
    }
}
