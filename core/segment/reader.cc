/*
 * Opens a segment's files into one shared, immutable Opened bundle and answers term, posting and
 * document lookups from it. Opening runs in two steps. prepare reads the metadata and opens the
 * term dictionary, the posting file handle and the store. finish loads vectors against a
 * VectorBudget and builds the bundle, and open runs one step after the other. Readers made by
 * with_doc_base share that bundle and differ only in their doc base. A field and term become a
 * TermKey whose bytes and hashes are computed once, then reused by may_hold_term and
 * get_placed_postings.
 */
#include "core/segment/reader.h"

#include <utility>

#include "core/error/result.h"
#include "core/structures/postings/term_info.h"

namespace zelvar {

Result<std::shared_ptr<const AsyncSegmentReader>> AsyncSegmentReader::open(
    const FsDirectory& directory, SegmentId id, std::shared_ptr<const Schema> schema,
    uint32_t doc_base, size_t cache_blocks) {
  // The budget is fresh for each call, so vectors loaded through this overload are charged to no
  // budget shared with other opens.
  VectorBudget vectors_budget;
  return open(directory, id, std::move(schema), doc_base, cache_blocks, vectors_budget);
}

Result<std::shared_ptr<const AsyncSegmentReader>> AsyncSegmentReader::open(
    const FsDirectory& directory, SegmentId id, std::shared_ptr<const Schema> schema,
    uint32_t doc_base, size_t cache_blocks, VectorBudget& vectors_budget) {
  ZELVAR_TRY(Prepared prepared, prepare(directory, id, cache_blocks));
  return finish(directory, id, std::move(prepared), std::move(schema), doc_base, vectors_budget);
}

Result<AsyncSegmentReader::Prepared> AsyncSegmentReader::prepare(const FsDirectory& directory, SegmentId id,
                                                                 size_t cache_blocks) {
  SegmentFiles files(id);

  // The stored id is not compared with `id`: the file name is what counts.
  ZELVAR_TRY(FileSlice meta_file, directory.open_read(files.meta));
  // Only the metadata is read whole here; the dictionary and the store below get lazy handles and
  // cache_blocks.
  OwnedBytes meta_bytes = meta_file.read_bytes();
  ZELVAR_TRY(SegmentMeta meta, SegmentMeta::deserialize(meta_bytes.as_slice()));

  ZELVAR_TRY(LazyFileHandle terms_file, directory.open_lazy(files.terms));
  ZELVAR_TRY(auto term_dict, AsyncSSTableReader::open(std::move(terms_file), cache_blocks));

  // Only the size of the posting file is taken now; lookups read it later.
  ZELVAR_TRY(LazyFileHandle postings, directory.open_lazy(files.postings));

  ZELVAR_TRY(LazyFileHandle store_file, directory.open_lazy(files.store));
  ZELVAR_TRY(auto store, AsyncStoreReader::open(std::move(store_file), cache_blocks));

  return Prepared{std::move(meta), std::move(term_dict), std::move(postings), std::move(store)};
}

Result<std::shared_ptr<const AsyncSegmentReader>> AsyncSegmentReader::finish(
    const FsDirectory& directory, SegmentId id, Prepared prepared, std::shared_ptr<const Schema> schema,
    uint32_t doc_base, VectorBudget& vectors_budget) {
  // Vectors are loaded only once prepare has opened every other file, and they are read with the
  // schema passed in.
  ZELVAR_TRY(SegmentVectors vectors,
             load_vectors_file(directory, SegmentFiles(id).vectors, *schema, vectors_budget));

  auto opened = std::make_shared<const Opened>(
      Opened{std::move(prepared.meta), std::move(prepared.term_dict), std::move(prepared.postings),
             std::move(prepared.store), std::move(schema), std::move(vectors), std::make_unique<SearchStateSlot>()});
  return std::shared_ptr<const AsyncSegmentReader>(new AsyncSegmentReader(std::move(opened), doc_base));
}

std::shared_ptr<const AsyncSegmentReader> AsyncSegmentReader::with_doc_base(uint32_t doc_base) const {
  // No file is opened or read again; the readers share opened_.
  return std::shared_ptr<const AsyncSegmentReader>(new AsyncSegmentReader(opened_, doc_base));
}

TermKey::TermKey(Field field, std::span<const uint8_t> term)
    : bytes(AsyncSegmentReader::term_key(field, term)), hashes(BloomHashes::of(bytes)) {}

std::vector<uint8_t> AsyncSegmentReader::term_key(Field field, std::span<const uint8_t> term) {
  std::vector<uint8_t> key;
  key.reserve(4 + term.size());
  // The field comes first as four little-endian bytes, whatever the host's order: field 258 with
  // term "ab" gives 02 01 00 00 followed by 'a' 'b'.
  for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<uint8_t>(field >> shift));
  key.insert(key.end(), term.begin(), term.end());
  return key;
}

Result<std::optional<BlockPostingList>> AsyncSegmentReader::get_postings(Field field,
                                                                          std::string_view term) const {
  // The string's bytes are used as they stand, with no encoding step.
  return get_postings(field, std::span(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
}

Result<std::optional<BlockPostingList>> AsyncSegmentReader::get_postings(
    Field field, std::span<const uint8_t> term) const {
  return get_postings(TermKey(field, term));
}

Result<std::optional<BlockPostingList>> AsyncSegmentReader::get_postings(const TermKey& key) const {
  ZELVAR_TRY(std::optional<PlacedPostings> placed, get_placed_postings(key));
  if (!placed) return std::optional<BlockPostingList>();
  // The posting offset is dropped; get_placed_postings keeps it.
  return std::optional<BlockPostingList>(std::move(placed->list));
}

bool AsyncSegmentReader::may_hold_term(Field field, std::span<const uint8_t> term) const {
  // This overload builds the key bytes on every call, while the TermKey overload reuses hashes
  // already computed.
  return opened_->term_dict->may_contain(term_key(field, term));
}

bool AsyncSegmentReader::may_hold_term(const TermKey& key) const {
  return opened_->term_dict->may_contain(key.hashes);
}

Result<std::optional<AsyncSegmentReader::PlacedPostings>> AsyncSegmentReader::get_placed_postings(
    Field field, std::span<const uint8_t> term) const {
  return get_placed_postings(TermKey(field, term));
}

Result<std::optional<AsyncSegmentReader::PlacedPostings>> AsyncSegmentReader::get_placed_postings(
    const TermKey& key) const {
  ZELVAR_TRY(std::optional<TermInfo> info, opened_->term_dict->get(key.bytes, key.hashes));
  // A term missing from the dictionary gives an empty optional, not an error.
  if (!info) return std::optional<PlacedPostings>();

  if (const TermInfo::External* ext = info->as_external()) {
    // Checked before any read; an offset near the top of the u64 range cannot
    // wrap around and pass.
    const std::optional<ByteRange> range = ByteRange::at(ext->posting_offset, ext->posting_len);
    // Checking the end against the file size turns a corrupt entry into a corruption error instead
    // of a read past the file.
    if (!range || range->end > opened_->postings.file_size()) {
      return std::unexpected(Error::corruption("Posting offset out of bounds"));
    }
    ZELVAR_TRY(OwnedBytes bytes, opened_->postings.read_bytes_range(*range));
    std::span<const uint8_t> cursor = bytes.as_slice();
    ZELVAR_TRY(BlockPostingList list, BlockPostingList::deserialize(cursor));
    return std::optional<PlacedPostings>(PlacedPostings{std::move(list), ext->posting_offset});
  }

  // An entry that is not external must carry its list inline. Its docs and frequencies are paired,
  // turned into blocks and given no offset, since no posting-file bytes back them.
  auto decoded = TermInfo::decode_inline(*info);
  if (!decoded) return std::unexpected(Error::corruption("TermInfo has neither inline nor external data"));
  const auto& [docs, freqs] = *decoded;
  PostingList postings;
  postings.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) postings.push_back({docs[i], freqs[i]});
  return std::optional<PlacedPostings>(PlacedPostings{BlockPostingList::from_posting_list(postings), std::nullopt});
}

Result<std::optional<Document>> AsyncSegmentReader::doc(uint32_t local) const {
  // local numbers documents within this segment; doc_base is not applied here.
  ZELVAR_TRY(std::optional<Document> document, opened_->store->get(local));
  return document;
}

}  // namespace zelvar
