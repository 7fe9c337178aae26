// Tests of the chunk tree and the extractor: values by key, defaults, infos, and every failure and report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_msg.h"
#include "util/snk/util_snk.h"

namespace {

// Loads a short text as a chunk tree, extracts values by key and checks the results together with
// the messages reported on the way. The constructor hooks a recorder to the message handler, Load
// parses the text and assigns the tree to the extractor, and Fails runs one extraction that has to
// throw and hands back its report. Handler, recorder, tree and extractor are shared by a test's
// steps, so reports pile up over its calls. Load has to come before the extractor is used. The
// last two tests do without the fixture, to cover a missing chunk and a failing read.
class SnkExtract : public testing::Test {
 protected:
  SnkExtract() { handler->RegisterBack(cap.Get()); }

  // the text as a tree, assigned to the extractor
  void Load(const std::string& text, int flags = qel_SNK_TEXT) {
    std::string bytes = text;
    // Turns the text into binary first, so a test can state its input as text for both encodings.
    // This step gets no handler and so adds nothing to the recorded reports.
    if (flags == qel_SNK_BINARY) {
      qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("c.txt", text);
      qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("c.bin");
      qel_CUtilSnkWork::CopySeq(qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true).Get(),
                                qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags).Get());
      bytes = out->GetData();
    }
    // The stream keeps the name c.txt for binary bytes too, so places then read c.txt:@ and an
    // offset.
    qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("c.txt", bytes);
    tree = qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", in.Get(), false);
    ex.Assign(handler.Get(), tree.Get());
  }

  // runs the extraction, which must fail with kind 3 and the code; gives the report
  template <class F>
  qel_TestReport Fails(F extraction, const char* code) {
    // Reports from earlier steps of the test stay in the recorder, so the check is for exactly one
    // more than before.
    size_t before = cap->reports.size();
    try {
      extraction();
      // The fatal macros return without a value and cannot be used in a function that returns a
      // report, hence the non-fatal one.
      ADD_FAILURE() << "no failure";
    } catch (const qel_CUtilMsg& msg) {
      EXPECT_EQ(msg.GetCode().GetStd(), code);
    }
    if (cap->reports.size() != before + 1) {
      ADD_FAILURE() << "reports: " << cap->reports.size() - before;
      return {};
    }
    EXPECT_EQ(cap->reports.back().kind, qel_MSG_THROW);
    return cap->reports.back();
  }

  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_TestRecorder> cap = qel_MakePtr<qel_TestRecorder>();
  qel_CUtilPtr<qel_CUtilSnkChunk> tree;
  qel_CUtilSnkExtract ex;
};

TEST_F(SnkExtract, TreeKeepsEntriesValuesAndPlaces) {
  // The first entry runs on over the line break, since values belong to it until the next key. The
  // second "a" is kept as an entry of its own; repeats matter only on extraction.
  Load("a: 1 2.5\n  \"s\" { b: }\na:");
  ASSERT_EQ(tree->entry_array.size(), 2u);
  EXPECT_EQ(tree->place.GetStd(), "c.txt");
  const qel_CUtilSnkEntry& e = tree->entry_array[0];
  EXPECT_EQ(e.key.GetStd(), "a");
  EXPECT_EQ(e.place.GetStd(), "c.txt:1:1");
  ASSERT_EQ(e.value_array.size(), 4u);
  EXPECT_EQ(e.value_array[0].type, qel_CUtilSnkValue::INT);
  EXPECT_EQ(e.value_array[0].i, 1);
  EXPECT_EQ(e.value_array[1].type, qel_CUtilSnkValue::FLOAT);
  EXPECT_EQ(e.value_array[1].f, 2.5f);
  EXPECT_EQ(e.value_array[1].place.GetStd(), "c.txt:1:6");
  EXPECT_EQ(e.value_array[2].s.GetStd(), "s");
  EXPECT_EQ(e.value_array[2].place.GetStd(), "c.txt:2:3");
  ASSERT_EQ(e.value_array[3].type, qel_CUtilSnkValue::CHUNK);
  EXPECT_EQ(e.value_array[3].chunk->place.GetStd(), "c.txt:2:7");
  EXPECT_EQ(e.value_array[3].chunk->entry_array[0].key.GetStd(), "b");
  EXPECT_TRUE(tree->entry_array[1].value_array.empty());
}

TEST_F(SnkExtract, ExtractsEveryKindOfValue) {
  // The keys are "on" at column 1, "s" at 33 and "sa" at 40, which puts their first values at
  // columns 36 and 44, the infos expected below.
  Load("on: 1 off: 0 f: 2.5 fi: 3 i: -4 s: \"x\" sa: \"p\" \"q\" fa: 1 2.5 -3 ca: { k: 1 } { }");
  EXPECT_TRUE(ex.ExtractBool("on", false, false));
  // The default is the opposite of the stored value, so getting the default back by mistake would
  // show.
  EXPECT_FALSE(ex.ExtractBool("off", false, true));
  EXPECT_EQ(ex.ExtractFloat("f", false, 0), 2.5f);
  // An int is accepted where a float is asked for; the reverse fails, as the wrong-type test
  // shows.
  EXPECT_EQ(ex.ExtractFloat("fi", false, 0), 3.0f);
  EXPECT_EQ(ex.ExtractInt("i", false, 0), -4);
  qel_CUtilStr info, value;
  ex.ExtractStr("s", false, "", info, value);
  EXPECT_EQ(value.GetStd(), "x");
  EXPECT_EQ(info.GetStd(), "c.txt:1:36");
  qel_CUtilArray<qel_CUtilStr> sa;
  ex.ExtractStrArray("sa", false, info, sa);
  ASSERT_EQ(sa.GetCnt(), 2);
  EXPECT_EQ(sa[1].GetStd(), "q");
  EXPECT_EQ(info.GetStd(), "c.txt:1:44");
  qel_CUtilArray<float> fa;
  ex.ExtractFloatArray("fa", false, fa);
  ASSERT_EQ(fa.GetCnt(), 3);
  EXPECT_EQ(fa[2], -3.0f);
  qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> ca;
  ex.ExtractChunkArray("ca", false, ca);
  ASSERT_EQ(ca.GetCnt(), 2);
  EXPECT_EQ(ca[0]->entry_array[0].key.GetStd(), "k");
  EXPECT_TRUE(ca[1]->entry_array.empty());
  ex.CheckForUnknown();
  EXPECT_TRUE(cap->reports.empty());
}

TEST_F(SnkExtract, BinaryInfosAreByteOffsets) {
  Load("s: \"x\" sa: \"p\"", qel_SNK_BINARY);
  qel_CUtilStr info, value;
  ex.ExtractStr("s", false, "", info, value);
  EXPECT_EQ(value.GetStd(), "x");
  // The body starts at 12; entry count, key, run count and run header take 4 + 5 + 4 + 5 bytes, so
  // the value is at 30. It takes 5 bytes, and the next entry needs 6 + 4 + 5 before its value at
  // 50.
  EXPECT_EQ(info.GetStd(), "c.txt:@30");
  qel_CUtilArray<qel_CUtilStr> sa;
  ex.ExtractStrArray("sa", false, info, sa);
  EXPECT_EQ(info.GetStd(), "c.txt:@50");
}

TEST_F(SnkExtract, MissingOptionalKeysGiveDefaults) {
  Load("other: 1");
  EXPECT_TRUE(ex.ExtractBool("b", true, true));
  EXPECT_EQ(ex.ExtractFloat("f", true, 1.5f), 1.5f);
  EXPECT_EQ(ex.ExtractInt("i", true, 7), 7);
  EXPECT_EQ(ex.ExtractStr("s", true, "dflt").GetStd(), "dflt");
  // Starts with old content to show that a missing key clears the info instead of leaving it; the
  // arrays below are filled first for the same reason.
  qel_CUtilStr info = "old", value;
  ex.ExtractStr("s", true, "d", info, value);
  EXPECT_TRUE(info.IsEmpty());
  EXPECT_EQ(value.GetStd(), "d");
  qel_CUtilArray<qel_CUtilStr> sa;
  sa.InsertBack("stale");
  ex.ExtractStrArray("sa", true, info, sa);
  EXPECT_TRUE(sa.IsEmpty());
  EXPECT_TRUE(info.IsEmpty());
  qel_CUtilArray<float> fa;
  fa.InsertBack(1);
  ex.ExtractFloatArray("fa", true, fa);
  EXPECT_TRUE(fa.IsEmpty());
  EXPECT_TRUE(cap->reports.empty());
}

// An entry without values gives an empty array, its info the key's place.
TEST_F(SnkExtract, EmptyArrayEntryTakesTheKeysPlace) {
  Load("x: 1\n  sa:\nfa:");
  qel_CUtilStr info;
  qel_CUtilArray<qel_CUtilStr> sa;
  ex.ExtractStrArray("sa", false, info, sa);
  EXPECT_TRUE(sa.IsEmpty());
  EXPECT_EQ(info.GetStd(), "c.txt:2:3");
  qel_CUtilArray<float> fa;
  ex.ExtractFloatArray("fa", false, fa);
  EXPECT_TRUE(fa.IsEmpty());
}

TEST_F(SnkExtract, MissingRequiredKeyFailsInTheChunksPlace) {
  Load("pack: { other: 1 }");
  qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> ca;
  ex.ExtractChunkArray("pack", false, ca);
  qel_CUtilSnkExtract inner;
  inner.Assign(handler.Get(), ca[0].Get());
  qel_TestReport r = Fails([&] { inner.ExtractInt("packet_max_vert_cnt", false, 0); }, "util/snk/util_snk_extract.missing_key");
  // The context is the opening brace of the inner chunk, at column 7, not the start of the file or
  // of the entry "pack".
  EXPECT_EQ(r.context, "c.txt:1:7");
  EXPECT_EQ(r.text, "Expected an entry with the key 'packet_max_vert_cnt', found none.");
}

TEST_F(SnkExtract, WrongTypesFailNamingKeyAndValue) {
  // In the array entries the first value fits and the second does not, so the extraction must
  // check past the first one.
  Load("b2: 2 bf: 1.0 bs: \"1\" i: 1.5 f: \"x\" s: 3 sa: \"a\" 1 fa: 1 \"b\" ca: {} 2");
  const char* code = "util/snk/util_snk_extract.wrong_type";
  qel_CUtilStr info, value;
  qel_CUtilArray<qel_CUtilStr> sa;
  qel_CUtilArray<float> fa;
  qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>> ca;
  qel_TestReport r = Fails([&] { ex.ExtractBool("b2", false, false); }, code);
  // The context is the place of the chunk being extracted from, here the whole file; the place of
  // the bad value is in the text.
  EXPECT_EQ(r.context, "c.txt");
  EXPECT_EQ(r.text, "Expected the int 0 or 1 for the key 'b2', found the int 2 at c.txt:1:5.");
  r = Fails([&] { ex.ExtractBool("bf", false, false); }, code);
  // A float is refused for a bool even when it equals 1.
  EXPECT_EQ(r.text, "Expected the int 0 or 1 for the key 'bf', found a float value at c.txt:1:11.");
  Fails([&] { ex.ExtractBool("bs", false, false); }, code);
  r = Fails([&] { ex.ExtractInt("i", false, 0); }, code);
  EXPECT_EQ(r.text, "Expected an int value for the key 'i', found a float value at c.txt:1:26.");
  Fails([&] { ex.ExtractFloat("f", false, 0); }, code);
  Fails([&] { ex.ExtractStr("s", false, "", info, value); }, code);
  Fails([&] { ex.ExtractStrArray("sa", false, info, sa); }, code);
  Fails([&] { ex.ExtractFloatArray("fa", false, fa); }, code);
  r = Fails([&] { ex.ExtractChunkArray("ca", false, ca); }, code);
  EXPECT_EQ(r.text, "Expected chunks for the key 'ca', found the int 2 at c.txt:1:69.");
}

TEST_F(SnkExtract, ScalarKeysTakeExactlyOneValue) {
  Load("none:\nmany: 1 2");
  // The key is marked optional, yet this fails: optional covers a missing key, not one that is
  // there with the wrong number of values.
  qel_TestReport r = Fails([&] { ex.ExtractInt("none", true, 0); }, "util/snk/util_snk_extract.wrong_count");
  EXPECT_EQ(r.text, "Expected one value for the key 'none', found 0 at c.txt:1:1.");
  r = Fails([&] { ex.ExtractFloat("many", true, 0); }, "util/snk/util_snk_extract.wrong_count");
  EXPECT_EQ(r.text, "Expected one value for the key 'many', found 2 at c.txt:2:1.");
}

TEST_F(SnkExtract, RepeatedKeyIsReportedOnceAndTheFirstUsed) {
  Load("k: 1\nk: 2\nk: 3");
  EXPECT_EQ(ex.ExtractInt("k", false, 0), 1);
  // The second extraction gives the same value without new reports, so the two below both come
  // from the first call, one for each repeat.
  EXPECT_EQ(ex.ExtractInt("k", false, 0), 1);
  ASSERT_EQ(cap->reports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cap->reports[i].kind, qel_MSG_ERROR);
    EXPECT_EQ(cap->reports[i].code, "util/snk/util_snk_extract.repeated_key");
    EXPECT_EQ(cap->reports[i].text, "Expected the key 'k' once, found it again; the first one, at c.txt:1:1, is used.");
  }
  EXPECT_EQ(cap->reports[0].context, "c.txt:2:1");
  EXPECT_EQ(cap->reports[1].context, "c.txt:3:1");
  // Repeats of an extracted key do not count as unknown, so the number of reports stays at 2.
  ex.CheckForUnknown();
  EXPECT_EQ(cap->reports.size(), 2u);
}

TEST_F(SnkExtract, CheckForUnknownReportsEachEntryNotExtracted) {
  Load("known: 1\noptimise: 1\nknown2: 2\noptimise: 0");
  ex.ExtractInt("known", false, 0);
  ex.ExtractInt("known2", false, 0);
  // Asking for an optional key that is not there adds no report, neither here nor in the check
  // that follows.
  ex.ExtractInt("absent", true, 0);
  ex.CheckForUnknown();
  ASSERT_EQ(cap->reports.size(), 2u);
  EXPECT_EQ(cap->reports[0].kind, qel_MSG_ERROR);
  EXPECT_EQ(cap->reports[0].code, "util/snk/util_snk_extract.unknown_key");
  EXPECT_EQ(cap->reports[0].context, "c.txt:2:1");
  EXPECT_EQ(cap->reports[0].text, "Unknown key 'optimise'.");
  // Unlike a repeat of an extracted key, both entries of the same unknown key are reported, each
  // at its own place.
  EXPECT_EQ(cap->reports[1].context, "c.txt:4:1");
}

TEST(SnkExtractNone, NoChunkMeansEveryKeyIsMissing) {
  qel_CUtilSnkExtract ex;
  ex.Assign(nullptr, nullptr);
  EXPECT_EQ(ex.ExtractInt("a", true, 3), 3);
  // Without a handler there is nobody to report to, but the failure must still be thrown.
  EXPECT_THROW(ex.ExtractInt("a", false, 3), qel_CUtilMsg);
  ex.CheckForUnknown();
}

TEST(SnkTree, ReadFailureIsReportedThenThrown) {
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_TestRecorder> cap = qel_MakePtr<qel_TestRecorder>();
  handler->RegisterBack(cap.Get());
  // The text ends inside the chunk after nine characters, so the failure is placed at column 10,
  // where a further entry or the closing brace could have stood.
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("cfg.txt", "a: { b: 1");
  EXPECT_THROW(qel_CUtilSnkWork::ReadStreamSimple(handler.Get(), "", in.Get(), false), qel_CUtilMsg);
  ASSERT_EQ(cap->reports.size(), 1u);
  EXPECT_EQ(cap->reports[0].kind, qel_MSG_THROW);
  EXPECT_EQ(cap->reports[0].context, "cfg.txt:1:10");
}

}  // namespace
