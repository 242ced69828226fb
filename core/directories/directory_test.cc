/*
 * Tests FsDirectory on a fresh temporary folder: existence checks, whole-file reads including an
 * empty file, and how a missing file, a FIFO and a directory fail. They also check that a look-up
 * which cannot be scheduled fails rather than answering false, and how OwnedBytes slices and
 * copies.
 */
#include "core/directories/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/runtime/threads.h"

namespace zelvar {
namespace {

namespace fs = std::filesystem;

// Makes a unique folder under the system temp directory with mkdtemp and removes it, with its
// contents, on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelvar-dir-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

TEST(FsDirectoryTest, Exists) {
  TempDir dir;
  dir.write("schema.json", "{}");
  FsDirectory d(dir.path());
  EXPECT_EQ(d.exists("schema.json"), true);
  EXPECT_EQ(d.exists("segments.json"), false);
  // stat fails here with ENOTDIR, which exists reports as false, not as an error.
  EXPECT_EQ(d.exists("schema.json/inner"), false);  // path through a regular file
}

// A look-up that no thread could run is not an answer that the file is
// absent: the caller would take a list it could not see for an empty one.
TEST(FsDirectoryTest, ExistsThatCannotBeRunFails) {
  TempDir dir;
  dir.write("segments.json", "[]");
  FsDirectory d(dir.path());
  ASSERT_EQ(d.exists("segments.json"), true);  // the runtime exists
  // A new thread has no blocking thread of its own, and no pool thread is
  // idle (each test runs in a process of its own).
  std::thread([&] {
    IoResult<bool> found = false;
    {
      // Every thread creation is refused with EAGAIN while this lives, so no blocking thread can
      // start for this call; after the scope, the same look-up answers true again.
      runtime::ScopedThreadCreate refuse_all(
          [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
      found = d.exists("segments.json");
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), IoError(IoErrorKind::Other, "background task failed"));
    EXPECT_EQ(d.exists("segments.json"), true);
  }).join();
}

TEST(FsDirectoryTest, OpenReadReturnsWholeFile) {
  TempDir dir;
  dir.write("a", "hello");
  dir.write("empty", "");
  FsDirectory d(dir.path());

  auto slice = d.open_read("a");
  ASSERT_TRUE(slice.has_value());
  // The range spans the whole file: "hello" gives 0..5, the empty file 0..0.
  EXPECT_EQ(slice->range, (ByteRange{0, 5}));
  OwnedBytes bytes = slice->read_bytes();
  EXPECT_EQ(std::string(bytes.data(), bytes.data() + bytes.size()), "hello");

  auto empty = d.open_read("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->range, (ByteRange{0, 0}));
  EXPECT_TRUE(empty->read_bytes().empty());
}

TEST(FsDirectoryTest, MissingFileIsTheOsError) {
  TempDir dir;
  FsDirectory d(dir.path());
  // ENOENT is 2, so the message is strerror's text with the os error number appended; wrapping it
  // in Error adds the "IO error: " prefix.
  const std::string expected = std::string(std::strerror(ENOENT)) + " (os error 2)";
  auto read = d.open_read("schema.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(read.error().to_string(), expected);
  EXPECT_EQ(Error(read.error()).to_string(), "IO error: " + expected);

  auto lazy = d.open_lazy("seg.terms");
  ASSERT_FALSE(lazy.has_value());
  EXPECT_EQ(lazy.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(lazy.error().to_string(), expected);
}

TEST(FsDirectoryTest, OpenReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "schema.json").c_str(), 0600), 0);
  FsDirectory d(dir.path());
  auto fifo = d.open_read("schema.json");  // would block, then never end
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(fifo.error().to_string(), "not a regular file");

  // A directory is not refused up front like the FIFO; it gets the operating system's EISDIR
  // error, 21.
  fs::create_directory(dir.path() / "segments.json");
  auto folder = d.open_read("segments.json");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().to_string(), std::string(std::strerror(EISDIR)) + " (os error 21)");
}

TEST(OwnedBytesTest, CopiesShareTheBufferAndToVecCopies) {
  OwnedBytes a(std::vector<uint8_t>{1, 2, 3, 4});
  std::vector<uint8_t> copy;
  {
    OwnedBytes b = a.slice(1, 3);
    // The slice shares a's buffer, so the count is 2 while b lives and falls back to 1 after;
    // to_vec copies, so copy outlives b.
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], 2);
    copy = b.to_vec();
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(copy, (std::vector<uint8_t>{2, 3}));
  EXPECT_TRUE(OwnedBytes().to_vec().empty());
}

}  // namespace
}  // namespace zelvar
