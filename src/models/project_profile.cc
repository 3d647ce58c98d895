#include "models/project_profile.h"

namespace harbright {
namespace {

class Reader {
 public:
  explicit Reader(const Json& json) : _json(json) {}

  std::string text(const char* key, const char* fallback, const char* otherwise = "") const {
    const Json* value = pick(key, fallback);
    return value && value->is_string() ? value->get<std::string>() : std::string(otherwise);
  }
  bool flag(const char* key, const char* fallback, bool otherwise) const {
    const Json* value = pick(key, fallback);
    return value && value->is_boolean() ? value->get<bool>() : otherwise;
  }
  std::int64_t integer(const char* key, const char* fallback, std::int64_t otherwise) const {
    const Json* value = pick(key, fallback);
    if (!value) return otherwise;
    return json::asInteger(*value).value_or(otherwise);
  }

 private:
  // The fallback key is consulted only when the key is absent or null; a
  // wrong-typed value under the key does not fall back.
  const Json* pick(const char* key, const char* fallback) const {
    if (!_json.is_object()) return nullptr;
    if (auto it = _json.find(key); it != _json.end() && !it->is_null()) return &*it;
    if (auto it = _json.find(fallback); it != _json.end()) return &*it;
    return nullptr;
  }

  const Json& _json;
};

}  // namespace

ProjectProfile ProjectProfile::fromJson(const Json& json) {
  Reader r(json);
  return ProjectProfile(Fields{
      .id = r.text("Id", "id"),
      .name = r.text("Name", "name", "New Project"),
      .projectPath = r.text("ProjectPath", "projectPath"),
      .launchSerenaSeparately = r.flag("LaunchSerenaSeparately", "launchSerenaSeparately", false),
      .serenaExecutable = r.text("SerenaExecutable", "serenaExecutable", "serena"),
      .serenaArguments = r.text("SerenaArguments", "serenaArguments"),
      .serenaMcpUrl = r.text("SerenaMcpUrl", "serenaMcpUrl"),
      .tunnelExecutable = r.text("TunnelExecutable", "tunnelExecutable", "tunnel-client"),
      .tunnelProfile = r.text("TunnelProfile", "tunnelProfile", "serena-local"),
      .tunnelArguments = r.text("TunnelArguments", "tunnelArguments", "run --profile {profile}"),
      .workingDirectory = r.text("WorkingDirectory", "workingDirectory"),
      .autoStart = r.flag("AutoStart", "autoStart", true),
      .autoRestart = r.flag("AutoRestart", "autoRestart", true),
      .startupDelaySeconds = r.integer("StartupDelaySeconds", "startupDelaySeconds", 2),
      .aiPlatform = r.text("AiPlatform", "aiPlatform", "OpenAI"),
      .aiClient = r.text("AiClient", "aiClient", "ChatGPT"),
      .runtimeCredentialId = r.text("RuntimeCredentialId", "runtimeCredentialId"),
  });
}

Json ProjectProfile::toJson() const {
  Json out = Json::object();
  out["Id"] = _f.id;
  out["Name"] = _f.name;
  out["ProjectPath"] = _f.projectPath;
  out["LaunchSerenaSeparately"] = _f.launchSerenaSeparately;
  out["SerenaExecutable"] = _f.serenaExecutable;
  out["SerenaArguments"] = _f.serenaArguments;
  out["SerenaMcpUrl"] = _f.serenaMcpUrl;
  out["TunnelExecutable"] = _f.tunnelExecutable;
  out["TunnelProfile"] = _f.tunnelProfile;
  out["TunnelArguments"] = _f.tunnelArguments;
  out["WorkingDirectory"] = _f.workingDirectory;
  out["AutoStart"] = _f.autoStart;
  out["AutoRestart"] = _f.autoRestart;
  out["StartupDelaySeconds"] = _f.startupDelaySeconds < 0 ? 0 : _f.startupDelaySeconds;
  out["AiPlatform"] = _f.aiPlatform.empty() ? std::string("OpenAI") : _f.aiPlatform;
  out["AiClient"] = _f.aiClient.empty() ? std::string("ChatGPT") : _f.aiClient;
  out["RuntimeCredentialId"] = _f.runtimeCredentialId;
  return out;
}

ProjectProfile ProjectProfile::copyWith(const ProjectProfileChanges& changes) const {
  Fields f = _f;
  if (changes.launchSerenaSeparately) f.launchSerenaSeparately = *changes.launchSerenaSeparately;
  if (changes.projectPath) f.projectPath = *changes.projectPath;
  if (changes.runtimeCredentialId) f.runtimeCredentialId = *changes.runtimeCredentialId;
  if (changes.serenaArguments) f.serenaArguments = *changes.serenaArguments;
  if (changes.serenaExecutable) f.serenaExecutable = *changes.serenaExecutable;
  if (changes.serenaMcpUrl) f.serenaMcpUrl = *changes.serenaMcpUrl;
  if (changes.tunnelProfile) f.tunnelProfile = *changes.tunnelProfile;
  if (changes.workingDirectory) f.workingDirectory = *changes.workingDirectory;
  return ProjectProfile(std::move(f));
}

}  // namespace harbright
