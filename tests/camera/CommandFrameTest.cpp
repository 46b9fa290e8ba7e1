/*
 * Checks the bytes of the seven-byte command frames, the test for four-byte replies, and the
 * handover of a frame to the serial link. Frames are compared whole, so a wrong byte order fails
 * as well as a wrong checksum. A recording link stands in for the DVR and keeps what it is sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "camera/CommandFrame.h"
#include "dvr/SerialPortCtrl.h"

namespace kes {
namespace {

struct FrameCase {
    uint8_t id;
    cmd::Bytes bytes;
    CommandFrame expected;
};

TEST(CommandFrame, BuildsFramesWithWrappingChecksum) {
    // The last byte is the sum of the five bytes after the 0xFF, modulo 256. For ID 255 with kUp,
    // 0xFF + 0x08 = 0x107 leaves 0x07; 0x50 + 0x90 + 0x20 = 0x100 leaves exactly 0.
    const FrameCase cases[] = {
        {1, cmd::kUp, {0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x09}},
        {255, cmd::kUp, {0xFF, 0xFF, 0x00, 0x08, 0x00, 0x00, 0x07}},
        {0x50, cmd::kReadVersion, {0xFF, 0x50, 0x90, 0x20, 0x00, 0x00, 0x00}},
        {5, cmd::kEnter, {0xFF, 0x05, 0x00, 0x1E, 0x00, 0x00, 0x23}},
        {0, cmd::kReset, {0xFF, 0x00, 0x90, 0x30, 0x00, 0x00, 0xC0}},
        {7, cmd::kReadVersion, {0xFF, 0x07, 0x90, 0x20, 0x00, 0x00, 0xB7}},
        {1, cmd::kLeft, {0xFF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x05}},
        {1, cmd::kRight, {0xFF, 0x01, 0x00, 0x02, 0x00, 0x00, 0x03}},
        {1, cmd::kDown, {0xFF, 0x01, 0x00, 0x10, 0x00, 0x00, 0x11}},
        // Every byte from the address to data 2 counts, data bytes included.
        {0x22, {0x58, 0x00, 0x09, 0xC4}, {0xFF, 0x22, 0x58, 0x00, 0x09, 0xC4, 0x47}},
        {3, {0x68, 0x02, 0xC0, 0x01}, {0xFF, 0x03, 0x68, 0x02, 0xC0, 0x01, 0x2E}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildCommandFrame(c.id, c.bytes), c.expected) << "id " << int(c.id);
    }
}

TEST(CommandFrame, ValidatesReplyFrames) {
    const uint8_t good[] = {0xFF, 0x05, 0x10, 0x15};
    const uint8_t badSum[] = {0xFF, 0x05, 0x10, 0x16};
    const uint8_t noSync[] = {0xFE, 0x05, 0x10, 0x15};
    EXPECT_TRUE(IsValidReplyFrame(good, 4, 5));
    // Each refusal breaks one condition of the good frame: the expected ID, the length, the sum
    // (0x05 + 0x10 = 0x15) or the first byte.
    EXPECT_FALSE(IsValidReplyFrame(good, 4, 6));
    EXPECT_FALSE(IsValidReplyFrame(good, 3, 5));
    EXPECT_FALSE(IsValidReplyFrame(badSum, 4, 5));
    EXPECT_FALSE(IsValidReplyFrame(noSync, 4, 5));
}

class RecordingCtrl : public SerialPortCtrl {
  public:
    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override {}
    void OpenSerialPort(const SerialSettings&) override {}
    void CloseSerialPort() override {}
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        // The bytes are copied because the frame passed in the test is a temporary that is gone
        // before the checks run.
        sent.emplace_back(data, data + length);
        return 0;
    }
    void SetEventSink(DvrEvents*) override {}
    std::vector<std::vector<uint8_t>> sent;
};

TEST(CommandFrame, SendDvrFrameHandsSevenBytes) {
    RecordingCtrl ctrl;
    SendDvrFrame(ctrl, BuildCommandFrame(1, cmd::kUp));
    ASSERT_EQ(ctrl.sent.size(), 1u);
    EXPECT_THAT(ctrl.sent[0], ::testing::ElementsAre(0xFF, 0x01, 0x00, 0x08, 0x00, 0x00, 0x09));
}

}  // namespace
}  // namespace kes
