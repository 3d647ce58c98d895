/*
 * Turns cached environment and tool statuses to and from JSON, and merges update results into a
 * newer scan. Reading goes through StrictReader, which gives defaults for absent or null keys and
 * throws AppError on a wrong type. The environment reader calls the tool reader for its three
 * tools, so a bad value inside one tool fails the whole read. Merging builds a new object and
 * leaves both inputs as they were.
 */
#include "models/environment_status.h"

#include "core/errors.h"

namespace harbright {
namespace {

// Reads absent or null as the default and refuses values of another kind.
class StrictReader {
 public:
  // Keeps a reference to json and the bare pointer what, so both must outlive the reader. The kind
  // is checked here so that a cached array or string throws instead of reading as all defaults.
  StrictReader(const Json& json, const char* what) : _json(json), _what(what) {
    if (!_json.is_object()) throw AppError(std::string("The cached ") + _what + " is not a JSON object.");
  }

  // An empty string that is present is returned as it is; otherwise applies only to an absent or
  // null key.
  std::string text(const char* key, const char* otherwise = "") const {
    const Json* value = find(key);
    if (!value) return otherwise;
    if (!value->is_string()) wrongType(key);
    return value->get<std::string>();
  }
  bool flag(const char* key) const {
    const Json* value = find(key);
    if (!value) return false;
    if (!value->is_boolean()) wrongType(key);
    return value->get<bool>();
  }
  std::int64_t integer(const char* key) const {
    const Json* value = find(key);
    if (!value) return 0;
    auto number = json::asInteger(*value);
    if (!number) wrongType(key);
    return *number;
  }
  // A tool that is not an object reads as an empty one.
  ToolStatus tool(const char* key) const {
    // The conditional yields a temporary that lives until fromJson returns, long enough because
    // the texts are copied out. A missing tool therefore gets version "Not detected" and message
    // "Not scanned".
    const Json* value = find(key);
    return ToolStatus::fromJson(value && value->is_object() ? *value : Json::object());
  }

 private:
  const Json* find(const char* key) const {
    auto it = _json.find(key);
    // Null is folded into absent here, so the callers' type checks never see it.
    return it == _json.end() || it->is_null() ? nullptr : &*it;
  }
  [[noreturn]] void wrongType(const char* key) const {
    throw AppError(std::string("The cached ") + _what + " has a value of the wrong type under " + key + ".");
  }

  const Json& _json;
  const char* _what;
};

}  // namespace

ToolStatus ToolStatus::fromJson(const Json& json) {
  StrictReader r(json, "tool status");
  return ToolStatus(Fields{
      .name = r.text("name"),
      .installed = r.flag("installed"),
      .path = r.text("path"),
      .version = r.text("version", "Not detected"),
      .latestVersion = r.text("latestVersion"),
      .updateAvailable = r.flag("updateAvailable"),
      .updateMessage = r.text("updateMessage"),
      .message = r.text("message", "Not scanned"),
  });
}

Json ToolStatus::toJson() const {
  // These keys must match those in fromJson: a key renamed on one side only would read back as its
  // default without an error.
  Json out = Json::object();
  out["name"] = _f.name;
  out["installed"] = _f.installed;
  out["path"] = _f.path;
  out["version"] = _f.version;
  out["latestVersion"] = _f.latestVersion;
  out["updateAvailable"] = _f.updateAvailable;
  out["updateMessage"] = _f.updateMessage;
  out["message"] = _f.message;
  return out;
}

EnvironmentStatus EnvironmentStatus::fromJson(const Json& json) {
  StrictReader r(json, "environment status");
  return EnvironmentStatus(Fields{
      .uv = r.tool("uv"),
      .serena = r.tool("serena"),
      .tunnelClient = r.tool("tunnelClient"),
      .codexPluginInstalled = r.flag("codexPluginInstalled"),
      .runtimeCredentialCount = r.integer("runtimeCredentialCount"),
      .message = r.text("message"),
  });
}

Json EnvironmentStatus::toJson() const {
  Json out = Json::object();
  out["uv"] = _f.uv.toJson();
  out["serena"] = _f.serena.toJson();
  out["tunnelClient"] = _f.tunnelClient.toJson();
  out["codexPluginInstalled"] = _f.codexPluginInstalled;
  out["runtimeCredentialCount"] = _f.runtimeCredentialCount;
  out["message"] = _f.message;
  return out;
}

// The update flag is copied, not recomputed from this object's version, so it still reflects the
// version that checked was compared with.
ToolStatus ToolStatus::withUpdateInfoOf(const ToolStatus& checked) const {
  Fields fields = _f;
  fields.latestVersion = checked.latestVersion();
  fields.updateAvailable = checked.updateAvailable();
  fields.updateMessage = checked.updateMessage();
  return ToolStatus(std::move(fields));
}

// Tools are paired by member, not by name; the plugin flag, credential count and message stay
// those of this scan.
EnvironmentStatus EnvironmentStatus::withUpdateInfoOf(const EnvironmentStatus& checked) const {
  Fields fields = _f;
  fields.uv = _f.uv.withUpdateInfoOf(checked.uv());
  fields.serena = _f.serena.withUpdateInfoOf(checked.serena());
  fields.tunnelClient = _f.tunnelClient.withUpdateInfoOf(checked.tunnelClient());
  return EnvironmentStatus(std::move(fields));
}

}  // namespace harbright
