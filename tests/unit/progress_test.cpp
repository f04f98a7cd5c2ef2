// The progress notification's value: one encoding in the engine, decoded by the command line's
// bar and the bench from the same vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "station/progress.h"

namespace {

struct Vector {
    int32_t blocks, sent;
    unsigned value;
};

std::vector<Vector> ReadVectors() {
    std::ifstream file(KESTRIX_SOURCE_DIR "/tests/unit/progress_vectors.txt");
    std::vector<Vector> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Vector v{};
        if (fields >> v.blocks >> v.sent >> v.value) rows.push_back(v);
    }
    return rows;
}

TEST(ProgressValue, TheVectorsAreEncodedAndDecodedAlike) {
    const std::vector<Vector> rows = ReadVectors();
    ASSERT_FALSE(rows.empty()) << "the vectors file was not found";
    for (const Vector& v : rows) {
        unsigned value = 0;
        EXPECT_EQ(protocol::IsProgressPoint(v.sent, protocol::ProgressStep(v.blocks), &value), 1)
            << v.blocks << " " << v.sent;
        EXPECT_EQ(value, v.value) << v.blocks << " " << v.sent;
        EXPECT_EQ(protocol::BlocksSentAt(v.value, v.blocks), v.sent) << v.blocks << " " << v.value;
        EXPECT_EQ(protocol::BlocksConfirmedAt(v.value, v.blocks), v.sent - 1);
    }
}

TEST(ProgressValue, EveryPointDecodesToItsOwnBlockAndTheBarStaysBelowFull) {
    // Every packet of these images, whatever the device's first answer: no notification ever
    // decodes to another block, and none shows a full bar before the end confirms the last block.
    for (int32_t blocks : {1, 2, 7, 100, 199, 200, 201, 1358}) {
        const int32_t step = protocol::ProgressStep(blocks);
        const uint64_t size = uint64_t(blocks) * 1024 - 500;
        const station::CProgress bar(nullptr, false, size, protocol::kMaxBlockSize);
        for (int32_t sent = 1; sent <= blocks; ++sent) {
            unsigned value = 0;
            if (!protocol::IsProgressPoint(sent, step, &value)) continue;
            EXPECT_EQ(protocol::BlocksSentAt(value, blocks), sent) << blocks << " " << sent;
            EXPECT_LT(bar.Percent(value), 100) << blocks << " " << sent;
            EXPECT_EQ(bar.BytesConfirmed(value), uint64_t(sent - 1) * 1024);
        }
    }
}

} // namespace
