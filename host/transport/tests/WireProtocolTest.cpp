/*
 * Exercises the wire protocol from both ends: messages are encoded and decoded again, and
 * hand-built byte strings are fed to the decoder and the frame reader. A frame is a four-byte
 * big-endian payload length followed by the payload. EncodeFrame produces both parts, PeekFrame
 * judges the prefix, and DecodePayload expects only the bytes after it. The two helpers build
 * payloads and length fields so that single bytes can be spoiled on purpose.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/transport/WireProtocol.h"

namespace ri1100::wire {
namespace {

// Drops the four prefix bytes, because DecodePayload takes the payload alone.
std::string Payload(const Message& message) { return EncodeFrame(message).substr(4); }

// Writes the most significant byte first, independent of the host's byte order: U32(5) gives 00 00
// 00 05.
std::string U32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

TEST(WireProtocol, EveryMessageTypeSurvivesTheRoundTrip) {
    // The vector size must cover the highest index assigned below, so a new message needs a larger
    // count as well as its own line.
    std::vector<Message> messages(15);
    messages[0].type = Type::List;
    messages[1].type = Type::Open, messages[1].module = 3, messages[1].unit = "EV";
    messages[2].type = Type::Close, messages[2].module = 0, messages[2].unit = "IN";
    messages[3].type = Type::Write, messages[3].module = 1, messages[3].unit = "IN",
    messages[3].text = "STAT?;ACT:NRDY?!";
    messages[4].type = Type::ReadLine, messages[4].unit = "IN", messages[4].waitMs = 30000;
    messages[5].type = Type::ReadBlock, messages[5].unit = "RD", messages[5].maxBytes = 4216, messages[5].waitMs = 7;
    messages[6].type = Type::Modules, messages[6].modules = {{"G1311A", "pump"}, {"G1315B", ""}};
    messages[7].type = Type::Result, messages[7].flag = true;
    messages[8].type = Type::Line, messages[8].flag = true, messages[8].text = "RA 0000 ACT:PUMP 1";
    // The explicit length of 9 keeps the embedded zero bytes; without it the string would end
    // after "RD".
    messages[9].type = Type::Block, messages[9].text = std::string("RD\0RUN\0\0\xff", 9);
    messages[10].type = Type::Error, messages[10].text = "unknown message type 9";
    messages[11].type = Type::Hello, messages[11].version = 2;
    messages[12].type = Type::WriteTake, messages[12].module = 2, messages[12].unit = "IN", messages[12].text = "IDN?";
    // Four different bytes make a disagreement over byte order between encoder and decoder
    // visible.
    messages[13].type = Type::Version, messages[13].version = 0x01020304;
    messages[14].type = Type::Written, messages[14].flag = true, messages[14].present = true,
    messages[14].text = std::string("RA 0000\0x", 9);
    for (const Message& sent : messages) {
        SCOPED_TRACE(TypeName(sent.type));
        std::string frame = EncodeFrame(sent);
        std::uint32_t size = 0;
        ASSERT_EQ(PeekFrame(frame, size), FrameStatus::Complete);
        ASSERT_EQ(size, frame.size() - 4);
        Message got;
        std::string error;
        ASSERT_TRUE(DecodePayload(std::string_view(frame).substr(4), got, error)) << error;
        // Every field is compared for every type, so a field the type does not carry must come
        // back with its default value.
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(got.module, sent.module);
        EXPECT_EQ(got.unit, sent.unit);
        EXPECT_EQ(got.text, sent.text);
        EXPECT_EQ(got.maxBytes, sent.maxBytes);
        EXPECT_EQ(got.waitMs, sent.waitMs);
        EXPECT_EQ(got.flag, sent.flag);
        EXPECT_EQ(got.present, sent.present);
        EXPECT_EQ(got.version, sent.version);
        // This has to be an ASSERT, since the loop indexes both lists and a shorter sent list
        // would be read past its end.
        ASSERT_EQ(got.modules.size(), sent.modules.size());
        for (std::size_t i = 0; i < got.modules.size(); ++i) {
            EXPECT_EQ(got.modules[i].productNumber, sent.modules[i].productNumber);
            EXPECT_EQ(got.modules[i].moduleInfo, sent.modules[i].moduleInfo);
        }
    }
}

TEST(WireProtocol, MalformedPayloadsAreRefusedWithAReason) {
    Message write;
    write.type = Type::Write, write.unit = "IN", write.text = "IDN?";
    const std::string good = Payload(write);
    Message line;
    line.type = Type::Line, line.flag = true, line.text = "x";
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"unknown type", std::string(1, '\x42')},
        {"truncated in a field", good.substr(0, good.size() - 2)},
        {"truncated in a length", good.substr(0, 7)},
        {"bytes left over", good + "z"},
        {"string length past the end", std::string(1, '\x84') + U32(0xFFFFFFFF) + "abc"},
        {"flag not 0 or 1", std::string("\x82\x02", 2)},
        {"line flag not 0 or 1", std::string("\x83\x07", 2) + U32(0)},
        {"written line flag not 0 or 1", std::string("\x86\x01\x02", 3) + U32(0)},
        {"hello without its version", std::string("\x07\x00\x02", 3)},
        {"module count above the bound", std::string(1, '\x81') + U32(kMaxModules + 1)},
        {"module count larger than the frame", std::string(1, '\x81') + U32(3) + U32(0) + U32(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case keep a reason left by an earlier one from satisfying the
        // check on error.
        Message got;
        std::string error;
        EXPECT_FALSE(DecodePayload(c.payload, got, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(WireProtocol, FrameLengthPrefixIsCheckedBeforeAnythingIsRead) {
    std::uint32_t size = 0;
    EXPECT_EQ(PeekFrame(std::string("\0\0", 2), size), FrameStatus::NeedMore);
    // The prefix promises 5 payload bytes and 3 are present, so the reader has to wait for more.
    EXPECT_EQ(PeekFrame(U32(5) + "abc", size), FrameStatus::NeedMore);
    EXPECT_EQ(PeekFrame(U32(0), size), FrameStatus::Empty);
    // No payload follows, so the refusal must come from the prefix alone; kMaxPayload itself is
    // still accepted, as the last check shows.
    EXPECT_EQ(PeekFrame(U32(kMaxPayload + 1), size), FrameStatus::Oversize);
    EXPECT_EQ(PeekFrame(U32(0xFFFFFFFF), size), FrameStatus::Oversize);
    EXPECT_EQ(PeekFrame(U32(kMaxPayload) + std::string(kMaxPayload, 'x'), size), FrameStatus::Complete);
}

TEST(WireProtocol, EncodingRefusesFramesAboveTheLimit) {
    Message block;
    block.type = Type::Block;
    block.text.assign(kMaxBlock, '\0');
    EXPECT_LE(EncodeFrame(block).size(), kMaxPayload + 4) << "the largest block fits";
    // The text alone fills the whole payload limit, leaving no room for the type byte, so encoding
    // must throw.
    block.text.assign(kMaxPayload, 'x');
    EXPECT_THROW(EncodeFrame(block), std::length_error);
    Message modules;
    modules.type = Type::Modules;
    // Empty modules keep the frame small, so it is the count that breaks the limit, the same bound
    // the decoder applies.
    modules.modules.resize(kMaxModules + 1);
    EXPECT_THROW(EncodeFrame(modules), std::length_error);
}

}  // namespace
}  // namespace ri1100::wire
