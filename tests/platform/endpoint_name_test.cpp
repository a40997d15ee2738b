#include <gtest/gtest.h>

#include <string>

#include "platform/endpoint_name.h"

TEST(EndpointName, AcceptsOrdinaryNames)
{
    for (const char* name : {"dev1", "qm1234_00112233", "task one", "AIN1", "a.b", "\xC3\xBC"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::IsValidEndpointName(name));
    }
}

TEST(EndpointName, RefusesNamesThatLeaveOrBreakThePath)
{
    for (const std::string& name :
         {std::string(""), std::string("a/b"), std::string("..\\x"), std::string("a\\b"), std::string(".."),
          std::string("x..y"), std::string("{}"), std::string("a{"), std::string("b}"), std::string("a,b"),
          std::string("a\nb"), std::string("a\tb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::IsValidEndpointName(name));
    }
}

TEST(EndpointName, SocketPathOf107BytesAtMost)
{
    EXPECT_TRUE(platform::EndpointPathFits("ipc://" + std::string(107, 'a')));
    EXPECT_FALSE(platform::EndpointPathFits("ipc://" + std::string(108, 'a')));
    EXPECT_FALSE(platform::EndpointPathFits("ipc://"));
    EXPECT_TRUE(platform::EndpointPathFits("inproc://" + std::string(300, 'a')));
}
