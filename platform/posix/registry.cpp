/*
 * Keeps registry keys and values as one JSON object in a shared file, where each key path maps to
 * an object of value names with their "type" and "data". A read loads the whole document and
 * copies one key into a RegistryKey, a snapshot that later writes do not change. A write parses,
 * changes and serialises the document inside the callback of posix::UpdateSharedFile, so a failure
 * in any of these steps leaves the file as it was. Key and value names match regardless of ASCII
 * case.
 */
#include "platform/registry.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/base/bytes.h"
#include "platform/host.h"
#include "platform/posix/posix_host.h"
#include "platform/shared_file.h"
#include "platform/sys_error.h"

namespace q7::platform {
namespace {

using nlohmann::json;

bool SameName(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

const char* TypeName(RegType t) { return t == RegType::kExpandString ? "REG_EXPAND_SZ" : "REG_SZ"; }

Error NotFound(std::string_view what) {
  return Error(fmt::format("{}: The system cannot find the file specified.", what),
               kErrorFileNotFound);
}

// A missing or empty file counts as an empty registry, so the first write needs no setup. Other
// text that is not a JSON object is an error, which also keeps Update from writing over it.
Result<json> Parse(const std::optional<std::string>& text) {
  if (!text || text->empty()) return json::object();
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check catches.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Error("registry: registry.json is not a JSON object");
  return doc;
}

Result<json> Load(const std::filesystem::path& file) {
  auto text = posix::ReadSharedFile(file);
  if (!text) return text.error();
  return Parse(*text);
}

// The key's object in `doc` whose path matches `path` regardless of case, or nullptr.
json* FindKey(json& doc, std::string_view path) {
  for (auto& [k, v] : doc.items()) {
    // The result points into `doc`, so it must not outlive the document or the erasure of that
    // member.
    if (SameName(k, path) && v.is_object()) return &v;
  }
  return nullptr;
}

// Uses the first line only, without trailing carriage returns and spaces; a blank one is reported
// as not found, like a missing file.
Result<std::string> MachineIdFile() {
  std::ifstream in("/etc/machine-id");
  if (!in) return NotFound("open /etc/machine-id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return NotFound("read /etc/machine-id");
  return id;
}

// The file's lock is held from the read until the new text is in place, so concurrent updates
// cannot lose each other's changes.
Status Update(const std::filesystem::path& file, const std::function<Status(json&)>& change) {
  return posix::UpdateSharedFile(file,
                                 [&](const std::optional<std::string>& cur) -> Result<std::string> {
                                   auto doc = Parse(cur);
                                   if (!doc) return doc.error();
                                   if (Status st = change(*doc); !st) return st.error();
                                   try {
                                     return doc->dump(2) + "\n";
                                   } catch (const json::exception& e) {  // a text that is not UTF-8
                                     return Error(fmt::format("registry: {}", e.what()));
                                   }
                                 });
}

// An existing key keeps its stored spelling; a new one takes the caller's.
json& EnsureKey(json& doc, std::string_view path) {
  if (json* k = FindKey(doc, path)) return *k;
  return doc[std::string(path)] = json::object();
}

// The registry kept in one shared JSON file.
class RegistryFile final : public Registry {
 public:
  explicit RegistryFile(std::filesystem::path file) : file_(std::move(file)) {}

  Result<RegistryKey> OpenKey(std::string_view path) override {
    auto doc = Load(file_);
    if (!doc) return doc.error();
    std::map<std::string, RegValue> values;
    json* k = FindKey(*doc, path);
    // This key may be absent because RegistryKey::Get can still answer kMachineGuidValue from
    // /etc/machine-id.
    if (k == nullptr && !SameName(path, kCryptographyKey)) {
      return NotFound(fmt::format("open registry key '{}'", path));
    }
    if (k != nullptr) {  // without one, the machine identity key still exists
      for (auto& [name, v] : k->items()) {
        // A malformed entry is skipped, so it does not make the rest of the key unreadable.
        if (!v.is_object() || !v.contains("data") || !v["data"].is_string()) continue;
        RegValue value;
        const auto type = v.find("type");
        // A missing or unknown type reads as a plain string.
        value.type = type != v.end() && type->is_string() && *type == "REG_EXPAND_SZ"
                         ? RegType::kExpandString
                         : RegType::kString;
        value.data = v["data"].get<std::string>();
        // Lower case here must match the lookup in RegistryKey::Get.
        values[AsciiLower(name)] = std::move(value);
      }
    }
    return RegistryKey(std::string(path), std::move(values));
  }

  Status SetValue(std::string_view path, std::string_view name, const RegValue& value) override {
    if (path.empty() || name.empty())
      return Error("registry: key path and value name must not be empty");
    return Update(file_, [&](json& doc) -> Status {
      json& key = EnsureKey(doc, path);
      // Drops the old spelling first, or "Path" and "PATH" would both remain; the loop must stop
      // there because erasing invalidates the iterator.
      for (auto it = key.begin(); it != key.end(); ++it) {
        if (SameName(it.key(), name)) {
          key.erase(it);
          break;
        }
      }
      key[std::string(name)] = json{{"type", TypeName(value.type)}, {"data", value.data}};
      return {};
    });
  }

  Status CreateKey(std::string_view path) override {
    if (path.empty()) return Error("registry: key path must not be empty");
    return Update(file_, [&](json& doc) -> Status {
      EnsureKey(doc, path);
      return {};
    });
  }

 private:
  const std::filesystem::path file_;
};

}  // namespace

namespace posix {

std::unique_ptr<Registry> NewRegistryFile(std::filesystem::path file) {
  return std::make_unique<RegistryFile>(std::move(file));
}

}  // namespace posix

Result<RegistryKey> RegistryKey::Open(std::string_view path) {
  return Host::Default().registry().OpenKey(path);
}

Result<RegValue> RegistryKey::Get(std::string_view name) const {
  auto it = values_.find(AsciiLower(name));
  if (it != values_.end()) return it->second;
  // Reached only when no value is stored, so a stored one takes precedence over the machine's id.
  if (SameName(path_, kCryptographyKey) && SameName(name, kMachineGuidValue)) {
    auto id = MachineIdFile();
    if (!id) return id.error();
    return RegValue{RegType::kString, *id};
  }
  return NotFound(fmt::format("read registry value '{}'", name));
}

Status SetRegistryValue(std::string_view path, std::string_view name, const RegValue& value) {
  return Host::Default().registry().SetValue(path, name, value);
}

Status CreateRegistryKey(std::string_view path) {
  return Host::Default().registry().CreateKey(path);
}

// Inserted values are not expanded again. With A=1 and B undefined, "%B%A%" first yields "%B" and
// leaves "%A%", giving "%B1". An empty name counts as undefined, so "%%" stays "%%".
Result<std::string> ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto open = text.find('%');
    // A "%" without a partner ends the loop, and the remaining text is copied unchanged below.
    if (open == std::string_view::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (v != nullptr) {
      out.append(v);
      text.remove_prefix(close + 1);
    } else {
      // Undefined: keep "%NAME" and let the closing "%" start the next reference.
      out.append(text.substr(open, close - open));
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

}  // namespace q7::platform
