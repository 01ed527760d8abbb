// XDR, record marking and the VXI-11 / portmapper messages against bytes written out by hand from RFC 4506,
// RFC 5531, RFC 1833 and the core channel's definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/transport/OncRpc.h"
#include "host/transport/Vxi11Protocol.h"

namespace ri1100 {
namespace {

// Checks the encoders and decoders of rpc and vxi11 on plain strings, with no socket and no
// gateway. Bytes turns a list of numbers into the string expected on the wire, and Reply builds
// reply records from whole words, so that a test can state a message exactly. The call tests
// compare a message byte for byte; the decoding tests hand a reply or bare results to a decoder
// and compare the values or the error text. The tests share no state and can run in any order.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    // The cast keeps the low eight bits, so 0x80 gives that bit pattern whether or not char is
    // signed. Zero bytes are kept too, where a string made from a plain literal would end at the
    // first one.
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

TEST(Vxi11Golden, GetPortCallIsMarkedAndEncodedAsTheRfcsSay) {
    const std::string call =
        rpc::EncodeCall(1, vxi11::kPortmapperProgram, vxi11::kPortmapperVersion, vxi11::kGetPort,
                        vxi11::EncodeGetPort(vxi11::kCoreProgram, vxi11::kCoreVersion, vxi11::kProtocolTcp));
    const std::string expected = Bytes({
        0x80, 0x00, 0x00, 0x38,                          // last fragment, 56 bytes
        0x00, 0x00, 0x00, 0x01,                          // xid
        0x00, 0x00, 0x00, 0x00,                          // CALL
        0x00, 0x00, 0x00, 0x02,                          // RPC version 2
        0x00, 0x01, 0x86, 0xA0,                          // program 100000
        0x00, 0x00, 0x00, 0x02,                          // version 2
        0x00, 0x00, 0x00, 0x03,                          // GETPORT
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // credentials AUTH_NONE, empty
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // verifier AUTH_NONE, empty
        0x00, 0x06, 0x07, 0xAF,                          // mapping: program DEVICE_CORE
        0x00, 0x00, 0x00, 0x01,                          // version 1
        0x00, 0x00, 0x00, 0x06,                          // IPPROTO_TCP
        0x00, 0x00, 0x00, 0x00,                          // port (ignored)
    });
    // EncodeCall yields the bare message; the leading four bytes come from MarkRecord alone. The
    // length is 14 words of 4 bytes, 56 or 0x38, not counting the mark itself, and the top bit of
    // the mark says that no fragment follows.
    EXPECT_EQ(rpc::MarkRecord(call), expected);
}

TEST(Vxi11Golden, CreateLinkCallCarriesTheDeviceNamePadded) {
    // The transaction id has four different bytes, so a wrong byte order cannot go unnoticed.
    const std::string call = rpc::EncodeCall(0x01020304, vxi11::kCoreProgram, vxi11::kCoreVersion, vxi11::kCreateLink,
                                             vxi11::EncodeCreateLink(7, false, 0, "inst0"));
    const std::string expected = Bytes({
        0x01, 0x02, 0x03, 0x04,                                                 // xid
        0x00, 0x00, 0x00, 0x00,                                                 // CALL
        0x00, 0x00, 0x00, 0x02,                                                 // RPC version 2
        0x00, 0x06, 0x07, 0xAF,                                                 // DEVICE_CORE
        0x00, 0x00, 0x00, 0x01,                                                 // version 1
        0x00, 0x00, 0x00, 0x0A,                                                 // create_link
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                         // credentials
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                         // verifier
        0x00, 0x00, 0x00, 0x07,                                                 // clientId
        0x00, 0x00, 0x00, 0x00,                                                 // lockDevice false
        0x00, 0x00, 0x00, 0x00,                                                 // lock_timeout
        0x00, 0x00, 0x00, 0x05, 'i',  'n',  's',  't',  '0', 0x00, 0x00, 0x00,  // device<>, padded to 8
    });
    // Compared without a record mark. The length word holds 5, the true length of "inst0", and
    // three zero bytes then fill the word; a length of 8 would make the zeros part of the name.
    EXPECT_EQ(call, expected);
}

TEST(Vxi11Golden, ReadAndWriteArgumentsInTheirFieldOrder) {
    EXPECT_EQ(vxi11::EncodeDeviceWrite(0x11, 2000, 0, vxi11::kFlagEnd, "IDN?\n"),
              Bytes({0, 0, 0, 0x11, 0,   0,   0x07, 0xD0, 0,    0, 0, 0, 0, 0, 0, 8,  //
                     0, 0, 0, 5,    'I', 'D', 'N',  '?',  '\n', 0, 0, 0}));
    // The terminator travels as a whole word, so '\n' becomes 00 00 00 0A. The request size 65536
    // is 00 01 00 00.
    EXPECT_EQ(vxi11::EncodeDeviceRead(0x11, 65536, 0, 0, vxi11::kFlagTermCharSet, '\n'),
              Bytes({0, 0, 0, 0x11, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x0A}));
    // The generic arguments end with the time-out, 1000 or 0x03E8, while a write and a read carry
    // theirs straight after the link. Mixing up the two layouts would still give words of the
    // right size.
    EXPECT_EQ(vxi11::EncodeGeneric(3, 0, 0, 1000), Bytes({0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8}));
}

TEST(Vxi11Golden, DeviceReadReplyDecodesToItsDataAndReason) {
    const std::string reply = Bytes({
        0x00, 0x00, 0x00, 0x05,                          // xid
        0x00, 0x00, 0x00, 0x01,                          // REPLY
        0x00, 0x00, 0x00, 0x00,                          // MSG_ACCEPTED
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // verifier AUTH_NONE
        0x00, 0x00, 0x00, 0x00,                          // SUCCESS
        0x00, 0x00, 0x00, 0x00,                          // error 0
        0x00, 0x00, 0x00, 0x04,                          // reason END
        0x00, 0x00, 0x00, 0x03, 'O',  'K',  '\n', 0x00,  // data<>
    });
    std::string_view results;
    std::string error;
    // DecodeReply takes off the 24 bytes of reply head (xid, type, status, eight bytes of
    // verifier, accept status) and leaves 16 bytes of results: error, reason, length 3 and one
    // padded word.
    ASSERT_TRUE(rpc::DecodeReply(reply, 5, results, error)) << error;
    vxi11::ReadResult read;
    ASSERT_TRUE(vxi11::DecodeDeviceRead(results, read, error)) << error;
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.reason, vxi11::kReasonEnd);
    EXPECT_EQ(read.data, "OK\n");

    EXPECT_FALSE(rpc::DecodeReply(reply, 6, results, error));
    EXPECT_EQ(error, "a reply to another call (transaction id 5 where 6 was asked)");
    // One byte less takes away only the padding, since "OK\n" is still whole, and that is refused
    // as well. The view is the one from the first decode, so the refused DecodeReply just before
    // must have left results untouched.
    EXPECT_FALSE(vxi11::DecodeDeviceRead(results.substr(0, results.size() - 1), read, error));
    EXPECT_EQ(error, "the message ends inside its data");
    // A full extra word keeps the message aligned, so only a decoder that insists on using up its
    // input notices it.
    EXPECT_FALSE(vxi11::DecodeDeviceRead(std::string(results) + std::string(4, '\0'), read, error));
    EXPECT_EQ(error, "4 bytes left over after the data");
}

TEST(Vxi11Golden, TwoFragmentRecordIsJoinedAndWrittenAlike) {
    const std::string stream = Bytes({0x00, 0x00, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD,  // a fragment, more follow
                                      0x80, 0x00, 0x00, 0x02, 0xEE, 0xFF,              // the last fragment
                                      0x80, 0x00});                                    // the next record begins
    std::string record, error;
    std::size_t used = 0;
    // used counts stream bytes with the marks: 4 + 4 for the first fragment and 4 + 2 for the
    // second make 14. The two bytes behind them belong to the next record and must stay unread.
    ASSERT_EQ(rpc::CutRecord(stream, rpc::kMaxRecord, record, used, error), rpc::RecordStatus::Complete);
    EXPECT_EQ(record, Bytes({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(used, 14u);
    // With fragments of at most 4 bytes the 6-byte record is split into 4 and 2, and only the
    // second mark has the top bit set.
    EXPECT_EQ(rpc::MarkRecord(record, 4), stream.substr(0, 14));
    // Each cut from 0 to 13 leaves the record unfinished, be it inside a mark, inside the data or
    // between the fragments. None of them may count as an error or as a complete record.
    for (std::size_t cut = 0; cut < 14; ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(rpc::CutRecord(stream.substr(0, cut), rpc::kMaxRecord, record, used, error),
                  rpc::RecordStatus::NeedMore);
    }
    // Fragments that add up past the bound are refused from their headers alone.
    EXPECT_EQ(rpc::CutRecord(Bytes({0xFF, 0xFF, 0xFF, 0xFF}), rpc::kMaxRecord, record, used, error),
              rpc::RecordStatus::Oversize);
    // Either fragment fits the bound of 6 by itself, but 4 bytes taken and 4 more announced make
    // 8. The sum has to be checked, not each length alone.
    EXPECT_EQ(
        rpc::CutRecord(Bytes({0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4, 0x80, 0x00, 0x00, 0x04}), 6, record, used, error),
        rpc::RecordStatus::Oversize);
    // An empty record still gets a mark with the top bit and length 0; without it nothing would be
    // sent at all.
    EXPECT_EQ(rpc::MarkRecord(""), Bytes({0x80, 0, 0, 0}));
}

// Writes the transaction id, the message type 1 (REPLY) and then the given words, without a record
// mark, as DecodeReply expects it.
std::string Reply(std::uint32_t xid, std::initializer_list<std::uint32_t> words) {
    rpc::XdrWriter out;
    out.U32(xid);
    out.U32(1);
    for (std::uint32_t word : words) out.U32(word);
    return out.Bytes();
}

TEST(Vxi11Golden, RefusedCallsSayWhy) {
    struct Case {
        std::string reply;
        std::string error;
    };
    // After a first word 0 (accepted) come the verifier's flavour and length and then the accept
    // status, so {0, 0, 0, 2, 3, 4} is a version mismatch with versions 3 to 4. After a 1 (denied)
    // comes the reason, so {1, 1, 5} is authentication error 5. The 500 stands where the
    // verifier's length belongs.
    const Case cases[] = {
        {Reply(9, {0, 0, 0, 1}), "the call was not accepted: program unavailable (PROG_UNAVAIL) (1)"},
        {Reply(9, {0, 0, 0, 2, 3, 4}),
         "the call was not accepted: program version mismatch (PROG_MISMATCH) (versions 3..4)"},
        {Reply(9, {0, 0, 0, 3}), "the call was not accepted: procedure unavailable (PROC_UNAVAIL) (3)"},
        {Reply(9, {0, 0, 0, 4}), "the call was not accepted: the arguments could not be decoded (GARBAGE_ARGS) (4)"},
        {Reply(9, {1, 0, 2, 2}), "the call was refused: RPC version 2 not served (2..2)"},
        {Reply(9, {1, 1, 5}), "the call was refused: authentication error 5"},
        {Reply(9, {2}), "reply status 2, neither accepted (0) nor denied (1)"},
        {Reply(9, {0, 0, 500}), "verifier of 500 bytes, more than 400"},
        {Reply(9, {}), "the message ends before its reply status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string_view results;
        std::string error;
        // A well-formed refusal gives false just like a damaged reply; the two differ only in the
        // error text.
        EXPECT_FALSE(rpc::DecodeReply(c.reply, 9, results, error));
        EXPECT_EQ(error, c.error);
    }
    std::string_view results;
    std::string error;
    // The right transaction id on a message of type 0 (CALL) does not make it a reply.
    rpc::XdrWriter call;
    call.U32(9);
    call.U32(0);
    EXPECT_FALSE(rpc::DecodeReply(call.Bytes(), 9, results, error));
    EXPECT_EQ(error, "the message ends before its reply status");
}

TEST(Vxi11Golden, ResultsOutOfBoundsAreRefused) {
    std::string error;
    vxi11::CreateLinkResult link;
    // The four words are error, link, abort port (0x0400 is 1024) and maximum receive size (0x1000
    // is 4096).
    ASSERT_TRUE(vxi11::DecodeCreateLink(Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x04, 0x00, 0, 0, 0x10, 0}), link, error));
    EXPECT_EQ(link.link, 1);
    EXPECT_EQ(link.abortPort, 1024u);
    EXPECT_EQ(link.maxRecvSize, 4096u);
    // XDR carries the port in 32 bits, so 65536, one past the largest TCP port, can arrive and has
    // to be refused by the decoder.
    EXPECT_FALSE(vxi11::DecodeCreateLink(Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0x10, 0}), link, error));
    EXPECT_EQ(error, "abort port 65536 outside 0..65535");
    std::uint32_t port = 0;
    EXPECT_FALSE(vxi11::DecodeGetPort(Bytes({0, 1, 0, 0}), port, error));
    vxi11::ReadStbResult status;
    // The status byte fills a whole word as well; 0x100 is the first value that does not fit a
    // byte.
    EXPECT_FALSE(vxi11::DecodeReadStb(Bytes({0, 0, 0, 0, 0, 0, 1, 0}), status, error));
    EXPECT_EQ(error, "status byte 256 outside 0..255");
    vxi11::ReadResult read;
    EXPECT_FALSE(vxi11::DecodeDeviceRead(Bytes({0, 0, 0, 0, 0, 0, 0, 4, 0x7F, 0xFF, 0xFF, 0xFF}), read, error))
        << "a data length past the bound is refused before anything is copied";
    // Numbers without a text of their own still get one, so a message can be made for whatever
    // code a gateway sends.
    EXPECT_EQ(std::string(vxi11::ErrorText(17)), "I/O error");
    EXPECT_EQ(std::string(vxi11::ErrorText(99)), "unknown error");
}

}  // namespace
}  // namespace ri1100
