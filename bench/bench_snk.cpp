// Benchmarks of chunk files: ten million floats and a deep tree of small chunks in each encoding, their copy, beside memcpy, to_chars and from_chars.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/snk/util_snk.h"

namespace {

constexpr int kFloatCnt = 10'000'000;
constexpr int kIntCnt = 1'000'000;
// the tree: every chunk has two children down to this depth (2^16 - 1 chunks)
constexpr int kTreeDepth = 16;

// Discards what is written, counting it.
class NullOut : public qel_CUtilOutStream {
 public:
  qel_CUtilStr GetName() const override { return "null"; }
  void Close() override {}
  void Write(const void* data, size_t size) override {
    // Makes the compiler treat the pointer as used, so the producing work is not dropped.
    benchmark::DoNotOptimize(data);
    m_Size += size;
  }
  size_t m_Size = 0;
};

const std::vector<float>& Floats() {
  // The first call fills the vector; later ones return the same data, so all benchmarks work on
  // equal values.
  static const std::vector<float> v = [] {
    std::vector<float> out(kFloatCnt);
    uint32_t x = 12345;
    for (float& f : out) {
      // The step wraps modulo 2^32. The value is a fraction below 1 times a power of two from 1 to
      // 8192 times 0.001, so it lies between 0 and about 8.192.
      x = x * 1664525u + 1013904223u;
      // magnitudes from 1e-3 to 1e4 with every mantissa pattern
      f = static_cast<float>(x >> 8) / 16777216.0f * static_cast<float>(1 << ((x >> 4) % 14)) * 1e-3f;
    }
    return out;
  }();
  return v;
}

// fill is a plain function pointer, so a lambda passed here must not capture anything.
std::string Encode(int flags, void (*fill)(qel_CUtilSnkSeqWrite*)) {
  qel_CUtilPtr<qel_CUtilMemOutStream> out = qel_MakePtr<qel_CUtilMemOutStream>("f");
  qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
  fill(w.Get());
  // The writer has to be finished before the stream's data is taken, or the encoding could be
  // incomplete.
  w->Finish();
  return out->GetData();
}

void FillFloats(qel_CUtilSnkSeqWrite* w) {
  w->BeginEntry("point_array");
  w->WriteFloatArray(Floats().data(), kFloatCnt);
  w->EndEntry();
}

// The first call encodes both files whichever one is asked for. Any flag other than qel_SNK_BINARY
// returns the text.
const std::string& FloatFile(int flags) {
  static const std::string text = Encode(qel_SNK_TEXT, FillFloats);
  static const std::string bin = Encode(qel_SNK_BINARY, FillFloats);
  return flags == qel_SNK_BINARY ? bin : text;
}

// The float texts the text writer writes, one blank between them.
const std::string& FloatTokens() {
  static const std::string s = [] {
    // Reserves 24 bytes per value, 240,000,000 in all, so the loop can write through a raw pointer
    // without growing the string. The surplus is cut off at the end.
    std::string out(static_cast<size_t>(kFloatCnt) * 24, ' ');
    char* p = out.data();
    for (float f : Floats()) {
      // Without a precision, to_chars writes the shortest text that reads back as the same float.
      char* q = std::to_chars(p, p + 24, f).ptr;
      // A value with neither point nor exponent gets ".0" appended, so 3 becomes "3.0", while
      // 1e-05 stays as it is.
      if (!std::memchr(p, '.', static_cast<size_t>(q - p)) && !std::memchr(p, 'e', static_cast<size_t>(q - p))) {
        *q++ = '.';
        *q++ = '0';
      }
      *q++ = ' ';
      p = q;
    }
    // The blank after the last value is kept. BM_FromChars relies on it when it steps one past
    // each number.
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
  }();
  return s;
}

// Call it after the loop, when iterations() is the full count. The factors are widened to 64 bits
// before they are multiplied.
void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// --- the baselines

void BM_Memcpy(benchmark::State& state) {
  const std::vector<float>& src = Floats();
  // The vector is zeroed here, so its memory is already in use before the timed copies start.
  std::vector<float> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied memory is read, so the copy cannot be removed.
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size() * sizeof(float));
}

// memcpy into a block allocated for the copy, as a writer that owns its output has to
void BM_MemcpyFreshBlock(benchmark::State& state) {
  const std::vector<float>& src = Floats();
  for (auto _ : state) {
    // Declared inside the loop, so allocating and freeing the block are both timed, unlike in
    // BM_Memcpy.
    qel_CUtilOwnArray<float> dst;
    dst.Alloc(static_cast<int>(src.size()));
    std::memcpy(dst.Get(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.Get());
    benchmark::ClobberMemory();
  }
  SetBytes(state, src.size() * sizeof(float));
}

void BM_ToChars(benchmark::State& state) {
  std::string buf(static_cast<size_t>(kFloatCnt) * 24, ' ');
  for (auto _ : state) {
    char* p = buf.data();
    for (float f : Floats()) {
      // The shortest float text fits well within 24 bytes, so the error code needs no check.
      p = std::to_chars(p, p + 24, f).ptr;
      *p++ = ' ';
    }
    benchmark::DoNotOptimize(p);
  }
  SetBytes(state, FloatTokens().size());
}

void BM_FromChars(benchmark::State& state) {
  const std::string& s = FloatTokens();
  std::vector<float> dst(kFloatCnt);
  for (auto _ : state) {
    const char* p = s.data();
    const char* end = p + s.size();
    float* d = dst.data();
    while (p < end) {
      // There is one token per element of dst, so d stays inside the vector.
      std::from_chars_result r = std::from_chars(p, end, *d++);
      // Steps over the blank; after the last token p equals end and the loop stops.
      p = r.ptr + 1;
    }
    benchmark::DoNotOptimize(dst.data());
  }
  SetBytes(state, s.size());
}

// --- ten million floats in one entry

void BM_WriteFloats(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    // A new sink per iteration starts its count at zero, so size ends up as the bytes of one file.
    qel_CUtilPtr<NullOut> out = qel_MakePtr<NullOut>();
    qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
    FillFloats(w.Get());
    w->Finish();
    // Read after Finish, so that the count covers the whole file.
    size = out->m_Size;
  }
  SetBytes(state, size);
}

// the loader's way: the count, then the values in bulk
void BM_ReadFloats(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  // Encoding happens before the loop and is not part of the time.
  const std::string& file = FloatFile(flags);
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  std::vector<float> dst(kFloatCnt);
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    r->ReadKey();
    // The file holds exactly kFloatCnt values, which is also the size of dst, so n fits.
    int n = r->GetRestFloatCnt();
    r->ReadFloatArray(dst.data(), n);
    r->EndEntry();
    r->Finish();
    benchmark::DoNotOptimize(dst.data());
  }
  SetBytes(state, file.size());
}

// value by value, asking the count before each
void BM_ReadFloatsEach(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  const std::string& file = FloatFile(flags);
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  std::vector<float> dst(kFloatCnt);
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    r->ReadKey();
    // The loop below is bounded by the file's count, kFloatCnt, so d does not run past dst.
    float* d = dst.data();
    while (r->GetRestFloatCnt() > 0) *d++ = r->ReadFloat();
    r->Finish();
    benchmark::DoNotOptimize(dst.data());
  }
  SetBytes(state, file.size());
}

// Copies what is written into one block kept from run to run, as a file's pages take it.
class CopyOut : public qel_CUtilOutStream {
 public:
  // Keeps a reference, so the string must outlive this object. The write position starts at 0, so
  // a new CopyOut overwrites the block from its beginning.
  explicit CopyOut(std::string& block) : m_Block(block) {}
  qel_CUtilStr GetName() const override { return "copy"; }
  void Close() override {}
  void Write(const void* data, size_t size) override {
    // Grows the block only when it is too short. Growing may move the data, so data() is fetched
    // afterwards.
    if (m_Block.size() < m_Size + size) m_Block.resize(m_Size + size);
    std::memcpy(m_Block.data() + m_Size, data, size);
    m_Size += size;
  }

 private:
  std::string& m_Block;
  size_t m_Size = 0;
};

// CopySeq of the binary float file, as trelvox-chunk runs it: check (write:0, no writer)
// and convert to binary (write:32768) into a block already in use
void BM_CopyFloats(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  // The source is the binary file whatever the argument says; the argument selects just the
  // output.
  const std::string& file = FloatFile(qel_SNK_BINARY);
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  // Sized to the input up front, so output of that size or less causes no resize in the timed
  // loop.
  std::string block(file.size(), '\0');
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    qel_CUtilPtr<CopyOut> out = qel_MakePtr<CopyOut>(block);
    qel_CUtilPtr<qel_CUtilSnkSeqWrite> w;
    // With argument 0 the writer pointer stays null and CopySeq runs without an output.
    if (flags) w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
    qel_CUtilSnkWork::CopySeq(r.Get(), w.Get());
    benchmark::DoNotOptimize(block.data());
  }
  SetBytes(state, file.size());
}

// a million ints read by the loop `while (GetRestIntCnt() > 0) ReadInt();`
void BM_ReadIntCountLoop(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  std::string file = Encode(flags, [](qel_CUtilSnkSeqWrite* w) {
    w->BeginEntry("vertex_idx_array");
    // The largest value is 999,999 * 7 = 6,999,993, which fits an int.
    for (int i = 0; i < kIntCnt; ++i) w->WriteInt(i * 7);
  });
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    r->ReadKey();
    // The total is 3,499,996,500,000, more than 32 bits can hold. Summing also gives the reads a
    // result that is used.
    int64_t sum = 0;
    while (r->GetRestIntCnt() > 0) sum += r->ReadInt();
    r->Finish();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kIntCnt);
}

// --- a deep tree of small chunks

void WriteNode(qel_CUtilSnkSeqWrite* w, int depth, int& id) {
  w->WriteEntryInt("id", id++);
  w->BeginEntry("point");
  // id has already been advanced, so the root writes id 0 but the coordinate 0.5.
  w->WriteFloat(static_cast<float>(id) * 0.5f);
  w->WriteFloat(1.25f);
  w->WriteFloat(-2.0f);
  w->EndEntry();
  w->WriteEntryStr("name", "node");
  // Nodes at depth 15 are leaves and get no kid_array entry. Depths 0 to 15 add up to 2^16 - 1 =
  // 65,535 nodes.
  if (depth + 1 < kTreeDepth) {
    w->BeginEntry("kid_array");
    for (int k = 0; k < 2; ++k) {
      w->BeginChunk();
      WriteNode(w, depth + 1, id);
      w->EndChunk();
    }
    w->EndEntry();
  }
}

// The root sits in an entry holding one chunk, the same shape as kid_array, which lets ReadNode
// handle both in one branch.
void FillTree(qel_CUtilSnkSeqWrite* w) {
  int id = 0;
  w->BeginEntry("root");
  w->BeginChunk();
  WriteNode(w, 0, id);
  w->EndChunk();
  w->EndEntry();
}

// reads a node the way a loader does: by key, counts first
int64_t ReadNode(qel_CUtilSnkSeqRead* r) {
  int64_t sum = 0;
  while (r->GetRestEntryCnt() > 0) {
    qel_CUtilStr key = r->ReadKey();
    if (key == "id") {
      sum += r->ReadInt();
    } else if (key == "point") {
      float p[3];
      if (r->GetRestFloatCnt() >= 3) r->ReadFloatArray(p, 3);
      sum += static_cast<int64_t>(p[0]);
    } else if (key == "name") {
      sum += static_cast<int64_t>(r->ReadStr().GetLen());
    } else if (key == "kid_array" || key == "root") {
      // Each chunk is opened before the recursive call and closed after it, so the nested call
      // sees just that chunk's entries.
      while (r->GetRestChunkCnt() > 0) {
        r->BeginChunk();
        sum += ReadNode(r);
        r->EndChunk();
      }
    }
    // Ends the entry whatever its key was, so a key not known here falls through to this call.
    r->EndEntry();
  }
  return sum;
}

void BM_WriteTree(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  for (auto _ : state) {
    qel_CUtilPtr<NullOut> out = qel_MakePtr<NullOut>();
    qel_CUtilPtr<qel_CUtilSnkSeqWrite> w = qel_CUtilSnkWork::CreateSeqWriteStream(nullptr, "", out.Get(), flags);
    FillTree(w.Get());
    w->Finish();
  }
  // Items are chunks: 65,535 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ((1 << kTreeDepth) - 1));
}

void BM_ReadTree(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  std::string file = Encode(flags, FillTree);
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  for (auto _ : state) {
    qel_CUtilPtr<qel_CUtilSnkSeqRead> r = qel_CUtilSnkWork::CreateSeqReadStreamSimple(nullptr, "", in.Get(), true);
    benchmark::DoNotOptimize(ReadNode(r.Get()));
    r->Finish();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ((1 << kTreeDepth) - 1));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}

// the whole tree as qel_CUtilSnkChunk, as the configuration is read
void BM_ReadTreeSimple(benchmark::State& state) {
  int flags = static_cast<int>(state.range(0));
  std::string file = Encode(flags, FillTree);
  qel_CUtilPtr<qel_CUtilMemInStream> in = qel_MakePtr<qel_CUtilMemInStream>("f", file);
  for (auto _ : state) {
    // The returned pointer is a temporary that ends with this statement, so letting go of the tree
    // is timed along with reading it.
    benchmark::DoNotOptimize(qel_CUtilSnkWork::ReadStreamSimple(nullptr, "", in.Get(), false).Get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ((1 << kTreeDepth) - 1));
}

// Shared settings for Apply: each benchmark is registered once for text and once for binary, and
// reports wall time.
void Encodings(benchmark::internal::Benchmark* b) {
  b->ArgName("binary")->Arg(qel_SNK_TEXT)->Arg(qel_SNK_BINARY)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFreshBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToChars)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FromChars)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFloats)->Apply(Encodings);
BENCHMARK(BM_ReadFloats)->Apply(Encodings);
BENCHMARK(BM_ReadFloatsEach)->Apply(Encodings);
BENCHMARK(BM_ReadIntCountLoop)->Apply(Encodings);
// Sets its own arguments, because 0 stands for no writer here and not for an encoding.
BENCHMARK(BM_CopyFloats)->ArgName("write")->Arg(0)->Arg(qel_SNK_BINARY)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteTree)->Apply(Encodings);
BENCHMARK(BM_ReadTree)->Apply(Encodings);
BENCHMARK(BM_ReadTreeSimple)->Apply(Encodings);

BENCHMARK_MAIN();
