// The album copy of a photo-library image reads the image without waiting
// on whatever stands at its name: a FIFO there fails the entry at once.
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

using namespace fsrtest;

namespace {

const char kPrefix[] = "/{20d03aa2-7726-42d8-8381-fdda7a8a1c47}/SmartContent";

// Builds a Unix factory for one source path, "/src". It is handed the characters of dest itself,
// so the test declares dest ahead of the rig, which is then destroyed first.
FsRestoreUnixObjectsFactory* makeUnixFactory(FqnRestore& session, const std::string& dest)
{
    FSRSrcPath* table = static_cast<FSRSrcPath*>(std::calloc(1, sizeof(FSRSrcPath)));
    const char src[] = "/src";
    // sizeof src counts the terminator: 5 + 20 gives 25 zeroed bytes, 20 of them spare after the
    // copy.
    table[0].path = static_cast<char*>(std::calloc(sizeof src + 20, 1));
    std::memcpy(table[0].path, src, sizeof src);
    auto* f = new FsRestoreUnixObjectsFactory(nullptr, table, 1, const_cast<char*>(dest.c_str()),
                                              FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE, &session);
    f->InitializeJobOptions(4711);
    return f;
}

}  // namespace

TEST(PhotoAlbumCopy, ImageThatIsAFifoFailsWithoutBlocking)
{
    for (bool scoped : {false, true}) {
        SCOPED_TRACE(scoped ? "through the job's scope" : "without a scope");
        TempDir tmp;
        const std::string dest = tmp.path();
        StreamRig rig(29, FSR_OPT_PROGRESS | FSR_OPT_OUT_OF_PLACE, dest);
        if (scoped)
            rig.setFactory(makeUnixFactory(rig.session(), dest));
        const std::string image = dest + "/image.jpg";
        // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever.
        ASSERT_EQ(0, ::mkfifo(image.c_str(), 0600));
        rig.session().SetIphotoPreviousImagePath(image);
        StreamBuilder b;
        // The copy is looked for below at Lib/Album/one.jpg, without the %Photo% part.
        b.preHeader(0x2, 0, std::string(kPrefix) + "/Lib/%Photo%/Album/one.jpg");

        // Fed on another thread, so that a blocked open shows up as a timeout here.
        auto fed = std::async(std::launch::async, [&] { rig.feed(b); });
        if (fed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A writer lets the blocked open go on, so the test can end.
            int w = ::open(image.c_str(), O_WRONLY | O_NONBLOCK);
            // Without a reader the non-blocking open fails with ENXIO, leaving nothing to close.
            if (w >= 0)
                ::close(w);
            // The thread uses rig and b by reference and must end before they do.
            fed.wait();
            ADD_FAILURE() << "the copy waited on the FIFO";
        }
        EXPECT_EQ(rig.failed(), 1u);
        EXPECT_EQ(rig.succeeded(), 0u);
        struct stat st;
        // lstat also notices a dangling symbolic link left at that name.
        EXPECT_NE(0, ::lstat((dest + "/Lib/Album/one.jpg").c_str(), &st)) << "no copy is left behind";
    }
}
