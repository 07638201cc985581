/*
 * Throws the exception, catches it through its platform base, and checks the bare message and the
 * text with the class name.
 */
#include "micp/MICPProtocolException.h"

#include <gtest/gtest.h>

namespace {

TEST(MICPProtocolExceptionTest, CarriesItsMessageAsAnEngineFailure) {
    try {
        throw micp::MICPProtocolException("bad answer");
    } catch (const platform::Exception& e) {
        EXPECT_STREQ(e.what(), "bad answer");
        EXPECT_EQ(e.toString(), "MICPProtocolException: bad answer");
    }
}

}  // namespace
