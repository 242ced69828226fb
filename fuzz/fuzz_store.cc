// A segment's ".store" file, opened and then fetched from.
//
// Input: one byte whose low 3 bits give the block cache's capacity - 1 (small,
// so that blocks are evicted and read again), then the file.
// Fetched, in this order and then once more (the second time mostly from the
// cache): local numbers 0 to kLeadingDocs - 1, the first and last number of
// each of the first kIndexedBlocks index entries and their neighbours outside
// the entry, and the last numbers below the footer's count and at it. Every
// block named by those entries is also loaded directly, before the fetches.
// The second fetch of a number must give what the first gave: the same
// document, bit for bit, or none, or the same error. The caches are keyed by
// the bytes a block was read from, so whatever was cached, evicted or read
// again in between, both fetches decode the same bytes.
//
// Loads and fetches stop once they have cost kWorkBytes (support.h). If the
// loads reach that, the block loaded last is still held, and the first
// document of its entry is fetched once if that fetch reads the same bytes:
// a block too large for the cache is got again from its holder
// (block_loader.h), so a fetch from a block of hundreds of megabytes is
// tried without decompressing it again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/compression/zstd.h"
#include "core/dsl/document.h"
#include "core/dsl/json_value.h"
#include "core/error/io_error.h"
#include "core/segment/store.h"
#include "fuzz/support.h"

namespace {

using zelvar::Document;
using zelvar::FieldValue;
using zelvar::IoError;
using zelvar::dsl::JsonValue;

constexpr uint32_t kLeadingDocs = 24;
constexpr size_t kIndexedBlocks = 32;

// A 64-bit FNV-1a hash of a document, taken over every value with its
// variant, every length and every number's bits (so -0.0 and 0.0 differ), so
// that the first pass keeps a hash per fetch rather than the documents: those
// can take as much memory as the blocks they came from.
class Fingerprint {
 public:
  uint64_t value() const { return hash_; }

  void add_bytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3;
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  void add(T value) {
    add_bytes(&value, sizeof value);
  }
  void add(std::string_view text) {
    add(uint64_t{text.size()});
    add_bytes(text.data(), text.size());
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  void add(const std::vector<T>& values) {
    add(uint64_t{values.size()});
    add_bytes(values.data(), values.size() * sizeof(T));
  }

  void add(const JsonValue& json) {
    const JsonValue::Storage& storage = json.storage();
    add(uint64_t{storage.index()});
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
          } else if constexpr (std::is_same_v<V, JsonValue::Array>) {
            add(uint64_t{v.size()});
            for (const JsonValue& element : v) add(element);
          } else if constexpr (std::is_same_v<V, JsonValue::Object>) {
            add(uint64_t{v.size()});
            for (const auto& [key, element] : v) {
              add(std::string_view(key));
              add(element);
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            add(std::string_view(v));
          } else {
            add(v);
          }
        },
        storage);
  }

  void add(const FieldValue& field_value) {
    add(uint64_t{field_value.value().index()});
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, FieldValue::Text>) {
            add(std::string_view(v.value));
          } else if constexpr (std::is_same_v<V, FieldValue::SparseVector>) {
            add(v.indices);
            add(v.values);
          } else {
            add(v.value);
          }
        },
        field_value.value());
  }

  void add(const Document& document) {
    add(uint64_t{document.field_values.size()});
    for (const auto& [field, field_value] : document.field_values) {
      add(field);
      add(field_value);
    }
  }

 private:
  uint64_t hash_ = 0xcbf29ce484222325;
};

// What one fetch gave: an error, or no document, or a document (by its
// fingerprint).
struct Answer {
  std::optional<IoError> error;
  bool found = false;
  uint64_t fingerprint = 0;

  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvar;
  using namespace zelvar::fuzz;
  if (size < 1) return 0;
  HeapWatch watch("store", size);
  const size_t cache_blocks = static_cast<size_t>(data[0] & 7) + 1;
  auto opened = AsyncStoreReader::open(memory_file(std::span(data + 1, size - 1)), cache_blocks);
  if (!opened) {
    (void)opened.error().to_string();
    return 0;
  }
  const AsyncStoreReader& store = **opened;
  const uint32_t num_docs = store.num_docs();
  WorkBudget work(watch);

  auto fetch = [&](uint32_t local) {
    Answer answer;
    auto doc = store.get(local);
    work.charge_scan(store.cache(), zstd::kMaxDecompressedSize);
    if (!doc) {
      answer.error = std::move(doc).error();
      return answer;
    }
    if (local >= num_docs && doc->has_value()) fail("store: a document at or beyond the footer's count");
    if (doc->has_value()) {
      Fingerprint fingerprint;
      fingerprint.add(**doc);
      answer.found = true;
      answer.fingerprint = fingerprint.value();
    }
    return answer;
  };

  std::vector<uint32_t> locals;
  for (uint32_t i = 0; i < kLeadingDocs; ++i) locals.push_back(i);
  const auto index = store.index();
  StoreBlock held;  // the block loaded last: one at most beside the cache
  const StoreBlockIndex* held_entry = nullptr;  // its entry
  for (size_t i = 0; i < std::min(index.size(), kIndexedBlocks); ++i) {
    const StoreBlockIndex& e = index[i];
    const uint32_t last = e.first_doc + (e.num_docs == 0 ? 0 : e.num_docs - 1);
    for (uint32_t local : {e.first_doc - 1, e.first_doc, last, last + 1}) locals.push_back(local);
    if (work.spent()) continue;
    held.reset();
    held_entry = nullptr;
    auto block = store.load_block(e);
    if (block) {
      held = std::move(*block);
      held_entry = &e;
    } else {
      (void)block.error().to_string();
    }
  }
  for (uint32_t local : {num_docs - 2, num_docs - 1, num_docs, 0xFFFFFFFFu}) locals.push_back(local);

  if (work.spent()) {
    // The first document of the held block's entry, once, if a fetch of it
    // reads those bytes: the held block serves it.
    const StoreBlockIndex* const entry = held_entry != nullptr ? store.entry_of(held_entry->first_doc) : nullptr;
    if (entry != nullptr && entry->offset == held_entry->offset && entry->length == held_entry->length) {
      (void)fetch(held_entry->first_doc);
    }
    return 0;
  }
  held.reset();
  std::vector<Answer> first;
  first.reserve(locals.size());
  for (uint32_t local : locals) {
    if (work.spent()) return 0;
    first.push_back(fetch(local));
  }
  for (size_t i = 0; i < locals.size(); ++i) {
    if (work.spent()) return 0;
    if (fetch(locals[i]) != first[i]) {
      fail("store: the second fetch of document " + std::to_string(locals[i]) + " gave another answer");
    }
  }
  return 0;
}
