/*
 * Looks each picture up under its upper-cased name and caches the outcome, null pixmaps included,
 * so a missing or undecodable resource is tried only once.
 */
#include "icon_pictures.hpp"

#include "common/text.hpp"

namespace isp::gui {

const QPixmap& IconPictures::Picture(std::string_view name) {
  const std::string key = UpperStr(std::string(name));
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  QPixmap picture;
  if (const platform::Resource* r = resources_.Find(key))
    picture.loadFromData(r->bytes.data(), static_cast<uint>(r->bytes.size()), "PNG");
  return cache_.emplace(key, picture).first->second;
}

}  // namespace isp::gui
