/*
 * Reads, writes and copies the configuration of one project. Reading is lenient: Reader looks
 * under two spellings of each key and falls back on the values in defaults(), so fromJson itself
 * rejects no record for its shape. Writing uses the capitalised spelling only and adjusts three
 * fields on the way out. Copying applies just the changes that are present and leaves the source
 * untouched.
 */
#include "models/project_profile.h"

namespace harbright {
namespace {

// Unlike a strict reader, this one never reports a wrong type: each getter turns it into the
// caller's default. It holds a reference to the JSON, which must outlive it.
class Reader {
 public:
  explicit Reader(const Json& json) : _json(json) {}

  // An empty string counts as a value and is returned. With key "Name" set to 5 and "name" set to
  // "A", the result is the default, not "A".
  std::string text(const char* key, const char* fallback, const std::string& otherwise) const {
    const Json* value = pick(key, fallback);
    return value && value->is_string() ? value->get<std::string>() : otherwise;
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
    // A non-object yields no value for any key, so the profile comes out equal to defaults().
    if (!_json.is_object()) return nullptr;
    if (auto it = _json.find(key); it != _json.end() && !it->is_null()) return &*it;
    // A null under the fallback key is returned as a value, unlike one under the first key; text
    // and flag then reject it by type and give the default.
    if (auto it = _json.find(fallback); it != _json.end()) return &*it;
    return nullptr;
  }

  const Json& _json;
};

}  // namespace

const ProjectProfile::Fields& ProjectProfile::defaults() {
  // Built once on first use, and safe to keep a reference to for the program's run. Changing a
  // value here also changes what older records lacking that key read as.
  static const Fields fields{
      .id = "",
      .name = "New Project",
      .projectPath = "",
      .launchSerenaSeparately = false,
      .serenaExecutable = "serena",
      .serenaArguments = "",
      .serenaMcpUrl = "",
      .tunnelExecutable = "tunnel-client",
      .tunnelProfile = "serena-local",
      .tunnelArguments = "run --profile {profile}",
      .workingDirectory = "",
      .autoStart = true,
      .autoRestart = true,
      .startupDelaySeconds = 2,
      .aiPlatform = "OpenAI",
      .aiClient = "ChatGPT",
      .runtimeCredentialId = "",
  };
  return fields;
}

ProjectProfile ProjectProfile::fromJson(const Json& json) {
  Reader r(json);
  const Fields& d = defaults();
  // The id defaults to an empty text, so a record without one gets no generated id here.
  return ProjectProfile(Fields{
      .id = r.text("Id", "id", d.id),
      .name = r.text("Name", "name", d.name),
      .projectPath = r.text("ProjectPath", "projectPath", d.projectPath),
      .launchSerenaSeparately = r.flag("LaunchSerenaSeparately", "launchSerenaSeparately", d.launchSerenaSeparately),
      .serenaExecutable = r.text("SerenaExecutable", "serenaExecutable", d.serenaExecutable),
      .serenaArguments = r.text("SerenaArguments", "serenaArguments", d.serenaArguments),
      .serenaMcpUrl = r.text("SerenaMcpUrl", "serenaMcpUrl", d.serenaMcpUrl),
      .tunnelExecutable = r.text("TunnelExecutable", "tunnelExecutable", d.tunnelExecutable),
      .tunnelProfile = r.text("TunnelProfile", "tunnelProfile", d.tunnelProfile),
      .tunnelArguments = r.text("TunnelArguments", "tunnelArguments", d.tunnelArguments),
      .workingDirectory = r.text("WorkingDirectory", "workingDirectory", d.workingDirectory),
      .autoStart = r.flag("AutoStart", "autoStart", d.autoStart),
      .autoRestart = r.flag("AutoRestart", "autoRestart", d.autoRestart),
      .startupDelaySeconds = r.integer("StartupDelaySeconds", "startupDelaySeconds", d.startupDelaySeconds),
      .aiPlatform = r.text("AiPlatform", "aiPlatform", d.aiPlatform),
      .aiClient = r.text("AiClient", "aiClient", d.aiClient),
      .runtimeCredentialId = r.text("RuntimeCredentialId", "runtimeCredentialId", d.runtimeCredentialId),
  });
}

Json ProjectProfile::toJson() const {
  Json out = Json::object();
  // Only capitalised keys are written, so a record read from lower-camel keys changes spelling
  // when it is saved. They must stay equal to the first key passed to the reader in fromJson.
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
  // Clamped only in the output: a delay of -3 is written as 0 while this object keeps -3, so a
  // saved and reloaded profile can differ from the original.
  out["StartupDelaySeconds"] = _f.startupDelaySeconds < 0 ? 0 : _f.startupDelaySeconds;
  // An empty platform or client survives fromJson but is replaced on writing, here by "OpenAI" and
  // below by "ChatGPT".
  out["AiPlatform"] = _f.aiPlatform.empty() ? defaults().aiPlatform : _f.aiPlatform;
  out["AiClient"] = _f.aiClient.empty() ? defaults().aiClient : _f.aiClient;
  out["RuntimeCredentialId"] = _f.runtimeCredentialId;
  return out;
}

ProjectProfile ProjectProfile::copyWith(const ProjectProfileChanges& changes) const {
  Fields f = _f;
  // Tests whether the optional is set, not its value, so a change to false is applied. Fields
  // without a member in ProjectProfileChanges, such as the id and name, are always carried over.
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
