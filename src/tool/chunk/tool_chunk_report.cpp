// The report verb: one self-contained HTML page describing a runtime model and its variant files.
#include "tool/chunk/tool_chunk_report.h"
#include "tool/chunk/tool_chunk_report_msg.h"
#include "tool/chunk/tool_chunk_stderr.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "util/snk/util_snk.h"
#include "util/util_file.h"
#include "util/util_msg.h"
#include "util/util_stdio.h"

namespace {

// Builds one HTML page from a runtime model, its variant files and, when given, a log and captured
// messages. RunReport parses the arguments and WriteReport does the work in order: ReadFile turns
// a file into a tree of chunks, CheckVariant checks it, SimulateAcmr rates the index order,
// AppendVariantJson writes the data and ComposePage fills the template. The later steps index the
// lists without tests of their own, so CheckVariant has to come first. Problems are thrown as
// messages and reported in RunReport, and the page is written only after everything before it
// succeeded.
constexpr int kExitOk = 0;
constexpr int kExitFail = 2;

// ReadFile compares the whole string with the file's "format" entry, suffix included, so a file of
// another layout is refused before its data is looked at.
constexpr const char* kModelFormat = "trelvox_model_runtime_164x12";
constexpr const char* kVariantFormat = "trelvox_modelvariant_runtime_164x12";

// the two post-transform cache sizes the summary simulates
constexpr int kCacheSmall = 16;
// AppendVariantJson spells both sizes out in its keys "acmr16" and "acmr32", so a new size here
// needs a new key there and in the page script.
constexpr int kCacheLarge = 32;

constexpr const char* kUsage =
    "Usage: trelvox-chunk report MODEL_FILE --html OUT.html [--log LOG] [--messages FILE]\n";

// page assets, kept as raw strings so that the program carries them
constexpr std::string_view kPageTemplate =
#include "tool/chunk/report/report_html.inc"
    ;
constexpr std::string_view kPageCss =
#include "tool/chunk/report/report_css.inc"
    ;
constexpr std::string_view kPageJs =
#include "tool/chunk/report/report_js.inc"
    ;


// What an entry of the files read here holds; other keys are noted and skipped unread.
enum class qel_EToolChunkReportKind { SKIP, INTS, FLOATS, STRS, CHUNKS };

struct qel_SToolChunkReportKeyKind {
  const char* key;
  qel_EToolChunkReportKind kind;
};

// One table serves the model, variant and log files, so a key has the same kind wherever it
// occurs, such as "variant_idx" in both model and log. A key whose values the page needs must be
// listed here; otherwise its entry is kept with empty lists.
constexpr qel_SToolChunkReportKeyKind kKeyKindArray[] = {
    // framing
    {"format", qel_EToolChunkReportKind::STRS},
    {"data", qel_EToolChunkReportKind::CHUNKS},
    // runtime model file
    {"name", qel_EToolChunkReportKind::STRS},
    {"range", qel_EToolChunkReportKind::FLOATS},
    {"bound", qel_EToolChunkReportKind::FLOATS},
    {"bone_cnt", qel_EToolChunkReportKind::INTS},
    {"bone_name_array", qel_EToolChunkReportKind::STRS},
    {"tex_name_array", qel_EToolChunkReportKind::STRS},
    {"variant_cnt", qel_EToolChunkReportKind::INTS},
    {"variantdesc_array", qel_EToolChunkReportKind::CHUNKS},
    {"usage", qel_EToolChunkReportKind::STRS},
    {"prec", qel_EToolChunkReportKind::FLOATS},
    {"variant_idx", qel_EToolChunkReportKind::INTS},
    // runtime variant file
    {"vert_cnt", qel_EToolChunkReportKind::INTS},
    {"vert_ess_cnt", qel_EToolChunkReportKind::INTS},
    {"idx_cnt", qel_EToolChunkReportKind::INTS},
    {"idx_ess_cnt", qel_EToolChunkReportKind::INTS},
    {"bone_idx_cnt", qel_EToolChunkReportKind::INTS},
    {"bone_idx_ess_cnt", qel_EToolChunkReportKind::INTS},
    {"packet_cnt", qel_EToolChunkReportKind::INTS},
    {"family_cnt", qel_EToolChunkReportKind::INTS},
    {"closed", qel_EToolChunkReportKind::INTS},
    {"sealed", qel_EToolChunkReportKind::INTS},
    {"caulked", qel_EToolChunkReportKind::INTS},
    {"packet_array", qel_EToolChunkReportKind::INTS},
    {"family_array", qel_EToolChunkReportKind::INTS},
    {"bone_idx_array", qel_EToolChunkReportKind::INTS},
    {"idx_array", qel_EToolChunkReportKind::INTS},
    {"opp_array", qel_EToolChunkReportKind::INTS},
    {"neigh_array", qel_EToolChunkReportKind::INTS},
    {"tex_layer_cnt", qel_EToolChunkReportKind::INTS},
    {"tex_idx_array", qel_EToolChunkReportKind::INTS},
    {"frm_cnt", qel_EToolChunkReportKind::INTS},
    {"key_array", qel_EToolChunkReportKind::FLOATS},
    {"bone_wgh_array", qel_EToolChunkReportKind::FLOATS},
    {"bone_subscr_array", qel_EToolChunkReportKind::INTS},
    {"point_array", qel_EToolChunkReportKind::FLOATS},
    {"normal_array", qel_EToolChunkReportKind::FLOATS},
    {"tangentu_array", qel_EToolChunkReportKind::FLOATS},
    {"tangentv_array", qel_EToolChunkReportKind::FLOATS},
    {"mtl_array", qel_EToolChunkReportKind::STRS},
    // log file
    {"model_array", qel_EToolChunkReportKind::CHUNKS},
    {"variant_array", qel_EToolChunkReportKind::CHUNKS},
    {"packet_max_vert_cnt", qel_EToolChunkReportKind::INTS},
    {"packet_max_tri_cnt", qel_EToolChunkReportKind::INTS},
    {"packet_max_bone_cnt", qel_EToolChunkReportKind::INTS},
};

// A key missing from the table is not an error: SKIP lets files carry entries this report does not
// use.
qel_EToolChunkReportKind KindOfKey(const std::string& key) {
  for (const qel_SToolChunkReportKeyKind& k : kKeyKindArray)
    if (key == k.key) return k.kind;
  return qel_EToolChunkReportKind::SKIP;
}

// Entries hold chunks and chunks hold entries, so one of them must be declared ahead. A
// std::vector of a type that is still incomplete is allowed as long as the type is complete before
// the vector's members are used.
struct qel_SToolChunkReportChunk;

// One entry as read: the values of the kind its key holds.
struct qel_SToolChunkReportEntry {
  std::string key;
  // Position text from the reader, kept so that checks made long after reading can still point
  // into the file.
  std::string place;
  qel_EToolChunkReportKind kind = qel_EToolChunkReportKind::SKIP;
  // At most one of these four lists is filled, the one that kind names; Sized relies on this when
  // it adds up their lengths. For SKIP all stay empty.
  std::vector<int> int_array;
  std::vector<float> float_array;
  std::vector<std::string> str_array;
  std::vector<qel_SToolChunkReportChunk> chunk_array;
};

struct qel_SToolChunkReportChunk {
  std::string place;
  std::vector<qel_SToolChunkReportEntry> entry_array;  // first occurrence of each key

  // The result points into entry_array, so it holds only until an entry is added or the chunk goes
  // away. Null means the key was not in the file.
  const qel_SToolChunkReportEntry* Find(std::string_view key) const {
    for (const qel_SToolChunkReportEntry& e : entry_array)
      if (e.key == key) return &e;
    return nullptr;
  }
};

// Limits of one variant's pack entry, from the log.
struct qel_SToolChunkReportLimit {
  // Stays false for a variant the log does not mention, and the page then gets null for its
  // limits.
  bool present = false;
  int packet_max_vert_cnt = 0;
  int packet_max_tri_cnt = 0;
  int packet_max_bone_cnt = 0;
};

// A runtime variant file, checked.
struct qel_SToolChunkReportVariant {
  std::string path;
  qel_SToolChunkReportChunk data;
  // CheckVariant fills these counts from data once they have passed their range checks.
  int vert_cnt = 0;
  int idx_cnt = 0;
  int packet_cnt = 0;
  int family_cnt = 0;
  int frm_cnt = 0;
  int tex_layer_cnt = 0;
  double acmr_small = 0;
  double acmr_large = 0;
  // One variant can serve several usages, so this collects one name per description.
  std::vector<std::string> usage_array;
  // Holds the value of the last description that names this variant, since each one overwrites it.
  float prec = 0;
  qel_SToolChunkReportLimit limit;
};

// Marked noreturn because callers use the checked pointer or value right after the test. The id
// completes the message code: "range" gives "tool/chunk/tool_chunk_report.range".
[[noreturn]] void Fail(qel_CUtilMsgHandler* handler, const char* id, const std::string& place,
                       const std::string& text) {
  std::string code = std::string("tool/chunk/tool_chunk_report.") + id;
  handler->Throw(qel_CUtilMsg(code.c_str(), text.c_str(), {qel_CUtilStr(place)}));
}

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Reads the entries of the current level into chunk, following the kinds of kKeyKindArray.
void ReadLevel(qel_CUtilMsgHandler* handler, qel_CUtilSnkSeqRead* read, qel_SToolChunkReportChunk& chunk) {
  while (read->GetRestEntryCnt() > 0) {
    // Taken before the key is read, so that it marks the start of the entry.
    std::string place = read->GetPlace().GetStd();
    std::string key = read->ReadKey().GetStd();
    // a repeated key keeps its first occurrence
    if (chunk.Find(key)) {
      // EndEntry passes over the values not yet read, so the repeat leaves no trace in the tree.
      read->EndEntry();
      continue;
    }
    qel_EToolChunkReportKind kind = KindOfKey(key);
    // The reference stays good while the values are read: deeper calls of ReadLevel add to other
    // chunks, and this entry_array grows again only in the next round.
    qel_SToolChunkReportEntry& e = chunk.entry_array.emplace_back();
    e.key = key;
    e.place = place;
    e.kind = kind;
    switch (kind) {
      case qel_EToolChunkReportKind::SKIP:
        read->EndEntry();
        // Continues the while loop, not the switch, and so bypasses the leftover check below,
        // which would otherwise see an entry that has already ended.
        continue;
      case qel_EToolChunkReportKind::INTS:
        // The list is sized by the reader's own count of what is left, so the bulk read fills it
        // exactly; an entry without ints gives an empty list.
        e.int_array.resize(static_cast<size_t>(read->GetRestIntCnt()));
        read->ReadIntArray(e.int_array.data(), static_cast<int>(e.int_array.size()));
        break;
      case qel_EToolChunkReportKind::FLOATS:
        e.float_array.resize(static_cast<size_t>(read->GetRestFloatCnt()));
        read->ReadFloatArray(e.float_array.data(), static_cast<int>(e.float_array.size()));
        break;
      case qel_EToolChunkReportKind::STRS:
        for (int n = read->GetRestStrCnt(); n > 0; --n) e.str_array.push_back(read->ReadStr().GetStd());
        break;
      case qel_EToolChunkReportKind::CHUNKS:
        for (int n = read->GetRestChunkCnt(); n > 0; --n) {
          // Used within this round only, as the next emplace_back may move the chunks.
          qel_SToolChunkReportChunk& sub = e.chunk_array.emplace_back();
          sub.place = read->GetPlace().GetStd();
          read->BeginChunk();
          // Nested levels follow the same table and the same rule for repeated keys, each within
          // its own chunk.
          ReadLevel(handler, read, sub);
          read->EndChunk();
        }
        break;
    }
    // The values of the expected kind are used up by now, so anything left is of another type. A
    // string under "vert_cnt" leaves one string over and fails as "holds a value that is not an
    // int".
    if (read->GetRestFloatCnt() + read->GetRestStrCnt() + read->GetRestChunkCnt() > 0) {
      // Indexed by the enum's value, so the order must stay that of qel_EToolChunkReportKind; the
      // empty first text belongs to SKIP.
      static constexpr const char* kWhat[] = {"", "an int", "a number", "a string", "a chunk"};
      Fail(handler, "type", read->GetPlace().GetStd(),
           Quoted(key) + " holds a value that is not " + kWhat[static_cast<int>(kind)] + ".");
    }
    read->EndEntry();
  }
}

// The "data" chunk of a framed file of the format; the log has no framing (format none).
qel_SToolChunkReportChunk ReadFile(qel_CUtilMsgHandler* handler, const std::string& path, const char* format) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path.c_str(), 0, -1);
  qel_CUtilPtr<qel_CUtilSnkSeqRead> read = qel_CUtilSnkWork::CreateSeqReadStreamSimple(handler, "", in.Get(), false);
  qel_SToolChunkReportChunk top;
  // The top level has no position of its own, so messages about it name the file.
  top.place = path;
  ReadLevel(handler, read.Get(), top);
  read->Finish();
  if (!format) return top;
  // The format is judged before "data" is sought, so a file of the wrong sort is reported as that
  // and not as one lacking data.
  const qel_SToolChunkReportEntry* f = top.Find("format");
  if (!f || f->str_array.size() != 1)
    Fail(handler, "format", path, std::string("no \"format\" entry: not a file of the format ") + format + ".");
  if (f->str_array[0] != format)
    Fail(handler, "format", f->place,
         "the format is " + Quoted(f->str_array[0]) + " where " + Quoted(format) + " is expected.");
  const qel_SToolChunkReportEntry* d = top.Find("data");
  if (!d || d->chunk_array.size() != 1) Fail(handler, "missing", path, "has no \"data\" chunk.");
  // Copied out, because top ends with this call.
  return d->chunk_array[0];
}

// Typed access to a read chunk; anything missing or of the wrong count fails with the place.
class qel_CToolChunkReportCheck {
 public:
  qel_CToolChunkReportCheck(qel_CUtilMsgHandler* handler, const qel_SToolChunkReportChunk& chunk)
      : m_Handler(handler), m_Chunk(chunk) {}

  // Returns null only for an optional key that is absent; callers that pass false may use the
  // result at once.
  const qel_SToolChunkReportEntry* Get(const char* key, bool optional) const {
    const qel_SToolChunkReportEntry* e = m_Chunk.Find(key);
    if (!e && !optional) Fail(m_Handler, "missing", m_Chunk.place, Quoted(key) + " is missing.");
    return e;
  }
  // Both bounds are inclusive, and passing the same number twice demands exactly that value, as
  // WriteReport does for "bone_cnt".
  int Int(const char* key, int lo, int hi) const {
    const qel_SToolChunkReportEntry* e = Get(key, false);
    if (e->int_array.size() != 1) Fail(m_Handler, "count", e->place, Quoted(key) + " must hold one int.");
    int v = e->int_array[0];
    if (v < lo || v > hi)
      Fail(m_Handler, "range", e->place,
           Quoted(key) + " is " + std::to_string(v) + ", outside " + std::to_string(lo) + " .. " + std::to_string(hi) +
               ".");
    return v;
  }
  float Float(const char* key) const {
    const qel_SToolChunkReportEntry* e = Get(key, false);
    if (e->float_array.size() != 1) Fail(m_Handler, "count", e->place, Quoted(key) + " must hold one number.");
    return e->float_array[0];
  }
  const std::string& Str(const char* key) const {
    const qel_SToolChunkReportEntry* e = Get(key, false);
    if (e->str_array.size() != 1) Fail(m_Handler, "count", e->place, Quoted(key) + " must hold one string.");
    return e->str_array[0];
  }
  // the entry (none when optional and absent) after checking its value count
  const qel_SToolChunkReportEntry* Sized(const char* key, bool optional, uint64_t cnt) const {
    const qel_SToolChunkReportEntry* e = Get(key, optional);
    if (!e) return nullptr;
    // Only the list of the entry's kind can be filled, so the sum is the length of that list.
    uint64_t have = e->int_array.size() + e->float_array.size() + e->str_array.size() + e->chunk_array.size();
    if (have != cnt)
      Fail(m_Handler, "count", e->place,
           Quoted(key) + " holds " + std::to_string(have) + " values where " + std::to_string(cnt) +
               " are expected.");
    return e;
  }
  // every value of the int entry within lo .. hi
  void Within(const qel_SToolChunkReportEntry* e, int lo, int hi) const {
    if (!e) return;
    for (size_t k = 0; k < e->int_array.size(); ++k) {
      int v = e->int_array[k];
      if (v < lo || v > hi)
        Fail(m_Handler, "range", e->place,
             Quoted(e->key) + " value " + std::to_string(k) + " is " + std::to_string(v) + ", outside " +
                 std::to_string(lo) + " .. " + std::to_string(hi) + ".");
    }
  }
  [[noreturn]] void FailAt(const qel_SToolChunkReportEntry* e, const std::string& text) const {
    Fail(m_Handler, "inconsistent", e ? e->place : m_Chunk.place, text);
  }

 private:
  qel_CUtilMsgHandler* m_Handler;
  // A reference, not a copy: the chunk must outlive the checker, and the entries and strings
  // handed out point into it.
  const qel_SToolChunkReportChunk& m_Chunk;
};

// Serves as the upper bound where a count has no tighter limit.
constexpr int kIntMax = 0x7fffffff;

// Checks what the page relies on: counts against list lengths, the packet sums, every
// index within its packet, texture and bone indices within the model's tables.
void CheckVariant(qel_CUtilMsgHandler* handler, qel_SToolChunkReportVariant& v, int bone_cnt, int tex_cnt) {
  qel_CToolChunkReportCheck c(handler, v.data);
  v.vert_cnt = c.Int("vert_cnt", 0, kIntMax);
  // Bounded by the total read just before, so the order of these reads matters; the index counts
  // follow the same pattern.
  int vert_ess_cnt = c.Int("vert_ess_cnt", 0, v.vert_cnt);
  v.idx_cnt = c.Int("idx_cnt", 0, kIntMax);
  int idx_ess_cnt = c.Int("idx_ess_cnt", 0, v.idx_cnt);
  v.packet_cnt = c.Int("packet_cnt", 0, kIntMax);
  v.family_cnt = c.Int("family_cnt", 0, kIntMax);
  // The values are dropped here; the calls make sure that each flag is present and 0 or 1.
  // AppendVariantJson looks them up again.
  for (const char* key : {"closed", "sealed", "caulked"}) c.Int(key, 0, 1);
  // At least one frame is required, so even a variant that does not move has one key and one set
  // of points.
  v.frm_cnt = c.Int("frm_cnt", 1, kIntMax);
  v.tex_layer_cnt = c.Int("tex_layer_cnt", 0, kIntMax);
  c.Sized("key_array", false, static_cast<uint64_t>(v.frm_cnt));

  uint64_t vn = static_cast<uint64_t>(v.vert_cnt);
  // With both factors at the int maximum the product is just below 2^62, and three times that
  // still fits in an unsigned 64-bit number, though not in a signed one.
  uint64_t frm_vn = vn * static_cast<uint64_t>(v.frm_cnt);
  c.Sized("point_array", false, 3 * frm_vn);
  for (const char* key : {"normal_array", "tangentu_array", "tangentv_array"}) c.Sized(key, true, 3 * frm_vn);
  const qel_SToolChunkReportEntry* wgh = c.Sized("bone_wgh_array", true, 4 * vn);
  // Without weights the subscript list may still be present, but it must be empty.
  const qel_SToolChunkReportEntry* subscr = c.Sized("bone_subscr_array", true, wgh ? 4 * vn : 0);
  if (subscr && !wgh && !subscr->int_array.empty())
    c.FailAt(subscr, "\"bone_subscr_array\" holds values though the variant has no \"bone_wgh_array\".");
  c.Sized("mtl_array", false, static_cast<uint64_t>(v.family_cnt));
  const qel_SToolChunkReportEntry* tex_idx = c.Sized(
      "tex_idx_array", false, static_cast<uint64_t>(v.tex_layer_cnt) * static_cast<uint64_t>(v.family_cnt));
  // -1 marks a layer without a texture. For a model without textures the range shrinks to -1 ..
  // -1, leaving that as the one accepted value.
  c.Within(tex_idx, -1, tex_cnt - 1);

  // packets and their sums
  const qel_SToolChunkReportEntry* packet = c.Sized("packet_array", false, 6 * static_cast<uint64_t>(v.packet_cnt));
  // Seven ints per family, of which the check below uses the last, the number of packets in the
  // family.
  const qel_SToolChunkReportEntry* family = c.Sized("family_array", false, 7 * static_cast<uint64_t>(v.family_cnt));
  c.Within(packet, 0, kIntMax);
  c.Within(family, 0, kIntMax);
  // 64-bit sums, so that counts near the int maximum cannot wrap round and match a total by
  // accident.
  int64_t sum[6] = {0, 0, 0, 0, 0, 0};
  for (int p = 0; p < v.packet_cnt; ++p) {
    const int* q = &packet->int_array[static_cast<size_t>(p) * 6];
    // A packet starting 24, 20, 36, 30 passes: 20 is within 24, 30 is within 36, and both index
    // counts make whole triangles. 35 indices would fail.
    if (q[1] > q[0] || q[3] > q[2] || q[2] % 3 != 0 || q[3] % 3 != 0)
      c.FailAt(packet, "packet " + std::to_string(p) +
                           " has essential counts above its totals or index counts that are no multiple of 3.");
    for (int k = 0; k < 6; ++k) sum[k] += q[k];
  }
  int64_t family_packet_sum = 0;
  for (int f = 0; f < v.family_cnt; ++f) family_packet_sum += family->int_array[static_cast<size_t>(f) * 7 + 6];
  const qel_SToolChunkReportEntry* bone_idx = c.Get("bone_idx_array", true);
  // The loops below walk "idx_array" and "neigh_array" by these packet counts with no bounds test,
  // so the sums must equal the list lengths' totals first.
  if (sum[0] != v.vert_cnt || sum[1] != vert_ess_cnt || sum[2] != v.idx_cnt || sum[3] != idx_ess_cnt ||
      family_packet_sum != v.packet_cnt)
    c.FailAt(packet, "the packet counts do not add up to \"vert_cnt\", \"vert_ess_cnt\", \"idx_cnt\", "
                     "\"idx_ess_cnt\" and the families' packet counts.");
  if (wgh && !bone_idx) c.FailAt(wgh, "\"bone_wgh_array\" is present without \"bone_idx_array\".");
  // Palettes may stand without weights, though not the reverse. Their expected length is the sum
  // over the packets, which is why the size is checked only here.
  if (bone_idx) {
    c.Sized("bone_idx_array", false, static_cast<uint64_t>(sum[4]));
    c.Within(bone_idx, 0, bone_cnt - 1);
  }

  // indices within their packets
  const qel_SToolChunkReportEntry* idx = c.Sized("idx_array", false, static_cast<uint64_t>(v.idx_cnt));
  // Adjacency is stored per corner of the essential triangles only, so both lists are shorter than
  // "idx_array" when packets carry neighbour triangles.
  const qel_SToolChunkReportEntry* opp = c.Sized("opp_array", true, static_cast<uint64_t>(idx_ess_cnt));
  const qel_SToolChunkReportEntry* neigh = c.Sized("neigh_array", true, static_cast<uint64_t>(idx_ess_cnt));
  // These values count across the whole variant, so one range fits the list; the values of
  // "neigh_array" count within a packet and need the loop below.
  c.Within(opp, -1, v.vert_cnt - 1);
  // First vertex of the current packet. Packets take consecutive slices: after one of 24 vertices,
  // a packet of 8 may use 24 to 31.
  int64_t vert_base = 0;
  size_t at = 0;
  // Runs apart from at, because the adjacency lists have no values for a packet's non-essential
  // corners.
  size_t ess_at = 0;
  for (int p = 0; p < v.packet_cnt; ++p) {
    const int* q = &packet->int_array[static_cast<size_t>(p) * 6];
    for (int k = 0; k < q[2]; ++k, ++at) {
      int64_t x = idx->int_array[at];
      if (x < vert_base || x >= vert_base + q[0])
        c.FailAt(idx, "\"idx_array\" value " + std::to_string(at) + " is " + std::to_string(x) +
                          ", outside the vertices of its packet " + std::to_string(p) + ".");
    }
    if (neigh) {
      for (int k = 0; k < q[3]; ++k, ++ess_at) {
        int x = neigh->int_array[ess_at];
        // The limit takes in the packet's non-essential triangles too: with q[2] at 36, values up
        // to 11 are valid, and -1 means no neighbour.
        if (x < -1 || x >= q[2] / 3)
          c.FailAt(neigh, "\"neigh_array\" value " + std::to_string(ess_at) + " is " + std::to_string(x) +
                              ", outside the triangles of its packet " + std::to_string(p) + ".");
      }
    }
    vert_base += q[0];
  }
}

// Misses per triangle of a FIFO cache of cnt entries, emptied at each packet.
double SimulateAcmr(const std::vector<int>& packet_array, const std::vector<int>& idx_array, int vert_cnt, int cnt) {
  // Also keeps the division at the end from dividing by zero; the page shows null for such a
  // variant.
  if (idx_array.empty()) return 0;
  // a vertex is cached while fewer than cnt misses followed its own
  std::vector<int64_t> stamp(static_cast<size_t>(vert_cnt), -(int64_t{1} << 62));
  int64_t clock = 0;
  int64_t miss = 0;
  size_t at = 0;
  for (size_t p = 0; p + 5 < packet_array.size(); p += 6) {
    // Jumping ahead by the cache size makes every earlier stamp too old, which empties the cache
    // without touching the list.
    clock += cnt;
    for (int k = 0; k < packet_array[p + 2]; ++k, ++at) {
      size_t x = static_cast<size_t>(idx_array[at]);
      // The clock moves only on a miss. With 16 entries a vertex still hits after 15 later misses
      // and is out after the 16th; a hit leaves its stamp alone, which makes this first in, first
      // out.
      if (clock - stamp[x] <= cnt) continue;
      stamp[x] = clock++;
      ++miss;
    }
  }
  // Neighbour triangles are simulated and counted as well, as both the loop and this divisor use
  // the full index counts.
  return static_cast<double>(miss) / static_cast<double>(idx_array.size() / 3);
}

// The pack limits of each variant of the model, from the log.
void ReadLimits(qel_CUtilMsgHandler* handler, const std::string& log_path, const std::string& model_name,
                std::vector<qel_SToolChunkReportVariant>& variant_array) {
  // The null format means the log's top level comes back as it is, without a "format" or "data"
  // entry being asked for.
  qel_SToolChunkReportChunk log = ReadFile(handler, log_path, nullptr);
  const qel_SToolChunkReportEntry* models = log.Find("model_array");
  if (!models) Fail(handler, "missing", log_path, "\"model_array\" is missing: not a log of the prepare tool.");
  const qel_SToolChunkReportChunk* model = nullptr;
  // The first model of that name is taken; models without exactly one name are passed over.
  for (const qel_SToolChunkReportChunk& m : models->chunk_array) {
    const qel_SToolChunkReportEntry* name = m.Find("name");
    if (name && name->str_array.size() == 1 && name->str_array[0] == model_name) {
      model = &m;
      break;
    }
  }
  if (!model) Fail(handler, "missing", log_path, "lists no model named " + Quoted(model_name) + ".");
  qel_CToolChunkReportCheck mc(handler, *model);
  for (const qel_SToolChunkReportChunk& vc : mc.Get("variant_array", false)->chunk_array) {
    qel_CToolChunkReportCheck c(handler, vc);
    // The upper bound follows the number of variants, so a log entry beyond the model fails here
    // instead of writing outside variant_array.
    int i = c.Int("variant_idx", 0, static_cast<int>(variant_array.size()) - 1);
    qel_SToolChunkReportLimit& limit = variant_array[static_cast<size_t>(i)].limit;
    limit.present = true;
    // Negative numbers are let through, because the limits are only shown on the page and never
    // used as sizes or indices.
    limit.packet_max_vert_cnt = c.Int("packet_max_vert_cnt", -kIntMax, kIntMax);
    limit.packet_max_tri_cnt = c.Int("packet_max_tri_cnt", -kIntMax, kIntMax);
    limit.packet_max_bone_cnt = c.Int("packet_max_bone_cnt", -kIntMax, kIntMax);
  }
}

// JSON output; '<' is escaped so that no text can close the script element.
void AppendJsonStr(std::string& out, std::string_view s) {
  out += '"';
  // Read as unsigned, so that bytes from 0x80 up are not taken for control characters; they pass
  // through unchanged, which keeps UTF-8 text whole.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == '<' || ch == '>' || ch == '&' || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

void AppendJsonFloat(std::string& out, double f) {
  // JSON has no notation for infinity or NaN, so such values become null and the page's data still
  // parses.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[32];
  // Nine significant digits are enough to get the same 32-bit float back.
  std::snprintf(buf, sizeof buf, "%.9g", f);
  out += buf;
}

void AppendJsonInts(std::string& out, const std::vector<int>& a) {
  out += '[';
  for (size_t k = 0; k < a.size(); ++k) {
    if (k) out += ',';
    out += std::to_string(a[k]);
  }
  out += ']';
}

void AppendJsonStrs(std::string& out, const std::vector<std::string>& a) {
  out += '[';
  for (size_t k = 0; k < a.size(); ++k) {
    if (k) out += ',';
    AppendJsonStr(out, a[k]);
  }
  out += ']';
}

// The key goes in unescaped, so pass only fixed names without quotes or backslashes. The colon is
// included; the comma between members is up to the caller.
void AppendKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

// Base64 of the 32-bit words, little-endian whatever the machine.
void AppendBase64(std::string& out, const uint32_t* words, size_t cnt) {
  static constexpr char kDigit[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Picks bytes by shifting and not through memory, which is what makes the order independent of
  // the machine.
  auto byte_at = [words](size_t b) { return static_cast<uint32_t>((words[b / 4] >> (8 * (b % 4))) & 0xff); };
  size_t n = cnt * 4;
  out += '"';
  // Room for the padded digits and both quotes: one word is 4 bytes and takes (4 + 2) / 3 * 4 + 2
  // = 10 characters.
  out.reserve(out.size() + (n + 2) / 3 * 4 + 2);
  size_t b = 0;
  for (; b + 3 <= n; b += 3) {
    uint32_t t = byte_at(b) << 16 | byte_at(b + 1) << 8 | byte_at(b + 2);
    out += kDigit[t >> 18];
    out += kDigit[(t >> 12) & 63];
    out += kDigit[(t >> 6) & 63];
    out += kDigit[t & 63];
  }
  // Three bytes make four digits, so one or two can be left over: one word leaves 1 byte, two
  // words leave 2, three words none. Padding fills the last group to four.
  if (n - b == 1) {
    uint32_t t = byte_at(b) << 16;
    out += kDigit[t >> 18];
    out += kDigit[(t >> 12) & 63];
    out += "==";
  } else if (n - b == 2) {
    uint32_t t = byte_at(b) << 16 | byte_at(b + 1) << 8;
    out += kDigit[t >> 18];
    out += kDigit[(t >> 12) & 63];
    out += kDigit[(t >> 6) & 63];
    out += '=';
  }
  out += '"';
}

void AppendBase64Ints(std::string& out, const std::vector<int>& a) {
  std::vector<uint32_t> w(a.size());
  // The conversion keeps negative values in two's complement, so -1 is stored as 0xffffffff.
  for (size_t k = 0; k < a.size(); ++k) w[k] = static_cast<uint32_t>(a[k]);
  AppendBase64(out, w.data(), w.size());
}

void AppendBase64Floats(std::string& out, const std::vector<float>& a) {
  std::vector<uint32_t> w(a.size());
  // Copies the exact bits, so infinities and NaN survive here, unlike in AppendJsonFloat.
  for (size_t k = 0; k < a.size(); ++k) w[k] = std::bit_cast<uint32_t>(a[k]);
  AppendBase64(out, w.data(), w.size());
}

// "out/crate.mdl" gives "crate.mdl", so the page names files without their folders. A path without
// a slash comes back whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// keys of the optional per-vertex and adjacency lists, shown as "arrays present"
constexpr const char* kOptionalArrayKeys[] = {
    "bone_idx_array",   "bone_wgh_array",   "bone_subscr_array", "opp_array",
    "neigh_array",      "normal_array",     "tangentu_array",    "tangentv_array",
    "coloralpha_array", "tex_coord_array",  "prim_sphere_center_radius_array",
    "prim_capsule_start_end_radius_array", "prim_box_center_quad_locextend_array"};

// keys of the lists the page draws from, embedded as base64
constexpr const char* kIntDataKeys[] = {"idx_array", "opp_array", "neigh_array", "bone_idx_array",
                                        "bone_subscr_array"};
// These keys must be of the kind FLOATS in kKeyKindArray, since float_array is what gets embedded;
// a key of another kind would come out as an empty string.
constexpr const char* kFloatDataKeys[] = {"point_array", "normal_array", "tangentu_array", "tangentv_array",
                                          "bone_wgh_array"};

// Call only after CheckVariant has accepted v: the required lists are used without a null test,
// and texture indices go straight into tex_name_array.
void AppendVariantJson(std::string& out, const qel_SToolChunkReportVariant& v, int i,
                       const std::vector<std::string>& tex_name_array) {
  const qel_SToolChunkReportChunk& d = v.data;
  // Gives 0 for a key that is absent or does not hold exactly one int. The required counts have
  // been checked before, so this matters for keys CheckVariant does not ask for.
  auto int_of = [&d](const char* key) {
    const qel_SToolChunkReportEntry* e = d.Find(key);
    return e && e->int_array.size() == 1 ? e->int_array[0] : 0;
  };
  out += "{";
  AppendKey(out, "variant_idx");
  out += std::to_string(i);
  out += ',';
  AppendKey(out, "file");
  AppendJsonStr(out, BaseName(v.path));
  out += ',';
  AppendKey(out, "usage");
  AppendJsonStrs(out, v.usage_array);
  out += ',';
  AppendKey(out, "prec");
  AppendJsonFloat(out, v.prec);
  for (const char* key : {"vert_cnt", "vert_ess_cnt", "idx_cnt", "idx_ess_cnt", "packet_cnt", "family_cnt", "closed",
                          "sealed", "caulked", "frm_cnt", "tex_layer_cnt"}) {
    out += ',';
    AppendKey(out, key);
    out += std::to_string(int_of(key));
  }
  // bone totals are written only with bone output
  for (const char* key : {"bone_idx_cnt", "bone_idx_ess_cnt"}) {
    out += ',';
    AppendKey(out, key);
    // null tells the page that the file has no such entry, which differs from a total of 0.
    out += d.Find(key) ? std::to_string(int_of(key)) : "null";
  }
  out += ',';
  AppendKey(out, "tri_cnt");
  out += std::to_string(int_of("idx_cnt") / 3);
  out += ',';
  AppendKey(out, "tri_ess_cnt");
  out += std::to_string(int_of("idx_ess_cnt") / 3);
  out += ',';
  AppendKey(out, "key_array");
  out += '[';
  const std::vector<float>& keys = d.Find("key_array")->float_array;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k) out += ',';
    AppendJsonFloat(out, keys[k]);
  }
  out += "],";
  AppendKey(out, "array_present");
  // Presence is all that counts here, so this also finds keys that ReadLevel skipped, such as
  // "coloralpha_array", whose entries exist without values.
  std::vector<std::string> present;
  for (const char* key : kOptionalArrayKeys)
    if (d.Find(key)) present.emplace_back(key);
  AppendJsonStrs(out, present);
  char buf[64];
  out += ',';
  AppendKey(out, "acmr16");
  std::snprintf(buf, sizeof buf, "%.4f", v.acmr_small);
  // A variant without indices has no meaningful ratio; null keeps it apart from a real figure.
  // Otherwise the value is at most 3, as a triangle has three corners to miss.
  out += v.idx_cnt ? buf : "null";
  out += ',';
  AppendKey(out, "acmr32");
  std::snprintf(buf, sizeof buf, "%.4f", v.acmr_large);
  out += v.idx_cnt ? buf : "null";
  out += ',';
  AppendKey(out, "limit");
  // Only variants that ReadLimits found in the log have numbers to show.
  if (v.limit.present) {
    out += "{\"packet_max_vert_cnt\":" + std::to_string(v.limit.packet_max_vert_cnt) +
           ",\"packet_max_tri_cnt\":" + std::to_string(v.limit.packet_max_tri_cnt) +
           ",\"packet_max_bone_cnt\":" + std::to_string(v.limit.packet_max_bone_cnt) + "}";
  } else {
    out += "null";
  }
  out += ',';
  AppendKey(out, "packet_array");
  AppendJsonInts(out, d.Find("packet_array")->int_array);
  out += ',';
  AppendKey(out, "family_array");
  AppendJsonInts(out, d.Find("family_array")->int_array);

  // families: material and per layer the texture name, or none
  out += ',';
  AppendKey(out, "families");
  out += '[';
  const std::vector<std::string>& mtl = d.Find("mtl_array")->str_array;
  const std::vector<int>& tex_idx = d.Find("tex_idx_array")->int_array;
  for (int f = 0; f < v.family_cnt; ++f) {
    if (f) out += ',';
    out += "{\"mtl\":";
    AppendJsonStr(out, mtl[static_cast<size_t>(f)]);
    out += ",\"tex\":[";
    for (int l = 0; l < v.tex_layer_cnt; ++l) {
      if (l) out += ',';
      // The list runs layer by layer with one value per family: with 3 families, layer 1 of family
      // 2 is at 1 * 3 + 2 = 5.
      int t = tex_idx[static_cast<size_t>(l) * static_cast<size_t>(v.family_cnt) + static_cast<size_t>(f)];
      if (t < 0) out += "null";
      else AppendJsonStr(out, tex_name_array[static_cast<size_t>(t)]);
    }
    out += "]}";
  }
  out += "],";

  AppendKey(out, "data");
  out += '{';
  // Absent lists are skipped, so the loop position cannot tell whether a comma is due. The flag
  // carries over into the second loop to join both groups in one object.
  bool first = true;
  for (const char* key : kIntDataKeys) {
    const qel_SToolChunkReportEntry* e = d.Find(key);
    if (!e) continue;
    if (!first) out += ',';
    first = false;
    AppendKey(out, key);
    AppendBase64Ints(out, e->int_array);
  }
  for (const char* key : kFloatDataKeys) {
    const qel_SToolChunkReportEntry* e = d.Find(key);
    if (!e) continue;
    if (!first) out += ',';
    first = false;
    AppendKey(out, key);
    AppendBase64Floats(out, e->float_array);
  }
  out += "}}";
}

// Suits element text and attributes in double quotes; single quotes are left as they are, so do
// not use the result inside them. Bytes of UTF-8 text pass through.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // control characters of a captured line show as escapes
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(ch)));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// 1128 as "1,128"
std::string GroupedInt(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t k = 0; k < digits.size(); ++k) {
    // A comma goes in where the digits still to come are a multiple of three: for 1128 that is at
    // k = 1, with 3 left. Testing k first keeps 128 from starting with a comma.
    if (k && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

std::string Plural(int64_t n, const char* one, const char* many) { return GroupedInt(n) + " " + (n == 1 ? one : many); }

// Indexed by a group's level, so the order must match that enum and the counts in MessageSummary.
// The names also end up in the rows' class and data-level attributes.
constexpr const char* kLevelName[] = {"fatal", "error", "warning"};

// "run.txt: 61 lines; 0 fatal lines, 40 error lines, 0 warnings in 2 groups; ..."
std::string MessageSummary(const std::string& path, const qel_SToolChunkReportMsgRun& run) {
  int64_t level_cnt[3] = {0, 0, 0};
  // Adds up lines, not groups: a group seen 40 times counts 40. Lines beyond the kept groups are
  // not in these figures.
  for (const qel_SToolChunkReportMsgGroup& g : run.group_array) level_cnt[static_cast<int>(g.level)] += g.cnt;
  std::string out = HtmlEscape(BaseName(path)) + ": " + Plural(run.line_cnt, "line", "lines") + "; ";
  out += Plural(level_cnt[0], "fatal line", "fatal lines") + ", ";
  out += Plural(level_cnt[1], "error line", "error lines") + ", ";
  out += Plural(level_cnt[2], "warning", "warnings") + " in ";
  out += Plural(static_cast<int64_t>(run.group_array.size()), "group", "groups");
  // A negative count means there is none to show, whereas 0 is shown as a count.
  if (run.error_cnt >= 0) out += "; the tool counted " + Plural(run.error_cnt, "error", "errors");
  if (!run.end.empty()) out += "; the run ended with \"" + run.end + "\"";
  return out + ".";
}

// One table row: level, code, count, the folded text and the first lines as they stand.
std::string MessageRow(const qel_SToolChunkReportMsgGroup& g) {
  const std::string level = kLevelName[static_cast<int>(g.level)];
  // The data attributes repeat level, code and the plain count, so a script can work with rows
  // without parsing the formatted cells.
  std::string out = "<tr data-level=\"" + level + "\" data-code=\"" + HtmlEscape(g.code) + "\" data-cnt=\"" +
                    std::to_string(g.cnt) + "\">";
  out += "<td class=\"level-" + level + "\">" + level + "</td>";
  out += "<td>" + (g.code.empty() ? std::string("\xe2\x80\x94") : "<code>" + HtmlEscape(g.code) + "</code>") + "</td>";
  out += "<td class=\"num\">" + GroupedInt(g.cnt) + "</td>";
  out += "<td class=\"pattern\">" + HtmlEscape(g.folded) + "</td><td>";
  for (const std::string& line : g.first_line_array) out += "<div class=\"line\">" + HtmlEscape(line) + "</div>";
  // Only the first lines of a group are kept: with 40 counted and 3 kept, the row ends with "and
  // 37 more lines".
  int64_t more = g.cnt - static_cast<int64_t>(g.first_line_array.size());
  if (more > 0) out += "<div class=\"note\">and " + Plural(more, "more line", "more lines") + "</div>";
  return out + "</td></tr>\n";
}

// The messages section: one row per group of the prepare tool's report lines.
std::string MessageSection(const std::string& path, const qel_SToolChunkReportMsgRun& run) {
  std::string out = "<section id=\"messages\">\n<h2>Messages of the prepare run</h2>\n";
  out += "<p class=\"note\" id=\"message-summary\">" + MessageSummary(path, run) + "</p>\n";
  out += "<div class=\"scroll\"><table id=\"message-table\" class=\"grid\">\n<tr><th>level</th>"
         "<th><span class=\"term\" data-term=\"code\">code</span></th><th>count</th>"
         "<th><span class=\"term\" data-term=\"pattern\">message</span></th><th>first lines</th></tr>\n";
  for (const qel_SToolChunkReportMsgGroup& g : run.group_array) out += MessageRow(g);
  // Keeps the table's counts complete when there were more groups than rows.
  if (run.ungrouped_cnt > 0)
    out += "<tr data-level=\"other\" data-cnt=\"" + std::to_string(run.ungrouped_cnt) + "\"><td></td><td>\xe2\x80\x94</td>" +
           "<td class=\"num\">" + GroupedInt(run.ungrouped_cnt) +
           "</td><td colspan=\"2\">lines of further groups, beyond those shown</td></tr>\n";
  // Needs both tests: with ungrouped lines present, an empty group list does not mean that the run
  // was quiet.
  if (run.group_array.empty() && run.ungrouped_cnt == 0)
    out += "<tr data-level=\"none\"><td colspan=\"5\">no errors or warnings</td></tr>\n";
  return out + "</table></div>\n</section>\n";
}

// The template with its markers replaced, each once, in the order they stand.
std::string ComposePage(const std::string& title, const std::string& json, const std::string& messages) {
  struct Part {
    std::string_view marker;
    std::string_view text;
  };
  // Kept in a variable because Part holds only views; a temporary would be gone before the loop
  // reads it.
  std::string escaped_title = HtmlEscape(title);
  // The order must be that in which the markers stand in the template, as the search below never
  // goes back.
  const Part parts[] = {{"@TITLE@", escaped_title},
                        {"/*@CSS@*/", kPageCss},
                        {"@MESSAGES@", messages},
                        {"@DATA@", json},
                        {"/*@JS@*/", kPageJs}};
  std::string out;
  out.reserve(kPageTemplate.size() + kPageCss.size() + kPageJs.size() + json.size() + messages.size() +
              title.size() * 2);
  size_t at = 0;
  for (const Part& part : parts) {
    // Searching starts behind the last marker and looks only at the template, so inserted text is
    // never scanned: a model named "@DATA@" is shown as its name and not replaced.
    size_t m = kPageTemplate.find(part.marker, at);
    assert(m != std::string_view::npos);
    out += kPageTemplate.substr(at, m - at);
    out += part.text;
    at = m + part.marker.size();
  }
  out += kPageTemplate.substr(at);
  return out;
}

// The captured standard output of a prepare run, grouped.
qel_SToolChunkReportMsgRun ReadMessages(qel_CUtilMsgHandler* handler, const char* path) {
  qel_CUtilPtr<qel_CUtilCachedFile> in = qel_MakePtr<qel_CUtilCachedFile>(handler, "", "", path, 0, -1);
  // The view borrows the file's buffer, so in has to stay alive while the lines are grouped.
  std::string_view text(reinterpret_cast<const char*>(in->GetData()), in->GetSize());
  return GroupReportLines(text);
}

// log_path and messages_path may be null, which leaves out the limits or the messages section.
// Inputs are read and checked before the output is touched.
void WriteReport(qel_CUtilMsgHandler* handler, const char* model_path, const char* html_path, const char* log_path,
                 const char* messages_path) {
  // model file
  qel_SToolChunkReportChunk model = ReadFile(handler, model_path, kModelFormat);
  qel_CToolChunkReportCheck mc(handler, model);
  // This and the two lists below refer into model, which therefore has to live until the page is
  // composed.
  const std::string& name = mc.Str("name");
  const std::vector<std::string>& bone_name_array = mc.Get("bone_name_array", false)->str_array;
  const std::vector<std::string>& tex_name_array = mc.Get("tex_name_array", false)->str_array;
  // every runtime variant has at least one description
  const std::vector<qel_SToolChunkReportChunk>& desc_array = mc.Get("variantdesc_array", false)->chunk_array;
  // Bounding the count by the descriptions also keeps a damaged number from sizing variant_array:
  // three descriptions allow at most three variants.
  int variant_cnt = mc.Int("variant_cnt", 0, static_cast<int>(desc_array.size()));
  // Equal bounds demand that the stored count match the length of the name list.
  mc.Int("bone_cnt", static_cast<int>(bone_name_array.size()), static_cast<int>(bone_name_array.size()));
  const qel_SToolChunkReportEntry* bound = mc.Sized("bound", false, 6);
  const qel_SToolChunkReportEntry* range = mc.Sized("range", true, 2);

  std::vector<qel_SToolChunkReportVariant> variant_array(static_cast<size_t>(variant_cnt));
  for (const qel_SToolChunkReportChunk& desc : desc_array) {
    qel_CToolChunkReportCheck c(handler, desc);
    // With a variant count of 0 the range is empty, so any description then fails.
    int i = c.Int("variant_idx", 0, variant_cnt - 1);
    qel_SToolChunkReportVariant& v = variant_array[static_cast<size_t>(i)];
    v.usage_array.push_back(c.Str("usage"));
    v.prec = c.Float("prec");
  }

  // variant files
  std::string base = GetWithoutSuffix(model_path).GetStd();
  std::string suffix = GetSuffix(model_path).GetStd();
  for (int i = 0; i < variant_cnt; ++i) {
    qel_SToolChunkReportVariant& v = variant_array[static_cast<size_t>(i)];
    // The bound on the count does not rule out gaps: two descriptions may both name variant 0
    // while the count is 2, leaving variant 1 without a usage.
    if (v.usage_array.empty())
      Fail(handler, "missing", mc.Get("variantdesc_array", false)->place,
           "\"variantdesc_array\" describes no usage of variant " + std::to_string(i) + ".");
    v.path = base + "$" + std::to_string(i) + suffix;
    v.data = ReadFile(handler, v.path, kVariantFormat);
    CheckVariant(handler, v, static_cast<int>(bone_name_array.size()), static_cast<int>(tex_name_array.size()));
    // Both entries are required by CheckVariant, so neither lookup can give null here.
    const std::vector<int>& packet = v.data.Find("packet_array")->int_array;
    const std::vector<int>& idx = v.data.Find("idx_array")->int_array;
    v.acmr_small = SimulateAcmr(packet, idx, v.vert_cnt, kCacheSmall);
    v.acmr_large = SimulateAcmr(packet, idx, v.vert_cnt, kCacheLarge);
  }
  // Comes after variant_array has its final size, since the log's variant numbers are checked
  // against it.
  if (log_path) ReadLimits(handler, log_path, name, variant_array);
  std::string messages;
  if (messages_path) messages = MessageSection(messages_path, ReadMessages(handler, messages_path));

  // the embedded data
  std::string json = "{";
  AppendKey(json, "model");
  json += "{\"file\":";
  AppendJsonStr(json, BaseName(model_path));
  json += ",\"name\":";
  AppendJsonStr(json, name);
  json += ",\"bone_name_array\":";
  AppendJsonStrs(json, bone_name_array);
  json += ",\"tex_name_array\":";
  AppendJsonStrs(json, tex_name_array);
  json += ",\"variant_cnt\":" + std::to_string(variant_cnt);
  json += ",\"bound\":[";
  for (size_t k = 0; k < 6; ++k) {
    if (k) json += ',';
    AppendJsonFloat(json, bound->float_array[k]);
  }
  json += "],\"range\":";
  // The range is optional in the file, and null tells the page that it was absent.
  if (range) {
    json += '[';
    AppendJsonFloat(json, range->float_array[0]);
    json += ',';
    AppendJsonFloat(json, range->float_array[1]);
    json += ']';
  } else {
    json += "null";
  }
  json += ",\"limit_source\":";
  // Names the log the limits came from; null means that no log was given, as opposed to a log that
  // lacks a variant.
  if (log_path) AppendJsonStr(json, BaseName(log_path));
  else json += "null";
  json += "},\"variants\":[";
  for (int i = 0; i < variant_cnt; ++i) {
    if (i) json += ',';
    AppendVariantJson(json, variant_array[static_cast<size_t>(i)], i, tex_name_array);
  }
  json += "]}";

  // The page is complete in memory before the folder or file is created, so a bad input ends the
  // run without any output.
  std::string page = ComposePage(name, json, messages);
  qel_CUtilFilesystem::CreateFileDirRec(handler, "", html_path);
  qel_CUtilPtr<qel_CUtilDestFile> out = qel_MakePtr<qel_CUtilDestFile>(handler, "", "", html_path, true, -1);
  out->Write(page.data(), page.size());
  // Reached only after the write has returned; a throw on the way leaves the destination unclosed
  // by this call.
  out->Close();
}

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitFail;
}

}  // namespace

// argv[0] is the verb itself, so parsing starts at 1. Usage errors return before a handler exists
// and print only the usage text.
int RunReport(int argc, char** argv) {
  const char* model_path = nullptr;
  const char* html_path = nullptr;
  const char* log_path = nullptr;
  const char* messages_path = nullptr;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    // An option in last place has no value to take; it fails this test, is no model path either
    // because of its dash, and ends in the usage error.
    if ((arg == "--html" || arg == "--log" || arg == "--messages") && k + 1 < argc) {
      // A reference to the chosen pointer, so that one test for repeats and one assignment serve
      // all three options. The value is taken as it stands, even with a leading dash.
      const char*& slot = arg == "--html" ? html_path : arg == "--log" ? log_path : messages_path;
      if (slot) return Usage();
      slot = argv[++k];
    } else if (!arg.empty() && arg[0] != '-' && !model_path) {
      // Only the first plain argument gets here; a second one, or an empty one, falls through to
      // the usage error.
      model_path = argv[k];
    } else {
      return Usage();
    }
  }
  if (!model_path || !html_path) return Usage();

  // The verb sets up its own handler and reporter, as it receives none from the caller, and its
  // errors are reported here and returned as an exit code.
  qel_CUtilPtr<qel_CUtilMsgHandler> handler = qel_MakePtr<qel_CUtilMsgHandler>();
  qel_CUtilPtr<qel_CToolChunkStdErr> reporter = qel_MakePtr<qel_CToolChunkStdErr>();
  handler->RegisterBack(reporter.Get());
  try {
    WriteReport(handler.Get(), model_path, html_path, log_path, messages_path);
    return kExitOk;
  } catch (const qel_CUtilMsg& msg) {
    handler->Report(qel_MSG_FATAL, msg);
  } catch (const std::exception& e) {
    // Also covers errors of the standard library, such as running out of memory while lists are
    // sized.
    handler->Report(qel_MSG_FATAL, qel_CUtilExceptionStd(e));
  }
  return kExitFail;
}
