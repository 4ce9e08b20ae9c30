// Raw-device data of a database restored out of place into the device node
// that the walk finds above a missing level: the pre-header-less stream, the
// real factory and the real restore objects.
#include "factory/FactoryTestSupport.h"
#include "harness/DiskRestore.h"
#include "stream/StreamRig.h"

#include "factory/FsRestoreUnixObjectsFactory.h"
#include "session/FqnRestore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace fsrtest;

namespace {

// A loop block device over a small file: what is written to its node can
// be read back from the file once the device is released.
struct LoopDevice {
    std::string backing;
    int backingFd = -1;
    int loopFd = -1;
    dev_t rdev = 0;
    std::string why;

    bool attach(const std::string& file, size_t size)
    {
        backing = file;
        backingFd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (backingFd < 0 || ::ftruncate(backingFd, static_cast<off_t>(size)) != 0)
            return fail("backing file");
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0)
            return fail("/dev/loop-control");
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        ::close(control);
        if (number < 0)
            return fail("no free loop device");
        const std::string name = "/dev/loop" + std::to_string(number);
        loopFd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (loopFd < 0)
            return fail(name);
        if (::ioctl(loopFd, LOOP_SET_FD, backingFd) != 0) {
            ::close(loopFd);
            loopFd = -1;
            return fail("LOOP_SET_FD");
        }
        struct stat st;
        if (::fstat(loopFd, &st) != 0)
            return fail("fstat");
        rdev = st.st_rdev;
        return true;
    }

    bool fail(const std::string& what)
    {
        why = what + ": " + std::strerror(errno);
        return false;
    }

    void release()
    {
        if (loopFd >= 0) {
            ::ioctl(loopFd, BLKFLSBUF, 0);
            ::ioctl(loopFd, LOOP_CLR_FD, 0);
            ::close(loopFd);
            loopFd = -1;
        }
    }

    std::string contents(size_t n)
    {
        release();
        std::string out(n, '\0');
        const ssize_t got = ::pread(backingFd, out.data(), n, 0);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    ~LoopDevice()
    {
        release();
        if (backingFd >= 0)
            ::close(backingFd);
    }
};

}  // namespace

TEST(RawDeviceData, WrittenIntoTheNodeAboveAMissingLevel)
{
    if (!IsRoot())
        GTEST_SKIP() << "making a device node needs root";
    TempDir work;
    LoopDevice device;
    if (!device.attach(work.sub("backing.img"), 1 << 20))
        GTEST_SKIP() << "no loop device: " << device.why;

    TempDir dest;
    ASSERT_EQ(::mkdir((dest.path() + "/src").c_str(), 0755), 0);
    const std::string node = dest.path() + "/src/disk";
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, device.rdev), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the node stood before the job

    StreamRig rig(29, kDiskRestoreOptions, dest.path());
    FsrFactorySessionAccess::setRawDevData(rig.session(), 1);
    rig.setFactory(MakeDiskFactory(rig.session(), dest.path(), 4713));

    std::string data;
    for (int i = 0; i < 8192; ++i)
        data += static_cast<char>('a' + i % 26);
    ItemAttrs attrs;
    attrs.mode = 060600;
    // The backup is newer than the node, so the newer-only rule restores it.
    attrs.mtime = attrs.ctime = static_cast<uint64_t>(::time(nullptr)) + 3600;
    attrs.atime = static_cast<uint32_t>(attrs.mtime);
    StreamBuilder b;
    // The item's own name lies below the node: the walk climbs to it.
    b.fileHeader(MakeHeader("/src/disk/part1", data.size(), attrs)).data(data).eof();
    rig.feed(b);

    EXPECT_EQ(rig.succeeded(), 1u);
    EXPECT_EQ(rig.failed(), 0u);
    EXPECT_EQ(rig.session().m_rawDeviceFound, 1);
    struct stat st;
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, device.rdev);
    EXPECT_EQ(device.contents(data.size()), data);
}
