/*
 * Checks how a text joined by asterisks is split into an address, a host and two integers. A table
 * covers accepted and refused texts, and a second test passes the output of MangleHostName back
 * through DemangleHostName and expects the same four values again.
 */
#include "platform/messaging/DemangleHostName.h"

#include <gtest/gtest.h>

namespace {

struct DemangleCase {
    const char* text;
    bool ok;
    const char* address;
    const char* host;
    int first;
    int second;
};

TEST(DemangleHostName, Table)
{
    const DemangleCase cases[] = {
        {"client1", true, "client1", "client1", 0, 0},
        {"10.0.0.5*ibmi01*2*33", true, "10.0.0.5", "ibmi01", 2, 33},
        {"addr**7*-1", true, "addr", "addr", 7, -1},
        {"addr*host*7", false, "addr*host*7", "addr*host*7", 0, 0},
        {"addr*host*x*1", false, "addr*host*x*1", "addr*host*x*1", 0, 0},
        {"*host*1*2", false, "*host*1*2", "*host*1*2", 0, 0},
        {"a*b*1*2*3", false, "a*b*1*2*3", "a*b*1*2*3", 0, 0},
        {"a*b*99999999999*1", false, "a*b*99999999999*1", "a*b*99999999999*1", 0, 0},
    };
    for (const auto& c : cases) {
        std::string address, host;
        // Both start at 5, a number no row expects, so a row that expects 0 passes only if the
        // call writes the outputs, on refusal as well.
        int first = 5, second = 5;
        EXPECT_EQ(c.ok, DemangleHostName(c.text, address, host, first, second)) << c.text;
        EXPECT_EQ(c.address, address) << c.text;
        EXPECT_EQ(c.host, host) << c.text;
        EXPECT_EQ(c.first, first) << c.text;
        EXPECT_EQ(c.second, second) << c.text;
    }
}

TEST(DemangleHostName, RoundTrip)
{
    std::string address, host;
    int first = 0, second = 0;
    ASSERT_TRUE(DemangleHostName(MangleHostName("192.168.1.9", "vms7", 4, 12), address, host, first, second));
    EXPECT_EQ("192.168.1.9", address);
    EXPECT_EQ("vms7", host);
    EXPECT_EQ(4, first);
    EXPECT_EQ(12, second);
}

} // namespace
