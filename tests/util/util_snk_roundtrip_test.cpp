// Property tests of both encodings: random trees read back equal, and every prefix of a file fails cleanly or reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"

namespace {

using Chunk = qel_CUtilSnkChunk;
using Value = qel_CUtilSnkValue;

// Random trees with every value type, extreme floats, every string byte but zero,
// empty chunks and entries, repeated keys, and now and then deep nesting.
class TreeGen {
 public:
  // The standard fixes the output of std::mt19937 for a given seed, so a case that fails for one
  // seed builds the same tree again on the next run.
  explicit TreeGen(uint32_t seed) : m_Rng(seed) {}

  qel_CUtilPtr<Chunk> Make() { return MakeChunk(0); }

  // a chunk value that nests exactly this many levels
  static qel_CUtilPtr<Chunk> Chain(int levels) {
    // The innermost level is an empty chunk. Chain(3) is a chunk whose "n" holds a chunk whose "n"
    // holds an empty one.
    qel_CUtilPtr<Chunk> c = qel_MakePtr<Chunk>();
    if (levels <= 1) return c;
    qel_CUtilSnkEntry e;
    e.key = "n";
    Value v;
    v.type = Value::CHUNK;
    v.chunk = Chain(levels - 1);
    e.value_array.push_back(v);
    c->entry_array.push_back(e);
    return c;
  }

 private:
  // Draws from 0 to n - 1, so n must not be zero. Next(4) == 0 is the idiom for "one time in
  // four".
  uint32_t Next(uint32_t n) { return static_cast<uint32_t>(m_Rng() % n); }

  qel_CUtilPtr<Chunk> MakeChunk(int depth) {
    static const char* const kKeys[] = {"a", "key", "inf", "nan", "_x9", "vertex_array"};
    qel_CUtilPtr<Chunk> c = qel_MakePtr<Chunk>();
    // Up to 11 entries at the top and up to 4 below. A draw of zero is what makes empty chunks.
    uint32_t entries = Next(depth == 0 ? 12 : 5);
    for (uint32_t k = 0; k < entries; ++k) {
      qel_CUtilSnkEntry e;
      // Three keys in four come from a list of six, so repeats are common. Each key starts with a
      // letter or '_', because the writer refuses anything else; "inf" and "nan" are there because
      // they also spell float values.
      e.key = Next(4) == 0 ? "k" + std::to_string(m_Rng()) : kKeys[Next(6)];
      // Zero runs leave an entry without values. Neighbouring runs may draw the same type and then
      // read back as one longer run.
      uint32_t runs = Next(5);
      for (uint32_t r = 0; r < runs; ++r) {
        // From depth 4 on only the first three enumerators can be drawn. This ends the recursion,
        // and it relies on CHUNK having the value 3.
        Value::Type type = static_cast<Value::Type>(Next(depth < 4 ? 4 : 3));
        // Usually 1 to 4 values, but one run in four may have up to 40, enough to pass the 16
        // values after which the text writer breaks a line.
        uint32_t cnt = type == Value::CHUNK ? 1 + Next(2) : 1 + Next(Next(4) == 0 ? 40 : 4);
        for (uint32_t i = 0; i < cnt; ++i) e.value_array.push_back(MakeValue(type, depth));
      }
      c->entry_array.push_back(e);
    }
    // Added at the top level only: a chain of qel_SNK_MAX_DEPTH levels placed any deeper would go
    // past the nesting limit and could not be written.
    if (depth == 0 && Next(3) == 0) {
      qel_CUtilSnkEntry e;
      e.key = "deep";
      Value v;
      v.type = Value::CHUNK;
      v.chunk = Chain(static_cast<int>(Next(2) == 0 ? qel_SNK_MAX_DEPTH : 1 + Next(40)));
      e.value_array.push_back(v);
      c->entry_array.push_back(e);
    }
    return c;
  }

  // Sets only the member that belongs to the type; ExpectSame likewise compares no other. A CHUNK
  // goes back into MakeChunk one level deeper.
  Value MakeValue(Value::Type type, int depth) {
    static const int32_t kInts[] = {0, -1, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    // The literal 16777217 has no exact float and is stored as 16777216. The draw below uses the
    // length of this table, 14, as a plain number, so the two must change together.
    static const float kFloats[] = {0.0f,
                                    -0.0f,
                                    1.0f,
                                    0.1f,
                                    -2.5e-3f,
                                    16777217.0f,
                                    std::numeric_limits<float>::denorm_min(),
                                    -std::numeric_limits<float>::denorm_min() * 3,
                                    std::numeric_limits<float>::min(),
                                    std::numeric_limits<float>::max(),
                                    -std::numeric_limits<float>::max(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN()};
    Value v;
    v.type = type;
    switch (type) {
      case Value::INT:
        v.i = Next(2) ? kInts[Next(5)] : static_cast<int32_t>(m_Rng());
        break;
      case Value::FLOAT:
        // Raw random bits also give subnormals and NaNs with arbitrary payloads, which is why the
        // comparison has a nan_payload switch.
        v.f = Next(2) ? kFloats[Next(14)] : std::bit_cast<float>(static_cast<uint32_t>(m_Rng()));
        break;
      case Value::STR: {
        // One string in sixteen has 100 to 599 bytes, the others 0 to 11, so empty strings occur
        // too.
        uint32_t len = Next(16) == 0 ? 100 + Next(500) : Next(12);
        std::string s;
        // The range is 1 to 255, since the text reader rejects a zero byte within a string.
        for (uint32_t i = 0; i < len; ++i) s += static_cast<char>(1 + Next(255));
        if (Next(8) == 0) {
          for (int b = 1; b < 256; ++b) s += static_cast<char>(b);
        }
        v.s = qel_CUtilStr(std::move(s));
        break;
      }
      case Value::CHUNK:
        v.chunk = MakeChunk(depth + 1);
        break;
    }
    return v;
  }

  // Every draw advances this one state, so adding, removing or reordering a draw changes the trees
  // of all seeds, including seed 3, whose size the truncation test checks.
  std::mt19937 m_Rng;
};

// Finish has to come before GetData, because the writer collects output in blocks and the tail
// would still be missing.
std::string Encode(const Chunk* tree, int flags) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("o");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
  qel_CUtilSnkWork::WriteChunk(w.Get(), tree);
  w->Finish();
  return out->GetData();
}

qel_CUtilPtr<qel_CUtilMemInStream> In(const std::string& bytes) { return qel_MakePtr<qel_CUtilMemInStream>("f", bytes); }

// The tree as the sequential reader gives it, runs of ints taken in bulk and
// everything else value by value, the counts checked against what is read.
void SeqLevel(qel_CUtilSnkSeqRead* r, Chunk* c) {
  // Handles one level and calls itself for each chunk. The ASSERT macros need a function returning
  // void, so the tree is handed back through c.
  while (r->GetRestEntryCnt() > 0) {
    // The reference stays valid during the recursion, which appends to the new chunk's array and
    // not to this one.
    qel_CUtilSnkEntry& e = c->entry_array.emplace_back();
    e.key = r->ReadKey();
    for (;;) {
      Value v;
      // The float count includes ints, because ReadFloat accepts them, so ints have to be taken
      // first or they would come back as FLOAT. For 1 2 3.5 4 the counts are 2 and 4; after the
      // bulk read they are 0 and 2, and 3.5 is next.
      int ints = r->GetRestIntCnt();
      int floats = r->GetRestFloatCnt();
      ASSERT_GE(floats, ints);
      if (ints > 0) {
        std::vector<int> buf(static_cast<size_t>(ints));
        r->ReadIntArray(buf.data(), ints);
        for (int i : buf) {
          v.type = Value::INT;
          v.i = i;
          e.value_array.push_back(v);
        }
        ASSERT_EQ(r->GetRestFloatCnt(), floats - ints);
        continue;
      }
      if (floats > 0) {
        v.type = Value::FLOAT;
        v.f = r->ReadFloat();
        ASSERT_EQ(r->GetRestFloatCnt(), floats - 1);
      } else if (int strs = r->GetRestStrCnt(); strs > 0) {
        v.type = Value::STR;
        v.s = r->ReadStr();
        ASSERT_EQ(r->GetRestStrCnt(), strs - 1);
      } else if (int chunks = r->GetRestChunkCnt(); chunks > 0) {
        v.type = Value::CHUNK;
        v.chunk = qel_MakePtr<Chunk>();
        // Between BeginChunk and EndChunk the counts describe the inner level. Only after EndChunk
        // do they speak of this entry again, as the check below needs.
        r->BeginChunk();
        SeqLevel(r, v.chunk.Get());
        r->EndChunk();
        ASSERT_EQ(r->GetRestChunkCnt(), chunks - 1);
      } else {
        break;
      }
      e.value_array.push_back(v);
    }
    r->EndEntry();
  }
}

// Lets a qel_CUtilMsg thrown for broken input pass to the caller, which the truncation test counts
// on.
qel_CUtilPtr<Chunk> ReadSeq(const std::string& bytes) {
  qel_CUtilPtr<qel_CUtilMemInStream> in = In(bytes);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
  qel_CUtilPtr<Chunk> c = qel_MakePtr<Chunk>();
  SeqLevel(r.Get(), c.Get());
  r->Finish();
  return c;
}

// Bit for bit, but a NaN read from text only needs to be a NaN.
void ExpectSame(const Chunk* a, const Chunk* b, bool nan_payload, const std::string& path = "") {
  // Sizes are compared first, since the loops index both arrays with the same i and k.
  ASSERT_EQ(a->entry_array.size(), b->entry_array.size()) << path;
  for (size_t i = 0; i < a->entry_array.size(); ++i) {
    const qel_CUtilSnkEntry& ea = a->entry_array[i];
    const qel_CUtilSnkEntry& eb = b->entry_array[i];
    // The path grows with each level: "/0:a#1/2:key" is entry 2, named key, in the chunk that is
    // value 1 of entry 0, named a.
    std::string here = path + "/" + std::to_string(i) + ":" + ea.key.GetStd();
    ASSERT_EQ(ea.key.GetStd(), eb.key.GetStd()) << here;
    ASSERT_EQ(ea.value_array.size(), eb.value_array.size()) << here;
    for (size_t k = 0; k < ea.value_array.size(); ++k) {
      const Value& va = ea.value_array[k];
      const Value& vb = eb.value_array[k];
      std::string at = here + "#" + std::to_string(k);
      ASSERT_EQ(va.type, vb.type) << at;
      switch (va.type) {
        case Value::INT:
          ASSERT_EQ(va.i, vb.i) << at;
          break;
        case Value::FLOAT:
          if (std::isnan(va.f) && !nan_payload) {
            ASSERT_TRUE(std::isnan(vb.f)) << at;
          } else {
            // Comparing bits tells -0.0 from 0.0, which == calls equal, and lets a NaN match
            // itself, which == never does.
            ASSERT_EQ(std::bit_cast<uint32_t>(va.f), std::bit_cast<uint32_t>(vb.f)) << at << " " << va.f;
          }
          break;
        case Value::STR:
          ASSERT_EQ(va.s.GetStd(), vb.s.GetStd()) << at;
          break;
        case Value::CHUNK:
          ExpectSame(va.chunk.Get(), vb.chunk.Get(), nan_payload, at);
          break;
      }
    }
  }
}

struct RoundCase {
  uint32_t seed;
  int flags;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundCase.
void PrintTo(const RoundCase& c, std::ostream* os) {
  *os << (c.flags == qel_SNK_BINARY ? "binary " : "text ") << c.seed;
}

class SnkRoundTrip : public testing::TestWithParam<RoundCase> {};

TEST_P(SnkRoundTrip, WhatIsWrittenReadsBackTheSame) {
  qel_CUtilPtr<Chunk> tree = TreeGen(GetParam().seed).Make();
  int flags = GetParam().flags;
  bool binary = flags == qel_SNK_BINARY;
  std::string bytes = Encode(tree.Get(), flags);
  ASSERT_EQ(qel_CUtilSnkWork::IsBinary(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), binary);
  // Only binary is held to the exact NaN bits; text writes each NaN as the bare word nan.
  ExpectSame(tree.Get(), ReadSeq(bytes).Get(), binary);
  qel_CUtilPtr<qel_CUtilMemInStream> in = In(bytes);
  ExpectSame(tree.Get(), qel_CUtilSnkWork::ReadStreamSimple(nullptr, "", in.Get(), false).Get(), binary);
  // the other encoding carries the same tree, and converting back gives the same bytes
  // (a text file's NaNs are already plain)
  int other = binary ? qel_SNK_TEXT : qel_SNK_BINARY;
  qel_CUtilPtr<qel_CUtilMemOutStream> mid = qel_MakePtr<qel_CUtilMemOutStream>("m");
  qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true).Get(),
                            qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", mid.Get(), other).Get());
  // One of the two steps went through text whichever encoding came first, so NaN payloads are not
  // compared.
  ExpectSame(tree.Get(), ReadSeq(mid->GetData()).Get(), false);
  // Starting from binary, the way through text would lose NaN payloads, so identical bytes can be
  // demanded only when the start was text.
  if (!binary) {
    qel_CUtilPtr<qel_CUtilMemInStream> mid_in = In(mid->GetData());
    qel_CUtilPtr<qel_CUtilMemOutStream> back = qel_MakePtr<qel_CUtilMemOutStream>("b");
    qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", mid_in.Get(), true).Get(),
                              qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", back.Get(), flags).Get());
    EXPECT_EQ(back->GetData(), bytes);
  }
}

std::vector<RoundCase> RoundCases() {
  std::vector<RoundCase> v;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    v.push_back({seed, qel_SNK_TEXT});
    v.push_back({seed, qel_SNK_BINARY});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SnkRoundTrip, testing::ValuesIn(RoundCases()),
                         [](const testing::TestParamInfo<RoundCase>& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, as in text_1 or binary_12.
                           return std::string(info.param.flags == qel_SNK_BINARY ? "binary_" : "text_") +
                                  std::to_string(info.param.seed);
                         });

TEST(SnkRoundTripEdge, EmptyTreeAndEmptyParts) {
  for (int flags : {qel_SNK_TEXT, qel_SNK_BINARY}) {
    SCOPED_TRACE(flags);
    qel_CUtilPtr<Chunk> empty = qel_MakePtr<Chunk>();
    ExpectSame(empty.Get(), ReadSeq(Encode(empty.Get(), flags)).Get(), true);
    qel_CUtilPtr<Chunk> parts = qel_MakePtr<Chunk>();
    // Entries 0 and 2 stay without values and share the key "e", so this covers both empty entries
    // and a repeated key. Entry 1 holds two empty chunks in a row.
    parts->entry_array.resize(3);
    parts->entry_array[0].key = "e";
    parts->entry_array[1].key = "c";
    parts->entry_array[2].key = "e";
    Value v;
    v.type = Value::CHUNK;
    v.chunk = qel_MakePtr<Chunk>();
    parts->entry_array[1].value_array = {v, v};
    ExpectSame(parts.Get(), ReadSeq(Encode(parts.Get(), flags)).Get(), true);
  }
}

// Every proper prefix of a valid file either fails with a message or, for a text cut
// at a token boundary, reads. A binary file's length makes every cut fail (a cut
// within the magic is text, and fails unless empty).
TEST(SnkTruncation, EveryPrefixFailsCleanlyOrReads) {
  // Each prefix is read twice from its start, so the cost grows with the square of the file size;
  // cutting the tree to six entries keeps that small.
  qel_CUtilPtr<Chunk> tree = TreeGen(3).Make();
  while (tree->entry_array.size() > 6) tree->entry_array.pop_back();
  for (int flags : {qel_SNK_TEXT, qel_SNK_BINARY}) {
    std::string bytes = Encode(tree.Get(), flags);
    // Guards the test itself: if a change to TreeGen made this tree tiny, the loop would prove
    // little.
    ASSERT_GT(bytes.size(), 200u);
    int failed = 0;
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(std::to_string(flags) + " prefix " + std::to_string(n));
      std::string prefix = bytes.substr(0, n);
      bool seq_ok = true;
      try {
        ReadSeq(prefix);
      } catch (const qel_CUtilMsg&) {
        // Only qel_CUtilMsg counts as a clean failure. An exception of another type leaves the
        // test body and fails it.
        seq_ok = false;
        ++failed;
      }
      bool tree_ok = true;
      try {
        qel_CUtilPtr<qel_CUtilMemInStream> in = In(prefix);
        qel_CUtilSnkWork::ReadStreamSimple(nullptr, "", in.Get(), false);
      } catch (const qel_CUtilMsg&) {
        tree_ok = false;
      }
      EXPECT_EQ(seq_ok, tree_ok);
      // The empty prefix is left out because zero bytes are a valid, empty text file.
      if (flags == qel_SNK_BINARY && n > 0) {
        EXPECT_FALSE(seq_ok);
      }
    }
    EXPECT_GT(failed, 0);
  }
}

}  // namespace
