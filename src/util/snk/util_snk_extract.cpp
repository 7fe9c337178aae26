// Chunk files: reading a chunk tree by key.
#include <string>

#include "util/snk/util_snk_internal.h"

namespace {

// Reads typed values out of one chunk of a parsed tree by key and keeps track of which entries
// were asked for. Assign binds the chunk and clears a flag per entry; the Extract methods all look
// their key up through Find, which sets those flags, and then check the number or type of the
// values. CheckForUnknown reads the same flags, so it belongs after the last Extract call. A
// missing required key, a wrong type or a wrong count throws, while repeated and unknown keys are
// passed to ReportOf as errors.
constexpr const char* kCodeMissing = "util/snk/util_snk_extract.missing_key";
constexpr const char* kCodeWrongType = "util/snk/util_snk_extract.wrong_type";
constexpr const char* kCodeWrongCnt = "util/snk/util_snk_extract.wrong_count";
constexpr const char* kCodeRepeated = "util/snk/util_snk_extract.repeated_key";
constexpr const char* kCodeUnknown = "util/snk/util_snk_extract.unknown_key";

// The article is part of each name because the result goes straight into a sentence. A type other
// than the first three is named as a chunk.
const char* TypeName(const qel_CUtilSnkValue& v) {
  switch (v.type) {
    case qel_CUtilSnkValue::INT: return "an int value";
    case qel_CUtilSnkValue::FLOAT: return "a float value";
    case qel_CUtilSnkValue::STR: return "a string";
    default: return "a chunk";
  }
}

// The failure of an extraction: reported with kind 3 and thrown, in the chunk's place.
// Info 1 is a further place the text refers to as "[1]".
[[noreturn]] void FailAt(qel_CUtilMsgHandler* handler, const qel_CUtilSnkChunk* chunk, const char* code,
                         const std::string& text, const qel_CUtilStr& place = qel_CUtilStr()) {
  qel_CUtilMsg msg(code, text.c_str(), {chunk ? chunk->place : qel_CUtilStr(), place});
  qel_CUtilMsgHandler::ThrowOf(handler, msg);
}

[[noreturn]] void FailType(qel_CUtilMsgHandler* handler, const qel_CUtilSnkChunk* chunk, const char* key,
                           const char* expected, const qel_CUtilSnkValue& v) {
  std::string found = TypeName(v);
  // The number itself is quoted because an int can fail on its value alone: for ExtractBool the
  // text then reads "Expected the int 0 or 1 for the key 'k', found the int 2 at [1]."
  if (v.type == qel_CUtilSnkValue::INT) found = "the int " + std::to_string(v.i);
  FailAt(handler, chunk, kCodeWrongType,
         std::string("Expected ") + expected + " for the key '" + key + "', found " + found + " at [1].",
         v.place);
}

// the one value of a scalar key
const qel_CUtilSnkValue& Single(qel_CUtilMsgHandler* handler, const qel_CUtilSnkChunk* chunk, const char* key,
                                const qel_CUtilSnkEntry& e) {
  // Zero values fail here as well, even for an optional key, since optional only covers an absent
  // entry. The message points to the entry because there may be no value to point to.
  if (e.value_array.size() != 1) {
    FailAt(handler, chunk, kCodeWrongCnt,
           std::string("Expected one value for the key '") + key + "', found " +
               std::to_string(e.value_array.size()) + " at [1].",
           e.place);
  }
  return e.value_array[0];
}

}  // namespace

// The flags run parallel to entry_array and are sized only here, so entries added to the chunk
// later would be indexed past their end. With a null chunk every key counts as missing.
void qel_CUtilSnkExtract::Assign(qel_CUtilMsgHandler* handler, qel_CUtilSnkChunk* chunk) {
  m_Handler = handler;
  m_Chunk = chunk;
  m_Extracted.assign(chunk ? chunk->entry_array.size() : 0, false);
}
bool qel_CUtilSnkExtract::ExtractBool(const char* key, bool optional, bool def) {
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return def;
  const qel_CUtilSnkValue& v = Single(m_Handler.Get(), m_Chunk.Get(), key, *e);
  // A float fails even when it is 0.0 or 1.0; the type test comes first, so v.i is looked at only
  // for an int.
  if (v.type != qel_CUtilSnkValue::INT || (v.i != 0 && v.i != 1)) {
    FailType(m_Handler.Get(), m_Chunk.Get(), key, "the int 0 or 1", v);
  }
  return v.i == 1;
}

float qel_CUtilSnkExtract::ExtractFloat(const char* key, bool optional, float def) {
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return def;
  const qel_CUtilSnkValue& v = Single(m_Handler.Get(), m_Chunk.Get(), key, *e);
  // An int is accepted where a float is expected. Beyond 2^24 in magnitude it may be rounded, so
  // 16777217 becomes 16777216.
  if (v.type == qel_CUtilSnkValue::INT) return static_cast<float>(v.i);
  if (v.type != qel_CUtilSnkValue::FLOAT) FailType(m_Handler.Get(), m_Chunk.Get(), key, "a float value", v);
  return v.f;
}

int qel_CUtilSnkExtract::ExtractInt(const char* key, bool optional, int def) {
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return def;
  const qel_CUtilSnkValue& v = Single(m_Handler.Get(), m_Chunk.Get(), key, *e);
  // The conversion goes one way only: a float such as 3.0 is refused, not truncated.
  if (v.type != qel_CUtilSnkValue::INT) FailType(m_Handler.Get(), m_Chunk.Get(), key, "an int value", v);
  return v.i;
}

qel_CUtilStr qel_CUtilSnkExtract::ExtractStr(const char* key, bool optional, const char* def) {
  qel_CUtilStr info;
  qel_CUtilStr value;
  ExtractStr(key, optional, def, info, value);
  return value;
}

void qel_CUtilSnkExtract::ExtractStr(const char* key, bool optional, const char* def, qel_CUtilStr& info,
                                     qel_CUtilStr& value) {
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) {
    // An empty info tells the caller that the value is the default and has no place in the file.
    info = qel_CUtilStr();
    value = qel_CUtilStr(def);
    return;
  }
  const qel_CUtilSnkValue& v = Single(m_Handler.Get(), m_Chunk.Get(), key, *e);
  if (v.type != qel_CUtilSnkValue::STR) FailType(m_Handler.Get(), m_Chunk.Get(), key, "a string", v);
  info = v.place;
  value = v.s;
}

void qel_CUtilSnkExtract::ExtractStrArray(const char* key, bool optional, qel_CUtilStr& info,
                                          qel_CUtilArray<qel_CUtilStr>& array) {
  // Both outputs are cleared before Find, which may throw, so a failure leaves them empty and not
  // with old content.
  array.Clear();
  info = qel_CUtilStr();
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return;
  // All types are checked before the first insert, so a bad value late in the list leaves the
  // array empty.
  for (const qel_CUtilSnkValue& v : e->value_array) {
    if (v.type != qel_CUtilSnkValue::STR) FailType(m_Handler.Get(), m_Chunk.Get(), key, "strings", v);
  }
  info = e->value_array.empty() ? e->place : e->value_array[0].place;
  for (const qel_CUtilSnkValue& v : e->value_array) array.InsertBack(v.s);
}

void qel_CUtilSnkExtract::ExtractFloatArray(const char* key, bool optional, qel_CUtilArray<float>& array) {
  array.Clear();
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return;
  array.Reserve(static_cast<int>(e->value_array.size()));
  // Checking and inserting share one loop here, so on a failure the array keeps the values before
  // the bad one: 1 2.5 "x" leaves 1 and 2.5.
  for (const qel_CUtilSnkValue& v : e->value_array) {
    if (v.type == qel_CUtilSnkValue::INT) {
      array.InsertBack(static_cast<float>(v.i));
    } else if (v.type == qel_CUtilSnkValue::FLOAT) {
      array.InsertBack(v.f);
    } else {
      FailType(m_Handler.Get(), m_Chunk.Get(), key, "float values", v);
    }
  }
}

void qel_CUtilSnkExtract::ExtractChunkArray(const char* key, bool optional,
                                            qel_CUtilArray<qel_CUtilPtr<qel_CUtilSnkChunk>>& array) {
  array.Clear();
  const qel_CUtilSnkEntry* e = Find(key, optional);
  if (!e) return;
  for (const qel_CUtilSnkValue& v : e->value_array) {
    if (v.type != qel_CUtilSnkValue::CHUNK) FailType(m_Handler.Get(), m_Chunk.Get(), key, "chunks", v);
  }
  for (const qel_CUtilSnkValue& v : e->value_array) array.InsertBack(v.chunk);
}

// Covers the entries of this chunk only, not those of chunks nested in it. Later duplicates of an
// extracted key are flagged too and so are not reported as unknown.
void qel_CUtilSnkExtract::CheckForUnknown() {
  if (!m_Chunk) return;
  const std::vector<qel_CUtilSnkEntry>& entries = m_Chunk->entry_array;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (m_Extracted[i]) continue;
    std::string text = "Unknown key '" + entries[i].key.GetStd() + "'.";
    qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR, qel_CUtilMsg(kCodeUnknown, text.c_str(),
                                                                               {entries[i].place}));
  }
}

// The first entry with the key, every entry with it marked as extracted; the others are
// reported as repeated the first time the key is asked for. None when the key is
// missing and optional; a missing required key fails.
const qel_CUtilSnkEntry* qel_CUtilSnkExtract::Find(const char* key, bool optional) {
  // The result points into the chunk's entry_array and holds only while that array is unchanged.
  const qel_CUtilSnkEntry* first = nullptr;
  size_t first_idx = 0;
  if (m_Chunk) {
    const std::vector<qel_CUtilSnkEntry>& entries = m_Chunk->entry_array;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!(entries[i].key == key)) continue;
      if (!first) {
        first = &entries[i];
        first_idx = i;
      } else if (!m_Extracted[first_idx]) {
        std::string text = "Expected the key '" + std::string(key) + "' once, found it again; the first one, at [1], "
                           "is used.";
        qel_CUtilMsgHandler::ReportOf(m_Handler.Get(), qel_MSG_ERROR,
                                      qel_CUtilMsg(kCodeRepeated, text.c_str(), {entries[i].place, first->place}));
      }
    }
    if (first) {
      // The flags are set only after the loop above, which uses the first entry's flag to tell
      // whether the key was asked for before. With keys a b a, the first call for a reports entry
      // 2 and then flags 0 and 2; a second call reports nothing. Setting them inside that loop
      // would suppress the reports.
      for (size_t i = first_idx; i < entries.size(); ++i) {
        if (entries[i].key == key) m_Extracted[i] = true;
      }
    }
  }
  if (!first && !optional) {
    FailAt(m_Handler.Get(), m_Chunk.Get(), kCodeMissing,
           std::string("Expected an entry with the key '") + key + "', found none.");
  }
  return first;
}
