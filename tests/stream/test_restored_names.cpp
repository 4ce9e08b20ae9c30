// Names under which items are restored, and the photo-library pre-headers.
#include "stream/StreamRig.h"

#include "control/FqnRestoreUNIX.h"
#include "session/FqnRestore.h"
#include "stream/FileResult.h"
#include "stream/RestoredNames.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

using namespace fsrtest;

namespace {

// Creates the file with one byte of content, or cuts an existing one down to that byte.
void touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

// Makes the session's init data carry a restore-suffix option.
void setSuffixOption(FqnRestore& s, const char* name, const char* value)
{
    // The strings are copied to the heap because the init data holds plain pointers. A null
    // argument stays null, which lets a test leave out the name or the value.
    s.getInitData()->optionName = name ? strdup(name) : nullptr;
    s.getInitData()->optionValue = value ? strdup(value) : nullptr;
}

// Start of the paths below that count as smart content; a path without it is not recognised, even
// with the %Photo% marker in it.
const char kPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";

}  // namespace

TEST(RestoredNames, SmartContentRecognition)
{
    // For a marked path, rest is the path without the prefix and without the %Photo% component.
    // library is true when directories follow the marker, as in a/b/c.jpg, and false when only a
    // file name does. A path with nothing between prefix and marker isn't recognised.
    struct Case {
        std::string path;
        bool marked;
        std::string rest;
        bool library;
    } cases[] = {
        {std::string(kPrefix) + "/Lib/%Photo%/a/b/c.jpg", true, "/Lib/a/b/c.jpg", true},
        {std::string(kPrefix) + "/Lib/%Photo%/c.jpg", true, "/Lib/c.jpg", false},
        {std::string(kPrefix) + "/%Photo%/x", false, "unchanged", false},
        {"/other/Lib/%Photo%/c.jpg", false, "unchanged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The starting value shows whether the call wrote to its output; an unrecognised path has
        // to leave it alone.
        std::string rest = "unchanged";
        bool library = false;
        EXPECT_EQ(FsrIsIphotoSmartContent(c.path, rest, library), c.marked);
        EXPECT_EQ(rest, c.rest);
        EXPECT_EQ(library, c.library);
    }
}

TEST(RestoredNames, TranslateIphotoPathFindsTheFirstFreeName)
{
    StreamRig rig;
    const std::string dest = rig.env().dir().sub("photos");
    ::mkdir(dest.c_str(), 0700);
    ::mkdir((dest + "/Lib").c_str(), 0700);
    // A known value, to prove that the failing call below doesn't touch its output.
    std::string out = "kept";
    // No link name yet.
    CYbError err = rig.session().TranslateIphotoPath(out, "/from", dest);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(out, "kept");

    // The pre-header of an album entry sets the link name; use the same path.
    rig.session().SetIphotoPreviousImagePath("");
    StreamBuilder b;
    // The image itself (group start) only records its link name.
    b.preHeader(0x4, 0, std::string(kPrefix) + "/Lib/%Photo%/img.jpg");
    rig.feed(b);
    EXPECT_TRUE(rig.session().IsIphotoFileRestore());

    ASSERT_FALSE(rig.session().TranslateIphotoPath(out, "/from", dest).IsError());
    // The destination takes the place of the prefix, and the marker is gone from the path.
    EXPECT_EQ(out, dest + "/Lib/img.jpg");
    // With img.jpg, img (1).jpg and img (2).jpg taken, the next free name is img (3).jpg. The
    // number goes before the extension.
    touch(dest + "/Lib/img.jpg");
    touch(dest + "/Lib/img (1).jpg");
    touch(dest + "/Lib/img (2).jpg");
    // No new pre-header is fed: the link name recorded in the session serves both calls, and only
    // the files on disk change the answer.
    ASSERT_FALSE(rig.session().TranslateIphotoPath(out, "/from", dest).IsError());
    EXPECT_EQ(out, dest + "/Lib/img (3).jpg");
}

TEST(RestoredNames, IphotoAlbumEntryIsACopyOfTheImage)
{
    TempDir tmp;
    const std::string dest = tmp.path();
    StreamRig rig(29, FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE, dest);
    const std::string image = dest + "/image.jpg";
    std::ofstream(image) << "pixels";
    // The path of the image is set by hand, so no image has to be restored first; it is the source
    // of the copy.
    rig.session().SetIphotoPreviousImagePath(image);
    StreamBuilder b;
    // The pre-header does all the work: no file header or data follows, and the Lib/Album
    // directories were not made by the test.
    b.preHeader(0x2, 0, std::string(kPrefix) + "/Lib/%Photo%/Album/one.jpg");
    rig.feed(b);
    std::ifstream copy(dest + "/Lib/Album/one.jpg");
    std::string content;
    std::getline(copy, content);
    EXPECT_EQ(content, "pixels");
    // This line has a single space before DATA, where the result lines of ordinary items have two.
    EXPECT_EQ(rig.results(), (std::vector<ResultLine>{{dest + "/Lib/Album/one.jpg DATA ", 5}}));
}

TEST(RestoredNames, FailedIphotoCopyIsAFailure)
{
    TempDir tmp;
    const std::string dest = tmp.path();
    StreamRig rig(29, FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE, dest);
    // Nothing exists at this path, so the copy has no source to read. The item has to count as
    // failed and not be passed over.
    rig.session().SetIphotoPreviousImagePath(dest + "/missing.jpg");
    StreamBuilder b;
    b.preHeader(0x2, 0, std::string(kPrefix) + "/Lib/%Photo%/Album/two.jpg");
    rig.feed(b);
    EXPECT_EQ(rig.failed(), 1u);
    EXPECT_EQ(rig.succeeded(), 0u);
}

TEST(RestoredNames, InPlaceIphotoPreHeaderChangesOnlyTheRecord)
{
    // Without the out-of-place option the session doesn't enter its photo restore mode, and the
    // record keeps the full name, prefix and marker included.
    StreamRig rig(29, FSR_OPT_PROGRESS);
    StreamBuilder b;
    b.preHeader(0x4, 0, std::string(kPrefix) + "/Lib/%Photo%/img.jpg");
    rig.feed(b);
    EXPECT_FALSE(rig.session().IsIphotoFileRestore());
    EXPECT_STREQ(rig.pre.name, (std::string(kPrefix) + "/Lib/%Photo%/img.jpg").c_str());
    EXPECT_EQ(rig.pre.flags, 0x4u);
}

TEST(RestoredNames, RestoreSuffix)
{
    // The option name is compared with case, so "For" in place of "for" adds nothing. A missing
    // name or value leaves the path as it was.
    struct Case {
        const char* name;
        const char* value;
        std::string expected;
    } cases[] = {
        {"for qnrestore file extension", ".bak", "/a/b.bak"},
        {"For qnrestore file extension", ".bak", "/a/b"},
        {nullptr, ".bak", "/a/b"},
        {"for qnrestore file extension", nullptr, "/a/b"},
    };
    for (const Case& c : cases) {
        StreamRig rig;
        setSuffixOption(rig.session(), c.name, c.value);
        std::string path = "/a/b";
        rig.session().UpdatePathBasedOnRestoreSuffix(path);
        EXPECT_EQ(path, c.expected);
    }
}

TEST(RestoredNames, FileVersion)
{
    // Version 0 and an empty path add no suffix, and neither do the four application types other
    // than 29. The version 4000000000 doesn't fit a signed 32-bit number, so it would come out
    // negative if it were printed as one.
    struct Case {
        uint64_t appType;
        uint32_t version;
        std::string path;
        std::string expected;
    } cases[] = {
        {29, 7, "/a", "/a,7"}, {29, 0, "/a", "/a"}, {29, 7, "", ""}, {0x67, 7, "/a", "/a"},
        {0x25, 7, "/a", "/a"}, {0x3e, 7, "/a", "/a"}, {0x80, 7, "/a", "/a"}, {29, 4000000000u, "/a", "/a,4000000000"},
    };
    for (const Case& c : cases) {
        StreamRig rig(c.appType);
        std::string path = c.path;
        rig.session().UpdatePathBasedOnFileVersion(c.version, path);
        EXPECT_EQ(path, c.expected);
    }
}

TEST(RestoredNames, StatResult)
{
    StreamRig rig;
    struct stat st;
    const std::string file = rig.env().dir().sub("f");
    touch(file);
    const std::string dangling = rig.env().dir().sub("dangling");
    // The link exists but its target doesn't. The expected -1 shows that the call follows links,
    // since lstat would succeed here.
    ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
    EXPECT_EQ(rig.session().GetStatResult(file.c_str(), &st), 0);
    EXPECT_EQ(rig.session().GetStatResult(dangling.c_str(), &st), -1);
    // A null path has to give the same -1 as a path that can't be examined.
    EXPECT_EQ(rig.session().GetStatResult(nullptr, &st), -1);
}
