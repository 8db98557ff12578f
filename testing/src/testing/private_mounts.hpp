#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Mounts a test makes where no other process of the machine sees them, and what a folder holds
// (to show that nothing in it changed).
namespace dravon::testing {

// Moves the calling thread into a mount namespace of its own, whose mounts reach no other
// namespace: what it mounts, and what the processes it starts from now on see, stays there. The
// reason it cannot (not root, or the system refuses mounts here) for the test to skip with.
[[nodiscard]] std::optional<std::string> enter_private_mount_namespace();

// A mount made for a test, taken away (detached) when it goes: declare it after the scratch folder
// holding it, so that the folder's removal never goes into it.
class TestMount {
 public:
  // `source` mounted again at `target` (a folder on a folder, a file on a file).
  [[nodiscard]] static std::expected<TestMount, std::string> bind(
      const std::filesystem::path& source, const std::filesystem::path& target);
  // A fresh, empty tmpfs at `target`.
  [[nodiscard]] static std::expected<TestMount, std::string> tmpfs(
      const std::filesystem::path& target);

  TestMount(TestMount&& other) noexcept : target_(std::move(other.target_)) {
    other.target_.clear();
  }
  TestMount& operator=(TestMount&&) = delete;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  ~TestMount();

 private:
  explicit TestMount(std::filesystem::path target) : target_(std::move(target)) {}
  std::filesystem::path target_;
};

// Every entry below `folder` (its path relative to it) with its type, mode, owner and, for a
// file, its content; links are not followed.
[[nodiscard]] std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

}  // namespace dravon::testing
