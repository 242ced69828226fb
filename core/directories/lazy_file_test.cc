/*
 * Tests lazy file handles, their windows, per-thread read scopes and the tail reader against real
 * files in a fresh temporary directory for each test. Files come from the fixture's make_file,
 * whose byte i is i % 251, so any bytes read can be checked against their absolute offset. The
 * tail reader tests wrap a handle's read function with one that records every range it is asked
 * for, to tell which reads reach the file. The scope test runs on a blocking thread of the runtime
 * and counts this process's descriptors through /proc/self/fd.
 */
#include "core/directories/lazy_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/directories/directory.h"
#include "core/runtime/runtime.h"

namespace zelvar {
namespace {

namespace fs = std::filesystem;

class LazyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvar-lazy-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why it is given the string's
    // mutable data.
    root_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file of `size` bytes whose byte i is i % 251.
  LazyFileHandle make_file(const std::string& name, size_t size) {
    std::string content;
    // Every value stays below 256 and fits in a byte, and the pattern changes with the offset, so
    // reading from the wrong offset gives different bytes.
    for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>(i % 251));
    // The temporary stream flushes and closes at the end of this statement, before open_lazy
    // records the file's size.
    std::ofstream(root_ / name, std::ios::binary) << content;
    // The size is recorded here; the handle never sees later growth of the file.
    auto handle = FsDirectory(root_).open_lazy(name);
    EXPECT_TRUE(handle.has_value());
    return *handle;
  }

  // The body of AReadScopeKeepsOneCheckedDescriptorPerFile, on a blocking
  // thread.
  void scope_test();

  fs::path root_;
};

struct RangeCase {
  // The overflow case uses kHandle - 1 as a real window offset, so this value is free to mean "no
  // window".
  uint64_t offset;  // window offset, or UINT64_MAX for a read through the handle
  uint64_t len;
  ByteRange range;
  std::string error;  // empty: the read succeeds
};

TEST_F(LazyFileTest, ChecksRangesAgainstFileAndWindow) {
  constexpr uint64_t kHandle = std::numeric_limits<uint64_t>::max();
  LazyFileHandle h100 = make_file("f100", 100);
  LazyFileHandle h30 = make_file("f30", 30);
  // An empty range at the file's end, {100, 100}, is valid. In a window the length is checked in
  // window terms (5..21 against 20), but a reversed range is reported after shifting by the
  // offset: {15, 5} in the window at 10 reads as 25..15. An offset of 2^64 - 2 plus 5 cannot be
  // represented, and that is reported before any file check.
  const RangeCase cases[] = {
      {kHandle, 0, {90, 100}, ""},
      {kHandle, 0, {90, 101}, "Range 90..101 out of bounds (file size: 100)"},
      {kHandle, 0, {100, 100}, ""},
      {kHandle, 0, {0, 0}, ""},
      {10, 20, {0, 20}, ""},
      {10, 20, {5, 21}, "Range 5..21 out of bounds (slice len: 20)"},
      {kHandle - 1, 10, {0, 5}, "Range 0..5 at offset 18446744073709551614 overflows a 64-bit file offset"},
      {kHandle, 0, {60, 50}, "Invalid range 60..50: start is after end"},
      {10, 20, {15, 5}, "Invalid range 25..15: start is after end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.to_string());
    auto result = c.offset == kHandle ? h100.read_bytes_range(c.range)
                                      : LazyFileSlice(h100, c.offset, c.len).read_bytes_range(c.range);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_EQ(result->size(), c.range.end - c.range.start);
      // Bytes of a window start at the window's offset in the file.
      uint64_t base = c.offset == kHandle ? 0 : c.offset;
      for (size_t i = 0; i < result->size(); ++i) {
        ASSERT_EQ((*result)[i], (base + c.range.start + i) % 251);
      }
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
  // The window [10, 35) passes its own check (25 <= 25), but the shifted range 10..35 runs past
  // the 30-byte file.
  auto shifted = LazyFileSlice(h30, 10, 25).read_bytes_range({0, 25});
  ASSERT_FALSE(shifted.has_value());
  EXPECT_EQ(shifted.error().to_string(), "Range 10..35 out of bounds (file size: 30)");
}

TEST_F(LazyFileTest, TruncatedFileEndsEarly) {
  LazyFileHandle h = make_file("f", 100);
  // The handle still records 100 bytes, so 40..60 passes the bound check; the read then stops at
  // byte 50.
  fs::resize_file(root_ / "f", 50);
  auto result = h.read_bytes_range({40, 60});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(result.error().to_string(), "early eof");
}

TEST_F(LazyFileTest, GrownFileKeepsRecordedSize) {
  LazyFileHandle h = make_file("f", 10);
  // The file is now 20 bytes long, but a read past the 10 bytes recorded at open fails the bound
  // check.
  std::ofstream(root_ / "f", std::ios::binary | std::ios::app) << "more bytes";
  EXPECT_EQ(h.file_size(), 10u);
  auto result = h.read_bytes_range({0, 11});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Range 0..11 out of bounds (file size: 10)");
}

TEST_F(LazyFileTest, RemovedFileFailsEveryRead) {
  LazyFileHandle h = make_file("f", 10);
  fs::remove(root_ / "f");
  // Even the empty range fails, so a read opens the file whatever its length; the text is strerror
  // followed by the OS error number.
  const std::string expected = std::string(std::strerror(ENOENT)) + " (os error 2)";
  for (ByteRange r : {ByteRange{0, 5}, ByteRange{0, 0}}) {
    auto result = h.read_bytes_range(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(result.error().to_string(), expected);
  }
}

// What a handle reads once the name it was made for names something else. The
// replacements are made while the old file still exists, as an indexing
// program replaces a file, so that the new one cannot reuse its inode number.
TEST_F(LazyFileTest, ReadsOnlyTheFileItWasMadeFor) {
  struct Case {
    const char* name;
    // Capture-free lambdas convert to this plain function pointer; ASSERT_EQ works inside them
    // because they return void.
    void (*change)(const fs::path&);
    IoErrorKind kind;
    std::string error;
  };
  // Writing in place keeps the inode, so reads succeed and an empty error marks success; the kind
  // of that case is not checked.
  const Case cases[] = {
      {"renamed over",
       [](const fs::path& p) {
         // The new file is created while the old one still exists, so it gets another inode.
         std::ofstream(p.string() + ".new", std::ios::binary) << std::string(100, 'y');
         fs::rename(p.string() + ".new", p);
       },
       IoErrorKind::InvalidData, "f was replaced since the segment was opened"},
      {"replaced by a pipe",
       [](const fs::path& p) {
         // A pipe renamed over the file is reported as a replacement, not as "not a regular file".
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::rename(p.string() + ".fifo", p);
       },
       IoErrorKind::InvalidData, "f was replaced since the segment was opened"},
      {"rewritten in place", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(100, 'z'); },
       IoErrorKind::Other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LazyFileHandle h = make_file("f", 100);
    c.change(root_ / "f");
    // The empty range shows that the identity check is made even when no bytes are wanted.
    for (ByteRange r : {ByteRange{0, 10}, ByteRange{5, 5}}) {
      auto result = h.read_bytes_range(r);
      if (c.error.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(result->size(), r.end - r.start);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().to_string(), c.error);
      }
    }
    // Removing the file makes the next case's make_file create a new one.
    fs::remove(root_ / "f");
  }
}

size_t open_descriptors() {
  // The iterator holds one descriptor of its own while counting, the same in every call, so
  // differences between counts stay exact.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Within a scope each file is opened and checked at its first read only, and
// read through that descriptor until the scope ends. Reads use the scope of
// the blocking thread they run on, as a segment's search does.
TEST_F(LazyFileTest, AReadScopeKeepsOneCheckedDescriptorPerFile) {
  auto runtime = runtime::Runtime::get();
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  // Reads made on this blocking thread run in place, so the scopes opened in scope_test serve
  // them.
  ASSERT_TRUE((*runtime)->run_blocking([this] {
    scope_test();
    return 0;
  }).has_value());
}

void LazyFileTest::scope_test() {
  const auto expect_bytes = [](const IoResult<OwnedBytes>& result, ByteRange r) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_EQ(result->size(), r.end - r.start);
    for (size_t i = 0; i < result->size(); ++i) ASSERT_EQ((*result)[i], (r.start + i) % 251);
  };
  const auto replace = [this](const std::string& name) {
    const fs::path p = root_ / name;
    std::ofstream(p.string() + ".new", std::ios::binary) << std::string(100, 'y');
    fs::rename(p.string() + ".new", p);
  };
  const std::string replaced = "f was replaced since the segment was opened";
  const size_t before = open_descriptors();

  LazyFileHandle f = make_file("f", 100);
  LazyFileHandle g = make_file("g", 100);
  {
    const FileReadScope scope;
    expect_bytes(f.read_bytes_range({0, 10}), {0, 10});
    expect_bytes(g.read_bytes_range({3, 7}), {3, 7});
    // One kept descriptor per file read in the scope.
    EXPECT_EQ(open_descriptors(), before + 2);
    // Replaced after its first read: still the file the scope checked.
    replace("f");
    // The original pattern comes back, not the new file's 'y' bytes, because the read goes through
    // the descriptor kept at the first read.
    expect_bytes(f.read_bytes_range({50, 90}), {50, 90});
    // A window shares its handle's read function and so the same kept descriptor: window bytes
    // 0..30 are file bytes 20..50.
    expect_bytes(LazyFileSlice(f, 20, 30).read_bytes_range({0, 30}), {20, 50});
    EXPECT_EQ(open_descriptors(), before + 2);
    {
      // The innermost scope serves, and closes what it opened.
      const FileReadScope inner;
      LazyFileHandle h = make_file("h", 100);
      expect_bytes(h.read_bytes_range({0, 1}), {0, 1});
      // h was first read in the inner scope, so the inner scope holds its descriptor.
      EXPECT_EQ(open_descriptors(), before + 3);
    }
    // Ending the inner scope closed only h's descriptor; f and g stay kept by the outer one.
    EXPECT_EQ(open_descriptors(), before + 2);
  }
  EXPECT_EQ(open_descriptors(), before);
  // Outside any scope the read opens the name again and finds the replacement.
  auto after = f.read_bytes_range({0, 10});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().to_string(), replaced);

  // A first read that fails keeps nothing: every read of the scope fails so.
  {
    const FileReadScope scope;
    for (ByteRange r : {ByteRange{0, 10}, ByteRange{5, 5}}) {
      auto result = f.read_bytes_range(r);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), replaced);
    }
    // No descriptor was kept after the failed first read.
    EXPECT_EQ(open_descriptors(), before);
  }

  // Past kMaxFiles files, each read opens its file as without a scope.
  std::vector<LazyFileHandle> files;
  // Six files, two more than the scope can keep.
  for (size_t i = 0; i < FileReadScope::kMaxFiles + 2; ++i) files.push_back(make_file("m" + std::to_string(i), 100));
  {
    const FileReadScope scope;
    for (int round = 0; round < 2; ++round) {
      for (const LazyFileHandle& file : files) expect_bytes(file.read_bytes_range({10, 20}), {10, 20});
    }
    // Only the first kMaxFiles files are kept; the other two are opened and closed at each read,
    // so the second round adds nothing.
    EXPECT_EQ(open_descriptors(), before + FileReadScope::kMaxFiles);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A pipe under a segment file's name from the start is never read (a read
// would wait for a writer for ever).
TEST_F(LazyFileTest, PipeIsNotRead) {
  // open_lazy accepts the pipe and records its size of 0; the refusal comes at the read.
  ASSERT_EQ(::mkfifo((root_ / "p").c_str(), 0600), 0);
  auto handle = FsDirectory(root_).open_lazy("p");
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
  EXPECT_EQ(handle->file_size(), 0u);
  // Even an empty range is refused, so the pipe is never read from.
  auto result = handle->read_bytes_range({0, 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(result.error().to_string(), "not a regular file");
}

TEST_F(LazyFileTest, TailReaderServesTheEndFromOneRead) {
  auto reads = std::make_shared<std::vector<ByteRange>>();
  LazyFileHandle file = make_file("f", 100);
  // The wrapper records every range and delegates to the real handle; its recorded size of 100
  // matches the file.
  LazyFileHandle counted(std::make_shared<const LazyFileHandle::ReadFn>([reads, file](ByteRange r) {
                           reads->push_back(r);
                           return file.read_bytes_range(r);
                         }),
                         100);
  TailReader tail(counted);
  EXPECT_EQ(tail.buffered_from(), 100u);
  // One read of 60..100 fills the buffer; each case below starts with an empty record.
  ASSERT_TRUE(tail.buffer_from(60).has_value());
  EXPECT_EQ(tail.buffered_from(), 60u);
  struct Case {
    ByteRange range;
    std::string error;  // empty: succeeds
    bool read;          // whether it reaches the file
  };
  // 59..70 starts one byte before the buffer, so all of it goes to the handle. The two failing
  // ranges also go to the handle, which refuses them before calling its read function, so nothing
  // is recorded.
  const Case cases[] = {
      {{60, 100}, "", false},
      {{95, 100}, "", false},
      {{100, 100}, "", false},
      {{59, 70}, "", true},
      {{0, 10}, "", true},
      {{90, 101}, "Range 90..101 out of bounds (file size: 100)", false},
      {{80, 70}, "Invalid range 80..70: start is after end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.to_string());
    reads->clear();
    auto result = tail.read_bytes_range(c.range);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      ASSERT_EQ(result->size(), c.range.end - c.range.start);
      for (size_t i = 0; i < result->size(); ++i) ASSERT_EQ((*result)[i], (c.range.start + i) % 251);
      EXPECT_EQ(reads->size(), c.read ? 1u : 0u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_TRUE(reads->empty());
    }
  }
}

// A file's metadata read: the end first, then from the lowest section when
// the end did not reach it, within the bound. A fake file of the given size
// records the ranges read.
TEST(TailReaderTest, ReadsTheEndThenReachesTheLowestSectionWithinTheBound) {
  constexpr uint64_t kFirst = TailReader::kFirstRead;
  constexpr uint64_t kMax = TailReader::kMaxRead;
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t lowest;
    std::vector<ByteRange> reads;  // after the first read
  };
  // For a file of 10 * kFirst bytes the first read holds [9 * kFirst, 10 * kFirst); a lowest
  // section at kFirst needs [kFirst, 10 * kFirst), 9 * kFirst bytes, within kMax. At size kMax +
  // kFirst the reach is exactly kMax bytes and allowed; one more byte exceeds the bound and
  // nothing is read.
  const std::vector<Case> cases = {
      {"a small file is read whole", 1000, 10, {}},
      {"the first read holds the lowest section", 10 * kFirst, 10 * kFirst - 100, {}},
      {"the lowest section lies further back", 10 * kFirst, kFirst, {{kFirst, 10 * kFirst}}},
      {"as far back as the bound", kMax + kFirst, kFirst, {{kFirst, kMax + kFirst}}},
      {"beyond the bound: each section read by itself", kMax + kFirst + 1, kFirst, {}},
      {"a lowest section past the file's end", 10 * kFirst, 20 * kFirst, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reads = std::make_shared<std::vector<ByteRange>>();
    // The fake returns zeros of the requested length; only the ranges asked for matter here.
    LazyFileHandle file(std::make_shared<const LazyFileHandle::ReadFn>([reads](ByteRange r) -> IoResult<OwnedBytes> {
                          reads->push_back(r);
                          return OwnedBytes(std::vector<uint8_t>(r.end - r.start));
                        }),
                        c.size);
    TailReader tail(file);
    ASSERT_TRUE(tail.buffer_end().has_value());
    ASSERT_EQ(reads->size(), 1u);
    // The first read is the last min(size, kFirst) bytes: all of the 1000-byte file, {0, 1000}.
    EXPECT_EQ((*reads)[0], (ByteRange{c.size - std::min(c.size, kFirst), c.size}));
    reads->clear();
    ASSERT_TRUE(tail.reach(c.lowest).has_value());
    EXPECT_EQ(*reads, c.reads);
  }
}

}  // namespace
}  // namespace zelvar
