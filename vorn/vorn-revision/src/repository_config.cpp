/*
 * Converts the repository config and the layer config to TOML text and back. The writers leave out
 * optional fields that are unset; the readers go through a table's keys in text order, skip keys
 * they do not know, and stop at the first error, which they return as a string. Some records may
 * also be given as arrays, with the position standing for the key. Older key spellings are read
 * but not written, so a config that is read and saved again moves to the current ones.
 */
#include "vorn-revision/repository_config.hpp"

#include <span>

#include "facilities/text/hex.hpp"
#include "store_config_toml.hpp"
#include "toml_fields.hpp"
#include "vorn-revision/toml_writer.hpp"

namespace vorn::revision {

namespace tf = toml_fields;

// An empty URL counts as no remote, so callers have one case to test. The view points into
// remote_url and is valid only while this config lives and that field is unchanged.
std::optional<std::string_view> RepositoryConfig::remote() const {
  if (!remote_url || remote_url->empty()) return std::nullopt;
  return std::string_view(*remote_url);
}

RepositoryConfig RepositoryConfig::for_new_repository(
    std::optional<std::string> remote_url, std::optional<std::string> identity,
    std::optional<SharedStoreToUseConfig> shared) {
  RepositoryConfig c;
  c.remote_url = std::move(remote_url);
  c.identity = std::move(identity);
  // The block is kept only when it turns the shared store on; one that holds just a path, or an
  // explicit false, is dropped.
  if (shared && shared->use_shared_store.value_or(false)) c.shared_store_to_use = std::move(shared);
  c.store = storage::default_store_config();
  // Both values are set to false rather than left unset, so serialize_repository_config writes
  // them into the new file.
  c.file = FileConfig{false, false};
  return c;
}

std::expected<std::string, std::string> serialize_repository_config(const RepositoryConfig& c) {
  TomlWriter w;
  // The top-level keys must be written before the first table header, since TOML assigns a key
  // that follows a header to that table.
  if (c.remote_url) w.string("remote_url", *c.remote_url);
  if (c.identity) w.string("identity", *c.identity);
  if (c.shared_store_to_use) {
    w.table({"shared_store_to_use"});
    if (c.shared_store_to_use->use_shared_store) {
      w.boolean("use_shared_store", *c.shared_store_to_use->use_shared_store);
    }
    if (c.shared_store_to_use->shared_store_path) {
      w.string("shared_store_path", *c.shared_store_to_use->shared_store_path);
    }
  }
  if (c.store) {
    w.table({"store"});
    if (auto r = write_store_config(w, *c.store); !r) return std::unexpected(r.error());
  }
  if (c.file) {
    w.table({"file"});
    if (c.file->direct_write) w.boolean("direct_write", *c.file->direct_write);
    if (c.file->flush_write) w.boolean("flush_write", *c.file->flush_write);
  }
  return w.take();
}

namespace {

// A field that may be given under its current key or an older one; meeting it twice is a
// duplicate under the current key.
struct Seen {
  // Use one Seen for each field, shared by its spellings, and call mark before the value is
  // stored.
  bool seen = false;
  tf::Read<void> mark(std::string_view current, const toml::node& node) {
    if (seen) return std::unexpected(tf::duplicate_field(current, node));
    seen = true;
    return {};
  }
};

// Accepts only a table, unlike the readers for FileConfig and Layer, which also take an array.
tf::Read<SharedStoreToUseConfig> read_shared_store_to_use(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (t == nullptr) {
    return std::unexpected(tf::invalid_type(node, "struct SharedStoreToUseConfig"));
  }
  SharedStoreToUseConfig c;
  Seen use, path;
  for (const auto& [key, value] : tf::in_text_order(*t)) {
    // Both spellings share one Seen: a table with use_global_store and then use_shared_store fails
    // as a duplicate of use_shared_store, even when the values agree.
    if (key == "use_shared_store" || key == "use_global_store") {
      QM_TOML_TRY(use.mark("use_shared_store", *value));
      auto v = tf::as_bool(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.use_shared_store = *v;
    } else if (key == "shared_store_path" || key == "global_store_path") {
      QM_TOML_TRY(path.mark("shared_store_path", *value));
      auto v = tf::as_string(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.shared_store_path = std::move(*v);
    }
  }
  return c;
}

// A table may leave out either field, which then stays unset so that the reader of the config can
// tell it from false.
tf::Read<FileConfig> read_file_config(const toml::node& node) {
  FileConfig c;
  // The array form is positional: [true, false] means direct_write true and flush_write false.
  // Both must be there and be booleans, so this form cannot leave a field unset.
  if (const toml::array* a = node.as_array()) {
    if (a->size() != 2) {
      return std::unexpected("invalid length " + std::to_string(a->size()) +
                             ", expected struct FileConfig with 2 elements" + tf::where(node));
    }
    auto d = tf::as_bool(*a->get(0));
    if (!d) return std::unexpected(std::move(d.error()));
    auto f = tf::as_bool(*a->get(1));
    if (!f) return std::unexpected(std::move(f.error()));
    return FileConfig{*d, *f};
  }
  const toml::table* t = node.as_table();
  if (t == nullptr) return std::unexpected(tf::invalid_type(node, "struct FileConfig"));
  for (const auto& [key, value] : tf::in_text_order(*t)) {
    // Picks the field that the key fills; an unknown key gives nullptr and is skipped before its
    // value's type is looked at.
    std::optional<bool>* slot = key == "direct_write"  ? &c.direct_write
                                : key == "flush_write" ? &c.flush_write
                                                       : nullptr;
    if (slot == nullptr) continue;
    auto v = tf::as_bool(*value);
    if (!v) return std::unexpected(std::move(v.error()));
    *slot = *v;
  }
  return c;
}

}  // namespace

// Fields whose keys are absent stay unset; no defaults are filled in here, unlike in
// for_new_repository.
std::expected<RepositoryConfig, std::string> deserialize_repository_config(std::string_view text) {
  auto doc = tf::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RepositoryConfig c;
  // TOML itself forbids the same key twice in a table, so only a field with two spellings needs
  // this check.
  Seen shared;
  // Going in text order makes the first faulty key in the text the one that is reported.
  for (const auto& [key, value] : tf::in_text_order(*doc)) {
    if (key == "remote_url" || key == "identity") {
      auto v = tf::as_string(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      (key == "remote_url" ? c.remote_url : c.identity) = std::move(*v);
    } else if (key == "shared_store_to_use" || key == "global_store_to_use") {
      QM_TOML_TRY(shared.mark("shared_store_to_use", *value));
      auto v = read_shared_store_to_use(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.shared_store_to_use = std::move(*v);
    } else if (key == "store") {
      auto v = read_store_config(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.store = *v;
    } else if (key == "file") {
      auto v = read_file_config(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      c.file = *v;
    }
  }
  return c;
}

std::expected<std::string, std::string> serialize_layer_config(const LayerConfig& c) {
  TomlWriter w;
  // An empty list must still be written out, because deserialize_layer_config rejects a document
  // without the "layers" key.
  if (c.layers.empty()) {
    w.empty_array("layers");
    return w.take();
  }
  for (const Layer& layer : c.layers) {
    w.array_table({"layers"});
    w.string("target_path", layer.target_path);
    w.string("source_path", layer.source_path);
    w.string("repository", facilities::text::hex_encode(layer.repository));
    // The one optional field of a layer; read_layer accepts a table without it.
    if (layer.metadata) w.string("metadata", *layer.metadata);
    w.string("current", facilities::text::hex_encode(layer.current));
    w.string("staged", facilities::text::hex_encode(layer.staged));
  }
  return w.take();
}

namespace {

tf::Read<Layer> read_layer(const toml::node& node) {
  Layer layer;
  // The positions are target_path, source_path, repository, metadata, current and staged, the
  // order in which serialize_layer_config writes them. All six are needed, so metadata must be a
  // string here, while the table form may omit it.
  if (const toml::array* a = node.as_array()) {
    if (a->size() != 6) {
      return std::unexpected("invalid length " + std::to_string(a->size()) +
                             ", expected struct Layer with 6 elements" + tf::where(node));
    }
    auto target = tf::as_string(*a->get(0));
    if (!target) return std::unexpected(std::move(target.error()));
    auto source = tf::as_string(*a->get(1));
    if (!source) return std::unexpected(std::move(source.error()));
    layer.target_path = std::move(*target);
    layer.source_path = std::move(*source);
    QM_TOML_TRY(tf::as_hex(*a->get(2), layer.repository));
    auto metadata = tf::as_string(*a->get(3));
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    layer.metadata = std::move(*metadata);
    QM_TOML_TRY(tf::as_hex(*a->get(4), layer.current));
    QM_TOML_TRY(tf::as_hex(*a->get(5), layer.staged));
    return layer;
  }
  const toml::table* t = node.as_table();
  if (t == nullptr) return std::unexpected(tf::invalid_type(node, "struct Layer"));
  // Presence is tracked apart from the values, so a target_path given as an empty string still
  // counts as present.
  bool seen_target = false, seen_source = false, seen_repository = false, seen_current = false,
       seen_staged = false;
  for (const auto& [key, value] : tf::in_text_order(*t)) {
    if (key == "target_path" || key == "source_path" || key == "metadata") {
      auto v = tf::as_string(*value);
      if (!v) return std::unexpected(std::move(v.error()));
      if (key == "target_path") {
        layer.target_path = std::move(*v), seen_target = true;
      } else if (key == "source_path") {
        layer.source_path = std::move(*v), seen_source = true;
      } else {
        layer.metadata = std::move(*v);
      }
    } else if (key == "repository") {
      QM_TOML_TRY(tf::as_hex(*value, layer.repository));
      seen_repository = true;
    } else if (key == "current") {
      QM_TOML_TRY(tf::as_hex(*value, layer.current));
      seen_current = true;
    } else if (key == "staged") {
      QM_TOML_TRY(tf::as_hex(*value, layer.staged));
      seen_staged = true;
    }
  }
  // The order here decides which field is named when several are absent: without source_path and
  // staged, the error names source_path.
  const std::pair<bool, std::string_view> required[] = {{seen_target, "target_path"},
                                                        {seen_source, "source_path"},
                                                        {seen_repository, "repository"},
                                                        {seen_current, "current"},
                                                        {seen_staged, "staged"}};
  for (const auto& [seen, name] : required) {
    if (!seen) return std::unexpected(tf::missing_field(name) + tf::where(node));
  }
  return layer;
}

}  // namespace

std::expected<LayerConfig, std::string> deserialize_layer_config(std::string_view text) {
  auto doc = tf::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const toml::node* layers = doc->get("layers");
  // A document without the key is an error, not an empty list.
  if (layers == nullptr) return std::unexpected(tf::missing_field("layers"));
  const toml::array* a = layers->as_array();
  if (a == nullptr) return std::unexpected(tf::invalid_type(*layers, "a sequence"));
  LayerConfig c;
  // Layers keep their order from the text. One bad element fails the whole document, so a caller
  // does not get a shortened list.
  for (const toml::node& element : *a) {
    auto layer = read_layer(element);
    if (!layer) return std::unexpected(std::move(layer.error()));
    c.layers.push_back(std::move(*layer));
  }
  return c;
}

}  // namespace vorn::revision
