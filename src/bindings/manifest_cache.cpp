/*
 * Keeps one parsed manifest with the str it came from; get reuses it when the use and the text
 * match, by identity or by bytes, and otherwise parses afresh and advances the generation.
 */
#include "bindings/manifest_cache.h"

#include <cstring>
#include <utility>

#include "bindings/held_locks.h"

namespace morvid::py {
namespace {

bool same_text(PyObject* kept, const ManifestText& given) {
  if (kept == given.object) return true;
  std::string_view text;
  if (!text_from_py(kept, text)) {  // cannot fail for a str that was read before
    PyErr_Clear();
    return false;
  }
  return text.size() == given.text.size() && std::memcmp(text.data(), given.text.data(), text.size()) == 0;
}

}  // namespace

PyResult<const SearchManifest*> ManifestCache::get(const ManifestText& manifest, ManifestUse use) {
  if (parsed_ && parsed_->use == use && same_text(text_.get(), manifest)) {
    // The newer object may outlive the older.
    if (text_.get() != manifest.object) drop_after_locks(std::exchange(text_, PyRef::borrow(manifest.object)));
    return parsed_.get();
  }
  // A failed parse returns before anything is replaced, so the kept manifest, its str and the
  // generation stay as they were.
  auto fresh = read_search_manifest(manifest.text, use);
  if (!fresh) return raise_runtime_error("Failed to parse manifest: " + fresh.error());
  parsed_ = std::move(*fresh);
  drop_after_locks(std::exchange(text_, PyRef::borrow(manifest.object)));
  ++generation_;
  return parsed_.get();
}

}  // namespace morvid::py
