// Photo-library images named by their library link and copied to their
// album entries: the pre-headers, the real factory and the real restore
// objects, into a temporary destination.
#include "harness/DiskRestore.h"
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fsrtest;

namespace {

const std::string kPrefix = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent/Lib/%Photo%";

void write(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(PhotoLibrary, ImageTakesItsLibraryNameAndAlbumEntriesCopyIt)
{
    struct Case {
        const char* label;
        bool nameTaken;          // a file stands at the image's library name
        std::string imageName;   // below the destination
    } cases[] = {
        {"fresh destination", false, "/Lib/Masters/img.jpg"},
        {"the library name is taken: the first free name", true, "/Lib/Masters/img (1).jpg"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TempDir dest;
        if (k.nameTaken)
            write(dest.path() + "/Lib/Masters/img.jpg", "someone else's");
        StreamRig rig(29, kDiskRestoreOptions, dest.path());
        rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4712));

        StreamBuilder b;
        b.preHeader(0x4, 0, kPrefix + "/Masters/img.jpg");
        b.fileHeader(MakeHeader("/src/Masters/img.jpg", 6)).data("pixels").eof();
        b.preHeader(0x2, 0, kPrefix + "/Album/img.jpg");
        rig.feed(b);

        EXPECT_EQ(FileBytes(dest.path() + k.imageName), "pixels");
        EXPECT_EQ(FileBytes(dest.path() + "/Lib/Album/img.jpg"), "pixels");
        if (k.nameTaken) {
            EXPECT_EQ(FileBytes(dest.path() + "/Lib/Masters/img.jpg"), "someone else's");
        }
        // The image is not also restored under its archive name.
        EXPECT_FALSE(std::filesystem::exists(dest.path() + "/src"));
        EXPECT_EQ(rig.failed(), 0u);
        EXPECT_EQ(rig.succeeded(), 2u);
        EXPECT_FALSE(rig.session().IsIphotoFileRestore());
    }
}

// A library name that climbs out of the destination gives the image no name:
// it is not restored, and its album entry has nothing to copy.
TEST(PhotoLibrary, ClimbingLibraryNameFailsTheImage)
{
    TempDir top;
    const std::string dest = top.sub("dest");
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    StreamRig rig(29, kDiskRestoreOptions, dest);
    rig.setFactory(MakeDiskFactory(rig.session(), dest, 4712));

    StreamBuilder b;
    b.preHeader(0x4, 0, kPrefix + "/../../escape.jpg");
    b.fileHeader(MakeHeader("/src/escape.jpg", 4)).data("evil").eof();
    b.preHeader(0x2, 0, kPrefix + "/Album/escape.jpg");
    rig.feed(b);

    EXPECT_FALSE(std::filesystem::exists(top.sub("escape.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dest + "/Lib/Album/escape.jpg"));
    EXPECT_EQ(rig.succeeded(), 0u);
    EXPECT_EQ(rig.failed() + rig.skipped(), 2u);
    EXPECT_GE(rig.failed(), 1u); // the album copy
}
