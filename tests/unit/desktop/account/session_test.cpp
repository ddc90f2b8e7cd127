#include "desktop/account/session.h"

#include <gtest/gtest.h>

#include "desktop/base/data_files.h"
#include "tests/support/temp_dir.h"

namespace orlavine::desktop {
namespace {

TEST(Session, TokenIsTrimmedAndBlankMeansNone) {
    orlavine::test_support::TempDir temp;
    auto file = temp.path() / "session";
    EXPECT_EQ(read_session_token(file), std::nullopt);
    ASSERT_TRUE(write_private_file(file, " \n\t ").has_value());
    EXPECT_EQ(read_session_token(file), std::nullopt);
    ASSERT_TRUE(write_private_file(file, "\n tok en \r\n").has_value());
    EXPECT_EQ(read_session_token(file), "tok en");
}

}  // namespace
}  // namespace orlavine::desktop
