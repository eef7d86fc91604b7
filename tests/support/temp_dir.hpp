// A directory of a test's own under /tmp: made when the object is, and
// removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace dovetel::test {

class TempDir {
 public:
  // /tmp/<prefix>-XXXXXX; throws std::runtime_error when it cannot be made.
  explicit TempDir(std::string_view prefix = "dovetel-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string file(std::string_view name) const;

 private:
  void remove();

  std::string path_;  // empty once moved from
};

}  // namespace dovetel::test
