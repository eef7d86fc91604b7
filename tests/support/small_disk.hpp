// A small file system of the test's own: a tmpfs of a few pages mounted on
// a new directory, and gone again with the object. It fills up as a disk
// does, with ENOSPC, and can be made read-only. Mounting needs root; where the system refuses it,
// mounted() is false and why() says why, for the test to skip.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

namespace dovetel::test {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) on `path`, a
  // directory it creates.
  SmallDisk(std::string path, std::size_t bytes) : path_(std::move(path)) {
    if (geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
      why_ = std::string("cannot make ") + path_ + ": " + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Makes the file system read-only, as it is (EROFS for every write).
  bool remount_read_only() {
    return mounted_ && mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace dovetel::test
