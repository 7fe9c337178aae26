// Tests of the binary encoding: the exact layout, runs and counts, skipping, and every failure of a broken file.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"

namespace {

// Builds chunk files by hand and either compares them with what the writer makes or feeds them to
// the reader and checks values, counts and failures. Bytes assembles a body in file order, and
// File puts the eight magic bytes and the body's length in front, so a body starts at offset 12.
// Write runs a fill function against an in-memory writer, and Reader opens given bytes under the
// name b.bin, which is why expected places read b.bin:@ and an offset. Those offsets count from
// the first magic byte.
const char kMagic[] = "\x89TVXSNK\x01";

// Little-endian bytes, built up in order.
struct Bytes {
  std::string s;
  // The run types passed here are 1 for ints, 2 for floats, 3 for strings and 4 for chunks. Like
  // the other builders it returns the object itself, so calls chain, even on a temporary within
  // one expression.
  Bytes& U8(int v) {
    s += static_cast<char>(v);
    return *this;
  }
  // Shifts the lowest byte out first whatever the host's byte order: 258 becomes 02 01 00 00.
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  // Stores the bit pattern, not a converted number: 2.5f is 0x40200000 and goes out as 00 00 20
  // 40.
  Bytes& F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
  // Zero bytes are kept if the string holds them, but a plain literal is cut at its first zero, so
  // such content needs a string built with an explicit length.
  Bytes& Raw(const std::string& b) {
    s += b;
    return *this;
  }
  // The length leaves out the terminator. The name is not checked, which lets the failure cases
  // write keys such as "1x" or an empty one.
  Bytes& Key(const char* k) { return U32(static_cast<uint32_t>(std::strlen(k))).Raw(k); }
  // a run header
  Bytes& Run(int type, uint32_t cnt) { return U8(type).U32(cnt); }
  // a chunk value or the top level: its body length, then the body
  Bytes& Chunk(const Bytes& body) { return U32(static_cast<uint32_t>(body.s.size())).Raw(body.s); }
};

// The explicit 8 keeps the literal's terminator out of the file. An empty body still gets its
// length of 0, which makes a file of 12 bytes.
std::string File(const Bytes& body) { return std::string(kMagic, 8) + Bytes().Chunk(body).s; }

qel_CUtilPtr<qel_CUtilSnkSeqRead> Reader(const std::string& bytes) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("b.bin", bytes);
  return qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
}

// Takes a plain function pointer, so a lambda passed as fill cannot capture anything.
std::string Write(void (*fill)(qel_CUtilSnkSeqWrite*)) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("o.bin");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), qel_SNK_BINARY);
  fill(w.Get());
  // Closes what fill left open; several tests end inside an entry and rely on this. The bytes are
  // taken after it, when lengths and counts are final.
  w->Finish();
  return out->GetData();
}

TEST(SnkBin, WritesTheDocumentedLayout) {
  std::string got = Write([](qel_CUtilSnkSeqWrite* w) {
    w->BeginEntry("a");
    w->WriteInt(1);
    w->WriteInt(-2);
    w->WriteFloat(2.5f);
    w->WriteStr("hi");
    w->BeginChunk();
    w->BeginEntry("b");
    w->EndEntry();
    w->EndChunk();
    w->EndEntry();
    w->BeginEntry("e");
  });
  // An entry without values has a run count of 0 and no run header, so this body is 4 + 5 + 4 = 13
  // bytes long.
  Bytes chunk_b;
  chunk_b.U32(1).Key("b").U32(0);
  Bytes top;
  top.U32(2);
  top.Key("a").U32(4);
  top.Run(1, 2).U32(1).U32(static_cast<uint32_t>(-2));
  top.Run(2, 1).F32(2.5f);
  top.Run(3, 1).U32(2).Raw("hi");
  top.Run(4, 1).Chunk(chunk_b);
  top.Key("e").U32(0);
  EXPECT_EQ(got, File(top));
  EXPECT_TRUE(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(got.data()), got.size()));
}

TEST(SnkBin, RecognisesTheMagicOnly) {
  std::string magic(kMagic, 8);
  auto is = [](const std::string& s) {
    return qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_TRUE(is(magic));
  EXPECT_FALSE(is(magic.substr(0, 7)));
  // The last magic byte is part of the match: the same seven bytes followed by 2 instead of 1 are
  // refused.
  EXPECT_FALSE(is(std::string("\x89TVXSNK\x02", 8)));
  EXPECT_FALSE(is("format: \"x\""));
  EXPECT_FALSE(qel_CUtilSnkWork::IsBinary(nullptr, 0));
}

// Values of one type written one by one or in bulk share one run.
TEST(SnkBin, ValuesOfOneTypeShareARun) {
  std::string got = Write([](qel_CUtilSnkSeqWrite* w) {
    const float f[] = {1.0f, 2.0f};
    const int i[] = {7, 8, 9};
    w->BeginEntry("a");
    w->WriteFloat(0.5f);
    w->WriteFloatArray(f, 2);
    // An empty bulk write must neither open a run nor change a count, or the expected run count of
    // 2 would not hold.
    w->WriteFloatArray(f, 0);
    w->WriteIntArray(i, 3);
    w->WriteInt(10);
  });
  Bytes top;
  top.U32(1).Key("a").U32(2);
  top.Run(2, 3).F32(0.5f).F32(1.0f).F32(2.0f);
  top.Run(1, 4).U32(7).U32(8).U32(9).U32(10);
  EXPECT_EQ(got, File(top));
}

TEST(SnkBin, CountsSpanRunsAndBulkReadsCrossThem) {
  Bytes top;
  top.U32(1).Key("a").U32(4);
  top.Run(1, 2).U32(1).U32(2);
  top.Run(2, 2).F32(0.5f).F32(-1.5f);
  top.Run(1, 1).U32(3);
  top.Run(3, 1).U32(1).Raw("s");
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(File(top));
  EXPECT_EQ(r->GetRestEntryCnt(), 1);
  EXPECT_EQ(r->ReadKey().GetStd(), "a");
  EXPECT_EQ(r->GetRestEntryCnt(), 0);
  // Ints are counted up to the first float, giving 2. The float count also takes ints, so it runs
  // on through 2 + 2 + 1 values and stops at the string.
  EXPECT_EQ(r->GetRestIntCnt(), 2);
  EXPECT_EQ(r->GetRestFloatCnt(), 5);
  EXPECT_EQ(r->GetRestStrCnt(), 0);
  EXPECT_EQ(r->ReadInt(), 1);
  EXPECT_EQ(r->GetRestFloatCnt(), 4);
  float f[4];
  // One int is already read, so this takes the rest of the first run, both floats and the int of
  // the third run, turning the ints into floats.
  r->ReadFloatArray(f, 4);
  EXPECT_EQ(std::vector<float>(f, f + 4), (std::vector<float>{2.0f, 0.5f, -1.5f, 3.0f}));
  EXPECT_EQ(r->GetRestFloatCnt(), 0);
  EXPECT_EQ(r->GetRestStrCnt(), 1);
  // The place is that of the string's length field, past its run header. The body starts at 12,
  // the runs at 25, and the three number runs take 13, 13 and 9 bytes; the last header adds 5,
  // giving 65.
  EXPECT_EQ(r->GetPlace().GetStd(), "b.bin:@65");
  EXPECT_EQ(r->ReadStr().GetStd(), "s");
  r->EndEntry();
  r->Finish();
}

// The float-only count ends where ints take over, and counts nothing before an int or
// a string.
TEST(SnkBin, FloatOnlyCountEndsAtTheNextInt) {
  Bytes top;
  top.U32(2);
  // Before any read the float-only count is 3, while the count that accepts ints is 3 + 1 + 2 = 6.
  top.Key("a").U32(3).Run(2, 3).F32(0.5f).F32(1.5f).F32(2.5f).Run(1, 1).U32(7).Run(2, 2).F32(3.5f).F32(4.5f);
  top.Key("b").U32(1).Run(3, 1).U32(1).Raw("s");
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(File(top));
  r->ReadKey();
  EXPECT_EQ(r->GetRestFloatOnlyCnt(), 3);
  EXPECT_EQ(r->GetRestFloatCnt(), 6);
  float f[3];
  r->ReadFloatArray(f, 2);
  EXPECT_EQ(r->GetRestFloatOnlyCnt(), 1);
  r->ReadFloatArray(f, 1);
  EXPECT_EQ(f[0], 2.5f);
  EXPECT_EQ(r->GetRestFloatOnlyCnt(), 0);
  EXPECT_EQ(r->ReadInt(), 7);
  EXPECT_EQ(r->GetRestFloatOnlyCnt(), 2);
  // Two floats are still unread here; ending the entry has to pass over them so that the next key
  // read is "b".
  r->EndEntry();
  r->ReadKey();
  EXPECT_EQ(r->GetRestFloatOnlyCnt(), 0);
  r->Finish();
}

// Runs longer than the copy moves at once (some long enough to be passed on by
// reference), beside runs of the other number type and a nested chunk: a copy writes
// the file again byte for byte, directly and through text.
TEST(SnkBin, CopyWritesLongRunsAsTheyStand) {
  auto floats = [](Bytes& b, int n, float base) {
    b.Run(2, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) b.F32(base + static_cast<float>(i) * 0.25f);
  };
  Bytes inner;
  inner.U32(1).Key("i").U32(2).Run(1, 17000);
  // The unsigned product wraps modulo 2^32, so the values fill all four bytes and some are
  // negative when read as ints.
  for (uint32_t i = 0; i < 17000; ++i) inner.U32(i * 2654435761u);
  inner.Run(3, 1).U32(2).Raw("hi");
  Bytes top;
  top.U32(2).Key("a").U32(3);
  floats(top, 5000, -7.0f);
  top.Run(1, 3).U32(1).U32(2).U32(3);
  floats(top, 20000, 1e6f);
  top.Key("c").U32(1).Run(4, 1).Chunk(inner);
  std::string file = File(top);

  auto copy = [](const std::string& bytes, int flags) {
    qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("o");
    // Reader and writer are temporaries that live until the end of this statement, so the output
    // is fetched after both are gone.
    qel_CUtilSnkWork::CopySeq(Reader(bytes).Get(),
                              qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags).Get());
    return out->GetData();
  };
  EXPECT_EQ(copy(file, qel_SNK_BINARY), file);
  // Every fourth float is a whole number, such as the leading -7. Text has to keep those apart
  // from ints, or the float runs would come back split.
  EXPECT_EQ(copy(copy(file, qel_SNK_TEXT), qel_SNK_BINARY), file);
  // Without a writer the copy just reads the whole file, which is how the failure tests below walk
  // broken files.
  EXPECT_NO_THROW(qel_CUtilSnkWork::CopySeq(Reader(file).Get(), nullptr));
}

// A file far larger than the writer's first block, written value by value and in one
// bulk write larger than any block before it: every length and count lands in place.
TEST(SnkBin, LengthsAndCountsLandAcrossTheWritersBlocks) {
  // Being constexpr, these two can be used inside the lambda without a capture, which Write's
  // function pointer would not allow.
  constexpr int kInts = 40000;
  constexpr int kFloats = 300000;
  std::string got = Write([](qel_CUtilSnkSeqWrite* w) {
    std::vector<float> f(kFloats);
    for (int i = 0; i < kFloats; ++i) f[static_cast<size_t>(i)] = static_cast<float>(i) * 0.5f;
    w->BeginEntry("c");
    w->BeginChunk();
    w->BeginEntry("i");
    for (int i = 0; i < kInts; ++i) w->WriteInt(i - 5);
    w->EndEntry();
    w->EndChunk();
    w->WriteStr("after");
    w->EndEntry();
    w->BeginEntry("f");
    w->WriteFloatArray(f.data(), kFloats);
    w->WriteInt(1);
  });
  Bytes inner;
  inner.U32(1).Key("i").U32(1).Run(1, kInts);
  for (int i = 0; i < kInts; ++i) inner.U32(static_cast<uint32_t>(i - 5));
  Bytes top;
  // The chunk's length is 18 bytes of counts, key and run header plus 4 * 40000 for the ints,
  // 160018 in all. It is known only after the ints are written, and the string run behind it must
  // still follow directly.
  top.U32(2).Key("c").U32(2).Run(4, 1).Chunk(inner).Run(3, 1).U32(5).Raw("after");
  top.Key("f").U32(2).Run(2, kFloats);
  for (int i = 0; i < kFloats; ++i) top.F32(static_cast<float>(i) * 0.5f);
  top.Run(1, 1).U32(1);
  EXPECT_EQ(got, File(top));
}

// An unread chunk is stepped over by its length: its content is never looked at.
TEST(SnkBin, UnreadChunksAreSkippedByLength) {
  Bytes garbage;
  // Read as an entry count, this value would fail with bad_count, so the test passes only if the
  // reader jumps over the 16 bytes.
  garbage.U32(0xffffffffu).Raw("not an entry");
  Bytes top;
  top.U32(2);
  top.Key("skip").U32(2).Run(4, 2).Chunk(garbage).Chunk(garbage).Run(1, 1).U32(5);
  top.Key("keep").U32(1).Run(1, 1).U32(6);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(File(top));
  EXPECT_EQ(r->ReadKey().GetStd(), "skip");
  // No value was read, so this passes two chunks and then the int run behind them.
  r->EndEntry();
  EXPECT_EQ(r->ReadKey().GetStd(), "keep");
  EXPECT_EQ(r->ReadInt(), 6);
  r->Finish();
}

TEST(SnkBin, EndChunkSkipsUnreadEntries) {
  Bytes inner;
  inner.U32(2).Key("x").U32(1).Run(1, 1).U32(1).Key("y").U32(1).Run(3, 1).U32(1).Raw("z");
  Bytes top;
  top.U32(1).Key("c").U32(2).Run(4, 1).Chunk(inner).Run(1, 1).U32(9);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(File(top));
  r->ReadKey();
  r->BeginChunk();
  EXPECT_EQ(r->ReadKey().GetStd(), "x");
  // The entry "x" is still open with its int unread, and "y" has not been started. Both are
  // passed, and reading goes on in the outer entry at 9.
  r->EndChunk();
  EXPECT_EQ(r->ReadInt(), 9);
  r->Finish();
}

struct FailCase {
  const char* name;
  std::string bytes;
  const char* code;
  const char* place;
};

// Lets the test library print a case by its name. It is found through the argument's type, so it
// must stay in the namespace of FailCase.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SnkBinFail : public testing::TestWithParam<FailCase> {};

// Reading the whole file fails with the code at the byte offset, saying what was
// expected, and allocates nothing the file's size does not justify.
TEST_P(SnkBinFail, FailsWithOffsetAndReason) {
  const FailCase& c = GetParam();
  try {
    qel_CUtilSnkWork::CopySeq(Reader(c.bytes).Get(), nullptr);
    FAIL() << "no failure";
  } catch (const qel_CUtilMsg& msg) {
    EXPECT_EQ(msg.GetCode().GetStd(), c.code) << msg.GetText().GetStd();
    EXPECT_EQ(msg.GetInfo(0).GetStd(), c.place) << msg.GetText().GetStd();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the word.
    EXPECT_EQ(msg.GetText().GetStd().rfind("Expected ", 0), 0u) << msg.GetText().GetStd();
  }
}

const char* kSyntax = "util/snk/util_snk.syntax";
const char* kTrunc = "util/snk/util_snk.truncated";
const char* kCount = "util/snk/util_snk.bad_count";

// Wraps the runs in a single entry with the key "a", so the first run header lies at 12 + 4 + 5 +
// 4 = 25 and its first value at 30. The run count is passed separately so that it can disagree
// with the runs.
Bytes OneEntry(const Bytes& runs, uint32_t run_cnt) {
  Bytes b;
  b.U32(1).Key("a").U32(run_cnt).Raw(runs.s);
  return b;
}

// Works from the inside out: starts with an empty body and wraps it depth times as the sole chunk
// of an entry, so the file holds depth nested chunks below the top level.
std::string Deep(int depth) {
  Bytes b;
  b.U32(0);
  for (int i = 0; i < depth; ++i) {
    Bytes outer;
    outer.U32(1).Key("a").U32(1).Run(4, 1).Chunk(b);
    b = outer;
  }
  return File(b);
}

// A place names the field found wrong: a length or count that cannot fit is reported where it is
// stored, bad content where the content starts. For value_count_too_large, 0x40000000 floats of 4
// bytes make 2^32 bytes, which would wrap to 0 in 32 bits and seem to fit. In string_zero_byte the
// string starts at 34, so its zero byte is at 35. The case names become test names, so they must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Broken, SnkBinFail,
    testing::Values(
        FailCase{"magic_only", std::string(kMagic, 8), kTrunc, "b.bin:@8"},
        FailCase{"length_past_the_end", std::string(kMagic, 8) + Bytes().U32(100).U32(0).s, kTrunc, "b.bin:@8"},
        FailCase{"trailing_bytes", File(Bytes().U32(0)) + "x", kSyntax, "b.bin:@8"},
        FailCase{"no_entry_count", File(Bytes()), kTrunc, "b.bin:@12"},
        FailCase{"entry_count_too_large", File(Bytes().U32(0xffffffffu)), kCount, "b.bin:@12"},
        FailCase{"empty_key", File(Bytes().U32(1).U32(0).U32(0)), kSyntax, "b.bin:@20"},
        FailCase{"key_length_too_large", File(Bytes().U32(1).U32(0xfffffff0u).U32(0)), kCount, "b.bin:@16"},
        FailCase{"key_not_a_name", File(Bytes().U32(1).Key("1x").U32(0)), kSyntax, "b.bin:@20"},
        FailCase{"run_count_too_large", File(Bytes().U32(1).Key("a").U32(1000)), kCount, "b.bin:@21"},
        FailCase{"run_type_unknown", File(OneEntry(Bytes().Run(9, 1).U32(0), 1)), kSyntax, "b.bin:@25"},
        FailCase{"run_empty", File(OneEntry(Bytes().Run(1, 0).U32(0), 1)), kSyntax, "b.bin:@25"},
        FailCase{"run_same_type_twice", File(OneEntry(Bytes().Run(1, 1).U32(0).Run(1, 1).U32(0), 2)), kSyntax,
                 "b.bin:@34"},
        FailCase{"value_count_too_large", File(OneEntry(Bytes().Run(2, 0x40000000u).U32(0), 1)), kCount,
                 "b.bin:@25"},
        FailCase{"run_header_cut", File(OneEntry(Bytes().Run(1, 1).U32(0).U8(2), 2)), kTrunc, "b.bin:@34"},
        FailCase{"string_length_too_large", File(OneEntry(Bytes().Run(3, 1).U32(0x7fffffffu), 1)), kCount,
                 "b.bin:@30"},
        FailCase{"string_zero_byte", File(OneEntry(Bytes().Run(3, 1).U32(3).Raw(std::string("a\0b", 3)), 1)),
                 kSyntax, "b.bin:@35"},
        FailCase{"chunk_length_too_large", File(OneEntry(Bytes().Run(4, 1).U32(1000).U32(0), 1)), kCount,
                 "b.bin:@30"},
        FailCase{"chunk_length_too_small", File(OneEntry(Bytes().Run(4, 1).U32(2).U32(0), 1)), kCount, "b.bin:@30"},
        FailCase{"chunk_longer_than_its_entries",
                 File(OneEntry(Bytes().Run(4, 1).Chunk(Bytes().U32(0).Raw("pad")), 1)), kSyntax, "b.bin:@38"},
        FailCase{"chunk_entry_count_too_large", File(OneEntry(Bytes().Run(4, 1).Chunk(Bytes().U32(5)), 1)), kCount,
                 "b.bin:@34"}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// The 256th chunk level reads; one more fails where it begins, whether it is entered or
// (being inside the levels entered) reached by a full read.
TEST(SnkBin, NestingStopsAfter256Levels) {
  EXPECT_NO_THROW(qel_CUtilSnkWork::CopySeq(Reader(Deep(256)).Get(), nullptr));
  try {
    qel_CUtilSnkWork::CopySeq(Reader(Deep(257)).Get(), nullptr);
    FAIL() << "no failure";
  } catch (const qel_CUtilMsg& msg) {
    EXPECT_EQ(msg.GetCode().GetStd(), "util/snk/util_snk.too_deep");
    // each level above adds its entry count, key, run count and run header (18 bytes)
    // and the chunk's length (4 bytes) in front
    EXPECT_EQ(msg.GetInfo(0).GetStd(), "b.bin:@" + std::to_string(12 + 256 * 22 + 18));
  }
}

TEST(SnkBin, ReadsOfTheWrongKindFail) {
  Bytes top;
  // A float followed by a string gives each case below a wrong kind to run into, at once or after
  // reading on.
  top.U32(1).Key("a").U32(2).Run(2, 1).F32(1.5f).Run(3, 1).U32(1).Raw("s");
  struct Case {
    void (*op)(qel_CUtilSnkSeqRead*);
    const char* code;
    const char* what;
  };
  const Case cases[] = {
      {[](qel_CUtilSnkSeqRead* r) { r->ReadInt(); }, "util/snk/util_snk.wrong_type",
       "Expected an int value, found a float value."},
      {[](qel_CUtilSnkSeqRead* r) { r->BeginChunk(); }, "util/snk/util_snk.wrong_type",
       "Expected a chunk, found a float value."},
      {[](qel_CUtilSnkSeqRead* r) {
         r->ReadFloat();
         r->ReadFloat();
       },
       "util/snk/util_snk.wrong_type", "Expected a float value, found a string."},
      {[](qel_CUtilSnkSeqRead* r) {
         r->ReadFloat();
         r->ReadStr();
         r->ReadStr();
       },
       "util/snk/util_snk.past_end", "Expected a string, found the end of the entry."},
      {[](qel_CUtilSnkSeqRead* r) {
         r->EndEntry();
         r->ReadKey();
       },
       "util/snk/util_snk.past_end", "Expected a key, found the end of the file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = Reader(File(top));
    // Each case gets a fresh reader standing at the first value of "a", so a failed read cannot
    // affect the next case.
    r->ReadKey();
    try {
      c.op(r.Get());
      // Returns from the whole test, so the cases after one that does not throw are not run.
      FAIL() << "no failure";
    } catch (const qel_CUtilMsg& msg) {
      EXPECT_EQ(msg.GetCode().GetStd(), c.code);
      EXPECT_EQ(msg.GetSubstText().GetStd(), c.what);
    }
  }
}

}  // namespace
