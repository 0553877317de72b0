// Named resources compiled into a program ("Data" type): the replacement
// module image and the icons. Names match without regard to case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isp::platform {

struct Resource {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

class ResourceStore {
 public:
  ResourceStore() = default;
  explicit ResourceStore(std::vector<Resource> resources) : resources_(std::move(resources)) {}
  void Add(std::string name, std::span<const std::uint8_t> bytes) {
    resources_.push_back({std::move(name), bytes});
  }
  // The resource of that name (case-insensitive), or nullptr.
  const Resource* Find(std::string_view name) const;
  const std::vector<Resource>& all() const { return resources_; }

 private:
  std::vector<Resource> resources_;
};

}  // namespace isp::platform

namespace isp::platform {
// The resources compiled into this program (icons, the module image);
// defined by the isp_resources library that programs link.
ResourceStore EmbeddedResources();
}  // namespace isp::platform
