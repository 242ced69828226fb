/*
 * Each FsDirectory operation resolves the name under the root and runs its file-system call on a
 * blocking thread. It then turns the result into a yes or no, a slice of the whole file, or a lazy
 * handle recording the file's size and identity.
 */
#include "core/directories/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/directories/blocking.h"
#include "core/directories/whole_file.h"

namespace zelvar {

IoResult<bool> FsDirectory::exists(std::string_view name) const {
  std::string path = resolve(name).string();
  return detail::run_on_blocking_thread([path]() -> IoResult<bool> {
    struct stat st {};
    // Any stat failure, including a missing file or a denied search, answers false; only a task
    // that could not run is an error.
    return ::stat(path.c_str(), &st) == 0;
  });
}

IoResult<FileSlice> FsDirectory::open_read(std::string_view name) const {
  std::string path = resolve(name).string();
  auto data = detail::run_on_blocking_thread([path] { return read_whole_file(path); });
  if (!data) return std::unexpected(std::move(data).error());
  OwnedBytes bytes(std::move(*data));
  uint64_t len = bytes.size();
  return FileSlice{std::move(bytes), ByteRange{0, len}};
}

IoResult<LazyFileHandle> FsDirectory::open_lazy(std::string_view name) const {
  std::string path = resolve(name).string();
  auto found = detail::run_on_blocking_thread([path] { return stat_file(path); });
  if (!found) return std::unexpected(std::move(found).error());
  return LazyFileHandle(make_file_reader(std::move(path), std::string(name), found->identity), found->size);
}

}  // namespace zelvar
