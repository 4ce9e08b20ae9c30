// The local tape library and its media manager: volume files, reservations,
// mounts that move files, scripted faults, and the reader of the IBM i client.
#include "archive/VtlFixture.h"
#include "platform/store/MediaManager.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <unistd.h>

using fsrtest::VtlEnvironment;

namespace {

// Builds one tape file in memory. The mode is fixed at 0100640, a regular file readable by owner
// and group, so the reader's result can be checked against one value. The two continuation
// arguments are independent, so a file that runs on to another volume needs both the flag and the
// next barcode.
TapeFile item(const std::string& name, const std::string& bytes, bool continued = false,
              const std::string& next = "")
{
    TapeFile f;
    f.name = name;
    f.mode = 0100640;
    f.data.assign(bytes.begin(), bytes.end());
    f.continued = continued;
    f.nextBarcode = next;
    return f;
}

TEST(TapeLibrary, TapeFilesAreReadBackAtTheirSequenceNumbers)
{
    VtlEnvironment e;
    int32_t id = 0;
    // The first sequence number is 500 and the files follow in list order, so they land at 500,
    // 501 and 502. The 70000 bytes of /b exceed what a 16-bit length could hold.
    ASSERT_FALSE(e.library
                     .addVolume("A00001L6", 500,
                                {item("/a", "alpha"), item("/b", std::string(70000, 'b')), item("/c", "gam", true, "A00002L6")},
                                id)
                     .IsError());
    const std::string path = e.library.shelfPath("A00001L6");
    struct Case {
        uint64_t sequence;
        bool ok;
        const char* name;
        size_t size;
        bool continued;
    };
    // 499 and 503 lie just outside either end of the volume, so an off-by-one in the lookup would
    // show here.
    for (const Case& c : {Case{500, true, "/a", 5, false}, Case{501, true, "/b", 70000, false},
                          Case{502, true, "/c", 3, true}, Case{499, false, "", 0, false},
                          Case{503, false, "", 0, false}}) {
        TapeFile f;
        CYbError err = TapeLibrary::readTapeFile(path, c.sequence, f);
        ASSERT_EQ(!err.IsError(), c.ok) << c.sequence;
        if (!c.ok)
            continue;
        EXPECT_EQ(f.name, c.name);
        EXPECT_EQ(f.data.size(), c.size);
        EXPECT_EQ(f.mode, 0100640u);
        EXPECT_EQ(f.continued, c.continued);
        EXPECT_EQ(f.nextBarcode, c.continued ? "A00002L6" : "");
    }
    // A volume cut short is damaged, never over-read.
    ASSERT_EQ(::truncate(path.c_str(), 200), 0);
    // 200 bytes still hold the five bytes of /a but cannot hold the 70000 of /b, so 501 fails
    // while 500 stays readable.
    TapeFile f;
    EXPECT_TRUE(TapeLibrary::readTapeFile(path, 501, f).IsError());
    EXPECT_FALSE(TapeLibrary::readTapeFile(path, 500, f).IsError());
    // Names that would leave the library are refused.
    EXPECT_TRUE(e.library.addVolume("../x", 1, {}, id).IsError());
    EXPECT_TRUE(e.library.addVolume("A00001L6", 1, {}, id).IsError()) << "a barcode is listed once";
}

TEST(TapeLibrary, ReservationsMountsAndUnmountsMoveTheVolumes)
{
    VtlEnvironment e;
    const int32_t a = e.addVolume("A00001L6", 1, 2), b = e.addVolume("A00002L6", 3, 2),
                  c = e.addVolume("A00003L6", 5, 2);
    MLMMessageInstance instance(1);
    ASSERT_EQ(instance.Init(2, nullptr), 0);
    ZBMMreserveMount mm(&instance);
    ASSERT_EQ(mm.reserveMountVol("ma1", a, 3), 0);
    // The getters describe the latest successful mount, so the ids must be saved before the next
    // reserveMountVol replaces them.
    const int32_t d1 = mm.getDriveID(), r1 = mm.getReservationId();
    ASSERT_EQ(mm.reserveMountVol("ma1", b, 3), 0);
    const int32_t d2 = mm.getDriveID();
    EXPECT_NE(d1, d2);
    EXPECT_EQ(ZBMMdriveInfo(d1, 2).isDriveOccupied(), 1);
    LocalTapeDriveReader reader;
    EXPECT_EQ(reader.mountedBarcode(ZBMMdriveInfo(d1, 2).getSerialNumber()), "A00001L6");
    uint64_t first = 0;
    std::string why;
    ASSERT_TRUE(reader.firstSequence(ZBMMdriveInfo(d2, 2).getSerialNumber(), first, why)) << why;
    // Volume b starts at 3 and a at 1, so this value also proves that the serial number led to the
    // second drive.
    EXPECT_EQ(first, 3u);

    int32_t code = 0;
    char text[256];
    struct Refusal {
        const char* label;
        std::function<int()> call;
        int32_t code;
    };
    // These cases rely on a and b still filling both drives. A mounted or unknown volume must be
    // reported as such even though no drive is free either, so the check of the volume outranks
    // the search for a drive.
    const Refusal refusals[] = {
        {"both drives taken", [&] { return mm.reserveMountVol("ma1", c, 3); }, ZBMM_ERR_NO_DRIVE},
        {"volume in a drive", [&] { return mm.reserveMountVol("ma1", a, 3); }, ZBMM_ERR_VOLUME_BUSY},
        {"unknown volume", [&] { return mm.reserveMountVol("ma1", 99, 3); }, ZBMM_ERR_NO_SUCH},
        {"no reservation", [&] { return mm.releaseVol("ma1", a, 777); }, ZBMM_ERR_NO_RESERVATION},
        {"not in that drive", [&] { return mm.unmountVTLVol("ma1", c, d1, 7, 0); }, ZBMM_ERR_NOT_IN_DRIVE},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.call(), r.code) << r.label;
        // The last error is read straight after its call, since the next refusal would replace it.
        ZBMMbase::GetLastError(code, text, sizeof text);
        EXPECT_EQ(code, r.code) << r.label << ": " << text;
    }

    // Unmount with the reservation gives both back; the volume is on the shelf.
    ASSERT_EQ(mm.unmountVTLVol("ma1", a, d1, 7, r1), 0);
    EXPECT_EQ(ZBMMdriveInfo(d1, 2).isDriveOccupied(), 0);
    EXPECT_EQ(reader.mountedBarcode(ZBMMdriveInfo(d1, 2).getSerialNumber()), "");
    EXPECT_TRUE(::access(e.library.shelfPath("A00001L6").c_str(), F_OK) == 0);
    // Only b's reservation is left, because the unmount released r1 along with the drive.
    EXPECT_EQ(e.state().activeReservations(), 1u);
    // The given-back reservation can be exchanged for the next volume.
    ASSERT_EQ(mm.exchangeVolReserve(a, c, r1, -1), 0);
    ASSERT_EQ(mm.mountVolInDrive("ma1", c, d1, 3), 0);
    EXPECT_EQ(mm.getDriveID(), d1);
    // The reservation keeps its number through the exchange, so r1 now stands for c, and together
    // with b's that makes two again.
    EXPECT_EQ(mm.getReservationId(), r1);
    EXPECT_EQ(e.state().activeReservations(), 2u);
}

TEST(TapeLibrary, ScriptedFaultsStrikeOnceEach)
{
    VtlEnvironment e;
    const int32_t a = e.addVolume("A00001L6", 1, 1);
    // The two mount errors are used up front to back, one per attempt. The final 1 accounts for
    // the single failing Init.
    e.faults(TapeLibraryFaults{{20004, 20003}, 0, 0, 1});
    MLMMessageInstance instance(1);
    EXPECT_NE(instance.Init(2, nullptr), 0);
    EXPECT_EQ(instance.Init(2, nullptr), 0);
    ZBMMreserveMount mm(&instance);
    EXPECT_EQ(mm.reserveMountVol("ma1", a, 3), 20004);
    EXPECT_EQ(mm.reserveMountVol("ma1", a, 3), 20003);
    // The third attempt uses the same volume, so the failed ones must not have left it reserved or
    // in a drive.
    EXPECT_EQ(mm.reserveMountVol("ma1", a, 3), 0);
    EXPECT_TRUE(e.state().faults.mountErrors.empty());
}

TEST(TapeDriveReaderDefault, TheDefaultReaderIsTheConfiguredLibrary)
{
    VtlEnvironment e;
    const int32_t a = e.addVolume("A00001L6", 7, 1);
    MLMMessageInstance instance(1);
    ZBMMreserveMount mm(&instance);
    ASSERT_EQ(mm.reserveMountVol("ma1", a, 3), 0);
    // The serial is kept in a string of its own because the ZBMMdriveInfo is a temporary that ends
    // with this statement.
    const std::string serial = ZBMMdriveInfo(mm.getDriveID(), 2).getSerialNumber();
    TapeFile f;
    std::string why;
    ASSERT_TRUE(GetTapeDriveReader().readTapeFile(serial, 7, f, why)) << why;
    // The generated name carries the sequence number, 7, which shows that the right file was read.
    EXPECT_EQ(f.name, "/QSYS.LIB/ITEM7");
    EXPECT_FALSE(GetTapeDriveReader().readTapeFile("NODRIVE", 7, f, why));
}

} // namespace
