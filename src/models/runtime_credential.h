#pragma once

// The public description of one runtime API key.  The secret itself lives
// only in the keyring; this record carries a masked preview of it.

#include <string>

#include <nlohmann/json.hpp>

namespace harbright {

class RuntimeCredential {
 public:
  // The variable a runtime key is given to the tools in.
  static constexpr const char* environmentVariable = "CONTROL_PLANE_API_KEY";
  static constexpr const char* environmentId = "environment:CONTROL_PLANE_API_KEY";

  RuntimeCredential(std::string id, std::string platform, std::string name, std::string preview, bool fromEnvironment,
                    bool hasSecret)
      : _id(std::move(id)),
        _platform(std::move(platform)),
        _name(std::move(name)),
        _preview(std::move(preview)),
        _fromEnvironment(fromEnvironment),
        _hasSecret(hasSecret) {}

  const std::string& id() const { return _id; }
  const std::string& platform() const { return _platform; }
  const std::string& name() const { return _name; }
  const std::string& preview() const { return _preview; }
  bool fromEnvironment() const { return _fromEnvironment; }
  bool hasSecret() const { return _hasSecret; }

  std::string displayName() const {
    return _name + " (" + _platform + (_fromEnvironment ? " \xC2\xB7 environment)" : ")");
  }

  RuntimeCredential withHasSecret(bool hasSecret) const {
    return RuntimeCredential(_id, _platform, _name, _preview, _fromEnvironment, hasSecret);
  }

  // The four stored keys, in this order.
  nlohmann::ordered_json toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = _id;
    json["platform"] = _platform;
    json["name"] = _name;
    json["preview"] = _preview;
    return json;
  }

  // Each key as the text form of its value; absent or null is empty.
  template <typename Json>
  static RuntimeCredential fromJson(const Json& json) {
    auto text = [&json](const char* key) -> std::string {
      auto it = json.find(key);
      if (it == json.end() || it->is_null()) return {};
      if (it->is_string()) return it->template get<std::string>();
      return it->dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    return RuntimeCredential(text("id"), text("platform"), text("name"), text("preview"), false, true);
  }

  bool operator==(const RuntimeCredential&) const = default;

 private:
  std::string _id;
  std::string _platform;
  std::string _name;
  std::string _preview;
  bool _fromEnvironment;
  bool _hasSecret;
};

}  // namespace harbright
