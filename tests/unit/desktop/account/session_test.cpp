/*
 * Checks that read_session_token finds no token in a missing, blank, oversized or non-regular
 * file, and otherwise returns the file's text with surrounding whitespace trimmed.
 */
#include "desktop/account/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/base/data_files.h"
#include "tests/support/temp_dir.h"

namespace orlavine::desktop {
namespace {

TEST(Session, TokenIsTrimmedAndBlankMeansNone) {
    orlavine::test_support::TempDir temp;
    auto file = temp.path() / "session";
    // Nothing has been written yet, so the missing file gives no token.
    EXPECT_EQ(read_session_token(file), std::nullopt);
    ASSERT_TRUE(write_private_file(file, " \n\t ").has_value());
    EXPECT_EQ(read_session_token(file), std::nullopt);
    ASSERT_TRUE(write_private_file(file, "\n tok en \r\n").has_value());
    // The leading newline and space and the trailing space, CR and LF are trimmed, but the inner
    // space stays.
    EXPECT_EQ(read_session_token(file), "tok en");
}

// A named pipe or an oversized file in the session file's place is no
// session, and reading it does not wait on it.
TEST(Session, OnlyARegularFileOfBoundedSizeHoldsAToken) {
    orlavine::test_support::TempDir temp;
    auto pipe = temp.path() / "session-pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The read runs on another thread, so a read that blocks on the FIFO shows up as a timeout
    // instead of hanging the test.
    auto read = std::async(std::launch::async, [pipe] { return read_session_token(pipe); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits on the pipe";
        // Opening the write end lets a reader blocked in open return, so the wait below can end.
        int unblock = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        read.wait();
        ::close(unblock);
    } else {
        EXPECT_EQ(read.get(), std::nullopt);
    }

    auto large = temp.path() / "session";
    // One byte past the limit: size alone must reject it.
    ASSERT_TRUE(write_private_file(large, std::string(kMaxDataFile + 1, 't')).has_value());
    EXPECT_EQ(read_session_token(large), std::nullopt);
}

}  // namespace
}  // namespace orlavine::desktop
