#include "core/index/index.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/dsl/json_record.h"
#include "core/error/result.h"
#include "core/runtime/fan_out.h"
#include "core/segment/segment_id.h"

namespace zelvar {
namespace {

constexpr std::string_view kSchemaFile = "schema.json";
constexpr std::string_view kSegmentsFile = "segments.json";

// The schema's own default fields, or else every indexed text field in
// schema order. Numbers are taken as they stand, unchecked.
std::vector<Field> settle_default_fields(const Schema& schema) {
  if (!schema.default_fields().empty()) return schema.default_fields();
  std::vector<Field> fields;
  for (auto [field, entry] : schema.fields()) {
    if (entry.indexed && entry.field_type == FieldType::Text) fields.push_back(field);
  }
  return fields;
}

}  // namespace

Index::Index(std::shared_ptr<const FsDirectory> directory, std::shared_ptr<const Schema> schema,
             IndexConfig config, SegmentList segments, std::vector<Field> default_fields,
             std::shared_ptr<const TokenizerRegistry> tokenizers,
             std::shared_ptr<const runtime::IdleThreads> thread_pool)
    : thread_pool_(std::move(thread_pool)),
      tokenizers_(std::move(tokenizers)),
      default_fields_(std::move(default_fields)),
      segments_(std::make_shared<const SegmentList>(std::move(segments))),
      config_(std::move(config)),
      schema_(std::move(schema)),
      directory_(std::move(directory)) {}

Result<std::shared_ptr<Index>> Index::open(FsDirectory directory, IndexConfig config) {
  auto shared_directory = std::make_shared<const FsDirectory>(std::move(directory));

  ZELVAR_TRY(FileSlice schema_file, shared_directory->open_read(kSchemaFile));
  OwnedBytes schema_bytes = schema_file.read_bytes();
  auto parsed = Schema::from_json(schema_bytes.as_slice());
  if (!parsed) return std::unexpected(Error::serialization(parsed.error().to_string()));
  auto schema = std::make_shared<const Schema>(std::move(*parsed));

  // The pool's threads start while the segments load; a segment that fails
  // still fails the open before a pool that could not start.
  runtime::IdleThreads::Starting pool_start = runtime::IdleThreads::begin(config.num_threads);
  ZELVAR_TRY(SegmentList segments, load_segments(shared_directory, schema, config));
  auto pool = std::move(pool_start).finish();
  if (!pool) return std::unexpected(Error(pool.error().to_io_error()));

  std::vector<Field> default_fields = settle_default_fields(*schema);
  auto tokenizers = std::make_shared<const TokenizerRegistry>(TokenizerRegistry::default_registry());

  return std::shared_ptr<Index>(new Index(std::move(shared_directory), std::move(schema),
                                          std::move(config), std::move(segments),
                                          std::move(default_fields), std::move(tokenizers),
                                          std::move(*pool)));
}

namespace {

// The most segments prepared ahead of the first one not yet opened: at most
// that much work is done in vain when a segment fails to open.
constexpr size_t kPreparedAhead = 16;

// Prepares `segments`, in index order, up to the first that fails (see
// runtime::fan_out). The readers they make are kept by the index.
std::vector<Result<AsyncSegmentReader::Prepared>> prepare_segments(const FsDirectory& directory,
                                                                   std::span<const SegmentId> segments,
                                                                   size_t cache_blocks) {
  return runtime::fan_out(
      segments.size(), [&](size_t i) { return AsyncSegmentReader::prepare(directory, segments[i], cache_blocks); },
      runtime::Work{.result_kept = true});
}

// The listings of a segment list, identifiers parsed as they are first
// needed, and the distinct segments among them in order of first listing.
class Listings {
 public:
  explicit Listings(const std::vector<std::string>& ids) : ids_(ids) {}

  // Listing k as parsed (none for a malformed identifier); every listing
  // before it must be well formed.
  std::optional<SegmentId> at(size_t k) {
    while (parsed_.size() <= k) parse_next();
    return parsed_[k];
  }

  // The place of `id` among the distinct segments.
  size_t slot_of(const SegmentId& id) const { return slots_.at(id.value()); }

  // The distinct segments from `slot` on, at most `count` of them, parsing
  // further listings as far as needed (never past a malformed one).
  std::span<const SegmentId> distinct_from(size_t slot, size_t count) {
    while (distinct_.size() < slot + count && parsed_.size() < ids_.size() &&
           (parsed_.empty() || parsed_.back().has_value())) {
      parse_next();
    }
    return std::span<const SegmentId>(distinct_).subspan(slot, std::min(count, distinct_.size() - slot));
  }

 private:
  void parse_next() {
    parsed_.push_back(SegmentId::from_hex(ids_[parsed_.size()]));
    const std::optional<SegmentId>& id = parsed_.back();
    if (id && slots_.emplace(id->value(), distinct_.size()).second) distinct_.push_back(*id);
  }

  const std::vector<std::string>& ids_;
  std::vector<std::optional<SegmentId>> parsed_;
  std::vector<SegmentId> distinct_;
  std::map<SegmentIdValue, size_t> slots_;
};

}  // namespace

Result<SegmentList> Index::load_segments(const std::shared_ptr<const FsDirectory>& directory,
                                         const std::shared_ptr<const Schema>& schema,
                                         const IndexConfig& config) {
  SegmentList list;
  ZELVAR_TRY(bool listed, directory->exists(kSegmentsFile));
  if (!listed) return list;

  ZELVAR_TRY(FileSlice file, directory->open_read(kSegmentsFile));
  OwnedBytes bytes = file.read_bytes();
  // One JSON array of strings, nothing else.
  auto ids = dsl::read_json<std::vector<std::string>>(bytes.as_slice());
  if (!ids) return std::unexpected(Error::serialization(ids.error().to_string()));

  // A segment listed more than once (under any spelling of its identifier)
  // is opened at its first listing only; later listings share that reader's
  // files, caches and indexes, each with its own base. Without this a short
  // list could open one large segment thousands of times. Nothing is kept
  // from an earlier load: a reload opens every segment afresh.
  //
  // The listings are taken in order. A segment not yet prepared when its
  // first listing is reached is prepared together with the next distinct
  // segments listed after it, kPreparedAhead in all, on blocking threads; so
  // a failing segment costs at most that much needless work, as opening the
  // segments one by one would have stopped at it.
  Listings listings(*ids);
  // Prepared segments from slot window_start on, up to the first that failed.
  std::vector<Result<AsyncSegmentReader::Prepared>> window;
  size_t window_start = 0;
  std::vector<size_t> first_listing_of_slot;  // the listing at which each slot was opened
  // One budget for the vector bodies and codebooks of every segment of this load.
  VectorBudget vectors_budget;
  uint32_t base = 0;
  for (size_t k = 0; k < ids->size(); ++k) {
    const std::optional<SegmentId> id = listings.at(k);
    if (!id) return std::unexpected(Error::corruption("Invalid segment ID: " + (*ids)[k]));
    const size_t slot = listings.slot_of(*id);
    std::shared_ptr<const AsyncSegmentReader> reader;
    if (slot < first_listing_of_slot.size()) {
      const size_t first = first_listing_of_slot[slot];
      reader = list.readers[first]->with_doc_base(base);
      list.first_listing.push_back(first);
    } else {
      // First listings come in slot order: this is slot first_listing_of_slot.size().
      if (slot >= window_start + window.size()) {
        window = prepare_segments(*directory, listings.distinct_from(slot, kPreparedAhead), config.cache_blocks);
        window_start = slot;
      }
      // Every slot before the first failure was prepared, and the failure
      // itself ends the load here.
      ZELVAR_TRY(AsyncSegmentReader::Prepared parts, std::move(window[slot - window_start]));
      ZELVAR_TRY(reader, AsyncSegmentReader::finish(*directory, *id, std::move(parts), schema, base, vectors_budget));
      first_listing_of_slot.push_back(k);
      list.first_listing.push_back(k);
    }
    base += reader->num_docs();  // modulo 2^32
    list.doc_counts.push_back(reader->num_docs());
    list.readers.push_back(std::move(reader));
  }
  return list;
}

std::shared_ptr<const SegmentList> Index::snapshot() const {
  runtime::SharedLock lock(segments_mutex_);
  return segments_;
}

SegmentReaders Index::segment_readers() const { return snapshot()->readers; }

Result<void> Index::reload() {
  ZELVAR_TRY(SegmentList fresh, load_segments(directory_, schema_, config_));
  auto list = std::make_shared<const SegmentList>(std::move(fresh));
  runtime::ExclusiveLock lock(segments_mutex_);
  // Old readers that no snapshot still holds are destroyed here, under the
  // lock; that is the only work done while it is held exclusively.
  segments_ = std::move(list);
  return {};
}

Result<std::optional<Document>> Index::doc(uint32_t doc_id) const {
  // The walk sums the counts afresh rather than reading doc_base; both are
  // the same running sum in the same order.
  const std::shared_ptr<const SegmentList> list = snapshot();
  uint32_t total = 0;
  for (size_t i = 0; i < list->doc_counts.size(); ++i) {
    const uint32_t before = total;
    total += list->doc_counts[i];
    if (doc_id < total) return list->readers[i]->doc(doc_id - before);
  }
  return std::optional<Document>();
}

uint32_t Index::num_docs() const {
  const std::shared_ptr<const SegmentList> list = snapshot();
  uint32_t total = 0;
  for (uint32_t count : list->doc_counts) total += count;
  return total;
}

size_t Index::num_segments() const { return snapshot()->readers.size(); }

}  // namespace zelvar
