// The server's ONC RPC pieces without sockets: record marking split anywhere, XDR bounds, call headers.
#include <gtest/gtest.h>

#include "sim/Vxi11Rpc.h"

namespace ri1100::sim::rpc {
namespace {

// Builds the expected bytes with XdrWriter itself, so these tests lean on its U32; the server's
// socket tests encode their words on their own.
std::string Words(std::initializer_list<std::uint32_t> values) {
    XdrWriter writer;
    for (std::uint32_t value : values) writer.U32(value);
    return writer.Take();
}

TEST(RecordAssembler, PutsRecordsTogetherHoweverTheStreamIsCut) {
    // Two records: the first in three fragments (one of them empty), the second in one.
    const std::string stream = Words({3}) + "abc" + Words({0}) + Words({0x80000002}) + "de" + Words({0x80000001}) + "f";
    // With a cut of 1 each byte of a mark arrives alone, and with the cut at the stream's size
    // everything comes in one Feed. The sizes between split marks and fragments at differing
    // places.
    for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
        RecordAssembler assembler;
        std::vector<std::string> records;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            ASSERT_TRUE(assembler.Feed(stream.data() + at, std::min(cut, stream.size() - at)));
            while (assembler.HasRecord()) records.push_back(assembler.TakeRecord());
        }
        EXPECT_EQ(records, (std::vector<std::string>{"abcde", "f"})) << "pieces of " << cut;
        // Both records have been taken and no byte is left over, so the assembler must not believe
        // that another record has begun.
        EXPECT_FALSE(assembler.InRecord());
    }
}

TEST(RecordAssembler, AnEmptyRecordAndARecordBegun) {
    RecordAssembler assembler;
    // The top bit says "last fragment" and the other 31 bits give length 0, so this mark alone
    // completes a record, which must be told apart from having none.
    const std::string empty = Words({0x80000000});
    ASSERT_TRUE(assembler.Feed(empty.data(), empty.size()));
    ASSERT_TRUE(assembler.HasRecord());
    EXPECT_EQ(assembler.TakeRecord(), "");
    ASSERT_TRUE(assembler.Feed("\x80", 1));
    EXPECT_TRUE(assembler.InRecord()) << "part of a mark";
}

TEST(RecordAssembler, RefusesARecordOverItsBound) {
    struct Case {
        const char* what;
        std::string stream;
    };
    // The bound is 16 below. The first case claims 17 bytes and is refused on its mark alone; in
    // the third, 10 bytes are taken and the next mark asks for 7 more, which makes 17.
    const Case cases[] = {
        {"one fragment claiming too much", Words({0x80000000 | 17})},
        {"the largest mark there is", Words({0xFFFFFFFF})},
        {"fragments that together are too long", Words({10}) + std::string(10, 'x') + Words({0x80000007})},
    };
    for (const Case& c : cases) {
        RecordAssembler assembler(16);
        EXPECT_FALSE(assembler.Feed(c.stream.data(), c.stream.size())) << c.what;
        EXPECT_TRUE(assembler.Overflowed()) << c.what;
        EXPECT_FALSE(assembler.HasRecord()) << c.what;
    }
    // The other side of the limit: 0x80000010 announces 16 bytes, which equals the bound and must
    // pass.
    RecordAssembler exact(16);
    const std::string full = Words({0x80000010}) + std::string(16, 'y');
    EXPECT_TRUE(exact.Feed(full.data(), full.size())) << "a record of exactly the bound";
    EXPECT_TRUE(exact.HasRecord());
}

TEST(XdrReader, RefusesItemsThatDoNotFitOrAreMalformed) {
    std::uint32_t word = 0;
    bool flag = false;
    std::string text;
    EXPECT_FALSE(XdrReader("\x00\x00\x01").U32(word));
    EXPECT_FALSE(XdrReader(Words({2})).Bool(flag)) << "a bool is 0 or 1";
    EXPECT_FALSE(XdrReader(Words({5}) + "abcd").Opaque(text)) << "shorter than its length";
    EXPECT_FALSE(XdrReader(Words({5}) + "abcde").Opaque(text)) << "padding missing";
    // Rounding such a length up to four bytes in 32 bits would wrap to 0 and seem to fit, so the
    // reader has to compare without overflow.
    EXPECT_FALSE(XdrReader(Words({0xFFFFFFFF}) + "abcd").Opaque(text)) << "a length near 2^32";
    // The item itself is well formed, 5 bytes and 3 of padding; the limit of 4 passed to Opaque is
    // the sole reason to refuse it.
    EXPECT_FALSE(XdrReader(Words({5}) + std::string("abcde\0\0\0", 8)).Opaque(text, 4)) << "over its bound";
    const std::string items = Words({5}) + std::string("abcde\0\0\0", 8) + Words({1});
    XdrReader reader(items);
    // Opaque must also step over the 3 padding bytes. Otherwise the Bool after it would start at
    // the wrong offset and AtEnd would not hold.
    ASSERT_TRUE(reader.Opaque(text));
    EXPECT_EQ(text, "abcde");
    ASSERT_TRUE(reader.Bool(flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(reader.AtEnd());
}

TEST(XdrWriter, PadsOpaquesToFourBytes) {
    XdrWriter writer;
    writer.Opaque("abcde");
    writer.I32(-2);
    // Length 5, five bytes and three zeros make 12 bytes, and -2 adds four in two's complement:
    // 16. The explicit size keeps the zeros, at which a plain literal would end.
    EXPECT_EQ(writer.Bytes(), std::string("\0\0\0\x05"
                                          "abcde\0\0\0"
                                          "\xff\xff\xff\xfe",
                                          16));
}

TEST(CallHeader, WhatTheFrontOfARecordSays) {
    struct Case {
        const char* what;
        std::string record;
        CallStatus status;
    };
    // The words are xid 1, message type 0 (a call), RPC version 2, program, version and procedure;
    // each case adds credentials and a verifier, both as flavour, length and body.
    const std::string call = Words({1, 0, 2, 0x0607AF, 1, 10});
    // The AUTH_SYS lengths add up: stamp, name length, "h" padded and three words make 24 bytes;
    // five words and 17 groups of four bytes make 88, one group more than the 16 allowed. The RPC
    // version is judged before the rest is read, so three words are enough for a mismatch.
    const Case cases[] = {
        {"AUTH_NONE", call + Words({0, 0, 0, 0}), CallStatus::Call},
        {"AUTH_SYS without further groups",
         call + Words({1, 24, 7, 1}) + std::string("h\0\0\0", 4) + Words({0, 0, 0}) + Words({0, 0}), CallStatus::Call},
        {"AUTH_SYS with 17 groups", call + Words({1, 88, 7, 0, 0, 0, 17}) + std::string(68, '\0') + Words({0, 0}),
         CallStatus::BadAuth},
        {"credentials over 400 bytes", call + Words({0, 404}) + std::string(404, '\0') + Words({0, 0}),
         CallStatus::BadAuth},
        {"an AUTH_SYS verifier", call + Words({0, 0, 1, 0}), CallStatus::BadVerifier},
        {"no verifier", call + Words({0, 0}), CallStatus::BadVerifier},
        {"a reply", Words({1, 1, 0}), CallStatus::NotCall},
        {"RPC version 1", Words({1, 0, 1}), CallStatus::RpcMismatch},
        {"only an xid", Words({1}), CallStatus::Unreadable},
        {"no procedure", Words({1, 0, 2, 0x0607AF, 1}), CallStatus::Unreadable},
    };
    for (const Case& c : cases) {
        XdrReader reader(c.record);
        CallHeader header;
        EXPECT_EQ(ReadCallHeader(reader, header), c.status) << c.what;
    }
}

TEST(Replies, AcceptedAndDeniedAsTheProtocolLaysThemOut) {
    // The words are xid, 1 for a reply, 0 for accepted, an empty verifier in two words, the accept
    // status and then the results. A denied reply has 1 in the third place and no verifier.
    EXPECT_EQ(AcceptedReply(7, AcceptStat::Success, Words({42})), Words({7, 1, 0, 0, 0, 0, 42}));
    EXPECT_EQ(ProgMismatchReply(7, 1, 1), Words({7, 1, 0, 0, 0, 2, 1, 1}));
    EXPECT_EQ(RpcMismatchReply(7), Words({7, 1, 1, 0, 2, 2}));
    EXPECT_EQ(AuthErrorReply(7, AuthStat::TooWeak), Words({7, 1, 1, 1, 5}));
    // The mark holds the length 4 with the top bit set, as the whole record goes out in one
    // fragment.
    EXPECT_EQ(FrameRecord("abcd"), std::string("\x80\0\0\x04"
                                               "abcd",
                                               8));
}

}  // namespace
}  // namespace ri1100::sim::rpc
