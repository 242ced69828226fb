/*
 * Implements block loading: read_block reads a byte range through the window and decompresses it
 * whole, and load tries the cache, then the weakly remembered oversized block, and only then calls
 * read_block, storing a successful result where its size allows.
 */
#include "core/compression/block_loader.h"

#include "core/error/result.h"

namespace zelvar {

IoResult<SharedBlock> read_block(const LazyFileSlice& data, ByteRange range, const zstd::DecoderDict* dict,
                                 size_t max_size) {
  ZELVAR_TRY(const OwnedBytes compressed, data.read_bytes_range(range));
  ZELVAR_TRY(std::vector<uint8_t> raw, dict ? zstd::decompress_with_dict(compressed.as_slice(), *dict, max_size)
                                           : zstd::decompress(compressed.as_slice(), max_size));
  return std::make_shared<const std::vector<uint8_t>>(std::move(raw));
}

IoResult<SharedBlock> BlockLoader::load(ByteRange range) const {
  if (SharedBlock hit = cache_.get(range)) return hit;
  if (SharedBlock held = oversized_.find(range)) return held;
  auto block = read_block(data_, range, decoder_dict(), max_block_size_);
  if (block) {
    // Checked first because the cache's insert silently drops a block above its byte budget;
    // remembering it lets another load of the same range reuse it while held.
    if ((*block)->size() > cache_.max_bytes()) {
      oversized_.remember(range, *block);
    } else {
      cache_.insert(range, *block);
    }
  }
  return block;
}

const zstd::DecoderDict* BlockLoader::decoder_dict() const {
  if (!dictionary_) return nullptr;
  // call_once lets concurrent first loads digest the dictionary only once.
  std::call_once(digest_once_, [this] { decoder_dict_.emplace(*dictionary_); });
  return &*decoder_dict_;
}

}  // namespace zelvar
