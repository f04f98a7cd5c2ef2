// Reading the image: blocks filled up with 0x1A, the database version from the header.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine_support.h"
#include "res/embedded_image.h"

namespace {

using enginetest::CStatusLog;
using enginetest::CTempFile;
using enginetest::MakeImage;
using Bytes = std::vector<uint8_t>;

// GoogleTest builds a new fixture for each test, so the log starts empty every time.
class ImageFile : public ::testing::Test {
  protected:
    CStatusLog m_log;
};

TEST_F(ImageFile, BlocksAreReadInTurnAndTheLastIsFilledWith1A) {
    const Bytes image(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize());
    // The counts below rest on this size: 1357 full blocks hold 1389568 bytes, which leaves 32 for
    // block 1358.
    ASSERT_EQ(image.size(), 1389600u);
    CTempFile file(image);
    CFLASH flash;
    flash.SetImagePath(file.Path().c_str());
    ASSERT_EQ(FlashTestAccess::OpenImage(flash), 1);
    Bytes got;
    uint8_t block[1024];
    for (int i = 0; i < 1358; ++i) {
        // The short last block also returns 1; the caller gets a full 1024 bytes and is not told
        // how many were fill.
        ASSERT_EQ(FlashTestAccess::ReadImageBlock(flash, block, 1024), 1) << "block " << i;
        got.insert(got.end(), block, block + 1024);
    }
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 1389600), image);
    // The last block: 32 image bytes, then 992 fill bytes.
    EXPECT_EQ(Bytes(got.begin() + 1389600, got.end()), Bytes(992, 0x1A));
    // At the end of the file the read gives up after its attempts.
    EXPECT_EQ(FlashTestAccess::ReadImageBlock(flash, block, 1024), 0);
    FlashTestAccess::CloseImage(flash);
}

// The version is the four bytes at offset 8, low byte first, taken from a block already filled up
// with 0x1A. A ten-byte file therefore supplies 34 12 and the fill adds 1A 1A, giving 0x1A1A1234,
// and a short file is no error.
TEST_F(ImageFile, DatabaseVersionComesFromTheHeader) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t expected;
    } cases[] = {
        {"the embedded image", Bytes(EmbeddedImage(), EmbeddedImage() + 64), 20},
        {"ten bytes: two high bytes are fill", {0, 1, 2, 3, 4, 5, 6, 7, 0x34, 0x12}, 0x1A1A1234},
        {"eight bytes or fewer: all fill", {1, 2, 3}, 0x1A1A1A1A},
        {"the top bit set", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0x80000000},
    };
    for (const Case& c : cases) {
        CTempFile file(c.bytes);
        CFLASH flash;
        flash.SetImagePath(file.Path().c_str());
        flash.SetEvents(&m_log);
        uint32_t version = 0;
        EXPECT_EQ(flash.ReadDatabaseVersion(&version), 1) << c.name;
        EXPECT_EQ(version, c.expected) << c.name;
        // The read opens and closes the image itself, so a later transfer starts from a closed
        // file.
        EXPECT_EQ(FlashTestAccess::IsImageOpen(flash), 0) << c.name;
    }
    EXPECT_TRUE(m_log.statuses.empty());
}

// The caller shows the failure itself: the session notifies nobody, whose handler would run
// nested inside the caller's own handling of status 9.
TEST_F(ImageFile, AFailedVersionReadGivesZeroAndNotifiesNobody) {
    // A file of three bytes still yields a version, but one of no bytes fails, as do a missing
    // file and a directory.
    CTempFile empty(Bytes{});
    for (const std::string& path :
         {empty.Path(), std::string("/nonexistent/TolmUpdate.bin"), std::string("/tmp")}) {
        CFLASH flash;
        flash.SetImagePath(path.c_str());
        flash.SetEvents(&m_log);
        // Starting from all ones proves that the failing call writes the zero itself.
        uint32_t version = 0xFFFFFFFFu;
        EXPECT_EQ(flash.ReadDatabaseVersion(&version), 0) << path;
        EXPECT_EQ(version, 0u) << path;
        EXPECT_EQ(FlashTestAccess::IsImageOpen(flash), 0) << path;
    }
    EXPECT_TRUE(m_log.statuses.empty());
}

TEST_F(ImageFile, AFileHeldOpenForWritingCanStillBeRead) {
    CTempFile file(MakeImage(2000, 77));
    // Opened without O_TRUNC, so the contents survive, and kept open until after the read so that
    // both descriptors exist at once.
    const int writer = open(file.Path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    CFLASH flash;
    flash.SetImagePath(file.Path().c_str());
    uint32_t version = 0;
    EXPECT_EQ(flash.ReadDatabaseVersion(&version), 1);
    // 77 is the version MakeImage was given, so the bytes really came from the file.
    EXPECT_EQ(version, 77u);
    close(writer);
}

} // namespace
