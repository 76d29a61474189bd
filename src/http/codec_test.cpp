/*
 * Pins the wire format byte by byte and checks which input the codec refuses. Encoding tests
 * compare against hand-written bytes, in which a tag is the field number times 8 plus the wire
 * type. Decoding tests feed such bytes in and look at the message or the fault text. Several
 * outputs start as "stale" to show that old content is replaced or cleared.
 */
#include "http/codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "auth2.pb.h"
#include "slot.pb.h"

namespace qorm::http {
namespace {

// Takes unsigned values because bytes above 0x7f would be a narrowing error in a braced list of
// plain char.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reports a failed encode but still returns, so the caller's comparison runs as well.
std::string MustEncode(const google::protobuf::Message& msg) {
    std::string out;
    EXPECT_TRUE(Encode(msg, out));
    return out;
}

TEST(Codec, HeartbeatReplyWithEmptyInfoIsTwoBytes) {
    slot::HeartRet ret;
    ret.set_code(0);
    ret.mutable_info();
    // 0x12 is field 2, length-delimited, with length 0. The zero code is left out, but a
    // submessage that was set is written even when empty.
    EXPECT_EQ(MustEncode(ret), Bytes({0x12, 0x00}));
}

TEST(Codec, AllZeroReplyEncodesToNothing) {
    EXPECT_EQ(MustEncode(slot::HeartRet()), "");
    EXPECT_EQ(MustEncode(slot::SpinRet()), "");
    EXPECT_EQ(MustEncode(slot::GetInfoRet()), "");
}

TEST(Codec, SpinReplyWithOnlyErr) {
    slot::SpinRet ret;
    ret.set_err("unmarshal body error");
    // 0x22 is field 4, length-delimited; 20 is the length of the text.
    EXPECT_EQ(MustEncode(ret), Bytes({0x22, 20}) + "unmarshal body error");
}

TEST(Codec, NegativeSelectIsATenByteVarint) {
    slot::GetInfoRet ret;
    ret.set_select(-1);
    // 0x60 is field 12 as a varint. -1 is widened to 64 set bits: nine bytes carry 7 bits each,
    // and the tenth carries the last one.
    EXPECT_EQ(MustEncode(ret), Bytes({0x60, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

TEST(Codec, FieldsAreWrittenInFieldNumberOrder) {
    auth2::AuthRet ret;  // declared out of number order in the schema
    ret.set_token("t");
    ret.mutable_user()->set_uid("1");
    // Field 1 holds the 3-byte user message, itself a field 1 of one byte; the token follows as
    // field 2.
    EXPECT_EQ(MustEncode(ret), Bytes({0x0a, 0x03, 0x0a, 0x01, '1', 0x12, 0x01, 't'}));
}

TEST(Codec, ASplicedFieldGivesTheBytesOfTheWholeMessage) {
    // 300 is above 127, so the length is written as 0xac 0x02.
    const std::string doc(300, 'd');  // a length of two varint bytes
    const std::string field = EncodeStringField(slot::GetInfoRet::kBetInfoFieldNumber, doc);
    auto before = [](slot::GetInfoRet& r) {
        r.set_uid("u");
        r.set_balance(12.5);
        r.set_pic("p");
    };
    auto after = [](slot::GetInfoRet& r) {
        r.set_customdata("{}");
        r.set_select(-1);
        r.set_freebet(2);
    };
    struct Case {
        const char* name;
        bool before, after;
    };
    // The four cases put the splice point in an empty message, at the end, at the start and
    // between two fields.
    for (const Case& c : {Case{"alone", false, false}, Case{"fields before it", true, false},
                          Case{"fields after it", false, true}, Case{"both", true, true}}) {
        slot::GetInfoRet rest;
        if (c.before) before(rest);
        if (c.after) after(rest);
        slot::GetInfoRet whole = rest;
        whole.set_betinfo(doc);
        std::string out = "stale";
        ASSERT_TRUE(EncodeWith(rest, slot::GetInfoRet::kBetInfoFieldNumber, field, out)) << c.name;
        EXPECT_EQ(out, MustEncode(whole)) << c.name;
    }
    slot::GetInfoRet bad;
    bad.set_uid("\xff");
    std::string out = "stale";
    // The refusal comes from encoding the rest of the message, before anything is spliced in.
    EXPECT_FALSE(EncodeWith(bad, slot::GetInfoRet::kBetInfoFieldNumber, field, out));
    EXPECT_EQ(out, "");
}

TEST(Codec, EmptyBodyDecodesToZeros) {
    slot::SpinReq req;
    req.set_bet(3);  // Decode starts from a clear message
    EXPECT_EQ(Decode("", req), std::nullopt);
    EXPECT_EQ(req.bet(), 0);
    EXPECT_EQ(req.mode(), 0);
    EXPECT_EQ(req.muls_size(), 0);
}

TEST(Codec, UnknownFieldsAreSkipped) {
    // bet = 2.0 (field 1, fixed64), an undeclared varint field 99, mode = 1 (field 2).
    std::string body = Bytes({0x09, 0, 0, 0, 0, 0, 0, 0, 0x40});
    // The tag is 99 * 8 = 792, written as 0x98 0x06; 0x05 is its value.
    body += Bytes({0x98, 0x06, 0x05});
    body += Bytes({0x10, 0x01});
    slot::SpinReq req;
    ASSERT_EQ(Decode(body, req), std::nullopt);
    EXPECT_EQ(req.bet(), 2.0);
    EXPECT_EQ(req.mode(), 1);
}

TEST(Codec, MalformedBodiesDoNotDecode) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"length runs past the end", Bytes({0x0a, 0x05, 'a', 'b'})},
        {"truncated fixed64", Bytes({0x09, 0x00, 0x00})},
        {"truncated varint", Bytes({0x10, 0xff})},
        {"field number zero", Bytes({0x00, 0x01})},
        {"end-group without start", Bytes({0x0c})},
        {"invalid wire type", Bytes({0x0f, 0x00})},
        {"invalid UTF-8 in a string", Bytes({0x0a, 0x02, 0xff, 0xfe})},
        {"surrogate in a string", Bytes({0x0a, 0x03, 0xed, 0xa0, 0x80})},
    };
    // Structural faults pass the UTF-8 walk without a finding and are refused by the parser; the
    // last two cases are caught by the walk itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot::GetInfoReq req;
        const auto fault = Decode(c.body, req);
        ASSERT_TRUE(fault.has_value());
        EXPECT_FALSE(fault->empty());
        // A failed decode leaves the message clear, so no partly read field can be used.
        EXPECT_EQ(req.authinfo(), "");
    }
}

TEST(Codec, InvalidUtf8ReplyDoesNotEncode) {
    slot::HeartRet ret;
    ret.mutable_info()->set_uid("ok");
    // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    ret.mutable_info()->set_currency("\xc3\x28");
    std::string out = "stale";
    EXPECT_FALSE(Encode(ret, out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(FindInvalidUtf8(ret), "slot.GetInfoRet.currency");
}

TEST(Codec, BytesFieldsMayHoldAnything) {
    slot::SpinRet ret;
    ret.set_spinlist(Bytes({0xff, 0x00, 0xfe}));
    // Only fields declared as string are checked, so a bytes field passes unchanged.
    EXPECT_EQ(MustEncode(ret), Bytes({0x0a, 0x03, 0xff, 0x00, 0xfe}));
}

TEST(Codec, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text longer than eight bytes", true},
        {"服务异常", true},
        {"\xf0\x9f\x98\x80", true},   // U+1F600
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong
        {"\xf0\x80\x80\xaf", false},  // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe6\x9c", false},          // truncated
        {"abcdefgh\x80", false},      // lone continuation after an ASCII run
        {"abcdefghijklmno\xe6\x9c\x8d", true},
        {"\xff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        // The validator skips ASCII eight bytes at a time. In "abcdefgh\x80" it skips one block
        // and must still refuse the ninth byte; with 15 letters before the character, the second
        // block is walked byte by byte.
        EXPECT_EQ(IsValidUtf8(c.text), c.valid);
    }
}

TEST(Codec, InvalidUtf8InAnUndeclaredFieldIsSkipped) {
    // GetInfoReq declares only field 1; field 7 with invalid bytes is skipped like any unknown field.
    slot::GetInfoReq req;
    // 0x3a is field 7, length-delimited; the valid field 1 after it must still be read.
    EXPECT_EQ(Decode(Bytes({0x3a, 0x02, 0xff, 0xfe, 0x0a, 0x02, 'o', 'k'}), req), std::nullopt);
    EXPECT_EQ(req.authinfo(), "ok");
}

TEST(Codec, DecodeFaultNamesTheField) {
    slot::SpinReq req;
    // muls[0].pic = "\xff"
    const auto fault = Decode(Bytes({0x22, 0x03, 0x12, 0x01, 0xff}), req);
    ASSERT_TRUE(fault.has_value());
    // The name comes from the schema, so it says which field is wrong but not which list element.
    EXPECT_EQ(*fault, "proto: field slot.SpinReq.Muls.pic contains invalid UTF-8");
}

TEST(Codec, InvalidUtf8IsFoundInNestedAndRepeatedMessages) {
    slot::SpinReq req;
    req.add_muls()->set_pic("fine");
    req.add_muls()->set_pic("\xff");
    EXPECT_EQ(FindInvalidUtf8(req), "slot.SpinReq.Muls.pic");
    // Repairs the second element only; the first was valid from the start, so nothing is left to
    // find.
    req.mutable_muls(1)->set_pic("fine too");
    EXPECT_EQ(FindInvalidUtf8(req), std::nullopt);
}

}  // namespace
}  // namespace qorm::http
